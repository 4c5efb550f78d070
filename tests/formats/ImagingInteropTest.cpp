// DDS and TGA files against independent readers and writers (ImageMagick, Pillow), the
// import into framework bitmaps and a decoded DDS on the OpenGL context.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "ImagingTestSupport.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.h"
#include "Norvale.Imaging.Bitmap.h"
#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.IO.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "fmx/Bitmaps.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"

using namespace Norvale;
using nvtest::BitsOf;
using nvtest::Bytes;
using nvtest::MakeImage;
using nvtest::PillowDecode;
using nvtest::TImages;
using nvtest::TScoped;

namespace {

// At 37 x 23, neither side is a power of two or a multiple of four, so the DXT blocks on the right
// and bottom edges are only partly covered.
constexpr int W = 37, H = 23;

// A gradient with every alpha level present, as RGBA bytes.
Bytes SourceRGBA(int AW = W, int AH = H) {
  Bytes out;
  // AW and AH must each be at least 2, because AW - 1 and AH - 1 are divisors. For AW = 37, red is
  // x * 255 / 36: 0 at x = 0, 127 at x = 18 and 255 at x = 36. Alpha is 0 in the first four
  // columns, so each block in the leftmost column of 4x4 blocks is fully transparent.
  for (int y = 0; y < AH; ++y)
    for (int x = 0; x < AW; ++x)
      out.insert(out.end(), {static_cast<std::uint8_t>(x * 255 / (AW - 1)), static_cast<std::uint8_t>(y * 255 / (AH - 1)),
                             static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF),
                             static_cast<std::uint8_t>(x < 4 ? 0 : (x * 31 + y * 5) & 0xFF)});
  return out;
}

// The first image of a file as our loader sees it, in A8R8G8B8.
struct TOurs {
  // Width, Height and BGRA stay zero or empty when nothing loaded. Count is the number of images
  // the file held, not only the first.
  std::int32_t Width = 0, Height = 0;
  std::size_t Count = 0;
  Bytes BGRA;
};
// A missing format or an empty load records a test failure through EXPECT and returns Count 0, so
// callers must check Count before using the pixels.
TOurs LoadOurs(const std::string& AFile) {
  TOurs ours;
  TImageFileFormat* format = FindImageFileFormatByName(AFile);
  EXPECT_NE(format, nullptr) << AFile;
  if (!format) return ours;
  TImages images;
  EXPECT_TRUE(format->LoadFromFile(AFile, images.List)) << AFile;
  if (images.List.empty()) return ours;
  ours.Count = images.List.size();
  // After this conversion each pixel is four bytes in B, G, R, A order, which is the order
  // ExpectMatches reverses.
  ChangeImageFormat(images[0], ifA8R8G8B8);
  ours.Width = images[0].Width;
  ours.Height = images[0].Height;
  ours.BGRA = BitsOf(images[0]);
  return ours;
}

// Every pixel of the tool's RGBA decode (AWidth x AHeight) against ours, +-2 a channel.
// ADXT1: where the tool sees a transparent texel only the alpha is compared.
void ExpectMatches(const TOurs& AOurs, const Bytes& ATool, int AWidth, int AHeight, bool ADXT1,
                   const std::string& AWhat) {
  // ASSERT in a void function returns at once, so a tool decode of the wrong size is never
  // indexed.
  ASSERT_EQ(ATool.size(), static_cast<std::size_t>(AWidth * AHeight * 4)) << AWhat;
  // Our image may be larger than the tool's decode. Rows are addressed with our own width, so only
  // the tool's top-left AWidth x AHeight area is compared.
  ASSERT_GE(AOurs.Width, AWidth) << AWhat;
  ASSERT_GE(AOurs.Height, AHeight) << AWhat;
  int bad = 0;
  // The bad counter stops both loops after five reported pixels, so one broken file does not flood
  // the log.
  for (int y = 0; y < AHeight && bad < 5; ++y)
    for (int x = 0; x < AWidth && bad < 5; ++x) {
      const std::uint8_t* t = &ATool[static_cast<std::size_t>((y * AWidth + x) * 4)];
      const std::uint8_t* o = &AOurs.BGRA[static_cast<std::size_t>((y * AOurs.Width + x) * 4)];
      // Reorders our B, G, R, A bytes into the tool's R, G, B, A order, so that channel c means
      // the same in both arrays.
      const int ours[4] = {o[2], o[1], o[0], o[3]};
      for (int c = 0; c < 4; ++c) {
        // Only channels 0 to 2 are skipped for such a texel; alpha at c = 3 is still compared.
        if (ADXT1 && t[3] == 0 && c < 3) continue;
        // For example, ours 127 against the tool's 129 passes, while 130 fails.
        if (std::abs(ours[c] - t[c]) > 2) {
          ADD_FAILURE() << AWhat << ": pixel " << x << "," << y << " channel " << c << " ours " << ours[c] << " tool "
                        << int(t[c]);
          ++bad;
          // Stops at the first bad channel, so each pixel adds at most one to bad.
          break;
        }
      }
    }
}

