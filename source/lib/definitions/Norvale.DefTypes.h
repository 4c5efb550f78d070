// Model definitions: the tree of definition objects that describes a loaded model, each with
// its JSON form.
//
// Built so far: the definition base (TCustomDef with its JSON reading rules, the property
// values of TProperties with their "RecordType" form, the GUID record), the shader,
// behaviour, extension and metadata definitions, the material, texture and sampler
// definitions, the bitmap cache, the scene-graph nodes (TTransformDef), mesh data, meshes,
// vertex groups and mesh instances, the vertex cache with the vertex identity, and of the
// model definition the parts these use (its material dictionary, behaviours, metadata,
// texture-asset registry, package, search by identifier and late resolution).
//
// JSON conventions: every definition is one object that begins with "Type" (the qualified
// class name) and "Id"; members are looked up by exact name and the first of a name wins; a
// missing member or one of the wrong JSON type gives the stated default. Floats are written
// with a decimal point in every number (2.0, 1.0E-5), so that a value read back is a float
// again. ToJSON hands the caller a new object it owns.
//
// Ownership: a definition owns its child definitions. The model's material dictionary owns
// its materials, except sub-materials of a layered material, which their parent frees; a
// material leaves the dictionary when it is freed. Texture assets are never freed by texture
// definitions that registered them with a model: the model frees the standalone ones.
// Bitmaps that cache entries and texture assets share are reference counted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.Types.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Utils.Geometry.h"
#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "fmx/IntRect.h"
#include "fmx/MeshData.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Guid.h"
#include "rtl/Json.h"
#include "rtl/Streams.h"
#include "rtl/Objects.h"
#include "rtl/StringList.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"
#include "rtl/Value.h"

namespace Norvale {

using rtl::Cardinal;
using rtl::SmallInt;
using rtl::UInt64;
using rtl::Word;

class TModelDef;
class TMaterialDef;
class TTextureDef;
class TBehaviourDef;

// A bitmap shared by the texture assets and the bitmap-cache entries that use it.
using TSharedBitmap = std::shared_ptr<fmx::TBitmap>;
// Takes ownership of ABitmap (nil gives an empty pointer).
TSharedBitmap MakeSharedBitmap(fmx::TBitmap* ABitmap);

// --- Identifiers -----------------------------------------------------------------------------

enum class TEndian : std::uint8_t { Little, Big };

// The 16-byte GUID record of asset and behaviour identities: the runtime's TGUID with the
// engine's constructors. Text form: 38 characters, braced, upper-case hexadecimal.
struct TNorvaleGUID : rtl::TGUID {
  TNorvaleGUID() = default;
  TNorvaleGUID(const rtl::TGUID& AGuid) : rtl::TGUID(AGuid) {}

  // Copies 16 bytes; big-endian data has D1, D2 and D3 byte-swapped (D4 is copied as is).
  static TNorvaleGUID Create(const void* AData, bool ABigEndian);
  // Needs at least AStartIndex + 16 bytes, else EArgumentException
  // "Byte-Array für GUID muss genau 16 Byte lang sein".
  static TNorvaleGUID Create(const rtl::TBytes& ABytes, Integer AStartIndex, TEndian AEndian);
  static TNorvaleGUID Create(const rtl::TBytes& ABytes, TEndian AEndian = TEndian::Little);
  static TNorvaleGUID Create(const void* AData, TEndian AEndian);
  // AD must hold exactly 8 bytes, else the same message with 8.
  static TNorvaleGUID Create(Cardinal AA, Word AB, Word AC, const rtl::TBytes& AD);
  static TNorvaleGUID Create(Integer AA, SmallInt AB, SmallInt AC, Byte AD, Byte AE, Byte AF, Byte AG, Byte AH,
                             Byte AI, Byte AJ, Byte AK);
  static TNorvaleGUID Create(Cardinal AA, Word AB, Word AC, Byte AD, Byte AE, Byte AF, Byte AG, Byte AH, Byte AI,
                             Byte AJ, Byte AK);
  // StringToGUID of the text.
  static TNorvaleGUID Create(std::string_view AText);
  static TNorvaleGUID Empty() { return TNorvaleGUID(); }
  // A new random GUID; a failing system source raises EOSError.
  static TNorvaleGUID NewGuid();

  // D1, D2 and D3 byte-swapped for Big.
  rtl::TBytes ToByteArray(TEndian AEndian = TEndian::Little) const;
};

static_assert(sizeof(TNorvaleGUID) == 16, "TNorvaleGUID must keep the 16-byte layout");

struct TNorvaleGUIDHash {
  std::size_t operator()(const TNorvaleGUID& AGuid) const noexcept { return std::hash<rtl::TGUID>()(AGuid); }
};

// Fills AGUID with a new random GUID; 0 for success.
Integer CreateGUID(TNorvaleGUID& AGUID);
bool IsEqualGUID(const TNorvaleGUID& A, const TNorvaleGUID& B);
std::string GUIDToString(const TNorvaleGUID& AGUID);
// Exactly the 38-character braced form, digits of either case; else EConvertError.
TNorvaleGUID StringToGUID(std::string_view AText);

// A uniform of a uniform block, carried as a property value.
struct TUBOUniformDef {
  std::string Name;
  Integer DataType = 0;
  Integer Layout = 0;
  Integer ArrayLength = 0;
  std::string ValueAsString;
  bool operator==(const TUBOUniformDef&) const = default;
};
NV_RECORD_INFO(TUBOUniformDef, "TUBOUniformDef")

// --- JSON value helpers ------------------------------------------------------------------------

// A JSON number for a float that always carries a decimal point ("2.0", "1.0E-5"), with as
// many digits as reading it back as the same double needs.
rtl::TJSONNumber* FloatToJSONNumber(double AValue);
// 2.5 -> 2, 3.5 -> 4 (a number text with "." or "," is rounded half to even); an integer
// text outside the 32-bit range raises EConvertError.
Integer JSONNumberToInt(const rtl::TJSONNumber* AValue);
// A property value as a new JSON value: integers up to 32 bits as signed 32-bit numbers,
// 64-bit integers, floats, Booleans, enumeration names, strings, the supported records as
// {"RecordType", "Value"} (TUBOUniformDef with its five members), anything else as text.
rtl::TOwned<rtl::TJSONValue> RttiValueToJSON(const rtl::TValue& AValue);

// --- TCustomDef --------------------------------------------------------------------------------

// In a definition class: the size of its instances, for GetSize.
#define NV_DEF_INSTANCE_SIZE(Cls)                                                  \
 protected:                                                                        \
  Int64 InstanceSize() const override { return static_cast<Int64>(sizeof(Cls)); } \
                                                                                   \
 private:

class TCustomDef : public rtl::TObject {
  NV_CLASS(TCustomDef, rtl::TObject)
 public:
  TCustomDef() = default;
  TCustomDef(const TCustomDef&) = delete;
  TCustomDef& operator=(const TCustomDef&) = delete;

  const std::string& Id() const { return FId; }
  void SetId(const std::string& AValue) { FId = AValue; }

  // The memory estimate: the instance size plus 2 bytes per UTF-16 unit of Id.
  virtual Int64 GetSize() const;
  // The asset package the definition's assets live in; the base raises
  // "TODO: override TCustomDef.GetAssetsPackage() in <class>".
  virtual rtl::TObject* GetAssetsPackage() const;
  // {"Type": qualified class name, "Id": Id}; derived classes add their members behind.
  virtual rtl::TOwned<rtl::TJSONObject> ToJSON() const;
  // Reads "Id" (the current Id is the default). AModel is the model being read (may be nil).
  virtual void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue);
  // The pass after a whole document was read; True when resolved. The base does nothing.
  virtual bool LateResolveFromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue);

  // A property value from JSON: numbers with ".", ",", "e" or "E" as Double, other numbers
  // as Integer (EConvertError outside 32 bits), Booleans, the record form of RttiValueToJSON,
  // arrays and other objects as their JSON text, strings (null as "null") as strings.
  static rtl::TValue JSONToRttiValue(const rtl::TJSONValue* AJSON);

 protected:
  // The size of the object's class.
  virtual Int64 InstanceSize() const { return static_cast<Int64>(sizeof(TCustomDef)); }

  // The reading rules shared by every definition. AValue may be nil (every member absent).
  static std::string ReadJSONText(const rtl::TJSONObject* AValue, std::string_view AName,
                                  const std::string& ADefault);
  static std::string ReadJSONString(const rtl::TJSONObject* AValue, std::string_view AName,
                                    const std::string& ADefault);
  static double ReadJSONFloat(const rtl::TJSONObject* AValue, std::string_view AName, double ADefault);
  // For Single fields: a number beyond the Single range raises EConvertError naming the member,
  // as do the point, matrix and colour readers for such a number in their text.
  static Single ReadJSONSingle(const rtl::TJSONObject* AValue, std::string_view AName, Single ADefault);
  static Integer ReadJSONInteger(const rtl::TJSONObject* AValue, std::string_view AName, Integer ADefault);
  static bool ReadJSONBoolean(const rtl::TJSONObject* AValue, std::string_view AName, bool ADefault);
  static fmx::TPoint3D ReadJSONPoint3D(const rtl::TJSONObject* AValue, std::string_view AName,
                                       const fmx::TPoint3D& ADefault);
  static fmx::TMatrix3D ReadJSONMatrix3D(const rtl::TJSONObject* AValue, std::string_view AName,
                                         const fmx::TMatrix3D& ADefault);
  static fmx::TAlphaColorF ReadJSONColorF(const rtl::TJSONObject* AValue, std::string_view AName,
                                          const fmx::TAlphaColorF& ADefault);
  static TNorvaleGUID ReadJSONGUID(const rtl::TJSONObject* AValue, std::string_view AName,
                                   const TNorvaleGUID& ADefault);
  static bool HasJSONKey(const rtl::TJSONObject* AValue, std::string_view AName);
  static bool IsJSONValueOf(const rtl::TJSONObject* AValue, std::string_view AName, rtl::TClass AClass);
  // The last member of a name (objects that carry "Type" twice keep their own value last).
  static rtl::TJSONValue* LastJSONValue(const rtl::TJSONObject* AValue, std::string_view AName);
  // The value of the first member of a name when it is an instance of T, else nil.
  template <class T>
  static T* JSONValueAs(const rtl::TJSONObject* AValue, std::string_view AName) {
    return AValue ? dynamic_cast<T*>(AValue->GetValue(AName)) : nullptr;
  }

 private:
  std::string FId;
};

// A definition that points at another definition: its Id is the Id of the one it refers to.
template <class T>
class TRefDef : public TCustomDef {
 public:
  T* Reference() const { return FReference; }
  void SetReference(T* AValue) { FReference = AValue; }

 protected:
  T* FReference = nullptr;
};

// --- Property bag ----------------------------------------------------------------------------

// Name-to-value properties of nodes, behaviours and extensions, in insertion order.
class TProperties : public rtl::TDictionary<std::string, rtl::TValue> {
 public:
  // The instance size plus 32 per entry.
  Int64 GetSize() const;
  // Adds "Properties": [{"Name", "Value"}, ...] to AJSON.
  void ToJSON(rtl::TJSONObject* AJSON) const;
  // Replaces the entries with those of AValue's "Properties" array; a repeated name raises
  // the dictionary's duplicate error.
  void FromJSON(const rtl::TJSONObject* AValue);
};

// --- Shaders, behaviours, extensions, metadata ----------------------------------------------

enum class TShaderLanguage : std::uint8_t { GLSL, HLSL, MSL };

class TShaderDef : public TCustomDef {
  NV_CLASS(TShaderDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TShaderDef)
 public:
  TShaderDef();
  ~TShaderDef() override;

  TContextShaderKindEx Kind() const { return FKind; }
  void SetKind(TContextShaderKindEx AValue) { FKind = AValue; }
  TShaderLanguage Language() const { return FLanguage; }
  void SetLanguage(TShaderLanguage AValue) { FLanguage = AValue; }
  rtl::TStringList* SourceCode() const { return FSourceCode.get(); }
  // Copies the lines.
  void SetSourceCode(const rtl::TStrings* AValue);

  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  TContextShaderKindEx FKind = TContextShaderKindEx::VertexShader;
  TShaderLanguage FLanguage = TShaderLanguage::GLSL;
  rtl::TOwned<rtl::TStringList> FSourceCode;
};

// A behaviour of the model, named by a new GUID text when it is made.
class TBehaviourDef : public TCustomDef {
  NV_CLASS(TBehaviourDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TBehaviourDef)
 public:
  TBehaviourDef();

  const std::string& PrefabClass() const { return FPrefabClass; }
  void SetPrefabClass(const std::string& AValue) { FPrefabClass = AValue; }
  TProperties& Properties() { return FProperties; }
  const TProperties& Properties() const { return FProperties; }

  // After the base members: a second "Type" with the bare class name, "PrefabClass", then
  // "Properties".
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  std::string FPrefabClass;
  TProperties FProperties;
};

class TMaterialBehaviourDef : public TBehaviourDef {
  NV_CLASS(TMaterialBehaviourDef, TBehaviourDef)
  NV_DEF_INSTANCE_SIZE(TMaterialBehaviourDef)
 public:
  TMaterialBehaviourDef() = default;
};

// A material's reference to a behaviour of the model, found by the reference's own Id.
class TBehaviourRefDef : public TRefDef<TBehaviourDef> {
  NV_CLASS(TBehaviourRefDef, TRefDef<TBehaviourDef>)
  NV_DEF_INSTANCE_SIZE(TBehaviourRefDef)
 public:
  TBehaviourRefDef() = default;

  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(const std::string& AValue) { FDisplayName = AValue; }

  // "Name", then "Reference" (the behaviour's Id) when set; "Reference" is never read back.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
  bool LateResolveFromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  std::string FDisplayName;
};

class TExtensionDef : public TCustomDef {
  NV_CLASS(TExtensionDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TExtensionDef)
 public:
  TExtensionDef() = default;
  explicit TExtensionDef(const std::string& AId) { SetId(AId); }

  TProperties& Properties() { return FProperties; }
  const TProperties& Properties() const { return FProperties; }

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  TProperties FProperties;
};

class TExtensionDefList : public rtl::TObjectList<TExtensionDef> {
 public:
  // The first extension with that Id, else nil.
  TExtensionDef* FindExtensionById(const std::string& AId) const;
};

// Tags of metadata: integers (kept as 64 bits), strings, floats and Booleans.
class TMetaDef : public TCustomDef {
  NV_CLASS(TMetaDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TMetaDef)
 public:
  TMetaDef() = default;

