// TGA files whose data ends early: one that ends before the first row of pixels fails before
// the image is allocated; one that holds the first row loads, the rest zero, with a warning.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ImagingTestSupport.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "common/TestSupport.h"
#include "rtl/Log.h"

using namespace Norvale;
using nvtest::BitsOf;
using nvtest::Bytes;
using nvtest::TGAFile;
using nvtest::TImages;

namespace {

// The message a load ends with, "" when it loads.
std::string LoadError(const Bytes& AFile) {
  TTargaFileFormat tga;
  TImages images;
  try {
    if (!tga.LoadFromMemory(AFile.data(), static_cast<std::int64_t>(AFile.size()), images.List)) return "(not loaded)";
  } catch (const rtl::Exception& e) {
    return images.List.empty() ? e.Message() : "(images left after) " + e.Message();
  }
  return "";
}

// 16383 x 16383 pixels is within the default pixel limit: only the data can refuse them.
constexpr int Huge = 16383;

struct TShortFile {
  const char* Name;
  Bytes File;
  const char* Error;
};

const TShortFile ShortFiles[] = {
    // 34 bytes: a 1 GiB image claimed by a header and 16 bytes of pixels.
    {"true colour, 16 bytes of pixels", TGAFile(2, Huge, Huge, 32, 0x20, Bytes(16, 7)),
     "Damaged TGA file: the pixel data ends after 16 of the 65532 bytes of its first row"},
    {"gray, bottom-up, no pixels", TGAFile(3, Huge, Huge, 8, 0, {}),
     "Damaged TGA file: the pixel data ends after 0 of the 16383 bytes of its first row"},
    {"colour-mapped, the map cut short", TGAFile(1, Huge, Huge, 8, 0x20, Bytes(100, 1), 1, 256, 24),
     "Damaged TGA file: the pixel data ends after 0 of the 16383 bytes of its first row"},
    {"RLE true colour, one run of 128 pixels", TGAFile(10, Huge, Huge, 24, 0x20, {0xFF, 1, 2, 3}),
     "Damaged TGA file: the RLE data ends before the first row of pixels"},
    {"RLE gray, a raw packet of 128 pixels with 3", TGAFile(11, Huge, Huge, 8, 0x20, {0x7F, 1, 2, 3}),
     "Damaged TGA file: the RLE data ends before the first row of pixels"},
};

// Loads the short files with the data segment allowed to grow by 64 MiB only, far less than
// any claimed image; returns 10 plus the number of loads that did not fail as expected.
int LoadShortFilesWithLittleMemory() {
  rtl::Log.SetSink([](const std::string&) {});
  const rlim_t bytes = nvtest::DataBytes() + (rlim_t(64) << 20);
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_DATA, &limit) != 0) return 1;
  int failed = 0;
  for (const TShortFile& c : ShortFiles)
    if (LoadError(c.File).find(c.Error) == std::string::npos) ++failed;
  return 10 + failed;
}

TEST(TGAShortData, FilesEndingBeforeTheFirstRowFailBeforeTheImageIsAllocated) {
  rtl::TLogCapture log;
  for (const TShortFile& c : ShortFiles) {
    SCOPED_TRACE(c.Name);
    const std::string error = LoadError(c.File);
    EXPECT_NE(error.find("Error while loading images from memory"), std::string::npos) << error;
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
  }
  EXPECT_TRUE(log.Contains("<WARNING> TGA colour map ends after 100 of 768 bytes")) << log.Text();
  // Again in a child process whose data segment may grow by 64 MiB only: an allocation for
  // the claimed size fails there (AddressSanitizer aborts), and the load ends otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(LoadShortFilesWithLittleMemory()), testing::ExitedWithCode(10), "");
}

// A file that holds the first row of pixels loads as before: the rows it lacks stay zero, and a
// warning says where the data ended. One byte less, and it fails.
TEST(TGAShortData, AFileHoldingTheFirstRowLoadsTheRestZero) {
  struct TCase {
    const char* Name;
    Bytes File;
    Bytes Bits;           // of the loaded image, top-down
    const char* Message;  // the warning when it loads, else the error
  };
  // 3 x 2 R8G8B8, stored bottom-up: the first row in the file is the image's last.
  const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes bottomRow = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes runRow = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  const TCase cases[] = {
      {"raw, the first row", TGAFile(2, 3, 2, 24, 0, row), bottomRow,
       "<WARNING> TGA pixel data ends after 9 of 18 bytes"},
      {"raw, a byte short of it", TGAFile(2, 3, 2, 24, 0, Bytes(row.begin(), row.end() - 1)), {},
       "Damaged TGA file: the pixel data ends after 8 of the 9 bytes of its first row"},
      {"RLE, a run of the first row", TGAFile(10, 3, 2, 24, 0, {0x82, 1, 2, 3}), runRow,
       "<WARNING> TGA RLE data ends"},
      {"RLE, a run without its pixel", TGAFile(10, 3, 2, 24, 0, {0x82, 1, 2}), {},
       "Damaged TGA file: the RLE data ends before the first row of pixels"},
      {"RLE, two raw packets of the first row", TGAFile(10, 3, 2, 24, 0, {0x01, 1, 2, 3, 4, 5, 6, 0x00, 7, 8, 9}),
       bottomRow, "<WARNING> TGA RLE data ends"},
      {"RLE, a raw packet a pixel short of it", TGAFile(10, 3, 2, 24, 0, {0x02, 1, 2, 3, 4, 5, 6, 7, 8}), {},
       "Damaged TGA file: the RLE data ends before the first row of pixels"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TLogCapture log;
    TTargaFileFormat tga;
    TImages images;
    auto load = [&] { return tga.LoadFromMemory(c.File.data(), std::int64_t(c.File.size()), images.List); };
    if (c.Bits.empty()) {
      const std::string error = nvtest::MessageOf([&] { load(); });
      EXPECT_NE(error.find(c.Message), std::string::npos) << error;
      EXPECT_TRUE(images.List.empty());
      continue;
    }
    ASSERT_TRUE(load());
    ASSERT_EQ(images.List.size(), 1u);
    EXPECT_EQ(images[0].Format, ifR8G8B8);
    EXPECT_EQ(BitsOf(images[0]), c.Bits);
    EXPECT_TRUE(log.Contains(c.Message)) << log.Text();
  }
}

}  // namespace
