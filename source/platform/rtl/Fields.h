// Field tables: the fields of a class that a deep copy (the component duplicator) reads and
// writes, declared once per class beside its published table. Nothing that is not declared
// is copied, and fields are only ever reached through their member pointers.
//
//   class TFoo : public TBar {
//     NV_CLASS(TFoo, TBar)
//     NV_PUBLISHED_DECL(TFoo)
//     NV_FIELDS_DECL(TFoo)
//     ...
//   };
//
//   // in the .cpp, next to NV_PUBLISHED:
//   NV_FIELDS(TFoo) {
//     return {
//         Field("FTarget", &TFoo::FTarget),            // TObject-derived pointer: an object field
//         Field("FFont", &TFoo::FFont),                // TOwned/unique_ptr/shared_ptr: an object
//                                                      // field that cannot be repointed
//         Field("FItems", &TFoo::FItems),              // std::vector: a dynamic array
//         Field("FWidth", &TFoo::FWidth),              // anything else: a value, copied by
//                                                      // assignment
//         Field("FBuddy", &TFoo::FBuddy).Weak(),       // marks: Unsafe, Weak, Volatile
//         Field("FList", &TFoo::FList).Parameterized(),// a generic container class
//         Field("FDef", &TFoo::FDef).Writer(&TFoo::ShareDef),  // written through a member
//     };
//   }
//
// A class's full list is its ancestors' fields first, then its own, in declaration order.
// An object field knows the class its type names (for a pointer to a class template
// instance, Parameterized is set by itself) and whether that class implements Assign
// itself rather than inheriting the base TPersistent::Assign.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

class TPersistent;

NV_EXCEPTION(EFieldError, Exception)

enum class TFieldKind : Byte { fkObject, fkDynArray, fkValue };

struct TFieldInfo {
  std::string Name;
  TFieldKind Kind = TFieldKind::fkValue;
  TClass Owner = nullptr;       // the class whose table declares it
  TClass FieldClass = nullptr;  // object fields: the class the field's type names
  bool Parameterized = false;   // the field's type is a parameterized (generic) class
  bool Unsafe = false;
  bool Weak = false;
  bool Volatile = false;
  // Object fields: FieldClass (or an ancestor below TPersistent) declares its own Assign.
  bool HasOwnAssign = false;
  // Object fields.
  std::function<TObject*(TObject*)> GetObject;
  // Empty for a field that owns its object (TOwned, unique_ptr, shared_ptr): it cannot be
  // pointed elsewhere. Raises EInvalidCast for an object of another class.
  std::function<void(TObject*, TObject*)> SetObject;
  // Value fields: ADest's field := ASource's field. Dynamic arrays have none.
  std::function<void(TObject* ADest, TObject* ASource)> CopyValue;

  bool IsObject() const { return Kind == TFieldKind::fkObject; }
  bool CanSetObject() const { return static_cast<bool>(SetObject); }
  bool HasMark() const { return Unsafe || Weak || Volatile; }
};

using TFieldList = std::vector<const TFieldInfo*>;
using TFieldDecls = std::vector<TFieldInfo>;

namespace detail {

template <class Cls>
Cls& FieldTarget(TObject* AObject) {
  Cls* target = dynamic_cast<Cls*>(AObject);
  if (!target) throw EInvalidCast("Invalid class typecast");
  return *target;
}

template <class T>
struct TFieldPointee {
  static constexpr bool Raw = false;
  static constexpr bool Owning = false;
};
template <class T>
struct TFieldPointee<T*> {
  static constexpr bool Raw = std::is_base_of_v<TObject, T>;
  static constexpr bool Owning = false;
  using Type = T;
};
template <class T, class D>
struct TFieldPointee<std::unique_ptr<T, D>> {
  static constexpr bool Raw = false;
  static constexpr bool Owning = std::is_base_of_v<TObject, T>;
  using Type = T;
};
template <class T>
struct TFieldPointee<std::shared_ptr<T>> {
  static constexpr bool Raw = false;
  static constexpr bool Owning = std::is_base_of_v<TObject, T>;
  using Type = T;
};

template <class T>
struct TIsVector : std::false_type {};
template <class T, class A>
struct TIsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct TIsTemplateInstance : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct TIsTemplateInstance<Tmpl<A...>> : std::true_type {};

// Whether T declares Assign somewhere below TPersistent: an inherited base Assign has the
// base's member-pointer type; an overloaded name (ambiguous address) is declared below it.
template <class T>
constexpr bool OwnAssign() {
  if constexpr (!std::is_base_of_v<TPersistent, T>) {
    return false;
  } else if constexpr (requires { &T::Assign; }) {
    using P = decltype(&T::Assign);
    return !std::is_same_v<P, void (TPersistent::*)(TPersistent*)>;
  } else {
    return true;
  }
}

}  // namespace detail

