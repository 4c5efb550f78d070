// The viewport on the real render context: a headless form hosts it, its forward renderer
// draws the frame, and the frame timer drives frames through Synchronize while the test
// runs the main-thread queue.
#include <gtest/gtest.h>

#include <cstdint>

#include "ViewportTestSupport.h"
#include "context/GLEnvironment.h"
#include "Norvale.Context.h"
#include "fmx/Forms.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"
#include "rtl/Log.h"

namespace nvtest {
namespace {

// Background colour given to every hosted viewport. Pixels where nothing is drawn are compared
// against it.
constexpr std::uint32_t ClearColour = 0xFF3366CC;

// A headless 64 x 32 form; the viewport fills it.
template <class TViewportClass = TNorvaleViewport>
struct THostedViewport {
  // The form owns the viewport, so resetting Form frees the viewport with it.
  rtl::TOwned<fmx::TForm> Form;
  TViewportClass* Viewport = nullptr;
  THostedViewport() {
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    Form->SetClientSize(64, 32);
    Viewport = rtl::Create<TViewportClass>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(ClearColour));
  }
};

::testing::AssertionResult PixelIs(std::uint32_t AActual, std::uint32_t AExpected) {
  // Compares each of the four 8-bit channels, at shifts 0, 8, 16 and 24, allowing a difference of
  // up to 2 for rounding. For example, an expected channel of 0x80 accepts 0x7E to 0x82.
  for (int shift : {0, 8, 16, 24}) {
    const int a = (AActual >> shift) & 0xFF, e = (AExpected >> shift) & 0xFF;
    if (a < e - 2 || a > e + 2)
      return ::testing::AssertionFailure() << std::hex << "pixel " << AActual << ", expected " << AExpected;
  }
  return ::testing::AssertionSuccess();
}

// A material that writes its colour into the albedo target of the G-buffer (and nothing
// into the others), for vertices given in clip space.
class TClipSpaceMaterial : public fmx::TCustomMaterial {
 protected:
  void DoInitialize() override {
    // The vertex shader passes positions straight through as clip coordinates, with no matrices.
    // The pixel shader writes opaque red to output 0 and zero to output 1. Both are registered by
    // name and then fetched as shared shaders.
    fmx::TShaderManager::RegisterShaderFromData(
        "viewport-test-quad.fvs", fmx::TContextShaderKind::VertexShader, "",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL,
                                           "#version 430\nin vec3 a_Position;\n"
                                           "void main() { gl_Position = vec4(a_Position, 1.0); }\n",
                                           {})});
    fmx::TShaderManager::RegisterShaderFromData(
        "viewport-test-quad.fps", fmx::TContextShaderKind::PixelShader, "",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL,
                                           "#version 430\nlayout(location = 0) out vec4 o_Albedo;\n"
                                           "layout(location = 1) out vec4 o_Alpha;\n"
                                           "void main() { o_Albedo = vec4(1.0, 0.0, 0.0, 1.0); o_Alpha = vec4(0.0); }\n",
                                           {})});
    SetShaders(fmx::TShaderManager::GetSharedShader("viewport-test-quad.fvs"),
               fmx::TShaderManager::GetSharedShader("viewport-test-quad.fps"));
  }
};

// An opaque control that covers the upper half of the image in red.
class TUpperHalf : public fmx::TControl3D {
 public:
  // Marked opaque so it is drawn in the opaque list pass.
  explicit TUpperHalf(rtl::TComponent* AOwner) : TControl3D(AOwner) { SetOpaque(true); }
  int Renders = 0;

 protected:
  void Render() override {
    ++Renders;
    // Six vertices of three floats each form two triangles spanning x from -1 to 1 and y from 0 to
    // 1, the upper half of clip space.
    static const float v[] = {-1, 0, 0, 1, 0, 0, -1, 1, 0, 1, 0, 0, 1, 1, 0, -1, 1, 0};
    // Both faces are drawn, so the winding of the two triangles does not matter.
    Context()->SetContextState(fmx::TContextState::csAllFace);
    Context()->DrawPrimitives(fmx::TPrimitivesKind::Triangles, v, nullptr, {{fmx::TVertexFormat::Vertex, 0}}, 12, 6,
                              2, 0, FMaterial.get());
  }

 private:
  rtl::TOwned<fmx::TMaterial> FMaterial{rtl::Create<TClipSpaceMaterial>()};
};

