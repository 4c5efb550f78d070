/*
 * Keeps a tree of skill groups and skills, levels skills up over time, and saves and loads the
 * whole as an XML "skillsystem" document. A skill starts a level-up by building a process with its
 * next level and value and handing it to its system's leveling thread. The thread starts each
 * process when it first sees it, takes it out of the shared list once its time has passed, and
 * applies it on the main thread through Synchronize, after which the skill may pass its activation
 * on to a destination skill. A global registry of live threads lets a skill's destructor drop or
 * cancel every process naming it. Processes find their skills by GUID in the tree, so on loading
 * they must follow the groups they name, as SaveToStream writes them.
 */
#include "Norvale.Utils.SkillSystem.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "Norvale.Xml.Document.h"
#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/Random.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleCustomSkillEntity, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleCustomSkillCollection, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkillGroupCollection, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkillCollection, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkillGroup, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkill, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkillProcess, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkillProcessThread, "Norvale.Utils.SkillSystem")
NV_IMPLEMENT_CLASS(TNorvaleSkillSystem, "Norvale.Utils.SkillSystem")

namespace {

using rtl::Integer;
using rtl::Int64;
using rtl::Single;

// Pause between two passes of the leveling thread over its list; a process is applied up to one
// pause after its time has passed.
constexpr rtl::Cardinal kLevelingPause = 500;

// One en-US format shared by every float and position text, so files read the same whatever the
// user's locale; built on the first call.
const rtl::TFormatSettings& EnUS() {
  static const rtl::TFormatSettings settings = rtl::TFormatSettings::Create("en-US");
  return settings;
}

// Creates a child element named AName in the parent's document; every element written in this file
// goes through it.
TRv_XmlElement* NewElement(TRv_XmlElement* AParent, const std::string& AName) {
  return rtl::Create<TRv_XmlElement>(AParent->document(), AParent, "", AName);
}

// Float text in the fixed en-US format, as read back by ParsePosition and ReadFloatText.
std::string FloatText(Single AValue) { return rtl::FloatToStr(static_cast<double>(AValue), EnUS()); }

// Example: (1.5, -2) gives "1.5;-2".
std::string PositionText(const fmx::TPointF& APosition) {
  return FloatText(APosition.X) + ";" + FloatText(APosition.Y);
}

// "x;y" with en-US floats; an unreadable part gives 0, any other number of parts (0, 0).
fmx::TPointF ParsePosition(const std::string& AText) {
  // Exactly one ';' is accepted: "1;2;3" and "12" both give (0, 0), while "1.5;abc" gives (1.5,
  // 0).
  const std::size_t split = AText.find(';');
  if (split == std::string::npos || AText.find(';', split + 1) != std::string::npos) return {};
  const auto part = [](const std::string& APart) {
    double value = 0;
    return rtl::TryStrToFloat(APart, value, EnUS()) ? static_cast<Single>(value) : 0.0f;
  };
  return {part(AText.substr(0, split)), part(AText.substr(split + 1))};
}

// A float element text: the typed value, where the texts of the infinities and of NaN that
// the writer produces read back as those values.
Single ReadFloatText(const TRv_XmlElement* ANode) {
  // Trimmed and upper-cased, so " inf " and "-Inf" match too; any other text goes through the
  // typed double read.
  const std::string text = rtl::UpperCase(rtl::Trim(ANode->getRawValue()));
  if (text == "INF" || text == "+INF") return std::numeric_limits<Single>::infinity();
  if (text == "-INF") return -std::numeric_limits<Single>::infinity();
  if (text == "NAN") return std::numeric_limits<Single>::quiet_NaN();
  return static_cast<Single>(ANode->getValue().AsType<double>());
}

// The enum's declared name, such as "ExponentialInterpolation"; the skill reader matches these
// names without regard to case.
std::string InterpolationName(TNorvaleSkillLevelInterpolation AValue) {
  return rtl::GetEnumName(rtl::TypeInfo<TNorvaleSkillLevelInterpolation>(), static_cast<Int64>(AValue));
}

// Writes AValue as the typed text of a new child element.
void SetElementText(TRv_XmlElement* AParent, const std::string& AName, const rtl::TValue& AValue) {
  NewElement(AParent, AName)->setValue(AValue);
}

}  // namespace

// --- Entity --------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleCustomSkillEntity) {
  using E = TNorvaleCustomSkillEntity;
  // Published defaults match the field initialisers: enabled, and no icon as -1.
  return {
      Prop("Enabled", &E::Enabled, &E::SetEnabled).Default(true),
      Prop("Icon", &E::Icon, &E::SetIcon).Default(-1),
  };
}

