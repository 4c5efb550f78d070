// The persistent-object and component model: TPersistent (Assign), TComponent (ownership,
// names, free notification, component state) and collections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Fields.h"
#include "rtl/Objects.h"
#include "rtl/Rtti.h"
#include "rtl/Types.h"

namespace rtl {

NV_EXCEPTION(EStringListError, EListError)

class TFiler;
class TReader;
class TWriter;
class TStream;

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
  // Declares the values a form description stores besides the published properties
  // (AFiler->DefineProperty / DefineBinaryProperty); the reader and the writer both call
  // it. The base declares nothing, except for string lists, which store their lines as
  // "Strings".
  virtual void DefineProperties(TFiler* AFiler);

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
  NV_FIELDS_DECL(TComponent)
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

  // Streaming: the component that holds this one in a form description (its parent in a
  // visual tree). A component without a parent is written at the level of the root.
  virtual bool HasParent() const { return false; }
  virtual TComponent* GetParentComponent() const { return nullptr; }
  virtual void SetParentComponent(TComponent*) {}
  // The components a form description writes inside this one, in order. The base lists,
  // for the root, the components it owns that have no parent.
  using TGetChildProc = std::function<void(TComponent* AChild)>;
  virtual void GetChildren(const TGetChildProc& AProc, TComponent* ARoot);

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

// --- Events and published methods ------------------------------------------------------
//
// An event is a std::function whose first parameter is the sender. Its type gets a type
// record of kind tkMethod with NV_EVENT_INFO (one per signature), so that it can be a
// published property:
//   using TMouseEvent = std::function<void(TObject*, TMouseButton, TShiftState, Single, Single)>;
//   NV_EVENT_INFO(TMouseEvent, "TMouseEvent")
//   Prop("OnMouseDown", &TControl::FOnMouseDown)
//
// A class lists its published methods (the handlers a form description binds to events by
// name) and its published fields (set to the components of the same name when the form
// description creates them) in one table:
//   class TForm1 : public TForm {
//     NV_CLASS(TForm1, TForm)
//     NV_PUBLISHED_METHODS_DECL(TForm1)
//     ...
//   };
//   NV_PUBLISHED_METHODS(TForm1) {
//     return {
//         Method("Button1Click", &TForm1::Button1Click),
//         Field("Button1", &TForm1::Button1),
//     };
//   }
// An event value made from a published method remembers the method's name and object
// (MethodName, MethodData), so that a writer can store the event by name.

using TNotifyEvent = std::function<void(TObject* Sender)>;

// The callable an event holds when it was bound to a published method.
template <class F>
struct TMethodClosure;
template <class R, class... A>
struct TMethodClosure<std::function<R(A...)>> {
  std::function<R(A...)> Call;
  TObject* Data = nullptr;
  std::string Name;
  R operator()(A... AArgs) const { return Call(std::forward<A>(AArgs)...); }
};

namespace detail {
template <class F>
TTypeInfo MakeEventInfo(const char* AName) {
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkMethod;
  info.RecordType = &typeid(F);
  info.EventMethodName = [](const TValue& AValue) -> std::string {
    F event;
    if (!AValue.TryAsType<F>(event)) return std::string();
    const auto* closure = event.template target<TMethodClosure<F>>();
    return closure ? closure->Name : std::string();
  };
  info.EventMethodData = [](const TValue& AValue) -> TObject* {
    F event;
    if (!AValue.TryAsType<F>(event)) return nullptr;
    const auto* closure = event.template target<TMethodClosure<F>>();
    return closure ? closure->Data : nullptr;
  };
  return info;
}
}  // namespace detail

#define NV_EVENT_INFO(Type, NameText)                                                          \
  inline const ::rtl::TTypeInfo* NvTypeInfo(Type*) {                                           \
    static const ::rtl::TTypeInfo info = ::rtl::detail::MakeEventInfo<Type>(NameText);          \
    return &info;                                                                              \
  }                                                                                            \
  NV_TYPEINFO_REGISTRATION(Type)

NV_EVENT_INFO(TNotifyEvent, "TNotifyEvent")

// The published method an event was bound to: its name ("" for any other callable or an
// empty event) and its object (nullptr).
std::string MethodName(const TValue& AEvent);
TObject* MethodData(const TValue& AEvent);

// One entry of a class's table of published methods and fields.
struct TPublishedMember {
  enum class TKind : Byte { Method, Field };
  TKind Kind = TKind::Method;
  std::string Name;
  TClass Owner = nullptr;
  // Method: the event type it fits, and the event value calling it on an instance (both
  // empty when its signature has no event type record).
  const TTypeInfo* EventType = nullptr;
  std::function<TValue(TObject* AInstance)> Bind;
  // Method: its number of parameters, and the call by name: each argument converted to its
  // parameter's type as TValue::AsType does, the result as a TValue (Empty for none). A
  // wrong number of arguments raises EArgumentException. Empty when a parameter or the
  // result has no type record.
  int ParamCount = 0;
  std::function<TValue(TObject* AInstance, const std::vector<TValue>& AArgs)> Invoke;
  // Field: the class of the component it holds, and its accessors.
  TClass FieldClass = nullptr;
  std::function<TObject*(TObject* AInstance)> ReadField;
  std::function<void(TObject* AInstance, TObject* AValue)> WriteField;
};
using TPublishedMembers = std::vector<TPublishedMember>;

namespace detail {
// What TypeInfo<T> finds a type record for (its body is no immediate context).
template <class T, class U = std::remove_cvref_t<T>>
concept HasTypeInfo = std::is_same_v<U, TClass> || ObjectPointer<U> || requires { NvTypeInfo(static_cast<U*>(nullptr)); };
template <class R>
concept InvokeResult = std::is_void_v<R> || (!std::is_reference_v<R> && HasTypeInfo<R>);
template <class T>
concept InvokeArgument = HasTypeInfo<T> && (!std::is_rvalue_reference_v<T>);

template <class R, class... A, class C, class M, std::size_t... I>
TValue InvokePublished(C* ATarget, M AMethod, const std::vector<TValue>& AArgs, std::index_sequence<I...>) {
  // Braced: the arguments convert in order.
  std::tuple<std::remove_cvref_t<A>...> args{AArgs[I].template AsType<std::remove_cvref_t<A>>()...};
  if constexpr (std::is_void_v<R>) {
    (ATarget->*AMethod)(static_cast<A&>(std::get<I>(args))...);
    return TValue();
  } else {
    return TValue::From<R>((ATarget->*AMethod)(static_cast<A&>(std::get<I>(args))...));
  }
}
}  // namespace detail

template <class Cls>
struct TMethodFactory {
  template <class C, class R, class... A>
  TPublishedMember operator()(std::string AName, R (C::*AMethod)(A...)) const {
    static_assert(std::is_base_of_v<C, Cls>, "the method must belong to the class or an ancestor");
    using F = std::function<R(A...)>;
    TPublishedMember m;
    m.Kind = TPublishedMember::TKind::Method;
    m.Name = AName;
    // A method whose signature is no event type is only called by name.
    if constexpr (detail::HasTypeInfo<F>) {
      m.EventType = ::rtl::TypeInfo<F>();
      m.Bind = [AMethod, AName](TObject* AInstance) -> TValue {
        Cls* target = dynamic_cast<Cls*>(AInstance);
        if (!target) throw EInvalidCast("Invalid class typecast");
        TMethodClosure<F> closure;
        closure.Call = [target, AMethod](A... AArgs) -> R { return (target->*AMethod)(std::forward<A>(AArgs)...); };
        closure.Data = AInstance;
        closure.Name = AName;
        return TValue::From<F>(F(std::move(closure)));
      };
    }
    m.ParamCount = static_cast<int>(sizeof...(A));
    if constexpr (detail::InvokeResult<R> && (detail::InvokeArgument<A> && ...)) {
      m.Invoke = [AMethod](TObject* AInstance, const std::vector<TValue>& AArgs) -> TValue {
        Cls* target = dynamic_cast<Cls*>(AInstance);
        if (!target) throw EInvalidCast("Invalid class typecast");
        if (AArgs.size() != sizeof...(A)) throw EArgumentException("Parameter count mismatch");
        return detail::InvokePublished<R, A...>(static_cast<C*>(target), AMethod, AArgs,
                                                std::index_sequence_for<A...>{});
      };
    }
    return m;
  }
};

template <class Cls>
struct TFieldFactory {
  template <class C, class T>
  TPublishedMember operator()(std::string AName, T* C::*AField) const {
    static_assert(std::is_base_of_v<C, Cls>, "the field must belong to the class or an ancestor");
    static_assert(std::is_base_of_v<TComponent, T>, "a published field holds a component");
    TPublishedMember m;
    m.Kind = TPublishedMember::TKind::Field;
    m.Name = std::move(AName);
    m.FieldClass = T::StaticClass();
    m.ReadField = [AField](TObject* AInstance) -> TObject* {
      Cls* target = dynamic_cast<Cls*>(AInstance);
      return target ? static_cast<TObject*>(target->*AField) : nullptr;
    };
    m.WriteField = [AField](TObject* AInstance, TObject* AValue) {
      Cls* target = dynamic_cast<Cls*>(AInstance);
      if (!target) throw EInvalidCast("Invalid class typecast");
      T* value = AValue ? dynamic_cast<T*>(AValue) : nullptr;
      if (AValue && !value) throw EInvalidCast("Invalid class typecast");
      target->*AField = value;
    };
    return m;
  }
};

// The published method or field of that name (case-insensitive) of the class or its
// nearest ancestor that declares one; nullptr when none.
const TPublishedMember* FindPublishedMethod(TClass AClass, const std::string& AName);
const TPublishedMember* FindPublishedField(TClass AClass, const std::string& AName);
// The event value calling AInstance's published method AName (Empty when there is none).
TValue MethodAddress(TObject* AInstance, const std::string& AName);

namespace detail {
using TPublishedMembersFn = TPublishedMembers (*)();
void RegisterPublishedMembers(TClass AClass, TPublishedMembersFn ADeclare);
struct TPublishedMembersRegistration {
  TPublishedMembersRegistration(TClass AClass, TPublishedMembersFn ADeclare) { RegisterPublishedMembers(AClass, ADeclare); }
};
}  // namespace detail

// --- Integer constants by identifier ---------------------------------------------------
// Integer types whose values a form description writes as identifiers (colours as claRed
// or x80FF0000). The reader asks AIdentToInt, the writer AIntToIdent.
using TIdentToInt = std::function<bool(const std::string& AIdent, Int64& AValue)>;
using TIntToIdent = std::function<bool(Int64 AValue, std::string& AIdent)>;
void RegisterIntegerConsts(const TTypeInfo* AIntegerType, TIdentToInt AIdentToInt, TIntToIdent AIntToIdent);
bool IdentToInteger(const TTypeInfo* AIntegerType, const std::string& AIdent, Int64& AValue);
bool IntegerToIdent(const TTypeInfo* AIntegerType, Int64 AValue, std::string& AIdent);

// --- Form descriptions ---------------------------------------------------------------
//
// The text form of a component tree:
//   object Form1: TForm1
//     Caption = 'Demo'#13#10'window'          strings: quotes, #nn characters, + joins
//     Size.Width = 320.5                       properties by dotted path
//     Align = Client                           identifiers of enumerations
//     Anchors = [akLeft, akTop]                sets
//     Items = <                                collections
//       item
//         DisplayName = 'first'
//       end>
//     Lines.Strings = ('one' 'two')            lists (here a string list's lines)
//     Data = {0A1B2C}                          binary data (defined properties)
//     Target = Button1                         references, resolved after loading
//     OnClick = Button1Click                   events, bound to the root's published methods
//     object Button1: TButton                  children
//     end
//   end
// "inherited" in place of "object" names a component that already exists (made by an
// ancestor's description). Classes come from the persistent-class registry.

// The kinds of value a filer reads and writes.
enum class TValueType : Byte { vaNull, vaList, vaInt64, vaExtended, vaString, vaIdent, vaFalse, vaTrue, vaBinary, vaSet, vaNil, vaCollection };

using TReaderProc = std::function<void(TReader& AReader)>;
using TWriterProc = std::function<void(TWriter& AWriter)>;
using TStreamProc = std::function<void(TStream& AStream)>;

// What DefineProperties talks to: the reader calls ARead of the property it meets, the
// writer calls AWrite of every defined property that has data, in declaration order.
class TFiler : public TObject {
  NV_CLASS(TFiler, TObject)
 public:
  virtual void DefineProperty(const std::string& AName, TReaderProc AReadData, TWriterProc AWriteData, bool AHasData) = 0;
  virtual void DefineBinaryProperty(const std::string& AName, TStreamProc AReadData, TStreamProc AWriteData, bool AHasData) = 0;
  TComponent* Root() const { return FRoot; }

