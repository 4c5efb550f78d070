// The first image of a load copied into a framework bitmap (straight BGRA).
#pragma once

#include "Norvale.Imaging.Types.h"

namespace fmx {
class TBitmap;
}

namespace Norvale {

// Replaces ABitmap's size and pixels with the first image of AImages (converted to
// A8R8G8B8 on a copy when it has another format). An empty array changes nothing.
void ImageDataToBitmap(const TDynImageDataArray& AImages, fmx::TBitmap& ABitmap);

}  // namespace Norvale
