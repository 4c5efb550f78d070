#include "Norvale.DefTypes.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "Norvale.AssetsManager.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/Strings.h"

namespace Norvale {

using rtl::TJSONArray;
using rtl::TJSONBool;
using rtl::TJSONNumber;
using rtl::TJSONObject;
using rtl::TJSONString;
using rtl::TJSONValue;
using rtl::TOwned;
using rtl::TValue;

NV_IMPLEMENT_CLASS(TCustomDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TShaderDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TBehaviourDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMaterialBehaviourDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TBehaviourRefDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TExtensionDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMetaDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TModelMetaDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TSamplerDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TTextureDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMaterialDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMaterialRefDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TNorvaleBitmapCacheEntry, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TNorvaleBitmapCache, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TModelDef, "Norvale.DefTypes")

namespace {

const char* const kCustomDefClassName = "TCustomDef";

std::string Fmt(std::string_view AFormat, std::initializer_list<rtl::TVarRec> AArgs) {
  return rtl::Format(AFormat, AArgs);
}

bool HasAnyOf(const std::string& AText, const char* AChars) {
  return AText.find_first_of(AChars) != std::string::npos;
}

TJSONValue* NewBool(bool AValue) {
  if (AValue) return new rtl::TJSONTrue();
  return new rtl::TJSONFalse();
}

void AddFloat(TJSONObject& AObject, const std::string& AName, double AValue) {
  AObject.AddPair(AName, FloatToJSONNumber(AValue));
}

void AddBool(TJSONObject& AObject, const std::string& AName, bool AValue) { AObject.AddPair(AName, NewBool(AValue)); }

void AddInt(TJSONObject& AObject, const std::string& AName, Integer AValue) {
  AObject.AddPair(AName, new TJSONNumber(AValue));
}

// A number read from a document into an enumeration of one byte: kept as read when it fits,
// else a value outside every such enumeration.
template <class E>
E ByteOrdinal(Integer AValue) {
  return static_cast<E>(AValue >= 0 && AValue <= 255 ? AValue : 255);
}

// Names of members and tags: surrounding double quotes and blanks removed.
std::string CleanName(const std::string& AName) {
  std::size_t b = 0, e = AName.size();
  while (b < e && (AName[b] == '"' || AName[b] == ' ')) ++b;
  while (e > b && (AName[e - 1] == '"' || AName[e - 1] == ' ')) --e;
  return AName.substr(b, e - b);
}

// Path normalisation for matching texture assets: "/" becomes "\", then "\\" pairs one "\".
std::string NormalisePath(const std::string& APath) {
  std::string s = rtl::StringReplace(APath, "/", "\\", {rtl::rfReplaceAll});
  return rtl::StringReplace(s, "\\\\", "\\", {rtl::rfReplaceAll});
}

[[noreturn]] void RaiseUnexpectedValueType(const std::string& ART) {
  throw rtl::Exception(Fmt("Unexpected value type in RecordType \"%s\" found in JSONToRttiValue of %s",
                           {ART, kCustomDefClassName}));
}

const TJSONArray* RecordArray(const TJSONObject* ARecord, const std::string& ART, Integer ACount) {
  const auto* arr = dynamic_cast<const TJSONArray*>(ARecord->GetValue("Value"));
  if (!arr || arr->Count() != ACount) RaiseUnexpectedValueType(ART);
  return arr;
}

std::vector<Single> RecordFloats(const TJSONObject* ARecord, const std::string& ART, Integer ACount) {
  const TJSONArray* arr = RecordArray(ARecord, ART, ACount);
  std::vector<Single> values;
  for (const TJSONValue* item : *arr) values.push_back(static_cast<Single>(item->AsKindOf<TJSONNumber>()->AsDouble()));
  return values;
}

std::vector<Integer> RecordInts(const TJSONObject* ARecord, const std::string& ART, Integer ACount,
                                const char* ARecordName) {
  const TJSONArray* arr = RecordArray(ARecord, ART, ACount);
  std::vector<Integer> values;
  try {
    for (const TJSONValue* item : *arr) values.push_back(JSONNumberToInt(item->AsKindOf<TJSONNumber>()));
  } catch (const std::exception&) {
    throw rtl::Exception(Fmt("TCustomDef.JSONToRttiValue(%s) - unexpected value found \"%s\"",
                             {ARecordName, arr->ToString()}));
  }
  return values;
}

TJSONObject* RecordObject(const std::string& AType, std::initializer_list<double> AValues) {
  auto* arr = new TJSONArray();
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("RecordType", AType);
  obj->AddPair("Value", arr);
  for (double v : AValues) arr->Add(FloatToJSONNumber(v));
  return obj.release();
}

TJSONValue* RecordToJSON(const TValue& AValue) {
  const std::string type = AValue.TypeName();
  if (type == "TPoint") {
    const auto p = AValue.AsType<fmx::TPoint>();
    TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
    obj->AddPair("RecordType", type);
    auto* arr = new TJSONArray();
    obj->AddPair("Value", arr);
    arr->Add(p.X)->Add(p.Y);
    return obj.release();
  }
  if (type == "TPointF") {
    const auto p = AValue.AsType<fmx::TPointF>();
    return RecordObject(type, {p.X, p.Y});
  }
  if (type == "TPoint3D") {
    const auto p = AValue.AsType<fmx::TPoint3D>();
    return RecordObject(type, {p.X, p.Y, p.Z});
  }
  if (type == "TVector3D") {
    const auto v = AValue.AsType<fmx::TVector3D>();
    return RecordObject(type, {v.X, v.Y, v.Z, v.W});
  }
  if (type == "TMatrix") {
    const auto m = AValue.AsType<fmx::TMatrix>();
    return RecordObject(type, {m.m11, m.m12, m.m13, m.m21, m.m22, m.m23, m.m31, m.m32, m.m33});
  }
  if (type == "TMatrix3D") {
    const auto m = AValue.AsType<fmx::TMatrix3D>();
    return RecordObject(type, {m.m11, m.m12, m.m13, m.m14, m.m21, m.m22, m.m23, m.m24, m.m31, m.m32, m.m33, m.m34,
                               m.m41, m.m42, m.m43, m.m44});
  }
  if (type == "TAlphaColorF") {
    const auto c = AValue.AsType<fmx::TAlphaColorF>();
    return RecordObject(type, {c.R, c.G, c.B, c.A});
  }
  if (type == "TUBOUniformDef") {
    const auto u = AValue.AsType<TUBOUniformDef>();
    TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
    obj->AddPair("RecordType", type);
    obj->AddPair("Name", u.Name);
    obj->AddPair("DataType", u.DataType);
    obj->AddPair("Layout", u.Layout);
    obj->AddPair("ArrayLength", u.ArrayLength);
    obj->AddPair("ValueAsString", u.ValueAsString);
    return obj.release();
  }
  return new TJSONString(AValue.ToString());
}

TValue RecordFromJSON(const TJSONObject* AObject, const std::string& ART) {
  if (ART != "TUBOUniformDef" && !AObject->GetValue("Value"))
    throw rtl::Exception(Fmt("Missing value in RecordType \"%s\" in JSONToRttiValue of %s", {ART, kCustomDefClassName}));
  if (ART == "TPoint") {
    const auto v = RecordInts(AObject, ART, 2, "TPoint");
    return TValue::From(fmx::TPoint{v[0], v[1]});
  }
  if (ART == "TPointF") {
    const auto v = RecordFloats(AObject, ART, 2);
    return TValue::From(fmx::TPointF{v[0], v[1]});
  }
  if (ART == "TPoint3D") {
    const auto v = RecordFloats(AObject, ART, 3);
    return TValue::From(fmx::TPoint3D{v[0], v[1], v[2]});
  }
  if (ART == "TVector3D") {
    const auto v = RecordFloats(AObject, ART, 4);
    return TValue::From(fmx::TVector3D{v[0], v[1], v[2], v[3]});
  }
  if (ART == "TMatrix") {
    const auto v = RecordFloats(AObject, ART, 9);
    return TValue::From(fmx::TMatrix{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
  }
  if (ART == "TMatrix3D") {
    const auto v = RecordFloats(AObject, ART, 16);
    fmx::TMatrix3D m;
    for (int i = 0; i < 16; ++i) m.M(i / 4, i % 4) = v[static_cast<std::size_t>(i)];
    return TValue::From(m);
  }
  if (ART == "TAlphaColorF") {
    const auto v = RecordFloats(AObject, ART, 4);
    return TValue::From(fmx::TAlphaColorF{v[0], v[1], v[2], v[3]});
  }
  if (ART == "TAlphaColor") {
    const auto v = RecordInts(AObject, ART, 4, "TAlphaColor");
    const auto byte = [](Integer AValue) { return static_cast<std::uint32_t>(AValue) & 0xFFu; };
    return TValue::From(fmx::TAlphaColor((byte(v[3]) << 24) | (byte(v[0]) << 16) | (byte(v[1]) << 8) | byte(v[2])));
  }
  if (ART == "TUBOUniformDef") {
    TUBOUniformDef u;
    const auto text = [&](const char* AName, std::string& AInto) {
      const TJSONValue* v = AObject->GetValue(AName);
      if (v && v->IsKindOf<TJSONString>() && !v->IsKindOf<TJSONNumber>()) AInto = v->Value();
    };
    const auto number = [&](const char* AName, Integer& AInto) {
      if (const auto* v = dynamic_cast<const TJSONNumber*>(AObject->GetValue(AName))) AInto = JSONNumberToInt(v);
    };
    text("Name", u.Name);
    number("DataType", u.DataType);
    number("Layout", u.Layout);
    number("ArrayLength", u.ArrayLength);
    text("ValueAsString", u.ValueAsString);
    return TValue::From(u);
  }
  throw rtl::Exception(Fmt("Unsupported RecordType \"%s\" found in JSONToRttiValue of %s", {ART, kCustomDefClassName}));
}

}  // namespace

// --- Shared bitmaps, GUIDs --------------------------------------------------------------------

TSharedBitmap MakeSharedBitmap(fmx::TBitmap* ABitmap) {
  if (!ABitmap) return TSharedBitmap();
  return TSharedBitmap(ABitmap, rtl::TFreeDeleter());
}

namespace {

[[noreturn]] void RaiseGUIDByteCount(Integer ACount) {
  throw rtl::EArgumentException(Fmt("Byte-Array für GUID muss genau %d Byte lang sein", {ACount}));
}

}  // namespace

TNorvaleGUID TNorvaleGUID::Create(const void* AData, bool ABigEndian) {
  const Byte* p = static_cast<const Byte*>(AData);
  return TNorvaleGUID(rtl::TGUID::Create(rtl::TBytes(p, p + 16), 0, ABigEndian));
}

TNorvaleGUID TNorvaleGUID::Create(const rtl::TBytes& ABytes, Integer AStartIndex, TEndian AEndian) {
  if (AStartIndex < 0 || ABytes.size() < static_cast<std::size_t>(AStartIndex) + 16) RaiseGUIDByteCount(16);
  return Create(ABytes.data() + AStartIndex, AEndian == TEndian::Big);
}

TNorvaleGUID TNorvaleGUID::Create(const rtl::TBytes& ABytes, TEndian AEndian) { return Create(ABytes, 0, AEndian); }

TNorvaleGUID TNorvaleGUID::Create(const void* AData, TEndian AEndian) { return Create(AData, AEndian == TEndian::Big); }

TNorvaleGUID TNorvaleGUID::Create(Cardinal AA, Word AB, Word AC, const rtl::TBytes& AD) {
  if (AD.size() != 8) RaiseGUIDByteCount(8);
  TNorvaleGUID g;
  g.D1 = AA;
  g.D2 = AB;
  g.D3 = AC;
  std::memcpy(g.D4, AD.data(), 8);
  return g;
}

TNorvaleGUID TNorvaleGUID::Create(Integer AA, SmallInt AB, SmallInt AC, Byte AD, Byte AE, Byte AF, Byte AG, Byte AH,
                                  Byte AI, Byte AJ, Byte AK) {
  return Create(static_cast<Cardinal>(AA), static_cast<Word>(AB), static_cast<Word>(AC), AD, AE, AF, AG, AH, AI, AJ,
                AK);
}

TNorvaleGUID TNorvaleGUID::Create(Cardinal AA, Word AB, Word AC, Byte AD, Byte AE, Byte AF, Byte AG, Byte AH, Byte AI,
                                  Byte AJ, Byte AK) {
  return Create(AA, AB, AC, rtl::TBytes{AD, AE, AF, AG, AH, AI, AJ, AK});
}

TNorvaleGUID TNorvaleGUID::Create(std::string_view AText) { return StringToGUID(AText); }

TNorvaleGUID TNorvaleGUID::NewGuid() { return TNorvaleGUID(rtl::TGUID::NewGuid()); }

rtl::TBytes TNorvaleGUID::ToByteArray(TEndian AEndian) const { return rtl::TGUID::ToByteArray(AEndian == TEndian::Big); }

Integer CreateGUID(TNorvaleGUID& AGUID) {
  rtl::TGUID g;
  const int status = rtl::CreateGUID(g);
  AGUID = g;
  return status;
}

bool IsEqualGUID(const TNorvaleGUID& A, const TNorvaleGUID& B) { return rtl::IsEqualGUID(A, B); }

std::string GUIDToString(const TNorvaleGUID& AGUID) { return rtl::GUIDToString(AGUID); }

TNorvaleGUID StringToGUID(std::string_view AText) { return TNorvaleGUID(rtl::StringToGUID(AText)); }

// --- JSON values ---------------------------------------------------------------------------------

rtl::TJSONNumber* FloatToJSONNumber(double AValue) {
  std::string text = rtl::JSONFloatToStr(AValue);
  if (text.find('.') == std::string::npos) {
    const std::size_t e = text.find_first_of("eE");
    if (e == std::string::npos)
      text += ".0";
    else
      text.insert(e, ".0");
  }
  return new TJSONNumber(text);
}

Integer JSONNumberToInt(const rtl::TJSONNumber* AValue) {
  const std::string& text = AValue->Text();
  if (!HasAnyOf(text, ".,")) return rtl::StrToInt(text);
  const Int64 rounded = rtl::Round(rtl::StrToFloat(text, DefFormatSettings()));
  if (rounded < INT32_MIN || rounded > INT32_MAX)
    throw rtl::EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<Integer>(rounded);
}

TOwned<TJSONValue> RttiValueToJSON(const TValue& AValue) {
  using rtl::TTypeKind;
  const rtl::TTypeInfo* info = AValue.TypeInfo();
  TJSONValue* result = nullptr;
  switch (AValue.Kind()) {
    case TTypeKind::tkUnknown:
      result = new rtl::TJSONNull();
      break;
    case TTypeKind::tkInteger:
      result = new TJSONNumber(static_cast<Integer>(static_cast<std::uint32_t>(AValue.AsOrdinal())));
      break;
    case TTypeKind::tkInt64:
      if (info->IsUnsigned64())
        result = new TJSONNumber(AValue.AsType<rtl::UInt64>());
      else
        result = new TJSONNumber(AValue.AsInt64());
      break;
    case TTypeKind::tkFloat:
      result = FloatToJSONNumber(AValue.AsExtended());
      break;
    case TTypeKind::tkEnumeration:
      if (info->IsBoolean())
        result = NewBool(AValue.AsBoolean());
      else
        result = new TJSONString(rtl::GetEnumName(info, AValue.AsOrdinal()));
      break;
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      result = new TJSONString(AValue.AsString());
      break;
    case TTypeKind::tkRecord:
      result = RecordToJSON(AValue);
      break;
    default:
      result = new TJSONString(AValue.ToString());
      break;
  }
  return TOwned<TJSONValue>(result);
}

// --- TCustomDef ----------------------------------------------------------------------------------

Int64 TCustomDef::GetSize() const { return InstanceSize() + StringByteSize(FId); }

rtl::TObject* TCustomDef::GetAssetsPackage() const {
  throw rtl::Exception(Fmt("TODO: override TCustomDef.GetAssetsPackage() in %s", {ClassName()}));
}

TOwned<TJSONObject> TCustomDef::ToJSON() const {
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("Type", QualifiedClassName());
  obj->AddPair("Id", FId);
  return obj;
}

void TCustomDef::FromJSON(TModelDef*, const TJSONObject* AValue) { FId = ReadJSONText(AValue, "Id", FId); }

bool TCustomDef::LateResolveFromJSON(TModelDef*, const TJSONObject*) { return true; }

TValue TCustomDef::JSONToRttiValue(const TJSONValue* AJSON) {
  if (!AJSON) return TValue();
  if (const auto* number = dynamic_cast<const TJSONNumber*>(AJSON)) {
    const std::string& text = number->Text();
    if (HasAnyOf(text, ".,eE")) return TValue::From(rtl::StrToFloat(text, DefFormatSettings()));
    return TValue::From(rtl::StrToInt(text));
  }
  if (const auto* boolean = dynamic_cast<const TJSONBool*>(AJSON)) return TValue::From(boolean->AsBoolean());
  if (AJSON->IsKindOf<TJSONArray>()) return TValue::From(AJSON->ToString());
  if (const auto* object = dynamic_cast<const TJSONObject*>(AJSON)) {
    const TJSONValue* rt = object->GetValue("RecordType");
    if (rt && rt->IsKindOf<TJSONString>() && !rt->IsKindOf<TJSONNumber>()) return RecordFromJSON(object, rt->Value());
    return TValue::From(object->ToString());
  }
  return TValue::From(AJSON->Value());
}

std::string TCustomDef::ReadJSONText(const TJSONObject* AValue, std::string_view AName, const std::string& ADefault) {
  const TJSONValue* v = AValue ? AValue->GetValue(AName) : nullptr;
  return v ? v->Value() : ADefault;
}

std::string TCustomDef::ReadJSONString(const TJSONObject* AValue, std::string_view AName,
                                       const std::string& ADefault) {
  const auto* v = JSONValueAs<TJSONString>(AValue, AName);
  return v ? v->Value() : ADefault;
}

double TCustomDef::ReadJSONFloat(const TJSONObject* AValue, std::string_view AName, double ADefault) {
  const auto* v = JSONValueAs<TJSONNumber>(AValue, AName);
  return v ? v->AsDouble() : ADefault;
}

Integer TCustomDef::ReadJSONInteger(const TJSONObject* AValue, std::string_view AName, Integer ADefault) {
  const auto* v = JSONValueAs<TJSONNumber>(AValue, AName);
  return v ? JSONNumberToInt(v) : ADefault;
}

bool TCustomDef::ReadJSONBoolean(const TJSONObject* AValue, std::string_view AName, bool ADefault) {
  const auto* v = JSONValueAs<TJSONBool>(AValue, AName);
  return v ? v->AsBoolean() : ADefault;
}

fmx::TPoint3D TCustomDef::ReadJSONPoint3D(const TJSONObject* AValue, std::string_view AName,
                                          const fmx::TPoint3D& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  return text.empty() ? ADefault : StrToPoint3D(text);
}

fmx::TMatrix3D TCustomDef::ReadJSONMatrix3D(const TJSONObject* AValue, std::string_view AName,
                                            const fmx::TMatrix3D& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  return text.empty() ? ADefault : StrToMatrix3D(text);
}

fmx::TAlphaColorF TCustomDef::ReadJSONColorF(const TJSONObject* AValue, std::string_view AName,
                                             const fmx::TAlphaColorF& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  return text.empty() ? ADefault : StrToAlphaColorF(text);
}

TNorvaleGUID TCustomDef::ReadJSONGUID(const TJSONObject* AValue, std::string_view AName, const TNorvaleGUID& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  return text.empty() ? ADefault : StringToGUID(text);
}

bool TCustomDef::HasJSONKey(const TJSONObject* AValue, std::string_view AName) {
  return AValue && AValue->Get(AName) != nullptr;
}

bool TCustomDef::IsJSONValueOf(const TJSONObject* AValue, std::string_view AName, rtl::TClass AClass) {
  const TJSONValue* v = AValue ? AValue->GetValue(AName) : nullptr;
  return v && v->InheritsFrom(AClass);
}

TJSONValue* TCustomDef::LastJSONValue(const TJSONObject* AValue, std::string_view AName) {
  if (!AValue) return nullptr;
  TJSONValue* last = nullptr;
  for (const rtl::TJSONPair* pair : *AValue)
    if (pair->Name() == AName) last = pair->JsonValue();
  return last;
}

// --- TProperties ---------------------------------------------------------------------------------

Int64 TProperties::GetSize() const { return static_cast<Int64>(sizeof(*this)) + 32 * static_cast<Int64>(Count()); }

void TProperties::ToJSON(TJSONObject* AJSON) const {
  auto* arr = new TJSONArray();
  AJSON->AddPair("Properties", arr);
  for (const auto& entry : *this) {
    auto* item = new TJSONObject();
    arr->Add(item);
    item->AddPair("Name", entry.Key);
    item->AddPair("Value", RttiValueToJSON(entry.Value).release());
  }
}

void TProperties::FromJSON(const TJSONObject* AValue) {
  Clear();
  const auto* arr = AValue ? dynamic_cast<const TJSONArray*>(AValue->GetValue("Properties")) : nullptr;
  if (!arr) return;
  for (const TJSONValue* element : *arr) {
    const auto* item = dynamic_cast<const TJSONObject*>(element);
    if (!item) continue;
    const auto* name = dynamic_cast<const TJSONString*>(item->GetValue("Name"));
    const TJSONValue* value = item->GetValue("Value");
    if (!name || !value) continue;
    Add(CleanName(name->Value()), TCustomDef::JSONToRttiValue(value));
  }
}

// --- Shaders -------------------------------------------------------------------------------------

TShaderDef::TShaderDef() : FSourceCode(rtl::Create<rtl::TStringList>()) {}

TShaderDef::~TShaderDef() = default;

void TShaderDef::SetSourceCode(const rtl::TStrings* AValue) {
  FSourceCode->Clear();
  if (AValue)
    for (Integer i = 0; i < AValue->Count(); ++i) FSourceCode->Add(AValue->Strings(i));
}

TOwned<TJSONObject> TShaderDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  switch (FKind) {
    case TContextShaderKindEx::VertexShader:
      obj->AddPair("Kind", "VertexShader");
      break;
    case TContextShaderKindEx::PixelShader:
      obj->AddPair("Kind", "PixelShader");
      break;
    case TContextShaderKindEx::GeometryShader:
      obj->AddPair("Kind", "GeometryShader");
      break;
    default:
      break;
  }
  switch (FLanguage) {
    case TShaderLanguage::HLSL:
      obj->AddPair("Language", "HLSL");
      break;
    case TShaderLanguage::MSL:
      obj->AddPair("Language", "MSL");
      break;
    default:
      obj->AddPair("Language", "GLSL");
      break;
  }
  obj->AddPair("SourceCode", FSourceCode->Text());
  return obj;
}

void TShaderDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  const std::string kind = rtl::UpperCase(ReadJSONText(AValue, "Kind", std::string()));
  if (kind == "VERTEXSHADER")
    FKind = TContextShaderKindEx::VertexShader;
  else if (kind == "PIXELSHADER")
    FKind = TContextShaderKindEx::PixelShader;
  else if (kind == "GEOMETRYSHADER")
    FKind = TContextShaderKindEx::GeometryShader;
  const std::string language = rtl::UpperCase(ReadJSONText(AValue, "Language", "GLSL"));
  if (language == "GLSL")
    FLanguage = TShaderLanguage::GLSL;
  else if (language == "HLSL")
    FLanguage = TShaderLanguage::HLSL;
  else if (language == "MSL")
    FLanguage = TShaderLanguage::MSL;
  FSourceCode->SetText(ReadJSONText(AValue, "SourceCode", std::string()));
}

// --- Behaviours ----------------------------------------------------------------------------------

TBehaviourDef::TBehaviourDef() { SetId(GUIDToString(TNorvaleGUID::NewGuid())); }

TOwned<TJSONObject> TBehaviourDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Type", ClassName());
  obj->AddPair("PrefabClass", FPrefabClass);
  FProperties.ToJSON(obj.get());
  return obj;
}

void TBehaviourDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  FPrefabClass = ReadJSONText(AValue, "PrefabClass", std::string());
  FProperties.FromJSON(AValue);
}

TOwned<TJSONObject> TBehaviourRefDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Name", FDisplayName);
  if (FReference) obj->AddPair("Reference", FReference->Id());
  return obj;
}

void TBehaviourRefDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  FDisplayName = ReadJSONText(AValue, "Name", std::string());
  FReference = AModel ? AModel->FindBehaviourById(Id()) : nullptr;
}

bool TBehaviourRefDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TCustomDef::LateResolveFromJSON(AModel, AValue);
  if (!FReference && AModel) FReference = AModel->FindBehaviourById(Id());
  return result;
}

// --- Extensions ----------------------------------------------------------------------------------

Int64 TExtensionDef::GetSize() const { return TCustomDef::GetSize() + FProperties.GetSize(); }

TOwned<TJSONObject> TExtensionDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  FProperties.ToJSON(obj.get());
  return obj;
}

void TExtensionDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  FProperties.FromJSON(AValue);
}

TExtensionDef* TExtensionDefList::FindExtensionById(const std::string& AId) const {
  for (TExtensionDef* ext : *this)
    if (ext->Id() == AId) return ext;
  return nullptr;
}

// --- Metadata ------------------------------------------------------------------------------------

