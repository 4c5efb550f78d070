// Image data, the pixel-format table, pixel routines, format conversion, half floats and the
// block-compressed formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "ImagingTestSupport.h"
#include "Norvale.Imaging.Compression.h"
#include "Norvale.Imaging.Operations.h"
#include "Norvale.Imaging.h"
#include "common/TestSupport.h"

using namespace Norvale;
using nvtest::AsBytes;
using nvtest::BitsOf;
using nvtest::Bytes;
using nvtest::MakeImage;
using nvtest::TScoped;

namespace {

TEST(ImageData, AllocateRoundsBlockFormatsAndReplacesTheDefault) {
  struct TCase {
    std::int32_t W, H;
    TImageFormat Format;
    std::int32_t ExpW, ExpH, ExpSize;
    TImageFormat ExpFormat;
  };
  // Block formats round both sides up to multiples of 4, so 5×3 becomes 8×4, two 4×4 blocks: 16
  // bytes for DXT1, 8 for BTC, 32 for DXT5. Plain formats keep their size, 7×1 R8G8B8 is 21 bytes,
  // and ifDefault comes back as A8R8G8B8 with 3×2×4 = 24 bytes.
  const TCase cases[] = {
      {5, 3, ifDXT1, 8, 4, 16, ifDXT1},           {5, 3, ifBTC, 8, 4, 8, ifBTC},
      {5, 3, ifDXT5, 8, 4, 32, ifDXT5},           {4, 4, ifATI1N, 4, 4, 8, ifATI1N},
      {3, 2, ifDefault, 3, 2, 24, ifA8R8G8B8},    {3, 2, ifA32B32G32R32F, 3, 2, 96, ifA32B32G32R32F},
      {7, 1, ifR8G8B8, 7, 1, 21, ifR8G8B8},
  };
  for (const TCase& c : cases) {
    TScoped s;
    EXPECT_TRUE(AllocateImage(c.W, c.H, c.Format, s.Image)) << c.Format;
    EXPECT_EQ(s.Image.Width, c.ExpW) << c.Format;
    EXPECT_EQ(s.Image.Height, c.ExpH) << c.Format;
    EXPECT_EQ(s.Image.Size, c.ExpSize) << c.Format;
    EXPECT_EQ(s.Image.Format, c.ExpFormat) << c.Format;
  }
  // An Index8 allocation also gets a palette.
  TScoped indexed;
  AllocateImage(2, 2, ifIndex8, indexed.Image);
  EXPECT_NE(indexed.Image.Palette, nullptr);
}

TEST(ImageData, PreconditionsAreAssertionsAndHugeSizesAreErrors) {
  TImageData image;
  // A zero width and the format value 2 are rejected by assertion, thrown here as
  // rtl::EAssertionFailed.
  EXPECT_THROW(AllocateImage(0, 3, ifGray8, image), rtl::EAssertionFailed);
  EXPECT_THROW(AllocateImage(3, 3, static_cast<TImageFormat>(2), image), rtl::EAssertionFailed);
  // 65536 × 65536 pixels at 16 bytes each need 2^36 bytes; that is an EImagingError instead, and
  // Bits stays null.
  EXPECT_THROW(AllocateImage(65536, 65536, ifA32B32G32R32F, image), EImagingError);
  EXPECT_EQ(image.Bits, nullptr);
}

TEST(ImageData, ARecordWithAWrongSizeIsInvalidAndReleasingItFreesNothing) {
  TImageData image = MakeImage(4, 4, ifGray8);
  void* bits = image.Bits;
  TImageData wrong = image;
  // The copy shares Bits with image; Size 15 against the 16 bytes a 4×4 Gray8 needs makes it
  // invalid.
  wrong.Size = 15;
  EXPECT_FALSE(IsImageValid(wrong));
  // On an invalid record ReleaseImage only resets the fields, so the buffer still belongs to
  // image.
  ReleaseImage(wrong);
  EXPECT_EQ(wrong.Bits, nullptr);
  EXPECT_EQ(wrong.Width, 0);
  // Still ours: freeing it here would be a double free under AddressSanitizer otherwise.
  std::free(bits);
}

TEST(ImageData, ValidityDuplicateAndArrays) {
  TScoped a(MakeImage(2, 2, ifIndex8, {1, 2, 3, 4}));
  a.Image.Palette[2] = TColor32Rec::Make(9, 8, 7, 6);
  TScoped b;
  // The copy gets its own buffer and the palette; an empty source makes DuplicateImage fail.
  ASSERT_TRUE(DuplicateImage(a.Image, b.Image));
  EXPECT_NE(b.Image.Bits, a.Image.Bits);
  EXPECT_EQ(BitsOf(b.Image), BitsOf(a.Image));
  EXPECT_EQ(b.Image.Palette[2].Color, a.Image.Palette[2].Color);
  TImageData empty;
  EXPECT_FALSE(DuplicateImage(empty, b.Image));
  TDynImageDataArray none;
  // An empty array is not valid; ReleaseImageArray leaves the array empty.
  EXPECT_FALSE(AreImagesValid(none));
  TDynImageDataArray list{MakeImage(1, 1, ifGray8), MakeImage(1, 1, ifGray8)};
  EXPECT_TRUE(AreImagesValid(list));
  ReleaseImageArray(list);
  EXPECT_TRUE(list.empty());
}

TEST(ImageData, TableNamesAndDescriptions) {
  EXPECT_EQ(FormatDisplayName(ifA8R8G8B8), "A8R8G8B8");
  // Unknown values get a placeholder name, and a failed LookupFormatDesc leaves BytesPerPixel at
  // 0.
  EXPECT_EQ(FormatDisplayName(static_cast<TImageFormat>(3)), "Unknown and unsupported format");
  TImageFormatDesc desc;
  EXPECT_FALSE(LookupFormatDesc(static_cast<TImageFormat>(226), desc));
  EXPECT_EQ(desc.BytesPerPixel, 0);
  ASSERT_TRUE(LookupFormatDesc(ifA1R5G5B5, desc));
  ASSERT_NE(desc.PackedLayout, nullptr);
  // Alpha is the top bit, red bits 10 to 14, and green starts at bit 5.
  EXPECT_EQ(desc.PackedLayout->AMask, 0x8000);
  EXPECT_EQ(desc.PackedLayout->RMask, 0x7C00);
  EXPECT_EQ(desc.PackedLayout->GShift, 5);
  // Block formats name the plain format they decode to; ifDefault resolves to the same descriptor
  // as A8R8G8B8.
  EXPECT_EQ(FindFormatDesc(ifDXT5)->SpecialNearestFormat, ifA8R8G8B8);
  EXPECT_EQ(FindFormatDesc(ifATI1N)->SpecialNearestFormat, ifGray8);
  EXPECT_EQ(FindFormatDesc(ifDefault), FindFormatDesc(ifA8R8G8B8));

  TScoped small(MakeImage(2, 2, ifGray8));
  const std::string text = DescribeImage(small.Image);
  EXPECT_NE(text.find("Width = 2px, Height = 2px, Format = Gray8, Size = 4 B, Bits @"), std::string::npos) << text;
  TScoped big(MakeImage(100, 100, ifA8R8G8B8));
  // 100 × 100 × 4 = 40000 bytes, about 39.06 KiB, printed as 39 KiB.
  EXPECT_NE(DescribeImage(big.Image).find("Size = 39 KiB"), std::string::npos) << DescribeImage(big.Image);
  TImageData invalid;
  EXPECT_EQ(DescribeImage(invalid).rfind("Access violation encountered when getting info on image at address ", 0), 0u);
}

TEST(PixelRoutines, PackedChannelsKeepBlackAndFullValues) {
  TScoped a(MakeImage(1, 1, ifA1R5G5B5, AsBytes<std::uint16_t>({0x8000})));
  const TImageFormatDesc* d = FindFormatDesc(ifA1R5G5B5);
  // The single set alpha bit 0x8000 reads as full alpha: 65535 in 16 bits, 255 in 8.
  EXPECT_EQ(detail::ReadChannels16(static_cast<std::uint8_t*>(a.Image.Bits), d).A, 65535);
  EXPECT_EQ(ReadPixel32(a.Image.Bits, d, nullptr).A, 255);
  // Full and empty channels of every packed format reach 255 and 0 in 8 bits.
  const struct {
    TImageFormat Format;
    std::uint16_t White;
  } packed[] = {{ifR5G6B5, 0xFFFF}, {ifA1R5G5B5, 0xFFFF}, {ifA4R4G4B4, 0xFFFF}, {ifX1R5G5B5, 0x7FFF},
                {ifX4R4G4B4, 0x0FFF}, {ifR3G3B2, 0xFF},   {ifX5R1G1B1, 0x07}};
  for (const auto& c : packed) {
    const std::size_t bpp = static_cast<std::size_t>(FindFormatDesc(c.Format)->BytesPerPixel);
    // Two pixels, full then zero; one-byte formats take the low byte of White, and the X formats'
    // White leaves unused bits clear.
    Bytes px = AsBytes<std::uint16_t>({c.White, 0});
    if (bpp == 1) px = {static_cast<std::uint8_t>(c.White), 0};
    TScoped img(MakeImage(2, 1, c.Format, px));
    ASSERT_TRUE(ChangeImageFormat(img.Image, ifA8R8G8B8)) << FormatDisplayName(c.Format);
    // The full pixel becomes opaque white, the zero pixel black, with alpha 0 only when the format
    // has an alpha channel; otherwise alpha reads 255.
    const bool alpha = FindFormatDesc(c.Format)->HasAlphaChannel;
    EXPECT_EQ(BitsOf(img.Image), (Bytes{255, 255, 255, 255, 0, 0, 0, static_cast<std::uint8_t>(alpha ? 0 : 255)}))
        << FormatDisplayName(c.Format);
  }
}

TEST(PixelRoutines, ReadAndWriteThroughEveryRoutineSet) {
  // (format, colour written, colour read back)
  struct TCase {
    TImageFormat Format;
    std::uint32_t Write, Read;
  };
  // Formats without alpha read back alpha 0xFF; Gray8 stores pure red as 0x4C in each channel; the
  // 16-bit and float formats keep these colours exactly.
  const TCase cases[] = {
      {ifA8R8G8B8, 0x80112233, 0x80112233}, {ifR8G8B8, 0x80112233, 0xFF112233},
      {ifX8R8G8B8, 0x80112233, 0xFF112233}, {ifGray8, 0xFFFF0000, 0xFF4C4C4C},
      {ifA8Gray8, 0x40FFFFFF, 0x40FFFFFF},  {ifGray16, 0xFF808080, 0xFF808080},
      {ifA16R16G16B16, 0x11223344, 0x11223344}, {ifA16B16G16R16, 0x11223344, 0x11223344},
      {ifA32R32G32B32F, 0x11223344, 0x11223344}, {ifR32F, 0xFF800000, 0xFF800000},
      {ifA16B16G16R16F, 0xFF000000, 0xFF000000}, {ifR5G6B5, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const TCase& c : cases) {
    TScoped s(MakeImage(1, 1, c.Format));
    const TImageFormatDesc* d = FindFormatDesc(c.Format);
    WritePixel32(s.Image.Bits, d, nullptr, TColor32Rec(c.Write));
    EXPECT_EQ(ReadPixel32(s.Image.Bits, d, nullptr).Color, c.Read) << FormatDisplayName(c.Format);
    const TColorFPRec f(0.25f, 0.5f, 0.75f, 1.0f);
    WritePixelFloat(s.Image.Bits, d, nullptr, f);
    const TColorFPRec back = ReadPixelFloat(s.Image.Bits, d, nullptr);
    // Only colour formats with at least three channels check that green 0.5 returns within 1/64.
    if (!d->HasGrayChannel && d->ChannelCount >= 3) {
      EXPECT_NEAR(back.G, 0.5f, 1.0f / 64) << FormatDisplayName(c.Format);
    }
  }
  // Index8 goes through the palette.
  TScoped idx(MakeImage(1, 1, ifIndex8));
  idx.Image.Palette[5] = TColor32Rec(0xFF102030);
  const TImageFormatDesc* d = FindFormatDesc(ifIndex8);
  // Index8 stores the index of the closest entry, 5, one off in the low byte; reading returns the
  // palette colour, not the one written.
  WritePixel32(idx.Image.Bits, d, idx.Image.Palette, TColor32Rec(0xFF102031));
  EXPECT_EQ(static_cast<std::uint8_t*>(idx.Image.Bits)[0], 5);
  EXPECT_EQ(ReadPixel32(idx.Image.Bits, d, idx.Image.Palette).Color, 0xFF102030u);
}

TEST(PixelRoutines, NearestPaletteIndex) {
  TColor32Rec pal[3] = {TColor32Rec(0xFF000000), TColor32Rec(0xFF0000FF), TColor32Rec(0xFF0000FF)};
  // An empty or null palette gives -1; entries 1 and 2 are equal and the first wins, and a colour
  // near it still maps to 1.
  EXPECT_EQ(NearestPaletteIndex(pal, 0, TColor32Rec(0)), -1);
  EXPECT_EQ(NearestPaletteIndex(nullptr, 3, TColor32Rec(0)), -1);
  EXPECT_EQ(NearestPaletteIndex(pal, 3, TColor32Rec(0xFF0000FF)), 1);
  EXPECT_EQ(NearestPaletteIndex(pal, 3, TColor32Rec(0xFF0000F0)), 1);
  // A lone entry differing in every channel also gives -1, so a non-empty palette does not
  // guarantee a match.
  TColor32Rec far[1] = {TColor32Rec(0x00000000)};
  EXPECT_EQ(NearestPaletteIndex(far, 1, TColor32Rec(0xFFFFFFFF)), -1);
}

Bytes Floats(std::initializer_list<float> AValues) { return AsBytes<float>(AValues); }

TEST(ChangeImageFormat, EveryKindToKindPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct TCase {
    const char* Path;
    TImageFormat From;
    Bytes Source;
    std::optional<TColor32Rec> SourcePalette3;  // palette entry 3 of an indexed source
    TImageFormat To;
    Bytes Expected;
    std::optional<TColor32Rec> ExpectedPalette0;
  };
  // Bytes run blue, green, red, alpha, so {0, 0, 255} and red both mean pure red, which becomes 76
  // in gray.
  const TColor32Rec red = TColor32Rec::Make(0, 0, 255, 255);
  // Gray16 to Gray8 keeps the high byte (0x1234 → 0x12, 0x4DFF → 0x4D); floats are clamped, 2.0 →
  // 255, -1.0 → 0, 0.5 → 127, NaN → 255; converting a colour to Index8 puts it in palette entry 0,
  // while gray keeps its value as the index.
  const TCase cases[] = {
      {"channel 3 to 4 bytes", ifR8G8B8, {10, 20, 30}, {}, ifA8R8G8B8, {10, 20, 30, 255}, {}},
      {"channel 4 to 3 bytes", ifA8R8G8B8, {10, 20, 30, 40}, {}, ifR8G8B8, {10, 20, 30}, {}},
      {"channel 16-bit", ifA8R8G8B8, {0, 255, 0, 255}, {}, ifA16R16G16B16, AsBytes<std::uint16_t>({0, 65535, 0, 65535}), {}},
      {"channel packed", ifR5G6B5, AsBytes<std::uint16_t>({0xFFFF}), {}, ifA8R8G8B8, {255, 255, 255, 255}, {}},
      {"channel to Gray8", ifR8G8B8, {0, 0, 255}, {}, ifGray8, {76}, {}},
      {"channel 16-bit to gray", ifA16R16G16B16, AsBytes<std::uint16_t>({0, 0, 65535, 0x8080}), {}, ifA8Gray8, {76, 128}, {}},
      {"channel to float", ifA8R8G8B8, {0, 0, 255, 255}, {}, ifA32R32G32B32F, Floats({0, 0, 1, 1}), {}},
      {"channel to indexed", ifR8G8B8, {0, 0, 255}, {}, ifIndex8, {0}, red},
      {"Gray8 to R8G8B8", ifGray8, {128}, {}, ifR8G8B8, {128, 128, 128}, {}},
      {"gray to 16-bit channel", ifA8Gray8, {255, 0}, {}, ifA16R16G16B16, AsBytes<std::uint16_t>({65535, 65535, 65535, 0}), {}},
      {"Gray8 to Gray16", ifGray8, {0x80}, {}, ifGray16, AsBytes<std::uint16_t>({0x8000}), {}},
      {"Gray16 to Gray8", ifGray16, AsBytes<std::uint16_t>({0x1234}), {}, ifGray8, {0x12}, {}},
      {"gray intermediate", ifA8Gray8, {255, 255}, {}, ifA16Gray16, AsBytes<std::uint16_t>({65535, 65535}), {}},
      {"gray to float", ifGray8, {255}, {}, ifR32F, Floats({1.0f}), {}},
      {"gray to indexed", ifGray8, {77}, {}, ifIndex8, {77}, TColor32Rec::Make(0, 0, 0, 255)},
      {"gray16 to indexed", ifGray16, AsBytes<std::uint16_t>({0x4DFF}), {}, ifIndex8, {0x4D}, TColor32Rec::Make(0, 0, 0, 255)},
      {"float to channel", ifA32R32G32B32F, Floats({nan, 2.0f, -1.0f, 0.5f}), {}, ifA8R8G8B8, {255, 255, 0, 127}, {}},
      {"float to gray", ifA32R32G32B32F, Floats({0, 0, 1, 1}), {}, ifGray8, {76}, {}},
      {"float to float", ifA32R32G32B32F, Floats({1, 0, 0.5f, 1}), {}, ifA16R16G16B16F,
       AsBytes<std::uint16_t>({0x3C00, 0, 0x3800, 0x3C00}), {}},
      {"float to indexed", ifR32F, Floats({1.0f}), {}, ifIndex8, {0}, red},
      {"indexed to channel", ifIndex8, {3}, TColor32Rec::Make(1, 2, 3, 4), ifA8R8G8B8, {1, 2, 3, 4}, {}},
      {"indexed to 16-bit channel", ifIndex8, {3}, TColor32Rec::Make(1, 2, 3, 4), ifA16R16G16B16,
       AsBytes<std::uint16_t>({0x100, 0x200, 0x300, 0x400}), {}},
      {"indexed to gray", ifIndex8, {3}, red, ifGray8, {76}, {}},
      {"indexed to float", ifIndex8, {3}, red, ifA32R32G32B32F, Floats({0, 0, 1, 1}), {}},
      {"indexed to indexed", ifIndex8, {3}, red, ifIndex8, {3}, {}},
  };
  for (const TCase& c : cases) {
    TScoped s(MakeImage(1, 1, c.From, c.Source));
    // Set after MakeImage so source pixel 3 reads this colour.
    if (c.SourcePalette3) s.Image.Palette[3] = *c.SourcePalette3;
    ASSERT_TRUE(ChangeImageFormat(s.Image, c.To)) << c.Path;
    EXPECT_EQ(s.Image.Format, c.To) << c.Path;
    EXPECT_EQ(BitsOf(s.Image), c.Expected) << c.Path;
    if (c.ExpectedPalette0) {
      ASSERT_NE(s.Image.Palette, nullptr) << c.Path;
      EXPECT_EQ(s.Image.Palette[0].Color, c.ExpectedPalette0->Color) << c.Path;
    }
  }
}

TEST(ChangeImageFormat, GrayToIndexedMakesAGrayRamp) {
  TScoped s(MakeImage(1, 1, ifGray8, {7}));
  // A gray source gets a 256-entry gray ramp, so each gray value keeps its number as the index.
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifIndex8));
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(s.Image.Palette[i].Color, TColor32Rec::Make(i, i, i, 255).Color) << i;
}

