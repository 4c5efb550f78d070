/*
 * Implements the component framework and its text streaming. TPersistent assignment uses double
 * dispatch, and TComponent keeps an ownership tree plus two-way free-notification links that are
 * undone as components are destroyed. TCollection holds TCollectionItem objects with running IDs
 * and batched Update calls. Class, method, integer-constant and resource registries are kept
 * behind mutexes. Reading parses the whole text into a TFormObject tree first, then creates
 * components, applies properties, resolves component references by name, and finally calls Loaded.
 * Writing builds the same kind of tree from published and defined properties and serializes it in
 * one piece.
 */
#include "rtl/Classes.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EStringListError, "System.Classes")
NV_IMPLEMENT_CLASS(TPersistent, "System.Classes")

void TPersistent::Assign(TPersistent* ASource) {
  // The source decides through AssignTo. The base AssignTo calls back into AssignError, so when
  // neither side knows the other, EConvertError names both classes. A null source names "nil".
  if (ASource) {
    ASource->AssignTo(this);
  } else {
    AssignError(nullptr);
  }
}

// The default refusal: the destination raises, naming this object as the source.
void TPersistent::AssignTo(TPersistent* ADest) { ADest->AssignError(this); }

void TPersistent::AssignError(TPersistent* ASource) {
  // Example message: "Cannot assign a TFont to a TCollection".
  std::string source = ASource ? ASource->ClassName() : "nil";
  throw EConvertError("Cannot assign a " + source + " to a " + ClassName());
}

std::string TPersistent::GetNamePath() { return ClassName(); }

}  // namespace rtl

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Strings.h"

namespace rtl {

namespace {
// Rethrows the captured exception only to recover its message. Anything not derived from
// std::exception is logged without one.
void LogDestroyError(std::exception_ptr AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& e) {
    Log.Error(std::string("Error while freeing a component: ") + e.what());
  } catch (...) {
    Log.Error("Error while freeing a component");
  }
}
}  // namespace

// Designer positions ("Left", "Top") of components that have no place of their own, such as
// non-visual components on a form: few components carry one, so they are kept beside the
// component rather than in every one.
struct TDesignInfos {
  // Guards Items, since components may be created and freed on different threads.
  std::mutex Lock;
  // first holds Left and second holds Top. The destructor erases the entry, so a freed address
  // does not keep a stale position.
  std::map<const TComponent*, std::pair<Integer, Integer>> Items;
};
static TDesignInfos& DesignInfos() {
  // Heap-allocated and never freed, so destructors of components that run during static
  // destruction still find the map.
  static TDesignInfos* infos = new TDesignInfos();  // outlives components freed at exit
  return *infos;
}

NV_IMPLEMENT_CLASS(TComponent, "System.Classes")
NV_PUBLISHED(TComponent) {
  // Name is not stored as a property because the writer puts it in the object header ("object
  // Name: Class") and the reader sets it from there. Tag declares 0 as its default.
  return {
      Prop("Name", &TComponent::FName, &TComponent::SetName).Stored(false),
      Prop("Tag", &TComponent::FTag, &TComponent::SetTag).Default(0),
  };
}
// What a deep copy takes over: the name (the new owner still checks it) and the tags.
NV_FIELDS(TComponent) {
  // Only these three fields take part in the copy; owner, children and notification links are not
  // copied.
  return {
      Field("FName", &TComponent::FName),
      Field("FTag", &TComponent::FTag),
      Field("FTagObject", &TComponent::FTagObject),
  };
}
NV_IMPLEMENT_CLASS(TCollectionItem, "System.Classes")
NV_IMPLEMENT_CLASS(TCollection, "System.Classes")
NV_IMPLEMENT_CLASS(TOwnedCollection, "System.Classes")


// --- TComponent ---------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  // The component is created with an empty name, so InsertComponent's uniqueness check passes; a
  // clash can only come later through SetName.
  if (AOwner) AOwner->InsertComponent(this);
}

void TComponent::BeforeDestruction() {
  TPersistent::BeforeDestruction();
  // The destructor calls NotifyAndLeave again; FLeftOwner turns that second call into a no-op.
  NotifyAndLeave();
}

