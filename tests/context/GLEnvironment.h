// The OpenGL context of the context test binary: created once, before the first test, by
// a GoogleTest environment (the shared context cannot be made again once destroyed), and
// current on the main thread for every test. Tests that draw start with NV_REQUIRE_GL().
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nvtest {

// Whether the environment brought the context up.
bool GLAvailable();
// Why it could not (empty when it did).
const std::string& GLFailure();

// Redirects the data folder (XDG_DATA_HOME) to a fresh temporary folder for the lifetime
// of the object, so tests can check files the context writes there.
class TTempDataHome {
 public:
  TTempDataHome();
  ~TTempDataHome();
  TTempDataHome(const TTempDataHome&) = delete;
  TTempDataHome& operator=(const TTempDataHome&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  std::string FPrevious;
  bool FHadPrevious = false;
};

}  // namespace nvtest

// Fails the test (and leaves it) when there is no GL context.
#define NV_REQUIRE_GL()                                                         \
  do {                                                                          \
    if (!::nvtest::GLAvailable()) GTEST_FAIL() << "no OpenGL context: " << ::nvtest::GLFailure(); \
  } while (false)
