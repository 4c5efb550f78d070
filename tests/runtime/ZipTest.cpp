/*
 * Tests that TZipFile reads archives written by python3's zipfile and Info-ZIP zip, and that what
 * it writes reads back the same through those tools (via ExpectZipReadersAgree) and through
 * TZipFile itself. They also cover the name flags, the open modes, unsafe names, archives damaged
 * byte by byte, and the refusal of ZIP64 and encrypted entries. SampleEntries feeds both the
 * fixture tests and the write tests. ValidArchive, EndRecord and CentralRecord give the damage
 * cases fixed offsets to patch. Several tests write in an inner block without calling Close and
 * then reopen the same stream, so they rely on the TZipFile going out of scope to finish the
 * archive.
 */
#include "rtl/Zip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Streams.h"
#include "runtime/TempDir.h"

using namespace rtl;
using nvtest::TZipEntries;

namespace {

// A fixed seed gives the same bytes on every run, so expected contents can be rebuilt rather than
// stored. The cast keeps the low 8 bits of each 32-bit draw.
std::string RandomText(std::size_t ACount, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::string result(ACount, '\0');
  for (char& c : result) c = static_cast<char>(rng());
  return result;
}

// Index (i * 7 / 5) % 23 walks the 23-character phrase: i = 0, 1, 2, 3 give 0, 1, 2, 4, that is
// "vere". Adding 115 to i adds 161 = 7 * 23 to the index, so the text repeats every 115 characters
// and deflates well.
std::string Repetitive(std::size_t ACount) {
  std::string result(ACount, '\0');
  for (std::size_t i = 0; i < ACount; ++i) result[i] = "vertex normal texcoord "[(i * 7 / 5) % 23];
  return result;
}

TBytes ToBytes(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }
std::string ToText(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

// Binary mode keeps bytes as given. The temporary stream closes at the end of the statement, so
// the file is complete before any tool reads it.
void WriteFile(const std::string& APath, const std::string& AText) {
  std::ofstream(APath, std::ios::binary) << AText;
}

// Everything the archive holds, in order, read through TZipFile.
TZipEntries ReadAll(TStream& AStream) {
  TZipFile zip;
  zip.Open(&AStream, TZipMode::zmRead);
  TZipEntries result;
  // Names come from Records by index rather than from a name lookup, so order and duplicates show
  // up in the comparison.
  for (int i = 0; i < zip.FileCount(); ++i) result.emplace_back(zip.Records()[i].FileName, ToText(zip.Read(i)));
  return result;
}

// The entries are built once and shared: an empty entry, a compressible one, an incompressible
// one, a nested path and a non-ASCII name.
const TZipEntries& SampleEntries() {
  static const TZipEntries entries = {
      {"readme.txt", "hello, archive\n"},
      {"data/mesh.bin", Repetitive(20000)},
      {"data/noise.bin", RandomText(3000, 7)},
      {"empty.txt", ""},
      {"Grüße/naïve ☃.txt", "UTF-8 name\n"},
  };
  return entries;
}

// --- Archives made by Debian's python3 zipfile and Info-ZIP zip ----------------------------

// Writes the sample files under ADir/src and the archive to ADir/fixture.zip.
struct TFixtureMaker {
  // Becomes the gtest parameter name through the lambda in the instantiation.
  const char* Name;
  // Shell command run in ADir/src; $OUT is the archive.
  const char* Command;
};

// Modes "stored" and "deflated" write to a path. In "descriptors" mode the Unseekable wrapper
// offers only write and flush, so zipfile cannot seek back and must follow each entry with a data
// descriptor.
const char* kPythonMaker =
    "import sys, zipfile\n"
    "mode, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]\n"
    "class Unseekable:\n"
    "    def __init__(self, f): self.f = f\n"
    "    def write(self, b): return self.f.write(b)\n"
    "    def flush(self): self.f.flush()\n"
    "method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED\n"
    "if mode == 'descriptors':\n"
    "    f = open(out, 'wb')\n"
    "    z = zipfile.ZipFile(Unseekable(f), 'w', method)\n"
    "else:\n"
    "    z = zipfile.ZipFile(out, 'w', method)\n"
    "for n in names: z.write(n, n)\n"
    "z.close()\n";

class ZipFixtureTest : public ::testing::TestWithParam<TFixtureMaker> {};

TEST_P(ZipFixtureTest, ReadsWhatDebiansArchiversWrote) {
  nvtest::TTempDir dir;
  const std::string src = dir.File("src");
  std::string names;
  for (const auto& [name, bytes] : SampleEntries()) {
    const std::string path = src + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
    // Each name is shell-quoted and joined into NAMES. The command's eval "set -- $NAMES" turns
    // them back into arguments, so spaces and non-ASCII bytes survive.
    names += " " + nvtest::ShellQuote(name);
  }
  WriteFile(dir.File("maker.py"), kPythonMaker);
  // Paths travel as environment variables OUT, MAKER and NAMES. The whole maker command is quoted
  // as one argument to sh -c.
  const std::string command = std::string("cd ") + nvtest::ShellQuote(src) + " && OUT=" +
                              nvtest::ShellQuote(dir.File("fixture.zip")) + " MAKER=" +
                              nvtest::ShellQuote(dir.File("maker.py")) + " NAMES=\"" + names + "\" LC_ALL=C.UTF-8 sh -c " +
                              nvtest::ShellQuote(std::string(GetParam().Command));
  const auto [code, output] = nvtest::RunCommand(command);
  ASSERT_EQ(code, 0) << output;

  // Reads from memory, so this path uses the stream overload of Open.
  TMemoryStream stream;
  stream.LoadFromFile(dir.File("fixture.zip"));
  EXPECT_EQ(ReadAll(stream), SampleEntries());
}

// Info-ZIP's -X leaves out extra file attributes and -0 stores without compression. The Python
// cases differ only in the mode word.
INSTANTIATE_TEST_SUITE_P(
    Archivers, ZipFixtureTest,
    ::testing::Values(TFixtureMaker{"PythonStored", "eval \"set -- $NAMES\"; /usr/bin/python3 \"$MAKER\" stored \"$OUT\" \"$@\""},
                      TFixtureMaker{"PythonDeflated", "eval \"set -- $NAMES\"; /usr/bin/python3 \"$MAKER\" deflated \"$OUT\" \"$@\""},
                      TFixtureMaker{"PythonDataDescriptors", "eval \"set -- $NAMES\"; /usr/bin/python3 \"$MAKER\" descriptors \"$OUT\" \"$@\""},
                      TFixtureMaker{"ZipDeflated", "eval \"set -- $NAMES\"; zip -q -X \"$OUT\" \"$@\""},
                      TFixtureMaker{"ZipStored", "eval \"set -- $NAMES\"; zip -q -0 \"$OUT\" \"$@\""}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ZipFile, ReadsEmptyArchiveFromPython) {
  nvtest::TTempDir dir;
  const auto [code, output] = nvtest::RunPython(
      dir.File("make.py"), "import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()\n",
      nvtest::ShellQuote(dir.File("empty.zip")));
  ASSERT_EQ(code, 0) << output;
  TMemoryStream stream;
  stream.LoadFromFile(dir.File("empty.zip"));
  // An archive with no entries and no comment is only the 22-byte end of central directory record.
  EXPECT_EQ(stream.Size(), 22);
  EXPECT_TRUE(ReadAll(stream).empty());
}

TEST(ZipFile, ReadsDataFedToZipThroughAPipe) {
  // Info-ZIP writing to a pipe cannot seek back: sizes follow the data in a descriptor.
  nvtest::TTempDir dir;
  const std::string text = Repetitive(5000);
  WriteFile(dir.File("in.txt"), text);
  // zip reads standard input as an entry named "-" and writes the archive to standard output. The
  // trailing cat makes that output a pipe, so zip cannot seek back.
  const auto [code, output] = nvtest::RunCommand("cat " + nvtest::ShellQuote(dir.File("in.txt")) + " | zip -q - - | cat > " +
                                                 nvtest::ShellQuote(dir.File("piped.zip")));
  ASSERT_EQ(code, 0) << output;
  TZipFile zip;
  zip.Open(dir.File("piped.zip"), TZipMode::zmRead);
  ASSERT_EQ(zip.FileCount(), 1);
  EXPECT_TRUE(zip.Records()[0].Flag & TZipFile::FlagDataDescriptor);
  TZipHeader local;
  EXPECT_EQ(ToText(zip.Read("-", &local)), text);
  // zip wrote this local header before the sizes were known, yet the header that Read hands back
  // must agree with the directory.
  EXPECT_EQ(local.CompressedSize, zip.Records()[0].CompressedSize);
  EXPECT_EQ(local.CRC32, zip.Records()[0].CRC32);
}

// --- What TZipFile writes ---------------------------------------------------------------

struct TWriteCase {
  const char* Name;
  TZipEntries Entries;
  TZipCompression Compression;
};

class ZipWriteTest : public ::testing::TestWithParam<TWriteCase> {};

// Writes through the file-path overload and closes explicitly, then checks both the external
// readers and TZipFile.
TEST_P(ZipWriteTest, DebiansReadersAgree) {
  nvtest::TTempDir dir;
  const std::string path = dir.File("ours.zip");
  {
    TZipFile zip;
    zip.Open(path, TZipMode::zmWrite);
    for (const auto& [name, bytes] : GetParam().Entries) zip.Add(ToBytes(bytes), name, GetParam().Compression);
    zip.Close();
  }
  nvtest::ExpectZipReadersAgree(path, GetParam().Entries);
  TMemoryStream stream;
  stream.LoadFromFile(path);
  EXPECT_EQ(ReadAll(stream), GetParam().Entries);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ZipWriteTest,
    ::testing::Values(TWriteCase{"NoEntries", {}, TZipCompression::zcDeflate},
                      TWriteCase{"Deflated", SampleEntries(), TZipCompression::zcDeflate},
                      TWriteCase{"Stored", SampleEntries(), TZipCompression::zcStored},
                      TWriteCase{"OneEmptyEntry", {{"nothing", ""}}, TZipCompression::zcDeflate},
                      TWriteCase{"LargeRandom", {{"big.bin", RandomText(3 << 20, 3)}}, TZipCompression::zcDeflate}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ZipFile, NonAsciiNamesCarryTheUTF8Flag) {
  TMemoryStream stream;
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  zip.Add(ToBytes("a"), "plain.txt");
  zip.Add(ToBytes("b"), "naïve.txt");
  // The flag is set in the record at Add time, before Close writes anything, and only for the name
  // with non-ASCII bytes.
  EXPECT_EQ(zip.Records()[0].Flag & TZipFile::FlagUTF8, 0);
  EXPECT_NE(zip.Records()[1].Flag & TZipFile::FlagUTF8, 0);
  zip.Close();
  // The local header carries the flag too (offset 6 of the second entry's header).
  zip.Open(&stream, TZipMode::zmRead);
  TZipHeader local;
  zip.Read("naïve.txt", &local);
  EXPECT_NE(local.Flag & TZipFile::FlagUTF8, 0);
}

TEST(ZipFile, NamesWithoutTheFlagThatAreNotUTF8ReadAsCodePage437) {
  TMemoryStream stream;
  {
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmWrite);
    zip.Add(ToBytes("x"), "na?ve.txt");
  }
  // Patch the '?' into 0x8B (code page 437: i with diaeresis) in both headers.
  Byte* p = stream.Memory();
  // Every offset is scanned because the name appears twice, in the local header and in the central
  // record. Both are patched so they still agree and the local-header name check passes.
  for (Int64 i = 0; i + 9 <= stream.Size(); ++i)
    if (std::memcmp(p + i, "na?ve.txt", 9) == 0) p[i + 2] = 0x8B;
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmRead);
  // Without the UTF-8 flag, byte 0x8B alone is not valid UTF-8, so it is read as code page 437 and
  // returned as UTF-8 "ï".
  EXPECT_EQ(zip.FileNames(), std::vector<std::string>{"naïve.txt"});
  EXPECT_EQ(ToText(zip.Read("naïve.txt")), "x");
}

TEST(ZipFile, AnEmptyStreamOpenedReadWriteIsANewChangedArchive) {
  TMemoryStream stream;
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  // An empty stream counts as changed from the start, so Close writes the 22-byte end record.
  EXPECT_TRUE(zip.Changed());
  EXPECT_EQ(zip.FileCount(), 0);
  zip.Close();
  EXPECT_EQ(stream.Size(), 22);
  EXPECT_TRUE(ReadAll(stream).empty());
}

TEST(ZipFile, ClosingAnUnchangedArchiveWritesNothing) {
  TMemoryStream stream;
  {
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmWrite);
    zip.Add(ToBytes("abc"), "a");
  }
  const TBytes before(stream.Memory(), stream.Memory() + stream.Size());
  stream.Write("junk", 4);  // bytes after the end record stay where they are
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  zip.Read("a");
  zip.Close();
  // Reading sets nothing changed, so Close neither rewrites the directory nor truncates the four
  // trailing bytes.
  EXPECT_EQ(stream.Size(), static_cast<Int64>(before.size()) + 4);
}

TEST(ZipFile, AddingToAnArchiveKeepsItsEntriesAndEndsTheStreamAfterTheDirectory) {
  TMemoryStream stream;
  {
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmWrite);
    zip.Add(ToBytes("first"), "one");
  }
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  // The second session adds after the existing data and writes a new directory naming both
  // entries.
  zip.Add(ToBytes("second"), "two");
  zip.Close();
  EXPECT_EQ(ReadAll(stream), (TZipEntries{{"one", "first"}, {"two", "second"}}));
}

