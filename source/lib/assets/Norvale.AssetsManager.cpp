/*
 * Keeps asset packages in memory and in archives: a manager owns packages, each package owns
 * groups, each group maps GUIDs to assets, and an asset may own sub-groups of its own. Every asset
 * and group is stored as a JSON description entry ("<group>/group.json",
 * "<group>/<guid>/asset.json") plus, for assets with content, a data entry in the same folder, all
 * written through TNorvaleArchiveReference. Loading reads the archive's name listing once and
 * rebuilds the top-level groups and assets from it, then each asset's data and its sub-assets;
 * failures are collected and raised after everything that did load. Changes to groups, assets and
 * packages are reported through the package's OnModifyBefore and OnModifyAfter handlers.
 * InitializeAssetsManager must run first, because descriptions name their classes through the
 * class registry.
 */
#include "Norvale.AssetsManager.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Imaging.Bitmap.h"
#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "Norvale.Loader.h"
#include "Norvale.Exporter.h"
#include "Norvale.NV3.Types.h"
#include "Norvale.Utils.Dialogs.h"
#include "Norvale.Utils.Dialogue.System.h"
#include "Norvale.Utils.Inventory.h"
#include "Norvale.Utils.SkillSystem.h"
#include "rtl/Encoding.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/NetEncoding.h"
#include "rtl/Paths.h"
#include "rtl/Strings.h"
#include "rtl/WriteProbe.h"

