// The engine camera and the smooth camera controller: the damped axis step on a fixed time
// step, the timer tick, mouse hooking and the camera's definition.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Norvale.Camera.h"
#include "ViewportTestSupport.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"

namespace nvtest {
namespace {

using T = TNorvaleSmoothCameraControlType;

// Walks the 16 floats from m11 onward, relying on the entries lying contiguously. A failure names
// the entry index.
void ExpectMatrixNear(const fmx::TMatrix3D& A, const fmx::TMatrix3D& B, float ATolerance) {
  const float* a = &A.m11;
  const float* b = &B.m11;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], ATolerance) << "entry " << i;
}

// Limit holds the minimum in X and the maximum in Y. Impulse is the starting impulse, and
// ExpectedImpulse is what StepAxis leaves in it.
struct TStepCase {
  const char* Name;
  Single Impulse;
  fmx::TPointF Limit;
  bool Wrap;
  Single Intensity;
  Single Damping;
  Single ImpulseLimit;
  Single Value;
  Single ExpectedImpulse;
  Single ExpectedValue;
};

// Expected decay: the impulse minus sign·ln|impulse|·damping. For example, Decayed(10, 1.5) = 10 -
// 2.3026·1.5 ≈ 6.546.
Single Decayed(Single AImpulse, Single ADamping) {
  const Single s = AImpulse > 0 ? 1.0f : -1.0f;
  return AImpulse - s * std::log(std::fabs(AImpulse)) * ADamping;
}
// Expected value: value + sign·intensity·√(ln|impulse|·damping). For example, Moved(10, 1, 1.5, 0)
// = √3.454 ≈ 1.858.
Single Moved(Single AImpulse, Single AIntensity, Single ADamping, Single AValue) {
  const Single s = AImpulse > 0 ? 1.0f : -1.0f;
  return s * AIntensity * std::sqrt(std::log(std::fabs(AImpulse)) * ADamping) + AValue;
}

TEST(CameraControllerTest, StepAxisTable) {
  const fmx::TPointF wide = fmx::TPointF::Create(-1000, 1000);
  // The impulse limit is applied before decaying and moving, so 100 acts as 75. Wrapping applies a
  // single 360 correction: 350 + 100·√(ln 10) ≈ 501.7 becomes ≈ 141.7, and 5 - 151.7 becomes ≈
  // 213.3. A zero impulse changes nothing, which avoids ln 0.
  const TStepCase cases[] = {
      {"decay", 10, wide, false, 1, 1.5f, 50, 0, Decayed(10, 1.5f), Moved(10, 1, 1.5f, 0)},
      {"negative decay", -10, wide, false, 2, 1, 50, 5, Decayed(-10, 1), Moved(-10, 2, 1, 5)},
      {"impulse limit", 100, wide, false, 1, 1.5f, 75, 0, Decayed(75, 1.5f), Moved(75, 1, 1.5f, 0)},
      {"negative impulse limit", -100, wide, false, 1, 1, 50, 0, Decayed(-50, 1), Moved(-50, 1, 1, 0)},
      {"value clamped above", 10, fmx::TPointF::Create(-1, 1), false, 100, 1, 50, 0, Decayed(10, 1), 1},
      {"value clamped below", -10, fmx::TPointF::Create(-100, -1), false, 1, 1, 50, -100, Decayed(-10, 1), -100},
      {"wrap above", 10, fmx::TPointF::Create(0, 360), true, 100, 1, 50, 350,
       Decayed(10, 1), Moved(10, 100, 1, 350) - 360},
      {"wrap below", -10, fmx::TPointF::Create(0, 360), true, 100, 1, 50, 5,
       Decayed(-10, 1), Moved(-10, 100, 1, 5) + 360},
      {"no impulse", 0, wide, false, 1, 1, 50, 3, 0, 3},
  };
  // One controller serves all cases, because it has no event handlers and each case passes all of
  // its inputs.
  rtl::TOwned<TNorvaleSmoothCameraController> c(rtl::Create<TNorvaleSmoothCameraController>(nullptr));
  for (const TStepCase& k : cases) {
    // Copied so each case starts from its own impulse, since StepAxis rewrites it through the
    // reference.
    Single impulse = k.Impulse;
    const Single value = c->StepAxis(impulse, k.Limit, k.Wrap, k.Intensity, k.Damping, k.ImpulseLimit, k.Value,
                                     T::scctZoom);
    EXPECT_NEAR(impulse, k.ExpectedImpulse, 1e-4) << k.Name;
    EXPECT_NEAR(value, k.ExpectedValue, 1e-3) << k.Name;
  }
}