// Each new entity draws a fresh GUID; a "guid" attribute or Assign replaces it. FOwnerSystem stays
// nullptr when the collection is no skill collection or its chain of owners leads to no skill
// system.
TNorvaleCustomSkillEntity::TNorvaleCustomSkillEntity(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FGUID(rtl::TGUID::NewGuid()), FName(rtl::Create<TNorvaleLanguageMap>()) {
  if (auto* collection = dynamic_cast<TNorvaleCustomSkillCollection*>(ACollection))
    FOwnerSystem = collection->GetSkillSystem();
}

// The GUID is copied as well, so source and copy then share it and a GUID search finds whichever
// comes first.
void TNorvaleCustomSkillEntity::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleCustomSkillEntity*>(ASource);
  if (!source) return inherited::Assign(ASource);
  FGUID = source->FGUID;
  FEnabled = source->FEnabled;
  FName->Assign(source->FName.get());
  FIcon = source->FIcon;
  FPosition = source->FPosition;
}

// Looked up on each call through the collection's owner chain, unlike FOwnerSystem; nullptr when
// the entity is in no skill collection.
TNorvaleSkillSystem* TNorvaleCustomSkillEntity::GetSkillSystem() const {
  auto* collection = dynamic_cast<TNorvaleCustomSkillCollection*>(Collection());
  return collection ? collection->GetSkillSystem() : nullptr;
}

// Without a skill system language index 0 is used; a language with no entry gives "".
std::string TNorvaleCustomSkillEntity::GetName() const {
  TNorvaleSkillSystem* system = GetSkillSystem();
  return GetNameByCode(LanguageIndexToCode(system ? system->Language() : 0));
}

void TNorvaleCustomSkillEntity::SetName(const std::string& AValue) {
  TNorvaleSkillSystem* system = GetSkillSystem();
  FName->AddOrSetValue(LanguageIndexToCode(system ? system->Language() : 0), AValue);
}

std::string TNorvaleCustomSkillEntity::GetNameByCode(const std::string& ACode) const {
  std::string name;
  FName->TryGetValue(ACode, name);
  return name;
}

// An empty name removes the code's entry instead of storing "", so GetNameByCode gives "" either
// way.
void TNorvaleCustomSkillEntity::SetNameByCode(const std::string& ACode, const std::string& AValue) {
  if (AValue.empty())
    FName->Remove(ACode);
  else
    FName->AddOrSetValue(ACode, AValue);
}

// Plain entities ignore child elements; groups and skills override this to read theirs.
void TNorvaleCustomSkillEntity::FromXmlChild(TRv_XmlElement*) {}

// Each attribute is read only when present, so a missing one keeps its value from construction (a
// fresh GUID, enabled, icon -1). Child elements are then handed one by one to the virtual
// FromXmlChild.
void TNorvaleCustomSkillEntity::FromXml(TRv_XmlElement* ANode) {
  if (ANode->findAttribute("guid")) {
    std::string text;
    ANode->getAttribute("guid", text);
    FGUID = rtl::StringToGUID(text);
  }
  if (ANode->findAttribute("id")) {
    std::string text;
    ANode->getAttribute("id", text);
    SetDisplayName(text);
  }
  if (ANode->findAttribute("enabled")) ANode->getAttribute("enabled", FEnabled);
  if (ANode->findAttribute("icon")) ANode->getAttribute("icon", FIcon);
  // Read as written: the typed string read would turn "3.5" into a float and fail.
  if (ANode->findAttribute("position")) FPosition = ParsePosition(ANode->getAttributeRaw("position"));
  // nodes() may be null for an element without children.
  if (ANode->nodes())
    for (TRv_XmlElement* child : *ANode->nodes()) FromXmlChild(child);
}

// The element is named by GetIdentifier ("group" or "skill"); derived ToXml calls append their own
// children after the name map.
TRv_XmlElement* TNorvaleCustomSkillEntity::ToXml(TRv_XmlElement* AParent) {
  TRv_XmlElement* element = NewElement(AParent, GetIdentifier());
  element->setAttributeRaw("guid", rtl::GUIDToString(FGUID));
  element->addAttribute("id", DisplayName());
  element->addAttribute("enabled", FEnabled);
  element->addAttribute("icon", FIcon);
  element->setAttributeRaw("position", PositionText(FPosition));
  FName->ToXml("name", true, element);
  return element;
}

// --- Collections ---------------------------------------------------------------------------

TNorvaleCustomSkillCollection::TNorvaleCustomSkillCollection(rtl::TPersistent* AOwner,
                                                             rtl::TCollectionItemClass AItemClass)
    : rtl::TOwnedCollection(AOwner, AItemClass) {}

// Only for the group collection is the owner the skill system; a skill collection is owned by a
// group, so TNorvaleSkillCollection overrides this.
TNorvaleSkillSystem* TNorvaleCustomSkillCollection::GetSkillSystem() const {
  return dynamic_cast<TNorvaleSkillSystem*>(const_cast<TNorvaleCustomSkillCollection*>(this)->GetOwner());
}

// Items are appended to those present, one per child element whatever its name; the collection's
// item class decides what is built.
void TNorvaleCustomSkillCollection::FromXml(TRv_XmlElement* ANode) {
  if (!ANode || !ANode->nodes()) return;
  for (TRv_XmlElement* child : *ANode->nodes())
    static_cast<TNorvaleCustomSkillEntity*>(Add())->FromXml(child);
}

