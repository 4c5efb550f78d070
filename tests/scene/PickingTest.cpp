// The viewport's screen mapping on the real render context and the screenshot's size.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Norvale.Cube.h"
#include "ViewportTestSupport.h"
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
  rtl::TFakeClockScope clock;
  rtl::TOwned<fmx::TForm> form(rtl::Create<fmx::TForm>(nullptr));
  form->SetClientSize(64, 48);
  auto* vp = rtl::Create<TNorvaleViewport>(form.get());
  auto* camera = rtl::Create<fmx::TCamera>(form.get());
  vp->AddObject(camera);
  camera->Position()->SetPoint({1, -2, -6});
  auto* cube = rtl::Create<TNorvaleCube>(form.get());
  vp->AddObject(cube);
  cube->SetSize(2, 1.5f, 1);
  cube->Position()->SetPoint({0.5f, 0, 0});
  camera->SetTarget(cube);
  vp->SetCamera(camera);
  vp->SetUsingDesignCamera(false);
  vp->DoOnFrameTimer(nullptr);
  auto* context = dynamic_cast<TNorvaleContext*>(vp->GetContext());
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

}  // namespace
}  // namespace nvtest