// OnBeforeModify sees the axis and replaces the start value 3 with 10. OnAfterModify overwrites
// the result with 0. Without the after handler, the step gives 10 + √(ln 20) ≈ 11.73.
TEST(CameraControllerTest, ModifyEventsSeeAndChangeTheValue) {
  rtl::TOwned<TNorvaleSmoothCameraController> c(rtl::Create<TNorvaleSmoothCameraController>(nullptr));
  std::vector<T> axes;
  c->OnBeforeModify = [&](TNorvaleSmoothCameraController*, T AAxis, Single& AValue) {
    axes.push_back(AAxis);
    AValue = 10;  // the step starts from here
  };
  c->OnAfterModify = [&](TNorvaleSmoothCameraController*, T, Single& AValue) { AValue = 0; };
  Single impulse = 20;
  EXPECT_EQ(c->StepAxis(impulse, fmx::TPointF::Create(-100, 100), false, 1, 1, 50, 3, T::scctMoveY), 0);
  EXPECT_EQ(axes, std::vector<T>{T::scctMoveY});
  c->OnAfterModify = nullptr;
  impulse = 20;
  EXPECT_NEAR(c->StepAxis(impulse, fmx::TPointF::Create(-100, 100), false, 1, 1, 50, 3, T::scctMoveY),
              Moved(20, 1, 1, 10), 1e-4);
}

// A controller with a camera whose ticks are 33 ms of a fake clock apart.
struct TTicking {
  // Declared first, so the fake clock is in place before the controller and camera are created.
  rtl::TFakeClockScope Clock;
  rtl::TOwned<rtl::TComponent> Owner{rtl::Create<rtl::TComponent>(nullptr)};
  TNorvaleSmoothCameraController* Controller = rtl::Create<TNorvaleSmoothCameraController>(Owner.get());
  fmx::TCamera* Camera = rtl::Create<fmx::TCamera>(Owner.get());
  TTicking() {
    Controller->SetEnabled(false);  // ticks only when the test says
    Controller->SetCamera(Camera);
    Controller->SetEnabled(true);
  }
  void Tick() {
    // 33 ms matches the controller's default interval. DoOnTimer is called directly instead of
    // waiting for a real timer.
    Clock->Advance(33);
    Controller->DoOnTimer(nullptr);
  }
};

// An X impulse of 100 is clamped to the rotate limit 75 and drives the Y rotation angle. Ticks
// continue while |impulse| is at least 2·damping plus a margin, i.e. 3.01. The angle must stay
// wrapped in [0, 360), and the tick cap stops a runaway loop.
TEST(CameraControllerTest, RotationImpulseIsClampedDecaysAndWraps) {
  TTicking t;
  t.Controller->AddXImpulse(100);
  Single expected = 75;
  int ticks = 0;
  while (std::fabs(t.Controller->Impulse().X) >= 2 * 1.5f + 0.01f) {
    t.Tick();
    expected = Decayed(expected, 1.5f);
    ASSERT_NEAR(t.Controller->Impulse().X, expected, 1e-3) << "tick " << ticks;
    const Single angle = t.Controller->RotationAngle()->Y();
    EXPECT_GE(angle, 0);
    EXPECT_LT(angle, 360);
    ASSERT_LT(++ticks, 100);
  }
  EXPECT_GT(ticks, 5);
  // Below the threshold the impulse stays and nothing moves.
  const Single impulse = t.Controller->Impulse().X, angle = t.Controller->RotationAngle()->Y();
  t.Tick();
  EXPECT_EQ(t.Controller->Impulse().X, impulse);
  EXPECT_EQ(t.Controller->RotationAngle()->Y(), angle);
}

