#include "fmx/PlatformLinux.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "fmx/Forms.h"
#include "rtl/Clock.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

// Last: Xlib defines macros (None, Bool, Status...) that would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace fmx {

namespace {

class TX11Window;

bool IsOwnWindow(Window AId);

// A server may close an X connection at any time, also before our first request reached
// it. Xlib reports that itself (XOpenDisplay gives nothing; a lost connection reaches the
// I/O error handler), but the write to the closed socket raises SIGPIPE first, which ends
// the process without a word. A connection is therefore opened with SIGPIPE blocked in this
// thread, and the signal such a write raised is taken away before it is unblocked; while
// the windows' connection is open, SIGPIPE is ignored (see TX11Connection).
Display* OpenDisplay(const char* AName) {
  sigset_t brokenPipe, previous;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  Display* display = XOpenDisplay(AName);
  const timespec now{};
  while (sigtimedwait(&brokenPipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return display;
}

// Whether something listens on the local socket of display ANumber (Xlib tries the abstract
// name first, then the file). The connection made here closes at once, before any X setup.
bool LocalServerListens(int ANumber) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(ANumber);
  for (const bool abstract : {true, false}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: try again
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    close(fd);
    if (connected) return true;
  }
  return false;
}

// The window's connection to the display DISPLAY names. An X server resets when its last
// client leaves (a short query connection, ours or another program's, is enough) and closes
// the connections that arrive meanwhile, during their setup; it takes them again once the
// reset ends. So a server that listens is tried again for about a second before we give up.
// Nobody listening on a local display, or DISPLAY unset, fails at once. The wait is real
// time (the server's), not the engine's clock, which a test may hold still.
Display* OpenDisplayForWindows(std::string& AWhyNot) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    AWhyNot = "DISPLAY is not set";
    return nullptr;
  }
  const std::string quoted = std::string("'") + name + "'";
  char* host = nullptr;
  int number = 0, screen = 0;
  if (!xcb_parse_display(name, &host, &number, &screen)) {
    AWhyNot = "DISPLAY names no display: " + quoted;
    return nullptr;
  }
  const bool local = !*host || std::strcmp(host, "unix") == 0;
  std::free(host);
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(1);
  milliseconds pause(10);
  for (;;) {
    if (Display* display = OpenDisplay(name)) return display;
    // Elsewhere than on this machine we cannot tell a server that is not there from one that
    // resets, and try again.
    if (local && !LocalServerListens(number)) {
      AWhyNot = "cannot open the display " + quoted + ": no X server is running there";
      return nullptr;
    }
    if (steady_clock::now() >= deadline) {
      AWhyNot = "cannot open the display " + quoted + ": its X server took no connection within a second";
      return nullptr;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(100));
  }
}

// X protocol errors are reported, not fatal (Xlib's default handler ends the process). A
// window of ours that another client destroyed takes the requests sent to it before its
// DestroyNotify came: those errors say nothing new and stay silent.
int HandleXError(Display* ADisplay, XErrorEvent* AEvent) {
  if ((AEvent->error_code == BadDrawable || AEvent->error_code == BadWindow) && IsOwnWindow(AEvent->resourceid))
    return 0;
  char text[256] = {};
  XGetErrorText(ADisplay, AEvent->error_code, text, sizeof(text));
  rtl::Log.d(std::string("<WARNING> X error: ") + text);
  return 0;
}

// The connection to the X server broke (the server ended, or the network went). Xlib cannot
// go on and ends the process once this returns; it ends here with a word of why instead. No
// static destructor runs: the windows' would talk to the dead connection again, and the
// program's other threads are in the middle of their work.
int HandleXIOError(Display* ADisplay) {
  const char* name = ADisplay ? DisplayString(ADisplay) : nullptr;
  std::fprintf(stderr, "The connection to the X server%s%s was lost: the program ends.\n", name ? " " : "",
               name ? name : "");
  std::fflush(nullptr);
  std::_Exit(1);
}

