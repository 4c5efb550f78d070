// A minimal framework bitmap: 32-bit BGRA pixels in memory, rows top-down, reached through
// Map/Unmap.
#pragma once

#include <cstdint>
#include <vector>

#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace fmx {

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

class TBitmap : public rtl::TObject {
  NV_CLASS(TBitmap, rtl::TObject)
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
  // Copies size and pixels (nullptr raises EArgumentNilException).
  void Assign(const TBitmap* ASource);
  const std::vector<std::uint32_t>& Pixels() const { return FPixels; }

 protected:
  // Runs after a mapping with write access ends.
  virtual void DoChanged() {}

 private:
  Integer FWidth = 0;
  Integer FHeight = 0;
  bool FMapped = false;
  std::vector<std::uint32_t> FPixels;
};

}  // namespace fmx
