/*
 * Keeps the two class references that no backend module owns and sends the static memory queries
 * and extension-list creation through whatever class is stored in them. Until a backend stores its
 * own, the memory functions raise EAbstractError and TExtensions cannot be made.
 */
#include "Norvale.Context.Backend.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(EAbstractError, "System.SysUtils")
NV_IMPLEMENT_CLASS(TNorvaleMemoryManager, "Norvale.Context.Backend")
NV_IMPLEMENT_CLASS(TExtensions, "Norvale.Context.Backend")

void RaiseAbstractError() { throw EAbstractError("Abstract Error"); }

// --- Memory manager ------------------------------------------------------------------------

namespace {

Int64 AbstractMemoryQuery() { RaiseAbstractError(); }

}  // namespace

const TNorvaleMemoryManager::TClassRef* TNorvaleMemoryManager::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &AbstractMemoryQuery, &AbstractMemoryQuery};
  return &ref;
}

TNorvaleMemoryManagerClass& MemoryManagerClass() {
  // Initialised on first call, so a backend that assigns during static initialisation finds it
  // ready.
  static TNorvaleMemoryManagerClass ref = TNorvaleMemoryManager::ClassRef();
  return ref;
}

Int64 TNorvaleMemoryManager::GetTotalMemory() { return MemoryManagerClass()->GetPlatformTotalMemory(); }

Int64 TNorvaleMemoryManager::GetCurrentMemory() { return MemoryManagerClass()->GetPlatformCurrentMemory(); }

// --- Extensions list -----------------------------------------------------------------------

TExtensions::TExtensions() : FExtensions(std::make_unique<rtl::TStringList>()) {
  FExtensions->SetCaseSensitive(false);
}

void TExtensions::AfterConstruction() {
  inherited::AfterConstruction();
  // Called here, not in the constructor, because a virtual call made during construction would
  // reach only TExtensions' abstract LoadExtensions.
  LoadExtensions();
}

bool TExtensions::Extension(const std::string& AName) const { return FExtensions->IndexOf(AName) >= 0; }

rtl::TClass& ExtensionsClass() {
  static rtl::TClass ref = TExtensions::StaticClass();
  return ref;
}

rtl::TOwned<TExtensions> CreateExtensions() {
  rtl::TOwned<rtl::TObject> obj(ExtensionsClass()->NewObject());
  rtl::As<TExtensions>(obj.get());  // a class outside the hierarchy raises (and is freed)
  // The As check has already proved the type, so the static cast only hands ownership over.
  return rtl::TOwned<TExtensions>(static_cast<TExtensions*>(obj.release()));
}

}  // namespace Norvale
