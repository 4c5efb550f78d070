/*
 * Holds a bitmap as straight BGRA 32-bit pixels in a vector, top-down with no padding, and lets
 * callers edit them directly through Map and Unmap, transform them (clear, flip, resample), or
 * move them through files and streams via the codec registry. Resize is separable: Contributions
 * gives per-axis weights, a horizontal pass premultiplies into float rows, and a vertical pass
 * turns them back into straight bytes. SetSize, Resize and loading are refused while mapped, so
 * the handed-out pointer stays valid. The transforms and loads end in DoChanged, as does Unmap
 * after non-read access.
 */
#include "fmx/Bitmaps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "fmx/BitmapCodecs.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TBitmap, "FMX.Graphics")

namespace {

// The source pixels, with weights summing to 1, that make one destination pixel on one axis.
struct TContribution {
  Integer First = 0;
  std::vector<float> Weights;
};

std::vector<TContribution> Contributions(Integer ASource, Integer ADest) {
  std::vector<TContribution> result(static_cast<size_t>(ADest));
  const double scale = double(ASource) / double(ADest);
  for (Integer x = 0; x < ADest; ++x) {
    TContribution& c = result[static_cast<size_t>(x)];
    if (ADest < ASource) {
      // Shrinking: each source pixel counts with the part of it the destination pixel covers.
      const double lo = x * scale, hi = (x + 1) * scale;
      c.First = Integer(std::floor(lo));
      // Capping at ASource - 1 keeps the last pixel's range inside the source if floating rounding
      // pushes hi past ASource.
      const Integer last = std::min(ASource - 1, Integer(std::ceil(hi)) - 1);
      for (Integer i = c.First; i <= last; ++i)
        c.Weights.push_back(float(std::min(hi, double(i + 1)) - std::max(lo, double(i))));
    } else {
      // Growing (or the same size): linear between the two nearest pixel centres, edges held.
      const double centre = std::clamp((x + 0.5) * scale - 0.5, 0.0, double(ASource - 1));
      c.First = Integer(std::floor(centre));
      const float t = float(centre - c.First);
      c.Weights.push_back(1.0f - t);
      // At the last source pixel only one weight is kept, so reads never pass the row's end.
      if (c.First + 1 < ASource) c.Weights.push_back(t);
    }
    // Shrinking weights sum to the scale before this, so normalising turns them into an average.
    float sum = 0.0f;
    for (float w : c.Weights) sum += w;
    for (float& w : c.Weights) w /= sum;
  }
  return result;
}

// Premultiplied colour in floats: blue, green, red times alpha, and alpha.
struct TPremultiplied {
  float B = 0, G = 0, R = 0, A = 0;
};

// Channels become colour times alpha (0 to 65025), so transparent pixels add no colour to their
// neighbours when mixed.
TPremultiplied Premultiply(std::uint32_t APixel) {
  const float a = float(APixel >> 24);
  return {float(APixel & 0xFF) * a, float((APixel >> 8) & 0xFF) * a, float((APixel >> 16) & 0xFF) * a, a};
}

std::uint32_t Straight(const TPremultiplied& AColor) {
  // Float sums can drift just past 0 or 255, hence the round and clamp.
  auto byte = [](float AValue) { return std::uint32_t(std::clamp(std::lround(AValue), 0L, 255L)); };
  // A fully transparent result becomes 0, transparent black, which also avoids dividing by zero.
  if (AColor.A <= 0.0f) return 0;
  return (byte(AColor.A) << 24) | (byte(AColor.R / AColor.A) << 16) | (byte(AColor.G / AColor.A) << 8) |
         byte(AColor.B / AColor.A);
}

std::vector<std::uint32_t> Resample(const std::vector<std::uint32_t>& ASource, Integer ASrcWidth, Integer ASrcHeight,
                                    Integer AWidth, Integer AHeight) {
  const size_t dstCount = static_cast<size_t>(AWidth) * static_cast<size_t>(AHeight);
  // An empty source yields an all-zero image of the requested size. A zero destination size gives
  // empty contributions, so both passes do nothing.
  if (ASrcWidth <= 0 || ASrcHeight <= 0) return std::vector<std::uint32_t>(dstCount, 0u);
  const std::vector<TContribution> columns = Contributions(ASrcWidth, AWidth);
  const std::vector<TContribution> rows = Contributions(ASrcHeight, AHeight);
  // Horizontal pass into premultiplied rows, then the vertical pass.
  std::vector<TPremultiplied> wide(static_cast<size_t>(AWidth) * static_cast<size_t>(ASrcHeight));
  for (Integer y = 0; y < ASrcHeight; ++y) {
    const std::uint32_t* src = ASource.data() + static_cast<size_t>(y) * static_cast<size_t>(ASrcWidth);
    TPremultiplied* dst = wide.data() + static_cast<size_t>(y) * static_cast<size_t>(AWidth);
    for (Integer x = 0; x < AWidth; ++x) {
      const TContribution& c = columns[static_cast<size_t>(x)];
      TPremultiplied sum;
      for (size_t i = 0; i < c.Weights.size(); ++i) {
        const TPremultiplied p = Premultiply(src[c.First + Integer(i)]);
        const float w = c.Weights[i];
        sum.B += p.B * w;
        sum.G += p.G * w;
        sum.R += p.R * w;
        sum.A += p.A * w;
      }
      dst[x] = sum;
    }
  }
  std::vector<std::uint32_t> result(dstCount);
  for (Integer y = 0; y < AHeight; ++y) {
    const TContribution& c = rows[static_cast<size_t>(y)];
    std::uint32_t* dst = result.data() + static_cast<size_t>(y) * static_cast<size_t>(AWidth);
    for (Integer x = 0; x < AWidth; ++x) {
      TPremultiplied sum;
      for (size_t i = 0; i < c.Weights.size(); ++i) {
        // Reads column x from the rows the vertical contribution names in the intermediate.
        const TPremultiplied& p = wide[static_cast<size_t>(c.First + Integer(i)) * static_cast<size_t>(AWidth) +
                                       static_cast<size_t>(x)];
        const float w = c.Weights[i];
        sum.B += p.B * w;
        sum.G += p.G * w;
        sum.R += p.R * w;
        sum.A += p.A * w;
      }
      dst[x] = Straight(sum);
    }
  }
  return result;
}

}  // namespace

