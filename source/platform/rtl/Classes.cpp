#include "rtl/Classes.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EStringListError, "System.Classes")
NV_IMPLEMENT_CLASS(TPersistent, "System.Classes")

void TPersistent::Assign(TPersistent* ASource) {
  if (ASource) {
    ASource->AssignTo(this);
  } else {
    AssignError(nullptr);
  }
}

void TPersistent::AssignTo(TPersistent* ADest) { ADest->AssignError(this); }

void TPersistent::AssignError(TPersistent* ASource) {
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

NV_IMPLEMENT_CLASS(TComponent, "System.Classes")
NV_PUBLISHED(TComponent) {
  return {
      Prop("Name", &TComponent::FName, &TComponent::SetName).Stored(false),
      Prop("Tag", &TComponent::FTag, &TComponent::SetTag).Default(0),
  };
}
NV_IMPLEMENT_CLASS(TCollectionItem, "System.Classes")
NV_IMPLEMENT_CLASS(TCollection, "System.Classes")
NV_IMPLEMENT_CLASS(TOwnedCollection, "System.Classes")


// --- TComponent ---------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

void TComponent::BeforeDestruction() {
  TPersistent::BeforeDestruction();
  NotifyAndLeave();
}

// Tells the free-notified components and the owner that this component goes away. A
// failing Notification does not stop the others from being told and unlinked (they would
// keep a pointer to a freed component); the first failure is raised again at the end.
void TComponent::NotifyAndLeave() {
  if (FLeftOwner) return;
  FLeftOwner = true;
  Destroying();
  std::exception_ptr failure;
  while (!FFreeNotifies.empty()) {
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
    if (FOwner) FOwner->RemoveComponent(this);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

TComponent::~TComponent() {
  // A destructor must not throw: failures of the notifications are logged, and the owned
  // components are freed all the same.
  try {
    NotifyAndLeave();
  } catch (...) {
    LogDestroyError(std::current_exception());
  }
  try {
    DestroyComponents();
  } catch (...) {
    LogDestroyError(std::current_exception());
  }
}

void TComponent::Destroying() {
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
      if (instance->FComponentState.Contains(csFreeNotification) ||
          (FComponentState.Contains(csDesigning) && FComponentState.Contains(csInline)))
        RemoveComponent(instance);
      else
        Remove(instance);
    } catch (...) {
      if (!failure) failure = std::current_exception();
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
  if (AIndex < 0 || AIndex >= ComponentCount())
    throw EListError(Format("List index out of bounds (%d)", {AIndex}));
  return FComponents[static_cast<size_t>(AIndex)];
}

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
  AIndex = std::clamp(AIndex, 0, static_cast<int>(list.size()) - 1);
  list.erase(list.begin() + current);
  list.insert(list.begin() + AIndex, this);
}

void TComponent::SetName(const std::string& ANewName) {
  if (FName == ANewName) return;
  if (!ANewName.empty() && !IsValidIdent(ANewName))
    throw EComponentError("'" + ANewName + "' is not a valid component name");
  if (FOwner)
    FOwner->ValidateRename(this, FName, ANewName);
  else
    ValidateRename(nullptr, FName, ANewName);
  ChangeName(ANewName);
}

void TComponent::ValidateRename(TComponent* AComponent, const std::string&, const std::string& ANewName) {
  if (AComponent && !ANewName.empty()) {
    TComponent* existing = FindComponent(ANewName);
    if (existing && existing != AComponent)
      throw EComponentError("A component named " + ANewName + " already exists");
  }
}

void TComponent::ValidateContainer(TComponent* AComponent) { AComponent->ValidateInsert(this); }

TComponent* TComponent::FindComponent(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->FName, AName)) return c;
  return nullptr;
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), AComponent), FComponents.end());
  AComponent->FOwner = nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent) return;
  // Validate before leaving the old owner, so a refused insert changes nothing.
  AComponent->ValidateContainer(this);
  ValidateRename(AComponent, std::string(), AComponent->FName);
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  Insert(AComponent);
  if (FComponentState.Contains(csDesigning)) AComponent->SetDesigning(true);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->FOwner != this) return;
  ValidateRename(AComponent, AComponent->FName, std::string());
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent) RemoveFreeNotification(AComponent);
  // Copy: a handler may free components of this owner.
  std::vector<TComponent*> owned = FComponents;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    TComponent* c = *it;
    if (std::find(FComponents.begin(), FComponents.end(), c) != FComponents.end()) c->Notification(AComponent, AOperation);
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (!FOwner || AComponent->FOwner != FOwner) {
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
      FFreeNotifies.push_back(AComponent);
      AComponent->FreeNotification(this);
    }
  }
  FComponentState.Include(csFreeNotification);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  RemoveNotification(AComponent);
  AComponent->RemoveNotification(this);
}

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
    for (auto& [handle, proc] : g.Procs) procs.push_back(proc);
  }
  for (auto& proc : procs)
    if (TComponent* c = proc(AName)) return c;
  return nullptr;
}

