// The windows that the engine opens from below the assets layer: the log window (shader
// logs of the default material), the load-options window and the progress window (model
// loading). They are built in Norvale.Utils.Dialogs, above the scene; the materials and the
// model component reach them through these hooks, which that module sets at start-up, so
// nothing below the assets layer depends on it. Unset hooks keep the plain behaviour: the
// log window is a log line, the load options stay as given, the progress procedure runs at
// once.
#pragma once

#include <functional>
#include <string>

#include "Norvale.DefTypes.h"

namespace Norvale {

struct TWindowHooks {
  std::function<void(const std::string& ATitle, const std::string& AMessage, bool AReuse)> OpenLogWindow;
  std::function<TNorvaleLoadOptions(const TNorvaleLoadOptions& AOptions)> EditLoadOptions;
  std::function<void(const std::string& AText, const std::function<void()>& AProc)> RunWithProgress;
};

// Installs AHooks (main thread, at start-up or in a test) and returns the ones replaced.
TWindowHooks SetWindowHooks(TWindowHooks AHooks);
const TWindowHooks& WindowHooks();

// Through the hooks, or the plain behaviour when a hook is unset.
void OpenLogWindow(const std::string& ATitle, const std::string& AMessage, bool AReuse);
TNorvaleLoadOptions EditLoadOptions(const TNorvaleLoadOptions& AOptions);
void RunWithProgress(const std::string& AText, const std::function<void()>& AProc);

}  // namespace Norvale
