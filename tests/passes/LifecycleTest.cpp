// Creation, resizing and destruction of viewports, passes and renderers in different orders
// (run under AddressSanitizer by the test script).
#include <gtest/gtest.h>

#include "Norvale.Controller.Passes.CustomBlur.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

}  // namespace

// The pass is owned by the viewport but freed first. Freeing it must take it off the viewport's
// pass list and the main context's render pass list. The earlier 30 by 20 resize must already show
// in the width of its renderer's shared context.
TEST_F(Lifecycle, PassFreedBeforeItsViewport) {
  rtl::TOwned<TFakeViewport> viewport(rtl::Create<TFakeViewport>(24, 24));
  auto* pass = rtl::Create<TCountingPass>(viewport.get(), "pass");
  pass->SetViewport(viewport.get());
  viewport->Resize(30, 20);
  EXPECT_EQ(pass->Renderer()->SharedContext()->Width(), 30);
  pass->Free();
  EXPECT_TRUE(viewport->Passes().empty());
  EXPECT_EQ(viewport->MainContext()->RenderPasses()->Count(), 0);
}

// The pass has no owner, so freeing the viewport does not free it. The pass must drop its viewport
// reference, and a later setter must not reach the freed viewport, which AddressSanitizer would
// report.
TEST_F(Lifecycle, ViewportFreedBeforeAPassItDoesNotOwn) {
  auto* viewport = rtl::Create<TFakeViewport>(24, 24);
  rtl::TOwned<TCountingPass> pass(rtl::Create<TCountingPass>(nullptr, "pass"));
  pass->SetViewport(viewport);
  ASSERT_NE(pass->Renderer(), nullptr);
  viewport->Free();
  EXPECT_EQ(pass->Viewport(), nullptr);
  pass->SetIterations(2);
}

// Four passes owned by the viewport, one of them a blur, all go with viewport->Free. The two
// identical resizes rebuild whatever the passes create on resize before everything is released.
TEST_F(Lifecycle, ViewportFreedWithItsPassesAndTheirInternalPasses) {
  auto* viewport = rtl::Create<TFakeViewport>(24, 24);
  for (int i = 0; i < 3; ++i) {
    auto* pass = rtl::Create<TCountingPass>(viewport, "pass" + std::to_string(i));
    pass->SetViewport(viewport);
  }
  auto* blur = rtl::Create<TNorvaleRenderPassBlur>(viewport, "blur");
  blur->SetViewport(viewport);
  viewport->Resize(16, 40);
  viewport->Resize(16, 40);
  viewport->Free();
}

TEST_F(Lifecycle, RendererReplacedRepeatedly) {
  TFakeViewport viewport(24, 24);
  auto* pass = rtl::Create<TCountingPass>(&viewport, "pass");
  pass->SetViewport(&viewport);
  // Baseline component count with the initial forward renderer; a forward renderer must restore it
  // and a legacy one must leave none.
  const int components = pass->ComponentCount();
  for (TRendererType type : {TRendererType::LegacyRenderer, TRendererType::ForwardRenderer, TRendererType::ForwardRenderer}) {
    pass->SetRendererType(type);
    pass->UpdateOnResize();
    // The replaced renderer took its internal passes along: none is left behind.
    EXPECT_EQ(pass->ComponentCount(), type == TRendererType::ForwardRenderer ? components : 0);
  }
  // Detaching and reattaching after the replacements must still work before the pass is freed.
  pass->SetViewport(nullptr);
  pass->SetViewport(&viewport);
  pass->Free();
}

TEST_F(Lifecycle, AResizedRendererComposesWithItsNewInternalPasses) {
  TFakeViewport viewport(24, 24);
  TCompositeRenderer* renderer = viewport.Main();
  ASSERT_NE(renderer->FXAACtrl(), nullptr);
  // A resize replaces the internal passes; the old ones are gone, the new ones work.
  viewport.Resize(28, 28);
  // One opaque green quad covering all of clip space at depth 0, so the frame has something to
  // compose.
  viewport.Opaque = {{-1, -1, 1, 1, 0, {0, 1, 0, 1}}};
  viewport.RenderFrame();
  // After the resize, the renderer attached by the composite must be the renderer of the current
  // FXAA controller, not one left from before the resize.
  EXPECT_EQ(renderer->AttachedRenderer(), renderer->FXAACtrl()->Renderer());
}
