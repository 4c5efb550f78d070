/*
 * Tests the clock the runtime reads time from: the system clock installed by default, and a fake
 * clock that TFakeClockScope installs for its scope. The fake clock moves only when a test
 * advances it, drives TickCount and TStopwatch, and holds each sleeper until its deadline is
 * reached.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ThreadTestSupport.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

using namespace rtl;
using nvtest::TWatchdog;
using nvtest::WaitReal;

namespace {

class ClockTest : public nvtest::ThreadTest {};

TEST_F(ClockTest, SystemClockIsInstalledAndMonotonic) {
  EXPECT_TRUE(Is<TSystemClock>(&Clock()));
  Int64 a = ClockNow();
  Int64 b = ClockNow();
  EXPECT_LE(a, b);
  EXPECT_GT(TThread::GetTickCount(), 0);
}

TEST_F(ClockTest, FakeClockDrivesTickCountAndStopwatch) {
  // The clock starts at 5000, and 250 + 100 + 1.5 ms later reads 5351.5 ms, which TickCount gives
  // as 5351.
  TFakeClockScope clock(5000);
  EXPECT_EQ(TickCount(), 5000);
  EXPECT_EQ(TThread::GetTickCount64(), 5000);

  TStopwatch watch = TStopwatch::StartNew();
  clock->Advance(250);
  EXPECT_EQ(watch.ElapsedMilliseconds(), 250);
  watch.Stop();
  clock->Advance(100);  // stopped: not counted
  EXPECT_EQ(watch.ElapsedMilliseconds(), 250);
  watch.Start();
  clock->AdvanceNanoseconds(1500000);
  EXPECT_EQ(watch.ElapsedMilliseconds(), 251);  // whole milliseconds, rounded down
  // Ticks count nanoseconds here: 251.5 ms is 251500000.
  EXPECT_EQ(watch.ElapsedTicks(), 251500000);
  watch.Restart();
  EXPECT_EQ(watch.ElapsedTicks(), 0);
  EXPECT_TRUE(watch.IsRunning());
  watch.Reset();
  EXPECT_FALSE(watch.IsRunning());
  EXPECT_EQ(TickCount(), 5351);
}

TEST_F(ClockTest, FakeClockRefusesToGoBack) {
  TFakeClockScope clock;
  EXPECT_THROW(clock->Advance(-1), EArgumentOutOfRangeException);
  EXPECT_THROW(clock->AdvanceTo(clock->Nanoseconds() - 1), EArgumentOutOfRangeException);
  // A step so large that the time would wrap round is refused too, and the clock stays.
  const Int64 before = clock->Nanoseconds();
  // Adding NoDeadline to the current time would overflow, so the step is refused.
  EXPECT_THROW(clock->AdvanceNanoseconds(NoDeadline), EArgumentOutOfRangeException);
  EXPECT_EQ(clock->Nanoseconds(), before);
}

TEST_F(ClockTest, SleepEndsOnlyWhenTheFakeClockReachesTheDeadline) {
  TFakeClockScope clock;
  const Int64 start = clock->Nanoseconds();
  auto sleeper = std::async(std::launch::async, [] { rtl::Sleep(100); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->NextDeadline(), start + 100 * NanosecondsPerMillisecond);

  clock->Advance(99);
  EXPECT_EQ(clock->Sleepers(), 1);  // not due: still asleep, whatever real time does
  const TFakeClock::TSleepState state = clock->SleepState();
  EXPECT_EQ(state.Sleepers, 1);
  EXPECT_EQ(state.NextDeadline, start + 100 * NanosecondsPerMillisecond);
  // Twenty real milliseconds pass without the sleeper returning, which shows real time does not
  // end a fake-clock sleep.
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  clock->Advance(1);
  EXPECT_EQ(clock->Sleepers(), 0);
  // With nobody asleep, NextDeadline reads NoDeadline.
  EXPECT_EQ(clock->SleepState().NextDeadline, NoDeadline);
  ASSERT_EQ(sleeper.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(clock->AdvanceToNextDeadline());  // nobody sleeps any more
}

TEST_F(ClockTest, AdvanceToNextDeadlineWakesTheEarliestSleeperFirst) {
  TFakeClockScope clock;
  const Int64 start = clock->Nanoseconds();
  auto late = std::async(std::launch::async, [] { rtl::Sleep(300); });
  auto early = std::async(std::launch::async, [] { rtl::Sleep(200); });
  ASSERT_TRUE(clock->WaitForSleepers(2));

  // Jumps straight to the earliest deadline, 200 ms, which wakes only the early sleeper.
  ASSERT_TRUE(clock->AdvanceToNextDeadline());
  EXPECT_EQ(clock->Nanoseconds(), start + 200 * NanosecondsPerMillisecond);
  ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(clock->Sleepers(), 1);

  ASSERT_TRUE(clock->AdvanceToNextDeadline());
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ClockTest, DestroyingAFakeClockEndsItsWaits) {
  std::future<TWaitResult> waiter;
  TEvent event;
  {
    TFakeClockScope clock;
    // The event wait runs under the fake clock. Removing the clock ends it as a timeout, long
    // before 60000 ms of fake time pass.
    waiter = std::async(std::launch::async, [&] { return event.WaitFor(60000); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
  }
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), TWaitResult::wrTimeout);
}

}  // namespace
