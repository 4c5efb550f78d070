// The one number formatter and parser of the code base. Every number that becomes text
// (JSON, XML, GLSL, messages) goes through here, with a point as decimal separator
// unless a caller passes other settings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "rtl/Types.h"

namespace rtl {

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  std::string ShortTimeFormat = "h:nn AMPM";
  std::string LongTimeFormat = "h:nn:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string CurrencyString = "$";
  Byte CurrencyFormat = 0;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  Byte NegCurrFormat = 1;   // 0 "($1)", 1 "-$1", 2 "$-1", ... 15 "(1 $)", the usual 16 layouts
  Byte CurrencyDecimals = 2;

  // "en-US" (and any culture name: the engine only uses en-US and the invariant settings).
  static TFormatSettings Create(const std::string& ALocaleName = "en-US");
  static TFormatSettings Invariant();
};

// The process's default settings (en-US, point as decimal separator).
extern TFormatSettings FormatSettings;

enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// One argument of Format.
struct TVarRec {
  enum class TKind { Int, UInt, Float, String, Char, Bool, Pointer };
  TKind Kind;
  Int64 I = 0;
  UInt64 U = 0;
  double F = 0;
  std::string S;
  const void* P = nullptr;
  // The integer came from a type of 32 bits or less: %x and %u show a negative one as
  // 32-bit two's complement ("FFFFFFFF"), a 64-bit one as 64-bit.
  bool Narrow = false;

  TVarRec(int AValue) : Kind(TKind::Int), I(AValue), Narrow(true) {}
  TVarRec(long AValue) : Kind(TKind::Int), I(AValue) {}
  TVarRec(long long AValue) : Kind(TKind::Int), I(AValue) {}
  TVarRec(unsigned AValue) : Kind(TKind::UInt), U(AValue), Narrow(true) {}
  TVarRec(unsigned long AValue) : Kind(TKind::UInt), U(AValue) {}
  TVarRec(unsigned long long AValue) : Kind(TKind::UInt), U(AValue) {}
  TVarRec(short AValue) : Kind(TKind::Int), I(AValue), Narrow(true) {}
  TVarRec(unsigned short AValue) : Kind(TKind::UInt), U(AValue), Narrow(true) {}
  TVarRec(unsigned char AValue) : Kind(TKind::UInt), U(AValue), Narrow(true) {}
  TVarRec(signed char AValue) : Kind(TKind::Int), I(AValue), Narrow(true) {}
  TVarRec(float AValue) : Kind(TKind::Float), F(AValue) {}
  TVarRec(double AValue) : Kind(TKind::Float), F(AValue) {}
  TVarRec(TDateTime AValue) : Kind(TKind::Float), F(AValue.Value) {}
  TVarRec(bool AValue) : Kind(TKind::Bool), I(AValue ? 1 : 0) {}
  TVarRec(char AValue) : Kind(TKind::Char), S(1, AValue) {}
  TVarRec(const char* AValue) : Kind(TKind::String), S(AValue ? AValue : "") {}
  TVarRec(const std::string& AValue) : Kind(TKind::String), S(AValue) {}
  TVarRec(std::string_view AValue) : Kind(TKind::String), S(AValue) {}
  TVarRec(const void* AValue) : Kind(TKind::Pointer), P(AValue) {}
};

// Format with %d %u %s %f %n %e %g %x %p %m, index ("%1:s"), width, "-" and precision,
// "*" taking width or precision from the arguments, and "%%". A specifier whose argument
// is missing or of the wrong kind raises EConvertError
// "Format '<format>' invalid or incompatible with argument".
std::string Format(std::string_view AFormat, std::initializer_list<TVarRec> AArgs,
                   const TFormatSettings& ASettings = FormatSettings);

// General format, 15 significant digits: fixed notation for 1E-5 <= |v| < 1E15, else
// "1E15", "1.5E-7" ("-" only for negative exponents, no padding). NaN gives "NAN",
// infinities "INF" and "-INF"; negative zero gives "-0".
std::string FloatToStr(double AValue, const TFormatSettings& ASettings = FormatSettings);
// The fewest significant digits that read back as the same Single, laid out as FloatToStr
// lays them out: 0.1f gives "0.1" (FloatToStr of the widened value "0.100000001490116"),
// 1E20f "1E20", 3E-5f "0.00003".
std::string ShortestSingleToStr(Single AValue, const TFormatSettings& ASettings = FormatSettings);
std::string FloatToStrF(double AValue, TFloatFormat AFormat, int APrecision, int ADigits,
                        const TFormatSettings& ASettings = FormatSettings);
