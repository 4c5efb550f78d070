// GL objects of the passes over many resizes: a renderer rebuilt at a new size leaves no
// program, buffer, texture, frame buffer or render buffer of the old one behind (run under
// AddressSanitizer by the test script).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <ostream>

#include "Norvale.Controller.Passes.CustomBlur.h"
#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Controller.Passes.Environment.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Controller.Passes.Refraction.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class PassResources : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

struct TLiveObjects {
  int Programs = 0, Buffers = 0, Textures = 0, FrameBuffers = 0, RenderBuffers = 0;
  bool operator==(const TLiveObjects&) const = default;
};

std::ostream& operator<<(std::ostream& AOut, const TLiveObjects& A) {
  return AOut << "programs " << A.Programs << ", buffers " << A.Buffers << ", textures " << A.Textures
              << ", frame buffers " << A.FrameBuffers << ", render buffers " << A.RenderBuffers;
}

// Asked from the driver, whoever made them: every name below the bound that is still an
// object (the driver hands out small names and reuses freed ones, so a leak of a few
// thousand objects stays far below it).
TLiveObjects CountLiveObjects() {
  constexpr GLuint Names = 1u << 17;
  TLiveObjects live;
  for (GLuint name = 1; name < Names; ++name) {
    live.Programs += glIsProgram(name) ? 1 : 0;
    live.Buffers += glIsBuffer(name) ? 1 : 0;
    live.Textures += glIsTexture(name) ? 1 : 0;
    live.FrameBuffers += glIsFramebuffer(name) ? 1 : 0;
    live.RenderBuffers += glIsRenderbuffer(name) ? 1 : 0;
  }
  return live;
}

// A viewport with every pass bound and every internal pass of its renderer running, resized
// AResizes times with a frame after each: the live objects after the last resize must be
// those after the first.
void ResizeRepeatedly(int AResizes) {
  TFakeViewport viewport(32, 24);
  TCompositeRenderer* main = viewport.Main();
  main->SetEmissiveBlur(2);
  main->SetGlobalIllumDetail(1);
  main->SetGlobalIllumSoftness(1);
  viewport.Opaque = {{-0.5f, -0.5f, 0.5f, 0.5f, 0, {0.2f, 0.4f, 0.6f, 1}, {0.5f, 0.5f, 0.5f, 1}}};
  auto* depth = rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "depth");
  depth->SetViewport(&viewport);
  auto* mirror = rtl::Create<TNorvaleRenderPassReflection>(&viewport, "mirror");
  mirror->SetViewport(&viewport);
  auto* surface = rtl::Create<TNorvaleRenderPassRefraction>(&viewport, "surface");
  surface->SetViewport(&viewport);
  auto* environment = rtl::Create<TNorvaleRenderPassEnvironment>(&viewport, "environment");
  environment->SetViewport(&viewport);
  auto* radial = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "radial");
  radial->SetViewport(&viewport);
  radial->SetInputPass(depth);
  auto* gauss = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "gauss");
  gauss->SetViewport(&viewport);
  gauss->SetBlurType(TPassBlurType::GaussianBlur);
  auto* fast = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "fast");
  fast->SetViewport(&viewport);
  fast->SetBlurType(TPassBlurType::FastBlur);
  fast->SetInputPass(gauss);
  TLiveObjects first;
  for (int resize = 0; resize < AResizes; ++resize) {
    viewport.Resize(32 + resize % 7 * 4, 24 + resize % 5 * 4);
    viewport.RenderFrame();
    if (resize == 0) first = CountLiveObjects();
  }
  EXPECT_EQ(CountLiveObjects(), first);
}

}  // namespace

// Freed, the viewport leaves what it found (the second time: the first one may fill the
// process's caches).
TEST_F(PassResources, FiftyResizesWithEveryPassBoundKeepTheLiveGLObjects) {
  while (glGetError() != GL_NO_ERROR) {
  }
  ResizeRepeatedly(50);
  const TLiveObjects freed = CountLiveObjects();
  ResizeRepeatedly(3);
  EXPECT_EQ(CountLiveObjects(), freed);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
