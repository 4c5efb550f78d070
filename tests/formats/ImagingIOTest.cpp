// The file-format frame: the buffered stream, memory cursors, load and save entry points,
// series names, the registry, options and the shared helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "ImagingTestSupport.h"
#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.IO.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "common/TestSupport.h"
#include "rtl/Streams.h"

using namespace Norvale;
using nvtest::BitsOf;
using nvtest::Bytes;
using nvtest::MakeImage;
using nvtest::TImages;
using nvtest::TScoped;

namespace {

// Fuzzes TBufferedStream against a plain byte vector used as the model. For each of four seeds,
// the test fills a memory stream with up to 49999 random bytes. It then runs 2000 random reads,
// writes and seeks, and after every step it checks the position and size against the model.
TEST(BufferedStream, MatchesAByteVectorUnderRandomReadsWritesAndSeeks) {
  for (std::uint32_t seed : {1u, 2u, 3u, 42u}) {
    std::mt19937 rng(seed);
    // The size can fall below 20000, and then the long opening read is skipped.
    Bytes model(static_cast<std::size_t>(rng() % 50000));
    for (auto& b : model) b = static_cast<std::uint8_t>(rng());
    rtl::TMemoryStream memory;
    memory.WriteBuffer(model.data(), static_cast<std::int64_t>(model.size()));
    memory.SetPosition(0);
    // pos is the position the model expects for the stream, and every step checks it.
    std::int64_t pos = 0;
    {
      // The inner scope destroys the buffered stream before the checks on memory below. Those
      // checks need every buffered write and the final position to have reached the underlying
      // stream by then.
      TBufferedStream stream(memory);
      // The long read first: from 0 it crosses a window boundary.
      if (model.size() >= 20000) {
        Bytes got(20000);
        ASSERT_EQ(stream.Read(got.data(), 20000), 20000);
        EXPECT_EQ(got, Bytes(model.begin(), model.begin() + 20000));
        EXPECT_EQ(stream.Position(), 20000);
        pos = 20000;
      }
      for (int op = 0; op < 2000; ++op) {
        const int kind = static_cast<int>(rng() % 3);
        // About one operation in four uses a count up to 39999, which crosses window boundaries;
        // the others stay under 300.
        const std::int64_t count = rng() % 4 == 0 ? rng() % 40000 : rng() % 300;
        if (kind == 0) {
          Bytes got(static_cast<std::size_t>(count));
          const std::int64_t n = stream.Read(got.data(), count);
          // The expected count is count clamped to the bytes left. For example, with a size of
          // 1000 and pos at 1200 after a seek past the end, min(count, -200) is -200 and max(0, …)
          // gives 0, so a read past the end returns nothing.
          const std::int64_t want = std::max<std::int64_t>(0, std::min<std::int64_t>(count, static_cast<std::int64_t>(model.size()) - pos));
          ASSERT_EQ(n, want) << "seed " << seed << " op " << op;
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model.begin() + pos)) << "seed " << seed << " op " << op;
          pos += n;
        } else if (kind == 1) {
          Bytes data(static_cast<std::size_t>(count));
          for (auto& b : data) b = static_cast<std::uint8_t>(rng());
          ASSERT_EQ(stream.Write(data.data(), count), count);
          // A write past the end grows the model and fills the gap with zeros. For example, with a
          // size of 100, pos 150 and count 10, the model becomes 160 bytes and bytes 100 to 149
          // are zero, so the stream must fill the gap the same way.
          if (pos + count > static_cast<std::int64_t>(model.size())) model.resize(static_cast<std::size_t>(pos + count), 0);
          std::copy(data.begin(), data.end(), model.begin() + pos);
          pos += count;
        } else {
          const int origin = static_cast<int>(rng() % 3);
          const std::int64_t size = static_cast<std::int64_t>(model.size());
          // The target ranges from 0 to size+5000, so seeks can land up to 5000 bytes past the
          // end.
          const std::int64_t target = static_cast<std::int64_t>(rng() % (size + 5000 + 1));
          // The origin is 0 from the beginning, 1 from the current position and 2 from the end.
          // For example, with a size of 1000, pos 400 and target 700, the offset is 700, 300 or
          // -300 for these origins. Every case must return the same absolute target.
          const std::int64_t offset = origin == 0 ? target : origin == 1 ? target - pos : target - size;
          ASSERT_EQ(stream.Seek(offset, static_cast<rtl::TSeekOrigin>(origin)), target);
          pos = target;
        }
        ASSERT_EQ(stream.Position(), pos);
        // Seeking past the end leaves Size unchanged; only writes grow it.
        ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(model.size()));
      }
    }
    // Once the buffered stream is gone, the underlying stream sits at the logical position, not at
    // the end of some window.
    EXPECT_EQ(memory.Position(), pos);
    ASSERT_EQ(memory.Size(), static_cast<std::int64_t>(model.size())) << "seed " << seed;
    EXPECT_TRUE(std::equal(model.begin(), model.end(), memory.Memory())) << "seed " << seed;
  }
}

