#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fmx/BitmapCodecs.h"
#include "fmx/Bitmaps.h"
#include "rtl/Streams.h"
#include "runtime/TempDir.h"
#include "common/TestSupport.h"

using namespace fmx;
using rtl::TBytes;

namespace {

using nvtest::TTempDir;

bool HaveConvert() {
  static const bool have = std::system("convert -version >/dev/null 2>&1") == 0;
  return have;
}

#define NV_REQUIRE_CONVERT() \
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed"

bool RunConvert(const std::string& AArgs) { return std::system(("convert " + AArgs + " 2>/dev/null").c_str()) == 0; }

// All of a command's standard output.
TBytes CommandOutput(const std::string& ACommand) {
  TBytes out;
  FILE* pipe = popen((ACommand + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

void WriteFile(const std::string& AName, const TBytes& AData) {
  std::ofstream(AName, std::ios::binary).write(reinterpret_cast<const char*>(AData.data()),
                                                static_cast<std::streamsize>(AData.size()));
}

constexpr std::uint32_t ARGB(int A, int R, int G, int B) {
  return (std::uint32_t(A) << 24) | (std::uint32_t(R) << 16) | (std::uint32_t(G) << 8) | std::uint32_t(B);
}
int A(std::uint32_t P) { return int(P >> 24); }
int R(std::uint32_t P) { return int((P >> 16) & 0xFF); }
int G(std::uint32_t P) { return int((P >> 8) & 0xFF); }
int B(std::uint32_t P) { return int(P & 0xFF); }

// The test picture: 48 x 32 pixels in six 16 x 16 blocks (aligned with JPEG's blocks even when
// its colour planes are halved, so JPEG keeps the colours): four opaque colours, a
// half-transparent orange and a fully transparent block.
constexpr int PW = 48, PH = 32;
constexpr std::uint32_t Blocks[6] = {ARGB(255, 255, 0, 0),   ARGB(255, 0, 255, 0),    ARGB(255, 0, 0, 255),
                                     ARGB(255, 255, 255, 0), ARGB(128, 200, 100, 50), ARGB(0, 0, 0, 0)};

std::uint32_t PatternPixel(int AX, int AY) { return Blocks[(AY / 16) * 3 + AX / 16]; }

std::vector<std::uint32_t> Pattern() {
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < PH; ++y)
    for (int x = 0; x < PW; ++x) pixels.push_back(PatternPixel(x, y));
  return pixels;
}

// Straight RGBA bytes, as ImageMagick's raw "rgba:" format has them.
TBytes ToRGBA(const std::vector<std::uint32_t>& APixels) {
  TBytes out;
  for (std::uint32_t p : APixels) out.insert(out.end(), {rtl::Byte(R(p)), rtl::Byte(G(p)), rtl::Byte(B(p)), rtl::Byte(A(p))});
  return out;
}

std::vector<std::uint32_t> FromRGBA(const TBytes& ABytes) {
  std::vector<std::uint32_t> out;
  for (size_t i = 0; i + 3 < ABytes.size(); i += 4)
    out.push_back(ARGB(ABytes[i + 3], ABytes[i], ABytes[i + 1], ABytes[i + 2]));
  return out;
}

bool HavePillow() {
  static const bool have = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  return have;
}

// The pixels an independent reader gives for a file (none when it cannot read it).
std::vector<std::uint32_t> PillowPixels(const std::string& AFile) {
  const std::string script = "import sys; from PIL import Image; "
                             "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())";
  return FromRGBA(CommandOutput("/usr/bin/python3 -c \"" + script + "\" '" + AFile + "'"));
}
std::vector<std::uint32_t> MagickPixels(const std::string& AFile) {
  return FromRGBA(CommandOutput("convert '" + AFile + "' -depth 8 rgba:-"));
}

void SetPixels(TBitmap& ABitmap, Integer AWidth, Integer AHeight, const std::vector<std::uint32_t>& APixels) {
  ABitmap.SetSize(AWidth, AHeight);
  TBitmapData data;
  ASSERT_TRUE(ABitmap.Map(TMapAccess::Write, data));
  for (Integer y = 0; y < AHeight; ++y)
    std::memcpy(data.GetScanline(y), APixels.data() + size_t(y) * size_t(AWidth), size_t(AWidth) * 4);
  ABitmap.Unmap(data);
}

// How a format keeps the test picture.
enum class TKeeps {
  Everything,  // every channel of every pixel (within the tolerance)
  OpaqueOnly,  // opaque pixels' colours off the blocks' edges (JPEG: no alpha, and its halved
               // colour planes bleed a pixel across colour edges)
  Binary,      // opaque pixels' colours, fully transparent pixels transparent (GIF)
};

bool Keeps(TKeeps AKeeps, std::uint32_t AActual, std::uint32_t AExpected, int ATolerance) {
  auto near = [ATolerance](int AValue, int AWanted) { return std::abs(AValue - AWanted) <= ATolerance; };
  const bool rgb = near(R(AActual), R(AExpected)) && near(G(AActual), G(AExpected)) && near(B(AActual), B(AExpected));
  switch (AKeeps) {
    case TKeeps::Everything:
      return rgb && near(A(AActual), A(AExpected));
    case TKeeps::OpaqueOnly:
      return A(AExpected) != 255 || (rgb && A(AActual) == 255);
    case TKeeps::Binary:
      if (A(AExpected) == 0) return A(AActual) == 0;
      return A(AExpected) != 255 || (rgb && A(AActual) == 255);
  }
  return false;
}

// Compares with the pattern and reports the first few mismatches.
void ExpectPattern(const std::vector<std::uint32_t>& APixels, TKeeps AKeeps, int ATolerance) {
  ASSERT_EQ(APixels.size(), size_t(PW * PH));
  int reported = 0;
  for (int y = 0; y < PH; ++y)
    for (int x = 0; x < PW; ++x) {
      if (AKeeps == TKeeps::OpaqueOnly && (x % 16 == 0 || x % 16 == 15 || y % 16 == 0 || y % 16 == 15)) continue;
      const std::uint32_t actual = APixels[size_t(y * PW + x)], expected = PatternPixel(x, y);
      if (!Keeps(AKeeps, actual, expected, ATolerance) && reported++ < 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << actual << ", expected " << expected;
    }
}

struct TFormat {
  const char* Ext;
  TKeeps Keeps;
  int Tolerance;
};

const TFormat Formats[] = {
    {".png", TKeeps::Everything, 0}, {".bmp", TKeeps::Everything, 0}, {".tif", TKeeps::Everything, 0},
    {".gif", TKeeps::Binary, 0},     {".jpg", TKeeps::OpaqueOnly, 12},
};

// Counts what a texture bitmap would re-upload.
class TCountingBitmap : public TBitmap {
 public:
  int Changes = 0;
  int SetSizes = 0;
  void SetSize(Integer AWidth, Integer AHeight) override {
    ++SetSizes;
    TBitmap::SetSize(AWidth, AHeight);
  }

 protected:
  void DoChanged() override { ++Changes; }
};

TBytes FromHex(std::string_view AHex) {
  TBytes out;
  for (size_t i = 0; i + 1 < AHex.size(); i += 2) out.push_back(rtl::Byte(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16)));
  return out;
}

TBytes Encoded(const TBitmap& ABitmap, const char* AExtension) {
  rtl::TMemoryStream stream;
  ABitmap.SaveToStream(stream, AExtension);
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Sets the class-wide pixel limit for one scope.
class TPixelLimit {
 public:
  explicit TPixelLimit(rtl::Int64 ALimit) : FSaved(TBitmap::MaxPixelCount()) { TBitmap::SetMaxPixelCount(ALimit); }
  ~TPixelLimit() { TBitmap::SetMaxPixelCount(FSaved); }
  TPixelLimit(const TPixelLimit&) = delete;
  TPixelLimit& operator=(const TPixelLimit&) = delete;

 private:
  rtl::Int64 FSaved;
};

std::string ErrorOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& E) {
    return E.ClassName() + std::string(": ") + E.Message();
  }
  return "";
}

std::string LoadError(const TBytes& AData) {
  return ErrorOf([&] {
    rtl::TBytesStream input(AData);
    TBitmap().LoadFromStream(input);
  });
}

// Short files whose headers claim huge images or chunks, with the error each must give: nothing
// may be allocated for the claimed size, since the data ends before it.
struct THugeClaim {
  const char* Name;
  const char* Hex;
  const char* Error;
};

const THugeClaim HugeClaims[] = {
    // 150 bytes: 16384 x 16384 RGBA in one uncompressed strip of which 16 bytes are there.
    {"TIFF 16384 x 16384",
     "49492a00080000000a0000010400010000000040000001010400010000000040000002010300010000000800000003010300010000000100"
     "000006010300010000000200000011010400010000008600000015010300010000000400000016010400010000000040000017010400010000"
     "000000004052010300010000000200000000000000000102030405060708090a0b0c0d0e0f",
     "EBitmapCodecException: Cannot decode TIFF image: the first row cannot be read: "},
    // 104 bytes: a 2560 x 16391 grey baseline JPEG (standard Huffman tables) with 8 bytes of scan.
    {"JPEG 2560 x 16391",
     "ffd8ffdb0043000101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101"
     "0101010101010101010101010101ffc0000b0840070a0001011100ffda0008010100003f000000000000000000ffd9",
     "EBitmapCodecException: Cannot decode JPEG image: Corrupt JPEG data: premature end of data segment"},
    // 35 bytes: an 11500 x 11500 GIF whose data is a clear code, one pixel and the end code.
    {"GIF 11500 x 11500", "474946383961ec2cec2c800000000000ffffff2c00000000ec2cec2c0002024401003b",
     "EBitmapCodecException: Cannot decode GIF image: the image data ends before its first row"},
    // 210 bytes: an 8 x 8 RGBA PNG whose first IDAT holds the whole image, then a second IDAT
    // claiming 0x41444923 bytes of which 65 are there (stb_image would grow its buffer to 2 GiB).
    {"PNG chunk of 1 GiB",
     "89504e470d0a1a0a0000000d4948445200000008000000080806000000c40fbe8b0000005c4944415478da15ca310103410800b093f25290"
     "8214a42005293869c3902defbdfa7d0449d10ccb7b9f409014cdb0df85100892a219362ea4409014cdb079a10482a46886ad0b2d10244533"
     "6c5f188120299a61e7c20a0449d10ccb1ffa9197c14d43d88541444923494441540000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "EBitmapCodecException: Cannot decode PNG image: the IDAT chunk declares 1094994211 bytes and a CRC, but only 65 "
     "bytes follow"},
    // 68 bytes: a 16384 x 16384 run-length encoded BMP whose data is two runs and an end of row.
    {"RLE8 BMP 16384 x 16384",
     "424d44000000000000003e0000002800000000400000004000000100080001000000060000000000000000000000020000000000000000000000"
     "ffffff00ff01ff010000",
     "EBitmapCodecException: Cannot decode BMP image: the run-length data ends before the image does"},
};

// Loads the huge claims with the data segment allowed to grow by 64 MiB only, less than any
// claimed size; returns 10 plus the number of loads that did not fail as expected.
int LoadHugeClaimsWithLittleMemory() {
  const rlim_t bytes = nvtest::DataBytes() + (rlim_t(64) << 20);
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_DATA, &limit) != 0) return 1;
  int failed = 0;
  for (const THugeClaim& c : HugeClaims)
    if (LoadError(FromHex(c.Hex)).rfind(c.Error, 0) != 0) ++failed;
  return 10 + failed;
}

}  // namespace

