#include "fmx/BitmapCodecs.h"

#include <gif_lib.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

// libjpeg's headers need FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "rtl/Strings.h"

namespace fmx {

NV_IMPLEMENT_CLASS(EBitmapCodecException, "FMX.Graphics")
NV_IMPLEMENT_CLASS(TBitmapCodec, "FMX.Graphics")

namespace {

using rtl::Byte;
using rtl::TBytes;

[[noreturn]] void RaiseDecode(const char* AFormat, const std::string& AReason) {
  throw EBitmapCodecException(std::string("Cannot decode ") + AFormat + " image: " + AReason);
}

[[noreturn]] void RaiseEncode(const char* AFormat, const std::string& AReason) {
  throw EBitmapCodecException(std::string("Cannot encode ") + AFormat + " image: " + AReason);
}

bool StartsWith(std::span<const Byte> AData, std::initializer_list<Byte> ASignature) {
  return AData.size() >= ASignature.size() && std::equal(ASignature.begin(), ASignature.end(), AData.begin());
}

std::uint32_t PackBGRA(Byte AR, Byte AG, Byte AB, Byte AA) {
  return (std::uint32_t(AA) << 24) | (std::uint32_t(AR) << 16) | (std::uint32_t(AG) << 8) | std::uint32_t(AB);
}

Byte Red(std::uint32_t APixel) { return Byte(APixel >> 16); }
Byte Green(std::uint32_t APixel) { return Byte(APixel >> 8); }
Byte Blue(std::uint32_t APixel) { return Byte(APixel); }
Byte Alpha(std::uint32_t APixel) { return Byte(APixel >> 24); }

bool IsOpaque(const TBitmapSurface& ASurface) {
  return std::all_of(ASurface.Pixels.begin(), ASurface.Pixels.end(), [](std::uint32_t p) { return Alpha(p) == 255; });
}

// The surface as RGBA (AComponents 4) or RGB (3) bytes, rows top-down.
std::vector<Byte> ToRGB(const TBitmapSurface& ASurface, int AComponents) {
  std::vector<Byte> out(ASurface.Pixels.size() * std::size_t(AComponents));
  Byte* d = out.data();
  for (std::uint32_t p : ASurface.Pixels) {
    *d++ = Red(p);
    *d++ = Green(p);
    *d++ = Blue(p);
    if (AComponents == 4) *d++ = Alpha(p);
  }
  return out;
}

// Refuses a size before anything is allocated for it.
void CheckDimensions(const char* AFormat, std::uint64_t AWidth, std::uint64_t AHeight, std::uint64_t AMaxPixels) {
  if (AWidth == 0 || AHeight == 0) RaiseDecode(AFormat, "the image has no pixels");
  if (AWidth > INT32_MAX || AHeight > INT32_MAX || AWidth * AHeight > AMaxPixels)
    RaiseDecode(AFormat, "the image is too large (" + std::to_string(AWidth) + " x " + std::to_string(AHeight) +
                             " pixels, at most " + std::to_string(AMaxPixels) + ")");
}

std::uint32_t Le16(std::span<const Byte> AData, std::size_t AAt) { return AData[AAt] | (std::uint32_t(AData[AAt + 1]) << 8); }
std::uint32_t Le32(std::span<const Byte> AData, std::size_t AAt) { return Le16(AData, AAt) | (Le16(AData, AAt + 2) << 16); }
std::uint32_t Be32(std::span<const Byte> AData, std::size_t AAt) {
  return (std::uint32_t(AData[AAt]) << 24) | (std::uint32_t(AData[AAt + 1]) << 16) |
         (std::uint32_t(AData[AAt + 2]) << 8) | AData[AAt + 3];
}

// ---------------------------------------------------------------------------------------
// First rows of the stb_image formats. stb_image allocates the whole image as soon as it has
// read the header, and fills what the data lacks with background: a few bytes could make it
// allocate a gigabyte. These checks walk the file, allocating nothing for its size, and refuse
// it unless its data holds at least the first row; only then is stb_image called.

const char* const FirstRowMissing = "the image data ends before its first row";

// BMP (uncompressed, as stb_image reads it): the first stored row lies within the file.
void CheckBmpFirstRow(const char* AFormat, std::span<const Byte> AData) {
  if (AData.size() < 30) RaiseDecode(AFormat, "the header is cut short");
  const std::uint64_t offset = Le32(AData, 10), headerSize = Le32(AData, 14);
  std::int64_t width = 0, height = 0;
  std::uint32_t bitsPerPixel = 0;
  if (headerSize == 12) {
    width = Le16(AData, 18);
    height = Le16(AData, 20);
    bitsPerPixel = Le16(AData, 24);
  } else {
    width = std::int32_t(Le32(AData, 18));
    height = std::int32_t(Le32(AData, 22));  // negative for rows stored top-down
    bitsPerPixel = Le16(AData, 28);
  }
  if (width <= 0 || height == 0) RaiseDecode(AFormat, "the image has no pixels");
  if (bitsPerPixel == 0 || bitsPerPixel > 32) RaiseDecode(AFormat, "unsupported bits per pixel");
  const std::uint64_t rowBytes = (std::uint64_t(width) * bitsPerPixel + 31) / 32 * 4;
  if (offset < 14 + headerSize || offset > AData.size() || AData.size() - offset < rowBytes)
    RaiseDecode(AFormat, FirstRowMissing);
}

// A BMP may leave a gap between its header (with masks and palette) and its pixels, which
// stb_image does not accept: the pixels are then moved up against the palette, into ABuffer,
// and the header's offset is set to match. Anything else is returned as it is.
std::span<const Byte> BmpWithoutGap(std::span<const Byte> AData, std::vector<Byte>& ABuffer) {
  if (AData.size() < 34) return AData;
  const std::uint64_t offset = Le32(AData, 10), headerSize = Le32(AData, 14);
  if (headerSize != 12 && headerSize != 40 && headerSize != 56 && headerSize != 108 && headerSize != 124)
    return AData;
  std::uint64_t end = 14 + headerSize;
  if (AData.size() < end) return AData;
  const std::uint32_t bitsPerPixel = headerSize == 12 ? Le16(AData, 24) : Le16(AData, 28);
  const std::uint32_t compression = headerSize == 12 ? 0 : Le32(AData, 30);
  // Colour masks follow a 40-byte header of bit fields.
  if (headerSize == 40 && compression == 3 && (bitsPerPixel == 16 || bitsPerPixel == 32)) end += 12;
  if (bitsPerPixel >= 1 && bitsPerPixel <= 8) {
    const std::uint64_t most = std::uint64_t(1) << bitsPerPixel;
    const std::uint64_t used = headerSize == 12 ? 0 : Le32(AData, 46);
    end += (used == 0 || used > most ? most : used) * (headerSize == 12 ? 3 : 4);
  }
  if (offset <= end || offset > AData.size()) return AData;
  ABuffer.assign(AData.begin(), AData.begin() + std::ptrdiff_t(end));
  ABuffer.insert(ABuffer.end(), AData.begin() + std::ptrdiff_t(offset), AData.end());
  for (int i = 0; i < 4; ++i) ABuffer[std::size_t(10 + i)] = Byte(end >> (8 * i));
  return ABuffer;
}

// GIF: true when the LZW data from AAt (its sub-blocks) yields at least ANeeded pixels. Follows
// stb_image's decoder (a leading clear code, at most 8192 table entries), but keeps only each
// code's string length.
bool GifDataReaches(std::span<const Byte> AData, std::size_t AAt, int AMinCodeSize, std::uint64_t ANeeded) {
  std::vector<std::uint32_t> lengths(8193, 0);
  const int clear = 1 << AMinCodeSize;
  for (int i = 0; i < clear; ++i) lengths[std::size_t(i)] = 1;
  int codeSize = AMinCodeSize + 1, codeMask = (1 << codeSize) - 1;
  int avail = clear + 2, oldCode = -1;
  bool first = true;
  std::uint32_t bits = 0;
  int validBits = 0;
  std::size_t blockLeft = 0, at = AAt;
  std::uint64_t produced = 0;
  for (;;) {
    if (validBits < codeSize) {
      if (blockLeft == 0) {
        if (at >= AData.size()) return false;
        blockLeft = AData[at++];
        if (blockLeft == 0) return false;  // the data's end
      }
      --blockLeft;
      if (at >= AData.size()) return false;
      bits |= std::uint32_t(AData[at++]) << validBits;
      validBits += 8;
      continue;
    }
    const int code = int(bits & std::uint32_t(codeMask));
    bits >>= codeSize;
    validBits -= codeSize;
    if (code == clear) {
      codeSize = AMinCodeSize + 1;
      codeMask = (1 << codeSize) - 1;
      avail = clear + 2;
      oldCode = -1;
      first = false;
    } else if (code == clear + 1 || code > avail || first) {
      return false;  // the end code, or data stb_image refuses
    } else {
      if (oldCode >= 0) {
        if (avail >= 8192) return false;
        lengths[std::size_t(avail)] = lengths[std::size_t(oldCode)] + 1;
        ++avail;
      } else if (code == avail) {
        return false;
      }
      produced += lengths[std::size_t(code)];
      if (produced >= ANeeded) return true;
      if ((avail & codeMask) == 0 && avail <= 0x0FFF) {
        ++codeSize;
        codeMask = (1 << codeSize) - 1;
      }
      oldCode = code;
    }
  }
}

// GIF: the first image's LZW data yields its first row.
void CheckGifFirstRow(const char* AFormat, std::span<const Byte> AData) {
  if (AData.size() < 13) RaiseDecode(AFormat, "the header is cut short");
  auto colorTableSize = [](Byte AFlags) { return (AFlags & 0x80) ? std::size_t(3) << ((AFlags & 7) + 1) : 0; };
  std::size_t at = 13 + colorTableSize(AData[10]);
  for (;;) {
    if (at >= AData.size()) RaiseDecode(AFormat, "the file ends before its first image");
    const Byte tag = AData[at++];
    if (tag == 0x21) {  // an extension: its label, then sub-blocks up to an empty one
      ++at;
      while (at < AData.size()) {
        const std::size_t length = AData[at++];
        if (length == 0) break;
        at += length;
      }
      continue;
    }
    if (tag != 0x2C) RaiseDecode(AFormat, "the file has no image");
    if (AData.size() - at < 9) RaiseDecode(AFormat, "the image descriptor is cut short");
    const std::uint32_t width = Le16(AData, at + 4), height = Le16(AData, at + 6);
    const Byte flags = AData[at + 8];
    at += 9 + colorTableSize(flags);
    if (width == 0 || height == 0) RaiseDecode(AFormat, "the first image has no pixels");
    if (at >= AData.size()) RaiseDecode(AFormat, FirstRowMissing);
    const int minCodeSize = AData[at++];
    if (minCodeSize > 12) RaiseDecode(AFormat, "the LZW code size is invalid");
    if (!GifDataReaches(AData, at, minCodeSize, width)) RaiseDecode(AFormat, FirstRowMissing);
    return;
  }
}

// A PNG chunk type for messages: its four letters, else its value in hex.
std::string PngChunkName(std::uint32_t AType) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char(AType >> shift);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%08X", AType);
      return hex;
    }
    name += c;
  }
  return name;
}