// The old output is removed first, so a failed run cannot leave a previous decode to be read as
// this one. "[0]" selects the first image of the file. -auto-orient writes rows top row first
// whatever the file's stored orientation. "rgba:" writes raw 8-bit RGBA bytes.
Bytes MagickDecode(const std::string& AFile, const nvtest::TTempFolder& AFolder) {
  const std::string out = AFolder.File("magick.rgba");
  std::remove(out.c_str());
  EXPECT_EQ(nvtest::Run(nvtest::Magick() + " '" + AFile + "[0]' -auto-orient -depth 8 rgba:" + out), 0) << AFile;
  return nvtest::ReadFile(out);
}

// Each case writes a file with ImageMagick or with Pillow through the tools script. It then loads
// the file with our loader and compares the first image with the same tool's decode of that file.
TEST(ImagingInterop, FilesTheToolsWriteLoadAsTheToolsDecodeThem) {
  nvtest::TTempFolder folder;
  const std::string raw = folder.File("source.rgba");
  nvtest::WriteFile(raw, SourceRGBA());
  // Shell prefix that reads the raw W x H RGBA source. Each case appends its options and the
  // output file name.
  const std::string magickIn = nvtest::Magick() + " -size " + std::to_string(W) + "x" + std::to_string(H) +
                               " -depth 8 rgba:" + raw;
  // The tool writes mip chains for power-of-two sizes only.
  const std::string chainRaw = folder.File("chain.rgba");
  nvtest::WriteFile(chainRaw, SourceRGBA(64, 32));
  const std::string magickChainIn = nvtest::Magick() + " -size 64x32 -depth 8 rgba:" + chainRaw;
  struct TCase {
    const char* Name;
    const char* File;
    std::string Command;  // "magick:<options>" or "pillow:<mode> <flags>"
    bool DXT1;
    std::size_t Images;
  };
  // The chain cases expect 64x32 plus its mip levels. With mipmaps=3 that is 4 images. The full
  // chain (32x16, 16x8, 8x4, 4x2, 2x1, 1x1) gives 7.
  const TCase cases[] = {
      {"ImageMagick DDS R8G8B8", "im_rgb.dds", "magick:-alpha off -define dds:compression=none -define dds:mipmaps=0", false, 1},
      {"ImageMagick DDS A8R8G8B8", "im_argb.dds", "magick:-define dds:compression=none -define dds:mipmaps=0", false, 1},
      {"ImageMagick DDS DXT1", "im_dxt1s.dds", "magick:-define dds:compression=dxt1", true, 1},
      {"ImageMagick DDS DXT1 chain", "im_dxt1.dds", "chain:-define dds:compression=dxt1 -define dds:mipmaps=3", true, 4},
      {"ImageMagick DDS DXT5 chain", "im_dxt5.dds", "chain:-define dds:compression=dxt5", false, 7},
      {"ImageMagick DDS A8R8G8B8 chain", "im_argbc.dds", "chain:-define dds:compression=none", false, 7},
      {"ImageMagick TGA raw", "im_raw.tga", "magick:", false, 1},
      {"ImageMagick TGA RLE", "im_rle.tga", "magick:-compress RLE", false, 1},
      {"ImageMagick TGA colour-mapped", "im_pal.tga", "magick:-alpha off -type Palette", false, 1},
      {"ImageMagick TGA gray", "im_gray.tga", "magick:-colorspace Gray -alpha off", false, 1},
      {"ImageMagick TGA top-down", "im_top.tga", "magick:-orient TopLeft", false, 1},
      {"Pillow DDS R8G8B8", "pil_rgb.dds", "pillow:RGB", false, 1},
      {"Pillow DDS A8R8G8B8", "pil_rgba.dds", "pillow:RGBA", false, 1},
      {"Pillow DDS Gray8", "pil_l.dds", "pillow:L", false, 1},
      {"Pillow TGA raw", "pil_raw.tga", "pillow:RGBA", false, 1},
      {"Pillow TGA RLE bottom-up", "pil_rle.tga", "pillow:RGB rle bottomup", false, 1},
      {"Pillow TGA RLE", "pil_rle2.tga", "pillow:RGBA rle", false, 1},
      {"Pillow TGA colour-mapped", "pil_pal.tga", "pillow:P", false, 1},
      {"Pillow TGA colour-mapped RLE", "pil_palrle.tga", "pillow:P rle bottomup", false, 1},
      {"Pillow TGA gray", "pil_gray.tga", "pillow:L bottomup", false, 1},
  };
  for (const TCase& c : cases) {
    const std::string file = folder.File(c.File);
    const std::string command = c.Command;
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    const bool chain = command.rfind("chain:", 0) == 0;
    if (chain) {
      // substr(6) drops "chain:". The "magick:" and "pillow:" prefixes are both 7 characters,
      // hence substr(7) below.
      ASSERT_EQ(nvtest::Run(magickChainIn + " " + command.substr(6) + " " + file), 0) << c.Name;
    } else if (command.rfind("magick:", 0) == 0) {
      ASSERT_EQ(nvtest::Run(magickIn + " " + command.substr(7) + " " + file), 0) << c.Name;
    } else {
      const std::string spec = command.substr(7);
      // "RGB rle bottomup" splits into mode "RGB" and flags "rle bottomup". A spec without a space
      // gives empty flags.
      const std::string mode = spec.substr(0, spec.find(' '));
      const std::string flags = spec.find(' ') == std::string::npos ? "" : spec.substr(spec.find(' ') + 1);
      ASSERT_EQ(nvtest::Run(nvtest::Python() + " " + nvtest::ToolsScript() + " save " + raw + " " + std::to_string(W) + " " +
                            std::to_string(H) + " " + mode + " " + file + " " + flags),
                0)
          << c.Name;
    }
    const TOurs ours = LoadOurs(file);
    EXPECT_EQ(ours.Count, c.Images) << c.Name;
    // With nothing loaded, the count mismatch is already reported and there are no pixels to
    // compare.
    if (ours.Count == 0) continue;
    const bool magick = chain || command.rfind("magick:", 0) == 0;
    // Chain cases compare only the 64x32 base level, since MagickDecode reads image [0].
    ExpectMatches(ours, magick ? MagickDecode(file, folder) : PillowDecode(file, folder), chain ? 64 : W, chain ? 32 : H,
                  c.DXT1, c.Name);
  }
}