rtl::Byte* TBitmapData::GetScanline(Integer ARow) const {
  if (ARow < 0 || ARow >= Height) throw rtl::EArgumentOutOfRangeException("TBitmapData.GetScanline: row out of range");
  // Pitch is bytes per row, so row ARow starts ARow * Pitch bytes in.
  return Data + static_cast<std::ptrdiff_t>(ARow) * Pitch;
}

TAlphaColor TBitmapData::GetPixel(Integer AX, Integer AY) const {
  if (AX < 0 || AX >= Width) throw rtl::EArgumentOutOfRangeException("TBitmapData.GetPixel: x out of range");
  std::uint32_t value;
  // The row bounds are checked by GetScanline. memcpy reads four bytes without needing the byte
  // pointer aligned for uint32_t.
  std::memcpy(&value, GetScanline(AY) + AX * 4, 4);
  return TAlphaColor(value);
}

void TBitmapData::SetPixel(Integer AX, Integer AY, TAlphaColor AColor) {
  if (AX < 0 || AX >= Width) throw rtl::EArgumentOutOfRangeException("TBitmapData.SetPixel: x out of range");
  const std::uint32_t value = AlphaColorToCardinal(AColor);
  std::memcpy(GetScanline(AY) + AX * 4, &value, 4);
}

TBitmap::TBitmap(Integer AWidth, Integer AHeight) { SetSize(AWidth, AHeight); }

