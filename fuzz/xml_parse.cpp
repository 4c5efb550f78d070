// Any bytes given to the XML document: a document or ERv_XmlParseError, never anything else.
// What loads is written both ways and read again. A load through a hook that supplies no node
// takes the general way everywhere, and must give the same tree or the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Norvale.Xml.Document.h"

namespace {

// The plain text of what the bytes load into, or the message they raise.
std::string Outcome(const uint8_t* data, size_t size, bool pHooked) {
  using namespace Norvale;
  TRv_XmlDocument doc;
  if (pHooked)
    doc.setOnCreateNode([](TRv_XmlDocument*, TRv_StreamReader*, TRv_XmlNode*, const std::string&, const std::string&,
                           TRv_XmlNodeKind, TRv_XmlNode*&) {});
  try {
    doc.loadFromBytes(rtl::TBytes(data, data + size));
  } catch (const ERv_XmlParseError& e) {
    return std::string("error: ") + e.what();
  }
  try {
    return "tree: " + doc.saveToString(false);
  } catch (const ERv_XmlStoringError& e) {
    return std::string("storing error: ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Norvale;
  if (Outcome(data, size, false) != Outcome(data, size, true)) std::abort();
  TRv_XmlDocument doc;
  try {
    doc.loadFromBytes(rtl::TBytes(data, data + size));
  } catch (const ERv_XmlParseError&) {
    return 0;
  }
  for (bool beautify : {true, false}) {
    try {
      TRv_XmlDocument again;
      again.loadFromString(doc.saveToString(beautify));
    } catch (const ERv_XmlStoringError&) {
    } catch (const ERv_XmlParseError&) {
      // A tree can be written that does not read again (a declaration hidden by an
      // attribute of the same name); that is not a crash.
    }
  }
  return 0;
}
