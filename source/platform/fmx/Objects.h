// The framework's shape controls used by the engine: TText, a control that draws a text.
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"

namespace fmx {

// A text in its font and colour, aligned in the control's rectangle (centred and wrapped
// unless told otherwise).
class TText : public TControl {
  NV_CLASS(TText, TControl)
  NV_PUBLISHED_DECL(TText)
 public:
  explicit TText(rtl::TComponent* AOwner);

  const std::string& Text() const { return FText; }
  void SetText(const std::string& AValue);
  TTextSettings* TextSettings() const { return FTextSettings.get(); }
  void SetTextSettings(TTextSettings* AValue) { FTextSettings->Assign(AValue); }
  TFont* Font() const { return FTextSettings->Font(); }
  void SetFont(TFont* AValue) { FTextSettings->Font()->Assign(AValue); }
  TAlphaColor Color() const { return FTextSettings->FontColor(); }
  void SetColor(TAlphaColor AValue) { FTextSettings->SetFontColor(AValue); }
  TTextAlign HorzTextAlign() const { return FTextSettings->HorzAlign(); }
  void SetHorzTextAlign(TTextAlign AValue) { FTextSettings->SetHorzAlign(AValue); }
  TTextAlign VertTextAlign() const { return FTextSettings->VertAlign(); }
  void SetVertTextAlign(TTextAlign AValue) { FTextSettings->SetVertAlign(AValue); }
  bool WordWrap() const { return FTextSettings->WordWrap(); }
  void SetWordWrap(bool AValue) { FTextSettings->SetWordWrap(AValue); }

 protected:
  void Paint() override;

 private:
  std::string FText;
  rtl::TOwned<TTextSettings> FTextSettings;
};

}  // namespace fmx
