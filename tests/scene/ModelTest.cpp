// The model component: loading NV3 files through Source (binary data kept with the form,
// reloaded when the file is gone, failures logged), materials shared within a model, the
// form round trip, the package name, interpolators, searches and segment resolution, and
// what a loaded model draws (two coloured quads; the wireframe of its edges).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Model.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "Norvale.Segment.h"
#include "common/HeadlessViewport.h"
#include "common/TestSupport.h"
#include "context/GLEnvironment.h"
#include "rtl/Log.h"
#include "runtime/TempDir.h"

using namespace Norvale;
using nvtest::MessageOf;

namespace {

// Registers the assets manager, the NV3 formats and the model component once for the whole test
// binary, before any test runs; every fixture and render test below loads or saves models through
// them.
struct TModelEnvironment : testing::Environment {
  void SetUp() override {
    InitializeAssetsManager();
    InitializeNV3Formats();
    InitializeModelComponent();
  }
  // Finalisation runs in the reverse of SetUp's order, so the model component goes first and the
  // assets manager, which was set up first, goes last.
  void TearDown() override {
    FinalizeModelComponent();
    FinalizeNV3Formats();
    FinalizeAssetsManager();
  }
};
// The environment is registered during static initialisation, so it is in place before the tests
// run; the constant exists only to make that call happen.
[[maybe_unused]] testing::Environment* const GEnvironment = testing::AddGlobalTestEnvironment(new TModelEnvironment);

// A quad in the z = 0 plane from (x0, -0.8) to (x1, 0.8), facing the camera at -Z, under
// the model or one of its nodes.
TMeshDef* AddQuad(TTransformDef* AModel, const std::string& AId, float AX0, float AX1, TMaterialDef* AMaterial) {
  auto* mesh = rtl::Create<TMeshDef>(AModel);
  mesh->SetId(AId);
  std::vector<TVertexData> v(4);
  // Corner order is bottom-left, bottom-right, top-right, top-left: for AX0 = -1.6 and AX1 = -0.2
  // the corners are (-1.6, -0.8), (-0.2, -0.8), (-0.2, 0.8), (-1.6, 0.8).
  const float xs[4] = {AX0, AX1, AX1, AX0}, ys[4] = {-0.8f, -0.8f, 0.8f, 0.8f};
  for (int i = 0; i < 4; ++i) {
    v[i].Position = {xs[i], ys[i], 0};
    v[i].Normal = {0, 0, -1};
    // u is 1 on corners 1 and 2 (x = AX1) and v is 1 on corners 2 and 3 (y = 0.8), so corner 0
    // gets (0, 0) and corner 2 gets (1, 1).
    v[i].TexCoords = {{i == 1 || i == 2 ? 1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f}};
  }
  mesh->AddVertices(v, 0, 4);
  // The two triangles share the diagonal from corner 0 to corner 2, which together cover the whole
  // quad.
  mesh->AddIndices(std::vector<TTriangleIndex>{{0, 1, 2}, {0, 2, 3}}, 0, 2, 0);
  mesh->SetFaceOrientation(TFaceOrientation::TwoFace);
  // A null material leaves the mesh without a material reference, as TexturedQuadModel and
  // QuadsModel never pass.
  if (AMaterial) mesh->SetMaterialReference(AMaterial);
  AModel->AddMesh(mesh);
  return mesh;
}

// The same colour goes into diffuse, emissive and ambient with lighting off, so the pixel checks
// in the render tests can compare against the plain colour whatever the light does.
TMaterialDef* Colour(TModelDef* AModel, const std::string& AId, fmx::TAlphaColorF AColour) {
  auto* material = rtl::Create<TMaterialDef>(AModel, AId);
  material->SetKind(TMaterialDefKind::mkColor);
  material->SetDiffuse(AColour);
  material->SetEmissive(AColour);
  material->SetAmbient(AColour);
  material->SetUseLighting(false);
  return material;
}

// Two quads: red on the left, blue on the right; AShared makes the right one red too,
// through the same material definition.
rtl::TOwned<TModelDef> QuadsModel(bool AWireframe = false, bool AShared = false) {
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("quads");
  TMaterialDef* red = Colour(model.get(), "red", {1, 0, 0, 1});
  // With AShared both quads reference the one "red" definition and no "blue" material is created;
  // the sharing and copy tests depend on there being a single material.
  TMaterialDef* blue = AShared ? red : Colour(model.get(), "blue", {0, 0, 1, 1});
  AddQuad(model.get(), "left", -1.6f, -0.2f, red);
  AddQuad(model.get(), "right", 0.2f, 1.6f, blue);
  if (AWireframe) {
    // The wireframe settings are model properties, so they are written into the saved file and
    // read back on load; AWireframeDocumentDrawsYellowEdges checks that they arrive.
    model->Properties().AddOrSetValue("Wireframe", rtl::TValue::From<bool>(true));
    model->Properties().AddOrSetValue("WireframeMaterial", rtl::TValue::From<std::string>("Color"));
  }
  return model;
}

// Returning the file name lets a call feed SetSource or Load directly; the definition can be freed
// right after, because the model is loaded from the file.
std::string SaveModel(TModelDef* AModel, const std::string& AFile) {
  TNorvaleNV3Exporter().SaveToFile(AModel, AFile);
  return AFile;
}

// Linear search of Meshes() by definition id; meshes without a definition are skipped and nullptr
// means no match, so tests assert before dereferencing.
TNorvaleMesh* SubMesh(TNorvaleModel* AModel, const std::string& AId) {
  for (TNorvaleMesh* mesh : AModel->Meshes())
    if (mesh->Def() && mesh->Def()->Id() == AId) return mesh;
  return nullptr;
}

// --- Drawing ---------------------------------------------------------------------------------------

constexpr std::uint32_t Background = 0xFF000000;

// A headless 64 x 64 form with a viewport, a camera at (0, 0, -6) looking along +Z and a
// light beside it, on a black background.
struct TScene : nvtest::THeadlessViewport {
  TScene() : THeadlessViewport({.Background = Background}) {}
  // The model is owned by the form but parented to the viewport so the next Frame draws it;
  // SetSource comes last and triggers the load.
  TNorvaleModel* Load(const std::string& AFile) {
    auto* model = rtl::Create<TNorvaleModel>(Form.get());
    model->SetParent(Viewport);
    model->SetSource(AFile);
    return model;
  }
};

// Pulls one 8-bit channel out of a packed pixel; the predicates below read shift 16 as red, 8 as
// green and 0 as blue, e.g. 0xFF00FF00 gives 255 at shift 8.
int Channel(std::uint32_t APixel, int AShift) { return (APixel >> AShift) & 0xFF; }
// Thresholds rather than exact values: a pure red pixel 0xFFFF0000 passes Reddish (red 255 > 100,
// blue 0 < 60), and so does a slightly shaded one.
bool Reddish(std::uint32_t P) { return Channel(P, 16) > 100 && Channel(P, 0) < 60; }
bool Bluish(std::uint32_t P) { return Channel(P, 0) > 100 && Channel(P, 16) < 60; }
// Yellow needs both red and green above 150 with blue below 80; the red and blue quads can never
// pass it, so yellow pixels come only from the wireframe.
bool Yellowish(std::uint32_t P) { return Channel(P, 16) > 150 && Channel(P, 8) > 150 && Channel(P, 0) < 80; }
bool Greenish(std::uint32_t P) { return Channel(P, 8) > 150 && Channel(P, 16) < 80 && Channel(P, 0) < 80; }

// One quad (the left one of QuadsModel) with an unlit material whose diffuse texture is a
// green image beside the model file ADir/quad.nv3.
rtl::TOwned<TModelDef> TexturedQuadModel(nvtest::TTempDir& ADir) {
  // A 4 x 4 solid green image written into ADir; the texture JSON below refers to it only as
  // "green.png".
  fmx::TBitmap image(4, 4);
  image.Clear(fmx::TAlphaColor(0xFF00FF00));
  image.SaveToFile(ADir.File("green.png"));
  rtl::TOwned<TModelDef> model(rtl::Create<TModelDef>());
  model->SetId("textured");
  // The filename places the model in ADir, the same directory the image was written to.
  model->SetFilename(ADir.File("quad.nv3"));
  auto* material = rtl::Create<TMaterialDef>(model.get(), "green");
  material->SetKind(TMaterialDefKind::mkCustom);
  material->SetUseLighting(false);
  // The diffuse texture is added empty and then filled from JSON naming a texture asset with a
  // fixed id and the image's file name.
  TTextureDef* texture = material->AddTexture(TColorChannelDef::Diffuse, nullptr, false);
  texture->FromJSON(model.get(),
                    nvtest::ParseObject(R"({"Type":"Norvale.DefTypes.TTextureDef","Id":"t","Asset":{"Type":"TNorvaleTextureAsset",)"
                                        R"("Id":"{0A0B0C0D-0001-0002-0003-000000000001}","Filename":"green.png","Extension":".png"}})")
                        .get());
  // Same span as QuadsModel's left quad, so x = -0.9 falls on it and x = 0.9 stays background when
  // drawn.
  AddQuad(model.get(), "left", -1.6f, -0.2f, material);
  return model;
}

// Each test gets a fresh temporary directory and an owner component; Model is owned by Owner, so
// releasing Owner at teardown releases the model and everything else created under Owner.
struct ModelFixture : testing::Test {
  nvtest::TTempDir Dir;
  // Declared before Model because members initialise in declaration order, and Model's initializer
  // needs Owner to exist.
  rtl::TOwned<rtl::TComponent> Owner{rtl::Create<rtl::TComponent>(nullptr)};
  TNorvaleModel* Model{rtl::Create<TNorvaleModel>(Owner.get())};
};

// Loading from a file keeps the file's bytes as the model's binary data and creates a texture
// cache.
TEST_F(ModelFixture, ASourceLoadKeepsTheModelAsZippedBSON) {
  const std::string file = SaveModel(QuadsModel().get(), Dir.File("quads.nv3"));
  Model->SetSource(file);
  ASSERT_NE(Model->Def(), nullptr);
  EXPECT_EQ(Model->Meshes().size(), 2u);
  rtl::TBytesStream* data = Model->GetBinaryData();
  ASSERT_NE(data, nullptr);
  // The checks below index fixed offsets up to 32, so the size is asserted first to keep them in
  // range.
  ASSERT_GT(data->Size(), 34);
  const rtl::TBytes& bytes = data->Bytes();
  EXPECT_EQ(bytes[24], 0);  // BSON
  EXPECT_EQ(bytes[28], 2);  // zipped, not beautified
  EXPECT_EQ(bytes[32], 0x78);
  EXPECT_NE(Model->TextureCache(), nullptr);
}

// The second SetSource names the same, now deleted file, so the two meshes and the "quads" id can
// only come from the binary data kept by the first load.
TEST_F(ModelFixture, TheSameSourceReloadsFromTheBinaryDataWhenTheFileIsGone) {
  const std::string file = SaveModel(QuadsModel().get(), Dir.File("quads.nv3"));
  Model->SetSource(file);
  ASSERT_EQ(Model->Meshes().size(), 2u);
  std::filesystem::remove(file);
  Model->SetSource(file);
  EXPECT_EQ(Model->Meshes().size(), 2u);
  ASSERT_NE(Model->Def(), nullptr);
  EXPECT_EQ(Model->Def()->Id(), "quads");
}

// A different name discards the stored data and the texture cache even though the new file does
// not exist; the failure is logged, not thrown, and no meshes remain.
TEST_F(ModelFixture, ANewSourceDropsTheBinaryDataAndTheCache) {
  const std::string file = SaveModel(QuadsModel().get(), Dir.File("quads.nv3"));
  Model->SetSource(file);
  ASSERT_NE(Model->GetBinaryData(), nullptr);
  // Capture starts after the successful load, so the message checked can only come from the second
  // SetSource.
  rtl::TLogCapture log;
  Model->SetSource(Dir.File("missing.nv3"));
  EXPECT_EQ(Model->GetBinaryData(), nullptr);
  EXPECT_EQ(Model->TextureCache(), nullptr);
  EXPECT_EQ(Model->Meshes().size(), 0u);
  EXPECT_TRUE(log.Contains("Failed to load model data: ")) << log.Text();
}

// An unreadable file must not throw: a load failure is logged, no store failure is, and the model
// ends with no definition and either no data or empty data.
TEST_F(ModelFixture, AFailedLoadLogsAndKeepsNoData) {
  const std::string file = Dir.File("broken.nv3");
  {
    // The stream is closed when the block ends, before SetSource opens the same file.
    rtl::TFileStream stream(file, rtl::fmCreate);
    const std::string junk = std::string(32, '\0') + "not a document";
    stream.WriteBuffer(junk.data(), static_cast<rtl::Int64>(junk.size()));
  }
  rtl::TLogCapture log;
  EXPECT_NO_THROW(Model->SetSource(file));
  EXPECT_TRUE(log.Contains("Failed to load model data: ")) << log.Text();
  EXPECT_FALSE(log.Contains("Failed to store model data"));
  EXPECT_TRUE(Model->GetBinaryData() == nullptr || Model->GetBinaryData()->Size() == 0);
  EXPECT_EQ(Model->Def(), nullptr);
}

// Both quads share one material definition, so within a model they get one material source; a
// second model loading the same file builds its own.
TEST_F(ModelFixture, SubMeshesOfOneMaterialShareASourceAndAnotherModelHasItsOwn) {
  const std::string file = SaveModel(QuadsModel(false, true).get(), Dir.File("shared.nv3"));
  Model->SetSource(file);
  TNorvaleMesh* left = SubMesh(Model, "left");
  TNorvaleMesh* right = SubMesh(Model, "right");
  ASSERT_TRUE(left && right);
  ASSERT_NE(left->MaterialSource(), nullptr);
  EXPECT_EQ(left->MaterialSource(), right->MaterialSource());
  auto* second = rtl::Create<TNorvaleModel>(Owner.get());
  second->SetSource(file);
  ASSERT_NE(SubMesh(second, "left"), nullptr);
  EXPECT_NE(SubMesh(second, "left")->MaterialSource(), left->MaterialSource());
}

TEST_F(ModelFixture, AModelLoadedFromAPackageForgetsItWhenThePackageNameEmpties) {
  auto* manager = rtl::Create<TNorvaleAssetsManager>(Owner.get());
  TNorvaleAssetsPackage* package = manager->AddEmptyPackage("pack");
  auto def = QuadsModel();
  auto* asset = dynamic_cast<TNorvaleModelAsset*>(package->GetGroup(0)->AddEmptyAsset("quads.nv3", true));
  ASSERT_NE(asset, nullptr);
  // Ownership leaves the TOwned here and goes to the asset; the last check shows the asset still
  // holds it after the model lets go.
  TModelDef* held = def.release();
  held->SetPackage(package);
  asset->SetModel(held);
  // Set before the manager and package name, so the name can only resolve once both are given.
  Model->SetSource("quads.nv3");  // no package yet: no file of that name either
  Model->SetAssetsManager(manager);
  Model->SetPackageName("pack");
  EXPECT_EQ(Model->Package(), package);
  ASSERT_EQ(Model->Def(), held);
  EXPECT_EQ(Model->Meshes().size(), 2u);
  // Emptying the package name drops the definition, the meshes and the package link, but not the
  // asset's definition.
  Model->SetPackageName("");
  EXPECT_EQ(Model->Def(), nullptr);
  EXPECT_EQ(Model->Meshes().size(), 0u);
  EXPECT_EQ(Model->Package(), nullptr);
  EXPECT_EQ(asset->Model(), held);  // the package keeps its definition
}

TEST_F(ModelFixture, InterpolatorsAndSearches) {
  Model->SetQualifiedName("robot");
  auto* a = rtl::Create<TPropertyKeyAnimation>(Owner.get());
  Model->AddInterpolator("walk", a);
  // A duplicate name throws, and the message names the interpolator and the model's qualified name
  // "robot".
  EXPECT_EQ(MessageOf([&] { Model->AddInterpolator("walk", a); }), "interpolator walk already exists in robot");
  EXPECT_EQ(Model->FindInterpolator("walk"), a);
  EXPECT_EQ(Model->FindComponentByDeepSearch("walk"), a);
  TNorvaleControlHits hits;
  // An empty name finds nothing and leaves the hit list empty.
  Model->FindControlsByDeepSearch("", &hits);
  EXPECT_EQ(hits.Count(), 0);
  // A null result list throws rather than being skipped.
  EXPECT_EQ(MessageOf([&] { Model->FindControlsByDeepSearch("walk", nullptr); }), "result list not assigned");
  Model->FindControlsByDeepSearch("walk", &hits);
  // Starts true so that the false result proves TryGetValue wrote the flag.
  bool byReference = true;
  ASSERT_TRUE(hits.TryGetValue(a, byReference));
  EXPECT_FALSE(byReference);
  EXPECT_FALSE(Model->ShowJoints());
}

// The call is given "hip" and the segment named "hip_Seg" is the one no longer found; its child
// "thigh" ends with target as both owner and parent.
TEST_F(ModelFixture, ResolvingASegmentMovesItsContentsAndFreesIt) {
  auto* segment = rtl::Create<TNorvaleSegment>(Model);
  segment->SetParent(Model);
  segment->SetQualifiedName("hip_Seg");
  auto* child = rtl::Create<TNorvaleSegment>(segment);
  child->SetParent(segment);
  child->SetQualifiedName("thigh");
  auto* target = rtl::Create<TNorvaleTransform>(Owner.get());
  ASSERT_EQ(Model->FindControlByDeepSearch("hip_Seg"), segment);
  Model->ResolvingSegment("hip", target);
  EXPECT_EQ(Model->FindControlByDeepSearch("hip_Seg"), nullptr);
  EXPECT_EQ(child->Owner(), target);
  EXPECT_EQ(child->Parent(), target);
}

TEST_F(ModelFixture, AFormKeepsItsModelWithoutTheFile) {
  const std::string file = SaveModel(QuadsModel().get(), Dir.File("quads.nv3"));
  auto form = rtl::CreateOwned<fmx::TForm>(nullptr);
  auto* model = rtl::Create<TNorvaleModel>(form.get());
  model->SetName("Model1");
  model->SetSource(file);
  ASSERT_EQ(model->Meshes().size(), 2u);
  // Records corners 0 and 2 (opposite corners) of the left quad; an empty buffer gives an empty
  // vector, which the later ASSERT_FALSE catches.
  const std::vector<fmx::TPoint3D> before = SubMesh(model, "left")->MeshData()->VertexBuffer()->Length() > 0
                                                ? std::vector<fmx::TPoint3D>{SubMesh(model, "left")->MeshData()->VertexBuffer()->Vertices(0),
                                                                             SubMesh(model, "left")->MeshData()->VertexBuffer()->Vertices(2)}
                                                : std::vector<fmx::TPoint3D>{};
  // The streamed text must carry BinaryData and TextureCache, the data the read-back model
  // rebuilds from.
  const std::string text = rtl::WriteComponentText(form.get());
  EXPECT_NE(text.find("BinaryData"), std::string::npos);
  EXPECT_NE(text.find("TextureCache"), std::string::npos);
  // The file is removed before reading, so the copy can only load from the streamed data.
  std::filesystem::remove(file);
  auto copy = rtl::CreateOwned<fmx::TForm>(nullptr);
  rtl::ReadComponentText(text, copy.get());
  auto* read = dynamic_cast<TNorvaleModel*>(copy->FindComponent("Model1"));
  ASSERT_NE(read, nullptr);
  // Source still names the deleted file even though nothing is read from it.
  EXPECT_EQ(read->Source(), file);
  ASSERT_EQ(read->Meshes().size(), 2u);
  TNorvaleMesh* left = SubMesh(read, "left");
  ASSERT_NE(left, nullptr);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(left->MeshData()->VertexBuffer()->Vertices(0), before[0]);
  EXPECT_EQ(left->MeshData()->VertexBuffer()->Vertices(2), before[1]);
}

// The texture travels with the form too: read back with the model and the image file gone,
// the quad has the same vertices and its material the image's pixels, and it draws green.
TEST_F(ModelFixture, AFormKeepsItsTextureWithoutTheFiles) {
  const std::string file = SaveModel(TexturedQuadModel(Dir).get(), Dir.File("quad.nv3"));
  auto form = rtl::CreateOwned<fmx::TForm>(nullptr);
  auto* model = rtl::Create<TNorvaleModel>(form.get());
  model->SetName("Model1");
  model->SetSource(file);
  ASSERT_EQ(model->Meshes().size(), 1u);
  const fmx::TVertexBuffer* vertices = SubMesh(model, "left")->MeshData()->VertexBuffer();
  ASSERT_EQ(vertices->Length(), 4);
  const std::vector<fmx::TPoint3D> before{vertices->Vertices(0), vertices->Vertices(2)};
  const std::string text = rtl::WriteComponentText(form.get());
  // Both the model file and the image are gone before reading, so the texture must come from the
  // streamed data.
  std::filesystem::remove(file);
  std::filesystem::remove(Dir.File("green.png"));
  auto copy = rtl::CreateOwned<fmx::TForm>(nullptr);
  rtl::ReadComponentText(text, copy.get());
  auto* read = dynamic_cast<TNorvaleModel*>(copy->FindComponent("Model1"));
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->Meshes().size(), 1u);
  TNorvaleMesh* quad = SubMesh(read, "left");
  ASSERT_NE(quad, nullptr);
  EXPECT_EQ(quad->MeshData()->VertexBuffer()->Vertices(0), before[0]);
  EXPECT_EQ(quad->MeshData()->VertexBuffer()->Vertices(2), before[1]);
  auto* material = dynamic_cast<TNorvaleDefaultMaterialSource*>(quad->MaterialSource());
  ASSERT_NE(material, nullptr);
  ASSERT_NE(material->GetTexture(), nullptr);
  ASSERT_EQ(material->GetTexture()->Width(), 4);
  // Every pixel of the 4 x 4 texture must still be green, not just its size.
  for (std::uint32_t pixel : material->GetTexture()->Pixels()) ASSERT_TRUE(Greenish(pixel)) << std::hex << pixel;

