/*
 * Implements TText, a control that owns a TTextSettings and draws its string with those settings.
 * Changing the string through SetText, or the settings through their OnChanged handler, repaints
 * the control.
 */
#include "fmx/Objects.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TText, "FMX.Objects")
NV_PUBLISHED(TText) {
  return {
      Prop("Text", &TText::Text, &TText::SetText),
      Prop("Color", &TText::Color, &TText::SetColor).Default(claBlack),
      Prop("Font", &TText::Font),
      Prop("HorzTextAlign", &TText::HorzTextAlign, &TText::SetHorzTextAlign).Default(TTextAlign::Center),
      Prop("VertTextAlign", &TText::VertTextAlign, &TText::SetVertTextAlign).Default(TTextAlign::Center),
      Prop("WordWrap", &TText::WordWrap, &TText::SetWordWrap).Default(true),
  };
}

namespace {
const bool GObjectsRegistered = [] {
  rtl::RegisterClass(TText::StaticClass());
  return true;
}();
}  // namespace

TText::TText(rtl::TComponent* AOwner) : TControl(AOwner), FTextSettings(rtl::CreateOwned<TTextSettings>()) {
  SetDefaultSize(50, 17);
  FTextSettings->SetHorzAlign(TTextAlign::Center);
  FTextSettings->SetVertAlign(TTextAlign::Center);
  FTextSettings->SetWordWrap(true);
  FTextSettings->OnChanged = [this](rtl::TObject*) { Repaint(); };
  SetHitTest(false);
}

void TText::SetText(const std::string& AValue) {
  // Setting the same string again does not repaint.
  if (FText == AValue) return;
  FText = AValue;
  Repaint();
}

void TText::Paint() {
  TCanvas* canvas = Canvas();
  if (!canvas || FText.empty()) return;
  // Font and fill are set on the canvas at each paint, so the text's colour is the settings'
  // FontColor, which the Color property reads and writes.
  canvas->Font()->Assign(FTextSettings->Font());
  canvas->Fill()->SetKind(TBrushKind::Solid);
  canvas->Fill()->SetColor(FTextSettings->FontColor());
  canvas->FillText(LocalRect(), FText, FTextSettings->WordWrap(), AbsoluteOpacity(), {}, FTextSettings->HorzAlign(),
                   FTextSettings->VertAlign());
}

}  // namespace fmx
