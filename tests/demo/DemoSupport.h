// Helpers of the demo suites: the demo window made headless on a fake clock, driven
// deadline by deadline (each world step 33 ms, timer ticks between steps), and the bodies
// its physics system builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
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
//
// The clock moves only while the simulation thread sleeps out its interval between steps:
// moved during a step, the clock would lengthen it (the world measures its steps on the clock).
// The thread's own end-of-step event counts the steps, and the clock's sleepers are read in
// one look: a step is done when the count has grown and the thread is the clock's one sleeper,
// on a deadline at least 20 ms ahead (its timed tries for the world's monitor wait 5 ms).
struct TDemo {
  rtl::TFakeClockScope Clock;
  std::atomic<int> Steps{0};  // steps the world has finished
  // Runs on the test's thread at each look while the driver waits for a step to end.
  std::function<void()> WhileWaitingForStep;
  rtl::TOwned<TForm1> Form;
  rtl::Int64 Start = 0;  // clock time (ns) of the last press
  bool Stalled = false;  // a step did not end: the runs stop

  explicit TDemo(bool AFrames = false) {
    Form.reset(rtl::Create<TForm1>(nullptr));
    Form->NorvalePhysicsSystem1->SetOnEndStep([this](rtl::TObject*) { Steps.fetch_add(1); });
    if (!AFrames) {
      Form->NorvaleViewport1->SetUseFixedFrameRate(false);
      // The frame timer, started as the form streamed in, may still be in its wait; once it has
      // left, the only deadlines on the clock are the world's.
      EXPECT_TRUE(PumpUntil([&] { return Clock->Sleepers() == 0; })) << "the frame timer still sleeps on the clock";
    }
  }
  ~TDemo() {
    if (Form && Form->NorvalePhysicsSystem1) Form->NorvalePhysicsSystem1->SetActive(false);
  }
  TForm1* operator->() { return Form.get(); }

  static void Pump() {
    for (int i = 0; i < 8; ++i) rtl::CheckSynchronize(0);
  }
  // Runs the main thread's queue (which the world's thread may wait on) until APredicate holds;
  // false after a minute of real time.
  template <class F>
  bool PumpUntil(F&& APredicate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!APredicate()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      rtl::CheckSynchronize(0);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }
  // Waits until the world has finished AStep steps and its thread sleeps out its interval from
  // ANow (the clock's time).
  bool WaitForStep(int AStep, rtl::Int64 ANow) {
    const bool done = PumpUntil([&] {
      if (Steps.load() < AStep) {
        if (WhileWaitingForStep) WhileWaitingForStep();
        return false;
      }
      const rtl::TFakeClock::TSleepState state = Clock->SleepState();
      return state.Sleepers == 1 && state.NextDeadline >= ANow + 20 * rtl::NanosecondsPerMillisecond;
    });
    if (!done) {
      ADD_FAILURE() << "step " << AStep << " does not end, or the simulation thread does not sleep out its interval"
                    << " (steps " << Steps.load() << ", sleepers " << Clock->Sleepers() << ")";
      Stalled = true;
    }
    return done;
  }
  // Clicks START; when that activated the world, waits until its thread has made its first
  // step (0 s) and sleeps. When it released the world, waits until the thread has paused:
  // pressed again before it saw the pause, the thread would sleep out the old interval rather
  // than step at once.
  void Click() {
    const int steps = Steps.load();
    Form->Button1->Click();
    if (Form->NorvalePhysicsSystem1->Active()) {
      Start = Clock->Nanoseconds();
      WaitForStep(steps + 1, Start);
    } else if (const auto* thread = Form->NorvalePhysicsSystem1->Engine()->Thread();
               thread && !PumpUntil([&] { return thread->Paused(); })) {
      ADD_FAILURE() << "the simulation thread does not pause";
      Stalled = true;
    }
    Pump();
  }
  // Moves the clock to the next deadline of the simulation thread or of a framework timer; a
  // due step runs (and the thread sleeps again) before due timers, and the poses reach the
  // objects. Returns what ran: 1 a step, 2 a tick of the demo's timer, 3 both.
  int Advance() {
    if (Stalled) return 0;
    // Between steps the world's thread is the clock's one sleeper.
    const rtl::Int64 step = Clock->NextDeadline();
    const rtl::Int64 tick = fmx::TPlatformTimerService::Default().NextDeadline();
    const rtl::Int64 next = std::min(step, tick);
    if (next == rtl::NoDeadline) return 0;
    const int steps = Steps.load();
    Clock->AdvanceTo(next);
    int ran = 0;
    if (step <= next) {
      if (!WaitForStep(steps + 1, next)) return 0;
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
    while (Elapsed() < ASeconds && !Stalled) {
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
