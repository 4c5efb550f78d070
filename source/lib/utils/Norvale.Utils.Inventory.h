// A game inventory: groups, item templates (what can be owned), collected items (what is
// owned), manufacturers that turn ingredients into results over time on framework timers,
// and visual items with the images and model file that show items. It saves itself as an
// XML "inventory" file and in component streams.
//
// Everything here is used from the main thread; the per-object monitors guard against
// re-entry on that thread (an event handler calling back in), not against other threads.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Norvale.Utils.Language.h"
#include "Norvale.Utils.Parameters.h"
#include "Norvale.Xml.Node.h"
#include "fmx/Bitmaps.h"
#include "fmx/ImgList.h"
#include "fmx/IntRect.h"
#include "fmx/Types.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Streams.h"
#include "rtl/Value.h"

namespace Norvale {

// Models a game inventory in which every item carries an id, an enabled flag, a name map and a
// free data value; templates, collected items, groups and manufacturers all derive from that base
// and live in typed owned collections held by the TNorvaleInventory component. Templates,
// collected items and list entries point to templates (and templates to a group) by raw pointer,
// so the collections own everything and the pointers only borrow. XML loading records those
// references by id in a TNorvaleInventoryLoadingCache and fills them in Resolve; component streams
// queue TLateResolve entries that Loaded fills. A manufacturer owns the processes it starts; each
// process owns a framework timer and the items it consumed, and reports through the manufacturer's
// OnNotify and OnProduced events. Timers and processes given up during their own tick are parked
// in FRetiredTimers and FFinishedProcesses rather than destroyed at once.
enum class TNorvaleInventoryCollectState { None, Allowed, Collected, QuantityExceeded, Disabled, NotFound, Missing };
// The name strings follow the enumerators in declaration order, so a value added to the enum needs
// its name at the same position here.
NV_ENUM_INFO(TNorvaleInventoryCollectState, "TNorvaleInventoryCollectState", "None", "Allowed", "Collected",
             "QuantityExceeded", "Disabled", "NotFound", "Missing")
enum class TManufacturingProcessKind { NewItem, Upgrading, Downgrading };
// Same rule as above: one name per enumerator, in enumerator order.
NV_ENUM_INFO(TManufacturingProcessKind, "TManufacturingProcessKind", "NewItem", "Upgrading", "Downgrading")
enum class TManufacturingNotificationType { mntStarted, mntPaused, mntAborted, mntCompleted, mntProcessing };
// The names keep the mnt prefix of the enumerators exactly, in enumerator order.
NV_ENUM_INFO(TManufacturingNotificationType, "TManufacturingNotificationType", "mntStarted", "mntPaused",
             "mntAborted", "mntCompleted", "mntProcessing")

// What happened to a collected item: cnAdded (new), cnExtracted (a pooled quantity went
// down), cnRemoved (the item leaves).
using TInventoryItemAction = rtl::Generics::TCollectionNotification;

// Forward declarations let the classes below point at each other before their definitions: an
// entry or collected item names its template, a template names its group, and a process names its
// manufacturer.
class TNorvaleInventory;
class TNorvaleInventoryCollectable;
class TNorvaleInventoryGroup;
class TNorvaleInventoryItemTemplate;
class TNorvaleInventoryManufacturer;
class TNorvaleInventoryManufacturingProcess;
class TNorvaleInventoryVisualItem;
class TNorvaleInventoryLoadingCache;
class TNorvaleInventoryCollectablesCollection;

using TNorvaleInventoryItemList = std::vector<TNorvaleInventoryCollectable*>;

using TOnInventoryItemNotify =
    std::function<void(TNorvaleInventory* AInventory, TNorvaleInventoryCollectable* AItem, TInventoryItemAction AAction)>;
using TOnInventoryAddManufacturing =
    std::function<void(TNorvaleInventory* AInventory, TNorvaleInventoryManufacturingProcess* AProcess)>;
using TOnInventoryLoadResource =
    std::function<void(TNorvaleInventory* AInventory, rtl::Integer AResIdx, const std::string& AResource,
                       TNorvaleInventoryVisualItem* AItem, fmx::TBitmap* ADestBitmap)>;
using TOnManufacturingNotify =
    std::function<void(TNorvaleInventoryManufacturer* AManufacturer, TNorvaleInventoryManufacturingProcess* AProcess,
                       TManufacturingNotificationType AType)>;
using TOnManufacturingProduced =
    std::function<void(TNorvaleInventoryManufacturer* AManufacturer, TNorvaleInventoryManufacturingProcess* AProcess,
                       TNorvaleInventoryCollectable* AItem)>;
// Registers each std::function event type under its own name, one line per alias declared above.
NV_EVENT_INFO(TOnInventoryItemNotify, "TOnInventoryItemNotify")
NV_EVENT_INFO(TOnInventoryAddManufacturing, "TOnInventoryAddManufacturing")
NV_EVENT_INFO(TOnInventoryLoadResource, "TOnInventoryLoadResource")
NV_EVENT_INFO(TOnManufacturingNotify, "TOnManufacturingNotify")
NV_EVENT_INFO(TOnManufacturingProduced, "TOnManufacturingProduced")

// The name map of an item: its XML form puts the "lang" children straight into the element.
class TNorvaleInventoryLanguageMap : public TNorvaleLanguageMap {
  NV_CLASS(TNorvaleInventoryLanguageMap, TNorvaleLanguageMap)
 public:
  using TNorvaleLanguageMap::ToXml;
  // Declaring any ToXml in this class would hide every base overload; the using line above keeps
  // them callable. This overload passes an empty string and false to the inherited form.
  void ToXml(TRv_XmlElement* AParent) { ToXml(std::string(), false, AParent); }
};

// The parameters of an item, with their XML form: one "param" per pair, its "id" the name
// and its text the value's default text form.
class TNorvaleInventoryParameters : public TNorvaleParametersMap {
  // Only the XML form is added; storage and lookup come from TNorvaleParametersMap.
  NV_CLASS(TNorvaleInventoryParameters, TNorvaleParametersMap)
 public:
  void ToXml(TRv_XmlElement* AParent);
  // Empties the map; a "param" without "id" is skipped; values are the typed values of
  // their texts.
  void FromXml(TRv_XmlElement* ANode);
};

// --- Items ---------------------------------------------------------------------------------

class TNorvaleInventoryCustomItem : public rtl::TCollectionItem {
  // Base of templates, collected items, groups and manufacturers; it lives in a TCollection, which
  // Inventory() walks up from to reach the owning component.
  NV_CLASS(TNorvaleInventoryCustomItem, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryCustomItem)
 public:
  // The item joins ACollection as it is built, as every rtl::TCollectionItem does.
  explicit TNorvaleInventoryCustomItem(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  // Hook for extra stream properties beyond the published ones; subclasses override it to add
  // their own.
  void DefineProperties(rtl::TFiler* AFiler) override;

  const std::string& Id() const { return FId; }
  void SetId(const std::string& AValue) { FId = AValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  const rtl::TValue& Data() const { return FData; }
  void SetData(const rtl::TValue& AValue) { FData = AValue; }
  // The map is owned by FName and lives exactly as long as the item; callers get a borrowed
  // pointer.
  TNorvaleInventoryLanguageMap* Name() const { return FName.get(); }
  // The inventory that owns the item's collection, or nullptr.
  TNorvaleInventory* Inventory() const;

  // The element name used in files.
  virtual std::string GetIdentifier() const = 0;
  // The name in the inventory's current language ("" when there is none).
  virtual std::string GetCurrentName() const;
  // Each item class in this header overrides this pair; FromXml receives the loading cache so a
  // reference to a template that is not read yet can be recorded by id instead of looked up.
  virtual TRv_XmlElement* ToXml(TRv_XmlElement* AParent);
  virtual void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache);

 protected:
  // Writes "id", "enabled" and the "name" element; reads them back.
  TRv_XmlElement* BeginXml(TRv_XmlElement* AParent);
  // Reading side of BeginXml; the override FromXml methods call it before reading their own
  // attributes.
  void ReadCommonXml(TRv_XmlElement* ANode);

 private:
  std::string FId;
  // Owned, so the name map is destroyed with the item.
  rtl::TOwned<TNorvaleInventoryLanguageMap> FName;
  // A new item starts enabled; IsUpgradable and IsDowngradable look at this flag on the target
  // template, and Disabled is one of the collect states.
  bool FEnabled = true;
  // Free-form value for callers; nothing in this header reads it.
  rtl::TValue FData;
};

// Adds a parameters map to the custom item; templates and collected items derive from this class,
// groups and manufacturers do not and so carry no parameters.
class TNorvaleInventoryItem : public TNorvaleInventoryCustomItem {
  NV_CLASS(TNorvaleInventoryItem, TNorvaleInventoryCustomItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryItem)
 public:
  explicit TNorvaleInventoryItem(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  void DefineProperties(rtl::TFiler* AFiler) override;
  // The element name "item" is what GetIdentifier returns for plain items in files.
  std::string GetIdentifier() const override { return "item"; }

  // Borrowed pointer to the owned map; use SetParameters to replace the contents rather than
  // swapping the object.
  TNorvaleInventoryParameters* Parameters() const { return FParameters.get(); }
  // Empties the map and copies the given pairs.
  virtual void SetParameters(TNorvaleInventoryParameters* AValue);

 private:
  // Owned by the item.
  rtl::TOwned<TNorvaleInventoryParameters> FParameters;
};

// One entry of an ingredient, dependency or result list: a template and how many of it.
class TNorvaleInventoryIngredient : public rtl::TObject {
  NV_CLASS(TNorvaleInventoryIngredient, rtl::TObject)
 public:
  // With the defaults an entry has no template and a quantity of 1; entries read from XML start
  // like this and get their template later through the cache, whose AddReference accepts entries.
  TNorvaleInventoryIngredient(TNorvaleInventoryItemTemplate* ATemplate = nullptr, rtl::Integer AQuantity = 1)
      : FTemplate(ATemplate), FQuantity(AQuantity) {}
  TNorvaleInventoryItemTemplate* Template() const { return FTemplate; }
  void SetTemplate(TNorvaleInventoryItemTemplate* AValue) { FTemplate = AValue; }
  rtl::Integer Quantity() const { return FQuantity; }
  void SetQuantity(rtl::Integer AValue) { FQuantity = AValue; }
  // An "in" element with "template" (when set) and "quantity".
  virtual TRv_XmlElement* ToXml(TRv_XmlElement* AParent);
  // A missing template attribute leaves FTemplate as it was; a template given by id is handed to
  // ACache rather than looked up here.
  virtual void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache);

