// The one tick source of the process. Every reading of time (tick counts, stopwatches, the
// timer service) and every timed wait (sleeps, event and monitor waits, the application's
// idle wait, the frame timer) goes through the installed clock: the system's monotonic
// clock, or a TFakeClock that a test installs and moves by hand.
//
// A fake clock drives the waits as well: a thread that sleeps on it wakes when the test
// moves the clock past its deadline (or when it is signalled), never because real time
// passed. Tests on it therefore never race real time. A test can also see who sleeps on
// the fake clock (Sleepers, NextDeadline) and step the clock from one deadline to the next.
//
// Times are Int64 nanoseconds on the clock (arbitrary origin); tick counts are Int64
// milliseconds and never wrap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

// Timeout value meaning "no limit" for the waits that take milliseconds.
inline constexpr Cardinal INFINITE = 0xFFFFFFFFu;
// Deadline meaning "no limit" for the waits that take a clock time.
inline constexpr Int64 NoDeadline = std::numeric_limits<Int64>::max();
inline constexpr Int64 NanosecondsPerMillisecond = 1000000;

// A non-owning reference to a predicate, so that hot waits allocate nothing. It must not
// outlive the callable it refers to (use it as a call argument only).
class TWaitPredicate {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TWaitPredicate>>>
  TWaitPredicate(F&& AFunction)  // NOLINT: implicit on purpose
      : FObject(const_cast<void*>(static_cast<const void*>(&AFunction))),
        FCall([](void* AObject) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(AObject))()); }) {}
  bool operator()() const { return FCall(FObject); }

 private:
  void* FObject;
  bool (*FCall)(void*);
};

class TClock : public TObject {
  NV_CLASS(TClock, TObject)
 public:
  // Monotonic time in nanoseconds.
  virtual Int64 Nanoseconds() = 0;
  // Called with ALock held (ACond's mutex): waits until APredicate holds or the clock
  // reaches ADeadline (a finite time). Returns the predicate's value at the end. As with
  // any condition-variable wait the lock is released while waiting and held again on return.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACond, Int64 ADeadline,
                         TWaitPredicate APredicate) = 0;
};

// The system's monotonic clock (the default).
class TSystemClock final : public TClock {
  NV_CLASS(TSystemClock, TClock)
 public:
  Int64 Nanoseconds() override;
  bool WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACond, Int64 ADeadline,
                 TWaitPredicate APredicate) override;
};

// A clock that only moves when told to. It starts at AStartMilliseconds (not 0: code that
// treats a tick count of 0 as "never" must see a running machine).
//
// Advance and friends wake the sleepers whose deadline has come; they briefly take the
// lock of each such wait, so they must not be called while holding a lock that a timed wait
// uses. Destroying the clock ends all waits on it (as timeouts) and waits until they have
// left it; uninstall it (TFakeClockScope does) before that.
class TFakeClock final : public TClock {
  NV_CLASS(TFakeClock, TClock)
 public:
  explicit TFakeClock(Int64 AStartMilliseconds = 1000000);
  ~TFakeClock() override;
  TFakeClock(const TFakeClock&) = delete;
  TFakeClock& operator=(const TFakeClock&) = delete;

  Int64 Nanoseconds() override { return FNow.load(); }
  Int64 Milliseconds() const { return FNow.load() / NanosecondsPerMillisecond; }
  bool WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACond, Int64 ADeadline,
                 TWaitPredicate APredicate) override;

  // Moves the clock forward; raises EArgumentOutOfRangeException for a step back.
  void Advance(Int64 AMilliseconds) { AdvanceNanoseconds(AMilliseconds * NanosecondsPerMillisecond); }
  void AdvanceNanoseconds(Int64 ANanoseconds);
  void AdvanceTo(Int64 ATime);

  // Timed waits in progress whose deadline lies ahead (a thread between two waits is not
  // counted), and the earliest of their deadlines (NoDeadline when there is none).
  int Sleepers() const;
  Int64 NextDeadline() const;
  // Both in one look: read apart, a wait may end (or begin) between the two.
  struct TSleepState {
    int Sleepers = 0;
    Int64 NextDeadline = NoDeadline;
  };
  TSleepState SleepState() const;
  // Moves the clock to NextDeadline; false (and no move) when nobody sleeps.
  bool AdvanceToNextDeadline();
  // Test harness: waits in real time (at most ARealTimeoutMs) until at least ACount timed
  // waits sleep on the clock. False on timeout.
  bool WaitForSleepers(int ACount, int ARealTimeoutMs = 10000) const;

 private:
  struct TWaiter {
    Int64 Deadline;
    std::mutex* Mutex;
    std::condition_variable* Cond;
    bool Fired;
  };
  void FireDue(std::unique_lock<std::mutex>& AListLock);

  std::atomic<Int64> FNow;
  std::atomic<bool> FReleased{false};
  std::atomic<int> FActiveWaits{0};  // calls inside WaitUntil
  mutable std::mutex FLock;  // guards FWaiters; taken before any waiter's own mutex
  mutable std::condition_variable FChanged;
  std::vector<TWaiter*> FWaiters;
};

