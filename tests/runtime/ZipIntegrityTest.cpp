// What an archive holds survives what goes wrong while it is written: a write that fails
// (the file may not grow) while an entry is added or replaced, an entry past the format's
// limits, and archives other tools wrote with a name twice, with "\" separators or with
// exactly 65,535 entries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

using namespace rtl;
using nvtest::TZipEntries;

namespace {

TBytes ToBytes(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }
std::string ToText(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

std::string FileText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RandomText(std::size_t ACount, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::string result(ACount, '\0');
  for (char& c : result) c = static_cast<char>(rng());
  return result;
}

TZipEntries ReadAll(const std::string& AFile) {
  TZipFile zip;
  zip.Open(AFile, TZipMode::zmRead);
  TZipEntries result;
  for (const std::string& name : zip.FileNames()) result.emplace_back(name, ToText(zip.Read(name)));
  return result;
}

// Runs python3 with AScript on AArgs; the test stops when it fails.
void Python(const nvtest::TTempDir& ADir, const std::string& AScript, const std::string& AArgs) {
  const auto [code, output] = nvtest::RunPython(ADir.File("make.py"), AScript, AArgs);
  ASSERT_EQ(code, 0) << output;
}

// --- Failed writes --------------------------------------------------------------------------

constexpr int kAllWritten = 0, kAddFailed = 1, kCloseFailed = 2;

// Opens the archive file, changes it and closes it: which step raised.
int ChangeFile(const std::string& AFile, const std::function<void(TZipFile&)>& AChange) {
  TZipFile zip;
  zip.Open(AFile, TZipMode::zmReadWrite);
  try {
    AChange(zip);
  } catch (const Exception&) {
    zip.Close();
    return kAddFailed;
  }
  try {
    zip.Close();
  } catch (const Exception&) {
    return kCloseFailed;
  }
  return kAllWritten;
}

struct TFailedWriteCase {
  const char* Name;
  const char* Maker;  // shell command in the folder of the files; $OUT is the archive
  bool RoomForEntry;  // the limit lets the entry be written, not the directory after it
};
void PrintTo(const TFailedWriteCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

const char* const kByPython =
    "/usr/bin/python3 -c 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n    [z.write(n) for n in sys.argv[2:]]' \"$OUT\" a.txt b.bin c.txt";
const char* const kByZip = "zip -q \"$OUT\" a.txt b.bin c.txt";
// Written to a pipe, zip follows each entry's data with a data descriptor.
const char* const kByZipToAPipe = "zip -q - a.txt b.bin c.txt > \"$OUT\"";

// Runs AMaker in ADir/src on the three files of AEntries; the archive is ADir/archive.zip.
std::string MakeArchive(const nvtest::TTempDir& ADir, const char* AMaker, const TZipEntries& AEntries) {
  std::filesystem::create_directories(ADir.File("src"));
  for (const auto& [name, bytes] : AEntries) std::ofstream(ADir.File("src/" + name), std::ios::binary) << bytes;
  const std::string file = ADir.File("archive.zip");
  const auto [code, output] = nvtest::RunCommand("cd " + nvtest::ShellQuote(ADir.File("src")) + " && OUT=" +
                                                 nvtest::ShellQuote(file) + " sh -c " + nvtest::ShellQuote(AMaker));
  EXPECT_EQ(code, 0) << output;
  return file;
}

class ZipFailedWriteTest : public ::testing::TestWithParam<TFailedWriteCase> {
 protected:
  void SetUp() override {
    File = MakeArchive(Dir, GetParam().Maker, Earlier);
    Int64 endOfData = 0;
    {
      TZipFile zip;
      zip.Open(File, TZipMode::zmRead);
      endOfData = zip.EndOfData();
    }
    Size = static_cast<Int64>(std::filesystem::file_size(File));
    const Int64 entryEnd = endOfData + 30 + 7 + static_cast<Int64>(Entry.size());
    ASSERT_GT(entryEnd, Size);
    Limit = GetParam().RoomForEntry ? entryEnd + 10 : Size + 10;
  }
  void ExpectAsBefore() {
    nvtest::ExpectZipReadersAgree(File, Earlier);
    EXPECT_EQ(ReadAll(File), Earlier);
    EXPECT_EQ(static_cast<Int64>(std::filesystem::file_size(File)), Size);
  }

  nvtest::TTempDir Dir;
  const TZipEntries Earlier = {{"a.txt", "first entry\n"}, {"b.bin", RandomText(3000, 3)}, {"c.txt", "third\n"}};
  const std::string Entry = RandomText(4000, 9);  // larger than the old directory
  std::string File;
  Int64 Size = 0;
  // Lets Entry stored as "new.bin" (or "b.bin") be written but not the directory after it
  // (RoomForEntry), or lets not even the entry be written.
  Int64 Limit = 0;
};

TEST_P(ZipFailedWriteTest, LeavesTheArchiveWithItsEarlierEntriesAndRaises) {
  EXPECT_EQ(nvtest::InChildWithFileLimit(Limit, [&] {
              return ChangeFile(File, [&](TZipFile& AZip) { AZip.Add(ToBytes(Entry), "new.bin", TZipCompression::zcStored); });
            }),
            GetParam().RoomForEntry ? kCloseFailed : kAddFailed);
  ExpectAsBefore();
}

// The new data goes after the old: when it, or the directory naming it, does not fit, the old
// entry is still there.
TEST_P(ZipFailedWriteTest, AFailedReplacementKeepsTheOldEntryAndRaises) {
  const int code = nvtest::InChildWithFileLimit(Limit, [&] {
    return ChangeFile(File, [&](TZipFile& AZip) { AZip.Replace(ToBytes(Entry), "b.bin", TZipCompression::zcStored); });
  });
  EXPECT_EQ(code, kAddFailed);
  ExpectAsBefore();
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipFailedWriteTest,
                         ::testing::Values(TFailedWriteCase{"PythonNoRoomForTheEntry", kByPython, false},
                                           TFailedWriteCase{"PythonNoRoomForTheDirectory", kByPython, true},
                                           TFailedWriteCase{"ZipNoRoomForTheEntry", kByZip, false},
                                           TFailedWriteCase{"ZipNoRoomForTheDirectory", kByZip, true},
                                           TFailedWriteCase{"ZipPipeNoRoomForTheEntry", kByZipToAPipe, false},
                                           TFailedWriteCase{"ZipPipeNoRoomForTheDirectory", kByZipToAPipe, true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The new record takes the old one's place, and the old bytes (with a data descriptor after
// them) are given back: replacing an entry again and again does not grow the file.
TEST(ZipFile, AReplacedEntryKeepsItsPlaceAndItsOldBytesAreGivenBack) {
  for (const char* maker : {kByPython, kByZip, kByZipToAPipe}) {
    SCOPED_TRACE(maker);
    nvtest::TTempDir dir;
    TZipEntries entries = {{"a.txt", "first entry\n"}, {"b.bin", RandomText(3000, 3)}, {"c.txt", "third\n"}};
    const std::string file = MakeArchive(dir, maker, entries);
    const Int64 size = static_cast<Int64>(std::filesystem::file_size(file));
    Int64 replacedSize = 0;
    for (int round = 0; round < 4; ++round) {
      TZipFile zip;
      zip.Open(file, TZipMode::zmReadWrite);
      zip.Replace(ToBytes(RandomText(3000, 4)), "b.bin");
      zip.Close();
      if (round == 0) replacedSize = static_cast<Int64>(std::filesystem::file_size(file));
    }
    EXPECT_LE(replacedSize, size + 64);
    EXPECT_EQ(static_cast<Int64>(std::filesystem::file_size(file)), replacedSize);
    entries[1].second = RandomText(3000, 4);
    nvtest::ExpectZipReadersAgree(file, entries);
  }
}

// Python's append mode adds a second "a.txt": both copies go, the new record stands where the
// last one stood.
TEST(ZipFile, ReplacingANameHeldTwiceLeavesOneEntryWhereTheLastStood) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("twice.zip");
  Python(dir,
         "import sys, zipfile, warnings\n"
         "warnings.simplefilter('ignore')\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('a.txt', 'version 1' * 100)\n"
         "    z.writestr('b.txt', 'other')\n"
         "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
         "    z.writestr('a.txt', 'version 2' * 100)\n",
         nvtest::ShellQuote(file));
  const Int64 size = static_cast<Int64>(std::filesystem::file_size(file));
  {
    TZipFile zip;
    zip.Open(file, TZipMode::zmReadWrite);
    zip.Replace(ToBytes("version 3"), "a.txt", TZipCompression::zcStored);
  }
  nvtest::ExpectZipReadersAgree(file, {{"b.txt", "other"}, {"a.txt", "version 3"}});
  EXPECT_LT(static_cast<Int64>(std::filesystem::file_size(file)), size - 1000);
}

// Four entries added in one session, the fourth past the limit. The entries before it stay
// when their directory still fits below the limit; otherwise the archive goes back to the
// directory it was opened with.
TEST(ZipFile, AFailedAddAfterOthersInTheSameSessionKeepsWhatTheLimitLeavesRoomFor) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("engine.zip");
  const TZipEntries earlier = {{"one.txt", "1"}, {"two.txt", "22"}};
  {
    TZipFile zip;
    zip.Open(file, TZipMode::zmWrite);
    for (const auto& [name, bytes] : earlier) zip.Add(ToBytes(bytes), name);
  }
  const std::string before = FileText(file);
  Int64 endOfData = 0;
  {
    TZipFile zip;
    zip.Open(file, TZipMode::zmRead);
    endOfData = zip.EndOfData();
  }
  TZipEntries more = earlier;
  for (int i = 0; i < 3; ++i) more.emplace_back("more" + std::to_string(i) + ".bin", RandomText(1500, static_cast<unsigned>(i)));
  const Int64 thirdEnd = endOfData + 3 * (30 + 9 + 1500);
  for (const bool roomForDirectory : {true, false}) {
    SCOPED_TRACE(roomForDirectory);
    std::ofstream(file, std::ios::binary) << before;
    const int code = nvtest::InChildWithFileLimit(thirdEnd + (roomForDirectory ? 1000 : 10), [&] {
      TZipFile zip;
      zip.Open(file, TZipMode::zmReadWrite);
      for (int i = 0; i < 4; ++i) {
        try {
          zip.Add(ToBytes(RandomText(1500, static_cast<unsigned>(i))), "more" + std::to_string(i) + ".bin",
                  TZipCompression::zcStored);
        } catch (const Exception&) {
          return 10 + i;
        }
      }
      return 0;
    });
    EXPECT_EQ(code, 13);
    nvtest::ExpectZipReadersAgree(file, roomForDirectory ? more : earlier);
    if (!roomForDirectory) {
      EXPECT_EQ(FileText(file), before);
    }
  }
}

// An archive of one small entry, "small.txt".
void WriteSmallArchive(const std::string& AFile) {
  TZipFile zip;
  zip.Open(AFile, TZipMode::zmWrite);
  zip.Add(ToBytes("small"), "small.txt");
}

// --- Limits ----------------------------------------------------------------------------------

// Past 4 GiB the offsets no longer fit the directory: the entry is refused before it is
// written (a sparse file stands in for the 4 GiB of data).
TEST(ZipFile, AnEntryThatWouldEndPast4GiBIsRefusedBeforeAnythingIsWritten) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("big.zip");
  WriteSmallArchive(file);
  const std::string before = FileText(file);
  for (const Int64 end : {Int64(0xFFFFFFFF) - 40, Int64(0xFFFFFFFF) - 100, Int64(0xFFFFFFFF)}) {
    SCOPED_TRACE(end);
    TZipFile zip;
    zip.Open(file, TZipMode::zmReadWrite);
    zip.SetEndOfData(end);
    EXPECT_EQ(nvtest::MessageOf([&] { zip.Add(ToBytes("x"), "x.txt", TZipCompression::zcStored); }),
              "Zip archive too large (ZIP64 archives are not supported)");
    zip.Close();
    EXPECT_EQ(FileText(file), before);
  }
}

// Python writes 65,535 entries without ZIP64 records (the count is 0xFFFF); one more entry is
// refused before anything is written.
TEST(ZipFile, ReadsAnArchiveOf65535EntriesRefusesOneMoreAndReplacesOne) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("full.zip");
  Python(dir,
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    for i in range(65535): z.writestr('e/%05d' % i, str(i))\n",
         nvtest::ShellQuote(file));
  const std::string before = FileText(file);
  TZipFile zip;
  zip.Open(file, TZipMode::zmReadWrite);
  EXPECT_EQ(zip.FileCount(), 65535);
  EXPECT_EQ(ToText(zip.Read("e/65534")), "65534");
  EXPECT_EQ(nvtest::MessageOf([&] { zip.Add(ToBytes("more"), "e/65535"); }),
            "Too many zip entries (ZIP64 archives are not supported)");
  zip.Close();
  EXPECT_EQ(FileText(file), before);
  // A replacement never counts one entry more.
  zip.Open(file, TZipMode::zmReadWrite);
  zip.Replace(ToBytes("replaced"), "e/00007");
  zip.Close();
  TZipEntries expected;
  for (int i = 0; i < 65535; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e/%05d", i);
    expected.emplace_back(name, i == 7 ? "replaced" : std::to_string(i));
  }
  nvtest::ExpectZipReadersAgree(file, expected);
}

// A stream that states its size and reads zeros: the size alone decides.
class TStatedSizeStream : public TStream {
  NV_CLASS(TStatedSizeStream, TStream)
 public:
  explicit TStatedSizeStream(Int64 ASize) : FSize(ASize) {}
  Int64 Read(void* ABuffer, Int64 ACount) override {
    const Int64 n = std::max<Int64>(0, std::min(ACount, FSize - FPosition));
    std::memset(ABuffer, 0, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
  }
  Int64 Write(const void*, Int64) override { return 0; }
  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override {
    const Int64 base = AOrigin == TSeekOrigin::soBeginning ? 0 : AOrigin == TSeekOrigin::soCurrent ? FPosition : FSize;
    FPosition = base + AOffset;
    return FPosition;
  }
  Int64 GetSize() override { return FSize; }

 private:
  Int64 FSize = 0;
  Int64 FPosition = 0;
};
NV_IMPLEMENT_CLASS(TStatedSizeStream, "ZipIntegrityTest")

// 0xFFFFFFFF in a size field marks a ZIP64 size: an entry of exactly that many bytes would
// make the archive unreadable, so it is refused as the larger ones are, before its data is read.
TEST(ZipFile, AnEntryStatingFourGiBLessOneByteOrMoreIsRefusedBeforeItIsRead) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("small.zip");
  WriteSmallArchive(file);
  const std::string before = FileText(file);
  for (const Int64 size : {Int64(0xFFFFFFFF), Int64(0x100000000)}) {
    for (const char* name : {"huge.bin", "small.txt"}) {
      SCOPED_TRACE(std::to_string(size) + " " + name);
      TStatedSizeStream data(size);
      TZipFile zip;
      zip.Open(file, TZipMode::zmReadWrite);
      // A new name is added, the name the archive holds replaced.
      EXPECT_EQ(nvtest::MessageOf([&] { zip.Replace(data, name); }),
                std::string("Zip entry \"") + name + "\" too large (ZIP64 archives are not supported)");
      EXPECT_EQ(nvtest::MessageOf([&] { zip.Add(data, name); }),
                std::string("Zip entry \"") + name + "\" too large (ZIP64 archives are not supported)");
      EXPECT_EQ(data.Position(), 0);
      zip.Close();
      EXPECT_EQ(FileText(file), before);
    }
  }
}

// --- Names ------------------------------------------------------------------------------------

// Python's append mode adds a second "a.txt" after the first: the last one is the one read,
// as unzip and Python read it.
TEST(ZipFile, OfANameTheArchiveHoldsTwiceTheLastEntryIsRead) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("twice.zip");
  Python(dir,
         "import sys, zipfile, warnings\n"
         "warnings.simplefilter('ignore')\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('a.txt', 'version 1')\n"
         "    z.writestr('b.txt', 'other')\n"
         "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
         "    z.writestr('a.txt', 'version 2')\n",
         nvtest::ShellQuote(file));
  TZipFile zip;
  zip.Open(file, TZipMode::zmRead);
  EXPECT_EQ(zip.FileCount(), 3);
  EXPECT_EQ(zip.IndexOf("a.txt"), 2);
  EXPECT_EQ(ToText(zip.Read("a.txt")), "version 2");
}

// Archivers that write "\" between the parts of a name: the names read with "/", and either
// spelling finds the entry.
TEST(ZipFile, BackslashSeparatorsReadAsSlashes) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("backslash.zip");
  Python(dir,
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('GROUP\\\\group.json', '{}')\n"
         "    z.writestr('GROUP\\\\{1}\\\\data.bin', 'bytes')\n",
         nvtest::ShellQuote(file));
  TZipFile zip;
  zip.Open(file, TZipMode::zmRead);
  EXPECT_EQ(zip.FileNames(), (std::vector<std::string>{"GROUP/group.json", "GROUP/{1}/data.bin"}));
  EXPECT_EQ(zip.IndexOf("GROUP/group.json"), 0);
  EXPECT_EQ(ToText(zip.Read("GROUP/{1}/data.bin")), "bytes");
  EXPECT_EQ(ToText(zip.Read("GROUP\\{1}\\data.bin")), "bytes");
}

}  // namespace