 private:
  // Borrowed: the template lives in the inventory's template collection, so an entry must not be
  // used after its template is gone; RemoveTemplate on the list is the way to drop such entries.
  TNorvaleInventoryItemTemplate* FTemplate = nullptr;
  rtl::Integer FQuantity = 1;
};

// An owning list of entries.
class TNorvaleInventoryCustomIngredientList : public rtl::TPersistent,
                                              public rtl::TObjectList<TNorvaleInventoryIngredient> {
  // Registered with TPersistent as its base; the TObjectList side holds and owns the entries.
  NV_CLASS(TNorvaleInventoryCustomIngredientList, rtl::TPersistent)
 public:
  TNorvaleInventoryCustomIngredientList() = default;
  // Empties the list and fills it with new entries for the same templates and quantities.
  void Assign(rtl::TPersistent* ASource) override;
  // Appends a new entry and returns it.
  TNorvaleInventoryIngredient* AddEntry(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity);
  // Removes every entry of the template.
  void RemoveTemplate(const TNorvaleInventoryItemTemplate* ATemplate);
  // One "in" per entry under AParent.
  void ToXml(TRv_XmlElement* AParent);
  // Empties the list; one new entry per element child of ANode.
  void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache);
  // "flour(2) + water(1)".
  std::string Describe() const;
};

// These three add nothing to the base; the separate types only tell ingredient, dependency and
// result lists apart in the signatures of templates and manufacturers.
class TNorvaleInventoryIngredientList : public TNorvaleInventoryCustomIngredientList {
  NV_CLASS(TNorvaleInventoryIngredientList, TNorvaleInventoryCustomIngredientList)
};
class TNorvaleInventoryDependencyList : public TNorvaleInventoryCustomIngredientList {
  NV_CLASS(TNorvaleInventoryDependencyList, TNorvaleInventoryCustomIngredientList)
};
class TNorvaleInventoryResultItemList : public TNorvaleInventoryCustomIngredientList {
  NV_CLASS(TNorvaleInventoryResultItemList, TNorvaleInventoryCustomIngredientList)
};

// What can be owned: limits, weight, pooling, a group, upgrade and downgrade links and
// dependencies; collected items point back to one of these.
class TNorvaleInventoryItemTemplate : public TNorvaleInventoryItem {
  NV_CLASS(TNorvaleInventoryItemTemplate, TNorvaleInventoryItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryItemTemplate)
 public:
  explicit TNorvaleInventoryItemTemplate(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  void DefineProperties(rtl::TFiler* AFiler) override;
  // Written as a "template" element in the inventory file.
  std::string GetIdentifier() const override { return "template"; }
  TRv_XmlElement* ToXml(TRv_XmlElement* AParent) override;
  void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) override;