TEST(BitmapCodecs, LoadsWhatImageMagickWrites) {
  NV_REQUIRE_CONVERT();
  TTempDir dir;
  WriteFile(dir.File("source.rgba"), ToRGBA(Pattern()));
  struct TCase {
    const char* File;
    const char* Options;
    TKeeps Keeps;
    int Tolerance;
  };
  const TCase cases[] = {
      {"plain.png", "", TKeeps::Everything, 0},
      {"plain.bmp", "", TKeeps::Everything, 0},
      {"plain.tif", "", TKeeps::Everything, 0},
      {"plain.gif", "", TKeeps::Binary, 0},
      {"plain.jpg", "-quality 90", TKeeps::OpaqueOnly, 12},
      {"upper.JPEG", "-quality 90", TKeeps::OpaqueOnly, 12},
      // Layouts libtiff's generic reader handles (its colours come premultiplied).
      {"deep.tiff", "-depth 16", TKeeps::Everything, 1},
      {"tiled.tif", "-define tiff:tile-geometry=16x16", TKeeps::Everything, 1},
      {"associated.tif", "-define tiff:alpha=associated", TKeeps::Everything, 1},
      {"zip.tif", "-compress zip", TKeeps::Everything, 0},
      {"deep.png", "-depth 16", TKeeps::Everything, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string file = dir.File(c.File);
    ASSERT_TRUE(RunConvert("-size " + std::to_string(PW) + "x" + std::to_string(PH) + " -depth 8 rgba:'" + dir.File("source.rgba") + "' " + c.Options + " '" + file + "'"));
    TBitmap bitmap;
    bitmap.LoadFromFile(file);
    ASSERT_EQ(bitmap.Width(), PW);
    ASSERT_EQ(bitmap.Height(), PH);
    ExpectPattern(bitmap.Pixels(), c.Keeps, c.Tolerance);
  }
}

TEST(BitmapCodecs, ImageMagickReadsWhatWeWrite) {
  NV_REQUIRE_CONVERT();
  TTempDir dir;
  TBitmap bitmap;
  SetPixels(bitmap, PW, PH, Pattern());
  for (const TFormat& f : Formats) {
    SCOPED_TRACE(f.Ext);
    const std::string file = dir.File(std::string("ours") + f.Ext);
    bitmap.SaveToFile(file);
    const TBytes rgba = CommandOutput("convert '" + file + "' -depth 8 rgba:-");
    ASSERT_EQ(rgba.size(), size_t(PW * PH * 4)) << "ImageMagick could not read the file";
    ExpectPattern(FromRGBA(rgba), f.Keeps, f.Tolerance);
    // Our own reader agrees.
    TBitmap back;
    back.LoadFromFile(file);
    ExpectPattern(back.Pixels(), f.Keeps, f.Tolerance);
  }
}

TEST(BitmapCodecs, GifQuantisesManyColoursToAClosePalette) {
  // 32 x 32 pixels of a two-way gradient: 1024 colours, more than a GIF palette holds.
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) pixels.push_back(ARGB(255, x * 8, y * 8, 128));
  TBitmap bitmap;
  SetPixels(bitmap, 32, 32, pixels);
  rtl::TMemoryStream stream;
  bitmap.SaveToStream(stream, ".gif");
  stream.SetPosition(0);
  TBitmap back;
  back.LoadFromStream(stream);
  ASSERT_EQ(back.Width(), 32);
  int worst = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const std::uint32_t p = back.Pixels()[i], q = pixels[i];
    worst = std::max({worst, std::abs(R(p) - R(q)), std::abs(G(p) - G(q)), std::abs(B(p) - B(q))});
    EXPECT_EQ(A(p), 255);
  }
  EXPECT_LE(worst, 12);
}