 protected:
  TComponent* FRoot = nullptr;
};

struct TFormObject;
struct TFormValue;

// Reads a form description. ReadRootComponent creates the children in stream order (owned
// by the root, each added to its parent before its properties are set), sets published
// properties in stream order and calls DefineProperties for names that are not published,
// sets the root's published fields, binds events, then resolves the references and calls
// Loaded on the root and every created component, in creation order. Errors raise
// EReadError whose message starts with "Line <n>: ".
class TReader : public TFiler {
  NV_CLASS(TReader, TFiler)
 public:
  explicit TReader(std::string AText);
  // The text from the stream's position to its end.
  explicit TReader(TStream& AStream);
  ~TReader() override;

  TComponent* ReadRootComponent(TComponent* ARoot);

  void DefineProperty(const std::string& AName, TReaderProc AReadData, TWriterProc AWriteData, bool AHasData) override;
  void DefineBinaryProperty(const std::string& AName, TStreamProc AReadData, TStreamProc AWriteData, bool AHasData) override;

  // The value of a defined property, read by its ARead procedure. A value of the wrong
  // kind raises EReadError "Invalid property value".
  TValueType NextValue() const;
  void ReadListBegin();
  void ReadListEnd();
  bool EndOfList() const;
  std::string ReadString();
  std::string ReadIdent();
  Int64 ReadInt64();
  Integer ReadInteger();
  // Integers are read as floats too.
  double ReadFloat();
  Single ReadSingle() { return static_cast<Single>(ReadFloat()); }
  double ReadDouble() { return ReadFloat(); }
  bool ReadBoolean();
  void ReadCollection(TCollection* ACollection);
  void SkipValue();
  // The line of the value being read (for messages).
  int Line() const;

