// Asset packages, their groups and assets.
//
// A package (a collection item) owns ten standard groups, one per kind of asset; a group
// owns its assets by GUID; an asset owns sub-groups of its own. The texture asset holds an
// image by file name and decodes it on first use; texture definitions look texture assets up
// here by group and GUID.
//
// Built so far: the manager with packages without archives, groups with their asset
// dictionary and events, the asset base, the texture asset and the model asset. A standard group whose asset kind is not built yet
// exists by name, without an asset class (it creates no assets).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "Norvale.DefTypes.h"
#include "fmx/Bitmaps.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Generics.h"
#include "rtl/Json.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace Norvale {

NV_EXCEPTION(ENorvaleAssetsException, rtl::EAbort)

enum class TAssetImportFlag : std::uint8_t { StrictFileName, Cached };
using TAssetImportFlags = rtl::TSet<TAssetImportFlag>;

enum class TAssetState : std::uint8_t { asUndef, asLoading, asLoaded, asStoring, asStored };

enum class TNorvalePackageEvent : std::uint8_t {
  PackageModified,
  PackageInitialize,
  PackageClear,
  PackageName,
  PackageLoad,
  PackageAssign,
  GroupsModified,
  GroupAssign,
  GroupAdd,
  GroupRemove,
  GroupClear,
  AssetsModified,
  AssetAdd,
  AssetRemove,
  AssetClear
};

// ASender is the package the change belongs to.
using TOnPackageEvent = std::function<void(rtl::TObject* ASender, TNorvalePackageEvent AEvent, rtl::TObject* AItem)>;

class TNorvaleAsset;
class TNorvaleAssetsGroup;
class TNorvaleAssetsPackage;

// The groups of a package or the sub-groups of an asset.
class TNorvaleAssetsGroupCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleAssetsGroupCollection, rtl::TOwnedCollection)
 public:
  // AOwner is a package or an asset.
  explicit TNorvaleAssetsGroupCollection(rtl::TPersistent* AOwner);

  TNorvaleAssetsGroup* Items(int AIndex) const;
  // The owner package, or the package of the owner asset's group. No owner, another kind of
  // owner or an owner asset without group raise "Unexpected group collection owner. ...".
  TNorvaleAssetsPackage* Package();
  // The same without raising: nil where Package raises.
  TNorvaleAssetsPackage* TryGetPackage() const;
};

// One asset: a GUID, a file name and an extension, and sub-groups of further assets.
class TNorvaleAsset : public rtl::TPersistent {
  NV_CLASS(TNorvaleAsset, rtl::TPersistent)
 public:
  using TCtorArgs = std::tuple<TNorvaleAssetsGroup*>;

  // An asset of AGroup (nil: none) with a new GUID; it is not entered in the group.
  explicit TNorvaleAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleAsset() override;

  const TNorvaleGUID& Id() const { return FId; }
  TNorvaleAssetsGroup* Group() const { return FGroup; }
  TNorvaleAssetsGroupCollection* SubGroups() const { return FSubGroups.get(); }
  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& AValue) { FFilename = AValue; }
  const std::string& Extension() const { return FExtension; }
  void SetExtension(const std::string& AValue) { FExtension = AValue; }
  bool Cached() const { return FCached; }
  void SetCached(bool AValue) { FCached = AValue; }
  // The asset belongs to no package; the definition that owns it frees it.
  bool IsStandalone() const { return FIsStandalone; }
  void SetIsStandalone(bool AValue) { FIsStandalone = AValue; }
  TAssetState State() const { return FState; }

  // The group's index in a package and its name.
  virtual Integer GetGroupId() const { return -1; }
  virtual std::string GetGroupDescr() const { return std::string(); }
  virtual std::vector<std::string> GetSupportedExtensions() const { return {}; }
  // Exact comparison with the supported extensions.
  bool IsExtensionSupported(const std::string& AExt) const;

  // The group's archive path, "/" and the GUID text.
  virtual std::string GetArchivePath() const;

  // Opens the file for reading and passes it to ImportFromStream.
  virtual void ImportFromFile(const std::string& AFilename, TAssetImportFlags AFlags);
  // AStream may be nil: then only the names are taken.
  virtual void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags);

  // The sub-group at AIdx, or with that name; nil when absent.
  TNorvaleAssetsGroup* GetSubGroup(Integer AIdx) const;
  TNorvaleAssetsGroup* GetSubGroup(const std::string& ADescr) const;
  Integer GetSubGroupIndex(const std::string& ADescr) const;

  // The instance size plus two bytes per UTF-16 unit of the file name.
  virtual Int64 GetSize() const;
  // {"Type", "Id", "Version": "1.3", "Filename" (URL-encoded), "Extension"}.
  virtual rtl::TOwned<rtl::TJSONObject> ToJSON() const;
  // "Id" is required ("failed to load asset - id not set"); "Filename" URL-decoded,
  // "Extension" as it is.
  virtual void FromJSON(const rtl::TJSONObject* AValue);

 protected:
  friend class TNorvaleAssetsGroup;
  void SetId(const TNorvaleGUID& AValue) { FId = AValue; }
  void SetState(TAssetState AValue) { FState = AValue; }

 private:
  TNorvaleAssetsGroup* FGroup = nullptr;
  rtl::TOwned<TNorvaleAssetsGroupCollection> FSubGroups;
  TNorvaleGUID FId;
  std::string FFilename;
  std::string FExtension;
  bool FCached = false;
  bool FIsStandalone = false;
  Integer FReadingFromArchive = 0;
  TAssetState FState = TAssetState::asUndef;
};

