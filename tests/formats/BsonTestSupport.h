// Helpers shared by the BSON tests: byte strings from hex, streams, token dumps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Norvale.BSON.Writer.h"
#include "Norvale.JSON.BSON.h"
#include "rtl/Format.h"
#include "rtl/JsonReaders.h"
#include "rtl/Streams.h"

namespace bsontest {

// "1a000000 04 6100" -> bytes (blanks ignored).
inline std::string Hex(const std::string& AText) {
  std::string out;
  std::string digits;
  for (char c : AText)
    if (c != ' ') digits.push_back(c);
  // Digits are read in pairs, so an odd trailing digit is dropped; a pair that is not hex makes
  // std::stoi throw std::invalid_argument.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case, two digits per byte, no blanks; tests compare ToHex strings so gtest shows a
// mismatch as readable hex.
inline std::string ToHex(const std::string& ABytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : ABytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string StreamBytes(rtl::TMemoryStream& AStream) {
  const auto size = static_cast<std::size_t>(AStream.Size());
  // An empty stream gives an empty string without reading Memory().
  if (size == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), size);
}

// The returned pointer owns the stream; keep it alive as long as any reader built on it, as
// ReadAllTokens does with its local.
inline std::unique_ptr<rtl::TBytesStream> StreamOf(const std::string& ABytes) {
  return std::make_unique<rtl::TBytesStream>(rtl::TBytes(ABytes.begin(), ABytes.end()));
}

// One line per token: "Name" or "Name:value".
inline std::string DumpValue(const rtl::TJsonTokenValue& AValue) {
  using K = rtl::TJsonTokenValue::TKind;
  switch (AValue.Kind()) {
    case K::Empty: return std::string();
    case K::String: return AValue.AsString();
    case K::Double: return rtl::FloatToStr(AValue.AsDouble(), rtl::TFormatSettings::Invariant());
    // Binary values print as hex, a slash and the subtype number, e.g. bytes 01 02 with subtype
    // 128 give "0102/128".
    case K::Bytes: {
      const auto& bin = AValue.AsBinary();
      return ToHex(std::string(bin.Bytes.begin(), bin.Bytes.end())) + "/" +
             std::to_string(static_cast<int>(bin.SubType));
    }
    // Dates print as whole Unix seconds.
    case K::DateTime: return std::to_string(rtl::DateTimeToUnix(AValue.AsDateTime()));
    // Prints the code, then each scope entry as name=value; inside braces, recursing for the entry
    // values.
    case K::CodeWScope: {
      std::string s = AValue.AsCodeWScope().Code + "{";
      for (const auto& [name, value] : AValue.AsCodeWScope().Scope) s += name + "=" + DumpValue(value) + ";";
      return s + "}";
    }
    default: return AValue.ToString();
  }
}

inline std::string DumpTokens(rtl::TJsonReader& AReader) {
  std::string out;
  while (AReader.Read()) {
    out += rtl::TJsonTokenName(AReader.TokenType());
    // Tokens with an empty value, such as StartObject, print their name alone.
    if (!AReader.Value().IsEmpty()) out += ":" + DumpValue(AReader.Value());
    out += "\n";
  }
  return out;
}

inline std::string ReadAllTokens(const std::string& ABytes) {
  auto stream = StreamOf(ABytes);
  Norvale::TBsonReader reader(*stream);
  return DumpTokens(reader);
}

// The BSON of a JSON text through TNorvaleBSONWriter.
inline std::string BsonOfJson(const std::string& AJson) {
  std::unique_ptr<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(AJson, false, true));
  rtl::TMemoryStream stream;
  {
    Norvale::TNorvaleBSONWriter writer(stream);
    writer.WriteJsonValue(value.get());
  }
  return StreamBytes(stream);
}

}  // namespace bsontest
