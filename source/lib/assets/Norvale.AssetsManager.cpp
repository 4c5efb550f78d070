#include "Norvale.AssetsManager.h"

#include <exception>
#include <utility>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Loader.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/NetEncoding.h"
#include "rtl/Paths.h"
#include "rtl/Strings.h"

namespace Norvale {

using rtl::TJSONObject;
using rtl::TJSONValue;
using rtl::TOwned;

NV_IMPLEMENT_CLASS(ENorvaleAssetsException, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAssetsGroupCollection, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleTextureAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleModelAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAssetsManager, "Norvale.AssetsManager")
NV_PUBLISHED(TNorvaleAssetsManager) {
  using M = TNorvaleAssetsManager;
  return {
      Prop("Packages", &M::Packages, &M::SetPackages),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleAssetsGroup, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAssetsPackage, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAssetsPackageCollection, "Norvale.AssetsManager")

namespace {

const char* const kAssetVersion = "1.3";

std::string TextMember(const TJSONObject* AObject, std::string_view AName, const std::string& ADefault) {
  const TJSONValue* v = AObject ? AObject->GetValue(AName) : nullptr;
  return v ? v->Value() : ADefault;
}

[[noreturn]] void RaiseInvalidGroup(Integer AGroup, const std::string& AAsset) {
  throw ENorvaleAssetsException(rtl::Format("invalid group name \"%d\" for asset \"%s\"", {AGroup, AAsset}));
}

rtl::TClass NoAssetClass() { return nullptr; }
rtl::TClass TextureAssetClass() { return TNorvaleTextureAsset::StaticClass(); }
rtl::TClass ModelAssetClass() { return TNorvaleModelAsset::StaticClass(); }

// A decoded texture fits the limits of the model load running on this thread, if any.
void FitToCurrentLoader(fmx::TBitmap* ABitmap) {
  const TNorvaleLoaderThreadInfo info = TNorvaleLoader::GetCurrentLoaderThreadInfo();
  if (!info.Loader || (info.Options.TextureLimits.X == 0 && info.Options.TextureLimits.Y == 0)) return;
  TNorvaleLoader::LimitTextureSize(ABitmap, info.Options.TextureLimits);
}

// The kinds of the other groups are entered here as their asset classes are built.
const TNorvaleAssetsPackage::TStandardGroup kStandardGroups[TNorvaleAssetsPackage::StandardGroupCount] = {
    {"MODEL", "MODELS", &ModelAssetClass},      {"TEXTURE", "TEXTURES", &TextureAssetClass},
    {"AUDIO", "AUDIO", &NoAssetClass},       {"VIDEO", "VIDEO", &NoAssetClass},
    {"MISC", "MISC", &NoAssetClass},         {"DIALOGUE", "DIALOGUES", &NoAssetClass},
    {"INVENTORY", "INVENTORY", &NoAssetClass}, {"SCRIPT", "SCRIPTS", &NoAssetClass},
    {"PREFAB", "PREFABS", &NoAssetClass},    {"SKILLS", "SKILLS", &NoAssetClass},
};

}  // namespace

// --- Group collections -------------------------------------------------------------------------

TNorvaleAssetsGroupCollection::TNorvaleAssetsGroupCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleAssetsGroup::StaticClass()) {}

TNorvaleAssetsGroup* TNorvaleAssetsGroupCollection::Items(int AIndex) const {
  return ItemAs<TNorvaleAssetsGroup>(AIndex);
}

TNorvaleAssetsPackage* TNorvaleAssetsGroupCollection::Package() {
  rtl::TPersistent* owner = GetOwner();
  if (!owner) throw rtl::Exception("Unexpected group collection owner. Only package or asset allowed, but not assigned");
  if (auto* package = dynamic_cast<TNorvaleAssetsPackage*>(owner)) return package;
  auto* asset = dynamic_cast<TNorvaleAsset*>(owner);
  if (!asset)
    throw rtl::Exception(rtl::Format("Unexpected group collection owner. Only package or asset allowed, but %s found",
                                     {owner->ClassName()}));
  if (!asset->Group())
    throw rtl::Exception("Unexpected group collection owner. Asset owner set, but group not assigned");
  return asset->Group()->Package();
}

TNorvaleAssetsPackage* TNorvaleAssetsGroupCollection::TryGetPackage() const {
  rtl::TPersistent* owner = const_cast<TNorvaleAssetsGroupCollection*>(this)->GetOwner();
  if (auto* package = dynamic_cast<TNorvaleAssetsPackage*>(owner)) return package;
  if (auto* asset = dynamic_cast<TNorvaleAsset*>(owner); asset && asset->Group()) return asset->Group()->Package();
  return nullptr;
}

// --- Assets --------------------------------------------------------------------------------------

TNorvaleAsset::TNorvaleAsset(TNorvaleAssetsGroup* AGroup)
    : FGroup(AGroup),
      FSubGroups(rtl::Create<TNorvaleAssetsGroupCollection>(this)),
      FId(TNorvaleGUID::NewGuid()) {}

TNorvaleAsset::~TNorvaleAsset() { FSubGroups.reset(); }

bool TNorvaleAsset::IsExtensionSupported(const std::string& AExt) const {
  for (const std::string& ext : GetSupportedExtensions())
    if (ext == AExt) return true;
  return false;
}

std::string TNorvaleAsset::GetArchivePath() const {
  const std::string id = GUIDToString(FId);
  return FGroup ? FGroup->GetArchivePath() + "/" + id : id;
}

void TNorvaleAsset::ImportFromFile(const std::string& AFilename, TAssetImportFlags AFlags) {
  rtl::TFileStream stream(AFilename, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  ImportFromStream(AFilename, &stream, AFlags);
}

void TNorvaleAsset::ImportFromStream(const std::string&, rtl::TStream*, TAssetImportFlags) { RaiseAbstractError(); }

TNorvaleAssetsGroup* TNorvaleAsset::GetSubGroup(Integer AIdx) const {
  if (AIdx < 0 || AIdx >= FSubGroups->Count()) return nullptr;
  return FSubGroups->Items(AIdx);
}

TNorvaleAssetsGroup* TNorvaleAsset::GetSubGroup(const std::string& ADescr) const {
  return GetSubGroup(GetSubGroupIndex(ADescr));
}

Integer TNorvaleAsset::GetSubGroupIndex(const std::string& ADescr) const {
  for (int i = 0; i < FSubGroups->Count(); ++i)
    if (FSubGroups->Items(i)->Descr() == ADescr) return i;
  return -1;
}

Int64 TNorvaleAsset::GetSize() const { return static_cast<Int64>(sizeof(*this)) + StringByteSize(FFilename); }

TOwned<TJSONObject> TNorvaleAsset::ToJSON() const {
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("Type", QualifiedClassName());
  obj->AddPair("Id", GUIDToString(FId));
  obj->AddPair("Version", kAssetVersion);
  obj->AddPair("Filename", rtl::TNetEncoding::URL().Encode(FFilename));
  obj->AddPair("Extension", FExtension);
  return obj;
}

void TNorvaleAsset::FromJSON(const TJSONObject* AValue) {
  const TJSONValue* id = AValue ? AValue->GetValue("Id") : nullptr;
  if (!id) throw rtl::Exception("failed to load asset - id not set");
  const TNorvaleGUID newId = StringToGUID(id->Value());
  if (newId != FId) {
    if (FGroup && FGroup->GetAssetFromId(FId) == this)
      FGroup->ChangeAssetId(this, newId);
    else
      FId = newId;
  }
  if (AValue->GetValue("Filename"))
    FFilename = rtl::TNetEncoding::URL().Decode(TextMember(AValue, "Filename", std::string()));
  if (AValue->GetValue("Extension")) FExtension = TextMember(AValue, "Extension", std::string());
}

// --- Texture assets ------------------------------------------------------------------------------

TNorvaleTextureAsset::TNorvaleTextureAsset(TNorvaleAssetsGroup* AGroup) : TNorvaleAsset(AGroup) {}

TNorvaleTextureAsset::~TNorvaleTextureAsset() = default;

std::vector<std::string> TNorvaleTextureAsset::GetSupportedExtensions() const {
  return {".bmp", ".jpg", ".jpeg", ".dds", ".gif", ".png", ".tif", ".tiff", ".tga"};
}

fmx::TBitmap* TNorvaleTextureAsset::Bitmap() {
  if (Extension().empty()) SetExtension(rtl::ExtractFileExt(Filename()));
  if (Extension().empty())
    throw ENorvaleAssetsException(
        rtl::Format("AssetsManager.TextureAsset exception - missing file extension `%s`", {Filename()}));
  if (Extension()[0] != '.' || Extension().size() < 2)
    throw ENorvaleAssetsException(
        rtl::Format("AssetsManager.TextureAsset exception - invalid file extension `%s`", {Extension()}));
  if (Cached() && FCachedBitmap && !FCachedBitmap->IsEmpty()) return FCachedBitmap.get();
  if (TSharedBitmap archived = LoadBitmapFromArchive()) {
    FCachedBitmap = std::move(archived);
    SetCached(true);
    return FCachedBitmap.get();
  }
  std::string source = FOriginalFilename;
  if (!rtl::FileExists(source)) {
    const std::string message = rtl::Format("failed to load texture %s (\"%s\") [%s]",
                                            {FOriginalFilename, Filename(), GUIDToString(Id())});
    rtl::Log.Warning(message);
    source = rtl::ExtractFileName(Filename());
    if (!rtl::FileExists(source)) {
      rtl::Log.Warning(message);
      return nullptr;
    }
  }
  FCachedBitmap = LoadBitmapFromFile(source);
  SetCached(true);
  return FCachedBitmap.get();
}

TSharedBitmap TNorvaleTextureAsset::SharedBitmap() {
  Bitmap();
  return FCachedBitmap;
}

TSharedBitmap TNorvaleTextureAsset::LoadBitmapFromFile(const std::string& AFilename) {
  SetExtension(rtl::LowerCase(Extension()));
  static const char* const kFrameworkFormats[] = {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff"};
  bool supported = false;
  for (const char* ext : kFrameworkFormats) supported = supported || Extension() == ext;
  // DDS and TGA images are decoded by the imaging library, which is not part of the engine
  // yet: they are refused like any other unknown format.
  if (!supported)
    throw ENorvaleAssetsException(
        rtl::Format("AssetsManager.TextureAsset - unsupported file format \"%s\"", {Extension()}));
  TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
  bitmap->LoadFromFile(AFilename);
  FitToCurrentLoader(bitmap.get());
  return MakeSharedBitmap(bitmap.release());
}

TSharedBitmap TNorvaleTextureAsset::LoadBitmapFromArchive() { return TSharedBitmap(); }

void TNorvaleTextureAsset::ImportFromCachedBitmap(const std::string& AFilename, const TSharedBitmap& ABitmap) {
  if (AFilename.empty()) throw ENorvaleAssetsException("AssetsManager.TextureAsset - filename empty");
  FOriginalFilename = AFilename;
  SetFilename(rtl::ExtractFileName(AFilename));
  SetExtension(rtl::ExtractFileExt(AFilename));
  SetCached(true);
  SetIsStandalone(true);
  FCachedBitmap = ABitmap;
}

void TNorvaleTextureAsset::ImportFromStream(const std::string& AFilename, rtl::TStream* AStream,
                                            TAssetImportFlags AFlags) {
  if (AFilename.empty()) throw ENorvaleAssetsException("AssetsManager.TextureAsset - filename empty");
  FOriginalFilename = AFilename;
  SetFilename(rtl::ExtractFileName(AFilename));
  if (AFlags.Contains(TAssetImportFlag::Cached) && AStream) {
    TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
    bitmap->LoadFromStream(*AStream);
    FitToCurrentLoader(bitmap.get());
    FCachedBitmap = MakeSharedBitmap(bitmap.release());
    SetCached(true);
  }
  if (!Group() && Extension().empty()) SetExtension(rtl::ExtractFileExt(AFilename));
}

TOwned<TJSONObject> TNorvaleTextureAsset::ToJSON() const {
  TOwned<TJSONObject> obj = TNorvaleAsset::ToJSON();
  // The description names the data entry by file name, as "Filename" does.
  obj->AddPair("OriginalFilename", rtl::TNetEncoding::URL().Encode(Filename()));
  return obj;
}

void TNorvaleTextureAsset::FromJSON(const TJSONObject* AValue) {
  TNorvaleAsset::FromJSON(AValue);
  if (AValue->GetValue("OriginalFilename"))
    FOriginalFilename = rtl::TNetEncoding::URL().Decode(TextMember(AValue, "OriginalFilename", std::string()));
}

// --- Groups --------------------------------------------------------------------------------------

// --- Model assets ------------------------------------------------------------------------------

TNorvaleModelAsset::TNorvaleModelAsset(TNorvaleAssetsGroup* AGroup) : TNorvaleAsset(AGroup) {
  for (Integer i = 0; i < TNorvaleAssetsPackage::StandardGroupCount; ++i) {
    const auto& standard = TNorvaleAssetsPackage::StandardGroup(i);
    auto* group = rtl::Create<TNorvaleAssetsGroup>(SubGroups(), standard.AssetClass());
    group->SetDescr(standard.Name);
  }
}

TNorvaleModelAsset::~TNorvaleModelAsset() {
  TModelDef* model = FModel;
  FModel = nullptr;
  if (model && model->Asset() == this) model->SetAsset(nullptr);
  rtl::Free(model);
}

std::vector<std::string> TNorvaleModelAsset::GetSupportedExtensions() const {
  return {".obj", ".nv3", ".dae", ".stl", ".x3d", ".x3dvz", ".x3dz", ".fbx", ".gltf", ".glb", ".babylon", ".ply"};
}

void TNorvaleModelAsset::SetModel(TModelDef* AValue) {
  FModel = AValue;
  // Keeping the definition in the package's archive comes with archives.
  if (FModel) FModel->SetAsset(this);
}

TNorvaleAssetsGroup::TNorvaleAssetsGroup(rtl::TCollection* ACollection) : rtl::TCollectionItem(ACollection) {}

TNorvaleAssetsGroup::TNorvaleAssetsGroup(rtl::TCollection* ACollection, rtl::TClass AAssetClass)
    : rtl::TCollectionItem(ACollection), FAssetClass(AAssetClass) {}

TNorvaleAssetsGroup::~TNorvaleAssetsGroup() { Clear(); }

TNorvaleAsset* TNorvaleAssetsGroup::OwnerAsset() const {
  auto* collection = dynamic_cast<TNorvaleAssetsGroupCollection*>(Collection());
  return collection ? dynamic_cast<TNorvaleAsset*>(collection->GetOwner()) : nullptr;
}

TNorvaleAssetsPackage* TNorvaleAssetsGroup::Package() const {
  auto* collection = dynamic_cast<TNorvaleAssetsGroupCollection*>(Collection());
  return collection ? collection->TryGetPackage() : nullptr;
}

Integer TNorvaleAssetsGroup::GroupIndex() const {
  TNorvaleAssetsPackage* package = Package();
  return package ? package->GetGroupIndex(FDescr) : -1;
}

std::string TNorvaleAssetsGroup::GetArchivePath() const {
  TNorvaleAsset* owner = OwnerAsset();
  return owner ? owner->GetArchivePath() + "/" + FDescr : FDescr;
}

TNorvaleAsset* TNorvaleAssetsGroup::GetAssetFromId(const TNorvaleGUID& AId) const {
  TNorvaleAsset* asset = nullptr;
  FAssets.TryGetValue(AId, asset);
  return asset;
}

TNorvaleAsset* TNorvaleAssetsGroup::FindAssetByFilename(const std::string& AFilename, bool AStrictFilename) const {
  const std::string name = AStrictFilename ? AFilename : rtl::ExtractFileName(AFilename);
  for (const auto& entry : FAssets) {
    const std::string& filename = entry.Value->Filename();
    if (filename == name || (!AStrictFilename && rtl::ExtractFileName(filename) == name)) return entry.Value;
  }
  return nullptr;
}

void TNorvaleAssetsGroup::Notify(TNorvalePackageEvent AEvent, bool AAfter, rtl::TObject* AItem) const {
  if (TNorvaleAssetsPackage* package = Package()) package->DoModify(AEvent, AAfter, AItem);
}

TNorvaleAsset* TNorvaleAssetsGroup::NewAsset() {
  TOwned<rtl::TObject> object(FAssetClass->NewObject<TNorvaleAssetsGroup*>(this));
  rtl::As<TNorvaleAsset>(object.get());
  return static_cast<TNorvaleAsset*>(object.release());
}

void TNorvaleAssetsGroup::InsertAsset(TNorvaleAsset* AAsset) {
  TOwned<TNorvaleAsset> asset(AAsset);
  FAssets.Add(AAsset->Id(), AAsset);
  asset.release();
  AAsset->FGroup = this;
}

void TNorvaleAssetsGroup::FreeAsset(TNorvaleAsset* AAsset) {
  Notify(TNorvalePackageEvent::AssetRemove, false, AAsset);
  FAssets.ExtractPair(AAsset->Id());
  AAsset->Free();
  Notify(TNorvalePackageEvent::AssetRemove, true, nullptr);
}

void TNorvaleAssetsGroup::ChangeAssetId(TNorvaleAsset* AAsset, const TNorvaleGUID& ANewId) {
  if (FAssets.ContainsKey(ANewId)) throw rtl::EListError("Duplicates not allowed");
  FAssets.ExtractPair(AAsset->Id());
  AAsset->SetId(ANewId);
  FAssets.Add(ANewId, AAsset);
}

TNorvaleAsset* TNorvaleAssetsGroup::AddEmptyAsset(const TNorvaleGUID& AId) {
  if (!FAssetClass) return nullptr;
  Notify(TNorvalePackageEvent::AssetAdd, false, nullptr);
  TNorvaleAsset* asset = NewAsset();
  asset->SetId(AId);
  InsertAsset(asset);
  Notify(TNorvalePackageEvent::AssetAdd, true, asset);
  return asset;
}

TNorvaleAsset* TNorvaleAssetsGroup::AddEmptyAsset(const std::string& AFileName, bool AStrictFileName) {
  if (!FAssetClass) return nullptr;
  Notify(TNorvalePackageEvent::AssetAdd, false, nullptr);
  TNorvaleAsset* asset = NewAsset();
  asset->SetFilename(AStrictFileName ? AFileName : rtl::ExtractFileName(AFileName));
  InsertAsset(asset);
  Notify(TNorvalePackageEvent::AssetAdd, true, asset);
  return asset;
}

bool TNorvaleAssetsGroup::AddAsset(TNorvaleAsset* AAsset) {
  if (!AAsset) return false;
  if (AAsset->ClassType() != FAssetClass)
    throw ENorvaleAssetsException(rtl::Format(
        "failed to add existing asset - invalid group class %s <> %s",
        {AAsset->QualifiedClassName(), FAssetClass ? FAssetClass->QualifiedClassName() : std::string()}));
  if (FAssets.ContainsKey(AAsset->Id())) {
    rtl::Log.d(rtl::Format("asset \"%s\" already exists in group \"%s\" - could be an asset loaded implicitly by "
                           "another asset (maybe a texture autoloaded by a model)",
                           {AAsset->Filename(), FDescr}));
    return false;
  }
  Notify(TNorvalePackageEvent::AssetAdd, false, AAsset);
  FAssets.Add(AAsset->Id(), AAsset);
  AAsset->FGroup = this;
  Notify(TNorvalePackageEvent::AssetAdd, true, AAsset);
  return true;
}

void TNorvaleAssetsGroup::RemoveAsset(const TNorvaleGUID& AId) {
  if (TNorvaleAsset* asset = GetAssetFromId(AId)) FreeAsset(asset);
}

void TNorvaleAssetsGroup::Clear() {
  Notify(TNorvalePackageEvent::GroupClear, false, this);
  if (!FAssets.IsEmpty()) {
    Notify(TNorvalePackageEvent::AssetClear, false, nullptr);
    for (TNorvaleAsset* asset : FAssets.Values()) FreeAsset(asset);
    Notify(TNorvalePackageEvent::AssetClear, true, nullptr);
  }
  Notify(TNorvalePackageEvent::GroupClear, true, this);
}

Int64 TNorvaleAssetsGroup::GetSize() const {
  Int64 size = static_cast<Int64>(sizeof(*this) + sizeof(FAssets));
  for (const auto& entry : FAssets) size += entry.Value->GetSize() + 16;
  return size;
}

// --- Packages ------------------------------------------------------------------------------------

TNorvaleAssetsPackage::TNorvaleAssetsPackage(rtl::TCollection* ACollection) : rtl::TCollectionItem(ACollection) {
  Initialize();
}

TNorvaleAssetsPackage::~TNorvaleAssetsPackage() { FGroups.reset(); }

void TNorvaleAssetsPackage::SetDisplayName(const std::string& AValue) {
  DoModify(TNorvalePackageEvent::PackageName, false, this);
  FDescr = AValue;
  DoModify(TNorvalePackageEvent::PackageName, true, this);
}

const TNorvaleAssetsPackage::TStandardGroup& TNorvaleAssetsPackage::StandardGroup(Integer AIdx) {
  if (AIdx < 0 || AIdx >= StandardGroupCount) throw rtl::EArgumentOutOfRangeException("standard group index");
  return kStandardGroups[AIdx];
}

void TNorvaleAssetsPackage::Initialize() {
  DoModify(TNorvalePackageEvent::PackageInitialize, false, this);
  if (FGUID.IsEmpty()) FGUID = TNorvaleGUID::NewGuid();
  if (!FGroups) FGroups.reset(rtl::Create<TNorvaleAssetsGroupCollection>(this));
  for (Integer i = 0; i < StandardGroupCount; ++i) AddStandardGroup(i);
  DoModify(TNorvalePackageEvent::PackageInitialize, true, this);
}

TNorvaleAssetsGroup* TNorvaleAssetsPackage::AddStandardGroup(Integer AIdx) {
  const TStandardGroup& standard = StandardGroup(AIdx);
  DoModify(TNorvalePackageEvent::GroupAdd, false, nullptr);
  if (TNorvaleAssetsGroup* existing = GetGroup(std::string(standard.Name))) return existing;
  TNorvaleAssetsGroup* group = rtl::Create<TNorvaleAssetsGroup>(FGroups.get(), standard.AssetClass());
  group->SetDescr(standard.Name);
  DoModify(TNorvalePackageEvent::GroupAdd, true, group);
  return group;
}

TNorvaleAssetsGroup* TNorvaleAssetsPackage::GetGroup(Integer AIdx) const {
  if (AIdx < 0 || AIdx >= FGroups->Count()) return nullptr;
  TNorvaleAssetsGroup* group = FGroups->Items(AIdx);
  if (AIdx >= StandardGroupCount) return group;
  const TStandardGroup& standard = StandardGroup(AIdx);
  if (group->Descr() == standard.Name || group->Descr() == standard.OlderName) return group;
  rtl::Log.Notice(rtl::Format("invalid group id <> name correlation found for \"%s\"", {standard.Name}));
  if (TNorvaleAssetsGroup* named = GetGroup(std::string(standard.Name))) return named;
  return GetGroup(std::string(standard.OlderName));
}

TNorvaleAssetsGroup* TNorvaleAssetsPackage::GetGroup(const std::string& ADescr) const {
  const Integer i = GetGroupIndex(ADescr);
  return i >= 0 ? FGroups->Items(i) : nullptr;
}

Integer TNorvaleAssetsPackage::GetGroupIndex(const std::string& ADescr) const {
  for (int i = 0; i < FGroups->Count(); ++i)
    if (FGroups->Items(i)->Descr() == ADescr) return i;
  return -1;
}

Integer TNorvaleAssetsPackage::GetGroupIndex(const TNorvaleAssetsGroup* AGroup) const {
  for (int i = 0; i < FGroups->Count(); ++i)
    if (FGroups->Items(i) == AGroup) return i;
  return -1;
}

TNorvaleAssetsManager* TNorvaleAssetsPackage::Manager() const {
  return Collection() ? dynamic_cast<TNorvaleAssetsManager*>(Collection()->GetOwner()) : nullptr;
}

TNorvaleAssetsGroup* TNorvaleAssetsPackage::GetGroupByExtension(const std::string& AExt) const {
  const std::string ext = rtl::AnsiLowerCase(AExt);
  for (int i = 0; i < FGroups->Count(); ++i) {
    TNorvaleAssetsGroup* group = FGroups->Items(i);
    rtl::TClass assetClass = group->AssetClass();
    if (!assetClass) continue;
    // A group's asset class answers its extensions through a probe instance.
    TOwned<TNorvaleAsset> probe(static_cast<TNorvaleAsset*>(assetClass->NewObject(static_cast<TNorvaleAssetsGroup*>(nullptr))));
    if (probe->IsExtensionSupported(ext)) return group;
  }
  return nullptr;
}

TNorvaleAsset* TNorvaleAssetsPackage::FindAsset(const std::string& AFilename, bool AStrictFilename) const {
  TNorvaleAssetsGroup* group = GetGroupByExtension(rtl::ExtractFileExt(AFilename));
  return group ? group->FindAssetByFilename(AFilename, AStrictFilename) : nullptr;
}

TNorvaleAsset* TNorvaleAssetsPackage::GetAssetFromId(Integer AGroup, const TNorvaleGUID& AId) const {
  TNorvaleAssetsGroup* group = GetGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, GUIDToString(AId));
  return group->GetAssetFromId(AId);
}

TNorvaleAsset* TNorvaleAssetsPackage::GetOwnerAssetFromId(const TNorvaleAsset* AOwner, Integer AGroup,
                                                          const TNorvaleGUID& AId) const {
  if (!AOwner) return GetAssetFromId(AGroup, AId);
  TNorvaleAssetsGroup* group = AOwner->GetSubGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, GUIDToString(AId));
  return group->GetAssetFromId(AId);
}

Int64 TNorvaleAssetsPackage::GetSize() const {
  Int64 size = static_cast<Int64>(sizeof(*this) + sizeof(*FGroups));
  for (int i = 0; i < FGroups->Count(); ++i) size += FGroups->Items(i)->GetSize();
  return size;
}

void TNorvaleAssetsPackage::DoModify(TNorvalePackageEvent AEvent, bool AAfter, rtl::TObject* AItem) {
  const TOnPackageEvent& handler = AAfter ? OnModifyAfter : OnModifyBefore;
  if (handler) handler(this, AEvent, AItem);
}

TNorvaleAssetsPackageCollection::TNorvaleAssetsPackageCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleAssetsPackage::StaticClass()) {}

