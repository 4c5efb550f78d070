// DDS and TGA files built by hand from the published layouts: every pixel format the reader
// maps, mip chains, cube maps and volumes, RLE, colour maps, origins and damaged files.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImagingTestSupport.h"
#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.IO.h"
#include "Norvale.Imaging.Operations.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "common/TestSupport.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"

using namespace Norvale;
using nvtest::AsBytes;
using nvtest::BitsOf;
using nvtest::Bytes;
using nvtest::MakeImage;
using nvtest::TGAFile;
using nvtest::TImages;
using nvtest::TScoped;

namespace {

// Writes AValue little-endian, low byte first, at AOffset..AOffset+3 of an existing buffer; it
// never grows AOut, so the caller must size it first (DDSFile allocates 128 bytes). Example:
// 0x1008 becomes 08 10 00 00.
void Put32(Bytes& AOut, std::size_t AOffset, std::uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AOut[AOffset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(AValue >> (8 * i));
}
// Reads the four bytes at AOffset as a little-endian value, the inverse of Put32. The caller must
// make sure four bytes exist there; the block-file test asserts at least 128 bytes before reading
// header fields.
std::uint32_t Get32(const Bytes& AIn, std::size_t AOffset) {
  return std::uint32_t(AIn[AOffset]) | std::uint32_t(AIn[AOffset + 1]) << 8 | std::uint32_t(AIn[AOffset + 2]) << 16 |
         std::uint32_t(AIn[AOffset + 3]) << 24;
}
// Packs four characters with the first in the lowest byte, so Put32 writes them to the file in
// string order. The array's fifth element is the terminating null and is ignored.
constexpr std::uint32_t CC(const char (&A)[5]) {
  return std::uint32_t(std::uint8_t(A[0])) | std::uint32_t(std::uint8_t(A[1])) << 8 |
         std::uint32_t(std::uint8_t(A[2])) << 16 | std::uint32_t(std::uint8_t(A[3])) << 24;
}

// A pixel-format record as DDSFile writes it at offsets 80 to 104: flags, FourCC, bit count, then
// the red, green, blue and alpha masks.
struct TDDSPixelFormat {
  // In the cases below, flag 0x4 goes with a FourCC and zero masks, and 0x40 or 0x41 goes with a
  // bit count and masks. For some float and 16-bit formats, FourCC holds a small number instead of
  // four characters; the case name says which format.
  std::uint32_t Flags, FourCC, Bits, R, G, B, A;
};

// A DDS file: signature, header and the data as given.
Bytes DDSFile(std::uint32_t AWidth, std::uint32_t AHeight, const TDDSPixelFormat& APF, const Bytes& AData,
              std::uint32_t AFlags = 0x81007, std::uint32_t APitchOrLinear = 0, std::uint32_t AMipMaps = 0,
              std::uint32_t ACaps1 = 0x1000, std::uint32_t ACaps2 = 0, std::uint32_t ADepth = 0) {
  // The header is 128 zero bytes: the 4-byte signature followed by the 124-byte header. Only the
  // fields set below are non-zero, and the data is appended as given, with nothing checking that
  // its size fits the header.
  Bytes f(128);
  Put32(f, 0, 0x20534444);
  // Header-size field, 124, the bytes after the signature.
  Put32(f, 4, 124);
  // The default 0x81007 differs from 0xA1007 (mip chains) only in bit 0x20000, which the
  // saved-chain test checks at this offset. It differs from 0x8A1007 (volumes) also in 0x800000.
  Put32(f, 8, AFlags);
  Put32(f, 12, AHeight);
  Put32(f, 16, AWidth);
  // Read as a linear size or a row pitch depending on the flags. The tight-pitch test passes 16
  // with 0x2100F, and the block tests pass overstated or zero linear sizes.
  Put32(f, 20, APitchOrLinear);
  Put32(f, 24, ADepth);
  Put32(f, 28, AMipMaps);
  // Size of the pixel-format record, 32 bytes, which is seven fields plus this one.
  Put32(f, 76, 32);
  Put32(f, 80, APF.Flags);
  Put32(f, 84, APF.FourCC);
  Put32(f, 88, APF.Bits);
  Put32(f, 92, APF.R);
  Put32(f, 96, APF.G);
  Put32(f, 100, APF.B);
  Put32(f, 104, APF.A);
  // Caps1: the texture-cap test passes 0 here instead of the default 0x1000, and chains and cubes
  // add 0x8 and 0x400000.
  Put32(f, 108, ACaps1);
  // Caps2: 0xFE00 for a full cube, 0x200 alone for a cube without faces, 0x200000 for a volume.
  Put32(f, 112, ACaps2);
  f.insert(f.end(), AData.begin(), AData.end());
  return f;
}

// Shared pixel formats. PFARGB has an alpha mask and flag 0x41; PFRGB24 keeps blue in the low
// byte; PFGray8 uses flag 0x20000 with an 8-bit mask.
const TDDSPixelFormat PFDXT1{0x4, CC("DXT1"), 0, 0, 0, 0, 0};
const TDDSPixelFormat PFDXT5{0x4, CC("DXT5"), 0, 0, 0, 0, 0};
const TDDSPixelFormat PFARGB{0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
const TDDSPixelFormat PFRGB24{0x40, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0};
const TDDSPixelFormat PFGray8{0x20000, 0, 8, 0xFF, 0, 0, 0};

// DXT1 blocks for an image of AW x AH pixels: four opaque colours (first colour above the
// second), varied indexes; ASeed varies the colours.
Bytes DXT1Blocks(std::uint32_t AW, std::uint32_t AH, std::uint32_t ASeed = 0) {
  // Emits ceil(AW/4) * ceil(AH/4) blocks of 8 bytes each: two 16-bit colours, then four index
  // bytes. For example, 129 x 66 gives 33 * 17 = 561 blocks, or 4488 bytes.
  Bytes out;
  // ASeed only shifts the counter, so the block count stays the same while the contents change.
  // The chain test seeds each level with level * 1000 so that the levels differ.
  for (std::uint32_t i = ASeed; i < ASeed + (AW + 3) / 4 * ((AH + 3) / 4); ++i) {
    // c0 always has bit 15 set and c1 stays below 0x7FFF, so c0 > c1. For i = 1: c0 = 0x8000 + 531
    // = 0x8213 and c1 = 97.
    const std::uint16_t c0 = static_cast<std::uint16_t>(0x8000 + i * 531 % 0x7FFF), c1 = static_cast<std::uint16_t>(i * 97 % 0x7FFF);
    out.insert(out.end(), {static_cast<std::uint8_t>(c0), static_cast<std::uint8_t>(c0 >> 8), static_cast<std::uint8_t>(c1),
                           static_cast<std::uint8_t>(c1 >> 8)});
    // Index bytes are i * 29 + k * 71 truncated to 8 bits, so neighbouring blocks pick different
    // colours.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(i * 29 + k * 71));
  }
  return out;
}

// Saves into a memory stream and returns a copy of its bytes. A failed save is recorded as a test
// failure, but the bytes written so far are still returned, so the caller's checks run on them.
Bytes Saved(TImageFileFormat& AFormat, const TDynImageDataArray& AImages) {
  rtl::TMemoryStream stream;
  EXPECT_TRUE(AFormat.SaveToStream(stream, AImages));
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Loads from the buffer into AImages.List and passes on the format's own result. A damaged file
// may raise instead of returning false, and callers use nvtest::MessageOf for those cases.
bool Load(TImageFileFormat& AFormat, const Bytes& AFile, TImages& AImages) {
  return AFormat.LoadFromMemory(AFile.data(), static_cast<std::int64_t>(AFile.size()), AImages.List);
}

// --- DDS ---------------------------------------------------------------------------------

TEST(DDS, ADXT1MipChainLoadsNineImagesWithWholeBlocks) {
  // Level sizes for 256 x 256 DXT1 are 64 * 64 blocks * 8 = 32768 bytes, then a quarter each step
  // down to 4 x 4 (8 bytes). The 2 x 2 and 1 x 1 levels still take one whole 8-byte block each,
  // which gives the three trailing 8s and nine levels.
  const Bytes data(32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8, 0x55);
  // Mip flag, linear size of level 0, nine levels, and the caps for a complex, mipmapped texture.
  const Bytes file = DDSFile(256, 256, PFDXT1, data, 0xA1007, 32768, 9, 0x401008);
  TDDSFileFormat dds;
  TImages images;
  ASSERT_TRUE(Load(dds, file, images));
  ASSERT_EQ(images.List.size(), 9u);
  EXPECT_EQ(dds.LoadedMipMapCount(), 9);
  EXPECT_EQ(images[1].Width, 128);
  // The 2 x 2 and 1 x 1 levels report a 4 x 4 size and 8 bytes because block images are held at
  // whole-block dimensions.
  for (std::size_t i : {7u, 8u}) {
    EXPECT_EQ(images[i].Width, 4);
    EXPECT_EQ(images[i].Height, 4);
    EXPECT_EQ(images[i].Size, 8);
  }
}

TEST(DDS, ACubeMapRoundTripWritesAllFaceBits) {
  // Six faces of 16 pixels at 4 bytes each, 384 bytes. The first byte of every pixel is face * 40,
  // so face 5 reads 200.
  Bytes data;
  for (int face = 0; face < 6; ++face)
    for (int i = 0; i < 16; ++i) data.insert(data.end(), {static_cast<std::uint8_t>(face * 40), 1, 2, 255});
  // The linear-size field of 64 is one face's bytes. Caps2 0xFE00 is the cube bit with all face
  // bits set.
  const Bytes file = DDSFile(4, 4, PFARGB, data, 0x81007, 64, 0, 0x1008, 0xFE00);
  TDDSFileFormat dds;
  TImages images;
  ASSERT_TRUE(Load(dds, file, images));
  ASSERT_EQ(images.List.size(), 6u);
  EXPECT_TRUE(dds.LoadedCubeMap());
  // A cube reports its six faces as its depth.
  EXPECT_EQ(dds.LoadedDepth(), 6);
  EXPECT_EQ(static_cast<std::uint8_t*>(images[5].Bits)[0], 200);
  // The save settings must be set before saving so that the written header carries the cube bits,
  // which are checked at offsets 112 and 108.
  dds.SetSaveCubeMap(true);
  dds.SetSaveDepth(6);
  const Bytes out = Saved(dds, images.List);
  EXPECT_EQ(Get32(out, 112), 0xFE00u);
  EXPECT_EQ(Get32(out, 108), 0x1008u);
  TImages again;
  ASSERT_TRUE(Load(dds, out, again));
  ASSERT_EQ(again.List.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(BitsOf(again[i]), BitsOf(images[i])) << i;
}

TEST(DDS, AVolumeLoadsItsSlicesLevelAfterLevel) {
  Bytes data;
  // Level 0 holds 4 slices of 4 x 4 (64 bytes), level 1 holds 2 slices of 2 x 2 (8 bytes) and
  // level 2 holds 1 slice of 1 x 1 (1 byte), 73 bytes in all. Each byte's value is its offset.
  for (int i = 0; i < 4 * 16 + 2 * 4 + 1; ++i) data.push_back(static_cast<std::uint8_t>(i));
  // Depth 4 with the depth flag, three levels, and the volume bit in Caps2.
  const Bytes file = DDSFile(4, 4, PFGray8, data, 0x8A1007, 16, 3, 0x401008, 0x200000, 4);
  TDDSFileFormat dds;
  TImages images;
  ASSERT_TRUE(Load(dds, file, images));
  // Images are ordered level by level, with each level's slices together: 4 + 2 + 1 = 7.
  ASSERT_EQ(images.List.size(), 7u);
  EXPECT_TRUE(dds.LoadedVolume());
  EXPECT_EQ(dds.LoadedDepth(), 4);
  // images[4] is the first slice of level 1. images[6] is the only slice of level 2, and its byte
  // sits at offset 64 + 8 = 72.
  EXPECT_EQ(images[4].Width, 2);
  EXPECT_EQ(images[6].Width, 1);
  EXPECT_EQ(static_cast<std::uint8_t*>(images[6].Bits)[0], 72);
  dds.SetSaveVolume(true);
  dds.SetSaveDepth(4);
  // With depth and level count set as loaded, the saved data must match the input byte for byte.
  dds.SetSaveMipMapCount(3);
  const Bytes out = Saved(dds, images.List);
  EXPECT_EQ(Get32(out, 112), 0x200000u);
  EXPECT_EQ(Get32(out, 24), 4u);
  EXPECT_EQ(Bytes(out.begin() + 128, out.end()), data);
}

TEST(DDS, ThirtyTwoBitRGBWithBlueMaskInTheRedPlaceIsExchanged) {
  // A 32-bit RGB format whose red mask is the low byte, stored as 10, 20, 30. X8R8G8B8 keeps blue
  // in byte 0, so the loader swaps the channels, putting 30 in byte 0 and 10 in byte 2.
  const Bytes file = DDSFile(1, 1, {0x40, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0}, {10, 20, 30, 0});
  TDDSFileFormat dds;
  TImages images;
  ASSERT_TRUE(Load(dds, file, images));
  EXPECT_EQ(images[0].Format, ifX8R8G8B8);
  const Bytes bits = BitsOf(images[0]);
  EXPECT_EQ(bits[0], 30);
  EXPECT_EQ(bits[2], 10);
}

TEST(DDS, TwentyFourBitRGBFollowsItsMasks) {
  // Each case gives a 24-bit mask layout and the bytes expected after conversion to A8R8G8B8,
  // which is stored as B, G, R, A.
  const struct {
    const char* Name;
    std::uint32_t R, G, B;
    Bytes Expected;  // A8R8G8B8 bytes of the stored 10, 20, 30
  } cases[] = {
      {"B, G, R stored", 0xFF0000, 0xFF00, 0xFF, {10, 20, 30, 255}},
      {"R, G, B stored", 0xFF, 0xFF00, 0xFF0000, {30, 20, 10, 255}},
  };
  // PFRGB24's layout keeps blue first, so the stored 10, 20, 30 come out as B = 10 and R = 30.
  // With the red mask in the low byte, red is 10 and the bytes reverse.
  for (const auto& c : cases) {
    TDDSFileFormat dds;
    TImages images;
    ASSERT_TRUE(Load(dds, DDSFile(1, 1, {0x40, 0, 24, c.R, c.G, c.B, 0}, {10, 20, 30}), images)) << c.Name;
    EXPECT_EQ(images[0].Format, ifR8G8B8) << c.Name;
    // Both layouts load as R8G8B8 and are converted so that one A8R8G8B8 expectation compares
    // them, with alpha filled as 255.
    ASSERT_TRUE(ChangeImageFormat(images[0], ifA8R8G8B8));
    EXPECT_EQ(BitsOf(images[0]), c.Expected) << c.Name;
  }
}

TEST(DDS, BlockLevelsTakeTheSizeOfTheirDimensions) {
  // 8 x 8 DXT1 with three levels (32 + 8 + 8 bytes), each level's blocks filled with its number;
  // the header's linear size overstates level 0.
  Bytes data(32, 1);
  // Level 1 (4 x 4) and level 2 (2 x 2) each take one 8-byte block.
  data.insert(data.end(), 8, 2);
  data.insert(data.end(), 8, 3);
  // Exact (32), absent (0), slightly over (33) and far over (64, 100000) linear sizes. Each must
  // leave the levels sized by their dimensions, so every level's bytes still equal its number.
  for (std::uint32_t linear : {32u, 0u, 33u, 64u, 100000u}) {
    TDDSFileFormat dds;
    TImages images;
    ASSERT_TRUE(Load(dds, DDSFile(8, 8, PFDXT1, data, 0xA1007, linear, 3, 0x401008), images)) << linear;
    ASSERT_EQ(images.List.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(BitsOf(images[i]), Bytes(images[i].Size, static_cast<std::uint8_t>(i + 1))) << linear;
  }
}

// A block image of any size keeps its whole blocks and the size it was made with; converted to a
// plain format it has that size.
TEST(DDS, BlockImagesKeepTheFileSizeBesideTheirBlocks) {
  // Each case gives a part-block size, a block format and its bytes per 4 x 4 block, 8 for DXT1
  // and ATI1 and 16 for DXT5 and ATI2.
  const struct {
    std::uint32_t W, H;
    TDDSPixelFormat PF;
    std::size_t BlockBytes;
  } cases[] = {{129, 66, PFDXT1, 8},
               {1, 1, PFDXT1, 8},
               {6, 5, {0x4, CC("DXT5"), 0, 0, 0, 0, 0}, 16},
               {7, 3, {0x4, CC("ATI1"), 0, 0, 0, 0, 0}, 8},
               {3, 7, {0x4, CC("ATI2"), 0, 0, 0, 0, 0}, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H));
    // Block counts round up. For example, 129 x 66 gives bw = 33 and bh = 17, and the image is
    // held as 132 x 68.
    const std::uint32_t bw = (c.W + 3) / 4, bh = (c.H + 3) / 4;
    Bytes data;
    // The non-repeating byte pattern makes any misplaced or dropped block show up in the
    // comparison.
    for (std::uint32_t i = 0; i < bw * bh * c.BlockBytes; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
    TDDSFileFormat dds;
    TImages images;
    ASSERT_TRUE(Load(dds, DDSFile(c.W, c.H, c.PF, data), images));
    TImageData& image = images[0];
    EXPECT_EQ(image.Width, static_cast<std::int32_t>(bw * 4));
    EXPECT_EQ(image.Height, static_cast<std::int32_t>(bh * 4));
    EXPECT_EQ(BitsOf(image), data);
    std::int32_t w = 0, h = 0;
    // The true size keeps the file's 129 x 66 while Width and Height hold the block-rounded size.
    ImageTrueSize(image, w, h);
    EXPECT_EQ(w, static_cast<std::int32_t>(c.W));
    EXPECT_EQ(h, static_cast<std::int32_t>(c.H));
    // The whole blocks, decoded, are the reference for the texels inside the file's size.
    TScoped whole;
    ASSERT_TRUE(DuplicateImage(image, whole.Image));
    // Clearing the true size on the duplicate makes its conversion decode the whole block grid,
    // for example 132 x 68. That grid is the reference.
    whole.Image.TrueWidth = whole.Image.TrueHeight = 0;
    ASSERT_TRUE(ChangeImageFormat(whole.Image, ifA8R8G8B8));
    ASSERT_EQ(whole.Image.Width, image.Width);
    // Work that goes through a plain format and back, and other block formats, keep the size.
    for (int step = 0; step < 3; ++step) {
      TScoped copy;
      ASSERT_TRUE(DuplicateImage(image, copy.Image));
      // Three operations are checked. A channel exchange and a row inversion pass through a plain
      // format. A block-to-block conversion sends DXT5 to DXT1 and every other format to DXT5.
      // Each must keep the block width and the true size.
      const bool done = step == 0   ? ExchangeChannels(copy.Image, ChannelRed, ChannelBlue)
                        : step == 1 ? InvertRowOrder(copy.Image)
                                    : ChangeImageFormat(copy.Image, image.Format == ifDXT5 ? ifDXT1 : ifDXT5);
      EXPECT_TRUE(done) << step;
      EXPECT_EQ(copy.Image.Width, image.Width) << step;
      ImageTrueSize(copy.Image, w, h);
      EXPECT_EQ(w, static_cast<std::int32_t>(c.W)) << step;
      EXPECT_EQ(h, static_cast<std::int32_t>(c.H)) << step;
    }
    // Converting the original to a plain format crops it to its true size.
    ASSERT_TRUE(ChangeImageFormat(image, ifA8R8G8B8));
    ASSERT_EQ(image.Width, static_cast<std::int32_t>(c.W));
    ASSERT_EQ(image.Height, static_cast<std::int32_t>(c.H));
    const Bytes plain = BitsOf(image), reference = BitsOf(whole.Image);
    // Each cropped row is compared with the first c.W pixels of the matching reference row, whose
    // stride is the block width. For 129 x 66, row y of the crop starts at byte y * 516 and the
    // reference row starts at y * 528.
    for (std::uint32_t y = 0; y < c.H; ++y)
      ASSERT_EQ(Bytes(plain.begin() + y * c.W * 4, plain.begin() + (y + 1) * c.W * 4),
                Bytes(reference.begin() + y * whole.Image.Width * 4, reference.begin() + (y * whole.Image.Width + c.W) * 4))
          << "row " << y;
  }
}

TEST(DDS, HandMadeFilesOfEveryOtherPixelFormat) {
  struct TCase {
    // Name, pixel format, side length (the image is W x W), data, the expected loaded format, and
    // the first pixel after conversion.
    const char* Name;
    TDDSPixelFormat PF;
    std::uint32_t W;
    Bytes Data;
    TImageFormat Format;
    // That is B, G, R, A in memory. For example, the R5G6B5 value 0xF800 fills only the red mask
    // and so gives {0, 0, 255, 255}.
    Bytes FirstPixel;  // as A8R8G8B8
  };
  // One 16-byte block for the 4 x 4 DXT3 case.
  const Bytes dxt3 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0};
  const TCase cases[] = {
      {"X8R8G8B8", {0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0}, 1, {10, 20, 30, 99}, ifX8R8G8B8, {10, 20, 30, 255}},
      {"R5G6B5", {0x40, 0, 16, 0xF800, 0x07E0, 0x001F, 0}, 1, AsBytes<std::uint16_t>({0xF800}), ifR5G6B5, {0, 0, 255, 255}},
      {"X1R5G5B5", {0x40, 0, 16, 0x7C00, 0x03E0, 0x001F, 0}, 1, AsBytes<std::uint16_t>({0x03E0}), ifX1R5G5B5, {0, 255, 0, 255}},
      {"X4R4G4B4", {0x40, 0, 16, 0x0F00, 0x00F0, 0x000F, 0}, 1, AsBytes<std::uint16_t>({0x000F}), ifX4R4G4B4, {255, 0, 0, 255}},
      {"A1R5G5B5", {0x41, 0, 16, 0x7C00, 0x03E0, 0x001F, 0x8000}, 1, AsBytes<std::uint16_t>({0x801F}), ifA1R5G5B5, {255, 0, 0, 255}},
      {"A4R4G4B4", {0x41, 0, 16, 0x0F00, 0x00F0, 0x000F, 0xF000}, 1, AsBytes<std::uint16_t>({0xF0F0}), ifA4R4G4B4, {0, 255, 0, 255}},
      {"R3G3B2", {0x40, 0, 8, 0xE0, 0x1C, 0x03, 0}, 1, {0xE0}, ifR3G3B2, {0, 0, 255, 255}},
      {"Gray16", {0x20000, 0, 16, 0xFFFF, 0, 0, 0}, 1, AsBytes<std::uint16_t>({0x8080}), ifGray16, {128, 128, 128, 255}},
      {"A8Gray8", {0x20001, 0, 16, 0xFF, 0, 0, 0xFF00}, 1, {90, 40}, ifA8Gray8, {90, 90, 90, 40}},
      {"A16B16G16R16", {0x4, 36, 0, 0, 0, 0, 0}, 1, AsBytes<std::uint16_t>({65535, 0, 0, 65535}), ifA16B16G16R16, {0, 0, 255, 255}},
      {"R32F", {0x4, 114, 0, 0, 0, 0, 0}, 1, AsBytes<float>({0.5f}), ifR32F, {0, 0, 127, 255}},
      {"A32B32G32R32F", {0x4, 116, 0, 0, 0, 0, 0}, 1, AsBytes<float>({1, 0, 0, 1}), ifA32B32G32R32F, {0, 0, 255, 255}},
      {"R16F", {0x4, 111, 0, 0, 0, 0, 0}, 1, AsBytes<std::uint16_t>({0x3C00}), ifR16F, {0, 0, 255, 255}},
      {"A16B16G16R16F", {0x4, 113, 0, 0, 0, 0, 0}, 1, AsBytes<std::uint16_t>({0, 0x3C00, 0, 0x3C00}), ifA16B16G16R16F, {0, 255, 0, 255}},
      {"DXT3", {0x4, CC("DXT3"), 0, 0, 0, 0, 0}, 4, dxt3, ifDXT3, {0, 0, 255, 255}},
      {"ATI1", {0x4, CC("ATI1"), 0, 0, 0, 0, 0}, 4, {200, 100, 0, 0, 0, 0, 0, 0}, ifATI1N, {200, 200, 200, 255}},
      {"ATI2", {0x4, CC("ATI2"), 0, 0, 0, 0, 0}, 4, {50, 0, 0, 0, 0, 0, 0, 0, 150, 0, 0, 0, 0, 0, 0, 0}, ifATI2N, {0, 150, 50, 255}},
      {"bump 32-bit", {0x40000, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0}, 1, {10, 20, 30, 0}, ifX8R8G8B8, {30, 20, 10, 255}},
      {"bump luminance 64", {0x80000, 0, 64, 0, 0, 0, 0}, 1, AsBytes<std::uint16_t>({0, 65535, 0, 65535}), ifA16B16G16R16, {0, 255, 0, 255}},
  };
  // One format object serves every case, so load and save settings carry from case to case.
  TDDSFileFormat dds;
  for (const TCase& c : cases) {
    // Block formats use W = 4, so each case is exactly one block.
    const Bytes file = DDSFile(c.W, c.W, c.PF, c.Data);
    TImages images;
    ASSERT_TRUE(Load(dds, file, images)) << c.Name;
    EXPECT_EQ(images[0].Format, c.Format) << c.Name;
    ASSERT_TRUE(ChangeImageFormat(images[0], ifA8R8G8B8));
    const Bytes bits = BitsOf(images[0]);
    EXPECT_EQ(Bytes(bits.begin(), bits.begin() + 4), c.FirstPixel) << c.Name;
    // What loads saves back to the same pixel format family and loads the same.
    TImages copy;
    ASSERT_TRUE(Load(dds, file, copy));
    TImages again;
    ASSERT_TRUE(Load(dds, Saved(dds, copy.List), again)) << c.Name;
    EXPECT_EQ(BitsOf(again[0]), BitsOf(copy[0])) << c.Name;
  }
}

TEST(DDS, LevelsAfterTheFirstUseTheTightPitch) {
  // 5 x 5 R8G8B8 with three levels and the pitch flag: the first level's pitch is padded to
  // 16 bytes, the others are tight (6 and 3 bytes).
  Bytes data;
  // Five rows of 15 pixel bytes, each followed by one pad byte 0xEE, make the 16-byte pitch of
  // level 0. Level 1 (2 x 2 x 3 = 12 bytes) and level 2 (3 bytes) follow with no padding.
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 15; ++x) data.push_back(static_cast<std::uint8_t>(y * 15 + x));
    data.push_back(0xEE);
  }
  for (int i = 0; i < 12; ++i) data.push_back(static_cast<std::uint8_t>(100 + i));
  for (int i = 0; i < 3; ++i) data.push_back(static_cast<std::uint8_t>(200 + i));
  const Bytes file = DDSFile(5, 5, PFRGB24, data, 0x2100F, 16, 3, 0x401008);
  TDDSFileFormat dds;
  TImages images;
  ASSERT_TRUE(Load(dds, file, images));
  ASSERT_EQ(images.List.size(), 3u);
  // Byte 15 is the first byte of row 1, which is 15. It would be 0xEE if the pad byte of row 0
  // were kept.
  EXPECT_EQ(BitsOf(images[0])[15], 15);
  // Level 1 must be read tightly. Using the 16-byte pitch here would run past its 12 bytes.
  EXPECT_EQ(BitsOf(images[1]), (Bytes{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}));
  EXPECT_EQ(BitsOf(images[2]), (Bytes{200, 201, 202}));
}

TEST(DDS, AFileWithoutTheTextureCapIsRejected) {
  // Caps1 is zero, so the texture cap is missing.
  const Bytes file = DDSFile(1, 1, PFGray8, {1}, 0x81007, 0, 0, 0);
  TDDSFileFormat dds;
  TImages images;
  // The load is expected to raise. The captured message must say the data is not a valid image of
  // this format.
  const std::string message = nvtest::MessageOf([&] { Load(dds, file, images); });
  EXPECT_NE(message.find("does not contain valid image in \"DirectDraw Surface\" format"), std::string::npos) << message;
}

TEST(DDS, SavingAChainRescalesMisSizedLevels) {
  TImages images;
  images.List.push_back(MakeImage(64, 64, ifA8R8G8B8, Bytes(64 * 64 * 4, 10)));
  images.List.push_back(MakeImage(32, 32, ifA8R8G8B8, Bytes(32 * 32 * 4, 20)));
  // The third level is 20 x 20, not half of 32. Saving rescales it to 16 x 16.
  images.List.push_back(MakeImage(20, 20, ifA8R8G8B8, Bytes(20 * 20 * 4, 30)));
  TDDSFileFormat dds;
  const Bytes out = Saved(dds, images.List);
  // Level count 3 at offset 28, and the mip-count bit set in the flags at offset 8.
  EXPECT_EQ(Get32(out, 28), 3u);
  EXPECT_EQ(Get32(out, 8) & 0x20000, 0x20000u);
  // 128 + (4096 + 1024 + 256) * 4 = 21632 bytes, so the 20 x 20 level is written at 16 x 16.
  EXPECT_EQ(out.size(), 128u + (64 * 64 + 32 * 32 + 16 * 16) * 4);
  TImages again;
  ASSERT_TRUE(Load(dds, out, again));
  ASSERT_EQ(again.List.size(), 3u);
  EXPECT_EQ(again[2].Width, 16);
  // The integer path truncates: a flat level may come out one below.
  for (std::uint8_t b : BitsOf(again[2])) ASSERT_NEAR(b, 30, 1);
}

TEST(DDS, AnIndexedImageIsWrittenAsA8R8G8B8) {
  TImages images;
  // 2 x 2 indexed image using entries 0 and 1.
  images.List.push_back(MakeImage(2, 2, ifIndex8, {0, 1, 1, 0}));
  // Make(1, 2, 3, 4) ends up as bytes 1, 2, 3, 4 in the saved pixels, so its arguments follow
  // memory order.
  images[0].Palette[1] = TColor32Rec::Make(1, 2, 3, 4);
  TDDSFileFormat dds;
  const Bytes out = Saved(dds, images.List);
  // The save writes a 32-bit format with an alpha mask.
  EXPECT_EQ(Get32(out, 80), 0x41u);
  EXPECT_EQ(Get32(out, 88), 32u);
  EXPECT_EQ(Get32(out, 104), 0xFF000000u);
  // Bytes 132 to 135 are pixel 1, the palette entry 1 set above, written right after the 128-byte
  // header and pixel 0.
  EXPECT_EQ(Bytes(out.begin() + 132, out.begin() + 136), (Bytes{1, 2, 3, 4}));
}

TEST(DDS, DamagedFilesGiveClearErrors) {
  // Raises is true when the load must raise with a clear message, and false when it must just
  // return false. In both cases no image may remain in the list.
  struct TCase {
    const char* Name;
    Bytes File;
    bool Raises;  // else the load answers False
  };
  // Cut to 100 bytes, short of the 128-byte header.
  Bytes truncatedHeader = DDSFile(4, 4, PFGray8, {});
  truncatedHeader.resize(100);
  // Cases, in order: 30000 x 30000 ARGB would need 3.6e9 bytes, not 64. A 4 x 4 image has only
  // three levels, not 20. Six cube faces need 96 bytes, not 16. Depth 64 needs 1024 bytes, not 40.
  // A pitch of 2 is below one 12-byte row. 63 bytes is one short of 64. 31 bytes is one short of
  // the four 8-byte blocks. An unknown FourCC and an unusable 16-bit mask only return false.
  const TCase cases[] = {
      {"truncated header", truncatedHeader, true},
      {"huge width", DDSFile(0xFFFFFFFF, 4, PFGray8, Bytes(16)), true},
      {"zero height", DDSFile(4, 0, PFGray8, Bytes(16)), true},
      {"huge image, little data", DDSFile(30000, 30000, PFARGB, Bytes(64)), true},
      {"mip count above the levels", DDSFile(4, 4, PFGray8, Bytes(64), 0xA1007, 16, 20, 0x401008), true},
      {"cube faces beyond the data", DDSFile(4, 4, PFGray8, Bytes(16), 0x81007, 16, 0, 0x1008, 0xFE00), true},
      {"cube without faces", DDSFile(4, 4, PFGray8, Bytes(16), 0x81007, 16, 0, 0x1008, 0x200), true},
      {"volume of 2^31 slices", DDSFile(4, 4, PFGray8, Bytes(16), 0x881007, 16, 0, 0x1008, 0x200000, 0x80000000u), true},
      {"volume beyond the data", DDSFile(4, 4, PFGray8, Bytes(40), 0x881007, 16, 0, 0x1008, 0x200000, 64), true},
      {"pitch below one row", DDSFile(4, 4, PFRGB24, Bytes(48), 0x100F, 2), true},
      {"data ends early", DDSFile(4, 4, PFARGB, Bytes(63)), true},
      {"DXT data ends early", DDSFile(8, 8, PFDXT1, Bytes(31)), true},
      {"unknown FourCC", DDSFile(4, 4, {0x4, CC("DXT2"), 0, 0, 0, 0, 0}, Bytes(16)), false},
      {"16-bit masks of nothing", DDSFile(1, 1, {0x40, 0, 16, 1, 2, 4, 0}, Bytes(2)), false},
  };
  // One format object for every case, so a failure must not leave state that changes the next
  // case.
  TDDSFileFormat dds;
  for (const TCase& c : cases) {
    TImages images;
    if (c.Raises) {
      const std::string message = nvtest::MessageOf([&] { Load(dds, c.File, images); });
      EXPECT_NE(message.find("Error while loading images from memory"), std::string::npos) << c.Name << ": " << message;
      EXPECT_TRUE(message.find("Damaged DDS file") != std::string::npos ||
                  message.find("does not contain valid image") != std::string::npos)
          << c.Name << ": " << message;
    } else {
      EXPECT_FALSE(Load(dds, c.File, images)) << c.Name;
    }
    EXPECT_TRUE(images.List.empty()) << c.Name;
  }
}

// Inputs the fuzzers found: each loads cleanly or is refused with a clear error.
TEST(ImagingFuzzFindings, LoadCleanlyOrGiveClearErrors) {
  // Fixture folder under the test directory given by NV_FORMATS_TEST_DIR.
  const std::filesystem::path folder = std::filesystem::path(NV_FORMATS_TEST_DIR) / "fixtures" / "imaging";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    const Bytes file = nvtest::ReadFile(entry.path().string());
    // The format is chosen from the file's name, and every fixture must match one.
    TImageFileFormat* format = FindImageFileFormatByName(entry.path().string());
    ASSERT_NE(format, nullptr) << entry.path();
    TImages images;
    try {
      // Two outcomes pass: a load that returns true with valid images, or an EImagingError with an
      // empty list. A load that returns false without raising is not checked further.
      if (Load(*format, file, images)) {
        EXPECT_TRUE(AreImagesValid(images.List)) << entry.path();
        // Saved as the fuzz targets save what loads.
        std::vector<std::uint8_t> saved(file.size() * 2 + 4096);
        std::int64_t size = static_cast<std::int64_t>(saved.size());
        format->SaveToMemory(saved.data(), size, images.List);
        // Every loaded image must also convert to A8R8G8B8.
        for (TImageData& image : images.List) EXPECT_TRUE(ChangeImageFormat(image, ifA8R8G8B8)) << entry.path();
      }
    } catch (const EImagingError& e) {
      EXPECT_TRUE(images.List.empty()) << entry.path();
      EXPECT_NE(std::string(e.what()).find("Error while loading images from memory"), std::string::npos) << e.what();
    }
  }
  // Guards against an empty fixture folder passing without checking anything.
  EXPECT_GT(files, 0);
}

// --- TGA ---------------------------------------------------------------------------------

Bytes Footer() {
  // 26 bytes: eight zero bytes, the 17-character signature, and a closing null.
  const std::string footer = std::string(8, '\0') + "TRUEVISION-XFILE." + std::string(1, '\0');
  return Bytes(footer.begin(), footer.end());
}

TEST(TGA, RowEncoding) {
  struct TCase {
    Bytes Row;
    Bytes Packets;
  };
  // Packet headers have the high bit set for a run, and the low seven bits hold the count minus
  // one. For example, 130 Zs give a run of 128 (0xFF) and a run of 2 (0x81). The other cases pin
  // down how the encoder splits raw and run packets.
  const TCase cases[] = {
      {{'A', 'A', 'A', 'B', 'C'}, {0x82, 'A', 0x00, 'B', 0x00, 'C'}},
      {{'A', 'B', 'C'}, {0x01, 'A', 'B', 0x00, 'C'}},
      {{'A', 'B', 'B'}, {0x00, 'A', 0x81, 'B'}},
      {{'A'}, {0x00, 'A'}},
      {Bytes(130, 'Z'), {0xFF, 'Z', 0x81, 'Z'}},
  };
  for (const TCase& c : cases) {
    Bytes out;
    TTargaFileFormat::EncodeTargaRLE(c.Row.data(), static_cast<std::int32_t>(c.Row.size()), 1, out);
    EXPECT_EQ(out, c.Packets);
  }
}

TEST(TGA, TheOriginBitDecidesTheFlip) {
  // Four 32-bit pixels with every channel equal to the pixel's number, so the first byte names the
  // pixel.
  const Bytes pixels = {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255};
  struct TCase {
    // The TGA image-descriptor byte. Bit 5 (0x20) is top-down, and the low four bits are the
    // alpha-bit count.
    int Descriptor;
    int TopLeft;  // the stored pixel that lands top left
  };
  // Bit 4 also stores each row right to left.
  for (const TCase& c : {TCase{8, 3}, TCase{40, 1}, TCase{0x0F, 3}, TCase{0x1F, 4}, TCase{0x30, 2}}) {
    TTargaFileFormat tga;
    TImages images;
    ASSERT_TRUE(Load(tga, TGAFile(2, 2, 2, 32, c.Descriptor, pixels), images));
    EXPECT_EQ(images[0].Format, ifA8R8G8B8);
    EXPECT_EQ(BitsOf(images[0])[0], c.TopLeft) << "descriptor " << c.Descriptor;
  }
}

TEST(TGA, RightToLeftRowsAreMirrored) {
  const struct {
    // TGA image type (3 gray, 11 RLE gray, 2 true colour), bits per pixel and descriptor, for a 3
    // x 2 image.
    int Type, Depth, Descriptor;
    Bytes Data;
    Bytes Expected;  // top row first, left to right
  } cases[] = {
      // 3 x 2 gray: rows 1 2 3 / 4 5 6 as stored
      {3, 8, 0x30, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {3, 8, 0x10, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}},
      {11, 8, 0x30, {0x02, 1, 2, 3, 0x82, 4}, {3, 2, 1, 4, 4, 4}},
      {2, 24, 0x30, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6},
       {3, 3, 3, 2, 2, 2, 1, 1, 1, 6, 6, 6, 5, 5, 5, 4, 4, 4}},
  };
  for (const auto& c : cases) {
    TTargaFileFormat tga;
    TImages images;
    ASSERT_TRUE(Load(tga, TGAFile(c.Type, 3, 2, c.Depth, c.Descriptor, c.Data), images));
    EXPECT_EQ(BitsOf(images[0]), c.Expected) << "type " << c.Type << " descriptor " << c.Descriptor;
  }
}

// The descriptor's alpha-bit count, not bit 15 of the data, says whether 16-bit pixels and
// colour-map entries carry alpha.
TEST(TGA, SixteenBitAlphaFollowsTheDescriptor) {
  const struct {
    // Type and descriptor for a 2 x 1 16-bit image, the format it must load as, and the alpha of
    // each pixel after conversion.
    const char* Name;
    int Type, Descriptor;
    Bytes Data;
    TImageFormat Format;
    Bytes Alpha;  // of the two pixels
  } cases[] = {
      {"no alpha bits", 2, 0x20, AsBytes<std::uint16_t>({0xFFFF, 0x001F}), ifX1R5G5B5, {255, 255}},
      {"no alpha bits, bottom-up", 2, 0x00, AsBytes<std::uint16_t>({0x801F, 0x001F}), ifX1R5G5B5, {255, 255}},
      {"no alpha bits, RLE", 10, 0x20, {0x01, 0xFF, 0xFF, 0x1F, 0x00}, ifX1R5G5B5, {255, 255}},
      {"one alpha bit", 2, 0x21, AsBytes<std::uint16_t>({0xFFFF, 0x001F}), ifA1R5G5B5, {255, 0}},
      {"one alpha bit, RLE", 10, 0x21, {0x01, 0xFF, 0xFF, 0x1F, 0x00}, ifA1R5G5B5, {255, 0}},
      {"one alpha bit that no pixel sets", 2, 0x21, AsBytes<std::uint16_t>({0x7FFF, 0x001F}), ifX1R5G5B5, {255, 255}},
  };
  for (const auto& c : cases) {
    TTargaFileFormat tga;
    TImages images;
    ASSERT_TRUE(Load(tga, TGAFile(c.Type, 2, 1, 16, c.Descriptor, c.Data), images)) << c.Name;
    EXPECT_EQ(images[0].Format, c.Format) << c.Name;
    ASSERT_TRUE(ChangeImageFormat(images[0], ifA8R8G8B8));
    const Bytes bits = BitsOf(images[0]);
    // Bytes 3 and 7 are the alpha bytes of the two converted pixels.
    EXPECT_EQ((Bytes{bits[3], bits[7]}), c.Alpha) << c.Name;
  }
  // 16-bit colour-map entries: without alpha bits every entry is opaque; with one, bit 15
  // gives the alpha as long as some entry sets it.
  const Bytes map = AsBytes<std::uint16_t>({0x8000, 0x7C1F});
  for (int descriptor : {0x20, 0x21}) {
    TTargaFileFormat tga;
    TImages images;
    // A type 1 (colour-mapped) 1 x 1 image that uses a two-entry 16-bit map.
    ASSERT_TRUE(Load(tga, TGAFile(1, 1, 1, 8, descriptor, {1}, 1, 2, 16, map), images));
    EXPECT_EQ(images[0].Palette[0].A, 255) << descriptor;
    EXPECT_EQ(images[0].Palette[1].A, descriptor == 0x20 ? 255 : 0) << descriptor;
  }
}

// Header bytes 3-4 name the palette entry the colour map starts at.
TEST(TGA, TheColourMapStartsAtItsFirstEntryIndex) {
  const struct {
    // Values written into header bytes 3 and 4, and the map's length.
    int First, Length;
    int Filled;  // entries from First on that the map fills
  } cases[] = {{0, 3, 3}, {1, 3, 3}, {39, 3, 3}, {254, 3, 2}, {256, 3, 0}, {65535, 3, 0}};
  for (const auto& c : cases) {
    Bytes map;
    for (int i = 0; i < c.Length; ++i) map.insert(map.end(), {static_cast<std::uint8_t>(10 + i), 20, 30});
    Bytes file = TGAFile(1, 1, 1, 8, 0x20, {0}, 1, c.Length, 24, map);
    // Header bytes 3 and 4 hold the first entry index little-endian, overwriting what TGAFile
    // wrote.
    file[3] = static_cast<std::uint8_t>(c.First & 0xFF);
    file[4] = static_cast<std::uint8_t>(c.First >> 8);
    TTargaFileFormat tga;
    TImages images;
    ASSERT_TRUE(Load(tga, file, images)) << c.First;
    for (int i = 0; i < 256; ++i) {
      const int entry = i - c.First;
      const TColor32Rec expected =
          entry >= 0 && entry < c.Filled ? TColor32Rec::Make(static_cast<std::uint8_t>(10 + entry), 20, 30, 255) : TColor32Rec();
      EXPECT_EQ(images[0].Palette[i].Color, expected.Color) << "first " << c.First << ", palette entry " << i;
    }
  }
}

TEST(TGA, RLEDataLeavesTheStreamAfterItAndAfterAFooter) {
  const Bytes packets = {0x83, 7, 0x01, 8, 9};  // 4 x 7, then 8, 9: a 3 x 2 gray image
  for (bool footer : {false, true}) {
    // Type 11 (RLE gray), 3 x 2 pixels, top-down.
    Bytes file = TGAFile(11, 3, 2, 8, 0x20, packets);
    if (footer) {
      const Bytes f = Footer();
      file.insert(file.end(), f.begin(), f.end());
    }
    const std::size_t end = file.size();
    // Three bytes that do not belong to the image. The load must stop before them.
    file.insert(file.end(), {0xAB, 0xCD, 0xEF});
    rtl::TBytesStream stream(file);
    TTargaFileFormat tga;
    TImages images;
    ASSERT_TRUE(tga.LoadFromStream(stream, images.List));
    EXPECT_EQ(BitsOf(images[0]), (Bytes{7, 7, 7, 7, 8, 9}));
    // The stream must end just after the packets, or after the footer when there is one, so data
    // that follows stays readable.
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(end)) << "footer " << footer;
  }
}

