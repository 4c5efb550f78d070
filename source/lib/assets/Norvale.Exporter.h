// Model exporters: the exporter base class and the registry of exporters by file extension.
// The registry owns its exporters: an entry that is removed, replaced or dropped with the
// registry frees its exporter. Keys are compared exactly, as registered.
#pragma once

#include <string>

#include "Norvale.DefTypes.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"

namespace Norvale {

class TNorvaleExporter;
using TNorvaleExporterClass = rtl::TClass;

class TNorvaleExporter : public rtl::TObject {
  NV_CLASS(TNorvaleExporter, rtl::TObject)
 public:
  TNorvaleExporter() = default;

  // Nil when no exporter is entered under AExt.
  static TNorvaleExporter* GetExporter(const std::string& AExt);
  // A new exporter of the class entered under AExt, for a caller that sets it up for one write
  // without touching the entered one; raises when none is entered.
  static rtl::TOwned<TNorvaleExporter> CreateExporter(const std::string& AExt);
  // Takes ownership; an exporter entered under AExt before is freed (unless it is AExporter
  // itself).
  static void RegisterExporter(const std::string& AExt, TNorvaleExporter* AExporter);
  // An instance made through the class's virtual constructor.
  static void RegisterExporter(const std::string& AExt, TNorvaleExporterClass AExporterClass);
  // Frees the entered exporter.
  static void UnregisterExporter(const std::string& AExt);

  virtual void SaveToFile(TModelDef* AModel, const std::string& AFileName) = 0;
  virtual void SaveToStream(TModelDef* AModel, rtl::TStream* AStream) = 0;
};

}  // namespace Norvale
