/*
 * Runs the application object and its main loop, and the base form that paints into a cairo back
 * buffer and routes mouse and key input to its controls. Run repeats HandleMessage, which calls
 * ProcessPending (window events, synchronized calls, timers, then painting) and idles until the
 * next timer deadline only when none of these did any work. Each form adds itself to a global list
 * on construction and leaves it on destruction, and PaintForms walks a copy of that list.
 * Invalidation collects update rectangles, ProcessPaint draws them into the back buffer through
 * the form's canvas, and Present copies them to the native window. The captured, hovered, focused
 * and wheel-next control fields keep free notifications, so a control freed inside a handler
 * clears them instead of leaving them dangling.
 */
#include "fmx/Forms.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fmx/Layouts.h"
#include "fmx/Platform.h"
#include "fmx/PlatformLinux.h"
#include "rtl/Log.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TApplication, "FMX.Forms")

namespace {

// Makes the application with no owner and installs the process-wide handler for exceptions that
// reach no caller; it runs once, to initialize the Application global.
TApplication* CreateApplication() {
  TApplication* app = rtl::Create<TApplication>(nullptr);
  // Exceptions that no caller can take (queued procedures while a thread is joined,
  // OnTerminate handlers) are reported like those of the loop.
  rtl::SetApplicationHandleException([](std::exception_ptr e) {
    // The global is read when the exception arrives, so once DoneApplication has cleared it,
    // exceptions go to the log instead.
    if (Application)
      Application->HandleException(e);
    else
      rtl::Log.Error(rtl::DescribeException(e));
  });
  return app;
}

// The global is cleared before the free, so code running during the application's destruction
// finds no application and the exception handler falls back to logging.
void DoneApplication() {
  TApplication* app = Application;
  Application = nullptr;
  rtl::Free(app);
}

}  // namespace

// Made during static initialization of this unit; freeing it at exit is arranged only by
// Initialize.
TApplication* Application = CreateApplication();

TApplication::TApplication(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

TApplication::~TApplication() = default;

// Registers DoneApplication with atexit at most once, and only when called on the global
// application; any other instance does nothing here.
void TApplication::Initialize() {
  static bool registered = false;
  if (this == Application && !registered) {
    registered = true;
    std::atexit(DoneApplication);
  }
}

// The new component is owned by the application, and the first one made becomes the main form.
rtl::TComponent* TApplication::CreateForm(rtl::TComponentClass AClass) {
  rtl::TComponent* instance = rtl::CreateComponent(AClass, this);
  FormCreated(instance);
  return instance;
}

void TApplication::FormCreated(rtl::TComponent* AInstance) {
  if (!FMainForm && AInstance) SetMainForm(AInstance);
}

// The free notification moves from the old main form to the new one, so Notification can clear
// FMainForm when the form is freed.
void TApplication::SetMainForm(rtl::TComponent* AValue) {
  if (FMainForm == AValue) return;
  if (FMainForm) FMainForm->RemoveFreeNotification(this);
  FMainForm = AValue;
  if (FMainForm) FMainForm->FreeNotification(this);
}

void TApplication::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove && AComponent == FMainForm) FMainForm = nullptr;
}

// Only the main form is shown here, and only when it is a TCommonCustomForm. An exception from one
// HandleMessage goes to HandleException and the loop goes on; the guard clears FRunning however
// the loop ends.
void TApplication::Run() {
  if (!rtl::IsMainThread()) throw rtl::EThread("Application.Run called from a thread that is not the main thread");
  FRunning = true;
  if (auto* mainForm = dynamic_cast<TCommonCustomForm*>(FMainForm)) mainForm->Show();
  struct TRunningGuard {
    std::atomic<bool>& Flag;
    ~TRunningGuard() { Flag = false; }
  } guard{FRunning};
  while (!Terminated()) {
    try {
      HandleMessage();
    } catch (...) {
      HandleException(std::current_exception());
    }
  }
}

// The wake lets a main thread asleep in Idle's wait return, so the loop sees the flag without
// waiting for the next event.
void TApplication::Terminate() {
  FTerminated = true;
  rtl::WakeMainThread();
}

