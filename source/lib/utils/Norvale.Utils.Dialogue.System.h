// Branching conversations: a system holds dialogues; a dialogue holds characters and a tree
// of items (questions, answers, flow lines, references); items carry texts per language, a
// display time and events. The system drives a dialogue from item to item and reports what
// happens through its handlers. Everything runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Norvale.Utils.Dialogue.Types.h"
#include "Norvale.Utils.Language.h"
#include "Norvale.Utils.Parameters.h"
#include "fmx/Types.h"
#include "fmx/Types2D.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Streams.h"
#include "rtl/Value.h"

namespace Norvale {

// Forward declarations let the collections, items and system refer to one another by pointer
// before their classes are defined below.
class TNorvaleDialogueSystem;
class TNorvaleDialogue;
class TNorvaleDialogueItem;
class TNorvaleDialogueItemEvent;
class TNorvaleDialogueCharacter;
class TNorvaleDialogueItemCollection;
class TNorvaleDialogueCharacterCollection;
class TNorvaleDialogueItemEventCollection;
class TNorvaleDialogueCollection;

using TNorvaleDialogueItemList = std::vector<TNorvaleDialogueItem*>;

using TOnBeginDialogueItemEvent =
    std::function<void(TNorvaleDialogueItemEvent* AEvent, rtl::TObject* AScope, bool& AHandled)>;
using TOnEndDialogueItemEvent = std::function<void(TNorvaleDialogueItemEvent* AEvent, rtl::TObject* AScope)>;
using TOnBeginDialogueItem = std::function<void(TNorvaleDialogueItem* AItem, const TNorvaleDialogueItemList& AItems)>;
using TOnEndDialogueItem = std::function<void(TNorvaleDialogueItem* AItem)>;
using TOnStartDialogue = std::function<void(TNorvaleDialogue* ADialogue, const TNorvaleDialogueItemList& AItems)>;
using TOnStopDialogue = std::function<void(TNorvaleDialogue* ADialogue)>;
using TOnPauseDialogue = std::function<void(TNorvaleDialogue* ADialogue)>;
using TOnSkippedDialogue =
    std::function<void(TNorvaleDialogue* ADialogue, TNorvaleDialogueItem* ABeginItem, TNorvaleDialogueItem* AEndItem)>;
using TOnSkipAvailability =
    std::function<void(TNorvaleDialogue* ADialogue, TNorvaleDialogueItem* AItem, bool AIsAvailable)>;
using TOnBeginItemTimeout = std::function<void(TNorvaleDialogueItem* AItem, rtl::Integer ATime)>;
using TOnEndItemTimeout = std::function<void(TNorvaleDialogueItem* AItem)>;

// Name to object; the objects are not owned.
class TNorvaleDialogueVariables : public rtl::TObject, public rtl::TDictionary<std::string, rtl::TObject*> {
  NV_CLASS(TNorvaleDialogueVariables, rtl::TObject)
 public:
  void Assign(const TNorvaleDialogueVariables* ASource);
};

// Parameter map of one dialogue node; it adds no members to TNorvaleParametersMap, only its own
// class identity through NV_CLASS.
class TNorvaleDialogueParameters : public TNorvaleParametersMap {
  NV_CLASS(TNorvaleDialogueParameters, TNorvaleParametersMap)
};

// Common base of dialogues, items, events and characters: an identifier, an enabled flag, a
// position and a pointer to a UI element. The writer saves Ident, Position and Enabled; UIElement
// is not part of the saved file.
class TNorvaleDialogueCustomItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleDialogueCustomItem, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleDialogueCustomItem)
 public:
  explicit TNorvaleDialogueCustomItem(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  void DefineProperties(rtl::TFiler* AFiler) override;

  const std::string& Ident() const { return FIdent; }
  void SetIdent(const std::string& AValue) { FIdent = AValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  rtl::TObject* UIElement() const { return FUIElement; }
  void SetUIElement(rtl::TObject* AValue) { FUIElement = AValue; }
  const fmx::TPointF& Position() const { return FPosition; }
  void SetPosition(const fmx::TPointF& AValue) { FPosition = AValue; }
  virtual TNorvaleDialogueSystem* DialogueSystem() const;
  // A new object of the same class in ACollection, assigned from this one.
  virtual TNorvaleDialogueCustomItem* Clone(rtl::TCollection* ACollection);

 private:
  std::string FIdent;
  // Defaults to true; the writer only emits enabled="false", so an absent attribute stands for
  // this default.
  bool FEnabled = true;
  // The setter only stores the pointer and takes no ownership; it is nullptr when nothing is
  // attached.
  rtl::TObject* FUIElement = nullptr;
  // Saved by the writer as X and Y joined by ';', in en-US number format.
  fmx::TPointF FPosition;
};

// Adds a named parameter map to a node; dialogues and items (through TNorvaleDialogueParentItem),
// events and characters inherit it, and the writer saves it as a params element.
class TNorvaleDialogueParameterizedItem : public TNorvaleDialogueCustomItem {
  NV_CLASS(TNorvaleDialogueParameterizedItem, TNorvaleDialogueCustomItem)
 public:
  explicit TNorvaleDialogueParameterizedItem(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  void DefineProperties(rtl::TFiler* AFiler) override;
  TNorvaleDialogueParameters* Parameters() const { return FParameters.get(); }
  void AddParameter(const std::string& AName, const rtl::TValue& AValue);
  rtl::TValue GetParameter(const std::string& AName) const;
  void RemoveParameter(const std::string& AName);

 private:
  // Owned by the node and exposed through Parameters(); the writer reads it as key/value pairs.
  rtl::TOwned<TNorvaleDialogueParameters> FParameters;
};

// Node that owns a child item collection, shared by TNorvaleDialogue (the tree root) and
// TNorvaleDialogueItem (inner nodes), which is how a tree of any depth is built.
class TNorvaleDialogueParentItem : public TNorvaleDialogueParameterizedItem {
  NV_CLASS(TNorvaleDialogueParentItem, TNorvaleDialogueParameterizedItem)
  NV_PUBLISHED_DECL(TNorvaleDialogueParentItem)
 public:
  explicit TNorvaleDialogueParentItem(rtl::TCollection* ACollection);
  ~TNorvaleDialogueParentItem() override;
  void Assign(rtl::TPersistent* ASource) override;
  TNorvaleDialogueItemCollection* Items() const { return FItems.get(); }
  // Copies the given collection.
  void SetItems(TNorvaleDialogueItemCollection* AValue);
  TNorvaleDialogueItemList GetAvailableItems() const;
  void ClearItems();
  // Depth first: this node when it is an item with that Ident, then each child's subtree.
  TNorvaleDialogueItem* FindItem(const std::string& AId) const;
  int FindItemIndex(const std::string& AId) const;
  // Virtual so TNorvaleDialogueItem can override it; that class keeps a FCharacterRef pointer to a
  // character next to its FCharacter text.
  virtual void UnrefCharacter(TNorvaleDialogueCharacter* ACharacter);

 protected:
  // Protected so the dialogue and item subclasses can work on the children directly; its entries
  // are TNorvaleDialogueItem objects.
  rtl::TOwned<TNorvaleDialogueItemCollection> FItems;
};

// Root of one conversation: owns the characters and the top-level items, and keeps the run state
// (current item, started, paused) that Start, Stop, Pause, Skip and StartItem act on.
class TNorvaleDialogue : public TNorvaleDialogueParentItem {
  NV_CLASS(TNorvaleDialogue, TNorvaleDialogueParentItem)
  NV_PUBLISHED_DECL(TNorvaleDialogue)
 public:
  explicit TNorvaleDialogue(rtl::TCollection* ACollection);
  ~TNorvaleDialogue() override;
  void Assign(rtl::TPersistent* ASource) override;

  TNorvaleDialogueCharacterCollection* Characters() const { return FCharacters.get(); }
  void SetCharacters(TNorvaleDialogueCharacterCollection* AValue);
  TNorvaleDialogueItem* CurrentItem() const { return FCurrentItem; }
  // Plain setter: it only stores the pointer and starts or stops nothing.
  void SetCurrentItem(TNorvaleDialogueItem* AValue) { FCurrentItem = AValue; }
  bool Started() const { return FStarted; }
  bool Paused() const { return FPaused; }

  virtual void Start();
  virtual void Stop();
  virtual void Pause();
  virtual void Skip(bool ASingleSkip);
  virtual void StartItem(TNorvaleDialogueItem* AItem);
  virtual void SelectItem(TNorvaleDialogueItem* AItem);
  virtual TNorvaleDialogueCharacter* FindCharacterById(const std::string& AId) const;
  virtual TNorvaleDialogueCharacter* FindCharacterByName(const std::string& AName) const;

  // How deeply StartItem may nest through events (redirects starting items).
  static constexpr int MaxStartDepth = 64;

 private:
  // Owned list of the characters that this dialogue's items name through their character text.
  rtl::TOwned<TNorvaleDialogueCharacterCollection> FCharacters;
  // Raw pointer with no ownership; it starts as nullptr.
  TNorvaleDialogueItem* FCurrentItem = nullptr;
  bool FStarted = false;
  bool FPaused = false;
  TNorvaleDialogueItemList FPausedItems;
  // How deeply StartItem calls are currently nested, the value held against MaxStartDepth.
  int FStartDepth = 0;
};

// Tree node whose Kind says what it is; it owns its texts per language, its events and a timer,
// and can name another item through Reference.
class TNorvaleDialogueItem : public TNorvaleDialogueParentItem {
  NV_CLASS(TNorvaleDialogueItem, TNorvaleDialogueParentItem)
  NV_PUBLISHED_DECL(TNorvaleDialogueItem)
 public:
  explicit TNorvaleDialogueItem(rtl::TCollection* ACollection);
  ~TNorvaleDialogueItem() override;
  void Assign(rtl::TPersistent* ASource) override;
  void DefineProperties(rtl::TFiler* AFiler) override;

  TNorvaleDialogueItemKind Kind() const { return FKind; }
  void SetKind(TNorvaleDialogueItemKind AValue) { FKind = AValue; }
  std::string DisplayName() const override { return FDisplayName; }
  void SetDisplayName(const std::string& AValue) override { FDisplayName = AValue; }
  // The writer saves this as the ref attribute, and only when Kind is Reference.
  const std::string& Reference() const { return FReference; }
  void SetReference(const std::string& AValue) { FReference = AValue; }
  // 0 by default; the writer saves it only when greater than zero, so zero and negative values
  // leave no display-time attribute.
  rtl::Integer DisplayTime() const { return FDisplayTime; }
  void SetDisplayTime(rtl::Integer AValue) { FDisplayTime = AValue; }
  TNorvaleLanguageMap* Text() const { return FText.get(); }
  TNorvaleDialogueItemEventCollection* Events() const { return FEvents.get(); }
  void SetEvents(TNorvaleDialogueItemEventCollection* AValue);
  bool Started() const { return FStarted; }
  // Owned timer; DoOnExecTimer takes a sender argument, the shape of a timer notify handler.
  fmx::TTimer* Timer() const { return FTimer.get(); }
  TNorvaleDialogueParentItem* Parent() const { return GetParent(); }
  TNorvaleDialogue* Dialogue() const { return GetDialogue(); }
  // DisplayName, else the character's name, else the class name.
  std::string GetDisplayName() const;

  virtual TNorvaleDialogueParentItem* GetParent() const;
  virtual TNorvaleDialogue* GetDialogue() const;
  virtual TNorvaleDialogueCharacter* GetCharacterRef();
  virtual void SetCharacterRef(TNorvaleDialogueCharacter* AValue);
  // The character as text, kept apart from the FCharacterRef pointer; the writer saves this text,
  // not the pointer.
  virtual const std::string& GetCharacter() const { return FCharacter; }
  virtual void SetCharacter(const std::string& AValue);
  virtual void DoOnExecTimer(rtl::TObject* ASender);
  virtual std::vector<TNorvaleDialogueItemEvent*> GetAvailableEvents(TNorvaleDialogueEventTrigger ATrigger) const;
  virtual TNorvaleDialogueItemEvent* FindEventById(const std::string& AId) const;
  virtual std::string GetCurrentText() const;
  virtual void Start();
  virtual void Stop(bool ADeep);
  virtual void StopItems(TNorvaleDialogueItemKind AKind);
  virtual void StopEvents();
  void UnrefCharacter(TNorvaleDialogueCharacter* ACharacter) override;

 private:
  // TNorvaleDialogue calls the private ExecuteEvents, so it is declared a friend.
  friend class TNorvaleDialogue;
  void ExecuteEvents(TNorvaleDialogueEventTrigger ATrigger);

  // New items are Flow items, which the file stores as the text "flow".
  TNorvaleDialogueItemKind FKind = TNorvaleDialogueItemKind::Flow;
  std::string FDisplayName;
  std::string FReference;
  rtl::Integer FDisplayTime = 0;
  // Owned text per language; the writer saves it as a text element only when it is not empty.
  rtl::TOwned<TNorvaleLanguageMap> FText;
  rtl::TOwned<TNorvaleDialogueItemEventCollection> FEvents;
  std::string FCharacter;
  // Character pointer kept next to the FCharacter text; not owned, since characters belong to the
  // dialogue's character collection.
  TNorvaleDialogueCharacter* FCharacterRef = nullptr;
  bool FStarted = false;
  // Owned by the item, so the timer is released together with the item.
  rtl::TOwned<fmx::TTimer> FTimer;
};

// Action attached to an item and fired by its Trigger (begin, end or timeout); it may name another
// event through OwnerEvent, act on a Scope, carry Data per language and repeat by Iterations.
class TNorvaleDialogueItemEvent : public TNorvaleDialogueParameterizedItem {
  NV_CLASS(TNorvaleDialogueItemEvent, TNorvaleDialogueParameterizedItem)
  NV_PUBLISHED_DECL(TNorvaleDialogueItemEvent)
 public:
  explicit TNorvaleDialogueItemEvent(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  void DefineProperties(rtl::TFiler* AFiler) override;

  // The writer omits the owner attribute when this is empty.
  const std::string& OwnerEvent() const { return FOwnerEvent; }
  void SetOwnerEvent(const std::string& AValue) { FOwnerEvent = AValue; }
  TNorvaleDialogueEventKind Kind() const { return FKind; }
  void SetKind(TNorvaleDialogueEventKind AValue) { FKind = AValue; }
  TNorvaleDialogueEventTrigger Trigger() const { return FTrigger; }
  void SetTrigger(TNorvaleDialogueEventTrigger AValue) { FTrigger = AValue; }
  const std::string& Scope() const { return FScope; }
  void SetScope(const std::string& AValue) { FScope = AValue; }
  TNorvaleLanguageMap* Data() const { return FData.get(); }
  rtl::Integer Iterations() const { return FIterations; }
  void SetIterations(rtl::Integer AValue) { FIterations = AValue; }
  rtl::Integer IterationCount() const { return FIterationCount; }
  void SetIterationCount(rtl::Integer AValue) { FIterationCount = AValue; }
  TNorvaleDialogueItem* DialogueItem() const;
  std::string GetCurrentData() const;

  virtual void Execute();

 private:
  std::string FOwnerEvent;
  TNorvaleDialogueEventKind FKind = TNorvaleDialogueEventKind::Misc;
  // New events fire on begin by default; Undefined is also allowed and the writer saves it as
  // "undefined".
  TNorvaleDialogueEventTrigger FTrigger = TNorvaleDialogueEventTrigger::OnBegin;
  std::string FScope;
  rtl::TOwned<TNorvaleLanguageMap> FData;
  // Configured repeat count, saved only when greater than zero; IterationCount next to it is a
  // separate counter with its own setter and is not saved.
  rtl::Integer FIterations = 0;
  rtl::Integer FIterationCount = 0;
};

// A speaker in a dialogue, with a name and parameters, held in the dialogue's character
// collection.
class TNorvaleDialogueCharacter : public TNorvaleDialogueParameterizedItem {
  NV_CLASS(TNorvaleDialogueCharacter, TNorvaleDialogueParameterizedItem)
  NV_PUBLISHED_DECL(TNorvaleDialogueCharacter)
 public:
  explicit TNorvaleDialogueCharacter(rtl::TCollection* ACollection);
  ~TNorvaleDialogueCharacter() override;
  void Assign(rtl::TPersistent* ASource) override;
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AValue) { FName = AValue; }

 private:
  std::string FName;
  // Captured at creation: the destructor must not walk owners that are half destroyed.
  TNorvaleDialogueSystem* FOwnerSystem = nullptr;
};

// --- Collections ---------------------------------------------------------------------------

class TNorvaleDialogueSystemCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleDialogueSystemCollection, rtl::TOwnedCollection)
 public:
  TNorvaleDialogueSystemCollection(rtl::TPersistent* AOwner, rtl::TCollectionItemClass AItemClass);
  virtual TNorvaleDialogueSystem* DialogueSystem() const;
};

