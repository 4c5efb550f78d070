// Block-compressed pixel formats: the DXT1/3/5, ATI1N/2N and BTC codecs and the block path of
// format conversion.
#pragma once

#include <cstdint>

#include "Norvale.Imaging.Types.h"

namespace Norvale {

// Decodes every block of AImage into ATargetBits: an image of the same dimensions in the
// format's decode target (A8R8G8B8 or Gray8).
void DecodeBlocks(const TImageData& AImage, void* ATargetBits, TImageFormat AFormat);
// Encodes ASourceBits (the decode target format, AImage's dimensions) into AImage's blocks.
void EncodeBlocks(const void* ASourceBits, TImageData& AImage, TImageFormat AFormat);
// The block path of ChangeImageFormat: either side block-compressed.
void ConvertBlockFormat(TImageData& AImage, const TImageFormatDesc* ASourceDesc, const TImageFormatDesc* ATargetDesc);

namespace detail {
std::int64_t BlockPixelsSize(TImageFormat AFormat, std::int32_t AWidth, std::int32_t AHeight);
void BlockCheckDimensions(TImageFormat AFormat, std::int32_t& AWidth, std::int32_t& AHeight);
}  // namespace detail

}  // namespace Norvale
