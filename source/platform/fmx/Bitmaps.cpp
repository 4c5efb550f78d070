#include "fmx/Bitmaps.h"

#include <algorithm>
#include <cstring>

#include "rtl/Exceptions.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TBitmap, "FMX.Graphics")

rtl::Byte* TBitmapData::GetScanline(Integer ARow) const {
  if (ARow < 0 || ARow >= Height) throw rtl::EArgumentOutOfRangeException("TBitmapData.GetScanline: row out of range");
  return Data + static_cast<std::ptrdiff_t>(ARow) * Pitch;
}

TAlphaColor TBitmapData::GetPixel(Integer AX, Integer AY) const {
  if (AX < 0 || AX >= Width) throw rtl::EArgumentOutOfRangeException("TBitmapData.GetPixel: x out of range");
  std::uint32_t value;
  std::memcpy(&value, GetScanline(AY) + AX * 4, 4);
  return TAlphaColor(value);
}

void TBitmapData::SetPixel(Integer AX, Integer AY, TAlphaColor AColor) {
  if (AX < 0 || AX >= Width) throw rtl::EArgumentOutOfRangeException("TBitmapData.SetPixel: x out of range");
  const std::uint32_t value = AlphaColorToCardinal(AColor);
  std::memcpy(GetScanline(AY) + AX * 4, &value, 4);
}

TBitmap::TBitmap(Integer AWidth, Integer AHeight) { SetSize(AWidth, AHeight); }

void TBitmap::SetSize(Integer AWidth, Integer AHeight) {
  if (AWidth < 0 || AHeight < 0) throw rtl::EArgumentOutOfRangeException("TBitmap.SetSize: negative size");
  if (FMapped) throw rtl::EInvalidOperation("TBitmap.SetSize: bitmap is mapped");
  FWidth = AWidth;
  FHeight = AHeight;
  FPixels.assign(static_cast<size_t>(AWidth) * static_cast<size_t>(AHeight), 0u);
}

bool TBitmap::Map(TMapAccess AAccess, TBitmapData& AData) {
  if (IsEmpty() || FMapped) return false;
  FMapped = true;
  AData.Width = FWidth;
  AData.Height = FHeight;
  AData.Pitch = FWidth * 4;
  AData.PixelFormat = TPixelFormat::BGRA;
  AData.Data = reinterpret_cast<rtl::Byte*>(FPixels.data());
  AData.Access = AAccess;
  return true;
}

void TBitmap::Unmap(TBitmapData& AData) {
  if (!FMapped || AData.Data != reinterpret_cast<rtl::Byte*>(FPixels.data())) return;
  FMapped = false;
  const bool written = AData.Access != TMapAccess::Read;
  AData = TBitmapData();
  if (written) DoChanged();
}

void TBitmap::Clear(TAlphaColor AColor) {
  std::fill(FPixels.begin(), FPixels.end(), AlphaColorToCardinal(AColor));
  DoChanged();
}

void TBitmap::Assign(const TBitmap* ASource) {
  if (!ASource) throw rtl::EArgumentNilException("TBitmap.Assign: source is nil");
  if (ASource == this) return;
  SetSize(ASource->FWidth, ASource->FHeight);
  FPixels = ASource->FPixels;
  DoChanged();
}

}  // namespace fmx