TEST(ChangeImageFormat, RedBlueSwapPartnersExchangeInPlace) {
  TScoped s(MakeImage(1, 1, ifA16R16G16B16, AsBytes<std::uint16_t>({1, 2, 3, 4})));
  void* bits = s.Image.Bits;
  // Red and blue are swapped in the existing buffer: {1,2,3,4} becomes {3,2,1,4} at the same
  // address.
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifA16B16G16R16));
  EXPECT_EQ(s.Image.Bits, bits);
  EXPECT_EQ(BitsOf(s.Image), AsBytes<std::uint16_t>({3, 2, 1, 4}));
  TImageData invalid;
  // An invalid image makes ChangeImageFormat return false, while the target value 5 fails an
  // assertion.
  EXPECT_FALSE(ChangeImageFormat(invalid, ifGray8));
  EXPECT_THROW(ChangeImageFormat(s.Image, static_cast<TImageFormat>(5)), rtl::EAssertionFailed);
}

TEST(HalfFloat, Conversions) {
  struct TCase {
    float Value;
    std::uint16_t Half;
  };
  // 65536 overflows to infinity, 65504 is the largest finite half, 1.9996 rounds up to 2.0,
  // 5.96e-8 and 6.1e-5 are the smallest and largest subnormals, and 1e-10 flushes to zero.
  const TCase toHalf[] = {
      {1.0f, 0x3C00},       {65536.0f, 0x7C00},       {1.9996f, 0x4000},      {-2.0f, 0xC000},
      {0.0f, 0x0000},       {65504.0f, 0x7BFF},       {5.9604645e-8f, 0x0001}, {6.097555e-5f, 0x03FF},
      {1e-10f, 0x0000},     {std::numeric_limits<float>::infinity(), 0x7C00}, {0.5f, 0x3800},
  };
  for (const TCase& c : toHalf) EXPECT_EQ(SingleToHalf(c.Value), c.Half) << c.Value;
  // NaN keeps an all-ones exponent with a non-zero mantissa, so it does not become infinity.
  EXPECT_EQ(SingleToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x7C00, 0x7C00);
  EXPECT_NE(SingleToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x3FF, 0);
  EXPECT_FLOAT_EQ(HalfToSingle(0x0001), 5.9604645e-8f);
  EXPECT_FLOAT_EQ(HalfToSingle(0x03FF), 6.097555e-5f);
  EXPECT_FLOAT_EQ(HalfToSingle(0x3C00), 1.0f);
  EXPECT_TRUE(std::signbit(HalfToSingle(0x8000)));
  EXPECT_TRUE(std::isinf(HalfToSingle(0x7C00)));
  EXPECT_TRUE(std::isnan(HalfToSingle(0x7E00)));
  // Every non-negative finite half pattern survives a round trip through float unchanged.
  for (std::uint32_t h = 0; h < 0x7C00; ++h)
    ASSERT_EQ(SingleToHalf(HalfToSingle(static_cast<std::uint16_t>(h))), h) << h;
}

