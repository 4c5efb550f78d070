/*
 * Models a crafting inventory: item templates, the groups that cap them, collected stacks,
 * manufacturers that turn ingredients into result items, and visual items whose images feed three
 * image lists. TNorvaleInventory owns five collections whose owner is the inventory, and items
 * find that inventory through their collection's owner. Manufacturing runs as Verify, then Start,
 * which creates a process. The process consumes the ingredients, counts down on a timer and
 * finally calls Produce, which collects each result through Build and Collect. XML loading reads
 * sections in a fixed order and leaves forward references in a loading cache that Resolve fills at
 * the end. Component streaming instead queues ids through AddToLateResolve, and Loaded resolves
 * them.
 */
#include "Norvale.Utils.Inventory.h"

#include <algorithm>
#include <limits>
#include <map>

#include "Norvale.Xml.Document.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Paths.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleInventoryLanguageMap, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryParameters, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryCustomItem, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryItem, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryIngredient, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryCustomIngredientList, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryIngredientList, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryDependencyList, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryResultItemList, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryItemTemplate, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryCollectable, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryGroup, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryManufacturingProcess, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryManufacturer, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryVisualItem, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryVisualItemCollection, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryCustomCollection, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryItemCollection, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryCollectablesCollection, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryGroupCollection, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryManufacturerCollection, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventoryLoadingCache, "Norvale.Utils.Inventory")
NV_IMPLEMENT_CLASS(TNorvaleInventory, "Norvale.Utils.Inventory")

namespace {

using rtl::Integer;
using rtl::Int64;
using rtl::Single;

// The timer interval of a manufacturing process, and the amount each tick takes off its remaining
// progress. TimeNeeded is counted in the same units.
constexpr Integer kProcessTick = 100;
// The element names of a visual item's four resource slots, in slot order. Slots 0 to 2 are the
// image levels of detail from which the three image lists are built, and slot 3 is the model file.
// ToXml and FromXml index this array and FResources with the same index.
const char* const kResourceTags[4] = {"image_lod_0", "image_lod_1", "image_lod_2", "model_file"};

// Creates and returns a child element named AName under AParent, in AParent's document. Every XML
// writer in this file builds its tree through this helper.
TRv_XmlElement* NewElement(TRv_XmlElement* AParent, const std::string& AName) {
  return rtl::Create<TRv_XmlElement>(AParent->document(), AParent, "", AName);
}

// Typed attribute reads with the file's defaults for missing attributes; a value of the
// wrong kind raises EInvalidCast.
bool ReadBool(const TRv_XmlElement* ANode, const std::string& AName, bool ADefault) {
  // Presence is tested before conversion, so only a missing attribute yields ADefault. An
  // attribute that is present is always converted by getAttribute, even when its text is unusual.
  if (!ANode->findAttribute(AName)) return ADefault;
  bool value = false;
  ANode->getAttribute(AName, value);
  return value;
}
Integer ReadInt(const TRv_XmlElement* ANode, const std::string& AName, Integer ADefault) {
  if (!ANode->findAttribute(AName)) return ADefault;
  Integer value = 0;
  ANode->getAttribute(AName, value);
  return value;
}
Single ReadSingle(const TRv_XmlElement* ANode, const std::string& AName, Single ADefault) {
  if (!ANode->findAttribute(AName)) return ADefault;
  float value = 0;
  ANode->getAttribute(AName, value);
  return value;
}

// Keeps only children of the default node kind and skips every other kind. A null node, or one
// without children, gives an empty list, so callers can pass the result of a failed find directly.
std::vector<TRv_XmlElement*> ElementChildren(const TRv_XmlElement* ANode) {
  std::vector<TRv_XmlElement*> result;
  if (ANode && ANode->nodes())
    for (TRv_XmlElement* child : *ANode->nodes())
      if (child->kind() == TRv_XmlNodeKind::rvDefault) result.push_back(child);
  return result;
}

// Quantities never wrap: they stop at the ends of Integer.
Integer Saturate(Int64 AValue) {
  // Callers widen to Int64 before they add or subtract, so the arithmetic itself stays exact and
  // only the stored result is clamped. A sum above the Integer maximum is stored as that maximum
  // rather than wrapping to a negative quantity.
  return static_cast<Integer>(std::clamp<Int64>(AValue, std::numeric_limits<Integer>::min(),
                                                std::numeric_limits<Integer>::max()));
}

// Takes ownership of AObject, so the object returned by ToJSON is freed as soon as its text has
// been produced. Callers must not keep or reuse the pointer they passed in.
std::string JSONText(rtl::TJSONObject* AObject) {
  rtl::TOwned<rtl::TJSONObject> owned(AObject);
  return owned->ToString();
}

// The parsed value is owned by the returned wrapper and is freed when the reader lambda ends.
// Callers cast it to a JSON object, and that cast gives nullptr for any other kind of value.
rtl::TOwned<rtl::TJSONValue> ParseJSON(const std::string& AText) {
  return rtl::TOwned<rtl::TJSONValue>(rtl::TJSONObject::ParseJSONValue(AText));
}

// Summed in Int64, so many large stacks cannot overflow the total. Dependency checks compare this
// total across all stacks of one template with a required quantity.
Int64 SumQuantities(const TNorvaleInventoryItemList& AItems) {
  Int64 sum = 0;
  for (const TNorvaleInventoryCollectable* item : AItems) sum += item->Quantity();
  return sum;
}

}  // namespace

// --- Parameters ----------------------------------------------------------------------------

void TNorvaleInventoryParameters::ToXml(TRv_XmlElement* AParent) {
  // Each key/value pair becomes a param element, with the key in its id attribute and the value's
  // text form as the element content. FromXml reads exactly this shape back.
  rtl::TMonitorLock lock(this);
  for (const auto& pair : *this) {
    TRv_XmlElement* param = NewElement(AParent, "param");
    param->setAttributeRaw("id", pair.Key);
    param->setRawValue(pair.Value.ToString());
  }
}

void TNorvaleInventoryParameters::FromXml(TRv_XmlElement* ANode) {
  rtl::TMonitorLock lock(this);
  // Existing entries are removed first, so afterwards the map holds only what ANode lists. A null
  // node, or one without children, leaves the map empty.
  Clear();
  if (!ANode || !ANode->nodes()) return;
  const TRv_XmlDocument* doc = ANode->document();
  for (TRv_XmlElement* child : *ANode->nodes()) {
    // Children of another kind, and children without an id attribute, are skipped.
    if (child->kind() != TRv_XmlNodeKind::rvDefault || !child->findAttribute("id")) continue;
    const std::string& text = child->getRawValue();
    // The value is parsed by the document's own conversion when the node belongs to a document,
    // and otherwise with en-US settings, the same format SaveToStream uses. A later duplicate id
    // overwrites the earlier one through AddOrSetValue.
    AddOrSetValue(child->getAttributeRaw("id"),
                  doc ? doc->StringToValue(text) : XmlStringToValue(text, rtl::TFormatSettings::Create("en-US")));
  }
}

// --- Custom item ---------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryCustomItem) {
  using I = TNorvaleInventoryCustomItem;
  // Name is excluded from published streaming (Stored false). The language map travels instead as
  // JSON text through the NameMap property defined in DefineProperties.
  return {
      Prop("Id", &I::Id, &I::SetId),
      Prop("Enabled", &I::Enabled, &I::SetEnabled).Default(true),
      Prop("Name", &I::Name).Stored(false),
  };
}

// Each custom item owns its own language map, created here. Assign copies into this map rather
// than replacing it, so the pointer stays valid for the item's whole life.
TNorvaleInventoryCustomItem::TNorvaleInventoryCustomItem(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FName(rtl::Create<TNorvaleInventoryLanguageMap>()) {}

// An item has an inventory only when its collection's owner is a TNorvaleInventory. A
// manufacturing process creates its collection with the inventory as owner, so items moved there
// by Consume still find the inventory.
TNorvaleInventory* TNorvaleInventoryCustomItem::Inventory() const {
  rtl::TCollection* collection = Collection();
  return collection ? dynamic_cast<TNorvaleInventory*>(collection->GetOwner()) : nullptr;
}

// A source of another kind goes to the inherited Assign. For a custom item, the id, names, enabled
// flag and data are copied under this item's lock, and the names go into the existing map.
void TNorvaleInventoryCustomItem::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleInventoryCustomItem*>(ASource);
  if (!source) return inherited::Assign(ASource);
  rtl::TMonitorLock lock(this);
  FId = source->FId;
  FName->Assign(source->FName.get());
  FEnabled = source->FEnabled;
  FData = source->FData;
}

// NameMap carries the language map as a JSON string. Its final argument is always true, whereas
// the template's reference properties pass true only when the reference is set.
void TNorvaleInventoryCustomItem::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "NameMap",
      [this](rtl::TReader& AReader) {
        rtl::TOwned<rtl::TJSONValue> json = ParseJSON(AReader.ReadString());
        FName->FromJSON(dynamic_cast<rtl::TJSONObject*>(json.get()));
      },
      [this](rtl::TWriter& AWriter) { AWriter.WriteString(JSONText(FName->ToJSON())); }, true);
}

// Looks up the name under the code of the inventory's current language, or of language 0 when the
// item has no inventory. A missing translation gives an empty result, which
// TNorvaleInventoryCollectable treats as a cue to use its template's name.
std::string TNorvaleInventoryCustomItem::GetCurrentName() const {
  TNorvaleInventory* inventory = Inventory();
  std::string name;
  FName->TryGetValue(LanguageIndexToCode(inventory ? inventory->Language() : 0), name);
  return name;
}

// Writes the opening shared by every custom item's element: a tag from GetIdentifier, the id and
// enabled attributes, and a name child. Subclasses append their own attributes and children to the
// element returned here, and ReadCommonXml reads the same part back.
TRv_XmlElement* TNorvaleInventoryCustomItem::BeginXml(TRv_XmlElement* AParent) {
  TRv_XmlElement* element = NewElement(AParent, GetIdentifier());
  element->setAttributeRaw("id", FId);
  element->addAttribute("enabled", FEnabled);
  FName->ToXml(NewElement(element, "name"));
  return element;
}

// A missing enabled attribute reads as false here. A missing name child leaves the current names
// untouched rather than clearing them.
void TNorvaleInventoryCustomItem::ReadCommonXml(TRv_XmlElement* ANode) {
  FId = ANode->getAttributeRaw("id");
  FEnabled = ReadBool(ANode, "enabled", false);
  if (TRv_XmlElement* name = ANode->find("name")) FName->FromXml(name);
}

// Plain custom items write only the common part built by BeginXml.
TRv_XmlElement* TNorvaleInventoryCustomItem::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  return BeginXml(AParent);
}

// The loading cache goes unused because plain custom items hold no references to other objects.
void TNorvaleInventoryCustomItem::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache*) {
  rtl::TMonitorLock lock(this);
  ReadCommonXml(ANode);
}

// --- Item ----------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryItem) {
  using I = TNorvaleInventoryItem;
  // Parameters are excluded from published streaming and travel as JSON through the ParameterMap
  // property.
  return {
      Prop("Parameters", &I::Parameters, &I::SetParameters).Stored(false),
  };
}

TNorvaleInventoryItem::TNorvaleInventoryItem(rtl::TCollection* ACollection)
    : TNorvaleInventoryCustomItem(ACollection), FParameters(rtl::Create<TNorvaleInventoryParameters>()) {}

// The base part is copied first, and that call falls back to the inherited Assign for foreign
// sources. Parameters are copied only when the source is also an item.
void TNorvaleInventoryItem::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleInventoryItem*>(ASource)) FParameters->Assign(source->FParameters.get());
}

