// Threads and their hand-over to the main thread, locks and events.
//
// The main thread is the thread that ran the static initialisation of this module (the
// program's main thread); SetMainThreadId moves the role, for tests and benchmarks that pump
// the queue from another thread.
//
// The main-thread queue: TThread::Synchronize posts a procedure and waits until the main
// thread has run it; an exception raised by it is caught on the main thread and raised again
// in the waiting thread. TThread::Queue posts and returns at once. Called on the main thread,
// both run the procedure at once (ForceQueue always posts). CheckSynchronize (and, above it,
// Application.ProcessMessages) runs what is queued, in posting order. WaitFor called on the
// main thread keeps running the queue, so joining a thread that waits in Synchronize cannot
// deadlock.
//
// Suspension is cooperative: Suspended := True makes the thread pause at its next pause
// point, which are TThread::Sleep, TThread::Yield and WaitWhileSuspended. A thread is never
// stopped in the middle of its work (and so never while it holds a lock between two such
// points).
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/StringList.h"
#include "rtl/Types.h"

namespace rtl {

NV_EXCEPTION(EThread, Exception)
// TMonitor.Exit, Wait or Pulse on an object whose lock the thread does not hold:
// "Object lock not owned".
NV_EXCEPTION(EMonitorLockException, Exception)

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TThreadProcedure = std::function<void()>;

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// --- The main thread and its queue ----------------------------------------------------

std::thread::id MainThreadID();
void SetMainThreadId(std::thread::id AId = std::this_thread::get_id());
bool IsMainThread();

// Runs the procedures queued so far (not those they queue in turn), on the main thread
// only (EThread otherwise). With ATimeout > 0 it first waits up to that many milliseconds
// for something to arrive. Returns whether anything ran. An exception raised by a queued
// (not synchronized) procedure propagates to the caller; the rest stays queued.
bool CheckSynchronize(Cardinal ATimeout = 0);
// Blocks the main thread until something is queued, WakeMainThread is called or the clock
// reaches ADeadline. Returns whether it was woken (rather than timed out).
bool WaitForMainThreadWork(Int64 ADeadline);
// Wakes the main thread out of WaitForMainThreadWork (and calls the wake hook).
void WakeMainThread();
// Called (from any thread) whenever the main thread has new work; the window layer uses it
// to wake its event wait. Returns the previous hook. A thread calls the hook after it took
// it and left the queue's locks, so one that took the previous hook just before may still
// call it after this returns: a hook holds a share of what it uses (the window layer's
// keeps its descriptor open), and its owner never frees that behind it.
std::function<void()> SetWakeMainThreadHook(std::function<void()> AHook);
// For tests: run by a thread that wakes the main thread between taking the wake hook and
// calling it, to hold it there. Returns the previous one.
std::function<void()> SetWakeHookTestPause(std::function<void()> APause);
// Procedures waiting in the queue.
int PendingSynchronizeCount();

// Where an exception goes that nobody else can take: a queued procedure's exception during
// WaitFor, an OnTerminate handler's. The application installs its handler; the default logs
// it as an error. Returns the previous handler.
using TExceptionHandler = std::function<void(std::exception_ptr)>;
TExceptionHandler SetApplicationHandleException(TExceptionHandler AHandler);
void ApplicationHandleException(std::exception_ptr AException);
// "EClassName: message" for an exception (the type name for a non-Exception one).
std::string DescribeException(std::exception_ptr AException);

// --- TThread ---------------------------------------------------------------------------

// A thread of its own running Execute. Create it with Create<T>(...) and free it with
// Free(): when not created suspended it starts in AfterConstruction, and freeing terminates
// it and waits for it before any destructor runs.
//
// When Execute ends, OnTerminate runs on the main thread (through Synchronize), then the
// thread counts as finished and, with FreeOnTerminate, frees itself. An exception escaping
// Execute ends the thread; it is kept as FatalException and logged as an error.
class TThread : public TObject {
  NV_CLASS(TThread, TObject)
 public:
  explicit TThread(bool ACreateSuspended = false);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void AfterConstruction() override;
  // Terminates the thread and waits for it (not when it frees itself from its own thread).
  void BeforeDestruction() override;

  // Starts a thread created suspended; EThread when it has been started before.
  void Start();
  // Asks Execute to end (it reads Terminated) and ends a pause or a TThread::Sleep at once.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Waits until the thread has finished (returns at once when it was never started) and
  // returns ReturnValue. On the main thread it keeps running the main-thread queue.
  int WaitFor();

  bool Suspended() const { return FSuspended.load(); }
  // True pauses the thread at its next pause point; False resumes it, or starts a thread
  // that was created suspended and not started yet.
  void SetSuspended(bool AValue);
  void Suspend() { SetSuspended(true); }
  void Resume() { SetSuspended(false); }
  // The thread is waiting at a pause point (for tests and diagnostics).
  bool Paused() const { return FPaused.load(); }

