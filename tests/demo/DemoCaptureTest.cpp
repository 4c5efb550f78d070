// The capture driver as scripts/run-demo runs it: its options, a short headless run with
// START pressed, the frames it saves.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fmx/Bitmaps.h"
#include "rtl/Objects.h"

namespace {

struct TRun {
  int Status = -1;
  std::string Output;
};

TRun Capture(const std::string& AArguments, const std::string& AEnvironment = "") {
  TRun run;
  const std::string command =
      std::string("env -u DISPLAY ") + AEnvironment + " '" + NV_TETHERA_CAPTURE + "' " + AArguments + " 2>&1";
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

// What a saved frame shows of the 3D view, counted outside START (80 x 32 at (8, 8)).
struct TSceneCounts {
  int Transparent = 0;  // anywhere, START included
  int Background = 0;   // the sky box's plain colour
  int Blue = 0, YellowGreen = 0, Coral = 0, White = 0;
};

TSceneCounts CountScene(const std::vector<std::uint32_t>& APixels, int AWidth) {
  TSceneCounts counts;
  for (size_t i = 0; i < APixels.size(); ++i) {
    const std::uint32_t p = APixels[i];
    const int a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    counts.Transparent += a != 0xFF;
    const int x = static_cast<int>(i % AWidth), y = static_cast<int>(i / AWidth);
    if (x >= 8 && x < 88 && y >= 8 && y < 40) continue;
    if ((p & 0xFFFFFF) == 0x323232)
      ++counts.Background;
    else if (b >= r + 60 && b >= g + 40)
      ++counts.Blue;
    else if (r >= 200 && g >= 200 && b >= 200)
      ++counts.White;
    else if (g >= r + 15 && g >= b + 30)
      ++counts.YellowGreen;
    else if (r >= g + 60 && r >= b + 60)
      ++counts.Coral;
  }
  return counts;
}

// A saved frame is the window as a user sees it: the 3D view (the sky box's grey, the blue
// static bodies, the yellow-green and coral dynamic ones, the white labels), opaque, read the
// same by Pillow. Returns the pixels as the engine reads them (ARGB).
std::vector<std::uint32_t> ExpectTheScene(const std::filesystem::path& AFile) {
  SCOPED_TRACE(AFile.string());
  rtl::TOwned<fmx::TBitmap> shot(rtl::Create<fmx::TBitmap>());
  shot->LoadFromFile(AFile.string());
  EXPECT_EQ(shot->Width(), 1280);
  EXPECT_EQ(shot->Height(), 640);
  if (shot->Width() != 1280 || shot->Height() != 640) return {};
  const std::vector<std::uint32_t>& pixels = shot->Pixels();
  const std::filesystem::path decoded = AFile.string() + ".rgba";
  const std::string command = "/usr/bin/python3 '" + std::string(NV_FORMATS_TEST_DIR) + "/imaging_tools.py' decode '" +
                              AFile.string() + "' '" + decoded.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(decoded, std::ios::binary);
  const std::string rgba((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rgba.size(), pixels.size() * 4);
  size_t differing = 0;
  for (size_t i = 0; i < pixels.size() && i * 4 + 3 < rgba.size(); ++i) {
    const auto c = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rgba[i * 4 + k])); };
    differing += pixels[i] != (c(3) << 24 | c(0) << 16 | c(1) << 8 | c(2));
  }
  EXPECT_EQ(differing, 0u) << "pixels Pillow reads otherwise";
  const TSceneCounts counts = CountScene(pixels, 1280);
  EXPECT_EQ(counts.Transparent, 0);
  EXPECT_GT(counts.Background, 1280 * 640 / 2);
  EXPECT_GT(counts.Blue, 2000);
  EXPECT_GT(counts.YellowGreen, 1000);
  EXPECT_GT(counts.Coral, 200);
  EXPECT_GT(counts.White, 60);
  return pixels;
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
    ExpectTheScene(dir.Path / name);
  }
  const std::string last = (dir.Path / "last.png").string();
  run = Capture("--frames 2 --fps --screenshot '" + last + "'");
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("screenshot: " + last), std::string::npos) << run.Output;
  ASSERT_TRUE(std::filesystem::exists(last));
  ExpectTheScene(last);
}

// --screenshot names are file names, not printf formats: one %d or %0Nd is the frame
// number, any other % is refused before anything runs (a %s read a missing argument and
// crashed, a second %d wrote whatever came next).
TEST(DemoCaptureTest, AScreenshotNameTakesOneFrameNumberAtMost) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    const char* Written;  // the first frame's file; nullptr: refused
  };
  const TCase cases[] = {
      {"f-%d.png", "f-1.png"},     {"f-%03d.png", "f-001.png"}, {"f-%s.png", nullptr},   {"f-%d-%d.png", nullptr},
      {"f-%x.png", nullptr},       {"f-%5d.png", nullptr},      {"f-%n.png", nullptr},   {"f-%0123d.png", nullptr},
      {"f-%ld.png", nullptr},      {"f-%.png", nullptr},        {"f-%", nullptr},        {"f-%d%%.png", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = (dir.Path / c.Name).string();
    const TRun run = Capture("--frames 1 --screenshot '" + path + "'");
    if (c.Written) {
      EXPECT_EQ(run.Status, 0) << run.Output;
      EXPECT_TRUE(std::filesystem::exists(dir.Path / c.Written)) << run.Output;
    } else {
      EXPECT_NE(run.Status, 0) << run.Output;
      EXPECT_NE(run.Output.find("tethera_capture: --screenshot '" + path + "'"), std::string::npos) << run.Output;
      EXPECT_EQ(run.Output.find("frames:"), std::string::npos) << "it ran: " << run.Output;
    }
  }
  // Nothing but the accepted names' frames was written.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path)) ++files;
  EXPECT_EQ(files, 2);
}

