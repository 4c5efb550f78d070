// Step time of a world of boxes falling onto a ground into a pile, on a fake clock of 20 ms
// steps. The cost should grow close to linearly with the body count.
#include <benchmark/benchmark.h>

#include <cmath>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;

void AddBox(TQ3Scene* AScene, const TPoint3D& APos, const TPoint3D& ASize, TQ3BodyType AType) {
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = AType;
  def.Position = APos;
  TQ3Body* body = AScene->CreateBody(&def);
  TQ3BoxColliderDef box;
  TQ3Transform local;
  TransformIdentity(local);
  box.Set(local, ASize);
  box.SetDensity(1);
  body->AddCollider<TQ3BoxCollider>(&box)->SetFriction(0.4f);
}

rtl::TOwned<TQ3Scene> Build(int count);

constexpr int kSteps = 75;  // 1.5 s: the layers land and pile up

// Each iteration builds the world untimed, then times the same 75 steps, so every count is
// measured over the same phases of the fall.
void BM_StepFallingBoxes(benchmark::State& state) {
  const int count = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      rtl::TFakeClockScope clock;
      auto scene = Build(count);
      state.ResumeTiming();
      for (int i = 0; i < kSteps; ++i) {
        clock->Advance(20);
        scene->Step();
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["step_time"] = benchmark::Counter(double(kSteps), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
  state.SetComplexityN(count);
}

rtl::TOwned<TQ3Scene> Build(int count) {
  const int side = int(std::ceil(std::sqrt(count / 8.0)));  // about eight layers
  auto scene = rtl::CreateOwned<TQ3Scene>(0.0f, TPoint3D{0, 9.81f, 0}, false, 10);
  AddBox(scene.get(), {0, 1, 0}, {3.0f * side + 10, 1, 3.0f * side + 10}, eStaticBody);
  for (int i = 0; i < count; ++i) {
    const int layer = i / (side * side), cell = i % (side * side);
    const TPoint3D p{1.5f * float(cell % side - side / 2), -1.5f * float(layer) - 1, 1.5f * float(cell / side - side / 2)};
    AddBox(scene.get(), p, {1, 1, 1}, eDynamicBody);
  }
  scene->SetActive(true);
  scene->Step();  // the first step measures 0 s
  return scene;
}
BENCHMARK(BM_StepFallingBoxes)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(2)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