// The reverse direction: each case is saved by our writers from the same gradient and decoded by
// ImageMagick, Pillow or both, then compared with our own reload.
TEST(ImagingInterop, OurFilesLoadInTheTools) {
  nvtest::TTempFolder folder;
  const Bytes rgba = SourceRGBA();
  Bytes bgra(rgba.size());
  // Swaps bytes 0 and 2 of each pixel, turning the RGBA source into the B, G, R, A byte order of
  // ifA8R8G8B8.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    bgra[i] = rgba[i + 2];
    bgra[i + 1] = rgba[i + 1];
    bgra[i + 2] = rgba[i];
    bgra[i + 3] = rgba[i + 3];
  }
  struct TCase {
    const char* File;
    TImageFormat Format;
    bool RLE;
    bool Magick, Pillow;
    bool DXT1;
  };
  // Only Pillow checks the ATI1N and ATI2N files; their Magick flag is false.
  const TCase cases[] = {
      {"rgb.dds", ifR8G8B8, false, true, true, false},     {"argb.dds", ifA8R8G8B8, false, true, true, false},
      {"gray.dds", ifGray8, false, true, true, false},     {"dxt1.dds", ifDXT1, false, true, true, true},
      {"dxt3.dds", ifDXT3, false, true, true, false},      {"dxt5.dds", ifDXT5, false, true, true, false},
      {"ati1.dds", ifATI1N, false, false, true, false},    {"ati2.dds", ifATI2N, false, false, true, false},
      {"rgb.tga", ifR8G8B8, false, true, true, false},     {"rgb_rle.tga", ifR8G8B8, true, true, true, false},
      {"argb.tga", ifA8R8G8B8, false, true, true, false},  {"argb_rle.tga", ifA8R8G8B8, true, true, true, false},
      {"gray.tga", ifGray8, false, true, true, false},     {"gray_rle.tga", ifGray8, true, true, true, false},
      {"index.tga", ifIndex8, false, true, true, false},   {"index_rle.tga", ifIndex8, true, true, true, false},
      // Pillow reads 16-bit TGA pixels without their alpha bit.
      {"a1r5g5b5.tga", ifA1R5G5B5, false, true, false, false},
  };
  for (const TCase& c : cases) {
    TImages images;
    images.List.push_back(MakeImage(W, H, ifA8R8G8B8, bgra));
    ASSERT_TRUE(ChangeImageFormat(images[0], c.Format)) << c.File;
    const std::string file = folder.File(c.File);
    TImageFileFormat* format = FindImageFileFormatByName(file);
    ASSERT_NE(format, nullptr);
    // The RLE setting goes on the format object returned by the lookup. It is turned off again
    // before ASSERT_TRUE(saved) can return early, so a failed save cannot leave RLE on for later
    // cases.
    if (auto* tga = dynamic_cast<TTargaFileFormat*>(format)) tga->SetUseRLE(c.RLE);
    const bool saved = format->SaveToFile(file, images.List);
    if (auto* tga = dynamic_cast<TTargaFileFormat*>(format)) tga->SetUseRLE(false);
    ASSERT_TRUE(saved) << c.File;
    const TOurs ours = LoadOurs(file);
    // Width and height are taken after the format change and are the size passed to both decoders.
    const int w = images[0].Width, h = images[0].Height;
    if (c.Magick) ExpectMatches(ours, MagickDecode(file, folder), w, h, c.DXT1, std::string("ImageMagick ") + c.File);
    if (c.Pillow) ExpectMatches(ours, PillowDecode(file, folder), w, h, c.DXT1, std::string("Pillow ") + c.File);
  }
}