  // Group, upgrade and downgrade are borrowed pointers into the inventory's collections; the
  // setters are virtual so subclasses can react to relinking.
  virtual TNorvaleInventoryGroup* Group() const { return FGroup; }
  virtual void SetGroup(TNorvaleInventoryGroup* AValue) { FGroup = AValue; }
  virtual TNorvaleInventoryItemTemplate* UpgradeItem() const { return FUpgradeItem; }
  virtual void SetUpgradeItem(TNorvaleInventoryItemTemplate* AValue) { FUpgradeItem = AValue; }
  virtual TNorvaleInventoryItemTemplate* DowngradeItem() const { return FDowngradeItem; }
  virtual void SetDowngradeItem(TNorvaleInventoryItemTemplate* AValue) { FDowngradeItem = AValue; }
  TNorvaleInventoryDependencyList* Dependency() const { return FDependency.get(); }
  // SetDependency replaces the contents of the owned list; the object returned by Dependency()
  // stays the same.
  virtual void SetDependency(TNorvaleInventoryDependencyList* AValue);
  rtl::Integer MaxQuantity() const { return FMaxQuantity; }
  void SetMaxQuantity(rtl::Integer AValue) { FMaxQuantity = AValue; }
  rtl::Single Weight() const { return FWeight; }
  void SetWeight(rtl::Single AValue) { FWeight = AValue; }
  rtl::Single MaxWeight() const { return FMaxWeight; }
  void SetMaxWeight(rtl::Single AValue) { FMaxWeight = AValue; }
  bool IsPooled() const { return FIsPooled; }
  void SetIsPooled(bool AValue) { FIsPooled = AValue; }
  rtl::Integer ImageIndex() const { return FImageIndex; }
  void SetImageIndex(rtl::Integer AValue) { FImageIndex = AValue; }

  // Collects one item of this template; the item when the state is Collected, else nullptr.
  virtual TNorvaleInventoryCollectable* Build();
  // The id overload needs the inventory to find ATemplateId among the templates; the pointer
  // overload takes the template as given.
  virtual TNorvaleInventoryIngredient* AddDependency(const std::string& ATemplateId, rtl::Integer AQuantity);
  virtual TNorvaleInventoryIngredient* AddDependency(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity);
  virtual void RemoveDependency(const std::string& ATemplateId);
  virtual void RemoveDependency(TNorvaleInventoryItemTemplate* ATemplate);
  virtual void ClearDependencies();

 private:
  // These friends reach the private fields directly, bypassing the virtual setters, which the
  // cache needs when it stores resolved upgrade and downgrade templates.
  friend class TNorvaleInventoryLoadingCache;
  friend class TNorvaleInventory;
  TNorvaleInventoryGroup* FGroup = nullptr;
  // Defaults of a new template: at most 10 items, 0.5 weight each and 5.0 in total.
  rtl::Integer FMaxQuantity = 10;
  rtl::Single FWeight = 0.5f;
  rtl::Single FMaxWeight = 5.0f;
  // Pooled by default; per TInventoryItemAction, a pooled item is one whose quantity can go down
  // (cnExtracted) without the item leaving.
  bool FIsPooled = true;
  // Owned, unlike the template pointers around it.
  rtl::TOwned<TNorvaleInventoryDependencyList> FDependency;
  // Borrowed; nullptr until set directly or filled by the loading cache after XML reading.
  TNorvaleInventoryItemTemplate* FUpgradeItem = nullptr;
  TNorvaleInventoryItemTemplate* FDowngradeItem = nullptr;
  // -1 until an image is assigned.
  rtl::Integer FImageIndex = -1;
};

// What is owned: one collected item that points back to its template and has its own quantity and
// weight.
class TNorvaleInventoryCollectable : public TNorvaleInventoryItem {
  NV_CLASS(TNorvaleInventoryCollectable, TNorvaleInventoryItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryCollectable)
 public:
  explicit TNorvaleInventoryCollectable(rtl::TCollection* ACollection);
  // Registers the ReadTemplate and WriteTemplate pair, since a template pointer cannot be streamed
  // as a published value.
  void DefineProperties(rtl::TFiler* AFiler) override;
  std::string GetIdentifier() const override { return "collectable"; }
  // Its own name, else its template's.
  std::string GetCurrentName() const override;
  TRv_XmlElement* ToXml(TRv_XmlElement* AParent) override;
  void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) override;

  // Borrowed pointer into the inventory's templates; GetCurrentName falls back to it when the item
  // has no name of its own.
  TNorvaleInventoryItemTemplate* Template() const { return FTemplate; }
  void SetTemplate(TNorvaleInventoryItemTemplate* AValue) { FTemplate = AValue; }
  // Starts at 1; for a pooled template this count grows and shrinks instead of items being added
  // and removed.
  rtl::Integer Quantity() const { return FQuantity; }
  void SetQuantity(rtl::Integer AValue) { FQuantity = AValue; }
  // Starts at 0, unlike the template's 0.5 default.
  rtl::Single Weight() const { return FWeight; }
  void SetWeight(rtl::Single AValue) { FWeight = AValue; }
  // The template has an enabled upgrade (downgrade) template.
  bool IsUpgradable() const;
  bool IsDowngradable() const;