TEST(TGA, SavingGrayWithRLE) {
  TImages images;
  images.List.push_back(MakeImage(4, 2, ifGray8, {5, 5, 5, 5, 1, 2, 3, 3}));
  TTargaFileFormat tga;
  tga.SetUseRLE(true);
  const Bytes out = Saved(tga, images.List);
  // Type 11 is RLE gray, 8 bits per pixel, top-down.
  EXPECT_EQ(out[2], 11);
  EXPECT_EQ(out[16], 8);
  EXPECT_EQ(out[17], 0x20);
  // Packets start right after the 18-byte header. Each row is encoded on its own: the run 0x83 of
  // four 5s, then raw 1, 2 and a run of two 3s. Comparing up to out.end() also shows that nothing
  // is written after the packets.
  EXPECT_EQ(Bytes(out.begin() + 18, out.end()), (Bytes{0x83, 5, 0x01, 1, 2, 0x81, 3}));
  TImages again;
  ASSERT_TRUE(Load(tga, out, again));
  EXPECT_EQ(BitsOf(again[0]), BitsOf(images[0]));
}

TEST(TGA, WriterTypesAndDescriptors) {
  struct TCase {
    // Source format, RLE setting, and the expected image type, depth, descriptor and colour-map
    // type in header bytes 2, 16, 17 and 1.
    TImageFormat Format;
    bool RLE;
    int Type, Depth, Descriptor, MapType;
  };
  const TCase cases[] = {
      {ifIndex8, false, 1, 8, 0x20, 1},       {ifIndex8, true, 9, 8, 0x20, 1},   {ifGray8, false, 3, 8, 0x20, 0},
      {ifA8R8G8B8, false, 2, 32, 0x28, 0},    {ifR8G8B8, true, 10, 24, 0x20, 0}, {ifA1R5G5B5, false, 2, 16, 0x21, 0},
      {ifA16R16G16B16, false, 2, 32, 0x28, 0}, {ifR5G6B5, false, 2, 16, 0x21, 0},
  };
  for (const TCase& c : cases) {
    TImages images;
    // Pixel contents do not matter here. Only the header and a successful reload are checked.
    images.List.push_back(MakeImage(3, 3, c.Format));
    TTargaFileFormat tga;
    tga.SetUseRLE(c.RLE);
    const Bytes out = Saved(tga, images.List);
    EXPECT_EQ(out[2], c.Type) << FormatDisplayName(c.Format);
    EXPECT_EQ(out[16], c.Depth) << FormatDisplayName(c.Format);
    EXPECT_EQ(out[17], c.Descriptor) << FormatDisplayName(c.Format);
    EXPECT_EQ(out[1], c.MapType) << FormatDisplayName(c.Format);
    TImages again;
    EXPECT_TRUE(Load(tga, out, again)) << FormatDisplayName(c.Format);
  }
}

