#include "Norvale.Physics.Q3.Types.h"

#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3QueryCallbackObject, "Norvale.Physics.Q3.Types")

namespace {
// The world, contact manager and broad phase of the step running on this thread.
thread_local const void* tStepping[3] = {nullptr, nullptr, nullptr};
}  // namespace

TQ3StepScope::TQ3StepScope(const void* AWorld, const void* AManager, const void* ABroadPhase) {
  for (int i = 0; i < 3; ++i) FPrevious[i] = tStepping[i];
  tStepping[0] = AWorld;
  tStepping[1] = AManager;
  tStepping[2] = ABroadPhase;
}

TQ3StepScope::~TQ3StepScope() {
  for (int i = 0; i < 3; ++i) tStepping[i] = FPrevious[i];
}

bool TQ3StepScope::Covers(const void* AObject) {
  return AObject && (AObject == tStepping[0] || AObject == tStepping[1] || AObject == tStepping[2]);
}

TQ3StepLock::TQ3StepLock(const void* AObject) {
  if (!AObject || TQ3StepScope::Covers(AObject)) return;
  FObject = AObject;
  rtl::TMonitor::Enter(FObject);
}

TQ3StepLock::~TQ3StepLock() {
  if (FObject) rtl::TMonitor::Exit(FObject);
}

}  // namespace Norvale
