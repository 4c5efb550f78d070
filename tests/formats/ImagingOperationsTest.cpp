// Whole-image operations: flips, rescaling, channel exchange, clipped rectangle copies,
// palettes and median-cut quantization.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "ImagingTestSupport.h"
#include "Norvale.Imaging.IO.h"
#include "Norvale.Imaging.Operations.h"
#include "Norvale.Imaging.h"

using namespace Norvale;
using nvtest::AsBytes;
using nvtest::BitsOf;
using nvtest::Bytes;
using nvtest::MakeImage;
using nvtest::TScoped;

namespace {

// The values follow from centred sample positions (x + 0.5) * 2 / 4 - 0.5, clamped to the source.
// x = 1 gives 0.25, so 63.75 truncates to 63. x = 2 gives 0.75, so 191.25 gives 191. The ends
// clamp to 0 and 255.
TEST(Rescale, LinearTwoToFourIsCentredAndTruncated) {
  TScoped s(MakeImage(2, 1, ifGray8, {0, 255}));
  ASSERT_TRUE(RescaleImage(s.Image, 4, 1, LinearFilter));
  EXPECT_EQ(BitsOf(s.Image), (Bytes{0, 63, 191, 255}));
}

// Same-size rescaling returns false without reallocating, so Bits keeps its address. A zero width
// throws an assertion failure instead.
TEST(Rescale, SameSizeReturnsFalseAndLeavesTheImage) {
  TScoped s(MakeImage(4, 4, ifGray8, Bytes(16, 9)));
  void* bits = s.Image.Bits;
  EXPECT_FALSE(RescaleImage(s.Image, 4, 4, LinearFilter));
  EXPECT_EQ(s.Image.Bits, bits);
  EXPECT_THROW(RescaleImage(s.Image, 0, 4, LinearFilter), rtl::EAssertionFailed);
}

// Each format, filter and target size (3x7 and 17x2) must keep a uniform 8x8 image uniform.
// Integer channels are allowed ±1 and floats ±1e-4.
TEST(Rescale, EveryFilterAndPathKeepsAFlatImageFlat) {
  struct TCase {
    TImageFormat Format;
    Bytes Pixel;
  };
  const TCase cases[] = {
      {ifGray8, {100}},
      {ifA8R8G8B8, {10, 20, 30, 40}},
      {ifR8G8B8, {10, 20, 30}},
      {ifA16R16G16B16, AsBytes<std::uint16_t>({1000, 2000, 3000, 65535})},
      {ifA32R32G32B32F, AsBytes<float>({0.25f, 0.5f, 0.75f, 1.0f})},
      {ifR5G6B5, AsBytes<std::uint16_t>({0x8410})},
      {ifIndex8, {7}},
      {ifDXT1, {}},
  };
  for (const TCase& c : cases)
    for (TRescaleFilter filter : {NearestFilter, LinearFilter, CubicFilter})
      for (auto size : {std::pair{3, 7}, std::pair{17, 2}}) {
        TScoped s(MakeImage(8, 8, c.Format));
        const std::size_t bpp = c.Pixel.size();
        auto* bits = static_cast<std::uint8_t*>(s.Image.Bits);
        // DXT1 has an empty Pixel, so bpp is 0: nothing is filled and only validity is checked.
        for (std::int32_t i = 0; bpp && i < 64; ++i) std::memcpy(bits + i * bpp, c.Pixel.data(), bpp);
        ASSERT_TRUE(RescaleImage(s.Image, size.first, size.second, filter)) << FormatDisplayName(c.Format);
        ASSERT_TRUE(IsImageValid(s.Image));
        if (!bpp) continue;
        const Bytes out = BitsOf(s.Image);
        if (c.Format == ifA32R32G32B32F) {
          for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
            float got, want;
            std::memcpy(&got, &out[i], 4);
            // i % bpp picks the matching channel of the 16-byte float pixel for each 4-byte value.
            std::memcpy(&want, &c.Pixel[i % bpp], 4);
            ASSERT_NEAR(got, want, 1e-4f) << "filter " << filter << " at " << i;
          }
          continue;
        }
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_NEAR(out[i], c.Pixel[i % bpp], 1) << FormatDisplayName(c.Format) << " filter " << filter << " at " << i;
      }
}

