// The demo's joint set-ups over ten seconds after START, on the fake clock: each world step
// is 33 ms, the timer ticks between steps, and poses are read from the bodies. And the
// driver of the fake clock itself: it moves the clock only between steps.
//
// Of the fixed trio only Cube3-Cube2 and Sphere1-Cube3 hold their distances: a fixed joint
// writes body A's velocity directly, Sphere1 is body A of two fixed joints (to Cube2, then
// to Cube3) and the last one wins, so Sphere1-Cube2 is not held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemoSupport.h"

namespace {

using namespace demotest;

bool Finite(const TPoint3D& P) { return std::isfinite(P.X) && std::isfinite(P.Y) && std::isfinite(P.Z); }

// The time each step simulates, measured on the clock: the driver's 33 ms.
const rtl::Single kStepTime = rtl::Single(33 / 1000.0);

// Steps whose simulated time was not the driver's 33 ms; the first of them is printed.
struct TStepTimes {
  int Wrong = 0;
  void Check(TDemo& ADemo) {
    const rtl::Single dt = ADemo->NorvalePhysicsSystem1->Engine()->LastDeltaTime();
    if (dt != kStepTime && Wrong++ == 0) std::printf("a step of %.4f s at %.3f s\n", dt, ADemo.Elapsed());
  }
};

TEST(DemoPhysicsTest, TheJointSetUpsBehaveOverTenSeconds) {
  NV_REQUIRE_GL();
  TDemo demo;
  TForm1* f = demo.Form.get();
  demo.Click();
  ASSERT_EQ(BodyCount(f), 18);

  const std::vector<fmx::TControl3D*> dynamic = {f->Joint1_Sphere2, f->Joint2_Capsule, f->Joint2_Sphere,
                                                 f->Joint3_Cube2,   f->Joint3_Cube3,   f->Joint4_Door,
                                                 f->Joint5_Cube2,   f->Joint6_Cube2,   f->Joint7_Cube2,
                                                 f->Joint7_Cube3,   f->Joint7_Sphere1};
  // The world bounds: the physics system's box around its position.
  const TPoint3D half{f->NorvalePhysicsSystem1->Width() / 2, f->NorvalePhysicsSystem1->Height() / 2,
                      f->NorvalePhysicsSystem1->Depth() / 2};
  const TPoint3D pivot = BodyPosition(f->Joint1_Sphere1);
  const float pendulumSide0 = BodyPosition(f->Joint1_Sphere2).X - pivot.X;
  const float trioA0 = Distance(BodyPosition(f->Joint7_Cube3), BodyPosition(f->Joint7_Cube2));
  const float trioB0 = Distance(BodyPosition(f->Joint7_Sphere1), BodyPosition(f->Joint7_Cube3));
  const TPoint3D slider0 = BodyPosition(f->Joint5_Cube2);
  const TPoint3D rail = BodyPosition(f->Joint5_Cube1);
  const TPoint3D target = BodyPosition(f->Joint6_Cube1) + TPoint3D{0, -3, 0};

  int steps = 0;
  TStepTimes times;
  bool outside = false, notFinite = false;
  float pendulumMin = 1e9f, pendulumMax = 0;
  double sideChangedAt = -1;
  float trioAWorst = 0, trioBWorst = 0;
  float sliderAcross = 0, alongMin = 1e9f, alongMax = -1e9f, stepTravel = 0;
  float hoverMin = 1e9f, hoverMax = -1e9f;
  float lastAlong = slider0.Y - rail.Y;
  demo.RunUntil(10.0, [&] {
    ++steps;
    times.Check(demo);
    const double t = demo.Elapsed();
    for (fmx::TControl3D* c : dynamic) {
      const TPoint3D p = BodyPosition(c);
      if (!Finite(p)) notFinite = true;
      if (std::fabs(p.X) > half.X || std::fabs(p.Y) > half.Y || std::fabs(p.Z) > half.Z) outside = true;
    }
    const TPoint3D sphere = BodyPosition(f->Joint1_Sphere2);
    const float r = Distance(sphere, pivot);
    pendulumMin = std::min(pendulumMin, r);
    pendulumMax = std::max(pendulumMax, r);
    if (sideChangedAt < 0 && (sphere.X - pivot.X) * pendulumSide0 < 0) sideChangedAt = t;
    if (t >= 3.0) {
      const float a = Distance(BodyPosition(f->Joint7_Cube3), BodyPosition(f->Joint7_Cube2));
      const float b = Distance(BodyPosition(f->Joint7_Sphere1), BodyPosition(f->Joint7_Cube3));
      trioAWorst = std::max(trioAWorst, std::fabs(a - trioA0) / trioA0);
      trioBWorst = std::max(trioBWorst, std::fabs(b - trioB0) / trioB0);
    }
    const TPoint3D slider = BodyPosition(f->Joint5_Cube2);
    sliderAcross = std::max({sliderAcross, std::fabs(slider.X - slider0.X), std::fabs(slider.Z - slider0.Z)});
    const float along = slider.Y - rail.Y;
    alongMin = std::min(alongMin, along);
    alongMax = std::max(alongMax, along);
    stepTravel = std::max(stepTravel, std::fabs(along - lastAlong));
    lastAlong = along;
    if (t >= 5.0) {
      const float below = BodyPosition(f->Joint6_Cube2).Y - target.Y;  // y points down
      hoverMin = std::min(hoverMin, below);
      hoverMax = std::max(hoverMax, below);
    }
  });
  std::printf("steps %d; pendulum %.3f..%.3f, side change at %.2f s; trio %.3f %.3f; slider across %.4f, "
              "along %.3f..%.3f (step %.3f); hover %.3f..%.3f\n",
              steps, pendulumMin, pendulumMax, sideChangedAt, trioAWorst, trioBWorst, sliderAcross, alongMin,
              alongMax, stepTravel, hoverMin, hoverMax);

  EXPECT_GE(steps, 300);  // 10 s in steps of 33 ms
  EXPECT_EQ(demo.Steps.load(), steps + 1);  // and the first, at the press
  EXPECT_EQ(times.Wrong, 0) << "steps that did not simulate 33 ms";
  EXPECT_FALSE(notFinite);
  EXPECT_FALSE(outside);
  EXPECT_GE(pendulumMin, 1.5f);
  EXPECT_LE(pendulumMax, 2.4f);
  EXPECT_GE(sideChangedAt, 0.0);
  EXPECT_LE(sideChangedAt, 3.0);
  EXPECT_LE(trioAWorst, 0.10f);
  EXPECT_LE(trioBWorst, 0.10f);
  EXPECT_LT(sliderAcross, 0.05f);
  const auto& prismatic = *f->NorvalePhysicsSystem1->Joints()->Items(5);
  EXPECT_GE(alongMin, prismatic.MinValue()->Point().Y - stepTravel);
  EXPECT_LE(alongMax, prismatic.MaxValue()->Point().Y + stepTravel);
  EXPECT_GE(hoverMin, 0.7f);
  EXPECT_LE(hoverMax, 0.9f);
}

// One step is held (and the world's monitor with it) while another thread sleeps on the clock,
// 100 ms ahead: the driver must not take that sleeper for the world's thread back in its
// interval and move the clock to it in the middle of the step, making the next step longer.
// The hold ends once the driver has looked at the step three times while it waits for it, or
// once the clock has moved.
TEST(DemoPhysicsTest, TheDriverMovesTheClockOnlyBetweenSteps) {
  NV_REQUIRE_GL();
  std::atomic<bool> holding{false};
  std::atomic<int> looks{0};
  TDemo demo;
  demo.WhileWaitingForStep = [&] {
    if (holding.load()) looks.fetch_add(1);
  };
  int begun = 0;
  demo->NorvalePhysicsSystem1->SetOnBeginStep([&](rtl::TObject*) {
    if (++begun != 10) return;
    const rtl::Int64 now = demo.Clock->Nanoseconds();
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread sleeper([&] {
      std::unique_lock guard(lock);
      rtl::WaitUntil(guard, wake, now + 100 * rtl::NanosecondsPerMillisecond, [&] { return stop; });
    });
    EXPECT_TRUE(demo.Clock->WaitForSleepers(1));
    holding = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (looks.load() < 3 && demo.Clock->Nanoseconds() == now && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    holding = false;
    {
      std::lock_guard guard(lock);
      stop = true;
    }
    wake.notify_all();
    sleeper.join();
  });
  demo.Click();
  int steps = 0;
  TStepTimes times;
  demo.RunUntil(1.0, [&] {
    ++steps;
    times.Check(demo);
  });
  demo->NorvalePhysicsSystem1->SetOnBeginStep(nullptr);
  EXPECT_GE(begun, 10);
  EXPECT_GE(looks.load(), 3) << "the driver did not wait for the held step";
  EXPECT_EQ(steps, 30);  // 1 s in steps of 33 ms
  EXPECT_EQ(demo.Steps.load(), steps + 1);
  EXPECT_EQ(times.Wrong, 0) << "steps that did not simulate 33 ms";
}

}  // namespace