 protected:
  // Reader and writer procedures for the template reference in component streams.
  void ReadTemplate(rtl::TReader& AReader);
  void WriteTemplate(rtl::TWriter& AWriter);

 private:
  // Direct field access for the cache when resolving FTemplate and for the inventory when
  // collecting or dropping.
  friend class TNorvaleInventoryLoadingCache;
  friend class TNorvaleInventory;
  TNorvaleInventoryItemTemplate* FTemplate = nullptr;
  rtl::Integer FQuantity = 1;
  rtl::Single FWeight = 0;
};

// A category that templates point at through Group(); it derives from the custom item, so it has
// an id, name and enabled flag but no parameters.
class TNorvaleInventoryGroup : public TNorvaleInventoryCustomItem {
  NV_CLASS(TNorvaleInventoryGroup, TNorvaleInventoryCustomItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryGroup)
 public:
  explicit TNorvaleInventoryGroup(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  std::string GetIdentifier() const override { return "group"; }
  // Writes a "group" element with the base attributes plus the two limits.
  TRv_XmlElement* ToXml(TRv_XmlElement* AParent) override;
  void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) override;

  // Both limits start at 0, unlike the template defaults of 10 and 5.0.
  rtl::Integer MaxQuantity() const { return FMaxQuantity; }
  void SetMaxQuantity(rtl::Integer AValue) { FMaxQuantity = AValue; }
  rtl::Single MaxWeight() const { return FMaxWeight; }
  void SetMaxWeight(rtl::Single AValue) { FMaxWeight = AValue; }
  // Collected items whose template belongs to this group.
  rtl::Integer CountCollectables() const;

 private:
  rtl::Integer FMaxQuantity = 0;
  rtl::Single FMaxWeight = 0;
};

// --- Manufacturing -------------------------------------------------------------------------

class TNorvaleInventoryManufacturingProcess : public rtl::TObject {
  NV_CLASS(TNorvaleInventoryManufacturingProcess, rtl::TObject)
 public:
  // AKind is fixed for the life of the process; Kind() has no setter.
  TNorvaleInventoryManufacturingProcess(TNorvaleInventoryManufacturer* AManufacturer, TManufacturingProcessKind AKind);
  ~TNorvaleInventoryManufacturingProcess() override;
  // Stops the run as Abort(false) does (mntAborted, also after a completed run).
  void BeforeDestruction() override;

  // Borrowed: the manufacturer owns this process through its Processes list.
  TNorvaleInventoryManufacturer* Manufacturer() const { return FManufacturer; }
  TManufacturingProcessKind Kind() const { return FKind; }
  // Milliseconds elapsed so far (0 while nothing remains).
  rtl::Integer Progress() const;
  // The consumed items; they stay here and go with the process.
  TNorvaleInventoryCollectablesCollection* Collectables() const { return FCollectables.get(); }
  // False both when the timer has been given up (null) and when it exists but is stopped, so a
  // paused process reports not running.
  bool Running() const { return FManufacturingTimer && FManufacturingTimer->Enabled(); }
  // Whether a tick of this process is running now.
  bool InTimer() const { return FIsInTimer; }

  // The same item list goes to Consume, whose taken items end up in Collectables.
  void Start(const TNorvaleInventoryItemList& AItemList);
  // Stops or resumes the timer; mntPaused both ways.
  virtual void Pause();
  // Stops, mntAborted; with ADestroyOnFinish the manufacturer releases the process.
  virtual void Abort(bool ADestroyOnFinish);
  // Stops, produces the results, mntCompleted, then OnProduced per produced item.
  virtual void Complete();

 private:
  void Consume(const TNorvaleInventoryItemList& AItemList);
  // Handler of FManufacturingTimer; FIsInTimer is true while it runs, which is what ReleaseTimer
  // and the manufacturer's RemoveProcess check before freeing anything.
  void OnTimer(rtl::TObject* ASender);
  // Stops the timer and gives it up; a timer whose tick is running is released after it.
  void ReleaseTimer();
  // The arguments it has match TOnManufacturingNotify: the manufacturer, this process and the
  // type.
  void Notify(TManufacturingNotificationType AType);

  TNorvaleInventoryManufacturer* FManufacturer = nullptr;
  TManufacturingProcessKind FKind = TManufacturingProcessKind::NewItem;
  // Set only for the length of one OnTimer call.
  bool FIsInTimer = false;
  // Backing value of Progress, in milliseconds.
  rtl::Integer FManufacturingProgress = 0;
  // Owned; becomes null once ReleaseTimer gives the timer up, which Running relies on.
  rtl::TOwned<fmx::TTimer> FManufacturingTimer;
  // Timers given up while their own tick was running; destroying a timer inside its own event
  // handler would free the object still running the handler, so they wait here.
  std::vector<rtl::TOwned<fmx::TTimer>> FRetiredTimers;
  // Owned, so consumed items are destroyed with the process.
  rtl::TOwned<TNorvaleInventoryCollectablesCollection> FCollectables;
};

