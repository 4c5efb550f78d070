/*
 * Implements pixel operations on TImageData: row flipping, rescaling, channel exchange, clipped
 * rectangle copies and stretches, and a median-cut colour quantizer. Copies and stretches first
 * clip their rectangles axis by axis, then run through WithCompatiblePair, which converts a
 * differing source to the destination format and routes a block-format destination through
 * A8R8G8B8 and back. Stretching uses either nearest sampling or a separable filter whose per-pixel
 * weights come from BuildContributions and the kernel table. The quantizer keeps its colour
 * histogram, hash chains and box list in TMedianCutState. Its stages run in the order clear,
 * histogram, build palette, map.
 */
#include "Norvale.Imaging.Operations.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>

#include "Norvale.Imaging.h"
#include "rtl/Format.h"

namespace Norvale {

namespace {

// Module tag passed with each assertion.
constexpr const char* ModuleName = "Norvale.Imaging.Operations";

// --- kernels -----------------------------------------------------------------------------

float BoxFilter(float x) { return (x > -0.5f && x <= 0.5f) ? 1.0f : 0.0f; }
// Triangle of support 1: weight 1 at the centre, falling to 0 at distance 1, e.g. 0.75 at x =
// 0.25.
float LinearKernel(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}
float CosineKernel(float x) {
  return std::fabs(x) < 1.0f ? (std::cos(std::numbers::pi_v<float> * x) + 1.0f) / 2.0f : 0.0f;
}
// Cubic 2|x|^3 - 3x^2 + 1 inside |x| < 1: 1 at the centre and 0 at ±1, with zero slope at both
// ends.
float HermiteKernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? (2.0f * a - 3.0f) * x * x + 1.0f : 0.0f;
}
float QuadraticKernel(float x) {
  const float a = std::fabs(x);
  if (a < 0.5f) return 0.75f - x * x;
  if (a < 1.5f) return 0.5f * (a - 1.5f) * (a - 1.5f);
  return 0.0f;
}
// Never reaches zero on its own; the 1.25 entry in Radii is what bounds its support.
float GaussianKernel(float x) { return std::exp(-2.0f * x * x) * std::sqrt(2.0f / std::numbers::pi_v<float>); }
float SplineKernel(float x) {
  const float a = std::fabs(x);
  if (a < 1.0f) return a * a * a / 2.0f - x * x + 2.0f / 3.0f;
  if (a < 2.0f) return (2.0f - a) * (2.0f - a) * (2.0f - a) / 6.0f;
  return 0.0f;
}
// Normalised sinc; x = 0 returns the limit 1 instead of dividing zero by zero.
float Sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float px = std::numbers::pi_v<float> * x;
  return std::sin(px) / px;
}
// Sinc windowed by a sinc three times wider, cut to zero at |x| >= 3.
float LanczosKernel(float x) { return std::fabs(x) < 3.0f ? Sinc(x) * Sinc(x / 3.0f) : 0.0f; }
float MitchellKernel(float x) {
  const float a = std::fabs(x);
  if (a < 1.0f) return (7.0f * a * a * a - 12.0f * x * x + 16.0f / 3.0f) / 6.0f;
  if (a < 2.0f) return (-7.0f / 3.0f * a * a * a + 12.0f * x * x - 20.0f * a + 32.0f / 3.0f) / 6.0f;
  return 0.0f;
}
// Interpolating cubic: 1 at 0, 0 at every other integer and negative between 1 and 2, so filtered
// sums can fall outside the channel range.
float CatmullRomKernel(float x) {
  const float a = std::fabs(x);
  if (a < 1.0f) return ((3.0f * a - 5.0f) * x * x + 2.0f) / 2.0f;
  if (a < 2.0f) return (a * (a * (5.0f - a) - 8.0f) + 4.0f) / 2.0f;
  return 0.0f;
}

// Indexed by kernel number; ScaleRect uses entry 1 (linear) and entry 9 (Catmull-Rom). The order
// must match Radii.
constexpr TFilterFunction Kernels[FilterKernelCount] = {BoxFilter,       LinearKernel,   CosineKernel,  HermiteKernel,
                                                        QuadraticKernel, GaussianKernel, SplineKernel,  LanczosKernel,
                                                        MitchellKernel,  CatmullRomKernel};
// Half-width of each kernel's support in source pixels at scale 1; BuildContributions widens it
// when shrinking.
constexpr float Radii[FilterKernelCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.5f, 1.25f, 2.0f, 3.0f, 2.0f, 2.0f};

// Rounds in the current rounding mode, which by default sends halves to even: 2.5 becomes 2.
inline std::int32_t RoundI(float AValue) { return static_cast<std::int32_t>(std::nearbyint(AValue)); }

// One axis of the blit clip. AM is min(destination as given, 0).
void ClipBlitAxis(std::int32_t& ASrc, std::int32_t& ASize, std::int32_t& ADst, std::int32_t ASrcImageSize,
                  std::int32_t AClipLow, std::int32_t AClipHigh) {
  // Works in 64 bits so shifting by the clip distance cannot overflow. Example: source 0, size 10,
  // destination -3, clip 0..8 and source width 10 give source 3, size 7, destination 0.
  std::int64_t src = ASrc, size = ASize, dst = ADst;
  if (dst < AClipLow) {
    const std::int64_t k = AClipLow - dst;
    dst = AClipLow;
    src += k;
    size -= k;
  }
  if (src < 0) {
    // Moving the source to 0 moves the destination by the same amount, so the pair keeps
    // its offset and the copy stays inside the destination.
    size += src;
    dst -= src;
    src = 0;
  }
  // Trims the run to what is left of the source row and of the clip; size may end at zero or
  // below, which callers read as nothing to copy.
  size = std::min(size, ASrcImageSize - src);
  size = std::min(size, AClipHigh - dst);
  ASrc = static_cast<std::int32_t>(src);
  ADst = static_cast<std::int32_t>(std::clamp<std::int64_t>(dst, INT32_MIN, INT32_MAX));
  ASize = static_cast<std::int32_t>(std::clamp<std::int64_t>(size, INT32_MIN, INT32_MAX));
}

