// DirectDraw Surface files: mip chains, cube maps and volume textures as separate images;
// block-compressed data stays compressed in memory.
#pragma once

#include <cstdint>

#include "Norvale.Imaging.IO.h"

namespace Norvale {

class TDDSFileFormat : public TImageFileFormat {
  NV_CLASS(TDDSFileFormat, TImageFileFormat)
 public:
  TDDSFileFormat();

  bool DecodeImages(TImageIO& AIO, TDynImageDataArray& AImages, bool AOnlyFirstLevel) override;
  bool EncodeImages(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t AIndex) override;
  void AdaptFormat(TImageData& AImage, const TImageFormatDesc& ADesc) override;
  bool TestFormat(TImageIO& AIO) override;
  void CheckOptionsValidity() override;

  // Binds the option ids 14 to 21 to this instance's fields.
  void BindOptions();

  // Boolean fields hold 0 or, when set by loading, all bits set.
  bool LoadedCubeMap() const { return FLoadedCubeMap != 0; }
  bool LoadedVolume() const { return FLoadedVolume != 0; }
  std::int32_t LoadedMipMapCount() const { return FLoadedMipMapCount; }
  std::int32_t LoadedDepth() const { return FLoadedDepth; }
  bool SaveCubeMap() const { return FSaveCubeMap != 0; }
  void SetSaveCubeMap(bool AValue) { FSaveCubeMap = AValue ? 1 : 0; }
  bool SaveVolume() const { return FSaveVolume != 0; }
  void SetSaveVolume(bool AValue) { FSaveVolume = AValue ? 1 : 0; }
  std::int32_t SaveMipMapCount() const { return FSaveMipMapCount; }
  void SetSaveMipMapCount(std::int32_t AValue) { FSaveMipMapCount = AValue; }
  std::int32_t SaveDepth() const { return FSaveDepth; }
  void SetSaveDepth(std::int32_t AValue) { FSaveDepth = AValue; }

  // Width and height of image AIndex of a file with the given layout.
  static void LevelDimensions(std::int32_t AIndex, std::int32_t AWidth, std::int32_t AHeight, std::int32_t AMipMaps,
                              std::int32_t ADepth, bool AIsCubeMap, bool AIsVolume, std::int32_t& ALevelWidth,
                              std::int32_t& ALevelHeight);

 private:
  std::int32_t FLoadedCubeMap = 0;
  std::int32_t FLoadedVolume = 0;
  std::int32_t FLoadedMipMapCount = 1;
  std::int32_t FLoadedDepth = 1;
  std::int32_t FSaveCubeMap = 0;
  std::int32_t FSaveVolume = 0;
  std::int32_t FSaveMipMapCount = 1;
  std::int32_t FSaveDepth = 1;
};

}  // namespace Norvale
