// Packages keep what they hold: what is imported can be read back, one unreadable asset does
// not take the others with it, a package of textures alone is saved, and archives changed by
// other tools (names with "\", a group folder under another name) still load as one package.
// An asset is never named so that its data would overwrite its description, and a load that
// failed leaves no package behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

#include "nv3/AssetFixtures.h"

using namespace Norvale;
using nvtest::MessageOf;

namespace {

// Each test gets one manager of its own, created with a null owner. The helpers check archives and
// rewrite them through external unzip and python3 processes.
struct PackageIntegrity : nvtest::AssetFiles {
  TNorvaleAssetsManager Manager{nullptr};

  // The archive passes `unzip -t` and python3's testzip.
  void ExpectSound(const std::string& AFile) {
    // unzip runs under a fixed locale so that its handling of entry names does not depend on the
    // host's settings.
    const auto [unzipCode, unzipOut] = nvtest::RunCommand("LC_ALL=C.UTF-8 unzip -t " + nvtest::ShellQuote(AFile));
    EXPECT_EQ(unzipCode, 0) << unzipOut;
    const auto [pyCode, pyOut] =
        nvtest::RunPython(Dir.File("check.py"),
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                          "    sys.exit(0 if z.testzip() is None else 1)\n",
                          nvtest::ShellQuote(AFile));
    EXPECT_EQ(pyCode, 0) << pyOut;
  }

