/*
 * Writes a model definition to an NV3 stream. The exporter's raw header goes first, then the body
 * that WriteBody produces as BSON or as JSON text. When the Zipped bit is set, the body goes
 * through a zlib compression stream into memory and is then copied out. The format and the option
 * bits live only in the header, so each setter changes what every later save writes.
 */
#include "Norvale.NV3.Exporter.h"

#include <algorithm>

#include "Norvale.BSON.Writer.h"
#include "Norvale.JSON.h"
#include "rtl/ZLib.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TLargeStringBuilder, "Norvale.NV3.Exporter")
NV_IMPLEMENT_CLASS(TNorvaleNV3Exporter, "Norvale.NV3.Exporter")

namespace {

constexpr Int64 CopyChunk = 1048576;

// FastestCompression wins when both compression bits are set; with neither set, the default level
// is used.
rtl::TZCompressionLevel LevelOf(const TNorvaleNV3Header& AHeader) {
  if (AHeader.HasOption(TNorvaleNV3Option::FastestCompression)) return rtl::TZCompressionLevel::zcFastest;
  if (AHeader.HasOption(TNorvaleNV3Option::MaxCompression)) return rtl::TZCompressionLevel::zcMax;
  return rtl::TZCompressionLevel::zcDefault;
}

}  // namespace

// --- TLargeStringBuilder ---------------------------------------------------------------------

TLargeStringBuilder::TLargeStringBuilder(rtl::TEncoding* AEncoding) : FEncoding(AEncoding) {}

void TLargeStringBuilder::Append(const std::string& AString) {
  const rtl::TBytes bytes = FEncoding->GetBytes(AString);
  const auto count = static_cast<Int64>(bytes.size());
  if (FPosition + count > FCapacity) {
    const Int64 required = FPosition + count;
    // Capacity grows by the required size rounded up to whole blocks, added to the old capacity.
    // At a capacity of 4096 with 4000 bytes used, appending 200 bytes needs 4200, which rounds to
    // 8192, so the capacity becomes 12288.
    FCapacity += (required + FBlockSize - 1) / FBlockSize * FBlockSize;
    FBuffer.resize(static_cast<std::size_t>(FCapacity));
  }
  std::copy(bytes.begin(), bytes.end(), FBuffer.begin() + FPosition);
  FPosition += count;
}

void TLargeStringBuilder::Clear() {
  FBuffer.clear();
  FBuffer.shrink_to_fit();
  FPosition = 0;
  FCapacity = 0;
}

std::string TLargeStringBuilder::ToString() const {
  return FEncoding->GetString(FBuffer.data(), static_cast<std::size_t>(FPosition));
}

// --- TNorvaleNV3Exporter ----------------------------------------------------------------------

TNorvaleNV3Exporter::TNorvaleNV3Exporter()
    : FBuffer(rtl::CreateOwned<TLargeStringBuilder>(rtl::TEncoding::UTF8())),
      FHeader(TNorvaleNV3Header::Create(false, TNorvaleNV3Format::JSONFormat)) {
  SetOptions({TNorvaleNV3Option::Beautified});
}

TNorvaleNV3Exporter::~TNorvaleNV3Exporter() = default;

void TNorvaleNV3Exporter::SaveToFile(TModelDef* AModel, const std::string& AFileName) {
  rtl::TFileStream stream(AFileName, rtl::fmCreate);
  SaveToStream(AModel, &stream);
}

void TNorvaleNV3Exporter::SaveToStream(TModelDef* AModel, rtl::TStream* AStream) {
  // The 32 header bytes go first and are never compressed, so a reader learns Zipped before it
  // touches the body.
  AStream->WriteBuffer(&FHeader, sizeof(FHeader));
  if (!Zipped()) {
    WriteBody(AModel, *AStream);
    return;
  }
  rtl::TMemoryStream compressed;
  {
    // Scoped so the compression stream is destroyed after Finish and before the compressed bytes
    // are read back.
    rtl::TZCompressionStream zip(compressed, LevelOf(FHeader));
    WriteBody(AModel, zip);
    zip.Finish();
  }
  compressed.SetPosition(0);
  AStream->CopyFrom(compressed, compressed.Size());
}

void TNorvaleNV3Exporter::WriteBody(TModelDef* AModel, rtl::TStream& ADest) {
  FBuffer->Clear();
  rtl::TOwned<rtl::TJSONObject> document = AModel->ToJSON();
  switch (Format()) {
    case TNorvaleNV3Format::BSONFormat: {
      rtl::TMemoryStream bson;
      {
        TNorvaleBSONWriter writer(bson);
        writer.WriteJsonObject(document.get());
        writer.Flush();
      }
      bson.SetPosition(0);
      // Copied in pieces of at most 1 MiB; 2.5 MiB of BSON is copied as 1, 1 and 0.5 MiB.
      for (Int64 left = bson.Size(); left > 0; left -= CopyChunk) ADest.CopyFrom(bson, std::min(left, CopyChunk));
      break;
    }
    case TNorvaleNV3Format::JSONFormat: {
      // The text is encoded to UTF-8 in the buffer, written from there, and the buffer is released
      // right after, so no text is held between saves.
      FBuffer->Append(Beautified() ? BeautifyJSON(document.get()) : document->ToString());
      if (FBuffer->Length() > 0) ADest.WriteBuffer(FBuffer->Data(), FBuffer->Length());
      FBuffer->Clear();
      break;
    }
    default: break;
  }
}

void TNorvaleNV3Exporter::SaveModelDefToFile(TModelDef* AModel, const std::string& AFileName,
                                             TNorvaleNV3Format AFormat, TNorvaleNV3Options AOptions) {
  TNorvaleNV3Exporter exporter;
  exporter.SetFormat(AFormat);
  exporter.SetOptions(AOptions);
  exporter.SaveToFile(AModel, AFileName);
}

}  // namespace Norvale
