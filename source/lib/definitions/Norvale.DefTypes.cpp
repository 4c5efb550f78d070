/*
 * Reads and writes a tree of scene definitions as JSON and carries out their runtime work:
 * shaders, behaviours, samplers, textures and materials, mesh nodes with their vertex and index
 * buffers, lights, cameras, armatures, skins, interpolator tracks and animations, all held by a
 * TModelDef. Each definition writes itself with ToJSON, starting from TCustomDef's "Type" and
 * "Id", and reads itself back with FromJSON. References to objects that may appear later in the
 * document are queued on the model's late-resolve list and settled in LateResolveFromJSON once the
 * whole document is read. Numbers from documents are checked as they are read: single-precision
 * range, index formats, and stored counts against the data present. Mesh nodes also manage GPU
 * buffer objects, which are built or released only on the main thread, and they compute normals,
 * tangents, bounding boxes and ray hits. Animations merge their tracks into transformation keys
 * and cache vertex frames under the animation's monitor lock.
 */
#include "Norvale.DefTypes.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <set>
#include <type_traits>
#include <utility>

#include "Norvale.DefTypes.Cache.h"
#include "Norvale.Utils.Quaternions.h"
#include "rtl/Clock.h"
#include "rtl/Log.h"
#include "rtl/NetEncoding.h"
#include "Norvale.Utils.Math.h"
#include "rtl/Encoding.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/Strings.h"
#include "rtl/Threads.h"

namespace Norvale {

using rtl::TJSONArray;
using rtl::TJSONBool;
using rtl::TJSONNumber;
using rtl::TJSONObject;
using rtl::TJSONString;
using rtl::TJSONValue;
using rtl::TOwned;
using rtl::TValue;

// Registers each definition class under the unit name "Norvale.DefTypes". QualifiedClassName
// combines that unit name with the class name, and TCustomDef::ToJSON writes the result as "Type".
// The node class table and the interpolator reader below match against that same prefix, so the
// unit name here and those strings must stay in step.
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
NV_IMPLEMENT_CLASS(TTransformDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TCustomMeshDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMeshDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TVertexGroupDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMeshInstanceDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TVertexCache, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TModelDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TLightDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TCameraDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TSegmentDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TJointDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TArmatureDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TVertexJointsList, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TJointRefDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TSkinDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TControllerDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TPoint3DInterpolatorDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TVector3DInterpolatorDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TQuaternion3DInterpolatorDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TTransformationInterpolatorDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TMeshInterpolatorDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TAnimationBuffer, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TAnimationStageDef, "Norvale.DefTypes")
NV_IMPLEMENT_CLASS(TAnimationDef, "Norvale.DefTypes")

namespace {

// Used only in the error messages of the record conversions below, so that a failing RecordType
// names the class whose JSONToRttiValue was running.
const char* const kCustomDefClassName = "TCustomDef";

// A short name for rtl::Format, so the many messages in this unit stay on one line. The arguments
// are taken positionally, in the order of the placeholders.
std::string Fmt(std::string_view AFormat, std::initializer_list<rtl::TVarRec> AArgs) {
  return rtl::Format(AFormat, AArgs);
}

// Tells fractional number text from whole-number text, for example ".," or ".,eE". "12" has none
// of these characters, while "1.5" and "1E3" have one.
bool HasAnyOf(const std::string& AText, const char* AChars) {
  return AText.find_first_of(AChars) != std::string::npos;
}

// The JSON classes have separate true and false value types, so the boolean picks the class. The
// caller owns the new value until it is added to an object or array.
TJSONValue* NewBool(bool AValue) {
  if (AValue) return new rtl::TJSONTrue();
  return new rtl::TJSONFalse();
}

// Goes through FloatToJSONNumber so that the text always has a decimal point. A whole float such
// as 2 is written as "2.0", which the readers then take back as a float rather than an integer.
void AddFloat(TJSONObject& AObject, const std::string& AName, double AValue) {
  AObject.AddPair(AName, FloatToJSONNumber(AValue));
}

void AddBool(TJSONObject& AObject, const std::string& AName, bool AValue) { AObject.AddPair(AName, NewBool(AValue)); }

// Writes an Integer as a plain JSON number, with no decimal point, so that JSONNumberToInt reads
// it back on its fast path.
void AddInt(TJSONObject& AObject, const std::string& AName, Integer AValue) {
  AObject.AddPair(AName, new TJSONNumber(AValue));
}

// A number read from a document into an enumeration of one byte: kept as read when it fits,
// else a value outside every such enumeration.
template <class E>
E ByteOrdinal(Integer AValue) {
  // For example 7 stays 7, while 300 and -1 both become 255. An enumeration of one byte never
  // receives a value that would wrap around when truncated to eight bits.
  return static_cast<E>(AValue >= 0 && AValue <= 255 ? AValue : 255);
}

// Every float of a definition is a Single. A number beyond its range would be kept as an
// infinity, which has no JSON number text and which the text forms write as "INF" and read
// back as 0: such a number is refused when read, naming the member.
[[noreturn]] void RaiseBeyondSingle(std::string_view AMember, const std::string& AText) {
  // Raises EConvertError. The message quotes the member name and the offending text exactly as the
  // caller passed them.
  throw rtl::EConvertError(Fmt("\"%s\" holds %s, a number beyond the single-precision range",
                               {std::string(AMember), AText}));
}

// The number's own text is parsed as a double with DefFormatSettings and then narrowed to Single.
// Text that does not parse and values that narrow to an infinity or NaN both end in
// RaiseBeyondSingle. For example 1e39 is a valid double, but as a Single it becomes an infinity
// and is refused. 3.0e38 passes.
Single JSONNumberToSingle(const TJSONNumber* ANumber, std::string_view AMember) {
  double value = 0;
  if (rtl::TryStrToFloat(ANumber->Text(), value, DefFormatSettings())) {
    const auto result = static_cast<Single>(value);
    if (std::isfinite(result)) return result;
  }
  RaiseBeyondSingle(AMember, ANumber->Text());
}

// Values parsed from a text form: a number beyond the range has become an infinity there.
bool AllFinite(std::initializer_list<Single> AValues) {
  // True for an empty list. Each overload below breaks its type into Single parts and passes them
  // here.
  return std::all_of(AValues.begin(), AValues.end(), [](Single v) { return std::isfinite(v); });
}
bool IsFiniteValue(const fmx::TPoint3D& P) { return AllFinite({P.X, P.Y, P.Z}); }
bool IsFiniteValue(const fmx::TPointF& P) { return AllFinite({P.X, P.Y}); }
bool IsFiniteValue(const fmx::TVector3D& V) { return AllFinite({V.X, V.Y, V.Z, V.W}); }
// A quaternion is finite when all three imaginary parts and the real part are finite.
bool IsFiniteValue(const fmx::TQuaternion3D& Q) { return IsFiniteValue(Q.ImagPart) && std::isfinite(Q.RealPart); }
bool IsFiniteValue(const fmx::TAlphaColorF& C) { return AllFinite({C.R, C.G, C.B, C.A}); }
bool IsFiniteValue(const fmx::TMatrix3D& M) {
  // Checks all sixteen cells through M(row, col), so a single infinite cell in any position
  // refuses the matrix.
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col)
      if (!std::isfinite(M.M(row, col))) return false;
  return true;
}
bool IsFiniteValue(const std::vector<Single>& AValues) {
  // Used for the weight and limit arrays of joint references. An empty array passes.
  return std::all_of(AValues.begin(), AValues.end(), [](Single v) { return std::isfinite(v); });
}
bool IsFiniteValue(const std::vector<fmx::TPoint3D>& APoints) {
  return std::all_of(APoints.begin(), APoints.end(), [](const fmx::TPoint3D& p) { return IsFiniteValue(p); });
}

// The text in the message is cut short: a point list can be long.
template <class T>
T CheckedText(T AValue, std::string_view AMember, const std::string& AText) {
  // Parsed values pass through unchanged. For example, a 200-character point list that holds an
  // infinity is quoted as its first 61 characters followed by "...", 64 characters in all.
  if (!IsFiniteValue(AValue))
    RaiseBeyondSingle(AMember, "\"" + (AText.size() > 64 ? AText.substr(0, 61) + "..." : AText) + "\"");
  return AValue;
}

// Names of members and tags: surrounding double quotes and blanks removed.
std::string CleanName(const std::string& AName) {
  // Only the two ends are trimmed, and only of '"' and ' '. For example ` "Color" ` becomes Color,
  // while inner quotes and blanks stay. A name made only of those characters becomes empty.
  std::size_t b = 0, e = AName.size();
  while (b < e && (AName[b] == '"' || AName[b] == ' ')) ++b;
  while (e > b && (AName[e - 1] == '"' || AName[e - 1] == ' ')) --e;
  return AName.substr(b, e - b);
}

// Path normalisation for matching texture assets: "/" becomes "\", then "\\" pairs one "\".
std::string NormalisePath(const std::string& APath) {
  // For example "textures//wood.png" first becomes "textures\\wood.png" and then
  // "textures\wood.png". Both replacements are single passes over the text, so only a doubled
  // separator is reduced to one.
  std::string s = rtl::StringReplace(APath, "/", "\\", {rtl::rfReplaceAll});
  return rtl::StringReplace(s, "\\\\", "\\", {rtl::rfReplaceAll});
}

[[noreturn]] void RaiseUnexpectedValueType(const std::string& ART) {
  // Raised when "Value" is missing the expected array or the array has the wrong element count for
  // the RecordType.
  throw rtl::Exception(Fmt("Unexpected value type in RecordType \"%s\" found in JSONToRttiValue of %s",
                           {ART, kCustomDefClassName}));
}

const TJSONArray* RecordArray(const TJSONObject* ARecord, const std::string& ART, Integer ACount) {
  // "Value" must be an array with exactly ACount elements. For example a "TPoint3D" with two
  // elements, or with an object in place of the array, raises the unexpected-value-type error.
  const auto* arr = dynamic_cast<const TJSONArray*>(ARecord->GetValue("Value"));
  if (!arr || arr->Count() != ACount) RaiseUnexpectedValueType(ART);
  return arr;
}

std::vector<Single> RecordFloats(const TJSONObject* ARecord, const std::string& ART, Integer ACount) {
  // Each element must be a JSON number (AsKindOf refuses any other kind) and must fit a Single.
  // The values keep the array's order.
  const TJSONArray* arr = RecordArray(ARecord, ART, ACount);
  std::vector<Single> values;
  for (const TJSONValue* item : *arr) values.push_back(JSONNumberToSingle(item->AsKindOf<TJSONNumber>(), "Value"));
  return values;
}

std::vector<Integer> RecordInts(const TJSONObject* ARecord, const std::string& ART, Integer ACount,
                                const char* ARecordName) {
  // The count check in RecordArray runs outside the try block, so a wrong count keeps its own
  // message. Only conversion failures of the elements are rewritten to name the record and quote
  // the whole array.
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
  // The array is added to the object before it is filled, so the object owns it from the start.
  // The object stays in TOwned until release, so a failing FloatToJSONNumber frees both the object
  // and the array.
  auto* arr = new TJSONArray();
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("RecordType", AType);
  obj->AddPair("Value", arr);
  for (double v : AValues) arr->Add(FloatToJSONNumber(v));
  return obj.release();
}

TJSONValue* RecordToJSON(const TValue& AValue) {
  // Each known record becomes {"RecordType": name, "Value": [...]}, in the order RecordFromJSON
  // expects. Any other record falls back to its ToString text, which JSONToRttiValue later reads
  // back as a plain string and not as a record.
  const std::string type = AValue.TypeName();
  if (type == "TPoint") {
    const auto p = AValue.AsType<fmx::TPoint>();
    TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
    obj->AddPair("RecordType", type);
    auto* arr = new TJSONArray();
    obj->AddPair("Value", arr);
    // TPoint holds integers, so they are added as whole numbers, without the forced decimal point
    // that the float records get.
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
    // The nine cells are written row by row, m11 to m33, and read back in the same order by the
    // TMatrix branch of RecordFromJSON.
    return RecordObject(type, {m.m11, m.m12, m.m13, m.m21, m.m22, m.m23, m.m31, m.m32, m.m33});
  }
  if (type == "TMatrix3D") {
    const auto m = AValue.AsType<fmx::TMatrix3D>();
    // Sixteen cells row by row. The reader places value i at M(i / 4, i % 4), so for example value
    // 5 goes to row 1, column 1, the m22 cell.
    return RecordObject(type, {m.m11, m.m12, m.m13, m.m14, m.m21, m.m22, m.m23, m.m24, m.m31, m.m32, m.m33, m.m34,
                               m.m41, m.m42, m.m43, m.m44});
  }
  if (type == "TAlphaColorF") {
    const auto c = AValue.AsType<fmx::TAlphaColorF>();
    return RecordObject(type, {c.R, c.G, c.B, c.A});
  }
  if (type == "TUBOUniformDef") {
    // A uniform definition has named members instead of a "Value" array, which is why
    // RecordFromJSON does not require "Value" for this type.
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
  // Every RecordType except TUBOUniformDef must carry "Value". A missing one raises before any
  // type-specific branch runs.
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
    // Index i maps to row i / 4 and column i % 4, so the row-by-row order written by RecordToJSON
    // is restored.
    for (int i = 0; i < 16; ++i) m.M(i / 4, i % 4) = v[static_cast<std::size_t>(i)];
    return TValue::From(m);
  }
  if (ART == "TAlphaColorF") {
    const auto v = RecordFloats(AObject, ART, 4);
    return TValue::From(fmx::TAlphaColorF{v[0], v[1], v[2], v[3]});
  }
  if (ART == "TAlphaColor") {
    // There is no TAlphaColor branch in RecordToJSON, so this form only comes from documents that
    // hold it. The four integers are read as R, G, B, A.
    const auto v = RecordInts(AObject, ART, 4, "TAlphaColor");
    const auto byte = [](Integer AValue) { return static_cast<std::uint32_t>(AValue) & 0xFFu; };
    // Each part keeps only its low eight bits, so 256 becomes 0. The parts are packed with alpha
    // in the top byte, then red, green and blue. For example [255, 0, 0, 255] packs to 0xFFFF0000.
    return TValue::From(fmx::TAlphaColor((byte(v[3]) << 24) | (byte(v[0]) << 16) | (byte(v[1]) << 8) | byte(v[2])));
  }
  if (ART == "TUBOUniformDef") {
    TUBOUniformDef u;
    const auto text = [&](const char* AName, std::string& AInto) {
      const TJSONValue* v = AObject->GetValue(AName);
      // Numbers are strings to the JSON classes, so a number in a text member is refused. A
      // missing member, or one of the wrong kind, leaves the field at its default.
      if (v && v->IsKindOf<TJSONString>() && !v->IsKindOf<TJSONNumber>()) AInto = v->Value();
    };
    const auto number = [&](const char* AName, Integer& AInto) {
      // A numeric member that is missing or not a number leaves the field's default. A fractional
      // number is rounded by JSONNumberToInt.
      if (const auto* v = dynamic_cast<const TJSONNumber*>(AObject->GetValue(AName))) AInto = JSONNumberToInt(v);
    };
    text("Name", u.Name);
    number("DataType", u.DataType);
    number("Layout", u.Layout);
    number("ArrayLength", u.ArrayLength);
    text("ValueAsString", u.ValueAsString);
    return TValue::From(u);
  }
  // Any RecordType that no branch above names ends here, even when it is a valid record type of
  // the platform.
  throw rtl::Exception(Fmt("Unsupported RecordType \"%s\" found in JSONToRttiValue of %s", {ART, kCustomDefClassName}));
}

}  // namespace

// --- Shared bitmaps, GUIDs --------------------------------------------------------------------

TSharedBitmap MakeSharedBitmap(fmx::TBitmap* ABitmap) {
  // A null bitmap gives an empty shared pointer and not one that holds null. Otherwise the bitmap
  // is freed with TFreeDeleter when the last holder lets go of it.
  if (!ABitmap) return TSharedBitmap();
  return TSharedBitmap(ABitmap, rtl::TFreeDeleter());
}

namespace {

[[noreturn]] void RaiseGUIDByteCount(Integer ACount) {
  // Raises EArgumentException with the required byte count, 16 for a whole GUID or 8 for its last
  // part.
  throw rtl::EArgumentException(Fmt("Byte-Array für GUID muss genau %d Byte lang sein", {ACount}));
}

}  // namespace

TNorvaleGUID TNorvaleGUID::Create(const void* AData, bool ABigEndian) {
  // Reads exactly 16 bytes from AData with no length check. The caller must supply that many
  // readable bytes, and the overloads that take TBytes check this first.
  const Byte* p = static_cast<const Byte*>(AData);
  return TNorvaleGUID(rtl::TGUID::Create(rtl::TBytes(p, p + 16), 0, ABigEndian));
}

TNorvaleGUID TNorvaleGUID::Create(const rtl::TBytes& ABytes, Integer AStartIndex, TEndian AEndian) {
  // For example, with 20 bytes a start of 4 reads bytes 4 to 19. A start of 5 would need 21 bytes
  // and raises, as does any negative start.
  if (AStartIndex < 0 || ABytes.size() < static_cast<std::size_t>(AStartIndex) + 16) RaiseGUIDByteCount(16);
  return Create(ABytes.data() + AStartIndex, AEndian == TEndian::Big);
}

TNorvaleGUID TNorvaleGUID::Create(const rtl::TBytes& ABytes, TEndian AEndian) { return Create(ABytes, 0, AEndian); }

TNorvaleGUID TNorvaleGUID::Create(const void* AData, TEndian AEndian) { return Create(AData, AEndian == TEndian::Big); }

TNorvaleGUID TNorvaleGUID::Create(Cardinal AA, Word AB, Word AC, const rtl::TBytes& AD) {
  // The last part must be exactly 8 bytes. Both a shorter and a longer array are refused.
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
  // Signed parts are reinterpreted bit for bit. For example -1 as AA becomes D1 = 0xFFFFFFFF.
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

// AGUID is assigned even when the returned status reports a failure, so the caller must test the
// status before trusting the value.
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
  // Forces a decimal point so the value reads back as a float. For example "3" becomes "3.0", and
  // "1E20" becomes "1.0E20" because the ".0" goes before the exponent. Text that already has a
  // point is kept as it is.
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
  // Whole-number text goes straight to StrToInt. Text with '.' or ',' is parsed as a float and
  // rounded, so "2.6" gives 3. A rounded value outside the 32-bit range raises EConvertError
  // instead of being truncated.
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
  // Each type kind gets its own JSON form. The caller owns the returned value and usually releases
  // it into an object or array.
  switch (AValue.Kind()) {
    case TTypeKind::tkUnknown:
      result = new rtl::TJSONNull();
      break;
    case TTypeKind::tkInteger:
      // The ordinal is cut to 32 bits and reinterpreted as signed, so an unsigned 32-bit value
      // above INT32_MAX is written as its negative bit pattern.
      result = new TJSONNumber(static_cast<Integer>(static_cast<std::uint32_t>(AValue.AsOrdinal())));
      break;
    case TTypeKind::tkInt64:
      // Unsigned 64-bit values take their own constructor, so values above INT64_MAX keep their
      // value.
      if (info->IsUnsigned64())
        result = new TJSONNumber(AValue.AsType<rtl::UInt64>());
      else
        result = new TJSONNumber(AValue.AsInt64());
      break;
    case TTypeKind::tkFloat:
      result = FloatToJSONNumber(AValue.AsExtended());
      break;
    case TTypeKind::tkEnumeration:
      // Booleans become JSON true or false. Any other enumeration is written as its name, which
      // JSONToRttiValue later reads back as a string and not as an ordinal.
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
  // Every class that has assets must override this. The base call raises with the class name, so a
  // missing override is caught at the first call.
  throw rtl::Exception(Fmt("TODO: override TCustomDef.GetAssetsPackage() in %s", {ClassName()}));
}

TOwned<TJSONObject> TCustomDef::ToJSON() const {
  // Each derived ToJSON starts from this object. Some classes add a second "Type" pair, for
  // example behaviours, materials, cameras and interpolators, and their readers take the last one
  // through LastJSONValue or strip the unit prefix.
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  obj->AddPair("Type", QualifiedClassName());
  obj->AddPair("Id", FId);
  return obj;
}

// A missing "Id" keeps the current one. Any value kind is taken as its text, so a numeric Id
// becomes its digits.
void TCustomDef::FromJSON(TModelDef*, const TJSONObject* AValue) { FId = ReadJSONText(AValue, "Id", FId); }

// The base has nothing to resolve late and reports success. Overrides call it first and return its
// result.
bool TCustomDef::LateResolveFromJSON(TModelDef*, const TJSONObject*) { return true; }

TValue TCustomDef::JSONToRttiValue(const TJSONValue* AJSON) {
  // A null value gives an empty TValue.
  if (!AJSON) return TValue();
  if (const auto* number = dynamic_cast<const TJSONNumber*>(AJSON)) {
    const std::string& text = number->Text();
    // Text with '.', ',', 'e' or 'E' is read as a double. So 2.0, written by FloatToJSONNumber,
    // comes back as a float and not as the integer 2.
    if (HasAnyOf(text, ".,eE")) return TValue::From(rtl::StrToFloat(text, DefFormatSettings()));
    // 64-bit values are written as they are, so they read back in 64 bits; a 32-bit value
    // stays an Integer, and beyond 64 bits the conversion error stands.
    Integer small = 0;
    // Tries the narrowest type first. For example "7" becomes an Integer, "5000000000" an Int64
    // and "18446744073709551615" a UInt64.
    if (rtl::TryStrToInt(text, small)) return TValue::From(small);
    Int64 wide = 0;
    if (rtl::TryStrToInt64(text, wide)) return TValue::From(wide);
    rtl::UInt64 unsignedWide = 0;
    if (rtl::TryStrToUInt64(text, unsignedWide)) return TValue::From(unsignedWide);
    return TValue::From(rtl::StrToInt(text));
  }
  if (const auto* boolean = dynamic_cast<const TJSONBool*>(AJSON)) return TValue::From(boolean->AsBoolean());
  // An array is kept as its JSON text, a string and not a list of values.
  if (AJSON->IsKindOf<TJSONArray>()) return TValue::From(AJSON->ToString());
  if (const auto* object = dynamic_cast<const TJSONObject*>(AJSON)) {
    const TJSONValue* rt = object->GetValue("RecordType");
    // An object with a text "RecordType" is rebuilt as that record and raises when the record is
    // malformed. Objects without one are kept as their JSON text.
    if (rt && rt->IsKindOf<TJSONString>() && !rt->IsKindOf<TJSONNumber>()) return RecordFromJSON(object, rt->Value());
    return TValue::From(object->ToString());
  }
  // Strings and any other kind end here as their Value text.
  return TValue::From(AJSON->Value());
}

std::string TCustomDef::ReadJSONText(const TJSONObject* AValue, std::string_view AName, const std::string& ADefault) {
  // Takes any value kind as text, so a number gives its digits and null gives the null value's
  // text. A null object or a missing member gives ADefault.
  const TJSONValue* v = AValue ? AValue->GetValue(AName) : nullptr;
  return v ? v->Value() : ADefault;
}

std::string TCustomDef::ReadJSONString(const TJSONObject* AValue, std::string_view AName,
                                       const std::string& ADefault) {
  // Unlike ReadJSONText, this takes the member only when JSONValueAs finds it as a TJSONString.
  // Other kinds give ADefault, as a missing member does.
  const auto* v = JSONValueAs<TJSONString>(AValue, AName);
  return v ? v->Value() : ADefault;
}

double TCustomDef::ReadJSONFloat(const TJSONObject* AValue, std::string_view AName, double ADefault) {
  const auto* v = JSONValueAs<TJSONNumber>(AValue, AName);
  // Takes the member only when it is a number. A missing or non-numeric member gives ADefault, and
  // no range check is made.
  return v ? v->AsDouble() : ADefault;
}

Single TCustomDef::ReadJSONSingle(const TJSONObject* AValue, std::string_view AName, Single ADefault) {
  const auto* v = JSONValueAs<TJSONNumber>(AValue, AName);
  // A number beyond the Single range raises, naming AName. A missing or non-numeric member gives
  // ADefault.
  return v ? JSONNumberToSingle(v, AName) : ADefault;
}

Integer TCustomDef::ReadJSONInteger(const TJSONObject* AValue, std::string_view AName, Integer ADefault) {
  const auto* v = JSONValueAs<TJSONNumber>(AValue, AName);
  // Fractional numbers are rounded, and values outside 32 bits raise through JSONNumberToInt.
  return v ? JSONNumberToInt(v) : ADefault;
}

bool TCustomDef::ReadJSONBoolean(const TJSONObject* AValue, std::string_view AName, bool ADefault) {
  const auto* v = JSONValueAs<TJSONBool>(AValue, AName);
  // Only a JSON true or false counts. The strings "true" and "false", or the number 1, give
  // ADefault.
  return v ? v->AsBoolean() : ADefault;
}

fmx::TPoint3D TCustomDef::ReadJSONPoint3D(const TJSONObject* AValue, std::string_view AName,
                                          const fmx::TPoint3D& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  // A missing member or empty text gives ADefault. Present text is parsed by StrToPoint3D and
  // refused when a part came out infinite.
  return text.empty() ? ADefault : CheckedText(StrToPoint3D(text), AName, text);
}

fmx::TMatrix3D TCustomDef::ReadJSONMatrix3D(const TJSONObject* AValue, std::string_view AName,
                                            const fmx::TMatrix3D& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  // The same rule as for points: empty means the default, and an infinite cell raises, naming the
  // member.
  return text.empty() ? ADefault : CheckedText(StrToMatrix3D(text), AName, text);
}

fmx::TAlphaColorF TCustomDef::ReadJSONColorF(const TJSONObject* AValue, std::string_view AName,
                                             const fmx::TAlphaColorF& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  // Colour text such as the one AlphaColorFToStr writes, parsed and checked for finite parts.
  return text.empty() ? ADefault : CheckedText(StrToAlphaColorF(text), AName, text);
}

TNorvaleGUID TCustomDef::ReadJSONGUID(const TJSONObject* AValue, std::string_view AName, const TNorvaleGUID& ADefault) {
  const std::string text = ReadJSONText(AValue, AName, std::string());
  // Empty text gives ADefault. Any other text goes to StringToGUID as it is.
  return text.empty() ? ADefault : StringToGUID(text);
}

bool TCustomDef::HasJSONKey(const TJSONObject* AValue, std::string_view AName) {
  // Tests for the pair rather than its value, so a member that holds JSON null still counts as
  // present.
  return AValue && AValue->Get(AName) != nullptr;
}

bool TCustomDef::IsJSONValueOf(const TJSONObject* AValue, std::string_view AName, rtl::TClass AClass) {
  const TJSONValue* v = AValue ? AValue->GetValue(AName) : nullptr;
  // True only when the member exists and its value's class inherits from AClass.
  return v && v->InheritsFrom(AClass);
}

TJSONValue* TCustomDef::LastJSONValue(const TJSONObject* AValue, std::string_view AName) {
  // Every pair is scanned and the last one of that name wins. For example a material writes its
  // qualified class name as the first "Type" and FTypeName as the last, and this returns the
  // second.
  if (!AValue) return nullptr;
  TJSONValue* last = nullptr;
  for (const rtl::TJSONPair* pair : *AValue)
    if (pair->Name() == AName) last = pair->JsonValue();
  return last;
}

// --- TProperties ---------------------------------------------------------------------------------

Int64 TProperties::GetSize() const { return static_cast<Int64>(sizeof(*this)) + 32 * static_cast<Int64>(Count()); }

void TProperties::ToJSON(TJSONObject* AJSON) const {
  // Writes "Properties" as an array of {"Name", "Value"} objects, in the dictionary's order. Each
  // value goes through RttiValueToJSON and is released into its item.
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
  // Clears first, so a document without "Properties" leaves the list empty and does not keep old
  // entries.
  Clear();
  const auto* arr = AValue ? dynamic_cast<const TJSONArray*>(AValue->GetValue("Properties")) : nullptr;
  if (!arr) return;
  for (const TJSONValue* element : *arr) {
    const auto* item = dynamic_cast<const TJSONObject*>(element);
    // Elements that are not objects, or that lack a string "Name" or any "Value", are skipped
    // without an error.
    if (!item) continue;
    const auto* name = dynamic_cast<const TJSONString*>(item->GetValue("Name"));
    const TJSONValue* value = item->GetValue("Value");
    if (!name || !value) continue;
    // Names lose surrounding quotes and blanks. Values are rebuilt by JSONToRttiValue, so
    // enumeration names come back as strings.
    Add(CleanName(name->Value()), TCustomDef::JSONToRttiValue(value));
  }
}

// --- Shaders -------------------------------------------------------------------------------------

TShaderDef::TShaderDef() : FSourceCode(rtl::Create<rtl::TStringList>()) {}

// FSourceCode is owned through its smart pointer, so the default destructor frees the line list.
TShaderDef::~TShaderDef() = default;

void TShaderDef::SetSourceCode(const rtl::TStrings* AValue) {
  // Copies line by line rather than sharing the list. A null source leaves the shader with no
  // lines.
  FSourceCode->Clear();
  if (AValue)
    for (Integer i = 0; i < AValue->Count(); ++i) FSourceCode->Add(AValue->Strings(i));
}

TOwned<TJSONObject> TShaderDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // A kind outside the three named ones writes no "Kind", and reading then leaves FKind at its
  // current value.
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
  // Any language other than HLSL or MSL is written as GLSL.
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
  // The match ignores case. An unknown or missing kind keeps FKind as it was.
  const std::string kind = rtl::UpperCase(ReadJSONText(AValue, "Kind", std::string()));
  if (kind == "VERTEXSHADER")
    FKind = TContextShaderKindEx::VertexShader;
  else if (kind == "PIXELSHADER")
    FKind = TContextShaderKindEx::PixelShader;
  else if (kind == "GEOMETRYSHADER")
    FKind = TContextShaderKindEx::GeometryShader;
  // A missing "Language" counts as GLSL. An unknown name keeps FLanguage unchanged.
  const std::string language = rtl::UpperCase(ReadJSONText(AValue, "Language", "GLSL"));
  if (language == "GLSL")
    FLanguage = TShaderLanguage::GLSL;
  else if (language == "HLSL")
    FLanguage = TShaderLanguage::HLSL;
  else if (language == "MSL")
    FLanguage = TShaderLanguage::MSL;
  // The whole source is one text member, split back into lines by SetText.
  FSourceCode->SetText(ReadJSONText(AValue, "SourceCode", std::string()));
}

// --- Behaviours ----------------------------------------------------------------------------------

TBehaviourDef::TBehaviourDef() { SetId(GUIDToString(TNorvaleGUID::NewGuid())); }

// The constructor gives every behaviour a fresh GUID as its Id, and FromJSON replaces it with the
// one read.
TOwned<TJSONObject> TBehaviourDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // Adds a second "Type", the plain class name. The model's reader takes the last "Type" and
  // accepts only "TMaterialBehaviourDef".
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
  // The Id is the referenced behaviour's Id, set by TMaterialDef::AddMaterialBehaviourRef. Reading
  // looks the behaviour up by that Id and not by "Reference".
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Name", FDisplayName);
  if (FReference) obj->AddPair("Reference", FReference->Id());
  return obj;
}

void TBehaviourRefDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  FDisplayName = ReadJSONText(AValue, "Name", std::string());
  // Behaviours are read before materials in TModelDef::FromJSON, so this lookup normally succeeds
  // at once. Without a model the reference stays empty.
  FReference = AModel ? AModel->FindBehaviourById(Id()) : nullptr;
}

bool TBehaviourRefDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TCustomDef::LateResolveFromJSON(AModel, AValue);
  // Keeps a reference already found and tries again only when the first lookup failed.
  if (!FReference && AModel) FReference = AModel->FindBehaviourById(Id());
  return result;
}

// --- Extensions ----------------------------------------------------------------------------------

Int64 TExtensionDef::GetSize() const { return TCustomDef::GetSize() + FProperties.GetSize(); }

// Only the base members and the property list are written, so an extension is a named bag of
// properties.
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
  // Returns the first extension with that Id. Ids are not checked for uniqueness when extensions
  // are added.
  for (TExtensionDef* ext : *this)
    if (ext->Id() == AId) return ext;
  return nullptr;
}

// --- Metadata ------------------------------------------------------------------------------------

TValue TMetaDef::GetTag(const std::string& AIndex) const {
  // A missing tag gives an empty TValue rather than raising.
  TValue value;
  FTags.TryGetValue(AIndex, value);
  return value;
}

