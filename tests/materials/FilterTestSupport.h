// The filter tests' contexts go before the GL context does, as a program ends them: the
// environment that frees them is added once the first test uses them, so it is torn down
// before the GL environment (environments end in the reverse order of their adding).
#pragma once

#include <gtest/gtest.h>

#include "Norvale.Filter.Custom.h"

namespace nvtest {

inline void FreeFilterContextsBeforeGL() {
  class TFilterEnvironment : public ::testing::Environment {
   public:
    void TearDown() override { Norvale::FinalizeFilterContexts(); }
  };
  static const bool added = (::testing::AddGlobalTestEnvironment(new TFilterEnvironment()), true);
  (void)added;
}

}  // namespace nvtest
