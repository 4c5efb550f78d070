// TTextureBitmap: a bitmap that owns a texture and uploads to it when a write mapping ends.
#pragma once

#include "fmx/Bitmaps.h"
#include "fmx/Textures.h"

namespace fmx {

class TTextureBitmap : public TBitmap {
  NV_CLASS(TTextureBitmap, TBitmap)
 public:
  TTextureBitmap();
  TTextureBitmap(Integer AWidth, Integer AHeight);
  ~TTextureBitmap() override;

  void SetSize(Integer AWidth, Integer AHeight) override;
  // The owned texture, always present, same size as the bitmap.
  TTexture* Texture() const { return FTexture.get(); }

 protected:
  // Uploads the pixels when the texture has a GPU name (else they go up on Initialize).
  void DoChanged() override;

 private:
  rtl::TOwned<TTexture> FTexture;
};

}  // namespace fmx
