// Free-form named parameters of gameplay objects: a map from name to typed value with a
// copy operation and a JSON form.
#pragma once

#include <string>

#include "rtl/Generics.h"
#include "rtl/Json.h"
#include "rtl/Objects.h"
#include "rtl/Value.h"

namespace Norvale {

// A value as JSON: integers as numbers (64-bit ones whole), characters and strings as
// strings, Booleans, other enumerations as their ordinal, floats in the general form with
// 15 significant digits (NaN and infinities as null), the eight geometry records as
// {"Class":name,"FloatArrayValue":[...]}, anything else null. The caller owns the result.
rtl::TJSONValue* ParameterValueToJSON(const rtl::TValue& AValue);
// Back: a number with ".", "," or an exponent is a double, other numbers an Integer (an
// Int64 beyond 32 bits, a double beyond 64); a record object is filled from its array (a
// non-number element raises EInvalidCast); strings and Booleans as they are; anything else
// the empty value.
rtl::TValue ParameterValueFromJSON(const rtl::TJSONValue* AValue);

// Name to typed value, in insertion order. Assign holds the map's monitor while it copies.
class TNorvaleParametersMap : public rtl::TObject, public rtl::TDictionary<std::string, rtl::TValue> {
  NV_CLASS(TNorvaleParametersMap, rtl::TObject)
 public:
  TNorvaleParametersMap() = default;

  // Empties the map and copies the pairs of ASource (nullptr: stays empty).
  virtual void Assign(const TNorvaleParametersMap* ASource);
  // {"Values":[{"Key":name,"Value":value},...]}; the caller owns the object.
  rtl::TJSONObject* ToJSON() const;
  // Empties the map, then adds every element with a string "Key" and a "Value".
  void FromJSON(const rtl::TJSONObject* AObject);
};

}  // namespace Norvale
