// An X server of its own for the window tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nvtest {

// An X server for the test: Xvfb on a display number it picks itself (-displayfd), made
// the process's DISPLAY unless ASetDisplay is false, stopped at the end. AScreen is its screen
// 0 (width x height x depth).
class TXvfb {
 public:
  explicit TXvfb(const std::string& AScreen = "1280x1024x24", bool ASetDisplay = true) : FSetDisplay(ASetDisplay) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    // -noreset: the server would reset when its last client leaves (a screen query's short
    // connection) and refuse the next connection meanwhile.
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", AScreen.c_str(), "-nolisten", "tcp",
                          "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawnp(&FPid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      FPid = 0;
      close(fds[0]);
      return;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    FNumber = std::atoi(number.c_str());
    FDisplay = ":" + number;
    if (FSetDisplay) setenv("DISPLAY", FDisplay.c_str(), 1);
  }
  ~TXvfb() {
    Stop();
    if (FSetDisplay) unsetenv("DISPLAY");
  }
  // Ends the server now (its clients lose their connection).
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = 0;
  }
  bool Running() const { return !FDisplay.empty(); }
  const std::string& Display() const { return FDisplay; }
  int Number() const { return FNumber; }

 private:
  bool FSetDisplay = true;
  pid_t FPid = 0;
  int FNumber = -1;
  std::string FDisplay;
};

}  // namespace nvtest
