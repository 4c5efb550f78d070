// The frame timer's thread against a viewport that has no render context (no renderer, so
// no GL): ticks reach the main thread through Synchronize, and destruction joins the timer
// whether it runs or was suspended. These suites also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include "ViewportTestSupport.h"
#include "rtl/Classes.h"
#include "rtl/Log.h"

#include <string>

namespace nvtest {
namespace {

// A viewport owned by a plain component: no parent, so no size, no renderer, no context.
struct TContextlessViewport {
  rtl::TOwned<rtl::TComponent> Owner{rtl::Create<rtl::TComponent>(nullptr)};
  TNorvaleViewport* Viewport = rtl::Create<TNorvaleViewport>(Owner.get());
  TContextlessViewport() {
    Viewport->SetDiagnosticsActive(true);
    Viewport->SetFixedFrameRate(1000);  // a tick every millisecond
  }
  Int64 Frames() const { return Viewport->Diagnostics().TotalFrames; }
};

TEST(ViewportThreadTest, TimerDeliversFramesThroughSynchronize) {
  rtl::TLogCapture log;
  TContextlessViewport v;
  ASSERT_EQ(v.Viewport->GetContext(), nullptr);
  ASSERT_FALSE(v.Viewport->FrameTimer()->Active());
  TWatchdog watchdog(60, "ten frames through Synchronize");
  v.Viewport->SetUseFixedFrameRate(true);
  EXPECT_TRUE(v.Viewport->FrameTimer()->Active());
  PumpUntil([&] { return v.Frames() >= 10; });
  v.Viewport->SetUseFixedFrameRate(false);
  EXPECT_GE(v.Frames(), 10);
  EXPECT_TRUE(log.Contains("rendering aborted - context not assigned"));
  EXPECT_EQ(v.Viewport->FixedRendering(), 0);
  v.Owner.reset();  // frees the viewport with its suspended timer
  watchdog.Disarm();
}

// Ticks may be waiting in Synchronize when the viewport goes: the join runs them.
TEST(ViewportThreadTest, DestructionWhileTheTimerRunsJoins) {
  TContextlessViewport v;
  v.Viewport->SetUseFixedFrameRate(true);
  PumpUntil([&] { return v.Frames() >= 3; });
  TWatchdog watchdog(60, "destroying a viewport whose timer runs");
  v.Owner.reset();
  watchdog.Disarm();
  SUCCEED();
}

TEST(ViewportThreadTest, DestructionAfterSuspendingTheTimerJoins) {
  TContextlessViewport v;
  v.Viewport->SetUseFixedFrameRate(true);
  PumpUntil([&] { return v.Frames() >= 3; });
  v.Viewport->SetUseFixedFrameRate(false);
  EXPECT_FALSE(v.Viewport->FrameTimer()->Active());
  TWatchdog watchdog(60, "destroying a viewport whose timer was suspended");
  v.Owner.reset();
  watchdog.Disarm();
  SUCCEED();
}

// Without a context the render step only logs; the frame still counts.
TEST(ViewportThreadTest, FrameHandlerWithoutAContextLogsAndCounts) {
  rtl::TLogCapture log;
  TContextlessViewport v;
  v.Viewport->DoOnFrameTimer(nullptr);
  EXPECT_EQ(v.Frames(), 1);
  int aborted = 0;
  for (const std::string& line : log.Lines()) aborted += line == "rendering aborted - context not assigned";
  EXPECT_EQ(aborted, 1);
}

}  // namespace
}  // namespace nvtest
