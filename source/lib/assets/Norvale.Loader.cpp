/*
 * Loads model definitions and model components for the format loaders, and dispatches by file
 * extension to the loader entered in a shared registry. The instance methods share one path: a
 * file becomes a memory stream, the stream becomes a definition through the format's
 * LoadModelDefFromStream, and the definition becomes a model through the registered model
 * component class. The static "Undefined" entry points first look for a model asset that already
 * holds a definition and skip the read when one does; otherwise they pick a loader by extension,
 * and after the load they hand the definition back to an asset that lacked one. The registered
 * class, the registry, the split settings and the thread-local current loader are the state shared
 * by all callers. The file also resizes textures and fills mesh definitions from vertex caches,
 * optionally split into sub-meshes.
 */
#include "Norvale.Loader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <type_traits>

#include "Norvale.AssetsManager.h"
#include "rtl/Format.h"
#include "rtl/FileSearch.h"
#include "rtl/Paths.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(ENorvaleLoaderException, "Norvale.Loader")
NV_IMPLEMENT_CLASS(TNorvaleLoader, "Norvale.Loader")

bool SplitMeshes = false;
// A limit on each sub-mesh: it counts vertices and also index entries, where a triangle counts
// three. A value of 0 or below keeps one mesh. A value at or above the number of index items
// (triangles or single indices) also keeps one mesh.
Integer SplitMeshLimit = 0;

namespace {

// Each thread has its own copy. SetCurrentThreadLoader and UnsetCurrentThreadLoader write it, and
// GetCurrentLoaderThreadInfo hands out a copy of it.
thread_local TNorvaleLoaderThreadInfo tCurrentLoader;

// Atomic so that the registration and the reads on other threads each see a whole pointer. It
// stays nullptr until RegisterModelClass is called.
std::atomic<const TNorvaleModelComponentClass*> GModelClass{nullptr};

// Making a model, filling one and reading back its definition all go through this check, so none
// of them can reach a null class.
const TNorvaleModelComponentClass& RegisteredModelClass() {
  const TNorvaleModelComponentClass* modelClass = GModelClass.load();
  if (!modelClass) throw ENorvaleLoaderException("failed to load model - no model component class registered");
  return *modelClass;
}

// Lets every overload that takes loose arguments and a caching set forward to its options
// overload.
TNorvaleLoadOptions OptionsWithCaching(const std::string& APath, rtl::TObject* APackage,
                                       TAnimationCachingFlags ACaching) {
  return TNorvaleLoadOptions::Create(APath, ACaching, APackage, nullptr);
}

// The registry lookup lower-cases AExt, so ".NV3" and ".nv3" find the same loader. A miss raises
// ENorvaleLoaderException with AMessage instead of returning nil.
TNorvaleLoader* LoaderFor(const std::string& AExt, const std::string& AMessage) {
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(AExt);
  if (!loader) throw ENorvaleLoaderException(AMessage);
  return loader;
}

std::string UnsupportedModel(const std::string& APath) {
  return rtl::Format("model format not supported: %s", {APath});
}

// Picks the loader by the options' extension (or the path's) and hands it a copy of the
// options that carries that extension.
TNorvaleLoader* LoaderForOptions(const TNorvaleLoadOptions& AOptions, TNorvaleLoadOptions& ACopy) {
  const std::string ext = AOptions.GetExtension();
  // The message is built before the lookup, even when the lookup succeeds.
  TNorvaleLoader* loader = LoaderFor(ext, UnsupportedModel(AOptions.FileInfo.PathOrUID));
  ACopy = AOptions;
  // ACopy is overwritten whole and then given the resolved extension. The format loader therefore
  // sees an extension even when the options carried only a path. The extension keeps the case
  // GetExtension returned; only the lookup is lower-cased.
  ACopy.FileInfo.Ext = ext;
  return loader;
}

// A model asset without definition takes the one the model component now mirrors.
void GiveModelToAsset(TNorvaleModelAsset* AAsset, TNorvaleModel* AModel) {
  // This does nothing without an asset, when the asset already has a definition, without a model,
  // or when the model mirrors no definition.
  if (!AAsset || AAsset->Model() || !AModel) return;
  if (TModelDef* def = RegisteredModelClass().Definition(AModel)) AAsset->SetModel(def);
}

template <typename TRead>
auto WithFileStream(const TNorvaleLoadOptions& AOptions, const char* AFailure, TRead ARead) {
  switch (AOptions.FileInfo.OpenFormat) {
    case TNorvaleFileOpenFormat::fofLocal: {
      rtl::TMemoryStream stream;
      stream.LoadFromFile(AOptions.FileInfo.PathOrUID);
      // Rewinding makes the reader start at the first byte, whatever position loading left.
      stream.SetPosition(0);
      return ARead(&stream);
    }
    case TNorvaleFileOpenFormat::fofDownload: {
      // Fetching the data is not part of the engine: the format loader gets no bytes.
      rtl::TMemoryStream stream;
      return ARead(&stream);
    }
  }
  // Reached only for an open format value that neither case handles.
  throw rtl::Exception(AFailure);
}

}  // namespace

