// NV3 model files: any bytes either read as a model definition or raise an engine
// exception. A definition read writes its document again, and that document written as
// an NV3 file (JSON and zipped BSON) reads back. Anything else (a
// crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

Norvale::TModelDef* Read(const rtl::TBytes& ABytes) {
  static const bool initialised = [] {
    Norvale::InitializeAssetsManager();
    Norvale::InitializeNV3Formats();
    return true;
  }();
  (void)initialised;
  rtl::TBytesStream stream(ABytes);
  return Norvale::TNorvaleLoader::GetLoaderByExtension(".nv3")->LoadModelDefFromStream(
      &stream, Norvale::TNorvaleLoadOptions::Create("fuzz.nv3", nullptr, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  rtl::TOwned<Norvale::TModelDef> def;
  try {
    def.reset(Read(rtl::TBytes(AData, AData + ASize)));
  } catch (const rtl::Exception&) {
    return 0;
  }
  NV_CHECK(def != nullptr);
  NV_CHECK(Norvale::TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader == nullptr);
  std::string text;
  try {
    text = def->ToJSON()->ToString();
  } catch (const rtl::Exception&) {
    // A value the document carried that has no JSON text of its own (such as NaN).
    return 0;
  }
  for (const bool zippedBSON : {false, true}) {
    Norvale::TNorvaleNV3Exporter exporter;
    if (zippedBSON) {
      exporter.SetFormat(Norvale::TNorvaleNV3Format::BSONFormat);
      exporter.SetOptions({Norvale::TNorvaleNV3Option::Zipped});
    }
    rtl::TBytesStream file;
    exporter.SaveToStream(def.get(), &file);
    rtl::TOwned<Norvale::TModelDef> again(Read(rtl::TBytes(file.Bytes().begin(), file.Bytes().begin() + file.Size())));
    again->SetFilename(def->Filename());
    again->SetId(def->Id());
    (void)again->ToJSON();
  }
  return 0;
}
