/*
 * Implements the shared item list, which is a vector of texts plus a selected index, and two
 * controls that paint it. Index checks throw EArgumentOutOfRangeException. Delete and Clear either
 * keep the selection on the same text or clear it, and every change asks for a repaint. OnChange
 * fires only when SetItemIndex actually changes the index. TListBox draws rows of the fixed
 * ItemHeight inside a one-pixel frame and maps left clicks to rows, while TComboBox draws the
 * frame, an arrow and the selected text.
 */
#include "fmx/ListBox.h"

#include <cmath>

#include "rtl/Exceptions.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TCustomItemList, "FMX.ListBox")
NV_IMPLEMENT_CLASS(TListBox, "FMX.ListBox")
NV_IMPLEMENT_CLASS(TComboBox, "FMX.ListBox")

namespace {
// The lambda runs during static initialisation to register both controls; the bool exists only to
// make it run.
const bool GListBoxRegistered = [] {
  rtl::RegisterClasses({TListBox::StaticClass(), TComboBox::StaticClass()});
  return true;
}();
}  // namespace

TCustomItemList::TCustomItemList(rtl::TComponent* AOwner) : TControl(AOwner) {}

const std::string& TCustomItemList::Item(Integer AIndex) const {
  if (AIndex < 0 || AIndex >= Count())
    throw rtl::EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(AIndex) + ")");
  return FItems[static_cast<size_t>(AIndex)];
}

Integer TCustomItemList::Add(const std::string& AText) {
  FItems.push_back(AText);
  Repaint();
  // The new item is always last; the selection is unchanged and OnChange does not fire.
  return Count() - 1;
}

void TCustomItemList::Delete(Integer AIndex) {
  if (AIndex < 0 || AIndex >= Count())
    throw rtl::EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(AIndex) + ")");
  FItems.erase(FItems.begin() + AIndex);
  // Deleting the selected item clears the selection through SetItemIndex, which fires OnChange. A
  // later selection is moved down directly, without OnChange, because the same text stays
  // selected: with A, B, C and C selected at 2, deleting index 0 leaves index 1, still C.
  if (FItemIndex == AIndex)
    SetItemIndex(-1);
  else if (FItemIndex > AIndex)
    --FItemIndex;
  Repaint();
}

void TCustomItemList::Clear() {
  FItems.clear();
  // OnChange fires only if something was selected.
  SetItemIndex(-1);
  Repaint();
}

void TCustomItemList::SetItemIndex(Integer AValue) {
  // Out-of-range values become -1 before the comparison, so setting 5 on a three-item list with no
  // selection does nothing.
  if (AValue < 0 || AValue >= Count()) AValue = -1;
  if (FItemIndex == AValue) return;
  FItemIndex = AValue;
  Repaint();
  if (OnChange) OnChange(this);
}

// The other methods keep FItemIndex at -1 or inside 0..Count-1, so the index here needs no further
// check.
std::string TCustomItemList::Selected() const { return FItemIndex < 0 ? std::string() : FItems[FItemIndex]; }

void TCustomItemList::PaintFrame(TCanvas* ACanvas, const TRectF& ARect, Single AOpacity) {
  ACanvas->Fill()->SetKind(TBrushKind::Solid);
  ACanvas->Fill()->SetColor(TAlphaColor(0xFFFFFFFF));
  ACanvas->FillRect(ARect, AOpacity);
  ACanvas->Stroke()->SetKind(TBrushKind::Solid);
  ACanvas->Stroke()->SetThickness(1);
  ACanvas->Stroke()->SetDash(TStrokeDash::Solid);
  ACanvas->Stroke()->SetColor(TAlphaColor(0xFF808080));
  // The half-pixel inset puts the one-pixel stroke on pixel centres inside ARect.
  ACanvas->DrawRect(TRectF::Create(ARect.Left + 0.5f, ARect.Top + 0.5f, ARect.Right - 0.5f, ARect.Bottom - 0.5f),
                    AOpacity);
}

// --- TListBox ---------------------------------------------------------------------------------------

TListBox::TListBox(rtl::TComponent* AOwner) : TCustomItemList(AOwner) { SetDefaultSize(200, 200); }

void TListBox::MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  // The base handler runs for every button; only the left button selects.
  inherited::MouseDown(AButton, AShift, AX, AY);
  if (AButton != TMouseButton::mbLeft) return;
  // The 1 subtracts the frame: AY 40 gives floor(39 / 19) = 2, the third row, and AY 0.5 gives -1,
  // which is ignored, as are clicks below the last row.
  const Integer row = static_cast<Integer>(std::floor((AY - 1) / ItemHeight));
  if (row >= 0 && row < Count()) SetItemIndex(row);
}

void TListBox::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  PaintFrame(canvas, r, opacity);
  // A fresh default font is assigned each time, so the text does not inherit whatever font the
  // canvas held.
  const rtl::TOwned<TFont> font = rtl::CreateOwned<TFont>();
  canvas->Font()->Assign(font.get());
  for (Integer i = 0; i < Count(); ++i) {
    // Row i starts at r.Top + 1 + i * 19; row 0 spans from 1 to 20.
    const TRectF row = TRectF::Create(r.Left + 1, r.Top + 1 + i * ItemHeight, r.Right - 1, r.Top + 1 + (i + 1) * ItemHeight);
    // Rows that start at or below the bottom are skipped, but a partly visible last row is still
    // drawn.
    if (row.Top >= r.Bottom) break;
    if (i == ItemIndex()) {
      // The fill kind is still Solid from PaintFrame.
      canvas->Fill()->SetColor(TAlphaColor(0xFFCCE4F7));
      canvas->FillRect(row, opacity);
    }
    canvas->Fill()->SetColor(claBlack);
    canvas->FillText(TRectF::Create(row.Left + 4, row.Top, row.Right - 4, row.Bottom), Item(i), false, opacity, {},
                     TTextAlign::Leading, TTextAlign::Center);
  }
}

// --- TComboBox --------------------------------------------------------------------------------------

TComboBox::TComboBox(rtl::TComponent* AOwner) : TCustomItemList(AOwner) { SetDefaultSize(100, 22); }

void TComboBox::Paint() {
  TCanvas* canvas = Canvas();
  const Single opacity = AbsoluteOpacity();
  const TRectF r = LocalRect();
  PaintFrame(canvas, r, opacity);
  // The drop-down arrow.
  const Single cx = r.Right - 10, cy = r.Top + r.Height() / 2;
  canvas->Stroke()->SetColor(claBlack);
  canvas->DrawLine({cx - 4, cy - 2}, {cx, cy + 2}, opacity);
  canvas->DrawLine({cx, cy + 2}, {cx + 4, cy - 2}, opacity);
  const std::string text = Selected();
  // Without a selection, only the frame and the arrow are drawn.
  if (text.empty()) return;
  const rtl::TOwned<TFont> font = rtl::CreateOwned<TFont>();
  canvas->Font()->Assign(font.get());
  canvas->Fill()->SetColor(claBlack);
  // The text box stops 20 pixels short of the right edge so the text does not run into the arrow.
  canvas->FillText(TRectF::Create(r.Left + 4, r.Top, r.Right - 20, r.Bottom), text, false, opacity, {},
                   TTextAlign::Leading, TTextAlign::Center);
}

}  // namespace fmx
