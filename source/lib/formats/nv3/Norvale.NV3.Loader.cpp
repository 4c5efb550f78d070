/*
 * Turns an NV3 stream into a model definition. ReadNV3Document reads the header, then takes the
 * rest of the stream as the body, inflating it when Zipped. It parses the body as JSON text, or as
 * BSON tokens that BuildDocument assembles into a document. TNorvaleLoaderNV3 handles the package
 * side: it reuses a model the package's model asset already holds, or creates the asset, and fills
 * a new definition from the document. InitializeNV3Formats and FinalizeNV3Formats own the single
 * loader instance and both registry entries.
 */
#include "Norvale.NV3.Loader.h"

#include <atomic>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Exporter.h"
#include "Norvale.JSON.BSON.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Types.h"
#include "rtl/Encoding.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/ZLib.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleLoaderNV3, "Norvale.NV3.Loader")

namespace {

std::atomic<rtl::Integer> GModelCounter{0};
// The single registered loader; InitializeNV3Formats creates it and FinalizeNV3Formats frees it.
TNorvaleLoaderNV3* GLoader = nullptr;

using rtl::TJSONArray;
using rtl::TJSONObject;
using rtl::TJSONValue;
using rtl::TJsonToken;

// Builds the document the BSON reader's tokens describe; keeps the root.
rtl::TOwned<TJSONObject> BuildDocument(TBsonReader& AReader) {
  rtl::TOwned<TJSONValue> root;
  std::vector<TJSONValue*> open;
  std::string name;
  // Each new value goes into the innermost open container, under the last property name when that
  // container is an object. With nothing open, the value becomes the root unless a root is already
  // set.
  auto place = [&](TJSONValue* AValue) {
    rtl::TOwned<TJSONValue> value(AValue);
    if (open.empty()) {
      if (!root) root = std::move(value);
      return;
    }
    if (auto* object = dynamic_cast<TJSONObject*>(open.back()))
      object->AddPair(name, value.release());
    else
      static_cast<TJSONArray*>(open.back())->Add(value.release());
  };
  while (AReader.Read()) {
    switch (AReader.TokenType()) {
      case TJsonToken::StartObject: {
        auto* object = rtl::Create<TJSONObject>();
        place(object);
        // Pushed after placing, so the object first lands in its parent and then receives its own
        // members.
        open.push_back(object);
        break;
      }
      case TJsonToken::StartArray: {
        auto* array = rtl::Create<TJSONArray>();
        place(array);
        open.push_back(array);
        break;
      }
      case TJsonToken::EndObject:
      case TJsonToken::EndArray:
        // An end token with nothing open is ignored.
        if (!open.empty()) open.pop_back();
        break;
      case TJsonToken::PropertyName: name = AReader.StringValue(); break;
      case TJsonToken::Integer: place(rtl::Create<rtl::TJSONNumber>(AReader.Int64Value())); break;
      case TJsonToken::Float: place(rtl::Create<rtl::TJSONNumber>(AReader.DoubleValue())); break;
      case TJsonToken::String: place(rtl::Create<rtl::TJSONString>(std::string(AReader.StringValue()))); break;
      case TJsonToken::Boolean: place(rtl::Create<rtl::TJSONBool>(AReader.BooleanValue())); break;
      case TJsonToken::Null:
      case TJsonToken::Undefined: place(rtl::Create<rtl::TJSONNull>()); break;
      default:
        throw rtl::EJSONException(rtl::Format("unsupported BSON value (%s) in a model document",
                                              {std::string(rtl::TJsonTokenName(AReader.TokenType()))}));
    }
  }
  // No tokens, or a root that is not an object, yields null, which ReadNV3Document reports as a
  // failure.
  if (!root) return nullptr;
  auto* object = dynamic_cast<TJSONObject*>(root.get());
  if (!object) return nullptr;
  root.release();
  return rtl::TOwned<TJSONObject>(object);
}

// The stream from its position to its end.
rtl::TBytes ReadRest(rtl::TStream& AStream) {
  rtl::TBytes bytes;
  const Int64 left = AStream.Size() - AStream.Position();
  if (left > 0) {
    bytes.resize(static_cast<std::size_t>(left));
    AStream.ReadBuffer(bytes.data(), left);
  }
  return bytes;
}

rtl::TBytes Inflate(rtl::TStream& AStream) {
  rtl::TZDecompressionStream inflater(AStream);
  rtl::TBytes bytes;
  // The body is inflated 64 KiB at a time; a read of zero or fewer bytes ends it.
  rtl::Byte block[65536];
  for (;;) {
    const Int64 n = inflater.Read(block, sizeof(block));
    if (n <= 0) break;
    bytes.insert(bytes.end(), block, block + n);
  }
  return bytes;
}

}  // namespace

rtl::Integer NV3ModelCounter() { return GModelCounter.load(); }

