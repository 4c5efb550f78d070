// The BSON reader: any bytes either read as tokens or raise the reader exception. A
// document that reads completely is copied through the BSON writer, and the copy reads
// as the same tokens; passing over every value with Skip also reads through or raises.
// Read in place from memory and read through a plain stream, the bytes give the same
// tokens, paths, positions and message.
// Anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A stream that is not a memory stream: the reader takes its bytes through Read and Seek.
class TPlainStream : public rtl::TStream {
 public:
  explicit TPlainStream(const rtl::TBytes& AData) : FData(AData) {}
  rtl::Int64 Read(void* ABuffer, rtl::Int64 ACount) override {
    const auto left = static_cast<rtl::Int64>(FData.size()) - FPos;
    const rtl::Int64 count = ACount < left ? ACount : left;
    if (count <= 0) return 0;
    std::memcpy(ABuffer, FData.data() + FPos, static_cast<std::size_t>(count));
    FPos += count;
    return count;
  }
  rtl::Int64 Write(const void*, rtl::Int64) override { return 0; }
  rtl::Int64 Seek(rtl::Int64 AOffset, rtl::TSeekOrigin AOrigin) override {
    const rtl::Int64 base = AOrigin == rtl::TSeekOrigin::soBeginning ? 0
                            : AOrigin == rtl::TSeekOrigin::soCurrent ? FPos
                                                                     : static_cast<rtl::Int64>(FData.size());
    FPos = base + AOffset;
    return FPos;
  }

 private:
  const rtl::TBytes& FData;
  rtl::Int64 FPos = 0;
};

// Tokens with their positions, the paths of every other token (asking for a path copies
// the names, so the others keep theirs as views), and the message that ended the read.
std::string Trace(rtl::TStream& AStream) {
  Norvale::TBsonReader reader(AStream);
  std::string out;
  int count = 0;
  try {
    while (reader.Read()) {
      out += rtl::TJsonTokenName(reader.TokenType());
      out += ' ' + std::to_string(reader.Position());
      if (++count % 2 == 0) out += ' ' + reader.Path();
      out += '\n';
    }
  } catch (const rtl::EJsonReaderException& e) {
    out += "error: " + e.Message();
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

  {
    rtl::TBytesStream memory(bytes);
    TPlainStream plain(bytes);
    NV_CHECK(Trace(memory) == Trace(plain));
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
