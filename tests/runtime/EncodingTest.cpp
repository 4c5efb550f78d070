/*
 * Checks the TEncoding family and the free UTF-8/UTF-16 helpers: round trips, exact byte layouts,
 * rejection of malformed input, single-byte code pages, decoding a byte range, preamble detection
 * and Convert. Each malformed case must raise EEncodingError carrying the single message in
 * kNoMapping, which ExpectNoMapping checks after running a lambda. Byte sequences come from the
 * two B overloads, built either from integer values or from the raw bytes of a std::string.
 */
#include <gtest/gtest.h>

#include "rtl/Encoding.h"

using namespace rtl;

namespace {
// Every encode or decode failure below must carry exactly this text.
const std::string kNoMapping = "No mapping for the Unicode character exists in the target multi-byte code page";

// Each int is cast to Byte, so the values are meant to stay within 0 to 255.
TBytes B(std::initializer_list<int> AValues) {
  TBytes r;
  for (int v : AValues) r.push_back(static_cast<Byte>(v));
  return r;
}
TBytes B(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }

template <class F>
void ExpectNoMapping(F AAction) {
  // ADD_FAILURE rather than FAIL, so a missing exception fails the test but the loop goes on to
  // the next case.
  try {
    AAction();
    ADD_FAILURE() << "no EEncodingError";
  } catch (const EEncodingError& e) {
    EXPECT_EQ(e.Message(), kNoMapping);
  }
}
}  // namespace

TEST(Encoding, UnicodeRoundTrips) {
  // Covers the empty string, an embedded NUL kept by the explicit length 10, and two-, three- and
  // four-byte UTF-8 sequences.
  const std::string texts[] = {"", "plain ASCII", std::string("nul\0inside", 10), "\xC3\xA9t\xC3\xA9 \xC3\x9F",
                               "a\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xE6\x96\x87", "\xF4\x8F\xBF\xBF"};
  for (TEncoding* enc : {TEncoding::UTF8(), TEncoding::Unicode(), TEncoding::BigEndianUnicode()}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(enc->EncodingName() + ": " + text);
      EXPECT_EQ(enc->GetString(enc->GetBytes(text)), text);
      EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    }
  }
}

TEST(Encoding, Utf16Units) {
  const std::string text = "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, euro sign, emoji
  // 'a' and the euro sign take one UTF-16 unit each, and the emoji takes a surrogate pair, giving
  // 4.
  EXPECT_EQ(Utf16Length(text), 4);
  EXPECT_EQ(Utf8ToUtf16(text), std::u16string(u"a\u20AC\U0001F600"));
  // Little-endian writes each unit low byte first; the emoji appears as the pair D83D, DE00.
  EXPECT_EQ(TEncoding::Unicode()->GetBytes(text), B({0x61, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(TEncoding::BigEndianUnicode()->GetBytes(text), B({0, 0x61, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}));
  // Four units at two bytes each give 8.
  EXPECT_EQ(TEncoding::Unicode()->GetByteCount(text), 8);

  std::size_t pos = 1;
  // Starting after 'a' at 1, the three-byte euro sign moves pos to 4, and the four-byte emoji
  // moves it to 8, the string's end.
  EXPECT_EQ(NextCodePoint(text, pos), U'\u20AC');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(NextCodePoint(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, text.size());
}

TEST(Encoding, MalformedUtf8Raises) {
  const std::string bad[] = {
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\x80",      // overlong
      "\xED\xA0\x80",      // surrogate code point
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\x80",              // lone continuation
      "ab\xC3",            // truncated at the end
      "\xE2\x82",          // truncated
      "\xE2\x28\xA1",      // continuation missing
      "\xFF",              // never valid
      "\xF8\x88\x80\x80\x80",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(IsValidUtf8(text));
    ExpectNoMapping([&] { TEncoding::UTF8()->GetString(B(text)); });
    ExpectNoMapping([&] { TEncoding::UTF8()->GetBytes(text); });
    ExpectNoMapping([&] { TEncoding::Unicode()->GetBytes(text); });
    // Even counting UTF-16 units validates the input and raises.
    ExpectNoMapping([&] { Utf16Length(text); });
  }
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBF\xF0\x90\x80\x80"));
}

TEST(Encoding, MalformedUtf16Raises) {
  const TBytes bad[] = {
      B({0x3D, 0xD8}),              // lone high surrogate at the end
      B({0x00, 0xDE, 0x41, 0x00}),  // lone low surrogate
      B({0x3D, 0xD8, 0x41, 0x00}),  // high surrogate followed by a letter
      B({0x41, 0x00, 0x42}),        // half a code unit
  };
  for (const TBytes& bytes : bad) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    ExpectNoMapping([&] { TEncoding::Unicode()->GetString(bytes); });
  }
  // A low surrogate with no preceding high one is rejected when converting back to UTF-8 too.
  ExpectNoMapping([] { Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))); });
}

