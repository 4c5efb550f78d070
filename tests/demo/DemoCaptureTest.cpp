// The capture driver as scripts/run-demo runs it: its options, a short headless run with
// START pressed, the frames it saves.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "fmx/Bitmaps.h"
#include "rtl/Objects.h"

namespace {

struct TRun {
  int Status = -1;
  std::string Output;
};

TRun Capture(const std::string& AArguments) {
  TRun run;
  const std::string command = std::string("env -u DISPLAY '") + NV_TETHERA_CAPTURE + "' " + AArguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.Output.append(buffer.data(), n);
  run.Status = pclose(pipe);
  return run;
}

struct TTempDir {
  std::filesystem::path Path;
  TTempDir() {
    std::random_device rd;
    Path = std::filesystem::temp_directory_path() / ("nv-demo-capture-" + std::to_string(rd()));
    std::filesystem::create_directories(Path);
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

TEST(DemoCaptureTest, HelpListsTheOptions) {
  const TRun run = Capture("--help");
  EXPECT_EQ(run.Status, 0);
  for (const char* option : {"--frames", "--seconds", "--press-start-at", "--screenshot", "--fps", "--help"})
    EXPECT_NE(run.Output.find(option), std::string::npos) << option;
  EXPECT_NE(Capture("--frames").Status, 0);
  EXPECT_NE(Capture("--sconds 2").Status, 0);
}

TEST(DemoCaptureTest, AShortRunSavesEveryFrameAndTheLast) {
  TTempDir dir;
  const std::string pattern = (dir.Path / "frame-%04d.png").string();
  TRun run = Capture("--frames 3 --press-start-at 0 --screenshot '" + pattern + "'");
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("frames: 3"), std::string::npos) << run.Output;
  for (const char* name : {"frame-0001.png", "frame-0002.png", "frame-0003.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(dir.Path / name));
    rtl::TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>());
    bitmap->LoadFromFile((dir.Path / name).string());
    EXPECT_EQ(bitmap->Width(), 1280);
    EXPECT_EQ(bitmap->Height(), 640);
  }
  const std::string last = (dir.Path / "last.png").string();
  run = Capture("--frames 2 --fps --screenshot '" + last + "'");
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("screenshot: " + last), std::string::npos) << run.Output;
  EXPECT_TRUE(std::filesystem::exists(last));
}

}  // namespace