namespace Norvale {

using rtl::TJSONObject;
using rtl::TJSONValue;
using rtl::TOwned;

NV_IMPLEMENT_CLASS(ENorvaleAssetsException, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAssetsGroupCollection, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleTextureAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleModelAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleStreamAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAudioAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleVideoAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleMiscAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleDialogueAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleInventoryAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleScriptAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvalePrefabAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleSkillsAsset, "Norvale.AssetsManager")
NV_IMPLEMENT_CLASS(TNorvaleAssetsManager, "Norvale.AssetsManager")
NV_PUBLISHED(TNorvaleAssetsManager) {
  using M = TNorvaleAssetsManager;
  // Packages is the manager's one published property; its setter assigns the given collection into
  // the owned one rather than taking it over.
  return {
      Prop("Packages", &M::Packages, &M::SetPackages),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleAssetsGroup, "Norvale.AssetsManager")
NV_PUBLISHED(TNorvaleAssetsGroup) {
  using G = TNorvaleAssetsGroup;
  // AssetClassName's getter may fill a missing class from the standard table, and its setter turns
  // a class outside the asset hierarchy into TNorvaleAsset.
  return {
      Prop("DisplayName", &G::DisplayName, &G::SetDisplayName),
      Prop("AssetClassName", &G::AssetClassName, &G::SetAssetClassName),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleAssetsPackage, "Norvale.AssetsManager")
NV_PUBLISHED(TNorvaleAssetsPackage) {
  using P = TNorvaleAssetsPackage;
  // OnModify is a second published name for OnModifyAfter and is not stored, so streaming writes
  // that handler only once, as OnModifyAfter.
  return {
      Prop("Groups", &P::Groups, &P::SetGroups),
      Prop("Filename", &P::Filename, &P::SetFilename),
      Prop("OnModifyBefore", &P::OnModifyBefore),
      Prop("OnModifyAfter", &P::OnModifyAfter),
      Prop("OnModify", &P::OnModifyAfter).Stored(false),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleAssetsPackageCollection, "Norvale.AssetsManager")

namespace {

// Written under "Version" into every asset and group description; neither FromJSON in this file
// reads it back.
const char* const kAssetVersion = "1.3";

// Gives ADefault when the object is nil or has no member of that name; otherwise the member's
// Value() text.
std::string TextMember(const TJSONObject* AObject, std::string_view AName, const std::string& ADefault) {
  const TJSONValue* v = AObject ? AObject->GetValue(AName) : nullptr;
  return v ? v->Value() : ADefault;
}

// The group is reported by its index with %d, so the message shows the number that failed, not a
// group name.
[[noreturn]] void RaiseInvalidGroup(Integer AGroup, const std::string& AAsset) {
  throw ENorvaleAssetsException(rtl::Format("invalid group name \"%d\" for asset \"%s\"", {AGroup, AAsset}));
}

// kStandardGroups holds one instantiation of this per entry in place of a class value.
template <class T>
rtl::TClass ClassOf() {
  return T::StaticClass();
}

// A decoded texture fits the limits of the model load running on this thread, if any.
void FitToCurrentLoader(fmx::TBitmap* ABitmap) {
  // A thread that is not inside a model load has no Loader, and the bitmap keeps the size it was
  // decoded at.
  const TNorvaleLoaderThreadInfo info = TNorvaleLoader::GetCurrentLoaderThreadInfo();
  // Limits of 0 by 0 mean no limit; a single non-zero side is enough for LimitTextureSize to run.
  if (!info.Loader || (info.Options.TextureLimits.X == 0 && info.Options.TextureLimits.Y == 0)) return;
  TNorvaleLoader::LimitTextureSize(ABitmap, info.Options.TextureLimits);
}

// The position here is the standard group index used by StandardGroup, GetGroup and Initialize,
// which adds the groups in this order. The second name is an older spelling that GetGroup and
// GetAssetFromFile also accept, so a package whose group at index 1 is named "TEXTURES" still
// matches.
const TNorvaleAssetsPackage::TStandardGroup kStandardGroups[TNorvaleAssetsPackage::StandardGroupCount] = {
    {"MODEL", "MODELS", &ClassOf<TNorvaleModelAsset>},
    {"TEXTURE", "TEXTURES", &ClassOf<TNorvaleTextureAsset>},
    {"AUDIO", "AUDIO", &ClassOf<TNorvaleAudioAsset>},
    {"VIDEO", "VIDEO", &ClassOf<TNorvaleVideoAsset>},
    {"MISC", "MISC", &ClassOf<TNorvaleMiscAsset>},
    {"DIALOGUE", "DIALOGUES", &ClassOf<TNorvaleDialogueAsset>},
    {"INVENTORY", "INVENTORY", &ClassOf<TNorvaleInventoryAsset>},
    {"SCRIPT", "SCRIPTS", &ClassOf<TNorvaleScriptAsset>},
    {"PREFAB", "PREFABS", &ClassOf<TNorvalePrefabAsset>},
    {"SKILLS", "SKILLS", &ClassOf<TNorvaleSkillsAsset>},
};

// Archive entry names split at "/" and the backslash, empty parts kept.
std::vector<std::string> SplitArchivePath(const std::string& APath) {
  // Starts with one empty part, so an empty path gives one empty part and a leading or doubled
  // separator gives empty parts: "a//b" splits into "a", "", "b". Callers compare part counts as
  // depths.
  std::vector<std::string> parts(1);
  for (char c : APath) {
    if (c == '/' || c == '\\')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// Descriptions are escaped-ASCII JSON, so the code page never meets a byte above 127.
rtl::TBytes DescriptionBytes(const TJSONObject& AObject) {
  // The JSON text's chars become the bytes one for one; no encoding step is applied.
  const std::string text = AObject.ToJSON();
  return rtl::TBytes(text.begin(), text.end());
}

// Nil when the text is no JSON object.
TOwned<TJSONObject> ParseDescription(const rtl::TBytes& ABytes) {
  // Read through the ANSI code page, the reverse of DescriptionBytes.
  const std::string text = rtl::TEncoding::ANSI()->GetString(ABytes);
  // Held owned until it proves to be an object; any other JSON value is freed when the function
  // returns.
  TOwned<TJSONValue> value(TJSONObject::ParseJSONValue(text, true, false));
  auto* object = dynamic_cast<TJSONObject*>(value.get());
  if (!object) return TOwned<TJSONObject>();
  // Ownership passes from the generic holder to the typed one: release first, then wrap the same
  // pointer, so it is deleted exactly once.
  value.release();
  return TOwned<TJSONObject>(object);
}

// A class a description may name: TNorvaleAsset or a registered class derived from it.
// Anything else would let an archive build any class the program links.
rtl::TClass DescribedAssetClass(const std::string& AQualifiedName) {
  // A registered class that does not derive from TNorvaleAsset is refused the same way as a name
  // with no class.
  rtl::TClass found = rtl::GetClass(AQualifiedName);
  if (!found || !found->InheritsFrom(TNorvaleAsset::StaticClass())) return nullptr;
  return found;
}

// DDS and TGA go through the imaging library; everything else through the framework bitmap.
void DecodeTexture(rtl::TStream& AStream, const std::string& AExt, fmx::TBitmap& ABitmap) {
  // Lower-cased first, so ".DDS" and ".Tga" also take the imaging-library path.
  const std::string ext = rtl::LowerCase(AExt);
  if (ext != ".dds" && ext != ".tga") {
    ABitmap.LoadFromStream(AStream);
    return;
  }
  std::unique_ptr<TImageFileFormat> format;
  if (ext == ".dds")
    format = std::make_unique<TDDSFileFormat>();
  else
    format = std::make_unique<TTargaFileFormat>();
  TDynImageDataArray images;
  // Releases the decoded image array on every exit, including the throw below and a throw from
  // ImageDataToBitmap.
  struct TRelease {
    TDynImageDataArray& Images;
    ~TRelease() { ReleaseImageArray(Images); }
  } release{images};
  // A load that reports success but yields no image is treated as a failure.
  if (!format->LoadFromStream(AStream, images) || images.empty())
    throw ENorvaleAssetsException(rtl::Format("AssetsManager.TextureAsset - failed to decode \"%s\" image", {ext}));
  ImageDataToBitmap(images, ABitmap);
}

// Facts about one class, read once from a probe instance; a class that cannot be created keeps
// GroupId -1, an empty descriptor and no extensions.
struct TAssetClassInfo {
  Integer GroupId = -1;
  std::string GroupDescr;
  std::vector<std::string> Extensions;
};

// Cached per class for the life of the program under a mutex. Entries are only ever added to the
// std::map, so the reference returned stays valid after the lock is released.
const TAssetClassInfo& ClassInfoOf(rtl::TClass AClass) {
  static std::mutex lock;
  static std::map<rtl::TClass, TAssetClassInfo> infos;
  std::lock_guard<std::mutex> guard(lock);
  auto it = infos.find(AClass);
  if (it == infos.end()) {
    TAssetClassInfo info;
    // A nil class also gets an entry with the defaults, cached like any other.
    if (AClass && AClass->CanCreate()) {
      // The probe has no group and is freed at the end of the block; its constructor runs in full,
      // so a class whose constructor builds sub-groups (the model asset) does that work here once.
      TOwned<TNorvaleAsset> probe(
          static_cast<TNorvaleAsset*>(AClass->NewObject(static_cast<TNorvaleAssetsGroup*>(nullptr))));
      info.GroupId = probe->GetGroupId();
      info.GroupDescr = probe->GetGroupDescr();
      info.Extensions = probe->GetSupportedExtensions();
    }
    it = infos.emplace(AClass, std::move(info)).first;
  }
  return it->second;
}

// Serializes reading and replacing the design-load runner.
std::mutex GDesignLoadLock;
// A function-local static, so the runner exists on first use whatever the order of static
// initialization.
TNorvaleAssetsManager::TDesignLoadRunner& DesignLoadRunner() {
  static TNorvaleAssetsManager::TDesignLoadRunner runner;
  return runner;
}

}  // namespace

// --- Group collections -------------------------------------------------------------------------

TNorvaleAssetsGroupCollection::TNorvaleAssetsGroupCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleAssetsGroup::StaticClass()) {}

// Typed access; the cast of each collection item is left to ItemAs.
TNorvaleAssetsGroup* TNorvaleAssetsGroupCollection::Items(int AIndex) const {
  return ItemAs<TNorvaleAssetsGroup>(AIndex);
}

// Raises for a missing or unexpected owner and for an owner asset without a group. Past that first
// level it goes through the group's Package, which uses TryGetPackage and can return nil.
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

// The same walk as Package but never raises: an owner that is neither a package nor an asset with
// a group gives nil. Groups use this form.
TNorvaleAssetsPackage* TNorvaleAssetsGroupCollection::TryGetPackage() const {
  // GetOwner is not const, hence the cast; nothing is modified through it.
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

// The sub-groups are freed explicitly while the asset is still whole; each group's destructor
// clears its own assets.
TNorvaleAsset::~TNorvaleAsset() { FSubGroups.reset(); }

// Exact comparison, so callers pass the lower-case extension with its dot, the form
// GetSupportedExtensions lists.
bool TNorvaleAsset::IsExtensionSupported(const std::string& AExt) const {
  for (const std::string& ext : GetSupportedExtensions())
    if (ext == AExt) return true;
  return false;
}

// The group path followed by the GUID text: an asset in the package's "MODEL" group gives
// "MODEL/<g1>", and a texture in that asset's "TEXTURE" sub-group gives "MODEL/<g1>/TEXTURE/<g2>".
// An asset without a group gives the GUID alone.
std::string TNorvaleAsset::GetArchivePath() const {
  const std::string id = GUIDToString(FId);
  return FGroup ? FGroup->GetArchivePath() + "/" + id : id;
}

// The three class-level queries below read the probe facts cached by ClassInfoOf, so they need no
// instance of their own.
Integer TNorvaleAsset::ClassGroupId(rtl::TClass AClass) { return ClassInfoOf(AClass).GroupId; }

std::string TNorvaleAsset::ClassGroupDescr(rtl::TClass AClass) { return ClassInfoOf(AClass).GroupDescr; }

bool TNorvaleAsset::ClassSupportsExtension(rtl::TClass AClass, const std::string& AExt) {
  for (const std::string& ext : ClassInfoOf(AClass).Extensions)
    if (ext == AExt) return true;
  return false;
}

// Tries the standard groups in table order and returns the first class that lists the extension:
// ".png" reaches the texture class at index 1. No match gives nil.
rtl::TClass TNorvaleAsset::GetSupportedAssetClass(const std::string& AExt) {
  for (Integer i = 0; i < TNorvaleAssetsPackage::StandardGroupCount; ++i) {
    rtl::TClass cls = TNorvaleAssetsPackage::StandardGroup(i).AssetClass();
    if (ClassSupportsExtension(cls, AExt)) return cls;
  }
  return nullptr;
}

// The description entry of an asset folder: "MODEL/<g1>" gives "MODEL/<g1>/asset.json".
std::string TNorvaleAsset::GetAssetJsonPath(const std::string& APath) { return rtl::Format("%s/asset.json", {APath}); }

// Called from SetFilename, SaveDescription and AddEmptyAsset, so a clashing name is refused before
// any entry is written.
void TNorvaleAsset::CheckFilename(const std::string& AFilename) {
  // The data entry is the asset's folder and the file-name part; archive names are compared
  // exactly, so only this spelling meets the description's entry.
  if (rtl::ExtractFileName(AFilename) == "asset.json")
    throw ENorvaleAssetsException(rtl::Format(
        "asset file name \"%s\" is not allowed: \"asset.json\" is the name of the asset's own description in the "
        "package",
        {AFilename}));
}

// The name is checked before it is stored. FromJSON assigns FFilename directly, so a name loaded
// from a description is checked later, by SaveDescription.
void TNorvaleAsset::SetFilename(const std::string& AValue) {
  CheckFilename(AValue);
  FFilename = AValue;
}

// Only the file-name part goes into the entry name: "a.png" under "TEXTURE/<g1>" gives
// "TEXTURE/<g1>/a.png".
std::string TNorvaleAsset::DataEntryName() const { return GetArchivePath() + "/" + rtl::ExtractFileName(FFilename); }

namespace {

// What the archive takes must read back: the reader refuses entries past its limit.
void CheckEntrySize(const std::string& AName, Int64 ASize) {
  // The archive's own per-entry limit; a size exactly equal to it is accepted.
  const Int64 limit = rtl::TZipFile::MaxEntrySize();
  if (ASize > limit)
    throw ENorvaleAssetsException(rtl::Format(
        "asset \"%s\" is too large for a package: %s bytes, more than the %s bytes an archive entry may hold "
        "(TZipFile::MaxEntrySize)",
        {AName, std::to_string(ASize), std::to_string(limit)}));
}

}  // namespace

// Every write in this file goes through here, so descriptions and data pass the same size check.
void TNorvaleAsset::WriteEntry(TNorvaleArchiveReference* AArchive, const std::string& AName, const rtl::TBytes& ABytes) {
  CheckEntrySize(AName, static_cast<Int64>(ABytes.size()));
  // Not delete, then add: a save that fails on a full disk would lose the old data too.
  rtl::TBytesStream stream(ABytes);
  AArchive->ReplaceFromStream(stream, AName);
}

// The header the reader fills is thrown away and only the bytes are returned. Nothing here checks
// that the entry exists; a missing name gets whatever ReadToStream does with it.
rtl::TBytes TNorvaleAsset::ReadEntry(TNorvaleArchiveReference* AArchive, const std::string& AName) {
  rtl::TBytesStream stream;
  rtl::TZipHeader header;
  AArchive->ReadToStream(AName, &stream, header);
  return stream.Bytes();
}

// Writes in this order: the group's description and, through it, all of the group's assets (only
// when the group has none yet), then this asset's own description, then each sub-group. A nil
// archive writes nothing.
void TNorvaleAsset::SaveDescription(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) {
  if (!AArchive) return;
  // A name read from a description made elsewhere: refused before anything is written.
  CheckFilename(FFilename);
  // The group writes its own entry before it saves its assets, so the nested save of this asset
  // finds that entry and does not come back here.
  if (FGroup && !AArchive->FileExists(TNorvaleAssetsGroup::GetGroupJsonPath(AGroupPath)))
    FGroup->SaveToArchive(AArchive);
  TOwned<TJSONObject> json = ToJSON();
  const std::string path = GetAssetJsonPath(GetArchivePath());
  // The description records its own entry name under "path"; nothing in this file reads that
  // member.
  json->AddPair("path", path);
  WriteEntry(AArchive, path, DescriptionBytes(*json));
  // Sub-groups come after the description, each writing its own group.json and its assets.
  for (int i = 0; i < FSubGroups->Count(); ++i) FSubGroups->Items(i)->SaveToArchive(AArchive);
}

void TNorvaleAsset::SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) {
  SaveDescription(AArchive, AGroupPath);
}

// A base asset has no data entry; subclasses read theirs here once their description is loaded.
void TNorvaleAsset::LoadDataFromArchive(TNorvaleArchiveReference*, const std::string&) {}

// A sorted copy of the archive's names with duplicates removed, so Contains is a binary search and
// a name held twice counts once.
TNorvaleArchiveListing::TNorvaleArchiveListing(const std::vector<std::string>& ANames) : Sorted(ANames) {
  std::sort(Sorted.begin(), Sorted.end());
  Sorted.erase(std::unique(Sorted.begin(), Sorted.end()), Sorted.end());
}

bool TNorvaleArchiveListing::Contains(const std::string& AName) const {
  return std::binary_search(Sorted.begin(), Sorted.end(), AName);
}

namespace {

// One exception that lists every failure on its own line under a count, e.g. "failed to load 2
// asset(s) of package "P":" followed by two "name: message" lines.
[[noreturn]] void RaiseLoadFailures(const std::string& AWhat, const std::vector<std::string>& AFailures) {
  std::string text = "failed to load " + std::to_string(AFailures.size()) + " asset(s) of " + AWhat + ":";
  for (const std::string& failure : AFailures) text += "\n  " + failure;
  throw ENorvaleAssetsException(text);
}

}  // namespace

// Loads one asset folder: it builds a listing of the whole archive, loads the asset and its
// sub-assets, and raises once at the end if any sub-asset failed.
TNorvaleAsset* TNorvaleAsset::LoadFromArchive(TNorvaleArchiveReference* AArchive, TNorvaleAssetsGroup* AGroup,
                                              const std::string& APath) {
  if (!AArchive || !AGroup) return nullptr;
  TNorvaleArchiveListing listing(AArchive->FileNames());
  TNorvaleAsset* result = LoadFromArchive(AArchive, AGroup, APath, listing);
  // By then the asset is already in AGroup, so it stays there even though the caller gets no
  // pointer back.
  if (!listing.Failures.empty()) RaiseLoadFailures("\"" + APath + "\"", listing.Failures);
  return result;
}

// Returns nil without raising when the description is missing, is not a JSON object, or has no
// acceptable "Type". When the group already holds the same GUID, the existing asset is used and
// the new instance is freed.
TNorvaleAsset* TNorvaleAsset::LoadFromArchive(TNorvaleArchiveReference* AArchive, TNorvaleAssetsGroup* AGroup,
                                              const std::string& APath, TNorvaleArchiveListing& AListing) {
  if (!AArchive || !AGroup) return nullptr;
  const std::string jsonPath = GetAssetJsonPath(APath);
  // Looked up in the listing rather than the archive, so one listing serves the whole recursive
  // load.
  if (!AListing.Contains(jsonPath)) return nullptr;
  TOwned<TJSONObject> json = ParseDescription(ReadEntry(AArchive, jsonPath));
  if (!json) return nullptr;
  const TJSONValue* type = json->GetValue("Type");
  rtl::TClass cls = type ? DescribedAssetClass(type->Value()) : nullptr;
  if (!cls) return nullptr;
  // Built for AGroup but not in it yet; TOwned frees it on any throw until AddAsset accepts it.
  TOwned<TNorvaleAsset> asset(static_cast<TNorvaleAsset*>(cls->NewObject<TNorvaleAssetsGroup*>(AGroup)));
  // asLoading covers only FromJSON; the state goes back to asLoaded on both the normal path and
  // the throwing one.
  asset->FState = TAssetState::asLoading;
  try {
    asset->FromJSON(json.get());
  } catch (...) {
    asset->FState = TAssetState::asLoaded;
    throw;
  }
  asset->FState = TAssetState::asLoaded;

  TNorvaleAsset* result = nullptr;
  // AddAsset returns false for a GUID the group already holds; TOwned then still owns this
  // instance and frees it when the function returns.
  if (AGroup->AddAsset(asset.get())) {
    result = asset.release();
    // While this counter is raised, SetModel does not write the model back to the archive it is
    // being read from.
    ++result->FReadingFromArchive;
    try {
      result->LoadDataFromArchive(AArchive, APath);
    } catch (...) {
      // Kept without its data, the asset would write empty data over its entry when the
      // package is saved.
      AGroup->FreeAsset(result);
      throw;
    }
    --result->FReadingFromArchive;
  } else {
    // The sub-assets found below are then read into the existing asset, under this description's
    // folder.
    result = AGroup->GetAssetFromId(asset->Id());
  }
  if (!result) return nullptr;

  // Sub-assets: exactly the descriptions one level down (sub-group, GUID, "asset.json");
  // deeper ones belong to the sub-assets and are read by them.
  const std::size_t depth = SplitArchivePath(APath).size();
  const std::string prefix = APath + "/";
  // The names below the asset's folder, found in the sorted listing (names use "/" only).
  const auto first = std::lower_bound(AListing.Sorted.begin(), AListing.Sorted.end(), prefix);
  auto last = first;
  while (last != AListing.Sorted.end() && last->compare(0, prefix.size(), prefix) == 0) ++last;
  // Loading may add names to the listing's archive, not to the listing: copy the range.
  const std::vector<std::string> below(first, last);
  for (const std::string& name : below) {
    const std::vector<std::string> parts = SplitArchivePath(name);
    // Only direct sub-asset descriptions pass; data entries and deeper descriptions are skipped.
    if (parts.size() != depth + 3 || parts.back() != "asset.json") continue;
    // The part right after the asset's own path names the sub-group, e.g. "TEXTURE".
    const std::string& subName = parts[depth];
    try {
      // A sub-group that already exists is used first (the model asset's constructor makes the
      // standard ones); otherwise it is read from a description when the listing holds one.
      TNorvaleAssetsGroup* sub = result->GetSubGroup(subName);
      if (!sub && AListing.Contains(TNorvaleAssetsGroup::GetGroupJsonPath(subName)))
        sub = TNorvaleAssetsGroup::LoadFromArchive(result->SubGroups(), AArchive, subName);
      if (!sub || name.find('.') == std::string::npos) continue;
      // The sub-asset's folder is the name without "/asset.json"; the recursive call shares
      // AListing, so its failures land in the same list.
      LoadFromArchive(AArchive, sub, name.substr(0, name.size() - std::string("/asset.json").size()), AListing);
    } catch (const std::exception& E) {
      AListing.Failures.push_back(name + ": " + E.what());
    }
  }
  return result;
}

// Writes this asset's current state into its package's archive, with the archive opened only for
// the call.
void TNorvaleAsset::UpdateInArchive() {
  if (!FGroup) return;
  TNorvaleAssetsPackage* package = FGroup->Package();
  // A package outside an assets manager has no archive to keep the asset in.
  if (!package || !package->Manager()) return;
  TNorvaleArchiveReference* archive = package->Archive();
  archive->Open();
  // Close runs on every exit, including a throw from SaveToArchive.
  struct TClose {
    TNorvaleArchiveReference* Archive;
    ~TClose() { Archive->Close(); }
  } close{archive};
  SaveToArchive(archive, FGroup->GetArchivePath());
}

// Texture classes get no stream: their import records the file name and Bitmap decodes from
// FOriginalFilename later, so the file is not opened here.
TNorvaleAsset* TNorvaleAsset::ClassImportFromFile(rtl::TClass AClass, TNorvaleAssetsGroup* AGroup,
                                                  const std::string& AFilename, TAssetImportFlags AFlags) {
  if (AClass && AClass->InheritsFrom(TNorvaleTextureAsset::StaticClass()))
    return ClassImportFromStream(AClass, AGroup, AFilename, nullptr, AFlags);
  // Read-only, as the instance import: importing needs no write access to the file.
  rtl::TFileStream stream(AFilename, rtl::fmOpenRead | rtl::fmShareDenyNone);
  return ClassImportFromStream(AClass, AGroup, AFilename, &stream, AFlags);
}

// Three paths: for model classes the loader builds the asset, which is then found by file name;
// stream classes require a stream; any other class is imported into a new instance that the group
// takes once the import succeeds.
TNorvaleAsset* TNorvaleAsset::ClassImportFromStream(rtl::TClass AClass, TNorvaleAssetsGroup* AGroup,
                                                    const std::string& AFilename, rtl::TStream* AStream,
                                                    TAssetImportFlags AFlags) {
  if (!AGroup || !AClass) return nullptr;
  const bool strict = AFlags.Contains(TAssetImportFlag::StrictFileName);
  if (AClass->InheritsFrom(TNorvaleModelAsset::StaticClass())) {
    TNorvaleAssetsPackage* package = AGroup->Package();
    // The loader gets the package, not the group; the asset it creates is then expected in AGroup,
    // and the lookup below raises when it is not there.
    TNorvaleLoader::LoadUndefinedModelDefFromStream(AStream, package, AFilename, std::string());
    // Matched by the file-name part, or by the exact name under StrictFileName.
    TNorvaleAsset* asset = AGroup->FindAssetByFilename(rtl::ExtractFileName(AFilename), strict);
    if (!asset) throw rtl::Exception(rtl::Format("autocreated asset not found for %s", {AFilename}));
    asset->UpdateInArchive();
    return asset;
  }
  // Nil, not an error, for a stream asset without a stream.
  if (AClass->InheritsFrom(TNorvaleStreamAsset::StaticClass()) && !AStream) return nullptr;
  // Owned here until InsertAsset, so a throwing import frees the half-built asset and the group is
  // left as it was.
  TOwned<TNorvaleAsset> asset(static_cast<TNorvaleAsset*>(AClass->NewObject<TNorvaleAssetsGroup*>(AGroup)));
  asset->ImportFromStream(AFilename, AStream, AFlags);
  AGroup->InsertAsset(asset.get());
  return asset.release();
}

// Unlike ClassImportFromFile, this denies other writers while the file is read.
void TNorvaleAsset::ImportFromFile(const std::string& AFilename, TAssetImportFlags AFlags) {
  rtl::TFileStream stream(AFilename, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  ImportFromStream(AFilename, &stream, AFlags);
}

// A class without its own import raises when this is called.
void TNorvaleAsset::ImportFromStream(const std::string&, rtl::TStream*, TAssetImportFlags) { RaiseAbstractError(); }

// Out-of-range indexes, -1 included, give nil, so the by-name overload needs no check of its own.
TNorvaleAssetsGroup* TNorvaleAsset::GetSubGroup(Integer AIdx) const {
  if (AIdx < 0 || AIdx >= FSubGroups->Count()) return nullptr;
  return FSubGroups->Items(AIdx);
}

TNorvaleAssetsGroup* TNorvaleAsset::GetSubGroup(const std::string& ADescr) const {
  return GetSubGroup(GetSubGroupIndex(ADescr));
}

// The first sub-group whose descriptor matches exactly; -1 when none does.
Integer TNorvaleAsset::GetSubGroupIndex(const std::string& ADescr) const {
  for (int i = 0; i < FSubGroups->Count(); ++i)
    if (FSubGroups->Items(i)->Descr() == ADescr) return i;
  return -1;
}

Integer TNorvaleAsset::GetSubGroupIndex(const TNorvaleAssetsGroup* AGroup) const {
  for (int i = 0; i < FSubGroups->Count(); ++i)
    if (FSubGroups->Items(i) == AGroup) return i;
  return -1;
}

// At most one sub-group per descriptor: an existing one is returned even when its class differs
// from AClass.
TNorvaleAssetsGroup* TNorvaleAsset::AddSubGroup(rtl::TClass AClass) {
  const std::string name = ClassGroupDescr(AClass);
  if (TNorvaleAssetsGroup* existing = GetSubGroup(name)) return existing;
  auto* group = rtl::Create<TNorvaleAssetsGroup>(FSubGroups.get(), AClass);
  group->SetDescr(name);
  return group;
}

void TNorvaleAsset::RemoveSubGroup(Integer AIdx) { rtl::Free(GetSubGroup(AIdx)); }

void TNorvaleAsset::RemoveSubGroup(const std::string& ADescr) { rtl::Free(GetSubGroup(ADescr)); }

// Clear(false) frees the sub-group's assets but leaves their archive entries in place.
void TNorvaleAsset::ClearSubGroup(Integer AIdx) {
  if (TNorvaleAssetsGroup* group = GetSubGroup(AIdx)) group->Clear(false);
}

// Lower-cased here because ClassSupportsExtension compares exactly; the first sub-group whose
// class lists the extension wins.
TNorvaleAssetsGroup* TNorvaleAsset::GetSubGroupByExtension(const std::string& AExt) const {
  const std::string ext = rtl::AnsiLowerCase(AExt);
  for (int i = 0; i < FSubGroups->Count(); ++i) {
    TNorvaleAssetsGroup* group = FSubGroups->Items(i);
    if (group->AssetClass() && ClassSupportsExtension(group->AssetClass(), ext)) return group;
  }
  return nullptr;
}

// Only the sub-group that takes the file's extension is searched; an extension no sub-group takes
// gives nil.
TNorvaleAsset* TNorvaleAsset::FindSubAsset(const std::string& AFilename, bool AStrictFilename) const {
  TNorvaleAssetsGroup* group = GetSubGroupByExtension(rtl::ExtractFileExt(AFilename));
  return group ? group->FindAssetByFilename(AFilename, AStrictFilename) : nullptr;
}

// Finds or creates the sub-group for the extension, then finds or imports the asset there by
// file-name part; "rock.PNG" becomes ".png", which selects the texture class and its sub-group.
TNorvaleAsset* TNorvaleAsset::AddSubAssetFromFile(const std::string& AFilename) {
  const std::string ext = rtl::AnsiLowerCase(rtl::ExtractFileExt(AFilename));
  TNorvaleAssetsGroup* group = GetSubGroupByExtension(ext);
  if (!group) {
    rtl::TClass cls = GetSupportedAssetClass(ext);
    if (!cls)
      throw ENorvaleAssetsException(
          rtl::Format("no valid asset subgroup for this media type found: %s [\"%s\"]", {AFilename, ext}));
    group = AddSubGroup(cls);
    if (!group)
      throw ENorvaleAssetsException(
          rtl::Format("no valid asset subgroup for this media type added: %s [\"%s\"]", {AFilename, ext}));
  }
  return group->GetAssetFromFile(AFilename, false);
}

// By index, not descriptor: an unknown index raises with the GUID in the message rather than
// returning nil.
TNorvaleAsset* TNorvaleAsset::GetSubAssetFromId(Integer AGroup, const TNorvaleGUID& AId) const {
  TNorvaleAssetsGroup* group = GetSubGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, GUIDToString(AId));
  return group->GetAssetFromId(AId);
}

TNorvaleAsset* TNorvaleAsset::GetSubAssetFromFile(Integer AGroup, const std::string& AFilename) {
  TNorvaleAssetsGroup* group = GetSubGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, AFilename);
  return group->GetAssetFromFile(AFilename, false);
}

TNorvaleAsset* TNorvaleAsset::GetSubAssetFromStream(Integer AGroup, const std::string& AFilename,
                                                    rtl::TStream* AStream) {
  TNorvaleAssetsGroup* group = GetSubGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, AFilename);
  return group->GetAssetFromStream(AFilename, AStream, false);
}

// Each level passes AIndent doubled: starting from the package's four spaces, a group line has 4,
// its assets 8, and their sub-groups 16.
std::string TNorvaleAsset::Log(const std::string& AIndent) const {
  std::string text = rtl::Format("%s%s (%s)\r\n", {AIndent, FFilename, FExtension});
  for (int i = 0; i < FSubGroups->Count(); ++i) text += FSubGroups->Items(i)->Log(AIndent + AIndent);
  return text;
}

// An estimate: the object's own size plus the bytes of the file name.
Int64 TNorvaleAsset::GetSize() const { return static_cast<Int64>(sizeof(*this)) + StringByteSize(FFilename); }

// The file name is URL-encoded in the description and decoded by FromJSON. The caller owns the
// returned object.
TOwned<TJSONObject> TNorvaleAsset::ToJSON() const {
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("Type", QualifiedClassName());
  obj->AddPair("Id", GUIDToString(FId));
  obj->AddPair("Version", kAssetVersion);
  obj->AddPair("Filename", rtl::TNetEncoding::URL().Encode(FFilename));
  obj->AddPair("Extension", FExtension);
  return obj;
}

// "Id" is required; "Filename" and "Extension" are optional and keep their current values when
// absent.
void TNorvaleAsset::FromJSON(const TJSONObject* AValue) {
  const TJSONValue* id = AValue ? AValue->GetValue("Id") : nullptr;
  if (!id) throw rtl::Exception("failed to load asset - id not set");
  const TNorvaleGUID newId = StringToGUID(id->Value());
  // When the group holds this asset under its old id, the change goes through ChangeAssetId so the
  // group's map stays keyed by the current id; that call raises for a GUID the group already uses.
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

// Lower case with the leading dot, the form IsExtensionSupported compares against.
std::vector<std::string> TNorvaleTextureAsset::GetSupportedExtensions() const {
  return {".bmp", ".jpg", ".jpeg", ".dds", ".gif", ".png", ".tif", ".tiff", ".tga"};
}

// Returns the cached bitmap; else one from the archive; else one decoded from the original file
// or, failing that, a file of the same name relative to the current directory. Nil when none of
// these exists.
fmx::TBitmap* TNorvaleTextureAsset::Bitmap() {
  // An asset without an extension first takes it from its file name; a file name without one then
  // raises.
  if (Extension().empty()) SetExtension(rtl::ExtractFileExt(Filename()));
  if (Extension().empty())
    throw ENorvaleAssetsException(
        rtl::Format("AssetsManager.TextureAsset exception - missing file extension `%s`", {Filename()}));
  // The extension needs a leading dot and at least one more char, so "." and "png" both raise.
  if (Extension()[0] != '.' || Extension().size() < 2)
    throw ENorvaleAssetsException(
        rtl::Format("AssetsManager.TextureAsset exception - invalid file extension `%s`", {Extension()}));
  // A cached bitmap that is empty is not used; the sources below are tried again.
  if (Cached() && FCachedBitmap && !FCachedBitmap->IsEmpty()) return FCachedBitmap.get();
  // The archive comes first, and a bitmap found there becomes the cache.
  if (TSharedBitmap archived = LoadBitmapFromArchive()) {
    FCachedBitmap = std::move(archived);
    SetCached(true);
    return FCachedBitmap.get();
  }
  std::string source = FOriginalFilename;
  if (!rtl::FileExists(source)) {
    const std::string message = rtl::Format("failed to load texture %s (\"%s\") [%s]",
                                            {FOriginalFilename, Filename(), GUIDToString(Id())});
    // The warning is logged once when the original file is missing, and again when the fallback is
    // missing as well.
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

// Bitmap fills FCachedBitmap as a side effect; what comes back is whatever that field holds
// afterwards, empty when no source exists.
TSharedBitmap TNorvaleTextureAsset::SharedBitmap() {
  Bitmap();
  return FCachedBitmap;
}

// The asset's own extension, lower-cased and stored back, picks the decoder, not the extension of
// AFilename.
TSharedBitmap TNorvaleTextureAsset::LoadBitmapFromFile(const std::string& AFilename) {
  SetExtension(rtl::LowerCase(Extension()));
  static const char* const kFormats[] = {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".dds", ".tga"};
  bool supported = false;
  // The loop tests every format; an extension outside the list raises before the file is opened.
  for (const char* ext : kFormats) supported = supported || Extension() == ext;
  if (!supported)
    throw ENorvaleAssetsException(
        rtl::Format("AssetsManager.TextureAsset - unsupported file format \"%s\"", {Extension()}));
  // Owned until it is handed to MakeSharedBitmap, so a failed open or decode frees it.
  TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
  rtl::TFileStream file(AFilename, rtl::fmOpenRead | rtl::fmShareDenyNone);
  DecodeTexture(file, Extension(), *bitmap);
  FitToCurrentLoader(bitmap.get());
  return MakeSharedBitmap(bitmap.release());
}

TSharedBitmap TNorvaleTextureAsset::LoadBitmapFromArchive() {
  // An empty result, not an error, when the asset has no package or the package has no archive
  // yet.
  TNorvaleAssetsPackage* package = Group() ? Group()->Package() : nullptr;
  if (!package || !package->HasArchive()) return TSharedBitmap();
  TNorvaleArchiveReference* archive = package->Archive();
  const std::string entry = GetArchivePath() + "/" + Filename();
  if (!archive->FileExists(entry)) return TSharedBitmap();
  // The entry holds the bitmap's stream form, whatever the file's own format was.
  rtl::TBytesStream data(ReadEntry(archive, GetArchivePath() + "/" + rtl::ExtractFileName(Filename())));
  TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
  // Read by the bitmap's own stream reader: SaveToArchive stores the image as PNG, so no extension
  // is needed to pick a decoder.
  bitmap->LoadFromStream(data);
  return MakeSharedBitmap(bitmap.release());
}

// Writes the description and the PNG data once per archive; a save reentered while this asset is
// already storing returns at once.
void TNorvaleTextureAsset::SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) {
  if (!AArchive || State() == TAssetState::asStoring) return;
  // The storing state is what lets the group's save, run from SaveDescription, call back into this
  // asset without recursing.
  TStoringState storing(this);
  const std::string entry = DataEntryName();
  // Stored once: an image already in the archive is neither decoded nor written again.
  if (AArchive->FileExists(entry)) {
    storing.Keep();
    return;
  }
  SaveDescription(AArchive, AGroupPath);
  // A texture with no source gets its description written but no data entry.
  if (fmx::TBitmap* bitmap = Bitmap()) {
    rtl::TBytesStream data;
    bitmap->SaveToStream(data, ".png");
    WriteEntry(AArchive, entry, data.Bytes());
  }
  storing.Done();
}

// Takes over a bitmap already decoded and shared with the caller; no file is read, and the asset
// is marked standalone.
void TNorvaleTextureAsset::ImportFromCachedBitmap(const std::string& AFilename, const TSharedBitmap& ABitmap) {
  if (AFilename.empty()) throw ENorvaleAssetsException("AssetsManager.TextureAsset - filename empty");
  SetFilename(rtl::ExtractFileName(AFilename));
  FOriginalFilename = AFilename;
  SetExtension(rtl::ExtractFileExt(AFilename));
  SetCached(true);
  SetIsStandalone(true);
  FCachedBitmap = ABitmap;
}

// With the Cached flag and a stream, the image is decoded now; otherwise only the names are
// recorded and Bitmap decodes later. In a package that has an archive, the asset is saved at once
// unless its description is already there.
void TNorvaleTextureAsset::ImportFromStream(const std::string& AFilename, rtl::TStream* AStream,
                                            TAssetImportFlags AFlags) {
  if (AFilename.empty()) throw ENorvaleAssetsException("AssetsManager.TextureAsset - filename empty");
  SetFilename(rtl::ExtractFileName(AFilename));
  FOriginalFilename = AFilename;
  if (AFlags.Contains(TAssetImportFlag::Cached) && AStream) {
    TOwned<TNorvaleTextureBitmap> bitmap(TNorvaleTextureBitmap::Create());
    // DDS and TGA by their extension, as Bitmap decodes them.
    DecodeTexture(*AStream, rtl::ExtractFileExt(AFilename), *bitmap);
    FitToCurrentLoader(bitmap.get());
    FCachedBitmap = MakeSharedBitmap(bitmap.release());
    SetCached(true);
  }
  if (TNorvaleAssetsPackage* package = Group() ? Group()->Package() : nullptr; package && package->HasArchive()) {
    TNorvaleArchiveReference* archive = package->Archive();
    // The description test stops a repeated import from saving again; SaveToArchive also skips a
    // data entry that already exists.
    if (!archive->FileExists(GetAssetJsonPath(GetArchivePath()))) SaveToArchive(archive, Group()->GetArchivePath());
  }
  // An asset outside any group takes its extension from the file name now; one in a group gets it
  // when Bitmap first runs.
  if (!Group() && Extension().empty()) SetExtension(rtl::ExtractFileExt(AFilename));
}

TOwned<TJSONObject> TNorvaleTextureAsset::ToJSON() const {
  TOwned<TJSONObject> obj = TNorvaleAsset::ToJSON();
  // The description names the data entry by file name, as "Filename" does.
  obj->AddPair("OriginalFilename", rtl::TNetEncoding::URL().Encode(Filename()));
  return obj;
}

// FOriginalFilename is set to the stored file name, so after a load Bitmap's file fallback looks
// for that name.
void TNorvaleTextureAsset::FromJSON(const TJSONObject* AValue) {
  TNorvaleAsset::FromJSON(AValue);
  if (AValue->GetValue("OriginalFilename"))
    FOriginalFilename = rtl::TNetEncoding::URL().Decode(TextMember(AValue, "OriginalFilename", std::string()));
}

// --- Groups --------------------------------------------------------------------------------------

// --- Model assets ------------------------------------------------------------------------------

TNorvaleModelAsset::TNorvaleModelAsset(TNorvaleAssetsGroup* AGroup) : TNorvaleAsset(AGroup) {
  // Each model asset gets one sub-group per standard group, in standard order, so sub-group i
  // corresponds to standard group i.
  for (Integer i = 0; i < TNorvaleAssetsPackage::StandardGroupCount; ++i) {
    const auto& standard = TNorvaleAssetsPackage::StandardGroup(i);
    auto* group = rtl::Create<TNorvaleAssetsGroup>(SubGroups(), standard.AssetClass());
    group->SetDescr(standard.Name);
  }
}

// Detaches before freeing: FModel is cleared first, and the definition's back pointer is reset
// only if it still points at this asset.
TNorvaleModelAsset::~TNorvaleModelAsset() {
  TModelDef* model = FModel;
  FModel = nullptr;
  if (model && model->Asset() == this) model->SetAsset(nullptr);
  rtl::Free(model);
}

std::vector<std::string> TNorvaleModelAsset::GetSupportedExtensions() const {
  return {".obj", ".nv3", ".dae", ".stl", ".x3d", ".x3dvz", ".x3dz", ".fbx", ".gltf", ".glb", ".babylon", ".ply"};
}

// The destructor frees FModel, so the asset owns what is set here. A model set outside an archive
// read is written to the archive at once.
void TNorvaleModelAsset::SetModel(TModelDef* AValue) {
  FModel = AValue;
  if (FModel) {
    FModel->SetAsset(this);
    if (!ReadingFromArchive()) UpdateInArchive();
  }
}

// The loader fills this asset through the options rather than returning a definition here; in a
// package the result is then saved.
void TNorvaleModelAsset::ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags) {
  if (AFilename.empty()) throw ENorvaleAssetsException("AssetsManager.TextureAsset - filename empty");
  SetFilename(rtl::ExtractFileName(AFilename));
  SetExtension(rtl::LowerCase(rtl::ExtractFileExt(AFilename)));
  if (Extension().size() < 2 || Extension()[0] != '.')
    throw ENorvaleAssetsException("AssetsManager.TextureAsset exception - invalid file extension");
  TNorvaleAssetsPackage* package = Group() ? Group()->Package() : nullptr;
  // The options name this asset, so the loader fills it instead of making a second asset
  // that would share (and free) the same definition.
  TNorvaleLoader::LoadUndefinedModelDefFromStream(AStream, TNorvaleLoadOptions::Create(AFilename, package, this));
  if (package) UpdateInArchive();
}

// Each save sets the extension to .nv3 before the description is written, so the description names
// the format of the data written below.
void TNorvaleModelAsset::SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) {
  if (!AArchive || State() == TAssetState::asStoring) return;
  TStoringState storing(this);
  SetExtension(".nv3");
  SaveDescription(AArchive, AGroupPath);
  if (FModel) {
    // The NV3 exporter stands above the assets: the registry makes it.
    TOwned<TNorvaleExporter> exporter = TNorvaleExporter::CreateExporter(".nv3");
    // The exporter from the registry must also implement the NV3 settings interface; otherwise the
    // save raises after the description has already been written.
    auto* settings = dynamic_cast<INorvaleNV3Settings*>(exporter.get());
    if (!settings) throw rtl::Exception("the exporter registered for .nv3 files does not write NV3 data");
    settings->SetFormat(TNorvaleNV3Format::JSONFormat);
    settings->SetOptions(TNorvaleNV3Options());
    rtl::TBytesStream data;
    exporter->SaveToStream(FModel, &data);
    WriteEntry(AArchive, DataEntryName(), data.Bytes());
  }
  storing.Done();
}

// Frees any current definition before loading the stored one; the options passed to the loader tie
// the new definition to this asset.
void TNorvaleModelAsset::LoadDataFromArchive(TNorvaleArchiveReference* AArchive, const std::string& APath) {
  rtl::TBytesStream data(ReadEntry(AArchive, APath + "/" + rtl::ExtractFileName(Filename())));
  TModelDef* old = FModel;
  FModel = nullptr;
  if (old && old->Asset() == this) old->SetAsset(nullptr);
  rtl::Free(old);
  TNorvaleLoadOptions options = GetLoadOptions();
  TModelDef* def = TNorvaleLoader::LoadUndefinedModelDefFromStream(&data, options);
  // SetModel is called only when the loader has not already set FModel; during LoadFromArchive the
  // reading counter is raised, so SetModel does not write back.
  if (def && FModel != def) SetModel(def);
  if (def) def->SetPackage(Group() ? Group()->Package() : nullptr);
}

// The defaults come from the asset. User options set on the package replace them, and the asset's
// file name and extension, this asset and the package fill whichever of those fields is blank.
TNorvaleLoadOptions TNorvaleModelAsset::GetLoadOptions() const {
  TNorvaleAssetsPackage* package = Group() ? Group()->Package() : nullptr;
  auto* self = const_cast<TNorvaleModelAsset*>(this);
  TNorvaleLoadOptions options = TNorvaleLoadOptions::Create(Filename(), Extension(), package, self);
  if (package && package->UserLoadOptionsActive()) {
    options = package->UserLoadOptions();
    if (options.FileInfo.PathOrUID.empty()) options.FileInfo.PathOrUID = Filename();
    if (options.FileInfo.Ext.empty()) options.FileInfo.Ext = Extension();
    // The definition still belongs to this asset of this package.
    if (!options.Asset) options.Asset = self;
    if (!options.Package) options.Package = package;
  }
  return options;
}

Int64 TNorvaleModelAsset::GetSize() const { return TNorvaleAsset::GetSize() + (FModel ? FModel->GetSize() : 0); }

// --- Byte assets ---------------------------------------------------------------------------------

TNorvaleStreamAsset::TNorvaleStreamAsset(TNorvaleAssetsGroup* AGroup)
    : TNorvaleAsset(AGroup), FStream(rtl::Create<rtl::TMemoryStream>()) {}

TNorvaleStreamAsset::~TNorvaleStreamAsset() = default;

// The extension and size are checked before the current bytes are touched, so a refused import
// keeps the old content; a nil stream imports an empty asset.
void TNorvaleStreamAsset::ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags) {
  if (AFilename.empty()) throw ENorvaleAssetsException("AssetsManager.AudioAsset - filename empty");
  const std::string name = rtl::ExtractFileName(AFilename);
  const std::string ext = rtl::ExtractFileExt(name);
  if (ext.size() < 2 || ext[0] != '.')
    throw ENorvaleAssetsException("AssetsManager.AudioAsset exception - invalid file extension");
  const std::string lower = rtl::LowerCase(ext);
  if (!IsExtensionSupported(lower))
    throw ENorvaleAssetsException(rtl::Format("AssetsManager.AudioAsset - unsupported file format \"%s\"", {lower}));
  // The size checked is the stream's full size, which is what CopyFrom with a count of 0 copies
  // from the stream's start.
  if (AStream) CheckEntrySize(AFilename, AStream->Size());
  SetFilename(name);
  SetExtension(lower);
  FStream->Clear();
  if (AStream) FStream->CopyFrom(*AStream, 0);
  FStream->SetPosition(0);
  // Drops any component built from the previous bytes.
  BytesChanged();
  SetCached(true);
  // Saved into the package archive at once when the asset belongs to a package.
  if (Group() && Group()->Package()) UpdateInArchive();
}

// An empty stream still writes an empty data entry.
void TNorvaleStreamAsset::SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) {
  if (!AArchive || State() == TAssetState::asStoring) return;
  TStoringState storing(this);
  SaveDescription(AArchive, AGroupPath);
  // Copied out of the memory stream's buffer, as many bytes as Size reports.
  rtl::TBytes bytes(static_cast<std::size_t>(FStream->Size()));
  if (!bytes.empty()) std::copy_n(FStream->Memory(), bytes.size(), bytes.begin());
  WriteEntry(AArchive,
             rtl::Format("%s/%s/%s", {AGroupPath, GUIDToString(Id()), rtl::ExtractFileName(Filename())}), bytes);
  storing.Done();
}

// Replaces the bytes and drops any derived component; the position is reset for later readers.
void TNorvaleStreamAsset::LoadDataFromArchive(TNorvaleArchiveReference* AArchive, const std::string& APath) {
  const rtl::TBytes bytes = ReadEntry(AArchive, APath + "/" + rtl::ExtractFileName(Filename()));
  FStream->Clear();
  if (!bytes.empty()) FStream->WriteBuffer(bytes.data(), static_cast<Int64>(bytes.size()));
  FStream->SetPosition(0);
  BytesChanged();
}

Int64 TNorvaleStreamAsset::GetSize() const { return TNorvaleAsset::GetSize() + FStream->Size(); }

namespace {

// The component made from an asset's bytes: nil without bytes; a failed load frees it.
template <class T>
T* ComponentFromBytes(rtl::TOwned<T>& AHeld, rtl::TMemoryStream& ABytes) {
  // Built on first use and kept in AHeld until BytesChanged resets it; each later call returns the
  // same object.
  if (AHeld) return AHeld.get();
  // Empty bytes give nil and nothing is cached, so a later call tries again.
  if (ABytes.Size() == 0) return nullptr;
  rtl::TOwned<T> component(rtl::Create<T>(nullptr));
  ABytes.SetPosition(0);
  // A throwing load leaves AHeld empty, and the half-built component is freed by its TOwned.
  component->LoadFromStream(&ABytes);
  AHeld = std::move(component);
  return AHeld.get();
}

}  // namespace

TNorvaleDialogueAsset::TNorvaleDialogueAsset(TNorvaleAssetsGroup* AGroup) : TNorvaleStreamAsset(AGroup) {}
TNorvaleDialogueAsset::~TNorvaleDialogueAsset() = default;
// Each of the three assets below pairs a component built on demand with a BytesChanged override
// that throws it away.
TNorvaleDialogueSystem* TNorvaleDialogueAsset::DialogueSystem() { return ComponentFromBytes(FDialogueSystem, *Stream()); }
void TNorvaleDialogueAsset::BytesChanged() { FDialogueSystem.reset(); }

TNorvaleInventoryAsset::TNorvaleInventoryAsset(TNorvaleAssetsGroup* AGroup) : TNorvaleStreamAsset(AGroup) {}
TNorvaleInventoryAsset::~TNorvaleInventoryAsset() = default;
TNorvaleInventory* TNorvaleInventoryAsset::Inventory() { return ComponentFromBytes(FInventory, *Stream()); }
void TNorvaleInventoryAsset::BytesChanged() { FInventory.reset(); }

TNorvaleSkillsAsset::TNorvaleSkillsAsset(TNorvaleAssetsGroup* AGroup) : TNorvaleStreamAsset(AGroup) {}
TNorvaleSkillsAsset::~TNorvaleSkillsAsset() = default;
TNorvaleSkillSystem* TNorvaleSkillsAsset::SkillSystem() { return ComponentFromBytes(FSkillSystem, *Stream()); }
void TNorvaleSkillsAsset::BytesChanged() { FSkillSystem.reset(); }

// --- Groups --------------------------------------------------------------------------------------

TNorvaleAssetsGroup::TNorvaleAssetsGroup(rtl::TCollection* ACollection) : rtl::TCollectionItem(ACollection) {}

// The class given here is kept; AssetClassName later fills a missing one for a package-level
// standard group.
TNorvaleAssetsGroup::TNorvaleAssetsGroup(rtl::TCollection* ACollection, rtl::TClass AAssetClass)
    : rtl::TCollectionItem(ACollection), FAssetClass(AAssetClass) {}

TNorvaleAssetsGroup::~TNorvaleAssetsGroup() { Clear(); }

// Nil for a package-level group, whose collection belongs to a package rather than to an asset.
TNorvaleAsset* TNorvaleAssetsGroup::OwnerAsset() const {
  auto* collection = dynamic_cast<TNorvaleAssetsGroupCollection*>(Collection());
  return collection ? dynamic_cast<TNorvaleAsset*>(collection->GetOwner()) : nullptr;
}

TNorvaleAssetsPackage* TNorvaleAssetsGroup::Package() const {
  auto* collection = dynamic_cast<TNorvaleAssetsGroupCollection*>(Collection());
  return collection ? collection->TryGetPackage() : nullptr;
}

// The index among the package's top-level groups, by descriptor; -1 outside a package.
Integer TNorvaleAssetsGroup::GroupIndex() const {
  TNorvaleAssetsPackage* package = Package();
  return package ? package->GetGroupIndex(FDescr) : -1;
}

std::string TNorvaleAssetsGroup::GetArchivePath() const {
  TNorvaleAsset* owner = OwnerAsset();
  return owner ? owner->GetArchivePath() + "/" + FDescr : FDescr;
}

// Nil for an unknown GUID.
TNorvaleAsset* TNorvaleAssetsGroup::GetAssetFromId(const TNorvaleGUID& AId) const {
  TNorvaleAsset* asset = nullptr;
  FAssets.TryGetValue(AId, asset);
  return asset;
}

// Non-strict matching compares file-name parts on both sides. When two assets match, the map's
// iteration order decides which one is returned.
TNorvaleAsset* TNorvaleAssetsGroup::FindAssetByFilename(const std::string& AFilename, bool AStrictFilename) const {
  const std::string name = AStrictFilename ? AFilename : rtl::ExtractFileName(AFilename);
  for (const auto& entry : FAssets) {
    const std::string& filename = entry.Value->Filename();
    if (filename == name || (!AStrictFilename && rtl::ExtractFileName(filename) == name)) return entry.Value;
  }
  return nullptr;
}

// Outside a package, nothing is notified.
void TNorvaleAssetsGroup::Notify(TNorvalePackageEvent AEvent, bool AAfter, rtl::TObject* AItem) const {
  if (TNorvaleAssetsPackage* package = Package()) package->DoModify(AEvent, AAfter, AItem);
}

// As<TNorvaleAsset> raises for a class that does not derive from TNorvaleAsset, and TOwned then
// frees the object.
TNorvaleAsset* TNorvaleAssetsGroup::NewAsset() {
  TOwned<rtl::TObject> object(FAssetClass->NewObject<TNorvaleAssetsGroup*>(this));
  rtl::As<TNorvaleAsset>(object.get());
  return static_cast<TNorvaleAsset*>(object.release());
}

// Takes ownership: the asset is freed if Add raises. The group pointer is set only once the map
// holds the asset.
void TNorvaleAssetsGroup::InsertAsset(TNorvaleAsset* AAsset) {
  TOwned<TNorvaleAsset> asset(AAsset);
  FAssets.Add(AAsset->Id(), AAsset);
  asset.release();
  AAsset->FGroup = this;
}

// The asset is removed from the map before it is freed, so the after-notification never sees it;
// only the before-notification receives the asset.
void TNorvaleAssetsGroup::FreeAsset(TNorvaleAsset* AAsset) {
  Notify(TNorvalePackageEvent::AssetRemove, false, AAsset);
  FAssets.ExtractPair(AAsset->Id());
  AAsset->Free();
  Notify(TNorvalePackageEvent::AssetRemove, true, nullptr);
}

// Re-keys the asset: out under the old id, id changed, back in under the new one. A taken id
// raises before anything changes.
void TNorvaleAssetsGroup::ChangeAssetId(TNorvaleAsset* AAsset, const TNorvaleGUID& ANewId) {
  if (FAssets.ContainsKey(ANewId)) throw rtl::EListError("Duplicates not allowed");
  FAssets.ExtractPair(AAsset->Id());
  AAsset->SetId(ANewId);
  FAssets.Add(ANewId, AAsset);
}

// A blank asset of the group's class with the given GUID; nil when the group has no class.
TNorvaleAsset* TNorvaleAssetsGroup::AddEmptyAsset(const TNorvaleGUID& AId) {
  if (!FAssetClass) return nullptr;
  Notify(TNorvalePackageEvent::AssetAdd, false, nullptr);
  TNorvaleAsset* asset = NewAsset();
  asset->SetId(AId);
  InsertAsset(asset);
  Notify(TNorvalePackageEvent::AssetAdd, true, asset);
  return asset;
}

// The name is checked before any notification, so a refused name raises with no AssetAdd sent.
TNorvaleAsset* TNorvaleAssetsGroup::AddEmptyAsset(const std::string& AFileName, bool AStrictFileName) {
  if (!FAssetClass) return nullptr;
  const std::string name = AStrictFileName ? AFileName : rtl::ExtractFileName(AFileName);
  TNorvaleAsset::CheckFilename(name);
  Notify(TNorvalePackageEvent::AssetAdd, false, nullptr);
  TNorvaleAsset* asset = NewAsset();
  asset->SetFilename(name);
  InsertAsset(asset);
  Notify(TNorvalePackageEvent::AssetAdd, true, asset);
  return asset;
}

// Adopts an asset made elsewhere. The class must match exactly, so a subclass is refused. A GUID
// already present returns false and leaves ownership with the caller.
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

// Only an archive the package already holds; unlike the package's Archive, nothing is created
// here.
TNorvaleArchiveReference* TNorvaleAssetsGroup::HeldArchive() const {
  TNorvaleAssetsPackage* package = Package();
  return package && package->HasArchive() ? package->Archive() : nullptr;
}

// With ADeleteInArchive and an archive present, deletes each asset's sub-groups depth first and
// then its entries, and finally the group's own description; after that every asset is freed.
// Without it, only memory changes.
void TNorvaleAssetsGroup::Clear(bool ADeleteInArchive) {
  Notify(TNorvalePackageEvent::GroupClear, false, this);
  if (TNorvaleArchiveReference* archive = ADeleteInArchive ? HeldArchive() : nullptr) {
    for (TNorvaleAsset* asset : FAssets.Values()) {
      TNorvaleAssetsGroupCollection* subGroups = asset->SubGroups();
      while (subGroups->Count() > 0) {
        // Sub-groups are cleared with deletion and freed from the last one down, so the loop ends
        // once the collection is empty.
        subGroups->Items(subGroups->Count() - 1)->Clear(true);
        rtl::Free(subGroups->Items(subGroups->Count() - 1));
      }
      archive->DeleteFile(TNorvaleAsset::GetAssetJsonPath(asset->GetArchivePath()));
      archive->DeleteFile(asset->DataEntryName());
    }
    archive->DeleteFile(GetGroupJsonPath(GetArchivePath()));
  }
  if (!FAssets.IsEmpty()) {
    Notify(TNorvalePackageEvent::AssetClear, false, nullptr);
    for (TNorvaleAsset* asset : FAssets.Values()) FreeAsset(asset);
    Notify(TNorvalePackageEvent::AssetClear, true, nullptr);
  }
  Notify(TNorvalePackageEvent::GroupClear, true, this);
}

// An existing asset found by file name, or a new one imported from the file; nil when the group
// has no class.
TNorvaleAsset* TNorvaleAssetsGroup::GetAssetFromFile(const std::string& AFilename, bool AStrictFilename) {
  if (TNorvaleAsset* found = FindAssetByFilename(AFilename, AStrictFilename)) return found;
  if (!FAssetClass) return nullptr;
  Notify(TNorvalePackageEvent::AssetAdd, false, nullptr);
  TAssetImportFlags flags;
  if (AStrictFilename) flags.Include(TAssetImportFlag::StrictFileName);
  TNorvaleAsset* asset = TNorvaleAsset::ClassImportFromFile(FAssetClass, this, AFilename, flags);
  Notify(TNorvalePackageEvent::AssetAdd, true, asset);
  return asset;
}

// Texture groups always get the Cached flag, so their bitmap is decoded from the stream during
// this call.
TNorvaleAsset* TNorvaleAssetsGroup::GetAssetFromStream(const std::string& AFilename, rtl::TStream* AStream,
                                                       bool AStrictFilename) {
  if (TNorvaleAsset* found = FindAssetByFilename(AFilename, AStrictFilename)) return found;
  if (!FAssetClass) return nullptr;
  Notify(TNorvalePackageEvent::AssetAdd, false, nullptr);
  TAssetImportFlags flags;
  if (FAssetClass->InheritsFrom(TNorvaleTextureAsset::StaticClass())) flags.Include(TAssetImportFlag::Cached);
  if (AStrictFilename) flags.Include(TAssetImportFlag::StrictFileName);
  TOwned<TNorvaleAsset> asset(NewAsset());
  asset->ImportFromStream(AFilename, AStream, flags);
  // The group takes the asset only after the import succeeds; a throw frees it and no
  // after-notification is sent.
  InsertAsset(asset.get());
  TNorvaleAsset* result = asset.release();
  Notify(TNorvalePackageEvent::AssetAdd, true, result);
  return result;
}

// Fills a missing class from the standard table, but only for a package-level group that sits at a
// standard index. The name returned is the class's simple Name, not the qualified one.
std::string TNorvaleAssetsGroup::AssetClassName() {
  if (!FAssetClass) {
    TNorvaleAssetsPackage* package = Package();
    const Integer index = package && !OwnerAsset() ? package->GetGroupIndex(this) : -1;
    if (index >= 0 && index < TNorvaleAssetsPackage::StandardGroupCount)
      FAssetClass = TNorvaleAssetsPackage::StandardGroup(index).AssetClass();
  }
  return FAssetClass ? FAssetClass->Name : TNorvaleAsset::StaticClass()->Name;
}

// A lookup that raises sets the base class; a name the registry does not know leaves the class as
// it was; a class outside the asset hierarchy becomes the base class.
void TNorvaleAssetsGroup::SetAssetClassName(const std::string& AValue) {
  rtl::TClass found = nullptr;
  try {
    found = rtl::GetClass(AValue);
  } catch (const std::exception&) {
    FAssetClass = TNorvaleAsset::StaticClass();
    return;
  }
  if (!found) return;
  FAssetClass = found->InheritsFrom(TNorvaleAsset::StaticClass()) ? found : TNorvaleAsset::StaticClass();
}

// The class is written qualified, the form DescribedAssetClass looks up when the group is read
// back.
TOwned<TJSONObject> TNorvaleAssetsGroup::ToJSON() const {
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("Id", static_cast<Integer>(ID()));
  obj->AddPair("Descr", FDescr);
  obj->AddPair("Version", kAssetVersion);
  if (FAssetClass) obj->AddPair("AssetClass", FAssetClass->QualifiedClassName());
  return obj;
}

// Only "Descr" is read. "Id" must be present, but its value is ignored, and the class comes from
// the caller.
void TNorvaleAssetsGroup::FromJSON(const TJSONObject* AValue) {
  if (!AValue || !AValue->GetValue("Id")) throw rtl::Exception("failed to read group from json - missing \"Id\" field");
  if (AValue->GetValue("Descr")) FDescr = TextMember(AValue, "Descr", FDescr);
}

// E.g. "TEXTURE" gives "TEXTURE/group.json".
std::string TNorvaleAssetsGroup::GetGroupJsonPath(const std::string& APath) { return APath + "/group.json"; }

// Writes the group description first, then every asset; each asset's SaveDescription then finds
// the group entry and does not write it again.
void TNorvaleAssetsGroup::SaveToArchive(TNorvaleArchiveReference* AArchive) {
  if (!AArchive) return;
  TOwned<TJSONObject> json = ToJSON();
  const std::string path = GetGroupJsonPath(GetArchivePath());
  json->AddPair("path", path);
  TNorvaleAsset::WriteEntry(AArchive, path, DescriptionBytes(*json));
  const std::string groupPath = GetArchivePath();
  for (TNorvaleAsset* asset : FAssets.Values()) asset->SaveToArchive(AArchive, groupPath);
}

// Nil without raising when the entry is missing, the text is not an object, or "AssetClass" is
// missing or refused; otherwise the group is created in ACollection.
TNorvaleAssetsGroup* TNorvaleAssetsGroup::LoadFromArchive(rtl::TCollection* ACollection,
                                                          TNorvaleArchiveReference* AArchive,
                                                          const std::string& APath) {
  if (!AArchive || !ACollection) return nullptr;
  const std::string path = GetGroupJsonPath(APath);
  if (!AArchive->FileExists(path)) return nullptr;
  TOwned<TJSONObject> json = ParseDescription(TNorvaleAsset::ReadEntry(AArchive, path));
  if (!json) return nullptr;
  const TJSONValue* className = json->GetValue("AssetClass");
  rtl::TClass cls = className ? DescribedAssetClass(className->Value()) : nullptr;
  if (!cls) return nullptr;
  // TOwned frees the new group if FromJSON raises.
  TOwned<TNorvaleAssetsGroup> group(rtl::Create<TNorvaleAssetsGroup>(ACollection, cls));
  group->FromJSON(json.get());
  return group.release();
}

// Copies the descriptor and class from another group and frees this group's own assets; the
// source's assets are not copied.
void TNorvaleAssetsGroup::Assign(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<TNorvaleAssetsGroup*>(ASource);
  if (!source) {
    rtl::TCollectionItem::Assign(ASource);
    return;
  }
  Notify(TNorvalePackageEvent::GroupAssign, false, this);
  FDescr = source->FDescr;
  FAssetClass = source->FAssetClass;
  if (!FAssets.IsEmpty()) {
    Notify(TNorvalePackageEvent::AssetClear, false, nullptr);
    for (TNorvaleAsset* asset : FAssets.Values()) FreeAsset(asset);
    Notify(TNorvalePackageEvent::AssetClear, true, nullptr);
  }
  Notify(TNorvalePackageEvent::GroupAssign, true, this);
}

std::string TNorvaleAssetsGroup::Log(const std::string& AIndent) {
  std::string text = rtl::Format("%s%s (%s)\r\n", {AIndent, FDescr, AssetClassName()});
  for (TNorvaleAsset* asset : FAssets.Values()) text += asset->Log(AIndent + AIndent);
  return text;
}

Int64 TNorvaleAssetsGroup::GetSize() const {
  Int64 size = static_cast<Int64>(sizeof(*this) + sizeof(FAssets));
  for (const auto& entry : FAssets) size += entry.Value->GetSize() + 16;
  return size;
}

// --- Packages ------------------------------------------------------------------------------------

TNorvaleAssetsPackage::TNorvaleAssetsPackage(rtl::TCollection* ACollection) : rtl::TCollectionItem(ACollection) {
  // A new package always gets a GUID, its group collection and the standard groups.
  Initialize();
}

// Any exception from Close is swallowed, since a destructor must not throw.
TNorvaleAssetsPackage::~TNorvaleAssetsPackage() {
  try {
    Close();
  } catch (...) {
  }
  FGroups.reset();
}

void TNorvaleAssetsPackage::SetDisplayName(const std::string& AValue) {
  DoModify(TNorvalePackageEvent::PackageName, false, this);
  FDescr = AValue;
  DoModify(TNorvalePackageEvent::PackageName, true, this);
}

// An index outside the table raises rather than returning nil.
const TNorvaleAssetsPackage::TStandardGroup& TNorvaleAssetsPackage::StandardGroup(Integer AIdx) {
  if (AIdx < 0 || AIdx >= StandardGroupCount) throw rtl::EArgumentOutOfRangeException("standard group index");
  return kStandardGroups[AIdx];
}

// Safe to call again: the GUID is kept once set, and AddStandardGroup returns a group already
// present by name, so after a load only the missing standard groups are added.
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

// The descriptor comes from the class's cached probe; a class that cannot be created gets an empty
// descriptor.
TNorvaleAssetsGroup* TNorvaleAssetsPackage::AddGroup(rtl::TClass AClass) {
  const std::string name = TNorvaleAsset::ClassGroupDescr(AClass);
  DoModify(TNorvalePackageEvent::GroupAdd, false, nullptr);
  if (TNorvaleAssetsGroup* existing = GetGroup(name)) return existing;
  TNorvaleAssetsGroup* group = rtl::Create<TNorvaleAssetsGroup>(FGroups.get(), AClass);
  group->SetDescr(name);
  DoModify(TNorvalePackageEvent::GroupAdd, true, group);
  return group;
}

// An out-of-range index still sends both notifications but removes nothing.
void TNorvaleAssetsPackage::RemoveGroup(Integer AIdx) {
  DoModify(TNorvalePackageEvent::GroupRemove, false, nullptr);
  if (AIdx >= 0 && AIdx < FGroups->Count()) rtl::Free(FGroups->Items(AIdx));
  DoModify(TNorvalePackageEvent::GroupRemove, true, nullptr);
}

void TNorvaleAssetsPackage::RemoveGroup(const std::string& ADescr) { RemoveGroup(GetGroupIndex(ADescr)); }

void TNorvaleAssetsPackage::ClearGroup(Integer AIdx, bool ADeleteInArchive) {
  if (TNorvaleAssetsGroup* group = GetGroup(AIdx)) group->Clear(ADeleteInArchive);
}

// At a standard index the group is checked against the table: it is returned when named Name or
// OlderName; otherwise the group is looked up by those names, as after a load that placed another
// group at that index.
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

// The manager owns the package's collection; nil for a package outside any manager.
TNorvaleAssetsManager* TNorvaleAssetsPackage::Manager() const {
  return Collection() ? dynamic_cast<TNorvaleAssetsManager*>(Collection()->GetOwner()) : nullptr;
}

// Creates and frees a probe instance for each group with a class, on every call; ClassInfoOf's
// cache is not used here.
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

// With an owner, the index refers to the owner's sub-groups; without one, to the package's groups.
TNorvaleAsset* TNorvaleAssetsPackage::GetOwnerAssetFromId(const TNorvaleAsset* AOwner, Integer AGroup,
                                                          const TNorvaleGUID& AId) const {
  if (!AOwner) return GetAssetFromId(AGroup, AId);
  TNorvaleAssetsGroup* group = AOwner->GetSubGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, GUIDToString(AId));
  return group->GetAssetFromId(AId);
}

