// The render-pass controller: its execution contract on the engine context, the rendering
// size, the control filter, registration and the rectangle draw.
#include <gtest/gtest.h>

#include "Norvale.Context.GLES.Windows.h"
#include "PassTestSupport.h"
#include "rtl/Log.h"
#include "rtl/Rtti.h"

#include <algorithm>

using namespace Norvale;
using namespace nvtest;

namespace {

// Each test is skipped when no GL context is available.
class PassController : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// A counting pass bound to a viewport, registered under its id.
TCountingPass* MakePass(TFakeViewport& AViewport, const std::string& AId, TRenderPassType AType = TRenderPassType::Pre) {
  auto* pass = rtl::Create<TCountingPass>(&AViewport, AId);
  pass->SetType(AType);
  // A renderer that does not compose: only the pass itself changes the current renderer.
  pass->SetRendererType(TRendererType::LegacyRenderer);
  // The begin and end handlers count calls, so the tests can see how often the pass actually ran.
  pass->OnBeginRender = [pass](rtl::TObject*, fmx::TContext3D*, Integer, TRenderPass*) { ++pass->Begins; };
  pass->OnEndRender = [pass](rtl::TObject*, fmx::TContext3D*, Integer, TRenderPass*) { ++pass->Ends; };
  // Binding the viewport puts the pass into the main context's registry, as the count of 1 in the
  // first test shows.
  pass->SetViewport(&AViewport);
  return pass;
}

}  // namespace

// Treats 0 iterations as one run and negative iterations as no run. In every case the pass's
// renderer is still made current and then released once, and the frame count still advances by
// one.
TEST_F(PassController, IterationsRunOnceForZeroAndNeverForNegativeWhileBeginAndEndRun) {
  TFakeViewport viewport(32, 32, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "count");
  ASSERT_EQ(viewport.MainContext()->RenderPasses()->Count(), 1);
  struct TCase {
    Integer Iterations;
    int Runs;
  };
  for (const TCase c : {TCase{0, 1}, TCase{1, 1}, TCase{3, 3}, TCase{-1, 0}}) {
    pass->SetIterations(c.Iterations);
    pass->Begins = pass->Ends = 0;
    // The counters are reset per case, so each expectation counts only the single PreProcessing
    // call of that case.
    viewport.CurrentRendererChanges = 0;
    const std::uint64_t frames = pass->FrameCount();
    const TRenderContext rc = viewport.MakeRenderContext();
    viewport.MainContext()->PreProcessing(&rc);
    EXPECT_EQ(pass->Begins, c.Runs) << c.Iterations;
    EXPECT_EQ(pass->Ends, c.Runs) << c.Iterations;
    // The pass's begin made its renderer current and its end gave the place back.
    EXPECT_EQ(viewport.CurrentRendererChanges, 2) << c.Iterations;
    EXPECT_EQ(viewport.GetCurrentRenderer(), viewport.GetMainPassRenderer());
    // The frame count advances on every PreProcessing, including when the iteration count is
    // negative.
    EXPECT_EQ(pass->FrameCount(), frames + 1);
  }
}

// SkipRendering sets a flag that the next PreProcessing consumes without running begin, while the
// frame count still reaches 1. The following call runs normally.
TEST_F(PassController, SkipRenderingSkipsExactlyOneExecutionWhileTheFrameCountAdvances) {
  TFakeViewport viewport(32, 32, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "skip");
  const TRenderContext rc = viewport.MakeRenderContext();
  pass->SkipRendering();
  EXPECT_TRUE(pass->RenderingSkipped());
  viewport.MainContext()->PreProcessing(&rc);
  EXPECT_EQ(pass->Begins, 0);
  EXPECT_EQ(pass->FrameCount(), 1u);
  EXPECT_FALSE(pass->RenderingSkipped());
  viewport.MainContext()->PreProcessing(&rc);
  EXPECT_EQ(pass->Begins, 1);
  EXPECT_EQ(pass->FrameCount(), 2u);
}

