/*
 * Tests that DeleteZipEntry cuts one entry's local header and data out of an archive, and that
 * archive references created from a file name, a stream or a memory key are shared, counted,
 * opened, saved and read as expected, alone, in a seeded random sequence checked against a model,
 * and from two threads. Helpers build archives in memory through TZipFile and read them back whole
 * by index. TFailingStream throws on a chosen read or write, so the tests can check what a failed
 * removal leaves on the stream. Hex byte tables and Python zipfile scripts supply layouts TZipFile
 * does not write itself: data descriptors, overlapping records, and extra fields that imitate
 * ZIP64 records.
 */
#include "Norvale.Utils.Zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Paths.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using rtl::Int64;
using rtl::TBytes;
using rtl::TZipFile;
using rtl::TZipMode;
using nvtest::TZipEntries;

namespace {

TBytes ToBytes(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }
std::string ToText(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }
// The Size check keeps Memory() from being dereferenced for an empty stream; an empty stream gives
// an empty vector.
TBytes Content(rtl::TMemoryStream& AStream) {
  return AStream.Size() ? TBytes(AStream.Memory(), AStream.Memory() + AStream.Size()) : TBytes();
}
void WriteFile(const std::string& APath, const TBytes& ABytes) {
  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, and the
  // file is complete before the caller reads it back.
  std::ofstream(APath, std::ios::binary).write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

// With ACompressible the text uses only the seven characters of the literal, so deflate shrinks
// it; otherwise every byte value, zero included, can occur.
std::string RandomText(std::size_t ACount, std::mt19937& ARng, bool ACompressible) {
  std::string result(ACount, '\0');
  for (std::size_t i = 0; i < ACount; ++i)
    result[i] = ACompressible ? "abcab \n"[ARng() % 7] : static_cast<char>(ARng());
  return result;
}

// Everything the archive in the stream holds, read through TZipFile.
TZipEntries ReadAll(rtl::TStream& AStream) {
  TZipFile zip;
  zip.Open(&AStream, TZipMode::zmRead);
  TZipEntries result;
  // Entries are read by index, so a name that occurs twice yields two pairs in archive order;
  // comparing against a TZipEntries therefore checks both order and duplicates.
  for (int i = 0; i < zip.FileCount(); ++i) result.emplace_back(zip.Records()[i].FileName, ToText(zip.Read(i)));
  return result;
}

// An archive of the entries written by TZipFile into a memory stream.
void MakeArchive(rtl::TMemoryStream& AStream, const TZipEntries& AEntries) {
  TZipFile zip;
  // zmWrite replaces whatever the stream held; Close then writes the central directory and the end
  // record after the entry data. Add deflates by default.
  zip.Open(&AStream, TZipMode::zmWrite);
  for (const auto& [name, bytes] : AEntries) zip.Add(ToBytes(bytes), name);
  zip.Close();
}

// The order matters: the deletion test locates an entry's bytes as the span between its local
// header offset and the next record's. "a.txt" is 300 bytes and compresses well, "b/b.bin" has a
// folder part, and "c.txt" holds one byte.
const TZipEntries kThree = {{"a.txt", std::string(300, 'a')}, {"b/b.bin", "bbbbbbbbbbbbbbbbbbbb"}, {"c.txt", "c"}};

// --- DeleteZipEntry ---------------------------------------------------------------------

struct TDeleteCase {
  // Suffix of the generated test name.
  const char* Name;
  // Entry name handed to DeleteZipEntry; it may be absent from the archive.
  std::string Delete;
};

class DeleteZipEntryTest : public ::testing::TestWithParam<TDeleteCase> {};

// The expected bytes are derived from the archive before the deletion: everything up to the
// entry's local header, then everything from the next local header (or the end of the data, for
// the last entry) up to the old end of the data. Deleting "b/b.bin", for example, drops [offset of
// b/b.bin, offset of c.txt).
TEST_P(DeleteZipEntryTest, GivesTheLayoutOfTheArchiveWithoutTheEntry) {
  rtl::TMemoryStream stream;
  MakeArchive(stream, kThree);
  const TBytes before = Content(stream);
  std::vector<rtl::TZipHeader> oldRecords;
  Int64 oldEnd;
  {
    // Reads the records in a scope of their own, so this read-only object closes before the
    // read-write open below.
    TZipFile zip;
    zip.Open(&stream, TZipMode::zmRead);
    oldRecords = zip.Records();
    oldEnd = zip.EndOfData();
  }
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  // Names are compared exactly: "d.txt" and "A.TXT" match nothing, and the stream must stay
  // unchanged.
  DeleteZipEntry(zip, GetParam().Delete);
  zip.Close();

  TZipEntries expected = kThree;
  std::erase_if(expected, [&](const auto& AEntry) { return AEntry.first == GetParam().Delete; });
  // erase_if removed nothing, so the name was not in the archive.
  if (expected.size() == kThree.size()) {
    // A missing name: not a byte changes.
    EXPECT_EQ(Content(stream), before);
    return;
  }
  // The entry's local header and data are cut out; the later ones move down over it.
  std::size_t index = 0;
  while (oldRecords[index].FileName != GetParam().Delete) ++index;
  const Int64 start = oldRecords[index].LocalHeaderOffset;
  // Entries are laid out in record order, so the removed span ends at the next record's local
  // header, or at the old end of data when the entry was last.
  const Int64 end = index + 1 < oldRecords.size() ? oldRecords[index + 1].LocalHeaderOffset : oldEnd;
  TBytes layout(before.begin(), before.begin() + start);
  layout.insert(layout.end(), before.begin() + end, before.begin() + oldEnd);
  const TBytes after = Content(stream);
  // After the moved data come the new central directory and end record, so only a prefix of the
  // result is compared with the layout.
  ASSERT_GE(after.size(), layout.size());
  EXPECT_TRUE(std::equal(layout.begin(), layout.end(), after.begin()));
  TZipFile check;
  check.Open(&stream, TZipMode::zmRead);
  // The new directory starts right where the moved data ends.
  EXPECT_EQ(check.EndOfData(), static_cast<Int64>(layout.size()));
  for (std::size_t i = 0, j = 0; i < oldRecords.size(); ++i) {
    if (i == index) continue;
    // Only entries that lay after the removed one move down, and each by the removed span's length
    // (end - start); earlier entries keep their offsets.
    const Int64 moved = oldRecords[i].LocalHeaderOffset > start ? end - start : 0;
    EXPECT_EQ(check.Records()[j].LocalHeaderOffset, oldRecords[i].LocalHeaderOffset - moved) << oldRecords[i].FileName;
    ++j;
  }
  check.Close();
  EXPECT_EQ(ReadAll(stream), expected);
  nvtest::TTempDir dir;
  // Written to a file so that ExpectZipReadersAgree can open it by path.
  WriteFile(dir.File("after.zip"), after);
  nvtest::ExpectZipReadersAgree(dir.File("after.zip"), expected);
}

// First, middle and last entry, an absent name, and a name that differs only in case.
INSTANTIATE_TEST_SUITE_P(Entries, DeleteZipEntryTest,
                         ::testing::Values(TDeleteCase{"First", "a.txt"}, TDeleteCase{"Middle", "b/b.bin"},
                                           TDeleteCase{"Last", "c.txt"}, TDeleteCase{"Missing", "d.txt"},
                                           TDeleteCase{"CaseDiffers", "A.TXT"}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(DeleteZipEntry, DeletingEveryEntryLeavesAnEmptyArchive) {
  rtl::TMemoryStream stream;
  MakeArchive(stream, kThree);
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  for (const auto& [name, bytes] : kThree) DeleteZipEntry(zip, name);
  zip.Close();
  // 22 bytes is the size of a ZIP end-of-central-directory record with no entries and no comment,
  // so nothing else is left.
  EXPECT_EQ(stream.Size(), 22);
  nvtest::TTempDir dir;
  WriteFile(dir.File("empty.zip"), Content(stream));
  nvtest::ExpectZipReadersAgree(dir.File("empty.zip"), {});
}

TEST(DeleteZipEntry, MovesDataDescriptorsWithTheirEntries) {
  nvtest::TTempDir dir;
  // The wrapper offers only write and flush, so zipfile cannot seek back to patch local headers;
  // it sets the data-descriptor flag instead and writes each entry's CRC and sizes after its data.
  const auto [code, output] = nvtest::RunPython(
      dir.File("make.py"),
      "import sys, zipfile\n"
      "class Unseekable:\n"
      "    def __init__(self, f): self.f = f\n"
      "    def write(self, b): return self.f.write(b)\n"
      "    def flush(self): self.f.flush()\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    with zipfile.ZipFile(Unseekable(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "        for n in ('one', 'two', 'three'): z.writestr(n, n * 100)\n",
      nvtest::ShellQuote(dir.File("desc.zip")));
  ASSERT_EQ(code, 0) << output;
  // The archive is edited in place on a read-write file stream; the block's end destroys zip,
  // whose destructor closes it and writes the directory.
  rtl::TFileStream file(dir.File("desc.zip"), rtl::fmOpenReadWrite);
  {
    TZipFile zip;
    zip.Open(&file, TZipMode::zmReadWrite);
    // Ensures the script really produced data descriptors, since the test would prove nothing
    // otherwise.
    ASSERT_TRUE(zip.Records()[0].Flag & TZipFile::FlagDataDescriptor);
    DeleteZipEntry(zip, "two");
  }
  // Builds the same text as Python's n * 100.
  auto times = [](const std::string& AText) {
    std::string result;
    for (int i = 0; i < 100; ++i) result += AText;
    return result;
  };
  // "three" still reads after moving down, so its descriptor travelled with its data rather than
  // being left behind or cut off.
  EXPECT_EQ(ReadAll(file), (TZipEntries{{"one", times("one")}, {"three", times("three")}}));
}

// A memory stream whose nth read or write (set sizes count as writes) raises, once armed.
class TFailingStream : public rtl::TMemoryStream {
 public:
  // Counters start at 0 and are incremented before the comparison, so 0 never matches and n
  // matches exactly once: a single call fails and later ones succeed.
  int FailAtRead = 0;   // 0: never
  int FailAtWrite = 0;
  int Reads = 0;
  int Writes = 0;
  // The counters advance only while armed, so building and opening the archive beforehand do not
  // use up the count.
  bool Armed = false;

  Int64 Read(void* ABuffer, Int64 ACount) override {
    // The throw happens before the base Read runs, so the failing call itself moves nothing.
    if (Armed && ++Reads == FailAtRead) throw rtl::EReadError("Stream read error");
    return rtl::TMemoryStream::Read(ABuffer, ACount);
  }
  Int64 Write(const void* ABuffer, Int64 ACount) override {
    if (Armed && ++Writes == FailAtWrite) throw rtl::EWriteError("Stream write error");
    return rtl::TMemoryStream::Write(ABuffer, ACount);
  }
  void SetSize(Int64 ANewSize) override {
    // SetSize shares the write counter, so truncating the stream can be the failing write.
    if (Armed && ++Writes == FailAtWrite) throw rtl::EWriteError("Stream write error");
    rtl::TMemoryStream::SetSize(ANewSize);
  }
};

TEST(DeleteZipEntry, AFailingReadOfTheFollowingDataLeavesTheArchiveAsItWas) {
  TFailingStream stream;
  MakeArchive(stream, kThree);
  const TBytes before = Content(stream);
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  // The first read after arming is the read of the data that follows the removed entry; it fails
  // before anything has been written.
  stream.FailAtRead = 1;
  stream.Armed = true;
  EXPECT_THROW(DeleteZipEntry(zip, "a.txt"), rtl::EReadError);
  // Disarmed before Close, so the close itself cannot fail.
  stream.Armed = false;
  EXPECT_EQ(zip.FileNames(), (std::vector<std::string>{"a.txt", "b/b.bin", "c.txt"}));
  zip.Close();
  EXPECT_EQ(ReadAll(stream), kThree);
  // The stream matches its earlier bytes exactly, not merely in content.
  EXPECT_EQ(Content(stream), before);
}

// The nth read or write of a removal and the close after it fails: the archive is as it
// was, or without the entry, or damaged so that opening or reading raises. Whatever reads
// without raising holds its original bytes.
TEST(DeleteZipEntry, AFailingStreamLeavesTheArchiveWholeOrDamagedSoThatItRaises) {
  // Index 0: reads as before; 1: reads without the victim; 2: opening or reading raises
  // EZipException.
  int outcomes[3] = {0, 0, 0};  // as it was, without the entry, raises
  // 3 victims x 8 call numbers x reads and writes gives 48 runs; n up to 8 reaches into the moving
  // of data and the close.
  for (const std::string victim : {"a.txt", "b/b.bin", "c.txt"}) {
    for (int n = 1; n <= 8; ++n) {
      for (bool failWrite : {false, true}) {
        SCOPED_TRACE(victim + " " + std::to_string(n) + (failWrite ? " write" : " read"));
        TFailingStream stream;
        MakeArchive(stream, kThree);
        {
          TZipFile zip;
          zip.Open(&stream, TZipMode::zmReadWrite);
          (failWrite ? stream.FailAtWrite : stream.FailAtRead) = n;
          stream.Armed = true;
          // Either the deletion or the Close may be the call that fails.
          try {
            DeleteZipEntry(zip, victim);
            zip.Close();
          } catch (const rtl::Exception&) {
            try {
              // Close is called again after a failure so the object ends up closed; a second
              // failure is swallowed, since only the resulting bytes are judged.
              zip.Close();
            } catch (const rtl::Exception&) {
            }
          }
          // Disarmed before zip's destructor runs, so a close from it cannot fail either.
          stream.Armed = false;
        }
        TZipEntries without = kThree;
        std::erase_if(without, [&](const auto& AEntry) { return AEntry.first == victim; });
        try {
          TZipFile zip;
          zip.Open(&stream, TZipMode::zmRead);
          bool allRead = true;
          for (int i = 0; i < zip.FileCount(); ++i) {
            const std::string name = zip.Records()[i].FileName;
            const auto original = std::find_if(kThree.begin(), kThree.end(), [&](const auto& e) { return e.first == name; });
            // A name that was never in kThree would mean data was misread as a record; the ASSERT
            // ends the test at once.
            ASSERT_NE(original, kThree.end()) << name;
            try {
              EXPECT_EQ(ToText(zip.Read(i)), original->second) << name;
            } catch (const rtl::EZipException&) {
              allRead = false;
            }
          }
          // Only when every entry read cleanly must the whole archive equal one of the two allowed
          // states.
          if (allRead) {
            const TZipEntries now = ReadAll(stream);
            EXPECT_TRUE(now == kThree || now == without);
            ++outcomes[now == kThree ? 0 : 1];
          } else {
            ++outcomes[2];
          }
        } catch (const rtl::EZipException&) {
          ++outcomes[2];
        }
      }
    }
  }
  // Each kind of outcome happened at least once.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GT(outcomes[2], 0);
}

TBytes FromHex(const std::string& AHex) {
  TBytes result;
  // Every two hex digits become one byte; a trailing odd digit is dropped by the i + 1 < size
  // bound.
  for (std::size_t i = 0; i + 1 < AHex.size(); i += 2) result.push_back(static_cast<rtl::Byte>(std::stoi(AHex.substr(i, 2), nullptr, 16)));
  return result;
}

// Found by the zip reader fuzzer: the middle entry's record points into the first entry's
// data. Removing it would cut the first entry short; the archive stays as it is instead.
TEST(DeleteZipEntry, AnEntryOverlappingAnotherIsNotRemoved) {
  const TBytes input = FromHex(
      "504b0304140000000800ad1a8e5deaa5a1120d00000040000000100000004d4f44454c2f67726f75702e6a736f6eab56"
      "f24c51b233acad26930600504b0304140000000800ad1a8e5da66bcb7e06000000c80000000d00000054455854555245"
      "2f742e706e67aba8181e0000504b0304140000000800ad1a8e5d5a7adaef030000000100000001000000654b0500504b"
      "01021403140000000800ad1a8e5deaa5a1120d000000400000001000000000000000000000008001000000004d4f4445"
      "4c2f67726f75702e6a736f6e504b01021403140000000800ad1a8e5da66bcb7e06000000c80000000d00000000000000"
      "022f020030600000000054bca7545552452f742e706e67504b01021403140000000800ad1a8e5d5a7adaef0300000001"
      "00000001000000000000000000000080016c00000065504b05060000000003000300a80000008e0000000000");
  // The bytes are used as they stand; the stream holds them so the result can be compared byte for
  // byte.
  rtl::TBytesStream stream(input);
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  const std::vector<std::string> names = zip.FileNames();
  ASSERT_EQ(names.size(), 3u);
  // Deletion must raise with a message saying the record overlaps another entry, and leave the
  // records alone.
  const std::string message = nvtest::MessageOf([&] { DeleteZipEntry(zip, names[1]); });
  EXPECT_NE(message.find("overlaps entry \"" + names[1] + "\""), std::string::npos) << message;
  EXPECT_EQ(zip.FileNames(), names);
  zip.Close();
  // Closing after the refused deletion must leave the input bytes unchanged.
  EXPECT_EQ(stream.Bytes(), input);
}

// What reading an entry gives: its content, or the message it raises.
std::string ReadOutcome(TZipFile& AZip, const std::string& AName) {
  std::string content;
  const std::string message = nvtest::MessageOf([&] { content = ToText(AZip.Read(AName)); });
  // MessageOf gives an empty message when nothing was raised, so one string carries either outcome
  // and a read that raises compares as equal as one that succeeds.
  return message.empty() ? "content: " + content : "error: " + message;
}

// Found by the zip reader fuzzer: once the second entry is gone, bytes of the kept record (its
// attributes) stand 20 bytes before the end record and spell a ZIP64 locator's signature. A
// locator counts only past the directory: the archive opens again, and its entry reads as it
// did before.
TEST(DeleteZipEntry, AKeptRecordThatEndsInALocatorSignatureStillOpens) {
  const TBytes input = FromHex(
      "500003144b0004080800ad1a8e5d8fff6ed504000000020000000b0000004772c3bcc39f652e7478744b2f0200504b03"
      "04140000080800ad1a8e7deee0ce8e040000000200000006000000e697a5e6787468650000504b010214031400000808"
      "00ad1a8e5d8fff6ed504000000020000000b0000000000000000504b060701000000004772c3bcc39f652e747874504b"
      "01021403140000080800ad1a8e5deee0ce8e040000000200000006000000000000000000000080012d000000e697a5e6"
      "9cac504b050600000000020002006d000000550000000000");
  rtl::TBytesStream stream(input);
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmReadWrite);
  const std::vector<std::string> names = zip.FileNames();
  ASSERT_EQ(names.size(), 2u);
  // Recorded before the deletion; whether it is content or an error, the reopened archive must
  // give the same.
  const std::string kept = ReadOutcome(zip, names[0]);
  DeleteZipEntry(zip, names[1]);
  zip.Close();
  TZipFile again;
  again.Open(&stream, TZipMode::zmRead);
  EXPECT_EQ(again.FileNames(), std::vector<std::string>{names[0]});
  EXPECT_EQ(ReadOutcome(again, names[0]), kept);
}

// A record whose extra field ends in a whole ZIP64 end record and a locator pointing at it, the
// last record of the directory: the locator stands right before the end record, but inside
// the directory. The archive reads as a plain one, before and after the other entry goes.
TEST(DeleteZipEntry, AnExtraFieldHoldingAZip64EndRecordAndLocatorIsReadAsData) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("fake64.zip");
  // The stored archive's last record is b.txt's, with no comment, so its extra field's 76 zero
  // bytes end just before the 22-byte end record. The script overwrites them with a 56-byte ZIP64
  // end record ('<IQHHIIQQQQ': 4+8+2+2+4+4+8+8+8+8) and a 20-byte locator ('<IIQI': 4+4+8+4) that
  // points at it, copying the directory size and offset from bytes 12..20 of the end record.
  const auto [code, output] = nvtest::RunPython(
      dir.File("make.py"),
      "import struct, sys, zipfile\n"
      "fake = bytes(76)\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('a.txt', 'first')\n"
      "    info = zipfile.ZipInfo('b.txt')\n"
      "    info.extra = struct.pack('<HH', 0xCAFE, len(fake)) + fake\n"
      "    z.writestr(info, 'second')\n"
      "data = bytearray(open(sys.argv[1], 'rb').read())\n"
      "end = len(data) - 22\n"
      "size, offset = struct.unpack('<II', data[end + 12:end + 20])\n"
      "record = end - 76\n"
      "data[record:end] = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 2, 2, size, offset) + \\\n"
      "    struct.pack('<IIQI', 0x07064b50, 0, record, 1)\n"
      "open(sys.argv[1], 'wb').write(data)\n",
      nvtest::ShellQuote(file));
  ASSERT_EQ(code, 0) << output;
  TZipFile zip;
  // Opens by file name, so the object owns the file stream; after Close the same object is opened
  // again below.
  zip.Open(file, TZipMode::zmReadWrite);
  EXPECT_EQ(zip.FileNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ToText(zip.Read("a.txt")), "first");
  EXPECT_EQ(ToText(zip.Read("b.txt")), "second");
  DeleteZipEntry(zip, "a.txt");
  zip.Close();
  zip.Open(file, TZipMode::zmRead);
  EXPECT_EQ(zip.FileNames(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(ToText(zip.Read("b.txt")), "second");
  // 80 bytes: the 4-byte field id and length plus its 76 bytes, carried over unchanged when
  // b.txt's record was rewritten.
  EXPECT_EQ(zip.Records()[0].ExtraField.size(), 80u);  // the copied field, locator and all
}

TEST(DeleteZipEntry, AnArchiveOpenForReadingRaises) {
  rtl::TMemoryStream stream;
  MakeArchive(stream, kThree);
  TZipFile zip;
  zip.Open(&stream, TZipMode::zmRead);
  // The archive is open for reading only, so the deletion must raise.
  EXPECT_THROW(DeleteZipEntry(zip, "a.txt"), rtl::EZipException);
}

// --- References and the registry ------------------------------------------------------

TEST(NorvaleArchiveReferences, TwoUsersOfOneFileShareItsReferenceUntilTheSecondLetsGo) {
  nvtest::TTempDir dir;
  TNorvaleArchiveReferences registry(nullptr);
  // A reference is created and registered under its file name even though no file exists yet.
  TNorvaleArchiveReference* first = registry.CreateArchiveByFilename(dir.File("pack.zip"));
  TNorvaleArchiveReference* second = registry.CreateArchiveByFilename(dir.File("pack.zip"));
  // The second call returns the registered reference and raises its count instead of creating a
  // new one.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->RefCount(), 2);
  EXPECT_TRUE(rtl::Is<TNorvaleFileArchiveReference>(first));
  first->DecRef();
  // With one user left the reference stays registered; only the last DecRef removes it from the
  // registry.
  EXPECT_EQ(registry.GetArchive(dir.File("pack.zip")), first);
  second->DecRef();
  EXPECT_FALSE(registry.ArchiveExists(dir.File("pack.zip")));
  EXPECT_EQ(registry.Count(), 0);
}

TEST(NorvaleArchiveReferences, KeysAreComparedExactly) {
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* lower = registry.CreateArchiveInMemory("pack");
  TNorvaleArchiveReference* upper = registry.CreateArchiveInMemory("Pack");
  EXPECT_NE(lower, upper);
  EXPECT_EQ(registry.Count(), 2);
  // "PACK" matches neither key, so nothing is closed.
  registry.CloseArchive("PACK");
  EXPECT_EQ(registry.Count(), 2);
  registry.CloseArchive("pack");
  EXPECT_EQ(registry.GetArchive("pack"), nullptr);
  EXPECT_EQ(registry.GetArchive("Pack"), upper);
}

TEST(NorvaleArchiveReferences, ASecondStreamUnderAUsedDescriptionSharesTheFirstContent) {
  rtl::TMemoryStream one, two;
  MakeArchive(one, {{"one.txt", "1"}});
  MakeArchive(two, {{"two.txt", "2"}});
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* first = registry.CreateArchiveByStream("Package", &one);
  // The description is already registered, so the first reference is returned and the second
  // stream is never read: the entries are those of "one".
  TNorvaleArchiveReference* second = registry.CreateArchiveByStream("Package", &two);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->RefCount(), 2);
  EXPECT_EQ(first->FileNames(), std::vector<std::string>{"one.txt"});
}

TEST(NorvaleArchiveReference, OpenAndCloseCountAndHandTheStreamBack) {
  TNorvaleArchiveReferences registry(nullptr);
  auto* reference = static_cast<TNorvaleInMemoryArchiveReference*>(registry.CreateArchiveInMemory("mem"));
  EXPECT_FALSE(reference->IsOpened());
  reference->Open();
  EXPECT_TRUE(reference->IsOpened());
  EXPECT_EQ(reference->OpenCount(), 1);
  // A second Open only raises the count, yet the single Close below still leaves it closed.
  reference->Open();  // already open: counted only
  EXPECT_EQ(reference->OpenCount(), 2);
  reference->Close();
  EXPECT_FALSE(reference->IsOpened());
  EXPECT_EQ(reference->Archive(), nullptr);
  // Close hands the stream back rewound to its start.
  EXPECT_EQ(reference->Stream()->Position(), 0);
  // The new in-memory archive counts as changed, so closing wrote an empty archive: the 22-byte
  // end record.
  EXPECT_EQ(reference->Stream()->Size(), 22);  // a new archive counts as changed
  reference->Open();
  // CloseArchive also leaves the reference closed, but keeps its TZipFile object, where Close
  // dropped it.
  reference->CloseArchive();
  EXPECT_FALSE(reference->IsOpened());
  EXPECT_NE(reference->Archive(), nullptr);
}

TEST(NorvaleArchiveReference, EntryOperationsOnAFile) {
  nvtest::TTempDir dir;
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(dir.File("pack.zip"));
  // Asking about an entry of a file that does not exist yet creates it as an empty archive.
  EXPECT_FALSE(reference->FileExists("x"));  // creates the file as an empty archive
  rtl::TStringStream data("content");
  reference->AddFromStream(data, "MODEL/x");
  EXPECT_FALSE(reference->IsOpened());
  EXPECT_EQ(reference->Stream(), nullptr);  // the file is open only during an operation
  EXPECT_TRUE(reference->FileExists("MODEL/x"));
  rtl::TStringStream out;
  rtl::TZipHeader header;
  reference->ReadToStream("MODEL/x", &out, header);
  EXPECT_EQ(out.DataString(), "content");
  // ReadToStream rewinds the output stream, so it can be read from its start.
  EXPECT_EQ(out.Position(), 0);
  EXPECT_EQ(header.FileName, "MODEL/x");
  EXPECT_EQ(header.CompressionMethod, 8);
  // A null output stream is accepted: only the header is filled.
  reference->ReadToStream("MODEL/x", nullptr, header);
  EXPECT_EQ(nvtest::MessageOf([&] { reference->ReadToStream("none", &out, header); }), "File \"none\" not found in archive");
  EXPECT_FALSE(reference->IsOpened());
  // Deleting an absent name raises nothing.
  reference->DeleteFile("none");
  reference->DeleteFile("MODEL/x");
  EXPECT_TRUE(reference->FileNames().empty());
  nvtest::ExpectZipReadersAgree(dir.File("pack.zip"), {});
}

TEST(NorvaleArchiveReference, ADamagedArchiveRaisesAndLeavesTheReferenceClosed) {
  nvtest::TTempDir dir;
  WriteFile(dir.File("bad.zip"), ToBytes("this is no zip archive at all"));
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(dir.File("bad.zip"));
  // The open fails inside FileNames; the reference must end up as if it had never been opened: no
  // stream held and a count of 0.
  EXPECT_THROW(reference->FileNames(), rtl::EZipException);
  EXPECT_FALSE(reference->IsOpened());
  EXPECT_EQ(reference->Stream(), nullptr);
  EXPECT_EQ(reference->OpenCount(), 0);
}

// Packages write their groups through the writer the assets manager sets up; here a
// stand-in writer adds one entry.
class SaveArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer is a static hook shared by every package; deleting before adding keeps exactly
    // one group.json however often a package is saved.
    TNorvaleArchiveReference::SetPackageWriter([](TNorvaleAssetsPackage*, TNorvaleArchiveReference* AReference) {
      AReference->DeleteFile("TEXTURE/group.json");
      rtl::TStringStream json("{}");
      AReference->AddFromStream(json, "TEXTURE/group.json");
    });
  }
  // Removes the hook so that later tests do not call this writer.
  void TearDown() override { TNorvaleArchiveReference::SetPackageWriter(nullptr); }

  TNorvaleAssetsPackageCollection FPackages{nullptr};
};

TEST_F(SaveArchiveTest, SavingAFilePackageToItsOwnFileByAnyNameKeepsIt) {
  nvtest::TTempDir dir;
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleAssetsPackage* package = FPackages.Add();
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(dir.File("pack.zip"));
  rtl::TStringStream data("payload");
  reference->AddFromStream(data, "MODEL/a");
  // Three names for the same file: its path, a path with "." and ".." parts, and a symbolic link
  // to it. Saving must recognise each as the archive's own file and keep its content instead of
  // overwriting the file it is reading.
  ASSERT_EQ(symlink(dir.File("pack.zip").c_str(), dir.File("link.zip").c_str()), 0);
  const std::string relative = dir.Path() + "/./sub/../pack.zip";
  // "sub" has to exist, or the OS cannot resolve "sub/.." in the path.
  rtl::ForceDirectories(dir.File("sub"));
  const TZipEntries expected = {{"MODEL/a", "payload"}, {"TEXTURE/group.json", "{}"}};
  for (const std::string& name : {dir.File("pack.zip"), relative, dir.File("link.zip")}) {
    SCOPED_TRACE(name);
    reference->SaveToFile(package, name);
    nvtest::ExpectZipReadersAgree(dir.File("pack.zip"), expected);
    // The link must still be a link afterwards, not replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.zip")));
  }
  reference->SaveToFile(package, dir.File("copy.zip"));
  nvtest::ExpectZipReadersAgree(dir.File("copy.zip"), expected);
  rtl::TMemoryStream copy;
  reference->SaveToStream(package, copy);
  // SaveToStream leaves the copy positioned after what it wrote, so it is rewound before being
  // read.
  copy.SetPosition(0);
  EXPECT_EQ(ReadAll(copy), expected);
}

TEST_F(SaveArchiveTest, SavingAnInMemoryPackageCopiesItsArchive) {
  nvtest::TTempDir dir;
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleAssetsPackage* package = FPackages.Add();
  TNorvaleArchiveReference* reference = registry.CreateArchiveInMemory("Package");
  WriteFile(dir.File("old.zip"), ToBytes("old content"));
  // The old file holds no archive; saving replaces it with the package's archive, which holds just
  // the writer's entry.
  reference->SaveToFile(package, dir.File("old.zip"));
  nvtest::ExpectZipReadersAgree(dir.File("old.zip"), {{"TEXTURE/group.json", "{}"}});
  // Saving leaves the in-memory stream rewound.
  EXPECT_EQ(reference->Stream()->Position(), 0);
  rtl::TMemoryStream copy;
  reference->SaveToStream(package, copy);
  copy.SetPosition(0);
  EXPECT_EQ(ReadAll(copy), (TZipEntries{{"TEXTURE/group.json", "{}"}}));
}

// --- A seeded random sequence against a model --------------------------------------------

class ArchiveModelTest : public ::testing::TestWithParam<bool> {};  // true: a file reference

TEST_P(ArchiveModelTest, RandomAddDeleteReadReopenMatchesTheModel) {
  const bool onFile = GetParam();
  nvtest::TTempDir dir;
  const std::string path = dir.File("model.zip");
  TNorvaleArchiveReferences registry(nullptr);
  auto acquire = [&]() {
    return onFile ? registry.CreateArchiveByFilename(path) : registry.CreateArchiveInMemory("model");
  };
  TNorvaleArchiveReference* reference = acquire();
  TZipEntries model;
  // A fixed seed repeats the same 160 steps on every run, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  // The pool mixes UTF-8 names, nested folders, a name without folder and "empty", which is always
  // added with no content.
  const std::vector<std::string> pool = {"MODEL/group.json", "TEXTURE/a.png", "TEXTURE/ä ö.png", "AUDIO/x.wav", "x",
                                         "deep/er/path/file.bin", "MODEL/1/TEXTURE/t", "日本.txt", "empty"};
  auto archiveBytes = [&]() {
    rtl::TMemoryStream copy;
    // A copy of the archive as it stands, used to check it from outside the reference.
    reference->SaveToStream(nullptr, copy);
    return Content(copy);
  };
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = rng() % 100;
    const std::string& name = pool[rng() % pool.size()];
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == name; });
    // The draw from 0..99 picks the step: below 40 add, 40..64 delete, 65..84 read, 85..99 reopen.
    // Adds are skipped for names already present, so the model never holds a name twice.
    if (op < 40) {
      if (it == model.end()) {
        // Sizes range from 0 to 5999 bytes, compressible or not.
        const std::string bytes = name == "empty" ? std::string() : RandomText(rng() % 6000, rng, rng() % 2);
        rtl::TBytesStream data(ToBytes(bytes));
        reference->AddFromStream(data, name);
        model.emplace_back(name, bytes);
      }
    } else if (op < 65) {
      reference->DeleteFile(name);
      if (it != model.end()) model.erase(it);
    } else if (op < 85) {
      if (it != model.end()) {
        rtl::TBytesStream out;
        rtl::TZipHeader header;
        reference->ReadToStream(name, &out, header);
        EXPECT_EQ(ToText(out.Bytes()), it->second);
      } else {
        // A name the model lacks must also be absent from the archive.
        EXPECT_FALSE(reference->FileExists(name));
      }
    } else if (onFile) {
      // The reference is released and the registry must be empty, so the next acquire opens the
      // file from scratch.
      reference->DecRef();
      ASSERT_EQ(registry.Count(), 0);
      reference = acquire();
    } else {
      // The bytes are copied before the last DecRef releases the in-memory archive; the copy then
      // becomes the reopened archive.
      rtl::TBytesStream bytes(archiveBytes());
      reference->DecRef();
      ASSERT_EQ(registry.Count(), 0);
      reference = registry.CreateArchiveByStream("model", &bytes);
    }
    std::vector<std::string> names;
    for (const auto& e : model) names.push_back(e.first);
    // After every step, both the names in order and the full contents must match the model.
    ASSERT_EQ(reference->FileNames(), names);
    rtl::TBytesStream now(archiveBytes());
    ASSERT_EQ(ReadAll(now), model);
    // Steps 39, 79, 119 and 159 are also checked with ExpectZipReadersAgree on a file.
    if (step % 40 == 39) {
      WriteFile(dir.File("check.zip"), now.Bytes());
      nvtest::ExpectZipReadersAgree(dir.File("check.zip"), model);
    }
  }
  reference->DecRef();
}

