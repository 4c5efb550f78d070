// The NV3 model file's header: 32 bytes, little-endian, written and read as raw bytes.
//
//   0  12  "Norvale3D " and two zero bytes
//  12   4  version (4)
//  16   8  timestamp (days since 1899-12-30, local time)
//  24   4  body format (0 BSON, 1 JSON)
//  28   1  option bits (bit n of an option with ordinal n)
//  29   3  zero
#pragma once

#include <array>
#include <cstdint>

#include "rtl/Types.h"

namespace Norvale {

enum class TNorvaleNV3Format : std::uint32_t { BSONFormat = 0, JSONFormat = 1 };

enum class TNorvaleNV3Option : std::uint8_t { None, Zipped, Beautified, FastestCompression, MaxCompression };
using TNorvaleNV3Options = rtl::TSet<TNorvaleNV3Option>;

#pragma pack(push, 1)
struct TNorvaleNV3Header {
  std::array<char, 12> Exporter{};
  std::uint32_t Version = 0;
  double Timestamp = 0;
  std::uint32_t Format = 0;
  std::uint8_t Options = 0;
  std::array<std::uint8_t, 3> Padding{};

  // The tag, version 4, now, the format and Zipped when asked; every other byte zero.
  static TNorvaleNV3Header Create(bool AZipped, TNorvaleNV3Format AFormat);
  bool HasOption(TNorvaleNV3Option AOption) const { return (Options >> static_cast<int>(AOption)) & 1; }
  void SetOption(TNorvaleNV3Option AOption, bool AValue);
};
#pragma pack(pop)

static_assert(sizeof(TNorvaleNV3Header) == 32, "the NV3 header is 32 bytes");

// What a writer of NV3 data lets its caller choose. The assets stand below the NV3 exporter and
// reach it through the exporter registry, so they set it up through this.
class INorvaleNV3Settings {
 public:
  virtual ~INorvaleNV3Settings() = default;
  virtual void SetFormat(TNorvaleNV3Format AValue) = 0;
  virtual void SetOptions(TNorvaleNV3Options AValue) = 0;
};

inline constexpr std::uint32_t NV3Version = 4;
inline constexpr const char* NV3Tag = "Norvale3D ";

}  // namespace Norvale
