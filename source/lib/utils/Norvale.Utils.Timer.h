// The frame timer: a thread that hands a tick to the main thread each time its interval
// has passed, and measures how many ticks it delivers per second.
#pragma once

#include <atomic>
#include <functional>

#include "rtl/Clock.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"

namespace Norvale {

// Synchronized: the tick runs through TThread::Synchronize and the thread waits for it,
// so the frame period is the longer of the interval and the tick's own time. Enqueued:
// the tick is queued (TThread::Queue) and the thread goes on.
enum class TNorvaleTimerMode { Synchronized, Enqueued };

using TOnTimerEvent = std::function<void(rtl::TObject* ASender)>;

// Created suspended; Active := True starts it. A tick comes when Interval milliseconds
// have passed since the previous one (at the stopwatch's millisecond resolution).
// Between ticks the thread sleeps until the next deadline rather than polling: a polling
// thread would take a core away from the software rasterizer. Terminate, Active := False
// and a change of Interval or Mode end the sleep, so they take effect on the loop's next
// turn. Freeing the timer stops the thread and waits for it; a tick waiting in
// Synchronize then still runs.
class TNorvaleTimer : public rtl::TThread {
  NV_CLASS(TNorvaleTimer, rtl::TThread)
 public:
  TNorvaleTimer();

  TNorvaleTimerMode Mode() const { return FMode.load(); }
  void SetMode(TNorvaleTimerMode AValue);
  rtl::Integer Interval() const { return FInterval.load(); }
  void SetInterval(rtl::Integer AValue);
  TOnTimerEvent OnTimer() const;
  void SetOnTimer(TOnTimerEvent AValue);
  // Started and not suspended.
  bool Active() const;
  // Suspended := not AValue; True the first time starts the thread.
  void SetActive(bool AValue);
  // Ticks per second over the last measured period of at least one second; 0 before.
  rtl::Single FPS() const { return FLastFPS.load(); }

 protected:
  void Execute() override;

 private:
  std::atomic<TNorvaleTimerMode> FMode{TNorvaleTimerMode::Synchronized};
  std::atomic<rtl::Integer> FInterval{1000};
  rtl::TStopwatch FCadencer;
  rtl::Int64 FFrameCount = 0;
  std::atomic<rtl::Single> FLastFPS{0.0f};
  TOnTimerEvent FOnTimer;  // guarded by the object's monitor
};

}  // namespace Norvale