// ParameterMap is always written, as the JSON text of the parameter map. Reading it parses that
// text and loads it into the existing map.
void TNorvaleInventoryItem::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "ParameterMap",
      [this](rtl::TReader& AReader) {
        rtl::TOwned<rtl::TJSONValue> json = ParseJSON(AReader.ReadString());
        FParameters->FromJSON(dynamic_cast<rtl::TJSONObject*>(json.get()));
      },
      [this](rtl::TWriter& AWriter) { AWriter.WriteString(JSONText(FParameters->ToJSON())); }, true);
}

// Copies into the owned map instead of adopting AValue. The item keeps its own parameters, and the
// caller still owns AValue.
void TNorvaleInventoryItem::SetParameters(TNorvaleInventoryParameters* AValue) { FParameters->Assign(AValue); }

// --- Ingredients ---------------------------------------------------------------------------

TRv_XmlElement* TNorvaleInventoryIngredient::ToXml(TRv_XmlElement* AParent) {
  // An ingredient is written as an in element with its template's id and its quantity. Without a
  // template only the quantity is written, and reading such an element back leaves the template
  // unset.
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* element = NewElement(AParent, "in");
  if (FTemplate) element->setAttributeRaw("template", FTemplate->Id());
  element->addAttribute("quantity", FQuantity);
  return element;
}

void TNorvaleInventoryIngredient::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) {
  rtl::TMonitorLock lock(this);
  // A template that has not been read yet, such as one defined later in the file, is queued in the
  // cache under this ingredient and filled in by Resolve. Without a cache or an inventory, or with
  // an empty id, FTemplate is left as it was.
  const std::string id = ANode->getAttributeRaw("template");
  if (!id.empty() && ACache && ACache->Inventory()) {
    FTemplate = ACache->Inventory()->FindItemTemplate(id);
    if (!FTemplate) ACache->AddReference(this, id);
  }
  // A missing quantity attribute means one unit.
  FQuantity = ReadInt(ANode, "quantity", 1);
}

void TNorvaleInventoryCustomIngredientList::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleInventoryCustomIngredientList*>(ASource);
  if (!source) return rtl::TPersistent::Assign(ASource);
  // Assigning a list to itself returns here. Otherwise Clear would empty the source before any of
  // its entries were copied.
  if (source == this) return;
  rtl::TMonitorLock lock(this);
  Clear();
  // Entries are rebuilt rather than shared: each copy refers to the same template with the same
  // quantity.
  for (TNorvaleInventoryIngredient* entry : *source) AddEntry(entry->Template(), entry->Quantity());
}

TNorvaleInventoryIngredient* TNorvaleInventoryCustomIngredientList::AddEntry(TNorvaleInventoryItemTemplate* ATemplate,
                                                                             rtl::Integer AQuantity) {
  // Neither the template nor the quantity is checked here. The manufacturer's Add methods filter
  // out null templates and non-positive quantities before they call this.
  auto* entry = rtl::Create<TNorvaleInventoryIngredient>(ATemplate, AQuantity);
  Add(entry);
  return entry;
}

void TNorvaleInventoryCustomIngredientList::RemoveTemplate(const TNorvaleInventoryItemTemplate* ATemplate) {
  // Walks backwards so that Delete never shifts an entry not yet visited. Every entry naming
  // ATemplate is removed, duplicates included, and nullptr removes the entries that have no
  // template.
  rtl::TMonitorLock lock(this);
  for (Integer i = Count() - 1; i >= 0; --i)
    if ((*this)[i]->Template() == ATemplate) Delete(i);
}

void TNorvaleInventoryCustomIngredientList::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  // Entries are written as sibling elements directly under AParent, and FromXml expects the same
  // flat list.
  for (TNorvaleInventoryIngredient* entry : *this) entry->ToXml(AParent);
}

void TNorvaleInventoryCustomIngredientList::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) {
  rtl::TMonitorLock lock(this);
  // Appends without clearing first. Each child becomes an empty entry (nullptr template, quantity
  // 1) that is then filled from XML. The manufacturer reader relies on this to place its older
  // single result ahead of the results list.
  for (TRv_XmlElement* child : ElementChildren(ANode)) AddEntry(nullptr, 1)->FromXml(child, ACache);
}

// Example: entries (wood, 2) and (nail, 4) give "wood(2) + nail(4)". An entry without a template
// shows only its bracketed quantity.
std::string TNorvaleInventoryCustomIngredientList::Describe() const {
  std::string text;
  for (const TNorvaleInventoryIngredient* entry : *this) {
    if (!text.empty()) text += " + ";
    if (entry->Template()) text += entry->Template()->Id();
    text += "(" + rtl::IntToStr(entry->Quantity()) + ")";
  }
  return text;
}

// --- Template ------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryItemTemplate) {
  using T = TNorvaleInventoryItemTemplate;
  // Group, UpgradeItem and DowngradeItem are not streamed as published pointers. DefineProperties
  // writes them as ids under GroupID, UpgradeItemID and DowngradeItemID.
  return {
      Prop("Group", &T::Group, &T::SetGroup).Stored(false),
      Prop("UpgradeItem", &T::UpgradeItem, &T::SetUpgradeItem).Stored(false),
      Prop("DowngradeItem", &T::DowngradeItem, &T::SetDowngradeItem).Stored(false),
      Prop("MaxQuantity", &T::MaxQuantity, &T::SetMaxQuantity).Default(10),
      Prop("Weight", &T::Weight, &T::SetWeight),
      Prop("MaxWeight", &T::MaxWeight, &T::SetMaxWeight),
      Prop("IsPooled", &T::IsPooled, &T::SetIsPooled).Default(true),
      Prop("Dependency", &T::Dependency, &T::SetDependency),
      Prop("ImageIndex", &T::ImageIndex, &T::SetImageIndex).Default(-1),
  };
}

TNorvaleInventoryItemTemplate::TNorvaleInventoryItemTemplate(rtl::TCollection* ACollection)
    : TNorvaleInventoryItem(ACollection), FDependency(rtl::Create<TNorvaleInventoryDependencyList>()) {}

// The group, upgrade and downgrade references are copied as pointers, so the copy refers to the
// same objects as the source. Dependencies are rebuilt entry by entry, so the two lists stay
// independent.
void TNorvaleInventoryItemTemplate::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  auto* source = dynamic_cast<TNorvaleInventoryItemTemplate*>(ASource);
  if (!source) return;
  rtl::TMonitorLock lock(this);
  FGroup = source->FGroup;
  FMaxQuantity = source->FMaxQuantity;
  FWeight = source->FWeight;
  FMaxWeight = source->FMaxWeight;
  FIsPooled = source->FIsPooled;
  FDependency->Assign(source->FDependency.get());
  FUpgradeItem = source->FUpgradeItem;
  FDowngradeItem = source->FDowngradeItem;
  FImageIndex = source->FImageIndex;
}

void TNorvaleInventoryItemTemplate::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  // References go by id and are resolved once the whole stream is read.
  auto reference = [this](const char* AName, rtl::TClass AClass, void* AField, TNorvaleInventoryCustomItem* ATarget) {
    // Each call produces a property name, a reader that queues the id together with the field's
    // address for LateResolve, a writer that stores the target's id, and a has-data flag that is
    // true only while the reference is set.
    return std::make_tuple(
        std::string(AName),
        rtl::TReaderProc([this, AClass, AField](rtl::TReader& AReader) {
          // An empty id, or a template outside any inventory, leaves the field as it was.
          const std::string id = AReader.ReadString();
          if (TNorvaleInventory* inventory = Inventory(); inventory && !id.empty())
            inventory->AddToLateResolve(AClass, id, AField);
        }),
        rtl::TWriterProc([ATarget](rtl::TWriter& AWriter) { AWriter.WriteString(ATarget ? ATarget->Id() : ""); }),
        ATarget != nullptr);
  };
  // The three references share one shape. Each writer captures the target as it stands when
  // DefineProperties runs, which is the moment the filer writes.
  for (auto [name, read, write, has] :
       {reference("GroupID", TNorvaleInventoryGroup::StaticClass(), &FGroup, FGroup),
        reference("UpgradeItemID", TNorvaleInventoryItemTemplate::StaticClass(), &FUpgradeItem, FUpgradeItem),
        reference("DowngradeItemID", TNorvaleInventoryItemTemplate::StaticClass(), &FDowngradeItem, FDowngradeItem)})
    AFiler->DefineProperty(name, read, write, has);
}

// A null argument empties the list. Any other list is copied in, and the template keeps its own
// list object.
void TNorvaleInventoryItemTemplate::SetDependency(TNorvaleInventoryDependencyList* AValue) {
  if (AValue)
    FDependency->Assign(AValue);
  else
    FDependency->Clear();
}

// After the common part come the params and dependencies children and the limits. The group,
// upgrade and downgrade ids are written only when those references are set.
TRv_XmlElement* TNorvaleInventoryItemTemplate::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* element = BeginXml(AParent);
  Parameters()->ToXml(NewElement(element, "params"));
  if (FGroup) element->setAttributeRaw("group", FGroup->Id());
  element->addAttribute("max-quantity", FMaxQuantity);
  element->addAttribute("weight", FWeight);
  element->addAttribute("max-weight", FMaxWeight);
  element->addAttribute("is-pooled", FIsPooled);
  FDependency->ToXml(NewElement(element, "dependencies"));
  if (FUpgradeItem) element->setAttributeRaw("upgrade-item", FUpgradeItem->Id());
  if (FDowngradeItem) element->setAttributeRaw("downgrade-item", FDowngradeItem->Id());
  element->addAttribute("image-index", FImageIndex);
  return element;
}

void TNorvaleInventoryItemTemplate::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) {
  rtl::TMonitorLock lock(this);
  ReadCommonXml(ANode);
  Parameters()->FromXml(ANode->find("params"));
  // The cache's inventory is preferred during a load. Without a cache, the template's own
  // inventory is used.
  TNorvaleInventory* inventory = ACache ? ACache->Inventory() : Inventory();
  const std::string group = ANode->getAttributeRaw("group");
  // LoadFromStream reads groups before templates, so a group reference resolves directly and is
  // never queued. An unknown group id leaves FGroup as nullptr.
  FGroup = !group.empty() && inventory ? inventory->FindGroup(group) : nullptr;
  // A missing max-quantity attribute reads as 0, and IsCollectable enforces only limits of 1 or
  // more, so 0 means no limit of the template's own.
  FMaxQuantity = ReadInt(ANode, "max-quantity", 0);
  FWeight = ReadSingle(ANode, "weight", 0);
  FMaxWeight = ReadSingle(ANode, "max-weight", 0);
  // is-pooled defaults to true, so a template whose XML omits the attribute stacks its items.
  FIsPooled = ReadBool(ANode, "is-pooled", true);
  // Dependencies are read through the cache, so templates defined later in the file are queued
  // rather than lost.
  if (TRv_XmlElement* dependencies = ANode->find("dependencies")) FDependency->FromXml(dependencies, ACache);
  const std::string upgrade = ANode->getAttributeRaw("upgrade-item");
  // A target already read is set directly, and one defined later is queued in the cache and filled
  // in by Resolve. A missing attribute leaves the field as it was.
  if (!upgrade.empty() && inventory) {
    FUpgradeItem = inventory->FindItemTemplate(upgrade);
    if (!FUpgradeItem && ACache) ACache->AddUpgrade(this, upgrade);
  }
  const std::string downgrade = ANode->getAttributeRaw("downgrade-item");
  if (!downgrade.empty() && inventory) {
    FDowngradeItem = inventory->FindItemTemplate(downgrade);
    if (!FDowngradeItem && ACache) ACache->AddDowngrade(this, downgrade);
  }
  FImageIndex = ReadInt(ANode, "image-index", -1);
}

