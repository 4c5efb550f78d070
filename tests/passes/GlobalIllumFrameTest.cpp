// The voxelization and global-illumination passes in whole frames of a viewport, and their
// creation, resizing and destruction in different orders (run under AddressSanitizer by the
// test script).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class GlobalIllumFrames : public ::testing::Test {
 protected:
  // Every test here needs a current GL context; NV_REQUIRE_GL runs before each one.
  void SetUp() override { NV_REQUIRE_GL(); }
};

// Runs APass once on the viewport's context.
void Execute(TFakeViewport& AViewport, TNorvaleRenderPassController* APass) {
  TNorvaleContext* main = AViewport.MainContext();
  // The instance is owned by TOwned, so it is released when Execute returns, after the pass has
  // run.
  rtl::TOwned<TRenderPass> instance(APass->CreateRenderPassInstance(main));
  const TRenderContext rc = AViewport.MakeRenderContext();
  main->ExecuteRenderPass(instance.get(), &rc);
}

}  // namespace

TEST_F(GlobalIllumFrames, AViewportWithDetailOneRunsTheThreePassesEveryFrame) {
  TFakeViewport viewport(32, 24);
  TCompositeRenderer* renderer = viewport.Main();
  renderer->SetGlobalIllumDetail(1);
  renderer->SetGlobalIllumSoftness(1);
  viewport.Opaque = {{-0.5f, -0.5f, 0.5f, 0.5f, 0, {0.2f, 0.4f, 0.6f, 1}}};
  // Drains errors left by earlier GL calls, so the check after each frame sees only errors raised
  // by that frame.
  while (glGetError() != GL_NO_ERROR) {
  }
  TNorvaleRenderPassController* passes[3] = {renderer->VoxelizeCtrl(), renderer->GlobalIllumCtrl(),
                                             renderer->GlobalIllumBlurCtrl()};
  for (TNorvaleRenderPassController* pass : passes) ASSERT_NE(pass, nullptr);
  // Detail 1 gives a voxel size of 32 here, while detail 2 gives 64 in the resize test.
  EXPECT_EQ(dynamic_cast<TNorvaleRenderPassVoxelize*>(passes[0])->VoxelSize(), 32);
  for (int frame = 1; frame <= 3; ++frame) {
    viewport.RenderFrame();
    // All three passes advance their frame count once per rendered frame, so after frame k each
    // count equals k.
    for (TNorvaleRenderPassController* pass : passes) EXPECT_EQ(pass->FrameCount(), static_cast<std::uint64_t>(frame));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << frame;
  }
  // After the voxel frames the volume's image-access flag is set. The global-illumination test
  // sets this flag by hand on its own grid.
  auto* volume = dynamic_cast<TNorvaleTexture*>(dynamic_cast<TNorvaleRenderPassVoxelize*>(passes[0])->GetTexture3D());
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(volume->ImageAccessable());
  // Without softness the blur stays idle.
  renderer->SetGlobalIllumSoftness(0);
  viewport.RenderFrame();
  // With softness 0, frame 4 still runs the global-illumination pass (count 4), but the blur stays
  // at 3.
  EXPECT_EQ(passes[1]->FrameCount(), 4u);
  EXPECT_EQ(passes[2]->FrameCount(), 3u);
}

TEST_F(GlobalIllumFrames, AViewportResizedBetweenFramesAndFreedWithItsPasses) {
  // The viewport is made with rtl::Create and freed explicitly. The passes the composite renderer
  // made for it must go with it after the two resizes.
  auto* viewport = rtl::Create<TFakeViewport>(24, 24);
  viewport->Main()->SetGlobalIllumDetail(2);
  viewport->RenderFrame();
  viewport->Resize(40, 20);
  ASSERT_NE(viewport->Main()->VoxelizeCtrl(), nullptr);
  EXPECT_EQ(dynamic_cast<TNorvaleRenderPassVoxelize*>(viewport->Main()->VoxelizeCtrl())->VoxelSize(), 64);
  viewport->RenderFrame();
  viewport->Resize(24, 24);
  viewport->RenderFrame();
  viewport->Free();
}

TEST_F(GlobalIllumFrames, TheVoxelizationPassFreedBeforeTheGlobalIllumPassThatNamesIt) {
  TFakeViewport viewport(32, 16);
  auto* voxels = rtl::Create<TNorvaleRenderPassVoxelize>(&viewport, "voxels");
  voxels->SetViewport(&viewport);
  voxels->SetVoxelSize(32);
  auto* gi = rtl::Create<TNorvaleRenderPassGlobalIllum>(&viewport, "gi");
  gi->SetVoxelGeometry(voxels);
  Execute(viewport, voxels);
  Execute(viewport, gi);
  // Freeing the voxelization pass clears the global-illumination pass's reference to it. The next
  // run then finds no grid and writes GlobalIllum 0 into its shader data.
  voxels->Free();
  EXPECT_EQ(gi->VoxelGeometry(), nullptr);
  Execute(viewport, gi);
  EXPECT_EQ(gi->Material()->ShaderData().GlobalIllum, 0);
  gi->Free();
}

TEST_F(GlobalIllumFrames, VoxelSizeChangedWhileBoundAndTheGlobalIllumPassFreedFirst) {
  TFakeViewport viewport(32, 16);
  auto* voxels = rtl::Create<TNorvaleRenderPassVoxelize>(&viewport, "voxels");
  voxels->SetViewport(&viewport);
  voxels->SetVoxelSize(64);
  auto* gi = rtl::Create<TNorvaleRenderPassGlobalIllum>(&viewport, "gi");
  gi->SetVoxelGeometry(voxels);
  Execute(viewport, voxels);
  Execute(viewport, gi);
  // The size changes while the global-illumination pass still names this pass. Its next run must
  // pick up the new size (32) before the volume has been filled again.
  voxels->SetVoxelSize(32);
  Execute(viewport, gi);  // the new volume, not yet filled
  EXPECT_EQ(gi->Material()->ShaderData().VoxelSize, 32);
  Execute(viewport, voxels);
  Execute(viewport, gi);
  // The global-illumination pass is freed first here, the reverse of the earlier test's order.
  gi->Free();
  voxels->Free();
}

TEST_F(GlobalIllumFrames, AViewportFreedBeforePassesItDoesNotOwn) {
  auto* viewport = rtl::Create<TFakeViewport>(24, 24);
  // Both passes have a nil owner and are held by TOwned, so freeing the viewport does not free
  // them. Only their links to the viewport must be dropped.
  rtl::TOwned<TNorvaleRenderPassVoxelize> voxels(rtl::Create<TNorvaleRenderPassVoxelize>(nullptr, "voxels"));
  rtl::TOwned<TNorvaleRenderPassGlobalIllum> gi(rtl::Create<TNorvaleRenderPassGlobalIllum>(nullptr, "gi"));
  voxels->SetViewport(viewport);
  voxels->SetVoxelSize(32);
  gi->SetViewport(viewport);
  gi->SetVoxelGeometry(voxels.get());
  viewport->Free();
  // Once the viewport is gone, the voxelization pass has neither viewport nor output. It must
  // still accept a new size, and the global-illumination pass keeps its reference to it.
  EXPECT_EQ(voxels->Viewport(), nullptr);
  EXPECT_EQ(voxels->GetOutputTexture(), nullptr);
  voxels->SetVoxelSize(64);
  EXPECT_EQ(gi->VoxelGeometry(), voxels.get());
}