INSTANTIATE_TEST_SUITE_P(References, ArchiveModelTest, ::testing::Values(true, false),
                         [](const auto& AInfo) { return std::string(AInfo.param ? "File" : "InMemory"); });

// --- Threads ----------------------------------------------------------------------------

TEST(NorvaleArchiveThreadTest, TwoThreadsAddingAndReadingThroughOneReferenceLeaveAValidArchive) {
  nvtest::TTempDir dir;
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(dir.File("shared.zip"));
  constexpr int kCount = 30;
  // Each thread adds its own entries and reads them back, then reads one of the other thread's
  // entries if it already exists; since the threads race, only the content's prefix is checked.
  auto work = [&](const std::string& APrefix, const std::string& AOther) {
    for (int i = 0; i < kCount; ++i) {
      rtl::TStringStream data(APrefix + std::to_string(i));
      reference->AddFromStream(data, APrefix + "/" + std::to_string(i));
      rtl::TStringStream out;
      rtl::TZipHeader header;
      reference->ReadToStream(APrefix + "/" + std::to_string(i), &out, header);
      EXPECT_EQ(out.DataString(), APrefix + std::to_string(i));
      // Entry i/2 of the other thread may or may not have been added yet, hence the FileExists
      // check.
      const std::string other = AOther + "/" + std::to_string(i / 2);
      if (reference->FileExists(other)) {
        reference->ReadToStream(other, &out, header);
        EXPECT_EQ(out.DataString().substr(0, AOther.size()), AOther);
      }
    }
  };
  std::thread a(work, "A", "B"), b(work, "B", "A");
  a.join();
  b.join();
  TZipEntries expected;
  std::vector<std::string> names = reference->FileNames();
  ASSERT_EQ(names.size(), 2u * kCount);
  // Content follows from the name: "A/12" holds "A" + "12" = "A12".
  for (const std::string& name : names) expected.emplace_back(name, name.substr(0, 1) + name.substr(2));
  nvtest::ExpectZipReadersAgree(dir.File("shared.zip"), expected);
}

// References to one file under two names keep one directory between them: both threads take
// it and give it back while the other reads.
TEST(NorvaleArchiveThreadTest, TwoThreadsReadingOneFileThroughTwoNamesReadItWhole) {
  nvtest::TTempDir dir;
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* plain = registry.CreateArchiveByFilename(dir.File("shared.zip"));
  TNorvaleArchiveReference* dotted = registry.CreateArchiveByFilename(dir.Path() + "/./shared.zip");
  // The keys differ as strings, so there are two references to the one file.
  ASSERT_NE(plain, dotted);
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    rtl::TStringStream data("entry " + std::to_string(i));
    // All entries are written through one reference before the threads start; the threads only
    // read.
    plain->AddFromStream(data, std::to_string(i));
  }
  auto work = [&](TNorvaleArchiveReference* AReference) {
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(AReference->FileNames().size(), static_cast<std::size_t>(kCount));
        rtl::TStringStream out;
        rtl::TZipHeader header;
        AReference->ReadToStream(std::to_string(i), &out, header);
        EXPECT_EQ(out.DataString(), "entry " + std::to_string(i));
      }
  };
  std::thread a(work, plain), b(work, dotted);
  a.join();
  b.join();
}

}  // namespace
