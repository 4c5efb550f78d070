// The window's wake-up descriptor and the threads that wake the loop through it: a thread
// that took the wake hook just before the last window closed may still write its wake-up;
// that write must never reach a descriptor the window closed, whose number a newly opened
// file may have by then. Runs on an X server of its own (Xvfb).
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "XvfbServer.h"
#include "fmx/Forms.h"
#include "rtl/Threads.h"

namespace {

// The eventfd descriptors the process has open.
std::set<int> OpenEventFds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == "anon_inode:[eventfd]" && !ec)
      fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Set on the thread that the test pause holds.
thread_local bool tlsHoldInWake = false;

TEST(WindowWakeTest, AWakeUnderwayWhenTheLastWindowClosesWritesIntoNoDescriptorOpenedSince) {
  nvtest::TXvfb xvfb;
  if (!xvfb.Running()) GTEST_FAIL() << "could not start Xvfb (install it with scripts/install-deps)";
  const std::set<int> before = OpenEventFds();
  auto* form = rtl::Create<fmx::TForm>(nullptr);
  form->SetClientSize(64, 48);
  form->Show();
  ASSERT_TRUE(form->HasWindow());
  std::vector<int> made;
  const std::set<int> after = OpenEventFds();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
  ASSERT_EQ(made.size(), 1u) << "the window's wake-up descriptor";
  const int wake = made.front();

  // A worker queues a procedure and stops after taking the wake hook, before calling it.
  std::mutex lock;
  std::condition_variable cond;
  bool held = false, go = false;
  rtl::SetWakeHookTestPause([&] {
    if (!tlsHoldInWake) return;
    std::unique_lock guard(lock);
    held = true;
    cond.notify_all();
    cond.wait(guard, [&] { return go; });
  });
  bool ran = false;
  std::thread worker([&] {
    tlsHoldInWake = true;
    rtl::TThread::Queue(nullptr, [&] { ran = true; });
  });
  {
    std::unique_lock guard(lock);
    cond.wait(guard, [&] { return held; });
  }

  // The last window goes, and with it the connection. New descriptors take the lowest free
  // numbers: opened up to the wake-up descriptor's number, one of them gets it if it was
  // closed.
  rtl::Free(form);
  std::vector<int> opened;
  for (int fd = -1; fd < wake && opened.size() <= static_cast<size_t>(wake);) {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) break;
    opened.push_back(fd);
  }
  {
    std::lock_guard guard(lock);
    go = true;
    cond.notify_all();
  }
  worker.join();
  rtl::SetWakeHookTestPause(nullptr);

  EXPECT_FALSE(opened.empty());
  for (int fd : opened) {
    std::uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, sizeof(count)), -1) << "descriptor " << fd << " (the window's was " << wake
                                                   << ") got a wake-up of " << count;
    close(fd);
  }
  // Once the last call that could use it is over, the window's descriptor is closed.
  EXPECT_EQ(OpenEventFds().count(wake), 0u);
  rtl::CheckSynchronize();
  EXPECT_TRUE(ran);
}

}  // namespace