  const rtl::TDictionary<std::string, rtl::TValue>& Tags() const { return FTags; }
  void Clear() { FTags.Clear(); }
  // The tag's value, or the empty value.
  rtl::TValue GetTag(const std::string& AIndex) const;
  // Raises "TMetaDef.SetTag(): invalid meta tag type - only string, int, float and bool
  // allowed" for a value of any other kind (the empty value too).
  void SetTag(const std::string& AIndex, const rtl::TValue& AValue);
  std::string GetTagAsString(const std::string& AIndex) const { return GetTag(AIndex).AsString(); }
  Int64 GetTagAsInt(const std::string& AIndex) const { return GetTag(AIndex).AsInt64(); }
  double GetTagAsFloat(const std::string& AIndex) const { return GetTag(AIndex).AsExtended(); }
  bool GetTagAsBool(const std::string& AIndex) const { return GetTag(AIndex).AsBoolean(); }
  void SetTagAsString(const std::string& AIndex, const std::string& AValue) { SetTag(AIndex, rtl::TValue::From(AValue)); }
  void SetTagAsInt(const std::string& AIndex, Int64 AValue) { SetTag(AIndex, rtl::TValue::From(AValue)); }
  void SetTagAsFloat(const std::string& AIndex, double AValue) { SetTag(AIndex, rtl::TValue::From(AValue)); }
  void SetTagAsBool(const std::string& AIndex, bool AValue) { SetTag(AIndex, rtl::TValue::From(AValue)); }

  // The base members, then one member per tag in order.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // Every member becomes a tag ("Type" and "Id" too): numbers with ".", ",", "e" or "E" as
  // Double, other numbers as Int64, Booleans, strings; null, arrays and objects are skipped.
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  rtl::TDictionary<std::string, rtl::TValue> FTags;
};

class TModelMetaDef : public TMetaDef {
  NV_CLASS(TModelMetaDef, TMetaDef)
  NV_DEF_INSTANCE_SIZE(TModelMetaDef)
 public:
  TModelMetaDef() = default;

  std::string Title() const { return GetTagAsString("Title"); }
  void SetTitle(const std::string& AValue) { SetTagAsString("Title", AValue); }
  std::string Descr() const { return GetTagAsString("Descr"); }
  void SetDescr(const std::string& AValue) { SetTagAsString("Descr", AValue); }
  std::string Author() const { return GetTagAsString("Author"); }
  void SetAuthor(const std::string& AValue) { SetTagAsString("Author", AValue); }
  std::string License() const { return GetTagAsString("License"); }
  void SetLicense(const std::string& AValue) { SetTagAsString("License", AValue); }
  Int64 Polygons() const { return GetTagAsInt("Polygons"); }
  void SetPolygons(Int64 AValue) { SetTagAsInt("Polygons", AValue); }
  Int64 Vertices() const { return GetTagAsInt("Vertices"); }
  void SetVertices(Int64 AValue) { SetTagAsInt("Vertices", AValue); }
  bool MobileSuitable() const { return GetTagAsBool("MobileSuitable"); }
  void SetMobileSuitable(bool AValue) { SetTagAsBool("MobileSuitable", AValue); }
};

// --- Textures and samplers ---------------------------------------------------------------------

// The colour channel a texture feeds. Ordinals read from a document are kept as they are
// read; consumers treat a value outside the list as Diffuse.
enum class TColorChannelDef : std::int32_t {
  Diffuse,
  Ambient,
  Emissive,
  Specular,
  Normal,
  Opacity,
  Reflection,
  Refraction,
  Environment,
  Lightmap,
  Displacement,
  Metalness,
  Roughness,
  AO,
  HeightMap,
  POM,
  Depth,
  UserSpecific
};

// The GPU sampler state of a texture.
class TSamplerDef : public TCustomDef {
  NV_CLASS(TSamplerDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TSamplerDef)
 public:
  TSamplerDef() = default;

  TNorvaleTextureKind TextureKind() const { return FTextureKind; }
  void SetTextureKind(TNorvaleTextureKind AValue) { FTextureKind = AValue; }
  TPixelFormatEx InternalFormat() const { return FInternalFormat; }
  void SetInternalFormat(TPixelFormatEx AValue) { FInternalFormat = AValue; }
  TPixelFormatEx Format() const { return FFormat; }
  void SetFormat(TPixelFormatEx AValue) { FFormat = AValue; }
  TNorvaleTextureDataType DataType() const { return FDataType; }
  void SetDataType(TNorvaleTextureDataType AValue) { FDataType = AValue; }
  const fmx::TAlphaColorF& BorderColor() const { return FBorderColor; }
  void SetBorderColor(const fmx::TAlphaColorF& AValue) { FBorderColor = AValue; }
  fmx::TTextureFilter MinFilter() const { return FMinFilter; }
  void SetMinFilter(fmx::TTextureFilter AValue) { FMinFilter = AValue; }
  fmx::TTextureFilter MagFilter() const { return FMagFilter; }
  void SetMagFilter(fmx::TTextureFilter AValue) { FMagFilter = AValue; }
  TNorvaleTextureWrap WrapS() const { return FWrapS; }
  void SetWrapS(TNorvaleTextureWrap AValue) { FWrapS = AValue; }
  TNorvaleTextureWrap WrapT() const { return FWrapT; }
  void SetWrapT(TNorvaleTextureWrap AValue) { FWrapT = AValue; }
  TNorvaleTextureWrap WrapR() const { return FWrapR; }
  void SetWrapR(TNorvaleTextureWrap AValue) { FWrapR = AValue; }

  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  TNorvaleTextureKind FTextureKind = TNorvaleTextureKind::Texture2D;
  TPixelFormatEx FInternalFormat = TPixelFormatEx::RGBA8;
  TPixelFormatEx FFormat = TPixelFormatEx::BGRA;
  TNorvaleTextureDataType FDataType = TNorvaleTextureDataType::dtUnsignedByte;
  fmx::TAlphaColorF FBorderColor;
  fmx::TTextureFilter FMinFilter = fmx::TTextureFilter::Linear;
  fmx::TTextureFilter FMagFilter = fmx::TTextureFilter::Linear;
  TNorvaleTextureWrap FWrapS = TNorvaleTextureWrap::ClampToEdge;
  TNorvaleTextureWrap FWrapT = TNorvaleTextureWrap::ClampToEdge;
  TNorvaleTextureWrap FWrapR = TNorvaleTextureWrap::ClampToEdge;
};

// --- Texture assets ------------------------------------------------------------------------------
//
// The asset classes live in the assets library, which stands above the definitions. The
// definitions hold assets as rtl::TObject* and reach them only through the two interfaces
// below, which the asset classes implement (a dynamic_cast from the object finds them), and
// through the provider that the assets library registers at start-up. A program without it
// reads no texture asset from a document and makes none for a bitmap cache.

// How an asset takes in a file: the name kept exactly as given; the data decoded at once.
enum class TAssetImportFlag : std::uint8_t { StrictFileName, Cached };
using TAssetImportFlags = rtl::TSet<TAssetImportFlag>;

// What a definition asks of any asset it holds.
class IDefAsset {
 public:
  // The asset belongs to no package; the definition or model that owns it frees it.
  virtual bool IsStandalone() const = 0;
  virtual void SetIsStandalone(bool AValue) = 0;
  // The asset is in a group, which owns it.
  virtual bool HasGroup() const = 0;
  virtual const std::string& Filename() const = 0;
  virtual bool Cached() const = 0;
  virtual rtl::TOwned<rtl::TJSONObject> ToJSON() const = 0;
  virtual void FromJSON(const rtl::TJSONObject* AValue) = 0;
  virtual void ImportFromFile(const std::string& AFilename, TAssetImportFlags AFlags) = 0;
  // AStream may be nil: then only the names are taken.
  virtual void ImportFromStream(const std::string& AFilename, rtl::TStream* AStream, TAssetImportFlags AFlags) = 0;

 protected:
  ~IDefAsset() = default;
};

// What a definition asks of a texture asset besides.
class IDefTextureAsset {
 public:
  virtual const std::string& OriginalFilename() const = 0;
  // The decoded image, shared with the asset.
  virtual TSharedBitmap SharedBitmap() = 0;
  // Takes ABitmap as the asset's image under AFilename and makes the asset standalone.
  virtual void ImportFromCachedBitmap(const std::string& AFilename, const TSharedBitmap& ABitmap) = 0;

 protected:
  ~IDefTextureAsset() = default;
};

// What needs the asset classes themselves. Packages and owner assets are passed as objects;
// anything that is not one counts as none.
class IDefTextureAssetProvider {
 public:
  // A new texture asset in no group, owned by the caller; it implements both interfaces.
  virtual rtl::TOwned<rtl::TObject> NewTextureAsset() const = 0;
  // AType (a document's "Asset" "Type") names the texture asset class.
  virtual bool IsTextureAssetType(const std::string& AType) const = 0;
  // The texture asset with that GUID: in AOwner's texture sub-group when AOwner is an asset,
  // else in APackage's texture group. Nil when APackage is no package or the group holds none;
  // a missing group raises.
  virtual rtl::TObject* FindTextureAsset(rtl::TObject* APackage, rtl::TObject* AOwner,
                                         const TNorvaleGUID& AId) const = 0;
  // A new empty asset with that GUID entered in the same group (an IDefAsset of the group's
  // class). Nil when APackage is no package, the group is missing or makes no asset.
  virtual rtl::TObject* AddTextureAsset(rtl::TObject* APackage, rtl::TObject* AOwner,
                                        const TNorvaleGUID& AId) const = 0;

 protected:
  ~IDefTextureAssetProvider() = default;
};

// Installs AProvider (at start-up, or nil in a test) and returns the one replaced.
const IDefTextureAssetProvider* SetDefTextureAssetProvider(const IDefTextureAssetProvider* AProvider);
// Nil while no assets library registered one.
const IDefTextureAssetProvider* DefTextureAssetProvider();

// One texture slot of a material: channel, flips, tiling, shader stage, sampler and the
// texture asset (an IDefTextureAsset) that supplies the pixels.
class TTextureDef : public TCustomDef {
  NV_CLASS(TTextureDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TTextureDef)
 public:
  // The asset is stored before the ownership flag is set, so it is never marked standalone
  // here.
  TTextureDef(TMaterialDef* AMaterial, TColorChannelDef AChannel, rtl::TObject* AAsset, bool AIsAssetOwner);
  ~TTextureDef() override;

  TTextureFlippings FlipState() const { return FFlipState; }
  TMaterialDef* Material() const { return FMaterial; }
  TColorChannelDef Channel() const { return FChannel; }
  void SetChannel(TColorChannelDef AValue) { FChannel = AValue; }
  TSamplerDef* Sampler() const { return FSampler.get(); }
  bool IsAssetOwner() const { return FIsAssetOwner; }
  void SetIsAssetOwner(bool AValue) { FIsAssetOwner = AValue; }
  rtl::TObject* AssetRef() const { return FAssetRef; }
  // Stores the asset; with a material that has a model, marks it standalone when this
  // definition owns it and registers it with the model. Nil only clears the field.
  void SetAssetRef(rtl::TObject* AValue);
  TTextureFlippings Flipping() const { return FFlipping; }
  void SetFlipping(TTextureFlippings AValue) { FFlipping = AValue; }
  const fmx::TPointF& Tiling() const { return FTiling; }
  void SetTiling(const fmx::TPointF& AValue) { FTiling = AValue; }
  bool IsDynamic() const { return FIsDynamic; }
  void SetIsDynamic(bool AValue) { FIsDynamic = AValue; }
  bool IgnoreInArray() const { return FIgnoreInArray; }
  void SetIgnoreInArray(bool AValue) { FIgnoreInArray = AValue; }
  fmx::TContextShaderKind Destination() const { return FDestination; }
  void SetDestination(fmx::TContextShaderKind AValue) { FDestination = AValue; }
  TExtensionDefList* Extensions() const { return FExtensions.get(); }
  TNorvaleTextureWrap WrapS() const { return FSampler->WrapS(); }
  void SetWrapS(TNorvaleTextureWrap AValue) { FSampler->SetWrapS(AValue); }
  TNorvaleTextureWrap WrapT() const { return FSampler->WrapT(); }
  void SetWrapT(TNorvaleTextureWrap AValue) { FSampler->SetWrapT(AValue); }
  TNorvaleTextureWrap WrapR() const { return FSampler->WrapR(); }
  void SetWrapR(TNorvaleTextureWrap AValue) { FSampler->SetWrapR(AValue); }

  // The asset's bitmap for drawing. Nil without an asset; an asset without pixels raises
  // "failed to request bitmap instance of texture asset - texture was not loaded physically
  // yet". A clone (ADoClone, or a cached standalone asset) is a new texture bitmap, neither
  // flipped nor wrapped. Otherwise the asset's own bitmap, with the sampler's wraps, flipped
  // so that it matches Flipping (each flip applied or undone once, tracked in FlipState).
  TSharedBitmap GetAssetBitmapInstance(bool ADoClone);

  // The Package of the material's model (nil without a model); no material raises
  // "failed to get package - material of TTextureDef not assigned".
  rtl::TObject* GetAssetsPackage() const override;
  Int64 GetSize() const override;
  TExtensionDef* AddExtension(const std::string& AId);
  // The first with that Id, else nil.
  TExtensionDef* GetExtension(const std::string& AId) const;
  // Frees the first with that Id.
  void RemoveExtension(const std::string& AId);
  void ClearExtensions();

  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // Reads the slot and resolves its "Asset": in the model's package when there is one (the
  // asset found by GUID, else a new one in the texture group), else a standalone asset that
  // is shared with an equal one the model already holds. A program without texture assets
  // (no provider) raises "failed to load asset - no texture assets in this program".
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  void ReadAsset(const rtl::TJSONObject* AAsset);
  bool ReadAssetFromPackage(rtl::TObject* APackage, const TNorvaleGUID& AId, const rtl::TJSONObject* AAsset);
  void ReadStandaloneAsset(const rtl::TJSONObject* AAsset);
  TModelDef* Model() const;

  TTextureFlippings FFlipState;
  TMaterialDef* FMaterial = nullptr;
  TColorChannelDef FChannel = TColorChannelDef::Diffuse;
  rtl::TOwned<TSamplerDef> FSampler;
  bool FIsAssetOwner = false;
  rtl::TObject* FAssetRef = nullptr;
  TTextureFlippings FFlipping{TTextureFlipping::Vertical};
  fmx::TPointF FTiling{1, 1};
  bool FIsDynamic = false;
  bool FIgnoreInArray = false;
  fmx::TContextShaderKind FDestination = fmx::TContextShaderKind::PixelShader;
  std::unique_ptr<TExtensionDefList> FExtensions;
};