// --- Manager ---------------------------------------------------------------------------------------

TNorvaleAssetsManager::TNorvaleAssetsManager(rtl::TComponent* AOwner)
    : rtl::TComponent(AOwner), FPackages(rtl::Create<TNorvaleAssetsPackageCollection>(this)) {}

TNorvaleAssetsManager::~TNorvaleAssetsManager() {
  ClearPackages();
  FPackages.reset();
}

void TNorvaleAssetsManager::SetPackages(TNorvaleAssetsPackageCollection* AValue) { FPackages->Assign(AValue); }

Int64 TNorvaleAssetsManager::GetSize() const {
  Int64 size = static_cast<Int64>(sizeof(*this));
  if (FPackages)
    for (int i = 0; i < FPackages->Count(); ++i) size += FPackages->Items(i)->GetSize();
  return size;
}

TNorvaleAssetsPackage* TNorvaleAssetsManager::AddEmptyPackage(const std::string& ADescr) {
  if (!FPackages) return nullptr;
  TNorvaleAssetsPackage* package = FPackages->Add();
  package->SetDisplayName(ADescr);
  package->Initialize();
  return package;
}

Integer TNorvaleAssetsManager::GetPackageIndex(const TNorvaleGUID& AGUID) const {
  for (int i = 0; FPackages && i < FPackages->Count(); ++i)
    if (IsEqualGUID(FPackages->Items(i)->GUID(), AGUID)) return i;
  return -1;
}