// --- bitmap import -----------------------------------------------------------------------

TEST(ImageDataToBitmap, CopiesTheFirstImageAsStraightBGRA) {
  struct TCase {
    const char* Name;
    TImageData Image;
    std::int32_t W, H;
    Bytes FirstPixel;
  };
  // An 8x8 DXT1 image is 2 x 2 blocks of 8 bytes each.
  Bytes dxt1Blocks;
  for (int b = 0; b < 4; ++b)  // c0 = c1 = red, texel 0 transparent (index 3)
    dxt1Blocks.insert(dxt1Blocks.end(), {0x00, 0xF8, 0x00, 0xF8, 0x03, 0x00, 0x00, 0x00});
  TImageData indexed = MakeImage(1, 1, ifIndex8, {4});
  indexed.Palette[4] = TColor32Rec::Make(1, 2, 3, 4);
  // The DXT1 8x8 case expects bytes B = 0, G = 0, R = 255, A = 0: the transparent texel keeps its
  // red in straight, not premultiplied, BGRA. The R8G8B8 case gains alpha 255.
  TCase cases[] = {
      {"DXT1 8x8", MakeImage(8, 8, ifDXT1, dxt1Blocks), 8, 8, {0, 0, 255, 0}},
      {"R8G8B8", MakeImage(1, 1, ifR8G8B8, {10, 20, 30}), 1, 1, {10, 20, 30, 255}},
      {"Index8", indexed, 1, 1, {1, 2, 3, 4}},
      {"DXT1 5x3", MakeImage(5, 3, ifDXT1), 5, 3, {0, 0, 0, 255}},
  };
  for (TCase& c : cases) {
    TImages images;
    images.List.push_back(c.Image);
    const TImageFormat format = c.Image.Format;
    fmx::TBitmap bitmap;
    ImageDataToBitmap(images.List, bitmap);
    // The source image keeps its format, so the import converts without altering the caller's
    // array.
    EXPECT_EQ(images[0].Format, format) << "the loaded image stays as it is";
    ASSERT_EQ(bitmap.Width(), c.W) << c.Name;
    ASSERT_EQ(bitmap.Height(), c.H) << c.Name;
    const std::uint32_t p = bitmap.Pixels()[0];
    // Splits the 32-bit pixel low byte first, so it compares in memory byte order with FirstPixel.
    EXPECT_EQ((Bytes{static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p >> 16),
                     static_cast<std::uint8_t>(p >> 24)}),
              c.FirstPixel)
        << c.Name;
  }
}