// Every source is asked on each call, even after an earlier one did work, and the result is true
// if any of them did; HandleMessage then skips idling.
bool TApplication::ProcessPending() {
  bool worked = false;
  if (FEventSource && FEventSource->HandleEvents()) worked = true;
  if (rtl::CheckSynchronize()) worked = true;
  if (TPlatformTimerService::Default().ProcessTimers() > 0) worked = true;
  if (PaintForms()) worked = true;
  return worked;
}

// Walks a copy because painting can create or free forms. Only visible forms with pending update
// rectangles are painted.
bool TApplication::PaintForms() {
  bool painted = false;
  for (TCommonCustomForm* form : std::vector<TCommonCustomForm*>(TCommonCustomForm::Forms())) {
    const auto& forms = TCommonCustomForm::Forms();
    // A form freed by an earlier one's painting is not there any more.
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) continue;
    if (!form->Visible() || !form->HasPendingPaint()) continue;
    form->ProcessPaint();
    painted = true;
  }
  return painted;
}

void TApplication::ProcessMessages() { ProcessPending(); }

// One round of the loop: it idles only when nothing was pending and the application is not
// terminating.
void TApplication::HandleMessage() {
  if (ProcessPending() || Terminated()) return;
  Idle();
}

// Done starts true, so without an OnIdle handler the loop sleeps until the next timer deadline, a
// window event, or other main-thread work.
void TApplication::Idle() {
  bool done = true;
  if (OnIdle) OnIdle(this, done);
  // Done = False asks for another idle call straight away (continuous idle processing).
  if (!done || Terminated()) return;
  const rtl::Int64 deadline = TPlatformTimerService::Default().NextDeadline();
  if (FEventSource)
    FEventSource->WaitForEvents(deadline);
  else
    rtl::WaitForMainThreadWork(deadline);
}

// The exception is rethrown only to test its type: EAbort is dropped, a null pointer is ignored,
// and any other goes to OnException, or to the log when there is no handler.
void TApplication::HandleException(std::exception_ptr AException) {
  if (!AException) return;
  try {
    std::rethrow_exception(AException);
  } catch (const rtl::EAbort&) {
    return;  // the silent exception
  } catch (...) {
  }
  if (OnException)
    OnException(this, AException);
  else
    rtl::Log.Error(rtl::DescribeException(AException));
}


// --- Forms -----------------------------------------------------------------------------------

NV_IMPLEMENT_CLASS(TFormFactor, "FMX.Forms")
NV_PUBLISHED(TFormFactor) {
  return {
      Prop("Width", &TFormFactor::Width),
      Prop("Height", &TFormFactor::Height),
      Prop("Devices", &TFormFactor::Devices),
  };
}
NV_IMPLEMENT_CLASS(TCommonCustomForm, "FMX.Forms")
NV_PUBLISHED(TCommonCustomForm) {
  return {
      Prop("Caption", &TCommonCustomForm::Caption, &TCommonCustomForm::SetCaption),
      Prop("ClientHeight", &TCommonCustomForm::ClientHeight, &TCommonCustomForm::SetClientHeight),
      Prop("ClientWidth", &TCommonCustomForm::ClientWidth, &TCommonCustomForm::SetClientWidth),
      Prop("Left", &TCommonCustomForm::Left, &TCommonCustomForm::SetLeft),
      Prop("Top", &TCommonCustomForm::Top, &TCommonCustomForm::SetTop),
      Prop("Fill", &TCommonCustomForm::Fill),
      Prop("FormFactor", &TCommonCustomForm::FormFactor),
      Prop("DesignerMasterStyle", &TCommonCustomForm::DesignerMasterStyle,
           &TCommonCustomForm::SetDesignerMasterStyle),
      Prop("OnCreate", &TCommonCustomForm::OnCreate),
      Prop("OnDestroy", &TCommonCustomForm::OnDestroy),
      Prop("OnPaint", &TCommonCustomForm::OnPaint),
      Prop("OnResize", &TCommonCustomForm::OnResize),
      Prop("OnKeyDown", &TCommonCustomForm::OnKeyDown),
      Prop("OnKeyUp", &TCommonCustomForm::OnKeyUp),
      Prop("OnShow", &TCommonCustomForm::OnShow),
      Prop("OnHide", &TCommonCustomForm::OnHide),
  };
}
NV_IMPLEMENT_CLASS(TCustomForm, "FMX.Forms")
NV_IMPLEMENT_CLASS(TForm, "FMX.Forms")

