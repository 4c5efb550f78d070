#include "fmx/Memo.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TMemo, "FMX.Memo")
NV_PUBLISHED(TMemo) {
  return {
      Prop("Text", &TMemo::Text, &TMemo::SetText),
      Prop("ReadOnly", &TMemo::ReadOnly, &TMemo::SetReadOnly).Default(false),
      Prop("TextSettings", &TMemo::TextSettings),
      Prop("OnChange", &TMemo::OnChange),
  };
}

namespace {
const bool GRegistered = [] {
  rtl::RegisterClass(TMemo::StaticClass());
  return true;
}();
}  // namespace

TMemo::TMemo(rtl::TComponent* AOwner) : TControl(AOwner), FTextSettings(rtl::CreateOwned<TTextSettings>()) {
  SetDefaultSize(100, 100);
  FTextSettings->SetWordWrap(true);
  FTextSettings->SetVertAlign(TTextAlign::Leading);
  FTextSettings->OnChanged = [this](rtl::TObject*) { Repaint(); };
}

void TMemo::SetText(const std::string& AValue) {
  if (FText == AValue) return;
  FText = AValue;
  Repaint();
  if (OnChange) OnChange(this);
}

void TMemo::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  canvas->Fill()->SetKind(TBrushKind::Solid);
  canvas->Fill()->SetColor(TAlphaColor(0xFFFFFFFF));
  canvas->FillRect(r, opacity);
  canvas->Stroke()->SetKind(TBrushKind::Solid);
  canvas->Stroke()->SetThickness(1);
  canvas->Stroke()->SetDash(TStrokeDash::Solid);
  canvas->Stroke()->SetColor(TAlphaColor(0xFF808080));
  canvas->DrawRect(TRectF::Create(r.Left + 0.5f, r.Top + 0.5f, r.Right - 0.5f, r.Bottom - 0.5f), opacity);
  if (FText.empty()) return;
  canvas->Font()->Assign(FTextSettings->Font());
  canvas->Fill()->SetColor(FTextSettings->FontColor());
  canvas->FillText(TRectF::Create(r.Left + 4, r.Top + 2, r.Right - 4, r.Bottom - 2), FText, FTextSettings->WordWrap(),
                   opacity, {}, TTextAlign::Leading, TTextAlign::Leading);
}

}  // namespace fmx