// Turns ingredients into result items over TimeNeeded, with dependencies checked separately; each
// Start adds a process to FProcesses.
class TNorvaleInventoryManufacturer : public TNorvaleInventoryCustomItem {
  NV_CLASS(TNorvaleInventoryManufacturer, TNorvaleInventoryCustomItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryManufacturer)
 public:
  explicit TNorvaleInventoryManufacturer(rtl::TCollection* ACollection);
  ~TNorvaleInventoryManufacturer() override;
  // Stops the processes before the destructor runs, so their notifications still see a complete
  // manufacturer.
  void BeforeDestruction() override;
  // Copies the lists, kind, time and events; releases its own processes.
  void Assign(rtl::TPersistent* ASource) override;
  std::string GetIdentifier() const override { return "manufacturer"; }
  // Writes a "manufacturer" element with the base attributes, kind, time and the three lists.
  TRv_XmlElement* ToXml(TRv_XmlElement* AParent) override;
  void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache) override;

  // Each list is owned by the manufacturer; callers get borrowed pointers.
  TNorvaleInventoryIngredientList* Ingredients() const { return FIngredients.get(); }
  virtual void SetIngredients(TNorvaleInventoryIngredientList* AValue);
  TNorvaleInventoryDependencyList* Dependency() const { return FDependency.get(); }
  virtual void SetDependency(TNorvaleInventoryDependencyList* AValue);
  TNorvaleInventoryResultItemList* ResultItems() const { return FResultItems.get(); }
  virtual void SetResultItems(TNorvaleInventoryResultItemList* AValue);
  TManufacturingProcessKind Kind() const { return FKind; }
  void SetKind(TManufacturingProcessKind AValue) { FKind = AValue; }
  rtl::Integer TimeNeeded() const { return FTimeNeeded; }
  void SetTimeNeeded(rtl::Integer AValue) { FTimeNeeded = AValue; }
  // The events are copied by Assign along with the lists, so a copy reports to the same handlers.
  const TOnManufacturingNotify& OnNotify() const { return FOnNotify; }
  void SetOnNotify(TOnManufacturingNotify AValue) { FOnNotify = std::move(AValue); }
  const TOnManufacturingProduced& OnProduced() const { return FOnProduced; }
  void SetOnProduced(TOnManufacturingProduced AValue) { FOnProduced = std::move(AValue); }
  // The running processes (owned).
  const rtl::TObjectList<TNorvaleInventoryManufacturingProcess>& Processes() const { return FProcesses; }

  // Takes the process out of the list and releases it; one whose tick is running is
  // released once the tick has returned.
  virtual void RemoveProcess(TNorvaleInventoryManufacturingProcess* AProcess);
  // Takes no arguments, so it can only look at the dependency list and the state of the inventory.
  virtual bool CheckDependency();
  // Checks a proposed item list before it is handed to Start.
  virtual bool Verify(const TNorvaleInventoryItemList& AItemList);
  // The id overloads need the owning inventory to find the template; the pointer overloads take it
  // as given.
  virtual void AddIngredient(const std::string& ATemplateId, rtl::Integer AQuantity);
  virtual void AddIngredient(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity);
  virtual void RemoveIngredient(const std::string& ATemplateId);
  virtual void RemoveIngredient(TNorvaleInventoryItemTemplate* ATemplate);
  virtual void AddDependency(const std::string& ATemplateId, rtl::Integer AQuantity);
  virtual void AddDependency(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity);
  virtual void RemoveDependency(const std::string& ATemplateId);
  virtual void RemoveDependency(TNorvaleInventoryItemTemplate* ATemplate);
  virtual void AddResultItem(const std::string& ATemplateId, rtl::Integer AQuantity);
  virtual void AddResultItem(TNorvaleInventoryItemTemplate* ATemplate, rtl::Integer AQuantity);
  virtual void RemoveResultItem(const std::string& ATemplateId);
  virtual void RemoveResultItem(TNorvaleInventoryItemTemplate* ATemplate);
  virtual void ClearIngredients();
  virtual void ClearDependencies();
  virtual void ClearResultItems();
  // Collects one item per result entry (and grows it to the entry's quantity).
  virtual TNorvaleInventoryItemList Produce();
  // Returns the new process, which this manufacturer owns through Processes.
  virtual TNorvaleInventoryManufacturingProcess* Start(const TNorvaleInventoryItemList& AItemList);
  // "bread: flour(2) + water(1) => (loaf(1))".
  virtual std::string GetDescriptionString();

 private:
  friend class TNorvaleInventoryManufacturingProcess;
  friend class TNorvaleInventory;
  // Empties FFinishedProcesses; it is the queued call that releases processes taken out during
  // their own tick.
  void ReleaseFinishedProcesses();

  // All three lists are owned and destroyed with the manufacturer.
  rtl::TOwned<TNorvaleInventoryIngredientList> FIngredients;
  rtl::TOwned<TNorvaleInventoryDependencyList> FDependency;
  rtl::TOwned<TNorvaleInventoryResultItemList> FResultItems;
  // New manufacturers make new items unless set to upgrading or downgrading.
  TManufacturingProcessKind FKind = TManufacturingProcessKind::NewItem;
  // 3000 by default.
  rtl::Integer FTimeNeeded = 3000;
  // Owns its processes; removing one here destroys it unless its tick is running.
  rtl::TObjectList<TNorvaleInventoryManufacturingProcess> FProcesses;
  // Processes taken out during their own tick, released from the main-thread queue.
  rtl::TObjectList<TNorvaleInventoryManufacturingProcess> FFinishedProcesses;
  // Both events may be empty; processes report through them via Notify and Complete.
  TOnManufacturingNotify FOnNotify;
  TOnManufacturingProduced FOnProduced;
};

// --- Visual items --------------------------------------------------------------------------

class TNorvaleInventoryVisualItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleInventoryVisualItem, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleInventoryVisualItem)
 public:
  explicit TNorvaleInventoryVisualItem(rtl::TCollection* ACollection);
  void Assign(rtl::TPersistent* ASource) override;
  // The display name is FName itself, so renaming in a designer changes the name that
  // GetVisualItemByName and RemoveVisualItem use.
  std::string DisplayName() const override { return FName; }
  void SetDisplayName(const std::string& AValue) override;

  // 0, 1, 2: the images of the levels of detail; 3: the model file.
  virtual std::string GetResource(rtl::Integer AIndex) const;
  // The wrappers below are fixed-index calls of this pair, from 0 for ImageLOD0 to 3 for
  // ModelFile.
  virtual void SetResource(rtl::Integer AIndex, const std::string& AValue);
  std::string ImageLOD0() const { return GetResource(0); }
  void SetImageLOD0(const std::string& AValue) { SetResource(0, AValue); }
  std::string ImageLOD1() const { return GetResource(1); }
  void SetImageLOD1(const std::string& AValue) { SetResource(1, AValue); }
  std::string ImageLOD2() const { return GetResource(2); }
  void SetImageLOD2(const std::string& AValue) { SetResource(2, AValue); }
  std::string ModelFile() const { return GetResource(3); }
  void SetModelFile(const std::string& AValue) { SetResource(3, AValue); }
  virtual TRv_XmlElement* ToXml(TRv_XmlElement* AParent);
  virtual void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache);

 private:
  std::string FName;
  // Slots 0 to 2 hold the images and slot 3 the model file, in the order GetResource uses.
  std::array<std::string, 4> FResources;
};

