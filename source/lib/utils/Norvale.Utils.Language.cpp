/*
 * Stores texts per language as a code-to-text dictionary and converts them to and from XML, JSON
 * and other maps. A static table maps five language codes to small indices and back. ToXml writes
 * one "lang" element per pair, with the text in a data child. FromXml reads that shape back and
 * joins adjacent data sections, or takes a single childless node as one entry.
 */
#include "Norvale.Utils.Language.h"

#include <mutex>

#include "Norvale.Xml.Document.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleLanguageMap, "Norvale.Utils.Language")

namespace {

// The function-local static is built once, on the first call, and every later call returns the
// same table.
const rtl::TDictionary<std::string, rtl::Integer>& LanguageCodes() {
  static const rtl::TDictionary<std::string, rtl::Integer> codes{
      {"en-us", 0}, {"en-uk", 1}, {"de-de", 2}, {"de-at", 3}, {"de-ch", 4}};
  return codes;
}

// A JSON string that is not a number (numbers are strings of their text).
const rtl::TJSONString* PlainString(const rtl::TJSONValue* AValue) {
  if (!AValue || AValue->IsKindOf<rtl::TJSONNumber>()) return nullptr;
  return dynamic_cast<const rtl::TJSONString*>(AValue);
}

}  // namespace

// The call only forces the table to be built; its result is discarded.
void InitLanguageCodes() { (void)LanguageCodes(); }

rtl::Integer LanguageCodeToIndex(const std::string& ACode) {
  rtl::Integer index = 0;
  // A miss such as "fr-fr" also returns 0, the same as "en-us", so callers cannot tell the two
  // apart.
  return LanguageCodes().TryGetValue(ACode, index) ? index : 0;
}

std::string LanguageIndexToCode(rtl::Integer AIndex) {
  // This is a linear scan of five entries, and the indices are unique. For example, 3 gives
  // "de-at" and 7 falls through to "en-us".
  for (const auto& pair : LanguageCodes())
    if (pair.Value == AIndex) return pair.Key;
  return "en-us";
}

TRv_XmlElement* TNorvaleLanguageMap::ToXml(const std::string& ATagName, bool ACreateTag, TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* container = AParent;
  if (ACreateTag) {
    // Without a parent the new element has no document. Without ACreateTag and with a non-empty
    // map, AParent must be non-null because the loop reads container->document().
    container = rtl::Create<TRv_XmlElement>(AParent ? AParent->document() : nullptr, AParent, "", ATagName);
    container->setAttribute("type", "multilingual");
  }
  for (const auto& pair : *this) {
    auto* lang = rtl::Create<TRv_XmlElement>(container->document(), container, "", "lang");
    lang->setAttribute("id", pair.Key);
    // The unnamed child becomes a data node that carries the text as its raw value.
    auto* data = rtl::Create<TRv_XmlElement>(container->document(), lang, "", "");
    data->setKind(TRv_XmlNodeKind::rvData);
    data->setRawValue(pair.Value);
  }
  return container;
}

void TNorvaleLanguageMap::FromXml(TRv_XmlElement* ANode) {
  if (!ANode) return;
  rtl::TMonitorLock lock(this);
  TRv_XmlNodes* children = ANode->nodes();
  // This path neither clears the map nor fails: it sets one entry, or changes nothing if both
  // attributes are missing.
  if (!children || children->Count() == 0) {
    std::string id;
    if (ANode->getAttribute("id", id) || ANode->getAttribute("lang", id)) AddOrSetValue(id, ANode->getRawValue());
    return;
  }
  // The map is cleared here, so a node whose children include no "lang" element leaves the map
  // empty.
  Clear();
  for (TRv_XmlElement* child : *children) {
    if (child->name() != "lang") continue;
    std::string id;
    if (!child->getAttribute("id", id)) continue;
    TRv_XmlNodes* inner = child->nodes();
    if (!inner || inner->Count() == 0) {
      AddOrSetValue(id, child->getRawValue());
      continue;
    }
    // The writer splits a text holding "]]>" into adjacent sections: the first section and
    // the ones right behind it make one text.
    int first = 0;
    while (first < inner->Count() && (*inner)[first]->kind() != TRv_XmlNodeKind::rvData) ++first;
    // A "lang" element that has children but no data node adds no entry.
    if (first == inner->Count()) continue;
    std::string text = (*inner)[first]->getRawValue();
    // Joining stops at the first non-data child. For example, children [data "a]]", data ">b"]
    // give "a]]>b".
    for (int k = first + 1; k < inner->Count() && (*inner)[k]->kind() == TRv_XmlNodeKind::rvData; ++k)
      text += (*inner)[k]->getRawValue();
    AddOrSetValue(id, text);
  }
}

void TNorvaleLanguageMap::Assign(const TNorvaleLanguageMap* ASource) {
  rtl::TMonitorLock lock(this);
  Clear();
  if (!ASource || ASource == this) return;
  for (const auto& pair : *ASource) AddOrSetValue(pair.Key, pair.Value);
}

rtl::TJSONObject* TNorvaleLanguageMap::ToJSON() const {
  auto* result = new rtl::TJSONObject();
  auto* values = new rtl::TJSONArray();
  result->AddPair("Values", values);
  for (const auto& pair : *this) {
    auto* item = new rtl::TJSONObject();
    values->Add(item);
    item->AddPair("Key", pair.Key);
    item->AddPair("Value", pair.Value);
  }
  return result;
}

void TNorvaleLanguageMap::FromJSON(const rtl::TJSONObject* AObject) {
  // The map is cleared first, so null or malformed input leaves it empty.
  Clear();
  if (!AObject) return;
  auto* values = dynamic_cast<const rtl::TJSONArray*>(AObject->GetValue("Values"));
  if (!values) return;
  for (const rtl::TJSONValue* element : *values) {
    auto* item = dynamic_cast<const rtl::TJSONObject*>(element);
    if (!item) continue;
    const rtl::TJSONString* key = PlainString(item->GetValue("Key"));
    const rtl::TJSONString* value = PlainString(item->GetValue("Value"));
    // A later duplicate key overwrites an earlier one.
    if (key && value) AddOrSetValue(key->Text(), value->Text());
  }
}

}  // namespace Norvale