void TMetaDef::SetTag(const std::string& AIndex, const TValue& AValue) {
  using rtl::TTypeKind;
  bool allowed = false;
  // Only scalar kinds are allowed: integers, floats, strings, characters and booleans. Anything
  // else raises before the dictionary is touched, so a failed call changes nothing.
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

namespace {

bool IsStringKind(rtl::TTypeKind AKind) {
  using rtl::TTypeKind;
  return AKind == TTypeKind::tkChar || AKind == TTypeKind::tkWChar || AKind == TTypeKind::tkString ||
         AKind == TTypeKind::tkLString || AKind == TTypeKind::tkWString || AKind == TTypeKind::tkUString;
}

}  // namespace

TOwned<TJSONObject> TMetaDef::ToJSON() const {
  using rtl::TTypeKind;
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // Tags come from the dictionary, so their order follows the dictionary and not the order in
  // which they were read.
  for (const auto& tag : FTags) {
    const TValue& v = tag.Value;
    // The reader takes the base's "Type" and "Id" as tags too: writing such a tag again when
    // it only repeats the base member would make each round trip add members.
    if (tag.Key == "Type" || tag.Key == "Id")
      if (const auto* base = dynamic_cast<const rtl::TJSONString*>(obj->GetValue(tag.Key));
          base && IsStringKind(v.Kind()) && v.AsString() == base->Value())
        continue;
    switch (v.Kind()) {
      // Integers go through RttiValueToJSON, so a 64-bit tag keeps its width.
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
        // A non-boolean enumeration is dropped here. SetTag refuses such values, so only a tag put
        // in by other means could reach this case.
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
  // Clears before the base read, so the base Id is set afresh. Then every pair of the object,
  // "Type" and "Id" included, becomes a tag.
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
      // For example 42 becomes an Int64 tag and 4.2 or 1E5 a float tag. Text that parses as
      // neither stores 0. Null, array and object members are not kept.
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

// A value outside the named four, including an out-of-range one, is written as "Texture2D" and so
// reads back as that kind.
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

// As with the texture kinds, any value not named reads back as ClampToEdge.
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
  // An empty text keeps the current wrap, while any unknown name sets ClampToEdge. So "Mirror"
  // becomes ClampToEdge but a missing member changes nothing.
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
  // Empty text keeps the filter. Any text other than "nearest", in any case, sets Linear.
  if (AText.empty()) return;
  AFilter = rtl::LowerCase(AText) == "nearest" ? fmx::TTextureFilter::Nearest : fmx::TTextureFilter::Linear;
}

template <class T>
T& Ensure(std::unique_ptr<T>& AList) {
  // Creates the list on first use. Callers that only read keep a list that was never made as null.
  if (!AList) AList = std::make_unique<T>();
  return *AList;
}

// Reads every element of AArray (nil: nothing) into an item made by AMake and adds it to AList,
// made on first need. An item that fails to read, or that the list refuses, is freed before the
// error goes on.
template <class TList, class Make>
void ReadJSONItems(TModelDef* AModel, const TJSONArray* AArray, std::unique_ptr<TList>& AList, Make AMake) {
  // A null array adds nothing and leaves the list uncreated. A present but empty array still
  // creates the list, so ToJSON writes an empty array for it again.
  if (!AArray) return;
  Ensure(AList);
  for (const TJSONValue* element : *AArray) {
    // Every element must be an object, and AsKindOf raises otherwise. The item stays in TOwned
    // until the list takes it.
    TOwned<std::remove_pointer_t<std::invoke_result_t<Make>>> item(AMake());
    item->FromJSON(AModel, element->AsKindOf<TJSONObject>());
    AList->Add(item.release());
  }
}

}  // namespace

TOwned<TJSONObject> TSamplerDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Kind", TextureKindName(FTextureKind));
  // The three formats are written as their ordinal numbers, and reading refuses nothing but maps
  // values outside 0 to 255 to 255.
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
  // Kind names are compared in lower case. A missing or unknown kind becomes Texture2D.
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
  // A missing format member takes the fixed default written here, not the current field.
  // BorderColor, the filters and the wraps instead keep their current values when absent.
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

// --- Texture assets --------------------------------------------------------------------------------

namespace {

// Constant-initialised, so a provider registered during static start-up is never reset here.
const IDefTextureAssetProvider* GTextureAssetProvider = nullptr;

const IDefTextureAssetProvider& RequireTextureAssetProvider() {
  if (!GTextureAssetProvider) throw rtl::Exception("failed to load asset - no texture assets in this program");
  return *GTextureAssetProvider;
}

}  // namespace

// Returns the provider that was registered before, so a caller can put it back when it is done.
const IDefTextureAssetProvider* SetDefTextureAssetProvider(const IDefTextureAssetProvider* AProvider) {
  return std::exchange(GTextureAssetProvider, AProvider);
}

// May be null. Code that needs a provider uses RequireTextureAssetProvider, which raises instead.
const IDefTextureAssetProvider* DefTextureAssetProvider() { return GTextureAssetProvider; }

// --- Textures ------------------------------------------------------------------------------------

TTextureDef::TTextureDef(TMaterialDef* AMaterial, TColorChannelDef AChannel, rtl::TObject* AAsset,
                         bool AIsAssetOwner)
    : FMaterial(AMaterial), FChannel(AChannel), FSampler(rtl::Create<TSamplerDef>()) {
  // When the material already has a model, the asset is registered with it. That registration is
  // skipped for a null asset or a material without a model.
  SetAssetRef(AAsset);
  FIsAssetOwner = AIsAssetOwner;
}

TTextureDef::~TTextureDef() {
  // An owned asset that no model holds (the material has none) would be freed by nobody.
  rtl::TObject* object = FAssetRef;
  // Clears FAssetRef before freeing, so nothing reached from Free finds a dangling reference here.
  const auto* asset = dynamic_cast<const IDefAsset*>(object);
  FAssetRef = nullptr;
  if (asset && FIsAssetOwner && !asset->HasGroup() && !Model()) object->Free();
}

// A texture has no model of its own. It reaches one only through its material, so a texture made
// without a material has no model.
TModelDef* TTextureDef::Model() const { return FMaterial ? FMaterial->Model() : nullptr; }

void TTextureDef::SetAssetRef(rtl::TObject* AValue) {
  // Stores the reference even when no model is reachable. Registering is then skipped, and the
  // asset may never be listed.
  FAssetRef = AValue;
  if (!AValue) return;
  TModelDef* model = Model();
  if (!model) return;
  if (FIsAssetOwner)
    if (auto* asset = dynamic_cast<IDefAsset*>(AValue)) asset->SetIsStandalone(true);
  // Registering removes duplicates by object, original filename or filename, so the same file is
  // listed once.
  model->RegisterTextureAsset(AValue);
}

TSharedBitmap TTextureDef::GetAssetBitmapInstance(bool ADoClone) {
  auto* textureAsset = dynamic_cast<IDefTextureAsset*>(FAssetRef);
  // An asset that is no texture asset, or a null one, gives an empty bitmap rather than an error.
  if (!textureAsset) return TSharedBitmap();
  TSharedBitmap bitmap = textureAsset->SharedBitmap();
  if (!bitmap || bitmap->IsEmpty())
    throw rtl::Exception("failed to request bitmap instance of texture asset - texture was not loaded physically yet");
  const auto* asset = dynamic_cast<const IDefAsset*>(FAssetRef);
  // A clone is returned without the sampler's wraps or the flips. Only the shared bitmap below is
  // changed in place.
  if (ADoClone || (asset && asset->Cached() && asset->IsStandalone())) {
    TOwned<TNorvaleTextureBitmap> clone(TNorvaleTextureBitmap::Create());
    clone->Assign(bitmap.get());
    return MakeSharedBitmap(clone.release());
  }
  if (auto* texture = dynamic_cast<TNorvaleTextureBitmap*>(bitmap.get())) {
    texture->SetWrapS(FSampler->WrapS());
    texture->SetWrapT(FSampler->WrapT());
    texture->SetWrapR(FSampler->WrapR());
  }
  // FFlipState records the flips already applied to the shared bitmap, so each call flips only the
  // difference. For example, wanting {Vertical} with state {} flips once, and a second call with
  // the same set flips nothing.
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
  // Raises when there is no material at all, but returns null for a material without a model.
  // ReadAsset relies on that difference.
  if (!FMaterial) throw rtl::Exception("failed to get package - material of TTextureDef not assigned");
  TModelDef* model = FMaterial->Model();
  return model ? model->Package() : nullptr;
}

Int64 TTextureDef::GetSize() const {
  Int64 size = TCustomDef::GetSize();
  if (FExtensions) {
    // An estimate of the container plus each extension's own estimate.
    size += static_cast<Int64>(sizeof(*FExtensions));
    for (const TExtensionDef* ext : *FExtensions) size += ext->GetSize();
  }
  return size;
}

TExtensionDef* TTextureDef::AddExtension(const std::string& AId) {
  // There is no duplicate check, so a second extension with the same Id is added beside the first.
  if (!FExtensions) FExtensions = std::make_unique<TExtensionDefList>();
  TExtensionDef* ext = rtl::Create<TExtensionDef>(AId);
  FExtensions->Add(ext);
  return ext;
}

TExtensionDef* TTextureDef::GetExtension(const std::string& AId) const {
  // Returns the first match. A material's GetExtension instead returns the last.
  return FExtensions ? FExtensions->FindExtensionById(AId) : nullptr;
}

void TTextureDef::RemoveExtension(const std::string& AId) {
  // Removes only the first extension with that Id, while a material removes every match.
  if (TExtensionDef* ext = GetExtension(AId)) FExtensions->Remove(ext);
}

void TTextureDef::ClearExtensions() {
  if (FExtensions) FExtensions->Clear();
}

TOwned<TJSONObject> TTextureDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // The channel is written as its ordinal. FromJSON casts the number back without a range check.
  AddInt(*obj, "Channel", static_cast<Integer>(FChannel));
  obj->AddPair("Flipping", TextureFlippingsToStr(FFlipping));
  obj->AddPair("Tiling", PointFToStr(FTiling, ' '));
  AddBool(*obj, "IsDynamic", FIsDynamic);
  AddBool(*obj, "IgnoreInArray", FIgnoreInArray);
  obj->AddPair("Destination", FDestination == fmx::TContextShaderKind::VertexShader ? "VertexShader" : "PixelShader");
  obj->AddPair("Sampler", FSampler->ToJSON().release());
  // A texture without an asset, or with one that is no IDefAsset, writes JSON null.
  if (const auto* asset = dynamic_cast<const IDefAsset*>(FAssetRef))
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
  // Texture-level "WrapS" and "WrapT", which ToJSON does not write, are applied first. The
  // "Sampler" object read below sets its own wraps and wins over them.
  if (!wrapS.empty()) FSampler->SetWrapS(TextureWrapFromString(wrapS));
  const std::string wrapT = ReadJSONText(AValue, "WrapT", std::string());
  if (!wrapT.empty()) FSampler->SetWrapT(TextureWrapFromString(wrapT));
  const std::string tiling = ReadJSONText(AValue, "Tiling", std::string());
  // A missing or empty "Tiling" keeps the current tiling. Present text must parse to finite parts.
  if (!tiling.empty()) FTiling = CheckedText(StrToPointF(tiling), "Tiling", tiling);
  FIsDynamic = ReadJSONBoolean(AValue, "IsDynamic", false);
  FIgnoreInArray = ReadJSONBoolean(AValue, "IgnoreInArray", false);
  const std::string destination = ReadJSONText(AValue, "Destination", "PixelShader");
  // Any destination other than "vertexshader", in any case, becomes PixelShader, the same as when
  // the member is missing.
  FDestination = rtl::LowerCase(destination) == "vertexshader" ? fmx::TContextShaderKind::VertexShader
                                                               : fmx::TContextShaderKind::PixelShader;
  if (const auto* sampler = JSONValueAs<TJSONObject>(AValue, "Sampler")) FSampler->FromJSON(AModel, sampler);
  // Reading the asset can reach the file system and the provider. A null "Asset" is not an object
  // and leaves the texture without one.
  if (const auto* asset = JSONValueAs<TJSONObject>(AValue, "Asset")) ReadAsset(asset);
  ReadJSONItems(AModel, JSONValueAs<TJSONArray>(AValue, "Extensions"), FExtensions,
                [] { return rtl::Create<TExtensionDef>(); });
}

void TTextureDef::ReadAsset(const TJSONObject* AAsset) {
  const TJSONValue* type = AAsset->GetValue("Type");
  // An asset object must name its "Type". Without a provider ReadAsset raises before the type is
  // checked.
  if (!type) throw rtl::Exception("failed to load asset - type not set");
  const IDefTextureAssetProvider& provider = RequireTextureAssetProvider();
  const std::string typeName = type->Value();
  if (!provider.IsTextureAssetType(typeName))
    throw rtl::Exception(Fmt("TextureDef contains a not compatible asset: %s", {typeName}));
  // A missing "Id" gives the empty GUID, which the provider then looks up like any other.
  const TNorvaleGUID id = ReadJSONGUID(AAsset, "Id", TNorvaleGUID::Empty());
  // Without a material this raises; a material without a model has no package.
  rtl::TObject* package = GetAssetsPackage();
  // The package route is tried first. A null package, or one that neither finds nor makes a
  // texture asset, falls through to a standalone asset.
  if (package && ReadAssetFromPackage(package, id, AAsset)) return;
  ReadStandaloneAsset(AAsset);
}

bool TTextureDef::ReadAssetFromPackage(rtl::TObject* APackage, const TNorvaleGUID& AId, const TJSONObject* AAsset) {
  // An object that is no package finds and makes nothing, so it counts as none.
  const IDefTextureAssetProvider& provider = RequireTextureAssetProvider();
  TModelDef* model = Model();
  // The model's own asset, when there is one, is passed to the provider as the owner of the
  // texture asset.
  rtl::TObject* owner = model ? model->Asset() : nullptr;
  if (rtl::TObject* found = provider.FindTextureAsset(APackage, owner, AId)) {
    // An asset already in the package is shared as it is, without reading the JSON again.
    SetAssetRef(found);
    return true;
  }
  rtl::TObject* object = provider.AddTextureAsset(APackage, owner, AId);
  auto* asset = dynamic_cast<IDefAsset*>(object);
  if (!asset) return false;  // a package that makes no texture asset counts as none
  SetAssetRef(object);
  asset->FromJSON(AAsset);
  // When the stored path is missing on disk, the file name is looked for beside the model's file.
  // For example "C:\tex\wood.png" with the model at "D:\m\car.json" becomes "D:\m\wood.png".
  std::string path = asset->Filename();
  if (!rtl::FileExists(path) && model) {
    const std::string folder = rtl::ExtractFilePath(model->Filename());
    const std::string name = rtl::ExtractFileName(path);
    path = folder.empty() ? name : rtl::IncludeTrailingPathDelimiter(folder) + name;
  }
  // An existing file is imported from the file. Otherwise the path and a null stream go to
  // ImportFromStream, which decides what a missing source means.
  if (rtl::FileExists(path))
    asset->ImportFromFile(path, {});
  else
    asset->ImportFromStream(path, nullptr, {});
  return true;
}

void TTextureDef::ReadStandaloneAsset(const TJSONObject* AAsset) {
  TModelDef* model = Model();
  // A new asset is made and read first, so that its names can be compared with the model's list.
  TOwned<rtl::TObject> object = RequireTextureAssetProvider().NewTextureAsset();
  auto* asset = dynamic_cast<IDefAsset*>(object.get());
  asset->FromJSON(AAsset);
  // When the model already holds an asset of the same object or the same file names, that asset is
  // shared and not owned. The new one is freed by TOwned on return.
  if (rtl::TObject* found = model ? model->TryGetTextureAsset(object.get()) : nullptr) {
    FIsAssetOwner = false;
    FAssetRef = found;
    return;
  }
  // The texture owns the new asset. SetAssetRef marks it standalone and lists it with the model.
  FIsAssetOwner = true;
  SetAssetRef(object.release());
  std::string path = asset->Filename();
  const std::string folder = rtl::ExtractFilePath(path);
  // A path with no folder or a relative one is taken from the model file's folder. For example
  // "wood.png" with the model at "D:\m\car.json" becomes the combination of "D:\m\" and
  // "wood.png".
  if (folder.empty() || rtl::IsRelativePath(folder))
    path = rtl::TPath::Combine(model ? rtl::ExtractFilePath(model->Filename()) : std::string(), path);
  asset->ImportFromStream(path, nullptr, {});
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
  // A list that was never created writes no member, while a created but empty list writes an empty
  // array. The two read back differently through ReadJSONItems.
  if (!AList) return;
  auto* arr = new TJSONArray();
  AObject.AddPair(AName, arr);
  for (const auto* item : *AList) arr->Add(item->ToJSON().release());
}

template <class T, class Pred>
void RemoveWhere(const std::unique_ptr<T>& AList, Pred APred) {
  if (!AList) return;
  // Walks backwards so that Delete does not shift items that are still to be tested. Every match
  // is removed, not only the first.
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

}  // namespace

TMaterialDef::TMaterialDef(TModelDef* AModel, const std::string& AId) : FModel(AModel) {
  // A material made with an Id registers under it at once. One made with an empty Id, as every
  // read material is, registers later in FromJSON through RegisterWithModel.
  SetId(AId);
  if (FModel && !AId.empty()) FModel->AddMaterial(AId, this);
}

TMaterialDef::~TMaterialDef() {
  // Leaves the model's dictionary before the children are freed, so the model never holds a key to
  // a material being destroyed. Each sub-material freed by FMaterials leaves in the same way.
  if (FModel) FModel->MaterialFreed(this);
  FTextures.reset();
  FShaders.reset();
  FBehaviourRefs.reset();
  FExtensions.reset();
  FMaterials.reset();
}

void TMaterialDef::RegisterWithModel(const std::string& AId) {
  // Does nothing without a model, with an empty Id, or when this material already sits under that
  // key. Otherwise it drops every old key of this material and then adds the new one.
  if (!FModel || AId.empty() || FModel->GetMaterial(AId) == this) return;
  FModel->MaterialFreed(this);
  // A different material already under that Id makes the dictionary's Add raise, and the read is
  // refused.
  FModel->AddMaterial(AId, this);
}

TTextureDef* TMaterialDef::AddTexture(TTextureDef* ATexDef) {
  Ensure(FTextures).Add(ATexDef);
  return ATexDef;
}

TTextureDef* TMaterialDef::AddTexture(TColorChannelDef AChannel, rtl::TObject* AAsset, bool AIsAssetOwner) {
  // The new texture points back to this material, so it reaches the model through Model(). TOwned
  // frees it if adding fails.
  TOwned<TTextureDef> tex(rtl::Create<TTextureDef>(this, AChannel, AAsset, AIsAssetOwner));
  return AddTexture(tex.release());
}

TTextureDef* TMaterialDef::GetTexture(TColorChannelDef AChannel) const {
  // Returns the first texture of that channel. Later textures of the same channel are not reached
  // by this lookup.
  return FindFirst(FTextures, [&](const TTextureDef* ATex) { return ATex->Channel() == AChannel; });
}

void TMaterialDef::ClearTextures() {
  if (FTextures) FTextures->Clear();
}

TShaderDef* TMaterialDef::AddShader(const std::string& AId, TContextShaderKindEx AKind, const std::string& ASourceCode,
                                    TShaderLanguage ALanguage) {
  // Built completely in TOwned before the list takes it, so a failing setter leaks nothing.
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
  // An empty display name or a null behaviour adds nothing and returns null.
  if (ADisplayName.empty() || !ABehaviour) return nullptr;
  TOwned<TBehaviourRefDef> ref(rtl::Create<TBehaviourRefDef>());
  // The reference takes the behaviour's Id as its own, and that Id is what the reference's reader
  // looks the behaviour up by.
  ref->SetId(ABehaviour->Id());
  ref->SetDisplayName(ADisplayName);
  ref->SetReference(ABehaviour);
  TBehaviourRefDef* result = ref.get();
  Ensure(FBehaviourRefs).Add(ref.release());
  return result;
}

TBehaviourRefDef* TMaterialDef::GetMaterialBehaviourRef(const std::string& AUniqueID) const {
  // The last reference added wins when several share an Id.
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
  // Only a layered material may hold sub-materials. Any other kind raises before the list is
  // touched.
  if (FKind != TMaterialDefKind::mkLayered) throw rtl::Exception(kAddLayeredMessage);
  Ensure(FMaterials).Add(AMaterial);
  // LayerOwner tells the model that the parent frees this material and writes it. ClearMaterials
  // and RemoveMaterial then leave it to the parent, and ToJSON writes it only inside the parent.
  AMaterial->FLayerOwner = this;
}

TMaterialDef* TMaterialDef::GetLayeredMaterial(const std::string& AId) const {
  // Asking a non-layered material raises rather than returning null, so callers must check Kind
  // first.
  if (FKind != TMaterialDefKind::mkLayered) throw rtl::Exception(kGetLayeredMessage);
  return FindFirst(FMaterials, [&](const TMaterialDef* AMat) { return AMat->Id() == AId; });
}

TMaterialDef* TMaterialDef::GetLayeredMaterialByIndex(Integer AIdx) const {
  if (FKind != TMaterialDefKind::mkLayered) throw rtl::Exception(kGetLayeredMessage);
  // An index out of range, or no list yet, gives null. A wrong kind still raises.
  if (!FMaterials || AIdx < 0 || AIdx >= FMaterials->Count()) return nullptr;
  return (*FMaterials)[AIdx];
}

// Drops the whole sub-material list in one step, leaving none.
void TMaterialDef::ClearLayeredMaterials() { FMaterials.reset(); }

Int64 TMaterialDef::GetSize() const {
  return TCustomDef::GetSize() + ListSize(FTextures) + ListSize(FShaders) + ListSize(FBehaviourRefs) +
         ListSize(FExtensions) + ListSize(FMaterials);
}

TOwned<TJSONObject> TMaterialDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  TJSONObject& o = *obj;
  // A second "Type" member holds FTypeName. The reader takes the last "Type", so this value wins
  // over the base's class name.
  o.AddPair("Type", FTypeName);
  o.AddPair("Model", FModel ? FModel->Id() : std::string());
  AddInt(o, "Kind", static_cast<Integer>(FKind));
  // The flags of the fixed shading model are written only for custom materials, and read only when
  // the kind read is custom.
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
  // The last "Type" is FTypeName as ToJSON wrote it. The first is the base's qualified class name.
  const TJSONValue* typeName = LastJSONValue(AValue, "Type");
  FTypeName = typeName ? typeName->Value() : std::string();
  // Registers under the Id just read. For a sub-material this is its first registration, since it
  // was made with an empty Id.
  RegisterWithModel(Id());
  FKind = static_cast<TMaterialDefKind>(ReadJSONInteger(AValue, "Kind", 0));
  // For other kinds, the flags keep their current values, because they were neither written nor
  // read.
  if (FKind == TMaterialDefKind::mkCustom) {
    FShadingModel = static_cast<TNorvaleShadingModel>(ReadJSONInteger(AValue, "ShadingModel", 0));
    FUseTexturing = ReadJSONBoolean(AValue, "UseTexturing", false);
    FUseTexture0 = ReadJSONBoolean(AValue, "UseTexture0", false);
    FUseLighting = ReadJSONBoolean(AValue, "UseLighting", false);
    FUseVertexColor = ReadJSONBoolean(AValue, "UseVertexColor", false);
    FUseSpecular = ReadJSONBoolean(AValue, "UseSpecular", false);
  }
  FUseOpacity = ReadJSONBoolean(AValue, "UseOpacity", false);
  // Some absent members reset to fixed values, such as Opacity 1, ParallaxLevels 16 and the zero
  // AlphaCutoff. The colours and most powers keep their current values instead.
  FOpacity = ReadJSONSingle(AValue, "Opacity", 1);
  FDoubleSided = ReadJSONBoolean(AValue, "DoubleSided", false);
  FDiffuse = ReadJSONColorF(AValue, "Diffuse", FDiffuse);
  FAmbient = ReadJSONColorF(AValue, "Ambient", FAmbient);
  FEmissive = ReadJSONColorF(AValue, "Emissive", FEmissive);
  FSpecular = ReadJSONColorF(AValue, "Specular", FSpecular);
  FSpecPow = ReadJSONSingle(AValue, "SpecPow", FSpecPow);
  FBrightness = ReadJSONSingle(AValue, "Brightness", FBrightness);
  FReflectionColor = ReadJSONColorF(AValue, "ReflectionColor", FReflectionColor);
  FReflectionPower = ReadJSONSingle(AValue, "ReflectionPower", FReflectionPower);
  FUseReflection = ReadJSONBoolean(AValue, "UseReflection", false);
  FRefractionColor = ReadJSONColorF(AValue, "RefractionColor", FRefractionColor);
  FRefractionPower = ReadJSONSingle(AValue, "RefractionPower", FRefractionPower);
  FUseRefraction = ReadJSONBoolean(AValue, "UseRefraction", false);
  FMetallic = ReadJSONSingle(AValue, "Metallic", FMetallic);
  FRoughness = ReadJSONSingle(AValue, "Roughness", FRoughness);
  FAO = ReadJSONSingle(AValue, "AO", FAO);
  FClipping = ReadJSONColorF(AValue, "Clipping", FClipping);
  // When "UseClipping" is missing, it follows the clipping colour's alpha. For example "0 0 0 0.5"
  // turns clipping on, and an alpha of 0 turns it off.
  FUseClipping = HasJSONKey(AValue, "UseClipping") ? ReadJSONBoolean(AValue, "UseClipping", false) : FClipping.A > 0;
  FAlphaCutoff = ReadJSONSingle(AValue, "AlphaCutoff", 0);
  FUseAlphaCutoff = ReadJSONBoolean(AValue, "UseAlphaCutoff", false);
  FParallaxOcclusionMapping = ReadJSONBoolean(AValue, "ParallaxOcclusionMapping", false);
  FParallaxLevels = ReadJSONInteger(AValue, "ParallaxLevels", 16);
  FNormalIntensity = ReadJSONSingle(AValue, "NormalIntensity", 0);
  FTonemapping = static_cast<TNorvaleTonemapping>(ReadJSONInteger(AValue, "Tonemapping", 0));
  FTonemappingExposure = ReadJSONSingle(AValue, "TonemappingExposure", 0);

  // A child that fails to read, or that the list refuses, is freed before the error goes on.
  ReadJSONItems(AModel, JSONValueAs<TJSONArray>(AValue, "Textures"), FTextures,
                [this] { return rtl::Create<TTextureDef>(this, TColorChannelDef::Diffuse, nullptr, false); });
  ReadJSONItems(AModel, JSONValueAs<TJSONArray>(AValue, "Shaders"), FShaders,
                [] { return rtl::Create<TShaderDef>(); });
  ReadJSONItems(AModel, JSONValueAs<TJSONArray>(AValue, "BehaviourRefs"), FBehaviourRefs,
                [] { return rtl::Create<TBehaviourRefDef>(); });
  ReadJSONItems(AModel, JSONValueAs<TJSONArray>(AValue, "Extensions"), FExtensions,
                [] { return rtl::Create<TExtensionDef>(); });
  // FKind was read above, so AddLayeredMaterial can check it. A sub-material in a non-layered
  // material raises there.
  if (const auto* materials = JSONValueAs<TJSONArray>(AValue, "Materials")) {
    for (TJSONValue* element : *materials) {
      // Made with this material's model and no Id, so it registers only after its own FromJSON has
      // read the Id.
      TOwned<TMaterialDef> sub(rtl::Create<TMaterialDef>(FModel, std::string()));
      sub->FromJSON(AModel, element->AsKindOf<TJSONObject>());
      // If the add raises, TOwned frees the sub-material, and its destructor takes its key out of
      // the model again.
      AddLayeredMaterial(sub.get());
      sub.release();
    }
  }
}

TOwned<TJSONObject> TMaterialRefDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // "Reference" is written only for information. Reading and the late step find the material by
  // this reference's Id.
  if (FReference) obj->AddPair("Reference", FReference->Id());
  return obj;
}

bool TMaterialRefDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TCustomDef::LateResolveFromJSON(AModel, AValue);
  // A reference already found stays. Only an unresolved one is looked up again by its Id.
  if (!FReference && AModel) FReference = AModel->FindMaterialById(Id());
  return result;
}

// --- Bitmap cache --------------------------------------------------------------------------------

NV_PUBLISHED(TNorvaleBitmapCacheEntry) {
  // The published members let the collection stream its entries: the file name and the bitmap,
  // which is copied through SetBitmap.
  return {
      Prop("Filename", &TNorvaleBitmapCacheEntry::Filename, &TNorvaleBitmapCacheEntry::SetFilename),
      Prop("Bitmap", &TNorvaleBitmapCacheEntry::Bitmap, &TNorvaleBitmapCacheEntry::SetBitmap),
  };
}

TNorvaleBitmapCacheEntry::TNorvaleBitmapCacheEntry(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection), FBitmap(MakeSharedBitmap(rtl::Create<fmx::TBitmap>())) {}

void TNorvaleBitmapCacheEntry::SetBitmap(fmx::TBitmap* ABitmap) {
  // An entry that only refers to a shared bitmap never copies into it, and assigning its own
  // bitmap to itself is a no-op.
  if (FIsOnlyRef || ABitmap == FBitmap.get()) return;
  // Copies the pixels into the entry's bitmap. A null source empties it to 0 by 0 instead.
  if (ABitmap)
    FBitmap->Assign(ABitmap);
  else
    FBitmap->SetSize(0, 0);
}

void TNorvaleBitmapCacheEntry::SetBitmapReference(const std::string& AFilename, const TSharedBitmap& AReference) {
  // Shares the bitmap instead of copying it, and marks the entry reference-only so that later
  // SetBitmap calls leave the shared pixels untouched.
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
  // Only the bitmap is carried over, not the file name. A reference-only destination refuses the
  // copy.
  dest->SetBitmap(FBitmap.get());
}

TNorvaleBitmapCache::TNorvaleBitmapCache(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleBitmapCacheEntry::StaticClass()) {}

TNorvaleBitmapCacheEntry* TNorvaleBitmapCache::FindBitmap(const std::string& AFilename) const {
  // An exact path match is tried first over all entries. Only then does a second pass compare file
  // names alone, so for example "C:\a\wood.png" finds an entry for "D:\b\wood.png" when no exact
  // entry exists.
  for (int i = 0; i < Count(); ++i)
    if (Items(i)->Filename() == AFilename) return Items(i);
  const std::string name = rtl::ExtractFileName(AFilename);
  for (int i = 0; i < Count(); ++i)
    if (rtl::ExtractFileName(Items(i)->Filename()) == name) return Items(i);
  return nullptr;
}

// --- Scene-graph nodes ---------------------------------------------------------------------------

namespace {

struct TNodeClassEntry {
  // The qualified name as TCustomDef::ToJSON writes it, unit prefix included.
  const char* Type;
  rtl::TClass (*Class)();
};

const TNodeClassEntry kNodeClasses[] = {
    {"Norvale.DefTypes.TTransformDef", &TTransformDef::StaticClass},
    {"Norvale.DefTypes.TSegmentDef", &TSegmentDef::StaticClass},
    {"Norvale.DefTypes.TArmatureDef", &TArmatureDef::StaticClass},
    {"Norvale.DefTypes.TJointDef", &TJointDef::StaticClass},
    {"Norvale.DefTypes.TSkinDef", &TSkinDef::StaticClass},
    {"Norvale.DefTypes.TMeshDef", &TMeshDef::StaticClass},
    {"Norvale.DefTypes.TVertexGroupDef", &TVertexGroupDef::StaticClass},
    {"Norvale.DefTypes.TLightDef", &TLightDef::StaticClass},
    {"Norvale.DefTypes.TCameraDef", &TCameraDef::StaticClass},
};

bool MatchesNodeId(const std::string& AId, const std::string& ANodeId) {
  // Case-insensitive, and a leading "#" on the searched Id is allowed. For example "#Arm" and
  // "arm" both match a node "Arm".
  if (rtl::SameText(AId, ANodeId)) return true;
  return !AId.empty() && AId[0] == '#' && rtl::SameText(std::string_view(AId).substr(1), ANodeId);
}

// Owners and joint parents are plain pointers that a document or code can bend into a loop.
// Whether the chain from AStart by ANext comes back on itself: two walkers, one twice as
// fast, meet inside a loop; linear time, no memory.
template <class T, class TNext>
bool ChainLoops(const T* AStart, TNext ANext) {
  // A chain of A to B to A: the fast walker reaches A while the slow one reaches B, and on the
  // next step both reach A, which reports the loop. A chain that reaches null ends with false.
  const T* slow = AStart;
  const T* fast = AStart;
  while (fast) {
    fast = ANext(fast);
    if (!fast) return false;
    fast = ANext(fast);
    slow = ANext(slow);
    if (fast == slow) return true;
  }
  return false;
}

const TCustomDef* OwnerOf(const TCustomDef* ADef) {
  // Non-transform definitions end the chain. A model is itself a transform, so the chain continues
  // through its own owner.
  const auto* node = dynamic_cast<const TTransformDef*>(ADef);
  return node ? node->GetOwnerRef() : nullptr;
}

// Whether AOwner as the owner of ANode closes a loop of owners.
bool OwnerWouldLoop(const TCustomDef* ANode, const TCustomDef* AOwner) {
  // The chain starts at ANode but takes AOwner as ANode's next link. For example, when B is owned
  // by A, giving A the owner B makes A, B, A, and so a loop.
  return ChainLoops(ANode, [&](const TCustomDef* A) { return A == ANode ? AOwner : OwnerOf(A); });
}

// A document's owner Id that would loop: raises naming the node and the Id.
void CheckDocumentOwner(const TTransformDef& ANode, const TCustomDef* AOwner) {
  // A null owner, meaning an Id that named nothing, is never a loop.
  if (AOwner && OwnerWouldLoop(&ANode, AOwner))
    throw rtl::Exception(Fmt("owner \"%s\" of \"%s\" forms a cycle", {ANode.OwnerId(), ANode.Id()}));
}

// The walks up a chain recurse through a virtual method of each link. Only the outermost call
// on a thread looks the whole chain over, so a walk stays linear; one counter per kind of walk.
thread_local int tModelWalks = 0;
// Separate counters per kind of walk keep a GetModel walk started inside a transform walk from
// taking over the transform walk's outermost check.
thread_local int tTransformWalks = 0;
thread_local int tJointWalks = 0;

class TChainWalk {
 public:
  // Counts nested calls on this thread by holding a reference to the thread-local counter, and
  // decrements it on every exit, including a raise.
  explicit TChainWalk(int& ADepth) : FDepth(ADepth) { ++FDepth; }
  ~TChainWalk() { --FDepth; }
  TChainWalk(const TChainWalk&) = delete;
  TChainWalk& operator=(const TChainWalk&) = delete;
  // True only for the first, outermost call of this kind on this thread.
  bool Outermost() const { return FDepth == 1; }

 private:
  int& FDepth;
};

void CheckOwnerChain(const TChainWalk& AWalk, const TTransformDef& ANode) {
  // Only the outermost call checks, so a chain of n links is checked once and the walk stays
  // linear. If every level checked, the work would grow with the square of n.
  if (AWalk.Outermost() && ChainLoops<TCustomDef>(&ANode, OwnerOf))
    throw rtl::Exception(Fmt("owner chain of \"%s\" forms a cycle", {ANode.Id()}));
}

}  // namespace

rtl::TClass TransformDefClassForType(const std::string& AType) {
  // Exact, case-sensitive matching against the table.
  for (const TNodeClassEntry& entry : kNodeClasses)
    if (AType == entry.Type) return entry.Class();
  // An unknown or empty type is read as a plain mesh, so a document's unknown node still loads as
  // geometry.
  return TMeshDef::StaticClass();
}

TTransformDef::TTransformDef(TCustomDef* AOwner)
    : FOwnerId(AOwner ? AOwner->Id() : std::string()), FOwner(AOwner), FProperties(std::make_unique<TProperties>()) {}

TTransformDef::~TTransformDef() {
  FChildren.reset();
  FProperties.reset();
}

void TTransformDef::AfterConstruction() {
  TCustomDef::AfterConstruction();
  // Re-applies the constructor's owner through SetOwnerDef once the object is fully built.
  SetOwnerDef(FOwner);
}

void TTransformDef::SetOwnerDef(TCustomDef* AOwner) {
  FOwner = AOwner;
  // The owner and its Id always change together here. FromJSON instead keeps an Id that named
  // nothing without an owner.
  FOwnerId = AOwner ? AOwner->Id() : std::string();
}

TTransformDef* TTransformDef::GetOwner() const {
  if (!FOwner) return nullptr;
  auto* node = dynamic_cast<TTransformDef*>(FOwner);
  // An owner that exists but is no transform raises an invalid-cast error rather than giving null.
  if (!node) rtl::RaiseInvalidCast(FOwner, "TTransformDef");
  return node;
}

std::string TTransformDef::GetQualifiedComponentName() const {
  std::string name = MakeUniqueComponentName(nullptr, Id());
  // Copies are told apart by a suffix. For example a node whose copy count is 2 gets the name with
  // "_Copy2" appended.
  if (FCopyCount > 0) name += "_Copy" + std::to_string(FCopyCount);
  return name;
}

TModelDef* TTransformDef::GetModel() const {
  // A model owner ends the walk at once. An owner that is neither a model nor a transform gives
  // null.
  if (auto* model = dynamic_cast<TModelDef*>(FOwner)) return model;
  auto* node = dynamic_cast<TTransformDef*>(FOwner);
  if (!node) return nullptr;
  const TChainWalk walk(tModelWalks);
  CheckOwnerChain(walk, *this);
  return node->GetModel();
}

Integer TTransformDef::AddChild(TTransformDef* ATransform) {
  // The child list owns its children and is made only when the first child arrives.
  if (!FChildren) FChildren = std::make_unique<rtl::TObjectList<TTransformDef>>(true);
  // A child already in the list is not added again and returns -1. ReadChildNodes relies on that
  // to free what was not added.
  if (FChildren->Contains(ATransform)) return -1;
  return FChildren->Add(ATransform);
}

void TTransformDef::RemoveChild(TTransformDef* ATransform) {
  if (FChildren && FChildren->Contains(ATransform)) FChildren->Remove(ATransform);
}

TTransformDef* TTransformDef::ExtractChild(TTransformDef* ATransform) {
  if (!FChildren) return nullptr;
  // Returns null when there are no children. Extract hands the child back to the caller instead of
  // freeing it.
  return FChildren->Extract(ATransform);
}

void TTransformDef::ClearChildren() {
  if (FChildren) FChildren->Clear();
}

void TTransformDef::Traverse(bool ADeepTraverse, const TTransformTraverseProc& AProc) const {
  if (!FChildren || !AProc) return;
  // Children added during the walk are not visited, because the count is taken before it starts.
  // The bound is still checked against the live count in case the callback removes some.
  const Integer count = FChildren->Count();
  for (Integer i = 0; i < count && i < FChildren->Count(); ++i) {
    TTransformDef* child = (*FChildren)[i];
    // A false return ends the loop at this level only. An enclosing Traverse continues with its
    // next child.
    if (!AProc(const_cast<TTransformDef*>(this), i, child)) break;
    // The callback may have removed (and freed) the child.
    if (ADeepTraverse && i < FChildren->Count() && (*FChildren)[i] == child) child->Traverse(true, AProc);
  }
}

TTransformDef* TTransformDef::FindChildById(const std::string& AId, bool AThrowException) const {
  // Depth-first and pre-order: a child is tested before its own children.
  TTransformDef* found = nullptr;
  Traverse(true, [&](TTransformDef*, Integer, TTransformDef* AChild) {
    if (!MatchesNodeId(AId, AChild->Id())) return true;
    found = AChild;
    return false;
  });
  if (!found && AThrowException) throw rtl::Exception(Fmt("transform with id \"%s\" not found", {AId}));
  return found;
}

void TTransformDef::AddMesh(TMeshDef* AMesh) { AddChild(AMesh); }

fmx::TMatrix3D TTransformDef::GetAbsoluteTransformation() const {
  const TTransformDef* owner = Owner();
  // A node without an owner gives its own transform.
  if (!owner) return FTransform;
  const TChainWalk walk(tTransformWalks);
  CheckOwnerChain(walk, *this);
  // The owner's absolute matrix times this node's transform, computed up the chain by recursion.
  return owner->GetAbsoluteTransformation() * FTransform;
}

TOwned<TJSONObject> TTransformDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // Three cases: a resolved owner writes its current Id, an unresolved one writes the Id as it was
  // read, and no owner writes JSON null.
  if (FOwner)
    obj->AddPair("Owner", FOwner->Id());
  else if (!FOwnerId.empty())
    obj->AddPair("Owner", FOwnerId);  // an owner Id that named nothing is kept as it was read
  else
    obj->AddPair("Owner", new rtl::TJSONNull());
  FProperties->ToJSON(obj.get());
  // The matrix is written as text, with cells separated by blanks.
  obj->AddPair("Transform", Matrix3DToStr(FTransform, nullptr, ' '));
  if (FChildren) {
    auto* arr = new TJSONArray();
    obj->AddPair("Children", arr);
    for (const TTransformDef* child : *FChildren) arr->Add(child->ToJSON().release());
  }
  return obj;
}

void TTransformDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  // A node built with an owner, such as a tree child, keeps that owner and ignores "Owner". Only
  // an ownerless node looks its owner up.
  if (!FOwner) {
    FOwnerId = ReadJSONString(AValue, "Owner", std::string());
    // A model that has nothing of that Id (or no model) leaves the owner unset.
    if (!FOwnerId.empty() && AModel) {
      // The search covers only what the model holds so far, so an owner that appears later in the
      // document is not found here.
      TCustomDef* owner = AModel->FindDefById(FOwnerId);
      CheckDocumentOwner(*this, owner);
      // The loop check runs before the owner is set, so a refused document leaves this node
      // without an owner.
      FOwner = owner;
    }
  } else if (FOwnerId.empty()) {
    FOwnerId = FOwner->Id();
  }
  FProperties->FromJSON(AValue);
  FTransform = ReadJSONMatrix3D(AValue, "Transform", FTransform);
  // Children are made and read recursively, each with this node as owner.
  if (const auto* children = JSONValueAs<TJSONArray>(AValue, "Children")) ReadChildNodes(AModel, children);
}