// Holds the visual items and the pixel size of each level of detail.
class TNorvaleInventoryVisualItemCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleInventoryVisualItemCollection, rtl::TOwnedCollection)
 public:
  explicit TNorvaleInventoryVisualItemCollection(rtl::TPersistent* AOwner);
  TNorvaleInventoryVisualItem* Items(int AIndex) const { return ItemAs<TNorvaleInventoryVisualItem>(AIndex); }
  // TCollection::Add creates an item of the collection's item class, which this static_cast
  // assumes is TNorvaleInventoryVisualItem.
  TNorvaleInventoryVisualItem* Add() { return static_cast<TNorvaleInventoryVisualItem*>(TCollection::Add()); }
  void Assign(rtl::TPersistent* ASource) override;
  // An all-zero level-0 size first becomes the defaults 24, 64 and 128 square.
  fmx::TPoint GetImageLODSize(rtl::Integer AIndex);
  // Sets the size of one level; the size arrays and the image lists are both indexed 0 to 2.
  void SetImageLODSize(rtl::Integer AIndex, const fmx::TPoint& AValue);
  fmx::TPoint ImageLOD0Size() { return GetImageLODSize(0); }
  fmx::TPoint ImageLOD1Size() { return GetImageLODSize(1); }
  fmx::TPoint ImageLOD2Size() { return GetImageLODSize(2); }
  // Swaps two items' positions.
  void Exchange(rtl::Integer AIdx1, rtl::Integer AIdx2);

 protected:
  // Called by the collection when an item or the whole collection changes.
  void Update(rtl::TCollectionItem* AItem) override;

 private:
  // Starts all zero; e.g. a first GetImageLODSize(1) on a fresh collection finds level 0 at (0,
  // 0), fills in 24, 64 and 128 square, and returns (64, 64).
  std::array<fmx::TPoint, 3> FImageLODSizes{};
};

// --- Collections ---------------------------------------------------------------------------

class TNorvaleInventoryCustomCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleInventoryCustomCollection, rtl::TOwnedCollection)
 public:
  // AItemClass decides what TCollection::Add creates, which the typed Add methods below cast to.
  TNorvaleInventoryCustomCollection(rtl::TPersistent* AOwner, rtl::TCollectionItemClass AItemClass);
  // Derived from the collection's owner; nullptr when that owner is not an inventory.
  TNorvaleInventory* GetInventory() const;
  TNorvaleInventoryCustomItem* Items(int AIndex) const { return ItemAs<TNorvaleInventoryCustomItem>(AIndex); }
  // Every item under AParent.
  virtual void ToXml(TRv_XmlElement* AParent);
  // Empties the collection; one new item per element child of ANode.
  virtual void FromXml(TRv_XmlElement* ANode, TNorvaleInventoryLoadingCache* ACache);
};

class TNorvaleInventoryItemCollection : public TNorvaleInventoryCustomCollection {
  NV_CLASS(TNorvaleInventoryItemCollection, TNorvaleInventoryCustomCollection)
 public:
  explicit TNorvaleInventoryItemCollection(rtl::TPersistent* AOwner);
  // The typed Items and Add methods only cast; the item class passed at construction has to match
  // the cast type.
  TNorvaleInventoryItemTemplate* Items(int AIndex) const { return ItemAs<TNorvaleInventoryItemTemplate>(AIndex); }
  TNorvaleInventoryItemTemplate* Add() { return static_cast<TNorvaleInventoryItemTemplate*>(TCollection::Add()); }
};

class TNorvaleInventoryCollectablesCollection : public TNorvaleInventoryCustomCollection {
  NV_CLASS(TNorvaleInventoryCollectablesCollection, TNorvaleInventoryCustomCollection)
 public:
  explicit TNorvaleInventoryCollectablesCollection(rtl::TPersistent* AOwner);
  TNorvaleInventoryCollectable* Items(int AIndex) const { return ItemAs<TNorvaleInventoryCollectable>(AIndex); }
  TNorvaleInventoryCollectable* Add() { return static_cast<TNorvaleInventoryCollectable*>(TCollection::Add()); }
  // The pointers stay owned by the collection; the vector only borrows them.
  TNorvaleInventoryItemList ToArray() const;
};

class TNorvaleInventoryGroupCollection : public TNorvaleInventoryCustomCollection {
  NV_CLASS(TNorvaleInventoryGroupCollection, TNorvaleInventoryCustomCollection)
 public:
  // Same pattern as the other typed collections, for groups.
  explicit TNorvaleInventoryGroupCollection(rtl::TPersistent* AOwner);
  TNorvaleInventoryGroup* Items(int AIndex) const { return ItemAs<TNorvaleInventoryGroup>(AIndex); }
  TNorvaleInventoryGroup* Add() { return static_cast<TNorvaleInventoryGroup*>(TCollection::Add()); }
};

class TNorvaleInventoryManufacturerCollection : public TNorvaleInventoryCustomCollection {
  NV_CLASS(TNorvaleInventoryManufacturerCollection, TNorvaleInventoryCustomCollection)
 public:
  // Same pattern for manufacturers; removing one goes through the inventory's RemoveManufacturer.
  explicit TNorvaleInventoryManufacturerCollection(rtl::TPersistent* AOwner);
  TNorvaleInventoryManufacturer* Items(int AIndex) const { return ItemAs<TNorvaleInventoryManufacturer>(AIndex); }
  TNorvaleInventoryManufacturer* Add() { return static_cast<TNorvaleInventoryManufacturer*>(TCollection::Add()); }
};

// --- Loading -------------------------------------------------------------------------------

