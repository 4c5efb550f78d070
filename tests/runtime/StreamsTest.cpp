/*
 * Checks the stream classes — memory, byte-vector, string and file streams — and the behaviour the
 * TStream base supplies over Read, Write and Seek. The cases cover how position and size interact,
 * seek limits and overflow, short reads against the all-or-nothing ReadBuffer and ReadBytes,
 * copying, loading and saving between streams and files, and the exact messages of the stream
 * exceptions. Files are named through a TTempDir.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "rtl/Encoding.h"
#include "rtl/Streams.h"
#include "runtime/TempDir.h"

using namespace rtl;

namespace {

using nvtest::TTempDir;

// Converts text to TBytes byte for byte, to keep expected values short.
TBytes B(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }

// Copies the whole memory block regardless of position. The explicit length keeps embedded zero
// bytes.
std::string Content(TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<std::size_t>(AStream.Size()));
}

}  // namespace

TEST(Streams, MemoryStreamSetSizeClampsAndZeroFills) {
  TMemoryStream ms;
  ms.WriteBuffer("abcdef", 6);
  EXPECT_EQ(ms.Position(), 6);
  // Shrinking below the position pulls the position back to the new size: 6 becomes 3.
  ms.SetSize(3);
  EXPECT_EQ(ms.Size(), 3);
  EXPECT_EQ(ms.Position(), 3);
  ms.SetPosition(1);
  // Growing keeps the position at 1 and fills the three new bytes with zeros.
  ms.SetSize(6);
  EXPECT_EQ(ms.Position(), 1);
  EXPECT_EQ(Content(ms), std::string("abc\0\0\0", 6));
  ms.Clear();
  EXPECT_EQ(ms.Size(), 0);
  EXPECT_EQ(ms.Position(), 0);
  // After Clear no memory block remains.
  EXPECT_EQ(ms.Memory(), nullptr);
}

TEST(Streams, MemoryStreamWriteBeyondEndFillsGap) {
  TMemoryStream ms;
  ms.WriteBuffer("ab", 2);
  // Seeking past the end is allowed: 2 + 3 = 5.
  EXPECT_EQ(ms.Seek(3, TSeekOrigin::soEnd), 5);
  EXPECT_EQ(ms.Size(), 2);  // seeking alone does not grow the stream
  char buffer[4];
  // Reading from beyond the end returns 0 rather than raising.
  EXPECT_EQ(ms.Read(buffer, 4), 0);
  // Writing at 5 first fills bytes 2..4 with zeros, then writes "z", giving size 6.
  ms.WriteBuffer("z", 1);
  EXPECT_EQ(Content(ms), std::string("ab\0\0\0z", 6));
  EXPECT_EQ(ms.Position(), 6);
}

TEST(Streams, MemoryStreamSeekOrigins) {
  TMemoryStream ms;
  ms.WriteBuffer("0123456789", 10);
  struct TCase {
    Int64 Offset;
    TSeekOrigin Origin;
    Int64 Expected;
  };
  // Each seek starts from the previous result: 2, 2+3=5, 5-1=4, 10-2=8, then 10.
  const TCase cases[] = {{2, TSeekOrigin::soBeginning, 2},
                         {3, TSeekOrigin::soCurrent, 5},
                         {-1, TSeekOrigin::soCurrent, 4},
                         {-2, TSeekOrigin::soEnd, 8},
                         {0, TSeekOrigin::soEnd, 10}};
  for (const TCase& c : cases) EXPECT_EQ(ms.Seek(c.Offset, c.Origin), c.Expected);

  // Targets below zero (-1 and 10-11) and the overflowing 10+INT64_MAX must raise EStreamError and
  // leave the position at 10.
  for (auto [offset, origin] : {std::pair{Int64(-1), TSeekOrigin::soBeginning}, std::pair{Int64(-11), TSeekOrigin::soEnd},
                                std::pair{INT64_MAX, TSeekOrigin::soEnd}}) {
    try {
      ms.Seek(offset, origin);
      ADD_FAILURE() << "seek to " << offset << " succeeded";
    } catch (const EStreamError& e) {
      EXPECT_EQ(e.Message(), "Invalid stream operation");
    }
    EXPECT_EQ(ms.Position(), 10);
  }
  // A write whose end cannot be represented fails instead of wrapping around.
  ms.Seek(INT64_MAX, TSeekOrigin::soBeginning);
  // Position INT64_MAX plus one byte overflows, so the write raises EWriteError and the size stays
  // 10.
  EXPECT_THROW(ms.WriteBuffer("x", 1), EWriteError);
  EXPECT_EQ(ms.Size(), 10);
}

TEST(Streams, ReadCountsAndReadBufferErrors) {
  TBytesStream bs(B("hello"));
  char buffer[16] = {};
  bs.SetPosition(3);
  // Read returns what is available: position 3 of 5 leaves 2 bytes.
  EXPECT_EQ(bs.Read(buffer, 10), 2);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(bs.Read(buffer, 10), 0);

  bs.SetPosition(2);
  try {
    // ReadBuffer needs the full count, but only 3 of the 4 bytes remain from position 2.
    bs.ReadBuffer(buffer, 4);
    ADD_FAILURE() << "ReadBuffer past the end succeeded";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  bs.SetPosition(1);
  EXPECT_EQ(bs.ReadBytes(3), B("ell"));
  // A length read from a damaged file fails before anything is allocated.
  EXPECT_THROW(bs.ReadBytes(INT64_MAX / 2), EReadError);
  EXPECT_THROW(bs.ReadBytes(-1), EReadError);
  // A negative count reads nothing and returns 0 instead of raising.
  EXPECT_EQ(bs.Read(buffer, -5), 0);
}

TEST(Streams, CopyLoadSave) {
  TBytesStream source(B("0123456789"));
  source.SetPosition(7);
  TMemoryStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 0), 10);  // 0: all of it, from the start
  EXPECT_EQ(Content(dest), "0123456789");
  source.SetPosition(2);
  // A nonzero count copies from the current position, so positions 2..4 append "234".
  EXPECT_EQ(dest.CopyFrom(source, 3), 3);
  EXPECT_EQ(Content(dest), "0123456789234");
  source.SetPosition(8);
  // Only 2 bytes remain after position 8, so copying 5 raises EReadError.
  EXPECT_THROW(dest.CopyFrom(source, 5), EReadError);

  TMemoryStream loaded;
  loaded.WriteBuffer("old content", 11);
  source.SetPosition(5);
  // LoadFromStream replaces the old content with the whole source, whatever the source position,
  // and rewinds to 0.
  loaded.LoadFromStream(source);
  EXPECT_EQ(Content(loaded), "0123456789");
  EXPECT_EQ(loaded.Position(), 0);

  TMemoryStream saved;
  saved.WriteBuffer(">", 1);
  loaded.SetPosition(4);
  // SaveToStream writes the whole stream at the destination's position and leaves this stream's
  // position at 4.
  loaded.SaveToStream(saved);
  EXPECT_EQ(Content(saved), ">0123456789");
  EXPECT_EQ(loaded.Position(), 4);
}

TEST(Streams, BytesStreamKeepsBytesAtSize) {
  TBytesStream bs(B("abc"));
  EXPECT_EQ(bs.Size(), 3);
  EXPECT_EQ(bs.Position(), 0);
  bs.Seek(0, TSeekOrigin::soEnd);
  bs.WriteBuffer("de", 2);
  // Bytes() holds exactly Size bytes after an append and after a truncation.
  EXPECT_EQ(bs.Bytes(), B("abcde"));
  bs.SetSize(2);
  EXPECT_EQ(bs.Bytes(), B("ab"));
}

TEST(Streams, StringStreamEncodings) {
  const std::string text = "a\xE2\x82\xAC";  // a, euro sign
  // With UTF-16LE each character is stored as 16-bit units, low byte first. DataString converts
  // them back to the UTF-8 text.
  TStringStream utf16(text, TEncoding::Unicode());
  EXPECT_EQ(utf16.Bytes(), TBytes({0x61, 0, 0xAC, 0x20}));
  EXPECT_EQ(utf16.DataString(), text);
  EXPECT_EQ(utf16.Encoding(), TEncoding::Unicode());

  TStringStream ss("head");
  // Without an explicit encoding the stream uses UTF-8.
  EXPECT_EQ(ss.Encoding(), TEncoding::UTF8());
  ss.Seek(0, TSeekOrigin::soEnd);
  ss.WriteString(" " + text);
  EXPECT_EQ(ss.DataString(), "head " + text);
  ss.SetPosition(2);
  // ReadString counts bytes. From 2, three bytes give "ad ", a larger count stops at the end, and
  // at the end the result is empty.
  EXPECT_EQ(ss.ReadString(3), "ad ");
  EXPECT_EQ(ss.ReadString(100), text);
  EXPECT_EQ(ss.ReadString(5), "");
  // Half a character is malformed text, and the position stays before it.
  ss.SetPosition(6);
  // "head a" fills bytes 0..5 and the euro sign takes bytes 6..8, so two bytes cut it short.
  EXPECT_THROW(ss.ReadString(2), EEncodingError);
  EXPECT_EQ(ss.Position(), 6);
  // A negative count is an argument error.
  EXPECT_THROW(ss.ReadString(-1), EArgumentOutOfRangeException);
}

TEST(Streams, FileStreamCreateReopenTruncate) {
  TTempDir dir;
  const std::string name = dir.File("data.bin");
  {
    // fmCreate makes the file. Closing the scope closes it before the next open.
    TFileStream fs(name, fmCreate);
    EXPECT_EQ(fs.FileName(), name);
    fs.WriteBuffer("hello world", 11);
    EXPECT_EQ(fs.Size(), 11);
  }
  {
    TFileStream fs(name, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(fs.Size(), 11);
    char buffer[32] = {};
    fs.SetPosition(6);
    EXPECT_EQ(fs.Read(buffer, 32), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(fs.Read(buffer, 32), 0);
    fs.SetPosition(8);
    // Only 3 bytes remain after position 8, so a 4-byte ReadBuffer fails.
    EXPECT_THROW(fs.ReadBuffer(buffer, 4), EReadError);
    // Writing through a read-only handle is a write error.
    EXPECT_THROW(fs.WriteBuffer("x", 1), EWriteError);
    EXPECT_THROW(fs.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
  }
  {
    TFileStream fs(name, fmOpenReadWrite | fmShareExclusive);
    fs.Seek(0, TSeekOrigin::soEnd);
    // Shrinking from position 11 to size 5 moves the position to 5, as with the memory stream.
    fs.SetSize(5);
    EXPECT_EQ(fs.Size(), 5);
    EXPECT_EQ(fs.Position(), 5);
    fs.SetPosition(2);
    fs.SetSize(8);  // grows with zeros, position kept
    EXPECT_EQ(fs.Position(), 2);
    // Writes "LL" at bytes 2..3, leaving heLLo followed by three zeros.
    fs.WriteBuffer("LL", 2);
  }
  TMemoryStream check;
  check.LoadFromFile(name);
  EXPECT_EQ(Content(check), std::string("heLLo\0\0\0", 8));
  {
    TFileStream fs(name, fmOpenWrite | fmShareDenyNone);
    // Overwrites the last byte, at position 7.
    fs.Seek(-1, TSeekOrigin::soEnd);
    fs.WriteBuffer("!", 1);
  }
  check.LoadFromFile(name);
  EXPECT_EQ(Content(check), std::string("heLLo\0\0!", 8));
  {
    TFileStream fs(name, fmCreate);  // truncates what was there
    EXPECT_EQ(fs.Size(), 0);
  }
  // check still holds the eight earlier bytes, so saving and reloading must reproduce them.
  check.SaveToFile(name);
  TMemoryStream again;
  again.LoadFromFile(name);
  EXPECT_EQ(Content(again), Content(check));
}

TEST(Streams, FileStreamOpenErrors) {
  TTempDir dir;
  const std::string missing = dir.File("missing.txt");
  try {
    TFileStream fs(missing, fmOpenRead);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // The message quotes the file name and adds the system's reason.
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  const std::string nested = dir.File("no/such/dir.txt");
  try {
    TFileStream fs(nested, fmCreate);
    ADD_FAILURE() << "created a file in a missing directory";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + nested + "\". No such file or directory");
  }
  // A directory cannot be opened as a file stream, for reading or for writing.
  EXPECT_THROW(TFileStream(dir.Path(), fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.Path(), fmOpenReadWrite), EFOpenError);
  TMemoryStream ms;
  // LoadFromFile passes the open failure through.
  EXPECT_THROW(ms.LoadFromFile(missing), EFOpenError);
}

TEST(Streams, BaseClassDefaults) {
  // A minimal stream shows the defaults the base class supplies.
  class TFixedStream : public TStream {
   public:
    Int64 Read(void*, Int64) override { return 0; }
    Int64 Write(const void*, Int64) override { return 0; }
    // Fake seek with a fixed end at 42. Size 42 and Position 7 can only come from this method, so
    // the base derives both by seeking.
    Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override {
      FPos = AOrigin == TSeekOrigin::soEnd ? 42 + AOffset : AOrigin == TSeekOrigin::soCurrent ? FPos + AOffset : AOffset;
      return FPos;
    }
    Int64 FPos = 7;
  } stream;
  EXPECT_EQ(stream.Size(), 42);
  EXPECT_EQ(stream.Position(), 7);
  // The base has no way to resize and raises EStreamError.
  EXPECT_THROW(stream.SetSize(1), EStreamError);
  try {
    // Write returns 0, so WriteBuffer sees a short write and raises "Stream write error".
    stream.WriteBuffer("x", 1);
    ADD_FAILURE() << "WriteBuffer on a full stream succeeded";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
}
