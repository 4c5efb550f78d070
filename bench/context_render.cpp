// The render context on the software rasterizer: what a clear, a frame of 1,000 instanced
// cubes and reading a 1280x640 target back into a bitmap cost. Every iteration waits for
// the driver (glFinish), so the times are the rasterizer's and not only the submission.
//
// The one shared GL context cannot be made twice in a process, so main() brings it up
// before the benchmarks and tears it down after them, in the order the context tests use.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"

using namespace Norvale;

namespace {

constexpr int TargetWidth = 1280;
constexpr int TargetHeight = 640;
constexpr int CubeColumns = 40;
constexpr int CubeRows = 25;
constexpr int CubeCount = CubeColumns * CubeRows;

bool GContextUp = false;
std::string GContextFailure = "not started";

// An off-screen engine context drawing into its own render-target texture.
class TTargetContext {
 public:
  TTargetContext(int AWidth, int AHeight) {
    FTexture.SetSize(AWidth, AHeight);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
  }
  TNorvaleContext* operator->() const { return FContext.get(); }
  TNorvaleContext* Get() const { return FContext.get(); }

 private:
  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
};

struct TCubeVertex {
  float X, Y, Z;
  std::uint32_t Color;
};
const fmx::TVertexDeclaration CubeDeclaration = {{fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Color0, 12}};

// A unit cube around the origin, one colour per corner.
const TCubeVertex CubeVertices[8] = {
    {-0.5f, -0.5f, -0.5f, 0xFF202020u}, {0.5f, -0.5f, -0.5f, 0xFFFF2020u}, {0.5f, 0.5f, -0.5f, 0xFFFFFF20u},
    {-0.5f, 0.5f, -0.5f, 0xFF20FF20u},  {-0.5f, -0.5f, 0.5f, 0xFF2020FFu}, {0.5f, -0.5f, 0.5f, 0xFFFF20FFu},
    {0.5f, 0.5f, 0.5f, 0xFFFFFFFFu},    {-0.5f, 0.5f, 0.5f, 0xFF20FFFFu}};
const std::uint16_t CubeIndices[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                       3, 6, 2, 3, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};

// The cubes stand in a grid over the whole target, each turned so three faces show; the
// instance matrix carries the whole transform, so the shader needs no other uniform.
std::vector<fmx::TMatrix3D> CubeMatrices() {
  std::vector<fmx::TMatrix3D> matrices;
  matrices.reserve(CubeCount);
  const fmx::TMatrix3D turn = fmx::TMatrix3D::CreateRotationX(0.5f) * fmx::TMatrix3D::CreateRotationY(0.7f);
  const float cellX = 2.0f / CubeColumns, cellY = 2.0f / CubeRows;
  for (int row = 0; row < CubeRows; ++row)
    for (int column = 0; column < CubeColumns; ++column) {
      const fmx::TMatrix3D scale = fmx::TMatrix3D::CreateScaling({cellX * 0.6f, cellY * 0.6f, 0.05f});
      const fmx::TMatrix3D place = fmx::TMatrix3D::CreateTranslation(
          {-1.0f + cellX * (static_cast<float>(column) + 0.5f), -1.0f + cellY * (static_cast<float>(row) + 0.5f), 0});
      matrices.push_back(turn * scale * place);
    }
  return matrices;
}

const char* const CubeVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec4 a_Color;\n"
    "in mat4 a_ModelMatrix;\n"
    "out vec4 v_Color;\n"
    "void main() { v_Color = a_Color; gl_Position = a_ModelMatrix * vec4(a_Position, 1.0); }\n";
const char* const CubePixelSource =
    "#version 430\n"
    "in vec4 v_Color;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = v_Color; }\n";

// The cube program's stages; the program goes from the context's cache with them.
class TCubeShaders {
 public:
  TCubeShaders() {
    FVS.reset(fmx::TContextShader::Create(
        fmx::TContextShaderKind::VertexShader, "ContextRenderBench.VS",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(CubeVertexSource), {})}));
    FPS.reset(fmx::TContextShader::Create(
        fmx::TContextShaderKind::PixelShader, "ContextRenderBench.PS",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(CubePixelSource), {})}));
  }
  ~TCubeShaders() { TNorvaleContext::RemoveProgram(FVS.get(), FPS.get()); }
  TCubeShaders(const TCubeShaders&) = delete;
  TCubeShaders& operator=(const TCubeShaders&) = delete;
  void Use(TNorvaleContext* AContext) const { AContext->SetShaders(FVS.get(), FPS.get()); }

 private:
  rtl::TOwned<fmx::TContextShader> FVS;
  rtl::TOwned<fmx::TContextShader> FPS;
};

bool RequireContext(benchmark::State& AState) {
  if (!GContextUp) AState.SkipWithError(("no OpenGL context: " + GContextFailure).c_str());
  return GContextUp;
}

