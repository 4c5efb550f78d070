/*
 * Holds the pixel-format description table and the routines built on it. A table built on first
 * use maps each format id to a row with its sizes, flags, packed channel layout and function
 * pointers for reading and writing pixels as 8-bit or float colours. The general routines pass
 * through a 16-bit wide colour, a gray value left-aligned in a 64-bit word, or floats, while
 * A8R8G8B8, the 8-bit formats and the 32-bit float formats get direct routines. Image records own
 * malloc-family blocks that are allocated, checked, duplicated and released here, and IsImageValid
 * decides whether release and duplication touch them. ChangeImageFormat converts an image by
 * exchanging R and B in place, by delegating block-compressed formats, or by building new blocks
 * through ConvertPixels and swapping them in.
 */
#include "Norvale.Imaging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "Norvale.Imaging.Compression.h"
#include "Norvale.Imaging.IO.h"
#include "Norvale.Imaging.Operations.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(EImagingError, "Norvale.Imaging")

namespace {

constexpr const char* ModuleName = "Norvale.Imaging";
constexpr const char* UnknownFormatName = "Unknown and unsupported format";

inline float RoundF(float AValue) { return std::nearbyint(AValue); }

// Rounds to the nearest integer, then clamps to 0..255; NaN fails the >= test and gives 0.
// Examples: 254.6 gives 255, -3 gives 0, 300 gives 255.
inline std::uint8_t ClampByte(float AValue) {
  const float r = RoundF(AValue);
  if (!(r >= 0.0f)) return 0;
  return r > 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

inline std::uint16_t ClampWord(float AValue) {
  const float r = RoundF(AValue);
  if (!(r >= 0.0f)) return 0;
  return r > 65535.0f ? 65535 : static_cast<std::uint16_t>(r);
}

// Load and Store go through memcpy, so unaligned pixel bytes can be read and written in the
// machine's byte order without breaking aliasing rules.
template <class T>
inline T Load(const std::uint8_t* AP) {
  T v;
  std::memcpy(&v, AP, sizeof(T));
  return v;
}
template <class T>
inline void Store(std::uint8_t* AP, T AV) {
  std::memcpy(AP, &AV, sizeof(T));
}

std::int64_t PlainPixelsSize(TImageFormat AFormat, std::int32_t AWidth, std::int32_t AHeight);
void PlainCheckDimensions(TImageFormat, std::int32_t&, std::int32_t&) {}

// --- general routines --------------------------------------------------------------------

TColor32Rec GenReadPixel32(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette);
void GenWritePixel32(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette, TColor32Rec AColor);
TColorFPRec GenReadPixelFloat(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette);
void GenWritePixelFloat(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette,
                        const TColorFPRec& AColor);

std::uint32_t ReadIndex(const std::uint8_t* APixel) { return APixel[0]; }

// The index is written at the width of the format's pixel: 1, 2 or 4 bytes.
void WriteIndex(std::uint8_t* APixel, const TImageFormatDesc* ADesc, std::int32_t AIndex) {
  const std::uint32_t v = static_cast<std::uint32_t>(AIndex);
  switch (ADesc->BytesPerPixel) {
    case 1: APixel[0] = static_cast<std::uint8_t>(v); break;
    case 2: Store<std::uint16_t>(APixel, static_cast<std::uint16_t>(v)); break;
    default: Store<std::uint32_t>(APixel, v); break;
  }
}

// Fallback reader for every plain format, with one path per kind. Integer scaling by 255/65535
// truncates: 65535 gives 255, but 65534 gives 254.
TColor32Rec GenReadPixel32(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette) {
  const auto* p = static_cast<const std::uint8_t*>(APixel);
  TColor32Rec c;
  if (ADesc->Format == ifA8R8G8B8) {
    c.Color = Load<std::uint32_t>(p);
  } else if (ADesc->Format == ifR8G8B8) {
    c = TColor32Rec::Make(p[0], p[1], p[2], 255);
  } else if (ADesc->IsFloatingPoint) {
    const TColorFPRec f = detail::ReadFloats(p, ADesc);
    for (int i = 0; i < 4; ++i) c.Channels[i] = ClampByte(f.Channels[i] * 255.0f);
  } else if (ADesc->HasGrayChannel) {
    std::uint64_t gray;
    std::uint16_t alpha;
    detail::ReadGray16(p, ADesc, gray, alpha);
    // The top 16 bits of the left-aligned gray are scaled down to 8.
    const std::uint8_t g = static_cast<std::uint8_t>((gray >> 48) * 255 / 65535);
    c = TColor32Rec::Make(g, g, g, static_cast<std::uint8_t>(alpha * 255u / 65535u));
  } else if (ADesc->IsIndexed) {
    // Without a palette an indexed pixel reads as all zero.
    if (APalette) c = APalette[ReadIndex(p)];
  } else {
    const TColorWideRec w = detail::ReadChannels16(p, ADesc);
    for (int i = 0; i < 4; ++i) c.Channels[i] = static_cast<std::uint8_t>(w.Channels[i] * 255u / 65535u);
  }
  return c;
}

void GenWritePixel32(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette, TColor32Rec AColor) {
  auto* p = static_cast<std::uint8_t*>(APixel);
  if (ADesc->Format == ifA8R8G8B8) {
    Store<std::uint32_t>(p, AColor.Color);
  } else if (ADesc->Format == ifR8G8B8) {
    p[0] = AColor.B;
    p[1] = AColor.G;
    p[2] = AColor.R;
  } else if (ADesc->IsFloatingPoint) {
    TColorFPRec f;
    for (int i = 0; i < 4; ++i) f.Channels[i] = AColor.Channels[i] * OneDiv8Bit;
    detail::WriteFloats(p, ADesc, f);
  } else if (ADesc->HasGrayChannel) {
    // Gray is the weighted sum of R, G and B rounded to 8 bits, then widened to 16 bits and
    // left-aligned as WriteGray16 expects.
    const std::uint64_t g16 =
        static_cast<std::uint64_t>(RoundF(GrayConstR * AColor.R + GrayConstG * AColor.G + GrayConstB * AColor.B)) *
        65535 / 255;
    detail::WriteGray16(p, ADesc, g16 << 48, static_cast<std::uint16_t>(AColor.A * 65535u / 255u));
  } else if (ADesc->IsIndexed) {
    WriteIndex(p, ADesc, NearestPaletteIndex(APalette, ADesc->PaletteEntries, AColor));
  } else {
    TColorWideRec w;
    for (int i = 0; i < 4; ++i) w.Channels[i] = static_cast<std::uint16_t>(AColor.Channels[i] * 65535u / 255u);
    detail::WriteChannels16(p, ADesc, w);
  }
}

// Palette channels scale by OneDiv8Bit and 16-bit values by OneDiv16Bit, so those kinds land in
// 0..1; floating-point formats pass through unclamped.
TColorFPRec GenReadPixelFloat(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette) {
  const auto* p = static_cast<const std::uint8_t*>(APixel);
  TColorFPRec f;
  if (ADesc->IsFloatingPoint) {
    f = detail::ReadFloats(p, ADesc);
  } else if (ADesc->HasGrayChannel) {
    std::uint64_t gray;
    std::uint16_t alpha;
    detail::ReadGray16(p, ADesc, gray, alpha);
    const float g = static_cast<float>(gray >> 48) * OneDiv16Bit;
    f = TColorFPRec(g, g, g, alpha * OneDiv16Bit);
  } else if (ADesc->IsIndexed) {
    if (APalette) {
      const TColor32Rec c = APalette[ReadIndex(p)];
      for (int i = 0; i < 4; ++i) f.Channels[i] = c.Channels[i] * OneDiv8Bit;
    }
  } else {
    const TColorWideRec w = detail::ReadChannels16(p, ADesc);
    for (int i = 0; i < 4; ++i) f.Channels[i] = w.Channels[i] * OneDiv16Bit;
  }
  return f;
}

void GenWritePixelFloat(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette,
                        const TColorFPRec& AColor) {
  auto* p = static_cast<std::uint8_t*>(APixel);
  if (ADesc->IsFloatingPoint) {
    detail::WriteFloats(p, ADesc, AColor);
  } else if (ADesc->HasGrayChannel) {
    // Values outside 0..1 saturate at the ends of the 16-bit range instead of wrapping.
    const std::uint16_t a = ClampWord(AColor.A * 65535.0f);
    const std::uint16_t g =
        ClampWord((GrayConstR * AColor.R + GrayConstG * AColor.G + GrayConstB * AColor.B) * 65535.0f);
    detail::WriteGray16(p, ADesc, std::uint64_t(g) << 48, a);
  } else if (ADesc->IsIndexed) {
    TColor32Rec c;
    for (int i = 0; i < 4; ++i) c.Channels[i] = ClampByte(AColor.Channels[i] * 255.0f);
    WriteIndex(p, ADesc, NearestPaletteIndex(APalette, ADesc->PaletteEntries, c));
  } else {
    TColorWideRec w;
    for (int i = 0; i < 4; ++i) w.Channels[i] = ClampWord(AColor.Channels[i] * 65535.0f);
    detail::WriteChannels16(p, ADesc, w);
  }
}

// --- direct A8R8G8B8 routines ------------------------------------------------------------

TColor32Rec ARGB8Read32(const void* APixel, const TImageFormatDesc*, const TColor32Rec*) {
  // The A8R8G8B8 pixel has TColor32Rec's memory order B, G, R, A, so it loads and stores as one
  // word.
  return TColor32Rec(Load<std::uint32_t>(static_cast<const std::uint8_t*>(APixel)));
}
void ARGB8Write32(void* APixel, const TImageFormatDesc*, const TColor32Rec*, TColor32Rec AColor) {
  Store<std::uint32_t>(static_cast<std::uint8_t*>(APixel), AColor.Color);
}
TColorFPRec ARGB8ReadFloat(const void* APixel, const TImageFormatDesc*, const TColor32Rec*) {
  const auto* p = static_cast<const std::uint8_t*>(APixel);
  return TColorFPRec(p[0] * OneDiv8Bit, p[1] * OneDiv8Bit, p[2] * OneDiv8Bit, p[3] * OneDiv8Bit);
}
void ARGB8WriteFloat(void* APixel, const TImageFormatDesc*, const TColor32Rec*, const TColorFPRec& AColor) {
  auto* p = static_cast<std::uint8_t*>(APixel);
  for (int i = 0; i < 4; ++i) p[i] = ClampByte(AColor.Channels[i] * 255.0f);
}

// --- 8-bit routines (Gray8, A8Gray8, R8G8B8, X8R8G8B8) ------------------------------------

TColor32Rec Bit8Read32(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec*) {
  const auto* p = static_cast<const std::uint8_t*>(APixel);
  switch (ADesc->Format) {
    // Multiplying by 0x010101 copies the gray byte into B, G and R. Example: 0x80 gives
    // 0xFF808080, opaque mid gray.
    case ifGray8: return TColor32Rec(0xFF000000u + p[0] * 0x010101u);
    case ifA8Gray8: return TColor32Rec((std::uint32_t(p[1]) << 24) + p[0] * 0x010101u);
    // R8G8B8 and X8R8G8B8 both read the first three bytes; the fourth byte of X8R8G8B8 is ignored
    // and alpha reads as 255.
    default: return TColor32Rec::Make(p[0], p[1], p[2], 255);
  }
}
void Bit8Write32(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec*, TColor32Rec AColor) {
  auto* p = static_cast<std::uint8_t*>(APixel);
  switch (ADesc->Format) {
    case ifGray8:
    case ifA8Gray8:
      p[0] = ClampByte(GrayConstR * AColor.R + GrayConstG * AColor.G + GrayConstB * AColor.B);
      if (ADesc->Format == ifA8Gray8) p[1] = AColor.A;
      break;
    default:
      // For X8R8G8B8 the padding byte keeps whatever it held.
      p[0] = AColor.B;
      p[1] = AColor.G;
      p[2] = AColor.R;
      break;
  }
}
TColorFPRec Bit8ReadFloat(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec*) {
  const auto* p = static_cast<const std::uint8_t*>(APixel);
  switch (ADesc->Format) {
    case ifGray8: {
      const float g = p[0] * OneDiv8Bit;
      return TColorFPRec(g, g, g, 1.0f);
    }
    case ifA8Gray8: {
      const float g = p[0] * OneDiv8Bit;
      return TColorFPRec(g, g, g, p[1] * OneDiv8Bit);
    }
    default: return TColorFPRec(p[0] * OneDiv8Bit, p[1] * OneDiv8Bit, p[2] * OneDiv8Bit, 1.0f);
  }
}
void Bit8WriteFloat(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec*, const TColorFPRec& AColor) {
  auto* p = static_cast<std::uint8_t*>(APixel);
  switch (ADesc->Format) {
    case ifGray8:
    case ifA8Gray8:
      p[0] = ClampByte((GrayConstR * AColor.R + GrayConstG * AColor.G + GrayConstB * AColor.B) * 255.0f);
      if (ADesc->Format == ifA8Gray8) p[1] = ClampByte(AColor.A * 255.0f);
      break;
    default:
      p[0] = ClampByte(AColor.B * 255.0f);
      p[1] = ClampByte(AColor.G * 255.0f);
      p[2] = ClampByte(AColor.R * 255.0f);
      break;
  }
}

// --- direct float routines (R32F, A32R32G32B32F, A32B32G32R32F) --------------------------

TColorFPRec FloatReadFloat(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec*) {
  const auto* p = static_cast<const std::uint8_t*>(APixel);
  switch (ADesc->Format) {
    // R32F keeps its single value in R, with B and G zero and alpha 1.
    case ifR32F: return TColorFPRec(0.0f, 0.0f, Load<float>(p), 1.0f);
    case ifA32R32G32B32F:
      return TColorFPRec(Load<float>(p), Load<float>(p + 4), Load<float>(p + 8), Load<float>(p + 12));
    // A32B32G32R32F stores R, G, B, A in memory, so its first three floats are read in the reverse
    // of TColorFPRec's order.
    default: return TColorFPRec(Load<float>(p + 8), Load<float>(p + 4), Load<float>(p), Load<float>(p + 12));
  }
}
void FloatWriteFloat(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec*, const TColorFPRec& AColor) {
  auto* p = static_cast<std::uint8_t*>(APixel);
  switch (ADesc->Format) {
    case ifR32F: Store<float>(p, AColor.R); break;
    case ifA32R32G32B32F:
      for (int i = 0; i < 4; ++i) Store<float>(p + 4 * i, AColor.Channels[i]);
      break;
    default:
      Store<float>(p, AColor.R);
      Store<float>(p + 4, AColor.G);
      Store<float>(p + 8, AColor.B);
      Store<float>(p + 12, AColor.A);
      break;
  }
}

// --- the table ---------------------------------------------------------------------------

struct TImagingTables {
  // ById indexes rows by format id; ids without a row stay null, which FindFormatDesc reports as
  // unknown. Rows owns the descriptions, and Layouts holds the packed layouts they point into, so
  // both live as long as the table.
  std::array<TImageFormatDesc*, ImageFormatHighId + 1> ById{};
  std::vector<std::unique_ptr<TImageFormatDesc>> Rows;
  std::array<TPackedChannelLayout, 7> Layouts{};

  TImagingTables();
};

// Example: (1, 5, 5, 5) gives masks 0x8000, 0x7C00, 0x03E0 and 0x001F, shifts 15, 10, 5 and 0, and
// divisors 1, 31, 31 and 31.
TPackedChannelLayout MakeLayout(int A, int R, int G, int B) {
  TPackedChannelLayout l;
  l.ABits = static_cast<std::uint8_t>(A);
  l.RBits = static_cast<std::uint8_t>(R);
  l.GBits = static_cast<std::uint8_t>(G);
  l.BBits = static_cast<std::uint8_t>(B);
  l.AMask = static_cast<std::uint16_t>(((1u << A) - 1) << (R + G + B));
  l.RMask = static_cast<std::uint16_t>(((1u << R) - 1) << (G + B));
  l.GMask = static_cast<std::uint16_t>(((1u << G) - 1) << B);
  l.BMask = static_cast<std::uint16_t>((1u << B) - 1);
  l.AShift = static_cast<std::uint8_t>(R + G + B);
  l.RShift = static_cast<std::uint8_t>(G + B);
  l.GShift = static_cast<std::uint8_t>(B);
  l.BShift = 0;
  // The divisor is the channel's largest value (31 for 5 bits); an absent channel gets 1, which
  // keeps the division in ReadChannels16 defined.
  auto div = [](int n) { return static_cast<std::uint16_t>(n == 0 ? 1 : (1u << n) - 1); };
  l.ARecDiv = div(A);
  l.RRecDiv = div(R);
  l.GRecDiv = div(G);
  l.BRecDiv = div(B);
  return l;
}

TImagingTables::TImagingTables() {
  // The order here is the Layout column of the rows below: index 0 is X5R1G1B1 and index 6 is
  // X4R4G4B4.
  Layouts = {MakeLayout(0, 1, 1, 1), MakeLayout(0, 3, 3, 2), MakeLayout(0, 5, 6, 5), MakeLayout(1, 5, 5, 5),
             MakeLayout(4, 4, 4, 4), MakeLayout(0, 5, 5, 5), MakeLayout(0, 4, 4, 4)};
  // flags: G gray, A alpha, F float, P packed, S swapped, I indexed, C block-compressed
  struct TRow {
    TImageFormat Id;
    const char* Name;
    int Bpp, Ch;
    const char* Flags;
    TImageFormat Swap;
    int Layout;
    TImageFormat Nearest;
  };
  static const TRow rows[] = {
      {ifIndex8, "Index8", 1, 1, "AI", ifUnknown, -1, ifUnknown},
      {ifGray8, "Gray8", 1, 1, "G", ifUnknown, -1, ifUnknown},
      {ifA8Gray8, "A8Gray8", 2, 2, "GA", ifUnknown, -1, ifUnknown},
      {ifGray16, "Gray16", 2, 1, "G", ifUnknown, -1, ifUnknown},
      {ifGray32, "Gray32", 4, 1, "G", ifUnknown, -1, ifUnknown},
      {ifGray64, "Gray64", 8, 1, "G", ifUnknown, -1, ifUnknown},
      {ifA16Gray16, "A16Gray16", 4, 2, "GA", ifUnknown, -1, ifUnknown},
      {ifX5R1G1B1, "X5R1G1B1", 1, 3, "P", ifUnknown, 0, ifUnknown},
      {ifR3G3B2, "R3G3B2", 1, 3, "P", ifUnknown, 1, ifUnknown},
      {ifR5G6B5, "R5G6B5", 2, 3, "P", ifUnknown, 2, ifUnknown},
      {ifA1R5G5B5, "A1R5G5B5", 2, 4, "AP", ifUnknown, 3, ifUnknown},
      {ifA4R4G4B4, "A4R4G4B4", 2, 4, "AP", ifUnknown, 4, ifUnknown},
      {ifX1R5G5B5, "X1R5G5B5", 2, 3, "P", ifUnknown, 5, ifUnknown},
      {ifX4R4G4B4, "X4R4G4B4", 2, 3, "P", ifUnknown, 6, ifUnknown},
      {ifR8G8B8, "R8G8B8", 3, 3, "", ifUnknown, -1, ifUnknown},
      {ifA8R8G8B8, "A8R8G8B8", 4, 4, "A", ifUnknown, -1, ifUnknown},
      {ifX8R8G8B8, "X8R8G8B8", 4, 3, "", ifUnknown, -1, ifUnknown},
      {ifR16G16B16, "R16G16B16", 6, 3, "", ifB16G16R16, -1, ifUnknown},
      {ifA16R16G16B16, "A16R16G16B16", 8, 4, "A", ifA16B16G16R16, -1, ifUnknown},
      {ifB16G16R16, "B16G16R16", 6, 3, "S", ifR16G16B16, -1, ifUnknown},
      {ifA16B16G16R16, "A16B16G16R16", 8, 4, "AS", ifA16R16G16B16, -1, ifUnknown},
      {ifR32F, "R32F", 4, 1, "F", ifUnknown, -1, ifUnknown},
      {ifA32R32G32B32F, "A32R32G32B32F", 16, 4, "AF", ifA32B32G32R32F, -1, ifUnknown},
      {ifA32B32G32R32F, "A32B32G32R32F", 16, 4, "AFS", ifA32R32G32B32F, -1, ifUnknown},
      {ifR16F, "R16F", 2, 1, "F", ifUnknown, -1, ifUnknown},
      {ifA16R16G16B16F, "A16R16G16B16F", 8, 4, "AF", ifA16B16G16R16F, -1, ifUnknown},
      {ifA16B16G16R16F, "A16B16G16R16F", 8, 4, "AFS", ifA16R16G16B16F, -1, ifUnknown},
      {ifDXT1, "DXT1", 0, 4, "AC", ifUnknown, -1, ifA8R8G8B8},
      {ifDXT3, "DXT3", 0, 4, "AC", ifUnknown, -1, ifA8R8G8B8},
      {ifDXT5, "DXT5", 0, 4, "AC", ifUnknown, -1, ifA8R8G8B8},
      {ifBTC, "BTC", 0, 1, "C", ifUnknown, -1, ifGray8},
      {ifATI1N, "ATI1N", 0, 1, "C", ifUnknown, -1, ifGray8},
      {ifATI2N, "ATI2N", 0, 2, "C", ifUnknown, -1, ifA8R8G8B8},
  };
  for (const TRow& r : rows) {
    auto d = std::make_unique<TImageFormatDesc>();
    const std::string f = r.Flags;
    d->Format = r.Id;
    d->Name = r.Name;
    d->BytesPerPixel = r.Bpp;
    d->ChannelCount = r.Ch;
    d->HasGrayChannel = f.find('G') != std::string::npos;
    d->HasAlphaChannel = f.find('A') != std::string::npos;
    d->IsFloatingPoint = f.find('F') != std::string::npos;
    d->UsesPackedLayout = f.find('P') != std::string::npos;
    d->IsRBSwapped = f.find('S') != std::string::npos;
    d->IsIndexed = f.find('I') != std::string::npos;
    d->IsSpecial = f.find('C') != std::string::npos;
    // Indexed formats always get 256 palette entries, all others none.
    d->PaletteEntries = d->IsIndexed ? 256 : 0;
    d->RBSwapFormat = r.Swap;
    d->PackedLayout = r.Layout >= 0 ? &Layouts[static_cast<std::size_t>(r.Layout)] : nullptr;
    d->SpecialNearestFormat = r.Nearest;
    // Block-compressed rows get only size and dimension functions; their pixel routine pointers
    // stay null.
    if (d->IsSpecial) {
      d->PixelsSize = detail::BlockPixelsSize;
      d->CheckDimensions = detail::BlockCheckDimensions;
    } else {
      d->PixelsSize = PlainPixelsSize;
      d->CheckDimensions = PlainCheckDimensions;
      d->ReadPixel32 = GenReadPixel32;
      d->WritePixel32 = GenWritePixel32;
      d->ReadPixelFloat = GenReadPixelFloat;
      d->WritePixelFloat = GenWritePixelFloat;
      // Direct routines replace the general ones for the formats with a fixed byte layout.
      switch (r.Id) {
        case ifA8R8G8B8:
          d->ReadPixel32 = ARGB8Read32;
          d->WritePixel32 = ARGB8Write32;
          d->ReadPixelFloat = ARGB8ReadFloat;
          d->WritePixelFloat = ARGB8WriteFloat;
          break;
        case ifGray8:
        case ifA8Gray8:
        case ifR8G8B8:
        case ifX8R8G8B8:
          d->ReadPixel32 = Bit8Read32;
          d->WritePixel32 = Bit8Write32;
          d->ReadPixelFloat = Bit8ReadFloat;
          d->WritePixelFloat = Bit8WriteFloat;
          break;
        // These formats keep the general 8-bit routines, which reach their floats through
        // detail::ReadFloats and WriteFloats.
        case ifR32F:
        case ifA32R32G32B32F:
        case ifA32B32G32R32F:
          d->ReadPixelFloat = FloatReadFloat;
          d->WritePixelFloat = FloatWriteFloat;
          break;
        default: break;
      }
    }
    ById[static_cast<std::size_t>(r.Id)] = d.get();
    Rows.push_back(std::move(d));
  }
  // ifDefault shares the A8R8G8B8 row, so both ids yield the same description pointer.
  ById[ifDefault] = ById[ifA8R8G8B8];
}

const TImagingTables& Tables() {
  // A function-local static is built once, on the first call; the language guards that first
  // initialisation against concurrent callers.
  static const TImagingTables tables;
  return tables;
}

std::int64_t PlainPixelsSize(TImageFormat AFormat, std::int32_t AWidth, std::int32_t AHeight) {
  const TImageFormatDesc* d = FindFormatDesc(AFormat);
  if (!d) return 0;
  // Saturates: any product beyond a 32-bit size is only ever compared and refused.
  const std::int64_t pixels = std::int64_t(AWidth) * AHeight;
  if (d->BytesPerPixel > 0 && (pixels > INT64_MAX / d->BytesPerPixel || pixels < INT64_MIN / d->BytesPerPixel))
    return INT64_MAX;
  return pixels * d->BytesPerPixel;
}

}  // namespace

// --- detail ------------------------------------------------------------------------------

namespace detail {

void RaiseImaging(const std::string& AMessage, const std::exception* AInner) {
  // The inner exception's text is appended, so the caller sees both messages in one.
  if (AInner) throw EImagingError(AMessage + " Exception Message: " + AInner->what());
  throw EImagingError(AMessage);
}

void* AllocZeroed(std::int64_t ABytes) {
  // Zero, negative and oversized requests are refused before calloc; the block comes back zeroed,
  // and the TGA decoder's short-read handling depends on that.
  if (ABytes <= 0 || ABytes > MaxImageBytes) throw EImagingError("Image block size out of range");
  void* p = std::calloc(static_cast<std::size_t>(ABytes), 1);
  if (!p) throw rtl::EOutOfMemory("Out of memory");
  return p;
}

TColorWideRec ReadChannels16(const std::uint8_t* APixel, const TImageFormatDesc* ADesc) {
  TColorWideRec c;
  if (ADesc->UsesPackedLayout) {
    const TPackedChannelLayout& l = *ADesc->PackedLayout;
    // One-byte layouts read a single byte, two-byte layouts a 16-bit word.
    const std::uint32_t w = ADesc->BytesPerPixel == 1 ? APixel[0] : Load<std::uint16_t>(APixel);
    // Widening by 257 keeps 0 and 255 at the ends of the 16-bit range (255 gives 65535).
    auto ch = [w](std::uint16_t AMask, std::uint8_t AShift, std::uint16_t ADiv) {
      return static_cast<std::uint16_t>(((w & AMask) >> AShift) * 255 / ADiv * 257);
    };
    c.A = ch(l.AMask, l.AShift, l.ARecDiv);
    // Example: a 5-bit red of 16 gives 16 * 255 / 31 = 131, then 131 * 257 = 33667.
    c.R = ch(l.RMask, l.RShift, l.RRecDiv);
    c.G = ch(l.GMask, l.GShift, l.GRecDiv);
    c.B = ch(l.BMask, l.BShift, l.BRecDiv);
  } else if (ADesc->BytesPerPixel == 3 || ADesc->BytesPerPixel == 4) {
    c.B = static_cast<std::uint16_t>(APixel[0] * 65535u / 255u);
    c.G = static_cast<std::uint16_t>(APixel[1] * 65535u / 255u);
    c.R = static_cast<std::uint16_t>(APixel[2] * 65535u / 255u);
    if (ADesc->BytesPerPixel == 4) c.A = static_cast<std::uint16_t>(APixel[3] * 65535u / 255u);
  } else if (ADesc->BytesPerPixel == 6 || ADesc->BytesPerPixel == 8) {
    c.B = Load<std::uint16_t>(APixel);
    c.G = Load<std::uint16_t>(APixel + 2);
    c.R = Load<std::uint16_t>(APixel + 4);
    if (ADesc->BytesPerPixel == 8) c.A = Load<std::uint16_t>(APixel + 6);
  }
  // Formats without alpha read as opaque, whatever their padding bits hold.
  if (!ADesc->HasAlphaChannel) c.A = 65535;
  // Swapped formats keep R where B would be; exchanging after the read gives callers B, G, R
  // order.
  if (ADesc->IsRBSwapped) std::swap(c.R, c.B);
  return c;
}

void WriteChannels16(std::uint8_t* APixel, const TImageFormatDesc* ADesc, TColorWideRec AColor) {
  // Swapped before writing, the mirror of ReadChannels16.
  if (ADesc->IsRBSwapped) std::swap(AColor.R, AColor.B);
  if (ADesc->UsesPackedLayout) {
    const TPackedChannelLayout& l = *ADesc->PackedLayout;
    auto ch = [](std::uint16_t AC16, std::uint8_t ABits, std::uint8_t AShift) {
      // Keeps the top 8 bits of the 16-bit channel, then their top ABits bits. Example: 65535 into
      // 5 bits gives 255 << 5 = 8160, and 8160 >> 8 = 31.
      return static_cast<std::uint32_t>((((AC16 >> 8) << ABits) >> 8) << AShift);
    };
    const std::uint32_t w = ch(AColor.A, l.ABits, l.AShift) | ch(AColor.R, l.RBits, l.RShift) |
                            ch(AColor.G, l.GBits, l.GShift) | ch(AColor.B, l.BBits, l.BShift);
    if (ADesc->BytesPerPixel == 1)
      APixel[0] = static_cast<std::uint8_t>(w);
    else
      Store<std::uint16_t>(APixel, static_cast<std::uint16_t>(w));
  } else if (ADesc->BytesPerPixel == 3 || ADesc->BytesPerPixel == 4) {
    // 16 to 8 bits by integer scaling truncates: 65535 gives 255, 32768 gives 127.
    APixel[0] = static_cast<std::uint8_t>(AColor.B * 255u / 65535u);
    APixel[1] = static_cast<std::uint8_t>(AColor.G * 255u / 65535u);
    APixel[2] = static_cast<std::uint8_t>(AColor.R * 255u / 65535u);
    if (ADesc->BytesPerPixel == 4) APixel[3] = static_cast<std::uint8_t>(AColor.A * 255u / 65535u);
  } else if (ADesc->BytesPerPixel == 6 || ADesc->BytesPerPixel == 8) {
    Store<std::uint16_t>(APixel, AColor.B);
    Store<std::uint16_t>(APixel + 2, AColor.G);
    Store<std::uint16_t>(APixel + 4, AColor.R);
    if (ADesc->BytesPerPixel == 8) Store<std::uint16_t>(APixel + 6, AColor.A);
  }
}

void ReadGray16(const std::uint8_t* APixel, const TImageFormatDesc* ADesc, std::uint64_t& AGray, std::uint16_t& AAlpha) {
  // Gray comes back left-aligned in 64 bits (16-bit gray in bits 48..63, 32-bit gray in 32..63),
  // so callers can take the top 16 bits whatever the depth. Alpha defaults to opaque for formats
  // without it.
  AAlpha = 65535;
  switch (ADesc->Format) {
    case ifGray8: AGray = std::uint64_t(APixel[0] * 65535u / 255u) << 48; break;
    case ifA8Gray8:
      AGray = std::uint64_t(APixel[0] * 65535u / 255u) << 48;
      AAlpha = static_cast<std::uint16_t>(APixel[1] * 65535u / 255u);
      break;
    case ifGray16: AGray = std::uint64_t(Load<std::uint16_t>(APixel)) << 48; break;
    case ifA16Gray16:
      AGray = std::uint64_t(Load<std::uint16_t>(APixel)) << 48;
      AAlpha = Load<std::uint16_t>(APixel + 2);
      break;
    case ifGray32: AGray = std::uint64_t(Load<std::uint32_t>(APixel)) << 32; break;
    case ifGray64: AGray = Load<std::uint64_t>(APixel); break;
    default: AGray = 0; break;
  }
}

void WriteGray16(std::uint8_t* APixel, const TImageFormatDesc* ADesc, std::uint64_t AGray, std::uint16_t AAlpha) {
  // Takes the same left-aligned form and keeps as many top bits as the format stores.
  const std::uint32_t g16 = static_cast<std::uint32_t>(AGray >> 48);
  switch (ADesc->Format) {
    case ifGray8: APixel[0] = static_cast<std::uint8_t>(g16 * 255 / 65535); break;
    case ifA8Gray8:
      APixel[0] = static_cast<std::uint8_t>(g16 * 255 / 65535);
      APixel[1] = static_cast<std::uint8_t>(AAlpha * 255u / 65535u);
      break;
    case ifGray16: Store<std::uint16_t>(APixel, static_cast<std::uint16_t>(g16)); break;
    case ifA16Gray16:
      Store<std::uint16_t>(APixel, static_cast<std::uint16_t>(g16));
      Store<std::uint16_t>(APixel + 2, AAlpha);
      break;
    case ifGray32: Store<std::uint32_t>(APixel, static_cast<std::uint32_t>(AGray >> 32)); break;
    case ifGray64: Store<std::uint64_t>(APixel, AGray); break;
    default: break;
  }
}

TColorFPRec ReadFloats(const std::uint8_t* APixel, const TImageFormatDesc* ADesc) {
  TColorFPRec f;
  switch (ADesc->Format) {
    case ifR32F: f = TColorFPRec(0, 0, Load<float>(APixel), 1.0f); break;
    case ifR16F: f = TColorFPRec(0, 0, HalfToSingle(Load<std::uint16_t>(APixel)), 1.0f); break;
    case ifA32R32G32B32F:
    case ifA32B32G32R32F:
      for (int i = 0; i < 4; ++i) f.Channels[i] = Load<float>(APixel + 4 * i);
      break;
    case ifA16R16G16B16F:
    case ifA16B16G16R16F:
      for (int i = 0; i < 4; ++i) f.Channels[i] = HalfToSingle(Load<std::uint16_t>(APixel + 2 * i));
      break;
    default: break;
  }
  // Formats without alpha read as alpha 1; R32F and R16F put their one value in R.
  if (!ADesc->HasAlphaChannel) f.A = 1.0f;
  if (ADesc->IsRBSwapped) std::swap(f.R, f.B);
  return f;
}

void WriteFloats(std::uint8_t* APixel, const TImageFormatDesc* ADesc, const TColorFPRec& AColor) {
  TColorFPRec f = AColor;
  if (ADesc->IsRBSwapped) std::swap(f.R, f.B);
  switch (ADesc->Format) {
    case ifR32F: Store<float>(APixel, f.R); break;
    case ifR16F: Store<std::uint16_t>(APixel, SingleToHalf(f.R)); break;
    case ifA32R32G32B32F:
    case ifA32B32G32R32F:
      for (int i = 0; i < 4; ++i) Store<float>(APixel + 4 * i, f.Channels[i]);
      break;
    case ifA16R16G16B16F:
    case ifA16B16G16R16F:
      for (int i = 0; i < 4; ++i) Store<std::uint16_t>(APixel + 2 * i, SingleToHalf(f.Channels[i]));
      break;
    default: break;
  }
}

}  // namespace detail

// --- public routines ---------------------------------------------------------------------

const TImageFormatDesc* FindFormatDesc(TImageFormat AFormat) {
  // Out-of-range ids give null instead of indexing past the table.
  if (AFormat < 0 || AFormat > ImageFormatHighId) return nullptr;
  return Tables().ById[static_cast<std::size_t>(AFormat)];
}

bool IsFormatKnown(TImageFormat AFormat) { return FindFormatDesc(AFormat) != nullptr; }

bool LookupFormatDesc(TImageFormat AFormat, TImageFormatDesc& ADesc) {
  const TImageFormatDesc* d = FindFormatDesc(AFormat);
  // When the id is unknown, ADesc is reset to an empty description rather than left as it was.
  ADesc = d ? *d : TImageFormatDesc();
  return d != nullptr;
}

std::string FormatDisplayName(TImageFormat AFormat) {
  const TImageFormatDesc* d = FindFormatDesc(AFormat);
  return d ? d->Name : UnknownFormatName;
}

const TPackedChannelLayout* PackedLayoutOf(TImageFormat AFormat) {
  const TImageFormatDesc* d = FindFormatDesc(AFormat);
  return d ? d->PackedLayout : nullptr;
}

void ClearImageRecord(TImageData& AImage) { AImage = TImageData(); }

bool IsImageValid(const TImageData& AImage) {
  const TImageFormatDesc* d = FindFormatDesc(AImage.Format);
  // Block-compressed formats pass here too, since they have a PixelsSize function.
  if (!d || !d->PixelsSize) return false;
  // A record of no pixels or without its block describes nothing a routine could touch.
  if (AImage.Width <= 0 || AImage.Height <= 0 || !AImage.Bits) return false;
  // Size must equal exactly what the format needs for these dimensions; a record whose Size
  // disagrees counts as invalid.
  return d->PixelsSize(AImage.Format, AImage.Width, AImage.Height) == AImage.Size;
}

bool AllocateImage(std::int32_t AWidth, std::int32_t AHeight, TImageFormat AFormat, TImageData& AImage) {
  rtl::Assert(AWidth > 0 && AHeight > 0 && IsFormatKnown(AFormat), ModuleName, __LINE__);
  try {
    // The old blocks of AImage are released first, even when the allocation below then fails.
    ReleaseImage(AImage);
    if (AFormat == ifDefault) AFormat = ifA8R8G8B8;
    const TImageFormatDesc* d = FindFormatDesc(AFormat);
    std::int32_t w = AWidth, h = AHeight;
    // Block-compressed formats may round w and h up to whole blocks; plain formats leave them as
    // they are.
    d->CheckDimensions(AFormat, w, h);
    const std::int64_t size = d->PixelsSize(AFormat, w, h);
    if (size > MaxImageBytes) throw EImagingError("Image too large");
    // A zero size leaves an empty record and returns false instead of throwing.
    if (size == 0) {
      ClearImageRecord(AImage);
      return false;
    }
    TImageData result;
    result.Width = w;
    result.Height = h;
    result.Format = AFormat;
    result.Size = static_cast<std::int32_t>(size);
    // TrueWidth and TrueHeight are set only when rounding changed a dimension, so otherwise they
    // stay 0.
    if (w != AWidth || h != AHeight) {
      result.TrueWidth = AWidth;
      result.TrueHeight = AHeight;
    }
    result.Bits = detail::AllocZeroed(size);
    if (d->PaletteEntries > 0) {
      try {
        result.Palette = static_cast<TColor32Rec*>(detail::AllocZeroed(std::int64_t(d->PaletteEntries) * 4));
      } catch (...) {
        std::free(result.Bits);
        throw;
      }
    }
    // result is stored only once both blocks exist, so a failure leaves AImage as the empty record
    // ReleaseImage made.
    AImage = result;
    return IsImageValid(AImage);
  } catch (const std::exception& e) {
    // RaiseImaging always throws, so this path returns no value.
    detail::RaiseImaging(rtl::Format("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                                     {AWidth, AHeight, FormatDisplayName(AFormat)}),
                         &e);
  }
}

void ImageTrueSize(const TImageData& AImage, std::int32_t& AWidth, std::int32_t& AHeight) {
  // The true size is used only when both values are set and neither exceeds the stored dimensions;
  // otherwise Width and Height are returned.
  const bool rounded = AImage.TrueWidth > 0 && AImage.TrueHeight > 0 && AImage.TrueWidth <= AImage.Width &&
                       AImage.TrueHeight <= AImage.Height;
  AWidth = rounded ? AImage.TrueWidth : AImage.Width;
  AHeight = rounded ? AImage.TrueHeight : AImage.Height;
}

void ReleaseImage(TImageData& AImage) {
  // Blocks are freed only for a valid record; the record is cleared in either case.
  if (IsImageValid(AImage)) {
    std::free(AImage.Bits);
    std::free(AImage.Palette);
  }
  ClearImageRecord(AImage);
}

void ReleaseImageArray(TDynImageDataArray& AImages) {
  for (TImageData& image : AImages) ReleaseImage(image);
  AImages.clear();
}

bool AreImagesValid(const TDynImageDataArray& AImages) {
  // An empty array counts as invalid.
  if (AImages.empty()) return false;
  for (const TImageData& image : AImages)
    if (!IsImageValid(image)) return false;
  return true;
}

bool DuplicateImage(const TImageData& ASource, TImageData& ADest) {
  if (!IsImageValid(ASource)) return false;
  try {
    // A destination sharing the source's pixel block is only cleared, because freeing it would
    // free the source's pixels too.
    if (IsImageValid(ADest) && ADest.Bits != ASource.Bits)
      ReleaseImage(ADest);
    else
      ClearImageRecord(ADest);
    const TImageFormatDesc* d = FindFormatDesc(ASource.Format);
    // The copy takes dimensions, format, size and true size from the source, then gets blocks of
    // its own.
    TImageData result = ASource;
    result.Palette = nullptr;
    result.Bits = detail::AllocZeroed(ASource.Size);
    std::memcpy(result.Bits, ASource.Bits, static_cast<std::size_t>(ASource.Size));
    if (d->PaletteEntries > 0) {
      // If this calloc returns null, the copy is left without a palette; no exception is raised.
      result.Palette = static_cast<TColor32Rec*>(std::calloc(static_cast<std::size_t>(d->PaletteEntries), 4));
      if (ASource.Palette && result.Palette)
        std::memcpy(result.Palette, ASource.Palette, static_cast<std::size_t>(d->PaletteEntries) * 4);
    }
    ADest = result;
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while cloning image. %s", {DescribeImage(ASource)}), &e);
  }
}

std::string DescribeImage(const TImageData& AImage) {
  if (!IsImageValid(AImage))
    return rtl::Format("Access violation encountered when getting info on image at address %p.",
                       {static_cast<const void*>(&AImage)});
  // Sizes over 8192 bytes are shown in KiB: 10240 bytes print as 10 KiB.
  const bool kib = AImage.Size > 8192;
  const double size = kib ? AImage.Size / 1024.0 : double(AImage.Size);
  return rtl::Format(
      "Image @%p info: Width = %dpx, Height = %dpx, Format = %s, Size = %.0n %s, Bits @%p, Palette @%p.",
      {static_cast<const void*>(&AImage), AImage.Width, AImage.Height, FormatDisplayName(AImage.Format), size,
       kib ? "KiB" : "B", static_cast<const void*>(AImage.Bits), static_cast<const void*>(AImage.Palette)});
}

// These dispatch through the row's function pointers, so the description must belong to a format
// that set them.
TColor32Rec ReadPixel32(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette) {
  return ADesc->ReadPixel32(APixel, ADesc, APalette);
}
void WritePixel32(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette, TColor32Rec AColor) {
  ADesc->WritePixel32(APixel, ADesc, APalette, AColor);
}
TColorFPRec ReadPixelFloat(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette) {
  return ADesc->ReadPixelFloat(APixel, ADesc, APalette);
}
void WritePixelFloat(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette,
                     const TColorFPRec& AColor) {
  ADesc->WritePixelFloat(APixel, ADesc, APalette, AColor);
}

std::int32_t NearestPaletteIndex(const TColor32Rec* APalette, std::int32_t ACount, TColor32Rec AColor) {
  if (!APalette || ACount <= 0) return -1;
  // An exact match of the whole 32-bit value wins first.
  for (std::int32_t i = 0; i < ACount; ++i)
    if (APalette[i].Color == AColor.Color) return i;
  // Otherwise the entry with the least sum of absolute channel differences, alpha included, is
  // chosen; 1020 is 4 x 255, and only a strictly smaller distance is taken, so ties keep the lower
  // index. Example: for opaque (200, 200, 200) in an opaque black and white palette, white is 165
  // away and black 600, giving the white entry.
  std::int32_t best = 1020, index = -1;
  for (std::int32_t i = 0; i < ACount; ++i) {
    const TColor32Rec& e = APalette[i];
    const std::int32_t d = std::abs(e.R - AColor.R) + std::abs(e.G - AColor.G) + std::abs(e.B - AColor.B) +
                           std::abs(e.A - AColor.A);
    if (d < best) {
      best = d;
      index = i;
    }
  }
  return index;
}

// --- half precision ----------------------------------------------------------------------

float HalfToSingle(std::uint16_t AHalf) {
  // A half has 1 sign bit, 5 exponent bits biased by 15 and 10 mantissa bits; single precision
  // biases by 127, hence the 112 added below.
  const std::uint32_t sign = std::uint32_t(AHalf >> 15) << 31;
  std::int32_t exponent = (AHalf >> 10) & 0x1F;
  std::uint32_t mantissa = AHalf & 0x3FF;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // A subnormal half is normalised by shifting until the hidden bit 0x400 appears, lowering
      // the exponent once per shift. Example 0x0001: ten shifts, exponent -9 after the increment,
      // float exponent 103, which is 2 to the power -24.
      while (!(mantissa & 0x400)) {
        mantissa <<= 1;
        --exponent;
      }
      ++exponent;
      mantissa &= ~0x400u;
      bits = sign | std::uint32_t(exponent + 112) << 23 | mantissa << 13;
    }
  } else if (exponent == 31) {
    // Infinity and NaN keep their mantissa, so a NaN stays a NaN.
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    // Example 0x3C00: exponent 15 becomes 127 with mantissa 0, which is 1.0f.
    bits = sign | std::uint32_t(exponent + 112) << 23 | mantissa << 13;
  }
  float result;
  std::memcpy(&result, &bits, 4);
  return result;
}