// --- Instance loads ------------------------------------------------------------------------

TModelDef* TNorvaleLoader::LoadModelDefFromStream(rtl::TStream* AStream, rtl::TObject* APackage,
                                                  const std::string& APath) {
  return LoadModelDefFromStream(AStream, TNorvaleLoadOptions::Create(APath, APackage, nullptr));
}

TModelDef* TNorvaleLoader::LoadModelDefFromFile(const TNorvaleLoadOptions& AOptions) {
  return WithFileStream(AOptions, "TNorvaleLoader.LoadModelDefFromFile : open format not supported",
                        [&](rtl::TStream* AStream) { return LoadModelDefFromStream(AStream, AOptions); });
}

TModelDef* TNorvaleLoader::LoadModelDefFromFile(rtl::TObject* APackage, const std::string& AFilename) {
  return LoadModelDefFromFile(TNorvaleLoadOptions::Create(AFilename, APackage, nullptr));
}

TNorvaleModel* TNorvaleLoader::LoadModelFromFile(rtl::TComponent* AOwner, const TNorvaleLoadOptions& AOptions) {
  // A local file is not read here when the loader disallows stream loads. LoadModelFromStream then
  // gets a null stream together with the options that carry the path. Download sources still go
  // through WithFileStream.
  if (AOptions.FileInfo.OpenFormat == TNorvaleFileOpenFormat::fofLocal && !FLoadFromStreamAllowed)
    return LoadModelFromStream(AOwner, nullptr, AOptions);
  return WithFileStream(AOptions, "TNorvaleLoader.LoadModelFromFile : open format not supported",
                        [&](rtl::TStream* AStream) { return LoadModelFromStream(AOwner, AStream, AOptions); });
}

TNorvaleModel* TNorvaleLoader::LoadModelFromFile(rtl::TComponent* AOwner, rtl::TObject* APackage,
                                                 const std::string& AFilename, TAnimationCachingFlags ACaching) {
  return LoadModelFromFile(AOwner, OptionsWithCaching(AFilename, APackage, ACaching));
}

void TNorvaleLoader::LoadExistingModelFromFile(TNorvaleModel* AModel, rtl::TObject* APackage,
                                               const std::string& AFilename, TAnimationCachingFlags ACaching) {
  LoadExistingModelFromFile(AModel, OptionsWithCaching(AFilename, APackage, ACaching));
}

void TNorvaleLoader::LoadExistingModelFromFile(TNorvaleModel* AModel, const TNorvaleLoadOptions& AOptions) {
  WithFileStream(AOptions, "TNorvaleLoader.LoadExistingModelFromFile : open format not supported",
                 [&](rtl::TStream* AStream) {
                   LoadExistingModelFromStream(AModel, AStream, AOptions);
                   // The value is never used. It exists so that WithFileStream's deduced return
                   // type has a value.
                   return 0;
                 });
}

TNorvaleModel* TNorvaleLoader::LoadModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                                   const TNorvaleLoadOptions& AOptions) {
  // A null definition gives a null model in LoadModelFromDef, so a format that yields nothing
  // produces no component.
  TModelDef* def = LoadModelDefFromStream(AStream, AOptions);
  return LoadModelFromDef(AOwner, def, AOptions);
}