  struct TState;  // the reader's own bookkeeping

 private:
  std::unique_ptr<TState> FState;
};

// Writes the text form of a component tree: the published properties that are stored and
// differ from their defaults, sub-objects by dotted path, collections, references and
// events by name, the defined properties, then the children (GetChildren).
class TWriter : public TFiler {
  NV_CLASS(TWriter, TFiler)
 public:
  // The text goes to AStream at its position, as UTF-8.
  explicit TWriter(TStream& AStream);
  ~TWriter() override;

  void WriteRootComponent(TComponent* ARoot);

  void DefineProperty(const std::string& AName, TReaderProc AReadData, TWriterProc AWriteData, bool AHasData) override;
  void DefineBinaryProperty(const std::string& AName, TStreamProc AReadData, TStreamProc AWriteData, bool AHasData) override;

  // The value of a defined property, written by its AWrite procedure.
  void WriteListBegin();
  void WriteListEnd();
  void WriteString(const std::string& AValue);
  void WriteIdent(const std::string& AValue);
  void WriteInteger(Int64 AValue);
  void WriteFloat(double AValue);
  void WriteSingle(Single AValue) { WriteFloat(AValue); }
  void WriteDouble(double AValue) { WriteFloat(AValue); }
  void WriteBoolean(bool AValue);
  void WriteCollection(TCollection* ACollection);

