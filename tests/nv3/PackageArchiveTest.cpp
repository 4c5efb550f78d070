// Packages in their archives: saving and reading the whole tree, the archive layout checked
// by Debian's python3, clearing in the archive, lookups by archive path and by the older
// group names, and the descriptions an archive may not use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "rtl/Paths.h"
#include "Norvale.Imaging.DDS.h"
#include "Norvale.Imaging.Targa.h"
#include "Norvale.Imaging.h"
#include "Norvale.NV3.Exporter.h"
#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"
#include "rtl/Zip.h"
#include "runtime/TempDir.h"

#include "nv3/AssetFixtures.h"

using namespace Norvale;
using nvtest::MessageOf;
using nvtest::RunPython;
using nvtest::TTempDir;

namespace {

// The tree of a package as text: groups in order, assets by GUID, their names, bytes,
// pixels and model documents, sub-groups nested.
void DescribeGroup(TNorvaleAssetsGroup* AGroup, const std::string& AIndent, std::string& AOut);

// Writes one line per asset with its GUID, class, file name and extension, then pixels for
// textures, hex bytes for stream assets and JSON for models, and recurses into its sub-groups four
// spaces deeper.
void DescribeAsset(TNorvaleAsset* AAsset, const std::string& AIndent, std::string& AOut) {
  std::string pixels;
  if (auto* texture = dynamic_cast<TNorvaleTextureAsset*>(AAsset)) {
    fmx::TBitmap* bitmap = texture->Bitmap();  // also takes the extension from the name
    pixels = AIndent + "  pixels " + (bitmap ? nvtest::PixelText(*bitmap) : std::string("none")) + "\n";
  }
  AOut += AIndent + GUIDToString(AAsset->Id()) + " " + AAsset->ClassName() + " " + AAsset->Filename() + " " +
          AAsset->Extension() + "\n" + pixels;
  if (auto* bytes = dynamic_cast<TNorvaleStreamAsset*>(AAsset))
    AOut += AIndent + "  bytes " + nvtest::HexOf(nvtest::StreamText(*bytes->Stream())) + "\n";
  if (auto* model = dynamic_cast<TNorvaleModelAsset*>(AAsset))
    AOut += AIndent + "  model " + (model->Model() ? model->Model()->ToJSON()->ToString() : std::string("none")) + "\n";
  for (int i = 0; i < AAsset->SubGroups()->Count(); ++i)
    DescribeGroup(AAsset->SubGroups()->Items(i), AIndent + "    ", AOut);
}

void DescribeGroup(TNorvaleAssetsGroup* AGroup, const std::string& AIndent, std::string& AOut) {
  AOut += AIndent + AGroup->Descr() + "\n";
  std::map<std::string, TNorvaleAsset*> byId;
  // A map keyed by GUID text puts the assets in id order, not in the container's order.
  for (TNorvaleAsset* asset : AGroup->Assets().Values()) byId[GUIDToString(asset->Id())] = asset;
  for (const auto& [id, asset] : byId) DescribeAsset(asset, AIndent + "  ", AOut);
}

// Only the top-level groups are sorted by name; sub-groups keep their own order.
std::string Describe(TNorvaleAssetsPackage* APackage) {
  std::string out;
  std::vector<TNorvaleAssetsGroup*> groups;
  for (int i = 0; i < APackage->Groups()->Count(); ++i) groups.push_back(APackage->Groups()->Items(i));
  // Groups read from an archive come in archive order; the tree compares them by name.
  std::sort(groups.begin(), groups.end(), [](auto* A, auto* B) { return A->Descr() < B->Descr(); });
  for (TNorvaleAssetsGroup* group : groups) DescribeGroup(group, "", out);
  return out;
}

// Every entry the tree's layout names: a description per group and per asset, a data entry
// per asset with data.
void ExpectedGroupEntries(TNorvaleAssetsGroup* AGroup, std::set<std::string>& AOut) {
  // The paths come from the objects themselves, so the set follows whatever GetArchivePath
  // produces.
  AOut.insert(AGroup->GetArchivePath() + "/group.json");
  for (TNorvaleAsset* asset : AGroup->Assets().Values()) {
    AOut.insert(asset->GetArchivePath() + "/asset.json");
    // The data entry is named after the asset's file name inside its folder.
    AOut.insert(asset->GetArchivePath() + "/" + asset->Filename());
    for (int i = 0; i < asset->SubGroups()->Count(); ++i) ExpectedGroupEntries(asset->SubGroups()->Items(i), AOut);
  }
}

// Asserts every entry's CRC through testzip, requires each .json entry to decode as ASCII and
// parse as JSON, and prints each name with its compression method; any failure exits non-zero.
const char* const kListScript = R"(import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    data = z.read(i.filename)
    ascii = 1
    if i.filename.endswith('.json'):
        data.decode('ascii')
        json.loads(data)
    print(i.filename, i.compress_type)
)";

