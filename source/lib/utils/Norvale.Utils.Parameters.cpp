/*
 * Converts typed parameter values to JSON and back, and stores named values in
 * TNorvaleParametersMap. Geometry records are handled through a table built once, in which each
 * entry pairs a record's type info with functions that list its float components and rebuild it
 * from a list. ParameterValueToJSON finds the table entry by type info and ParameterValueFromJSON
 * finds it by the "Class" name. The map's ToJSON and FromJSON call these two for every value, and
 * Assign copies pairs while holding the map's monitor.
 */
#include "Norvale.Utils.Parameters.h"

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "fmx/IntRect.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Format.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleParametersMap, "Norvale.Utils.Parameters")

namespace {

// One of the records a parameter may hold with its components: read widened to double,
// written back from a component list.
struct TRecordKind {
  // Written as "Class" in JSON and compared as text when reading back.
  const char* Name;
  // Matched by pointer against the value's type info.
  const rtl::TTypeInfo* Info;
  std::function<std::vector<double>(const rtl::TValue&)> Read;
  std::function<rtl::TValue(const std::vector<double>&)> Make;
};

// AParts hands out pointers into a record, so a single accessor serves both reading and writing
// the components.
template <class R, std::size_t N>
TRecordKind RecordKind(const char* AName, std::function<std::array<float*, N>(R&)> AParts) {
  TRecordKind kind;
  kind.Name = AName;
  kind.Info = rtl::TypeInfo<R>();
  kind.Read = [AParts](const rtl::TValue& AValue) {
    R record = AValue.AsType<R>();
    std::vector<double> result;
    for (float* part : AParts(record)) result.push_back(*part);
    return result;
  };
  kind.Make = [AParts](const std::vector<double>& AValues) {
    // The record starts value-initialised, so components missing from AValues stay zero and extra
    // ones are ignored. For example, TPoint3D from [1, 2] gets Z = 0.
    R record{};
    auto parts = AParts(record);
    for (std::size_t i = 0; i < N && i < AValues.size(); ++i) *parts[i] = static_cast<float>(AValues[i]);
    return rtl::TValue::From(record);
  };
  return kind;
}

const std::vector<TRecordKind>& RecordKinds() {
  using namespace fmx;
  // A function-local static, built once on first use; C++ makes that initialisation run only once
  // even under concurrent first calls.
  static const std::vector<TRecordKind> kinds = [] {
    std::vector<TRecordKind> k;
    // Integer components go out as floats and come back rounded (halves to even).
    TRecordKind point;
    point.Name = "TPoint";
    point.Info = rtl::TypeInfo<TPoint>();
    point.Read = [](const rtl::TValue& AValue) {
      TPoint p = AValue.AsType<TPoint>();
      return std::vector<double>{double(float(p.X)), double(float(p.Y))};
    };
    point.Make = [](const std::vector<double>& AValues) {
      TPoint p;
      if (AValues.size() > 0) p.X = static_cast<rtl::Integer>(rtl::Round(float(AValues[0])));
      if (AValues.size() > 1) p.Y = static_cast<rtl::Integer>(rtl::Round(float(AValues[1])));
      return rtl::TValue::From(p);
    };
    k.push_back(point);
    k.push_back(RecordKind<TPointF, 2>("TPointF", [](TPointF& r) { return std::array<float*, 2>{&r.X, &r.Y}; }));
    k.push_back(RecordKind<TPoint3D, 3>("TPoint3D",
                                        [](TPoint3D& r) { return std::array<float*, 3>{&r.X, &r.Y, &r.Z}; }));
    k.push_back(RecordKind<TVector3D, 4>(
        "TVector3D", [](TVector3D& r) { return std::array<float*, 4>{&r.X, &r.Y, &r.Z, &r.W}; }));
    k.push_back(RecordKind<TQuaternion3D, 4>("TQuaternion3D", [](TQuaternion3D& r) {
      // The imaginary part comes first and the real part last, matching the (x, y, z, w) layout
      // used elsewhere.
      return std::array<float*, 4>{&r.ImagPart.X, &r.ImagPart.Y, &r.ImagPart.Z, &r.RealPart};
    }));
    k.push_back(RecordKind<TMatrix, 9>("TMatrix", [](TMatrix& r) {
      return std::array<float*, 9>{&r.m11, &r.m12, &r.m13, &r.m21, &r.m22, &r.m23, &r.m31, &r.m32, &r.m33};
    }));
    k.push_back(RecordKind<TMatrix3D, 16>("TMatrix3D", [](TMatrix3D& r) {
      return std::array<float*, 16>{&r.m11, &r.m12, &r.m13, &r.m14, &r.m21, &r.m22, &r.m23, &r.m24,
                                    &r.m31, &r.m32, &r.m33, &r.m34, &r.m41, &r.m42, &r.m43, &r.m44};
    }));
    k.push_back(RecordKind<TAlphaColorF, 4>(
        "TAlphaColorF", [](TAlphaColorF& r) { return std::array<float*, 4>{&r.R, &r.G, &r.B, &r.A}; }));
    return k;
  }();
  return kinds;
}

// The general form with 15 significant digits; NaN and infinities have no JSON number.
rtl::TJSONValue* FloatToJSON(double AValue) {
  // A null written here reads back as the empty value when it stands alone.
  if (!std::isfinite(AValue)) return new rtl::TJSONNull();
  return new rtl::TJSONNumber(rtl::FloatToStr(AValue));
}

const rtl::TJSONString* PlainString(const rtl::TJSONValue* AValue) {
  // Numbers are turned away before the string cast, so a number never reads as a plain string.
  if (!AValue || AValue->IsKindOf<rtl::TJSONNumber>()) return nullptr;
  return dynamic_cast<const rtl::TJSONString*>(AValue);
}

rtl::TValue NumberFromJSON(const rtl::TJSONNumber* ANumber) {
  const std::string& text = ANumber->Text();
  // Any of ".", ",", "e" or "E" makes a double, so "1e3" gives 1000.0. "12" gives an Integer, a
  // text too large for Integer but valid as Int64 gives an Int64, and anything else falls back to
  // StrToFloat.
  if (text.find_first_of(".,eE") != std::string::npos) return rtl::TValue::From(rtl::StrToFloat(text));
  rtl::Integer i = 0;
  if (rtl::TryStrToInt(text, i)) return rtl::TValue::From(i);
  rtl::Int64 i64 = 0;
  if (rtl::TryStrToInt64(text, i64)) return rtl::TValue::From(i64);
  return rtl::TValue::From(rtl::StrToFloat(text));
}

}  // namespace