// Writes every item under a new ATagName element, in collection order.
TRv_XmlElement* TNorvaleCustomSkillCollection::ToXml(const std::string& ATagName, TRv_XmlElement* AParent) {
  TRv_XmlElement* element = NewElement(AParent, ATagName);
  for (rtl::TCollectionItem* item : ItemList()) static_cast<TNorvaleCustomSkillEntity*>(item)->ToXml(element);
  return element;
}

TNorvaleSkillGroupCollection::TNorvaleSkillGroupCollection(rtl::TPersistent* AOwner)
    : TNorvaleCustomSkillCollection(AOwner, TNorvaleSkillGroup::StaticClass()) {}

TNorvaleSkillGroup* TNorvaleSkillGroupCollection::Add() {
  return static_cast<TNorvaleSkillGroup*>(TCollection::Add());
}

TNorvaleSkillGroup* TNorvaleSkillGroupCollection::Items(int AIndex) const {
  return static_cast<TNorvaleSkillGroup*>(TCollection::Items(AIndex));
}

TNorvaleSkillCollection::TNorvaleSkillCollection(rtl::TPersistent* AOwner)
    : TNorvaleCustomSkillCollection(AOwner, TNorvaleSkill::StaticClass()) {}

// The group or skill whose Skills this is; nullptr for any other owner.
TNorvaleSkillGroup* TNorvaleSkillCollection::GetGroup() const {
  return dynamic_cast<TNorvaleSkillGroup*>(const_cast<TNorvaleSkillCollection*>(this)->GetOwner());
}

TNorvaleSkillSystem* TNorvaleSkillCollection::GetSkillSystem() const {
  TNorvaleSkillGroup* group = GetGroup();
  return group ? group->GetSkillSystem() : nullptr;
}

TNorvaleSkill* TNorvaleSkillCollection::Add() { return static_cast<TNorvaleSkill*>(TCollection::Add()); }

TNorvaleSkill* TNorvaleSkillCollection::Items(int AIndex) const {
  return static_cast<TNorvaleSkill*>(TCollection::Items(AIndex));
}

// --- Group ---------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleSkillGroup) {
  using G = TNorvaleSkillGroup;
  return {
      Prop("Skills", &G::Skills, &G::SetSkills),
  };
}

// Default names are "Group-" followed by a number from rtl::Random, entered for the owning
// system's current language (index 0 without one).
TNorvaleSkillGroup::TNorvaleSkillGroup(rtl::TCollection* ACollection) : TNorvaleSkillGroup(ACollection, "Group-") {}

TNorvaleSkillGroup::TNorvaleSkillGroup(rtl::TCollection* ACollection, const char* ANamePrefix)
    : TNorvaleCustomSkillEntity(ACollection), FSkills(rtl::Create<TNorvaleSkillCollection>(this)) {
  // FOwnerSystem is already set by the base constructor at this point, so the name goes under that
  // system's language code.
  NameMap()->AddOrSetValue(LanguageIndexToCode(FOwnerSystem ? FOwnerSystem->Language() : 0),
                           ANamePrefix + std::to_string(rtl::Random(10000)));
}

TNorvaleSkillGroup::~TNorvaleSkillGroup() = default;

// Base fields first, then the source's skills are copied into this group's own collection.
void TNorvaleSkillGroup::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleSkillGroup*>(ASource)) SetSkills(source->FSkills.get());
}

// nullptr and the group's own collection are ignored, so a collection is never copied into itself.
void TNorvaleSkillGroup::SetSkills(TNorvaleSkillCollection* AValue) {
  if (AValue && AValue != FSkills.get()) FSkills->Assign(AValue);
}

// "name" fills the language map and "skills" appends child items; any other element is ignored
// here.
void TNorvaleSkillGroup::FromXmlChild(TRv_XmlElement* ANode) {
  if (ANode->name() == "name") {
    NameMap()->FromXml(ANode);
  } else if (ANode->name() == "skills") {
    FSkills->FromXml(ANode);
  }
}

// Skills follow the base attributes and name, inside a "skills" element.
TRv_XmlElement* TNorvaleSkillGroup::ToXml(TRv_XmlElement* AParent) {
  TRv_XmlElement* element = inherited::ToXml(AParent);
  FSkills->ToXml("skills", element);
  return element;
}

TNorvaleSkill* TNorvaleSkillGroup::AddSkill() { return FSkills->Add(); }

// Linear search of the direct skills only; the first match wins.
TNorvaleSkill* TNorvaleSkillGroup::FindSkillByName(const std::string& ASkillName) const {
  for (int i = 0; i < FSkills->Count(); ++i)
    if (FSkills->Items(i)->DisplayName() == ASkillName) return FSkills->Items(i);
  return nullptr;
}

TNorvaleSkill* TNorvaleSkillGroup::FindSkillByGUID(const rtl::TGUID& AGUID) const {
  for (int i = 0; i < FSkills->Count(); ++i)
    if (FSkills->Items(i)->GUID() == AGUID) return FSkills->Items(i);
  return nullptr;
}

