/*
 * Checks a frame timer whose thread sleeps on a fake clock and hands each tick to the main thread,
 * either waiting in Synchronize or queued without waiting. Drive plays both sides: it runs waiting
 * ticks on the main thread and moves the clock only while the timer thread sleeps, so tick times
 * come out as exact milliseconds. Handlers advance the clock themselves to stand for a frame's own
 * work. Freeing the timer must stop and join its thread, and some tests guard that with a
 * watchdog.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Norvale.Utils.Timer.h"
#include "ThreadTestSupport.h"
#include "rtl/Threads.h"

using namespace rtl;
using Norvale::TNorvaleTimer;
using Norvale::TNorvaleTimerMode;
using nvtest::TWatchdog;
using nvtest::WaitReal;

namespace {

class FrameTimerTest : public nvtest::ThreadTest {
 protected:
  // Plays the main thread against the timer thread on the fake clock until AEndMs: when
  // the thread waits in Synchronize the tick runs; when it sleeps the clock jumps to its
  // deadline. With APump false queued ticks stay queued.
  void Drive(TFakeClock& AClock, Int64 AEndMs, bool APump = true) {
    const Int64 end = AEndMs * NanosecondsPerMillisecond;
    while (AClock.Nanoseconds() < end) {
      // The clock may move only once the timer thread is parked, either asleep on the clock or,
      // when pumping, waiting for a tick to run; moving it earlier would make tick times depend on
      // thread timing.
      ASSERT_TRUE(WaitReal([&] { return AClock.Sleepers() > 0 || (APump && PendingSynchronizeCount() > 0); }))
          << "the timer thread neither sleeps nor waits";
      // A tick that ran may itself have advanced the clock, so the loop checks again before moving
      // it; CheckSynchronize returns true only when it ran something.
      if (APump && CheckSynchronize()) continue;
      // Capped at end, so the clock never passes the bound even when the next deadline lies beyond
      // it.
      AClock.AdvanceTo(std::min(AClock.NextDeadline(), end));
    }
  }
};

TEST_F(FrameTimerTest, StartsSuspendedWithItsDefaults) {
  auto timer = CreateOwned<TNorvaleTimer>();
  EXPECT_FALSE(timer->Active());
  EXPECT_FALSE(timer->Started());
  EXPECT_EQ(timer->Interval(), 1000);
  EXPECT_EQ(timer->Mode(), TNorvaleTimerMode::Synchronized);
  EXPECT_EQ(timer->Priority(), tpHigher);
  EXPECT_EQ(timer->FPS(), 0.0f);
  EXPECT_EQ(timer->ClassName(), "TNorvaleTimer");
  EXPECT_EQ(timer->UnitName(), "Norvale.Utils.Timer");
}

// Interval 16: a short tick leaves the interval as the period, a long one sets the period.
TEST_F(FrameTimerTest, SynchronizedTicksRunAtTheLongerOfIntervalAndTickTime) {
  // With interval 16, a 5 ms handler ticks at 16, 32, ..., and 16 × 62 = 992 is the last tick by
  // 1000 ms; a 40 ms handler ticks at 16, 56, 96, ..., and 16 + 40 × 24 = 976 is the last, 25
  // ticks.
  struct TCase {
    int HandlerMs;
    int TicksInFirstSecond;
    int Period;
    float MinFPS, MaxFPS;
  } cases[] = {{5, 62, 16, 62.0f, 62.0f}, {40, 25, 40, 24.5f, 25.0f}};
  for (const TCase& c : cases) {
    TFakeClockScope clock;
    const Int64 start = clock->Milliseconds();
    std::vector<Int64> ticks;     // ms after start
    std::vector<float> fpsSeen;   // FPS as read in each tick
    auto timer = CreateOwned<TNorvaleTimer>();
    TNorvaleTimer* self = timer.get();
    timer->SetInterval(16);
    timer->SetOnTimer([&](TObject* ASender) {
      EXPECT_EQ(ASender, self);
      EXPECT_TRUE(IsMainThread());
      ticks.push_back(clock->Milliseconds() - start);
      fpsSeen.push_back(self->FPS());
      clock->Advance(c.HandlerMs);  // the frame's own time
    });
    timer->SetActive(true);
    EXPECT_TRUE(timer->Active());
    Drive(*clock, start + 2000);

    const auto inFirstSecond = std::count_if(ticks.begin(), ticks.end(), [](Int64 t) { return t <= 1000; });
    EXPECT_EQ(inFirstSecond, c.TicksInFirstSecond) << "handler " << c.HandlerMs << " ms";
    ASSERT_GE(ticks.size(), 2u);
    // The first tick comes one interval after activation, whatever the handler's time.
    EXPECT_EQ(ticks[0], 16);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], c.Period);
    for (size_t i = 0; i < ticks.size(); ++i) {
      // FPS must read 0 through the first second; ticks between 1000 and 1100 ms go unchecked, and
      // later ones must show about the tick rate.
      if (ticks[i] < 1000) {
        EXPECT_EQ(fpsSeen[i], 0.0f) << "tick at " << ticks[i];
      } else if (ticks[i] > 1100) {
        EXPECT_TRUE(fpsSeen[i] >= c.MinFPS && fpsSeen[i] <= c.MaxFPS) << fpsSeen[i] << " at " << ticks[i];
      }
    }
    TWatchdog dog("freeing the frame timer");
    timer.reset();
  }
}

TEST_F(FrameTimerTest, EnqueuedTicksDoNotWaitForTheMainThread) {
  TFakeClockScope clock;
  const Int64 start = clock->Milliseconds();
  int handled = 0;
  auto timer = CreateOwned<TNorvaleTimer>();
  timer->SetInterval(16);
  timer->SetMode(TNorvaleTimerMode::Enqueued);
  timer->SetOnTimer([&](TObject*) { ++handled; });
  timer->SetActive(true);
  // No pumping: the ticks at 16, 32, ..., 160 ms pile up in the queue while the timer thread keeps
  // running.
  Drive(*clock, start + 160, false);
  // The tick at 160 is posted after the clock reaches the end; once the thread sleeps again that
  // post has landed, and 160 / 16 = 10 are pending.
  ASSERT_TRUE(WaitReal([&] { return clock->Sleepers() == 1; }));
  EXPECT_EQ(PendingSynchronizeCount(), 10);
  EXPECT_EQ(handled, 0);
  CheckSynchronize();
  EXPECT_EQ(handled, 10);
  timer.reset();
}

TEST_F(FrameTimerTest, IntervalChangeAndDeactivationTakeEffectOnTheNextTurn) {
  TFakeClockScope clock;
  const Int64 start = clock->Nanoseconds();
  int handled = 0;
  auto timer = CreateOwned<TNorvaleTimer>();
  timer->SetOnTimer([&](TObject*) { ++handled; });
  timer->SetActive(true);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->NextDeadline(), start + 1000 * NanosecondsPerMillisecond);

  timer->SetInterval(16);  // ends the long sleep
  // The new deadline counts from activation, not from the change: the clock has not moved, so it
  // is start + 16 ms.
  ASSERT_TRUE(WaitReal([&] { return clock->NextDeadline() == start + 16 * NanosecondsPerMillisecond; }));
  Drive(*clock, clock->Milliseconds() + 16);
  // Drive may already have run the tick, so either state is accepted before pumping.
  ASSERT_TRUE(WaitReal([&] { return PendingSynchronizeCount() == 1 || handled == 1; }));
  nvtest::PumpUntil([&] { return handled == 1; });
  EXPECT_EQ(handled, 1);

  timer->SetActive(false);
  ASSERT_TRUE(WaitReal([&] { return timer->Paused(); }));
  EXPECT_FALSE(timer->Active());
  // While paused the thread is not on the clock, so a 500 ms jump brings no tick.
  clock->Advance(500);
  EXPECT_EQ(clock->Sleepers(), 0);
  EXPECT_EQ(PendingSynchronizeCount(), 0);
  EXPECT_EQ(handled, 1);

  timer->SetActive(true);  // overdue: ticks at once
  ASSERT_TRUE(nvtest::PumpUntil([&] { return handled == 2; }));
  timer.reset();
}

TEST_F(FrameTimerTest, IntervalZeroTicksOnEveryTurn) {
  TFakeClockScope clock;
  int handled = 0;
  auto timer = CreateOwned<TNorvaleTimer>();
  timer->SetInterval(0);
  timer->SetOnTimer([&](TObject*) { ++handled; });
  timer->SetActive(true);
  ASSERT_TRUE(nvtest::PumpUntil([&] { return handled >= 5; }));  // the clock stands still
  // Interval 0 never sleeps on the clock, so ticks keep coming while time stands still.
  EXPECT_EQ(clock->Sleepers(), 0);
  timer.reset();
}

TEST_F(FrameTimerTest, FreeingTheTimerWhileATickWaitsInSynchronizeReturns) {
  TFakeClockScope clock;
  int handled = 0;
  auto timer = CreateOwned<TNorvaleTimer>();
  timer->SetInterval(16);
  timer->SetOnTimer([&](TObject*) { ++handled; });
  timer->SetActive(true);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->AdvanceToNextDeadline();
  ASSERT_TRUE(WaitReal([] { return PendingSynchronizeCount() == 1; }));  // the tick waits for us
  {
    TWatchdog dog("freeing the frame timer during a tick");
    // Freeing on the main thread must serve the tick waiting in Synchronize while joining the
    // thread, or each would wait on the other.
    timer.reset();
  }
  EXPECT_EQ(handled, 1);  // the waiting tick ran while the thread was joined
}

}  // namespace