TEST(BitmapCodecs, StreamRoundTripKeepsTheStreamPosition) {
  TBitmap bitmap;
  SetPixels(bitmap, PW, PH, Pattern());
  for (const TFormat& f : Formats) {
    SCOPED_TRACE(f.Ext);
    rtl::TMemoryStream stream;
    stream.WriteBuffer("head", 4);
    bitmap.SaveToStream(stream, f.Ext);
    const rtl::Int64 end = stream.Position();
    EXPECT_EQ(end, stream.Size());
    stream.SetPosition(4);
    TBitmap back;
    back.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), end);
    ExpectPattern(back.Pixels(), f.Keeps, f.Tolerance);
  }
  // PNG when no format is given.
  rtl::TMemoryStream stream;
  bitmap.SaveToStream(stream);
  EXPECT_EQ(TBitmapCodecManager::CodecByContent({stream.Memory(), size_t(stream.Size())})->FormatName(),
            std::string("PNG"));
}

TEST(BitmapCodecs, ContentDecidesOverTheExtension) {
  TTempDir dir;
  TBitmap bitmap;
  SetPixels(bitmap, PW, PH, Pattern());
  struct TCase {
    const char* SavedAs;
    const char* LoadedAs;
  };
  for (const TCase& c : {TCase{".png", "png.dat"}, TCase{".tif", "tiff.jpg"}, TCase{".bmp", "bmp.gif"},
                         TCase{".gif", "gif.png"}, TCase{".jpg", "jpeg"}}) {
    SCOPED_TRACE(c.LoadedAs);
    rtl::TMemoryStream stream;
    bitmap.SaveToStream(stream, c.SavedAs);
    stream.SaveToFile(dir.File(c.LoadedAs));
    TBitmap back;
    back.LoadFromFile(dir.File(c.LoadedAs));
    EXPECT_EQ(back.Width(), PW);
    EXPECT_EQ(back.Height(), PH);
  }
  EXPECT_EQ(TBitmapCodecManager::CodecByExtension(".TIFF")->FormatName(), std::string("TIFF"));
  EXPECT_EQ(TBitmapCodecManager::CodecByExtension(".jpeg")->FormatName(), std::string("JPEG"));
  EXPECT_EQ(TBitmapCodecManager::CodecByExtension(".dds"), nullptr);
  EXPECT_EQ(TBitmapCodecManager::CodecByExtension(""), nullptr);
}

TEST(BitmapCodecs, BadInputRaisesAndLeavesTheBitmapAlone) {
  TTempDir dir;
  TBitmap bitmap;
  SetPixels(bitmap, 2, 1, {ARGB(255, 1, 2, 3), ARGB(255, 4, 5, 6)});
  const std::vector<std::uint32_t> before = bitmap.Pixels();

  EXPECT_EQ(ErrorOf([&] { bitmap.SaveToFile(dir.File("x.xyz")); }),
            "EBitmapCodecException: Unsupported image format: .xyz");
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.xyz")));
  EXPECT_EQ(ErrorOf([&] { bitmap.SaveToFile(dir.File("noext")); }),
            "EBitmapCodecException: Unsupported image format: no file extension");
  EXPECT_EQ(ErrorOf([&] { TBitmap().SaveToFile(dir.File("empty.png")); }),
            "EBitmapCodecException: Cannot save an empty image");
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromFile(dir.File("missing.png")); }).rfind("EFOpenError: ", 0), 0u);

  WriteFile(dir.File("text.dat"), TBytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromFile(dir.File("text.dat")); }),
            "EBitmapCodecException: Unsupported image format: .dat");
  rtl::TBytesStream text(TBytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromStream(text); }),
            "EBitmapCodecException: Unsupported image format: the data is not a known image");
  rtl::TMemoryStream empty;
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromStream(empty); }),
            "EBitmapCodecException: Unsupported image format: the data is not a known image");
  // A known extension hands unrecognised data to its codec, which rejects it.
  WriteFile(dir.File("text.png"), TBytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromFile(dir.File("text.png")); }).rfind("EBitmapCodecException: Cannot decode PNG image: ", 0), 0u);
  WriteFile(dir.File("text.tif"), TBytes{'I', 'I', 42, 0, 'x'});
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromFile(dir.File("text.tif")); }).rfind("EBitmapCodecException: Cannot decode TIFF image: ", 0), 0u);
  // A header asking for 20000 x 20000 pixels is refused before anything is allocated.
  rtl::TBytesStream huge(TBytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 6, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromStream(huge); }).rfind("EBitmapCodecException: Cannot decode PNG image: ", 0), 0u);
  EXPECT_EQ(bitmap.Pixels(), before);

  TBitmapData data;
  ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data));
  rtl::TMemoryStream png;
  bitmap.SaveToStream(png);  // reading a mapped bitmap is fine
  png.SetPosition(0);
  EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromStream(png); }).rfind("EInvalidOperation: ", 0), 0u);
  bitmap.Unmap(data);
}