void TTransformDef::ReadChildNodes(TModelDef* AModel, const TJSONArray* AArray) {
  for (const TJSONValue* element : *AArray) {
    const TJSONObject* item = element->AsKindOf<TJSONObject>();
    const rtl::TClass cls = TransformDefClassForType(ReadJSONString(item, "Type", std::string()));
    // Each child's class comes from its "Type", and it is constructed with this node as owner, so
    // its FromJSON keeps that owner.
    TOwned<TTransformDef> child(rtl::As<TTransformDef>(cls->NewObject<TCustomDef*>(this)));
    child->FromJSON(AModel, item);
    // If AddChild refuses the child, TOwned frees it. A reading failure also frees it before the
    // error goes on.
    if (AddChild(child.get()) >= 0) child.release();
  }
}

// --- Vertex data ---------------------------------------------------------------------------------

namespace {

bool SamePoint(const fmx::TPoint3D& A, const fmx::TPoint3D& B) {
  // Points within 1E-4 on every axis count as equal, so tiny rounding differences do not split
  // vertices.
  constexpr Single kEps = 1E-4f;
  return std::fabs(A.X - B.X) <= kEps && std::fabs(A.Y - B.Y) <= kEps && std::fabs(A.Z - B.Z) <= kEps;
}

bool SamePointF(const fmx::TPointF& A, const fmx::TPointF& B) {
  constexpr Single kEps = 1E-4f;
  return std::fabs(A.X - B.X) <= kEps && std::fabs(A.Y - B.Y) <= kEps;
}

// The hash block of a vertex: fixed places for every field, unused ones zero.
struct TVertexHashBlock {
  // Four points of three floats give 12, then 4 and 8 for two texture sets and two colour sets, 24
  // floats of 4 bytes or 96 bytes in all. Adding the 4-byte smooth group and 4 flag bytes makes
  // 104.
  Single Points[12];
  Single TexCoords[2][2];
  Single Colors[2][4];
  std::int32_t SmoothGroup;
  Byte Flags[4];
};
static_assert(sizeof(TVertexHashBlock) == 104, "the vertex hash block is 104 bytes");

}  // namespace

TOwned<TJSONObject> TVertexData::ToJSON() const {
  TOwned<TJSONObject> obj(rtl::Create<TJSONObject>());
  // The four vector members are always written. Texture coordinates and colours only when the
  // vertex has some, so an empty set reads back empty.
  obj->AddPair("Position", Point3DToStr(Position, ' '));
  obj->AddPair("Normal", Point3DToStr(Normal, ' '));
  obj->AddPair("Binormal", Point3DToStr(Binormal, ' '));
  obj->AddPair("Tangent", Point3DToStr(Tangent, ' '));
  if (!TexCoords.empty()) {
    auto* arr = new TJSONArray();
    obj->AddPair("TexCoords", arr);
    for (const fmx::TPointF& uv : TexCoords) arr->Add(PointFToStr(uv, ' '));
  }
  if (!Colors.empty()) {
    auto* arr = new TJSONArray();
    obj->AddPair("Colors", arr);
    for (const fmx::TAlphaColorF& color : Colors) arr->Add(AlphaColorFToStr(color, true, ' '));
  }
  obj->AddPair("SmoothGroup", new TJSONNumber(SmoothGroup));
  return obj;
}

void TVertexData::FromJSON(const TJSONObject* AValue) {
  const auto point = [&](const char* AName, const char* AWhat) {
    const TJSONValue* v = AValue ? AValue->GetValue(AName) : nullptr;
    // The four points are required, and each missing one raises naming it. A null object raises
    // here too, before any member is dereferenced.
    if (!v) throw rtl::Exception(std::string("failed to load vertexdata from json - ") + AWhat + " not found");
    return CheckedText(StrToPoint3D(v->Value()), AName, v->Value());
  };
  Position = point("Position", "position");
  Normal = point("Normal", "normal");
  Binormal = point("Binormal", "binormal");
  Tangent = point("Tangent", "tangent");
  TexCoords.clear();
  if (const TJSONValue* v = AValue->GetValue("TexCoords")) {
    const TJSONArray* arr = v->AsKindOf<TJSONArray>();
    // The array length gives the number of sets, so three strings read as three texture sets. Each
    // string must parse to a finite point.
    TexCoords.resize(static_cast<std::size_t>(arr->Count()));
    for (Integer i = 0; i < arr->Count(); ++i)
      TexCoords[i] = CheckedText(StrToPointF(arr->Items(i)->Value()), "TexCoords", arr->Items(i)->Value());
  }
  Colors.clear();
  if (const TJSONValue* v = AValue->GetValue("Colors")) {
    const TJSONArray* arr = v->AsKindOf<TJSONArray>();
    Colors.resize(static_cast<std::size_t>(arr->Count()));
    for (Integer i = 0; i < arr->Count(); ++i)
      Colors[i] = CheckedText(StrToAlphaColorF(arr->Items(i)->Value()), "Colors", arr->Items(i)->Value());
  }
  const TJSONValue* smooth = AValue->GetValue("SmoothGroup");
  if (!smooth) throw rtl::Exception("failed to load vertexdata from json - smoothgroup not found");
  const auto* number = dynamic_cast<const TJSONNumber*>(smooth);
  // A missing smooth group raises, and so does one that is not a number. Fractional values are
  // rounded.
  if (!number) throw rtl::Exception("failed to load vertexdata from json - smoothgroup contains invalid value");
  SmoothGroup = JSONNumberToInt(number);
}

UInt64 TVertexData::GetHash() const {
  TVertexHashBlock block;
  // Zeroes the whole block, padding and unused sets included, so vertices with equal hashed fields
  // always give equal hashes.
  std::memset(&block, 0, sizeof(block));
  const fmx::TPoint3D points[4] = {Position, Normal, Binormal, Tangent};
  for (int p = 0; p < 4; ++p) {
    block.Points[3 * p] = points[p].X;
    block.Points[3 * p + 1] = points[p].Y;
    block.Points[3 * p + 2] = points[p].Z;
  }
  // Only the first two texture and colour sets enter the hash. Vertices that differ only in later
  // sets collide and are told apart by Equals.
  for (std::size_t i = 0; i < std::min<std::size_t>(2, TexCoords.size()); ++i) {
    block.TexCoords[i][0] = TexCoords[i].X;
    block.TexCoords[i][1] = TexCoords[i].Y;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(2, Colors.size()); ++i) {
    block.Colors[i][0] = Colors[i].R;
    block.Colors[i][1] = Colors[i].G;
    block.Colors[i][2] = Colors[i].B;
    block.Colors[i][3] = Colors[i].A;
  }
  block.SmoothGroup = SmoothGroup;
  // Only the flags' low byte is hashed.
  block.Flags[0] = static_cast<Byte>(Flags.Mask());
  // A CRC-32 of the whole block, widened to 64 bits.
  return ::crc32(0L, reinterpret_cast<const Bytef*>(&block), sizeof(block));
}

bool TVertexData::Equals(const TVertexData& V) const {
  // Points and texture coordinates compare within 1E-4. The smooth group, the flags, the set
  // counts and the colours must match exactly.
  if (!SamePoint(Position, V.Position) || !SamePoint(Normal, V.Normal) || !SamePoint(Binormal, V.Binormal) ||
      !SamePoint(Tangent, V.Tangent))
    return false;
  if (SmoothGroup != V.SmoothGroup || Flags != V.Flags) return false;
  if (TexCoords.size() != V.TexCoords.size() || Colors.size() != V.Colors.size()) return false;
  for (std::size_t i = 0; i < TexCoords.size(); ++i)
    if (!SamePointF(TexCoords[i], V.TexCoords[i])) return false;
  for (std::size_t i = 0; i < Colors.size(); ++i)
    if (!(Colors[i] == V.Colors[i])) return false;
  return true;
}

void TVertexIndexMap::AddIndex(Cardinal AOriginal, Cardinal ACurrent) {
  // Maps a source position index to the built vertices made from it. For example AddIndex(5, 10),
  // AddIndex(5, 12) and then AddIndex(5, 10) again leave 5 mapped to [10, 12].
  std::vector<Cardinal> list;
  if (!TryGetValue(AOriginal, list)) {
    Add(AOriginal, {ACurrent});
    return;
  }
  if (std::find(list.begin(), list.end(), ACurrent) != list.end()) return;
  list.push_back(ACurrent);
  // The list was copied out, so the grown copy has to be stored back.
  AddOrSetValue(AOriginal, std::move(list));
}

void TVertexIndexMap::Assign(const TVertexIndexMap* AMap) {
  // Clears first, so a null source leaves the map empty.
  Clear();
  if (!AMap) return;
  for (const auto& entry : *AMap) Add(entry.Key, entry.Value);
}

// The argument is not used. Every call gives an empty set of joints.
TVertexJoints TVertexJoints::Create(Integer) { return TVertexJoints(); }

bool TVertexJoints::JointExists(const TJointDef* AJoint) const {
  return std::find(JointsArray.begin(), JointsArray.end(), AJoint) != JointsArray.end();
}

void TVertexJoints::Add(TJointDef* AJoint, Single AWeight) {
  // A joint already present is ignored and its second weight is dropped. A vertex can hold at most
  // MaxJoints joints, and one more raises.
  if (JointExists(AJoint)) return;
  if (JointsCount >= MaxJoints)
    throw rtl::Exception(
        "TVertexJoints.Add(): failed to add joint for vertex - range exceeded - too many joints on a single vertex");
  JointsArray[JointsCount] = AJoint;
  WeightsArray[JointsCount] = AWeight;
  ++JointsCount;
}

// --- Mesh data -----------------------------------------------------------------------------------

namespace {

using fmx::TIndexBuffer;
using fmx::TIndexFormat;
using fmx::TVertexBuffer;
using fmx::TVertexFormat;

// One member of the value form of the vertex streams.
struct TVertexStream {
  // The member name in the "Vertices" object.
  const char* Name;
  TVertexFormat Component;
  // The number of JSON numbers per vertex: 3 for points, 2 for texture coordinates and 1 for a
  // packed colour.
  Integer Width;
};

const TVertexStream kVertexStreams[] = {
    {"Positions", TVertexFormat::Vertex, 3},      {"Normals", TVertexFormat::Normal, 3},
    {"Binormals", TVertexFormat::BiNormal, 3},    {"Tangents", TVertexFormat::Tangent, 3},
    {"TexCoord0", TVertexFormat::TexCoord0, 2},   {"TexCoord1", TVertexFormat::TexCoord1, 2},
    {"TexCoord2", TVertexFormat::TexCoord2, 2},   {"TexCoord3", TVertexFormat::TexCoord3, 2},
    {"Color0", TVertexFormat::Color0, 1},         {"Color1", TVertexFormat::Color1, 1},
    {"Color2", TVertexFormat::Color2, 1},         {"Color3", TVertexFormat::Color3, 1},
};

int ComponentSet(TVertexFormat AComponent, TVertexFormat AFirst) {
  // The set number as an offset from the first component of its kind. For example TexCoord2 minus
  // TexCoord0 gives 2, which holds while those enumerators run consecutively, as the table's use
  // relies on.
  return static_cast<int>(AComponent) - static_cast<int>(AFirst);
}

fmx::TPoint3D GetPointComponent(const TVertexBuffer& ABuffer, TVertexFormat AComponent, Integer AIndex) {
  // Anything other than the three direction components is read as the position.
  switch (AComponent) {
    case TVertexFormat::Normal:
      return ABuffer.Normals(AIndex);
    case TVertexFormat::BiNormal:
      return ABuffer.BiNormals(AIndex);
    case TVertexFormat::Tangent:
      return ABuffer.Tangents(AIndex);
    default:
      return ABuffer.Vertices(AIndex);
  }
}

void SetPointComponent(TVertexBuffer& ABuffer, TVertexFormat AComponent, Integer AIndex, const fmx::TPoint3D& AValue) {
  switch (AComponent) {
    case TVertexFormat::Normal:
      ABuffer.SetNormals(AIndex, AValue);
      break;
    case TVertexFormat::BiNormal:
      ABuffer.SetBiNormals(AIndex, AValue);
      break;
    case TVertexFormat::Tangent:
      ABuffer.SetTangents(AIndex, AValue);
      break;
    default:
      ABuffer.SetVertices(AIndex, AValue);
      break;
  }
}

// The index as stored (a 32-bit index keeps its unsigned value).
Cardinal RawIndex(const TIndexBuffer& ABuffer, Integer AIndex) {
  // A 16-bit index is read through the accessor. A 32-bit one is copied from the raw bytes,
  // because Indices returns a signed Integer.
  if (ABuffer.Format() == TIndexFormat::UInt16) return static_cast<Cardinal>(ABuffer.Indices(AIndex));
  std::uint32_t value = 0;
  // Reading the bytes keeps a value above INT32_MAX unsigned. For example 0xFFFFFFFF is written as
  // 4294967295 and not -1.
  std::memcpy(&value, ABuffer.Buffer() + static_cast<std::size_t>(AIndex) * 4, 4);
  return value;
}

// An index value in the buffer's format; values below 0 or beyond the format raise.
void SetIndexValue(TIndexBuffer& ABuffer, Integer AIndex, Int64 AValue) {
  // The limit is 65535 for 16-bit buffers and 4294967295 for 32-bit ones. For example 70000 in a
  // 16-bit buffer raises.
  const Int64 limit = ABuffer.Format() == TIndexFormat::UInt16 ? 0xFFFF : 0xFFFFFFFFLL;
  if (AValue < 0 || AValue > limit)
    throw rtl::EArgumentOutOfRangeException("index value " + std::to_string(AValue) + " does not fit the index format");
  // Values that fit a signed Integer use the buffer's own setter with its range check.
  if (AValue <= INT32_MAX) {
    ABuffer.SetIndices(AIndex, static_cast<Integer>(AValue));
    return;
  }
  // Larger values bypass SetIndices, which takes an Integer, so the position is checked here
  // before the raw write.
  if (AIndex < 0 || AIndex >= ABuffer.Length())
    throw rtl::EArgumentOutOfRangeException("index buffer index " + std::to_string(AIndex) + " out of range");
  const auto value = static_cast<std::uint32_t>(AValue);
  std::memcpy(ABuffer.Buffer() + static_cast<std::size_t>(AIndex) * 4, &value, 4);
}

void CheckRange(std::size_t ASize, Integer AIndex, Integer ACount, const char* AWhat) {
  // The sum is formed in size_t, so a large index plus count cannot wrap. For example 10 elements,
  // index 8 and count 3 give 11, which raises.
  if (AIndex < 0 || ACount < 0 || static_cast<std::size_t>(AIndex) + static_cast<std::size_t>(ACount) > ASize)
    throw rtl::EArgumentOutOfRangeException(Fmt("%s: %d elements from %d outside the %d given",
                                                 {AWhat, ACount, AIndex, static_cast<Integer>(ASize)}));
}

// Writes the fields of AVertex that the buffer has room for.
void WriteVertex(TVertexBuffer& ABuffer, Integer AIndex, const TVertexData& AVertex) {
  // The position is always written. Other fields only when the buffer's format has room for them.
  ABuffer.SetVertices(AIndex, AVertex.Position);
  if (ABuffer.HasComponent(TVertexFormat::Normal)) ABuffer.SetNormals(AIndex, AVertex.Normal);
  if (ABuffer.HasComponent(TVertexFormat::BiNormal)) ABuffer.SetBiNormals(AIndex, AVertex.Binormal);
  if (ABuffer.HasComponent(TVertexFormat::Tangent)) ABuffer.SetTangents(AIndex, AVertex.Tangent);
  // At most four texture sets and four colour sets are written.
  const std::size_t sets = std::min<std::size_t>(4, AVertex.TexCoords.size());
  for (std::size_t s = 0; s < sets; ++s)
    if (ABuffer.HasComponent(TVertexFormat(int(TVertexFormat::TexCoord0) + int(s))))
      ABuffer.SetTexCoord(static_cast<Integer>(s), AIndex, AVertex.TexCoords[s]);
  const std::size_t colors = std::min<std::size_t>(4, AVertex.Colors.size());
  for (std::size_t s = 0; s < colors; ++s)
    if (ABuffer.HasComponent(TVertexFormat(int(TVertexFormat::Color0) + int(s))) ||
        ABuffer.HasComponent(TVertexFormat(int(TVertexFormat::ColorF0) + int(s))))
      ABuffer.SetColor(static_cast<Integer>(s), AIndex, AVertex.Colors[s].ToAlphaColor());
}

// Whether a buffer fills the stream's member. A float colour set (what AddVertices makes of
// an importer's colours) goes into its packed member: the buffer's colour accessors convert
// between the two forms, so it reads back into the float set that "VertexFormat" names.
bool WritesStream(const TVertexBuffer& ABuffer, const TVertexStream& AStream) {
  // A stream whose own component is present is written.
  if (ABuffer.HasComponent(AStream.Component)) return true;
  // Only a packed-colour stream can fall back to the float set with the same number.
  if (AStream.Width != 1) return false;
  const int set = ComponentSet(AStream.Component, TVertexFormat::Color0);
  return ABuffer.HasComponent(TVertexFormat(int(TVertexFormat::ColorF0) + set));
}

// A packed colour of a value-form stream: a whole number from 0 to 4294967295.
fmx::TAlphaColor ReadPackedColor(const TJSONValue* AValue) {
  const std::string text = AValue->AsKindOf<TJSONNumber>()->Text();
  Int64 value = 0;
  // Fractions, negative numbers and values above 32 bits raise EConvertError, quoting the text.
  if (!rtl::TryStrToInt64(text, value) || value < 0 || value > 0xFFFFFFFFLL)
    throw rtl::EConvertError("'" + text + "' is not a valid unsigned 32-bit colour value");
  return fmx::TAlphaColor(static_cast<std::uint32_t>(value));
}

// A stored count sizes the buffer before the stream fills it: a count beyond what the stream
// holds would allocate (and later write and loop over) data the file never had.
void CheckStoredCount(Int64 AHeld, Integer ACount, const char* AWhat, const char* AUnit) {
  // AHeld is how many elements the data can hold. A count larger than that raises before any
  // buffer is sized by it.
  if (AHeld < static_cast<Int64>(ACount))
    throw rtl::EArgumentOutOfRangeException(Fmt("%s count %d exceeds the %d %s the stream holds",
                                                {AWhat, ACount, static_cast<long long>(AHeld), AUnit}));
}

// Byte-form stream text, checked to cover ACount elements of AElementSize bytes.
rtl::TBytes ReadByteStream(const TJSONValue* AValue, Integer ACount, Integer AElementSize, const char* AWhat) {
  rtl::TBytes bytes = StrToBytes(AValue->Value());
  // Elements of no bytes (a format without components) hold nothing, however many are promised.
  CheckStoredCount(AElementSize > 0 ? static_cast<Int64>(bytes.size()) / AElementSize : 0, ACount, AWhat,
                   "elements");
  return bytes;
}

// Byte-form stream: the bytes copied from the start of ADest.
void CopyByteStream(const rtl::TBytes& bytes, Byte* ADest, Integer ASize, const char* AWhat) {
  // More bytes than the buffer holds raise. Fewer fill only the front and leave the rest as the
  // new buffer had it.
  if (bytes.size() > static_cast<std::size_t>(ASize))
    throw rtl::EArgumentOutOfRangeException(Fmt("%s data of %d bytes does not fit the buffer of %d bytes",
                                                {AWhat, static_cast<Integer>(bytes.size()), ASize}));
  if (!bytes.empty()) std::memcpy(ADest, bytes.data(), bytes.size());
}

// What a document without "IndexFormat" holds: the format a mesh starts with.
constexpr Integer DefaultIndexFormat = static_cast<Integer>(TIndexFormat::UInt32);

TIndexFormat ReadIndexFormat(Integer AValue) {
  // Only the two ordinals 0 and 1 are accepted. Any other number raises instead of being cast into
  // the format.
  if (AValue != 0 && AValue != 1)
    throw rtl::EArgumentOutOfRangeException(Fmt("invalid index format %d", {AValue}));
  return static_cast<TIndexFormat>(AValue);
}

}  // namespace

TCustomMeshDef::TCustomMeshDef(TCustomDef* AOwner)
    : TTransformDef(AOwner), FInstances(true), FQueueLink(std::make_shared<TQueueLink>()) {
  // The queue link is shared with queued closures, so they can still reach it after the mesh is
  // gone and find Node null.
  FQueueLink->Node = this;
}

TCustomMeshDef::~TCustomMeshDef() {
  {
    // Clears Node under the lock. A queued closure that is already running finishes first, and any
    // later one sees null and does nothing.
    std::lock_guard<std::recursive_mutex> guard(FQueueLink->Lock);
    FQueueLink->Node = nullptr;
  }
  // Queued events tagged with this mesh are removed before any other state is torn down.
  rtl::TThread::RemoveQueuedEvents(static_cast<const void*>(this));
  UnlinkMeshBuffer();
  // The buffer object may be freed later on the main thread, while this mesh's destruction goes
  // on.
  ReleaseBufferObject(std::move(FBufferObject));
  FMaterial.reset();
  FInstances.Clear();
  FIndexSource.reset();
  FVertexSource.reset();
  FVertexIndexMap.Clear();
}

void TCustomMeshDef::QueueForNode(std::function<void(TCustomMeshDef&)> AWork) {
  // Captures the shared link and not this, so the closure stays valid after the mesh is destroyed.
  std::shared_ptr<TQueueLink> link = FQueueLink;
  rtl::TThread::Queue(
      nullptr,
      [link, work = std::move(AWork)] {
        // Holds the lock while the work runs, so the destructor waits for it instead of freeing
        // the mesh halfway.
        std::lock_guard<std::recursive_mutex> guard(link->Lock);
        if (link->Node) work(*link->Node);
      },
      static_cast<const void*>(this));
}

void TCustomMeshDef::ReleaseBufferObject(TOwned<TMeshBufferObject> ABufferObject) {
  if (!ABufferObject) return;
  // On the main thread the object is freed at once.
  if (rtl::IsMainThread()) {
    ABufferObject.reset();
    return;
  }
  // The GPU objects belong to the main thread's context. Whoever drops the queued entry
  // frees the object, so it is never lost.
  auto holder = std::make_shared<TOwned<TMeshBufferObject>>(std::move(ABufferObject));
  rtl::TThread::Queue(nullptr, [holder] { holder->reset(); });
}

TOwned<TMeshBufferObject> TCustomMeshDef::TakeBufferObject() {
  // A borrowed buffer object only shares the owner's GPU buffers: forget them first.
  if (FBuffersLinked && FBufferObject) FBufferObject->ClearAssignedBufferObject();
  return std::move(FBufferObject);
}

bool TCustomMeshDef::HasMeshData() const {
  // Uses the effective sources, own or linked, so a linked mesh counts as having data.
  const TVertexBuffer* vertices = VertexSource();
  const TIndexBuffer* indices = IndexSource();
  return vertices && indices && vertices->Length() > 0 && indices->Length() > 0;
}

void TCustomMeshDef::PushMeshData(TMeshBufferObject* ABufferObject) const {
  const TIndexBuffer* indices = IndexSource();
  // Pushes every vertex component first and the raw index bytes second.
  ABufferObject->PushData(TMeshBufferComponent::All, VertexSource());
  ABufferObject->PushData(TMeshBufferComponent::Indices, indices->Buffer(), indices->Size());
}

void TCustomMeshDef::CreateBufferObject(TNorvalePrimitivesKind AKind) {
  // Without vertices and indices, nothing is built and any existing buffer object stays.
  if (!HasMeshData()) return;
  TOwned<TMeshBufferObject> buffer(rtl::Create<TMeshBufferObject>(nullptr));
  buffer->SetKind(AKind);
  PushMeshData(buffer.get());
  // The object is its own static buffer.
  buffer->SetStaticBuffer(buffer.get());
  // The old object, if any, is released, possibly through the main thread's queue, before the new
  // one takes its place.
  ReleaseBufferObject(TakeBufferObject());
  FBufferObject = std::move(buffer);
}

void TCustomMeshDef::SetIsStaticAccessor(bool AValue) {
  // Turning static off unlinks borrowed buffers and releases the object.
  if (!AValue) {
    if (FBuffersLinked) UnlinkMeshBuffer();
    ReleaseBufferObject(TakeBufferObject());
    FIsStatic = false;
    return;
  }
  // Already static with a buffer object: nothing to do.
  if (FIsStatic && FBufferObject) return;
  TNorvalePrimitivesKind kind = TNorvalePrimitivesKind::Triangles;
  if (FBufferObject) {
    // The old object's primitive kind is carried over to the one rebuilt.
    kind = FBufferObject->Kind();
    ReleaseBufferObject(TakeBufferObject());
  }
  // Without mesh data FIsStatic is left as it was, so a mesh without data does not become static.
  if (!HasMeshData()) return;
  FIsStatic = true;
  // The buffer object is built on the main thread later, so a caller on another thread sees no
  // buffer object until the queue runs.
  QueueForNode([kind](TCustomMeshDef& ANode) { ANode.CreateBufferObject(kind); });
}

void TCustomMeshDef::RefreshMeshBuffer(bool ASync) {
  // Only a static mesh with a buffer object and data is refreshed.
  if (!FIsStatic || !FBufferObject || !HasMeshData()) return;
  if (!ASync) {
    // A synchronous refresh pushes on the calling thread and must run where the GPU context is.
    PushMeshData(FBufferObject.get());
    return;
  }
  QueueForNode([](TCustomMeshDef& ANode) {
    // By the time the queue runs, the buffer may be gone or the data emptied, so both are checked
    // again.
    if (ANode.FBufferObject && ANode.HasMeshData()) ANode.PushMeshData(ANode.FBufferObject.get());
  });
}

void TCustomMeshDef::UpdateMeshBuffer() {
  // Keeps the primitive kind, releases the current object and queues a rebuild when the mesh is
  // static and has data.
  const TNorvalePrimitivesKind kind = FBufferObject ? FBufferObject->Kind() : TNorvalePrimitivesKind::Triangles;
  ReleaseBufferObject(TakeBufferObject());
  if (FIsStatic && HasMeshData())
    QueueForNode([kind](TCustomMeshDef& ANode) { ANode.CreateBufferObject(kind); });
}

void TCustomMeshDef::LinkMeshBuffer(TMeshBufferObject* ABufferObject, TVertexBuffer* AVertices,
                                    TIndexBuffer* AIndices) {
  // Any earlier link and buffer object are dropped before the new borrowed ones are set.
  UnlinkMeshBuffer();
  ReleaseBufferObject(TakeBufferObject());
  TOwned<TMeshBufferObject> shared(rtl::Create<TMeshBufferObject>(nullptr));
  // A null ABufferObject still leaves a fresh empty buffer object in place.
  if (ABufferObject) shared->AssignBufferObject(ABufferObject);
  FBufferObject = std::move(shared);
  FBuffersLinked = true;
  // Own buffers are dropped, so GetVertexSource and GetIndexSource fall through to the linked
  // pointers.
  FVertexSource.reset();
  FIndexSource.reset();
  FLinkedVertices = AVertices;
  FLinkedIndices = AIndices;
  FIsStatic = true;
}

void TCustomMeshDef::UnlinkMeshBuffer() {
  // Nothing happens when nothing is linked.
  if (!FBuffersLinked) return;
  // TakeBufferObject clears the borrowed link before the object is freed on this thread, not
  // through ReleaseBufferObject.
  TOwned<TMeshBufferObject> shared = TakeBufferObject();
  shared.reset();
  FLinkedVertices = nullptr;
  FLinkedIndices = nullptr;
  FBuffersLinked = false;
}

void TCustomMeshDef::SetMaterialAccessor(TMaterialRefDef* AValue) {
  // Setting the current reference again is ignored. Otherwise reset would free the very object
  // being set.
  if (AValue == FMaterial.get()) return;
  // The mesh takes ownership of the new reference and frees the old one.
  FMaterial.reset(AValue);
}

// An own buffer wins over a linked one.
TIndexBuffer* TCustomMeshDef::GetIndexSource() const { return FIndexSource ? FIndexSource.get() : FLinkedIndices; }

TVertexBuffer* TCustomMeshDef::GetVertexSource() const {
  return FVertexSource ? FVertexSource.get() : FLinkedVertices;
}

void TCustomMeshDef::ReplaceVertexBuffer(TOwned<TVertexBuffer> ABuffer) {
  // Setting an own buffer cancels any linked one, so the two are never used together.
  FLinkedVertices = nullptr;
  FVertexSource = std::move(ABuffer);
}

void TCustomMeshDef::ReplaceIndexBuffer(TOwned<TIndexBuffer> ABuffer) {
  FLinkedIndices = nullptr;
  FIndexSource = std::move(ABuffer);
}

void TCustomMeshDef::BoundingBoxChanged() {
  // Marks the box stale and recomputes it at once.
  FBoundingBoxUpdateNeeded = true;
  GetBoundingBox();
}

fmx::TBoundingBox TCustomMeshDef::GetBoundingBox() {
  // Recomputes only when marked stale, so repeated calls cost nothing.
  if (FBoundingBoxUpdateNeeded) {
    FBoundingBoxUpdateNeeded = false;
    RecomputeBoundingBox();
  }
  return FBoundingBox;
}

void TCustomMeshDef::RecomputeBoundingBox() {
  const TVertexBuffer* vertices = VertexSource();
  // No buffer, or an empty one, gives the empty box.
  if (!vertices || vertices->Size() == 0) {
    FBoundingBox = fmx::TBoundingBox::Empty();
    return;
  }
  const fmx::TMatrix3D& m = Transform();
  // Corners are taken from the vertices after the node's own transform, so the box is in the
  // owner's space.
  fmx::TPoint3D lo = vertices->Vertices(0) * m;
  fmx::TPoint3D hi = lo;
  for (Integer i = 1; i < vertices->Length(); ++i) {
    const fmx::TPoint3D p = vertices->Vertices(i) * m;
    lo = {std::min(lo.X, p.X), std::min(lo.Y, p.Y), std::min(lo.Z, p.Z)};
    hi = {std::max(hi.X, p.X), std::max(hi.Y, p.Y), std::max(hi.Z, p.Z)};
  }
  // Built from the minimum and maximum corner of all transformed vertices.
  FBoundingBox = fmx::TBoundingBox::Create(lo, hi, true);
}

void TCustomMeshDef::CreateVertexSource(fmx::TVertexFormats AFormat) {
  // The format is remembered, so later SetVertices with null and AddPolygon reuse it.
  FVertexFormat = AFormat;
  ReplaceVertexBuffer(rtl::CreateOwned<TVertexBuffer>(AFormat, 0));
}

void TCustomMeshDef::CreateIndexSource(TIndexFormat AFormat) {
  FIndexFormat = AFormat;
  ReplaceIndexBuffer(rtl::CreateOwned<TIndexBuffer>(0, AFormat));
}

void TCustomMeshDef::SetVertices(const TVertexBuffer* AVertices) {
  // Copies the given buffer in its own format. A null source gives an empty buffer in the
  // remembered format.
  TOwned<TVertexBuffer> buffer = rtl::CreateOwned<TVertexBuffer>(AVertices ? AVertices->Format() : FVertexFormat, 0);
  if (AVertices) buffer->Assign(AVertices);
  ReplaceVertexBuffer(std::move(buffer));
}

void TCustomMeshDef::SetIndices(const TIndexBuffer* AIndices) {
  // The same for indices: the source is copied, or an empty buffer is made in the remembered index
  // format.
  TOwned<TIndexBuffer> buffer = rtl::CreateOwned<TIndexBuffer>(0, AIndices ? AIndices->Format() : FIndexFormat);
  if (AIndices) buffer->Assign(AIndices);
  ReplaceIndexBuffer(std::move(buffer));
}

void TCustomMeshDef::SetVertexFormatByVertexData(const TVertexData* AVertex) {
  if (!AVertex) return;
  // Positions and the three direction components are always included.
  fmx::TVertexFormats format{TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::BiNormal,
                             TVertexFormat::Tangent};
  const std::size_t sets = std::min<std::size_t>(4, AVertex->TexCoords.size());
  for (std::size_t s = 0; s < sets; ++s) format.Include(TVertexFormat(int(TVertexFormat::TexCoord0) + int(s)));
  const std::size_t colors = std::min<std::size_t>(4, AVertex->Colors.size());
  // Colours become float colour sets. For example a vertex with two texture sets and one colour
  // adds TexCoord0, TexCoord1 and ColorF0.
  for (std::size_t s = 0; s < colors; ++s) format.Include(TVertexFormat(int(TVertexFormat::ColorF0) + int(s)));
  FVertexFormat = format;
}

void TCustomMeshDef::AddVertices(const std::vector<TVertexData>& AVertices, Integer AIndex, Integer ACount) {
  // The old buffer is dropped first, so an empty vector leaves the mesh without vertices.
  ReplaceVertexBuffer(nullptr);
  if (AVertices.empty()) return;
  CheckRange(AVertices.size(), AIndex, ACount, "AddVertices");
  // The format comes from element 0 of the whole vector, even when AIndex starts later.
  SetVertexFormatByVertexData(&AVertices[0]);
  TOwned<TVertexBuffer> buffer = rtl::CreateOwned<TVertexBuffer>(FVertexFormat, ACount);
  for (Integer i = 0; i < ACount; ++i) WriteVertex(*buffer, i, AVertices[static_cast<std::size_t>(AIndex + i)]);
  ReplaceVertexBuffer(std::move(buffer));
}

void TCustomMeshDef::AppendVertices(const std::vector<TVertexData>& AVertices, Integer AIndex, Integer ACount) {
  if (AVertices.empty()) return;
  CheckRange(AVertices.size(), AIndex, ACount, "AppendVertices");
  SetVertexFormatByVertexData(&AVertices[0]);
  // Appends to the own buffer. A new buffer is created only when none exists.
  TVertexBuffer* buffer = OwnVertexBuffer();
  if (!buffer) {
    ReplaceVertexBuffer(rtl::CreateOwned<TVertexBuffer>(FVertexFormat, 0));
    buffer = OwnVertexBuffer();
  }
  // An existing buffer keeps its own format. Fields it has no room for are skipped by WriteVertex.
  const Integer first = buffer->Length();
  buffer->SetLength(first + ACount);
  for (Integer i = 0; i < ACount; ++i) WriteVertex(*buffer, first + i, AVertices[static_cast<std::size_t>(AIndex + i)]);
}

void TCustomMeshDef::AddIndices(const std::vector<Cardinal>& AIndices, Integer AIndex, Integer ACount,
                                Integer AOffset) {
  CheckRange(AIndices.size(), AIndex, ACount, "AddIndices");
  // The new buffer replaces the old one only after every value has fit. A raise leaves the old
  // indices in place.
  TOwned<TIndexBuffer> buffer = rtl::CreateOwned<TIndexBuffer>(ACount, FIndexFormat);
  for (Integer i = 0; i < ACount; ++i)
    SetIndexValue(*buffer, i, Int64{AIndices[static_cast<std::size_t>(AIndex + i)]} - AOffset);
  ReplaceIndexBuffer(std::move(buffer));
}

void TCustomMeshDef::AddIndices(const std::vector<TTriangleIndex>& ATriangles, Integer AIndex, Integer ACount,
                                Integer AOffset) {
  CheckRange(ATriangles.size(), AIndex, ACount, "AddIndices");
  // Three indices per triangle, in corner order.
  TOwned<TIndexBuffer> buffer = rtl::CreateOwned<TIndexBuffer>(3 * ACount, FIndexFormat);
  for (Integer t = 0; t < ACount; ++t)
    for (Integer c = 0; c < 3; ++c)
      SetIndexValue(*buffer, 3 * t + c, Int64{ATriangles[static_cast<std::size_t>(AIndex + t)][c]} - AOffset);
  ReplaceIndexBuffer(std::move(buffer));
}

void TCustomMeshDef::AppendIndices(const std::vector<Cardinal>& AIndices, Integer AIndex, Integer ACount,
                                   Integer AOffset) {
  CheckRange(AIndices.size(), AIndex, ACount, "AppendIndices");
  TIndexBuffer* buffer = OwnIndexBuffer();
  if (!buffer) {
    ReplaceIndexBuffer(rtl::CreateOwned<TIndexBuffer>(0, FIndexFormat));
    buffer = OwnIndexBuffer();
  }
  // Converted before the buffer grows, so a value that does not fit changes nothing.
  std::vector<Int64> values(static_cast<std::size_t>(ACount));
  // The same limits as SetIndexValue, checked before the buffer grows.
  const Int64 limit = buffer->Format() == TIndexFormat::UInt16 ? 0xFFFF : 0xFFFFFFFFLL;
  for (Integer i = 0; i < ACount; ++i) {
    values[i] = Int64{AIndices[static_cast<std::size_t>(AIndex + i)]} - AOffset;
    if (values[i] < 0 || values[i] > limit)
      throw rtl::EArgumentOutOfRangeException("index value " + std::to_string(values[i]) +
                                              " does not fit the index format");
  }
  const Integer first = buffer->Length();
  buffer->SetLength(first + ACount);
  // All values were validated above, so these writes cannot fail halfway.
  for (Integer i = 0; i < ACount; ++i) SetIndexValue(*buffer, first + i, values[i]);
}

