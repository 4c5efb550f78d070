// Reads NV3 model files into model definitions. One loader instance is entered in the
// loader registry under ".nv3" at start-up (InitializeNV3Formats, with the exporter); each
// read marks the loader as its thread's current loader and gives the definition the
// provisional Id "NV3Model<n>" from a process-wide counter, which the document's own "Id"
// replaces.
#pragma once

#include <string>

#include "Norvale.DefTypes.h"
#include "Norvale.Loader.h"
#include "rtl/Json.h"
#include "rtl/Streams.h"

namespace Norvale {

class TNorvaleLoaderNV3 : public TNorvaleLoader {
  NV_CLASS(TNorvaleLoaderNV3, TNorvaleLoader)
 public:
  TNorvaleLoaderNV3() = default;

  using TNorvaleLoader::LoadExistingModelFromStream;
  using TNorvaleLoader::LoadModelDefFromStream;
  using TNorvaleLoader::LoadModelFromStream;
  // A stream shorter than the 32-byte header raises. With a package whose model asset
  // already holds a definition, that definition is returned and the stream is not read.
  TModelDef* LoadModelDefFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions) override;
  TNorvaleModel* LoadModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                     const TNorvaleLoadOptions& AOptions) override;
  void LoadExistingModelFromStream(TNorvaleModel* AModel, rtl::TStream* AStream,
                                   const TNorvaleLoadOptions& AOptions) override;
};

// The body of an NV3 stream (header at the stream's position) as a JSON document; the
// failures of a read. Exposed for the model file's tests and fuzzing.
rtl::TOwned<rtl::TJSONObject> ReadNV3Document(rtl::TStream& AStream);

// The process-wide counter behind the provisional ids.
rtl::Integer NV3ModelCounter();

// Start-up: the counter to 0, the loader and the exporter under ".nv3". End: both leave
// their registries.
void InitializeNV3Formats();
void FinalizeNV3Formats();

}  // namespace Norvale
