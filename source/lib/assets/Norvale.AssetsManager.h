// Asset packages, their groups and assets.
//
// A package (a collection item) owns ten standard groups, one per kind of asset; a group
// owns its assets by GUID; an asset owns sub-groups of its own. The texture asset holds an
// image by file name and decodes it on first use; texture definitions look texture assets up
// here by group and GUID, through the interfaces of Norvale.DefTypes that the asset classes
// implement and the provider this module registers at start-up.
//
// A package lives in a zip archive reached through an archive reference (Norvale.Utils.Zip):
// one folder per group with "group.json", one folder per asset with "asset.json" and the
// asset's data. Descriptions are JSON in escaped ASCII.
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
#include "Norvale.Utils.Zip.h"

namespace Norvale {

class TNorvaleDialogueSystem;
class TNorvaleInventory;
class TNorvaleSkillSystem;

NV_EXCEPTION(ENorvaleAssetsException, rtl::EAbort)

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
NV_EVENT_INFO(TOnPackageEvent, "TOnPackageEvent")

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
// The entry names of an archive, listed once for a whole package load, and the assets that
// failed to load on the way.
struct TNorvaleArchiveListing {
  explicit TNorvaleArchiveListing(const std::vector<std::string>& ANames);
  bool Contains(const std::string& AName) const;
  std::vector<std::string> Sorted;  // unique names
  std::vector<std::string> Failures;  // "entry: message"
};

class TNorvaleAsset : public rtl::TPersistent, public IDefAsset {
  NV_CLASS(TNorvaleAsset, rtl::TPersistent)
 public:
  using TCtorArgs = std::tuple<TNorvaleAssetsGroup*>;

  // An asset of AGroup (nil: none) with a new GUID; it is not entered in the group.
  explicit TNorvaleAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleAsset() override;

  const TNorvaleGUID& Id() const { return FId; }
  TNorvaleAssetsGroup* Group() const { return FGroup; }
  TNorvaleAssetsGroupCollection* SubGroups() const { return FSubGroups.get(); }
  bool HasGroup() const override { return FGroup != nullptr; }
  const std::string& Filename() const override { return FFilename; }
  // A name whose file-name part is "asset.json" raises ENorvaleAssetsException and changes
  // nothing: the asset's data entry would be its own description.
  void SetFilename(const std::string& AValue);
  // Raises as SetFilename would for AFilename.
  static void CheckFilename(const std::string& AFilename);
  const std::string& Extension() const { return FExtension; }
  void SetExtension(const std::string& AValue) { FExtension = AValue; }
  bool Cached() const override { return FCached; }
  void SetCached(bool AValue) { FCached = AValue; }
  // The asset belongs to no package; the definition that owns it frees it.
  bool IsStandalone() const override { return FIsStandalone; }
  void SetIsStandalone(bool AValue) override { FIsStandalone = AValue; }
  TAssetState State() const { return FState; }

  // The group's index in a package and its name.
  virtual Integer GetGroupId() const { return -1; }
  virtual std::string GetGroupDescr() const { return std::string(); }
  virtual std::vector<std::string> GetSupportedExtensions() const { return {}; }
  // Exact comparison with the supported extensions.
  bool IsExtensionSupported(const std::string& AExt) const;
  // Class-level answers (a class's group index, group name and extensions), read once per
  // class from an instance without group.
  static Integer ClassGroupId(rtl::TClass AClass);
  static std::string ClassGroupDescr(rtl::TClass AClass);
  static bool ClassSupportsExtension(rtl::TClass AClass, const std::string& AExt);
  // The first of the ten standard asset classes (group index order) supporting AExt; nil.
  static rtl::TClass GetSupportedAssetClass(const std::string& AExt);

  // The group's archive path, "/" and the GUID text.
  virtual std::string GetArchivePath() const;
  // APath + "/asset.json".
  static std::string GetAssetJsonPath(const std::string& APath);

