// The framework's global canvas lock (TCanvas.Lock / TCanvas.Unlock): one recursive lock
// for the whole process, held across a 3D scene so that no canvas draws in between.
#pragma once

namespace fmx {

class TCanvasLock {
 public:
  static void Lock();
  static void Unlock();
  static bool TryLock();
  // How many holds are open at this moment (any thread); 0 when the lock is free.
  static int LockCount();
};

}  // namespace fmx
