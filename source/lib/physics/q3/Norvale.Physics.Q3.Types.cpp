/*
 * Keeps per-thread records of which world steps here and which hook functions run. TQ3StepScope
 * saves and restores the three stepping pointers so scopes nest. TQ3RunningCall keeps a stack of
 * running functions and, when a function's outermost call returns, releases what KeepUntilReturned
 * parked for it.
 */
#include "Norvale.Physics.Q3.Types.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3QueryCallbackObject, "Norvale.Physics.Q3.Types")

using Q3Detail::tStepping;

TQ3StepScope::TQ3StepScope(const void* AWorld, const void* AManager, const void* ABroadPhase) {
  // Saved so that a step nested in another step's user code puts the outer step's pointers back on
  // exit.
  for (int i = 0; i < 3; ++i) FPrevious[i] = tStepping[i];
  tStepping[0] = AWorld;
  tStepping[1] = AManager;
  tStepping[2] = ABroadPhase;
}

TQ3StepScope::~TQ3StepScope() {
  for (int i = 0; i < 3; ++i) tStepping[i] = FPrevious[i];
}

namespace {
// The functions running on this thread, innermost last, and those kept until they return.
thread_local std::vector<const void*> tRunning;
thread_local std::vector<std::pair<const void*, std::shared_ptr<void>>> tKept;
}  // namespace

TQ3RunningCall::TQ3RunningCall(const void* AFunction) : FFunction(AFunction) { tRunning.push_back(AFunction); }

TQ3RunningCall::~TQ3RunningCall() {
  tRunning.pop_back();
  // While an outer call of the same function still runs on this thread, its holders stay kept.
  if (tKept.empty() || Runs(FFunction)) return;
  // Moved out first: a kept function's captures may hold hooks that are released here too.
  std::vector<std::shared_ptr<void>> done;
  // Walked backwards so that erasing an entry shifts none of those still to visit.
  for (size_t i = tKept.size(); i-- > 0;)
    if (tKept[i].first == FFunction) {
      done.push_back(std::move(tKept[i].second));
      tKept.erase(tKept.begin() + std::ptrdiff_t(i));
    }
}

bool TQ3RunningCall::Runs(const void* AFunction) {
  return AFunction && std::find(tRunning.begin(), tRunning.end(), AFunction) != tRunning.end();
}

void TQ3RunningCall::KeepUntilReturned(const void* AFunction, std::shared_ptr<void> AHolder) {
  tKept.emplace_back(AFunction, std::move(AHolder));
}

void TQ3StepLock::Enter(const void* AObject) {
  FObject = AObject;
  rtl::TMonitor::Enter(FObject);
}

void TQ3StepLock::Exit(const void* AObject) { rtl::TMonitor::Exit(AObject); }

}  // namespace Norvale