// The wake-up eventfd that ends the loop's wait in poll(). The main-thread wake hook holds a
// share of it, and a thread calls its own copy of the hook after leaving the hook's lock
// (see rtl::SetWakeMainThreadHook): a thread that took the hook just before the connection
// put the previous one back still writes after that. The descriptor therefore closes with
// its last holder, never while a write can still reach its number (which a newly opened
// file or connection would take once it is closed). No lock guards it: the shares' count
// orders the last write before the close.
class TWakeEvent {
 public:
  TWakeEvent() : FFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TWakeEvent() {
    if (FFd >= 0) close(FFd);
  }
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  int Fd() const { return FFd; }
  // From any thread.
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(FFd, &one, sizeof(one));
  }
  // On the main thread, once poll() saw it signalled.
  void Clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(FFd, &count, sizeof(count));
  }

 private:
  const int FFd;
};

// The one connection to the X server, shared by the windows; also the application loop's
// source of window events while it is open.
class TX11Connection final : public IPlatformEventSource {
 public:
  static TX11Connection& Instance() {
    static TX11Connection connection;
    return connection;
  }

  // Opens the connection for one more user (a window); nullptr when there is no display, with
  // why in AWhyNot.
  Display* Acquire(std::string& AWhyNot) {
    if (FDisplay) {
      ++FUsers;
      return FDisplay;
    }
    Display* display = OpenDisplayForWindows(AWhyNot);
    if (!display) return nullptr;
    FDisplay = display;
    FUsers = 1;
    FPreviousErrorHandler = XSetErrorHandler(HandleXError);
    FPreviousIOErrorHandler = XSetIOErrorHandler(HandleXIOError);
    // A write to a server that went away fails with EPIPE and reaches HandleXIOError (the
    // word of why) instead of ending the process silently; a handler the program chose stays.
    struct sigaction pipeAction {};
    FIgnoringBrokenPipe = sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_DFL;
    if (FIgnoringBrokenPipe) {
      pipeAction.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &pipeAction, nullptr);
    }
    FProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
    FDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    FNetWmName = XInternAtom(display, "_NET_WM_NAME", False);
    FUtf8String = XInternAtom(display, "UTF8_STRING", False);
    FWake = std::make_shared<TWakeEvent>();
    // Work for the main thread ends the loop's wait in poll().
    FPreviousWakeHook = rtl::SetWakeMainThreadHook([wake = FWake]() { wake->Signal(); });
    if (Application) Application->SetEventSource(this);
    return display;
  }

  void Release() {
    if (!FDisplay || --FUsers > 0) return;
    if (Application && Application->EventSource() == this) Application->SetEventSource(nullptr);
    // Lock order: the hook's lock alone, inside the call, with nothing else held; the hook
    // takes none (a write that never blocks). The descriptor closes here, or with the copy of
    // a thread that took the old hook and has yet to call it.
    rtl::SetWakeMainThreadHook(FPreviousWakeHook);
    FPreviousWakeHook = nullptr;
    FWake.reset();
    XCloseDisplay(FDisplay);
    XSetErrorHandler(FPreviousErrorHandler);
    XSetIOErrorHandler(FPreviousIOErrorHandler);
    // The default comes back, unless the program chose a handler of its own meanwhile.
    struct sigaction pipeAction {};
    if (FIgnoringBrokenPipe && sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_IGN) {
      pipeAction.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &pipeAction, nullptr);
    }
    FIgnoringBrokenPipe = false;
    FDisplay = nullptr;
    FWindows.clear();
    FMade.clear();
  }

  Display* Current() const { return FDisplay; }
  Atom DeleteWindowAtom() const { return FDeleteWindow; }
  Atom ProtocolsAtom() const { return FProtocols; }
  Atom NetWmNameAtom() const { return FNetWmName; }
  Atom Utf8StringAtom() const { return FUtf8String; }

  // Every window made on this connection, also after it went (we never use one we destroyed).
  bool Owns(Window AId) const { return FMade.count(AId) != 0; }
  void AddWindow(Window AId, TX11Window* AWindow) {
    FWindows[AId] = AWindow;
    FMade.insert(AId);
  }
  void RemoveWindow(Window AId) { FWindows.erase(AId); }

  bool HandleEvents() override;
  void WaitForEvents(rtl::Int64 ADeadline) override;

 private:
  void Dispatch(XEvent& AEvent);

  Display* FDisplay = nullptr;
  int FUsers = 0;
  std::shared_ptr<TWakeEvent> FWake;
  Atom FProtocols = 0;
  Atom FDeleteWindow = 0;
  Atom FNetWmName = 0;
  Atom FUtf8String = 0;
  int (*FPreviousErrorHandler)(Display*, XErrorEvent*) = nullptr;
  int (*FPreviousIOErrorHandler)(Display*) = nullptr;
  bool FIgnoringBrokenPipe = false;
  std::function<void()> FPreviousWakeHook;
  std::map<Window, TX11Window*> FWindows;
  std::set<Window> FMade;
};

