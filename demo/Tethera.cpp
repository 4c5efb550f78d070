// The demo program: no arguments, no files. It shows the demo window (in a window when a
// display exists, headless otherwise) until the window is closed.
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Norvale.Filter.Custom.h"
#include "Unit1.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"

int main() {
  // The OpenGL backend's module start: the engine's classes point at their OpenGL versions.
  Norvale::InitializeContextGLESWindows();
  // The engine's image filters replace the framework's.
  Norvale::ReregisterFilters();
  fmx::Application->Initialize();
  fmx::Application->CreateForm(Unit1::Form1);
  fmx::Application->Run();
  // The window and its components go while the context still exists; then the module ends
  // in reverse order.
  rtl::Free(Unit1::Form1);
  Unit1::Form1 = nullptr;
  Norvale::FinalizeFilterContexts();
  fmx::TShaderManager::UnInitialize();
  Norvale::TNorvaleContext::FreePrograms();
  Norvale::TNorvaleContext::FreeExtensions();
  Norvale::FinalizeContextGLESWindows();
  return 0;
}
