// TValue: a tagged value that keeps its exact type (its TTypeInfo), so that a Single stays
// a Single, an Integer an Integer and a TDateTime a date. Conversions between types follow
// one table (see AsType); text goes through ToString and FromString.
#pragma once

#include <any>
#include <string>
#include <type_traits>
#include <variant>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace rtl {

class TValue {
 public:
  TValue() = default;

  static TValue Empty() { return TValue(); }

  // A value of any type with a type record: the built-ins, registered enumerations, sets,
  // named integers and records, object pointers (typed by the object's own class) and
  // class references.
  template <class T>
  static TValue From(const T& AValue);
  static TValue From(const char* AValue) { return From(std::string(AValue ? AValue : "")); }
  // An ordinal of an integer, character, enumeration or set type given by its type record
  // (a set takes its mask). Raises EArgumentOutOfRangeException when out of the type's range.
  static TValue FromOrdinal(const TTypeInfo* AInfo, Int64 AOrdinal);
  // Reads the text form that ToString gives back into a value of exactly the given type;
  // EConvertError when the text is not one. A nil type reads "" or "(empty)" as Empty.
  static TValue FromString(const TTypeInfo* AInfo, const std::string& AText);

  // A nil object or class reference counts as empty too (its kind stays).
  bool IsEmpty() const;
  TTypeKind Kind() const { return FType ? FType->Kind : TTypeKind::tkUnknown; }
  const TTypeInfo* TypeInfo() const { return FType; }
  std::string TypeName() const { return FType ? FType->Name : std::string(); }

  // Same kind as T; for enumerations, sets and records the same type, for objects a
  // class that inherits from T's. No conversion is tried.
  template <class T>
  bool IsType() const {
    return IsKindOf(::rtl::TypeInfo<T>());
  }

  // The value as T. Allowed besides the exact type: integer kinds to any integer type when
  // the value fits and to any float type; float types (Single, Double, TDateTime) among
  // themselves (a finite value must fit a Single); enumerations other than Boolean to an
  // integer type; a character to a string; objects to an ancestor class or to a class
  // they inherit from. The empty value gives T's zero value. Anything else raises
  // EInvalidCast "Invalid class typecast".
  template <class T>
  T AsType() const;
  template <class T>
  bool TryAsType(T& AResult) const;

  Integer AsInteger() const { return AsType<Integer>(); }
  Int64 AsInt64() const { return AsType<Int64>(); }
  double AsExtended() const { return AsType<double>(); }
  bool AsBoolean() const { return AsType<bool>(); }
  // Strings and characters only (empty gives "").
  std::string AsString() const { return AsType<std::string>(); }
  TObject* AsObject() const { return AsType<TObject*>(); }
  TClass AsClass() const { return AsType<TClass>(); }
  // Integer, character, enumeration and set values (a set gives its mask).
  Int64 AsOrdinal() const;

  // The default text form: integers in decimal, floats by FloatToStr (a Single is widened
  // first), TDateTime by DateTimeToStr, "True"/"False", enumeration names, sets "[a,b]",
  // strings unchanged, a character itself, objects "(TFoo @ 00007F...)", class references
  // the class name, records "(record)", empty "(empty)".
  std::string ToString() const;

  // Same type and same value (floats compare by value, objects by identity, records by
  // their operator== or bytes).
  bool operator==(const TValue& AOther) const;

  // Converts to the given type by the AsType rules (EInvalidCast when not allowed).
  TValue Cast(const TTypeInfo* ATarget) const;
  bool TryCast(const TTypeInfo* ATarget, TValue& AResult) const;

 private:
  using TPayload = std::variant<std::monostate, Int64, double, std::string, TObject*, TClass, std::any>;

  // The payload is built in place (one alternative of TPayload), never through a temporary
  // variant.
  template <class P>
  TValue(const TTypeInfo* AType, P&& APayload) : FType(AType), FPayload(std::forward<P>(APayload)) {}
  bool IsKindOf(const TTypeInfo* ATarget) const;
  [[noreturn]] static void RaiseInvalidCast();

