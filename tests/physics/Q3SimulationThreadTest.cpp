// The world on its own simulation thread: activation, thread swaps and destruction while it
// steps never deadlock, and a failing step is logged without ending the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

#include "Q3WorldSupport.h"
#include "rtl/Log.h"
#include "threads/ThreadTestSupport.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

// Generous: sanitizer builds step slowly.
constexpr int kWaitMs = 20000;

TQ3SimulationThread* NewThread(TQ3Scene* AScene) {
  auto* t = rtl::Create<TQ3SimulationThread>(AScene);
  t->SetInterval(0);
  return t;
}

void Populate(TWorld& AWorld) {
  TQ3Body* g = AWorld.Body({0, 1, 0}, eStaticBody);
  TWorld::Box(g, {20, 1, 20});
  for (int i = 0; i < 5; ++i) TWorld::Box(AWorld.Body({0, -1.1f * float(i), 0}), {1, 1, 1});
}

TEST(Q3SimulationThreadTest, ThreadStepsWhileActive) {
  nvtest::TWatchdog watchdog("ThreadStepsWhileActive", 60);
  TWorld w;
  Populate(w);
  TQ3Scene* s = w.Scene();
  s->SetThread(NewThread(s));
  EXPECT_FALSE(s->Active());
  std::atomic<int> steps{0};
  s->OnEndStep = [&](rtl::TObject*) { ++steps; };
  s->SetActive(true);
  EXPECT_TRUE(s->Active());
  EXPECT_TRUE(nvtest::WaitReal([&] { return steps.load() >= 3; }, kWaitMs));
  s->SetActive(false);
  EXPECT_FALSE(s->Active());
  s->SetThread(nullptr);
  EXPECT_FALSE(s->IsThreaded());
}

TEST(Q3SimulationThreadTest, ToggleAndSwapWhileSteppingNeverDeadlocks) {
  nvtest::TWatchdog watchdog("ToggleAndSwapWhileSteppingNeverDeadlocks", 120);
  TWorld w;
  Populate(w);
  TQ3Scene* s = w.Scene();
  std::atomic<int> steps{0};
  s->OnEndStep = [&](rtl::TObject*) { ++steps; };
  s->SetThread(NewThread(s));
  for (int i = 0; i < 500; ++i) {
    s->SetActive(true);
    if (i % 50 == 0) {
      ASSERT_TRUE(nvtest::WaitReal([&] { return steps.load() > i / 50; }, kWaitMs));
    }
    if (i % 3 == 0) {
      s->SetActive(false);
      s->SetActive(true);
    }
    if (i % 2 == 0) {
      // The caller holding the world's monitor, as the physics component does.
      rtl::TMonitorLock lock(s);
      s->SetThread(NewThread(s));
    } else {
      s->SetThread(NewThread(s));
    }
    EXPECT_FALSE(s->Active());
  }
  EXPECT_GT(steps.load(), 0);
}

// The main thread reads poses and velocities (as a renderer does) and changes properties and
// velocities (as gameplay does) while the world steps on its thread; under ThreadSanitizer
// this reports nothing, and the poses read stay finite.
TEST(Q3SimulationThreadTest, MainThreadReadsAndWritesBodiesWhileTheWorldSteps) {
  nvtest::TWatchdog watchdog("MainThreadReadsAndWritesBodiesWhileTheWorldSteps", 60);
  TWorld w;
  Populate(w);
  TQ3Scene* s = w.Scene();
  std::vector<TQ3Body*> bodies;
  for (TQ3Body* b = s->FirstBody(); b; b = b->GetNextBody()) bodies.push_back(b);
  ASSERT_FALSE(bodies.empty());
  std::atomic<int> steps{0};
  s->OnEndStep = [&](rtl::TObject*) { ++steps; };
  s->SetThread(NewThread(s));
  s->SetActive(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; steps.load() < 30 && std::chrono::steady_clock::now() < deadline; ++i) {
    for (TQ3Body* b : bodies) {
      const TQ3Transform tx = b->GetTransform();
      const TPoint3D v = b->LinearVelocity() + b->AngularVelocity();
      ASSERT_TRUE(std::isfinite(tx.Position.X + tx.Position.Y + tx.Position.Z + v.X + v.Y + v.Z));
      (void)b->IsAwake();
      (void)b->Quaternion();
      if (b->HasFlag(eStatic)) continue;
      b->SetLinearDamping(0.5f + 0.01f * float(i % 3));
      b->SetGravityScale(1);
      if (i % 7 == 0) b->ApplyLinearImpulse({0, -0.01f, 0});
    }
    std::this_thread::yield();
  }
  EXPECT_GE(steps.load(), 30);
  s->SetActive(false);
  s->SetThread(nullptr);
}