// Damaged files either decode to a whole bitmap or raise the codec's exception, leaving the
// bitmap empty: never a crash or a bitmap whose pixels do not match its size.
static void ExpectEachDecodesOrRaises(const std::vector<TBytes>& ADamaged) {
  for (const TBytes& bytes : ADamaged) {
    rtl::TBytesStream input(bytes);
    TBitmap back;
    try {
      back.LoadFromStream(input);
      EXPECT_GT(back.Width(), 0);
      EXPECT_EQ(back.Pixels().size(), size_t(back.Width()) * size_t(back.Height()));
    } catch (const EBitmapCodecException&) {
      EXPECT_TRUE(back.IsEmpty());
    }
  }
}

TEST(BitmapCodecs, DamagedFilesRaiseOrDecodeButNeverCrash) {
  TBitmap bitmap;
  SetPixels(bitmap, PW, PH, Pattern());
  for (const TFormat& f : Formats) {
    SCOPED_TRACE(f.Ext);
    rtl::TMemoryStream stream;
    bitmap.SaveToStream(stream, f.Ext);
    const TBytes good(stream.Memory(), stream.Memory() + stream.Size());
    std::vector<TBytes> damaged;
    for (size_t length = 1; length < good.size(); length += 7) damaged.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(length));
    for (size_t at = 8; at < good.size(); at += 11) {
      TBytes flipped = good;
      flipped[at] ^= 0xA5;
      damaged.push_back(flipped);
    }
    ExpectEachDecodesOrRaises(damaged);
  }
}

TEST(BitmapCodecs, JpegDecoderRejectsBrokenTables) {
  // A Huffman table whose code counts add up to more than 256 values (23 bytes).
  EXPECT_EQ(LoadError(FromHex("ffd8ffc400130011111111111111111111111111111111")),
            "EBitmapCodecException: Cannot decode JPEG image: Bogus Huffman table definition");

  TBitmap bitmap;
  SetPixels(bitmap, PW, PH, Pattern());
  const TBytes good = Encoded(bitmap, ".jpg");
  // The file without its segments of one kind (FF DB quantisation, FF C4 Huffman tables).
  auto without = [&](rtl::Byte AMarker) {
    TBytes out(good.begin(), good.begin() + 2);
    size_t at = 2;
    while (at + 4 <= good.size() && good[at] == 0xFF && good[at + 1] != 0xDA) {
      const size_t length = size_t(good[at + 2]) << 8 | good[at + 3];
      if (good[at + 1] != AMarker) out.insert(out.end(), good.begin() + std::ptrdiff_t(at), good.begin() + std::ptrdiff_t(at + 2 + length));
      at += 2 + length;
    }
    out.insert(out.end(), good.begin() + std::ptrdiff_t(at), good.end());
    EXPECT_LT(out.size(), good.size());
    return out;
  };
  EXPECT_EQ(LoadError(without(0xDB)), "EBitmapCodecException: Cannot decode JPEG image: Quantization table 0x00 was not defined");
  // Without Huffman tables the standard ones apply (as in motion JPEG): our writer uses those,
  // so the picture comes out the same rather than from whatever memory held.
  rtl::TBytesStream full(good), noHuffman(without(0xC4));
  TBitmap a, b;
  a.LoadFromStream(full);
  b.LoadFromStream(noHuffman);
  EXPECT_EQ(a.Pixels(), b.Pixels());
}

TEST(BitmapCodecs, JpegWriterKeepsQualityAndSubsampling) {
  // Every channel value from 0 to 255 against its neighbours, so that the transform sees
  // negative and positive values alike (the sanitizer build checks the arithmetic).
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) pixels.push_back(ARGB(255, (x * 4) & 255, (y * 4) & 255, ((x ^ y) * 37) & 255));
  TBitmap bitmap;
  SetPixels(bitmap, 64, 64, pixels);
  const TBytes jpeg = Encoded(bitmap, ".jpg");
  // The frame header: three components, luma 2 x 2, both colour planes 1 x 1 (4:2:0).
  size_t at = 2;
  while (at + 4 <= jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0)) at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  ASSERT_LT(at + 19, jpeg.size());
  EXPECT_EQ(jpeg[at + 9], 3);
  EXPECT_EQ(jpeg[at + 11], 0x22);
  EXPECT_EQ(jpeg[at + 14], 0x11);
  EXPECT_EQ(jpeg[at + 17], 0x11);
  rtl::TBytesStream input(jpeg);
  TBitmap back;
  back.LoadFromStream(input);
  ASSERT_EQ(back.Width(), 64);
  double error = 0;
  for (size_t i = 0; i < pixels.size(); ++i) error += std::abs(G(back.Pixels()[i]) - G(pixels[i]));
  EXPECT_LT(error / double(pixels.size()), 6.0);
  if (HaveConvert()) {
    TTempDir dir;
    WriteFile(dir.File("q.jpg"), jpeg);
    const TBytes answer = CommandOutput("identify -format '%Q %[jpeg:sampling-factor]' '" + dir.File("q.jpg") + "'");
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "90 2x2,1x1,1x1");
  }
}

