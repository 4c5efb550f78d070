// The framework's GPU texture object: TTexture with its size, pixel format, style and
// filters. The texture's GPU name (Handle) is made, filled and released by the default
// context class of TContextManager, so a texture never needs a context instance.
#pragma once

#include <cstdint>

#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Integer;

// The framework's 24 pixel formats, in this order (the engine's extended format shares
// ordinals 0 to 23 with it).
enum class TPixelFormat : std::uint8_t {
  None,
  RGB,
  RGBA,
  BGR,
  BGRA,
  RGBA16,
  BGR_565,
  BGRA4,
  BGR4,
  BGR5_A1,
  BGR5,
  BGR10_A2,
  RGB10_A2,
  L,
  LA,
  LA4,
  L16,
  A,
  R16F,
  RG16F,
  RGBA16F,
  R32F,
  RG32F,
  RGBA32F
};
NV_ENUM_INFO(TPixelFormat, "TPixelFormat", "None", "RGB", "RGBA", "BGR", "BGRA", "RGBA16",
             "BGR_565", "BGRA4", "BGR4", "BGR5_A1", "BGR5", "BGR10_A2", "RGB10_A2", "L", "LA",
             "LA4", "L16", "A", "R16F", "RG16F", "RGBA16F", "R32F", "RG32F", "RGBA32F")

// Bytes per pixel of a format (0 for None).
Integer PixelFormatBytes(TPixelFormat AFormat);

enum class TTextureStyle : std::uint8_t { MipMaps, Dynamic, RenderTarget, Volatile };
NV_ENUM_INFO(TTextureStyle, "TTextureStyle", "MipMaps", "Dynamic", "RenderTarget", "Volatile")
using TTextureStyles = rtl::TSet<TTextureStyle>;
NV_SET_INFO(TTextureStyles, "TTextureStyles", TTextureStyle)

enum class TTextureFilter : std::uint8_t { Nearest, Linear };
NV_ENUM_INFO(TTextureFilter, "TTextureFilter", "Nearest", "Linear")

using TTextureHandle = rtl::NativeUInt;

class TBitmap;

class TTexture : public rtl::TObject {
  NV_CLASS(TTexture, rtl::TObject)
 public:
  TTexture() = default;
  // Releases the GPU texture (through the default context class) when it has one.
  ~TTexture() override;
  TTexture(const TTexture&) = delete;
  TTexture& operator=(const TTexture&) = delete;

  Integer Width() const { return FWidth; }
  Integer Height() const { return FHeight; }
  void SetWidth(Integer AValue) { SetSize(AValue, FHeight); }
  void SetHeight(Integer AValue) { SetSize(FWidth, AValue); }
  // A new size releases the GPU texture (it is made again by Initialize). Negative sizes
  // raise EArgumentOutOfRangeException.
  void SetSize(Integer AWidth, Integer AHeight);
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  void SetPixelFormat(TPixelFormat AValue);
  Integer BytesPerPixel() const { return PixelFormatBytes(FPixelFormat); }
  TTextureStyles Style() const { return FStyle; }
  void SetStyle(TTextureStyles AValue) { FStyle = AValue; }
  TTextureFilter MinFilter() const { return FMinFilter; }
  void SetMinFilter(TTextureFilter AValue) { FMinFilter = AValue; }
  TTextureFilter MagFilter() const { return FMagFilter; }
  void SetMagFilter(TTextureFilter AValue) { FMagFilter = AValue; }
  rtl::Single TextureScale() const { return FTextureScale; }
  void SetTextureScale(rtl::Single AValue) { FTextureScale = AValue; }

  // The GPU name; 0 while the texture has none. Contexts set it (the texture-access role).
  TTextureHandle Handle() const { return FHandle; }
  void SetHandle(TTextureHandle AValue) { FHandle = AValue; }
  // No size (width or height 0).
  bool IsEmpty() const { return FWidth <= 0 || FHeight <= 0; }

  // Creates the GPU texture through TContextManager's default context class; a format of
  // None first takes that class's pixel format. Nothing for an empty texture or one that
  // already has a handle.
  virtual void Initialize();
  // Releases the GPU texture (handle back to 0).
  virtual void Finalize();
  // Uploads Width x Height pixels of BytesPerPixel bytes from ABits, rows APitch bytes
  // apart (initialising the texture first when it has no handle).
  virtual void UpdateTexture(const void* ABits, Integer APitch);
  // From a bitmap: its size and pixels (BGRA), uploaded at once. Other sources carry
  // nothing the plain texture keeps (subclasses copy their own settings first). A nil
  // source raises EArgumentNilException.
  virtual void Assign(const rtl::TObject* ASource);

 private:
  Integer FWidth = 0;
  Integer FHeight = 0;
  TPixelFormat FPixelFormat = TPixelFormat::None;
  TTextureStyles FStyle;
  TTextureFilter FMinFilter = TTextureFilter::Linear;
  TTextureFilter FMagFilter = TTextureFilter::Linear;
  rtl::Single FTextureScale = 1;
  TTextureHandle FHandle = 0;
};

}  // namespace fmx