bool IsOwnWindow(Window AId) { return TX11Connection::Instance().Owns(AId); }

// A display for a query: the open connection, or one opened for the query alone.
class TDisplayForQuery {
 public:
  TDisplayForQuery() {
    FDisplay = TX11Connection::Instance().Current();
    if (!FDisplay) {
      FDisplay = OpenDisplay(nullptr);
      FOwned = FDisplay != nullptr;
    }
  }
  ~TDisplayForQuery() {
    if (FOwned) XCloseDisplay(FDisplay);
  }
  TDisplayForQuery(const TDisplayForQuery&) = delete;
  TDisplayForQuery& operator=(const TDisplayForQuery&) = delete;
  Display* Get() const { return FDisplay; }

 private:
  Display* FDisplay = nullptr;
  bool FOwned = false;
};

TShiftState ShiftOf(unsigned int AState) {
  TShiftState shift;
  if (AState & ShiftMask) shift.Include(TShiftStateItem::ssShift);
  if (AState & ControlMask) shift.Include(TShiftStateItem::ssCtrl);
  if (AState & Mod1Mask) shift.Include(TShiftStateItem::ssAlt);
  if (AState & Button1Mask) shift.Include(TShiftStateItem::ssLeft);
  if (AState & Button2Mask) shift.Include(TShiftStateItem::ssMiddle);
  if (AState & Button3Mask) shift.Include(TShiftStateItem::ssRight);
  return shift;
}

struct TKeyMap {
  int Key;
  KeySym Sym;
};
constexpr TKeyMap KKeys[] = {
    {vkBack, XK_BackSpace}, {vkTab, XK_Tab},         {vkReturn, XK_Return},     {vkShift, XK_Shift_L},
    {vkControl, XK_Control_L}, {vkMenu, XK_Alt_L},   {vkEscape, XK_Escape},     {vkSpace, XK_space},
    {vkLeft, XK_Left},      {vkUp, XK_Up},           {vkRight, XK_Right},       {vkDown, XK_Down},
    {vkDelete, XK_Delete},  {vkLShift, XK_Shift_L},  {vkRShift, XK_Shift_R},    {vkLControl, XK_Control_L},
    {vkRControl, XK_Control_R}, {vkLMenu, XK_Alt_L}, {vkRMenu, XK_Alt_R},
};

KeySym KeySymOfVirtualKey(int AKey) {
  if ((AKey >= '0' && AKey <= '9')) return static_cast<KeySym>(XK_0 + (AKey - '0'));
  if (AKey >= 'A' && AKey <= 'Z') return static_cast<KeySym>(XK_a + (AKey - 'A'));
  for (const TKeyMap& k : KKeys)
    if (k.Key == AKey) return k.Sym;
  return NoSymbol;
}

class TX11Window final : public TFormWindow {
 public:
  TX11Window(TCommonCustomForm* AForm, Display* ADisplay) : FForm(AForm), FDisplay(ADisplay) {}
  ~TX11Window() override {
    if (FWindow) {
      TX11Connection::Instance().RemoveWindow(FWindow);
      XDestroyWindow(FDisplay, FWindow);
    }
    if (FGC) XFreeGC(FDisplay, FGC);
    if (FWindow || FGC) XFlush(FDisplay);
    TX11Connection::Instance().Release();
  }

