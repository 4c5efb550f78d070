// The loader and exporter registries: lookups by extension, exporter ownership, package loads, animations by the model's file, the
// current loader of a thread and the texture limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Exporter.h"
#include "Norvale.Loader.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "common/TestSupport.h"
#include "fmx/Bitmaps.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using nvtest::MessageOf;

namespace {

// Sets up the assets manager before the NV3 formats, once for the whole test program, and tears
// them down in the reverse order.
struct TFormatsEnvironment : testing::Environment {
  void SetUp() override {
    InitializeAssetsManager();
    InitializeNV3Formats();
  }
  void TearDown() override {
    FinalizeNV3Formats();
    FinalizeAssetsManager();
  }
};
// gtest takes the environment object and deletes it itself; the constant exists only so the
// registration runs during static initialisation.
[[maybe_unused]] testing::Environment* const GEnvironment = testing::AddGlobalTestEnvironment(new TFormatsEnvironment);

// An exporter that writes nothing and counts its own destruction in the caller's integer, so a
// test can see exactly when the registry deletes it.
class TCountedExporter : public TNorvaleExporter {
 public:
  explicit TCountedExporter(int& AFreed) : FFreed(AFreed) {}
  ~TCountedExporter() override { ++FFreed; }
  void SaveToFile(TModelDef*, const std::string&) override {}
  void SaveToStream(TModelDef*, rtl::TStream*) override {}

 private:
  // A reference, so the counted integer must outlive every instance; the test below unregisters
  // before its local goes out of scope.
  int& FFreed;
};

// Loader lookups ignore case, so ".NV3" and ".nv3" give the same loader, while exporter lookups
// match exactly and ".NV3" finds nothing; ".obj" has no loader registered.
TEST(LoaderRegistry, ExtensionsFindTheLoaderCaseFreeAndTheExporterExactly) {
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(".NV3");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->ClassName(), "TNorvaleLoaderNV3");
  EXPECT_EQ(TNorvaleLoader::GetLoaderByExtension(".nv3"), loader);
  EXPECT_EQ(TNorvaleExporter::GetExporter(".NV3"), nullptr);
  ASSERT_NE(TNorvaleExporter::GetExporter(".nv3"), nullptr);
  EXPECT_EQ(TNorvaleExporter::GetExporter(".nv3")->ClassName(), "TNorvaleNV3Exporter");
  EXPECT_EQ(TNorvaleLoader::GetLoaderByExtension(".obj"), nullptr);
}

TEST(LoaderRegistry, AnExporterLeavesItsRegistryFreed) {
  int freed = 0;
  auto* first = new TCountedExporter(freed);
  TNorvaleExporter::RegisterExporter(".tst", first);
  // Entering the instance the extension already holds keeps it.
  TNorvaleExporter::RegisterExporter(".tst", first);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(TNorvaleExporter::GetExporter(".tst"), first);
  // Handing over a different instance for an extension already held deletes the one it held, so
  // the count goes from 0 to 1.
  TNorvaleExporter::RegisterExporter(".tst", new TCountedExporter(freed));
  EXPECT_EQ(freed, 1);
  // Unregistering deletes the current holder too: the count reaches 2 and the lookup turns empty.
  TNorvaleExporter::UnregisterExporter(".tst");
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(TNorvaleExporter::GetExporter(".tst"), nullptr);
}

// Both reads of an unregistered extension fail, but only the definition read appends the hint
// naming a unit built from the extension without its dot; the model read names the path alone.
TEST(LoaderRegistry, AnUnknownExtensionNamesTheMissingLoader) {
  rtl::TMemoryStream stream;
  EXPECT_EQ(MessageOf([&] { TNorvaleLoader::LoadUndefinedModelDefFromStream(&stream, nullptr, "car.abc", ""); }),
            "model format not supported: car.abc - check if unit is included \"Norvale.abc.Loader");
  EXPECT_EQ(MessageOf([&] { TNorvaleLoader::LoadUndefinedModelFromStream(nullptr, nullptr, &stream, "car.abc", {}); }),
            "model format not supported: car.abc");
  EXPECT_THROW(TNorvaleLoader::LoadUndefinedModelDefFromStream(&stream, nullptr, "car.abc", ""),
               ENorvaleLoaderException);
}

