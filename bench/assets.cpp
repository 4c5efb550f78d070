// Saving and loading a package of 1,000 assets (byte assets of 1 KB spread over the byte
// groups, every entry added through the archive reference as the manager does). Then:
// removing one entry from a 100 MB package archive (100 stored entries of 1 MB): in place,
// moving the later entries down (DeleteZipEntry), beside libzip (Debian libzip-dev), which
// removes by writing the whole archive anew on zip_close. The first, middle and last entry,
// each round on a fresh copy of the same archive; both ways are timed in the same round and
// the ratio libzip / in place is reported. Both copies are on disk before a round starts.
// Last, loading packages of 500, 2,000 and 8,000 small byte assets: the time per asset, the
// median of five loads, should not grow with the package.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "Norvale.AssetsManager.h"
#include "Norvale.Utils.Zip.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"

namespace {

constexpr int kEntries = 100;
constexpr std::size_t kEntrySize = 1 << 20;

std::string EntryName(int AIndex) { return "TEXTURE/" + std::to_string(AIndex) + ".bin"; }

// The folder of the benchmark's archives, removed at exit with everything in it.
struct TBenchFolder {
  std::filesystem::path Path = std::filesystem::temp_directory_path() / ("nv-bench-assets-" + std::to_string(getpid()));
  TBenchFolder() { std::filesystem::create_directories(Path); }
  ~TBenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
};

// The archive every round starts from, made once.
const std::string& MasterArchive() {
  static const std::string path = [] {
    // Made before the path, so it is destroyed after it: nothing reads the path once it is gone.
    static const TBenchFolder folder;
    const std::string dir = folder.Path.string();
    const std::string file = dir + "/master.zip";
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmWrite);
    std::mt19937 rng(1);
    rtl::TBytes data(kEntrySize);
    for (int i = 0; i < kEntries; ++i) {
      for (auto& b : data) b = static_cast<rtl::Byte>(rng());
      zip.Add(data, EntryName(i), rtl::TZipCompression::zcStored);
    }
    zip.Close();
    return file;
  }();
  return path;
}

std::string WorkCopy(const char* ASuffix) {
  const std::string copy = std::filesystem::path(MasterArchive()).parent_path() / (std::string("work-") + ASuffix + ".zip");
  std::filesystem::copy_file(MasterArchive(), copy, std::filesystem::copy_options::overwrite_existing);
  // On disk before the round: pages still being written back would slow whoever rewrites them.
  const int fd = open(copy.c_str(), O_RDONLY);
  if (fd >= 0) fsync(fd), close(fd);
  return copy;
}

void DeleteInPlace(const std::string& AFile, const std::string& AName) {
  rtl::TFileStream stream(AFile, rtl::fmOpenReadWrite);
  rtl::TZipFile zip;
  zip.Open(&stream, rtl::TZipMode::zmReadWrite);
  Norvale::DeleteZipEntry(zip, AName);
  zip.Close();
}

