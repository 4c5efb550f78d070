/*
 * TTextField publishes Text, ReadOnly (default false), TextSettings and OnChange for the property
 * system, and TEdit is registered as a class during static initialisation. TTextField repaints
 * when its text or its text settings change, and it raises OnChange only when the text really
 * changes. PaintField draws the box in layers: the fill, then a one-pixel grey frame, then the
 * text if there is any. TEdit has a default size of 100×22. It paints a grey fill while read-only
 * and white otherwise, with its single line inset by 4 pixels on each side and centred vertically.
 */
#include "fmx/Edit.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TTextField, "FMX.Edit")
NV_PUBLISHED(TTextField) {
  return {
      Prop("Text", &TTextField::Text, &TTextField::SetText),
      Prop("ReadOnly", &TTextField::ReadOnly, &TTextField::SetReadOnly).Default(false),
      Prop("TextSettings", &TTextField::TextSettings),
      Prop("OnChange", &TTextField::OnChange),
  };
}
NV_IMPLEMENT_CLASS(TEdit, "FMX.Edit")

namespace {
// The lambda runs once during static initialisation, so TEdit is registered before any code asks
// for it by class.
const bool GEditRegistered = [] {
  rtl::RegisterClass(TEdit::StaticClass());
  return true;
}();
}  // namespace

// --- TTextField -------------------------------------------------------------------------------------

TTextField::TTextField(rtl::TComponent* AOwner) : TControl(AOwner), FTextSettings(rtl::CreateOwned<TTextSettings>()) {
  // Any change to the font or font colour redraws the field. Capturing this works because the
  // field owns FTextSettings and outlives it.
  FTextSettings->OnChanged = [this](rtl::TObject*) { Repaint(); };
}

void TTextField::SetText(const std::string& AValue) {
  // Setting equal text returns here, so neither Repaint nor OnChange runs for a no-op set.
  if (FText == AValue) return;
  FText = AValue;
  Repaint();
  if (OnChange) OnChange(this);
}

void TTextField::PaintField(TAlphaColor AFill, const TRectF& ATextRect, bool AWordWrap, TTextAlign AVertAlign) {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  canvas->Fill()->SetKind(TBrushKind::Solid);
  canvas->Fill()->SetColor(AFill);
  canvas->FillRect(r, opacity);
  canvas->Stroke()->SetKind(TBrushKind::Solid);
  canvas->Stroke()->SetThickness(1);
  canvas->Stroke()->SetDash(TStrokeDash::Solid);
  canvas->Stroke()->SetColor(TAlphaColor(0xFF808080));
  // The half-pixel inset puts the one-pixel line on pixel centres, so the frame stays inside
  // LocalRect.
  canvas->DrawRect(TRectF::Create(r.Left + 0.5f, r.Top + 0.5f, r.Right - 0.5f, r.Bottom - 0.5f), opacity);
  // An empty text still gets its fill and frame; only the text drawing is skipped.
  if (FText.empty()) return;
  canvas->Font()->Assign(FTextSettings->Font());
  canvas->Fill()->SetColor(FTextSettings->FontColor());
  canvas->FillText(ATextRect, FText, AWordWrap, opacity, {}, TTextAlign::Leading, AVertAlign);
}

// --- TEdit ------------------------------------------------------------------------------------------

TEdit::TEdit(rtl::TComponent* AOwner) : TTextField(AOwner) { SetDefaultSize(100, 22); }

void TEdit::Paint() {
  const TRectF r = LocalRect();
  PaintField(ReadOnly() ? TAlphaColor(0xFFF0F0F0) : TAlphaColor(0xFFFFFFFF),
             TRectF::Create(r.Left + 4, r.Top, r.Right - 4, r.Bottom), false, TTextAlign::Center);
}

}  // namespace fmx