// An existing map is added to, not cleared; a later skill with the same display name replaces the
// earlier entry.
void TNorvaleSkillGroup::GetActivatedSkills(std::unique_ptr<TNorvaleActivatedSkills>& AMap) const {
  if (!AMap) AMap = std::make_unique<TNorvaleActivatedSkills>();
  for (int i = 0; i < FSkills->Count(); ++i) {
    TNorvaleSkill* skill = FSkills->Items(i);
    if (skill->Activated()) AMap->AddOrSetValue(skill->DisplayName(), skill);
  }
}

// --- Skill ---------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleSkill) {
  using S = TNorvaleSkill;
  return {
      Prop("Activated", &S::Activated, &S::SetActivated).Default(false),
      Prop("Value", &S::Value, &S::SetValue),
      Prop("Factor", &S::Factor, &S::SetFactor),
      Prop("Interpolation", &S::Interpolation, &S::SetInterpolation)
          .Default(TNorvaleSkillLevelInterpolation::LinearInterpolation),
      Prop("Level", &S::Level, &S::SetLevel).Default(0),
      Prop("MaxLevel", &S::MaxLevel, &S::SetMaxLevel).Default(0),
      Prop("LevelingTime", &S::LevelingTime, &S::SetLevelingTime).Default(1000),
  };
}

// Skills use the group constructor with the "Skill-" prefix, so each skill has its own child
// Skills collection too.
TNorvaleSkill::TNorvaleSkill(rtl::TCollection* ACollection) : TNorvaleSkillGroup(ACollection, "Skill-") {}

TNorvaleSkill::~TNorvaleSkill() {
  // A pending level-up must not reach a freed skill, whichever system's thread holds it: a
  // skill may level up into a skill of another system.
  TNorvaleSkillProcessThread::RemoveProcessesOfEverywhere(this);
}

// Group part first (base fields and child skills), then the skill fields; a source that is not a
// skill copies only the group part.
void TNorvaleSkill::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  auto* source = dynamic_cast<TNorvaleSkill*>(ASource);
  if (!source) return;
  FActivated = source->FActivated;
  FValue = source->FValue;
  FFactor = source->FFactor;
  FInterpolation = source->FInterpolation;
  FLevel = source->FLevel;
  FMaxLevel = source->FMaxLevel;
  FLevelingTime = source->FLevelingTime;
  FData = source->FData;
}

TNorvaleSkillGroup* TNorvaleSkill::GetGroup() const {
  auto* collection = dynamic_cast<TNorvaleSkillCollection*>(Collection());
  return collection ? collection->GetGroup() : nullptr;
}

// A MaxLevel of 0 counts as already at the end; a negative MaxLevel never does. Example: MaxLevel
// 3 and Level 2 give false; Level 3 with an enabled ADest gives true.
bool TNorvaleSkill::PassesActivation(TNorvaleSkill* ADest) const {
  const bool atEnd = FMaxLevel == 0 || (FMaxLevel > 0 && FLevel >= FMaxLevel);
  return atEnd && ADest && ADest->Enabled();
}

// Value and level are stored before the check, so a level-up that does not reach the end still
// takes effect. Example: MaxLevel 3, ALevel 3 and an enabled ADest deactivate this skill and
// activate ADest.
bool TNorvaleSkill::ApplyLevelResult(Integer ALevel, TNorvaleSkill* ADest, Single AValue) {
  FValue = AValue;
  FLevel = ALevel;
  if (!PassesActivation(ADest)) return false;
  FActivated = false;
  ADest->SetActivated(true);
  return true;
}

// Called by the leveling thread inside Synchronize, so it runs on the main thread.
void TNorvaleSkill::ApplyProcess(TNorvaleSkillProcess* AProcess) {
  ApplyLevelResult(AProcess->ToLevel(), AProcess->Destination(), AProcess->NewValue());
}

// The product is formed in long double before the cast back, and only the linear kind adds AValue.
// Example: level 2, factor 1.5, value 1 give linear 4, logarithmic log2(3) ≈ 1.585, exponential
// e^3 ≈ 20.09. A level of 0 makes the logarithm negative infinity, which the readers of this file
// read back.
Single TNorvaleSkill::ComputeLevelValue(Integer ALevel, Single AFactor, Single AValue) const {
  const long double x = static_cast<long double>(ALevel) * AFactor;
  switch (FInterpolation) {
    case TNorvaleSkillLevelInterpolation::LogarithmicInterpolation:
      return static_cast<Single>(std::log2(x));
    case TNorvaleSkillLevelInterpolation::ExponentialInterpolation:
      return static_cast<Single>(std::exp(x));
    case TNorvaleSkillLevelInterpolation::ExponentialMinus1Interpolation:
      return static_cast<Single>(std::exp(x) - 1);
    case TNorvaleSkillLevelInterpolation::LinearInterpolation:
    default:
      return static_cast<Single>(x + AValue);
  }
}

// With no child skills the destination is nullptr, so activation cannot move on.
TNorvaleSkillProcess* TNorvaleSkill::StartLevelingUp() {
  return StartLevelingUp(Skills()->Count() > 0 ? Skills()->Items(0) : nullptr);
}

