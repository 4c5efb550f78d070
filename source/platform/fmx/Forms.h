// The application object and its loop.
#pragma once

#include <atomic>
#include <exception>
#include <functional>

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
  void Idle();

  rtl::TComponent* FMainForm = nullptr;
  IPlatformEventSource* FEventSource = nullptr;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
};

// The application of the program (created at start-up).
extern TApplication* Application;

}  // namespace fmx