TEST(Encoding, SingleByteCodePages) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xC5\xB8\xE4\xB8\xAD\xF0\x9F\x98\x80";  // A é € Ÿ 中 emoji
  // Each non-ASCII code point becomes one '?', whatever its UTF-8 length, so five code points give
  // five marks.
  EXPECT_EQ(TEncoding::ASCII()->GetBytes(text), B("A?????"));
  // Code page 1252 has single bytes for the accented letters and the euro sign; only the CJK
  // character and the emoji become '?'.
  EXPECT_EQ(TEncoding::ANSI()->GetBytes(text), B({'A', 0xE9, 0x80, 0x9F, '?', '?'}));
  // Bytes above 0x7F decode to '?', while 0x7F itself is kept.
  EXPECT_EQ(TEncoding::ASCII()->GetString(B({0x41, 0xC8, 0x7F})), "A?\x7F");
  EXPECT_EQ(TEncoding::ANSI()->GetString(B({0x80, 0x92, 0xFF})), "\xE2\x82\xAC\xE2\x80\x99\xC3\xBF");

  // Every Windows-1252 byte, the unassigned ones included, reads back as it was.
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<Byte>(i);
  // Decoding and re-encoding all 256 bytes must reproduce them exactly.
  EXPECT_EQ(TEncoding::ANSI()->GetBytes(TEncoding::ANSI()->GetString(all)), all);
  // Constructing this code page is expected to raise EEncodingError.
  EXPECT_THROW(TMBCSEncoding(437), EEncodingError);
}

TEST(Encoding, GetStringRange) {
  const TBytes bytes = B("abc");
  TEncoding* utf8 = TEncoding::UTF8();
  EXPECT_EQ(utf8->GetString(bytes, 1, 1), "b");
  EXPECT_EQ(utf8->GetString(bytes, 1), "bc");
  // An index equal to the size with count -1 (the rest) is allowed and yields an empty string.
  EXPECT_EQ(utf8->GetString(bytes, 3, -1), "");
  // Each pair breaks a bound: index past the end, negative index, count past the end, index plus
  // count past the end (2+2>3), and a count below -1.
  const std::pair<Integer, Integer> bad[] = {{4, -1}, {-1, 1}, {0, 4}, {2, 2}, {0, -2}};
  for (auto [index, count] : bad) {
    SCOPED_TRACE(testing::Message() << index << "," << count);
    EXPECT_THROW(utf8->GetString(bytes, index, count), EArgumentOutOfRangeException);
  }
}

TEST(Encoding, BufferEncodingDetection) {
  struct TCase {
    TBytes Bytes;
    TEncoding* Expected;
    Integer Length;
  };
  const TCase cases[] = {
      {B({0xEF, 0xBB, 0xBF, 'a'}), TEncoding::UTF8(), 3},
      {B({0xFF, 0xFE, 'a', 0}), TEncoding::Unicode(), 2},
      {B({0xFE, 0xFF, 0, 'a'}), TEncoding::BigEndianUnicode(), 2},
      {B({0xEF, 0xBB}), TEncoding::ANSI(), 0},  // a mark cut short is no mark
      {B("plain"), TEncoding::ANSI(), 0},
      {TBytes(), TEncoding::ANSI(), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Bytes));
    TEncoding* found = nullptr;
    // The returned value is the preamble length to skip; with no preamble found, the third
    // argument is chosen and 0 is returned.
    EXPECT_EQ(TEncoding::GetBufferEncoding(c.Bytes, found, TEncoding::ANSI()), c.Length);
    EXPECT_EQ(found, c.Expected);
  }
  TEncoding* found = nullptr;
  // Without a default argument, a buffer with no preamble is taken as UTF-8.
  EXPECT_EQ(TEncoding::GetBufferEncoding(B("x"), found), 0);
  EXPECT_EQ(found, TEncoding::UTF8());

  // A given encoding is kept; only its own preamble counts.
  TEncoding* given = TEncoding::Unicode();
  EXPECT_EQ(TEncoding::GetBufferEncoding(B({0xFF, 0xFE, 'a', 0}), given), 2);
  EXPECT_EQ(TEncoding::GetBufferEncoding(B({0xEF, 0xBB, 0xBF, 'a'}), given), 0);
  EXPECT_EQ(given, TEncoding::Unicode());
}

TEST(Encoding, ConvertAndIdentity) {
  EXPECT_EQ(TEncoding::Convert(TEncoding::UTF8(), TEncoding::BigEndianUnicode(), B("\xC3\xA9")), B({0x00, 0xE9}));
  // Only the first two bytes, one little-endian unit for the euro sign, are converted, and 1252
  // stores it as 0x80.
  EXPECT_EQ(TEncoding::Convert(TEncoding::Unicode(), TEncoding::ANSI(), B({0xAC, 0x20, 'x', 0}), 0, 2), B({0x80}));
  EXPECT_EQ(TEncoding::Default(), TEncoding::UTF8());
  EXPECT_EQ(TEncoding::UTF8()->GetPreamble(), B({0xEF, 0xBB, 0xBF}));
  EXPECT_TRUE(TEncoding::ASCII()->GetPreamble().empty());
  EXPECT_EQ(TEncoding::ANSI()->CodePage(), 1252u);
  EXPECT_EQ(TEncoding::Unicode()->ClassName(), "TUnicodeEncoding");
  // The qualified name adds a unit prefix that ClassName omits.
  EXPECT_EQ(TEncoding::Unicode()->QualifiedClassName(), "System.SysUtils.TUnicodeEncoding");
}
