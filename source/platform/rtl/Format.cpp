/*
 * Converts numbers and dates to and from text and expands Format-style templates, using a
 * TFormatSettings the caller passes in. Float output first goes through ToDecimal, which rounds
 * the exact decimal value of a double half away from zero into a TDecimal of digit characters; the
 * General, Exponent, Fixed and Currency layouts and FormatFloat's pattern sections (ParsePattern,
 * then FormatSection) only arrange those digits. Text is read back by ParseInteger and ParseFloat,
 * which the Try forms return as a flag, the StrTo forms raise EConvertError on, and the Def forms
 * replace with a default. Dates are serial day numbers with the time in the fraction; Decode
 * splits them through civil-day arithmetic and AppendDateTime walks a date format, recursing into
 * the settings' own formats.
 */
#include "rtl/Format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

#include "rtl/Exceptions.h"

namespace rtl {

// Every locale name yields the same default-constructed settings, so the global FormatSettings
// below is just the defaults.
TFormatSettings TFormatSettings::Create(const std::string& /*ALocaleName*/) {
  // The engine only formats for en-US, which is what the defaults describe.
  return TFormatSettings();
}

// Starts from the defaults and replaces only the date and time patterns, the currency sign and its
// layouts.
TFormatSettings TFormatSettings::Invariant() {
  TFormatSettings s;
  s.ShortDateFormat = "MM/dd/yyyy";
  s.LongDateFormat = "dddd, dd MMMM yyyy";
  s.ShortTimeFormat = "HH:mm";
  s.LongTimeFormat = "HH:mm:ss";
  s.CurrencyString = "\xC2\xA4";  // the generic currency sign
  // Index 0 of kPositive in CurrencyFormat, "$1": the sign right before the number; NegCurrFormat
  // 1 picks "-$1".
  s.CurrencyFormat = 0;
  s.NegCurrFormat = 1;
  return s;
}

TFormatSettings FormatSettings = TFormatSettings::Create("en-US");

namespace {

// ---------------------------------------------------------------------------------------
// Decimal digits of a double
// ---------------------------------------------------------------------------------------

// Enough digits for the exact decimal value of any double (at most 767 significant digits).
constexpr int kExactPrecision = 800;
// to_chars at precision 800 writes 801 digits, so the buffers keep a few places to spare.
constexpr int kMaxDigits = kExactPrecision + 8;

// A non-negative decimal value 0.D[0]D[1]...D[Count-1] * 10^Exp, without trailing zeros.
// Count == 0 means zero.
struct TDecimal {
  // ASCII digit characters, not digit values: callers compare them with '0' and '5'.
  char D[kMaxDigits];
  int Count = 0;
  // 123.45 is held as D "12345", Count 5, Exp 3, since it is 0.12345 * 10^3.
  int Exp = 0;
};

// The digits of AValue (finite, > 0) in scientific form with APrecision digits after the
// first; returns the decimal exponent of the first digit.
int PrintDigits(double AValue, int APrecision, char* ADigits, int& ACount) {
  // Large enough for 801 digits plus the point and an exponent such as "e-324".
  char buf[kMaxDigits + 16];
  auto res = std::to_chars(buf, buf + sizeof(buf), AValue, std::chars_format::scientific, APrecision);
  ACount = 0;
  const char* p = buf;
  // Keeps only digits, so the '.' after the first digit is skipped: "6.25e-02" gives "625".
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') ADigits[ACount++] = *p;
  int exp = 0;
  // from_chars for integers accepts a '-' but not a '+', so a '+' is stepped over; "e-02" gives
  // -2.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  return exp;
}

// Whether the exact decimal value of AValue (finite, > 0, first digit at 10^AExp10) has at
// most ADigits significant digits: v = m * 2^e with m odd ends at the decimal place 10^e
// when e < 0 (m * 5^-e is odd, so no trailing zero), and is an integer otherwise.
bool FitsInDigits(double AValue, int AExp10, int ADigits) {
  // frexp gives f in [0.5, 1), so ldexp(f, 53) is the mantissa as an exact integer below 2^53.
  int ex = 0;
  double f = std::frexp(AValue, &ex);
  auto m = static_cast<UInt64>(std::ldexp(f, 53));
  // Dropping the mantissa's trailing zero bits makes m odd and moves them into the binary exponent
  // e.
  int e = ex - 53 + std::countr_zero(m);
  int lastPlace = e < 0 ? e : 0;
  // Counts places from the first digit down to the last: 0.375 = 3 * 2^-3 gives e = -3, first
  // digit at 10^-1, so -1 - (-3) + 1 = 3 digits, "375". For an integer it counts down to the units
  // place, which may overcount and only costs an extra check.
  return AExp10 - lastPlace + 1 <= ADigits;
}

// Rounds |AValue| half away from zero on its exact decimal value. AFixed: keep ANumber
// decimals, but at most ASigCap significant digits; else keep ANumber significant digits.
void ToDecimal(double AValue, bool AFixed, int ANumber, int ASigCap, TDecimal& R) {
  // Works on the magnitude; each caller writes the sign itself.
  double a = std::fabs(AValue);
  R.Count = 0;
  R.Exp = 0;
  // Zero leaves Count 0 and Exp 0, the one form every caller tests for zero.
  if (a == 0) return;

  // Returns how many significant digits survive when the first digit sits at 10^AExp10: 1234.5678
  // with two decimals keeps 3 + 1 + 2 = 6. A value below the last kept place gives 0 or less,
  // clamped to -1 so that all such values mean the same; the upper clamp keeps k an int.
  auto keep = [&](int AExp10) {
    Int64 k = AFixed ? std::min<Int64>(ASigCap, static_cast<Int64>(AExp10) + 1 + ANumber) : ANumber;
    return static_cast<int>(std::clamp<Int64>(k, -1, INT_MAX / 2));
  };

  // Short print first; the exact print only when the short one cannot decide the rounding.
  int precision = AFixed ? 30 : std::max(ANumber + 4, 20);
  // Only the exact print may use the full precision; the check below relies on precision <
  // kExactPrecision to tell a short print.
  if (precision > kExactPrecision) precision = kExactPrecision;
  int count = 0;
  int exp10 = PrintDigits(a, precision, R.D, count);
  int k = keep(exp10);
  // When the value fits in the printed digits, they are already exact and the rounding can be done
  // on them directly.
  if (k >= 0 && precision < kExactPrecision && !FitsInDigits(a, exp10, count)) {
    // The printed digits were rounded at the last one. The digit at k is exact unless that
    // rounding carried into it, which leaves only zeros behind it.
    bool sure = false;
    // 1.005 is stored as 1.00499999999999989..., and the nonzero digits after '4' show the print's
    // own rounding did not reach it, so two decimals round down to 1.00.
    for (int i = k + 1; i < count && !sure; ++i) sure = R.D[i] != '0';
    if (!sure) {
      // Only now is the costly 800-digit print made; its exponent can differ by one from the short
      // print's after a carry, so k is worked out again.
      exp10 = PrintDigits(a, kExactPrecision, R.D, count);
      k = keep(exp10);
    }
  }
  // k == -1 means the value is below 10^-(ANumber+1), less than half the last kept place: 0.0006
  // at two decimals rounds to zero.
  if (k < 0) return;  // below half a unit of the last kept place
  // Exp is one more than the first digit's power because TDecimal reads as 0.D.
  R.Exp = exp10 + 1;
  if (k < count) {
    // The first dropped digit decides, half away from zero: 0.125, exact in binary, at two
    // decimals sees '5' and becomes 0.13.
    bool up = R.D[k] >= '5';
    count = k;
    if (up) {
      // The carry runs over trailing 9s: 9.96 at one decimal keeps "99", both become zero, and the
      // result is "1" with Exp raised from 1 to 2, that is 10.0.
      int i = count - 1;
      while (i >= 0 && R.D[i] == '9') --i;
      // k == 0 also lands here when rounding up: 0.006 at two decimals has no kept digits, so it
      // becomes "1" with Exp -1, which is 0.01.
      if (i < 0) {
        R.D[0] = '1';
        count = 1;
        ++R.Exp;
      } else {
        ++R.D[i];
        count = i + 1;
      }
    }
  }
  while (count > 0 && R.D[count - 1] == '0') --count;
  // Trailing zeros were stripped just above, keeping TDecimal free of them.
  R.Count = count;
  // Rounding can leave no digits, as 0.004 at two decimals does; Exp is reset so zero has a single
  // form.
  if (count == 0) R.Exp = 0;
}

// Positions before the first digit or past Count read as '0', which gives the leading zeros of
// 0.05 and the padding decimals of fixed output.
char DigitAt(const TDecimal& R, Int64 APos) {
  return APos >= 0 && APos < R.Count ? R.D[APos] : '0';
}

// A separator goes after a digit whenever the digits left to its right are a nonzero multiple of
// three: "1234567" becomes "1,234,567"; a '\0' separator turns grouping off.
void AppendGrouped(std::string& AOut, std::string_view ADigits, char ASeparator) {
  for (size_t i = 0; i < ADigits.size(); ++i) {
    AOut += ADigits[i];
    size_t rest = ADigits.size() - i - 1;
    if (ASeparator && rest > 0 && rest % 3 == 0) AOut += ASeparator;
  }
}

// The digits left of the point: D "12" with Exp 4 gives "1200"; a value below 1 gives "0".
std::string IntegerDigits(const TDecimal& R) {
  if (R.Exp <= 0) return "0";
  std::string s(R.D, std::min(R.Count, R.Exp));
  s.append(static_cast<size_t>(std::max(0, R.Exp - R.Count)), '0');
  return s;
}

// AExp -5 with AMinDigits 3 gives "-005"; APlus makes a positive exponent show "+".
void AppendExponent(std::string& AOut, int AExp, bool APlus, int AMinDigits) {
  if (AExp < 0)
    AOut += '-';
  else if (APlus)
    AOut += '+';
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::abs(AExp));
  int n = static_cast<int>(res.ptr - buf);
  if (n < AMinDigits) AOut.append(static_cast<size_t>(AMinDigits - n), '0');
  AOut.append(buf, res.ptr);
}

// NaN gets no sign and infinities keep theirs; the caller's output is replaced, not appended to.
bool SpecialValue(double AValue, std::string& AOut) {
  if (std::isnan(AValue)) {
    AOut = "NAN";
    return true;
  }
  if (std::isinf(AValue)) {
    AOut = AValue < 0 ? "-INF" : "INF";
    return true;
  }
  return false;
}

// Rounds to APrecision significant digits and drops trailing zeros.
std::string GeneralFormat(double AValue, int APrecision, int AExpDigits, const TFormatSettings& S) {
  std::string out;
  if (SpecialValue(AValue, out)) return out;
  if (std::signbit(AValue)) out += '-';
  TDecimal r;
  ToDecimal(AValue, false, APrecision, 0, r);
  if (r.Count == 0) {
    out += '0';
    return out;
  }
  // Plain notation while the first digit is between 10^-5 and 10^(APrecision-1): at 15 digits
  // 0.00001 stays plain, 0.000001 becomes "1E-6" and 1e15 becomes "1E15".
  if (r.Exp <= APrecision && r.Exp >= -4) {
    out += IntegerDigits(r);
    if (r.Count > r.Exp) {
      out += S.DecimalSeparator;
      // The zeros between the point and the first digit: 0.00123 has Exp -2, giving "0." + "00" +
      // "123".
      for (int i = std::min(r.Exp, 0); i < 0; ++i) out += '0';
      out.append(r.D + std::max(r.Exp, 0), r.D + r.Count);
    }
  } else {
    // One digit before the point; the exponent has no '+' and AExpDigits is its minimum width, so
    // 1.5e20 at 0 gives "1.5E20".
    out += r.D[0];
    if (r.Count > 1) {
      out += S.DecimalSeparator;
      out.append(r.D + 1, r.D + r.Count);
    }
    out += 'E';
    AppendExponent(out, r.Exp - 1, false, AExpDigits);
  }
  return out;
}

// Unlike the general form, always shows APrecision significant digits and a signed exponent:
// 1234.5 at precision 3 with three exponent digits gives "1.23E+003", and zero gives "0.00E+000".
std::string ExponentFormat(double AValue, int APrecision, int AExpDigits, const TFormatSettings& S) {
  std::string out;
  if (SpecialValue(AValue, out)) return out;
  TDecimal r;
  ToDecimal(AValue, false, APrecision, 0, r);
  // A minus only for a value that did not round to zero, so -0.0 prints without one.
  if (AValue < 0 && r.Count > 0) out += '-';
  out += DigitAt(r, 0);
  if (APrecision > 1) {
    out += S.DecimalSeparator;
    for (int i = 1; i < APrecision; ++i) out += DigitAt(r, i);
  }
  out += 'E';
  AppendExponent(out, r.Count > 0 ? r.Exp - 1 : 0, true, AExpDigits);
  return out;
}

// Fixed notation with ADigits decimals; AGroup adds thousands separators. ASigCap limits the
// significant digits (FloatToStrF's precision); values with more integer digits than that
// switch to scientific notation.
std::string FixedFormat(double AValue, int ASigCap, int ADigits, bool AGroup, bool AWithSign,
                        const TFormatSettings& S, bool* AIsZero = nullptr) {
  // Fixed notation: 1234.5678 with ASigCap 6 and four decimals keeps "123457" and prints
  // "1234.5700".
  std::string out;
  if (SpecialValue(AValue, out)) return out;
  TDecimal r;
  ToDecimal(AValue, true, ADigits, ASigCap, r);
  // The integer part alone needs more digits than ASigCap allows: 1e20 with precision 15 has Exp
  // 21 and prints as "1.00000000000000E+020".
  if (r.Exp > ASigCap) return ExponentFormat(AWithSign ? AValue : std::fabs(AValue), ASigCap, 3, S);
  // CurrencyFormat uses this to choose the positive layout for amounts that round to zero.
  if (AIsZero) *AIsZero = r.Count == 0;
  // No minus for a negative value that rounds away: -0.001 at two decimals prints "0.00".
  if (AWithSign && AValue < 0 && r.Count > 0) out += '-';
  std::string intDigits = IntegerDigits(r);
  AppendGrouped(out, intDigits, AGroup ? S.ThousandSeparator : '\0');
  if (ADigits > 0) {
    out += S.DecimalSeparator;
    // Decimals are read by position from Exp onward: 0.05 has D "5" and Exp -1, so positions -1
    // and 0 give "05".
    for (int i = 0; i < ADigits; ++i) out += DigitAt(r, static_cast<Int64>(r.Exp) + i);
  }
  return out;
}

// The number comes out unsigned and grouped; the settings' layout tables then place the currency
// string and the sign.
std::string CurrencyFormat(double AValue, int ASigCap, int ADigits, const TFormatSettings& S) {
  // NaN and infinities come back as the bare "NAN", "INF" or "-INF" text, with no currency string.
  if (std::isnan(AValue) || std::isinf(AValue)) return FixedFormat(AValue, ASigCap, ADigits, true, true, S);
  bool zero = false;
  std::string number = FixedFormat(AValue, ASigCap, ADigits, true, false, S, &zero);
  // '$' stands for the currency string, '1' for the number.
  static constexpr const char* kPositive[] = {"$1", "1$", "$ 1", "1 $"};
  // With NegCurrFormat 0 and a currency string "$", -5 at two decimals gives "($5.00)".
  static constexpr const char* kNegative[] = {"($1)", "-$1",  "$-1",  "$1-",  "(1$)",  "-1$",
                                              "1-$",  "1$-",  "-1 $", "-$ 1", "1 $-",  "$ 1-",
                                              "$ -1", "1- $", "($ 1)", "(1 $)"};
  // The remainder wraps a setting past the end of its table back into it.
  const char* layout = (AValue < 0 && !zero) ? kNegative[S.NegCurrFormat % 16] : kPositive[S.CurrencyFormat % 4];
  std::string out;
  for (const char* p = layout; *p; ++p) {
    if (*p == '$')
      out += S.CurrencyString;
    else if (*p == '1')
      out += number;
    else
      out += *p;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// FormatFloat patterns
// ---------------------------------------------------------------------------------------

struct TPatternToken {
  // Literal text, a '0' or '#' placeholder, the decimal point, or an exponent such as "E+00".
  enum class TKind { Literal, Digit, Point, Exponent };
  TKind Kind = TKind::Literal;
  std::string_view Text;  // Literal
  char Placeholder = 0;   // Digit: '0' or '#'
  // Set for placeholders before the first '.'.
  bool IntegerPart = false;
  char ExpChar = 'E';     // Exponent
  bool ExpPlus = false;
  // The count of '0's after "E+" or "E-", at most 4: the exponent's minimum width.
  int ExpDigits = 0;
};

struct TPattern {
  std::vector<TPatternToken> Tokens;
  // In "#,##0.00": four integer placeholders ('#', '#', '#', '0'), one of them required, two
  // decimal placeholders, both required, and grouping on.
  int IntPlaceholders = 0;
  // Counted from the first integer '0' to the point: every placeholder right of that zero always
  // shows a digit.
  int IntRequired = 0;
  int DecPlaceholders = 0;
  // The position of the last decimal '0': in "0.0#" it is 1, so one decimal always shows and the
  // second only when nonzero.
  int DecRequired = 0;
  bool Group = false;
  bool Scientific = false;
};

// One pass over a single section; quoted text becomes literals and only the first point and the
// first exponent take effect.
TPattern ParsePattern(std::string_view ASection) {
  TPattern p;
  bool seenPoint = false;
  int firstIntZero = -1;
  size_t i = 0;
  const size_t n = ASection.size();
  auto literal = [&](std::string_view AText) {
    if (AText.empty()) return;
    TPatternToken t;
    t.Text = AText;
    p.Tokens.push_back(t);
  };
  while (i < n) {
    char c = ASection[i];
    if (c == '\'' || c == '"') {
      size_t close = ASection.find(c, i + 1);
      // An unclosed quote runs to the end of the section, and all of it becomes literal text.
      if (close == std::string_view::npos) close = n;
      literal(ASection.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if ((c == '0' || c == '#') && p.Scientific) {
      ++i;  // placeholders after the exponent have nothing to show
    } else if (c == '0' || c == '#') {
      TPatternToken t;
      t.Kind = TPatternToken::TKind::Digit;
      t.Placeholder = c;
      t.IntegerPart = !seenPoint;
      if (t.IntegerPart) {
        // firstIntZero records how many integer placeholders came before the first '0'.
        if (c == '0' && firstIntZero < 0) firstIntZero = p.IntPlaceholders;
        ++p.IntPlaceholders;
      } else {
        ++p.DecPlaceholders;
        // Each '0' moves DecRequired up to its own position, so '#'s between zeros are required
        // too.
        if (c == '0') p.DecRequired = p.DecPlaceholders;
      }
      p.Tokens.push_back(t);
      ++i;
    } else if (c == '.' && !p.Scientific) {
      // A second '.' adds no token and is dropped.
      if (!seenPoint) {
        TPatternToken t;
        t.Kind = TPatternToken::TKind::Point;
        p.Tokens.push_back(t);
      }
      seenPoint = true;
      ++i;
    } else if (c == ',' && !p.Scientific) {
      // A ',' only switches grouping on; it never appears in the output itself, and after the
      // point it is dropped.
      if (!seenPoint) p.Group = true;
      ++i;
    } else if ((c == 'E' || c == 'e') && i + 1 < n && (ASection[i + 1] == '+' || ASection[i + 1] == '-') &&
               !p.Scientific) {
      // 'E' or 'e' counts as an exponent only with a sign after it; otherwise it is a literal
      // letter, and a later "E+" also becomes literal text.
      TPatternToken t;
      t.Kind = TPatternToken::TKind::Exponent;
      t.ExpChar = c;
      t.ExpPlus = ASection[i + 1] == '+';
      i += 2;
      while (i < n && ASection[i] == '0') {
        ++t.ExpDigits;
        ++i;
      }
      // Zeros beyond four are consumed but do not widen the exponent.
      t.ExpDigits = std::min(t.ExpDigits, 4);
      p.Tokens.push_back(t);
      p.Scientific = true;
    } else {
      size_t start = i;
      ++i;
      literal(ASection.substr(start, 1));
    }
  }
  // "##0" gives 3 - 2 = 1 required digit; a pattern without integer zeros requires none.
  if (firstIntZero >= 0) p.IntRequired = p.IntPlaceholders - firstIntZero;
  // Grouping never applies to scientific output, even with a ',' before the exponent.
  if (p.Scientific) p.Group = false;
  return p;
}

// Formats |AValue| with one section; returns false when the rounded value is zero.
bool FormatSection(const TPattern& P, double AValue, const TFormatSettings& S, std::string& AOut) {
  // Works on the magnitude only; FormatFloat adds the sign or picks the section that shows it.
  TDecimal r;
  std::string intDigits;
  std::string decDigits;
  int exponent = 0;
  if (P.Scientific) {
    // The digits before the exponent; a pattern with no placeholders at all still shows one.
    int intCount = P.IntPlaceholders + P.DecPlaceholders == 0 ? 1 : P.IntPlaceholders;
    ToDecimal(AValue, false, intCount + P.DecPlaceholders, 0, r);
    // The exponent makes the first intCount digits the integer part: 1234.5 with "0.00E+00" keeps
    // "123", Exp 4, exponent 3, giving "1.23E+03".
    exponent = r.Count > 0 ? r.Exp - intCount : 0;
    for (int i = 0; i < intCount; ++i) intDigits += DigitAt(r, i);
    // Only a zero value produces leading zeros here; they collapse to a single '0', which
    // IntRequired may pad back out.
    size_t nz = intDigits.find_first_not_of('0');
    intDigits.erase(0, std::min(nz, intDigits.size() - 1));
    for (int i = 0; i < P.DecPlaceholders; ++i) decDigits += DigitAt(r, intCount + i);
  } else {
    // In fixed notation only the decimal count limits the rounding.
    ToDecimal(AValue, true, P.DecPlaceholders, INT_MAX, r);
    // Values below 1 have no integer digits at all, so "#.##" formats 0.5 as ".5".
    if (r.Exp > 0) intDigits = IntegerDigits(r);
    for (int i = 0; i < P.DecPlaceholders; ++i) decDigits += DigitAt(r, static_cast<Int64>(r.Exp) + i);
  }
  // Pads to the required integer digits: 5 with "000" gives "005".
  if (static_cast<int>(intDigits.size()) < P.IntRequired)
    intDigits.insert(0, static_cast<size_t>(P.IntRequired) - intDigits.size(), '0');
  while (static_cast<int>(decDigits.size()) > P.DecRequired && decDigits.back() == '0') decDigits.pop_back();

  // Grouping in emitInt counts from the end of all integer digits, so it stays correct when one
  // placeholder emits several digits.
  const int len = static_cast<int>(intDigits.size());
  const char sep = P.Group ? S.ThousandSeparator : '\0';
  auto emitInt = [&](int AFrom, int ATo) {
    for (int idx = std::max(AFrom, 0); idx < ATo; ++idx) {
      AOut += intDigits[idx];
      int rest = len - idx - 1;
      if (sep && rest > 0 && rest % 3 == 0) AOut += sep;
    }
  };

  // Without integer placeholders the integer digits go where the point (or the exponent) is.
  size_t slot = SIZE_MAX;
  // Without integer placeholders the integer digits still appear, in front of the first point or
  // exponent, or at the end when neither exists.
  if (P.IntPlaceholders == 0) {
    slot = P.Tokens.size();
    for (size_t t = 0; t < P.Tokens.size(); ++t)
      if (P.Tokens[t].Kind == TPatternToken::TKind::Point || P.Tokens[t].Kind == TPatternToken::TKind::Exponent) {
        slot = t;
        break;
      }
  }
  int intIndex = 0;
  int decIndex = 0;
  // Runs one step past the last token so that a slot at the end is still filled.
  for (size_t t = 0; t <= P.Tokens.size(); ++t) {
    if (t == slot) emitInt(0, len);
    if (t == P.Tokens.size()) break;
    const TPatternToken& tok = P.Tokens[t];
    switch (tok.Kind) {
      case TPatternToken::TKind::Literal:
        AOut += tok.Text;
        break;
      case TPatternToken::TKind::Digit:
        if (tok.IntegerPart) {
          // Right-aligned: extra leading digits all go to the first placeholder.
          int end = len - P.IntPlaceholders + intIndex + 1;
          // For "00" and digits "12345", the first placeholder emits digits 0..3 ("1234") and the
          // second digit 4; for "###" and "7", the first two emit nothing and the third emits "7".
          emitInt(intIndex == 0 ? 0 : end - 1, end);
          ++intIndex;
        } else {
          // Optional decimals trimmed above emit nothing.
          if (decIndex < static_cast<int>(decDigits.size())) AOut += decDigits[decIndex];
          ++decIndex;
        }
        break;
      case TPatternToken::TKind::Point:
        // The separator appears only when some decimal digit follows.
        if (!decDigits.empty()) AOut += S.DecimalSeparator;
        break;
      case TPatternToken::TKind::Exponent:
        AOut += tok.ExpChar;
        AppendExponent(AOut, exponent, tok.ExpPlus, tok.ExpDigits);
        break;
    }
  }
  // Decided from the rounded digits, so 0.004 with "0.00" counts as zero.
  return r.Count > 0;
}

// ---------------------------------------------------------------------------------------
// Integers
// ---------------------------------------------------------------------------------------

std::string HexDigits(UInt64 AValue, int AMinDigits) {
  // Holds 16 hex digits, the most a 64-bit value needs.
  char buf[24];
  // to_chars writes lowercase hex; the loop below turns the letters to upper case.
  auto res = std::to_chars(buf, buf + sizeof(buf), AValue, 16);
  std::string out;
  int n = static_cast<int>(res.ptr - buf);
  // A larger request is cut to 64, so no call pads beyond 64 characters.
  AMinDigits = std::clamp(AMinDigits, 0, 64);
  if (n < AMinDigits) out.append(static_cast<size_t>(AMinDigits - n), '0');
  // The two's complement bits are shown as they are: IntToHex of Int64 -1 gives sixteen 'F's.
  for (const char* p = buf; p < res.ptr; ++p) out += static_cast<char>(*p >= 'a' ? *p - 'a' + 'A' : *p);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses the integer syntax; AMagnitude is the absolute value. AHex tells whether it was hex.
bool ParseInteger(std::string_view AText, bool& ANegative, UInt64& AMagnitude, bool& AHex) {
  // Leading spaces and tabs are skipped, trailing ones are not, since the number must reach the
  // end of the text.
  size_t i = 0;
  while (i < AText.size() && IsBlank(AText[i])) ++i;
  ANegative = false;
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) {
    ANegative = AText[i] == '-';
    ++i;
  }
  AHex = false;
  // "$1F" and "0x1F" both read as hex 31, after an optional sign: " -$1F" is negative with
  // magnitude 31.
  if (i < AText.size() && AText[i] == '$') {
    AHex = true;
    ++i;
  } else if (i + 1 < AText.size() && AText[i] == '0' && (AText[i + 1] == 'x' || AText[i + 1] == 'X')) {
    AHex = true;
    i += 2;
  }
  // A sign or prefix with no digits after it fails.
  if (i >= AText.size()) return false;
  const char* first = AText.data() + i;
  const char* last = AText.data() + AText.size();
  // from_chars takes no sign or prefix of its own here, so any such character is an error.
  if (*first == '+' || *first == '-') return false;
  // from_chars takes either letter case in hex.
  auto res = std::from_chars(first, last, AMagnitude, AHex ? 16 : 10);
  // Fails on trailing characters and on magnitudes past UInt64, which from_chars reports as out of
  // range.
  return res.ec == std::errc() && res.ptr == last;
}

[[noreturn]] void RaiseInteger(std::string_view AText) {
  throw EConvertError("'" + std::string(AText) + "' is not a valid integer value");
}

[[noreturn]] void RaiseFloat(std::string_view AText) {
  throw EConvertError("'" + std::string(AText) + "' is not a valid floating point value");
}

[[noreturn]] void RaiseFormat(std::string_view AFormat) {
  throw EConvertError("Format '" + std::string(AFormat) + "' invalid or incompatible with argument");
}

[[noreturn]] void RaiseInvalidOp() { throw EInvalidOperation("Invalid floating point operation"); }

// ---------------------------------------------------------------------------------------
// Floats from text
// ---------------------------------------------------------------------------------------

template <class T>
bool ParseFloat(std::string_view AText, T& AValue, const TFormatSettings& S) {
  // Blanks are trimmed from both ends, unlike ParseInteger.
  size_t b = 0;
  size_t e = AText.size();
  while (b < e && IsBlank(AText[b])) ++b;
  while (e > b && IsBlank(AText[e - 1])) --e;
  // A normalised copy with '.' so the conversion never depends on the C locale.
  char buf[128];
  // Each input character gives at most one output character, so the stack buffer fits any trimmed
  // text shorter than it and longer text uses this string.
  std::string big;
  char* out = buf;
  if (e - b + 1 > sizeof(buf)) {
    big.resize(e - b + 1);
    out = big.data();
  }
  char* start = out;
  size_t i = b;
  bool negative = false;
  if (i < e && (AText[i] == '+' || AText[i] == '-')) {
    negative = AText[i] == '-';
    // A '+' is not copied because from_chars for floats does not accept one.
    if (negative) *out++ = '-';
    ++i;
  }
  // Counts mantissa digits; none at all, as in "." or "-", fails.
  int digits = 0;
  // Decimal position of the first significant digit before the exponent, to tell an
  // overflow from an underflow.
  Int64 magnitude = 0;
  bool seenNonZero = false;
  bool seenPoint = false;
  for (; i < e; ++i) {
    char c = AText[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      if (c != '0') seenNonZero = true;
      // "123" gives 3, and "0.001" gives -2 through the zeros after the point; the exponent is
      // added later.
      if (!seenPoint && seenNonZero) ++magnitude;
      if (seenPoint && !seenNonZero) --magnitude;
      *out++ = c;
    } else if (c == S.DecimalSeparator && !seenPoint) {
      // Only the settings' separator is accepted as the point; a second one ends the digits and
      // then fails the end check.
      seenPoint = true;
      *out++ = '.';
    } else {
      // An unknown character stops the loop; it may start the exponent, otherwise the text is
      // rejected.
      break;
    }
  }
  if (digits == 0) return false;
  if (i < e && (AText[i] == 'e' || AText[i] == 'E')) {
    *out++ = 'e';
    ++i;
    // The exponent value stops growing near 10^7, far past any double's range, so long exponents
    // cannot overflow while their sign still counts.
    Int64 expValue = 0;
    bool expNegative = false;
    if (i < e && (AText[i] == '+' || AText[i] == '-')) {
      expNegative = AText[i] == '-';
      *out++ = AText[i];
      ++i;
    }
    int expDigits = 0;
    for (; i < e && AText[i] >= '0' && AText[i] <= '9'; ++i) {
      ++expDigits;
      *out++ = AText[i];
      if (expValue < 1000000) expValue = expValue * 10 + (AText[i] - '0');
    }
    if (expDigits == 0) return false;
    // Example: "1e-400" gives magnitude 1 - 400 = -399, "1e400" gives 401.
    magnitude += expNegative ? -expValue : expValue;
  }
  // Any text left after the number or exponent fails the parse.
  if (i != e) return false;
  T value{};
  auto res = std::from_chars(start, out, value);
  // from_chars reports both too-large and too-small results as out of range and leaves the value
  // untouched, so the magnitude decides which one it was.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return false;  // overflow
    // An underflow becomes a zero that keeps the text's sign.
    value = negative ? -T(0) : T(0);   // underflow
  } else if (res.ec != std::errc() || res.ptr != out) {
    return false;
  }
  AValue = value;
  return true;
}

// ---------------------------------------------------------------------------------------
// Dates
// ---------------------------------------------------------------------------------------

constexpr Int64 kMSecsPerDay = 86400000;
// The day numbers are serial days, not days since 1970; 1970-01-01 is kUnixDay.
constexpr Int64 kMinDay = -693593;   // 0001-01-01
constexpr Int64 kMaxDay = 2958465;   // 9999-12-31

// Days from 1970-01-01 in the proleptic Gregorian calendar, using years that start on March 1:
// 2000-03-01 gives era 5, day 0 of the era, 5 * 146097 - 719468 = 11017.
Int64 DaysFromCivil(Int64 y, unsigned m, unsigned d) {
  // January and February count in the previous year, so the leap day falls at the end of a year.
  y -= m <= 2;
  // Floor division by 400, so negative years fall into the right 400-year era.
  const Int64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year from March 1: months from March are numbered 0 to 11, and (153 * month +
  // 2) / 5 gives the days before that month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<Int64>(doe) - 719468;
}

// The inverse of DaysFromCivil: 11017 gives 2000-03-01.
void CivilFromDays(Int64 z, Int64& y, unsigned& m, unsigned& d) {
  z += 719468;
  const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections for 4-, 100- and 400-year leap days find the year of the era from the day of
  // the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<Int64>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1 to 12; the next line moves January and February into
  // the following year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Serial day number of 1970-01-01 is UnixDateDelta; DaysFromCivil counts from 1970-01-01.
constexpr Int64 kUnixDay = 25569;

bool IsLeapYear(unsigned y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes kDays; EncodeDate checks this before the call.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// A date-time split into the serial day and the milliseconds of the day: the integer part
// is the day and the fraction's absolute value the time, also for negative values.
void SplitDateTime(double AValue, Int64& ADay, Int64& AMSec) {
  // The range check comes before the conversion to Int64, and allows one day on each side for the
  // rounding below.
  if (!std::isfinite(AValue) || AValue < static_cast<double>(kMinDay) - 1 ||
      AValue > static_cast<double>(kMaxDay) + 1)
    throw EConvertError("Invalid argument to date decode");
  double day = std::trunc(AValue);
  ADay = static_cast<Int64>(day);
  // The time is the fraction's absolute value in milliseconds: -1.25 gives day -1 at 21600000 ms,
  // 06:00.
  AMSec = std::llround(std::fabs(AValue - day) * static_cast<double>(kMSecsPerDay));
  // A time that rounds up to a full day moves to the next day at 00:00.
  if (AMSec >= kMSecsPerDay) {
    AMSec -= kMSecsPerDay;
    ++ADay;
  }
  // After the carry the day must lie in years 1 to 9999.
  if (ADay < kMinDay || ADay > kMaxDay) throw EConvertError("Invalid argument to date decode");
}

TDateTime ComposeDateTime(Int64 ADay, double ATimeFraction) {
  double day = static_cast<double>(ADay);
  // The inverse of SplitDateTime: for negative days the time is subtracted, so day -1 with 0.25
  // becomes -1.25.
  return TDateTime(ADay >= 0 ? day + ATimeFraction : day - ATimeFraction);
}

struct TDateParts {
  Word Year, Month, Day, DayOfWeek;  // DayOfWeek 0 = Sunday
  Word Hour, Min, Sec, MSec;
};

// Raises EConvertError for values outside years 1 to 9999 or not finite, through SplitDateTime.
TDateParts Decode(double AValue) {
  Int64 day = 0;
  Int64 ms = 0;
  SplitDateTime(AValue, day, ms);
  TDateParts p{};
  Int64 y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // CivilFromDays counts from 1970-01-01, so the serial day is shifted by kUnixDay first.
  CivilFromDays(day - kUnixDay, y, m, d);
  p.Year = static_cast<Word>(y);
  p.Month = static_cast<Word>(m);
  p.Day = static_cast<Word>(d);
  // The second % keeps the index in 0 to 6 where C++ % gives negatives: day -7 gives (-1 + 7) % 7
  // = 6.
  p.DayOfWeek = static_cast<Word>(((day + 6) % 7 + 7) % 7);  // day 0 was a Saturday
  p.Hour = static_cast<Word>(ms / 3600000);
  p.Min = static_cast<Word>(ms / 60000 % 60);
  p.Sec = static_cast<Word>(ms / 1000 % 60);
  p.MSec = static_cast<Word>(ms % 1000);
  return p;
}

constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                         "Saturday"};
constexpr const char* kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};

// Only ASCII letters change; other bytes, including UTF-8 bytes, stay as they are.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// APrefix must already be upper case, since only AText is converted.
bool StartsWithNoCase(std::string_view AText, size_t APos, std::string_view APrefix) {
  if (AText.size() - APos < APrefix.size()) return false;
  for (size_t i = 0; i < APrefix.size(); ++i)
    if (Upper(AText[APos + i]) != APrefix[i]) return false;
  return true;
}

void AppendNumber(std::string& AOut, unsigned AValue, int AMinDigits) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof(buf), AValue);
  int n = static_cast<int>(res.ptr - buf);
  if (n < AMinDigits) AOut.append(static_cast<size_t>(AMinDigits - n), '0');
  AOut.append(buf, res.ptr);
}

// Whether the format has an AM/PM specifier (outside quotes), which makes "h" a 12-hour clock.
bool HasAmPm(std::string_view AFormat) {
  // An unclosed quote hides everything after it, as AppendDateTime also takes that rest as literal
  // text.
  for (size_t i = 0; i < AFormat.size(); ++i) {
    char c = AFormat[i];
    if (c == '\'' || c == '"') {
      size_t close = AFormat.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (Upper(c) == 'A' &&
               (StartsWithNoCase(AFormat, i, "AM/PM") || StartsWithNoCase(AFormat, i, "A/P") ||
                StartsWithNoCase(AFormat, i, "AMPM"))) {
      return true;
    }
  }
  return false;
}

// Appends AFormat's expansion for P. Letters are read in runs of the same letter in either case,
// and the run's length selects the form.
void AppendDateTime(std::string& AOut, std::string_view AFormat, const TDateParts& P, const TFormatSettings& S,
                    int ADepth) {
  // The settings' formats may refer to each other ("c" in a short date format); stop early.
  if (ADepth > 3) return;
  // Each nested format decides its 12- or 24-hour clock for itself.
  const bool twelve = HasAmPm(AFormat);
  // The last date or time letter seen; separators and literal text leave it unchanged, so the 'm'
  // of "h:mm" still follows the 'h'.
  char lastToken = 0;
  size_t i = 0;
  const size_t n = AFormat.size();
  while (i < n) {
    const char c = AFormat[i];
    const char u = Upper(c);
    if (c == '\'' || c == '"') {
      size_t close = AFormat.find(c, i + 1);
      // An unclosed quote takes the rest of the format as literal text.
      if (close == std::string_view::npos) close = n;
      AOut += AFormat.substr(i + 1, close - i - 1);
      i = close + 1;
      continue;
    }
    // The format's '/' and ':' stand for the settings' separators, not for themselves.
    if (c == '/') {
      AOut += S.DateSeparator;
      ++i;
      continue;
    }
    if (c == ':') {
      AOut += S.TimeSeparator;
      ++i;
      continue;
    }
    // The first letter's case picks "am"/"pm" or "AM"/"PM"; "AMPM" uses the settings' strings
    // whatever their case.
    if (u == 'A') {
      const bool lower = c == 'a';
      const bool pm = P.Hour >= 12;
      if (StartsWithNoCase(AFormat, i, "AM/PM")) {
        AOut += lower ? (pm ? "pm" : "am") : (pm ? "PM" : "AM");
        i += 5;
      } else if (StartsWithNoCase(AFormat, i, "A/P")) {
        AOut += lower ? (pm ? 'p' : 'a') : (pm ? 'P' : 'A');
        i += 3;
      } else if (StartsWithNoCase(AFormat, i, "AMPM")) {
        AOut += pm ? S.TimePMString : S.TimeAMString;
        i += 4;
      } else {
        // An 'a' that starts none of the three forms is copied as it stands.
        AOut += c;
        ++i;
      }
      continue;
    }
    // strchr finds the terminating '\0' for a NUL byte, which the u == 0 test turns back into a
    // literal.
    if (std::strchr("YMDHNSZTC", u) == nullptr || u == 0) {
      AOut += c;
      ++i;
      continue;
    }
    size_t count = 1;
    // Each 'c' is expanded on its own, so "cc" prints the date and time twice.
    if (u != 'C')
      while (i + count < n && Upper(AFormat[i + count]) == u) ++count;
    i += count;
    switch (u) {
      case 'Y':
        // "y" and "yy" give two digits; three or more give at least four, so year 5 is "0005".
        if (count <= 2)
          AppendNumber(AOut, P.Year % 100, 2);
        else
          AppendNumber(AOut, P.Year, 4);
        break;
      case 'M':
        // After an hour, "m" and "mm" are minutes; "mmm" and longer are still month names.
        if (lastToken == 'H' && count <= 2)
          AppendNumber(AOut, P.Min, static_cast<int>(count));
        else if (count <= 2)
          AppendNumber(AOut, P.Month, static_cast<int>(count));
        else
          AOut += count == 3 ? kShortMonthNames[P.Month - 1] : kLongMonthNames[P.Month - 1];
        break;
      case 'D':
        // "d" and "dd" are the day; "ddd" and "dddd" the weekday; "ddddd" the short date and six
        // or more the long date.
        if (count <= 2)
          AppendNumber(AOut, P.Day, static_cast<int>(count));
        else if (count == 3)
          AOut += kShortDayNames[P.DayOfWeek];
        else if (count == 4)
          AOut += kLongDayNames[P.DayOfWeek];
        else
          AppendDateTime(AOut, count == 5 ? S.ShortDateFormat : S.LongDateFormat, P, S, ADepth + 1);
        break;
      case 'H': {
        unsigned h = P.Hour;
        // 0 and 12 both show as 12, and 13 shows as 1.
        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
        AppendNumber(AOut, h, count >= 2 ? 2 : 1);
        break;
      }
      case 'N':
        AppendNumber(AOut, P.Min, count >= 2 ? 2 : 1);
        break;
      case 'S':
        AppendNumber(AOut, P.Sec, count >= 2 ? 2 : 1);
        break;
      case 'Z':
        // "zzz" and longer give three digits; "z" and "zz" give the plain number.
        AppendNumber(AOut, P.MSec, count >= 3 ? 3 : 1);
        break;
      case 'T':
        AppendDateTime(AOut, count == 1 ? S.ShortTimeFormat : S.LongTimeFormat, P, S, ADepth + 1);
        break;
      case 'C':
        AppendDateTime(AOut, S.ShortDateFormat, P, S, ADepth + 1);
        // The time follows only when it is not exactly midnight.
        if (P.Hour || P.Min || P.Sec || P.MSec) {
          AOut += ' ';
          AppendDateTime(AOut, S.LongTimeFormat, P, S, ADepth + 1);
        }
        break;
      default:
        break;
    }
    // Only letters handled by the switch reach this line.
    lastToken = u;
  }
}

// ---------------------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------------------

size_t CodePoints(std::string_view AText) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point.
  size_t n = 0;
  for (char c : AText)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Byte length of the first AMax code points of AText.
size_t PrefixBytes(std::string_view AText, size_t AMax) {
  size_t seen = 0;
  for (size_t i = 0; i < AText.size(); ++i) {
    if ((static_cast<unsigned char>(AText[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of code point AMax + 1, so a cut never splits a multi-byte
      // sequence.
      if (seen == AMax) return i;
      ++seen;
    }
  }
  return AText.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------------------

std::string FloatToStr(double AValue, const TFormatSettings& ASettings) {
  // Fifteen significant digits in the general form: 1.0 / 3 gives "0.333333333333333" and 1e15
  // gives "1E15".
  return GeneralFormat(AValue, 15, 0, ASettings);
}

std::string ShortestSingleToStr(Single AValue, const TFormatSettings& ASettings) {
  // NaN and infinities print as "NAN", "INF" or "-INF".
  if (!std::isfinite(AValue)) return FloatToStr(AValue, ASettings);
  // Nine significant digits always read back as the same Single.
  for (int digits = 1; digits < 9; ++digits) {
    double shortest = 0;
    // Tries 1 to 8 digits and stops at the first text that reads back as the same Single: 0.1f
    // already matches at 1 digit and prints "0.1". The text uses the same settings both ways, so
    // the decimal separator reads back.
    if (TryStrToFloat(GeneralFormat(AValue, digits, 0, ASettings), shortest, ASettings) &&
        static_cast<Single>(shortest) == AValue)
      return FloatToStr(shortest, ASettings);
  }
  // Nine digits are the fallback when no shorter text reads back.
  double nine = 0;
  TryStrToFloat(GeneralFormat(AValue, 9, 0, ASettings), nine, ASettings);
  return FloatToStr(nine, ASettings);
}

std::string FloatToStrF(double AValue, TFloatFormat AFormat, int APrecision, int ADigits,
                        const TFormatSettings& ASettings) {
  // Beyond 18 significant digits a double only shows the noise of its binary value.
  APrecision = std::clamp(APrecision, 1, 18);
  // ADigits is the exponent's minimum width for the general and exponent forms but the decimal
  // count for the others, hence the two clamps.
  switch (AFormat) {
    case TFloatFormat::ffGeneral:
      return GeneralFormat(AValue, APrecision, std::clamp(ADigits, 0, 4), ASettings);
    case TFloatFormat::ffExponent:
      return ExponentFormat(AValue, APrecision, std::clamp(ADigits, 0, 4), ASettings);
    case TFloatFormat::ffFixed:
      return FixedFormat(AValue, APrecision, std::clamp(ADigits, 0, 18), false, true, ASettings);
    case TFloatFormat::ffNumber:
      return FixedFormat(AValue, APrecision, std::clamp(ADigits, 0, 18), true, true, ASettings);
    case TFloatFormat::ffCurrency:
      return CurrencyFormat(AValue, APrecision, std::clamp(ADigits, 0, 18), ASettings);
  }
  // Reached only for a TFloatFormat value none of the cases names.
  return FloatToStr(AValue, ASettings);
}

// Patterns use '0' for a required digit, '#' for an optional one, '.', ',' for grouping, "E+" or
// "E-" for an exponent and quotes for literal text.
std::string FormatFloat(std::string_view APattern, double AValue, const TFormatSettings& ASettings) {
  std::string out;
  if (SpecialValue(AValue, out)) return out;
  // Up to three sections split at ';' outside quotes: positive; negative; zero.
  std::string_view sections[3];
  // A ';' inside quotes does not split sections, and text after a third ';' is ignored.
  int count = 0;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i <= APattern.size() && count < 3; ++i) {
    if (i == APattern.size() || (APattern[i] == ';' && !quote)) {
      sections[count++] = APattern.substr(start, i - start);
      start = i + 1;
    } else if (quote ? APattern[i] == quote : (APattern[i] == '\'' || APattern[i] == '"')) {
      quote = quote ? 0 : APattern[i];
    }
  }
  int section = 0;
  // An empty negative or zero section falls back to the first, so "0.00;;" formats -1 with the
  // first section and a minus.
  if (AValue < 0 && count >= 2 && !sections[1].empty())
    section = 1;
  else if (AValue == 0 && count >= 3 && !sections[2].empty())
    section = 2;
  // An empty pattern, or an empty first section, gives FloatToStr's output.
  if (sections[section].empty()) return FloatToStr(AValue, ASettings);

  std::string body;
  // The magnitude is formatted; with "0.00;(0.00)", -1.5 gives "(1.50)" since the negative section
  // carries its own sign.
  bool nonZero = FormatSection(ParsePattern(sections[section]), std::fabs(AValue), ASettings, body);
  // With "0.0;-0.0;'nil'", 0.001 rounds to zero in the first section and is written again with the
  // zero section, giving "nil".
  if (!nonZero) {
    // Rounds to zero: the zero section if there is one; never a "-" in front of a zero.
    if (section != 2 && count >= 3 && !sections[2].empty()) {
      body.clear();
      FormatSection(ParsePattern(sections[2]), 0.0, ASettings, body);
    }
    return body;
  }
  // The minus is added only when the first section serves a negative value.
  if (AValue < 0 && section == 0) out += '-';
  out += body;
  return out;
}

std::string IntToStr(Int64 AValue) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), AValue);
  return std::string(buf, res.ptr);
}

std::string UIntToStr(UInt64 AValue) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), AValue);
  return std::string(buf, res.ptr);
}

std::string IntToHex(Int64 AValue, int ADigits) { return HexDigits(static_cast<UInt64>(AValue), ADigits); }
// Unsigned values print in full, up to sixteen hex digits.
std::string IntToHex(UInt64 AValue, int ADigits) { return HexDigits(AValue, ADigits); }

bool TryStrToInt(std::string_view AText, Integer& AValue) {
  bool negative = false;
  bool hex = false;
  UInt64 m = 0;
  if (!ParseInteger(AText, negative, m, hex)) return false;
  // Hex keeps all 32 bits, and a minus negates them: "-$1" gives 0xFFFFFFFF, that is -1.
  if (hex) {
    // Hex may use all 32 bits: "$FFFFFFFF" is -1.
    if (m > 0xFFFFFFFFull) return false;
    auto bits = static_cast<std::uint32_t>(m);
    if (negative) bits = 0u - bits;
    AValue = static_cast<Integer>(bits);
    return true;
  }
  // "-2147483648" is accepted, and "2147483648" without a minus is not.
  if (m > (negative ? 2147483648ull : 2147483647ull)) return false;
  // Negated in Int64, where 2147483648 still fits.
  AValue = negative ? static_cast<Integer>(-static_cast<Int64>(m)) : static_cast<Integer>(m);
  return true;
}

Integer StrToInt(std::string_view AText) {
  Integer v = 0;
  if (!TryStrToInt(AText, v)) RaiseInteger(AText);
  return v;
}

Integer StrToIntDef(std::string_view AText, Integer ADefault) {
  Integer v = 0;
  return TryStrToInt(AText, v) ? v : ADefault;
}

bool TryStrToInt64(std::string_view AText, Int64& AValue) {
  bool negative = false;
  bool hex = false;
  UInt64 m = 0;
  if (!ParseInteger(AText, negative, m, hex)) return false;
  if (hex) {
    // Hex accepts all 64 bits: "$FFFFFFFFFFFFFFFF" gives -1.
    AValue = static_cast<Int64>(negative ? 0ull - m : m);
    return true;
  }
  if (m > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return false;
  // Unsigned negation: a magnitude of 2^63 wraps to the lowest Int64.
  AValue = negative ? static_cast<Int64>(0ull - m) : static_cast<Int64>(m);
  return true;
}

Int64 StrToInt64(std::string_view AText) {
  Int64 v = 0;
  if (!TryStrToInt64(AText, v)) RaiseInteger(AText);
  return v;
}

Int64 StrToInt64Def(std::string_view AText, Int64 ADefault) {
  Int64 v = 0;
  return TryStrToInt64(AText, v) ? v : ADefault;
}

bool TryStrToUInt64(std::string_view AText, UInt64& AValue) {
  bool negative = false;
  bool hex = false;
  UInt64 m = 0;
  // Any minus fails, even in "-0".
  if (!ParseInteger(AText, negative, m, hex) || negative) return false;
  AValue = m;
  return true;
}

UInt64 StrToUInt64(std::string_view AText) {
  UInt64 v = 0;
  if (!TryStrToUInt64(AText, v)) RaiseInteger(AText);
  return v;
}

bool TryStrToFloat(std::string_view AText, double& AValue, const TFormatSettings& ASettings) {
  return ParseFloat(AText, AValue, ASettings);
}

bool TryStrToFloat(std::string_view AText, float& AValue, const TFormatSettings& ASettings) {
  return ParseFloat(AText, AValue, ASettings);
}

double StrToFloat(std::string_view AText, const TFormatSettings& ASettings) {
  double v = 0;
  if (!ParseFloat(AText, v, ASettings)) RaiseFloat(AText);
  return v;
}

double StrToFloatDef(std::string_view AText, double ADefault, const TFormatSettings& ASettings) {
  double v = 0;
  return ParseFloat(AText, v, ASettings) ? v : ADefault;
}

std::string BoolToStr(bool AValue, bool AUseBoolStrs) {
  if (AUseBoolStrs) return AValue ? "True" : "False";
  // The numeric form of true is "-1".
  return AValue ? "-1" : "0";
}

// The words "true" and "false" in any case come first, then any integer (so "$10" is true), then
// any float (so "0.0" is false).
bool TryStrToBool(std::string_view AText, bool& AValue) {
  auto equalsNoCase = [&](std::string_view AWord) {
    return AText.size() == AWord.size() && StartsWithNoCase(AText, 0, AWord);
  };
  if (equalsNoCase("TRUE")) {
    AValue = true;
    return true;
  }
  if (equalsNoCase("FALSE")) {
    AValue = false;
    return true;
  }
  Int64 i = 0;
  if (TryStrToInt64(AText, i)) {
    AValue = i != 0;
    return true;
  }
  double d = 0;
  if (TryStrToFloat(AText, d)) {
    AValue = d != 0;
    return true;
  }
  return false;
}

bool StrToBool(std::string_view AText) {
  bool v = false;
  if (!TryStrToBool(AText, v)) throw EConvertError("'" + std::string(AText) + "' is not a valid boolean value");
  return v;
}

namespace {
// Converts an integral double to Int64, raising for NaN and values beyond Int64.
Int64 CheckedInt64(double AValue) {
  // Both limits are powers of two, exact in a double; 2^63 itself is excluded since it is past
  // Int64's largest value, and NaN fails every comparison.
  if (!(AValue >= -9223372036854775808.0 && AValue < 9223372036854775808.0)) RaiseInvalidOp();
  return static_cast<Int64>(AValue);
}
}  // namespace

Int64 Round(double AValue) {
  if (!std::isfinite(AValue)) RaiseInvalidOp();
  double f = std::floor(AValue);
  double diff = AValue - f;  // exact: both are within one unit of each other
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0)) f += 1.0;
  return CheckedInt64(f);
}

