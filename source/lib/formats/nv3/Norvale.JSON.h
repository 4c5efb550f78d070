// Adapters between JSON documents and the token reader and writer, and the beautifier that
// writes a document as indented text.
#pragma once

#include <string>

#include "rtl/JsonReaders.h"
#include "rtl/Json.h"
#include "rtl/StringBuilder.h"
#include "rtl/Streams.h"
#include "rtl/TextIO.h"

namespace Norvale {

// A text writer into a string of its own.
class TJsonStringWriter : public rtl::TJsonTextWriter {
  NV_CLASS(TJsonStringWriter, rtl::TJsonTextWriter)
 public:
  TJsonStringWriter();
  ~TJsonStringWriter() override;
  TJsonStringWriter(const TJsonStringWriter&) = delete;
  TJsonStringWriter& operator=(const TJsonStringWriter&) = delete;

  using rtl::TJsonTextWriter::WriteValue;
  // The general number format (15 significant digits, point as separator).
  void WriteValue(double AValue) override;

  std::string ToString() const override;

 private:
  rtl::TOwned<rtl::TStringBuilder> FStringBuilder;
  rtl::TOwned<rtl::TStringWriter> FStringWriter;
};

// A token reader over the JSON text of a document.
class TJsonStreamReader : public rtl::TJsonTextReader {
  NV_CLASS(TJsonStreamReader, rtl::TJsonTextReader)
 public:
  explicit TJsonStreamReader(const rtl::TJSONObject* AJsonObject);
  ~TJsonStreamReader() override;
  TJsonStreamReader(const TJsonStreamReader&) = delete;
  TJsonStreamReader& operator=(const TJsonStreamReader&) = delete;

 private:
  rtl::TOwned<rtl::TMemoryStream> FMemoryStream;
  rtl::TOwned<rtl::TStreamReader> FStreamReader;
};

// The document as indented text: 4 blanks per level, CR LF between lines and none at the
// end, "name": value, {} and [] for empty containers.
std::string BeautifyJSON(const rtl::TJSONObject* AJsonObject);

}  // namespace Norvale