void BM_Clear(benchmark::State& AState) {
  if (!RequireContext(AState)) return;
  TTargetContext ctx(TargetWidth, TargetHeight);
  std::uint8_t shade = 0;
  for (auto _ : AState) {
    if (!ctx->BeginScene()) {
      AState.SkipWithError("BeginScene failed");
      break;
    }
    ctx->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::MakeAlphaColor(shade, 0x40, 0x80), 1.0f, 0);
    ctx->EndScene();
    glFinish();
    ++shade;
  }
  AState.SetItemsProcessed(AState.iterations() * static_cast<std::int64_t>(TargetWidth) * TargetHeight);
}
BENCHMARK(BM_Clear)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One instanced draw of the 1,000 cubes per frame, after a colour and depth clear.
void BM_InstancedCubes(benchmark::State& AState) {
  if (!RequireContext(AState)) return;
  TTargetContext ctx(TargetWidth, TargetHeight);
  const TCubeShaders shaders;
  const std::vector<fmx::TMatrix3D> matrices = CubeMatrices();
  TNorvaleContext::ResetDrawCallDiagnostics();
  for (auto _ : AState) {
    if (!ctx->BeginScene()) {
      AState.SkipWithError("BeginScene failed");
      break;
    }
    ctx->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::claBlack, 1.0f, 0);
    ctx->SetContextStates({fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn,
                           fmx::TContextState::csFrontFace, fmx::TContextState::csAlphaBlendOff});
    shaders.Use(ctx.Get());
    ctx->SetInstances(CubeCount, matrices.data());
    ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, CubeVertices, CubeIndices, CubeDeclaration,
                        sizeof(TCubeVertex), 8, 2, 36);
    ctx->EndScene();
    glFinish();
  }
  if (TNorvaleContext::DrawInstances != static_cast<rtl::Int64>(AState.iterations()) * CubeCount)
    AState.SkipWithError("the draws did not reach the driver as instanced draws");
  // A frame of nothing would time only the clear: the cubes must cover part of the target,
  // the middle cube its own centre.
  fmx::TBitmap frame(TargetWidth, TargetHeight);
  ctx->CopyToBitmap(&frame, fmx::TRect::Create(0, 0, TargetWidth, TargetHeight));
  std::int64_t covered = 0;
  for (const std::uint32_t pixel : frame.Pixels()) covered += pixel != 0xFF000000u;
  const std::int64_t all = static_cast<std::int64_t>(TargetWidth) * TargetHeight;
  const int middleX = TargetWidth / CubeColumns * (CubeColumns / 2) + TargetWidth / CubeColumns / 2;
  if (covered < all / 10 || covered > all * 9 / 10 ||
      frame.Pixels()[static_cast<size_t>(TargetHeight / 2) * TargetWidth + middleX] == 0xFF000000u)
    AState.SkipWithError("the cubes did not come out in the frame");
  AState.counters["covered"] = benchmark::Counter(static_cast<double>(covered) / static_cast<double>(all));
  AState.SetItemsProcessed(AState.iterations() * CubeCount);
  AState.counters["draw_calls"] = benchmark::Counter(static_cast<double>(TNorvaleContext::DrawCalls));
}
BENCHMARK(BM_InstancedCubes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rendered frame into a framework bitmap, rows top-down.
void BM_ReadBack(benchmark::State& AState) {
  if (!RequireContext(AState)) return;
  TTargetContext ctx(TargetWidth, TargetHeight);
  if (ctx->BeginScene()) {
    ctx->Clear(fmx::MakeAlphaColor(0x10, 0x20, 0x30));
    ctx->EndScene();
  }
  fmx::TBitmap bitmap(TargetWidth, TargetHeight);
  const fmx::TRect all = fmx::TRect::Create(0, 0, TargetWidth, TargetHeight);
  for (auto _ : AState) {
    ctx->CopyToBitmap(&bitmap, all);
    benchmark::DoNotOptimize(bitmap.Pixels().data());
  }
  if (bitmap.Pixels()[0] != 0xFF102030u) AState.SkipWithError("the read-back pixels are not the cleared colour");
  AState.SetBytesProcessed(AState.iterations() * static_cast<std::int64_t>(TargetWidth) * TargetHeight * 4);
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // Module start of the OpenGL context layer, then the one shared context.
    InitializeContextGLESWindows();
    TCustomContextWindows::Class.CreateSharedContext();
    GContextUp = TNorvaleContext::IsContextAvailable() && gl::HasCurrentContext();
    if (GContextUp)
      gl::KeepDriverModulesLoaded();
    else
      GContextFailure = "context not current";
  } catch (const std::exception& e) {
    GContextFailure = e.what();
  }
  if (!GContextUp) std::fprintf(stderr, "no OpenGL context: %s\n", GContextFailure.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Module end, in reverse: GPU objects go while the context still exists.
  fmx::TShaderManager::UnInitialize();
  TNorvaleContext::FreePrograms();
  TNorvaleContext::FreeExtensions();
  FinalizeContextGLESWindows();
  return GContextUp ? 0 : 1;
}