TNorvaleModel* TNorvaleLoader::LoadModelFromStream(rtl::TComponent* AOwner, rtl::TObject* APackage,
                                                   rtl::TStream* AStream, const std::string& APath,
                                                   TAnimationCachingFlags ACaching) {
  return LoadModelFromStream(AOwner, AStream, OptionsWithCaching(APath, APackage, ACaching));
}

void TNorvaleLoader::LoadExistingModelFromStream(TNorvaleModel* AModel, rtl::TStream* AStream,
                                                 const TNorvaleLoadOptions& AOptions) {
  TModelDef* def = LoadModelDefFromStream(AStream, AOptions);
  LoadExistingModelFromDef(AModel, def, AOptions);
}

void TNorvaleLoader::LoadExistingModelFromStream(TNorvaleModel* AModel, rtl::TObject* APackage,
                                                 rtl::TStream* AStream, const std::string& APath,
                                                 TAnimationCachingFlags ACaching) {
  LoadExistingModelFromStream(AModel, AStream, OptionsWithCaching(APath, APackage, ACaching));
}

TAnimationDef* TNorvaleLoader::LoadAnimationDefFromFile(TModelDef* AModel, const std::string& AFilename) {
  // The file is always read locally; no open format or options apply to animations.
  rtl::TMemoryStream stream;
  stream.LoadFromFile(AFilename);
  stream.SetPosition(0);
  return LoadAnimationDefFromStream(AModel, &stream, AFilename);
}

TAnimationDef* TNorvaleLoader::LoadAnimationDefFromStream(TModelDef*, rtl::TStream*, const std::string&) {
  return nullptr;
}

// --- Registry --------------------------------------------------------------------------------

TNorvaleLoaderRegistry& TNorvaleLoader::LoaderRegistry() {
  // Built on the first call. C++ makes this first construction safe when several threads race to
  // it.
  static TNorvaleLoaderRegistry registry;
  return registry;
}

TNorvaleLoader* TNorvaleLoader::GetLoaderByExtension(const std::string& AExt) {
  // The pointer starts as nil, so a miss returns nil.
  TNorvaleLoader* loader = nullptr;
  LoaderRegistry().TryGetValue(rtl::AnsiLowerCase(AExt), loader);
  return loader;
}

TNorvaleModelAsset* TNorvaleLoader::FindExistingAssetInPackage(const TNorvaleLoadOptions& AOptions) {
  // An asset set in the options wins even when it holds no definition yet; the package is then not
  // searched.
  if (auto* asset = dynamic_cast<TNorvaleModelAsset*>(AOptions.Asset)) return asset;
  auto* package = dynamic_cast<TNorvaleAssetsPackage*>(AOptions.Package);
  if (!package) return nullptr;
  // A package without an open archive is read again first.
  if (!package->HasArchive()) package->Refresh();
  // The cast turns a found asset that is not a model asset into nil.
  return dynamic_cast<TNorvaleModelAsset*>(
      package->FindAsset(AOptions.FileInfo.PathOrUID, AOptions.FileInfo.StrictFilename));
}

// --- Entry points by extension -----------------------------------------------------------------

TModelDef* TNorvaleLoader::LoadUndefinedModelDefFromFile(const TNorvaleLoadOptions& AOptions) {
  // An asset holding the definition already answers without the file being read.
  if (TNorvaleModelAsset* asset = FindExistingAssetInPackage(AOptions); asset && asset->Model()) return asset->Model();
  // The stream variant repeats the asset lookup before it picks a loader.
  return WithFileStream(AOptions, "TNorvaleLoader.LoadUndefinedModelDefFromFile : open format not supported",
                        [&](rtl::TStream* AStream) { return LoadUndefinedModelDefFromStream(AStream, AOptions); });
}

TModelDef* TNorvaleLoader::LoadUndefinedModelDefFromFile(rtl::TObject* APackage, const std::string& AFilename) {
  return LoadUndefinedModelDefFromFile(TNorvaleLoadOptions::Create(AFilename, APackage, nullptr));
}

