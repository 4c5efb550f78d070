// The engine's textures on OpenGL: the pixel-format, wrap and data-type conversions, and
// the texture operations (clear, mipmaps, read-back) and texture-bitmap uploads (cube-map
// faces, whole buffers, 3D slices). RegisterOpenGLTextures stores the five classes in the
// texture class references; UnregisterOpenGLTextures puts the abstract ones back.
//
// Every operation restores the texture binding it found; UpdateBuffer leaves the active
// texture unit changed. Main thread only.
#pragma once

#include "Norvale.Context.Texturing.h"

namespace Norvale {

class TOpenGLPixelFormatExHelper : public TPixelFormatExHelper {
  NV_CLASS(TOpenGLPixelFormatExHelper, TPixelFormatExHelper)
 public:
  static const TClassRef* ClassRef();
  // The GL value of a format; GL_BGRA outside the 80 values.
  static NativeInt PlatformToValue(TPixelFormatEx AFormat);
  // True exactly for the GL values of the integer formats.
  static bool PlatformIsIntegerTexture(NativeInt AValue);
};

class TOpenGLNorvaleTextureWrapHelper : public TNorvaleTextureWrapHelper {
  NV_CLASS(TOpenGLNorvaleTextureWrapHelper, TNorvaleTextureWrapHelper)
 public:
  static const TClassRef* ClassRef();
  // GL_REPEAT outside the enumeration.
  static NativeInt PlatformToValue(TNorvaleTextureWrap AType);
};

class TOpenGLNorvaleTextureDataTypeHelper : public TNorvaleTextureDataTypeHelper {
  NV_CLASS(TOpenGLNorvaleTextureDataTypeHelper, TNorvaleTextureDataTypeHelper)
 public:
  static const TClassRef* ClassRef();
  // GL_UNSIGNED_BYTE outside the enumeration.
  static NativeInt PlatformToValue(TNorvaleTextureDataType AType);
};

class TOpenGLNorvaleTexture : public TNorvaleTexture {
  NV_CLASS(TOpenGLNorvaleTexture, TNorvaleTexture)
 public:
  void GetBindingAndKind(Cardinal& ABinding, Cardinal& AKind) const override;
  // glClearTexImage on every mipmap level where the driver has it; else zeros uploaded to
  // CurrentMipMapLevel (level 0 of each face of a cube map).
  void Clear() override;
  void GenerateMipMap() override;
  // The buffer is sized from the transfer format and type. A cube map gives face
  // AttachedCubeMapFace.
  bool RequestTextureData(std::vector<Byte>& ABytes, Int64& ASize, Integer ALevel) override;
};

class TOpenGLNorvaleTextureBitmap : public TNorvaleTextureBitmap {
  NV_CLASS(TOpenGLNorvaleTextureBitmap, TNorvaleTextureBitmap)
 public:
  using TNorvaleTextureBitmap::UpdateCubeMapFace;
  // ATexture must be square with a power-of-two width; rows are taken as tightly packed.
  void UpdateCubeMapFace(TNorvaleCubeMapFace ASide, fmx::TTexture* ATexture, const void* ABits,
                         Integer APitch) override;
  // The whole texture from ABuffer (ASize bytes, checked against what the upload reads);
  // nothing for a cube map.
  void UpdateBuffer(const void* ABuffer, Int64 ASize) override;
  // Layers 0 to ASlice - 1 from ABuffer (ASlice x Width x Height pixels, checked against
  // ASize); nothing unless the kind is 3D or a 2D array.
  void Update3DSlice(Integer ASlice, const void* ABuffer, Int64 ASize) override;
};

void RegisterOpenGLTextures();
void UnregisterOpenGLTextures();

// Bytes one pixel of GL format AFormat and GL type AType occupies in client memory.
Integer GLTransferBytesPerPixel(Cardinal AFormat, Cardinal AType);

}  // namespace Norvale