  bool Started() const { return FStarted.load(); }
  bool Finished() const { return FFinished.load(); }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool AValue) { FFreeOnTerminate = AValue; }
  // Kept for the callers' sake; threads run at the system's normal priority (raising it
  // needs privileges that a desktop program does not have).
  TThreadPriority Priority() const { return FPriority.load(); }
  void SetPriority(TThreadPriority AValue) { FPriority = AValue; }
  std::thread::id ThreadID() const { return FThreadID.load(); }
  int ReturnValue() const { return FReturnValue.load(); }
  // The exception that ended Execute, or null.
  std::exception_ptr FatalException() const;
  // The object stands for a thread that TThread did not create (CurrentThread of the main
  // thread or of a foreign thread); it cannot be started, waited for or terminated.
  bool ExternalThread() const { return FExternal; }

  // Runs on the main thread with the sender; set it before the thread starts.
  TNotifyEvent OnTerminate;

  // Hand-over to the main thread, as this thread.
  void Synchronize(TThreadProcedure AProc) { Synchronize(this, std::move(AProc)); }
  void Queue(TThreadProcedure AProc) { Queue(this, std::move(AProc)); }

  // AThread (may be null) is remembered with the entry so that RemoveQueuedEvents(thread)
  // can drop it; AObject tags a queued entry for RemoveQueuedEvents(object).
  static void Synchronize(TThread* AThread, TThreadProcedure AProc);
  static void Queue(TThread* AThread, TThreadProcedure AProc, const void* AObject = nullptr);
  // Queues even when called on the main thread.
  static void ForceQueue(TThread* AThread, TThreadProcedure AProc, const void* AObject = nullptr);
  // Drops queued (not synchronized) procedures of a thread, or tagged with an object. A
  // freed thread drops its own.
  static void RemoveQueuedEvents(TThread* AThread);
  static void RemoveQueuedEvents(const void* AObject);

  // Gives up the time slice; a pause point.
  static void Yield();
  // Sleeps on the clock. In a TThread it is a pause point and ends early when the thread
  // is terminated or suspended (so a sleeping thread never delays its own shutdown).
  static void Sleep(Cardinal AMilliseconds);
  // The TThread running the caller; for other threads an external thread object.
  static TThread* CurrentThread();
  // Milliseconds on the clock (64-bit: never wraps).
  static Int64 GetTickCount() { return TickCount(); }
  static Int64 GetTickCount64() { return TickCount(); }
  static int ProcessorCount();
  // A suspended thread running AProc, with FreeOnTerminate set; Start it.
  static TThread* CreateAnonymousThread(TThreadProcedure AProc);

 protected:
  virtual void Execute() = 0;
  // Runs OnTerminate on the main thread.
  virtual void DoTerminate();
  // Called by Terminate after the flag is set.
  virtual void TerminatedSet() {}
  void SetReturnValue(int AValue) { FReturnValue = AValue; }
  // On the thread itself: pauses while suspended (and not terminated).
  void WaitWhileSuspended();
  // On the thread itself: sleeps until the clock reaches ADeadline, ending early on
  // Terminate, suspension or Wake; then a pause point.
  void SleepUntil(Int64 ADeadline);
  // Ends the thread's current SleepUntil / TThread::Sleep early (from any thread).
  void Wake();

 private:
  struct TExternalTag {};
  friend class TExternalThread;
  explicit TThread(TExternalTag);
  struct TState;
  static void ThreadProc(TThread* AThread, std::shared_ptr<TState> AState);
  void Join();

  std::shared_ptr<TState> FState;
  std::thread FHandle;
  std::mutex FJoinLock;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<TThreadPriority> FPriority{tpNormal};
  std::atomic<std::thread::id> FThreadID{};
  std::atomic<int> FReturnValue{0};
  std::exception_ptr FFatalException;
  bool FCreateSuspended = false;
  bool FExternal = false;
};

// --- TMonitor --------------------------------------------------------------------------

// A lock on any object, by its address: recursive, with Wait/Pulse. The locks live in a
// sharded side table; an entry is dropped once nobody holds or waits on it (swept as the
// table grows), so objects need not tell the table when they die.
struct TMonitor {
  static void Enter(const void* AObject);
  // False when the lock was not got within ATimeout milliseconds.
  static bool Enter(const void* AObject, Cardinal ATimeout);
  static bool TryEnter(const void* AObject) { return Enter(AObject, 0); }
  static void Exit(const void* AObject);
  // Releases the lock fully, waits for a Pulse (at most ATimeout ms), takes the lock back
  // as often as it was held. False on timeout.
  static bool Wait(const void* AObject, Cardinal ATimeout = INFINITE);
  static void Pulse(const void* AObject);
  static void PulseAll(const void* AObject);
  // Entries in the side table (for tests of its upkeep).
  static int TableSize();
};