// PNG: the compressed data of the IDAT chunks inflates to at least the first row (the first
// row of the first pass when interlaced), and every chunk up to IEND lies within the data:
// stb_image sizes its buffer for the IDAT data from the lengths the chunks declare, before it
// reads them.
void CheckPngFirstRow(const char* AFormat, std::span<const Byte> AData) {
  constexpr std::uint32_t CgBI = 0x43674249, IHDR = 0x49484452, IDAT = 0x49444154, IEND = 0x49454E44;
  std::size_t at = 8;
  std::uint32_t length = 0, type = 0;
  auto nextChunk = [&]() {
    if (AData.size() - at < 8) return false;
    length = Be32(AData, at);
    type = Be32(AData, at + 4);
    at += 8;
    return true;
  };
  auto skipChunk = [&]() {
    if (AData.size() - at < std::uint64_t(length) + 4) return false;
    at += std::size_t(length) + 4;  // the data and its CRC
    return true;
  };
  if (!nextChunk()) RaiseDecode(AFormat, "the header is cut short");
  const bool raw = type == CgBI;  // Apple's variant carries deflate data without the zlib wrapper
  if (raw && !(skipChunk() && nextChunk())) RaiseDecode(AFormat, "the header is cut short");
  if (type != IHDR || length != 13 || AData.size() - at < 13) RaiseDecode(AFormat, "the header is missing");
  const std::uint64_t width = Be32(AData, at), height = Be32(AData, at + 4);
  const std::uint32_t depth = AData[at + 8], colorType = AData[at + 9], interlace = AData[at + 12];
  static constexpr std::uint32_t ChannelsOf[7] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint32_t channels = colorType < 7 ? ChannelsOf[colorType] : 0;
  if (channels == 0 || depth == 0 || depth > 16) RaiseDecode(AFormat, "unsupported pixel layout");
  if (width == 0 || height == 0) RaiseDecode(AFormat, "the image has no pixels");
  const std::uint64_t rowPixels = interlace ? (width + 7) / 8 : width;
  const std::uint64_t needed = 1 + (rowPixels * channels * depth + 7) / 8;  // the filter byte and the row
  if (!skipChunk()) RaiseDecode(AFormat, FirstRowMissing);

  z_stream stream{};
  if (inflateInit2(&stream, raw ? -15 : 15) != Z_OK) RaiseDecode(AFormat, "cannot start inflating");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  Byte scratch[4096];
  bool firstRow = false;
  while (nextChunk() && type != IEND) {
    if (type == IDAT && !firstRow) {
      stream.next_in = const_cast<Byte*>(AData.data() + at);
      stream.avail_in = uInt(std::min<std::uint64_t>(length, AData.size() - at));
      do {
        stream.next_out = scratch;
        stream.avail_out = sizeof(scratch);
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (stream.total_out >= needed) {
          firstRow = true;
          break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) RaiseDecode(AFormat, FirstRowMissing);
        if (result == Z_BUF_ERROR && stream.avail_in > 0) RaiseDecode(AFormat, FirstRowMissing);
      } while (stream.avail_in > 0 || stream.avail_out == 0);
    }
    if (!skipChunk()) {
      if (!firstRow) break;
      RaiseDecode(AFormat, "the " + PngChunkName(type) + " chunk declares " + std::to_string(length) +
                               " bytes and a CRC, but only " + std::to_string(AData.size() - at) + " bytes follow");
    }
  }
  if (!firstRow) RaiseDecode(AFormat, FirstRowMissing);
}

