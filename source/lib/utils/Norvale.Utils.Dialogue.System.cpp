/*
 * Runs branching dialogues. A system owns dialogues; each dialogue owns characters and a tree of
 * items, and each item owns events and a timer. Every collection reaches its owner through
 * GetOwner, so any item or event can climb to its dialogue and system to read the language, find
 * other items and call the system's hooks. Play moves through StartItem, which makes one item
 * current. Item timers, events and the answers chosen through SelectItem then move play to child
 * items until a branch runs out and the dialogue stops. Streaming uses published properties plus
 * text-encoded Position and JSON maps, and the reader and writer classes for files.
 */
#include "Norvale.Utils.Dialogue.System.h"

#include "Norvale.Utils.Dialogue.Reader.h"
#include "Norvale.Utils.Dialogue.Writer.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Json.h"
#include "rtl/Log.h"
#include "rtl/Random.h"
#include "rtl/Rtti.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleDialogueVariables, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueParameters, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueCustomItem, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueParameterizedItem, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueParentItem, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogue, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueItem, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueItemEvent, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueCharacter, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueSystemCollection, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueCollection, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueCustomCollection, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueCharacterCollection, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueItemCollection, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueItemEventCollection, "Norvale.Utils.Dialogue.System")
NV_IMPLEMENT_CLASS(TNorvaleDialogueSystem, "Norvale.Utils.Dialogue.System")

namespace {

using rtl::Integer;

// Interval a new item's timer gets while it stays disabled; Start replaces it with DisplayTime
// before it ever enables the timer.
constexpr rtl::Cardinal kIdleTimerInterval = 3600000;

// Built once on the first call and shared afterwards, so Position text is always parsed and
// written with en-US number rules, e.g. "12.5" with a dot as the decimal separator.
const rtl::TFormatSettings& EnUS() {
  static const rtl::TFormatSettings settings = rtl::TFormatSettings::Create("en-US");
  return settings;
}

// Takes ownership of AObject, normally a fresh ToJSON result, and frees it once it has been turned
// into text.
std::string MapJSON(rtl::TJSONObject* AObject) {
  rtl::TOwned<rtl::TJSONObject> owned(AObject);
  return owned->ToString();
}

// Replaces the map's contents with the pairs of a JSON object text. The map is cleared first, and
// the dynamic_cast hands FromJSON a null pointer when the parsed value is not a JSON object.
template <class TMap>
void MapFromJSON(TMap* AMap, const std::string& AText) {
  AMap->Clear();
  rtl::TOwned<rtl::TJSONValue> json(rtl::TJSONObject::ParseJSONValue(AText));
  AMap->FromJSON(dynamic_cast<rtl::TJSONObject*>(json.get()));
}

// The text under the system's language, then under "*", then under "en-us".
std::string CurrentText(const TNorvaleLanguageMap* AMap, const TNorvaleDialogueSystem* ASystem) {
  std::string text;
  // With no system, language index 0 is looked up. A map holding only "*" and "en-us" entries
  // therefore returns the "*" text for any other language.
  if (AMap->TryGetValue(LanguageIndexToCode(ASystem ? ASystem->Language() : 0), text)) return text;
  if (AMap->TryGetValue("*", text)) return text;
  if (AMap->TryGetValue("en-us", text)) return text;
  return std::string();
}

// Builds a default Ident from the class name, an underscore and the number from
// rtl::Random(10000), e.g. "Name_42".
std::string NewIdent(const rtl::TObject* AObject) {
  return AObject->ClassName() + "_" + std::to_string(rtl::Random(10000));
}

}  // namespace

// --- Variables -----------------------------------------------------------------------------

void TNorvaleDialogueVariables::Assign(const TNorvaleDialogueVariables* ASource) {
  // Clearing before the null check means a null source empties the map instead of keeping the old
  // pairs.
  Clear();
  if (!ASource) return;
  for (const auto& pair : *ASource) AddOrSetValue(pair.Key, pair.Value);
}

// --- Custom item ---------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleDialogueCustomItem) {
  using C = TNorvaleDialogueCustomItem;
  // Ident and Enabled stream as published properties; Enabled declares a default of true.
  return {
      Prop("Ident", &C::Ident, &C::SetIdent),
      Prop("Enabled", &C::Enabled, &C::SetEnabled).Default(true),
  };
}

// Each new item gets a generated Ident at once, so an item added in code without an explicit id
// can still be found by FindItem, FindEventById or FindDialogue.
TNorvaleDialogueCustomItem::TNorvaleDialogueCustomItem(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FIdent(NewIdent(this)) {}

// Copies this level's fields only when the source is a custom item; any other source type goes to
// the inherited Assign.
void TNorvaleDialogueCustomItem::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleDialogueCustomItem*>(ASource);
  if (!source) return inherited::Assign(ASource);
  FIdent = source->FIdent;
  FEnabled = source->FEnabled;
  FUIElement = source->FUIElement;
  FPosition = source->FPosition;
}

// Adds a "Position" property stored as the text "(X,Y)". For example, "(12.5,40)" reads back as
// X=12.5 and Y=40.
void TNorvaleDialogueCustomItem::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "Position",
      [this](rtl::TReader& AReader) {
        const std::string text = AReader.ReadString();
        // Each coordinate is parsed on its own and left unchanged when its part is missing or not
        // a number. For "(7,abc)", open=0, comma=2 and close=6: "7" sets X, "abc" fails, and Y
        // keeps its old value.
        const std::size_t open = text.find('('), comma = text.find(','), close = text.find(')');
        double value = 0;
        if (open != std::string::npos && comma != std::string::npos && comma > open &&
            rtl::TryStrToFloat(text.substr(open + 1, comma - open - 1), value, EnUS()))
          FPosition.X = static_cast<rtl::Single>(value);
        if (comma != std::string::npos && close != std::string::npos && close > comma &&
            rtl::TryStrToFloat(text.substr(comma + 1, close - comma - 1), value, EnUS()))
          FPosition.Y = static_cast<rtl::Single>(value);
      },
      [this](rtl::TWriter& AWriter) {
        // Writes both coordinates with en-US formatting so the reader above can split them on the
        // single comma.
        AWriter.WriteString("(" + rtl::FloatToStr(FPosition.X, EnUS()) + "," + rtl::FloatToStr(FPosition.Y, EnUS()) +
                            ")");
      },
      true);
}

