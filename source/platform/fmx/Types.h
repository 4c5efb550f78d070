// Basic framework types: the TTimer component.
#pragma once

#include "fmx/Platform.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"
#include "rtl/Threads.h"
#include "rtl/Types.h"

namespace fmx {

// A component that calls OnTimer on the main thread every Interval milliseconds while it
// is Enabled, through the platform's timer service (so only while the application loop,
// ProcessMessages or a test pumping the service runs). A timer exists while Enabled,
// Interval > 0 and OnTimer are all set, and not while the component is being loaded.
class TTimer : public rtl::TComponent {
  NV_CLASS(TTimer, rtl::TComponent)
  NV_PUBLISHED_DECL(TTimer)
 public:
  explicit TTimer(rtl::TComponent* AOwner);
  ~TTimer() override;
  void BeforeDestruction() override;
  void Loaded() override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue);
  rtl::Cardinal Interval() const { return FInterval; }
  void SetInterval(rtl::Cardinal AValue);
  const rtl::TNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(rtl::TNotifyEvent AValue);

 protected:
  // Fires OnTimer; the timer service calls it.
  virtual void DoOnTimer();
  void UpdateTimer();
  void KillTimer();

 private:
  TFmxHandle FHandle = 0;
  bool FEnabled = true;
  rtl::Cardinal FInterval = 1000;
  rtl::TNotifyEvent FOnTimer;
};

}  // namespace fmx
