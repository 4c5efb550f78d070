// The environment pass: power-of-two square targets, the six faces rendered from the
// centre (a target's position plus each face's offset), static environments rendering
// once until invalidated, and the position streamed as a defined property.
#include <gtest/gtest.h>

#include <vector>

#include "PassTestSupport.h"
#include "Norvale.Controller.Passes.Environment.h"
#include "context/GLEnvironment.h"
#include "rtl/Classes.h"
#include "rtl/Streams.h"

using namespace Norvale;
using namespace nvtest;

namespace {

// Every test here starts with NV_REQUIRE_GL before creating the viewport or the pass.
class EnvironmentPass : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// One execution of APass as the viewport's pre-processing runs it; AFace is called for
// every face drawn. Returns the number of faces.
int Execute(TFakeViewport& AViewport, TNorvaleRenderPassEnvironment* APass,
            const std::function<void(TNorvaleRenderPassEnvironment*)>& AFace = nullptr) {
  // A pass that reports itself disabled counts as zero faces and its iteration is not run at all.
  if (!APass->GetEnabled()) return 0;
  int faces = 0;
  // Used for both callbacks, so each face drawn adds one to the count, whichever callback the pass
  // calls.
  auto draw = [&](PRenderContext) {
    ++faces;
    if (AFace) AFace(APass);
  };
  TNorvaleContext* main = AViewport.MainContext();
  rtl::TOwned<TRenderPass> instance(APass->CreateRenderPassInstance(main));
  const TRenderContext rc = TRenderContext::Create(main, &AViewport, draw, draw);
  main->ExecuteRenderPass(instance.get(), &rc);
  return faces;
}

}  // namespace

TEST_F(EnvironmentPass, TargetsArePowerOfTwoSquares) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassEnvironment> pass(rtl::Create<TNorvaleRenderPassEnvironment>(&viewport, "env"));
  pass->SetViewport(&viewport);
  // The default edge is 128, and the output is a cube map.
  EXPECT_EQ(pass->MapSize(), 128);
  ASSERT_NE(pass->CubeMap(), nullptr);
  EXPECT_EQ(pass->CubeMap()->Kind(), TNorvaleTextureKind::CubeMap);
  EXPECT_EQ(pass->CubeMap()->MipMapLevels(), 9);
  const struct {
    fmx::TPoint In;
    Integer Edge;
  } cases[] = {{{100, 100}, 128}, {{256, 256}, 256}, {{300, 200}, 512}, {{16, 64}, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In.X);
    // Equal sides go through SetMapSize and unequal ones through SetViewportSize, so both setters
    // are covered.
    if (c.In.X == c.In.Y)
      pass->SetMapSize(c.In.X);
    else
      pass->SetViewportSize(c.In);
    EXPECT_EQ(pass->MapSize(), c.Edge);
    ASSERT_NE(pass->GetOutputTexture(), nullptr);
    EXPECT_EQ(pass->GetOutputTexture()->Width(), c.Edge);
    EXPECT_EQ(pass->GetOutputTexture()->Height(), c.Edge);
  }
}

TEST_F(EnvironmentPass, AStaticEnvironmentRendersOnceUntilItsPositionIsSet) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassEnvironment> pass(rtl::Create<TNorvaleRenderPassEnvironment>(&viewport, "env"));
  pass->SetViewport(&viewport);
  pass->SetMapSize(16);
  pass->SetIsDynamic(false);
  std::vector<int> faces;
  for (int frame = 0; frame < 3; ++frame) faces.push_back(Execute(viewport, pass.get()));
  // A static environment draws its six faces on the first execution and none after that.
  EXPECT_EQ(faces, (std::vector<int>{6, 0, 0}));
  // Setting the position makes a static environment draw once more, and then it stops again.
  pass->SetPosition({1, 0, 0});
  EXPECT_EQ(Execute(viewport, pass.get()), 6);
  EXPECT_EQ(Execute(viewport, pass.get()), 0);
  pass->SetIsDynamic(true);
  // Enabled is set again because Execute skips any pass that reports itself disabled; a dynamic
  // pass then draws six faces every time.
  pass->SetEnabled(true);
  EXPECT_EQ(Execute(viewport, pass.get()), 6);
  EXPECT_EQ(Execute(viewport, pass.get()), 6);
}

