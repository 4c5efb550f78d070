/*
 * Keeps one process-wide set of window hooks in a function-local static and forwards each call to
 * its hook, or else logs a line, returns the options unchanged or runs the procedure directly.
 */
#include "Norvale.WindowHooks.h"

#include "rtl/Log.h"

namespace Norvale {

namespace {
TWindowHooks& Slot() {
  static TWindowHooks hooks;
  return hooks;
}
}  // namespace

TWindowHooks SetWindowHooks(TWindowHooks AHooks) {
  TWindowHooks previous = std::move(Slot());
  Slot() = std::move(AHooks);
  return previous;
}

const TWindowHooks& WindowHooks() { return Slot(); }

void OpenLogWindow(const std::string& ATitle, const std::string& AMessage, bool AReuse) {
  // The hook is copied out first, so it stays alive even if it calls SetWindowHooks while running.
  if (const auto hook = Slot().OpenLogWindow) {
    hook(ATitle, AMessage, AReuse);
    return;
  }
  rtl::Log.d(ATitle + ": " + AMessage);
}

TNorvaleLoadOptions EditLoadOptions(const TNorvaleLoadOptions& AOptions) {
  if (const auto hook = Slot().EditLoadOptions) return hook(AOptions);
  return AOptions;
}

void RunWithProgress(const std::string& AText, const std::function<void()>& AProc) {
  if (const auto hook = Slot().RunWithProgress) {
    hook(AText, AProc);
    return;
  }
  if (AProc) AProc();
}

}  // namespace Norvale