// An image asset: the file it was imported from and its decoded bitmap, read on first use.
class TNorvaleTextureAsset : public TNorvaleAsset {
  NV_CLASS(TNorvaleTextureAsset, TNorvaleAsset)
 public:
  explicit TNorvaleTextureAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleTextureAsset() override;

  static constexpr Integer GroupId = 1;
  static constexpr const char* GroupDescr = "TEXTURE";
  Integer GetGroupId() const override { return GroupId; }
  std::string GetGroupDescr() const override { return GroupDescr; }
  std::vector<std::string> GetSupportedExtensions() const override;

  const std::string& OriginalFilename() const { return FOriginalFilename; }
  void SetOriginalFilename(const std::string& AValue) { FOriginalFilename = AValue; }

  // The decoded image, owned by the asset (nil when its file cannot be found: two log lines).
  // The extension is checked first ("AssetsManager.TextureAsset exception - missing file
  // extension `%s`", "... invalid file extension `%s`"); a cached image is returned as it
  // is, else the file (OriginalFilename, else the file name in the current folder) is
  // decoded and cached.
  virtual fmx::TBitmap* Bitmap();
  // The same image with a share of its ownership.
  TSharedBitmap SharedBitmap();
  // Takes ABitmap (no copy) as the cached image under AFilename and makes the asset
  // standalone; an empty name raises "AssetsManager.TextureAsset - filename empty".
  virtual void ImportFromCachedBitmap(const std::string& AFilename, const TSharedBitmap& ABitmap);
  // An empty name raises "AssetsManager.TextureAsset - filename empty". Records the name as
  // OriginalFilename and its file-name part as Filename; with Cached decodes AStream into the
  // cached image; an asset without group takes the name's extension when it has none.
  void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags) override;

  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(const rtl::TJSONObject* AValue) override;

 protected:
  // The image kept in the package's archive; nil while packages have no archives.
  virtual TSharedBitmap LoadBitmapFromArchive();

 private:
  TSharedBitmap LoadBitmapFromFile(const std::string& AFilename);

  std::string FOriginalFilename;
  TSharedBitmap FCachedBitmap;
};

// A model asset: a model definition (owned) and ten sub-groups for the model's own media.
class TNorvaleModelAsset : public TNorvaleAsset {
  NV_CLASS(TNorvaleModelAsset, TNorvaleAsset)
 public:
  explicit TNorvaleModelAsset(TNorvaleAssetsGroup* AGroup);
  // Frees the definition.
  ~TNorvaleModelAsset() override;

  static constexpr Integer GroupId = 0;
  static constexpr const char* GroupDescr = "MODEL";
  Integer GetGroupId() const override { return GroupId; }
  std::string GetGroupDescr() const override { return GroupDescr; }
  std::vector<std::string> GetSupportedExtensions() const override;

  TModelDef* Model() const { return FModel; }
  // Stores the definition (the previous one is not freed) and links it back to this asset.
  virtual void SetModel(TModelDef* AValue);

 private:
  TModelDef* FModel = nullptr;
};