TModelDef* TNorvaleLoader::LoadUndefinedModelDefFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions) {
  TNorvaleModelAsset* asset = FindExistingAssetInPackage(AOptions);
  // A definition already held by the asset is returned without touching the stream or requiring a
  // loader for the extension.
  if (asset && asset->Model()) return asset->Model();
  const std::string ext = AOptions.GetExtension();
  // The error names the loader unit that would register this extension.
  TNorvaleLoader* loader = LoaderFor(
      ext, rtl::Format("model format not supported: %s - check if unit is included \"Norvale%s.Loader",
                       {AOptions.FileInfo.PathOrUID, ext}));
  TNorvaleLoadOptions copy = AOptions;
  copy.FileInfo.Ext = ext;
  // This calls the format's own definition reader directly, so the format's file-level overrides
  // are bypassed.
  TModelDef* def = loader->LoadModelDefFromStream(AStream, copy);
  // The asset takes the definition only when it still has none. The same pointer is returned, so
  // the asset and the caller both refer to it.
  if (asset && !asset->Model()) asset->SetModel(def);
  return def;
}

TModelDef* TNorvaleLoader::LoadUndefinedModelDefFromStream(rtl::TStream* AStream, rtl::TObject* APackage,
                                                           const std::string& APath, const std::string& AExt) {
  // AExt is passed explicitly, for a stream whose path may carry no usable extension.
  return LoadUndefinedModelDefFromStream(AStream, TNorvaleLoadOptions::Create(APath, AExt, APackage, nullptr));
}

TNorvaleModel* TNorvaleLoader::LoadUndefinedModelFromFile(rtl::TComponent* AOwner, const TNorvaleLoadOptions& AOptions) {
  TNorvaleModelAsset* asset = FindExistingAssetInPackage(AOptions);
  // No loader is looked up on this path, so an unsupported extension raises nothing when the asset
  // already has a definition.
  if (asset && asset->Model()) return LoadModelFromDef(AOwner, asset->Model(), AOptions);
  TNorvaleLoadOptions copy;
  TNorvaleLoader* loader = LoaderForOptions(AOptions, copy);
  // The format's virtual file load runs, and the definition is then read back from the finished
  // component for the asset.
  TNorvaleModel* model = loader->LoadModelFromFile(AOwner, copy);
  GiveModelToAsset(asset, model);
  return model;
}

TNorvaleModel* TNorvaleLoader::LoadUndefinedModelFromFile(rtl::TComponent* AOwner, rtl::TObject* APackage,
                                                          const std::string& AFilename,
                                                          TAnimationCachingFlags ACaching) {
  return LoadUndefinedModelFromFile(AOwner, OptionsWithCaching(AFilename, APackage, ACaching));
}

void TNorvaleLoader::LoadUndefinedExistingModelFromFile(TNorvaleModel* AModel, const TNorvaleLoadOptions& AOptions) {
  TNorvaleModelAsset* asset = FindExistingAssetInPackage(AOptions);
  if (asset && asset->Model()) {
    LoadExistingModelFromDef(AModel, asset->Model(), AOptions);
    return;
  }
  // The file name's own extension picks the loader, not a default ".nv3".
  TNorvaleLoadOptions options = AOptions;
  // For example, options with Ext ".nv3" and path "tree.obj" would look up ".nv3". With Ext
  // cleared, the lookup falls back to the path and uses ".obj". Only this file-based
  // existing-model entry clears the extension.
  if (options.FileInfo.Ext == ".nv3") options.FileInfo.Ext.clear();
  TNorvaleLoadOptions copy;
  TNorvaleLoader* loader = LoaderForOptions(options, copy);
  loader->LoadExistingModelFromFile(AModel, copy);
  GiveModelToAsset(asset, AModel);
}

void TNorvaleLoader::LoadUndefinedExistingModelFromFile(TNorvaleModel* AModel, rtl::TObject* APackage,
                                                        const std::string& AFilename,
                                                        TAnimationCachingFlags ACaching) {
  LoadUndefinedExistingModelFromFile(AModel, OptionsWithCaching(AFilename, APackage, ACaching));
}

TNorvaleModel* TNorvaleLoader::LoadUndefinedModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                                            const TNorvaleLoadOptions& AOptions) {
  TNorvaleModelAsset* asset = FindExistingAssetInPackage(AOptions);
  // As in the file variant, the asset's definition is used and the stream is left unread.
  if (asset && asset->Model()) return LoadModelFromDef(AOwner, asset->Model(), AOptions);
  TNorvaleLoadOptions copy;
  TNorvaleLoader* loader = LoaderForOptions(AOptions, copy);
  TNorvaleModel* model = loader->LoadModelFromStream(AOwner, AStream, copy);
  GiveModelToAsset(asset, model);
  return model;
}