// At the end already, activation is handed over at once with unchanged level and value. Otherwise
// the new value is computed from the current level, not the next one: level 2, factor 1.5, value
// 1, linear give a process to level 3 with value 4.
TNorvaleSkillProcess* TNorvaleSkill::StartLevelingUp(TNorvaleSkill* ADest) {
  if (PassesActivation(ADest)) {
    ApplyLevelResult(FLevel, ADest, FValue);
    return nullptr;
  }
  TNorvaleSkillSystem* system = GetSkillSystem();
  // Without a system or a leveling thread no process is made and nullptr is returned.
  if (!system || !system->Leveling()) return nullptr;
  auto* process = rtl::Create<TNorvaleSkillProcess>(this, ADest, FLevelingTime, FLevel + 1,
                                                    ComputeLevelValue(FLevel, FFactor, FValue));
  system->Leveling()->AddProcess(process);
  return process;
}

void TNorvaleSkill::FromXmlChild(TRv_XmlElement* ANode) {
  // Element names are compared in lower case; unknown names fall through to the group reader,
  // which handles "name" and "skills".
  const std::string name = rtl::LowerCase(ANode->name());
  if (name == "activated") {
    FActivated = ANode->getValue().AsType<bool>();
  } else if (name == "value") {
    FValue = ReadFloatText(ANode);
  } else if (name == "factor") {
    FFactor = ReadFloatText(ANode);
  } else if (name == "interpolation") {
    const std::string text = rtl::LowerCase(rtl::Trim(ANode->getRawValue()));
    // Unknown text leaves linear; the loop walks the kinds by their values from 0 to
    // ExponentialMinus1Interpolation, which relies on that declared order.
    FInterpolation = TNorvaleSkillLevelInterpolation::LinearInterpolation;
    for (int i = 0; i <= static_cast<int>(TNorvaleSkillLevelInterpolation::ExponentialMinus1Interpolation); ++i) {
      const auto kind = static_cast<TNorvaleSkillLevelInterpolation>(i);
      if (rtl::LowerCase(InterpolationName(kind)) == text) FInterpolation = kind;
    }
  } else if (name == "level") {
    FLevel = ANode->getValue().AsType<Integer>();
  } else if (name == "max-level") {
    FMaxLevel = ANode->getValue().AsType<Integer>();
  } else if (name == "leveling-time") {
    FLevelingTime = ANode->getValue().AsType<Integer>();
  } else if (name == "data") {
    FData = ANode->getValue();
  } else {
    inherited::FromXmlChild(ANode);
  }
}

// Floats and the interpolation are written as raw text, in en-US and by enum name, to match
// FromXmlChild; integers and the flag go through typed values.
TRv_XmlElement* TNorvaleSkill::ToXml(TRv_XmlElement* AParent) {
  TRv_XmlElement* element = inherited::ToXml(AParent);
  SetElementText(element, "activated", rtl::TValue::From(FActivated));
  NewElement(element, "value")->setRawValue(FloatText(FValue));
  NewElement(element, "factor")->setRawValue(FloatText(FFactor));
  NewElement(element, "interpolation")->setRawValue(InterpolationName(FInterpolation));
  SetElementText(element, "level", rtl::TValue::From(FLevel));
  SetElementText(element, "max-level", rtl::TValue::From(FMaxLevel));
  SetElementText(element, "leveling-time", rtl::TValue::From(FLevelingTime));
  // Data is written by XmlValueToString in en-US; reading takes the element's typed value back.
  NewElement(element, "data")->setRawValue(XmlValueToString(FData, EnUS()));
  return element;
}

// --- Process -------------------------------------------------------------------------------

TNorvaleSkillProcess::TNorvaleSkillProcess(TNorvaleSkill* ASkill, TNorvaleSkill* ADestination, Integer ATotalTime,
                                           Integer AToLevel, Single ANewValue)
    : FSkill(ASkill), FDestination(ADestination), FToLevel(AToLevel), FNewValue(ANewValue), FTotalTime(ATotalTime) {}

// A process loaded with progress already has a start time and keeps it.
void TNorvaleSkillProcess::Start() {
  if (FStartTime == 0) FStartTime = rtl::TickCount();
}

// An unstarted process is never elapsed; a total time of 0 or less is elapsed at the first check
// after start.
bool TNorvaleSkillProcess::IsElapsed() const { return IsStarted() && rtl::TickCount() - FStartTime >= FTotalTime; }