std::uint16_t SingleToHalf(float AValue) {
  std::uint32_t bits;
  std::memcpy(&bits, &AValue, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  // e is the float exponent rebased to the half bias; 1.0f has 127, so e = 15 and the normal path
  // gives 0x3C00.
  const std::int32_t e = std::int32_t((bits >> 23) & 0xFF) - 112;
  std::uint32_t mantissa = bits & 0x7FFFFF;
  // Zero and magnitudes below the smallest half subnormal give 0.
  if ((bits & 0x7FFFFFFF) == 0 || e < -10) return 0;
  if (e <= 0) {
    // For e from -10 to 0 the value becomes a subnormal: the hidden bit is restored, the mantissa
    // shifted right by 1 - e and rounded at bit 12.
    mantissa = (mantissa | 0x800000) >> (1 - e);
    if (mantissa & 0x1000) mantissa += 0x2000;
    return static_cast<std::uint16_t>(sign | mantissa >> 13);
  }
  // e = 143 is float exponent 255, infinity or NaN; a NaN whose kept bits are all zero gets
  // mantissa 1, so it does not turn into infinity.
  if (e == 143) {
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00);
    mantissa >>= 13;
    return static_cast<std::uint16_t>(sign | 0x7C00 | mantissa | (mantissa == 0 ? 1 : 0));
  }
  // Adding 0x1000 rounds at the half's last bit; a carry out of the mantissa runs into the
  // exponent field through the addition, which stays in range for e up to 29.
  if (e <= 29) return static_cast<std::uint16_t>(sign + (std::uint32_t(e) << 10) + ((mantissa + 0x1000) >> 13));
  // e >= 30: the rounding may carry into an exponent that no longer fits.
  std::uint32_t exp = static_cast<std::uint32_t>(e);
  if (mantissa & 0x1000) {
    mantissa += 0x2000;
    if (mantissa & 0x800000) {
      mantissa = 0;
      ++exp;
    }
  }
  // Exponents past 30 saturate to infinity, with the sign kept.
  if (exp > 30) return static_cast<std::uint16_t>(sign | 0x7C00);
  return static_cast<std::uint16_t>(sign | exp << 10 | mantissa >> 13);
}

