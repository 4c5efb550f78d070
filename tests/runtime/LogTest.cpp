/*
 * Checks that debug lines are bare while warnings, errors and notices carry a level prefix, that
 * nested TLogCapture scopes hand the sink back in turn, and that concurrent logging loses no line.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rtl/Log.h"

using namespace rtl;

TEST(Log, LevelPrefixesAndCapture) {
  TLogCapture outer;
  Log.d("plain");
  {
    TLogCapture inner;
    Log.Warning("w");
    Log.Error("e");
    Log.Notice("n");
    EXPECT_EQ(inner.Lines(), (std::vector<std::string>{"<WARNING> w", "<ERROR> e", "<NOTICE> n"}));
    EXPECT_TRUE(inner.Contains("ERROR> e"));
  }
  Log.d("after");
  EXPECT_EQ(outer.Text(), "plain\nafter") << "the inner capture restored the outer sink";
}

TEST(Log, CaptureIsThreadSafe) {
  TLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) Log.d("x");
    });
  for (auto& t : threads) t.join();
  // Four threads times 250 lines each gives 1000.
  EXPECT_EQ(capture.Lines().size(), 1000u);
}
