// The two pools through which textures reach a default material, and the shadow-method
// enumeration.
//
// The bitmap pool (TNorvaleBitmapPool) belongs to a material source: the persistent,
// streamed list of named images with their sampler settings. Every change of an entry
// through its properties, its creation and its renaming calls the pool's OnUpdate, on
// which the source rebuilds the material's texture pool; the bulk setters
// (SetTextureWrapping, SetTextureMinMagFilter, SetExtendedProperties,
// SetPixelFormatNoUpdate) do not call it.
//
// The texture pool (TNorvaleTexturePool) belongs to the material: what it binds and
// declares in its shaders. It owns nothing: its entries refer to the textures of the
// bitmap pool's bitmaps.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Norvale.Context.Texturing.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"
#include "rtl/TypInfo.h"

namespace Norvale {

class TCustomDef;

enum class TNorvaleShadowMethod : std::uint8_t { ShadowMapping, VarianceShadowMapping };
NV_ENUM_INFO(TNorvaleShadowMethod, "TNorvaleShadowMethod", "ShadowMapping", "VarianceShadowMapping")

// Type records of the texture enumerations, for the published properties of the entries.
NV_ENUM_INFO(TNorvaleTextureKind, "TNorvaleTextureKind", "Texture2D", "Texture3D", "CubeMap", "ImageTexture3D",
             "Array2D")
NV_ENUM_INFO(TNorvaleTextureWrap, "TNorvaleTextureWrap", "Clamp", "ClampToEdge", "ClampToBorder", "Repeated",
             "MirroredRepeat")
NV_ENUM_INFO(TNorvaleTextureDataType, "TNorvaleTextureDataType", "dtByte", "dtUnsignedByte", "dtShort",
             "dtUnsignedShort", "dtInt", "dtUnsignedInt", "dtFloat", "dtHalfFloat", "dt2Bytes", "dt3Bytes",
             "dt4Bytes", "dtDouble")
NV_ENUM_INFO(TPixelFormatEx, "TPixelFormatEx", "None", "RGB", "RGBA", "BGR", "BGRA", "RGBA16", "BGR_565", "BGRA4",
             "BGR4", "BGR5_A1", "BGR5", "BGR10_A2", "RGB10_A2", "L", "LA", "LA4", "L16", "Alpha", "R16F", "RG16F",
             "RGBA16F", "R32F", "RG32F", "RGBA32F", "R", "R8", "R8_SNORM", "RedInteger", "R8UI", "R8I", "R16UI",
             "R16I", "R32UI", "R32I", "RG", "RG8", "RG8_SNORM", "RGInteger", "RG8UI", "RG8I", "RG16UI", "RG16I",
             "RG32UI", "RG32I", "RGB8", "SRGB8", "RGB565", "RGB8_SNORM", "R11F_G11F_B10F", "RGB9_E5", "RGB16F",
             "RGB32F", "RGBInteger", "RGB8UI", "RGB8I", "RGB16UI", "RGB16I", "RGB32UI", "RGB32I", "RGBA8",
             "SRGB8_ALPHA8", "RGBA8_SNORM", "RGB5_A1", "RGBA4", "RGBAInteger", "RGBA8UI", "RGBA8I", "RGB10_A2UI",
             "RGBA16UI", "RGBA16I", "RGBA32I", "RGBA32UI", "StencilIndex", "Depth", "Depth16", "Depth24",
             "Depth32", "Depth24Stencil8", "Depth32Stencil8", "DepthStencil")

// The sampler settings both entry kinds carry and the assignments copy together: dynamic
// flag, array flag, shader stage, texture kind, internal format, format, data type, the
// three wraps (S, T, R) and the two filters (minification, magnification).
struct TNorvaleTextureEntrySettings {
  bool IsDynamic = false;
  bool IgnoreInArray = false;
  fmx::TContextShaderKind ShaderKind = fmx::TContextShaderKind::PixelShader;
  TNorvaleTextureKind TextureKind = TNorvaleTextureKind::Texture2D;
  TPixelFormatEx InternalFormat = TPixelFormatEx::None;
  TPixelFormatEx Format = TPixelFormatEx::None;
  TNorvaleTextureDataType DataType = TNorvaleTextureDataType::dtByte;
  std::array<TNorvaleTextureWrap, 3> Wrapping{TNorvaleTextureWrap::Clamp, TNorvaleTextureWrap::Clamp,
                                              TNorvaleTextureWrap::Clamp};
  std::array<fmx::TTextureFilter, 2> MinMagFilter{fmx::TTextureFilter::Linear, fmx::TTextureFilter::Linear};
};

// --- Texture pool -------------------------------------------------------------------------

// One texture of a material: a name, a tiling and a texture it does not own.
class TNorvaleTexturePoolEntry : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleTexturePoolEntry, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleTexturePoolEntry)
 public:
  explicit TNorvaleTexturePoolEntry(rtl::TCollection* ACollection);

  std::string DisplayName() const override { return FName; }
  // Stores the name, then the collection's change notification.
  void SetDisplayName(const std::string& AValue) override;

  const fmx::TPointF& Tiling() const { return FTiling; }
  void SetTiling(const fmx::TPointF& AValue) { FTiling = AValue; }
  fmx::TTexture* Texture() const { return FTexture; }
  void SetTexture(fmx::TTexture* AValue) { FTexture = AValue; }
  bool IsDynamic() const { return FSettings.IsDynamic; }
  void SetIsDynamic(bool AValue) { FSettings.IsDynamic = AValue; }
  bool IgnoreInArray() const { return FSettings.IgnoreInArray; }
  void SetIgnoreInArray(bool AValue) { FSettings.IgnoreInArray = AValue; }
  fmx::TContextShaderKind ShaderKind() const { return FSettings.ShaderKind; }
  void SetShaderKind(fmx::TContextShaderKind AValue) { FSettings.ShaderKind = AValue; }
  TNorvaleTextureKind TextureKind() const { return FSettings.TextureKind; }
  TPixelFormatEx InternalFormat() const { return FSettings.InternalFormat; }
  TPixelFormatEx Format() const { return FSettings.Format; }
  TNorvaleTextureDataType DataType() const { return FSettings.DataType; }
  TNorvaleTextureWrap WrapS() const { return FSettings.Wrapping[0]; }
  TNorvaleTextureWrap WrapT() const { return FSettings.Wrapping[1]; }
  TNorvaleTextureWrap WrapR() const { return FSettings.Wrapping[2]; }
  fmx::TTextureFilter MinFilter() const { return FSettings.MinMagFilter[0]; }
  fmx::TTextureFilter MagFilter() const { return FSettings.MinMagFilter[1]; }
  const TNorvaleTextureEntrySettings& Settings() const { return FSettings; }
  const fmx::TAlphaColorF& BorderColorF() const { return FBorderColor; }

  // The border colour as a packed colour (converted from and to the stored float colour).
  virtual fmx::TAlphaColor BorderColor() const;
  virtual void SetBorderColor(fmx::TAlphaColor AValue);
  // Stores the four values.
  virtual void SetPixelFormat(TNorvaleTextureKind ATextureKind, TPixelFormatEx AInternalFormat, TPixelFormatEx AFormat,
                              TNorvaleTextureDataType ADataType);

 protected:
  // Into another texture-pool entry: name, tiling, texture, the settings and the border
  // colour; anything else is refused ("Cannot assign a %s to a %s").
  void AssignTo(rtl::TPersistent* ADest) override;

 private:
  friend class TNorvaleBitmapPoolEntry;

  std::string FName;
  fmx::TPointF FTiling{1, 1};
  fmx::TTexture* FTexture = nullptr;
  TNorvaleTextureEntrySettings FSettings;
  fmx::TAlphaColorF FBorderColor;
};