  // Writes the description (and, in the kinds, the data) under AGroupPath; saves the group
  // first when its description is missing; then the sub-groups. Nothing without archive.
  virtual void SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath);
  // Reads the asset's data entry under APath (the base class and textures: nothing).
  virtual void LoadDataFromArchive(TNorvaleArchiveReference* AArchive, const std::string& APath);
  // Reads the asset described under APath into AGroup, with its data and its sub-assets.
  // Nil without archive, without description, or for a "Type" that is not a registered
  // asset class. An asset whose GUID the group holds already gives that asset.
  // A sub-asset that fails to load is left out; the others load, then the failure raises.
  static TNorvaleAsset* LoadFromArchive(TNorvaleArchiveReference* AArchive, TNorvaleAssetsGroup* AGroup,
                                        const std::string& APath);
  // As above, with the archive's names from AListing; failing sub-assets are noted there.
  // An asset whose own description or data fails to load is not kept in the group.
  static TNorvaleAsset* LoadFromArchive(TNorvaleArchiveReference* AArchive, TNorvaleAssetsGroup* AGroup,
                                        const std::string& APath, TNorvaleArchiveListing& AListing);
  // Saves the asset into its package's archive (nothing without group or assets manager).
  void UpdateInArchive();

  // Class-level imports: a new asset of AClass in AGroup, entered in its dictionary (no
  // events). The file is opened read-only; a texture is imported without stream (its file
  // is read when needed). A model class reads the definition through the loader registry,
  // which makes the asset ("autocreated asset not found for %s" when it did not).
  static TNorvaleAsset* ClassImportFromFile(rtl::TClass AClass, TNorvaleAssetsGroup* AGroup,
                                            const std::string& AFilename, TAssetImportFlags AFlags);
  static TNorvaleAsset* ClassImportFromStream(rtl::TClass AClass, TNorvaleAssetsGroup* AGroup,
                                              const std::string& AFilename, rtl::TStream* AStream,
                                              TAssetImportFlags AFlags);

