// Published properties: one table per class, declared once, that the form reader and
// writer, the duplicator and property paths all read. A class lists its own properties;
// its full list is its ancestors' followed by its own, where a class that declares an
// inherited name again replaces the entry in place (to change its default or stored rule,
// or its accessors).
//
//   class TFoo : public TPersistent {
//     NV_CLASS(TFoo, TPersistent)
//     NV_PUBLISHED_DECL(TFoo)
//     ...
//   };
//
//   // in the .cpp, next to NV_IMPLEMENT_CLASS:
//   NV_PUBLISHED(TFoo) {
//     return {
//         Prop("Width", &TFoo::GetWidth, &TFoo::SetWidth).Default(100),
//         Prop("Caption", &TFoo::FCaption),                     // a field, read and written
//         Prop("Count", &TFoo::GetCount),                       // a getter alone: read-only
//         Prop("Height", &TFoo::FHeight, &TFoo::SetHeight),     // field read, setter write
//         Prop("Active", &TFoo::GetActive, &TFoo::SetActive).Stored(false),
//         Prop("Tag").Default(0),                               // an inherited one, new default
//         Prop("Hint", &TFoo::FHint).Stored(&TFoo::IsHintStored),
//     };
//   }
//
// The value type comes from the member pointers (a getter's result, a setter's parameter or
// the field, without const and reference) and needs a type record (TypInfo.h). Accessors may
// be members of an ancestor. Defaults exist for ordinal and set types only; the stored rule
// is a constant or a predicate (a const member function or a callable taking the object).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Value.h"

namespace rtl {

NV_EXCEPTION(EPropertyError, Exception)

// One published property of a class.
struct TPropInfo {
  std::string Name;
  const TTypeInfo* PropType = nullptr;
  TClass Owner = nullptr;  // the class whose table declares (or redeclares) it
  std::function<TValue(TObject*)> Reader;
  std::function<void(TObject*, const TValue&)> Writer;  // empty: read-only
  bool HasDefault = false;  // ordinal and set types: Default holds the ordinal (set mask)
  Int64 Default = 0;
  bool StoredConstant = true;
  std::function<bool(TObject*)> StoredPredicate;  // when set, decides instead of the constant