TEST(CameraControllerTest, FirstRotationStepOnTheFixedTimeStep) {
  TTicking t;
  t.Controller->AddXImpulse(100);
  t.Tick();
  // 15 degrees per second times 33 ms, times the root of the decay from 75.
  EXPECT_NEAR(t.Controller->RotationAngle()->Y(), Moved(75, 15 * 0.033f, 1.5f, 0), 1e-3);
}

// The camera starts where SetCamera placed it. A strong negative zoom only moves Z down and never
// past the minimum -100. The impulse is then cleared, and a positive zoom drives Z up to the
// maximum -1 within 50 ticks.
TEST(CameraControllerTest, ZoomStaysWithinItsLimits) {
  TTicking t;
  EXPECT_EQ(t.Camera->Position()->Point(), fmx::TPoint3D::Create(0, -10, -25));
  t.Controller->SetIntensityZoom(200);
  t.Controller->Zoom(-10);
  Single last = t.Camera->Position()->Z();
  for (int i = 0; i < 50; ++i) {
    t.Tick();
    EXPECT_LE(t.Camera->Position()->Z(), last);
    EXPECT_GE(t.Camera->Position()->Z(), -100);
    last = t.Camera->Position()->Z();
  }
  EXPECT_LT(last, -25);
  t.Controller->Impulse() = {};
  t.Controller->Zoom(50);
  for (int i = 0; i < 50; ++i) t.Tick();
  EXPECT_FLOAT_EQ(t.Camera->Position()->Z(), -1);
}

// Pinning move Y to 0 does not stop the zoom from being applied in the same tick.
TEST(CameraControllerTest, AfterModifyPinsAnAxis) {
  TTicking t;
  t.Controller->OnAfterModify = [](TNorvaleSmoothCameraController*, T AAxis, Single& AValue) {
    if (AAxis == T::scctMoveY) AValue = 0;
  };
  t.Controller->AddYImpulse(-30);
  t.Controller->Zoom(5);
  t.Tick();
  EXPECT_EQ(t.Camera->Position()->Y(), 0);
  EXPECT_NE(t.Camera->Position()->Z(), -25);
}

// While ShiftX is off, the shift impulse is kept but not applied. After it is turned back on, the
// next tick moves without a new Shift call and decays the impulse below 30.
TEST(CameraControllerTest, ShiftMovesTheControllerAlongTheCameraAxes) {
  TTicking t;
  t.Controller->SetTypes(t.Controller->Types().Exclude(T::scctShiftX));
  t.Controller->Shift({30, 0, 0});
  t.Tick();
  EXPECT_EQ(t.Controller->Position()->Point(), fmx::TPoint3D::Create(0, 0, 0)) << "its type is off";
  t.Controller->SetTypes(t.Controller->Types().Include(T::scctShiftX));
  t.Tick();
  EXPECT_GT(t.Controller->Position()->Point().Length(), 0);
  EXPECT_LT(t.Controller->ShiftImpulse().X, 30);
}

// Damping values below 1 are raised to 1, and values of 1 or more are stored as given.
TEST(CameraControllerTest, DampingIsKeptAtOneOrMore) {
  rtl::TOwned<TNorvaleSmoothCameraController> c(rtl::Create<TNorvaleSmoothCameraController>(nullptr));
  c->SetDampingRotate(0.5f);
  c->SetDampingUpAndDown(-2);
  c->SetDampingZoom(0);
  c->SetShiftDamping(0.9f);
  EXPECT_EQ(c->DampingRotate(), 1);
  EXPECT_EQ(c->DampingUpAndDown(), 1);
  EXPECT_EQ(c->DampingZoom(), 1);
  EXPECT_EQ(c->ShiftDamping(), 1);
  c->SetDampingZoom(2.5f);
  EXPECT_EQ(c->DampingZoom(), 2.5f);
}

