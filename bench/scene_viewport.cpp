// An empty viewport's frame at 1280x640 on the software rasterizer, beside the plain-OpenGL
// floor of the same work in the same program: the forward renderer's clear of its G-buffer,
// the deferred composite, one FXAA pass and the read-back of the image into memory.
//
// The engine is timed twice: its render step alone (inside a canvas scene, as the frame
// handler runs it) and the whole frame handler (the message pump, which paints the window's
// back buffer from the viewport's bitmap, the canvas scene, the render step and the
// paint-out). The images of the engine and of plain GL are compared first. Both sides are
// then timed in interleaved rounds (engine first in one round, plain first in the next); the
// program prints the medians per frame of the wall clock and of the process's CPU time (which
// moves less on a shared machine) and their ratios to the plain-GL floor.
//
//   scene_viewport_bench [--rounds=N]
//
// The exit code is 1 when the images differ or there is no GL context.
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "GLBenchSupport.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "Norvale.Viewport.h"
#include "fmx/Forms.h"
#include "rtl/Clock.h"

using namespace Norvale;

namespace {

constexpr int Width = 1280;
constexpr int Height = 640;
constexpr std::uint32_t Fill = 0xFF404860;

using TImage = std::vector<std::uint32_t>;

// --- The engine -------------------------------------------------------------------------------

// A headless window with an empty viewport filling it.
class TEngineSide {
 public:
  TEngineSide() {
    FForm = rtl::Create<fmx::TForm>(nullptr);
    FForm->SetClientSize(Width, Height);
    FViewport = rtl::Create<TNorvaleViewport>(FForm);
    FViewport->SetColor(fmx::TAlphaColor(Fill));
  }
  ~TEngineSide() { FForm->Free(); }
  TEngineSide(const TEngineSide&) = delete;
  TEngineSide& operator=(const TEngineSide&) = delete;

  void RenderStep() {
    fmx::TCanvas* canvas = FForm->GetCanvas();
    canvas->BeginScene();
    FViewport->Render();
    canvas->EndScene();
    glFinish();
  }
  void FrameHandler() {
    FViewport->DoOnFrameTimer(nullptr);
    glFinish();
  }
  const TImage& Image() const { return FViewport->Bitmap()->Pixels(); }