// Collects one unit of this template through the inventory, which applies the enabled flags, the
// limits and the dependency checks. The result is nullptr unless the state comes back Collected.
// For a pooled template, the item returned may be an existing stack whose quantity has just grown
// by one.
TNorvaleInventoryCollectable* TNorvaleInventoryItemTemplate::Build() {
  TNorvaleInventory* inventory = Inventory();
  if (!inventory) return nullptr;
  TNorvaleInventoryCollectState state = TNorvaleInventoryCollectState::None;
  TNorvaleInventoryCollectable* item = inventory->Collect(this, state);
  return state == TNorvaleInventoryCollectState::Collected ? item : nullptr;
}

// Resolves the id in this template's inventory. An unknown id, or no inventory, adds nothing and
// returns nullptr.
TNorvaleInventoryIngredient* TNorvaleInventoryItemTemplate::AddDependency(const std::string& ATemplateId,
                                                                          rtl::Integer AQuantity) {
  TNorvaleInventory* inventory = Inventory();
  TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr;
  return target ? AddDependency(target, AQuantity) : nullptr;
}

// Only a null template is rejected, so any quantity is stored as given. Duplicate entries for one
// template are kept side by side.
TNorvaleInventoryIngredient* TNorvaleInventoryItemTemplate::AddDependency(TNorvaleInventoryItemTemplate* ATemplate,
                                                                          rtl::Integer AQuantity) {
  if (!ATemplate) return nullptr;
  rtl::TMonitorLock lock(this);
  return FDependency->AddEntry(ATemplate, AQuantity);
}

void TNorvaleInventoryItemTemplate::RemoveDependency(const std::string& ATemplateId) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    RemoveDependency(target);
}

// Every dependency entry that names ATemplate is removed, under this template's lock.
void TNorvaleInventoryItemTemplate::RemoveDependency(TNorvaleInventoryItemTemplate* ATemplate) {
  rtl::TMonitorLock lock(this);
  FDependency->RemoveTemplate(ATemplate);
}

void TNorvaleInventoryItemTemplate::ClearDependencies() {
  rtl::TMonitorLock lock(this);
  FDependency->Clear();
}

// --- Collected item ------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryCollectable) {
  using C = TNorvaleInventoryCollectable;
  // Template is excluded from published streaming and travels as the TemplateID string property.
  return {
      Prop("Template", &C::Template, &C::SetTemplate).Stored(false),
      Prop("Quantity", &C::Quantity, &C::SetQuantity).Default(1),
      Prop("Weight", &C::Weight, &C::SetWeight),
  };
}

TNorvaleInventoryCollectable::TNorvaleInventoryCollectable(rtl::TCollection* ACollection)
    : TNorvaleInventoryItem(ACollection) {}

// TemplateID is written only while a template is set.
void TNorvaleInventoryCollectable::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "TemplateID", [this](rtl::TReader& AReader) { ReadTemplate(AReader); },
      [this](rtl::TWriter& AWriter) { WriteTemplate(AWriter); }, FTemplate != nullptr);
}

// Queues the id together with the address of FTemplate, and LateResolve writes the matching
// template there after the component has loaded. An empty id, or no inventory, leaves FTemplate as
// it was.
void TNorvaleInventoryCollectable::ReadTemplate(rtl::TReader& AReader) {
  const std::string id = AReader.ReadString();
  if (TNorvaleInventory* inventory = Inventory(); inventory && !id.empty())
    inventory->AddToLateResolve(TNorvaleInventoryItemTemplate::StaticClass(), id, &FTemplate);
}

void TNorvaleInventoryCollectable::WriteTemplate(rtl::TWriter& AWriter) {
  AWriter.WriteString(FTemplate ? FTemplate->Id() : "");
}

// The item's own name in the current language wins. The template's name is used only when the item
// has none.
std::string TNorvaleInventoryCollectable::GetCurrentName() const {
  std::string name = inherited::GetCurrentName();
  if (name.empty() && FTemplate) name = FTemplate->GetCurrentName();
  return name;
}

// True only when the item has a template whose upgrade target exists and is enabled.
// StartConversion refuses any item for which this is false.
bool TNorvaleInventoryCollectable::IsUpgradable() const {
  return FTemplate && FTemplate->UpgradeItem() && FTemplate->UpgradeItem()->Enabled();
}

bool TNorvaleInventoryCollectable::IsDowngradable() const {
  return FTemplate && FTemplate->DowngradeItem() && FTemplate->DowngradeItem()->Enabled();
}

// Writes the common part, params, the template id when one is set, and then quantity and weight.
TRv_XmlElement* TNorvaleInventoryCollectable::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* element = BeginXml(AParent);
  Parameters()->ToXml(NewElement(element, "params"));
  if (FTemplate) element->setAttributeRaw("template", FTemplate->Id());
  element->addAttribute("quantity", FQuantity);
  element->addAttribute("weight", FWeight);
  return element;
}

void TNorvaleInventoryCollectable::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) {
  rtl::TMonitorLock lock(this);
  ReadCommonXml(ANode);
  Parameters()->FromXml(ANode->find("params"));
  // Collected items are the last section read, so templates are normally known by now. An unknown
  // id is queued under this item for Resolve. Quantity defaults to 1 and weight to 0.
  TNorvaleInventory* inventory = ACache ? ACache->Inventory() : Inventory();
  const std::string id = ANode->getAttributeRaw("template");
  if (!id.empty() && inventory) {
    FTemplate = inventory->FindItemTemplate(id);
    if (!FTemplate && ACache) ACache->AddReference(this, id);
  }
  FQuantity = ReadInt(ANode, "quantity", 1);
  FWeight = ReadSingle(ANode, "weight", 0);
}

// --- Group ---------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryGroup) {
  using G = TNorvaleInventoryGroup;
  // A MaxQuantity of 0 means the group imposes no limit, and IsCollectable then uses only the
  // template's own limit.
  return {
      Prop("MaxQuantity", &G::MaxQuantity, &G::SetMaxQuantity).Default(0),
      Prop("MaxWeight", &G::MaxWeight, &G::SetMaxWeight),
  };
}

TNorvaleInventoryGroup::TNorvaleInventoryGroup(rtl::TCollection* ACollection)
    : TNorvaleInventoryCustomItem(ACollection) {}

// Only the two limits are added to the common copy made by the base Assign.
void TNorvaleInventoryGroup::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleInventoryGroup*>(ASource)) {
    FMaxQuantity = source->FMaxQuantity;
    FMaxWeight = source->FMaxWeight;
  }
}

// max-weight is written as text with two decimals in en-US format, so 12.5 is stored as "12.50".
// FromXml reads it back as a number.
TRv_XmlElement* TNorvaleInventoryGroup::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* element = BeginXml(AParent);
  element->addAttribute("max-quantity", FMaxQuantity);
  element->setAttributeRaw("max-weight", rtl::FormatFloat("0.00", FMaxWeight, rtl::TFormatSettings::Create("en-US")));
  return element;
}

void TNorvaleInventoryGroup::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache*) {
  rtl::TMonitorLock lock(this);
  ReadCommonXml(ANode);
  FMaxQuantity = ReadInt(ANode, "max-quantity", 0);
  FMaxWeight = ReadSingle(ANode, "max-weight", 0);
}

// Counts items, not units: a pooled stack of five counts once. Items without a template never
// count.
rtl::Integer TNorvaleInventoryGroup::CountCollectables() const {
  TNorvaleInventory* inventory = Inventory();
  if (!inventory) return 0;
  Integer count = 0;
  for (TNorvaleInventoryCollectable* item : inventory->CollectedItems()->ToArray())
    if (item->Template() && item->Template()->Group() == this) ++count;
  return count;
}

// --- Manufacturing process -----------------------------------------------------------------

TNorvaleInventoryManufacturingProcess::TNorvaleInventoryManufacturingProcess(
    TNorvaleInventoryManufacturer* AManufacturer, TManufacturingProcessKind AKind)
    : FManufacturer(AManufacturer),
      FKind(AKind),
      FCollectables(rtl::Create<TNorvaleInventoryCollectablesCollection>(AManufacturer ? AManufacturer->Inventory()
                                                                                        : nullptr)) {}

// Stopping the timer and sending the abort notification happen in BeforeDestruction, before any
// member is destroyed.
TNorvaleInventoryManufacturingProcess::~TNorvaleInventoryManufacturingProcess() = default;

void TNorvaleInventoryManufacturingProcess::BeforeDestruction() {
  // A destructor raises nothing: a failing handler is not told twice.
  try {
    // Abort(false) stops the timer and sends mntAborted without calling RemoveProcess, because
    // this process is already being destroyed. Handlers therefore also receive mntAborted when a
    // process that has already completed is freed.
    Abort(false);
  } catch (...) {
  }
  inherited::BeforeDestruction();
}

// Returns the elapsed time: TimeNeeded minus the time remaining. Example: TimeNeeded 3000 with
// 2200 remaining gives 800. When nothing remains, including after completion or an abort, it gives
// 0.
rtl::Integer TNorvaleInventoryManufacturingProcess::Progress() const {
  if (FManufacturingProgress <= 0 || !FManufacturer) return 0;
  return FManufacturer->TimeNeeded() - FManufacturingProgress;
}

// Events go through the manufacturer's OnNotify handler with the manufacturer as sender. Without a
// manufacturer or a handler, the event is dropped.
void TNorvaleInventoryManufacturingProcess::Notify(TManufacturingNotificationType AType) {
  if (FManufacturer && FManufacturer->FOnNotify) FManufacturer->FOnNotify(FManufacturer, this, AType);
}

void TNorvaleInventoryManufacturingProcess::Start(const TNorvaleInventoryItemList& AItemList) {
  rtl::TMonitorLock lock(this);
  // A manufacturer with no time needed consumes and produces at once. No timer is created and no
  // mntStarted is sent.
  if (FManufacturer->TimeNeeded() <= 0) {
    Consume(AItemList);
    Complete();
    return;
  }
  // A process whose timer is already running ignores a second Start and consumes nothing.
  if (FManufacturingTimer && FManufacturingTimer->Enabled()) return;
  // Progress counts down from the full time, and OnTimer subtracts kProcessTick from it on each
  // tick.
  FManufacturingProgress = FManufacturer->TimeNeeded();
  // The timer is created once per process and configured while disabled. It is created without an
  // owner, so this process's pointer alone frees it.
  if (!FManufacturingTimer) {
    FManufacturingTimer.reset(rtl::Create<fmx::TTimer>(nullptr));
    FManufacturingTimer->SetEnabled(false);
    FManufacturingTimer->SetInterval(kProcessTick);
    FManufacturingTimer->SetOnTimer([this](rtl::TObject* ASender) { OnTimer(ASender); });
  }
  // Ingredients are taken before the timer is enabled, so they are gone before the first tick.
  Consume(AItemList);
  FManufacturingTimer->SetEnabled(true);
  Notify(TManufacturingNotificationType::mntStarted);
}

