// The asset kinds: names and extensions on import, textures decoded by format and fitted to
// a running load's limits, the stored texture read by Pillow, read-only sources, and the
// gameplay components made from byte assets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "Norvale.Utils.Dialogue.System.h"
#include "Norvale.Utils.Inventory.h"
#include "Norvale.Utils.SkillSystem.h"
#include "common/TestSupport.h"
#include "common/ZipCheck.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"

#include "nv3/AssetFixtures.h"

using namespace Norvale;
using nvtest::MessageOf;

namespace {

// Packages is declared before Package, so the collection already exists when Add runs; the package
// it returns lives as long as the fixture.
struct AssetKinds : nvtest::AssetFiles {
  TNorvaleAssetsPackageCollection Packages{nullptr};
  TNorvaleAssetsPackage* Package{Packages.Add()};
};

struct TByteNameCase {
  const char* Name;
  const char* Filename;   // after the import; "" when it raises
  const char* Extension;  // after the import, or the message
};

TEST_F(AssetKinds, ByteAssetNamesAndExtensions) {
  // Filename drops any directory but keeps its case, while Extension is lower-cased; a missing,
  // trailing-dot, unknown or empty name raises.
  const TByteNameCase cases[] = {
      {"Clip.WAV", "Clip.WAV", ".wav"},
      {"dir/song.mp3", "song.mp3", ".mp3"},
      {"a.", "", "AssetsManager.AudioAsset exception - invalid file extension"},
      {"a", "", "AssetsManager.AudioAsset exception - invalid file extension"},
      {"a.xyz", "", "AssetsManager.AudioAsset - unsupported file format \".xyz\""},
      {"", "", "AssetsManager.AudioAsset - filename empty"},
  };
  for (const TByteNameCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TNorvaleAudioAsset asset(nullptr);
    // Each case gets a new stream, so an earlier import cannot have consumed the bytes.
    rtl::TBytesStream data(nvtest::Bytes("RIFF"));
    if (*c.Filename) {
      asset.ImportFromStream(c.Name, &data, {});
      EXPECT_EQ(asset.Filename(), c.Filename);
      EXPECT_EQ(asset.Extension(), c.Extension);
      EXPECT_EQ(nvtest::StreamText(*asset.Stream()), "RIFF");
      // An import from a stream keeps the bytes themselves, so the asset counts as cached.
      EXPECT_TRUE(asset.Cached());
    } else {
      EXPECT_EQ(MessageOf([&] { asset.ImportFromStream(c.Name, &data, {}); }), c.Extension);
    }
  }
  TNorvaleModelAsset model(nullptr);
  // The name check raises before the null stream would be read.
  EXPECT_EQ(MessageOf([&] { model.ImportFromStream("a.", nullptr, {}); }),
            "AssetsManager.TextureAsset exception - invalid file extension");
}

TEST_F(AssetKinds, ExtensionsChooseTheKind) {
  EXPECT_EQ(TNorvaleAsset::GetSupportedAssetClass(".nv3"), TNorvaleModelAsset::StaticClass());
  EXPECT_EQ(TNorvaleAsset::GetSupportedAssetClass(".ssf"), TNorvaleSkillsAsset::StaticClass());
  EXPECT_EQ(TNorvaleAsset::GetSupportedAssetClass(".xyz"), nullptr);
  // The kind lookup matches case exactly, while the group lookup on the next line still finds
  // group 2 for ".WAV".
  EXPECT_EQ(TNorvaleAsset::GetSupportedAssetClass(".NV3"), nullptr);  // exact comparison
  EXPECT_EQ(Package->GetGroupByExtension(".WAV"), Package->GetGroup(2));
  const std::string odd = Write("thing.xyz", "?");
  // The message names the whole path and then the extension that was rejected.
  EXPECT_EQ(MessageOf([&] { Package->AddAssetFromFile(odd); }),
            "no valid asset group for this media type found: " + odd + " [\".xyz\"]");
  // A missing standard group comes back for its kind.
  Package->RemoveGroup("VIDEO");
  TNorvaleAsset* movie = Package->AddAssetFromFile(Write("movie.mp4", "mp4"));
  EXPECT_EQ(movie->Group(), Package->GetGroup("VIDEO"));
}

TEST_F(AssetKinds, APhotoKeepsItsNameAndLowerCasesItsExtensionOnFirstUse) {
  const std::string file = Png("Photo.PNG", 2, 2);
  auto* photo = dynamic_cast<TNorvaleTextureAsset*>(Package->GetGroup(1)->GetAssetFromFile(file, false));
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->Filename(), "Photo.PNG");
  // Extension is still empty right after the import and is set, lower-cased, when Bitmap first
  // decodes the file.
  EXPECT_EQ(photo->Extension(), "");
  ASSERT_NE(photo->Bitmap(), nullptr);
  EXPECT_EQ(photo->Extension(), ".png");
}