  // Rewrites the archive with python3, every name passed through the Python expression ARename
  // (of `n`), contents unchanged.
  void RenameEntries(const std::string& AFile, const std::string& ARename) {
    // All names and data are read into memory before the file is reopened in 'w' mode, because
    // that mode truncates it. ARename is pasted into the Python source, so it must be a valid
    // expression over n. For example, "n.replace('/', '\\\\')" reaches Python as n.replace('/',
    // '\\') and turns MISC/x/y into MISC\x\y.
    const auto [code, out] = nvtest::RunPython(Dir.File("rename.py"),
                                               "import sys, zipfile\n"
                                               "src = zipfile.ZipFile(sys.argv[1])\n"
                                               "items = [(i.filename, src.read(i.filename)) for i in src.infolist()]\n"
                                               "src.close()\n"
                                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as dst:\n"
                                               "    for n, data in items: dst.writestr(" + ARename + ", data)\n",
                                               nvtest::ShellQuote(AFile));
    ASSERT_EQ(code, 0) << out;
  }
};

// Asset file names by group name, with their bytes (byte assets) or pixels (textures).
std::map<std::string, std::map<std::string, std::string>> Contents(TNorvaleAssetsPackage* APackage) {
  std::map<std::string, std::map<std::string, std::string>> result;
  for (int i = 0; i < APackage->Groups()->Count(); ++i) {
    TNorvaleAssetsGroup* group = APackage->Groups()->Items(i);
    // operator[] creates the entry even for a group with no assets, so comparisons of whole maps
    // also compare which groups exist.
    auto& assets = result[group->Descr()];
    for (TNorvaleAsset* asset : group->Assets().Values()) {
      std::string content;
      if (auto* bytes = dynamic_cast<TNorvaleStreamAsset*>(asset)) content = nvtest::StreamText(*bytes->Stream());
      if (auto* texture = dynamic_cast<TNorvaleTextureAsset*>(asset))
        content = texture->Bitmap() ? nvtest::PixelText(*texture->Bitmap()) : "no bitmap";
      assets[asset->Filename()] = content;
    }
  }
  return result;
}

// Holds the zip entry-size limit for one scope and puts back the previous value when the scope
// ends.
struct TLimitScope {
  explicit TLimitScope(rtl::Int64 AValue) { rtl::TZipFile::SetMaxEntrySize(AValue); }
  ~TLimitScope() { rtl::TZipFile::SetMaxEntrySize(Saved); }
  TLimitScope(const TLimitScope&) = delete;
  TLimitScope& operator=(const TLimitScope&) = delete;
  // The member initializer runs before the constructor body, so the old limit is read before
  // SetMaxEntrySize replaces it. The deleted copy operations keep the restore from running twice.
  rtl::Int64 Saved = rtl::TZipFile::MaxEntrySize();
};

// A 1024-byte entry limit is in force for the whole test; big.txt at 2000 bytes is over it,
// note.txt at 5 bytes is under. The package is bound to pack.zip before any asset is added, so
// each import is written into that file at once, and the file can be checked and reloaded without
// a SaveToFile.
TEST_F(PackageIntegrity, AnAssetTheReaderWouldRefuseIsNotImported) {
  const TLimitScope limit(1024);
  const std::string file = Dir.File("pack.zip");
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->LoadFromFile(file);
  package->AddAssetFromFile(Write("note.txt", "small"));
  // The refused import must name both the file and the limit, and it must leave MISC with note.txt
  // only.
  const std::string message = MessageOf([&] { package->AddAssetFromFile(Write("big.txt", std::string(2000, 'b'))); });
  EXPECT_NE(message.find("big.txt"), std::string::npos) << message;
  EXPECT_NE(message.find("more than the 1024 bytes"), std::string::npos) << message;
  EXPECT_EQ(package->GetGroup("MISC")->Assets().Count(), 1);
  ExpectSound(file);
  TNorvaleAssetsManager other(nullptr);
  // A second, independent manager reads the file, so the check relies on the archive alone and not
  // on the first manager's state.
  EXPECT_EQ(Contents(other.LoadPackageFromFile(file))["MISC"], (std::map<std::string, std::string>{{"note.txt", "small"}}));
}

// Decision: the assets that load are kept with the archive; the failures then raise one
// exception naming each failed entry. The failed asset's entries stay in the archive.
TEST_F(PackageIntegrity, OneUnreadableAssetLeavesTheOthersLoadedAndIsReported) {
  // The writer and its package go out of scope before the read starts, so the read has only the
  // file on disk to work from.
  const std::string file = Dir.File("pack.zip");
  const std::string big(4000, 'B');
  std::string bigEntry;
  {
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
    package->LoadFromFile(file);
    package->AddAssetFromFile(Write("note.txt", "small"));
    // A data entry is the asset's archive folder plus its file name, so this is the exact entry
    // the failure message must name.
    bigEntry = package->AddAssetFromFile(Write("big.txt", big))->GetArchivePath() + "/big.txt";
    package->AddAssetFromFile(Write("clip.wav", "RIFF"));
  }
  TNorvaleAssetsPackage* read = Manager.AddEmptyPackage("pack");
  {
    // The limit covers only this block: big.txt (4000 bytes) fails to load here, and the limit is
    // back to its old value before the save below.
    const TLimitScope limit(1024);  // as if big.txt were past the reader's limit
    const std::string message = MessageOf([&] { read->LoadFromFile(file); });
    EXPECT_NE(message.find("failed to load 1 asset(s) of package \"pack\""), std::string::npos) << message;
    EXPECT_NE(message.find(bigEntry), std::string::npos) << message;
  }
  // The exception does not unbind the package: the archive and the two assets that did load stay.
  EXPECT_TRUE(read->HasArchive());
  auto contents = Contents(read);
  EXPECT_EQ(contents["MISC"], (std::map<std::string, std::string>{{"note.txt", "small"}}));
  EXPECT_EQ(contents["AUDIO"], (std::map<std::string, std::string>{{"clip.wav", "RIFF"}}));
  read->SaveToFile(file);
  // The save keeps the bytes of the entry that failed to load, so its 4000 bytes are still in the
  // archive.
  EXPECT_EQ(nvtest::ZipEntryText(file, bigEntry), big);
  ExpectSound(file);
}

// The package holds nothing but textures, and is written once to a file and once to a memory
// stream.
TEST_F(PackageIntegrity, APackageOfTexturesAloneIsSavedAndLoadsBack) {
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("textures");
  package->AddAssetFromFile(Png("a.png", 2, 3));
  package->AddAssetFromFile(Png("b.png", 4, 1));
  const auto contents = Contents(package);
  const std::string file = Dir.File("textures.zip");
  package->SaveToFile(file);
  ASSERT_TRUE(std::filesystem::exists(file));
  ExpectSound(file);
  TNorvaleAssetsManager fromFile(nullptr);
  // Only the TEXTURE group is compared, since that is the only group that holds assets.
  EXPECT_EQ(Contents(fromFile.LoadPackageFromFile(file))["TEXTURE"], contents.at("TEXTURE"));

  TNorvaleAssetsPackage* other = Manager.AddEmptyPackage("more textures");
  other->AddAssetFromFile(Png("c.png", 1, 1));
  rtl::TMemoryStream stream;
  other->SaveToStream(stream);
  ASSERT_GT(stream.Size(), 0);
  TNorvaleAssetsManager fromStream(nullptr);
  TNorvaleAssetsPackage* read = fromStream.AddEmptyPackage("more textures");
  // SaveToStream leaves the position at the end of the data, so the stream is rewound before it is
  // read.
  stream.SetPosition(0);
  read->LoadFromStream(&stream);
  EXPECT_EQ(Contents(read)["TEXTURE"], Contents(other).at("TEXTURE"));
}

// The package name here is "pack.zip", and the three assets land in three different groups.
TEST_F(PackageIntegrity, APackageRezippedWithBackslashSeparatorsLoads) {
  const std::string file = Dir.File("pack.zip");
  std::map<std::string, std::map<std::string, std::string>> written;
  {
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack.zip");
    package->LoadFromFile(file);
    package->AddAssetFromFile(Write("note.txt", "text"));
    package->AddAssetFromFile(Write("clip.wav", "RIFF"));
    package->AddAssetFromFile(Png("photo.png", 2, 2));
    written = Contents(package);
  }
  RenameEntries(file, "n.replace('/', '\\\\')");
  // This confirms the rename took effect. Without it, the test below could pass on an archive that
  // still uses forward slashes.
  ASSERT_NE(nvtest::RunCommand("unzip -l " + nvtest::ShellQuote(file)).second.find("MISC\\"), std::string::npos);
  // Whole maps are compared, so every group and every asset must come back under the same names
  // despite the backslashes.
  EXPECT_EQ(Contents(Manager.LoadPackageFromFile(file)), written);
}

TEST_F(PackageIntegrity, ANestedArchivePathFindsItsSubGroupByNameAfterReadingBack) {
  const std::string file = Dir.File("pack.zip");
  std::string path, skinId;
  {
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
    package->LoadFromFile(file);
    package->AddAssetFromFile(Write("clip.wav", "RIFF"));  // AUDIO comes first in the archive
    auto* car = dynamic_cast<TNorvaleModelAsset*>(package->AddAssetFromFile(Model("car")));
    ASSERT_NE(car, nullptr);
    // The skin goes into the car's sub-group 1. The path on the next line shows that this
    // sub-group is a TEXTURE group.
    TNorvaleAsset* skin = car->GetSubAssetFromFile(1, Png("skin.png", 2, 2));
    ASSERT_NE(skin, nullptr);
    skinId = GUIDToString(skin->Id());
    // An archive path is built from group names and asset ids, for example MODEL/{car
    // id}/TEXTURE/{skin id}/asset.json.
    path = "MODEL/" + GUIDToString(car->Id()) + "/TEXTURE/" + skinId + "/asset.json";
    EXPECT_EQ(package->FindAssetByArchivePath(path), skin);
  }
  TNorvaleAssetsPackage* read = Manager.LoadPackageFromFile(file);
  // Because AUDIO is written first, the groups read back are in a different order, so the lookup
  // below must find the group by its name and not by its index.
  ASSERT_NE(read->GetGroupIndex("TEXTURE"), 1);  // the groups follow the archive, the sub-groups not
  TNorvaleAsset* found = read->FindAssetByArchivePath(path);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GUIDToString(found->Id()), skinId);
  EXPECT_EQ(found->Filename(), "skin.png");
}