// --- Materials ---------------------------------------------------------------------------------

// Ordinals read from a document are kept as they are read; consumers treat a value outside
// the list as mkDefault (smLambert, tmNone).
enum class TMaterialDefKind : std::int32_t {
  mkDefault,
  mkColor,
  mkLambert,
  mkPhong,
  mkBlinnPhong,
  mkNormalMap,
  mkBumpMap,
  mkLayered,
  mkVertexColor,
  mkCustom,
  mkPBR
};
enum class TNorvaleShadingModel : std::int32_t { smLambert, smPhong, smBlinnPhong, smPBR };
enum class TNorvaleTonemapping : std::int32_t {
  tmNone,
  tmExposure,
  tmNarkowicz,
  tmHill,
  tmHillBoost,
  tmReinhard,
  tmLumaBasedReinhard,
  tmWhitePreservingLumaBasedReinhard,
  tmRomBinDaHouse,
  tmFilmic,
  tmUncharted2
};

class TMaterialDef : public TCustomDef {
  NV_CLASS(TMaterialDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TMaterialDef)
 public:
  // Enters the material in the model's dictionary under AId when both are set (a taken Id
  // raises the dictionary's duplicate error).
  TMaterialDef(TModelDef* AModel, const std::string& AId);
  // Leaves the model's dictionary, then frees the child lists and the sub-materials.
  ~TMaterialDef() override;

  const std::string& TypeName() const { return FTypeName; }
  void SetTypeName(const std::string& AValue) { FTypeName = AValue; }
  TModelDef* Model() const { return FModel; }
  // The layered material whose sub-material list holds this one, or nil.
  TMaterialDef* LayerOwner() const { return FLayerOwner; }
  TMaterialDefKind Kind() const { return FKind; }
  void SetKind(TMaterialDefKind AValue) { FKind = AValue; }
  TNorvaleShadingModel ShadingModel() const { return FShadingModel; }
  void SetShadingModel(TNorvaleShadingModel AValue) { FShadingModel = AValue; }

#define NV_MATERIAL_PROP(Type, Name) \
  Type Name() const { return F##Name; } \
  void Set##Name(Type AValue) { F##Name = AValue; }
  NV_MATERIAL_PROP(bool, UseTexturing)
  NV_MATERIAL_PROP(bool, UseTexture0)
  NV_MATERIAL_PROP(bool, UseLighting)
  NV_MATERIAL_PROP(bool, UseVertexColor)
  NV_MATERIAL_PROP(bool, UseSpecular)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, Diffuse)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, Ambient)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, Emissive)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, Specular)
  NV_MATERIAL_PROP(Single, SpecPow)
  NV_MATERIAL_PROP(Single, Brightness)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, ReflectionColor)
  NV_MATERIAL_PROP(Single, ReflectionPower)
  NV_MATERIAL_PROP(bool, UseReflection)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, RefractionColor)
  NV_MATERIAL_PROP(Single, RefractionPower)
  NV_MATERIAL_PROP(bool, UseRefraction)
  NV_MATERIAL_PROP(Single, Metallic)
  NV_MATERIAL_PROP(Single, Roughness)
  NV_MATERIAL_PROP(Single, AO)
  NV_MATERIAL_PROP(bool, UseClipping)
  NV_MATERIAL_PROP(fmx::TAlphaColorF, Clipping)
  NV_MATERIAL_PROP(bool, UseAlphaCutoff)
  NV_MATERIAL_PROP(Single, AlphaCutoff)
  NV_MATERIAL_PROP(bool, ParallaxOcclusionMapping)
  NV_MATERIAL_PROP(Integer, ParallaxLevels)
  NV_MATERIAL_PROP(Single, NormalIntensity)
  NV_MATERIAL_PROP(TNorvaleTonemapping, Tonemapping)
  NV_MATERIAL_PROP(Single, TonemappingExposure)
  NV_MATERIAL_PROP(bool, UseOpacity)
  NV_MATERIAL_PROP(Single, Opacity)
  NV_MATERIAL_PROP(bool, DoubleSided)
#undef NV_MATERIAL_PROP

  // The child lists; nil until something was added or read into them.
  rtl::TObjectList<TTextureDef>* Textures() const { return FTextures.get(); }
  rtl::TObjectList<TShaderDef>* Shaders() const { return FShaders.get(); }
  rtl::TObjectList<TBehaviourRefDef>* BehaviourRefs() const { return FBehaviourRefs.get(); }
  TExtensionDefList* Extensions() const { return FExtensions.get(); }
  rtl::TObjectList<TMaterialDef>* Materials() const { return FMaterials.get(); }

  // Takes ownership of ATexDef.
  TTextureDef* AddTexture(TTextureDef* ATexDef);
  TTextureDef* AddTexture(TColorChannelDef AChannel, rtl::TObject* AAsset, bool AIsAssetOwner);
  TTextureDef* GetTexture(TColorChannelDef AChannel) const;
  bool TextureChannelExists(TColorChannelDef AChannel) const { return GetTexture(AChannel) != nullptr; }
  void ClearTextures();

  TShaderDef* AddShader(const std::string& AId, TContextShaderKindEx AKind, const std::string& ASourceCode,
                        TShaderLanguage ALanguage);
  TShaderDef* GetShader(const std::string& AId) const;
  TShaderDef* GetShader(TContextShaderKindEx AKind) const;
  void RemoveShader(const std::string& AId);
  void RemoveShaders(TContextShaderKindEx AKind);
  void ClearShaders();

  // Nil (and no change) for an empty display name or a nil behaviour.
  TBehaviourRefDef* AddMaterialBehaviourRef(const std::string& ADisplayName, TBehaviourDef* ABehaviour);
  // The last matching reference, else nil.
  TBehaviourRefDef* GetMaterialBehaviourRef(const std::string& AUniqueID) const;
  TBehaviourRefDef* GetMaterialBehaviourRef(const TBehaviourDef* ABehaviour) const;
  TBehaviourRefDef* GetMaterialBehaviourRefByDisplayName(const std::string& ADisplayName) const;
  void RemoveMaterialBehaviourRef(const std::string& AId);
  void RemoveMaterialBehaviourRef(const TBehaviourDef* ABehaviour);
  void ClearMaterialBehaviourRefs();

  TExtensionDef* AddExtension(const std::string& AId);
  // The last with that Id, else nil.
  TExtensionDef* GetExtension(const std::string& AId) const;
  // Frees every extension with that Id.
  void RemoveExtension(const std::string& AId);
  void ClearExtensions();

  // Sub-materials of a layered material. Any other kind raises "cannot add submaterial to
  // none layered material ..." (adding) or "cannot get submaterial of none layered material
  // ..." (getting). Adding takes ownership.
  virtual void AddLayeredMaterial(TMaterialDef* AMaterial);
  virtual TMaterialDef* GetLayeredMaterial(const std::string& AId) const;
  // Nil without a list or for an index outside 0..Count-1.
  virtual TMaterialDef* GetLayeredMaterialByIndex(Integer AIdx) const;
  virtual void ClearLayeredMaterials();

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  // Enters the material in its model's dictionary under AId (once: reading the same Id
  // again keeps the entry, a new Id replaces the old entry).
  void RegisterWithModel(const std::string& AId);

  std::string FTypeName;
  TModelDef* FModel = nullptr;
  TMaterialDef* FLayerOwner = nullptr;
  TMaterialDefKind FKind = TMaterialDefKind::mkDefault;
  TNorvaleShadingModel FShadingModel = TNorvaleShadingModel::smLambert;
  bool FUseTexturing = true;
  bool FUseTexture0 = true;
  bool FUseLighting = true;
  bool FUseVertexColor = false;
  bool FUseSpecular = false;
  fmx::TAlphaColorF FDiffuse{0.75f, 0.75f, 0.75f, 1};
  fmx::TAlphaColorF FAmbient{0.35f, 0.35f, 0.35f, 1};
  fmx::TAlphaColorF FEmissive{0, 0, 0, 1};
  fmx::TAlphaColorF FSpecular{0.15f, 0.15f, 0.15f, 1};
  Single FSpecPow = 0.5f;
  Single FBrightness = 1;
  fmx::TAlphaColorF FReflectionColor{1, 1, 1, 1};
  Single FReflectionPower = 0;
  bool FUseReflection = false;
  fmx::TAlphaColorF FRefractionColor{1, 1, 1, 1};
  Single FRefractionPower = 0;
  bool FUseRefraction = false;
  Single FMetallic = 1;
  Single FRoughness = 1;
  Single FAO = 1;
  bool FUseClipping = false;
  fmx::TAlphaColorF FClipping{0, 0, 0, 0};
  bool FUseAlphaCutoff = false;
  Single FAlphaCutoff = 0;
  bool FParallaxOcclusionMapping = false;
  Integer FParallaxLevels = 0;
  Single FNormalIntensity = 0;
  TNorvaleTonemapping FTonemapping = TNorvaleTonemapping::tmNone;
  Single FTonemappingExposure = 0;
  std::unique_ptr<rtl::TObjectList<TTextureDef>> FTextures;
  std::unique_ptr<rtl::TObjectList<TShaderDef>> FShaders;
  std::unique_ptr<rtl::TObjectList<TBehaviourRefDef>> FBehaviourRefs;
  std::unique_ptr<TExtensionDefList> FExtensions;
  std::unique_ptr<rtl::TObjectList<TMaterialDef>> FMaterials;
  bool FUseOpacity = false;
  Single FOpacity = 1;
  bool FDoubleSided = false;
};

// A mesh's reference to a material of the model, resolved by Id after the whole document.
class TMaterialRefDef : public TRefDef<TMaterialDef> {
  NV_CLASS(TMaterialRefDef, TRefDef<TMaterialDef>)
  NV_DEF_INSTANCE_SIZE(TMaterialRefDef)
 public:
  TMaterialRefDef() = default;

  // The base members, then "Reference" (the material's Id) when set.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // When still unresolved, the model's material with this Id.
  bool LateResolveFromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
};

// --- Bitmap cache ------------------------------------------------------------------------------

// A decoded image of a model by file name. Published for form streaming: Filename, Bitmap.
class TNorvaleBitmapCacheEntry : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleBitmapCacheEntry, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleBitmapCacheEntry)
 public:
  // Adds the entry to the collection, with an empty bitmap of its own.
  explicit TNorvaleBitmapCacheEntry(rtl::TCollection* ACollection);

  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& AValue) { FFilename = AValue; }
  // The entry refers to a bitmap it shares with its owner (a texture asset).
  bool IsOnlyRef() const { return FIsOnlyRef; }
  void SetIsOnlyRef(bool AValue) { FIsOnlyRef = AValue; }
  fmx::TBitmap* Bitmap() const { return FBitmap.get(); }
  const TSharedBitmap& SharedBitmap() const { return FBitmap; }
  // Ignored when the entry only refers; else the entry's bitmap takes a copy of ABitmap
  // (nil empties it).
  void SetBitmap(fmx::TBitmap* ABitmap);
  // Drops the entry's own bitmap and refers to AReference under AFilename.
  void SetBitmapReference(const std::string& AFilename, const TSharedBitmap& AReference);

 protected:
  // Into another entry: that entry's bitmap takes a copy of this one's (a referring
  // destination ignores it, as its setter does); the file name is not copied.
  void AssignTo(rtl::TPersistent* ADest) override;

 private:
  std::string FFilename;
  bool FIsOnlyRef = false;
  TSharedBitmap FBitmap;
};

class TNorvaleBitmapCache : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleBitmapCache, rtl::TOwnedCollection)
 public:
  explicit TNorvaleBitmapCache(rtl::TPersistent* AOwner);

  TNorvaleBitmapCacheEntry* Add() { return static_cast<TNorvaleBitmapCacheEntry*>(rtl::TOwnedCollection::Add()); }
  TNorvaleBitmapCacheEntry* Items(int AIndex) const { return ItemAs<TNorvaleBitmapCacheEntry>(AIndex); }
  // The first entry named exactly AFilename, else the first whose file-name part equals
  // AFilename's; nil when neither.
  TNorvaleBitmapCacheEntry* FindBitmap(const std::string& AFilename) const;
};

// --- Scene-graph nodes -------------------------------------------------------------------------

class TTransformDef;
class TCustomMeshDef;
class TMeshDef;
class TVertexGroupDef;
class TMeshInstanceDef;
class TJointDef;

// Called for each child during a traversal; False ends the walk of that child list.
using TTransformTraverseProc = std::function<bool(TTransformDef* AParent, Integer AIndex, TTransformDef* AChild)>;

// A node of the model's scene graph: an owner (the parent node or the model, not owned), a
// local matrix, a property bag and an owned, ordered list of child nodes. Nodes are made with
// rtl::Create (the owner is the constructor's argument), so the class of a child read from a
// document is chosen by name and made through the virtual constructor.
class TTransformDef : public TCustomDef {
  NV_CLASS(TTransformDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TTransformDef)
 public:
  using TCtorArgs = std::tuple<TCustomDef*>;

  // Identity transform, an empty property bag, no child list.
  explicit TTransformDef(TCustomDef* AOwner);
  // Frees the children (recursively) and the property bag.
  ~TTransformDef() override;
  // Hands the owner to SetOwnerDef, so that classes which override it see it.
  void AfterConstruction() override;

  const std::string& OwnerId() const { return FOwnerId; }
  TProperties& Properties() { return *FProperties; }
  const TProperties& Properties() const { return *FProperties; }
  const fmx::TMatrix3D& Transform() const { return FTransform; }
  void SetTransform(const fmx::TMatrix3D& AValue) { FTransform = AValue; }
  // Nil until the first child is added (or a "Children" array is read).
  rtl::TObjectList<TTransformDef>* Children() const { return FChildren.get(); }
  Integer CopyCount() const { return FCopyCount; }
  void IncCopyCount() { ++FCopyCount; }

  // The owner as a node; an owner of another definition class raises EInvalidCast.
  TTransformDef* Owner() const { return GetOwner(); }
  void SetOwner(TTransformDef* AValue) { SetOwnerAccessor(AValue); }