// ---------------------------------------------------------------------------------------
// stb_image readers and stb_image_write writers

TBitmapSurface DecodeWithStb(const char* AFormat, std::span<const Byte> AData, std::uint64_t AMaxPixels) {
  if (AData.size() > std::size_t(INT_MAX)) RaiseDecode(AFormat, "the data is too large");
  int w = 0, h = 0, comp = 0;
  // The header alone tells the size; refuse oversized images before decoding them. A BMP
  // stored top-down gives its height negative.
  if (!stbi_info_from_memory(AData.data(), int(AData.size()), &w, &h, &comp)) {
    const char* reason = stbi_failure_reason();
    RaiseDecode(AFormat, reason ? reason : "unknown error");
  }
  CheckDimensions(AFormat, std::uint64_t(std::uint32_t(w)), std::uint64_t(std::abs(std::int64_t(h))), AMaxPixels);
  if (StartsWith(AData, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
    CheckPngFirstRow(AFormat, AData);
  else if (StartsWith(AData, {'B', 'M'}))
    CheckBmpFirstRow(AFormat, AData);
  else if (StartsWith(AData, {'G', 'I', 'F', '8'}))
    CheckGifFirstRow(AFormat, AData);
  else
    RaiseDecode(AFormat, "unknown image type");

  std::unique_ptr<stbi_uc, void (*)(void*)> rgba(
      stbi_load_from_memory(AData.data(), int(AData.size()), &w, &h, &comp, 4), stbi_image_free);
  if (!rgba) {
    const char* reason = stbi_failure_reason();
    RaiseDecode(AFormat, reason ? reason : "unknown error");
  }
  CheckDimensions(AFormat, std::uint64_t(w), std::uint64_t(h), AMaxPixels);
  TBitmapSurface result;
  result.Width = w;
  result.Height = h;
  result.Pixels.resize(std::size_t(w) * std::size_t(h));
  const stbi_uc* s = rgba.get();
  for (std::uint32_t& p : result.Pixels) {
    p = PackBGRA(s[0], s[1], s[2], s[3]);
    s += 4;
  }
  return result;
}

void AppendToBytes(void* AContext, void* AData, int ASize) {
  auto* out = static_cast<TBytes*>(AContext);
  const auto* bytes = static_cast<const Byte*>(AData);
  if (ASize > 0) out->insert(out->end(), bytes, bytes + ASize);
}

// stb_image_write sizes its buffers with int arithmetic.
void CheckStbWriteSize(const char* AFormat, const TBitmapSurface& ASurface) {
  if (std::uint64_t(ASurface.Width) * std::uint64_t(ASurface.Height) * 4 > std::uint64_t(INT_MAX / 2))
    RaiseEncode(AFormat, "the image is too large");
}

class TBitmapCodecPNG : public TBitmapCodec {
  NV_CLASS(TBitmapCodecPNG, TBitmapCodec)
 public:
  const char* FormatName() const override { return "PNG"; }
  bool IsValidSignature(std::span<const Byte> AData) const override {
    return StartsWith(AData, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  }
  TBitmapSurface Decode(std::span<const Byte> AData, std::uint64_t AMaxPixels) const override {
    return DecodeWithStb("PNG", AData, AMaxPixels);
  }
  TBytes Encode(const TBitmapSurface& ASurface) const override {
    CheckStbWriteSize("PNG", ASurface);
    const int comp = IsOpaque(ASurface) ? 3 : 4;
    const std::vector<Byte> rgb = ToRGB(ASurface, comp);
    TBytes out;
    if (!stbi_write_png_to_func(AppendToBytes, &out, ASurface.Width, ASurface.Height, comp, rgb.data(),
                                ASurface.Width * comp))
      RaiseEncode("PNG", "the writer failed");
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// JPEG through libjpeg
//
// libjpeg reports a fatal error through error_exit, which must not return: it longjmps back to
// the setjmp in RunJpegDecode or RunJpegEncode. Those functions, and everything between them
// and libjpeg, hold only plain data, so the jump skips no destructor; what must survive the
// jump lives in the job structure owned by the C++ caller, which raises the exception.

struct TJpegErrorManager {
  jpeg_error_mgr Public;  // first, so that libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr AInfo) {
  auto* error = reinterpret_cast<TJpegErrorManager*>(AInfo->err);
  (*AInfo->err->format_message)(AInfo, error->Message);
  std::longjmp(error->Jump, 1);
}

void JpegErrorExit(j_common_ptr AInfo) { JpegFail(AInfo); }

// Warnings are dropped, except that scan data ending while rows still need it fails the
// decode: libjpeg would make up the rest of the image. (A file that only lacks its end marker
// decodes.)
void JpegEmitMessage(j_common_ptr AInfo, int ALevel) {
  if (ALevel < 0 && AInfo->err->msg_code == JWRN_HIT_MARKER) JpegFail(AInfo);
}

void JpegOutputMessage(j_common_ptr) {}

void InstallJpegErrors(TJpegErrorManager& AError) {
  jpeg_std_error(&AError.Public);
  AError.Public.error_exit = JpegErrorExit;
  AError.Public.emit_message = JpegEmitMessage;
  AError.Public.output_message = JpegOutputMessage;
  AError.Message[0] = 0;
}

enum class TJpegStatus { Ok, Failed, TooLarge, OutOfMemory };

struct TJpegDecodeJob {
  const Byte* Data = nullptr;
  unsigned long Size = 0;
  std::uint64_t MaxPixels = 0;
  TBitmapSurface* Result = nullptr;
  jpeg_decompress_struct Info{};
  TJpegErrorManager Error{};
  JDIMENSION Width = 0, Height = 0;
  bool Cmyk = false;      // rows hold C, M, Y, K rather than B, G, R, A
  bool Inverted = false;  // Adobe's CMYK files store the inks inverted
};

// Sizes the result; nullptr when the memory is not there.
std::uint32_t* AllocatePixels(TBitmapSurface& AResult, JDIMENSION AWidth, JDIMENSION AHeight) noexcept {
  try {
    AResult.Pixels.resize(std::size_t(AWidth) * std::size_t(AHeight));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  AResult.Width = Integer(AWidth);
  AResult.Height = Integer(AHeight);
  return AResult.Pixels.data();
}

// Plain data only from here to libjpeg (see above).
TJpegStatus RunJpegDecode(TJpegDecodeJob& AJob) {
  jpeg_decompress_struct& info = AJob.Info;
  info.err = &AJob.Error.Public;
  InstallJpegErrors(AJob.Error);
  if (setjmp(AJob.Error.Jump)) {
    jpeg_destroy_decompress(&info);
    return TJpegStatus::Failed;
  }
  jpeg_create_decompress(&info);
  // Whole-image buffers (progressive files) stay within what the pixel limit allows.
  const std::uint64_t budget = std::min<std::uint64_t>(AJob.MaxPixels, LONG_MAX / 16) * 8 + (16 << 20);
  info.mem->max_memory_to_use = long(std::min<std::uint64_t>(budget, LONG_MAX));
  jpeg_mem_src(&info, AJob.Data, AJob.Size);
  jpeg_read_header(&info, TRUE);
  AJob.Width = info.image_width;
  AJob.Height = info.image_height;
  if (std::uint64_t(AJob.Width) * AJob.Height > AJob.MaxPixels || AJob.Width == 0 || AJob.Height == 0) {
    jpeg_destroy_decompress(&info);
    return TJpegStatus::TooLarge;
  }
  AJob.Cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  AJob.Inverted = info.saw_Adobe_marker;
  // B, G, R, A bytes are the surface's pixels as they lie in memory.
  info.out_color_space = AJob.Cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  const JDIMENSION width = info.output_width, height = info.output_height;
  // The pixels are allocated once the first row has been decoded.
  JSAMPARRAY first = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, width * 4, 1);
  if (jpeg_read_scanlines(&info, first, 1) != 1) ERREXIT(&info, JERR_INPUT_EMPTY);
  std::uint32_t* pixels = AllocatePixels(*AJob.Result, width, height);
  if (!pixels) {
    jpeg_destroy_decompress(&info);
    return TJpegStatus::OutOfMemory;
  }
  std::memcpy(pixels, first[0], std::size_t(width) * 4);
  while (info.output_scanline < height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(pixels + std::size_t(info.output_scanline) * width);
    if (jpeg_read_scanlines(&info, &row, 1) != 1) ERREXIT(&info, JERR_INPUT_EMPTY);
  }
  // The rest of the file (up to the end marker) is of no interest.
  jpeg_destroy_decompress(&info);
  return TJpegStatus::Ok;
}

struct TJpegEncodeJob {
  const TBitmapSurface* Surface = nullptr;
  jpeg_compress_struct Info{};
  TJpegErrorManager Error{};
  unsigned char* Buffer = nullptr;  // malloc'ed by libjpeg, freed by the caller
  unsigned long Size = 0;
};

// Plain data only from here to libjpeg (see above).
bool RunJpegEncode(TJpegEncodeJob& AJob) {
  jpeg_compress_struct& info = AJob.Info;
  info.err = &AJob.Error.Public;
  InstallJpegErrors(AJob.Error);
  if (setjmp(AJob.Error.Jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &AJob.Buffer, &AJob.Size);
  info.image_width = JDIMENSION(AJob.Surface->Width);
  info.image_height = JDIMENSION(AJob.Surface->Height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, TBitmapCodecManager::JpegQuality, TRUE);
  // 4:2:0: luma at full size, both colour planes halved in each direction.
  info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  const std::uint32_t* pixels = AJob.Surface->Pixels.data();
  while (info.next_scanline < info.image_height) {
    // libjpeg takes rows as writable but only reads them.
    JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<std::uint32_t*>(pixels) +
                                              std::size_t(info.next_scanline) * info.image_width);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// One ink over the paper: AInk and ABlack as the file gives them.
Byte InkToChannel(Byte AInk, Byte ABlack, bool AInverted) {
  const unsigned ink = AInverted ? AInk : 255u - AInk, black = AInverted ? ABlack : 255u - ABlack;
  return Byte((ink * black + 127) / 255);
}

class TBitmapCodecJPEG : public TBitmapCodec {
  NV_CLASS(TBitmapCodecJPEG, TBitmapCodec)
 public:
  const char* FormatName() const override { return "JPEG"; }
  bool IsValidSignature(std::span<const Byte> AData) const override { return StartsWith(AData, {0xFF, 0xD8, 0xFF}); }
  TBitmapSurface Decode(std::span<const Byte> AData, std::uint64_t AMaxPixels) const override {
    if (AData.size() > ULONG_MAX) RaiseDecode("JPEG", "the data is too large");
    TBitmapSurface result;
    auto job = std::make_unique<TJpegDecodeJob>();
    job->Data = AData.data();
    job->Size = static_cast<unsigned long>(AData.size());
    job->MaxPixels = AMaxPixels;
    job->Result = &result;
    switch (RunJpegDecode(*job)) {
      case TJpegStatus::Ok:
        break;
      case TJpegStatus::Failed:
        RaiseDecode("JPEG", job->Error.Message);
      case TJpegStatus::TooLarge:
        CheckDimensions("JPEG", job->Width, job->Height, AMaxPixels);
        RaiseDecode("JPEG", "the image is too large");
      case TJpegStatus::OutOfMemory:
        RaiseDecode("JPEG", "out of memory");
    }
    if (job->Cmyk) {
      for (std::uint32_t& p : result.Pixels) {
        const Byte c = Byte(p), m = Byte(p >> 8), y = Byte(p >> 16), k = Byte(p >> 24);
        p = PackBGRA(InkToChannel(c, k, job->Inverted), InkToChannel(m, k, job->Inverted),
                     InkToChannel(y, k, job->Inverted), 255);
      }
    }
    return result;
  }
  // JPEG has no alpha: the colour channels are written as they are.
  TBytes Encode(const TBitmapSurface& ASurface) const override {
    auto job = std::make_unique<TJpegEncodeJob>();
    job->Surface = &ASurface;
    const bool ok = RunJpegEncode(*job);
    const std::unique_ptr<unsigned char, void (*)(void*)> buffer(job->Buffer, std::free);
    if (!ok) RaiseEncode("JPEG", job->Error.Message);
    return TBytes(buffer.get(), buffer.get() + job->Size);
  }
};

// ---------------------------------------------------------------------------------------
// Run-length encoded BMP (compression 1: 8 bits a pixel, 2: 4 bits), which stb_image does not
// read.
//
// The pixels are two-byte commands, rows bottom-up: a count n > 0 repeats the second byte's
// pixel n times (4 bits: its two nibbles in turn, the high one first); a count of 0 escapes:
// 0 ends the row, 1 ends the image, 2 moves right and up by the next two bytes, and n >= 3
// is followed by n pixels as they stand, padded to a whole 16-bit word.
//
// Pixels never written (skipped by a move, or left by a row or an image ended early) keep
// palette entry 0, as Pillow and ImageMagick leave them; indices past the palette are grey,
// as Pillow gives them. Data off the format's path is read as Pillow reads it: a run past its
// row's end is cut there, literal pixels past it go on into the next row, a negative height
// stores the rows top-down, and decoding stops once the image is full. Where Pillow strays
// from the format, the format holds, as ImageMagick reads it: a move is two bytes (Pillow
// takes four) and goes on into the next rows past its row's end, an end of row at a row's
// start skips that row (Pillow ignores it), an odd literal run of 4 bits keeps its last pixel
// (Pillow drops it), and an image ended early is read (Pillow refuses it).

struct TBmpRle {
  std::span<const Byte> Data;
  std::size_t Start = 0;  // the first command
  std::uint64_t Width = 0, Height = 0;
  bool TopDown = false;
  bool FourBits = false;
  std::array<std::uint32_t, 256> Palette{};
};

// Runs the commands into APixels. With APixels null it only checks that the data reaches the
// image's end (or its end mark), so that nothing is allocated for an image the data only
// claims.
void RunBmpRle(const TBmpRle& ARle, std::uint32_t* APixels) {
  const std::span<const Byte> d = ARle.Data;
  const std::uint64_t w = ARle.Width, total = ARle.Width * ARle.Height;
  std::size_t at = ARle.Start;
  std::uint64_t x = 0, y = 0;  // y counts stored rows; x goes past w only through literal pixels
  auto need = [&](std::size_t ABytes) {
    if (d.size() - at < ABytes) RaiseDecode("BMP", "the run-length data ends before the image does");
  };
  auto pixel = [&](std::uint64_t AStored) -> std::uint32_t& {  // AStored counts in the stored order
    const std::uint64_t row = AStored / w;
    return APixels[(ARle.TopDown ? row : ARle.Height - 1 - row) * w + AStored % w];
  };
  auto index = [&](unsigned AByte, std::uint64_t AN) {
    return ARle.FourBits ? (AN % 2 ? AByte & 15 : AByte >> 4) : AByte;
  };
  while (y * w + x < total) {
    need(2);
    const unsigned count = d[at], value = d[at + 1];
    at += 2;
    if (count > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(count, x < w ? w - x : 0);
      if (APixels && n > 0) {
        std::uint32_t* row = &pixel(y * w + x);
        for (std::uint64_t i = 0; i < n; ++i) row[i] = ARle.Palette[index(value, i)];
      }
      x += n;
    } else if (value == 0) {
      y += x == 0 ? 1 : (x + w - 1) / w;
      x = 0;
    } else if (value == 1) {
      return;
    } else if (value == 2) {
      need(2);
      x += d[at];
      y += d[at + 1];
      at += 2;
      if (x > w) {
        y += x / w;
        x %= w;
      }
    } else {
      const std::size_t bytes = ARle.FourBits ? (value + 1) / 2 : value;
      need(bytes);
      for (std::uint64_t i = 0; APixels && i < value && y * w + x + i < total; ++i)
        pixel(y * w + x + i) = ARle.Palette[index(d[at + (ARle.FourBits ? i / 2 : i)], i)];
      x += value;
      at += std::min(bytes + bytes % 2, d.size() - at);
    }
  }
}

bool IsRunLengthBmp(std::span<const Byte> AData) {
  if (AData.size() < 34 || Le32(AData, 14) < 40) return false;  // a core header has no compression
  const std::uint32_t compression = Le32(AData, 30);
  return compression == 1 || compression == 2;
}

TBitmapSurface DecodeRunLengthBmp(std::span<const Byte> AData, std::uint64_t AMaxPixels) {
  const std::uint64_t headerSize = Le32(AData, 14);
  if (AData.size() < 54 || AData.size() - 14 < headerSize) RaiseDecode("BMP", "the header is cut short");
  TBmpRle rle;
  rle.Data = AData;
  rle.FourBits = Le32(AData, 30) == 2;
  const std::uint32_t bits = Le16(AData, 28), wanted = rle.FourBits ? 4 : 8;
  if (bits != wanted)
    RaiseDecode("BMP", std::string(rle.FourBits ? "RLE4" : "RLE8") + " compression needs " + std::to_string(wanted) +
                           " bits per pixel, not " + std::to_string(bits));
  const std::int64_t width = std::int32_t(Le32(AData, 18)), height = std::int32_t(Le32(AData, 22));
  if (width <= 0 || height == 0) RaiseDecode("BMP", "the image has no pixels");
  rle.Width = std::uint64_t(width);
  rle.Height = std::uint64_t(height < 0 ? -height : height);
  rle.TopDown = height < 0;
  CheckDimensions("BMP", rle.Width, rle.Height, AMaxPixels);
  const std::uint64_t offset = Le32(AData, 10);
  if (offset < 14 + headerSize || offset > AData.size()) RaiseDecode("BMP", "the pixel data's offset lies outside the file");
  rle.Start = std::size_t(offset);
  // Entries the file does not hold are grey, as Pillow gives them.
  for (unsigned i = 0; i < 256; ++i) rle.Palette[i] = PackBGRA(Byte(i), Byte(i), Byte(i), 255);
  const std::uint64_t most = std::uint64_t(1) << bits, used = Le32(AData, 46);
  const std::uint64_t entries = used == 0 || used > most ? most : used;
  const std::size_t palette = std::size_t(14 + headerSize);
  for (std::size_t i = 0; i < entries && AData.size() - palette >= 4 * i + 4; ++i) {
    const std::size_t at = palette + 4 * i;  // B, G, R and a byte of no meaning
    rle.Palette[i] = PackBGRA(AData[at + 2], AData[at + 1], AData[at], 255);
  }
  RunBmpRle(rle, nullptr);
  TBitmapSurface result;
  result.Width = Integer(rle.Width);
  result.Height = Integer(rle.Height);
  result.Pixels.assign(std::size_t(rle.Width * rle.Height), rle.Palette[0]);
  RunBmpRle(rle, result.Pixels.data());
  return result;
}

class TBitmapCodecBMP : public TBitmapCodec {
  NV_CLASS(TBitmapCodecBMP, TBitmapCodec)
 public:
  const char* FormatName() const override { return "BMP"; }
  bool IsValidSignature(std::span<const Byte> AData) const override { return StartsWith(AData, {'B', 'M'}); }
  TBitmapSurface Decode(std::span<const Byte> AData, std::uint64_t AMaxPixels) const override {
    if (IsRunLengthBmp(AData)) return DecodeRunLengthBmp(AData, AMaxPixels);
    std::vector<Byte> buffer;
    return DecodeWithStb("BMP", BmpWithoutGap(AData, buffer), AMaxPixels);
  }
  // Opaque images as 24-bit files, which every reader takes; others 32-bit with an alpha mask.
  TBytes Encode(const TBitmapSurface& ASurface) const override {
    CheckStbWriteSize("BMP", ASurface);
    const int comp = IsOpaque(ASurface) ? 3 : 4;
    const std::vector<Byte> rgb = ToRGB(ASurface, comp);
    TBytes out;
    if (!stbi_write_bmp_to_func(AppendToBytes, &out, ASurface.Width, ASurface.Height, comp, rgb.data()))
      RaiseEncode("BMP", "the writer failed");
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// GIF: read by stb_image, written by giflib

struct TColorCount {
  std::uint32_t Color;  // 0x00RRGGBB
  std::uint64_t Count;
};

// Median cut: the box with the widest channel range is split at the pixel-weighted median of
// that channel until there are AMaxColors boxes or none can be split; each box's colour is
// its weighted mean. Returns the palette and the palette index of every input colour.
std::vector<std::uint32_t> MedianCut(std::vector<TColorCount>& AColors, std::size_t AMaxColors,
                                     std::unordered_map<std::uint32_t, Byte>& AIndexOf) {
  struct TBox {
    std::size_t Begin, End;
    int Axis;  // shift of the widest channel: 16 red, 8 green, 0 blue
    int Range;
  };
  auto measure = [&AColors](TBox& ABox) {
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (std::size_t i = ABox.Begin; i < ABox.End; ++i)
      for (int c = 0; c < 3; ++c) {
        const int v = int((AColors[i].Color >> (16 - 8 * c)) & 0xFF);
        lo[c] = std::min(lo[c], v);
        hi[c] = std::max(hi[c], v);
      }
    ABox.Range = -1;
    for (int c = 0; c < 3; ++c)
      if (hi[c] - lo[c] > ABox.Range) {
        ABox.Range = hi[c] - lo[c];
        ABox.Axis = 16 - 8 * c;
      }
  };
  std::vector<TBox> boxes{{0, AColors.size(), 16, 0}};
  measure(boxes[0]);
  while (boxes.size() < AMaxColors) {
    auto widest = std::max_element(boxes.begin(), boxes.end(), [](const TBox& A, const TBox& B) {
      return (A.End - A.Begin > 1 ? A.Range : -1) < (B.End - B.Begin > 1 ? B.Range : -1);
    });
    if (widest->End - widest->Begin < 2 || widest->Range <= 0) break;
    TBox box = *widest;
    const int axis = box.Axis;
    std::sort(AColors.begin() + std::ptrdiff_t(box.Begin), AColors.begin() + std::ptrdiff_t(box.End),
              [axis](const TColorCount& A, const TColorCount& B) {
                return ((A.Color >> axis) & 0xFF) < ((B.Color >> axis) & 0xFF);
              });
    std::uint64_t total = 0;
    for (std::size_t i = box.Begin; i < box.End; ++i) total += AColors[i].Count;
    std::uint64_t running = 0;
    std::size_t split = box.Begin + 1;
    for (std::size_t i = box.Begin; i < box.End - 1; ++i) {
      running += AColors[i].Count;
      split = i + 1;
      if (running * 2 >= total) break;
    }
    TBox first{box.Begin, split, 16, 0}, second{split, box.End, 16, 0};
    measure(first);
    measure(second);
    *widest = first;
    boxes.push_back(second);
  }
  std::vector<std::uint32_t> palette;
  for (const TBox& box : boxes) {
    std::uint64_t sum[3] = {0, 0, 0}, total = 0;
    for (std::size_t i = box.Begin; i < box.End; ++i) {
      for (int c = 0; c < 3; ++c) sum[c] += ((AColors[i].Color >> (16 - 8 * c)) & 0xFF) * AColors[i].Count;
      total += AColors[i].Count;
      AIndexOf[AColors[i].Color] = Byte(palette.size());
    }
    std::uint32_t color = 0;
    for (int c = 0; c < 3; ++c) color |= std::uint32_t((sum[c] + total / 2) / total) << (16 - 8 * c);
    palette.push_back(color);
  }
  return palette;
}

int WriteToBytes(GifFileType* AGif, const GifByteType* AData, int ASize) {
  auto* out = static_cast<TBytes*>(AGif->UserData);
  if (ASize > 0) out->insert(out->end(), AData, AData + ASize);
  return ASize;
}

class TBitmapCodecGIF : public TBitmapCodec {
  NV_CLASS(TBitmapCodecGIF, TBitmapCodec)
 public:
  const char* FormatName() const override { return "GIF"; }
  bool IsValidSignature(std::span<const Byte> AData) const override {
    return StartsWith(AData, {'G', 'I', 'F', '8', '7', 'a'}) || StartsWith(AData, {'G', 'I', 'F', '8', '9', 'a'});
  }
  TBitmapSurface Decode(std::span<const Byte> AData, std::uint64_t AMaxPixels) const override {
    return DecodeWithStb("GIF", AData, AMaxPixels);
  }
  TBytes Encode(const TBitmapSurface& ASurface) const override;
};

TBytes TBitmapCodecGIF::Encode(const TBitmapSurface& ASurface) const {
  if (ASurface.Width > 0xFFFF || ASurface.Height > 0xFFFF) RaiseEncode("GIF", "the image is too large");
  // Palette: every opaque colour when they fit, else median cut.
  bool transparent = false;
  std::unordered_map<std::uint32_t, std::uint64_t> histogram;
  for (std::uint32_t p : ASurface.Pixels) {
    if (Alpha(p) < 128)
      transparent = true;
    else
      ++histogram[p & 0xFFFFFF];
  }
  const std::size_t maxColors = transparent ? 255 : 256;
  std::vector<TColorCount> colors;
  colors.reserve(histogram.size());
  for (const auto& [color, count] : histogram) colors.push_back({color, count});
  std::sort(colors.begin(), colors.end(), [](const TColorCount& A, const TColorCount& B) { return A.Color < B.Color; });
  std::unordered_map<std::uint32_t, Byte> indexOf;
  std::vector<std::uint32_t> palette;
  if (colors.size() <= maxColors) {
    for (const TColorCount& c : colors) {
      indexOf[c.Color] = Byte(palette.size());
      palette.push_back(c.Color);
    }
  } else {
    palette = MedianCut(colors, maxColors, indexOf);
  }
  const int transparentIndex = transparent ? int(palette.size()) : -1;
  const std::size_t used = palette.size() + (transparent ? 1 : 0);
  int bits = 1;
  while ((std::size_t(1) << bits) < used) ++bits;

  std::vector<GifColorType> entries(std::size_t(1) << bits, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < palette.size(); ++i)
    entries[i] = GifColorType{Red(palette[i]), Green(palette[i]), Blue(palette[i])};

  TBytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, WriteToBytes, &error);
  if (!gif) RaiseEncode("GIF", GifErrorString(error));
  // EGifCloseFile writes the trailer and frees the file and its colour map.
  auto close = [](GifFileType* AGif) {
    int ignored = 0;
    EGifCloseFile(AGif, &ignored);
  };
  std::unique_ptr<GifFileType, decltype(close)> guard(gif, close);
  auto check = [gif](int AResult) {
    if (AResult == GIF_ERROR) RaiseEncode("GIF", GifErrorString(gif->Error));
  };
  ColorMapObject* map = GifMakeMapObject(int(entries.size()), entries.data());
  if (!map) RaiseEncode("GIF", "out of memory");
  EGifSetGifVersion(gif, transparent);
  const int screen = EGifPutScreenDesc(gif, ASurface.Width, ASurface.Height, bits, 0, map);
  GifFreeMapObject(map);  // the screen descriptor keeps its own copy
  check(screen);
  if (transparent) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparentIndex};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&gcb, extension);
    check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension));
  }
  check(EGifPutImageDesc(gif, 0, 0, ASurface.Width, ASurface.Height, false, nullptr));
  std::vector<GifPixelType> row(std::size_t(ASurface.Width));
  for (Integer y = 0; y < ASurface.Height; ++y) {
    const std::uint32_t* src = ASurface.Pixels.data() + std::size_t(y) * std::size_t(ASurface.Width);
    for (Integer x = 0; x < ASurface.Width; ++x)
      row[std::size_t(x)] = Alpha(src[x]) < 128 ? GifPixelType(transparentIndex) : indexOf[src[x] & 0xFFFFFF];
    check(EGifPutLine(gif, row.data(), ASurface.Width));
  }
  gif = guard.release();
  if (EGifCloseFile(gif, &error) == GIF_ERROR) RaiseEncode("GIF", GifErrorString(error));
  return out;
}

// ---------------------------------------------------------------------------------------
// TIFF through libtiff, on memory

// The in-memory file behind TIFFClientOpen: reads from In, or writes into Out.
struct TTiffMemory {
  std::span<const Byte> In;
  TBytes* Out = nullptr;
  std::uint64_t Position = 0;
  std::string Error;  // the first error libtiff reported

  std::span<const Byte> Content() const { return Out ? std::span<const Byte>(*Out) : In; }
};

TTiffMemory& Memory(thandle_t AHandle) { return *static_cast<TTiffMemory*>(AHandle); }

tmsize_t TiffRead(thandle_t AHandle, void* ABuffer, tmsize_t ASize) {
  TTiffMemory& m = Memory(AHandle);
  const std::span<const Byte> content = m.Content();
  if (ASize <= 0 || m.Position >= content.size()) return 0;
  const std::size_t count = std::min<std::uint64_t>(std::uint64_t(ASize), content.size() - m.Position);
  std::memcpy(ABuffer, content.data() + m.Position, count);
  m.Position += count;
  return tmsize_t(count);
}

tmsize_t TiffWrite(thandle_t AHandle, void* ABuffer, tmsize_t ASize) {
  TTiffMemory& m = Memory(AHandle);
  if (!m.Out || ASize < 0) return -1;
  const std::uint64_t end = m.Position + std::uint64_t(ASize);
  if (end > m.Out->size()) m.Out->resize(end);
  if (ASize > 0) std::memcpy(m.Out->data() + m.Position, ABuffer, std::size_t(ASize));
  m.Position = end;
  return ASize;
}

toff_t TiffSeek(thandle_t AHandle, toff_t AOffset, int AWhence) {
  TTiffMemory& m = Memory(AHandle);
  std::int64_t base = 0;
  if (AWhence == SEEK_CUR)
    base = std::int64_t(m.Position);
  else if (AWhence == SEEK_END)
    base = std::int64_t(m.Content().size());
  const std::int64_t target = base + std::int64_t(AOffset);
  if (target < 0) return toff_t(-1);
  m.Position = std::uint64_t(target);
  return toff_t(m.Position);
}

int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t AHandle) { return toff_t(Memory(AHandle).Content().size()); }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

int TiffErrorHandler(TIFF*, void* AUserData, const char* AModule, const char* AFormat, va_list AArgs) {
  auto& memory = *static_cast<TTiffMemory*>(AUserData);
  if (memory.Error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof(text), AFormat, AArgs);
    memory.Error = AModule && *AModule ? std::string(AModule) + ": " + text : std::string(text);
  }
  return 1;  // handled: nothing goes to stderr
}

int TiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
  void operator()(TIFF* ATiff) const { TIFFClose(ATiff); }
};
using TTiffPtr = std::unique_ptr<TIFF, TTiffCloser>;