  // Everything above runs without drawing; from here a GL context is required.
  NV_REQUIRE_GL();
  TScene scene;
  read->SetParent(scene.Viewport);
  const auto& pixels = scene.Frame();
  EXPECT_TRUE(Greenish(scene.At(pixels, {-0.9f, 0, 0}))) << std::hex << scene.At(pixels, {-0.9f, 0, 0});
  // Nothing lies at x = 0.9 in this one-quad model, so it must stay background.
  EXPECT_EQ(scene.At(pixels, {0.9f, 0, 0}), Background);
  // Detached before leaving scope, because scene is destroyed before copy, which owns read.
  read->SetParent(nullptr);
}

// A loaded model copied into another owner: from a package (the package keeps the
// definition) and from a file (source and copy hold the definition together), with either
// freed first.
struct TModelCopyCase {
  // Used as the test-name suffix by the instantiation's name generator.
  const char* Name;
  bool FromPackage;
  bool FreeSourceFirst;
};

class ModelCopyTest : public ModelFixture, public testing::WithParamInterface<TModelCopyCase> {};

TEST_P(ModelCopyTest, ACopyCarriesTheLoadedModel) {
  const TModelCopyCase& c = GetParam();
  // The shared material lets the test compare one material source across both quads and both
  // models.
  auto def = QuadsModel(false, true);
  TNorvaleAssetsManager* manager = nullptr;
  TNorvaleAssetsPackage* package = nullptr;
  if (c.FromPackage) {
    manager = rtl::Create<TNorvaleAssetsManager>(Owner.get());
    package = manager->AddEmptyPackage("pack");
    auto* asset = dynamic_cast<TNorvaleModelAsset*>(package->GetGroup(0)->AddEmptyAsset("quads.nv3", true));
    ASSERT_NE(asset, nullptr);
    TModelDef* held = def.release();
    held->SetPackage(package);
    asset->SetModel(held);
    Model->SetSource("quads.nv3");
    Model->SetAssetsManager(manager);
    Model->SetPackageName("pack");
  } else {
    Model->SetSource(SaveModel(def.get(), Dir.File("quads.nv3")));
  }
  ASSERT_EQ(Model->Meshes().size(), 2u);
  Model->SetName("Model1");
  rtl::TOwned<rtl::TComponent> other(rtl::Create<rtl::TComponent>(nullptr));
  // Duplicate places the copy under a different owner; the copy must share the definition and
  // material source but get its own meshes and animation manager.
  auto* copy = dynamic_cast<TNorvaleModel*>(Model->Duplicate(other.get(), false));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Owner(), other.get());
  EXPECT_EQ(copy->Def(), Model->Def());
  ASSERT_EQ(copy->Meshes().size(), 2u);
  TNorvaleMesh* left = SubMesh(copy, "left");
  TNorvaleMesh* right = SubMesh(copy, "right");
  ASSERT_TRUE(left && right);
  EXPECT_NE(left, SubMesh(Model, "left"));
  ASSERT_NE(left->MaterialSource(), nullptr);
  EXPECT_EQ(left->MaterialSource(), right->MaterialSource());
  EXPECT_EQ(left->MaterialSource(), SubMesh(Model, "left")->MaterialSource());
  EXPECT_EQ(copy->AssetsManager(), manager);
  EXPECT_EQ(copy->Package(), package);
  EXPECT_EQ(copy->PackageName(), c.FromPackage ? "pack" : "");
  EXPECT_EQ(copy->Source(), Model->Source());
  ASSERT_NE(copy->AnimationManager(), nullptr);
  EXPECT_NE(copy->AnimationManager(), Model->AnimationManager());
  EXPECT_EQ(copy->AnimationManager()->Owner(), copy);
  // Whichever of the two is freed first, the other must keep its meshes, showing the shared
  // definition outlives either one.
  if (c.FreeSourceFirst) {
    Model->Free();
    // Cleared so the fixture no longer holds a pointer to the freed model.
    Model = nullptr;
    EXPECT_EQ(copy->Meshes().size(), 2u);
    other.reset();
  } else {
    other.reset();
    EXPECT_EQ(Model->Meshes().size(), 2u);
  }
}