 private:
  struct TState;
  std::unique_ptr<TState> FState;
  TStream& FStream;
};

// Whole descriptions as text.
TComponent* ReadComponentText(const std::string& AText, TComponent* ARoot);
std::string WriteComponentText(TComponent* ARoot);

// The descriptions linked into the program, by class name (as resources are): a form's
// constructor reads the description of its class and of each ancestor class that has one.
void RegisterComponentResource(const std::string& AClassName, std::string AText);
void UnregisterComponentResource(const std::string& AClassName);
// Reads into AInstance the descriptions of its class chain below ARootAncestor, ancestors
// first; false when none of those classes has one.
bool InitInheritedComponent(TComponent* AInstance, TClass ARootAncestor);

}  // namespace rtl

// In the class body: declares the class's table of published methods and fields.
#define NV_PUBLISHED_METHODS_DECL(Cls)                                                              \
 public:                                                                                            \
  static ::rtl::TPublishedMembers NvPublishedMembers(::rtl::TMethodFactory<Cls>, ::rtl::TFieldFactory<Cls>); \
                                                                                                    \
 private:

// In the .cpp, followed by the body that returns the table (see above).
#define NV_PUBLISHED_METHODS(Cls)                                                                   \
  static const ::rtl::detail::TPublishedMembersRegistration NV_CONCAT(nvPublishedMembers_, __COUNTER__){ \
      Cls::StaticClass(), []() -> ::rtl::TPublishedMembers { return Cls::NvPublishedMembers({}, {}); }}; \
  ::rtl::TPublishedMembers Cls::NvPublishedMembers([[maybe_unused]] ::rtl::TMethodFactory<Cls> Method, \
                                                   [[maybe_unused]] ::rtl::TFieldFactory<Cls> Field)