Int64 Trunc(double AValue) { return CheckedInt64(std::trunc(AValue)); }
Int64 Ceil(double AValue) { return CheckedInt64(std::ceil(AValue)); }
Int64 Floor(double AValue) { return CheckedInt64(std::floor(AValue)); }
// Keeps the sign: -1.25 gives -0.25.
double Frac(double AValue) { return AValue - std::trunc(AValue); }

TDateTime EncodeDate(Word AYear, Word AMonth, Word ADay) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > DaysInMonth(AYear, AMonth))
    throw EConvertError("Invalid argument to date encode");
  // 1970-01-01 gives DaysFromCivil 0 plus kUnixDay, that is 25569.
  return TDateTime(static_cast<double>(DaysFromCivil(AYear, AMonth, ADay) + kUnixDay));
}

TDateTime EncodeTime(Word AHour, Word AMin, Word ASec, Word AMSec) {
  if (AHour >= 24 || AMin >= 60 || ASec >= 60 || AMSec >= 1000)
    throw EConvertError("Invalid argument to time encode");
  Int64 ms = ((static_cast<Int64>(AHour) * 60 + AMin) * 60 + ASec) * 1000 + AMSec;
  // The time as a fraction of a day: 12:00:00.000 gives 0.5.
  return TDateTime(static_cast<double>(ms) / static_cast<double>(kMSecsPerDay));
}