// Copies every entry into a second deflated archive in reverse order, to show that the reader does
// not rely on entry order.
const char* const kReverseScript = R"(import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
items = [(i.filename, src.read(i.filename)) for i in src.infolist()]
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as dst:
    for name, data in reversed(items):
        dst.writestr(name, data)
)";

// AssetFiles supplies the temporary folder and the writers of source files used below; the manager
// has no owner.
struct PackageArchive : nvtest::AssetFiles {
  TNorvaleAssetsManager Manager{nullptr};
};

// A package with a model (a sub-texture; a nested model with its own texture), PNG, DDS and
// TGA textures and every byte kind.
TNorvaleAssetsPackage* FillPackage(PackageArchive& F, TNorvaleAssetsManager& AManager, const std::string& AFile) {
  // The archive file does not exist yet; after this load the package has an archive, which the
  // first test asserts.
  TNorvaleAssetsPackage* package = AManager.AddEmptyPackage("pack");
  package->LoadFromFile(AFile);
  auto* car = dynamic_cast<TNorvaleModelAsset*>(package->AddAssetFromFile(F.Model("car")));
  EXPECT_NE(car, nullptr);
  // Sub-group 1 takes textures and sub-group 0 models, matching the package's indices, MODEL being
  // 0 and TEXTURE 1.
  car->GetSubAssetFromFile(1, F.Png("skin.png", 4, 2));
  rtl::TBytesStream wheelData(F.ModelData("wheel"));
  // The wheel is read from a stream under its own name and gets its own texture, nesting a model
  // two levels deep.
  auto* wheel = dynamic_cast<TNorvaleModelAsset*>(car->GetSubAssetFromStream(0, "wheel.nv3", &wheelData));
  EXPECT_NE(wheel, nullptr);
  wheel->GetSubAssetFromFile(1, F.Png("rim.png", 2, 2));
  package->AddAssetFromFile(F.Png("photo.png", 3, 3));
  package->AddAssetFromFile(F.Dds("stone.dds", 4, 4));
  package->AddAssetFromFile(F.Tga("rock.tga", 2, 3));
  // Plain byte assets, one per extension, each holding its own name as data.
  for (const char* name : {"clip.wav", "movie.mp4", "note.txt", "logic.pas", "thing.prefab"})
    package->AddAssetFromFile(F.Write(name, std::string("data of ") + name));
  package->AddAssetFromFile(F.Write("talk.dlg", nvtest::kDialogueXml));
  package->AddAssetFromFile(F.Write("bag.iff", nvtest::kInventoryXml));
  package->AddAssetFromFile(F.Write("tree.ssf", nvtest::kSkillsXml));
  return package;
}