class TNorvaleTexturePool : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleTexturePool, rtl::TOwnedCollection)
 public:
  explicit TNorvaleTexturePool(rtl::TPersistent* AOwner);

  TNorvaleTexturePoolEntry* Items(int AIndex) const { return ItemAs<TNorvaleTexturePoolEntry>(AIndex); }
  TNorvaleTexturePoolEntry* Add() { return static_cast<TNorvaleTexturePoolEntry*>(TCollection::Add()); }
  // The material declares the ordinary entries as one sampler array "PoolTexture".
  bool DeclareAsArray() const { return FDeclareAsArray; }
  void SetDeclareAsArray(bool AValue) { FDeclareAsArray = AValue; }
  // The index of the first entry whose texture is ATexture, else -1.
  int IndexOfTexture(const fmx::TTexture* ATexture) const;

 private:
  bool FDeclareAsArray = false;
};

// --- Bitmap pool ----------------------------------------------------------------------------

// A pool entry's name becomes the sampler "_<name>" of the material's shaders: it must
// be letters, digits and underscores, and must not be a member of the "ShaderData" block
// (also "_<name>") nor "PoolTexture", the engine's sampler array. Raises Exception with
// APrefix before the reason otherwise; the empty name (an entry not named yet) passes.
void CheckBitmapEntryName(const std::string& AName, const std::string& APrefix = std::string());