  // Opens the file for reading and passes it to ImportFromStream.
  void ImportFromFile(const std::string& AFilename, TAssetImportFlags AFlags) override;
  // AStream may be nil: then only the names are taken.
  void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags) override;

  // The sub-group at AIdx, or with that name; nil when absent.
  TNorvaleAssetsGroup* GetSubGroup(Integer AIdx) const;
  TNorvaleAssetsGroup* GetSubGroup(const std::string& ADescr) const;
  Integer GetSubGroupIndex(const std::string& ADescr) const;
  Integer GetSubGroupIndex(const TNorvaleAssetsGroup* AGroup) const;
  // The sub-group of the class's group name (added with this asset as owner when missing).
  TNorvaleAssetsGroup* AddSubGroup(rtl::TClass AClass);
  void RemoveSubGroup(Integer AIdx);
  void RemoveSubGroup(const std::string& ADescr);
  void ClearSubGroup(Integer AIdx);
  TNorvaleAssetsGroup* GetSubGroupByExtension(const std::string& AExt) const;
  TNorvaleAsset* FindSubAsset(const std::string& AFilename, bool AStrictFilename) const;
  bool SubAssetExists(const std::string& AFilename) const { return FindSubAsset(AFilename, false) != nullptr; }
  TNorvaleAsset* AddSubAssetFromFile(const std::string& AFilename);
  TNorvaleAsset* GetSubAssetFromId(Integer AGroup, const TNorvaleGUID& AId) const;
  TNorvaleAsset* GetSubAssetFromFile(Integer AGroup, const std::string& AFilename);
  TNorvaleAsset* GetSubAssetFromStream(Integer AGroup, const std::string& AFilename, rtl::TStream* AStream);

  // "%s%s (%s)\r\n" (indent, file name, extension), then the sub-groups indented twice as far.
  virtual std::string Log(const std::string& AIndent) const;
  bool ReadingFromArchive() const { return FReadingFromArchive > 0; }

  // The instance size plus two bytes per UTF-16 unit of the file name.
  virtual Int64 GetSize() const;
  // {"Type", "Id", "Version": "1.3", "Filename" (URL-encoded), "Extension"}.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // "Id" is required ("failed to load asset - id not set"); "Filename" URL-decoded,
  // "Extension" as it is.
  void FromJSON(const rtl::TJSONObject* AValue) override;

 protected:
  friend class TNorvaleAssetsGroup;
  void SetId(const TNorvaleGUID& AValue) { FId = AValue; }
  void SetState(TAssetState AValue) { FState = AValue; }
  // The data entry: the asset's archive path, "/" and its file name without folder.
  std::string DataEntryName() const;
  // The entry gets ABytes in one archive operation; should that fail, the old data stays.
  static void WriteEntry(TNorvaleArchiveReference* AArchive, const std::string& AName, const rtl::TBytes& ABytes);
  static rtl::TBytes ReadEntry(TNorvaleArchiveReference* AArchive, const std::string& AName);
  // Saving steps 1 to 4 without the kind's data.
  void SaveDescription(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath);
  // asStoring while a save runs: asStored when it is done, the state before when it fails,
  // asStoring kept on request (a texture whose data the archive holds already).
  class TStoringState {
   public:
    explicit TStoringState(TNorvaleAsset* AAsset) : FAsset(AAsset), FBefore(AAsset->FState) {
      AAsset->FState = TAssetState::asStoring;
    }
    ~TStoringState() {
      if (!FSettled) FAsset->FState = FBefore;
    }
    TStoringState(const TStoringState&) = delete;
    TStoringState& operator=(const TStoringState&) = delete;
    void Done() {
      FAsset->FState = TAssetState::asStored;
      FSettled = true;
    }
    void Keep() { FSettled = true; }

   private:
    TNorvaleAsset* FAsset;
    TAssetState FBefore;
    bool FSettled = false;
  };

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
class TNorvaleTextureAsset : public TNorvaleAsset, public IDefTextureAsset {
  NV_CLASS(TNorvaleTextureAsset, TNorvaleAsset)
 public:
  explicit TNorvaleTextureAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleTextureAsset() override;

  static constexpr Integer GroupId = 1;
  static constexpr const char* GroupDescr = "TEXTURE";
  Integer GetGroupId() const override { return GroupId; }
  std::string GetGroupDescr() const override { return GroupDescr; }
  std::vector<std::string> GetSupportedExtensions() const override;

  const std::string& OriginalFilename() const override { return FOriginalFilename; }
  void SetOriginalFilename(const std::string& AValue) { FOriginalFilename = AValue; }

  // The decoded image, owned by the asset (nil when its file cannot be found: two log lines).
  // The extension is checked first ("AssetsManager.TextureAsset exception - missing file
  // extension `%s`", "... invalid file extension `%s`"); a cached image is returned as it
  // is, else the file (OriginalFilename, else the file name in the current folder) is
  // decoded and cached.
  virtual fmx::TBitmap* Bitmap();
  // The same image with a share of its ownership.
  TSharedBitmap SharedBitmap() override;
  // Takes ABitmap (no copy) as the cached image under AFilename and makes the asset
  // standalone; an empty name raises "AssetsManager.TextureAsset - filename empty".
  void ImportFromCachedBitmap(const std::string& AFilename, const TSharedBitmap& ABitmap) override;
  // An empty name raises "AssetsManager.TextureAsset - filename empty". Records the name as
  // OriginalFilename and its file-name part as Filename; with Cached decodes AStream into the
  // cached image; an asset without group takes the name's extension when it has none.
  void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags) override;

  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(const rtl::TJSONObject* AValue) override;
  // The image in its PNG stream form, written once: an entry already in the archive stays.
  void SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) override;

 protected:
  // The image kept in the package's archive; nil when the archive has none.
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
  // Stores the definition (the previous one is not freed) and links it back to this asset;
  // outside an archive read the asset is saved into its package's archive.
  virtual void SetModel(TModelDef* AValue);

  // An empty name raises "AssetsManager.TextureAsset - filename empty"; the extension must
  // be "." and more ("AssetsManager.TextureAsset exception - invalid file extension"). The
  // loader reads the definition into this asset.
  void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags) override;
  // The definition as NV3 (JSON body) under the data entry; the extension becomes ".nv3".
  void SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) override;
  void LoadDataFromArchive(TNorvaleArchiveReference* AArchive, const std::string& APath) override;
  // Options for this asset's file in its package; the package's user options replace them.
  TNorvaleLoadOptions GetLoadOptions() const;
  Int64 GetSize() const override;

 private:
  TModelDef* FModel = nullptr;
};

