// Collects the text of a node tree, optionally with line breaks and tab indentation, and
// writes it as UTF-8 in one piece.
#pragma once

#include <string>
#include <string_view>

#include "rtl/Streams.h"
#include "rtl/StringBuilder.h"

namespace Norvale {

class TRv_XmlDocument;

class TRv_StreamWriter : public rtl::TStringBuilder {
  NV_CLASS(TRv_StreamWriter, rtl::TStringBuilder)
 public:
  TRv_StreamWriter(rtl::TStream* pStream, bool pBeautify, const TRv_XmlDocument* pDocument = nullptr);

  bool beautified() const { return fBeautified; }
  const TRv_XmlDocument* document() const { return fDocument; }

  // Appends the indentation first when pIndent is set and beautifying.
  void write(std::string_view pData, bool pIndent = false) {
    if (pIndent && fBeautified) Append(fIndent);
    Append(pData);
  }
  // Values with markup characters replaced by references, so that every text loads again.
  void writeAttributeText(std::string_view pData);
  void writeElementText(std::string_view pData);
  // A "]]>" inside the value splits it into adjacent sections.
  void writeCData(std::string_view pData);
  void crlf() {
    if (fBeautified) Append(std::string_view("\r\n", 2));
  }
  void indent() {
    if (fBeautified) fIndent.push_back('\t');
  }
  void outdent() {
    if (fBeautified && !fIndent.empty()) fIndent.pop_back();
  }
  // Writes the collected text into the target stream from position 0 and cuts the stream
  // there, so no tail of an older, longer content stays behind.
  void flush();

 private:
  bool fBeautified = false;
  std::string fIndent;
  rtl::TStream* fStream = nullptr;
  const TRv_XmlDocument* fDocument = nullptr;
};

}  // namespace Norvale
