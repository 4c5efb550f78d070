// The application object and its loop, and the forms: TCommonCustomForm, TCustomForm and
// TForm.
//
// A form is a scene for its controls: it paints the areas its controls invalidate into its
// back buffer (a Cairo image surface of the client size) and shows the back buffer in its
// X11 window; without a display it has no window and paints all the same. Painting happens
// in the application loop (ProcessMessages, Run): the form's fill colour, then OnPaint, then
// the controls in child order, clipped to each invalidated area.
//
// Creating a form reads the form descriptions of its class and ancestors (registered with
// rtl::RegisterComponentResource) below TForm, then runs OnCreate; a class without one is
// built in code. The window is made when the form is first shown.
//
// Closing asks OnCloseQuery, then OnClose chooses what happens (hide, free later through
// Release, nothing). ShowModal runs the application loop until ModalResult is set; the
// form then closes as above and the loop ends unless closing was refused.
//
// Headless (no display) forms run unshown. A test hook (TFormsTestHook) then sees each
// form when it is shown and on every pass of a modal loop, and answers the message and file
// dialogs; without a hook a modal form closes at once, as by its close box.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Bitmaps.h"
#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "fmx/IntRect.h"
#include "fmx/WindowHandle.h"
#include "rtl/Classes.h"
#include "rtl/Objects.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"

namespace fmx {

using TIdleEvent = std::function<void(rtl::TObject* Sender, bool& Done)>;
using TExceptionEvent = std::function<void(rtl::TObject* Sender, std::exception_ptr E)>;

// The window layer's part of the loop. Its wake hook (rtl::SetWakeMainThreadHook) must end
// WaitForEvents, so that queued procedures and Terminate reach a loop that sleeps there.
class IPlatformEventSource {
 public:
  virtual ~IPlatformEventSource() = default;
  // Dispatches the pending window events; true when there were any.
  virtual bool HandleEvents() = 0;
  // Blocks until a window event arrives, the main thread is woken or the clock reaches
  // ADeadline (rtl::NoDeadline: no limit).
  virtual void WaitForEvents(rtl::Int64 ADeadline) = 0;
};

// One turn of the loop handles the window events (once windows exist), the main-thread
// queue (rtl::CheckSynchronize) and the timers whose time has come; when that found
// nothing to do it runs OnIdle and then sleeps until the next timer deadline, a queued
// procedure, a window event or Terminate. Without a window Run loops until terminated.
// An exception escaping a handler goes to HandleException and the loop goes on.
class TApplication : public rtl::TComponent {
  NV_CLASS(TApplication, rtl::TComponent)
 public:
  explicit TApplication(rtl::TComponent* AOwner);
  ~TApplication() override;

  // Arranges for the global Application to be freed (with its forms) at program exit.
  void Initialize();
  // Creates a component of class T owned by the application. The first one created this
  // way becomes MainForm.
  template <class T>
  void CreateForm(T*& AReference) {
    AReference = nullptr;
    T* instance = rtl::Create<T>(static_cast<rtl::TComponent*>(this));
    AReference = instance;
    FormCreated(instance);
  }
  // The same through the virtual constructor of a component class.
  rtl::TComponent* CreateForm(rtl::TComponentClass AClass);

  void Run();
  // Ends Run (from any thread).
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Running() const { return FRunning.load(); }
  // Handles what is pending now (window events, queued procedures, due timers) without
  // waiting and without idle processing.
  void ProcessMessages();
  // One turn of the loop, sleeping when there was nothing to do.
  void HandleMessage();
  // Reports an exception: OnException when set, else the log (EAbort is silent).
  void HandleException(std::exception_ptr AException);

  rtl::TComponent* MainForm() const { return FMainForm; }
  void SetMainForm(rtl::TComponent* AValue);

  IPlatformEventSource* EventSource() const { return FEventSource; }
  void SetEventSource(IPlatformEventSource* AValue) { FEventSource = AValue; }

  TIdleEvent OnIdle;
  TExceptionEvent OnException;

  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 private:
  void FormCreated(rtl::TComponent* AInstance);
  bool ProcessPending();
  // Paints the visible forms that have invalidated areas; true when any did.
  bool PaintForms();
  void Idle();

