/*
 * Implements the standard text controls. A shared base owns the text and a text-settings object
 * and draws the caption. The button, label, check box and group box each set a default size, paint
 * their own frame with the canvas, and then call DrawText for the text. The published property
 * lists feed the class registry, and a static initializer registers the four concrete classes when
 * this unit is initialised. Changes to the text, the settings, or the pressed or checked state all
 * end in Repaint, so Paint only reads the current fields; the check box also raises OnChange after
 * repainting.
 */
#include "fmx/StdCtrls.h"

#include <algorithm>

namespace fmx {

NV_IMPLEMENT_CLASS(TTextControl, "FMX.StdCtrls")
NV_PUBLISHED(TTextControl) {
  return {
      Prop("Text", &TTextControl::Text, &TTextControl::SetText),
      Prop("TextSettings", &TTextControl::TextSettings),
  };
}
NV_IMPLEMENT_CLASS(TButton, "FMX.StdCtrls")
NV_PUBLISHED(TButton) {
  // Both flags are published with a default of false, the same values the header gives the fields.
  return {
      Prop("StaysPressed", &TButton::StaysPressed, &TButton::SetStaysPressed).Default(false),
      Prop("IsPressed", &TButton::IsPressed, &TButton::SetIsPressed).Default(false),
  };
}
NV_IMPLEMENT_CLASS(TLabel, "FMX.StdCtrls")
NV_IMPLEMENT_CLASS(TCheckBox, "FMX.StdCtrls")
NV_PUBLISHED(TCheckBox) {
  return {
      Prop("IsChecked", &TCheckBox::IsChecked, &TCheckBox::SetIsChecked).Default(false),
      Prop("OnChange", &TCheckBox::OnChange),
  };
}
NV_IMPLEMENT_CLASS(TGroupBox, "FMX.StdCtrls")

namespace {
// The lambda runs once, during the dynamic initialisation of this unit; the bool only exists to
// hold the call.
const bool GStdCtrlsRegistered = [] {
  rtl::RegisterClasses(
      {TButton::StaticClass(), TLabel::StaticClass(), TCheckBox::StaticClass(), TGroupBox::StaticClass()});
  return true;
}();
}  // namespace

// The settings object is owned by the control. Its change hook captures this, and the control
// outlives the settings it owns, so any change to the font, colour or alignment repaints the
// control.
TTextControl::TTextControl(rtl::TComponent* AOwner)
    : TControl(AOwner), FTextSettings(rtl::CreateOwned<TTextSettings>()) {
  FTextSettings->OnChanged = [this](rtl::TObject*) { Repaint(); };
}

void TTextControl::SetText(const std::string& AValue) {
  // Assigning the same text returns early, so repeated sets cause no repaint.
  if (FText == AValue) return;
  FText = AValue;
  Repaint();
}

void TTextControl::DrawText(TCanvas* ACanvas, const TRectF& ARect, TAlphaColor AColor, Single AOpacity) {
  // With no canvas or empty text nothing is drawn, and the canvas font and fill are left as the
  // caller set them.
  if (!ACanvas || FText.empty()) return;
  // The font and fill are set on every call because the canvas is shared, and the caller's own
  // painting has just changed them (TButton::Paint sets the fill colour for its face).
  ACanvas->Font()->Assign(FTextSettings->Font());
  ACanvas->Fill()->SetKind(TBrushKind::Solid);
  ACanvas->Fill()->SetColor(AColor);
  ACanvas->FillText(ARect, FText, FTextSettings->WordWrap(), AOpacity, {}, FTextSettings->HorzAlign(),
                    FTextSettings->VertAlign());
}

// --- TButton ----------------------------------------------------------------------------------------

TButton::TButton(rtl::TComponent* AOwner) : TTextControl(AOwner) {
  SetDefaultSize(80, 22);
  // The caption is centred only by this constructor; later changes to the alignment through
  // TextSettings still apply.
  TextSettings()->SetHorzAlign(TTextAlign::Center);
}

void TButton::SetStaysPressed(bool AValue) {
  FStaysPressed = AValue;
  // Turning StaysPressed off also releases a latched press. Turning it on leaves IsPressed as it
  // is.
  if (!AValue) SetIsPressed(false);
}

void TButton::SetIsPressed(bool AValue) {
  if (FIsPressed == AValue) return;
  FIsPressed = AValue;
  Repaint();
}

void TButton::Click() {
  // The toggle runs before the inherited Click, so anything that Click runs already sees the new
  // IsPressed.
  if (FStaysPressed) SetIsPressed(!FIsPressed);
  inherited::Click();
}

void TButton::MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  // The repaint comes after the inherited handler, so Paint sees the press state that handler
  // left.
  inherited::MouseDown(AButton, AShift, AX, AY);
  Repaint();
}