  // Storage of a C++ type: ordinals (integers, characters, Boolean, enumerations, sets)
  // as Int64, floats as double, strings, objects, class references, records in std::any.
  template <class T>
  static auto Store(const T& AValue);
  template <class T>
  static T Load(const TPayload& APayload);

  const TTypeInfo* FType = nullptr;
  TPayload FPayload;
};

template <class T>
auto TValue::Store(const T& AValue) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return Int64(AValue ? 1 : 0);
  else if constexpr (std::is_same_v<U, char>)
    return Int64(static_cast<unsigned char>(AValue));
  else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    return static_cast<Int64>(AValue);  // an unsigned 64-bit value keeps its bits
  else if constexpr (std::is_floating_point_v<U>)
    return static_cast<double>(AValue);
  else if constexpr (std::is_same_v<U, TDateTime>)
    return AValue.Value;
  else if constexpr (std::is_same_v<U, std::string>)
    return std::string(AValue);
  else if constexpr (std::is_same_v<U, TClass>)
    return TClass(AValue);
  else if constexpr (detail::ObjectPointer<U>)
    return static_cast<TObject*>(const_cast<std::remove_cv_t<std::remove_pointer_t<U>>*>(AValue));
  else if constexpr (detail::SetLike<U>)
    return static_cast<Int64>(AValue.Mask());
  else
    return std::any(AValue);
}

template <class T>
T TValue::Load(const TPayload& APayload) {
  using U = std::remove_cvref_t<T>;
  if (std::holds_alternative<std::monostate>(APayload)) {
    if constexpr (std::is_default_constructible_v<U>)
      return U{};
    else
      RaiseInvalidCast();
  }
  if constexpr (std::is_same_v<U, bool>)
    return std::get<Int64>(APayload) != 0;
  else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    return static_cast<U>(std::get<Int64>(APayload));
  else if constexpr (std::is_floating_point_v<U>)
    return static_cast<U>(std::get<double>(APayload));
  else if constexpr (std::is_same_v<U, TDateTime>)
    return TDateTime(std::get<double>(APayload));
  else if constexpr (std::is_same_v<U, std::string>)
    return std::get<std::string>(APayload);
  else if constexpr (std::is_same_v<U, TClass>)
    return std::get<TClass>(APayload);
  else if constexpr (detail::ObjectPointer<U>) {
    TObject* obj = std::get<TObject*>(APayload);
    if (!obj) return nullptr;
    U result = dynamic_cast<U>(obj);
    if (!result) RaiseInvalidCast();
    return result;
  } else if constexpr (detail::SetLike<U>)
    return U::FromMask(static_cast<UInt64>(std::get<Int64>(APayload)));
  else {
    const U* record = std::any_cast<U>(&std::get<std::any>(APayload));
    if (!record) RaiseInvalidCast();
    return *record;
  }
}

template <class T>
TValue TValue::From(const T& AValue) {
  using U = std::remove_cvref_t<T>;
  const TTypeInfo* info = ::rtl::TypeInfo<U>();
  if constexpr (detail::ObjectPointer<U>) {
    // An object is typed by its own class, so TypeName and casts see what it really is.
    if (AValue) info = ClassTypeInfo(AValue->ClassType());
  }
  return TValue(info, Store(AValue));
}

template <class T>
bool TValue::TryAsType(T& AResult) const {
  TValue converted;
  if (!TryCast(::rtl::TypeInfo<T>(), converted)) return false;
  if constexpr (detail::ObjectPointer<std::remove_cvref_t<T>>) {
    TObject* obj = std::holds_alternative<TObject*>(converted.FPayload) ? std::get<TObject*>(converted.FPayload) : nullptr;
    if (obj && !dynamic_cast<std::remove_cvref_t<T>>(obj)) return false;
  }
  AResult = Load<T>(converted.FPayload);
  return true;
}

template <class T>
T TValue::AsType() const {
  return Load<T>(Cast(::rtl::TypeInfo<T>()).FPayload);
}

}  // namespace rtl
