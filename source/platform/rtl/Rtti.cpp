/*
 * Builds each class's published property table on first use from the declaration functions
 * registered at static initialisation, and caches it for the rest of the run. BuildProps copies
 * the parent's finished list and then applies the class's own declarations, replacing inherited
 * entries in place or appending new ones. The accessors resolve a property by name on the object's
 * class, check that the object descends from the property's owner, and then call the stored reader
 * or writer. The RTTI type and method objects are cached in static maps keyed by class and by
 * published member, so every lookup returns the same shared pointer.
 */
#include "rtl/Rtti.h"

#include <map>
#include <mutex>

#include "rtl/Classes.h"
#include "rtl/Strings.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EPropertyError, "System.TypInfo")
NV_IMPLEMENT_CLASS(TRttiProperty, "System.Rtti")
NV_IMPLEMENT_CLASS(TRttiMethod, "System.Rtti")
NV_IMPLEMENT_CLASS(TRttiInstanceType, "System.Rtti")

namespace {

// Own holds the entries this class declared or redeclared; All points into its own and its
// ancestors' Own lists, and those addresses stay valid because no built table is ever erased.
struct TClassProps {
  std::vector<std::unique_ptr<TPropInfo>> Own;
  TPropList All;
};

// Tables are declared at static initialisation and built on first use. The lock is
// recursive because building a class's list builds its ancestors' first.
struct TPropRegistry {
  std::recursive_mutex Lock;
  // Declared maps a class to the function that returns its declarations; Built holds the finished
  // tables.
  std::map<TClass, detail::TPublishedFn> Declared;
  std::map<TClass, std::unique_ptr<TClassProps>> Built;
};
TPropRegistry& Registry() {
  static TPropRegistry registry;
  return registry;
}

const TClassProps& BuildProps(TClass AClass);

// Keep leaves the incoming default as it is (the inherited one for a redeclaration, none for a new
// property), Clear drops it, and Set converts the declared value and stores its ordinal, which for
// a set is the mask.
void ApplyDefault(TPropInfo& AInfo, const TPropDecl& ADecl) {
  if (ADecl.DefaultChange == TPropDecl::TChange::Clear) {
    AInfo.HasDefault = false;
    AInfo.Default = 0;
    return;
  }
  if (ADecl.DefaultChange != TPropDecl::TChange::Set) return;
  const TTypeInfo* type = AInfo.PropType;
  // This also rejects a property whose type record is missing.
  if (!type || !(type->IsOrdinal() || type->Kind == TTypeKind::tkSet))
    throw EPropertyError("Property " + AInfo.Name + " cannot have a default value");
  TValue value;
  if (!ADecl.DefaultValue.TryCast(type, value) || value.IsEmpty())
    throw EPropertyError("Default value " + ADecl.DefaultValue.ToString() + " does not fit property " + AInfo.Name);
  AInfo.HasDefault = true;
  AInfo.Default = value.AsOrdinal();
}

const TClassProps& BuildProps(TClass AClass) {
  TPropRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto built = r.Built.find(AClass);
  if (built != r.Built.end()) return *built->second;

  auto props = std::make_unique<TClassProps>();
  // The child starts from a copy of the parent's full list, so ancestor order comes first and its
  // entries still point into the parent's Own.
  if (AClass->Parent) props->All = BuildProps(AClass->Parent).All;
  auto declared = r.Declared.find(AClass);
  if (declared != r.Declared.end()) {
    const TPropDecls decls = declared->second();
    // Entries at or past inheritedCount were appended by this class during this loop.
    const size_t inheritedCount = props->All.size();
    for (const TPropDecl& decl : decls) {
      const std::string& name = decl.Info.Name;
      int index = -1;
      for (size_t i = 0; i < props->All.size(); ++i) {
        if (!SameText(props->All[i]->Name, name)) continue;
        // A duplicate is either a match among this class's appended entries, or an inherited slot
        // this class already replaced: two Prop("Tag").Default(0) lines give Owner == AClass on
        // the second. SameText makes "Tag" and "tag" collide.
        if (i >= inheritedCount || props->All[i]->Owner == AClass)
          throw EPropertyError("Property " + name + " is declared twice in " + AClass->Name);
        index = static_cast<int>(i);
        break;
      }
      std::unique_ptr<TPropInfo> info;
      if (decl.Redeclaration) {
        if (index < 0) throw EPropertyError("Property " + name + " does not exist");
        // A redeclaration copies the inherited entry, with its type, accessors, default and stored
        // rule, and then applies only the requested changes.
        info = std::make_unique<TPropInfo>(*props->All[static_cast<size_t>(index)]);
      } else {
        info = std::make_unique<TPropInfo>(decl.Info);
        // A new property never inherits a default from its Info; only ApplyDefault can set one.
        info->HasDefault = false;
        info->Default = 0;
      }
      info->Owner = AClass;
      ApplyDefault(*info, decl);
      // Both the constant and the predicate are taken, so Stored(false) also removes an inherited
      // predicate.
      if (decl.StoredChange == TPropDecl::TChange::Set) {
        info->StoredConstant = decl.Info.StoredConstant;
        info->StoredPredicate = decl.Info.StoredPredicate;
      }
      if (index >= 0)
        props->All[static_cast<size_t>(index)] = info.get();
      else
        props->All.push_back(info.get());
      props->Own.push_back(std::move(info));
    }
  }
  // The table is stored only after every declaration has passed; when one throws, nothing is
  // cached, so the next call rebuilds it and throws again.
  auto& slot = r.Built[AClass];
  slot = std::move(props);
  return *slot;
}

const TPropInfo* RequireProp(TObject* AObject, const std::string& AName) {
  if (!AObject) throw EArgumentNilException("Object is nil");
  const TPropInfo* prop = GetPropInfo(AObject->ClassType(), AName);
  if (!prop) throw EPropertyError("Property " + AName + " does not exist");
  return prop;
}

// This refuses a TPropInfo taken from an unrelated class before its accessors' cast is reached.
void CheckOwner(TObject* AObject, const TPropInfo* AProp) {
  if (!AObject) throw EArgumentNilException("Object is nil");
  if (!AProp) throw EArgumentNilException("Property information is nil");
  if (!AObject->InheritsFrom(AProp->Owner))
    throw EPropertyError("Property " + AProp->Name + " does not exist in " + AObject->ClassName());
}

}  // namespace

