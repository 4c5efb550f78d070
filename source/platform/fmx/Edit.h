// The framework's one-line text field, TEdit.
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "fmx/Layouts.h"

namespace fmx {

class TEdit : public TControl, public TLayoutItem {
  NV_CLASS(TEdit, TControl)
  NV_PUBLISHED_DECL(TEdit)
 public:
  explicit TEdit(rtl::TComponent* AOwner);

  const std::string& Text() const { return FText; }
  void SetText(const std::string& AValue);
  // A read-only field shows its text; only code changes it.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool AValue) { FReadOnly = AValue; }
  TTextSettings* TextSettings() const { return FTextSettings.get(); }

  rtl::TNotifyEvent OnChange;

 protected:
  void Paint() override;

 private:
  std::string FText;
  bool FReadOnly = false;
  rtl::TOwned<TTextSettings> FTextSettings;
};

}  // namespace fmx
