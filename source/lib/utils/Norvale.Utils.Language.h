// Texts of gameplay objects in several languages: the table of supported language codes
// and the map from code to text, with its XML ("lang" children holding CDATA) and JSON forms.
#pragma once

#include <string>

#include "Norvale.Xml.Node.h"
#include "rtl/Generics.h"
#include "rtl/Json.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

// Builds the code table ("en-us" 0, "en-uk" 1, "de-de" 2, "de-at" 3, "de-ch" 4); the lookups
// build it on first use too.
void InitLanguageCodes();
// Case counts: a code not in the table gives 0.
rtl::Integer LanguageCodeToIndex(const std::string& ACode);
// An index not in the table gives "en-us".
std::string LanguageIndexToCode(rtl::Integer AIndex);

// Language code to text, in insertion order. ToXml, FromXml and Assign hold the map's own
// monitor (re-entrant); the JSON forms and lookups take no lock.
class TNorvaleLanguageMap : public rtl::TObject, public rtl::TDictionary<std::string, std::string> {
  NV_CLASS(TNorvaleLanguageMap, rtl::TObject)
 public:
  TNorvaleLanguageMap() = default;

  // With ACreateTag a new element ATagName (type="multilingual") under AParent holds the
  // "lang" children, else AParent itself; returns the element that holds them.
  virtual TRv_XmlElement* ToXml(const std::string& ATagName, bool ACreateTag, TRv_XmlElement* AParent);
  // "lang" children (CDATA or plain text), or, for a childless node, its own text under its
  // "id" (or "lang") attribute. An id that reads as a number or Boolean raises EInvalidCast.
  virtual void FromXml(TRv_XmlElement* ANode);
  // Empties the map and copies the pairs of ASource (nullptr: stays empty).
  virtual void Assign(const TNorvaleLanguageMap* ASource);

  // {"Values":[{"Key":code,"Value":text},...]}; the caller owns the object.
  rtl::TJSONObject* ToJSON() const;
  // Empties the map, then adds every well-formed pair; anything else is skipped.
  void FromJSON(const rtl::TJSONObject* AObject);
};

}  // namespace Norvale