// AMaxPixels bounds libtiff's own allocations too (8 bytes a pixel: 16-bit RGBA strips).
TTiffPtr OpenTiff(TTiffMemory& AMemory, const char* AMode, std::uint64_t AMaxPixels) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), TiffErrorHandler, &AMemory);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), TiffWarningHandler, &AMemory);
  const std::uint64_t limit = std::min<std::uint64_t>(AMaxPixels, INT64_MAX / 16) * 8 + (16 << 20);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(limit));
  return TTiffPtr(TIFFClientOpenExt("memory", AMode, &AMemory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                                    TiffMap, TiffUnmap, options.get()));
}

Byte Unpremultiply(std::uint32_t AChannel, std::uint32_t AAlpha) {
  return Byte(std::min<std::uint32_t>(255, (AChannel * 255 + AAlpha / 2) / AAlpha));
}

class TBitmapCodecTIFF : public TBitmapCodec {
  NV_CLASS(TBitmapCodecTIFF, TBitmapCodec)
 public:
  const char* FormatName() const override { return "TIFF"; }
  bool IsValidSignature(std::span<const Byte> AData) const override {
    return StartsWith(AData, {'I', 'I', 42, 0}) || StartsWith(AData, {'M', 'M', 0, 42}) ||
           StartsWith(AData, {'I', 'I', 43, 0}) || StartsWith(AData, {'M', 'M', 0, 43});
  }
  TBitmapSurface Decode(std::span<const Byte> AData, std::uint64_t AMaxPixels) const override;
  TBytes Encode(const TBitmapSurface& ASurface) const override;