// Clips a source range and the destination range it is stretched onto; a cut on one side is
// carried to the other through the scale ratio, so the remaining pair keeps about the same scale.
void ClipScaleAxis(std::int32_t& ASrc, std::int32_t& ASrcSize, std::int32_t& ADst, std::int32_t& ADstSize,
                   std::int32_t ASrcImageSize, std::int32_t AClipLow, std::int32_t AClipHigh) {
  // Empty or negative ranges are left exactly as given.
  if (ASrcSize <= 0 || ADstSize <= 0) return;
  std::int64_t src = ASrc, srcSize = ASrcSize, dst = ADst, dstSize = ADstSize;
  const float scale = static_cast<float>(dstSize) / static_cast<float>(srcSize);
  if (dst < AClipLow) {
    const std::int64_t k = AClipLow - dst;
    dst = AClipLow;
    dstSize -= k;
    // Destination pixels cut off become source pixels. Example: source 0 size 10 onto destination
    // -5 size 20 (scale 2): 5 destination pixels go, ks = RoundI(2.5) = 2, leaving source 2 size 8
    // onto destination 0 size 15.
    const std::int64_t ks = RoundI(static_cast<float>(k) / scale);
    src += ks;
    srcSize -= ks;
  }
  if (src < 0) {
    const std::int64_t p = src;
    srcSize += p;
    // p is negative, so ps moves the destination right and shrinks it by the matching scaled
    // amount.
    const std::int64_t ps = RoundI(static_cast<float>(p) * scale);
    dst -= ps;
    dstSize += ps;
    src = 0;
  }
  // Shortening the source to its image end shrinks the destination in proportion; the ratio uses
  // the sizes from before the cut.
  if (src + srcSize > ASrcImageSize && srcSize > 0) {
    const std::int64_t newSize = ASrcImageSize - src;
    dstSize = RoundI(static_cast<float>(newSize) / static_cast<float>(srcSize) * static_cast<float>(dstSize));
    srcSize = newSize;
  }
  // Same proportional cut from the destination side when it runs past the clip's high edge.
  if (dst + dstSize > AClipHigh && dstSize > 0) {
    const std::int64_t newSize = AClipHigh - dst;
    srcSize = RoundI(static_cast<float>(newSize) / static_cast<float>(dstSize) * static_cast<float>(srcSize));
    dstSize = newSize;
  }
  // Rounding must never leave either range: keep both inside their images.
  if (dst < AClipLow) {
    dstSize -= AClipLow - dst;
    dst = AClipLow;
  }
  // Clamps again after rounding so neither range starts before its image or ends past it.
  src = std::max<std::int64_t>(src, 0);
  srcSize = std::min(srcSize, ASrcImageSize - src);
  dstSize = std::min(dstSize, AClipHigh - dst);
  ASrc = static_cast<std::int32_t>(std::min<std::int64_t>(src, INT32_MAX));
  ASrcSize = static_cast<std::int32_t>(std::clamp<std::int64_t>(srcSize, INT32_MIN, INT32_MAX));
  ADst = static_cast<std::int32_t>(std::clamp<std::int64_t>(dst, INT32_MIN, INT32_MAX));
  ADstSize = static_cast<std::int32_t>(std::clamp<std::int64_t>(dstSize, INT32_MIN, INT32_MAX));
}

// Address of pixel (AX, AY), with rows exactly Width pixels long and no row padding; 64-bit math
// keeps large offsets from overflowing.
std::uint8_t* PixelAt(const TImageData& AImage, std::int64_t AX, std::int64_t AY, std::int64_t ABpp) {
  return static_cast<std::uint8_t*>(AImage.Bits) + (AY * AImage.Width + AX) * ABpp;
}

// Nearest-neighbour stretch by whole-pixel byte copy, so it works for any non-block format,
// indexed ones included.
void StretchNearest(const TImageData& ASrc, std::int32_t ASrcX, std::int32_t ASrcY, std::int32_t ASrcW,
                    std::int32_t ASrcH, TImageData& ADst, std::int32_t ADstX, std::int32_t ADstY, std::int32_t ADstW,
                    std::int32_t ADstH) {
  rtl::Assert(ASrc.Format == ADst.Format && !FindFormatDesc(ASrc.Format)->IsSpecial, ModuleName, __LINE__);
  const std::int64_t bpp = FindFormatDesc(ASrc.Format)->BytesPerPixel;
  // 16.16 fixed-point source step per destination pixel. Example: 3 source columns onto 6 gives
  // 32768, picking columns 0, 0, 1, 1, 2, 2.
  const std::int64_t xStep = (std::int64_t(ASrcW) << 16) / ADstW, yStep = (std::int64_t(ASrcH) << 16) / ADstH;
  std::int64_t yAcc = 0;
  for (std::int32_t r = 0; r < ADstH; ++r, yAcc += yStep) {
    const std::int64_t sy = ASrcY + (yAcc >> 16);
    std::uint8_t* d = PixelAt(ADst, ADstX, ADstY + r, bpp);
    std::int64_t xAcc = 0;
    for (std::int32_t c = 0; c < ADstW; ++c, xAcc += xStep, d += bpp)
      std::memcpy(d, PixelAt(ASrc, ASrcX + (xAcc >> 16), sy, bpp), static_cast<std::size_t>(bpp));
  }
}