void TCustomMeshDef::AppendIndices(const std::vector<TTriangleIndex>& ATriangles, Integer AIndex, Integer ACount,
                                   Integer AOffset) {
  CheckRange(ATriangles.size(), AIndex, ACount, "AppendIndices");
  // Flattened into corner order and passed on, so the values are checked before the buffer grows.
  std::vector<Cardinal> flat;
  flat.reserve(static_cast<std::size_t>(ACount) * 3);
  for (Integer t = 0; t < ACount; ++t)
    for (Cardinal value : ATriangles[static_cast<std::size_t>(AIndex + t)]) flat.push_back(value);
  AppendIndices(flat, 0, 3 * ACount, AOffset);
}

// Only the own buffer is read. A linked mesh returns no positions.
std::vector<fmx::TPoint3D> TCustomMeshDef::GetVertexPositions() const {
  std::vector<fmx::TPoint3D> positions;
  const TVertexBuffer* buffer = OwnVertexBuffer();
  if (!buffer) return positions;
  positions.reserve(static_cast<std::size_t>(buffer->Length()));
  for (Integer i = 0; i < buffer->Length(); ++i) positions.push_back(buffer->Vertices(i));
  return positions;
}

void TCustomMeshDef::AddVertexIndexMap(const TVertexIndexMap& AMap, Integer AOffset) {
  // Offset 0 replaces the map. A copy is taken first, so passing the mesh's own map works although
  // Assign clears its target.
  if (AOffset == 0) {
    const TVertexIndexMap copy(AMap);
    FVertexIndexMap.Assign(&copy);
    return;
  }
  AppendVertexIndexMap(AMap, AOffset);
}

void TCustomMeshDef::AppendVertexIndexMap(const TVertexIndexMap& AMap, Integer AOffset) {
  // The source is read through ToArray, so appending a map to itself does not grow the dictionary
  // being walked.
  for (const auto& entry : AMap.ToArray()) {
    std::vector<Cardinal> values = entry.Value;
    if (AOffset != 0)
      for (Cardinal& value : values) value += static_cast<Cardinal>(AOffset);
    FVertexIndexMap.Add(entry.Key, std::move(values));
  }
}

// The matrix is applied after the current transform.
void TCustomMeshDef::ApplyTransformation(const fmx::TMatrix3D& AMatrix) { SetTransform(Transform() * AMatrix); }

void TCustomMeshDef::SetMaterialReference(TMaterialDef* AMaterial) {
  // A null material leaves any existing reference unchanged.
  if (!AMaterial) return;
  // Reuses the existing reference object, so only its Id and target change.
  if (!FMaterial) FMaterial.reset(rtl::Create<TMaterialRefDef>());
  FMaterial->SetId(AMaterial->Id());
  FMaterial->SetReference(AMaterial);
}

Int64 TCustomMeshDef::GetSize() const {
  Int64 size = TCustomDef::GetSize();
  // An estimate: fixed object sizes plus the raw buffer bytes of own buffers only.
  if (FBufferObject) size += static_cast<Int64>(sizeof(TMeshBufferObject));
  if (const TVertexBuffer* vertices = OwnVertexBuffer())
    size += static_cast<Int64>(sizeof(TVertexBuffer)) + static_cast<Int64>(vertices->Size());
  if (const TIndexBuffer* indices = OwnIndexBuffer())
    size += static_cast<Int64>(sizeof(TIndexBuffer)) + static_cast<Int64>(indices->Size());
  if (FMaterial) size += static_cast<Int64>(sizeof(TMaterialRefDef));
  return size;
}

void TCustomMeshDef::WriteVertexStreams(TJSONObject& AObject) const {
  auto* vertices = new TJSONObject();
  AObject.AddPair("Vertices", vertices);
  // A mesh without an own buffer writes an empty "Vertices" object.
  const TVertexBuffer* buffer = OwnVertexBuffer();
  if (!buffer) return;
  for (const TVertexStream& stream : kVertexStreams) {
    auto* arr = new TJSONArray();
    // Every stream gets its member, as an empty array when the buffer lacks it. Readers always see
    // all twelve names.
    vertices->AddPair(stream.Name, arr);
    if (!WritesStream(*buffer, stream)) continue;
    for (Integer i = 0; i < buffer->Length(); ++i) {
      if (stream.Width == 3) {
        const fmx::TPoint3D p = GetPointComponent(*buffer, stream.Component, i);
        // Values are flat. For example two vertices make a "Positions" array of six numbers.
        arr->Add(FloatToJSONNumber(p.X))->Add(FloatToJSONNumber(p.Y))->Add(FloatToJSONNumber(p.Z));
      } else if (stream.Width == 2) {
        const fmx::TPointF uv = buffer->TexCoord(ComponentSet(stream.Component, TVertexFormat::TexCoord0), i);
        arr->Add(FloatToJSONNumber(uv.X))->Add(FloatToJSONNumber(uv.Y));
      } else {
        const fmx::TAlphaColor c = buffer->Color(ComponentSet(stream.Component, TVertexFormat::Color0), i);
        // A packed colour is written as one unsigned whole number, read back by ReadPackedColor.
        arr->Add(new TJSONNumber(static_cast<Cardinal>(fmx::AlphaColorToCardinal(c))));
      }
    }
  }
}

void TCustomMeshDef::ReadVertexStreams(const TJSONValue* AVertices, bool AValueForm, Integer ACount) {
  if (!AValueForm) {
    // The byte form is checked against the format's vertex size before the buffer is made.
    const rtl::TBytes bytes = ReadByteStream(AVertices, ACount, fmx::GetVertexSize(FVertexFormat), "vertex");
    TOwned<TVertexBuffer> buffer = rtl::CreateOwned<TVertexBuffer>(FVertexFormat, ACount);
    TVertexBuffer& vb = *buffer;
    // The buffer is put in place before the bytes are copied, so a failing copy leaves a sized but
    // unfilled buffer.
    ReplaceVertexBuffer(std::move(buffer));
    CopyByteStream(bytes, vb.Buffer(), vb.Size(), "vertex");
    return;
  }
  const auto* streams = dynamic_cast<const TJSONObject*>(AVertices);
  // In value form "Vertices" must be an object of named streams.
  if (!streams) throw rtl::Exception("invalid json data type for \"Vertices\"");
  // The longest stream bounds the count; a trailing partial entry still counts, so that it
  // reaches the array's own index error below.
  Int64 held = 0;
  for (const TVertexStream& stream : kVertexStreams)
    if (const TJSONValue* member = streams->GetValue(stream.Name))
      held = std::max<Int64>(held, (member->AsKindOf<TJSONArray>()->Count() + stream.Width - 1) / stream.Width);
  CheckStoredCount(held, ACount, "vertex", "vertices");
  TOwned<TVertexBuffer> buffer = rtl::CreateOwned<TVertexBuffer>(FVertexFormat, ACount);
  TVertexBuffer& vb = *buffer;
  // The new buffer replaces the old one before it is filled: a failing stream leaves it
  // partly filled, as the document had it.
  ReplaceVertexBuffer(std::move(buffer));
  for (const TVertexStream& stream : kVertexStreams) {
    const TJSONValue* member = streams->GetValue(stream.Name);
    // A missing stream leaves its component as the new buffer had it.
    if (!member) continue;
    const TJSONArray* arr = member->AsKindOf<TJSONArray>();
    const auto number = [&](Integer AItem) {
      return JSONNumberToSingle(arr->Items(AItem)->AsKindOf<TJSONNumber>(), stream.Name);
    };
    // Each stream fills as many vertices as its array holds.
    for (Integer i = 0; i * stream.Width < arr->Count(); ++i) {
      const Integer at = i * stream.Width;
      if (stream.Width == 3) {
        const fmx::TPoint3D p{number(at), number(at + 1), number(at + 2)};
        SetPointComponent(vb, stream.Component, i, p);
      } else if (stream.Width == 2) {
        const fmx::TPointF uv{number(at), number(at + 1)};
        vb.SetTexCoord(ComponentSet(stream.Component, TVertexFormat::TexCoord0), i, uv);
      } else {
        vb.SetColor(ComponentSet(stream.Component, TVertexFormat::Color0), i, ReadPackedColor(arr->Items(at)));
      }
    }
  }
}

void TCustomMeshDef::ReadIndexStream(const TJSONObject* AValue, Integer ACount) {
  const TJSONValue* indices = AValue ? AValue->GetValue("Indices") : nullptr;
  if (!indices) return;
  // The value form is used only when "IndicesDataType" is exactly "Values". Any other text, or
  // none, reads the byte form.
  const bool valueForm = ReadJSONText(AValue, "IndicesDataType", std::string()) == "Values" &&
                         HasJSONKey(AValue, "IndicesDataType");
  if (!valueForm) {
    // The byte count must cover ACount indices of the format's size.
    const rtl::TBytes bytes = ReadByteStream(indices, ACount, fmx::IndexFormatSize(FIndexFormat), "index");
    TOwned<TIndexBuffer> buffer = rtl::CreateOwned<TIndexBuffer>(ACount, FIndexFormat);
    TIndexBuffer& ib = *buffer;
    ReplaceIndexBuffer(std::move(buffer));
    CopyByteStream(bytes, ib.Buffer(), ib.Size(), "index");
    return;
  }
  const auto* arr = dynamic_cast<const TJSONArray*>(indices);
  if (!arr) throw rtl::Exception("invalid json data type for \"Indices\"");
  // The array must hold at least ACount numbers.
  CheckStoredCount(arr->Count(), ACount, "index", "indices");
  TOwned<TIndexBuffer> buffer = rtl::CreateOwned<TIndexBuffer>(ACount, FIndexFormat);
  TIndexBuffer& ib = *buffer;
  ReplaceIndexBuffer(std::move(buffer));
  for (Integer i = 0; i < arr->Count(); ++i)
    SetIndexValue(ib, i, JSONNumberToInt(arr->Items(i)->AsKindOf<TJSONNumber>()));
}

TOwned<TJSONObject> TCustomMeshDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  AddBool(*obj, "IsStatic", FIsStatic);
  // The vertex format is written as text, and the reader rebuilds it before sizing any buffer.
  obj->AddPair("VertexFormat", VertexFormatsToStr(FVertexFormat));
  const TVertexBuffer* vertices = OwnVertexBuffer();
  // Counts come from own buffers only. A linked mesh is written with no vertices or indices.
  AddInt(*obj, "VertexCount", vertices ? vertices->Length() : 0);
  // Always written in value form. The byte form is only read.
  obj->AddPair("VerticesDataType", "Values");
  WriteVertexStreams(*obj);
  AddInt(*obj, "IndexFormat", static_cast<Integer>(FIndexFormat));
  const TIndexBuffer* indices = OwnIndexBuffer();
  AddInt(*obj, "IndexCount", indices ? indices->Length() : 0);
  obj->AddPair("IndicesDataType", "Values");
  auto* indexArray = new TJSONArray();
  obj->AddPair("Indices", indexArray);
  if (indices)
    for (Integer i = 0; i < indices->Length(); ++i) indexArray->Add(new TJSONNumber(RawIndex(*indices, i)));
  auto* map = new TJSONObject();
  obj->AddPair("VertexIndexMap", map);
  for (const auto& entry : FVertexIndexMap) {
    auto* list = new TJSONArray();
    // Keys become decimal text, as JSON object keys must be text, and the reader parses them back.
    map->AddPair(std::to_string(entry.Key), list);
    for (Cardinal value : entry.Value) list->Add(new TJSONNumber(value));
  }
  AddInt(*obj, "FaceOrientation", static_cast<Integer>(FFaceOrientation));
  if (FMaterial)
    obj->AddPair("Material", FMaterial->Id());
  else
    obj->AddPair("Material", new rtl::TJSONNull());
  auto* instances = new TJSONArray();
  obj->AddPair("Instances", instances);
  for (const TMeshInstanceDef* instance : FInstances) instances->Add(instance->ToJSON().release());
  return obj;
}

void TCustomMeshDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TTransformDef::FromJSON(AModel, AValue);
  // The format is read first, because the buffers below are sized by it.
  FVertexFormat = StrToVertexFormats(ReadJSONString(AValue, "VertexFormat", std::string()));
  const Integer vertexCount = ReadJSONInteger(AValue, "VertexCount", 0);
  // With no positive vertex count, the vertex streams, indices and vertex index map are not read
  // at all.
  if (vertexCount > 0) {
    const bool valueForm = HasJSONKey(AValue, "VerticesDataType") &&
                           ReadJSONText(AValue, "VerticesDataType", std::string()) == "Values";
    // Vertices promised but not there are refused as an empty stream is: the mesh would be
    // read without them and written back with none, losing its indices on the next read.
    if (const TJSONValue* vertices = AValue->GetValue("Vertices"))
      ReadVertexStreams(vertices, valueForm, vertexCount);
    else
      CheckStoredCount(0, vertexCount, "vertex", valueForm ? "vertices" : "elements");
    // The index format is read only here. A missing one is the default format, and an invalid one
    // raises.
    FIndexFormat = ReadIndexFormat(ReadJSONInteger(AValue, "IndexFormat", DefaultIndexFormat));
    const Integer indexCount = ReadJSONInteger(AValue, "IndexCount", 0);
    if (indexCount > 0) ReadIndexStream(AValue, indexCount);
    if (const TJSONValue* mapValue = AValue->GetValue("VertexIndexMap")) {
      const TJSONObject* map = mapValue->AsKindOf<TJSONObject>();
      for (const rtl::TJSONPair* pair : *map) {
        // Keys and vertex indices are unsigned: a negative one would be kept as its unsigned
        // value, written back as such and no longer read.
        Integer key = 0;
        if (!rtl::TryStrToInt(pair->Name(), key) || key < 0)
          throw rtl::Exception(Fmt("unexpected value in VertexIndexMap - ordinal values expected, but \"%s\" found",
                                   {pair->Name()}));
        const TJSONArray* list = pair->JsonValue()->AsKindOf<TJSONArray>();
        std::vector<Cardinal> values;
        values.reserve(static_cast<std::size_t>(list->Count()));
        for (const TJSONValue* item : *list) {
          const Integer value = JSONNumberToInt(item->AsKindOf<TJSONNumber>());
          if (value < 0)
            throw rtl::Exception(Fmt("unexpected value in VertexIndexMap - vertex indices expected, but %d found in "
                                     "\"%s\"",
                                     {value, pair->Name()}));
          values.push_back(static_cast<Cardinal>(value));
        }
        // Duplicate keys go to the dictionary's Add as they are.
        FVertexIndexMap.Add(static_cast<Cardinal>(key), std::move(values));
      }
    }
  }
  // Indices without vertices name vertices that are not there (a vertex group's name those of
  // its mesh, and it reads them itself).
  if (vertexCount <= 0 && !dynamic_cast<const TVertexGroupDef*>(this))
    if (const Integer indexCount = ReadJSONInteger(AValue, "IndexCount", 0); indexCount > 0)
      throw rtl::EArgumentOutOfRangeException(Fmt("index count %d given for a mesh without vertices", {indexCount}));
  FFaceOrientation = ByteOrdinal<TFaceOrientation>(ReadJSONInteger(AValue, "FaceOrientation", 0));
  // A material name makes a new reference owned by the mesh. If the material is not found yet, the
  // reference goes to the model's late-resolve list.
  if (const auto* material = JSONValueAs<TJSONString>(AValue, "Material")) {
    TOwned<TMaterialRefDef> ref(rtl::Create<TMaterialRefDef>());
    ref->SetId(material->Value());
    ref->SetReference(AModel ? AModel->FindMaterialById(ref->Id()) : nullptr);
    TMaterialRefDef* added = ref.get();
    SetMaterialAccessor(ref.release());
    if (!added->Reference() && AModel) AModel->AddLateResolve(added, AValue);
  }
  if (const auto* instances = JSONValueAs<TJSONArray>(AValue, "Instances")) {
    for (TJSONValue* element : *instances) {
      // Instance elements that are not objects are skipped.
      const auto* item = dynamic_cast<const TJSONObject*>(element);
      if (!item) continue;
      // Each instance is made with this mesh and owned by the instance list.
      TOwned<TMeshInstanceDef> instance(rtl::Create<TMeshInstanceDef>(this));
      instance->FromJSON(AModel, item);
      FInstances.Add(instance.release());
    }
  }
}

// --- Meshes --------------------------------------------------------------------------------------

namespace {

// The upper-left 3x3 of M in a 4x4 matrix without translation.
fmx::TMatrix3D LinearPart(const fmx::TMatrix3D& M) {
  fmx::TMatrix3D result = M;
  result.m14 = 0;
  result.m24 = 0;
  result.m34 = 0;
  result.m41 = 0;
  result.m42 = 0;
  result.m43 = 0;
  // Clears the translation row and column, so the result turns and scales but does not move.
  result.m44 = 1;
  return result;
}

// What normals are multiplied by: the inverse transpose of the 3x3 part (the 3x3 part
// itself when it cannot be inverted).
fmx::TMatrix3D NormalMatrix(const fmx::TMatrix3D& M) {
  const fmx::TMatrix3D linear = LinearPart(M);
  // A singular matrix, such as one scaled by zero, has no inverse, so its 3x3 part is used as it
  // is.
  if (linear.Determinant() == 0) return linear;
  // For a scale of (2, 1, 1), the inverse transpose scales X by one half, so a surface normal
  // stays perpendicular to the stretched surface.
  return linear.Inverse().Transpose();
}

// A direction times a matrix: no translation.
fmx::TPoint3D TransformDirection(const fmx::TPoint3D& ADirection, const fmx::TMatrix3D& M) {
  // A fourth coordinate of 0 ignores the translation row.
  return (fmx::TVector3D::Create(ADirection, 0) * M).ToPoint3D();
}

fmx::TPoint3D TransformPoint(const fmx::TPoint3D& APoint, const fmx::TMatrix3D& M) {
  // A fourth coordinate of 1 applies the translation. No division by the fourth coordinate is
  // made.
  return (fmx::TVector3D::Create(APoint, 1) * M).ToPoint3D();
}

template <class Fn>
void ForEachSubMesh(const TTransformDef& ANode, Fn AFn) {
  // Only direct children that are meshes are visited. Vertex groups and nested models are meshes
  // too.
  const rtl::TObjectList<TTransformDef>* children = ANode.Children();
  if (!children) return;
  for (Integer i = 0; i < children->Count(); ++i)
    if (auto* mesh = dynamic_cast<TMeshDef*>((*children)[i])) AFn(*mesh);
}

Integer RoundScaled(Single AValue, Single AScale) {
  // For example a normal part 0.70711 with scale 10000 rounds to 7071.
  const double scaled = std::nearbyint(static_cast<double>(AValue * AScale));
  // Too large or too small values clamp to the Integer limits. NaN fails both tests and becomes
  // INT32_MIN.
  if (!(scaled > INT32_MIN)) return INT32_MIN;
  if (!(scaled < INT32_MAX)) return INT32_MAX;
  return static_cast<Integer>(scaled);
}

// Keys and cells are mixed with a 64-bit finaliser: their plain sums cluster badly.
std::uint64_t MixHash(std::uint64_t AValue) {
  // Fixed shifts and multipliers spread every input bit over the whole 64-bit result.
  AValue ^= AValue >> 33;
  AValue *= 0xFF51AFD7ED558CCDULL;
  AValue ^= AValue >> 33;
  AValue *= 0xC4CEB9FE1A85EC53ULL;
  return AValue ^ (AValue >> 33);
}

struct TSmoothKeyHash {
  std::size_t operator()(const TMeshDefVertexSmoothNormalInfo& AKey) const noexcept {
    // The vertex index and the three rounded normal parts are mixed in turn.
    std::uint64_t h = MixHash(static_cast<std::uint32_t>(AKey.VertexId));
    h = MixHash(h ^ static_cast<std::uint32_t>(AKey.ScaledRoundedX));
    h = MixHash(h ^ static_cast<std::uint32_t>(AKey.ScaledRoundedY));
    return static_cast<std::size_t>(MixHash(h ^ static_cast<std::uint32_t>(AKey.ScaledRoundedZ)));
  }
};

struct TCellKey {
  // A grid cell, in whole multiples of the cell size.
  Int64 X, Y, Z;
  bool operator==(const TCellKey&) const = default;
};
struct TCellKeyHash {
  std::size_t operator()(const TCellKey& AKey) const noexcept {
    std::uint64_t h = MixHash(static_cast<std::uint64_t>(AKey.X));
    h = MixHash(h ^ static_cast<std::uint64_t>(AKey.Y));
    return static_cast<std::size_t>(MixHash(h ^ static_cast<std::uint64_t>(AKey.Z)));
  }
};

// Position welding: for each vertex the sum of the face normals of every triangle corner
// within AWeld of it, added in triangle and corner order. The corners are bucketed in a
// grid of cells a little larger than AWeld, so only the 27 cells around a vertex are
// searched; the candidates are summed in the same order as a search of all corners would,
// so the result is the same.
void WeldSmoothNormals(fmx::TVertexBuffer& AVertices, const fmx::TIndexBuffer& AIndices,
                       const std::vector<fmx::TPoint3D>& AFaceNormals, Single AWeld) {
  // One position per triangle corner, read through the index buffer.
  const Integer corners = static_cast<Integer>(AFaceNormals.size()) * 3;
  std::vector<fmx::TPoint3D> positions(static_cast<std::size_t>(corners));
  for (Integer c = 0; c < corners; ++c) positions[c] = AVertices.Vertices(AIndices.Indices(c));
  // The cell is a thousandth larger than AWeld, so any corner within AWeld lies in the vertex's
  // cell or one of its 26 neighbours. A weld of 0 uses cells of 1.001 and counts only exact
  // positions.
  const double cell = (AWeld > 0 ? static_cast<double>(AWeld) : 1.0) * 1.001;
  const auto cellOf = [&](const fmx::TPoint3D& P, TCellKey& AKey) {
    const double v[3] = {P.X / cell, P.Y / cell, P.Z / cell};
    for (double d : v)
      if (!std::isfinite(d) || std::fabs(d) > 1e15) return false;
    AKey = {static_cast<Int64>(std::floor(v[0])), static_cast<Int64>(std::floor(v[1])),
            static_cast<Int64>(std::floor(v[2]))};
    return true;
  };
  // A negative weld disables the grid, and the fallback below then sums nothing.
  bool gridUsable = AWeld >= 0;
  std::unordered_map<TCellKey, std::vector<Integer>, TCellKeyHash> grid;
  for (Integer c = 0; c < corners && gridUsable; ++c) {
    TCellKey key;
    if (!cellOf(positions[c], key))
      gridUsable = false;
    else
      grid[key].push_back(c);
  }
  std::vector<Integer> candidates;
  for (Integer v = 0; v < AVertices.Length(); ++v) {
    const fmx::TPoint3D p = AVertices.Vertices(v);
    TCellKey key;
    fmx::TPoint3D n;
    if (gridUsable && cellOf(p, key)) {
      candidates.clear();
      for (Int64 dx = -1; dx <= 1; ++dx)
        for (Int64 dy = -1; dy <= 1; ++dy)
          for (Int64 dz = -1; dz <= 1; ++dz) {
            const auto it = grid.find({key.X + dx, key.Y + dy, key.Z + dz});
            if (it != grid.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
          }
      // Sorting restores triangle and corner order, so the float sums are the same as those of the
      // full search.
      std::sort(candidates.begin(), candidates.end());
      for (Integer c : candidates)
        if (positions[c].Distance(p) <= AWeld) n += AFaceNormals[static_cast<std::size_t>(c / 3)];
    } else if (AWeld >= 0) {
      // The fallback tests every corner for every vertex, which costs corners times vertices
      // distance checks.
      for (Integer c = 0; c < corners; ++c)
        if (positions[c].Distance(p) <= AWeld) n += AFaceNormals[static_cast<std::size_t>(c / 3)];
    }
    // Each vertex gets the normalised sum of the face normals of every triangle that has a corner
    // within AWeld of it.
    AVertices.SetNormals(v, n.Normalize());
  }
}

}  // namespace

// A new mesh has no box yet. The flag makes the first GetBoundingBox compute it.
TMeshDef::TMeshDef(TCustomDef* AOwner) : TCustomMeshDef(AOwner) { SetBoundingBoxUpdateNeeded(true); }

// Releases this mesh's hierarchy and that of its sub-meshes, while the children still exist.
TMeshDef::~TMeshDef() { ReleaseBVH(); }

fmx::TPoint3D TMeshDef::GetNormalVectorFromPoints(const fmx::TPoint3D& A, const fmx::TPoint3D& B,
                                                  const fmx::TPoint3D& C) {
  // The cross product of the two edges from A, normalised. Its direction follows the order of A, B
  // and C.
  return (B - A).CrossProduct(C - A).Normalize();
}

void TMeshDef::UpdateRenderByVertexGroups() {
  // Only direct children are checked. The flag is recomputed from scratch on every add or remove.
  bool groups = false;
  if (const rtl::TObjectList<TTransformDef>* children = Children())
    for (const TTransformDef* child : *children)
      if (dynamic_cast<const TVertexGroupDef*>(child)) groups = true;
  FRenderByVertexGroups = groups;
}

void TMeshDef::AddMesh(TMeshDef* AMesh) {
  AddChild(AMesh);
  UpdateRenderByVertexGroups();
}

void TMeshDef::RemoveMesh(TMeshDef* AMesh) {
  RemoveChild(AMesh);
  UpdateRenderByVertexGroups();
}

TMeshDef* TMeshDef::FindMeshById(const std::string& AName, bool AThrowException) const {
  // Any child node of that Id is found first. A non-mesh node then raises when asked to, or gives
  // null.
  TTransformDef* found = FindChildById(AName, AThrowException);
  if (!found) return nullptr;
  if (auto* mesh = dynamic_cast<TMeshDef*>(found)) return mesh;
  if (AThrowException)
    throw rtl::Exception(Fmt("transform with id \"%s\" found, but not a mesh node", {AName}));
  return nullptr;
}

void TMeshDef::SetIsStaticAccessor(bool AValue) {
  // The change is passed on to every direct sub-mesh, which passes it on to its own.
  TCustomMeshDef::SetIsStaticAccessor(AValue);
  ForEachSubMesh(*this, [&](TMeshDef& AMesh) { AMesh.SetIsStaticAccessor(AValue); });
}

Int64 TMeshDef::GetSize() const {
  Int64 size = TCustomMeshDef::GetSize();
  // An estimate that includes the whole child tree.
  if (const rtl::TObjectList<TTransformDef>* children = Children()) {
    size += static_cast<Int64>(sizeof(*children));
    for (const TTransformDef* child : *children) size += child->GetSize();
  }
  return size;
}

void TMeshDef::ApplyToMeshData(fmx::TMeshData* AData) {
  // Needs an own vertex buffer. A linked or empty mesh changes nothing in AData.
  if (!AData || !OwnVertexBuffer()) return;
  DirtyHackApplyMeshDataBuffers(AData, VertexSource(), IndexSource());
  const fmx::TIndexBuffer* indices = IndexSource();
  fmx::TVertexBuffer* target = AData->VertexBuffer();
  // Without indices, or with an empty target buffer, only the vertex buffer is applied.
  if (!indices || target->Size() == 0) return;
  AData->IndexBuffer()->Assign(indices);
  if (target->Length() == 0) return;
  // A buffer without normals has nowhere to put them.
  if (target->HasComponent(fmx::TVertexFormat::Normal) && IsZeroPoint3D(target->Normals(0), 1E-7f))
    AData->CalcFaceNormals(true);
  // The same test on the first tangent decides whether tangents and binormals are computed.
  if (IsZeroPoint3D(target->Tangents(0), 1E-7f)) CalcTangentBinormals(AData);
}

void TMeshDef::ApplyFromMeshData(const fmx::TMeshData* AData) {
  if (!AData) return;
  SetVertices(AData->VertexBuffer());
  SetIndices(AData->IndexBuffer());
  // The box is recomputed at once from the new vertices.
  BoundingBoxChanged();
}

void TMeshDef::ApplyToMeshDef(TMeshDef* ADef, TCopyVertexOptions AOptions) {
  if (!ADef) return;
  // The target's hierarchy and vertex index map no longer fit the copied vertices, so both are
  // dropped first.
  if (ADef->BVH()) ADef->ReleaseBVH();
  ADef->VertexIndexMap().Clear();
  ADef->SetVertices(OwnVertexBuffer());
  ADef->SetIndices(OwnIndexBuffer());
  if (fmx::TVertexBuffer* vertices = ADef->OwnVertexBuffer()) {
    for (Integer i = 0; i < vertices->Length(); ++i) {
      fmx::TPoint3D p = vertices->Vertices(i);
      // Swaps run in a fixed order. For example (1, 2, 3) with ExchangeYZ and ExchangeXZ becomes
      // (1, 3, 2) and then (2, 3, 1). Only positions are swapped, not normals.
      if (AOptions.Contains(TCopyVertexOption::ExchangeYZ)) std::swap(p.Y, p.Z);
      if (AOptions.Contains(TCopyVertexOption::ExchangeYX)) std::swap(p.Y, p.X);
      if (AOptions.Contains(TCopyVertexOption::ExchangeXZ)) std::swap(p.X, p.Z);
      vertices->SetVertices(i, p);
    }
  }
  // The target's GPU buffer is rebuilt for the new data.
  ADef->UpdateMeshBuffer();
}

void TMeshDef::CalcTextureCoordinates() {
  // An empty buffer gives a stop index of -1, so the loop below does nothing.
  if (const fmx::TVertexBuffer* vertices = OwnVertexBuffer()) CalcTextureCoordinates(0, vertices->Length() - 1);
}

void TMeshDef::CalcTextureCoordinates(Integer AStartIdx, Integer AStopIdx) {
  if (fmx::TVertexBuffer* vertices = OwnVertexBuffer())
    CalcTextureCoordinates(vertices, GetBoundingBox(), AStartIdx, AStopIdx);
}

void TMeshDef::CalcTextureCoordinates(fmx::TVertexBuffer* AVertexBuffer, const fmx::TBoundingBox& ABoundingBox,
                                      Integer AStartIdx, Integer AStopIdx) {
  // A buffer without texture coordinates has nothing to fill.
  if (!AVertexBuffer || !AVertexBuffer->HasComponent(fmx::TVertexFormat::TexCoord0)) return;
  // Spherical mapping around the box centre.
  const fmx::TPoint3D centre = ABoundingBox.CenterPoint();
  const double pi = 3.14159265358979323846;
  for (Integer i = AStartIdx; i <= AStopIdx; ++i) {
    // u and v come from the arcsine of the direction's X and Y, mapped from minus a half pi to a
    // half pi onto 0 to 1. For example a direction with X = 1 gives u = 1, and X = 0 gives 0.5.
    const fmx::TPoint3D d = (AVertexBuffer->Vertices(i) - centre).Normalize();
    AVertexBuffer->SetTexCoord0(i, {static_cast<Single>(std::asin(d.X) / pi + 0.5),
                                    static_cast<Single>(std::asin(d.Y) / pi + 0.5)});
  }
}

void TMeshDef::CalcFaceNormals(bool PropagateFaceNormalsToVertices, bool ASubMeshes) {
  // Sub-meshes are done first, each with its own sub-meshes.
  if (ASubMeshes)
    ForEachSubMesh(*this, [&](TMeshDef& AMesh) { AMesh.CalcFaceNormals(PropagateFaceNormalsToVertices, true); });
  fmx::TVertexBuffer* vertices = OwnVertexBuffer();
  const fmx::TIndexBuffer* indices = OwnIndexBuffer();
  if (!vertices || !indices) return;
  std::vector<fmx::TPoint3D>& normals = FaceNormalsRef();
  // One face normal per whole triangle. Trailing indices that do not fill a triangle are ignored.
  normals.assign(static_cast<std::size_t>(indices->Length() / 3), fmx::TPoint3D());
  // Normals are only written to the vertices when the buffer has a normal component.
  const bool propagate = PropagateFaceNormalsToVertices && vertices->HasComponent(fmx::TVertexFormat::Normal);
  for (Integer k = 0; 3 * k + 2 < indices->Length(); ++k) {
    const Integer i0 = indices->Indices(3 * k), i1 = indices->Indices(3 * k + 1), i2 = indices->Indices(3 * k + 2);
    const fmx::TPoint3D p0 = vertices->Vertices(i0), p1 = vertices->Vertices(i1), p2 = vertices->Vertices(i2);
    // The normal is the cross product of p1 - p0 and p1 - p2, normalised.
    const fmx::TPoint3D n = (p1 - p0).CrossProduct(p1 - p2).Normalize();
    normals[static_cast<std::size_t>(k)] = n;
    if (propagate) {
      // A vertex shared by several triangles keeps the normal of the last one it belongs to.
      vertices->SetNormals(i0, n);
      vertices->SetNormals(i1, n);
      vertices->SetNormals(i2, n);
    }
  }
}

void TMeshDef::CalcSmoothNormals(TMeshDefCalculateNormalMethod Method, Single WeldEpsilon, bool ASubMeshes) {
  if (ASubMeshes)
    ForEachSubMesh(*this, [&](TMeshDef& AMesh) { AMesh.CalcSmoothNormals(Method, WeldEpsilon, true); });
  fmx::TVertexBuffer* vertices = OwnVertexBuffer();
  const fmx::TIndexBuffer* indices = OwnIndexBuffer();
  if (!vertices || !indices) return;
  // Face normals are refreshed first, for this mesh and its sub-meshes.
  CalcFaceNormals(false, true);
  if (!vertices->HasComponent(fmx::TVertexFormat::Normal)) return;
  const std::vector<fmx::TPoint3D>& faces = FaceNormals();
  const Integer triangles = static_cast<Integer>(faces.size());
  switch (Method) {
    case TMeshDefCalculateNormalMethod::cnmDefault:
      // The default method welds by position, so corners of different vertices at the same place
      // share one normal.
      WeldSmoothNormals(*vertices, *indices, faces, WeldEpsilon);
      return;
    case TMeshDefCalculateNormalMethod::cnmFastest: {
      // The fastest method sums the face normals per vertex index only, with no welding.
      std::vector<fmx::TPoint3D> sums(static_cast<std::size_t>(vertices->Length()));
      for (Integer k = 0; k < triangles; ++k)
        for (Integer c = 0; c < 3; ++c) {
          const Integer index = indices->Indices(3 * k + c);
          if (index < 0 || index >= vertices->Length()) vertices->Vertices(index);  // raises the range error
          sums[static_cast<std::size_t>(index)] += faces[static_cast<std::size_t>(k)];
        }
      for (Integer v = 0; v < vertices->Length(); ++v)
        vertices->SetNormals(v, sums[static_cast<std::size_t>(v)].Normalize());
      return;
    }
    default: {
      std::vector<fmx::TPoint3D> sums(static_cast<std::size_t>(vertices->Length()));
      // Any other method groups faces by vertex and by normal rounded to 1 / WeldEpsilon, and
      // counts each group once. A weld epsilon of 0 or below groups by 1 / 10000.
      const Single scale = WeldEpsilon > 0 ? 1 / WeldEpsilon : 10000.0f;
      std::unordered_map<TMeshDefVertexSmoothNormalInfo, std::size_t, TSmoothKeyHash> keys;
      std::vector<std::pair<TMeshDefVertexSmoothNormalInfo, fmx::TPoint3D>> entries;
      keys.reserve(static_cast<std::size_t>(triangles) * 3);
      entries.reserve(static_cast<std::size_t>(triangles) * 3);
      for (Integer k = 0; k < triangles; ++k) {
        const fmx::TPoint3D n = faces[static_cast<std::size_t>(k)];
        for (Integer c = 0; c < 3; ++c) {
          const Integer index = indices->Indices(3 * k + c);
          if (index < 0 || index >= vertices->Length()) vertices->Vertices(index);  // raises the range error
          const TMeshDefVertexSmoothNormalInfo key{index, RoundScaled(n.X, scale), RoundScaled(n.Y, scale),
                                                   RoundScaled(n.Z, scale)};
          const auto [it, added] = keys.try_emplace(key, entries.size());
          if (added)
            entries.emplace_back(key, n);
          else
            entries[it->second].second += n;
        }
      }
      // Each group adds one unit vector. For example a vertex on two coplanar triangles with
      // normal (0, 0, 1) and one with (1, 0, 0) gets (0.707, 0, 0.707) instead of a 2 to 1
      // weighting.
      for (const auto& [key, sum] : entries) sums[static_cast<std::size_t>(key.VertexId)] += sum.Normalize();
      for (Integer v = 0; v < vertices->Length(); ++v)
        vertices->SetNormals(v, sums[static_cast<std::size_t>(v)].Normalize());
      return;
    }
  }
}

void TMeshDef::CalcTangentBinormals(fmx::TVertexBuffer* AVertexBuffer, const fmx::TIndexBuffer* AIndexBuffer) {
  using fmx::TVertexFormat;
  if (!AVertexBuffer || !AIndexBuffer) return;
  // All three direction components must be present, or nothing is written.
  if (!AVertexBuffer->HasComponent(TVertexFormat::Normal) || !AVertexBuffer->HasComponent(TVertexFormat::Tangent) ||
      !AVertexBuffer->HasComponent(TVertexFormat::BiNormal))
    return;
  for (Integer k = 0; k < AIndexBuffer->Length() / 3; ++k) {
    const Integer i0 = AIndexBuffer->Indices(3 * k), i1 = AIndexBuffer->Indices(3 * k + 1),
                  i2 = AIndexBuffer->Indices(3 * k + 2);
    const fmx::TPoint3D p0 = AVertexBuffer->Vertices(i0), p1 = AVertexBuffer->Vertices(i1),
                        p2 = AVertexBuffer->Vertices(i2);
    const fmx::TPointF uv0 = AVertexBuffer->TexCoord0(i0), uv1 = AVertexBuffer->TexCoord0(i1),
                       uv2 = AVertexBuffer->TexCoord0(i2);
    const fmx::TPoint3D e1 = p1 - p0, e2 = p2 - p0;
    const fmx::TPointF d1 = uv1 - uv0, d2 = uv2 - uv0;
    // For edges (1, 0, 0) and (0, 1, 0) with texture steps (1, 0) and (0, 1), det is 1, the
    // tangent is (1, 0, 0) and the binormal is (0, 1, 0).
    const Single det = d1.X * d2.Y - d1.Y * d2.X;
    // A triangle whose texture coordinates are degenerate gives zero tangents instead of dividing
    // by zero.
    const Single r = det != 0 ? 1 / det : 0;
    const fmx::TPoint3D t = (e1 * d2.Y - e2 * d1.Y) * r;
    const fmx::TPoint3D b = (e2 * d1.X - e1 * d2.X) * r;
    // The values are not averaged. A vertex keeps the tangents of the last triangle it belongs to.
    for (Integer index : {i0, i1, i2}) {
      AVertexBuffer->SetTangents(index, t);
      AVertexBuffer->SetBiNormals(index, b);
    }
  }
}

void TMeshDef::CalcTangentBinormals(bool ASubMeshes) {
  // Sub-meshes are done first, then this mesh's own buffers.
  if (ASubMeshes) ForEachSubMesh(*this, [&](TMeshDef& AMesh) { AMesh.CalcTangentBinormals(true); });
  CalcTangentBinormals(OwnVertexBuffer(), OwnIndexBuffer());
}

void TMeshDef::CalcTangentBinormals(fmx::TMeshData* AData) {
  if (AData) CalcTangentBinormals(AData->VertexBuffer(), AData->IndexBuffer());
}

fmx::TBoundingBox TMeshDef::GetCombinedBoundingBox() {
  fmx::TBoundingBox box = GetBoundingBox();
  ForEachSubMesh(*this, [&](TMeshDef& AMesh) {
    const fmx::TBoundingBox sub = AMesh.GetCombinedBoundingBox();
    // An empty box of this node is replaced by the sub-mesh's box. Otherwise the two are joined.
    box = box.IsEmpty(0.0001f) ? sub : box.Union(sub);
  });
  return box;
}

void TMeshDef::AcquireBVH() {
  // Sub-meshes get their hierarchies first.
  ForEachSubMesh(*this, [](TMeshDef& AMesh) { AMesh.AcquireBVH(); });
  if (FBVH) return;
  // Built in the mesh's local space, with the identity matrix.
  FBVH = std::make_unique<TBVHGeometry>(VertexSource(), IndexSource(), fmx::TMatrix3D::Identity());
  AccelerateBVHGeometry(FBVH.get());
}

void TMeshDef::UpdateBVH() {
  // The geometry is rebuilt from the current buffers, octree and all.
  if (FBVH) {
    FreeBVHAccelerator(FBVH.get());
    FBVH.reset();
  }
  // AcquireBVH also walks the sub-meshes, but keeps hierarchies they already have.
  AcquireBVH();
}

void TMeshDef::ReleaseBVH() {
  // Releases the sub-meshes' hierarchies first, then this mesh's.
  ForEachSubMesh(*this, [](TMeshDef& AMesh) { AMesh.ReleaseBVH(); });
  if (!FBVH) return;
  FreeBVHAccelerator(FBVH.get());
  FBVH.reset();
}

bool TMeshDef::RayCastIntersect(const fmx::TPoint3D& ARayPos, const fmx::TPoint3D& ARayDir,
                                const fmx::TMatrix3D& AMeshMatrix, const fmx::TMatrix3D& AAbsoluteMatrix,
                                fmx::TPoint3D& AIntersection, fmx::TPoint3D& ANormal) {
  const fmx::TMatrix3D inverse = AMeshMatrix.Inverse();
  // The ray is moved into the mesh's local space through the inverse of AMeshMatrix.
  const fmx::TPoint3D origin = TransformPoint(ARayPos, inverse);
  const fmx::TPoint3D direction = TransformDirection(ARayDir, inverse).Normalize();
  AIntersection = fmx::TPoint3D();
  ANormal = fmx::TPoint3D();
  const fmx::TVertexBuffer* vertices = VertexSource();
  const fmx::TIndexBuffer* indices = IndexSource();
  // A mesh without geometry reports no hit, with both outputs left at zero.
  if (!vertices || !indices || vertices->Size() == 0 || indices->Size() == 0) return false;
  // Normals go through the inverse transpose of both matrices, so they stay perpendicular after
  // non-uniform scaling.
  const fmx::TMatrix3D normalMatrix = NormalMatrix(AMeshMatrix) * NormalMatrix(AAbsoluteMatrix);
  const auto take = [&](const TRaycastResult& AResult) {
    // The hit point goes back through AMeshMatrix and then AAbsoluteMatrix.
    AIntersection = TransformPoint(AResult.Point * AMeshMatrix, AAbsoluteMatrix);
    ANormal = TransformDirection(AResult.Normal, normalMatrix).Normalize();
  };
  TRaycastData ray;
  ray.Set(origin, direction, 1000);
  // When a hierarchy exists, its answer is final, hit or miss.
  if (FBVH) {
    TRaycastResult result;
    FBVH->Raycast(ray, result);
    take(result);
    return result.Hit;
  }
  TRaycastResult boxHit;
  // A miss of the bounding box ends the test before any triangle is tried.
  if (!TAABB::FromBoundingBox(GetBoundingBox()).Raycast(ray, boxHit)) return false;
  bool hit = false;
  Single best = 100000;
  const Integer count = vertices->Length();
  for (Integer k = 0; k < indices->Length() / 3; ++k) {
    const Integer i0 = indices->Indices(3 * k), i1 = indices->Indices(3 * k + 1), i2 = indices->Indices(3 * k + 2);
    // Triangles with an index outside the vertex buffer are skipped and do not raise.
    if (i0 < 0 || i1 < 0 || i2 < 0 || i0 >= count || i1 >= count || i2 >= count) continue;
    const TTriangle triangle =
        TTriangle::Create(vertices->Vertices(i2), vertices->Vertices(i1), vertices->Vertices(i0));
    TRaycastResult result;
    // Only hits in front of the ray and nearer than the best so far are taken. Hits at a distance
    // of 100000 or more are never taken.
    if (!triangle.Raycast(ray, &result) || result.T < 0 || !(result.T < best)) continue;
    best = result.T;
    take(result);
    hit = true;
  }
  return hit;
}

void TMeshDef::AddPolygon(const TPolygon& APoly) {
  if (APoly.size() < 3) throw rtl::Exception("invalid polygon length - at least 3 vertices needed");
  AddPolygon(APoly, TPolygon(), T3DPolygon());
}

void TMeshDef::AddPolygon(const T3DPolygon& APoly) {
  if (APoly.size() < 3) throw rtl::Exception("invalid polygon length - at least 3 vertices needed");
  AddPolygon(APoly, TPolygon(), T3DPolygon());
}

void TMeshDef::AddPolygon(const TPolygon& APoly, const TPolygon& ATexCoords, const T3DPolygon& ANormals) {
  T3DPolygon points;
  points.reserve(APoly.size());
  for (const fmx::TPointF& p : APoly) points.push_back({p.X, p.Y, 0});
  // 2D points are placed at Z = 0.
  AddPolygon(points, ATexCoords, ANormals);
}

void TMeshDef::AddPolygon(const T3DPolygon& APoly, const TPolygon& ATexCoords, const T3DPolygon& ANormals) {
  using fmx::TVertexFormat;
  const std::size_t n = APoly.size();
  if (n < 3) throw rtl::Exception("invalid polygon length - at least 3 vertices needed");
  // Empty texture coordinates or normals mean none. Given ones must match the point count exactly.
  if (!ATexCoords.empty() && ATexCoords.size() != n)
    throw rtl::Exception(
        "invalid polygon texture coordinates length - number of texture coordinates not equal to number of vertices");
  if (!ANormals.empty() && ANormals.size() != n)
    throw rtl::Exception("invalid polygon normals length - number of normals not equal to number of vertices");
  fmx::TVertexBuffer* vertices = OwnVertexBuffer();
  const fmx::TVertexFormats format = vertices ? vertices->Format() : VertexFormat();
  // The format check comes before any buffer is touched, so a refused polygon changes nothing.
  if (!ATexCoords.empty() && !format.Contains(TVertexFormat::TexCoord0))
    throw rtl::EArgumentException("vertex buffer has no TexCoord0 component");
  if (!ANormals.empty() && !format.Contains(TVertexFormat::Normal))
    throw rtl::EArgumentException("vertex buffer has no Normal component");
  // A fan of n points gives n - 2 triangles with unshared vertices, 3n - 6 in all. For example a
  // pentagon adds 9 vertices and 9 indices.
  const Integer added = 3 * static_cast<Integer>(n) - 6;
  const Integer v0 = vertices ? vertices->Length() : 0;
  const fmx::TIndexBuffer* existing = OwnIndexBuffer();
  const fmx::TIndexFormat indexFormat = existing ? existing->Format() : IndexFormat();
  // The highest new index must fit 16 bits. For example with 65530 vertices, a pentagon would
  // reach 65538 and is refused.
  if (indexFormat == fmx::TIndexFormat::UInt16 && Int64{v0} + added - 1 > 0xFFFF)
    throw rtl::EArgumentOutOfRangeException("polygon vertices beyond the 16-bit index range");
  if (!vertices) {
    CreateVertexSource(VertexFormat());
    vertices = OwnVertexBuffer();
  }
  if (!OwnIndexBuffer()) CreateIndexSource(IndexFormat());
  fmx::TIndexBuffer* indices = OwnIndexBuffer();
  const Integer i0 = indices->Length();
  vertices->SetLength(v0 + added);
  indices->SetLength(i0 + added);
  const bool hasNormals = vertices->HasComponent(TVertexFormat::Normal);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const Integer v = v0 + 3 * static_cast<Integer>(i - 1);
    // Triangle i uses corners 0, i and i + 1. For a pentagon that gives (0, 1, 2), (0, 2, 3) and
    // (0, 3, 4).
    const std::size_t corner[3] = {0, i, i + 1};
    for (Integer c = 0; c < 3; ++c) {
      vertices->SetVertices(v + c, APoly[corner[c]]);
      if (!ATexCoords.empty()) vertices->SetTexCoord0(v + c, ATexCoords[corner[c]]);
      if (!ANormals.empty()) vertices->SetNormals(v + c, ANormals[corner[c]]);
      indices->SetIndices(i0 + 3 * static_cast<Integer>(i - 1) + c, v + c);
    }
    // Without given normals, each triangle's three vertices get its face normal.
    if (ANormals.empty() && hasNormals) {
      const fmx::TPoint3D normal =
          GetNormalVectorFromPoints(vertices->Vertices(v), vertices->Vertices(v + 1), vertices->Vertices(v + 2));
      for (Integer c = 0; c < 3; ++c) vertices->SetNormals(v + c, normal);
    }
  }
  // Without given coordinates, spherical coordinates are computed for the new vertices from the
  // current bounding box.
  if (ATexCoords.empty()) CalcTextureCoordinates(v0, vertices->Length() - 1);
}

