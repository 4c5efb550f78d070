// Many material sources: N default material sources are created, each draws one square once
// (its shaders are built, compiled and linked), and then all are freed in random order. Per
// N it reports the time of one free ("per_free_us") and the heap one live source holds
// ("heap_per_source_KB": mallinfo2 before the sources are made and after they have drawn,
// less what the driver keeps for their compiled shaders), and at the end the ratio of the
// free times at the largest and the smallest N (the quickest of three repetitions each), and
// what one source holds, part by part.
//
// A linked program of these shaders takes the driver (Mesa llvmpipe) about 1.6 MB of heap,
// so 10,000 linked programs would not fit: the linked programs are let go after every 250
// draws (the next draw would link again), and the sources are freed with an empty program
// list. "Programs kept" runs free 250 and 1,000 drawn sources with their linked programs
// still cached, which shows what the program list adds to a free.
//
//   materials_sources_bench
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "GLBenchSupport.h"
#include "Norvale.Context.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Material.GLSL.h"
#include "fmx/Context3D.h"
#include "fmx/Textures.h"

using namespace Norvale;

namespace {


constexpr int ProgramBatch = 250;

// Heap in use: the arena's allocated bytes and the mmapped blocks.
double HeapInUse() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// An off-screen engine context drawing into its own render-target texture.
class TTargetContext {
 public:
  TTargetContext() {
    FTexture.SetSize(16, 16);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
  }
  TNorvaleContext* Get() const { return FContext.get(); }

 private:
  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
};

struct TQuadVertex {
  float X, Y, Z, NX, NY, NZ, U, V;
};
const fmx::TVertexDeclaration QuadDeclaration = {
    {fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Normal, 12}, {fmx::TVertexFormat::TexCoord0, 24}};

void DrawSquare(TNorvaleContext* AContext, fmx::TMaterial* AMaterial) {
  const TQuadVertex quad[4] = {
      {-1, -1, 0, 0, 0, 1, 0, 1}, {1, -1, 0, 0, 0, 1, 1, 1}, {1, 1, 0, 0, 0, 1, 1, 0}, {-1, 1, 0, 0, 0, 1, 0, 0}};
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  AContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, QuadDeclaration, sizeof(TQuadVertex), 4,
                           2, 6, AMaterial);
}

std::string Text(const fmx::TContextShaderSource& ASource) { return std::string(ASource.Code.begin(), ASource.Code.end()); }