TEST(ZipFile, ReadingAMissingEntryOrChangingAReadOnlyArchiveRaises) {
  TMemoryStream stream;
  {
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmWrite);
    zip.Add(ToBytes("abc"), "a");
  }
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmRead);
  EXPECT_EQ(nvtest::MessageOf([&] { zip.Read("b"); }), "File \"b\" not found in archive");
  // An archive opened zmRead refuses changes.
  EXPECT_THROW(zip.Add(ToBytes("x"), "c"), EZipException);
  // The archive holds one entry, so index 5 is out of range.
  EXPECT_THROW(zip.Read(5), EZipException);
}

// --- Unsafe entry names -----------------------------------------------------------------

const std::vector<std::string> kUnsafeNames = {"../evil.txt", "a/../../b", "/abs.txt", "C:\\x.txt", "\\abs.txt",
                                               "a\\..\\b",   ".."};

TEST(ZipFile, OpeningAnArchiveWithAnUnsafeNameRaisesNamingTheEntry) {
  nvtest::TTempDir dir;
  for (const std::string& name : kUnsafeNames) {
    SCOPED_TRACE(name);
    const auto [code, output] = nvtest::RunPython(
        dir.File("make.py"),
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('fine.txt', 'ok')\n"
        "    z.writestr(zipfile.ZipInfo(sys.argv[2]), 'evil')\n",
        nvtest::ShellQuote(dir.File("evil.zip")) + " " + nvtest::ShellQuote(name));
    ASSERT_EQ(code, 0) << output;
    TMemoryStream stream;
    stream.LoadFromFile(dir.File("evil.zip"));
    for (TZipMode mode : {TZipMode::zmRead, TZipMode::zmReadWrite}) {
      TZipFile zip;
      // Open must fail in both read modes, quote the offending name, and leave the object closed
      // rather than half open.
      const std::string message = nvtest::MessageOf([&] { zip.Open(&stream, mode); });
      EXPECT_NE(message.find("\"" + name + "\""), std::string::npos) << message;
      EXPECT_EQ(zip.Mode(), TZipMode::zmClosed);
    }
  }
}

