/*
 * Provides TObject's class record, the errors raised by virtual construction and by casts, and the
 * process-wide class registry. The registry keeps two separate sets under one mutex. The first
 * holds persistent classes added by RegisterClass and looked up by short or qualified name through
 * GetClass and FindClass. The second holds every class recorded during static initialisation by
 * NV_IMPLEMENT_CLASS; these are found only by qualified name and listed in the order they were
 * first declared.
 */
#include "rtl/Objects.h"

#include <map>
#include <mutex>

#include "rtl/Exceptions.h"

namespace rtl {

TClass TObject::StaticClass() {
  static const TClassInfo info = [] {
    TClassInfo i;
    i.Name = "TObject";
    i.UnitName = "System";
    // The stored type is a TObject* (*)() that matches TObject's empty TCtorArgs, so NewObject
    // called with no arguments can create a plain TObject.
    TObject* (*fn)() = []() -> TObject* { return Create<TObject>(); };
    i.Ctor = fn;
    return i;
  }();
  return &info;
}
TClass TObject::ClassType() const { return StaticClass(); }

void RaiseCannotCreate(TClass AClass) {
  throw EInvalidOperation("Cannot create an instance of " + AClass->QualifiedClassName() +
                          " with these constructor arguments");
}

void RaiseInvalidCast(const TObject*, const char*) { throw EInvalidCast("Invalid class typecast"); }

namespace {
struct TRegistry {
  std::mutex Lock;
  std::map<std::string, TClass> ByShortName;
  std::map<std::string, TClass> ByQualifiedName;
  std::map<std::string, TClass> Declared;  // qualified name -> class
  std::vector<TClass> DeclaredOrder;
};
// The registry is function-local, so it exists before TDeclaredClass statics in other files call
// RecordDeclaredClass during their own initialisation.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}
}  // namespace

namespace detail {
void RecordDeclaredClass(TClass AClass) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  // emplace fails on a qualified name that is already present, so the first class under each name
  // wins and appears once in DeclaredOrder.
  if (r.Declared.emplace(AClass->QualifiedClassName(), AClass).second) r.DeclaredOrder.push_back(AClass);
}
}  // namespace detail

void RegisterClass(TClass AClass) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto it = r.ByShortName.find(AClass->Name);
  if (it != r.ByShortName.end()) {
    // Registering the same class again does nothing, so repeated registration at startup is
    // harmless.
    if (it->second == AClass) return;
    throw EInvalidOperation(std::string("A class named ") + AClass->Name + " already exists");
  }
  r.ByShortName.emplace(AClass->Name, AClass);
  r.ByQualifiedName.emplace(AClass->QualifiedClassName(), AClass);
}

void RegisterClasses(std::initializer_list<TClass> AClasses) {
  for (TClass c : AClasses) RegisterClass(c);
}

void UnRegisterClass(TClass AClass) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto it = r.ByShortName.find(AClass->Name);
  // An entry is erased only if it points to this class, so unregistering a class whose name
  // another class holds leaves that entry in place.
  if (it != r.ByShortName.end() && it->second == AClass) r.ByShortName.erase(it);
  auto q = r.ByQualifiedName.find(AClass->QualifiedClassName());
  if (q != r.ByQualifiedName.end() && q->second == AClass) r.ByQualifiedName.erase(q);
}

void UnRegisterClasses(std::initializer_list<TClass> AClasses) {
  for (TClass c : AClasses) UnRegisterClass(c);
}

TClass GetClass(const std::string& AName) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  // Short names are tried first, then qualified names.
  if (auto it = r.ByShortName.find(AName); it != r.ByShortName.end()) return it->second;
  if (auto it = r.ByQualifiedName.find(AName); it != r.ByQualifiedName.end()) return it->second;
  return nullptr;
}

TClass FindClass(const std::string& AName) {
  TClass result = GetClass(AName);
  if (!result) throw EClassNotFound("Class " + AName + " not found");
  return result;
}

TClass FindClassByQualifiedName(const std::string& AQualifiedName) {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  auto it = r.Declared.find(AQualifiedName);
  return it == r.Declared.end() ? nullptr : it->second;
}

std::vector<TClass> AllDeclaredClasses() {
  TRegistry& r = Registry();
  std::lock_guard guard(r.Lock);
  // Returns a copy, so callers can iterate it without holding the lock.
  return r.DeclaredOrder;
}

}  // namespace rtl
