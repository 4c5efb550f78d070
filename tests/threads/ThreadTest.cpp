/*
 * Tests the thread class and the main-thread queue: Synchronize, Queue and ForceQueue,
 * CheckSynchronize, removal of queued procedures, cooperative suspend, suspended creation, fatal
 * exceptions, OnTerminate and self-freeing threads. TProcThread turns a procedure into Execute and
 * hands it the thread, and RunThread wraps one in an owner, so resetting the owner frees the
 * thread. The main thread serves waiting procedures through CheckSynchronize, PumpUntil or
 * WaitFor; sleeps run on a fake clock where a test needs exact timing. Watchdogs bound the steps
 * that could hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ThreadTestSupport.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

using namespace rtl;
using nvtest::PumpUntil;
using nvtest::TWatchdog;
using nvtest::WaitReal;

namespace {

class ThreadTest : public nvtest::ThreadTest {};

// A thread running a procedure; the procedure gets the thread.
class TProcThread : public TThread {
  NV_CLASS(TProcThread, TThread)
 public:
  TProcThread(std::function<void(TProcThread&)> ABody, bool ACreateSuspended = false)
      : TThread(ACreateSuspended), FBody(std::move(ABody)) {}
  using TThread::SetReturnValue;

 protected:
  // The procedure gets the thread itself, so it can call Synchronize, Queue, Terminated or
  // SetReturnValue on it.
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TProcThread&)> FBody;
};
NV_IMPLEMENT_CLASS(TProcThread, "ThreadTest")

using TThreadPtr = TOwned<TProcThread>;
// The owner frees the thread when reset or destroyed; tests rely on that freeing to end the thread
// and drop its queued procedures.
TThreadPtr RunThread(std::function<void(TProcThread&)> ABody, bool ACreateSuspended = false) {
  return TThreadPtr(Create<TProcThread>(std::move(ABody), ACreateSuspended));
}

TEST_F(ThreadTest, EightThreadsSynchronizeInOrderWhileTheMainThreadPumps) {
  constexpr int threadCount = 8, callsPerThread = 200;
  std::vector<std::pair<int, int>> calls;  // touched on the main thread only
  std::vector<TThreadPtr> threads;
  for (int t = 0; t < threadCount; ++t)
    threads.push_back(RunThread([t, &calls](TProcThread& self) {
      for (int i = 0; i < callsPerThread; ++i) {
        EXPECT_FALSE(IsMainThread());
        // Each call waits until the main thread has run it, which keeps the order within one
        // thread.
        self.Synchronize([&calls, t, i] {
          EXPECT_TRUE(IsMainThread());
          calls.emplace_back(t, i);
        });
      }
    }));
  {
    TWatchdog dog("eight synchronizing threads");
    // The main thread must keep pumping, or the workers stay stuck in Synchronize.
    ASSERT_TRUE(PumpUntil([&] {
      for (auto& t : threads)
        if (!t->Finished()) return false;
      return true;
    }));
  }
  ASSERT_EQ(calls.size(), static_cast<size_t>(threadCount * callsPerThread));
  std::vector<int> next(threadCount, 0);
  // Threads may interleave, but each thread's calls must arrive as 0, 1, ..., 199.
  for (auto [t, i] : calls) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(ThreadTest, SynchronizedExceptionReachesTheCallingThread) {
  struct TCase {
    std::function<void()> Raise;
    std::string Expected;
  } cases[] = {
      {[] { throw EInvalidOperation("no way"); }, "EInvalidOperation: no way"},
      {[] { throw std::runtime_error("plain"); }, "std::runtime_error: plain"},
  };
  for (const TCase& c : cases) {
    std::string caught;
    bool afterwards = false;
    auto thread = RunThread([&](TProcThread& self) {
      try {
        // The exception thrown on the main thread is carried back and rethrown here, in the
        // worker.
        self.Synchronize(c.Raise);
      } catch (...) {
        caught = DescribeException(std::current_exception());
      }
      afterwards = true;
    });
    TWatchdog dog("synchronized exception");
    thread->WaitFor();  // runs the procedure on this (the main) thread
    EXPECT_EQ(caught, c.Expected);
    EXPECT_TRUE(afterwards);
    // Caught inside Execute, so the thread does not end with a fatal exception.
    EXPECT_EQ(thread->FatalException(), nullptr);
  }
}

TEST_F(ThreadTest, WaitForOnTheMainThreadServesAThreadWaitingInSynchronize) {
  std::atomic<bool> ran{false};
  auto thread = RunThread([&](TProcThread& self) {
    self.Synchronize([&] { ran = true; });
    self.SetReturnValue(7);
  });
  ASSERT_TRUE(WaitReal([] { return PendingSynchronizeCount() == 1; }));  // it waits for us
  TWatchdog dog("WaitFor while the thread waits in Synchronize");
  // WaitFor runs the waiting procedure, then returns the value the thread set.
  EXPECT_EQ(thread->WaitFor(), 7);
  EXPECT_TRUE(ran);
}

TEST_F(ThreadTest, OnTheMainThreadSynchronizeAndQueueRunAtOnceAndForceQueuePosts) {
  int order = 0, syncAt = 0, queueAt = 0, forcedAt = 0;
  // On the main thread Synchronize and Queue run at once, in call order, while ForceQueue only
  // posts.
  TThread::Synchronize(nullptr, [&] { syncAt = ++order; });
  TThread::Queue(nullptr, [&] { queueAt = ++order; });
  TThread::ForceQueue(nullptr, [&] { forcedAt = ++order; });
  EXPECT_EQ(syncAt, 1);
  EXPECT_EQ(queueAt, 2);
  EXPECT_EQ(forcedAt, 0);
  EXPECT_EQ(PendingSynchronizeCount(), 1);
  // CheckSynchronize returns true when it ran something and false when the queue was empty.
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(forcedAt, 3);
  EXPECT_FALSE(CheckSynchronize());
}

TEST_F(ThreadTest, CheckSynchronizeRunsOnlyWhatWasQueuedBeforeIt) {
  int runs = 0;
  // Each run posts the next from inside CheckSynchronize; a call runs only what was queued before
  // it began, so three runs take three calls.
  std::function<void()> again = [&] {
    ++runs;
    if (runs < 3) TThread::ForceQueue(nullptr, again);
  };
  TThread::ForceQueue(nullptr, again);
  for (int expected = 1; expected <= 3; ++expected) {
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(runs, expected);
  }
  EXPECT_FALSE(CheckSynchronize());
}

TEST_F(ThreadTest, QueuedExceptionPropagatesAndLeavesTheRestQueued) {
  bool second = false;
  // The first throws: CheckSynchronize passes the exception out and the second stays queued for
  // the next call.
  TThread::ForceQueue(nullptr, [] { throw EAbort("queued failure"); });
  TThread::ForceQueue(nullptr, [&] { second = true; });
  EXPECT_THROW(CheckSynchronize(), EAbort);
  EXPECT_FALSE(second);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(second);
}

TEST_F(ThreadTest, CheckSynchronizeOffTheMainThreadRaises) {
  auto result = std::async(std::launch::async, [] {
    try {
      CheckSynchronize();
    } catch (const EThread& e) {
      return e.Message();
    }
    return std::string();
  });
  EXPECT_EQ(result.get(), "CheckSynchronize called from a thread that is not the main thread");
}

TEST_F(ThreadTest, QueuedProceduresOfADestroyedObjectNeverRun) {
  struct TOwnerObject : TObject {
    // The destructor removes every procedure queued with this object as its owner.
    ~TOwnerObject() override { TThread::RemoveQueuedEvents(static_cast<const void*>(this)); }
  };
  std::vector<std::string> ran;
  auto* doomed = new TOwnerObject();
  TOwnerObject survivor;
  auto thread = RunThread([&](TProcThread&) {
    // Queued from a worker, each with an owner object; none runs until the main thread pumps.
    TThread::Queue(nullptr, [&ran] { ran.push_back("doomed 1"); }, doomed);
    TThread::Queue(nullptr, [&ran] { ran.push_back("survivor"); }, &survivor);
    TThread::Queue(nullptr, [&ran] { ran.push_back("doomed 2"); }, doomed);
  });
  ASSERT_TRUE(WaitReal([&] { return thread->Finished(); }));
  EXPECT_EQ(PendingSynchronizeCount(), 3);
  // Deleting doomed drops its two procedures; the survivor's stays.
  delete doomed;
  EXPECT_EQ(PendingSynchronizeCount(), 1);
  CheckSynchronize();
  EXPECT_EQ(ran, std::vector<std::string>{"survivor"});
}

TEST_F(ThreadTest, AFreedThreadTakesItsQueuedProceduresWithIt) {
  bool ran = false;
  auto thread = RunThread([&](TProcThread& self) { self.Queue([&] { ran = true; }); });
  ASSERT_TRUE(WaitReal([&] { return thread->Finished(); }));
  EXPECT_EQ(PendingSynchronizeCount(), 1);
  // Queued by the thread itself, the procedure goes when the thread is freed, before it can run.
  thread.reset();
  EXPECT_EQ(PendingSynchronizeCount(), 0);
  CheckSynchronize();
  EXPECT_FALSE(ran);
}

TEST_F(ThreadTest, CooperativeSuspendStopsAndResumesTheLoop) {
  TFakeClockScope clock;
  std::atomic<int> turns{0};
  auto thread = RunThread([&](TProcThread& self) {
    while (!self.Terminated()) {
      ++turns;
      // Each turn sleeps 10 ms on the fake clock, so turns advance only when the test moves it.
      TThread::Sleep(10);
    }
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(turns, 1);
  ASSERT_TRUE(clock->AdvanceToNextDeadline());
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(turns, 2);

  // Suspend does not stop the thread at once; the test waits for Paused before moving the clock.
  thread->Suspend();
  ASSERT_TRUE(WaitReal([&] { return thread->Paused(); }));
  const int pausedAt = turns;
  // 50 ms pass with no sleeper and no new turn: the stopped thread is off the clock.
  for (int i = 0; i < 5; ++i) clock->Advance(10);
  EXPECT_EQ(clock->Sleepers(), 0);
  EXPECT_EQ(turns, pausedAt);
  EXPECT_TRUE(thread->Suspended());

  // Resume lets it run one turn at once, before its next sleep.
  thread->Resume();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(turns, pausedAt + 1);
  EXPECT_FALSE(thread->Paused());
  ASSERT_TRUE(clock->AdvanceToNextDeadline());
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(turns, pausedAt + 2);
  thread.reset();  // Terminate ends the sleep: no clock move needed
}

TEST_F(ThreadTest, ExceptionEscapingExecuteIsKeptAndLogged) {
  TLogCapture log;
  // The exception leaves Execute: it is kept as FatalException and logged with the thread's class
  // name.
  auto thread = RunThread([](TProcThread&) { throw EInvalidOperation("engine stalled"); });
  thread->WaitFor();
  ASSERT_NE(thread->FatalException(), nullptr);
  EXPECT_EQ(DescribeException(thread->FatalException()), "EInvalidOperation: engine stalled");
  EXPECT_TRUE(log.Contains("<ERROR> Exception in thread TProcThread: EInvalidOperation: engine stalled")) << log.Text();
}

TEST_F(ThreadTest, SuspendedCreationStartAndResume) {
  std::atomic<int> runs{0};
  auto thread = RunThread([&](TProcThread&) { ++runs; }, true);
  EXPECT_FALSE(thread->Started());
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(thread->WaitFor(), 0);  // never started: nothing to wait for
  EXPECT_EQ(runs, 0);
  thread->Resume();  // starts a thread created suspended
  EXPECT_TRUE(thread->Started());
  EXPECT_FALSE(thread->Suspended());
  thread->WaitFor();
  EXPECT_EQ(runs, 1);
  // A thread that has already run cannot be started again.
  EXPECT_THROW(thread->Start(), EThread);

  auto never = RunThread([&](TProcThread&) { ++runs; }, true);
  never.reset();  // freeing a thread that never started runs nothing
  EXPECT_EQ(runs, 1);
}

TEST_F(ThreadTest, OnTerminateRunsOnTheMainThreadAndFreeOnTerminateFreesTheThread) {
  std::atomic<bool> freed{false};
  struct TFlaggedThread : TProcThread {
    std::atomic<bool>* Freed;
    TFlaggedThread(std::function<void(TProcThread&)> ABody, std::atomic<bool>* AFreed)
        : TProcThread(std::move(ABody), true), Freed(AFreed) {}
    ~TFlaggedThread() override { *Freed = true; }
  };
  bool onMain = false;
  TObject* sender = nullptr;
  auto* thread = Create<TFlaggedThread>([](TProcThread&) {}, &freed);
  thread->OnTerminate = [&](TObject* ASender) {
    onMain = IsMainThread();
    sender = ASender;
  };
  thread->SetFreeOnTerminate(true);
  thread->Start();
  // OnTerminate runs on the main thread, so the test pumps until the destructor sets the flag.
  ASSERT_TRUE(PumpUntil([&] { return freed.load(); }));
  EXPECT_TRUE(onMain);
  // Only the address is compared; the thread is already freed.
  EXPECT_EQ(sender, thread);
}

TEST_F(ThreadTest, AnonymousThreadRunsItsProcedureAndFreesItself) {
  std::atomic<bool> ran{false};
  // The thread object holds the procedure, so the procedure's captures go only when the
  // object is freed: the token's expiry shows the thread freed itself.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  TThread* thread = TThread::CreateAnonymousThread([&ran, token] {
    ran = true;
    EXPECT_TRUE(TThread::CurrentThread()->FreeOnTerminate());
  });
  // Now only the thread's copy of the procedure keeps the token alive.
  token.reset();
  EXPECT_FALSE(held.expired());
  thread->Start();
  EXPECT_TRUE(PumpUntil([&] { return held.expired(); })) << "the thread object was not freed";
  EXPECT_TRUE(ran);
}

TEST_F(ThreadTest, TerminateEndsASleepAtOnce) {
  TFakeClockScope clock;
  auto thread = RunThread([](TProcThread& self) {
    while (!self.Terminated()) TThread::Sleep(3600000);
  });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  TWatchdog dog("freeing a sleeping thread");
  thread.reset();  // the clock never moves
}

TEST_F(ThreadTest, CurrentThreadAndWaitingFromAnotherThread) {
  TThread* main = TThread::CurrentThread();
  // The main thread, not started by this library, gets a thread object marked external; it can
  // neither be waited for nor started.
  EXPECT_TRUE(main->ExternalThread());
  EXPECT_EQ(main->ThreadID(), std::this_thread::get_id());
  EXPECT_EQ(TThread::CurrentThread(), main);
  EXPECT_THROW(main->WaitFor(), EThread);
  EXPECT_THROW(main->Start(), EThread);

  TThread* seen = nullptr;
  auto worker = RunThread([&](TProcThread&) { seen = TThread::CurrentThread(); });
  // WaitFor also works from a thread other than the main one.
  auto waiter = std::async(std::launch::async, [&] { return worker->WaitFor(); });
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen, worker.get());

  // A thread that waits for itself gets EThread.
  auto self = RunThread([](TProcThread& t) { EXPECT_THROW(t.WaitFor(), EThread); });
  self->WaitFor();
}

}  // namespace
