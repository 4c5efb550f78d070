// The persistent-object and component model: TPersistent (Assign), TComponent (ownership,
// names, free notification, component state) and collections.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Rtti.h"
#include "rtl/Types.h"

namespace rtl {

NV_EXCEPTION(EStringListError, EListError)

class TPersistent : public TObject {
  NV_CLASS(TPersistent, TObject)
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;

  // Copies ASource into this object. The base asks ASource to AssignTo this object and
  // raises EConvertError "Cannot assign a <source class> to a <this class>" when nobody can.
  virtual void Assign(TPersistent* ASource);
  // The owner in the persistent tree (a collection's owner, a component's owner), for paths.
  virtual TPersistent* GetOwner() { return nullptr; }
  virtual std::string GetNamePath();

 protected:
  virtual void AssignTo(TPersistent* ADest);
  [[noreturn]] void AssignError(TPersistent* ASource);
};

enum TComponentStateItem {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance
};
using TComponentState = TSet<TComponentStateItem>;

enum TOperation { opInsert, opRemove };

class TComponent;
using TComponentClass = TClass;

// A component owns the components created with it as owner and frees them when it is freed
// (last first). Names are unique among the components of one owner (case-insensitive).
//
// Destruction runs in two steps. BeforeDestruction (reached through Free, with the object
// still whole) sets csDestroying, tells the free-notified components and leaves the owner,
// so observers can still ask what kind of component is going away. The destructor, after
// the derived destructors have run, frees the owned components. Deleting a component
// without Free does both steps in the destructor.
class TComponent : public TPersistent {
  NV_CLASS(TComponent, TPersistent)
  NV_PUBLISHED_DECL(TComponent)
 public:
  using TCtorArgs = std::tuple<TComponent*>;

  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  void BeforeDestruction() override;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int AIndex) const;
  const std::vector<TComponent*>& ComponentList() const { return FComponents; }
  int ComponentIndex() const;
  void SetComponentIndex(int AIndex);

  const std::string& Name() const { return FName; }
  // Raises EComponentError "'<name>' is not a valid component name" for a name that is not
  // an identifier and "A component named <name> already exists" for a taken one.
  virtual void SetName(const std::string& ANewName);

  TComponentState ComponentState() const { return FComponentState; }
  // For the stream reader and the designer: csLoading, csReading, csDesigning...
  void IncludeState(TComponentStateItem AItem) { FComponentState.Include(AItem); }
  void ExcludeState(TComponentStateItem AItem) { FComponentState.Exclude(AItem); }
  // Sets or clears csDesigning here and, with AChildren, in every owned component.
  void SetDesigning(bool AValue, bool AChildren = true);

  // The owned component of that name (case-insensitive), or nullptr.
  TComponent* FindComponent(const std::string& AName) const;
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  void DestroyComponents();
  void Destroying();

  // AComponent is told (Notification with opRemove) when this component is freed, and the
  // other way round.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Called when the stream reader has set all properties; clears csLoading.
  virtual void Loaded();

  NativeInt Tag() const { return FTag; }
  void SetTag(NativeInt AValue) { FTag = AValue; }
  // Not owned.
  TObject* TagObject() const { return FTagObject; }
  void SetTagObject(TObject* AValue) { FTagObject = AValue; }

  TPersistent* GetOwner() override { return FOwner; }
  std::string GetNamePath() override { return FName; }

  // Tells this component, and through it every component it owns, that AComponent was
  // inserted or is being removed. Overrides clear their references to a removed component.
  virtual void Notification(TComponent* AComponent, TOperation AOperation);

 protected:
  virtual void ValidateRename(TComponent* AComponent, const std::string& ACurName, const std::string& ANewName);
  virtual void ValidateInsert(TComponent*) {}
  virtual void ValidateContainer(TComponent* AComponent);
  void ChangeName(const std::string& ANewName) { FName = ANewName; }