// Members initialise in declaration order, so the manager exists before the package is added to
// it.
struct TPackageFixture : testing::Test {
  rtl::TOwned<TNorvaleAssetsManager> Manager{rtl::Create<TNorvaleAssetsManager>(nullptr)};
  TNorvaleAssetsPackage* Package{Manager->AddEmptyPackage("pack")};
};

TEST_F(TPackageFixture, APackageLoadAddsAndLinksItsAsset) {
  auto model = rtl::CreateOwned<TModelDef>();
  model->SetId("box");
  model->SetFilename("orig/box.nv3");
  rtl::TBytesStream file;
  TNorvaleNV3Exporter().SaveToStream(model.get(), &file);
  // The exporter leaves the stream at its end; without rewinding, the loader would start past the
  // written bytes.
  file.SetPosition(0);
  // Passing the package makes the read create and link a model asset; the path's folder is
  // dropped, so the asset is found by "box.nv3" alone.
  TModelDef* def = TNorvaleLoader::LoadUndefinedModelDefFromStream(&file, Package, "models/box.nv3", "");
  ASSERT_NE(def, nullptr);
  auto* asset = dynamic_cast<TNorvaleModelAsset*>(Package->FindAsset("box.nv3", false));
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->Filename(), "box.nv3");
  EXPECT_EQ(asset->Model(), def);
  EXPECT_EQ(def->Asset(), asset);
  EXPECT_EQ(def->Package(), Package);
  EXPECT_EQ(def->Id(), "box");
  // The document's own file name replaces the one the read started with.
  EXPECT_EQ(def->Filename(), "orig/box.nv3");
  // With no asset in the options, the lookup goes by file name within the package and returns the
  // asset the load created.
  EXPECT_EQ(TNorvaleLoader::FindExistingAssetInPackage(TNorvaleLoadOptions::Create("box.nv3", Package, nullptr)), asset);
}

TEST(LoaderAnimations, TheModelsFileNameChoosesTheLoader) {
  TModelDef model;
  model.SetFilename("walker.nv3");
  rtl::TMemoryStream stream;
  // The NV3 loader has no animation files, whatever the animation's own name says.
  EXPECT_EQ(TNorvaleLoader::LoadUndefinedAnimationDefFromStream(&model, &stream, "walk.fbx"), nullptr);
  model.SetFilename("walker.fbx");
  // Once the model's file names an extension with no loader, the stream read fails naming the
  // model's file, not the animation's "walk.nv3".
  EXPECT_EQ(MessageOf([&] { TNorvaleLoader::LoadUndefinedAnimationDefFromStream(&model, &stream, "walk.nv3"); }),
            "model format not supported: walker.fbx");
  // The file read's message names the path it was given instead.
  EXPECT_EQ(MessageOf([&] { TNorvaleLoader::LoadUndefinedAnimationDefFromFile(&model, "walk.fbx"); }),
            "model format not supported: walk.fbx");
}

