// How an engine control draws itself on the engine's render context.
#include <gtest/gtest.h>

#include "Norvale.Context.h"
#include "Norvale.Control.h"
#include "Norvale.Renderer.h"
#include "Norvale.Viewport.h"
#include "context/GLEnvironment.h"

namespace {

using fmx::TContextState;

// Hands the renderer's context to the controls that live in it.
class TSceneTestViewport3D : public fmx::IViewport3D {
 public:
  explicit TSceneTestViewport3D(fmx::TContext3D* AContext) : FContext(AContext) {}
  fmx::TFmxObject* GetObject() override { return nullptr; }
  fmx::TContext3D* GetContext() override { return FContext; }
  fmx::TCamera* GetCamera() override { return nullptr; }
  void SetCamera(fmx::TCamera*) override {}
  fmx::TCamera* GetCurrentCamera() override { return nullptr; }
  bool GetUsingDesignCamera() override { return false; }
  rtl::Single GetViewportScale() override { return 1; }
  rtl::Integer GetLightCount() override { return 0; }
  fmx::TLight* GetLight(rtl::Integer) override { return nullptr; }
  void AddLight(fmx::TLight*) override {}
  void RemoveLight(fmx::TLight*) override {}
  void NeedRender() override {}

 private:
  fmx::TContext3D* FContext;
};

class NorvaleControlRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    FRenderer = std::make_unique<Norvale::TForwardRenderer>("control", nullptr, Norvale::TRendererFlags{}, nullptr);
    FRenderer->Resize({32, 32}, 1);
    FRenderer->Apply();
    FContext = dynamic_cast<Norvale::TNorvaleContext*>(FRenderer->SharedContext());
    ASSERT_NE(FContext, nullptr);
    FViewport = std::make_unique<TSceneTestViewport3D>(FContext);
  }
  void TearDown() override {
    FControl.reset();
    FRenderer.reset();
  }
  Norvale::TNorvaleControl* NewControl(bool AOpaque, bool AZWrite) {
    FControl.reset(rtl::Create<Norvale::TNorvaleControl>(nullptr));
    FControl->SetOpaque(AOpaque);
    FControl->SetZWrite(AZWrite);
    FControl->SetNewViewport(FViewport.get());
    return FControl.get();
  }
  std::unique_ptr<Norvale::TRenderer> FRenderer;
  Norvale::TNorvaleContext* FContext = nullptr;
  std::unique_ptr<TSceneTestViewport3D> FViewport;
  rtl::TOwned<Norvale::TNorvaleControl> FControl;
};

TEST_F(NorvaleControlRenderTest, ATranslucentControlThatWritesDepthDrawsWithDepthWritesOffAndBothFaces) {
  NewControl(false, true)->RenderInternal();
  EXPECT_TRUE(FContext->CurrentState(TContextState::csZTestOn));
  EXPECT_TRUE(FContext->CurrentState(TContextState::csZWriteOff));
  EXPECT_FALSE(FContext->CurrentState(TContextState::csZWriteOn));
  EXPECT_TRUE(FContext->CurrentState(TContextState::csAllFace));
}

TEST_F(NorvaleControlRenderTest, AnOpaqueControlKeepsTheFrameworkStates) {
  FContext->SetContextStates({TContextState::csZTestOff});
  NewControl(true, true)->RenderInternal();
  EXPECT_TRUE(FContext->CurrentState(TContextState::csZTestOff));
  EXPECT_TRUE(FContext->CurrentState(TContextState::csZWriteOn));
  EXPECT_TRUE(FContext->CurrentState(TContextState::csFrontFace));
  // Translucent without depth writes: the framework's states too.
  NewControl(false, false)->RenderInternal();
  EXPECT_TRUE(FContext->CurrentState(TContextState::csZTestOff));
  EXPECT_TRUE(FContext->CurrentState(TContextState::csZWriteOff));
  EXPECT_TRUE(FContext->CurrentState(TContextState::csFrontFace));
}

// The upward search on the real viewport: it starts above the object.
TEST(NorvaleControlViewportTest, FindViewportOfTheViewportIsNil) {
  NV_REQUIRE_GL();
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* viewport = rtl::Create<Norvale::TNorvaleViewport>(owner.get());
  auto* outer = rtl::Create<Norvale::TNorvaleControl>(owner.get());
  outer->SetParent(viewport);
  auto* inner = rtl::Create<Norvale::TNorvaleControl>(owner.get());
  inner->SetParent(outer);
  Norvale::INorvaleViewport* expected = viewport;
  EXPECT_EQ(Norvale::FindViewport(viewport), nullptr);
  EXPECT_EQ(Norvale::FindViewport(outer), expected);
  EXPECT_EQ(Norvale::FindViewport(inner), expected);
  EXPECT_EQ(Norvale::FindComponentUpwards(inner, std::string("Norvale.Viewport.TNorvaleViewport")), viewport);
}

}  // namespace