TEST(CameraControllerTest, Defaults) {
  rtl::TOwned<TNorvaleSmoothCameraController> c(rtl::Create<TNorvaleSmoothCameraController>(nullptr));
  EXPECT_EQ(c->GetInterval(), 33);
  EXPECT_TRUE(c->GetEnabled());
  EXPECT_EQ(c->ImpulseLimitRotate(), 75);
  EXPECT_EQ(c->ImpulseLimitUpAndDown(), 50);
  EXPECT_EQ(c->IntensityRotate(), 15);
  EXPECT_EQ(c->DampingRotate(), 1.5f);
  EXPECT_EQ(c->DampingZoom(), 1);
  EXPECT_EQ(c->LimitRotationMax(), 360);
  EXPECT_EQ(c->LimitUpAndDownMin(), -10);
  EXPECT_EQ(c->LimitZoomMin(), -100);
  EXPECT_EQ(c->LimitZoomMax(), -1);
  EXPECT_EQ(c->ShiftImpulseLimit(), 65);
  EXPECT_EQ(c->ShiftIntensity(), 0.5f);
  for (T type : {T::scctRotateY, T::scctMoveY, T::scctZoom, T::scctShiftX, T::scctShiftY, T::scctShiftZ})
    EXPECT_TRUE(c->Types().Contains(type));
}

// SetCamera parents the camera to the controller and targets it there. A camera at the origin is
// moved to (0,-10,-25), while one placed elsewhere keeps its position. Freeing the camera clears
// the controller's reference.
TEST(CameraControllerTest, CameraPlacement) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* c = rtl::Create<TNorvaleSmoothCameraController>(owner.get());
  auto* atOrigin = rtl::Create<fmx::TCamera>(owner.get());
  auto* elsewhere = rtl::Create<fmx::TCamera>(owner.get());
  elsewhere->Position()->SetPoint({1, 2, 3});
  c->SetCamera(atOrigin);
  EXPECT_EQ(atOrigin->Parent(), c);
  EXPECT_EQ(atOrigin->Target(), c);
  EXPECT_EQ(atOrigin->Position()->Point(), fmx::TPoint3D::Create(0, -10, -25));
  c->SetCamera(elsewhere);
  EXPECT_EQ(elsewhere->Position()->Point(), fmx::TPoint3D::Create(1, 2, 3));
  elsewhere->Free();
  EXPECT_EQ(c->Camera(), nullptr);
}

// Hooking wraps the viewport's move handler, so both run. A left drag from (10,10) to (30,5) adds
// 20 to X and 5 to Y (10 - 5). A right drag of 10 goes to the shift impulse. After the button is
// released, moves add nothing. The wheel adds to Z: 100 gives 15, and -10 with Shift brings it to
// -5.
TEST(CameraControllerTest, HookingKeepsAndRestoresTheViewportHandlers) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* vp = rtl::Create<TNorvaleViewport>(owner.get());
  vp->SetUsingDesignCamera(false);  // its own controller lets go of the mouse
  ASSERT_FALSE(vp->OnMouseMove);
  auto* c = rtl::Create<TNorvaleSmoothCameraController>(owner.get());
  int moves = 0;
  vp->OnMouseMove = [&](rtl::TObject*, fmx::TShiftState, Single, Single) { ++moves; };
  c->SetViewport(vp);
  EXPECT_EQ(c->Viewport(), vp);
  using S = fmx::TShiftStateItem;
  vp->OnMouseDown(vp, fmx::TMouseButton::mbLeft, {S::ssLeft}, 10, 10);
  vp->OnMouseMove(vp, {S::ssLeft}, 30, 5);
  EXPECT_EQ(moves, 1) << "the viewport's own handler still runs";
  EXPECT_EQ(c->Impulse().X, 20);
  EXPECT_EQ(c->Impulse().Y, 5);
  vp->OnMouseMove(vp, {S::ssRight}, 40, 5);
  EXPECT_EQ(c->ShiftImpulse(), fmx::TPoint3D::Create(10, 0, 0));
  vp->OnMouseUp(vp, fmx::TMouseButton::mbLeft, {}, 40, 5);
  vp->OnMouseMove(vp, {S::ssLeft}, 80, 80);
  EXPECT_EQ(c->Impulse().X, 20) << "no button down";
  bool handled = false;
  c->MouseWheelHandler(vp, {}, 100, handled);
  EXPECT_TRUE(handled);
  EXPECT_FLOAT_EQ(c->Impulse().Z, 15);
  c->MouseWheelHandler(vp, {S::ssShift}, -10, handled);
  EXPECT_FLOAT_EQ(c->Impulse().Z, -5);

  // Unhooking restores the original move handler, the fourth call, and leaves OnMouseDown empty as
  // it was before.
  c->SetViewport(nullptr);
  ASSERT_TRUE(vp->OnMouseMove);
  vp->OnMouseMove(vp, {}, 0, 0);
  EXPECT_EQ(moves, 4);
  EXPECT_FALSE(vp->OnMouseDown) << "it had none";
  // A handler installed while hooked is left in place.
  c->SetViewport(vp);
  int later = 0;
  vp->OnMouseMove = [&](rtl::TObject*, fmx::TShiftState, Single, Single) { ++later; };
  c->Free();
  vp->OnMouseMove(vp, {}, 0, 0);
  EXPECT_EQ(later, 1);
  EXPECT_FALSE(vp->OnMouseDown);
}