namespace {

// A function-local static, so the list exists even for a form made during another unit's static
// initialization.
std::vector<TCommonCustomForm*>& FormList() {
  static std::vector<TCommonCustomForm*> forms;
  return forms;
}

// Registers TForm in the class registry during static initialization.
const bool GFormsRegistered = [] {
  rtl::RegisterClass(TForm::StaticClass());
  return true;
}();

// The form's canvas draws straight on its back buffer.
class TFormCanvas final : public TCanvas {
  NV_CLASS(TFormCanvas, TCanvas)
 public:
  // The canvas is owned by the state it refers to, so the reference lives as long as the canvas.
  explicit TFormCanvas(TCommonCustomForm::TState& AState) : FState(AState) {}
  Integer Width() const override;
  Integer Height() const override;

 protected:
  // Each acquire adds a cairo reference that ReleaseSurface drops, so a back buffer that Ensure
  // replaces during a scene stays alive until it is released; without a back buffer it returns
  // null.
  void* AcquireSurface() override;
  void ReleaseSurface(void* ASurface) override { cairo_surface_destroy(static_cast<cairo_surface_t*>(ASurface)); }

 private:
  TCommonCustomForm::TState& FState;
};
NV_IMPLEMENT_CLASS(TFormCanvas, "FMX.Forms")

}  // namespace

// The form's back buffer, its canvas, and the buffer's size in pixels, which is 0 x 0 while there
// is no buffer.
struct TCommonCustomForm::TState {
  cairo_surface_t* BackBuffer = nullptr;
  rtl::TOwned<TCanvas> Canvas;
  Integer Width = 0;
  Integer Height = 0;

  ~TState() {
    if (BackBuffer) cairo_surface_destroy(BackBuffer);
  }
  // A back buffer of the given size; the old content goes when the size changes.
  cairo_surface_t* Ensure(Integer AWidth, Integer AHeight) {
    // A 0 x 0 client still gets a 1 x 1 buffer, so the state's size can differ from the client
    // size.
    AWidth = std::max(AWidth, 1);
    AHeight = std::max(AHeight, 1);
    if (BackBuffer && Width == AWidth && Height == AHeight) return BackBuffer;
    if (BackBuffer) cairo_surface_destroy(BackBuffer);
    BackBuffer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, AWidth, AHeight);
    // On failure the buffer is dropped and the size is reset to 0 x 0, and null is returned, which
    // callers test for.
    if (cairo_surface_status(BackBuffer) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(BackBuffer);
      BackBuffer = nullptr;
      Width = Height = 0;
      return nullptr;
    }
    Width = AWidth;
    Height = AHeight;
    return BackBuffer;
  }
};

Integer TFormCanvas::Width() const { return FState.Width; }
Integer TFormCanvas::Height() const { return FState.Height; }

void* TFormCanvas::AcquireSurface() {
  if (!FState.BackBuffer) return nullptr;
  return cairo_surface_reference(FState.BackBuffer);
}

const std::vector<TCommonCustomForm*>& TCommonCustomForm::Forms() { return FormList(); }

// --- the test hook ------------------------------------------------------------------------------

namespace {
TFormsTestHook& HookSlot() {
  static TFormsTestHook hook;
  return hook;
}
}  // namespace

// Returns the hook it replaces, so a caller can put it back.
TFormsTestHook SetFormsTestHook(TFormsTestHook AHook) {
  TFormsTestHook previous = std::move(HookSlot());
  HookSlot() = std::move(AHook);
  return previous;
}

const TFormsTestHook& FormsTestHook() { return HookSlot(); }

bool Headless() { return !DisplayAvailable(); }

// The fill's change handler invalidates the whole form, and the form joins the global list that
// PaintForms walks.
TCommonCustomForm::TCommonCustomForm(rtl::TComponent* AOwner)
    : TFmxObject(AOwner),
      FFill(rtl::CreateOwned<TBrush>(TBrushKind::Solid, claWhite)),
      FFormFactor(rtl::CreateOwned<TFormFactor>()),
      FHandle(rtl::CreateOwned<TWindowHandle>()),
      FState(std::make_unique<TState>()) {
  FState->Canvas.reset(new TFormCanvas(*FState));
  FFill->OnChanged = [this](rtl::TObject*) { Invalidate(); };
  FormList().push_back(this);
}

