// The engine's texture classes on top of the framework's: TNorvaleTexture (a GPU texture
// with a kind, extended pixel formats, a data type, per-axis wraps, a border colour, a
// depth, mipmap levels and a cube-map face) and TNorvaleTextureBitmap (a bitmap that owns
// such a texture and, for formats the bitmap's own 32-bit pixels cannot hold, a buffer of
// its own). The 80 extended pixel formats, their helpers and the wrap and data-type texts
// live here too.
//
// The module is backend-neutral: uploads, clears, mipmaps and read-back are virtual and
// raise EAbstractError here; the OpenGL backend (Norvale.Context.Texturing.OpenGL) puts its
// classes into the five class references below at start-up, and every texture, texture
// bitmap and helper conversion goes through them.
//
// Everything runs on the main thread, which owns the GPU context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Norvale.Context.Backend.h"
#include "fmx/TextureBitmaps.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Byte;
using rtl::Cardinal;
using rtl::Int64;
using rtl::Integer;
using rtl::NativeInt;

// --- Enumerations (one byte each) ----------------------------------------------------------

enum class TNorvaleTextureKind : std::uint8_t { Texture2D, Texture3D, CubeMap, ImageTexture3D, Array2D };
// The kinds with a depth: volumes and 2D arrays.
inline bool Is3DTextureKind(TNorvaleTextureKind AKind) {
  return AKind == TNorvaleTextureKind::Texture3D || AKind == TNorvaleTextureKind::ImageTexture3D ||
         AKind == TNorvaleTextureKind::Array2D;
}

enum class TNorvaleTextureWrap : std::uint8_t { Clamp, ClampToEdge, ClampToBorder, Repeated, MirroredRepeat };

enum class TNorvaleCubeMapFace : std::uint8_t { PositiveX, NegativeX, PositiveY, NegativeY, PositiveZ, NegativeZ };

enum class TNorvaleTextureDataType : std::uint8_t {
  dtByte,
  dtUnsignedByte,
  dtShort,
  dtUnsignedShort,
  dtInt,
  dtUnsignedInt,
  dtFloat,
  dtHalfFloat,
  dt2Bytes,
  dt3Bytes,
  dt4Bytes,
  dtDouble
};

enum class TNorvaleTextureBitmapState : std::uint8_t { bsCreating, bsDestroying, bsUpdating };
using TNorvaleTextureBitmapStates = rtl::TSet<TNorvaleTextureBitmapState>;

// Values 0 to 23 are the framework's TPixelFormat in the same order (Alpha is its A); the
// rest exist only here. A value serves as a texture's components (the sized internal
// format, RGBA8) or as its format (the layout of the pixels handed over, BGRA).
enum class TPixelFormatEx : std::uint8_t {
  None, RGB, RGBA, BGR, BGRA, RGBA16, BGR_565, BGRA4, BGR4, BGR5_A1, BGR5, BGR10_A2, RGB10_A2, L, LA, LA4, L16,
  Alpha, R16F, RG16F, RGBA16F, R32F, RG32F, RGBA32F,
  R, R8, R8_SNORM, RedInteger, R8UI, R8I, R16UI, R16I, R32UI, R32I,
  RG, RG8, RG8_SNORM, RGInteger, RG8UI, RG8I, RG16UI, RG16I, RG32UI, RG32I,
  RGB8, SRGB8, RGB565, RGB8_SNORM, R11F_G11F_B10F, RGB9_E5, RGB16F, RGB32F,
  RGBInteger, RGB8UI, RGB8I, RGB16UI, RGB16I, RGB32UI, RGB32I,
  RGBA8, SRGB8_ALPHA8, RGBA8_SNORM, RGB5_A1, RGBA4,
  RGBAInteger, RGBA8UI, RGBA8I, RGB10_A2UI, RGBA16UI, RGBA16I, RGBA32I, RGBA32UI,
  StencilIndex, Depth, Depth16, Depth24, Depth32, Depth24Stencil8, Depth32Stencil8, DepthStencil
};
inline constexpr int PixelFormatExCount = 80;

// Bytes per pixel of a sized format, number of components of a base format; 0 outside
// the 80 values.
Integer PixelFormatBytes(TPixelFormatEx AFormat);
// Bytes per component of a data type ("failed to retrieve datatype size - unknown
// datatype" outside the enumeration).
Integer DataTypeSize(TNorvaleTextureDataType AType);

