// Helpers of the imaging suites: images from bytes, byte views, temporary folders and the
// independent readers (ImageMagick, Pillow) called as programs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Norvale.Imaging.h"

namespace nvtest {

using Bytes = std::vector<std::uint8_t>;

// An image of AFormat whose pixel bytes are ABytes (the size must fit).
inline Norvale::TImageData MakeImage(std::int32_t AWidth, std::int32_t AHeight, Norvale::TImageFormat AFormat,
                                     const Bytes& ABytes = {}) {
  Norvale::TImageData image;
  Norvale::AllocateImage(AWidth, AHeight, AFormat, image);
  if (!ABytes.empty()) {
    EXPECT_EQ(ABytes.size(), static_cast<std::size_t>(image.Size));
    std::memcpy(image.Bits, ABytes.data(), std::min<std::size_t>(ABytes.size(), static_cast<std::size_t>(image.Size)));
  }
  return image;
}

inline Bytes BitsOf(const Norvale::TImageData& AImage) {
  const auto* p = static_cast<const std::uint8_t*>(AImage.Bits);
  return Bytes(p, p + AImage.Size);
}

template <class T>
inline Bytes AsBytes(std::initializer_list<T> AValues) {
  Bytes out;
  for (T v : AValues) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  return out;
}

// Releases the images of a test when it ends.
struct TImages {
  Norvale::TDynImageDataArray List;
  ~TImages() { Norvale::ReleaseImageArray(List); }
  Norvale::TImageData& operator[](std::size_t AIndex) { return List[AIndex]; }
};

struct TScoped {
  Norvale::TImageData Image;
  TScoped() = default;
  explicit TScoped(const Norvale::TImageData& AImage) : Image(AImage) {}
  ~TScoped() { Norvale::ReleaseImage(Image); }
  TScoped(const TScoped&) = delete;
  TScoped& operator=(const TScoped&) = delete;
};

// A fresh folder below the system temporary folder, removed with the object.
class TTempFolder {
 public:
  TTempFolder() {
    std::random_device rd;
    FPath = (std::filesystem::temp_directory_path() / ("nv-imaging-" + std::to_string(rd()) + std::to_string(rd())))
                .string();
    std::filesystem::create_directories(FPath);
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

inline Bytes ReadFile(const std::string& AName) {
  std::ifstream in(AName, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& AName, const Bytes& ABytes) {
  std::ofstream out(AName, std::ios::binary);
  out.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

inline int Run(const std::string& ACommand) { return std::system((ACommand + " >/dev/null 2>&1").c_str()); }

// ImageMagick, Debian's own (the one on PATH may be a wrapper).
inline std::string Magick() { return "/usr/bin/convert"; }
inline std::string Python() { return "/usr/bin/python3"; }

// The Pillow side of the tests (imaging_tools.py beside the tests).
inline std::string ToolsScript() { return std::string(NV_FORMATS_TEST_DIR) + "/imaging_tools.py"; }

// The first image of AFile as Pillow decodes it, as RGBA bytes (empty when Pillow fails).
inline Bytes PillowDecode(const std::string& AFile, const TTempFolder& AFolder) {
  const std::string out = AFolder.File("pillow.rgba");
  std::remove(out.c_str());
  EXPECT_EQ(Run(Python() + " " + ToolsScript() + " decode " + AFile + " " + out), 0) << AFile;
  return ReadFile(out);
}

// A TGA file: the 18-byte header, then the image id, the colour map and the pixels as given.
inline Bytes TGAFile(int AType, int AWidth, int AHeight, int ADepth, int ADescriptor, const Bytes& APixels, int AMapType = 0,
              int AMapLength = 0, int AMapEntry = 0, const Bytes& AMap = {}, const Bytes& AId = {}) {
  Bytes f(18);
  f[0] = static_cast<std::uint8_t>(AId.size());
  f[1] = static_cast<std::uint8_t>(AMapType);
  f[2] = static_cast<std::uint8_t>(AType);
  f[5] = static_cast<std::uint8_t>(AMapLength & 0xFF);
  f[6] = static_cast<std::uint8_t>(AMapLength >> 8);
  f[7] = static_cast<std::uint8_t>(AMapEntry);
  f[12] = static_cast<std::uint8_t>(AWidth & 0xFF);
  f[13] = static_cast<std::uint8_t>(AWidth >> 8);
  f[14] = static_cast<std::uint8_t>(AHeight & 0xFF);
  f[15] = static_cast<std::uint8_t>(AHeight >> 8);
  f[16] = static_cast<std::uint8_t>(ADepth);
  f[17] = static_cast<std::uint8_t>(ADescriptor);
  f.insert(f.end(), AId.begin(), AId.end());
  f.insert(f.end(), AMap.begin(), AMap.end());
  f.insert(f.end(), APixels.begin(), APixels.end());
  return f;
}

}  // namespace nvtest