// Decision: a cached stream import decodes DDS and TGA by extension, as Bitmap does.
TEST_F(AssetKinds, CachedStreamImportsDecodeDdsAndTga) {
  for (const std::string& name : {std::string("stone.dds"), std::string("rock.tga"), std::string("photo.png")}) {
    SCOPED_TRACE(name);
    // Picks the writer from the name, so every format holds the same 4x2 pattern.
    const std::string file = name == "stone.dds" ? Dds(name, 4, 2) : name == "rock.tga" ? Tga(name, 4, 2) : Png(name, 4, 2);
    rtl::TFileStream stream(file, rtl::fmOpenRead);
    auto* texture = dynamic_cast<TNorvaleTextureAsset*>(Package->GetGroup(1)->GetAssetFromStream(name, &stream, false));
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->Cached());
    // Deleting the source proves that Bitmap decodes from the cached bytes.
    std::filesystem::remove(file);  // the cached image needs no file
    fmx::TBitmap* bitmap = texture->Bitmap();
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(bitmap->Width(), 4);
    ASSERT_EQ(bitmap->Height(), 2);
    // Index 5 is row 1, column 1 of a 4-wide image (1 × 4 + 1).
    EXPECT_EQ(bitmap->Pixels()[5], nvtest::PatternColor(1, 1));
  }
}

TEST_F(AssetKinds, ALoadsTextureLimitsFitDecodedTextures) {
  const std::string file = Png("big.png", 256, 128);
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(".nv3");
  ASSERT_NE(loader, nullptr);
  TNorvaleLoadOptions options;
  options.TextureLimits = fmx::TPoint(64, 64);
  fmx::TBitmap* bitmap = nullptr;
  {
    // The scope makes the loader and its 64x64 limits current for this block, and Bitmap is called
    // while it is active.
    TNorvaleCurrentLoaderScope mark(loader, options);
    rtl::TFileStream stream(file, rtl::fmOpenRead);
    auto* texture =
        dynamic_cast<TNorvaleTextureAsset*>(Package->GetGroup(1)->GetAssetFromStream("big.png", &stream, false));
    bitmap = texture->Bitmap();
  }
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width(), 64);
  // The aspect ratio is kept: 256x128 is divided by 4 to fit 64 wide, giving 64x32.
  EXPECT_EQ(bitmap->Height(), 32);
}

TEST_F(AssetKinds, AMissingTextureIsNilWithTwoLogLines) {
  TNorvaleTextureAsset texture(nullptr);
  texture.ImportFromStream(Dir.File("gone.png"), nullptr, {});
  // Capture starts after the import, so only the lines logged by Bitmap are counted.
  rtl::TLogCapture log;
  EXPECT_EQ(texture.Bitmap(), nullptr);
  const std::string line = "failed to load texture " + Dir.File("gone.png") + " (\"gone.png\") [" +
                           GUIDToString(texture.Id()) + "]";
  // Both lines must name the full path, the quoted file name and the asset's GUID.
  ASSERT_EQ(log.Lines().size(), 2u);
  for (const std::string& l : log.Lines()) EXPECT_NE(l.find(line), std::string::npos) << l;
}

// Prints the width and height, then one pixel per line in row-major order as aarrggbb, the same
// eight lower-case hex digits std::hex gives for PatternColor.
const char* const kPillowScript = R"(import sys, zipfile, io
from PIL import Image
z = zipfile.ZipFile(sys.argv[1])
im = Image.open(io.BytesIO(z.read(sys.argv[2]))).convert('RGBA')
print(im.size[0], im.size[1])
for y in range(im.size[1]):
    for x in range(im.size[0]):
        r, g, b, a = im.getpixel((x, y))
        print('%02x%02x%02x%02x' % (a, r, g, b))
)";

TEST_F(AssetKinds, PillowOpensTheStoredTextureWithTheSamePixels) {
  TNorvaleAssetsManager manager(nullptr);
  TNorvaleAssetsPackage* package = manager.AddEmptyPackage("pack");
  const std::string archive = Dir.File("pack.zip");
  package->LoadFromFile(archive);
  // Adding the file to a package with an archive stores it under GetArchivePath(), where the
  // script reads it.
  TNorvaleAsset* stone = package->AddAssetFromFile(Dds("stone.dds", 3, 2));
  const auto [code, out] = nvtest::RunPython(Dir.File("pil.py"), kPillowScript,
                                             nvtest::ShellQuote(archive) + " " +
                                                 nvtest::ShellQuote(stone->GetArchivePath() + "/stone.dds"));
  // The script's output is shown when it fails.
  ASSERT_EQ(code, 0) << out;
  std::ostringstream expected;
  expected << "3 2\n";
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) expected << std::hex << nvtest::PatternColor(x, y) << "\n";
  EXPECT_EQ(out, expected.str());
}