// Typed view of dialogues: Add and Items cast without a check, so every entry must be a
// TNorvaleDialogue.
class TNorvaleDialogueCollection : public TNorvaleDialogueSystemCollection {
  NV_CLASS(TNorvaleDialogueCollection, TNorvaleDialogueSystemCollection)
 public:
  explicit TNorvaleDialogueCollection(rtl::TPersistent* AOwner);
  TNorvaleDialogue* Add() { return static_cast<TNorvaleDialogue*>(TCollection::Add()); }
  TNorvaleDialogue* Items(int AIndex) const { return static_cast<TNorvaleDialogue*>(TCollection::Items(AIndex)); }
};

// Base for collections owned by something inside a dialogue, adding a way to reach that dialogue.
class TNorvaleDialogueCustomCollection : public TNorvaleDialogueSystemCollection {
  NV_CLASS(TNorvaleDialogueCustomCollection, TNorvaleDialogueSystemCollection)
 public:
  TNorvaleDialogueCustomCollection(rtl::TPersistent* AOwner, rtl::TCollectionItemClass AItemClass);
  virtual TNorvaleDialogue* Dialogue() const;
  TNorvaleDialogueSystem* DialogueSystem() const override;
};

// Characters of one dialogue; the same unchecked casts require every entry to be a
// TNorvaleDialogueCharacter.
class TNorvaleDialogueCharacterCollection : public TNorvaleDialogueCustomCollection {
  NV_CLASS(TNorvaleDialogueCharacterCollection, TNorvaleDialogueCustomCollection)
 public:
  explicit TNorvaleDialogueCharacterCollection(rtl::TPersistent* AOwner);
  TNorvaleDialogueCharacter* Add() { return static_cast<TNorvaleDialogueCharacter*>(TCollection::Add()); }
  TNorvaleDialogueCharacter* Items(int AIndex) const {
    return static_cast<TNorvaleDialogueCharacter*>(TCollection::Items(AIndex));
  }
};

