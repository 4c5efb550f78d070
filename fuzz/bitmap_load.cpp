// Bitmap loading: any bytes either decode into a consistent bitmap or raise
// EBitmapCodecException. Anything else (a crash, a sanitizer report, another exception)
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fmx/BitmapCodecs.h"
#include "fmx/Bitmaps.h"
#include "rtl/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  // Small images keep the runs fast; the limit is what lets a header claim no more.
  static const bool limited = (fmx::TBitmap::SetMaxPixelCount(1 << 20), true);
  (void)limited;
  rtl::TBytesStream input(rtl::TBytes(AData, AData + ASize));
  fmx::TBitmap bitmap;
  try {
    bitmap.LoadFromStream(input);
  } catch (const fmx::EBitmapCodecException&) {
    if (!bitmap.IsEmpty()) std::abort();  // a failed load leaves the bitmap as it was
    return 0;
  }
  if (bitmap.IsEmpty() || bitmap.Pixels().size() != std::size_t(bitmap.Width()) * std::size_t(bitmap.Height()) ||
      std::uint64_t(bitmap.Pixels().size()) > std::uint64_t(fmx::TBitmap::MaxPixelCount()))
    std::abort();
  return 0;
}