// "MODEL/<g1>/asset.json" gives the model, and "MODEL/<g1>/TEXTURE/<g2>/a.png" the texture in its
// sub-group; "MODEL/<g1>" gives nil, because each level needs three parts.
TNorvaleAsset* TNorvaleAssetsPackage::FindAssetByArchivePath(const std::string& APath) const {
  return FindAssetByPathParts(this, SplitArchivePath(APath));
}

TNorvaleAsset* TNorvaleAssetsPackage::FindAssetByPathParts(const rtl::TObject* AOwner,
                                                           const std::vector<std::string>& AParts) const {
  // Each level needs the group, the GUID and at least one more part.
  if (AParts.size() < 3) return nullptr;
  // By name: read back from an archive, a package's groups follow the archive's order, an
  // asset's sub-groups the standard one.
  TNorvaleAssetsGroup* group = nullptr;
  if (AOwner == this)
    group = GetGroup(AParts[0]);
  else if (auto* owner = dynamic_cast<const TNorvaleAsset*>(AOwner))
    group = owner->GetSubGroup(AParts[0]);
  if (!group) return nullptr;
  TNorvaleGUID id;
  try {
    // Text that is not a GUID gives nil rather than an exception.
    id = StringToGUID(AParts[1]);
  } catch (const std::exception&) {
    return nullptr;
  }
  TNorvaleAsset* asset = group->GetAssetFromId(id);
  // With four or more parts and a found asset, the search continues two parts further in.
  if (AParts.size() < 4 || !asset) return asset;
  return FindAssetByPathParts(asset, std::vector<std::string>(AParts.begin() + 2, AParts.end()));
}