// The driver's heap for one pair of the default source's shader texts, measured on plain
// OpenGL objects: with AProgram the two shaders and their linked program, else the two
// shaders once their program was linked and deleted again (as the sources keep them).
double DriverHeapPerPair(bool AProgram) {
  static std::map<bool, double> measured;
  if (auto it = measured.find(AProgram); it != measured.end()) return it->second;
  rtl::TOwned<TNorvaleDefaultMaterialSource> source(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  const std::string texts[2] = {Text(source->DefaultMaterial()->VertexShaderSource()),
                                Text(source->DefaultMaterial()->FragmentShaderSource())};
  // The driver keeps what it compiled in a cache of its own: one link first, so that the
  // measure meets the cache as every source but the first does.
  glDeleteProgram(glbench::Program(texts[0].c_str(), texts[1].c_str()));
  constexpr int Pairs = 100;
  const double before = HeapInUse();
  std::vector<GLuint> shaders, programs;
  for (int i = 0; i < Pairs; ++i) {
    const GLuint program = glCreateProgram();
    for (int k = 0; k < 2; ++k) {
      const GLuint shader = glCreateShader(k == 0 ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
      const char* text = texts[k].c_str();
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      glAttachShader(program, shader);
      shaders.push_back(shader);
    }
    glLinkProgram(program);
    if (AProgram)
      programs.push_back(program);
    else
      glDeleteProgram(program);
  }
  const double perPair = (HeapInUse() - before) / Pairs;
  for (GLuint program : programs) glDeleteProgram(program);
  for (GLuint shader : shaders) glDeleteShader(shader);
  return measured[AProgram] = perPair;
}

// The free times per count of the goal runs, for the ratio printed at the end, and the heap
// of a drawn source in the smallest of them.
std::map<int, double> GFreeMicroseconds;
double GDrawnHeap = 0;

// range(0) sources, each drawn once; range(1) 1 keeps the linked programs cached, 0 lets them
// go after every ProgramBatch draws.
void BM_CreateDrawFree(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  const int count = static_cast<int>(AState.range(0));
  const bool keepPrograms = AState.range(1) != 0;
  TTargetContext target;
  TNorvaleContext* ctx = target.Get();
  const double driverCompiled = DriverHeapPerPair(false);
  std::mt19937 random(12345);
  double freeSeconds = 0, heapPerSource = 0;
  for (auto _ : AState) {
    AState.PauseTiming();
    TNorvaleContext::FreePrograms();
    const double before = HeapInUse();
    std::vector<TNorvaleDefaultMaterialSource*> sources;
    sources.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) sources.push_back(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
    for (int first = 0; first < count; first += ProgramBatch) {
      if (!ctx->BeginScene()) {
        AState.SkipWithError("BeginScene failed");
        return;
      }
      for (int i = first; i < std::min(count, first + ProgramBatch); ++i) DrawSquare(ctx, sources[i]->Material());
      ctx->EndScene();
      if (!keepPrograms) TNorvaleContext::FreePrograms();
    }
    if (TNorvaleContext::ProgramCount() != (keepPrograms ? count : 0)) AState.SkipWithError("unexpected programs");
    // The compiled shaders stay with the sources: their share of the driver is not the source's.
    heapPerSource = (HeapInUse() - before) / count - (keepPrograms ? DriverHeapPerPair(true) : driverCompiled);
    std::shuffle(sources.begin(), sources.end(), random);
    AState.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (TNorvaleDefaultMaterialSource* source : sources) rtl::Free(source);
    freeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double perFree = freeSeconds / count * 1e6;
  if (!keepPrograms) {
    if (GFreeMicroseconds.empty() || count <= GFreeMicroseconds.begin()->first) GDrawnHeap = heapPerSource;
    // The quickest of the repetitions: the machine's other load only ever adds.
    auto [it, made] = GFreeMicroseconds.emplace(count, perFree);
    if (!made) it->second = std::min(it->second, perFree);
  }
  AState.counters["per_free_us"] = perFree;
  AState.counters["heap_per_source_KB"] = heapPerSource / 1024;
}
BENCHMARK(BM_CreateDrawFree)
    ->ArgNames({"sources", "programs_kept"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({250, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Heap per object of AMake's objects, AFree freeing them.
template <class M, class F>
double HeapPerObject(int ACount, M AMake, F AFree) {
  const double before = HeapInUse();
  std::vector<decltype(AMake())> objects;
  for (int i = 0; i < ACount; ++i) objects.push_back(AMake());
  const double perObject = (HeapInUse() - before) / ACount;
  for (auto& object : objects) AFree(object);
  return perObject;
}

// What one source holds, part by part.
void PrintBreakdown() {
  constexpr int Count = 200;
  const double kb = 1024;
  const double source = HeapPerObject(
      Count, [] { return rtl::Create<TNorvaleDefaultMaterialSource>(nullptr); }, [](auto* AObject) { rtl::Free(AObject); });
  const double vertex = HeapPerObject(
      Count, [] { return rtl::Create<TNorvaleGLSLVertexShader>(static_cast<fmx::TMaterial*>(nullptr)); },
      [](auto* AObject) { rtl::Free(AObject); });
  const double fragment = HeapPerObject(
      Count, [] { return rtl::Create<TNorvaleGLSLFragmentShader>(static_cast<fmx::TMaterial*>(nullptr)); },
      [](auto* AObject) { rtl::Free(AObject); });
  rtl::TOwned<TNorvaleDefaultMaterialSource> one(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  const double texts = static_cast<double>(one->DefaultMaterial()->VertexShaderSource().Code.size() +
                                           one->DefaultMaterial()->FragmentShaderSource().Code.size());
  const double shaderData = sizeof(TNorvaleShaderData);
  std::printf("\nwhat one default material source holds (KB of heap):\n");
  std::printf("  vertex builder (node tree and own defines)       %8.1f\n", vertex / kb);
  std::printf("  fragment builder (node tree and own defines)     %8.1f\n", fragment / kb);
  std::printf("  the two shader texts kept as sources             %8.1f\n", texts / kb);
  std::printf("  uniform block ShaderData                         %8.1f\n", shaderData / kb);
  std::printf("  material and source objects, pools, the rest     %8.1f\n",
              (source - vertex - fragment - texts - shaderData) / kb);
  std::printf("  a source that never drew                         %8.1f\n", source / kb);
  if (GDrawnHeap > 0) {
    std::printf("  added by the draw (the registered shaders' copy  %8.1f\n", (GDrawnHeap - source) / kb);
    std::printf("    of the texts, the block's upload copy, the rest)\n");
    std::printf("  a drawn source (the runs above)                  %8.1f\n", GDrawnHeap / kb);
  }
  std::printf("  driver, not counted above: the two compiled shaders %.1f, a linked program %.1f\n",
              DriverHeapPerPair(false) / kb, (DriverHeapPerPair(true) - DriverHeapPerPair(false)) / kb);
}

}  // namespace

int main(int argc, char** argv) {
  if (!glbench::InitializeBenchmarks(argc, argv)) return 1;
  const glbench::TGLContextScope context;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (GFreeMicroseconds.size() >= 2) {
    const auto& small = *GFreeMicroseconds.begin();
    const auto& large = *GFreeMicroseconds.rbegin();
    std::printf("\nfree time per source: %.1f us at %d, %.1f us at %d, ratio %.2f (goal at most 1.2)\n", small.second,
                small.first, large.second, large.first, large.second / small.second);
  }
  if (context.Up()) PrintBreakdown();
  return context.Up() ? 0 : 1;
}