TValue TMetaDef::GetTag(const std::string& AIndex) const {
  TValue value;
  FTags.TryGetValue(AIndex, value);
  return value;
}

void TMetaDef::SetTag(const std::string& AIndex, const TValue& AValue) {
  using rtl::TTypeKind;
  bool allowed = false;
  switch (AValue.Kind()) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
    case TTypeKind::tkFloat:
      allowed = true;
      break;
    case TTypeKind::tkEnumeration:
      allowed = AValue.TypeInfo()->IsBoolean();
      break;
    default:
      break;
  }
  if (!allowed)
    throw rtl::Exception("TMetaDef.SetTag(): invalid meta tag type - only string, int, float and bool allowed");
  FTags.AddOrSetValue(AIndex, AValue);
}

TOwned<TJSONObject> TMetaDef::ToJSON() const {
  using rtl::TTypeKind;
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  for (const auto& tag : FTags) {
    const TValue& v = tag.Value;
    switch (v.Kind()) {
      case TTypeKind::tkInteger:
      case TTypeKind::tkInt64:
        obj->AddPair(tag.Key, RttiValueToJSON(v).release());
        break;
      case TTypeKind::tkChar:
      case TTypeKind::tkWChar:
      case TTypeKind::tkString:
      case TTypeKind::tkLString:
      case TTypeKind::tkWString:
      case TTypeKind::tkUString:
        obj->AddPair(tag.Key, v.AsString());
        break;
      case TTypeKind::tkEnumeration:
        if (v.TypeInfo()->IsBoolean()) obj->AddPair(tag.Key, NewBool(v.AsBoolean()));
        break;
      case TTypeKind::tkFloat:
        obj->AddPair(tag.Key, FloatToJSONNumber(v.AsExtended()));
        break;
      default:
        break;
    }
  }
  return obj;
}

void TMetaDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  FTags.Clear();
  TCustomDef::FromJSON(AModel, AValue);
  if (!AValue) return;
  for (const rtl::TJSONPair* pair : *AValue) {
    const std::string name = CleanName(pair->Name());
    const TJSONValue* value = pair->JsonValue();
    if (const auto* number = dynamic_cast<const TJSONNumber*>(value)) {
      const std::string text = CleanName(number->Text());
      Int64 integer = 0;
      double real = 0;
      if (!HasAnyOf(text, ".,eE") && rtl::TryStrToInt64(text, integer))
        FTags.AddOrSetValue(name, TValue::From(integer));
      else if (rtl::TryStrToFloat(text, real, DefFormatSettings()))
        FTags.AddOrSetValue(name, TValue::From(real));
      else
        FTags.AddOrSetValue(name, TValue::From(Int64{0}));
    } else if (const auto* boolean = dynamic_cast<const TJSONBool*>(value)) {
      FTags.AddOrSetValue(name, TValue::From(boolean->AsBoolean()));
    } else if (const auto* str = dynamic_cast<const TJSONString*>(value)) {
      FTags.AddOrSetValue(name, TValue::From(str->Value()));
    }
  }
}

// --- Samplers ------------------------------------------------------------------------------------

namespace {

const char* TextureKindName(TNorvaleTextureKind AKind) {
  switch (AKind) {
    case TNorvaleTextureKind::Texture3D:
      return "Texture3D";
    case TNorvaleTextureKind::CubeMap:
      return "CubeMap";
    case TNorvaleTextureKind::ImageTexture3D:
      return "ImageTexture3D";
    case TNorvaleTextureKind::Array2D:
      return "Array2D";
    default:
      return "Texture2D";
  }
}

const char* WrapName(TNorvaleTextureWrap AWrap) {
  switch (AWrap) {
    case TNorvaleTextureWrap::Clamp:
      return "Clamp";
    case TNorvaleTextureWrap::ClampToBorder:
      return "ClampToBorder";
    case TNorvaleTextureWrap::Repeated:
      return "Repeated";
    case TNorvaleTextureWrap::MirroredRepeat:
      return "MirroredRepeat";
    default:
      return "ClampToEdge";
  }
}

// The sampler's own wrap texts (the names of the values, any case).
void ReadSamplerWrap(const std::string& AText, TNorvaleTextureWrap& AWrap) {
  if (AText.empty()) return;
  const std::string t = rtl::LowerCase(AText);
  if (t == "clamp")
    AWrap = TNorvaleTextureWrap::Clamp;
  else if (t == "clamptoborder")
    AWrap = TNorvaleTextureWrap::ClampToBorder;
  else if (t == "repeated")
    AWrap = TNorvaleTextureWrap::Repeated;
  else if (t == "mirroredrepeat")
    AWrap = TNorvaleTextureWrap::MirroredRepeat;
  else
    AWrap = TNorvaleTextureWrap::ClampToEdge;
}

void ReadFilter(const std::string& AText, fmx::TTextureFilter& AFilter) {
  if (AText.empty()) return;
  AFilter = rtl::LowerCase(AText) == "nearest" ? fmx::TTextureFilter::Nearest : fmx::TTextureFilter::Linear;
}

}  // namespace

TOwned<TJSONObject> TSamplerDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Kind", TextureKindName(FTextureKind));
  AddInt(*obj, "InternalFormat", static_cast<Integer>(FInternalFormat));
  AddInt(*obj, "Format", static_cast<Integer>(FFormat));
  AddInt(*obj, "DataType", static_cast<Integer>(FDataType));
  obj->AddPair("BorderColor", AlphaColorFToStr(FBorderColor, true, ' '));
  obj->AddPair("MinFilter", FMinFilter == fmx::TTextureFilter::Nearest ? "Nearest" : "Linear");
  obj->AddPair("MagFilter", FMagFilter == fmx::TTextureFilter::Nearest ? "Nearest" : "Linear");
  obj->AddPair("WrapS", WrapName(FWrapS));
  obj->AddPair("WrapT", WrapName(FWrapT));
  obj->AddPair("WrapR", WrapName(FWrapR));
  return obj;
}

void TSamplerDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  const std::string kind = rtl::LowerCase(ReadJSONText(AValue, "Kind", "Texture2D"));
  if (kind == "texture3d")
    FTextureKind = TNorvaleTextureKind::Texture3D;
  else if (kind == "cubemap")
    FTextureKind = TNorvaleTextureKind::CubeMap;
  else if (kind == "imagetexture3d")
    FTextureKind = TNorvaleTextureKind::ImageTexture3D;
  else if (kind == "array2d")
    FTextureKind = TNorvaleTextureKind::Array2D;
  else
    FTextureKind = TNorvaleTextureKind::Texture2D;
  FInternalFormat = ByteOrdinal<TPixelFormatEx>(ReadJSONInteger(AValue, "InternalFormat", 59));
  FFormat = ByteOrdinal<TPixelFormatEx>(ReadJSONInteger(AValue, "Format", 4));
  FDataType = ByteOrdinal<TNorvaleTextureDataType>(ReadJSONInteger(AValue, "DataType", 1));
  FBorderColor = ReadJSONColorF(AValue, "BorderColor", FBorderColor);
  ReadFilter(ReadJSONText(AValue, "MinFilter", std::string()), FMinFilter);
  ReadFilter(ReadJSONText(AValue, "MagFilter", std::string()), FMagFilter);
  ReadSamplerWrap(ReadJSONText(AValue, "WrapS", std::string()), FWrapS);
  ReadSamplerWrap(ReadJSONText(AValue, "WrapT", std::string()), FWrapT);
  ReadSamplerWrap(ReadJSONText(AValue, "WrapR", std::string()), FWrapR);
}

// --- Textures ------------------------------------------------------------------------------------

TTextureDef::TTextureDef(TMaterialDef* AMaterial, TColorChannelDef AChannel, rtl::TObject* AAsset,
                         bool AIsAssetOwner)
    : FMaterial(AMaterial), FChannel(AChannel), FSampler(rtl::Create<TSamplerDef>()) {
  SetAssetRef(AAsset);
  FIsAssetOwner = AIsAssetOwner;
}

TTextureDef::~TTextureDef() {
  // An owned asset that no model holds (the material has none) would be freed by nobody.
  auto* asset = dynamic_cast<TNorvaleAsset*>(FAssetRef);
  FAssetRef = nullptr;
  if (asset && FIsAssetOwner && !asset->Group() && !Model()) asset->Free();
}

TModelDef* TTextureDef::Model() const { return FMaterial ? FMaterial->Model() : nullptr; }

void TTextureDef::SetAssetRef(rtl::TObject* AValue) {
  FAssetRef = AValue;
  if (!AValue) return;
  TModelDef* model = Model();
  if (!model) return;
  if (FIsAssetOwner)
    if (auto* asset = dynamic_cast<TNorvaleAsset*>(AValue)) asset->SetIsStandalone(true);
  model->RegisterTextureAsset(AValue);
}

