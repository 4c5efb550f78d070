// The BSON reader: any bytes either read as tokens or raise the reader exception. A
// document that reads completely is copied through the BSON writer, and the copy reads
// as the same tokens; passing over every value with Skip also reads through or raises.
// Anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Norvale.JSON.BSON.h"
#include "rtl/Format.h"
#include "rtl/JsonReaders.h"
#include "rtl/Streams.h"

#define NV_CHECK(ACondition) \
  ((ACondition) ? void(0) : (std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #ACondition), std::abort()))

namespace {

std::string Dump(rtl::TJsonReader& AReader) {
  std::string out;
  while (AReader.Read()) {
    out += rtl::TJsonTokenName(AReader.TokenType());
    const rtl::TJsonTokenValue& value = AReader.Value();
    if (value.Kind() == rtl::TJsonTokenValue::TKind::Double)
      out += rtl::FloatToStr(value.AsDouble(), rtl::TFormatSettings::Invariant());
    else if (!value.IsEmpty())
      out += value.ToString();
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const rtl::TBytes bytes(AData, AData + ASize);

  std::string tokens;
  bool complete = false;
  {
    rtl::TBytesStream stream(bytes);
    Norvale::TBsonReader reader(stream);
    try {
      tokens = Dump(reader);
      complete = true;
    } catch (const rtl::EJsonReaderException&) {
    }
    NV_CHECK(!reader.Read());
  }

  {
    rtl::TBytesStream stream(bytes);
    Norvale::TBsonReader reader(stream);
    try {
      while (reader.Read())
        if (reader.TokenType() == rtl::TJsonToken::PropertyName) reader.Skip();
    } catch (const rtl::EJsonReaderException&) {
    }
  }

  if (!complete) return 0;
  rtl::TMemoryStream copy;
  {
    rtl::TBytesStream stream(bytes);
    Norvale::TBsonReader reader(stream);
    Norvale::TBsonWriter writer(copy);
    writer.WriteToken(reader);
  }
  copy.SetPosition(0);
  Norvale::TBsonReader again(copy);
  NV_CHECK(Dump(again) == tokens);
  return 0;
}
