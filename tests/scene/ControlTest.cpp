#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Norvale.Control.h"
#include "rtl/Classes.h"

namespace {

using Norvale::TNorvaleControl;

// A free name is kept; a name a sibling already has is replaced by a generated one.
TEST(NorvaleControlNaming, ClashGivesGeneratedName) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* first = rtl::Create<TNorvaleControl>(owner.get());
  auto* second = rtl::Create<TNorvaleControl>(owner.get());
  first->SetName("Crate");
  EXPECT_EQ(first->Name(), "Crate");
  second->SetName("Crate");
  EXPECT_TRUE(std::regex_match(second->Name(), std::regex("NorvaleControl_[0-9a-f]{32}"))) << second->Name();
}

}  // namespace
