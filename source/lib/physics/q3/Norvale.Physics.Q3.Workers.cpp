#include "Norvale.Physics.Q3.Workers.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "rtl/Threads.h"

namespace Norvale {

namespace {
// A spinning thread's pause: the core runs the other threads' work meanwhile.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// A fraction of a millisecond of pauses.
constexpr int kSpinsBeforeSleep = 4096;
// How long a waiting worker spins before it sleeps: within a busy stretch (the next pass
// usually follows within this), and after a call or a rest otherwise. Bounded, and yielding
// between short runs of pauses, so that a waiting worker never keeps a core from a thread that
// has work (the stepping thread, the renderer, other programs): a spinning thread's time
// counts as the step's CPU, and on a loaded machine it is taken from the threads the step
// waits for. A call wakes sleeping workers in any case.
constexpr auto kBusySpin = std::chrono::microseconds(100);
constexpr auto kLinger = std::chrono::microseconds(20);
constexpr int kPausesBetweenYields = 64;
// The caller's pause while it waits for the workers' last ranges: it yields now and then too,
// for a worker that shares its core.
inline void Pause(int ASpin) {
  Relax();
  if (ASpin % kPausesBetweenYields == kPausesBetweenYields - 1) std::this_thread::yield();
}
}  // namespace

TQ3Workers::TQ3Workers()
    : FWorkerCount(std::min(size_t(std::max(1, rtl::TThread::ProcessorCount())) - 1, MaxWorkers)) {}

TQ3Workers::~TQ3Workers() {
  if (FThreads.empty()) return;
  EndBusy();
  FStop.store(true, std::memory_order_relaxed);
  FGeneration.fetch_add(1, std::memory_order_release);
  FGeneration.notify_all();
  for (std::thread& t : FThreads) t.join();
}

void TQ3Workers::Start() {
  FThreads.reserve(FWorkerCount);
  try {
    for (size_t i = 1; i <= FWorkerCount; ++i) {
      const int limit = ThreadStartLimit.load(std::memory_order_relaxed);
      if (limit >= 0 && FThreads.size() >= size_t(limit))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      FThreads.emplace_back([this, i] { Loop(i); });
    }
  } catch (const std::system_error&) {
    // A system out of threads: the workers started so far share the work (or the caller does
    // it alone) rather than every step failing.
  }
  FWorkerCount = FThreads.size();
}

void TQ3Workers::Run(size_t ACount, size_t AChunk, TRange ARange, void* AContext) {
  if (ACount == 0) return;
  FRange = ARange;
  FContext = AContext;
  FCount = ACount;
  FChunk = std::max<size_t>(AChunk, 1);
  FNext.store(0, std::memory_order_relaxed);
  FError = nullptr;
  // One range or no workers: nothing to hand out.
  if (FWorkerCount == 0 || ACount <= FChunk) {
    Work(0);
  } else {
    if (FThreads.empty()) Start();
    ++FCalls;
    FOpen.store(true);
    FGeneration.fetch_add(1, std::memory_order_release);
    FGeneration.notify_all();
    Work(0);
    // Every range is taken: a worker counted in from now on finds the call closed, and those
    // counted in before are waited for (their writes are seen here once they count out).
    FOpen.store(false);
    // The workers counted in are working on their last ranges: waited for by spinning (a
    // sleeping caller could be woken late), then, should one be held up, by sleeping.
    for (int spin = 0; FActive.load() != 0 && spin < kSpinsBeforeSleep; ++spin) Pause(spin);
    for (std::uint32_t a = FActive.load(); a != 0; a = FActive.load()) FActive.wait(a);
  }
  if (FError) {
    std::exception_ptr error = std::move(FError);
    FError = nullptr;
    std::rethrow_exception(error);
  }
}

void TQ3Workers::BeginBusy() {
  if (FWorkerCount == 0 || FBusy.load(std::memory_order_relaxed)) return;
  if (FThreads.empty()) Start();
  FBusy.store(true);
  Wake();
}

void TQ3Workers::EndBusy() {
  FBusy.store(false);
  FSpin.store(false);
}

void TQ3Workers::Rest() { FSpin.store(false); }

void TQ3Workers::Wake() {
  if (!FBusy.load(std::memory_order_relaxed) || FSpin.load(std::memory_order_relaxed)) return;
  FSpin.store(true);
  // A worker woken with no call open counts itself in and out again, and spins.
  FGeneration.fetch_add(1, std::memory_order_release);
  FGeneration.notify_all();
}

void TQ3Workers::Loop(size_t AThread) {
  std::uint32_t seen = 0;
  for (;;) {
    const auto unchanged = [&] {
      return FGeneration.load(std::memory_order_acquire) == seen && !FStop.load(std::memory_order_relaxed);
    };
    const auto until =
        std::chrono::steady_clock::now() + (FSpin.load(std::memory_order_relaxed) ? kBusySpin : kLinger);
    while (unchanged() && std::chrono::steady_clock::now() < until) {
      for (int k = 0; k < kPausesBetweenYields; ++k) Relax();
      std::this_thread::yield();
    }
    FSleeping.fetch_add(1, std::memory_order_relaxed);
    FGeneration.wait(seen, std::memory_order_acquire);
    FSleeping.fetch_sub(1, std::memory_order_relaxed);
    seen = FGeneration.load(std::memory_order_acquire);
    if (FStop.load(std::memory_order_relaxed)) return;
    // Once the side job is done, the calls made meanwhile are looked at again.
    if (FSide.load(std::memory_order_relaxed) == kSidePosted && TakeSideJob()) continue;
    FActive.fetch_add(1);
    if (FOpen.load()) Work(AThread);
    if (FActive.fetch_sub(1) == 1) FActive.notify_all();
  }
}

bool TQ3Workers::TakeSideJob() {
  std::uint32_t posted = kSidePosted;
  if (!FSide.compare_exchange_strong(posted, kSideTaken, std::memory_order_acquire)) return false;
  {
    std::optional<TQ3StepScope> scope;
    FSideStep.Enter(scope);
    try {
      FSideJob(FSideContext);
    } catch (...) {
      FSideError = std::current_exception();
    }
  }
  FSideOnWorkers.fetch_add(1, std::memory_order_relaxed);
  FSide.store(kSideDone, std::memory_order_release);
  FSide.notify_all();
  return true;
}

void TQ3Workers::Join() {
  std::uint32_t state = kSidePosted;
  if (FSide.compare_exchange_strong(state, kSideTaken, std::memory_order_acquire)) {
    // No worker took it: run here, where an exception simply passes on.
    FSide.store(kSideNone, std::memory_order_relaxed);
    FSideJob(FSideContext);
    return;
  }
  if (state == kSideNone) return;
  // A worker has it: waited for as a call's last ranges are.
  const auto side = [this] { return FSide.load(std::memory_order_acquire); };
  for (int spin = 0; side() != kSideDone && spin < kSpinsBeforeSleep; ++spin) Pause(spin);
  for (std::uint32_t s = side(); s != kSideDone; s = side()) FSide.wait(s, std::memory_order_acquire);
  FSide.store(kSideNone, std::memory_order_relaxed);
  if (FSideError) {
    std::exception_ptr error = std::move(FSideError);
    FSideError = nullptr;
    std::rethrow_exception(error);
  }
}

void TQ3Workers::Work(size_t AThread) {
  for (;;) {
    const size_t begin = FNext.fetch_add(FChunk, std::memory_order_relaxed);
    if (begin >= FCount) return;
    try {
      FRange(FContext, begin, std::min(begin + FChunk, FCount), AThread);
    } catch (...) {
      std::lock_guard<std::mutex> lock(FErrorLock);
      if (!FError) FError = std::current_exception();
    }
  }
}

}  // namespace Norvale