// A control that is not an engine viewport is refused, and none of its handlers are touched.
TEST(CameraControllerTest, ViewportMustBeAnEngineViewport) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* plain = rtl::Create<fmx::TControl>(owner.get());
  auto* c = rtl::Create<TNorvaleSmoothCameraController>(owner.get());
  c->SetViewport(plain);
  EXPECT_EQ(c->Viewport(), nullptr);
  EXPECT_FALSE(plain->OnMouseDown);
}

// The definition's id becomes the component name with the space replaced ("Main_Camera"). FOV sets
// the angle of view as well. The position is taken from the transform's translation, and the local
// matrix equals the whole transform.
TEST(CameraTest, LoadFromDefinition) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  rtl::TOwned<TCameraDef> def(rtl::Create<TCameraDef>(nullptr));
  def->SetId("Main Camera");
  def->FOV = 60;
  const fmx::TMatrix3D m = fmx::TMatrix3D::CreateRotationY(0.5f) * fmx::TMatrix3D::CreateTranslation({1, 2, 3});
  def->SetTransform(m);
  auto* camera = rtl::Create<TNorvaleCamera>(owner.get());
  EXPECT_TRUE(camera->DefIsStandalone());
  camera->LoadFromDefinition(def.get());
  EXPECT_EQ(camera->Def(), def.get());
  EXPECT_EQ(camera->Name(), "Main_Camera");
  EXPECT_EQ(camera->FOV(), 60);
  EXPECT_EQ(camera->AngleOfView(), 60);
  EXPECT_EQ(camera->Target(), nullptr);
  EXPECT_EQ(camera->Position()->Point(), fmx::TPoint3D::Create(1, 2, 3));
  const fmx::TMatrix3D& local = camera->LocalMatrix();
  ExpectMatrixNear(local, m, 1e-5f);
  EXPECT_TRUE(camera->UpdateNeeded());
}

// The FOV is converted from degrees to radians and used with aspect 1, near plane 1 and far plane
// 1000.
TEST(CameraTest, PerspectiveMatrixIsTheCameraProjection) {
  rtl::TOwned<TNorvaleCamera> camera(rtl::Create<TNorvaleCamera>(nullptr));
  camera->SetFOV(50);
  const fmx::TMatrix3D expected =
      fmx::TMatrix3D::CreatePerspectiveFovRH(50 * 3.14159265f / 180, 1, 1, 1000);
  const fmx::TMatrix3D got = camera->PerspectiveMatrix();
  ExpectMatrixNear(got, expected, 1e-4f);
}

// AssignFrom copies position, rotation, target and angle of view, and flags the copy for update.
TEST(CameraTest, AssignFromAnotherCamera) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* source = rtl::Create<TNorvaleCamera>(owner.get());
  auto* target = rtl::Create<fmx::TDummy>(owner.get());
  source->Position()->SetPoint({4, 5, 6});
  source->RotationAngle()->SetPoint({0, 30, 0});
  source->SetTarget(target);
  source->SetAngleOfView(70);
  auto* copy = rtl::Create<TNorvaleCamera>(owner.get());
  copy->AssignFrom(source);
  EXPECT_EQ(copy->Position()->Point(), fmx::TPoint3D::Create(4, 5, 6));
  EXPECT_NEAR(copy->RotationAngle()->Y(), 30, 1e-4);
  EXPECT_EQ(copy->Target(), target);
  EXPECT_EQ(copy->AngleOfView(), 70);
  EXPECT_TRUE(copy->UpdateNeeded());
}

}  // namespace
}  // namespace nvtest