void TNorvaleSkillProcess::FromXml(TNorvaleSkillSystem* ASkillSystem, TRv_XmlElement* ANode) {
  // Looks the attribute's GUID up anywhere in the tree and raises AMessage when no skill has it;
  // LoadFromStream then frees the half-filled process.
  const auto findSkill = [&](const char* AName, const char* AMessage) {
    std::string text;
    ANode->getAttribute(AName, text);
    TNorvaleSkill* skill = ASkillSystem->FindSkillInTree(rtl::StringToGUID(text));
    if (!skill) throw rtl::Exception(AMessage);
    return skill;
  };
  FSkill = findSkill("skill", "failed to load leveling process - skill not found");
  // Without "dest" the destination stays nullptr, matching ToXml, which omits it for a process
  // with none.
  if (ANode->findAttribute("dest"))
    FDestination = findSkill("dest", "failed to load leveling process - destination not found");
  if (ANode->findAttribute("to-level")) ANode->getAttribute("to-level", FToLevel);
  if (ANode->findAttribute("new-value")) {
    // Only the upper-cased texts "INF", "-INF" and "NAN" are special here; any other text goes
    // through the typed float read.
    const std::string text = rtl::UpperCase(ANode->getAttributeRaw("new-value"));
    if (text == "INF" || text == "-INF" || text == "NAN")
      FNewValue = text == "NAN" ? std::numeric_limits<Single>::quiet_NaN()
                                : (text[0] == '-' ? -1.0f : 1.0f) * std::numeric_limits<Single>::infinity();
    else
      ANode->getAttribute("new-value", FNewValue);
  }
  if (ANode->findAttribute("total-time")) ANode->getAttribute("total-time", FTotalTime);
  if (ANode->findAttribute("progress")) {
    Integer progress = 0;
    ANode->getAttribute("progress", progress);
    // Time spent cannot be negative or beyond the whole; a start time must stay above 0 to
    // count as started.
    const Int64 spent = std::clamp<Int64>(progress, 0, std::max<Integer>(FTotalTime, 0));
    // Example: total 1000 and progress 1500 give spent 1000 and a start 1000 ticks back, so the
    // thread applies it on its next pass; progress -5 starts it now.
    FStartTime = std::max<Int64>(1, rtl::TickCount() - spent);
  }
}

// Called by SaveToStream under the list lock; processes already taken out for application are not
// in the list and are not written.
TRv_XmlElement* TNorvaleSkillProcess::ToXml(TRv_XmlElement* AParent) {
  TRv_XmlElement* element = NewElement(AParent, "process");
  element->setAttributeRaw("skill", rtl::GUIDToString(FSkill->GUID()));
  if (FDestination) element->setAttributeRaw("dest", rtl::GUIDToString(FDestination->GUID()));
  element->addAttribute("to-level", FToLevel);
  element->setAttributeRaw("new-value", FloatText(FNewValue));
  element->addAttribute("total-time", FTotalTime);
  // A process not yet started has spent nothing; it starts when the thread next sees it.
  if (IsStarted()) element->addAttribute("progress", static_cast<Integer>(rtl::TickCount() - FStartTime));
  return element;
}

// --- Leveling thread -----------------------------------------------------------------------

namespace {
// Every leveling thread alive, so that a freed skill can be dropped from all of them.
std::mutex& LevelingThreadsLock() {
  static std::mutex lock;
  return lock;
}
// Entries are added and removed only under LevelingThreadsLock, by the thread's constructor and
// destructor.
std::unordered_set<TNorvaleSkillProcessThread*>& LevelingThreads() {
  static std::unordered_set<TNorvaleSkillProcessThread*> threads;
  return threads;
}
}  // namespace

// Registered under the global lock so RemoveProcessesOfEverywhere sees every live thread.
TNorvaleSkillProcessThread::TNorvaleSkillProcessThread(bool ASuspended) : rtl::TThread(ASuspended) {
  std::lock_guard<std::mutex> lock(LevelingThreadsLock());
  LevelingThreads().insert(this);
}

// Once this has run, no skill destructor reaches this thread any more.
TNorvaleSkillProcessThread::~TNorvaleSkillProcessThread() {
  std::lock_guard<std::mutex> lock(LevelingThreadsLock());
  LevelingThreads().erase(this);
}

// The lock order is the global lock, then each thread's list lock; Execute takes only the list
// lock, so the two never wait on each other in reverse.
void TNorvaleSkillProcessThread::RemoveProcessesOfEverywhere(const TNorvaleSkill* ASkill) {
  std::lock_guard<std::mutex> lock(LevelingThreadsLock());
  for (TNorvaleSkillProcessThread* thread : LevelingThreads()) thread->RemoveProcessesOf(ASkill);
}

// The thread list takes its own lock for the add.
void TNorvaleSkillProcessThread::AddProcess(TNorvaleSkillProcess* AProcess) { FProcesses.Add(AProcess); }

// Only the pending list is cleared; processes the thread holds stay held.
void TNorvaleSkillProcessThread::ClearProcesses() { FProcesses.Clear(); }

// Runs under the list lock, so it cannot interleave with Execute's extraction or release. Pending
// processes are deleted from the owning list, walking backwards so a deletion does not shift
// entries still to visit; held ones are only flagged, since the thread frees them itself.
void TNorvaleSkillProcessThread::RemoveProcessesOf(const TNorvaleSkill* ASkill) {
  rtl::TThreadListLock lock(FProcesses);
  auto& list = lock.List();
  for (Integer i = list.Count() - 1; i >= 0; --i) {
    TNorvaleSkillProcess* process = list[i];
    if (process->FSkill == ASkill || process->FDestination == ASkill) list.Delete(i);
  }
  for (TNorvaleSkillProcess* process : FHeld)
    if (process->FSkill == ASkill || process->FDestination == ASkill) process->FCancelled = true;
}

