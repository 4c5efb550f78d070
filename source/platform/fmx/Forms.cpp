#include "fmx/Forms.h"

#include <cstdlib>

#include "fmx/Platform.h"
#include "rtl/Log.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TApplication, "FMX.Forms")

namespace {

TApplication* CreateApplication() {
  TApplication* app = rtl::Create<TApplication>(nullptr);
  // Exceptions that no caller can take (queued procedures while a thread is joined,
  // OnTerminate handlers) are reported like those of the loop.
  rtl::SetApplicationHandleException([](std::exception_ptr e) {
    if (Application)
      Application->HandleException(e);
    else
      rtl::Log.Error(rtl::DescribeException(e));
  });
  return app;
}

void DoneApplication() {
  TApplication* app = Application;
  Application = nullptr;
  rtl::Free(app);
}

}  // namespace

TApplication* Application = CreateApplication();

TApplication::TApplication(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

TApplication::~TApplication() = default;

void TApplication::Initialize() {
  static bool registered = false;
  if (this == Application && !registered) {
    registered = true;
    std::atexit(DoneApplication);
  }
}

rtl::TComponent* TApplication::CreateForm(rtl::TComponentClass AClass) {
  rtl::TComponent* instance = rtl::CreateComponent(AClass, this);
  FormCreated(instance);
  return instance;
}

void TApplication::FormCreated(rtl::TComponent* AInstance) {
  if (!FMainForm && AInstance) SetMainForm(AInstance);
}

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

void TApplication::Run() {
  if (!rtl::IsMainThread()) throw rtl::EThread("Application.Run called from a thread that is not the main thread");
  FRunning = true;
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

void TApplication::Terminate() {
  FTerminated = true;
  rtl::WakeMainThread();
}

bool TApplication::ProcessPending() {
  bool worked = false;
  if (FEventSource && FEventSource->HandleEvents()) worked = true;
  if (rtl::CheckSynchronize()) worked = true;
  if (TPlatformTimerService::Default().ProcessTimers() > 0) worked = true;
  return worked;
}

void TApplication::ProcessMessages() { ProcessPending(); }

void TApplication::HandleMessage() {
  if (ProcessPending() || Terminated()) return;
  Idle();
}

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

}  // namespace fmx