  bool IsReadable() const { return static_cast<bool>(Reader); }
  bool IsWritable() const { return static_cast<bool>(Writer); }
};

using TPropList = std::vector<const TPropInfo*>;

// One entry of a class's declaration (what Prop(...) builds).
struct TPropDecl {
  enum class TChange : Byte { Keep, Set, Clear };
  TPropInfo Info;
  bool Redeclaration = false;  // Prop("Name"): the inherited property with changes
  TChange DefaultChange = TChange::Keep;
  TValue DefaultValue;  // checked against the property type when the table is built
  TChange StoredChange = TChange::Keep;
};
using TPropDecls = std::vector<TPropDecl>;

namespace detail {

template <class Cls>
Cls& PropTarget(TObject* AObject) {
  Cls* target = dynamic_cast<Cls*>(AObject);
  if (!target) throw EInvalidCast("Invalid class typecast");
  return *target;
}

template <class F>
struct TFnSig;
template <class R, class... A>
struct TFnSig<R(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr size_t Arity = sizeof...(A);
};
template <class R, class... A>
struct TFnSig<R(A...) const> : TFnSig<R(A...)> {};
template <class R, class... A>
struct TFnSig<R(A...) noexcept> : TFnSig<R(A...)> {};
template <class R, class... A>
struct TFnSig<R(A...) const noexcept> : TFnSig<R(A...)> {};

template <class M>
struct TMemberPtr {
  static constexpr bool Valid = false;
};
template <class C, class M>
struct TMemberPtr<M C::*> {
  static constexpr bool Valid = true;
  using Class = C;
  using Member = M;
  static constexpr bool IsFunction = std::is_function_v<M>;
};

// Value type of a reader: a field or a getter without arguments.
template <class P, bool IsFunction = TMemberPtr<P>::IsFunction>
struct TReaderType {
  using Type = std::remove_cv_t<typename TMemberPtr<P>::Member>;
};
template <class P>
struct TReaderType<P, true> {
  using Sig = TFnSig<typename TMemberPtr<P>::Member>;
  static_assert(Sig::Arity == 0, "a property getter takes no arguments");
  using Type = std::remove_cvref_t<typename Sig::Ret>;
};

// Value type of a writer: a field or a setter with one argument.
template <class P, bool IsFunction = TMemberPtr<P>::IsFunction>
struct TWriterType {
  using Type = std::remove_cv_t<typename TMemberPtr<P>::Member>;
};
template <class P>
struct TWriterType<P, true> {
  using Sig = TFnSig<typename TMemberPtr<P>::Member>;
  static_assert(Sig::Arity == 1, "a property setter takes one argument");
  using Type = std::remove_cvref_t<std::tuple_element_t<0, typename Sig::Args>>;
};

template <class T>
constexpr bool CanHaveDefault = std::is_integral_v<T> || std::is_enum_v<T> || SetLike<T>;

}  // namespace detail

// What Prop(...) returns: a declaration with chained options.
template <class Cls, class T>
class TPropBuilder : public TPropDecl {
 public:
  // The default value (ordinal and set types): the value the writer leaves out.
  template <class U>
  TPropBuilder& Default(const U& AValue) {
    static_assert(std::is_void_v<T> || detail::CanHaveDefault<T>, "only ordinal and set properties have defaults");
    DefaultChange = TChange::Set;
    DefaultValue = TValue::From(AValue);
    return *this;
  }
  // No default: the value is always written (drops an inherited default).
  TPropBuilder& NoDefault() {
    DefaultChange = TChange::Clear;
    DefaultValue = TValue();
    return *this;
  }
  TPropBuilder& Stored(bool AStored) {
    StoredChange = TChange::Set;
    Info.StoredConstant = AStored;
    Info.StoredPredicate = nullptr;
    return *this;
  }
  // A predicate: a member function of the class (or an ancestor) or a callable taking Cls&.
  template <class F>
    requires std::is_invocable_r_v<bool, F, Cls&>
  TPropBuilder& Stored(F APredicate) {
    StoredChange = TChange::Set;
    Info.StoredPredicate = [APredicate](TObject* AObject) -> bool {
      return std::invoke(APredicate, detail::PropTarget<Cls>(AObject));
    };
    return *this;
  }
};

// The Prop of a class's NV_PUBLISHED body.
template <class Cls>
struct TPropFactory {
  // Prop("Name"): the inherited property of that name, to change default or stored.
  TPropBuilder<Cls, void> operator()(std::string AName) const {
    TPropBuilder<Cls, void> b;
    b.Info.Name = std::move(AName);
    b.Redeclaration = true;
    return b;
  }

  // Prop("Name", &TFoo::FField) reads and writes the field; Prop("Name", &TFoo::GetX) is
  // read-only.
  template <class R>
    requires detail::TMemberPtr<R>::Valid
  auto operator()(std::string AName, R AReader) const {
    using T = typename detail::TReaderType<R>::Type;
    auto b = Make<T>(std::move(AName), AReader);
    if constexpr (!detail::TMemberPtr<R>::IsFunction && !std::is_const_v<typename detail::TMemberPtr<R>::Member>)
      SetWriter<T>(b, AReader);
    return b;
  }

  // Prop("Name", reader, writer): each a field or a member function.
  template <class R, class W>
    requires detail::TMemberPtr<R>::Valid && detail::TMemberPtr<W>::Valid
  auto operator()(std::string AName, R AReader, W AWriter) const {
    using T = typename detail::TReaderType<R>::Type;
    static_assert(std::is_same_v<T, typename detail::TWriterType<W>::Type>,
                  "getter and setter of a property must have the same type");
    auto b = Make<T>(std::move(AName), AReader);
    SetWriter<T>(b, AWriter);
    return b;
  }