TCommonCustomForm::~TCommonCustomForm() {
  // A Release still queued must not reach the freed form.
  rtl::TThread::RemoveQueuedEvents(static_cast<const void*>(this));
  auto& forms = FormList();
  forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
  DestroyWindow();
}

// InitInheritedComponent reads the streamed descriptions before DoCreate, so OnCreate sees the
// loaded properties.
void TCommonCustomForm::AfterConstruction() {
  inherited::AfterConstruction();
  // The descriptions of the classes below TForm: a form of class TForm1 reads TForm1's.
  rtl::InitInheritedComponent(this, TForm::StaticClass());
  DoCreate();
}

// OnDestroy fires while the form is still whole; releasing the tracked controls drops their free
// notifications. The destructor calls DestroyWindow again, when it has nothing left to do.
void TCommonCustomForm::BeforeDestruction() {
  DoDestroy();
  SetCaptured(nullptr);
  Track(FHovered, nullptr);
  Track(FFocused, nullptr);
  inherited::BeforeDestruction();
  DestroyWindow();
}

void TCommonCustomForm::Loaded() {
  inherited::Loaded();
  Realign();
  Invalidate();
}

void TCommonCustomForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

void TCommonCustomForm::DoDestroy() {
  if (OnDestroy) OnDestroy(this);
}

void TCommonCustomForm::Resize() {
  if (OnResize) OnResize(this);
}

void TCommonCustomForm::DoShow() {
  if (OnShow) OnShow(this);
}

void TCommonCustomForm::DoHide() {
  if (OnHide) OnHide(this);
}

bool TCommonCustomForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void TCommonCustomForm::DoRealign() { AlignWithMargins(this, ClientRect()); }

void TCommonCustomForm::SetCaption(const std::string& AValue) {
  if (FCaption == AValue) return;
  FCaption = AValue;
  if (FWindow) FWindow->SetCaption(FCaption);
}

// Negative sizes clamp to 0, and an unchanged size does nothing. Otherwise the native window gets
// the new bounds and SizeChanged follows.
void TCommonCustomForm::SetClientSize(Integer AWidth, Integer AHeight) {
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (AWidth == FClientWidth && AHeight == FClientHeight) return;
  FClientWidth = AWidth;
  FClientHeight = AHeight;
  if (FWindow) FWindow->SetBounds(TRect::Create(FLeft, FTop, FLeft + FClientWidth, FTop + FClientHeight));
  SizeChanged();
}

// Skipped while the form is being destroyed. Only an existing back buffer is resized here; a form
// that has never painted gets one at its first GetCanvas.
void TCommonCustomForm::SizeChanged() {
  if (ComponentState().Contains(rtl::csDestroying)) return;
  if (FState->BackBuffer) FState->Ensure(FClientWidth, FClientHeight);
  Resize();
  Realign();
  Invalidate();
}

void TCommonCustomForm::SetPosition(Integer ALeft, Integer ATop) {
  if (ALeft == FLeft && ATop == FTop) return;
  FLeft = ALeft;
  FTop = ATop;
  if (FWindow) FWindow->SetBounds(TRect::Create(FLeft, FTop, FLeft + FClientWidth, FTop + FClientHeight));
}

// A window whose native window reads 0 was destroyed from outside and is replaced. Creation can
// fail, leaving FWindow empty, FNoWindowReason filled and the handle 0.
void TCommonCustomForm::CreateWindow() {
  if (FWindow && FWindow->NativeWindow() != 0) return;
  FWindow.reset();  // one destroyed from outside
  FNoWindowReason.clear();
  FWindow = TFormWindow::Create(this, TRect::Create(FLeft, FTop, FLeft + FClientWidth, FTop + FClientHeight), FCaption,
                                FNoWindowReason);
  FHandle->SetNativeWindow(FWindow ? FWindow->NativeWindow() : 0);
}

// Treated like the close box, so closing the main form this way ends the application.
void TCommonCustomForm::WindowDestroyed() {
  FHandle->SetNativeWindow(0);
  Close();
}

void TCommonCustomForm::DestroyWindow() {
  FWindow.reset();
  FHandle->SetNativeWindow(0);
}

