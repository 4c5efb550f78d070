// Test-case labels for value-parameterised suites: the case's text with every character
// other than a letter or digit written as "_" and two hex digits, so that each label is
// unique, stable and safe in a test name.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace nvtest {

inline std::string CaseLabel(std::string_view AText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string label;
  for (unsigned char c : AText) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      label += static_cast<char>(c);
    } else {
      label += '_';
      label += kHex[c >> 4];
      label += kHex[c & 15];
    }
  }
  return label.empty() ? "empty" : label;
}

inline std::string CaseLabel(std::initializer_list<std::string_view> AParts) {
  std::string joined;
  for (std::string_view part : AParts) {
    if (!joined.empty()) joined += '|';
    joined += part;
  }
  return CaseLabel(joined);
}

}  // namespace nvtest