TEST(BitmapCodecs, TopDownBmpLoadsWithItsRowsInOrder) {
  struct TCase {
    const char* Name;
    const char* Hex;
    std::vector<std::uint32_t> Pixels;  // top row first
  };
  const TCase cases[] = {
      {"1 x 1, height -1",
       "424d3a00000000000000360000002800000001000000ffffffff010018000000000004000000000000000000000000000000000000000000ff00",
       {ARGB(255, 255, 0, 0)}},
      // 1 x 3, height -3: rows red, green, blue as stored.
      {"1 x 3, height -3",
       "424d4200000000000000360000002800000001000000fdffffff01001800000000000c000000000000000000000000000000000000000000"
       "ff0000ff0000ff000000",
       {ARGB(255, 255, 0, 0), ARGB(255, 0, 255, 0), ARGB(255, 0, 0, 255)}},
      // The same rows stored bottom-up (height 3) come out the other way round.
      {"1 x 3, height 3",
       "424d42000000000000003600000028000000010000000300000001001800000000000c000000000000000000000000000000000000000000"
       "ff0000ff0000ff000000",
       {ARGB(255, 0, 0, 255), ARGB(255, 0, 255, 0), ARGB(255, 255, 0, 0)}},
  };
  TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytes bytes = FromHex(c.Hex);
    rtl::TBytesStream input(bytes);
    TBitmap bitmap;
    bitmap.LoadFromStream(input);
    EXPECT_EQ(bitmap.Width(), 1);
    EXPECT_EQ(bitmap.Height(), Integer(c.Pixels.size()));
    EXPECT_EQ(bitmap.Pixels(), c.Pixels);
    if (HaveConvert()) {  // ImageMagick reads the rows in the same order
      WriteFile(dir.File("rows.bmp"), bytes);
      EXPECT_EQ(MagickPixels(dir.File("rows.bmp")), c.Pixels);
    }
  }
}

// A BMP file of AWidth x AHeight pixels (bottom-up when the height is positive): the file
// header, an information header of AHeaderSize bytes, the colour masks or palette, a gap of
// AGap bytes and the rows.
TBytes BmpFile(std::uint32_t AHeaderSize, int ABits, std::uint32_t ACompression, const TBytes& AExtra,
               std::uint32_t AColoursUsed, std::size_t AGap, const TBytes& ARows, int AWidth = 3, int AHeight = 2) {
  auto put = [](TBytes& AOut, std::size_t AAt, std::uint32_t AValue, int ABytes) {
    for (int i = 0; i < ABytes; ++i) AOut[AAt + std::size_t(i)] = rtl::Byte(AValue >> (8 * i));
  };
  TBytes f(14 + AHeaderSize);
  f[0] = 'B';
  f[1] = 'M';
  const std::size_t offset = f.size() + AExtra.size() + AGap;
  put(f, 2, std::uint32_t(offset + ARows.size()), 4);
  put(f, 10, std::uint32_t(offset), 4);
  put(f, 14, AHeaderSize, 4);
  if (AHeaderSize == 12) {
    put(f, 18, std::uint32_t(AWidth), 2);
    put(f, 20, std::uint32_t(AHeight), 2);
    put(f, 22, 1, 2);
    put(f, 24, std::uint32_t(ABits), 2);
  } else {
    put(f, 18, std::uint32_t(AWidth), 4);
    put(f, 22, std::uint32_t(AHeight), 4);
    put(f, 26, 1, 2);
    put(f, 28, std::uint32_t(ABits), 2);
    put(f, 30, ACompression, 4);
    put(f, 34, std::uint32_t(ARows.size()), 4);
    put(f, 46, AColoursUsed, 4);
  }
  f.insert(f.end(), AExtra.begin(), AExtra.end());
  f.insert(f.end(), AGap, rtl::Byte(0xEE));
  f.insert(f.end(), ARows.begin(), ARows.end());
  return f;
}

// The format lets a gap lie between the header (with masks or palette) and the pixels; the
// pixels are where the header's offset says.
TEST(BitmapCodecs, BmpWithAGapBeforeItsPixelsLoads) {
  const TBytes rows24 = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0,  // bottom: red, green, blue, padding
                         10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};
  const TBytes rows32 = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};
  const TBytes masks = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
  TBytes palette2 = {200, 100, 50, 0, 5, 6, 7, 0};
  TBytes palette16;
  for (int i = 0; i < 16; ++i) palette16.insert(palette16.end(), {rtl::Byte(i * 16), rtl::Byte(i), rtl::Byte(255 - i * 16), 0});
  const TBytes rows8 = {1, 0, 1, 0, 0, 1, 0, 0};
  const TBytes rows4 = {0x12, 0x30, 0, 0, 0xFE, 0xD0, 0, 0};
  const std::vector<std::uint32_t> expected24 = {ARGB(255, 30, 20, 10), ARGB(255, 60, 50, 40), ARGB(255, 90, 80, 70),
                                                 ARGB(255, 255, 0, 0),  ARGB(255, 0, 255, 0),  ARGB(255, 0, 0, 255)};
  const struct {
    const char* Name;
    TBytes File;
  } cases[] = {
      {"24 bits, gap of 7", BmpFile(40, 24, 0, {}, 0, 7, rows24)},
      {"24 bits, core header, gap of 10", BmpFile(12, 24, 0, {}, 0, 10, rows24)},
      {"24 bits, version 5 header, gap of 16", BmpFile(124, 24, 0, {}, 0, 16, rows24)},
      {"32 bits with masks, gap of 100", BmpFile(40, 32, 3, masks, 0, 100, rows32)},
      {"8 bits, two colours, gap of 2000", BmpFile(40, 8, 0, palette2, 2, 2000, rows8)},
      {"4 bits, sixteen colours, gap of 4", BmpFile(40, 4, 0, palette16, 0, 4, rows4)},
  };
  TTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TBytesStream input(c.File);
    TBitmap bitmap;
    ASSERT_NO_THROW(bitmap.LoadFromStream(input));
    ASSERT_EQ(bitmap.Width(), 3);
    ASSERT_EQ(bitmap.Height(), 2);
    if (c.File[28] == 24 || c.File[24] == 24) {
      EXPECT_EQ(bitmap.Pixels(), expected24);
    }
    if (!HavePillow()) continue;
    WriteFile(dir.File("gap.bmp"), c.File);
    EXPECT_EQ(bitmap.Pixels(), PillowPixels(dir.File("gap.bmp")));
  }
}