TEST_F(PackageArchive, AFullPackageSavesInTheLayoutAndReadsBackTheSameTree) {
  const std::string file = Dir.File("pack.zip");
  TNorvaleAssetsPackage* package = FillPackage(*this, Manager, file);
  ASSERT_TRUE(package->HasArchive());
  const std::string copy = Dir.File("copy.zip");
  package->SaveToFile(copy);
  // The copy is a second archive at another path; the tree is described from the package in
  // memory.
  const std::string tree = Describe(package);
  // The nested model's texture must appear in the tree.
  EXPECT_NE(tree.find("rim.png"), std::string::npos);

  // python3 lists exactly the layout, every entry deflated, every description ASCII JSON.
  std::set<std::string> expected;
  for (int i = 0; i < package->Groups()->Count(); ++i) ExpectedGroupEntries(package->Groups()->Items(i), expected);
  // RunPython writes the script to the given file and runs it with the quoted arguments, returning
  // exit code and output.
  const auto [code, out] = RunPython(Dir.File("list.py"), kListScript, nvtest::ShellQuote(copy));
  ASSERT_EQ(code, 0) << out;
  std::set<std::string> listed;
  std::istringstream lines(out);
  for (std::string name, method; lines >> name >> method;) {
    listed.insert(name);
    // Method 8 is deflate in the zip format.
    EXPECT_EQ(method, "8") << name;
  }
  EXPECT_EQ(listed, expected);
  // The whole MODEL description, with its group ID, version, asset class and its own path.
  EXPECT_EQ(nvtest::ZipEntryText(copy, "MODEL/group.json"),
            "{\"Id\":" + std::to_string(package->GetGroup(0)->ID()) +
                ",\"Descr\":\"MODEL\",\"Version\":\"1.3\",\"AssetClass\":\"Norvale.AssetsManager.TNorvaleModelAsset\","
                "\"path\":\"MODEL/group.json\"}");

  // A new manager reads the same tree, also with the entries in reverse order.
  const std::string reversed = Dir.File("reversed.zip");
  const auto [rcode, rout] =
      RunPython(Dir.File("rev.py"), kReverseScript, nvtest::ShellQuote(copy) + " " + nvtest::ShellQuote(reversed));
  ASSERT_EQ(rcode, 0) << rout;
  // The saved copy and its reversed rewrite must both read into the same tree, so entry order does
  // not matter.
  for (const std::string& source : {copy, reversed}) {
    TNorvaleAssetsManager other(nullptr);
    TNorvaleAssetsPackage* read = other.LoadPackageFromFile(source);
    // A package loaded from a file takes the file name as its description.
    EXPECT_EQ(read->Descr(), rtl::ExtractFileName(source));
    EXPECT_EQ(Describe(read), tree) << source;
  }
}

TEST_F(PackageArchive, AStreamPackageSavesToAStreamAndReadsBack) {
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("mem");
  // Loading an empty stream gives the package an archive in memory to add assets to.
  rtl::TMemoryStream empty;
  package->LoadFromStream(&empty);
  package->AddAssetFromFile(Write("clip.wav", "RIFF"));
  package->AddAssetFromFile(Png("photo.png", 2, 2));
  rtl::TMemoryStream saved;
  package->SaveToStream(saved);
  TNorvaleAssetsManager other(nullptr);
  TNorvaleAssetsPackage* read = other.AddEmptyPackage("mem");
  // Writing left the stream at its end; rewinding lets the second package read it from the start.
  saved.SetPosition(0);
  read->LoadFromStream(&saved);
  EXPECT_EQ(Describe(read), Describe(package));
}

TEST_F(PackageArchive, GroupsWithoutDescriptionsAndRepeatedIdsReadAsThePartSays) {
  const std::string file = Dir.File("pack.zip");
  {
    // This manager is destroyed at the end of the block with no explicit save; the reader below
    // expects the assets in the file.
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
    package->LoadFromFile(file);
    package->AddAssetFromFile(Write("clip.wav", "RIFF"));
    package->AddAssetFromFile(Write("note.txt", "first"));
  }
  TNorvaleAsset* note = nullptr;
  {
    TNorvaleAssetsManager reader(nullptr);
    // Group 4 is MISC, which holds note.txt.
    note = reader.LoadPackageFromFile(file)->GetGroup(4)->Assets().Values().at(0);
    // A second folder under MISC describing the same "Id".
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmReadWrite);
    const std::string id = GUIDToString(note->Id());
    // The same asset description under a second folder, so two folders claim one Id.
    zip.Add(zip.Read("MISC/" + id + "/asset.json"), "MISC/{00000000-0000-0000-0000-00000000000A}/asset.json");
    zip.Close();
    // A second open of the file, in which AUDIO's description is deleted.
    rtl::TZipFile zip2;
    zip2.Open(file, rtl::TZipMode::zmReadWrite);
    DeleteZipEntry(zip2, "AUDIO/group.json");
    zip2.Close();
  }
  TNorvaleAssetsManager reader(nullptr);
  TNorvaleAssetsPackage* read = reader.LoadPackageFromFile(file);
  // Group 2 is AUDIO: without its description clip.wav is not read.
  EXPECT_EQ(read->GetGroup(2)->Assets().Count(), 0);  // no AUDIO/group.json: AUDIO empty
  EXPECT_NE(read->GetGroup("AUDIO"), nullptr);  // made empty by the initialisation
  // Only one asset from the two folders sharing an Id.
  EXPECT_EQ(read->GetGroup("MISC")->Assets().Count(), 1);
}