TEST_F(PassController, ComputeRenderingSizeTable) {
  TFakeViewport viewport(32, 32, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "size");
  // The renderer's shared context supplies the fallback size used when a request is below 1.
  fmx::TContext3D* shared = pass->Renderer()->SharedContext();
  // The expected fallback sizes assume a context scale of 1.
  ASSERT_EQ(shared->Scale(), 1.0f);
  struct TCase {
    bool Overwrite, ScaleSize;
    Single Scale;
    fmx::TPoint ViewportSize;
    Integer W, H;
    fmx::TPoint Expected;
  };
  const TCase cases[] = {
      {false, false, 1, {100, 50}, 640, 480, {640, 480}},
      {true, false, 1, {100, 50}, 640, 480, {100, 50}},
      {false, false, 1, {100, 50}, 0, 480, {32, 32}},   // a request below 1 takes the context size
      {false, false, 1, {100, 50}, 640, -3, {32, 32}},
      {true, true, 2, {100, 50}, 640, 480, {200, 100}},
      {false, true, 1.5f, {0, 0}, 5, 3, {8, 4}},        // 7.5 and 4.5: halves to even
      {false, true, 2.5f, {0, 0}, 1, 3, {2, 8}},        // 2.5 and 7.5
      {true, true, 0.5f, {5, 7}, 1, 1, {2, 4}},         // 2.5 and 3.5
  };
  for (const TCase& c : cases) {
    pass->SetOverwriteViewportSize(c.Overwrite);
    pass->SetScaleViewportSize(c.ScaleSize);
    pass->SetViewportScale(c.Scale);
    pass->SetViewportWidth(c.ViewportSize.X);
    pass->SetViewportHeight(c.ViewportSize.Y);
    const fmx::TPoint size = pass->ComputeRenderingSize(shared, c.W, c.H);
    EXPECT_EQ(size.X, c.Expected.X) << c.W << "x" << c.H << " scale " << c.Scale;
    EXPECT_EQ(size.Y, c.Expected.Y) << c.W << "x" << c.H << " scale " << c.Scale;
  }
  // Without a renderer context: (0, 0).
  auto* bare = rtl::Create<TCountingPass>(nullptr, "bare");
  EXPECT_EQ(bare->ComputeRenderingSize(shared, 10, 10), (fmx::TPoint{0, 0}));
  bare->Free();
}

// Checks the filter rules: null is always ignored, nothing is ignored while both lists are empty,
// a control in the ignored list is ignored, and a control in both lists is ignored.
TEST_F(PassController, IsControlIgnoredTruthTable) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TCountingPass>(&viewport, "filter");
  auto* a = new fmx::TDummy(&viewport);
  auto* b = new fmx::TDummy(&viewport);
  auto* child = new fmx::TDummy(a);  // owned by a: allowed with it
  EXPECT_TRUE(pass->IsControlIgnored(nullptr));
  EXPECT_FALSE(pass->IsControlIgnored(a));  // both lists empty
  pass->IgnoreControl(b);
  EXPECT_FALSE(pass->IsControlIgnored(a));
  EXPECT_TRUE(pass->IsControlIgnored(b));
  // Allowing a twice adds a and the child it owns once each, which gives a count of 2.
  pass->AllowControl(a);
  pass->AllowControl(a);
  EXPECT_EQ(pass->AllowedControls()->Count(), 2);  // a and its child, once each
  EXPECT_FALSE(pass->IsControlIgnored(a));
  EXPECT_FALSE(pass->IsControlIgnored(child));
  EXPECT_TRUE(pass->IsControlIgnored(b));  // not allowed (and ignored)
  pass->IgnoreControl(a);
  EXPECT_TRUE(pass->IsControlIgnored(a));  // in both lists
  // A freed control leaves the lists.
  b->Free();
  EXPECT_EQ(pass->IgnoredControls()->IndexOf(nullptr), 0);
  pass->Free();
}