// --- block formats -----------------------------------------------------------------------

Bytes Decode(TImageFormat AFormat, const Bytes& ABlock) {
  TScoped s(MakeImage(4, 4, AFormat, ABlock));
  // Converts a 4×4 image of one block to the format's nearest plain format; EXPECT_TRUE is used
  // because gtest ASSERT macros need a void function.
  EXPECT_TRUE(ChangeImageFormat(s.Image, FindFormatDesc(AFormat)->SpecialNearestFormat));
  return BitsOf(s.Image);
}

TEST(BlockFormats, DXT1WithEqualEndpointsDecodesInThreeColourMode) {
  // c0 = c1 = pure red; texel 0 index 3, the rest index 0.
  const Bytes block = {0x00, 0xF8, 0x00, 0xF8, 0x03, 0x00, 0x00, 0x00};
  const Bytes pixels = Decode(ifDXT1, block);
  // Equal endpoints select three-colour mode, so texel 0 (index 3) gets alpha 0 and texel 1 (index
  // 0) decodes to opaque red.
  EXPECT_EQ(pixels[3], 0) << "index 3 is transparent";
  EXPECT_EQ(pixels[2], 255);
  EXPECT_EQ((Bytes(pixels.begin() + 4, pixels.begin() + 8)), (Bytes{0, 0, 255, 255}));
}