// Demand is keyed by template id, and duplicate entries are summed: ingredients (wood, 2) and
// (wood, 3) make a demand of 5 wood.
void TNorvaleInventoryManufacturingProcess::Consume(const TNorvaleInventoryItemList& AItemList) {
  TNorvaleInventory* inventory = FManufacturer->Inventory();
  std::map<std::string, Int64> demand;
  for (const TNorvaleInventoryIngredient* entry : *FManufacturer->Ingredients())
    if (entry->Template()) demand[entry->Template()->Id()] += entry->Quantity();
  for (TNorvaleInventoryCollectable* item : AItemList) {
    if (!item || !item->Template()) continue;
    auto it = demand.find(item->Template()->Id());
    // Items without a template, items whose template is not demanded, and items whose demand is
    // already met stay in the inventory untouched.
    if (it == demand.end() || it->second <= 0) continue;
    // A pooled stack larger than the remaining demand is split. Example: taking 5 from a stack of
    // 8 leaves 3 in the inventory, meets the demand and sends cnExtracted. An exact match moves
    // the whole stack.
    if (item->Template()->IsPooled() && item->Quantity() > it->second) {
      item->SetQuantity(Saturate(item->Quantity() - it->second));
      it->second = 0;
      if (inventory) inventory->NotifyItem(item, TInventoryItemAction::cnExtracted);
      continue;
    }
    // Otherwise the whole item goes. A pooled stack uses up its quantity, and a non-pooled item
    // counts as one unit whatever its quantity. Example: with 5 wood wanted, a pooled stack of 3
    // moves out and 2 remain wanted.
    it->second -= item->Template()->IsPooled() ? item->Quantity() : 1;
    // The removal is announced first. The item then moves into this process's own collection,
    // where it stays until the process is freed.
    if (inventory) inventory->NotifyItem(item, TInventoryItemAction::cnRemoved);
    item->SetCollection(FCollectables.get());
  }
}

void TNorvaleInventoryManufacturingProcess::OnTimer(rtl::TObject*) {
  rtl::TMonitorLock lock(this);
  // FIsInTimer blocks re-entry while a tick runs. It also tells ReleaseTimer and the manufacturer
  // that this process's own tick is still on the stack.
  if (FIsInTimer) return;
  FIsInTimer = true;
  try {
    // While time remains, a processing event is sent. The first tick that finds progress at or
    // below 0 completes the run.
    if (FManufacturingProgress > 0) {
      Notify(TManufacturingNotificationType::mntProcessing);
    } else {
      Complete();
      // Taken out now, released once this tick has returned.
      FManufacturer->RemoveProcess(this);
    }
    // The subtraction comes after the event. With TimeNeeded 3000 there are 30 processing events,
    // at 3000 down to 100, and completion on the following tick.
    FManufacturingProgress -= kProcessTick;
  } catch (...) {
    FIsInTimer = false;
    throw;
  }
  FIsInTimer = false;
}

// Called inside a tick, as Complete is from OnTimer, the timer cannot be destroyed under its own
// handler. It is therefore moved to FRetiredTimers and kept until the process goes. Outside a tick
// it is freed at once. Either way it is disabled first, so no further tick fires.
void TNorvaleInventoryManufacturingProcess::ReleaseTimer() {
  if (!FManufacturingTimer) return;
  FManufacturingTimer->SetEnabled(false);
  if (FIsInTimer)
    FRetiredTimers.push_back(std::move(FManufacturingTimer));
  else
    FManufacturingTimer.reset();
}

// Toggles: a running timer stops, a stopped one resumes, and mntPaused is sent in both cases. A
// process without a timer, because it had no time to wait or has already finished, ignores the
// call.
void TNorvaleInventoryManufacturingProcess::Pause() {
  rtl::TMonitorLock lock(this);
  if (!FManufacturingTimer) return;
  FManufacturingTimer->SetEnabled(!FManufacturingTimer->Enabled());
  Notify(TManufacturingNotificationType::mntPaused);
}

// The lock is released before RemoveProcess, which may free this process. With ADestroyOnFinish,
// the manufacturer removes the process at once or, during a tick, queues its release.
void TNorvaleInventoryManufacturingProcess::Abort(bool ADestroyOnFinish) {
  {
    rtl::TMonitorLock lock(this);
    ReleaseTimer();
    FManufacturingProgress = 0;
    Notify(TManufacturingNotificationType::mntAborted);
  }
  if (ADestroyOnFinish && FManufacturer) FManufacturer->RemoveProcess(this);
}

// The timer is stopped and progress cleared before production, so a tick can no longer complete
// the run a second time.
void TNorvaleInventoryManufacturingProcess::Complete() {
  rtl::TMonitorLock lock(this);
  ReleaseTimer();
  FManufacturingProgress = 0;
  // Production goes through Build and Collect, so the limits are checked again at completion. A
  // refused result is simply missing from the list. mntCompleted is sent before the OnProduced
  // calls, one per produced item.
  const TNorvaleInventoryItemList produced = FManufacturer->Produce();
  Notify(TManufacturingNotificationType::mntCompleted);
  if (FManufacturer->FOnProduced)
    for (TNorvaleInventoryCollectable* item : produced) FManufacturer->FOnProduced(FManufacturer, this, item);
}

// --- Manufacturer --------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryManufacturer) {
  using M = TNorvaleInventoryManufacturer;
  // The TimeNeeded default of 3000 matches the time-needed default in FromXml and the time
  // StartConversion gives the manufacturers it creates.
  return {
      Prop("Ingredients", &M::Ingredients, &M::SetIngredients),
      Prop("Dependency", &M::Dependency, &M::SetDependency),
      Prop("ResultItems", &M::ResultItems, &M::SetResultItems),
      Prop("Kind", &M::Kind, &M::SetKind).Default(TManufacturingProcessKind::NewItem),
      Prop("TimeNeeded", &M::TimeNeeded, &M::SetTimeNeeded).Default(3000),
      Prop("OnNotify", &M::OnNotify, &M::SetOnNotify),
      Prop("OnProduced", &M::OnProduced, &M::SetOnProduced),
  };
}

TNorvaleInventoryManufacturer::TNorvaleInventoryManufacturer(rtl::TCollection* ACollection)
    : TNorvaleInventoryCustomItem(ACollection),
      FIngredients(rtl::Create<TNorvaleInventoryIngredientList>()),
      FDependency(rtl::Create<TNorvaleInventoryDependencyList>()),
      FResultItems(rtl::Create<TNorvaleInventoryResultItemList>()) {}

// Queued release calls tagged with this manufacturer are cancelled first, so none of them can run
// against a freed object.
TNorvaleInventoryManufacturer::~TNorvaleInventoryManufacturer() {
  // Released processes still tell the handlers, which go with the members below.
  rtl::TThread::RemoveQueuedEvents(static_cast<const void*>(this));
  FProcesses.Clear();
  FFinishedProcesses.Clear();
}

// Performs the same teardown as the destructor, before the inherited teardown. When the destructor
// repeats it, the lists are already empty.
void TNorvaleInventoryManufacturer::BeforeDestruction() {
  rtl::TThread::RemoveQueuedEvents(static_cast<const void*>(this));
  FProcesses.Clear();
  FFinishedProcesses.Clear();
  inherited::BeforeDestruction();
}

// Recipes, kind, time and both handlers are copied. Processes are not: this manufacturer's running
// processes are dropped.
void TNorvaleInventoryManufacturer::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  auto* source = dynamic_cast<TNorvaleInventoryManufacturer*>(ASource);
  if (!source) return;
  rtl::TMonitorLock lock(this);
  FIngredients->Assign(source->FIngredients.get());
  FDependency->Assign(source->FDependency.get());
  FResultItems->Assign(source->FResultItems.get());
  FKind = source->FKind;
  FTimeNeeded = source->FTimeNeeded;
  FOnNotify = source->FOnNotify;
  FOnProduced = source->FOnProduced;
  FProcesses.Clear();
}

// A null argument empties the list and any other list is copied in. SetDependency and
// SetResultItems below follow the same rule.
void TNorvaleInventoryManufacturer::SetIngredients(TNorvaleInventoryIngredientList* AValue) {
  if (AValue)
    FIngredients->Assign(AValue);
  else
    FIngredients->Clear();
}

void TNorvaleInventoryManufacturer::SetDependency(TNorvaleInventoryDependencyList* AValue) {
  if (AValue)
    FDependency->Assign(AValue);
  else
    FDependency->Clear();
}

void TNorvaleInventoryManufacturer::SetResultItems(TNorvaleInventoryResultItemList* AValue) {
  if (AValue)
    FResultItems->Assign(AValue);
  else
    FResultItems->Clear();
}

// Children are written as results, dependencies and ingredients, each a flat list of in elements
// under its wrapper.
TRv_XmlElement* TNorvaleInventoryManufacturer::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* element = BeginXml(AParent);
  element->addAttribute("time-needed", FTimeNeeded);
  FResultItems->ToXml(NewElement(element, "results"));
  FDependency->ToXml(NewElement(element, "dependencies"));
  FIngredients->ToXml(NewElement(element, "ingredients"));
  return element;
}

void TNorvaleInventoryManufacturer::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) {
  rtl::TMonitorLock lock(this);
  ReadCommonXml(ANode);
  // A missing time-needed attribute means 3000, the same as the published default.
  FTimeNeeded = ReadInt(ANode, "time-needed", 3000);
  // The older form of a single result comes first.
  if (TRv_XmlElement* result = ANode->find("result"))
    if (TRv_XmlElement* entry = result->find("in")) FResultItems->AddEntry(nullptr, 1)->FromXml(entry, ACache);
  // The list's FromXml appends, so an older single result and a results list both contribute, with
  // the older one first.
  if (TRv_XmlElement* results = ANode->find("results")) FResultItems->FromXml(results, ACache);
  if (TRv_XmlElement* dependencies = ANode->find("dependencies")) FDependency->FromXml(dependencies, ACache);
  if (TRv_XmlElement* ingredients = ANode->find("ingredients")) FIngredients->FromXml(ingredients, ACache);
}

void TNorvaleInventoryManufacturer::RemoveProcess(TNorvaleInventoryManufacturingProcess* AProcess) {
  rtl::TMonitorLock lock(this);
  // A process not owned by this manufacturer is ignored, so a second removal of the same process
  // does nothing.
  if (FProcesses.IndexOf(AProcess) < 0) return;
  // Outside its own tick, the process is simply removed from FProcesses.
  if (!AProcess->InTimer()) {
    FProcesses.Remove(AProcess);
    return;
  }
  // During its tick, the process is extracted, so it no longer counts as running, and parked in
  // FFinishedProcesses. ForceQueue defers ReleaseFinishedProcesses until after the tick has
  // returned. The queued call is tagged with this manufacturer so teardown can cancel it.
  FFinishedProcesses.Add(FProcesses.Extract(AProcess));
  rtl::TThread::ForceQueue(nullptr, [this] { ReleaseFinishedProcesses(); }, static_cast<const void*>(this));
}

// Walks backwards and frees only processes whose tick has finished. A process still inside its
// tick stays in the list.
void TNorvaleInventoryManufacturer::ReleaseFinishedProcesses() {
  for (Integer i = FFinishedProcesses.Count() - 1; i >= 0; --i)
    if (!FFinishedProcesses[i]->InTimer()) FFinishedProcesses.Delete(i);
}

// Each dependency needs at least its quantity, summed over all owned stacks of its template.
// Dependencies are checked but never consumed. Entries without a template are ignored, and without
// an inventory every templated dependency fails.
bool TNorvaleInventoryManufacturer::CheckDependency() {
  rtl::TMonitorLock lock(this);
  TNorvaleInventory* inventory = Inventory();
  for (const TNorvaleInventoryIngredient* entry : *FDependency) {
    if (!entry->Template()) continue;
    const Int64 owned = inventory ? SumQuantities(inventory->FindCollectedItems(entry->Template())) : 0;
    if (owned < entry->Quantity()) return false;
  }
  return true;
}