TEST(LoaderThreadMark, TheCurrentLoaderBelongsToItsThread) {
  // No loader may be marked on this thread before the test begins.
  EXPECT_EQ(TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader, nullptr);
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(".nv3");
  TNorvaleLoadOptions options;
  options.TextureLimits = {64, 32};
  TNorvaleLoader::SetCurrentThreadLoader(loader, options);
  EXPECT_EQ(TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader, loader);
  // Starting with the loader means a null afterwards can only come from the other thread's own
  // lookup, which shows the mark is per thread.
  TNorvaleLoader* seenElsewhere = loader;
  std::thread other([&] { seenElsewhere = TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader; });
  other.join();
  EXPECT_EQ(seenElsewhere, nullptr);
  // Only the loader pointer of this thread's information is cleared.
  TNorvaleLoader::UnsetCurrentThreadLoader();
  const TNorvaleLoaderThreadInfo after = TNorvaleLoader::GetCurrentLoaderThreadInfo();
  EXPECT_EQ(after.Loader, nullptr);
  // The options copy stays behind.
  EXPECT_EQ(after.Options.TextureLimits.X, 64);
}

TEST(LoaderThreadMark, AnNV3ReadMarksItsThreadWhileItRuns) {
  // A model asset answering the read shows the mark from inside the load.
  auto manager = rtl::CreateOwned<TNorvaleAssetsManager>(nullptr);
  TNorvaleAssetsPackage* package = manager->AddEmptyPackage("p");
  rtl::TMemoryStream stream;
  TNorvaleLoader* loader = TNorvaleLoader::GetLoaderByExtension(".nv3");
  // The asset is created in group 0 and given a model before any read, so the load has a
  // definition to hand back.
  auto* asset = dynamic_cast<TNorvaleModelAsset*>(package->GetGroup(0)->AddEmptyAsset("m.nv3", true));
  auto* def = rtl::Create<TModelDef>(nullptr, package);
  asset->SetModel(def);
  auto options = TNorvaleLoadOptions::Create("m.nv3", package, asset);
  // The stream is empty, which an NV3 read refuses as shorter than its header; getting the asset's
  // own definition back without a throw shows the read answered from the asset.
  EXPECT_EQ(loader->LoadModelDefFromStream(&stream, options), def);
  // Once the load returns, the mark it set is gone again.
  EXPECT_EQ(TNorvaleLoader::GetCurrentLoaderThreadInfo().Loader, nullptr);
}

// A texture file of 256 x 128 decoded with and without a marked loader.
TEST(LoaderTextureLimits, TexturesDecodedUnderAMarkedLoaderAreFitted) {
  nvtest::TTempDir dir;
  const std::string file = dir.File("wide.png");
  fmx::TBitmap(256, 128).SaveToFile(file);
  // Each call builds a new texture asset, so nothing decoded earlier is reused; a missing bitmap
  // yields (-1, -1), which matches no expected size.
  auto decode = [&] {
    TNorvaleTextureAsset asset(nullptr);
    asset.ImportFromStream(file, nullptr, {});
    fmx::TBitmap* bitmap = asset.Bitmap();
    return bitmap ? std::make_pair(bitmap->Width(), bitmap->Height()) : std::make_pair(-1, -1);
  };
  // With no loader marked the file decodes at its full 256 x 128.
  EXPECT_EQ(decode(), std::make_pair(256, 128));
  TNorvaleLoadOptions options;
  options.TextureLimits = {64, 64};
  TNorvaleLoader::SetCurrentThreadLoader(TNorvaleLoader::GetLoaderByExtension(".nv3"), options);
  // Under 64 x 64 only the width exceeds its limit: scaled by 64/256 the aspect is kept, the
  // height becoming 128 x 0.25 = 32.
  EXPECT_EQ(decode(), std::make_pair(64, 32));
  TNorvaleLoader::UnsetCurrentThreadLoader();
  // The options stay behind after unsetting, yet the limits stop applying: they act only while a
  // loader is marked.
  EXPECT_EQ(decode(), std::make_pair(256, 128));
}

