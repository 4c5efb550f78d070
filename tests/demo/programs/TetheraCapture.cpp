// The capture driver: runs the demo window headless, as the program builds it, for a number
// of frames or seconds, presses START when asked, saves frames as PNG and reports the frame
// rate. scripts/run-demo runs it where there is no display; the demo tests run it too.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Unit1.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"
#include "rtl/Clock.h"

namespace {

const char* const Usage =
    "Usage: tethera_capture [options]\n"
    "Runs the Tethera demo window headless and saves what it renders.\n"
    "  --frames N            stop after N frames\n"
    "  --seconds S           stop after S seconds (default 10, when --frames is not given)\n"
    "  --press-start-at S    press START S seconds after the start (default: never)\n"
    "  --screenshot FILE     save the last frame as PNG; a pattern with a number format such\n"
    "                        as frame-%04d.png saves every frame under its number\n"
    "  --fps                 print the viewport's frame rate each second\n"
    "  --help                this text\n";

struct TOptions {
  long Frames = -1;
  double Seconds = -1;
  double PressStartAt = -1;
  std::string Screenshot;
  bool FPS = false;
};

bool ParseNumber(const char* AText, double& AValue) {
  char* end = nullptr;
  AValue = std::strtod(AText, &end);
  return end && *end == 0 && end != AText && std::isfinite(AValue) && AValue >= 0;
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
    } else if ((arg == "--frames" || arg == "--seconds" || arg == "--press-start-at") && hasValue &&
               ParseNumber(argv[i + 1], value)) {
      ++i;
      if (arg == "--frames")
        AOptions.Frames = static_cast<long>(value);
      else if (arg == "--seconds")
        AOptions.Seconds = value;
      else
        AOptions.PressStartAt = value;
    } else if (arg == "--screenshot" && hasValue) {
      AOptions.Screenshot = argv[++i];
    } else {
      std::fprintf(stderr, "tethera_capture: bad argument '%s'\n", arg.c_str());
      return 1;
    }
  }
  if (AOptions.Frames < 0 && AOptions.Seconds < 0) AOptions.Seconds = 10;
  return 0;
}

// The file name of frame AFrame: the pattern filled in, or the name itself.
std::string FrameFileName(const std::string& APattern, long AFrame) {
  if (APattern.find('%') == std::string::npos) return APattern;
  char buffer[4096];
  std::snprintf(buffer, sizeof buffer, APattern.c_str(), AFrame);
  return buffer;
}

void Save(Norvale::TNorvaleViewport* AViewport, const std::string& AFileName) {
  rtl::TOwned<fmx::TBitmap> shot(AViewport->MakeScreenshot());
  if (!shot) throw std::runtime_error("no frame to save");
  shot->SaveToFile(AFileName);
}

int Run(const TOptions& AOptions) {
  using Unit1::Form1;
  fmx::Application->CreateForm(Form1);  // never shown: no window
  Norvale::TNorvaleViewport* viewport = Form1->NorvaleViewport1;
  const bool everyFrame = AOptions.Screenshot.find('%') != std::string::npos;
  Norvale::TNorvaleTimer* timer = viewport->FrameTimer();
  if (!timer) throw std::runtime_error("the viewport has no frame timer");
  // Each tick of the viewport's own frame loop renders one frame; the driver counts it. A
  // tick already queued runs after this function returned (when the form is freed), so the
  // handler owns what it reads and only renders once the run is over.
  struct TCounter {
    long Frames = 0;
    bool Done = false;
  };
  const auto counter = std::make_shared<TCounter>();
  long& frames = counter->Frames;
  const Norvale::TOnTimerEvent frame = timer->OnTimer();
  timer->SetOnTimer([counter, frame, viewport, everyFrame, pattern = AOptions.Screenshot](rtl::TObject* ASender) {
    if (frame) frame(ASender);
    if (counter->Done) return;
    ++counter->Frames;
    if (everyFrame) Save(viewport, FrameFileName(pattern, counter->Frames));
  });
  const rtl::Int64 start = rtl::TickCount();
  rtl::Int64 nextReport = start + 1000;
  bool pressed = false;
  for (;;) {
    fmx::Application->HandleMessage();
    const rtl::Int64 now = rtl::TickCount();
    const double elapsed = double(now - start) / 1000.0;
    if (!pressed && AOptions.PressStartAt >= 0 && elapsed >= AOptions.PressStartAt) {
      pressed = true;
      Form1->Button1->Click();
    }
    if (AOptions.FPS && now >= nextReport) {
      std::printf("%.0f s: %.1f fps (%ld frames)\n", double(nextReport - start) / 1000.0, viewport->FPS(), frames);
      std::fflush(stdout);
      nextReport += 1000;
    }
    if (AOptions.Frames >= 0 && frames >= AOptions.Frames) break;
    if (AOptions.Frames < 0 && elapsed >= AOptions.Seconds) break;
  }
  const double seconds = double(rtl::TickCount() - start) / 1000.0;
  counter->Done = true;
  timer->SetOnTimer(frame);
  if (!AOptions.Screenshot.empty() && !everyFrame) Save(viewport, AOptions.Screenshot);
  if (!AOptions.Screenshot.empty())
    std::printf("screenshot: %s\n", everyFrame ? AOptions.Screenshot.c_str() : AOptions.Screenshot.c_str());
  std::printf("frames: %ld in %.2f s (%.1f fps)\n", frames, seconds, seconds > 0 ? frames / seconds : 0.0);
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
  Norvale::InitializeContextGLESWindows();
  fmx::Application->Initialize();
  int result = 1;
  try {
    result = Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tethera_capture: %s\n", e.what());
  }
  rtl::Free(Unit1::Form1);
  Unit1::Form1 = nullptr;
  fmx::TShaderManager::UnInitialize();
  Norvale::TNorvaleContext::FreePrograms();
  Norvale::TNorvaleContext::FreeExtensions();
  Norvale::FinalizeContextGLESWindows();
  return result;
}