// An asset whose data is a block of bytes (the kinds below).
class TNorvaleStreamAsset : public TNorvaleAsset {
  NV_CLASS(TNorvaleStreamAsset, TNorvaleAsset)
 public:
  explicit TNorvaleStreamAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleStreamAsset() override;

  rtl::TMemoryStream* Stream() const { return FStream.get(); }
  // An empty name raises "AssetsManager.AudioAsset - filename empty"; the extension must be
  // "." and more and one of the kind's ("... invalid file extension", "... unsupported file
  // format \"%s\""); the whole stream becomes the asset's bytes.
  void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags) override;
  void SaveToArchive(TNorvaleArchiveReference* AArchive, const std::string& AGroupPath) override;
  void LoadDataFromArchive(TNorvaleArchiveReference* AArchive, const std::string& APath) override;
  Int64 GetSize() const override;

 protected:
  // Called when the bytes are replaced: the kinds drop what they made from the old ones.
  virtual void BytesChanged() {}

 private:
  rtl::TOwned<rtl::TMemoryStream> FStream;
};

#define NV_BYTE_ASSET(NAME, ID, DESCR, ...)                                                  \
  class NAME : public TNorvaleStreamAsset {                                                  \
    NV_CLASS(NAME, TNorvaleStreamAsset)                                                      \
   public:                                                                                   \
    using TNorvaleStreamAsset::TNorvaleStreamAsset;                                          \
    static constexpr Integer GroupId = ID;                                                   \
    static constexpr const char* GroupDescr = DESCR;                                         \
    Integer GetGroupId() const override { return GroupId; }                                  \
    std::string GetGroupDescr() const override { return GroupDescr; }                        \
    std::vector<std::string> GetSupportedExtensions() const override { return {__VA_ARGS__}; } \
  };

NV_BYTE_ASSET(TNorvaleAudioAsset, 2, "AUDIO", ".aiff", ".asf", ".asx", ".dls", ".flac", ".fsb", ".it", ".m3u",
              ".midi", ".mod", ".mp2", ".mp3", ".ogg", ".pls", ".s3m", ".vag", ".wav", ".wax", ".wma", ".xm", ".xma")
NV_BYTE_ASSET(TNorvaleVideoAsset, 3, "VIDEO", ".mp4", ".mpg", ".mpeg")
NV_BYTE_ASSET(TNorvaleMiscAsset, 4, "MISC", ".txt", ".json", ".xml", ".pdf")
NV_BYTE_ASSET(TNorvaleScriptAsset, 7, "SCRIPT", ".pas")
NV_BYTE_ASSET(TNorvalePrefabAsset, 8, "PREFAB", ".prefab", ".prefabz")
#undef NV_BYTE_ASSET

// The gameplay kinds: the component made from the bytes on first request (nil without
// bytes), loaded with its own reader, owned by the asset and freed with it.
class TNorvaleDialogueAsset : public TNorvaleStreamAsset {
  NV_CLASS(TNorvaleDialogueAsset, TNorvaleStreamAsset)
 public:
  explicit TNorvaleDialogueAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleDialogueAsset() override;
  static constexpr Integer GroupId = 5;
  static constexpr const char* GroupDescr = "DIALOGUE";
  Integer GetGroupId() const override { return GroupId; }
  std::string GetGroupDescr() const override { return GroupDescr; }
  std::vector<std::string> GetSupportedExtensions() const override { return {".dlg", ".dia"}; }
  TNorvaleDialogueSystem* DialogueSystem();

