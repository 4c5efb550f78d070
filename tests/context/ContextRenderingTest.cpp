// Context render passes: the registry, a pass's scene bracket and the running of passes,
// with a fake controller and a fake engine context (no GL needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Norvale.Context.Rendering.h"
#include "rtl/Exceptions.h"

using namespace Norvale;

namespace {

class TFakeContextClass : public fmx::TContext3DClass {
 public:
  rtl::TClass ClassInfo() const override { return fmx::TContext3D::StaticClass(); }
};

// A framework context with no engine features.
class TPlainContext : public fmx::TContext3D {
 public:
  TPlainContext() {
    FWidth = 64;
    FHeight = 48;
  }
  const fmx::TContext3DClass& ContextClass() const override { return FClass; }
  bool Valid() const override { return true; }

 protected:
  void DoDrawPrimitivesBatch(fmx::TPrimitivesKind, const void*, const void*, const fmx::TVertexDeclaration&, Integer,
                             Integer, Integer, Integer) override {}

 private:
  TFakeContextClass FClass;
};

// An engine context as far as passes need one: a viewport and a pass stack.
class TEngineContext : public TPlainContext, public IRenderPassContext {
 public:
  // The viewport starts at the context's 64x48 size. Each pass switches it to the controller's
  // rendering size, and the tests check that it comes back to this value.
  TNorvaleContextSize Viewport{0, 0, 64, 48};
  // BeginRenderPass pushes onto this stack and EndRenderPass pops from it. The tests expect it to
  // be empty after every run, so each begin must be matched by an end, even when an iteration
  // throws.
  std::vector<TRenderPass*> Stack;
  // A one-shot error flag: RenderPassHasAnyErrors reports it once and clears it, so setting it
  // makes exactly one BeginScene see an error.
  bool PendingError = false;
  // Points at the controller's trace, so viewport changes and controller calls land in one ordered
  // log. When it is null, viewport changes are not recorded.
  std::vector<std::string>* Trace = nullptr;

  void GetContextSize(TNorvaleContextSize& ASize) override { ASize = Viewport; }
  // Only width and height are recorded, for example "viewport 32x16". That is the form the
  // expected traces match.
  void SetContextSize(Integer AX, Integer AY, Integer AW, Integer AH) override {
    Viewport = {AX, AY, AW, AH};
    if (Trace) Trace->push_back("viewport " + std::to_string(AW) + "x" + std::to_string(AH));
  }
  // The array form forwards its elements as X, Y, W, H, so both overloads update and trace the
  // viewport the same way.
  void SetContextSize(const TNorvaleContextSize& ASize) override { SetContextSize(ASize[0], ASize[1], ASize[2], ASize[3]); }
  void BeginRenderPass(TRenderPass* APass) override { Stack.push_back(APass); }
  // Popping an empty stack is ignored, so an end without a matching begin leaves the stack empty.
  void EndRenderPass() override {
    if (!Stack.empty()) Stack.pop_back();
  }
  // Read-and-clear: after the flag is set, the first call returns true and the next call returns
  // false.
  bool RenderPassHasAnyErrors() override {
    const bool result = PendingError;
    PendingError = false;
    return result;
  }
};

// A controller with settable answers. It appends "begin", "end" and "rect" to Trace, and the
// engine context appends its viewport changes to the same vector.
class TFakeController : public rtl::TObject, public IRenderPassController {
 public:
  bool Enabled = true;
  bool Skip = false;
  // Counts IncFrameCount calls. The tests use it to see whether BeginScene got as far as counting
  // a frame.
  int Frames = 0;
  // The number of iterations reported to the pass. The first test shows that 0 still runs one
  // iteration and -1 runs none.
  Integer Iterations = 1;
  TRenderPassRenderingProc RenderProc = TRenderPassRenderingProc::DefaultRendering;
  TRenderPassMethod Method = TRenderPassMethod::RenderListToFBO;
  fmx::TPoint RenderingSize{32, 16};
  std::vector<std::string> Trace;
  fmx::TRect LastRect;

