/*
 * Connects JSON documents to the library's token reader and writer. TJsonStreamReader copies a
 * document's bytes into a memory stream it owns and reads tokens from them as UTF-8.
 * TJsonStringWriter writes tokens into a string builder it owns. BeautifyJSON feeds the reader's
 * tokens into the writer with indented formatting.
 */
#include "Norvale.JSON.h"

#include <cmath>

#include "rtl/Encoding.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TJsonStringWriter, "Norvale.JSON")
NV_IMPLEMENT_CLASS(TJsonStreamReader, "Norvale.JSON")

// ---------------------------------------------------------------------------------------
// TJsonStringWriter

TJsonStringWriter::TJsonStringWriter()
    : FStringBuilder(rtl::CreateOwned<rtl::TStringBuilder>()),
      FStringWriter(rtl::CreateOwned<rtl::TStringWriter>(*FStringBuilder)) {
  // The builder and the writer are declared in that order, so both exist before the base writer is
  // pointed at them.
  SetTextWriter(*FStringWriter);
}

TJsonStringWriter::~TJsonStringWriter() = default;

void TJsonStringWriter::WriteValue(double AValue) {
  if (!std::isfinite(AValue)) {
    rtl::TJsonTextWriter::WriteValue(AValue);
    return;
  }
  // Written raw so the number is not quoted; the invariant settings keep a point as the separator
  // whatever the locale.
  WriteRawValue(rtl::FloatToStr(AValue, rtl::TFormatSettings::Invariant()));
}

std::string TJsonStringWriter::ToString() const { return FStringBuilder->ToString(); }

// ---------------------------------------------------------------------------------------
// TJsonStreamReader

TJsonStreamReader::TJsonStreamReader(const rtl::TJSONObject* AJsonObject)
    : FMemoryStream(rtl::CreateOwned<rtl::TMemoryStream>()) {
  const rtl::TBytes bytes = AJsonObject->ToBytes();
  if (!bytes.empty()) FMemoryStream->WriteBuffer(bytes.data(), static_cast<rtl::Int64>(bytes.size()));
  rtl::Assert(FMemoryStream->Size() > 0, "Norvale.JSON", 110);
  // Rewound before the reader is made, since writing left the position at the end.
  FMemoryStream->SetPosition(0);
  FStreamReader = rtl::CreateOwned<rtl::TStreamReader>(*FMemoryStream, rtl::TEncoding::UTF8(), true);
  SetTextReader(*FStreamReader);
}

TJsonStreamReader::~TJsonStreamReader() = default;

// ---------------------------------------------------------------------------------------

std::string BeautifyJSON(const rtl::TJSONObject* AJsonObject) {
  TJsonStreamReader reader(AJsonObject);
  TJsonStringWriter writer;
  writer.SetFormatting(rtl::TJsonFormatting::Indented);
  writer.WriteToken(reader);
  return writer.ToString();
}

}  // namespace Norvale
