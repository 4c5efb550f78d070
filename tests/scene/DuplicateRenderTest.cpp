// Copies of static primitives drawn by a viewport on the real render context: a copy shares
// its source's definition (and so its GPU buffers) and its material source, and draws where
// it is placed whichever of the two is freed first.
#include <gtest/gtest.h>

#include "Norvale.Cube.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;
using fmx::TPoint3D;

// A headless 64 x 64 form with a viewport, a camera at (0, 0, -6) looking along +Z, a light
// beside it and a form-owned white Lambert material.
struct TDupScene : nvtest::THeadlessViewport {
  TNorvaleLambertMaterialSource* Material = WhiteLambert();
};

const TPoint3D Left{-1.5f, 0, 0}, Right{1.5f, 0, 0}, Middle{0, 0, 0};

// The cube at the left, its copy moved to the right.
TNorvaleCube* CopyBeside(TDupScene& AScene, TNorvaleCube*& ASource) {
  ASource = rtl::Create<TNorvaleCube>(AScene.Form.get());
  ASource->SetParent(AScene.Viewport);
  ASource->SetMaterialSource(AScene.Material);
  ASource->Position()->SetPoint(Left);
  AScene.Frame();  // the source's buffers exist before it is copied
  auto* copy = dynamic_cast<TNorvaleCube*>(ASource->Duplicate(AScene.Form.get(), false));
  if (!copy) return nullptr;
  copy->SetParent(AScene.Viewport);
  copy->Position()->SetPoint(Right);
  return copy;
}

}  // namespace

TEST(DuplicateRenderTest, ACopiedStaticCubeDrawsBesideItsSource) {
  NV_REQUIRE_GL();
  TDupScene scene;
  TNorvaleCube* source = nullptr;
  TNorvaleCube* copy = CopyBeside(scene, source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Def(), source->Def());
  EXPECT_EQ(copy->MaterialSource(), scene.Material);
  const auto& pixels = scene.Frame();
  EXPECT_TRUE(scene.Covered(pixels, Left));
  EXPECT_TRUE(scene.Covered(pixels, Right));
  EXPECT_FALSE(scene.Covered(pixels, Middle));
}

// Freeing the source or the copy first leaves the other drawing (clean under the address
// sanitizer).
class DuplicateFreeOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(DuplicateFreeOrderTest, TheOtherCubeStillDraws) {
  NV_REQUIRE_GL();
  const bool sourceFirst = GetParam();
  TDupScene scene;
  TNorvaleCube* source = nullptr;
  TNorvaleCube* copy = CopyBeside(scene, source);
  ASSERT_NE(copy, nullptr);
  scene.Frame();
  (sourceFirst ? source : copy)->Free();
  const auto& pixels = scene.Frame();
  EXPECT_EQ(scene.Covered(pixels, Left), !sourceFirst);
  EXPECT_EQ(scene.Covered(pixels, Right), sourceFirst);
  (sourceFirst ? copy : source)->Free();
  const auto& empty = scene.Frame();
  EXPECT_FALSE(scene.Covered(empty, Left));
  EXPECT_FALSE(scene.Covered(empty, Right));
}

INSTANTIATE_TEST_SUITE_P(Cube, DuplicateFreeOrderTest, ::testing::Values(true, false),
                         [](const auto& AInfo) { return AInfo.param ? "SourceFirst" : "CopyFirst"; });