// For every kernel and size pair, the table has one cluster per destination entry. Each cluster's
// source positions stay in [2, 2 + first) and its weights sum to 1.
TEST(Rescale, ContributionsAreNormalisedAndClamped) {
  for (int k = 0; k < FilterKernelCount; ++k)
    for (auto sizes : {std::pair{3, 11}, std::pair{11, 3}, std::pair{5, 5}, std::pair{1, 4}}) {
      const TMappingTable table = BuildContributions(0, sizes.second, 2, 2 + sizes.first, FilterFunction(k), FilterRadius(k));
      ASSERT_EQ(table.size(), static_cast<std::size_t>(sizes.second));
      for (const TCluster& cluster : table) {
        float sum = 0;
        for (const TPointRec& p : cluster) {
          sum += p.Weight;
          EXPECT_GE(p.Pos, 2);
          EXPECT_LT(p.Pos, 2 + sizes.first);
        }
        EXPECT_NEAR(sum, 1.0f, 1e-4f) << "kernel " << k;
      }
    }
  // A zero in the place the loop gives the destination size yields an empty table.
  EXPECT_TRUE(BuildContributions(0, 0, 0, 4, FilterFunction(1), 1).empty());
  EXPECT_FLOAT_EQ(FilterFunction(9)(0), 1.0f);
  EXPECT_FLOAT_EQ(FilterFunction(7)(0), 1.0f);
  // Kernel 0 counts 0.5 as inside and -0.5 as outside, a half-open box.
  EXPECT_FLOAT_EQ(FilterFunction(0)(0.5f), 1.0f);
  EXPECT_FLOAT_EQ(FilterFunction(0)(-0.5f), 0.0f);
}

// Step 3 * 65536 / 7 = 28086. Positions x * 28086 >> 16 for x = 0..6 give 0, 0, 0, 1, 1, 2, 2,
// hence 1, 1, 1, 2, 2, 3, 3.
TEST(Rescale, NearestUses16Point16Steps) {
  TScoped s(MakeImage(3, 1, ifGray8, {1, 2, 3}));
  ASSERT_TRUE(RescaleImage(s.Image, 7, 1, NearestFilter));
  EXPECT_EQ(BitsOf(s.Image), (Bytes{1, 1, 1, 2, 2, 3, 3}));
}

TEST(ScaleRect, AnUnknownFilterReportsFalseAndCopiesNothing) {
  TScoped src(MakeImage(4, 4, ifGray8, Bytes(16, 200)));
  TScoped dst(MakeImage(8, 8, ifGray8));
  // Filter value 5 lies outside the three filters. The destination stays zero until the linear
  // call fills it with 200.
  EXPECT_FALSE(ScaleRect(src.Image, 0, 0, 4, 4, dst.Image, 0, 0, 8, 8, static_cast<TRescaleFilter>(5)));
  EXPECT_EQ(BitsOf(dst.Image), Bytes(64, 0));
  EXPECT_TRUE(ScaleRect(src.Image, 0, 0, 4, 4, dst.Image, 0, 0, 8, 8, LinearFilter));
  EXPECT_EQ(BitsOf(dst.Image), Bytes(64, 200));
}

// The fixed seed makes the 20,000 cases repeatable. After clipping, either some size is below 1
// and nothing would copy, or the rectangles lie inside the source and the clip rectangle.
TEST(ScaleRect, ClippedBoundsStayInsideBothImages) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> pos(-40, 40), size(-5, 60);
  for (int i = 0; i < 20000; ++i) {
    std::int32_t sx = pos(rng), sy = pos(rng), sw = size(rng), sh = size(rng);
    std::int32_t dx = pos(rng), dy = pos(rng), dw = size(rng), dh = size(rng);
    const std::int32_t srcW = 1 + (i % 23), srcH = 1 + (i % 17);
    const TClipRect clip{0, 0, 1 + (i % 29), 1 + (i % 13)};
    ClipScaleBounds(sx, sy, sw, sh, dx, dy, dw, dh, srcW, srcH, clip);
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) continue;
    ASSERT_GE(sx, 0);
    ASSERT_GE(sy, 0);
    ASSERT_LE(sx + sw, srcW);
    ASSERT_LE(sy + sh, srcH);
    ASSERT_GE(dx, clip.Left);
    ASSERT_GE(dy, clip.Top);
    ASSERT_LE(dx + dw, clip.Right);
    ASSERT_LE(dy + dh, clip.Bottom);
  }
}

// This test makes no checks of its own. It fails only if a call touches memory out of bounds in a
// way the run detects. i % 3 cycles filter values 0, 1 and 2.
TEST(ScaleRect, RandomRectanglesNeverTouchMemoryOutsideTheImages) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> pos(-12, 12), size(-2, 24);
  TScoped src(MakeImage(9, 7, ifA8R8G8B8));
  TScoped dst(MakeImage(6, 11, ifR8G8B8));
  for (int i = 0; i < 3000; ++i)
    ScaleRect(src.Image, pos(rng), pos(rng), size(rng), size(rng), dst.Image, pos(rng), pos(rng), size(rng), size(rng),
              static_cast<TRescaleFilter>(i % 3));
}