rtl::TJSONValue* ParameterValueToJSON(const rtl::TValue& AValue) {
  using rtl::TTypeKind;
  const rtl::TTypeInfo* info = AValue.TypeInfo();
  // An empty value has no type info and becomes null.
  if (!info) return new rtl::TJSONNull();
  switch (info->Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
      // Unsigned 64-bit types are kept unsigned, so values above the Int64 maximum keep their
      // magnitude.
      if (info->IsUnsigned64()) return new rtl::TJSONNumber(static_cast<rtl::UInt64>(AValue.AsOrdinal()));
      return new rtl::TJSONNumber(static_cast<rtl::Int64>(AValue.AsOrdinal()));
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkString:
    case TTypeKind::tkLString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      return new rtl::TJSONString(AValue.AsString());
    case TTypeKind::tkEnumeration:
      if (info->IsBoolean()) {
        if (AValue.AsBoolean()) return new rtl::TJSONTrue();
        return new rtl::TJSONFalse();
      }
      return new rtl::TJSONNumber(static_cast<rtl::Int64>(AValue.AsOrdinal()));
    case TTypeKind::tkFloat:
      return FloatToJSON(AValue.AsType<double>());
    case TTypeKind::tkRecord:
      // A linear search over the table; the first entry whose type info is identical wins.
      for (const TRecordKind& kind : RecordKinds()) {
        if (kind.Info != info) continue;
        auto* result = new rtl::TJSONObject();
        result->AddPair("Class", kind.Name);
        auto* values = new rtl::TJSONArray();
        result->AddPair("FloatArrayValue", values);
        for (double component : kind.Read(AValue)) values->Add(FloatToJSON(component));
        return result;
      }
      // Records that are not in the table become null.
      return new rtl::TJSONNull();
    default:
      return new rtl::TJSONNull();
  }
}