TEST(ViewportRenderTest, AListedControlIsDrawnAndTheBitmapRowsRunTopDown) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  auto* half = rtl::Create<TUpperHalf>(h.Form.get());
  vp.AddObject(half);
  // Calling the frame handler directly with no sender runs one whole frame without the timer.
  vp.DoOnFrameTimer(nullptr);
  EXPECT_EQ(half->Renders, 1);
  // The last list pass is the translucent one: the design camera and its target.
  EXPECT_EQ(vp.Diagnostics().RenderedObjects, 2);
  const auto& pixels = vp.Bitmap()->Pixels();
  const int width = vp.Bitmap()->Width(), height = vp.Bitmap()->Height();
  // Pixels are indexed as row * width + column. Row 2 must be red and row height - 3 must be the
  // clear colour, which shows that the first row of the bitmap is the top of the image.
  EXPECT_TRUE(PixelIs(pixels[static_cast<size_t>(2 * width + 5)], 0xFFFF0000));                  // upper rows
  EXPECT_TRUE(PixelIs(pixels[static_cast<size_t>((height - 3) * width + 5)], ClearColour));  // lower rows
  // Hidden, it is listed but not drawn.
  half->SetVisible(false);
  vp.DoOnFrameTimer(nullptr);
  // The count stays 1 because a hidden control is not drawn.
  EXPECT_EQ(half->Renders, 1);
  EXPECT_TRUE(PixelIs(vp.Bitmap()->Pixels()[static_cast<size_t>(2 * width + 5)], ClearColour));
}

TEST(ViewportRenderTest, ConstructionOnAFormSizesTheRendererAndBitmap) {
  NV_REQUIRE_GL();
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  ASSERT_NE(vp.MainPassRenderer(), nullptr);
  EXPECT_TRUE(rtl::Is<TForwardRenderer>(vp.MainPassRenderer()));
  EXPECT_EQ(vp.MainPassRenderer()->Size(), (fmx::TPoint{64, 32}));
  ASSERT_NE(vp.Bitmap(), nullptr);
  EXPECT_EQ(vp.Bitmap()->Width(), 64);
  EXPECT_EQ(vp.Bitmap()->Height(), 32);
  // The viewport's context is the one the main renderer shares.
  EXPECT_EQ(vp.GetContext(), vp.MainPassRenderer()->SharedContext());
  EXPECT_EQ(vp.MainPassRenderer()->Id().rfind("Viewport@", 0), 0u);
  // The forward renderer is used through TCompositeRenderer here, to read its FXAA level (1 by
  // default) and saturation.
  auto* composite = static_cast<TCompositeRenderer*>(vp.MainPassRenderer());
  EXPECT_EQ(composite->FXAA(), 1);
  EXPECT_EQ(composite->Saturation(), fmx::TPoint3D::Create(0, 1.5f, 0));
  vp.SetFXAA(3);
  EXPECT_EQ(composite->FXAA(), 3);
  // Changing the renderer type replaces the main pass renderer, and it becomes the current
  // renderer.
  vp.SetRendererType(TRendererType::LegacyRenderer);
  EXPECT_TRUE(rtl::Is<TLegacyRenderer>(vp.MainPassRenderer()));
  EXPECT_EQ(vp.GetCurrentRenderer(), vp.MainPassRenderer());
}

TEST(ViewportRenderTest, LightsAndSettingsReachTheContext) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  auto* context = dynamic_cast<TNorvaleContext*>(vp.GetContext());
  ASSERT_NE(context, nullptr);
  vp.SetNearPlane(0.5f);
  vp.SetFarPlane(250);
  vp.SetFog(true);
  vp.SetFogColor(fmx::TAlphaColor(0xFFFF0000));
  // Plane and fog settings on the viewport are applied to the context as soon as they are set,
  // before any frame.
  EXPECT_FLOAT_EQ(context->NearPlane(), 0.5f);
  EXPECT_FLOAT_EQ(context->FarPlane(), 250);
  EXPECT_TRUE(context->Fog().Enabled);
  EXPECT_EQ(context->Fog().Color, fmx::TAlphaColorF::Create(1, 0, 0, 1));
  auto* light = rtl::Create<fmx::TLight>(h.Form.get());
  vp.AddObject(light);
  EXPECT_EQ(vp.GetLightCount(), 1);
  vp.DoOnFrameTimer(nullptr);
  // The context's shader lights are only filled by a frame, after the light was added.
  EXPECT_EQ(context->ShaderLights().size(), 1u);
  // Freeing the light removes it from the viewport's light count.
  light->Free();
  EXPECT_EQ(vp.GetLightCount(), 0);
  vp.SetSmooth(true);
  EXPECT_FALSE(context->SmoothTargets().Empty());
}