TEST(BlitRect, ClippingTable) {
  struct TCase {
    std::int32_t SrcX, SrcY, W, H, DstX, DstY;
    bool Copies;
  };
  const TCase cases[] = {
      {-3, 0, 10, 10, 0, 0, true},    // source columns 0 to 6 go to destination columns 3 to 9
      {-3, -2, 10, 10, -2, -1, true}, // both negative
      {-8, 0, 10, 10, -5, 0, true},   {0, 0, 10, 10, -4, -4, true}, {2, 3, 4, 4, 7, 8, true},
      {0, 0, 100, 100, 0, 0, true},   {5, 5, 10, 10, 5, 5, true},   {-20, 0, 10, 10, 0, 0, false},
      {0, 0, 10, 10, 10, 0, false},   {0, 0, 0, 5, 0, 0, false},    {12, 0, 5, 5, 0, 0, false},
      {-1, -1, 3, 3, -9, -9, false},
  };
  Bytes source(100);
  // The source values are 1 to 100, so 0 in the destination always means a pixel that was not
  // copied.
  for (int i = 0; i < 100; ++i) source[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  for (const TCase& c : cases) {
    TScoped src(MakeImage(10, 10, ifGray8, source));
    TScoped dst(MakeImage(10, 10, ifGray8));
    EXPECT_EQ(BlitRect(src.Image, c.SrcX, c.SrcY, c.W, c.H, dst.Image, c.DstX, c.DstY), c.Copies)
        << c.SrcX << "," << c.SrcY << " -> " << c.DstX << "," << c.DstY;
    const Bytes out = BitsOf(dst.Image);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        // The expected image is computed separately from the case: destination (x, y) must hold
        // source (SrcX + x - DstX, SrcY + y - DstY) when that lies inside both the rectangle and
        // the 10x10 source, and 0 otherwise.
        const int ox = x - c.DstX, oy = y - c.DstY, sx = c.SrcX + ox, sy = c.SrcY + oy;
        const bool inside = ox >= 0 && oy >= 0 && ox < c.W && oy < c.H && sx >= 0 && sy >= 0 && sx < 10 && sy < 10;
        EXPECT_EQ(out[static_cast<std::size_t>(y * 10 + x)], inside ? source[static_cast<std::size_t>(sy * 10 + sx)] : 0)
            << "case " << c.SrcX << "," << c.SrcY << " -> " << c.DstX << "," << c.DstY << " pixel " << x << "," << y;
      }
  }
}

// White gray pixels are blitted into the bottom-right 4x4 block of a DXT1 image. The destination
// stays DXT1, and after conversion the last pixel's first byte is 255 while the first pixel is
// still 0.
TEST(BlitRect, ConvertsTheSourceAndGoesThroughBlocks) {
  TScoped src(MakeImage(4, 4, ifGray8, Bytes(16, 255)));
  TScoped dst(MakeImage(8, 8, ifDXT1));
  ASSERT_TRUE(BlitRect(src.Image, 0, 0, 4, 4, dst.Image, 4, 4));
  EXPECT_EQ(dst.Image.Format, ifDXT1);
  ASSERT_TRUE(ChangeImageFormat(dst.Image, ifA8R8G8B8));
  const Bytes out = BitsOf(dst.Image);
  EXPECT_EQ(out[(7 * 8 + 7) * 4], 255);
  EXPECT_EQ(out[0], 0);
}