void TButton::MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  Repaint();  // before the handlers, which may free the button
  inherited::MouseUp(AButton, AShift, AX, AY);
}

void TButton::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  // down joins the press from the mouse and the latched IsPressed of StaysPressed mode; either one
  // draws the button pushed in.
  const bool down = Pressed() || FIsPressed;
  const TRectF r = LocalRect();
  canvas->Fill()->SetKind(TBrushKind::Solid);
  canvas->Fill()->SetColor(down ? TAlphaColor(0xFFC8C8C8) : TAlphaColor(0xFFE1E1E1));
  canvas->FillRect(r, opacity);
  // The bevel: light on the top and left edges, dark on the bottom and right ones, the
  // other way round while pressed.
  const TAlphaColor light = TAlphaColor(0xFFFFFFFF), dark = TAlphaColor(0xFF808080);
  canvas->Stroke()->SetKind(TBrushKind::Solid);
  canvas->Stroke()->SetThickness(1);
  canvas->Stroke()->SetDash(TStrokeDash::Solid);
  canvas->Stroke()->SetColor(down ? dark : light);
  // The lines sit half a pixel in, which centres the 1-pixel stroke on a pixel row or column. For
  // an 80x22 rect at 0,0, the left edge runs at x 0.5 from y 21 up to 0.5, and the top edge runs
  // at y 0.5 to x 79.
  canvas->DrawLine({r.Left + 0.5f, r.Bottom - 1}, {r.Left + 0.5f, r.Top + 0.5f}, opacity);
  canvas->DrawLine({r.Left + 0.5f, r.Top + 0.5f}, {r.Right - 1, r.Top + 0.5f}, opacity);
  canvas->Stroke()->SetColor(down ? light : dark);
  // The right and bottom edges sit at 79.5 and 21.5 for the same rect, and each starts one pixel
  // in so the two pairs do not overdraw each other at the corners.
  canvas->DrawLine({r.Right - 0.5f, r.Top + 1}, {r.Right - 0.5f, r.Bottom - 0.5f}, opacity);
  canvas->DrawLine({r.Right - 0.5f, r.Bottom - 0.5f}, {r.Left + 1, r.Bottom - 0.5f}, opacity);
  // While down, the caption moves one pixel right and down, so the text shifts with the bevel.
  const Single shift = down ? 1.0f : 0.0f;
  // When AbsoluteEnabled is false, the text takes a fixed colour instead of the font colour.
  const TAlphaColor color = AbsoluteEnabled() ? FontColor() : TAlphaColor(0xFF909090);
  // The text rect is inset 2 pixels at the sides and 1 at the top and bottom. For 80x22 that is
  // 2,1 to 78,21 when up and 3,2 to 79,22 when down.
  DrawText(canvas, TRectF::Create(r.Left + 2 + shift, r.Top + 1 + shift, r.Right - 2 + shift, r.Bottom - 1 + shift),
           color, opacity);
}

// --- TLabel -----------------------------------------------------------------------------------------

TLabel::TLabel(rtl::TComponent* AOwner) : TTextControl(AOwner) {
  SetDefaultSize(120, 17);
  // With hit testing off, the label does not take mouse hits itself.
  SetHitTest(false);
}

// The label paints only its text, over the whole local rect, with no frame and no disabled colour.
void TLabel::Paint() { DrawText(Canvas(), LocalRect(), FontColor(), AbsoluteOpacity()); }