 protected:
  void BytesChanged() override;

 private:
  rtl::TOwned<TNorvaleDialogueSystem> FDialogueSystem;
};

class TNorvaleInventoryAsset : public TNorvaleStreamAsset {
  NV_CLASS(TNorvaleInventoryAsset, TNorvaleStreamAsset)
 public:
  explicit TNorvaleInventoryAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleInventoryAsset() override;
  static constexpr Integer GroupId = 6;
  static constexpr const char* GroupDescr = "INVENTORY";
  Integer GetGroupId() const override { return GroupId; }
  std::string GetGroupDescr() const override { return GroupDescr; }
  std::vector<std::string> GetSupportedExtensions() const override { return {".iff"}; }
  TNorvaleInventory* Inventory();

 protected:
  void BytesChanged() override;

 private:
  rtl::TOwned<TNorvaleInventory> FInventory;
};

class TNorvaleSkillsAsset : public TNorvaleStreamAsset {
  NV_CLASS(TNorvaleSkillsAsset, TNorvaleStreamAsset)
 public:
  explicit TNorvaleSkillsAsset(TNorvaleAssetsGroup* AGroup);
  ~TNorvaleSkillsAsset() override;
  static constexpr Integer GroupId = 9;
  static constexpr const char* GroupDescr = "SKILLS";
  Integer GetGroupId() const override { return GroupId; }
  std::string GetGroupDescr() const override { return GroupDescr; }
  std::vector<std::string> GetSupportedExtensions() const override { return {".ssf"}; }
  TNorvaleSkillSystem* SkillSystem();

 protected:
  void BytesChanged() override;

 private:
  rtl::TOwned<TNorvaleSkillSystem> FSkillSystem;
};

// The assets of one kind, by GUID. The group owns its assets: whenever one leaves it, the
// package hears AssetRemove before (the asset) and after (nil), and the asset is freed.
// Published: DisplayName and AssetClassName, so that a package's groups come back from a
// form description.
class TNorvaleAssetsGroup : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleAssetsGroup, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleAssetsGroup)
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
  // Frees every asset (between GroupClear and AssetClear events); with ADeleteInArchive and
  // an archive held by the package, their entries and the group's description go too.
  void Clear(bool ADeleteInArchive = false);

  // The found asset, else one imported by the group's class between AssetAdd events (nil
  // without class).
  TNorvaleAsset* GetAssetFromFile(const std::string& AFilename, bool AStrictFilename);
  TNorvaleAsset* GetAssetFromStream(const std::string& AFilename, rtl::TStream* AStream, bool AStrictFilename);

  // The simple class name of the asset class (a standard group without one takes its
  // index's class; else "TNorvaleAsset"). Setting looks the name up in the class registry:
  // unknown names change nothing, a class outside the asset classes sets TNorvaleAsset.
  std::string AssetClassName();
  void SetAssetClassName(const std::string& AValue);

  // {"Id", "Descr", "Version": "1.3", "AssetClass"}.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const;
  // "Id" is required ("failed to read group from json - missing \"Id\" field"); "Descr" names.
  void FromJSON(const rtl::TJSONObject* AValue);
  static std::string GetGroupJsonPath(const std::string& APath);
  // The description (with "path"), then every asset.
  void SaveToArchive(TNorvaleArchiveReference* AArchive);
  // A group made in ACollection from the description under APath; nil without one, or
  // when "AssetClass" names no registered asset class.
  static TNorvaleAssetsGroup* LoadFromArchive(rtl::TCollection* ACollection, TNorvaleArchiveReference* AArchive,
                                              const std::string& APath);
  // Copies name and asset class from a group and empties the assets.
  void Assign(rtl::TPersistent* ASource) override;
  std::string Log(const std::string& AIndent);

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
  // The archive the package holds; nil.
  TNorvaleArchiveReference* HeldArchive() const;

  std::string FDescr;
  rtl::TClass FAssetClass = nullptr;
  TAssets FAssets;
};