// Separable filtered stretch: each destination row first sums weighted source rows into a line
// buffer, then each destination pixel sums weighted entries of that line.
void StretchFiltered(const TImageData& ASrc, std::int32_t ASrcX, std::int32_t ASrcY, std::int32_t ASrcW,
                     std::int32_t ASrcH, TImageData& ADst, std::int32_t ADstX, std::int32_t ADstY, std::int32_t ADstW,
                     std::int32_t ADstH, int AKernel) {
  const TImageFormatDesc* desc = FindFormatDesc(ASrc.Format);
  rtl::Assert(ASrc.Format == ADst.Format && !desc->IsSpecial && !desc->IsIndexed, ModuleName, __LINE__);
  const TMappingTable cols = BuildContributions(0, ADstW, ASrcX, ASrcX + ASrcW, Kernels[AKernel], Radii[AKernel]);
  const TMappingTable rows = BuildContributions(0, ADstH, ASrcY, ASrcY + ASrcH, Kernels[AKernel], Radii[AKernel]);
  // Finds the source columns any weight touches so the line buffer spans only those; starting
  // inverted makes an empty table give colHigh < colLow.
  std::int32_t colLow = ASrcX + ASrcW, colHigh = ASrcX - 1;
  for (const TCluster& c : cols)
    for (const TPointRec& p : c) colLow = std::min(colLow, p.Pos), colHigh = std::max(colHigh, p.Pos);
  if (colHigh < colLow) return;
  const std::int64_t bpp = desc->BytesPerPixel;
  const std::int64_t lineW = colHigh - colLow + 1;
  // The fixed-point path is limited to formats with one byte per channel and at most four bytes,
  // which the four-entry sums array relies on.
  const bool integerPath = !desc->UsesPackedLayout && !desc->IsFloatingPoint && bpp <= 4 &&
                           (desc->Format == ifGray8 || desc->Format == ifA8Gray8 || desc->Format == ifR8G8B8 ||
                            desc->Format == ifA8R8G8B8 || desc->Format == ifX8R8G8B8);
  if (integerPath) {
    std::vector<std::int32_t> line(static_cast<std::size_t>(lineW * bpp));
    std::vector<std::vector<std::int32_t>> colWeights(cols.size()), rowWeights(rows.size());
    for (std::size_t i = 0; i < cols.size(); ++i)
      for (const TPointRec& p : cols[i]) colWeights[i].push_back(RoundI(p.Weight * 256.0f));
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (const TPointRec& p : rows[i]) rowWeights[i].push_back(RoundI(p.Weight * 256.0f));
    for (std::int32_t r = 0; r < ADstH; ++r) {
      std::fill(line.begin(), line.end(), 0);
      const TCluster& rc = rows[static_cast<std::size_t>(r)];
      for (std::size_t k = 0; k < rc.size(); ++k) {
        const std::uint8_t* s = PixelAt(ASrc, colLow, rc[k].Pos, bpp);
        const std::int32_t w = rowWeights[static_cast<std::size_t>(r)][k];
        // Accumulates every byte of the row span with channels interleaved, so the column pass can
        // index the line by (Pos - colLow) * bpp.
        for (std::int64_t i = 0; i < lineW * bpp; ++i) line[static_cast<std::size_t>(i)] += s[i] * w;
      }
      std::uint8_t* d = PixelAt(ADst, ADstX, ADstY + r, bpp);
      for (std::int32_t c = 0; c < ADstW; ++c, d += bpp) {
        const TCluster& cc = cols[static_cast<std::size_t>(c)];
        std::int32_t sums[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < cc.size(); ++k) {
          const std::int32_t w = colWeights[static_cast<std::size_t>(c)][k];
          const std::int32_t* l = &line[static_cast<std::size_t>((cc[k].Pos - colLow) * bpp)];
          for (std::int64_t ch = 0; ch < bpp; ++ch) sums[ch] += l[ch] * w;
        }
        // Negative lobes can push sums below 0 or above 255 << 16; clamping to 0..0xFF0000 keeps
        // the shifted result in 0..255.
        for (std::int64_t ch = 0; ch < bpp; ++ch) d[ch] = static_cast<std::uint8_t>(std::clamp(sums[ch], 0, 0xFF0000) >> 16);
      }
    }
    return;
  }
  // Float path for all other formats: pixels go through the descriptor's float read and write,
  // four channels each.
  std::vector<TColorFPRec> line(static_cast<std::size_t>(lineW));
  for (std::int32_t r = 0; r < ADstH; ++r) {
    std::fill(line.begin(), line.end(), TColorFPRec());
    for (const TPointRec& rp : rows[static_cast<std::size_t>(r)])
      for (std::int64_t x = 0; x < lineW; ++x) {
        // Source pixels in the span are decoded once per row contribution, not once per
        // destination pixel.
        const TColorFPRec c = desc->ReadPixelFloat(PixelAt(ASrc, colLow + x, rp.Pos, bpp), desc, ASrc.Palette);
        for (int ch = 0; ch < 4; ++ch) line[static_cast<std::size_t>(x)].Channels[ch] += c.Channels[ch] * rp.Weight;
      }
    for (std::int32_t c = 0; c < ADstW; ++c) {
      TColorFPRec sum;
      for (const TPointRec& cp : cols[static_cast<std::size_t>(c)])
        for (int ch = 0; ch < 4; ++ch)
          sum.Channels[ch] += line[static_cast<std::size_t>(cp.Pos - colLow)].Channels[ch] * cp.Weight;
      desc->WritePixelFloat(PixelAt(ADst, ADstX + c, ADstY + r, bpp), desc, ADst.Palette, sum);
    }
  }
}

// A block image is worked on through A8R8G8B8 as its whole blocks, padding included, so that
// the way back loses nothing; it then keeps the dimensions it was made with.
struct TWholeBlocks {
  // The image is converted in place; Format and the true sizes are what Back restores.
  TImageData& Image;
  const TImageFormat Format;
  const std::int32_t TrueWidth, TrueHeight;
  explicit TWholeBlocks(TImageData& AImage)
      : Image(AImage), Format(AImage.Format), TrueWidth(AImage.TrueWidth), TrueHeight(AImage.TrueHeight) {
    Image.TrueWidth = Image.TrueHeight = 0;
    ChangeImageFormat(Image, ifA8R8G8B8);
  }
  // Not called by the destructor; the original format and true sizes return only when a caller
  // runs Back.
  void Back() {
    ChangeImageFormat(Image, Format);
    Image.TrueWidth = TrueWidth;
    Image.TrueHeight = TrueHeight;
  }
};

