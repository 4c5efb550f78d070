// The imaging library on 2048 x 2048 images: DXT1 decode and encode through DDS files, TGA
// RLE decode and a filtered rescale to 1024 x 1024, each beside ImageMagick doing the same
// work on the same files. ImageMagick runs as a program (Debian's /usr/bin/convert): its
// figures include starting the process, which MagickStartup measures on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.Operations.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"

namespace {

using namespace Norvale;

// Edge of the square test image in pixels: 2048 x 2048 x 4 bytes gives the 16 MiB raw file, and
// 2048 is a whole number of DXT1's 4 x 4 blocks.
constexpr int Size = 2048;

// Built once through Fixture and shared by every benchmark: the source pixels in memory and on
// disk, and the DXT1 and RLE files both as byte vectors for the library and as files for convert.
struct TFixture {
  std::string Folder;
  TImageData Plain;  // A8R8G8B8
  // Encoded once in the constructor, so the decode benchmarks time decoding only.
  std::vector<std::uint8_t> DXT1File, RLEFile;

  TFixture() {
    // A fixed folder under the temp directory; create_directories does not fail if it already
    // exists.
    Folder = (std::filesystem::temp_directory_path() / "nv-imaging-bench").string();
    std::filesystem::create_directories(Folder);
    AllocateImage(Size, Size, ifA8R8G8B8, Plain);
    auto* p = static_cast<std::uint8_t*>(Plain.Bits);
    for (int y = 0; y < Size; ++y)
      for (int x = 0; x < Size; ++x, p += 4) {
        // Runs of equal pixels along each row keep the RLE file realistic.
        p[0] = static_cast<std::uint8_t>((x / 16) * 3);
        p[1] = static_cast<std::uint8_t>(y / 8);
        p[2] = static_cast<std::uint8_t>((x / 16 + y / 16) & 0xFF);
        p[3] = 255;
      }
    // Each channel depends on x only through x / 16, so every row holds 128 runs of 16 equal
    // pixels; blue is (x / 16) * 3 cut to 8 bits, e.g. x = 2047 gives 381, stored as 125, and
    // green y / 8 stays within 0..255 because y ends at 2047.
    std::ofstream(Folder + "/source.rgba", std::ios::binary)
        .write(static_cast<const char*>(Plain.Bits), Plain.Size);  // B, G, R, A: read as bgra
    // The conversions work on a duplicate because ChangeImageFormat works in place, and Plain must
    // stay A8R8G8B8 for the encode and rescale benchmarks.
    TDynImageDataArray images(1);
    DuplicateImage(Plain, images[0]);
    ChangeImageFormat(images[0], ifDXT1);
    DXT1File = Save<TDDSFileFormat>(images, false);
    // Converted from the DXT1 image, so the Targa file holds pixels that went through DXT1's lossy
    // compression rather than Plain's exact values.
    ChangeImageFormat(images[0], ifR8G8B8);
    RLEFile = Save<TTargaFileFormat>(images, true);
    ReleaseImageArray(images);
    std::ofstream(Folder + "/dxt1.dds", std::ios::binary)
        .write(reinterpret_cast<const char*>(DXT1File.data()), static_cast<std::streamsize>(DXT1File.size()));
    std::ofstream(Folder + "/rle.tga", std::ios::binary)
        .write(reinterpret_cast<const char*>(RLEFile.data()), static_cast<std::streamsize>(RLEFile.size()));
  }
  // Runs at program exit; remove_all gets an error_code so that a failed cleanup does not throw
  // from the destructor.
  ~TFixture() {
    ReleaseImage(Plain);
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }

  // Encodes into a buffer of 5 bytes per pixel plus 4096, more than DXT1 or 3-byte RLE Targa can
  // take; size goes in as the capacity and the vector is cut to the size SaveToMemory leaves in
  // it. ARLE reaches only the Targa format, through if constexpr.
  template <class TFormat>
  static std::vector<std::uint8_t> Save(const TDynImageDataArray& AImages, bool ARLE) {
    TFormat format;
    if constexpr (std::is_same_v<TFormat, TTargaFileFormat>) format.SetUseRLE(ARLE);
    std::vector<std::uint8_t> out(std::size_t(Size) * Size * 5 + 4096);
    std::int64_t size = static_cast<std::int64_t>(out.size());
    format.SaveToMemory(out.data(), size, AImages);
    out.resize(static_cast<std::size_t>(size));
    return out;
  }
};

// A function-local static: the fixture and its files are made by the first benchmark that calls
// this and removed at exit.
TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

// Times whole convert runs with their output thrown away; a non-zero exit status marks the run as
// failed rather than timing an error.
void RunMagick(benchmark::State& AState, const std::string& AArguments) {
  const std::string command = "/usr/bin/convert " + AArguments + " >/dev/null 2>&1";
  for (auto _ : AState)
    if (std::system(command.c_str()) != 0) AState.SkipWithError("convert failed");
}

void DDS_DXT1_Decode(benchmark::State& AState) {
  const TFixture& f = Fixture();
  TDDSFileFormat dds;
  for (auto _ : AState) {
    TDynImageDataArray images;
    dds.LoadFromMemory(f.DXT1File.data(), static_cast<std::int64_t>(f.DXT1File.size()), images);
    // The timed decode includes expanding the DXT1 blocks to 32-bit pixels, since convert must
    // also produce full pixels for null:.
    ChangeImageFormat(images[0], ifA8R8G8B8);
    benchmark::DoNotOptimize(images[0].Bits);
    ReleaseImageArray(images);
  }
}
BENCHMARK(DDS_DXT1_Decode)->Unit(benchmark::kMillisecond);

// null: is ImageMagick's discarding output, so only reading and decoding dxt1.dds count; five
// fixed iterations, since each one starts a process.
void DDS_DXT1_Decode_ImageMagick(benchmark::State& AState) { RunMagick(AState, Fixture().Folder + "/dxt1.dds null:"); }
BENCHMARK(DDS_DXT1_Decode_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(5);

void DDS_DXT1_Encode(benchmark::State& AState) {
  const TFixture& f = Fixture();
  TDDSFileFormat dds;
  // Reused by every iteration: a 2048 x 2048 DXT1 image is 2 MiB (8 bytes per 4 x 4 block), so
  // Size * Size bytes leaves room for the header.
  std::vector<std::uint8_t> out(std::size_t(Size) * Size + 4096);
  for (auto _ : AState) {
    TDynImageDataArray images(1);
    // Copied each iteration because the conversion happens in place, so the timing includes the
    // copy.
    DuplicateImage(f.Plain, images[0]);
    ChangeImageFormat(images[0], ifDXT1);
    // Reset each time because SaveToMemory overwrites it with the number of bytes written.
    std::int64_t size = static_cast<std::int64_t>(out.size());
    dds.SaveToMemory(out.data(), size, images);
    ReleaseImageArray(images);
  }
}
BENCHMARK(DDS_DXT1_Encode)->Unit(benchmark::kMillisecond);

void DDS_DXT1_Encode_ImageMagick(benchmark::State& AState) {
  const std::string& folder = Fixture().Folder;
  // The raw file has no header, hence -size and -depth; the defines ask for DXT1 with no mipmaps,
  // like the single image handed to the library.
  RunMagick(AState, "-size 2048x2048 -depth 8 bgra:" + folder + "/source.rgba -define dds:compression=dxt1 "
                    "-define dds:mipmaps=0 -define dds:cluster-fit=false " + folder + "/out.dds");
}
BENCHMARK(DDS_DXT1_Encode_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(3);

void TGA_RLE_Decode(benchmark::State& AState) {
  const TFixture& f = Fixture();
  TTargaFileFormat tga;
  for (auto _ : AState) {
    TDynImageDataArray images;
    tga.LoadFromMemory(f.RLEFile.data(), static_cast<std::int64_t>(f.RLEFile.size()), images);
    benchmark::DoNotOptimize(images[0].Bits);
    ReleaseImageArray(images);
  }
}
BENCHMARK(TGA_RLE_Decode)->Unit(benchmark::kMillisecond);

void TGA_RLE_Decode_ImageMagick(benchmark::State& AState) { RunMagick(AState, Fixture().Folder + "/rle.tga null:"); }
BENCHMARK(TGA_RLE_Decode_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(5);

void Rescale_Linear_2048_To_1024(benchmark::State& AState) {
  const TFixture& f = Fixture();
  for (auto _ : AState) {
    TImageData copy;
    DuplicateImage(f.Plain, copy);
    // RescaleImage works in place, so each iteration copies first; ImageMagick's Triangle filter
    // below is the linear counterpart.
    RescaleImage(copy, 1024, 1024, LinearFilter);
    ReleaseImage(copy);
  }
}
BENCHMARK(Rescale_Linear_2048_To_1024)->Unit(benchmark::kMillisecond);

void Rescale_Linear_2048_To_1024_ImageMagick(benchmark::State& AState) {
  // The ! makes convert produce exactly 1024x1024 instead of keeping the aspect ratio.
  RunMagick(AState, "-size 2048x2048 -depth 8 bgra:" + Fixture().Folder + "/source.rgba -filter Triangle -resize 1024x1024! null:");
}
BENCHMARK(Rescale_Linear_2048_To_1024_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(5);

// What reading the same 16 MiB of raw pixels and starting convert costs ImageMagick alone.
void MagickStartup(benchmark::State& AState) {
  // Subtracting this from the other ImageMagick figures leaves roughly their decode, encode or
  // resize work.
  RunMagick(AState, "-size 2048x2048 -depth 8 bgra:" + Fixture().Folder + "/source.rgba null:");
}
BENCHMARK(MagickStartup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