void TMeshDef::ApplyTransformationMatrixToVertices(const fmx::TMatrix3D& ATransform, bool AModfiyVertices) {
  using fmx::TVertexFormat;
  // A zero transform is treated as the identity, so the bake does not collapse every vertex to the
  // origin.
  if (IsZeroMatrix3D(Transform())) SetTransform(fmx::TMatrix3D::Identity());
  const fmx::TMatrix3D local = Transform() * ATransform;
  // Without modifying vertices only the node's transform changes.
  if (!AModfiyVertices) {
    SetTransform(local);
    return;
  }
  // Sub-meshes bake the same combined matrix into their own vertices.
  ForEachSubMesh(*this, [&](TMeshDef& AMesh) { AMesh.ApplyTransformationMatrixToVertices(local, true); });
  fmx::TVertexBuffer* vertices = OwnVertexBuffer();
  if (vertices && vertices->Length() > 0) {
    // Normals, tangents and binormals are directions: they turn with the matrix but are
    // not moved, and normals stay perpendicular to their faces under non-uniform scales.
    const fmx::TMatrix3D normalMatrix = NormalMatrix(local);
    const fmx::TMatrix3D linear = LinearPart(local);
    const bool normals = vertices->HasComponent(TVertexFormat::Normal);
    const bool tangents = vertices->HasComponent(TVertexFormat::Tangent);
    const bool binormals = vertices->HasComponent(TVertexFormat::BiNormal);
    for (Integer i = 0; i < vertices->Length(); ++i) {
      // Positions move with the full matrix.
      vertices->SetVertices(i, TransformPoint(vertices->Vertices(i), local));
      if (normals) vertices->SetNormals(i, TransformDirection(vertices->Normals(i), normalMatrix).Normalize());
      if (tangents) vertices->SetTangents(i, TransformDirection(vertices->Tangents(i), linear).Normalize());
      if (binormals) vertices->SetBiNormals(i, TransformDirection(vertices->BiNormals(i), linear).Normalize());
    }
  }
  // The transform is now in the vertices, so the node's own transform becomes the identity and the
  // box is marked stale.
  SetTransform(fmx::TMatrix3D::Identity());
  SetBoundingBoxUpdateNeeded(true);
}

void TMeshDef::MoveVerticesToPivot() {
  const fmx::TPoint3D centre = GetCombinedBoundingBox().CenterPoint();
  // Moves the vertices so that the combined box is centred on the origin. The node's own transform
  // is baked in as well.
  ApplyTransformationMatrixToVertices(fmx::TMatrix3D::CreateTranslation(-centre), true);
}

void TMeshDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomMeshDef::FromJSON(AModel, AValue);
  // "Meshes" is read as further child nodes, alongside any "Children" read by the base.
  if (const TJSONValue* meshes = AValue ? AValue->GetValue("Meshes") : nullptr)
    ReadChildNodes(AModel, meshes->AsKindOf<TJSONArray>());
  // The flag is recomputed after all children are in place.
  UpdateRenderByVertexGroups();
}

// --- Vertex groups and instances -----------------------------------------------------------------

TVertexGroupDef::TVertexGroupDef(TCustomDef* AOwner) : TMeshDef(AOwner) {
  const auto* mesh = dynamic_cast<const TCustomMeshDef*>(AOwner);
  // A group holds only indices, in its owning mesh's index format, or in 32-bit when it has no
  // mesh owner.
  CreateIndexSource(mesh ? mesh->IndexFormat() : fmx::TIndexFormat::UInt32);
}

fmx::TVertexBuffer* TVertexGroupDef::GetVertexSource() const {
  // A group shares its owner's vertices and has none of its own.
  TCustomDef* owner = GetOwnerRef();
  if (!owner) return nullptr;
  auto* mesh = dynamic_cast<TCustomMeshDef*>(owner);
  // An owner that is not a mesh raises an invalid-cast error.
  if (!mesh) rtl::RaiseInvalidCast(owner, "TCustomMeshDef");
  return mesh->VertexSource();
}

void TVertexGroupDef::ApplyToMeshData(fmx::TMeshData* AData) {
  // Only the group's indices are applied. The vertex buffer is left to the owning mesh.
  if (AData) DirtyHackApplyMeshDataBuffers(AData, nullptr, IndexSource());
}

void TVertexGroupDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  // The base read skips vertex-less content for a group and does not raise for its index count.
  TMeshDef::FromJSON(AModel, AValue);
  // Unlike the mesh default, a missing "IndexFormat" here is read as ordinal 0.
  SetIndexFormatField(ReadIndexFormat(ReadJSONInteger(AValue, "IndexFormat", 0)));
  const Integer count = ReadJSONInteger(AValue, "IndexCount", 0);
  // The group's own indices are read after the format is set.
  if (count > 0) ReadIndexStream(AValue, count);
}

TOwned<TJSONObject> TMeshInstanceDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // "MeshRef" is written, but FromJSON does not read it back.
  if (FMeshRef) obj->AddPair("MeshRef", FMeshRef->Id());
  obj->AddPair("Position", Point3DToStr(FPosition, ' '));
  obj->AddPair("Scale", Point3DToStr(FScale, ' '));
  obj->AddPair("RotationAngle", Point3DToStr(FRotationAngle, ' '));
  obj->AddPair("RotationCenter", Point3DToStr(FRotationCenter, ' '));
  return obj;
}

void TMeshInstanceDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  // Missing members become zero points. Scale included, so a read instance without "Scale" has
  // zero scale.
  FPosition = ReadJSONPoint3D(AValue, "Position", fmx::TPoint3D());
  FScale = ReadJSONPoint3D(AValue, "Scale", fmx::TPoint3D());
  FRotationAngle = ReadJSONPoint3D(AValue, "RotationAngle", fmx::TPoint3D());
  FRotationCenter = ReadJSONPoint3D(AValue, "RotationCenter", fmx::TPoint3D());
}

// --- Vertex cache --------------------------------------------------------------------------------

UInt64 StringHash64(const std::string& S) {
  // Each UTF-16 unit, with ASCII capitals lowered, is mixed in by XOR and a shift, so case does
  // not matter. For example "Ab" and "aB" hash alike.
  UInt64 h = 0;
  for (char16_t unit : rtl::Utf8ToUtf16(S)) {
    UInt64 c = unit;
    if (c >= 'A' && c <= 'Z') c |= 0x20;
    h ^= c;
    h = (h << 5) | (h >> 27);
  }
  return h;
}

UInt64 TVertexID::GetHash() const {
  std::string textures, colors;
  // Only as many sets as the cache has are hashed, even if Count says more.
  for (int i = 0; i < std::min<int>(Textures.Count, TVertexCache::TextureSets); ++i)
    textures += std::to_string(Textures.Indices[static_cast<std::size_t>(i)]) + ";";
  for (int i = 0; i < std::min<int>(Colors.Count, TVertexCache::ColorSets); ++i)
    colors += std::to_string(Colors.Indices[static_cast<std::size_t>(i)]) + ";";
  // Builds text and hashes it. For example position 3, normal 1, binormal -1, tangent -1, smooth
  // group 0 and one texture index 7 give "3;1;-1;-1;0;7;".
  return StringHash64(
      Fmt("%d;%d;%d;%d;%d;%s%s", {Position, Normal, Binormal, Tangent, SmoothGroup, textures, colors}));
}

TVertexCache::TVertexCache(Cardinal ADefaultCapacity) : FIndexMap(static_cast<Integer>(ADefaultCapacity)) {
  const auto capacity = static_cast<Integer>(ADefaultCapacity);
  // Every source list, the built lists and the vertex map start with room for ADefaultCapacity
  // entries.
  for (auto* list : {&FPositionSource, &FNormalSource, &FBiNormalSource, &FTangentSource}) list->SetCapacity(capacity);
  for (auto& list : FTextureSource) list.SetCapacity(capacity);
  for (auto& list : FColorSource) list.SetCapacity(capacity);
  FVertexMap.reserve(ADefaultCapacity);
  FVertices.SetCapacity(capacity);
  FIndices.SetCapacity(capacity);
  FPointIndices.SetCapacity(capacity);
}

TVertexCache::~TVertexCache() { FDestroyed = true; }

void TVertexCache::ClearFlags() {
  FNormalsAvailable = false;
  FTangentsAvailable = false;
  FBinormalsAvailable = false;
  FTexCoordsAvailable = false;
  FTexCoordsST = false;
}

void TVertexCache::ClearBuffers() {
  // Source data and maps go, while the built vertex and index lists stay.
  ClearFlags();
  for (auto* list : {&FPositionSource, &FNormalSource, &FBiNormalSource, &FTangentSource}) list->Clear();
  for (auto& list : FTextureSource) list.Clear();
  for (auto& list : FColorSource) list.Clear();
  ClearMaps();
}

void TVertexCache::ClearAll() {
  // Drops everything, built lists included.
  ClearBuffers();
  FVertices.Clear();
  FIndices.Clear();
}

void TVertexCache::ClearMaps() {
  FIndexMap.Clear();
  FVertexMap.clear();
  FVertexHashes.clear();
}

void TVertexCache::ClearVirtualData() {
  // Keeps the source lists and drops only maps, flags and built results, so the same sources can
  // be built again.
  ClearMaps();
  ClearFlags();
  FVertices.Clear();
  FIndices.Clear();
}

// Hooks for subclasses. The defaults make nothing.
void TVertexCache::DoOnCreateSubMesh(TMeshDef*, TMeshDef*) {}

TMaterialDef* TVertexCache::DoOnCreateDefaultMaterial(TMeshDef*) { return nullptr; }

TMaterialRefDef* TVertexCache::DoOnCreateMaterialRef(TMeshDef* AMesh, TMaterialDef* AMaterial) {
  // By default reuses the mesh's existing reference when both are given.
  return AMesh && AMaterial ? AMesh->Material() : nullptr;
}

namespace {

fmx::TPoint3D PointOf(const std::vector<Single>& AValues) {
  // Only the first three values are used. Fewer than three raise.
  if (AValues.size() < 3) throw rtl::EArgumentOutOfRangeException("three values expected for a point");
  return {AValues[0], AValues[1], AValues[2]};
}

void FillPoints(rtl::TList<fmx::TPoint3D>& AList, const std::vector<Single>& AValues) {
  // Replaces the list's contents with one point per triple of values.
  AList.Clear();
  for (const fmx::TPoint3D& p : SingleArrayToPoint3DArray(AValues)) AList.Add(p);
}

}  // namespace

Integer TVertexCache::AddPositionSource(const std::vector<Single>& ASource) {
  // Each add returns the new entry's index, which TVertexID entries later refer to.
  return FPositionSource.Add(PointOf(ASource));
}
Integer TVertexCache::AddPositionSource(const fmx::TPoint3D& ASource) { return FPositionSource.Add(ASource); }
Integer TVertexCache::AddNormalSource(const std::vector<Single>& ASource) {
  return FNormalSource.Add(PointOf(ASource));
}
Integer TVertexCache::AddNormalSource(const fmx::TPoint3D& ASource) { return FNormalSource.Add(ASource); }
Integer TVertexCache::AddBinormalSource(const std::vector<Single>& ASource) {
  return FBiNormalSource.Add(PointOf(ASource));
}
Integer TVertexCache::AddBinormalSource(const fmx::TPoint3D& ASource) { return FBiNormalSource.Add(ASource); }
Integer TVertexCache::AddTangentSource(const std::vector<Single>& ASource) {
  return FTangentSource.Add(PointOf(ASource));
}
Integer TVertexCache::AddTangentSource(const fmx::TPoint3D& ASource) { return FTangentSource.Add(ASource); }

Integer TVertexCache::AddTangentSource(const std::vector<fmx::TVector3D>& ASource) {
  Integer last = -1;
  // The W part of each vector is dropped. The index of the last one added is returned, or -1 for
  // an empty input.
  for (const fmx::TVector3D& v : ASource) last = FTangentSource.Add(v.ToPoint3D());
  return last;
}

Integer TVertexCache::AddTextureSource(Integer AIndex, const std::vector<Single>& ASource, bool AConvertToUV) {
  if (ASource.size() < 2) throw rtl::EArgumentOutOfRangeException("two values expected for a texture coordinate");
  return AddTextureSource(AIndex, fmx::TPointF{ASource[0], ASource[1]}, AConvertToUV);
}

Integer TVertexCache::AddTextureSource(Integer AIndex, const fmx::TPointF& ASource, bool AConvertToUV) {
  rtl::TList<fmx::TPointF>* list = GetTextureSourceArray(AIndex);
  if (!list) throw rtl::EArgumentOutOfRangeException(Fmt("texture set %d out of range", {AIndex}));
  // With AConvertToUV, the V coordinate is flipped. For example 0.25 becomes 0.75.
  return list->Add(AConvertToUV ? fmx::TPointF{ASource.X, 1 - ASource.Y} : ASource);
}

Integer TVertexCache::AddColorSource(Integer AIndex, const std::vector<Single>& ASource) {
  if (ASource.size() < 4) throw rtl::EArgumentOutOfRangeException("four values expected for a colour");
  return AddColorSource(AIndex, fmx::TAlphaColorF{ASource[0], ASource[1], ASource[2], ASource[3]});
}

Integer TVertexCache::AddColorSource(Integer AIndex, const fmx::TAlphaColorF& ASource) {
  rtl::TList<fmx::TAlphaColorF>* list = GetColorSourceArray(AIndex);
  if (!list) throw rtl::EArgumentOutOfRangeException(Fmt("colour set %d out of range", {AIndex}));
  return list->Add(ASource);
}

void TVertexCache::SetPositionSource(const std::vector<Single>& ASource) { FillPoints(FPositionSource, ASource); }
void TVertexCache::SetNormalSource(const std::vector<Single>& ASource) { FillPoints(FNormalSource, ASource); }
void TVertexCache::SetBiNormalSource(const std::vector<Single>& ASource) { FillPoints(FBiNormalSource, ASource); }
void TVertexCache::SetTangentSource(const std::vector<Single>& ASource) { FillPoints(FTangentSource, ASource); }

void TVertexCache::SetNormalSource(const std::vector<Single>& ASource, const fmx::TMatrix3D& ATransform) {
  // Normals are directions: the inverse transpose keeps them perpendicular to their faces.
  const fmx::TMatrix3D normalMatrix = NormalMatrix(ATransform);
  // The list is replaced, and each normal is turned by the inverse transpose and normalised.
  FNormalSource.Clear();
  for (const fmx::TPoint3D& p : SingleArrayToPoint3DArray(ASource))
    FNormalSource.Add(TransformDirection(p, normalMatrix).Normalize());
}

void TVertexCache::SetTextureSource(Integer AIndex, const std::vector<Single>& ASource, bool AConvertToUV,
                                    Integer AStride) {
  rtl::TList<fmx::TPointF>* list = GetTextureSourceArray(AIndex);
  if (!list) throw rtl::EArgumentOutOfRangeException(Fmt("texture set %d out of range", {AIndex}));
  list->Clear();
  const Int64 length = static_cast<Int64>(ASource.size());
  // Takes pairs at steps of AStride. For example nine values with a stride of 3 give the pairs at
  // 0, 3 and 6. A tenth step would pass the end and stops the loop.
  for (Int64 i = 0; i < length / 2; ++i) {
    const Int64 at = i * AStride;
    if (at < 0 || at + 1 >= length) break;  // a wide stride would read past the values
    const Single u = ASource[static_cast<std::size_t>(at)], v = ASource[static_cast<std::size_t>(at + 1)];
    list->Add(AConvertToUV ? fmx::TPointF{u, 1 - v} : fmx::TPointF{u, v});
  }
}

void TVertexCache::SetColorSource(Integer AIndex, const std::vector<Single>& ASource) {
  rtl::TList<fmx::TAlphaColorF>* list = GetColorSourceArray(AIndex);
  if (!list) throw rtl::EArgumentOutOfRangeException(Fmt("colour set %d out of range", {AIndex}));
  list->Clear();
  // Four values per colour. A trailing group of fewer than four is dropped.
  for (std::size_t i = 0; i + 3 < ASource.size(); i += 4)
    list->Add(fmx::TAlphaColorF{ASource[i], ASource[i + 1], ASource[i + 2], ASource[i + 3]});
}

rtl::TList<fmx::TPointF>* TVertexCache::GetTextureSourceArray(Integer AIndex) {
  // Valid set numbers run from 0 to TextureSets - 1. Others give null, and callers raise.
  return AIndex >= 0 && AIndex < TextureSets ? &FTextureSource[static_cast<std::size_t>(AIndex)] : nullptr;
}

rtl::TList<fmx::TAlphaColorF>* TVertexCache::GetColorSourceArray(Integer AIndex) {
  return AIndex >= 0 && AIndex < ColorSets ? &FColorSource[static_cast<std::size_t>(AIndex)] : nullptr;
}

TVertexData TVertexCache::GetVertex(const TVertexID& AVertex) const {
  // Only the position index must be valid. It is the one field that raises.
  if (AVertex.Position < 0 || AVertex.Position >= FPositionSource.Count())
    throw rtl::Exception(Fmt("invalid index for vertex position coordinate: %d < %d",
                             {AVertex.Position, FPositionSource.Count()}));
  TVertexData result;
  result.Position = FPositionSource[AVertex.Position];
  result.SmoothGroup = AVertex.SmoothGroup;
  const int textures = std::clamp<int>(AVertex.Textures.Count, 0, TextureSets);
  // A vertex without texture sets is flagged so that coordinates are computed later.
  if (AVertex.Textures.Count < 1) result.Flags.Include(TVertexDataFlag::CalcTexCoords);
  result.TexCoords.resize(static_cast<std::size_t>(textures));
  for (int i = 0; i < textures; ++i) {
    const rtl::TList<fmx::TPointF>& set = FTextureSource[static_cast<std::size_t>(i)];
    const Integer index = AVertex.Textures.Indices[static_cast<std::size_t>(i)];
    // An index outside its set leaves a zero coordinate and does not raise.
    if (index >= 0 && index < set.Count()) result.TexCoords[static_cast<std::size_t>(i)] = set[index];
  }
  // A missing or out-of-range normal leaves a zero normal and is flagged for computing.
  if (AVertex.Normal < 0 || AVertex.Normal >= FNormalSource.Count())
    result.Flags.Include(TVertexDataFlag::CalcNormals);
  else
    result.Normal = FNormalSource[AVertex.Normal];
  if (AVertex.Binormal >= 0 && FBiNormalSource.Count() > 0) result.Binormal = FBiNormalSource[AVertex.Binormal];
  // A missing tangent, or an empty tangent list, is flagged for computing.
  if (AVertex.Tangent < 0 || FTangentSource.Count() == 0)
    result.Flags.Include(TVertexDataFlag::CalcTangents);
  else
    result.Tangent = FTangentSource[AVertex.Tangent];
  const int colors = std::clamp<int>(AVertex.Colors.Count, 0, ColorSets);
  // Colours start opaque black, and an out-of-range index keeps that.
  result.Colors.assign(static_cast<std::size_t>(colors), fmx::TAlphaColorF{0, 0, 0, 1});
  for (int i = 0; i < colors; ++i) {
    const rtl::TList<fmx::TAlphaColorF>& set = FColorSource[static_cast<std::size_t>(i)];
    const Integer index = AVertex.Colors.Indices[static_cast<std::size_t>(i)];
    if (index >= 0 && index < set.Count()) result.Colors[static_cast<std::size_t>(i)] = set[index];
  }
  return result;
}

Integer TVertexCache::FindOrAddVertex(const TVertexData& AVertex, rtl::TList<TVertexData>& AVertices) {
  const UInt64 hash = AVertex.GetHash();
  // Vertices are bucketed by hash. Within a bucket Equals decides, so an equal vertex is shared
  // rather than added again.
  std::vector<Integer>& candidates = FVertexHashes[hash];
  for (Integer index : candidates)
    if (index >= 0 && index < AVertices.Count() && AVertices[index].Equals(AVertex)) return index;
  const Integer index = AVertices.Add(AVertex);
  candidates.push_back(index);
  return index;
}

Integer TVertexCache::AddFan(Integer AIndexOffset, const TVertexID* AIds, Integer ACount,
                             rtl::TList<TVertexData>& AVertices, rtl::TList<TTriangleIndex>& AIndices,
                             TVertexOrder AVertexOrder) {
  // Any order other than CW or CCW adds nothing and returns the offset unchanged.
  if (AVertexOrder != TVertexOrder::CW && AVertexOrder != TVertexOrder::CCW) return AIndexOffset;
  Integer triangles = 0;
  for (Integer i = 1; i + 1 < ACount; ++i) {
    const bool cw = AVertexOrder == TVertexOrder::CW;
    // A clockwise fan takes corners (i, i + 1, 0), and a counter-clockwise one (0, i + 1, i). For
    // example a quad clockwise gives (1, 2, 0) and (2, 3, 0).
    const Integer order[3] = {cw ? i : 0, i + 1, cw ? 0 : i};
    TTriangleIndex triangle{};
    for (int c = 0; c < 3; ++c) {
      const TVertexID& id = AIds[order[c]];
      triangle[static_cast<std::size_t>(c)] = static_cast<Cardinal>(FindOrAddVertex(GetVertex(id), AVertices));
    }
    AIndices.Add(triangle);
    for (int c = 0; c < 3; ++c)
      FIndexMap.AddIndex(static_cast<Cardinal>(AIds[order[c]].Position), triangle[static_cast<std::size_t>(c)]);
    ++triangles;
  }
  // The offset grows by three per triangle. Fewer than three ids give no triangle.
  return AIndexOffset + 3 * triangles;
}

Integer TVertexCache::AddTriangle(Integer AIndexOffset, const TTriangleID& ATriangle,
                                  rtl::TList<TVertexData>& AVertices, rtl::TList<TTriangleIndex>& AIndices,
                                  TVertexOrder AVertexOrder) {
  return AddFan(AIndexOffset, ATriangle.data(), 3, AVertices, AIndices, AVertexOrder);
}

Integer TVertexCache::AddPolygon(Integer AIndexOffset, const TPolygonID& APolygon, rtl::TList<TVertexData>& AVertices,
                                 rtl::TList<TTriangleIndex>& AIndices, TVertexOrder AVertexOrder) {
  return AddFan(AIndexOffset, APolygon.data(), static_cast<Integer>(APolygon.size()), AVertices, AIndices,
                AVertexOrder);
}

Integer TVertexCache::AddPoints(Integer AIndexOffset, rtl::TList<TVertexData>& AVertices,
                                rtl::TList<Cardinal>& AIndices) {
  Integer last = 0;
  // One vertex per source position, from AIndexOffset on. Normal set 0, texture set 0 and colour
  // set 0 must each hold an entry for every such position.
  for (Integer p = std::max<Integer>(AIndexOffset, 0); p < FPositionSource.Count(); ++p) {
    TVertexData vertex;
    vertex.Position = FPositionSource[p];
    vertex.Normal = FNormalSource[p];
    vertex.TexCoords.push_back(FTextureSource[0][p]);
    vertex.Colors.push_back(FColorSource[0][p]);
    last = AVertices.Add(vertex);
    // The vertex's own index, so that every point index addresses its vertex.
    AIndices.Add(static_cast<Cardinal>(last));
  }
  // The index of the last vertex added, or 0 when none was added.
  return last;
}

// --- Lights, cameras and segments -----------------------------------------------------------------

namespace {

// Indexed by the ordinal of LightType when written. The reader maps the names back and reads
// anything unknown as a point light.
const char* const kLightTypeNames[] = {"Directional", "Point", "Spot"};

std::string AddressName(const char* APrefix, const void* AObject) {
  // The object's address as a decimal number, so distinct live objects get distinct names.
  return Fmt("%s_%d", {APrefix, static_cast<long long>(reinterpret_cast<std::intptr_t>(AObject))});
}

// The owner's Id as the second "Owner" member (an Id that named nothing as it was read).
void AddSecondOwner(TJSONObject& AObject, const TTransformDef& ANode) {
  const TCustomDef* owner = ANode.GetOwnerRef();
  // TTransformDef::ToJSON has already written "Owner". This adds a second pair of the same name,
  // with the owner's Id or the stored Id.
  AObject.AddPair("Owner", owner ? owner->Id() : ANode.OwnerId());
}

}  // namespace

void TLightDef::AfterConstruction() {
  TTransformDef::AfterConstruction();
  // Only a light made for the model itself is listed there (a tree child is owned by its
  // parent's child list).
  if (auto* model = dynamic_cast<TModelDef*>(GetOwnerRef())) model->AddLight(this);
}

std::string TLightDef::GetQualifiedComponentName() const {
  // An Id that sanitises to nothing falls back to the address name.
  const std::string name = SanitizeIdentifier(Id());
  return name.empty() ? AddressName("Light", this) : name;
}

TOwned<TJSONObject> TLightDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  AddSecondOwner(*obj, *this);
  obj->AddPair("LightType", kLightTypeNames[static_cast<int>(LightType)]);
  obj->AddPair("Direction", Point3DToStr(Direction));
  obj->AddPair("Diffuse", AlphaColorFToStr(Diffuse));
  obj->AddPair("Ambient", AlphaColorFToStr(Ambient));
  obj->AddPair("Specular", AlphaColorFToStr(Specular));
  // The ten float members are written by name from one table, and FromJSON reads the same set.
  for (const auto& [name, value] :
       {std::pair<const char*, Single>{"Intensity", Intensity}, {"ConstantAttenuation", ConstantAttenuation},
        {"LinearAttenuation", LinearAttenuation}, {"QuadraticAttenuation", QuadraticAttenuation},
        {"ScatteringIntensity", ScatteringIntensity}, {"ScatteringExposure", ScatteringExposure},
        {"ScatteringDecay", ScatteringDecay}, {"ScatteringDensity", ScatteringDensity},
        {"SpotCutOff", SpotCutOff}, {"SpotExponent", SpotExponent}})
    obj->AddPair(name, FloatToJSONNumber(value));
  return obj;
}

void TLightDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  // Tested before the base read, which keeps an existing owner.
  const bool forModel = AModel && GetOwnerRef() == AModel;
  TTransformDef::FromJSON(AModel, AValue);
  if (forModel) {
    const std::string ownerId = ReadJSONString(AValue, "Owner", std::string());
    // For a light of the model, another "Owner" Id is kept as pending, to be resolved in the late
    // step.
    if (!ownerId.empty() && ownerId != AModel->Id()) SetPendingOwnerId(ownerId);
  }
  const std::string type = ReadJSONString(AValue, "LightType", std::string());
  // Exact, case-sensitive names. Anything else, a missing member included, is a point light.
  LightType = type == "Directional" ? fmx::TLightType::Directional
              : type == "Spot"      ? fmx::TLightType::Spot
                                    : fmx::TLightType::Point;
  Direction = ReadJSONPoint3D(AValue, "Direction", Direction);
  Diffuse = ReadJSONColorF(AValue, "Diffuse", Diffuse);
  Ambient = ReadJSONColorF(AValue, "Ambient", Ambient);
  Specular = ReadJSONColorF(AValue, "Specular", Specular);
  for (const auto& [name, field] :
       {std::pair<const char*, Single*>{"Intensity", &Intensity}, {"ConstantAttenuation", &ConstantAttenuation},
        {"LinearAttenuation", &LinearAttenuation}, {"QuadraticAttenuation", &QuadraticAttenuation},
        {"SpotCutOff", &SpotCutOff}, {"SpotExponent", &SpotExponent},
        {"ScatteringIntensity", &ScatteringIntensity}, {"ScatteringExposure", &ScatteringExposure},
        {"ScatteringDecay", &ScatteringDecay}, {"ScatteringDensity", &ScatteringDensity}})
    *field = ReadJSONSingle(AValue, name, *field);
}

namespace {

// The late owner step of lights and cameras.
void ResolvePendingOwner(TTransformDef& ANode, TModelDef* AModel) {
  // Runs only for a node without an owner but with an Id to look up, and only with a model.
  if (ANode.GetOwnerRef() || ANode.OwnerId().empty() || !AModel) return;
  // An Id that still names nothing leaves the node ownerless, without an error.
  if (TCustomDef* owner = AModel->FindDefById(ANode.OwnerId())) {
    CheckDocumentOwner(ANode, owner);
    ANode.SetOwnerRef(owner);
  }
}

}  // namespace

bool TLightDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TTransformDef::LateResolveFromJSON(AModel, AValue);
  ResolvePendingOwner(*this, AModel);
  return result;
}

void TCameraDef::AfterConstruction() {
  TTransformDef::AfterConstruction();
  // As for lights: a camera made for the model is added to its camera list.
  if (auto* model = dynamic_cast<TModelDef*>(GetOwnerRef())) model->AddCamera(this);
}

std::string TCameraDef::GetQualifiedComponentName() const {
  const std::string name = SanitizeIdentifier(Id());
  return name.empty() ? AddressName("Camera", this) : name;
}

TOwned<TJSONObject> TCameraDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  AddSecondOwner(*obj, *this);
  // A second "Type" holds the projection. The reader takes the last "Type", so it sees this value
  // and not the class name.
  obj->AddPair("Type", _Type == TCameraType::OrthographicCamera ? "Orthographic" : "Perspective");
  obj->AddPair("Target", Target);
  obj->AddPair("FOV", FloatToJSONNumber(FOV));
  obj->AddPair("AspectRatio", FloatToJSONNumber(AspectRatio));
  obj->AddPair("NearPlane", FloatToJSONNumber(NearPlane));
  obj->AddPair("FarPlane", FloatToJSONNumber(FarPlane));
  return obj;
}

void TCameraDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool forModel = AModel && GetOwnerRef() == AModel;
  TTransformDef::FromJSON(AModel, AValue);
  const std::string ownerId = ReadJSONString(AValue, "Owner", std::string());
  // A camera of the model stays with the model when the document names it (or nothing).
  if (!(forModel && (ownerId.empty() || ownerId == AModel->Id()))) SetPendingOwnerId(ownerId);
  const TJSONValue* type = LastJSONValue(AValue, "Type");
  // Only the exact text "Orthographic" gives an orthographic camera.
  _Type = type && type->Value() == "Orthographic" ? TCameraType::OrthographicCamera : TCameraType::PerspectiveCamera;
  Target = ReadJSONString(AValue, "Target", Target);
  FOV = ReadJSONSingle(AValue, "FOV", FOV);
  AspectRatio = ReadJSONSingle(AValue, "AspectRatio", AspectRatio);
  NearPlane = ReadJSONSingle(AValue, "NearPlane", NearPlane);
  FarPlane = ReadJSONSingle(AValue, "FarPlane", FarPlane);
  // The model's reader enters the cameras it makes; one in the tree enters itself.
  if (!forModel && AModel && !GetOwnerRef() && !OwnerId().empty()) AModel->AddLateResolve(this, AValue);
}

bool TCameraDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TTransformDef::LateResolveFromJSON(AModel, AValue);
  ResolvePendingOwner(*this, AModel);
  return result;
}

TOwned<TJSONObject> TSegmentDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  // Only the Id is written. The target node is found again by that Id on reading.
  obj->AddPair("Reference", ReferenceId);
  return obj;
}

void TSegmentDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TTransformDef::FromJSON(AModel, AValue);
  ReferenceId = ReadJSONString(AValue, "Reference", std::string());
  // Cleared first, so an Id that is not found leaves no stale target.
  Reference = nullptr;
  if (ReferenceId.empty() || !AModel || !AModel->Children()) return;
  // Only the model's direct children are searched, by MatchesNodeId, and the first match is taken.
  for (TTransformDef* child : *AModel->Children())
    if (MatchesNodeId(ReferenceId, child->Id())) {
      Reference = child;
      break;
    }
}

// --- Joints and armatures ----------------------------------------------------------------------------

namespace {

// A JSON string proper (numbers are strings to the JSON classes, but no names).
const TJSONString* AsNameString(const TJSONValue* AValue) {
  const auto* text = dynamic_cast<const TJSONString*>(AValue);
  // Numbers derive from strings in the JSON classes, so they are refused explicitly here.
  return text && !dynamic_cast<const TJSONNumber*>(AValue) ? text : nullptr;
}

}  // namespace

TJointDef::TJointDef(TCustomDef* AOwner) : TTransformDef(AOwner) {
  // Each joint made with an armature owner takes that armature's next index, so joints are
  // numbered in creation order, a parent before its children.
  if (auto* armature = dynamic_cast<TArmatureDef*>(AOwner)) FArmatureIndex = armature->NextJointIndex();
}

TJointDef::~TJointDef() {
  FParent = nullptr;
  if (FJoints) {
    // The children are copied out and the dictionary is dropped before they are freed, so none of
    // them reaches a half-emptied dictionary.
    const std::vector<TJointDef*> children = FJoints->Values();
    FJoints.reset();
    for (TJointDef* child : children) child->Free();
  }
  // The owner is cleared last.
  SetOwnerDef(nullptr);
}

TArmatureDef* TJointDef::Armature() const { return dynamic_cast<TArmatureDef*>(GetOwnerRef()); }

void TJointDef::SetArmature(TArmatureDef* AValue) { SetOwnerDef(AValue); }

bool TJointDef::AddJoint(TJointDef* AJoint) {
  if (!AJoint) return false;
  if (!FJoints) FJoints = std::make_unique<rtl::TDictionary<std::string, TJointDef*>>();
  // A joint whose Id is already present is freed here and false is returned, so the caller must
  // not use AJoint afterwards.
  if (FJoints->ContainsKey(AJoint->Id())) {
    AJoint->Free();
    return false;
  }
  FJoints->Add(AJoint->Id(), AJoint);
  return true;
}

TJointDef* TJointDef::FindJointById(const std::string& AId) const {
  if (!FJoints) return nullptr;
  // Depth-first: each child is tested and then searched below before the next child, following the
  // dictionary's order.
  for (const auto& entry : *FJoints) {
    if (entry.Value->Id() == AId) return entry.Value;
    if (TJointDef* found = entry.Value->FindJointById(AId)) return found;
  }
  return nullptr;
}

Integer TJointDef::JointsCount() const {
  if (!FJoints) return 0;
  Integer count = 0;
  // Counts all descendants but not the joint itself. For example a joint with two children, one of
  // which has a child, gives 3.
  for (const auto& entry : *FJoints) count += 1 + entry.Value->JointsCount();
  return count;
}

TModelDef* TJointDef::GetModel() const {
  const TArmatureDef* armature = Armature();
  // A joint without an armature owner has no model.
  return armature ? armature->Model() : nullptr;
}

fmx::TMatrix3D TJointDef::EvaluateGlobalTransformation() const {
  // A joint without a parent gives its local transform.
  if (!FParent) return Transform();
  const TChainWalk walk(tJointWalks);
  if (walk.Outermost() && ChainLoops(this, [](const TJointDef* AJoint) { return AJoint->Parent(); }))
    throw rtl::Exception(Fmt("parent chain of joint \"%s\" forms a cycle", {Id()}));
  // The local transform times the parent's global transform, computed up the parent chain.
  return Transform() * FParent->EvaluateGlobalTransformation();
}

Int64 TJointDef::GetSize() const {
  // An estimate of 4 bytes per direct child entry.
  return TTransformDef::GetSize() + static_cast<Int64>(sizeof(rtl::TDictionary<std::string, TJointDef*>)) +
         4 * (FJoints ? FJoints->Count() : 0);
}

TOwned<TJSONObject> TJointDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  if (FParent)
    obj->AddPair("Parent", FParent->Id());
  else
    obj->AddPair("Parent", new rtl::TJSONNull());
  if (FJoints && FJoints->Count() > 0) {
    auto* arr = new TJSONArray();
    obj->AddPair("Joints", arr);
    // Children are nested in "Joints", in the dictionary's order.
    for (const auto& entry : *FJoints) arr->Add(entry.Value->ToJSON().release());
  }
  return obj;
}

void TJointDef::ReadJoint(TModelDef* AModel, const TJSONObject* AValue) {
  TTransformDef::FromJSON(AModel, AValue);
  const auto* joints = JSONValueAs<TJSONArray>(AValue, "Joints");
  if (!joints) return;
  for (const TJSONValue* element : *joints) {
    const TJSONObject* item = element->AsKindOf<TJSONObject>();
    // Every child joint is owned by the armature, not by its parent joint, so the armature's index
    // counter numbers it.
    TOwned<TJointDef> child(rtl::Create<TJointDef>(GetOwnerRef()));
    // The parent is set before the child is read, so the child's transform chain is complete while
    // it reads.
    child->SetParent(this);
    child->ReadJoint(AModel, item);
    // A child whose Id repeats a sibling's is freed by AddJoint and is not kept.
    AddJoint(child.release());
  }
}

// Starts with the Id "default" until a document gives another.
TArmatureDef::TArmatureDef(TCustomDef* AModel) : TTransformDef(AModel) { SetId("default"); }

TArmatureDef::~TArmatureDef() { FRoot.reset(); }

void TArmatureDef::SetModel(TModelDef* AModel) { SetOwnerDef(AModel); }

TModelDef* TArmatureDef::GetModel() const { return dynamic_cast<TModelDef*>(GetOwnerRef()); }

TJointDef* TArmatureDef::FindJointById(const std::string& AId) const {
  if (!FRoot) return nullptr;
  // The root is tested first, then its descendants.
  if (FRoot->Id() == AId) return FRoot.get();
  return FRoot->FindJointById(AId);
}

void TArmatureDef::AddController(TControllerDef* ACtrl) {
  // Duplicates and null are ignored. The armature lists controllers but does not own them.
  if (ACtrl && std::find(FControllers.begin(), FControllers.end(), ACtrl) == FControllers.end())
    FControllers.push_back(ACtrl);
}

TControllerDef* TArmatureDef::FindControllerByTransform(const TTransformDef* ATransform) const {
  // Returns the first controller aimed at that transform.
  for (TControllerDef* ctrl : FControllers)
    if (ctrl->Target() == ATransform) return ctrl;
  return nullptr;
}

TOwned<TJSONObject> TArmatureDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  if (FRoot)
    obj->AddPair("Root", FRoot->ToJSON().release());
  else
    obj->AddPair("Root", new rtl::TJSONNull());
  auto* arr = new TJSONArray();
  obj->AddPair("Controllers", arr);
  // Controllers are written by Id only. The late step finds them again, because controllers are
  // read after armatures.
  for (const TControllerDef* ctrl : FControllers) arr->Add(new TJSONString(ctrl->Id()));
  return obj;
}

void TArmatureDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TTransformDef::FromJSON(AModel, AValue);
  if (const auto* root = JSONValueAs<TJSONObject>(AValue, "Root")) {
    // The root joint is owned by the armature and reads its children recursively.
    FRoot.reset(rtl::Create<TJointDef>(this));
    FRoot->ReadJoint(AModel, root);
  }
}

bool TArmatureDef::LateResolveFromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  const bool result = TTransformDef::LateResolveFromJSON(AModel, AValue);
  if (const auto* ctrls = JSONValueAs<TJSONArray>(AValue, "Controllers"); ctrls && AModel)
    for (const TJSONValue* element : *ctrls)
      if (const auto* name = AsNameString(element))
        if (TControllerDef* ctrl = AModel->FindControllerById(name->Value(), false)) AddController(ctrl);
  return result;
}

// --- Skins -----------------------------------------------------------------------------------------

TVertexJointsList::TVertexJointsList(TControllerDef* AController, Integer ACapacity)
    : FController(AController), FItems(static_cast<std::size_t>(std::max<Integer>(ACapacity, 0))) {}

void TVertexJointsList::SetItem(Integer AIndex, const TVertexJoints& AValue) {
  // at() raises for an index out of range, before the old item is freed.
  TVertexJoints& item = FItems.at(static_cast<std::size_t>(AIndex));
  // The old item's joints are released before the new value is copied in.
  item.Free();
  item = AValue;
}

void TVertexJointsList::Clear() {
  // Each item releases its own data before the items themselves go.
  for (TVertexJoints& item : FItems) item.Free();
  FItems.clear();
}

TJointRefDef::TJointRefDef(TJointDef* AJoint, TControllerDef* AController, bool AIsStandalone)
    : FIsStandalone(AIsStandalone), FJoint(AJoint), FController(AController) {
  // A reference made for a joint takes the joint's Id as its own Id.
  if (AJoint) SetId(AJoint->Id());
}

TTransformDef* TJointRefDef::Target() const { return FController ? FController->Target() : nullptr; }

void TJointRefDef::SetInvBindMatrix(const fmx::TMatrix3D& AValue) {
  FInvBindMatrix = AValue;
  // Setting the matrix marks it as available, so ToJSON writes true for it.
  FInvBindMatAvail = true;
}

bool TJointRefDef::IsSkeletonRoot(const TSkinDef* ASkin) const {
  // A null skin raises rather than answering false.
  if (!ASkin) throw rtl::Exception("armature parameter expected - parameter is empty");
  for (const TJointRefDef* ref : ASkin->Skeletons())
    if (ref->Joint() == FJoint) return true;
  return false;
}

fmx::TMatrix3D TJointRefDef::EvaluateGlobalTransformation() const {
  return FJoint ? FJoint->EvaluateGlobalTransformation() : fmx::TMatrix3D::Identity();
}

void TJointRefDef::ClearWeightsAndIndices(Integer ALength) {
  // Both arrays are reset to ALength zeroes, and the limits are emptied. A negative length gives
  // empty arrays.
  Weights.assign(static_cast<std::size_t>(std::max<Integer>(ALength, 0)), 0.0f);
  Indices.assign(static_cast<std::size_t>(std::max<Integer>(ALength, 0)), 0);
  LowerLimit.clear();
  UpperLimit.clear();
}

void TJointRefDef::AdjustLengthOfWeightsAndIndices(Integer ALength) {
  Weights.resize(static_cast<std::size_t>(std::max<Integer>(ALength, 0)));
  // Keeps the existing values and pads new entries with zero.
  Indices.resize(static_cast<std::size_t>(std::max<Integer>(ALength, 0)));
}

void TJointRefDef::ApplyBindPose(TSkinDef* ASkin) {
  // Without a skin, the matrix returns to the identity and is marked unavailable.
  if (!ASkin) {
    FInvBindMatrix = fmx::TMatrix3D::Identity();
    FInvBindMatAvail = false;
    return;
  }
  // The pose is found by this reference's position in the skin's linked list. A missing position
  // is only logged, and the matrix is left unchanged.
  const Integer i = ASkin->GetJointIndex(Id());
  if (i >= 0 && i < static_cast<Integer>(ASkin->BindPoses.size()))
    SetInvBindMatrix(ASkin->BindPoses[static_cast<std::size_t>(i)]);
  else
    rtl::Log.d(Fmt("failed to apply bind pose - joint %s in linked list not found", {Id()}));
}

Int64 TJointRefDef::GetSize() const {
  // An estimate of 4 bytes per array element.
  return TCustomDef::GetSize() +
         4 * static_cast<Int64>(Weights.size() + Indices.size() + LowerLimit.size() + UpperLimit.size());
}

TOwned<TJSONObject> TJointRefDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Joint", FJoint ? FJoint->Id() : std::string());
  obj->AddPair("Controller", FController ? FController->Id() : std::string());
  obj->AddPair("Weights", SingleArrayToStr(Weights));
  obj->AddPair("Indices", IntArrayToStr(Indices));
  obj->AddPair("LowerLimit", SingleArrayToStr(LowerLimit));
  obj->AddPair("UpperLimit", SingleArrayToStr(UpperLimit));
  obj->AddPair("InvBindMatrix", Matrix3DToStr(FInvBindMatrix, nullptr, ' '));
  // Written as a JSON boolean, and the reader accepts only that.
  obj->AddPair("InvBindMatAvail", new TJSONBool(FInvBindMatAvail));
  return obj;
}

void TJointRefDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  const auto singles = [&](std::string_view AName) {
    const std::string text = ReadJSONText(AValue, AName, std::string());
    return CheckedText(StrToSingleArray(text), AName, text);
  };
  // Members that are present replace their arrays. Absent ones keep the arrays as they were.
  if (HasJSONKey(AValue, "Weights")) Weights = singles("Weights");
  if (HasJSONKey(AValue, "Indices")) Indices = StrToIntArray(ReadJSONText(AValue, "Indices", std::string()));
  if (HasJSONKey(AValue, "LowerLimit")) LowerLimit = singles("LowerLimit");
  if (HasJSONKey(AValue, "UpperLimit")) UpperLimit = singles("UpperLimit");
  FInvBindMatrix = ReadJSONMatrix3D(AValue, "InvBindMatrix", FInvBindMatrix);
  const auto* avail = JSONValueAs<TJSONBool>(AValue, "InvBindMatAvail");
  // A missing or non-boolean flag reads as false, whatever the matrix holds.
  FInvBindMatAvail = avail && avail->AsBoolean();
}

TSkinDef::~TSkinDef() {
  // Only standalone references, which AddSkeleton makes, are freed here.
  for (TJointRefDef* ref : FSkeletons)
    if (ref->IsStandalone()) ref->Free();
  FSkeletons.clear();
  // The list is emptied without this destructor freeing the linked references.
  FLinkedJoints.Clear();
  SetOwnerDef(nullptr);
}

TControllerDef* TSkinDef::Controller() const { return dynamic_cast<TControllerDef*>(GetOwnerRef()); }

void TSkinDef::SetController(TControllerDef* AValue) { SetOwnerDef(AValue); }

TTransformDef* TSkinDef::Target() const {
  const TControllerDef* ctrl = Controller();
  return ctrl ? ctrl->Target() : nullptr;
}

void TSkinDef::SetTarget(TTransformDef* AValue) {
  if (TControllerDef* ctrl = Controller()) ctrl->SetTarget(AValue);
}

TJointRefDef* TSkinDef::LinkJoint(TJointRefDef* AJointRef) {
  if (!AJointRef) return nullptr;
  // The reference learns its own position in the list.
  AJointRef->FLinkIndex = FLinkedJoints.Add(AJointRef);
  return AJointRef;
}

TJointRefDef* TSkinDef::LinkJoint(TJointDef* AJoint, TJointRefDefClass ARefClass) {
  // A joint already linked gives its existing reference, so a joint is linked at most once.
  if (TJointRefDef* existing = GetJointRef(AJoint)) return existing;
  // A subclass of TJointRefDef may be given. Otherwise the base class is used.
  const rtl::TClass cls = ARefClass ? ARefClass : TJointRefDef::StaticClass();
  TOwned<TJointRefDef> ref(rtl::As<TJointRefDef>(cls->NewObject<TJointDef*, TControllerDef*, bool>(AJoint, Controller(), false)));
  return LinkJoint(ref.release());
}

TJointRefDef* TSkinDef::AddSkeleton(TJointDef* AJoint) {
  // Skeleton references are standalone, and the skin's destructor frees them.
  TOwned<TJointRefDef> ref(rtl::Create<TJointRefDef>(AJoint, Controller(), true));
  FSkeletons.push_back(ref.get());
  return ref.release();
}

TJointRefDef* TSkinDef::GetJointRef(const std::string& AId) const {
  for (TJointRefDef* ref : FLinkedJoints)
    if (ref->Joint() && ref->Joint()->Id() == AId) return ref;
  return nullptr;
}

TJointRefDef* TSkinDef::GetJointRef(const TJointDef* AJoint) const {
  for (TJointRefDef* ref : FLinkedJoints)
    if (ref->Joint() == AJoint) return ref;
  return nullptr;
}

Integer TSkinDef::GetJointIndex(const std::string& AId) const {
  // Compares reference Ids, which equal the joints' Ids when references are made from joints.
  for (Integer i = 0; i < FLinkedJoints.Count(); ++i)
    if (FLinkedJoints[i]->Id() == AId) return i;
  return -1;
}

Integer TSkinDef::GetJointIndex(const TJointDef* AJoint) const {
  for (Integer i = 0; i < FLinkedJoints.Count(); ++i)
    if (FLinkedJoints[i]->Joint() == AJoint) return i;
  return -1;
}

std::string TSkinDef::LinkedJointsToString() const {
  std::string text;
  for (const TJointRefDef* ref : FLinkedJoints) {
    if (!text.empty()) text += ", ";
    text += ref->Id();
  }
  return text;
}

void TSkinDef::AdjustBindPosesArrayLength(Integer AIndex) {
  // Grows so that AIndex is valid. For example index 4 with two poses gives five.
  if (AIndex >= static_cast<Integer>(BindPoses.size())) SetBindPosesArrayLength(AIndex + 1);
}

void TSkinDef::SetBindPosesArrayLength(Integer ACount) {
  // A negative count gives an empty array. New entries are default-constructed matrices.
  BindPoses.resize(static_cast<std::size_t>(std::max<Integer>(ACount, 0)), fmx::TMatrix3D{});
}

bool TSkinDef::BindShapeMatrixIsIdentity() const {
  const fmx::TMatrix3D identity = fmx::TMatrix3D::Identity();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (std::fabs(BindShapeMatrix.M(r, c) - identity.M(r, c)) > 1E-40) return false;
  return true;
}

void TSkinDef::GetSkeletonJointTransformations(std::vector<fmx::TMatrix3D>& AJointTransfArr,
                                               const fmx::TMatrix3D& ATransform) const {
  const auto count = static_cast<std::size_t>(FLinkedJoints.Count());
  // The output array and the bind poses must each have an entry per linked joint. Either being
  // short raises before anything is written.
  if (AJointTransfArr.size() < count)
    throw rtl::EArgumentOutOfRangeException(Fmt("joint transformation array too short - %d of %d entries",
                                                {static_cast<long long>(AJointTransfArr.size()),
                                                 static_cast<long long>(count)}));
  if (BindPoses.size() < count)
    throw rtl::EArgumentOutOfRangeException(
        Fmt("bind poses missing - %d of %d links have one",
            {static_cast<long long>(BindPoses.size()), static_cast<long long>(count)}));
  for (std::size_t i = 0; i < count; ++i) {
    const TJointDef* joint = FLinkedJoints[static_cast<Integer>(i)]->Joint();
    const fmx::TMatrix3D local = joint ? joint->Transform() : fmx::TMatrix3D::Identity();
    // Each entry is ATransform times the joint's local transform times the inverse of its bind
    // pose.
    AJointTransfArr[i] = ATransform * (local * BindPoses[i].Inverse());
  }
}

void TSkinDef::CalculateInverseBindTransformMatrix(const fmx::TMatrix3D&) {
  throw rtl::Exception("TODO: not working yet!");
}

void TSkinDef::ApplyBindPoses() {
  // Each linked reference takes the bind pose at its own index.
  for (TJointRefDef* ref : FLinkedJoints) ref->ApplyBindPose(this);
}

rtl::TOwned<TVertexJointsList> TSkinDef::GenerateVertexJoints(const fmx::TMatrix3D&, TMeshDef* AMeshDef) {
  TTransformDef* target = AMeshDef;
  // An explicit mesh wins. Otherwise the controller's target is used, and its absence raises.
  if (!target) {
    target = Target();
    if (!target) throw rtl::Exception(Fmt("missing target definition in skin `%s`", {Id()}));
  }
  auto* mesh = dynamic_cast<TMeshDef*>(target);
  // A target that is not a mesh, or a mesh without buffers, gives null rather than an error.
  if (!mesh || !mesh->VertexSource() || !mesh->IndexSource()) return nullptr;
  const fmx::TVertexBuffer* vertices = mesh->VertexSource();
  TOwned<TVertexJointsList> list(rtl::Create<TVertexJointsList>(Controller(), vertices->Length()));
  // One entry per vertex, holding its position. The joints are added later by
  // ApplyVertexJointsRelation.
  for (Integer i = 0; i < vertices->Length(); ++i) list->GetItemPtr(i)->Position = vertices->Vertices(i);
  return list;
}

void TSkinDef::ApplyVertexJointsRelation(TVertexJointsList* AVertices) {
  if (!Controller() || !AVertices) return;
  // Only index and weight pairs both present are used, and a longer array's surplus is ignored.
  for (const TJointRefDef* ref : FLinkedJoints) {
    TTransformDef* target = ref->Target();
    if (!target) {
      rtl::Log.d(Fmt("TSkinDef.ApplyVertexJointsRelation - target not set for reference-joint %s",
                     {ref->Joint() ? ref->Joint()->Id() : std::string()}));
      // A link without a target stops the whole method, not only that link, after logging.
      return;
    }
    auto* mesh = dynamic_cast<TMeshDef*>(target);
    if (!mesh) continue;
    const std::size_t pairs = std::min(ref->Indices.size(), ref->Weights.size());
    for (std::size_t k = 0; k < pairs; ++k) {
      const Integer index = ref->Indices[k];
      const Single weight = ref->Weights[k];
      // Without a vertex index map, the stored indices address the vertex list directly, and a bad
      // one raises.
      if (mesh->VertexIndexMap().Count() == 0) {
        if (index < 0 || index >= AVertices->Count())
          throw rtl::Exception(Fmt("TSkinDef.ApplyVertexJointsRelation - invalid index on TVertexJointsList (%d / %d",
                                   {static_cast<long long>(k), static_cast<long long>(AVertices->Count())}));
        AVertices->GetItemPtr(index)->Add(ref->Joint(), weight);
      } else {
        std::vector<Cardinal> built;
        // With a map, a source position index spreads to every built vertex. For example 5 mapped
        // to [10, 12] with weight 0.3 gives both vertices the joint at 0.3. Indices missing from
        // the map are skipped.
        if (index < 0 || !mesh->VertexIndexMap().TryGetValue(static_cast<Cardinal>(index), built)) continue;
        for (Cardinal v : built)
          if (static_cast<Integer>(v) < AVertices->Count())
            AVertices->GetItemPtr(static_cast<Integer>(v))->Add(ref->Joint(), weight);
      }
    }
  }
}

namespace {

// |sum| equals 1 within the tolerance (0 stands for a relative 1e-16).
bool WeightSumIsOne(Single ASum, Single ATolerance) {
  const double sum = std::fabs(static_cast<double>(ASum));
  // The sign is ignored, so -1 passes too.
  double tolerance = ATolerance;
  // With tolerance 0, any sum up to 1 gets 1E-16, so in practice only an exact 1 passes. A given
  // tolerance of 0.01 accepts 0.995.
  if (tolerance == 0) tolerance = std::max(1e-16 * std::min(sum, 1.0), 1e-16);
  return std::fabs(sum - 1.0) <= tolerance;
}

}  // namespace

std::vector<Cardinal> TSkinDef::ExaminedVertices(TMeshDef* AMesh) const {
  std::vector<Cardinal> vertices;
  // With a map, the source position indices are examined. Without one, every vertex index is.
  if (AMesh->VertexIndexMap().Count() > 0) {
    for (const auto& entry : AMesh->VertexIndexMap()) vertices.push_back(entry.Key);
  } else {
    for (Integer i = 0; i < AMesh->VertexSource()->Length(); ++i) vertices.push_back(static_cast<Cardinal>(i));
  }
  return vertices;
}

void TSkinDef::NormalizeJointVertexWeights(Single AWeightTolerance) {
  auto* mesh = dynamic_cast<TMeshDef*>(Target());
  if (!mesh || !mesh->VertexSource() || mesh->VertexSource()->Length() == 0 || FSkeletons.empty() ||
      FLinkedJoints.Count() == 0)
    return;
  // Every weight that points at vertex v is gathered across all links before it is scaled.
  for (const Cardinal v : ExaminedVertices(mesh)) {
    std::vector<Single*> pairs;
    Single sum = 0;
    for (TJointRefDef* ref : FLinkedJoints) {
      const std::size_t n = std::min(ref->Indices.size(), ref->Weights.size());
      for (std::size_t k = 0; k < n; ++k)
        if (ref->Indices[k] == static_cast<Integer>(v)) {
          sum += ref->Weights[k];
          pairs.push_back(&ref->Weights[k]);
        }
    }
    if (WeightSumIsOne(sum, AWeightTolerance)) continue;
    // For example weights 0.2 and 0.6 sum to 0.8 and become 0.25 and 0.75. A zero sum leaves the
    // weights, and the check below then raises.
    const Single divisor = std::fabs(sum);
    Single newSum = 0;
    for (Single* weight : pairs) {
      if (divisor != 0) *weight /= divisor;
      newSum += *weight;
    }
    if (!WeightSumIsOne(newSum, AWeightTolerance))
      throw rtl::Exception(Fmt("TSkinDef.NormalizeJointVertexWeights: failed to normalize weights for vertex %d",
                               {static_cast<long long>(v)}));
  }
}

Integer TSkinDef::CheckMeshVerticesToBeAttachedCorrectly(Single AWeightTolerance) {
  TTransformDef* target = Target();
  // Codes: 0 for no target or all good, 4 for no usable mesh, 5 for no skeletons, 6 for no links,
  // -1 for an exception. Otherwise the worst of 2 for a bad weight sum and 1 for an unattached
  // vertex.
  if (!target) return 0;
  auto* mesh = dynamic_cast<TMeshDef*>(target);
  if (!mesh || !mesh->VertexSource() || mesh->VertexSource()->Length() == 0) return 4;
  if (FSkeletons.empty()) return 5;
  if (FLinkedJoints.Count() == 0) return 6;
  Integer worst = 0;
  try {
    const std::vector<Cardinal> vertices = ExaminedVertices(mesh);
    for (const Cardinal v : vertices) {
      Single sum = 0;
      for (const TJointRefDef* ref : FLinkedJoints) {
        const std::size_t n = std::min(ref->Indices.size(), ref->Weights.size());
        for (std::size_t k = 0; k < n; ++k)
          if (ref->Indices[k] == static_cast<Integer>(v)) sum += ref->Weights[k];
      }
      if (!WeightSumIsOne(sum, AWeightTolerance)) {
        rtl::Log.d(Fmt("vertex #%d - invalid weight = %n (error = %d)",
                       {static_cast<long long>(v), static_cast<double>(sum), 2LL}));
        worst = std::max<Integer>(worst, 2);
      }
    }
    // Vertices that appear in no map list are reported as unattached. This check only runs when a
    // map exists.
    if (mesh->VertexIndexMap().Count() > 0) {
      std::set<Cardinal> covered;
      for (const auto& entry : mesh->VertexIndexMap()) covered.insert(entry.Value.begin(), entry.Value.end());
      for (Integer i = 0; i < mesh->VertexSource()->Length(); ++i)
        if (!covered.count(static_cast<Cardinal>(i))) {
          rtl::Log.d(Fmt("vertex #%d - not attached to any joint (error = %d)", {static_cast<long long>(i), 1LL}));
          worst = std::max<Integer>(worst, 1);
        }
    }
  } catch (const std::exception& E) {
    rtl::Log.d(Fmt("TSkinDef.CheckMeshVerticesToBeAttachedCorrectly(): unexpected exception for vertex - %s",
                   {std::string(E.what())}));
    return -1;
  }
  return worst;
}

void TSkinDef::DrawJointWeights(const TJointRefDef* AJointRef, fmx::TBitmap* ABitmap) {
  if (!AJointRef || !ABitmap) return;
  auto* mesh = dynamic_cast<TMeshDef*>(Target());
  if (!mesh) return;
  const fmx::TVertexBuffer* vertices = mesh->VertexSource();
  const Integer width = ABitmap->Width();
  const Integer height = ABitmap->Height();
  if (width <= 0 || height <= 0) return;
  // Checks come before the bitmap is cleared, so a refused call leaves it untouched.
  if (!vertices || !vertices->Format().Contains(fmx::TVertexFormat::TexCoord0))
    throw rtl::EArgumentException("failed to draw joint weights - the target has no texture coordinates");
  if (AJointRef->Weights.size() < AJointRef->Indices.size())
    throw rtl::EArgumentException(Fmt("failed to draw joint weights - %d weights for %d indices",
                                      {static_cast<long long>(AJointRef->Weights.size()),
                                       static_cast<long long>(AJointRef->Indices.size())}));
  // The bitmap is cleared to a fixed colour before the weights are added.
  ABitmap->Clear(fmx::TAlphaColor(0xFF000000u));
  fmx::TBitmapData data;
  if (!ABitmap->Map(fmx::TMapAccess::ReadWrite, data)) return;
  try {
    for (std::size_t k = 0; k < AJointRef->Indices.size(); ++k) {
      const Integer index = AJointRef->Indices[k];
      if (index < 0 || index >= vertices->Length())
        throw rtl::EArgumentOutOfRangeException(Fmt("failed to draw joint weights - vertex index %d outside 0..%d",
                                                    {static_cast<long long>(index),
                                                     static_cast<long long>(vertices->Length() - 1)}));
      const fmx::TPointF uv = vertices->TexCoord0(index);
      // Each vertex's texture coordinate picks a pixel, clamped inside the bitmap.
      const auto x = static_cast<Integer>(std::clamp<Int64>(rtl::Round(uv.X * width), 0, width - 1));
      const auto y = static_cast<Integer>(std::clamp<Int64>(rtl::Round(uv.Y * height), 0, height - 1));
      const auto pixel = static_cast<std::uint32_t>(data.GetPixel(x, y));
      const auto add = static_cast<std::uint32_t>(std::floor(AJointRef->Weights[k] * 255.0));
      // floor(weight times 255) is added to the byte at bits 16 to 23, wrapping at 256. For
      // example three weights of 0.5 on one pixel add 127 each and give 125.
      const std::uint32_t red = (((pixel >> 16) & 0xFF) + add) & 0xFF;
      data.SetPixel(x, y, fmx::TAlphaColor((pixel & 0xFF00FFFFu) | (red << 16)));
    }
  } catch (...) {
    // The bitmap is unmapped on both the failing and the normal path.
    ABitmap->Unmap(data);
    throw;
  }
  ABitmap->Unmap(data);
}

void TSkinDef::SaveJointWeightMaps(const std::string& APath, Integer ASize) {
  if (FLinkedJoints.Count() == 0) return;
  static const Integer kSizes[] = {16, 32, 128, 256, 512, 1024, 2048, 4096};
  // Sizes not in the list fall back to 256. For example 100 gives 256 by 256 maps.
  const Integer size = std::find(std::begin(kSizes), std::end(kSizes), ASize) != std::end(kSizes) ? ASize : 256;
  const std::string folder = rtl::IncludeTrailingPathDelimiter(APath);
  for (const TJointRefDef* ref : FLinkedJoints) {
    fmx::TBitmap bitmap(size, size);
    DrawJointWeights(ref, &bitmap);
    // The Id becomes a plain file name: no folders, no parent references.
    std::string name = SanitizeIdentifier(ref->Id());
    if (name.empty()) name = "_";
    // One JPEG per linked joint, named after its sanitised Id.
    bitmap.SaveToFile(folder + name + ".jpg");
  }
}

Int64 TSkinDef::GetSize() const {
  // An estimate of 4 bytes per link and 64 bytes per bind pose.
  return TTransformDef::GetSize() + static_cast<Int64>(sizeof(FLinkedJoints)) + 4 * FLinkedJoints.Count() +
         64 * static_cast<Int64>(BindPoses.size());
}