TEST(ZipFile, AddingAnUnsafeNameRaisesAndChangesNothing) {
  TMemoryStream stream;
  {
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmWrite);
    zip.Add(ToBytes("abc"), "a");
  }
  const TBytes before(stream.Memory(), stream.Memory() + stream.Size());
  for (const std::string& name : kUnsafeNames) {
    SCOPED_TRACE(name);
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmReadWrite);
    // Add raises before anything changes: the names and Changed stay as they were, and after Close
    // the bytes are identical to before.
    const std::string message = nvtest::MessageOf([&] { zip.Add(ToBytes("evil"), name); });
    EXPECT_NE(message.find("\"" + name + "\""), std::string::npos) << message;
    EXPECT_EQ(zip.FileNames(), std::vector<std::string>{"a"});
    EXPECT_FALSE(zip.Changed());
    zip.Close();
    EXPECT_EQ(TBytes(stream.Memory(), stream.Memory() + stream.Size()), before);
  }
}

TEST(ZipFile, SafeNamesThatLookLikeUnsafeOnesAreAccepted) {
  TMemoryStream stream;
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmWrite);
  // These contain "..", ":" or a trailing "/", but none has a whole ".." component, a leading
  // separator or a drive prefix like the refused ones.
  for (const char* name : {"a..b", "..a/b", "a/b..", "dir/", "ab:c"}) EXPECT_NO_THROW(zip.Add(ToBytes("ok"), name)) << name;
}

