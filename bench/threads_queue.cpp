// The main-thread queue: throughput of TThread::Queue (the physics write-back queues one
// procedure per moving body per step) and the round trip of TThread::Synchronize (the
// frame timer and the leveling threads wait for the main thread on every call).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtl/Threads.h"

using namespace rtl;

namespace {

// range(0) procedures queued per iteration by range(1) threads; this (the main) thread
// runs them.
void BM_QueueThroughput(benchmark::State& AState) {
  const int batch = static_cast<int>(AState.range(0));
  const int producers = static_cast<int>(AState.range(1));
  long ran = 0;
  for (auto _ : AState) {
    const long target = ran + static_cast<long>(batch) * producers;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&ran, batch] {
        for (int i = 0; i < batch; ++i) TThread::Queue(nullptr, [&ran] { ++ran; });
      });
    while (ran < target) CheckSynchronize(1);
    for (auto& t : threads) t.join();
  }
  AState.SetItemsProcessed(AState.iterations() * batch * producers);
}
BENCHMARK(BM_QueueThroughput)->Args({1024, 1})->Args({1024, 4})->Args({16384, 1})->UseRealTime();

// One Synchronize of an empty procedure from this thread while another thread serves the
// queue as the main thread.
void BM_SynchronizeRoundTrip(benchmark::State& AState) {
  const std::thread::id realMain = MainThreadID();
  std::atomic<bool> stop{false}, pumping{false};
  std::thread pump([&] {
    SetMainThreadId();
    pumping = true;
    while (!stop) CheckSynchronize(100);
  });
  while (!pumping) std::this_thread::yield();
  for (auto _ : AState) TThread::Synchronize(nullptr, [] {});
  stop = true;
  WakeMainThread();
  pump.join();
  SetMainThreadId(realMain);
  AState.SetItemsProcessed(AState.iterations());
}
BENCHMARK(BM_SynchronizeRoundTrip)->UseRealTime();

}  // namespace