TNorvaleAsset* TNorvaleAssetsPackage::AddAssetFromFile(const std::string& AFilename) {
  const std::string ext = rtl::AnsiLowerCase(rtl::ExtractFileExt(AFilename));
  TNorvaleAssetsGroup* group = GetGroupByExtension(ext);
  if (!group) {
    rtl::TClass cls = TNorvaleAsset::GetSupportedAssetClass(ext);
    if (!cls)
      throw ENorvaleAssetsException(
          rtl::Format("no valid asset group for this media type found: %s [\"%s\"]", {AFilename, ext}));
    group = AddGroup(cls);
    if (!group)
      throw ENorvaleAssetsException(
          rtl::Format("no valid asset group for this media type added: %s [\"%s\"]", {AFilename, ext}));
  }
  return group->GetAssetFromFile(AFilename, false);
}

// A standard index whose group has another name means the package's order differs from the table;
// the asset is then looked up in both named groups before anything is imported into one.
TNorvaleAsset* TNorvaleAssetsPackage::GetAssetFromFile(Integer AGroup, const std::string& AFilename) {
  TNorvaleAssetsGroup* group = AGroup >= 0 && AGroup < FGroups->Count() ? FGroups->Items(AGroup) : nullptr;
  if (!group) RaiseInvalidGroup(AGroup, AFilename);
  if (AGroup < StandardGroupCount) {
    const TStandardGroup& standard = StandardGroup(AGroup);
    if (group->Descr() != standard.Name && group->Descr() != standard.OlderName) {
      rtl::Log.Notice(rtl::Format(
          "invalid group-name correlation detected due to deprecated package - trying to find group \"%s\"",
          {standard.Name}));
      // An asset stored under either name is found before anything is imported.
      for (const char* name : {standard.Name, standard.OlderName})
        if (TNorvaleAssetsGroup* named = GetGroup(std::string(name)))
          if (TNorvaleAsset* found = named->FindAssetByFilename(AFilename, false)) return found;
      if (TNorvaleAsset* asset = GetAssetFromFile(std::string(standard.Name), AFilename)) return asset;
      return GetAssetFromFile(std::string(standard.OlderName), AFilename);
    }
  }
  return group->GetAssetFromFile(AFilename, false);
}