 private:
  fmx::TForm* FForm = nullptr;
  TNorvaleViewport* FViewport = nullptr;
};

// --- The same in plain OpenGL -----------------------------------------------------------------

// The G-buffer of six channels, the composite target and the FXAA target; a frame clears
// the G-buffer (albedo to the fill colour), composes, smooths and reads the image back.
class TPlainSide {
 public:
  TPlainSide() {
    FComposite = glbench::Program(TDeferredCompositeMaterial::VertexShaderText(), TDeferredCompositeMaterial::FragmentShaderText());
    FFXAA = glbench::Program(TFXAAMaterial::VertexShaderText(), TFXAAMaterial::FragmentShaderText());
    FAlbedo = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    FAccum = glbench::Texture(Width, Height, GL_RGBA16F, GL_BGRA, GL_HALF_FLOAT);
    FAlpha = glbench::Texture(Width, Height, GL_R16F, GL_RED, GL_HALF_FLOAT);
    FPosition = glbench::Texture(Width, Height, GL_RGBA16F, GL_BGRA, GL_HALF_FLOAT);
    FNormals = glbench::Texture(Width, Height, GL_RGB16F, GL_BGR, GL_HALF_FLOAT);
    FEmissive = glbench::Texture(Width, Height, GL_RGB8, GL_BGR, GL_UNSIGNED_BYTE);
    FComposed = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    FFinal = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    glGenRenderbuffers(1, &FDepth);
    glBindRenderbuffer(GL_RENDERBUFFER, FDepth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, Width, Height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &FGBuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, FGBuffer);
    const GLuint targets[5] = {FAlbedo, FAlpha, FPosition, FNormals, FEmissive};
    for (int i = 0; i < 5; ++i) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, targets[i], 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glGenFramebuffers(1, &FTranslucent);
    glBindFramebuffer(GL_FRAMEBUFFER, FTranslucent);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FAccum, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, FAlpha, 0);
    glGenFramebuffers(1, &FOut);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FComposed, 0);
    // The composite draws into the renderer's own frame buffer, depth buffer included.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glGenFramebuffers(1, &FOut2);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut2);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FFinal, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    TCompositeShaderData data{};
    data.Saturation = fmx::TPoint3D::Create(0, 1.5f, 0);
    data.ShadowLimit = 0.1f;
    data.Reflection = 1.0f;
    glGenBuffers(1, &FBlock);
    glBindBuffer(GL_UNIFORM_BUFFER, FBlock);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(data), &data, GL_STATIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glGenVertexArrays(1, &FArray);
    glGenBuffers(1, &FVertices);
  }
  ~TPlainSide() {
    glDeleteProgram(FComposite);
    glDeleteProgram(FFXAA);
    const GLuint textures[] = {FAlbedo, FAccum, FAlpha, FPosition, FNormals, FEmissive, FComposed, FFinal};
    glDeleteTextures(8, textures);
    glDeleteRenderbuffers(1, &FDepth);
    const GLuint buffers[] = {FGBuffer, FTranslucent, FOut, FOut2};
    glDeleteFramebuffers(4, buffers);
    glDeleteBuffers(1, &FBlock);
    glDeleteBuffers(1, &FVertices);
    glDeleteVertexArrays(1, &FArray);
  }
  TPlainSide(const TPlainSide&) = delete;
  TPlainSide& operator=(const TPlainSide&) = delete;

  void Frame() {
    static const GLenum draw5[5] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                    GL_COLOR_ATTACHMENT3, GL_COLOR_ATTACHMENT4};
    glViewport(0, 0, Width, Height);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    // The empty scene: the G-buffer cleared, albedo to the fill colour.
    glBindFramebuffer(GL_FRAMEBUFFER, FGBuffer);
    glDrawBuffers(5, draw5);
    const float fill[4] = {((Fill >> 16) & 0xFF) / 255.0f, ((Fill >> 8) & 0xFF) / 255.0f, (Fill & 0xFF) / 255.0f,
                           ((Fill >> 24) & 0xFF) / 255.0f};
    const float zero[4] = {0, 0, 0, 0};
    glClearBufferfv(GL_COLOR, 0, fill);
    for (int i = 1; i < 5; ++i) glClearBufferfv(GL_COLOR, i, zero);
    // Depth alone, as the renderer clears it: its stencil is kept from frame to frame.
    const float one = 1.0f;
    glClearBufferfv(GL_DEPTH, 0, &one);
    glBindFramebuffer(GL_FRAMEBUFFER, FTranslucent);
    glDrawBuffers(2, draw5);
    glClearBufferfv(GL_COLOR, 0, zero);
    glClearBufferfv(GL_COLOR, 1, zero);
    glMemoryBarrier(glbench::TranslucentBeginBarrier);
    glDisable(GL_DEPTH_TEST);
    glBindVertexArray(FArray);
    glBindBuffer(GL_ARRAY_BUFFER, FVertices);
    glEnableVertexAttribArray(0);
    glMemoryBarrier(glbench::TranslucentEndBarrier);
    // Composite.
    glMemoryBarrier(glbench::CompositeBarrier);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut);
    glDrawBuffers(1, draw5);
    // The composite pass clears the renderer's depth (alone) before its rectangle replaces the colour.
    glClearBufferfv(GL_DEPTH, 0, &one);
    glUseProgram(FComposite);
    const GLuint samplers[] = {FAlbedo, FAccum, FAlpha, FPosition, FNormals, FEmissive};
    const char* names[] = {"_AlbedoTexture", "_TranslucentAlbedoTexture", "_AlphaTexture", "_PositionTexture",
                           "_NormalsTexture", "_EmissiveTexture"};
    for (int i = 0; i < 6; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, samplers[i]);
      glUniform1i(glGetUniformLocation(FComposite, names[i]), i);
    }
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, FBlock);
    Rectangle(FComposite);
    // FXAA.
    glBindFramebuffer(GL_FRAMEBUFFER, FOut2);
    glUseProgram(FFXAA);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, FComposed);
    glUniform1i(glGetUniformLocation(FFXAA, "_Input"), 0);
    Rectangle(FFXAA);
    // Read-back, rows top-down as the engine hands its image back.
    glbench::ReadTopDown(Width, Height, FReadBack, FImage);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (int i = 0; i < 6; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
  }
  // Rows bottom-up, as GL stores them.
  const TImage& Image() const { return FImage; }

 private:
  // The screen rectangle with the texture coordinates the passes give it.
  void Rectangle(GLuint AProgram) {
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(AProgram, "_ModelViewProjMatrix"), 1, GL_FALSE, identity);
    const float v[] = {-1, 1, 0, 0, 1, 1, 1, 0, 1, 1, -1, -1, 0, 0, 0, 1, -1, 0, 1, 0};
    glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
    glEnableVertexAttribArray(6);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(6);
  }
  GLuint FComposite = 0, FFXAA = 0;
  GLuint FAlbedo = 0, FAccum = 0, FAlpha = 0, FPosition = 0, FNormals = 0, FEmissive = 0, FComposed = 0, FFinal = 0;
  GLuint FDepth = 0, FGBuffer = 0, FTranslucent = 0, FOut = 0, FOut2 = 0, FBlock = 0, FArray = 0, FVertices = 0;
  TImage FImage;
  std::vector<std::uint32_t> FReadBack;  // the read-back as GL hands it, rows bottom-up
};