// One named image of a material source with its sampler settings. The entry owns its
// bitmap, which it reconfigures whenever kind or formats change.
class TNorvaleBitmapPoolEntry : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleBitmapPoolEntry, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleBitmapPoolEntry)
 public:
  explicit TNorvaleBitmapPoolEntry(rtl::TCollection* ACollection);
  ~TNorvaleBitmapPoolEntry() override;
  // Tells the pool's OnUpdate about the new entry.
  void AfterConstruction() override;

  std::string DisplayName() const override { return FName; }
  // Stores the name, the collection's change notification, then the pool's OnUpdate. A
  // name CheckBitmapEntryName refuses, or that another entry of the pool has, raises
  // Exception and changes nothing.
  void SetDisplayName(const std::string& AValue) override;

  const fmx::TPointF& Tiling() const { return FTiling; }
  virtual void SetTiling(const fmx::TPointF& AValue);
  TNorvaleTextureBitmap* Bitmap() const { return FBitmap.get(); }
  // Assigns AValue into the entry's own bitmap (nil empties it).
  virtual void SetBitmap(TNorvaleTextureBitmap* AValue);
  // Index 0 is x, 1 is y.
  virtual rtl::Single GetTiling(int AIndex) const;
  virtual void SetTiling(int AIndex, rtl::Single AValue);
  rtl::Single TilingX() const { return GetTiling(0); }
  void SetTilingX(rtl::Single AValue) { SetTiling(0, AValue); }
  rtl::Single TilingY() const { return GetTiling(1); }
  void SetTilingY(rtl::Single AValue) { SetTiling(1, AValue); }

  bool IsDynamic() const { return FSettings.IsDynamic; }
  void SetIsDynamic(bool AValue) { FSettings.IsDynamic = AValue; }
  bool IgnoreInArray() const { return FSettings.IgnoreInArray; }
  void SetIgnoreInArray(bool AValue) { FSettings.IgnoreInArray = AValue; }
  fmx::TContextShaderKind ShaderKind() const { return FSettings.ShaderKind; }
  void SetShaderKind(fmx::TContextShaderKind AValue) { FSettings.ShaderKind = AValue; }
  bool ProtectFormatSettings() const { return FProtectFormatSettings; }
  void SetProtectFormatSettings(bool AValue) { FProtectFormatSettings = AValue; }
  const TNorvaleTextureEntrySettings& Settings() const { return FSettings; }
  const fmx::TAlphaColorF& BorderColorF() const { return FBorderColor; }

  // Each setter stores, reconfigures the bitmap where kind or formats change (or sets the
  // bitmap's wrap, filter or border inside one setup batch), then Changed.
  virtual TNorvaleTextureKind TextureKind() const { return FSettings.TextureKind; }
  virtual void SetTextureKind(TNorvaleTextureKind AValue);
  virtual TPixelFormatEx Format() const { return FSettings.Format; }
  virtual void SetFormat(TPixelFormatEx AValue);
  virtual TPixelFormatEx InternalFormat() const { return FSettings.InternalFormat; }
  // Also brings Format in line with the new internal format (CompatibleFormat).
  virtual void SetInternalFormat(TPixelFormatEx AValue);
  virtual TNorvaleTextureDataType DataType() const { return FSettings.DataType; }
  virtual void SetDataType(TNorvaleTextureDataType AValue);
  virtual TNorvaleTextureWrap WrapS() const { return FSettings.Wrapping[0]; }
  virtual void SetWrapS(TNorvaleTextureWrap AValue);
  virtual TNorvaleTextureWrap WrapT() const { return FSettings.Wrapping[1]; }
  virtual void SetWrapT(TNorvaleTextureWrap AValue);
  virtual TNorvaleTextureWrap WrapR() const { return FSettings.Wrapping[2]; }
  virtual void SetWrapR(TNorvaleTextureWrap AValue);
  virtual fmx::TTextureFilter MinFilter() const { return FSettings.MinMagFilter[0]; }
  virtual void SetMinFilter(fmx::TTextureFilter AValue);
  virtual fmx::TTextureFilter MagFilter() const { return FSettings.MinMagFilter[1]; }
  virtual void SetMagFilter(fmx::TTextureFilter AValue);
  virtual fmx::TAlphaColor BorderColor() const;
  virtual void SetBorderColor(fmx::TAlphaColor AValue);

  // Calls the pool's OnUpdate with this entry (when the entry is in a bitmap pool).
  virtual void Changed();
  // Does nothing: the material source and the factory fill the entry.
  virtual void LoadFromDefinition(TCustomDef* ADef);
  // Fills a TTextureDef (another class raises EInvalidCast): tiling, flags, destination
  // and its sampler's kind, formats, data type, wraps, filters and border colour.
  virtual void StoreToDefinition(TCustomDef* ADef);
  virtual void GetPixelFormat(TPixelFormatEx& AInternalFormat, TPixelFormatEx& AFormat,
                              TNorvaleTextureDataType& ADataType) const;
  // Nothing when the bitmap holds an image and the three formats are those already set
  // (the kind is not compared). Otherwise stores the five values, reconfigures the bitmap
  // with its format protection taken from the entry, then Changed.
  virtual void SetPixelFormat(TNorvaleTextureKind ATextureKind, TPixelFormatEx AInternalFormat, TPixelFormatEx AFormat,
                              TNorvaleTextureDataType ADataType, bool AProtectFormatSettings);
  // The same test and stores, without touching the bitmap and without Changed.
  virtual void SetPixelFormatNoUpdate(TNorvaleTextureKind ATextureKind, TPixelFormatEx AInternalFormat,
                                      TPixelFormatEx AFormat, TNorvaleTextureDataType ADataType,
                                      bool AProtectFormatSettings);

  // Bulk setters (no Changed). The single wrap reaches the bitmap's R axis for 3D, image-3D
  // and 2D-array kinds; the three-wrap form and SetExtendedProperties only for 3D and
  // image-3D kinds.
  void SetTextureWrapping(TNorvaleTextureWrap AWrap);
  void SetTextureWrapping(TNorvaleTextureWrap AWrapS, TNorvaleTextureWrap AWrapT, TNorvaleTextureWrap AWrapR);
  void SetTextureMinMagFilter(fmx::TTextureFilter AMin, fmx::TTextureFilter AMag);
  void SetExtendedProperties(TNorvaleTextureWrap AWrapS, TNorvaleTextureWrap AWrapT, TNorvaleTextureWrap AWrapR,
                             fmx::TTextureFilter AMinFilter, fmx::TTextureFilter AMagFilter,
                             fmx::TAlphaColor ABorderColor, fmx::TTextureStyles AStyle);

 protected:
  // Into a texture-pool entry: name, tiling, the bitmap's texture object, the settings and
  // the border colour. Into another bitmap entry: name, tiling, the bitmap's contents, the
  // settings, the border colour and ProtectFormatSettings. Anything else is refused.
  void AssignTo(rtl::TPersistent* ADest) override;

 private:
  // Kind, (protection,) components, format and data type onto the bitmap, in one batch.
  void ReconfigureBitmap(bool AWithProtection);
  bool SameFormats(TPixelFormatEx AInternalFormat, TPixelFormatEx AFormat, TNorvaleTextureDataType ADataType) const;
  bool WrapsR(bool AWithArrays) const;

  std::string FName;
  fmx::TPointF FTiling{1, 1};
  rtl::TOwned<TNorvaleTextureBitmap> FBitmap;
  TNorvaleTextureEntrySettings FSettings;
  fmx::TAlphaColorF FBorderColor;
  bool FProtectFormatSettings = false;
};

class TNorvaleBitmapPool : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleBitmapPool, rtl::TOwnedCollection)
  NV_PUBLISHED_DECL(TNorvaleBitmapPool)
 public:
  explicit TNorvaleBitmapPool(rtl::TPersistent* AOwner);

  TNorvaleBitmapPoolEntry* Items(int AIndex) const { return ItemAs<TNorvaleBitmapPoolEntry>(AIndex); }
  TNorvaleBitmapPoolEntry* Add() { return static_cast<TNorvaleBitmapPoolEntry*>(TCollection::Add()); }
  bool DeclareAsArray() const { return FDeclareAsArray; }
  // A change calls OnUpdate with the pool.
  void SetDeclareAsArray(bool AValue);
  // Called with the entry that was made, renamed or changed (or with the pool).
  rtl::TNotifyEvent OnUpdate;

 private:
  bool FDeclareAsArray = false;
};

}  // namespace Norvale
