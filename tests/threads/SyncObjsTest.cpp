/*
 * Tests the locking objects of the thread library: the per-object monitor with wait and pulse, the
 * reentrant critical section, manual and auto-reset events, the locked thread list, and background
 * tasks. Other threads are mostly played by std::async, whose futures carry results back and bound
 * waits in real time. Timed waits run on a fake clock, so a test first waits until the other
 * thread sleeps on it and then moves it by exact amounts. Each fixture inherits the shared
 * teardown, which checks that the main-thread queue is empty and the system clock is back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "rtl/Threads.h"

using namespace rtl;
using nvtest::TWatchdog;
using nvtest::WaitReal;

namespace {

class MonitorTest : public nvtest::ThreadTest {};
class SyncObjectTest : public nvtest::ThreadTest {};
class TaskTest : public nvtest::ThreadTest {};

TEST_F(MonitorTest, IsRecursiveAndOnlyItsOwnerMayExit) {
  TObject obj;
  TMonitor::Enter(&obj);
  TMonitor::Enter(&obj);
  // The lambda runs on another thread and get() waits for it, so the checks below see a
  // non-owner's view while the main thread holds the lock twice.
  auto other = std::async(std::launch::async, [&] {
    bool got = TMonitor::TryEnter(&obj);
    std::string exitError;
    try {
      TMonitor::Exit(&obj);
    } catch (const EMonitorLockException& e) {
      exitError = e.Message();
    }
    return std::make_pair(got, exitError);
  }).get();
  EXPECT_FALSE(other.first);
  EXPECT_EQ(other.second, "Object lock not owned");
  // One of two entries released: the lock is still held, as the next TryEnter from another thread
  // shows.
  TMonitor::Exit(&obj);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return TMonitor::TryEnter(&obj); }).get());  // still held once
  TMonitor::Exit(&obj);
  // Fully released now, so Exit and Pulse find no owner and throw; Pulse needs the lock held.
  EXPECT_THROW(TMonitor::Exit(&obj), EMonitorLockException);
  EXPECT_THROW(TMonitor::Pulse(&obj), EMonitorLockException);
  EXPECT_THROW(TMonitor::Enter(nullptr), EArgumentNilException);
  // Another thread can take the lock now, and gives it back so the object is left free.
  auto free = std::async(std::launch::async, [&] {
    bool got = TMonitor::TryEnter(&obj);
    if (got) TMonitor::Exit(&obj);
    return got;
  });
  EXPECT_TRUE(free.get());
}

TEST_F(MonitorTest, ExcludesOtherThreads) {
  TObject obj;
  long counter = 0;  // deliberately not atomic: the monitor guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TMonitorLock lock(&obj);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads × 2000 increments = 8000; any lost update would show as less.
  EXPECT_EQ(counter, 8000);
}

TEST_F(MonitorTest, WaitReleasesTheLockUntilPulsed) {
  TObject obj;
  std::vector<int> items;
  TWatchdog dog("monitor wait and pulse");
  auto consumer = std::async(std::launch::async, [&] {
    TMonitorLock lock(&obj);
    TMonitorLock again(&obj);  // held twice: Wait releases both and takes both back
    while (items.empty()) TMonitor::Wait(&obj);
    int item = items.front();
    // Still held twice: another thread cannot enter.
    bool otherGot = std::async(std::launch::async, [&] { return TMonitor::TryEnter(&obj); }).get();
    return std::make_pair(item, otherGot);
  });
  {
    TMonitorLock lock(&obj);
    // Pushed and pulsed under the lock, which Pulse requires.
    items.push_back(42);
    TMonitor::Pulse(&obj);
  }
  auto [item, otherGot] = consumer.get();
  EXPECT_EQ(item, 42);
  EXPECT_FALSE(otherGot);
}

TEST_F(MonitorTest, PulseAllWakesEveryWaiter) {
  TObject obj;
  bool go = false;
  std::atomic<int> waiting{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] {
      TMonitorLock lock(&obj);
      // Each waiter counts itself while holding the lock and gives it up only inside Wait, so the
      // main thread can enter below only once all three wait; PulseAll then reaches every one.
      ++waiting;
      while (!go) TMonitor::Wait(&obj);
    }));
  ASSERT_TRUE(WaitReal([&] { return waiting == 3; }));
  {
    TMonitorLock lock(&obj);
    go = true;
    TMonitor::PulseAll(&obj);
  }
  // Bounded real-time waits: a waiter left behind fails the test instead of hanging it.
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(MonitorTest, TimedWaitsRunOnTheFakeClock) {
  TFakeClockScope clock;
  TObject obj;
  auto waiter = std::async(std::launch::async, [&] {
    TMonitorLock lock(&obj);
    return TMonitor::Wait(&obj, 500);
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(499);
  // At 499 ms the wait must still run; 20 ms of real time gives it the chance to return too early.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock->Advance(1);
  EXPECT_FALSE(waiter.get());  // timed out, lock taken back and released

  TMonitor::Enter(&obj);
  // Entering with a timeout while the main thread holds the lock also sleeps on the fake clock and
  // gives up with false after 100 ms.
  auto entering = std::async(std::launch::async, [&] { return TMonitor::Enter(&obj, 100); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(100);
  EXPECT_FALSE(entering.get());
  TMonitor::Exit(&obj);
}

TEST_F(MonitorTest, SideTableDoesNotGrowWithTheObjectsLockedOverTime) {
  // 20000 objects, each locked once and freed; the table must stay below 64 × 128 = 8192 entries,
  // so it cannot keep an entry for each of them.
  for (int i = 0; i < 20000; ++i) {
    auto obj = std::make_unique<TObject>();
    TMonitorLock lock(obj.get());
  }
  EXPECT_LT(TMonitor::TableSize(), 64 * 128);
}

TEST_F(SyncObjectTest, CriticalSectionIsReentrantAndExcludes) {
  TCriticalSection section;
  section.Enter();
  section.Enter();
  // Held twice by the main thread, so another thread cannot get in.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return section.TryEnter(); }).get());
  section.Leave();
  section.Leave();
  auto other = std::async(std::launch::async, [&] {
    bool got = section.TryEnter();
    if (got) section.Leave();
    return got;
  });
  EXPECT_TRUE(other.get());
}

TEST_F(SyncObjectTest, EventsSignalAndTimeOutOnTheClock) {
  TFakeClockScope clock;
  // A manual-reset event stays signaled after a successful wait; an auto-reset one is cleared by
  // it, so the next zero wait times out.
  struct TCase {
    bool ManualReset;
    TWaitResult SecondWait;  // after one signal and one successful wait
  } cases[] = {{true, TWaitResult::wrSignaled}, {false, TWaitResult::wrTimeout}};
  for (const TCase& c : cases) {
    TEvent event(c.ManualReset, false);
    // A zero timeout returns at once without sleeping on the clock.
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
    auto waiter = std::async(std::launch::async, [&] { return event.WaitFor(1000); });
    // Signal only once the waiter sleeps on the clock, so the test covers waking a waiter rather
    // than finding the event already set.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    event.SetEvent();
    EXPECT_EQ(waiter.get(), TWaitResult::wrSignaled);
    EXPECT_EQ(event.WaitFor(0), c.SecondWait);
    // Both kinds start the timed part unsignaled.
    event.ResetEvent();

    auto timed = std::async(std::launch::async, [&] { return event.WaitFor(1000); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(1000);
    EXPECT_EQ(timed.get(), TWaitResult::wrTimeout);
  }
}

TEST_F(SyncObjectTest, ThreadListFollowsDuplicatesAndLocks) {
  TThreadList<int> list;
  list.Add(1);
  list.Add(1);  // ignored by default
  list.Add(2);
  {
    TThreadListLock lock(list);
    EXPECT_EQ(lock.List().Count(), 2);
  }
  list.SetDuplicates(TDuplicates::dupError);
  // Under dupError a duplicate raises EListError.
  EXPECT_THROW(list.Add(2), EListError);
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add(2);
  list.Remove(1);
  TList<int>& items = list.LockList();
  // dupAccept kept the second 2, and Remove took the only 1.
  EXPECT_EQ(items.ToArray(), (std::vector<int>{2, 2}));
  list.UnlockList();

  struct TItem : TObject {
    std::atomic<int>* Freed;
    explicit TItem(std::atomic<int>* AFreed) : Freed(AFreed) {}
    ~TItem() override { ++*Freed; }
  };
  std::atomic<int> freed{0};
  {
    // Holding a TObjectList, the list frees an item on Remove and the rest on destruction: one
    // freed, then two.
    TThreadList<TItem*, TObjectList<TItem>> owning;
    TItem* first = new TItem(&freed);
    owning.Add(first);
    owning.Add(new TItem(&freed));
    owning.Remove(first);
    EXPECT_EQ(freed, 1);
  }
  EXPECT_EQ(freed, 2);
}

TEST_F(SyncObjectTest, ThreadListAddWaitsForTheLockHolder) {
  TThreadList<int> list;
  TList<int>& items = list.LockList();
  auto adder = std::async(std::launch::async, [&] { list.Add(5); });
  // Add blocks while the main thread holds the list; 20 ms of real time shows it has not got
  // through.
  EXPECT_EQ(adder.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(items.Count(), 0);
  list.UnlockList();
  adder.get();
  EXPECT_TRUE(list.LockList().Contains(5));
  list.UnlockList();
}

TEST_F(TaskTest, RunsInTheBackgroundAndReportsItsEnd) {
  std::atomic<bool> onOtherThread{false};
  ITask task = TTask::Run([&] { onOtherThread = !IsMainThread(); });
  EXPECT_TRUE(task->Wait(10000));
  EXPECT_EQ(task->Status(), TTaskStatus::Completed);
  EXPECT_TRUE(onOtherThread);

  ITask failing = TTask::Run([] { throw EInvalidOperation("task failed"); });
  // An exception in the procedure is rethrown by Wait and leaves status Exception.
  EXPECT_THROW(failing->Wait(10000), EInvalidOperation);
  EXPECT_EQ(failing->Status(), TTaskStatus::Exception);
}

TEST_F(TaskTest, WaitsAndSleepsRunOnTheFakeClock) {
  TFakeClockScope clock;
  std::atomic<bool> calledBack{false};
  // A task that waits, then calls back on the main thread.
  ITask task = TTask::Run([&] {
    TThread::Sleep(1000);
    TThread::Queue(nullptr, [&] { calledBack = true; });
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto waiter = std::async(std::launch::async, [&] { return task->Wait(10); });
  // Two sleepers: the task's 1000 ms sleep and the waiter's 10 ms wait both sit on the fake clock.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  clock->Advance(10);
  EXPECT_FALSE(waiter.get());  // timed out on the clock
  // Together 1000 ms: the task wakes, queues its callback and ends.
  clock->Advance(990);
  EXPECT_TRUE(task->Wait());
  // Queued from the task's thread, the callback runs only when the main thread pumps.
  EXPECT_FALSE(calledBack);
  CheckSynchronize();
  EXPECT_TRUE(calledBack);
}

TEST_F(TaskTest, CancelIsSeenByTheProcedure) {
  TEvent started, canceled;
  ITask task = TTask::Run([&] {
    started.SetEvent();
    canceled.WaitFor();
    TTask::CheckCanceled();
  });
  ASSERT_EQ(started.WaitFor(10000), TWaitResult::wrSignaled);
  // Cancel comes before the procedure is released, so CheckCanceled sees it and throws
  // EOperationCancelled, which Wait rethrows.
  task->Cancel();
  canceled.SetEvent();
  EXPECT_THROW(task->Wait(10000), EOperationCancelled);
  EXPECT_EQ(task->Status(), TTaskStatus::Canceled);
}

}  // namespace
