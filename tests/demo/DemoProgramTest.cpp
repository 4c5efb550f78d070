// The demo program where it cannot show its window: DISPLAY unset, a display with no server,
// a 16-bit screen; each time it ends, says why and ends with a status that is not 0. And on
// a display whose server closes its first connections during their setup (as a server does
// while it resets after its last client left), it tries again and shows its window; its
// connection lost after the setup, it ends with a word of why (never silently by SIGPIPE).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/XvfbServer.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds for a program that never does what the test waits for (the sanitizer build on a
// busy machine takes tens of seconds to show its window); a passing run ends on the event.
constexpr auto KEndBound = std::chrono::seconds(120);
constexpr auto KWindowBound = std::chrono::seconds(180);
constexpr const char* KTitle = "Norvale3D - Tethera Demo";

// The local socket of display ANumber: Xlib tries the abstract name first, then the file of
// the same path.
sockaddr_un SocketAddress(int ANumber, bool AAbstract, socklen_t& ALength) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(ANumber);
  const size_t offset = AAbstract ? 1 : 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  ALength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return address;
}

// A connected socket to display ANumber's local socket; -1 when nothing listens there.
int ConnectTo(int ANumber, bool AAbstract) {
  socklen_t length = 0;
  const sockaddr_un address = SocketAddress(ANumber, AAbstract, length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool SomethingListens(int ANumber) {
  for (const bool abstract : {true, false}) {
    const int fd = ConnectTo(ANumber, abstract);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

// A display number of the test's own, with nothing listening on it: its lock file (the X
// servers' convention, the owner's pid in ten characters) keeps servers off it.
class TDisplayNumber {
 public:
  TDisplayNumber() {
    std::mt19937 random(std::random_device{}());
    const int first = 300 + static_cast<int>(random() % 500);
    for (int i = 0; i < 500; ++i) {
      const int number = first + i;
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      char text[16];
      std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(getpid()));
      const bool written = write(fd, text, 11) == 11;
      close(fd);
      if (!written || SomethingListens(number)) {
        unlink(lock.c_str());
        continue;
      }
      FNumber = number;
      FLock = lock;
      return;
    }
  }
  ~TDisplayNumber() {
    if (!FLock.empty()) unlink(FLock.c_str());
  }
  TDisplayNumber(const TDisplayNumber&) = delete;
  TDisplayNumber& operator=(const TDisplayNumber&) = delete;
  bool Valid() const { return FNumber >= 0; }
  int Number() const { return FNumber; }
  std::string Display() const { return ":" + std::to_string(FNumber); }

 private:
  int FNumber = -1;
  std::string FLock;
};

// How the stand-in display drops a connection during its setup, as a server that resets
// does.
enum class TDrop {
  RefuseWrites,  // shut for reading before the client's setup request comes: its write fails
                 // (EPIPE), which raises SIGPIPE in the client
  AfterReading,  // closed once the setup request was read: the client reads the end of the stream
  Unread,        // closed with the request unread: the client's read is refused (ECONNRESET)
};

// A display that drops its first connections as ADrops says, in turn, and relays the rest to
// the X server of display ATarget until Cut. With AHoldClients, clients take Authority() as
// their XAUTHORITY: a FIFO whose reader waits until the stand-in has taken its connection and
// opens the FIFO for it (a client reads that file between its connect and its first write, so
// a connection refuses writes before the client's first one).
class TStandInDisplay {
 public:
  TStandInDisplay(int ATarget, std::vector<TDrop> ADrops, bool AHoldClients)
      : FTarget(ATarget), FDrops(std::move(ADrops)) {
    if (!FNumber.Valid() || pipe2(FStop, O_CLOEXEC) != 0 || pipe2(FCut, O_CLOEXEC) != 0) return;
    if (AHoldClients) {
      FAuthority = fs::temp_directory_path() / ("nv-xauthority-" + std::to_string(getpid()) + "-" +
                                                std::to_string(FNumber.Number()));
      std::error_code ec;
      fs::remove(FAuthority, ec);
      if (mkfifo(FAuthority.c_str(), 0600) != 0) return;
    }
    FListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = SocketAddress(FNumber.Number(), true, length);
    if (bind(FListen, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(FListen, 16) != 0) return;
    FServer = std::thread([this] { Serve(); });
  }
  ~TStandInDisplay() {
    if (FServer.joinable()) {
      [[maybe_unused]] const auto n = write(FStop[1], "x", 1);
      FServer.join();
    }
    for (std::thread& relay : FRelays) relay.join();
    for (int fd : {FListen, FStop[0], FStop[1], FCut[0], FCut[1]})
      if (fd >= 0) close(fd);
    if (!FAuthority.empty()) {
      std::error_code ec;
      fs::remove(FAuthority, ec);
    }
  }
  TStandInDisplay(const TStandInDisplay&) = delete;
  TStandInDisplay& operator=(const TStandInDisplay&) = delete;

  bool Running() const { return FServer.joinable(); }
  std::string Display() const { return FNumber.Display(); }
  const fs::path& Authority() const { return FAuthority; }
  int Dropped() const { return FDropped; }
  int Relayed() const { return FRelayed; }
  // The relayed connections stop taking what their clients write from now on, as a server
  // that went away: a client's next write fails (EPIPE), and it learns of it from that write
  // (no end of stream comes).
  void Cut() { [[maybe_unused]] const auto n = write(FCut[1], "x", 1); }

 private:
  // Waits until AFd shows AEvents (hang-up and errors always count); false once the display
  // stops.
  bool WaitFor(int AFd, short AEvents) const {
    pollfd fds[2] = {{AFd, AEvents, 0}, {FStop[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  // Lets the client of AClient read the authority file (nothing in it), once it waits there;
  // a client that closes first (one that only looks whether something listens) is let be.
  void LetRead(int AClient) const {
    if (FAuthority.empty()) return;
    for (;;) {
      const int writer = open(FAuthority.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        close(writer);
        return;
      }
      pollfd fds[2] = {{AClient, 0, 0}, {FStop[0], POLLIN, 0}};
      if (poll(fds, 2, 1) != 0) return;  // closed, or the display stops
    }
  }

  void Serve() {
    while (WaitFor(FListen, POLLIN)) {
      const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (static_cast<size_t>(FDropped) < FDrops.size()) {
        const TDrop drop = FDrops[static_cast<size_t>(FDropped)];
        if (drop == TDrop::RefuseWrites) shutdown(client, SHUT_RD);
        LetRead(client);
        if (drop == TDrop::RefuseWrites) {
          WaitFor(client, 0);  // the client gives up (closing early would tell it by a hang-up)
        } else if (drop == TDrop::AfterReading && WaitFor(client, POLLIN)) {
          char request[4096];
          [[maybe_unused]] const auto got = read(client, request, sizeof(request));
        }
        close(client);
        ++FDropped;
        continue;
      }
      LetRead(client);
      ++FRelayed;
      FRelays.emplace_back([this, client] { Relay(client); });
    }
  }

  void Relay(int AClient) {
    const int server = ConnectTo(FTarget, false);
    if (server >= 0) {
      std::vector<char> buffer(1 << 16);
      pollfd fds[4] = {{AClient, POLLIN, 0}, {server, POLLIN, 0}, {FStop[0], POLLIN, 0}, {FCut[0], POLLIN, 0}};
      bool open = true, cut = false;
      while (open && (fds[2].revents & POLLIN) == 0) {
        if (poll(fds, 4, -1) < 0) continue;
        if (!cut && (fds[3].revents & POLLIN)) {
          // What the client wrote before is still read and passed on (a reply it waits for
          // comes); its next write fails.
          shutdown(AClient, SHUT_RD);
          cut = true;
          fds[3].events = 0;
        }
        for (int side = 0; side < 2 && open; ++side) {
          if (fds[side].revents == 0) continue;
          const ssize_t got = read(fds[side].fd, buffer.data(), buffer.size());
          if (got == 0 && side == 0 && cut && (fds[0].revents & POLLHUP) == 0) {
            fds[0].events = 0;  // all the client wrote before the cut passed on: wait for its hang-up
            continue;
          }
          open = got > 0;
          // Never SIGPIPE here: the client may be gone.
          for (ssize_t at = 0; open && at < got;) {
            const ssize_t put =
                send(fds[1 - side].fd, buffer.data() + at, static_cast<size_t>(got - at), MSG_NOSIGNAL);
            open = put > 0;
            at += put;
          }
        }
      }
      close(server);
    }
    close(AClient);
  }

  TDisplayNumber FNumber;
  const int FTarget;
  const std::vector<TDrop> FDrops;
  fs::path FAuthority;
  int FListen = -1;
  int FStop[2] = {-1, -1};
  int FCut[2] = {-1, -1};  // stays readable once written
  std::atomic<int> FDropped{0};
  std::atomic<int> FRelayed{0};
  std::thread FServer;
  std::vector<std::thread> FRelays;  // the serving thread's until it is joined
};

// The demo program, its output (stdout and stderr) in a file; killed at the end if it still
// runs.
class TProgram {
 public:
  // ADisplay empty: DISPLAY unset; AAuthority, when given, is its XAUTHORITY.
  explicit TProgram(const std::string& ADisplay, const fs::path& AAuthority = {}) {
    FLog = fs::temp_directory_path() / ("nv-tethera-" + std::to_string(getpid()) + "-" +
                                        std::to_string(std::random_device{}()) + ".log");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
      if (std::strncmp(*entry, "DISPLAY=", 8) != 0 &&
          (AAuthority.empty() || std::strncmp(*entry, "XAUTHORITY=", 11) != 0))
        environment.emplace_back(*entry);
    if (!ADisplay.empty()) environment.push_back("DISPLAY=" + ADisplay);
    if (!AAuthority.empty()) environment.push_back("XAUTHORITY=" + AAuthority.string());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, FLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(NV_TETHERA), nullptr};
    if (posix_spawn(&FPid, NV_TETHERA, &actions, nullptr, argv, envp.data()) != 0) FPid = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TProgram() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(FLog, ec);
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  bool Started() const { return FPid > 0 || FStatus; }
  // Its wait status once it ended (looked at now, without waiting).
  std::optional<int> Ended() {
    int status = 0;
    if (FPid > 0 && waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = 0;
      FStatus = status;
    }
    return FStatus;
  }
  // Its wait status once it ended, nothing when it still runs after ABound.
  std::optional<int> WaitEnd(Clock::duration ABound) {
    const auto until = Clock::now() + ABound;
    while (!Ended() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Ended();
  }
  std::string Output() const {
    std::ifstream in(FLog);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path FLog;
  pid_t FPid = 0;
  std::optional<int> FStatus;
};

// Whether a top-level window titled ATitle is mapped (viewable) on ADisplay now.
bool TitledWindowShows(Display* ADisplay, const char* ATitle) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(ADisplay, DefaultRootWindow(ADisplay), &root, &parent, &children, &count)) return false;
  bool shows = false;
  for (unsigned i = 0; i < count && !shows; ++i) {
    char* name = nullptr;
    if (XFetchName(ADisplay, children[i], &name) && name) {
      XWindowAttributes attributes{};
      shows = std::strcmp(name, ATitle) == 0 && XGetWindowAttributes(ADisplay, children[i], &attributes) &&
              attributes.map_state == IsViewable;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return shows;
}

TEST(DemoProgramTest, WithoutItsWindowItEndsAndSaysWhy) {
  nvtest::TXvfb shallow("1280x1024x16", false);
  ASSERT_TRUE(shallow.Running()) << "could not start Xvfb (scripts/install-deps installs it)";
  const TDisplayNumber nobody;
  ASSERT_TRUE(nobody.Valid());
  struct TCase {
    const char* Name;
    std::string Display;  // empty: DISPLAY unset
    std::string Why;
  };
  const TCase cases[] = {
      {"DISPLAY unset", "", "DISPLAY is not set"},
      {"DISPLAY naming no display", "nonsense", "DISPLAY names no display: 'nonsense'"},
      {"no server", nobody.Display(),
       "cannot open the display '" + nobody.Display() + "': no X server is running there"},
      // Over TCP the program cannot tell a missing server from a resetting one: it tries again.
      {"no server on another host", "127.0.0.1" + nobody.Display(),
       "cannot open the display '127.0.0.1" + nobody.Display() + "': its X server took no connection within a second"},
      {"a 16-bit screen", shallow.Display(),
       "the screen of the display '" + shallow.Display() + "' has no 24-bit true-colour visual"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProgram program(c.Display);
    ASSERT_TRUE(program.Started());
    const std::optional<int> status = program.WaitEnd(KEndBound);
    const std::string output = program.Output();
    ASSERT_TRUE(status) << "still runs:\n" << output;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n" << output;
    EXPECT_NE(WEXITSTATUS(*status), 0) << output;
    EXPECT_NE(output.find("tethera: cannot show the demo window: " + c.Why), std::string::npos) << output;
    EXPECT_NE(output.find("scripts/run-demo captures the demo headless"), std::string::npos) << output;
  }
}

// Waits until the program's window shows on ALook (true), the program ends or ABound passes;
// AWhy says which of the last two.
bool WaitForWindow(Display* ALook, TProgram& AProgram, std::string& AWhy) {
  const auto until = Clock::now() + KWindowBound;
  for (;;) {
    if (TitledWindowShows(ALook, KTitle)) return true;
    if (const std::optional<int> ended = AProgram.Ended()) {
      AWhy = WIFSIGNALED(*ended) ? "the program was ended by signal " + std::to_string(WTERMSIG(*ended))
                                 : "the program ended with " + std::to_string(WEXITSTATUS(*ended));
      return false;
    }
    if (Clock::now() >= until) {
      AWhy = "the program still runs";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(DemoProgramTest, ShowsItsWindowOnADisplayThatDropsItsFirstConnections) {
  nvtest::TXvfb server("1280x1024x24", false);
  ASSERT_TRUE(server.Running()) << "could not start Xvfb (scripts/install-deps installs it)";
  // Each way twice: enough to drop the program's first tries of its window's connection,
  // whatever short queries it makes before (its first connection, the refresh-rate query,
  // meets a write refused).
  const std::vector<TDrop> drops = {TDrop::RefuseWrites, TDrop::AfterReading, TDrop::Unread,
                                    TDrop::RefuseWrites, TDrop::AfterReading, TDrop::Unread};
  TStandInDisplay dropping(server.Number(), drops, true);
  ASSERT_TRUE(dropping.Running());
  Display* look = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(look, nullptr);
  {
    TProgram program(dropping.Display(), dropping.Authority());
    ASSERT_TRUE(program.Started());
    std::string why;
    EXPECT_TRUE(WaitForWindow(look, program, why))
        << why << " without its window; " << dropping.Dropped() << " connections dropped, " << dropping.Relayed()
        << " relayed:\n"
        << program.Output();
    EXPECT_EQ(dropping.Dropped(), static_cast<int>(drops.size()));
    EXPECT_GE(dropping.Relayed(), 1);
  }
  XCloseDisplay(look);
}

// The window's connection lost after its setup, found by a write (the server stops taking
// what the program sends): the program ends with status 1 and says so; a write to the closed
// socket does not end it silently (SIGPIPE).
TEST(DemoProgramTest, LosingItsDisplayAfterTheSetupEndsItWithAWord) {
  nvtest::TXvfb server("1280x1024x24", false);
  ASSERT_TRUE(server.Running()) << "could not start Xvfb (scripts/install-deps installs it)";
  TStandInDisplay relay(server.Number(), {}, false);
  ASSERT_TRUE(relay.Running());
  Display* look = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(look, nullptr);
  {
    TProgram program(relay.Display());
    ASSERT_TRUE(program.Started());
    std::string why;
    ASSERT_TRUE(WaitForWindow(look, program, why)) << why << " without its window:\n" << program.Output();
    relay.Cut();
    const std::optional<int> status = program.WaitEnd(KEndBound);
    const std::string output = program.Output();
    ASSERT_TRUE(status) << "still runs:\n" << output;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n" << output;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << output;
    EXPECT_NE(output.find("The connection to the X server " + relay.Display() + " was lost"), std::string::npos)
        << output;
  }
  XCloseDisplay(look);
}

}  // namespace