rtl::TOwned<TJSONObject> ReadNV3Document(rtl::TStream& AStream) {
  TNorvaleNV3Header header;
  // A stream too short for the header is no model file; nothing after it would be either.
  if (AStream.Size() - AStream.Position() < static_cast<Int64>(sizeof(header)))
    throw rtl::Exception("invalid NV3 data - stream shorter than the 32-byte header");
  AStream.ReadBuffer(&header, sizeof(header));
  // The body runs from the header's end to the stream's end.
  const rtl::TBytes body =
      header.HasOption(TNorvaleNV3Option::Zipped) ? Inflate(AStream) : ReadRest(AStream);
  // Any format value other than 0 or 1 raises, after the body has already been read.
  switch (header.Format) {
    case static_cast<std::uint32_t>(TNorvaleNV3Format::BSONFormat): {
      rtl::TOwned<TJSONObject> document;
      // An empty BSON body never reaches the reader and ends in the same failure as bad data.
      if (!body.empty()) {
        rtl::TBytesStream stream(body);
        TBsonReader reader(stream);
        document = BuildDocument(reader);
      }
      if (!document) throw rtl::Exception("failed to read bson data");
      return document;
    }
    case static_cast<std::uint32_t>(TNorvaleNV3Format::JSONFormat): {
      const std::string text = rtl::TEncoding::UTF8()->GetString(body);
      rtl::TOwned<TJSONValue> value(TJSONObject::ParseJSONValue(text, true, false));
      if (!value) throw rtl::Exception("failed to read json data");
      auto* object = dynamic_cast<TJSONObject*>(value.get());
      // Valid JSON whose top level is an array or a scalar is refused here.
      if (!object) throw rtl::EInvalidCast("Invalid class typecast");
      value.release();
      return rtl::TOwned<TJSONObject>(object);
    }
    default: throw rtl::Exception("invalid NV3 format set");
  }
}

TModelDef* TNorvaleLoaderNV3::LoadModelDefFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions) {
  // Held until the method returns or throws, so every path below runs inside it.
  TNorvaleCurrentLoaderScope current(this, AOptions);
  TNorvaleAssetsPackage* package = nullptr;
  if (AOptions.Package) {
    package = dynamic_cast<TNorvaleAssetsPackage*>(AOptions.Package);
    if (!package) throw rtl::EInvalidCast("Invalid class typecast");
  }
  TNorvaleModelAsset* asset = nullptr;
  if (package) {
    asset = dynamic_cast<TNorvaleModelAsset*>(AOptions.Asset);
    // Without an explicit asset, the package's model group is searched by the file's path or id.
    if (!asset)
      if (TNorvaleAssetsGroup* group = package->GetGroup(TNorvaleModelAsset::GroupId))
        if (TNorvaleAsset* found =
                group->FindAssetByFilename(AOptions.FileInfo.PathOrUID, AOptions.FileInfo.StrictFilename)) {
          asset = dynamic_cast<TNorvaleModelAsset*>(found);
          if (!asset) throw rtl::EInvalidCast("Invalid class typecast");
        }
  }
  if (asset && asset->Model()) return asset->Model();
  // A null stream raises only once no held model can answer.
  if (!AStream) throw rtl::EArgumentNilException("stream not assigned");
  rtl::TOwned<TJSONObject> document = ReadNV3Document(*AStream);
  // Owned until the end, so a throw from FromJSON frees the half-filled definition.
  rtl::TOwned<TModelDef> def(rtl::Create<TModelDef>(nullptr, package));
  def->ApplyBitmapCache(AOptions.BitmapCache);
  // A package with no asset for this file gets an empty one added, and the filled model is stored
  // in it below.
  if (package && !asset)
    if (TNorvaleAssetsGroup* group = package->GetGroup(TNorvaleModelAsset::GroupId))
      asset = dynamic_cast<TNorvaleModelAsset*>(
          group->AddEmptyAsset(AOptions.FileInfo.PathOrUID, AOptions.FileInfo.StrictFilename));
  def->SetAsset(asset);
  def->SetFilename(AOptions.FileInfo.PathOrUID);
  // The counter is bumped first, so the first load after start-up is named NV3Model1.
  def->SetId(rtl::Format("NV3Model%d", {GModelCounter.fetch_add(1) + 1}));
  def->FromJSON(document.get());
  // The model is stored in the asset only after FromJSON has succeeded.
  if (package) {
    def->SetPackage(package);
    if (asset) asset->SetModel(def.get());
  }
  return def.release();
}

TNorvaleModel* TNorvaleLoaderNV3::LoadModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                                      const TNorvaleLoadOptions& AOptions) {
  return TNorvaleLoader::LoadModelFromStream(AOwner, AStream, AOptions);
}

void TNorvaleLoaderNV3::LoadExistingModelFromStream(TNorvaleModel* AModel, rtl::TStream* AStream,
                                                    const TNorvaleLoadOptions& AOptions) {
  TNorvaleLoader::LoadExistingModelFromStream(AModel, AStream, AOptions);
}

void InitializeNV3Formats() {
  // The counter restarts on every call, but the loader is created only once, so a second call
  // keeps the registered instance.
  GModelCounter.store(0);
  TNorvaleExporter::RegisterExporter(".nv3", TNorvaleNV3Exporter::StaticClass());
  if (!GLoader) {
    GLoader = rtl::Create<TNorvaleLoaderNV3>();
    TNorvaleLoader::LoaderRegistry().AddOrSetValue(".nv3", GLoader);
  }
}

void FinalizeNV3Formats() {
  if (GLoader) {
    TNorvaleLoader::LoaderRegistry().Remove(".nv3");
    rtl::FreeAndNil(GLoader);
  }
  TNorvaleExporter::UnregisterExporter(".nv3");
}

}  // namespace Norvale
