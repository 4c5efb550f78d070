// The capture driver: runs the demo window headless, as the program builds it, for a number
// of frames or seconds, presses START when asked, saves frames as PNG and reports the frame
// rate. scripts/run-demo runs it where there is no display; the demo tests run it too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Norvale.Filter.Custom.h"
#include "Unit1.h"
#include "fmx/Filter.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"
#include "rtl/Clock.h"

namespace {

const char* const Usage =
    "Usage: tethera_capture [options]\n"
    "Runs the Tethera demo window headless and saves what it shows. The run's seconds count\n"
    "from the first frame drawn.\n"
    "  --frames N            stop after N frames\n"
    "  --seconds S           stop after S seconds (default 10, when --frames is not given)\n"
    "  --press-start-at S    press START S seconds after the start (default: never)\n"
    "  --screenshot FILE     save the last frame (the window with its button) as PNG; a name\n"
    "                        with one frame number, %d or %0Nd (such as frame-%04d.png), saves\n"
    "                        every frame under its number\n"
    "  --fps                 print the frame rate of each second and the frames so far\n"
    "  --pause-at S          stop the whole process S seconds after the start, as a debugger\n"
    "                        or a busy machine would (the run's seconds include the pause)\n"
    "  --pause-for P         how long that pause lasts (default 3 s)\n"
    "  --end MODE            how the driver ends: clean (default: the window, the registered\n"
    "                        shaders, then the OpenGL context), gl-first (the OpenGL context\n"
    "                        before the window and the filters' contexts) or none (no\n"
    "                        shutdown call: the process's end does it); the last two use\n"
    "                        the filters' contexts first\n"
    "  --help                this text\n"
    "Once START was pressed it prints the largest joint-limit violation and the pendulum's\n"
    "length range. Exit status: 0 done, 1 the run failed (a frame that cannot be saved ends\n"
    "it at once), 2 bad arguments or a screenshot that cannot be written (nothing runs).\n";

// A --screenshot name: the text before and after its one number conversion ("%d", or "%0Nd"
// with N up to 99 for a zero-padded width). The name is never used as a printf format: any
// other conversion would read arguments that are not there.
struct TFilePattern {
  std::string Prefix, Suffix;
  int Width = 0;  // digits the number is padded to; 0 for plain %d
  bool Numbered = false;
};

struct TOptions {
  long Frames = -1;
  double Seconds = -1;
  double PressStartAt = -1;
  std::string Screenshot;
  TFilePattern Pattern;
  bool FPS = false;
  double PauseAt = -1;
  double PauseFor = 3;
  std::string End = "clean";
};

bool ParseNumber(const char* AText, double& AValue) {
  char* end = nullptr;
  AValue = std::strtod(AText, &end);
  return end && *end == 0 && end != AText && std::isfinite(AValue) && AValue >= 0;
}

// False, with the reason in AError, when the name has a % that is not the one conversion.
bool ParseFilePattern(const std::string& AName, TFilePattern& APattern, std::string& AError) {
  APattern = TFilePattern();
  const size_t at = AName.find('%');
  if (at == std::string::npos) {
    APattern.Prefix = AName;
    return true;
  }
  size_t i = at + 1;
  bool valid = true;
  if (i < AName.size() && AName[i] == '0') {
    const size_t first = ++i;
    while (i < AName.size() && AName[i] >= '0' && AName[i] <= '9') ++i;
    valid = i > first && i - first <= 2;
    if (valid) APattern.Width = std::stoi(AName.substr(first, i - first));
  }
  if (!valid || i >= AName.size() || AName[i] != 'd') {
    AError = "'" + AName + "' has a % that is not a frame number (use %d or %0Nd, such as %04d)";
    return false;
  }
  APattern.Prefix = AName.substr(0, at);
  APattern.Suffix = AName.substr(i + 1);
  APattern.Numbered = true;
  if (APattern.Suffix.find('%') != std::string::npos) {
    AError = "'" + AName + "' has more than one %: only one frame number is allowed";
    return false;
  }
  return true;
}

// 0: run; 1: bad arguments; 2: --help.
int ParseOptions(int argc, char** argv, TOptions& AOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    double value = 0;
    if (arg == "--help" || arg == "-h") return 2;
    if (arg == "--fps") {
      AOptions.FPS = true;
    } else if ((arg == "--frames" || arg == "--seconds" || arg == "--press-start-at" || arg == "--pause-at" ||
                arg == "--pause-for") &&
               hasValue && ParseNumber(argv[i + 1], value)) {
      ++i;
      if (arg == "--frames")
        AOptions.Frames = static_cast<long>(value);
      else if (arg == "--seconds")
        AOptions.Seconds = value;
      else if (arg == "--pause-at")
        AOptions.PauseAt = value;
      else if (arg == "--pause-for")
        AOptions.PauseFor = value;
      else
        AOptions.PressStartAt = value;
    } else if (arg == "--end" && hasValue &&
               (std::strcmp(argv[i + 1], "clean") == 0 || std::strcmp(argv[i + 1], "gl-first") == 0 ||
                std::strcmp(argv[i + 1], "none") == 0)) {
      AOptions.End = argv[++i];
    } else if (arg == "--screenshot" && hasValue) {
      AOptions.Screenshot = argv[++i];
      std::string error;
      if (!ParseFilePattern(AOptions.Screenshot, AOptions.Pattern, error)) {
        std::fprintf(stderr, "tethera_capture: --screenshot %s\n", error.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "tethera_capture: bad argument '%s'\n", arg.c_str());
      return 1;
    }
  }
  if (AOptions.Frames < 0 && AOptions.Seconds < 0) AOptions.Seconds = 10;
  return 0;
}

// The file name of frame AFrame: the pattern filled in, or the name itself.
std::string FrameFileName(const TFilePattern& APattern, long AFrame) {
  if (!APattern.Numbered) return APattern.Prefix;
  char number[128];
  std::snprintf(number, sizeof number, "%0*ld", APattern.Width, AFrame);
  return APattern.Prefix + number + APattern.Suffix;
}

// Whether a file can be written under AName, found by making it (and removing it again when
// it was not there): a run that cannot save its frames is refused before it starts.
bool CanWrite(const std::string& AName, std::string& AError) {
  int fd = open(AName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    unlink(AName.c_str());
    return true;
  }
  // An existing file is kept as it is until the run replaces it.
  if (errno == EEXIST) fd = open(AName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  AError = std::strerror(errno);
  return false;
}

// Stops every thread of the process for ASeconds, as SIGSTOP from outside does: a child
// continues it afterwards. Every clock keeps running meanwhile.
void PauseProcess(double ASeconds) {
  const pid_t self = getpid();
  const pid_t waker = fork();
  if (waker < 0) throw std::runtime_error("cannot pause: fork failed");
  if (waker == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    timespec wait{static_cast<time_t>(ASeconds), static_cast<long>((ASeconds - std::floor(ASeconds)) * 1e9)};
    while (nanosleep(&wait, &wait) != 0) {
    }
    kill(self, SIGCONT);
    _exit(0);
  }
  kill(self, SIGSTOP);
  int status = 0;
  waitpid(waker, &status, 0);
}

// What the joints did while the physics ran, from the poses written back to the objects:
// how far the prismatic slider went past its limits (along the rail) or off its axis, and
// the ball-and-socket pendulum's length.
struct TJointWatch {
  bool Any = false;
  double Violation = 0;
  double AlongMin = 1e30, AlongMax = -1e30, Across = 0;
  double PendulumMin = 1e30, PendulumMax = 0;
  fmx::TPoint3D Slider0{};

  static double Distance(const fmx::TPoint3D& A, const fmx::TPoint3D& B) {
    return std::sqrt(double(A.X - B.X) * (A.X - B.X) + double(A.Y - B.Y) * (A.Y - B.Y) +
                     double(A.Z - B.Z) * (A.Z - B.Z));
  }
  static const Norvale::TNorvalePhysicsJointPrefab& Slider(Unit1::TForm1* AForm) {
    return *AForm->NorvalePhysicsSystem1->Joints()->Items(5);
  }

  void Start(Unit1::TForm1* AForm) { Slider0 = AForm->Joint5_Cube2->Position()->Point(); }
  void Sample(Unit1::TForm1* AForm) {
    const fmx::TPoint3D slider = AForm->Joint5_Cube2->Position()->Point();
    const fmx::TPoint3D rail = AForm->Joint5_Cube1->Position()->Point();
    const double along = double(slider.Y) - rail.Y;
    const double across = std::max(std::fabs(double(slider.X) - Slider0.X), std::fabs(double(slider.Z) - Slider0.Z));
    const double lower = Slider(AForm).MinValue()->Point().Y, upper = Slider(AForm).MaxValue()->Point().Y;
    Any = true;
    AlongMin = std::min(AlongMin, along);
    AlongMax = std::max(AlongMax, along);
    Across = std::max(Across, across);
    Violation = std::max({Violation, lower - along, along - upper, across});
    const double r = Distance(AForm->Joint1_Sphere2->Position()->Point(), AForm->Joint1_Sphere1->Position()->Point());
    PendulumMin = std::min(PendulumMin, r);
    PendulumMax = std::max(PendulumMax, r);
  }
  void Print(Unit1::TForm1* AForm) const {
    if (!Any) return;
    std::printf("joint limits: largest violation %.4f (slider %.3f..%.3f along its rail, limits %.3f..%.3f; "
                "%.4f off its axis)\n",
                Violation, AlongMin, AlongMax, double(Slider(AForm).MinValue()->Point().Y),
                double(Slider(AForm).MaxValue()->Point().Y), Across);
    std::printf("pendulum length: %.3f..%.3f (rest length %.3f)\n", PendulumMin, PendulumMax,
                double(AForm->NorvalePhysicsSystem1->Joints()->Items(0)->RestLength()));
  }
};

// Saves the window as it shows the last frame: the 3D view with the START button over it.
void Save(fmx::TCommonCustomForm* AForm, const std::string& AFileName) {
  rtl::TOwned<fmx::TBitmap> shot(AForm->MakeScreenshot());
  if (!shot) throw std::runtime_error("no frame to save");
  shot->SaveToFile(AFileName);
}

int Run(const TOptions& AOptions) {
  using Unit1::Form1;
  fmx::Application->CreateForm(Form1);  // never shown: no window
  Norvale::TNorvaleViewport* viewport = Form1->NorvaleViewport1;
  const bool everyFrame = AOptions.Pattern.Numbered;
  Norvale::TNorvaleTimer* timer = viewport->FrameTimer();
  if (!timer) throw std::runtime_error("the viewport has no frame timer");
  // Each tick of the viewport's own frame loop renders one frame; the driver counts it. A
  // tick already queued runs after this function returned (when the form is freed), so the
  // handler owns what it reads and only renders once the run is over.
  // A frame that cannot be saved ends the run: the handler keeps why, the loop ends on it.
  struct TCounter {
    long Frames = 0;
    bool Done = false;
    std::string Failure;
  };
  const auto counter = std::make_shared<TCounter>();
  long& frames = counter->Frames;
  const Norvale::TOnTimerEvent frame = timer->OnTimer();
  fmx::TCommonCustomForm* const form = Form1;
  timer->SetOnTimer([counter, frame, form, everyFrame, pattern = AOptions.Pattern](rtl::TObject* ASender) {
    if (frame) frame(ASender);
    if (counter->Done) return;
    ++counter->Frames;
    if (!everyFrame) return;
    const std::string name = FrameFileName(pattern, counter->Frames);
    try {
      Save(form, name);
    } catch (const std::exception& e) {
      counter->Failure = "cannot save frame " + std::to_string(counter->Frames) + " as '" + name + "': " + e.what();
      counter->Done = true;
    }
  });
  // The run's seconds count from the first frame drawn: the first one compiles the shaders,
  // which on a cold shader cache takes seconds of its own.
  const rtl::Int64 created = rtl::TickCount();
  rtl::Int64 start = 0, nextReport = 0;
  long reportedFrames = 0;
  bool pressed = false, paused = false;
  TJointWatch joints;
  for (;;) {
    if (AOptions.Frames >= 0 && frames >= AOptions.Frames) break;
    fmx::Application->HandleMessage();
    if (!counter->Failure.empty()) {
      timer->SetOnTimer(frame);
      throw std::runtime_error(counter->Failure);
    }
    if (frames == 0) {
      if (rtl::TickCount() - created > 120000) throw std::runtime_error("no frame was drawn in 120 s");
      continue;
    }
    if (start == 0) {
      start = rtl::TickCount();
      nextReport = start + 1000;
    }
    const rtl::Int64 now = rtl::TickCount();
    const double elapsed = double(now - start) / 1000.0;
    if (!pressed && AOptions.PressStartAt >= 0 && elapsed >= AOptions.PressStartAt) {
      pressed = true;
      Form1->Button1->Click();
      joints.Start(Form1);
    }
    if (pressed && Form1->NorvalePhysicsSystem1->Active()) joints.Sample(Form1);
    if (!paused && AOptions.PauseAt >= 0 && elapsed >= AOptions.PauseAt) {
      paused = true;
      PauseProcess(AOptions.PauseFor);
    }
    if (AOptions.FPS && now >= nextReport) {
      // The frames drawn in the second that ended, so that no rate measured before the first
      // frame shows.
      const double second = double(now - (nextReport - 1000)) / 1000.0;
      std::printf("%.0f s: %.1f fps (%ld frames)\n", double(nextReport - start) / 1000.0,
                  double(frames - reportedFrames) / second, frames);
      std::fflush(stdout);
      reportedFrames = frames;
      nextReport += 1000;
    }
    if (AOptions.Frames >= 0 && frames >= AOptions.Frames) break;
    if (AOptions.Frames < 0 && elapsed >= AOptions.Seconds) break;
  }
  const double seconds = start ? double(rtl::TickCount() - start) / 1000.0 : 0.0;
  counter->Done = true;
  timer->SetOnTimer(frame);
  if (!AOptions.Screenshot.empty() && !everyFrame) Save(Form1, AOptions.Screenshot);
  if (!AOptions.Screenshot.empty())
    std::printf("screenshot: %s\n", AOptions.Screenshot.c_str());
  std::printf("frames: %ld in %.2f s (%.1f fps)\n", frames, seconds, seconds > 0 ? frames / seconds : 0.0);
  joints.Print(Form1);
  if (pressed && Form1->NorvalePhysicsSystem1->Active()) Form1->Button1->Click();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed == 2) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (parsed != 0) {
    std::fputs(Usage, stderr);
    return 2;
  }
  if (!options.Screenshot.empty()) {
    const std::string first = FrameFileName(options.Pattern, 1);
    std::string error;
    if (!CanWrite(first, error)) {
      std::fprintf(stderr, "tethera_capture: cannot write the screenshot '%s': %s\n", first.c_str(), error.c_str());
      return 2;
    }
  }
  Norvale::InitializeContextGLESWindows();
  Norvale::ReregisterFilters();
  fmx::Application->Initialize();
  int result = 1;
  try {
    result = Run(options);
    if (options.End != "clean") {
      fmx::TFilterManager::ResizeContext(64, 64);
      if (!fmx::TFilterManager::FilterContext() || !fmx::TFilterManager::TargetContext(32, 32, 1))
        throw std::runtime_error("no filter context");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tethera_capture: %s\n", e.what());
    result = 1;
  }
  if (options.End == "none") return result;
  if (options.End == "gl-first") {
    Norvale::FinalizeContextGLESWindows();
    rtl::Free(Unit1::Form1);
    Unit1::Form1 = nullptr;
    Norvale::FinalizeFilterContexts();
    return result;
  }
  rtl::Free(Unit1::Form1);
  Unit1::Form1 = nullptr;
  fmx::TShaderManager::UnInitialize();
  Norvale::TNorvaleContext::FreePrograms();
  Norvale::TNorvaleContext::FreeExtensions();
  Norvale::FinalizeContextGLESWindows();
  return result;
}