TOwned<TJSONObject> TSkinDef::ToJSON() const {
  TOwned<TJSONObject> obj = TTransformDef::ToJSON();
  const TControllerDef* ctrl = Controller();
  obj->AddPair("Controller", ctrl ? ctrl->Id() : std::string());
  auto* links = new TJSONArray();
  obj->AddPair("LinkedJoints", links);
  for (const TJointRefDef* ref : FLinkedJoints) links->Add(ref->ToJSON().release());
  auto* skeletons = new TJSONArray();
  obj->AddPair("Skeletons", skeletons);
  // Skeletons are written as joint Ids, and ReadSkin finds them in the model again.
  for (const TJointRefDef* ref : FSkeletons) skeletons->Add(new TJSONString(ref->Id()));
  obj->AddPair("BindShapeMatrix", Matrix3DToStr(BindShapeMatrix, nullptr, ' '));
  auto* poses = new TJSONArray();
  obj->AddPair("BindPoses", poses);
  // Bind poses are strings of matrix text. An empty string reads back as the identity.
  for (const fmx::TMatrix3D& pose : BindPoses) poses->Add(new TJSONString(Matrix3DToStr(pose, nullptr, ' ')));
  return obj;
}

void TSkinDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  try {
    ReadSkin(AModel, AValue);
  } catch (const std::exception& E) {
    // Any failure is rewritten to name the skin, with the cause appended.
    throw rtl::Exception(Fmt("failed to load skin definition %s - %s", {Id(), std::string(E.what())}));
  }
}

void TSkinDef::ReadSkin(TModelDef* AModel, const TJSONObject* AValue) {
  TTransformDef::FromJSON(AModel, AValue);
  if (const auto* links = JSONValueAs<TJSONArray>(AValue, "LinkedJoints")) {
    for (const TJSONValue* element : *links) {
      const auto* item = dynamic_cast<const TJSONObject*>(element);
      if (!item) throw rtl::EAbort("invalid json value");
      // Linking needs a model to find joints in, so armatures must already be read.
      if (!AModel) throw rtl::EAbort("model not assigned in controller-mesh");
      const auto* joint = AsNameString(item->GetValue("Joint"));
      if (!joint) throw rtl::EAbort("invalid json value for \"Joint\"");
      TJointDef* found = AModel->FindJointById(joint->Value());
      if (!found) throw rtl::EAbort(Fmt("joint %s not found in model", {joint->Value()}));
      // The reference is linked before it reads itself, so the skin holds it even when its
      // FromJSON raises.
      TJointRefDef* ref = LinkJoint(rtl::Create<TJointRefDef>(found, Controller(), false));
      ref->FromJSON(AModel, item);
    }
  }
  auto addSkeleton = [&](const std::string& AName) {
    TJointDef* joint = AModel ? AModel->FindJointById(AName) : nullptr;
    if (!joint) throw rtl::EAbort(Fmt("skeleton joint %s not found in model", {AName}));
    AddSkeleton(joint);
  };
  // A single "Skeleton" and a "Skeletons" array are both accepted, and when both are present both
  // are added.
  if (const auto* skeleton = AsNameString(AValue ? AValue->GetValue("Skeleton") : nullptr)) addSkeleton(skeleton->Value());
  if (const auto* skeletons = JSONValueAs<TJSONArray>(AValue, "Skeletons"))
    for (const TJSONValue* element : *skeletons)
      if (const auto* name = AsNameString(element)) addSkeleton(name->Value());
  BindShapeMatrix = ReadJSONMatrix3D(AValue, "BindShapeMatrix", BindShapeMatrix);
  if (const auto* poses = JSONValueAs<TJSONArray>(AValue, "BindPoses")) {
    // Present poses replace the list. An absent member keeps the list as it was.
    BindPoses.clear();
    for (const TJSONValue* element : *poses) {
      const std::string text = element->Value();
      BindPoses.push_back(text.empty() ? fmx::TMatrix3D::Identity()
                                       : CheckedText(StrToMatrix3D(text), "BindPoses", text));
    }
  }
}

TControllerDef::~TControllerDef() {
  FTarget = nullptr;
  // The target is only referred to. The skin is owned and freed here.
  FSkin.reset();
}

Int64 TControllerDef::GetSize() const { return TCustomDef::GetSize() + (FSkin ? FSkin->GetSize() : 0); }

TOwned<TJSONObject> TControllerDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Target", FTarget ? FTarget->Id() : std::string());
  if (FSkin)
    obj->AddPair("Skin", FSkin->ToJSON().release());
  else
    obj->AddPair("Skin", new rtl::TJSONNull());
  return obj;
}

void TControllerDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  if (const auto* skin = JSONValueAs<TJSONObject>(AValue, "Skin")) {
    // The skin is owned by the controller and made with it as owner, so Controller() and Target()
    // work while it reads.
    FSkin.reset(rtl::Create<TSkinDef>(this));
    FSkin->FromJSON(AModel, skin);
    // Each skeleton joint's armature learns of this controller. Duplicates are ignored there.
    for (const TJointRefDef* ref : FSkin->Skeletons())
      if (ref->Joint())
        if (TArmatureDef* armature = ref->Joint()->Armature()) armature->AddController(this);
  }
}

// --- Interpolators ---------------------------------------------------------------------------------

namespace {

// Seconds in messages, to the digits of a Single.
std::string SecondsText(double ASeconds) {
  // Seven significant digits, the precision a Single holds.
  return rtl::FloatToStrF(ASeconds, rtl::TFloatFormat::ffGeneral, 7, 0, DefFormatSettings());
}

// A track's duration sizes its animation's frame count (and so a bake's buffer objects):
// one that is negative or passes the animation's frame limit is refused when read.
void CheckTrackDuration(const std::string& AId, Single ADuration, const TAnimationDef* AAnimation) {
  // NaN fails the test as a negative duration would, so it is refused too.
  if (!(ADuration >= 0))
    throw rtl::Exception(
        Fmt("failed to load interpolator %s - \"Duration\" %s is negative", {AId, SecondsText(ADuration)}));
  if (!AAnimation) return;
  // For example 10 s at 30 frames per second gives 300 frames. Without an animation only the sign
  // is checked.
  const double frames = static_cast<double>(ADuration) * AAnimation->FrameRate();
  if (!(std::fabs(frames) <= TAnimationDef::MaxFrameCount))
    throw rtl::Exception(Fmt("failed to load interpolator %s - \"Duration\" %s s at %d frames per second passes "
                             "the limit of %d frames",
                             {AId, SecondsText(ADuration), AAnimation->FrameRate(), TAnimationDef::MaxFrameCount}));
}

}  // namespace

template <class T>
typename TInterpolatorDef<T>::TKey* TInterpolatorDef<T>::AddKey(Single AKey, const T& AValue,
                                                             TInterpolationType AInterpolation) {
  // Keys are appended as given, without sorting, so FindKeys needs them in ascending time.
  auto key = std::make_unique<TKey>();
  key->Key = AKey;
  key->Interpolation = AInterpolation;
  key->Value = AValue;
  FKeys.push_back(std::move(key));
  return FKeys.back().get();
}

template <class T>
void TInterpolatorDef<T>::AddKeys(const std::vector<Single>& AKeyTimes, const std::vector<T>& AKeyValues,
                                  const TAnimationKeyInterpolationDynArray& AIntVals) {
  // Unequal lengths raise only when there are no values. Fewer values than times repeat the last
  // value, for example three times and one value give three equal keys.
  if (AKeyTimes.size() != AKeyValues.size() && AKeyValues.empty())
    throw rtl::Exception("failed to add multiple interpolator keys - array length differs");
  for (std::size_t i = 0; i < AKeyTimes.size(); ++i)
    AddKey(AKeyTimes[i], i < AKeyValues.size() ? AKeyValues[i] : AKeyValues.back(),
           i < AIntVals.size() ? AIntVals[i] : TInterpolationType::Linear);
}

template <class T>
bool TInterpolatorDef<T>::FindKeys(Single ADelta, TKey*& AKeyStart, TKey*& AKeyStop) const {
  AKeyStart = nullptr;
  AKeyStop = nullptr;
  // The first pair that brackets ADelta, both ends included. For example keys 0, 0.5 and 1 with
  // ADelta 0.5 give the pair (0, 0.5). A time outside the keys gives false.
  for (std::size_t i = 0; i + 1 < FKeys.size(); ++i)
    if (FKeys[i]->Key <= ADelta && ADelta <= FKeys[i + 1]->Key) {
      AKeyStart = FKeys[i].get();
      AKeyStop = FKeys[i + 1].get();
      return true;
    }
  return false;
}

template <class T>
bool TInterpolatorDef<T>::ComputeInterpolatedKey(Single ADelta, Single& AKey, TInterpolationType& AInterpolation,
                                                 T& AValue) {
  if constexpr (std::is_same_v<T, TPoint3DArray>)
    throw rtl::Exception("TMeshInterpolatorDef.ComputeInterpolatedKey not implemented yet");
  TKey* start = nullptr;
  TKey* stop = nullptr;
  if (!FindKeys(ADelta, start, stop)) return false;
  // The blend runs across the pair's own time span.
  const Single span = stop->Key - start->Key;
  // For example start 0.2, stop 0.6 and ADelta 0.3 give a factor of 0.25. A zero span gives the
  // start value.
  const Single factor = span > 0 ? (ADelta - start->Key) / span : 0;
  AValue = Blend(start->Value, stop->Value, factor);
  AKey = ADelta;
  // The reported type is always Linear, whatever the keys hold.
  AInterpolation = TInterpolationType::Linear;
  return true;
}

template <class T>
void TInterpolatorDef<T>::NormalizeKeyTimeValues() {
  if (FKeys.empty()) return;
  // A single key gets a copy at time 1, and a non-positive duration becomes 1.
  if (FKeys.size() == 1) {
    AddKey(1, FKeys[0]->Value, FKeys[0]->Interpolation);
    if (!(Duration > 0)) Duration = 1;
    return;
  }
  // Times are divided by the last key's time. For example 0, 2 and 4 become 0, 0.5 and 1, with
  // Duration 4. A last key already near 1 is left alone.
  Duration = FKeys.back()->Key;
  if (Duration > 0 && std::fabs(Duration - 1) > 0.000001f)
    for (auto& key : FKeys) key->Key /= Duration;
}

template <class T>
Int64 TInterpolatorDef<T>::GetSize() const {
  return TCustomDef::GetSize() + static_cast<Int64>(sizeof(FKeys)) +
         static_cast<Int64>(FKeys.size() * sizeof(TKey));
}

template <class T>
TOwned<TJSONObject> TInterpolatorDef<T>::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  // A second "Type" holds the class name. The stage reader strips the unit prefix, so the
  // qualified and the plain form both match.
  obj->AddPair("Type", ClassType()->Name);
  if (FStage)
    obj->AddPair("Stage", FStage->Id());
  else
    obj->AddPair("Stage", new rtl::TJSONNull());
  obj->AddPair("Duration", FloatToJSONNumber(Duration));
  obj->AddPair("Loop", new TJSONBool(Loop));
  obj->AddPair("Path", Path);
  auto* keys = new TJSONArray();
  obj->AddPair("Keys", keys);
  for (const auto& key : FKeys) {
    auto* item = new TJSONObject();
    keys->Add(item);
    item->AddPair("Key", FloatToJSONNumber(key->Key));
    item->AddPair("Interpolation", new TJSONNumber(static_cast<Int64>(key->Interpolation)));
    item->AddPair("Value", SerializeValue(key->Value));
  }
  return obj;
}

template <class T>
void TInterpolatorDef<T>::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  Duration = ReadJSONSingle(AValue, "Duration", 1);
  // The duration is checked against the stage's animation, which exists because stages make their
  // interpolators with themselves as owner.
  CheckTrackDuration(Id(), Duration, FStage ? FStage->Animation() : nullptr);
  Loop = ReadJSONBoolean(AValue, "Loop", false);
  // A number is a string to the JSON classes, but no path.
  const auto* path = JSONValueAs<TJSONString>(AValue, "Path");
  if (!path || dynamic_cast<const TJSONNumber*>(path)) throw rtl::Exception("failed to load interpolator path - property path value not found");
  Path = path->Value();
  const auto* keys = JSONValueAs<TJSONArray>(AValue, "Keys");
  // Keys read here are appended after any keys the track already holds.
  if (!keys) return;
  for (const TJSONValue* element : *keys) {
    const auto* item = dynamic_cast<const TJSONObject*>(element);
    // Elements that are not objects are skipped, but a key object without "Key" or "Interpolation"
    // raises.
    if (!item) continue;
    const auto* time = JSONValueAs<TJSONNumber>(item, "Key");
    if (!time) throw rtl::Exception("failed to load interpolator key - key value not found");
    const auto* interpolation = JSONValueAs<TJSONNumber>(item, "Interpolation");
    if (!interpolation) throw rtl::Exception("failed to load interpolator key - key interpolation method not found");
    TKey* key = AddEmptyKey();
    key->Key = JSONNumberToSingle(time, "Key");
    key->Interpolation = static_cast<TInterpolationType>(JSONNumberToInt(interpolation));
    // A key without a value keeps the type's default.
    if (const TJSONValue* value = item->GetValue("Value"))
      key->Value = CheckedText(UnserializeValue(value), "Value", value->Value());
  }
}

// The five track types used in this unit are instantiated here.
template class TInterpolatorDef<fmx::TPoint3D>;
template class TInterpolatorDef<fmx::TVector3D>;
template class TInterpolatorDef<fmx::TQuaternion3D>;
template class TInterpolatorDef<fmx::TMatrix3D>;
template class TInterpolatorDef<TPoint3DArray>;

namespace {

fmx::TPoint3D LerpPoint(const fmx::TPoint3D& A, const fmx::TPoint3D& B, Single F) {
  // For example a factor of 0.25 between (0, 0, 0) and (4, 8, 0) gives (1, 2, 0).
  return {A.X + (B.X - A.X) * F, A.Y + (B.Y - A.Y) * F, A.Z + (B.Z - A.Z) * F};
}

// QuaternionFromMatrix reads the matrix in the column-vector sense and so gives the
// conjugate of the platform's quaternion of it: conjugating its result gives back the
// platform's rotation.
fmx::TVector3D Conjugate(const fmx::TVector3D& Q) { return {-Q.X, -Q.Y, -Q.Z, Q.W}; }

}  // namespace

rtl::TJSONValue* TPoint3DInterpolatorDef::SerializeValue(const fmx::TPoint3D& AValue) const {
  // Stored as point text, and read back with StrToPoint3D.
  return new TJSONString(Point3DToStr(AValue));
}
fmx::TPoint3D TPoint3DInterpolatorDef::UnserializeValue(const rtl::TJSONValue* AValue) const {
  return StrToPoint3D(AValue->Value());
}
fmx::TPoint3D TPoint3DInterpolatorDef::Blend(const fmx::TPoint3D& AStart, const fmx::TPoint3D& AStop,
                                             Single AFactor) const {
  return LerpPoint(AStart, AStop, AFactor);
}

rtl::TJSONValue* TVector3DInterpolatorDef::SerializeValue(const fmx::TVector3D& AValue) const {
  return new TJSONString(Vector3DToStr(AValue));
}
fmx::TVector3D TVector3DInterpolatorDef::UnserializeValue(const rtl::TJSONValue* AValue) const {
  return StrToVector3D(AValue->Value());
}
fmx::TVector3D TVector3DInterpolatorDef::Blend(const fmx::TVector3D& AStart, const fmx::TVector3D& AStop,
                                               Single AFactor) const {
  fmx::TVector3D result;
  // A vector track holds a quaternion as X, Y, Z and W, and is blended by spherical interpolation.
  QuaternionSlerp(AStart, AStop, result, AFactor);
  return result;
}

rtl::TJSONValue* TQuaternion3DInterpolatorDef::SerializeValue(const fmx::TQuaternion3D& AValue) const {
  return new TJSONString(Quaternion3DToStr(AValue));
}
fmx::TQuaternion3D TQuaternion3DInterpolatorDef::UnserializeValue(const rtl::TJSONValue* AValue) const {
  return StrToQuaternion3D(AValue->Value());
}
fmx::TQuaternion3D TQuaternion3DInterpolatorDef::Blend(const fmx::TQuaternion3D& AStart,
                                                       const fmx::TQuaternion3D& AStop, Single AFactor) const {
  // Through the rotation matrix, which also normalises the keys.
  const fmx::TVector3D a = Conjugate(QuaternionFromMatrix(fmx::TMatrix3D::Create(AStart)));
  const fmx::TVector3D b = Conjugate(QuaternionFromMatrix(fmx::TMatrix3D::Create(AStop)));
  fmx::TVector3D r;
  QuaternionSlerp(a, b, r, AFactor);
  return QuaternionToQuaternion3D(r);
}

rtl::TJSONValue* TTransformationInterpolatorDef::SerializeValue(const fmx::TMatrix3D& AValue) const {
  return new TJSONString(Matrix3DToStr(AValue, nullptr, ' '));
}
fmx::TMatrix3D TTransformationInterpolatorDef::UnserializeValue(const rtl::TJSONValue* AValue) const {
  const std::string text = AValue->Value();
  // Empty text reads as the identity. Other text goes to StrToMatrix3D.
  return text.empty() ? fmx::TMatrix3D::Identity() : StrToMatrix3D(text);
}

namespace {

struct TDecomposed {
  fmx::TPoint3D Translation;
  fmx::TPoint3D Scale;
  fmx::TVector3D Rotation;
};

TDecomposed Decompose(const fmx::TMatrix3D& M) {
  TDecomposed d;
  // Row 3 holds the translation.
  d.Translation = {M.M(3, 0), M.M(3, 1), M.M(3, 2)};
  fmx::TMatrix3D rotation = M;
  Single* scale[3] = {&d.Scale.X, &d.Scale.Y, &d.Scale.Z};
  for (int r = 0; r < 3; ++r) {
    // Each row's length is its scale. For example a row (2, 0, 0) gives scale 2 and rotation row
    // (1, 0, 0). A zero row keeps its cells.
    const Single len = std::sqrt(M.M(r, 0) * M.M(r, 0) + M.M(r, 1) * M.M(r, 1) + M.M(r, 2) * M.M(r, 2));
    *scale[r] = len;
    if (len > 0)
      for (int c = 0; c < 3; ++c) rotation.M(r, c) = M.M(r, c) / len;
  }
  d.Rotation = QuaternionFromMatrix(rotation);
  return d;
}

}  // namespace

fmx::TMatrix3D TTransformationInterpolatorDef::Blend(const fmx::TMatrix3D& AStart, const fmx::TMatrix3D& AStop,
                                                     Single AFactor) const {
  const TDecomposed a = Decompose(AStart);
  const TDecomposed b = Decompose(AStop);
  fmx::TVector3D q;
  QuaternionSlerp(a.Rotation, b.Rotation, q, AFactor);
  // QuaternionFromMatrix gave the conjugate, whose platform matrix is the transpose.
  const fmx::TMatrix3D rotation = fmx::TMatrix3D::Create(QuaternionToQuaternion3D(q)).Transpose();
  // Scale first, then rotation, then translation, each part interpolated on its own.
  return fmx::TMatrix3D::CreateScaling(LerpPoint(a.Scale, b.Scale, AFactor)) * rotation *
         fmx::TMatrix3D::CreateTranslation(LerpPoint(a.Translation, b.Translation, AFactor));
}

rtl::TJSONValue* TMeshInterpolatorDef::SerializeValue(const TPoint3DArray& AValue) const {
  std::vector<Single> values;
  // Points are flattened into one list of numbers.
  for (const fmx::TPoint3D& p : AValue) values.insert(values.end(), {p.X, p.Y, p.Z});
  return new TJSONString(SingleArrayToStr(values));
}
TPoint3DArray TMeshInterpolatorDef::UnserializeValue(const rtl::TJSONValue* AValue) const {
  return SingleArrayToPoint3DArray(StrToSingleArray(AValue->Value()));
}
TPoint3DArray TMeshInterpolatorDef::Blend(const TPoint3DArray&, const TPoint3DArray&, Single) const {
  throw rtl::Exception("TMeshInterpolatorDef.ComputeInterpolatedKey not implemented yet");
}

// --- Animations ------------------------------------------------------------------------------------

TAnimationBuffer::TAnimationBuffer(TMeshDef* AMesh, TAnimationDef* AAnim) : FMesh(AMesh), FAnimation(AAnim) {}

void TAnimationBuffer::AfterConstruction() {
  rtl::TObject::AfterConstruction();
  // A buffered mesh is switched to static, which queues its GPU buffer.
  if (FMesh) FMesh->SetIsStatic(true);
}

void TAnimationBuffer::SetFrameCount(Integer AFrameCount) {
  rtl::TMonitorLock lock(this);
  // The same count keeps the frames and their cached state. Any other count drops both.
  if (AFrameCount == FFrames.Count()) return;
  IsBuffered = false;
  FBufferedFrames = 0;
  FFrames.Clear();
  for (Integer i = 0; i < AFrameCount; ++i)
    FFrames.Add(rtl::Create<TMeshBufferObject>(FMesh ? FMesh->BufferObject() : nullptr));
}

TAnimationStageDef::~TAnimationStageDef() {
  FAnimation = nullptr;
  FInterpolators.Clear();
}

void TAnimationStageDef::AddInterpolator(TCustomDef* AInter) {
  // Null is ignored and duplicates are not checked.
  if (AInter) FInterpolators.Add(AInter);
}

TCustomDef* TAnimationStageDef::FindInterpolatorById(const std::string& AName) const {
  for (TCustomDef* inter : FInterpolators)
    if (inter->Id() == AName) return inter;
  return nullptr;
}

void TAnimationStageDef::RemoveInterpolator(TCustomDef* AInter) {
  if (FInterpolators.Contains(AInter)) FInterpolators.Remove(AInter);
}

namespace {

Single TrackDuration(const TCustomDef* AInter) {
  if (const auto* t = dynamic_cast<const TPoint3DInterpolatorDef*>(AInter)) return t->Duration;
  if (const auto* t = dynamic_cast<const TVector3DInterpolatorDef*>(AInter)) return t->Duration;
  if (const auto* t = dynamic_cast<const TQuaternion3DInterpolatorDef*>(AInter)) return t->Duration;
  if (const auto* t = dynamic_cast<const TTransformationInterpolatorDef*>(AInter)) return t->Duration;
  if (const auto* t = dynamic_cast<const TMeshInterpolatorDef*>(AInter)) return t->Duration;
  // -1 for anything that is not a track, so it never raises the stage's maximum.
  return -1;
}

}  // namespace

Single TAnimationStageDef::GetDurationInSeconds() const {
  Single duration = 0;
  // The longest track sets the stage's duration. A stage without tracks lasts 0.
  for (const TCustomDef* inter : FInterpolators) duration = std::max(duration, TrackDuration(inter));
  return duration;
}

Int64 TAnimationStageDef::GetSize() const {
  Int64 size = TCustomDef::GetSize() + static_cast<Int64>(sizeof(FInterpolators));
  for (const TCustomDef* inter : FInterpolators) size += inter->GetSize();
  return size;
}

TOwned<TJSONObject> TAnimationStageDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  obj->AddPair("Animation", FAnimation ? FAnimation->Id() : std::string());
  if (FReference)
    obj->AddPair("Reference", FReference->Id());
  else
    obj->AddPair("Reference", new rtl::TJSONNull());
  auto* arr = new TJSONArray();
  obj->AddPair("Interpolators", arr);
  for (const TCustomDef* inter : FInterpolators) arr->Add(inter->ToJSON().release());
  return obj;
}

void TAnimationStageDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  try {
    ReadStage(AModel, AValue);
  } catch (const std::exception& E) {
    // Any failure is rewritten to name the stage, with the cause appended.
    throw rtl::Exception(Fmt("failed to load animation stage %s - %s", {Id(), std::string(E.what())}));
  }
}

namespace {

struct TInterpolatorClassEntry {
  const char* Name;
  rtl::TClass (*Class)();
};

const TInterpolatorClassEntry kInterpolatorClasses[] = {
    {"TTransformationInterpolatorDef", &TTransformationInterpolatorDef::StaticClass},
    {"TPoint3DInterpolatorDef", &TPoint3DInterpolatorDef::StaticClass},
    {"TVector3DInterpolatorDef", &TVector3DInterpolatorDef::StaticClass},
    {"TQuaternion3DInterpolatorDef", &TQuaternion3DInterpolatorDef::StaticClass},
    {"TMeshInterpolatorDef", &TMeshInterpolatorDef::StaticClass},
};

}  // namespace

void TAnimationStageDef::ReadStage(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  // A missing reference is searched as an empty Id and ends in the not-found abort below.
  const std::string reference = ReadJSONText(AValue, "Reference", std::string());
  TCustomDef* found = nullptr;
  if (AModel) {
    // Joints are searched before tree nodes, so a joint wins when a node shares its Id.
    found = AModel->FindJointById(reference);
    if (!found) found = AModel->FindChildById(reference, false);
  }
  if (!found) throw rtl::EAbort(Fmt("referenced joint or transform #%s not found", {reference}));
  SetReference(found);
  const auto* inters = JSONValueAs<TJSONArray>(AValue, "Interpolators");
  if (!inters) return;
  for (const TJSONValue* element : *inters) {
    const auto* item = dynamic_cast<const TJSONObject*>(element);
    if (!item) continue;
    const std::string type = ReadJSONText(item, "Type", std::string());
    std::string_view name = type;
    constexpr std::string_view kPrefix = "Norvale.DefTypes.";
    // The qualified name that the base writes loses its unit prefix, so both it and a plain class
    // name match the table.
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    rtl::TClass cls = nullptr;
    for (const TInterpolatorClassEntry& entry : kInterpolatorClasses)
      if (name == entry.Name) cls = entry.Class();
    if (!cls) throw rtl::EAbort(Fmt("invalid interpolator type found: %s", {type}));
    // Made with this stage as owner, and added before it reads, so the stage holds it even when
    // its read raises.
    TCustomDef* inter = rtl::As<TCustomDef>(cls->NewObject<TAnimationStageDef*>(this));
    AddInterpolator(inter);
    inter->FromJSON(AModel, item);
  }
}

TAnimationDef::~TAnimationDef() {
  FStages.Clear();
  FBuffers.reset();
}

TAnimationBufferingState TAnimationDef::BufferingState() const {
  // The state is read under the monitor, because caching may change it on another thread.
  rtl::TMonitorLock lock(this);
  return FBufferingState;
}

void TAnimationDef::SetFrameRate(Integer AValue) {
  if (AValue == FFrameRate) return;
  // A new rate recomputes the frame count and resizes every buffer, which drops cached frames.
  FFrameRate = AValue;
  PrepareAnimationData();
}

void TAnimationDef::AddStage(TAnimationStageDef* AStage) {
  if (!AStage) return;
  // Adding a stage already held does nothing.
  if (FStages.Contains(AStage)) return;
  if (FindStageById(AStage->Id())) {
    const std::string id = AStage->Id();
    // A different stage of the same Id is freed here before the raise, so the caller's pointer is
    // invalid afterwards. FromJSON releases its TOwned first for this reason.
    AStage->Free();
    throw rtl::Exception(Fmt("TAnimationDef: Stage with id %s already exists", {id}));
  }
  FStages.Add(AStage);
}

TAnimationStageDef* TAnimationDef::FindStageById(const std::string& AId) const {
  for (TAnimationStageDef* stage : FStages)
    if (stage->Id() == AId) return stage;
  return nullptr;
}

double TAnimationDef::GetDurationInSeconds() const {
  double duration = 0;
  // The longest stage sets the animation's duration.
  for (const TAnimationStageDef* stage : FStages)
    duration = std::max(duration, static_cast<double>(stage->GetDurationInSeconds()));
  return duration;
}

namespace {

// Rounds up, but a product that misses a whole number only by the float noise of its
// factors stays that number (0.1 s at 30 fps is 3 frames).
Int64 CeilGuarded(double AValue) { return static_cast<Int64>(std::ceil(AValue - 1e-6)); }

}  // namespace

Int64 TAnimationDef::GetDurationInMilliseconds() const {
  const double duration = GetDurationInSeconds();
  // 2^63 is exact as a double: below it every count converts.
  if (!(std::fabs(duration * 1000) < 9223372036854775808.0))
    throw rtl::Exception(
        Fmt("animation %s: a duration of %s s has no millisecond count", {Id(), SecondsText(duration)}));
  return CeilGuarded(duration * 1000);
}

Integer TAnimationDef::ComputeFrameCount(double ADurationInSeconds) const {
  const double frames = FFrameRate * ADurationInSeconds;
  // NaN fails the test and is refused. For example 2.5 s at 24 frames per second gives 60 frames.
  if (!(std::fabs(frames) <= MaxFrameCount))
    throw rtl::Exception(Fmt("animation %s: %s s at %d frames per second passes the limit of %d frames",
                             {Id(), SecondsText(ADurationInSeconds), FFrameRate, MaxFrameCount}));
  return static_cast<Integer>(CeilGuarded(frames));
}

Integer TAnimationDef::ComputeFrameCount(Int64 ADurationInMS) const {
  // Converts milliseconds to seconds and applies the same rules.
  return ComputeFrameCount(static_cast<double>(ADurationInMS) / 1000);
}

void TAnimationDef::PrepareAnimationData() {
  FDuration = GetDurationInSeconds();
  FFrameCount = ComputeFrameCount(FDuration);
  // The count is stored and every buffer is resized to it.
  if (FBuffers)
    for (const auto& entry : *FBuffers) entry.Value->SetFrameCount(FFrameCount);
}

void TAnimationDef::UnifyInterpolators(TUnifyInterpolatorOptions AOptions,
                                       const TUnifyInterpolatorTransformationProc& ACallback) {
  TUnifyInterpolatorOption order = TUnifyInterpolatorOption::EulerXYZ;
  // The first set option in this list order wins. With none set, XYZ is used.
  for (auto option : {TUnifyInterpolatorOption::EulerXYZ, TUnifyInterpolatorOption::EulerYXZ,
                      TUnifyInterpolatorOption::EulerZXY, TUnifyInterpolatorOption::EulerZYX,
                      TUnifyInterpolatorOption::EulerYZX, TUnifyInterpolatorOption::EulerXZY})
    if (AOptions.Contains(option)) {
      order = option;
      break;
    }
  for (TAnimationStageDef* stage : FStages.ToArray()) {
    // A failing stage is only logged, and the other stages are still merged.
    try {
      UnifyStage(stage, order, ACallback);
    } catch (const std::exception& E) {
      rtl::Log.d(Fmt("failed to unify stage interpolators: %s\r\n%s", {stage->Id(), std::string(E.what())}));
    }
  }
}

namespace {

// Euler angles in degrees to a rotation matrix, the axes applied in the option's order.
fmx::TMatrix3D EulerMatrix(const fmx::TPoint3D& AAngles, TUnifyInterpolatorOption AOrder) {
  // Angles are in degrees.
  const fmx::TMatrix3D x = fmx::TMatrix3D::CreateRotationX(AAngles.X * static_cast<Single>(M_PI / 180));
  const fmx::TMatrix3D y = fmx::TMatrix3D::CreateRotationY(AAngles.Y * static_cast<Single>(M_PI / 180));
  const fmx::TMatrix3D z = fmx::TMatrix3D::CreateRotationZ(AAngles.Z * static_cast<Single>(M_PI / 180));
  // The product follows the option's letters. For example EulerZYX gives z * y * x.
  switch (AOrder) {
    case TUnifyInterpolatorOption::EulerYXZ: return y * x * z;
    case TUnifyInterpolatorOption::EulerZXY: return z * x * y;
    case TUnifyInterpolatorOption::EulerZYX: return z * y * x;
    case TUnifyInterpolatorOption::EulerYZX: return y * z * x;
    case TUnifyInterpolatorOption::EulerXZY: return x * z * y;
    default: return x * y * z;
  }
}

// Key i of a track with exactly ACount keys, else its value interpolated at AT.
template <class Track, class V>
bool ChannelValue(Track* ATrack, Integer AIndex, Integer ACount, Single AT, Single& AKeyTime,
                  TInterpolationType& AInterpolation, V& AValue) {
  // A track with exactly the reference key count gives its own key i. Any other track is
  // interpolated at the normalised time.
  if (ATrack->KeyCount() == ACount) {
    const auto* key = ATrack->Key(AIndex);
    AKeyTime = key->Key;
    AInterpolation = key->Interpolation;
    AValue = key->Value;
    return true;
  }
  return ATrack->ComputeInterpolatedKey(AT, AKeyTime, AInterpolation, AValue);
}

}  // namespace

void TAnimationDef::UnifyStage(TAnimationStageDef* AStage, TUnifyInterpolatorOption AOrder,
                               const TUnifyInterpolatorTransformationProc& ACallback) {
  fmx::TMatrix3D base = fmx::TMatrix3D::Identity();
  const auto* reference = dynamic_cast<const TTransformDef*>(AStage->Reference());
  // Unless keys are absolute, the reference node's global or local transform becomes the base
  // applied to each key.
  if (!AStage->KeyUnifyFlags.Contains(TKeyUnifyFlag::AbsoluteKeyTransform) && reference)
    base = AStage->KeyUnifyFlags.Contains(TKeyUnifyFlag::EvaluateGlobalTransform)
               ? reference->EvaluateGlobalTransformation()
               : reference->Transform();
  TVector3DInterpolatorDef* rotVector = nullptr;
  TQuaternion3DInterpolatorDef* quaternion = nullptr;
  TPoint3DInterpolatorDef* scale = nullptr;
  TPoint3DInterpolatorDef* position = nullptr;
  TPoint3DInterpolatorDef* euler = nullptr;
  Single duration = 1;
  bool hasPosition = false, hasScale = false, hasRotation = false;
  for (TCustomDef* inter : AStage->Interpolators()) {
    // Tracks are sorted by their property path. A later track of the same path replaces an earlier
    // one.
    if (auto* v = dynamic_cast<TVector3DInterpolatorDef*>(inter); v && v->Path == "RotationAngle.Vector") {
      rotVector = v;
      duration = std::max(duration, v->Duration);
      hasRotation = true;
    } else if (auto* q = dynamic_cast<TQuaternion3DInterpolatorDef*>(inter); q && q->Path == "Quaternion") {
      quaternion = q;
      duration = std::max(duration, q->Duration);
      hasRotation = true;
    } else if (auto* p = dynamic_cast<TPoint3DInterpolatorDef*>(inter)) {
      if (p->Path == "Scale.Point") {
        scale = p;
        hasScale = true;
      } else if (p->Path == "Position.Point") {
        position = p;
        hasPosition = true;
      } else if (p->Path == "RotationAngle.Point") {
        euler = p;
        hasRotation = true;
      } else {
        // Point tracks of other paths take no part and do not lengthen the duration.
        continue;
      }
      duration = std::max(duration, p->Duration);
    }
  }
  Integer count = -1;
  // The key count comes from the first present track, in the order vector rotation, quaternion,
  // Euler, position, scale.
  if (rotVector) count = rotVector->KeyCount();
  else if (quaternion) count = quaternion->KeyCount();
  else if (euler) count = euler->KeyCount();
  else if (position) count = position->KeyCount();
  else if (scale) count = scale->KeyCount();
  // A stage without any of these tracks is left as it is.
  if (count < 0) return;

  auto* merged = rtl::Create<TTransformationInterpolatorDef>(AStage);
  // The Id counts the tracks held before the merged one is added. For example
  // "Walk_transform_merged_3".
  merged->SetId(Fmt("%s_transform_merged_%d", {AStage->Id(), static_cast<long long>(AStage->Interpolators().Count())}));
  merged->Duration = duration;
  AStage->AddInterpolator(merged);

  bool baseChecked = false;
  for (Integer i = 0; i < count; ++i) {
    // Key i sits at i / (count - 1) of the normalised time. A single key sits at 0.
    const Single t = count > 1 ? static_cast<Single>(i) / static_cast<Single>(count - 1) : 0;
    Single keyTime = -1;
    TInterpolationType interpolation = TInterpolationType::Linear;
    auto take = [&](Single AChannelTime, TInterpolationType AChannelInterpolation) {
      // The merged key takes the latest channel time, and the interpolation of the last channel
      // taken.
      keyTime = std::max(keyTime, AChannelTime);
      interpolation = AChannelInterpolation;
    };
    fmx::TMatrix3D rotationM = fmx::TMatrix3D::Identity();
    fmx::TMatrix3D positionM = fmx::TMatrix3D::CreateTranslation({0, 0, 0});
    fmx::TMatrix3D scaleM = fmx::TMatrix3D::CreateScaling({1, 1, 1});
    // Only one rotation track is used, in the priority order above.
    if (hasRotation) {
      Single ct = 0;
      TInterpolationType ci = TInterpolationType::Linear;
      if (rotVector) {
        fmx::TVector3D v = QuaternionIdentity();
        // A channel that cannot give a value at that time leaves its identity part, and
        // contributes time 0 and Linear.
        if (!ChannelValue(rotVector, i, count, t, ct, ci, v)) {
          ct = 0;
          ci = TInterpolationType::Linear;
        } else {
          rotationM = fmx::TMatrix3D::Create(QuaternionToQuaternion3D(v));
        }
      } else if (quaternion) {
        fmx::TQuaternion3D q = fmx::TQuaternion3D::Identity();
        if (!ChannelValue(quaternion, i, count, t, ct, ci, q)) {
          ct = 0;
          ci = TInterpolationType::Linear;
        } else {
          rotationM = fmx::TMatrix3D::Create(q);
        }
      } else if (euler) {
        fmx::TPoint3D angles;
        if (!ChannelValue(euler, i, count, t, ct, ci, angles)) {
          ct = 0;
          ci = TInterpolationType::Linear;
        } else {
          rotationM = EulerMatrix(angles, AOrder);
        }
      }
      take(ct, ci);
    }
    if (hasPosition && position) {
      Single ct = 0;
      TInterpolationType ci = TInterpolationType::Linear;
      fmx::TPoint3D p;
      if (ChannelValue(position, i, count, t, ct, ci, p))
        positionM = fmx::TMatrix3D::CreateTranslation(p);
      else
        ct = 0, ci = TInterpolationType::Linear;
      take(ct, ci);
    }
    if (hasScale && scale) {
      Single ct = 0;
      TInterpolationType ci = TInterpolationType::Linear;
      fmx::TPoint3D s{1, 1, 1};
      if (ChannelValue(scale, i, count, t, ct, ci, s))
        scaleM = fmx::TMatrix3D::CreateScaling(s);
      else
        ct = 0, ci = TInterpolationType::Linear;
      take(ct, ci);
    }
    // Scale, then rotation, then translation.
    fmx::TMatrix3D value = scaleM * rotationM * positionM;
    // The callback sees the value before inversion and before the base is applied.
    if (ACallback) ACallback(AStage, keyTime, interpolation, value);
    if (AStage->KeyUnifyFlags.Contains(TKeyUnifyFlag::InverseTransform)) value = value.Inverse();
    if (AStage->KeyUnifyFlags.Contains(TKeyUnifyFlag::EqualBaseTransformCheck) && i == 0 && !baseChecked) {
      baseChecked = true;
      bool equal = true;
      for (int r = 0; r < 4 && equal; ++r)
        for (int c = 0; c < 4 && equal; ++c) equal = std::fabs(value.M(r, c) - base.M(r, c)) <= 0.0001f;
      // When the first key already equals the base within 0.0001 per cell, the base is dropped, so
      // it is not applied twice.
      if (equal) base = fmx::TMatrix3D::Identity();
    }
    // The base is multiplied in from the left or from the right, according to
    // InverseBaseTransform.
    value = AStage->KeyUnifyFlags.Contains(TKeyUnifyFlag::InverseBaseTransform) ? base * value : value * base;
    merged->AddKey(keyTime, value, interpolation);
  }
  for (TCustomDef* source : std::initializer_list<TCustomDef*>{scale, position, rotVector, quaternion, euler})
    if (source) AStage->RemoveInterpolator(source);
}