// Showing runs in order: placement, window creation, showing, a full invalidation, OnShow, and
// then the test hook.
void TCommonCustomForm::SetVisible(bool AValue) {
  if (FVisible == AValue) return;
  FVisible = AValue;
  if (FVisible) {
    PlaceOnShow();
    CreateWindow();
    if (FWindow) FWindow->SetVisible(true);
    Invalidate();
    DoShow();
    // A copy: the hook may replace itself.
    if (const TFormHookProc onShow = FormsTestHook().OnShow) onShow(this);
  } else {
    if (FWindow) FWindow->SetVisible(false);
    DoHide();
  }
}

// The four centred positions all centre the client area on the screen rectangle, which falls back
// to 1920 x 1080 when empty; an 800 x 600 client on that screen goes to (560, 240). Other
// positions keep Left and Top.
void TCommonCustomForm::PlaceOnShow() {
  switch (FPosition) {
    case TFormPosition::ScreenCenter:
    case TFormPosition::DesktopCenter:
    case TFormPosition::MainFormCenter:
    case TFormPosition::OwnerFormCenter: {
      TRect screen = GetScreenRect();
      if (screen.IsEmpty()) screen = TRect::Create(0, 0, 1920, 1080);
      SetPosition(screen.Left + (screen.Width() - FClientWidth) / 2, screen.Top + (screen.Height() - FClientHeight) / 2);
      break;
    }
    default:
      break;
  }
}

void TCommonCustomForm::BringToFront() {
  if (FWindow && FVisible) FWindow->BringToFront();
}

// A modal form only sets a result, and ShowModal runs the close checks. Otherwise CloseQuery can
// veto, and OnClose can change the action: caNone stops, and any other action hides the form, ends
// the application for the main form, and with caFree releases the form.
void TCommonCustomForm::Close() {
  if (FModal) {
    // The loop closes the form when it sees the result.
    if (FModalResult == mrNone) SetModalResult(mrCancel);
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) OnClose(this, action);
  if (action == TCloseAction::caNone) return;
  Hide();
  if (Application && Application->MainForm() == this) Application->Terminate();
  if (action == TCloseAction::caFree) Release();
}

// The free runs later from the thread queue, tagged with the form, so the destructor can drop it
// if the form is freed some other way first.
void TCommonCustomForm::Release() {
  rtl::TThread::ForceQueue(nullptr, [this] { rtl::Free(this); }, static_cast<const void*>(this));
}

void TCommonCustomForm::SetModalResult(TModalResult AValue) {
  FModalResult = AValue;
  // A loop asleep in the application's wait must see the result.
  if (FModal && AValue != mrNone) rtl::WakeMainThread();
}

// A refusal resets the result, so the modal loop keeps running; caFree is put off until the loop
// has ended.
bool TCommonCustomForm::CloseModal() {
  TCloseAction action = TCloseAction::caHide;
  if (!CloseQuery())
    action = TCloseAction::caNone;
  else if (OnClose)
    OnClose(this, action);
  if (action == TCloseAction::caNone) {
    FModalResult = mrNone;
    return false;
  }
  if (action == TCloseAction::caFree) FFreeAfterModal = true;
  return true;
}

// Hook passes run only while there is no result. Once a result is set, CloseModal decides whether
// the loop ends. A missing or terminated application ends the loop with mrCancel and skips the
// close checks. The result is read before Release queues the free.
TModalResult TCommonCustomForm::ShowModal() {
  if (FModal) throw rtl::EInvalidOperation("Cannot make a visible window modal");
  FModal = true;
  FModalResult = mrNone;
  FFreeAfterModal = false;
  struct TModalGuard {
    TCommonCustomForm& Form;
    ~TModalGuard() { Form.FModal = false; }
  } guard{*this};
  Show();
  BringToFront();
  // Nobody could ever close a headless form that no test drives: its close box is pressed.
  if (!FormsTestHook().OnModalPass && Headless()) Close();
  while (true) {
    if (FModalResult == mrNone)
      if (const TFormHookProc pass = FormsTestHook().OnModalPass) pass(this);
    if (FModalResult != mrNone) {
      if (CloseModal()) break;
      continue;
    }
    if (!Application || Application->Terminated()) {
      FModalResult = mrCancel;
      break;
    }
    Application->HandleMessage();
  }
  Hide();
  const TModalResult result = FModalResult;
  if (FFreeAfterModal) Release();
  return result;
}