// Nil for an unknown group name; when no asset matches, a new one is imported into the named
// group.
TNorvaleAsset* TNorvaleAssetsPackage::GetAssetFromFile(const std::string& AGroupName, const std::string& AFilename) {
  const Integer index = GetGroupIndex(AGroupName);
  if (index < 0) return nullptr;
  TNorvaleAssetsGroup* group = FGroups->Items(index);
  if (!group)
    throw ENorvaleAssetsException(
        rtl::Format("invalid group name \"%s\" for asset \"%s\" (1)", {AGroupName, AFilename}));
  if (group->Descr() != AGroupName)
    throw ENorvaleAssetsException(
        rtl::Format("invalid group name \"%s\" for asset \"%s\" (2)", {AGroupName, AFilename}));
  return group->GetAssetFromFile(AFilename, false);
}

TNorvaleAsset* TNorvaleAssetsPackage::GetOwnerAssetFromFile(TNorvaleAsset* AOwner, Integer AGroup,
                                                            const std::string& AFilename) {
  if (!AOwner) return GetAssetFromFile(AGroup, AFilename);
  return AOwner->GetSubAssetFromFile(AGroup, AFilename);
}

TNorvaleAsset* TNorvaleAssetsPackage::GetAssetFromStream(Integer AGroup, const std::string& AFilename,
                                                         rtl::TStream* AStream) {
  TNorvaleAssetsGroup* group = GetGroup(AGroup);
  if (!group) RaiseInvalidGroup(AGroup, AFilename);
  return group->GetAssetFromStream(AFilename, AStream, false);
}