// A pre-processing pass that counts its runs and draws nothing.
class TCountingPass : public TNorvaleRenderPassController {
 public:
  using TNorvaleRenderPassController::TNorvaleRenderPassController;
  int Begins = 0;

 protected:
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return nullptr; }
};

TEST(ViewportRenderTest, ABoundPassRunsOncePerFrame) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  // The pass is owned by the form.
  auto* pass = rtl::Create<TCountingPass>(h.Form.get(), std::string("counting"));
  pass->SetType(TRenderPassType::Pre);
  pass->SetRendererType(TRendererType::LegacyRenderer);
  // The handler captures the pass itself, so the count is kept on the object being checked.
  pass->OnBeginRender = [pass](rtl::TObject*, fmx::TContext3D*, Integer, TRenderPass*) { ++pass->Begins; };
  pass->SetViewport(&vp);
  // Binding a viewport adds the pass to that viewport's list.
  EXPECT_EQ(vp.RenderPasses(), std::vector<rtl::TComponent*>{pass});
  vp.DoOnFrameTimer(nullptr);
  vp.DoOnFrameTimer(nullptr);
  EXPECT_EQ(pass->Begins, 2);
  // After the pre-pass has run, the main pass renderer is current again.
  EXPECT_EQ(vp.GetCurrentRenderer(), vp.MainPassRenderer());
  EXPECT_TRUE(PixelIs(vp.Bitmap()->Pixels()[0], ClearColour));
  pass->Free();
  // Freeing the pass removes it from the viewport's list.
  EXPECT_TRUE(vp.RenderPasses().empty());
}

TEST(ViewportRenderTest, IllegalResizeKeepsRendererAndBitmap) {
  NV_REQUIRE_GL();
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  fmx::TBitmap* bitmap = vp.Bitmap();
  TRenderer* renderer = vp.MainPassRenderer();
  rtl::TLogCapture log;
  // Align None stops the form from laying out the viewport, so width and height can be set
  // directly.
  vp.SetAlign(fmx::TAlignLayout::None);
  // A zero width is logged with the resulting size (0, 32). The bitmap and renderer are kept
  // rather than rebuilt.
  vp.SetWidth(0);
  EXPECT_TRUE(log.Contains("ERROR: Illegal viewport resize(0, 32)"));
  log.Clear();
  // Still illegal because the width is still 0, now logged as (0, 10).
  vp.SetHeight(10);
  EXPECT_TRUE(log.Contains("ERROR: Illegal viewport resize(0, 10)"));
  EXPECT_EQ(vp.Bitmap(), bitmap);
  EXPECT_EQ(vp.MainPassRenderer(), renderer);
  // Width 20 is valid, so the bitmap is rebuilt at 20 x 10, keeping the height given in the
  // refused call.
  vp.SetWidth(20);
  EXPECT_EQ(vp.Bitmap()->Width(), 20);
  EXPECT_EQ(vp.Bitmap()->Height(), 10);
}

// A frame handler paints the control but its Paint draws nothing; outside a frame, with the
// timer running, Paint draws the last bitmap without rendering.
TEST(ViewportRenderTest, PaintDrawsNothingWhileAFrameRuns) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;  // the timer never ticks by itself
  THostedViewport<TCountingViewport> h;
  TCountingViewport& vp = *h.Viewport;
  vp.SetDiagnosticsActive(true);
  vp.DoOnFrameTimer(nullptr);
  EXPECT_EQ(vp.Renders, 1);
  EXPECT_EQ(vp.Diagnostics().DrawCycles, 0);
  EXPECT_EQ(vp.Diagnostics().TotalFrames, 1);
  EXPECT_TRUE(vp.FrameTimer()->Active());  // the paint started it
  // Painting outside a frame needs the form's canvas inside a scene.
  fmx::TCanvas* canvas = h.Form->GetCanvas();
  ASSERT_TRUE(canvas->BeginScene());
  vp.PaintControl();
  canvas->EndScene();
  // Renders stays 1 because Paint only drew the last bitmap; DrawCycles counts that paint.
  EXPECT_EQ(vp.Renders, 1);
  EXPECT_EQ(vp.Diagnostics().DrawCycles, 1);
  EXPECT_TRUE(PixelIs(vp.Bitmap()->Pixels()[0], ClearColour));
}