// Each case's Name becomes the test-name suffix; the four cases cover package and file sources
// with either side freed first.
INSTANTIATE_TEST_SUITE_P(Model, ModelCopyTest,
                         testing::Values(TModelCopyCase{"PackageSourceFreedFirst", true, true},
                                         TModelCopyCase{"PackageCopyFreedFirst", true, false},
                                         TModelCopyCase{"FileSourceFreedFirst", false, true},
                                         TModelCopyCase{"FileCopyFreedFirst", false, false}),
                         [](const testing::TestParamInfo<TModelCopyCase>& AInfo) { return std::string(AInfo.param.Name); });


// With the camera at z = -6, x = -0.9 is on the red quad (-1.6 to -0.2), x = 0.9 on the blue one
// (0.2 to 1.6), x = 0 in the gap between them and y = 1.2 above their top at 0.8.
TEST(ModelRenderTest, TwoQuadsDrawTheirColoursWhereTheyProject) {
  NV_REQUIRE_GL();
  nvtest::TTempDir dir;
  TScene scene;
  scene.Load(SaveModel(QuadsModel().get(), dir.File("quads.nv3")));
  const auto& pixels = scene.Frame();
  EXPECT_TRUE(Reddish(scene.At(pixels, {-0.9f, 0, 0}))) << std::hex << scene.At(pixels, {-0.9f, 0, 0});
  EXPECT_TRUE(Bluish(scene.At(pixels, {0.9f, 0, 0}))) << std::hex << scene.At(pixels, {0.9f, 0, 0});
  EXPECT_EQ(scene.At(pixels, {0, 0, 0}), Background);
  EXPECT_EQ(scene.At(pixels, {0, 1.2f, 0}), Background);
}

