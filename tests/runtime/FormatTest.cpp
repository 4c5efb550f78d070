/*
 * Checks the rtl text-conversion routines against fixed tables and randomized references:
 * FloatToStr, FloatToStrF and FormatFloat for doubles, the printf-like Format with TVarRec
 * arguments, integer, float and boolean parsing, rounding helpers, and TDateTime encoding,
 * decoding and formatting. Two helpers feed many tests. CommaSettings gives settings with swapped
 * separators, to show that each settings overload honours them. ReferenceFixed builds expected
 * fixed-point text from the C library's exact expansion. The random tests use fixed seeds so any
 * failure repeats, and they use ASSERT so the first mismatch stops the loop with its input
 * printed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Format.h"

using namespace rtl;

namespace {

// Infinity and NaN inputs; the tables expect "INF", "-INF" and "NAN" from every formatter and
// format.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of a value/expected-text table; Expected is also streamed as the failure message so a
// broken row can be found.
struct TFloatCase {
  double Value;
  const char* Expected;
};

// Default settings with ',' as decimal separator and '.' for thousands, so 1234.5 in ffNumber with
// 2 digits is expected as "1.234,50".
TFormatSettings CommaSettings() {
  TFormatSettings s;
  s.DecimalSeparator = ',';
  s.ThousandSeparator = '.';
  return s;
}

// The exact decimal value of |AValue| rounded half away from zero to ADecimals places,
// by plain digit-string arithmetic on glibc's exact expansion (independent of the formatter).
std::string ReferenceFixed(double AValue, int ADecimals) {
  // "%.1100f" prints every fractional digit a double can have plus spare zeros, so the digit at
  // the rounding place and all after it are exact; the 2000-byte buffer also holds the integer
  // digits of the values these tests pass.
  std::vector<char> buf(2000);
  std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(AValue));
  std::string s(buf.data());
  size_t point = s.find('.');
  // Digits without the point; the integer part keeps `point` characters, so the digit right after
  // the last kept decimal is digits[point + ADecimals].
  std::string digits = s.substr(0, point) + s.substr(point + 1);
  size_t keep = point + static_cast<size_t>(ADecimals);
  // Only that one next digit decides, because the expansion is exact: 0.125 to 2 places gives
  // digits "0125...", keep = 3 and digits[3] = '5', so it rounds up.
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  // Carries from the last kept digit leftward; `i-- > 0` tests before decrementing, so index 0 is
  // visited and the loop stops after it. Continuing 0.125, "012" becomes "013"; for 9.5 to 0
  // places, "9" turns to "0" and the carry runs off the front.
  for (size_t i = keep; up && i-- > 0;) {
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      up = false;
    }
  }
  // A carry past the first digit, as in 9.5 giving "0", adds a new leading 1, giving "10".
  if (up) digits.insert(0, "1");
  size_t intLen = digits.size() - static_cast<size_t>(ADecimals);
  std::string result = digits.substr(0, intLen);
  size_t nz = result.find_first_not_of('0');
  // Strips leading zeros of the integer part but keeps at least one digit: "012" becomes "12",
  // while for "0" find_first_not_of gives npos, capped at size - 1 = 0, so "0" stays.
  result.erase(0, std::min(nz, result.size() - 1));
  if (ADecimals > 0) result += "." + digits.substr(intLen);
  // A value that rounds to all zeros, such as -1E-9 to 7 places, gets no minus sign, matching the
  // pattern table.
  bool zero = result.find_first_of("123456789") == std::string::npos;
  if (AValue < 0 && !zero) result.insert(0, "-");
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------

TEST(FormatFloatToStr, GeneralFormatTable) {
  // Rows give the general 15-significant-digit form: plain notation from 1E-5 up to 15 integer
  // digits and exponent form outside that, judged after rounding. So 0.0000099999999999999999
  // still prints plainly while 999999999999999.9 switches. A widened float 0.1 shows its binary
  // error, and -0.0 keeps its sign.
  const TFloatCase cases[] = {
      {1E-5, "0.00001"},
      {1E-6, "1E-6"},
      {123456789012345.0, "123456789012345"},
      {1E15, "1E15"},
      {999999999999999.9, "1E15"},  // rounds up to 16 integer digits
      {0.5, "0.5"},
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {kNaN, "NAN"},
      {kInf, "INF"},
      {-kInf, "-INF"},
      {static_cast<double>(0.1f), "0.100000001490116"},
      {1.5E-7, "1.5E-7"},
      {123456789012345678901.0, "1.23456789012346E20"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {-1234.5678, "-1234.5678"},
      {12345.678901234567, "12345.6789012346"},
      {0.000012345, "0.000012345"},
      {0.0000099999999999999999, "0.00001"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {4.9406564584124654e-324, "4.94065645841247E-324"},
      {-2.5E-10, "-2.5E-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.Value), c.Expected) << c.Expected;
  EXPECT_EQ(FloatToStr(-1234.5, CommaSettings()), "-1234,5");
}

TEST(FormatFloatToStr, FloatToStrFTable) {
  struct TCase {
    double Value;
    TFloatFormat Format;
    int Precision;
    int Digits;
    const char* Expected;
  };
  using F = TFloatFormat;
  // Precision counts significant digits and Digits the decimals or exponent width. Fixed falls
  // back to exponent form when the integer digits exceed Precision (1E20). Negative values that
  // round to zero print unsigned. ffNumber groups after rounding (999.999 gives "1,000.00").
  // ffExponent pads the exponent to at least Digits places.
  const TCase cases[] = {
      {1234.5678, F::ffFixed, 15, 2, "1234.57"},
      {0.125, F::ffFixed, 15, 2, "0.13"},
      {-0.001, F::ffFixed, 15, 2, "0.00"},
      {3.14159265, F::ffFixed, 4, 6, "3.142000"},  // precision limits the significant digits
      {7, F::ffFixed, 15, 0, "7"},
      {1234.5678, F::ffNumber, 15, 2, "1,234.57"},
      {-1234567.5, F::ffNumber, 15, 0, "-1,234,568"},
      {999.999, F::ffNumber, 15, 2, "1,000.00"},
      {1234.5678, F::ffExponent, 4, 2, "1.235E+03"},
      {-0.00012345, F::ffExponent, 3, 0, "-1.23E-4"},
      {0, F::ffExponent, 15, 3, "0.00000000000000E+000"},
      {1234.5, F::ffCurrency, 15, 2, "$1,234.50"},
      {-1234.5, F::ffCurrency, 15, 2, "-$1,234.50"},
      {1E20, F::ffFixed, 15, 2, "1.00000000000000E+020"},
      {1E20, F::ffGeneral, 15, 0, "1E20"},
      {0.5, F::ffGeneral, 15, 0, "0.5"},
      {kNaN, F::ffFixed, 15, 2, "NAN"},
      {-kInf, F::ffExponent, 15, 2, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(c.Value, c.Format, c.Precision, c.Digits), c.Expected) << c.Expected;
  EXPECT_EQ(FloatToStrF(1234.5, TFloatFormat::ffNumber, 15, 2, CommaSettings()), "1.234,50");
}

TEST(FormatFloatPattern, PatternTable) {
  struct TCase {
    const char* Pattern;
    double Value;
    const char* Expected;
  };
  // '0' forces a digit and '#' an optional one; a ',' before the point turns on grouping. ';'
  // separates positive, negative and zero sections, and an empty negative section falls back to
  // the first with a minus. Quoted text is copied literally, even a ';'. E+ and E- choose
  // scientific form, with the exponent sign always or only when negative. Rounding works on the
  // exact binary value, hence 1.005 gives "1.00" and 1E23 shows its true digits.
  const TCase cases[] = {
      // Half away from zero on the exact decimal value.
      {"0.00", 0.125, "0.13"},
      {"0.0000000", 0.12890625, "0.1289063"},
      {"0.0000000", 1, "1.0000000"},
      {"0.0000000", -2.5, "-2.5000000"},
      {"0.0000", 0.75, "0.7500"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"0", 0.5, "1"},
      {"0", -0.5, "-1"},
      {"0", 2.5, "3"},
      {"0.00", 1.005, "1.00"},  // 1.00499999999999989...
      {"0.0", 0.35, "0.3"},     // 0.34999999999999997...
      {"0.00", std::nextafter(0.125, 0.0), "0.12"},
      {"0.0000000", -1E-9, "0.0000000"},  // a negative that rounds to zero has no sign
      {"0.00", -0.0, "0.00"},
      {"0.0000000000000000000000000", 0.1, "0.1000000000000000055511151"},
      {"0.0000000000000000000000000000000000000000", 0.1, "0.1000000000000000055511151231257827021182"},
      {"0.00", 1E20, "100000000000000000000.00"},
      {"0", 1E23, "99999999999999991611392"},
      // Placeholders, grouping, literals, sections.
      {"", 1234, "1234"},
      {"", 0.5, "0.5"},
      {"0", 1234, "1234"},
      {"0", -1234, "-1234"},
      {"0.00", 0, "0.00"},
      {"#.##", 1234, "1234"},
      {"#.##", -1234, "-1234"},
      {"#.##", 0.5, ".5"},
      {"#.##", 0, ""},
      {"0.0###", 1.5, "1.5"},
      {"0.0###", 1.23456, "1.2346"},
      {"00000", 42, "00042"},
      {".00", 12.5, "12.50"},
      {",0", 1234567, "1,234,567"},
      {"#,##0.00", -1234, "-1,234.00"},
      {"#,##0.00;(#,##0.00)", -1234, "(1,234.00)"},
      {"#,##0.00;(#,##0.00)", 1234, "1,234.00"},
      {"#,##0.00;;Zero", 0, "Zero"},
      {"#,##0.00;;Zero", 0.001, "Zero"},
      {"#,##0.00;;Zero", 1, "1.00"},
      {"$#,##0.00", -5, "-$5.00"},
      {"'x='0.0\" m\"", 2.25, "x=2.3 m"},
      {"'a;b'0", 3, "a;b3"},
      {"000-000", 12345, "012-345"},
      // Scientific.
      {"0.000E+00", 1234, "1.234E+03"},
      {"0.000E+00", -1234, "-1.234E+03"},
      {"0.000E+00", 0.5, "5.000E-01"},
      {"0.000E+00", 0, "0.000E+00"},
      {"#.###E-0", 1234, "1.234E3"},
      {"#.###E-0", 0.5, "5E-1"},
      {"#.###E-0", 0, "0E0"},
      {"0.00e+00", 12345, "1.23e+04"},
      {"00.00E+00", 1234, "12.34E+02"},
      {"0.0E+00", 9.96, "1.0E+01"},
      // Special values.
      {"0.00", kNaN, "NAN"},
      {"0.00", kInf, "INF"},
      {"0.00", -kInf, "-INF"},
  };
  // The pattern is streamed with the expectation so a failing row names both.
  for (const auto& c : cases)
    EXPECT_EQ(FormatFloat(c.Pattern, c.Value), c.Expected) << c.Pattern << " " << c.Expected;
  EXPECT_EQ(FormatFloat("#,##0.00", 1234567.891, CommaSettings()), "1.234.567,89");
}

TEST(FormatFloatPattern, FixedRoundingMatchesExactDecimalValue) {
  // A fixed seed keeps the 1500 cases the same on every run.
  std::mt19937_64 rng(20261213);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Magnitudes span about 1E-12 to 1E19 and decimals 0 to 40, so the formatter must produce digits
  // well past the 17 that round-tripping needs.
  std::uniform_int_distribution<int> exponent(-12, 18);
  std::uniform_int_distribution<int> decimals(0, 40);
  std::uniform_int_distribution<Int64> ticks(-1000000, 1000000);
  for (int i = 0; i < 1500; ++i) {
    int d = decimals(rng);
    double v;
    switch (i % 3) {
      case 0:  // arbitrary values
        v = mantissa(rng) * std::pow(10.0, exponent(rng)) * (i % 2 ? -1 : 1);
        break;
      case 1:  // exact binary fractions: many exact ties at the rounding place
        // Dividing an integer by 1024 is exact and leaves at most ten binary fraction bits, so the
        // decimal value ends within ten places and a final 5 is a true tie whenever d is shorter
        // than that.
        v = static_cast<double>(ticks(rng)) / 1024.0;
        break;
      default:  // the neighbours of such ties
        // One ulp away from such a tie, so rounding must go the other way from the tie itself.
        v = std::nextafter(static_cast<double>(ticks(rng)) / 1024.0, i % 2 ? kInf : -kInf);
        break;
    }
    // d zeros after the point, e.g. d = 3 gives "0.000" and d = 0 gives "0".
    std::string pattern = d > 0 ? "0." + std::string(static_cast<size_t>(d), '0') : "0";
    ASSERT_EQ(FormatFloat(pattern, v), ReferenceFixed(v, d)) << pattern << " " << v;
  }
}

TEST(FormatFloatToStr, RoundTripsFifteenDigits) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 3000; ++i) {
    double x;
    if (i % 2) {
      // Random bit patterns cover subnormals and extreme exponents; NaN, infinities and zeros are
      // skipped.
      UInt64 bits = rng();
      std::memcpy(&x, &bits, sizeof(x));
      if (!std::isfinite(x) || x == 0) continue;
    } else {
      // The other half are ordinary magnitudes between about 1E-30 and 1E30, of either sign.
      x = unit(rng) * std::pow(10.0, exponent(rng));
    }
    // 15 significant digits of the exact value, half away from zero (ties are possible).
    std::vector<char> exact(900);
    // Scientific form "d.ddd...e+XX" with 780 fraction digits, from which the first 16 significant
    // digits and the decimal exponent are read.
    std::snprintf(exact.data(), exact.size(), "%.780e", std::fabs(x));
    // Characters 0 and 2 to 16 skip the point, giving 16 digits; digits[15] decides the rounding
    // to 15.
    std::string digits = std::string(1, exact[0]) + std::string(exact.data() + 2, 15);
    int exp10 = std::atoi(std::strchr(exact.data(), 'e') + 1);
    // Rounds up on the 16th digit alone: 1234.5 reads "1234500000000000" and stays. An all-nines
    // prefix carries into a new leading 1 and raises the exponent.
    if (digits[15] >= '5') {
      int k = 14;
      while (k >= 0 && digits[k] == '9') digits[k--] = '0';
      if (k < 0) {
        digits.insert(0, "1");
        ++exp10;
      } else {
        ++digits[k];
      }
    }
    // Written as 0.d1...d15 times 10^(exp10 + 1), which equals d1.d2... times 10^exp10; 1234.5
    // becomes "0.123450000000000e4".
    std::string ref = (x < 0 ? "-0." : "0.") + digits.substr(0, 15) + "e" + std::to_string(exp10 + 1);
    double expected = std::strtod(ref.c_str(), nullptr);
    std::string text = FloatToStr(x);
    // FloatToStr need not print exactly these digits, but reading its text back must give the same
    // double as the rounded reference.
    ASSERT_EQ(StrToFloat(text), expected) << text << " " << ref;
  }
}

// ---------------------------------------------------------------------------------------

TEST(FormatFunction, SpecifierTable) {
  struct TCase {
    std::string Expected;
    std::string Actual;
  };
  // A pointer built from an integer so that %p has a known value to print.
  const void* ptr = reinterpret_cast<const void*>(std::uintptr_t{0x1234});
  // Rows cover width, '-' alignment, and '.' as minimum digits for integers and maximum length for
  // strings. An int -1 under %u or %x is read as 32 bits and an Int64 -1 as 64. Also covered: "n:"
  // index selectors, '*' taking width or precision from the next argument, uppercase specifiers,
  // and a TDateTime under %f printing its day count.
  const TCase cases[] = {
      {"42", Format("%d", {42})},
      {"   42", Format("%5d", {42})},
      {"42   |", Format("%-5d|", {42})},
      {"-00042", Format("%.5d", {-42})},
      {"18446744073709551615", Format("%d", {std::numeric_limits<UInt64>::max()})},
      {"-9223372036854775808", Format("%d", {std::numeric_limits<Int64>::min()})},
      {"4294967295", Format("%u", {-1})},
      {"18446744073709551615", Format("%u", {Int64{-1}})},
      {"FF", Format("%x", {255})},
      {"00FF", Format("%.4x", {255})},
      {"FFFFFFFF", Format("%x", {-1})},
      {"FFFFFFFFFFFFFFFF", Format("%x", {Int64{-1}})},
      {"abc", Format("%s", {"abc"})},
      {"ab", Format("%.2s", {"abc"})},
      {"   ab|", Format("%5s|", {std::string("ab")})},
      {"ab   |", Format("%-5s|", {"ab"})},
      {"c", Format("%s", {'c'})},
      {"  \xC3\xA9|", Format("%3s|", {"\xC3\xA9"})},      // widths count characters
      {"\xC3\xA9", Format("%.1s", {"\xC3\xA9z"})},         // and so does the maximum length
      {"1.00000000000000E+003", Format("%e", {1000.0})},
      {"-1.23E-003", Format("%.3e", {-0.00123})},
      {"1.00", Format("%f", {1.0})},
      {"0.13", Format("%f", {0.125})},
      {"0.001", Format("%.3f", {0.0005})},
      {"3", Format("%.0f", {2.5})},
      {"100000000000000000000.00", Format("%f", {1E20})},
      {"0.5", Format("%g", {0.5})},
      {"0.333", Format("%.3g", {1.0 / 3.0})},
      {"1,234,567.89", Format("%n", {1234567.891})},
      {"-$1,234.50", Format("%m", {-1234.5})},
      {"0000000000001234", Format("%p", {ptr})},
      {"b a", Format("%1:s %0:s", {"a", "b"})},
      {"a b", Format("%0:s %s", {"a", "b"})},  // an index moves the argument pointer
      {"   42", Format("%*d", {5, 42})},
      {"2.3", Format("%.*f", {1, 2.25})},
      {"7   |", Format("%-*d|", {4, 7})},
      {"100%", Format("100%%", {})},
      {"1 x 2.50", Format("%D %S %F", {1, "x", 2.5})},
      {"1,5", Format("%.1f", {1.5}, CommaSettings())},
      {"36526.50", Format("%.2f", {TDateTime(36526.5)})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Actual, c.Expected);
}

TEST(FormatFunction, IncompatibleArgumentsRaise) {
  // Returns true only for an EConvertError whose message quotes the format string exactly; no
  // exception yields false, and any other exception type escapes and fails the test.
  auto raises = [](const char* AFormat, std::initializer_list<TVarRec> AArgs) {
    try {
      Format(AFormat, AArgs);
    } catch (const EConvertError& e) {
      return e.Message() == std::string("Format '") + AFormat + "' invalid or incompatible with argument";
    }
    return false;
  };
  // Each call either mismatches the argument type, runs out of arguments, uses an index past the
  // end, ends on a dangling '%', uses an unknown letter or gives a width beyond the integer range.
  EXPECT_TRUE(raises("%d", {1.5}));
  EXPECT_TRUE(raises("%x", {1.5}));
  EXPECT_TRUE(raises("%s", {1.5}));
  EXPECT_TRUE(raises("%d", {"x"}));
  EXPECT_TRUE(raises("%f", {"x"}));
  EXPECT_TRUE(raises("%f", {1}));  // integers are not floats
  EXPECT_TRUE(raises("%d", {true}));
  EXPECT_TRUE(raises("%s", {true}));
  EXPECT_TRUE(raises("%p", {1}));
  EXPECT_TRUE(raises("%d", {}));
  EXPECT_TRUE(raises("value %s and %s", {"a"}));
  EXPECT_TRUE(raises("%3:d", {1}));
  EXPECT_TRUE(raises("%*d", {"x", 1}));
  EXPECT_TRUE(raises("50%", {1}));
  EXPECT_TRUE(raises("%5", {1}));
  EXPECT_TRUE(raises("%k", {1}));
  EXPECT_TRUE(raises("%99999999999d", {1}));
}

// ---------------------------------------------------------------------------------------

TEST(FormatIntegers, ToText) {
  EXPECT_EQ(IntToStr(std::numeric_limits<Int64>::min()), "-9223372036854775808");
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(UIntToStr(std::numeric_limits<UInt64>::max()), "18446744073709551615");
  // The digit count is only a minimum: wider values are never cut (0xABCDEF with 2), and negative
  // values print as 64-bit two's complement.
  EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0xABCDEFu, 2), "ABCDEF");
  EXPECT_EQ(IntToHex(0, 0), "0");
  EXPECT_EQ(IntToHex(std::numeric_limits<UInt64>::max(), 1), "FFFFFFFFFFFFFFFF");
}

TEST(FormatIntegers, StrToIntTable) {
  struct TCase {
    const char* Text;
    Integer Expected;
  };
  // Accepted forms include leading spaces, a sign, '$' or "0x"/"0X" hex, and leading zeros. Hex
  // text fills 32 bits and is read back as signed, so "$FFFFFFFF" is -1 and "$80000000" is
  // INT32_MIN, while a minus before '$' negates the hex value.
  const TCase valid[] = {
      {"0", 0},           {"  12", 12},     {"+7", 7},         {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},            {"$FF", 255},      {"0x1f", 31},
      {"0X1F", 31},       {"$FFFFFFFF", -1}, {"$80000000", INT32_MIN},
      {"-$10", -16},      {"007", 7},
  };
  for (const auto& c : valid) {
    Integer v = 0;
    EXPECT_TRUE(TryStrToInt(c.Text, v)) << c.Text;
    EXPECT_EQ(v, c.Expected) << c.Text;
    EXPECT_EQ(StrToInt(c.Text), c.Expected) << c.Text;
  }
  // Rejected: empty or blank text, values outside 32-bit range in decimal or hex, trailing spaces
  // or letters, fractions, exponents, doubled or spaced signs, a sign after '$', and a hex prefix
  // with no digits.
  const char* invalid[] = {"",    " ",   "2147483648", "-2147483649", "12a", "12 ",  "a12",
                           "$",   "0x",  "$100000000", "1.0",         "- 5", "+-5",  "--5",
                           "1e3", "$-1", "99999999999999999999999"};
  for (const char* text : invalid) {
    // A failed TryStrToInt must leave the output untouched, so it starts at a sentinel the parse
    // would not produce.
    Integer v = 123;
    EXPECT_FALSE(TryStrToInt(text, v)) << text;
    EXPECT_EQ(v, 123) << text;
    EXPECT_THROW(StrToInt(text), EConvertError) << text;
    // StrToIntDef returns the default instead of raising.
    EXPECT_EQ(StrToIntDef(text, -5), -5) << text;
  }
  try {
    StrToInt("12a");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'12a' is not a valid integer value");
  }
}

TEST(FormatIntegers, SixtyFourBitForms) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  // 64-bit hex wraps the same way, so sixteen F's read as -1 and seventeen digits overflow.
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(StrToInt64(" 4294967296"), 4294967296LL);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_THROW(StrToInt64("$10000000000000000"), EConvertError);
  EXPECT_EQ(StrToInt64Def("x", 9), 9);
  EXPECT_EQ(StrToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(StrToUInt64("0xFF"), 255u);
  UInt64 u = 0;
  // The unsigned parser takes the full 64-bit range but rejects anything above UINT64_MAX and any
  // negative value.
  EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
  EXPECT_FALSE(TryStrToUInt64("-1", u));
}

// ---------------------------------------------------------------------------------------

TEST(FormatStrToFloat, ValidTable) {
  // Accepted: surrounding spaces, a bare sign, a missing integer or fraction part, and e/E
  // exponents with an optional sign. Underflow to zero is accepted ("1e-400"), as is any exponent
  // on a zero mantissa. Long digit strings round to the nearest double.
  const std::pair<const char*, double> valid[] = {
      {"1.5", 1.5},      {"  -2.25  ", -2.25}, {"+3", 3},        {"1.", 1},
      {".5", 0.5},       {"1e3", 1000},        {"1E+3", 1000},   {"2.5e-3", 0.0025},
      {"0", 0},          {"0.1", 0.1},         {"1e-400", 0},    {"0.000e999999999999", 0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const auto& [text, expected] : valid) {
    double v = -1;
    EXPECT_TRUE(TryStrToFloat(text, v)) << text;
    EXPECT_EQ(v, expected) << text;
    EXPECT_EQ(StrToFloat(text), expected) << text;
  }
  // "-0" keeps its sign bit, which EXPECT_EQ could not see since -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(StrToFloat("-0")));
  EXPECT_EQ(StrToFloat("1,5", CommaSettings()), 1.5);
  EXPECT_EQ(StrToFloatDef("x", 2.5), 2.5);

  float f = 0;
  EXPECT_TRUE(TryStrToFloat("0.1", f));
  EXPECT_EQ(f, 0.1f);
  // The float overload rejects text beyond float range, in either sign, instead of returning
  // infinity.
  EXPECT_TRUE(TryStrToFloat("3.4e38", f));
  EXPECT_FALSE(TryStrToFloat("1e39", f));
  EXPECT_FALSE(TryStrToFloat("-1e39", f));
}

TEST(FormatStrToFloat, InvalidTable) {
  // Rejected: group separators, incomplete exponents, special-value names, embedded spaces, hex,
  // overflow to infinity, a lone point or sign, and a second point.
  const char* invalid[] = {"",    ".",   " ",     "1,5",  "1,000", "1e",   "1e+", "e5",  "INF", "NAN",
                           "inf", "1.5x", "--1",  "1 2",  "0x10",  "1e400", "-1e400", ".e1", "+", "1..2"};
  for (const char* text : invalid) {
    double v = 7;
    EXPECT_FALSE(TryStrToFloat(text, v)) << text;
    EXPECT_EQ(v, 7) << text;
    EXPECT_THROW(StrToFloat(text), EConvertError) << text;
  }
  double v = 0;
  // With ',' as decimal separator, '.' is no longer accepted.
  EXPECT_FALSE(TryStrToFloat("1.5", v, CommaSettings()));
  try {
    StrToFloat("1,5");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'1,5' is not a valid floating point value");
  }
}

TEST(FormatBool, TextForms) {
  // BoolToStr gives "-1"/"0" unless words are asked for; StrToBool accepts the words in any case
  // and any numeric text, where nonzero means true.
  EXPECT_EQ(BoolToStr(true), "-1");
  EXPECT_EQ(BoolToStr(false), "0");
  EXPECT_EQ(BoolToStr(true, true), "True");
  EXPECT_EQ(BoolToStr(false, true), "False");
  const std::pair<const char*, bool> valid[] = {{"TRUE", true}, {"false", false}, {"0", false},
                                                {"-1", true},   {"2.5", true},    {"True", true}};
  for (const auto& [text, expected] : valid) EXPECT_EQ(StrToBool(text), expected) << text;
  bool b = false;
  EXPECT_FALSE(TryStrToBool("yes", b));
  try {
    StrToBool("yes");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'yes' is not a valid boolean value");
  }
}

// ---------------------------------------------------------------------------------------

TEST(FormatRounding, RoundHalfToEvenTable) {
  // Round is half-to-even: ties go to the even neighbour in both signs, while 0.49999999999999994,
  // just below 0.5, rounds down normally; values beyond 2^52 are already whole and pass through
  // unchanged.
  const std::pair<double, Int64> cases[] = {
      {2.5, 2},   {3.5, 4},   {-2.5, -2},  {-3.5, -4}, {0.5, 0},
      {1.5, 2},   {-0.5, 0},  {2.4, 2},    {2.6, 3},   {-2.6, -3},
      {0.49999999999999994, 0},            {4503599627370497.0, 4503599627370497},
      {1E18, 1000000000000000000},         {-9223372036854775808.0, INT64_MIN},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(Round(value), expected) << value;
}

TEST(FormatRounding, TruncCeilFloorFrac) {
  // Trunc goes toward zero, Ceil up and Floor down, while Frac keeps the sign of its argument.
  EXPECT_EQ(Trunc(-2.7), -2);
  EXPECT_EQ(Trunc(2.7), 2);
  EXPECT_EQ(Ceil(-2.7), -2);
  EXPECT_EQ(Ceil(2.1), 3);
  EXPECT_EQ(Floor(-2.7), -3);
  EXPECT_EQ(Floor(2.7), 2);
  EXPECT_EQ(Frac(-2.75), -0.75);
  EXPECT_EQ(Frac(2.75), 0.75);
}

TEST(FormatRounding, OutOfRangeRaises) {
  // Each value is NaN, infinite or outside Int64: 2^63 is one past INT64_MAX, whereas -2^63 in the
  // table above is INT64_MIN itself.
  const double bad[] = {kNaN, kInf, -kInf, 1E19, -1E19, 9223372036854775808.0};
  for (double v : bad) {
    EXPECT_THROW(Round(v), EInvalidOperation) << v;
    EXPECT_THROW(Trunc(v), EInvalidOperation) << v;
    EXPECT_THROW(Ceil(v), EInvalidOperation) << v;
    EXPECT_THROW(Floor(v), EInvalidOperation) << v;
  }
  // If Round does not throw, the message check is skipped; the loop above already demands the
  // throw.
  try {
    Round(kNaN);
  } catch (const EInvalidOperation& e) {
    EXPECT_EQ(e.Message(), "Invalid floating point operation");
  }
}

// ---------------------------------------------------------------------------------------

TEST(FormatDates, EncodeDecode) {
  // Serial day 0 is the epoch date, earlier days are negative, and the time of day is the
  // fraction, so six hours is 0.25.
  EXPECT_EQ(EncodeDate(1899, 12, 30).Value, 0);
  EXPECT_EQ(EncodeDate(1899, 12, 29).Value, -1);
  EXPECT_EQ(EncodeDate(1970, 1, 1).Value, 25569);
  EXPECT_EQ(EncodeDate(2000, 1, 1).Value, 36526);
  EXPECT_EQ(EncodeDate(2026, 12, 13).Value, 46369);
  EXPECT_EQ(EncodeDate(2024, 2, 29).Value, 45351);
  EXPECT_EQ(EncodeTime(6, 0, 0, 0).Value, 0.25);

  Word y, m, d, h, n, s, ms;
  // For negative serials the integer part is the day and the fraction still counts forward as
  // time: -1.25 is day -1 at 06:00, not day -2 at 18:00.
  DecodeDate(TDateTime(-1.25), y, m, d);  // negative: day -1, time 0.25
  DecodeTime(TDateTime(-1.25), h, n, s, ms);
  EXPECT_EQ(std::vector<int>({y, m, d, h, n, s, ms}), std::vector<int>({1899, 12, 29, 6, 0, 0, 0}));
  TDateTime t(EncodeDate(2026, 12, 13) + EncodeTime(14, 5, 9, 123));
  DecodeDate(t, y, m, d);
  DecodeTime(t, h, n, s, ms);
  EXPECT_EQ(std::vector<int>({y, m, d, h, n, s, ms}), std::vector<int>({2026, 12, 13, 14, 5, 9, 123}));
  // A time just short of midnight rounds to the next day.
  DecodeDate(TDateTime(EncodeDate(2000, 12, 31) + 0.9999999999), y, m, d);
  DecodeTime(TDateTime(EncodeDate(2000, 12, 31) + 0.9999999999), h, n, s, ms);
  EXPECT_EQ(std::vector<int>({y, m, d, h, n, s, ms}), std::vector<int>({2001, 1, 1, 0, 0, 0, 0}));

  // NaN and serials far outside the encodable year range raise.
  EXPECT_THROW(DecodeDate(TDateTime(kNaN), y, m, d), EConvertError);
  EXPECT_THROW(DecodeDate(TDateTime(1E10), y, m, d), EConvertError);
}

TEST(FormatDates, InvalidEncodeRaises) {
  // Rejected: a leap day in a non-leap year, year 0 or above 9999, month 0 or 13, and a 31st in a
  // 30-day month.
  const Word dates[][3] = {{2023, 2, 29}, {0, 1, 1}, {2024, 13, 1}, {2024, 0, 1}, {2024, 4, 31}, {10000, 1, 1}};
  for (const auto& dt : dates) {
    try {
      EncodeDate(dt[0], dt[1], dt[2]);
      ADD_FAILURE() << dt[0] << "-" << dt[1] << "-" << dt[2];
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
  }
  // Each field is one past its maximum.
  const Word times[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}};
  for (const auto& tm : times) {
    try {
      EncodeTime(tm[0], tm[1], tm[2], tm[3]);
      ADD_FAILURE() << tm[0];
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
  }
}

TEST(FormatDates, FormatDateTimeTable) {
  const TDateTime afternoon(EncodeDate(2026, 12, 13) + EncodeTime(14, 5, 9, 123));
  const TDateTime morning(EncodeDate(2026, 1, 2) + EncodeTime(0, 30, 0, 0));
  struct TCase {
    const char* Format;
    TDateTime Value;
    const char* Expected;
  };
  // d/dd give day numbers and ddd/dddd day names; ddddd and dddddd give the short and long date
  // forms. m means minute right after h and month otherwise. am/pm and A/P keep the pattern's case
  // and switch to a 12-hour clock that shows hour 0 as 12. Quoted pieces are copied, so two
  // adjacent quotes yield "oclock". "c" adds the time only for a nonzero fraction, and z prints
  // milliseconds unpadded.
  const TCase cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", afternoon, "2026-12-13 14:05:09.123"},
      {"d/m/yy", afternoon, "13/12/26"},
      {"dd.mm.yyyy", morning, "02.01.2026"},
      {"ddd, mmm d", afternoon, "Sun, Dec 13"},
      {"dddd mmmm", afternoon, "Sunday December"},
      {"h:mm am/pm", afternoon, "2:05 pm"},  // "m" after "h" is the minute
      {"hh:mm A/P", afternoon, "02:05 P"},
      {"h AMPM", morning, "12 AM"},
      {"h AM/PM", TDateTime(EncodeDate(2026, 1, 2) + 0.5), "12 PM"},
      {"'at' h 'o''clock'", afternoon, "at 14 oclock"},
      {"\"y\"yyyy", afternoon, "y2026"},
      {"c", afternoon, "12/13/2026 2:05:09 PM"},
      {"c", EncodeDate(2026, 12, 13), "12/13/2026"},
      {"ddddd", afternoon, "12/13/2026"},
      {"dddddd", afternoon, "Sunday, December 13, 2026"},
      {"t", afternoon, "2:05 PM"},
      {"tt", morning, "12:30:00 AM"},
      {"z", morning, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Format, c.Value), c.Expected) << c.Format;

  EXPECT_EQ(DateTimeToStr(afternoon), "12/13/2026 2:05:09 PM");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 12, 13)), "12/13/2026");
  // Invariant settings use a 24-hour long time, as CreateAndInvariant checks.
  EXPECT_EQ(DateTimeToStr(afternoon, TFormatSettings::Invariant()), "12/13/2026 14:05:09");
  TFormatSettings dotted;
  dotted.DateSeparator = '-';
  dotted.TimeSeparator = '.';
  // '/' and ':' in the pattern are replaced by the settings' date and time separators.
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn", afternoon, dotted), "2026-12-13 14.05");
}

TEST(FormatDates, UnixTime) {
  // Unix seconds are (serial - 25569) * 86400, since 25569 is the serial of the Unix epoch, as
  // EncodeDecode checks.
  EXPECT_EQ(DateTimeToUnix(EncodeDate(1970, 1, 1)), 0);
  EXPECT_EQ(DateTimeToUnix(EncodeDate(2000, 1, 1)), 946684800);
  EXPECT_EQ(UnixToDateTime(946684800 + 3661).Value, (EncodeDate(2000, 1, 1) + EncodeTime(1, 1, 1, 0)));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", UnixToDateTime(-1)), "1969-12-31 23:59:59");
  // Before 1899-12-30 the fraction still counts forward from the day's start.
  const Int64 early = (-1 - 25569) * Int64{86400} + 21600;
  EXPECT_EQ(DateTimeToUnix(TDateTime(-1.25)), early);
  EXPECT_EQ(UnixToDateTime(early).Value, -1.25);
  const Int64 now = DateTimeToUnix(Now());
  // Now is local time while std::time is UTC, so only a loose two-day bound holds across time
  // zones.
  EXPECT_LT(std::llabs(now - static_cast<Int64>(std::time(nullptr))), 2 * 86400);  // local time zone
}

TEST(FormatSettings, CreateAndInvariant) {
  // Create builds settings from a locale name; the global FormatSettings is also expected to use
  // '.' as its decimal separator.
  TFormatSettings us = TFormatSettings::Create("en-US");
  EXPECT_EQ(us.DecimalSeparator, '.');
  EXPECT_EQ(us.ThousandSeparator, ',');
  EXPECT_EQ(us.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(us.LongTimeFormat, "h:nn:ss AMPM");
  EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
  TFormatSettings inv = TFormatSettings::Invariant();
  EXPECT_EQ(inv.DecimalSeparator, '.');
  EXPECT_EQ(inv.ShortDateFormat, "MM/dd/yyyy");
  EXPECT_EQ(inv.LongTimeFormat, "HH:mm:ss");
}