void TBitmap::SetMaxPixelCount(rtl::Int64 AValue) {
  if (AValue < 1) throw rtl::EArgumentOutOfRangeException("TBitmap.SetMaxPixelCount: the limit must be at least 1");
  FMaxPixelCount.store(AValue, std::memory_order_relaxed);
}

void TBitmap::SetSize(Integer AWidth, Integer AHeight) {
  if (AWidth < 0 || AHeight < 0) throw rtl::EArgumentOutOfRangeException("TBitmap.SetSize: negative size");
  // Reassigning FPixels would leave a mapped Data pointer dangling.
  if (FMapped) throw rtl::EInvalidOperation("TBitmap.SetSize: bitmap is mapped");
  FWidth = AWidth;
  FHeight = AHeight;
  // Every pixel becomes 0. SetSize itself raises no change notice.
  FPixels.assign(static_cast<size_t>(AWidth) * static_cast<size_t>(AHeight), 0u);
}

bool TBitmap::Map(TMapAccess AAccess, TBitmapData& AData) {
  // Only one mapping is allowed at a time, and an empty bitmap cannot be mapped. Both cases return
  // false rather than raise.
  if (IsEmpty() || FMapped) return false;
  FMapped = true;
  AData.Width = FWidth;
  AData.Height = FHeight;
  // Rows have no padding, so the pitch is exactly 4 bytes a pixel.
  AData.Pitch = FWidth * 4;
  AData.PixelFormat = TPixelFormat::BGRA;
  AData.Data = reinterpret_cast<rtl::Byte*>(FPixels.data());
  AData.Access = AAccess;
  return true;
}

void TBitmap::Unmap(TBitmapData& AData) {
  // A record that does not point at this bitmap's pixels is ignored.
  if (!FMapped || AData.Data != reinterpret_cast<rtl::Byte*>(FPixels.data())) return;
  FMapped = false;
  // Read access does not notify. The caller's record is reset before notifying.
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
  // Self-assignment returns early. After that, SetSize raises if this bitmap is mapped.
  if (ASource == this) return;
  SetSize(ASource->FWidth, ASource->FHeight);
  FPixels = ASource->FPixels;
  DoChanged();
}

void TBitmap::AssignTo(rtl::TPersistent* ADest) {
  if (auto* dest = dynamic_cast<TBitmap*>(ADest)) {
    dest->Assign(this);
    return;
  }
  // Destinations other than bitmaps go to the base handling.
  rtl::TPersistent::AssignTo(ADest);
}

// APixels is expected to hold AWidth * AHeight pixels. SetSize applies the size and mapped checks
// first, then the zeroed buffer is replaced.
void TBitmap::ReplacePixels(Integer AWidth, Integer AHeight, std::vector<std::uint32_t> APixels) {
  SetSize(AWidth, AHeight);
  FPixels = std::move(APixels);
  DoChanged();
}

void TBitmap::FlipHorizontal() {
  for (Integer y = 0; y < FHeight; ++y) {
    const auto row = FPixels.begin() + static_cast<std::ptrdiff_t>(y) * FWidth;
    std::reverse(row, row + FWidth);
  }
  DoChanged();
}

