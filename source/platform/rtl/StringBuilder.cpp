/*
 * Implements TStringBuilder over one std::string, FData. Every method edits FData in place and
 * returns the builder by reference, so calls chain. Numbers and booleans are turned into text and
 * passed to the string appends. Indexed methods check their Integer arguments against Length first
 * and raise EArgumentOutOfRangeException, so std::string never sees a bad index. Replace rebuilds
 * the text in one left-to-right pass.
 */
#include "rtl/StringBuilder.h"

#include "rtl/Exceptions.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TStringBuilder, "System.SysUtils")

namespace {
[[noreturn]] void RaiseOutOfRange() { throw EArgumentOutOfRangeException("Argument out of range"); }
}  // namespace

// A negative capacity raises through SetCapacity.
TStringBuilder::TStringBuilder(Integer ACapacity) { SetCapacity(ACapacity); }

TStringBuilder& TStringBuilder::Append(const std::string& AValue) {
  FData += AValue;
  return *this;
}

TStringBuilder& TStringBuilder::Append(std::string_view AValue) {
  FData += AValue;
  return *this;
}

TStringBuilder& TStringBuilder::Append(const char* AValue) {
  // A null pointer is skipped, since appending it to std::string would be undefined.
  if (AValue) FData += AValue;
  return *this;
}

TStringBuilder& TStringBuilder::Append(char AValue) {
  FData += AValue;
  return *this;
}

TStringBuilder& TStringBuilder::Append(char AValue, Integer ARepeatCount) {
  if (ARepeatCount < 0) RaiseOutOfRange();
  // A count of 0 appends nothing. A negative count raises before the cast could turn it into a
  // huge size.
  FData.append(static_cast<std::size_t>(ARepeatCount), AValue);
  return *this;
}

// Goes through the const char* overload. The numeric forms below go through the std::string one,
// with text from IntToStr, UIntToStr or FloatToStr.
TStringBuilder& TStringBuilder::Append(bool AValue) { return Append(AValue ? "True" : "False"); }
TStringBuilder& TStringBuilder::Append(Integer AValue) { return Append(IntToStr(AValue)); }
TStringBuilder& TStringBuilder::Append(Int64 AValue) { return Append(IntToStr(AValue)); }
TStringBuilder& TStringBuilder::Append(Cardinal AValue) { return Append(UIntToStr(AValue)); }
TStringBuilder& TStringBuilder::Append(UInt64 AValue) { return Append(UIntToStr(AValue)); }
TStringBuilder& TStringBuilder::Append(double AValue) { return Append(FloatToStr(AValue)); }

TStringBuilder& TStringBuilder::AppendLine(const std::string& AText) {
  FData += AText;
  FData += "\r\n";
  return *this;
}

TStringBuilder& TStringBuilder::AppendFormat(std::string_view AFormat, std::initializer_list<TVarRec> AArgs) {
  // The formatted text is appended only after Format returns.
  return Append(Format(AFormat, AArgs));
}

TStringBuilder& TStringBuilder::Insert(Integer AIndex, const std::string& AText) {
  if (AIndex < 0 || AIndex > Length()) RaiseOutOfRange();
  FData.insert(static_cast<std::size_t>(AIndex), AText);
  return *this;
}

TStringBuilder& TStringBuilder::Remove(Integer AStartIndex, Integer ACount) {
  // Compared in 64 bits so that a huge count cannot wrap around.
  if (AStartIndex < 0 || ACount < 0 || Int64(AStartIndex) + ACount > Length()) RaiseOutOfRange();
  // After the check the range lies inside the text, so erase removes exactly ACount bytes.
  FData.erase(static_cast<std::size_t>(AStartIndex), static_cast<std::size_t>(ACount));
  return *this;
}

TStringBuilder& TStringBuilder::Replace(const std::string& AOld, const std::string& ANew) {
  if (AOld.empty()) throw EArgumentException("The text to replace must not be empty");
  // Matches are found left to right without overlap, each search starting after the previous
  // match: replacing "aa" with "b" gives "bb" for "aaaa" and "ba" for "aaa".
  std::string result;
  std::size_t start = 0;
  for (std::size_t found = FData.find(AOld); found != std::string::npos; found = FData.find(AOld, start)) {
    result.append(FData, start, found - start);
    result += ANew;
    start = found + AOld.size();
  }
  if (start == 0) return *this;  // nothing found
  // Keeps the tail after the last match. Inserted ANew text is never searched again, so an ANew
  // that contains AOld cannot loop.
  result.append(FData, start, std::string::npos);
  FData = std::move(result);
  return *this;
}

TStringBuilder& TStringBuilder::Replace(char AOld, char ANew) {
  for (char& c : FData)
    if (c == AOld) c = ANew;
  return *this;
}

TStringBuilder& TStringBuilder::Clear() {
  FData.clear();
  return *this;
}

void TStringBuilder::SetLength(Integer ALength) {
  if (ALength < 0) RaiseOutOfRange();
  FData.resize(static_cast<std::size_t>(ALength), '\0');
}

void TStringBuilder::SetCapacity(Integer ACapacity) {
  if (ACapacity < 0) RaiseOutOfRange();
  // Only reserves memory. Length is unchanged, and a value below the current length leaves the
  // text intact.
  FData.reserve(static_cast<std::size_t>(ACapacity));
}

char TStringBuilder::Chars(Integer AIndex) const {
  // Reading and writing accept only 0 to Length-1; unlike Insert, Length itself is rejected.
  if (AIndex < 0 || AIndex >= Length()) RaiseOutOfRange();
  return FData[static_cast<std::size_t>(AIndex)];
}

void TStringBuilder::SetChars(Integer AIndex, char AValue) {
  if (AIndex < 0 || AIndex >= Length()) RaiseOutOfRange();
  FData[static_cast<std::size_t>(AIndex)] = AValue;
}

std::string TStringBuilder::ToString(Integer AStartIndex, Integer ALength) const {
  // The range may run up to the end: on "abcdef", ToString(2, 4) gives "cdef" while ToString(3, 4)
  // raises.
  if (AStartIndex < 0 || ALength < 0 || Int64(AStartIndex) + ALength > Length()) RaiseOutOfRange();
  return FData.substr(static_cast<std::size_t>(AStartIndex), static_cast<std::size_t>(ALength));
}

}  // namespace rtl