  // Sets the owner and OwnerId (the owner's Id, empty for nil).
  virtual void SetOwnerDef(TCustomDef* AOwner);
  virtual TTransformDef* GetOwner() const;
  virtual void SetOwnerAccessor(TTransformDef* AValue) { SetOwnerDef(AValue); }
  // The Id made a unique component name, with "_Copy<n>" when CopyCount is above 0.
  virtual std::string GetQualifiedComponentName() const;
  // The model above this node: the owner when it is one, else the owner's model; nil
  // without an owner or for an owner that is no node.
  virtual TModelDef* GetModel() const;
  // The owner as stored, of any definition class.
  virtual TCustomDef* GetOwnerRef() const { return FOwner; }
  virtual void SetOwnerRef(TCustomDef* AValue) { SetOwnerDef(AValue); }
  // Takes ownership and returns the new index; a node already in the list gives -1 and
  // changes nothing. The child's owner is not changed.
  virtual Integer AddChild(TTransformDef* ATransform);
  // Removes and frees the child (nothing when it is not in the list).
  virtual void RemoveChild(TTransformDef* ATransform);
  // Removes the child without freeing it; nil without a list.
  virtual TTransformDef* ExtractChild(TTransformDef* ATransform);
  // Frees all children; the (empty) list stays.
  virtual void ClearChildren();
  // Depth first below this node: a child matches when AId equals its Id, or "#" followed by
  // it, in any ASCII letter case. When several match, the one visited last wins. None:
  // with AThrowException "transform with id \"<AId>\" not found", else nil.
  virtual TTransformDef* FindChildById(const std::string& AId, bool AThrowException) const;
  virtual void AddMesh(TMeshDef* AMesh);
  // The owner's absolute transformation times Transform (Transform alone without owner).
  virtual fmx::TMatrix3D GetAbsoluteTransformation() const;
  virtual fmx::TMatrix3D EvaluateGlobalTransformation() const { return FTransform; }

  // Calls AProc for each child in order, and with ADeepTraverse for each child's children
  // right after it (parent first). A False answer ends the walk of that one list (the
  // child's own children are skipped too); enclosing lists go on. Children added during
  // the walk are not visited; children removed during it shorten it, and a child removed
  // by its own call is not descended into.
  void Traverse(bool ADeepTraverse, const TTransformTraverseProc& AProc) const;

  // After "Type" and "Id": "Owner" (the owner's Id or null), "Properties", "Transform" and,
  // when the child list exists, "Children".
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // "Owner" is read only by a node without owner (and looked up in AModel; nil finds
  // nothing); children are made by their "Type" (TMeshDef for a name not in the table).
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 protected:
  // Keeps an owner Id to resolve later, with no owner meanwhile.
  void SetPendingOwnerId(const std::string& AId) {
    FOwner = nullptr;
    FOwnerId = AId;
  }
  // Reads the elements of AArray into new children of this node (the "Children" and
  // "Meshes" members). Every element must be an object (else EInvalidCast).
  void ReadChildNodes(TModelDef* AModel, const rtl::TJSONArray* AArray);

 private:
  std::string FOwnerId;
  TCustomDef* FOwner = nullptr;
  fmx::TMatrix3D FTransform = fmx::TMatrix3D::Identity();
  std::unique_ptr<TProperties> FProperties;
  std::unique_ptr<rtl::TObjectList<TTransformDef>> FChildren;
  Integer FCopyCount = 0;
};

// The class a child node of that "Type" is made of (TMeshDef for a name not in the table;
// names are compared exactly).
rtl::TClass TransformDefClassForType(const std::string& AType);

// --- Vertex data --------------------------------------------------------------------------------

enum class TFaceOrientation : std::uint8_t { FrontFace, BackFace, TwoFace };
enum class TVertexDataFlag : std::uint8_t { CalcNormals, CalcTangents, CalcTexCoords };
using TVertexDataFlags = rtl::TSet<TVertexDataFlag>;

// The importers' vertex record: position, normal, binormal, tangent, texture-coordinate and
// colour sets (at most four of each are used), a smoothing group and what is still to be
// computed. It is no GPU layout; only its hash block has a fixed byte form.
struct TVertexData {
  fmx::TPoint3D Position;
  fmx::TPoint3D Normal;
  fmx::TPoint3D Binormal;
  fmx::TPoint3D Tangent;
  std::vector<fmx::TPointF> TexCoords;
  std::vector<fmx::TAlphaColorF> Colors;
  Integer SmoothGroup = 0;
  TVertexDataFlags Flags;

  static TVertexData Create() { return TVertexData(); }

  // "Position", "Normal", "Binormal", "Tangent", "TexCoords" and "Colors" when not empty,
  // "SmoothGroup"; the flags are not written.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const;
  // The four points and "SmoothGroup" must be present ("failed to load vertexdata from
  // json - ... not found"); "SmoothGroup" must be a number; "TexCoords" and "Colors", when
  // present, must be arrays (else EInvalidCast).
  void FromJSON(const rtl::TJSONObject* AValue);

  // CRC-32 (zlib, initial value 0) of the 104-byte hash block: the four points, the first
  // two texture coordinates, the first two colours, the smoothing group and the flags.
  UInt64 GetHash() const;
  // Points within 1E-4 per component, texture coordinates within 1E-4, colours exactly;
  // same smoothing group, flags and set counts.
  bool Equals(const TVertexData& V) const;
};
using PVertexData = TVertexData*;

// Source vertex number (as an importer counts them) to the built vertices that came from it.
class TVertexIndexMap : public rtl::TDictionary<Cardinal, std::vector<Cardinal>> {
 public:
  TVertexIndexMap() = default;
  explicit TVertexIndexMap(Integer ACapacity) : rtl::TDictionary<Cardinal, std::vector<Cardinal>>(ACapacity) {}

  // A new key gets [ACurrent]; a present key gets ACurrent appended unless it holds it.
  void AddIndex(Cardinal AOriginal, Cardinal ACurrent);
  // Clears the map and copies every entry of AMap (nothing more for nil).
  void Assign(const TVertexIndexMap* AMap);
};

// The joint influences of one vertex: at most 16 joints, each held once.
struct TVertexJoints {
  static constexpr int MaxJoints = 16;

  fmx::TPoint3D Position;
  Byte JointsCount = 0;
  std::array<TJointDef*, MaxJoints> JointsArray{};
  std::array<Single, MaxJoints> WeightsArray{};

  // All zero (AIndex is not used).
  static TVertexJoints Create(Integer AIndex);
  void Free() { *this = TVertexJoints(); }
  // Whether any of the 16 slots, used or not, holds AJoint.
  bool JointExists(const TJointDef* AJoint) const;
  // Nothing for a joint already held; a 17th raises "TVertexJoints.Add(): failed to add
  // joint for vertex - range exceeded - too many joints on a single vertex".
  void Add(TJointDef* AJoint, Single AWeight);
};

// --- Mesh data ----------------------------------------------------------------------------------

// The three vertex indices of one triangle.
using TTriangleIndex = std::array<Cardinal, 3>;

// A node that carries the geometry of one mesh: the framework's vertex and index buffers
// with their formats, face orientation, material reference, instances, the importer's vertex
// index map, a cached bounding box, face normals and the GPU copy (TMeshBufferObject).
//
// The GPU copy is made, loaded and freed on the main thread only: IsStatic, UpdateMeshBuffer
// and RefreshMeshBuffer(True) queue that work (TThread::Queue; at once on the main thread).
// Work still queued when the node is freed is dropped, and a buffer object freed by a node
// on another thread is handed to the main thread to free. The buffers must not change
// between a hand-over and its run.
class TCustomMeshDef : public TTransformDef {
  NV_CLASS(TCustomMeshDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TCustomMeshDef)
 public:
  explicit TCustomMeshDef(TCustomDef* AOwner);
  // Gives linked buffers back, drops queued work, frees the buffer object (on the main
  // thread), the material reference, the instances, the buffers and the map.
  ~TCustomMeshDef() override;

  fmx::TVertexFormats VertexFormat() const { return FVertexFormat; }
  void SetVertexFormat(fmx::TVertexFormats AValue) { FVertexFormat = AValue; }
  fmx::TIndexFormat IndexFormat() const { return FIndexFormat; }
  TFaceOrientation FaceOrientation() const { return FFaceOrientation; }
  void SetFaceOrientation(TFaceOrientation AValue) { FFaceOrientation = AValue; }
  bool IsStatic() const { return FIsStatic; }
  void SetIsStatic(bool AValue) { SetIsStaticAccessor(AValue); }
  bool BuffersLinked() const { return FBuffersLinked; }
  TMeshBufferObject* BufferObject() const { return FBufferObject.get(); }
  bool BoundingBoxUpdateNeeded() const { return FBoundingBoxUpdateNeeded; }
  const std::vector<fmx::TPoint3D>& FaceNormals() const { return FFaceNormals; }
  fmx::TVertexBuffer* VertexSource() const { return GetVertexSource(); }
  fmx::TIndexBuffer* IndexSource() const { return GetIndexSource(); }
  TVertexIndexMap& VertexIndexMap() { return FVertexIndexMap; }
  const TVertexIndexMap& VertexIndexMap() const { return FVertexIndexMap; }
  TMaterialRefDef* Material() const { return FMaterial.get(); }
  // Takes ownership; the reference held so far is freed (setting the same one again does
  // nothing).
  void SetMaterial(TMaterialRefDef* AValue) { SetMaterialAccessor(AValue); }
  rtl::TObjectList<TMeshInstanceDef>& Instances() { return FInstances; }
  const rtl::TObjectList<TMeshInstanceDef>& Instances() const { return FInstances; }

  virtual void SetMaterialAccessor(TMaterialRefDef* AValue);
  // False frees the buffer object. True, unless the node is static with a buffer object:
  // the old buffer object (if any) is freed on the main thread and, when both buffers hold
  // elements, the node becomes static and a new buffer object is made there, keeping the
  // old one's primitive kind.
  virtual void SetIsStaticAccessor(bool AValue);
  virtual fmx::TIndexBuffer* GetIndexSource() const;
  virtual fmx::TVertexBuffer* GetVertexSource() const;
  // Marks the box for recomputation and recomputes it at once.
  virtual void BoundingBoxChanged();
  // The box of the vertex positions, each times Transform (recomputed when marked; the
  // zero box without vertices).
  virtual fmx::TBoundingBox GetBoundingBox();
  // A copy of AVertices (format, length, contents), or an empty buffer of VertexFormat for
  // nil; VertexFormat itself is not changed. SetIndices likewise.
  virtual void SetVertices(const fmx::TVertexBuffer* AVertices);
  virtual void SetIndices(const fmx::TIndexBuffer* AIndices);
  // ACount vertices from AVertices[AIndex..] in the format of the first element (empty
  // AVertices leaves no buffer). The caller keeps AIndex + ACount within AVertices.
  virtual void AddVertices(const std::vector<TVertexData>& AVertices, Integer AIndex, Integer ACount);
  // As AddVertices, behind the vertices already there (an existing buffer keeps its format).
  virtual void AppendVertices(const std::vector<TVertexData>& AVertices, Integer AIndex, Integer ACount);
  // A new index buffer of ACount indices in IndexFormat: each value of AIndices[AIndex..]
  // minus AOffset (a value that does not fit the format raises).
  virtual void AddIndices(const std::vector<Cardinal>& AIndices, Integer AIndex, Integer ACount, Integer AOffset);
  // 3 * ACount indices: the entries of ATriangles[AIndex..], each minus AOffset.
  virtual void AddIndices(const std::vector<TTriangleIndex>& ATriangles, Integer AIndex, Integer ACount,
                          Integer AOffset);
  // As AddIndices, behind the indices already there (or into a new buffer).
  virtual void AppendIndices(const std::vector<Cardinal>& AIndices, Integer AIndex, Integer ACount, Integer AOffset);
  virtual void AppendIndices(const std::vector<TTriangleIndex>& ATriangles, Integer AIndex, Integer ACount,
                             Integer AOffset);
  virtual std::vector<fmx::TPoint3D> GetVertexPositions() const;
  // With AOffset 0 the map becomes a copy of AMap; otherwise AMap's entries are added with
  // AOffset added to every vertex index (a key already held raises the dictionary's
  // duplicate error). AMap stays unchanged.
  virtual void AddVertexIndexMap(const TVertexIndexMap& AMap, Integer AOffset);
  virtual void AppendVertexIndexMap(const TVertexIndexMap& AMap, Integer AOffset);
  // Transform := Transform * AMatrix.
  virtual void ApplyTransformation(const fmx::TMatrix3D& AMatrix);
  // Refers to AMaterial by Id (nothing for nil).
  virtual void SetMaterialReference(TMaterialDef* AMaterial);

  // Frees the buffer and makes an empty one of AFormat, which becomes VertexFormat.
  void CreateVertexSource(fmx::TVertexFormats AFormat);
  void CreateIndexSource(fmx::TIndexFormat AFormat);
  // {Vertex, Normal, BiNormal, Tangent} plus one TexCoord and one ColorF set per entry of
  // AVertex's arrays (at most four each). Nothing for nil.
  void SetVertexFormatByVertexData(const TVertexData* AVertex);

  // When static with a buffer object and both buffers hold elements: all vertex components,
  // then the indices, go to the buffer object (on the main thread with ASync).
  void RefreshMeshBuffer(bool ASync);
  // Frees the buffer object and, when static with both buffers holding elements, makes a
  // new one on the main thread with the old one's primitive kind.
  void UpdateMeshBuffer();
  // Borrows another mesh's GPU buffers and its vertex and index buffers (not owned); the
  // node's own buffers are freed. The node counts as static.
  void LinkMeshBuffer(TMeshBufferObject* ABufferObject, fmx::TVertexBuffer* AVertices, fmx::TIndexBuffer* AIndices);
  // Gives borrowed buffers back (the node then has no buffers).
  void UnlinkMeshBuffer();

  Int64 GetSize() const override;
  // The node's members, then "IsStatic", "VertexFormat", "VertexCount", "VerticesDataType",
  // "Vertices", "IndexFormat", "IndexCount", "IndicesDataType", "Indices", "VertexIndexMap",
  // "FaceOrientation", "Material" and "Instances". Streams are written in value form.
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // Streams in value form when "VerticesDataType" / "IndicesDataType" is exactly "Values",
  // else in byte form (the framework's buffer memory as blank-separated byte values; a
  // stream longer than its buffer raises EArgumentOutOfRangeException). With "VertexCount"
  // 0 no vertex, index or map member is read.
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 protected:
  // Whether both buffers exist and hold at least one element each.
  bool HasMeshData() const;
  // Reads "Indices" in value or byte form into a new index buffer of ACount indices in
  // IndexFormat.
  void ReadIndexStream(const rtl::TJSONObject* AValue, Integer ACount);
  // The node's own (or borrowed) buffers, whatever the read accessors answer.
  fmx::TVertexBuffer* OwnVertexBuffer() const { return TCustomMeshDef::GetVertexSource(); }
  fmx::TIndexBuffer* OwnIndexBuffer() const { return TCustomMeshDef::GetIndexSource(); }
  void SetIndexFormatField(fmx::TIndexFormat AValue) { FIndexFormat = AValue; }
  void SetBoundingBoxUpdateNeeded(bool AValue) { FBoundingBoxUpdateNeeded = AValue; }
  std::vector<fmx::TPoint3D>& FaceNormalsRef() { return FFaceNormals; }