 private:
  static void CheckFirstRow(std::span<const Byte> AData, std::uint64_t AMaxPixels);
  static bool ReadScanlines(TIFF* ATiff, TTiffMemory& AMemory, TBitmapSurface& AResult);
};

[[noreturn]] void RaiseTiff(const TTiffMemory& AMemory, bool ADecoding, const char* AFallback) {
  const std::string reason = AMemory.Error.empty() ? AFallback : AMemory.Error;
  if (ADecoding) RaiseDecode("TIFF", reason);
  RaiseEncode("TIFF", reason);
}

// The common case, 8-bit RGB or RGBA with unassociated alpha in strips stored top-down, is
// read row by row as it is; libtiff's generic RGBA reader would premultiply the colours and
// lose precision in translucent pixels. Returns false when the file is not of that kind.
bool TBitmapCodecTIFF::ReadScanlines(TIFF* ATiff, TTiffMemory& AMemory, TBitmapSurface& AResult) {
  std::uint16_t bits = 0, samples = 0, planar = 0, photometric = 0, orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(ATiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(ATiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(ATiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(ATiff, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetField(ATiff, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (bits != 8 || planar != PLANARCONFIG_CONTIG || photometric != PHOTOMETRIC_RGB ||
      orientation != ORIENTATION_TOPLEFT || TIFFIsTiled(ATiff) || (samples != 3 && samples != 4))
    return false;
  if (samples == 4) {
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    if (!TIFFGetField(ATiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) || extraCount != 1 ||
        extraTypes[0] != EXTRASAMPLE_UNASSALPHA)
      return false;
  }
  const tmsize_t lineSize = TIFFScanlineSize(ATiff);
  if (lineSize < tmsize_t(AResult.Width) * samples) return false;
  std::vector<Byte> line(static_cast<std::size_t>(lineSize));
  for (Integer y = 0; y < AResult.Height; ++y) {
    if (TIFFReadScanline(ATiff, line.data(), std::uint32_t(y), 0) < 0) RaiseTiff(AMemory, true, "cannot read a row");
    std::uint32_t* dst = AResult.Pixels.data() + std::size_t(y) * std::size_t(AResult.Width);
    const Byte* s = line.data();
    for (Integer x = 0; x < AResult.Width; ++x, s += samples)
      dst[x] = PackBGRA(s[0], s[1], s[2], samples == 4 ? s[3] : 255);
  }
  return true;
}

// Decodes the first row of the first strip (or of the first tile) on a handle of its own, so
// that the image is allocated only for a file whose data starts as it should.
void TBitmapCodecTIFF::CheckFirstRow(std::span<const Byte> AData, std::uint64_t AMaxPixels) {
  TTiffMemory memory;
  memory.In = AData;
  TTiffPtr tiff = OpenTiff(memory, "r", AMaxPixels);
  if (!tiff) RaiseTiff(memory, true, "not a readable TIFF file");
  const bool tiled = TIFFIsTiled(tiff.get());
  const tmsize_t rowSize = tiled ? TIFFTileRowSize(tiff.get()) : TIFFScanlineSize(tiff.get());
  if (rowSize <= 0) RaiseTiff(memory, true, "invalid row size");
  if (std::uint64_t(rowSize) / 8 > AMaxPixels) RaiseDecode("TIFF", "the rows are too large");
  std::vector<Byte> row(static_cast<std::size_t>(rowSize));
  const bool read = tiled ? TIFFReadEncodedTile(tiff.get(), 0, row.data(), rowSize) >= 0
                          : TIFFReadScanline(tiff.get(), row.data(), 0, 0) >= 0;
  if (!read)
    RaiseDecode("TIFF", "the first row cannot be read: " + (memory.Error.empty() ? std::string("no data") : memory.Error));
}

TBitmapSurface TBitmapCodecTIFF::Decode(std::span<const Byte> AData, std::uint64_t AMaxPixels) const {
  TTiffMemory memory;
  memory.In = AData;
  TTiffPtr tiff = OpenTiff(memory, "r", AMaxPixels);
  if (!tiff) RaiseTiff(memory, true, "not a readable TIFF file");
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
  CheckDimensions("TIFF", w, h, AMaxPixels);
  CheckFirstRow(AData, AMaxPixels);
  TBitmapSurface result;
  result.Width = Integer(w);
  result.Height = Integer(h);
  result.Pixels.resize(std::size_t(w) * std::size_t(h));
  if (ReadScanlines(tiff.get(), memory, result)) return result;

  char reason[1024] = "";
  if (!TIFFRGBAImageOK(tiff.get(), reason)) RaiseDecode("TIFF", reason[0] ? reason : "unsupported layout");
  // The generic reader gives 0xAABBGGRR with premultiplied colours.
  if (!TIFFReadRGBAImageOriented(tiff.get(), w, h, result.Pixels.data(), ORIENTATION_TOPLEFT, 0))
    RaiseTiff(memory, true, "cannot read the image");
  for (std::uint32_t& p : result.Pixels) {
    const std::uint32_t a = TIFFGetA(p);
    if (a == 0)
      p = 0;
    else if (a == 255)
      p = PackBGRA(Byte(TIFFGetR(p)), Byte(TIFFGetG(p)), Byte(TIFFGetB(p)), 255);
    else
      p = PackBGRA(Unpremultiply(TIFFGetR(p), a), Unpremultiply(TIFFGetG(p), a), Unpremultiply(TIFFGetB(p), a),
                   Byte(a));
  }
  return result;
}

TBytes TBitmapCodecTIFF::Encode(const TBitmapSurface& ASurface) const {
  TBytes out;
  TTiffMemory memory;
  memory.Out = &out;
  {
    TTiffPtr tiff = OpenTiff(memory, "w", TBitmapCodecManager::DefaultMaxPixels);
    if (!tiff) RaiseTiff(memory, false, "cannot create the file");
    TIFF* t = tiff.get();
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    const bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(ASurface.Width)) &&
                    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(ASurface.Height)) &&
                    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8)) &&
                    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(4)) &&
                    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra) &&
                    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, std::uint16_t(PHOTOMETRIC_RGB)) &&
                    TIFFSetField(t, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG)) &&
                    TIFFSetField(t, TIFFTAG_ORIENTATION, std::uint16_t(ORIENTATION_TOPLEFT)) &&
                    TIFFSetField(t, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_LZW)) &&
                    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (!ok) RaiseTiff(memory, false, "cannot set the image fields");
    std::vector<Byte> row(std::size_t(ASurface.Width) * 4);
    for (Integer y = 0; y < ASurface.Height; ++y) {
      const std::uint32_t* src = ASurface.Pixels.data() + std::size_t(y) * std::size_t(ASurface.Width);
      Byte* d = row.data();
      for (Integer x = 0; x < ASurface.Width; ++x) {
        *d++ = Red(src[x]);
        *d++ = Green(src[x]);
        *d++ = Blue(src[x]);
        *d++ = Alpha(src[x]);
      }
      if (TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0) < 0) RaiseTiff(memory, false, "cannot write a row");
    }
    if (!TIFFWriteDirectory(t)) RaiseTiff(memory, false, "cannot write the directory");
  }
  return out;
}

