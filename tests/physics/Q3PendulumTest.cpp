// A ball-and-socket pendulum with a heavy bob against a static pivot keeps its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

TEST(Q3PendulumTest, HeavyBobKeepsItsLength) {
  constexpr float kLength = 2;
  rtl::TFakeClockScope clock;
  TWorld w;
  TQ3Body* pivot = w.Body({0, 0, 0}, eStaticBody);
  TWorld::Sphere(pivot, 0.1f);
  TQ3Body* bob = w.Body({kLength, 0, 0});
  TWorld::Sphere(bob, 0.5f, q3test::Identity(), 125);  // weighs as its 1 m box: 125 kg
  ASSERT_FLOAT_EQ(bob->Mass(), 125);
  bob->AddJoint(TQ3Joint::Create(TQ3JointType::BallAndSocket, bob, pivot, {0, 0, 0}, {0, 1, 0}));
  w.Scene()->SetActive(true);
  w.Scene()->Step();
  float worst = 0;
  for (int i = 0; i < 300; ++i) {
    clock->Advance(33);  // 1/30 s
    w.Scene()->Step();
    const float length = VecLength(bob->WorldCenter() - pivot->WorldCenter());
    worst = std::max(worst, std::fabs(length - kLength));
  }
  EXPECT_LT(worst, 0.05f * kLength);
  EXPECT_GT(bob->WorldCenter().Y, 0.5f) << "the bob swings down under gravity (+y)";
}

}  // namespace