// The blue quad sits in hand, inside arm, so its mesh must be found under a segment and drawn with
// the outer segment's offset.
TEST(ModelRenderTest, MeshesInsideSegmentsAreShown) {
  NV_REQUIRE_GL();
  nvtest::TTempDir dir;
  // The red quad on the model, the blue one two segments down, moved by the outer segment.
  rtl::TOwned<TModelDef> def(rtl::Create<TModelDef>());
  def->SetId("limbs");
  AddQuad(def.get(), "left", -1.6f, -0.2f, Colour(def.get(), "red", {1, 0, 0, 1}));
  auto* arm = rtl::Create<TSegmentDef>(def.get());
  arm->SetId("arm");
  // Moves the blue quad from -0.2..1.2 to 0.2..1.6; without the move x = 0.1 would be covered,
  // which the last check relies on.
  arm->SetTransform(fmx::TMatrix3D::CreateTranslation({0.4f, 0, 0}));
  def->AddChild(arm);
  auto* hand = rtl::Create<TSegmentDef>(arm);
  hand->SetId("hand");
  arm->AddChild(hand);
  AddQuad(hand, "right", -0.2f, 1.2f, Colour(def.get(), "blue", {0, 0, 1, 1}));
  TScene scene;
  TNorvaleModel* model = scene.Load(SaveModel(def.get(), dir.File("limbs.nv3")));
  auto* shown = dynamic_cast<TNorvaleMesh*>(model->FindControlByDeepSearch("right"));
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(dynamic_cast<TNorvaleSegment*>(shown->Parent()), nullptr);
  const auto& pixels = scene.Frame();
  EXPECT_TRUE(Reddish(scene.At(pixels, {-0.9f, 0, 0}))) << std::hex << scene.At(pixels, {-0.9f, 0, 0});
  EXPECT_TRUE(Bluish(scene.At(pixels, {0.9f, 0, 0}))) << std::hex << scene.At(pixels, {0.9f, 0, 0});
  EXPECT_EQ(scene.At(pixels, {0.1f, 0, 0}), Background) << "the segment moved the blue quad";
}