// The installed clock (the system clock unless a test installed another).
TClock& Clock();
// Installs AClock (nullptr: the system clock) and returns the previously installed one
// (nullptr when that was the system clock). Install and remove clocks only while no thread
// waits on them.
TClock* SetClock(TClock* AClock);

inline Int64 ClockNow() { return Clock().Nanoseconds(); }
// Milliseconds on the clock.
inline Int64 TickCount() { return ClockNow() / NanosecondsPerMillisecond; }
// The clock time AMilliseconds from now; NoDeadline for INFINITE.
Int64 DeadlineAfter(Cardinal AMilliseconds);

// With ALock held on ACond's mutex: waits until APredicate holds or the installed clock
// reaches ADeadline (NoDeadline: no limit). Returns the predicate's value at the end.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACond, Int64 ADeadline, Pred&& APredicate) {
  if (ADeadline == NoDeadline) {
    ACond.wait(ALock, APredicate);
    return true;
  }
  return Clock().WaitUntil(ALock, ACond, ADeadline, TWaitPredicate(APredicate));
}

// Blocks the calling thread for AMilliseconds on the clock (0: gives up the time slice).
// TThread::Sleep is the form that a thread's Terminate can cut short.
void Sleep(Cardinal AMilliseconds);
// Blocks until the clock reaches ADeadline.
void SleepUntil(Int64 ADeadline);

// Installs a fresh fake clock for its lifetime and puts the previous clock back after.
// Declare it before the threads and objects that use it, so that they end first.
class TFakeClockScope {
 public:
  explicit TFakeClockScope(Int64 AStartMilliseconds = 1000000);
  ~TFakeClockScope();
  TFakeClockScope(const TFakeClockScope&) = delete;
  TFakeClockScope& operator=(const TFakeClockScope&) = delete;
  TFakeClock& operator*() { return FClock; }
  TFakeClock* operator->() { return &FClock; }

 private:
  TFakeClock FClock;
  TClock* FPrevious;
};

// Measures elapsed time on the clock (a value type, like the framework's record; not
// thread-safe). Ticks are nanoseconds.
struct TStopwatch {
  static constexpr Int64 Frequency = 1000000000;
  static constexpr bool IsHighResolution = true;

  static TStopwatch Create() { return TStopwatch(); }
  static TStopwatch StartNew() {
    TStopwatch s;
    s.Start();
    return s;
  }
  static Int64 GetTimeStamp() { return ClockNow(); }

  void Start() {
    if (!FRunning) {
      FStartTimeStamp = GetTimeStamp();
      FRunning = true;
    }
  }
  void Stop() {
    if (FRunning) {
      FElapsed += GetTimeStamp() - FStartTimeStamp;
      FRunning = false;
    }
  }
  void Reset() {
    FElapsed = 0;
    FRunning = false;
    FStartTimeStamp = 0;
  }
  void Restart() {
    Reset();
    Start();
  }
  bool IsRunning() const { return FRunning; }
  Int64 ElapsedTicks() const { return FElapsed + (FRunning ? GetTimeStamp() - FStartTimeStamp : 0); }
  Int64 ElapsedMilliseconds() const { return ElapsedTicks() / NanosecondsPerMillisecond; }
  double ElapsedSeconds() const { return static_cast<double>(ElapsedTicks()) / Frequency; }

 private:
  Int64 FElapsed = 0;
  Int64 FStartTimeStamp = 0;
  bool FRunning = false;
};

}  // namespace rtl
