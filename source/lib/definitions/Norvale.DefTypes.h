// Model definitions: the tree of definition objects that describes a loaded model, each with
// its JSON form.
//
// Built so far: the definition base (TCustomDef with its JSON reading rules, the property
// values of TProperties with their "RecordType" form, the GUID record), the shader,
// behaviour, extension and metadata definitions, the material, texture and sampler
// definitions, the bitmap cache, and of the model definition the parts these use (its
// material dictionary, behaviours, metadata, texture-asset registry and package).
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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.Types.h"
#include "Norvale.DefTypes.Utils.h"
#include "fmx/Bitmaps.h"
#include "fmx/IntRect.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Guid.h"
#include "rtl/Json.h"
#include "rtl/Objects.h"
#include "rtl/StringList.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"
#include "rtl/Value.h"

namespace Norvale {

using rtl::Cardinal;
using rtl::SmallInt;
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

// One texture slot of a material: channel, flips, tiling, shader stage, sampler and the
// texture asset (a TNorvaleTextureAsset) that supplies the pixels.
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
  // is shared with an equal one the model already holds.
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

// --- Model definition --------------------------------------------------------------------------

// The root of a model document. So far it holds what the material-side definitions use: the
// package, the model asset and file name, the material dictionary, the behaviours, the
// metadata and the texture-asset registry with the bitmap-cache exchange.
class TModelDef : public TCustomDef {
  NV_CLASS(TModelDef, TCustomDef)
  NV_DEF_INSTANCE_SIZE(TModelDef)
 public:
  // An empty model with the provisional Id "Model_<address>" in APackage (nil: none).
  explicit TModelDef(rtl::TObject* APackage = nullptr);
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
  // the entry then only refers to it. Nothing for nil.
  void ApplyBitmapCache(TNorvaleBitmapCache* ACache);

  Int64 GetSize() const override;

 private:
  friend class TMaterialDef;
  // A freed material leaves the dictionary (without being freed again).
  void MaterialFreed(TMaterialDef* AMaterial);

  rtl::TObject* FPackage = nullptr;
  rtl::TObject* FAsset = nullptr;
  bool FIsStandalone = false;
  std::string FFilename;
  rtl::TList<rtl::TObject*> FTextureAssets;
  rtl::TDictionary<std::string, TMaterialDef*> FMaterials;
  rtl::TObjectList<TBehaviourDef> FBehaviours;
  rtl::TOwned<TModelMetaDef> FMetaData;
};

}  // namespace Norvale

template <>
struct std::hash<Norvale::TNorvaleGUID> : Norvale::TNorvaleGUIDHash {};