namespace detail {
void RegisterPublished(TClass AClass, TPublishedFn ADeclare) {
  TPropRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  // A later registration for the same class replaces the earlier one, but a table that is already
  // built is not rebuilt.
  r.Declared[AClass] = ADeclare;
}
}  // namespace detail

const TPropList& GetPropList(TClass AClass) {
  // A nil class gets one shared empty list.
  static const TPropList none;
  if (!AClass) return none;
  return BuildProps(AClass).All;
}

const TPropInfo* GetPropInfo(TClass AClass, const std::string& AName) {
  // A linear scan; a redeclared name keeps a single entry, so the first match is the only one.
  for (const TPropInfo* prop : GetPropList(AClass))
    if (SameText(prop->Name, AName)) return prop;
  return nullptr;
}

TValue GetPropValue(TObject* AObject, const std::string& AName) {
  return GetPropValue(AObject, RequireProp(AObject, AName));
}

TValue GetPropValue(TObject* AObject, const TPropInfo* AProp) {
  CheckOwner(AObject, AProp);
  if (!AProp->Reader) throw EPropertyError("Property " + AProp->Name + " is write-only");
  return AProp->Reader(AObject);
}

void SetPropValue(TObject* AObject, const std::string& AName, const TValue& AValue) {
  SetPropValue(AObject, RequireProp(AObject, AName), AValue);
}

void SetPropValue(TObject* AObject, const TPropInfo* AProp, const TValue& AValue) {
  CheckOwner(AObject, AProp);
  if (!AProp->Writer) throw EPropertyError("Property " + AProp->Name + " is read-only");
  // The value is cast to the property type before the writer runs, and the writer converts it
  // again with AsType.
  AProp->Writer(AObject, AValue.Cast(AProp->PropType));
}

std::string GetPropText(TObject* AObject, const std::string& AName) {
  return GetPropValue(AObject, AName).ToString();
}

void SetPropText(TObject* AObject, const std::string& AName, const std::string& AText) {
  SetPropText(AObject, RequireProp(AObject, AName), AText);
}

void SetPropText(TObject* AObject, const TPropInfo* AProp, const std::string& AText) {
  CheckOwner(AObject, AProp);
  // The read-only check comes before the text is read, so that the clearer error wins.
  if (!AProp->Writer) throw EPropertyError("Property " + AProp->Name + " is read-only");
  // SetPropValue runs the owner and writer checks again on the converted value.
  SetPropValue(AObject, AProp, TValue::FromString(AProp->PropType, AText));
}