// "clamp", "clamp_to_edge", "clamp_to_border", "repeat", "mirrored_repeat" in any case;
// anything else gives ClampToEdge.
TNorvaleTextureWrap TextureWrapFromString(const std::string& AText);

// --- Helpers -------------------------------------------------------------------------------

class TPixelFormatExHelper : public rtl::TObject {
  NV_CLASS(TPixelFormatExHelper, rtl::TObject)
 public:
  // The class functions of a helper class (the backend's conversion).
  struct TClassRef {
    rtl::TClass (*Class)();
    NativeInt (*PlatformToValue)(TPixelFormatEx AFormat);
    bool (*PlatformIsIntegerTexture)(NativeInt AValue);
  };
  // The abstract class's reference: both functions raise EAbstractError.
  static const TClassRef* ClassRef();

  // The backend value (through PixelFormatExHelperClass).
  static NativeInt ToValue(TPixelFormatEx AFormat);
  static NativeInt ToValue(fmx::TPixelFormat AFormat) { return ToValue(static_cast<TPixelFormatEx>(AFormat)); }
  // The framework format of the same ordinal; values above 23 raise "failed to convert to
  // TPixelFormat: %s is only valid in TPixelFormatEx".
  static fmx::TPixelFormat ToPixelFormat(TPixelFormatEx AFormat);
  // The table's base format and data type of a format.
  static TPixelFormatEx GetCorrespondingFormat(TPixelFormatEx AComp);
  static TNorvaleTextureDataType GetCorrespondingDataType(TPixelFormatEx AComp);
  // The pixel format to hand over for components AComp when AFormat was asked for: a BGR
  // or BGRA request for colour components becomes their base format; any other mismatch
  // is logged and AFormat kept.
  static TPixelFormatEx CompatibleFormat(TPixelFormatEx AComp, TPixelFormatEx AFormat);
  // The value's name; "?" outside the 80 values.
  static std::string ToString(TPixelFormatEx AFormat);
  static bool IsIntegerTexture(TPixelFormatEx AFormat);
  // The same question about a backend value (through PixelFormatExHelperClass).
  static bool IsIntegerTexture(NativeInt AFormat);
};
using TPixelFormatExHelperClass = const TPixelFormatExHelper::TClassRef*;

class TNorvaleTextureWrapHelper : public rtl::TObject {
  NV_CLASS(TNorvaleTextureWrapHelper, rtl::TObject)
 public:
  struct TClassRef {
    rtl::TClass (*Class)();
    NativeInt (*PlatformToValue)(TNorvaleTextureWrap AType);
  };
  static const TClassRef* ClassRef();
  static NativeInt ToValue(TNorvaleTextureWrap AType);
};
using TNorvaleTextureWrapHelperClass = const TNorvaleTextureWrapHelper::TClassRef*;

class TNorvaleTextureDataTypeHelper : public rtl::TObject {
  NV_CLASS(TNorvaleTextureDataTypeHelper, rtl::TObject)
 public:
  struct TClassRef {
    rtl::TClass (*Class)();
    NativeInt (*PlatformToValue)(TNorvaleTextureDataType AType);
  };
  static const TClassRef* ClassRef();
  static NativeInt ToValue(TNorvaleTextureDataType AType);
  // "Byte", "UnsignedByte", ... "Double"; "?" outside the enumeration.
  static std::string ToString(TNorvaleTextureDataType AType);
};
using TNorvaleTextureDataTypeHelperClass = const TNorvaleTextureDataTypeHelper::TClassRef*;

// --- Textures ------------------------------------------------------------------------------

class TNorvaleTextureBitmap;

class TNorvaleTexture : public fmx::TTexture {
  NV_CLASS(TNorvaleTexture, fmx::TTexture)
 public:
  // The defaults: unit -1, RGBA8 components, BGRA format, unsigned bytes, Repeated wraps.
  TNorvaleTexture() = default;

  // A texture of the class in NorvaleTextureClass (the caller owns it).
  static TNorvaleTexture* Create();

  // From a TNorvaleTexture or a TNorvaleTextureBitmap: their settings (a bitmap lends its
  // buffer, which is not copied); then the framework's assignment (size and pixels of a
  // bitmap).
  void Assign(const rtl::TObject* ASource) override;

  // Internal format, pixel format and pixel type of every upload and read-back.
  void GetFormatAndType(Cardinal& AComps, Cardinal& AFormat, Cardinal& ADataType) const;

