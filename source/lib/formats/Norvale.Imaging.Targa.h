// Truevision TGA files: one image, raw or run-length encoded, colour-mapped, true colour or
// gray.
#pragma once

#include <cstdint>
#include <vector>

#include "Norvale.Imaging.IO.h"

namespace Norvale {

class TTargaFileFormat : public TImageFileFormat {
  NV_CLASS(TTargaFileFormat, TImageFileFormat)
 public:
  TTargaFileFormat();

  bool DecodeImages(TImageIO& AIO, TDynImageDataArray& AImages, bool AOnlyFirstLevel) override;
  bool EncodeImages(TImageIO& AIO, const TDynImageDataArray& AImages, std::int32_t AIndex) override;
  void AdaptFormat(TImageData& AImage, const TImageFormatDesc& ADesc) override;
  bool TestFormat(TImageIO& AIO) override;

  // Binds the option id 13 to UseRLE.
  void BindOptions();

  bool UseRLE() const { return FUseRLE != 0; }
  void SetUseRLE(bool AValue) { FUseRLE = AValue ? 1 : 0; }

  // Appends the run-length packets of one row of AWidth pixels of ABpp bytes to AOut.
  static void EncodeTargaRLE(const std::uint8_t* ARow, std::int32_t AWidth, std::int32_t ABpp,
                             std::vector<std::uint8_t>& AOut);

 private:
  std::int32_t FUseRLE = 0;
};

}  // namespace Norvale