// References to templates that appear later in the file, resolved once everything is read.
class TNorvaleInventoryLoadingCache : public rtl::TObject {
  // Exists only while one XML load runs; its dictionaries map borrowed objects to template ids.
  NV_CLASS(TNorvaleInventoryLoadingCache, rtl::TObject)
 public:
  // Borrowed; Resolve looks ids up in this inventory.
  explicit TNorvaleInventoryLoadingCache(TNorvaleInventory* AInventory) : FInventory(AInventory) {}
  TNorvaleInventory* Inventory() const { return FInventory; }
  // A collected item or an entry (FReferences), or a template's upgrade or downgrade.
  void AddReference(rtl::TObject* AObject, const std::string& AId) { FReferences.AddOrSetValue(AObject, AId); }
  // AddOrSetValue replaces any id already recorded for the template, so recording "sword" and then
  // "axe" for the same template keeps only "axe".
  void AddUpgrade(TNorvaleInventoryItemTemplate* ATemplate, const std::string& AId) {
    FUpgrade.AddOrSetValue(ATemplate, AId);
  }
  void AddDowngrade(TNorvaleInventoryItemTemplate* ATemplate, const std::string& AId) {
    FDowngrade.AddOrSetValue(ATemplate, AId);
  }
  // Stores what is found now; the rest stays empty.
  void Resolve();

 private:
  TNorvaleInventory* FInventory = nullptr;
  // Keys are the objects whose template field waits to be filled; none of them is owned.
  rtl::TDictionary<rtl::TObject*, std::string> FReferences;
  rtl::TDictionary<TNorvaleInventoryItemTemplate*, std::string> FUpgrade;
  rtl::TDictionary<TNorvaleInventoryItemTemplate*, std::string> FDowngrade;
};

// A reference read from a component stream, resolved in Loaded.
struct TLateResolve {
  rtl::TClass Class = nullptr;  // group or template
  // The id looked up in the collection that Class selects.
  std::string Id;
  void* Address = nullptr;  // the field to fill
};

// --- The inventory -------------------------------------------------------------------------

class TNorvaleInventory : public rtl::TComponent {
  NV_CLASS(TNorvaleInventory, rtl::TComponent)
  NV_PUBLISHED_DECL(TNorvaleInventory)
 public:
  explicit TNorvaleInventory(rtl::TComponent* AOwner);
  ~TNorvaleInventory() override;
  // Runs after component streaming has finished, when every template and group exists, so stream
  // references can be filled then.
  void Loaded() override;

  // The getters return borrowed pointers to owned collections; the setters take a source
  // collection instead of handing over the object.
  TNorvaleInventoryItemCollection* ItemTemplates() const { return FItemTemplates.get(); }
  void SetItemTemplates(TNorvaleInventoryItemCollection* AValue);
  TNorvaleInventoryGroupCollection* Groups() const { return FGroups.get(); }
  void SetGroups(TNorvaleInventoryGroupCollection* AValue);
  TNorvaleInventoryManufacturerCollection* Manufacturers() const { return FManufacturers.get(); }
  void SetManufacturers(TNorvaleInventoryManufacturerCollection* AValue);
  TNorvaleInventoryCollectablesCollection* CollectedItems() const { return FCollectedItems.get(); }
  void SetCollectedItems(TNorvaleInventoryCollectablesCollection* AValue);
  TNorvaleInventoryVisualItemCollection* VisualItems() const { return FVisualItems.get(); }
  void SetVisualItems(TNorvaleInventoryVisualItemCollection* AValue);
  // The current language index that GetCurrentName and GetCurrentLanguageName work with.
  rtl::Integer Language() const { return FLanguage; }
  void SetLanguage(rtl::Integer AValue) { FLanguage = AValue; }
  // Read-only from outside; no setter is declared.
  const std::string& FileName() const { return FFileName; }
  const TOnInventoryItemNotify& OnItemNotify() const { return FOnItemNotify; }
  void SetOnItemNotify(TOnInventoryItemNotify AValue) { FOnItemNotify = std::move(AValue); }
  const TOnInventoryAddManufacturing& OnAddManufacturing() const { return FOnAddManufacturing; }
  void SetOnAddManufacturing(TOnInventoryAddManufacturing AValue) { FOnAddManufacturing = std::move(AValue); }
  const TOnInventoryLoadResource& OnLoadResource() const { return FOnLoadResource; }
  void SetOnLoadResource(TOnInventoryLoadResource AValue) { FOnLoadResource = std::move(AValue); }
  // Each of these may build its list on demand through GetImageList.
  fmx::TImageList* ImageListLOD0() { return GetImageList(0); }
  fmx::TImageList* ImageListLOD1() { return GetImageList(1); }
  fmx::TImageList* ImageListLOD2() { return GetImageList(2); }

