/*
 * Implements TValue's runtime work: checking kinds, building values from ordinals and text,
 * converting between types, printing and comparing. FromString reads the forms ToString writes,
 * using local parsers for dates and for the special float spellings. The same IntegerFits and
 * FitsSingle checks decide both what FromString accepts and what TryCast allows. TryCast holds the
 * whole conversion table, and Cast turns its failure into EInvalidCast. Dates are told apart from
 * other floats only by the identity of their type record.
 */
#include "rtl/Value.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "rtl/Format.h"
#include "rtl/Strings.h"

namespace rtl {

namespace {

// TDateTime shares tkFloat with Single and Double, so callers compare this pointer against FType
// to choose date parsing and printing over the float rules.
const TTypeInfo* DateTimeType() { return ::rtl::TypeInfo<TDateTime>(); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips only spaces and tabs from both ends; any other whitespace stays and makes the parsers
// below fail.
std::string_view TrimView(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

// Up to AMaxDigits decimal digits at APos; false when there is none.
bool ReadNumber(std::string_view S, size_t& APos, int AMaxDigits, int& AValue, int* ADigits = nullptr) {
  int value = 0, digits = 0;
  while (APos < S.size() && S[APos] >= '0' && S[APos] <= '9' && digits < AMaxDigits) {
    value = value * 10 + (S[APos] - '0');
    ++APos;
    ++digits;
  }
  if (digits == 0) return false;
  // A run longer than AMaxDigits is rejected rather than split, so with a limit of 2 the text
  // "123" fails instead of reading 12 and leaving 3.
  if (APos < S.size() && S[APos] >= '0' && S[APos] <= '9') return false;  // too many digits
  AValue = value;
  if (ADigits) *ADigits = digits;
  return true;
}

// Reads the text DateTimeToStr writes: the short date (its day, month and year order taken
// from the settings) and, unless the time was midnight, the time with hours, minutes,
// optional seconds and milliseconds and an optional AM/PM marker.
bool TryParseDateTime(std::string_view AText, double& AResult, const TFormatSettings& ASettings) {
  const std::string_view text = TrimView(AText);
  // Holds the order of the first y, m and d letters in the short date format, case-insensitively
  // and each kept once: "dd/MM/yyyy" gives d, m, y and "yyyy-MM-dd" gives y, m, d.
  char order[3] = {0, 0, 0};
  int count = 0;
  for (char c : ASettings.ShortDateFormat) {
    const char l = AsciiLower(c);
    if ((l == 'y' || l == 'm' || l == 'd') && count < 3 && order[0] != l && order[1] != l) order[count++] = l;
  }
  // A format that lacks one of the three letters falls back to month, day, year.
  if (count != 3) {
    order[0] = 'm';
    order[1] = 'd';
    order[2] = 'y';
  }
  size_t pos = 0;
  int year = 0, month = 0, day = 0, yearDigits = 0;
  for (int i = 0; i < 3; ++i) {
    int value = 0, digits = 0;
    // Each field takes up to four digits and, except the last, must be followed by the date
    // separator; with order d, m, y and separator '/', "3/7/2024" gives day 3, month 7, year 2024.
    if (!ReadNumber(text, pos, 4, value, &digits)) return false;
    if (order[i] == 'y') {
      year = value;
      yearDigits = digits;
    } else if (order[i] == 'm') {
      month = value;
    } else {
      day = value;
    }
    if (i < 2) {
      if (pos >= text.size() || text[pos] != ASettings.DateSeparator) return false;
      ++pos;
    }
  }
  // One- or two-digit years count from 2000, so "24" becomes 2024; three or four digits are taken
  // as written.
  if (yearDigits <= 2) year += 2000;
  // The coarse range check comes first, and any EConvertError from EncodeDate becomes a false
  // return rather than escaping.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  double date = 0;
  try {
    date = EncodeDate(static_cast<Word>(year), static_cast<Word>(month), static_cast<Word>(day));
  } catch (const EConvertError&) {
    return false;
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // Only spaces may separate date and time; text that ends after the date yields the date alone,
  // at midnight.
  if (pos == text.size()) {
    AResult = date;
    return true;
  }
  int hour = 0, minute = 0, second = 0, msec = 0;
  if (!ReadNumber(text, pos, 2, hour)) return false;
  if (pos >= text.size() || text[pos] != ASettings.TimeSeparator) return false;
  ++pos;
  if (!ReadNumber(text, pos, 2, minute)) return false;
  // Seconds are optional, and milliseconds can only follow seconds, after a '.'.
  if (pos < text.size() && text[pos] == ASettings.TimeSeparator) {
    ++pos;
    if (!ReadNumber(text, pos, 2, second)) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int digits = 0;
      if (!ReadNumber(text, pos, 3, msec, &digits)) return false;
      // Milliseconds are read as a decimal fraction: ".5" becomes 500 and ".05" becomes 50.
      for (; digits < 3; ++digits) msec *= 10;
    }
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // Whatever remains must be a whole AM/PM marker; the settings' strings and the plain "AM" and
  // "PM" are all accepted through SameText.
  const std::string_view marker = text.substr(pos);
  if (!marker.empty()) {
    bool pm;
    if (SameText(marker, ASettings.TimeAMString) || SameText(marker, "AM"))
      pm = false;
    else if (SameText(marker, ASettings.TimePMString) || SameText(marker, "PM"))
      pm = true;
    else
      return false;
    // With a marker the hour must be 1 to 12; 12 AM maps to 0, 12 PM stays 12 and 7 PM becomes 19.
    if (hour < 1 || hour > 12) return false;
    hour = hour % 12 + (pm ? 12 : 0);
  }
  // Without a marker this is the only hour check, so 24-hour times pass up to 23.
  if (hour > 23 || minute > 59 || second > 59) return false;
  const double time = EncodeTime(static_cast<Word>(hour), static_cast<Word>(minute), static_cast<Word>(second),
                                 static_cast<Word>(msec));
  // Before 1899-12-30 the day count is negative and the time fraction counts away from zero.
  AResult = date >= 0 ? date + time : date - time;
  return true;
}

// NAN and the INF forms are matched before TryStrToFloat, so they are accepted whatever it does
// with them; any other text is passed on untrimmed with the global FormatSettings.
bool TryParseFloatText(const std::string& AText, double& AValue) {
  const std::string_view t = TrimView(AText);
  // The special values as FloatToStr writes them.
  if (SameText(t, "NAN")) {
    AValue = std::nan("");
    return true;
  }
  if (SameText(t, "INF") || SameText(t, "+INF")) {
    AValue = HUGE_VAL;
    return true;
  }
  if (SameText(t, "-INF")) {
    AValue = -HUGE_VAL;
    return true;
  }
  return TryStrToFloat(AText, AValue, FormatSettings);
}

// Whether a double rounds to a finite Single (or is infinite or NaN already): values up to
// half a unit above FLT_MAX still round down to it, as FLT_MAX written with 15 digits does.
bool FitsSingle(double AValue) {
  // Single's spacing at its top exponent is 2^104, so the limit lies half of that above FLT_MAX,
  // and values at or beyond it are rejected.
  static const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  return !std::isfinite(AValue) || std::fabs(AValue) < limit;
}

// Integer value of an ordinal payload: AHuge is set for an unsigned 64-bit value above
// the signed range (then ABits holds it as two's complement).
bool IntegerFits(const TTypeInfo* ATarget, Int64 ABits, bool AHuge) {
  // An unsigned 64-bit target takes any non-negative value and the huge ones, and a signed Int64
  // takes every value except the huge ones; the bits of 2^63 from an unsigned source read as
  // negative and fit only an unsigned 64-bit target.
  if (ATarget->Kind == TTypeKind::tkInt64) return ATarget->IsUnsigned64() ? (AHuge || ABits >= 0) : !AHuge;
  if (AHuge) return false;
  // Other kinds are bounded by their type record's own range, so a huge value never fits them.
  return ABits >= ATarget->MinValue && ABits <= ATarget->MaxValue;
}

}  // namespace

void TValue::RaiseInvalidCast() { throw EInvalidCast("Invalid class typecast"); }

bool TValue::IsEmpty() const {
  // A value with no type or no payload is empty; a typed nil object or class reference keeps its
  // type but still counts as empty.
  if (!FType || std::holds_alternative<std::monostate>(FPayload)) return true;
  if (FType->Kind == TTypeKind::tkClass) return std::get<TObject*>(FPayload) == nullptr;
  if (FType->Kind == TTypeKind::tkClassRef) return std::get<TClass>(FPayload) == nullptr;
  return false;
}

bool TValue::IsKindOf(const TTypeInfo* ATarget) const {
  // Different kinds never match, and nil on either side gives false.
  if (!FType || !ATarget || FType->Kind != ATarget->Kind) return false;
  switch (FType->Kind) {
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkSet:
      // Enumerations and sets match only when they share one type record.
      return FType == ATarget;
    case TTypeKind::tkRecord:
      // Records also match when two distinct type records describe equal record types.
      return FType == ATarget ||
             (FType->RecordType && ATarget->RecordType && *FType->RecordType == *ATarget->RecordType);
    case TTypeKind::tkClass:
      // An object matches any class it inherits from; a type record without a class never matches.
      return FType->ClassType && FType->ClassType->InheritsFrom(ATarget->ClassType);
    default:
      // For other kinds the same kind is enough: an Integer value matches any integer type record.
      return true;
  }
}

TValue TValue::FromOrdinal(const TTypeInfo* AInfo, Int64 AOrdinal) {
  if (!AInfo) throw EArgumentNilException("Type information is nil");
  switch (AInfo->Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkEnumeration:
      // Integer, character and enumeration ordinals are checked against the type's bounds; Int64
      // and set values are stored as given.
      if (AOrdinal < AInfo->MinValue || AOrdinal > AInfo->MaxValue)
        throw EArgumentOutOfRangeException("Ordinal value " + IntToStr(AOrdinal) + " is out of range for type " +
                                           AInfo->Name);
      return TValue(AInfo, AOrdinal);
    case TTypeKind::tkInt64:
    case TTypeKind::tkSet:
      return TValue(AInfo, AOrdinal);
    default:
      throw EArgumentException("Type " + AInfo->Name + " is not an ordinal type");
  }
}

TValue TValue::FromString(const TTypeInfo* AInfo, const std::string& AText) {
  if (!AInfo) {
    // Without a type only the empty text or the "(empty)" that ToString writes is accepted.
    if (AText.empty() || AText == "(empty)") return TValue();
    throw EConvertError("'" + AText + "' is not an empty value");
  }
  switch (AInfo->Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64: {
      Int64 bits = 0;
      bool ok;
      // For an unsigned 64-bit type the parsed value is kept as its bits: "18446744073709551615"
      // becomes -1 with the huge flag set, which IntegerFits accepts for that type.
      if (AInfo->IsUnsigned64()) {
        UInt64 u = 0;
        ok = TryStrToUInt64(AText, u);
        bits = static_cast<Int64>(u);
        ok = ok && IntegerFits(AInfo, bits, bits < 0);
      } else {
        // Signed types parse as Int64 and must then fall inside the target's range, so "300" fails
        // for a type whose MaxValue is 127.
        ok = TryStrToInt64(AText, bits) && IntegerFits(AInfo, bits, false);
      }
      if (!ok) throw EConvertError("'" + AText + "' is not a valid integer value");
      return TValue(AInfo, bits);
    }
    case TTypeKind::tkFloat: {
      double value = 0;
      if (AInfo == DateTimeType()) {
        if (!TryParseDateTime(AText, value, FormatSettings))
          throw EConvertError("'" + AText + "' is not a valid date and time");
        return TValue(AInfo, value);
      }
      // A Single accepts an out-of-range finite value only if it still rounds to FLT_MAX; NaN and
      // infinities pass.
      if (!TryParseFloatText(AText, value) || (AInfo->FloatType == TFloatType::ftSingle && !FitsSingle(value)))
        throw EConvertError("'" + AText + "' is not a valid floating point value");
      // Rounding through float makes the stored double equal to what From stores for the same
      // Single, so operator== matches the two.
      if (AInfo->FloatType == TFloatType::ftSingle) value = static_cast<float>(value);
      return TValue(AInfo, value);
    }
    case TTypeKind::tkEnumeration: {
      // Names are looked up after trimming; a negative ordinal from GetEnumValue means no such
      // name.
      const Int64 ordinal = GetEnumValue(AInfo, std::string(TrimView(AText)));
      if (ordinal < 0) throw EConvertError("'" + AText + "' is not a valid " + AInfo->Name + " value");
      return TValue(AInfo, ordinal);
    }
    case TTypeKind::tkSet:
      return TValue(AInfo, static_cast<Int64>(StringToSet(AInfo, AText)));
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      if (AText.size() != 1) throw EConvertError("'" + AText + "' is not a valid character");
      // The byte is stored as unsigned, as Store keeps a char, so a byte above 127 gives a
      // positive ordinal.
      return TValue(AInfo, Int64(static_cast<unsigned char>(AText[0])));
    case TTypeKind::tkUString:
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
      // Strings are taken exactly as given, without trimming.
      return TValue(AInfo, AText);
    default:
      throw EConvertError("Cannot convert '" + AText + "' to type " + AInfo->Name);
  }
}

bool TValue::TryCast(const TTypeInfo* ATarget, TValue& AResult) const {
  // An empty value converts to empty for any target, even a nil one.
  if (!FType) {
    AResult = TValue();
    return true;
  }
  if (!ATarget) return false;
  if (FType == ATarget) {
    AResult = *this;
    return true;
  }
  const TTypeKind src = FType->Kind;
  const TTypeKind dst = ATarget->Kind;
  const bool srcInteger = src == TTypeKind::tkInteger || src == TTypeKind::tkInt64;
  // Boolean is left out, so it converts to nothing but itself; other enumerations reach integer
  // types through their ordinal.
  const bool srcEnum = src == TTypeKind::tkEnumeration && !FType->IsBoolean();
  const bool dstInteger = dst == TTypeKind::tkInteger || dst == TTypeKind::tkInt64;
  if (srcInteger || srcEnum) {
    const Int64 bits = std::get<Int64>(FPayload);
    // A negative payload in an unsigned 64-bit type stands for a value above the signed range.
    const bool huge = FType->IsUnsigned64() && bits < 0;
    if (dstInteger) {
      if (!IntegerFits(ATarget, bits, huge)) return false;
      AResult = TValue(ATarget, bits);
      return true;
    }
    // Only true integers reach floats; a non-Boolean enumeration can go nowhere but an integer
    // type.
    if (dst == TTypeKind::tkFloat && srcInteger) {
      // The huge case reads the bits as UInt64, so 2^63 becomes about 9.22e18 rather than a
      // negative double; no FitsSingle check is needed, as no 64-bit integer exceeds FLT_MAX.
      double d = huge ? static_cast<double>(static_cast<UInt64>(bits)) : static_cast<double>(bits);
      if (ATarget->FloatType == TFloatType::ftSingle) d = static_cast<float>(d);
      AResult = TValue(ATarget, d);
      return true;
    }
    return false;
  }
  switch (src) {
    case TTypeKind::tkFloat: {
      if (dst != TTypeKind::tkFloat) return false;
      double d = std::get<double>(FPayload);
      if (ATarget->FloatType == TFloatType::ftSingle) {
        if (!FitsSingle(d)) return false;
        d = static_cast<float>(d);
      }
      AResult = TValue(ATarget, d);
      return true;
    }
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      // A character converts only to tkUString, as a one-character string.
      if (dst != TTypeKind::tkUString) return false;
      AResult = TValue(ATarget, std::string(1, static_cast<char>(std::get<Int64>(FPayload))));
      return true;
    case TTypeKind::tkClass: {
      if (dst != TTypeKind::tkClass) return false;
      TObject* obj = std::get<TObject*>(FPayload);
      // A nil object passes for any class target.
      if (obj && !obj->InheritsFrom(ATarget->ClassType)) return false;
      AResult = *this;  // keeps the object's own class
      return true;
    }
    case TTypeKind::tkRecord:
      if (!IsKindOf(ATarget)) return false;
      AResult = *this;
      return true;
    default:
      return false;
  }
}

TValue TValue::Cast(const TTypeInfo* ATarget) const {
  TValue result;
  if (!TryCast(ATarget, result)) RaiseInvalidCast();
  return result;
}

Int64 TValue::AsOrdinal() const {
  // Empty gives 0 rather than raising; a set returns its mask, so elements with ordinals 0 and 2
  // give 5.
  if (!FType) return 0;
  if (FType->IsOrdinal() || FType->Kind == TTypeKind::tkSet) return std::get<Int64>(FPayload);
  RaiseInvalidCast();
}

std::string TValue::ToString() const {
  // Checked first so that a nil object never reaches ClassName below.
  if (IsEmpty()) return "(empty)";
  switch (FType->Kind) {
    case TTypeKind::tkInteger:
      return IntToStr(std::get<Int64>(FPayload));
    case TTypeKind::tkInt64: {
      const Int64 v = std::get<Int64>(FPayload);
      // Unsigned 64-bit values print from their bits: a payload of -1 prints as
      // 18446744073709551615.
      return FType->IsUnsigned64() ? UIntToStr(static_cast<UInt64>(v)) : IntToStr(v);
    }
    case TTypeKind::tkFloat: {
      const double d = std::get<double>(FPayload);
      return FType == DateTimeType() ? DateTimeToStr(TDateTime(d)) : FloatToStr(d);
    }
    case TTypeKind::tkEnumeration: {
      const Int64 v = std::get<Int64>(FPayload);
      std::string name = GetEnumName(FType, v);
      // An ordinal without a name falls back to its decimal number.
      return name.empty() ? IntToStr(v) : name;
    }
    case TTypeKind::tkSet:
      return SetToString(FType, static_cast<UInt64>(std::get<Int64>(FPayload)));
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      return std::string(1, static_cast<char>(std::get<Int64>(FPayload)));
    case TTypeKind::tkUString:
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
      return std::get<std::string>(FPayload);
    case TTypeKind::tkClass: {
      const TObject* obj = std::get<TObject*>(FPayload);
      // The object's address is printed as 16 hex digits.
      return "(" + obj->ClassName() + " @ " +
             IntToHex(static_cast<UInt64>(reinterpret_cast<std::uintptr_t>(obj)), 16) + ")";
    }
    case TTypeKind::tkClassRef:
      return std::get<TClass>(FPayload)->Name;
    case TTypeKind::tkRecord:
      return "(record)";
    default:
      return "(" + FType->Name + ")";
  }
}

bool TValue::operator==(const TValue& AOther) const {
  // Type records must be the same pointer, so an Integer 5 and an Int64 5 differ; two empty values
  // are equal.
  if (FType != AOther.FType) return false;
  if (!FType) return true;
  if (FPayload.index() != AOther.FPayload.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using P = std::decay_t<decltype(a)>;
        // Both payloads hold the same alternative here, so this get cannot throw.
        const P& b = std::get<P>(AOther.FPayload);
        // Doubles compare with ==, so a NaN never equals itself; records whose type has no
        // RecordEquals never compare equal.
        if constexpr (std::is_same_v<P, std::monostate>)
          return true;
        else if constexpr (std::is_same_v<P, std::any>)
          return FType->RecordEquals && FType->RecordEquals(a, b);
        else
          return a == b;
      },
      FPayload);
}

}  // namespace rtl