TEST(LoaderTextureLimits, OneCallFitsOneAxis) {
  // Each case gives a bitmap size, the limit per axis, whether a resize is reported and the size
  // expected afterwards.
  struct TCase {
    int W, H, LX, LY;
    bool Resized;
    int EW, EH;
  };
  // First case: the width 1024 is over 512, so both sides halve to 512 x 2048. Second: no width
  // limit, so the height 4096 goes to 512, a factor of 1/8 that makes the width 128. Last: only
  // the height exceeds its limit, halving 300 x 200 to 150 x 100. A size equal to its limits is
  // not resized.
  const TCase cases[] = {
      {1024, 4096, 512, 512, true, 512, 2048},  // the width first; the height may stay above
      {1024, 4096, 0, 512, true, 128, 512},     // 0: no limit on that axis
      {1024, 4096, 512, 0, true, 512, 2048},
      {1024, 4096, 0, 0, false, 1024, 4096},
      {300, 200, 300, 200, false, 300, 200},
      {300, 200, 1000, 100, true, 150, 100},
  };
  for (const TCase& c : cases) {
    fmx::TBitmap bitmap(c.W, c.H);
    // Streaming the limits into each expectation names the failing case.
    EXPECT_EQ(TNorvaleLoader::LimitTextureSize(&bitmap, {c.LX, c.LY}), c.Resized) << c.LX << "," << c.LY;
    EXPECT_EQ(bitmap.Width(), c.EW) << c.LX << "," << c.LY;
    EXPECT_EQ(bitmap.Height(), c.EH) << c.LX << "," << c.LY;
  }
  // A null bitmap reports no resize.
  EXPECT_FALSE(TNorvaleLoader::LimitTextureSize(nullptr, {1, 1}));
}

TEST(LoaderTextureLimits, FilesInAFolderTreeAreFittedBySuffix) {
  nvtest::TTempDir dir;
  std::filesystem::create_directories(dir.File("sub"));
  fmx::TBitmap(200, 100).SaveToFile(dir.File("sub/a.png"));
  fmx::TBitmap(200, 100).SaveToFile(dir.File("b.bmp"));
  // The walk reaches the sub-folder: a.png goes from 200 x 100 to 50 x 25, while b.bmp keeps its
  // size, its suffix not being one of those fitted.
  TNorvaleLoader::LimitTextureSizes(dir.Path(), {50, 50});
  fmx::TBitmap a, b;
  a.LoadFromFile(dir.File("sub/a.png"));
  b.LoadFromFile(dir.File("b.bmp"));
  EXPECT_EQ(a.Width(), 50);
  EXPECT_EQ(a.Height(), 25);
  EXPECT_EQ(b.Width(), 200);
}

TEST(LoaderVertexData, ASplitStopsAddingVerticesWhenNoneRemain) {
  // SplitMeshes and SplitMeshLimit are globals; they are saved here and restored before the first
  // ASSERT, so a failing check cannot return early and leave them changed for later tests.
  const bool savedSplit = SplitMeshes;
  const rtl::Integer savedLimit = SplitMeshLimit;
  SplitMeshes = true;
  SplitMeshLimit = 2;
  TMeshDef mesh(nullptr);
  mesh.SetId("m");
  TVertexCache cache(16);
  std::vector<TVertexData> vertices(7);
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i].Position = {float(i), 0, 0};
  // Seven vertices with a limit of 2, and a last triangle naming the same vertex three times.
  const std::vector<TTriangleIndex> triangles{{0, 1, 2}, {3, 4, 5}, {6, 6, 6}};
  EXPECT_NO_THROW(TNorvaleLoader::LoadDefFromData(&mesh, &cache, triangles, vertices));
  SplitMeshes = savedSplit;
  SplitMeshLimit = savedLimit;
  ASSERT_NE(mesh.Children(), nullptr);
  // Five children named after the mesh with an index suffix, the last one holding no vertices.
  ASSERT_EQ(mesh.Children()->Count(), 5);
  EXPECT_EQ((*mesh.Children())[0]->Id(), "m_0");
  auto* last = dynamic_cast<TMeshDef*>((*mesh.Children())[4]);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(!last->VertexSource() || last->VertexSource()->Length() == 0);
}

}  // namespace