// Run-length encoded BMP files (8 and 4 bits a pixel) with a palette of 16 colours whose
// fourth bytes, which mean nothing, are not 0.
struct TRunLengthBmp {
  static constexpr int Colours = 16;

  static TBytes Palette() {
    TBytes out;
    for (int i = 0; i < Colours; ++i) {
      const std::uint32_t c = Colour(i);
      out.insert(out.end(), {rtl::Byte(B(c)), rtl::Byte(G(c)), rtl::Byte(R(c)), 0x80});
    }
    return out;
  }
  // What index AIndex shows: its palette entry, or grey past the palette (as Pillow has it).
  static std::uint32_t Colour(int AIndex) {
    if (AIndex >= Colours) return ARGB(255, AIndex, AIndex, AIndex);
    return ARGB(255, (AIndex * 37 + 20) & 255, (AIndex * 91 + 5) & 255, (255 - AIndex * 13) & 255);
  }
  static TBytes File(int AWidth, int AHeight, int ABits, const TBytes& AData) {
    return BmpFile(40, ABits, ABits == 8 ? 1 : 2, Palette(), Colours, 0, AData, AWidth, AHeight);
  }
  static std::vector<std::uint32_t> Pixels(const std::vector<int>& AIndices) {
    std::vector<std::uint32_t> out;
    for (int i : AIndices) out.push_back(Colour(i));
    return out;
  }
};

// Pixels are palette indices below, top row first (the data stores the bottom row first,
// unless the height is negative). Each file is checked against the readers that read it as
// the format has it; Pillow takes a move from four bytes instead of two, refuses an image
// ended before its last row, ignores an end of row at a row's start and drops the last pixel
// of an odd literal run of 4 bits; ImageMagick refuses an index past the palette and carries
// runs on into the next row.
TEST(BitmapCodecs, RunLengthBmpDecodesAsOtherReadersDo) {
  struct TCase {
    const char* Name;
    int Width, Height, Bits;
    TBytes Data;
    std::vector<int> Pixels;
    bool Pillow, Magick;
  };
  const TCase cases[] = {
      {"8 bits: runs, literal runs of odd and even length, ends of row", 5, 3, 8,
       {2, 1, 0, 3, 2, 3, 4, 0, 0, 0, 0, 4, 5, 6, 7, 8, 1, 9, 0, 0, 5, 10, 0, 1},
       {10, 10, 10, 10, 10, 5, 6, 7, 8, 9, 1, 1, 2, 3, 4}, true, true},
      {"8 bits: rows ended early keep entry 0", 5, 3, 8,
       {2, 3, 0, 0, 0, 3, 4, 5, 6, 0, 0, 0, 1, 7, 0, 0, 0, 1},
       {7, 0, 0, 0, 0, 4, 5, 6, 0, 0, 3, 3, 0, 0, 0}, true, true},
      {"8 bits: moves skip pixels, which keep entry 0", 6, 4, 8,
       {1, 1, 0, 2, 2, 1, 2, 2, 0, 0, 0, 2, 1, 1, 1, 3, 0, 1},
       {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 1, 0, 0, 0, 0, 0}, false, true},
      {"8 bits: an image ended early keeps entry 0", 4, 3, 8,
       {4, 5, 0, 0, 2, 6, 0, 1},
       {0, 0, 0, 0, 6, 6, 0, 0, 5, 5, 5, 5}, false, true},
      {"8 bits: an end of row at a row's start leaves the row empty", 3, 3, 8,
       {0, 0, 3, 1, 0, 0, 0, 0, 0, 1},
       {0, 0, 0, 1, 1, 1, 0, 0, 0}, false, true},
      {"8 bits: a negative height stores the rows top-down", 4, -2, 8,
       {4, 1, 0, 0, 0, 3, 2, 3, 4, 0, 0, 0, 0, 1},
       {1, 1, 1, 1, 2, 3, 4, 0}, true, true},
      {"8 bits: indices past the palette", 2, 1, 8,
       {1, 200, 1, 3, 0, 1},
       {200, 3}, true, false},
      {"4 bits: runs of two nibbles, literal runs with their padding, ends of row", 5, 3, 4,
       {5, 0x12, 0, 0, 0, 5, 0x67, 0x89, 0xA0, 0, 0, 0, 0, 3, 0xBC, 0xD0, 2, 0xEF, 0, 1},
       {11, 12, 13, 14, 15, 6, 7, 8, 9, 10, 1, 2, 1, 2, 1}, false, true},
      {"4 bits: even literal runs, rows ended early", 6, 2, 4,
       {0, 4, 0x12, 0x34, 1, 0x50, 0, 0, 3, 0x67, 0, 0, 0, 1},
       {6, 7, 6, 0, 0, 0, 1, 2, 3, 4, 5, 0}, true, true},
      {"4 bits: moves", 6, 3, 4,
       {2, 0x11, 0, 2, 1, 1, 3, 0x23, 0, 0, 1, 0x40, 0, 1},
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 2, 1, 1, 0, 0, 0, 0}, false, true},
      // Data off the format's path.
      {"a run past its row's end is cut there", 6, 3, 8,
       {9, 5, 0, 0, 1, 6, 0, 0, 1, 7, 0, 0},
       {7, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5}, true, false},
      {"literal pixels past their row's end go on into the next row", 6, 3, 8,
       {0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 6, 0, 0, 1, 7, 0, 0},
       {6, 0, 0, 0, 0, 0, 7, 8, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}, true, false},
      {"a move past the image's top ends it", 4, 2, 8,
       {1, 5, 0, 2, 0, 200, 1, 6, 0, 1},
       {0, 0, 0, 0, 5, 0, 0, 0}, false, true},
      {"a move past its row's end goes on in the next row", 4, 2, 8,
       {1, 5, 0, 2, 6, 0, 1, 6, 0, 1},
       {0, 0, 0, 6, 5, 0, 0, 0}, false, true},
  };
  TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes data = c.Data;
    data.insert(data.end(), {0, 0});  // ImageMagick reads two bytes past the last command it uses
    const TBytes file = TRunLengthBmp::File(c.Width, c.Height, c.Bits, data);
    const std::vector<std::uint32_t> expected = TRunLengthBmp::Pixels(c.Pixels);
    rtl::TBytesStream input(file);
    TBitmap bitmap;
    ASSERT_NO_THROW(bitmap.LoadFromStream(input));
    EXPECT_EQ(bitmap.Width(), c.Width);
    EXPECT_EQ(bitmap.Height(), std::abs(c.Height));
    EXPECT_EQ(bitmap.Pixels(), expected);
    WriteFile(dir.File("rle.bmp"), file);
    if (c.Pillow && HavePillow()) {
      EXPECT_EQ(PillowPixels(dir.File("rle.bmp")), expected) << "Pillow";
    }
    if (c.Magick && HaveConvert()) {
      EXPECT_EQ(MagickPixels(dir.File("rle.bmp")), expected) << "ImageMagick";
    }
  }
}

