/*
 * Implements the name-keyed service registry and the default timer service. The registry stores
 * untyped pointers under a mutex without owning them; the process's registry is created on first
 * use with the timer service added. Timers are kept by handle with an interval and a deadline in
 * clock nanoseconds; the application loop calls ProcessTimers to fire due ones and NextDeadline to
 * know how long it may sleep. Procedures run outside the lock, so a timer may create or destroy
 * timers, its own included.
 */
#include "fmx/Platform.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "rtl/Threads.h"

namespace fmx {

NV_IMPLEMENT_CLASS(EUnsupportedPlatformService, "FMX.Platform")
NV_IMPLEMENT_CLASS(TPlatformServices, "FMX.Platform")
NV_IMPLEMENT_CLASS(TPlatformTimerService, "FMX.Platform")

// --- TPlatformServices ---------------------------------------------------------------------

TPlatformServices& TPlatformServices::Current() {
  // Never destroyed, like the services in it: components freed at exit still ask for them.
  static TPlatformServices* current = [] {
    auto* services = new TPlatformServices();
    services->AddPlatformService<IFMXTimerService>(&TPlatformTimerService::Default());
    return services;
  }();
  return *current;
}

void TPlatformServices::AddPlatformService(const std::string& AName, void* AService) {
  if (!AService) throw rtl::EArgumentNilException("Platform service " + AName + " is nil");
  std::lock_guard guard(FLock);
  // A second service under the same name replaces the first.
  FServices[AName] = AService;
}

void TPlatformServices::RemovePlatformService(const std::string& AName) {
  std::lock_guard guard(FLock);
  FServices.erase(AName);
}

void* TPlatformServices::FindPlatformService(const std::string& AName) const {
  std::lock_guard guard(FLock);
  auto it = FServices.find(AName);
  return it == FServices.end() ? nullptr : it->second;
}

void TPlatformServices::RaiseUnsupported(const char* AName) {
  throw EUnsupportedPlatformService(std::string("Unsupported platform service: ") + AName);
}

// --- TPlatformTimerService -----------------------------------------------------------------

TPlatformTimerService& TPlatformTimerService::Default() {
  static TPlatformTimerService* service = new TPlatformTimerService();
  return *service;
}

TFmxHandle TPlatformTimerService::CreateTimer(rtl::Integer AInterval, TTimerProc ATimerFunc) {
  if (!ATimerFunc) throw rtl::EArgumentNilException("A timer needs a procedure");
  // Intervals below 1 ms become 1 ms: 0 or -5 fires every millisecond.
  const rtl::Int64 interval = std::max<rtl::Int64>(1, AInterval) * rtl::NanosecondsPerMillisecond;
  TFmxHandle handle;
  {
    std::lock_guard guard(FLock);
    // Handles start at 1, so 0 is never a timer's handle.
    handle = FNextHandle++;
    FTimers.emplace(handle, TTimerEntry{interval, rtl::ClockNow() + interval,
                                        std::make_shared<TTimerProc>(std::move(ATimerFunc))});
  }
  // A loop asleep until the old earliest deadline must look again.
  rtl::WakeMainThread();
  return handle;
}

bool TPlatformTimerService::DestroyTimer(TFmxHandle ATimer) {
  std::lock_guard guard(FLock);
  return FTimers.erase(ATimer) > 0;
}

// ClockNow counts nanoseconds, as the deadlines show, so dividing by 1e9 gives seconds.
double TPlatformTimerService::GetTick() { return static_cast<double>(rtl::ClockNow()) / 1e9; }

int TPlatformTimerService::ProcessTimers() {
  const rtl::Int64 now = rtl::ClockNow();
  std::vector<std::pair<rtl::Int64, TFmxHandle>> due;
  {
    std::lock_guard guard(FLock);
    for (const auto& [handle, timer] : FTimers)
      if (timer.Deadline <= now) due.emplace_back(timer.Deadline, handle);
  }
  // Pairs sort by deadline, then handle, so the most overdue timer fires first.
  std::sort(due.begin(), due.end());
  int fired = 0;
  for (const auto& item : due) {
    std::shared_ptr<TTimerProc> proc;
    {
      std::lock_guard guard(FLock);
      auto it = FTimers.find(item.second);
      if (it == FTimers.end()) continue;  // destroyed by a timer that fired before it
      TTimerEntry& timer = it->second;
      // One interval added keeps the cadence; if still due, the timer was more than an interval
      // late and counts from now. E.g. interval 10, deadline 100: at 105 it becomes 110; at 135 it
      // would be 110, still due, so 145.
      timer.Deadline += timer.Interval;
      if (timer.Deadline <= now) timer.Deadline = now + timer.Interval;
      // The shared procedure stays alive while it runs even if it destroys its own timer.
      proc = timer.Proc;
    }
    ++fired;
    (*proc)();
  }
  return fired;
}

rtl::Int64 TPlatformTimerService::NextDeadline() const {
  std::lock_guard guard(FLock);
  rtl::Int64 next = rtl::NoDeadline;
  for (const auto& item : FTimers) next = std::min(next, item.second.Deadline);
  return next;
}

int TPlatformTimerService::TimerCount() const {
  std::lock_guard guard(FLock);
  return static_cast<int>(FTimers.size());
}

}  // namespace fmx
