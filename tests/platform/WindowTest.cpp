// A form in an X11 window on an X server of the test's own (Xvfb), checked from outside:
// its geometry and title through a second Xlib connection, its pixels through an
// ImageMagick screenshot, its input through xdotool, and its close request through the
// WM_DELETE_WINDOW client message the test sends itself. Then the same form without a
// display.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "XvfbServer.h"
#include "fmx/Bitmaps.h"
#include "fmx/Forms.h"
#include "fmx/PlatformLinux.h"
#include "fmx/StdCtrls.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

// Last: Xlib's macros (None, Bool...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using fmx::TAlphaColor;
using fmx::TRectF;

constexpr std::uint32_t KBitmapColor = 0xFF3366CC;

// Runs a shell command, returning its standard output.
std::string Shell(const std::string& ACommand) {
  std::string out;
  FILE* pipe = popen(ACommand.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// Pumps the application's loop until APredicate holds (or a generous real-time limit for
// the X server to answer passes).
template <class P>
bool PumpUntil(P APredicate) {
  for (int i = 0; i < 1000; ++i) {
    fmx::Application->ProcessMessages();
    if (APredicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the process's main thread is asleep (state S in /proc).
bool MainThreadSleeps() {
  std::ifstream stat("/proc/self/task/" + std::to_string(getpid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

class TWindowForm : public fmx::TForm {
  NV_CLASS(TWindowForm, fmx::TForm)
 public:
  explicit TWindowForm(rtl::TComponent* AOwner) : fmx::TForm(AOwner), FBitmap(16, 16) {
    FBitmap.Clear(TAlphaColor(KBitmapColor));
    SetCaption("Norvale3D - Window Test");
    SetPosition(30, 40);
    SetClientSize(320, 200);
    OnPaint = [this](rtl::TObject*, fmx::TCanvas* ACanvas, const TRectF&) {
      ++Paints;
      ACanvas->DrawBitmap(&FBitmap, TRectF::Create(0, 0, 16, 16), ClientRect(), 1, true);
    };
  }
  int Paints = 0;

 private:
  fmx::TBitmap FBitmap;
};
NV_IMPLEMENT_CLASS(TWindowForm, "WindowTest")

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FXvfb = std::make_unique<nvtest::TXvfb>();
    if (!FXvfb->Running()) GTEST_FAIL() << "could not start Xvfb (install it with scripts/install-deps)";
    FDisplay = XOpenDisplay(FXvfb->Display().c_str());
    ASSERT_NE(FDisplay, nullptr);
  }
  void TearDown() override {
    if (FDisplay) XCloseDisplay(FDisplay);
    FXvfb.reset();
  }

  bool Viewable(Window AWindow) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(FDisplay, AWindow, &attributes) && attributes.map_state == IsViewable;
  }

  std::string WindowTitle(Window AWindow) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(FDisplay, AWindow, &name) && name) result = name;
    if (name) XFree(name);
    return result;
  }

  std::string NetWmName(Window AWindow) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string result;
    const Atom name = XInternAtom(FDisplay, "_NET_WM_NAME", False);
    if (XGetWindowProperty(FDisplay, AWindow, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      result.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return result;
  }

  // The colour at (AX, AY) of an ImageMagick screenshot of the window, as "#RRGGBB".
  std::string ScreenshotColor(Window AWindow, int AX, int AY) {
    std::random_device rd;
    const auto file = std::filesystem::temp_directory_path() / ("nv-window-" + std::to_string(rd()) + ".png");
    Shell("import -window " + std::to_string(AWindow) + " " + file.string() + " 2>&1");
    const std::string text = Shell("convert " + file.string() + " -crop 1x1+" + std::to_string(AX) + "+" +
                                 std::to_string(AY) + " txt:- 2>&1");
    std::error_code ec;
    std::filesystem::remove(file, ec);
    // "# ImageMagick pixel enumeration..." then "0,0: (51,102,204)  #3366CC  srgb(...)".
    const size_t line = text.find('\n');
    const size_t hash = line == std::string::npos ? line : text.find('#', line);
    return hash == std::string::npos ? "screenshot failed: " + text : text.substr(hash, 7);
  }

  void SendDeleteWindow(Window AWindow) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = AWindow;
    event.xclient.message_type = XInternAtom(FDisplay, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(FDisplay, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(FDisplay, AWindow, False, NoEventMask, &event);
    XFlush(FDisplay);
  }

  std::unique_ptr<nvtest::TXvfb> FXvfb;
  Display* FDisplay = nullptr;
};

TEST_F(WindowTest, AFormOpensShowsItsCanvasAndClosesOnDeleteWindow) {
  TWindowForm* form = nullptr;
  fmx::Application->CreateForm(form);
  ASSERT_EQ(fmx::Application->MainForm(), form);
  form->Show();
  ASSERT_TRUE(form->HasWindow());
  const Window window = form->Handle()->NativeWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(window) && form->Paints > 0 && !form->HasPendingPaint(); }));

  // The asked client size and position, the caption as the title.
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  ASSERT_TRUE(XGetGeometry(FDisplay, window, &root, &x, &y, &width, &height, &border, &depth));
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 200u);
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
  EXPECT_EQ(WindowTitle(window), "Norvale3D - Window Test");
  EXPECT_EQ(NetWmName(window), "Norvale3D - Window Test");

  // The bitmap drawn on the form's canvas is on the screen, as in the back buffer.
  EXPECT_EQ(ScreenshotColor(window, 160, 100), "#3366CC");
  std::unique_ptr<fmx::TBitmap> shot(form->MakeScreenshot());
  EXPECT_EQ(shot->Pixels()[100 * 320 + 160], KBitmapColor);

  // A new client size reaches the window.
  form->SetClientSize(300, 180);
  ASSERT_TRUE(PumpUntil([&] {
    XGetGeometry(FDisplay, window, &root, &x, &y, &width, &height, &border, &depth);
    return width == 300u && height == 180u && !form->HasPendingPaint();
  }));
  EXPECT_EQ(ScreenshotColor(window, 150, 90), "#3366CC");

  // Xvfb has no window manager: the test asks the window to close itself.
  SendDeleteWindow(window);
  fmx::Application->Run();
  EXPECT_TRUE(fmx::Application->Terminated());
  EXPECT_FALSE(form->Visible());
  EXPECT_TRUE(PumpUntil([&] { return !Viewable(window); }));
  // The last window takes the connection with it, before this server goes.
  rtl::Free(form);
}

TEST_F(WindowTest, MouseButtonsAndKeysComeThroughTheServer) {
  auto* form = rtl::Create<TWindowForm>(nullptr);
  auto* button = rtl::Create<fmx::TButton>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 80, 32);
  button->SetStaysPressed(true);
  int clicks = 0;
  button->OnClick = [&](rtl::TObject*) { ++clicks; };
  rtl::Word lastKey = 0;
  form->OnKeyDown = [&](rtl::TObject*, rtl::Word& AKey, char32_t&, fmx::TShiftState) { lastKey = AKey; };
  form->Show();
  const Window window = form->Handle()->NativeWindow();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(window) && !form->HasPendingPaint(); }));

  XSetInputFocus(FDisplay, window, RevertToParent, CurrentTime);
  XFlush(FDisplay);
  const std::string id = std::to_string(window);
  Shell("xdotool mousemove --window " + id + " 20 20 click 1 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return clicks == 1; }));
  EXPECT_TRUE(button->IsPressed());
  // A click outside, then a key: once the key has arrived, so has the click before it.
  Shell("xdotool mousemove --window " + id + " 200 150 click 1 2>&1");
  Shell("xdotool key Escape 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return lastKey == fmx::vkEscape; }));
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(button->IsPressed());

  EXPECT_GE(fmx::GetKeyState(fmx::vkLMenu), 0);
  Shell("xdotool keydown Alt_L 2>&1");
  EXPECT_LT(fmx::GetKeyState(fmx::vkLMenu), 0);
  Shell("xdotool keyup Alt_L 2>&1");
  EXPECT_GE(fmx::GetKeyState(fmx::vkLMenu), 0);
  EXPECT_GE(fmx::GetDisplayRefreshRate(), 0);
  rtl::Free(form);
}

TEST_F(WindowTest, WheelStepsDoubleClicksAndLeavingReachTheControls) {
  auto* form = rtl::Create<TWindowForm>(nullptr);
  auto* button = rtl::Create<fmx::TButton>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 80, 32);
  std::vector<std::string> log;
  button->OnMouseWheel = [&](rtl::TObject*, fmx::TShiftState AShift, rtl::Integer ADelta, bool& AHandled) {
    log.push_back((AShift.Contains(fmx::TShiftStateItem::ssHorizontal) ? "h " : "v ") + std::to_string(ADelta));
    AHandled = true;
  };
  button->OnDblClick = [&](rtl::TObject*) { log.push_back("dbl"); };
  button->OnClick = [&](rtl::TObject*) { log.push_back("click"); };
  form->Show();
  const Window window = form->Handle()->NativeWindow();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(window) && !form->HasPendingPaint(); }));
  const std::string id = std::to_string(window);
  // Buttons 4 to 7: up, down, left, right.
  Shell("xdotool mousemove --window " + id + " 20 20 click 4 click 5 click 6 click 7 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return log.size() == 4; }));
  EXPECT_EQ(log, (std::vector<std::string>{"v 120", "v -120", "h -120", "h 120"}));
  EXPECT_EQ(form->Hovered(), button);
  log.clear();
  Shell("xdotool click --repeat 2 --delay 60 1 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (std::vector<std::string>{"click", "dbl", "click"}));
  // Out of the window: nothing is under the pointer any more.
  Shell("xdotool mousemove 1000 900 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return form->Hovered() == nullptr; }));
  rtl::Free(form);
}

// Another client destroys the window: the form closes as by its close box, nothing more is
// sent to the dead window, and showing the form again makes a new one.
TEST_F(WindowTest, AWindowDestroyedByAnotherClientClosesItsForm) {
  auto* form = rtl::Create<TWindowForm>(nullptr);
  int closes = 0;
  form->OnClose = [&](rtl::TObject*, fmx::TCloseAction&) { ++closes; };
  form->Show();
  const Window window = form->Handle()->NativeWindow();
  ASSERT_TRUE(PumpUntil([&] { return Viewable(window) && !form->HasPendingPaint(); }));

  XDestroyWindow(FDisplay, window);
  XFlush(FDisplay);
  // The form goes on painting meanwhile, as a frame loop does.
  EXPECT_TRUE(PumpUntil([&] {
    form->Invalidate();
    return closes > 0;
  }));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(form->Visible());
  EXPECT_EQ(form->Handle()->NativeWindow(), 0u);
  // A round trip: the errors of what was sent before the news arrived come in now.
  fmx::GetKeyState(fmx::vkShift);
  {
    rtl::TLogCapture log;
    form->SetCaption("Norvale3D - Gone");
    form->SetClientSize(200, 100);
    for (int i = 0; i < 10; ++i) fmx::Application->ProcessMessages();
    fmx::GetKeyState(fmx::vkShift);
    fmx::Application->ProcessMessages();
    EXPECT_FALSE(log.Contains("X error")) << log.Text();
  }

  form->Show();
  const Window again = form->Handle()->NativeWindow();
  ASSERT_NE(again, 0u);  // the server may hand out the old id again
  EXPECT_TRUE(PumpUntil([&] { return Viewable(again) && !form->HasPendingPaint(); }));
  EXPECT_EQ(WindowTitle(again), "Norvale3D - Gone");
  rtl::Free(form);
}

// The X server goes away under a shown form: the process ends at once with a word of why and
// status 1 (it does not crash in its static destructors, nor go on without a server), whether
// it hears of it reading its events in the loop or presenting a frame first (a paint
// straight away).
TEST_F(WindowTest, LosingTheServerEndsTheProgramWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool paintFirst : {false, true}) {
    SCOPED_TRACE(paintFirst ? "a paint first" : "the loop");
    EXPECT_EXIT(
        {
          auto* form = rtl::Create<TWindowForm>(nullptr);
          form->Show();
          const Window window = form->Handle()->NativeWindow();
          if (!PumpUntil([&] { return Viewable(window) && !form->HasPendingPaint(); })) std::exit(3);
          FXvfb->Stop();
          for (int i = 0; i < 1000; ++i) {
            form->Invalidate();
            if (paintFirst)
              form->ProcessPaint();
            else
              fmx::Application->ProcessMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          std::exit(4);  // still running without a server
        },
        ::testing::ExitedWithCode(1), "connection to the X server :[0-9]+ was lost");
  }
}

void OwnBrokenPipeHandler(int) {}

// While a window is open, a write to a closed X connection fails (and reaches the word of
// a lost connection) instead of raising SIGPIPE: the default action is ignored then, and
// comes back with the last window. A handler the program set, before the window or while
// it was open, is never replaced.
TEST_F(WindowTest, SigpipeIsIgnoredOnlyWhileAWindowIsOpen) {
  struct TCase {
    const char* Name;
    bool OwnBefore;     // the program's handler set before the window opens
    bool OwnMeanwhile;  // ... while it is open
  };
  const TCase cases[] = {{"the default", false, false},
                         {"a handler of the program's before", true, false},
                         {"a handler of the program's meanwhile", false, true}};
  const auto handler = [] {
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    return action.sa_handler;
  };
  const auto set = [](void (*AHandler)(int)) {
    struct sigaction action {};
    action.sa_handler = AHandler;
    sigaction(SIGPIPE, &action, nullptr);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    set(c.OwnBefore ? OwnBrokenPipeHandler : SIG_DFL);
    auto* form = rtl::Create<TWindowForm>(nullptr);
    form->Show();
    ASSERT_TRUE(form->HasWindow());
    EXPECT_EQ(handler(), c.OwnBefore ? OwnBrokenPipeHandler : SIG_IGN);
    if (c.OwnMeanwhile) set(OwnBrokenPipeHandler);
    rtl::Free(form);
    EXPECT_EQ(handler(), c.OwnBefore || c.OwnMeanwhile ? OwnBrokenPipeHandler : SIG_DFL);
  }
  set(SIG_DFL);
}

TEST_F(WindowTest, WorkFromAnotherThreadEndsTheLoopsWait) {
  TWindowForm* form = nullptr;
  fmx::Application->CreateForm(form);
  form->Show();
  ASSERT_TRUE(PumpUntil([&] { return !form->HasPendingPaint(); }));
  // With nothing to do the loop sleeps in poll() on the X connection; a procedure queued
  // from another thread must wake it there (a wait without the wake would never end).
  bool ran = false;
  std::thread worker([&] {
    // Post once the main thread sleeps (its state in /proc), so that the wake is what ends
    // the sleep.
    for (int i = 0; i < 1000000 && !MainThreadSleeps(); ++i) std::this_thread::yield();
    rtl::TThread::Queue(nullptr, [&] { ran = true; });
  });
  while (!ran) fmx::Application->HandleMessage();
  worker.join();
  EXPECT_TRUE(ran);
  rtl::Free(form);
}

TEST(HeadlessWindowTest, WithoutADisplayTheSameFormPaintsItsBackBuffer) {
  unsetenv("DISPLAY");
  EXPECT_FALSE(fmx::DisplayAvailable());
  EXPECT_EQ(fmx::GetDisplayRefreshRate(), 0);
  EXPECT_EQ(fmx::GetKeyState(fmx::vkLMenu), 0);
  auto* form = rtl::Create<TWindowForm>(nullptr);
  form->Show();
  EXPECT_FALSE(form->HasWindow());
  EXPECT_EQ(form->Handle()->NativeWindow(), 0u);
  fmx::Application->ProcessMessages();
  EXPECT_EQ(form->Paints, 1);
  std::unique_ptr<fmx::TBitmap> shot(form->MakeScreenshot());
  ASSERT_EQ(shot->Width(), 320);
  ASSERT_EQ(shot->Height(), 200);
  EXPECT_EQ(shot->Pixels()[100 * 320 + 160], KBitmapColor);
  const auto file = std::filesystem::temp_directory_path() / "nv-headless-form.png";
  shot->SaveToFile(file.string());
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  rtl::Free(form);
}

}  // namespace