// What Field(...) returns: a declaration with chained options.
template <class Cls, class M>
class TFieldTableBuilder : public TFieldInfo {
 public:
  TFieldTableBuilder& Unsafe() {
    TFieldInfo::Unsafe = true;
    return *this;
  }
  TFieldTableBuilder& Weak() {
    TFieldInfo::Weak = true;
    return *this;
  }
  TFieldTableBuilder& Volatile() {
    TFieldInfo::Volatile = true;
    return *this;
  }
  TFieldTableBuilder& Parameterized() {
    TFieldInfo::Parameterized = true;
    return *this;
  }
  // An object field written through a member (of the class or an ancestor) taking the new
  // object, so that the class can take or let go of what the field held.
  template <class C, class P>
  TFieldTableBuilder& Writer(void (C::*ASetter)(P*)) {
    static_assert(std::is_base_of_v<C, Cls>, "the writer must belong to the class or an ancestor");
    static_assert(detail::TFieldPointee<M>::Raw, "only pointer fields take a writer");
    SetObject = [ASetter](TObject* AObject, TObject* AValue) {
      P* value = dynamic_cast<P*>(AValue);
      if (AValue && !value) throw EInvalidCast("Invalid class typecast");
      (detail::FieldTarget<Cls>(AObject).*ASetter)(value);
    };
    return *this;
  }
};

// The Field of a class's NV_FIELDS body.
template <class Cls>
struct TFieldTableFactory {
  template <class C, class M>
  TFieldTableBuilder<Cls, M> operator()(std::string AName, M C::*AField) const {
    static_assert(std::is_base_of_v<C, Cls>, "the field must belong to the class or an ancestor");
    static_assert(!std::is_function_v<M>, "a field, not a member function");
    TFieldTableBuilder<Cls, M> builder;
    // The builder's option names hide the flags they set.
    TFieldInfo& b = builder;
    b.Name = std::move(AName);
    using P = detail::TFieldPointee<M>;
    if constexpr (P::Raw || P::Owning) {
      using T = typename P::Type;
      b.Kind = TFieldKind::fkObject;
      b.FieldClass = T::StaticClass();
      b.Parameterized = detail::TIsTemplateInstance<T>::value;
      b.HasOwnAssign = detail::OwnAssign<T>();
      b.GetObject = [AField](TObject* AObject) -> TObject* {
        if constexpr (P::Raw)
          return detail::FieldTarget<Cls>(AObject).*AField;
        else
          return (detail::FieldTarget<Cls>(AObject).*AField).get();
      };
      if constexpr (P::Raw) {
        b.SetObject = [AField](TObject* AObject, TObject* AValue) {
          T* value = dynamic_cast<T*>(AValue);
          if (AValue && !value) throw EInvalidCast("Invalid class typecast");
          detail::FieldTarget<Cls>(AObject).*AField = value;
        };
      }
    } else if constexpr (detail::TIsVector<M>::value) {
      b.Kind = TFieldKind::fkDynArray;
    } else {
      static_assert(std::is_copy_assignable_v<M>, "a value field must be copy-assignable");
      b.Kind = TFieldKind::fkValue;
      b.CopyValue = [AField](TObject* ADest, TObject* ASource) {
        detail::FieldTarget<Cls>(ADest).*AField = detail::FieldTarget<Cls>(ASource).*AField;
      };
    }
    return builder;
  }
};

// The full list of a class, ancestors first; built on first use, safe from any thread. A
// name declared twice along the chain raises EFieldError here.
const TFieldList& GetFieldList(TClass AClass);
inline const TFieldList& GetFieldList(const TObject* AObject) { return GetFieldList(AObject->ClassType()); }
// By exact name; nullptr when the class has no such field.
const TFieldInfo* GetFieldInfo(TClass AClass, const std::string& AName);
// Whether AClass itself declares a field table (its ancestors' do not count).
bool HasOwnFieldTable(TClass AClass);

namespace detail {
using TFieldsFn = TFieldDecls (*)();
void RegisterFields(TClass AClass, TFieldsFn ADeclare);
struct TFieldsRegistration {
  TFieldsRegistration(TClass AClass, TFieldsFn ADeclare) { RegisterFields(AClass, ADeclare); }
};
}  // namespace detail

}  // namespace rtl

// In the class body: declares the class's field table.
#define NV_FIELDS_DECL(Cls)                                              \
 public:                                                                 \
  static ::rtl::TFieldDecls NvDeclaredFields(::rtl::TFieldTableFactory<Cls>); \
                                                                         \
 private:

// In the .cpp, followed by the body that returns the table (see the top of this file).
#define NV_FIELDS(Cls)                                                                            \
  static const ::rtl::detail::TFieldsRegistration NV_CONCAT(nvFields_, __COUNTER__){                 \
      Cls::StaticClass(), []() -> ::rtl::TFieldDecls { return Cls::NvDeclaredFields({}); }};      \
  ::rtl::TFieldDecls Cls::NvDeclaredFields([[maybe_unused]] ::rtl::TFieldTableFactory<Cls> Field)