// ---------------------------------------------------------------------------------------

struct TRegisteredCodec {
  const char* Extension;
  const TBitmapCodec* Codec;
};

struct TCodecRegistry {
  TBitmapCodecPNG Png;
  TBitmapCodecJPEG Jpeg;
  TBitmapCodecBMP Bmp;
  TBitmapCodecGIF Gif;
  TBitmapCodecTIFF Tiff;
  std::array<const TBitmapCodec*, 5> All{&Png, &Jpeg, &Bmp, &Gif, &Tiff};
  std::array<TRegisteredCodec, 7> Extensions{{{".png", &Png},
                                              {".jpg", &Jpeg},
                                              {".jpeg", &Jpeg},
                                              {".bmp", &Bmp},
                                              {".gif", &Gif},
                                              {".tif", &Tiff},
                                              {".tiff", &Tiff}}};
};

const TCodecRegistry& Registry() {
  static const TCodecRegistry registry;
  return registry;
}

std::string UnsupportedFormat(std::string_view AExtension) {
  return "Unsupported image format: " + (AExtension.empty() ? std::string("no file extension") : std::string(AExtension));
}

}  // namespace

NV_IMPLEMENT_CLASS(TBitmapCodecPNG, "FMX.Graphics")
NV_IMPLEMENT_CLASS(TBitmapCodecJPEG, "FMX.Graphics")
NV_IMPLEMENT_CLASS(TBitmapCodecBMP, "FMX.Graphics")
NV_IMPLEMENT_CLASS(TBitmapCodecGIF, "FMX.Graphics")
NV_IMPLEMENT_CLASS(TBitmapCodecTIFF, "FMX.Graphics")