// Asks the owning collection, so the result depends on where that collection sits; outside a
// system collection it is nullptr, and callers test for that before calling any hook.
TNorvaleDialogueSystem* TNorvaleDialogueCustomItem::DialogueSystem() const {
  auto* collection = dynamic_cast<TNorvaleDialogueSystemCollection*>(Collection());
  return collection ? collection->DialogueSystem() : nullptr;
}

// Adds a new item of ACollection's item class to that collection, which owns it, and copies this
// item into it through Assign. The clone therefore keeps the same Ident as the original.
TNorvaleDialogueCustomItem* TNorvaleDialogueCustomItem::Clone(rtl::TCollection* ACollection) {
  auto* item = static_cast<TNorvaleDialogueCustomItem*>(ACollection->Add());
  item->Assign(this);
  return item;
}

// --- Parameterized item --------------------------------------------------------------------

TNorvaleDialogueParameterizedItem::TNorvaleDialogueParameterizedItem(rtl::TCollection* ACollection)
    : TNorvaleDialogueCustomItem(ACollection), FParameters(rtl::Create<TNorvaleDialogueParameters>()) {}

// Source parameters are merged with AddOrSetValue. Keys already present here and absent from the
// source stay in place.
void TNorvaleDialogueParameterizedItem::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleDialogueParameterizedItem*>(ASource))
    for (const auto& pair : *source->FParameters) FParameters->AddOrSetValue(pair.Key, pair.Value);
}

// The whole parameter map is stored as one JSON text under "ParameterMap"; reading it replaces the
// map through MapFromJSON.
void TNorvaleDialogueParameterizedItem::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "ParameterMap", [this](rtl::TReader& AReader) { MapFromJSON(FParameters.get(), AReader.ReadString()); },
      [this](rtl::TWriter& AWriter) { AWriter.WriteString(MapJSON(FParameters->ToJSON())); }, true);
}

void TNorvaleDialogueParameterizedItem::AddParameter(const std::string& AName, const rtl::TValue& AValue) {
  FParameters->AddOrSetValue(AName, AValue);
}

// Returns the TValue as it was default-constructed when the name is absent, instead of failing.
rtl::TValue TNorvaleDialogueParameterizedItem::GetParameter(const std::string& AName) const {
  rtl::TValue value;
  FParameters->TryGetValue(AName, value);
  return value;
}

void TNorvaleDialogueParameterizedItem::RemoveParameter(const std::string& AName) { FParameters->Remove(AName); }

// --- Parent item ---------------------------------------------------------------------------

TNorvaleDialogueParentItem::TNorvaleDialogueParentItem(rtl::TCollection* ACollection)
    : TNorvaleDialogueParameterizedItem(ACollection), FItems(rtl::Create<TNorvaleDialogueItemCollection>(this)) {
  // Parent items may only live in a system collection or a class derived from it, such as the item
  // and character collections. That keeps a chain of collections up to the system; any other
  // collection throws with its real class name, or "nil".
  if (!dynamic_cast<TNorvaleDialogueSystemCollection*>(ACollection))
    throw rtl::Exception("invalid collection type - TNorvaleDialogueSystemCollection expected, but " +
                         (ACollection ? ACollection->ClassName() : std::string("nil")) + " found");
}

TNorvaleDialogueParentItem::~TNorvaleDialogueParentItem() = default;

// Replaces the child items with clones of the source's children; each Clone calls Assign in turn,
// so the whole subtree is copied.
void TNorvaleDialogueParentItem::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleDialogueParentItem*>(ASource)) {
    FItems->Clear();
    for (int i = 0; i < source->FItems->Count(); ++i) source->FItems->Items(i)->Clone(FItems.get());
  }
}

NV_PUBLISHED(TNorvaleDialogueParentItem) {
  using P = TNorvaleDialogueParentItem;
  return {
      Prop("Items", &P::Items, &P::SetItems),
  };
}

// Copies the given collection's contents into the owned one; a null value or the owned collection
// itself is ignored. The other collection setters below follow the same rule.
void TNorvaleDialogueParentItem::SetItems(TNorvaleDialogueItemCollection* AValue) {
  if (AValue && AValue != FItems.get()) FItems->Assign(AValue);
}

// Keeps collection order and skips disabled children. Callers such as Skip, SelectItem and the
// flow timeout take the first entry as the next item.
TNorvaleDialogueItemList TNorvaleDialogueParentItem::GetAvailableItems() const {
  TNorvaleDialogueItemList result;
  for (int i = 0; i < FItems->Count(); ++i)
    if (FItems->Items(i)->Enabled()) result.push_back(FItems->Items(i));
  return result;
}

void TNorvaleDialogueParentItem::ClearItems() { FItems->Clear(); }

// Depth-first search by Ident. This node is tested first, but only when it is itself an item, so a
// dialogue never matches itself. Each child subtree follows in order, and the first match wins
// when idents repeat.
TNorvaleDialogueItem* TNorvaleDialogueParentItem::FindItem(const std::string& AId) const {
  if (auto* self = dynamic_cast<TNorvaleDialogueItem*>(const_cast<TNorvaleDialogueParentItem*>(this)))
    if (self->Ident() == AId) return self;
  for (int i = 0; i < FItems->Count(); ++i)
    if (TNorvaleDialogueItem* found = FItems->Items(i)->FindItem(AId)) return found;
  return nullptr;
}

// Looks at direct children only and returns -1 when none has the id.
int TNorvaleDialogueParentItem::FindItemIndex(const std::string& AId) const {
  for (int i = 0; i < FItems->Count(); ++i)
    if (FItems->Items(i)->Ident() == AId) return i;
  return -1;
}

// Clears links to a character that is going away, across every item under this node.
void TNorvaleDialogueParentItem::UnrefCharacter(TNorvaleDialogueCharacter* ACharacter) {
  if (!FItems) return;  // a dialogue being freed has let its items go already
  for (int i = 0; i < FItems->Count(); ++i) FItems->Items(i)->UnrefCharacter(ACharacter);
}