TSharedBitmap TTextureDef::GetAssetBitmapInstance(bool ADoClone) {
  auto* asset = dynamic_cast<TNorvaleTextureAsset*>(FAssetRef);
  if (!asset) return TSharedBitmap();
  TSharedBitmap bitmap = asset->SharedBitmap();
  if (!bitmap || bitmap->IsEmpty())
    throw rtl::Exception("failed to request bitmap instance of texture asset - texture was not loaded physically yet");
  if (ADoClone || (asset->Cached() && asset->IsStandalone())) {
    TOwned<TNorvaleTextureBitmap> clone(TNorvaleTextureBitmap::Create());
    clone->Assign(bitmap.get());
    return MakeSharedBitmap(clone.release());
  }
  if (auto* texture = dynamic_cast<TNorvaleTextureBitmap*>(bitmap.get())) {
    texture->SetWrapS(FSampler->WrapS());
    texture->SetWrapT(FSampler->WrapT());
    texture->SetWrapR(FSampler->WrapR());
  }
  for (TTextureFlipping flip : {TTextureFlipping::Vertical, TTextureFlipping::Horizontal}) {
    if (FFlipping.Contains(flip) == FFlipState.Contains(flip)) continue;
    if (flip == TTextureFlipping::Vertical)
      bitmap->FlipVertical();
    else
      bitmap->FlipHorizontal();
    if (FFlipping.Contains(flip))
      FFlipState.Include(flip);
    else
      FFlipState.Exclude(flip);
  }
  return bitmap;
}

rtl::TObject* TTextureDef::GetAssetsPackage() const {
  if (!FMaterial) throw rtl::Exception("failed to get package - material of TTextureDef not assigned");
  TModelDef* model = FMaterial->Model();
  return model ? model->Package() : nullptr;
}

Int64 TTextureDef::GetSize() const {
  Int64 size = TCustomDef::GetSize();
  if (FExtensions) {
    size += static_cast<Int64>(sizeof(*FExtensions));
    for (const TExtensionDef* ext : *FExtensions) size += ext->GetSize();
  }
  return size;
}

TExtensionDef* TTextureDef::AddExtension(const std::string& AId) {
  if (!FExtensions) FExtensions = std::make_unique<TExtensionDefList>();
  TExtensionDef* ext = rtl::Create<TExtensionDef>(AId);
  FExtensions->Add(ext);
  return ext;
}

TExtensionDef* TTextureDef::GetExtension(const std::string& AId) const {
  return FExtensions ? FExtensions->FindExtensionById(AId) : nullptr;
}

void TTextureDef::RemoveExtension(const std::string& AId) {
  if (TExtensionDef* ext = GetExtension(AId)) FExtensions->Remove(ext);
}

void TTextureDef::ClearExtensions() {
  if (FExtensions) FExtensions->Clear();
}

TOwned<TJSONObject> TTextureDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  AddInt(*obj, "Channel", static_cast<Integer>(FChannel));
  obj->AddPair("Flipping", TextureFlippingsToStr(FFlipping));
  obj->AddPair("Tiling", PointFToStr(FTiling, ' '));
  AddBool(*obj, "IsDynamic", FIsDynamic);
  AddBool(*obj, "IgnoreInArray", FIgnoreInArray);
  obj->AddPair("Destination", FDestination == fmx::TContextShaderKind::VertexShader ? "VertexShader" : "PixelShader");
  obj->AddPair("Sampler", FSampler->ToJSON().release());
  if (const auto* asset = dynamic_cast<const TNorvaleAsset*>(FAssetRef))
    obj->AddPair("Asset", asset->ToJSON().release());
  else
    obj->AddPair("Asset", new rtl::TJSONNull());
  if (FExtensions) {
    auto* arr = new TJSONArray();
    obj->AddPair("Extensions", arr);
    for (const TExtensionDef* ext : *FExtensions) arr->Add(ext->ToJSON().release());
  }
  return obj;
}

void TTextureDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  FChannel = static_cast<TColorChannelDef>(ReadJSONInteger(AValue, "Channel", 0));
  FFlipping = StrToTextureFlippings(ReadJSONText(AValue, "Flipping", std::string()));
  const std::string wrapS = ReadJSONText(AValue, "WrapS", std::string());
  if (!wrapS.empty()) FSampler->SetWrapS(TextureWrapFromString(wrapS));
  const std::string wrapT = ReadJSONText(AValue, "WrapT", std::string());
  if (!wrapT.empty()) FSampler->SetWrapT(TextureWrapFromString(wrapT));
  const std::string tiling = ReadJSONText(AValue, "Tiling", std::string());
  if (!tiling.empty()) FTiling = StrToPointF(tiling);
  FIsDynamic = ReadJSONBoolean(AValue, "IsDynamic", false);
  FIgnoreInArray = ReadJSONBoolean(AValue, "IgnoreInArray", false);
  const std::string destination = ReadJSONText(AValue, "Destination", "PixelShader");
  FDestination = rtl::LowerCase(destination) == "vertexshader" ? fmx::TContextShaderKind::VertexShader
                                                               : fmx::TContextShaderKind::PixelShader;
  if (const auto* sampler = JSONValueAs<TJSONObject>(AValue, "Sampler")) FSampler->FromJSON(AModel, sampler);
  if (const auto* asset = JSONValueAs<TJSONObject>(AValue, "Asset")) ReadAsset(asset);
  if (const auto* extensions = JSONValueAs<TJSONArray>(AValue, "Extensions")) {
    if (!FExtensions) FExtensions = std::make_unique<TExtensionDefList>();
    for (TJSONValue* element : *extensions) {
      TOwned<TExtensionDef> ext(rtl::Create<TExtensionDef>());
      ext->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      FExtensions->Add(ext.release());
    }
  }
}

void TTextureDef::ReadAsset(const TJSONObject* AAsset) {
  const TJSONValue* type = AAsset->GetValue("Type");
  if (!type) throw rtl::Exception("failed to load asset - type not set");
  const std::string typeName = type->Value();
  if (typeName != TNorvaleTextureAsset::StaticClass()->QualifiedClassName() && typeName != "TNorvaleTextureAsset")
    throw rtl::Exception(Fmt("TextureDef contains a not compatible asset: %s", {typeName}));
  const TNorvaleGUID id = ReadJSONGUID(AAsset, "Id", TNorvaleGUID::Empty());
  // Without a material this raises; a material without a model has no package.
  rtl::TObject* package = GetAssetsPackage();
  if (package && ReadAssetFromPackage(package, id, AAsset)) return;
  ReadStandaloneAsset(AAsset);
}

bool TTextureDef::ReadAssetFromPackage(rtl::TObject* APackage, const TNorvaleGUID& AId, const TJSONObject* AAsset) {
  auto* package = dynamic_cast<TNorvaleAssetsPackage*>(APackage);
  if (!package) return false;
  TModelDef* model = Model();
  auto* owner = model ? dynamic_cast<TNorvaleAsset*>(model->Asset()) : nullptr;
  if (TNorvaleAsset* found = package->GetOwnerAssetFromId(owner, TNorvaleTextureAsset::GroupId, AId)) {
    SetAssetRef(found);
    return true;
  }
  TNorvaleAssetsGroup* group =
      owner ? owner->GetSubGroup(TNorvaleTextureAsset::GroupId) : package->GetGroup(TNorvaleTextureAsset::GroupId);
  TNorvaleAsset* asset = group ? group->AddEmptyAsset(AId) : nullptr;
  if (!asset) return false;  // a package that makes no texture asset counts as none
  SetAssetRef(asset);
  asset->FromJSON(AAsset);
  std::string path = asset->Filename();
  if (!rtl::FileExists(path) && model) {
    const std::string folder = rtl::ExtractFilePath(model->Filename());
    const std::string name = rtl::ExtractFileName(path);
    path = folder.empty() ? name : rtl::IncludeTrailingPathDelimiter(folder) + name;
  }
  if (rtl::FileExists(path))
    asset->ImportFromFile(path, {});
  else
    asset->ImportFromStream(path, nullptr, {});
  return true;
}

void TTextureDef::ReadStandaloneAsset(const TJSONObject* AAsset) {
  TModelDef* model = Model();
  TOwned<TNorvaleTextureAsset> asset(rtl::Create<TNorvaleTextureAsset>(nullptr));
  asset->FromJSON(AAsset);
  if (rtl::TObject* found = model ? model->TryGetTextureAsset(asset.get()) : nullptr) {
    FIsAssetOwner = false;
    FAssetRef = found;
    return;
  }
  FIsAssetOwner = true;
  TNorvaleTextureAsset* owned = asset.release();
  SetAssetRef(owned);
  std::string path = owned->Filename();
  const std::string folder = rtl::ExtractFilePath(path);
  if (folder.empty() || rtl::IsRelativePath(folder))
    path = rtl::TPath::Combine(model ? rtl::ExtractFilePath(model->Filename()) : std::string(), path);
  owned->ImportFromStream(path, nullptr, {});
}

// --- Materials -----------------------------------------------------------------------------------

