/*
 * Copies the first image of an array into a framework bitmap as 4-byte A8R8G8B8 pixels. Other
 * formats are converted on a copy. Rows are written through a mapped bitmap that is unmapped on
 * every exit.
 */
#include "Norvale.Imaging.Bitmap.h"

#include <cstring>

#include "Norvale.Imaging.h"
#include "fmx/Bitmaps.h"

namespace Norvale {

void ImageDataToBitmap(const TDynImageDataArray& AImages, fmx::TBitmap& ABitmap) {
  if (AImages.empty()) return;
  const TImageData& first = AImages[0];
  detail::TScopedImage converted;
  const TImageData* image = &first;
  if (first.Format != ifA8R8G8B8) {
    if (!DuplicateImage(first, converted.Image)) return;
    ChangeImageFormat(converted.Image, ifA8R8G8B8);
    image = &converted.Image;
  }
  ABitmap.SetSize(image->Width, image->Height);
  fmx::TBitmapData data;
  if (!ABitmap.Map(fmx::TMapAccess::ReadWrite, data)) return;
  struct TUnmapper {
    fmx::TBitmap& Bitmap;
    fmx::TBitmapData& Data;
    ~TUnmapper() { Bitmap.Unmap(Data); }
  } unmapper{ABitmap, data};
  // Source rows are read as tightly packed, width × 4 bytes, and each goes to its own scanline
  // because the bitmap's pitch may differ.
  const std::size_t rowBytes = static_cast<std::size_t>(image->Width) * 4;
  const auto* bits = static_cast<const std::uint8_t*>(image->Bits);
  for (std::int32_t y = 0; y < image->Height; ++y) std::memcpy(data.GetScanline(y), bits + y * rowBytes, rowBytes);
}

}  // namespace Norvale