// Decision: the class import opens its file read-only. The source here is an executable that
// is running, which nobody (root included) may open for writing.
TEST_F(AssetKinds, AFileThatCannotBeWrittenStillImports) {
  const std::string busy = Dir.File("busy.txt");
  std::filesystem::copy_file("/bin/sleep", busy);
  // The owner needs execute permission on the copy before it can run.
  std::filesystem::permissions(busy, std::filesystem::perms::owner_all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If exec fails, _exit keeps the child from running the rest of the test.
    execl(busy.c_str(), busy.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Kills and reaps the child on every way out of the test, ASSERT failures included.
  struct TReap {
    pid_t Pid;
    ~TReap() {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  } reap{child};
  // Until the child runs the file, writing is still allowed: wait for the exec to happen (as
  // long as a busy machine takes to get there).
  for (int i = 0; i < 30000; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string() == busy) break;
    usleep(1000);
  }
  // This confirms the file cannot be opened for writing before the import is tried.
  ASSERT_THROW(rtl::TFileStream(busy, rtl::fmOpenReadWrite), rtl::Exception);
  TNorvaleAsset* asset = Package->GetGroup(4)->GetAssetFromFile(busy, false);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->Filename(), "busy.txt");
  // The stream holds the whole file, so its size equals the size on disk.
  EXPECT_EQ(static_cast<TNorvaleMiscAsset*>(asset)->Stream()->Size(), static_cast<rtl::Int64>(std::filesystem::file_size(busy)));
}

TEST_F(AssetKinds, GameplayComponentsComeFromTheBytesAndGoWithTheAsset) {
  {
    TNorvaleSkillsAsset skills(nullptr);
    // No component exists before import; the first request builds it from the bytes, and later
    // requests return the same object.
    EXPECT_EQ(skills.SkillSystem(), nullptr);
    rtl::TBytesStream data(nvtest::Bytes(nvtest::kSkillsXml));
    skills.ImportFromStream("tree.ssf", &data, {});
    TNorvaleSkillSystem* system = skills.SkillSystem();
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(skills.SkillSystem(), system);
  }
  {
    TNorvaleInventoryAsset inventory(nullptr);
    EXPECT_EQ(inventory.Inventory(), nullptr);
    rtl::TBytesStream data(nvtest::Bytes(nvtest::kInventoryXml));
    inventory.ImportFromStream("bag.iff", &data, {});
    TNorvaleInventory* made = inventory.Inventory();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(inventory.Inventory(), made);
  }
  {
    TNorvaleDialogueAsset dialogue(nullptr);
    EXPECT_EQ(dialogue.DialogueSystem(), nullptr);
    rtl::TBytesStream data(nvtest::Bytes(nvtest::kDialogueXml));
    dialogue.ImportFromStream("talk.dlg", &data, {});
    TNorvaleDialogueSystem* made = dialogue.DialogueSystem();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dialogue.DialogueSystem(), made);
  }
  // Bad bytes raise, and the next request tries again.
  TNorvaleSkillsAsset bad(nullptr);
  rtl::TBytesStream junk(nvtest::Bytes("<?xml version=\"1.0\"?><other />"));
  bad.ImportFromStream("bad.ssf", &junk, {});
  // A failure is not kept: each request parses again and raises again.
  EXPECT_THROW(bad.SkillSystem(), std::exception);
  EXPECT_THROW(bad.SkillSystem(), std::exception);
  TNorvaleDialogueAsset badDialogue(nullptr);
  rtl::TBytesStream junk2(nvtest::Bytes("not xml"));
  badDialogue.ImportFromStream("bad.dlg", &junk2, {});
  EXPECT_THROW(badDialogue.DialogueSystem(), std::exception);
}

}  // namespace

namespace {

// A save without archive, or one that fails, leaves no asset stuck in asStoring (which would
// skip every later save).
TEST_F(AssetKinds, AFailedOrSkippedSaveLeavesTheStateAsItWas) {
  TNorvaleAssetsManager manager(nullptr);
  TNorvaleAssetsPackage* package = manager.AddEmptyPackage("pack");
  TNorvaleAsset* odd = package->GetGroup(1)->AddEmptyAsset(Write("x.webp", "?"), false);
  static_cast<TNorvaleTextureAsset*>(odd)->SetOriginalFilename(Dir.File("x.webp"));
  // With no archive the save is skipped, and the state stays asUndef.
  odd->SaveToArchive(nullptr, "TEXTURE");
  EXPECT_EQ(odd->State(), TAssetState::asUndef);
  package->LoadFromFile(Dir.File("pack.zip"));
  odd = package->GetGroup(1)->AddEmptyAsset(Write("y.webp", "?"), false);
  static_cast<TNorvaleTextureAsset*>(odd)->SetOriginalFilename(Dir.File("y.webp"));
  // The second failing save still raises the format error, which shows the first one left the
  // state at asUndef.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(MessageOf([&] { odd->SaveToArchive(package->Archive(), "TEXTURE"); }),
              "AssetsManager.TextureAsset - unsupported file format \".webp\"");
    EXPECT_EQ(odd->State(), TAssetState::asUndef);
  }
  TNorvaleAsset* note = package->AddAssetFromFile(Write("note.txt", "n"));
  // A supported asset added after the failures is stored normally.
  EXPECT_EQ(note->State(), TAssetState::asStored);
}

}  // namespace
