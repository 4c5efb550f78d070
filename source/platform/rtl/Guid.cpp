/*
 * Implements the 16-byte GUID record: random version-4 values from getrandom, conversion to and
 * from 16-byte arrays in either byte order, the braced upper-case text form, ordering, equality
 * and a hash for unordered containers. Byte arrays go through the GetUInt/PutUInt helpers for the
 * three integer fields, while D4 is always copied byte for byte. Text goes through AppendHex for
 * output and ReadHex for input at fixed offsets, and parsing accepts hex digits of either case.
 */
#include "rtl/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "rtl/Exceptions.h"

namespace rtl {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Maps one hex digit of either case to 0..15 and anything else to -1, which ReadHex turns into a
// failed read.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

void AppendHex(std::string& AOut, UInt64 AValue, int ADigits) {
  // Emits the low ADigits nibbles, most significant first, in upper case; higher bits are dropped,
  // so 0x1AB with 2 digits gives "AB".
  for (int i = ADigits - 1; i >= 0; --i) AOut += kHex[(AValue >> (4 * i)) & 0x0F];
}

// Reads ADigits hex digits at AText[AAt]; false when one of them is not a hex digit.
bool ReadHex(std::string_view AText, std::size_t AAt, int ADigits, UInt64& AValue) {
  // The caller must keep AAt + ADigits inside AText; StringToGUID does so by checking the length
  // of 38 before any read.
  AValue = 0;
  for (int i = 0; i < ADigits; ++i) {
    const int v = HexValue(AText[AAt + static_cast<std::size_t>(i)]);
    if (v < 0) return false;
    AValue = (AValue << 4) | static_cast<UInt64>(v);
  }
  return true;
}

void PutUInt(TBytes& AOut, UInt64 AValue, int ABytes, bool ABigEndian) {
  for (int i = 0; i < ABytes; ++i) {
    // With 4 bytes, 0x01020304 goes out as 01 02 03 04 big-endian and as 04 03 02 01
    // little-endian.
    const int shift = 8 * (ABigEndian ? ABytes - 1 - i : i);
    AOut.push_back(static_cast<Byte>(AValue >> shift));
  }
}

UInt64 GetUInt(const Byte* AIn, int ABytes, bool ABigEndian) {
  UInt64 v = 0;
  for (int i = 0; i < ABytes; ++i) {
    const int shift = 8 * (ABigEndian ? ABytes - 1 - i : i);
    v |= static_cast<UInt64>(AIn[i]) << shift;
  }
  return v;
}

}  // namespace

TGUID TGUID::NewGuid() {
  Byte bytes[16];
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop retries until
    // all 16 bytes are filled; any other error raises through RaiseLastOSError.
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    got += static_cast<std::size_t>(n);
  }
  TGUID g;
  // The random bytes fill the fields directly, since the record is exactly 16 bytes; then the
  // version and variant bits are forced, so D3 0xABCD becomes 0x4BCD and D4[0] 0xFF becomes 0xBF.
  std::memcpy(&g, bytes, sizeof(g));
  g.D3 = static_cast<Word>((g.D3 & 0x0FFF) | 0x4000);   // version 4: random
  g.D4[0] = static_cast<Byte>((g.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

TGUID TGUID::Create(const TBytes& ABytes, Integer AStartIndex, bool ABigEndian) {
  // A negative start is rejected before the cast, so the size check cannot wrap; bytes past the 16
  // that are read are ignored.
  if (AStartIndex < 0 || ABytes.size() < static_cast<std::size_t>(AStartIndex) + 16)
    throw EArgumentException("Byte array for GUID must be exactly 16 bytes long");
  const Byte* p = ABytes.data() + AStartIndex;
  TGUID g;
  g.D1 = static_cast<Cardinal>(GetUInt(p, 4, ABigEndian));
  g.D2 = static_cast<Word>(GetUInt(p + 4, 2, ABigEndian));
  g.D3 = static_cast<Word>(GetUInt(p + 6, 2, ABigEndian));
  std::memcpy(g.D4, p + 8, 8);
  return g;
}

TGUID TGUID::Create(std::string_view AText) { return StringToGUID(AText); }

bool TGUID::IsEmpty() const { return *this == TGUID(); }

TBytes TGUID::ToByteArray(bool ABigEndian) const {
  TBytes out;
  out.reserve(16);
  PutUInt(out, D1, 4, ABigEndian);
  PutUInt(out, D2, 2, ABigEndian);
  PutUInt(out, D3, 2, ABigEndian);
  out.insert(out.end(), D4, D4 + 8);
  return out;
}

std::string TGUID::ToString() const { return GUIDToString(*this); }

bool operator==(const TGUID& A, const TGUID& B) {
  return A.D1 == B.D1 && A.D2 == B.D2 && A.D3 == B.D3 && std::memcmp(A.D4, B.D4, 8) == 0;
}

bool operator<(const TGUID& A, const TGUID& B) {
  if (A.D1 != B.D1) return A.D1 < B.D1;
  if (A.D2 != B.D2) return A.D2 < B.D2;
  if (A.D3 != B.D3) return A.D3 < B.D3;
  return std::memcmp(A.D4, B.D4, 8) < 0;
}

int CreateGUID(TGUID& AGuid) {
  AGuid = TGUID::NewGuid();
  return 0;
}

std::string GUIDToString(const TGUID& AGuid) {
  std::string s;
  s.reserve(38);
  s += '{';
  AppendHex(s, AGuid.D1, 8);
  s += '-';
  AppendHex(s, AGuid.D2, 4);
  s += '-';
  AppendHex(s, AGuid.D3, 4);
  s += '-';
  AppendHex(s, AGuid.D4[0], 2);
  AppendHex(s, AGuid.D4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) AppendHex(s, AGuid.D4[i], 2);
  s += '}';
  return s;
}

TGUID StringToGUID(std::string_view AText) {
  const auto fail = [&]() { return EConvertError("'" + std::string(AText) + "' is not a valid GUID value"); };
  // Length, braces and dash positions are all checked before any digit is read, so every ReadHex
  // call below stays inside the text.
  if (AText.size() != 38 || AText[0] != '{' || AText[37] != '}' || AText[9] != '-' || AText[14] != '-' ||
      AText[19] != '-' || AText[24] != '-')
    throw fail();
  TGUID g;
  UInt64 v;
  if (!ReadHex(AText, 1, 8, v)) throw fail();
  g.D1 = static_cast<Cardinal>(v);
  if (!ReadHex(AText, 10, 4, v)) throw fail();
  g.D2 = static_cast<Word>(v);
  if (!ReadHex(AText, 15, 4, v)) throw fail();
  g.D3 = static_cast<Word>(v);
  // Text offsets of the eight D4 bytes: 20 and 22 before the dash at 24, then every second offset
  // from 25 to 35.
  static constexpr std::size_t kD4At[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(AText, kD4At[i], 2, v)) throw fail();
    g.D4[i] = static_cast<Byte>(v);
  }
  return g;
}

bool IsEqualGUID(const TGUID& A, const TGUID& B) { return A == B; }

}  // namespace rtl

std::size_t std::hash<rtl::TGUID>::operator()(const rtl::TGUID& AGuid) const noexcept {
  // FNV-1a over the 16 bytes of the fields (the record has no padding).
  std::uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(&AGuid);
  for (std::size_t i = 0; i < sizeof(AGuid); ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}
