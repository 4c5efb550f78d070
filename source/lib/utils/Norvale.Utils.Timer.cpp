#include "Norvale.Utils.Timer.h"

#include <algorithm>

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleTimer, "Norvale.Utils.Timer")

using rtl::Int64;
using rtl::NanosecondsPerMillisecond;

TNorvaleTimer::TNorvaleTimer() : rtl::TThread(true) {
  SetPriority(rtl::tpHigher);
}

void TNorvaleTimer::SetMode(TNorvaleTimerMode AValue) {
  {
    rtl::TMonitorLock lock(this);
    FMode = AValue;
  }
  Wake();
}

void TNorvaleTimer::SetInterval(rtl::Integer AValue) {
  {
    rtl::TMonitorLock lock(this);
    FInterval = AValue;
  }
  Wake();
}

TOnTimerEvent TNorvaleTimer::OnTimer() const {
  rtl::TMonitorLock lock(this);
  return FOnTimer;
}

void TNorvaleTimer::SetOnTimer(TOnTimerEvent AValue) {
  rtl::TMonitorLock lock(this);
  FOnTimer = std::move(AValue);
}

bool TNorvaleTimer::Active() const { return Started() && !Suspended(); }

void TNorvaleTimer::SetActive(bool AValue) {
  rtl::TMonitorLock lock(this);
  SetSuspended(!AValue);
}

void TNorvaleTimer::Execute() {
  constexpr Int64 second = 1000 * NanosecondsPerMillisecond;
  FFrameCount = 0;
  FCadencer.Start();
  Int64 t0 = rtl::ClockNow();
  while (!Terminated()) {
    const Int64 interval = std::max<rtl::Integer>(0, FInterval.load());
    if (FCadencer.ElapsedMilliseconds() >= interval) {
      ++FFrameCount;
      FCadencer.Restart();
      // The handler is copied under the monitor and called without it: a handler that
      // sets Interval takes the monitor on the main thread while this thread waits.
      TOnTimerEvent handler = OnTimer();
      if (handler) {
        auto tick = [this, handler] { handler(this); };
        if (FMode.load() == TNorvaleTimerMode::Synchronized)
          Synchronize(tick);
        else
          Queue(tick);
      }
    }

    const Int64 now = rtl::ClockNow();
    const Int64 elapsed = now - t0;
    if (elapsed >= second) {
      if (FFrameCount > 0)
        FLastFPS = static_cast<rtl::Single>(static_cast<double>(FFrameCount) / (static_cast<double>(elapsed) / second));
      FFrameCount = 0;
      t0 = now;
    }

    // Sleep until the next moment that changes an outcome: the next tick's deadline or the
    // end of the rate-measuring second, whichever comes first.
    const Int64 nextTick = now + (interval * NanosecondsPerMillisecond - FCadencer.ElapsedTicks());
    const Int64 deadline = std::min(nextTick, t0 + second);
    if (deadline > now)
      SleepUntil(deadline);
    else
      Yield();
  }
}

}  // namespace Norvale
