// A program built like the demo that ends without a shutdown call of its own, or that ends
// the OpenGL context before it frees its window and the filters' contexts: each ends with
// status 0 (no crash in the static destructors, no abort in the GL entry points). The
// capture driver ends in each of these ways when asked.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

TEST(DemoExitTest, AProgramEndsCleanlyWithoutShutdownCallsInEitherOrder) {
  for (const char* mode : {"none", "gl-first", "clean"}) {
    SCOPED_TRACE(mode);
    const std::string command =
        std::string("env -u DISPLAY '") + NV_TETHERA_CAPTURE + "' --frames 3 --end " + mode + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buffer;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal: " << output;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << output;
    EXPECT_NE(output.find("frames: 3"), std::string::npos) << output;
  }
}

}  // namespace