// Runs AWork with a destination in a format rectangles can be copied into and a source in the
// destination's format; a block destination goes through A8R8G8B8 and back.
template <class TWork>
void WithCompatiblePair(const TImageData& ASource, TImageData& ADest, TWork AWork) {
  // Engaged only for a block destination, which then holds A8R8G8B8 while the work runs, so the
  // work must read ADest.Format inside itself, not before.
  std::optional<TWholeBlocks> blocks;
  if (FindFormatDesc(ADest.Format)->IsSpecial) blocks.emplace(ADest);
  try {
    if (ASource.Format != ADest.Format) {
      // The converted copy lives only for this branch, after the work has finished with it.
      detail::TScopedImage copy;
      DuplicateImage(ASource, copy.Image);
      // The work's rectangles are in the source's dimensions: a block source brings its whole
      // blocks.
      copy.Image.TrueWidth = copy.Image.TrueHeight = 0;
      ChangeImageFormat(copy.Image, ADest.Format);
      AWork(copy.Image);
    } else {
      AWork(ASource);
    }
  } catch (...) {
    // Converts the destination back before the exception leaves, so it keeps its own format.
    if (blocks) blocks->Back();
    throw;
  }
  if (blocks) blocks->Back();
}

// Clip rectangle of the whole image; Right and Bottom are exclusive, since ClipBlitAxis takes
// AClipHigh - dst as the room left.
TClipRect WholeImage(const TImageData& AImage) { return {0, 0, AImage.Width, AImage.Height}; }

}  // namespace

// Out-of-range indices give nullptr here and radius 0 from FilterRadius.
TFilterFunction FilterFunction(int AIndex) {
  return AIndex >= 0 && AIndex < FilterKernelCount ? Kernels[AIndex] : nullptr;
}
float FilterRadius(int AIndex) { return AIndex >= 0 && AIndex < FilterKernelCount ? Radii[AIndex] : 0.0f; }

// Builds, for each destination index in [ADestLow, ADestHigh), the source positions and weights
// feeding it, with weights summing to 1 and positions clamped into [ASrcLow, ASrcHigh).
TMappingTable BuildContributions(std::int32_t ADestLow, std::int32_t ADestHigh, std::int32_t ASrcLow,
                                 std::int32_t ASrcHigh, TFilterFunction AKernel, float ARadius) {
  const std::int32_t destCount = ADestHigh - ADestLow, srcCount = ASrcHigh - ASrcLow;
  // Checked before the empty test: one source pixel gives every destination pixel that pixel with
  // weight 1.
  if (srcCount == 1 && destCount > 0) return TMappingTable(static_cast<std::size_t>(destCount), TCluster{{ASrcLow, 1.0f}});
  // Empty or inverted ranges give an empty table.
  if (srcCount <= 0 || destCount <= 0) return {};
  TMappingTable table(static_cast<std::size_t>(destCount));
  const float scale = static_cast<float>(destCount) / static_cast<float>(srcCount);
  for (std::int32_t i = 0; i < destCount; ++i) {
    TCluster& cluster = table[static_cast<std::size_t>(i)];
    // Source-space centre of destination pixel i. Example: 2 source pixels onto 4 (scale 2), i = 0
    // gives -0.25; the linear kernel then yields 0.25 at -1 and 0.75 at 0, and -1 is later clamped
    // to 0.
    const float centre = static_cast<float>(ASrcLow) - 0.5f + (static_cast<float>(i) + 0.5f) / scale;
    if (scale >= 1.0f) {
      const auto lo = static_cast<std::int32_t>(std::floor(centre - ARadius));
      const auto hi = static_cast<std::int32_t>(std::ceil(centre + ARadius));
      for (std::int32_t j = lo; j <= hi; ++j) {
        const float w = AKernel(centre - static_cast<float>(j));
        if (w != 0.0f) cluster.push_back({j, w});
      }
    } else {
      // When shrinking, the kernel is stretched by 1/scale and its height scaled by scale, so each
      // output averages over the wider footprint.
      const float width = ARadius / scale;
      const auto lo = static_cast<std::int32_t>(std::floor(centre - width));
      const auto hi = static_cast<std::int32_t>(std::ceil(centre + width));
      for (std::int32_t j = lo; j <= hi; ++j) {
        const float w = scale * AKernel(scale * (centre - static_cast<float>(j)));
        if (w != 0.0f) cluster.push_back({j, w});
      }
      // If the stretched kernel gave no non-zero weight, the nearest source pixel is used alone.
      if (cluster.empty()) cluster.push_back({static_cast<std::int32_t>(std::floor(centre)), 1.0f});
    }
    float sum = 0.0f;
    for (const TPointRec& p : cluster) sum += p.Weight;
    // Puts the difference between the weight sum and 1 on the middle entry, so a flat area keeps
    // its value.
    cluster[(cluster.size() - 1) / 2].Weight -= sum - 1.0f;
    // Clamping after weighting makes edge pixels repeat beyond the range and may list one position
    // more than once.
    for (TPointRec& p : cluster) p.Pos = std::clamp(p.Pos, ASrcLow, ASrcHigh - 1);
  }
  return table;
}

// Each axis is clipped on its own against the destination clip rectangle.
void ClipBlitBounds(std::int32_t& ASrcX, std::int32_t& ASrcY, std::int32_t& AWidth, std::int32_t& AHeight,
                    std::int32_t& ADstX, std::int32_t& ADstY, std::int32_t ASrcImageWidth,
                    std::int32_t ASrcImageHeight, const TClipRect& ADstClip) {
  ClipBlitAxis(ASrcX, AWidth, ADstX, ASrcImageWidth, ADstClip.Left, ADstClip.Right);
  ClipBlitAxis(ASrcY, AHeight, ADstY, ASrcImageHeight, ADstClip.Top, ADstClip.Bottom);
}

