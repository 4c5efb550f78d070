// Helpers of the thread tests: real-time handshakes that fail instead of hanging.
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

#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace nvtest {

// Ends the test program with a failure when it is not disarmed (destroyed) within
// ASeconds: a deadlock then fails the run instead of hanging it.
class TWatchdog {
 public:
  explicit TWatchdog(std::string AWhat, int ASeconds = 10) : FWhat(std::move(AWhat)) {
    FThread = std::thread([this, ASeconds] {
      std::unique_lock lock(FLock);
      if (!FCond.wait_for(lock, std::chrono::seconds(ASeconds), [this] { return FDone; })) {
        std::fprintf(stderr, "Watchdog: '%s' did not finish within %d s\n", FWhat.c_str(), ASeconds);
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~TWatchdog() {
    {
      std::lock_guard guard(FLock);
      FDone = true;
    }
    FCond.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  std::string FWhat;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FDone = false;
  std::thread FThread;
};

// Waits in real time until APredicate holds; false after ATimeoutMs.
inline bool WaitReal(const std::function<bool()>& APredicate, int ATimeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Runs the main-thread queue until APredicate holds; false after ATimeoutMs (real time).
inline bool PumpUntil(const std::function<bool()>& APredicate, int ATimeoutMs = 10000) {
  return WaitReal(
      [&] {
        rtl::CheckSynchronize();
        return APredicate();
      },
      ATimeoutMs);
}

// Every test leaves the main-thread queue empty and the system clock installed.
class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(rtl::PendingSynchronizeCount(), 0);
    EXPECT_TRUE(rtl::Is<rtl::TSystemClock>(&rtl::Clock()));
  }
};

}  // namespace nvtest
