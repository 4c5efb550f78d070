// Run-time type records. Every type a tagged value (TValue) or a published property can
// carry has one TTypeInfo, found with TypeInfo<T>(): the built-in numbers, strings,
// Boolean, TDateTime, object pointers and class references out of the box, engine
// enumerations, sets, named integer types and records through a registration macro
// placed at namespace scope next to the type:
//
//   enum class TVertexFormat { Vertex, Normal, Color };
//   NV_ENUM_INFO(TVertexFormat, "TVertexFormat", "Vertex", "Normal", "Color")
//   using TVertexFormats = rtl::TSet<TVertexFormat>;
//   NV_SET_INFO(TVertexFormats, "TVertexFormats", TVertexFormat)
//   enum class TAlphaColor : std::uint32_t {};
//   NV_INTEGER_INFO(TAlphaColor, "TAlphaColor", otULong)
//   NV_RECORD_INFO(TPoint3D, "TPoint3D")
//
// The macros define a lookup function found by argument-dependent lookup, so they work in
// any namespace; a type record is created once and its address identifies the type.
// Enumeration values are their ordinals (the n-th name is ordinal n). A named integer type
// must be an enumeration over its integer (so that it is a type of its own, apart from
// Cardinal). A set type is TSet<E> of Types.h (or any type with Mask() and a static
// FromMask()), stored as a 64-bit mask of ordinals.
#pragma once

#include <any>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

enum class TTypeKind : Byte {
  tkUnknown,
  tkInteger,
  tkChar,
  tkEnumeration,
  tkFloat,
  tkString,
  tkSet,
  tkClass,
  tkMethod,
  tkWChar,
  tkLString,
  tkWString,
  tkVariant,
  tkArray,
  tkRecord,
  tkInterface,
  tkInt64,
  tkDynArray,
  tkUString,
  tkClassRef,
  tkPointer,
  tkProcedure
};

enum class TOrdType : Byte { otSByte, otUByte, otSWord, otUWord, otSLong, otULong };
enum class TFloatType : Byte { ftSingle, ftDouble, ftExtended, ftComp, ftCurr };

class TValue;

struct TTypeInfo {
  std::string Name;
  TTypeKind Kind = TTypeKind::tkUnknown;
  TOrdType OrdType = TOrdType::otSLong;      // integer, char and enumeration kinds
  TFloatType FloatType = TFloatType::ftDouble;  // tkFloat
  // Range of ordinal kinds (tkInteger, tkChar, tkWChar, tkEnumeration, tkInt64). An
  // unsigned 64-bit type has MinValue 0 and MaxValue -1 (all bits set).
  Int64 MinValue = 0;
  Int64 MaxValue = 0;
  std::vector<std::string> EnumNames;   // tkEnumeration: names by ordinal
  const TTypeInfo* CompType = nullptr;  // tkSet: the element type
  TClass ClassType = nullptr;           // tkClass: the class
  const std::type_info* RecordType = nullptr;                      // tkRecord: the C++ type
  bool (*RecordEquals)(const std::any&, const std::any&) = nullptr;  // tkRecord
  // tkMethod (event types, see NV_EVENT_INFO in Classes.h): the name and the object of
  // the published method an event value was bound to ("" and nullptr when it was not).
  std::string (*EventMethodName)(const TValue&) = nullptr;
  TObject* (*EventMethodData)(const TValue&) = nullptr;

  bool IsOrdinal() const;
  // Unsigned integer types (Byte, Word, Cardinal, UInt64 and unsigned named types).
  bool IsUnsigned() const;
  bool IsUnsigned64() const { return Kind == TTypeKind::tkInt64 && MinValue > MaxValue; }
  // Boolean (and LongBool, which is the same type here).
  bool IsBoolean() const;
};

// Type records of the built-in types (found by ordinary lookup from TypeInfo<T>).
const TTypeInfo* NvTypeInfo(bool*);
const TTypeInfo* NvTypeInfo(char*);
const TTypeInfo* NvTypeInfo(signed char*);
const TTypeInfo* NvTypeInfo(unsigned char*);
const TTypeInfo* NvTypeInfo(short*);
const TTypeInfo* NvTypeInfo(unsigned short*);
const TTypeInfo* NvTypeInfo(int*);
const TTypeInfo* NvTypeInfo(unsigned int*);
const TTypeInfo* NvTypeInfo(long*);
const TTypeInfo* NvTypeInfo(unsigned long*);
const TTypeInfo* NvTypeInfo(long long*);
const TTypeInfo* NvTypeInfo(unsigned long long*);
const TTypeInfo* NvTypeInfo(float*);
const TTypeInfo* NvTypeInfo(double*);
const TTypeInfo* NvTypeInfo(TDateTime*);
const TTypeInfo* NvTypeInfo(std::string*);
// The class-reference type (TClass).
const TTypeInfo* ClassRefTypeInfo();
// The type record of a class (tkClass), one per class.
const TTypeInfo* ClassTypeInfo(TClass AClass);

namespace detail {
template <class T>
concept SetLike = requires(const T& s, UInt64 m) {
  { s.Mask() } -> std::convertible_to<UInt64>;
  { T::FromMask(m) } -> std::same_as<T>;
};
template <class T>
concept ObjectPointer =
    std::is_pointer_v<T> && std::is_base_of_v<TObject, std::remove_cv_t<std::remove_pointer_t<T>>>;
}  // namespace detail