// --- Damaged archives --------------------------------------------------------------------

// A small archive: a stored entry, then a deflated one.
TBytes ValidArchive() {
  TMemoryStream stream;
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmWrite);
  // The stored entry comes first: a 30-byte header, the 5-byte name and 12 data bytes, which puts
  // the second local header at 47.
  zip.Add(ToBytes("stored bytes"), "s.txt", TZipCompression::zcStored);
  zip.Add(ToBytes(Repetitive(4000)), "d.txt", TZipCompression::zcDeflate);
  zip.Close();
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Offsets in ValidArchive(): local headers at 0 and 30 + 5 + 12 = 47.
constexpr std::size_t kSecondLocal = 47;

// Little-endian writes in place over existing bytes; the vector does not grow.
void Put16(TBytes& ABytes, std::size_t AAt, unsigned AValue) {
  ABytes[AAt] = static_cast<Byte>(AValue);
  ABytes[AAt + 1] = static_cast<Byte>(AValue >> 8);
}
void Put32(TBytes& ABytes, std::size_t AAt, unsigned AValue) {
  for (int i = 0; i < 4; ++i) ABytes[AAt + i] = static_cast<Byte>(AValue >> (8 * i));
}
// This assumes the archive has no comment, so the end record is exactly the last 22 bytes.
std::size_t EndRecord(const TBytes& ABytes) { return ABytes.size() - 22; }
std::size_t CentralRecord(const TBytes& ABytes, int AIndex) {
  // Offset 16 of the end record holds where the central directory starts.
  std::size_t at = ABytes[EndRecord(ABytes) + 16] | (ABytes[EndRecord(ABytes) + 17] << 8);
  // Each central record is 46 fixed bytes plus a 5-byte name, so record 1 starts 51 bytes after
  // record 0.
  for (int i = 0; i < AIndex; ++i) at += 46 + 5;  // both names are 5 bytes, no extras
  return at;
}