// The assets of one kind, by GUID. The group owns its assets: whenever one leaves it, the
// package hears AssetRemove before (the asset) and after (nil), and the asset is freed.
class TNorvaleAssetsGroup : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleAssetsGroup, rtl::TCollectionItem)
 public:
  using TAssets = rtl::TDictionary<TNorvaleGUID, TNorvaleAsset*, TNorvaleGUIDHash>;

  explicit TNorvaleAssetsGroup(rtl::TCollection* ACollection);
  TNorvaleAssetsGroup(rtl::TCollection* ACollection, rtl::TClass AAssetClass);
  ~TNorvaleAssetsGroup() override;

  const std::string& Descr() const { return FDescr; }
  void SetDescr(const std::string& AValue) { FDescr = AValue; }
  std::string DisplayName() const override { return FDescr; }
  void SetDisplayName(const std::string& AValue) override { FDescr = AValue; }
  // The asset that owns this group when it is a sub-group, else nil.
  TNorvaleAsset* OwnerAsset() const;
  rtl::TClass AssetClass() const { return FAssetClass; }
  void SetAssetClass(rtl::TClass AValue) { FAssetClass = AValue; }
  // The package of the group (through the owner asset for a sub-group); nil when none.
  TNorvaleAssetsPackage* Package() const;
  // The index of the group's name among its package's groups; -1 without package.
  Integer GroupIndex() const;
  const TAssets& Assets() const { return FAssets; }
  // The group's name, or the owner asset's archive path, "/" and the name.
  std::string GetArchivePath() const;

  TNorvaleAsset* GetAssetFromId(const TNorvaleGUID& AId) const;
  // By file name: AFilename itself when strict, else its file-name part, compared with each
  // asset's Filename (and, when not strict, its file-name part).
  TNorvaleAsset* FindAssetByFilename(const std::string& AFilename, bool AStrictFilename) const;
  // A new asset of the group's class with that GUID, entered in the group between two
  // AssetAdd events; nil without asset class. A GUID already held raises the dictionary's
  // duplicate error and keeps nothing.
  TNorvaleAsset* AddEmptyAsset(const TNorvaleGUID& AId);
  // The same without GUID: the asset's Filename is AFileName (strict) or its file-name part.
  TNorvaleAsset* AddEmptyAsset(const std::string& AFileName, bool AStrictFileName);
  // Enters an existing asset; False for nil or a GUID already held (logged). An asset of
  // another class than the group's raises "failed to add existing asset - invalid group
  // class %s <> %s".
  bool AddAsset(TNorvaleAsset* AAsset);
  // Frees the asset with that GUID (between the AssetRemove events).
  void RemoveAsset(const TNorvaleGUID& AId);
  // Frees every asset (between GroupClear and AssetClear events).
  void Clear();

  // The instance size, the dictionary's, and per asset its estimate plus 16.
  Int64 GetSize() const;

 private:
  friend class TNorvaleAsset;
  void Notify(TNorvalePackageEvent AEvent, bool AAfter, rtl::TObject* AItem) const;
  TNorvaleAsset* NewAsset();
  // Moves an asset of this group to another GUID (a GUID already held raises and keeps the
  // old one).
  void ChangeAssetId(TNorvaleAsset* AAsset, const TNorvaleGUID& ANewId);
  void InsertAsset(TNorvaleAsset* AAsset);
  void FreeAsset(TNorvaleAsset* AAsset);

  std::string FDescr;
  rtl::TClass FAssetClass = nullptr;
  TAssets FAssets;
};

class TNorvaleAssetsManager;

