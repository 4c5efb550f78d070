// Object identity: every engine and framework class derives from TObject and carries a
// class record (TClassInfo) with its short name, its unit (module) name, its parent and,
// for classes that can be instantiated, a virtual constructor.
//
// Declaring a class:
//   class TFoo : public TBar {
//     NV_CLASS(TFoo, TBar)
//    public:
//     explicit TFoo(TComponent* AOwner);   // the hierarchy's constructor signature
//   };
//   NV_IMPLEMENT_CLASS(TFoo, "Norvale.Foo")  // in the .cpp, inside the class's namespace
//
// The constructor signature of a hierarchy is its root's TCtorArgs (TObject: none,
// TComponent: the owner, TCollectionItem: the collection). Objects are made in two phases:
// Create<T>(args...) runs the C++ constructor, which makes no virtual calls, and then
// AfterConstruction. Free() runs BeforeDestruction and then deletes.
#pragma once

#include <any>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace rtl {

class TObject;
struct TClassInfo;
using TClass = const TClassInfo*;

[[noreturn]] void RaiseCannotCreate(TClass AClass);
[[noreturn]] void RaiseInvalidCast(const TObject* AObject, const char* ATarget);

struct TClassInfo {
  const char* Name = "";      // short class name, "TComponent"
  const char* UnitName = "";  // module name, "System.Classes"
  TClass Parent = nullptr;    // nullptr for TObject only
  // Type-erased virtual constructor: TObject* (*)(Args...) with the hierarchy's TCtorArgs;
  // empty for abstract classes.
  std::any Ctor;

  std::string QualifiedClassName() const { return std::string(UnitName) + "." + Name; }
  bool InheritsFrom(TClass AClass) const {
    for (TClass c = this; c; c = c->Parent)
      if (c == AClass) return true;
    return false;
  }
  bool CanCreate() const { return Ctor.has_value(); }

  // Virtual constructor call. The argument types must be exactly the root's TCtorArgs.
  template <class... A>
  TObject* NewObject(A... AArgs) const {
    auto fn = std::any_cast<TObject* (*)(A...)>(&Ctor);
    if (!fn) RaiseCannotCreate(this);
    return (*fn)(AArgs...);
  }
};

class TObject {
 public:
  using TCtorArgs = std::tuple<>;
  using inherited = void;

  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  static TClass StaticClass();
  virtual TClass ClassType() const;

  std::string ClassName() const { return ClassType()->Name; }
  std::string QualifiedClassName() const { return ClassType()->QualifiedClassName(); }
  std::string UnitName() const { return ClassType()->UnitName; }
  bool InheritsFrom(TClass AClass) const { return ClassType()->InheritsFrom(AClass); }
  virtual std::string ToString() const { return ClassName(); }

  // Second phase of construction and first phase of destruction: virtual calls are safe here.
  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}

  // Runs BeforeDestruction, then deletes the object. Only for objects made with new.
  void Free() {
    BeforeDestruction();
    delete this;
  }
};

// Null-safe Free, and FreeAndNil.
inline void Free(TObject* AObject) {
  if (AObject) AObject->Free();
}
template <class T>
void FreeAndNil(T*& AObject) {
  T* p = AObject;
  AObject = nullptr;
  if (p) p->Free();
}

// unique_ptr deleter that frees through Free(), so BeforeDestruction runs.
struct TFreeDeleter {
  void operator()(TObject* AObject) const { rtl::Free(AObject); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFreeDeleter>;

// Two-phase creation of a concrete class.
template <class T, class... A>
T* Create(A&&... AArgs) {
  T* obj = new T(std::forward<A>(AArgs)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    delete obj;
    throw;
  }
  return obj;
}
template <class T, class... A>
TOwned<T> CreateOwned(A&&... AArgs) {
  return TOwned<T>(Create<T>(std::forward<A>(AArgs)...));
}

// "is" and "as".
template <class T>
bool Is(const TObject* AObject) {
  return dynamic_cast<const T*>(AObject) != nullptr;
}
template <class T>
T* As(TObject* AObject) {
  if (!AObject) return nullptr;
  T* result = dynamic_cast<T*>(AObject);
  if (!result) RaiseInvalidCast(AObject, T::StaticClass()->Name);
  return result;
}

// The persistent-class registry (RegisterClass/GetClass/FindClass): a class registered
// here is found by its short name ("TComponent") and by its qualified name
// ("System.Classes.TComponent"). A short name registered twice for different classes
// raises EInvalidOperation.
void RegisterClass(TClass AClass);
void RegisterClasses(std::initializer_list<TClass> AClasses);
void UnRegisterClass(TClass AClass);
void UnRegisterClasses(std::initializer_list<TClass> AClasses);
TClass GetClass(const std::string& AName);   // nullptr when not registered
TClass FindClass(const std::string& AName);  // raises EClassNotFound "Class %s not found"

// Run-time type information: every class declared with NV_IMPLEMENT_CLASS whose module
// is linked in, found by its qualified name (nullptr when none).
TClass FindClassByQualifiedName(const std::string& AQualifiedName);
std::vector<TClass> AllDeclaredClasses();

namespace detail {
void RecordDeclaredClass(TClass AClass);
struct TDeclaredClass {
  explicit TDeclaredClass(TClass AClass) { RecordDeclaredClass(AClass); }
};

template <class T, class Tuple>
struct TCtorFor;
template <class T, class... A>
struct TCtorFor<T, std::tuple<A...>> {
  static std::any Make() {
    if constexpr (!std::is_abstract_v<T> && std::is_constructible_v<T, A...>) {
      TObject* (*fn)(A...) = [](A... AArgs) -> TObject* { return Create<T>(AArgs...); };
      return std::any(fn);
    } else {
      return std::any();
    }
  }
};

template <class T>
TClassInfo MakeClassInfo(const char* AName, const char* AUnit) {
  TClassInfo info;
  info.Name = AName;
  info.UnitName = AUnit;
  info.Parent = T::inherited::StaticClass();
  info.Ctor = TCtorFor<T, typename T::TCtorArgs>::Make();
  return info;
}
}  // namespace detail

}  // namespace rtl

#define NV_CLASS(Cls, ParentCls)              \
 public:                                      \
  using inherited = ParentCls;                \
  static ::rtl::TClass StaticClass();         \
  ::rtl::TClass ClassType() const override;   \
                                              \
 private:

#define NV_CONCAT_INNER(a, b) a##b
#define NV_CONCAT(a, b) NV_CONCAT_INNER(a, b)

// NV_IMPLEMENT_CLASS_NAMED takes the class name explicitly (nested classes).
#define NV_IMPLEMENT_CLASS_NAMED(Cls, NameText, Unit)                                   \
  ::rtl::TClass Cls::StaticClass() {                                                   \
    static const ::rtl::TClassInfo info = ::rtl::detail::MakeClassInfo<Cls>(NameText, Unit); \
    return &info;                                                                      \
  }                                                                                    \
  ::rtl::TClass Cls::ClassType() const { return Cls::StaticClass(); }                   \
  static const ::rtl::detail::TDeclaredClass NV_CONCAT(nvDeclaredClass_, __COUNTER__){Cls::StaticClass()};

#define NV_IMPLEMENT_CLASS(Cls, Unit) NV_IMPLEMENT_CLASS_NAMED(Cls, #Cls, Unit)