struct TDamageCase {
  const char* Name;
  std::function<void(TBytes&)> Damage;
  const char* Message;  // a part of the message raised on open or on reading every entry
};

class ZipDamageTest : public ::testing::TestWithParam<TDamageCase> {};

TEST_P(ZipDamageTest, RaisesClearly) {
  TBytes bytes = ValidArchive();
  GetParam().Damage(bytes);
  TBytesStream stream(bytes);
  std::string message = "(no exception)";
  try {
    // Opening and reading every entry both happen inside ReadAll, so the expected message may come
    // from either step.
    ReadAll(stream);
  } catch (const EZipException& e) {
    message = e.Message();
  }
  EXPECT_NE(message.find(GetParam().Message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, ZipDamageTest,
    ::testing::Values(
        TDamageCase{"Empty", [](TBytes& b) { b.clear(); }, "no end of central directory record"},
        TDamageCase{"NoEndRecord", [](TBytes& b) { b[EndRecord(b)] = 'X'; }, "no end of central directory record"},
        TDamageCase{"DirectoryOffsetPastTheData", [](TBytes& b) { Put32(b, EndRecord(b) + 16, 0x100000); },
                    "central directory lies past the end of the data"},
        TDamageCase{"DirectorySizePastTheData", [](TBytes& b) { Put32(b, EndRecord(b) + 12, 0x100000); },
                    "central directory lies past the end of the data"},
        TDamageCase{"CountPastTheDirectory", [](TBytes& b) { Put16(b, EndRecord(b) + 8, 50), Put16(b, EndRecord(b) + 10, 50); },
                    "entry count does not fit the central directory"},
        TDamageCase{"CountsDiffer", [](TBytes& b) { Put16(b, EndRecord(b) + 8, 1); }, "Split zip archives"},
        TDamageCase{"EntryOffsetPastTheData", [](TBytes& b) { Put32(b, CentralRecord(b, 1) + 42, 0x100000); },
                    "entry \"d.txt\" lies past the end of the data"},
        TDamageCase{"EntrySizePastTheData", [](TBytes& b) { Put32(b, CentralRecord(b, 1) + 20, 0x100000); },
                    "entry \"d.txt\" lies past the end of the data"},
        TDamageCase{"StatedSizeTooLargeForTheData", [](TBytes& b) { Put32(b, CentralRecord(b, 1) + 24, 0x7FFFFFFF); },
                    "size does not match the directory"},
        TDamageCase{"StatedSizeTooSmall", [](TBytes& b) { Put32(b, CentralRecord(b, 1) + 24, 100); },
                    "size does not match the directory"},
        TDamageCase{"StoredSizesDiffer", [](TBytes& b) { Put32(b, CentralRecord(b, 0) + 24, 3); }, "sizes of a stored entry differ"},
        TDamageCase{"BadCRC", [](TBytes& b) { b[30 + 5] ^= 1; }, "CRC-32 mismatch"},
        TDamageCase{"BadDeflate", [](TBytes& b) { b[kSecondLocal + 30 + 5] = 0xFF; b[kSecondLocal + 31 + 5] = 0xFF; },
                    "damaged deflate data"},
        TDamageCase{"UnknownMethod",
                    [](TBytes& b) { Put16(b, CentralRecord(b, 1) + 10, 12), Put16(b, kSecondLocal + 8, 12); },
                    "compression method 12 not supported"},
        TDamageCase{"Encrypted", [](TBytes& b) { b[CentralRecord(b, 0) + 8] |= 1, b[6] |= 1; }, "is encrypted"},
        TDamageCase{"BadLocalHeader", [](TBytes& b) { b[kSecondLocal] = 'Y'; }, "bad local header of entry \"d.txt\""},
        TDamageCase{"LocalHeaderNamesAnotherFile", [](TBytes& b) { b[kSecondLocal + 30] = 'x'; }, "names another file"},
        TDamageCase{"BadDirectoryRecord", [](TBytes& b) { b[CentralRecord(b, 1)] = 'Z'; }, "bad central directory record"},
        TDamageCase{"Zip64Sizes", [](TBytes& b) { Put32(b, CentralRecord(b, 1) + 20, 0xFFFFFFFF); }, "ZIP64"},
        TDamageCase{"SplitArchive", [](TBytes& b) { Put16(b, EndRecord(b) + 4, 1); }, "Split zip archives"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ZipFile, EveryTruncationRaises) {
  const TBytes bytes = ValidArchive();
  // Every prefix from 0 to size - 1 bytes must raise, whichever record the cut lands in.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    TBytesStream stream(TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_THROW(ReadAll(stream), EZipException) << n;
  }
}

// Real ZIP64 archives, each made by another tool, are refused with one message: Python with its
// limit lowered (ZIP64 sizes and offsets), Python past 65,535 entries (the directory's offset
// and size are plain; the ZIP64 end record and its locator stand between the directory and the
// end record) and zip told to write ZIP64.
TEST(ZipFile, RefusesZip64ArchivesFromPythonAndZip) {
  const struct {
    const char* Name;
    const char* Python;  // writes sys.argv[1]; empty: the shell command below
    const char* Shell;   // run in the folder, writes z64.zip
  } cases[] = {
      {"Python, lowered limit",
       "import sys, zipfile\n"
       "zipfile.ZIP64_LIMIT = 10\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "    z.writestr('a.txt', 'x' * 100)\n",
       ""},
      {"Python, 65,536 entries",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "    for i in range(65536): z.writestr('e/%05d' % i, str(i))\n",
       ""},
      {"zip -fz", "", "printf 'hello' > a.txt && zip -q -fz z64.zip a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    nvtest::TTempDir dir;
    // A non-empty Python script writes the archive itself; otherwise the shell command runs in the
    // folder. Info-ZIP's -fz forces ZIP64 records.
    const auto [code, output] =
        *c.Python ? nvtest::RunPython(dir.File("make.py"), c.Python, nvtest::ShellQuote(dir.File("z64.zip")))
                  : nvtest::RunCommand("cd " + nvtest::ShellQuote(dir.Path()) + " && " + c.Shell);
    ASSERT_EQ(code, 0) << output;
    TMemoryStream stream;
    stream.LoadFromFile(dir.File("z64.zip"));
    TZipFile zip;
    const std::string message = nvtest::MessageOf([&] { zip.Open(&stream, TZipMode::zmRead); });
    EXPECT_NE(message.find("ZIP64 archives are not supported"), std::string::npos) << message;
  }
}

TEST(ZipFile, RefusesEncryptedEntriesFromZip) {
  nvtest::TTempDir dir;
  WriteFile(dir.File("secret.txt"), "secret");
  // -P makes zip encrypt the entry with the given password.
  const auto [code, output] = nvtest::RunCommand("cd " + nvtest::ShellQuote(dir.Path()) + " && zip -q -P pw enc.zip secret.txt");
  ASSERT_EQ(code, 0) << output;
  TZipFile zip;
  // Open succeeds on an encrypted entry; the refusal comes only when the entry is read.
  zip.Open(dir.File("enc.zip"), TZipMode::zmRead);
  EXPECT_EQ(nvtest::MessageOf([&] { zip.Read("secret.txt"); }), "Zip entry \"secret.txt\" is encrypted (not supported)");
}

}  // namespace
