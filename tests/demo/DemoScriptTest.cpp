// scripts/run-demo as a user meets it, run from a sandbox whose install-deps, cmake and
// demo programs are stubs that say how they were called; and the README and architecture
// notes, whose sentences about what exists must hold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <cctype>
#include <vector>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return AText;
}

// Whether AText names any of ANames (case-insensitive).
bool Names(const std::string& AText, const std::vector<std::string>& ANames) {
  const std::string text = Lower(AText);
  for (const std::string& name : ANames)
    if (text.find(Lower(name)) != std::string::npos) return true;
  return false;
}

std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The repository: the source directory the build beside the capture driver was made from.
fs::path SourceRoot() {
  const fs::path build = fs::path(NV_TETHERA_CAPTURE).parent_path().parent_path();
  std::ifstream cache(build / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

struct TRun {
  int Status = -1;
  std::string Output;
};

TRun Shell(const std::string& ACommand) {
  TRun run;
  FILE* pipe = popen((ACommand + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.Output.append(buffer.data(), n);
  run.Status = pclose(pipe);
  return run;
}

void WriteScript(const fs::path& APath, const std::string& AText) {
  fs::create_directories(APath.parent_path());
  std::ofstream(APath) << "#!/bin/sh\n" << AText;
  fs::permissions(APath, fs::perms::owner_all);
}

// A copy of run-demo beside stubs: install-deps does nothing, cmake writes its arguments to
// cmake.log, the capture driver and the program print where they run and what they got.
struct TSandbox {
  fs::path Root, User;
  TSandbox() {
    std::random_device rd;
    Root = fs::temp_directory_path() / ("nv-run-demo-" + std::to_string(rd()));
    User = Root / "user" / "dir";
    fs::create_directories(User);
    fs::create_directories(Root / "repo" / "scripts");
    fs::copy_file(SourceRoot() / "scripts" / "run-demo", Root / "repo" / "scripts" / "run-demo");
    WriteScript(Root / "repo" / "scripts" / "install-deps", "exit 0\n");
    WriteScript(Root / "bin" / "cmake", "echo \"$*\" >>\"" + (Root / "cmake.log").string() + "\"\n");
    WriteScript(Root / "repo" / "build" / "tests" / "tethera_capture",
                "echo \"capture in $(pwd): $*\"\n"
                "while [ $# -gt 0 ]; do [ \"$1\" = --screenshot ] && echo \"shot at $(realpath -m \"$2\")\"; shift; "
                "done\n");
    // The program on ":1" shows its window and ends with 0; on ":2" it loses its X server
    // (status 1); elsewhere it cannot show its window (status 2).
    WriteScript(Root / "repo" / "build" / "demo" / "tethera",
                "echo \"window on $DISPLAY\"\n"
                "case \"$DISPLAY\" in :1) exit 0 ;; :2) exit 1 ;; esac\n"
                "echo \"tethera: cannot show the demo window\" >&2; exit 2\n");
  }
  ~TSandbox() {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  // Runs run-demo from the user's directory without DISPLAY, or with ADisplay, with
  // AEnvironment (assignments) and AArguments.
  TRun Run(const std::string& ADisplay, const std::string& AEnvironment, const std::string& AArguments) const {
    return Shell("cd '" + User.string() + "' && env -u CMAKE_BUILD_PARALLEL_LEVEL -u DISPLAY PATH='" +
                 (Root / "bin").string() + ":'\"$PATH\" " + (ADisplay.empty() ? "" : "DISPLAY=" + ADisplay + " ") +
                 AEnvironment + " '" + (Root / "repo" / "scripts" / "run-demo").string() + "' " + AArguments);
  }
  std::string CMakeLog() const { return ReadFile(Root / "cmake.log"); }
};

TEST(DemoScriptTest, RunDemoTakesPathsFromTheCaller) {
  ASSERT_FALSE(SourceRoot().empty());
  TSandbox box;
  // A relative --screenshot is the caller's, not the repository's.
  const TRun run = box.Run("", "", "--frames 3 --screenshot shots/a.png");
  ASSERT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("shot at " + (box.User / "shots" / "a.png").string()), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("--frames 3"), std::string::npos) << run.Output;
}

// Without capture options run-demo starts the program where DISPLAY is set, and captures
// the demo headless where it is not set or the program says it cannot show its window.
TEST(DemoScriptTest, RunDemoCapturesWhereTheProgramCannotShowItsWindow) {
  ASSERT_FALSE(SourceRoot().empty());
  struct TCase {
    const char* Display;  // "": unset
    int Status;           // run-demo's exit status
    bool Program;         // the program was started
    const char* Word;     // what run-demo says, "" for nothing
    bool Capture;
  };
  const TCase cases[] = {
      {"", 0, false, "no display (DISPLAY is not set); capturing the demo headless instead.", true},
      {":59999", 0, true, "capturing the demo headless instead.", true},
      {":1", 0, true, "", false},
      {":2", 1, true, "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("DISPLAY '") + c.Display + "'");
    TSandbox box;
    const TRun run = box.Run(c.Display, "", "");
    ASSERT_TRUE(WIFEXITED(run.Status)) << run.Output;
    EXPECT_EQ(WEXITSTATUS(run.Status), c.Status) << run.Output;
    EXPECT_EQ(run.Output.find("window on " + std::string(c.Display)) != std::string::npos, c.Program) << run.Output;
    if (*c.Word) {
      EXPECT_NE(run.Output.find(std::string("run-demo: ") + c.Word), std::string::npos) << run.Output;
    }
    EXPECT_EQ(run.Output.find("capture in") != std::string::npos, c.Capture) << run.Output;
    if (c.Capture) {
      EXPECT_NE(run.Output.find("shot at " + (box.Root / "repo" / "build" / "demo" / "tethera.png").string()),
                std::string::npos)
          << run.Output;
    }
  }
}

TEST(DemoScriptTest, RunDemoBuildsWithTheJobsItIsGiven) {
  ASSERT_FALSE(SourceRoot().empty());
  struct TCase {
    const char* Environment;
    const char* Arguments;
    const char* Build;  // the cmake --build line's job option
  };
  const TCase cases[] = {
      {"CMAKE_BUILD_PARALLEL_LEVEL=3", "--frames 1", "-j 3 "},
      {"", "-j 2 --frames 1", "-j 2 "},
      {"CMAKE_BUILD_PARALLEL_LEVEL=3", "--jobs 5 --frames 1", "-j 5 "},
      {"", "-j7 --frames 1", "-j 7 "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Environment) + " " + c.Arguments);
    TSandbox box;
    const TRun run = box.Run("", c.Environment, c.Arguments);
    ASSERT_EQ(run.Status, 0) << run.Output;
    const std::string log = box.CMakeLog();
    const size_t build = log.find("--build");
    ASSERT_NE(build, std::string::npos) << log;
    EXPECT_NE(log.find(c.Build, build), std::string::npos) << log;
    // The job option is the script's, not the capture driver's.
    EXPECT_NE(run.Output.find(": --frames 1\n"), std::string::npos) << run.Output;
  }
  TSandbox box;
  EXPECT_NE(box.Run("", "", "-j x").Status, 0);
  EXPECT_NE(box.Run("", "", "-j").Status, 0);
}

// The README's "What it does not do" names only what the system does not do, the README
// reads as the finished engine, and no text says that a part which exists is missing.
TEST(DemoScriptTest, TheDocsNameAsMissingOnlyWhatIsNotBuilt) {
  const fs::path root = SourceRoot();
  ASSERT_FALSE(root.empty());
  const std::string readme = ReadFile(root / "README.md");
  const size_t notYet = readme.find("## What it does not do");
  ASSERT_NE(notYet, std::string::npos);
  const size_t next = readme.find("\n## ", notYet + 1);
  const std::string missing = readme.substr(notYet, next == std::string::npos ? std::string::npos : next - notYet);
  struct TPart {
    std::vector<std::string> Names;  // how a text names it (case-insensitive)
    const char* Source;              // the file that builds it
  };
  const TPart parts[] = {
      {{"model component"}, "source/lib/scene/Norvale.Model.h"},
      {{"NV3"}, "source/lib/formats/nv3/Norvale.NV3.Loader.h"},
      {{"animation"}, "source/lib/scene/Norvale.Animation.h"},
      {{"zip", "asset packages"}, "source/lib/assets/Norvale.AssetsManager.h"},
      {{"global illumination"}, "source/lib/passes/Norvale.Controller.Passes.GlobalIllumination.h"},
      {{"image filters"}, "source/lib/materials/Norvale.Filter.Custom.h"},
      {{"armature"}, "source/lib/scene/Norvale.Armature.h"},
      {{"camera controller"}, "source/lib/scene/Norvale.Camera.h"},
  };
  for (const TPart& part : parts) {
    SCOPED_TRACE(part.Names.front());
    ASSERT_TRUE(fs::exists(root / part.Source));
    EXPECT_FALSE(Names(missing, part.Names)) << "the README's \"What it does not do\" names it:\n" << missing;
  }
  for (const char* unfinished : {"without zip packages yet", "being built", "What works today", "## Not yet"})
    EXPECT_EQ(readme.find(unfinished), std::string::npos) << unfinished;
  // Headless the demo renders on the CPU at a fraction of its 60 fps: the README says so.
  const size_t llvmpipe = readme.find("llvmpipe");
  EXPECT_TRUE(llvmpipe != std::string::npos && readme.find("frames per second", llvmpipe) < readme.find("\n#", llvmpipe))
      << "no word on the frame rate";

  // The architecture notes plan nothing that is built.
  const std::string architecture = ReadFile(root / "docs" / "architecture.md");
  if (const size_t at = architecture.find("Planned, in this order:"); at != std::string::npos) {
    const std::string planned = architecture.substr(at, architecture.find('\n', at) - at);
    for (const TPart& part : parts) EXPECT_FALSE(Names(planned, part.Names)) << planned;
  }
  EXPECT_EQ(architecture.find("the manager component come later"), std::string::npos);

  // No comment says that the camera controller or armatures do not exist yet. (The physics
  // system's branch for models speaks for itself.)
  // A line that names either and says it does not exist (yet), or that something waits until it does.
  const auto saysAbsent = [](const std::string& ALine) {
    const std::string line = Lower(ALine);
    for (const char* part : {"camera controller", "armature"}) {
      const size_t at = line.find(part);
      if (at == std::string::npos) continue;
      for (const char* absent : {"does not exist", "do not exist", "doesn't exist", "don't exist"}) {
        const size_t where = line.find(absent, at);
        if (where != std::string::npos && line.find('.', at) > where) return true;
      }
      const size_t until = line.find("until ");
      if (until != std::string::npos && line.find(part, until) != std::string::npos &&
          line.find("exist", until) != std::string::npos)
        return true;
    }
    return false;
  };
  for (const char* folder : {"source", "tests", "demo", "docs"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".md")) continue;
      if (entry.path().filename() == "DemoScriptTest.cpp") continue;
      std::ifstream in(entry.path());
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        EXPECT_FALSE(saysAbsent(line))
            << fs::relative(entry.path(), root).string() << ":" << number << ": " << line;
      }
    }
  }
}

}  // namespace
