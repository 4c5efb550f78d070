// Bitmap saving of whatever an input loads as: every format writes it, and our own reader
// reads each file back at the same size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fmx/BitmapCodecs.h"
#include "fmx/Bitmaps.h"
#include "rtl/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  // Every load is written five times and read back: keep the images small.
  static const bool limited = (fmx::TBitmap::SetMaxPixelCount(1 << 16), true);
  (void)limited;
  rtl::TBytesStream input(rtl::TBytes(AData, AData + ASize));
  fmx::TBitmap bitmap;
  try {
    bitmap.LoadFromStream(input);
  } catch (const fmx::EBitmapCodecException&) {
    return 0;
  }
  if (bitmap.Width() > 65500 || bitmap.Height() > 65500) return 0;  // beyond what JPEG can hold
  for (const char* extension : {".png", ".jpg", ".bmp", ".gif", ".tif"}) {
    rtl::TMemoryStream saved;
    bitmap.SaveToStream(saved, extension);
    saved.SetPosition(0);
    fmx::TBitmap back;
    back.LoadFromStream(saved);
    if (back.Width() != bitmap.Width() || back.Height() != bitmap.Height()) std::abort();
  }
  return 0;
}
