// The viewport's picking and screen mapping on the real render context, and the screenshot's size.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include "Norvale.Cube.h"
#include "ViewportTestSupport.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"

namespace nvtest {
namespace {

struct TFitCase {
  Single Width, Height;
  rtl::Integer Max;
  fmx::TPoint Expected;
};

TEST(ScreenshotTest, FittingTable) {
  const TFitCase cases[] = {
      {1280, 640, 2048, {1280, 640}},
      {1280, 640, 1280, {1280, 640}},
      {1280, 640, 1024, {1024, 512}},
      {640, 1280, 1024, {512, 1024}},
      {3000, 3000, 1000, {1000, 1000}},
      {100.4f, 50.6f, 1024, {100, 51}},
  };
  for (const TFitCase& c : cases) {
    const fmx::TPoint got = TNorvaleViewport::FitScreenshotSize(c.Width, c.Height, c.Max);
    EXPECT_EQ(got.X, c.Expected.X) << c.Width << "x" << c.Height << " in " << c.Max;
    EXPECT_EQ(got.Y, c.Expected.Y) << c.Width << "x" << c.Height << " in " << c.Max;
  }
}

// A viewport whose largest bitmap the test chooses.
class TSmallBitmapViewport : public TNorvaleViewport {
 public:
  using TNorvaleViewport::TNorvaleViewport;
  rtl::Integer Max = 8192;
  rtl::Integer MaxBitmapSize() const override { return Max; }
};

TEST(ScreenshotTest, TheLastFrameFittedIntoTheLargestBitmap) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  rtl::TOwned<fmx::TForm> form(rtl::Create<fmx::TForm>(nullptr));
  form->SetClientSize(64, 32);
  auto* vp = rtl::Create<TSmallBitmapViewport>(form.get());
  vp->SetColor(fmx::TAlphaColor(0xFF3366CC));
  vp->DoOnFrameTimer(nullptr);
  std::unique_ptr<fmx::TBitmap> shot(vp->MakeScreenshot());
  ASSERT_EQ(shot->Width(), 64);
  ASSERT_EQ(shot->Height(), 32);
  EXPECT_EQ(shot->Pixels()[5 * 64 + 5], 0xFF3366CCu);
  vp->Max = 32;
  shot.reset(vp->MakeScreenshot());
  EXPECT_EQ(shot->Width(), 32);
  EXPECT_EQ(shot->Height(), 16);
}

TEST(ScreenMappingTest, NoCameraGivesTheOrigin) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* vp = rtl::Create<TNorvaleViewport>(owner.get());
  vp->SetUsingDesignCamera(false);
  EXPECT_EQ(vp->ScreenToWorld({3, 4}), fmx::TPoint3D::Create(0, 0, 0));
  EXPECT_EQ(vp->WorldToScreen({1, 2, 3}), fmx::TPointF::Create(0, 0));
}

TEST(ScreenMappingTest, CubeCornersMatchACpuProjectionAndMapBack) {
  NV_REQUIRE_GL();
  THeadlessViewport scene({.Light = false, .Height = 48});
  TNorvaleViewport* vp = scene.Viewport;
  fmx::TCamera* camera = scene.Camera;
  camera->Position()->SetPoint({1, -2, -6});
  auto* cube = rtl::Create<TNorvaleCube>(scene.Form.get());
  vp->AddObject(cube);
  cube->SetSize(2, 1.5f, 1);
  cube->Position()->SetPoint({0.5f, 0, 0});
  camera->SetTarget(cube);
  scene.Draw();
  TNorvaleContext* context = scene.Context();
  ASSERT_NE(context, nullptr);
  // The camera looks at the cube with the screen's up; the projection is the frame's.
  const fmx::TPoint3D eye = camera->AbsolutePosition();
  const fmx::TMatrix3D view = fmx::TMatrix3D::CreateLookAtRH(eye, cube->AbsolutePosition(), {0, -1, 0});
  const fmx::TMatrix3D clip = view * context->CurrentProjectionMatrix();
  for (int i = 0; i < 8; ++i) {
    const fmx::TPoint3D local = fmx::TPoint3D::Create(i & 1 ? 1 : -1, i & 2 ? 0.75f : -0.75f, i & 4 ? 0.5f : -0.5f);
    const fmx::TPoint3D corner = cube->LocalToAbsolute3D(local);
    fmx::TVector3D v = fmx::TVector3D::Create(corner, 1) * clip;
    const Single x = (v.X / v.W + 1) / 2 * 64, y = (1 - v.Y / v.W) / 2 * 48;
    const fmx::TPointF got = vp->WorldToScreen(corner);
    EXPECT_NEAR(got.X, x, 1e-3) << "corner " << i;
    EXPECT_NEAR(got.Y, y, 1e-3) << "corner " << i;
    // Back into the world: a point on the ray from the eye through the corner.
    const fmx::TPoint3D back = vp->ScreenToWorld(got);
    const fmx::TPoint3D a = (corner - eye).Normalize(), b = (back - eye).Normalize();
    EXPECT_NEAR(a.X, b.X, 1e-4) << "corner " << i;
    EXPECT_NEAR(a.Y, b.Y, 1e-4) << "corner " << i;
    EXPECT_NEAR(a.Z, b.Z, 1e-4) << "corner " << i;
  }
}

