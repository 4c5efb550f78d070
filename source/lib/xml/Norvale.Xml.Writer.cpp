#include "Norvale.Xml.Writer.h"

#include <typeinfo>

#include "Norvale.Xml.Document.h"
#include "Norvale.Xml.Node.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TRv_StreamWriter, "Norvale.Xml.Writer")

namespace {

// Writes pData with the characters that pReplace maps to a reference replaced; runs of
// plain text go in one piece.
template <class F>
void WriteEscaped(TRv_StreamWriter& pOut, std::string_view pData, F pReplace) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < pData.size(); ++i) {
    const std::string_view ref = pReplace(pData[i]);
    if (ref.empty()) continue;
    if (i > start) pOut.write(pData.substr(start, i - start));
    pOut.write(ref);
    start = i + 1;
  }
  if (start < pData.size()) pOut.write(pData.substr(start));
}

// The prefix, a colon and the local name, without building the joined text.
void WriteQualifiedName(TRv_StreamWriter& pWriter, const TRv_XmlNode& pNode) {
  if (!pNode.namespace_().empty()) {
    pWriter.write(pNode.namespace_());
    pWriter.write(":");
  }
  pWriter.write(pNode.name());
}

// The attribute table in its order, preceded by the declarations of the namespace table that
// the attribute table does not hold (a plain attribute of the same name took their entry).
// Such a declaration still declares its prefix, so it is written, and ahead of the
// attributes that may use it; reading the text back gives the same two tables.
void WriteAttributes(TRv_StreamWriter& pWriter, const TRv_XmlElement& pElement) {
  const TRv_XmlAttributes* attributes = pElement.attributes();
  if (const TRv_XmlNamespaces* namespaces = pElement.namespaces())
    for (const TRv_XmlNamespace* ns : *namespaces)
      if (!attributes || attributes->Find(ns->getQualifiedName()) != ns) ns->toStream(pWriter);
  if (attributes)
    for (const TRv_XmlAttribute* a : *attributes) a->toStream(pWriter);
}

// Whether the attribute and namespace tables hold nothing but the library's own classes.
bool OwnAttributes(const TRv_XmlElement& pElement) {
  if (const TRv_XmlNamespaces* namespaces = pElement.namespaces())
    for (const TRv_XmlNamespace* ns : *namespaces)
      if (typeid(*ns) != typeid(TRv_XmlNamespace)) return false;
  if (const TRv_XmlAttributes* attributes = pElement.attributes())
    for (const TRv_XmlAttribute* a : *attributes)
      if (typeid(*a) != typeid(TRv_XmlAttribute) && typeid(*a) != typeid(TRv_XmlNamespace)) return false;
  return true;
}

// The kinds an element's toStream writes, and the children it writes: those of elements,
// headers and stylesheets, not those of CDATA sections and comments. False at the first
// written node of another class than the library's own: what it writes, and what fails
// from there on, only writing it tells.
bool CheckElement(const TRv_XmlElement& pElement) {
  if (typeid(pElement) != typeid(TRv_XmlElement) || !OwnAttributes(pElement)) return false;
  switch (pElement.kind()) {
    case TRv_XmlNodeKind::rvDefault:
    case TRv_XmlNodeKind::rvDocument:
    case TRv_XmlNodeKind::rvStylesheet:
      if (const TRv_XmlNodes* nodes = pElement.nodes())
        for (const TRv_XmlElement* child : *nodes)
          if (!CheckElement(*child)) return false;
      return true;
    case TRv_XmlNodeKind::rvData:
    case TRv_XmlNodeKind::rvComment:
      return true;
    default:
      throw ERv_XmlStoringError(pElement.document(), nullptr, "invalid node kind");
  }
}

}  // namespace

TRv_StreamWriter::TRv_StreamWriter(rtl::TStream* pStream, bool pBeautify, const TRv_XmlDocument* pDocument)
    : fBeautified(pBeautify), fStream(pStream), fDocument(pDocument) {
  if (fStream) makeChunk();
}

TRv_StreamWriter::TRv_StreamWriter(std::string* pTarget, bool pBeautify, const TRv_XmlDocument* pDocument)
    : fBeautified(pBeautify), fTarget(pTarget), fDocument(pDocument) {
  if (fTarget) makeChunk();
}

void TRv_StreamWriter::makeChunk() {
  fChunk = std::make_unique_for_overwrite<char[]>(kChunk);
  fCursor = fChunk.get();
  fEnd = fCursor + kChunk;
}

bool TRv_StreamWriter::checkTree(const TRv_XmlNode& pRoot) {
  if (const auto* element = dynamic_cast<const TRv_XmlElement*>(&pRoot)) return CheckElement(*element);
  // Attributes and namespace declarations write themselves whatever their kind.
  return typeid(pRoot) == typeid(TRv_XmlAttribute) || typeid(pRoot) == typeid(TRv_XmlNamespace);
}

void TRv_StreamWriter::putSlow(std::string_view pData) {
  if (!fChunk) {
    Append(pData);
    return;
  }
  pass();
  if (pData.size() >= static_cast<std::size_t>(kChunk)) {
    // A long value goes on directly rather than through the chunk.
    pass(pData);
    return;
  }
  std::memcpy(fCursor, pData.data(), pData.size());
  fCursor += pData.size();
}

void TRv_StreamWriter::pass() {
  pass(std::string_view(fChunk.get(), static_cast<std::size_t>(fCursor - fChunk.get())));
  fCursor = fChunk.get();
}

