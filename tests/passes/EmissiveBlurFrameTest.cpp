// The emissive blur inside the composite of a whole frame that runs the voxelization and
// global-illumination passes first: those passes end on contexts of their own, so the blur
// and the composite after them must draw into the main context's buffers again.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Norvale.Controller.Passes.EmissiveBlur.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class EmissiveBlurFrames : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

constexpr int Size = 32;

// An emissive quad over the middle of a black viewport with the global illumination on and
// no light (the GI image is then zero and leaves the colour as it is).
std::vector<std::uint32_t> RenderGlow(Integer AEmissiveBlur, TNorvaleRenderPassController** ABlurPass = nullptr) {
  TFakeViewport viewport(Size, Size);
  TCompositeRenderer* renderer = viewport.Main();
  renderer->SetFXAA(0);
  renderer->SetGlobalIllumDetail(1);
  renderer->SetEmissiveBlur(AEmissiveBlur);
  viewport.Opaque = {{-0.25f, -0.25f, 0.25f, 0.25f, 0, {0.2f, 0.2f, 0.2f, 1}, {0.6f, 0.4f, 0.2f, 1}}};
  while (glGetError() != GL_NO_ERROR) {
  }
  for (int frame = 1; frame <= 2; ++frame) {
    viewport.RenderFrame();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "blur " << AEmissiveBlur << " frame " << frame;
  }
  EXPECT_EQ(renderer->GlobalIllumCtrl()->FrameCount(), 2u);
  if (ABlurPass) *ABlurPass = renderer->EmissiveBlurCtrl();
  if (AEmissiveBlur > 0) {
    EXPECT_EQ(renderer->EmissiveBlurCtrl()->FrameCount(), 2u);
  }
  return ReadTexture(renderer->CompositeTexture()->Texture());
}

std::uint32_t At(const std::vector<std::uint32_t>& AImage, int AX, int AY) {
  return AImage[static_cast<size_t>(AY) * Size + AX];
}

}  // namespace

TEST_F(EmissiveBlurFrames, TheBlurredEmissiveGlowsAroundTheQuadAfterTheGlobalIllumPasses) {
  const std::vector<std::uint32_t> plain = RenderGlow(0);
  const std::vector<std::uint32_t> glow = RenderGlow(3);
  // Without the blur the composite holds the albedo alone: the quad grey, the rest black.
  EXPECT_TRUE(PixelNear(At(plain, 16, 16), {0.2, 0.2, 0.2, 1}, 2.0 / 255));
  EXPECT_TRUE(PixelNear(At(plain, 16 + 12, 16), {0, 0, 0, 1}, 0.5 / 255));
  EXPECT_TRUE(PixelNear(At(plain, 0, 0), {0, 0, 0, 1}, 0.5 / 255));
  // With it the blurred emissive is added: brighter than the albedo in the quad, warm (red
  // above green above blue as the emissive colour is), a halo just outside the quad, and
  // nothing in the far corner.
  const std::uint32_t centre = At(glow, 16, 16);
  for (int c = 0; c < 3; ++c) EXPECT_GT(Channel(centre, c), Channel(At(plain, 16, 16), c) + 10) << c;
  EXPECT_GT(Channel(centre, 0), Channel(centre, 1));
  EXPECT_GT(Channel(centre, 1), Channel(centre, 2));
  EXPECT_EQ(Channel(centre, 3), 255);
  const std::uint32_t halo = At(glow, 16 + 9, 16);
  EXPECT_GT(Channel(halo, 0), 0);
  EXPECT_LT(Channel(halo, 0), Channel(centre, 0));
  EXPECT_TRUE(PixelNear(At(glow, 0, 0), {0, 0, 0, 1}, 0.5 / 255));
  // Symmetric about the quad: the glow is the blurred emissive, not a shifted copy.
  EXPECT_NEAR(Channel(At(glow, 16 - 10, 16), 0), Channel(At(glow, 16 + 9, 16), 0), 3);
}
