// Small helpers the suites share.
#pragma once

#include <functional>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Json.h"

namespace nvtest {

// The message of the engine exception AAction raises, or "(no exception)".
inline std::string MessageOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// AText parsed as one JSON object (raises when it is not one).
inline rtl::TOwned<rtl::TJSONObject> ParseObject(const std::string& AText) {
  rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(AText, true, true));
  auto* object = value->AsKindOf<rtl::TJSONObject>();
  value.release();
  return rtl::TOwned<rtl::TJSONObject>(object);
}

}  // namespace nvtest