TEST_F(PackageArchive, AStoredTextureIsNotWrittenAgain) {
  const std::string file = Dir.File("pack.zip");
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->LoadFromFile(file);
  auto* photo = dynamic_cast<TNorvaleTextureAsset*>(package->AddAssetFromFile(Png("photo.png", 2, 2)));
  ASSERT_NE(photo, nullptr);
  // An asset added to a package with an archive is already stored.
  EXPECT_EQ(photo->State(), TAssetState::asStored);
  const std::string entry = photo->GetArchivePath() + "/photo.png";
  const std::string before = nvtest::ZipEntryText(file, entry);
  // The source changes; the archive keeps the stored image and description.
  Png("photo.png", 5, 5);
  // Even with the cache dropped, saving a stored asset leaves its entry untouched.
  photo->SetCached(false);
  photo->SaveToArchive(package->Archive(), "TEXTURE");
  package->SaveToFile(file);
  EXPECT_EQ(nvtest::ZipEntryText(file, entry), before);
  TNorvaleAssetsManager other(nullptr);
  // Group 1 is TEXTURE; the asset is the one read from the archive.
  auto* read = dynamic_cast<TNorvaleTextureAsset*>(other.LoadPackageFromFile(file)->GetGroup(1)->Assets().Values().at(0));
  read->SaveToArchive(read->Group()->Package()->Archive(), "TEXTURE");
  // Saving one read from the archive moves it to asStoring, yet the entry's bytes still match.
  EXPECT_EQ(read->State(), TAssetState::asStoring);
  EXPECT_EQ(nvtest::ZipEntryText(file, entry), before);
}

TEST_F(PackageArchive, ClearingInTheArchiveRemovesTheEntries) {
  const std::string file = Dir.File("pack.zip");
  TNorvaleAssetsPackage* package = FillPackage(*this, Manager, file);
  package->ClearGroup(1, true);
  // Clearing group 1 with the archive flag removes every entry under TEXTURE/; the textures nested
  // under the model stay, as their paths start with MODEL/.
  for (const std::string& name : package->Archive()->FileNames()) EXPECT_NE(name.rfind("TEXTURE/", 0), 0u) << name;
  EXPECT_TRUE(package->Archive()->FileExists("MODEL/group.json"));
  EXPECT_EQ(package->GetGroup(1)->Assets().Count(), 0);
  package->Clear(true);
  // Clear with the flag removes all entries and all groups.
  EXPECT_TRUE(package->Archive()->FileNames().empty());
  EXPECT_EQ(package->Groups()->Count(), 0);
  // The file on disk must match the empty entry list.
  nvtest::ExpectZipReadersAgree(file, {});
}

TEST_F(PackageArchive, ADamagedArchiveRaisesAfterPackageLoadBeforeOnly) {
  const std::string file = Dir.File("bad.zip");
  // Starts with a zip local header signature but holds no archive structure.
  Write("bad.zip", "PK\x03\x04 this is no archive at all, just some bytes long enough to look like one");
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("bad");
  // Records only PackageLoad events, false for before and true for after.
  std::vector<std::pair<bool, TNorvalePackageEvent>> events;
  package->OnModifyBefore = [&](rtl::TObject*, TNorvalePackageEvent AEvent, rtl::TObject*) {
    if (AEvent == TNorvalePackageEvent::PackageLoad) events.emplace_back(false, AEvent);
  };
  package->OnModifyAfter = [&](rtl::TObject*, TNorvalePackageEvent AEvent, rtl::TObject*) {
    if (AEvent == TNorvalePackageEvent::PackageLoad) events.emplace_back(true, AEvent);
  };
  EXPECT_THROW(package->LoadFromFile(file), rtl::Exception);
  // Only the before event arrives: the load throws before the after handler is called.
  EXPECT_EQ(events, (std::vector<std::pair<bool, TNorvalePackageEvent>>{{false, TNorvalePackageEvent::PackageLoad}}));
  EXPECT_FALSE(package->HasArchive());
  // The package keeps its ten standard groups, MODEL through SKILLS.
  EXPECT_EQ(package->Groups()->Count(), 10);
}