 private:
  // The node as seen by work queued to the main thread; cleared when the node is freed.
  struct TQueueLink {
    std::recursive_mutex Lock;
    TCustomMeshDef* Node = nullptr;
  };
  // New own buffers (borrowed ones are dropped, not freed).
  void ReplaceVertexBuffer(rtl::TOwned<fmx::TVertexBuffer> ABuffer);
  void ReplaceIndexBuffer(rtl::TOwned<fmx::TIndexBuffer> ABuffer);
  // Hands the buffer object out; a borrowed one first forgets the shared GPU buffers.
  rtl::TOwned<TMeshBufferObject> TakeBufferObject();
  // Queues AWork for this node, tagged with the node (dropped when the node is freed).
  void QueueForNode(std::function<void(TCustomMeshDef&)> AWork);
  // Frees ABufferObject on the main thread (at once when called there).
  static void ReleaseBufferObject(rtl::TOwned<TMeshBufferObject> ABufferObject);
  // On the main thread: a new buffer object of AKind loaded from the buffers, its own
  // static buffer, replaces the current one. Nothing when the buffers emptied meanwhile.
  void CreateBufferObject(TNorvalePrimitivesKind AKind);
  void PushMeshData(TMeshBufferObject* ABufferObject) const;
  void RecomputeBoundingBox();
  void WriteVertexStreams(rtl::TJSONObject& AObject) const;
  void ReadVertexStreams(const rtl::TJSONValue* AVertices, bool AValueForm, Integer ACount);

  fmx::TVertexFormats FVertexFormat{fmx::TVertexFormat::Vertex, fmx::TVertexFormat::Normal, fmx::TVertexFormat::ColorF0,
                                    fmx::TVertexFormat::TexCoord0, fmx::TVertexFormat::BiNormal,
                                    fmx::TVertexFormat::Tangent};
  fmx::TIndexFormat FIndexFormat = fmx::TIndexFormat::UInt32;
  TFaceOrientation FFaceOrientation = TFaceOrientation::FrontFace;
  bool FIsStatic = false;
  bool FBuffersLinked = false;
  rtl::TOwned<TMeshBufferObject> FBufferObject;
  bool FBoundingBoxUpdateNeeded = false;
  fmx::TBoundingBox FBoundingBox;
  std::vector<fmx::TPoint3D> FFaceNormals;
  rtl::TOwned<fmx::TVertexBuffer> FVertexSource;
  rtl::TOwned<fmx::TIndexBuffer> FIndexSource;
  // Borrowed through LinkMeshBuffer.
  fmx::TVertexBuffer* FLinkedVertices = nullptr;
  fmx::TIndexBuffer* FLinkedIndices = nullptr;
  TVertexIndexMap FVertexIndexMap;
  rtl::TOwned<TMaterialRefDef> FMaterial;
  rtl::TObjectList<TMeshInstanceDef> FInstances;
  std::shared_ptr<TQueueLink> FQueueLink;
};

// --- Meshes -------------------------------------------------------------------------------------

enum class TMeshDefCalculateNormalMethod : std::uint8_t { cnmDefault, cnmFastest, cnmSlowest };
enum class TCopyVertexOption : std::uint8_t { ExchangeYZ, ExchangeYX, ExchangeXZ };
using TCopyVertexOptions = rtl::TSet<TCopyVertexOption>;
using TPolygon = std::vector<fmx::TPointF>;
using T3DPolygon = std::vector<fmx::TPoint3D>;

// The key of the slowest smoothing: a vertex and its face direction rounded at a scale.
struct TMeshDefVertexSmoothNormalInfo {
  Integer VertexId = 0;
  Integer ScaledRoundedX = 0;
  Integer ScaledRoundedY = 0;
  Integer ScaledRoundedZ = 0;
  bool operator==(const TMeshDefVertexSmoothNormalInfo&) const = default;
};

// A mesh: mesh data with sub-meshes (its children), the geometric processing of its
// vertices and ray casts through an octree. Operations that visit sub-meshes visit the
// direct children that are meshes, in order; deeper levels through the children's calls.
class TMeshDef : public TCustomMeshDef {
  NV_CLASS(TMeshDef, TCustomMeshDef)
  NV_DEF_INSTANCE_SIZE(TMeshDef)
 public:
  // The bounding box is marked, so the first GetBoundingBox computes it.
  explicit TMeshDef(TCustomDef* AOwner);
  ~TMeshDef() override;

  TModelDef* Model() const { return GetModel(); }
  rtl::TObjectList<TTransformDef>* Meshes() const { return Children(); }
  TBVHGeometry* BVH() const { return FBVH.get(); }
  bool RenderByVertexGroups() const { return FRenderByVertexGroups; }
  void SetRenderByVertexGroups(bool AValue) { FRenderByVertexGroups = AValue; }

  void AddMesh(TMeshDef* AMesh) override;
  // Frees the sub-mesh.
  virtual void RemoveMesh(TMeshDef* AMesh);
  // FindChildById; a found node that is no mesh gives, with AThrowException, "transform
  // with id \"<AName>\" found, but not a mesh node", else nil.
  virtual TMeshDef* FindMeshById(const std::string& AName, bool AThrowException) const;
  // The framework mesh data takes the node's buffers; missing face normals and tangents
  // are computed there. Nothing for nil or without a vertex buffer.
  virtual void ApplyToMeshData(fmx::TMeshData* AData);
  virtual void ApplyFromMeshData(const fmx::TMeshData* AData);
  // ADef takes copies of the buffers, with the axes swapped as AOptions say.
  virtual void ApplyToMeshDef(TMeshDef* ADef, TCopyVertexOptions AOptions);
  // TexCoord0 from each vertex's direction seen from the box centre.
  virtual void CalcTextureCoordinates();
  virtual void CalcTextureCoordinates(Integer AStartIdx, Integer AStopIdx);
  virtual void CalcTextureCoordinates(fmx::TVertexBuffer* AVertexBuffer, const fmx::TBoundingBox& ABoundingBox,
                                      Integer AStartIdx, Integer AStopIdx);
  // One normal per triangle: Normalize((P1 - P0) x (P1 - P2)).
  virtual void CalcFaceNormals(bool PropagateFaceNormalsToVertices, bool ASubMeshes);
  virtual void CalcSmoothNormals(TMeshDefCalculateNormalMethod Method, Single WeldEpsilon, bool ASubMeshes);
  // Tangents and binormals from positions, TexCoord0 and triangles (not normalised).
  static void CalcTangentBinormals(fmx::TVertexBuffer* AVertexBuffer, const fmx::TIndexBuffer* AIndexBuffer);
  virtual void CalcTangentBinormals(bool ASubMeshes);
  virtual void CalcTangentBinormals(fmx::TMeshData* AData);
  // The node's box united with the sub-meshes' boxes (empty ones give way).
  virtual fmx::TBoundingBox GetCombinedBoundingBox();
  // Builds the octree of the node's triangles (and of the sub-meshes') once.
  virtual void AcquireBVH();
  // Rebuilds the node's geometry and octree from the current buffers; sub-meshes acquire
  // theirs.
  virtual void UpdateBVH();
  virtual void ReleaseBVH();
  // Whether the ray hits the node's own triangles (through the octree when there is one).
  // AIntersection is the hit in absolute space; ANormal the hit triangle's normal turned
  // as a direction into absolute space, unit length.
  virtual bool RayCastIntersect(const fmx::TPoint3D& ARayPos, const fmx::TPoint3D& ARayDir,
                                const fmx::TMatrix3D& AMeshMatrix, const fmx::TMatrix3D& AAbsoluteMatrix,
                                fmx::TPoint3D& AIntersection, fmx::TPoint3D& ANormal);
  // Triangle fans with unshared vertices; fewer than 3 points raise "invalid polygon
  // length - at least 3 vertices needed".
  virtual void AddPolygon(const TPolygon& APoly);
  virtual void AddPolygon(const T3DPolygon& APoly);
  virtual void AddPolygon(const TPolygon& APoly, const TPolygon& ATexCoords, const T3DPolygon& ANormals);
  virtual void AddPolygon(const T3DPolygon& APoly, const TPolygon& ATexCoords, const T3DPolygon& ANormals);
  // Transform := Transform * ATransform; with AModfiyVertices the product is baked into
  // the vertices (and the sub-meshes') instead and Transform becomes the identity. Normals
  // turn by the inverse transpose, tangents and binormals by the 3x3 part, all normalised.
  virtual void ApplyTransformationMatrixToVertices(const fmx::TMatrix3D& ATransform, bool AModfiyVertices);
  // Moves the vertices so that the combined box is centred on the origin.
  virtual void MoveVerticesToPivot();

  void SetIsStaticAccessor(bool AValue) override;
  Int64 GetSize() const override;
  // The mesh-data reading, then "Meshes" (read like "Children").
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

  // Normalize((B - A) x (C - A)).
  static fmx::TPoint3D GetNormalVectorFromPoints(const fmx::TPoint3D& A, const fmx::TPoint3D& B,
                                                 const fmx::TPoint3D& C);

 protected:
  void UpdateRenderByVertexGroups();

 private:
  std::unique_ptr<TBVHGeometry> FBVH;
  bool FRenderByVertexGroups = false;
};

// --- Vertex groups and instances ----------------------------------------------------------------

// An index-only sub-mesh that draws with its owner's vertices: its own vertex buffer stays
// nil, and VertexSource answers the owner's very buffer.
class TVertexGroupDef : public TMeshDef {
  NV_CLASS(TVertexGroupDef, TMeshDef)
  NV_DEF_INSTANCE_SIZE(TVertexGroupDef)
 public:
  // An empty index buffer in the owner's index format (UInt32 for an owner that is no mesh).
  explicit TVertexGroupDef(TCustomDef* AOwner);

  // The owner's buffer; an owner that is no mesh raises EInvalidCast.
  fmx::TVertexBuffer* GetVertexSource() const override;
  // Only the indices go to the framework mesh data.
  void ApplyToMeshData(fmx::TMeshData* AData) override;
  // The mesh reading, then the index list again ("IndexFormat", "IndexCount", "Indices").
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
};

// One more placement of a mesh: position, scale, rotation angles and rotation centre.
class TMeshInstanceDef : public TCustomDef {
  NV_CLASS(TMeshInstanceDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TMeshInstanceDef)
 public:
  using TCtorArgs = std::tuple<TCustomMeshDef*>;

  explicit TMeshInstanceDef(TCustomMeshDef* AOwner) : FMeshRef(AOwner) {}

  TCustomMeshDef* MeshRef() const { return FMeshRef; }
  const fmx::TPoint3D& Position() const { return FPosition; }
  void SetPosition(const fmx::TPoint3D& AValue) { FPosition = AValue; }
  const fmx::TPoint3D& Scale() const { return FScale; }
  void SetScale(const fmx::TPoint3D& AValue) { FScale = AValue; }
  const fmx::TPoint3D& RotationAngle() const { return FRotationAngle; }
  void SetRotationAngle(const fmx::TPoint3D& AValue) { FRotationAngle = AValue; }
  const fmx::TPoint3D& RotationCenter() const { return FRotationCenter; }
  void SetRotationCenter(const fmx::TPoint3D& AValue) { FRotationCenter = AValue; }

  // "MeshRef" (when set), "Position", "Scale", "RotationAngle", "RotationCenter".
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // The four points, each (0, 0, 0) when missing (the scale too); "MeshRef" is not read.
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  TCustomMeshDef* FMeshRef = nullptr;
  fmx::TPoint3D FPosition;
  fmx::TPoint3D FScale;
  fmx::TPoint3D FRotationAngle;
  fmx::TPoint3D FRotationCenter;
};

// --- Vertex cache -------------------------------------------------------------------------------

struct TVertexIDTextures {
  std::int8_t Count = 0;
  std::array<Integer, 32> Indices{};
};
struct TVertexIDColors {
  std::int8_t Count = 0;
  std::array<Integer, 4> Indices{};
};

// The source indices of one vertex, as exchange formats store them.
struct TVertexID {
  Integer Position = 0;
  Integer Normal = 0;
  TVertexIDTextures Textures;
  Integer Binormal = 0;
  Integer Tangent = 0;
  TVertexIDColors Colors;
  Integer SmoothGroup = 0;

  // StringHash64 of "<Position>;<Normal>;<Binormal>;<Tangent>;<SmoothGroup>;" followed by
  // each used texture index and colour index with ";".
  UInt64 GetHash() const;
};
using TTriangleID = std::array<TVertexID, 3>;
using TPolygonID = std::vector<TVertexID>;

enum class TVertexOrder : std::uint8_t { CW, CCW };
enum class TCacheIndexKind : std::uint8_t { ikTriangleIndex, ikPointIndex };

// Over the UTF-16 units of S: ASCII upper case folded to lower case, h := h xor c, then
// h := (h shl 5) or (h shr 27) on 64 bits.
UInt64 StringHash64(const std::string& S);

// The importers' vertex builder: source lists, vertices built from index tuples (each
// distinct vertex once, found through its hash), triangle and point indices, and which
// built vertices came from each source position.
class TVertexCache : public rtl::TObject {
  NV_CLASS(TVertexCache, rtl::TObject)
 public:
  static constexpr int TextureSets = 32;
  static constexpr int ColorSets = 4;
  using TCtorArgs = std::tuple<Cardinal>;

  // Every list and map with capacity ADefaultCapacity.
  explicit TVertexCache(Cardinal ADefaultCapacity);
  ~TVertexCache() override;

  bool Destroyed() const { return FDestroyed; }
  bool UseBuffersAsArray() const { return FUseBuffersAsArray; }
  void SetUseBuffersAsArray(bool AValue) { FUseBuffersAsArray = AValue; }
  TCacheIndexKind IndexKind() const { return FIndexKind; }
  void SetIndexKind(TCacheIndexKind AValue) { FIndexKind = AValue; }
  bool NormalsAvailable() const { return FNormalsAvailable; }
  void SetNormalsAvailable(bool AValue) { FNormalsAvailable = AValue; }
  bool TangentsAvailable() const { return FTangentsAvailable; }
  void SetTangentsAvailable(bool AValue) { FTangentsAvailable = AValue; }
  bool BinormalsAvailable() const { return FBinormalsAvailable; }
  void SetBinormalsAvailable(bool AValue) { FBinormalsAvailable = AValue; }
  bool TexCoordsAvailable() const { return FTexCoordsAvailable; }
  void SetTexCoordsAvailable(bool AValue) { FTexCoordsAvailable = AValue; }
  bool TexCoordsST() const { return FTexCoordsST; }
  void SetTexCoordsST(bool AValue) { FTexCoordsST = AValue; }

