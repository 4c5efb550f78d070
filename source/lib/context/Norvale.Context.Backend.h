// The backend of the rendering layer is chosen once, at start-up: the OpenGL modules
// store their classes in module-level class references, and every object of those kinds
// is made through them. This module holds the two references that no other module owns,
// with the classes behind them: TNorvaleMemoryManager (video-memory queries) and
// TExtensions (the driver's extension names and renderer text).
//
// A class reference with class functions is a small record of the class record (name and
// virtual constructor) and the class's functions; the abstract classes' records raise
// EAbstractError from every function. The references are reached through functions that
// return them by reference (function-local, so a backend module that stores its classes
// during static initialisation never races the reference's own initialisation).
#pragma once

#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/StringList.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Int64;

// An abstract operation was called: the backend that implements it is not installed.
class EAbstractError : public rtl::Exception {
  NV_CLASS(EAbstractError, rtl::Exception)
 public:
  using rtl::Exception::Exception;
};
[[noreturn]] void RaiseAbstractError();

// --- Memory manager ------------------------------------------------------------------------

class TNorvaleMemoryManager : public rtl::TObject {
  NV_CLASS(TNorvaleMemoryManager, rtl::TObject)
 public:
  // The class functions of a memory-manager class.
  struct TClassRef {
    rtl::TClass (*Class)();
    Int64 (*GetPlatformTotalMemory)();
    Int64 (*GetPlatformCurrentMemory)();
  };
  // The abstract class's reference: both functions raise EAbstractError.
  static const TClassRef* ClassRef();

  // Video memory of the installed backend (MemoryManagerClass), in kilobytes.
  static Int64 GetTotalMemory();
  static Int64 GetCurrentMemory();
};
using TNorvaleMemoryManagerClass = const TNorvaleMemoryManager::TClassRef*;

// The backend's memory manager; TNorvaleMemoryManager before start-up and after shutdown.
TNorvaleMemoryManagerClass& MemoryManagerClass();

// --- Extensions list -----------------------------------------------------------------------

class TExtensions : public rtl::TObject {
  NV_CLASS(TExtensions, rtl::TObject)
 public:
  TExtensions();
  // Fills the list and the renderer text (second construction phase).
  void AfterConstruction() override;

  const std::string& Renderer() const { return FRenderer; }
  // Whether the driver reports AName, compared without regard to case.
  bool Extension(const std::string& AName) const;
  const rtl::TStringList& Extensions() const { return *FExtensions; }

 protected:
  virtual void LoadExtensions() = 0;
  rtl::TStringList& ExtensionList() { return *FExtensions; }
  void SetRenderer(const std::string& AValue) { FRenderer = AValue; }

 private:
  std::unique_ptr<rtl::TStringList> FExtensions;
  std::string FRenderer;
};

// The class of the backend's extension list (made with ExtensionsClass->NewObject());
// TExtensions, which cannot be made, before start-up and after shutdown.
rtl::TClass& ExtensionsClass();

// Makes an extension list of ExtensionsClass; the caller owns it.
rtl::TOwned<TExtensions> CreateExtensions();

}  // namespace Norvale