  rtl::TComponent* FMainForm = nullptr;
  IPlatformEventSource* FEventSource = nullptr;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
};

// The application of the program (created at start-up).
extern TApplication* Application;

// --- Forms ---------------------------------------------------------------------------------

enum class TDeviceKind : std::uint8_t { Desktop, iPhone, iPad };
NV_ENUM_INFO(TDeviceKind, "TDeviceKind", "Desktop", "iPhone", "iPad")
using TDeviceKinds = rtl::TSet<TDeviceKind>;
NV_SET_INFO(TDeviceKinds, "TDeviceKinds", TDeviceKind)

// The design size and devices a form description was made for (kept, not used).
class TFormFactor : public rtl::TPersistent {
  NV_CLASS(TFormFactor, rtl::TPersistent)
  NV_PUBLISHED_DECL(TFormFactor)
 public:
  rtl::Integer Width = 320;
  rtl::Integer Height = 480;
  TDeviceKinds Devices;
};

class TFormWindow;
class TCommonCustomForm;
class TOpenDialog;

using TModalResult = rtl::Integer;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;

enum class TCloseAction : std::uint8_t { caNone, caHide, caFree, caMinimize };
NV_ENUM_INFO(TCloseAction, "TCloseAction", "caNone", "caHide", "caFree", "caMinimize")
using TCloseEvent = std::function<void(rtl::TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(rtl::TObject* Sender, bool& CanClose)>;

// Kept as set; the X11 window does not change its decorations for them.
enum class TFmxFormBorderStyle : std::uint8_t { None, Single, Sizeable, ToolWindow, SizeToolWin };
NV_ENUM_INFO(TFmxFormBorderStyle, "TFmxFormBorderStyle", "None", "Single", "Sizeable", "ToolWindow", "SizeToolWin")
enum class TBorderIcon : std::uint8_t { biSystemMenu, biMinimize, biMaximize, biHelp };
NV_ENUM_INFO(TBorderIcon, "TBorderIcon", "biSystemMenu", "biMinimize", "biMaximize", "biHelp")
using TBorderIcons = rtl::TSet<TBorderIcon>;
NV_SET_INFO(TBorderIcons, "TBorderIcons", TBorderIcon)
// Where the form goes when it is shown: Designed keeps Left and Top; the centred kinds place
// it in the middle of the screen (the virtual 1920 x 1080 screen when there is no display).
enum class TFormPosition : std::uint8_t {
  Designed, Default, DefaultPosOnly, DefaultSizeOnly, ScreenCenter, DesktopCenter, MainFormCenter, OwnerFormCenter
};
NV_ENUM_INFO(TFormPosition, "TFormPosition", "Designed", "Default", "DefaultPosOnly", "DefaultSizeOnly", "ScreenCenter",
             "DesktopCenter", "MainFormCenter", "OwnerFormCenter")

using TFormHookProc = std::function<void(TCommonCustomForm* AForm)>;
// What a test puts in place of the user (see the header comment). Empty members do nothing.
struct TFormsTestHook {
  // A form became visible (after its OnShow).
  TFormHookProc OnShow;
  // A modal form's loop is about to wait: the hook may click, edit, close or move a fake
  // clock. With OnModalPass set, headless modal forms stay open until something ends them.
  TFormHookProc OnModalPass;
  // ShowMessage's text; the box is not built.
  std::function<void(const std::string& AText)> OnMessage;
  // A file dialog's Execute: the hook fills the dialog's Files and returns the answer.
  std::function<bool(TOpenDialog* ADialog)> OnOpenDialog;
  bool Empty() const { return !OnShow && !OnModalPass && !OnMessage && !OnOpenDialog; }
};
// Installs AHook (main thread) and returns the one it replaces.
TFormsTestHook SetFormsTestHook(TFormsTestHook AHook);
const TFormsTestHook& FormsTestHook();
// The hook for the lifetime of the scope, the previous one back after it.
class TFormsTestHookScope {
 public:
  explicit TFormsTestHookScope(TFormsTestHook AHook) : FPrevious(SetFormsTestHook(std::move(AHook))) {}
  ~TFormsTestHookScope() { SetFormsTestHook(std::move(FPrevious)); }
  TFormsTestHookScope(const TFormsTestHookScope&) = delete;
  TFormsTestHookScope& operator=(const TFormsTestHookScope&) = delete;

 private:
  TFormsTestHook FPrevious;
};
// No display: forms have no window.
bool Headless();

class TCommonCustomForm : public TFmxObject, public IScene {
  NV_CLASS(TCommonCustomForm, TFmxObject)
  NV_PUBLISHED_DECL(TCommonCustomForm)
 public:
  explicit TCommonCustomForm(rtl::TComponent* AOwner);
  ~TCommonCustomForm() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  void Loaded() override;

  // --- window
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& AValue);
  rtl::Integer ClientWidth() const { return FClientWidth; }
  void SetClientWidth(rtl::Integer AValue) { SetClientSize(AValue, FClientHeight); }
  rtl::Integer ClientHeight() const { return FClientHeight; }
  void SetClientHeight(rtl::Integer AValue) { SetClientSize(FClientWidth, AValue); }
  void SetClientSize(rtl::Integer AWidth, rtl::Integer AHeight);
  TRectF ClientRect() const {
    return TRectF::Create(0, 0, static_cast<Single>(FClientWidth), static_cast<Single>(FClientHeight));
  }
  // The position of the client area on the screen.
  rtl::Integer Left() const { return FLeft; }
  void SetLeft(rtl::Integer AValue) { SetPosition(AValue, FTop); }
  rtl::Integer Top() const { return FTop; }
  void SetTop(rtl::Integer AValue) { SetPosition(FLeft, AValue); }
  void SetPosition(rtl::Integer ALeft, rtl::Integer ATop);
  TBrush* Fill() const { return FFill.get(); }
  TFormFactor* FormFactor() const { return FFormFactor.get(); }
  rtl::Integer DesignerMasterStyle() const { return FDesignerMasterStyle; }
  void SetDesignerMasterStyle(rtl::Integer AValue) { FDesignerMasterStyle = AValue; }
  // The native window's handle (NativeWindow 0 until the window exists, and headless).
  TWindowHandle* Handle() const { return FHandle.get(); }
  // A native window exists.
  bool HasWindow() const { return FWindow != nullptr; }
  // Why the form, once shown, has no native window ("" while it has one or before it was
  // first shown): DISPLAY unset, a display that cannot be opened (named), or a screen without
  // the 24-bit true-colour visual the window draws with.
  const std::string& NoWindowReason() const { return FNoWindowReason; }
  Single Scale() const { return FHandle->Scale(); }

  bool Visible() const { return FVisible; }
  void SetVisible(bool AValue);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Asks OnCloseQuery, then acts on OnClose's action (caHide by default): hides, or frees
  // the form later (Release); closing the main form ends the application's loop. A modal
  // form gets ModalResult mrCancel and closes when its loop sees it.
  void Close();
  // Frees the form from the main-thread queue, after the handler that asks for it.
  void Release();
  // Shows the form and runs the application loop until ModalResult is set and closing is
  // not refused (or the application terminates: mrCancel); hides it and returns ModalResult.
  TModalResult ShowModal();
  bool Modal() const { return FModal; }
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult AValue);
  // Raises the window above the others (nothing more without a display).
  void BringToFront();
  TFmxFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFmxFormBorderStyle AValue) { FBorderStyle = AValue; }
  TBorderIcons BorderIcons() const { return FBorderIcons; }
  void SetBorderIcons(TBorderIcons AValue) { FBorderIcons = AValue; }
  TFormPosition Position() const { return FPosition; }
  void SetPosition(TFormPosition AValue) { FPosition = AValue; }

  // --- painting
  void Invalidate();
  void InvalidateRect(const TRectF& ARect);
  bool HasPendingPaint() const { return !FUpdateRects.empty(); }
  // Paints the invalidated areas now and shows them.
  void ProcessPaint();
  void PaintRects(const std::vector<TRectF>& ARects);
  // The window as it shows: the areas waiting for their paint are painted first (also on a
  // hidden form; not within a paint of this form), then the back buffer is copied (straight
  // alpha); the caller owns it.
  TBitmap* MakeScreenshot();

  // --- input, in client coordinates (the window calls these; so may a test)
  // The control under the pointer takes the press (and the keys from then on); with
  // ssDouble a left press is also its double click.
  void MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY);
  // The controls the pointer leaves and enters hear of it first.
  void MouseMove(TShiftState AShift, Single AX, Single AY);
  void MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY);
  // A wheel step at the point: the control there, then its parents until one handles it.
  void MouseWheel(TShiftState AShift, rtl::Integer AWheelDelta, Single AX, Single AY);
  // The pointer left the window.
  void MouseLeave();
  // OnKeyDown / OnKeyUp, then the focused control unless the handler cleared the key.
  void KeyDown(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift);
  void KeyUp(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift);
  TControl* ObjectAtPoint(const TPointF& APoint);
  TControl* Captured() const { return FCaptured; }
  // The control under the pointer, and the one that took the last press.
  TControl* Hovered() const { return FHovered; }
  TControl* Focused() const { return FFocused; }

  // --- what the window reports
  void WindowResized(rtl::Integer AWidth, rtl::Integer AHeight);
  void WindowMoved(rtl::Integer ALeft, rtl::Integer ATop);
  void WindowExposed(const TRect& ARect);
  // The close box.
  void WindowCloseRequested() { Close(); }
  // The window was destroyed from outside: the form keeps no handle of it and closes as by
  // its close box; showing it again makes a new window.
  void WindowDestroyed();

  // --- IScene
  TCanvas* GetCanvas() override;
  void AddUpdateRect(const TRectF& ARect) override;
  Single GetSceneScale() override { return Scale(); }
  rtl::TComponent* GetSceneObject() override { return this; }

  rtl::TNotifyEvent OnCreate;
  rtl::TNotifyEvent OnDestroy;
  TOnPaintEvent OnPaint;
  rtl::TNotifyEvent OnResize;
  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  rtl::TNotifyEvent OnShow;
  rtl::TNotifyEvent OnHide;
  TCloseEvent OnClose;
  TCloseQueryEvent OnCloseQuery;

  // The forms that exist, in creation order.
  static const std::vector<TCommonCustomForm*>& Forms();

  struct TState;  // back buffer and canvas (Cairo)

 protected:
  virtual void DoCreate();
  virtual void DoDestroy();
  virtual void Resize();
  virtual bool CloseQuery();
  virtual void DoShow();
  virtual void DoHide();
  void DoRealign() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 private:
  void CreateWindow();
  void DestroyWindow();
  void SetCaptured(TControl* AValue);
  // Keeps the free notification of what AField points at in step with it.
  void Track(TControl*& AField, TControl* AValue);
  void SetHovered(TControl* AValue);
  void SizeChanged();
  void Present(const TRect& ARect);
  void PlaceOnShow();
  // The closing step of a modal loop once ModalResult is set; false when it was refused.
  bool CloseModal();

  std::string FCaption;
  rtl::Integer FClientWidth = 640;
  rtl::Integer FClientHeight = 480;
  rtl::Integer FLeft = 0;
  rtl::Integer FTop = 0;
  rtl::Integer FDesignerMasterStyle = 0;
  bool FVisible = false;
  rtl::TOwned<TBrush> FFill;
  rtl::TOwned<TFormFactor> FFormFactor;
  rtl::TOwned<TWindowHandle> FHandle;
  std::unique_ptr<TFormWindow> FWindow;
  std::string FNoWindowReason;
  std::unique_ptr<TState> FState;
  std::vector<TRectF> FUpdateRects;
  TControl* FCaptured = nullptr;
  TControl* FHovered = nullptr;
  TControl* FFocused = nullptr;
  TControl* FWheelNext = nullptr;
  bool FLeftDown = false;
  bool FModal = false;
  TModalResult FModalResult = mrNone;
  bool FFreeAfterModal = false;
  TFmxFormBorderStyle FBorderStyle = TFmxFormBorderStyle::Sizeable;
  TBorderIcons FBorderIcons{TBorderIcon::biSystemMenu, TBorderIcon::biMinimize, TBorderIcon::biMaximize};
  TFormPosition FPosition = TFormPosition::DefaultPosOnly;
};

class TCustomForm : public TCommonCustomForm {
  NV_CLASS(TCustomForm, TCommonCustomForm)
 public:
  using TCommonCustomForm::TCommonCustomForm;
};

class TForm : public TCustomForm {
  NV_CLASS(TForm, TCustomForm)
 public:
  using TCustomForm::TCustomForm;
};

}  // namespace fmx