class TNorvaleAssetsManager;

// One package: ten standard groups (index 1 holds the textures), a GUID and a description.
// Published: Groups, Filename, OnModifyBefore, OnModifyAfter and OnModify (a second name for
// OnModifyAfter that is not stored).
class TNorvaleAssetsPackage : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleAssetsPackage, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleAssetsPackage)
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
  // Stores the name; expands its macros, resolves a relative folder against the program's,
  // probes the folder ("Failed to read/write package - missing write-access in folder: ",
  // the name cleared) and loads the archive (a missing file becomes an empty archive).
  // While a form description is read into the manager only the name is stored: the
  // manager's Loaded does the rest.
  void SetFilename(const std::string& AValue);
  TNorvaleAssetsGroupCollection* Groups() const { return FGroups.get(); }
  // Assigns the collection between two GroupAssign events.
  void SetGroups(TNorvaleAssetsGroupCollection* AValue);

  // The held archive reference; else one for the expanded file name, or in memory under
  // the description, which is then held.
  TNorvaleArchiveReference* Archive();
  bool HasArchive() const { return FArchive != nullptr; }
  // Gives the archive reference back.
  void Close();

  void LoadFromFile(const std::string& AFilename);
  void LoadFromStream(rtl::TStream* AStream);
  // Every group into the held archive, then the archive copied; nothing without archive.
  void SaveToFile(const std::string& AFilename, bool AAutoReopen = false);
  void SaveToStream(rtl::TStream& AStream);
  // Sets the file name again (which reloads); nothing without one.
  void Refresh();
  // PackageClear before and after; with ADeleteInArchive the held archive loses every entry.
  void Clear(bool ADeleteInArchive);
  void Delete() { Clear(true); }
  void Assign(rtl::TPersistent* ASource) override;

  void SetUserLoadOptions(const TNorvaleLoadOptions& AOpts);
  void UnsetUserLoadOptions();
  bool UserLoadOptionsActive() const { return FUserOptionsSet; }
  const TNorvaleLoadOptions& UserLoadOptions() const { return FUserOptions; }

  // "%s (%s)\r\n" (description, file name), then every group indented by four blanks.
  std::string Log();

  // Expands every known "{MACRO}" to its folder (with a trailing "/") and turns "\" into "/".
  static std::string ExpandPackagePath(const std::string& AFilename);
  // The folder of a macro (compared upper-cased); anything else comes back unchanged.
  static std::string ExpandPackagePathMacro(const std::string& AMacro);
  // A new "chk.tmp" can be made in the folder (it is removed again).
  static bool HasFolderWriteAccess(const std::string& AFolder);
  // The expanded name, a relative folder resolved against the program's folder.
  static std::string ResolvePackagePath(const std::string& AFilename);

  TOnPackageEvent OnModifyBefore;
  TOnPackageEvent OnModifyAfter;

  // PackageInitialize before and after; adds the missing standard groups in their order.
  void Initialize();
  // The standard group of an index 0..9 (GroupAdd before; after only when it was added).
  TNorvaleAssetsGroup* AddStandardGroup(Integer AIdx);
  // The group of the class's group name, added when missing.
  TNorvaleAssetsGroup* AddGroup(rtl::TClass AClass);
  void RemoveGroup(Integer AIdx);
  void RemoveGroup(const std::string& ADescr);
  void ClearGroup(Integer AIdx, bool ADeleteInArchive);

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
  // "GROUP/{GUID}/asset.json", nested as "GROUP/{A}/SUB/{B}/asset.json"; nil when it names
  // none (fewer than three parts, no group, no GUID).
  TNorvaleAsset* FindAssetByArchivePath(const std::string& APath) const;
  TNorvaleAsset* FindAssetByPathParts(const rtl::TObject* AOwner, const std::vector<std::string>& AParts) const;
  // Imported into the first group supporting the extension (a standard group is added when
  // none does).
  TNorvaleAsset* AddAssetFromFile(const std::string& AFilename);
  // Found or imported through the group of that index ("invalid group name \"%d\" for asset
  // \"%s\""); a standard index whose group carries another name goes by the names.
  TNorvaleAsset* GetAssetFromFile(Integer AGroup, const std::string& AFilename);
  TNorvaleAsset* GetAssetFromFile(const std::string& AGroupName, const std::string& AFilename);
  TNorvaleAsset* GetOwnerAssetFromFile(TNorvaleAsset* AOwner, Integer AGroup, const std::string& AFilename);
  TNorvaleAsset* GetAssetFromStream(Integer AGroup, const std::string& AFilename, rtl::TStream* AStream);
  TNorvaleAsset* GetOwnerAssetFromStream(TNorvaleAsset* AOwner, Integer AGroup, rtl::TStream* AStream,
                                         const std::string& AFilename);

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
  // Fills the groups from the archive's entries; the entries of assets that failed to load,
  // with the reasons.
  std::vector<std::string> LoadGroupsFromArchive();
  // Acquires the reference through AAcquire and reads it; PackageLoad around.
  template <class F>
  void LoadWith(const std::string& AWhere, F&& AAcquire);

  TNorvaleArchiveReference* FArchive = nullptr;
  TNorvaleGUID FGUID;
  std::string FDescr;
  std::string FFilename;
  rtl::TOwned<TNorvaleAssetsGroupCollection> FGroups;
  bool FUserOptionsSet = false;
  TNorvaleLoadOptions FUserOptions;
};

