#include "rtl/Threads.h"

#include <cxxabi.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

#include "rtl/Log.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EThread, "System.Classes")
NV_IMPLEMENT_CLASS(EMonitorLockException, "System.SysUtils")
NV_IMPLEMENT_CLASS(EOperationCancelled, "System.SysUtils")
NV_IMPLEMENT_CLASS(TThread, "System.Classes")
NV_IMPLEMENT_CLASS(TSynchroObject, "System.SyncObjs")
NV_IMPLEMENT_CLASS(TCriticalSection, "System.SyncObjs")
NV_IMPLEMENT_CLASS(TEvent, "System.SyncObjs")
NV_IMPLEMENT_CLASS(TThreadListBase, "System.Classes")
NV_IMPLEMENT_CLASS(TTask, "System.Threading")

// --- The main thread -------------------------------------------------------------------

namespace {

std::atomic<std::thread::id>& MainThreadStore() {
  // First touched during static initialisation (below), which runs on the program's main
  // thread.
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}
[[maybe_unused]] const bool gMainThreadRecorded = (MainThreadStore(), true);

}  // namespace

std::thread::id MainThreadID() { return MainThreadStore().load(); }
void SetMainThreadId(std::thread::id AId) { MainThreadStore().store(AId); }
bool IsMainThread() { return std::this_thread::get_id() == MainThreadStore().load(); }

// --- The main-thread queue ----------------------------------------------------------------

namespace {

// What a thread waiting in Synchronize waits on; it lives on that thread's stack and is
// guarded by the queue's lock.
struct TSyncWait {
  std::condition_variable Cond;
  bool Done = false;
  std::exception_ptr Error;
};

struct TSyncEntry {
  TThreadProcedure Proc;
  TThread* Thread = nullptr;
  const void* Object = nullptr;
  TSyncWait* Wait = nullptr;  // null for a queued entry
  UInt64 Seq = 0;
};

struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Cond;  // the main thread waits on it
  std::deque<TSyncEntry> Entries;
  UInt64 NextSeq = 0;
  bool WakePending = false;
  int Waiting = 0;  // threads waiting on Cond: posting only signals when someone waits

  // Waits on Cond (ALock held) until APred holds or the clock reaches ADeadline.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& ALock, Int64 ADeadline, Pred&& APred) {
    ++Waiting;
    bool result = WaitUntil(ALock, Cond, ADeadline, APred);
    --Waiting;
    return result;
  }
  void Signal() {
    if (Waiting > 0) Cond.notify_all();
  }

  std::mutex HookLock;
  std::function<void()> WakeHook;
  std::function<void()> WakeHookTestPause;
  std::atomic<bool> HasWakeHook{false};
  TExceptionHandler ExceptionHandler;
};

// Never destroyed: threads may still post while statics are torn down at exit.
TSyncQueue& SyncQueue() {
  static TSyncQueue* queue = new TSyncQueue();
  return *queue;
}

// Lock order: HookLock is a leaf, nothing is taken under it (hooks are copied there, not
// run), and posters leave the queue's Lock before they call this. The hook runs on the copy
// after HookLock is left, so that it may take locks of its own or post; the copy is why what
// the hook uses must live as long as the copy does (see SetWakeMainThreadHook).
void CallWakeHook() {
  TSyncQueue& q = SyncQueue();
  if (!q.HasWakeHook.load()) return;
  std::function<void()> hook;
  std::function<void()> pause;
  {
    std::lock_guard guard(q.HookLock);
    hook = q.WakeHook;
    if (q.WakeHookTestPause) pause = q.WakeHookTestPause;
  }
  if (pause) pause();
  if (hook) hook();
}

// Wakes a main thread that waits in WaitFor (a thread has finished) without counting as
// work for the application's idle wait.
void NotifyMainThread() {
  TSyncQueue& q = SyncQueue();
  std::lock_guard guard(q.Lock);
  q.Signal();
}