TEST(BufferedStream, InvalidOriginRaises) {
  rtl::TMemoryStream memory;
  TBufferedStream stream(memory);
  // Origin 7 is outside the three origins the fuzz test uses, and Seek raises with this exact
  // message.
  EXPECT_EQ(nvtest::MessageOf([&] { stream.Seek(0, static_cast<rtl::TSeekOrigin>(7)); }),
            "TBufferedStream.Seek: invalid origin");
}

TEST(ImagingHelpers, MatchWildcard) {
  struct TCase {
    const char* Subject;
    const char* Mask;
    bool CaseSensitive, Match;
  };
  // The table expects several edge cases. The case-insensitive flag lets "*.dds" match "DDS". A
  // trailing '?' may match nothing ("abc" against "abc?"). An empty mask matches any subject. "*?"
  // matches an empty subject. A literal tail must still match after '*' ("abcd" fails "a*c").
  const TCase cases[] = {
      {"photo.DDS", "*.dds", false, true}, {"photo.DDS", "*.dds", true, false}, {"abc", "abc?", false, true},
      {"abc", "", true, true},             {"abc", "a*c", true, true},          {"abbbc", "a**c", true, true},
      {"abc", "a?c", true, true},          {"ac", "a?c", true, false},          {"abcd", "a*c", true, false},
      {"a.b.tga", "*.tga", true, true},    {"x", "*", true, true},              {"", "*?", true, true},
      {"tex.tga", "*.dds", false, false},  {"aXbXc", "a*b*c", true, true},      {"abc", "abcd", true, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MatchWildcard(c.Subject, c.Mask, c.CaseSensitive), c.Match) << c.Subject << " ~ " << c.Mask;
}

TEST(ImagingHelpers, LevelCountsAndExtensions) {
  EXPECT_EQ(MipLevelCount(1, 1), 1);
  // A zero dimension gives zero levels.
  EXPECT_EQ(MipLevelCount(0, 8), 0);
  // The count follows the larger side: 256 halves down to 1 across 9 levels (256, 128, …, 1),
  // whatever the smaller side is.
  EXPECT_EQ(MipLevelCount(256, 64), 9);
  EXPECT_EQ(MipLevelCount(256, 256), 9);
  // The expected totals match halving the slice count at each level: 4+2+1 = 7 for three levels,
  // and just the depth for one level.
  EXPECT_EQ(VolumeSliceTotal(4, 3), 7);
  EXPECT_EQ(VolumeSliceTotal(4, 1), 4);
  EXPECT_EQ(ExtensionWithoutDot("dir/pic.tga"), "tga");
  EXPECT_EQ(ExtensionWithoutDot("noext"), "");
}

TEST(ImagingOptions, ReadBindAndStack) {
  // Ids above the array length and negative ids both read as InvalidOption.
  EXPECT_EQ(ReadOption(600), InvalidOption);
  EXPECT_EQ(ReadOption(-1), InvalidOption);
  EXPECT_EQ(ReadOption(ImagingColorReductionMask), 0xFF);
  EXPECT_EQ(ReadOption(ImagingLoadOverrideFormat), 0);
  EXPECT_EQ(ReadOption(ImagingMipMapFilter), 1);
  EXPECT_EQ(ReadOption(ImagingDDSSaveMipMapCount), 1);
  EXPECT_EQ(ReadOption(ImagingTargaRLE), 0);
  // The value is static because the binding stays registered after the test returns, so the
  // pointer must outlive it.
  static std::int32_t value = 77;
  const std::int32_t before = OptionArrayLength();
  EXPECT_TRUE(BindOption(before + 10, &value));
  // Binding an id beyond the array grows it to that id plus 256. For example, a length L and id
  // L+10 give a new length of L+266.
  EXPECT_EQ(OptionArrayLength(), before + 10 + 256);
  EXPECT_EQ(ReadOption(before + 10), 77);
  // A negative id is refused with false, while a null pointer fails an assertion and throws.
  EXPECT_FALSE(BindOption(-3, &value));
  EXPECT_THROW(BindOption(3, nullptr), rtl::EAssertionFailed);

  // Exactly StackSize pushes succeed, and the next push reports false.
  for (int i = 0; i < TOptionStack::StackSize; ++i) ASSERT_TRUE(OptionStack().Push()) << i;
  EXPECT_FALSE(OptionStack().Push());
  // A value written while the stack is full is discarded by the pops, which restore the default
  // 0xFF. A pop on an empty stack returns false.
  WriteOption(ImagingColorReductionMask, 0x0F);
  for (int i = 0; i < TOptionStack::StackSize; ++i) ASSERT_TRUE(OptionStack().Pop()) << i;
  EXPECT_FALSE(OptionStack().Pop());
  EXPECT_EQ(ReadOption(ImagingColorReductionMask), 0xFF);
}

TEST(ImageFileFormats, RegistryAndMasks) {
  // The registry holds exactly two formats, DDS first and Targa second, and later tests index it
  // by that order.
  const auto& formats = ImageFileFormats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0]->Name(), "DirectDraw Surface");
  EXPECT_EQ(formats[1]->Name(), "Truevision Targa Image");
  EXPECT_TRUE(formats[0]->IsMultiImageFormat());
  EXPECT_FALSE(formats[1]->IsMultiImageFormat());
  EXPECT_EQ(formats[0]->Extensions()[0], "dds");
  // Lookup goes by extension only: it ignores the directory and letter case, and an unknown
  // extension gives nullptr.
  EXPECT_EQ(FindImageFileFormatByName("a/b/Sky.DDS"), formats[0]);
  EXPECT_EQ(FindImageFileFormatByName("x.tga"), formats[1]);
  EXPECT_EQ(FindImageFileFormatByName("x.png"), nullptr);

  // The base format supports nothing, so a load reports false instead of raising.
  rtl::TOwned<TImageFileFormat> base(rtl::Create<TImageFileFormat>());
  EXPECT_EQ(base->Name(), "Unknown and unsupported format");
  TImages images;
  EXPECT_FALSE(base->LoadFromMemory("x", 1, images.List));
}

