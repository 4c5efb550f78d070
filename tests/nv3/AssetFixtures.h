// Files the asset tests import: images in each format, a model, gameplay documents, and
// small readers for archives and bitmaps.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "Norvale.DefTypes.h"
#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "Norvale.NV3.Exporter.h"
#include "fmx/Bitmaps.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

namespace nvtest {

// Copies each character as one byte, with no terminator added.
inline rtl::TBytes Bytes(const std::string& AText) { return rtl::TBytes(AText.begin(), AText.end()); }

inline std::string StreamText(rtl::TMemoryStream& AStream) {
  // For a size of 0 this returns an empty string before Memory is read.
  return AStream.Size() ? std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<std::size_t>(AStream.Size()))
                        : std::string();
}

// Gives "WxH" and then each pixel in lower-case hex, separated by spaces; a 1x1 pattern image
// gives "1x1 ff0a0533".
inline std::string PixelText(const fmx::TBitmap& ABitmap) {
  std::ostringstream out;
  out << ABitmap.Width() << "x" << ABitmap.Height();
  for (std::uint32_t p : ABitmap.Pixels()) out << " " << std::hex << p;
  return out.str();
}

inline std::string ZipEntryText(const std::string& AFile, const std::string& AName) {
  rtl::TZipFile zip;
  // Opens the archive for reading only and returns the named entry's bytes as text.
  zip.Open(AFile, rtl::TZipMode::zmRead);
  const rtl::TBytes data = zip.Read(AName);
  return std::string(data.begin(), data.end());
}

// The colour of pixel (x, y) in the images made here: opaque, distinct per pixel.
inline std::uint32_t PatternColor(int AX, int AY) {
  // Red is 40x + 10, green is 60y + 5 and blue is 0x33, so (1, 1) gives 0xFF324133; each channel
  // stays within its byte for x up to 6 and y up to 4.
  return 0xFF000000u | static_cast<std::uint32_t>(AX * 40 + 10) << 16 | static_cast<std::uint32_t>(AY * 60 + 5) << 8 | 0x33u;
}

// These are the smallest documents the skills, inventory and dialogue assets accept on import.
inline const char* const kDialogueXml = "<?xml version=\"1.0\"?><dialogues id=\"S\" default-lang=\"en-us\" />";
inline const char* const kInventoryXml = "<?xml version=\"1.0\"?><inventory path=\"\"><groups/></inventory>";
inline const char* const kSkillsXml = "<?xml version=\"1.0\"?><skillsystem id=\"S\"><groups/></skillsystem>";

// Each test gets its own temporary directory, and every file made by these helpers goes in it.
struct AssetFiles : testing::Test {
  TTempDir Dir;

  std::string Write(const std::string& AName, const std::string& ABytes) {
    const std::string path = Dir.File(AName);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << ABytes;
    return path;
  }
  // The bytes of the file at APath.
  static std::string Read(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Png(const std::string& AName, int AWidth, int AHeight) {
    fmx::TBitmap bitmap(AWidth, AHeight);
    fmx::TBitmapData data;
    // Pixels are set through the write mapping, and Unmap must come before the save so that the
    // pattern reaches the bitmap.
    bitmap.Map(fmx::TMapAccess::Write, data);
    for (int y = 0; y < AHeight; ++y)
      for (int x = 0; x < AWidth; ++x) data.SetPixel(x, y, fmx::TAlphaColor(PatternColor(x, y)));
    bitmap.Unmap(data);
    const std::string path = Dir.File(AName);
    // The file stream closes when the function returns, after the PNG has been written through it.
    rtl::TFileStream file(path, rtl::fmCreate);
    bitmap.SaveToStream(file, ".png");
    return path;
  }
  // An A8R8G8B8 image written by the imaging library's format.
  std::string Image(Norvale::TImageFileFormat& AFormat, const std::string& AName, int AWidth, int AHeight) {
    Norvale::TDynImageDataArray images(1);
    // Pixels are written as a plain row-major array with a stride of AWidth, and each value holds
    // PatternColor's ARGB layout.
    Norvale::AllocateImage(AWidth, AHeight, Norvale::ifA8R8G8B8, images[0]);
    auto* bits = static_cast<std::uint32_t*>(images[0].Bits);
    for (int y = 0; y < AHeight; ++y)
      for (int x = 0; x < AWidth; ++x) bits[y * AWidth + x] = PatternColor(x, y);
    rtl::TBytesStream data;
    // A failed save is recorded as a test failure, but the file is still written with whatever
    // bytes came out.
    EXPECT_TRUE(AFormat.SaveToStream(data, images));
    // The image memory is released once the bytes are in the stream; the stream keeps its own
    // copy.
    Norvale::ReleaseImageArray(images);
    return Write(AName, std::string(data.Bytes().begin(), data.Bytes().end()));
  }
  std::string Dds(const std::string& AName, int AWidth, int AHeight) {
    Norvale::TDDSFileFormat format;
    return Image(format, AName, AWidth, AHeight);
  }
  std::string Tga(const std::string& AName, int AWidth, int AHeight) {
    Norvale::TTargaFileFormat format;
    return Image(format, AName, AWidth, AHeight);
  }
  // An NV3 model file (JSON body) of an empty model named AId.
  std::string ModelBytes(const std::string& AId) {
    // The model has only an Id and a Filename, so the exporter writes a model with no content.
    auto model = rtl::CreateOwned<Norvale::TModelDef>();
    model->SetId(AId);
    model->SetFilename(AId + ".nv3");
    rtl::TBytesStream data;
    Norvale::TNorvaleNV3Exporter().SaveToStream(model.get(), &data);
    return std::string(data.Bytes().begin(), data.Bytes().end());
  }
  rtl::TBytes ModelData(const std::string& AId) { return Bytes(ModelBytes(AId)); }
  std::string Model(const std::string& AId) { return Write(AId + ".nv3", ModelBytes(AId)); }
};

}  // namespace nvtest