TEST_F(PackageArchive, ArchivePathsResolveTwoThreeAndFiveParts) {
  TNorvaleAssetsPackage* package = FillPackage(*this, Manager, Dir.File("pack.zip"));
  auto* car = package->FindAsset("car.nv3", false);
  ASSERT_NE(car, nullptr);
  TNorvaleAsset* skin = car->FindSubAsset("skin.png", false);
  ASSERT_NE(skin, nullptr);
  const std::string carId = GUIDToString(car->Id());
  // A group and a GUID alone resolve to nothing; the path must end in asset.json.
  EXPECT_EQ(package->FindAssetByArchivePath("MODEL/" + carId), nullptr);
  EXPECT_EQ(package->FindAssetByArchivePath("MODEL/" + carId + "/asset.json"), car);
  // Backslash separators resolve the same way.
  EXPECT_EQ(package->FindAssetByArchivePath("MODEL\\" + carId + "\\asset.json"), car);
  // Five parts reach a sub-asset: the model's folder, its TEXTURE sub-group and the texture's
  // GUID.
  EXPECT_EQ(package->FindAssetByArchivePath("MODEL/" + carId + "/TEXTURE/" + GUIDToString(skin->Id()) + "/asset.json"),
            skin);
  // A folder that is no GUID, or a group the package lacks, gives null.
  EXPECT_EQ(package->FindAssetByArchivePath("MODEL/not-a-guid/asset.json"), nullptr);
  EXPECT_EQ(package->FindAssetByArchivePath("NOPE/" + carId + "/asset.json"), nullptr);
}

// Decision: with a group of another name at a standard index, an asset stored under the older
// name is found before anything is imported.
TEST_F(PackageArchive, AnOlderNamedGroupServesItsIndexWithoutImporting) {
  // An archive in the older layout: group TEXTURES with Id 1 and one texture description, with no
  // data entry for it.
  const std::string file = Dir.File("old.zip");
  {
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmWrite);
    const std::string id = "{00000000-0000-0000-0000-0000000000AB}";
    zip.Add(nvtest::Bytes("{\"Id\":1,\"Descr\":\"TEXTURES\",\"Version\":\"1.3\","
                          "\"AssetClass\":\"Norvale.AssetsManager.TNorvaleTextureAsset\"}"),
            "TEXTURES/group.json");
    zip.Add(nvtest::Bytes("{\"Type\":\"Norvale.AssetsManager.TNorvaleTextureAsset\",\"Id\":\"" + id +
                          "\",\"Version\":\"1.3\",\"Filename\":\"old.png\",\"Extension\":\".png\"}"),
            "TEXTURES/" + id + "/asset.json");
    zip.Close();
  }
  // Writes old.png into the folder so GetAssetFromFile has a source file.
  Png("old.png", 2, 2);
  TNorvaleAssetsPackage* package = Manager.LoadPackageFromFile(file);
  const auto entriesBefore = package->Archive()->FileNames();
  // Captures log output while it lives.
  rtl::TLogCapture log;
  // Asks group index 1 for old.png; what comes back is the stored asset from TEXTURES, with its
  // GUID.
  TNorvaleAsset* found = package->GetAssetFromFile(1, Dir.File("old.png"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GUIDToString(found->Id()), "{00000000-0000-0000-0000-0000000000AB}");
  EXPECT_EQ(found->Group()->Descr(), "TEXTURES");
  EXPECT_TRUE(log.Contains("<NOTICE> invalid group-name correlation detected due to deprecated package - trying to "
                           "find group \"TEXTURE\""));
  // TEXTURE stays empty and the archive gains no entry: nothing was imported.
  EXPECT_EQ(package->GetGroup("TEXTURE")->Assets().Count(), 0);
  EXPECT_EQ(package->Archive()->FileNames(), entriesBefore);
}