// --- Dialogue ------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleDialogue) {
  using D = TNorvaleDialogue;
  return {
      Prop("Characters", &D::Characters, &D::SetCharacters),
  };
}

void TNorvaleDialogue::SetCharacters(TNorvaleDialogueCharacterCollection* AValue) {
  if (AValue && AValue != FCharacters.get()) FCharacters->Assign(AValue);
}

TNorvaleDialogue::TNorvaleDialogue(rtl::TCollection* ACollection)
    : TNorvaleDialogueParentItem(ACollection), FCharacters(rtl::Create<TNorvaleDialogueCharacterCollection>(this)) {}

TNorvaleDialogue::~TNorvaleDialogue() {
  // Items go before the characters they may name.
  FCurrentItem = nullptr;
  FPausedItems.clear();
  FItems.reset();
  // Because FItems is already null here, a character destructor's call back through the system
  // reaches this dialogue's UnrefCharacter, which returns at once.
  FCharacters.reset();
}

// Besides the items, clones the characters and resets play state, so the copy is idle with no
// current item even if the source was playing. Items copied by the inherited Assign drop their
// resolved character pointers and look them up again among these new characters.
void TNorvaleDialogue::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleDialogue*>(ASource)) {
    FCharacters->Clear();
    for (int i = 0; i < source->FCharacters->Count(); ++i) source->FCharacters->Items(i)->Clone(FCharacters.get());
    FCurrentItem = nullptr;
    FStarted = false;
    FPaused = false;
    FPausedItems.clear();
  }
}

// A dialogue with no items never counts as started. Otherwise only OnStartDialogue fires, with the
// enabled top-level items; no item is started here, which is left to a caller, e.g. through
// StartItem with one of those items.
void TNorvaleDialogue::Start() {
  FStarted = false;
  FPaused = false;
  if (FItems->Count() == 0) return;
  FStarted = true;
  if (TNorvaleDialogueSystem* system = DialogueSystem(); system && system->OnStartDialogue)
    system->OnStartDialogue(this, GetAvailableItems());
}

// Stops every item with its subtree, and calls OnStopDialogue only if the dialogue was started. An
// item's own Stop can lead here after it has cleared its started flag, so the loop's call on that
// item only disables its timer and does not recurse.
void TNorvaleDialogue::Stop() {
  for (int i = 0; i < FItems->Count(); ++i) FItems->Items(i)->Stop(true);
  if (FStarted)
    if (TNorvaleDialogueSystem* system = DialogueSystem(); system && system->OnStopDialogue) system->OnStopDialogue(this);
  FStarted = false;
  FPaused = false;
  FCurrentItem = nullptr;
}

// Toggles. The first call disables the running timers and remembers them: the current item's timer
// and, for a question, those of its enabled answers. The second call re-enables exactly those
// timers. With no current item the paused flag is still set and OnPauseDialogue does not fire;
// resuming never fires it.
void TNorvaleDialogue::Pause() {
  if (!FStarted) return;
  if (!FPaused) {
    FPaused = true;
    if (!FCurrentItem) return;
    FPausedItems.clear();
    if (FCurrentItem->Kind() == TNorvaleDialogueItemKind::Question)
      for (TNorvaleDialogueItem* child : FCurrentItem->GetAvailableItems())
        if (child->Timer()->Enabled()) {
          child->Timer()->SetEnabled(false);
          FPausedItems.push_back(child);
        }
    if (FCurrentItem->Timer()->Enabled()) {
      FCurrentItem->Timer()->SetEnabled(false);
      FPausedItems.push_back(FCurrentItem);
    }
    if (TNorvaleDialogueSystem* system = DialogueSystem(); system && system->OnPauseDialogue)
      system->OnPauseDialogue(this);
  } else {
    for (TNorvaleDialogueItem* item : FPausedItems) item->Timer()->SetEnabled(true);
    FPausedItems.clear();
    FPaused = false;
  }
}

// Only a running flow item can be skipped. With ASingleSkip, its first enabled child starts.
// Otherwise the walk follows first children through flow items and starts the first item that is
// not a flow, e.g. flow A, flow B, question C starts C. Reaching a node with no enabled child
// stops the dialogue instead.
void TNorvaleDialogue::Skip(bool ASingleSkip) {
  if (!FStarted || !FCurrentItem || FCurrentItem->Kind() != TNorvaleDialogueItemKind::Flow) return;
  TNorvaleDialogueItem* begin = FCurrentItem;
  TNorvaleDialogueItem* walk = FCurrentItem;
  for (;;) {
    const TNorvaleDialogueItemList children = walk->GetAvailableItems();
    if (children.empty()) {
      Stop();
      break;
    }
    TNorvaleDialogueItem* child = children.front();
    if (ASingleSkip || child->Kind() != TNorvaleDialogueItemKind::Flow) {
      StartItem(child);
      break;
    }
    walk = child;
  }
  // Reports where skipping began and the new current item, which is nullptr when the walk ended in
  // Stop.
  if (TNorvaleDialogueSystem* system = DialogueSystem(); system && system->OnSkippedDialogue)
    system->OnSkippedDialogue(this, begin, FCurrentItem);
}

// Makes AItem the dialogue's current item. A reference item is first replaced by the item whose
// Ident matches its Reference, searched through the whole dialogue; starting the item that is
// already current does nothing.
void TNorvaleDialogue::StartItem(TNorvaleDialogueItem* AItem) {
  if (!AItem) throw rtl::Exception("invalid dialogue item - empty");
  if (AItem->Dialogue() != this) throw rtl::Exception("invalid dialogue item - not belonging to this dialogue");
  if (AItem->Kind() == TNorvaleDialogueItemKind::Reference) {
    TNorvaleDialogueItem* target = FindItem(AItem->Reference());
    if (!target) throw rtl::Exception("invalid dialogue item - reference not found");
    AItem = target;
  }
  if (AItem == FCurrentItem) return;
  // Events start items in turn (redirects); a loop of them must end.
  if (FStartDepth >= MaxStartDepth) {
    rtl::Log.Warning("dialogue item \"" + AItem->Ident() + "\" not started - items start each other too deeply");
    return;
  }
  // The depth counter is decremented on both the normal and the exception path, so a Start that
  // throws leaves the counter balanced for later calls.
  ++FStartDepth;
  try {
    // The previous item is stopped without its children. A childless flow item stopping here also
    // stops the whole dialogue, which clears FCurrentItem before the new item is assigned.
    if (FStarted && FCurrentItem) {
      FCurrentItem->Stop(false);
      FCurrentItem = nullptr;
    }
    // Set before Start, so the item's own Start finds a current item and skips SetCurrentItem.
    // Events fired during Start may still replace it through nested StartItem calls.
    FCurrentItem = AItem;
    AItem->Start();
  } catch (...) {
    --FStartDepth;
    throw;
  }
  --FStartDepth;
  // FCurrentItem is read after Start because events may have redirected it. The flag says whether
  // the new item is a flow item, the only kind Skip accepts.
  if (TNorvaleDialogueSystem* system = DialogueSystem(); system && system->OnSkipAvailability && FCurrentItem)
    system->OnSkipAvailability(this, FCurrentItem, FCurrentItem->Kind() == TNorvaleDialogueItemKind::Flow);
}

