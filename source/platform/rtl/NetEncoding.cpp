/*
 * Implements the URL form encoding behind TNetEncoding::URL(). Encode turns each byte into itself,
 * "+" or an uppercase %XX escape, and Decode reverses that. The helpers classify unreserved
 * characters and read one hex digit, returning -1 for anything else so that Decode can reject a
 * bad escape.
 */
#include "rtl/NetEncoding.h"

#include "rtl/Exceptions.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TNetEncoding, "System.NetEncoding")
NV_IMPLEMENT_CLASS(TURLEncoding, "System.NetEncoding")

namespace {

bool IsUnreserved(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '_' || C == '.' || C == '~';
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

}  // namespace

const TNetEncoding& TNetEncoding::URL() {
  // A function-local static, built once on the first call.
  static const TURLEncoding encoding{};
  return encoding;
}

std::string TURLEncoding::Encode(std::string_view AText) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(AText.size());
  for (char c : AText) {
    if (IsUnreserved(c)) {
      result += c;
    } else if (c == ' ') {
      result += '+';
    } else {
      // The cast keeps bytes above 0x7F from going negative, so both nibbles index kHex in 0..15;
      // for example 0xC3 becomes "%C3".
      const auto b = static_cast<unsigned char>(c);
      result += '%';
      result += kHex[b >> 4];
      result += kHex[b & 0x0F];
    }
  }
  return result;
}

std::string TURLEncoding::Decode(std::string_view AText) const {
  std::string result;
  result.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '+') {
      result += ' ';
    } else if (c != '%') {
      result += c;
    } else {
      // An escape cut off by the end reads as -1: "a%4" gives hi 4 and lo -1, so Decode throws
      // with "(%4) at position 2", because substr clamps to the text that is left.
      const int hi = i + 1 < AText.size() ? HexValue(AText[i + 1]) : -1;
      const int lo = i + 2 < AText.size() ? HexValue(AText[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        throw EConvertError("Invalid URL encoded character (" + std::string(AText.substr(i, 3)) +
                            ") at position " + std::to_string(i + 1));
      result += static_cast<char>((hi << 4) | lo);
      // Skips the two hex digits already consumed.
      i += 2;
    }
  }
  return result;
}

}  // namespace rtl