// ImageMagick writes 8-bit files run-length encoded, with a version 5 header or (as "bmp3")
// the 40-byte one; a dithered gradient of odd width gives runs and literal runs of both parities.
TEST(BitmapCodecs, RunLengthBmpFromImageMagickDecodesAsPillowDoes) {
  NV_REQUIRE_CONVERT();
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  TTempDir dir;
  for (const char* target : {"v5.bmp", "bmp3:v3.bmp"}) {
    SCOPED_TRACE(target);
    const std::string file = dir.File(std::strchr(target, ':') ? std::strchr(target, ':') + 1 : target);
    const std::string prefix = std::strchr(target, ':') ? "bmp3:" : "";
    ASSERT_TRUE(RunConvert("-size 37x19 gradient:red-blue -colors 60 -type Palette -compress RLE " + prefix + "'" + file + "'"));
    rtl::TMemoryStream stream;
    stream.LoadFromFile(file);
    ASSERT_GT(stream.Size(), 34);
    ASSERT_EQ(stream.Memory()[30], 1) << "not RLE8";
    TBitmap bitmap;
    bitmap.LoadFromFile(file);
    EXPECT_EQ(bitmap.Width(), 37);
    EXPECT_EQ(bitmap.Height(), 19);
    EXPECT_EQ(bitmap.Pixels(), PillowPixels(file));
  }
}

TEST(BitmapCodecs, RunLengthBmpWithBadDataRaises) {
  const std::string prefix = "EBitmapCodecException: Cannot decode BMP image: ";
  const std::string cut = prefix + "the run-length data ends before the image does";
  struct TCase {
    const char* Name;
    TBytes File;
    std::string Error;
  };
  TBytes farOffset = TRunLengthBmp::File(4, 2, 8, {8, 1, 0, 1});
  farOffset[10] = 0xFF;
  const TCase cases[] = {
      {"cut within a command", TRunLengthBmp::File(4, 2, 8, {4, 5, 0}), cut},
      {"cut within a literal run", TRunLengthBmp::File(4, 2, 8, {0, 5, 1, 2}), cut},
      {"cut within a move", TRunLengthBmp::File(4, 2, 8, {1, 5, 0, 2, 1}), cut},
      {"no end before the image's", TRunLengthBmp::File(4, 2, 8, {4, 5, 0, 0, 2, 6}), cut},
      {"no data", TRunLengthBmp::File(4, 2, 4, {}), cut},
      {"RLE8 of 4 bits", BmpFile(40, 4, 1, TRunLengthBmp::Palette(), 16, 0, {8, 1, 0, 1}, 4, 2),
       prefix + "RLE8 compression needs 8 bits per pixel, not 4"},
      {"RLE4 of 8 bits", BmpFile(40, 8, 2, TRunLengthBmp::Palette(), 16, 0, {8, 1, 0, 1}, 4, 2),
       prefix + "RLE4 compression needs 4 bits per pixel, not 8"},
      {"no width", TRunLengthBmp::File(0, 2, 8, {0, 1}), prefix + "the image has no pixels"},
      {"pixels past the file's end", farOffset, prefix + "the pixel data's offset lies outside the file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LoadError(c.File), c.Error);
  }
  {
    TPixelLimit limit(7);
    EXPECT_EQ(LoadError(TRunLengthBmp::File(4, 2, 8, {8, 1, 0, 1})),
              prefix + "the image is too large (4 x 2 pixels, at most 7)");
  }
  // Every cut and many flipped bytes of both kinds raise or decode, never crash. (A flipped
  // size byte may claim millions of pixels, which an early end mark makes valid: the limit
  // keeps those quick.)
  TPixelLimit limit(1 << 16);
  for (const TBytes& good :
       {TRunLengthBmp::File(5, 3, 8, {2, 1, 0, 3, 2, 3, 4, 0, 0, 0, 0, 2, 2, 9, 0, 4, 5, 6, 7, 8, 0, 1}),
        TRunLengthBmp::File(5, 3, 4, {5, 0x12, 0, 2, 1, 1, 0, 5, 0x67, 0x89, 0xA0, 0, 0, 0, 0, 3, 0xBC, 0xD0, 0, 1})}) {
    std::vector<TBytes> damaged;
    for (size_t length = 1; length < good.size(); ++length) damaged.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(length));
    for (size_t at = 0; at < good.size(); ++at)
      for (rtl::Byte flip : {0x01, 0x80, 0xFF}) {
        TBytes flipped = good;
        flipped[at] ^= flip;
        damaged.push_back(flipped);
      }
    ExpectEachDecodesOrRaises(damaged);
  }
}

TEST(BitmapCodecs, MaxPixelCountLimitsEveryFormat) {
  EXPECT_EQ(TBitmap::MaxPixelCount(), rtl::Int64(1) << 28);
  EXPECT_THROW(TBitmap::SetMaxPixelCount(0), rtl::EArgumentOutOfRangeException);
  EXPECT_EQ(TBitmap::MaxPixelCount(), rtl::Int64(1) << 28);
  TBitmap bitmap;
  SetPixels(bitmap, PW, PH, Pattern());
  for (const TFormat& f : Formats) {
    SCOPED_TRACE(f.Ext);
    const TBytes data = Encoded(bitmap, f.Ext);
    {
      TPixelLimit limit(PW * PH - 1);
      EXPECT_NE(LoadError(data).find(" image: the image is too large (48 x 32 pixels, at most 1535)"), std::string::npos)
          << LoadError(data);
    }
    TPixelLimit limit(PW * PH);
    EXPECT_EQ(LoadError(data), "");
  }
}