// Choosing an answer stops its answer siblings under the same parent, without their subtrees, and
// starts the answer's first enabled child; the dialogue stops when there is none. Anything that is
// not an answer is ignored.
void TNorvaleDialogue::SelectItem(TNorvaleDialogueItem* AItem) {
  if (!AItem || AItem->Kind() != TNorvaleDialogueItemKind::Answer) return;
  if (auto* parent = dynamic_cast<TNorvaleDialogueItem*>(AItem->Parent()))
    parent->StopItems(TNorvaleDialogueItemKind::Answer);
  const TNorvaleDialogueItemList children = AItem->GetAvailableItems();
  if (children.empty())
    Stop();
  else
    StartItem(children.front());
}

// Linear search by Ident, returning the first match or nullptr.
TNorvaleDialogueCharacter* TNorvaleDialogue::FindCharacterById(const std::string& AId) const {
  for (int i = 0; i < FCharacters->Count(); ++i)
    if (FCharacters->Items(i)->Ident() == AId) return FCharacters->Items(i);
  return nullptr;
}

// Same search by Name; GetCharacterRef uses it as the fallback after the Ident search.
TNorvaleDialogueCharacter* TNorvaleDialogue::FindCharacterByName(const std::string& AName) const {
  for (int i = 0; i < FCharacters->Count(); ++i)
    if (FCharacters->Items(i)->Name() == AName) return FCharacters->Items(i);
  return nullptr;
}

// --- Item ----------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleDialogueItem) {
  using D = TNorvaleDialogueItem;
  // Character streams as its stored Ident or Name text, not as an object link, and is resolved
  // again after loading.
  return {
      Prop("Kind", &D::Kind, &D::SetKind).Default(TNorvaleDialogueItemKind::Flow),
      Prop("DisplayName", &D::DisplayName, &D::SetDisplayName),
      Prop("Reference", &D::Reference, &D::SetReference),
      Prop("DisplayTime", &D::DisplayTime, &D::SetDisplayTime).Default(0),
      Prop("Character", &D::GetCharacter, &D::SetCharacter),
      Prop("Events", &D::Events, &D::SetEvents),
  };
}

void TNorvaleDialogueItem::SetEvents(TNorvaleDialogueItemEventCollection* AValue) {
  if (AValue && AValue != FEvents.get()) FEvents->Assign(AValue);
}

// Each item owns a text map per language, its event collection and a timer created without an
// owner.
TNorvaleDialogueItem::TNorvaleDialogueItem(rtl::TCollection* ACollection)
    : TNorvaleDialogueParentItem(ACollection),
      FText(rtl::Create<TNorvaleLanguageMap>()),
      FEvents(rtl::Create<TNorvaleDialogueItemEventCollection>(this)),
      FTimer(rtl::Create<fmx::TTimer>(nullptr)) {
  // Items must sit in a custom collection, that is the item collection of a dialogue or of another
  // item. GetParent, GetDialogue and DialogueSystem rely on that owner chain.
  if (!dynamic_cast<TNorvaleDialogueCustomCollection*>(ACollection))
    throw rtl::Exception("invalid collection type - TNorvaleDialogueCustomCollection expected, but " +
                         (ACollection ? ACollection->ClassName() : std::string("nil")) + " found");
  // The timer starts disabled but is already wired to DoOnExecTimer; Start sets the real interval
  // before enabling it.
  FTimer->SetEnabled(false);
  FTimer->SetInterval(kIdleTimerInterval);
  FTimer->SetOnTimer([this](rtl::TObject* ASender) { DoOnExecTimer(ASender); });
}

// Disables the timer before the members, the timer among them, are destroyed.
TNorvaleDialogueItem::~TNorvaleDialogueItem() { FTimer->SetEnabled(false); }

// Copies the character only as text and clears the resolved pointer, so the copy looks it up in
// its own dialogue. Texts are merged into the existing map rather than replacing it.
void TNorvaleDialogueItem::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  auto* source = dynamic_cast<TNorvaleDialogueItem*>(ASource);
  if (!source) return;
  FKind = source->FKind;
  FDisplayName = source->FDisplayName;
  FReference = source->FReference;
  FDisplayTime = source->FDisplayTime;
  FCharacter = source->FCharacter;
  FCharacterRef = nullptr;
  FEvents->Clear();
  for (int i = 0; i < source->FEvents->Count(); ++i) source->FEvents->Items(i)->Clone(FEvents.get());
  for (const auto& pair : *source->FText) FText->AddOrSetValue(pair.Key, pair.Value);
}

// All language texts are stored as one JSON text under "TextMap".
void TNorvaleDialogueItem::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "TextMap", [this](rtl::TReader& AReader) { MapFromJSON(FText.get(), AReader.ReadString()); },
      [this](rtl::TWriter& AWriter) { AWriter.WriteString(MapJSON(FText->ToJSON())); }, true);
}

// Falls back from the explicit name to the linked character's Name, then to the class name. An
// item with an empty DisplayName whose Character text names a character shows that character's
// Name.
std::string TNorvaleDialogueItem::GetDisplayName() const {
  if (!FDisplayName.empty()) return FDisplayName;
  if (TNorvaleDialogueCharacter* character = const_cast<TNorvaleDialogueItem*>(this)->GetCharacterRef())
    return character->Name();
  return ClassName();
}

