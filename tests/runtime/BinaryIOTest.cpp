/*
 * Checks TBinaryWriter and TBinaryReader against exact byte images. Most tests write into a
 * TMemoryStream, compare the bytes copied out by Content, then rewind to position 0 and read the
 * values back through a reader on the same stream. The error tests instead hand a TBytesStream of
 * crafted bytes straight to a reader and check which exception is raised. TTrickleStream returns
 * one byte per call, so the reader must keep reading until a value is complete.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "rtl/BinaryIO.h"
#include "rtl/Streams.h"

using namespace rtl;

namespace {

// Copies Size bytes starting at Memory; when Memory is null it returns an empty TBytes instead of
// building a range from a null pointer.
TBytes Content(TMemoryStream& AStream) {
  const Byte* p = AStream.Memory();
  return p ? TBytes(p, p + AStream.Size()) : TBytes();
}

// Hands out at most one byte per Read, as a pipe or an inflating stream may.
class TTrickleStream : public TStream {
  NV_CLASS(TTrickleStream, TStream)
 public:
  explicit TTrickleStream(TBytes AData) : FData(std::move(AData)) {}
  // Returns 0 once the data is used up or when asked for nothing; otherwise it copies one byte and
  // advances, so a reader needs eight calls for an Int64.
  Int64 Read(void* ABuffer, Int64 ACount) override {
    if (ACount <= 0 || FPos >= FData.size()) return 0;
    *static_cast<Byte*>(ABuffer) = FData[FPos++];
    return 1;
  }
  // Every write is refused by returning 0 bytes written.
  Int64 Write(const void*, Int64) override { return 0; }
  // The base follows the origin: with 5 bytes of data, soEnd and offset -2 give position 3, which
  // is then returned.
  Int64 Seek(Int64 AOffset, TSeekOrigin AOrigin) override {
    Int64 base = AOrigin == TSeekOrigin::soBeginning ? 0
                 : AOrigin == TSeekOrigin::soCurrent ? static_cast<Int64>(FPos)
                                                      : static_cast<Int64>(FData.size());
    FPos = static_cast<std::size_t>(base + AOffset);
    return static_cast<Int64>(FPos);
  }

 private:
  TBytes FData;
  std::size_t FPos = 0;
};
NV_IMPLEMENT_CLASS(TTrickleStream, "BinaryIOTest")

}  // namespace

TEST(BinaryIO, EveryTypeRoundTripsBitExact) {
  const Single denormal = std::numeric_limits<Single>::denorm_min();
  const Double nan = std::numeric_limits<Double>::quiet_NaN();
  TMemoryStream stream;
  {
    TBinaryWriter w(stream);
    w.Write(true);
    w.Write(false);
    w.Write(Byte{0xFF});
    w.Write(ShortInt{-128});
    w.Write(SmallInt{-32768});
    w.Write(Word{0xFFFF});
    w.Write(std::numeric_limits<Integer>::min());
    w.Write(std::numeric_limits<Cardinal>::max());
    w.Write(std::numeric_limits<Int64>::min());
    w.Write(std::numeric_limits<UInt64>::max());
    w.Write(denormal);
    w.Write(-0.0f);
    w.Write(nan);
    w.Write(-std::numeric_limits<Double>::infinity());
    w.Write('z');
    w.Write(std::string("abc"));
    w.Write(TBytes{1, 2, 3});
    // Offset 1 and count 2 pick 8 and 7 out of {9, 8, 7, 6}, which the last ReadBytes expects.
    w.Write(TBytes{9, 8, 7, 6}, 1, 2);
  }
  // The writer leaves the position at the end, so reading starts only after this rewind.
  stream.SetPosition(0);
  TBinaryReader r(stream);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_FALSE(r.ReadBoolean());
  EXPECT_EQ(r.ReadByte(), 0xFF);
  EXPECT_EQ(r.ReadShortInt(), -128);
  EXPECT_EQ(r.ReadSmallInt(), -32768);
  EXPECT_EQ(r.ReadWord(), 0xFFFF);
  EXPECT_EQ(r.ReadInteger(), std::numeric_limits<Integer>::min());
  EXPECT_EQ(r.ReadCardinal(), std::numeric_limits<Cardinal>::max());
  EXPECT_EQ(r.ReadInt64(), std::numeric_limits<Int64>::min());
  EXPECT_EQ(r.ReadUInt64(), std::numeric_limits<UInt64>::max());
  EXPECT_EQ(r.ReadSingle(), denormal);
  Single negZero = r.ReadSingle();
  // -0.0f compares equal to 0.0f, so only signbit tells it apart from positive zero.
  EXPECT_TRUE(negZero == 0.0f && std::signbit(negZero));
  // NaN never compares equal to itself, so isnan checks it instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r.ReadDouble()));
  EXPECT_EQ(r.ReadDouble(), -std::numeric_limits<Double>::infinity());
  EXPECT_EQ(r.ReadChar(), 'z');
  EXPECT_EQ(r.ReadString(), "abc");
  EXPECT_EQ(r.ReadBytes(3), (TBytes{1, 2, 3}));
  EXPECT_EQ(r.ReadBytes(2), (TBytes{8, 7}));
  // Read returns -1 here because every written byte has been consumed.
  EXPECT_EQ(r.Read(), -1);
}

TEST(BinaryIO, LayoutIsLittleEndian) {
  struct TCase {
    const char* Name;
    std::function<void(TBinaryWriter&)> Write;
    TBytes Expected;
  };
  // Low byte first: SmallInt -2 is 0xFFFE, giving FE FF; Single 1.0 is 0x3F800000, giving 00 00 80
  // 3F; Double -2.0 is 0xC000000000000000, so only its last byte is C0.
  const TCase cases[] = {
      {"Boolean", [](TBinaryWriter& w) { w.Write(true); }, {0x01}},
      {"SmallInt", [](TBinaryWriter& w) { w.Write(SmallInt{-2}); }, {0xFE, 0xFF}},
      {"Integer", [](TBinaryWriter& w) { w.Write(Integer{0x01020304}); }, {0x04, 0x03, 0x02, 0x01}},
      {"Int64", [](TBinaryWriter& w) { w.Write(Int64{0x0102030405060708}); },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"Single", [](TBinaryWriter& w) { w.Write(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
      {"Double", [](TBinaryWriter& w) { w.Write(-2.0); }, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
      {"String", [](TBinaryWriter& w) { w.Write("hi"); }, {0x02, 'h', 'i'}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream stream;
    TBinaryWriter w(stream);
    c.Write(w);
    EXPECT_EQ(Content(stream), c.Expected);
  }
}

// The overload taken must follow the argument's type, so that a literal cannot change
// the width of a field in a file.
TEST(BinaryIO, OverloadsFollowTheArgumentType) {
  struct TCase {
    const char* Name;
    std::function<void(TBinaryWriter&)> Write;
    Int64 Size;
  };
  // The string literal takes 4 bytes: a 1-byte length prefix plus 3 characters. A bool would take
  // 1.
  const TCase cases[] = {
      {"int literal is Integer", [](TBinaryWriter& w) { w.Write(1); }, 4},
      {"negative int literal", [](TBinaryWriter& w) { w.Write(-1); }, 4},
      {"unsigned literal is Cardinal", [](TBinaryWriter& w) { w.Write(1u); }, 4},
      {"bool literal", [](TBinaryWriter& w) { w.Write(false); }, 1},
      {"char literal", [](TBinaryWriter& w) { w.Write('x'); }, 1},
      {"string literal is a string, not a bool", [](TBinaryWriter& w) { w.Write("abc"); }, 4},
      {"float literal is Single", [](TBinaryWriter& w) { w.Write(1.5f); }, 4},
      {"double literal is Double", [](TBinaryWriter& w) { w.Write(1.5); }, 8},
      {"Byte", [](TBinaryWriter& w) { w.Write(Byte{1}); }, 1},
      {"Word", [](TBinaryWriter& w) { w.Write(Word{1}); }, 2},
      {"Int64", [](TBinaryWriter& w) { w.Write(Int64{1}); }, 8},
      {"TDateTime is a Double", [](TBinaryWriter& w) { w.Write(TDateTime(45000.5)); }, 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream stream;
    TBinaryWriter w(stream);
    c.Write(w);
    EXPECT_EQ(stream.Size(), c.Size);
  }
}

TEST(BinaryIO, SevenBitEncodedLengths) {
  struct TCase {
    Integer Value;
    TBytes Expected;
  };
  // Seven bits go in each byte, lowest first, and the high bit marks that more follow: 128 gives
  // 0x80 then 0x01, and 16383 (0x3FFF) gives FF 7F. Integer max needs a fifth byte holding
  // 0x7FFFFFFF >> 28 = 7, and -1 is encoded as the 32-bit pattern 0xFFFFFFFF, whose fifth group is
  // 0x0F.
  const TCase cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<Integer>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value);
    TMemoryStream stream;
    TBinaryWriter w(stream);
    w.Write7BitEncodedInt(c.Value);
    EXPECT_EQ(Content(stream), c.Expected);
    stream.SetPosition(0);
    TBinaryReader r(stream);
    // Reading back the same bytes must restore the signed value, including -1.
    EXPECT_EQ(r.Read7BitEncodedInt(), c.Value);
  }
}

TEST(BinaryIO, StringsCarryTheirEncodedByteCount) {
  struct TCase {
    std::string Text;
    TBytes Prefix;
  };
  const TCase cases[] = {
      {"", {0x00}},
      {std::string(127, 'a'), {0x7F}},
      {std::string(128, 'b'), {0x80, 0x01}},
      {std::string(16384, 'c'), {0x80, 0x80, 0x01}},
      // 2 + 3 + 4 bytes: the prefix counts bytes, not characters.
      {"\xC3\xA9\xE2\x9C\x93\xF0\x9D\x84\x9E", {0x09}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text.size());
    TMemoryStream stream;
    TBinaryWriter w(stream);
    w.Write(c.Text);
    TBytes bytes = Content(stream);
    // UTF-8 text is written unchanged after its prefix, so the total is the prefix size plus the
    // text's byte count.
    ASSERT_EQ(bytes.size(), c.Prefix.size() + c.Text.size());
    EXPECT_EQ(TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.Prefix.size())), c.Prefix);
    stream.SetPosition(0);
    TBinaryReader r(stream);
    EXPECT_EQ(r.ReadString(), c.Text);
    // -1 shows the reader consumed exactly the prefix and the text bytes, no more.
    EXPECT_EQ(r.Read(), -1);
  }
}

TEST(BinaryIO, OtherEncodings) {
  TMemoryStream stream;
  TBinaryWriter w(stream, TEncoding::Unicode());
  w.Write("A\xC3\xA9");  // "Aé": 2 UTF-16 code units, 4 bytes
  w.Write('Q');
  // The prefix 4 counts the UTF-16 bytes of the string. Each character is two bytes, low byte
  // first, and 'Q' as a Char takes two bytes as well.
  EXPECT_EQ(Content(stream), (TBytes{0x04, 'A', 0, 0xE9, 0, 'Q', 0}));
  stream.SetPosition(0);
  TBinaryReader r(stream, TEncoding::Unicode());
  EXPECT_EQ(r.ReadString(), "A\xC3\xA9");
  // PeekChar does not advance, so the ReadChar that follows still returns 'Q'.
  EXPECT_EQ(r.PeekChar(), 'Q');
  EXPECT_EQ(r.ReadChar(), 'Q');
  EXPECT_EQ(r.PeekChar(), -1);
}

TEST(BinaryIO, ReadingPastTheEndRaisesStreamError) {
  struct TCase {
    const char* Name;
    TBytes Available;  // one byte short of the value
    std::function<void(TBinaryReader&)> Read;
  };
  // Each case holds one byte too few; "String bytes" announces 3 bytes but supplies only two.
  const TCase cases[] = {
      {"Boolean", {}, [](TBinaryReader& r) { r.ReadBoolean(); }},
      {"Byte", {}, [](TBinaryReader& r) { r.ReadByte(); }},
      {"SmallInt", {1}, [](TBinaryReader& r) { r.ReadSmallInt(); }},
      {"Integer", {1, 2, 3}, [](TBinaryReader& r) { r.ReadInteger(); }},
      {"Int64", TBytes(7, 1), [](TBinaryReader& r) { r.ReadInt64(); }},
      {"Double", TBytes(7, 1), [](TBinaryReader& r) { r.ReadDouble(); }},
      {"Char", {}, [](TBinaryReader& r) { r.ReadChar(); }},
      {"String prefix", {}, [](TBinaryReader& r) { r.ReadString(); }},
      {"String bytes", {0x03, 'a', 'b'}, [](TBinaryReader& r) { r.ReadString(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytesStream stream(c.Available);
    TBinaryReader r(stream);
    try {
      c.Read(r);
      ADD_FAILURE() << "no exception";
    } catch (const EStreamError& e) {
      // Both the class name and the message are fixed, so a short read cannot surface as some
      // other exception type.
      EXPECT_EQ(e.ClassName(), "EStreamError");
      EXPECT_EQ(e.Message(), "Stream read error");
    }
  }
}

TEST(BinaryIO, DamagedStringsRaise) {
  struct TCase {
    const char* Name;
    TBytes Data;
    bool Encoding;  // EEncodingError rather than EStreamError
  };
  // The first two cases announce more bytes than follow. FF FF FF FF 0F decodes to -1, as in the
  // seven-bit test. Six bytes with the continuation bit exceed the five a 32-bit length can need.
  // A lone 0x80 promises a byte that never comes. C3 must be followed by a byte of the form
  // 10xxxxxx, and 0x28 is not one.
  const TCase cases[] = {
      {"length beyond the data", {0x05, 'a', 'b'}, false},
      {"huge length, little data", {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a'}, false},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false},
      {"prefix longer than five bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false},
      {"prefix cut short", {0x80}, false},
      {"malformed UTF-8", {0x02, 0xC3, 0x28}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytesStream stream(c.Data);
    TBinaryReader r(stream);
    if (c.Encoding)
      EXPECT_THROW(r.ReadString(), EEncodingError);
    else
      EXPECT_THROW(r.ReadString(), EStreamError);
  }
}

TEST(BinaryIO, WritingMalformedUtf8Raises) {
  TMemoryStream stream;
  TBinaryWriter w(stream);
  EXPECT_THROW(w.Write(std::string("\xFF")), EEncodingError);
  // Size 0 shows that not even the length prefix was written before the encoding failed.
  EXPECT_EQ(stream.Size(), 0);
}

TEST(BinaryIO, BytesCharsAndPeeking) {
  TBytesStream stream(TBytes{'a', 'b', 'c', 'd', 'e'});
  TBinaryReader r(stream);
  EXPECT_EQ(r.PeekChar(), 'a');
  EXPECT_EQ(r.PeekChar(), 'a');
  EXPECT_EQ(r.Read(), 'a');
  TBytes buffer(4, 0);
  // Offset 1 and count 2 fill buffer[1] and buffer[2] only, leaving both ends zero.
  EXPECT_EQ(r.Read(buffer, 1, 2), 2);
  EXPECT_EQ(buffer, (TBytes{0, 'b', 'c', 0}));
  EXPECT_EQ(r.ReadBytes(10), (TBytes{'d', 'e'}));  // fewer at the end, no error
  EXPECT_TRUE(r.ReadBytes(1).empty());
  EXPECT_EQ(r.Read(buffer, 0, 4), 0);
  EXPECT_EQ(r.PeekChar(), -1);
  EXPECT_EQ(stream.Position(), 5);
}

// Writer and reader share one empty stream, and each call below breaks a range rule. Offset 3 plus
// count 2 overruns a 4-byte array; so does count 5 from offset 0; negative offsets and counts are
// refused too.
TEST(BinaryIO, RangesAreChecked) {
  TMemoryStream stream;
  TBinaryWriter w(stream);
  TBinaryReader r(stream);
  TBytes bytes(4);
  EXPECT_THROW(w.Write(bytes, 3, 2), EArgumentOutOfRangeException);
  EXPECT_THROW(w.Write(bytes, -1, 1), EArgumentOutOfRangeException);
  EXPECT_THROW(r.Read(bytes, 0, 5), EArgumentOutOfRangeException);
  EXPECT_THROW(r.ReadBytes(-1), EArgumentOutOfRangeException);
  // Size 0 shows that the range checks happen before any byte is written.
  EXPECT_EQ(stream.Size(), 0);
}

TEST(BinaryIO, ShortReadsFromTheStreamAreCompleted) {
  TMemoryStream source;
  TBinaryWriter w(source);
  w.Write(Int64{0x1122334455667788});
  w.Write("trickle");
  // The trickle stream receives exactly what the writer produced: 8 bytes of Int64, then a 7
  // prefix and "trickle".
  TTrickleStream trickle(Content(source));
  TBinaryReader r(trickle);
  EXPECT_EQ(r.ReadInt64(), 0x1122334455667788);
  EXPECT_EQ(r.ReadString(), "trickle");
}

TEST(BinaryIO, SeekBaseStreamAndOwnership) {
  auto* owned = Create<TMemoryStream>();
  // The true third argument gives the writer ownership of the heap stream.
  TBinaryWriter w(*owned, nullptr, true);
  w.Write(Integer{0});
  w.Write(Integer{2});
  EXPECT_EQ(w.Seek(0, TSeekOrigin::soBeginning), 0);
  // After the seek, this write overwrites the first Integer, so the stream holds 1 and then 2.
  w.Write(Integer{1});  // back-patching, as record writers do with sizes
  EXPECT_EQ(&w.BaseStream(), owned);
  EXPECT_EQ(Content(*owned), (TBytes{1, 0, 0, 0, 2, 0, 0, 0}));
  w.Close();  // frees the stream (the sanitizer build checks that nothing leaks)
  // After Close, an owning writer refuses both BaseStream and Write.
  EXPECT_THROW(w.BaseStream(), EInvalidOperation);
  EXPECT_THROW(w.Write(1), EInvalidOperation);

  TMemoryStream kept;
  {
    TBinaryWriter notOwning(kept);
    notOwning.Write(Byte{1});
    notOwning.Close();
    notOwning.Write(Byte{2});  // a stream it does not own stays usable
  }
  // Two bytes show that the write after Close on the stream it does not own still took effect.
  EXPECT_EQ(kept.Size(), 2);
  // The heap TBytesStream is passed with the same true third argument as the owning writer above.
  TBinaryReader reader(*Create<TBytesStream>(TBytes{7}), nullptr, true);
  EXPECT_EQ(reader.ReadByte(), 7);
}