Integer TNorvaleAssetsManager::GetPackageIndex(const std::string& ADescr) const {
  for (int i = 0; FPackages && i < FPackages->Count(); ++i)
    if (FPackages->Items(i)->Descr() == ADescr) return i;
  return -1;
}

TNorvaleAssetsPackage* TNorvaleAssetsManager::GetPackage(const TNorvaleGUID& AGUID) const {
  const Integer i = GetPackageIndex(AGUID);
  return i >= 0 ? FPackages->Items(i) : nullptr;
}

TNorvaleAssetsPackage* TNorvaleAssetsManager::GetPackage(const std::string& ADescr) const {
  const Integer i = GetPackageIndex(ADescr);
  return i >= 0 ? FPackages->Items(i) : nullptr;
}

void TNorvaleAssetsManager::RemovePackage(const TNorvaleGUID& AGUID) { rtl::Free(GetPackage(AGUID)); }

void TNorvaleAssetsManager::RemovePackage(const std::string& ADescr) { rtl::Free(GetPackage(ADescr)); }

void TNorvaleAssetsManager::ClearPackages() {
  if (FPackages) FPackages->Clear();
}

// --- Start-up -----------------------------------------------------------------------------------------

void InitializeAssetsManager() {
  rtl::RegisterClasses({TNorvaleAsset::StaticClass(), TNorvaleTextureAsset::StaticClass(),
                        TNorvaleModelAsset::StaticClass()});
}

void FinalizeAssetsManager() {
  rtl::UnRegisterClasses({TNorvaleAsset::StaticClass(), TNorvaleTextureAsset::StaticClass(),
                          TNorvaleModelAsset::StaticClass()});
}

}  // namespace Norvale