// The owner of the collection holding this item: a dialogue for top-level items, another item
// further down.
TNorvaleDialogueParentItem* TNorvaleDialogueItem::GetParent() const {
  auto* collection = dynamic_cast<TNorvaleDialogueItemCollection*>(Collection());
  return collection ? collection->Parent() : nullptr;
}

TNorvaleDialogue* TNorvaleDialogueItem::GetDialogue() const {
  auto* collection = dynamic_cast<TNorvaleDialogueItemCollection*>(Collection());
  return collection ? collection->Dialogue() : nullptr;
}

// Lazy lookup cached in FCharacterRef. FCharacter is matched first as a character Ident, then as a
// Name; a miss stays nullptr and is tried again on the next call.
TNorvaleDialogueCharacter* TNorvaleDialogueItem::GetCharacterRef() {
  if (!FCharacterRef && !FCharacter.empty())
    if (TNorvaleDialogue* dialogue = GetDialogue()) {
      FCharacterRef = dialogue->FindCharacterById(FCharacter);
      if (!FCharacterRef) FCharacterRef = dialogue->FindCharacterByName(FCharacter);
    }
  return FCharacterRef;
}

// Stores the character's Ident, so streaming keeps the link; a null value clears both the text and
// the pointer.
void TNorvaleDialogueItem::SetCharacterRef(TNorvaleDialogueCharacter* AValue) {
  FCharacterRef = AValue;
  FCharacter = AValue ? AValue->Ident() : std::string();
}

// Tries to resolve at once. If no character matches yet, e.g. while characters are still being
// loaded, GetCharacterRef tries again later.
void TNorvaleDialogueItem::SetCharacter(const std::string& AValue) {
  FCharacter = AValue;
  FCharacterRef = nullptr;
  if (!AValue.empty()) GetCharacterRef();
}

// Runs when DisplayTime has elapsed. The timer is disabled so it fires only once, then the timeout
// hook and the OnTimeout events run, and the kind decides what follows. A question only stops. A
// flow starts its first enabled child, and StartItem stops this current item. A reference starts
// the item it names. Answers do nothing more.
void TNorvaleDialogueItem::DoOnExecTimer(rtl::TObject*) {
  FTimer->SetEnabled(false);
  TNorvaleDialogueSystem* system = DialogueSystem();
  if (system && system->OnEndItemTimeout) system->OnEndItemTimeout(this);
  ExecuteEvents(TNorvaleDialogueEventTrigger::OnTimeout);
  TNorvaleDialogue* dialogue = GetDialogue();
  switch (FKind) {
    case TNorvaleDialogueItemKind::Question:
      Stop(false);
      break;
    case TNorvaleDialogueItemKind::Flow: {
      const TNorvaleDialogueItemList children = GetAvailableItems();
      // If every child is disabled, Stop(false) below stops only this item. The dialogue itself
      // stops only when the flow has no children at all.
      if (!children.empty() && dialogue) dialogue->StartItem(children.front());
      Stop(false);
      break;
    }
    case TNorvaleDialogueItemKind::Reference:
      if (dialogue)
        if (TNorvaleDialogueItem* target = dialogue->FindItem(FReference)) dialogue->StartItem(target);
      break;
    default:
      break;
  }
}

// Enabled events with the given trigger, in collection order.
std::vector<TNorvaleDialogueItemEvent*> TNorvaleDialogueItem::GetAvailableEvents(
    TNorvaleDialogueEventTrigger ATrigger) const {
  std::vector<TNorvaleDialogueItemEvent*> result;
  for (int i = 0; i < FEvents->Count(); ++i) {
    TNorvaleDialogueItemEvent* event = FEvents->Items(i);
    if (event->Enabled() && event->Trigger() == ATrigger) result.push_back(event);
  }
  return result;
}

TNorvaleDialogueItemEvent* TNorvaleDialogueItem::FindEventById(const std::string& AId) const {
  for (int i = 0; i < FEvents->Count(); ++i)
    if (FEvents->Items(i)->Ident() == AId) return FEvents->Items(i);
  return nullptr;
}

// Picks the text for the system's language, with the "*" and "en-us" fallbacks.
std::string TNorvaleDialogueItem::GetCurrentText() const { return CurrentText(FText.get(), DialogueSystem()); }

// Runs the list in order. A redirect event can start another item before the later events in the
// list run.
void TNorvaleDialogueItem::ExecuteEvents(TNorvaleDialogueEventTrigger ATrigger) {
  for (TNorvaleDialogueItemEvent* event : GetAvailableEvents(ATrigger)) event->Execute();
}

// Does nothing while already started. The item claims the dialogue's current slot only if it is
// empty, since StartItem has normally set it already. It passes its enabled children to
// OnBeginDialogueItem, arms the timer when DisplayTime is positive, and runs the OnBegin events
// last. For example, DisplayTime 2500 sets the interval to 2500 and reports 2500 to
// OnBeginItemTimeout.
void TNorvaleDialogueItem::Start() {
  if (FStarted) return;
  FStarted = true;
  TNorvaleDialogue* dialogue = GetDialogue();
  if (dialogue && !dialogue->CurrentItem()) dialogue->SetCurrentItem(this);
  TNorvaleDialogueSystem* system = DialogueSystem();
  if (system && system->OnBeginDialogueItem) system->OnBeginDialogueItem(this, GetAvailableItems());
  // Disabling first restarts the countdown when the timer was already running.
  FTimer->SetEnabled(false);
  if (FDisplayTime > 0) {
    FTimer->SetInterval(static_cast<rtl::Cardinal>(FDisplayTime));
    FTimer->SetOnTimer([this](rtl::TObject* ASender) { DoOnExecTimer(ASender); });
    FTimer->SetEnabled(true);
    if (system && system->OnBeginItemTimeout) system->OnBeginItemTimeout(this, FDisplayTime);
  }
  ExecuteEvents(TNorvaleDialogueEventTrigger::OnBegin);
}