bool TNorvaleInventoryManufacturer::Verify(const TNorvaleInventoryItemList& AItemList) {
  rtl::TMonitorLock lock(this);
  if (!CheckDependency()) return false;
  std::map<std::string, Int64> demand, offer;
  for (const TNorvaleInventoryIngredient* entry : *FIngredients)
    if (entry->Template()) demand[entry->Template()->Id()] += entry->Quantity();
  for (const TNorvaleInventoryCollectable* item : AItemList)
    if (item && item->Template()) offer[item->Template()->Id()] += item->Quantity();
  // An empty recipe or an empty offer never verifies, so a manufacturer without ingredients is
  // never chosen.
  if (demand.empty() || offer.empty()) return false;
  // Surplus and unrelated items are allowed; only a shortfall fails. Example: a demand of 5 wood
  // offered as stacks of 3 and 4 sums to 7 and passes.
  for (const auto& [id, quantity] : demand) {
    auto it = offer.find(id);
    if (it == offer.end() || it->second < quantity) return false;
  }
  return true;
}

// The id-based variants below look the template up in this manufacturer's inventory. An unknown
// id, or no inventory, changes nothing.
void TNorvaleInventoryManufacturer::AddIngredient(const std::string& ATemplateId, rtl::Integer AQuantity) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    AddIngredient(target, AQuantity);
}
// Only a real template with a positive quantity is added. Duplicates are allowed, and Verify and
// Consume sum them.
void TNorvaleInventoryManufacturer::AddIngredient(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity) {
  rtl::TMonitorLock lock(this);
  if (ATemplate && AQuantity > 0) FIngredients->AddEntry(ATemplate, AQuantity);
}
void TNorvaleInventoryManufacturer::RemoveIngredient(const std::string& ATemplateId) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    RemoveIngredient(target);
}
// Every ingredient entry naming ATemplate is removed. The result and dependency removers below
// work the same way on their own lists.
void TNorvaleInventoryManufacturer::RemoveIngredient(TNorvaleInventoryItemTemplate* ATemplate) {
  rtl::TMonitorLock lock(this);
  FIngredients->RemoveTemplate(ATemplate);
}
void TNorvaleInventoryManufacturer::AddDependency(const std::string& ATemplateId, rtl::Integer AQuantity) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    AddDependency(target, AQuantity);
}
void TNorvaleInventoryManufacturer::AddDependency(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity) {
  rtl::TMonitorLock lock(this);
  if (ATemplate && AQuantity > 0) FDependency->AddEntry(ATemplate, AQuantity);
}
void TNorvaleInventoryManufacturer::RemoveDependency(const std::string& ATemplateId) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    RemoveDependency(target);
}
void TNorvaleInventoryManufacturer::RemoveDependency(TNorvaleInventoryItemTemplate* ATemplate) {
  rtl::TMonitorLock lock(this);
  FDependency->RemoveTemplate(ATemplate);
}
void TNorvaleInventoryManufacturer::AddResultItem(const std::string& ATemplateId, rtl::Integer AQuantity) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    AddResultItem(target, AQuantity);
}
void TNorvaleInventoryManufacturer::AddResultItem(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity) {
  rtl::TMonitorLock lock(this);
  if (ATemplate && AQuantity > 0) FResultItems->AddEntry(ATemplate, AQuantity);
}
void TNorvaleInventoryManufacturer::RemoveResultItem(const std::string& ATemplateId) {
  TNorvaleInventory* inventory = Inventory();
  if (TNorvaleInventoryItemTemplate* target = inventory ? inventory->FindItemTemplate(ATemplateId) : nullptr)
    RemoveResultItem(target);
}
void TNorvaleInventoryManufacturer::RemoveResultItem(TNorvaleInventoryItemTemplate* ATemplate) {
  rtl::TMonitorLock lock(this);
  FResultItems->RemoveTemplate(ATemplate);
}
void TNorvaleInventoryManufacturer::ClearIngredients() {
  rtl::TMonitorLock lock(this);
  FIngredients->Clear();
}
void TNorvaleInventoryManufacturer::ClearDependencies() {
  rtl::TMonitorLock lock(this);
  FDependency->Clear();
}
void TNorvaleInventoryManufacturer::ClearResultItems() {
  rtl::TMonitorLock lock(this);
  FResultItems->Clear();
}

TNorvaleInventoryItemList TNorvaleInventoryManufacturer::Produce() {
  rtl::TMonitorLock lock(this);
  // A snapshot: collecting sends events whose handlers may edit the list.
  std::vector<std::pair<TNorvaleInventoryItemTemplate*, Integer>> entries;
  for (const TNorvaleInventoryIngredient* entry : *FResultItems)
    if (entry->Template()) entries.emplace_back(entry->Template(), entry->Quantity());
  TNorvaleInventoryItemList produced;
  // Build collects one unit, and for a quantity above 1 the rest is added to the returned item.
  // Example: quantity 4 on a new item gives 1 + 4 - 1 = 4. On a pooled stack that Build raised
  // from 6 to 7, it gives 10.
  for (const auto& [target, quantity] : entries) {
    TNorvaleInventoryCollectable* item = target->Build();
    // A refused build, for example for a disabled template or a full group, skips that entry
    // without stopping the others.
    if (!item) continue;
    if (quantity > 1) item->SetQuantity(Saturate(Int64(item->Quantity()) + quantity - 1));
    produced.push_back(item);
  }
  return produced;
}

// Verify is not called here. The process belongs to FProcesses from creation, and
// OnAddManufacturing sees it before it starts, so a handler can attach to its events. With
// TimeNeeded 0, the returned process has already completed.
TNorvaleInventoryManufacturingProcess* TNorvaleInventoryManufacturer::Start(const TNorvaleInventoryItemList& AItemList) {
  rtl::TMonitorLock lock(this);
  auto* process = rtl::Create<TNorvaleInventoryManufacturingProcess>(this, FKind);
  FProcesses.Add(process);
  TNorvaleInventory* inventory = Inventory();
  if (inventory && inventory->OnAddManufacturing()) inventory->OnAddManufacturing()(inventory, process);
  process->Start(AItemList);
  return process;
}

// Example: "forge: wood(2) + nail(4) => (chair(1))".
std::string TNorvaleInventoryManufacturer::GetDescriptionString() {
  rtl::TMonitorLock lock(this);
  return Id() + ": " + FIngredients->Describe() + " => (" + FResultItems->Describe() + ")";
}

// --- Visual items --------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventoryVisualItem) {
  using V = TNorvaleInventoryVisualItem;
  return {
      Prop("DisplayName", &V::DisplayName, &V::SetDisplayName),
      Prop("ImageLOD0", &V::ImageLOD0, &V::SetImageLOD0),
      Prop("ImageLOD1", &V::ImageLOD1, &V::SetImageLOD1),
      Prop("ImageLOD2", &V::ImageLOD2, &V::SetImageLOD2),
      Prop("ModelFile", &V::ModelFile, &V::SetModelFile),
  };
}

TNorvaleInventoryVisualItem::TNorvaleInventoryVisualItem(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection) {}

// Changed(false) reaches the collection's Update, which marks all three image lists for a rebuild.
void TNorvaleInventoryVisualItem::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleInventoryVisualItem*>(ASource);
  if (!source) return inherited::Assign(ASource);
  FName = source->FName;
  FResources = source->FResources;
  Changed(false);
}

// The name is kept in FName and also passed on to the inherited display name.
void TNorvaleInventoryVisualItem::SetDisplayName(const std::string& AValue) {
  FName = AValue;
  inherited::SetDisplayName(AValue);
}

// An index outside 0..3 reads as an empty string instead of failing.
std::string TNorvaleInventoryVisualItem::GetResource(rtl::Integer AIndex) const {
  return AIndex >= 0 && AIndex < 4 ? FResources[static_cast<std::size_t>(AIndex)] : std::string();
}

// Out-of-range writes are ignored. A valid write notifies the collection through Changed, which
// marks the image lists.
void TNorvaleInventoryVisualItem::SetResource(rtl::Integer AIndex, const std::string& AValue) {
  if (AIndex < 0 || AIndex >= 4) return;
  FResources[static_cast<std::size_t>(AIndex)] = AValue;
  Changed(false);
}

TRv_XmlElement* TNorvaleInventoryVisualItem::ToXml(TRv_XmlElement* AParent) {
  rtl::TMonitorLock lock(this);
  TRv_XmlElement* element = NewElement(AParent, "view");
  element->setAttributeRaw("id", FName);
  // All four slots are written, empty ones included, each under its tag from kResourceTags.
  for (std::size_t i = 0; i < FResources.size(); ++i) NewElement(element, kResourceTags[i])->setRawValue(FResources[i]);
  return element;
}

void TNorvaleInventoryVisualItem::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache*) {
  rtl::TMonitorLock lock(this);
  FName = ANode->getAttributeRaw("id");
  // A missing tag clears its slot, so reading replaces all four resources. No Changed call is made
  // here; LoadFromStream marks the image lists after reading the section.
  for (std::size_t i = 0; i < FResources.size(); ++i) {
    TRv_XmlElement* child = ANode->find(kResourceTags[i]);
    FResources[i] = child ? child->getRawValue() : std::string();
  }
}

TNorvaleInventoryVisualItemCollection::TNorvaleInventoryVisualItemCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleInventoryVisualItem::StaticClass()) {}

// After the contents are copied, an owning inventory marks all its image lists for a rebuild.
void TNorvaleInventoryVisualItemCollection::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* inventory = dynamic_cast<TNorvaleInventory*>(GetOwner())) inventory->SetImageListsModified();
}

// Any item change marks all three image lists, whichever slot changed.
void TNorvaleInventoryVisualItemCollection::Update(rtl::TCollectionItem*) {
  if (auto* inventory = dynamic_cast<TNorvaleInventory*>(GetOwner())) inventory->SetImageListsModified();
}

fmx::TPoint TNorvaleInventoryVisualItemCollection::GetImageLODSize(rtl::Integer AIndex) {
  // While the first size is (0, 0), the next read resets all three sizes to 24, 64 and 128 square,
  // replacing any size set earlier for the other indices. An index outside 0..2 gives an empty
  // point.
  if (FImageLODSizes[0].X == 0 && FImageLODSizes[0].Y == 0) FImageLODSizes = {{{24, 24}, {64, 64}, {128, 128}}};
  if (AIndex < 0 || AIndex > 2) return {};
  return FImageLODSizes[static_cast<std::size_t>(AIndex)];
}

// Only the image list of that index is marked for a rebuild.
void TNorvaleInventoryVisualItemCollection::SetImageLODSize(rtl::Integer AIndex, const fmx::TPoint& AValue) {
  if (AIndex < 0 || AIndex > 2) return;
  FImageLODSizes[static_cast<std::size_t>(AIndex)] = AValue;
  if (auto* inventory = dynamic_cast<TNorvaleInventory*>(GetOwner())) inventory->SetImageListModified(AIndex);
}

// Moves the higher item down first, then the lower one up. Example: exchanging 1 and 4 moves the
// item at 4 to 1, which pushes the old item 1 to 2; that item then moves to 4, and the rest keep
// their places.
void TNorvaleInventoryVisualItemCollection::Exchange(rtl::Integer AIdx1, rtl::Integer AIdx2) {
  if (AIdx1 == AIdx2) return;
  const int low = std::min(AIdx1, AIdx2), high = std::max(AIdx1, AIdx2);
  TNorvaleInventoryVisualItem* first = Items(low);
  TNorvaleInventoryVisualItem* second = Items(high);
  second->SetIndex(low);
  first->SetIndex(high);
}

// --- Collections ---------------------------------------------------------------------------

TNorvaleInventoryCustomCollection::TNorvaleInventoryCustomCollection(rtl::TPersistent* AOwner,
                                                                     rtl::TCollectionItemClass AItemClass)
    : rtl::TOwnedCollection(AOwner, AItemClass) {}