  bool GetEnabled() const override { return Enabled; }
  void SetEnabled(bool AValue) override { Enabled = AValue; }
  void IncFrameCount() override { ++Frames; }
  bool RenderingSkipped() const override { return Skip; }
  // Called when a pass consumes a skip request; the skip test then checks that Skip is false
  // again.
  void ResetSkippedRendering() override { Skip = false; }
  // Asserts the clear values a pass begins with: a fill whose cardinal form is 0xFF0000FF, depth 1
  // and stencil 0.
  void BeginRenderPassRendering(fmx::TContext3D*, fmx::TAlphaColor AFill, Single ADepth, Cardinal AStencil) override {
    EXPECT_EQ(fmx::AlphaColorToCardinal(AFill), 0xFF0000FFu);
    EXPECT_EQ(ADepth, 1.0f);
    EXPECT_EQ(AStencil, 0u);
    Trace.push_back("begin");
  }
  void EndRenderPassRendering(fmx::TContext3D*) override { Trace.push_back("end"); }
  // Asserts that the pass passes in the 64x48 size. Returning 32x16 makes the pass switch the
  // viewport to that size, which shows up as "viewport 32x16" in the traces.
  fmx::TPoint ComputeRenderingSize(fmx::TContext3D*, Integer AWidth, Integer AHeight) override {
    EXPECT_EQ(AWidth, 64);
    EXPECT_EQ(AHeight, 48);
    return RenderingSize;
  }
  rtl::TObject* GetShader() const override { return nullptr; }
  // Accepts every kind except points. This lets the skip test tell the controller's answer apart
  // from a pass with no controller, which accepts points.
  bool IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const override {
    return AKind != fmx::TPrimitivesKind::Points;
  }
  Integer GetIterations() const override { return Iterations; }
  TRenderPassRenderingProc GetRenderProc() const override { return RenderProc; }
  TRenderPassMethod GetMethod() const override { return Method; }
  // Reached under the RectToFBO method. The test expects a null texture and keeps the rect so it
  // can be compared with the full 64x48 context.
  void RenderToContext(fmx::TContext3D*, fmx::TTexture* ATexture, const fmx::TRect& ARect, const fmx::TPoint&) override {
    EXPECT_EQ(ATexture, nullptr);
    LastRect = ARect;
    Trace.push_back("rect");
  }
  fmx::TTexture* GetOutputTexture() override { return nullptr; }
};

// A pass that reports its destruction.
class TTracedPass : public TRenderPass {
 public:
  // AFreed must outlive the pass, because the destructor writes true through it.
  TTracedPass(fmx::TContext3D* AContext, rtl::TObject* AController, bool* AFreed)
      : TRenderPass(AContext, AController), FFreed(AFreed) {}
  ~TTracedPass() override { *FFreed = true; }

 private:
  bool* FFreed;
};

// Wires one engine context, one controller and a render context. The render context's two
// rendering procedures trace "default" and "list".
class ContextRendering : public ::testing::Test {
 protected:
  ContextRendering() {
    Controller.Trace.reserve(16);
    // The context records its viewport changes in the controller's trace, giving one interleaved
    // order of events.
    Context.Trace = &Controller.Trace;
    // The two lambdas are the default and list rendering procedures; the controller's RenderProc
    // picks which one an iteration runs.
    RenderContext = TRenderContext::Create(
        &Context, nullptr, [this](PRenderContext) { Controller.Trace.push_back("default"); },
        [this](PRenderContext) { Controller.Trace.push_back("list"); });
  }

  // A pass whose handlers trace the iterations.
  rtl::TOwned<TRenderPass> MakePass(rtl::TObject* AController) {
    // The controller is passed as a plain TObject. A pass given an object of the wrong type throws
    // EInvalidCast when asked Enabled, as BeginSceneErrors shows.
    rtl::TOwned<TRenderPass> pass(rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(&Context), AController));
    // This begin handler checks it receives the fixture's context and traces the zero-based
    // iteration index. A pass with no begin handler runs nothing at all.
    pass->SetOnBeginRendering([this](fmx::TContext3D* AContext, Integer ACount, TRenderPass*) {
      EXPECT_EQ(AContext, &Context);
      Controller.Trace.push_back("iteration " + std::to_string(ACount));
    });
    // The end handler traces "done N" after iteration N's rendering procedure.
    pass->SetOnEndRendering([this](fmx::TContext3D*, Integer ACount, TRenderPass*) {
      Controller.Trace.push_back("done " + std::to_string(ACount));
    });
    return pass;
  }

  TEngineContext Context;
  TFakeController Controller;
  TRenderContext RenderContext;
};