TEST(TGA, ColourMaps) {
  Bytes map;
  // A 24-bit map of 300 entries whose first byte is the entry's number truncated to 8 bits.
  for (int i = 0; i < 300; ++i) map.insert(map.end(), {static_cast<std::uint8_t>(i), 1, 2});
  TTargaFileFormat tga;
  TImages images;
  // A 2 x 1 image with indexes 255 and 3.
  ASSERT_TRUE(Load(tga, TGAFile(1, 2, 1, 8, 0x20, {255, 3}, 1, 300, 24, map), images));
  EXPECT_EQ(images[0].Palette[255].Color, TColor32Rec::Make(255, 1, 2, 255).Color);
  TScoped copy;
  DuplicateImage(images[0], copy.Image);
  ChangeImageFormat(copy.Image, ifA8R8G8B8);
  // Conversion looks up each index, giving 255, 1, 2 and 3, 1, 2 with full alpha.
  EXPECT_EQ(BitsOf(copy.Image), (Bytes{255, 1, 2, 255, 3, 1, 2, 255}));

  // 16-bit entries: five bits a channel over the full range; without any attribute bit every
  // entry is opaque.
  TImages sixteen;
  // Five-bit channels scale to the full range, so 31 gives 255: 0x7FFF is white and 0x7C1F is 255,
  // 0, 255.
  ASSERT_TRUE(Load(tga, TGAFile(1, 1, 1, 8, 0x20, {1}, 1, 2, 16, AsBytes<std::uint16_t>({0x7FFF, 0x7C1F})), sixteen));
  EXPECT_EQ(sixteen[0].Palette[0].Color, TColor32Rec::Make(255, 255, 255, 255).Color);
  EXPECT_EQ(sixteen[0].Palette[1].Color, TColor32Rec::Make(255, 0, 255, 255).Color);
  TImages attribute;
  // Descriptor 0x21 gives one alpha bit. Entry 0 (0x8000) sets bit 15 and is opaque, while entry 1
  // leaves it clear and gets alpha 0.
  ASSERT_TRUE(Load(tga, TGAFile(1, 1, 1, 8, 0x21, {1}, 1, 2, 16, AsBytes<std::uint16_t>({0x8000, 0x7C1F})), attribute));
  EXPECT_EQ(attribute[0].Palette[1].A, 0);
  EXPECT_EQ(attribute[0].Palette[0].A, 255);

  // A colour map in a true-colour image lies before the pixels and is stepped over.
  TImages skipped;
  // A true-colour image with a two-entry 24-bit map and a two-byte ID field. Both must be skipped
  // to reach the three pixel bytes.
  ASSERT_TRUE(Load(tga, TGAFile(2, 1, 1, 24, 0x20, {10, 20, 30}, 1, 2, 24, {9, 9, 9, 9, 9, 9}, {'i', 'd'}), skipped));
  EXPECT_EQ(BitsOf(skipped[0]), (Bytes{10, 20, 30}));
}

