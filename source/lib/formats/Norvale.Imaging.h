// Image data and pixel formats: the description table, allocation, validation, duplication,
// single-pixel access in a format-neutral colour, whole-image format conversion and the
// half-precision conversions.
#pragma once

#include <cstdint>
#include <string>

#include "Norvale.Imaging.Types.h"

namespace Norvale {

// Luminance weights and the scaling factors the conversions use.
inline constexpr float GrayConstR = 0.299f;
inline constexpr float GrayConstG = 0.587f;
inline constexpr float GrayConstB = 0.114f;
inline constexpr float OneDiv8Bit = 1.0f / 255.0f;
inline constexpr float OneDiv16Bit = 1.0f / 65535.0f;

void ClearImageRecord(TImageData& AImage);
bool AllocateImage(std::int32_t AWidth, std::int32_t AHeight, TImageFormat AFormat, TImageData& AImage);
bool IsImageValid(const TImageData& AImage);
void ReleaseImage(TImageData& AImage);
void ReleaseImageArray(TDynImageDataArray& AImages);
bool AreImagesValid(const TDynImageDataArray& AImages);
bool DuplicateImage(const TImageData& ASource, TImageData& ADest);
bool ChangeImageFormat(TImageData& AImage, TImageFormat AFormat);
// The image's own dimensions: Width and Height, or those a block-compressed image was made
// with before they were rounded up to whole blocks. A conversion to a plain format has them.
void ImageTrueSize(const TImageData& AImage, std::int32_t& AWidth, std::int32_t& AHeight);

bool IsFormatKnown(TImageFormat AFormat);
// The table row of a known format (nullptr for an unknown one).
const TImageFormatDesc* FindFormatDesc(TImageFormat AFormat);
bool LookupFormatDesc(TImageFormat AFormat, TImageFormatDesc& ADesc);
std::string FormatDisplayName(TImageFormat AFormat);
std::string DescribeImage(const TImageData& AImage);
// The packed layout of a packed format (nullptr for others).
const TPackedChannelLayout* PackedLayoutOf(TImageFormat AFormat);

TColor32Rec ReadPixel32(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette);
void WritePixel32(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette, TColor32Rec AColor);
TColorFPRec ReadPixelFloat(const void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette);
void WritePixelFloat(void* APixel, const TImageFormatDesc* ADesc, const TColor32Rec* APalette, const TColorFPRec& AColor);

float HalfToSingle(std::uint16_t AHalf);
std::uint16_t SingleToHalf(float AValue);

// The palette entry nearest to AColor, or -1.
std::int32_t NearestPaletteIndex(const TColor32Rec* APalette, std::int32_t ACount, TColor32Rec AColor);

// The largest byte count one image may take (Size is a signed 32-bit value).
inline constexpr std::int64_t MaxImageBytes = 0x7FFFFFFF;

namespace detail {
// Raises EImagingError with ATemplate formatted; when an exception is being handled, its
// text follows after " Exception Message: ".
[[noreturn]] void RaiseImaging(const std::string& AMessage, const std::exception* AInner = nullptr);
// Channel-level intermediates shared with the operations and the block codecs.
TColorWideRec ReadChannels16(const std::uint8_t* APixel, const TImageFormatDesc* ADesc);
void WriteChannels16(std::uint8_t* APixel, const TImageFormatDesc* ADesc, TColorWideRec AColor);
void ReadGray16(const std::uint8_t* APixel, const TImageFormatDesc* ADesc, std::uint64_t& AGray, std::uint16_t& AAlpha);
void WriteGray16(std::uint8_t* APixel, const TImageFormatDesc* ADesc, std::uint64_t AGray, std::uint16_t AAlpha);
TColorFPRec ReadFloats(const std::uint8_t* APixel, const TImageFormatDesc* ADesc);
void WriteFloats(std::uint8_t* APixel, const TImageFormatDesc* ADesc, const TColorFPRec& AColor);
void* AllocZeroed(std::int64_t ABytes);

// A working image released when it goes out of scope (Take hands it over).
struct TScopedImage {
  TImageData Image;
  TScopedImage() = default;
  TScopedImage(const TScopedImage&) = delete;
  TScopedImage& operator=(const TScopedImage&) = delete;
  ~TScopedImage() { ReleaseImage(Image); }
  TImageData Take() {
    TImageData result = Image;
    ClearImageRecord(Image);
    return result;
  }
};
}  // namespace detail

}  // namespace Norvale