namespace {

const char* const kAddLayeredMessage =
    "cannot add submaterial to none layered material - set \"<TMaterialDef>.Kind\" at first to "
    "\"TMaterialDefKind.Layered\"";
const char* const kGetLayeredMessage =
    "cannot get submaterial of none layered material - set \"<TMaterialDef>.Kind\" at first to "
    "\"TMaterialDefKind.Layered\"";

template <class T>
Int64 ListSize(const std::unique_ptr<T>& AList) {
  if (!AList) return 0;
  Int64 size = static_cast<Int64>(sizeof(*AList));
  for (const auto* item : *AList) size += item->GetSize();
  return size;
}

template <class T>
void AddListJSON(TJSONObject& AObject, const char* AName, const std::unique_ptr<T>& AList) {
  if (!AList) return;
  auto* arr = new TJSONArray();
  AObject.AddPair(AName, arr);
  for (const auto* item : *AList) arr->Add(item->ToJSON().release());
}

template <class T, class Pred>
void RemoveWhere(const std::unique_ptr<T>& AList, Pred APred) {
  if (!AList) return;
  for (Integer i = AList->Count() - 1; i >= 0; --i)
    if (APred((*AList)[i])) AList->Delete(i);
}

template <class T, class Pred>
auto FindLast(const std::unique_ptr<T>& AList, Pred APred) -> decltype((*AList)[0]) {
  if (AList)
    for (Integer i = AList->Count() - 1; i >= 0; --i)
      if (APred((*AList)[i])) return (*AList)[i];
  return nullptr;
}

template <class T, class Pred>
auto FindFirst(const std::unique_ptr<T>& AList, Pred APred) -> decltype((*AList)[0]) {
  if (AList)
    for (auto* item : *AList)
      if (APred(item)) return item;
  return nullptr;
}

template <class T>
T& Ensure(std::unique_ptr<T>& AList) {
  if (!AList) AList = std::make_unique<T>();
  return *AList;
}

}  // namespace

TMaterialDef::TMaterialDef(TModelDef* AModel, const std::string& AId) : FModel(AModel) {
  SetId(AId);
  if (FModel && !AId.empty()) FModel->AddMaterial(AId, this);
}

TMaterialDef::~TMaterialDef() {
  if (FModel) FModel->MaterialFreed(this);
  FTextures.reset();
  FShaders.reset();
  FBehaviourRefs.reset();
  FExtensions.reset();
  FMaterials.reset();
}

void TMaterialDef::RegisterWithModel(const std::string& AId) {
  if (!FModel || AId.empty() || FModel->GetMaterial(AId) == this) return;
  FModel->MaterialFreed(this);
  FModel->AddMaterial(AId, this);
}

TTextureDef* TMaterialDef::AddTexture(TTextureDef* ATexDef) {
  Ensure(FTextures).Add(ATexDef);
  return ATexDef;
}

TTextureDef* TMaterialDef::AddTexture(TColorChannelDef AChannel, rtl::TObject* AAsset, bool AIsAssetOwner) {
  TOwned<TTextureDef> tex(rtl::Create<TTextureDef>(this, AChannel, AAsset, AIsAssetOwner));
  return AddTexture(tex.release());
}

TTextureDef* TMaterialDef::GetTexture(TColorChannelDef AChannel) const {
  return FindFirst(FTextures, [&](const TTextureDef* ATex) { return ATex->Channel() == AChannel; });
}

void TMaterialDef::ClearTextures() {
  if (FTextures) FTextures->Clear();
}

TShaderDef* TMaterialDef::AddShader(const std::string& AId, TContextShaderKindEx AKind, const std::string& ASourceCode,
                                    TShaderLanguage ALanguage) {
  TOwned<TShaderDef> shader(rtl::Create<TShaderDef>());
  shader->SetId(AId);
  shader->SetKind(AKind);
  shader->SourceCode()->SetText(ASourceCode);
  shader->SetLanguage(ALanguage);
  TShaderDef* result = shader.get();
  Ensure(FShaders).Add(shader.release());
  return result;
}

TShaderDef* TMaterialDef::GetShader(const std::string& AId) const {
  return FindFirst(FShaders, [&](const TShaderDef* AShader) { return AShader->Id() == AId; });
}

TShaderDef* TMaterialDef::GetShader(TContextShaderKindEx AKind) const {
  return FindFirst(FShaders, [&](const TShaderDef* AShader) { return AShader->Kind() == AKind; });
}

void TMaterialDef::RemoveShader(const std::string& AId) {
  RemoveWhere(FShaders, [&](const TShaderDef* AShader) { return AShader->Id() == AId; });
}

void TMaterialDef::RemoveShaders(TContextShaderKindEx AKind) {
  RemoveWhere(FShaders, [&](const TShaderDef* AShader) { return AShader->Kind() == AKind; });
}

void TMaterialDef::ClearShaders() {
  if (FShaders) FShaders->Clear();
}

TBehaviourRefDef* TMaterialDef::AddMaterialBehaviourRef(const std::string& ADisplayName, TBehaviourDef* ABehaviour) {
  if (ADisplayName.empty() || !ABehaviour) return nullptr;
  TOwned<TBehaviourRefDef> ref(rtl::Create<TBehaviourRefDef>());
  ref->SetId(ABehaviour->Id());
  ref->SetDisplayName(ADisplayName);
  ref->SetReference(ABehaviour);
  TBehaviourRefDef* result = ref.get();
  Ensure(FBehaviourRefs).Add(ref.release());
  return result;
}

TBehaviourRefDef* TMaterialDef::GetMaterialBehaviourRef(const std::string& AUniqueID) const {
  return FindLast(FBehaviourRefs, [&](const TBehaviourRefDef* ARef) { return ARef->Id() == AUniqueID; });
}

TBehaviourRefDef* TMaterialDef::GetMaterialBehaviourRef(const TBehaviourDef* ABehaviour) const {
  return FindLast(FBehaviourRefs, [&](const TBehaviourRefDef* ARef) { return ARef->Reference() == ABehaviour; });
}

TBehaviourRefDef* TMaterialDef::GetMaterialBehaviourRefByDisplayName(const std::string& ADisplayName) const {
  return FindLast(FBehaviourRefs, [&](const TBehaviourRefDef* ARef) { return ARef->DisplayName() == ADisplayName; });
}

void TMaterialDef::RemoveMaterialBehaviourRef(const std::string& AId) {
  RemoveWhere(FBehaviourRefs, [&](const TBehaviourRefDef* ARef) { return ARef->Id() == AId; });
}

void TMaterialDef::RemoveMaterialBehaviourRef(const TBehaviourDef* ABehaviour) {
  RemoveWhere(FBehaviourRefs, [&](const TBehaviourRefDef* ARef) { return ARef->Reference() == ABehaviour; });
}

void TMaterialDef::ClearMaterialBehaviourRefs() {
  if (FBehaviourRefs) FBehaviourRefs->Clear();
}

TExtensionDef* TMaterialDef::AddExtension(const std::string& AId) {
  TExtensionDef* ext = rtl::Create<TExtensionDef>(AId);
  Ensure(FExtensions).Add(ext);
  return ext;
}

TExtensionDef* TMaterialDef::GetExtension(const std::string& AId) const {
  return FindLast(FExtensions, [&](const TExtensionDef* AExt) { return AExt->Id() == AId; });
}

void TMaterialDef::RemoveExtension(const std::string& AId) {
  RemoveWhere(FExtensions, [&](const TExtensionDef* AExt) { return AExt->Id() == AId; });
}

void TMaterialDef::ClearExtensions() {
  if (FExtensions) FExtensions->Clear();
}

void TMaterialDef::AddLayeredMaterial(TMaterialDef* AMaterial) {
  if (FKind != TMaterialDefKind::mkLayered) throw rtl::Exception(kAddLayeredMessage);
  Ensure(FMaterials).Add(AMaterial);
  AMaterial->FLayerOwner = this;
}

TMaterialDef* TMaterialDef::GetLayeredMaterial(const std::string& AId) const {
  if (FKind != TMaterialDefKind::mkLayered) throw rtl::Exception(kGetLayeredMessage);
  return FindFirst(FMaterials, [&](const TMaterialDef* AMat) { return AMat->Id() == AId; });
}

TMaterialDef* TMaterialDef::GetLayeredMaterialByIndex(Integer AIdx) const {
  if (FKind != TMaterialDefKind::mkLayered) throw rtl::Exception(kGetLayeredMessage);
  if (!FMaterials || AIdx < 0 || AIdx >= FMaterials->Count()) return nullptr;
  return (*FMaterials)[AIdx];
}

void TMaterialDef::ClearLayeredMaterials() { FMaterials.reset(); }

Int64 TMaterialDef::GetSize() const {
  return TCustomDef::GetSize() + ListSize(FTextures) + ListSize(FShaders) + ListSize(FBehaviourRefs) +
         ListSize(FExtensions) + ListSize(FMaterials);
}