TEST(BlockFormats, IdenticalOpaqueTexelsEncodeAsEqualEndpoints) {
  Bytes texels;
  for (int k = 0; k < 16; ++k) texels.insert(texels.end(), {40, 80, 200, 255});
  TScoped s(MakeImage(4, 4, ifA8R8G8B8, texels));
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifDXT1));
  const Bytes b = BitsOf(s.Image);
  // A uniform block gets equal endpoints and all-zero index bytes.
  EXPECT_EQ(b[0] | b[1] << 8, b[2] | b[3] << 8);
  EXPECT_EQ((Bytes(b.begin() + 4, b.end())), (Bytes{0, 0, 0, 0}));
}

TEST(BlockFormats, DXT5AlphaRoundTrips) {
  Bytes texels;
  for (int k = 0; k < 16; ++k) texels.insert(texels.end(), {10, 20, 30, 200});
  TScoped s(MakeImage(4, 4, ifA8R8G8B8, texels));
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifDXT5));
  const Bytes b = BitsOf(s.Image);
  // For uniform alpha both alpha endpoints are 200, and decoding gives 200 in every texel.
  EXPECT_EQ(b[0], 200);
  EXPECT_EQ(b[1], 200);
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifA8R8G8B8));
  const Bytes back = BitsOf(s.Image);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(back[4 * k + 3], 200) << k;
}

