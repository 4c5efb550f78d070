// The framework bitmap: 32-bit BGRA pixels in memory, rows top-down, reached through
// Map/Unmap; loaded from and saved to image files and streams through the bitmap codecs.
//
// Pixels are straight (not premultiplied) BGRA, as the decoders deliver them: one
// std::uint32_t 0xAARRGGBB per pixel, rows without padding (Pitch = Width * 4).
//
// In a form description a bitmap stores its image as the binary property "PNG" (the PNG
// file's bytes), so that forms carry their pictures without the files they came from.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "rtl/Classes.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace fmx {

class TCanvas;

enum class TMapAccess : std::uint8_t { Read, Write, ReadWrite };

// A mapped view of a bitmap's pixels; valid until Unmap.
struct TBitmapData {
  Integer Width = 0;
  Integer Height = 0;
  Integer Pitch = 0;  // bytes per row
  TPixelFormat PixelFormat = TPixelFormat::BGRA;
  rtl::Byte* Data = nullptr;
  TMapAccess Access = TMapAccess::Read;

  Integer BytesPerPixel() const { return PixelFormatBytes(PixelFormat); }
  rtl::Byte* GetScanline(Integer ARow) const;
  // Pixel at (AX, AY) as a packed colour; coordinates outside the bitmap raise
  // EArgumentOutOfRangeException.
  TAlphaColor GetPixel(Integer AX, Integer AY) const;
  void SetPixel(Integer AX, Integer AY, TAlphaColor AColor);
};

class TBitmap : public rtl::TPersistent {
  NV_CLASS(TBitmap, rtl::TPersistent)
 public:
  TBitmap() = default;
  TBitmap(Integer AWidth, Integer AHeight);

  Integer Width() const { return FWidth; }
  Integer Height() const { return FHeight; }
  // New pixels are transparent black; the old content is dropped. Negative sizes raise
  // EArgumentOutOfRangeException; a mapped bitmap raises EInvalidOperation.
  virtual void SetSize(Integer AWidth, Integer AHeight);
  bool IsEmpty() const { return FWidth <= 0 || FHeight <= 0; }
  TPixelFormat PixelFormat() const { return TPixelFormat::BGRA; }
  Integer BytesPerLine() const { return FWidth * 4; }

  // False for an empty bitmap or one already mapped.
  bool Map(TMapAccess AAccess, TBitmapData& AData);
  void Unmap(TBitmapData& AData);
  bool Mapped() const { return FMapped; }

  void Clear(TAlphaColor AColor);
  // Copies size and pixels (nullptr raises EArgumentNilException). Through the persistent
  // base, Assign between bitmaps does the same (AssignTo below).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  void Assign(const TBitmap* ASource);
#pragma GCC diagnostic pop
  const std::vector<std::uint32_t>& Pixels() const { return FPixels; }

  // Mirrors the columns, respectively the rows, in place.
  void FlipHorizontal();
  void FlipVertical();
  // Scales the pixels to the new size: bilinear when a side grows, the average over each
  // new pixel's area when it shrinks, weighted by alpha so that transparent pixels lend no
  // colour. The same size changes nothing; a side of 0 empties the bitmap; an empty bitmap
  // grows transparent. Negative sizes raise EArgumentOutOfRangeException, a mapped bitmap
  // EInvalidOperation.
  void Resize(Integer AWidth, Integer AHeight);

  // The canvas that draws on this bitmap (fmx/Graphics.h), made on first use.
  TCanvas* Canvas();

  // The largest image, in pixels, that loading accepts, for every bitmap (default 2^28, 1 GiB
  // of pixels): a file whose header claims more is refused before anything is allocated for
  // it. Values below 1 raise EArgumentOutOfRangeException.
  static rtl::Int64 MaxPixelCount() { return FMaxPixelCount.load(std::memory_order_relaxed); }
  static void SetMaxPixelCount(rtl::Int64 AValue);

  // Loading recognises PNG, JPEG, BMP, GIF and TIFF by their content, else by the file's
  // extension. A missing file raises the file stream's EFOpenError; unsupported or corrupt
  // data, or an image larger than MaxPixelCount, raises EBitmapCodecException; both leave
  // the bitmap as it was. A mapped bitmap raises EInvalidOperation.
  void LoadFromFile(const std::string& AFileName);
  // Decodes the rest of AStream from its position.
  void LoadFromStream(rtl::TStream& AStream);
  // The extension chooses the format: .png, .jpg/.jpeg (quality 90, alpha dropped), .bmp,
  // .gif (at most 256 colours, alpha below 128 transparent), .tif/.tiff. Another extension
  // or an empty bitmap raises EBitmapCodecException before the file is created.
  void SaveToFile(const std::string& AFileName) const;
  // Writes the encoded image at AStream's position.
  void SaveToStream(rtl::TStream& AStream, std::string_view AExtension = ".png") const;

  // "PNG": the image as PNG bytes, written when the bitmap is not empty; reading it decodes
  // the image into this bitmap (empty data empties it).
  void DefineProperties(rtl::TFiler* AFiler) override;

 protected:
  // Into another bitmap: its Assign(this).
  void AssignTo(rtl::TPersistent* ADest) override;
  // Runs after every change of the pixels: a mapping with write access ending, Clear,
  // Assign, the flips, Resize and loading.
  virtual void DoChanged() {}

 private:
  static inline std::atomic<rtl::Int64> FMaxPixelCount{rtl::Int64(1) << 28};

  Integer FWidth = 0;
  Integer FHeight = 0;
  bool FMapped = false;
  std::vector<std::uint32_t> FPixels;
  rtl::TOwned<rtl::TObject> FCanvas;  // last: it goes first

  // Takes new size and pixels (through the virtual SetSize), then DoChanged.
  void ReplacePixels(Integer AWidth, Integer AHeight, std::vector<std::uint32_t> APixels);
};

}  // namespace fmx
