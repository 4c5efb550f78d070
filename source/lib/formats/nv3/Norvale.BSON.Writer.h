// Writes a JSON document (TJSONObject and its values) as one BSON document.
#pragma once

#include "Norvale.JSON.BSON.h"
#include "rtl/Format.h"
#include "rtl/Json.h"

namespace Norvale {

class TNorvaleBSONWriter : public TBsonWriter {
  NV_CLASS(TNorvaleBSONWriter, TBsonWriter)
 public:
  explicit TNorvaleBSONWriter(rtl::TStream& pStream);

  // The members in order, duplicate names included; the object is closed also when a
  // member fails.
  void WriteJsonObject(const rtl::TJSONObject* pObject);
  void WriteJsonArray(const rtl::TJSONArray* pArray);
  // Numbers become doubles; integer text beyond +-2^53, which a double would change,
  // becomes int64.
  void WriteJsonValue(const rtl::TJSONValue* pValue);
  // The payload of a scalar alone, without type byte and key.
  void WriteRawJsonValue(const rtl::TJSONValue* pValue);

 private:
  enum class TNumberKind { Double, Int32, Int64 };
  TNumberKind ParseNumber(const std::string& AText, double& ADouble, rtl::Integer& AInt32, rtl::Int64& AInt64) const;

  rtl::TFormatSettings FFormat;
};

}  // namespace Norvale