void ClipScaleBounds(std::int32_t& ASrcX, std::int32_t& ASrcY, std::int32_t& ASrcWidth, std::int32_t& ASrcHeight,
                     std::int32_t& ADstX, std::int32_t& ADstY, std::int32_t& ADstWidth, std::int32_t& ADstHeight,
                     std::int32_t ASrcImageWidth, std::int32_t ASrcImageHeight, const TClipRect& ADstClip) {
  ClipScaleAxis(ASrcX, ASrcWidth, ADstX, ADstWidth, ASrcImageWidth, ADstClip.Left, ADstClip.Right);
  ClipScaleAxis(ASrcY, ASrcHeight, ADstY, ADstHeight, ASrcImageHeight, ADstClip.Top, ADstClip.Bottom);
}

bool InvertRowOrder(TImageData& AImage) {
  if (!IsImageValid(AImage)) return false;
  try {
    // The image's own rows: the rows that pad the last blocks stay below them.
    std::int32_t trueWidth, height;
    // Taken before any block conversion changes the image's sizes.
    ImageTrueSize(AImage, trueWidth, height);
    std::optional<TWholeBlocks> blocks;
    // Block images are flipped as A8R8G8B8 whole blocks so rows can be swapped byte for byte.
    if (FindFormatDesc(AImage.Format)->IsSpecial) blocks.emplace(AImage);
    const std::size_t rowBytes =
        static_cast<std::size_t>(AImage.Width) * static_cast<std::size_t>(FindFormatDesc(AImage.Format)->BytesPerPixel);
    std::vector<std::uint8_t> row(rowBytes);
    auto* bits = static_cast<std::uint8_t*>(AImage.Bits);
    // Swaps row i with its mirror; with an odd height the middle row stays put.
    for (std::int32_t i = 0; i < height / 2; ++i) {
      std::uint8_t* a = bits + static_cast<std::size_t>(i) * rowBytes;
      std::uint8_t* b = bits + static_cast<std::size_t>(height - 1 - i) * rowBytes;
      std::memcpy(row.data(), a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, row.data(), rowBytes);
    }
    if (blocks) blocks->Back();
    return true;
  } catch (const std::exception& e) {
    // Failures are reported again with a description of the image attached.
    detail::RaiseImaging(rtl::Format("Error while flipping image. %s", {DescribeImage(AImage)}), &e);
  }
}

bool RescaleImage(TImageData& AImage, std::int32_t AWidth, std::int32_t AHeight, TRescaleFilter AFilter) {
  // Both target sizes must be positive; an invalid image or one already that size returns false
  // unchanged.
  rtl::Assert(AWidth > 0 && AHeight > 0, ModuleName, __LINE__);
  if (!IsImageValid(AImage) || (AImage.Width == AWidth && AImage.Height == AHeight)) return false;
  try {
    detail::TScopedImage scaled;
    // New image in the same format; AImage is not changed until the scaling has succeeded.
    AllocateImage(AWidth, AHeight, AImage.Format, scaled.Image);
    if (scaled.Image.Palette && AImage.Palette)
      std::memcpy(scaled.Image.Palette, AImage.Palette,
                  static_cast<std::size_t>(FindFormatDesc(AImage.Format)->PaletteEntries) * 4);
    // Whole image onto whole image, so clipping leaves both rectangles as given.
    ScaleRect(AImage, 0, 0, AImage.Width, AImage.Height, scaled.Image, 0, 0, scaled.Image.Width,
              scaled.Image.Height, AFilter);
    // The palette goes over to the new image: its own is dropped.
    std::free(scaled.Image.Palette);
    scaled.Image.Palette = AImage.Palette;
    // Only the old pixel buffer is freed, since its palette pointer now lives in the new image.
    std::free(AImage.Bits);
    AImage = scaled.Take();
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while resizing image.  %s", {DescribeImage(AImage)}), &e);
  }
}

bool ExchangeChannels(TImageData& AImage, int AChannelA, int AChannelB) {
  // Channel numbers run 0..3, with 3 used as alpha.
  rtl::Assert(AChannelA >= 0 && AChannelA <= 3 && AChannelB >= 0 && AChannelB <= 3, ModuleName, __LINE__);
  // Exchanging a channel with itself, or on an invalid image, changes nothing and returns false.
  if (AChannelA == AChannelB || !IsImageValid(AImage)) return false;
  try {
    const TImageFormatDesc* desc = FindFormatDesc(AImage.Format);
    const std::int64_t count = std::int64_t(AImage.Width) * AImage.Height;
    const std::int64_t bpp = desc->BytesPerPixel;
    auto* bits = static_cast<std::uint8_t*>(AImage.Bits);
    // Byte exchange within the pixel only: an alpha index on R8G8B8 goes the 16-bit way,
    // which never reaches past the pixel's three bytes.
    if ((AImage.Format == ifR8G8B8 || AImage.Format == ifA8R8G8B8) && AChannelA != 3 && AChannelB != 3) {
      for (std::int64_t i = 0; i < count; ++i) std::swap(bits[i * bpp + AChannelA], bits[i * bpp + AChannelB]);
    } else if (desc->IsIndexed) {
      // Indexed images change only the palette; the indices stay.
      ExchangePaletteChannels(AImage.Palette, desc->PaletteEntries, AChannelA, AChannelB);
    } else if (desc->IsSpecial) {
      TWholeBlocks blocks(AImage);
      // After conversion to A8R8G8B8 the recursive call takes the byte path, or the 16-bit path
      // for an alpha index.
      ExchangeChannels(AImage, AChannelA, AChannelB);
      blocks.Back();
    } else if (desc->HasGrayChannel) {
      // Gray formats only support exchanging gray with alpha; anything else returns false without
      // touching pixels.
      if (!desc->HasAlphaChannel || (AChannelA != 3 && AChannelB != 3)) return false;
      for (std::int64_t i = 0; i < count; ++i) {
        std::uint64_t gray;
        std::uint16_t alpha;
        detail::ReadGray16(bits + i * bpp, desc, gray, alpha);
        // Gray is held in the top 16 bits of the 64-bit value, so alpha goes in shifted up 48 and
        // gray comes out shifted down 48.
        detail::WriteGray16(bits + i * bpp, desc, std::uint64_t(alpha) << 48, static_cast<std::uint16_t>(gray >> 48));
      }
    } else if (desc->IsFloatingPoint) {
      for (std::int64_t i = 0; i < count; ++i) {
        TColorFPRec c = detail::ReadFloats(bits + i * bpp, desc);
        std::swap(c.Channels[AChannelA], c.Channels[AChannelB]);
        detail::WriteFloats(bits + i * bpp, desc, c);
      }
    } else {
      // Remaining integer formats widen each pixel to 16 bits per channel, swap, and narrow back.
      for (std::int64_t i = 0; i < count; ++i) {
        TColorWideRec c = detail::ReadChannels16(bits + i * bpp, desc);
        std::swap(c.Channels[AChannelA], c.Channels[AChannelB]);
        detail::WriteChannels16(bits + i * bpp, desc, c);
      }
    }
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while swapping channels of image. %s", {DescribeImage(AImage)}), &e);
  }
}