void DeleteWithLibzip(const std::string& AFile, const std::string& AName) {
  int error = 0;
  zip_t* zip = zip_open(AFile.c_str(), 0, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  const zip_int64_t index = zip_name_locate(zip, AName.c_str(), 0);
  if (index < 0 || zip_delete(zip, static_cast<zip_uint64_t>(index)) != 0 || zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("libzip could not remove the entry");
  }
}

double Seconds(std::chrono::steady_clock::duration ADuration) { return std::chrono::duration<double>(ADuration).count(); }

// Arg: 0 first, 1 middle, 2 last entry.
void BM_DeleteEntryOf100MBArchive(benchmark::State& AState) {
  const int index = AState.range(0) == 0 ? 0 : AState.range(0) == 1 ? kEntries / 2 : kEntries - 1;
  const std::string name = EntryName(index);
  double ours = 0, theirs = 0;
  for (auto _ : AState) {
    const std::string a = WorkCopy("ours"), b = WorkCopy("libzip");
    auto t0 = std::chrono::steady_clock::now();
    DeleteInPlace(a, name);
    auto t1 = std::chrono::steady_clock::now();
    DeleteWithLibzip(b, name);
    auto t2 = std::chrono::steady_clock::now();
    ours += Seconds(t1 - t0);
    theirs += Seconds(t2 - t1);
    AState.SetIterationTime(Seconds(t1 - t0));
  }
  const double rounds = static_cast<double>(AState.iterations());
  AState.counters["in_place_ms"] = ours / rounds * 1e3;
  AState.counters["libzip_ms"] = theirs / rounds * 1e3;
  AState.counters["libzip/in_place"] = theirs / ours;
}
BENCHMARK(BM_DeleteEntryOf100MBArchive)
    ->ArgName("first0_middle1_last2")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

constexpr int kAssets = 1000;
const char* const kByteNames[] = {"clip.wav", "movie.mp4", "note.txt", "logic.pas", "thing.prefab"};
const int kByteGroups[] = {2, 3, 4, 7, 8};

std::string BenchDir() { return std::filesystem::path(MasterArchive()).parent_path(); }

// A package of kAssets byte assets saved to AFile; each import writes its entries at once.
void SavePackage(const std::string& AFile) {
  std::filesystem::remove(AFile);
  Norvale::TNorvaleAssetsManager manager(nullptr);
  Norvale::TNorvaleAssetsPackage* package = manager.AddEmptyPackage("bench");
  package->LoadFromFile(AFile);
  std::mt19937 rng(7);
  rtl::TBytes data(1024);
  for (int i = 0; i < kAssets; ++i) {
    for (auto& b : data) b = static_cast<rtl::Byte>(rng());
    rtl::TBytesStream stream(data);
    const std::string name = std::to_string(i) + "-" + kByteNames[i % 5];
    package->GetAssetFromStream(kByteGroups[i % 5], name, &stream);
  }
  package->SaveToFile(AFile);
}

void BM_SavePackageOf1000Assets(benchmark::State& AState) {
  Norvale::InitializeAssetsManager();
  const std::string file = BenchDir() + "/thousand.zip";
  for (auto _ : AState) SavePackage(file);
  AState.counters["entries"] = static_cast<double>(kAssets * 2);
}
BENCHMARK(BM_SavePackageOf1000Assets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadPackageOf1000Assets(benchmark::State& AState) {
  Norvale::InitializeAssetsManager();
  const std::string file = BenchDir() + "/thousand.zip";
  if (!std::filesystem::exists(file)) SavePackage(file);
  int loaded = 0;
  for (auto _ : AState) {
    Norvale::TNorvaleAssetsManager manager(nullptr);
    Norvale::TNorvaleAssetsPackage* package = manager.LoadPackageFromFile(file);
    loaded = 0;
    for (int g = 0; g < package->Groups()->Count(); ++g) loaded += package->Groups()->Items(g)->Assets().Count();
  }
  if (loaded != kAssets) AState.SkipWithError("the package did not read back every asset");
  AState.counters["assets"] = loaded;
}
BENCHMARK(BM_LoadPackageOf1000Assets)->Iterations(3)->Unit(benchmark::kMillisecond);

// A package of ACount byte assets of 64 bytes in the MISC group, in the layout and with the
// descriptions the engine writes, made in one archive session (saved asset by asset, every
// entry would write the whole directory once).
void MakeSmallAssetsPackage(const std::string& AFile, int ACount) {
  Norvale::TNorvaleAssetsManager manager(nullptr);
  Norvale::TNorvaleAssetsGroup* group = manager.AddEmptyPackage("bench")->GetGroup(4);
  auto add = [](rtl::TZipFile& AZip, const std::string& AText, const std::string& AName) {
    AZip.Add(rtl::TBytes(AText.begin(), AText.end()), AName);
  };
  rtl::TZipFile zip;
  zip.Open(AFile, rtl::TZipMode::zmWrite);
  auto groupJson = group->ToJSON();
  groupJson->AddPair("path", group->GetArchivePath() + "/group.json");
  add(zip, groupJson->ToJSON(), group->GetArchivePath() + "/group.json");
  std::mt19937 rng(11);
  std::string data(64, '\0');
  for (int i = 0; i < ACount; ++i) {
    const std::string name = "note" + std::to_string(i) + ".txt";
    Norvale::TNorvaleAsset* asset = group->AddEmptyAsset(name, false);
    asset->SetExtension(".txt");
    const std::string path = asset->GetArchivePath();
    auto json = asset->ToJSON();
    json->AddPair("path", path + "/asset.json");
    add(zip, json->ToJSON(), path + "/asset.json");
    for (char& c : data) c = static_cast<char>('a' + rng() % 26);
    add(zip, data, path + "/" + name);
  }
  zip.Close();
}

// Arg: the number of assets. Only the load is timed, not freeing the package.
void BM_LoadPackageTimePerAsset(benchmark::State& AState) {
  Norvale::InitializeAssetsManager();
  const int count = static_cast<int>(AState.range(0));
  const std::string file = BenchDir() + "/small-assets-" + std::to_string(count) + ".zip";
  if (!std::filesystem::exists(file)) MakeSmallAssetsPackage(file, count);
  int loaded = 0;
  double seconds = 0;
  for (auto _ : AState) {
    Norvale::TNorvaleAssetsManager manager(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    Norvale::TNorvaleAssetsPackage* package = manager.LoadPackageFromFile(file);
    const auto t1 = std::chrono::steady_clock::now();
    loaded = package->GetGroup("MISC")->Assets().Count();
    seconds += Seconds(t1 - t0);
    AState.SetIterationTime(Seconds(t1 - t0));
  }
  if (loaded != count) AState.SkipWithError("the package did not read back every asset");
  AState.counters["us_per_asset"] = seconds / static_cast<double>(AState.iterations()) / count * 1e6;
}
BENCHMARK(BM_LoadPackageTimePerAsset)
    ->ArgName("assets")
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