// Three notes are written under MISC, then every entry is moved under the folder NOTES.
TEST_F(PackageIntegrity, AGroupFolderNamedOtherwiseThanItsDescriptionIsOneGroup) {
  const std::string file = Dir.File("pack.zip");
  {
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
    package->LoadFromFile(file);
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) package->AddAssetFromFile(Write(name, name));
  }
  // n[5:] drops the five characters "MISC/", so MISC/{id}/one.txt becomes NOTES/{id}/one.txt. The
  // group's own description file moves with the others.
  RenameEntries(file, "'NOTES/' + n[5:] if n.startswith('MISC/') else n");
  TNorvaleAssetsPackage* read = Manager.LoadPackageFromFile(file);
  int named = 0;
  // The bool from the comparison adds 1 for each group whose Descr is MISC.
  for (int i = 0; i < read->Groups()->Count(); ++i) named += read->Groups()->Items(i)->Descr() == "MISC";
  EXPECT_EQ(named, 1);
  // With the total held at ten and exactly one MISC group, the NOTES folder is read as the MISC
  // group and not as an extra group.
  EXPECT_EQ(read->Groups()->Count(), 10);
  EXPECT_EQ(Contents(read)["MISC"],
            (std::map<std::string, std::string>{{"one.txt", "one.txt"}, {"two.txt", "two.txt"}, {"three.txt", "three.txt"}}));
}