TOwned<TJSONObject> TMaterialDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  TJSONObject& o = *obj;
  o.AddPair("Type", FTypeName);
  o.AddPair("Model", FModel ? FModel->Id() : std::string());
  AddInt(o, "Kind", static_cast<Integer>(FKind));
  if (FKind == TMaterialDefKind::mkCustom) {
    AddInt(o, "ShadingModel", static_cast<Integer>(FShadingModel));
    AddBool(o, "UseTexturing", FUseTexturing);
    AddBool(o, "UseTexture0", FUseTexture0);
    AddBool(o, "UseLighting", FUseLighting);
    AddBool(o, "UseVertexColor", FUseVertexColor);
    AddBool(o, "UseSpecular", FUseSpecular);
  }
  AddBool(o, "UseOpacity", FUseOpacity);
  AddFloat(o, "Opacity", FOpacity);
  AddBool(o, "DoubleSided", FDoubleSided);
  o.AddPair("Diffuse", AlphaColorFToStr(FDiffuse, true, ' '));
  o.AddPair("Ambient", AlphaColorFToStr(FAmbient, true, ' '));
  o.AddPair("Emissive", AlphaColorFToStr(FEmissive, true, ' '));
  o.AddPair("Specular", AlphaColorFToStr(FSpecular, true, ' '));
  AddFloat(o, "SpecPow", FSpecPow);
  AddFloat(o, "Brightness", FBrightness);
  o.AddPair("ReflectionColor", AlphaColorFToStr(FReflectionColor, true, ' '));
  AddFloat(o, "ReflectionPower", FReflectionPower);
  AddBool(o, "UseReflection", FUseReflection);
  o.AddPair("RefractionColor", AlphaColorFToStr(FRefractionColor, true, ' '));
  AddFloat(o, "RefractionPower", FRefractionPower);
  AddBool(o, "UseRefraction", FUseRefraction);
  AddFloat(o, "Metallic", FMetallic);
  AddFloat(o, "Roughness", FRoughness);
  AddFloat(o, "AO", FAO);
  AddBool(o, "UseClipping", FUseClipping);
  o.AddPair("Clipping", AlphaColorFToStr(FClipping, true, ' '));
  AddBool(o, "UseAlphaCutoff", FUseAlphaCutoff);
  AddFloat(o, "AlphaCutoff", FAlphaCutoff);
  AddBool(o, "ParallaxOcclusionMapping", FParallaxOcclusionMapping);
  AddInt(o, "ParallaxLevels", FParallaxLevels);
  AddFloat(o, "NormalIntensity", FNormalIntensity);
  AddInt(o, "Tonemapping", static_cast<Integer>(FTonemapping));
  AddFloat(o, "TonemappingExposure", FTonemappingExposure);
  AddListJSON(o, "Textures", FTextures);
  AddListJSON(o, "Shaders", FShaders);
  AddListJSON(o, "BehaviourRefs", FBehaviourRefs);
  AddListJSON(o, "Extensions", FExtensions);
  AddListJSON(o, "Materials", FMaterials);
  return obj;
}

void TMaterialDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  const TJSONValue* typeName = LastJSONValue(AValue, "Type");
  FTypeName = typeName ? typeName->Value() : std::string();
  RegisterWithModel(Id());
  FKind = static_cast<TMaterialDefKind>(ReadJSONInteger(AValue, "Kind", 0));
  if (FKind == TMaterialDefKind::mkCustom) {
    FShadingModel = static_cast<TNorvaleShadingModel>(ReadJSONInteger(AValue, "ShadingModel", 0));
    FUseTexturing = ReadJSONBoolean(AValue, "UseTexturing", false);
    FUseTexture0 = ReadJSONBoolean(AValue, "UseTexture0", false);
    FUseLighting = ReadJSONBoolean(AValue, "UseLighting", false);
    FUseVertexColor = ReadJSONBoolean(AValue, "UseVertexColor", false);
    FUseSpecular = ReadJSONBoolean(AValue, "UseSpecular", false);
  }
  FUseOpacity = ReadJSONBoolean(AValue, "UseOpacity", false);
  FOpacity = static_cast<Single>(ReadJSONFloat(AValue, "Opacity", 1));
  FDoubleSided = ReadJSONBoolean(AValue, "DoubleSided", false);
  FDiffuse = ReadJSONColorF(AValue, "Diffuse", FDiffuse);
  FAmbient = ReadJSONColorF(AValue, "Ambient", FAmbient);
  FEmissive = ReadJSONColorF(AValue, "Emissive", FEmissive);
  FSpecular = ReadJSONColorF(AValue, "Specular", FSpecular);
  FSpecPow = static_cast<Single>(ReadJSONFloat(AValue, "SpecPow", FSpecPow));
  FBrightness = static_cast<Single>(ReadJSONFloat(AValue, "Brightness", FBrightness));
  FReflectionColor = ReadJSONColorF(AValue, "ReflectionColor", FReflectionColor);
  FReflectionPower = static_cast<Single>(ReadJSONFloat(AValue, "ReflectionPower", FReflectionPower));
  FUseReflection = ReadJSONBoolean(AValue, "UseReflection", false);
  FRefractionColor = ReadJSONColorF(AValue, "RefractionColor", FRefractionColor);
  FRefractionPower = static_cast<Single>(ReadJSONFloat(AValue, "RefractionPower", FRefractionPower));
  FUseRefraction = ReadJSONBoolean(AValue, "UseRefraction", false);
  FMetallic = static_cast<Single>(ReadJSONFloat(AValue, "Metallic", FMetallic));
  FRoughness = static_cast<Single>(ReadJSONFloat(AValue, "Roughness", FRoughness));
  FAO = static_cast<Single>(ReadJSONFloat(AValue, "AO", FAO));
  FClipping = ReadJSONColorF(AValue, "Clipping", FClipping);
  FUseClipping = HasJSONKey(AValue, "UseClipping") ? ReadJSONBoolean(AValue, "UseClipping", false) : FClipping.A > 0;
  FAlphaCutoff = static_cast<Single>(ReadJSONFloat(AValue, "AlphaCutoff", 0));
  FUseAlphaCutoff = ReadJSONBoolean(AValue, "UseAlphaCutoff", false);
  FParallaxOcclusionMapping = ReadJSONBoolean(AValue, "ParallaxOcclusionMapping", false);
  FParallaxLevels = ReadJSONInteger(AValue, "ParallaxLevels", 16);
  FNormalIntensity = static_cast<Single>(ReadJSONFloat(AValue, "NormalIntensity", 0));
  FTonemapping = static_cast<TNorvaleTonemapping>(ReadJSONInteger(AValue, "Tonemapping", 0));
  FTonemappingExposure = static_cast<Single>(ReadJSONFloat(AValue, "TonemappingExposure", 0));

  // A child that fails to read, or that the list refuses, is freed before the error goes on.
  if (const auto* textures = JSONValueAs<TJSONArray>(AValue, "Textures")) {
    Ensure(FTextures);
    for (TJSONValue* element : *textures) {
      TOwned<TTextureDef> tex(rtl::Create<TTextureDef>(this, TColorChannelDef::Diffuse, nullptr, false));
      tex->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      FTextures->Add(tex.release());
    }
  }
  if (const auto* shaders = JSONValueAs<TJSONArray>(AValue, "Shaders")) {
    Ensure(FShaders);
    for (TJSONValue* element : *shaders) {
      TOwned<TShaderDef> shader(rtl::Create<TShaderDef>());
      shader->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      FShaders->Add(shader.release());
    }
  }
  if (const auto* refs = JSONValueAs<TJSONArray>(AValue, "BehaviourRefs")) {
    Ensure(FBehaviourRefs);
    for (TJSONValue* element : *refs) {
      TOwned<TBehaviourRefDef> ref(rtl::Create<TBehaviourRefDef>());
      ref->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      FBehaviourRefs->Add(ref.release());
    }
  }
  if (const auto* extensions = JSONValueAs<TJSONArray>(AValue, "Extensions")) {
    Ensure(FExtensions);
    for (TJSONValue* element : *extensions) {
      TOwned<TExtensionDef> ext(rtl::Create<TExtensionDef>());
      ext->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      FExtensions->Add(ext.release());
    }
  }
  if (const auto* materials = JSONValueAs<TJSONArray>(AValue, "Materials")) {
    for (TJSONValue* element : *materials) {
      TOwned<TMaterialDef> sub(rtl::Create<TMaterialDef>(FModel, std::string()));
      sub->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      AddLayeredMaterial(sub.get());
      sub.release();
    }
  }
}

TOwned<TJSONObject> TMaterialRefDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  if (FReference) obj->AddPair("Reference", FReference->Id());
  return obj;
}

bool TMaterialRefDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TCustomDef::LateResolveFromJSON(AModel, AValue);
  if (!FReference && AModel) FReference = AModel->FindMaterialById(Id());
  return result;
}