TNorvaleInventory* TNorvaleInventoryCustomCollection::GetInventory() const {
  return dynamic_cast<TNorvaleInventory*>(const_cast<TNorvaleInventoryCustomCollection*>(this)->GetOwner());
}

// Each item writes itself as a sibling under AParent. The caller supplies the wrapping section
// element.
void TNorvaleInventoryCustomCollection::ToXml(TRv_XmlElement* AParent) {
  for (int i = 0; i < Count(); ++i) Items(i)->ToXml(AParent);
}

// Clears first, then adds one item of the collection's item class per element child and fills it
// from that child. A null node, meaning a missing section, leaves the collection empty.
void TNorvaleInventoryCustomCollection::FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) {
  Clear();
  for (TRv_XmlElement* child : ElementChildren(ANode))
    static_cast<TNorvaleInventoryCustomItem*>(TCollection::Add())->FromXml(child, ACache);
}

TNorvaleInventoryItemCollection::TNorvaleInventoryItemCollection(rtl::TPersistent* AOwner)
    : TNorvaleInventoryCustomCollection(AOwner, TNorvaleInventoryItemTemplate::StaticClass()) {}

TNorvaleInventoryCollectablesCollection::TNorvaleInventoryCollectablesCollection(rtl::TPersistent* AOwner)
    : TNorvaleInventoryCustomCollection(AOwner, TNorvaleInventoryCollectable::StaticClass()) {}

// Returns a snapshot of the item pointers, so later additions to or reordering of the collection
// do not change the vector being looped over.
TNorvaleInventoryItemList TNorvaleInventoryCollectablesCollection::ToArray() const {
  TNorvaleInventoryItemList items;
  for (int i = 0; i < Count(); ++i) items.push_back(Items(i));
  return items;
}

TNorvaleInventoryGroupCollection::TNorvaleInventoryGroupCollection(rtl::TPersistent* AOwner)
    : TNorvaleInventoryCustomCollection(AOwner, TNorvaleInventoryGroup::StaticClass()) {}

TNorvaleInventoryManufacturerCollection::TNorvaleInventoryManufacturerCollection(rtl::TPersistent* AOwner)
    : TNorvaleInventoryCustomCollection(AOwner, TNorvaleInventoryManufacturer::StaticClass()) {}

// --- Loading cache -------------------------------------------------------------------------

void TNorvaleInventoryLoadingCache::Resolve() {
  rtl::TMonitorLock lock(this);
  // Without an inventory nothing is resolved.
  if (!FInventory) return;
  // Ids still unknown after the whole file has been read are skipped, and their targets keep their
  // current state; for entries created during the load that means no template.
  for (const auto& pair : FReferences) {
    TNorvaleInventoryItemTemplate* target = FInventory->FindItemTemplate(pair.Value);
    if (!target) continue;
    // Each key is a collectable or an ingredient. A collectable's template is written directly,
    // and an ingredient's goes through SetTemplate.
    if (auto* item = dynamic_cast<TNorvaleInventoryCollectable*>(pair.Key))
      item->FTemplate = target;
    else if (auto* entry = dynamic_cast<TNorvaleInventoryIngredient*>(pair.Key))
      entry->SetTemplate(target);
  }
  // Upgrade and downgrade targets queued while templates were read are filled in the same way, and
  // unknown ids are skipped.
  for (const auto& pair : FUpgrade)
    if (TNorvaleInventoryItemTemplate* target = FInventory->FindItemTemplate(pair.Value)) pair.Key->FUpgradeItem = target;
  for (const auto& pair : FDowngrade)
    if (TNorvaleInventoryItemTemplate* target = FInventory->FindItemTemplate(pair.Value))
      pair.Key->FDowngradeItem = target;
}

// --- Inventory -----------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleInventory) {
  using I = TNorvaleInventory;
  return {
      Prop("ItemTemplates", &I::ItemTemplates, &I::SetItemTemplates),
      Prop("Groups", &I::Groups, &I::SetGroups),
      Prop("Manufacturers", &I::Manufacturers, &I::SetManufacturers),
      Prop("CollectedItems", &I::CollectedItems, &I::SetCollectedItems),
      Prop("VisualItems", &I::VisualItems, &I::SetVisualItems),
      Prop("Language", &I::Language, &I::SetLanguage).Default(0),
      Prop("OnItemNotify", &I::OnItemNotify, &I::SetOnItemNotify),
      Prop("OnAddManufacturing", &I::OnAddManufacturing, &I::SetOnAddManufacturing),
      Prop("OnLoadResource", &I::OnLoadResource, &I::SetOnLoadResource),
  };
}

// All five collections are owned by this component and report it as their owner, which is how
// items find their inventory.
TNorvaleInventory::TNorvaleInventory(rtl::TComponent* AOwner)
    : rtl::TComponent(AOwner),
      FItemTemplates(rtl::Create<TNorvaleInventoryItemCollection>(this)),
      FGroups(rtl::Create<TNorvaleInventoryGroupCollection>(this)),
      FManufacturers(rtl::Create<TNorvaleInventoryManufacturerCollection>(this)),
      FCollectedItems(rtl::Create<TNorvaleInventoryCollectablesCollection>(this)),
      FVisualItems(rtl::Create<TNorvaleInventoryVisualItemCollection>(this)) {}

// Late references are dropped first. Manufacturers, with their processes, are freed next, while
// the templates and collected items they refer to still exist.
TNorvaleInventory::~TNorvaleInventory() {
  FLateResolveList.clear();
  FManufacturers.reset();
  FCollectedItems.reset();
  FItemTemplates.reset();
  FGroups.reset();
  FVisualItems.reset();
  for (auto& list : FImageLists) list.reset();
}

// After component streaming, the queued id references are resolved, now that every collection has
// been read.
void TNorvaleInventory::Loaded() {
  inherited::Loaded();
  LateResolve();
}

// Assigning a collection to itself is skipped; otherwise its contents are copied in. The setters
// below follow the same rule.
void TNorvaleInventory::SetItemTemplates(TNorvaleInventoryItemCollection* AValue) {
  if (AValue != FItemTemplates.get()) FItemTemplates->Assign(AValue);
}
void TNorvaleInventory::SetGroups(TNorvaleInventoryGroupCollection* AValue) {
  if (AValue != FGroups.get()) FGroups->Assign(AValue);
}
void TNorvaleInventory::SetManufacturers(TNorvaleInventoryManufacturerCollection* AValue) {
  if (AValue != FManufacturers.get()) FManufacturers->Assign(AValue);
}
void TNorvaleInventory::SetCollectedItems(TNorvaleInventoryCollectablesCollection* AValue) {
  if (AValue != FCollectedItems.get()) FCollectedItems->Assign(AValue);
}
void TNorvaleInventory::SetVisualItems(TNorvaleInventoryVisualItemCollection* AValue) {
  if (AValue != FVisualItems.get()) FVisualItems->Assign(AValue);
  // The image lists are marked even when AValue is the current collection.
  SetImageListsModified();
}

void TNorvaleInventory::NotifyItem(TNorvaleInventoryCollectable* AItem, TInventoryItemAction AAction) {
  if (FOnItemNotify) FOnItemNotify(this, AItem, AAction);
}

// Lists are built lazily: a list is rebuilt on first use or after a change has marked it. An index
// outside 0..2 gives nullptr.
fmx::TImageList* TNorvaleInventory::GetImageList(rtl::Integer AIndex) {
  if (AIndex < 0 || AIndex > 2) return nullptr;
  const auto i = static_cast<std::size_t>(AIndex);
  if (!FImageLists[i] || FImageListsModified[i]) BuildImageList(AIndex);
  return FImageLists[i].get();
}

void TNorvaleInventory::BuildImageList(rtl::Integer AIndex) {
  const auto i = static_cast<std::size_t>(AIndex);
  if (FImageLists[i]) FImageLists[i]->Clear();
  FImageLists[i].reset(rtl::Create<fmx::TImageList>(nullptr));
  fmx::TImageList* list = FImageLists[i].get();
  const fmx::TPoint size = FVisualItems->GetImageLODSize(AIndex);
  for (int k = 0; k < FVisualItems->Count(); ++k) {
    TNorvaleInventoryVisualItem* item = FVisualItems->Items(k);
    // Each visual item adds one source with one bitmap and one destination layer, both named by
    // its display name, so entry k of the list matches visual item k.
    fmx::TCustomSourceItem* source = list->Source()->Add();
    source->SetName(item->DisplayName());
    source->SetSize(size.X, size.Y);
    fmx::TBitmap* bitmap = source->MultiResBitmap()->Add(1)->Bitmap();
    const std::string path = item->GetResource(AIndex);
    auto load = [&](const std::string& AFile) {
      bitmap->LoadFromFile(AFile);
      bitmap->Resize(size.X, size.Y);
    };
    auto warn = [&] {
      rtl::Log.Warning(rtl::Format("[LOD #%d] visual item #%d - image not found: %s", {AIndex, k, path}));
    };
    // Resolution order: a set handler loads the bitmap itself; otherwise the path as given is
    // tried, then the path relative to the folder of FFileName. A file that cannot be found only
    // logs a warning, and the entry is still added.
    if (FOnLoadResource)
      FOnLoadResource(this, AIndex, path, item, bitmap);
    else if (rtl::FileExists(path))
      load(path);
    else if (FFileName.empty())
      warn();
    else if (const std::string relative = rtl::ExtractFilePath(FFileName) + path; rtl::FileExists(relative))
      load(relative);
    else
      warn();
    fmx::TLayer* layer = list->Destination()->Add()->Layers()->Add();
    layer->SetName(item->DisplayName());
    layer->SetSourceRect(fmx::TRectF::Create(0, 0, static_cast<Single>(size.X), static_cast<Single>(size.Y)));
  }
  // Only the index just built is cleared; the other lists keep their marks.
  FImageListsModified[i] = false;
}

TNorvaleInventoryManufacturingProcess* TNorvaleInventory::StartManufacturing(
    TNorvaleInventoryManufacturer* AManufacturer, const TNorvaleInventoryItemList& AItemList) {
  // Verify is not called here. A null manufacturer or an empty item list gives nullptr.
  if (!AManufacturer || AItemList.empty()) return nullptr;
  return AManufacturer->Start(AItemList);
}

// The copy is created by the same class with the same owner and filled by a save and load round
// trip through XML in memory. The owning wrapper frees the copy if loading throws.
TNorvaleInventory* TNorvaleInventory::Clone() {
  rtl::TOwned<TNorvaleInventory> copy(
      rtl::As<TNorvaleInventory>(ClassType()->NewObject<rtl::TComponent*>(Owner())));
  rtl::TMemoryStream stream;
  SaveToStream(&stream);
  copy->LoadFromStream(&stream);
  return copy.release();
}

// Manufacturers go before the items and templates they refer to. The image lists are marked so
// their next read rebuilds them from the emptied visual items.
void TNorvaleInventory::Clear() {
  rtl::TMonitorLock lock(this);
  FManufacturers->Clear();
  FCollectedItems->Clear();
  FItemTemplates->Clear();
  FGroups->Clear();
  SetImageListsModified();
  FVisualItems->Clear();
}

std::string TNorvaleInventory::GetCurrentLanguageName() { return LanguageIndexToCode(FLanguage); }

void TNorvaleInventory::RemoveVisualItem(const std::string& AName) {
  rtl::TMonitorLock lock(this);
  // The image lists are marked even when no visual item has that name.
  SetImageListsModified();
  if (TNorvaleInventoryVisualItem* item = GetVisualItemByName(AName)) FVisualItems->Delete(item->Index());
}

void TNorvaleInventory::ClearVisualItems() {
  rtl::TMonitorLock lock(this);
  SetImageListsModified();
  FVisualItems->Clear();
}