// Holds an object's monitor for a scope.
class TMonitorLock {
 public:
  explicit TMonitorLock(const void* AObject) : FObject(AObject) { TMonitor::Enter(FObject); }
  // A destructor must not throw: Exit only fails when the lock was already left by hand.
  ~TMonitorLock() {
    try {
      TMonitor::Exit(FObject);
    } catch (...) {
    }
  }
  TMonitorLock(const TMonitorLock&) = delete;
  TMonitorLock& operator=(const TMonitorLock&) = delete;

 private:
  const void* FObject;
};

// --- Synchronisation objects -----------------------------------------------------------

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

class TSynchroObject : public TObject {
  NV_CLASS(TSynchroObject, TObject)
 public:
  virtual void Acquire() {}
  virtual void Release() {}
  virtual TWaitResult WaitFor(Cardinal ATimeout = INFINITE);
};

// A re-entrant lock.
class TCriticalSection : public TSynchroObject {
  NV_CLASS(TCriticalSection, TSynchroObject)
 public:
  void Acquire() override { FLock.lock(); }
  void Release() override { FLock.unlock(); }
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  bool TryEnter() { return FLock.try_lock(); }

 private:
  std::recursive_mutex FLock;
};

// An event: manual reset (stays signalled until ResetEvent) or auto reset (one waiter
// takes the signal). Timed waits run on the clock.
class TEvent : public TSynchroObject {
  NV_CLASS(TEvent, TSynchroObject)
 public:
  explicit TEvent(bool AManualReset = true, bool AInitialState = false)
      : FManualReset(AManualReset), FSignaled(AInitialState) {}
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(Cardinal ATimeout = INFINITE) override;
  void Acquire() override { WaitFor(INFINITE); }
  void Release() override { SetEvent(); }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

// --- TThreadList -----------------------------------------------------------------------

class TThreadListBase : public TObject {
  NV_CLASS(TThreadListBase, TObject)
};

// A list behind a lock. LockList returns the list with the lock held until UnlockList;
// Add, Remove and Clear take the lock themselves. Add follows Duplicates (default: ignore
// an item already in the list; dupError raises EListError "Duplicates not allowed").
// TListType may be an owning list (TObjectList<T>) so that removing an item frees it.
template <class T, class TListType = TList<T>>
class TThreadList : public TThreadListBase {
 public:
  TListType& LockList() {
    FLock.lock();
    return FList;
  }
  void UnlockList() { FLock.unlock(); }

  void Add(const T& AItem) {
    std::lock_guard guard(FLock);
    if (FDuplicates != TDuplicates::dupAccept && FList.Contains(AItem)) {
      if (FDuplicates == TDuplicates::dupError) throw EListError("Duplicates not allowed");
      return;
    }
    FList.Add(AItem);
  }
  void Remove(const T& AItem) {
    std::lock_guard guard(FLock);
    FList.Remove(AItem);
  }
  void Clear() {
    std::lock_guard guard(FLock);
    FList.Clear();
  }
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates AValue) { FDuplicates = AValue; }

 private:
  std::recursive_mutex FLock;
  TListType FList;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

// Holds a thread list's lock for a scope.
template <class TThreadListType>
class TThreadListLock {
 public:
  explicit TThreadListLock(TThreadListType& AList) : FOwner(AList), FList(AList.LockList()) {}
  ~TThreadListLock() { FOwner.UnlockList(); }
  TThreadListLock(const TThreadListLock&) = delete;
  TThreadListLock& operator=(const TThreadListLock&) = delete;
  auto& List() { return FList; }

 private:
  TThreadListType& FOwner;
  decltype(std::declval<TThreadListType&>().LockList()) FList;
};

// --- TTask -----------------------------------------------------------------------------

enum class TTaskStatus { Created, WaitingToRun, Running, Completed, WaitingForChildren, Canceled, Exception };

class TTask;
using ITask = std::shared_ptr<TTask>;

// A procedure run on a background thread of its own (the engine runs a few short-lived
// ones). Wait returns when it is done and raises again the exception that ended it.
class TTask : public TObject {
  NV_CLASS(TTask, TObject)
 public:
  explicit TTask(TThreadProcedure AProc) : FProc(std::move(AProc)) {}
  TTask(const TTask&) = delete;
  TTask& operator=(const TTask&) = delete;

  static ITask Run(TThreadProcedure AProc);
  // Waits at most ATimeout ms (on the clock); false on timeout. Raises the procedure's
  // exception when it ended with one.
  bool Wait(Cardinal ATimeout = INFINITE);
  TTaskStatus Status() const;
  // Marks the task canceled; the procedure sees it through CheckCanceled when running.
  void Cancel();
  // In a task's procedure: raises EOperationCancelled when the task was canceled.
  static void CheckCanceled();
  static TTask* CurrentTask();

 private:
  void Start(const ITask& ASelf);
  TThreadProcedure FProc;
  mutable std::mutex FLock;
  std::condition_variable FDone;
  TTaskStatus FStatus = TTaskStatus::Created;
  bool FCancelRequested = false;
  std::exception_ptr FException;
};

NV_EXCEPTION(EOperationCancelled, Exception)

}  // namespace rtl
