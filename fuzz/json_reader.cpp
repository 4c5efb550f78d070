// The JSON token reader: any bytes either read as tokens or raise one of the JSON
// exceptions. Text tokens are well-formed UTF-8; a document copied through a text writer
// reads and copies again; a document built from the tokens writes back text that parses
// to it with the same number kinds. Anything else (a crash, a sanitizer report,
// another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rtl/Encoding.h"
#include "rtl/Json.h"
#include "rtl/JsonReaders.h"
#include "rtl/TextIO.h"

// A broken expectation names itself and its line before the crash that libFuzzer records.
#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

// Copies the text through a reader into a compact writer; false when either refuses it.
bool CopyThrough(const std::string& AText, std::string& AResult) {
  rtl::TStringReader source(AText);
  rtl::TJsonTextReader reader(source);
  rtl::TStringWriter sink;
  rtl::TJsonTextWriter writer(sink);
  try {
    writer.WriteToken(reader);
  } catch (const rtl::EJSONException&) {
    return false;
  }
  AResult = sink.ToString();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  // Every token, with the text ones checked.
  {
    rtl::TStringReader source(text);
    rtl::TJsonTextReader reader(source);
    try {
      while (reader.Read()) {
        const rtl::TJsonTokenValue& value = reader.Value();
        if (value.Kind() == rtl::TJsonTokenValue::TKind::String) NV_CHECK(rtl::IsValidUtf8(value.AsString()));
        NV_CHECK(reader.Depth() >= 0);
      }
    } catch (const rtl::EJsonReaderException&) {
    }
  }

  // A copy written by the text writer reads and copies again, and the copy of that copy is
  // final. (The first round may still change it: a float is written in its shortest form,
  // so 1.0 comes back as the integer 1 and -0.0 as 0.)
  std::string copy;
  if (CopyThrough(text, copy)) {
    NV_CHECK(rtl::IsValidUtf8(copy));
    std::string second, third;
    NV_CHECK(CopyThrough(copy, second));
    NV_CHECK(CopyThrough(second, third));
    NV_CHECK(third == second);
  }

  // A document built from the tokens writes back text that reads as the same document
  // (within the document parser's nesting limit).
  rtl::TStringReader source(text);
  rtl::TJsonTextReader reader(source);
  reader.SetMaxDepth(512);
  rtl::TOwned<rtl::TJSONValue> document;
  try {
    document.reset(rtl::ReadJSONValueFrom(reader));
  } catch (const rtl::EJSONException&) {
    return 0;
  }
  if (!document) return 0;
  const std::string written = document->ToString();
  NV_CHECK(rtl::IsValidUtf8(written));
  rtl::TStringReader again(written);
  rtl::TJsonTextReader againReader(again);
  againReader.SetMaxDepth(512);
  rtl::TOwned<rtl::TJSONValue> reread(rtl::ReadJSONValueFrom(againReader));
  NV_CHECK(reread && reread->ToString() == written);
  rtl::TOwned<rtl::TJSONValue> parsed(rtl::TJSONObject::ParseJSONValue(written, false, true));
  NV_CHECK(parsed->ToString() == written);
  return 0;
}