void TRv_StreamWriter::pass(std::string_view pData) {
  if (fTarget) {
    fTarget->append(pData);
    return;
  }
  if (!fStarted) {
    fStream->SetPosition(0);
    fStarted = true;
  }
  fStream->WriteBuffer(pData.data(), static_cast<rtl::Int64>(pData.size()));
  fWritten += static_cast<rtl::Int64>(pData.size());
}

void TRv_StreamWriter::writeAttributeText(std::string_view pData) {
  WriteEscaped(*this, pData, [](char c) -> std::string_view {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '"': return "&quot;";
      case '\t': return "&#9;";
      case '\n': return "&#10;";
      case '\r': return "&#13;";
      default: return {};
    }
  });
}

void TRv_StreamWriter::writeElementText(std::string_view pData) {
  // The reader trims white space at the ends of element text, so there it goes as references,
  // which survive the trim: what was read is read again.
  auto edgeRef = [](char c) -> std::string_view {
    switch (c) {
      case ' ': return "&#32;";
      case '\t': return "&#9;";
      case '\n': return "&#10;";
      case '\r': return "&#13;";
      default: return {};
    }
  };
  std::size_t begin = 0, end = pData.size();
  while (begin < end && !edgeRef(pData[begin]).empty()) write(edgeRef(pData[begin++]));
  std::size_t tail = end;
  while (tail > begin && !edgeRef(pData[tail - 1]).empty()) --tail;
  WriteEscaped(*this, pData.substr(begin, tail - begin), [](char c) -> std::string_view {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '\r': return "&#13;";
      default: return {};
    }
  });
  for (std::size_t i = tail; i < end; ++i) write(edgeRef(pData[i]));
}

void TRv_StreamWriter::writeCData(std::string_view pData) {
  std::size_t start = 0;
  for (std::size_t at = pData.find("]]>"); at != std::string_view::npos; at = pData.find("]]>", at + 1)) {
    // "]]" closes this section, ">" opens the next one.
    write(pData.substr(start, at + 2 - start));
    write("]]><![CDATA[");
    start = at + 2;
  }
  write(pData.substr(start));
}

void TRv_StreamWriter::flush() {
  if (!fChunk) return;
  pass();
  if (fStream) fStream->SetSize(fWritten);
}

// ---------------------------------------------------------------- nodes to text

void TRv_XmlElement::toStream(TRv_StreamWriter& pWriter) const {
  switch (fKind) {
    case TRv_XmlNodeKind::rvDefault: {
      pWriter.write("<", true);
      WriteQualifiedName(pWriter, *this);
      WriteAttributes(pWriter, *this);
      if ((fNodes && fNodes->Count() > 0) || !fValue.empty()) {
        pWriter.write(">");
        if (!fValue.empty()) pWriter.writeElementText(fValue);
        if (fNodes) {
          pWriter.crlf();
          pWriter.indent();
          for (const TRv_XmlElement* child : *fNodes) child->toStream(pWriter);
          pWriter.outdent();
        }
        pWriter.write("</", fNodes != nullptr);
        WriteQualifiedName(pWriter, *this);
        pWriter.write(">");
      } else {
        pWriter.write(" />");
      }
      pWriter.crlf();
      return;
    }
    case TRv_XmlNodeKind::rvDocument: {
      pWriter.write("<?", true);
      pWriter.write(getQualifiedName());
      static const char* const kNames[3] = {"version", "encoding", "standalone"};
      static const char* const kDefaults[3] = {"1.0", "UTF-8", "yes"};
      for (int i = 0; i < 3; ++i) {
        pWriter.write(" ");
        pWriter.write(kNames[i]);
        pWriter.write("=\"");
        const TRv_XmlAttribute* a = findAttribute(kNames[i]);
        if (a)
          pWriter.writeAttributeText(a->rawValue());
        else
          pWriter.write(kDefaults[i]);
        pWriter.write("\"");
      }
      pWriter.write("?>");
      pWriter.crlf();
      if (fNodes)
        for (const TRv_XmlElement* child : *fNodes) child->toStream(pWriter);
      return;
    }
    case TRv_XmlNodeKind::rvStylesheet: {
      pWriter.write("<?");
      pWriter.write(getQualifiedName());
      WriteAttributes(pWriter, *this);
      pWriter.write("?>");
      pWriter.crlf();
      if (fNodes)
        for (const TRv_XmlElement* child : *fNodes) child->toStream(pWriter);
      return;
    }
    case TRv_XmlNodeKind::rvData:
    case TRv_XmlNodeKind::rvComment: {
      const bool data = fKind == TRv_XmlNodeKind::rvData;
      pWriter.write(data ? "<![CDATA[" : "<!--", true);
      WriteAttributes(pWriter, *this);
      if (!fValue.empty()) {
        if (data)
          pWriter.writeCData(fValue);
        else
          pWriter.write(fValue);
      }
      pWriter.write(data ? "]]>" : "-->");
      pWriter.crlf();
      return;
    }
    default:
      throw ERv_XmlStoringError(fDocument, &pWriter, "invalid node kind");
  }
}

void TRv_XmlAttribute::toStream(TRv_StreamWriter& pWriter) const {
  pWriter.write(" ");
  WriteQualifiedName(pWriter, *this);
  pWriter.write("=\"");
  pWriter.writeAttributeText(fValue);
  pWriter.write("\"");
}

void TRv_XmlNamespace::toStream(TRv_StreamWriter& pWriter) const {
  pWriter.write(" xmlns:");
  pWriter.write(*fName);
  pWriter.write("=\"");
  pWriter.writeAttributeText(fValue);
  pWriter.write("\"");
}

}  // namespace Norvale
