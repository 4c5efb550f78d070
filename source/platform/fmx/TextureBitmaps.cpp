#include "fmx/TextureBitmaps.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TTextureBitmap, "FMX.Types3D")

TTextureBitmap::TTextureBitmap() : FTexture(new TTexture()) { FTexture->SetPixelFormat(TPixelFormat::BGRA); }

TTextureBitmap::TTextureBitmap(Integer AWidth, Integer AHeight) : TTextureBitmap() { SetSize(AWidth, AHeight); }

TTextureBitmap::~TTextureBitmap() = default;

void TTextureBitmap::SetSize(Integer AWidth, Integer AHeight) {
  TBitmap::SetSize(AWidth, AHeight);
  FTexture->SetSize(AWidth, AHeight);
}

void TTextureBitmap::DoChanged() {
  if (FTexture->Handle() != 0) FTexture->UpdateTexture(Pixels().data(), BytesPerLine());
}

}  // namespace fmx
