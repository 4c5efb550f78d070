/*
 * Decodes and encodes 4×4 block images (DXT1, DXT3, DXT5, ATI1N, ATI2N, BTC) to and from plain
 * rows of 8-bit gray or BGRA texels, and converts an image between a block format and another
 * format. ConvertBlockFormat drives the path. A block source is decoded into a plain image of its
 * padded size, then either re-encoded or cropped to its true size and converted. A plain source is
 * converted, stretched to whole blocks and encoded. The encoders choose the farthest texel pair as
 * colour endpoints and the block's maximum and minimum as alpha endpoints, and each texel takes
 * its nearest palette entry.
 */
#include "Norvale.Imaging.Compression.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Norvale.Imaging.h"
#include "Norvale.Imaging.Operations.h"

namespace Norvale {

namespace {

// Channels are widened to int so palette arithmetic has room beyond a byte; alpha defaults to
// opaque.
struct TRGBA {
  int R = 0, G = 0, B = 0, A = 255;
};

// Bytes per 4×4 block; zero marks a format these routines do not handle, and DecodeBlocks and
// EncodeBlocks then do nothing.
std::int64_t BlockBytes(TImageFormat AFormat) {
  switch (AFormat) {
    case ifDXT1:
    case ifATI1N: return 8;
    case ifDXT3:
    case ifDXT5:
    case ifATI2N: return 16;
    case ifBTC: return 4;
    default: return 0;
  }
}

// Little-endian reads and writes, whatever the host byte order.
inline std::uint16_t Load16(const std::uint8_t* AP) { return static_cast<std::uint16_t>(AP[0] | AP[1] << 8); }
inline std::uint32_t Load32(const std::uint8_t* AP) {
  return std::uint32_t(AP[0]) | std::uint32_t(AP[1]) << 8 | std::uint32_t(AP[2]) << 16 | std::uint32_t(AP[3]) << 24;
}
inline void Store16(std::uint8_t* AP, std::uint32_t AV) {
  AP[0] = static_cast<std::uint8_t>(AV);
  AP[1] = static_cast<std::uint8_t>(AV >> 8);
}
inline void Store32(std::uint8_t* AP, std::uint32_t AV) {
  for (int i = 0; i < 4; ++i) AP[i] = static_cast<std::uint8_t>(AV >> (8 * i));
}

// Scales each 5- or 6-bit field to 0..255 by integer ratio, so 31 gives 255 and 16 gives 131.
TRGBA Expand565(std::uint16_t AC) {
  TRGBA c;
  c.R = ((AC >> 11) & 31) * 255 / 31;
  c.G = ((AC >> 5) & 63) * 255 / 63;
  c.B = (AC & 31) * 255 / 31;
  return c;
}

// The four colours of a colour block.
void ColourPalette(std::uint16_t AC0, std::uint16_t AC1, bool AThreeColour, TRGBA AColours[4]) {
  // In four-colour mode entries 2 and 3 lie one and two thirds of the way between the endpoints,
  // rounded; in three-colour mode entry 2 is the midpoint and entry 3 carries alpha 0 for
  // transparent texels.
  const TRGBA c0 = Expand565(AC0), c1 = Expand565(AC1);
  AColours[0] = c0;
  AColours[1] = c1;
  if (!AThreeColour) {
    AColours[2] = {(2 * c0.R + c1.R + 1) / 3, (2 * c0.G + c1.G + 1) / 3, (2 * c0.B + c1.B + 1) / 3, 255};
    AColours[3] = {(c0.R + 2 * c1.R + 1) / 3, (c0.G + 2 * c1.G + 1) / 3, (c0.B + 2 * c1.B + 1) / 3, 255};
  } else {
    AColours[2] = {(c0.R + c1.R) >> 1, (c0.G + c1.G) >> 1, (c0.B + c1.B) >> 1, 255};
    AColours[3] = {(c0.R + 2 * c1.R + 1) / 3, (c0.G + 2 * c1.G + 1) / 3, (c0.B + 2 * c1.B + 1) / 3, 0};
  }
}

void DecodeColourBlock(const std::uint8_t* ABlock, bool ADXT1, TRGBA ATexels[16]) {
  const std::uint16_t c0 = Load16(ABlock), c1 = Load16(ABlock + 2);
  const std::uint32_t mask = Load32(ABlock + 4);
  TRGBA colours[4];
  // Only DXT1 honours the c0 <= c1 three-colour mode; the colour half of DXT3 and DXT5 is always
  // read as four colours. Each texel takes two mask bits, texel 0 lowest.
  ColourPalette(c0, c1, ADXT1 && c0 <= c1, colours);
  for (int k = 0; k < 16; ++k) ATexels[k] = colours[(mask >> (2 * k)) & 3];
}

void AlphaValues(int AA0, int AA1, int AValues[8]) {
  AValues[0] = AA0;
  AValues[1] = AA1;
  // With a0 > a1 six values interpolate in sevenths, e.g. 255 and 0 give 219 at index 2 and 36 at
  // index 7; otherwise four interpolate in fifths and indices 6 and 7 are fixed at 0 and 255.
  if (AA0 > AA1) {
    for (int k = 2; k < 8; ++k) AValues[k] = ((8 - k) * AA0 + (k - 1) * AA1 + 3) / 7;
  } else {
    AValues[2] = (4 * AA0 + AA1 + 2) / 5;
    AValues[3] = (3 * AA0 + 2 * AA1 + 2) / 5;
    AValues[4] = (2 * AA0 + 3 * AA1 + 2) / 5;
    AValues[5] = (AA0 + 4 * AA1 + 2) / 5;
    AValues[6] = 0;
    AValues[7] = 255;
  }
}

void DecodeAlphaBlock(const std::uint8_t* ABlock, int AOut[16]) {
  int values[8];
  AlphaValues(ABlock[0], ABlock[1], values);
  // The 48 index bits are read as two 24-bit groups of three bytes, eight texels each at three
  // bits per texel.
  for (int g = 0; g < 2; ++g) {
    const std::uint8_t* p = ABlock + 2 + 3 * g;
    const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
    for (int j = 0; j < 8; ++j) AOut[g * 8 + j] = values[(bits >> (3 * j)) & 7];
  }
}

void EncodeAlphaBlock(const int AValuesIn[16], std::uint8_t* ABlock) {
  // Endpoints are the maximum and minimum, so a0 >= a1; in a flat block every texel keeps index 0,
  // since only a strictly smaller difference replaces it, and the decoder maps index 0 to a0 in
  // either mode.
  int a0 = 0, a1 = 255;
  for (int k = 0; k < 16; ++k) {
    a0 = std::max(a0, AValuesIn[k]);
    a1 = std::min(a1, AValuesIn[k]);
  }
  int values[8];
  values[0] = a0;
  values[1] = a1;
  for (int k = 2; k < 8; ++k) values[k] = ((8 - k) * a0 + (k - 1) * a1 + 3) / 7;
  std::uint64_t bits = 0;
  for (int k = 0; k < 16; ++k) {
    int best = 0, bestDiff = 1 << 30;
    for (int v = 0; v < 8; ++v) {
      const int d = std::abs(values[v] - AValuesIn[k]);
      if (d < bestDiff) {
        bestDiff = d;
        best = v;
      }
    }
    bits |= std::uint64_t(best) << (3 * k);
  }
  ABlock[0] = static_cast<std::uint8_t>(a0);
  ABlock[1] = static_cast<std::uint8_t>(a1);
  // Sixteen 3-bit indices fill 48 bits, written as six little-endian bytes after the two
  // endpoints.
  for (int i = 0; i < 6; ++i) ABlock[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void EncodeColourBlock(const TRGBA ATexels[16], bool ADXT1, std::uint8_t* ABlock) {
  // Endpoints are the two texels farthest apart in RGB over all 120 pairs; alpha takes no part in
  // the choice.
  int bi = 0, bj = 1, best = -1;
  for (int i = 0; i < 16; ++i)
    for (int j = i + 1; j < 16; ++j) {
      const int dr = ATexels[i].R - ATexels[j].R, dg = ATexels[i].G - ATexels[j].G, db = ATexels[i].B - ATexels[j].B;
      const int d = dr * dr + dg * dg + db * db;
      if (d > best) {
        best = d;
        bi = i;
        bj = j;
      }
    }
  // Truncates to 5-6-5 bits, the reverse of Expand565 apart from rounding.
  auto to565 = [](const TRGBA& AC) {
    return static_cast<std::uint16_t>((AC.R >> 3) << 11 | (AC.G >> 2) << 5 | AC.B >> 3);
  };
  std::uint16_t c0 = to565(ATexels[bi]), c1 = to565(ATexels[bj]);
  bool transparent = false;
  // In DXT1 any texel with alpha below 128 switches the block to three-colour mode.
  if (ADXT1)
    for (int k = 0; k < 16; ++k)
      if (ATexels[k].A < 128) transparent = true;
  // Endpoint order tells the decoder the mode: c0 <= c1 for three colours with transparency, c0 >=
  // c1 for four.
  if (transparent ? c0 > c1 : c0 < c1) std::swap(c0, c1);
  TRGBA colours[4];
  ColourPalette(c0, c1, transparent, colours);
  const int count = transparent ? 3 : 4;
  std::uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) {
    int index = 0;
    // Transparent texels take index 3, the entry with alpha 0; the others take the nearest of the
    // first count entries by squared RGB distance.
    if (transparent && ATexels[k].A < 128) {
      index = 3;
    } else {
      int bestDist = 1 << 30;
      for (int c = 0; c < count; ++c) {
        const int dr = colours[c].R - ATexels[k].R, dg = colours[c].G - ATexels[k].G,
                  db = colours[c].B - ATexels[k].B;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDist) {
          bestDist = d;
          index = c;
        }
      }
    }
    mask |= std::uint32_t(index) << (2 * k);
  }
  Store16(ABlock, c0);
  Store16(ABlock + 2, c1);
  Store32(ABlock + 4, mask);
}

}  // namespace

namespace detail {

// Pads to whole blocks, then counts bytes: DXT1 and ATI1N spend 8 bytes per 16 texels, half a byte
// each, so 5×5 pads to 8×8 and needs 32 bytes.
std::int64_t BlockPixelsSize(TImageFormat AFormat, std::int32_t AWidth, std::int32_t AHeight) {
  std::int32_t w = AWidth, h = AHeight;
  BlockCheckDimensions(AFormat, w, h);
  const std::int64_t texels = std::int64_t(w) * h;
  switch (AFormat) {
    case ifDXT1:
    case ifATI1N: return texels / 2;
    case ifDXT3:
    case ifDXT5:
    case ifATI2N: return texels;
    case ifBTC: return texels / 4;
    default: return 0;
  }
}

void BlockCheckDimensions(TImageFormat, std::int32_t& AWidth, std::int32_t& AHeight) {
  auto up = [](std::int32_t AV) {
    // Rounds up to a multiple of four in 64-bit, e.g. 5 to 8 and 4 to 4, capped at the largest
    // multiple of four an int32 holds.
    const std::int64_t r = (std::int64_t(AV) + 3) / 4 * 4;
    return static_cast<std::int32_t>(std::min<std::int64_t>(r, 0x7FFFFFFC));
  };
  AWidth = up(AWidth);
  AHeight = up(AHeight);
}

}  // namespace detail

void DecodeBlocks(const TImageData& AImage, void* ATargetBits, TImageFormat AFormat) {
  const std::int64_t blockBytes = BlockBytes(AFormat);
  if (blockBytes == 0) return;
  // Dimensions are expected as multiples of four, as BlockCheckDimensions gives; only whole blocks
  // are written.
  const std::int32_t bw = AImage.Width / 4, bh = AImage.Height / 4;
  const auto* src = static_cast<const std::uint8_t*>(AImage.Bits);
  auto* dst = static_cast<std::uint8_t*>(ATargetBits);
  // ATI1N and BTC give one gray byte per texel, the others four bytes in B, G, R, A order.
  const bool gray = AFormat == ifATI1N || AFormat == ifBTC;
  const std::int64_t pitch = std::int64_t(AImage.Width) * (gray ? 1 : 4);
  TRGBA texels[16];
  int values[16], values2[16];
  for (std::int32_t by = 0; by < bh; ++by)
    for (std::int32_t bx = 0; bx < bw; ++bx) {
      // Blocks are stored row by row, left to right.
      const std::uint8_t* block = src + (std::int64_t(by) * bw + bx) * blockBytes;
      switch (AFormat) {
        case ifDXT1: DecodeColourBlock(block, true, texels); break;
        case ifDXT3:
          DecodeColourBlock(block + 8, false, texels);
          // DXT3 alpha is explicit: four bits per texel, one 16-bit word per block row, times 17
          // so 15 becomes 255.
          for (int k = 0; k < 16; ++k) texels[k].A = ((Load16(block + 2 * (k / 4)) >> (4 * (k % 4))) & 0xF) * 17;
          break;
        case ifDXT5:
          DecodeColourBlock(block + 8, false, texels);
          DecodeAlphaBlock(block, values);
          for (int k = 0; k < 16; ++k) texels[k].A = values[k];
          break;
        case ifATI1N: DecodeAlphaBlock(block, values); break;
        case ifATI2N:
          DecodeAlphaBlock(block, values);
          DecodeAlphaBlock(block + 8, values2);
          // ATI2N holds red and green as two alpha-style blocks; blue is 0 and alpha opaque.
          for (int k = 0; k < 16; ++k) texels[k] = {values[k], values2[k], 0, 255};
          break;
        case ifBTC: {
          const std::uint16_t mask = Load16(block + 2);
          // Byte 0 is the low level, byte 1 the high, and mask bit k picks high for texel k.
          for (int k = 0; k < 16; ++k) values[k] = (mask >> k) & 1 ? block[1] : block[0];
          break;
        }
        default: break;
      }
      for (int k = 0; k < 16; ++k) {
        // Texel k of a block sits at column k % 4 and row k / 4 within it.
        const std::int64_t x = std::int64_t(bx) * 4 + k % 4, y = std::int64_t(by) * 4 + k / 4;
        if (gray) {
          dst[y * pitch + x] = static_cast<std::uint8_t>(values[k]);
        } else {
          std::uint8_t* p = dst + y * pitch + x * 4;
          p[0] = static_cast<std::uint8_t>(texels[k].B);
          p[1] = static_cast<std::uint8_t>(texels[k].G);
          p[2] = static_cast<std::uint8_t>(texels[k].R);
          p[3] = static_cast<std::uint8_t>(texels[k].A);
        }
      }
    }
}

void EncodeBlocks(const void* ASourceBits, TImageData& AImage, TImageFormat AFormat) {
  const std::int64_t blockBytes = BlockBytes(AFormat);
  if (blockBytes == 0) return;
  const std::int32_t bw = AImage.Width / 4, bh = AImage.Height / 4;
  const auto* src = static_cast<const std::uint8_t*>(ASourceBits);
  auto* dst = static_cast<std::uint8_t*>(AImage.Bits);
  const bool gray = AFormat == ifATI1N || AFormat == ifBTC;
  const std::int64_t pitch = std::int64_t(AImage.Width) * (gray ? 1 : 4);
  TRGBA texels[16];
  int values[16];
  for (std::int32_t by = 0; by < bh; ++by)
    for (std::int32_t bx = 0; bx < bw; ++bx) {
      std::uint8_t* block = dst + (std::int64_t(by) * bw + bx) * blockBytes;
      for (int k = 0; k < 16; ++k) {
        const std::int64_t x = std::int64_t(bx) * 4 + k % 4, y = std::int64_t(by) * 4 + k / 4;
        if (gray) {
          values[k] = src[y * pitch + x];
        } else {
          const std::uint8_t* p = src + y * pitch + x * 4;
          texels[k] = {p[2], p[1], p[0], p[3]};
        }
      }
      switch (AFormat) {
        case ifDXT1: EncodeColourBlock(texels, true, block); break;
        case ifDXT3:
          // Keeps the top four bits of each alpha, two texels per byte with the even texel in the
          // low nibble, matching the decoder's order.
          for (int i = 0; i < 8; ++i)
            block[i] = static_cast<std::uint8_t>((texels[2 * i].A >> 4) | (texels[2 * i + 1].A & 0xF0));
          EncodeColourBlock(texels, false, block + 8);
          break;
        case ifDXT5:
          for (int k = 0; k < 16; ++k) values[k] = texels[k].A;
          EncodeAlphaBlock(values, block);
          EncodeColourBlock(texels, false, block + 8);
          break;
        case ifATI1N: EncodeAlphaBlock(values, block); break;
        case ifATI2N:
          for (int k = 0; k < 16; ++k) values[k] = texels[k].R;
          EncodeAlphaBlock(values, block);
          for (int k = 0; k < 16; ++k) values[k] = texels[k].G;
          EncodeAlphaBlock(values, block + 8);
          break;
        case ifBTC: {
          int sum = 0;
          for (int k = 0; k < 16; ++k) sum += values[k];
          // Splits at the floored mean; the minimum never exceeds it, so at least one texel is low
          // and the low divisor is never zero. E.g. eight 0s and eight 200s give mean 100, low 0,
          // high 200.
          const int mean = sum / 16;
          int high = 0, highCount = 0, low = 0;
          std::uint32_t mask = 0;
          for (int k = 0; k < 16; ++k)
            if (values[k] > mean) {
              mask |= 1u << k;
              high += values[k];
              ++highCount;
            } else {
              low += values[k];
            }
          // In a flat block no texel is above the mean, so high becomes 0 and the mask stays
          // empty.
          high = highCount ? high / highCount : 0;
          low = low / (16 - highCount);
          block[0] = static_cast<std::uint8_t>(std::clamp(low, 0, 255));
          block[1] = static_cast<std::uint8_t>(std::clamp(high, 0, 255));
          Store16(block + 2, mask);
          break;
        }
        default: break;
      }
    }
}

void ConvertBlockFormat(TImageData& AImage, const TImageFormatDesc* ASourceDesc, const TImageFormatDesc* ATargetDesc) {
  // Brings a plain image to the dimensions the block format needs (nearest pixel).
  auto fitToBlocks = [ATargetDesc](TImageData& APlain) {
    std::int32_t w = APlain.Width, h = APlain.Height;
    // The target format's own dimension rule sets the size; a differing image is stretched with
    // nearest pixel, not padded.
    ATargetDesc->CheckDimensions(ATargetDesc->Format, w, h);
    if (w != APlain.Width || h != APlain.Height) RescaleImage(APlain, w, h, NearestFilter);
  };
  auto encodeInto = [ATargetDesc](TImageData& APlain, TImageData& AResult) {
    detail::TScopedImage blocks;
    // The block image is allocated at the plain size, so fitToBlocks must have run first.
    AllocateImage(APlain.Width, APlain.Height, ATargetDesc->Format, blocks.Image);
    EncodeBlocks(APlain.Bits, blocks.Image, ATargetDesc->Format);
    AResult = blocks.Take();
  };

  if (ASourceDesc->IsSpecial) {
    std::int32_t trueWidth, trueHeight;
    // Read before the source is released below.
    ImageTrueSize(AImage, trueWidth, trueHeight);
    detail::TScopedImage plain;
    // Decoded at the padded block size into the source format's nearest plain format.
    AllocateImage(AImage.Width, AImage.Height, ASourceDesc->SpecialNearestFormat, plain.Image);
    DecodeBlocks(AImage, plain.Image.Bits, ASourceDesc->Format);
    ReleaseImage(AImage);
    if (ATargetDesc->IsSpecial) {
      // Converted only when the two formats' nearest plain formats differ.
      if (ATargetDesc->SpecialNearestFormat != plain.Image.Format)
        ChangeImageFormat(plain.Image, ATargetDesc->SpecialNearestFormat);
      fitToBlocks(plain.Image);
      encodeInto(plain.Image, AImage);
      // The same blocks: the padding stays padding.
      if (trueWidth < AImage.Width || trueHeight < AImage.Height) {
        AImage.TrueWidth = trueWidth;
        AImage.TrueHeight = trueHeight;
      }
    } else {
      // The texels that pad the last blocks are no part of the image.
      if (trueWidth < plain.Image.Width || trueHeight < plain.Image.Height) {
        // Copies the first trueWidth pixels of each of the first trueHeight rows; source rows lie
        // the padded width apart.
        detail::TScopedImage cropped;
        AllocateImage(trueWidth, trueHeight, plain.Image.Format, cropped.Image);
        const std::size_t bpp = static_cast<std::size_t>(FindFormatDesc(plain.Image.Format)->BytesPerPixel);
        const auto* from = static_cast<const std::uint8_t*>(plain.Image.Bits);
        auto* to = static_cast<std::uint8_t*>(cropped.Image.Bits);
        for (std::int32_t y = 0; y < trueHeight; ++y)
          std::memcpy(to + y * std::size_t(trueWidth) * bpp, from + y * std::size_t(plain.Image.Width) * bpp,
                      std::size_t(trueWidth) * bpp);
        ReleaseImage(plain.Image);
        plain.Image = cropped.Take();
      }
      // Converted after cropping, so padding texels are never converted.
      ChangeImageFormat(plain.Image, ATargetDesc->Format);
      AImage = plain.Take();
    }
    return;
  }
  // A plain source is encoded into a separate result because its own data is the encoder's input
  // until the blocks exist.
  ChangeImageFormat(AImage, ATargetDesc->SpecialNearestFormat);
  fitToBlocks(AImage);
  TImageData result;
  encodeInto(AImage, result);
  // The plain data is freed only after encoding; AImage then takes the block image.
  ReleaseImage(AImage);
  AImage = result;
}

}  // namespace Norvale