using TTrace = std::vector<std::string>;

}  // namespace

// The traced order for one pass is: begin, the viewport switch, then for each iteration the begin
// handler, the rendering procedure and the end handler, then end and the viewport restore.
TEST_F(ContextRendering, IterationCountsAndViewportRestore) {
  struct TCase {
    Integer Iterations;
    TTrace Expected;
  };
  // An iteration count of 0 behaves like 1. A count of 3 gives indices 0, 1 and 2. A count of -1
  // runs no iteration but still brackets the scene with begin and end.
  const TCase cases[] = {
      {0, {"begin", "viewport 32x16", "iteration 0", "default", "done 0", "end", "viewport 64x48"}},
      {3,
       {"begin", "viewport 32x16", "iteration 0", "default", "done 0", "iteration 1", "default", "done 1", "iteration 2",
        "default", "done 2", "end", "viewport 64x48"}},
      {-1, {"begin", "viewport 32x16", "end", "viewport 64x48"}},
  };
  for (const TCase& c : cases) {
    // The controller and context are shared across cases, so the trace, iteration count and
    // viewport are reset each time.
    Controller.Trace.clear();
    Controller.Iterations = c.Iterations;
    Context.Viewport = {0, 0, 64, 48};
    auto pass = MakePass(&Controller);
    ExecuteRenderPass(&Context, pass.get(), &RenderContext);
    EXPECT_EQ(Controller.Trace, c.Expected) << "iterations " << c.Iterations;
    EXPECT_EQ(Context.Viewport, (TNorvaleContextSize{0, 0, 64, 48}));
    EXPECT_TRUE(Context.Stack.empty());
  }
}

// While an iteration runs, this pass is the only entry on the context's stack and the viewport is
// the controller's 32x16.
TEST_F(ContextRendering, PassIsCurrentWhileItsIterationsRun) {
  auto pass = MakePass(&Controller);
  pass->SetOnBeginRendering([&](fmx::TContext3D*, Integer, TRenderPass* APass) {
    ASSERT_EQ(Context.Stack.size(), 1u);
    EXPECT_EQ(Context.Stack.back(), APass);
    EXPECT_EQ(Context.Viewport, (TNorvaleContextSize{0, 0, 32, 16}));
  });
  ExecuteRenderPass(&Context, pass.get(), &RenderContext);
  EXPECT_TRUE(Context.Stack.empty());
}

// Index 3 is the slot after "begin", "viewport 32x16" and "iteration 0", where the rendering
// step's trace lands.
TEST_F(ContextRendering, RenderingProcedureAndMethod) {
  auto pass = MakePass(&Controller);
  Controller.RenderProc = TRenderPassRenderingProc::ListRendering;
  ExecuteRenderPass(&Context, pass.get(), &RenderContext);
  EXPECT_EQ(Controller.Trace[3], "list");

  Controller.Trace.clear();
  // RectToFBO replaces the rendering procedure with RenderToContext. The rect it receives covers
  // the whole 64x48 context.
  Controller.Method = TRenderPassMethod::RectToFBO;
  ExecuteRenderPass(&Context, pass.get(), &RenderContext);
  EXPECT_EQ(Controller.Trace[3], "rect");
  EXPECT_EQ(Controller.LastRect, fmx::TRect::Create(0, 0, 64, 48));
}

// Three calls that must each do nothing: one with no render context, one with no pass, and one
// with a pass that has no begin handler. None of them counts a frame.
TEST_F(ContextRendering, NothingRunsWithoutHandlerOrRenderContext) {
  auto pass = MakePass(&Controller);
  ExecuteRenderPass(&Context, pass.get(), nullptr);
  ExecuteRenderPass(&Context, nullptr, &RenderContext);
  pass->SetOnBeginRendering(nullptr);
  ExecuteRenderPass(&Context, pass.get(), &RenderContext);
  EXPECT_EQ(Controller.Frames, 0);
  EXPECT_TRUE(Controller.Trace.empty());
}

