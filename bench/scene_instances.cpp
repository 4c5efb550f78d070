// 1,000 cubes in a viewport's frame, drawn two ways in one run: as one cube mesh with 999
// instance items (one draw call for all copies), and as 1,000 separate cube meshes (one draw
// call each). Same grid, same camera, same material, 256x256 on the software rasterizer. A
// frame is the viewport's frame handler (render step, composite, read-back); each benchmark
// reports the draw calls of its last frame.
//
//   scene_instances_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <exception>
#include <string>

#include "GLBenchSupport.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Norvale.Cube.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Viewport.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

using namespace Norvale;

namespace {

constexpr int Side = 10;  // 10 x 10 x 10 cubes
constexpr int Size = 256;

fmx::TPoint3D GridPoint(int AIndex) {
  const int x = AIndex % Side, y = (AIndex / Side) % Side, z = AIndex / (Side * Side);
  return {(x - 4.5f) * 0.5f, (y - 4.5f) * 0.5f, (z - 4.5f) * 0.5f};
}

// A headless window with a viewport, a camera in front of the grid, a light and a material.
class TScene {
 public:
  TScene() {
    FForm = rtl::Create<fmx::TForm>(nullptr);
    FForm->SetClientSize(Size, Size);
    FViewport = rtl::Create<TNorvaleViewport>(FForm);
    FViewport->SetColor(fmx::TAlphaColor(0xFF202830));
    auto* camera = rtl::Create<fmx::TCamera>(FForm);
    camera->SetParent(FViewport);
    camera->Position()->SetPoint({0, 0, -12});
    FViewport->SetCamera(camera);
    FViewport->SetUsingDesignCamera(false);
    auto* light = rtl::Create<fmx::TLight>(FForm);
    light->SetParent(FViewport);
    light->Position()->SetPoint({0, 0, -12});
    FMaterial = rtl::Create<TNorvaleLambertMaterialSource>(FForm);
  }
  ~TScene() { FForm->Free(); }
  TScene(const TScene&) = delete;
  TScene& operator=(const TScene&) = delete;

  TNorvaleCube* AddCube(const fmx::TPoint3D& APosition) {
    auto* cube = rtl::Create<TNorvaleCube>(FForm);
    cube->SetSize(0.3f, 0.3f, 0.3f);
    cube->Position()->SetPoint(APosition);
    cube->SetMaterialSource(FMaterial);
    cube->SetParent(FViewport);
    return cube;
  }
  void Frame() {
    rtl::CheckSynchronize(0);
    FViewport->DoOnFrameTimer(nullptr);
    glFinish();
  }

 private:
  fmx::TForm* FForm = nullptr;
  TNorvaleViewport* FViewport = nullptr;
  TNorvaleLambertMaterialSource* FMaterial = nullptr;
};

void Measure(benchmark::State& AState, TScene& AScene) {
  AScene.Frame();  // one untimed frame of its kind
  for (auto _ : AState) {
    TNorvaleContext::ResetDrawCallDiagnostics();
    AScene.Frame();
  }
  AState.counters["draw_calls"] = static_cast<double>(TNorvaleContext::DrawCalls);
  AState.counters["instances"] = static_cast<double>(TNorvaleContext::DrawInstances);
  AState.counters["cubes"] = Side * Side * Side;
}

void BM_OneMeshWithInstances(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  TScene scene;
  // Instance matrices are whole model matrices: the scaling of the cube's size included.
  TNorvaleCube* cube = scene.AddCube(GridPoint(0));
  for (int i = 1; i < Side * Side * Side; ++i)
    cube->AddInstanceItem("i" + std::to_string(i), fmx::TMatrix3D::CreateScaling({0.3f, 0.3f, 0.3f}) *
                                                        fmx::TMatrix3D::CreateTranslation(GridPoint(i)));
  Measure(AState, scene);
}
BENCHMARK(BM_OneMeshWithInstances)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeparateMeshes(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  TScene scene;
  for (int i = 0; i < Side * Side * Side; ++i) scene.AddCube(GridPoint(i));
  Measure(AState, scene);
}
BENCHMARK(BM_SeparateMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!glbench::InitializeBenchmarks(argc, argv)) return 1;
  const glbench::TGLContextScope context;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return context.Up() ? 0 : 1;
}