// --- TCheckBox --------------------------------------------------------------------------------------

TCheckBox::TCheckBox(rtl::TComponent* AOwner) : TTextControl(AOwner) { SetDefaultSize(120, 19); }

void TCheckBox::SetIsChecked(bool AValue) {
  // OnChange fires only on a real change, and after the repaint. Setting the current value raises
  // nothing, and a handler that sets IsChecked again re-enters this method.
  if (FIsChecked == AValue) return;
  FIsChecked = AValue;
  Repaint();
  if (OnChange) OnChange(this);
}

void TCheckBox::Click() {
  // Toggling before the inherited Click means OnChange has already run when that Click runs.
  SetIsChecked(!FIsChecked);
  inherited::Click();
}

void TCheckBox::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  // The box is 14 pixels square, or the control's height if that is smaller, and it is centred
  // vertically. For the default 120x19 the box is 14, its top is (19-14)/2 = 2.5, its bottom 16.5,
  // its left 1 and its right 15.
  const Single box = std::min<Single>(14, r.Height());
  const TRectF boxRect = TRectF::Create(r.Left + 1, r.Top + (r.Height() - box) / 2, r.Left + 1 + box,
                                        r.Top + (r.Height() + box) / 2);
  canvas->Fill()->SetKind(TBrushKind::Solid);
  canvas->Fill()->SetColor(TAlphaColor(0xFFFFFFFF));
  canvas->FillRect(boxRect, opacity);
  canvas->Stroke()->SetKind(TBrushKind::Solid);
  canvas->Stroke()->SetThickness(1);
  canvas->Stroke()->SetDash(TStrokeDash::Solid);
  canvas->Stroke()->SetColor(TAlphaColor(0xFF808080));
  canvas->DrawRect(boxRect, opacity);
  if (FIsChecked) {
    canvas->Stroke()->SetColor(FontColor());
    canvas->Stroke()->SetThickness(2);
    // The tick is two 2-pixel strokes in the font colour. For the box at 1,2.5 they run from (4,
    // 9.5) to (7, 13.5) and then up to (12, 5.5).
    canvas->DrawLine({boxRect.Left + 3, boxRect.Top + box / 2}, {boxRect.Left + box / 2 - 1, boxRect.Bottom - 3},
                     opacity);
    canvas->DrawLine({boxRect.Left + box / 2 - 1, boxRect.Bottom - 3}, {boxRect.Right - 3, boxRect.Top + 3}, opacity);
  }
  const TAlphaColor color = AbsoluteEnabled() ? FontColor() : TAlphaColor(0xFF909090);
  // The text starts 6 pixels right of the box, at x 21 for the default box, and uses the full
  // height.
  DrawText(canvas, TRectF::Create(boxRect.Right + 6, r.Top, r.Right, r.Bottom), color, opacity);
}

// --- TGroupBox --------------------------------------------------------------------------------------

TGroupBox::TGroupBox(rtl::TComponent* AOwner) : TTextControl(AOwner) { SetDefaultSize(120, 100); }

void TGroupBox::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  canvas->Stroke()->SetKind(TBrushKind::Solid);
  canvas->Stroke()->SetThickness(1);
  canvas->Stroke()->SetDash(TStrokeDash::Solid);
  canvas->Stroke()->SetColor(TAlphaColor(0xFFB4B4B4));
  // The frame's top edge is at 8.5, so the 17-pixel caption band drawn after it lies across that
  // line. The half-pixel offsets centre the 1-pixel stroke.
  canvas->DrawRect(TRectF::Create(r.Left + 0.5f, r.Top + 8.5f, r.Right - 0.5f, r.Bottom - 0.5f), opacity);
  // The caption is inset 8 pixels from each side. No background is filled behind it before the
  // text is drawn.
  DrawText(canvas, TRectF::Create(r.Left + 8, r.Top, r.Right - 8, r.Top + 17), FontColor(), opacity);
}

// Children align in the whole local rect with their margins; the caption band gets no space of its
// own here.
void TGroupBox::DoRealign() { AlignWithMargins(this, LocalRect()); }

}  // namespace fmx
