#include "fmx/Types.h"

#include <algorithm>
#include <limits>

namespace fmx {

NV_IMPLEMENT_CLASS(TTimer, "FMX.Types")
NV_PUBLISHED(TTimer) {
  return {
      Prop("Enabled", &TTimer::Enabled, &TTimer::SetEnabled).Default(true),
      Prop("Interval", &TTimer::Interval, &TTimer::SetInterval).Default(1000),
      Prop("OnTimer", &TTimer::OnTimer, &TTimer::SetOnTimer),
  };
}

namespace {
// Form descriptions name timers.
const bool GTypesRegistered = [] {
  rtl::RegisterClass(TTimer::StaticClass());
  return true;
}();
}  // namespace

TTimer::TTimer(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

TTimer::~TTimer() { KillTimer(); }

void TTimer::BeforeDestruction() {
  // No tick may reach a timer that is going away.
  KillTimer();
  inherited::BeforeDestruction();
}

void TTimer::Loaded() {
  inherited::Loaded();
  UpdateTimer();
}

void TTimer::SetEnabled(bool AValue) {
  if (FEnabled == AValue) return;
  FEnabled = AValue;
  UpdateTimer();
}

void TTimer::SetInterval(rtl::Cardinal AValue) {
  if (FInterval == AValue) return;
  FInterval = AValue;
  UpdateTimer();
}

void TTimer::SetOnTimer(rtl::TNotifyEvent AValue) {
  FOnTimer = std::move(AValue);
  UpdateTimer();
}

void TTimer::DoOnTimer() {
  // A copy: the handler may replace OnTimer, or stop and hand the timer over for release.
  const rtl::TNotifyEvent handler = FOnTimer;
  if (handler) handler(this);
}

void TTimer::KillTimer() {
  if (FHandle == 0) return;
  TPlatformTimerService::Default().DestroyTimer(FHandle);
  FHandle = 0;
}

void TTimer::UpdateTimer() {
  KillTimer();
  if (!FEnabled || FInterval == 0 || !FOnTimer) return;
  if (ComponentState().Contains(rtl::csLoading) || ComponentState().Contains(rtl::csDestroying)) return;
  // Intervals beyond the service's range are capped (about 24 days).
  const rtl::Cardinal interval = std::min<rtl::Cardinal>(FInterval, std::numeric_limits<rtl::Integer>::max());
  FHandle = TPlatformTimerService::Default().CreateTimer(static_cast<rtl::Integer>(interval), [this] { DoOnTimer(); });
}

}  // namespace fmx
