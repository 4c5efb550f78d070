// Helpers of the viewport suites: a viewport whose display refresh rate is chosen by the
// test, a stand-in for the sky box (a 3D control whose class carries the sky box's name), a
// watchdog that ends the process when a join hangs, and a pump for the main-thread queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Norvale.Viewport.h"
#include "fmx/Controls3D.h"
#include "rtl/Threads.h"

namespace nvtest {

using namespace Norvale;

// The display refresh rate is what the test says instead of what the screen reports.
class TRefreshViewport : public TNorvaleViewport {
 public:
  TRefreshViewport(rtl::TComponent* AOwner, rtl::Integer ARefreshRate)
      : TNorvaleViewport(AOwner), FRefreshRate(ARefreshRate) {}
  void UpdateDisplayRefreshRate() override { SetDisplayRefreshRate(FRefreshRate); }

 private:
  rtl::Integer FRefreshRate;
};

// Counts its render steps.
class TCountingViewport : public TNorvaleViewport {
 public:
  using TNorvaleViewport::TNorvaleViewport;
  int Renders = 0;
  void Render() override {
    ++Renders;
    TNorvaleViewport::Render();
  }
};

// Stands in for the sky box until it exists: the viewport knows a sky box by its class name.
class TStandInSkyBox : public fmx::TControl3D {
  NV_CLASS(TStandInSkyBox, fmx::TControl3D)
 public:
  using fmx::TControl3D::TControl3D;
};

// Ends the process (a hung join cannot fail a test any other way) when it is not disarmed
// within ASeconds of real time.
class TWatchdog {
 public:
  TWatchdog(int ASeconds, std::string AWhat) : FWhat(std::move(AWhat)) {
    FThread = std::thread([this, ASeconds] {
      std::unique_lock lock(FLock);
      if (!FCond.wait_for(lock, std::chrono::seconds(ASeconds), [this] { return FDisarmed; })) {
        std::fprintf(stderr, "watchdog: %s did not finish within %d s\n", FWhat.c_str(), ASeconds);
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~TWatchdog() { Disarm(); }
  void Disarm() {
    {
      std::lock_guard lock(FLock);
      FDisarmed = true;
    }
    FCond.notify_all();
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::string FWhat;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FDisarmed = false;
  std::thread FThread;
};

// Runs the main-thread queue until ADone holds (each wait ends when something arrives).
inline void PumpUntil(const std::function<bool()>& ADone) {
  while (!ADone()) rtl::CheckSynchronize(100);
}

}  // namespace nvtest
