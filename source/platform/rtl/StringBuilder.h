// A growable UTF-8 text buffer. Indexes and lengths count bytes of the UTF-8 text.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "rtl/Format.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

class TStringBuilder : public TObject {
  NV_CLASS(TStringBuilder, TObject)
 public:
  TStringBuilder() = default;
  explicit TStringBuilder(Integer ACapacity);
  explicit TStringBuilder(std::string AValue) : FData(std::move(AValue)) {}

  TStringBuilder& Append(const std::string& AValue);
  TStringBuilder& Append(std::string_view AValue);
  TStringBuilder& Append(const char* AValue);  // nullptr appends nothing
  TStringBuilder& Append(char AValue);
  TStringBuilder& Append(char AValue, Integer ARepeatCount);
  TStringBuilder& Append(bool AValue);  // "True" / "False"
  TStringBuilder& Append(Integer AValue);
  TStringBuilder& Append(Int64 AValue);
  TStringBuilder& Append(Cardinal AValue);
  TStringBuilder& Append(UInt64 AValue);
  TStringBuilder& Append(double AValue);  // general number format, point as separator
  // Any other integer type (short, long long, ...) goes through the 64-bit forms.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TStringBuilder& Append(T AValue) {
    if constexpr (std::is_signed_v<T>)
      return Append(static_cast<Int64>(AValue));
    else
      return Append(static_cast<UInt64>(AValue));
  }

  // Appends AText and CR LF.
  TStringBuilder& AppendLine(const std::string& AText = std::string());
  TStringBuilder& AppendFormat(std::string_view AFormat, std::initializer_list<TVarRec> AArgs);

  // AIndex may equal Length (appends); outside 0..Length raises EArgumentOutOfRangeException.
  TStringBuilder& Insert(Integer AIndex, const std::string& AText);
  TStringBuilder& Remove(Integer AStartIndex, Integer ACount);
  // Replaces every occurrence of AOld; an empty AOld raises EArgumentException.
  TStringBuilder& Replace(const std::string& AOld, const std::string& ANew);
  TStringBuilder& Replace(char AOld, char ANew);
  TStringBuilder& Clear();

  Integer Length() const { return static_cast<Integer>(FData.size()); }
  // Shortens, or lengthens with NUL bytes.
  void SetLength(Integer ALength);
  // Kept for callers that size the buffer up front; it only reserves memory.
  Integer Capacity() const { return static_cast<Integer>(FData.capacity()); }
  void SetCapacity(Integer ACapacity);

  char Chars(Integer AIndex) const;
  void SetChars(Integer AIndex, char AValue);
  char operator[](Integer AIndex) const { return Chars(AIndex); }

  std::string ToString() const override { return FData; }
  std::string ToString(Integer AStartIndex, Integer ALength) const;
  // The text without a copy.
  const std::string& Text() const { return FData; }

 private:
  std::string FData;
};

}  // namespace rtl