// Renaming re-keys the single registry entry, and unbinding the viewport removes it.
TEST_F(PassController, AnIdChangeLeavesExactlyOneRegistryEntry) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "first");
  TRenderPasses* registry = viewport.MainContext()->RenderPasses();
  ASSERT_EQ(registry->Count(), 1);
  pass->SetId("second");
  EXPECT_EQ(registry->Count(), 1);
  EXPECT_TRUE(registry->ContainsKey("second"));
  EXPECT_FALSE(registry->ContainsKey("first"));
  pass->SetViewport(nullptr);
  EXPECT_EQ(registry->Count(), 0);
}

// An intermediate pass also sits on the context's intermediate list. After a rename, that list
// holds the same object that the registry keeps under the new id, and freeing the pass empties
// both.
TEST_F(PassController, RemovingAnIntermediatePassTakesItOffTheContextsIntermediateList) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "between", TRenderPassType::Intermediate);
  TNorvaleContext* context = viewport.MainContext();
  ASSERT_EQ(context->IntermediatePasses().size(), 1u);
  pass->SetId("renamed");
  ASSERT_EQ(context->IntermediatePasses().size(), 1u);
  TRenderPass* registered = nullptr;
  ASSERT_TRUE(context->RenderPasses()->TryGetValue("renamed", registered));
  EXPECT_EQ(context->IntermediatePasses()[0], registered);
  pass->Free();
  EXPECT_TRUE(context->IntermediatePasses().empty());
  EXPECT_EQ(context->RenderPasses()->Count(), 0);
}

// The renderer is replaced twice: once by setting the renderer type and once by a resize to the
// same size. Each time the registry entry must follow the new renderer's shared context, and the
// pass must still run once per PreProcessing.
TEST_F(PassController, ARendererReplacedAtTheSameSizeIsRegisteredAgain) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "replaced");
  TRenderPass* registered = nullptr;
  ASSERT_TRUE(viewport.MainContext()->RenderPasses()->TryGetValue("replaced", registered));
  EXPECT_EQ(registered->Context(), pass->Renderer()->SharedContext());
  for (int step = 0; step < 2; ++step) {
    if (step == 0)
      pass->SetRendererType(TRendererType::LegacyRenderer);
    else
      pass->UpdateOnResize();  // same size: the renderer is recreated all the same
    ASSERT_TRUE(viewport.MainContext()->RenderPasses()->TryGetValue("replaced", registered));
    EXPECT_EQ(registered->Context(), pass->Renderer()->SharedContext()) << step;
    const TRenderContext rc = viewport.MakeRenderContext();
    pass->Begins = 0;
    viewport.MainContext()->PreProcessing(&rc);
    EXPECT_EQ(pass->Begins, 1) << step;
  }
}

// Executes the registered pass directly. Only a Post pass attaches its renderer to the main pass
// renderer.
TEST_F(PassController, APostPassAttachesItsRendererAndAPrePassDoesNot) {
  for (TRenderPassType type : {TRenderPassType::Pre, TRenderPassType::Intermediate, TRenderPassType::Post}) {
    TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
    TCountingPass* pass = MakePass(viewport, "attach", type);
    const TRenderContext rc = viewport.MakeRenderContext();
    TRenderPass* registered = nullptr;
    ASSERT_TRUE(viewport.MainContext()->RenderPasses()->TryGetValue("attach", registered));
    viewport.MainContext()->ExecuteRenderPass(registered, &rc);
    EXPECT_EQ(pass->Begins, 1);
    if (type == TRenderPassType::Post)
      EXPECT_EQ(viewport.GetMainPassRenderer()->AttachedRenderer(), pass->Renderer());
    else
      EXPECT_EQ(viewport.GetMainPassRenderer()->AttachedRenderer(), nullptr);
  }
}