TNorvaleAsset* TNorvaleAssetsPackage::GetOwnerAssetFromStream(TNorvaleAsset* AOwner, Integer AGroup,
                                                              rtl::TStream* AStream, const std::string& AFilename) {
  if (!AOwner) return GetAssetFromStream(AGroup, AFilename, AStream);
  return AOwner->GetSubAssetFromStream(AGroup, AFilename, AStream);
}

// --- Package archives ----------------------------------------------------------------------------

std::string TNorvaleAssetsPackage::ExpandPackagePathMacro(const std::string& AMacro) {
  // Matches the whole macro, braces included, ignoring case; each folder comes back with a
  // trailing delimiter. Unknown text comes back unchanged, which ExpandPackagePath reads as "not a
  // macro".
  auto folder = [](const std::string& ADir) { return rtl::IncludeTrailingPathDelimiter(ADir); };
  const std::string macro = rtl::AnsiUpperCase(AMacro);
  if (macro == "{HOME}") return folder(rtl::TPath::GetHomePath());
  // {ASSETS} is the home folder plus "assets/".
  if (macro == "{ASSETS}") return folder(rtl::TPath::GetHomePath()) + "assets/";
  if (macro == "{DOCS}") return folder(rtl::TPath::GetDocumentsPath());
  if (macro == "{LIB}") return folder(rtl::TPath::GetLibraryPath());
  if (macro == "{PUBLIC}") return folder(rtl::TPath::GetPublicPath());
  if (macro == "{DOWNLOADS}") return folder(rtl::TPath::GetDownloadsPath());
  if (macro == "{SHARED_DOCS}") return folder(rtl::TPath::GetSharedDocumentsPath());
  if (macro == "{SHARED_DOWNLOADS}") return folder(rtl::TPath::GetSharedDocumentsPath());
  return AMacro;
}