TEST(BitmapCodecs, ShortFilesClaimingHugeImagesFailBeforeAllocating) {
  for (const THugeClaim& c : HugeClaims) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LoadError(FromHex(c.Hex)).rfind(c.Error, 0), 0u) << LoadError(FromHex(c.Hex));
  }
  // Again in a child process whose data segment may grow by 64 MiB only, less than any of
  // the claimed sizes: an allocation for one fails there (AddressSanitizer aborts), and the
  // load ends otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(LoadHugeClaimsWithLittleMemory()), testing::ExitedWithCode(10), "");
}

TEST(Bitmap, FlipsMirrorRowsAndColumns) {
  // 3 x 2: a b c / d e f
  const std::vector<std::uint32_t> p = {1, 2, 3, 4, 5, 6};
  TCountingBitmap bitmap;
  SetPixels(bitmap, 3, 2, p);
  bitmap.Changes = 0;
  bitmap.FlipHorizontal();
  EXPECT_EQ(bitmap.Pixels(), (std::vector<std::uint32_t>{3, 2, 1, 6, 5, 4}));
  bitmap.FlipVertical();
  EXPECT_EQ(bitmap.Pixels(), (std::vector<std::uint32_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(bitmap.Changes, 2);
  // Odd row count: the middle row stays.
  SetPixels(bitmap, 1, 3, {1, 2, 3});
  bitmap.FlipVertical();
  EXPECT_EQ(bitmap.Pixels(), (std::vector<std::uint32_t>{3, 2, 1}));
  TBitmap empty;
  empty.FlipHorizontal();
  empty.FlipVertical();
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(Bitmap, ResizeAveragesWhenShrinkingAndInterpolatesWhenGrowing) {
  const std::uint32_t r = ARGB(255, 255, 0, 0), g = ARGB(255, 0, 255, 0), b = ARGB(255, 0, 0, 255),
                      w = ARGB(255, 255, 255, 255);
  TBitmap bitmap;
  // 2 x 2 blocks of four colours shrink to one pixel each.
  SetPixels(bitmap, 4, 4, {r, r, g, g, r, r, g, g, b, b, w, w, b, b, w, w});
  bitmap.Resize(2, 2);
  EXPECT_EQ(bitmap.Pixels(), (std::vector<std::uint32_t>{r, g, b, w}));
  // Shrinking by a non-integer factor covers parts of pixels: 3 -> 2 gives 2/3 + 1/3.
  SetPixels(bitmap, 3, 1, {ARGB(255, 0, 0, 0), ARGB(255, 90, 90, 90), ARGB(255, 180, 180, 180)});
  bitmap.Resize(2, 1);
  EXPECT_EQ(bitmap.Pixels(), (std::vector<std::uint32_t>{ARGB(255, 30, 30, 30), ARGB(255, 150, 150, 150)}));
  // Growing: linear between pixel centres, edges held.
  SetPixels(bitmap, 2, 1, {ARGB(255, 0, 0, 0), ARGB(255, 255, 255, 255)});
  bitmap.Resize(4, 2);
  const std::vector<std::uint32_t> row = {ARGB(255, 0, 0, 0), ARGB(255, 64, 64, 64), ARGB(255, 191, 191, 191),
                                          ARGB(255, 255, 255, 255)};
  std::vector<std::uint32_t> twoRows = row;
  twoRows.insert(twoRows.end(), row.begin(), row.end());
  EXPECT_EQ(bitmap.Pixels(), twoRows);
  // Alpha-weighted: a transparent pixel lends no colour.
  SetPixels(bitmap, 2, 1, {b, ARGB(0, 255, 0, 0)});
  bitmap.Resize(1, 1);
  EXPECT_EQ(bitmap.Pixels(), (std::vector<std::uint32_t>{ARGB(128, 0, 0, 255)}));
  // Limits: an empty bitmap grows transparent; a side of 0 empties; negative raises.
  TBitmap empty;
  empty.Resize(2, 1);
  EXPECT_EQ(empty.Pixels(), (std::vector<std::uint32_t>{0, 0}));
  empty.Resize(0, 5);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_THROW(empty.Resize(-1, 2), rtl::EArgumentOutOfRangeException);
  TBitmapData data;
  ASSERT_TRUE(bitmap.Map(TMapAccess::Read, data));
  EXPECT_THROW(bitmap.Resize(3, 3), rtl::EInvalidOperation);
  bitmap.Unmap(data);
}

TEST(Bitmap, EveryPixelChangeEndsInDoChanged) {
  rtl::TMemoryStream png;
  {
    TBitmap source;
    SetPixels(source, 2, 2, {1, 2, 3, 4});
    source.SaveToStream(png);
  }
  TBitmap other(3, 1);
  struct TCase {
    const char* Name;
    std::function<void(TCountingBitmap&)> Action;
    int SetSizes;  // whether the size went through the virtual SetSize (a texture follows it)
  };
  const TCase cases[] = {
      {"Clear", [](TCountingBitmap& B) { B.Clear(TAlphaColor(0xFF00FF00)); }, 0},
      {"Assign", [&](TCountingBitmap& B) { B.Assign(&other); }, 1},
      {"FlipHorizontal", [](TCountingBitmap& B) { B.FlipHorizontal(); }, 0},
      {"FlipVertical", [](TCountingBitmap& B) { B.FlipVertical(); }, 0},
      {"Resize", [](TCountingBitmap& B) { B.Resize(5, 5); }, 1},
      {"LoadFromStream", [&](TCountingBitmap& B) { png.SetPosition(0); B.LoadFromStream(png); }, 1},
      {"write mapping", [](TCountingBitmap& B) {
         TBitmapData data;
         ASSERT_TRUE(B.Map(TMapAccess::ReadWrite, data));
         B.Unmap(data);
       }, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCountingBitmap bitmap;
    bitmap.SetSize(2, 2);
    bitmap.Changes = bitmap.SetSizes = 0;
    c.Action(bitmap);
    EXPECT_EQ(bitmap.Changes, 1);
    EXPECT_EQ(bitmap.SetSizes, c.SetSizes);
  }
}

TEST(Bitmap, AssignCopiesSizeAndPixels) {
  TBitmap source;
  SetPixels(source, 2, 1, {7, 8});
  TBitmap copy(5, 5);
  copy.Assign(&source);
  EXPECT_EQ(copy.Width(), 2);
  EXPECT_EQ(copy.Height(), 1);
  EXPECT_EQ(copy.Pixels(), source.Pixels());
  source.FlipHorizontal();
  EXPECT_EQ(copy.Pixels(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_THROW(copy.Assign(nullptr), rtl::EArgumentNilException);
}