void Post(TSyncEntry&& AEntry) {
  TSyncQueue& q = SyncQueue();
  {
    std::lock_guard guard(q.Lock);
    AEntry.Seq = q.NextSeq++;
    q.Entries.push_back(std::move(AEntry));
    q.Signal();
  }
  CallWakeHook();
}

template <class Pred>
void RemoveQueued(Pred APred) {
  TSyncQueue& q = SyncQueue();
  std::lock_guard guard(q.Lock);
  // Synchronized entries stay: their threads wait for them.
  std::erase_if(q.Entries, [&](const TSyncEntry& e) { return !e.Wait && APred(e); });
}

std::string TypeName(const std::type_info& AType) {
  int status = 0;
  char* name = abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : AType.name();
  std::free(name);
  return result;
}

}  // namespace

bool CheckSynchronize(Cardinal ATimeout) {
  if (!IsMainThread()) throw EThread("CheckSynchronize called from a thread that is not the main thread");
  TSyncQueue& q = SyncQueue();
  std::unique_lock lock(q.Lock);
  if (ATimeout > 0 && q.Entries.empty()) {
    q.Wait(lock, DeadlineAfter(ATimeout), [&] { return !q.Entries.empty() || q.WakePending; });
    q.WakePending = false;
  }
  // Only what was queued before this call: a procedure that queues itself again runs on
  // the next call, not in an endless loop here.
  const UInt64 limit = q.NextSeq;
  bool ran = false;
  while (!q.Entries.empty() && q.Entries.front().Seq < limit) {
    TSyncEntry entry = std::move(q.Entries.front());
    q.Entries.pop_front();
    lock.unlock();
    ran = true;
    if (entry.Wait) {
      std::exception_ptr error;
      try {
        entry.Proc();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // Notified under the lock: the waiter owns the wait record and leaves once Done is set.
      entry.Wait->Error = error;
      entry.Wait->Done = true;
      entry.Wait->Cond.notify_all();
    } else {
      entry.Proc();
      lock.lock();
    }
  }
  return ran;
}

bool WaitForMainThreadWork(Int64 ADeadline) {
  TSyncQueue& q = SyncQueue();
  std::unique_lock lock(q.Lock);
  bool woken = q.Wait(lock, ADeadline, [&] { return !q.Entries.empty() || q.WakePending; });
  q.WakePending = false;
  return woken;
}

void WakeMainThread() {
  TSyncQueue& q = SyncQueue();
  {
    std::lock_guard guard(q.Lock);
    q.WakePending = true;
    q.Signal();
  }
  CallWakeHook();
}

std::function<void()> SetWakeMainThreadHook(std::function<void()> AHook) {
  TSyncQueue& q = SyncQueue();
  std::lock_guard guard(q.HookLock);
  std::function<void()> previous = std::move(q.WakeHook);
  q.WakeHook = std::move(AHook);
  q.HasWakeHook = static_cast<bool>(q.WakeHook);
  return previous;
}

std::function<void()> SetWakeHookTestPause(std::function<void()> APause) {
  TSyncQueue& q = SyncQueue();
  std::lock_guard guard(q.HookLock);
  std::function<void()> previous = std::move(q.WakeHookTestPause);
  q.WakeHookTestPause = std::move(APause);
  return previous;
}

int PendingSynchronizeCount() {
  TSyncQueue& q = SyncQueue();
  std::lock_guard guard(q.Lock);
  return static_cast<int>(q.Entries.size());
}

TExceptionHandler SetApplicationHandleException(TExceptionHandler AHandler) {
  TSyncQueue& q = SyncQueue();
  std::lock_guard guard(q.HookLock);
  TExceptionHandler previous = std::move(q.ExceptionHandler);
  q.ExceptionHandler = std::move(AHandler);
  return previous;
}

void ApplicationHandleException(std::exception_ptr AException) {
  TExceptionHandler handler;
  {
    TSyncQueue& q = SyncQueue();
    std::lock_guard guard(q.HookLock);
    handler = q.ExceptionHandler;
  }
  if (handler)
    handler(AException);
  else
    Log.Error(DescribeException(AException));
}

std::string DescribeException(std::exception_ptr AException) {
  if (!AException) return "no exception";
  try {
    std::rethrow_exception(AException);
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  } catch (const std::exception& e) {
    return TypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// --- TThread ---------------------------------------------------------------------------

struct TThread::TState {
  std::mutex Lock;
  std::condition_variable Cond;
  UInt64 WakeCount = 0;
  bool HandleStored = false;  // Start has stored the std::thread (see ThreadProc)
};

namespace {
thread_local TThread* tlsCurrentThread = nullptr;
}  // namespace

// Stands for a thread that TThread did not start (CurrentThread on it).
class TExternalThread final : public TThread {
  NV_CLASS(TExternalThread, TThread)
 public:
  explicit TExternalThread(TExternalTag ATag) : TThread(ATag) {}

 protected:
  void Execute() override {}
};
NV_IMPLEMENT_CLASS(TExternalThread, "System.Classes")

// The thread of CreateAnonymousThread.
class TAnonymousThread final : public TThread {
  NV_CLASS(TAnonymousThread, TThread)
 public:
  explicit TAnonymousThread(TThreadProcedure AProc) : TThread(true), FProc(std::move(AProc)) {
    SetFreeOnTerminate(true);
  }

 protected:
  void Execute() override { FProc(); }

 private:
  TThreadProcedure FProc;
};
NV_IMPLEMENT_CLASS(TAnonymousThread, "System.Classes")

TThread::TThread(bool ACreateSuspended)
    : FState(std::make_shared<TState>()), FSuspended(ACreateSuspended), FCreateSuspended(ACreateSuspended) {}

TThread::TThread(TExternalTag)
    : FState(std::make_shared<TState>()), FStarted(true), FThreadID(std::this_thread::get_id()), FExternal(true) {}

TThread::~TThread() {
  // Reached without Free (or from a derived destructor's failure): still never leave a
  // running std::thread behind.
  if (!FExternal && FStarted.load() && std::this_thread::get_id() != FThreadID.load() && !FFinished.load()) {
    Terminate();
    try {
      WaitFor();
    } catch (...) {
      ApplicationHandleException(std::current_exception());
    }
  }
  if (FHandle.joinable()) {
    if (FHandle.get_id() == std::this_thread::get_id())
      FHandle.detach();  // a FreeOnTerminate thread freeing itself
    else
      FHandle.join();
  }
  RemoveQueuedEvents(this);
}

void TThread::AfterConstruction() {
  inherited::AfterConstruction();
  if (!FCreateSuspended && !FExternal && !FStarted.load()) Start();
}

void TThread::BeforeDestruction() {
  inherited::BeforeDestruction();
  if (FExternal || !FStarted.load() || std::this_thread::get_id() == FThreadID.load()) return;
  Terminate();
  WaitFor();
}

void TThread::Start() {
  if (FExternal) throw EThread("Cannot call Start on an external thread");
  if (FStarted.exchange(true)) throw EThread("Cannot call Start on a running or suspended thread");
  FSuspended = false;
  try {
    FHandle = std::thread(&TThread::ThreadProc, this, FState);
  } catch (const std::system_error& e) {
    FStarted = false;
    FSuspended = true;
    throw EThread(std::string("Thread creation error: ") + e.what());
  }
  FThreadID = FHandle.get_id();
  std::lock_guard guard(FState->Lock);
  FState->HandleStored = true;
  FState->Cond.notify_all();
}

void TThread::ThreadProc(TThread* AThread, std::shared_ptr<TState> AState) {
  {
    // A FreeOnTerminate thread may free itself, and its std::thread with it: not before
    // Start has finished storing that handle.
    std::unique_lock lock(AState->Lock);
    AState->Cond.wait(lock, [&] { return AState->HandleStored; });
  }
  tlsCurrentThread = AThread;
  if (!AThread->Terminated()) {
    try {
      AThread->Execute();
    } catch (...) {
      AThread->FFatalException = std::current_exception();
      Log.Error("Exception in thread " + AThread->ClassName() + ": " + DescribeException(AThread->FFatalException));
    }
  }
  try {
    AThread->DoTerminate();
  } catch (...) {
    ApplicationHandleException(std::current_exception());
  }
  // Once Finished is visible another thread may free the object (its destructor joins
  // this thread, so finishing this function is safe); read what is needed first.
  const bool freeThread = AThread->FFreeOnTerminate.load();
  {
    std::lock_guard guard(AState->Lock);
    AThread->FFinished = true;
    AState->Cond.notify_all();
  }
  NotifyMainThread();
  tlsCurrentThread = nullptr;
  if (freeThread) AThread->Free();
}

void TThread::DoTerminate() {
  if (OnTerminate) Synchronize(this, [this] { OnTerminate(this); });
}

void TThread::Terminate() {
  {
    std::lock_guard guard(FState->Lock);
    FTerminated = true;
    FState->Cond.notify_all();
  }
  TerminatedSet();
}

int TThread::WaitFor() {
  if (FExternal) throw EThread("Cannot call WaitFor on an external thread");
  if (!FStarted.load()) return FReturnValue.load();
  if (std::this_thread::get_id() == FThreadID.load()) throw EThread("A thread cannot wait for itself");
  if (IsMainThread()) {
    // Keep serving the queue: the thread may be waiting in Synchronize.
    TSyncQueue& q = SyncQueue();
    for (;;) {
      {
        std::unique_lock lock(q.Lock);
        q.Wait(lock, NoDeadline, [&] { return FFinished.load() || !q.Entries.empty(); });
      }
      if (FFinished.load()) break;
      try {
        CheckSynchronize();
      } catch (...) {
        ApplicationHandleException(std::current_exception());
      }
    }
  } else {
    std::unique_lock lock(FState->Lock);
    FState->Cond.wait(lock, [&] { return FFinished.load(); });
  }
  Join();
  return FReturnValue.load();
}

void TThread::Join() {
  std::lock_guard guard(FJoinLock);
  if (FHandle.joinable() && FHandle.get_id() != std::this_thread::get_id()) FHandle.join();
}

void TThread::SetSuspended(bool AValue) {
  if (FExternal) throw EThread("Cannot suspend or resume an external thread");
  if (!AValue && !FStarted.load()) {
    Start();
    return;
  }
  std::lock_guard guard(FState->Lock);
  FSuspended = AValue;
  FState->Cond.notify_all();
}

std::exception_ptr TThread::FatalException() const {
  // Written by the thread before it counts as finished.
  return FFinished.load() ? FFatalException : nullptr;
}

void TThread::WaitWhileSuspended() {
  if (!FSuspended.load() || FTerminated.load()) return;
  std::unique_lock lock(FState->Lock);
  while (FSuspended.load() && !FTerminated.load()) {
    FPaused = true;
    FState->Cond.wait(lock);
  }
  FPaused = false;
}

void TThread::SleepUntil(Int64 ADeadline) {
  if (tlsCurrentThread != this) {
    rtl::SleepUntil(ADeadline);
    return;
  }
  std::unique_lock lock(FState->Lock);
  const UInt64 seen = FState->WakeCount;
  WaitUntil(lock, FState->Cond, ADeadline,
            [&] { return FTerminated.load() || FSuspended.load() || FState->WakeCount != seen; });
  while (FSuspended.load() && !FTerminated.load()) {
    FPaused = true;
    FState->Cond.wait(lock);
  }
  FPaused = false;
}

void TThread::Wake() {
  std::lock_guard guard(FState->Lock);
  ++FState->WakeCount;
  FState->Cond.notify_all();
}

void TThread::Synchronize(TThread* AThread, TThreadProcedure AProc) {
  if (IsMainThread()) {
    AProc();
    return;
  }
  TSyncQueue& q = SyncQueue();
  TSyncWait wait;
  std::unique_lock lock(q.Lock);
  TSyncEntry entry;
  entry.Proc = std::move(AProc);
  entry.Thread = AThread;
  entry.Wait = &wait;
  entry.Seq = q.NextSeq++;
  q.Entries.push_back(std::move(entry));
  q.Signal();
  if (q.HasWakeHook.load()) {
    lock.unlock();
    CallWakeHook();
    lock.lock();
  }
  wait.Cond.wait(lock, [&] { return wait.Done; });
  lock.unlock();
  if (wait.Error) std::rethrow_exception(wait.Error);
}

void TThread::Queue(TThread* AThread, TThreadProcedure AProc, const void* AObject) {
  if (IsMainThread()) {
    AProc();
    return;
  }
  ForceQueue(AThread, std::move(AProc), AObject);
}

void TThread::ForceQueue(TThread* AThread, TThreadProcedure AProc, const void* AObject) {
  TSyncEntry entry;
  entry.Proc = std::move(AProc);
  entry.Thread = AThread;
  entry.Object = AObject;
  Post(std::move(entry));
}

void TThread::RemoveQueuedEvents(TThread* AThread) {
  RemoveQueued([AThread](const TSyncEntry& e) { return e.Thread == AThread; });
}

void TThread::RemoveQueuedEvents(const void* AObject) {
  RemoveQueued([AObject](const TSyncEntry& e) { return e.Object == AObject; });
}

void TThread::Yield() {
  std::this_thread::yield();
  if (TThread* self = tlsCurrentThread) self->WaitWhileSuspended();
}

void TThread::Sleep(Cardinal AMilliseconds) {
  TThread* self = tlsCurrentThread;
  if (!self) {
    rtl::Sleep(AMilliseconds);
    return;
  }
  if (AMilliseconds == 0) {
    Yield();
    return;
  }
  self->SleepUntil(ClockNow() + static_cast<Int64>(AMilliseconds) * NanosecondsPerMillisecond);
}

TThread* TThread::CurrentThread() {
  if (tlsCurrentThread) return tlsCurrentThread;
  thread_local TOwned<TExternalThread> external;
  if (!external) external.reset(Create<TExternalThread>(TExternalTag{}));
  return external.get();
}

int TThread::ProcessorCount() {
#if defined(__linux__)
  // The processors this thread may run on (as nproc counts them): under taskset or a
  // container's CPU set that is fewer than the machine has. The set grows for machines with
  // more processors than the default set holds.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int result = sched_getaffinity(0, size, set);
    const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool tooSmall = result != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return count;
    if (!tooSmall) break;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

TThread* TThread::CreateAnonymousThread(TThreadProcedure AProc) { return Create<TAnonymousThread>(std::move(AProc)); }

// --- TMonitor --------------------------------------------------------------------------

namespace {

struct TMonitorRec {
  std::thread::id Owner{};
  int Recursion = 0;
  int Entering = 0;  // threads waiting to take the lock
  int Waiters = 0;   // threads in Wait
  int Pulses = 0;    // pulses not yet taken by a waiter
  std::condition_variable EnterCond;
  std::condition_variable PulseCond;
  bool InUse() const { return Owner != std::thread::id() || Entering > 0 || Waiters > 0; }
};

struct TMonitorShard {
  std::mutex Lock;
  std::unordered_map<const void*, std::unique_ptr<TMonitorRec>> Map;
  std::size_t SweepAt = 64;
};

constexpr std::size_t MonitorShardCount = 64;

// Never destroyed: a thread may still lock an object while statics are torn down at exit.
TMonitorShard* MonitorShards() {
  static TMonitorShard* shards = new TMonitorShard[MonitorShardCount];
  return shards;
}

TMonitorShard& ShardOf(const void* AObject) {
  auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(AObject));
  h *= 0x9E3779B97F4A7C15ull;  // spreads aligned addresses over the shards
  return MonitorShards()[h >> 58];
}

// The object's entry, made when missing. Entries nobody holds or waits on are swept when
// the shard has doubled since the last sweep, so the table stays bounded by the objects
// locked at a time.
TMonitorRec& EntryOf(TMonitorShard& AShard, const void* AObject) {
  auto it = AShard.Map.find(AObject);
  if (it != AShard.Map.end()) return *it->second;
  if (AShard.Map.size() >= AShard.SweepAt) {
    std::erase_if(AShard.Map, [](const auto& item) { return !item.second->InUse(); });
    AShard.SweepAt = std::max<std::size_t>(64, 2 * AShard.Map.size());
  }
  return *AShard.Map.emplace(AObject, std::make_unique<TMonitorRec>()).first->second;
}

TMonitorRec& OwnedEntry(TMonitorShard& AShard, const void* AObject) {
  auto it = AShard.Map.find(AObject);
  if (it == AShard.Map.end() || it->second->Owner != std::this_thread::get_id())
    throw EMonitorLockException("Object lock not owned");
  return *it->second;
}

void CheckMonitorObject(const void* AObject) {
  if (!AObject) throw EArgumentNilException("TMonitor needs an object");
}

}  // namespace

void TMonitor::Enter(const void* AObject) { Enter(AObject, INFINITE); }

bool TMonitor::Enter(const void* AObject, Cardinal ATimeout) {
  CheckMonitorObject(AObject);
  TMonitorShard& shard = ShardOf(AObject);
  std::unique_lock lock(shard.Lock);
  TMonitorRec& rec = EntryOf(shard, AObject);
  const std::thread::id me = std::this_thread::get_id();
  if (rec.Owner == me) {
    ++rec.Recursion;
    return true;
  }
  if (rec.Owner != std::thread::id()) {
    if (ATimeout == 0) return false;
    ++rec.Entering;  // keeps the entry from being swept while this thread waits
    bool got = WaitUntil(lock, rec.EnterCond, DeadlineAfter(ATimeout), [&] { return rec.Owner == std::thread::id(); });
    --rec.Entering;
    if (!got) return false;
  }
  rec.Owner = me;
  rec.Recursion = 1;
  return true;
}

void TMonitor::Exit(const void* AObject) {
  CheckMonitorObject(AObject);
  TMonitorShard& shard = ShardOf(AObject);
  std::lock_guard lock(shard.Lock);
  TMonitorRec& rec = OwnedEntry(shard, AObject);
  if (--rec.Recursion == 0) {
    rec.Owner = std::thread::id();
    if (rec.Entering > 0) rec.EnterCond.notify_all();
  }
}

bool TMonitor::Wait(const void* AObject, Cardinal ATimeout) {
  CheckMonitorObject(AObject);
  TMonitorShard& shard = ShardOf(AObject);
  std::unique_lock lock(shard.Lock);
  TMonitorRec& rec = OwnedEntry(shard, AObject);
  const int held = rec.Recursion;
  rec.Owner = std::thread::id();
  rec.Recursion = 0;
  if (rec.Entering > 0) rec.EnterCond.notify_all();

  ++rec.Waiters;
  const bool pulsed = WaitUntil(lock, rec.PulseCond, DeadlineAfter(ATimeout), [&] { return rec.Pulses > 0; });
  if (pulsed) --rec.Pulses;
  --rec.Waiters;
  rec.Pulses = std::min(rec.Pulses, rec.Waiters);

  ++rec.Entering;
  rec.EnterCond.wait(lock, [&] { return rec.Owner == std::thread::id(); });
  --rec.Entering;
  rec.Owner = std::this_thread::get_id();
  rec.Recursion = held;
  return pulsed;
}

void TMonitor::Pulse(const void* AObject) {
  CheckMonitorObject(AObject);
  TMonitorShard& shard = ShardOf(AObject);
  std::lock_guard lock(shard.Lock);
  TMonitorRec& rec = OwnedEntry(shard, AObject);
  if (rec.Waiters > rec.Pulses) {
    ++rec.Pulses;
    rec.PulseCond.notify_all();
  }
}

void TMonitor::PulseAll(const void* AObject) {
  CheckMonitorObject(AObject);
  TMonitorShard& shard = ShardOf(AObject);
  std::lock_guard lock(shard.Lock);
  TMonitorRec& rec = OwnedEntry(shard, AObject);
  if (rec.Waiters > rec.Pulses) {
    rec.Pulses = rec.Waiters;
    rec.PulseCond.notify_all();
  }
}

int TMonitor::TableSize() {
  int size = 0;
  for (std::size_t i = 0; i < MonitorShardCount; ++i) {
    TMonitorShard& shard = MonitorShards()[i];
    std::lock_guard lock(shard.Lock);
    size += static_cast<int>(shard.Map.size());
  }
  return size;
}

// --- Synchronisation objects -----------------------------------------------------------

TWaitResult TSynchroObject::WaitFor(Cardinal) { return TWaitResult::wrError; }

void TEvent::SetEvent() {
  std::lock_guard guard(FLock);
  FSignaled = true;
  FCond.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard guard(FLock);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(Cardinal ATimeout) {
  std::unique_lock lock(FLock);
  if (!WaitUntil(lock, FCond, DeadlineAfter(ATimeout), [&] { return FSignaled; })) return TWaitResult::wrTimeout;
  if (!FManualReset) FSignaled = false;
  return TWaitResult::wrSignaled;
}

// --- TTask -----------------------------------------------------------------------------

namespace {
thread_local TTask* tlsCurrentTask = nullptr;

bool IsDone(TTaskStatus AStatus) {
  return AStatus == TTaskStatus::Completed || AStatus == TTaskStatus::Canceled || AStatus == TTaskStatus::Exception;
}
}  // namespace

ITask TTask::Run(TThreadProcedure AProc) {
  ITask task = std::make_shared<TTask>(std::move(AProc));
  task->Start(task);
  return task;
}

void TTask::Start(const ITask& ASelf) {
  {
    std::lock_guard guard(FLock);
    FStatus = TTaskStatus::WaitingToRun;
  }
  auto body = [ASelf] {
    TTask& task = *ASelf;
    {
      std::lock_guard guard(task.FLock);
      if (task.FCancelRequested) {
        task.FStatus = TTaskStatus::Canceled;
        task.FDone.notify_all();
        return;
      }
      task.FStatus = TTaskStatus::Running;
    }
    tlsCurrentTask = &task;
    TTaskStatus status = TTaskStatus::Completed;
    std::exception_ptr error;
    try {
      task.FProc();
    } catch (const EOperationCancelled&) {
      status = TTaskStatus::Canceled;
    } catch (...) {
      status = TTaskStatus::Exception;
      error = std::current_exception();
    }
    tlsCurrentTask = nullptr;
    std::lock_guard guard(task.FLock);
    task.FStatus = status;
    task.FException = error;
    task.FDone.notify_all();
  };
  try {
    // The task keeps itself alive through the thread's copy of ASelf.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard guard(FLock);
    FStatus = TTaskStatus::Created;
    throw EThread(std::string("Thread creation error: ") + e.what());
  }
}

bool TTask::Wait(Cardinal ATimeout) {
  std::unique_lock lock(FLock);
  if (!WaitUntil(lock, FDone, DeadlineAfter(ATimeout), [&] { return IsDone(FStatus); })) return false;
  if (FStatus == TTaskStatus::Exception) std::rethrow_exception(FException);
  if (FStatus == TTaskStatus::Canceled) throw EOperationCancelled("Operation cancelled");
  return true;
}

TTaskStatus TTask::Status() const {
  std::lock_guard guard(FLock);
  return FStatus;
}

void TTask::Cancel() {
  std::lock_guard guard(FLock);
  if (!IsDone(FStatus)) FCancelRequested = true;
}

void TTask::CheckCanceled() {
  TTask* task = tlsCurrentTask;
  if (!task) return;
  std::lock_guard guard(task->FLock);
  if (task->FCancelRequested) throw EOperationCancelled("Operation cancelled");
}

TTask* TTask::CurrentTask() { return tlsCurrentTask; }

}  // namespace rtl