TEST(ImageFileFormats, RejectedStreamDataIsReportedAndTheStreamStays) {
  // Two hundred bytes of value 7 are not a valid Targa image. Starting at position 5 shows where
  // the reader must return after the failure.
  rtl::TBytesStream stream(Bytes(200, 7));
  stream.SetPosition(5);
  TTargaFileFormat tga;
  TImages images;
  // A rejected load raises, and the message wraps the inner reason in a prefix naming the stream
  // and the format.
  const std::string message = nvtest::MessageOf([&] { tga.LoadFromStream(stream, images.List); });
  EXPECT_EQ(message.rfind("Error while loading images from stream ", 0), 0u) << message;
  EXPECT_NE(message.find("(file format: tga). Exception Message: Stream "), std::string::npos) << message;
  EXPECT_NE(message.find("does not contain valid image in \"Truevision Targa Image\" format."), std::string::npos);
  EXPECT_EQ(stream.Position(), 5);

  // When loading from memory, the message states the block's length in bytes.
  const std::string memory = nvtest::MessageOf([&] { tga.LoadFromMemory(Bytes(3).data(), 3, images.List); });
  EXPECT_NE(memory.find("(3 Bytes) does not contain valid image"), std::string::npos) << memory;
  nvtest::TTempFolder folder;
  // A missing file raises with a message naming the file.
  const std::string missing = nvtest::MessageOf([&] { tga.LoadFromFile(folder.File("none.tga"), images.List); });
  EXPECT_EQ(missing.rfind("Error while loading images from file \"", 0), 0u) << missing;
}