void TBitmap::FlipVertical() {
  // Rows swap pairwise moving inward. With height 5, rows 0↔4 and 1↔3 swap, and row 2 stays.
  for (Integer top = 0, bottom = FHeight - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(FPixels.begin() + static_cast<std::ptrdiff_t>(top) * FWidth,
                     FPixels.begin() + static_cast<std::ptrdiff_t>(top + 1) * FWidth,
                     FPixels.begin() + static_cast<std::ptrdiff_t>(bottom) * FWidth);
  DoChanged();
}

void TBitmap::Resize(Integer AWidth, Integer AHeight) {
  if (AWidth < 0 || AHeight < 0) throw rtl::EArgumentOutOfRangeException("TBitmap.Resize: negative size");
  if (FMapped) throw rtl::EInvalidOperation("TBitmap.Resize: bitmap is mapped");
  // Resizing to the same size returns without a change notice.
  if (AWidth == FWidth && AHeight == FHeight) return;
  ReplacePixels(AWidth, AHeight, Resample(FPixels, FWidth, FHeight, AWidth, AHeight));
}

namespace {

// Reads until Read returns zero or less. The remaining size only sizes the reservation, so streams
// whose size is unknown or negative still read fully.
rtl::TBytes ReadRest(rtl::TStream& AStream) {
  rtl::TBytes data;
  const rtl::Int64 remaining = AStream.Size() - AStream.Position();
  if (remaining > 0) data.reserve(static_cast<size_t>(remaining));
  std::vector<rtl::Byte> chunk(65536);
  for (;;) {
    const rtl::Int64 count = AStream.Read(chunk.data(), static_cast<rtl::Int64>(chunk.size()));
    if (count <= 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
  }
  return data;
}

TBitmapSurface ToSurface(Integer AWidth, Integer AHeight, const std::vector<std::uint32_t>& APixels) {
  TBitmapSurface surface;
  surface.Width = AWidth;
  surface.Height = AHeight;
  // The pixels are copied because the saving methods are const.
  surface.Pixels = APixels;
  return surface;
}

}  // namespace

void TBitmap::LoadFromFile(const std::string& AFileName) {
  if (FMapped) throw rtl::EInvalidOperation("TBitmap.LoadFromFile: bitmap is mapped");
  rtl::TBytes data;
  {
    rtl::TFileStream file(AFileName, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    data = ReadRest(file);
  }
  // Decoding before ReplacePixels means a failed decode leaves the bitmap unchanged. The file
  // extension is used only when the content has no known signature.
  TBitmapSurface surface =
      TBitmapCodecManager::Decode(data, rtl::ExtractFileExt(AFileName), std::uint64_t(MaxPixelCount()));
  ReplacePixels(surface.Width, surface.Height, std::move(surface.Pixels));
}

void TBitmap::LoadFromStream(rtl::TStream& AStream) {
  if (FMapped) throw rtl::EInvalidOperation("TBitmap.LoadFromStream: bitmap is mapped");
  const rtl::TBytes data = ReadRest(AStream);
  // A stream has no extension, so only the content's signature can pick the codec.
  TBitmapSurface surface = TBitmapCodecManager::Decode(data, {}, std::uint64_t(MaxPixelCount()));
  ReplacePixels(surface.Width, surface.Height, std::move(surface.Pixels));
}

void TBitmap::SaveToFile(const std::string& AFileName) const {
  // Encoding before creating the file means an unknown extension or an empty image raises before
  // any file is created or truncated.
  const rtl::TBytes data =
      TBitmapCodecManager::Encode(ToSurface(FWidth, FHeight, FPixels), rtl::ExtractFileExt(AFileName));
  rtl::TFileStream file(AFileName, rtl::fmCreate);
  file.WriteBuffer(data.data(), static_cast<rtl::Int64>(data.size()));
}

void TBitmap::SaveToStream(rtl::TStream& AStream, std::string_view AExtension) const {
  const rtl::TBytes data = TBitmapCodecManager::Encode(ToSurface(FWidth, FHeight, FPixels), AExtension);
  AStream.WriteBuffer(data.data(), static_cast<rtl::Int64>(data.size()));
}

void TBitmap::DefineProperties(rtl::TFiler* AFiler) {
  rtl::TPersistent::DefineProperties(AFiler);
  // Stores the pixels as a PNG binary property, written only when the bitmap is not empty.
  AFiler->DefineBinaryProperty(
      "PNG",
      [this](rtl::TStream& AStream) {
        // An empty stored value empties the bitmap instead of failing to decode.
        if (AStream.Size() - AStream.Position() <= 0) {
          ReplacePixels(0, 0, {});
          return;
        }
        LoadFromStream(AStream);
      },
      [this](rtl::TStream& AStream) { SaveToStream(AStream, ".png"); }, !IsEmpty());
}

}  // namespace fmx
