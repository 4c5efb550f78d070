// The imaging library's records: one image (TImageData), the pixel-format ids, the colour
// records every pixel routine speaks, the format description table row and EImagingError.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"

namespace Norvale {

// Pixel-format ids (sparse). ifDefault is replaced by ifA8R8G8B8 wherever a format is asked for.
enum TImageFormat : std::int32_t {
  ifUnknown = 0,
  ifDefault = 1,
  ifIndex8 = 10,
  ifGray8 = 40,
  ifA8Gray8 = 41,
  ifGray16 = 42,
  ifGray32 = 43,
  ifGray64 = 44,
  ifA16Gray16 = 45,
  ifX5R1G1B1 = 80,
  ifR3G3B2 = 81,
  ifR5G6B5 = 82,
  ifA1R5G5B5 = 83,
  ifA4R4G4B4 = 84,
  ifX1R5G5B5 = 85,
  ifX4R4G4B4 = 86,
  ifR8G8B8 = 87,
  ifA8R8G8B8 = 88,
  ifX8R8G8B8 = 89,
  ifR16G16B16 = 90,
  ifA16R16G16B16 = 91,
  ifB16G16R16 = 92,
  ifA16B16G16R16 = 93,
  ifR32F = 170,
  ifA32R32G32B32F = 171,
  ifA32B32G32R32F = 172,
  ifR16F = 173,
  ifA16R16G16B16F = 174,
  ifA16B16G16R16F = 175,
  ifDXT1 = 220,
  ifDXT3 = 221,
  ifDXT5 = 222,
  ifBTC = 223,
  ifATI1N = 224,
  ifATI2N = 225,
};

// A set of format ids 0 to 231.
using TImageFormats = std::bitset<232>;

inline constexpr int ImageFormatHighId = 225;

// One image. The record owns Bits and Palette (two heap blocks, malloc'd); an empty record is
// all zero. Copies share the blocks: exactly one of them is released later.
struct TImageData {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  TImageFormat Format = ifUnknown;
  std::int32_t Size = 0;
  void* Bits = nullptr;
  struct TColor32Rec* Palette = nullptr;
  // Block-compressed formats round Width and Height up to whole blocks; the dimensions the
  // image was made with stay here (0 where nothing was rounded). See ImageTrueSize.
  std::int32_t TrueWidth = 0;
  std::int32_t TrueHeight = 0;
};
using PImageData = TImageData*;
using TDynImageDataArray = std::vector<TImageData>;

// Channel order in memory is B, G, R, A throughout.
struct TColor24Rec {
  std::uint8_t B = 0, G = 0, R = 0;
};

struct TColor32Rec {
  union {
    std::uint32_t Color;  // A in the top byte, B in the lowest
    struct {
      std::uint8_t B, G, R, A;
    };
    std::uint8_t Channels[4];
  };
  constexpr TColor32Rec() : Color(0) {}
  constexpr explicit TColor32Rec(std::uint32_t AColor) : Color(AColor) {}
  static constexpr TColor32Rec Make(std::uint8_t AB, std::uint8_t AG, std::uint8_t AR, std::uint8_t AA) {
    return TColor32Rec(std::uint32_t(AA) << 24 | std::uint32_t(AR) << 16 | std::uint32_t(AG) << 8 | AB);
  }
  bool operator==(const TColor32Rec& AOther) const { return Color == AOther.Color; }
};
static_assert(sizeof(TColor32Rec) == 4);
using PPalette32 = TColor32Rec*;

struct TColorFPRec {
  union {
    struct {
      float B, G, R, A;
    };
    float Channels[4];
  };
  constexpr TColorFPRec() : B(0), G(0), R(0), A(0) {}
  constexpr TColorFPRec(float AB, float AG, float AR, float AA) : B(AB), G(AG), R(AR), A(AA) {}
};

// The 16-bit intermediate of conversions between formats of different kinds.
struct TColorWideRec {
  union {
    struct {
      std::uint16_t B, G, R, A;
    };
    std::uint16_t Channels[4];
  };
  constexpr TColorWideRec() : B(0), G(0), R(0), A(0) {}
};

// Masks, shifts and divisors of one packed format (bit counts A, R, G, B from the top).
struct TPackedChannelLayout {
  std::uint8_t ABits = 0, RBits = 0, GBits = 0, BBits = 0;
  std::uint16_t AMask = 0, RMask = 0, GMask = 0, BMask = 0;
  std::uint8_t AShift = 0, RShift = 0, GShift = 0, BShift = 0;
  std::uint16_t ARecDiv = 1, RRecDiv = 1, GRecDiv = 1, BRecDiv = 1;
};

struct TImageFormatDesc;
using TReadPixel32Proc = TColor32Rec (*)(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette);
using TWritePixel32Proc = void (*)(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette,
                                   TColor32Rec AColor);
using TReadPixelFloatProc = TColorFPRec (*)(const void* APixel, const TImageFormatDesc* ADesc,
                                            const TColor32Rec* APalette);
using TWritePixelFloatProc = void (*)(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette,
                                      const TColorFPRec& AColor);
using TPixelsSizeFunc = std::int64_t (*)(TImageFormat AFormat, std::int32_t AWidth, std::int32_t AHeight);
using TCheckDimensionsProc = void (*)(TImageFormat AFormat, std::int32_t& AWidth, std::int32_t& AHeight);

// One row of the format description table.
struct TImageFormatDesc {
  TImageFormat Format = ifUnknown;
  std::string Name;
  std::int32_t BytesPerPixel = 0;
  std::int32_t ChannelCount = 0;
  std::int32_t PaletteEntries = 0;
  bool HasGrayChannel = false;
  bool HasAlphaChannel = false;
  bool IsFloatingPoint = false;
  bool UsesPackedLayout = false;
  bool IsRBSwapped = false;
  bool IsIndexed = false;
  bool IsSpecial = false;
  TImageFormat RBSwapFormat = ifUnknown;
  const TPackedChannelLayout* PackedLayout = nullptr;
  TPixelsSizeFunc PixelsSize = nullptr;
  TCheckDimensionsProc CheckDimensions = nullptr;
  TReadPixel32Proc ReadPixel32 = nullptr;
  TReadPixelFloatProc ReadPixelFloat = nullptr;
  TWritePixel32Proc WritePixel32 = nullptr;
  TWritePixelFloatProc WritePixelFloat = nullptr;
  TImageFormat SpecialNearestFormat = ifUnknown;
};

NV_EXCEPTION(EImagingError, rtl::Exception)

}  // namespace Norvale