// A single-image format saves a list of three images as numbered files and never writes the given
// name itself.
TEST(ImageFileFormats, ASingleImageFormatSavesASeriesOfFiles) {
  nvtest::TTempFolder folder;
  TImages images;
  for (int i = 0; i < 3; ++i) images.List.push_back(MakeImage(2, 2, ifGray8, Bytes(4, static_cast<std::uint8_t>(i * 50))));
  TTargaFileFormat tga;
  ASSERT_TRUE(tga.SaveToFile(folder.File("pic.tga"), images.List));
  EXPECT_FALSE(std::filesystem::exists(folder.File("pic.tga")));
  for (int i = 0; i < 3; ++i) {
    // The name is built as "pic00" plus the index, which fits the three images here because each
    // index is a single digit.
    const std::string name = folder.File("pic00" + std::to_string(i) + ".tga");
    ASSERT_TRUE(std::filesystem::exists(name)) << name;
    TImages loaded;
    ASSERT_TRUE(tga.LoadFromFile(name, loaded.List));
    EXPECT_EQ(BitsOf(loaded[0]), Bytes(4, static_cast<std::uint8_t>(i * 50)));
  }
}

TEST(ImageFileFormats, MemoryAndStreamRoundTrips) {
  TImages images;
  images.List.push_back(MakeImage(3, 2, ifR8G8B8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  for (TImageFileFormat* format : ImageFileFormats()) {
    // The size goes in as the block's capacity and comes back as the bytes written. The load call
    // and the stream length check both use that returned value.
    Bytes block(4096);
    std::int64_t size = static_cast<std::int64_t>(block.size());
    ASSERT_TRUE(format->SaveToMemory(block.data(), size, images.List)) << format->Name();
    TImages loaded;
    ASSERT_TRUE(format->LoadFromMemory(block.data(), size, loaded.List)) << format->Name();
    ASSERT_EQ(loaded.List.size(), 1u);
    TScoped copy;
    // The loaded format may differ from the source, so a converted copy is compared, not the
    // loaded image itself.
    DuplicateImage(loaded[0], copy.Image);
    ChangeImageFormat(copy.Image, ifR8G8B8);
    EXPECT_EQ(BitsOf(copy.Image), BitsOf(images[0])) << format->Name();

    rtl::TMemoryStream stream;
    // The "pre" prefix checks that saving appends at the current position, with the same byte
    // count as the memory save.
    stream.WriteBuffer("pre", 3);
    ASSERT_TRUE(format->SaveToStream(stream, images.List));
    EXPECT_EQ(stream.Size(), 3 + size);
    stream.SetPosition(3);
    TImages again;
    ASSERT_TRUE(format->LoadFromStream(stream, again.List));
    // Loading leaves the stream right after the image data.
    EXPECT_EQ(stream.Position(), 3 + size);
  }
}

TEST(ImageFileFormats, ATruncatedSaveToMemoryReportsFalse) {
  TImages images;
  images.List.push_back(MakeImage(8, 8, ifA8R8G8B8));
  TTargaFileFormat tga;
  Bytes block(100, 0xEE);
  std::int64_t size = 60;
  // An 8x8 ARGB image cannot fit in 60 bytes, so the save fails. It leaves size unchanged and
  // writes nothing beyond byte 59.
  EXPECT_FALSE(tga.SaveToMemory(block.data(), size, images.List));
  EXPECT_EQ(size, 60);
  EXPECT_EQ(block[60], 0xEE) << "nothing beyond the block's size";
  TImages invalid;
  // A default TImageData is not a valid image, so saving it fails.
  invalid.List.push_back(TImageData());
  size = 100;
  EXPECT_FALSE(tga.SaveToMemory(block.data(), size, invalid.List));
}

TEST(ImageFileFormats, LoadOverrideFormatConvertsEveryImage) {
  TImages images;
  images.List.push_back(MakeImage(2, 2, ifGray8, {1, 2, 3, 4}));
  TTargaFileFormat tga;
  Bytes block(1024);
  std::int64_t size = 1024;
  ASSERT_TRUE(tga.SaveToMemory(block.data(), size, images.List));
  // The override is pushed and popped around the load, and the result is kept in ok. This way the
  // pop runs before any assertion can return early and leak the option into other tests.
  ASSERT_TRUE(OptionStack().Push());
  WriteOption(ImagingLoadOverrideFormat, ifA8R8G8B8);
  TImages loaded;
  const bool ok = tga.LoadFromMemory(block.data(), size, loaded.List);
  OptionStack().Pop();
  ASSERT_TRUE(ok);
  EXPECT_EQ(loaded[0].Format, ifA8R8G8B8);
}

TEST(ImageFileFormats, MakeCompatibleSharesOrConverts) {
  TTargaFileFormat tga;
  TScoped gray(MakeImage(2, 2, ifGray8));
  TImageData compatible;
  bool mustBeFreed = true;
  // Gray8 needs no conversion, so the compatible image shares Bits with the source. mustBeFreed is
  // false, and the caller must not release it.
  ASSERT_TRUE(tga.MakeCompatible(gray.Image, compatible, mustBeFreed));
  EXPECT_FALSE(mustBeFreed);
  EXPECT_EQ(compatible.Bits, gray.Image.Bits);
  TScoped floats(MakeImage(2, 2, ifA32R32G32B32F));
  // The float format is converted into a new A8R8G8B8 image that the caller owns, hence the
  // ReleaseImage below.
  ASSERT_TRUE(tga.MakeCompatible(floats.Image, compatible, mustBeFreed));
  EXPECT_TRUE(mustBeFreed);
  EXPECT_EQ(compatible.Format, ifA8R8G8B8);
  ReleaseImage(compatible);
}

TEST(ImageFileFormats, TwoThreadsLoadAtOnce) {
  TImages source;
  source.List.push_back(MakeImage(64, 64, ifA8R8G8B8));
  Bytes dds(65536), tga(65536);
  std::int64_t ddsSize = 65536, tgaSize = 65536;
  // A 64x64 ARGB image is 16384 bytes of pixels, which fits in each 65536-byte block.
  ASSERT_TRUE(ImageFileFormats()[0]->SaveToMemory(dds.data(), ddsSize, source.List));
  ASSERT_TRUE(ImageFileFormats()[1]->SaveToMemory(tga.data(), tgaSize, source.List));
  // Each thread creates a new format object on every one of its 50 loads. The results are ANDed
  // into that thread's own flag, so the two threads write no shared variable.
  auto work = [](const Bytes* AData, std::int64_t ASize, bool ADds, bool* AOk) {
    *AOk = true;
    for (int i = 0; i < 50; ++i) {
      rtl::TOwned<TImageFileFormat> format(ADds ? static_cast<TImageFileFormat*>(rtl::Create<TDDSFileFormat>())
                                                : rtl::Create<TTargaFileFormat>());
      TImages images;
      *AOk = *AOk && format->LoadFromMemory(AData->data(), ASize, images.List) && images.List.size() == 1;
    }
  };
  bool a = false, b = false;
  // One thread loads DDS and the other Targa at the same time, which checks that loading shares no
  // unsynchronized state between format objects.
  std::thread t1(work, &dds, ddsSize, true, &a), t2(work, &tga, tgaSize, false, &b);
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

}  // namespace