TEST(TGA, AShortReadZeroFillsAndWarns) {
  // Captures log output during the test so that warnings can be checked.
  rtl::TLogCapture log;
  TTargaFileFormat tga;
  TImages images;
  // 2 x 2 gray needs 4 bytes but only 3 are given. The load still succeeds, with the last pixel
  // set to 0.
  ASSERT_TRUE(Load(tga, TGAFile(3, 2, 2, 8, 0x20, {1, 2, 3}), images));
  EXPECT_EQ(BitsOf(images[0]), (Bytes{1, 2, 3, 0}));
  EXPECT_TRUE(log.Contains("<WARNING> TGA pixel data ends after 3 of 4 bytes")) << log.Text();
  TImages rle;
  // A run of two 4s and then no more data. The two remaining pixels are zero-filled.
  ASSERT_TRUE(Load(tga, TGAFile(11, 2, 2, 8, 0x20, {0x81, 4}), rle));
  EXPECT_EQ(BitsOf(rle[0]), (Bytes{4, 4, 0, 0}));
  EXPECT_TRUE(log.Contains("<WARNING> TGA RLE data ends")) << log.Text();
}

// --- against Pillow ----------------------------------------------------------------------

// Small files of the kinds other programs write, loaded here and by Pillow: the same size and
// the same pixels (block colours within 2 a channel: their interpolation rounds its own way).
TEST(ImagingReaders, HandMadeFilesLoadAsPillowReadsThem) {
  // Skips the whole test when the Python interpreter cannot import PIL.
  if (nvtest::Run(nvtest::Python() + " -c 'import PIL'") != 0) GTEST_SKIP() << "Pillow is not installed";
  // Sets only header byte 3, the low byte of the first entry index, so it fits starts up to 255.
  auto mapStartingAt = [](int AFirst, Bytes AFile) {
    AFile[3] = static_cast<std::uint8_t>(AFirst);
    return AFile;
  };
  // Six 16-bit pixels for a 3 x 2 image, with bit 15 set in some of them.
  const Bytes sixteen = AsBytes<std::uint16_t>({0xFFFF, 0x7FFF, 0x801F, 0x03E0, 0x8000, 0x7C00});
  Bytes sixteenRaw = {0x05};  // one raw packet of the six pixels
  sixteenRaw.insert(sixteenRaw.end(), sixteen.begin(), sixteen.end());
  // 16-bit colour-map entries with every channel value from 0 to 31 (the attribute bit set in
  // some), used by 8 x 4 pixels in a scrambled order.
  Bytes map16, indexes, indexesRLE = {31};  // one raw packet of the 32 pixels
  for (std::uint16_t v = 0; v < 32; ++v) {
    // Red is v, green is 31 - v, blue is (v * 7) % 32, and bit 15 is set when v % 3 is 0. For v =
    // 3: 0x0C00 | 0x0380 | 0x15 | 0x8000 = 0x8F95.
    const std::uint16_t entry = static_cast<std::uint16_t>(v << 10 | (31 - v) << 5 | (v * 7) % 32 | (v % 3 == 0 ? 0x8000 : 0));
    map16.insert(map16.end(), {static_cast<std::uint8_t>(entry), static_cast<std::uint8_t>(entry >> 8)});
    // 5 and 32 share no factor, so v * 5 % 32 visits all 32 indexes once, in scrambled order.
    indexes.push_back(static_cast<std::uint8_t>(v * 5 % 32));
  }
  indexesRLE.insert(indexesRLE.end(), indexes.begin(), indexes.end());
  // Four 24-bit map entries, for indexes 3 to 6 when the map starts at entry 3.
  const Bytes map24 = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  // Six 3-byte pixels for the 3 x 2 true-colour and 24-bit DDS cases.
  const Bytes rgb6 = {1, 2, 3, 11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43, 51, 52, 53};
  const struct {
    const char* Name;
    const char* Extension;
    Bytes File;
    int W, H;
  } cases[] = {
      {"16-bit TGA, no alpha bits", "tga", TGAFile(2, 3, 2, 16, 0x20, sixteen), 3, 2},
      {"16-bit TGA RLE, no alpha bits", "tga", TGAFile(10, 3, 2, 16, 0x00, sixteenRaw), 3, 2},
      {"16-bit colour map, no alpha bits", "tga", TGAFile(1, 8, 4, 8, 0x20, indexes, 1, 32, 16, map16), 8, 4},
      {"16-bit colour map, RLE, bottom-up", "tga", TGAFile(9, 8, 4, 8, 0x00, indexesRLE, 1, 32, 16, map16), 8, 4},
      {"colour map from entry 3", "tga", mapStartingAt(3, TGAFile(1, 2, 2, 8, 0x20, {3, 4, 5, 6}, 1, 4, 24, map24)), 2, 2},
      {"colour map from entry 3, RLE", "tga",
       mapStartingAt(3, TGAFile(9, 2, 2, 8, 0x00, {0x01, 6, 5, 0x81, 3}, 1, 4, 24, map24)), 2, 2},
      {"right to left, top-down", "tga", TGAFile(2, 3, 2, 24, 0x30, rgb6), 3, 2},
      {"right to left, bottom-up", "tga", TGAFile(2, 3, 2, 24, 0x10, rgb6), 3, 2},
      {"24-bit DDS, R G B", "dds", DDSFile(3, 2, {0x40, 0, 24, 0xFF, 0xFF00, 0xFF0000, 0}, rgb6), 3, 2},
      {"24-bit DDS, B G R", "dds", DDSFile(3, 2, PFRGB24, rgb6), 3, 2},
      {"DXT1 with an overstated linear size", "dds", DDSFile(8, 8, PFDXT1, DXT1Blocks(8, 8), 0x81007, 4096), 8, 8},
      {"DXT1 of 129 x 66", "dds", DDSFile(129, 66, PFDXT1, DXT1Blocks(129, 66)), 129, 66},
      {"DXT1 of 1 x 1", "dds", DDSFile(1, 1, PFDXT1, DXT1Blocks(1, 1)), 1, 1},
  };
  nvtest::TTempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = folder.File(std::string("case.") + c.Extension);
    nvtest::WriteFile(file, c.File);
    // Pillow's decoding of the same file. Its size must be W * H * 4 bytes, and the loop below
    // compares it as R, G, B, A.
    const Bytes pillow = nvtest::PillowDecode(file, folder);
    ASSERT_EQ(pillow.size(), static_cast<std::size_t>(c.W * c.H * 4));
    TImageFileFormat* format = FindImageFileFormatByName(file);
    ASSERT_NE(format, nullptr);
    TImages images;
    ASSERT_TRUE(Load(*format, c.File, images));
    // Only formats marked special, the block formats here, get a tolerance of 2 per channel. Every
    // other format must match exactly.
    const int tolerance = FindFormatDesc(images[0].Format)->IsSpecial ? 2 : 0;
    ASSERT_TRUE(ChangeImageFormat(images[0], ifA8R8G8B8));
    ASSERT_EQ(images[0].Width, c.W);
    ASSERT_EQ(images[0].Height, c.H);
    const Bytes ours = BitsOf(images[0]);
    for (std::size_t i = 0; i < pillow.size(); i += 4) {
      // The converted bytes are B, G, R, A, so they are reordered to R, G, B, A to match Pillow's
      // order.
      const int o[4] = {ours[i + 2], ours[i + 1], ours[i], ours[i + 3]};
      for (std::size_t ch = 0; ch < 4; ++ch)
        ASSERT_LE(std::abs(o[ch] - pillow[i + ch]), tolerance)
            << "pixel " << i / 4 << " channel " << ch << ": ours " << o[ch] << ", Pillow " << int(pillow[i + ch]);
    }
  }
}

