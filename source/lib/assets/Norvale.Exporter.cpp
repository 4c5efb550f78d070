/*
 * Keeps the exporter registry, a map from extension to owned exporter that GetExporter reads, both
 * RegisterExporter overloads fill or replace, and UnregisterExporter erases. CreateExporter uses
 * the entered exporter only for its class, building a fresh instance of that class.
 */
#include "Norvale.Exporter.h"

#include <memory>
#include <unordered_map>

#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleExporter, "Norvale.Exporter")

namespace {

using TExporterRegistry = std::unordered_map<std::string, rtl::TOwned<TNorvaleExporter>>;

// A function-local static, so the map is built on first use.
TExporterRegistry& ExporterRegistry() {
  static TExporterRegistry registry;
  return registry;
}

}  // namespace

TNorvaleExporter* TNorvaleExporter::GetExporter(const std::string& AExt) {
  const auto it = ExporterRegistry().find(AExt);
  return it == ExporterRegistry().end() ? nullptr : it->second.get();
}

rtl::TOwned<TNorvaleExporter> TNorvaleExporter::CreateExporter(const std::string& AExt) {
  const TNorvaleExporter* entered = GetExporter(AExt);
  if (!entered) throw rtl::Exception(rtl::Format("no exporter registered for %s files", {AExt}));
  // Builds a new object of the entered exporter's class rather than copying the entered instance's
  // state.
  return rtl::TOwned<TNorvaleExporter>(static_cast<TNorvaleExporter*>(entered->ClassType()->NewObject()));
}

void TNorvaleExporter::RegisterExporter(const std::string& AExt, TNorvaleExporter* AExporter) {
  // For a new extension, operator[] inserts an empty slot first.
  rtl::TOwned<TNorvaleExporter>& slot = ExporterRegistry()[AExt];
  // Entering the instance the extension already holds must not free it.
  if (slot.get() == AExporter) return;
  // Frees any exporter the slot held before.
  slot.reset(AExporter);
}

void TNorvaleExporter::RegisterExporter(const std::string& AExt, TNorvaleExporterClass AExporterClass) {
  if (!AExporterClass) throw rtl::EArgumentNilException("exporter class");
  // The class is checked before any object of it is constructed.
  if (!AExporterClass->InheritsFrom(TNorvaleExporter::StaticClass())) throw rtl::EInvalidCast("Invalid class typecast");
  RegisterExporter(AExt, static_cast<TNorvaleExporter*>(AExporterClass->NewObject()));
}

void TNorvaleExporter::UnregisterExporter(const std::string& AExt) { ExporterRegistry().erase(AExt); }

}  // namespace Norvale