 private:
  template <class T, class R>
  static TPropBuilder<Cls, T> Make(std::string AName, R AReader) {
    static_assert(std::is_base_of_v<typename detail::TMemberPtr<R>::Class, Cls>,
                  "the getter must belong to the class or an ancestor");
    TPropBuilder<Cls, T> b;
    b.Info.Name = std::move(AName);
    b.Info.PropType = ::rtl::TypeInfo<T>();
    b.Info.Reader = [AReader](TObject* AObject) -> TValue {
      return TValue::From<T>(std::invoke(AReader, detail::PropTarget<Cls>(AObject)));
    };
    return b;
  }
  template <class T, class W>
  static void SetWriter(TPropBuilder<Cls, T>& ABuilder, W AWriter) {
    static_assert(std::is_base_of_v<typename detail::TMemberPtr<W>::Class, Cls>,
                  "the setter must belong to the class or an ancestor");
    ABuilder.Info.Writer = [AWriter](TObject* AObject, const TValue& AValue) {
      Cls& target = detail::PropTarget<Cls>(AObject);
      if constexpr (detail::TMemberPtr<W>::IsFunction)
        std::invoke(AWriter, target, AValue.AsType<T>());
      else
        target.*AWriter = AValue.AsType<T>();
    };
  }
};

// The full list of a class: ancestors' properties first, then its own, in declaration
// order. Built on first use; safe to call from any thread. A bad declaration (a default
// that does not fit, a name declared twice, a redeclaration of an unknown name) raises
// EPropertyError here.
const TPropList& GetPropList(TClass AClass);
inline const TPropList& GetPropList(const TObject* AObject) { return GetPropList(AObject->ClassType()); }
// By name, ASCII case-insensitive; nullptr when the class has no such property.
const TPropInfo* GetPropInfo(TClass AClass, const std::string& AName);
inline bool IsPublishedProp(TClass AClass, const std::string& AName) { return GetPropInfo(AClass, AName) != nullptr; }

// Access by name raises EPropertyError "Property <name> does not exist" for an unknown
// name; writing a property without writer raises EPropertyError "Property <name> is
// read-only". Values are converted to the property type as TValue::AsType does.
TValue GetPropValue(TObject* AObject, const std::string& AName);
TValue GetPropValue(TObject* AObject, const TPropInfo* AProp);
void SetPropValue(TObject* AObject, const std::string& AName, const TValue& AValue);
void SetPropValue(TObject* AObject, const TPropInfo* AProp, const TValue& AValue);
// Through the text forms of TValue::ToString and TValue::FromString.
std::string GetPropText(TObject* AObject, const std::string& AName);
void SetPropText(TObject* AObject, const std::string& AName, const std::string& AText);
void SetPropText(TObject* AObject, const TPropInfo* AProp, const std::string& AText);

bool IsStoredProp(TObject* AObject, const TPropInfo* AProp);
bool IsStoredProp(TObject* AObject, const std::string& AName);
// Whether the current value is the default the writer leaves out: the declared default for
// ordinal and set properties (none declared: never), 0 for floats, "" for strings, nil for
// objects and class references; records never.
bool IsDefaultValue(TObject* AObject, const TPropInfo* AProp);

// A class's properties as objects, for code written against the extended type information.
class TRttiProperty : public TObject {
  NV_CLASS(TRttiProperty, TObject)
 public:
  explicit TRttiProperty(const TPropInfo* AInfo) : FInfo(AInfo) {}
  const std::string& Name() const { return FInfo->Name; }
  const TTypeInfo* PropertyType() const { return FInfo->PropType; }
  const TPropInfo* PropInfo() const { return FInfo; }
  bool IsReadable() const { return FInfo->IsReadable(); }
  bool IsWritable() const { return FInfo->IsWritable(); }
  TValue GetValue(TObject* AInstance) const { return GetPropValue(AInstance, FInfo); }
  void SetValue(TObject* AInstance, const TValue& AValue) const { SetPropValue(AInstance, FInfo, AValue); }