TEST(Operations, InvertRowOrder) {
  TScoped s(MakeImage(2, 3, ifGray8, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(InvertRowOrder(s.Image));
  // Three rows of two: the rows {1,2}, {3,4}, {5,6} come back as {5,6}, {3,4}, {1,2}.
  EXPECT_EQ(BitsOf(s.Image), (Bytes{5, 6, 3, 4, 1, 2}));
  TImageData invalid;
  EXPECT_FALSE(InvertRowOrder(invalid));
}

TEST(Operations, ExchangeChannelsByFormat) {
  struct TCase {
    TImageFormat Format;
    Bytes Before;
    int A, B;
    Bytes After;
  };
  const TCase cases[] = {
      {ifR8G8B8, {1, 2, 3}, 0, 2, {3, 2, 1}},
      {ifR8G8B8, {1, 2, 3}, 0, 3, {255, 2, 3}},  // no alpha: nothing past the pixel is touched
      {ifA8R8G8B8, {1, 2, 3, 4}, 1, 2, {1, 3, 2, 4}},
      {ifA8R8G8B8, {1, 2, 3, 4}, 0, 3, {4, 2, 3, 1}},
      {ifA8Gray8, {10, 200}, 3, 0, {200, 10}},
      {ifA32R32G32B32F, AsBytes<float>({1, 2, 3, 4}), 0, 2, AsBytes<float>({3, 2, 1, 4})},
      {ifA16R16G16B16, AsBytes<std::uint16_t>({1, 2, 3, 4}), 2, 3, AsBytes<std::uint16_t>({1, 2, 4, 3})},
  };
  for (const TCase& c : cases) {
    TScoped s(MakeImage(1, 1, c.Format, c.Before));
    ASSERT_TRUE(ExchangeChannels(s.Image, c.A, c.B)) << FormatDisplayName(c.Format);
    EXPECT_EQ(BitsOf(s.Image), c.After) << FormatDisplayName(c.Format);
  }
  // For Index8, the exchange acts on the palette entries. Equal channel numbers return false, and
  // channel 4 throws.
  TScoped idx(MakeImage(1, 1, ifIndex8));
  idx.Image.Palette[0] = TColor32Rec::Make(1, 2, 3, 4);
  ASSERT_TRUE(ExchangeChannels(idx.Image, 0, 2));
  EXPECT_EQ(idx.Image.Palette[0].Color, TColor32Rec::Make(3, 2, 1, 4).Color);
  EXPECT_FALSE(ExchangeChannels(idx.Image, 1, 1));
  EXPECT_THROW(ExchangeChannels(idx.Image, 0, 4), rtl::EAssertionFailed);
}

TEST(Palettes, GrayAndChannelExchange) {
  TColor32Rec pal[4];
  // Entry i gets i in each colour channel with alpha 255, so entry 3 is 0xFF030303. Exchanging
  // channels 3 and 0 moves 0xFF into the low byte.
  MakeGrayPalette(pal, 4);
  EXPECT_EQ(pal[3].Color, 0xFF030303u);
  ExchangePaletteChannels(pal, 4, 3, 0);
  EXPECT_EQ(pal[3].Color, 0x030303FFu);
  EXPECT_THROW(MakeGrayPalette(nullptr, 4), rtl::EAssertionFailed);
}

TEST(Quantize, ThreeColoursMostFrequentFirst) {
  // red x5, green x3, blue x1
  Bytes pixels;
  for (int i = 0; i < 5; ++i) pixels.insert(pixels.end(), {0, 0, 255});
  for (int i = 0; i < 3; ++i) pixels.insert(pixels.end(), {0, 255, 0});
  pixels.insert(pixels.end(), {255, 0, 0});
  TScoped s(MakeImage(9, 1, ifR8G8B8, pixels));
  // Palette entries follow pixel frequency: 5 pixels take entry 0, 3 take entry 1 and 1 takes
  // entry 2. The unused entries are opaque black.
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifIndex8));
  EXPECT_EQ(s.Image.Palette[0].Color, TColor32Rec::Make(0, 0, 255, 255).Color);
  EXPECT_EQ(s.Image.Palette[1].Color, TColor32Rec::Make(0, 255, 0, 255).Color);
  EXPECT_EQ(s.Image.Palette[2].Color, TColor32Rec::Make(255, 0, 0, 255).Color);
  for (int i = 3; i < 256; ++i) ASSERT_EQ(s.Image.Palette[i].Color, 0xFF000000u) << i;
  EXPECT_EQ(BitsOf(s.Image), (Bytes{0, 0, 0, 0, 0, 1, 1, 1, 2}));
}

TEST(Quantize, ColourReductionMaskMergesLowBits) {
  TScoped s(MakeImage(2, 1, ifA8R8G8B8, {0x10, 0x20, 0x30, 0xFF, 0x1F, 0x2F, 0x3F, 0xFF}));
  ASSERT_TRUE(OptionStack().Push());
  // With mask 0xF0, 0x1F, 0x2F and 0x3F reduce to 0x10, 0x20 and 0x30. Both pixels then share
  // entry 0, and entry 1 is unused.
  ASSERT_TRUE(WriteOption(ImagingColorReductionMask, 0xF0));
  ChangeImageFormat(s.Image, ifIndex8);
  // Popping restores the mask to 0xFF, so later tests see the default.
  ASSERT_TRUE(OptionStack().Pop());
  EXPECT_EQ(ReadOption(ImagingColorReductionMask), 0xFF);
  EXPECT_EQ(BitsOf(s.Image), (Bytes{0, 0}));
  EXPECT_EQ(s.Image.Palette[1].Color, 0xFF000000u);
}

TEST(Quantize, TwoThreadsQuantizeAtOnce) {
  auto work = [](std::uint8_t ASeed, bool& AOk) {
    AOk = true;
    for (int round = 0; round < 20; ++round) {
      Bytes pixels;
      for (int i = 0; i < 64 * 64; ++i)
        pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i * ASeed), static_cast<std::uint8_t>(i >> 4), ASeed});
      TScoped s(MakeImage(64, 64, ifR8G8B8, pixels));
      AOk = AOk && ChangeImageFormat(s.Image, ifIndex8) && IsImageValid(s.Image);
    }
  };
  bool a = false, b = false;
  // The threads use different seeds and report through bool references, which are read only after
  // both joins.
  std::thread t1(work, 3, std::ref(a)), t2(work, 7, std::ref(b));
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

}  // namespace