// A skip request stops BeginScene after the frame is counted, and the request is cleared. The
// viewport, stack and trace stay untouched.
TEST_F(ContextRendering, SkippedOrDisabledPassDoesNotBegin) {
  auto pass = MakePass(&Controller);
  Controller.Skip = true;
  Context.Viewport = {1, 2, 3, 4};
  EXPECT_FALSE(pass->BeginScene());
  EXPECT_EQ(Controller.Frames, 1);  // the frame still counts
  EXPECT_FALSE(Controller.Skip);    // the request is used up
  EXPECT_EQ(Context.Viewport, (TNorvaleContextSize{1, 2, 3, 4}));
  EXPECT_TRUE(Context.Stack.empty());
  EXPECT_TRUE(Controller.Trace.empty());

  // A disabled pass is refused before its frame is counted, so Frames stays at 1.
  Controller.Enabled = false;
  EXPECT_FALSE(pass->BeginScene());
  EXPECT_EQ(Controller.Frames, 1);

  // A pass without a controller is disabled and supports every primitive kind.
  auto orphan = MakePass(nullptr);
  EXPECT_FALSE(orphan->Enabled());
  EXPECT_FALSE(orphan->BeginScene());
  EXPECT_TRUE(orphan->IsPrimitivesKindSupported(fmx::TPrimitivesKind::Points));
  EXPECT_EQ(orphan->GetIterations(), 0);
  EXPECT_EQ(orphan->GetControllerShader(), nullptr);
  EXPECT_FALSE(pass->IsPrimitivesKindSupported(fmx::TPrimitivesKind::Points));
}

// This context does not implement IRenderPassContext. BeginScene fails before counting a frame,
// and EndScene does not throw.
TEST_F(ContextRendering, PassOnFrameworkContextNeverBegins) {
  TPlainContext plain;
  rtl::TOwned<TRenderPass> pass(rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(&plain),
                                                         static_cast<rtl::TObject*>(&Controller)));
  EXPECT_FALSE(pass->BeginScene());
  EXPECT_EQ(Controller.Frames, 0);
  EXPECT_NO_THROW(pass->EndScene());
  EXPECT_TRUE(Controller.Trace.empty());
}

// Three failures: a null context raises with the pass class in the message, a controller of the
// wrong type raises EInvalidCast, and a pending context error raises from BeginScene.
TEST_F(ContextRendering, BeginSceneErrors) {
  rtl::TOwned<TRenderPass> lost(rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(nullptr),
                                                         static_cast<rtl::TObject*>(&Controller)));
  try {
    lost->BeginScene();
    FAIL() << "no exception";
  } catch (const fmx::EContext3DException& e) {
    EXPECT_STREQ(e.what(), "Cannot begin with rendering scene: TRenderPass");
  }

  rtl::TObject notAController;
  auto wrong = MakePass(&notAController);
  EXPECT_THROW(wrong->Enabled(), rtl::EInvalidCast);

  auto pass = MakePass(&Controller);
  Context.PendingError = true;
  EXPECT_THROW(pass->BeginScene(), fmx::EContext3DException);
}

// The end handler disables the pass during its last iteration (index 1). The scene must still end,
// pop the stack and restore the viewport.
TEST_F(ContextRendering, PassDisabledInItsLastIterationStillEnds) {
  auto pass = MakePass(&Controller);
  Controller.Iterations = 2;
  pass->SetOnEndRendering([&](fmx::TContext3D*, Integer ACount, TRenderPass* APass) {
    if (ACount == 1) APass->SetEnabled(false);
  });
  ExecuteRenderPass(&Context, pass.get(), &RenderContext);
  EXPECT_FALSE(Controller.Enabled);
  EXPECT_EQ(Controller.Trace.back(), "viewport 64x48");
  EXPECT_NE(std::find(Controller.Trace.begin(), Controller.Trace.end(), "end"), Controller.Trace.end());
  EXPECT_TRUE(Context.Stack.empty());

  Controller.Trace.clear();
  // The controller stays disabled, so the next run traces nothing.
  ExecuteRenderPass(&Context, pass.get(), &RenderContext);  // the next frame does not begin it
  EXPECT_TRUE(Controller.Trace.empty());
}

// An exception from the begin handler propagates to the caller. The scene is still ended and the
// viewport restored, and no iteration entries appear in the trace.
TEST_F(ContextRendering, FailingIterationStillEndsThePass) {
  auto pass = MakePass(&Controller);
  pass->SetOnBeginRendering([](fmx::TContext3D*, Integer, TRenderPass*) { throw std::runtime_error("boom"); });
  EXPECT_THROW(ExecuteRenderPass(&Context, pass.get(), &RenderContext), std::runtime_error);
  EXPECT_EQ(Controller.Trace, (TTrace{"begin", "viewport 32x16", "end", "viewport 64x48"}));
  EXPECT_TRUE(Context.Stack.empty());
}