// --- painting -----------------------------------------------------------------------------------

TCanvas* TCommonCustomForm::GetCanvas() {
  // Called on every paint, so the back buffer always tracks the current client size.
  FState->Ensure(FClientWidth, FClientHeight);
  return FState->Canvas.get();
}

void TCommonCustomForm::Invalidate() { AddUpdateRect(ClientRect()); }

void TCommonCustomForm::InvalidateRect(const TRectF& ARect) { AddUpdateRect(ARect); }

// The rectangle is clipped to the client area and rounded outwards to whole pixels, so (10.4, 5.6,
// 20.2, 30) becomes (10, 5, 21, 30). It is skipped when an existing rectangle contains it. At 16
// rectangles, all of them and the new one merge into a single bounding rectangle.
void TCommonCustomForm::AddUpdateRect(const TRectF& ARect) {
  if (ComponentState().Contains(rtl::csDestroying)) return;
  // Whole pixels inside the client area.
  const TRectF client = ClientRect();
  TRectF r = TRectF::Create(std::floor(std::max(ARect.Left, client.Left)), std::floor(std::max(ARect.Top, client.Top)),
                            std::ceil(std::min(ARect.Right, client.Right)),
                            std::ceil(std::min(ARect.Bottom, client.Bottom)));
  if (r.IsEmpty()) return;
  for (const TRectF& u : FUpdateRects)
    if (u.Left <= r.Left && u.Top <= r.Top && u.Right >= r.Right && u.Bottom >= r.Bottom) return;
  // Many small areas become one.
  if (FUpdateRects.size() >= 16) {
    for (const TRectF& u : FUpdateRects)
      r = TRectF::Create(std::min(r.Left, u.Left), std::min(r.Top, u.Top), std::max(r.Right, u.Right),
                         std::max(r.Bottom, u.Bottom));
    FUpdateRects.clear();
  }
  FUpdateRects.push_back(r);
}

// Swapping first queues invalidations made during painting for the next round rather than adding
// them to the list being painted.
void TCommonCustomForm::ProcessPaint() {
  if (FUpdateRects.empty()) return;
  std::vector<TRectF> rects;
  rects.swap(FUpdateRects);
  PaintRects(rects);
}

// Each rectangle is painted on its own, with its own clip and the identity matrix: cleared to the
// fill colour (claNull unless the fill is solid), then OnPaint, then every overlapping child in
// list order, translated to its bounds. If BeginScene fails the rectangles are not queued again.
// The scene ends before any exception is rethrown, and rectangles are presented only after it
// ends.
void TCommonCustomForm::PaintRects(const std::vector<TRectF>& ARects) {
  TCanvas* canvas = GetCanvas();
  if (ARects.empty() || !canvas->BeginScene()) return;
  try {
    for (const TRectF& r : ARects) {
      canvas->SaveState();
      canvas->SetMatrix(TMatrix::Identity());
      canvas->IntersectClipRect(r);
      canvas->Clear(FFill->Kind() == TBrushKind::Solid ? FFill->Color() : claNull);
      if (OnPaint) OnPaint(this, canvas, r);
      for (TFmxObject* child : std::vector<TFmxObject*>(ChildrenList())) {
        auto* c = dynamic_cast<TControl*>(child);
        if (!c) continue;
        const TRectF bounds = c->BoundsRect();
        if (bounds.Right <= r.Left || bounds.Left >= r.Right || bounds.Bottom <= r.Top || bounds.Top >= r.Bottom) continue;
        c->PaintInternal(canvas, TMatrix::Create(1, 0, 0, 0, 1, 0, bounds.Left, bounds.Top, 1));
      }
      canvas->RestoreState();
    }
  } catch (...) {
    canvas->EndScene();
    throw;
  }
  canvas->EndScene();
  for (const TRectF& r : ARects)
    Present(TRect::Create(static_cast<Integer>(r.Left), static_cast<Integer>(r.Top), static_cast<Integer>(r.Right),
                          static_cast<Integer>(r.Bottom)));
}

