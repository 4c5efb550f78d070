/*
 * Checks the GUID type's text form, its byte-array form, random generation and ordering. Text goes
 * through GUIDToString and StringToGUID in both directions. Parsing accepts either letter case but
 * only the exact braced and dashed layout, and every other input in the test raises EConvertError
 * with the input quoted in the message. NewGuid values are checked for their version and variant
 * bits and for repeats, and the ordering std::map uses is shown to match the sort order of the
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "rtl/Exceptions.h"
#include "rtl/Guid.h"

using namespace rtl;

namespace {
// D1, D2 and D3 print as single hex numbers and D4 prints as its eight bytes in order, split 2 and
// 6 by a dash, which gives kSampleText.
const TGUID kSample{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
const char* const kSampleText = "{01234567-89AB-CDEF-FEDC-BA9876543210}";
}  // namespace

TEST(Guid, TextRoundTrip) {
  EXPECT_EQ(GUIDToString(kSample), kSampleText);
  EXPECT_EQ(kSample.ToString(), kSampleText);
  EXPECT_EQ(StringToGUID(kSampleText), kSample);
  EXPECT_EQ(StringToGUID("{01234567-89ab-cdef-fedc-ba9876543210}"), kSample);
  EXPECT_EQ(TGUID::Create(std::string(kSampleText)), kSample);
  EXPECT_EQ(GUIDToString(TGUID::Empty()), "{00000000-0000-0000-0000-000000000000}");
  for (int i = 0; i < 20; ++i) {
    const TGUID g = TGUID::NewGuid();
    EXPECT_EQ(StringToGUID(GUIDToString(g)), g);
  }
}

TEST(Guid, BadTextsRaise) {
  // Each entry breaks one rule of the 38-character braced layout. The empty string and a leading
  // space are refused as well, so parsing neither trims its input nor accepts an empty one.
  const char* bad[] = {
      "",
      "01234567-89AB-CDEF-FEDC-BA9876543210",      // no braces
      "{01234567-89AB-CDEF-FEDC-BA9876543210",     // one brace
      "{01234567-89AB-CDEF-FEDC-BA98765432100}",   // too long
      "{01234567-89AB-CDEF-FEDCBA9876543210}",     // missing dash
      "{01234567-89AB-CDEF-FEDC-BA987654321G}",    // not hex
      "{0123456789AB-CDEF-FEDC-BA98765432-10}",    // dash in the wrong place
      "{01234567-89AB-CDEF-FEDC-BA98765432 0}",
      "(01234567-89AB-CDEF-FEDC-BA9876543210)",
      "{+1234567-89AB-CDEF-FEDC-BA9876543210}",
      " {01234567-89AB-CDEF-FEDC-BA9876543210}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      StringToGUID(text);
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid GUID value");
    }
  }
}

TEST(Guid, NewGuidsAreVersion4AndUnique) {
  std::unordered_set<TGUID> seen;
  for (int i = 0; i < 1000; ++i) {
    TGUID g;
    ASSERT_EQ(CreateGUID(g), 0);
    // The top four bits of D3 hold the version, 4, and the top two bits of D4[0] hold binary 10
    // for the variant.
    EXPECT_EQ(g.D3 >> 12, 4);
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
    EXPECT_FALSE(g.IsEmpty());
    const std::string text = GUIDToString(g);
    // Index 15 is D3's first digit: '{' at 0, eight digits, '-' at 9, four digits, '-' at 14.
    EXPECT_EQ(text[15], '4');
    EXPECT_TRUE(seen.insert(g).second) << text;
  }
}

TEST(Guid, ByteArraysInBothByteOrders) {
  const TBytes little = kSample.ToByteArray();
  const TBytes big = kSample.ToByteArray(true);
  // The default order writes D1, D2 and D3 least significant byte first, so 0x01234567 becomes 67
  // 45 23 01. The true flag writes them most significant byte first. D4 is the same in both
  // orders.
  EXPECT_EQ(little, (TBytes{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0xFE, 0xDC, 0xBA, 0x98, 0x76,
                            0x54, 0x32, 0x10}));
  EXPECT_EQ(big, (TBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54,
                         0x32, 0x10}));
  EXPECT_EQ(TGUID::Create(little), kSample);
  EXPECT_EQ(TGUID::Create(big, 0, true), kSample);

  // Create reads 16 bytes starting at the given index, here 3 into a 19-byte buffer filled with
  // 0xEE, so the padding before and after the GUID is ignored.
  TBytes padded(19, 0xEE);
  std::copy(big.begin(), big.end(), padded.begin() + 3);
  EXPECT_EQ(TGUID::Create(padded, 3, true), kSample);

  // Every pair leaves fewer than 16 bytes from Start, for example 19 bytes from index 4 leaves 15,
  // or uses a negative Start. All of them raise the same message.
  const struct {
    std::size_t Size;
    Integer Start;
  } tooShort[] = {{15, 0}, {16, 1}, {0, 0}, {19, 4}, {32, -1}};
  for (const auto& c : tooShort) {
    SCOPED_TRACE(c.Size);
    try {
      TGUID::Create(TBytes(c.Size), c.Start);
      ADD_FAILURE() << "no exception";
    } catch (const EArgumentException& e) {
      EXPECT_EQ(e.Message(), "Byte array for GUID must be exactly 16 bytes long");
    }
  }
}

TEST(Guid, ComparisonAndContainers) {
  TGUID other = kSample;
  EXPECT_TRUE(IsEqualGUID(other, kSample));
  // Flipping one bit of the last D4 byte is enough to make the two compare unequal.
  other.D4[7] ^= 1;
  EXPECT_NE(other, kSample);
  EXPECT_FALSE(IsEqualGUID(other, kSample));
  EXPECT_TRUE(TGUID::Empty().IsEmpty());
  EXPECT_FALSE(kSample.IsEmpty());

  // Ordering follows the text form, so ordered maps list GUIDs as their text sorts.
  std::map<TGUID, int> byGuid;
  std::set<std::string> byText;
  for (int i = 0; i < 50; ++i) {
    const TGUID g = TGUID::NewGuid();
    byGuid[g] = i;
    byText.insert(GUIDToString(g));
  }
  // kSample is added to both sides so a known value sits among the random ones and can be looked
  // up by its parsed text at the end.
  byGuid[kSample] = -1;
  byText.insert(kSampleText);
  // Equal sizes show that no two random GUIDs collided, so the map and the set can be walked in
  // step.
  ASSERT_EQ(byGuid.size(), byText.size());
  auto t = byText.begin();
  for (const auto& [g, v] : byGuid) EXPECT_EQ(GUIDToString(g), *t++);
  EXPECT_EQ(byGuid.at(StringToGUID(kSampleText)), -1);
}