// Each pass starts unstarted processes and moves elapsed ones from the list into FHeld under the
// lock, then applies each on the main thread and releases it without the lock. The lock is not
// held across Synchronize: the main thread may be in a skill destructor waiting for that lock and
// would never run the queued call.
void TNorvaleSkillProcessThread::Execute() {
  while (!Terminated()) {
    std::vector<TNorvaleSkillProcess*> taken;
    {
      rtl::TThreadListLock lock(FProcesses);
      auto& list = lock.List();
      for (Integer i = 0; i < list.Count();) {
        TNorvaleSkillProcess* process = list[i];
        // A process's clock starts when the thread first sees it, not when it was made; a
        // zero-time process is started and extracted in the same pass.
        if (!process->IsStarted()) process->Start();
        if (process->IsElapsed()) {
          // ExtractAt removes without freeing; this loop owns the process until release.
          taken.push_back(list.ExtractAt(i));
          FHeld.insert(process);
        } else {
          ++i;
        }
      }
    }
    for (std::size_t k = 0; k < taken.size(); ++k) {
      TNorvaleSkillProcess* process = taken[k];
      // Erasing from FHeld and freeing under the same lock means RemoveProcessesOf never flags a
      // freed process.
      const auto release = [this](TNorvaleSkillProcess* AProcess) {
        rtl::TThreadListLock lock(FProcesses);
        FHeld.erase(AProcess);
        rtl::Free(AProcess);
      };
      try {
        // The skill system and the skills are checked on the main thread, where they are
        // freed.
        Synchronize([this, process] {
          // FApplying and FCancelled are read here on the main thread, where they are written, so
          // a process cancelled while its call waits in the queue is skipped.
          if (FApplying && !process->FCancelled) process->FSkill->ApplyProcess(process);
        });
      } catch (...) {
        // If Synchronize raises, this process and every one after it are released before the
        // exception leaves Execute, so none stays in FHeld.
        for (std::size_t rest = k; rest < taken.size(); ++rest) release(taken[rest]);
        throw;
      }
      release(process);
    }
    Sleep(kLevelingPause);
  }
}

// --- Skill system --------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleSkillSystem) {
  using S = TNorvaleSkillSystem;
  return {
      Prop("Language", &S::Language, &S::SetLanguage).Default(0),
      Prop("Groups", &S::Groups, &S::SetGroups),
  };
}

// The leveling thread is made last, not suspended, after the groups collection exists.
TNorvaleSkillSystem::TNorvaleSkillSystem(rtl::TComponent* AOwner)
    : rtl::TComponent(AOwner), FGroups(rtl::Create<TNorvaleSkillGroupCollection>(this)) {
  // A name the owner already has would make the name setter raise: draw again.
  std::string name;
  // Example: with an owner already holding the drawn name, another number is drawn; without an
  // owner the first draw is taken.
  do {
    name = "SkillSystem_" + std::to_string(rtl::Random(10000));
  } while (AOwner && AOwner->FindComponent(name));
  SetName(name);
  FLeveling.reset(rtl::Create<TNorvaleSkillProcessThread>(false));
}

// StopApplying comes first so calls the thread queued do nothing during WaitFor. The thread and
// its pending processes are freed before the groups, so skills freed afterwards no longer find
// this system's thread.
TNorvaleSkillSystem::~TNorvaleSkillSystem() {
  if (FLeveling) {
    // WaitFor runs queued work of the main thread; a level-up still queued must not apply.
    FLeveling->StopApplying();
    FLeveling->Terminate();
    FLeveling->WaitFor();
    FLeveling.reset();
  }
  // Each skill freed here still clears its processes from any other system's thread.
  FGroups.reset();
}

void TNorvaleSkillSystem::SetGroups(TNorvaleSkillGroupCollection* AValue) {
  // Copies into the owned collection; nullptr and the own collection are ignored.
  if (AValue && AValue != FGroups.get()) FGroups->Assign(AValue);
}

std::string TNorvaleSkillSystem::GetCurrentLanguageId() const { return LanguageIndexToCode(FLanguage); }

TNorvaleSkillGroup* TNorvaleSkillSystem::AddGroup() { return FGroups->Add(); }

void TNorvaleSkillSystem::RemoveGroup(TNorvaleSkillGroup* AGroup) {
  // Only groups of this system's collection are freed; nullptr and groups of other collections are
  // left alone.
  if (AGroup && AGroup->Collection() == FGroups.get()) rtl::Free(AGroup);
}

TNorvaleSkill* TNorvaleSkillSystem::FindSkillByGUID(const rtl::TGUID& AGUID) const {
  // Searches each group's direct skills only; a child skill of a skill is not found here, unlike
  // FindSkillInTree.
  for (int i = 0; i < FGroups->Count(); ++i)
    if (TNorvaleSkill* skill = FGroups->Items(i)->FindSkillByGUID(AGUID)) return skill;
  return nullptr;
}

