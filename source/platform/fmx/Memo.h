// The framework's multi-line text field, TMemo.
#pragma once

#include "fmx/Edit.h"

namespace fmx {

// Several lines (the text holds them joined by line breaks), word-wrapped unless the text
// settings say otherwise, from the top; white also while read-only.
class TMemo : public TTextField {
  NV_CLASS(TMemo, TTextField)
 public:
  explicit TMemo(rtl::TComponent* AOwner);

  TFont* Font() const { return TextSettings()->Font(); }

 protected:
  void Paint() override;
};

}  // namespace fmx
