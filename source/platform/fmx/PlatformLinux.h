// The window system: a form's X11 window through Xlib, the one connection to the X server
// (opened by the first window, closed with the last), its events in the application loop,
// and the keyboard and screen queries the engine makes of the operating system.
//
// Without a display (DISPLAY unset, no server taking connections, or a screen without the
// 24-bit true-colour visual the windows draw with) there are no windows: forms run headless
// and paint into their back buffers all the same, and each shown form can say why it has no
// window (a program that exists to show one ends with that word).
#pragma once

#include <memory>
#include <string>

#include "fmx/IntRect.h"
#include "rtl/Types.h"

namespace fmx {

class TCommonCustomForm;

// A form's native window. It shows the form's back buffer: Present copies a rectangle of
// it to the screen, and the window reports exposure, size, mouse, keys and the close
// request (WM_DELETE_WINDOW) back to the form.
class TFormWindow {
 public:
  // The window of AForm with its client area at ABounds (screen coordinates) and ACaption
  // as its title, not yet shown; nullptr when there is no display, with why in AWhyNot
  // ("DISPLAY is not set", the display that cannot be opened, or its screen's missing
  // visual). The first window opens the connection: a server that listens but closes the
  // connection during its setup (it resets when its last client leaves) is tried again for
  // about a second.
  static std::unique_ptr<TFormWindow> Create(TCommonCustomForm* AForm, const TRect& ABounds,
                                             const std::string& ACaption, std::string& AWhyNot);
  virtual ~TFormWindow() = default;

  // The X window id.
  virtual rtl::NativeUInt NativeWindow() const = 0;
  virtual void SetCaption(const std::string& ACaption) = 0;
  virtual void SetBounds(const TRect& ABounds) = 0;
  virtual void SetVisible(bool AValue) = 0;
  // Raises the window above its siblings.
  virtual void BringToFront() = 0;
  // Copies ARect of a 32-bit premultiplied ARGB image (AWidth x AHeight, rows APitch bytes
  // apart) to the same place in the window.
  virtual void Present(const rtl::Byte* APixels, rtl::Integer APitch, rtl::Integer AWidth, rtl::Integer AHeight,
                       const TRect& ARect) = 0;
};

// Whether the X server can be reached (connecting once to find out when no window is open).
bool DisplayAvailable();

// The default screen's area in pixels; the empty rectangle without a display.
TRect GetScreenRect();

// The refresh rate of the current screen mode in Hz, read through XRandR; 0 without a display
// or when the server does not say.
rtl::Integer GetDisplayRefreshRate();

// Virtual key codes (the values the engine's key handling expects).
inline constexpr int vkBack = 0x08;
inline constexpr int vkTab = 0x09;
inline constexpr int vkReturn = 0x0D;
inline constexpr int vkShift = 0x10;
inline constexpr int vkControl = 0x11;
inline constexpr int vkMenu = 0x12;
inline constexpr int vkEscape = 0x1B;
inline constexpr int vkSpace = 0x20;
inline constexpr int vkLeft = 0x25;
inline constexpr int vkUp = 0x26;
inline constexpr int vkRight = 0x27;
inline constexpr int vkDown = 0x28;
inline constexpr int vkDelete = 0x2E;
inline constexpr int vkLShift = 0xA0;
inline constexpr int vkRShift = 0xA1;
inline constexpr int vkLControl = 0xA2;
inline constexpr int vkRControl = 0xA3;
inline constexpr int vkLMenu = 0xA4;
inline constexpr int vkRMenu = 0xA5;
// '0'..'9' and 'A'..'Z' are their own codes.

// The state of a key: negative while it is down, 0 while it is up (and always without a
// display), read from the X keyboard state.
rtl::SmallInt GetKeyState(int AVirtualKey);

// The virtual key of an X key symbol (0 when there is none).
int VirtualKeyOfKeySym(unsigned long AKeySym);

}  // namespace fmx