template <class T>
const TTypeInfo* TypeInfo() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, TClass>)
    return ClassRefTypeInfo();
  else if constexpr (detail::ObjectPointer<U>)
    return ClassTypeInfo(std::remove_cv_t<std::remove_pointer_t<U>>::StaticClass());
  else
    return NvTypeInfo(static_cast<U*>(nullptr));
}

// Name of an ordinal: enumerations give the value's name ("" out of range), integer kinds
// their decimal text.
std::string GetEnumName(const TTypeInfo* AInfo, Int64 AOrdinal);
// Ordinal of a name (ASCII case-insensitive) or -1; integer kinds parse decimal text in range.
Int64 GetEnumValue(const TTypeInfo* AInfo, const std::string& AName);

// Set text "[a,b]" (names in ordinal order, no blanks) for a tkSet type or its element type.
std::string SetToString(const TTypeInfo* AInfo, UInt64 AMask, bool ABrackets = true);
// Parses "[a, b]" or "a,b" (blanks allowed, names case-insensitive); an unknown name raises
// EConvertError.
UInt64 StringToSet(const TTypeInfo* AInfo, const std::string& AText);

// Registered enumeration, set, named integer and record types by exact name; nullptr when
// none. The built-in types are found by their names ("Integer", "Double", "string", ...).
const TTypeInfo* FindTypeInfo(const std::string& AName);

namespace detail {
TTypeInfo MakeEnumInfo(const char* AName, std::initializer_list<const char*> ANames);
TTypeInfo MakeSetInfo(const char* AName, const TTypeInfo* AElement);
TTypeInfo MakeIntegerInfo(const char* AName, TOrdType AOrdType);
TTypeInfo MakeRecordInfo(const char* AName, const std::type_info& AType,
                         bool (*AEquals)(const std::any&, const std::any&));
void RegisterTypeInfo(const TTypeInfo* AInfo);
struct TTypeRegistration {
  explicit TTypeRegistration(const TTypeInfo* AInfo) { RegisterTypeInfo(AInfo); }
};

template <class R>
bool RecordEquals(const std::any& A, const std::any& B) {
  const R* a = std::any_cast<R>(&A);
  const R* b = std::any_cast<R>(&B);
  if (!a || !b) return false;
  if constexpr (std::equality_comparable<R>)
    return *a == *b;
  else
    return std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b), sizeof(R)) == 0;
}
}  // namespace detail

}  // namespace rtl

#define NV_TYPEINFO_REGISTRATION(Type) \
  inline const ::rtl::detail::TTypeRegistration NV_CONCAT(nvTypeRegistration_, Type){NvTypeInfo(static_cast<Type*>(nullptr))};

#define NV_ENUM_INFO(Type, NameText, ...)                                                     \
  static_assert(std::is_enum_v<Type>, #Type " must be an enumeration");                        \
  inline const ::rtl::TTypeInfo* NvTypeInfo(Type*) {                                           \
    static const ::rtl::TTypeInfo info = ::rtl::detail::MakeEnumInfo(NameText, {__VA_ARGS__}); \
    return &info;                                                                              \
  }                                                                                            \
  NV_TYPEINFO_REGISTRATION(Type)

#define NV_SET_INFO(Type, NameText, ElementType)                                                      \
  static_assert(::rtl::detail::SetLike<Type>, #Type " must be a set type (rtl::TSet)");               \
  inline const ::rtl::TTypeInfo* NvTypeInfo(Type*) {                                                   \
    static const ::rtl::TTypeInfo info =                                                               \
        ::rtl::detail::MakeSetInfo(NameText, ::rtl::TypeInfo<ElementType>());                          \
    return &info;                                                                                      \
  }                                                                                                    \
  NV_TYPEINFO_REGISTRATION(Type)

#define NV_INTEGER_INFO(Type, NameText, OrdTypeValue)                                              \
  static_assert(std::is_enum_v<Type>, #Type " must be an enumeration over its integer type");     \
  inline const ::rtl::TTypeInfo* NvTypeInfo(Type*) {                                               \
    static const ::rtl::TTypeInfo info =                                                           \
        ::rtl::detail::MakeIntegerInfo(NameText, ::rtl::TOrdType::OrdTypeValue);                    \
    return &info;                                                                                  \
  }                                                                                                \
  NV_TYPEINFO_REGISTRATION(Type)

#define NV_RECORD_INFO(Type, NameText)                                                              \
  static_assert(std::is_class_v<Type> && std::is_copy_constructible_v<Type> &&                      \
                    !::rtl::detail::SetLike<Type>,                                                  \
                #Type " must be a copyable record type");                                           \
  static_assert(std::equality_comparable<Type> || std::is_trivially_copyable_v<Type>,               \
                #Type " needs operator== or must be trivially copyable");                          \
  inline const ::rtl::TTypeInfo* NvTypeInfo(Type*) {                                                \
    static const ::rtl::TTypeInfo info =                                                            \
        ::rtl::detail::MakeRecordInfo(NameText, typeid(Type), &::rtl::detail::RecordEquals<Type>);  \
    return &info;                                                                                   \
  }                                                                                                 \
  NV_TYPEINFO_REGISTRATION(Type)
