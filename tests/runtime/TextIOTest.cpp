/*
 * Tests the rtl text readers and writers: TStringReader over a string, TStreamReader and
 * TStreamWriter over a stream or a file, and TStringWriter over a TStringBuilder. Readers are
 * checked for line breaks, byte-order-mark detection, decoding across small buffer blocks, and
 * errors on malformed input. Writers are checked for preambles, buffering, autoflush, Close and
 * destruction. The helpers in the anonymous namespace build byte buffers from strings, collect
 * lines until EndOfStream, and load a file's raw bytes so written output can be compared byte for
 * byte. File tests run inside a TTempDir, whose directory is removed when the test ends.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Encoding.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"
#include "rtl/TextIO.h"
#include "runtime/TempDir.h"

using namespace rtl;

namespace {

using nvtest::TTempDir;

// Copies each char of the string into the byte vector as it is, with no encoding step.
TBytes B(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }

// AHead is taken by value, so appending to it leaves the caller's buffer untouched.
TBytes Concat(TBytes AHead, const TBytes& ATail) {
  AHead.insert(AHead.end(), ATail.begin(), ATail.end());
  return AHead;
}

// ReadLine is called only while EndOfStream is false, so a line break at the very end does not add
// an empty last line.
std::vector<std::string> AllLines(TTextReader& AReader) {
  std::vector<std::string> lines;
  while (!AReader.EndOfStream()) lines.push_back(AReader.ReadLine());
  return lines;
}

// Text with one-, two-, three- and four-byte characters, long enough to cross many blocks.
std::string MixedText() {
  std::string text;
  // Each pass adds 1+2+3+4 character bytes plus CR LF, 12 bytes in all, for 480 bytes. Block sizes
  // of 16 or 17 therefore split characters and CR LF pairs at many different offsets.
  for (int i = 0; i < 40; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n";
  return text;
}

// LoadFromFile reads the whole file into memory, and the bytes from Memory() to Memory()+Size()
// are copied out.
TBytes FileBytes(const std::string& AName) {
  TMemoryStream ms;
  ms.LoadFromFile(AName);
  return TBytes(ms.Memory(), ms.Memory() + ms.Size());
}

}  // namespace

// CR, LF and CR LF each end a line, but LF followed by CR counts as two breaks, giving an empty
// line between. Both reader kinds must produce the same lines, and "" must give no lines at all.
TEST(TextIO, ReadLineBreaks) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Lines;
  };
  const TCase cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"last", {"last"}},
      {"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Text));
    TStringReader sr(c.Text);
    EXPECT_EQ(AllLines(sr), c.Lines);
    // Past the end, ReadLine returns an empty string rather than raising.
    EXPECT_EQ(sr.ReadLine(), "");
    // CharPosition counts consumed bytes, line-break bytes included, so it equals the text length
    // once everything is read.
    EXPECT_EQ(sr.CharPosition(), static_cast<long long>(c.Text.size()));

    TBytesStream stream(B(c.Text));
    TStreamReader reader(stream);
    EXPECT_EQ(AllLines(reader), c.Lines);
    EXPECT_EQ(reader.CharPosition(), static_cast<long long>(c.Text.size()));
  }
}

// Read returns one character as an int, or -1 at the end. Read with a buffer returns the count
// copied, or 0 at the end. Peek does not advance.
TEST(TextIO, ReaderBasics) {
  TStringReader sr("ab\r\ncd");
  EXPECT_EQ(sr.Peek(), 'a');
  EXPECT_EQ(sr.Read(), 'a');
  char buffer[8];
  EXPECT_EQ(sr.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "b\r\n");
  // 'a' plus the three bytes "b\r\n" have been consumed, so the position is 4.
  EXPECT_EQ(sr.CharPosition(), 4);
  EXPECT_EQ(sr.ReadToEnd(), "cd");
  EXPECT_EQ(sr.Read(), -1);
  EXPECT_EQ(sr.Peek(), -1);
  EXPECT_EQ(sr.Read(buffer, 8), 0);

  TBytesStream stream(B("ab\r\ncd"));
  TStreamReader reader(stream);
  EXPECT_EQ(reader.ReadLine(), "ab");
  // ReadLine consumes the CR LF along with "ab", so only the two bytes "cd" remain for Read.
  EXPECT_EQ(reader.CharPosition(), 4);
  EXPECT_EQ(reader.Read(buffer, 8), 2);
  EXPECT_TRUE(reader.EndOfStream());

  // CR ends the first 16-byte block and its LF starts the next one.
  TBytesStream split(B("0123456789abcde\r\nX"));
  // The reader has to remember the pending CR. Otherwise the LF at the start of the next block
  // would be read as a second, empty line.
  TStreamReader splitReader(split, nullptr, true, 16);
  EXPECT_EQ(AllLines(splitReader), (std::vector<std::string>{"0123456789abcde", "X"}));
}

// The mark of each encoding is put in front of the text, and the reader is given ANSI as its
// encoding with detection on, so it must switch to the encoding the mark names. The bare stream
// uses an odd block size of 17, so UTF-16 units are split between blocks as well.
TEST(TextIO, StreamReaderDetectsEachBOM) {
  const std::string text = MixedText();
  for (TEncoding* enc : {TEncoding::UTF8(), TEncoding::Unicode(), TEncoding::BigEndianUnicode()}) {
    SCOPED_TRACE(enc->EncodingName());
    TBytesStream stream(Concat(enc->GetPreamble(), enc->GetBytes(text)));
    TStreamReader reader(stream, TEncoding::ANSI(), true, 16);  // small blocks split characters
    EXPECT_EQ(reader.CurrentEncoding(), enc);
    EXPECT_EQ(reader.ReadToEnd(), text);
    // CharPosition counts bytes of the decoded text, so neither the mark nor the stream's own byte
    // count enters it.
    EXPECT_EQ(reader.CharPosition(), static_cast<long long>(text.size()));

    // Without a mark the given encoding decides.
    TBytesStream bare(enc->GetBytes(text));
    TStreamReader plain(bare, enc, true, 17);
    EXPECT_EQ(AllLines(plain).size(), 40u);
    EXPECT_EQ(plain.CurrentEncoding(), enc);
  }
}

// With detection off, a mark that matches the given encoding is still skipped. Under ANSI, the
// three mark bytes are each read as a character and come back as two UTF-8 bytes each, six in all.
TEST(TextIO, StreamReaderWithoutDetection) {
  const TBytes bom = TEncoding::UTF8()->GetPreamble();
  // The given encoding's own mark is still skipped...
  TBytesStream utf8(Concat(bom, B("x")));
  TStreamReader r1(utf8, TEncoding::UTF8(), false);
  EXPECT_EQ(r1.ReadToEnd(), "x");
  // ...but another encoding's mark is text.
  TBytesStream ansi(Concat(bom, B("x")));
  TStreamReader r2(ansi, TEncoding::ANSI(), false);
  EXPECT_EQ(r2.ReadToEnd(), "\xC3\xAF\xC2\xBB\xC2\xBFx");
  EXPECT_EQ(r2.CurrentEncoding(), TEncoding::ANSI());
}

// A broken sequence in the middle and a sequence cut off at the end both make ReadToEnd raise
// EEncodingError; the bad bytes are not replaced.
TEST(TextIO, StreamReaderMalformedInputRaises) {
  const TBytes inputs[] = {
      B("good\nbad \xC3\x28 text"),  // broken sequence
      B("ends in half \xE2\x82"),     // truncated at the end of the stream
  };
  for (const TBytes& bytes : inputs) {
    TBytesStream stream(bytes);
    TStreamReader reader(stream, nullptr, true, 16);
    EXPECT_THROW(reader.ReadToEnd(), EEncodingError);
  }
  // The mark selects UTF-16 little endian; 'a',0 is one unit and the lone 'b' byte is the leftover
  // that must raise.
  TBytesStream odd(TBytes{0xFF, 0xFE, 'a', 0, 'b'});  // UTF-16 with half a unit left over
  TStreamReader reader(odd);
  EXPECT_THROW(reader.ReadToEnd(), EEncodingError);
}

// The reader starts at the stream's current position, 5, not at the beginning. After Close, Read
// returns -1. Leaving the reader's scope does not close or free the stream, which can still be
// rewound and read.
TEST(TextIO, StreamReaderUsesButNeverOwnsStream) {
  TBytesStream stream(B("skip|rest"));
  stream.SetPosition(5);
  {
    TStreamReader reader(stream);
    EXPECT_EQ(reader.ReadToEnd(), "rest");
    EXPECT_EQ(reader.BaseStream(), &stream);
    reader.Close();
    EXPECT_EQ(reader.Read(), -1);
  }
  stream.SetPosition(0);
  EXPECT_EQ(stream.ReadBytes(4), B("skip"));
}

// Without a builder, a TStringWriter writes into its own, and WriteLine appends CR LF, so
// "abc\r\n\r\n" is 7 bytes. Given an existing builder, it appends after that builder's contents,
// and the builder outlives the writer.
TEST(TextIO, StringWriter) {
  TStringWriter own;
  own.Write("a");
  own.Write('b');
  own.WriteLine("c");
  own.WriteLine();
  EXPECT_EQ(own.ToString(), "abc\r\n\r\n");
  EXPECT_EQ(own.Builder().Length(), 7);

  TStringBuilder sb("x=");
  {
    TStringWriter writer(sb);
    writer.Write(std::string("1"));
  }
  EXPECT_EQ(sb.ToString(), "x=1");
}

// At stream position 0 the UTF-16 writers put their mark first, then two bytes per unit in their
// byte order, while UTF-8 is written with no mark and ANSI maps the three-byte character to a
// single byte.
TEST(TextIO, StreamWriterPreambles) {
  const std::string text = "a\xE2\x82\xAC";
  struct TCase {
    TEncoding* Encoding;
    TBytes Expected;
  };
  const TCase cases[] = {
      {TEncoding::UTF8(), B(text)},
      {TEncoding::Unicode(), TBytes{0xFF, 0xFE, 'a', 0, 0xAC, 0x20}},
      {TEncoding::BigEndianUnicode(), TBytes{0xFE, 0xFF, 0, 'a', 0x20, 0xAC}},
      {TEncoding::ANSI(), TBytes{'a', 0x80}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Encoding->EncodingName());
    TBytesStream stream;
    {
      // The writer is scoped so that its destructor flushes the buffered text before the bytes are
      // checked.
      TStreamWriter writer(stream, c.Encoding);
      writer.Write(text);
    }
    EXPECT_EQ(stream.Bytes(), c.Expected);
  }
  // Not at the start of the stream: no mark in the middle of the data.
  TBytesStream stream(B("??"));
  // Position 2 is past the start, so the Unicode writer leaves out its mark and writes after the
  // existing bytes.
  stream.SetPosition(2);
  {
    TStreamWriter writer(stream, TEncoding::Unicode());
    writer.Write("z");
  }
  EXPECT_EQ(stream.Bytes(), (TBytes{'?', '?', 'z', 0}));
}

// With a 64-byte buffer, "held" stays unwritten until Flush. With autoflush on, an incomplete
// multi-byte sequence is held back until its last byte arrives. A lone lead byte left at Close
// raises EEncodingError. After that the writer rejects further writes with EInvalidOperation, and
// the stream keeps only what was written before.
TEST(TextIO, StreamWriterBufferingAndClose) {
  TLogCapture log;  // the broken writer at the end logs when it is destroyed
  TBytesStream stream;
  TStreamWriter writer(stream, nullptr, 64);
  writer.Write("held");
  EXPECT_EQ(stream.Size(), 0);
  writer.Flush();
  EXPECT_EQ(stream.Bytes(), B("held"));
  writer.SetAutoFlush(true);
  // A character arriving byte by byte is written once it is whole.
  writer.Write('\xE2');
  writer.Write('\x82');
  EXPECT_EQ(stream.Size(), 4);
  writer.Write('\xAC');
  EXPECT_EQ(stream.Bytes(), B("held\xE2\x82\xAC"));

  writer.Write('\xC3');
  EXPECT_THROW(writer.Close(), EEncodingError);
  EXPECT_THROW(writer.Write("more"), EInvalidOperation);
  EXPECT_EQ(stream.Bytes(), B("held\xE2\x82\xAC"));

  TBytesStream other;
  TStreamWriter bad(other, TEncoding::Unicode());
  bad.SetAutoFlush(true);
  // The byte 0xFF is not valid UTF-8, so it cannot be turned into UTF-16, and with autoflush on
  // the error comes from Write itself.
  EXPECT_THROW(bad.Write("\xFF"), EEncodingError);
}

// The destructor cannot raise. It writes the complete bytes "ok" and reports the unfinished
// sequence through the log, which TLogCapture records with an "<ERROR> " prefix.
TEST(TextIO, StreamWriterDestructorLogsLostText) {
  TLogCapture log;
  TBytesStream stream;
  { TStreamWriter writer(stream); writer.Write("ok\xE2"); }
  EXPECT_EQ(stream.Bytes(), B("ok"));
  EXPECT_TRUE(log.Contains("<ERROR> "));
}

// A writer opened by file name with no encoding writes UTF-8 without a mark. Passing true appends
// to the file. A reader with detection on and 32-byte blocks reads back the whole file.
TEST(TextIO, FilesRoundTrip) {
  TTempDir dir;
  const std::string name = dir.File("text.txt");
  const std::string text = MixedText();
  {
    TStreamWriter writer(name);
    writer.Write(text);
    writer.WriteLine("end");
  }
  EXPECT_EQ(FileBytes(name), B(text + "end\r\n"));  // UTF-8 without a mark
  {
    TStreamWriter writer(dir.File("be.txt"), TEncoding::BigEndianUnicode());
    writer.Write("x");
  }
  EXPECT_EQ(FileBytes(dir.File("be.txt")), (TBytes{0xFE, 0xFF, 0, 'x'}));
  {
    TStreamWriter writer(name, true);
    writer.Write("more");
  }
  {
    TStreamReader reader(name, nullptr, true, 32);
    // The appended "more" has no line break, so it is the last thing ReadToEnd returns.
    EXPECT_EQ(reader.ReadToEnd(), text + "end\r\nmore");
  }

  const std::string wide = dir.File("wide.txt");
  {
    TStreamWriter writer(wide, true, TEncoding::Unicode());  // append to a missing file creates it
    writer.WriteLine("one");
  }
  {
    TStreamWriter writer(wide, true, TEncoding::Unicode());
    writer.WriteLine("two");
  }
  // A single FF FE mark at the start shows that the second append, to a file that is no longer
  // empty, wrote no second mark.
  EXPECT_EQ(FileBytes(wide), Concat(TBytes{0xFF, 0xFE}, TEncoding::Unicode()->GetBytes("one\r\ntwo\r\n")));
  TStreamReader reader(wide);
  EXPECT_EQ(AllLines(reader), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reader.CurrentEncoding(), TEncoding::Unicode());

  // Opening a missing file for reading raises EFOpenError, and creating a file in a missing
  // directory raises EFCreateError.
  EXPECT_THROW(TStreamReader(dir.File("missing.txt")), EFOpenError);
  EXPECT_THROW(TStreamWriter(dir.File("no/dir.txt")), EFCreateError);
}