 private:
  const TPropInfo* FInfo;
};

struct TPublishedMember;

// A published method (NV_PUBLISHED_METHODS) as an object: its name, its number of
// parameters and the call with TValue arguments.
class TRttiMethod : public TObject {
  NV_CLASS(TRttiMethod, TObject)
 public:
  explicit TRttiMethod(const TPublishedMember* AMember) : FMember(AMember) {}
  const std::string& Name() const;
  int ParameterCount() const;
  // Whether Invoke can call it (every parameter and the result have type records).
  bool IsInvocable() const;
  // Calls the method on AInstance, each argument converted to its parameter's type as
  // TValue::AsType does; the result (Empty for none). A wrong number of arguments raises
  // EArgumentException "Parameter count mismatch", a method that cannot be invoked
  // ENotSupportedException; what the method raises passes through.
  TValue Invoke(TObject* AInstance, const std::vector<TValue>& AArgs) const;

 private:
  const TPublishedMember* FMember;
};

class TRttiInstanceType : public TObject {
  NV_CLASS(TRttiInstanceType, TObject)
 public:
  explicit TRttiInstanceType(TClass AClass);
  std::string Name() const { return FClass->Name; }
  std::string QualifiedName() const { return FClass->QualifiedClassName(); }
  TClass MetaclassType() const { return FClass; }
  // The parent class's type; nullptr for TObject.
  const TRttiInstanceType* BaseType() const;
  // All published properties, inherited first (as GetPropList).
  std::vector<const TRttiProperty*> GetProperties() const;
  // By name, case-insensitive; nullptr when none.
  const TRttiProperty* GetProperty(const std::string& AName) const;
  // The published method of that name (case-insensitive) of the class or its nearest
  // ancestor declaring one; nullptr when none. The object lives as long as the program.
  const TRttiMethod* GetMethod(const std::string& AName) const;

 private:
  TClass FClass;
  std::vector<std::unique_ptr<TRttiProperty>> FProperties;
};

// Entry point to the type objects; they live as long as the program and are shared.
class TRttiContext {
 public:
  // A class declared with NV_IMPLEMENT_CLASS by its qualified name
  // ("System.Classes.TPersistent"); nullptr when there is none.
  const TRttiInstanceType* FindType(const std::string& AQualifiedName) const;
  const TRttiInstanceType* GetType(TClass AClass) const;
};

namespace detail {
using TPublishedFn = TPropDecls (*)();
void RegisterPublished(TClass AClass, TPublishedFn ADeclare);
struct TPublishedRegistration {
  TPublishedRegistration(TClass AClass, TPublishedFn ADeclare) { RegisterPublished(AClass, ADeclare); }
};
}  // namespace detail

}  // namespace rtl

// In the class body: declares the class's property table.
#define NV_PUBLISHED_DECL(Cls)                                                   \
 public:                                                                         \
  static ::rtl::TPropDecls NvPublishedProperties(::rtl::TPropFactory<Cls>);      \
                                                                                 \
 private:

// In the .cpp, followed by the body that returns the table (see the top of this file).
#define NV_PUBLISHED(Cls)                                                                    \
  static const ::rtl::detail::TPublishedRegistration NV_CONCAT(nvPublished_, __COUNTER__){      \
      Cls::StaticClass(), []() -> ::rtl::TPropDecls { return Cls::NvPublishedProperties({}); }}; \
  ::rtl::TPropDecls Cls::NvPublishedProperties([[maybe_unused]] ::rtl::TPropFactory<Cls> Prop)
