// CPU skinning and the animation bake on a 10,000-vertex mesh whose every vertex hangs on
// four joints (a chain of four, weights 0.25 each), animated over 2 s:
//   BM_AnimateSkin      one AnimateSkin of the playing model (offsets and all vertices);
//   BM_Bake             baking the 2 s at 60 frames per second into position frames;
//   BM_BakeCompressed   the same with every frame an LZ4 frame.
// The bake pushes its frames into GPU buffers, so the benchmark brings up the OpenGL context.
//
//   scene_animation_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cmath>
#include <exception>
#include <string>

#include "GLBenchSupport.h"
#include "Norvale.Animation.h"
#include "Norvale.Armature.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Norvale.DefTypes.Cache.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Model.h"
#include "fmx/Animations.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"
#include "rtl/Json.h"

using namespace Norvale;

namespace {

constexpr int kVertices = 10000;

std::string Mat(const fmx::TMatrix3D& M) { return Matrix3DToStr(M, nullptr, ' '); }

// The model document: a grid of 100 x 100 vertices, joints J0 (root) to J3 in a chain, one
// animation turning each joint about Z.
const std::string& Document() {
  static const std::string document = [] {
    std::string positions, indices, jointIndices, weights;
    positions.reserve(kVertices * 24);
    for (int i = 0; i < kVertices; ++i) {
      positions += (i ? "," : "") + std::to_string((i % 100) * 0.02f - 1) + "," +
                   std::to_string((i / 100) * 0.02f - 1) + ",0";
      jointIndices += (i ? " " : "") + std::to_string(i);
      weights += i ? " 0.25" : "0.25";
    }
    for (int t = 0; t + 2 < kVertices; t += 3)
      indices += (t ? "," : "") + std::to_string(t) + "," + std::to_string(t + 1) + "," + std::to_string(t + 2);
    const int indexCount = (kVertices / 3) * 3;
    const std::string step = Mat(fmx::TMatrix3D::CreateTranslation({0.25f, 0, 0}));
    std::string links, stages;
    for (int j = 0; j < 4; ++j) {
      links += std::string(j ? "," : "") + R"({"Joint":"J)" + std::to_string(j) + R"(","Indices":")" + jointIndices +
               R"(","Weights":")" + weights + R"("})";
      const std::string bind = j ? step : Mat(fmx::TMatrix3D::Identity());
      const std::string end = Mat(fmx::TMatrix3D::CreateRotationZ(0.5f) * (j ? fmx::TMatrix3D::CreateTranslation({0.25f, 0, 0})
                                                                             : fmx::TMatrix3D::Identity()));
      stages += std::string(j ? "," : "") + R"({"Id":"s)" + std::to_string(j) + R"(","Reference":"J)" +
                std::to_string(j) + R"(","Interpolators":[{"Type":"TTransformationInterpolatorDef","Id":"t)" +
                std::to_string(j) + R"(","Duration":2,"Loop":true,"Path":"TransformMatrix","Keys":[
                {"Key":0,"Interpolation":0,"Value":")" +
                bind + R"("},{"Key":1,"Interpolation":0,"Value":")" + end + R"("}]}]})";
    }
    std::string joints = R"({"Id":"J3","Transform":")" + step + R"("})";
    joints = R"({"Id":"J2","Transform":")" + step + R"(","Joints":[)" + joints + "]}";
    joints = R"({"Id":"J1","Transform":")" + step + R"(","Joints":[)" + joints + "]}";
    joints = R"({"Id":"J0","Transform":")" + Mat(fmx::TMatrix3D::Identity()) + R"(","Joints":[)" + joints + "]}";
    return R"({"Id":"grid","Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"mesh","VertexFormat":"Vertex",
        "VertexCount":)" +
           std::to_string(kVertices) + R"(,"VerticesDataType":"Values","Vertices":{"Positions":[)" + positions +
           R"(]},"IndexFormat":1,"IndexCount":)" + std::to_string(indexCount) +
           R"(,"IndicesDataType":"Values","Indices":[)" + indices + R"(]}],
        "Armatures":[{"Id":"rig","Root":)" +
           joints + R"(,"Controllers":["ctrl"]}],
        "Controllers":[{"Id":"ctrl","Target":"mesh","Skin":{"Id":"skin","Skeletons":["J0"],"LinkedJoints":[)" +
           links + R"(]}}],
        "Animations":[{"Id":"wave","Stages":[)" +
           stages + "]}]}";
  }();
  return document;
}

// A loaded model with its definition; the model goes first.
struct TLoaded {
  rtl::TOwned<TModelDef> Def;
  rtl::TOwned<TNorvaleModel> Model;
  TLoaded() {
    rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(Document()));
    Def.reset(rtl::Create<TModelDef>(nullptr, nullptr));
    Def->FromJSON(dynamic_cast<rtl::TJSONObject*>(value.get()));
    Def->SetIsStandalone(true);
    Model.reset(rtl::Create<TNorvaleModel>(nullptr));
    Model->LoadFromDefinition(Def.get());
  }
  ~TLoaded() { Model.reset(); }
};

void BM_AnimateSkin(benchmark::State& state) {
  if (glbench::SkipWithoutContext(state)) return;
  TLoaded loaded;
  loaded.Model->AnimationManager()->PlayAnimation("wave");
  auto* armature = dynamic_cast<TNorvaleArmature*>(loaded.Model->GetFirstArmature());
  for (auto _ : state) armature->AnimateSkin(nullptr);
  state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_AnimateSkin)->Unit(benchmark::kMicrosecond);

void Bake(benchmark::State& state, TAnimationCachingFlags AFlags) {
  if (glbench::SkipWithoutContext(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TLoaded loaded;
      state.ResumeTiming();
      rtl::TOwned<TAnimationCaching> caching(rtl::Create<TAnimationCaching>(loaded.Def.get(), AFlags, loaded.Model.get()));
      loaded.Def->FindAnimationById("wave")->Cache(caching.get());
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

void BM_Bake(benchmark::State& state) { Bake(state, {TAnimationCachingFlag::VertexPosition}); }
BENCHMARK(BM_Bake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BakeCompressed(benchmark::State& state) {
  Bake(state, {TAnimationCachingFlag::VertexPosition, TAnimationCachingFlag::Compressed});
}
BENCHMARK(BM_BakeCompressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!glbench::InitializeBenchmarks(argc, argv)) return 1;
  const glbench::TGLContextScope context;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The animation timer's thread ends before the context goes.
  fmx::TAnimation::FreeAniThread();
  return context.Up() ? 0 : 1;
}