bool BlitRect(const TImageData& ASource, std::int32_t ASrcX, std::int32_t ASrcY, std::int32_t AWidth,
              std::int32_t AHeight, TImageData& ADest, std::int32_t ADstX, std::int32_t ADstY) {
  if (!IsImageValid(ASource) || !IsImageValid(ADest)) return false;
  try {
    // Clipping against the whole destination may shrink the rectangle to nothing, which returns
    // false.
    ClipBlitBounds(ASrcX, ASrcY, AWidth, AHeight, ADstX, ADstY, ASource.Width, ASource.Height, WholeImage(ADest));
    if (AWidth < 1 || AHeight < 1) return false;
    WithCompatiblePair(ASource, ADest, [&](const TImageData& ASrc) {
      // Read inside the work, since a block destination has been converted by now.
      const std::int64_t bpp = FindFormatDesc(ADest.Format)->BytesPerPixel;
      for (std::int32_t r = 0; r < AHeight; ++r)
        std::memcpy(PixelAt(ADest, ADstX, ADstY + r, bpp), PixelAt(ASrc, ASrcX, ASrcY + r, bpp),
                    static_cast<std::size_t>(AWidth * bpp));
    });
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while copying rect from image %s to image %s.",
                                     {DescribeImage(ASource), DescribeImage(ADest)}),
                         &e);
  }
}

bool ScaleRect(const TImageData& ASource, std::int32_t ASrcX, std::int32_t ASrcY, std::int32_t ASrcWidth,
               std::int32_t ASrcHeight, TImageData& ADest, std::int32_t ADstX, std::int32_t ADstY,
               std::int32_t ADstWidth, std::int32_t ADstHeight, TRescaleFilter AFilter) {
  if (!IsImageValid(ASource) || !IsImageValid(ADest)) return false;
  // An unknown filter copies nothing: say so rather than report a copy that did not happen.
  if (AFilter != NearestFilter && AFilter != LinearFilter && AFilter != CubicFilter) return false;
  try {
    ClipScaleBounds(ASrcX, ASrcY, ASrcWidth, ASrcHeight, ADstX, ADstY, ADstWidth, ADstHeight, ASource.Width,
                    ASource.Height, WholeImage(ADest));
    // Unscaled after clipping: a plain copy, with BlitRect clipping the already clipped rectangles
    // again.
    if (ASrcWidth == ADstWidth && ASrcHeight == ADstHeight)
      return BlitRect(ASource, ASrcX, ASrcY, ASrcWidth, ASrcHeight, ADest, ADstX, ADstY);
    if (ASrcWidth < 1 || ASrcHeight < 1 || ADstWidth < 1 || ADstHeight < 1) return false;
    WithCompatiblePair(ASource, ADest, [&](const TImageData& ASrc) {
      const TImageFormatDesc* desc = FindFormatDesc(ADest.Format);
      // Indexed formats always stretch by nearest copy, since filtering would mix index values;
      // StretchFiltered also asserts against them.
      if (AFilter == NearestFilter || desc->IsIndexed)
        StretchNearest(ASrc, ASrcX, ASrcY, ASrcWidth, ASrcHeight, ADest, ADstX, ADstY, ADstWidth, ADstHeight);
      else
        StretchFiltered(ASrc, ASrcX, ASrcY, ASrcWidth, ASrcHeight, ADest, ADstX, ADstY, ADstWidth, ADstHeight,
                        AFilter == LinearFilter ? 1 : 9);
    });
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while stretching rect from image %s to image %s.",
                                     {DescribeImage(ASource), DescribeImage(ADest)}),
                         &e);
  }
}

// Entry i becomes opaque gray (i, i, i); the byte cast wraps for i above 255.
void MakeGrayPalette(TColor32Rec* APalette, std::int32_t ACount) {
  rtl::Assert(APalette != nullptr, ModuleName, __LINE__);
  for (std::int32_t i = 0; i < ACount; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    APalette[i] = TColor32Rec::Make(v, v, v, 255);
  }
}

void ExchangePaletteChannels(TColor32Rec* APalette, std::int32_t ACount, int AChannelA, int AChannelB) {
  rtl::Assert(APalette != nullptr && AChannelA >= 0 && AChannelA <= 3 && AChannelB >= 0 && AChannelB <= 3,
              ModuleName, __LINE__);
  // Swaps the two channel bytes in each of the ACount entries.
  for (std::int32_t i = 0; i < ACount; ++i) std::swap(APalette[i].Channels[AChannelA], APalette[i].Channels[AChannelB]);
}

