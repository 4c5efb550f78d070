// Frustum culling: 100,000 boxes through IsAABBInFrustum, as the viewport tests every
// control's bounding box each frame, and the frustum set-up from the camera matrices.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Norvale.Context.Frustum.h"

using namespace Norvale;

namespace {

// Number of boxes tested in each iteration, and the multiplier that turns iterations into the
// items-per-second figure.
constexpr int kBoxes = 100000;

// Builds the frustum a viewport would use: a right-handed perspective with the 1280 by 640 aspect
// ratio (2.0), near 0.1 and far 100, looking from the eye to the origin with (0,-1,0) as up.
TNorvaleFrustum CameraFrustum() {
  const TMatrix3D proj = TMatrix3D::CreatePerspectiveFovRH(1.0471976f, 1280.0f / 640.0f, 0.1f, 100);
  const TPoint3D eye{0, -5, -20};
  const TMatrix3D view = TMatrix3D::CreateLookAtRH(eye, {0, 0, 0}, {0, -1, 0});
  return TNorvaleFrustum::Create(proj, view, eye);
}

std::vector<TBoundingBox> RandomBoxes() {
  // A fixed seed gives the same boxes on every run. Corners spread from -60 to 60 on each axis, so
  // the set holds boxes both inside and outside the frustum, including some behind the eye at z
  // -20.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> pos(-60, 60), size(0.1f, 4);
  std::vector<TBoundingBox> boxes;
  boxes.reserve(kBoxes);
  for (int i = 0; i < kBoxes; ++i) {
    const TPoint3D p{pos(gen), pos(gen), pos(gen)};
    boxes.push_back(TBoundingBox::Create(p, p + TPoint3D{size(gen), size(gen), size(gen)}));
  }
  return boxes;
}

void BM_FrustumBoxes(benchmark::State& AState) {
  const TNorvaleFrustum frustum = CameraFrustum();
  const std::vector<TBoundingBox> boxes = RandomBoxes();
  for (auto _ : AState) {
    int visible = 0;
    // The boolean result is added to an int to count visible boxes. DoNotOptimize on the count
    // keeps the whole loop from being dropped.
    for (const TBoundingBox& b : boxes) visible += frustum.IsAABBInFrustum(b);
    benchmark::DoNotOptimize(visible);
  }
  AState.SetItemsProcessed(AState.iterations() * kBoxes);
}
BENCHMARK(BM_FrustumBoxes)->Unit(benchmark::kMicrosecond);

void BM_FrustumSetUp(benchmark::State& AState) {
  // Times only the construction of the matrices and the frustum. The returned value goes to
  // DoNotOptimize so the call is not elided.
  for (auto _ : AState) benchmark::DoNotOptimize(CameraFrustum());
}
BENCHMARK(BM_FrustumSetUp);

}  // namespace