TNorvaleSkill* TNorvaleSkillSystem::FindSkillInTree(const rtl::TGUID& AGUID) const {
  // A std::function so the lambda can call itself. Depth first, a skill is checked before its
  // children and the first match in group order wins; a skill is passed on as a group, which it
  // derives from.
  const std::function<TNorvaleSkill*(const TNorvaleSkillGroup*)> search = [&](const TNorvaleSkillGroup* AGroup) {
    for (int i = 0; i < AGroup->Skills()->Count(); ++i) {
      TNorvaleSkill* skill = AGroup->Skills()->Items(i);
      if (skill->GUID() == AGUID) return skill;
      if (TNorvaleSkill* child = search(skill)) return child;
    }
    return static_cast<TNorvaleSkill*>(nullptr);
  };
  for (int i = 0; i < FGroups->Count(); ++i)
    if (TNorvaleSkill* skill = search(FGroups->Items(i))) return skill;
  return nullptr;
}

void TNorvaleSkillSystem::SaveToFile(const std::string& AFilename) {
  // fmCreate creates the file or empties an existing one.
  rtl::TFileStream file(AFilename, rtl::fmCreate);
  SaveToStream(&file);
}

void TNorvaleSkillSystem::SaveToStream(rtl::TStream* AStream) {
  TRv_XmlDocument doc;
  // The document gets the en-US format for typed values, matching the float texts.
  doc.setFormat(EnUS());
  // The root is the XML declaration node; "skillsystem" is its child element, which LoadFromStream
  // searches for.
  auto* header = rtl::Create<TRv_XmlElement>(&doc, nullptr, "", "xml");
  header->setKind(TRv_XmlNodeKind::rvDocument);
  header->setAttributeRaw("version", "1.0");
  header->setAttributeRaw("encoding", "UTF-8");
  header->setAttributeRaw("standalone", "yes");
  doc.setRoot(header);
  TRv_XmlElement* top = NewElement(header, "skillsystem");
  top->setAttribute("id", Name());
  top->setAttributeRaw("position", PositionText(FPosition));
  SetElementText(top, "language", rtl::TValue::From(FLanguage));
  FGroups->ToXml("groups", top);
  TRv_XmlElement* processes = NewElement(top, "processes");
  {
    // The list lock keeps the thread from starting or extracting processes while they are written;
    // progress is measured at the moment of writing.
    rtl::TThreadListLock lock(FLeveling->Processes());
    for (TNorvaleSkillProcess* process : lock.List()) process->ToXml(processes);
  }
  // The document is written from position 0 of the stream.
  AStream->SetPosition(0);
  doc.saveToStream(AStream, true);
}

void TNorvaleSkillSystem::LoadFromFile(const std::string& AFilename) {
  // A missing file is not an error; the system is left unchanged.
  if (!rtl::FileExists(AFilename)) return;
  rtl::TFileStream file(AFilename, rtl::Word(rtl::fmOpenRead | rtl::fmShareDenyNone));
  LoadFromStream(&file);
}

void TNorvaleSkillSystem::LoadFromStream(rtl::TStream* AStream) {
  TRv_XmlDocument doc;
  doc.setFormat(EnUS());
  doc.loadFromStream(AStream);
  // The first "skillsystem" child of the root is used; the load raises when there is none.
  auto* header = dynamic_cast<TRv_XmlElement*>(doc.root());
  TRv_XmlElement* top = nullptr;
  if (header && header->nodes())
    for (TRv_XmlElement* child : *header->nodes())
      if (child->name() == "skillsystem") {
        top = child;
        break;
      }
  if (!top) throw rtl::Exception("root node \"skillsystem\" not found!");
  // An id another component of the owner already uses makes the name setter raise.
  SetName(top->getAttribute("id"));
  if (top->findAttribute("position")) FPosition = ParsePosition(top->getAttributeRaw("position"));
  // Raises when the element has no children at all.
  if (!top->nodes() || top->nodes()->Count() == 0) throw rtl::Exception("skill groups not found!");
  for (TRv_XmlElement* child : *top->nodes()) {
    if (child->name() == "language") {
      const rtl::TValue value = child->getValue();
      // An empty language element gives index 0.
      FLanguage = value.IsEmpty() ? 0 : value.AsType<Integer>();
    } else if (child->name() == "groups") {
      // Groups are appended, so loading into a filled system keeps the old groups.
      FGroups->FromXml(child);
    } else if (child->name() == "processes" && child->nodes()) {
      for (TRv_XmlElement* node : *child->nodes()) {
        if (node->name() != "process") continue;
        // Owned here until read, so a process whose skill is missing is freed when FromXml raises;
        // release then hands it to the thread's list.
        rtl::TOwned<TNorvaleSkillProcess> process(rtl::Create<TNorvaleSkillProcess>());
        process->FromXml(this, node);
        FLeveling->AddProcess(process.release());
      }
    }
  }
}

}  // namespace Norvale