  // False, with why in AWhyNot, when the window cannot be made.
  bool Open(const TRect& ABounds, const std::string& ACaption, std::string& AWhyNot) {
    const int screen = DefaultScreen(FDisplay);
    FVisual = DefaultVisual(FDisplay, screen);
    FDepth = DefaultDepth(FDisplay, screen);
    if (FVisual->c_class != TrueColor || FDepth < 24 || FVisual->red_mask != 0xFF0000 ||
        FVisual->green_mask != 0xFF00 || FVisual->blue_mask != 0xFF) {
      AWhyNot = std::string("the screen of the display '") + DisplayString(FDisplay) +
                "' has no 24-bit true-colour visual, which the window draws with";
      return false;
    }
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | LeaveWindowMask | KeyPressMask | KeyReleaseMask;
    FWindow = XCreateWindow(FDisplay, RootWindow(FDisplay, screen), ABounds.Left, ABounds.Top,
                            static_cast<unsigned>(std::max(ABounds.Width(), 1)),
                            static_cast<unsigned>(std::max(ABounds.Height(), 1)), 0, FDepth, InputOutput, FVisual,
                            CWBackPixmap | CWEventMask, &attributes);
    if (!FWindow) {
      AWhyNot = std::string("the X server of the display '") + DisplayString(FDisplay) + "' made no window";
      return false;
    }
    TX11Connection& connection = TX11Connection::Instance();
    Atom deleteWindow = connection.DeleteWindowAtom();
    XSetWMProtocols(FDisplay, FWindow, &deleteWindow, 1);
    FGC = XCreateGC(FDisplay, FWindow, 0, nullptr);
    SetBounds(ABounds);
    SetCaption(ACaption);
    connection.AddWindow(FWindow, this);
    XFlush(FDisplay);
    return true;
  }

  rtl::NativeUInt NativeWindow() const override { return FWindow; }