  rtl::TList<fmx::TPoint3D>& PositionSource() { return FPositionSource; }
  rtl::TList<fmx::TPoint3D>& NormalSource() { return FNormalSource; }
  rtl::TList<fmx::TPoint3D>& BinormalSource() { return FBiNormalSource; }
  rtl::TList<fmx::TPoint3D>& TangentSource() { return FTangentSource; }
  TVertexIndexMap& IndexMap() { return FIndexMap; }
  rtl::TList<TVertexData>& Vertices() { return FVertices; }
  rtl::TList<TTriangleIndex>& Indices() { return FIndices; }
  rtl::TList<Cardinal>& PointIndices() { return FPointIndices; }

  // The five availability flags and every source list, then ClearMaps.
  virtual void ClearBuffers();
  // ClearBuffers, then Vertices and Indices (not PointIndices).
  virtual void ClearAll();
  // IndexMap, VertexMap and VertexHashes.
  virtual void ClearMaps();
  // ClearMaps, the five flags, Vertices and Indices.
  virtual void ClearVirtualData();
  // Importer hooks: nothing, nil, and the mesh's material reference when both are given.
  virtual void DoOnCreateSubMesh(TMeshDef* AMesh, TMeshDef* ASubMesh);
  virtual TMaterialDef* DoOnCreateDefaultMaterial(TMeshDef* AMesh);
  virtual TMaterialRefDef* DoOnCreateMaterialRef(TMeshDef* AMesh, TMaterialDef* AMaterial);

  // Append and answer the new index (from the first three values of an array).
  Integer AddPositionSource(const std::vector<Single>& ASource);
  Integer AddPositionSource(const fmx::TPoint3D& ASource);
  Integer AddNormalSource(const std::vector<Single>& ASource);
  Integer AddNormalSource(const fmx::TPoint3D& ASource);
  Integer AddBinormalSource(const std::vector<Single>& ASource);
  Integer AddBinormalSource(const fmx::TPoint3D& ASource);
  Integer AddTangentSource(const std::vector<Single>& ASource);
  Integer AddTangentSource(const fmx::TPoint3D& ASource);
  // Each vector's X, Y, Z; the last new index (-1 for none).
  Integer AddTangentSource(const std::vector<fmx::TVector3D>& ASource);
  // (U, V), or (U, 1 - V) with AConvertToUV, to texture set AIndex.
  Integer AddTextureSource(Integer AIndex, const std::vector<Single>& ASource, bool AConvertToUV);
  Integer AddTextureSource(Integer AIndex, const fmx::TPointF& ASource, bool AConvertToUV);
  // (R, G, B, A) to colour set AIndex.
  Integer AddColorSource(Integer AIndex, const std::vector<Single>& ASource);
  Integer AddColorSource(Integer AIndex, const fmx::TAlphaColorF& ASource);
  // The list replaced by one point per three values.
  void SetPositionSource(const std::vector<Single>& ASource);
  void SetNormalSource(const std::vector<Single>& ASource);
  // Each normal turned by ATransform as a direction (inverse transpose) and normalised.
  void SetNormalSource(const std::vector<Single>& ASource, const fmx::TMatrix3D& ATransform);
  void SetBiNormalSource(const std::vector<Single>& ASource);
  void SetTangentSource(const std::vector<Single>& ASource);
  // Coordinate i from the values at i * AStride and i * AStride + 1 (V flipped with
  // AConvertToUV), at most length div 2 of them and none that would read past ASource.
  void SetTextureSource(Integer AIndex, const std::vector<Single>& ASource, bool AConvertToUV, Integer AStride = 2);
  // One colour per four values.
  void SetColorSource(Integer AIndex, const std::vector<Single>& ASource);
  // The set's list, nil outside 0..31 (0..3 for colours).
  rtl::TList<fmx::TPointF>* GetTextureSourceArray(Integer AIndex);
  rtl::TList<fmx::TAlphaColorF>* GetColorSourceArray(Integer AIndex);

  // The vertex of the source indices; a position index outside the source raises
  // "invalid index for vertex position coordinate: <index> < <count>". Texture and colour
  // set counts are clamped to 32 and 4.
  TVertexData GetVertex(const TVertexID& AVertex) const;
  // The fan of triangles (i, i+1, 0) for CW or (0, i+1, i) for CCW; each vertex found among
  // AVertices or appended, the triples appended to AIndices, and IndexMap told which built
  // vertex each position index became. Answers AIndexOffset + 3 * the triangles added.
  Integer AddTriangle(Integer AIndexOffset, const TTriangleID& ATriangle, rtl::TList<TVertexData>& AVertices,
                      rtl::TList<TTriangleIndex>& AIndices, TVertexOrder AVertexOrder);
  Integer AddPolygon(Integer AIndexOffset, const TPolygonID& APolygon, rtl::TList<TVertexData>& AVertices,
                     rtl::TList<TTriangleIndex>& AIndices, TVertexOrder AVertexOrder);
  // One vertex per position from AIndexOffset on (position, normal, texture set 0 and
  // colour set 0 at that position); AIndices receives each new vertex's index in AVertices.
  // Answers the index of the last vertex appended (0 when none).
  Integer AddPoints(Integer AIndexOffset, rtl::TList<TVertexData>& AVertices, rtl::TList<Cardinal>& AIndices);

 private:
  Integer FindOrAddVertex(const TVertexData& AVertex, rtl::TList<TVertexData>& AVertices);
  Integer AddFan(Integer AIndexOffset, const TVertexID* AIds, Integer ACount, rtl::TList<TVertexData>& AVertices,
                 rtl::TList<TTriangleIndex>& AIndices, TVertexOrder AVertexOrder);
  void ClearFlags();

  bool FDestroyed = false;
  rtl::TList<fmx::TPoint3D> FPositionSource;
  rtl::TList<fmx::TPoint3D> FNormalSource;
  rtl::TList<fmx::TPoint3D> FBiNormalSource;
  rtl::TList<fmx::TPoint3D> FTangentSource;
  std::array<rtl::TList<fmx::TPointF>, TextureSets> FTextureSource;
  std::array<rtl::TList<fmx::TAlphaColorF>, ColorSets> FColorSource;
  TVertexIndexMap FIndexMap;
  std::unordered_map<UInt64, Cardinal> FVertexMap;
  std::unordered_map<UInt64, std::vector<Integer>> FVertexHashes;
  rtl::TList<TVertexData> FVertices;
  rtl::TList<TTriangleIndex> FIndices;
  rtl::TList<Cardinal> FPointIndices;
  TCacheIndexKind FIndexKind = TCacheIndexKind::ikTriangleIndex;
  bool FUseBuffersAsArray = false;
  bool FNormalsAvailable = false;
  bool FTangentsAvailable = false;
  bool FBinormalsAvailable = false;
  bool FTexCoordsAvailable = false;
  bool FTexCoordsST = false;
};

// --- Lights, cameras and segments -------------------------------------------------------------

enum class TCameraType : std::uint8_t { PerspectiveCamera, OrthographicCamera };

// A light of the model. One made with the model itself as owner enters the model's light list
// (which then owns it); one made below another node is owned by that node's child list only.
class TLightDef : public TTransformDef {
  NV_CLASS(TLightDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TLightDef)
 public:
  explicit TLightDef(TCustomDef* AOwner) : TTransformDef(AOwner) {}
  void AfterConstruction() override;

  TModelDef* Model() const { return GetModel(); }
  fmx::TLightType LightType = fmx::TLightType::Point;
  fmx::TPoint3D Direction{0, 1, 0};
  fmx::TAlphaColorF Diffuse{1, 1, 1, 1};
  fmx::TAlphaColorF Ambient{0, 0, 0, 1};
  fmx::TAlphaColorF Specular{1, 1, 1, 1};
  Single Intensity = 100;
  Single ConstantAttenuation = 1;
  Single LinearAttenuation = 0;
  Single QuadraticAttenuation = 0;
  Single ScatteringIntensity = 0.1f;
  Single ScatteringExposure = 0.0034f;
  Single ScatteringDecay = 1;
  Single ScatteringDensity = 0.84f;
  Single SpotCutOff = 180;
  Single SpotExponent = 0;

  Int64 GetSize() const override { return TCustomDef::GetSize(); }
  // The Id as an identifier, else "Light_<address>".
  std::string GetQualifiedComponentName() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // A light of the model takes its document "Owner" by Id in the late pass.
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
  bool LateResolveFromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
};

class TCameraDef : public TTransformDef {
  NV_CLASS(TCameraDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TCameraDef)
 public:
  explicit TCameraDef(TCustomDef* AOwner) : TTransformDef(AOwner) {}
  void AfterConstruction() override;

  TModelDef* Model() const { return GetModel(); }
  TCameraType _Type = TCameraType::PerspectiveCamera;
  std::string Target;
  Single FOV = 45;
  Single AspectRatio = 1.777778f;
  Single NearPlane = 1;
  Single FarPlane = 1000;

  Int64 GetSize() const override { return TCustomDef::GetSize(); }
  std::string GetQualifiedComponentName() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // "Owner" is kept by Id and resolved in the late pass; the kind comes from the last "Type".
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
  bool LateResolveFromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
};

// A node that points at a direct child of the model by Id.
class TSegmentDef : public TTransformDef {
  NV_CLASS(TSegmentDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TSegmentDef)
 public:
  explicit TSegmentDef(TCustomDef* AOwner) : TTransformDef(AOwner) {}

  std::string ReferenceId;
  TTransformDef* Reference = nullptr;

  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
};

// --- Skins, joints and armatures --------------------------------------------------------------

class TControllerDef;
class TSkinDef;
class TJointRefDef;
class TArmatureDef;

// A joint of an armature: its children by Id, numbered in creation order from 1.
class TJointDef : public TTransformDef {
  NV_CLASS(TJointDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TJointDef)
 public:
  // Counts the joint in the owner when that is an armature.
  explicit TJointDef(TCustomDef* AOwner);
  ~TJointDef() override;

  TJointDef* Parent() const { return FParent; }
  void SetParent(TJointDef* AValue) { FParent = AValue; }
  // Children in insertion order; nil until the first.
  rtl::TDictionary<std::string, TJointDef*>* Joints() const { return FJoints.get(); }
  Integer ArmatureIndex() const { return FArmatureIndex; }
  Integer HumanoidIndex() const { return FArmatureIndex; }
  TArmatureDef* Armature() const;
  TArmatureDef* Humanoid() const { return Armature(); }
  void SetArmature(TArmatureDef* AValue);

  // Takes ownership, unless a child of that Id is present: then AJoint is freed and False
  // answered.
  bool AddJoint(TJointDef* AJoint);
  // Depth first over the children (the joint itself is not compared).
  TJointDef* FindJointById(const std::string& AId) const;
  // All descendants.
  Integer JointsCount() const;

  TModelDef* GetModel() const override;
  fmx::TMatrix3D EvaluateGlobalTransformation() const override;
  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  // The joint tree reader (children become joints of the same armature).
  void ReadJoint(TModelDef* AModel, const rtl::TJSONObject* AValue);

 private:
  TJointDef* FParent = nullptr;
  std::unique_ptr<rtl::TDictionary<std::string, TJointDef*>> FJoints;
  Integer FArmatureIndex = 0;
};

class TArmatureDef : public TTransformDef {
  NV_CLASS(TArmatureDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TArmatureDef)
 public:
  explicit TArmatureDef(TCustomDef* AModel);
  ~TArmatureDef() override;

  TJointDef* Root() const { return FRoot.get(); }
  // Takes ownership (the root held so far is freed).
  void SetRoot(TJointDef* AValue) { FRoot.reset(AValue); }
  const std::vector<TControllerDef*>& Controllers() const { return FControllers; }
  Integer JointsCount() const { return FJointsCount; }
  Integer NextJointIndex() { return ++FJointsCount; }
  TModelDef* Model() const { return GetModel(); }
  void SetModel(TModelDef* AModel);

  TJointDef* FindJointById(const std::string& AId) const;
  void AddController(TControllerDef* ACtrl);
  TControllerDef* FindControllerByTransform(const TTransformDef* ATransform) const;

  TModelDef* GetModel() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;
  bool LateResolveFromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  rtl::TOwned<TJointDef> FRoot;
  std::vector<TControllerDef*> FControllers;
  Integer FJointsCount = 0;
};
using THumanoidDef = TArmatureDef;

// The per-vertex joint influences of a skinned mesh, one record per vertex.
class TVertexJointsList : public rtl::TObject {
  NV_CLASS(TVertexJointsList, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<TControllerDef*, Integer>;
  TVertexJointsList(TControllerDef* AController, Integer ACapacity);
  ~TVertexJointsList() override { Clear(); }

  TControllerDef* Controller() const { return FController; }
  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  // No range check: callers keep AIndex below Count.
  TVertexJoints* GetItemPtr(Integer AIndex) { return &FItems[static_cast<std::size_t>(AIndex)]; }
  TVertexJoints GetItem(Integer AIndex) const { return FItems[static_cast<std::size_t>(AIndex)]; }
  void SetItem(Integer AIndex, const TVertexJoints& AValue);
  void Clear();

 private:
  TControllerDef* FController = nullptr;
  std::vector<TVertexJoints> FItems;
};

// A joint's influence on the vertices of a skinned mesh.
class TJointRefDef : public TCustomDef {
  NV_CLASS(TJointRefDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TJointRefDef)
 public:
  using TCtorArgs = std::tuple<TJointDef*, TControllerDef*, bool>;
  TJointRefDef(TJointDef* AJoint, TControllerDef* AController, bool AIsStandalone);

  Integer LinkIndex() const { return FLinkIndex; }
  bool IsStandalone() const { return FIsStandalone; }
  TJointDef* Joint() const { return FJoint; }
  TControllerDef* Controller() const { return FController; }
  TTransformDef* Target() const;
  std::vector<Single> Weights;
  std::vector<Integer> Indices;
  std::vector<Single> LowerLimit;
  std::vector<Single> UpperLimit;
  const fmx::TMatrix3D& InvBindMatrix() const { return FInvBindMatrix; }
  void SetInvBindMatrix(const fmx::TMatrix3D& AValue);
  bool InvBindMatAvail() const { return FInvBindMatAvail; }
  bool IsInvBindMatrixAvailable() const { return FInvBindMatAvail; }

