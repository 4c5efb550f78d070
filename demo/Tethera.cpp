// The demo program: no arguments, no files. It shows the demo window until the window is
// closed. The demo is its window: where it cannot show one (DISPLAY unset, a display that
// cannot be opened, a screen without the 24-bit true-colour visual it draws with) it says why
// on stderr and ends with status 2; scripts/run-demo captures the demo headless instead.
#include <cstdio>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Norvale.Filter.Custom.h"
#include "Unit1.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"

namespace {

constexpr int KNoWindowStatus = 2;

}  // namespace

int main() {
  // The OpenGL backend's module start: the engine's classes point at their OpenGL versions.
  Norvale::InitializeContextGLESWindows();
  // The engine's image filters replace the framework's.
  Norvale::ReregisterFilters();
  fmx::Application->Initialize();
  fmx::Application->CreateForm(Unit1::Form1);
  // Shown before the loop (which would show it) so that a form without a window ends the
  // program instead of running unseen.
  Unit1::Form1->Show();
  int status = 0;
  if (Unit1::Form1->HasWindow()) {
    fmx::Application->Run();
  } else {
    std::fprintf(stderr,
                 "tethera: cannot show the demo window: %s.\n"
                 "Without a display, scripts/run-demo captures the demo headless (a PNG of its last frame).\n",
                 Unit1::Form1->NoWindowReason().c_str());
    status = KNoWindowStatus;
  }
  // The window and its components go while the context still exists; then the module ends
  // in reverse order.
  rtl::Free(Unit1::Form1);
  Unit1::Form1 = nullptr;
  Norvale::FinalizeFilterContexts();
  fmx::TShaderManager::UnInitialize();
  Norvale::TNorvaleContext::FreePrograms();
  Norvale::TNorvaleContext::FreeExtensions();
  Norvale::FinalizeContextGLESWindows();
  return status;
}
