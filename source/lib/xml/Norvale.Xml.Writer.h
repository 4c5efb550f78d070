// Collects the text of a node tree, optionally with line breaks and tab indentation, and
// writes it as UTF-8 into a stream or a string.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "rtl/Streams.h"
#include "rtl/StringBuilder.h"

namespace Norvale {

class TRv_XmlDocument;
class TRv_XmlNode;

// With a target, the text collects in one chunk of kChunk bytes, made once per writer, that
// goes on to the target whenever it is full: a save needs no buffer the size of the whole
// text, copies no whole text at the end and allocates nothing per node. Without a target the
// builder keeps the whole text.
class TRv_StreamWriter : public rtl::TStringBuilder {
  NV_CLASS(TRv_StreamWriter, rtl::TStringBuilder)
 public:
  static constexpr rtl::Integer kChunk = 64 << 10;

  // Writes into pStream from position 0 (keeps the text when pStream is null).
  TRv_StreamWriter(rtl::TStream* pStream, bool pBeautify, const TRv_XmlDocument* pDocument = nullptr);
  // Appends to pTarget, which must outlive the writer; the last chunk arrives with flush.
  TRv_StreamWriter(std::string* pTarget, bool pBeautify, const TRv_XmlDocument* pDocument = nullptr);

  // Raises the storing error that writing pRoot would raise. Text reaches the target while
  // the tree is being written, so a save into a stream or file checks first, to leave the
  // target untouched on an error. False when the tree holds nodes of other classes than the
  // library's own, whose writing may fail in ways no check foresees.
  static bool checkTree(const TRv_XmlNode& pRoot);

  bool beautified() const { return fBeautified; }
  const TRv_XmlDocument* document() const { return fDocument; }

  // Appends the indentation first when pIndent is set and beautifying.
  void write(std::string_view pData, bool pIndent = false) {
    if (pIndent && fBeautified) put(fIndent);
    put(pData);
  }
  // Values with markup characters replaced by references, so that every text loads again.
  void writeAttributeText(std::string_view pData);
  void writeElementText(std::string_view pData);
  // A "]]>" inside the value splits it into adjacent sections.
  void writeCData(std::string_view pData);
  void crlf() {
    if (fBeautified) put(std::string_view("\r\n", 2));
  }
  void indent() {
    if (fBeautified) fIndent.push_back('\t');
  }
  void outdent() {
    if (fBeautified && !fIndent.empty()) fIndent.pop_back();
  }
  // Hands the rest of the text to the target. A stream is then cut after the text written
  // since position 0, so no tail of an older, longer content stays behind.
  void flush();

 private:
  void put(std::string_view pData) {
    // Strictly less: without a chunk both pointers are null and everything takes the slow way.
    if (pData.size() < static_cast<std::size_t>(fEnd - fCursor)) {
      std::memcpy(fCursor, pData.data(), pData.size());
      fCursor += pData.size();
      return;
    }
    putSlow(pData);
  }
  void putSlow(std::string_view pData);
  void makeChunk();
  // Hands the chunk's text to the target and empties the chunk.
  void pass();
  void pass(std::string_view pData);

  std::unique_ptr<char[]> fChunk;
  char* fCursor = nullptr;
  char* fEnd = nullptr;
  bool fBeautified = false;
  bool fStarted = false;  // the stream has been set to position 0
  std::string fIndent;
  rtl::TStream* fStream = nullptr;
  std::string* fTarget = nullptr;
  rtl::Int64 fWritten = 0;  // bytes handed to the stream so far
  const TRv_XmlDocument* fDocument = nullptr;
};

}  // namespace Norvale
