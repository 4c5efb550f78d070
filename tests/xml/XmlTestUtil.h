// Helpers shared by the XML suites.
#pragma once

#include <memory>
#include <string>

#include "Norvale.Xml.Document.h"

namespace xmltest {

// The message of the parse error a text gives, or "" when it loads.
inline std::string LoadError(const std::string& pText, const std::string& pFilename = std::string()) {
  Norvale::TRv_XmlDocument doc;
  doc.setFilename(pFilename);
  try {
    // Only ERv_XmlParseError is caught; any other exception passes out of this helper.
    doc.loadFromString(pText);
  } catch (const Norvale::ERv_XmlParseError& e) {
    return e.what();
  }
  return std::string();
}

// Parse errors are not caught, so a bad text throws into the test; the caller owns the returned
// document.
inline std::unique_ptr<Norvale::TRv_XmlDocument> Load(const std::string& pText) {
  auto doc = std::make_unique<Norvale::TRv_XmlDocument>();
  doc->loadFromString(pText);
  return doc;
}

inline Norvale::TRv_XmlElement* Root(const Norvale::TRv_XmlDocument& pDoc) {
  // Gives nullptr when the document has no root or its root is not an element.
  return dynamic_cast<Norvale::TRv_XmlElement*>(pDoc.root());
}

// The header's first element child.
inline Norvale::TRv_XmlElement* Top(const Norvale::TRv_XmlDocument& pDoc) {
  auto* root = Root(pDoc);
  if (!root || !root->nodes()) return nullptr;
  // Children of other kinds are skipped; with no rvDefault child the loop ends and nullptr is
  // returned.
  for (auto* child : *root->nodes())
    if (child->kind() == Norvale::TRv_XmlNodeKind::rvDefault) return child;
  return nullptr;
}

inline std::string Utf16(const std::string& pUtf8, bool pBigEndian) {
  std::u16string units = rtl::Utf8ToUtf16(pUtf8);
  std::string out = pBigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
  for (char16_t u : units) {
    // Each UTF-16 unit becomes two bytes, in the order the mark gives; 'A' (0x0041) becomes 00 41
    // big-endian and 41 00 little-endian.
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (pBigEndian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  }
  return out;
}

}  // namespace xmltest