// ADeep stops the whole subtree first. The timer is disabled even when the item was not started.
// The OnEnd events, the end-of-event reports and OnEndDialogueItem run only once per start. A flow
// item with no children at all also ends the dialogue, since nothing can follow it.
void TNorvaleDialogueItem::Stop(bool ADeep) {
  if (ADeep)
    for (int i = 0; i < FItems->Count(); ++i) FItems->Items(i)->Stop(true);
  FTimer->SetEnabled(false);
  if (!FStarted) return;
  FStarted = false;
  ExecuteEvents(TNorvaleDialogueEventTrigger::OnEnd);
  StopEvents();
  TNorvaleDialogueSystem* system = DialogueSystem();
  if (system && system->OnEndDialogueItem) system->OnEndDialogueItem(this);
  if (FKind == TNorvaleDialogueItemKind::Flow && FItems->Count() == 0)
    if (TNorvaleDialogue* dialogue = GetDialogue()) dialogue->Stop();
}

// Stops the enabled children of the given kind, without their subtrees.
void TNorvaleDialogueItem::StopItems(TNorvaleDialogueItemKind AKind) {
  for (TNorvaleDialogueItem* child : GetAvailableItems())
    if (child->Kind() == AKind) child->Stop(false);
}

// Reports each enabled event as ended with a nullptr scope, whatever its trigger and whether or
// not it ran.
void TNorvaleDialogueItem::StopEvents() {
  TNorvaleDialogueSystem* system = DialogueSystem();
  if (!system || !system->OnEndDialogueItemEvent) return;
  for (int i = 0; i < FEvents->Count(); ++i)
    if (FEvents->Items(i)->Enabled()) system->OnEndDialogueItemEvent(FEvents->Items(i), nullptr);
}

// Only a resolved pointer is compared. An item whose FCharacter text was never resolved keeps that
// text; after this item, the inherited call walks its children.
void TNorvaleDialogueItem::UnrefCharacter(TNorvaleDialogueCharacter* ACharacter) {
  if (FCharacterRef == ACharacter) {
    FCharacterRef = nullptr;
    FCharacter.clear();
  }
  inherited::UnrefCharacter(ACharacter);
}

// --- Event ---------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleDialogueItemEvent) {
  using E = TNorvaleDialogueItemEvent;
  // Iterations and IterationCount stream together, so a saved event keeps its progress toward the
  // iteration limit.
  return {
      Prop("OwnerEvent", &E::OwnerEvent, &E::SetOwnerEvent),
      Prop("Kind", &E::Kind, &E::SetKind).Default(TNorvaleDialogueEventKind::Misc),
      Prop("Trigger", &E::Trigger, &E::SetTrigger).Default(TNorvaleDialogueEventTrigger::OnBegin),
      Prop("Scope", &E::Scope, &E::SetScope),
      Prop("Iterations", &E::Iterations, &E::SetIterations).Default(0),
      Prop("IterationCount", &E::IterationCount, &E::SetIterationCount).Default(0),
  };
}

TNorvaleDialogueItemEvent::TNorvaleDialogueItemEvent(rtl::TCollection* ACollection)
    : TNorvaleDialogueParameterizedItem(ACollection), FData(rtl::Create<TNorvaleLanguageMap>()) {}

// Data texts are merged into the existing map, like the parameters.
void TNorvaleDialogueItemEvent::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  auto* source = dynamic_cast<TNorvaleDialogueItemEvent*>(ASource);
  if (!source) return;
  FOwnerEvent = source->FOwnerEvent;
  FKind = source->FKind;
  FTrigger = source->FTrigger;
  FScope = source->FScope;
  FIterations = source->FIterations;
  FIterationCount = source->FIterationCount;
  for (const auto& pair : *source->FData) FData->AddOrSetValue(pair.Key, pair.Value);
}

void TNorvaleDialogueItemEvent::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  AFiler->DefineProperty(
      "DataMap", [this](rtl::TReader& AReader) { MapFromJSON(FData.get(), AReader.ReadString()); },
      [this](rtl::TWriter& AWriter) { AWriter.WriteString(MapJSON(FData->ToJSON())); }, true);
}

// The item that owns the event collection, or nullptr when the event sits elsewhere.
TNorvaleDialogueItem* TNorvaleDialogueItemEvent::DialogueItem() const {
  auto* collection = dynamic_cast<TNorvaleDialogueItemEventCollection*>(Collection());
  return collection ? collection->DialogueItem() : nullptr;
}

std::string TNorvaleDialogueItemEvent::GetCurrentData() const { return CurrentText(FData.get(), DialogueSystem()); }

// Resolves a scope object, lets OnBeginDialogueItemEvent claim the event, counts iterations, then
// acts by kind. Scope "ui", in any letter case, is the item's UIElement. An empty scope or "self"
// is the event itself. Any other text is looked up as an item Ident in the dialogue, then as a
// system variable, and may end up null.
void TNorvaleDialogueItemEvent::Execute() {
  if (!Enabled()) return;
  TNorvaleDialogueItem* item = DialogueItem();
  TNorvaleDialogueSystem* system = DialogueSystem();
  TNorvaleDialogue* dialogue = item ? item->Dialogue() : nullptr;
  rtl::TObject* scope = this;
  const std::string lowered = rtl::LowerCase(FScope);
  if (lowered == "ui") {
    scope = item ? item->UIElement() : nullptr;
  } else if (!FScope.empty() && lowered != "self") {
    scope = dialogue ? dialogue->FindItem(FScope) : nullptr;
    if (!scope) scope = system ? system->GetVariable(FScope) : nullptr;
  }
  bool handled = false;
  if (system && system->OnBeginDialogueItemEvent) system->OnBeginDialogueItemEvent(this, scope, handled);
  // With Iterations N > 0, the built-in action runs only from the Nth call on. For N=3 the count
  // becomes 1 and 2, both handled, then 3, 4 and so on, which all run. The hook above runs on
  // every call and may also set handled.
  if (FIterations > 0) {
    ++FIterationCount;
    if (FIterationCount < FIterations) handled = true;
  }
  if (handled) return;
  switch (FKind) {
    // Calls, through RTTI on the scope's class, the method named by the event's data text, passing
    // every parameter value as an argument in the order the map enumerates them. It proceeds only
    // when the parameters include the keys "property" and "value". A method that is not found is
    // skipped quietly, and a thrown std::exception is logged.
    case TNorvaleDialogueEventKind::Method: {
      if (!item || !scope) break;
      const std::string name = GetCurrentData();
      if (name.empty() || !Parameters()->ContainsKey("property") || !Parameters()->ContainsKey("value")) break;
      try {
        rtl::TRttiInstanceType type(scope->ClassType());
        if (const rtl::TRttiMethod* method = type.GetMethod(name)) {
          std::vector<rtl::TValue> arguments;
          for (const auto& pair : *Parameters()) arguments.push_back(pair.Value);
          method->Invoke(scope, arguments);
        }
      } catch (const std::exception& e) {
        rtl::Log.Error("failed to call method \"" + name + "\" - " + e.what());
      }
      break;
    }
    // Sets one property: the first enumerated parameter gives the property name as its key and the
    // new value as its value. Unknown properties are ignored, and errors are logged.
    case TNorvaleDialogueEventKind::ObjProperty: {
      if (!item || !scope || Parameters()->Count() == 0) break;
      const auto& first = *Parameters()->begin();
      try {
        rtl::TRttiInstanceType type(scope->ClassType());
        if (const rtl::TRttiProperty* property = type.GetProperty(first.Key)) property->SetValue(scope, first.Value);
      } catch (const std::exception& e) {
        rtl::Log.Error("failed to set property \"" + first.Key + "\" - " + e.what());
      }
      break;
    }
    // Starts the item whose Ident equals the event's data text; StartItem's depth limit ends a
    // chain of redirects that start each other.
    case TNorvaleDialogueEventKind::Redirect:
      if (item && dialogue)
        if (TNorvaleDialogueItem* target = dialogue->FindItem(GetCurrentData())) dialogue->StartItem(target);
      break;
    default:
      break;
  }
}