  // Raises "armature parameter expected - parameter is empty" for nil.
  bool IsSkeletonRoot(const TSkinDef* ASkin) const;
  fmx::TMatrix3D EvaluateGlobalTransformation() const;
  void ClearWeightsAndIndices(Integer ALength);
  void AdjustLengthOfWeightsAndIndices(Integer ALength);
  virtual void ApplyBindPose(TSkinDef* ASkin);

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  friend class TSkinDef;
  Integer FLinkIndex = -1;
  bool FIsStandalone = false;
  TJointDef* FJoint = nullptr;
  TControllerDef* FController = nullptr;
  fmx::TMatrix3D FInvBindMatrix = fmx::TMatrix3D::Identity();
  bool FInvBindMatAvail = false;
};
using TJointRefDefClass = rtl::TClass;

// The joint links, skeleton roots, bind-shape matrix and bind poses of one skinned mesh.
class TSkinDef : public TTransformDef {
  NV_CLASS(TSkinDef, TTransformDef)
  NV_DEF_INSTANCE_SIZE(TSkinDef)
 public:
  explicit TSkinDef(TCustomDef* AController) : TTransformDef(AController) {}
  ~TSkinDef() override;

  TControllerDef* Controller() const;
  void SetController(TControllerDef* AValue);
  TTransformDef* Target() const;
  void SetTarget(TTransformDef* AValue);
  const rtl::TObjectList<TJointRefDef>& LinkedJoints() const { return FLinkedJoints; }
  const std::vector<TJointRefDef*>& Skeletons() const { return FSkeletons; }
  fmx::TMatrix3D BindShapeMatrix = fmx::TMatrix3D::Identity();
  std::vector<fmx::TMatrix3D> BindPoses;

  TJointRefDef* LinkJoint(TJointRefDef* AJointRef);
  TJointRefDef* LinkJoint(TJointDef* AJoint, TJointRefDefClass ARefClass = nullptr);
  // A new standalone skeleton entry for AJoint.
  TJointRefDef* AddSkeleton(TJointDef* AJoint);
  TJointRefDef* GetJointRef(const std::string& AId) const;
  TJointRefDef* GetJointRef(const TJointDef* AJoint) const;
  Integer GetJointIndex(const std::string& AId) const;
  Integer GetJointIndex(const TJointDef* AJoint) const;
  std::string LinkedJointsToString() const;
  void AdjustBindPosesArrayLength(Integer AIndex);
  void SetBindPosesArrayLength(Integer ACount);
  bool BindShapeMatrixIsIdentity() const;
  // Entry i := ATransform * (joint i's Transform * inverse of BindPoses[i]). The array must
  // hold an entry per link and every link a bind pose, else EArgumentOutOfRangeException.
  void GetSkeletonJointTransformations(std::vector<fmx::TMatrix3D>& AJointTransfArr,
                                       const fmx::TMatrix3D& ATransform) const;
  void CalculateInverseBindTransformMatrix(const fmx::TMatrix3D& ABindShapeMatrix);
  void ApplyBindPoses();

  // One record per vertex of the mesh (the target without AMeshDef), holding the position.
  rtl::TOwned<TVertexJointsList> GenerateVertexJoints(const fmx::TMatrix3D& ABindShapeMatrix, TMeshDef* AMeshDef);
  void ApplyVertexJointsRelation(TVertexJointsList* AVertices);
  void NormalizeJointVertexWeights(Single AWeightTolerance);
  // 0 all attached, 1 a vertex in no map entry, 2 a weight sum off, 4 no mesh or vertices,
  // 5 no skeleton, 6 no link, -1 an unexpected failure; the worst code found is answered.
  Integer CheckMeshVerticesToBeAttachedCorrectly(Single AWeightTolerance);
  // Raises for a pair whose vertex index or texture coordinate is missing.
  void DrawJointWeights(const TJointRefDef* AJointRef, fmx::TBitmap* ABitmap);
  // "<APath>/<Id>.jpg" per link (the Id made a safe file name), ASize by ASize.
  void SaveJointWeightMaps(const std::string& APath, Integer ASize);

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  void ReadSkin(TModelDef* AModel, const rtl::TJSONObject* AValue);
  std::vector<Cardinal> ExaminedVertices(TMeshDef* AMesh) const;

  rtl::TObjectList<TJointRefDef> FLinkedJoints;
  std::vector<TJointRefDef*> FSkeletons;
};

// Binds one mesh node (its target) to one skin.
class TControllerDef : public TCustomDef {
  NV_CLASS(TControllerDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TControllerDef)
 public:
  using TCtorArgs = std::tuple<TTransformDef*>;
  explicit TControllerDef(TTransformDef* ATarget) : FTarget(ATarget) {}
  ~TControllerDef() override;

  Integer Index() const { return FIndex; }
  void SetIndex(Integer AValue) { FIndex = AValue; }
  TTransformDef* Target() const { return FTarget; }
  void SetTarget(TTransformDef* AValue) { FTarget = AValue; }
  TSkinDef* Skin() const { return FSkin.get(); }
  // Takes ownership.
  void SetSkin(TSkinDef* AValue) { FSkin.reset(AValue); }
  TJointRefDef* GetJointRef(const std::string& AId) const { return FSkin ? FSkin->GetJointRef(AId) : nullptr; }
  TJointRefDef* GetJointRef(const TJointDef* AJoint) const { return FSkin ? FSkin->GetJointRef(AJoint) : nullptr; }

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  Integer FIndex = -1;
  TTransformDef* FTarget = nullptr;
  rtl::TOwned<TSkinDef> FSkin;
};

// --- Interpolators ------------------------------------------------------------------------------

enum class TInterpolationType : std::int32_t {
  Linear,
  Quadratic,
  Cubic,
  Quartic,
  Quintic,
  Sinusoidal,
  Exponential,
  Circular,
  Elastic,
  Back,
  Bounce
};
using TAnimationKeyInterpolationDynArray = std::vector<TInterpolationType>;

class TAnimationStageDef;
class TAnimationDef;

template <class T>
struct TInterpolatorKeyDef {
  Single Key = 0;
  TInterpolationType Interpolation = TInterpolationType::Linear;
  T Value{};
};

// One keyed track of a stage: a property path, a duration, a loop switch and keys in the
// order added. The kinds fix the value type, its JSON text and the blend between two keys.
template <class T>
class TInterpolatorDef : public TCustomDef {
 public:
  using TKey = TInterpolatorKeyDef<T>;
  using TCtorArgs = std::tuple<TAnimationStageDef*>;
  explicit TInterpolatorDef(TAnimationStageDef* AStage) : FStage(AStage) {}
  ~TInterpolatorDef() override { FStage = nullptr; }

  TAnimationStageDef* Stage() const { return FStage; }
  Single Duration = 1;
  bool Loop = true;
  std::string Path;
  const std::vector<std::unique_ptr<TKey>>& Keys() const { return FKeys; }
  Integer KeyCount() const { return static_cast<Integer>(FKeys.size()); }
  TKey* Key(Integer AIndex) const { return FKeys.at(static_cast<std::size_t>(AIndex)).get(); }

  TKey* AddKey(Single AKey, const T& AValue, TInterpolationType AInterpolation);
  TKey* AddEmptyKey() { return AddKey(0, T{}, TInterpolationType::Linear); }
  void AddKeys(const std::vector<Single>& AKeyTimes, const std::vector<T>& AKeyValues,
               const TAnimationKeyInterpolationDynArray& AIntVals);
  bool FindKeys(Single ADelta, TKey*& AKeyStart, TKey*& AKeyStop) const;
  // The value between the bracketing keys, blended by ADelta's place between their times.
  virtual bool ComputeInterpolatedKey(Single ADelta, Single& AKey, TInterpolationType& AInterpolation, T& AValue);
  void NormalizeKeyTimeValues();

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 protected:
  virtual rtl::TJSONValue* SerializeValue(const T& AValue) const = 0;
  virtual T UnserializeValue(const rtl::TJSONValue* AValue) const = 0;
  virtual T Blend(const T& AStart, const T& AStop, Single AFactor) const = 0;

 private:
  TAnimationStageDef* FStage = nullptr;
  std::vector<std::unique_ptr<TKey>> FKeys;
};

#define NV_INTERPOLATOR_KIND(Cls, T)                                                   \
  class Cls : public TInterpolatorDef<T> {                                             \
    NV_CLASS(Cls, TCustomDef)                                                          \
    NV_DEF_INSTANCE_SIZE(Cls)                                                          \
   public:                                                                             \
    explicit Cls(TAnimationStageDef* AStage) : TInterpolatorDef<T>(AStage) {}          \
                                                                                       \
   protected:                                                                          \
    rtl::TJSONValue* SerializeValue(const T& AValue) const override;                   \
    T UnserializeValue(const rtl::TJSONValue* AValue) const override;                  \
    T Blend(const T& AStart, const T& AStop, Single AFactor) const override;           \
  };

using TPoint3DArray = std::vector<fmx::TPoint3D>;
NV_INTERPOLATOR_KIND(TPoint3DInterpolatorDef, fmx::TPoint3D)
NV_INTERPOLATOR_KIND(TVector3DInterpolatorDef, fmx::TVector3D)
NV_INTERPOLATOR_KIND(TQuaternion3DInterpolatorDef, fmx::TQuaternion3D)
NV_INTERPOLATOR_KIND(TTransformationInterpolatorDef, fmx::TMatrix3D)
NV_INTERPOLATOR_KIND(TMeshInterpolatorDef, TPoint3DArray)
#undef NV_INTERPOLATOR_KIND

// --- Animations -----------------------------------------------------------------------------------

enum class TAnimationCachingFlag : std::uint8_t { AllAttributes, Compressed, VertexPosition };
using TAnimationCachingFlags = rtl::TSet<TAnimationCachingFlag>;
enum class TAnimationBufferingState : std::uint8_t { None, Started, Caching, Cached, Ready };
enum class TKeyUnifyFlag : std::uint8_t {
  AbsoluteKeyTransform,
  EqualBaseTransformCheck,
  InverseTransform,
  InverseBaseTransform,
  EvaluateGlobalTransform
};
using TKeyUnifyFlags = rtl::TSet<TKeyUnifyFlag>;
enum class TUnifyInterpolatorOption : std::uint8_t { EulerXYZ, EulerYXZ, EulerZXY, EulerZYX, EulerYZX, EulerXZY };
using TUnifyInterpolatorOptions = rtl::TSet<TUnifyInterpolatorOption>;
using TUnifyInterpolatorTransformationProc = std::function<void(
    TAnimationStageDef* ADef, Single& AKeyTime, TInterpolationType& AInterpolation, fmx::TMatrix3D& AValue)>;

// The baked frames of one mesh for one animation.
class TAnimationBuffer : public rtl::TObject {
  NV_CLASS(TAnimationBuffer, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<TMeshDef*, TAnimationDef*>;
  // Marks the mesh static.
  TAnimationBuffer(TMeshDef* AMesh, TAnimationDef* AAnim);
  void AfterConstruction() override;

  TMeshDef* Mesh() const { return FMesh; }
  TAnimationDef* Animation() const { return FAnimation; }
  bool IsBuffered = false;
  const rtl::TObjectList<TMeshBufferObject>& Frames() const { return FFrames; }
  Integer BufferedFrames() const { return FBufferedFrames; }
  // New empty frames when the count changes (under the buffer's own monitor).
  void SetFrameCount(Integer AFrameCount);

 private:
  friend class TAnimationDef;
  TMeshDef* FMesh = nullptr;
  TAnimationDef* FAnimation = nullptr;
  rtl::TObjectList<TMeshBufferObject> FFrames;
  Integer FBufferedFrames = 0;
};

// One animated joint or node of an animation with its tracks.
class TAnimationStageDef : public TCustomDef {
  NV_CLASS(TAnimationStageDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TAnimationStageDef)
 public:
  using TCtorArgs = std::tuple<TAnimationDef*>;
  explicit TAnimationStageDef(TAnimationDef* AAnimation) : FAnimation(AAnimation) {}
  ~TAnimationStageDef() override;

  TAnimationDef* Animation() const { return FAnimation; }
  TCustomDef* Reference() const { return FReference; }
  virtual void SetReference(TCustomDef* AValue) { FReference = AValue; }
  const rtl::TObjectList<TCustomDef>& Interpolators() const { return FInterpolators; }
  TKeyUnifyFlags KeyUnifyFlags;

  // Takes ownership.
  virtual void AddInterpolator(TCustomDef* AInter);
  virtual TCustomDef* FindInterpolatorById(const std::string& AName) const;
  // Removes and frees.
  void RemoveInterpolator(TCustomDef* AInter);
  Single GetDurationInSeconds() const;

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  void ReadStage(TModelDef* AModel, const rtl::TJSONObject* AValue);

  TAnimationDef* FAnimation = nullptr;
  TCustomDef* FReference = nullptr;
  rtl::TObjectList<TCustomDef> FInterpolators;
};

// An animation of a model: its stages, duration, frame count and baked frames. The caching
// operations and GetNextCacheFrame hold the definition's monitor (re-entrant), so a player
// waits for a bake in progress.
class TAnimationDef : public TCustomDef {
  NV_CLASS(TAnimationDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TAnimationDef)
 public:
  using TCtorArgs = std::tuple<TModelDef*>;
  // A bake makes one buffer object per frame and mesh: frame counts beyond this raise.
  static constexpr Integer MaxFrameCount = 1 << 20;
  explicit TAnimationDef(TModelDef* AModel) : FModel(AModel) {}
  ~TAnimationDef() override;

  TModelDef* Model() const { return FModel; }
  const rtl::TObjectList<TAnimationStageDef>& Stages() const { return FStages; }
  TAnimationCachingFlags CachingFlags() const { return FCachingFlags; }
  TAnimationBufferingState BufferingState() const;
  const rtl::TObjectDictionary<TMeshDef*, TAnimationBuffer*>* Buffers() const { return FBuffers.get(); }
  Integer FrameRate() const { return FFrameRate; }
  void SetFrameRate(Integer AValue);
  Integer FrameCount() const { return FFrameCount; }
  double Duration() const { return FDuration; }
  bool IsCached() const { return BufferingState() != TAnimationBufferingState::None; }
  bool IsCacheable() const { return !FCachingFlags.Empty(); }