// Tells the free-notified components and the owner that this component goes away. A
// failing Notification does not stop the others from being told and unlinked (they would
// keep a pointer to a freed component); the first failure is raised again at the end.
void TComponent::NotifyAndLeave() {
  // The guard is set before anything can throw, so a failure part way through is not retried by
  // the destructor.
  if (FLeftOwner) return;
  FLeftOwner = true;
  // Marks the whole owned subtree csDestroying before anyone is told.
  Destroying();
  std::exception_ptr failure;
  while (!FFreeNotifies.empty()) {
    // The link is removed from both sides before Notification runs. The loop therefore shrinks the
    // list on each pass even when a handler throws, and the other component no longer points back
    // here.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& theirs = other->FFreeNotifies;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    try {
      other->Notification(this, opRemove);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  try {
    // The owner tells its tree (opRemove) and unlinks this component, which also clears the
    // owner's published field of this name.
    if (FOwner) FOwner->RemoveComponent(this);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

TComponent::~TComponent() {
  {
    TDesignInfos& infos = DesignInfos();
    std::lock_guard lock(infos.Lock);
    // Done first and under the lock, so the position entry goes even if a later step fails.
    infos.Items.erase(this);
  }
  // A destructor must not throw: failures of the notifications are logged, and the owned
  // components are freed all the same.
  try {
    NotifyAndLeave();
  } catch (...) {
    LogDestroyError(std::current_exception());
  }
  try {
    // Owned components are freed after this one has left its own owner.
    DestroyComponents();
  } catch (...) {
    LogDestroyError(std::current_exception());
  }
}

void TComponent::Destroying() {
  // The flag check stops the recursion from running twice over the same subtree.
  if (!FComponentState.Contains(csDestroying)) {
    FComponentState.Include(csDestroying);
    for (TComponent* c : FComponents) c->Destroying();
  }
}

// Every owned component goes, even when a notification fails on the way; the first
// failure is raised again at the end.
void TComponent::DestroyComponents() {
  std::exception_ptr failure;
  while (!FComponents.empty()) {
    TComponent* instance = FComponents.back();
    try {
      // Components with free-notification links, and all children of a designing inline owner, go
      // through RemoveComponent so the owner's tree is notified. Other components are unlinked
      // silently through Remove.
      if (instance->FComponentState.Contains(csFreeNotification) ||
          (FComponentState.Contains(csDesigning) && FComponentState.Contains(csInline)))
        RemoveComponent(instance);
      else
        Remove(instance);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      // Remove is repeated after a failed notification so that the list still shrinks and the loop
      // ends.
      Remove(instance);
    }
    try {
      instance->Free();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      // Out of the list and told everyone it leaves: nobody else would free it.
      delete instance;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

TComponent* TComponent::Components(int AIndex) const {
  // Throws EListError for any index outside 0..ComponentCount()-1, including negative ones.
  if (AIndex < 0 || AIndex >= ComponentCount())
    throw EListError(Format("List index out of bounds (%d)", {AIndex}));
  return FComponents[static_cast<size_t>(AIndex)];
}

// Linear search in the owner's list; -1 when there is no owner.
int TComponent::ComponentIndex() const {
  if (!FOwner) return -1;
  const auto& list = FOwner->FComponents;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TComponent::SetComponentIndex(int AIndex) {
  if (!FOwner) return;
  auto& list = FOwner->FComponents;
  int current = ComponentIndex();
  if (current < 0) return;
  // The index is clamped: with 3 siblings, 10 becomes 2 and -5 becomes 0. Erasing first leaves n-1
  // entries, so inserting at n-1 puts the component last.
  AIndex = std::clamp(AIndex, 0, static_cast<int>(list.size()) - 1);
  list.erase(list.begin() + current);
  list.insert(list.begin() + AIndex, this);
}

void TComponent::SetName(const std::string& ANewName) {
  // The comparison is exact, so changing only the case ("Button1" to "button1") still runs the
  // checks. FindComponent then finds this component itself, which ValidateRename allows.
  if (FName == ANewName) return;
  // An empty name skips the identifier check; it clears the name.
  if (!ANewName.empty() && !IsValidIdent(ANewName))
    throw EComponentError("'" + ANewName + "' is not a valid component name");
  if (FOwner)
    FOwner->ValidateRename(this, FName, ANewName);
  else
    ValidateRename(nullptr, FName, ANewName);
  ChangeName(ANewName);
}

void TComponent::ValidateRename(TComponent* AComponent, const std::string&, const std::string& ANewName) {
  // Uniqueness among the owned components is case-insensitive, because FindComponent compares with
  // SameText. Clearing a name is never refused here.
  if (AComponent && !ANewName.empty()) {
    TComponent* existing = FindComponent(ANewName);
    if (existing && existing != AComponent)
      throw EComponentError("A component named " + ANewName + " already exists");
  }
}

// Lets the component being inserted refuse its new container through its own ValidateInsert.
void TComponent::ValidateContainer(TComponent* AComponent) { AComponent->ValidateInsert(this); }

TComponent* TComponent::FindComponent(const std::string& AName) const {
  // An empty name never matches, so unnamed components cannot be found by name.
  if (AName.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->FName, AName)) return c;
  return nullptr;
}

void TComponent::Insert(TComponent* AComponent) {
  // Raw linking with no validation or notification; InsertComponent does those steps.
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  // Removes every occurrence and clears the back pointer.
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), AComponent), FComponents.end());
  AComponent->FOwner = nullptr;
  // The owner's published field of that name no longer points to a component it lost.
  if (!AComponent->FName.empty()) {
    // Example: an owner with a published field Button1 that points to the component loses that
    // pointer. The field is left alone if it already points elsewhere.
    if (const TPublishedMember* field = FindPublishedField(ClassType(), AComponent->FName))
      if (field->ReadField(this) == AComponent) field->WriteField(this, nullptr);
  }
}

void TComponent::GetChildren(const TGetChildProc& AProc, TComponent* ARoot) {
  // Only the root enumerates. It iterates over a copy so AProc may change the list, and it skips
  // components whose HasParent is true.
  if (ARoot != this) return;
  for (TComponent* c : std::vector<TComponent*>(FComponents))
    if (!c->HasParent()) AProc(c);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  // A null component is ignored.
  if (!AComponent) return;
  // Validate before leaving the old owner, so a refused insert changes nothing.
  AComponent->ValidateContainer(this);
  ValidateRename(AComponent, std::string(), AComponent->FName);
  // Leaves the previous owner only after both checks passed.
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  Insert(AComponent);
  // Inherits design mode from the new owner, including the component's own children.
  if (FComponentState.Contains(csDesigning)) AComponent->SetDesigning(true);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  // A component owned elsewhere, or null, is ignored.
  if (!AComponent || AComponent->FOwner != this) return;
  ValidateRename(AComponent, AComponent->FName, std::string());
  // Notifies before unlinking, so handlers still see the component in this owner's list.
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  // Drops any free-notification link to the leaving component, so this component never keeps a
  // pointer to it.
  if (AOperation == opRemove && AComponent) RemoveFreeNotification(AComponent);
  // Copy: a handler may free components of this owner.
  std::vector<TComponent*> owned = FComponents;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    TComponent* c = *it;
    // Each owned component is told only if it is still owned at its turn, because an earlier
    // handler may have freed or moved it. The order runs from the last added to the first.
    if (std::find(FComponents.begin(), FComponents.end(), c) != FComponents.end()) c->Notification(AComponent, AOperation);
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // Siblings under the same owner are not linked, because the owner's Notification already reaches
  // them. Other components are linked both ways. Trace for A.FreeNotification(B): A adds B and
  // calls B.FreeNotification(A); B adds A and calls A.FreeNotification(B), which finds B already
  // listed and stops.
  if (!FOwner || AComponent->FOwner != FOwner) {
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
      FFreeNotifies.push_back(AComponent);
      AComponent->FreeNotification(this);
    }
  }
  // The flag is set even for siblings; DestroyComponents uses it to notify through
  // RemoveComponent.
  FComponentState.Include(csFreeNotification);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
  // Removes only this side of the link; RemoveFreeNotification removes both sides.
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  RemoveNotification(AComponent);
  AComponent->RemoveNotification(this);
}

// Called by the reader after every read component has had csReading cleared.
void TComponent::Loaded() { FComponentState.Exclude(csLoading); }

void TComponent::SetDesigning(bool AValue, bool AChildren) {
  if (AValue)
    FComponentState.Include(csDesigning);
  else
    FComponentState.Exclude(csDesigning);
  if (AChildren)
    for (TComponent* c : FComponents) c->SetDesigning(AValue, true);
}

// --- global components ----------------------------------------------------------------------

std::function<bool(const std::string&)> IsUniqueGlobalComponentNameProc;

namespace {
struct TGlobalFinders {
  std::mutex Lock;
  // Keyed by handle, so FindGlobalComponent asks the finders in registration order.
  std::map<int, TFindGlobalComponent> Procs;
  int Next = 1;
};
TGlobalFinders& GlobalFinders() {
  static TGlobalFinders finders;
  return finders;
}
}  // namespace

int RegisterFindGlobalComponentProc(TFindGlobalComponent AProc) {
  TGlobalFinders& g = GlobalFinders();
  std::lock_guard guard(g.Lock);
  g.Procs.emplace(g.Next, std::move(AProc));
  // Handles start at 1 and grow with each registration; unregistering never frees a handle for
  // reuse.
  return g.Next++;
}

void UnregisterFindGlobalComponentProc(int AHandle) {
  TGlobalFinders& g = GlobalFinders();
  std::lock_guard guard(g.Lock);
  g.Procs.erase(AHandle);
}

TComponent* FindGlobalComponent(const std::string& AName) {
  std::vector<TFindGlobalComponent> procs;
  {
    TGlobalFinders& g = GlobalFinders();
    std::lock_guard guard(g.Lock);
    // Copies the finders and calls them outside the lock, so a finder may register, unregister or
    // search again without deadlocking. The first non-null answer wins.
    for (auto& [handle, proc] : g.Procs) procs.push_back(proc);
  }
  for (auto& proc : procs)
    if (TComponent* c = proc(AName)) return c;
  return nullptr;
}

TComponent* CreateComponent(TClass AClass, TComponent* AOwner) {
  // A null class or a non-component class raises EInvalidCast before anything is created.
  if (!AClass || !AClass->InheritsFrom(TComponent::StaticClass()))
    throw EInvalidCast("Invalid class typecast");
  return static_cast<TComponent*>(AClass->NewObject<TComponent*>(AOwner));
}

// --- TCollectionItem -----------------------------------------------------------------------

TCollectionItem::TCollectionItem(TCollection* ACollection) {
  // InsertItem gives the item its ID and sends cnAdded.
  if (ACollection) ACollection->InsertItem(this);
}

TCollectionItem::~TCollectionItem() {
  // Removal with cnDeleting sends no Notify inside RemoveItem; the collection only sees Changed.
  if (FCollection) FCollection->RemoveItem(this, TCollectionNotification::cnDeleting);
}

void TCollectionItem::SetCollection(TCollection* AValue) {
  if (AValue == FCollection) return;
  // Moving to another collection sends cnExtracting here. The new collection gives the item a
  // fresh ID from its own counter.
  if (FCollection) FCollection->RemoveItem(this, TCollectionNotification::cnExtracting);
  if (AValue) AValue->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  const auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  // Linear search; -1 when the item has no collection.
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int AValue) {
  if (FCollection && AValue != Index()) {
    FCollection->MoveItem(this, AValue);
    // Passing true makes the collection update as a whole, since other items' indexes shifted too.
    Changed(true);
  }
}

void TCollectionItem::SetDisplayName(const std::string&) { Changed(false); }

void TCollectionItem::Changed(bool AAllItems) {
  // Suppressed while the collection is inside BeginUpdate; EndUpdate then sends a single Update.
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AAllItems ? nullptr : this);
}

TPersistent* TCollectionItem::GetOwner() { return FCollection; }

std::string TCollectionItem::GetNamePath() {
  if (!FCollection) return ClassName();
  // Example: an item at index 2 of an ownerless TCollection gives "TCollection[2]".
  return FCollection->GetNamePath() + "[" + std::to_string(Index()) + "]";
}

// --- TCollection ------------------------------------------------------------------------------

TCollection::TCollection(TCollectionItemClass AItemClass) : FItemClass(AItemClass) {}

TCollection::~TCollection() {
  // The update count is set to 1 so that RemoveItem's Changed does not call Update while the
  // collection is being destroyed. The item's own destructor then finds no collection and does not
  // remove itself again.
  FUpdateCount = 1;
  while (!FItems.empty()) {
    TCollectionItem* item = FItems.back();
    RemoveItem(item, TCollectionNotification::cnDeleting);
    item->Free();
  }
}

TCollectionItem* TCollection::Items(int AIndex) const {
  // Any index outside 0..Count()-1 raises EListError.
  if (AIndex < 0 || AIndex >= Count()) throw EListError(Format("List index out of bounds (%d)", {AIndex}));
  return FItems[static_cast<size_t>(AIndex)];
}

TCollectionItem* TCollection::Add() {
  // A null or wrong item class raises before anything is created.
  if (!FItemClass || !FItemClass->InheritsFrom(TCollectionItem::StaticClass()))
    throw EInvalidCast("Invalid class typecast");
  // The item's constructor links it into this collection through InsertItem, so it is already
  // counted when Added runs.
  auto* item = static_cast<TCollectionItem*>(FItemClass->NewObject<TCollection*>(this));
  Added(item);
  return item;
}

TCollectionItem* TCollection::Insert(int AIndex) {
  // The item is appended first and then moved, so Insert(AIndex) with AIndex beyond the end leaves
  // it last.
  TCollectionItem* item = Add();
  item->SetIndex(AIndex);
  return item;
}

void TCollection::Delete(int AIndex) {
  TCollectionItem* item = Items(AIndex);
  Notify(item, TCollectionNotification::cnDeleting);
  RemoveItem(item, TCollectionNotification::cnDeleting);
  item->Free();
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  // Batches the removals into a single Update at EndUpdate, which also runs when an item's Free
  // throws.
  BeginUpdate();
  try {
    while (!FItems.empty()) {
      TCollectionItem* item = FItems.back();
      RemoveItem(item, TCollectionNotification::cnDeleting);
      item->Free();
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::ClearAndResetID() {
  Clear();
  // The next item added gets ID 0 again.
  FNextID = 0;
}

TCollectionItem* TCollection::FindItemID(int AID) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == AID) return item;
  return nullptr;
}

void TCollection::EndUpdate() {
  // The count never drops below zero, and Changed runs on every call; Update happens only once the
  // count is zero.
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(TPersistent* ASource) {
  if (auto* source = dynamic_cast<TCollection*>(ASource)) {
    // Returns early on self-assignment, because Clear would otherwise empty the source before
    // anything is copied.
    if (source == this) return;
    BeginUpdate();
    try {
      Clear();
      // New items use this collection's item class, and each copies its source item through that
      // item's own Assign.
      for (TCollectionItem* item : source->FItems) Add()->Assign(item);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  // Any non-collection source goes to the base, which usually ends in EConvertError.
  TPersistent::Assign(ASource);
}

std::string TCollection::GetNamePath() {
  TPersistent* owner = GetOwner();
  if (!owner) return ClassName();
  std::string path = owner->GetNamePath();
  // An owner with an empty name path falls back to the class name.
  return path.empty() ? ClassName() : path;
}

void TCollection::InsertItem(TCollectionItem* AItem) {
  FItems.push_back(AItem);
  AItem->FCollection = this;
  // IDs keep increasing and are not reused after removals until ClearAndResetID resets the
  // counter.
  AItem->FID = FNextID++;
  Notify(AItem, TCollectionNotification::cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* AItem, TCollectionNotification AAction) {
  auto it = std::find(FItems.begin(), FItems.end(), AItem);
  // An item that is not in the list is ignored.
  if (it == FItems.end()) return;
  // Only extraction is announced here; deletions are announced by their callers, such as Delete.
  if (AAction == TCollectionNotification::cnExtracting) Notify(AItem, AAction);
  FItems.erase(it);
  AItem->FCollection = nullptr;
  Changed();
}

void TCollection::MoveItem(TCollectionItem* AItem, int ANewIndex) {
  auto it = std::find(FItems.begin(), FItems.end(), AItem);
  if (it == FItems.end()) return;
  FItems.erase(it);
  // The index is clamped after removal, so it may equal the remaining count and append: with 3
  // items, moving one to 7 puts it last.
  ANewIndex = std::clamp(ANewIndex, 0, static_cast<int>(FItems.size()));
  FItems.insert(FItems.begin() + ANewIndex, AItem);
}

}  // namespace rtl

// === Streaming ==================================================================================

#include <cmath>
#include <cstring>

#include "rtl/Streams.h"
#include "rtl/StringList.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TFiler, "System.Classes")
NV_IMPLEMENT_CLASS(TReader, "System.Classes")
NV_IMPLEMENT_CLASS(TWriter, "System.Classes")

void TPersistent::DefineProperties(TFiler* AFiler) {
  // String lists keep their lines as a defined property of their own; the list classes
  // live in a module above this one, so the base declares it for them.
  if (auto* strings = dynamic_cast<TStrings*>(this)) {
    // The lines are stored as a list of strings and written only when there is at least one.
    // Reading clears the list first, so the stream replaces the lines instead of adding to them.
    AFiler->DefineProperty(
        "Strings",
        [strings](TReader& AReader) {
          AReader.ReadListBegin();
          strings->Clear();
          while (!AReader.EndOfList()) strings->Add(AReader.ReadString());
          AReader.ReadListEnd();
        },
        [strings](TWriter& AWriter) {
          AWriter.WriteListBegin();
          for (Integer i = 0; i < strings->Count(); ++i) AWriter.WriteString(strings->Strings(i));
          AWriter.WriteListEnd();
        },
        strings->Count() > 0);
  }
  if (auto* component = dynamic_cast<TComponent*>(this)) {
    // Both lambdas capture only the component pointer and take the lock on every call. An absent
    // entry reads as (0, 0).
    const auto get = [component]() {
      TDesignInfos& infos = DesignInfos();
      std::lock_guard lock(infos.Lock);
      const auto it = infos.Items.find(component);
      return it == infos.Items.end() ? std::pair<Integer, Integer>() : it->second;
    };
    const auto set = [component](bool ALeft, Integer AValue) {
      TDesignInfos& infos = DesignInfos();
      std::lock_guard lock(infos.Lock);
      // operator[] creates the entry with the other coordinate at 0.
      auto& info = infos.Items[component];
      (ALeft ? info.first : info.second) = AValue;
    };
    // Read once, to decide whether each coordinate has data. The write lambdas read again when
    // they are called.
    const std::pair<Integer, Integer> info = get();
    AFiler->DefineProperty(
        "Left", [set](TReader& AReader) { set(true, AReader.ReadInteger()); },
        [get](TWriter& AWriter) { AWriter.WriteInteger(get().first); }, info.first != 0);
    AFiler->DefineProperty(
        "Top", [set](TReader& AReader) { set(false, AReader.ReadInteger()); },
        [get](TWriter& AWriter) { AWriter.WriteInteger(get().second); }, info.second != 0);
  }
}

// --- Published methods and fields ----------------------------------------------------------------

namespace {

// Declared holds each class's declaring function; Built caches its result, built on first lookup.
struct TMemberRegistry {
  std::recursive_mutex Lock;
  std::map<TClass, detail::TPublishedMembersFn> Declared;
  std::map<TClass, std::unique_ptr<TPublishedMembers>> Built;
};
TMemberRegistry& MemberRegistry() {
  static TMemberRegistry registry;
  return registry;
}

const TPublishedMembers* OwnMembers(TClass AClass) {
  TMemberRegistry& r = MemberRegistry();
  std::lock_guard guard(r.Lock);
  auto built = r.Built.find(AClass);
  if (built != r.Built.end()) return built->second.get();
  auto declared = r.Declared.find(AClass);
  if (declared == r.Declared.end()) return nullptr;
  // Built lazily under the lock. Each member's Owner is set to the class that declared it.
  auto members = std::make_unique<TPublishedMembers>(declared->second());
  for (TPublishedMember& m : *members) m.Owner = AClass;
  const TPublishedMembers* result = members.get();
  r.Built.emplace(AClass, std::move(members));
  return result;
}

const TPublishedMember* FindMember(TClass AClass, const std::string& AName, TPublishedMember::TKind AKind) {
  // Walks from the class up through its parents, so a derived class's member hides an ancestor's
  // member of the same name (names compare case-insensitively).
  for (TClass c = AClass; c; c = c->Parent) {
    const TPublishedMembers* members = OwnMembers(c);
    if (!members) continue;
    for (const TPublishedMember& m : *members)
      if (m.Kind == AKind && SameText(m.Name, AName)) return &m;
  }
  return nullptr;
}

}  // namespace

namespace detail {
void RegisterPublishedMembers(TClass AClass, TPublishedMembersFn ADeclare) {
  TMemberRegistry& r = MemberRegistry();
  std::lock_guard guard(r.Lock);
  r.Declared[AClass] = ADeclare;
}
}  // namespace detail

const TPublishedMember* FindPublishedMethod(TClass AClass, const std::string& AName) {
  return FindMember(AClass, AName, TPublishedMember::TKind::Method);
}

const TPublishedMember* FindPublishedField(TClass AClass, const std::string& AName) {
  return FindMember(AClass, AName, TPublishedMember::TKind::Field);
}

TValue MethodAddress(TObject* AInstance, const std::string& AName) {
  if (!AInstance) return TValue();
  const TPublishedMember* m = FindPublishedMethod(AInstance->ClassType(), AName);
  // A null instance, an unknown name or a member without Bind all give an empty TValue.
  return m && m->Bind ? m->Bind(AInstance) : TValue();
}

std::string MethodName(const TValue& AEvent) {
  const TTypeInfo* type = AEvent.TypeInfo();
  // Only method-typed values that provide these hooks have a name; any other value gives an empty
  // string.
  if (!type || type->Kind != TTypeKind::tkMethod || !type->EventMethodName) return std::string();
  return type->EventMethodName(AEvent);
}

TObject* MethodData(const TValue& AEvent) {
  const TTypeInfo* type = AEvent.TypeInfo();
  if (!type || type->Kind != TTypeKind::tkMethod || !type->EventMethodData) return nullptr;
  return type->EventMethodData(AEvent);
}

// --- Integer constants -------------------------------------------------------------------------

namespace {
struct TIntConsts {
  // Both directions are optional; a missing one makes its lookup fail.
  TIdentToInt IdentToInt;
  TIntToIdent IntToIdent;
};
struct TIntConstRegistry {
  std::mutex Lock;
  std::map<const TTypeInfo*, TIntConsts> ByType;
};
TIntConstRegistry& IntConstRegistry() {
  static TIntConstRegistry registry;
  return registry;
}
bool FindIntConsts(const TTypeInfo* AType, TIntConsts& AConsts) {
  TIntConstRegistry& r = IntConstRegistry();
  std::lock_guard guard(r.Lock);
  auto it = r.ByType.find(AType);
  if (it == r.ByType.end()) return false;
  // Copies the functions out, so they are called after the lock is released.
  AConsts = it->second;
  return true;
}
}  // namespace

void RegisterIntegerConsts(const TTypeInfo* AIntegerType, TIdentToInt AIdentToInt, TIntToIdent AIntToIdent) {
  TIntConstRegistry& r = IntConstRegistry();
  std::lock_guard guard(r.Lock);
  // Registering the same type again replaces both functions.
  r.ByType[AIntegerType] = TIntConsts{std::move(AIdentToInt), std::move(AIntToIdent)};
}

bool IdentToInteger(const TTypeInfo* AIntegerType, const std::string& AIdent, Int64& AValue) {
  TIntConsts consts;
  return FindIntConsts(AIntegerType, consts) && consts.IdentToInt && consts.IdentToInt(AIdent, AValue);
}

bool IntegerToIdent(const TTypeInfo* AIntegerType, Int64 AValue, std::string& AIdent) {
  TIntConsts consts;
  return FindIntConsts(AIntegerType, consts) && consts.IntToIdent && consts.IntToIdent(AValue, AIdent);
}

// --- The text form: values and objects ------------------------------------------------------------

struct TFormItem;

// Type selects the fields that count: Int for vaInt64, Float for vaExtended, Text for strings,
// identifiers and binary bytes, Items for lists and sets, Collection for collection items. Line
// feeds error messages.
struct TFormValue {
  TValueType Type = TValueType::vaNull;
  Int64 Int = 0;
  double Float = 0;
  std::string Text;                 // strings, identifiers, binary bytes
  std::vector<TFormValue> Items;    // lists; the identifiers of a set
  std::vector<TFormItem> Collection;
  int Line = 0;
};

struct TFormProperty {
  std::string Name;
  TFormValue Value;
  int Line = 0;
};

struct TFormItem {
  std::vector<TFormProperty> Properties;
  int Line = 0;
};

struct TFormObject {
  // Set by the "inherited" keyword: the component is looked up instead of created.
  bool Inherited = false;
  std::string Name;
  std::string ClassName;
  int Line = 0;
  std::vector<TFormProperty> Properties;
  std::vector<TFormObject> Children;
};

namespace {

[[noreturn]] void ReadError(int ALine, const std::string& AMessage) {
  // Messages start with "Line N: ", which IsLinePrefixed detects so that outer handlers do not
  // wrap them again.
  throw EReadError(Format("Line %d: %s", {ALine, AMessage}));
}

bool IsLinePrefixed(const std::exception& E) {
  return dynamic_cast<const EReadError*>(&E) && std::strncmp(E.what(), "Line ", 5) == 0;
}

void AppendUtf8(std::string& AText, std::uint32_t ACode) {
  // Encodes one code point. Example: 0xE9 gives 0xC0|3 = C3 and then 0x80|0x29 = A9.
  if (ACode < 0x80) {
    AText += static_cast<char>(ACode);
  } else if (ACode < 0x800) {
    AText += static_cast<char>(0xC0 | (ACode >> 6));
    AText += static_cast<char>(0x80 | (ACode & 0x3F));
  } else if (ACode < 0x10000) {
    AText += static_cast<char>(0xE0 | (ACode >> 12));
    AText += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    AText += static_cast<char>(0x80 | (ACode & 0x3F));
  } else {
    AText += static_cast<char>(0xF0 | (ACode >> 18));
    AText += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
    AText += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    AText += static_cast<char>(0x80 | (ACode & 0x3F));
  }
}

// Identifiers are ASCII only: a letter or underscore, then letters, digits or underscores.
bool IsIdentStart(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_'; }
bool IsIdentChar(char C) { return IsIdentStart(C) || (C >= '0' && C <= '9'); }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  // -1 marks a non-hex character; callers use that to stop or to raise.
  return -1;
}

// Tokens of the text form.
class TFormLexer {
 public:
  // Char covers any other single character, such as '=', '(' or ':'.
  enum class TKind { Eof, Symbol, String, Integer, Float, Char, Binary };
  struct TToken {
    TKind Kind = TKind::Eof;
    std::string Text;  // symbol, decoded string, binary bytes
    Int64 Int = 0;
    double Float = 0;
    char Char = 0;
    int Line = 1;
  };

  // Reads the first token at once. FText is a reference, so the text must outlive the lexer.
  explicit TFormLexer(const std::string& AText) : FText(AText) { Next(); }

  const TToken& Token() const { return FToken; }
  void Next();
  bool IsChar(char C) const { return FToken.Kind == TKind::Char && FToken.Char == C; }
  bool IsSymbol(const char* AName) const { return FToken.Kind == TKind::Symbol && SameText(FToken.Text, AName); }
  void ExpectChar(char C) {
    // Consumes the character only on success; otherwise it raises with the current token's line.
    if (!IsChar(C)) ReadError(FToken.Line, std::string("'") + C + "' expected but " + Describe() + " found");
    Next();
  }
  std::string ExpectSymbol() {
    if (FToken.Kind != TKind::Symbol) ReadError(FToken.Line, "Identifier expected but " + Describe() + " found");
    std::string s = FToken.Text;
    Next();
    return s;
  }
  std::string Describe() const;

 private:
  void SkipBlanks();
  void ReadString();
  void ReadNumber();
  void ReadBinary();

  const std::string& FText;
  size_t FPos = 0;
  int FLine = 1;
  TToken FToken;
};

std::string TFormLexer::Describe() const {
  switch (FToken.Kind) {
    case TKind::Eof: return "end of file";
    case TKind::Symbol: return "'" + FToken.Text + "'";
    case TKind::String: return "string";
    case TKind::Integer:
    case TKind::Float: return "number";
    case TKind::Binary: return "binary data";
    case TKind::Char: return std::string("'") + FToken.Char + "'";
  }
  return "token";
}

void TFormLexer::SkipBlanks() {
  while (FPos < FText.size()) {
    const char c = FText[FPos];
    // Only '\n' counts as a line, so CR LF endings count once.
    if (c == '\n') {
      ++FLine;
      ++FPos;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++FPos;
    } else {
      break;
    }
  }
}

void TFormLexer::Next() {
  SkipBlanks();
  FToken = TToken();
  FToken.Line = FLine;
  if (FPos >= FText.size()) return;
  const char c = FText[FPos];
  if (IsIdentStart(c)) {
    const size_t start = FPos;
    while (FPos < FText.size() && IsIdentChar(FText[FPos])) ++FPos;
    FToken.Kind = TKind::Symbol;
    FToken.Text = FText.substr(start, FPos - start);
  } else if (c == '\'' || c == '#') {
    ReadString();
  } else if (IsDigit(c) || c == '$' ||
             ((c == '-' || c == '+') && FPos + 1 < FText.size() &&
              (IsDigit(FText[FPos + 1]) || FText[FPos + 1] == '.' || FText[FPos + 1] == '$'))) {
    ReadNumber();
  } else if (c == '{') {
    ReadBinary();
  } else {
    FToken.Kind = TKind::Char;
    FToken.Char = c;
    ++FPos;
  }
}

// 'quoted' parts ('' is a quote) and #nnn / #$hh characters (UTF-16 code units) following
// each other without blanks make one string.
void TFormLexer::ReadString() {
  FToken.Kind = TKind::String;
  std::uint32_t highSurrogate = 0;
  auto flushSurrogate = [&]() {
    if (highSurrogate) ReadError(FLine, "Invalid character in string");
  };
  while (FPos < FText.size()) {
    const char c = FText[FPos];
    if (c == '\'') {
      flushSurrogate();
      ++FPos;
      for (;;) {
        // A quoted part cannot span lines.
        if (FPos >= FText.size() || FText[FPos] == '\n' || FText[FPos] == '\r')
          ReadError(FLine, "Unterminated string");
        if (FText[FPos] == '\'') {
          if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
            FToken.Text += '\'';
            FPos += 2;
            continue;
          }
          ++FPos;
          break;
        }
        FToken.Text += FText[FPos++];
      }
    } else if (c == '#') {
      ++FPos;
      std::uint32_t code = 0;
      bool any = false;
      if (FPos < FText.size() && FText[FPos] == '$') {
        ++FPos;
        while (FPos < FText.size() && HexValue(FText[FPos]) >= 0) {
          code = code * 16 + static_cast<std::uint32_t>(HexValue(FText[FPos++]));
          any = true;
          // The cap is checked after each digit, so the uint32 cannot overflow on long digit runs.
          if (code > 0xFFFF) ReadError(FLine, "Invalid character in string");
        }
      } else {
        while (FPos < FText.size() && IsDigit(FText[FPos])) {
          code = code * 10 + static_cast<std::uint32_t>(FText[FPos++] - '0');
          any = true;
          if (code > 0xFFFF) ReadError(FLine, "Invalid character in string");
        }
      }
      if (!any) ReadError(FLine, "Invalid character in string");
      // A high surrogate waits for its low half: #$D83D#$DE00 gives 0x10000 + (0x3D<<10) + 0x200 =
      // 0x1F600, written as four UTF-8 bytes. A high surrogate without its low half raises.
      if (code >= 0xD800 && code <= 0xDBFF) {
        flushSurrogate();
        highSurrogate = code;
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        if (!highSurrogate) ReadError(FLine, "Invalid character in string");
        AppendUtf8(FToken.Text, 0x10000 + ((highSurrogate - 0xD800) << 10) + (code - 0xDC00));
        highSurrogate = 0;
      } else {
        flushSurrogate();
        AppendUtf8(FToken.Text, code);
      }
    } else {
      break;
    }
  }
  flushSurrogate();
}

void TFormLexer::ReadNumber() {
  const size_t start = FPos;
  bool negative = false;
  // The sign stays inside the text handed to the decimal converters below.
  if (FText[FPos] == '-' || FText[FPos] == '+') negative = FText[FPos++] == '-';
  if (FPos < FText.size() && FText[FPos] == '$') {
    ++FPos;
    UInt64 value = 0;
    bool any = false;
    while (FPos < FText.size() && HexValue(FText[FPos]) >= 0) {
      // Checked before shifting in a new digit, so at most 16 hex digits are taken. The cast below
      // is modular: $FFFFFFFFFFFFFFFF reads as -1.
      if (value >> 60) ReadError(FLine, "Number out of range");
      value = value * 16 + static_cast<UInt64>(HexValue(FText[FPos++]));
      any = true;
    }
    if (!any) ReadError(FLine, "Invalid number");
    FToken.Kind = TKind::Integer;
    FToken.Int = negative ? -static_cast<Int64>(value) : static_cast<Int64>(value);
    return;
  }
  bool isFloat = false;
  while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
  if (FPos < FText.size() && FText[FPos] == '.') {
    isFloat = true;
    ++FPos;
    while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
  }
  if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
    isFloat = true;
    ++FPos;
    if (FPos < FText.size() && (FText[FPos] == '-' || FText[FPos] == '+')) ++FPos;
    if (FPos >= FText.size() || !IsDigit(FText[FPos])) ReadError(FLine, "Invalid number");
    while (FPos < FText.size() && IsDigit(FText[FPos])) ++FPos;
  }
  const std::string text = FText.substr(start, FPos - start);
  // A point or an exponent makes a float, so "12." and "1e5" are floats. A decimal integer outside
  // Int64 raises.
  if (isFloat) {
    double value = 0;
    if (!TryStrToFloat(text, value)) ReadError(FLine, "Invalid number " + text);
    FToken.Kind = TKind::Float;
    FToken.Float = value;
  } else {
    Int64 value = 0;
    if (!TryStrToInt64(text, value)) ReadError(FLine, "Number out of range: " + text);
    FToken.Kind = TKind::Integer;
    FToken.Int = value;
  }
}

void TFormLexer::ReadBinary() {
  // Hex digit pairs with blanks and newlines anywhere between them: {0A 1B} gives the bytes 0A and
  // 1B. An odd digit count or any other character raises.
  ++FPos;  // '{'
  FToken.Kind = TKind::Binary;
  int high = -1;
  for (;;) {
    if (FPos >= FText.size()) ReadError(FLine, "Unterminated binary data");
    const char c = FText[FPos++];
    if (c == '}') break;
    if (c == '\n') {
      ++FLine;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const int v = HexValue(c);
    if (v < 0) ReadError(FLine, "Invalid binary data");
    if (high < 0) {
      high = v;
    } else {
      FToken.Text += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  if (high >= 0) ReadError(FLine, "Invalid binary data");
}

// The grammar of the text form, building the object tree.
class TFormParser {
 public:
  explicit TFormParser(const std::string& AText) : FLexer(AText) {}

  TFormObject ParseRoot() {
    // Exactly one top-level object, followed by the end of the text.
    TFormObject root = ParseObject();
    if (FLexer.Token().Kind != TFormLexer::TKind::Eof)
      ReadError(FLexer.Token().Line, "End of file expected but " + FLexer.Describe() + " found");
    return root;
  }

 private:
  bool AtObjectStart() const { return FLexer.IsSymbol("object") || FLexer.IsSymbol("inherited"); }

  TFormObject ParseObject();
  std::vector<TFormProperty> ParseProperties();
  TFormValue ParseValue();
  // Reads names such as Font.Name as one dotted string.
  std::string ParseDottedName() {
    std::string name = FLexer.ExpectSymbol();
    while (FLexer.IsChar('.')) {
      FLexer.Next();
      name += "." + FLexer.ExpectSymbol();
    }
    return name;
  }

  // Damaged input must not exhaust the stack.
  struct TDepth {
    explicit TDepth(TFormParser& AParser) : Parser(AParser) {
      // Counts object and value nesting together, so at most 200 levels are allowed.
      if (++Parser.FDepth > 200) ReadError(Parser.FLexer.Token().Line, "Nesting too deep");
    }
    ~TDepth() { --Parser.FDepth; }
    TFormParser& Parser;
  };

  TFormLexer FLexer;
  int FDepth = 0;
};

TFormObject TFormParser::ParseObject() {
  TDepth depth(*this);
  TFormObject obj;
  obj.Line = FLexer.Token().Line;
  if (FLexer.IsSymbol("inherited"))
    obj.Inherited = true;
  else if (!FLexer.IsSymbol("object"))
    ReadError(obj.Line, "'object' expected but " + FLexer.Describe() + " found");
  FLexer.Next();
  std::string first = FLexer.ExpectSymbol();
  // Accepts "Name: Class" or only a class, which leaves the name empty.
  if (FLexer.IsChar(':')) {
    FLexer.Next();
    obj.Name = first;
    obj.ClassName = FLexer.ExpectSymbol();
  } else {
    obj.ClassName = first;
  }
  // Properties must come before child objects; a property after a child raises "'end' expected".
  obj.Properties = ParseProperties();
  while (AtObjectStart()) obj.Children.push_back(ParseObject());
  if (!FLexer.IsSymbol("end")) ReadError(FLexer.Token().Line, "'end' expected but " + FLexer.Describe() + " found");
  FLexer.Next();
  return obj;
}

std::vector<TFormProperty> TFormParser::ParseProperties() {
  std::vector<TFormProperty> props;
  // Stops at the first non-identifier or at object, inherited or end, so a property line cannot
  // use those words as its name.
  while (FLexer.Token().Kind == TFormLexer::TKind::Symbol && !AtObjectStart() && !FLexer.IsSymbol("end")) {
    TFormProperty p;
    p.Line = FLexer.Token().Line;
    p.Name = ParseDottedName();
    FLexer.ExpectChar('=');
    p.Value = ParseValue();
    props.push_back(std::move(p));
  }
  return props;
}

TFormValue TFormParser::ParseValue() {
  TDepth depth(*this);
  TFormValue v;
  const TFormLexer::TToken& t = FLexer.Token();
  v.Line = t.Line;
  switch (t.Kind) {
    case TFormLexer::TKind::String:
      v.Type = TValueType::vaString;
      v.Text = t.Text;
      FLexer.Next();
      // 'abc' + 'def' joins strings across lines; anything but a string after '+' raises.
      while (FLexer.IsChar('+')) {
        FLexer.Next();
        if (FLexer.Token().Kind != TFormLexer::TKind::String)
          ReadError(FLexer.Token().Line, "String expected but " + FLexer.Describe() + " found");
        v.Text += FLexer.Token().Text;
        FLexer.Next();
      }
      return v;
    case TFormLexer::TKind::Integer:
      v.Type = TValueType::vaInt64;
      v.Int = t.Int;
      FLexer.Next();
      return v;
    case TFormLexer::TKind::Float:
      v.Type = TValueType::vaExtended;
      v.Float = t.Float;
      FLexer.Next();
      return v;
    case TFormLexer::TKind::Binary:
      v.Type = TValueType::vaBinary;
      v.Text = t.Text;
      FLexer.Next();
      return v;
    case TFormLexer::TKind::Symbol: {
      std::string name = ParseDottedName();
      // True, False and nil are matched case-insensitively; any other name, dotted or not, becomes
      // an identifier value.
      if (SameText(name, "True"))
        v.Type = TValueType::vaTrue;
      else if (SameText(name, "False"))
        v.Type = TValueType::vaFalse;
      else if (SameText(name, "nil"))
        v.Type = TValueType::vaNil;
      else {
        v.Type = TValueType::vaIdent;
        v.Text = name;
      }
      return v;
    }
    case TFormLexer::TKind::Char:
      break;
    case TFormLexer::TKind::Eof:
      ReadError(t.Line, "Value expected but end of file found");
  }
  const char c = t.Char;
  if (c == '[') {
    v.Type = TValueType::vaSet;
    FLexer.Next();
    // An empty set [] is allowed. Members must be plain identifiers separated by commas.
    if (!FLexer.IsChar(']')) {
      for (;;) {
        TFormValue item;
        item.Line = FLexer.Token().Line;
        item.Type = TValueType::vaIdent;
        item.Text = FLexer.ExpectSymbol();
        v.Items.push_back(std::move(item));
        if (FLexer.IsChar(']')) break;
        FLexer.ExpectChar(',');
      }
    }
    FLexer.Next();
    return v;
  }
  if (c == '(') {
    v.Type = TValueType::vaList;
    FLexer.Next();
    while (!FLexer.IsChar(')')) v.Items.push_back(ParseValue());
    FLexer.Next();
    return v;
  }
  if (c == '<') {
    v.Type = TValueType::vaCollection;
    FLexer.Next();
    // Each entry is "item", its properties, then "end"; < > with nothing between them is an empty
    // collection.
    while (!FLexer.IsChar('>')) {
      TFormItem item;
      item.Line = FLexer.Token().Line;
      if (!FLexer.IsSymbol("item")) ReadError(item.Line, "'item' expected but " + FLexer.Describe() + " found");
      FLexer.Next();
      item.Properties = ParseProperties();
      if (!FLexer.IsSymbol("end")) ReadError(FLexer.Token().Line, "'end' expected but " + FLexer.Describe() + " found");
      FLexer.Next();
      v.Collection.push_back(std::move(item));
    }
    FLexer.Next();
    return v;
  }
  ReadError(t.Line, "Value expected but " + FLexer.Describe() + " found");
}

}  // namespace

// --- TReader --------------------------------------------------------------------------------------

struct TReader::TState {
  std::string Text;
  // Components marked loading, in the order they were first marked; each receives Loaded at the
  // end.
  std::vector<TComponent*> Loaded;
  struct TFixup {
    TPersistent* Instance;
    const TPropInfo* Prop;
    std::string Reference;
    int Line;
    std::string Context;
  };
  // Component references wait here until every component of the tree exists.
  std::vector<TFixup> Fixups;
  // The defined property being looked for, and whether DefineProperties declared it.
  std::string PropName;
  bool PropFound = false;
  const TFormValue* PropValue = nullptr;
  // The value cursor of a defined property: a stack of lists being read.
  struct TFrame {
    const TFormValue* Begin;
    size_t Count;
    size_t Index;
  };
  std::vector<TFrame> Frames;
  int Line = 0;

  const TFormValue& Take() {
    // Raises when no list is open or the current one is used up. Line follows each value taken.
    if (Frames.empty() || Frames.back().Index >= Frames.back().Count) throw EReadError("Invalid property value");
    TFrame& f = Frames.back();
    const TFormValue& v = f.Begin[f.Index++];
    Line = v.Line;
    return v;
  }
};

TReader::TReader(std::string AText) : FState(std::make_unique<TState>()) { FState->Text = std::move(AText); }

TReader::TReader(TStream& AStream) : FState(std::make_unique<TState>()) {
  // Takes everything from the current position to the end; an empty remainder leaves Text empty.
  const Int64 size = AStream.Size() - AStream.Position();
  if (size > 0) {
    FState->Text.resize(static_cast<size_t>(size));
    AStream.ReadBuffer(FState->Text.data(), size);
  }
}

TReader::~TReader() = default;

int TReader::Line() const { return FState->Line; }

TValueType TReader::NextValue() const {
  const auto& frames = FState->Frames;
  // vaNull marks the end of the current list; the parser never produces it as a value.
  if (frames.empty() || frames.back().Index >= frames.back().Count) return TValueType::vaNull;
  return frames.back().Begin[frames.back().Index].Type;
}

void TReader::ReadListBegin() {
  const TFormValue& v = FState->Take();
  if (v.Type != TValueType::vaList) throw EReadError("Invalid property value");
  // The frame points into the parsed tree, which lives until ReadRootComponent returns.
  FState->Frames.push_back({v.Items.data(), v.Items.size(), 0});
}

void TReader::ReadListEnd() {
  auto& frames = FState->Frames;
  // The bottom frame is the property's single value and cannot be closed. Every item of the list
  // must have been read before it ends.
  if (frames.size() < 2 || frames.back().Index < frames.back().Count) throw EReadError("Invalid property value");
  frames.pop_back();
}

bool TReader::EndOfList() const { return NextValue() == TValueType::vaNull; }

std::string TReader::ReadString() {
  const TFormValue& v = FState->Take();
  if (v.Type != TValueType::vaString) throw EReadError("Invalid property value");
  return v.Text;
}

std::string TReader::ReadIdent() {
  const TFormValue& v = FState->Take();
  switch (v.Type) {
    case TValueType::vaIdent: return v.Text;
    case TValueType::vaTrue: return "True";
    case TValueType::vaFalse: return "False";
    case TValueType::vaNil: return "nil";
    default: throw EReadError("Invalid property value");
  }
}

Int64 TReader::ReadInt64() {
  const TFormValue& v = FState->Take();
  if (v.Type != TValueType::vaInt64) throw EReadError("Invalid property value");
  return v.Int;
}

Integer TReader::ReadInteger() {
  const Int64 v = ReadInt64();
  // Example: 3000000000 is a valid Int64 but raises here.
  if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
    throw EReadError("Invalid property value");
  return static_cast<Integer>(v);
}

double TReader::ReadFloat() {
  const TFormValue& v = FState->Take();
  if (v.Type == TValueType::vaExtended) return v.Float;
  // Integers are accepted for floats, so "Value = 5" reads as 5.0.
  if (v.Type == TValueType::vaInt64) return static_cast<double>(v.Int);
  throw EReadError("Invalid property value");
}

bool TReader::ReadBoolean() {
  const TFormValue& v = FState->Take();
  if (v.Type == TValueType::vaTrue) return true;
  if (v.Type == TValueType::vaFalse) return false;
  throw EReadError("Invalid property value");
}

void TReader::SkipValue() { FState->Take(); }

void TReader::DefineProperty(const std::string& AName, TReaderProc AReadData, TWriterProc, bool) {
  TState& s = *FState;
  // Only the first declaration matching the name that is being looked for is read. Names compare
  // case-insensitively.
  if (s.PropFound || !AReadData || !SameText(AName, s.PropName)) return;
  s.PropFound = true;
  s.Frames.clear();
  s.Frames.push_back({s.PropValue, 1, 0});
  AReadData(*this);
  // The proc must take exactly the one value and close any list it opened. For Strings,
  // ReadListBegin pushes a second frame, ReadListEnd pops it, and frame 1 ends at index 1.
  if (s.Frames.size() != 1 || s.Frames.back().Index != 1) throw EReadError("Invalid property value");
  s.Frames.clear();
}

void TReader::DefineBinaryProperty(const std::string& AName, TStreamProc AReadData, TStreamProc, bool) {
  TState& s = *FState;
  if (s.PropFound || !AReadData || !SameText(AName, s.PropName)) return;
  s.PropFound = true;
  if (s.PropValue->Type != TValueType::vaBinary) throw EReadError("Invalid property value");
  TMemoryStream stream;
  // The proc reads from a fresh memory stream positioned at 0 and holding the decoded bytes.
  if (!s.PropValue->Text.empty())
    stream.WriteBuffer(s.PropValue->Text.data(), static_cast<Int64>(s.PropValue->Text.size()));
  stream.SetPosition(0);
  AReadData(stream);
}

namespace {

// The property values of one object (or collection item), in stream order.
class TPropertyApplier {
 public:
  TPropertyApplier(TReader& AReader, TReader::TState& AState, TComponent* ARoot)
      : FReader(AReader), FState(AState), FRoot(ARoot) {}

  void ReadProperties(TPersistent* AInstance, const std::string& AContext, const std::vector<TFormProperty>& AProps) {
    for (const TFormProperty& p : AProps) {
      try {
        ReadProperty(AInstance, AContext, p);
      } catch (const std::exception& e) {
        // Errors that already carry a line pass through unchanged, so a failure inside a
        // collection item keeps its own line and context.
        if (IsLinePrefixed(e)) throw;
        ReadError(p.Line, "Error reading " + AContext + "." + p.Name + ": " + e.what());
      }
    }
  }

  void ReadCollectionValue(TCollection* ACollection, const std::string& AContext, const TFormValue& AValue) {
    ACollection->BeginUpdate();
    try {
      // Existing items are cleared, and one item is added for each item in the text.
      ACollection->Clear();
      for (size_t i = 0; i < AValue.Collection.size(); ++i) {
        const TFormItem& item = AValue.Collection[i];
        TCollectionItem* instance = ACollection->Add();
        // Item context example: "Form1.Columns[0]".
        ReadProperties(instance, AContext + "[" + std::to_string(i) + "]", item.Properties);
      }
    } catch (...) {
      ACollection->EndUpdate();
      throw;
    }
    ACollection->EndUpdate();
  }

 private:
  void ReadProperty(TPersistent* AInstance, const std::string& AContext, const TFormProperty& AProp);
  void SetValue(TPersistent* AInstance, const TPropInfo* AInfo, const std::string& AContext, const TFormProperty& AProp);

  TReader& FReader;
  TReader::TState& FState;
  TComponent* FRoot;
};

void TPropertyApplier::ReadProperty(TPersistent* AInstance, const std::string& AContext, const TFormProperty& AProp) {
  std::vector<std::string> path = SplitString(AProp.Name, ".");
  TPersistent* instance = AInstance;
  // Walks readable class-typed properties to the object that holds the last name: "Font.Style"
  // gets the Font object and then sets Style on it.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const TPropInfo* info = GetPropInfo(instance->ClassType(), path[i]);
    if (!info) throw EPropertyError("Property " + path[i] + " does not exist");
    if (info->PropType->Kind != TTypeKind::tkClass || !info->IsReadable())
      throw EPropertyError("Property " + path[i] + " has no properties");
    auto* sub = dynamic_cast<TPersistent*>(GetPropValue(instance, info).AsObject());
    if (!sub) throw EPropertyError("Property " + path[i] + " has no properties");
    instance = sub;
  }
  const std::string& name = path.back();
  if (const TPropInfo* info = GetPropInfo(instance->ClassType(), name)) {
    SetValue(instance, info, AContext, AProp);
    return;
  }
  // Not published: a defined property of the object, if it declares one of that name.
  FState.PropName = name;
  FState.PropFound = false;
  FState.PropValue = &AProp.Value;
  FState.Line = AProp.Value.Line;
  // The object declares its defined properties with this reader as the filer;
  // TReader::DefineProperty reads only the one named in PropName.
  instance->DefineProperties(&FReader);
  FState.PropValue = nullptr;
  if (!FState.PropFound) throw EPropertyError("Property " + name + " does not exist");
}

void TPropertyApplier::SetValue(TPersistent* AInstance, const TPropInfo* AInfo, const std::string& AContext,
                                const TFormProperty& AProp) {
  const TFormValue& v = AProp.Value;
  const TTypeInfo* type = AInfo->PropType;
  // Any value kind the property type cannot take raises this.
  auto invalid = []() { throw EReadError("Invalid property value"); };
  auto write = [&](const TValue& AValue) {
    if (!AInfo->IsWritable()) throw EPropertyError("Property " + AInfo->Name + " is read-only");
    SetPropValue(AInstance, AInfo, AValue);
  };
  switch (type->Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64: {
      Int64 value = 0;
      if (v.Type == TValueType::vaInt64)
        value = v.Int;
      else if (v.Type != TValueType::vaIdent || !IdentToInteger(type, v.Text, value))
        invalid();
      TValue converted;
      if (!TValue::From<Int64>(value).TryCast(type, converted)) invalid();
      write(converted);
      return;
    }
    case TTypeKind::tkEnumeration: {
      Int64 ordinal = -1;
      // Boolean types accept True and False; other enumerations take identifiers, and an unknown
      // name raises.
      if (type->IsBoolean() && (v.Type == TValueType::vaTrue || v.Type == TValueType::vaFalse))
        ordinal = v.Type == TValueType::vaTrue ? 1 : 0;
      else if (v.Type == TValueType::vaIdent)
        ordinal = GetEnumValue(type, v.Text);
      if (ordinal < 0) invalid();
      write(TValue::FromOrdinal(type, ordinal));
      return;
    }
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      // Takes a one-byte string such as 'A', or an ordinal within the type's limits such as 65.
      if (v.Type == TValueType::vaString && v.Text.size() == 1)
        write(TValue::FromOrdinal(type, static_cast<unsigned char>(v.Text[0])));
      else if (v.Type == TValueType::vaInt64 && v.Int >= type->MinValue && v.Int <= type->MaxValue)
        write(TValue::FromOrdinal(type, v.Int));
      else
        invalid();
      return;
    case TTypeKind::tkFloat: {
      double value = 0;
      if (v.Type == TValueType::vaExtended)
        value = v.Float;
      else if (v.Type == TValueType::vaInt64)
        value = static_cast<double>(v.Int);
      else
        invalid();
      TValue converted;
      if (!TValue::From<double>(value).TryCast(type, converted)) invalid();
      write(converted);
      return;
    }
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      if (v.Type != TValueType::vaString) invalid();
      write(TValue::From<std::string>(v.Text));
      return;
    case TTypeKind::tkSet: {
      if (v.Type != TValueType::vaSet) invalid();
      UInt64 mask = 0;
      for (const TFormValue& item : v.Items) {
        const Int64 ordinal = GetEnumValue(type->CompType, item.Text);
        // Each member sets one bit of a 64-bit mask, so ordinals above 63 raise.
        if (ordinal < 0 || ordinal > 63) invalid();
        mask |= UInt64(1) << ordinal;
      }
      write(TValue::FromOrdinal(type, static_cast<Int64>(mask)));
      return;
    }
    case TTypeKind::tkMethod: {
      if (v.Type == TValueType::vaNil) {
        write(TValue());
        return;
      }
      if (v.Type != TValueType::vaIdent) invalid();
      // Handlers are looked up on the root's class, not on the object that owns the event. The
      // event type must be the very same type info.
      const TPublishedMember* method = FindPublishedMethod(FRoot->ClassType(), v.Text);
      if (!method) throw EReadError("Method " + v.Text + " of " + FRoot->ClassName() + " not found");
      if (method->EventType != type)
        throw EReadError("Method " + v.Text + " does not fit event " + AInfo->Name + " of type " + type->Name);
      write(method->Bind(FRoot));
      return;
    }
    case TTypeKind::tkClass: {
      if (v.Type == TValueType::vaNil) {
        write(TValue());
        return;
      }
      if (v.Type == TValueType::vaCollection) {
        // The items go into the collection the property already holds, so the property itself does
        // not need to be writable.
        auto* collection = dynamic_cast<TCollection*>(GetPropValue(AInstance, AInfo).AsObject());
        if (!collection) invalid();
        ReadCollectionValue(collection, AContext + "." + AInfo->Name, v);
        return;
      }
      if (v.Type == TValueType::vaIdent && type->ClassType && type->ClassType->InheritsFrom(TComponent::StaticClass())) {
        // Writability is checked now so that the error carries this line. The value itself is set
        // after the whole tree exists.
        if (!AInfo->IsWritable()) throw EPropertyError("Property " + AInfo->Name + " is read-only");
        FState.Fixups.push_back({AInstance, AInfo, v.Text, AProp.Line, AContext + "." + AProp.Name});
        return;
      }
      invalid();
      return;
    }
    default:
      invalid();
  }
}

TComponent* FindReference(TComponent* ARoot, const std::string& AName) {
  // Tried in order: the root's own name, then the root's components, then "Owner.Name" with the
  // head resolved at the root or globally, and finally a global component. "Form2.Button1" finds
  // Form2 globally, then Button1 inside it.
  if (SameText(AName, ARoot->Name())) return ARoot;
  if (TComponent* c = ARoot->FindComponent(AName)) return c;
  const size_t dot = AName.find('.');
  if (dot != std::string::npos) {
    const std::string head = AName.substr(0, dot);
    TComponent* owner = SameText(head, ARoot->Name()) ? ARoot : FindGlobalComponent(head);
    return owner ? FindReference(owner, AName.substr(dot + 1)) : nullptr;
  }
  return FindGlobalComponent(AName);
}

// Creates (or, for "inherited", finds) the components of the tree below AObject.
class TComponentReader {
 public:
  TComponentReader(TReader& AReader, TReader::TState& AState, TComponent* ARoot)
      : FState(AState), FRoot(ARoot), FApplier(AReader, AState, ARoot) {}

  void ReadRoot(const TFormObject& AObject) {
    MarkLoading(FRoot);
    // A root that the text names differently is renamed; a refused name raises with the object's
    // line.
    if (!AObject.Name.empty() && !SameText(FRoot->Name(), AObject.Name)) {
      try {
        FRoot->SetName(AObject.Name);
      } catch (const std::exception& e) {
        ReadError(AObject.Line, e.what());
      }
    }
    FApplier.ReadProperties(FRoot, ContextName(FRoot), AObject.Properties);
    for (const TFormObject& child : AObject.Children) ReadComponent(child, FRoot);
  }

 private:
  static std::string ContextName(TComponent* AComponent) {
    return AComponent->Name().empty() ? AComponent->ClassName() : AComponent->Name();
  }

  void MarkLoading(TComponent* AComponent) {
    AComponent->IncludeState(csLoading);
    // csReading stays set until every reference has been resolved.
    AComponent->IncludeState(csReading);
    if (std::find(FState.Loaded.begin(), FState.Loaded.end(), AComponent) == FState.Loaded.end())
      FState.Loaded.push_back(AComponent);
  }

  void ReadComponent(const TFormObject& AObject, TComponent* AParent) {
    TComponent* component = nullptr;
    if (AObject.Inherited) {
      // Only components owned directly by the root are found here.
      component = FRoot->FindComponent(AObject.Name);
      if (!component) ReadError(AObject.Line, "Ancestor for '" + AObject.Name + "' not found");
      MarkLoading(component);
    } else {
      TClass cls = GetClass(AObject.ClassName);
      if (!cls) ReadError(AObject.Line, "Class " + AObject.ClassName + " not found");
      if (!cls->InheritsFrom(TComponent::StaticClass()))
        ReadError(AObject.Line, "Class " + AObject.ClassName + " is not a component class");
      try {
        // Created components are always owned by the root; the nesting in the text sets only the
        // parent component.
        component = CreateComponent(cls, FRoot);
        MarkLoading(component);
        component->SetName(AObject.Name);
        // A published field of the root with this name receives the new component, and the field's
        // class must accept it.
        if (const TPublishedMember* field = FindPublishedField(FRoot->ClassType(), AObject.Name)) {
          if (!component->InheritsFrom(field->FieldClass))
            throw EReadError("Field " + AObject.Name + " of " + FRoot->ClassName() + " holds a " +
                             field->FieldClass->Name + ", not a " + AObject.ClassName);
          field->WriteField(FRoot, component);
        }
        component->SetParentComponent(AParent);
      } catch (const std::exception& e) {
        if (IsLinePrefixed(e)) throw;
        ReadError(AObject.Line, "Error creating " + AObject.Name + ": " + e.what());
      }
    }
    FApplier.ReadProperties(component, ContextName(component), AObject.Properties);
    for (const TFormObject& child : AObject.Children) ReadComponent(child, component);
  }

  TReader::TState& FState;
  TComponent* FRoot;
  TPropertyApplier FApplier;
};

}  // namespace

void TReader::ReadCollection(TCollection* ACollection) {
  // Reads from the current defined-property cursor, so it is used inside a DefineProperty read
  // proc.
  const TFormValue& v = FState->Take();
  if (v.Type != TValueType::vaCollection) throw EReadError("Invalid property value");
  TPropertyApplier applier(*this, *FState, FRoot);
  applier.ReadCollectionValue(ACollection, ACollection ? ACollection->ClassName() : std::string(), v);
}

TComponent* TReader::ReadRootComponent(TComponent* ARoot) {
  if (!ARoot) throw EArgumentNilException("TReader.ReadRootComponent: root is nil");
  TState& s = *FState;
  FRoot = ARoot;
  s.Loaded.clear();
  s.Fixups.clear();
  // The whole text is parsed before any component is created, so a syntax error changes nothing.
  TFormParser parser(s.Text);
  const TFormObject root = parser.ParseRoot();
  TComponentReader reader(*this, s, ARoot);
  reader.ReadRoot(root);
  // References by name, now that every component exists.
  for (const TState::TFixup& f : s.Fixups) {
    TComponent* target = FindReference(ARoot, f.Reference);
    if (!target) ReadError(f.Line, "Error reading " + f.Context + ": Unresolved reference to '" + f.Reference + "'");
    // The target must match the property's class; otherwise the error names the property path.
    if (!target->InheritsFrom(f.Prop->PropType->ClassType))
      ReadError(f.Line, "Error reading " + f.Context + ": Invalid property value");
    try {
      SetPropValue(f.Instance, f.Prop, TValue::From<TObject*>(target));
    } catch (const std::exception& e) {
      ReadError(f.Line, "Error reading " + f.Context + ": " + e.what());
    }
  }
  s.Fixups.clear();
  const std::vector<TComponent*> loaded = s.Loaded;
  // Every component leaves the reading state before any Loaded runs, and Loaded follows the order
  // in which components were first marked. Both loops work on a copy of the list.
  for (TComponent* c : loaded) c->ExcludeState(csReading);
  for (TComponent* c : loaded) c->Loaded();
  return ARoot;
}

// --- TWriter --------------------------------------------------------------------------------------

struct TWriter::TState {
  // Where a defined property's writer puts its value: the lists open so far.
  std::vector<TFormValue*> Targets;
  // The one top-level value of a defined property; HasValue rejects a second one.
  TFormValue Value;
  bool HasValue = false;
  // Where a finished defined property goes, and the dotted prefix for its name. Both are set only
  // while WriteDefined runs.
  std::vector<TFormProperty>* Output = nullptr;
  std::string Prefix;

  TFormValue& Append(TValueType AType) {
    if (Targets.empty()) {
      if (HasValue) throw EWriteError("A defined property writes one value");
      HasValue = true;
      Value = TFormValue();
      Value.Type = AType;
      return Value;
    }
    // Inside an open list, values go into that list instead.
    TFormValue& v = Targets.back()->Items.emplace_back();
    v.Type = AType;
    return v;
  }
};

TWriter::TWriter(TStream& AStream) : FState(std::make_unique<TState>()), FStream(AStream) {}

TWriter::~TWriter() = default;

void TWriter::WriteListBegin() {
  TFormValue& list = FState->Append(TValueType::vaList);
  // Later values nest inside this list until WriteListEnd.
  FState->Targets.push_back(&list);
}

void TWriter::WriteListEnd() {
  if (FState->Targets.empty()) throw EWriteError("WriteListEnd without WriteListBegin");
  FState->Targets.pop_back();
}

void TWriter::WriteString(const std::string& AValue) { FState->Append(TValueType::vaString).Text = AValue; }
void TWriter::WriteIdent(const std::string& AValue) { FState->Append(TValueType::vaIdent).Text = AValue; }
void TWriter::WriteInteger(Int64 AValue) { FState->Append(TValueType::vaInt64).Int = AValue; }
void TWriter::WriteFloat(double AValue) { FState->Append(TValueType::vaExtended).Float = AValue; }
void TWriter::WriteBoolean(bool AValue) { FState->Append(AValue ? TValueType::vaTrue : TValueType::vaFalse); }

namespace {

// Builds the object tree of a component tree for the writer.
class TTreeBuilder {
 public:
  explicit TTreeBuilder(TComponent* ARoot) : FRoot(ARoot) {}

  TFormObject BuildComponent(TComponent* AComponent) {
    TFormObject obj;
    obj.Name = AComponent->Name();
    obj.ClassName = AComponent->ClassName();
    WriteProperties(AComponent, "", obj.Properties);
    // Children come only through GetChildren called with the root.
    AComponent->GetChildren([&](TComponent* AChild) { obj.Children.push_back(BuildComponent(AChild)); }, FRoot);
    return obj;
  }

  void WriteProperties(TPersistent* AInstance, const std::string& APrefix, std::vector<TFormProperty>& AOut);
  TFormValue CollectionValue(TCollection* ACollection) {
    TFormValue v;
    v.Type = TValueType::vaCollection;
    // Items are written in list order, each with its published properties first.
    for (TCollectionItem* item : ACollection->ItemList()) {
      TFormItem& out = v.Collection.emplace_back();
      WriteProperties(item, "", out.Properties);
      // An item's defined properties follow its published ones, as a component's do.
      if (WriteDefined) WriteDefined(item, "", out.Properties);
    }
    return v;
  }

  std::function<void(TPersistent*, const std::string&, std::vector<TFormProperty>&)> WriteDefined;

 private:
  std::string ReferenceName(TComponent* AComponent) const {
    // A component that is the root, is owned by it or has no owner is named bare; otherwise
    // "Owner.Name", the form FindReference resolves.
    if (AComponent == FRoot || AComponent->Owner() == FRoot || !AComponent->Owner()) return AComponent->Name();
    return AComponent->Owner()->Name() + "." + AComponent->Name();
  }

  TComponent* FRoot;
};

void TTreeBuilder::WriteProperties(TPersistent* AInstance, const std::string& APrefix, std::vector<TFormProperty>& AOut) {
  for (const TPropInfo* prop : GetPropList(AInstance)) {
    // Unreadable and not-stored properties are skipped entirely.
    if (!prop->IsReadable() || !IsStoredProp(AInstance, prop)) continue;
    const TTypeInfo* type = prop->PropType;
    TFormProperty out;
    out.Name = APrefix + prop->Name;
    TFormValue& v = out.Value;
    const TValue value = GetPropValue(AInstance, prop);
    switch (type->Kind) {
      case TTypeKind::tkClass: {
        TObject* obj = value.AsObject();
        if (!obj) continue;
        if (auto* component = dynamic_cast<TComponent*>(obj)) {
          // Unnamed components and read-only references are left out, since the reader could not
          // set them.
          if (!prop->IsWritable() || component->Name().empty()) continue;
          v.Type = TValueType::vaIdent;
          v.Text = ReferenceName(component);
        } else if (auto* collection = dynamic_cast<TCollection*>(obj)) {
          // The collection's own published settings go as dotted properties before its items
          // (the reader sets them the same way).
          WriteProperties(collection, out.Name + ".", AOut);
          v = CollectionValue(collection);
        } else if (auto* persistent = dynamic_cast<TPersistent*>(obj)) {
          // Other persistent objects are flattened into dotted properties, such as Font.Name, and
          // add no entry of their own.
          WriteProperties(persistent, out.Name + ".", AOut);
          WriteDefined(persistent, out.Name + ".", AOut);
          continue;
        } else {
          continue;
        }
        break;
      }
      case TTypeKind::tkMethod: {
        const std::string name = MethodName(value);
        // Only events bound to a named method are written, as that name.
        if (!prop->IsWritable() || name.empty()) continue;
        v.Type = TValueType::vaIdent;
        v.Text = name;
        break;
      }
      default:
        // Scalars are written only when writable and not at their default value.
        if (!prop->IsWritable() || IsDefaultValue(AInstance, prop)) continue;
        switch (type->Kind) {
          case TTypeKind::tkInteger:
          case TTypeKind::tkInt64: {
            const Int64 ordinal = value.AsOrdinal();
            std::string ident;
            // A value that has a registered identifier is written as that identifier instead of as
            // a number.
            if (IntegerToIdent(type, ordinal, ident)) {
              v.Type = TValueType::vaIdent;
              v.Text = ident;
            } else {
              v.Type = TValueType::vaInt64;
              v.Int = ordinal;
            }
            break;
          }
          case TTypeKind::tkEnumeration:
            if (type->IsBoolean()) {
              v.Type = value.AsBoolean() ? TValueType::vaTrue : TValueType::vaFalse;
            } else {
              v.Type = TValueType::vaIdent;
              v.Text = GetEnumName(type, value.AsOrdinal());
            }
            break;
          case TTypeKind::tkChar:
          case TTypeKind::tkWChar:
            v.Type = TValueType::vaString;
            v.Text = std::string(1, static_cast<char>(value.AsOrdinal()));
            break;
          case TTypeKind::tkFloat:
            v.Type = TValueType::vaExtended;
            v.Float = value.AsExtended();
            break;
          case TTypeKind::tkString:
          case TTypeKind::tkLString:
          case TTypeKind::tkWString:
          case TTypeKind::tkUString:
            v.Type = TValueType::vaString;
            v.Text = value.AsString();
            break;
          case TTypeKind::tkSet: {
            v.Type = TValueType::vaSet;
            const UInt64 mask = static_cast<UInt64>(value.AsOrdinal());
            // Each set bit becomes its enumeration name, in ordinal order.
            for (int ordinal = 0; ordinal < 64; ++ordinal) {
              if (!(mask & (UInt64(1) << ordinal))) continue;
              TFormValue& item = v.Items.emplace_back();
              item.Type = TValueType::vaIdent;
              item.Text = GetEnumName(type->CompType, ordinal);
            }
            break;
          }
          default:
            continue;  // records have no text form
        }
    }
    AOut.push_back(std::move(out));
  }
}

std::string FormatFormString(const std::string& AText) {
  // Example: a'b followed by LF gives 'a''b'#10. Control characters and 0x7F go outside the quotes
  // as #n; other bytes, including UTF-8 ones, stay inside them.
  if (AText.empty()) return "''";
  std::string out;
  bool quoted = false;
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      if (quoted) out += '\'';
      quoted = false;
      out += "#" + std::to_string(c);
    } else {
      if (!quoted) out += '\'';
      quoted = true;
      if (ch == '\'') out += '\'';
      out += ch;
    }
  }
  if (quoted) out += '\'';
  return out;
}

std::string FormatFloatValue(double AValue) {
  std::string text = FloatToStr(AValue);
  // Keep the kind: a float without a point or exponent would read back as an integer.
  if (std::isfinite(AValue) && text.find_first_of(".E") == std::string::npos) text += ".0";
  return text;
}

void SerializeValue(const TFormValue& AValue, int AIndent, std::string& AOut);

void SerializeProperties(const std::vector<TFormProperty>& AProps, int AIndent, std::string& AOut) {
  for (const TFormProperty& p : AProps) {
    // One property per line: name, " = ", then its value.
    AOut += std::string(static_cast<size_t>(AIndent), ' ') + p.Name + " = ";
    SerializeValue(p.Value, AIndent, AOut);
    AOut += "\n";
  }
}

void SerializeValue(const TFormValue& AValue, int AIndent, std::string& AOut) {
  const std::string pad(static_cast<size_t>(AIndent + 2), ' ');
  switch (AValue.Type) {
    case TValueType::vaInt64: AOut += IntToStr(AValue.Int); break;
    case TValueType::vaExtended: AOut += FormatFloatValue(AValue.Float); break;
    case TValueType::vaString: AOut += FormatFormString(AValue.Text); break;
    case TValueType::vaIdent: AOut += AValue.Text; break;
    case TValueType::vaTrue: AOut += "True"; break;
    case TValueType::vaFalse: AOut += "False"; break;
    case TValueType::vaNil: AOut += "nil"; break;
    case TValueType::vaNull: AOut += "()"; break;
    case TValueType::vaSet: {
      AOut += "[";
      for (size_t i = 0; i < AValue.Items.size(); ++i) AOut += (i ? ", " : "") + AValue.Items[i].Text;
      AOut += "]";
      break;
    }
    case TValueType::vaBinary: {
      static const char* digits = "0123456789ABCDEF";
      AOut += "{";
      for (size_t i = 0; i < AValue.Text.size(); ++i) {
        // Binary data starts a new indented line every 32 bytes.
        if (i % 32 == 0) AOut += "\n" + pad;
        const auto b = static_cast<unsigned char>(AValue.Text[i]);
        AOut += digits[b >> 4];
        AOut += digits[b & 15];
      }
      AOut += "}";
      break;
    }
    case TValueType::vaList: {
      AOut += "(";
      for (const TFormValue& item : AValue.Items) {
        // Each list item goes on its own line, indented two spaces past the property.
        AOut += "\n" + pad;
        SerializeValue(item, AIndent + 2, AOut);
      }
      AOut += ")";
      break;
    }
    case TValueType::vaCollection: {
      AOut += "<";
      for (const TFormItem& item : AValue.Collection) {
        AOut += "\n" + pad + "item\n";
        SerializeProperties(item.Properties, AIndent + 4, AOut);
        AOut += pad + "end";
      }
      AOut += ">";
      break;
    }
  }
}

void SerializeObject(const TFormObject& AObject, int AIndent, std::string& AOut) {
  const std::string pad(static_cast<size_t>(AIndent), ' ');
  AOut += pad + (AObject.Inherited ? "inherited " : "object ");
  // An unnamed object is written with only its class, which ParseObject accepts.
  AOut += AObject.Name.empty() ? AObject.ClassName : AObject.Name + ": " + AObject.ClassName;
  AOut += "\n";
  SerializeProperties(AObject.Properties, AIndent + 2, AOut);
  for (const TFormObject& child : AObject.Children) SerializeObject(child, AIndent + 2, AOut);
  AOut += pad + "end\n";
}

}  // namespace

void TWriter::DefineProperty(const std::string& AName, TReaderProc, TWriterProc AWriteData, bool AHasData) {
  TState& s = *FState;
  // Active only while WriteDefined has set Output, and only when the property has data.
  if (!AHasData || !AWriteData || !s.Output) return;
  s.Targets.clear();
  s.HasValue = false;
  AWriteData(*this);
  // A property whose proc wrote nothing is left out without an error.
  if (!s.Targets.empty()) throw EWriteError("Defined property " + AName + " left a list open");
  if (!s.HasValue) return;
  TFormProperty p;
  p.Name = s.Prefix + AName;
  p.Value = std::move(s.Value);
  s.Output->push_back(std::move(p));
  s.HasValue = false;
}

void TWriter::DefineBinaryProperty(const std::string& AName, TStreamProc, TStreamProc AWriteData, bool AHasData) {
  TState& s = *FState;
  if (!AHasData || !AWriteData || !s.Output) return;
  TMemoryStream stream;
  AWriteData(stream);
  TFormProperty p;
  p.Name = s.Prefix + AName;
  p.Value.Type = TValueType::vaBinary;
  // The proc's bytes are copied into a binary value, even when it wrote none.
  p.Value.Text.resize(static_cast<size_t>(stream.Size()));
  if (stream.Size() > 0) {
    stream.SetPosition(0);
    stream.ReadBuffer(p.Value.Text.data(), stream.Size());
  }
  s.Output->push_back(std::move(p));
}

void TWriter::WriteCollection(TCollection* ACollection) {
  TFormValue& v = FState->Append(TValueType::vaCollection);
  // A null collection is written as an empty <>.
  if (!ACollection) return;
  TTreeBuilder builder(FRoot);
  // Sets Output and Prefix for the items' defined properties and restores them afterwards, so an
  // enclosing defined property keeps writing to its own output.
  builder.WriteDefined = [this](TPersistent* AInstance, const std::string& APrefix, std::vector<TFormProperty>& AOut) {
    TState& s = *FState;
    auto* savedOutput = s.Output;
    const std::string savedPrefix = s.Prefix;
    s.Output = &AOut;
    s.Prefix = APrefix;
    AInstance->DefineProperties(this);
    s.Output = savedOutput;
    s.Prefix = savedPrefix;
  };
  v.Collection = builder.CollectionValue(ACollection).Collection;
}

void TWriter::WriteRootComponent(TComponent* ARoot) {
  if (!ARoot) throw EArgumentNilException("TWriter.WriteRootComponent: root is nil");
  FRoot = ARoot;
  TTreeBuilder builder(ARoot);
  builder.WriteDefined = [this](TPersistent* AInstance, const std::string& APrefix, std::vector<TFormProperty>& AOut) {
    TState& s = *FState;
    auto* savedOutput = s.Output;
    const std::string savedPrefix = s.Prefix;
    s.Output = &AOut;
    s.Prefix = APrefix;
    // Restored on failure too, so a nested call from a defined property does not leave the outer
    // write pointing at an inner output.
    try {
      AInstance->DefineProperties(this);
    } catch (...) {
      s.Output = savedOutput;
      s.Prefix = savedPrefix;
      throw;
    }
    s.Output = savedOutput;
    s.Prefix = savedPrefix;
  };
  // Defined properties follow the published ones of the same object.
  std::function<TFormObject(TComponent*)> build = [&](TComponent* AComponent) {
    TFormObject obj;
    obj.Name = AComponent->Name();
    obj.ClassName = AComponent->ClassName();
    builder.WriteProperties(AComponent, "", obj.Properties);
    // Defined properties are appended after the published ones and in the same list.
    builder.WriteDefined(AComponent, "", obj.Properties);
    AComponent->GetChildren([&](TComponent* AChild) { obj.Children.push_back(build(AChild)); }, ARoot);
    return obj;
  };
  std::string text;
  // Nothing reaches the stream until the whole tree is built and serialized, so a failure leaves
  // the stream untouched.
  SerializeObject(build(ARoot), 0, text);
  if (!text.empty()) FStream.WriteBuffer(text.data(), static_cast<Int64>(text.size()));
}

TComponent* ReadComponentText(const std::string& AText, TComponent* ARoot) {
  // The component is read into ARoot, which is also returned.
  TReader reader(AText);
  return reader.ReadRootComponent(ARoot);
}

std::string WriteComponentText(TComponent* ARoot) {
  TStringStream stream;
  TWriter writer(stream);
  writer.WriteRootComponent(ARoot);
  // The serialized text of ARoot as a string.
  return stream.DataString();
}

// --- Resources ------------------------------------------------------------------------------------

namespace {
struct TResources {
  std::mutex Lock;
  // Class names are upper-cased on every access, so registering and finding are case-insensitive.
  std::map<std::string, std::string> ByName;  // upper-case class name
};
TResources& Resources() {
  static TResources resources;
  return resources;
}
bool FindComponentResource(const std::string& AClassName, std::string& AText) {
  TResources& r = Resources();
  std::lock_guard guard(r.Lock);
  auto it = r.ByName.find(UpperCase(AClassName));
  if (it == r.ByName.end()) return false;
  AText = it->second;
  return true;
}
}  // namespace

void RegisterComponentResource(const std::string& AClassName, std::string AText) {
  TResources& r = Resources();
  std::lock_guard guard(r.Lock);
  r.ByName[UpperCase(AClassName)] = std::move(AText);
}

void UnregisterComponentResource(const std::string& AClassName) {
  TResources& r = Resources();
  std::lock_guard guard(r.Lock);
  r.ByName.erase(UpperCase(AClassName));
}

bool InitInheritedComponent(TComponent* AInstance, TClass ARootAncestor) {
  if (!AInstance) throw EArgumentNilException("InitInheritedComponent: instance is nil");
  std::vector<TClass> chain;
  // Collects the classes from the instance's own class up to, but not including, ARootAncestor; if
  // ARootAncestor is not in the chain, the walk goes to the top.
  for (TClass c = AInstance->ClassType(); c && c != ARootAncestor; c = c->Parent) chain.push_back(c);
  bool any = false;
  // Text is applied from the most distant ancestor down to the instance's class, so each
  // descendant's "inherited" objects find the components its ancestors created.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string text;
    if (!FindComponentResource((*it)->Name, text)) continue;
    ReadComponentText(text, AInstance);
    any = true;
  }
  return any;
}

}  // namespace rtl