// The main thread replaces bodies (their colliders go into the broad phase the step reads, and
// their pairs take and free places in the contact manager), moves their colliders, and wakes
// and puts them to sleep while the world steps on its thread.
TEST(Q3SimulationThreadTest, MainThreadAddsRemovesWakesAndSleepsBodiesWhileTheWorldSteps) {
  nvtest::TWatchdog watchdog("MainThreadAddsRemovesWakesAndSleepsBodiesWhileTheWorldSteps", 120);
  TWorld w;
  TQ3Scene* s = w.Scene();
  TWorld::Box(w.Body({0, 1, 0}, eStaticBody), {20, 1, 20});
  auto box = [&](int i) {
    TQ3Body* b = w.Body({0.3f * float(i % 3), -1.05f * float(i % 4), 0.2f * float(i % 2)});
    TWorld::Box(b, {1, 1, 1});
    return b;
  };
  std::vector<TQ3Body*> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back(box(i));
  std::atomic<int> steps{0};
  s->OnEndStep = [&](rtl::TObject*) { ++steps; };
  s->SetThread(NewThread(s));
  s->SetActive(true);
  const auto awake = Q3State(eAwake);
  const TQ3Mat3 identity = TQ3Mat3::Create(1, 0, 0, 0, 1, 0, 0, 0, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; steps.load() < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
    TQ3Body*& b = bodies[size_t(i) % bodies.size()];
    switch (i % 6) {
      case 0: b->SetToSleep(true); break;
      case 1: b->SetToAwake(); break;
      case 2: b->RemoveFlag(awake); break;
      case 3: b->SetFlags(TQ3BodyStates(b->Flags() | awake)); break;
      case 4: b->SetTransform(TPoint3D{}, identity); break;
      default:
        s->RemoveBody(b);
        b = box(i);
        break;
    }
    std::this_thread::yield();
  }
  EXPECT_GE(steps.load(), 100);
  s->SetActive(false);
  s->SetThread(nullptr);
}

TEST(Q3SimulationThreadTest, DestroyingAnActiveWorldJoinsItsThread) {
  nvtest::TWatchdog watchdog("DestroyingAnActiveWorldJoinsItsThread", 60);
  for (int i = 0; i < 20; ++i) {
    auto w = std::make_unique<TWorld>();
    Populate(*w);
    std::atomic<int> steps{0};
    w->Scene()->OnEndStep = [&](rtl::TObject*) { ++steps; };
    w->Scene()->SetThread(NewThread(w->Scene()));
    w->Scene()->SetActive(true);
    if (i % 2 == 0) {
      ASSERT_TRUE(nvtest::WaitReal([&] { return steps.load() > 0; }, kWaitMs));
    }
    w.reset();
  }
}

TEST(Q3SimulationThreadTest, FailingStepIsLoggedAndTheLoopGoesOn) {
  nvtest::TWatchdog watchdog("FailingStepIsLoggedAndTheLoopGoesOn", 60);
  rtl::TLogCapture log;
  TWorld w;
  Populate(w);
  TQ3Scene* s = w.Scene();
  std::atomic<int> begun{0};
  s->OnBeginStep = [&](rtl::TObject*) {
    if (begun.fetch_add(1) == 0) throw rtl::Exception("step failed on purpose");
  };
  s->SetThread(NewThread(s));
  s->SetActive(true);
  EXPECT_TRUE(nvtest::WaitReal([&] { return begun.load() >= 3; }, kWaitMs));
  s->SetThread(nullptr);
  EXPECT_TRUE(log.Contains("<ERROR> step failed on purpose"));
}

TEST(Q3SimulationThreadTest, DirectStepRaisesAndReleasesTheLock) {
  TWorld w;
  TQ3Scene* s = w.Scene();
  s->OnBeginStep = [](rtl::TObject*) { throw rtl::Exception("boom"); };
  s->SetActive(true);
  EXPECT_THROW(s->Step(), rtl::Exception);
  // The lock is free again: another thread can take it.
  std::atomic<bool> got{false};
  std::thread other([&] {
    got = rtl::TMonitor::Enter(s, 2000);
    if (got) rtl::TMonitor::Exit(s);
  });
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