// --- format conversion -------------------------------------------------------------------

namespace {

enum class TKind { Indexed, Gray, Float, Channel };

// The first matching flag decides, so a format that carries several flags falls into exactly one
// kind.
TKind KindOf(const TImageFormatDesc* ADesc) {
  if (ADesc->IsIndexed) return TKind::Indexed;
  if (ADesc->HasGrayChannel) return TKind::Gray;
  if (ADesc->IsFloatingPoint) return TKind::Float;
  return TKind::Channel;
}

inline float ClampUnit(float AValue) {
  // NaN becomes 1 rather than 0.
  if (std::isnan(AValue)) return 1.0f;
  return std::clamp(AValue, 0.0f, 1.0f);
}

void ConvertPixels(const TImageData& AImage, const TImageFormatDesc* ASrc, const TImageFormatDesc* ADst,
                   std::uint8_t* ADstBits, TColor32Rec* ADstPalette) {
  const std::int64_t count = std::int64_t(AImage.Width) * AImage.Height;
  const auto* src = static_cast<const std::uint8_t*>(AImage.Bits);
  const std::int64_t sb = ASrc->BytesPerPixel, db = ADst->BytesPerPixel;
  const TKind from = KindOf(ASrc), to = KindOf(ADst);
  const TColor32Rec* pal = AImage.Palette;
  auto gray8Of = [](std::uint8_t AR, std::uint8_t AG, std::uint8_t AB) {
    return ClampByte(GrayConstR * AR + GrayConstG * AG + GrayConstB * AB);
  };

  // Conversions to an indexed format from channel or float formats build their palette by
  // median-cut quantization, with all four stages in one call (15 = clear, histogram, build
  // palette, map) and the low byte of the colour-reduction option as channel mask.
  if (to == TKind::Indexed && from != TKind::Indexed && from != TKind::Gray) {
    QuantizeMedianCut(count, src, ADstBits, ASrc, ADst, ADst->PaletteEntries,
                      static_cast<std::uint8_t>(ReadOption(ImagingColorReductionMask) & 0xFF), ADstPalette, 15);
    return;
  }

  // Every other conversion goes pixel by pixel: fast paths copy bytes for common 8-bit layouts,
  // and the rest pass through the 16-bit wide colour, the left-aligned gray word or floats.
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint8_t* s = src + i * sb;
    std::uint8_t* d = ADstBits + i * db;
    switch (from) {
      case TKind::Channel:
        if (to == TKind::Channel) {
          // R8G8B8 into a 4-byte format copies B, G and R; A8R8G8B8 gets alpha 255, while X8R8G8B8
          // keeps its zeroed padding.
          if (sb == 3 && db == 4) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
            if (ADst->HasAlphaChannel) d[3] = 255;
          } else if (sb == 4 && db == 3) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
          } else {
            detail::WriteChannels16(d, ADst, detail::ReadChannels16(s, ASrc));
          }
        } else if (to == TKind::Gray) {
          if ((sb == 3 || sb == 4) && ADst->Format == ifGray8 && !ASrc->UsesPackedLayout) {
            // s[2], s[1] and s[0] are the source's R, G and B.
            d[0] = gray8Of(s[2], s[1], s[0]);
          } else {
            const TColorWideRec w = detail::ReadChannels16(s, ASrc);
            // The weighted sum is rounded and clamped; alpha passes on to formats that store it.
            const std::uint16_t g = ClampWord(GrayConstR * w.R + GrayConstG * w.G + GrayConstB * w.B);
            detail::WriteGray16(d, ADst, std::uint64_t(g) << 48, w.A);
          }
        } else {  // Float
          const TColorWideRec w = detail::ReadChannels16(s, ASrc);
          TColorFPRec f;
          for (int c = 0; c < 4; ++c) f.Channels[c] = w.Channels[c] * OneDiv16Bit;
          detail::WriteFloats(d, ADst, f);
        }
        break;
      case TKind::Gray: {
        if (to == TKind::Indexed) {
          if (ASrc->Format == ifGray8 && ADst->Format == ifIndex8) {
            d[0] = s[0];
          } else {
            std::uint64_t g;
            std::uint16_t a;
            detail::ReadGray16(s, ASrc, g, a);
            int bits = 0;
            while ((1 << (bits + 1)) <= ADst->PaletteEntries) ++bits;
            WriteIndex(d, ADst, static_cast<std::int32_t>((g >> 48) >> (16 - bits)));
          }
          break;
        }
        if (to == TKind::Gray && ASrc->Format == ifGray8 && ADst->Format == ifGray16) {
          // Widens by a shift, so 255 becomes 65280, not 65535.
          Store<std::uint16_t>(d, static_cast<std::uint16_t>(s[0] << 8));
          break;
        }
        if (to == TKind::Gray && ASrc->Format == ifGray16 && ADst->Format == ifGray8) {
          // Narrowing keeps the high byte.
          d[0] = static_cast<std::uint8_t>(Load<std::uint16_t>(s) >> 8);
          break;
        }
        if (to == TKind::Channel && ASrc->Format == ifGray8 && (db == 3 || db == 4) && !ADst->UsesPackedLayout) {
          d[0] = d[1] = d[2] = s[0];
          if (ADst->HasAlphaChannel) d[3] = 255;
          break;
        }
        std::uint64_t g;
        std::uint16_t a;
        detail::ReadGray16(s, ASrc, g, a);
        const std::uint16_t g16 = static_cast<std::uint16_t>(g >> 48);
        if (to == TKind::Gray) {
          detail::WriteGray16(d, ADst, g, a);
        } else if (to == TKind::Channel) {
          TColorWideRec w;
          w.R = w.G = w.B = g16;
          w.A = a;
          detail::WriteChannels16(d, ADst, w);
        } else {
          const float gf = g16 * OneDiv16Bit;
          detail::WriteFloats(d, ADst, TColorFPRec(gf, gf, gf, a * OneDiv16Bit));
        }
        break;
      }
      case TKind::Float: {
        const TColorFPRec f = detail::ReadFloats(s, ASrc);
        if (to == TKind::Float) {
          detail::WriteFloats(d, ADst, f);
        } else if (to == TKind::Channel) {
          TColorWideRec w;
          // Floats are clamped to 0..1 before scaling, so out-of-range and NaN values cannot wrap.
          for (int c = 0; c < 4; ++c) w.Channels[c] = ClampWord(ClampUnit(f.Channels[c]) * 65535.0f);
          detail::WriteChannels16(d, ADst, w);
        } else {
          const float r = ClampUnit(f.R), g = ClampUnit(f.G), b = ClampUnit(f.B), a = ClampUnit(f.A);
          const std::uint16_t a16 = ClampWord(a * 65535.0f);
          const std::uint16_t g16 = ClampWord((GrayConstR * r + GrayConstG * g + GrayConstB * b) * 65535.0f);
          detail::WriteGray16(d, ADst, std::uint64_t(g16) << 48, a16);
        }
        break;
      }
      case TKind::Indexed: {
        // Without a palette every index reads as an all-zero colour.
        const TColor32Rec e = pal ? pal[s[0]] : TColor32Rec();
        if (to == TKind::Channel) {
          if (ADst->Format == ifR8G8B8 || ADst->Format == ifA8R8G8B8) {
            d[0] = e.B, d[1] = e.G, d[2] = e.R;
            if (ADst->Format == ifA8R8G8B8) d[3] = e.A;
          } else {
            TColorWideRec w;
            // Palette channels widen by a shift, 255 becoming 65280.
            for (int c = 0; c < 4; ++c) w.Channels[c] = static_cast<std::uint16_t>(e.Channels[c] << 8);
            detail::WriteChannels16(d, ADst, w);
          }
        } else if (to == TKind::Gray) {
          const std::uint8_t g8 = gray8Of(e.R, e.G, e.B);
          if (ADst->Format == ifGray8)
            d[0] = g8;
          else
            detail::WriteGray16(d, ADst, std::uint64_t(g8 * 65535u / 255u) << 48,
                                static_cast<std::uint16_t>(e.A << 8));
        } else if (to == TKind::Float) {
          TColorFPRec f;
          for (int c = 0; c < 4; ++c) f.Channels[c] = e.Channels[c] * OneDiv8Bit;
          detail::WriteFloats(d, ADst, f);
        } else {
          // Indexed to indexed copies the index byte; the palette entries are copied after the
          // loop.
          d[0] = s[0];
        }
        break;
      }
    }
  }
  if (to == TKind::Gray || from == TKind::Gray) {
    // Only a gray source reaches here with an indexed target; entry i becomes opaque gray i, which
    // matches the indices the gray paths wrote.
    if (to == TKind::Indexed && ADstPalette)
      for (int i = 0; i < ADst->PaletteEntries; ++i)
        ADstPalette[i] = TColor32Rec::Make(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                           static_cast<std::uint8_t>(i), 255);
  }
  // Copies as many entries as both formats hold.
  if (from == TKind::Indexed && to == TKind::Indexed && ADstPalette && pal)
    std::memcpy(ADstPalette, pal, static_cast<std::size_t>(std::min(ASrc->PaletteEntries, ADst->PaletteEntries)) * 4);
}

}  // namespace

