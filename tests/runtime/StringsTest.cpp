/*
 * Checks the rtl string helpers against expected outputs: trimming, ASCII and locale-style case
 * mapping, comparisons, prefix, suffix and containment tests, 1-based Pos and Copy, replacement,
 * splitting, quoting, repetition, identifier checks and delimiter search. Most tests loop over a
 * local Case array and wrap each check in SCOPED_TRACE, so a failure names the input that caused
 * it. The tests share no state. Non-ASCII inputs are written as UTF-8 byte escapes, so the
 * expectations show which functions work on single bytes and which on whole multi-byte characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/Strings.h"

using namespace rtl;

// Each row gives the expected result of all three trims. The control byte 0x01 counts as
// trimmable, so TrimRight strips the trailing " \x01" while TrimLeft keeps it.
TEST(Strings, TrimRemovesBlanksAndControlsOnly) {
  struct Case {
    std::string In, Both, Left, Right;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" \t\r\n x y \x01", "x y", "x y \x01", " \t\r\n x y"},
      {"abc", "abc", "abc", "abc"},
      // bytes of multi-byte characters are above ' ' and must stay (U+00A0 included)
      {"\xC2\xA0" "a" "\xC2\xA0", "\xC2\xA0" "a" "\xC2\xA0", "\xC2\xA0" "a" "\xC2\xA0",
       "\xC2\xA0" "a" "\xC2\xA0"},
  };
  for (const Case& c : cases) {
    // The input is printed with any failure, so the failing row can be told apart from the others.
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Trim(c.In), c.Both);
    EXPECT_EQ(TrimLeft(c.In), c.Left);
    EXPECT_EQ(TrimRight(c.In), c.Right);
  }
}

// Only the letters a to z and A to Z change; digits, underscore, blank and the bytes 0xC3 0xA9 and
// 0xC3 0x89 pass through as they are.
TEST(Strings, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(UpperCase("abc xyz_09 \xC3\xA9"), "ABC XYZ_09 \xC3\xA9");
  EXPECT_EQ(LowerCase("ABC XYZ_09 \xC3\x89"), "abc xyz_09 \xC3\x89");
}

// Each pair is checked in both directions and with AnsiSameText, so every listed mapping must be
// its own inverse; mappings that only go one way are checked after the loop.
TEST(Strings, AnsiCaseMapsScripts) {
  struct Case {
    const char* Lower;
    const char* Upper;
  };
  const Case pairs[] = {
      {"hello", "HELLO"},
      {"\xC3\xA9t\xC3\xA9 \xC3\xBC\xC3\xB1", "\xC3\x89T\xC3\x89 \xC3\x9C\xC3\x91"},  // été üñ
      {"\xC5\x82\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\x93" "D\xC5\xB9"},                // łódź
      {"\xC4\x8D\xC5\xA1\xC5\xBE", "\xC4\x8C\xC5\xA0\xC5\xBD"},                     // čšž
      {"\xCE\xB1\xCE\xB2\xCE\xB3\xCF\x89 \xCE\xAC", "\xCE\x91\xCE\x92\xCE\x93\xCE\xA9 \xCE\x86"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91\xD1\x97",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x81\xD0\x87"},       // привет ёї
  };
  for (const Case& c : pairs) {
    SCOPED_TRACE(c.Upper);
    EXPECT_EQ(AnsiUpperCase(c.Lower), c.Upper);
    EXPECT_EQ(AnsiLowerCase(c.Upper), c.Lower);
    EXPECT_TRUE(AnsiSameText(c.Lower, c.Upper));
  }
  // One-way mappings.
  EXPECT_EQ(AnsiUpperCase("\xC3\xBF"), "\xC5\xB8");      // ÿ -> Ÿ
  EXPECT_EQ(AnsiUpperCase("\xCF\x82"), "\xCE\xA3");      // final sigma
  EXPECT_EQ(AnsiUpperCase("\xC3\x9F"), "\xC3\x9F");      // ß has no single upper case
  EXPECT_EQ(AnsiLowerCase("\xC3\x97\xC3\xB7"), "\xC3\x97\xC3\xB7");  // × ÷ are not letters
  // Other scripts and malformed bytes pass through untouched.
  EXPECT_EQ(AnsiUpperCase("\xE4\xB8\xAD" "a\xFF\xC3"), "\xE4\xB8\xAD" "A\xFF\xC3");
  // A prefix of the other string is not the same text, even though all its characters match.
  EXPECT_FALSE(AnsiSameText("abc", "abcd"));
}

// CompareStr is byte-wise and case-sensitive, so 'A' (0x41) sorts before 'a' (0x61) and a prefix
// sorts before the longer string. CompareText folds ASCII letters to upper case first, which is
// why '_' (0x5F) sorts after 'a' folded to 'A' (0x41).
TEST(Strings, Comparisons) {
  EXPECT_EQ(CompareStr("abc", "abc"), 0);
  EXPECT_LT(CompareStr("ABC", "abc"), 0);
  EXPECT_LT(CompareStr("ab", "abc"), 0);
  EXPECT_GT(CompareStr("\xC3\xA9", "z"), 0);  // bytes compare unsigned
  EXPECT_EQ(CompareText("Hello", "hELLO"), 0);
  EXPECT_GT(CompareText("_", "a"), 0);       // letters compare as upper case
  EXPECT_LT(CompareText("abc", "ABCD"), 0);
  EXPECT_TRUE(SameText("Scene.Camera", "SCENE.camera"));
  EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89"));  // ASCII only
  EXPECT_TRUE(SameStr("a", "a"));
  EXPECT_FALSE(SameStr("a", "A"));
}

// The Str variants compare bytes exactly and the Text variants ignore ASCII case. Starts and Ends
// take the prefix or suffix first and the text second, while Contains takes the text first.
TEST(Strings, StartsEndsContains) {
  EXPECT_TRUE(StartsStr("ab", "abc"));
  EXPECT_FALSE(StartsStr("AB", "abc"));
  EXPECT_TRUE(StartsText("AB", "abc"));
  EXPECT_FALSE(StartsText("abcd", "abc"));
  EXPECT_TRUE(EndsStr(".nv3", "scene.nv3"));
  EXPECT_TRUE(EndsText(".NV3", "scene.nv3"));
  // A suffix longer than the text cannot match.
  EXPECT_FALSE(EndsStr("xscene.nv3", "scene.nv3"));
  EXPECT_TRUE(ContainsStr("scene.nv3", "e.n"));
  EXPECT_FALSE(ContainsStr("scene.nv3", "E.N"));
  EXPECT_TRUE(ContainsText("scene.nv3", "E.N"));
  EXPECT_FALSE(ContainsText("ab", "abc"));
  // An empty prefix matches any text, and an empty substring is found in any text.
  EXPECT_TRUE(StartsStr("", "x"));
  EXPECT_TRUE(ContainsText("x", ""));
}

// Pos returns the 1-based byte index of the first match at or after the offset, or 0 when there is
// none. For example, Pos("b", "abcb", 3) skips the 'b' at 2 and returns 4. An empty pattern, or an
// offset outside 1 to the length, gives 0.
TEST(Strings, PosAndCopyAreOneBasedAndClamped) {
  EXPECT_EQ(Pos("b", "abcb"), 2);
  EXPECT_EQ(Pos("b", "abcb", 3), 4);
  EXPECT_EQ(Pos("x", "abc"), 0);
  EXPECT_EQ(Pos("", "abc"), 0);
  EXPECT_EQ(Pos("a", "abc", 0), 0);
  EXPECT_EQ(Pos("a", "abc", 9), 0);
  EXPECT_EQ(Pos("c", "\xC3\xA9" "c"), 3);  // byte positions

  struct Case {
    int Index, Count;
    std::string Out;
  };
  // Copy clamps a start below 1 to 1, so {-5, 1} gives "a". A start past the end, or a count of
  // zero or less, gives "". A count running past the end stops at the last byte, so {4, 9} gives
  // "def".
  const Case cases[] = {{1, 3, "abc"}, {2, 2, "bc"},  {0, 2, "ab"},    {-5, 1, "a"},
                        {4, 9, "def"}, {7, 1, ""},    {2, 0, ""},      {2, -1, ""},
                        {1, 1000000, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(Copy("abcdef", c.Index, c.Count), c.Out);
  }
  // Without a count, Copy takes everything from the index to the end, and an index past the end
  // gives "".
  EXPECT_EQ(Copy("abcdef", 3), "cdef");
  EXPECT_EQ(Copy("abcdef", 10), "");
}

// Without rfReplaceAll only the first match is replaced, and rfIgnoreCase folds case on both the
// text and the pattern.
TEST(Strings, StringReplace) {
  EXPECT_EQ(StringReplace("a-b-c", "-", "+"), "a+b-c");
  EXPECT_EQ(StringReplace("a-b-c", "-", "+", {rfReplaceAll}), "a+b+c");
  EXPECT_EQ(StringReplace("aXbxc", "x", "", {rfReplaceAll, rfIgnoreCase}), "abc");
  EXPECT_EQ(StringReplace("aXbxc", "x", "_", {rfIgnoreCase}), "a_bxc");
  EXPECT_EQ(StringReplace("aaa", "aa", "a", {rfReplaceAll}), "aa");  // no re-scan of output
  // An empty pattern matches nothing, and a pattern longer than the text cannot match, so the text
  // comes back unchanged.
  EXPECT_EQ(StringReplace("abc", "", "x", {rfReplaceAll}), "abc");
  EXPECT_EQ(StringReplace("abc", "abcd", "x"), "abc");
  // Case-insensitive matches on non-ASCII text, of a different byte length too.
  EXPECT_EQ(StringReplace("\xC3\x89t\xC3\xA9", "\xC3\xA9", "e", {rfReplaceAll, rfIgnoreCase}), "ete");
  EXPECT_EQ(StringReplace("x\xC4\xB1y", "I", "i", {rfIgnoreCase}), "xiy");  // dotless i
}

// Every character of the second argument is a separator. Separators at the edges or next to each
// other produce empty parts, so the three separators in ",a,," give four parts. An empty separator
// set returns the whole text as one part.
TEST(Strings, SplitStringKeepsEmptyParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitString("a,b;c", ",;"), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitString(",a,,", ","), (V{"", "a", "", ""}));
  EXPECT_EQ(SplitString("", ","), (V{""}));
  EXPECT_EQ(SplitString("abc", ""), (V{"abc"}));
}

// QuotedStr wraps the text in the quote character and doubles each quote inside it, and
// AnsiDequotedStr reverses that. Each text, including ones made only of quotes, must survive the
// round trip.
TEST(Strings, QuotingRoundTrips) {
  const char* texts[] = {"", "plain", "it's", "''", "a'b'c'"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(AnsiDequotedStr(QuotedStr(t), '\''), t);
  }
  EXPECT_EQ(QuotedStr("it's"), "'it''s'");
  EXPECT_EQ(QuotedStr("say \"hi\"", '"'), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(AnsiDequotedStr("\"a\"\"b\"", '"'), "a\"b");
  EXPECT_EQ(AnsiDequotedStr("noquotes", '\''), "noquotes");
  EXPECT_EQ(AnsiDequotedStr("'open", '\''), "'open");      // never closed: unchanged
  EXPECT_EQ(AnsiDequotedStr("'a'tail", '\''), "a");        // stops at the closing quote
  // A lone quote is not a complete quoted string, so it comes back as it was given.
  EXPECT_EQ(AnsiDequotedStr("'", '\''), "'");
}

// DupeString and StringOfChar return "" for a count of zero or below.
TEST(Strings, RepetitionIdentsAndDelimiters) {
  EXPECT_EQ(DupeString("ab", 3), "ababab");
  EXPECT_EQ(DupeString("ab", 0), "");
  EXPECT_EQ(DupeString("ab", -2), "");
  EXPECT_EQ(StringOfChar('-', 4), "----");
  EXPECT_EQ(StringOfChar('-', -1), "");

  struct Case {
    const char* Text;
    bool Plain, Dotted;
  };
  // Plain identifiers need a letter or underscore first, then letters, digits or underscores.
  // Dotted ones also allow dots between such segments, so an empty segment ("a..b", ".a", "a.") or
  // a segment starting with a digit ("a.1b") fails. Non-ASCII bytes are not identifier characters.
  const Case idents[] = {
      {"Camera1", true, true}, {"_x", true, true},       {"1abc", false, false},
      {"", false, false},      {"a b", false, false},    {"a.b", false, true},
      {"a..b", false, false},  {".a", false, false},     {"a.", false, false},
      {"a.1b", false, false},  {"\xC3\xA9", false, false}, {"Unit.Sub.Name_2", false, true},
  };
  for (const Case& c : idents) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IsValidIdent(c.Text), c.Plain);
    EXPECT_EQ(IsValidIdent(c.Text, true), c.Dotted);
  }

  // LastDelimiter returns the 1-based position of the last byte that is in the delimiter set; in
  // "a/b\\c" that is the backslash, the fourth byte. It returns 0 when nothing matches or the set
  // is empty.
  EXPECT_EQ(LastDelimiter("/\\", "a/b\\c"), 4);
  EXPECT_EQ(LastDelimiter(".", "abc"), 0);
  EXPECT_EQ(LastDelimiter("", "abc"), 0);
}
