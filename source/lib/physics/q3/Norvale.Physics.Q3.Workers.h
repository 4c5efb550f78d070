// TQ3Workers: a world's small pool of worker threads for the parts of its step that split into
// independent pieces (the narrow phase of many pairs, the passes over a large island). The
// thread calling For works too; the workers are started on the first For and sleep between
// calls (after spinning a moment, a little longer while the pool is busy); the pool's
// destructor joins them. A process that may run on one processor only gets no workers, and
// For then runs everything on the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Norvale.Physics.Q3.Types.h"

namespace Norvale {

class TQ3Workers {
 public:
  // At most this many workers besides the calling thread.
  static constexpr size_t MaxWorkers = 7;

  TQ3Workers();
  ~TQ3Workers();
  TQ3Workers(const TQ3Workers&) = delete;
  TQ3Workers& operator=(const TQ3Workers&) = delete;

  // The workers besides the calling thread: one less than the processors the creating thread
  // may run on (its CPU set), at most MaxWorkers (0 on one); after the first For, those the
  // system let it start.
  size_t WorkerCount() const { return FWorkerCount; }
  // Threads that take part in a For: the workers and the caller.
  size_t ThreadCount() const { return FWorkerCount + 1; }
  // Tests: how many worker threads a pool may start before the next start fails as on a
  // system out of threads (-1: no limit).
  static inline std::atomic<int> ThreadStartLimit{-1};
  // Awake pairs (in a world's last walk) from which its narrow phase goes to the workers.
  // Below that, waking them and the passes after the walk reading back what they wrote cost
  // what they save, and every waiting worker's spinning is CPU the step spends for nothing:
  // on an idle 8-core machine a pile of 1,000 boxes (14,000 pairs) stepped in 2.1 ms alone
  // and 2.3 ms with seven workers (4.5 ms of CPU), one of 5,000 (79,000) in 9.2 ms alone
  // and 10.3 with them (18 ms of CPU); one of 20,000 (324,000) in 51 ms alone and 43 with
  // them (70 ms of CPU). Tests change it.
  static inline std::atomic<size_t> MinAwakePairs{131072};
  // Pairs a broad-phase search found from which the workers look up which exist already
  // (about half a microsecond a pair on one thread, most of it waiting for memory), in a step
  // whose walk went to them; eight times as many in one whose walk did not. A 5,000-box pile
  // finds 1,000 to 5,000 a step, a 1,000-box one about 300. Tests lower it.
  static inline std::atomic<size_t> MinFoundPairs{512};

  // For calls that handed ranges to the workers (a call with one range, or with no workers,
  // runs on the caller alone).
  size_t Calls() const { return FCalls; }

  // Between BeginBusy and EndBusy the workers wait for the next call by spinning a while
  // (bounded, yielding the core now and then) before they sleep: a sleeping thread may take
  // long to run again once woken (seen on virtual machines), longer than a pass takes on the
  // caller alone. A step that hands several passes
  // to the workers keeps them busy for its length; BeginBusy wakes them (starting them on the
  // first use). Calls from the thread that calls For.
  void BeginBusy();
  void EndBusy();
  bool Busy() const { return FBusy.load(std::memory_order_relaxed); }
  // Within a busy stretch, the workers may sleep through a long pass the caller does alone
  // (a spinning thread costs a core, and slows the caller on a machine whose cores share their
  // units) and be woken a while before the next call: Rest lets them sleep (once they have
  // spun a little longer: a short pass is over before), Wake has them spin again. Outside
  // BeginBusy .. EndBusy both do nothing; the pool stays busy meanwhile. Calls from the thread
  // that calls For.
  void Rest();
  void Wake();
  // Whether the workers spin now: busy and not resting.
  bool Spinning() const { return FSpin.load(std::memory_order_relaxed); }
  // Workers asleep now, waiting for the next call. Their spinning is bounded, so once the pool
  // is left alone every worker ends up here, busy, resting or not (tests wait for it).
  size_t SleepingWorkers() const { return FSleeping.load(std::memory_order_relaxed); }

  // Whether the world's step uses the workers at all (a switch for tests that compare the
  // step with and without them).
  bool Enabled() const { return FEnabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool AValue) { FEnabled.store(AValue, std::memory_order_relaxed); }