const TBitmapCodec* TBitmapCodecManager::CodecByExtension(std::string_view AExtension) {
  const std::string ext = rtl::LowerCase(AExtension);
  for (const TRegisteredCodec& entry : Registry().Extensions)
    if (ext == entry.Extension) return entry.Codec;
  return nullptr;
}

const TBitmapCodec* TBitmapCodecManager::CodecByContent(std::span<const rtl::Byte> AData) {
  for (const TBitmapCodec* codec : Registry().All)
    if (codec->IsValidSignature(AData)) return codec;
  return nullptr;
}

TBitmapSurface TBitmapCodecManager::Decode(std::span<const rtl::Byte> AData, std::string_view AExtension,
                                           std::uint64_t AMaxPixels) {
  const TBitmapCodec* codec = CodecByContent(AData);
  if (!codec) codec = CodecByExtension(AExtension);
  if (!codec) {
    if (!AExtension.empty()) throw EBitmapCodecException(UnsupportedFormat(AExtension));
    throw EBitmapCodecException("Unsupported image format: the data is not a known image");
  }
  return codec->Decode(AData, AMaxPixels);
}

rtl::TBytes TBitmapCodecManager::Encode(const TBitmapSurface& ASurface, std::string_view AExtension) {
  const TBitmapCodec* codec = CodecByExtension(AExtension);
  if (!codec) throw EBitmapCodecException(UnsupportedFormat(AExtension));
  if (ASurface.Width <= 0 || ASurface.Height <= 0) throw EBitmapCodecException("Cannot save an empty image");
  if (ASurface.Pixels.size() != std::size_t(ASurface.Width) * std::size_t(ASurface.Height))
    throw rtl::EArgumentException("TBitmapCodecManager.Encode: pixel count does not match the size");
  return codec->Encode(ASurface);
}

}  // namespace fmx