// --- median cut --------------------------------------------------------------------------

namespace {

// Size of the hash table of colour chains; the hash is masked with 0x7FFF to fit it.
constexpr int BucketCount = 32768;
// Upper bound on palette size and so on the number of boxes.
constexpr int MaxBoxes = 4096;

// One distinct colour of the histogram with its pixel count; Next is the next node in the same
// bucket, -1 ending the chain.
struct TColorNode {
  std::uint8_t B, G, R, A;
  std::int64_t Count;
  std::int32_t Next;
};

// A set of histogram nodes with per-channel bounds; 256 and -1 mark bounds not yet seen, and Total
// is their pixel count.
struct TColorBox {
  int AMin = 256, AMax = -1, RMin = 256, RMax = -1, GMin = 256, GMax = -1, BMin = 256, BMax = -1;
  std::int64_t Total = 0;
  TColor32Rec Color;
  std::vector<std::int32_t> Nodes;

  // Rebuilds bounds and Total from Nodes, keeping Color and the node list.
  void Recompute(const std::vector<TColorNode>& ANodes) {
    *this = TColorBox{256, -1, 256, -1, 256, -1, 256, -1, 0, Color, std::move(Nodes)};
    for (std::int32_t n : this->Nodes) {
      const TColorNode& c = ANodes[static_cast<std::size_t>(n)];
      AMin = std::min<int>(AMin, c.A), AMax = std::max<int>(AMax, c.A);
      RMin = std::min<int>(RMin, c.R), RMax = std::max<int>(RMax, c.R);
      GMin = std::min<int>(GMin, c.G), GMax = std::max<int>(GMax, c.G);
      BMin = std::min<int>(BMin, c.B), BMax = std::max<int>(BMax, c.B);
      Total += c.Count;
    }
  }
  // The largest channel range, weighted per channel, decides which box splits next and on which
  // channel; an empty box scores 0.
  std::int64_t Score() const {
    if (Nodes.empty()) return 0;
    return std::max({std::int64_t(AMax - AMin) * 1024, std::int64_t(RMax - RMin) * 612,
                     std::int64_t(GMax - GMin) * 1202, std::int64_t(BMax - BMin) * 234});
  }
};

}  // namespace

// Buckets hold the first node index of each chain, -1 when empty; kept in TMedianCutState so
// stages can run in separate calls.
struct TMedianCutState::TData {
  std::vector<std::int32_t> Buckets = std::vector<std::int32_t>(BucketCount, -1);
  std::vector<TColorNode> Nodes;
  std::vector<TColorBox> Boxes;
};

TMedianCutState::TMedianCutState() : Data(std::make_unique<TData>()) {}
TMedianCutState::~TMedianCutState() = default;