// Decision: descriptions may name only asset classes.
TEST_F(PackageArchive, DescriptionsNamingOtherClassesAreSkipped) {
  // Each entry names something the reader must skip: a group whose class is the manager, a group
  // description that is a JSON array, an asset typed as the manager and an asset description that
  // is no JSON.
  const std::string file = Dir.File("odd.zip");
  {
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmWrite);
    zip.Add(nvtest::Bytes("{\"Id\":1,\"Descr\":\"ODD\",\"AssetClass\":\"Norvale.AssetsManager.TNorvaleAssetsManager\"}"),
            "ODD/group.json");
    zip.Add(nvtest::Bytes("{\"Id\":1,\"Descr\":\"MISC\",\"AssetClass\":\"Norvale.AssetsManager.TNorvaleMiscAsset\"}"),
            "MISC/group.json");
    const std::string id = "{00000000-0000-0000-0000-0000000000CD}";
    zip.Add(nvtest::Bytes("{\"Type\":\"Norvale.AssetsManager.TNorvaleAssetsManager\",\"Id\":\"" + id + "\"}"),
            "MISC/" + id + "/asset.json");
    // Texts that are no JSON object are skipped too.
    zip.Add(nvtest::Bytes("[1,2]"), "LIST/group.json");
    zip.Add(nvtest::Bytes("not json"), "MISC/{00000000-0000-0000-0000-0000000000CE}/asset.json");
    zip.Close();
  }
  TNorvaleAssetsPackage* package = Manager.LoadPackageFromFile(file);
  EXPECT_EQ(package->GetGroup("ODD"), nullptr);
  EXPECT_EQ(package->GetGroup("LIST"), nullptr);
  // MISC itself is read, its class being an asset class, but neither of its assets.
  EXPECT_EQ(package->GetGroup("MISC")->Assets().Count(), 0);
}

TEST_F(PackageArchive, ADescriptionWithoutIdRaisesItsTextLeakingNothing) {
  const std::string file = Dir.File("noid.zip");
  {
    rtl::TZipFile zip;
    zip.Open(file, rtl::TZipMode::zmWrite);
    zip.Add(nvtest::Bytes("{\"Id\":1,\"Descr\":\"MISC\",\"AssetClass\":\"Norvale.AssetsManager.TNorvaleMiscAsset\"}"),
            "MISC/group.json");
    zip.Add(nvtest::Bytes("{\"Type\":\"Norvale.AssetsManager.TNorvaleMiscAsset\",\"Filename\":\"a.txt\"}"),
            "MISC/{00000000-0000-0000-0000-0000000000CD}/asset.json");
    zip.Close();
  }
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("noid");
  // The message counts the failed assets, names the package and lists each entry's path with its
  // reason.
  EXPECT_EQ(MessageOf([&] { package->LoadFromFile(file); }),
            "failed to load 1 asset(s) of package \"noid\":\n"
            "  MISC/{00000000-0000-0000-0000-0000000000CD}/asset.json: failed to load asset - id not set");
}

// Decision: a model asset reads the descriptions one level down; a nested model's texture
// belongs to the nested model.
TEST_F(PackageArchive, ANestedModelsTextureStaysWithTheNestedModel) {
  const std::string file = Dir.File("pack.zip");
  TNorvaleAssetsPackage* package = FillPackage(*this, Manager, file);
  package->SaveToFile(file);
  // Saved and read by another manager, so the nesting comes from the archive.
  TNorvaleAssetsManager other(nullptr);
  TNorvaleAssetsPackage* read = other.LoadPackageFromFile(file);
  TNorvaleAsset* car = read->FindAsset("car.nv3", false);
  ASSERT_NE(car, nullptr);
  // The car's texture sub-group holds only skin.png; rim.png stays with the wheel.
  EXPECT_EQ(car->GetSubGroup(1)->Assets().Count(), 1);
  TNorvaleAsset* wheel = car->FindSubAsset("wheel.nv3", false);
  ASSERT_NE(wheel, nullptr);
  ASSERT_EQ(wheel->GetSubGroup(1)->Assets().Count(), 1);
  EXPECT_EQ(wheel->GetSubGroup(1)->Assets().Values().at(0)->Filename(), "rim.png");
}