void DecodeDate(TDateTime AValue, Word& AYear, Word& AMonth, Word& ADay) {
  TDateParts p = Decode(AValue.Value);
  AYear = p.Year;
  AMonth = p.Month;
  ADay = p.Day;
}

void DecodeTime(TDateTime AValue, Word& AHour, Word& AMin, Word& ASec, Word& AMSec) {
  TDateParts p = Decode(AValue.Value);
  AHour = p.Hour;
  AMin = p.Min;
  ASec = p.Sec;
  AMSec = p.MSec;
}

TDateTime Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  // The milliseconds come from the same clock reading as t; the correction below keeps them 0 to
  // 999 before 1970.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm local{};
  // Local time is broken down with POSIX localtime_r.
  localtime_r(&t, &local);
  Int64 day = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_mday)) +
              kUnixDay;
  // A leap second 60 is held at 59 so the time stays inside the day.
  Int64 msOfDay = ((static_cast<Int64>(local.tm_hour) * 60 + local.tm_min) * 60 + std::min(local.tm_sec, 59)) * 1000 + ms;
  return ComposeDateTime(day, static_cast<double>(msOfDay) / static_cast<double>(kMSecsPerDay));
}

Int64 DateTimeToUnix(TDateTime AValue) {
  Int64 day = 0;
  Int64 ms = 0;
  SplitDateTime(AValue.Value, day, ms);
  // Milliseconds round half up to seconds: 25569.5 gives 43200.
  return (day - kUnixDay) * 86400 + (ms + 500) / 1000;
}

