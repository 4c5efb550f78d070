// Copies of static primitives drawn by a viewport on the real render context: a copy shares
// its source's definition (and so its GPU buffers) and its material source, and draws where
// it is placed whichever of the two is freed first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Norvale.Context.h"
#include "Norvale.Cube.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Viewport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace {

using namespace Norvale;
using fmx::TPoint3D;

constexpr std::uint32_t Background = 0xFF3366CC;
constexpr int Size = 64;

// A headless form with a viewport, a camera at (0, 0, -6) looking along +Z, a light beside
// it and a form-owned white Lambert material.
struct TDupScene {
  rtl::TFakeClockScope Clock;
  rtl::TOwned<fmx::TForm> Form;
  TNorvaleViewport* Viewport = nullptr;
  TNorvaleLambertMaterialSource* Material = nullptr;

  TDupScene() {
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    Form->SetClientSize(Size, Size);
    Viewport = rtl::Create<TNorvaleViewport>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(Background));
    auto* camera = rtl::Create<fmx::TCamera>(Form.get());
    camera->SetParent(Viewport);
    camera->Position()->SetPoint({0, 0, -6});
    Viewport->SetCamera(camera);
    Viewport->SetUsingDesignCamera(false);
    auto* light = rtl::Create<fmx::TLight>(Form.get());
    light->SetParent(Viewport);
    light->Position()->SetPoint({0, 0, -6});
    Material = rtl::Create<TNorvaleLambertMaterialSource>(Form.get());
    Material->SetDiffuseF(fmx::TAlphaColorF{1, 1, 1, 1});
  }
  const std::vector<std::uint32_t>& Frame() {
    for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);  // the static buffers
    Viewport->DoOnFrameTimer(nullptr);
    return Viewport->Bitmap()->Pixels();
  }
  bool Covered(const std::vector<std::uint32_t>& APixels, const TPoint3D& APoint) {
    auto* context = dynamic_cast<TNorvaleContext*>(Viewport->GetContext());
    const fmx::TVector3D clip = fmx::TVector3D{APoint.X, APoint.Y, APoint.Z, 1} * context->CurrentCameraMatrix() *
                                context->CurrentProjectionMatrix();
    const int x = static_cast<int>((clip.X / clip.W + 1) / 2 * Size);
    const int y = static_cast<int>((1 - clip.Y / clip.W) / 2 * Size);
    const std::uint32_t pixel = APixels[y * Size + x];
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((Background >> shift) & 0xFF)) > 8)
        return true;
    return false;
  }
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