// A block file whose size is not whole blocks saves as it loaded: the header keeps its size,
// its levels keep theirs and their data stays as the file had it (padded to whole blocks).
TEST(ImagingReaders, BlockFilesOfPartBlocksSaveAtTheirOwnSize) {
  // Also needs ImageMagick, whose command must succeed, to make a DXT1 file of an odd size.
  if (nvtest::Run(nvtest::Python() + " -c 'import PIL'") != 0) GTEST_SKIP() << "Pillow is not installed";
  nvtest::TTempFolder folder;
  const std::string magickFile = folder.File("magick.dds");
  ASSERT_EQ(nvtest::Run(nvtest::Magick() + " -size 129x66 gradient:red-blue -swirl 90 -define dds:compression=dxt1 " +
                        magickFile),
            0);
  // Levels of 129 x 66: 64 x 33, 32 x 16, 16 x 8; of 6 x 5: 3 x 2, 1 x 1.
  Bytes chain = DXT1Blocks(129, 66);
  for (std::uint32_t level = 1; level < 4; ++level) {
    const Bytes blocks = DXT1Blocks(129 >> level, 66 >> level, level * 1000);
    chain.insert(chain.end(), blocks.begin(), blocks.end());
  }
  Bytes dxt5Chain;
  // DXT5 6 x 5 needs 2 x 2 blocks, and its 3 x 2 and 1 x 1 levels need one block each, so 6 * 16 =
  // 96 bytes.
  for (int i = 0; i < (4 + 1 + 1) * 16; ++i) dxt5Chain.push_back(static_cast<std::uint8_t>(i * 37 + i / 5));
  const struct {
    const char* Name;
    Bytes File;
    int W, H;
    std::size_t Levels;
  } cases[] = {
      {"ImageMagick DXT1 of 129 x 66", nvtest::ReadFile(magickFile), 129, 66, 1},
      {"DXT1 of 129 x 66, four levels", DDSFile(129, 66, PFDXT1, chain, 0xA1007, 0, 4, 0x401008), 129, 66, 4},
      {"DXT5 of 6 x 5, three levels", DDSFile(6, 5, PFDXT5, dxt5Chain, 0xA1007, 0, 3, 0x401008), 6, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string original = folder.File("original.dds"), saved = folder.File("saved.dds");
    nvtest::WriteFile(original, c.File);
    TDDSFileFormat dds;
    TImages images;
    ASSERT_TRUE(dds.LoadFromFile(original, images.List));
    ASSERT_EQ(images.List.size(), c.Levels);
    ASSERT_TRUE(dds.SaveToFile(saved, images.List));

    const Bytes out = nvtest::ReadFile(saved);
    ASSERT_GE(out.size(), 128u);
    EXPECT_EQ(Get32(out, 16), static_cast<std::uint32_t>(c.W));
    EXPECT_EQ(Get32(out, 12), static_cast<std::uint32_t>(c.H));
    // A level count of 0 and a count of 1 both mean one level, so both sides are compared with
    // zero raised to 1.
    EXPECT_EQ(std::max<std::uint32_t>(Get32(out, 28), 1), std::max<std::uint32_t>(Get32(c.File, 28), 1));
    // Everything after the header must be saved exactly as the file held it, including the padding
    // to whole blocks.
    EXPECT_TRUE(Bytes(out.begin() + 128, out.end()) == Bytes(c.File.begin() + 128, c.File.end()))
        << "the saved data differs from the file's";

    // Pillow must see the same size and the same pixels in the original and the saved file.
    const Bytes before = nvtest::PillowDecode(original, folder), after = nvtest::PillowDecode(saved, folder);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(c.W * c.H * 4));
    ASSERT_EQ(after.size(), before.size()) << "Pillow reads the saved file at another size";
    EXPECT_TRUE(after == before) << "Pillow reads other pixels from the saved file";

    TImages again;
    ASSERT_TRUE(dds.LoadFromFile(saved, again.List));
    ASSERT_EQ(again.List.size(), c.Levels);
    // On reload, every level must keep its true size and its block bytes.
    for (std::size_t i = 0; i < c.Levels; ++i) {
      std::int32_t w0, h0, w1, h1;
      ImageTrueSize(images[i], w0, h0);
      ImageTrueSize(again[i], w1, h1);
      EXPECT_EQ(w1, w0) << "level " << i;
      EXPECT_EQ(h1, h0) << "level " << i;
      EXPECT_TRUE(BitsOf(again[i]) == BitsOf(images[i])) << "level " << i;
    }
    std::int32_t w, h;
    ImageTrueSize(again[0], w, h);
    EXPECT_EQ(w, c.W);
    EXPECT_EQ(h, c.H);
  }
}

