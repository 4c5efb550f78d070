// Bitmap codecs: image files to and from 32-bit pixels in memory.
//
// Pixels are straight (not premultiplied) BGRA, exactly as the decoders deliver them: one
// std::uint32_t 0xAARRGGBB per pixel (bytes B, G, R, A in memory), rows top-down, no padding.
//
// Formats: JPEG is read and written by libjpeg (quality 90, colour planes halved both ways);
// PNG, BMP and GIF are read by stb_image, except run-length encoded BMP (8 and 4 bits a pixel),
// which the codec decodes itself; PNG and BMP are written by stb_image_write; GIF is
// written by giflib (at most 256 colours: an exact palette when the
// image has few enough colours, else median cut; pixels with alpha below 128 become the one
// transparent index); TIFF is read and written by libtiff (8-bit RGBA, unassociated alpha).
// On writing the codec is chosen by the extension; on reading by the content's signature,
// and by the extension only when the content has none that is known.
//
// Decoders are fed untrusted bytes. An image larger than the caller's pixel limit is refused
// from its header, and the pixels are allocated only once the first row (or strip, or tile)
// has been decoded, so a short file cannot make those decoders allocate for the size it
// claims. Two may allocate a whole image for a few bytes, bounded by the pixel limit alone: a
// progressive JPEG (its coefficient buffers) and a run-length encoded BMP, whose data may end
// the bitmap early (the rest is palette entry 0; its data is checked whole before the pixels
// are allocated).
// A PNG is refused, too, when a chunk claims more bytes than the data holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Integer;

// Unsupported formats, undecodable data and failed encodings.
NV_EXCEPTION(EBitmapCodecException, rtl::Exception)

// A decoded image (see the pixel layout above).
struct TBitmapSurface {
  Integer Width = 0;
  Integer Height = 0;
  std::vector<std::uint32_t> Pixels;
};

// One file format.
class TBitmapCodec : public rtl::TObject {
  NV_CLASS(TBitmapCodec, rtl::TObject)
 public:
  // The format's name for messages: "PNG", "JPEG", "BMP", "GIF", "TIFF".
  virtual const char* FormatName() const = 0;
  // True when AData starts with this format's signature.
  virtual bool IsValidSignature(std::span<const rtl::Byte> AData) const = 0;
  // Raises EBitmapCodecException when the data cannot be decoded or the image has more than
  // AMaxPixels pixels.
  virtual TBitmapSurface Decode(std::span<const rtl::Byte> AData, std::uint64_t AMaxPixels) const = 0;
  // ASurface is not empty; raises EBitmapCodecException when encoding fails.
  virtual rtl::TBytes Encode(const TBitmapSurface& ASurface) const = 0;
};

// The codec registry.
class TBitmapCodecManager {
 public:
  // Quality of written JPEG files, 1 to 100.
  static constexpr int JpegQuality = 90;
  // The largest image decoding accepts when the caller gives no limit (1 GiB of pixels).
  static constexpr std::uint64_t DefaultMaxPixels = std::uint64_t(1) << 28;

  // The codec for an extension with its dot, in any case (".png", ".JPG", ".tiff");
  // nullptr when there is none.
  static const TBitmapCodec* CodecByExtension(std::string_view AExtension);
  // The codec whose signature starts AData; nullptr when none matches.
  static const TBitmapCodec* CodecByContent(std::span<const rtl::Byte> AData);
  static bool IsSupportedExtension(std::string_view AExtension) { return CodecByExtension(AExtension) != nullptr; }

  // Decodes with the codec found by content, else by AExtension (may be empty). Data that
  // neither identifies raises EBitmapCodecException "Unsupported image format: ...", an
  // image of more than AMaxPixels pixels EBitmapCodecException "... the image is too large ...".
  static TBitmapSurface Decode(std::span<const rtl::Byte> AData, std::string_view AExtension = {},
                               std::uint64_t AMaxPixels = DefaultMaxPixels);
  // Encodes with the codec of AExtension. An unknown extension raises
  // EBitmapCodecException "Unsupported image format: .xyz", an empty surface
  // EBitmapCodecException "Cannot save an empty image".
  static rtl::TBytes Encode(const TBitmapSurface& ASurface, std::string_view AExtension);
};

}  // namespace fmx