// Removing by key frees the named pass but not the one with an empty Id. Destroying the registry
// frees the pass still registered in it.
TEST_F(ContextRendering, RegistryFreesRemovedPassesWithAnId) {
  bool freedNamed = false, freedAnonymous = false, freedLeft = false;
  auto* named = new TTracedPass(&Context, &Controller, &freedNamed);
  named->SetId("named");
  auto* anonymous = new TTracedPass(&Context, &Controller, &freedAnonymous);
  auto* left = new TTracedPass(&Context, &Controller, &freedLeft);
  left->SetId("left");
  {
    TRenderPasses passes(&Context);
    passes.Add("named", named);
    passes.Add("", anonymous);
    passes.Add("left", left);
    passes.Remove("named");
    EXPECT_TRUE(freedNamed);
    passes.Remove("");
    EXPECT_FALSE(freedAnonymous);  // a pass with an empty Id stays its owner's
    EXPECT_FALSE(freedLeft);
  }
  EXPECT_TRUE(freedLeft);  // the registry frees what is left in it
  // Remove did not free the anonymous pass, so the test frees it itself.
  anonymous->Free();
}

// The pre- and post-processing lists keep registration order, not Id order. They leave out the
// pass whose controller is disabled and the Intermediate pass.
TEST_F(ContextRendering, PreAndPostPassesInRegistrationOrder) {
  TFakeController disabled;
  disabled.Enabled = false;
  TRenderPasses passes(&Context);
  const struct {
    const char* Id;
    TRenderPassType Type;
    rtl::TObject* Controller;
  } entries[] = {{"p2", TRenderPassType::Pre, &Controller},  {"post", TRenderPassType::Post, &Controller},
                 {"p1", TRenderPassType::Pre, &Controller},  {"off", TRenderPassType::Pre, &disabled},
                 {"mid", TRenderPassType::Intermediate, &Controller}};
  for (const auto& e : entries) {
    auto* pass = rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(&Context), e.Controller);
    pass->SetId(e.Id);
    pass->SetType(e.Type);
    passes.Add(e.Id, pass);
  }
  auto ids = [](const std::vector<TRenderPass*>& APasses) {
    std::vector<std::string> result;
    for (TRenderPass* p : APasses) result.push_back(p->Id());
    return result;
  };
  EXPECT_EQ(ids(passes.GetPreProcessingPasses()), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(ids(passes.GetPostProcessingPasses()), (std::vector<std::string>{"post"}));

  // Each begin handler traces its own Id. The Id is copied into the lambda so the handler does not
  // depend on the loop's entry.
  for (const auto& e : entries)
    passes[e.Id]->SetOnBeginRendering([this, id = std::string(e.Id)](fmx::TContext3D*, Integer, TRenderPass*) {
      Controller.Trace.push_back(id);
    });
  // Keeps only the pass Ids from the trace. Entries longer than four characters are dropped by
  // length, and "end" and "list" are dropped by name.
  auto ran = [this] {
    std::vector<std::string> result;
    for (const std::string& t : Controller.Trace)
      if (t.size() <= 4 && t != "end" && t != "list") result.push_back(t);
    return result;
  };
  EXPECT_TRUE(ExecuteRenderPasses(&Context, &passes, TRenderPassType::Pre, &RenderContext));
  EXPECT_EQ(ran(), (std::vector<std::string>{"p2", "p1"}));
  Controller.Trace.clear();
  // Running the Intermediate type returns true, yet the "mid" pass traces nothing.
  EXPECT_TRUE(ExecuteRenderPasses(&Context, &passes, TRenderPassType::Intermediate, &RenderContext));
  EXPECT_TRUE(ran().empty());

  // The call returns false when the render context or the registry is missing, or when the
  // registry is empty.
  EXPECT_FALSE(ExecuteRenderPasses(&Context, &passes, TRenderPassType::Pre, nullptr));
  EXPECT_FALSE(ExecuteRenderPasses(&Context, nullptr, TRenderPassType::Pre, &RenderContext));
  TRenderPasses empty(&Context);
  EXPECT_FALSE(ExecuteRenderPasses(&Context, &empty, TRenderPassType::Post, &RenderContext));
}
