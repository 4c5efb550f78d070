// Whole-image operations: flipping, rescaling (nearest pixel or separable filtering with one
// of ten kernels), channel exchange, rectangle copies with clipping, palette helpers and
// median-cut colour quantization.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Norvale.Imaging.Types.h"

namespace Norvale {

// Channel indexes of ExchangeChannels.
inline constexpr int ChannelBlue = 0;
inline constexpr int ChannelGreen = 1;
inline constexpr int ChannelRed = 2;
inline constexpr int ChannelAlpha = 3;

enum TRescaleFilter : std::int32_t { NearestFilter = 0, LinearFilter = 1, CubicFilter = 2 };

// The ten kernels: 0 box, 1 linear, 2 cosine, 3 Hermite, 4 quadratic, 5 Gaussian,
// 6 cubic B-spline, 7 Lanczos (3 lobes), 8 Mitchell-Netravali, 9 Catmull-Rom.
using TFilterFunction = float (*)(float);
inline constexpr int FilterKernelCount = 10;
TFilterFunction FilterFunction(int AIndex);
float FilterRadius(int AIndex);

struct TPointRec {
  std::int32_t Pos = 0;
  float Weight = 0;
};
using TCluster = std::vector<TPointRec>;
using TMappingTable = std::vector<TCluster>;

TMappingTable BuildContributions(std::int32_t ADestLow, std::int32_t ADestHigh, std::int32_t ASrcLow,
                                 std::int32_t ASrcHigh, TFilterFunction AKernel, float ARadius);

// Destination clip rectangle: [Left, Right) x [Top, Bottom).
struct TClipRect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

void ClipBlitBounds(std::int32_t& ASrcX, std::int32_t& ASrcY, std::int32_t& AWidth, std::int32_t& AHeight,
                    std::int32_t& ADstX, std::int32_t& ADstY, std::int32_t ASrcImageWidth,
                    std::int32_t ASrcImageHeight, const TClipRect& ADstClip);
void ClipScaleBounds(std::int32_t& ASrcX, std::int32_t& ASrcY, std::int32_t& ASrcWidth, std::int32_t& ASrcHeight,
                     std::int32_t& ADstX, std::int32_t& ADstY, std::int32_t& ADstWidth, std::int32_t& ADstHeight,
                     std::int32_t ASrcImageWidth, std::int32_t ASrcImageHeight, const TClipRect& ADstClip);

bool InvertRowOrder(TImageData& AImage);
bool RescaleImage(TImageData& AImage, std::int32_t AWidth, std::int32_t AHeight, TRescaleFilter AFilter);
bool ExchangeChannels(TImageData& AImage, int AChannelA, int AChannelB);
bool BlitRect(const TImageData& ASource, std::int32_t ASrcX, std::int32_t ASrcY, std::int32_t AWidth,
              std::int32_t AHeight, TImageData& ADest, std::int32_t ADstX, std::int32_t ADstY);
bool ScaleRect(const TImageData& ASource, std::int32_t ASrcX, std::int32_t ASrcY, std::int32_t ASrcWidth,
               std::int32_t ASrcHeight, TImageData& ADest, std::int32_t ADstX, std::int32_t ADstY,
               std::int32_t ADstWidth, std::int32_t ADstHeight, TRescaleFilter AFilter);

void MakeGrayPalette(TColor32Rec* APalette, std::int32_t ACount);
void ExchangePaletteChannels(TColor32Rec* APalette, std::int32_t ACount, int AChannelA, int AChannelB);

// Stage bits of QuantizeMedianCut.
inline constexpr int QuantizeClear = 1;
inline constexpr int QuantizeHistogram = 2;
inline constexpr int QuantizeBuildPalette = 4;
inline constexpr int QuantizeMap = 8;

// The histogram and boxes of a quantization that runs in several calls. A call without one
// works on its own, so quantizations on several threads never share tables.
class TMedianCutState {
 public:
  TMedianCutState();
  ~TMedianCutState();
  TMedianCutState(const TMedianCutState&) = delete;
  TMedianCutState& operator=(const TMedianCutState&) = delete;
  struct TData;
  std::unique_ptr<TData> Data;
};

void QuantizeMedianCut(std::int64_t APixelCount, const void* ASource, void* ADest, const TImageFormatDesc* ASourceDesc,
                       const TImageFormatDesc* ADestDesc, std::int32_t AMaxColors, std::uint8_t AChannelMask,
                       TColor32Rec* ADestPalette, int AStages, TMedianCutState* AState = nullptr);

}  // namespace Norvale