// Needs a window, visibility and a back buffer. The surface is flushed so its pixel data is
// current, and the area is clipped to the buffer.
void TCommonCustomForm::Present(const TRect& ARect) {
  if (!FWindow || !FVisible || !FState->BackBuffer) return;
  cairo_surface_t* buffer = FState->BackBuffer;
  cairo_surface_flush(buffer);
  const TRect r = ARect.Intersect(TRect::Create(0, 0, FState->Width, FState->Height));
  if (r.IsEmpty()) return;
  FWindow->Present(cairo_image_surface_get_data(buffer), cairo_image_surface_get_stride(buffer), FState->Width,
                   FState->Height, r);
}

// Returns a new bitmap of the back buffer's size, which is 0 x 0 when no buffer can be made.
TBitmap* TCommonCustomForm::MakeScreenshot() {
  // The window shows its invalidated areas once they are painted. A hidden form is never
  // painted by the application loop, and a control that draws at the window's paint (such
  // as a 3D viewport's last frame) is not in the back buffer before it: paint them now.
  // Inside a scene of this canvas (a paint in progress) the buffer is copied as it is.
  if (FState->Canvas->BeginSceneCount() == 0) ProcessPaint();
  cairo_surface_t* buffer = FState->Ensure(FClientWidth, FClientHeight);
  auto* bitmap = new TBitmap(FState->Width, FState->Height);
  if (!buffer) return bitmap;
  cairo_surface_flush(buffer);
  // Cairo's premultiplied pixels are converted to straight alpha, then copied row by row, because
  // the bitmap's scanlines are reached one at a time through GetScanline.
  std::vector<std::uint32_t> pixels(static_cast<size_t>(FState->Width) * static_cast<size_t>(FState->Height));
  PremultipliedToStraight(cairo_image_surface_get_data(buffer), cairo_image_surface_get_stride(buffer), pixels.data(),
                          FState->Width, FState->Height);
  TBitmapData data;
  if (bitmap->Map(TMapAccess::Write, data)) {
    for (Integer y = 0; y < FState->Height; ++y)
      std::copy_n(pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(FState->Width), FState->Width,
                  reinterpret_cast<std::uint32_t*>(data.GetScanline(y)));
    bitmap->Unmap(data);
  }
  return bitmap;
}

// --- window reports ------------------------------------------------------------------------------

void TCommonCustomForm::WindowResized(Integer AWidth, Integer AHeight) {
  // Unlike SetClientSize, it does not set the window's bounds, since the size came from the
  // window.
  AWidth = std::max(AWidth, 0);
  AHeight = std::max(AHeight, 0);
  if (AWidth == FClientWidth && AHeight == FClientHeight) return;
  FClientWidth = AWidth;
  FClientHeight = AHeight;
  SizeChanged();
}

void TCommonCustomForm::WindowMoved(Integer ALeft, Integer ATop) {
  FLeft = ALeft;
  FTop = ATop;
}

void TCommonCustomForm::WindowExposed(const TRect& ARect) {
  // What the back buffer holds is shown again; what it does not yet is painted first.
  if (!FState->BackBuffer || FState->Width != FClientWidth || FState->Height != FClientHeight) {
    AddUpdateRect(TRectF::Create(static_cast<Single>(ARect.Left), static_cast<Single>(ARect.Top),
                                 static_cast<Single>(ARect.Right), static_cast<Single>(ARect.Bottom)));
    return;
  }
  Present(ARect);
}

// --- input ----------------------------------------------------------------------------------------

TControl* TCommonCustomForm::ObjectAtPoint(const TPointF& APoint) {
  // Children are searched from last to first, so the one painted on top wins; each control
  // resolves the hit within itself.
  const auto& children = ChildrenList();
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (auto* c = dynamic_cast<TControl*>(*it))
      if (TControl* hit = c->ObjectAtPoint(APoint)) return hit;
  return nullptr;
}

// Because AField already holds the new value, the test sees the fields as they are now, and the
// notification goes only when no field still holds the old control.
void TCommonCustomForm::Track(TControl*& AField, TControl* AValue) {
  if (AField == AValue) return;
  TControl* old = AField;
  AField = AValue;
  // The notification stays while another of the fields still points at the old control.
  if (old && old != FCaptured && old != FHovered && old != FFocused && old != FWheelNext)
    old->RemoveFreeNotification(this);
  if (AValue) AValue->FreeNotification(this);
}

void TCommonCustomForm::SetCaptured(TControl* AValue) { Track(FCaptured, AValue); }