int ExitCode(const TRun& ARun) { return WIFEXITED(ARun.Status) ? WEXITSTATUS(ARun.Status) : -1; }

// A screenshot that cannot be written is refused before anything runs (status 2); a frame
// that cannot be saved during the run ends it at once (status 1). Neither reports success.
TEST(DemoCaptureTest, AScreenshotThatCannotBeWrittenFailsTheRun) {
  TTempDir dir;
  for (const char* name : {"missing/f-%03d.png", "missing/last.png"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir.Path / name).string();
    const TRun run = Capture("--seconds 3 --screenshot '" + path + "'");
    EXPECT_EQ(ExitCode(run), 2) << run.Output;
    EXPECT_NE(run.Output.find("tethera_capture: cannot write the screenshot '" + (dir.Path / "missing").string()),
              std::string::npos)
        << run.Output;
    EXPECT_EQ(run.Output.find("frames:"), std::string::npos) << "it ran: " << run.Output;
    EXPECT_EQ(run.Output.find("screenshot:"), std::string::npos) << run.Output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path / "missing"));
  // The probe leaves nothing behind.
  const TRun probed = Capture("--frames 0 --screenshot '" + (dir.Path / "f-%d.png").string() + "'");
  EXPECT_EQ(ExitCode(probed), 0) << probed.Output;
  EXPECT_FALSE(std::filesystem::exists(dir.Path / "f-1.png"));

  // Frame 2's name is taken by a directory: the first frame is saved, the second ends the run.
  std::filesystem::create_directories(dir.Path / "f-2.png");
  const TRun run = Capture("--seconds 5 --screenshot '" + (dir.Path / "f-%d.png").string() + "'");
  EXPECT_EQ(ExitCode(run), 1) << run.Output;
  EXPECT_NE(run.Output.find("tethera_capture: cannot save frame 2 as '" + (dir.Path / "f-2.png").string() + "'"),
            std::string::npos)
      << run.Output;
  EXPECT_EQ(run.Output.find("screenshot:"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("frames:"), std::string::npos) << run.Output;
  EXPECT_TRUE(std::filesystem::exists(dir.Path / "f-1.png"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path / "f-3.png")) << "the run went on";
}

// The capture saves the window as it shows (the 3D view with START over it), and its seconds
// count from the first frame drawn: on a cold shader cache (the first frame compiles every
// shader) START pressed at 0 s still comes after the first frame, which shows it released;
// the next one shows it pressed, and no frame-rate line reports a second without frames.
TEST(DemoCaptureTest, FramesShowTheWindowWithStartAndCountFromTheFirstFrame) {
  TTempDir dir;
  const std::string pattern = (dir.Path / "f-%d.png").string();
  const TRun run =
      Capture("--seconds 1.5 --fps --press-start-at 0 --screenshot '" + pattern + "'", "MESA_SHADER_CACHE_DISABLE=true");
  ASSERT_EQ(ExitCode(run), 0) << run.Output;
  const auto face = [&](int AFrame) {
    const std::vector<std::uint32_t> shot = ExpectTheScene(dir.Path / ("f-" + std::to_string(AFrame) + ".png"));
    // START lies at (8, 8), 80 x 32; a point of its face beside the text.
    return shot.empty() ? 0u : shot[36 * 1280 + 14];
  };
  EXPECT_EQ(face(1), 0xFFE1E1E1u) << "the first frame shows START released";
  EXPECT_EQ(face(2), 0xFFC8C8C8u) << "the second frame shows START pressed";
  size_t at = run.Output.find(" s: ");
  ASSERT_NE(at, std::string::npos) << run.Output;
  for (; at != std::string::npos; at = run.Output.find(" s: ", at + 1)) {
    const size_t open = run.Output.find('(', at);
    ASSERT_NE(open, std::string::npos) << run.Output;
    EXPECT_GT(std::atol(run.Output.c_str() + open + 1), 0) << run.Output;
  }
}

// The number after a label in the capture driver's output ("pendulum length: 1.6..2.1"),
// or NaN when it is not there.
double NumberAfter(const std::string& AOutput, const std::string& ALabel) {
  const size_t at = AOutput.find(ALabel);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(AOutput.c_str() + at + ALabel.size(), nullptr);
}

// A pause of 3 s in the middle of a 10 s run (the whole process stopped, as a debugger or
// a busy machine does) must not throw the bodies out of their joints: the slider stays
// within its limits and on its axis, the pendulum near its length.
TEST(DemoCaptureTest, APauseKeepsEveryBodyWithinItsJointsLimits) {
  const TRun run = Capture("--seconds 10 --press-start-at 1 --pause-at 4 --pause-for 3");
  ASSERT_EQ(run.Status, 0) << run.Output;
  std::printf("%s", run.Output.c_str());
  const double violation = NumberAfter(run.Output, "largest violation ");
  const size_t range = run.Output.find("pendulum length: ");
  ASSERT_FALSE(std::isnan(violation)) << run.Output;
  ASSERT_NE(range, std::string::npos) << run.Output;
  char* end = nullptr;
  const double shortest = std::strtod(run.Output.c_str() + range + 17, &end);
  const double longest = end && end[0] == '.' && end[1] == '.' ? std::strtod(end + 2, nullptr) : std::nan("");
  // A 33 ms step of soft limits lets the slider overshoot a little (about one step's travel).
  EXPECT_LE(violation, 0.25) << run.Output;
  EXPECT_GE(shortest, 1.5) << run.Output;
  EXPECT_LE(longest, 2.4) << run.Output;
}

}  // namespace