// Runs the stages chosen by bits of AStages in the fixed order clear, histogram, build palette,
// map; the histogram and map stages read the source pixels.
void QuantizeMedianCut(std::int64_t APixelCount, const void* ASource, void* ADest, const TImageFormatDesc* ASourceDesc,
                       const TImageFormatDesc* ADestDesc, std::int32_t AMaxColors, std::uint8_t AChannelMask,
                       TColor32Rec* ADestPalette, int AStages, TMedianCutState* AState) {
  TMedianCutState local;
  // With no state given, a local one lasts only this call, so every needed stage must be passed
  // together.
  TMedianCutState::TData& s = *(AState ? AState : &local)->Data;
  // Example: AMaxColors 1 becomes 2 and 10000 becomes 4096.
  const std::int32_t maxColors = std::clamp(AMaxColors, 2, MaxBoxes);
  if (AStages & (QuantizeHistogram | QuantizeMap))
    rtl::Assert(!ASourceDesc->IsSpecial && !ASourceDesc->IsIndexed, ModuleName, __LINE__);
  const auto* src = static_cast<const std::uint8_t*>(ASource);
  const std::int64_t sbpp = ASourceDesc ? ASourceDesc->BytesPerPixel : 0;

  if (AStages & QuantizeClear) {
    std::fill(s.Buckets.begin(), s.Buckets.end(), -1);
    s.Nodes.clear();
    s.Boxes.clear();
  }
  if (AStages & QuantizeHistogram) {
    for (std::int64_t i = 0; i < APixelCount; ++i) {
      TColor32Rec c = ASourceDesc->ReadPixel32(src + i * sbpp, ASourceDesc, nullptr);
      // Masking before hashing merges colours that differ only in dropped bits into one node.
      for (std::uint8_t& ch : c.Channels) ch &= AChannelMask;
      // Example: opaque black (A 255, other channels 0) hashes to bucket 255.
      const std::int32_t bucket = (c.A + 11 * c.B + 59 * c.R + 119 * c.G) & 0x7FFF;
      std::int32_t n = s.Buckets[static_cast<std::size_t>(bucket)];
      while (n >= 0) {
        TColorNode& node = s.Nodes[static_cast<std::size_t>(n)];
        if (node.B == c.B && node.G == c.G && node.R == c.R && node.A == c.A) {
          ++node.Count;
          break;
        }
        n = node.Next;
      }
      if (n < 0) {
        // New colours are pushed onto the head of their bucket's chain.
        s.Nodes.push_back({c.B, c.G, c.R, c.A, 1, s.Buckets[static_cast<std::size_t>(bucket)]});
        s.Buckets[static_cast<std::size_t>(bucket)] = static_cast<std::int32_t>(s.Nodes.size() - 1);
      }
    }
  }
  if (AStages & QuantizeBuildPalette) {
    // A single box starts with every histogram node.
    s.Boxes.assign(1, TColorBox());
    for (std::int32_t b = 0; b < BucketCount; ++b)
      for (std::int32_t n = s.Buckets[static_cast<std::size_t>(b)]; n >= 0; n = s.Nodes[static_cast<std::size_t>(n)].Next)
        s.Boxes[0].Nodes.push_back(n);
    s.Boxes[0].Recompute(s.Nodes);
    while (static_cast<std::int32_t>(s.Boxes.size()) < maxColors) {
      std::int64_t bestScore = 0;
      std::size_t best = 0;
      for (std::size_t b = 0; b < s.Boxes.size(); ++b)
        if (s.Boxes[b].Score() > bestScore) bestScore = s.Boxes[b].Score(), best = b;
      // Every box holds one value per channel, so nothing is left to split and the palette may end
      // shorter than maxColors.
      if (bestScore == 0) break;
      TColorBox& box = s.Boxes[best];
      int channel;  // 0 A, 1 R, 2 G, 3 B
      int split;
      // Picks the channel whose weighted range gave the score, checked A, R, G, B, and splits at
      // the midpoint: R from 10 to 30 splits at 20, with 20 staying.
      if (std::int64_t(box.AMax - box.AMin) * 1024 == bestScore)
        channel = 0, split = (box.AMax + box.AMin) >> 1;
      else if (std::int64_t(box.RMax - box.RMin) * 612 == bestScore)
        channel = 1, split = (box.RMax + box.RMin) >> 1;
      else if (std::int64_t(box.GMax - box.GMin) * 1202 == bestScore)
        channel = 2, split = (box.GMax + box.GMin) >> 1;
      else
        channel = 3, split = (box.BMax + box.BMin) >> 1;
      TColorBox other;
      std::vector<std::int32_t> stay;
      for (std::int32_t n : box.Nodes) {
        const TColorNode& c = s.Nodes[static_cast<std::size_t>(n)];
        const int v = channel == 0 ? c.A : channel == 1 ? c.R : channel == 2 ? c.G : c.B;
        (v <= split ? stay : other.Nodes).push_back(n);
      }
      box.Nodes = std::move(stay);
      box.Recompute(s.Nodes);
      other.Recompute(s.Nodes);
      s.Boxes.push_back(std::move(other));
    }
    // Bits the mask dropped; adding them to each max widens boxes to every unmasked value that
    // maps onto them. Example: mask 0xF8 gives 7, so R max 40 becomes 47.
    const int widen = AChannelMask ^ 0xFF;
    for (TColorBox& box : s.Boxes) {
      std::int64_t sum[4] = {0, 0, 0, 0}, total = 0;
      for (std::int32_t n : box.Nodes) {
        const TColorNode& c = s.Nodes[static_cast<std::size_t>(n)];
        sum[0] += c.B * c.Count, sum[1] += c.G * c.Count, sum[2] += c.R * c.Count, sum[3] += c.A * c.Count;
        total += c.Count;
      }
      // The palette colour is the count-weighted mean per channel, rounded down.
      if (total > 0)
        box.Color = TColor32Rec::Make(static_cast<std::uint8_t>(sum[0] / total), static_cast<std::uint8_t>(sum[1] / total),
                                      static_cast<std::uint8_t>(sum[2] / total), static_cast<std::uint8_t>(sum[3] / total));
      box.Nodes.clear();
      box.AMin &= AChannelMask, box.RMin &= AChannelMask, box.GMin &= AChannelMask, box.BMin &= AChannelMask;
      box.AMax = (box.AMax & AChannelMask) + widen, box.RMax = (box.RMax & AChannelMask) + widen;
      box.GMax = (box.GMax & AChannelMask) + widen, box.BMax = (box.BMax & AChannelMask) + widen;
    }
    // Selection sort by pixel count, largest first, so common colours get low indices and win when
    // widened boxes overlap during mapping.
    for (std::size_t i = 0; i < s.Boxes.size(); ++i) {
      std::size_t best = i;
      for (std::size_t j = i + 1; j < s.Boxes.size(); ++j)
        if (s.Boxes[j].Total > s.Boxes[best].Total) best = j;
      if (best != i) std::swap(s.Boxes[i], s.Boxes[best]);
    }
    // The histogram is dropped here; building another palette needs a new histogram stage.
    s.Nodes.clear();
    std::fill(s.Buckets.begin(), s.Buckets.end(), -1);
    // Writes maxColors entries; those past the number of boxes are opaque black.
    if (ADestPalette)
      for (std::int32_t i = 0; i < maxColors; ++i)
        ADestPalette[i] = static_cast<std::size_t>(i) < s.Boxes.size() ? s.Boxes[static_cast<std::size_t>(i)].Color
                                                                        : TColor32Rec::Make(0, 0, 0, 255);
  }
  if (AStages & QuantizeMap) {
    auto* dst = static_cast<std::uint8_t*>(ADest);
    const std::int64_t dbpp = ADestDesc->BytesPerPixel;
    for (std::int64_t i = 0; i < APixelCount; ++i) {
      // The unmasked pixel is matched against the widened bounds.
      const TColor32Rec c = ASourceDesc->ReadPixel32(src + i * sbpp, ASourceDesc, nullptr);
      // A pixel that falls in no box maps to index 0.
      std::uint32_t index = 0;
      for (std::size_t b = 0; b < s.Boxes.size(); ++b) {
        const TColorBox& box = s.Boxes[b];
        if (c.A >= box.AMin && c.A <= box.AMax && c.R >= box.RMin && c.R <= box.RMax && c.G >= box.GMin &&
            c.G <= box.GMax && c.B >= box.BMin && c.B <= box.BMax) {
          index = static_cast<std::uint32_t>(b);
          break;
        }
      }
      std::uint8_t* d = dst + i * dbpp;
      // The index is written in 1, 2 (low byte first) or 4 bytes, according to the destination
      // pixel size.
      if (dbpp == 1)
        d[0] = static_cast<std::uint8_t>(index);
      else if (dbpp == 2)
        d[0] = static_cast<std::uint8_t>(index), d[1] = static_cast<std::uint8_t>(index >> 8);
      else
        std::memcpy(d, &index, 4);
    }
  }
}

}  // namespace Norvale
