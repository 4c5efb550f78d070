/*
 * Reads and writes Truevision TGA files that hold one image. DecodeImages parses the 18-byte
 * header and picks a pixel format. It reads any colour map and the first row of pixels before the
 * image is allocated, then fills the pixels from raw or run-length data, steps over any extension
 * area and footer, and turns the rows as the descriptor byte says. EncodeImages converts the image
 * to a format the class writes directly, then writes a header marked top-down, a 24-bit colour map
 * for indexed images, and either raw pixels or rows packed by EncodeTargaRLE. All RLE helpers
 * share one packet layout: a header byte whose top bit marks a run and whose low seven bits hold
 * the pixel count minus one.
 */
#include "Norvale.Imaging.Targa.h"

#include <algorithm>
#include <cstring>

#include "Norvale.Imaging.Operations.h"
#include "Norvale.Imaging.h"
#include "fmx/Bitmaps.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TTargaFileFormat, "Norvale.Imaging.Targa")

namespace {

// The header and footer have fixed sizes; an extension area is recognised by its first
// little-endian word holding ExtensionAreaSize itself.
constexpr int HeaderSize = 18;
constexpr int FooterSize = 26;
constexpr std::uint16_t ExtensionAreaSize = 495;
// Compared over 16 bytes at offset 8 of the footer, so the terminating zero of the literal plays
// no part.
constexpr const char* FooterSignature = "TRUEVISION-XFILE";

// Little-endian 16-bit value at AP; every multi-byte header field in a TGA file is stored this
// way.
inline std::uint16_t Word(const std::uint8_t* AP) { return static_cast<std::uint16_t>(AP[0] | AP[1] << 8); }

// Structural errors end the decode here with an exception rather than a false result.
[[noreturn]] void Damaged(const std::string& AWhat) { throw EImagingError("Damaged TGA file: " + AWhat); }

// Truncated data is tolerated: the image keeps the zeroed bytes of its freshly allocated block and
// only a warning is logged.
void ShortRead(std::int64_t AGot, std::int64_t AWanted, const char* AWhat) {
  rtl::Log.Warning(rtl::Format("TGA %s ends after %d of %d bytes; the rest stays zero",
                               {AWhat, static_cast<long long>(AGot), static_cast<long long>(AWanted)}));
}

// Maps a header depth to the format its pixels are stored in: 15 bits carry no alpha and 16 bits
// one attribute bit. Any other depth gives ifUnknown, so the caller can refuse it.
TImageFormat FormatOfDepth(int ADepth) {
  switch (ADepth) {
    case 8: return ifGray8;
    case 15: return ifX1R5G5B5;
    case 16: return ifA1R5G5B5;
    case 24: return ifR8G8B8;
    case 32: return ifA8R8G8B8;
    default: return ifUnknown;
  }
}

// The run-length data of an image of ATotal pixels, read from the position: what a valid file
// can take, never more than is there.
std::vector<std::uint8_t> ReadTargaRLE(TImageIO& AIO, std::int64_t ATotal, std::int64_t ABpp) {
  // One header byte per pixel is the most a valid file can take.
  const std::int64_t wanted = std::min(ATotal * ABpp + ATotal + 1, AIO.Remaining());
  // A negative remaining size gives an empty buffer rather than a negative allocation. Example: 4
  // x 2 pixels of 3 bytes ask for at most 8*3 + 8 + 1 = 33 bytes.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)));
  // A failed read, reported as a negative count, is treated as zero bytes.
  const std::int64_t got = wanted > 0 ? std::max<std::int64_t>(AIO.Read(buffer.data(), wanted), 0) : 0;
  // The buffer ends where the data did, so its size is exactly what the decoder may consume.
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

// True when the packets in ABuffer produce at least AWidth pixels.
bool TargaRLEHoldsFirstRow(const std::vector<std::uint8_t>& ABuffer, std::int64_t AWidth, std::int64_t ABpp) {
  const std::int64_t got = static_cast<std::int64_t>(ABuffer.size());
  std::int64_t produced = 0, src = 0;
  // Walks packet headers without writing anything, so a file whose first row is missing is refused
  // before the image is allocated.
  while (produced < AWidth) {
    if (src >= got) return false;
    const std::uint8_t header = ABuffer[static_cast<std::size_t>(src++)];
    // Header 0x83 is a run of 4 copies of one pixel; 0x03 is 4 raw pixels.
    const std::int64_t count = (header & 0x7F) + 1;
    if (header & 0x80) {
      if (src + ABpp > got) return false;
      src += ABpp;
      produced += count;
    } else {
      // A raw packet that is cut short counts only the whole pixels present, so a truncated first
      // row still fails the test.
      produced += std::min(count, (got - src) / ABpp);
      src += count * ABpp;
    }
  }
  return true;
}

// Decodes the packets in ABuffer into AImage, then moves the source back by the bytes not
// used, so that it stands right after them.
void DecodeTargaRLE(TImageIO& AIO, const std::vector<std::uint8_t>& ABuffer, TImageData& AImage, std::int64_t ABpp) {
  const std::int64_t total = std::int64_t(AImage.Width) * AImage.Height;
  const std::int64_t got = static_cast<std::int64_t>(ABuffer.size());
  auto* dst = static_cast<std::uint8_t*>(AImage.Bits);
  std::int64_t produced = 0, src = 0;
  bool shortData = false;
  // Decodes until every pixel is filled or the buffer runs out; running out sets shortData and
  // keeps the pixels written so far.
  while (produced < total) {
    if (src >= got) {
      shortData = true;
      break;
    }
    const std::uint8_t header = ABuffer[static_cast<std::size_t>(src++)];
    const std::int64_t count = (header & 0x7F) + 1;
    // A packet that would write past the last pixel is refused, not clipped, since it would run
    // beyond the image block.
    if (produced + count > total)
      Damaged(rtl::Format("an RLE packet of %d pixels runs past the image at pixel %d",
                          {static_cast<long long>(count), static_cast<long long>(produced)}));
    if (header & 0x80) {
      if (src + ABpp > got) {
        shortData = true;
        break;
      }
      // A run packet stores one pixel, which is copied count times.
      for (std::int64_t i = 0; i < count; ++i)
        std::memcpy(dst + (produced + i) * ABpp, ABuffer.data() + src, static_cast<std::size_t>(ABpp));
      src += ABpp;
    } else {
      const std::int64_t bytes = count * ABpp;
      if (src + bytes > got) {
        // Only whole pixels of a cut raw packet are copied, so no pixel is left half written.
        // Example: 7 bytes left at 3 bytes per pixel copy 6.
        const std::int64_t whole = (got - src) / ABpp * ABpp;
        std::memcpy(dst + produced * ABpp, ABuffer.data() + src, static_cast<std::size_t>(whole));
        src += whole;
        shortData = true;
        break;
      }
      std::memcpy(dst + produced * ABpp, ABuffer.data() + src, static_cast<std::size_t>(bytes));
      src += bytes;
    }
    produced += count;
  }
  if (shortData) ShortRead(src, got, "RLE data");
  // Seeking back over the unused bytes leaves the stream right after the pixel data, where the
  // extension and footer scan in DecodeImages begins.
  if (got > src) AIO.Seek(-(got - src), 1);
}

// Reverses the pixels of every row (rows stored right to left).
void MirrorRows(TImageData& AImage) {
  // Every format a TGA decode produces has at most 4 bytes per pixel, the size of the swap buffer
  // below.
  const std::size_t bpp = static_cast<std::size_t>(FindFormatDesc(AImage.Format)->BytesPerPixel);
  const std::size_t width = static_cast<std::size_t>(AImage.Width);
  auto* row = static_cast<std::uint8_t*>(AImage.Bits);
  std::uint8_t pixel[4];
  for (std::int32_t y = 0; y < AImage.Height; ++y, row += width * bpp)
    for (std::size_t l = 0, r = width - 1; l < r; ++l, --r) {
      std::memcpy(pixel, row + l * bpp, bpp);
      std::memcpy(row + l * bpp, row + r * bpp, bpp);
      std::memcpy(row + r * bpp, pixel, bpp);
    }
}

}  // namespace

TTargaFileFormat::TTargaFileFormat() {
  FName = "Truevision Targa Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  // The set lists the formats EncodeImages writes as they are; AdaptFormat maps every other format
  // onto one of these five.
  for (TImageFormat f : {ifIndex8, ifGray8, ifA1R5G5B5, ifR8G8B8, ifA8R8G8B8})
    FSupportedFormats.set(static_cast<std::size_t>(f));
  AddMasks("*.tga");
}

// FUseRLE is the option's storage; EncodeImages reads it when it picks the image type.
void TTargaFileFormat::BindOptions() { BindOption(ImagingTargaRLE, &FUseRLE); }

bool TTargaFileFormat::TestFormat(TImageIO& AIO) {
  std::uint8_t h[HeaderSize];
  const std::int64_t read = AIO.Read(h, HeaderSize);
  // Peeks: the bytes read are given back, so the stream stands where it was whatever the outcome.
  if (read > 0) AIO.Seek(-read, 1);
  if (read != HeaderSize) return false;
  const int type = h[2], depth = h[16], entry = h[7];
  // Accepts raw types 0 to 3 and RLE types 9 to 11, the listed depths and map entries of 0, 16, 24
  // or 32 bits. Only the header is checked, not the data behind it.
  return (type <= 3 || (type >= 9 && type <= 11)) &&
         (depth == 1 || depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32) &&
         (entry == 0 || entry == 16 || entry == 24 || entry == 32);
}

bool TTargaFileFormat::DecodeImages(TImageIO& AIO, TDynImageDataArray& AImages, bool) {
  // The array always holds one image; the level flag is ignored because TGA has no levels.
  AImages.resize(1);
  TImageData& image = AImages[0];
  std::uint8_t h[HeaderSize];
  if (AIO.Read(h, HeaderSize) != HeaderSize) Damaged("the header is truncated");
  const int idLength = h[0], mapType = h[1], type = h[2], mapEntry = h[7], depth = h[16], descriptor = h[17];
  // Header layout: ID length at 0, map type at 1, image type at 2, first map entry at 3, map
  // length at 5, entry bits at 7, width at 12, height at 14, depth at 16, descriptor at 17.
  const int firstEntry = Word(h + 3), mapLength = Word(h + 5), width = Word(h + 12), height = Word(h + 14);
  // The descriptor's count of alpha bits: 16-bit data without one is opaque, whatever bit 15
  // holds (many writers leave it set or clear at random).
  const int alphaBits = descriptor & 0x0F;
  // The image ID field is skipped unread.
  if (idLength > 0) AIO.Seek(idLength, 1);

  TImageFormat format = ifUnknown;
  // Types 1 and 9 are colour-mapped, 3 and 11 gray, 2 and 10 true colour; each RLE type is its raw
  // type plus 8.
  const bool mapped = type == 1 || type == 9;
  if (mapped) {
    if (depth != 8) Damaged(rtl::Format("a pixel depth of %d in a colour-mapped image", {depth}));
    if (mapType != 1) Damaged("a colour-mapped image without a colour map");
    if (mapEntry != 16 && mapEntry != 24 && mapEntry != 32)
      Damaged(rtl::Format("a colour-map entry of %d bits", {mapEntry}));
    format = ifIndex8;
  } else if (type == 3 || type == 11) {
    if (depth != 8) Damaged(rtl::Format("a pixel depth of %d in a gray image", {depth}));
    format = ifGray8;
  } else if (type == 2 || type == 10) {
    // A true-colour file of depth 8 falls through to FormatOfDepth below and becomes gray, as does
    // any type not tested here.
    format = depth == 8 ? ifUnknown : FormatOfDepth(depth);
  }
  if (format == ifUnknown) format = FormatOfDepth(depth);
  if (format == ifA1R5G5B5 && alphaBits == 0) format = ifX1R5G5B5;
  if (format == ifUnknown) Damaged(rtl::Format("a pixel depth of %d", {depth}));
  if (width == 0 || height == 0) Damaged(rtl::Format("an image of %d x %d pixels", {width, height}));
  // Checked before anything is allocated; a header can claim at most 65535 x 65535, and this
  // limits what it can make the reader request.
  if (std::int64_t(width) * height > fmx::TBitmap::MaxPixelCount())
    Damaged(rtl::Format("an image of %d x %d pixels is larger than allowed", {width, height}));
  const std::int64_t bpp = FindFormatDesc(format)->BytesPerPixel;
  // Map entries of 16, 24 or 32 bits take 2, 3 or 4 bytes; a file without a map gives 0 here.
  const std::int64_t entryBytes = mapEntry / 8;
  const std::int64_t mapBytes = mapType == 1 ? std::int64_t(mapLength) * entryBytes : 0;

  // Everything before the pixels, and their first row, is read before the image is allocated:
  // a short file cannot make the reader allocate for the size its header claims.
  std::vector<std::uint8_t> map;
  if (mapped) {
    map.resize(static_cast<std::size_t>(mapBytes));
    const std::int64_t got = mapBytes > 0 ? AIO.Read(map.data(), mapBytes) : 0;
    if (got < mapBytes) ShortRead(got, mapBytes, "colour map");
  } else if (mapBytes > 0) {
    // A colour map in an image that does not use one lies before the pixels: step over it.
    AIO.Seek(mapBytes, 1);
  }
  const std::int64_t rowBytes = std::int64_t(width) * bpp;
  std::vector<std::uint8_t> pixels;
  if (type >= 9) {
    pixels = ReadTargaRLE(AIO, std::int64_t(width) * height, bpp);
    if (!TargaRLEHoldsFirstRow(pixels, width, bpp)) Damaged("the RLE data ends before the first row of pixels");
  } else {
    // The first raw row must be present in full or the file is refused; later rows may be short.
    pixels.resize(static_cast<std::size_t>(rowBytes));
    const std::int64_t got = std::max<std::int64_t>(AIO.Read(pixels.data(), rowBytes), 0);
    if (got < rowBytes)
      Damaged(rtl::Format("the pixel data ends after %d of the %d bytes of its first row",
                          {static_cast<long long>(got), static_cast<long long>(rowBytes)}));
  }

  // The block comes back zeroed, so any pixels a short file lacks read as zero.
  AllocateImage(width, height, format, image);
  if (mapped) {
    // Map entry i is palette entry firstEntry + i.
    const int entries = std::max(0, std::min(256 - firstEntry, mapLength));
    bool anyAlphaBit = false;
    // Only 16-bit maps whose descriptor counts alpha bits are scanned for the attribute bit.
    for (int i = 0; i < entries && entryBytes == 2 && alphaBits != 0; ++i)
      anyAlphaBit |= (Word(map.data() + 2 * i) & 0x8000) != 0;
    for (int i = 0; i < entries; ++i) {
      const std::uint8_t* e = map.data() + i * entryBytes;
      TColor32Rec& c = image.Palette[firstEntry + i];
      if (entryBytes == 3) {
        // 24- and 32-bit entries are stored B, G, R (then A), the order TColor32Rec::Make takes.
        c = TColor32Rec::Make(e[0], e[1], e[2], 255);
      } else if (entryBytes == 4) {
        c = TColor32Rec::Make(e[0], e[1], e[2], e[3]);
      } else {
        const std::uint16_t v = Word(e);
        // The attribute bit means transparency only when some entry uses it.
        const std::uint8_t alpha = !anyAlphaBit || (v & 0x8000) ? 255 : 0;
        // The channels widen as 16-bit pixels do (31 gives 255), so a colour reads the same
        // whether a file stores it in its pixels or in its colour map.
        const TColor32Rec rgb = ReadPixel32(e, FindFormatDesc(ifX1R5G5B5), nullptr);
        c = TColor32Rec::Make(rgb.B, rgb.G, rgb.R, alpha);
      }
    }
  }

  if (type >= 9) {
    DecodeTargaRLE(AIO, pixels, image, bpp);
  } else {
    // The first row was read before allocation; the rest is read straight into the image block.
    std::memcpy(image.Bits, pixels.data(), static_cast<std::size_t>(rowBytes));
    auto* rest = static_cast<std::uint8_t*>(image.Bits) + rowBytes;
    const std::int64_t restBytes = image.Size - rowBytes;
    const std::int64_t got = rowBytes + (restBytes > 0 ? std::max<std::int64_t>(AIO.Read(rest, restBytes), 0) : 0);
    if (got < image.Size) ShortRead(got, image.Size, "pixel data");
  }

  // A 16-bit image whose descriptor claims an alpha bit but whose pixels never set bit 15 would be
  // fully transparent, so it is treated as opaque X1R5G5B5 instead. p[i + 1] is the high byte of
  // each little-endian pixel.
  if (format == ifA1R5G5B5) {
    const auto* p = static_cast<const std::uint8_t*>(image.Bits);
    bool alpha = false;
    for (std::int64_t i = 0; i < image.Size && !alpha; i += 2) alpha = (p[i + 1] & 0x80) != 0;
    if (!alpha) image.Format = ifX1R5G5B5;
  }

  // Steps over any sequence of extension areas and footers after the pixels, repeating until
  // neither is found; whatever a read does not recognise is given back to the stream.
  for (bool found = true; found;) {
    found = false;
    std::uint8_t buf[FooterSize];
    std::int64_t got = AIO.Read(buf, 2);
    if (got == 2 && Word(buf) == ExtensionAreaSize) {
      AIO.Seek(ExtensionAreaSize - 2, 1);
      found = true;
    } else if (got > 0) {
      AIO.Seek(-got, 1);
    }
    got = AIO.Read(buf, FooterSize);
    if (got == FooterSize && std::memcmp(buf + 8, FooterSignature, 16) == 0)
      found = true;
    else if (got > 0)
      AIO.Seek(-got, 1);
  }

  // Bit 5 of the descriptor says the rows are stored top-down, bit 4 that each row is stored
  // right to left.
  if (!(descriptor & 0x20)) InvertRowOrder(image);
  if (descriptor & 0x10) MirrorRows(image);
  return true;
}

void TTargaFileFormat::AdaptFormat(TImageData& AImage, const TImageFormatDesc& ADesc) {
  TImageFormat target;
  // The encoder writes no gray-with-alpha format, so such images widen to A8R8G8B8. Packed formats
  // with alpha also go to A8R8G8B8 because alpha is tested first, packed ones without alpha to
  // A1R5G5B5, and the rest to R8G8B8.
  if (ADesc.HasGrayChannel)
    target = ADesc.HasAlphaChannel ? ifA8R8G8B8 : ifGray8;
  else if (ADesc.IsIndexed)
    target = ifIndex8;
  else if (ADesc.HasAlphaChannel)
    target = ifA8R8G8B8;
  else if (ADesc.UsesPackedLayout)
    target = ifA1R5G5B5;
  else
    target = ifR8G8B8;
  ChangeImageFormat(AImage, target);
}

void TTargaFileFormat::EncodeTargaRLE(const std::uint8_t* ARow, std::int32_t AWidth, std::int32_t ABpp,
                                      std::vector<std::uint8_t>& AOut) {
  auto same = [&](std::int32_t a, std::int32_t b) {
    return std::memcmp(ARow + std::int64_t(a) * ABpp, ARow + std::int64_t(b) * ABpp, static_cast<std::size_t>(ABpp)) == 0;
  };
  // Counts the pixels before the first pair of equal neighbours, capped at 128; 0 means a run
  // starts at AStart. Example row A B C C D: from 0 it gives 2 (A, B), from 2 it gives 0 and
  // runLength gives 2 (C C), and the last pixel D goes out alone.
  auto rawLength = [&](std::int32_t AStart) {
    // A last pixel on its own is always a raw packet of one.
    if (AStart == AWidth - 1) return 1;
    for (std::int32_t j = AStart; j + 1 < AWidth; ++j)
      if (same(j, j + 1)) return std::min(j - AStart, 128);
    // Without an equal pair the raw packet stops one pixel short of the row end, and that last
    // pixel becomes a packet of its own: three distinct pixels give packets of 2 and 1.
    return std::min(AWidth - AStart - 1, 128);
  };
  auto runLength = [&](std::int32_t AStart) {
    std::int32_t n = 1;
    while (AStart + n < AWidth && n < 128 && same(AStart, AStart + n)) ++n;
    return n;
  };
  std::int32_t i = 0;
  while (i < AWidth) {
    const std::int32_t raw = rawLength(i), run = runLength(i);
    if (raw > 0) {
      // Raw header: top bit clear, count minus one, followed by the raw pixels.
      AOut.push_back(static_cast<std::uint8_t>(raw - 1));
      AOut.insert(AOut.end(), ARow + std::int64_t(i) * ABpp, ARow + std::int64_t(i + raw) * ABpp);
      i += raw;
    } else {
      // Run header: top bit set over count minus one, followed by one copy of the pixel.
      AOut.push_back(static_cast<std::uint8_t>((run - 1) | 0x80));
      AOut.insert(AOut.end(), ARow + std::int64_t(i) * ABpp, ARow + std::int64_t(i + 1) * ABpp);
      i += run;
    }
  }
}

bool TTargaFileFormat::EncodeImages(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t AIndex) {
  // compatible may be a converted copy owned here; the releaser frees it on every return path when
  // MakeCompatible reports that it must be freed.
  TImageData compatible;
  bool mustBeFreed = false;
  struct TReleaser {
    TImageData& Image;
    bool& Free;
    ~TReleaser() {
      if (Free) ReleaseImage(Image);
    }
  } releaser{compatible, mustBeFreed};
  if (!MakeCompatible(AImages[static_cast<std::size_t>(AIndex)], compatible, mustBeFreed)) return false;
  // Width and height must fit the 16-bit header fields.
  if (compatible.Width > 0xFFFF || compatible.Height > 0xFFFF) return false;
  const TImageFormatDesc* desc = FindFormatDesc(compatible.Format);
  const bool rle = FUseRLE != 0;
  const bool palette = desc->PaletteEntries > 0;

  std::uint8_t h[HeaderSize] = {};
  h[1] = palette ? 1 : 0;
  // Image type 1 for indexed, 3 for gray and 2 otherwise, each plus 8 when RLE is on.
  h[2] = static_cast<std::uint8_t>(desc->IsIndexed ? (rle ? 9 : 1) : desc->HasGrayChannel ? (rle ? 11 : 3) : (rle ? 10 : 2));
  if (palette) {
    h[5] = static_cast<std::uint8_t>(desc->PaletteEntries & 0xFF);
    h[6] = static_cast<std::uint8_t>(desc->PaletteEntries >> 8);
    // The colour map always has 24-bit entries and starts at entry 0.
    h[7] = 24;
  }
  h[12] = static_cast<std::uint8_t>(compatible.Width & 0xFF);
  h[13] = static_cast<std::uint8_t>(compatible.Width >> 8);
  h[14] = static_cast<std::uint8_t>(compatible.Height & 0xFF);
  h[15] = static_cast<std::uint8_t>(compatible.Height >> 8);
  h[16] = static_cast<std::uint8_t>(desc->BytesPerPixel * 8);
  // Bit 5 marks top-down rows, so the image is written in stored order; the low nibble gives 8
  // alpha bits for A8R8G8B8 and 1 for A1R5G5B5.
  h[17] = static_cast<std::uint8_t>(0x20 | (compatible.Format == ifA8R8G8B8 ? 8 : compatible.Format == ifA1R5G5B5 ? 1 : 0));
  AIO.Write(h, HeaderSize);
  if (palette) {
    std::vector<std::uint8_t> map;
    for (int i = 0; i < desc->PaletteEntries; ++i) {
      // Without a palette block the map is written as black entries.
      const TColor32Rec c = compatible.Palette ? compatible.Palette[i] : TColor32Rec();
      map.insert(map.end(), {c.B, c.G, c.R});
    }
    AIO.Write(map.data(), static_cast<std::int64_t>(map.size()));
  }
  if (!rle) {
    // Rows go out as stored, top row first, matching the top-down bit.
    AIO.Write(compatible.Bits, compatible.Size);
  } else {
    std::vector<std::uint8_t> encoded;
    const std::int64_t rowBytes = std::int64_t(compatible.Width) * desc->BytesPerPixel;
    const auto* bits = static_cast<const std::uint8_t*>(compatible.Bits);
    for (std::int32_t y = 0; y < compatible.Height; ++y)
      EncodeTargaRLE(bits + y * rowBytes, compatible.Width, desc->BytesPerPixel, encoded);
    AIO.Write(encoded.data(), static_cast<std::int64_t>(encoded.size()));
  }
  return true;
}

}  // namespace Norvale
