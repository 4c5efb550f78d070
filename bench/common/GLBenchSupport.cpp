/*
 * Brings the engine's shared OpenGL context up and down around a benchmark program, and gives the
 * benchmarks small GL helpers. The scope records itself in a file-level pointer when it is built
 * and clears it when it is destroyed. That lets SkipWithoutContext tell a context that never came
 * up, with its recorded reason, from a scope that was never made. The helpers compile programs,
 * make empty textures, read the frame buffer back top-down, compare two images channel by channel
 * and take a median.
 */
#include "GLBenchSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"

namespace glbench {

using namespace Norvale;

namespace {
// The live scope, for the benchmarks to ask.
const TGLContextScope* GScope = nullptr;
}  // namespace

TGLContextScope::TGLContextScope() {
  // Set before the attempt, so even a failed bring-up leaves a scope whose Failure() explains why.
  GScope = this;
  try {
    InitializeContextGLESWindows();
    TCustomContextWindows::Class.CreateSharedContext();
    // Up only when the engine reports the context available and a GL context is also current on
    // this thread; if either is missing, the reason is "context not current".
    FUp = TNorvaleContext::IsContextAvailable() && gl::HasCurrentContext();
    if (FUp)
      gl::KeepDriverModulesLoaded();
    else
      FFailure = "context not current";
  } catch (const std::exception& e) {
    // A failing bring-up is caught rather than passed on, so the program still runs and each
    // benchmark skips with this text.
    FFailure = e.what();
  }
}

TGLContextScope::~TGLContextScope() {
  // Cleared first, so a benchmark asking during teardown is skipped as "not started".
  GScope = nullptr;
  // Shaders, programs and extensions are freed before FinalizeContextGLESWindows, while the
  // context they were made in still exists.
  fmx::TShaderManager::UnInitialize();
  TNorvaleContext::FreePrograms();
  TNorvaleContext::FreeExtensions();
  FinalizeContextGLESWindows();
}

bool InitializeBenchmarks(int& argc, char** argv) {
  // Initialize takes out the options the library recognises and lowers argc;
  // ReportUnrecognizedArguments then reports any argument left after the program name and returns
  // true if there was one.
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

bool SkipWithoutContext(benchmark::State& AState) {
  if (GScope && GScope->Up()) return false;
  AState.SkipWithError(("no OpenGL context: " + (GScope ? GScope->Failure() : std::string("not started"))).c_str());
  return true;
}

GLuint Program(const char* AVertex, const char* AFragment) {
  auto compile = [](GLenum AKind, const char* AText) {
    const GLuint s = glCreateShader(AKind);
    glShaderSource(s, 1, &AText, nullptr);
    glCompileShader(s);
    return s;
  };
  const GLuint vs = compile(GL_VERTEX_SHADER, AVertex), fs = compile(GL_FRAGMENT_SHADER, AFragment);
  const GLuint p = glCreateProgram();
  glAttachShader(p, vs);
  glAttachShader(p, fs);
  // Attribute locations take effect only at link time, so they are bound before glLinkProgram.
  glBindAttribLocation(p, 0, "a_Position");
  glBindAttribLocation(p, 6, "a_TexCoord0");
  glLinkProgram(p);
  // Deleting attached shaders only flags them; they are freed together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  return p;
}

GLuint Texture(int AWidth, int AHeight, GLenum AInternal, GLenum AFormat, GLenum AType, GLenum AWrap) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  // A null data pointer allocates storage of the given format without uploading anything.
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(AInternal), AWidth, AHeight, 0, AFormat, AType, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(AWrap));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(AWrap));
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

int LargestDifference(const std::vector<std::uint32_t>& AEngine, const std::vector<std::uint32_t>& APlain, int AWidth,
                      int AHeight, bool APlainBottomUp, bool AAlpha) {
  const size_t pixels = static_cast<size_t>(AWidth) * static_cast<size_t>(AHeight);
  // 256 is one more than the largest possible channel difference (255), so a size mismatch always
  // reads as the worst result.
  if (AEngine.size() != pixels || APlain.size() != pixels) return 256;
  int largest = 0;
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) {
      const std::uint32_t a = AEngine[static_cast<size_t>(y) * AWidth + x];
      // With APlainBottomUp and AHeight 4, engine row 0 is compared with plain row 3, and engine
      // row 3 with plain row 0.
      const int plainRow = APlainBottomUp ? AHeight - 1 - y : y;
      const std::uint32_t b = APlain[static_cast<size_t>(plainRow) * AWidth + x];
      for (int shift : {0, 8, 16, 24}) {
        // Shift 24 is the last in the list, so breaking there skips only the alpha byte.
        if (shift == 24 && !AAlpha) break;
        largest = std::max(largest, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
      }
    }
  return largest;
}

void ReadTopDown(int AWidth, int AHeight, std::vector<std::uint32_t>& AScratch, std::vector<std::uint32_t>& AImage) {
  const size_t row = static_cast<size_t>(AWidth);
  AScratch.resize(row * static_cast<size_t>(AHeight));
  AImage.resize(AScratch.size());
  // glReadPixels returns the bottom row first; with AHeight 3, image row 0 takes scratch row 2.
  glReadPixels(0, 0, AWidth, AHeight, GL_BGRA, GL_UNSIGNED_BYTE, AScratch.data());
  for (int y = 0; y < AHeight; ++y)
    std::memcpy(AImage.data() + static_cast<size_t>(y) * row, AScratch.data() + static_cast<size_t>(AHeight - 1 - y) * row,
                row * sizeof(std::uint32_t));
}

double Median(std::vector<double> AValues) {
  // An empty list gives 0 instead of indexing into nothing.
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  // For an even count this is the upper of the two middle values: {1, 2, 3, 4} gives 3.
  return AValues[AValues.size() / 2];
}

}  // namespace glbench