TEST(TGA, DamagedFilesGiveClearErrors) {
  struct TCase {
    const char* Name;
    Bytes File;
  };
  // Cut to 10 bytes, inside the 18-byte header.
  Bytes truncated = TGAFile(2, 1, 1, 24, 0x20, {});
  truncated.resize(10);
  // Cases, in order: a run of 5 into 4 pixels, a raw packet of 3 into 2 pixels, 16-bit indexes, a
  // colour-mapped type without a map, 16-bit gray, 1-bit pixels, zero width, 65535 x 65535 at 32
  // bits, type 5, and 15-bit map entries. Each must raise.
  const TCase cases[] = {
      {"truncated header", truncated},
      {"RLE packet past the image", TGAFile(11, 2, 2, 8, 0x20, {0x84, 1})},
      {"raw packet past the image", TGAFile(11, 2, 1, 8, 0x20, {0x02, 1, 2, 3})},
      {"colour-mapped 16-bit pixels", TGAFile(1, 1, 1, 16, 0x20, {0, 0}, 1, 1, 24, {1, 2, 3})},
      {"colour-mapped without a map", TGAFile(1, 1, 1, 8, 0x20, {0})},
      {"gray of 16 bits", TGAFile(3, 1, 1, 16, 0x20, {0, 0})},
      {"pixel depth 1", TGAFile(2, 1, 1, 1, 0x20, {0})},
      {"empty image", TGAFile(2, 0, 5, 24, 0x20, {})},
      {"larger than allowed", TGAFile(2, 65535, 65535, 32, 0x20, {})},
      {"bad image type", TGAFile(5, 1, 1, 8, 0x20, {0})},
      {"bad map entry", TGAFile(1, 1, 1, 8, 0x20, {0}, 1, 1, 15, {0, 0})},
  };
  for (const TCase& c : cases) {
    TTargaFileFormat tga;
    TImages images;
    const std::string message = nvtest::MessageOf([&] { Load(tga, c.File, images); });
    EXPECT_NE(message.find("Error while loading images from memory"), std::string::npos) << c.Name << ": " << message;
    EXPECT_TRUE(message.find("Damaged TGA file") != std::string::npos ||
                message.find("does not contain valid image") != std::string::npos ||
                message.find("Error while creating image data") != std::string::npos)
        << c.Name << ": " << message;
    // A failed load must leave no image in the list.
    EXPECT_TRUE(images.List.empty()) << c.Name;
  }
}

}  // namespace