  // Takes ownership; a refused stage (same Id as one present) is freed before the raise.
  void AddStage(TAnimationStageDef* AStage);
  TAnimationStageDef* FindStageById(const std::string& AId) const;
  double GetDurationInSeconds() const;
  // Raises when the duration has no 64-bit millisecond count.
  Int64 GetDurationInMilliseconds() const;
  // Raises when the count would pass MaxFrameCount (either sign).
  Integer ComputeFrameCount(double ADurationInSeconds) const;
  Integer ComputeFrameCount(Int64 ADurationInMS) const;
  Integer ComputeFrameCount() const { return ComputeFrameCount(GetDurationInSeconds()); }
  void PrepareAnimationData();
  virtual void UnifyInterpolators(TUnifyInterpolatorOptions AOptions, const TUnifyInterpolatorTransformationProc& ACallback);

  void Cache(rtl::TObject* ACache);
  void InitializeCaching(TMeshDef* AMesh);
  TAnimationBuffer* StartCaching(TMeshDef* AMesh);
  void CacheFrame(TAnimationBuffer* ABuffer, const fmx::TVertexBuffer* AVertices, const fmx::TIndexBuffer* AIndices,
                  TAnimationCachingFlags AFlags);
  void StopCaching(TAnimationBuffer* ABuffer);
  void FinalizeCaching();
  TMeshBufferObject* GetNextCacheFrame(TMeshDef* AMesh, Integer AFrame);

  Int64 GetSize() const override;
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  void FromJSON(TModelDef* AModel, const rtl::TJSONObject* AValue) override;

 private:
  void UnifyStage(TAnimationStageDef* AStage, TUnifyInterpolatorOption AOrder,
                  const TUnifyInterpolatorTransformationProc& ACallback);

  TModelDef* FModel = nullptr;
  rtl::TObjectList<TAnimationStageDef> FStages;
  TAnimationCachingFlags FCachingFlags;
  TAnimationBufferingState FBufferingState = TAnimationBufferingState::None;
  std::unique_ptr<rtl::TObjectDictionary<TMeshDef*, TAnimationBuffer*>> FBuffers;
  Integer FFrameRate = 60;
  Integer FFrameCount = 0;
  double FDuration = 0;
};

// --- Load options -------------------------------------------------------------------------------

enum class TNorvaleFileOpenFormat : std::uint8_t { fofLocal, fofDownload };
enum class TNorvaleOAuthMode : std::uint8_t { Default, AuthCode };
using TNorvaleLoadingStatus = std::function<void(rtl::TObject* ALoader)>;

struct TNorvaleFileInfo {
  std::string PathOrUID;
  bool StrictFilename = false;
  std::string Ext;
  TNorvaleFileOpenFormat OpenFormat = TNorvaleFileOpenFormat::fofLocal;
  TNorvaleOAuthMode OAuthMode = TNorvaleOAuthMode::Default;
  std::string URL;
  std::string Username;
  std::string Password;
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthorizationEndpoint;
  std::string AccessTokenEndpoint;
  std::string RedirectionEndpoint;
};

struct TNorvaleLoadStorage {
  std::string Name;
  rtl::TStream* Stream = nullptr;
};

// What travels with one model load. The objects it points at belong to the caller.
struct TNorvaleLoadOptions {
  TNorvaleFileInfo FileInfo;
  rtl::TObject* Package = nullptr;
  rtl::TObject* Asset = nullptr;
  bool ImportLights = false;
  bool ImportCameras = false;
  bool ImportAnimations = false;
  std::vector<std::string> AdditionalAnimations;
  TAnimationCachingFlags Caching;
  TNorvaleLoadingStatus OnStatus;
  std::string ExtractDirectory;
  TNorvaleBitmapCache* BitmapCache = nullptr;
  fmx::TPoint TextureLimits;
  std::vector<TNorvaleLoadStorage> Storage;

  TNorvaleLoadOptions() = default;
  static TNorvaleLoadOptions Create(const std::string& APathOrUID, rtl::TObject* APackage, rtl::TObject* AAsset);
  static TNorvaleLoadOptions Create(const std::string& APathOrUID, const std::string& AExt, rtl::TObject* APackage,
                                    rtl::TObject* AAsset);
  static TNorvaleLoadOptions Create(const std::string& APathOrUID, TAnimationCachingFlags ACaching,
                                    rtl::TObject* APackage, rtl::TObject* AAsset);
  static TNorvaleLoadOptions Create(const std::string& APathOrUID, TAnimationCachingFlags ACaching,
                                    const TNorvaleLoadingStatus& AOnStatus, rtl::TObject* APackage,
                                    rtl::TObject* AAsset);

  // Ext, else the extension of PathOrUID (with its point).
  std::string GetExtension() const;
  // -1 when no file exists there; else the index in AdditionalAnimations.
  Integer AddAnimation(const std::string& AFilename);
  // -1 for a nil stream; names are not compared.
  Integer AddStorage(const std::string& AName, rtl::TStream* AStream);
  rtl::TStream* GetStorage(const std::string& AName) const;
};

// --- Model definition --------------------------------------------------------------------------

// The root of a model document and the root mesh of its tree. So far it holds what the
// material-side and mesh definitions use: the package, the model asset and file name, the
// material dictionary, the behaviours, the metadata, the texture-asset registry with the
// bitmap-cache exchange, the search by identifier and the late-resolution list.
class TModelDef : public TMeshDef {
  NV_CLASS(TModelDef, TMeshDef)
  NV_DEF_INSTANCE_SIZE(TModelDef)
 public:
  // An empty model with the provisional Id "Model_<address>" under AOwner (nil: none) in
  // APackage (nil: none).
  explicit TModelDef(TMeshDef* AOwner = nullptr, rtl::TObject* APackage = nullptr);
  // Frees the metadata, the behaviours, the materials and the standalone texture assets.
  ~TModelDef() override;

  rtl::TObject* Package() const { return FPackage; }
  void SetPackage(rtl::TObject* AValue) { FPackage = AValue; }
  rtl::TObject* Asset() const { return FAsset; }
  void SetAsset(rtl::TObject* AValue) { FAsset = AValue; }
  bool IsStandalone() const { return FIsStandalone; }
  void SetIsStandalone(bool AValue) { FIsStandalone = AValue; }
  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& AValue) { FFilename = AValue; }
  const rtl::TList<rtl::TObject*>& TextureAssets() const { return FTextureAssets; }
  const rtl::TDictionary<std::string, TMaterialDef*>& Materials() const { return FMaterials; }
  const rtl::TObjectList<TBehaviourDef>& Behaviours() const { return FBehaviours; }
  TModelMetaDef* MetaData() const { return FMetaData.get(); }

  rtl::TObject* GetAssetsPackage() const override { return FPackage; }

  // A key already present raises the dictionary's duplicate error.
  void AddMaterial(const std::string& AId, TMaterialDef* AMaterial);
  TMaterialDef* GetMaterial(const std::string& AId) const;
  TMaterialDef* FindMaterialById(const std::string& AId) const { return GetMaterial(AId); }
  // Takes the entry out and frees the material (a sub-material stays with its parent).
  void RemoveMaterial(const std::string& AId);
  void ClearMaterials();

  void AddBehaviour(TBehaviourDef* ABehaviour);
  TMaterialBehaviourDef* AddNewMaterialBehaviour();
  TBehaviourDef* FindBehaviourById(const std::string& AUniqueId) const;
  Integer IndexOfBehaviourById(const std::string& AUniqueId) const;
  TBehaviourDef* GetBehaviour(const TBehaviourRefDef* ARef) const;
  void RemoveBehaviour(const TBehaviourRefDef* ARef);
  void RemoveBehaviourById(const std::string& AUniqueId);
  void ClearBehaviours() { FBehaviours.Clear(); }

  // True for a listed texture asset, or one with the same OriginalFilename or Filename.
  bool TextureAssetExists(const rtl::TObject* AAsset) const;
  // Appends unless TextureAssetExists.
  void RegisterTextureAsset(rtl::TObject* AAsset);
  // The asset itself when listed; else the first with the same normalised OriginalFilename;
  // else the first whose normalised Filename has the same file-name part; else nil.
  rtl::TObject* TryGetTextureAsset(const rtl::TObject* AAsset) const;
  // Frees the standalone texture assets (the others belong to a package) and empties the list.
  void ClearTextureAssets();

  // Clears ACache and adds one entry per texture asset, referring to the asset's bitmap
  // under its OriginalFilename. Nothing for nil.
  void RequestBitmapCache(TNorvaleBitmapCache* ACache);
  // One standalone texture asset per entry, holding the entry's bitmap under its file name;
  // the entry then only refers to it. Nothing for nil, nor in a program without texture
  // assets (no provider): the entries keep their bitmaps.
  void ApplyBitmapCache(TNorvaleBitmapCache* ACache);

  // The model itself when its Id equals AId exactly, else FindChildById(AId, False); nil
  // when neither answers.
  virtual TCustomDef* FindDefById(const std::string& AId) const;

  // Lists other than the behaviours are nil until their first element.
  rtl::TObjectList<TLightDef>* Lights() const { return FLights.get(); }
  rtl::TObjectList<TCameraDef>* Cameras() const { return FCameras.get(); }
  rtl::TObjectList<TArmatureDef>* Armatures() const { return FArmatures.get(); }
  rtl::TObjectList<TArmatureDef>* Humanoids() const { return FArmatures.get(); }
  rtl::TObjectList<TControllerDef>* Controllers() const { return FControllers.get(); }
  rtl::TObjectList<TAnimationDef>* Animations() const { return FAnimations.get(); }
  TAnimationDef* CurrentAnimation() const { return FCurrentAnimation; }
  void SetCurrentAnimation(TAnimationDef* AValue) { FCurrentAnimation = AValue; }

  // Take ownership.
  void AddLight(TLightDef* ALight);
  void AddCamera(TCameraDef* ACamera);
  TLightDef* GetLight(Integer AIndex) const;
  TCameraDef* GetCamera(Integer AIndex) const;
  TLightDef* FindLightById(const std::string& AId) const;
  TCameraDef* FindCameraById(const std::string& AId) const;
  // Takes ownership unless the armature is listed already.
  void AddArmature(TArmatureDef* AArmature);
  TArmatureDef* FindArmatureById(const std::string& AId) const;
  TArmatureDef* GetArmatureBySkeleton(const TJointDef* ASkeletonJoint) const;
  void AddHumanoid(TArmatureDef* AArmature) { AddArmature(AArmature); }
  TArmatureDef* FindHumanoidById(const std::string& AId) const { return FindArmatureById(AId); }
  TArmatureDef* GetHumanoidBySkeleton(const TJointDef* AJoint) const { return GetArmatureBySkeleton(AJoint); }
  // Takes ownership and stores the controller's position in its Index.
  void AddController(TControllerDef* AController);
  void AddAnimation(TAnimationDef* AAnimation);
  TAnimationDef* AddEmptyAnimation(const std::string& AId);

  // "#"+Id or Id in any ASCII case.
  virtual TControllerDef* FindControllerById(const std::string& AName, bool AThrowException) const;
  virtual TControllerDef* FindControllerByTransform(const TTransformDef* ATransform, bool AThrowException) const;
  virtual TJointDef* FindJointById(const std::string& AName) const;
  virtual TAnimationDef* FindAnimationById(const std::string& AName) const;

  // Run for every direct child that is a mesh, with its sub-meshes.
  using TMeshDef::CalcFaceNormals;
  using TMeshDef::CalcSmoothNormals;
  using TMeshDef::CalcTangentBinormals;
  virtual void CalcFaceNormals(bool PropagateFaceNormalsToVertices);
  virtual void CalcSmoothNormals(TMeshDefCalculateNormalMethod Method, Single WeldEpsilon);
  virtual void CalcTangentBinormals();

  // Bakes the selected animations (all for an empty selection) not buffered yet through one
  // TAnimationCaching, and logs the count and the time taken.
  void CacheAnimations(const std::vector<std::string>& ASelected, TAnimationCachingFlags AFlags,
                       rtl::TComponent* AModel);

  // A light or camera made for the model that enters the tree leaves the model's list, so
  // that it is owned once.
  Integer AddChild(TTransformDef* ATransform) override;

  // The whole document: the mesh node, then "Filename", "Behaviours", "Materials" (the
  // top-level ones), "Lights", "Cameras", "Armatures", "Controllers", "Animations" (each
  // when its list exists) and "MetaData".
  rtl::TOwned<rtl::TJSONObject> ToJSON() const override;
  using TMeshDef::FromJSON;
  // Reads a whole document into the model (appending to what it holds) and resolves the
  // references in a late pass.
  virtual void FromJSON(const rtl::TJSONObject* AValue);

  // The definitions whose references are resolved once a whole document has been read.
  // Between StartLateResolve and FinishLateResolve readers enter themselves with their JSON
  // objects (the objects must live until the finish); FinishLateResolve calls each entry's
  // LateResolveFromJSON once, in the order entered, and ends the list (also on failure).
  void StartLateResolve();
  bool IsLateResolving() const { return FLateResolveList != nullptr; }
  // Nothing outside StartLateResolve .. FinishLateResolve.
  void AddLateResolve(TCustomDef* ADef, const rtl::TJSONObject* AValue);
  void FinishLateResolve();

  Int64 GetSize() const override;

 private:
  friend class TMaterialDef;
  // A freed material leaves the dictionary (without being freed again).
  void MaterialFreed(TMaterialDef* AMaterial);

  std::unique_ptr<std::vector<std::pair<TCustomDef*, const rtl::TJSONObject*>>> FLateResolveList;
  rtl::TObject* FPackage = nullptr;
  rtl::TObject* FAsset = nullptr;
  bool FIsStandalone = false;
  std::string FFilename;
  rtl::TList<rtl::TObject*> FTextureAssets;
  rtl::TDictionary<std::string, TMaterialDef*> FMaterials;
  rtl::TObjectList<TBehaviourDef> FBehaviours;
  rtl::TOwned<TModelMetaDef> FMetaData;
  std::unique_ptr<rtl::TObjectList<TLightDef>> FLights;
  std::unique_ptr<rtl::TObjectList<TCameraDef>> FCameras;
  std::unique_ptr<rtl::TObjectList<TArmatureDef>> FArmatures;
  std::unique_ptr<rtl::TObjectList<TControllerDef>> FControllers;
  std::unique_ptr<rtl::TObjectList<TAnimationDef>> FAnimations;
  TAnimationDef* FCurrentAnimation = nullptr;
};

}  // namespace Norvale

template <>
struct std::hash<Norvale::TNorvaleGUID> : Norvale::TNorvaleGUIDHash {};