// The quads themselves are red and blue, so more than ten yellow pixels can only come from the
// wireframe edges.
TEST(ModelRenderTest, AWireframeDocumentDrawsYellowEdges) {
  NV_REQUIRE_GL();
  nvtest::TTempDir dir;
  TScene scene;
  TNorvaleModel* model = scene.Load(SaveModel(QuadsModel(true).get(), dir.File("wire.nv3")));
  ASSERT_TRUE(model->Wireframe());
  ASSERT_NE(model->WireframeMaterial(), nullptr);
  const auto& pixels = scene.Frame();
  EXPECT_GT(nvtest::CountPixels(pixels, Yellowish), 10);
}

// Turning wireframe on with no wireframe material must still draw a frame without throwing, with
// no yellow lines and the red quad still in place.
TEST(ModelRenderTest, WireframeWithoutAMaterialDrawsNoLines) {
  NV_REQUIRE_GL();
  nvtest::TTempDir dir;
  TScene scene;
  TNorvaleModel* model = scene.Load(SaveModel(QuadsModel().get(), dir.File("plain.nv3")));
  ASSERT_EQ(model->WireframeMaterial(), nullptr);
  model->SetWireframe(true);
  std::vector<std::uint32_t> pixels;
  EXPECT_NO_THROW(pixels = scene.Frame());
  EXPECT_EQ(nvtest::CountPixels(pixels, Yellowish), 0);
  EXPECT_TRUE(Reddish(scene.At(pixels, {-0.9f, 0, 0})));
}

}  // namespace