// One package: ten standard groups (index 1 holds the textures), a GUID and a description.
class TNorvaleAssetsPackage : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleAssetsPackage, rtl::TCollectionItem)
 public:
  // Initialises the package: a GUID and the ten standard groups.
  explicit TNorvaleAssetsPackage(rtl::TCollection* ACollection);
  ~TNorvaleAssetsPackage() override;

  const TNorvaleGUID& GUID() const { return FGUID; }
  const std::string& Descr() const { return FDescr; }
  std::string DisplayName() const override { return FDescr; }
  // Raises PackageName before and after.
  void SetDisplayName(const std::string& AValue) override;
  const std::string& Filename() const { return FFilename; }
  TNorvaleAssetsGroupCollection* Groups() const { return FGroups.get(); }

  TOnPackageEvent OnModifyBefore;
  TOnPackageEvent OnModifyAfter;

  // PackageInitialize before and after; adds the missing standard groups in their order.
  void Initialize();
  // The standard group of an index 0..9 (GroupAdd before; after only when it was added).
  TNorvaleAssetsGroup* AddStandardGroup(Integer AIdx);

  // Nil outside the collection. For 0..9 a group carrying neither the standard nor the older
  // name of that index logs the notice "invalid group id <> name correlation found for
  // \"%s\"" and the group of the standard name (else the older name, else nil) is returned.
  TNorvaleAssetsGroup* GetGroup(Integer AIdx) const;
  TNorvaleAssetsGroup* GetGroup(const std::string& ADescr) const;
  Integer GetGroupIndex(const std::string& ADescr) const;
  Integer GetGroupIndex(const TNorvaleAssetsGroup* AGroup) const;

  // The manager owning the package's collection; nil outside one.
  TNorvaleAssetsManager* Manager() const;
  // The first group whose asset class supports the lower-cased extension; nil when none.
  TNorvaleAssetsGroup* GetGroupByExtension(const std::string& AExt) const;
  // The group of the file's extension, then its FindAssetByFilename; nil without group.
  TNorvaleAsset* FindAsset(const std::string& AFilename, bool AStrictFilename) const;
  bool AssetExists(const std::string& AFilename) const { return FindAsset(AFilename, false) != nullptr; }

  // The asset of group AGroup with that GUID (nil when the group has none); a missing group
  // raises "invalid group name \"%d\" for asset \"%s\"".
  TNorvaleAsset* GetAssetFromId(Integer AGroup, const TNorvaleGUID& AId) const;
  // Without owner as GetAssetFromId; with an owner asset, in its sub-group of that index.
  TNorvaleAsset* GetOwnerAssetFromId(const TNorvaleAsset* AOwner, Integer AGroup, const TNorvaleGUID& AId) const;

  // The instance size, the collection's and the groups' estimates.
  Int64 GetSize() const;

  // Raises the event through OnModifyBefore or OnModifyAfter.
  void DoModify(TNorvalePackageEvent AEvent, bool AAfter, rtl::TObject* AItem);

  // The standard groups: name, older name also accepted, and asset class (nil while that
  // kind is not built).
  struct TStandardGroup {
    const char* Name;
    const char* OlderName;
    rtl::TClass (*AssetClass)();
  };
  static constexpr Integer StandardGroupCount = 10;
  static const TStandardGroup& StandardGroup(Integer AIdx);

 private:
  TNorvaleGUID FGUID;
  std::string FDescr;
  std::string FFilename;
  rtl::TOwned<TNorvaleAssetsGroupCollection> FGroups;
};

// The packages of an assets manager.
class TNorvaleAssetsPackageCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleAssetsPackageCollection, rtl::TOwnedCollection)
 public:
  explicit TNorvaleAssetsPackageCollection(rtl::TPersistent* AOwner);
  TNorvaleAssetsPackage* Add() { return static_cast<TNorvaleAssetsPackage*>(rtl::TOwnedCollection::Add()); }
  TNorvaleAssetsPackage* Items(int AIndex) const { return ItemAs<TNorvaleAssetsPackage>(AIndex); }
};

// The component that owns the packages (archives come later).
class TNorvaleAssetsManager : public rtl::TComponent {
  NV_CLASS(TNorvaleAssetsManager, rtl::TComponent)
  NV_PUBLISHED_DECL(TNorvaleAssetsManager)
 public:
  explicit TNorvaleAssetsManager(rtl::TComponent* AOwner);
  ~TNorvaleAssetsManager() override;

  TNorvaleAssetsPackageCollection* Packages() const { return FPackages.get(); }
  // Assigns the collection.
  void SetPackages(TNorvaleAssetsPackageCollection* AValue);

  virtual Int64 GetSize() const;
  // A package with that description and its ten groups; nil without collection.
  virtual TNorvaleAssetsPackage* AddEmptyPackage(const std::string& ADescr);
  virtual Integer GetPackageIndex(const TNorvaleGUID& AGUID) const;
  // Exactly that description (case-sensitive); -1 when none.
  virtual Integer GetPackageIndex(const std::string& ADescr) const;
  virtual TNorvaleAssetsPackage* GetPackage(const TNorvaleGUID& AGUID) const;
  virtual TNorvaleAssetsPackage* GetPackage(const std::string& ADescr) const;
  virtual void RemovePackage(const TNorvaleGUID& AGUID);
  virtual void RemovePackage(const std::string& ADescr);
  void ClearPackages();

 private:
  rtl::TOwned<TNorvaleAssetsPackageCollection> FPackages;
};

// Start-up and end of the module: the asset classes enter and leave the class registry, so
// that asset descriptions can name them.
void InitializeAssetsManager();
void FinalizeAssetsManager();

}  // namespace Norvale