TNorvaleModel* TNorvaleLoader::LoadUndefinedModelFromStream(rtl::TComponent* AOwner, rtl::TObject* APackage,
                                                            rtl::TStream* AStream, const std::string& APath,
                                                            TAnimationCachingFlags ACaching) {
  return LoadUndefinedModelFromStream(AOwner, AStream, OptionsWithCaching(APath, APackage, ACaching));
}

void TNorvaleLoader::LoadUndefinedExistingModelFromStream(TNorvaleModel* AModel, rtl::TStream* AStream,
                                                          const TNorvaleLoadOptions& AOptions) {
  // The existing model is refilled from the asset's definition, and the stream is left unread.
  TNorvaleModelAsset* asset = FindExistingAssetInPackage(AOptions);
  if (asset && asset->Model()) {
    LoadExistingModelFromDef(AModel, asset->Model(), AOptions);
    return;
  }
  TNorvaleLoadOptions copy;
  TNorvaleLoader* loader = LoaderForOptions(AOptions, copy);
  loader->LoadExistingModelFromStream(AModel, AStream, copy);
  GiveModelToAsset(asset, AModel);
}

void TNorvaleLoader::LoadUndefinedExistingModelFromStream(TNorvaleModel* AModel, rtl::TObject* APackage,
                                                          rtl::TStream* AStream, const std::string& APath,
                                                          TAnimationCachingFlags ACaching) {
  LoadUndefinedExistingModelFromStream(AModel, AStream, OptionsWithCaching(APath, APackage, ACaching));
}

TNorvaleModel* TNorvaleLoader::LoadModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                                                const TNorvaleLoadOptions& AOptions) {
  // Returning before the class lookup means a null definition raises nothing even when no class is
  // registered.
  if (!ADef) return nullptr;
  return RegisteredModelClass().CreateFromDef(AOwner, ADef, AOptions.Caching);
}

TNorvaleModel* TNorvaleLoader::LoadModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                                                TAnimationCachingFlags ACaching) {
  // Empty path and no package: only the caching set matters here.
  return LoadModelFromDef(AOwner, ADef, OptionsWithCaching(std::string(), nullptr, ACaching));
}

void TNorvaleLoader::LoadExistingModelFromDef(TNorvaleModel* AModel, TModelDef* ADef,
                                              const TNorvaleLoadOptions& AOptions) {
  // A null definition leaves AModel as it was.
  if (!ADef) return;
  RegisteredModelClass().LoadFromDef(AModel, ADef, AOptions.Caching);
}

void TNorvaleLoader::LoadExistingModelFromDef(TNorvaleModel* AModel, TModelDef* ADef,
                                              TAnimationCachingFlags ACaching) {
  LoadExistingModelFromDef(AModel, ADef, OptionsWithCaching(std::string(), nullptr, ACaching));
}

TAnimationDef* TNorvaleLoader::LoadUndefinedAnimationDefFromFile(TModelDef* AModel, const std::string& AFilename) {
  // The animation file's own extension picks the loader. The error text still speaks of a model
  // format.
  TNorvaleLoader* loader = LoaderFor(rtl::ExtractFileExt(AFilename), UnsupportedModel(AFilename));
  return loader->LoadAnimationDefFromFile(AModel, AFilename);
}

TAnimationDef* TNorvaleLoader::LoadUndefinedAnimationDefFromStream(TModelDef* AModel, rtl::TStream* AStream,
                                                                   const std::string& AFileName) {
  // With a null model the extension is empty. LoadLoaderFor then raises unless a loader is entered
  // under the empty key.
  const std::string modelFile = AModel ? AModel->Filename() : std::string();
  TNorvaleLoader* loader = LoaderFor(rtl::ExtractFileExt(modelFile), UnsupportedModel(modelFile));
  return loader->LoadAnimationDefFromStream(AModel, AStream, AFileName);
}

// --- Model component class ----------------------------------------------------------------

void TNorvaleLoader::RegisterModelClass(const TNorvaleModelComponentClass* AClass) { GModelClass.store(AClass); }

const TNorvaleModelComponentClass* TNorvaleLoader::ModelClass() { return GModelClass.load(); }

