// What the benchmarks that set an engine frame beside the same work in plain OpenGL share:
// the process-wide OpenGL context brought up and torn down around the program, programs
// compiled from shader texts with the engine's attribute locations, render-target textures,
// a top-down read-back, the comparison of an engine image with a plain one, and medians.
#pragma once

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace glbench {

// Brings the engine's shared OpenGL context up for the program's lifetime and frees the
// engine's programs, extensions and shaders after it. Whatever else the program made with
// the context must be gone before this object is.
class TGLContextScope {
 public:
  TGLContextScope();
  ~TGLContextScope();
  TGLContextScope(const TGLContextScope&) = delete;
  TGLContextScope& operator=(const TGLContextScope&) = delete;

  bool Up() const { return FUp; }
  // Why the context is not up ("" when it is).
  const std::string& Failure() const { return FFailure; }

 private:
  bool FUp = false;
  std::string FFailure;
};

// The start of a program of Google benchmarks: the library reads its options from the command
// line; false when one was not its own (reported).
bool InitializeBenchmarks(int& argc, char** argv);

// At the start of a benchmark: skips it, with the reason, unless the program's context scope
// is alive and its context up. True when it was skipped.
bool SkipWithoutContext(benchmark::State& AState);

// A program of a vertex and a fragment shader text, with the engine's locations for the
// position (0) and the first texture coordinate (6).
GLuint Program(const char* AVertex, const char* AFragment);

// A texture of AWidth x AHeight with linear filtering and no data, left unbound.
GLuint Texture(int AWidth, int AHeight, GLenum AInternal, GLenum AFormat, GLenum AType,
               GLenum AWrap = GL_CLAMP_TO_EDGE);

// The largest difference of the colour channels (and alpha with AAlpha) between an engine
// image (rows top-down) and a plain one of the same size, whose rows run bottom-up as GL reads
// them when APlainBottomUp; 256 when the sizes differ.
int LargestDifference(const std::vector<std::uint32_t>& AEngine, const std::vector<std::uint32_t>& APlain, int AWidth,
                      int AHeight, bool APlainBottomUp, bool AAlpha = false);

// The bound read frame buffer's BGRA pixels with rows top-down, as the engine's bitmaps hold
// them: read into AScratch, then copied row by row into AImage.
void ReadTopDown(int AWidth, int AHeight, std::vector<std::uint32_t>& AScratch, std::vector<std::uint32_t>& AImage);

// The memory barriers the renderer's frame takes: before its translucent draws, after them,
// and when the composite starts (every bit the engine names).
constexpr GLbitfield TranslucentBeginBarrier = GL_FRAMEBUFFER_BARRIER_BIT;
constexpr GLbitfield TranslucentEndBarrier = GL_TEXTURE_FETCH_BARRIER_BIT;
constexpr GLbitfield CompositeBarrier =
    GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT | GL_ELEMENT_ARRAY_BARRIER_BIT | GL_UNIFORM_BARRIER_BIT |
    GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_COMMAND_BARRIER_BIT |
    GL_PIXEL_BUFFER_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT |
    GL_FRAMEBUFFER_BARRIER_BIT | GL_TRANSFORM_FEEDBACK_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT |
    GL_SHADER_STORAGE_BARRIER_BIT;

double Median(std::vector<double> AValues);

}  // namespace glbench