// --- Character -----------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleDialogueCharacter) {
  using C = TNorvaleDialogueCharacter;
  return {
      Prop("Name", &C::Name, &C::SetName),
  };
}

// Captures the owning system while the collection chain is in place, so the destructor can still
// reach it.
TNorvaleDialogueCharacter::TNorvaleDialogueCharacter(rtl::TCollection* ACollection)
    : TNorvaleDialogueParameterizedItem(ACollection), FOwnerSystem(DialogueSystem()) {}

// Asks the system to clear every item link to this character; while the system is being destroyed
// the request returns at once.
TNorvaleDialogueCharacter::~TNorvaleDialogueCharacter() {
  if (FOwnerSystem) FOwnerSystem->UnrefCharacter(this);
}

void TNorvaleDialogueCharacter::Assign(rtl::TPersistent* ASource) {
  inherited::Assign(ASource);
  if (auto* source = dynamic_cast<TNorvaleDialogueCharacter*>(ASource)) FName = source->FName;
}

// --- Collections ---------------------------------------------------------------------------

TNorvaleDialogueSystemCollection::TNorvaleDialogueSystemCollection(rtl::TPersistent* AOwner,
                                                                   rtl::TCollectionItemClass AItemClass)
    : rtl::TOwnedCollection(AOwner, AItemClass) {}

// Whatever GetOwner returns, cast to a system; nullptr for any other owner.
TNorvaleDialogueSystem* TNorvaleDialogueSystemCollection::DialogueSystem() const {
  return dynamic_cast<TNorvaleDialogueSystem*>(const_cast<TNorvaleDialogueSystemCollection*>(this)->GetOwner());
}

TNorvaleDialogueCollection::TNorvaleDialogueCollection(rtl::TPersistent* AOwner)
    : TNorvaleDialogueSystemCollection(AOwner, TNorvaleDialogue::StaticClass()) {}

TNorvaleDialogueCustomCollection::TNorvaleDialogueCustomCollection(rtl::TPersistent* AOwner,
                                                                   rtl::TCollectionItemClass AItemClass)
    : TNorvaleDialogueSystemCollection(AOwner, AItemClass) {}

// The owner cast to a dialogue. An event collection is owned by an item, so it gets nullptr here.
TNorvaleDialogue* TNorvaleDialogueCustomCollection::Dialogue() const {
  return dynamic_cast<TNorvaleDialogue*>(const_cast<TNorvaleDialogueCustomCollection*>(this)->GetOwner());
}

TNorvaleDialogueSystem* TNorvaleDialogueCustomCollection::DialogueSystem() const {
  TNorvaleDialogue* dialogue = Dialogue();
  return dialogue ? dialogue->DialogueSystem() : nullptr;
}

TNorvaleDialogueCharacterCollection::TNorvaleDialogueCharacterCollection(rtl::TPersistent* AOwner)
    : TNorvaleDialogueCustomCollection(AOwner, TNorvaleDialogueCharacter::StaticClass()) {}

TNorvaleDialogueItemCollection::TNorvaleDialogueItemCollection(rtl::TPersistent* AOwner)
    : TNorvaleDialogueCustomCollection(AOwner, TNorvaleDialogueItem::StaticClass()) {}

// The owning dialogue or item, or nullptr for any other owner.
TNorvaleDialogueParentItem* TNorvaleDialogueItemCollection::Parent() const {
  return dynamic_cast<TNorvaleDialogueParentItem*>(const_cast<TNorvaleDialogueItemCollection*>(this)->GetOwner());
}

// Walks up: a dialogue owner is the answer, and an item owner recurses through that item's own
// collection. Any other owner throws, unlike the other lookups, which return nullptr.
TNorvaleDialogue* TNorvaleDialogueItemCollection::Dialogue() const {
  TNorvaleDialogueParentItem* parent = Parent();
  if (auto* dialogue = dynamic_cast<TNorvaleDialogue*>(parent)) return dialogue;
  if (auto* item = dynamic_cast<TNorvaleDialogueItem*>(parent)) return item->Dialogue();
  throw rtl::Exception("invalid owner of TNorvaleDialogueItem - GetDialogue() failed");
}

// Delegates to the parent's DialogueSystem, which asks its own collection in turn, until the
// dialogue collection maps its owner to the system.
TNorvaleDialogueSystem* TNorvaleDialogueItemCollection::DialogueSystem() const {
  TNorvaleDialogueParentItem* parent = Parent();
  if (dynamic_cast<TNorvaleDialogue*>(parent) || dynamic_cast<TNorvaleDialogueItem*>(parent))
    return parent->DialogueSystem();
  throw rtl::Exception("invalid owner of TNorvaleDialogueItem - GetDialogueSystem() failed");
}

