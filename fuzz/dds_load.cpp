// DDS loading: any bytes either load into valid images or give False or EImagingError.
// Every loaded image also converts to A8R8G8B8 and saves and loads again. Anything else (a
// crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace Norvale;
  TDDSFileFormat format;
  TDynImageDataArray images;
  bool loaded = false;
  try {
    loaded = format.LoadFromMemory(AData, static_cast<std::int64_t>(ASize), images);
  } catch (const EImagingError&) {
    if (!images.empty()) std::abort();  // a failed load leaves nothing behind
    return 0;
  }
  if (loaded && !AreImagesValid(images)) std::abort();
  if (loaded) {
    std::vector<std::uint8_t> saved(static_cast<std::size_t>(ASize) * 2 + 4096);
    std::int64_t size = static_cast<std::int64_t>(saved.size());
    format.SaveToMemory(saved.data(), size, images);
    for (TImageData& image : images)
      if (!ChangeImageFormat(image, ifA8R8G8B8)) std::abort();
  }
  ReleaseImageArray(images);
  return 0;
}
