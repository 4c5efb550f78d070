#include "fmx/Edit.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TEdit, "FMX.Edit")
NV_PUBLISHED(TEdit) {
  return {
      Prop("Text", &TEdit::Text, &TEdit::SetText),
      Prop("ReadOnly", &TEdit::ReadOnly, &TEdit::SetReadOnly).Default(false),
      Prop("TextSettings", &TEdit::TextSettings),
      Prop("OnChange", &TEdit::OnChange),
  };
}

namespace {
const bool GRegistered = [] {
  rtl::RegisterClass(TEdit::StaticClass());
  return true;
}();
}  // namespace

TEdit::TEdit(rtl::TComponent* AOwner) : TControl(AOwner), FTextSettings(rtl::CreateOwned<TTextSettings>()) {
  SetDefaultSize(100, 22);
  FTextSettings->OnChanged = [this](rtl::TObject*) { Repaint(); };
}

void TEdit::SetText(const std::string& AValue) {
  if (FText == AValue) return;
  FText = AValue;
  Repaint();
  if (OnChange) OnChange(this);
}

void TEdit::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  canvas->Fill()->SetKind(TBrushKind::Solid);
  canvas->Fill()->SetColor(FReadOnly ? TAlphaColor(0xFFF0F0F0) : TAlphaColor(0xFFFFFFFF));
  canvas->FillRect(r, opacity);
  canvas->Stroke()->SetKind(TBrushKind::Solid);
  canvas->Stroke()->SetThickness(1);
  canvas->Stroke()->SetDash(TStrokeDash::Solid);
  canvas->Stroke()->SetColor(TAlphaColor(0xFF808080));
  canvas->DrawRect(TRectF::Create(r.Left + 0.5f, r.Top + 0.5f, r.Right - 0.5f, r.Bottom - 0.5f), opacity);
  if (FText.empty()) return;
  canvas->Font()->Assign(FTextSettings->Font());
  canvas->Fill()->SetColor(FTextSettings->FontColor());
  canvas->FillText(TRectF::Create(r.Left + 4, r.Top, r.Right - 4, r.Bottom), FText, false, opacity, {},
                   TTextAlign::Leading, TTextAlign::Center);
}

}  // namespace fmx
