// Small helpers the suites share.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Json.h"

namespace nvtest {

// The message of the engine exception AAction raises, or "(no exception)".
inline std::string MessageOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// AText parsed as one JSON object (raises when it is not one).
inline rtl::TOwned<rtl::TJSONObject> ParseObject(const std::string& AText) {
  rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(AText, true, true));
  auto* object = value->AsKindOf<rtl::TJSONObject>();
  value.release();
  return rtl::TOwned<rtl::TJSONObject>(object);
}

// Whether AText fits APattern character for character: 'X' stands for an upper-case hex
// digit, 'x' for a hex digit of either case, anything else for itself. (std::regex trips
// GCC 12's maybe-uninitialized warning in optimised builds.)
inline bool FitsPattern(const std::string& AText, const std::string& APattern) {
  if (AText.size() != APattern.size()) return false;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i], p = APattern[i];
    const bool digit = c >= '0' && c <= '9', upper = c >= 'A' && c <= 'F', lower = c >= 'a' && c <= 'f';
    if (p == 'X' ? !(digit || upper) : p == 'x' ? !(digit || upper || lower) : c != p) return false;
  }
  return true;
}

// The process's private writable memory now (VmData), in bytes: the base an RLIMIT_DATA bound
// for a child that must not allocate much is set from. (Under AddressSanitizer this counts its
// shadow memory too, all of it reserved before the test starts.)
inline rlim_t DataBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0) return rlim_t(std::stoull(line.substr(7))) * 1024;
  return 0;
}

}  // namespace nvtest