TDateTime UnixToDateTime(Int64 ASeconds) {
  // Floor division, so times before 1970 get the right day.
  Int64 days = ASeconds / 86400;
  // One second before 1970 gives day -1 with 86399 seconds, so the day is 25568 and the time just
  // before midnight.
  Int64 rest = ASeconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return ComposeDateTime(days + kUnixDay, static_cast<double>(rest) / 86400.0);
}

std::string FormatDateTime(std::string_view AFormat, TDateTime AValue, const TFormatSettings& ASettings) {
  TDateParts p = Decode(AValue.Value);
  std::string out;
  // An empty format means "c": the short date, plus the long time unless it is midnight.
  AppendDateTime(out, AFormat.empty() ? std::string_view("c") : AFormat, p, ASettings, 0);
  return out;
}

std::string DateTimeToStr(TDateTime AValue, const TFormatSettings& ASettings) {
  return FormatDateTime("c", AValue, ASettings);
}

// Expands "%[index:][-][width][.precision]type" entries, with '*' taking a number from the
// arguments; every mismatch between an entry and its argument raises EConvertError.
std::string Format(std::string_view AFormat, std::initializer_list<TVarRec> AArgs,
                   const TFormatSettings& ASettings) {
  // RaiseFormat never returns, so every fail() below leaves Format by throwing.
  auto fail = [&]() { RaiseFormat(AFormat); };
  const TVarRec* args = AArgs.begin();
  const size_t argCount = AArgs.size();
  size_t next = 0;
  // Arguments are taken in order from next, which an index entry can move.
  auto takeArg = [&]() -> const TVarRec& {
    if (next >= argCount) fail();
    return args[next++];
  };
  // Widths and precisions beyond this are a mistake, not a request for megabytes of blanks.
  constexpr Int64 kMaxNumber = 1 << 20;
  // Int and UInt arguments count as integers; 'D', 'U', 'X' and a '*' accept nothing else.
  auto isInt = [](const TVarRec& A) { return A.Kind == TVarRec::TKind::Int || A.Kind == TVarRec::TKind::UInt; };
  auto intValue = [&](const TVarRec& A) -> Int64 {
    if (!isInt(A)) fail();
    // Unsigned values are clamped to just past the limit before the cast, so a huge value fails
    // the check below instead of wrapping negative.
    Int64 v = A.Kind == TVarRec::TKind::Int ? A.I : static_cast<Int64>(std::min<UInt64>(A.U, kMaxNumber + 1));
    if (v > kMaxNumber || v < -kMaxNumber) fail();
    return v;
  };

  std::string out;
  out.reserve(AFormat.size() + 16);
  size_t i = 0;
  const size_t n = AFormat.size();
  while (i < n) {
    size_t pct = AFormat.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(AFormat.substr(i));
      break;
    }
    out.append(AFormat.substr(i, pct - i));
    i = pct + 1;
    // A '%' at the very end is an error.
    if (i >= n) fail();
    if (AFormat[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // A number or '*': index when followed by ':', else the width.
    auto readNumber = [&](Int64& AValue) -> bool {
      // A '*' consumes an argument here, before the value it applies to.
      if (i < n && AFormat[i] == '*') {
        ++i;
        AValue = intValue(takeArg());
        return true;
      }
      if (i >= n || AFormat[i] < '0' || AFormat[i] > '9') return false;
      AValue = 0;
      while (i < n && AFormat[i] >= '0' && AFormat[i] <= '9') {
        AValue = AValue * 10 + (AFormat[i] - '0');
        // Numbers are checked while they are read, so a long run of digits fails instead of
        // overflowing.
        if (AValue > kMaxNumber) fail();
        ++i;
      }
      return true;
    };
    Int64 number = 0;
    bool hasNumber = false;
    // An index is digits (or '*') followed by ':'.
    {
      size_t save = i;
      size_t saveNext = next;
      // Format("%1:s-%0:s", {"a", "b"}) gives "b-a"; the index must name an existing argument.
      if (readNumber(number) && i < n && AFormat[i] == ':') {
        if (number < 0 || static_cast<size_t>(number) >= argCount) fail();
        next = static_cast<size_t>(number);
        ++i;
      } else {
        // Without a ':' the number was a width, so the position and any argument a '*' consumed
        // are given back.
        i = save;
        next = saveNext;
      }
    }
    bool left = false;
    if (i < n && AFormat[i] == '-') {
      left = true;
      ++i;
    }
    Int64 width = 0;
    hasNumber = readNumber(number);
    if (hasNumber) {
      width = number;
      // A negative width from '*' means left alignment.
      if (width < 0) {
        left = true;
        width = -width;
      }
    }
    Int64 precision = -1;
    if (i < n && AFormat[i] == '.') {
      ++i;
      // A '.' without digits means precision 0; a negative one from '*' means the default.
      if (!readNumber(precision)) precision = 0;
      if (precision < 0) precision = -1;
    }
    if (i >= n) fail();
    // Type letters are read in either case.
    const char type = Upper(AFormat[i]);
    ++i;

    const TVarRec& arg = takeArg();
    std::string text;
    const bool isFloat = arg.Kind == TVarRec::TKind::Float;
    switch (type) {
      case 'D':
      case 'U':
      case 'X': {
        if (!isInt(arg)) fail();
        // The precision pads the digits after the sign: Format("%.4d", {-5}) gives "-0005".
        if (type == 'D') {
          bool negative = arg.Kind == TVarRec::TKind::Int && arg.I < 0;
          UInt64 magnitude = arg.Kind == TVarRec::TKind::Int
                                 ? (negative ? 0ull - static_cast<UInt64>(arg.I) : static_cast<UInt64>(arg.I))
                                 : arg.U;
          std::string digits = UIntToStr(magnitude);
          if (precision > static_cast<Int64>(digits.size()))
            digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
          text = negative ? "-" + digits : digits;
        } else {
          UInt64 bits = arg.Kind == TVarRec::TKind::Int ? static_cast<UInt64>(arg.I) : arg.U;
          // With Narrow set, -1 prints as "FFFFFFFF" under 'X' and as 4294967295 under 'U'.
          if (arg.Narrow) bits &= 0xFFFFFFFFull;
          if (type == 'U') {
            text = UIntToStr(bits);
            if (precision > static_cast<Int64>(text.size()))
              text.insert(0, static_cast<size_t>(precision) - text.size(), '0');
          } else {
            // For 'X' the precision is the minimum number of digits.
            text = HexDigits(bits, static_cast<int>(std::max<Int64>(precision, 0)));
          }
        }
        break;
      }
      case 'E':
        if (!isFloat) fail();
        // The default precision is 15, clamped to 1 to 18, with a signed three-digit exponent:
        // "%e" of 1234.5 gives "1.23450000000000E+003".
        text = ExponentFormat(arg.F, static_cast<int>(std::clamp<Int64>(precision < 0 ? 15 : precision, 1, 18)), 3,
                              ASettings);
        break;
      case 'G':
        if (!isFloat) fail();
        text = GeneralFormat(arg.F, static_cast<int>(std::clamp<Int64>(precision < 0 ? 15 : precision, 1, 18)), 3,
                             ASettings);
        break;
      case 'F':
      case 'N':
        if (!isFloat) fail();
        // Two decimals by default; the INT_MAX cap means these never switch to the exponent form.
        text = FixedFormat(arg.F, INT_MAX, static_cast<int>(precision < 0 ? 2 : precision), type == 'N', true,
                           ASettings);
        break;
      case 'M':
        if (!isFloat) fail();
        text = CurrencyFormat(arg.F, INT_MAX,
                              static_cast<int>(precision < 0 ? ASettings.CurrencyDecimals : precision), ASettings);
        break;
      case 'P':
        if (arg.Kind != TVarRec::TKind::Pointer) fail();
        // Two hex digits per byte of a pointer, so sixteen on a 64-bit build.
        text = HexDigits(reinterpret_cast<std::uintptr_t>(arg.P), static_cast<int>(sizeof(void*) * 2));
        break;
      case 'S':
        if (arg.Kind != TVarRec::TKind::String && arg.Kind != TVarRec::TKind::Char) fail();
        text = arg.S;
        // For strings the precision is a maximum number of code points.
        if (precision >= 0) text.resize(PrefixBytes(text, static_cast<size_t>(precision)));
        break;
      default:
        fail();
    }
    // Width counts code points, so a multi-byte character pads like a single one.
    size_t shown = CodePoints(text);
    if (static_cast<size_t>(width) > shown) {
      if (left)
        text.append(static_cast<size_t>(width) - shown, ' ');
      else
        text.insert(0, static_cast<size_t>(width) - shown, ' ');
    }
    out += text;
  }
  return out;
}

}  // namespace rtl
