/*
 * Keeps per-class field tables. Each class registers a function that yields its own declarations,
 * and the first lookup builds the full list, ancestors' fields first, then caches it. One
 * recursive mutex guards both maps, and returned lists stay valid because built entries are never
 * removed.
 */
#include "rtl/Fields.h"

#include <map>
#include <mutex>

namespace rtl {

NV_IMPLEMENT_CLASS(EFieldError, "System.Rtti")

namespace {

// Own owns the infos this class declared; All points at those and at every ancestor's, which are
// owned by the ancestors' entries.
struct TClassFields {
  std::vector<std::unique_ptr<TFieldInfo>> Own;
  TFieldList All;
};

// Tables are declared at static initialisation and built on first use. The lock is
// recursive because building a class's list builds its ancestors' first.
struct TFieldRegistry {
  std::recursive_mutex Lock;
  std::map<TClass, detail::TFieldsFn> Declared;
  std::map<TClass, std::unique_ptr<TClassFields>> Built;
};
TFieldRegistry& Registry() {
  static TFieldRegistry registry;
  return registry;
}

const TClassFields& BuildFields(TClass AClass) {
  TFieldRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto built = r.Built.find(AClass);
  if (built != r.Built.end()) return *built->second;

  auto fields = std::make_unique<TClassFields>();
  if (AClass->Parent) fields->All = BuildFields(AClass->Parent).All;
  auto declared = r.Declared.find(AClass);
  if (declared != r.Declared.end()) {
    for (TFieldInfo& decl : declared->second()) {
      // A name already present, whether from an ancestor or earlier in this class's own
      // declarations, raises. Nothing is cached then, so each later lookup of the class raises
      // again.
      for (const TFieldInfo* existing : fields->All)
        if (existing->Name == decl.Name)
          throw EFieldError("Field " + decl.Name + " is declared twice in " + AClass->Name);
      auto info = std::make_unique<TFieldInfo>(std::move(decl));
      info->Owner = AClass;
      fields->All.push_back(info.get());
      fields->Own.push_back(std::move(info));
    }
  }
  auto& slot = r.Built[AClass];
  slot = std::move(fields);
  return *slot;
}

}  // namespace

namespace detail {
// A later registration for the same class replaces the function, but a class whose list is already
// built keeps its cached list.
void RegisterFields(TClass AClass, TFieldsFn ADeclare) {
  TFieldRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  r.Declared[AClass] = ADeclare;
}
}  // namespace detail

const TFieldList& GetFieldList(TClass AClass) {
  static const TFieldList none;
  if (!AClass) return none;
  return BuildFields(AClass).All;
}

const TFieldInfo* GetFieldInfo(TClass AClass, const std::string& AName) {
  for (const TFieldInfo* field : GetFieldList(AClass))
    if (field->Name == AName) return field;
  return nullptr;
}

// True only for classes that declared fields themselves; inherited fields do not count.
bool HasOwnFieldTable(TClass AClass) {
  TFieldRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  return AClass && r.Declared.count(AClass) != 0;
}

}  // namespace rtl
