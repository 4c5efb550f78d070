// Any bytes given to the XML document: a document or ERv_XmlParseError, never anything else.
// What loads is written both ways and read again.
#include <cstddef>
#include <cstdint>

#include "Norvale.Xml.Document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Norvale;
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
