// GUIDs: the 16-byte record stored in files and used as identities. Text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "rtl/Types.h"

namespace rtl {

struct TGUID {
  Cardinal D1 = 0;
  Word D2 = 0;
  Word D3 = 0;
  Byte D4[8] = {};

  static TGUID Empty() { return TGUID(); }
  // A random (version 4, RFC 4122 variant) GUID from the system's random source; a
  // failing source raises EOSError.
  static TGUID NewGuid();
  // From 16 bytes of ABytes starting at AStartIndex. Little-endian layout puts D1..D3 with
  // their low byte first, big-endian with their high byte first; D4 is in order either way.
  // Fewer than 16 bytes from AStartIndex raises EArgumentException
  // "Byte array for GUID must be exactly 16 bytes long".
  static TGUID Create(const TBytes& ABytes, Integer AStartIndex = 0, bool ABigEndian = false);
  // From the braced text form (see StringToGUID).
  static TGUID Create(std::string_view AText);

  bool IsEmpty() const;
  TBytes ToByteArray(bool ABigEndian = false) const;
  std::string ToString() const;

  friend bool operator==(const TGUID& A, const TGUID& B);
  friend bool operator!=(const TGUID& A, const TGUID& B) { return !(A == B); }
  // Ordered as the text forms are (D1, D2, D3, then D4 byte by byte).
  friend bool operator<(const TGUID& A, const TGUID& B);
};

static_assert(sizeof(TGUID) == 16, "TGUID must keep the 16-byte layout of stored GUIDs");

// Fills AGuid with NewGuid(); returns 0 (success), as callers that check a status expect.
int CreateGUID(TGUID& AGuid);
std::string GUIDToString(const TGUID& AGuid);
// Accepts exactly the 38-character braced form, hex digits of either case; anything else
// raises EConvertError "'<text>' is not a valid GUID value".
TGUID StringToGUID(std::string_view AText);
bool IsEqualGUID(const TGUID& A, const TGUID& B);

}  // namespace rtl

template <>
struct std::hash<rtl::TGUID> {
  std::size_t operator()(const rtl::TGUID& AGuid) const noexcept;
};