  // Implemented by the backend.
  // The texture target of the kind and the query that returns the texture bound to it.
  virtual void GetBindingAndKind(Cardinal& ABinding, Cardinal& AKind) const;
  // Fills the texture with zeros (nothing without a handle).
  virtual void Clear();
  virtual void GenerateMipMap();
  // Reads mipmap level ALevel back: False with no bytes and size 0 without a handle.
  virtual bool RequestTextureData(std::vector<Byte>& ABytes, Int64& ASize, Integer ALevel);

  TNorvaleTextureKind Kind() const { return FKind; }
  void SetKind(TNorvaleTextureKind AValue) { FKind = AValue; }
  Integer TextureUnit() const { return FTextureUnit; }
  void SetTextureUnit(Integer AValue) { FTextureUnit = AValue; }
  TPixelFormatEx Components() const { return FComponents; }
  void SetComponents(TPixelFormatEx AValue) { FComponents = AValue; }
  TPixelFormatEx Format() const { return FFormat; }
  void SetFormat(TPixelFormatEx AValue) { FFormat = AValue; }
  TNorvaleTextureDataType DataType() const { return FDataType; }
  void SetDataType(TNorvaleTextureDataType AValue) { FDataType = AValue; }
  TNorvaleTextureWrap WrapS() const { return FWrapS; }
  void SetWrapS(TNorvaleTextureWrap AValue) { FWrapS = AValue; }
  TNorvaleTextureWrap WrapT() const { return FWrapT; }
  void SetWrapT(TNorvaleTextureWrap AValue) { FWrapT = AValue; }
  TNorvaleTextureWrap WrapR() const { return FWrapR; }
  void SetWrapR(TNorvaleTextureWrap AValue) { FWrapR = AValue; }
  const fmx::TAlphaColorF& BorderColor() const { return FBorderColor; }
  void SetBorderColor(const fmx::TAlphaColorF& AValue) { FBorderColor = AValue; }
  Integer Depth() const { return FDepth; }
  void SetDepth(Integer AValue) { FDepth = AValue; }
  fmx::TTextureStyles StyleEx() const { return FStyleEx; }
  void SetStyleEx(fmx::TTextureStyles AValue) { FStyleEx = AValue; }
  bool ImageAccessable() const { return FImageAccessable; }
  void SetImageAccessable(bool AValue) { FImageAccessable = AValue; }
  Integer MipMapLevels() const { return FMipMapLevels; }
  void SetMipMapLevels(Integer AValue) { FMipMapLevels = AValue; }
  Integer CurrentMipMapLevel() const { return FCurrentMipMapLevel; }
  void SetCurrentMipMapLevel(Integer AValue) { FCurrentMipMapLevel = AValue; }
  TNorvaleCubeMapFace AttachedCubeMapFace() const { return FAttachedCubeMapFace; }
  void SetAttachedCubeMapFace(TNorvaleCubeMapFace AValue) { FAttachedCubeMapFace = AValue; }
  bool IsCompressed() const { return FIsCompressed; }
  void SetIsCompressed(bool AValue) { FIsCompressed = AValue; }
  // Borrowed from the texture bitmap the texture was assigned from (never owned); the
  // bitmap refreshes or clears it whenever it reallocates its buffer.
  void* Buffer() const { return FBuffer; }
  Int64 BufferSize() const { return FBufferSize; }
  void SetBuffer(void* ABuffer, Int64 ASize) {
    FBuffer = ABuffer;
    FBufferSize = ABuffer ? ASize : 0;
  }

 private:
  TNorvaleTextureKind FKind = TNorvaleTextureKind::Texture2D;
  Integer FTextureUnit = -1;
  TPixelFormatEx FComponents = TPixelFormatEx::RGBA8;
  TPixelFormatEx FFormat = TPixelFormatEx::BGRA;
  TNorvaleTextureDataType FDataType = TNorvaleTextureDataType::dtUnsignedByte;
  TNorvaleTextureWrap FWrapS = TNorvaleTextureWrap::Repeated;
  TNorvaleTextureWrap FWrapT = TNorvaleTextureWrap::Repeated;
  TNorvaleTextureWrap FWrapR = TNorvaleTextureWrap::Repeated;
  fmx::TAlphaColorF FBorderColor;
  Integer FDepth = 0;
  fmx::TTextureStyles FStyleEx;
  bool FImageAccessable = false;
  Integer FMipMapLevels = 0;
  Integer FCurrentMipMapLevel = 0;
  TNorvaleCubeMapFace FAttachedCubeMapFace = TNorvaleCubeMapFace::PositiveX;
  bool FIsCompressed = false;
  void* FBuffer = nullptr;
  Int64 FBufferSize = 0;
};

