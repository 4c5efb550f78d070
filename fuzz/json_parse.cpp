// JSON document parsing: any bytes either parse into a document or raise
// EJSONParseException. A document holds only well-formed UTF-8, writes back as text that
// parses to the same document, and its copies write the same text. Anything else (a crash,
// a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtl/Encoding.h"
#include "rtl/Json.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  rtl::TOwned<rtl::TJSONValue> value;
  try {
    value.reset(rtl::TJSONObject::ParseJSONValue(text, false, true));
  } catch (const rtl::EJSONParseException& e) {
    NV_CHECK(e.Offset() >= 0 && static_cast<std::size_t>(e.Offset()) <= ASize);
    NV_CHECK(rtl::TJSONObject::ParseJSONValue(text) == nullptr);  // the quiet form agrees
    return 0;
  }
  NV_CHECK(value != nullptr);
  const std::string written = value->ToString();
  NV_CHECK(rtl::IsValidUtf8(written));
  rtl::TOwned<rtl::TJSONValue> again(rtl::TJSONObject::ParseJSONValue(written, false, true));
  NV_CHECK(again->ToString() == written);
  rtl::TOwned<rtl::TJSONValue> copy(value->Clone());
  NV_CHECK(copy->ToString() == written);
  // The escaped-ASCII and indented forms are the same document.
  rtl::TOwned<rtl::TJSONValue> fromAscii(rtl::TJSONObject::ParseJSONValue(value->ToJSON(), false, true));
  NV_CHECK(fromAscii->ToString() == written);
  rtl::TOwned<rtl::TJSONValue> fromIndented(rtl::TJSONObject::ParseJSONValue(value->Format(2), false, true));
  NV_CHECK(fromIndented->ToString() == written);

  // An object parsed in place from the bytes consumes no more than there is.
  rtl::TJSONObject object;
  const rtl::TBytes bytes(AData, AData + ASize);
  const rtl::Integer consumed = object.Parse(bytes, 0);
  const auto size = static_cast<rtl::Integer>(ASize);
  NV_CHECK(consumed < 0 ? -1 - consumed <= size : consumed <= size);
  return 0;
}