  // After the window was destroyed from outside (FWindow 0) the requests below do nothing.
  void SetCaption(const std::string& ACaption) override {
    if (!FWindow) return;
    TX11Connection& connection = TX11Connection::Instance();
    XStoreName(FDisplay, FWindow, ACaption.c_str());
    XChangeProperty(FDisplay, FWindow, connection.NetWmNameAtom(), connection.Utf8StringAtom(), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ACaption.data()), static_cast<int>(ACaption.size()));
    XFlush(FDisplay);
  }

  void SetBounds(const TRect& ABounds) override {
    if (!FWindow) return;
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = ABounds.Left;
    hints.y = ABounds.Top;
    hints.width = std::max(ABounds.Width(), 1);
    hints.height = std::max(ABounds.Height(), 1);
    XSetWMNormalHints(FDisplay, FWindow, &hints);
    XMoveResizeWindow(FDisplay, FWindow, ABounds.Left, ABounds.Top, static_cast<unsigned>(hints.width),
                      static_cast<unsigned>(hints.height));
    XFlush(FDisplay);
  }

  void SetVisible(bool AValue) override {
    if (!FWindow) return;
    if (AValue)
      XMapWindow(FDisplay, FWindow);
    else
      XUnmapWindow(FDisplay, FWindow);
    XFlush(FDisplay);
  }

  void BringToFront() override {
    if (!FWindow) return;
    XRaiseWindow(FDisplay, FWindow);
    XFlush(FDisplay);
  }

  void Present(const rtl::Byte* APixels, rtl::Integer APitch, rtl::Integer AWidth, rtl::Integer AHeight,
               const TRect& ARect) override {
    if (!FWindow) return;
    XImage* image = XCreateImage(FDisplay, FVisual, static_cast<unsigned>(FDepth), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(APixels)),
                                 static_cast<unsigned>(AWidth), static_cast<unsigned>(AHeight), 32, APitch);
    if (!image) return;
    // The back buffer's 32-bit pixels are in the machine's byte order.
    image->byte_order = LSBFirst;
    XPutImage(FDisplay, FWindow, FGC, image, ARect.Left, ARect.Top, ARect.Left, ARect.Top,
              static_cast<unsigned>(ARect.Width()), static_cast<unsigned>(ARect.Height()));
    image->data = nullptr;  // the pixels are the form's
    XDestroyImage(image);
    XFlush(FDisplay);
  }

  void HandleEvent(const XEvent& AEvent) {
    switch (AEvent.type) {
      case Expose: {
        const XExposeEvent& e = AEvent.xexpose;
        FForm->WindowExposed(TRect::Create(e.x, e.y, e.x + e.width, e.y + e.height));
        break;
      }
      case ConfigureNotify: {
        const XConfigureEvent& e = AEvent.xconfigure;
        FForm->WindowMoved(e.x, e.y);
        FForm->WindowResized(e.width, e.height);
        break;
      }
      case ButtonPress:
      case ButtonRelease: {
        const XButtonEvent& e = AEvent.xbutton;
        // Buttons 4 and 5 are the wheel's steps up and down, 6 and 7 left and right; a step
        // is one press (its release says nothing).
        if (e.button >= 4 && e.button <= 7) {
          if (AEvent.type != ButtonPress) return;
          TShiftState shift = ShiftOf(e.state);
          if (e.button >= 6) shift.Include(TShiftStateItem::ssHorizontal);
          const rtl::Integer delta = e.button == 4 || e.button == 7 ? 120 : -120;
          FForm->MouseWheel(shift, delta, static_cast<Single>(e.x), static_cast<Single>(e.y));
          return;
        }
        TMouseButton button;
        switch (e.button) {
          case Button1: button = TMouseButton::mbLeft; break;
          case Button2: button = TMouseButton::mbMiddle; break;
          case Button3: button = TMouseButton::mbRight; break;
          default: return;
        }
        TShiftState shift = ShiftOf(e.state);
        if (AEvent.type == ButtonPress) {
          // X reports presses only: a second press of the same button soon after and close
          // by makes a double click; a third press starts over.
          const bool isDouble = FLastPress.Button == e.button && e.time - FLastPress.At <= DoubleClickTime &&
                                std::abs(e.x - FLastPress.X) <= DoubleClickDistance &&
                                std::abs(e.y - FLastPress.Y) <= DoubleClickDistance;
          if (isDouble) shift.Include(TShiftStateItem::ssDouble);
          FLastPress = isDouble ? TPress{} : TPress{e.button, e.time, e.x, e.y};
          FForm->MouseDown(button, shift, static_cast<Single>(e.x), static_cast<Single>(e.y));
        } else {
          FForm->MouseUp(button, shift, static_cast<Single>(e.x), static_cast<Single>(e.y));
        }
        break;
      }
      case LeaveNotify: {
        // The pointer left for another window (not for one of this window's children).
        if (AEvent.xcrossing.mode == NotifyNormal && AEvent.xcrossing.detail != NotifyInferior) FForm->MouseLeave();
        break;
      }
      case MotionNotify: {
        const XMotionEvent& e = AEvent.xmotion;
        FForm->MouseMove(ShiftOf(e.state), static_cast<Single>(e.x), static_cast<Single>(e.y));
        break;
      }
      case KeyPress:
      case KeyRelease: {
        XKeyEvent e = AEvent.xkey;
        char text[8] = {};
        KeySym sym = NoSymbol;
        XLookupString(&e, text, sizeof(text), &sym, nullptr);
        rtl::Word key = static_cast<rtl::Word>(VirtualKeyOfKeySym(sym));
        // Latin-1 key symbols are their characters.
        char32_t keyChar = sym >= 0x20 && sym < 0x100 ? static_cast<char32_t>(sym) : 0;
        if (AEvent.type == KeyPress)
          FForm->KeyDown(key, keyChar, ShiftOf(e.state));
        else
          FForm->KeyUp(key, keyChar, ShiftOf(e.state));
        break;
      }
      case ClientMessage: {
        const XClientMessageEvent& e = AEvent.xclient;
        TX11Connection& connection = TX11Connection::Instance();
        if (e.message_type == connection.ProtocolsAtom() && e.format == 32 &&
            static_cast<Atom>(e.data.l[0]) == connection.DeleteWindowAtom())
          FForm->WindowCloseRequested();
        break;
      }
      case DestroyNotify: {
        // Another client (or the server's reset) destroyed the window: nothing is drawn into
        // it any more, and the form closes as by its close box.
        if (AEvent.xdestroywindow.window != FWindow) break;
        TX11Connection::Instance().RemoveWindow(FWindow);
        FWindow = 0;
        FForm->WindowDestroyed();  // may free this window: nothing of it is used after
        return;
      }
      default:
        break;
    }
  }

 private:
  static constexpr Time DoubleClickTime = 500;  // ms
  static constexpr int DoubleClickDistance = 4;  // pixels
  struct TPress {
    unsigned int Button = 0;
    Time At = 0;
    int X = 0, Y = 0;
  };
  TPress FLastPress;
  TCommonCustomForm* FForm;
  Display* FDisplay;
  Visual* FVisual = nullptr;
  int FDepth = 0;
  Window FWindow = 0;
  GC FGC = nullptr;
};