// A 64 by 48 viewport looking along +Z from (0, 0, -6) at a cube at the origin, one frame
// drawn so that the context holds the frame's matrices and the render list is built.
class PickingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    scene.emplace(THeadlessViewportOptions{.Light = false, .Height = 48});
    vp = scene->Viewport;
    cube = AddCube({0, 0, 0});
  }
  TNorvaleCube* AddCube(const fmx::TPoint3D& APosition) {
    auto* c = rtl::Create<TNorvaleCube>(scene->Form.get());
    vp->AddObject(c);
    c->SetHitTest(true);
    c->Position()->SetPoint(APosition);
    return c;
  }
  void Frame() { scene->Draw(); }
  fmx::TPointF Centre() const {
    return vp->LocalToAbsolute(fmx::TPointF::Create(vp->Width() / 2, vp->Height() / 2));
  }

  std::optional<THeadlessViewport> scene;  // made once GL is known to be there
  TNorvaleViewport* vp = nullptr;
  TNorvaleCube* cube = nullptr;
};

TEST_F(PickingTest, ObjectAtPointFindsTheCubeTheViewportOrNothing) {
  Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), cube);
  EXPECT_EQ(vp->ObjectAtPoint3D(vp->LocalToAbsolute(fmx::TPointF::Create(1, 1))), vp);
  EXPECT_EQ(vp->ObjectAtPoint3D(vp->LocalToAbsolute(fmx::TPointF::Create(-5, -5))), nullptr);
}

TEST_F(PickingTest, AScreenSpaceChildIsPreferredOverA3DObjectBehindIt) {
  // The screen object lies in pixels over the middle of the viewport; the cube is nearer the
  // camera than the screen object's depth, yet the screen search runs first.
  auto* overlay = rtl::Create<fmx::TDummy>(scene->Form.get());
  vp->AddObject(overlay);
  overlay->SetProjection(fmx::TProjection::Screen);
  overlay->Position()->SetPoint({vp->Width() / 2, vp->Height() / 2, 0});
  overlay->SetSize(10, 10, 10);
  Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), overlay);
  overlay->SetVisible(false);
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), cube);
}

TEST_F(PickingTest, RayCastIgnoresControlsWithoutMouseHandlers) {
  Frame();
  EXPECT_EQ(vp->RayCastIntersect(Centre()), nullptr);
  struct TCase {
    const char* Name;
    std::function<void(TNorvaleCube*)> Wire;
  };
  const TCase cases[] = {
      {"down", [](TNorvaleCube* C) { C->OnMouseDown = [](auto...) {}; }},
      {"up", [](TNorvaleCube* C) { C->OnMouseUp = [](auto...) {}; }},
      {"move", [](TNorvaleCube* C) { C->OnMouseMove = [](auto...) {}; }},
  };
  for (const TCase& c : cases) {
    cube->OnMouseDown = nullptr;
    cube->OnMouseUp = nullptr;
    cube->OnMouseMove = nullptr;
    c.Wire(cube);
    EXPECT_EQ(vp->RayCastIntersect(Centre()), cube) << c.Name;
    cube->SetHitTest(false);
    EXPECT_EQ(vp->RayCastIntersect(Centre()), nullptr) << c.Name;
    cube->SetHitTest(true);
  }
}

TEST_F(PickingTest, RayCastDeliversAMouseMoveWithTheRay) {
  int calls = 0;
  fmx::TVector3D rayPos, rayDir;
  rtl::TObject* sender = nullptr;
  cube->OnMouseMove = [&](rtl::TObject* S, fmx::TShiftState Shift, Single, Single, const fmx::TVector3D& P,
                          const fmx::TVector3D& D) {
    ++calls;
    sender = S;
    EXPECT_TRUE(Shift == fmx::TShiftState{});
    rayPos = P;
    rayDir = D;
  };
  Frame();
  EXPECT_EQ(vp->RayCastIntersect(Centre()), cube);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sender, cube);
  EXPECT_NEAR(rayPos.Z, -6, 1e-3);
  EXPECT_NEAR(rayDir.Z, 1, 1e-3);
}

TEST_F(PickingTest, ARayCastIsNotHiddenByAnEarlierObjectQuery) {
  // The object query leaves the near cube's distance as the nearest; the ray cast must still
  // find the farther cube that has a handler.
  auto* near = AddCube({0, 0, -3});
  near->SetSize(0.5f, 0.5f, 0.5f);
  cube->OnMouseDown = [](auto...) {};
  Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), near);
  EXPECT_EQ(vp->RayCastIntersect(Centre()), cube);
}

}  // namespace
}  // namespace nvtest