// --- Bitmap cache --------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleBitmapCacheEntry) {
  return {
      Prop("Filename", &TNorvaleBitmapCacheEntry::Filename, &TNorvaleBitmapCacheEntry::SetFilename),
      Prop("Bitmap", &TNorvaleBitmapCacheEntry::Bitmap, &TNorvaleBitmapCacheEntry::SetBitmap),
  };
}

TNorvaleBitmapCacheEntry::TNorvaleBitmapCacheEntry(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FBitmap(MakeSharedBitmap(rtl::Create<fmx::TBitmap>())) {}

void TNorvaleBitmapCacheEntry::SetBitmap(fmx::TBitmap* ABitmap) {
  if (FIsOnlyRef || ABitmap == FBitmap.get()) return;
  if (ABitmap)
    FBitmap->Assign(ABitmap);
  else
    FBitmap->SetSize(0, 0);
}

void TNorvaleBitmapCacheEntry::SetBitmapReference(const std::string& AFilename, const TSharedBitmap& AReference) {
  FBitmap = AReference;
  FIsOnlyRef = true;
  FFilename = AFilename;
}

void TNorvaleBitmapCacheEntry::AssignTo(rtl::TPersistent* ADest) {
  auto* dest = dynamic_cast<TNorvaleBitmapCacheEntry*>(ADest);
  if (!dest) {
    rtl::TCollectionItem::AssignTo(ADest);
    return;
  }
  dest->SetBitmap(FBitmap.get());
}

TNorvaleBitmapCache::TNorvaleBitmapCache(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleBitmapCacheEntry::StaticClass()) {}

TNorvaleBitmapCacheEntry* TNorvaleBitmapCache::FindBitmap(const std::string& AFilename) const {
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Filename() == AFilename) return Items(i);
  const std::string name = rtl::ExtractFileName(AFilename);
  for (int i = 0; i < Count(); ++i)
    if (rtl::ExtractFileName(Items(i)->Filename()) == name) return Items(i);
  return nullptr;
}

// --- Model definition ----------------------------------------------------------------------------

TModelDef::TModelDef(rtl::TObject* APackage) : FPackage(APackage), FMetaData(rtl::Create<TModelMetaDef>()) {
  SetId(Fmt("Model_%d", {static_cast<long long>(reinterpret_cast<std::intptr_t>(this))}));
}

TModelDef::~TModelDef() {
  FMetaData.reset();
  FBehaviours.Clear();
  ClearMaterials();
  ClearTextureAssets();
}

void TModelDef::AddMaterial(const std::string& AId, TMaterialDef* AMaterial) { FMaterials.Add(AId, AMaterial); }

TMaterialDef* TModelDef::GetMaterial(const std::string& AId) const {
  TMaterialDef* material = nullptr;
  FMaterials.TryGetValue(AId, material);
  return material;
}

void TModelDef::RemoveMaterial(const std::string& AId) {
  TMaterialDef* material = GetMaterial(AId);
  if (!material) return;
  FMaterials.ExtractPair(AId);
  if (!material->LayerOwner()) material->Free();
}

void TModelDef::ClearMaterials() {
  // Sub-materials are freed by their parents, so only the top-level ones are freed here;
  // the dictionary is emptied first, so the freed materials find nothing to leave.
  const std::vector<TMaterialDef*> materials = FMaterials.Values();
  FMaterials.Clear();
  std::vector<TMaterialDef*> topLevel;
  std::set<TMaterialDef*> seen;
  for (TMaterialDef* material : materials)
    if (!material->LayerOwner() && seen.insert(material).second) topLevel.push_back(material);
  for (TMaterialDef* material : topLevel) material->Free();
}

void TModelDef::MaterialFreed(TMaterialDef* AMaterial) {
  std::vector<std::string> keys;
  for (const auto& entry : FMaterials)
    if (entry.Value == AMaterial) keys.push_back(entry.Key);
  for (const std::string& key : keys) FMaterials.ExtractPair(key);
}

void TModelDef::AddBehaviour(TBehaviourDef* ABehaviour) { FBehaviours.Add(ABehaviour); }

TMaterialBehaviourDef* TModelDef::AddNewMaterialBehaviour() {
  TOwned<TMaterialBehaviourDef> behaviour(rtl::Create<TMaterialBehaviourDef>());
  TMaterialBehaviourDef* result = behaviour.get();
  FBehaviours.Add(behaviour.release());
  return result;
}

TBehaviourDef* TModelDef::FindBehaviourById(const std::string& AUniqueId) const {
  const Integer i = IndexOfBehaviourById(AUniqueId);
  return i >= 0 ? FBehaviours[i] : nullptr;
}

Integer TModelDef::IndexOfBehaviourById(const std::string& AUniqueId) const {
  for (Integer i = 0; i < FBehaviours.Count(); ++i)
    if (FBehaviours[i]->Id() == AUniqueId) return i;
  return -1;
}

TBehaviourDef* TModelDef::GetBehaviour(const TBehaviourRefDef* ARef) const {
  return ARef ? FindBehaviourById(ARef->Id()) : nullptr;
}

void TModelDef::RemoveBehaviour(const TBehaviourRefDef* ARef) {
  if (ARef) RemoveBehaviourById(ARef->Id());
}

void TModelDef::RemoveBehaviourById(const std::string& AUniqueId) {
  const Integer i = IndexOfBehaviourById(AUniqueId);
  if (i >= 0) FBehaviours.Delete(i);
}

bool TModelDef::TextureAssetExists(const rtl::TObject* AAsset) const {
  const auto* asset = dynamic_cast<const TNorvaleTextureAsset*>(AAsset);
  if (!asset) return false;
  for (rtl::TObject* item : FTextureAssets) {
    if (item == AAsset) return true;
    const auto* listed = dynamic_cast<const TNorvaleTextureAsset*>(item);
    if (listed && (listed->OriginalFilename() == asset->OriginalFilename() || listed->Filename() == asset->Filename()))
      return true;
  }
  return false;
}

void TModelDef::RegisterTextureAsset(rtl::TObject* AAsset) {
  if (!TextureAssetExists(AAsset)) FTextureAssets.Add(AAsset);
}

rtl::TObject* TModelDef::TryGetTextureAsset(const rtl::TObject* AAsset) const {
  const auto* asset = dynamic_cast<const TNorvaleTextureAsset*>(AAsset);
  if (!asset) return nullptr;
  for (rtl::TObject* item : FTextureAssets)
    if (item == AAsset) return item;
  const std::string original = NormalisePath(asset->OriginalFilename());
  for (rtl::TObject* item : FTextureAssets)
    if (const auto* listed = dynamic_cast<const TNorvaleTextureAsset*>(item))
      if (NormalisePath(listed->OriginalFilename()) == original) return item;
  const std::string name = rtl::ExtractFileName(NormalisePath(asset->Filename()));
  for (rtl::TObject* item : FTextureAssets)
    if (const auto* listed = dynamic_cast<const TNorvaleTextureAsset*>(item))
      if (rtl::ExtractFileName(NormalisePath(listed->Filename())) == name) return item;
  return nullptr;
}

void TModelDef::ClearTextureAssets() {
  std::vector<rtl::TObject*> assets = FTextureAssets.ToArray();
  FTextureAssets.Clear();
  for (rtl::TObject* item : assets)
    if (auto* asset = dynamic_cast<TNorvaleAsset*>(item); asset && asset->IsStandalone()) asset->Free();
}

void TModelDef::RequestBitmapCache(TNorvaleBitmapCache* ACache) {
  if (!ACache) return;
  ACache->Clear();
  for (rtl::TObject* item : FTextureAssets) {
    auto* asset = dynamic_cast<TNorvaleTextureAsset*>(item);
    if (!asset) continue;
    ACache->Add()->SetBitmapReference(asset->OriginalFilename(), asset->SharedBitmap());
  }
}

void TModelDef::ApplyBitmapCache(TNorvaleBitmapCache* ACache) {
  if (!ACache) return;
  for (int i = 0; i < ACache->Count(); ++i) {
    TNorvaleBitmapCacheEntry* entry = ACache->Items(i);
    TOwned<TNorvaleTextureAsset> asset(rtl::Create<TNorvaleTextureAsset>(nullptr));
    asset->ImportFromCachedBitmap(entry->Filename(), entry->SharedBitmap());
    entry->SetIsOnlyRef(true);
    FTextureAssets.Add(asset.get());
    asset.release();
  }
}

Int64 TModelDef::GetSize() const {
  Int64 size = TCustomDef::GetSize() + StringByteSize(FFilename) + static_cast<Int64>(sizeof(FMaterials));
  for (const auto& entry : FMaterials) size += StringByteSize(entry.Key) + entry.Value->GetSize();
  return size;
}

}  // namespace Norvale
