/*
 * Registers TMemo's class once during static initialisation. It sets TMemo up as a word-wrapped,
 * top-aligned text field painted on white, inset 4 horizontally and 2 vertically.
 */
#include "fmx/Memo.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TMemo, "FMX.Memo")

namespace {
const bool GMemoRegistered = [] {
  rtl::RegisterClass(TMemo::StaticClass());
  return true;
}();
}  // namespace

TMemo::TMemo(rtl::TComponent* AOwner) : TTextField(AOwner) {
  SetDefaultSize(100, 100);
  TextSettings()->SetWordWrap(true);
  TextSettings()->SetVertAlign(TTextAlign::Leading);
}

void TMemo::Paint() {
  const TRectF r = LocalRect();
  PaintField(TAlphaColor(0xFFFFFFFF), TRectF::Create(r.Left + 4, r.Top + 2, r.Right - 4, r.Bottom - 2),
             TextSettings()->WordWrap(), TTextAlign::Leading);
}

}  // namespace fmx