void TAnimationDef::Cache(rtl::TObject* ACache) {
  auto* caching = dynamic_cast<TAnimationCaching*>(ACache);
  // Any object that is not a TAnimationCaching raises an invalid-cast error.
  if (!caching) rtl::RaiseInvalidCast(ACache, "TAnimationCaching");
  rtl::TMonitorLock lock(this);
  FCachingFlags = caching->Flags();
  // Runs under the monitor, so other callers of the lock wait for the whole caching run.
  caching->Execute(this);
}

void TAnimationDef::InitializeCaching(TMeshDef* AMesh) {
  if (!AMesh) return;
  rtl::TMonitorLock lock(this);
  if (!FBuffers)
    FBuffers = std::make_unique<rtl::TObjectDictionary<TMeshDef*, TAnimationBuffer*>>(
        rtl::TDictionaryOwnerships{rtl::TDictionaryOwnership::doOwnsValues});
  // Model nodes get no buffer of their own. Their mesh children do, through the recursion below.
  if (!dynamic_cast<TModelDef*>(AMesh)) {
    TOwned<TAnimationBuffer> buffer(rtl::Create<TAnimationBuffer>(AMesh, this));
    buffer->SetFrameCount(FFrameCount);
    FBuffers->Add(AMesh, buffer.get());
    buffer.release();
  }
  if (AMesh->Children())
    for (TTransformDef* child : *AMesh->Children())
      if (auto* mesh = dynamic_cast<TMeshDef*>(child)) InitializeCaching(mesh);
  FBufferingState = TAnimationBufferingState::Started;
}

TAnimationBuffer* TAnimationDef::StartCaching(TMeshDef* AMesh) {
  rtl::TMonitorLock lock(this);
  // Nothing is handed out once caching is ready or before it was initialised. A mesh without a
  // buffer gives null.
  if (FBufferingState == TAnimationBufferingState::Ready || !FBuffers) return nullptr;
  TAnimationBuffer* buffer = nullptr;
  FBuffers->TryGetValue(AMesh, buffer);
  return buffer;
}

void TAnimationDef::CacheFrame(TAnimationBuffer* ABuffer, const fmx::TVertexBuffer* AVertices,
                               const fmx::TIndexBuffer* AIndices, TAnimationCachingFlags AFlags) {
  if (!ABuffer || !AVertices || !AIndices) return;
  rtl::TMonitorLock lock(this);
  // A full buffer only marks the state Cached and writes nothing.
  if (ABuffer->FBufferedFrames >= FFrameCount || ABuffer->FBufferedFrames >= ABuffer->FFrames.Count()) {
    FBufferingState = TAnimationBufferingState::Cached;
    return;
  }
  FBufferingState = TAnimationBufferingState::Caching;
  TMeshBufferObject* frame = ABuffer->FFrames[ABuffer->FBufferedFrames];
  const bool positions = AFlags.Contains(TAnimationCachingFlag::VertexPosition);
  // With the VertexPosition flag, only positions are stored. Otherwise the whole vertex buffer is
  // stored.
  const TMeshBufferComponent component = positions ? TMeshBufferComponent::Vertex : TMeshBufferComponent::All;
  if (AFlags.Contains(TAnimationCachingFlag::Compressed)) {
    TOwned<rtl::TMemoryStream> stream =
        positions ? TAnimationFrameCompression::Compress(fmx::TVertexFormat::Vertex, AVertices)
                  : TAnimationFrameCompression::Compress(AVertices->Buffer(), AVertices->Size());
    frame->SetCompressed(component, TOwned<rtl::TStream>(stream.release()));
  } else if (positions) {
    TOwned<rtl::TMemoryStream> stream = TAnimationFrameCompression::GetSourceStream(fmx::TVertexFormat::Vertex, AVertices);
    frame->PushData(component, stream->Memory(), static_cast<NativeInt>(stream->Size()));
  } else {
    frame->PushData(component, AVertices->Buffer(), static_cast<NativeInt>(AVertices->Size()));
  }
  // The frame counter grows, and reaching the animation's frame count marks the state Cached.
  if (++ABuffer->FBufferedFrames >= FFrameCount) FBufferingState = TAnimationBufferingState::Cached;
}

void TAnimationDef::StopCaching(TAnimationBuffer* ABuffer) {
  rtl::TMonitorLock lock(this);
  // Marks only that buffer as done. The animation's state is left alone.
  if (ABuffer) ABuffer->IsBuffered = true;
}

void TAnimationDef::FinalizeCaching() {
  rtl::TMonitorLock lock(this);
  // From here on GetNextCacheFrame serves frames and StartCaching refuses.
  FBufferingState = TAnimationBufferingState::Ready;
}

TMeshBufferObject* TAnimationDef::GetNextCacheFrame(TMeshDef* AMesh, Integer AFrame) {
  rtl::TMonitorLock lock(this);
  try {
    // Frames are served only once caching is ready.
    if (FBufferingState != TAnimationBufferingState::Ready || !FBuffers) return nullptr;
    TAnimationBuffer* buffer = nullptr;
    if (!FBuffers->TryGetValue(AMesh, buffer) || !buffer) return nullptr;
    const auto& frames = buffer->Frames();
    // An out-of-range frame gives frame 0, for example frame 100 of 60, or null when there are
    // none.
    if (AFrame < 0 || AFrame >= frames.Count()) return frames.Count() > 0 ? frames[0] : nullptr;
    return frames[AFrame];
  } catch (const std::exception& E) {
    // The error is logged and then rethrown unchanged.
    rtl::Log.d(std::string("GetNextCacheFrame failed - ") + E.what());
    throw;
  }
}

Int64 TAnimationDef::GetSize() const {
  Int64 size = TCustomDef::GetSize() + static_cast<Int64>(sizeof(FStages));
  // An estimate that includes every stage and its tracks.
  for (const TAnimationStageDef* stage : FStages) size += stage->GetSize();
  return size;
}

TOwned<TJSONObject> TAnimationDef::ToJSON() const {
  TOwned<TJSONObject> obj = TCustomDef::ToJSON();
  auto* arr = new TJSONArray();
  obj->AddPair("Stages", arr);
  for (const TAnimationStageDef* stage : FStages) arr->Add(stage->ToJSON().release());
  return obj;
}

void TAnimationDef::FromJSON(TModelDef* AModel, const TJSONObject* AValue) {
  TCustomDef::FromJSON(AModel, AValue);
  const auto* stages = JSONValueAs<TJSONArray>(AValue, "Stages");
  if (!stages) return;
  for (const TJSONValue* element : *stages) {
    const TJSONObject* item = element->AsKindOf<TJSONObject>();
    // The stage is made with this animation as owner, so its tracks can check their durations
    // against the frame rate.
    TOwned<TAnimationStageDef> stage(rtl::Create<TAnimationStageDef>(this));
    stage->FromJSON(AModel, item);
    // Released before AddStage, because AddStage frees a stage with a repeated Id itself before it
    // raises.
    AddStage(stage.release());
  }
}

// --- Load options ------------------------------------------------------------------------------------

TNorvaleLoadOptions TNorvaleLoadOptions::Create(const std::string& APathOrUID, rtl::TObject* APackage,
                                                rtl::TObject* AAsset) {
  TNorvaleLoadOptions options;
  options.FileInfo.PathOrUID = APathOrUID;
  options.Package = APackage;
  options.Asset = AAsset;
  // Lights, cameras and animations are imported by default.
  options.ImportLights = true;
  options.ImportCameras = true;
  options.ImportAnimations = true;
  return options;
}

TNorvaleLoadOptions TNorvaleLoadOptions::Create(const std::string& APathOrUID, const std::string& AExt,
                                                rtl::TObject* APackage, rtl::TObject* AAsset) {
  TNorvaleLoadOptions options = Create(APathOrUID, APackage, AAsset);
  options.FileInfo.Ext = AExt;
  return options;
}

TNorvaleLoadOptions TNorvaleLoadOptions::Create(const std::string& APathOrUID, TAnimationCachingFlags ACaching,
                                                rtl::TObject* APackage, rtl::TObject* AAsset) {
  TNorvaleLoadOptions options = Create(APathOrUID, APackage, AAsset);
  options.Caching = ACaching;
  return options;
}

TNorvaleLoadOptions TNorvaleLoadOptions::Create(const std::string& APathOrUID, TAnimationCachingFlags ACaching,
                                                const TNorvaleLoadingStatus& AOnStatus, rtl::TObject* APackage,
                                                rtl::TObject* AAsset) {
  TNorvaleLoadOptions options = Create(APathOrUID, ACaching, APackage, AAsset);
  options.OnStatus = AOnStatus;
  return options;
}

std::string TNorvaleLoadOptions::GetExtension() const {
  // An explicit extension wins. Otherwise it is taken from the path.
  return FileInfo.Ext.empty() ? rtl::ExtractFileExt(FileInfo.PathOrUID) : FileInfo.Ext;
}

Integer TNorvaleLoadOptions::AddAnimation(const std::string& AFilename) {
  // A missing file is refused with -1 and changes nothing.
  if (!rtl::FileExists(AFilename)) return -1;
  // Adding a file turns animation import on and returns the file's position in the list.
  ImportAnimations = true;
  AdditionalAnimations.push_back(AFilename);
  return static_cast<Integer>(AdditionalAnimations.size()) - 1;
}

Integer TNorvaleLoadOptions::AddStorage(const std::string& AName, rtl::TStream* AStream) {
  // A null stream is refused with -1. Names may repeat, and GetStorage returns the first.
  if (!AStream) return -1;
  Storage.push_back({AName, AStream});
  return static_cast<Integer>(Storage.size()) - 1;
}

rtl::TStream* TNorvaleLoadOptions::GetStorage(const std::string& AName) const {
  for (const TNorvaleLoadStorage& entry : Storage)
    if (entry.Name == AName) return entry.Stream;
  return nullptr;
}

// --- Model definition ----------------------------------------------------------------------------

TModelDef::TModelDef(TMeshDef* AOwner, rtl::TObject* APackage)
    : TMeshDef(AOwner), FPackage(APackage), FMetaData(rtl::Create<TModelMetaDef>()) {
  // A model starts with an Id made from its address, until a document gives one.
  SetId(Fmt("Model_%d", {static_cast<long long>(reinterpret_cast<std::intptr_t>(this))}));
}

TModelDef::~TModelDef() {
  // Materials go before texture assets. Their textures still see a model and leave their assets,
  // which ClearTextureAssets then frees when standalone.
  FMetaData.reset();
  FBehaviours.Clear();
  ClearMaterials();
  ClearTextureAssets();
  FControllers.reset();
  FArmatures.reset();
  FAnimations.reset();
  FLights.reset();
  FCameras.reset();
}

// A key already present makes the dictionary's Add raise.
void TModelDef::AddMaterial(const std::string& AId, TMaterialDef* AMaterial) { FMaterials.Add(AId, AMaterial); }

TMaterialDef* TModelDef::GetMaterial(const std::string& AId) const {
  TMaterialDef* material = nullptr;
  FMaterials.TryGetValue(AId, material);
  return material;
}

void TModelDef::RemoveMaterial(const std::string& AId) {
  TMaterialDef* material = GetMaterial(AId);
  if (!material) return;
  // The entry is taken out before the material is freed, and only a top-level material is freed. A
  // sub-material stays with its parent.
  FMaterials.ExtractPair(AId);
  if (!material->LayerOwner()) material->Free();
}

void TModelDef::ClearMaterials() {
  // Sub-materials are freed by their parents, so only the top-level ones are freed here;
  // the dictionary is emptied first, so the freed materials find nothing to leave.
  const std::vector<TMaterialDef*> materials = FMaterials.Values();
  // The dictionary is emptied first, so the destructors find nothing to leave. The set skips a
  // material listed under more than one key, so none is freed twice.
  FMaterials.Clear();
  std::vector<TMaterialDef*> topLevel;
  std::set<TMaterialDef*> seen;
  for (TMaterialDef* material : materials)
    if (!material->LayerOwner() && seen.insert(material).second) topLevel.push_back(material);
  for (TMaterialDef* material : topLevel) material->Free();
}

void TModelDef::MaterialFreed(TMaterialDef* AMaterial) {
  // Keys are collected before removal, so the dictionary is not changed while it is walked.
  std::vector<std::string> keys;
  for (const auto& entry : FMaterials)
    if (entry.Value == AMaterial) keys.push_back(entry.Key);
  for (const std::string& key : keys) FMaterials.ExtractPair(key);
}

void TModelDef::AddBehaviour(TBehaviourDef* ABehaviour) { FBehaviours.Add(ABehaviour); }

TMaterialBehaviourDef* TModelDef::AddNewMaterialBehaviour() {
  // The behaviour receives a fresh GUID Id from its constructor.
  TOwned<TMaterialBehaviourDef> behaviour(rtl::Create<TMaterialBehaviourDef>());
  TMaterialBehaviourDef* result = behaviour.get();
  FBehaviours.Add(behaviour.release());
  return result;
}

TBehaviourDef* TModelDef::FindBehaviourById(const std::string& AUniqueId) const {
  // The first behaviour with that Id wins.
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
  // The behaviour list removes by position.
  if (i >= 0) FBehaviours.Delete(i);
}

bool TModelDef::TextureAssetExists(const rtl::TObject* AAsset) const {
  const auto* texture = dynamic_cast<const IDefTextureAsset*>(AAsset);
  const auto* asset = dynamic_cast<const IDefAsset*>(AAsset);
  // Only objects that are both texture assets and assets are compared.
  if (!texture || !asset) return false;
  for (rtl::TObject* item : FTextureAssets) {
    if (item == AAsset) return true;
    const auto* listedTexture = dynamic_cast<const IDefTextureAsset*>(item);
    const auto* listed = dynamic_cast<const IDefAsset*>(item);
    // The same original filename or the same filename counts as already present.
    if (listedTexture && listed &&
        (listedTexture->OriginalFilename() == texture->OriginalFilename() || listed->Filename() == asset->Filename()))
      return true;
  }
  return false;
}

void TModelDef::RegisterTextureAsset(rtl::TObject* AAsset) {
  // Keeps the list free of duplicates by object, original filename or filename.
  if (!TextureAssetExists(AAsset)) FTextureAssets.Add(AAsset);
}

rtl::TObject* TModelDef::TryGetTextureAsset(const rtl::TObject* AAsset) const {
  const auto* texture = dynamic_cast<const IDefTextureAsset*>(AAsset);
  const auto* asset = dynamic_cast<const IDefAsset*>(AAsset);
  if (!texture || !asset) return nullptr;
  // Three passes, from strongest to weakest match: the same object, then the same normalised
  // original filename, then the same file name alone.
  for (rtl::TObject* item : FTextureAssets)
    if (item == AAsset) return item;
  // For example "textures/wood.png" and "textures\wood.png" match in the second pass.
  const std::string original = NormalisePath(texture->OriginalFilename());
  for (rtl::TObject* item : FTextureAssets)
    if (const auto* listed = dynamic_cast<const IDefTextureAsset*>(item))
      if (NormalisePath(listed->OriginalFilename()) == original) return item;
  const std::string name = rtl::ExtractFileName(NormalisePath(asset->Filename()));
  for (rtl::TObject* item : FTextureAssets) {
    const auto* listed = dynamic_cast<const IDefAsset*>(item);
    if (listed && dynamic_cast<const IDefTextureAsset*>(item) &&
        rtl::ExtractFileName(NormalisePath(listed->Filename())) == name)
      return item;
  }
  return nullptr;
}

void TModelDef::ClearTextureAssets() {
  std::vector<rtl::TObject*> assets = FTextureAssets.ToArray();
  // The list is emptied first. Only standalone assets, the ones owned through textures, are freed.
  FTextureAssets.Clear();
  for (rtl::TObject* item : assets)
    if (const auto* asset = dynamic_cast<const IDefAsset*>(item); asset && asset->IsStandalone()) item->Free();
}

void TModelDef::RequestBitmapCache(TNorvaleBitmapCache* ACache) {
  if (!ACache) return;
  // The cache is refilled from scratch with references to the assets' shared bitmaps, keyed by
  // original filename.
  ACache->Clear();
  for (rtl::TObject* item : FTextureAssets) {
    auto* asset = dynamic_cast<IDefTextureAsset*>(item);
    if (!asset) continue;
    ACache->Add()->SetBitmapReference(asset->OriginalFilename(), asset->SharedBitmap());
  }
}

void TModelDef::ApplyBitmapCache(TNorvaleBitmapCache* ACache) {
  const IDefTextureAssetProvider* provider = GTextureAssetProvider;
  // Without a provider, the cache is left unused.
  if (!ACache || !provider) return;
  for (int i = 0; i < ACache->Count(); ++i) {
    TNorvaleBitmapCacheEntry* entry = ACache->Items(i);
    TOwned<rtl::TObject> asset = provider->NewTextureAsset();
    dynamic_cast<IDefTextureAsset&>(*asset).ImportFromCachedBitmap(entry->Filename(), entry->SharedBitmap());
    // The entry now shares its bitmap with the new asset and no longer copies into it.
    entry->SetIsOnlyRef(true);
    FTextureAssets.Add(asset.get());
    asset.release();
  }
}

TCustomDef* TModelDef::FindDefById(const std::string& AId) const {
  // Search order: the model itself, the tree (case-insensitive, "#" allowed), lights, cameras,
  // animations, controllers, armatures and joints. The first match wins.
  if (Id() == AId) return const_cast<TModelDef*>(this);
  if (TCustomDef* def = FindChildById(AId, false)) return def;
  if (TCustomDef* def = FindLightById(AId)) return def;
  if (TCustomDef* def = FindCameraById(AId)) return def;
  if (TCustomDef* def = FindAnimationById(AId)) return def;
  if (TCustomDef* def = FindControllerById(AId, false)) return def;
  if (TCustomDef* def = FindArmatureById(AId)) return def;
  return FindJointById(AId);
}

void TModelDef::AddLight(TLightDef* ALight) {
  if (!FLights) FLights = std::make_unique<rtl::TObjectList<TLightDef>>(true);
  // Null and duplicates are ignored. The list owns what it holds.
  if (ALight && !FLights->Contains(ALight)) FLights->Add(ALight);
}

void TModelDef::AddCamera(TCameraDef* ACamera) {
  if (!FCameras) FCameras = std::make_unique<rtl::TObjectList<TCameraDef>>(true);
  if (ACamera && !FCameras->Contains(ACamera)) FCameras->Add(ACamera);
}

namespace {

template <class T>
T* ItemAt(const std::unique_ptr<rtl::TObjectList<T>>& AList, Integer AIndex) {
  // An index out of range, or no list, gives null.
  return AList && AIndex >= 0 && AIndex < AList->Count() ? (*AList)[AIndex] : nullptr;
}

template <class T>
T* ItemById(const std::unique_ptr<rtl::TObjectList<T>>& AList, const std::string& AId) {
  // Exact, case-sensitive Id match. The first one wins.
  if (AList)
    for (T* item : *AList)
      if (item->Id() == AId) return item;
  return nullptr;
}

}  // namespace

TLightDef* TModelDef::GetLight(Integer AIndex) const { return ItemAt(FLights, AIndex); }
TCameraDef* TModelDef::GetCamera(Integer AIndex) const { return ItemAt(FCameras, AIndex); }
TLightDef* TModelDef::FindLightById(const std::string& AId) const { return ItemById(FLights, AId); }
TCameraDef* TModelDef::FindCameraById(const std::string& AId) const { return ItemById(FCameras, AId); }

void TModelDef::AddArmature(TArmatureDef* AArmature) {
  if (!FArmatures) FArmatures = std::make_unique<rtl::TObjectList<TArmatureDef>>(true);
  if (AArmature && !FArmatures->Contains(AArmature)) FArmatures->Add(AArmature);
}

TArmatureDef* TModelDef::FindArmatureById(const std::string& AId) const {
  // An empty Id never matches, not even an armature whose Id is empty.
  return AId.empty() ? nullptr : ItemById(FArmatures, AId);
}

TArmatureDef* TModelDef::GetArmatureBySkeleton(const TJointDef* ASkeletonJoint) const {
  if (!ASkeletonJoint) return nullptr;
  // The joint's own armature wins. Otherwise an armature with it as root is searched for.
  if (TArmatureDef* own = ASkeletonJoint->Armature()) return own;
  if (FArmatures)
    for (TArmatureDef* armature : *FArmatures)
      if (armature->Root() == ASkeletonJoint) return armature;
  return nullptr;
}

void TModelDef::AddController(TControllerDef* AController) {
  if (!AController) return;
  if (!FControllers) FControllers = std::make_unique<rtl::TObjectList<TControllerDef>>(true);
  // The controller learns its position in the owning list.
  AController->SetIndex(FControllers->Add(AController));
}

void TModelDef::AddAnimation(TAnimationDef* AAnimation) {
  if (!FAnimations) FAnimations = std::make_unique<rtl::TObjectList<TAnimationDef>>(true);
  if (AAnimation) FAnimations->Add(AAnimation);
}

TAnimationDef* TModelDef::AddEmptyAnimation(const std::string& AId) {
  TOwned<TAnimationDef> animation(rtl::Create<TAnimationDef>(this));
  animation->SetId(AId);
  AddAnimation(animation.get());
  return animation.release();
}

TControllerDef* TModelDef::FindControllerById(const std::string& AName, bool AThrowException) const {
  // Case-insensitive, and the searched name may carry a "#". For example "#ctrl1" finds "Ctrl1".
  if (FControllers)
    for (TControllerDef* ctrl : *FControllers)
      if (rtl::SameText(AName, "#" + ctrl->Id()) || rtl::SameText(AName, ctrl->Id())) return ctrl;
  if (AThrowException) throw rtl::Exception(Fmt("controller with id \"%s\" not found", {AName}));
  return nullptr;
}

TControllerDef* TModelDef::FindControllerByTransform(const TTransformDef* ATransform, bool AThrowException) const {
  if (FControllers)
    for (TControllerDef* ctrl : *FControllers)
      if (ctrl->Target() == ATransform) return ctrl;
  // Without a match, null is returned, or an error is raised when asked for one.
  if (AThrowException)
    throw rtl::Exception(Fmt(FControllers ? "controller for mesh \"%s\" not found"
                                          : "controller for transform \"%s\" not found",
                             {ATransform ? ATransform->Id() : std::string()}));
  return nullptr;
}

TJointDef* TModelDef::FindJointById(const std::string& AName) const {
  // Armatures are searched in order, and the first holding the joint wins.
  if (FArmatures)
    for (TArmatureDef* armature : *FArmatures)
      if (TJointDef* joint = armature->FindJointById(AName)) return joint;
  return nullptr;
}

TAnimationDef* TModelDef::FindAnimationById(const std::string& AName) const { return ItemById(FAnimations, AName); }

void TModelDef::CalcFaceNormals(bool PropagateFaceNormalsToVertices) {
  // Only direct mesh children are processed, each with its sub-meshes. The model's own buffers are
  // not.
  if (Children())
    for (TTransformDef* child : *Children())
      if (auto* mesh = dynamic_cast<TMeshDef*>(child)) mesh->CalcFaceNormals(PropagateFaceNormalsToVertices, true);
}

void TModelDef::CalcSmoothNormals(TMeshDefCalculateNormalMethod Method, Single WeldEpsilon) {
  if (Children())
    for (TTransformDef* child : *Children())
      if (auto* mesh = dynamic_cast<TMeshDef*>(child)) mesh->CalcSmoothNormals(Method, WeldEpsilon, true);
}

void TModelDef::CalcTangentBinormals() {
  if (Children())
    for (TTransformDef* child : *Children())
      if (auto* mesh = dynamic_cast<TMeshDef*>(child)) mesh->CalcTangentBinormals(true);
}

void TModelDef::CacheAnimations(const std::vector<std::string>& ASelected, TAnimationCachingFlags AFlags,
                                rtl::TComponent* AModel) {
  const rtl::Int64 start = rtl::TStopwatch::GetTimeStamp();
  // Nothing to cache returns before the timing message.
  if (!FAnimations || FAnimations->Count() == 0) return;
  Integer count = 0;
  {
    TOwned<TAnimationCaching> caching(rtl::Create<TAnimationCaching>(this, AFlags, AModel));
    for (TAnimationDef* animation : FAnimations->ToArray()) {
      const bool selected =
          ASelected.empty() || std::find(ASelected.begin(), ASelected.end(), animation->Id()) != ASelected.end();
      // An empty selection means all animations. Only those not yet buffering are cached.
      if (!selected || animation->BufferingState() != TAnimationBufferingState::None) continue;
      animation->Cache(caching.get());
      ++count;
    }
  }
  // The caching object is freed at the end of the block above, so the time includes its teardown.
  const double ms = static_cast<double>(rtl::TStopwatch::GetTimeStamp() - start) * 1000.0 /
                    static_cast<double>(rtl::TStopwatch::Frequency);
  rtl::Log.d(Fmt("Caching %d animations: elapsed time %n ms", {static_cast<long long>(count), ms}));
}

Integer TModelDef::AddChild(TTransformDef* ATransform) {
  const Integer index = TMeshDef::AddChild(ATransform);
  if (index >= 0) {
    // Once in the child list, which owns it, a light or camera is taken out of the model's own
    // list, so it is owned once.
    if (auto* light = dynamic_cast<TLightDef*>(ATransform); light && FLights && FLights->Contains(light))
      FLights->Extract(light);
    if (auto* camera = dynamic_cast<TCameraDef*>(ATransform); camera && FCameras && FCameras->Contains(camera))
      FCameras->Extract(camera);
  }
  return index;
}

TOwned<TJSONObject> TModelDef::ToJSON() const {
  TOwned<TJSONObject> obj = TMeshDef::ToJSON();
  // The file name is URL-encoded, and FromJSON decodes it.
  obj->AddPair("Filename", rtl::TNetEncoding::URL().Encode(FFilename));
  auto* behaviours = new TJSONArray();
  obj->AddPair("Behaviours", behaviours);
  for (const TBehaviourDef* behaviour : FBehaviours) behaviours->Add(behaviour->ToJSON().release());
  auto* materials = new TJSONArray();
  obj->AddPair("Materials", materials);
  // Sub-materials are written inside their layered material.
  std::set<const TMaterialDef*> written;
  // Sub-materials are written inside their parents. The set writes a material listed under several
  // keys once.
  for (const auto& entry : FMaterials)
    if (!entry.Value->LayerOwner() && written.insert(entry.Value).second)
      materials->Add(entry.Value->ToJSON().release());
  auto addList = [&](const char* AName, const auto& AList) {
    if (!AList) return;
    auto* arr = new TJSONArray();
    obj->AddPair(AName, arr);
    for (const auto* item : *AList) arr->Add(item->ToJSON().release());
  };
  addList("Lights", FLights);
  addList("Cameras", FCameras);
  addList("Armatures", FArmatures);
  addList("Controllers", FControllers);
  addList("Animations", FAnimations);
  if (FMetaData) obj->AddPair("MetaData", FMetaData->ToJSON().release());
  return obj;
}

namespace {

// A member used only when present: then an array (else the invalid-cast error).
const TJSONArray* OptionalArray(const TJSONObject* AValue, std::string_view AName) {
  // A present member of another kind raises through AsKindOf.
  const TJSONValue* value = AValue->GetValue(AName);
  return value ? value->AsKindOf<TJSONArray>() : nullptr;
}

// The first element of that Id among the sub-materials below AMaterials, in reading order
// (ANested: the elements of AMaterials themselves count too).
const TJSONObject* SubMaterialElement(const TJSONArray& AMaterials, const std::string& AId, bool ANested) {
  // For example a layered material "A" holding "B" in its "Materials" finds "B" only as nested,
  // since with ANested false the top-level elements are not matched themselves.
  for (const TJSONValue* element : AMaterials) {
    const auto* item = dynamic_cast<const TJSONObject*>(element);
    if (!item) continue;
    const TJSONValue* id = item->GetValue("Id");
    if (ANested && id && id->Value() == AId) return item;
    if (const auto* subs = dynamic_cast<const TJSONArray*>(item->GetValue("Materials")))
      if (const TJSONObject* found = SubMaterialElement(*subs, AId, true)) return found;
  }
  return nullptr;
}

// Whether a top-level element of a sub-material's Id is that sub-material written a second
// time: the same as the element it was read from, or as it writes itself.
bool RepeatsSubMaterial(const TMaterialDef& ASub, const TJSONObject& AItem, const TJSONArray& AMaterials) {
  const std::string text = AItem.ToString();
  // The element is compared as text with the one the sub-material was read from, and with its
  // current written form.
  const TJSONObject* read = SubMaterialElement(AMaterials, ASub.Id(), false);
  return (read && read->ToString() == text) || ASub.ToJSON()->ToString() == text;
}

}  // namespace

void TModelDef::FromJSON(const TJSONObject* AValue) {
  struct TLateGuard {
    TModelDef* Model;
    bool Done = false;
    ~TLateGuard() {
      // A failed read drops the late list, so no half-read object is resolved later.
      if (!Done) Model->FLateResolveList.reset();
    }
  } guard{this};
  // The late list collects objects whose references are settled after everything is read.
  StartLateResolve();
  FFilename = rtl::TNetEncoding::URL().Decode(ReadJSONString(AValue, "Filename", std::string()));
  // Behaviours come before materials, so behaviour references resolve at once.
  if (const TJSONArray* behaviours = OptionalArray(AValue, "Behaviours"))
    for (const TJSONValue* element : *behaviours) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      const TJSONValue* type = LastJSONValue(item, "Type");
      const std::string typeName = type ? type->Value() : std::string("TMaterialBehaviourDef");
      if (typeName != "TMaterialBehaviourDef")
        throw rtl::Exception(
            Fmt("reading model data failed - unsupported behaviour class \"%s\" found", {typeName}));
      TMaterialBehaviourDef* behaviour = AddNewMaterialBehaviour();
      behaviour->FromJSON(this, item);
      AddLateResolve(behaviour, item);
    }
  if (const TJSONArray* materials = OptionalArray(AValue, "Materials"))
    for (const TJSONValue* element : *materials) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      // A true copy of a sub-material of that Id was written twice: skip it. Other content
      // under that Id is a second material and meets the dictionary's duplicate-key error.
      const std::string id = ReadJSONString(item, "Id", std::string());
      // A top-level element that repeats a sub-material already held is skipped.
      if (TMaterialDef* held = GetMaterial(id);
          held && held->LayerOwner() && RepeatsSubMaterial(*held, *item, *materials))
        continue;
      TOwned<TMaterialDef> material(rtl::Create<TMaterialDef>(this, std::string()));
      material->FromJSON(this, item);
      // A material without an Id has no place in the dictionary: it is dropped.
      if (GetMaterial(material->Id()) != material.get()) continue;
      AddLateResolve(material.get(), item);
      material.release();
    }
  // The tree is read after the materials, so mesh material references mostly resolve at once.
  TMeshDef::FromJSON(this, AValue);
  if (const TJSONArray* lights = OptionalArray(AValue, "Lights"))
    for (const TJSONValue* element : *lights) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      TLightDef* light = rtl::Create<TLightDef>(this);  // listed in Lights by its constructor
      light->FromJSON(this, item);
      AddLateResolve(light, item);
    }
  if (const TJSONArray* cameras = OptionalArray(AValue, "Cameras"))
    for (const TJSONValue* element : *cameras) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      TCameraDef* camera = rtl::Create<TCameraDef>(this);
      camera->FromJSON(this, item);
      AddLateResolve(camera, item);
    }
  // Armatures come before controllers, so skins find their joints. "Humanoids" is also accepted
  // when "Armatures" is missing.
  const TJSONArray* armatures = JSONValueAs<TJSONArray>(AValue, "Armatures");
  if (!armatures) armatures = JSONValueAs<TJSONArray>(AValue, "Humanoids");
  if (armatures)
    for (const TJSONValue* element : *armatures) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      TArmatureDef* armature = rtl::Create<TArmatureDef>(this);
      // The armature is listed before it reads, so the model owns it even when its read raises.
      AddArmature(armature);
      armature->FromJSON(this, item);
      AddLateResolve(armature, item);
    }
  if (const TJSONArray* controllers = OptionalArray(AValue, "Controllers"))
    for (const TJSONValue* element : *controllers) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      std::string targetId = ReadJSONString(item, "Target", std::string());
      // "Mesh" is accepted when "Target" is missing. A controller with neither raises.
      if (targetId.empty()) targetId = ReadJSONString(item, "Mesh", std::string());
      if (targetId.empty())
        throw rtl::Exception(Fmt("failed to load controller %s - mesh id not set",
                                 {ReadJSONText(item, "Id", std::string())}));
      // The target must already be in the tree, or the read raises.
      TTransformDef* target = FindChildById(targetId, true);
      TControllerDef* controller = rtl::Create<TControllerDef>(target);
      AddController(controller);
      controller->FromJSON(this, item);
      AddLateResolve(controller, item);
    }
  // Animations come last, so stages find joints and tree nodes.
  if (const TJSONArray* animations = OptionalArray(AValue, "Animations"))
    for (const TJSONValue* element : *animations) {
      const TJSONObject* item = element->AsKindOf<TJSONObject>();
      TAnimationDef* animation = rtl::Create<TAnimationDef>(this);
      AddAnimation(animation);
      animation->FromJSON(this, item);
      AddLateResolve(animation, item);
    }
  // A model whose metadata was dropped gets a new metadata object before reading.
  if (!FMetaData) FMetaData.reset(rtl::Create<TModelMetaDef>());
  if (const TJSONValue* meta = AValue->GetValue("MetaData")) FMetaData->FromJSON(this, meta->AsKindOf<TJSONObject>());
  // The guard is disarmed before the late step, which then takes the list itself.
  guard.Done = true;
  FinishLateResolve();
}


void TModelDef::StartLateResolve() {
  // A new list replaces any earlier one.
  FLateResolveList = std::make_unique<std::vector<std::pair<TCustomDef*, const TJSONObject*>>>();
}

void TModelDef::AddLateResolve(TCustomDef* ADef, const TJSONObject* AValue) {
  // Entries are only collected while a read is under way. Outside a read, the call does nothing.
  if (FLateResolveList && ADef) FLateResolveList->emplace_back(ADef, AValue);
}

void TModelDef::FinishLateResolve() {
  // The list is moved out first, so late steps that add entries add nothing, and a raise leaves no
  // list behind.
  const std::unique_ptr<std::vector<std::pair<TCustomDef*, const TJSONObject*>>> list = std::move(FLateResolveList);
  if (!list) return;
  for (const auto& [def, value] : *list) def->LateResolveFromJSON(this, value);
}

Int64 TModelDef::GetSize() const {
  // An estimate of the filename, the material keys and values, armatures, controllers and
  // animations, on top of the mesh tree.
  Int64 size = TMeshDef::GetSize() + StringByteSize(FFilename) + static_cast<Int64>(sizeof(FMaterials));
  for (const auto& entry : FMaterials) size += StringByteSize(entry.Key) + entry.Value->GetSize();
  auto addList = [&](const auto& AList) {
    if (!AList) return;
    size += static_cast<Int64>(sizeof(*AList));
    for (const auto* item : *AList) size += item->GetSize();
  };
  addList(FArmatures);
  addList(FControllers);
  addList(FAnimations);
  return size;
}

}  // namespace Norvale