struct TFrameTime {
  double Wall = 0;  // milliseconds per frame
  double CPU = 0;   // the process's CPU time per frame (the rasterizer's threads included)
};

double CPUMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The time per frame over AFrames frames, after one untimed frame: switching between the
// engine's and plain GL's frames costs the driver a frame of its own, which neither side
// pays in a running program.
TFrameTime TimeFrames(const std::function<void()>& AFrame, int AFrames) {
  AFrame();
  const double cpu = CPUMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < AFrames; ++i) AFrame();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / AFrames,
          (CPUMilliseconds() - cpu) / AFrames};
}

int Run(int ARounds) {
  // The frame timer sleeps on this clock and never ticks: the program drives the frames.
  rtl::TFakeClockScope clock;
  TEngineSide engine;
  TPlainSide plain;
  engine.RenderStep();
  plain.Frame();
  const int difference = glbench::LargestDifference(engine.Image(), plain.Image(), Width, Height, false);
  std::printf("empty viewport frame at %dx%d: images agree within %d/255\n", Width, Height, difference);
  if (difference > 2) {
    std::printf("the engine's and the plain OpenGL images differ\n");
    return 1;
  }
  constexpr int frames = 10;
  TimeFrames([&] { engine.RenderStep(); }, frames);
  TimeFrames([&] { engine.FrameHandler(); }, frames);
  TimeFrames([&] { plain.Frame(); }, frames);
  std::vector<TFrameTime> render, handler, floor;
  for (int round = 0; round < ARounds; ++round) {
    if (round % 2 == 0) {
      render.push_back(TimeFrames([&] { engine.RenderStep(); }, frames));
      handler.push_back(TimeFrames([&] { engine.FrameHandler(); }, frames));
      floor.push_back(TimeFrames([&] { plain.Frame(); }, frames));
    } else {
      floor.push_back(TimeFrames([&] { plain.Frame(); }, frames));
      handler.push_back(TimeFrames([&] { engine.FrameHandler(); }, frames));
      render.push_back(TimeFrames([&] { engine.RenderStep(); }, frames));
    }
  }
  auto wall = [](const std::vector<TFrameTime>& A) {
    std::vector<double> v;
    for (const TFrameTime& t : A) v.push_back(t.Wall);
    return glbench::Median(v);
  };
  auto cpu = [](const std::vector<TFrameTime>& A) {
    std::vector<double> v;
    for (const TFrameTime& t : A) v.push_back(t.CPU);
    return glbench::Median(v);
  };
  const double f = wall(floor), fc = cpu(floor);
  std::printf("  plain GL floor:         %.3f ms wall, %.3f ms CPU per frame (medians of %d rounds of %d frames)\n", f,
              fc, ARounds, frames);
  std::printf("  viewport render step:   %.3f ms wall, %.3f ms CPU per frame, ratio %.3f wall, %.3f CPU\n",
              wall(render), cpu(render), wall(render) / f, cpu(render) / fc);
  std::printf("  viewport frame handler: %.3f ms wall, %.3f ms CPU per frame, ratio %.3f wall, %.3f CPU"
              " (with the window's paint of the bitmap)\n",
              wall(handler), cpu(handler), wall(handler) / f, cpu(handler) / fc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N]\n", argv[0]);
      return 2;
    }
  }
  const glbench::TGLContextScope context;
  if (!context.Up()) {
    std::fprintf(stderr, "no OpenGL context: %s\n", context.Failure().c_str());
    return 1;
  }
  try {
    return Run(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
