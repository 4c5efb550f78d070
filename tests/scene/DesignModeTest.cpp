// The viewport's design camera with its smooth controller, edit mode, engine lights reaching
// the render context and the update of an engine camera at the end of an update bracket.
#include <gtest/gtest.h>

#include "Norvale.Camera.h"
#include "Norvale.Light.h"
#include "ViewportTestSupport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"

namespace nvtest {
namespace {

struct TOwnedViewport {
  rtl::TOwned<rtl::TComponent> Owner{rtl::Create<rtl::TComponent>(nullptr)};
  TNorvaleViewport* Viewport = rtl::Create<TNorvaleViewport>(Owner.get());
};

// With no other setup the viewport is already using its design camera, so the controller starts
// enabled, attached to the viewport and receiving mouse presses; the camera's (0, -5, -20) is its
// place relative to the controller, which is both its parent and its target.
TEST(DesignModeTest, TheDesignCameraHangsFromASmoothController) {
  TOwnedViewport v;
  TNorvaleSmoothCameraController* controller = v.Viewport->GetDesignCameraController();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->Name(), "DesignCameraTarget");
  EXPECT_EQ(controller->Camera(), v.Viewport->GetDesignCamera());
  EXPECT_EQ(v.Viewport->GetDesignCamera()->Parent(), controller);
  EXPECT_EQ(v.Viewport->GetDesignCamera()->Target(), controller);
  EXPECT_EQ(v.Viewport->GetDesignCamera()->Position()->Point(), fmx::TPoint3D::Create(0, -5, -20));
  EXPECT_TRUE(controller->GetEnabled());
  EXPECT_EQ(controller->Viewport(), v.Viewport) << "the design camera is in use";
  EXPECT_TRUE(v.Viewport->OnMouseDown) << "its mouse goes to the controller";
  // Turning the design camera off detaches the controller, disables it and clears the viewport's
  // mouse handler; turning it back on restores the attachment and the enabled flag.
  v.Viewport->SetUsingDesignCamera(false);
  EXPECT_EQ(controller->Viewport(), nullptr);
  EXPECT_FALSE(controller->GetEnabled());
  EXPECT_FALSE(v.Viewport->OnMouseDown);
  v.Viewport->SetUsingDesignCamera(true);
  EXPECT_EQ(controller->Viewport(), v.Viewport);
  EXPECT_TRUE(controller->GetEnabled());
}

// The viewport's design position and rotation are passed on to the controller; the angle is
// compared within 1e-4 rather than exactly.
TEST(DesignModeTest, DesignPlacementMovesTheController) {
  TOwnedViewport v;
  v.Viewport->DesignPosition()->SetPoint({1, 2, 3});
  v.Viewport->DesignRotationAngle()->SetPoint({0, 45, 0});
  TNorvaleSmoothCameraController* controller = v.Viewport->GetDesignCameraController();
  EXPECT_EQ(controller->Position()->Point(), fmx::TPoint3D::Create(1, 2, 3));
  EXPECT_NEAR(controller->RotationAngle()->Y(), 45, 1e-4);
}

// Entering edit mode saves the design camera flag (false) and frustum culling (true), then forces
// the camera on, culling off, unlocks the controller and camera and takes hit testing from the
// viewport; leaving restores the saved pair.
TEST(DesignModeTest, EditModeRestoresItsSavedState) {
  TOwnedViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  vp.SetUsingDesignCamera(false);
  vp.SetFrustumCulling(true);
  TNorvaleSmoothCameraController* controller = vp.GetDesignCameraController();
  // Outside edit mode the controller is locked from the start.
  EXPECT_TRUE(controller->Locked());
  vp.SetEditMode(true);
  EXPECT_TRUE(vp.EditMode());
  EXPECT_TRUE(vp.UsingDesignCamera());
  EXPECT_FALSE(vp.FrustumCulling());
  EXPECT_FALSE(controller->Locked());
  EXPECT_FALSE(vp.GetDesignCamera()->Locked());
  EXPECT_EQ(controller->Viewport(), &vp);
  EXPECT_TRUE(controller->GetEnabled());
  EXPECT_FALSE(vp.HitTestCheck()) << "the mouse goes to the controller";
  vp.ToggleEditMode();
  EXPECT_FALSE(vp.EditMode());
  EXPECT_FALSE(vp.UsingDesignCamera());
  EXPECT_TRUE(vp.FrustumCulling());
  EXPECT_TRUE(controller->Locked());
  EXPECT_EQ(controller->Viewport(), nullptr);
  // Unlike SetUsingDesignCamera(false), leaving edit mode detaches the controller but leaves it
  // enabled.
  EXPECT_TRUE(controller->GetEnabled());
}

// Outside edit mode the reset changes nothing, so the controller keeps (4, 4, 4); in edit mode it
// puts the controller at the absolute origin and the camera back at (0, -5, -20).
TEST(DesignModeTest, ResetDesignCameraOnlyInEditMode) {
  TOwnedViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  TNorvaleSmoothCameraController* controller = vp.GetDesignCameraController();
  controller->Position()->SetPoint({4, 4, 4});
  vp.ResetDesignCamera();
  EXPECT_EQ(controller->Position()->Point(), fmx::TPoint3D::Create(4, 4, 4));
  vp.SetEditMode(true);
  // The camera is moved first so that the reset's effect on it can be seen.
  vp.GetDesignCamera()->Position()->SetPoint({0, -1, -1});
  vp.ResetDesignCamera();
  EXPECT_EQ(controller->AbsolutePosition(), fmx::TPoint3D::Create(0, 0, 0));
  EXPECT_EQ(vp.GetDesignCamera()->Position()->Point(), fmx::TPoint3D::Create(0, -5, -20));
}

// Passing the design camera to SetCamera stores nil, yet CurrentCamera still returns the design
// camera because it is in use.
TEST(DesignModeTest, TheDesignCameraAsCameraGivesNil) {
  TOwnedViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  auto* camera = rtl::Create<fmx::TCamera>(v.Owner.get());
  vp.SetCamera(camera);
  EXPECT_EQ(vp.Camera(), camera);
  vp.SetCamera(vp.GetDesignCamera());
  EXPECT_EQ(vp.Camera(), nullptr);
  EXPECT_EQ(vp.CurrentCamera(), vp.GetDesignCamera());
}

// Counts the updates the viewport asks of it.
class TCountingCamera : public TNorvaleCamera {
 public:
  using TNorvaleCamera::TNorvaleCamera;
  int Updates = 0;
  // Only counts; the base Update is not called.
  void Update() override { ++Updates; }
};

TEST(DesignModeTest, EndUpdateUpdatesAnEngineCameraThatNeedsIt) {
  TOwnedViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  auto* camera = rtl::Create<TCountingCamera>(v.Owner.get());
  vp.SetCamera(camera);
  vp.SetUsingDesignCamera(false);
  // Moving the camera is what marks it as needing an update, checked by the assertion below.
  camera->Position()->SetPoint({1, 0, 0});
  ASSERT_TRUE(camera->UpdateNeeded());
  vp.BeginUpdate();
  vp.EndUpdate();
  EXPECT_EQ(camera->Updates, 1);
  // Through the design camera the engine camera is not the one drawn.
  vp.SetUsingDesignCamera(true);
  // With the design camera in use, the bracket leaves the count at 1.
  vp.BeginUpdate();
  vp.EndUpdate();
  EXPECT_EQ(camera->Updates, 1);
}

// One framework light and one engine light are added in that order, and a single frame-timer tick
// fills the context's shader light list, one entry per light in the same order.
TEST(DesignModeTest, EngineLightsReachTheContextWithTheirOwnRecord) {
  NV_REQUIRE_GL();
  // The clock is replaced for this test's scope, around the frame-timer call.
  rtl::TFakeClockScope clock;
  rtl::TOwned<fmx::TForm> form(rtl::Create<fmx::TForm>(nullptr));
  form->SetClientSize(32, 32);
  auto* vp = rtl::Create<TNorvaleViewport>(form.get());
  auto* context = dynamic_cast<TNorvaleContext*>(vp->GetContext());
  ASSERT_NE(context, nullptr);
  auto* plain = rtl::Create<fmx::TLight>(form.get());
  auto* engine = rtl::Create<TNorvaleLight>(form.get());
  vp->AddObject(plain);
  vp->AddObject(engine);
  engine->SetIntensity(4);
  engine->SetQuadraticAttenuation(0.5f);
  engine->SetAmbient(fmx::TAlphaColorF::Create(0.5f, 0.25f, 0, 1));
  vp->DoOnFrameTimer(nullptr);
  ASSERT_EQ(context->ShaderLights().size(), 2u);
  // The framework light has no intensity setting of its own and arrives with intensity 1.
  EXPECT_EQ(context->ShaderLights()[0].Intensity, 1) << "the framework light's description";
  const TNorvaleShaderLight& light = context->ShaderLights()[1];
  EXPECT_EQ(light.Intensity, 4);
  EXPECT_EQ(light.QuadraticAttenuation, 0.5f);
  EXPECT_EQ(light.Ambient, fmx::TAlphaColorF::Create(0.5f, 0.25f, 0, 1));
}

}  // namespace
}  // namespace nvtest
