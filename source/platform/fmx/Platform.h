// Platform services of the framework: a registry of service interfaces by name, and the
// timer service that the application loop serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace fmx {

using TFmxHandle = rtl::NativeUInt;
using TTimerProc = std::function<void()>;

// "Unsupported platform service: <interface name>".
class EUnsupportedPlatformService : public rtl::Exception {
  NV_CLASS(EUnsupportedPlatformService, rtl::Exception)
 public:
  using rtl::Exception::Exception;
};

// Timers that run on the main thread, and the time in seconds.
class IFMXTimerService {
 public:
  static constexpr const char* ServiceName = "IFMXTimerService";
  virtual ~IFMXTimerService() = default;
  // A timer calling ATimerFunc every AInterval milliseconds (at least 1) from the
  // application loop; returns its handle (never 0).
  virtual TFmxHandle CreateTimer(rtl::Integer AInterval, TTimerProc ATimerFunc) = 0;
  // False for an unknown handle.
  virtual bool DestroyTimer(TFmxHandle ATimer) = 0;
  // Seconds on the clock.
  virtual double GetTick() = 0;
};

// The registry of platform services, by interface name. Services are not owned.
class TPlatformServices : public rtl::TObject {
  NV_CLASS(TPlatformServices, rtl::TObject)
 public:
  // The process's registry, with the default timer service in it.
  static TPlatformServices& Current();

  void AddPlatformService(const std::string& AName, void* AService);
  void RemovePlatformService(const std::string& AName);
  void* FindPlatformService(const std::string& AName) const;

  template <class I>
  void AddPlatformService(I* AService) {
    AddPlatformService(I::ServiceName, static_cast<void*>(AService));
  }
  template <class I>
  bool SupportsPlatformService(I*& AService) const {
    AService = static_cast<I*>(FindPlatformService(I::ServiceName));
    return AService != nullptr;
  }
  // Raises EUnsupportedPlatformService when the platform has no such service.
  template <class I>
  I& GetPlatformService() const {
    I* service = nullptr;
    if (!SupportsPlatformService(service)) RaiseUnsupported(I::ServiceName);
    return *service;
  }

 private:
  [[noreturn]] static void RaiseUnsupported(const char* AName);
  mutable std::mutex FLock;
  std::unordered_map<std::string, void*> FServices;
};

// The timer service. Timers fire on the main thread, from ProcessTimers, which the
// application loop calls; the loop sleeps until NextDeadline when it has nothing else to
// do. A timer whose time has come fires once per call however late it is (missed
// intervals are dropped, not made up in a burst) and keeps its cadence when it is on time.
class TPlatformTimerService : public rtl::TObject, public IFMXTimerService {
  NV_CLASS(TPlatformTimerService, rtl::TObject)
 public:
  // The process's timer service (registered as IFMXTimerService in Current()).
  static TPlatformTimerService& Default();

  TFmxHandle CreateTimer(rtl::Integer AInterval, TTimerProc ATimerFunc) override;
  bool DestroyTimer(TFmxHandle ATimer) override;
  double GetTick() override;

  // Runs the timers whose time has come; returns how many fired. A timer destroyed by an
  // earlier one in the same call does not fire.
  int ProcessTimers();
  // The clock time of the earliest timer deadline (rtl::NoDeadline when there is none).
  rtl::Int64 NextDeadline() const;
  int TimerCount() const;

 private:
  struct TTimerEntry {
    rtl::Int64 Interval;  // nanoseconds
    rtl::Int64 Deadline;
    std::shared_ptr<TTimerProc> Proc;
  };
  mutable std::mutex FLock;
  std::map<TFmxHandle, TTimerEntry> FTimers;
  TFmxHandle FNextHandle = 1;
};

}  // namespace fmx