bool ChangeImageFormat(TImageData& AImage, TImageFormat AFormat) {
  rtl::Assert(IsFormatKnown(AFormat), ModuleName, __LINE__);
  if (!IsImageValid(AImage)) return false;
  if (AFormat == ifDefault) AFormat = ifA8R8G8B8;
  const TImageFormatDesc* src = FindFormatDesc(AImage.Format);
  const TImageFormatDesc* dst = FindFormatDesc(AFormat);
  // Equal descriptions (ifDefault and ifA8R8G8B8 share one) leave nothing to do.
  if (src == dst) return true;
  try {
    // Formats that name each other as R/B swap differ only in channel order, so the bytes are
    // exchanged in place and no new block is allocated.
    if (src->RBSwapFormat == AFormat && dst->RBSwapFormat == AImage.Format) {
      ExchangeChannels(AImage, ChannelRed, ChannelBlue);
      AImage.Format = AFormat;
      return true;
    }
    if (src->IsSpecial || dst->IsSpecial) {
      ConvertBlockFormat(AImage, src, dst);
      return true;
    }
    // Uses the plain pixel count, since block-compressed formats took the branch above.
    const std::int64_t size = std::int64_t(AImage.Width) * AImage.Height * dst->BytesPerPixel;
    // The new blocks are held by unique_ptr until the conversion finishes, so an exception frees
    // them and leaves AImage untouched.
    std::unique_ptr<void, decltype(&std::free)> bits(detail::AllocZeroed(size), &std::free);
    std::unique_ptr<void, decltype(&std::free)> palette(nullptr, &std::free);
    if (dst->PaletteEntries > 0) palette.reset(detail::AllocZeroed(std::int64_t(dst->PaletteEntries) * 4));
    ConvertPixels(AImage, src, dst, static_cast<std::uint8_t*>(bits.get()),
                  static_cast<TColor32Rec*>(palette.get()));
    // Only after success are the old blocks freed and replaced by the new ones.
    std::free(AImage.Bits);
    std::free(AImage.Palette);
    AImage.Bits = bits.release();
    AImage.Palette = static_cast<TColor32Rec*>(palette.release());
    AImage.Format = AFormat;
    AImage.Size = static_cast<std::int32_t>(size);
    return true;
  } catch (const std::exception& e) {
    detail::RaiseImaging(rtl::Format("Error while converting image to format \"%s\". %s",
                                     {FormatDisplayName(AFormat), DescribeImage(AImage)}),
                         &e);
  }
}

}  // namespace Norvale