TEST(ViewportRenderTest, PaintWithoutFixedFrameRateRenders) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  THostedViewport<TCountingViewport> h;
  TCountingViewport& vp = *h.Viewport;
  vp.SetUseFixedFrameRate(false);
  fmx::TCanvas* canvas = h.Form->GetCanvas();
  ASSERT_TRUE(canvas->BeginScene());
  // With no fixed frame rate, this paint renders a frame itself.
  vp.PaintControl();
  vp.SetManualRendering(true);
  vp.PaintControl();  // manual rendering: only inside RenderManual
  canvas->EndScene();
  EXPECT_EQ(vp.Renders, 1);
  vp.RenderManual();
  // RenderManual renders once more, and the frame timer was never started at any point.
  EXPECT_EQ(vp.Renders, 2);
  EXPECT_FALSE(vp.FrameTimer()->Started());
}

TEST(ViewportRenderTest, TenFramesThroughTheTimerThread) {
  NV_REQUIRE_GL();
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  vp.SetDiagnosticsActive(true);
  // 1000 frames per second keeps the wait short. The watchdog guards the pumping loop against
  // hanging.
  vp.SetFixedFrameRate(1000);
  TWatchdog watchdog(120, "ten frames of a viewport's timer");
  vp.SetUseFixedFrameRate(true);
  // Runs the main-thread queue, where the timer's Synchronize calls arrive, until ten frames are
  // counted.
  PumpUntil([&] { return vp.Diagnostics().TotalFrames >= 10; });
  vp.SetUseFixedFrameRate(false);
  // Exactly 10 is expected: switching the fixed rate off right after the condition must stop
  // further frames.
  EXPECT_EQ(vp.Diagnostics().TotalFrames, 10);
  ASSERT_NE(vp.Bitmap(), nullptr);
  const auto& pixels = vp.Bitmap()->Pixels();
  EXPECT_TRUE(PixelIs(pixels.front(), ClearColour));
  // Samples one pixel past the middle of the image, besides the first and last pixels.
  EXPECT_TRUE(PixelIs(pixels[pixels.size() / 2 + 17], ClearColour));
  EXPECT_TRUE(PixelIs(pixels.back(), ClearColour));
  // The last list pass (the translucent one) drew the design camera and its target.
  EXPECT_EQ(vp.Diagnostics().RenderedObjects, 2);
  // The form, and the viewport with it, is destroyed before the watchdog is disarmed, so a hang
  // during destruction is also caught.
  h.Form.reset();
  watchdog.Disarm();
}

TEST(ViewportRenderTest, DestroyingWhileTheTimerRunsJoins) {
  NV_REQUIRE_GL();
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  vp.SetDiagnosticsActive(true);
  vp.SetFixedFrameRate(1000);
  vp.SetUseFixedFrameRate(true);
  PumpUntil([&] { return vp.Diagnostics().TotalFrames >= 2; });
  TWatchdog watchdog(120, "destroying a rendering viewport whose timer runs");
  // Destroying the form while the timer thread is producing frames must join that thread and
  // return.
  h.Form.reset();
  watchdog.Disarm();
  SUCCEED();
}

TEST(ViewportRenderTest, DiagnosticsAverageWithTheRendererPasses) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  THostedViewport<> h;
  TNorvaleViewport& vp = *h.Viewport;
  vp.SetDiagnosticsActive(true);
  // Thirty frames driven directly by the frame handler while the clock is faked.
  for (int frame = 0; frame < 30; ++frame) vp.DoOnFrameTimer(nullptr);
  EXPECT_EQ(vp.Diagnostics().TotalFrames, 30);
  // Three passes plus the viewport's own bound passes are counted, together with two objects in
  // the render list.
  EXPECT_EQ(vp.Diagnostics().RenderPasses, 3 + vp.RenderPassCount());
  EXPECT_EQ(vp.Diagnostics().RenderListSize, 2);
}

}  // namespace
}  // namespace nvtest