  // The image list of a level (0 to 2), built when missing or marked.
  virtual fmx::TImageList* GetImageList(rtl::Integer AIndex);
  // Returns the started process, or nullptr when none starts.
  virtual TNorvaleInventoryManufacturingProcess* StartManufacturing(TNorvaleInventoryManufacturer* AManufacturer,
                                                                    const TNorvaleInventoryItemList& AItemList);
  // A new inventory with the same owner, through the XML form.
  virtual TNorvaleInventory* Clone();
  virtual void Clear();
  virtual std::string GetCurrentLanguageName();
  virtual void RemoveVisualItem(const std::string& AName);
  virtual void ClearVisualItems();
  virtual TNorvaleInventoryVisualItem* GetVisualItemByName(const std::string& AName);
  virtual TNorvaleInventoryItemTemplate* AddItemTemplate(const std::string& ATemplateId);
  virtual void RemoveItemTemplate(const std::string& ATemplateId);
  virtual void RemoveItemTemplate(TNorvaleInventoryItemTemplate* ATemplate);
  virtual TNorvaleInventoryItemTemplate* FindItemTemplate(const std::string& ATemplateId);
  // Returns every collected item of the template; the items stay owned by CollectedItems.
  virtual TNorvaleInventoryItemList FindCollectedItems(const std::string& AId);
  virtual TNorvaleInventoryItemList FindCollectedItems(const TNorvaleInventoryItemTemplate* ATemplate);
  virtual TNorvaleInventoryCollectable* FindFirstCollectedItem(const std::string& AId);
  virtual TNorvaleInventoryCollectable* FindFirstCollectedItem(const TNorvaleInventoryItemTemplate* ATemplate);
  virtual void RemoveGroup(const std::string& AGroupId);
  virtual void RemoveGroup(TNorvaleInventoryGroup* AGroup);
  virtual void RemoveManufacturer(const std::string& AManId);
  virtual void RemoveManufacturer(TNorvaleInventoryManufacturer* AMan);
  // The id overload returns only the item; the others also report why collecting did or did not
  // happen through AState.
  virtual TNorvaleInventoryCollectable* Collect(const std::string& ATemplateId);
  // AState receives one of the collect states; only Collected comes with a non-null result, as
  // with Build.
  virtual TNorvaleInventoryCollectable* Collect(TNorvaleInventoryItemTemplate* ATemplate,
                                                TNorvaleInventoryCollectState& AState);
  // ACount asks for several at once; QuantityExceeded is among the possible states when the limits
  // do not allow it.
  virtual TNorvaleInventoryCollectable* Collect(TNorvaleInventoryItemTemplate* ATemplate, rtl::Cardinal ACount,
                                                TNorvaleInventoryCollectState& AState);
  // ADropAll chooses between dropping every item found and a smaller drop; the counted overload
  // names the amount directly.
  virtual void DropCollectedItem(const std::string& AItem, bool ADropAll);
  virtual void DropCollectedItem(TNorvaleInventoryCollectable* AItem, rtl::Integer ACount);
  virtual void DropCollectedItem(TNorvaleInventoryItemTemplate* ATemplate, bool ADropAll);
  virtual TNorvaleInventoryManufacturer* GetSuitableManufacturer(const TNorvaleInventoryItemList& AItemList);
  // All suitable manufacturers (empty when none).
  virtual std::vector<TNorvaleInventoryManufacturer*> GetSuitableManufacturers(const TNorvaleInventoryItemList& AItemList);
  // The overload without a manufacturer has to pick one suited to AItemList first.
  virtual TNorvaleInventoryManufacturingProcess* Manufacture(const TNorvaleInventoryItemList& AItemList);
  virtual TNorvaleInventoryManufacturingProcess* Manufacture(TNorvaleInventoryManufacturer* AManufacturer,
                                                             const TNorvaleInventoryItemList& AItemList);
  // Upgrade and Downgrade return the process that converts the item, or nullptr when none starts.
  virtual TNorvaleInventoryManufacturingProcess* Upgrade(TNorvaleInventoryCollectable* AItem);
  virtual TNorvaleInventoryManufacturingProcess* Downgrade(TNorvaleInventoryCollectable* AItem);
  // Writes the XML "inventory" form; LoadFromFile reads the same form back.
  virtual void SaveToFile(const std::string& AFilename);
  virtual void SaveToStream(rtl::TStream* AStream);
  virtual void LoadFromFile(const std::string& AFilename);
  virtual void LoadFromStream(rtl::TStream* AStream);

  // Appends one TLateResolve; AClass selects whether groups or templates are searched and AAddr is
  // written once the id is found.
  void AddToLateResolve(rtl::TClass AClass, const std::string& AId, void* AAddr);
  // Goes through FLateResolveList and fills each recorded field.
  void LateResolve();
  // AIndex places the new item in the collection; the four strings fill resource slots 0 to 3.
  TNorvaleInventoryVisualItem* AddVisualItem(rtl::Integer AIndex, const std::string& AName, const std::string& ALOD0,
                                             const std::string& ALOD1, const std::string& ALOD2,
                                             const std::string& AModelFile);
  TNorvaleInventoryGroup* AddGroup(const std::string& AGroupId);
  TNorvaleInventoryGroup* FindGroup(const std::string& AGroupId);
  TNorvaleInventoryManufacturer* AddManufacturer(const std::string& AManId);
  TNorvaleInventoryManufacturer* FindManufacturer(const std::string& AId);
  // Answers what Collect would report, without collecting anything.
  TNorvaleInventoryCollectState IsCollectable(const std::string& ATemplateId, rtl::Cardinal ACount);
  TNorvaleInventoryCollectState IsCollectable(TNorvaleInventoryItemTemplate* ATemplate, rtl::Cardinal ACount);
  // Sets or clears the flags GetImageList reads; setting one makes the next GetImageList of that
  // level rebuild it.
  void SetImageListsModified();
  void UnsetImageListsModified();
  void SetImageListModified(rtl::Integer AIndex);
  void UnsetImageListModified(rtl::Integer AIndex);
  bool ImageListModified(rtl::Integer AIndex) const;

  // Sends OnItemNotify when set.
  void NotifyItem(TNorvaleInventoryCollectable* AItem, TInventoryItemAction AAction);

 private:
  // Lets the manufacturer call private members such as StartConversion.
  friend class TNorvaleInventoryManufacturer;
  // Converts one collected item; AUpgrade picks upgrading or downgrading.
  TNorvaleInventoryManufacturingProcess* StartConversion(TNorvaleInventoryCollectable* AItem, bool AUpgrade);
  // Fills the image list of one level; GetImageList calls it when the list is missing or marked.
  void BuildImageList(rtl::Integer AIndex);

  // Every collection is owned and destroyed with the inventory.
  rtl::TOwned<TNorvaleInventoryItemCollection> FItemTemplates;
  rtl::TOwned<TNorvaleInventoryGroupCollection> FGroups;
  rtl::TOwned<TNorvaleInventoryManufacturerCollection> FManufacturers;
  rtl::TOwned<TNorvaleInventoryCollectablesCollection> FCollectedItems;
  rtl::TOwned<TNorvaleInventoryVisualItemCollection> FVisualItems;
  std::string FFileName;
  rtl::Integer FLanguage = 0;
  // One owned image list per level, null until first built.
  std::array<rtl::TOwned<fmx::TImageList>, 3> FImageLists;
  // Start all true, so on a fresh inventory the first GetImageList(1) finds level 1 marked and
  // builds it.
  std::array<bool, 3> FImageListsModified{true, true, true};
  TOnInventoryItemNotify FOnItemNotify;
  TOnInventoryAddManufacturing FOnAddManufacturing;
  TOnInventoryLoadResource FOnLoadResource;
  // Cleared by nothing shown here except through LateResolve; each entry holds a raw field address
  // that has to stay valid until Loaded.
  std::vector<TLateResolve> FLateResolveList;
};

}  // namespace Norvale