// --- Current loader ---------------------------------------------------------------------------

void TNorvaleLoader::SetCurrentThreadLoader(TNorvaleLoader* ALoader, const TNorvaleLoadOptions& AOptions) {
  tCurrentLoader.Loader = ALoader;
  // The options are copied, so the caller may drop its own options once this returns.
  tCurrentLoader.Options = AOptions;
}

void TNorvaleLoader::UnsetCurrentThreadLoader() { tCurrentLoader.Loader = nullptr; }

// A copy is returned, so later Set or Unset calls do not change what the caller holds.
TNorvaleLoaderThreadInfo TNorvaleLoader::GetCurrentLoaderThreadInfo() { return tCurrentLoader; }

// --- Texture limits ------------------------------------------------------------------------------

bool TNorvaleLoader::LimitTextureSize(fmx::TBitmap* ABitmap, const fmx::TPoint& ALimits) {
  // Width is tested first, and only one axis is fitted. With 4096x2048 and limits (1024,1024), the
  // ratio is 0.5 and the result is 1024x512. With 1000x3000, the width fits; the ratio is
  // 1000/3000, and floor(1024*0.333…) gives 341x1024. With 2000x8000, the result is 1024x4096,
  // which is still taller than Y. Each ratio divides by a side that its test proves larger than a
  // positive limit, so it is never zero.
  if (!ABitmap) return false;
  const Integer width = ABitmap->Width();
  const Integer height = ABitmap->Height();
  if (ALimits.X > 0 && ALimits.X < width) {
    const Single ratio = static_cast<Single>(height) / static_cast<Single>(width);
    ABitmap->Resize(ALimits.X, static_cast<Integer>(std::floor(static_cast<Single>(ALimits.X) * ratio)));
    return true;
  }
  if (ALimits.Y > 0 && ALimits.Y < height) {
    const Single ratio = static_cast<Single>(width) / static_cast<Single>(height);
    ABitmap->Resize(static_cast<Integer>(std::floor(static_cast<Single>(ALimits.Y) * ratio)), ALimits.Y);
    return true;
  }
  return false;
}

bool TNorvaleLoader::LimitTextureSize(const std::string& AFileName, const fmx::TPoint& ALimits) {
  fmx::TBitmap bitmap;
  bitmap.LoadFromFile(AFileName);
  if (!LimitTextureSize(&bitmap, ALimits)) return false;
  // Only resized files are written back; the others keep their bytes and timestamps.
  bitmap.SaveToFile(AFileName);
  return true;
}

void TNorvaleLoader::LimitTextureSizes(const std::string& ADir, const fmx::TPoint& ALimits) {
  const std::vector<std::string> masks = rtl::SplitString("*.jpg;*.jpeg;*.png", ";");
  for (const std::string& file : rtl::FindFilesRecursive(ADir)) {
    const std::string name = rtl::ExtractFileName(file);
    // The masks are matched against the file name only, not the folder path.
    if (std::any_of(masks.begin(), masks.end(), [&](const std::string& AMask) { return rtl::MatchesMask(name, AMask); }))
      LimitTextureSize(file, ALimits);
  }
}

// --- Vertex data ----------------------------------------------------------------------------------

void TNorvaleLoader::AutoCalculateVertexData(TMeshDef* ADef, TVertexCache* ACache) {
  // A definition without vertices gets nothing computed.
  if (!ADef || !ACache || !ADef->VertexSource() || ADef->VertexSource()->Length() < 1) return;
  // Each attribute is computed only when the cache reports it missing, so data read from the file
  // is kept. Normals are filled first, then tangents and binormals, then texture coordinates.
  if (!ACache->NormalsAvailable()) ADef->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmFastest, 0.001f, true);
  if (!ACache->TangentsAvailable()) ADef->CalcTangentBinormals(false);
  if (!ACache->TexCoordsAvailable()) ADef->CalcTextureCoordinates();
}

void TNorvaleLoader::LoadDefFromData(TMeshDef* ADef, TVertexCache* ACache) {
  if (!ACache) return;
  // Point indices hold one index per entry, while the other kind holds whole triangles. ToArray
  // hands copies to the template.
  if (ACache->IndexKind() == TCacheIndexKind::ikPointIndex)
    LoadDefFromData(ADef, ACache, ACache->PointIndices().ToArray(), ACache->Vertices().ToArray());
  else
    LoadDefFromData(ADef, ACache, ACache->Indices().ToArray(), ACache->Vertices().ToArray());
}

