// A world stepped after a long gap (a stopped process, a debugger, a busy machine): one step
// simulates at most TQ3Scene::MaxStepTime, so the joints stay within their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;
using q3test::Join;

// The demo's pendulum, spring and slider (y points down, as gravity does).
struct TJointedWorld {
  TWorld W;
  TQ3Body* Pivot = nullptr;
  TQ3Body* Bob = nullptr;
  TQ3Body* Hook = nullptr;
  TQ3Body* Weight = nullptr;
  TQ3Body* Rail = nullptr;
  TQ3Body* Slider = nullptr;
  float Length = 0;
  static constexpr float kSliderMin = -3, kSliderMax = 1;

  TJointedWorld() {
    Pivot = W.Body({-6.5f, -2.5f, 0}, eStaticBody);
    TWorld::Sphere(Pivot, 0.125f);
    Bob = W.Body({-7.665f, -1.345f, 0});
    TWorld::Sphere(Bob, 0.5f, q3test::Identity(), 125);  // weighs 125 kg: the joint holds it
    Join(TQ3JointType::BallAndSocket, Bob, Pivot, 100, 1, 2);
    Length = Distance(Bob, Pivot);

    Hook = W.Body({-2, -4, 0}, eStaticBody);
    TWorld::Box(Hook, {1, 0.5f, 1});
    Weight = W.Body({-2, -2.5f, 0});
    TWorld::Capsule(Weight, 0.25f, 1);
    Join(TQ3JointType::StiffSpring, Weight, Hook, 25, 0.1f, 1);

    Rail = W.Body({6.5f, -1, 0}, eStaticBody);
    TWorld::Box(Rail, {3, 0.5f, 1});
    // On a layer of its own: it falls to the joint's limit instead of onto the rail.
    TQ3BodyDef def = TQ3BodyDef::Create(0);
    def.BodyType = eDynamicBody;
    def.Position = {5.95f, -3, 0};
    def.Layers = 2;
    Slider = W.Scene()->CreateBody(&def);
    TWorld::Box(Slider, {3, 0.5f, 0.5f});
    Join(TQ3JointType::Prismatic, Slider, Rail, 100, 5, 2, {-1, 0, 0}, {0, 1, 0}, {0, kSliderMin, 0}, {0, kSliderMax, 0});
  }
  static float Distance(TQ3Body* A, TQ3Body* B) { return VecLength(A->WorldCenter() - B->WorldCenter()); }
  // The slider's place along the rail's axis, as the joint measures it.
  float Along() const { return Slider->WorldCenter().Y - Rail->WorldCenter().Y; }
};

TEST(Q3LongGapTest, AStepAfterALongGapKeepsTheJointsWithinTheirLimits) {
  rtl::TFakeClockScope clock;
  TJointedWorld w;
  TQ3Scene* scene = w.W.Scene();
  scene->SetActive(true);
  scene->Step();
  const auto step = [&](int AMilliseconds) {
    clock->Advance(AMilliseconds);
    scene->Step();
  };
  for (int i = 0; i < 30; ++i) step(q3test::kWorldStepMilliseconds);
  step(3000);
  EXPECT_FLOAT_EQ(scene->LastDeltaTime(), TQ3Scene::MaxStepTime);
  float pendulumWorst = 0, alongMin = w.Along(), alongMax = w.Along(), springMax = 0;
  for (int i = 0; i < 150; ++i) {
    if (i > 0) step(q3test::kWorldStepMilliseconds);
    pendulumWorst = std::max(pendulumWorst, std::fabs(TJointedWorld::Distance(w.Bob, w.Pivot) - w.Length));
    alongMin = std::min(alongMin, w.Along());
    alongMax = std::max(alongMax, w.Along());
    springMax = std::max(springMax, TJointedWorld::Distance(w.Weight, w.Hook));
  }
  EXPECT_LE(pendulumWorst, 0.1f * w.Length);
  // A step's correction past a limit (a normal step moves the slider by up to 0.07).
  EXPECT_GE(alongMin, TJointedWorld::kSliderMin - 0.1f);
  EXPECT_LE(alongMax, TJointedWorld::kSliderMax + 0.1f);
  EXPECT_GT(alongMax, TJointedWorld::kSliderMax - 0.1f) << "the slider runs to its limit";
  // The spring (rest length 1) swings to about 1.5.
  EXPECT_LE(springMax, 2.0f);
}

}  // namespace