// Returns the first visual item whose display name matches, or nullptr.
TNorvaleInventoryVisualItem* TNorvaleInventory::GetVisualItemByName(const std::string& AName) {
  rtl::TMonitorLock lock(this);
  for (int i = 0; i < FVisualItems->Count(); ++i)
    if (FVisualItems->Items(i)->DisplayName() == AName) return FVisualItems->Items(i);
  return nullptr;
}

// Duplicate ids are not checked. FindItemTemplate then returns the first template with a given id.
TNorvaleInventoryItemTemplate* TNorvaleInventory::AddItemTemplate(const std::string& ATemplateId) {
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryItemTemplate* result = FItemTemplates->Add();
  result->SetId(ATemplateId);
  return result;
}

void TNorvaleInventory::RemoveItemTemplate(const std::string& ATemplateId) {
  rtl::TMonitorLock lock(this);
  if (TNorvaleInventoryItemTemplate* target = FindItemTemplate(ATemplateId)) RemoveItemTemplate(target);
}

void TNorvaleInventory::RemoveItemTemplate(TNorvaleInventoryItemTemplate* ATemplate) {
  rtl::TMonitorLock lock(this);
  // A template belonging to another inventory, or nullptr, is ignored.
  if (!ATemplate || ATemplate->Collection() != FItemTemplates.get()) return;
  // Every collected stack of the template is dropped first, each with a cnRemoved notification.
  DropCollectedItem(ATemplate, true);
  for (int i = 0; i < FManufacturers->Count(); ++i) {
    TNorvaleInventoryManufacturer* manufacturer = FManufacturers->Items(i);
    manufacturer->RemoveIngredient(ATemplate);
    manufacturer->RemoveResultItem(ATemplate);
    manufacturer->RemoveDependency(ATemplate);
    // Items a run has consumed no longer name it either.
    for (TNorvaleInventoryManufacturingProcess* process : manufacturer->Processes())
      for (TNorvaleInventoryCollectable* item : process->Collectables()->ToArray())
        if (item->FTemplate == ATemplate) item->FTemplate = nullptr;
  }
  // Nothing in the inventory refers to it afterwards, upgrades and downgrades included.
  for (int i = 0; i < FItemTemplates->Count(); ++i) {
    TNorvaleInventoryItemTemplate* other = FItemTemplates->Items(i);
    other->RemoveDependency(ATemplate);
    if (other->FUpgradeItem == ATemplate) other->FUpgradeItem = nullptr;
    if (other->FDowngradeItem == ATemplate) other->FDowngradeItem = nullptr;
  }
  // The template is deleted last, after every recipe, process item and template link to it has
  // been cleared.
  FItemTemplates->Delete(ATemplate->Index());
}

// Linear search by id that returns the first match. It is called for every reference read during a
// load.
TNorvaleInventoryItemTemplate* TNorvaleInventory::FindItemTemplate(const std::string& ATemplateId) {
  rtl::TMonitorLock lock(this);
  for (int i = 0; i < FItemTemplates->Count(); ++i)
    if (FItemTemplates->Items(i)->Id() == ATemplateId) return FItemTemplates->Items(i);
  return nullptr;
}

// Matches on the item's own id, which Collect sets to its template's id.
TNorvaleInventoryItemList TNorvaleInventory::FindCollectedItems(const std::string& AId) {
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryItemList result;
  for (TNorvaleInventoryCollectable* item : FCollectedItems->ToArray())
    if (item->Id() == AId) result.push_back(item);
  return result;
}

// A null template gives an empty list rather than matching the items that have no template.
TNorvaleInventoryItemList TNorvaleInventory::FindCollectedItems(const TNorvaleInventoryItemTemplate* ATemplate) {
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryItemList result;
  if (!ATemplate) return result;
  for (TNorvaleInventoryCollectable* item : FCollectedItems->ToArray())
    if (item->Template() == ATemplate) result.push_back(item);
  return result;
}

TNorvaleInventoryCollectable* TNorvaleInventory::FindFirstCollectedItem(const std::string& AId) {
  TNorvaleInventoryItemList items = FindCollectedItems(AId);
  return items.empty() ? nullptr : items.front();
}

TNorvaleInventoryCollectable* TNorvaleInventory::FindFirstCollectedItem(const TNorvaleInventoryItemTemplate* ATemplate) {
  TNorvaleInventoryItemList items = FindCollectedItems(ATemplate);
  return items.empty() ? nullptr : items.front();
}

void TNorvaleInventory::RemoveGroup(const std::string& AGroupId) {
  rtl::TMonitorLock lock(this);
  if (TNorvaleInventoryGroup* group = FindGroup(AGroupId)) RemoveGroup(group);
}

// Templates in the group are detached before the group is freed, so none of them keeps a pointer
// to it. A group of another inventory is ignored.
void TNorvaleInventory::RemoveGroup(TNorvaleInventoryGroup* AGroup) {
  rtl::TMonitorLock lock(this);
  if (!AGroup || AGroup->Collection() != FGroups.get()) return;
  for (int i = 0; i < FItemTemplates->Count(); ++i)
    if (FItemTemplates->Items(i)->Group() == AGroup) FItemTemplates->Items(i)->SetGroup(nullptr);
  FGroups->Delete(AGroup->Index());
}

void TNorvaleInventory::RemoveManufacturer(const std::string& AManId) {
  rtl::TMonitorLock lock(this);
  if (TNorvaleInventoryManufacturer* manufacturer = FindManufacturer(AManId)) RemoveManufacturer(manufacturer);
}

// Only a manufacturer in this inventory's collection is deleted; any other pointer is ignored.
void TNorvaleInventory::RemoveManufacturer(TNorvaleInventoryManufacturer* AMan) {
  rtl::TMonitorLock lock(this);
  if (AMan && AMan->Collection() == FManufacturers.get()) FManufacturers->Delete(AMan->Index());
}

// An unknown id ends in NotFound and nullptr, and this overload discards the state.
TNorvaleInventoryCollectable* TNorvaleInventory::Collect(const std::string& ATemplateId) {
  TNorvaleInventoryCollectState state = TNorvaleInventoryCollectState::None;
  return Collect(FindItemTemplate(ATemplateId), 1, state);
}

TNorvaleInventoryCollectable* TNorvaleInventory::Collect(TNorvaleInventoryItemTemplate* ATemplate,
                                                         TNorvaleInventoryCollectState& AState) {
  return Collect(ATemplate, 1, AState);
}

TNorvaleInventoryCollectable* TNorvaleInventory::Collect(TNorvaleInventoryItemTemplate* ATemplate, rtl::Cardinal ACount,
                                                         TNorvaleInventoryCollectState& AState) {
  rtl::TMonitorLock lock(this);
  AState = TNorvaleInventoryCollectState::None;
  if (!ATemplate) {
    AState = TNorvaleInventoryCollectState::NotFound;
    return nullptr;
  }
  // IsCollectable decides first. Any state other than Allowed is handed back with nullptr.
  AState = IsCollectable(ATemplate, ACount);
  if (AState != TNorvaleInventoryCollectState::Allowed) return nullptr;
  // A pooled template adds to its first existing stack; a non-pooled one always gets a new item.
  TNorvaleInventoryCollectable* item = ATemplate->IsPooled() ? FindFirstCollectedItem(ATemplate) : nullptr;
  if (item) {
    // Growing a stack sends no notification; only a new item sends cnAdded.
    item->FQuantity = Saturate(Int64(item->FQuantity) + ACount);
  } else {
    item = FCollectedItems->Add();
    item->FTemplate = ATemplate;
    item->SetId(ATemplate->Id());
    // The new item takes its template's id and weight, and ACount as its quantity; a count of 3
    // gives quantity 3.
    item->FQuantity = Saturate(ACount);
    item->FWeight = ATemplate->Weight();
    NotifyItem(item, TInventoryItemAction::cnAdded);
  }
  AState = TNorvaleInventoryCollectState::Collected;
  return item;
}

// Looks up a template by id, not a collected item, and drops that template's stacks.
void TNorvaleInventory::DropCollectedItem(const std::string& AItem, bool ADropAll) {
  rtl::TMonitorLock lock(this);
  if (TNorvaleInventoryItemTemplate* target = FindItemTemplate(AItem)) DropCollectedItem(target, ADropAll);
}

void TNorvaleInventory::DropCollectedItem(TNorvaleInventoryCollectable* AItem, rtl::Integer ACount) {
  rtl::TMonitorLock lock(this);
  // An item of another inventory is not this one's to drop (as with groups and manufacturers).
  if (!AItem || AItem->Collection() != FCollectedItems.get()) return;
  const bool pooled = AItem->Template() && AItem->Template()->IsPooled();
  // Taking away a negative amount would add items.
  if (pooled && ACount < -1)
    throw rtl::Exception(rtl::Format("cannot drop %d of collected item \"%s\": the count is a quantity, or -1 for "
                                     "the whole item",
                                     {ACount, AItem->Id()}));
  // For a pooled stack, ACount is subtracted: dropping 2 from 5 leaves 3 and sends cnExtracted,
  // while dropping 5 or more removes the stack. A count of -1 removes the whole stack, and a
  // non-pooled item is removed whatever ACount is.
  if (pooled && ACount != -1) {
    const Int64 rest = Int64(AItem->FQuantity) - ACount;
    if (rest > 0) {
      AItem->FQuantity = Saturate(rest);
      NotifyItem(AItem, TInventoryItemAction::cnExtracted);
      return;
    }
    AItem->FQuantity = 0;
  }
  // The notification comes before Free, while the item is still valid for the handler.
  NotifyItem(AItem, TInventoryItemAction::cnRemoved);
  AItem->Free();
}

void TNorvaleInventory::DropCollectedItem(TNorvaleInventoryItemTemplate* ATemplate, bool ADropAll) {
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryItemList items = FindCollectedItems(ATemplate);
  if (items.empty()) return;
  // Without ADropAll only the first matching item is removed.
  if (!ADropAll) items.resize(1);
  for (TNorvaleInventoryCollectable* item : items) {
    NotifyItem(item, TInventoryItemAction::cnRemoved);
    item->Free();
  }
}

// Returns the first enabled manufacturer, in collection order, whose Verify passes.
TNorvaleInventoryManufacturer* TNorvaleInventory::GetSuitableManufacturer(const TNorvaleInventoryItemList& AItemList) {
  rtl::TMonitorLock lock(this);
  for (int i = 0; i < FManufacturers->Count(); ++i) {
    TNorvaleInventoryManufacturer* manufacturer = FManufacturers->Items(i);
    if (manufacturer->Enabled() && manufacturer->Verify(AItemList)) return manufacturer;
  }
  return nullptr;
}

std::vector<TNorvaleInventoryManufacturer*> TNorvaleInventory::GetSuitableManufacturers(
    const TNorvaleInventoryItemList& AItemList) {
  rtl::TMonitorLock lock(this);
  std::vector<TNorvaleInventoryManufacturer*> result;
  for (int i = 0; i < FManufacturers->Count(); ++i) {
    TNorvaleInventoryManufacturer* manufacturer = FManufacturers->Items(i);
    if (manufacturer->Enabled() && manufacturer->Verify(AItemList)) result.push_back(manufacturer);
  }
  return result;
}

TNorvaleInventoryManufacturingProcess* TNorvaleInventory::Manufacture(const TNorvaleInventoryItemList& AItemList) {
  return StartManufacturing(GetSuitableManufacturer(AItemList), AItemList);
}