// Decision: a model asset importing a stream is the asset the loader fills.
TEST_F(PackageArchive, AModelFromAStreamIsOneAsset) {
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->LoadFromFile(Dir.File("pack.zip"));
  rtl::TBytesStream data(ModelData("car"));
  // Index 0 is MODEL.
  TNorvaleAsset* car = package->GetAssetFromStream(0, "car.nv3", &data);
  ASSERT_NE(car, nullptr);
  // One asset only: the loader fills the asset importing the stream instead of adding another.
  EXPECT_EQ(package->GetGroup(0)->Assets().Count(), 1);
  // The model links back to that same asset.
  EXPECT_EQ(static_cast<TNorvaleModelAsset*>(car)->Model()->Asset(), car);
}

TEST_F(PackageArchive, LogAndSizesFollowTheTree) {
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  TNorvaleAssetsGroup* misc = package->GetGroup(4);
  const rtl::Int64 before = misc->GetSize();
  TNorvaleAsset* note = misc->GetAssetFromFile(Write("note.txt", "12345"), false);
  // Adding the note grows the group by the asset's size plus 16.
  EXPECT_EQ(misc->GetSize(), before + note->GetSize() + 16);
  TNorvaleMiscAsset unnamed(nullptr), named(nullptr);
  named.SetFilename("note.txt");
  EXPECT_EQ(named.GetSize(), unnamed.GetSize() + 2 * 8);  // two bytes per character
  EXPECT_EQ(note->GetSize(), named.GetSize() + 5);        // and the bytes
  const TNorvaleGUID id = StringToGUID("{00000000-0000-0000-0000-000000000001}");
  // An asset with this GUID and no file name.
  misc->AddEmptyAsset(id);
  // A second asset with the same GUID raises EListError, leaving one.
  EXPECT_THROW(misc->AddEmptyAsset(id), rtl::EListError);
  // The log: CR LF lines, four spaces per level, each group as "DESCR (class)" and each of MISC's
  // assets as "file name (extension)".
  std::string expected = "pack ()\r\n    MODEL (TNorvaleModelAsset)\r\n    TEXTURE (TNorvaleTextureAsset)\r\n"
                         "    AUDIO (TNorvaleAudioAsset)\r\n    VIDEO (TNorvaleVideoAsset)\r\n"
                         "    MISC (TNorvaleMiscAsset)\r\n";
  // MISC's assets in the group's own order.
  for (TNorvaleAsset* asset : misc->Assets().Values())
    expected += "        " + asset->Filename() + " (" + asset->Extension() + ")\r\n";
  expected += "    DIALOGUE (TNorvaleDialogueAsset)\r\n    INVENTORY (TNorvaleInventoryAsset)\r\n"
              "    SCRIPT (TNorvaleScriptAsset)\r\n    PREFAB (TNorvalePrefabAsset)\r\n    SKILLS (TNorvaleSkillsAsset)\r\n";
  EXPECT_EQ(package->Log(), expected);
  EXPECT_NE(expected.find("        note.txt (.txt)\r\n"), std::string::npos);
  // The empty asset from AddEmptyAsset prints as eight spaces, an empty name and "()".
  EXPECT_NE(expected.find("         ()\r\n"), std::string::npos);
}

TEST_F(PackageArchive, AModelReadsThroughThePackagesRefresh) {
  const std::string file = Dir.File("pack.zip");
  {
    TNorvaleAssetsManager writer(nullptr);
    // Fills and saves the package; the writer manager is destroyed at the block's end.
    FillPackage(*this, writer, file)->SaveToFile(file);
  }
  // Only the file name is set below, and Close leaves the package with no open archive.
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->SetFilename(file);
  package->Close();
  EXPECT_FALSE(package->HasArchive());
  // The lookup finds the package without an open archive and reads it again first.
  TNorvaleModelAsset* found = TNorvaleLoader::FindExistingAssetInPackage(TNorvaleLoadOptions::Create("car.nv3", package, nullptr));
  ASSERT_NE(found, nullptr);
  // The lookup reopened the archive.
  EXPECT_TRUE(package->HasArchive());
}

}  // namespace
