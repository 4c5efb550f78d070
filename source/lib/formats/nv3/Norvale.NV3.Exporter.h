// Writes NV3 model files: the 32-byte header, then the model definition document as BSON
// or JSON text (indented when Beautified), in one zlib stream when Zipped. The header, with
// the timestamp of the exporter's creation, is the same for every file an exporter writes.
#pragma once

#include <string>

#include "Norvale.DefTypes.h"
#include "Norvale.Exporter.h"
#include "Norvale.NV3.Types.h"
#include "rtl/Encoding.h"
#include "rtl/Streams.h"

namespace Norvale {

// A growable byte buffer for large texts, grown in whole blocks of 4096 bytes.
class TLargeStringBuilder : public rtl::TObject {
  NV_CLASS(TLargeStringBuilder, rtl::TObject)
 public:
  explicit TLargeStringBuilder(rtl::TEncoding* AEncoding);
  ~TLargeStringBuilder() override { Clear(); }

  Int64 Capacity() const { return FCapacity; }
  Int64 Length() const { return FPosition; }
  rtl::TEncoding* Encoding() const { return FEncoding; }
  const Byte* Data() const { return FBuffer.data(); }

  void Append(const std::string& AString);
  void Clear();
  std::string ToString() const override;

 private:
  Integer FBlockSize = 4096;
  rtl::TBytes FBuffer;
  Int64 FPosition = 0;
  Int64 FCapacity = 0;
  rtl::TEncoding* FEncoding = nullptr;
};

class TNorvaleNV3Exporter : public TNorvaleExporter, public INorvaleNV3Settings {
  NV_CLASS(TNorvaleNV3Exporter, TNorvaleExporter)
 public:
  // JSON, beautified, not zipped; the timestamp is taken now.
  TNorvaleNV3Exporter();
  ~TNorvaleNV3Exporter() override;

  const TNorvaleNV3Header& Header() const { return FHeader; }
  TNorvaleNV3Format Format() const { return static_cast<TNorvaleNV3Format>(FHeader.Format); }
  void SetFormat(TNorvaleNV3Format AValue) override { FHeader.Format = static_cast<std::uint32_t>(AValue); }
  TNorvaleNV3Options Options() const { return TNorvaleNV3Options::FromMask(FHeader.Options); }
  void SetOptions(TNorvaleNV3Options AValue) override { FHeader.Options = static_cast<std::uint8_t>(AValue.Mask()); }
  bool Zipped() const { return FHeader.HasOption(TNorvaleNV3Option::Zipped); }
  void SetZipped(bool AValue) { FHeader.SetOption(TNorvaleNV3Option::Zipped, AValue); }
  bool Beautified() const { return FHeader.HasOption(TNorvaleNV3Option::Beautified); }
  void SetBeautified(bool AValue) { FHeader.SetOption(TNorvaleNV3Option::Beautified, AValue); }

  // Creates or truncates the file.
  void SaveToFile(TModelDef* AModel, const std::string& AFileName) override;
  // Header and body at the stream's position.
  void SaveToStream(TModelDef* AModel, rtl::TStream* AStream) override;

  static void SaveModelDefToFile(TModelDef* AModel, const std::string& AFileName, TNorvaleNV3Format AFormat,
                                 TNorvaleNV3Options AOptions);

 private:
  void WriteBody(TModelDef* AModel, rtl::TStream& ADest);

  rtl::TOwned<TLargeStringBuilder> FBuffer;
  TNorvaleNV3Header FHeader;
};

}  // namespace Norvale
