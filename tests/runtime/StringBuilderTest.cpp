/*
 * Checks TStringBuilder: chained appends of text, characters, integers of several widths, booleans
 * and floats; line and formatted appends; editing by index; and range checks that raise
 * EArgumentOutOfRangeException with one message and leave the contents unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rtl/Exceptions.h"
#include "rtl/StringBuilder.h"

using namespace rtl;

TEST(StringBuilder, AppendOverloadsChain) {
  TStringBuilder sb;
  // Each overload returns the builder for chaining. Int64(1) << 40 prints as 1099511627776.
  sb.Append("a").Append(std::string("b")).Append('c').Append(Integer(-12)).Append(Int64(1) << 40);
  sb.Append(Cardinal(4000000000u)).Append(UInt64(18446744073709551615ull)).Append(true).Append(false);
  // A null const char* appends nothing, and Append('-', 3) repeats the character.
  sb.Append(static_cast<short>(-3)).Append(2.5).Append(static_cast<const char*>(nullptr)).Append('-', 3);
  EXPECT_EQ(sb.ToString(), std::string("abc") + "-12" + "1099511627776" + "4000000000" + "18446744073709551615" +
                               "True" + "False" + "-3" + "2.5" + "---");
  EXPECT_EQ(sb.Length(), static_cast<Integer>(sb.ToString().size()));
}

TEST(StringBuilder, AppendLineAndFormat) {
  TStringBuilder sb;
  // AppendLine adds CR LF. AppendFormat takes a printf-style pattern and a braced argument list.
  sb.AppendLine("one").AppendLine().AppendFormat("%d-%s", {7, "x"});
  EXPECT_EQ(sb.ToString(), "one\r\n\r\n7-x");
}

TEST(StringBuilder, InsertRemoveReplace) {
  TStringBuilder sb("hello world");
  // Insert at Length() appends. Index 6 is counted after the first insert has shifted the text.
  sb.Insert(0, ">").Insert(sb.Length(), "<").Insert(6, ",");
  EXPECT_EQ(sb.ToString(), ">hello, world<");
  sb.Remove(0, 1).Remove(sb.Length() - 1, 1).Remove(5, 0);
  EXPECT_EQ(sb.ToString(), "hello, world");
  sb.Replace("o", "00").Replace(",", "");
  EXPECT_EQ(sb.ToString(), "hell00 w00rld");
  // A pattern that is absent changes nothing. The char overload replaces every occurrence.
  sb.Replace("zz", "y").Replace('0', 'o');
  EXPECT_EQ(sb.ToString(), "helloo woorld");
  EXPECT_THROW(sb.Replace("", "x"), EArgumentException);
  sb.Clear();
  EXPECT_EQ(sb.Length(), 0);
  EXPECT_EQ(sb.ToString(), "");
}

TEST(StringBuilder, CharsAndSubstrings) {
  TStringBuilder sb("abcdef");
  EXPECT_EQ(sb[0], 'a');
  EXPECT_EQ(sb.Chars(5), 'f');
  sb.SetChars(1, 'B');
  EXPECT_EQ(sb.ToString(1, 3), "Bcd");
  EXPECT_EQ(sb.ToString(6, 0), "");
  sb.SetLength(2);
  EXPECT_EQ(sb.ToString(), "aB");
  sb.SetLength(3);
  // Growing SetLength pads with NUL characters.
  EXPECT_EQ(sb.ToString(), std::string("aB\0", 3));
}

TEST(StringBuilder, RangeErrors) {
  TStringBuilder sb("abc");
  // Each call uses an index that is negative or at or past the end, or an index plus count beyond
  // the length, so each must raise.
  const std::function<void()> cases[] = {
      [&] { sb.Chars(3); },         [&] { sb.Chars(-1); },          [&] { sb.SetChars(3, 'x'); },
      [&] { sb.Insert(4, "x"); },   [&] { sb.Insert(-1, "x"); },    [&] { sb.Remove(2, 2); },
      [&] { sb.Remove(-1, 1); },    [&] { sb.Remove(1, -1); },      [&] { sb.Remove(1, 0x7FFFFFFF); },
      [&] { sb.ToString(2, 2); },   [&] { sb.ToString(-1, 1); },    [&] { sb.ToString(0, 0x7FFFFFFF); },
      [&] { sb.SetLength(-1); },    [&] { sb.Append('x', -1); },
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    try {
      cases[i]();
      ADD_FAILURE() << "no exception";
    } catch (const EArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.Message(), "Argument out of range");
    }
  }
  EXPECT_EQ(sb.ToString(), "abc");
}