// Replaces every known {MACRO}, all occurrences of one macro in a single pass, then turns
// backslashes into slashes. With documents path "/d", "{DOCS}/pkg.zip" gives "/d/pkg.zip": the "/"
// after the macro is dropped because the folder already ends with one.
std::string TNorvaleAssetsPackage::ExpandPackagePath(const std::string& AFilename) {
  std::string text = AFilename;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string::npos) {
    const std::size_t close = text.find('}', pos);
    // An unclosed "{" makes the rest of the text the macro, which matches nothing and is skipped.
    const std::string macro = text.substr(pos, close == std::string::npos ? std::string::npos : close - pos + 1);
    const std::string folder = ExpandPackagePathMacro(macro);
    // An unknown macro stays in the text, and the search resumes after it.
    if (folder == macro) {
      pos += macro.size();
      continue;
    }
    // Each search starts past the folder just inserted, so inserted text is not searched again.
    for (std::size_t at = pos; (at = text.find(macro, at)) != std::string::npos; at += folder.size()) {
      // The folder brings its delimiter: one written after the macro is not doubled.
      const std::size_t after = at + macro.size();
      const bool delimiter = after < text.size() && (text[after] == '/' || text[after] == '\\');
      text.replace(at, macro.size() + (delimiter ? 1 : 0), folder);
    }
    // Past the folder: a folder holding a "{" is not read as a macro again.
    pos += folder.size();
  }
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// A missing or relative folder is resolved under the library path, e.g. "pkgs/a.zip" becomes that
// path plus "pkgs/a.zip"; an absolute folder is kept.
std::string TNorvaleAssetsPackage::ResolvePackagePath(const std::string& AFilename) {
  std::string name = ExpandPackagePath(AFilename);
  const std::string folder = rtl::ExtractFilePath(name);
  if (folder.empty() || rtl::IsRelativePath(folder))
    name = rtl::ExpandFileName(rtl::IncludeTrailingPathDelimiter(rtl::TPath::GetLibraryPath()) + folder) +
           rtl::ExtractFileName(name);
  return name;
}

// Tests access by trying to create a new file there; any exception counts as no access.
bool TNorvaleAssetsPackage::HasFolderWriteAccess(const std::string& AFolder) {
  try {
    return rtl::CanCreateNewFile(rtl::IncludeTrailingPathDelimiter(AFolder) + "chk.tmp");
  } catch (...) {
    return false;
  }
}

// Stores the name, then loads from it at once when a manager owns the package: an existing file is
// loaded (through the design-load runner at design time), and a missing file in an existing folder
// still goes to LoadFromFile. A folder without write access clears the name and raises.
void TNorvaleAssetsPackage::SetFilename(const std::string& AValue) {
  FFilename = AValue;
  if (AValue.empty()) return;
  // Read from a form: loading now would run before the rest of the description (the groups
  // it lists, the events) and the archive's groups would be replaced by the listed ones.
  if (TNorvaleAssetsManager* manager = Manager(); manager && manager->ComponentState().Contains(rtl::csLoading))
    return;
  const std::string loadName = ResolvePackagePath(AValue);
  const std::string folder = rtl::ExtractFilePath(loadName);
  if (!HasFolderWriteAccess(folder)) {
    FFilename.clear();
    throw rtl::Exception("Failed to read/write package - missing write-access in folder: " + folder);
  }
  TNorvaleAssetsManager* manager = Manager();
  if (!manager) return;
  if (rtl::FileExists(loadName)) {
    if (manager->ComponentState().Contains(rtl::csDesigning))
      TNorvaleAssetsManager::RunDesignLoad("Please wait, loading package ...", [&] { LoadFromFile(loadName); });
    else
      LoadFromFile(loadName);
  } else if (rtl::DirectoryExists(folder)) {
    LoadFromFile(loadName);
  }
}

// Created once and kept until Close: a file-backed reference when the package has a file name,
// otherwise an in-memory one named after the package.
TNorvaleArchiveReference* TNorvaleAssetsPackage::Archive() {
  if (FArchive) return FArchive;
  TNorvaleAssetsManager* manager = Manager();
  if (!manager) throw rtl::Exception("missing assets manager reference in package");
  if (!manager->ArchiveReferences()) throw rtl::Exception("missing archive references in assets manager");
  // The expanded name: the macro text is no file.
  if (!FFilename.empty())
    FArchive = manager->ArchiveReferences()->CreateArchiveByFilename(ResolvePackagePath(FFilename));
  else
    FArchive = manager->ArchiveReferences()->CreateArchiveInMemory(FDescr);
  return FArchive;
}

// The field is cleared before the release, so the package never points at a released reference,
// even if DecRef raises.
void TNorvaleAssetsPackage::Close() {
  TNorvaleArchiveReference* archive = FArchive;
  FArchive = nullptr;
  if (archive) archive->DecRef();
}

// Shared by file and stream loads: installs the archive, reads its groups, then restores the
// standard groups.
template <class F>
void TNorvaleAssetsPackage::LoadWith(const std::string& AWhere, F&& AAcquire) {
  TNorvaleAssetsManager* manager = Manager();
  if (!manager) throw rtl::Exception("missing assets manager reference in package on loading from " + AWhere);
  if (!manager->ArchiveReferences())
    throw rtl::Exception("missing archive references in assets manager on loading from " + AWhere);
  FArchive = AAcquire(*manager->ArchiveReferences());
  std::vector<std::string> failures;
  try {
    failures = LoadGroupsFromArchive();
  } catch (...) {
    // A damaged archive is not kept; the package stays usable with its standard groups.
    Clear(false);
    // Close releases the damaged archive, and Initialize brings back the standard groups that
    // Clear removed.
    Close();
    Initialize();
    throw;
  }
  Initialize();
  // The assets that did load stay, with the archive; what failed is reported after them.
  if (!failures.empty()) RaiseLoadFailures("package \"" + FDescr + "\"", failures);
}

// The old archive is released and the groups freed before the new archive is installed, so nothing
// from the previous content survives into the load.
void TNorvaleAssetsPackage::LoadFromFile(const std::string& AFilename) {
  DoModify(TNorvalePackageEvent::PackageLoad, false, this);
  Close();
  Clear(false);
  // FFilename keeps its unexpanded macro form when that form already resolves to this file;
  // otherwise it takes AFilename.
  if (FFilename.empty() || ResolvePackagePath(FFilename) != AFilename) FFilename = AFilename;
  LoadWith("file", [&](TNorvaleArchiveReferences& ARefs) { return ARefs.CreateArchiveByFilename(AFilename); });
  DoModify(TNorvalePackageEvent::PackageLoad, true, this);
}

void TNorvaleAssetsPackage::LoadFromStream(rtl::TStream* AStream) {
  DoModify(TNorvalePackageEvent::PackageLoad, false, this);
  Close();
  Clear(false);
  LoadWith("stream", [&](TNorvaleArchiveReferences& ARefs) { return ARefs.CreateArchiveByStream(FDescr, AStream); });
  DoModify(TNorvalePackageEvent::PackageLoad, true, this);
}