bool TX11Connection::HandleEvents() {
  if (!FDisplay) return false;
  bool any = false;
  // Only the events that are here now: a handler that makes more does not keep us here.
  int pending = XPending(FDisplay);
  while (pending-- > 0) {
    XEvent event;
    XNextEvent(FDisplay, &event);
    Dispatch(event);
    any = true;
    if (!FDisplay) break;  // the last window went while dispatching
  }
  return any;
}

void TX11Connection::Dispatch(XEvent& AEvent) {
  auto it = FWindows.find(AEvent.xany.window);
  if (it == FWindows.end()) return;
  it->second->HandleEvent(AEvent);
}

void TX11Connection::WaitForEvents(rtl::Int64 ADeadline) {
  if (!FDisplay) {
    rtl::WaitForMainThreadWork(ADeadline);
    return;
  }
  XFlush(FDisplay);
  if (XPending(FDisplay) > 0 || rtl::PendingSynchronizeCount() > 0) return;
  int timeout = -1;
  if (ADeadline != rtl::NoDeadline) {
    if (dynamic_cast<rtl::TSystemClock*>(&rtl::Clock())) {
      const rtl::Int64 left = ADeadline - rtl::ClockNow();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<rtl::Int64>((left + 999999) / 1000000, 1 << 30));
    } else {
      // A test's clock moves by hand: look at it again every few milliseconds of real time.
      timeout = rtl::ClockNow() >= ADeadline ? 0 : 5;
    }
  }
  pollfd fds[2] = {{ConnectionNumber(FDisplay), POLLIN, 0}, {FWake->Fd(), POLLIN, 0}};
  const int result = poll(fds, 2, timeout);
  if (result > 0 && (fds[1].revents & POLLIN)) FWake->Clear();
}

}  // namespace

std::unique_ptr<TFormWindow> TFormWindow::Create(TCommonCustomForm* AForm, const TRect& ABounds,
                                                 const std::string& ACaption, std::string& AWhyNot) {
  Display* display = TX11Connection::Instance().Acquire(AWhyNot);
  if (!display) return nullptr;
  auto window = std::make_unique<TX11Window>(AForm, display);
  if (!window->Open(ABounds, ACaption, AWhyNot)) return nullptr;  // releases the connection
  return window;
}

bool DisplayAvailable() {
  TDisplayForQuery display;
  return display.Get() != nullptr;
}

TRect GetScreenRect() {
  TDisplayForQuery display;
  if (!display.Get()) return TRect::Create(0, 0, 0, 0);
  const int screen = DefaultScreen(display.Get());
  return TRect::Create(0, 0, DisplayWidth(display.Get(), screen), DisplayHeight(display.Get(), screen));
}

rtl::Integer GetDisplayRefreshRate() {
  TDisplayForQuery display;
  if (!display.Get()) return 0;
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(display.Get(), &eventBase, &errorBase)) return 0;
  XRRScreenConfiguration* config = XRRGetScreenInfo(display.Get(), DefaultRootWindow(display.Get()));
  if (!config) return 0;
  const short rate = XRRConfigCurrentRate(config);
  XRRFreeScreenConfigInfo(config);
  return std::max<rtl::Integer>(rate, 0);
}

rtl::SmallInt GetKeyState(int AVirtualKey) {
  TDisplayForQuery display;
  if (!display.Get()) return 0;
  const KeySym sym = KeySymOfVirtualKey(AVirtualKey);
  if (sym == NoSymbol) return 0;
  const KeyCode code = XKeysymToKeycode(display.Get(), sym);
  if (code == 0) return 0;
  char keys[32] = {};
  XQueryKeymap(display.Get(), keys);
  const bool down = (keys[code / 8] & (1 << (code % 8))) != 0;
  return down ? static_cast<rtl::SmallInt>(-32768) : rtl::SmallInt(0);
}

int VirtualKeyOfKeySym(unsigned long AKeySym) {
  if (AKeySym >= XK_a && AKeySym <= XK_z) return 'A' + static_cast<int>(AKeySym - XK_a);
  if (AKeySym >= XK_A && AKeySym <= XK_Z) return 'A' + static_cast<int>(AKeySym - XK_A);
  if (AKeySym >= XK_0 && AKeySym <= XK_9) return '0' + static_cast<int>(AKeySym - XK_0);
  for (const TKeyMap& k : KKeys)
    if (k.Sym == AKeySym) return k.Key;
  return 0;
}

}  // namespace fmx
