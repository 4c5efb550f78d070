#include "Norvale.Physics.Q3.Types.h"

#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3QueryCallbackObject, "Norvale.Physics.Q3.Types")

using Q3Detail::tStepping;

TQ3StepScope::TQ3StepScope(const void* AWorld, const void* AManager, const void* ABroadPhase) {
  for (int i = 0; i < 3; ++i) FPrevious[i] = tStepping[i];
  tStepping[0] = AWorld;
  tStepping[1] = AManager;
  tStepping[2] = ABroadPhase;
}

TQ3StepScope::~TQ3StepScope() {
  for (int i = 0; i < 3; ++i) tStepping[i] = FPrevious[i];
}

void TQ3StepLock::Enter(const void* AObject) {
  FObject = AObject;
  rtl::TMonitor::Enter(FObject);
}

void TQ3StepLock::Exit(const void* AObject) { rtl::TMonitor::Exit(AObject); }

}  // namespace Norvale
