/*
 * Converts a JSON value tree into BSON through the TBsonWriter base class. WriteJsonValue chooses
 * a handler from the value's dynamic class, and objects and arrays recurse back through it.
 * Numbers are classified by ParseNumber from their text, using the invariant format settings
 * stored in FFormat at construction. WriteRawJsonValue writes only the payload bytes of a scalar,
 * through WritePayload or WriteStringPayload, and refuses objects and arrays.
 */
#include "Norvale.BSON.Writer.h"

#include <string>

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleBSONWriter, "Norvale.BSON.Writer")

namespace {

// True when the text has no decimal point and no exponent. Text such as '1e3' or '2.0' takes the
// double path even though its value is whole.
bool IsIntegralText(const std::string& AText) {
  return AText.find_first_of(".eE") == std::string::npos;
}

// 2^53 = 9007199254740992. Every integer up to this magnitude is exactly representable as a
// double; beyond it only some are.
constexpr rtl::Int64 kExactIntegerLimit = rtl::Int64{1} << 53;

}  // namespace

TNorvaleBSONWriter::TNorvaleBSONWriter(rtl::TStream& pStream)
    : TBsonWriter(pStream), FFormat(rtl::TFormatSettings::Invariant()) {}

// Tries the kinds in a fixed order and the first success decides: oversized integer text, then
// double, then int32, then int64. E.g. '9007199254740993' exceeds 2^53 and becomes Int64, while
// '42' already parses as a double and is written as a double element.
TNorvaleBSONWriter::TNumberKind TNorvaleBSONWriter::ParseNumber(const std::string& AText, double& ADouble,
                                                                 rtl::Integer& AInt32, rtl::Int64& AInt64) const {
  // Integers a double cannot hold exactly keep their value as int64.
  if (IsIntegralText(AText) && rtl::TryStrToInt64(AText, AInt64) &&
      (AInt64 > kExactIntegerLimit || AInt64 < -kExactIntegerLimit))
    return TNumberKind::Int64;
  if (rtl::TryStrToFloat(AText, ADouble, FFormat)) return TNumberKind::Double;
  if (rtl::TryStrToInt(AText, AInt32)) return TNumberKind::Int32;
  if (rtl::TryStrToInt64(AText, AInt64)) return TNumberKind::Int64;
  // None of the parsers accepted the text.
  throw rtl::EJSONException("failed to read number value");
}

// The catch ends the container (terminator written, size stored, open-container entry popped)
// before the member's error propagates.
void TNorvaleBSONWriter::WriteJsonObject(const rtl::TJSONObject* pObject) {
  WriteStartObject();
  try {
    for (const rtl::TJSONPair* pair : *pObject) {
      WritePropertyName(pair->Name());
      WriteJsonValue(pair->JsonValue());
    }
  } catch (...) {
    try {
      WriteEndObject();
    } catch (...) {
      // The member's failure is the one to report.
    }
    // Rethrows the member's original exception.
    throw;
  }
  WriteEndObject();
}

void TNorvaleBSONWriter::WriteJsonArray(const rtl::TJSONArray* pArray) {
  WriteStartArray();
  for (const rtl::TJSONValue* element : *pArray) WriteJsonValue(element);
  WriteEndArray();
}

void TNorvaleBSONWriter::WriteJsonValue(const rtl::TJSONValue* pValue) {
  // The checks run in order against the concrete JSON classes. A null pointer matches none of them
  // and reaches the final throw, which names it 'nil'.
  if (auto* object = dynamic_cast<const rtl::TJSONObject*>(pValue)) {
    WriteJsonObject(object);
  } else if (dynamic_cast<const rtl::TJSONNull*>(pValue)) {
    WriteNull();
  } else if (auto* array = dynamic_cast<const rtl::TJSONArray*>(pValue)) {
    WriteJsonArray(array);
  } else if (auto* number = dynamic_cast<const rtl::TJSONNumber*>(pValue)) {
    double d = 0;
    rtl::Integer i = 0;
    rtl::Int64 l = 0;
    switch (ParseNumber(number->Text(), d, i, l)) {
      case TNumberKind::Double: WriteValue(d); break;
      case TNumberKind::Int32: WriteValue(i); break;
      case TNumberKind::Int64: WriteValue(l); break;
    }
  } else if (auto* boolean = dynamic_cast<const rtl::TJSONBool*>(pValue)) {
    WriteValue(boolean->AsBoolean());
  } else if (auto* text = dynamic_cast<const rtl::TJSONString*>(pValue)) {
    WriteValue(text->Text());
  } else {
    throw rtl::EJSONException("unexpected json value type \"" + (pValue ? pValue->ClassName() : std::string("nil")) +
                              "\" found");
  }
}

void TNorvaleBSONWriter::WriteRawJsonValue(const rtl::TJSONValue* pValue) {
  if (dynamic_cast<const rtl::TJSONObject*>(pValue)) {
    throw rtl::EJSONException("raw bson for json-object not supported");
  } else if (dynamic_cast<const rtl::TJSONArray*>(pValue)) {
    throw rtl::EJSONException("raw bson for json-array not supported");
  } else if (dynamic_cast<const rtl::TJSONNull*>(pValue)) {
    // null has no payload
  } else if (auto* number = dynamic_cast<const rtl::TJSONNumber*>(pValue)) {
    double d = 0;
    rtl::Integer i = 0;
    rtl::Int64 l = 0;
    switch (ParseNumber(number->Text(), d, i, l)) {
      // The payload is the value's raw in-memory bytes: 8 for a double or an int64, 4 for an
      // int32.
      case TNumberKind::Double: WritePayload(&d, 8); break;
      case TNumberKind::Int32: WritePayload(&i, 4); break;
      case TNumberKind::Int64: WritePayload(&l, 8); break;
    }
  } else if (auto* boolean = dynamic_cast<const rtl::TJSONBool*>(pValue)) {
    // A BSON boolean is a single byte, 1 or 0.
    const rtl::Byte b = boolean->AsBoolean() ? 1 : 0;
    WritePayload(&b, 1);
  } else if (auto* text = dynamic_cast<const rtl::TJSONString*>(pValue)) {
    // Writes a length-prefixed, zero-terminated string payload.
    WriteStringPayload(text->Text());
  } else {
    throw rtl::EJSONException("unexpected json value type \"" + (pValue ? pValue->ClassName() : std::string("nil")) +
                              "\" found");
  }
}

}  // namespace Norvale