class TNorvaleTextureBitmap : public fmx::TTextureBitmap {
  NV_CLASS(TNorvaleTextureBitmap, fmx::TTextureBitmap)
 public:
  // The defaults: ClampToEdge wraps, Linear filters, RGBA8 components, BGRA format.
  TNorvaleTextureBitmap();
  ~TNorvaleTextureBitmap() override;

  // A bitmap of the class in NorvaleTextureBitmapClass (the caller owns it), empty or of
  // the given size.
  static TNorvaleTextureBitmap* Create();
  static TNorvaleTextureBitmap* Create(Integer AWidth, Integer AHeight);

  // From a TNorvaleTextureBitmap or a TNorvaleTexture: their settings (the formats only
  // without ProtectFormatSettings); from another texture its style; then the bitmap's
  // size and pixels when the source is a bitmap.
  void Assign(const rtl::TObject* ASource);

  // Setup batches: the buffer is matched to kind, format, data type and size once, at the
  // end of the outermost batch.
  void BeginSetup();
  void EndSetup();
  // Matches the buffer to the settings now.
  void ValidateBuffer() { AllocateBuffer(); }

  void SetPixelFormat(TPixelFormatEx AValue);
  void Set3DSize(Integer AWidth, Integer AHeight, Integer ADepth);

  // For a TNorvaleTexture its own formats; for any other texture RGBA8, BGRA, bytes.
  static void GetFormatAndType(const fmx::TTexture* ATexture, Cardinal& AComps, Cardinal& AFormat,
                               Cardinal& ADataType);

  // Uploads the pixels of ATexture (a texture bitmap) as face ASide; nothing unless Kind
  // is CubeMap.
  void UpdateCubeMapFace(TNorvaleCubeMapFace ASide, fmx::TBitmap* ATexture);
  // Implemented by the backend.
  virtual void UpdateCubeMapFace(TNorvaleCubeMapFace ASide, fmx::TTexture* ATexture, const void* ABits,
                                 Integer APitch);
  virtual void UpdateBuffer(const void* ABuffer, Int64 ASize);
  virtual void Update3DSlice(Integer ASlice, const void* ABuffer, Int64 ASize);

  // The texture, nil when it was made but has no GPU name yet.
  fmx::TTexture* TextureReference() const;
  // Lets the texture go (DestroyResources) and uses ATexture (not owned) from now on.
  void SetTextureReference(fmx::TTexture* ATexture);
  void UnsetTextureReference();
  void DestroyResources() override;

  // Compression is not implemented: these only take the object's lock.
  void Recompress();
  void Decompress();
  void ClearAfterCompression() {}

  // Stores the image's pixel format (the bitmap's pixels stay 32-bit BGRA in memory).
  void CreateImageHandle(TPixelFormatEx AValue);
  void FreeImageHandle() {}
  TPixelFormatEx ImagePixelFormat() const { return FImagePixelFormat; }

  // True when the graphics error drain reports an error.
  static bool HasGraphicsErrors();

  // The texture of the bitmap (made on demand) as a TNorvaleTexture.
  TNorvaleTexture* NorvaleTexture();