// The packages of an assets manager.
class TNorvaleAssetsPackageCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleAssetsPackageCollection, rtl::TOwnedCollection)
 public:
  explicit TNorvaleAssetsPackageCollection(rtl::TPersistent* AOwner);
  TNorvaleAssetsPackage* Add() { return static_cast<TNorvaleAssetsPackage*>(rtl::TOwnedCollection::Add()); }
  TNorvaleAssetsPackage* Items(int AIndex) const { return ItemAs<TNorvaleAssetsPackage>(AIndex); }
};

// The component that owns the packages and the registry of their archive references.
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
  // A package named after the file (without folder) loaded from it. When the load raises
  // (also when only some assets failed), the package is removed again before the error
  // goes on.
  virtual TNorvaleAssetsPackage* LoadPackageFromFile(const std::string& AFilename);
  void ClearPackages();
  // Refreshes every package.
  void Refresh();
  TNorvaleArchiveReferences* ArchiveReferences() const { return FArchiveReferences.get(); }
  // After a form description: every package with a file name loads it (each is tried); the
  // first failure is raised as EReadError naming the package.
  void Loaded() override;

  // How a designing manager runs a package load: the progress window showing AText, unless
  // a runner is set (tests, tools).
  using TDesignLoadRunner = std::function<void(const std::string& AText, const std::function<void()>& AProc)>;
  static void SetDesignLoadRunner(TDesignLoadRunner ARunner);
  static void RunDesignLoad(const std::string& AText, const std::function<void()>& AProc);

 private:
  rtl::TOwned<TNorvaleArchiveReferences> FArchiveReferences;
  rtl::TOwned<TNorvaleAssetsPackageCollection> FPackages;
};

// Start-up and end of the module: the asset classes and the manager enter and leave the class
// registry, so that asset descriptions and form descriptions can name them.
void InitializeAssetsManager();
void FinalizeAssetsManager();

}  // namespace Norvale

// Defined with the provider the definitions reach texture assets through. A program that
// links the assets library names it as undefined, so that the linker keeps the object file
// and its start-up registration even when nothing else in the program uses it.
extern "C" const int NorvaleAssetsLinked;