// The bitmap keeps its 3x2 size and its cleared colour when the image array is empty.
TEST(ImageDataToBitmap, AnEmptyArrayChangesNothing) {
  fmx::TBitmap bitmap(3, 2);
  bitmap.Clear(fmx::TAlphaColor(0xFF112233));
  TDynImageDataArray none;
  ImageDataToBitmap(none, bitmap);
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.Pixels()[0], 0xFF112233u);
}

// The GL context is made in a child process: the driver's allocations stay out of this
// suite's leak checks, and the suite keeps running without a context of its own.
TEST(ImageDataToBitmap, ADecodedDDSUploadsAsAnEngineTextureAndReadsBackEqual) {
  // Sixteen blocks cover 16 x 16 pixels. The third byte, b * 16, runs from 0 to 240, so each block
  // differs from the others.
  Bytes blocks;
  for (int b = 0; b < 16; ++b)
    blocks.insert(blocks.end(), {0xE0, 0x07, static_cast<std::uint8_t>(b * 16), 0xF8, 0x1B, 0xE4, 0x1B, 0xE4});
  TImages images;
  images.List.push_back(MakeImage(16, 16, ifDXT1, blocks));
  // The image is saved and reloaded through DDS in memory before the fork, so the child uploads
  // decoded file data.
  TDDSFileFormat dds;
  rtl::TMemoryStream stream;
  ASSERT_TRUE(dds.SaveToStream(stream, images.List));
  stream.SetPosition(0);
  TImages loaded;
  ASSERT_TRUE(dds.LoadFromStream(stream, loaded.List));

  // Flushes stdio before fork, so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code stays 1 unless every check below passes. Any thrown failure is printed and
    // leaves it at 1.
    int code = 1;
    try {
      InitializeContextGLESWindows();
      TCustomContextWindows::Class.CreateSharedContext();
      if (!gl::HasCurrentContext()) throw std::runtime_error("no current GL context");
      {
        // The inner block ends the bitmap, and with it its texture, before the shader manager and
        // context are torn down.
        rtl::TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
        ImageDataToBitmap(loaded.List, *bitmap);
        TNorvaleTexture* texture = bitmap->NorvaleTexture();
        // The first import must have given the bitmap a texture with a non-zero handle.
        if (!texture || texture->Handle() == 0) throw std::runtime_error("no texture");
        ImageDataToBitmap(loaded.List, *bitmap);  // uploads into the texture now made
        std::vector<rtl::Byte> read;
        rtl::Int64 size = -1;
        if (!texture->RequestTextureData(read, size, 0)) throw std::runtime_error("no read-back");
        const auto* pixels = reinterpret_cast<const rtl::Byte*>(bitmap->Pixels().data());
        // The bitmap's own pixels, taken as 4 bytes each, are what the texture must read back byte
        // for byte.
        const std::vector<rtl::Byte> expected(pixels, pixels + bitmap->Pixels().size() * 4);
        if (read != expected) throw std::runtime_error("read-back differs");
        bool anyTransparent = false;
        // Checks every fourth byte from index 3, the alpha of each texel.
        for (std::size_t i = 3; i < read.size(); i += 4) anyTransparent |= read[i] == 0;
        if (!anyTransparent) throw std::runtime_error("the transparent texels lost their alpha");
        code = 0;
      }
      fmx::TShaderManager::UnInitialize();
      TNorvaleContext::FreePrograms();
      TNorvaleContext::FreeExtensions();
      FinalizeContextGLESWindows();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "GL check: %s\n", e.what());
    }
    std::fflush(nullptr);
    // _exit skips atexit handlers and stdio flushing, hence the explicit flush just before it.
    _exit(code);
  }
  int status = 0;
  // The parent passes only if the child exited normally with code 0. A crash fails WIFEXITED.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