TComponent* CreateComponent(TClass AClass, TComponent* AOwner) {
  if (!AClass || !AClass->InheritsFrom(TComponent::StaticClass()))
    throw EInvalidCast("Invalid class typecast");
  return static_cast<TComponent*>(AClass->NewObject<TComponent*>(AOwner));
}

// --- TCollectionItem -----------------------------------------------------------------------

TCollectionItem::TCollectionItem(TCollection* ACollection) {
  if (ACollection) ACollection->InsertItem(this);
}

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this, TCollectionNotification::cnDeleting);
}

void TCollectionItem::SetCollection(TCollection* AValue) {
  if (AValue == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this, TCollectionNotification::cnExtracting);
  if (AValue) AValue->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  const auto& items = FCollection->FItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int AValue) {
  if (FCollection && AValue != Index()) {
    FCollection->MoveItem(this, AValue);
    Changed(true);
  }
}

void TCollectionItem::SetDisplayName(const std::string&) { Changed(false); }

void TCollectionItem::Changed(bool AAllItems) {
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AAllItems ? nullptr : this);
}

TPersistent* TCollectionItem::GetOwner() { return FCollection; }

std::string TCollectionItem::GetNamePath() {
  if (!FCollection) return ClassName();
  return FCollection->GetNamePath() + "[" + std::to_string(Index()) + "]";
}

// --- TCollection ------------------------------------------------------------------------------

TCollection::TCollection(TCollectionItemClass AItemClass) : FItemClass(AItemClass) {}

TCollection::~TCollection() {
  FUpdateCount = 1;
  while (!FItems.empty()) {
    TCollectionItem* item = FItems.back();
    RemoveItem(item, TCollectionNotification::cnDeleting);
    item->Free();
  }
}

TCollectionItem* TCollection::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(Format("List index out of bounds (%d)", {AIndex}));
  return FItems[static_cast<size_t>(AIndex)];
}

TCollectionItem* TCollection::Add() {
  if (!FItemClass || !FItemClass->InheritsFrom(TCollectionItem::StaticClass()))
    throw EInvalidCast("Invalid class typecast");
  auto* item = static_cast<TCollectionItem*>(FItemClass->NewObject<TCollection*>(this));
  Added(item);
  return item;
}

TCollectionItem* TCollection::Insert(int AIndex) {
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
  FNextID = 0;
}

TCollectionItem* TCollection::FindItemID(int AID) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == AID) return item;
  return nullptr;
}

void TCollection::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(TPersistent* ASource) {
  if (auto* source = dynamic_cast<TCollection*>(ASource)) {
    if (source == this) return;
    BeginUpdate();
    try {
      Clear();
      for (TCollectionItem* item : source->FItems) Add()->Assign(item);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TPersistent::Assign(ASource);
}

std::string TCollection::GetNamePath() {
  TPersistent* owner = GetOwner();
  if (!owner) return ClassName();
  std::string path = owner->GetNamePath();
  return path.empty() ? ClassName() : path;
}

void TCollection::InsertItem(TCollectionItem* AItem) {
  FItems.push_back(AItem);
  AItem->FCollection = this;
  AItem->FID = FNextID++;
  Notify(AItem, TCollectionNotification::cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* AItem, TCollectionNotification AAction) {
  auto it = std::find(FItems.begin(), FItems.end(), AItem);
  if (it == FItems.end()) return;
  if (AAction == TCollectionNotification::cnExtracting) Notify(AItem, AAction);
  FItems.erase(it);
  AItem->FCollection = nullptr;
  Changed();
}

void TCollection::MoveItem(TCollectionItem* AItem, int ANewIndex) {
  auto it = std::find(FItems.begin(), FItems.end(), AItem);
  if (it == FItems.end()) return;
  FItems.erase(it);
  ANewIndex = std::clamp(ANewIndex, 0, static_cast<int>(FItems.size()));
  FItems.insert(FItems.begin() + ANewIndex, AItem);
}

}  // namespace rtl