// Child items of a dialogue or of an item, both of which are TNorvaleDialogueParentItem; the
// unchecked casts require TNorvaleDialogueItem entries.
class TNorvaleDialogueItemCollection : public TNorvaleDialogueCustomCollection {
  NV_CLASS(TNorvaleDialogueItemCollection, TNorvaleDialogueCustomCollection)
 public:
  explicit TNorvaleDialogueItemCollection(rtl::TPersistent* AOwner);
  // The dialogue or item that owns the collection.
  TNorvaleDialogueParentItem* Parent() const;
  // Both raise for an owner that is neither a dialogue nor an item.
  TNorvaleDialogue* Dialogue() const override;
  TNorvaleDialogueSystem* DialogueSystem() const override;
  TNorvaleDialogueItem* Add() { return static_cast<TNorvaleDialogueItem*>(TCollection::Add()); }
  TNorvaleDialogueItem* Items(int AIndex) const {
    return static_cast<TNorvaleDialogueItem*>(TCollection::Items(AIndex));
  }
};

// Events of one dialogue item, reached through TNorvaleDialogueItem::Events(); entries must be
// TNorvaleDialogueItemEvent.
class TNorvaleDialogueItemEventCollection : public TNorvaleDialogueCustomCollection {
  NV_CLASS(TNorvaleDialogueItemEventCollection, TNorvaleDialogueCustomCollection)
 public:
  explicit TNorvaleDialogueItemEventCollection(rtl::TPersistent* AOwner);
  TNorvaleDialogueItem* DialogueItem() const;
  TNorvaleDialogue* Dialogue() const override;
  TNorvaleDialogueItemEvent* Add() { return static_cast<TNorvaleDialogueItemEvent*>(TCollection::Add()); }
  TNorvaleDialogueItemEvent* Items(int AIndex) const {
    return static_cast<TNorvaleDialogueItemEvent*>(TCollection::Items(AIndex));
  }
};