// The old control gets its leave before the new one gets its enter.
void TCommonCustomForm::SetHovered(TControl* AValue) {
  if (FHovered == AValue) return;
  TControl* old = FHovered;
  Track(FHovered, AValue);
  if (old) old->DoMouseLeave();
  // The leave handler may have freed the control entered (the form then forgot it).
  if (AValue && FHovered == AValue) AValue->DoMouseEnter();
}

// Losing the captured control also clears FLeftDown, so no click can follow for it.
void TCommonCustomForm::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  if (AComponent == FCaptured) {
    FCaptured = nullptr;
    FLeftDown = false;
  }
  if (AComponent == FHovered) FHovered = nullptr;
  if (AComponent == FFocused) FFocused = nullptr;
  if (AComponent == FWheelNext) FWheelNext = nullptr;
}

// Capture and focus move to the control under the point before its handler runs, and the point is
// passed in that control's local coordinates.
void TCommonCustomForm::MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  const TPointF p{AX, AY};
  TControl* target = ObjectAtPoint(p);
  if (!target) return;
  SetCaptured(target);
  Track(FFocused, target);
  if (AButton == TMouseButton::mbLeft) FLeftDown = true;
  const TPointF local = target->AbsoluteToLocal(p);
  target->MouseDown(AButton, AShift, local.X, local.Y);
  // The press's handler may have freed the control (the form then forgot it).
  if (AButton == TMouseButton::mbLeft && AShift.Contains(TShiftStateItem::ssDouble) && FCaptured == target)
    target->DblClick();
}

// The hovered control follows the pointer even during a capture, while the move itself goes to the
// captured control.
void TCommonCustomForm::MouseMove(TShiftState AShift, Single AX, Single AY) {
  const TPointF p{AX, AY};
  SetHovered(ObjectAtPoint(p));
  TControl* target = FCaptured ? FCaptured : ObjectAtPoint(p);
  if (!target) return;
  const TPointF local = target->AbsoluteToLocal(p);
  target->MouseMove(AShift, local.X, local.Y);
}

// The click test runs before the control's MouseUp, which may change its pressed state; the
// capture is released only after the handler.
void TCommonCustomForm::MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  const TPointF p{AX, AY};
  const bool captured = FCaptured != nullptr;
  TControl* target = captured ? FCaptured : ObjectAtPoint(p);
  if (!target) return;
  // A click: the left button comes up over the control it went down on.
  const bool click = AButton == TMouseButton::mbLeft && captured && FLeftDown && target->Pressed() &&
                     target->PointInObject(p) && target->AbsoluteEnabled();
  if (AButton == TMouseButton::mbLeft) FLeftDown = false;
  const TPointF local = target->AbsoluteToLocal(p);
  target->MouseUp(AButton, AShift, local.X, local.Y);
  if (captured) {
    // A handler that freed the control took the capture with it.
    if (FCaptured != target) return;
    SetCaptured(nullptr);
  }
  if (click) target->Click();
}

// The wheel goes first to the control under the point, then to each parent in turn, until one sets
// handled.
void TCommonCustomForm::MouseWheel(TShiftState AShift, Integer AWheelDelta, Single AX, Single AY) {
  bool handled = false;
  for (TControl* c = ObjectAtPoint({AX, AY}); c && !handled;) {
    // The next parent is held where a free clears it: a handler may free controls.
    Track(FWheelNext, c->ParentControl());
    c->MouseWheel(AShift, AWheelDelta, handled);
    c = FWheelNext;
  }
  Track(FWheelNext, nullptr);
}

void TCommonCustomForm::MouseLeave() { SetHovered(nullptr); }

// The form's handler runs first and can clear both the key and the character, which keeps the
// event from the focused control.
void TCommonCustomForm::KeyDown(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift) {
  if (OnKeyDown) OnKeyDown(this, AKey, AKeyChar, AShift);
  if (FFocused && (AKey != 0 || AKeyChar != 0)) FFocused->KeyDown(AKey, AKeyChar, AShift);
}

void TCommonCustomForm::KeyUp(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift) {
  if (OnKeyUp) OnKeyUp(this, AKey, AKeyChar, AShift);
  if (FFocused && (AKey != 0 || AKeyChar != 0)) FFocused->KeyUp(AKey, AKeyChar, AShift);
}

}  // namespace fmx
