// TTextureBitmap: a bitmap with a GPU texture. The texture is made on first use
// (Texture()), holds the bitmap's size and takes its pixels whenever a write mapping ends.
#pragma once

#include "fmx/Bitmaps.h"
#include "fmx/Textures.h"

namespace fmx {

class TTextureBitmap : public TBitmap {
  NV_CLASS(TTextureBitmap, TBitmap)
 public:
  TTextureBitmap() = default;
  TTextureBitmap(Integer AWidth, Integer AHeight);
  ~TTextureBitmap() override;
  TTextureBitmap(const TTextureBitmap&) = delete;
  TTextureBitmap& operator=(const TTextureBitmap&) = delete;

  void SetSize(Integer AWidth, Integer AHeight) override;
  // The texture, made by CreateTexture when the bitmap has none yet.
  TTexture* Texture();
  // The texture as it is now (nullptr until one is made or set); makes none.
  TTexture* CurrentTexture() const { return FTexture; }
  // Releases the texture: one the bitmap made is freed, one it was given is let go.
  virtual void DestroyResources();

 protected:
  // Makes the texture of this bitmap (the bitmap owns the result): a plain BGRA texture
  // of the bitmap's size.
  virtual TTexture* CreateTexture();
  // Puts ATexture (or none) in place after DestroyResources; AOwned: the bitmap frees it.
  void SetTextureField(TTexture* ATexture, bool AOwned);
  // Uploads the pixels when the texture has a GPU name.
  void DoChanged() override;

 private:
  TTexture* FTexture = nullptr;
  bool FOwnsTexture = false;
};

}  // namespace fmx