TNorvaleDialogueItemEventCollection::TNorvaleDialogueItemEventCollection(rtl::TPersistent* AOwner)
    : TNorvaleDialogueCustomCollection(AOwner, TNorvaleDialogueItemEvent::StaticClass()) {}

// The item that owns this collection; Dialogue below climbs from it.
TNorvaleDialogueItem* TNorvaleDialogueItemEventCollection::DialogueItem() const {
  return dynamic_cast<TNorvaleDialogueItem*>(const_cast<TNorvaleDialogueItemEventCollection*>(this)->GetOwner());
}

TNorvaleDialogue* TNorvaleDialogueItemEventCollection::Dialogue() const {
  TNorvaleDialogueItem* item = DialogueItem();
  return item ? item->Dialogue() : nullptr;
}

// --- System --------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleDialogueSystem) {
  using S = TNorvaleDialogueSystem;
  return {
      Prop("Id", &S::Id, &S::SetId),
      Prop("Language", &S::Language, &S::SetLanguage).Default(0),
      Prop("Dialogues", &S::Dialogues, &S::SetDialogues),
  };
}

// The system owns its dialogue collection and variable map, and gets a generated Id like the
// items' generated idents.
TNorvaleDialogueSystem::TNorvaleDialogueSystem(rtl::TComponent* AOwner)
    : rtl::TComponent(AOwner),
      FId(NewIdent(this)),
      FDialogues(rtl::Create<TNorvaleDialogueCollection>(this)),
      FVariables(rtl::Create<TNorvaleDialogueVariables>()) {}

TNorvaleDialogueSystem::~TNorvaleDialogueSystem() {
  // Characters freed with their dialogues need not unreference items that go with them.
  FDestroying = true;
  FDialogues.reset();
}

// Dialogues are appended as clones without clearing the existing ones, and variables are merged.
// Every event handler is copied, so the copy calls the same callbacks.
void TNorvaleDialogueSystem::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleDialogueSystem*>(ASource);
  if (!source) return inherited::Assign(ASource);
  FId = source->FId;
  FLanguage = source->FLanguage;
  for (int i = 0; i < source->FDialogues->Count(); ++i) source->FDialogues->Items(i)->Clone(FDialogues.get());
  for (const auto& pair : *source->FVariables) FVariables->AddOrSetValue(pair.Key, pair.Value);
  OnBeginDialogueItemEvent = source->OnBeginDialogueItemEvent;
  OnEndDialogueItemEvent = source->OnEndDialogueItemEvent;
  OnBeginDialogueItem = source->OnBeginDialogueItem;
  OnEndDialogueItem = source->OnEndDialogueItem;
  OnStartDialogue = source->OnStartDialogue;
  OnStopDialogue = source->OnStopDialogue;
  OnPauseDialogue = source->OnPauseDialogue;
  OnSkippedDialogue = source->OnSkippedDialogue;
  OnSkipAvailability = source->OnSkipAvailability;
  OnBeginItemTimeout = source->OnBeginItemTimeout;
  OnEndItemTimeout = source->OnEndItemTimeout;
}

void TNorvaleDialogueSystem::SetDialogues(TNorvaleDialogueCollection* AValue) {
  if (AValue && AValue != FDialogues.get()) FDialogues->Assign(AValue);
}

// Names an object that an event's Scope text can select; an existing name is replaced.
void TNorvaleDialogueSystem::AddVariable(const std::string& AName, rtl::TObject* AObject) {
  FVariables->AddOrSetValue(AName, AObject);
}

void TNorvaleDialogueSystem::RemoveVariable(const std::string& AName) { FVariables->Remove(AName); }

rtl::TObject* TNorvaleDialogueSystem::GetVariable(const std::string& AName) const {
  rtl::TObject* object = nullptr;
  FVariables->TryGetValue(AName, object);
  return object;
}

// Uses a short-lived reader. Existing dialogues stay, so ClearDialogues first gives a fresh load.
void TNorvaleDialogueSystem::LoadFromStream(rtl::TStream* AStream) {
  TNorvaleDialogueReader reader;
  reader.AddFromStream(AStream, this);
}

void TNorvaleDialogueSystem::LoadFromFile(const std::string& AFileName) {
  TNorvaleDialogueReader reader;
  reader.AddFromFile(AFileName, this);
}

// Uses a short-lived writer.
void TNorvaleDialogueSystem::SaveToStream(rtl::TStream* AStream) {
  TNorvaleDialogueWriter writer;
  writer.SaveToStream(this, AStream);
}

void TNorvaleDialogueSystem::SaveToFile(const std::string& AFileName) {
  TNorvaleDialogueWriter writer;
  writer.SaveToFile(this, AFileName);
}

void TNorvaleDialogueSystem::ClearVariables() { FVariables->Clear(); }

void TNorvaleDialogueSystem::ClearDialogues() { FDialogues->Clear(); }

// Clears Id, dialogues and variables. Language and the event handlers stay.
void TNorvaleDialogueSystem::ClearAll() {
  FId.clear();
  ClearDialogues();
  ClearVariables();
}

// Passes a dying character on to every dialogue and so to every item in the system. Skipped while
// the system is being destroyed or has no dialogue collection.
void TNorvaleDialogueSystem::UnrefCharacter(TNorvaleDialogueCharacter* ACharacter) {
  if (FDestroying || !FDialogues) return;
  for (int i = 0; i < FDialogues->Count(); ++i) FDialogues->Items(i)->UnrefCharacter(ACharacter);
}

// A new system owned by AOwner and filled through Assign, handlers included.
TNorvaleDialogueSystem* TNorvaleDialogueSystem::Clone(rtl::TComponent* AOwner) {
  auto* copy = rtl::Create<TNorvaleDialogueSystem>(AOwner);
  copy->Assign(this);
  return copy;
}

// Searches the top-level dialogues by Ident and returns the first match or nullptr.
TNorvaleDialogue* TNorvaleDialogueSystem::FindDialogue(const std::string& AId) const {
  for (int i = 0; i < FDialogues->Count(); ++i)
    if (FDialogues->Items(i)->Ident() == AId) return FDialogues->Items(i);
  return nullptr;
}

}  // namespace Norvale
