// The framework's multi-line text field, TMemo.
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "fmx/Layouts.h"

namespace fmx {

class TMemo : public TControl, public TLayoutItem {
  NV_CLASS(TMemo, TControl)
  NV_PUBLISHED_DECL(TMemo)
 public:
  explicit TMemo(rtl::TComponent* AOwner);

  // The lines, joined by line breaks.
  const std::string& Text() const { return FText; }
  void SetText(const std::string& AValue);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool AValue) { FReadOnly = AValue; }
  TTextSettings* TextSettings() const { return FTextSettings.get(); }
  TFont* Font() const { return FTextSettings->Font(); }

  rtl::TNotifyEvent OnChange;

 protected:
  void Paint() override;

 private:
  std::string FText;
  bool FReadOnly = false;
  rtl::TOwned<TTextSettings> FTextSettings;
};

}  // namespace fmx