// A pass without a viewport returns no texture silently. A bound pass whose renderer is removed
// also returns none, but logs exactly one warning that names its class.
TEST_F(PassController, OutputTextureWarnsOnlyWithAViewport) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  rtl::TLogCapture capture;
  auto* bare = rtl::Create<TCountingPass>(nullptr, "bare");
  EXPECT_EQ(bare->GetOutputTexture(), nullptr);
  EXPECT_FALSE(capture.Contains("Output-Texture"));
  bare->Free();
  TCountingPass* pass = MakePass(viewport, "out");
  EXPECT_NE(pass->GetOutputTexture(), nullptr);
  pass->SetRenderer(nullptr);  // no renderer: no target
  EXPECT_EQ(pass->GetOutputTexture(), nullptr);
  std::vector<std::string> warnings;
  for (const std::string& line : capture.Lines())
    if (line.find("Output-Texture") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::string("<WARNING> ") + pass->ClassName() +
                             " - Output-Texture not assigned, maybe because Viewport not linked");
}

// Checks the defaults of a pass created with no viewport, and therefore with no renderer.
TEST_F(PassController, MatricesAndDefaults) {
  auto* pass = rtl::Create<TCountingPass>(nullptr, "defaults");
  EXPECT_TRUE(pass->GetEnabled());
  EXPECT_EQ(pass->Type(), TRenderPassType::Pre);
  EXPECT_EQ(pass->GetMethod(), TRenderPassMethod::RenderListToFBO);
  EXPECT_EQ(pass->GetIterations(), 1);
  EXPECT_EQ(pass->RendererType(), TRendererType::ForwardRenderer);
  EXPECT_EQ(pass->RendererFlags(), (TRendererFlags{TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum}));
  EXPECT_EQ(pass->Renderer(), nullptr);  // no viewport, no renderer
  // The bias matrix scales by 0.5 and shifts by 0.5, mapping -1..1 to 0..1.
  const fmx::TMatrix3D bias = pass->GetTextureMatrix(nullptr, true);
  EXPECT_EQ(bias.m11, 0.5f);
  EXPECT_EQ(bias.m41, 0.5f);
  EXPECT_EQ(bias.m44, 1.0f);
  pass->SetOverwriteViewportSize(true);
  pass->SetViewportWidth(100);
  // Even with an overwritten height of 0, the reference below uses aspect 1.0 for the projection
  // of a null context.
  pass->SetViewportHeight(0);
  // No renderer: identity.
  EXPECT_EQ(pass->GetProjectionMatrix().m11, 1.0f);
  const fmx::TMatrix3D projection = pass->GetProjectionMatrix(nullptr);
  const fmx::TMatrix3D expected = fmx::TMatrix3D::CreatePerspectiveFovRH(45.0f * 3.14159265f / 180.0f, 1.0f, 0.1f, 10000.0f);
  EXPECT_NEAR(projection.m11, expected.m11, 1e-5);
  EXPECT_NEAR(projection.m22, expected.m22, 1e-5);
  EXPECT_NEAR(projection.m33, expected.m33, 1e-5);
  pass->Free();
}

namespace {

// A pass material whose apply fails.
class TFailingMaterial : public TNorvaleRenderPassMaterial {
 public:
  using TNorvaleRenderPassMaterial::TNorvaleRenderPassMaterial;

 protected:
  // Throws during material apply, so the rectangle draw fails partway through.
  void DoApply(fmx::TContext3D*) override { throw rtl::Exception("apply failed"); }
};

class TFailingSource : public TNorvaleRenderPassMaterialSource {
 public:
  using TNorvaleRenderPassMaterialSource::TNorvaleRenderPassMaterialSource;

 protected:
  // The source always hands out the failing material and ignores pass changes.
  fmx::TMaterial* CreateMaterial() override { return rtl::Create<TFailingMaterial>(this); }
  void DoPassesChanged() override {}
};

}  // namespace