// An asset's data entry is its folder and its file name, so data named "asset.json" would be
// written over its own description. Every way of naming an asset so is refused before the
// archive changes; the package then saves and reads back whole.
struct TAssetJsonCase {
  const char* Name;
  // ANamed: a file "asset.json"; ANote: an asset of the package.
  void (*Action)(TNorvaleAssetsPackage* APackage, TNorvaleAsset* ANote, const std::string& ANamed);
};

// gtest calls this to print the parameter, so a failure shows the case name instead of raw bytes.
void PrintTo(const TAssetJsonCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

struct AssetNamedAssetJson : PackageIntegrity, testing::WithParamInterface<TAssetJsonCase> {};

TEST_P(AssetNamedAssetJson, IsRefusedBeforeTheArchiveChanges) {
  const std::string named = Write("asset.json", "{\"not\":\"a description\"}");
  const std::string file = Dir.File("pack.zip");
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->LoadFromFile(file);
  TNorvaleAsset* note = package->AddAssetFromFile(Write("note.txt", "small"));
  package->AddAssetFromFile(Write("clip.wav", "RIFF"));
  const auto contents = Contents(package);
  // A byte copy of the archive: any write made by a refused action would show up as a difference.
  const std::string before = Read(file);

  const std::string message = MessageOf([&] { GetParam().Action(package, note, named); });
  EXPECT_NE(message.find("\"asset.json\" is the name of the asset's own description"), std::string::npos) << message;
  // The comparison uses == inside EXPECT_TRUE, so a failure does not print the two archives'
  // bytes.
  EXPECT_TRUE(Read(file) == before) << "the archive changed";
  EXPECT_EQ(Contents(package), contents);
  package->SaveToFile(file);
  ExpectSound(file);
  TNorvaleAssetsManager other(nullptr);
  EXPECT_EQ(Contents(other.LoadPackageFromFile(file)), contents);
}

// There are seven cases, and each test is named after its case's Name through the last lambda.
INSTANTIATE_TEST_SUITE_P(
    Ways, AssetNamedAssetJson,
    testing::Values(
        TAssetJsonCase{"ImportIntoThePackage",
                       [](TNorvaleAssetsPackage* P, TNorvaleAsset*, const std::string& N) { P->AddAssetFromFile(N); }},
        TAssetJsonCase{"ImportIntoTheTextureGroup",
                       [](TNorvaleAssetsPackage* P, TNorvaleAsset*, const std::string& N) { P->GetAssetFromFile(1, N); }},
        TAssetJsonCase{"ImportIntoAnAsset",
                       [](TNorvaleAssetsPackage*, TNorvaleAsset* A, const std::string& N) { A->ImportFromFile(N, {}); }},
        TAssetJsonCase{"EmptyAsset",
                       [](TNorvaleAssetsPackage* P, TNorvaleAsset*, const std::string&) {
                         // The name has a folder in front of it; the case expects it to be refused
                         // all the same.
                         P->GetGroup(4)->AddEmptyAsset("dir/asset.json", false);
                       }},
        TAssetJsonCase{"EmptyAssetStrict",
                       [](TNorvaleAssetsPackage* P, TNorvaleAsset*, const std::string&) {
                         // Here the folder is written with a backslash, and the second argument is
                         // true instead of false.
                         P->GetGroup(4)->AddEmptyAsset("dir\\asset.json", true);
                       }},
        TAssetJsonCase{"Rename", [](TNorvaleAssetsPackage*, TNorvaleAsset* A, const std::string&) { A->SetFilename("asset.json"); }},
        TAssetJsonCase{"RenameWithAFolder",
                       [](TNorvaleAssetsPackage*, TNorvaleAsset* A, const std::string&) { A->SetFilename("c:\\x\\asset.json"); }}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// Archive names are compared exactly: "Asset.JSON" is another entry than the description.
TEST_F(PackageIntegrity, AnAssetNamedAssetJsonInOtherLettersIsKept) {
  const std::string file = Dir.File("pack.zip");
  // The package is bound to a file that does not exist yet, and it is written into by the import.
  Manager.LoadPackageFromFile(file)->AddAssetFromFile(Write("Asset.JSON", "upper"));
  ExpectSound(file);
  TNorvaleAssetsManager other(nullptr);
  EXPECT_EQ(Contents(other.LoadPackageFromFile(file))["MISC"], (std::map<std::string, std::string>{{"Asset.JSON", "upper"}}));
}

// A description written elsewhere may still name the data "asset.json": the package reads,
// but that asset is not saved over its description.
TEST_F(PackageIntegrity, AnAssetReadWithTheNameAssetJsonIsNotSavedOverItsDescription) {
  const std::string file = Dir.File("odd.zip");
  // The description entry of the asset whose id is on this line. Because the asset's Filename
  // below is "asset.json", its data entry would have this same path.
  const std::string entry = "MISC/{00000000-0000-0000-0000-0000000000EF}/asset.json";
  {
    // The archive is built by hand: a group description and one asset description, with no data
    // entry.
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmWrite);
    zip.Add(nvtest::Bytes("{\"Id\":1,\"Descr\":\"MISC\",\"AssetClass\":\"Norvale.AssetsManager.TNorvaleMiscAsset\"}"),
            "MISC/group.json");
    zip.Add(nvtest::Bytes("{\"Type\":\"Norvale.AssetsManager.TNorvaleMiscAsset\","
                          "\"Id\":\"{00000000-0000-0000-0000-0000000000EF}\",\"Filename\":\"asset.json\"}"),
            entry);
    zip.Close();
  }
  TNorvaleAssetsPackage* package = Manager.LoadPackageFromFile(file);
  // MISC holds exactly that one asset.
  auto* asset = dynamic_cast<TNorvaleStreamAsset*>(package->GetGroup("MISC")->Assets().Values().at(0));
  ASSERT_NE(asset, nullptr);
  asset->Stream()->Clear();
  asset->Stream()->WriteBuffer("new data", 8);
  const std::string before = Read(file);
  // Writing the changed data would overwrite the description, so the update is refused and the
  // file stays byte for byte the same.
  const std::string message = MessageOf([&] { asset->UpdateInArchive(); });
  EXPECT_NE(message.find("\"asset.json\" is the name of the asset's own description"), std::string::npos) << message;
  EXPECT_TRUE(Read(file) == before) << "the archive changed";
  // Once the asset has a different name, the save succeeds and the new data can be read back under
  // data.json.
  asset->SetFilename("data.json");
  package->SaveToFile(file);
  ExpectSound(file);
  TNorvaleAssetsManager other(nullptr);
  EXPECT_EQ(Contents(other.LoadPackageFromFile(file))["MISC"],
            (std::map<std::string, std::string>{{"data.json", "new data"}}));
}

// A load that raises gives the caller no package and leaves none behind holding the archive:
// after the file is mended, loading it again gives one package with every asset.
TEST_F(PackageIntegrity, ALoadThatFailedLeavesNoPackageAndTheRetryGivesOne) {
  const std::string file = Dir.File("pack.zip");
  std::map<std::string, std::map<std::string, std::string>> written;
  std::string clipEntry;
  {
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
    package->LoadFromFile(file);
    package->AddAssetFromFile(Write("note.txt", "small"));
    clipEntry = package->AddAssetFromFile(Write("clip.wav", "RIFF sound"))->GetArchivePath() + "/clip.wav";
    package->AddAssetFromFile(Write("movie.mp4", "frames"));
    written = Contents(package);
  }
  // The good bytes, kept so the file can be put back after the failed load.
  const std::string sound = Read(file);
  // The clip's packed data with every bit flipped: it no longer inflates to its CRC.
  std::string damaged = sound;
  {
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmRead);
    // The central directory record of the clip's data entry gives the local header offset and the
    // packed size.
    const rtl::TZipHeader& h = zip.Records()[static_cast<std::size_t>(zip.IndexOf(clipEntry))];
    // Reads a 16-bit little-endian value from the good bytes at AAt.
    auto word = [&](std::size_t AAt) { return std::size_t(std::uint8_t(sound[AAt])) | std::size_t(std::uint8_t(sound[AAt + 1])) << 8; };
    // A ZIP local header is 30 fixed bytes followed by the name and the extra field, whose lengths
    // are at offsets 26 and 28. For example, a header at 100 with a 40-byte name and no extra
    // field puts the data at 170.
    const std::size_t data = h.LocalHeaderOffset + 30 + word(h.LocalHeaderOffset + 26) + word(h.LocalHeaderOffset + 28);
    for (std::size_t i = 0; i < h.CompressedSize; ++i) damaged[data + i] = static_cast<char>(~damaged[data + i]);
  }
  // Overwrites the archive on disk with the damaged copy.
  Write("pack.zip", damaged);

  const std::string message = MessageOf([&] { Manager.LoadPackageFromFile(file); });
  EXPECT_NE(message.find("failed to load 1 asset(s) of package \"pack.zip\""), std::string::npos) << message;
  EXPECT_NE(message.find(clipEntry), std::string::npos) << message;
  // The failed load leaves the manager with no package and no archive reference.
  EXPECT_EQ(Manager.Packages()->Count(), 0);
  EXPECT_EQ(Manager.ArchiveReferences()->Count(), 0);
  EXPECT_TRUE(Read(file) == damaged) << "the archive changed";

  // The good bytes go back into the file, and the same manager loads it again.
  Write("pack.zip", sound);
  TNorvaleAssetsPackage* read = Manager.LoadPackageFromFile(file);
  EXPECT_EQ(Manager.Packages()->Count(), 1);
  // The package is registered under the file name it was loaded from.
  EXPECT_EQ(Manager.GetPackage("pack.zip"), read);
  EXPECT_EQ(Contents(read), written);
}

}  // namespace
