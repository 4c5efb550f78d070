#include "rtl/Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "rtl/Exceptions.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TClock, "System.Diagnostics")
NV_IMPLEMENT_CLASS(TSystemClock, "System.Diagnostics")
NV_IMPLEMENT_CLASS(TFakeClock, "System.Diagnostics")

namespace {

using TSteady = std::chrono::steady_clock;

// Never destroyed: threads may still read the clock while statics are torn down at exit.
TSystemClock& SystemClock() {
  static TSystemClock* clock = new TSystemClock();
  return *clock;
}

std::atomic<TClock*> gInstalledClock{nullptr};

}  // namespace

// --- TSystemClock --------------------------------------------------------------------

Int64 TSystemClock::Nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TSteady::now().time_since_epoch()).count();
}

bool TSystemClock::WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACond, Int64 ADeadline,
                             TWaitPredicate APredicate) {
  // The steady clock's epoch is the one Nanoseconds counts from.
  TSteady::time_point deadline{std::chrono::duration_cast<TSteady::duration>(std::chrono::nanoseconds(ADeadline))};
  while (!APredicate()) {
    if (ACond.wait_until(ALock, deadline) == std::cv_status::timeout) return APredicate();
  }
  return true;
}

// --- TFakeClock ----------------------------------------------------------------------

TFakeClock::TFakeClock(Int64 AStartMilliseconds) : FNow(AStartMilliseconds * NanosecondsPerMillisecond) {}

TFakeClock::~TFakeClock() {
  {
    std::unique_lock list(FLock);
    FReleased = true;
    FireDue(list);
  }
  // Every wait has been told to end; let them all leave before the clock goes. (Polled: a
  // leaving wait holds its caller's lock, which must not be held while taking FLock.)
  while (FActiveWaits.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

bool TFakeClock::WaitUntil(std::unique_lock<std::mutex>& ALock, std::condition_variable& ACond, Int64 ADeadline,
                           TWaitPredicate APredicate) {
  ++FActiveWaits;
  struct TLeave {
    std::atomic<int>& Count;
    ~TLeave() { --Count; }  // the wait's last touch of the clock
  } leave{FActiveWaits};
  for (;;) {
    if (APredicate()) return true;
    if (FReleased.load() || FNow.load() >= ADeadline) return false;

    // Registering takes the clock's lock, and Advance takes the clock's lock before the
    // waiter's: so the caller's lock is let go around (un)registering, as a wait would.
    TWaiter waiter{ADeadline, ALock.mutex(), &ACond, false};
    ALock.unlock();
    {
      std::lock_guard list(FLock);
      FWaiters.push_back(&waiter);
      if (FReleased.load() || FNow.load() >= ADeadline) waiter.Fired = true;
      FChanged.notify_all();
    }
    ALock.lock();
    // Advance stores the new time before it takes this lock to notify, so either this test
    // sees the new time or the notification finds the thread waiting.
    while (!APredicate() && FNow.load() < ADeadline && !FReleased.load()) ACond.wait(ALock);
    ALock.unlock();
    {
      std::lock_guard list(FLock);
      FWaiters.erase(std::find(FWaiters.begin(), FWaiters.end(), &waiter));
      FChanged.notify_all();
    }
    ALock.lock();
    // Another thread may have taken what the predicate waited for while the lock was free:
    // the loop looks again and only reports a timeout once the deadline has passed.
  }
}

void TFakeClock::FireDue(std::unique_lock<std::mutex>& AListLock) {
  (void)AListLock;
  Int64 now = FNow.load();
  bool released = FReleased.load();
  for (TWaiter* w : FWaiters) {
    if (w->Fired || (!released && w->Deadline > now)) continue;
    w->Fired = true;
    // Taking the waiter's lock orders this notification after its last look at the time.
    { std::lock_guard waiterLock(*w->Mutex); }
    w->Cond->notify_all();
  }
  FChanged.notify_all();
}

void TFakeClock::AdvanceNanoseconds(Int64 ANanoseconds) {
  if (ANanoseconds < 0) throw EArgumentOutOfRangeException("A clock cannot go backwards");
  std::unique_lock list(FLock);
  Int64 now = 0;
  if (__builtin_add_overflow(FNow.load(), ANanoseconds, &now))
    throw EArgumentOutOfRangeException("A clock cannot go beyond its last time");
  FNow.store(now);
  FireDue(list);
}

void TFakeClock::AdvanceTo(Int64 ATime) {
  std::unique_lock list(FLock);
  if (ATime < FNow.load()) throw EArgumentOutOfRangeException("A clock cannot go backwards");
  FNow.store(ATime);
  FireDue(list);
}

int TFakeClock::Sleepers() const { return SleepState().Sleepers; }

Int64 TFakeClock::NextDeadline() const { return SleepState().NextDeadline; }

TFakeClock::TSleepState TFakeClock::SleepState() const {
  std::lock_guard list(FLock);
  TSleepState state;
  for (const TWaiter* w : FWaiters) {
    if (w->Fired) continue;
    ++state.Sleepers;
    state.NextDeadline = std::min(state.NextDeadline, w->Deadline);
  }
  return state;
}

bool TFakeClock::AdvanceToNextDeadline() {
  std::unique_lock list(FLock);
  Int64 next = NoDeadline;
  for (const TWaiter* w : FWaiters)
    if (!w->Fired) next = std::min(next, w->Deadline);
  if (next == NoDeadline) return false;
  FNow.store(std::max(next, FNow.load()));
  FireDue(list);
  return true;
}

bool TFakeClock::WaitForSleepers(int ACount, int ARealTimeoutMs) const {
  std::unique_lock list(FLock);
  return FChanged.wait_for(list, std::chrono::milliseconds(ARealTimeoutMs), [&] {
    return std::count_if(FWaiters.begin(), FWaiters.end(), [](const TWaiter* w) { return !w->Fired; }) >= ACount;
  });
}

// --- The installed clock -------------------------------------------------------------

TClock& Clock() {
  TClock* clock = gInstalledClock.load(std::memory_order_acquire);
  return clock ? *clock : SystemClock();
}

TClock* SetClock(TClock* AClock) { return gInstalledClock.exchange(AClock, std::memory_order_acq_rel); }

Int64 DeadlineAfter(Cardinal AMilliseconds) {
  if (AMilliseconds == INFINITE) return NoDeadline;
  return ClockNow() + static_cast<Int64>(AMilliseconds) * NanosecondsPerMillisecond;
}

void SleepUntil(Int64 ADeadline) {
  if (ADeadline == NoDeadline) throw EArgumentOutOfRangeException("Sleep without an end");
  TClock& clock = Clock();
  if (Is<TSystemClock>(&clock)) {
    Int64 now = clock.Nanoseconds();
    if (ADeadline > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ADeadline - now));
    return;
  }
  std::mutex lock;
  std::condition_variable cond;
  std::unique_lock guard(lock);
  clock.WaitUntil(guard, cond, ADeadline, [] { return false; });
}

void Sleep(Cardinal AMilliseconds) {
  if (AMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  SleepUntil(ClockNow() + static_cast<Int64>(AMilliseconds) * NanosecondsPerMillisecond);
}

// --- TFakeClockScope -----------------------------------------------------------------

TFakeClockScope::TFakeClockScope(Int64 AStartMilliseconds) : FClock(AStartMilliseconds), FPrevious(SetClock(&FClock)) {}

TFakeClockScope::~TFakeClockScope() { SetClock(FPrevious); }

}  // namespace rtl