// --- System --------------------------------------------------------------------------------

class TNorvaleDialogueSystem : public rtl::TComponent {
  NV_CLASS(TNorvaleDialogueSystem, rtl::TComponent)
  NV_PUBLISHED_DECL(TNorvaleDialogueSystem)
 public:
  explicit TNorvaleDialogueSystem(rtl::TComponent* AOwner);
  ~TNorvaleDialogueSystem() override;
  void Assign(rtl::TPersistent* ASource) override;

  const std::string& Id() const { return FId; }
  void SetId(const std::string& AValue) { FId = AValue; }
  // Index of the language in use; LanguageName and SetLanguageName convert between this index and
  // a language code, and the writer saves the code as default-lang.
  rtl::Integer Language() const { return FLanguage; }
  void SetLanguage(rtl::Integer AValue) { FLanguage = AValue; }
  std::string LanguageName() const { return LanguageIndexToCode(FLanguage); }
  void SetLanguageName(const std::string& AValue) { FLanguage = LanguageCodeToIndex(AValue); }
  TNorvaleDialogueCollection* Dialogues() const { return FDialogues.get(); }
  void SetDialogues(TNorvaleDialogueCollection* AValue);
  TNorvaleDialogueVariables* Variables() const { return FVariables.get(); }

  virtual void AddVariable(const std::string& AName, rtl::TObject* AObject);
  virtual void RemoveVariable(const std::string& AName);
  virtual rtl::TObject* GetVariable(const std::string& AName) const;
  virtual void LoadFromStream(rtl::TStream* AStream);
  virtual void LoadFromFile(const std::string& AFileName);
  virtual void SaveToStream(rtl::TStream* AStream);
  virtual void SaveToFile(const std::string& AFileName);
  virtual void ClearVariables();
  virtual void ClearDialogues();
  virtual void ClearAll();
  virtual void UnrefCharacter(TNorvaleDialogueCharacter* ACharacter);
  TNorvaleDialogueSystem* Clone(rtl::TComponent* AOwner);
  TNorvaleDialogue* FindDialogue(const std::string& AId) const;

  // Handlers are plain std::function fields; OnBeginDialogueItemEvent passes AHandled by reference
  // so a handler can mark the event as handled.
  TOnBeginDialogueItemEvent OnBeginDialogueItemEvent;
  TOnEndDialogueItemEvent OnEndDialogueItemEvent;
  TOnBeginDialogueItem OnBeginDialogueItem;
  TOnEndDialogueItem OnEndDialogueItem;
  TOnStartDialogue OnStartDialogue;
  TOnStopDialogue OnStopDialogue;
  TOnPauseDialogue OnPauseDialogue;
  TOnSkippedDialogue OnSkippedDialogue;
  // Reports for a given item whether skipping is possible, through AIsAvailable.
  TOnSkipAvailability OnSkipAvailability;
  // Also passes a time value, ATime, for the item whose timeout begins.
  TOnBeginItemTimeout OnBeginItemTimeout;
  TOnEndItemTimeout OnEndItemTimeout;

 private:
  std::string FId;
  rtl::Integer FLanguage = 0;
  rtl::TOwned<TNorvaleDialogueCollection> FDialogues;
  rtl::TOwned<TNorvaleDialogueVariables> FVariables;
  bool FDestroying = false;
};

}  // namespace Norvale