TEST(BlockFormats, PlainImagesAreBroughtToWholeBlocks) {
  TScoped s(MakeImage(5, 3, ifA8R8G8B8));
  // 5×3 is padded to 8×4, two DXT1 blocks of 8 bytes.
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifDXT1));
  EXPECT_EQ(s.Image.Width, 8);
  EXPECT_EQ(s.Image.Height, 4);
  EXPECT_EQ(s.Image.Size, 16);
}

TEST(BlockFormats, BTCAndATICodecs) {
  TScoped flat(MakeImage(4, 4, ifGray8, Bytes(16, 90)));
  // A flat block stores 90 and zero bits, and decodes back to 90 everywhere.
  ASSERT_TRUE(ChangeImageFormat(flat.Image, ifBTC));
  EXPECT_EQ(BitsOf(flat.Image), (Bytes{90, 0, 0, 0}));
  ASSERT_TRUE(ChangeImageFormat(flat.Image, ifGray8));
  EXPECT_EQ(BitsOf(flat.Image), Bytes(16, 90));

  // Two 8-byte blocks: endpoints 255 and 0 with all indices 0 give red 255; endpoints 0 and 255
  // with all indices 7 give green through the a0 <= a1 fixed value.
  const Bytes ati2 = Decode(ifATI2N, {255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(ati2[4 * k + 0], 0) << "blue";
    EXPECT_EQ(ati2[4 * k + 3], 255) << "alpha";
    EXPECT_EQ(ati2[4 * k + 2], 255) << "red from the first block";
    EXPECT_EQ(ati2[4 * k + 1], 255) << "green: index 7 of a0 <= a1 is 255";
  }

  Bytes ramp;
  for (int k = 0; k < 16; ++k) ramp.push_back(static_cast<std::uint8_t>(k * 17));
  TScoped g(MakeImage(4, 4, ifGray8, ramp));
  ASSERT_TRUE(ChangeImageFormat(g.Image, ifATI1N));
  ASSERT_TRUE(ChangeImageFormat(g.Image, ifGray8));
  const Bytes back = BitsOf(g.Image);
  // ATI1N is lossy: a ramp in steps of 17 comes back within 19.
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(back[k], ramp[k], 19) << k;
}

TEST(BlockFormats, DXT3AndBlockToBlock) {
  Bytes texels;
  for (int k = 0; k < 16; ++k) texels.insert(texels.end(), {0, 0, 255, static_cast<std::uint8_t>(k * 17)});
  TScoped s(MakeImage(4, 4, ifA8R8G8B8, texels));
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifDXT3));
  // DXT3 converts straight to DXT5; alpha survives within 19 and red stays exactly 255.
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifDXT5));
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifA8R8G8B8));
  const Bytes back = BitsOf(s.Image);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(back[4 * k + 3], k * 17, 19) << k;
  for (int k = 0; k < 16; ++k) EXPECT_EQ(back[4 * k + 2], 255) << k;
}

TEST(BlockFormats, TransparentDXT1TexelsKeepAlphaZero) {
  Bytes texels;
  for (int k = 0; k < 16; ++k) texels.insert(texels.end(), {0, 255, 0, static_cast<std::uint8_t>(k < 8 ? 0 : 255)});
  TScoped s(MakeImage(4, 4, ifA8R8G8B8, texels));
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifDXT1));
  ASSERT_TRUE(ChangeImageFormat(s.Image, ifA8R8G8B8));
  const Bytes back = BitsOf(s.Image);
  // One-bit DXT1 alpha keeps the transparent half at 0 and the opaque half at 255, with green
  // intact there.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(back[4 * k + 3], k < 8 ? 0 : 255) << k;
  for (int k = 8; k < 16; ++k) EXPECT_EQ(back[4 * k + 1], 255) << k;
}

}  // namespace
