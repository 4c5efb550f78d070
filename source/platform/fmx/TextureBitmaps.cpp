/*
 * Ties a bitmap to a GPU texture, which is either made lazily by the bitmap and owned by it, or
 * handed in from outside and only borrowed. SetSize keeps the texture's size in step with the
 * bitmap. DoChanged uploads the pixels only once the texture has a GPU name. DestroyResources
 * clears both fields before freeing, so the bitmap is never left pointing at a freed texture.
 */
#include "fmx/TextureBitmaps.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TTextureBitmap, "FMX.Types3D")

TTextureBitmap::TTextureBitmap(Integer AWidth, Integer AHeight) { TTextureBitmap::SetSize(AWidth, AHeight); }

TTextureBitmap::~TTextureBitmap() {
  // A destructor must not throw: a texture outliving the GPU layer just forgets its name.
  try {
    TTextureBitmap::DestroyResources();
  } catch (...) {
  }
}

void TTextureBitmap::SetSize(Integer AWidth, Integer AHeight) {
  TBitmap::SetSize(AWidth, AHeight);
  if (FTexture) FTexture->SetSize(AWidth, AHeight);
}

TTexture* TTextureBitmap::Texture() {
  if (!FTexture) {
    FTexture = CreateTexture();
    // If an overriding CreateTexture returns nullptr, ownership stays false and the next call
    // tries again.
    FOwnsTexture = FTexture != nullptr;
  }
  return FTexture;
}

void TTextureBitmap::DestroyResources() {
  TTexture* texture = FTexture;
  const bool owned = FOwnsTexture;
  FTexture = nullptr;
  FOwnsTexture = false;
  if (owned) rtl::Free(texture);
}

TTexture* TTextureBitmap::CreateTexture() {
  TTexture* texture = rtl::Create<TTexture>();
  try {
    texture->SetSize(Width(), Height());
    texture->SetPixelFormat(TPixelFormat::BGRA);
  } catch (...) {
    rtl::Free(texture);
    throw;
  }
  return texture;
}

void TTextureBitmap::SetTextureField(TTexture* ATexture, bool AOwned) {
  DestroyResources();
  FTexture = ATexture;
  FOwnsTexture = ATexture && AOwned;
}

void TTextureBitmap::DoChanged() {
  if (FTexture && FTexture->Handle() != 0) FTexture->UpdateTexture(Pixels().data(), BytesPerLine());
}

}  // namespace fmx