  TNorvaleTextureKind Kind() const { return FKind; }
  void SetKind(TNorvaleTextureKind AValue) { FKind = AValue; }
  TPixelFormatEx Format() const { return FFormat; }
  // Base formats only; anything else raises "invalid texture format" and changes nothing.
  void SetFormat(TPixelFormatEx AValue);
  TPixelFormatEx Components() const { return FComponents; }
  void SetComponents(TPixelFormatEx AValue);
  fmx::TTextureFilter MinFilter() const { return FMinFilter; }
  void SetMinFilter(fmx::TTextureFilter AValue) { FMinFilter = AValue; }
  fmx::TTextureFilter MagFilter() const { return FMagFilter; }
  void SetMagFilter(fmx::TTextureFilter AValue) { FMagFilter = AValue; }
  TNorvaleTextureWrap WrapS() const { return FWrapS; }
  void SetWrapS(TNorvaleTextureWrap AValue) { FWrapS = AValue; }
  TNorvaleTextureWrap WrapT() const { return FWrapT; }
  void SetWrapT(TNorvaleTextureWrap AValue) { FWrapT = AValue; }
  TNorvaleTextureWrap WrapR() const { return FWrapR; }
  void SetWrapR(TNorvaleTextureWrap AValue) { FWrapR = AValue; }
  TNorvaleTextureDataType DataType() const { return FDataType; }
  void SetDataType(TNorvaleTextureDataType AValue);
  const fmx::TAlphaColorF& BorderColor() const { return FBorderColor; }
  void SetBorderColor(const fmx::TAlphaColorF& AValue) { FBorderColor = AValue; }
  Integer Depth() const { return FDepth; }
  void SetDepth(Integer AValue) { FDepth = AValue; }
  fmx::TTextureStyles Style() const { return FStyle; }
  void SetStyle(fmx::TTextureStyles AValue) { FStyle = AValue; }
  TNorvaleCubeMapFace AttachedCubeMapFace() const { return FAttachedCubeMapFace; }
  void SetAttachedCubeMapFace(TNorvaleCubeMapFace AValue);
  bool ProtectFormatSettings() const { return FProtectFormatSettings; }
  void SetProtectFormatSettings(bool AValue) { FProtectFormatSettings = AValue; }
  bool IsCompressed() const { return false; }
  void SetIsCompressed(bool) {}
  rtl::TMemoryStream* CompressedData() const { return FCompressedData.get(); }
  Integer MipMapLevels() const { return FMipMapLevels; }
  void SetMipMapLevels(Integer AValue) { FMipMapLevels = AValue; }
  // Owned; nil while the bitmap's own 32-bit pixels hold the data.
  Byte* Buffer() const { return FBuffer.get(); }
  Int64 BufferSize() const { return FBufferSize; }
  TNorvaleTextureBitmapStates States() const { return FBitmapStates; }

 protected:
  // The engine texture of this bitmap: made through NorvaleTextureClass, with the bitmap
  // assigned.
  fmx::TTexture* CreateTexture() override;
  // Matches the buffer to kind, format, data type and size (see EndSetup).
  void AllocateBuffer();
  // Frees the buffer (pointer and size back to nil and 0; the texture forgets it).
  void FreeBuffer();

 private:
  // Hands the current buffer to the texture (when there is one).
  void SyncTextureBuffer();

  TNorvaleTextureKind FKind = TNorvaleTextureKind::Texture2D;
  TPixelFormatEx FFormat = TPixelFormatEx::BGRA;
  TPixelFormatEx FComponents = TPixelFormatEx::RGBA8;
  TPixelFormatEx FImagePixelFormat = TPixelFormatEx::BGRA;
  fmx::TTextureFilter FMinFilter = fmx::TTextureFilter::Linear;
  fmx::TTextureFilter FMagFilter = fmx::TTextureFilter::Linear;
  TNorvaleTextureWrap FWrapS = TNorvaleTextureWrap::ClampToEdge;
  TNorvaleTextureWrap FWrapT = TNorvaleTextureWrap::ClampToEdge;
  TNorvaleTextureWrap FWrapR = TNorvaleTextureWrap::ClampToEdge;
  TNorvaleTextureDataType FDataType = TNorvaleTextureDataType::dtUnsignedByte;
  fmx::TAlphaColorF FBorderColor;
  Integer FDepth = 0;
  fmx::TTextureStyles FStyle;
  TNorvaleCubeMapFace FAttachedCubeMapFace = TNorvaleCubeMapFace::PositiveX;
  bool FProtectFormatSettings = false;
  rtl::TOwned<rtl::TMemoryStream> FCompressedData;
  Integer FMipMapLevels = 0;
  std::unique_ptr<Byte[]> FBuffer;
  Int64 FBufferSize = 0;
  TNorvaleTextureBitmapStates FBitmapStates;
  Integer FSettingUp = 0;
};

// --- Class references ----------------------------------------------------------------------

// The backend's classes; the abstract ones before start-up and after shutdown.
TPixelFormatExHelperClass& PixelFormatExHelperClass();
TNorvaleTextureWrapHelperClass& TextureWrapHelperClass();
TNorvaleTextureDataTypeHelperClass& TextureDataTypeHelperClass();
rtl::TClass& NorvaleTextureClass();
rtl::TClass& NorvaleTextureBitmapClass();

}  // namespace Norvale