  // Calls AJob(Begin, End, Thread) for consecutive ranges of at most AChunk indices covering
  // [0, ACount), on the workers and the caller, each range once; Thread is 0 on the caller and
  // 1 .. WorkerCount() on the workers. Returns when every range is done. An exception thrown by
  // a range is thrown again here (the first one; the other ranges still run).
  template <class F>
  void For(size_t ACount, size_t AChunk, F&& AJob) {
    using TJob = std::remove_reference_t<F>;
    Run(ACount, AChunk,
        [](void* AContext, size_t ABegin, size_t AEnd, size_t AThread) {
          (*static_cast<TJob*>(AContext))(ABegin, AEnd, AThread);
        },
        const_cast<void*>(static_cast<const void*>(&AJob)));
  }

  // For, each worker standing in the step that runs on the calling thread (if one does), as
  // that thread does: the world's objects the job touches take no lock of their own, as they
  // would not on that thread (whose world's monitor the workers would wait for).
  template <class F>
  void ForInStep(size_t ACount, size_t AChunk, F&& AJob) {
    const TStepOf step;
    For(ACount, AChunk, [&](size_t ABegin, size_t AEnd, size_t AThread) {
      if (AThread == 0) return AJob(ABegin, AEnd, AThread);
      std::optional<TQ3StepScope> scope;
      step.Enter(scope);
      AJob(ABegin, AEnd, AThread);
    });
  }

  // A job one worker takes up beside the calling thread, which goes on with its own work and
  // its calls meanwhile (their ranges shared among the other workers); the job calls no For
  // itself. Join waits for it, and runs it on the calling thread if no worker has taken it
  // yet (no workers, or none spinning: a sleeping one is not woken for it). One job at a time;
  // AJob lives until Join, which throws again what it threw. The job stands in the caller's
  // step as ForInStep's ranges do. Calls from the thread that calls For.
  template <class F>
  void PostInStep(F& AJob) {
    FSideStep = TStepOf();
    FSideJob = [](void* AContext) { (*static_cast<F*>(AContext))(); };
    FSideContext = static_cast<void*>(&AJob);
    FSideError = nullptr;
    FSide.store(kSidePosted, std::memory_order_release);
    // Spinning workers (busy, or lingering after a call) see the call count move on; sleeping
    // ones are left asleep.
    if (!FThreads.empty()) FGeneration.fetch_add(1, std::memory_order_release);
  }
  void Join();
  // Side jobs a worker ran (for tests).
  size_t SideJobsOnWorkers() const { return FSideOnWorkers.load(std::memory_order_relaxed); }

 private:
  // The step running on the calling thread, for a worker to stand in.
  struct TStepOf {
    const void* World = Q3Detail::tStepping[0];
    const void* Manager = Q3Detail::tStepping[1];
    const void* BroadPhase = Q3Detail::tStepping[2];
    void Enter(std::optional<TQ3StepScope>& AScope) const {
      if (World) AScope.emplace(World, Manager, BroadPhase);
    }
  };
  using TRange = void (*)(void* AContext, size_t ABegin, size_t AEnd, size_t AThread);
  // Takes the side job up if it is still posted, on a worker: whether it did.
  bool TakeSideJob();
  void Run(size_t ACount, size_t AChunk, TRange ARange, void* AContext);
  void Start();
  void Loop(size_t AThread);
  // Takes ranges until none is left.
  void Work(size_t AThread);

  size_t FWorkerCount = 0;
  size_t FCalls = 0;  // the caller's own count
  std::atomic<bool> FEnabled{true};
  std::vector<std::thread> FThreads;  // started by the first For
  // The current call: written by the caller while no worker is inside a call, read by the
  // workers that entered it while it was open.
  TRange FRange = nullptr;
  void* FContext = nullptr;
  size_t FCount = 0;
  size_t FChunk = 1;
  std::atomic<size_t> FNext{0};  // the first index no range has taken yet
  std::atomic<std::uint32_t> FGeneration{0};  // moves on for every call and for the stop
  // A worker counts itself in, then enters only an open call; the caller closes the call
  // once every range is taken and waits for the workers counted in. A worker woken late thus
  // never holds the caller up (on a busy machine it may not run for a while).
  std::atomic<bool> FOpen{false};
  std::atomic<std::uint32_t> FActive{0};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FSpin{false};  // what the workers read: busy and not resting
  std::atomic<size_t> FSleeping{0};
  std::mutex FErrorLock;
  std::exception_ptr FError;
  // The side job: posted, taken (by a worker or Join), done by a worker.
  enum : std::uint32_t { kSideNone, kSidePosted, kSideTaken, kSideDone };
  std::atomic<std::uint32_t> FSide{kSideNone};
  void (*FSideJob)(void* AContext) = nullptr;
  void* FSideContext = nullptr;
  TStepOf FSideStep;
  std::exception_ptr FSideError;
  std::atomic<size_t> FSideOnWorkers{0};
};

}  // namespace Norvale