TNorvaleInventoryManufacturingProcess* TNorvaleInventory::Manufacture(TNorvaleInventoryManufacturer* AManufacturer,
                                                                      const TNorvaleInventoryItemList& AItemList) {
  // Unlike StartManufacturing, this checks the manufacturer's enabled flag and Verify before
  // starting.
  if (!AManufacturer || AItemList.empty() || !AManufacturer->Enabled() || !AManufacturer->Verify(AItemList))
    return nullptr;
  return AManufacturer->Start(AItemList);
}

TNorvaleInventoryManufacturingProcess* TNorvaleInventory::StartConversion(TNorvaleInventoryCollectable* AItem,
                                                                          bool AUpgrade) {
  // The upgrade or downgrade target must exist and be enabled; otherwise nothing starts.
  if (!AItem || !(AUpgrade ? AItem->IsUpgradable() : AItem->IsDowngradable())) return nullptr;
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryItemTemplate* source = AItem->Template();
  // One manufacturer per template and direction, found by a derived id. Example: upgrading a sword
  // uses "sword-Upgrade", created on first use with one sword in, one upgrade target out, and a
  // time of 3000.
  const std::string id = source->Id() + (AUpgrade ? "-Upgrade" : "-Downgrade");
  TNorvaleInventoryManufacturer* manufacturer = FindManufacturer(id);
  if (!manufacturer) {
    manufacturer = AddManufacturer(id);
    manufacturer->SetKind(AUpgrade ? TManufacturingProcessKind::Upgrading : TManufacturingProcessKind::Downgrading);
    manufacturer->AddIngredient(source, 1);
    manufacturer->AddResultItem(AUpgrade ? source->UpgradeItem() : source->DowngradeItem(), 1);
    manufacturer->SetTimeNeeded(3000);
  }
  // Start does not verify, and the manufacturer's dependencies, empty for a newly created one, are
  // not checked.
  return manufacturer->Start({AItem});
}

TNorvaleInventoryManufacturingProcess* TNorvaleInventory::Upgrade(TNorvaleInventoryCollectable* AItem) {
  return StartConversion(AItem, true);
}

TNorvaleInventoryManufacturingProcess* TNorvaleInventory::Downgrade(TNorvaleInventoryCollectable* AItem) {
  return StartConversion(AItem, false);
}

void TNorvaleInventory::SaveToFile(const std::string& AFilename) {
  // fmCreate creates the file or empties an existing one before writing.
  rtl::TFileStream file(AFilename, rtl::fmCreate);
  SaveToStream(&file);
}

void TNorvaleInventory::SaveToStream(rtl::TStream* AStream) {
  rtl::TMonitorLock lock(this);
  TRv_XmlDocument doc;
  // en-US formatting keeps the decimal separator independent of the system locale, and
  // LoadFromStream uses the same settings.
  doc.setFormat(rtl::TFormatSettings::Create("en-US"));
  auto* header = rtl::Create<TRv_XmlElement>(&doc, nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  header->setAttributeRaw("version", "1.0");
  header->setAttributeRaw("encoding", "UTF-8");
  doc.setRoot(header);
  TRv_XmlElement* top = NewElement(header, "inventory");
  // Only the folder of FFileName is stored. LoadFromStream takes that folder as the new FFileName,
  // and BuildImageList resolves relative image paths against it.
  top->setAttributeRaw("path", FFileName.empty() ? std::string() : rtl::ExtractFilePath(FFileName));
  TRv_XmlElement* visual = NewElement(top, "visual_items");
  // Sections are written as visual items, groups, templates, manufacturers and collected items.
  // The loader reads them in the same order, so each section can refer to those before it.
  for (int i = 0; i < FVisualItems->Count(); ++i) FVisualItems->Items(i)->ToXml(visual);
  FGroups->ToXml(NewElement(top, "groups"));
  FItemTemplates->ToXml(NewElement(top, "templates"));
  FManufacturers->ToXml(NewElement(top, "manufacturers"));
  FCollectedItems->ToXml(NewElement(top, "items"));
  doc.saveToStream(AStream, true);
}

void TNorvaleInventory::LoadFromFile(const std::string& AFilename) {
  rtl::TFileStream file(AFilename, rtl::Word(rtl::fmOpenRead | rtl::fmShareDenyNone));
  // FFileName is set before reading. A non-empty path attribute in the file replaces it.
  FFileName = AFilename;
  LoadFromStream(&file);
}

void TNorvaleInventory::LoadFromStream(rtl::TStream* AStream) {
  // The text is parsed and checked before anything is emptied, so a damaged file leaves
  // the inventory as it was.
  TRv_XmlDocument doc;
  doc.setFormat(rtl::TFormatSettings::Create("en-US"));
  doc.loadFromStream(AStream);
  auto* header = dynamic_cast<TRv_XmlElement*>(doc.root());
  TRv_XmlElement* top = header ? header->find("inventory") : nullptr;
  if (!top) throw rtl::Exception("missing \"inventory\" tag in xml");
  // Clear runs before the lock is taken, and the inventory is then refilled section by section.
  Clear();
  rtl::TMonitorLock lock(this);
  // The cache gathers references to templates not yet read and resolves them at the end.
  TNorvaleInventoryLoadingCache cache(this);
  if (const std::string path = top->getAttributeRaw("path"); !path.empty()) FFileName = path;
  FVisualItems->Clear();
  for (TRv_XmlElement* child : ElementChildren(top->find("visual_items"))) FVisualItems->Add()->FromXml(child, &cache);
  SetImageListsModified();
  FGroups->FromXml(top->find("groups"), &cache);
  FItemTemplates->FromXml(top->find("templates"), &cache);
  FManufacturers->FromXml(top->find("manufacturers"), &cache);
  FCollectedItems->FromXml(top->find("items"), &cache);
  // Resolve runs after the last section, once every template is known.
  cache.Resolve();
}

// Stores the raw address of the field to fill. The item owning that field must still exist at the
// next LateResolve.
void TNorvaleInventory::AddToLateResolve(rtl::TClass AClass, const std::string& AId, void* AAddr) {
  FLateResolveList.push_back(TLateResolve{AClass, AId, AAddr});
}

// Only groups and item templates are resolved. An unknown id leaves its field untouched.
void TNorvaleInventory::LateResolve() {
  for (const TLateResolve& entry : FLateResolveList) {
    if (entry.Class == TNorvaleInventoryGroup::StaticClass()) {
      if (TNorvaleInventoryGroup* group = FindGroup(entry.Id))
        *static_cast<TNorvaleInventoryGroup**>(entry.Address) = group;
    } else if (entry.Class == TNorvaleInventoryItemTemplate::StaticClass()) {
      if (TNorvaleInventoryItemTemplate* target = FindItemTemplate(entry.Id))
        *static_cast<TNorvaleInventoryItemTemplate**>(entry.Address) = target;
    }
  }
  // The addresses belong to items of this read; a later read must not write through them.
  FLateResolveList.clear();
}

TNorvaleInventoryVisualItem* TNorvaleInventory::AddVisualItem(rtl::Integer AIndex, const std::string& AName,
                                                              const std::string& ALOD0, const std::string& ALOD1,
                                                              const std::string& ALOD2, const std::string& AModelFile) {
  rtl::TMonitorLock lock(this);
  SetImageListsModified();
  TNorvaleInventoryVisualItem* item = FVisualItems->Add();
  item->SetDisplayName(AName);
  item->SetResource(0, ALOD0);
  item->SetResource(1, ALOD1);
  item->SetResource(2, ALOD2);
  item->SetResource(3, AModelFile);
  // A negative AIndex leaves the new item last, and a larger one is capped at the last position.
  // Example: with three items, AIndex 1 moves the new item from index 3 to index 1.
  if (AIndex >= 0) item->SetIndex(std::min(AIndex, FVisualItems->Count() - 1));
  return item;
}

// Duplicate group ids are not checked; FindGroup returns the first match.
TNorvaleInventoryGroup* TNorvaleInventory::AddGroup(const std::string& AGroupId) {
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryGroup* group = FGroups->Add();
  group->SetId(AGroupId);
  return group;
}

TNorvaleInventoryGroup* TNorvaleInventory::FindGroup(const std::string& AGroupId) {
  rtl::TMonitorLock lock(this);
  for (int i = 0; i < FGroups->Count(); ++i)
    if (FGroups->Items(i)->Id() == AGroupId) return FGroups->Items(i);
  return nullptr;
}

TNorvaleInventoryManufacturer* TNorvaleInventory::AddManufacturer(const std::string& AManId) {
  rtl::TMonitorLock lock(this);
  TNorvaleInventoryManufacturer* manufacturer = FManufacturers->Add();
  manufacturer->SetId(AManId);
  return manufacturer;
}

TNorvaleInventoryManufacturer* TNorvaleInventory::FindManufacturer(const std::string& AId) {
  rtl::TMonitorLock lock(this);
  for (int i = 0; i < FManufacturers->Count(); ++i)
    if (FManufacturers->Items(i)->Id() == AId) return FManufacturers->Items(i);
  return nullptr;
}

TNorvaleInventoryCollectState TNorvaleInventory::IsCollectable(const std::string& ATemplateId, rtl::Cardinal ACount) {
  return IsCollectable(FindItemTemplate(ATemplateId), ACount);
}

TNorvaleInventoryCollectState TNorvaleInventory::IsCollectable(TNorvaleInventoryItemTemplate* ATemplate,
                                                               rtl::Cardinal) {
  using S = TNorvaleInventoryCollectState;
  rtl::TMonitorLock lock(this);
  if (!ATemplate) return S::NotFound;
  TNorvaleInventoryGroup* group = ATemplate->Group();
  // A disabled template, or a template in a disabled group, gives Disabled before any quantity is
  // counted.
  if (!ATemplate->Enabled() || (group && !group->Enabled())) return S::Disabled;
  Integer limit = ATemplate->MaxQuantity();
  // A group limit of 0 leaves the template's own limit in force; otherwise the smaller of the two
  // applies. Example: template 10 and group 4 give 4.
  if (group && group->MaxQuantity() != 0) limit = std::min(group->MaxQuantity(), limit);
  const TNorvaleInventoryItemList owned = FindCollectedItems(ATemplate);
  // For a pooled template only the first stack counts, since Collect adds only to it. For a
  // non-pooled template the quantities of all its items are summed.
  const Int64 quantity = ATemplate->IsPooled() ? (owned.empty() ? 0 : owned.front()->Quantity()) : SumQuantities(owned);
  // The count about to be added does not enter the test.
  if (limit >= 1 && quantity >= limit) return S::QuantityExceeded;
  // Each dependency then needs its quantity across all owned stacks, and any shortfall gives
  // Missing. Dependencies are checked here, never taken.
  for (const TNorvaleInventoryIngredient* entry : *ATemplate->Dependency()) {
    if (!entry->Template()) continue;
    if (SumQuantities(FindCollectedItems(entry->Template())) < entry->Quantity()) return S::Missing;
  }
  return S::Allowed;
}

// Marks all three lists, so GetImageList rebuilds each of them on its next read.
void TNorvaleInventory::SetImageListsModified() { FImageListsModified = {true, true, true}; }
void TNorvaleInventory::UnsetImageListsModified() { FImageListsModified = {false, false, false}; }
void TNorvaleInventory::SetImageListModified(rtl::Integer AIndex) {
  if (AIndex >= 0 && AIndex <= 2) FImageListsModified[static_cast<std::size_t>(AIndex)] = true;
}
void TNorvaleInventory::UnsetImageListModified(rtl::Integer AIndex) {
  if (AIndex >= 0 && AIndex <= 2) FImageListsModified[static_cast<std::size_t>(AIndex)] = false;
}
bool TNorvaleInventory::ImageListModified(rtl::Integer AIndex) const {
  return AIndex >= 0 && AIndex <= 2 && FImageListsModified[static_cast<std::size_t>(AIndex)];
}

}  // namespace Norvale