// A blending set on the pass must be restored on the context, and the scene closed, even when the
// draw throws.
TEST_F(PassController, RenderToContextRestoresTheBlendingsWhenTheDrawRaises) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  TCountingPass* pass = MakePass(viewport, "rect");
  auto* source = rtl::Create<TFailingSource>(pass);
  pass->SetShader(source);
  pass->SetMethod(TRenderPassMethod::RectToFBO);
  pass->SetBlending(0, TBlendSetting::Create(true, TBlendEquationFunc::befMax, TBlendFactor::bfDstColor,
                                             TBlendFactor::bfSrcAlpha));
  TNorvaleContext* context = pass->RendererContext();
  ASSERT_NE(context, nullptr);
  const TBlendSettings before = context->Blendings();
  // The pass's blending must differ from the context's, otherwise a missing restore could not be
  // seen.
  ASSERT_NE(before[0], pass->Blendings()[0]);
  fmx::TTexture* target = pass->GetOutputTexture();
  // The context applies the material of its current pass.
  rtl::TOwned<TRenderPass> instance(pass->CreateRenderPassInstance(context));
  // Beginning the pass makes this instance current, so the context applies the pass's material.
  context->BeginRenderPass(instance.get());
  try {
    pass->RenderToContext(context, target, fmx::TRect::Create(0, 0, 16, 16), {0, 0});
    ADD_FAILURE() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("apply failed"), std::string::npos) << e.what();
  }
  context->EndRenderPass();
  // The context keeps a setting per draw buffer (8 here); beyond them it reads a default.
  const TBlendSettings after = context->Blendings();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(after[i], before[i]) << i;
  // A global begin-scene count of 0 shows that the throwing draw still ended its scene.
  EXPECT_EQ(fmx::TContext3D::GlobalBeginSceneCount(), 0);  // the scene was closed
  // The other refusals of the rectangle draw.
  struct TCase {
    TRenderPassMethod Method;
    bool WithTexture, WithMaterial;
    const char* Message;
  };
  // Each case triggers one other refusal with its exact message: a method that is not a rectangle
  // draw, no destination texture, and no material.
  const TCase cases[] = {
      {TRenderPassMethod::RenderListToFBO, true, true, "TRenderPassMethod.RenderListToFBO failed - unsupported for rendering branch"},
      {TRenderPassMethod::RectToFBO, false, true, "RenderToContext failed - invalid destination texture"},
      {TRenderPassMethod::RectToFBO, true, false, "pass-controller: failed to render to context - missing material shader"},
  };
  for (const TCase& c : cases) {
    pass->SetMethod(c.Method);
    pass->SetShader(c.WithMaterial ? source : nullptr);
    try {
      pass->RenderToContext(context, c.WithTexture ? target : nullptr, fmx::TRect::Create(0, 0, 16, 16), {0, 0});
      ADD_FAILURE() << "no exception: " << c.Message;
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
  // The shader is detached from the pass before its source is freed.
  pass->SetShader(nullptr);
  source->Free();
}

// Checks through RTTI that every listed published property of the controller exists and declares
// no default. Two classes must be found by name, one of them under a qualified name.
TEST_F(PassController, PublishedPropertiesDeclareNoDefaultAndTheClassesAreRegistered) {
  const rtl::TPropList& props = rtl::GetPropList(TNorvaleRenderPassController::StaticClass());
  // The pass's own properties: every one is streamed, none declares a default.
  for (const char* name : {"Enabled", "Id", "_Type", "Method", "RenderProc", "Viewport", "OutputTexture", "Iterations",
                           "ViewportWidth", "ViewportHeight", "OverwriteViewportSize", "ScaleViewportSize",
                           "ViewportScale", "OverwriteColor", "BackgroundColor", "AllowedControls", "IgnoredControls",
                           "OnBeginSetup", "OnEndSetup", "OnBeginRender", "OnEndRender"}) {
    auto found = std::find_if(props.begin(), props.end(), [&](const rtl::TPropInfo* p) { return p->Name == name; });
    ASSERT_NE(found, props.end()) << name;
    EXPECT_FALSE((*found)->HasDefault) << name;
  }
  EXPECT_EQ(rtl::GetClass("TNorvaleRenderPassController"), TNorvaleRenderPassController::StaticClass());
  EXPECT_EQ(rtl::GetClass("Norvale.Controller.TNorvaleController"), TNorvaleController::StaticClass());
}