// Pattern formatting ("0.00", "0.0000000", "#,##0.###", "0.00E+00", sections with ";").
// Rounds half away from zero on the exact decimal value of the double (0.125 -> "0.13").
std::string FormatFloat(std::string_view APattern, double AValue,
                        const TFormatSettings& ASettings = FormatSettings);

std::string IntToStr(Int64 AValue);
std::string UIntToStr(UInt64 AValue);
// Upper-case hex digits, at least ADigits of them (negative values as 64-bit two's complement).
std::string IntToHex(Int64 AValue, int ADigits);
std::string IntToHex(UInt64 AValue, int ADigits);
// Any other integer type (int, long long, unsigned...) goes to the 64-bit form of its signedness,
// so IntToHex(-1, 2) is "FFFFFFFFFFFFFFFF" and a plain int literal is not ambiguous.
template <class T>
  requires std::is_integral_v<T>
std::string IntToHex(T AValue, int ADigits) {
  if constexpr (std::is_signed_v<T>)
    return IntToHex(static_cast<Int64>(AValue), ADigits);
  else
    return IntToHex(static_cast<UInt64>(AValue), ADigits);
}

// Integer text: optional leading blanks, optional sign, decimal digits or hex with "$",
// "0x" or "0X". Out of range or malformed: StrToInt raises EConvertError
// "'<text>' is not a valid integer value"; TryStrToInt returns false.
Integer StrToInt(std::string_view AText);
bool TryStrToInt(std::string_view AText, Integer& AValue);
Integer StrToIntDef(std::string_view AText, Integer ADefault);
Int64 StrToInt64(std::string_view AText);
bool TryStrToInt64(std::string_view AText, Int64& AValue);
Int64 StrToInt64Def(std::string_view AText, Int64 ADefault);
UInt64 StrToUInt64(std::string_view AText);
bool TryStrToUInt64(std::string_view AText, UInt64& AValue);

// Float text: surrounding blanks allowed, optional sign, digits with the settings'
// decimal separator, optional exponent. StrToFloat raises EConvertError
// "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view AText, const TFormatSettings& ASettings = FormatSettings);
bool TryStrToFloat(std::string_view AText, double& AValue, const TFormatSettings& ASettings = FormatSettings);
bool TryStrToFloat(std::string_view AText, float& AValue, const TFormatSettings& ASettings = FormatSettings);
double StrToFloatDef(std::string_view AText, double ADefault, const TFormatSettings& ASettings = FormatSettings);

// "True"/"False" (BoolToStr with AUseBoolStrs), "-1"/"0" without.
std::string BoolToStr(bool AValue, bool AUseBoolStrs = false);
// Accepts "true"/"false" (any case) and numbers (non-zero is true); else EConvertError
// "'<text>' is not a valid boolean value".
bool StrToBool(std::string_view AText);
bool TryStrToBool(std::string_view AText, bool& AValue);

// Rounding: Round is half to even; Trunc towards zero; Ceil and Floor as usual.
Int64 Round(double AValue);
Int64 Trunc(double AValue);
Int64 Ceil(double AValue);
Int64 Floor(double AValue);
double Frac(double AValue);

// Date and time.
TDateTime EncodeDate(Word AYear, Word AMonth, Word ADay);  // EConvertError on a bad date
TDateTime EncodeTime(Word AHour, Word AMin, Word ASec, Word AMSec);
void DecodeDate(TDateTime AValue, Word& AYear, Word& AMonth, Word& ADay);
void DecodeTime(TDateTime AValue, Word& AHour, Word& AMin, Word& ASec, Word& AMSec);
TDateTime Now();
Int64 DateTimeToUnix(TDateTime AValue);  // whole seconds since 1970-01-01
TDateTime UnixToDateTime(Int64 ASeconds);
// Specifiers: d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz AM/PM AMPM, "/"
// and ":" (the settings' separators), text in quotes; "c" is the short date and long time.
std::string FormatDateTime(std::string_view AFormat, TDateTime AValue,
                           const TFormatSettings& ASettings = FormatSettings);
// Short date, a blank and the long time; the time is left out when it is midnight.
std::string DateTimeToStr(TDateTime AValue, const TFormatSettings& ASettings = FormatSettings);

}  // namespace rtl
