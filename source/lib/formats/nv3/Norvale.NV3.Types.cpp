/*
 * Builds NV3 headers and sets their option bits.
 */
#include "Norvale.NV3.Types.h"

#include <cstring>

#include "rtl/Format.h"

namespace Norvale {

TNorvaleNV3Header TNorvaleNV3Header::Create(bool AZipped, TNorvaleNV3Format AFormat) {
  TNorvaleNV3Header header;
  // Only the tag's characters are copied; the rest of the 12 bytes stay zero.
  std::memcpy(header.Exporter.data(), NV3Tag, std::strlen(NV3Tag));
  header.Version = NV3Version;
  header.Timestamp = rtl::Now().Value;
  header.Format = static_cast<std::uint32_t>(AFormat);
  header.SetOption(TNorvaleNV3Option::Zipped, AZipped);
  return header;
}

void TNorvaleNV3Header::SetOption(TNorvaleNV3Option AOption, bool AValue) {
  // Option ordinal n maps to bit n; Beautified, ordinal 2, is 0x04.
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<int>(AOption));
  Options = AValue ? static_cast<std::uint8_t>(Options | bit) : static_cast<std::uint8_t>(Options & ~bit);
}

}  // namespace Norvale
