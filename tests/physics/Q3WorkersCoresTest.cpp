// The world's workers and the cores: the pool takes as many workers as the processors the
// creating thread may run on (its CPU set, as under taskset or in a container), not the
// machine's; a waiting worker soon sleeps instead of spinning on a core that another thread
// could use, in a busy stretch, in a rest and after a call alike.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Norvale.Physics.Q3.Workers.h"
#include "rtl/Threads.h"
#include "threads/ThreadTestSupport.h"

namespace {

using namespace Norvale;

TEST(Q3WorkersCoresTest, WorkersFollowTheCpuSetOfTheCreatingThread) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  ASSERT_FALSE(cpus.empty());
  // Processors in the set -> workers besides the calling thread.
  const struct {
    size_t Cpus;
    size_t Workers;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {8, 7}};
  for (const auto& c : cases) {
    if (c.Cpus > cpus.size()) continue;
    SCOPED_TRACE(::testing::Message() << c.Cpus << " processors");
    // On a thread of its own: the test's thread keeps its set.
    int counted = -1;
    size_t workers = 99, started = 99;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < c.Cpus; ++i) CPU_SET(cpus[i], &set);
      if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
      counted = rtl::TThread::ProcessorCount();
      TQ3Workers pool;
      workers = pool.WorkerCount();
      std::atomic<size_t> done{0};
      pool.For(4096, 16, [&](size_t ABegin, size_t AEnd, size_t) { done += AEnd - ABegin; });
      started = done.load() == 4096 ? pool.WorkerCount() : 99;
    }).join();
    EXPECT_EQ(counted, int(c.Cpus));
    EXPECT_EQ(workers, c.Workers);
    EXPECT_EQ(started, c.Workers);
  }
}

TEST(Q3WorkersCoresTest, WaitingWorkersSleepInsteadOfSpinning) {
  TQ3Workers workers;
  if (workers.WorkerCount() == 0) GTEST_SKIP() << "one processor: no workers";
  std::atomic<size_t> done{0};
  const auto call = [&] {
    workers.For(4096, 16, [&](size_t ABegin, size_t AEnd, size_t) { done += AEnd - ABegin; });
  };
  call();  // starts them
  EXPECT_EQ(workers.Calls(), 1u);
  enum class EWait { AfterCalls, BusyStretch, Resting };
  for (const EWait wait : {EWait::AfterCalls, EWait::BusyStretch, EWait::Resting}) {
    SCOPED_TRACE(wait == EWait::AfterCalls ? "after calls" : wait == EWait::BusyStretch ? "busy" : "resting");
    if (wait != EWait::AfterCalls) workers.BeginBusy();
    if (wait == EWait::Resting) workers.Rest();
    // After every call each worker spins a bounded while and then sleeps: a worker that kept
    // spinning would never be counted asleep. How long the spinning takes is the benchmark's
    // (bench/physics_step); how soon a busy machine lets the workers get there is not checked.
    for (int round = 0; round < 10; ++round) {
      call();
      if (wait == EWait::Resting) workers.Rest();
      EXPECT_TRUE(nvtest::WaitReal([&] { return workers.SleepingWorkers() == workers.WorkerCount(); }, 60000))
          << "round " << round << ": " << workers.SleepingWorkers() << " of " << workers.WorkerCount()
          << " workers asleep";
    }
    workers.EndBusy();
  }
  EXPECT_EQ(workers.Calls(), 31u);
  EXPECT_EQ(done.load(), 4096u * 31);
}

}  // namespace