 private:
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);
  void RemoveNotification(TComponent* AComponent);
  void NotifyAndLeave();

  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  TComponentState FComponentState;
  NativeInt FTag = 0;
  TObject* FTagObject = nullptr;
  bool FLeftOwner = false;
};

// Components found by name outside any owner (forms and data modules of the application).
using TFindGlobalComponent = std::function<TComponent*(const std::string&)>;
int RegisterFindGlobalComponentProc(TFindGlobalComponent AProc);  // returns a handle
void UnregisterFindGlobalComponentProc(int AHandle);
TComponent* FindGlobalComponent(const std::string& AName);
// Optional hook that decides whether a global component name is unique; empty by default.
extern std::function<bool(const std::string&)> IsUniqueGlobalComponentNameProc;

// Virtual constructor of a component class: raises when the class is no component class.
TComponent* CreateComponent(TClass AClass, TComponent* AOwner);

// --- Collections ----------------------------------------------------------------------

class TCollection;
using TCollectionItemClass = TClass;

enum class TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
  NV_CLASS(TCollectionItem, TPersistent)
 public:
  using TCtorArgs = std::tuple<TCollection*>;

  explicit TCollectionItem(TCollection* ACollection);
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to another collection (nullptr: out of any).
  virtual void SetCollection(TCollection* AValue);
  int ID() const { return FID; }
  int Index() const;
  virtual void SetIndex(int AValue);
  virtual std::string DisplayName() const { return ClassName(); }
  virtual void SetDisplayName(const std::string& AValue);
  TPersistent* GetOwner() override;
  std::string GetNamePath() override;

 protected:
  // Tells the collection that this item (AAllItems: every item) changed.
  void Changed(bool AAllItems);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

// A collection owns its items and frees them (last first) when cleared or freed.
class TCollection : public TPersistent {
  NV_CLASS(TCollection, TPersistent)
 public:
  explicit TCollection(TCollectionItemClass AItemClass);
  ~TCollection() override;

  TCollectionItemClass ItemClass() const { return FItemClass; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError "List index out of bounds (<i>)".
  TCollectionItem* Items(int AIndex) const;
  TCollectionItem* operator[](int AIndex) const { return Items(AIndex); }
  const std::vector<TCollectionItem*>& ItemList() const { return FItems; }

  // New item of ItemClass at the end / at AIndex.
  TCollectionItem* Add();
  TCollectionItem* Insert(int AIndex);
  void Delete(int AIndex);
  void Clear();
  void ClearAndResetID();
  TCollectionItem* FindItemID(int AID) const;

  virtual void BeginUpdate() { ++FUpdateCount; }
  virtual void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  void Assign(TPersistent* ASource) override;
  std::string GetNamePath() override;

  // The typed item accessors of descendants use these.
  template <class T>
  T* ItemAs(int AIndex) const {
    return As<T>(Items(AIndex));
  }

 protected:
  // Called when an item (nullptr: the whole collection) changed, outside BeginUpdate.
  virtual void Update(TCollectionItem*) {}
  virtual void Notify(TCollectionItem*, TCollectionNotification) {}
  virtual void Added(TCollectionItem*) {}
  void Changed();

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* AItem);
  void RemoveItem(TCollectionItem* AItem, TCollectionNotification AAction);
  void MoveItem(TCollectionItem* AItem, int ANewIndex);

  TCollectionItemClass FItemClass;
  std::vector<TCollectionItem*> FItems;
  int FUpdateCount = 0;
  int FNextID = 0;
};

// A collection whose GetOwner is the persistent it belongs to.
class TOwnedCollection : public TCollection {
  NV_CLASS(TOwnedCollection, TCollection)
 public:
  TOwnedCollection(TPersistent* AOwner, TCollectionItemClass AItemClass)
      : TCollection(AItemClass), FOwner(AOwner) {}
  TPersistent* GetOwner() override { return FOwner; }

 private:
  TPersistent* FOwner;
};

}  // namespace rtl