rtl::TValue ParameterValueFromJSON(const rtl::TJSONValue* AValue) {
  if (!AValue) return rtl::TValue();
  // Numbers and Booleans are tested before strings and objects, so each JSON kind reaches exactly
  // one branch.
  if (auto* number = dynamic_cast<const rtl::TJSONNumber*>(AValue)) return NumberFromJSON(number);
  if (auto* boolean = dynamic_cast<const rtl::TJSONBool*>(AValue)) return rtl::TValue::From(boolean->AsBoolean());
  if (auto* text = PlainString(AValue)) return rtl::TValue::From(text->Text());
  if (auto* object = dynamic_cast<const rtl::TJSONObject*>(AValue)) {
    // A record object needs both a plain-string "Class" and a "FloatArrayValue" array; without
    // either it reads as the empty value.
    const rtl::TJSONString* className = PlainString(object->GetValue("Class"));
    if (!className) return rtl::TValue();
    auto* values = dynamic_cast<const rtl::TJSONArray*>(object->GetValue("FloatArrayValue"));
    if (!values) return rtl::TValue();
    for (const TRecordKind& kind : RecordKinds()) {
      if (className->Text() != kind.Name) continue;
      std::vector<double> components;
      for (const rtl::TJSONValue* element : *values) {
        auto* number = dynamic_cast<const rtl::TJSONNumber*>(element);
        // A single non-number element aborts the whole record instead of skipping that component.
        if (!number) throw rtl::EInvalidCast("Invalid class typecast");
        components.push_back(number->AsDouble());
      }
      // An unknown class name falls out of the loop and gives the empty value.
      return kind.Make(components);
    }
  }
  return rtl::TValue();
}

void TNorvaleParametersMap::Assign(const TNorvaleParametersMap* ASource) {
  // The lock covers both Clear and the copy. Because Clear runs before the check, both nullptr and
  // the map itself leave it empty.
  rtl::TMonitorLock lock(this);
  Clear();
  if (!ASource || ASource == this) return;
  for (const auto& pair : *ASource) AddOrSetValue(pair.Key, pair.Value);
}

rtl::TJSONObject* TNorvaleParametersMap::ToJSON() const {
  auto* result = new rtl::TJSONObject();
  auto* values = new rtl::TJSONArray();
  result->AddPair("Values", values);
  // Entries come out in the map's iteration order, and each item is added to the array before its
  // pairs are filled.
  for (const auto& pair : *this) {
    auto* item = new rtl::TJSONObject();
    values->Add(item);
    item->AddPair("Key", pair.Key);
    item->AddPair("Value", ParameterValueToJSON(pair.Value));
  }
  return result;
}

void TNorvaleParametersMap::FromJSON(const rtl::TJSONObject* AObject) {
  // Clearing comes first, so a nullptr object or one without a "Values" array leaves the map
  // empty.
  Clear();
  if (!AObject) return;
  auto* values = dynamic_cast<const rtl::TJSONArray*>(AObject->GetValue("Values"));
  if (!values) return;
  for (const rtl::TJSONValue* element : *values) {
    auto* item = dynamic_cast<const rtl::TJSONObject*>(element);
    // Elements that are not objects, or lack a string "Key" or any "Value", are skipped. A
    // repeated key is overwritten, so the later value wins.
    if (!item) continue;
    const rtl::TJSONString* key = PlainString(item->GetValue("Key"));
    const rtl::TJSONValue* value = item->GetValue("Value");
    if (key && value) AddOrSetValue(key->Text(), ParameterValueFromJSON(value));
  }
}

}  // namespace Norvale
