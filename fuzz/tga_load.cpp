// TGA loading: any bytes either load into one valid image or give False or EImagingError.
// A loaded image also converts to A8R8G8B8 and saves with and without RLE and loads again.
// Anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "fmx/Bitmaps.h"
#include "rtl/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace Norvale;
  // Small images keep the runs fast; the limit is what lets a header claim no more.
  static const bool limited = (fmx::TBitmap::SetMaxPixelCount(1 << 16), rtl::Log.SetSink([](const std::string&) {}), true);
  (void)limited;
  TTargaFileFormat format;
  TDynImageDataArray images;
  bool loaded = false;
  try {
    loaded = format.LoadFromMemory(AData, static_cast<std::int64_t>(ASize), images);
  } catch (const EImagingError&) {
    if (!images.empty()) std::abort();
    return 0;
  }
  if (loaded && (images.size() != 1 || !AreImagesValid(images))) std::abort();
  if (loaded) {
    for (bool rle : {false, true}) {
      format.SetUseRLE(rle);
      std::vector<std::uint8_t> saved(static_cast<std::size_t>(images[0].Size) * 2 + 2048);
      std::int64_t size = static_cast<std::int64_t>(saved.size());
      if (!format.SaveToMemory(saved.data(), size, images)) std::abort();
      TDynImageDataArray again;
      if (!format.LoadFromMemory(saved.data(), size, again)) std::abort();
      ReleaseImageArray(again);
    }
    if (!ChangeImageFormat(images[0], ifA8R8G8B8)) std::abort();
  }
  ReleaseImageArray(images);
  return 0;
}