// Walks the names in archive order, maps each first folder part to a group once, and loads each
// top-level description "<group>/<guid>/asset.json". Failures are collected and returned, not
// raised.
std::vector<std::string> TNorvaleAssetsPackage::LoadGroupsFromArchive() {
  TNorvaleArchiveReference* archive = FArchive;
  const std::vector<std::string> names = archive->FileNames();
  TNorvaleArchiveListing listing(names);
  // One group per folder, looked up (or read from its description) once: a folder whose
  // description names another group still gives one group.
  std::map<std::string, TNorvaleAssetsGroup*> folders;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // A name the archive holds twice is read once (the reader takes its last copy).
    if (!seen.insert(name).second) continue;
    const std::vector<std::string> parts = SplitArchivePath(name);
    // try_emplace tells whether the folder is new; the lookup result, nil included, is remembered,
    // so a folder without a group is not looked up twice.
    auto [folder, isNew] = folders.try_emplace(parts[0], nullptr);
    if (isNew) {
      folder->second = GetGroup(parts[0]);
      if (!folder->second && listing.Contains(TNorvaleAssetsGroup::GetGroupJsonPath(parts[0])))
        folder->second = TNorvaleAssetsGroup::LoadFromArchive(FGroups.get(), archive, parts[0]);
    }
    TNorvaleAssetsGroup* group = folder->second;
    // Three parts ending in asset.json: top-level assets only; deeper descriptions are read by the
    // assets that own them.
    if (group && parts.size() == 3 && name.find('.') != std::string::npos && parts[2] == "asset.json") {
      try {
        TNorvaleAsset::LoadFromArchive(archive, group, parts[0] + "/" + parts[1], listing);
      } catch (const std::exception& E) {
        listing.Failures.push_back(name + ": " + E.what());
      }
    }
  }
  return listing.Failures;
}

// A package without an archive reference (made empty, holding only textures) gets one now:
// the in-memory archive when it has no file name.
void TNorvaleAssetsPackage::SaveToFile(const std::string& AFilename, bool) {
  // With no archive and no manager, nothing is written and nothing raises.
  if (FArchive || Manager()) Archive()->SaveToFile(this, AFilename);
}

void TNorvaleAssetsPackage::SaveToStream(rtl::TStream& AStream) {
  if (FArchive || Manager()) Archive()->SaveToStream(this, AStream);
}

// Reloads by running the filename setter again; an empty name does nothing.
void TNorvaleAssetsPackage::Refresh() {
  if (!FFilename.empty()) SetFilename(FFilename);
}

// With ADeleteInArchive, every archive entry is deleted; then all groups, standard ones included,
// are freed, and only Initialize restores the standard groups.
void TNorvaleAssetsPackage::Clear(bool ADeleteInArchive) {
  DoModify(TNorvalePackageEvent::PackageClear, false, this);
  if (ADeleteInArchive && FArchive) {
    // From the last entry down: nothing has to move.
    std::vector<std::string> names = FArchive->FileNames();
    for (auto it = names.rbegin(); it != names.rend(); ++it) FArchive->DeleteFile(*it);
  }
  if (FGroups)
    while (FGroups->Count() > 0) rtl::Free(FGroups->Items(FGroups->Count() - 1));
  DoModify(TNorvalePackageEvent::PackageClear, true, this);
}

void TNorvaleAssetsPackage::SetGroups(TNorvaleAssetsGroupCollection* AValue) {
  DoModify(TNorvalePackageEvent::GroupAssign, false, FGroups.get());
  FGroups->Assign(AValue);
  DoModify(TNorvalePackageEvent::GroupAssign, true, FGroups.get());
}

// Copies the GUID, descriptor and groups; the archive, file name and handlers are not copied.
void TNorvaleAssetsPackage::Assign(rtl::TPersistent* ASource) {
  DoModify(TNorvalePackageEvent::PackageAssign, false, ASource);
  if (auto* source = dynamic_cast<TNorvaleAssetsPackage*>(ASource)) {
    FGUID = source->FGUID;
    FDescr = source->FDescr;
    DoModify(TNorvalePackageEvent::GroupAssign, false, FGroups.get());
    FGroups->Assign(source->FGroups.get());
    DoModify(TNorvalePackageEvent::GroupAssign, true, FGroups.get());
  } else {
    rtl::TCollectionItem::Assign(ASource);
  }
  DoModify(TNorvalePackageEvent::PackageAssign, true, ASource);
}

void TNorvaleAssetsPackage::SetUserLoadOptions(const TNorvaleLoadOptions& AOpts) {
  FUserOptions = AOpts;
  FUserOptionsSet = true;
}

void TNorvaleAssetsPackage::UnsetUserLoadOptions() {
  FUserOptionsSet = false;
  FUserOptions = TNorvaleLoadOptions();
}

std::string TNorvaleAssetsPackage::Log() {
  std::string text = rtl::Format("%s (%s)\r\n", {FDescr, FFilename});
  for (int i = 0; i < FGroups->Count(); ++i) text += FGroups->Items(i)->Log("    ");
  return text;
}

Int64 TNorvaleAssetsPackage::GetSize() const {
  Int64 size = static_cast<Int64>(sizeof(*this) + sizeof(*FGroups));
  for (int i = 0; i < FGroups->Count(); ++i) size += FGroups->Items(i)->GetSize();
  return size;
}

// The handlers are optional; each change gets a before call and an after call carrying the same
// event.
void TNorvaleAssetsPackage::DoModify(TNorvalePackageEvent AEvent, bool AAfter, rtl::TObject* AItem) {
  const TOnPackageEvent& handler = AAfter ? OnModifyAfter : OnModifyBefore;
  if (handler) handler(this, AEvent, AItem);
}

TNorvaleAssetsPackageCollection::TNorvaleAssetsPackageCollection(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleAssetsPackage::StaticClass()) {}

// --- Manager ---------------------------------------------------------------------------------------

TNorvaleAssetsManager::TNorvaleAssetsManager(rtl::TComponent* AOwner)
    : rtl::TComponent(AOwner),
      FArchiveReferences(rtl::Create<TNorvaleArchiveReferences>(this)),
      FPackages(rtl::Create<TNorvaleAssetsPackageCollection>(this)) {}

// Packages are cleared before the archive references are freed, because each package's Close
// releases its reference into them.
TNorvaleAssetsManager::~TNorvaleAssetsManager() {
  ClearPackages();
  FPackages.reset();
  FArchiveReferences.reset();
}

void TNorvaleAssetsManager::SetPackages(TNorvaleAssetsPackageCollection* AValue) { FPackages->Assign(AValue); }

// The package is named after the file-name part of AFilename.
TNorvaleAssetsPackage* TNorvaleAssetsManager::LoadPackageFromFile(const std::string& AFilename) {
  TNorvaleAssetsPackage* package = AddEmptyPackage(rtl::ExtractFileName(AFilename));
  if (!package) return nullptr;
  try {
    package->LoadFromFile(AFilename);
  } catch (...) {
    // The caller gets no package, so none stays behind holding the archive: a load retried
    // after the file was mended gives the one package.
    rtl::Free(package);
    throw;
  }
  return package;
}

void TNorvaleAssetsManager::Refresh() {
  for (int i = 0; FPackages && i < FPackages->Count(); ++i) FPackages->Items(i)->Refresh();
}

// Runs once form loading is done, after SetFilename skipped loading. Every package with a file
// name is refreshed; all of them are tried, and only the first failure is raised, as an EReadError
// naming the property.
void TNorvaleAssetsManager::Loaded() {
  rtl::TComponent::Loaded();
  std::exception_ptr failure;
  for (int i = 0; FPackages && i < FPackages->Count(); ++i) {
    TNorvaleAssetsPackage* package = FPackages->Items(i);
    if (package->Filename().empty()) continue;
    const std::string context =
        (Name().empty() ? ClassName() : Name()) + ".Packages[" + std::to_string(i) + "].Filename";
    try {
      package->Refresh();
    } catch (const std::exception& e) {
      if (!failure) failure = std::make_exception_ptr(rtl::EReadError("Error reading " + context + ": " + e.what()));
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Replaces the design-time runner under the lock.
void TNorvaleAssetsManager::SetDesignLoadRunner(TDesignLoadRunner ARunner) {
  std::lock_guard<std::mutex> lock(GDesignLoadLock);
  DesignLoadRunner() = std::move(ARunner);
}

// The runner is copied under the lock and run outside it, so a runner can set a new runner or
// start another load without blocking on the non-recursive mutex.
void TNorvaleAssetsManager::RunDesignLoad(const std::string& AText, const std::function<void()>& AProc) {
  TDesignLoadRunner runner;
  {
    std::lock_guard<std::mutex> lock(GDesignLoadLock);
    runner = DesignLoadRunner();
  }
  if (runner) {
    runner(AText, AProc);
    return;
  }
  // A load that fails is shown by the window and does not leave it; the package keeps its
  // standard groups.
  TProgressForm::Open(AText, [&](TProgressForm*) { AProc(); });
}

Int64 TNorvaleAssetsManager::GetSize() const {
  Int64 size = static_cast<Int64>(sizeof(*this) + (FPackages ? sizeof(*FPackages) : 0));
  if (FPackages)
    for (int i = 0; i < FPackages->Count(); ++i) size += FPackages->Items(i)->GetSize();
  return size;
}

// Initialize runs again on the new item; standard groups are added by name only, so none is
// doubled.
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

namespace {

// One class list shared by registration and unregistration, so both handle the same classes.
#define NV_ASSET_CLASSES                                                                                     \
  TNorvaleAsset::StaticClass(), TNorvaleTextureAsset::StaticClass(), TNorvaleModelAsset::StaticClass(),      \
      TNorvaleStreamAsset::StaticClass(), TNorvaleAudioAsset::StaticClass(), TNorvaleVideoAsset::StaticClass(), \
      TNorvaleMiscAsset::StaticClass(), TNorvaleDialogueAsset::StaticClass(),                                 \
      TNorvaleInventoryAsset::StaticClass(), TNorvaleScriptAsset::StaticClass(),                              \
      TNorvalePrefabAsset::StaticClass(), TNorvaleSkillsAsset::StaticClass()

// What the definitions cannot do themselves: they know texture assets only by interface.
class TDefTextureAssetProvider final : public IDefTextureAssetProvider {
 public:
  // A texture asset outside any group; the caller owns it.
  TOwned<rtl::TObject> NewTextureAsset() const override {
    return TOwned<rtl::TObject>(rtl::Create<TNorvaleTextureAsset>(nullptr));
  }

  // The qualified class name or the simple one.
  bool IsTextureAssetType(const std::string& AType) const override {
    return AType == TNorvaleTextureAsset::StaticClass()->QualifiedClassName() || AType == "TNorvaleTextureAsset";
  }

  // Looks the GUID up in the owner asset's texture sub-group, or in the package's texture group
  // when there is no owner; an unknown group index raises inside GetOwnerAssetFromId.
  rtl::TObject* FindTextureAsset(rtl::TObject* APackage, rtl::TObject* AOwner,
                                 const TNorvaleGUID& AId) const override {
    auto* package = dynamic_cast<TNorvaleAssetsPackage*>(APackage);
    if (!package) return nullptr;
    return package->GetOwnerAssetFromId(dynamic_cast<TNorvaleAsset*>(AOwner), TNorvaleTextureAsset::GroupId, AId);
  }

  // A missing group gives nil rather than an exception.
  rtl::TObject* AddTextureAsset(rtl::TObject* APackage, rtl::TObject* AOwner, const TNorvaleGUID& AId) const override {
    auto* package = dynamic_cast<TNorvaleAssetsPackage*>(APackage);
    if (!package) return nullptr;
    auto* owner = dynamic_cast<TNorvaleAsset*>(AOwner);
    TNorvaleAssetsGroup* group =
        owner ? owner->GetSubGroup(TNorvaleTextureAsset::GroupId) : package->GetGroup(TNorvaleTextureAsset::GroupId);
    return group ? group->AddEmptyAsset(AId) : nullptr;
  }
};

const TDefTextureAssetProvider GDefTextureAssetProvider{};

// Installs the provider while this file's statics are initialized.
const bool GAssetsManagerRegistered = [] {
  SetDefTextureAssetProvider(&GDefTextureAssetProvider);
  return true;
}();

}  // namespace

// Descriptions are read only after this has run, since DescribedAssetClass and SetAssetClassName
// find classes only through the registry.
void InitializeAssetsManager() {
  rtl::RegisterClasses({NV_ASSET_CLASSES});
  rtl::RegisterClass(TNorvaleAssetsManager::StaticClass());
  // A package's groups go into its archive when the archive reference saves it.
  TNorvaleArchiveReference::SetPackageWriter([](TNorvaleAssetsPackage* APckg, TNorvaleArchiveReference* AArchive) {
    for (int i = 0; i < APckg->Groups()->Count(); ++i) APckg->Groups()->Items(i)->SaveToArchive(AArchive);
  });
}

// Undoes InitializeAssetsManager in reverse order, removing the package writer first.
void FinalizeAssetsManager() {
  TNorvaleArchiveReference::SetPackageWriter(nullptr);
  rtl::UnRegisterClass(TNorvaleAssetsManager::StaticClass());
  rtl::UnRegisterClasses({NV_ASSET_CLASSES});
}

}  // namespace Norvale

extern "C" const int NorvaleAssetsLinked = 1;
