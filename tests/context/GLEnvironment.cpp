/*
 * Registers a GoogleTest global environment that brings up the shared OpenGL context once, before
 * any test, and takes it down after the last one. The outcome is kept in one process-wide state
 * that GLAvailable and GLFailure read. TTempDataHome points XDG_DATA_HOME at a new temporary
 * folder. On destruction it restores the earlier value, or unsets the variable, and deletes the
 * folder.
 */
#include "GLEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"

namespace nvtest {

namespace {

struct TState {
  bool Available = false;
  std::string Failure = "environment not set up";
};

// A function-local static is built on first call, so it is ready no matter which static
// initializer reaches it first.
TState& State() {
  static TState state;
  return state;
}

class TGLEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TState& s = State();
    try {
      // Module start of the OpenGL context layer, then the one shared context.
      Norvale::InitializeContextGLESWindows();
      Norvale::TCustomContextWindows::Class.CreateSharedContext();
      // The setup counts as available only if both the context layer and the raw GL check agree
      // that a context is current.
      s.Available = Norvale::TNorvaleContext::IsContextAvailable() && gl::HasCurrentContext();
      s.Failure = s.Available ? std::string() : "context not current";
      if (s.Available) gl::KeepDriverModulesLoaded();
    } catch (const std::exception& e) {
      // Any exception leaves Available false, and the exception's text becomes the reason that
      // NV_REQUIRE_GL prints.
      s.Failure = e.what();
    }
  }
  void TearDown() override {
    TState& s = State();
    // Available is cleared before teardown starts, so no later caller sees a context being
    // destroyed.
    s.Available = false;
    s.Failure = "environment torn down";
    // Module end, in reverse: GPU objects go while the context still exists.
    fmx::TShaderManager::UnInitialize();
    Norvale::TNorvaleContext::FreePrograms();
    Norvale::TNorvaleContext::FreeExtensions();
    Norvale::FinalizeContextGLESWindows();
  }
};

[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TGLEnvironment());

}  // namespace

bool GLAvailable() { return State().Available; }
const std::string& GLFailure() { return State().Failure; }

TTempDataHome::TTempDataHome() {
  if (const char* previous = std::getenv("XDG_DATA_HOME")) {
    FPrevious = previous;
    FHadPrevious = true;
  }
  std::random_device rd;
  // A random number from random_device names the folder.
  const auto dir = std::filesystem::temp_directory_path() / ("nv-context-test-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  FPath = dir.string();
  setenv("XDG_DATA_HOME", FPath.c_str(), 1);
}

TTempDataHome::~TTempDataHome() {
  if (FHadPrevious)
    setenv("XDG_DATA_HOME", FPrevious.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, ec);
}

}  // namespace nvtest