TEST_F(EnvironmentPass, FacesAreRenderedFromTheTargetPlusTheirOffsets) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassEnvironment> pass(rtl::Create<TNorvaleRenderPassEnvironment>(&viewport, "env"));
  pass->SetViewport(&viewport);
  pass->SetMapSize(16);
  rtl::TOwned<fmx::TCamera> target(rtl::Create<fmx::TCamera>(nullptr));
  target->Position()->SetPoint({5, 0, 0});
  pass->SetTarget(target.get());
  // The expected centres show the order: offset 1 along -z, 2 along +z, 3 along -x, 4 along +x, 5
  // along -y, 6 along +y, each taken from the target at (5, 0, 0); 5 - 3 gives x = 2.
  pass->SetCenterOffsets(1, 2, 3, 4, 5, 6);
  std::vector<fmx::TPoint3D> centres;
  EXPECT_EQ(Execute(viewport, pass.get(),
                    [&](TNorvaleRenderPassEnvironment* APass) {
                      centres.push_back(APass->Camera()->Position()->Point());
                      // The target is hidden from its own environment while each face is drawn.
                      EXPECT_TRUE(APass->IsControlIgnored(target.get()));
                    }),
            6);
  const std::vector<fmx::TPoint3D> expected = {{5, 0, -1}, {5, 0, 2}, {2, 0, 0}, {9, 0, 0}, {5, -5, 0}, {5, 6, 0}};
  EXPECT_EQ(centres, expected);
  // After the faces the camera is back at the origin.
  EXPECT_EQ(pass->Camera()->Position()->Point(), (fmx::TPoint3D{0, 0, 0}));
  // Replacing the target gives the previous one back to the picture.
  pass->SetTarget(nullptr);
  EXPECT_FALSE(pass->IsControlIgnored(target.get()));
}

TEST_F(EnvironmentPass, WithoutTheEmbeddedLightTheContextKeepsItsLights) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassEnvironment> pass(rtl::Create<TNorvaleRenderPassEnvironment>(&viewport, "env"));
  pass->SetViewport(&viewport);
  pass->SetMapSize(16);
  for (bool embedded : {false, true}) {
    SCOPED_TRACE(embedded);
    pass->SetUseEmbeddedLight(embedded);
    std::vector<size_t> counts;
    Execute(viewport, pass.get(), [&](TNorvaleRenderPassEnvironment* APass) {
      counts.push_back(APass->RendererContext()->ShaderLights().size());
    });
    // With the embedded light on, each of the six faces sees exactly one shader light; with it
    // off, none.
    EXPECT_EQ(counts, std::vector<size_t>(6, embedded ? 1 : 0));
    // After the execution the context holds no lights and the embedded light is disabled again.
    EXPECT_TRUE(pass->RendererContext()->ShaderLights().empty());
    EXPECT_FALSE(pass->EmbeddedLight()->Enabled());
  }
}

// The position is read from a quoted point string under the name PositionPoint and written back in
// the same form.
TEST_F(EnvironmentPass, ThePositionIsStreamedAsAPoint) {
  rtl::TOwned<fmx::TFmxObject> root(rtl::Create<fmx::TFmxObject>(nullptr));
  rtl::TReader reader(
      "object Root: TFmxObject\r\n"
      "  object Env: TNorvaleRenderPassEnvironment\r\n"
      "    IsDynamic = False\r\n"
      "    PositionPoint = '(1,2,3)'\r\n"
      "  end\r\n"
      "end\r\n");
  reader.ReadRootComponent(root.get());
  auto* pass = dynamic_cast<TNorvaleRenderPassEnvironment*>(root->FindComponent("Env"));
  ASSERT_NE(pass, nullptr);
  EXPECT_FALSE(pass->IsDynamic());
  EXPECT_EQ(pass->Position(), (fmx::TPoint3D{1, 2, 3}));
  rtl::TStringStream stream;
  {
    rtl::TWriter writer(stream);
    writer.WriteRootComponent(root.get());
  }
  EXPECT_NE(stream.DataString().find("PositionPoint = '(1,2,3)'"), std::string::npos) << stream.DataString();
}

TEST_F(EnvironmentPass, FreeingThePassFreesItsCameraAndLight) {
  TFakeViewport viewport(32, 32);
  auto* pass = rtl::Create<TNorvaleRenderPassEnvironment>(&viewport, "env");
  pass->SetViewport(&viewport);
  ASSERT_NE(pass->Camera(), nullptr);
  ASSERT_NE(pass->EmbeddedLight(), nullptr);
  // The light is owned by the camera, so freeing the pass must free both of them.
  EXPECT_EQ(pass->EmbeddedLight()->Owner(), pass->Camera());
  pass->Free();
}
