// Helpers of the demo suites: the demo window made headless on a fake clock, driven
// deadline by deadline (each world step 33 ms, timer ticks between steps), and the bodies
// its physics system builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Unit1.h"
#include "context/GLEnvironment.h"
#include "fmx/Platform.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace demotest {

using namespace Norvale;
using fmx::TPoint3D;
using Unit1::TForm1;

inline int BodyCount(TForm1* AForm) {
  int n = 0;
  for (TQ3Body* b = AForm->NorvalePhysicsSystem1->Engine()->FirstBody(); b; b = b->GetNextBody()) ++n;
  return n;
}

inline int JointCount(TForm1* AForm) {
  int n = 0;
  for (TQ3Body* b = AForm->NorvalePhysicsSystem1->Engine()->FirstBody(); b; b = b->GetNextBody()) n += b->JointCount();
  return n;
}

inline TQ3Body* BodyOf(fmx::TControl3D* AControl) { return dynamic_cast<TQ3Body*>(AControl->TagObject()); }

// The world pose of a body's first collider: where the physics world holds the object.
inline TQ3Transform BodyPose(fmx::TControl3D* AControl) {
  TQ3Body* body = BodyOf(AControl);
  return body->GetFirstCollider()->GetWorldTransform(body->GetTransform());
}
inline TPoint3D BodyPosition(fmx::TControl3D* AControl) { return BodyPose(AControl).Position; }

inline float Distance(const TPoint3D& A, const TPoint3D& B) {
  return std::sqrt((A.X - B.X) * (A.X - B.X) + (A.Y - B.Y) * (A.Y - B.Y) + (A.Z - B.Z) * (A.Z - B.Z));
}

// The demo window, headless, on a fake clock that moves only when the test says. Without
// AFrames the viewport's own frame loop is off and frames are rendered when asked.
struct TDemo {
  rtl::TFakeClockScope Clock;
  rtl::TOwned<TForm1> Form;
  rtl::Int64 Start = 0;  // clock time (ns) of the last press

  explicit TDemo(bool AFrames = false) {
    Form.reset(rtl::Create<TForm1>(nullptr));
    if (!AFrames) Form->NorvaleViewport1->SetUseFixedFrameRate(false);
  }
  ~TDemo() {
    if (Form && Form->NorvalePhysicsSystem1) Form->NorvalePhysicsSystem1->SetActive(false);
  }
  TForm1* operator->() { return Form.get(); }

  static void Pump() {
    for (int i = 0; i < 8; ++i) rtl::CheckSynchronize(0);
  }
  // Clicks START; when that activated the world, waits until its thread has made its first
  // step (0 s) and sleeps.
  void Click() {
    Form->Button1->Click();
    if (Form->NorvalePhysicsSystem1->Active()) {
      Start = Clock->Nanoseconds();
      EXPECT_TRUE(Clock->WaitForSleepers(1)) << "the simulation thread does not sleep";
    }
    Pump();
  }
  // Moves the clock to the next deadline of the simulation thread or of a framework timer; a
  // due step runs (and the thread sleeps again) before due timers, and the poses reach the
  // objects. Returns what ran: 1 a step, 2 a tick of the demo's timer, 3 both.
  int Advance() {
    const rtl::Int64 step = Clock->NextDeadline();
    const rtl::Int64 tick = fmx::TPlatformTimerService::Default().NextDeadline();
    const rtl::Int64 next = std::min(step, tick);
    if (next == rtl::NoDeadline) return 0;
    Clock->AdvanceTo(next);
    int ran = 0;
    if (step <= next) {
      // The step is done once the thread sleeps out its interval again (a deadline at least
      // 20 ms on). Its other waits (a timed try for the world's monitor, the main thread's
      // queue) sleep on this clock too: moving on during one of them, as a busy machine lets
      // happen, would advance the clock into the next step and make it longer.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const auto interval = [&] {
        return Clock->Sleepers() > 0 && Clock->NextDeadline() >= next + 20 * rtl::NanosecondsPerMillisecond;
      };
      while (!interval() && std::chrono::steady_clock::now() < until) {
        rtl::CheckSynchronize(0);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      EXPECT_TRUE(interval()) << "the simulation thread does not sleep out its interval again";
      ran |= 1;
    }
    Pump();
    if (tick <= next) {
      const rtl::Single before = Form->TimeValue();
      fmx::TPlatformTimerService::Default().ProcessTimers();
      if (Form->TimeValue() != before) ran |= 2;
    }
    return ran;
  }
  // Seconds on the clock since the last press.
  double Elapsed() { return double(Clock->Nanoseconds() - Start) / 1e9; }
  // Advances deadline by deadline until ASeconds after the last press, calling AEach after
  // every step.
  template <class F>
  void RunUntil(double ASeconds, F&& AEach) {
    while (Elapsed() < ASeconds) {
      const rtl::Int64 step = Clock->NextDeadline();
      const rtl::Int64 tick = fmx::TPlatformTimerService::Default().NextDeadline();
      if (double(std::min(step, tick) - Start) / 1e9 > ASeconds) break;
      if (Advance() & 1) AEach();
    }
  }
  void RunUntil(double ASeconds) {
    RunUntil(ASeconds, [] {});
  }
};

}  // namespace demotest