bool IsStoredProp(TObject* AObject, const TPropInfo* AProp) {
  CheckOwner(AObject, AProp);
  // A predicate, when present, overrides the constant.
  return AProp->StoredPredicate ? AProp->StoredPredicate(AObject) : AProp->StoredConstant;
}

bool IsStoredProp(TObject* AObject, const std::string& AName) {
  return IsStoredProp(AObject, RequireProp(AObject, AName));
}

bool IsDefaultValue(TObject* AObject, const TPropInfo* AProp) {
  // The value is read through GetPropValue, so a write-only property raises here.
  const TValue value = GetPropValue(AObject, AProp);
  const TTypeInfo* type = AProp->PropType;
  if (type->IsOrdinal() || type->Kind == TTypeKind::tkSet)
    return AProp->HasDefault && value.AsOrdinal() == AProp->Default;
  switch (type->Kind) {
    case TTypeKind::tkFloat:
      // Floats are compared exactly with 0.
      return value.AsExtended() == 0;
    case TTypeKind::tkUString:
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
      return value.AsString().empty();
    case TTypeKind::tkClass:
    case TTypeKind::tkClassRef:
      return value.IsEmpty();
    default:
      return false;
  }
}

TRttiInstanceType::TRttiInstanceType(TClass AClass) : FClass(AClass) {
  if (!AClass) throw EArgumentNilException("Class is nil");
  // The property objects wrap pointers into the cached table, which is never released.
  for (const TPropInfo* prop : GetPropList(AClass)) FProperties.push_back(std::make_unique<TRttiProperty>(prop));
}

const TRttiInstanceType* TRttiInstanceType::BaseType() const {
  // The parent's object comes from the shared context cache, so repeated calls return the same
  // pointer.
  return FClass->Parent ? TRttiContext().GetType(FClass->Parent) : nullptr;
}

std::vector<const TRttiProperty*> TRttiInstanceType::GetProperties() const {
  std::vector<const TRttiProperty*> result;
  result.reserve(FProperties.size());
  for (const auto& p : FProperties) result.push_back(p.get());
  return result;
}

const TRttiProperty* TRttiInstanceType::GetProperty(const std::string& AName) const {
  for (const auto& p : FProperties)
    if (SameText(p->Name(), AName)) return p.get();
  return nullptr;
}

const std::string& TRttiMethod::Name() const { return FMember->Name; }

int TRttiMethod::ParameterCount() const { return FMember->ParamCount; }

bool TRttiMethod::IsInvocable() const { return static_cast<bool>(FMember->Invoke); }

TValue TRttiMethod::Invoke(TObject* AInstance, const std::vector<TValue>& AArgs) const {
  if (!FMember->Invoke) throw ENotSupportedException("Method " + FMember->Name + " cannot be invoked");
  return FMember->Invoke(AInstance, AArgs);
}

const TRttiMethod* TRttiInstanceType::GetMethod(const std::string& AName) const {
  const TPublishedMember* member = FindPublishedMethod(FClass, AName);
  if (!member) return nullptr;
  // One object per published method: the members themselves live as long as the program.
  static std::mutex lock;
  static std::map<const TPublishedMember*, std::unique_ptr<TRttiMethod>> methods;
  std::lock_guard guard(lock);
  std::unique_ptr<TRttiMethod>& method = methods[member];
  // operator[] inserts an empty slot first, which is filled exactly once under the lock.
  if (!method) method = std::make_unique<TRttiMethod>(member);
  return method.get();
}

const TRttiInstanceType* TRttiContext::FindType(const std::string& AQualifiedName) const {
  TClass cls = FindClassByQualifiedName(AQualifiedName);
  return cls ? GetType(cls) : nullptr;
}

const TRttiInstanceType* TRttiContext::GetType(TClass AClass) const {
  if (!AClass) return nullptr;
  static std::mutex lock;
  static std::map<TClass, std::unique_ptr<TRttiInstanceType>> types;
  {
    std::lock_guard guard(lock);
    auto it = types.find(AClass);
    if (it != types.end()) return it->second.get();
  }
  // Built outside the lock: building reads the property tables, which take their own lock.
  auto type = std::make_unique<TRttiInstanceType>(AClass);
  std::lock_guard guard(lock);
  auto& slot = types[AClass];
  // When another thread stored an object first, its object is kept and this one is discarded, so
  // all callers get the same pointer.
  if (!slot) slot = std::move(type);
  return slot.get();
}

}  // namespace rtl