namespace {

// The one body of both index kinds: TIndex is a triangle (three indices) or one index.
template <typename TIndex>
void LoadDefFromIndexList(TMeshDef* ADef, TVertexCache* ACache, const std::vector<TIndex>& AIndices,
                          const std::vector<TVertexData>& AVertices) {
  constexpr Integer perItem = std::is_same_v<TIndex, TTriangleIndex> ? 3 : 1;
  const auto vertexCount = static_cast<Integer>(AVertices.size());
  const auto itemCount = static_cast<Integer>(AIndices.size());
  // The test compares the limit with the item count, not the index count. For example, 100
  // triangles (300 indices) with a limit of 100 stay as one mesh.
  if (!SplitMeshes || SplitMeshLimit <= 0 || SplitMeshLimit >= itemCount) {
    ADef->AddVertices(AVertices, 0, vertexCount);
    ADef->AddIndices(AIndices, 0, itemCount, 0);
    TMaterialDef* material = ACache->DoOnCreateDefaultMaterial(ADef);
    ACache->DoOnCreateMaterialRef(ADef, material);
    return;
  }
  try {
    TMaterialDef* material = ACache->DoOnCreateDefaultMaterial(ADef);
    const Integer total = perItem * itemCount;
    // This rounds up. With 250 triangles and a limit of 300, the total is 750 and the number of
    // parts is (750+299)/300 = 3, starting at s = 0, 300 and 600.
    const Integer parts = (total + SplitMeshLimit - 1) / SplitMeshLimit;
    for (Integer k = 0; k < parts; ++k) {
      const Integer s = k * SplitMeshLimit;
      auto* sub = rtl::Create<TMeshDef>(ADef);
      // Sub-mesh ids are the parent id with "_k" added, as "body_0" and "body_1".
      sub->SetId(rtl::Format("%s_%d", {ADef->Id(), k}));
      ADef->AddMesh(sub);
      ACache->DoOnCreateSubMesh(ADef, sub);
      // The vertices can run out before the indices do.
      const Integer vertices = std::min(SplitMeshLimit, vertexCount - s);
      if (vertices > 0) sub->AddVertices(AVertices, s, vertices);
      const Integer indices = std::min(SplitMeshLimit, total - s);
      // For part 2 of the example, this starts at item 600/3 = 200 and takes 150/3 = 50 triangles,
      // with s passed as the last argument.
      sub->AddIndices(AIndices, s / perItem, indices / perItem, s);
      // Every sub-mesh refers to the one material made before the loop. The parent gets no
      // material reference on this path.
      ACache->DoOnCreateMaterialRef(sub, material);
    }
  } catch (const std::exception& e) {
    // Any std::exception from the split is raised again with this prefix. Sub-meshes added before
    // the failure stay on ADef.
    throw rtl::Exception(std::string("failed to split up mesh into multiple meshes - ") + e.what());
  }
}

}  // namespace

void TNorvaleLoader::LoadDefFromData(TMeshDef* ADef, TVertexCache* ACache, const std::vector<TTriangleIndex>& AIndices,
                                     const std::vector<TVertexData>& AVertices) {
  // Empty vertices leave ADef untouched. Empty indices with vertices still go through the fill.
  if (!ADef || !ACache || AVertices.empty()) return;
  LoadDefFromIndexList(ADef, ACache, AIndices, AVertices);
  // This runs after the fill, so the computed data works on what the fill added.
  TNorvaleLoader::AutoCalculateVertexData(ADef, ACache);
}

void TNorvaleLoader::LoadDefFromData(TMeshDef* ADef, TVertexCache* ACache, const std::vector<Cardinal>& AIndices,
                                     const std::vector<TVertexData>& AVertices) {
  // The same guard and order apply as in the triangle overload; only the index type differs.
  if (!ADef || !ACache || AVertices.empty()) return;
  LoadDefFromIndexList(ADef, ACache, AIndices, AVertices);
  TNorvaleLoader::AutoCalculateVertexData(ADef, ACache);
}

}  // namespace Norvale
