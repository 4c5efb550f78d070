// What a package's archive keeps when a write goes wrong or the archive is crowded: an asset
// whose new data does not fit keeps its old data (saved through the package or imported
// again), an archive of the most entries the format allows still takes an asset's new data,
// and an archive whose end record counts fewer entries than its directory holds loses none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Utils.Zip.h"
#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using nvtest::TZipEntries;

// Named: the unity build compiles this file with others that have helpers of the same names.
namespace archive_replace_test {

std::string Bytes(std::size_t ACount, unsigned ASeed) {
  std::mt19937 rng(ASeed);
  std::string result(ACount, '\0');
  for (char& c : result) c = static_cast<char>(rng());
  return result;
}

std::string Contents(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry in archive order, as the engine reads it.
TZipEntries Entries(const std::string& AFile) {
  rtl::TZipFile zip;
  zip.Open(AFile, rtl::TZipMode::zmRead);
  TZipEntries result;
  for (int i = 0; i < zip.FileCount(); ++i) {
    const rtl::TBytes data = zip.Read(i);
    result.emplace_back(zip.Records()[static_cast<std::size_t>(i)].FileName, std::string(data.begin(), data.end()));
  }
  return result;
}

std::string StreamText(rtl::TMemoryStream& AStream) {
  return AStream.Size() ? std::string(reinterpret_cast<const char*>(AStream.Memory()), static_cast<std::size_t>(AStream.Size()))
                        : std::string();
}

struct ArchiveReplace : testing::Test {
  ArchiveReplace() { InitializeAssetsManager(); }
  ~ArchiveReplace() override { FinalizeAssetsManager(); }

  std::string Write(const std::string& AName, const std::string& ABytes) {
    const std::string path = Dir.File(AName);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << ABytes;
    return path;
  }
  void Python(const std::string& AScript, const std::string& AArgs) {
    const auto [code, output] = nvtest::RunPython(Dir.File("make.py"), AScript, AArgs);
    ASSERT_EQ(code, 0) << output;
  }
  // A package file holding "note.txt" (ANote) and "tail.txt" in its MISC group, saved whole
  // (every group's description is in it), loaded and saved again: saving it once more after
  // loading writes the same bytes (the groups' ids follow the order they load in).
  std::string MakePackage(const std::string& ANote) {
    const std::string file = Dir.File("pack.zip");
    {
      TNorvaleAssetsManager writer(nullptr);
      TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
      package->LoadFromFile(file);
      package->AddAssetFromFile(Write("note.txt", ANote));
      package->AddAssetFromFile(Write("tail.txt", "the asset after it"));
      package->SaveToFile(file);
    }
    TNorvaleAssetsManager again(nullptr);
    again.LoadPackageFromFile(file)->SaveToFile(file);
    return file;
  }
  // The MISC asset of that file name in a package loaded from AFile by AManager.
  static TNorvaleStreamAsset* Note(TNorvaleAssetsManager& AManager, const std::string& AFile, const std::string& AName) {
    TNorvaleAssetsPackage* package = AManager.LoadPackageFromFile(AFile);
    return dynamic_cast<TNorvaleStreamAsset*>(package->GetGroup("MISC")->FindAssetByFilename(AName, false));
  }

  nvtest::TTempDir Dir;
};

// --- A replacement that fails -----------------------------------------------------------------

struct TReplaceWay {
  const char* Name;
  // Gives the asset the bytes of ANewFile (named as the asset) through the package or itself.
  std::function<void(TNorvaleAssetsPackage* APackage, TNorvaleStreamAsset* AAsset, const std::string& ANewFile)> Write;
};
void PrintTo(const TReplaceWay& AWay, std::ostream* AOut) { *AOut << AWay.Name; }

const TReplaceWay kReplaceWays[] = {
    {"PackageSaveToFile",
     [](TNorvaleAssetsPackage* APackage, TNorvaleStreamAsset* AAsset, const std::string& ANewFile) {
       AAsset->Stream()->LoadFromFile(ANewFile);
       APackage->SaveToFile(APackage->Filename());
     }},
    {"AssetImportFromFile",
     [](TNorvaleAssetsPackage*, TNorvaleStreamAsset* AAsset, const std::string& ANewFile) {
       AAsset->ImportFromFile(ANewFile, TAssetImportFlags());
     }},
};

class ArchiveReplaceFailure : public ArchiveReplace, public testing::WithParamInterface<TReplaceWay> {};

// The file may grow by 1,500 bytes: enough for the descriptions written again, not for the
// new data (6,000 bytes in place of 2,000). Deleting the old data first would have made the
// room for everything but the new data.
TEST_P(ArchiveReplaceFailure, LeavesTheOldDataReadable) {
  const std::string old = Bytes(2000, 1);
  const std::string file = MakePackage(old);
  const std::string newFile = Write("new/note.txt", Bytes(6000, 2));
  const TZipEntries before = Entries(file);
  const auto limit = static_cast<long long>(std::filesystem::file_size(file)) + 1500;

  const int code = nvtest::InChildWithFileLimit(limit, [&] {
    TNorvaleAssetsManager manager(nullptr);
    TNorvaleStreamAsset* note = Note(manager, file, "note.txt");
    if (!note) return 1;
    try {
      GetParam().Write(note->Group()->Package(), note, newFile);
    } catch (const rtl::Exception& e) {
      return e.Message() == "Stream write error" ? 10 : 11;
    }
    return 0;
  });
  EXPECT_EQ(code, 10) << "0: written, 11: another error";
  nvtest::ExpectZipReadersAgree(file, before);
  TNorvaleAssetsManager manager(nullptr);
  TNorvaleStreamAsset* note = nullptr;
  EXPECT_NO_THROW(note = Note(manager, file, "note.txt"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(StreamText(*note->Stream()), old);
}

INSTANTIATE_TEST_SUITE_P(Ways, ArchiveReplaceFailure, testing::ValuesIn(kReplaceWays),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// --- Crowded and miscounted archives ----------------------------------------------------------

// 65,535 entries are as many as the format counts without ZIP64: an asset's new data still
// goes in, imported and saved, and the count stays.
TEST_F(ArchiveReplace, AnArchiveOfTheMostEntriesTakesAnAssetsNewData) {
  const std::string file = MakePackage("old");
  const auto filled = static_cast<int>(Entries(file).size());
  Python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
      "    for i in range(65535 - int(sys.argv[2])): z.writestr('FILL/%05d' % i, '')\n",
      nvtest::ShellQuote(file) + " " + std::to_string(filled));
  {
    TNorvaleAssetsManager manager(nullptr);
    TNorvaleStreamAsset* note = Note(manager, file, "note.txt");
    ASSERT_NE(note, nullptr);
    note->ImportFromFile(Write("new/note.txt", "imported"), TAssetImportFlags());
    note->Stream()->Clear();
    note->Stream()->WriteBuffer("saved", 5);
    note->Group()->Package()->SaveToFile(file);
  }
  const TZipEntries entries = Entries(file);
  EXPECT_EQ(entries.size(), 65535u);
  nvtest::ExpectZipReadersAgree(file, entries);
  TNorvaleAssetsManager manager(nullptr);
  TNorvaleStreamAsset* note = Note(manager, file, "note.txt");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(StreamText(*note->Stream()), "saved");
}

struct TChangeCase {
  const char* Name;
  std::function<void(TNorvaleArchiveReference& AReference)> Change;
  TZipEntries Expected;  // what the archive then holds
};
void PrintTo(const TChangeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

const TChangeCase kChangeCases[] = {
    {"AddFromStream",
     [](TNorvaleArchiveReference& AReference) {
       rtl::TStringStream data("new");
       AReference.AddFromStream(data, "f.txt");
     },
     {{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}, {"d.txt", "ddd"}, {"e.txt", "eee"}, {"f.txt", "new"}}},
    {"ReplaceFromStream",
     [](TNorvaleArchiveReference& AReference) {
       rtl::TStringStream data("new");
       AReference.ReplaceFromStream(data, "b.txt");
     },
     {{"a.txt", "aaa"}, {"b.txt", "new"}, {"c.txt", "ccc"}, {"d.txt", "ddd"}, {"e.txt", "eee"}}},
    {"DeleteFile", [](TNorvaleArchiveReference& AReference) { AReference.DeleteFile("e.txt"); },
     {{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}, {"d.txt", "ddd"}}},
};

class ArchiveShortCount : public ArchiveReplace, public testing::WithParamInterface<TChangeCase> {};

// Five entries whose end record counts three, as writers that wrap the count leave it: every
// record is read (as python3 reads them), and a change keeps all of them.
TEST_P(ArchiveShortCount, EveryEntryIsReadAndKept) {
  const std::string file = Dir.File("short.zip");
  Python(
      "import sys, struct, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n in 'abcde': z.writestr(n + '.txt', n * 3)\n"
      "data = bytearray(open(sys.argv[1], 'rb').read())\n"
      "struct.pack_into('<HH', data, len(data) - 22 + 8, 3, 3)\n"
      "open(sys.argv[1], 'wb').write(data)\n"
      "assert len(zipfile.ZipFile(sys.argv[1]).namelist()) == 5\n",
      nvtest::ShellQuote(file));
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
  EXPECT_EQ(reference->FileNames(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
  GetParam().Change(*reference);
  nvtest::ExpectZipReadersAgree(file, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, ArchiveShortCount, testing::ValuesIn(kChangeCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// 65,537 entries with the count wrapped to 1 (ZIP64 records taken out): read whole, but no
// directory could count them, so every change is refused and the file stays as it was.
TEST_F(ArchiveReplace, AnArchiveOfMoreEntriesThanTheCountHoldsIsReadButNotChanged) {
  const std::string file = Dir.File("wrapped.zip");
  Python(
      "import sys, struct, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for i in range(65537): z.writestr('e/%05d' % i, str(i))\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "z64 = data.rfind(b'PK\\x06\\x06')\n"
      "size, offset = struct.unpack('<QQ', data[z64 + 40:z64 + 56])\n"
      "end = struct.pack('<4s4H2LH', b'PK\\x05\\x06', 0, 0, 1, 1, size, offset, 0)\n"
      "open(sys.argv[1], 'wb').write(data[:z64] + end)\n"
      "assert len(zipfile.ZipFile(sys.argv[1]).namelist()) == 65537\n",
      nvtest::ShellQuote(file));
  const std::string before = Contents(file);
  TNorvaleArchiveReferences registry(nullptr);
  TNorvaleArchiveReference* reference = registry.CreateArchiveByFilename(file);
  EXPECT_EQ(reference->FileNames().size(), 65537u);
  rtl::TStringStream read;
  rtl::TZipHeader header;
  reference->ReadToStream("e/65536", &read, header);
  EXPECT_EQ(read.DataString(), "65536");
  rtl::TStringStream data("new");
  const std::function<void()> changes[] = {
      [&] { reference->AddFromStream(data, "f.txt"); },
      [&] { reference->ReplaceFromStream(data, "e/00007"); },
      [&] { reference->DeleteFile("e/00007"); },
  };
  for (const auto& change : changes) {
    EXPECT_EQ(nvtest::MessageOf(change), "Too many zip entries (ZIP64 archives are not supported)");
    EXPECT_EQ(reference->OpenCount(), 0);
  }
  EXPECT_TRUE(Contents(file) == before);
}

}  // namespace archive_replace_test
