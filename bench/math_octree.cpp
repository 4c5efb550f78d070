// Octree ray casts against testing every triangle, on a 10,000-triangle soup. Mesh
// picking and the mesh definitions' ray casts go through the octree.
#include <benchmark/benchmark.h>

#include <limits>
#include <random>
#include <vector>

#include "Norvale.Utils.Geometry.h"

using namespace Norvale;

namespace {

// Size of the triangle soup, used both to fill it and to set NumTriangles.
constexpr int kTriangles = 10000;
// Rays are reused round-robin, so the timed loop never builds a ray.
constexpr int kRays = 256;

// Scene shared by all three benchmarks. Each triangle has its corners within ±1.5 of a random
// centre in the -20..20 cube. Each ray starts in the -30..30 cube and aims at another random point
// in the -20..20 cube, so most rays cross the soup.
struct TScene {
  TBVHGeometry Geometry;
  std::vector<TRaycastData> Rays;

  TScene() {
    // One generator with a fixed seed feeds both the triangles and the rays, so the rays depend on
    // how many values the triangles drew first.
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> centre(-20, 20), offset(-1.5f, 1.5f);
    for (int i = 0; i < kTriangles; ++i) {
      const TPoint3D c{centre(gen), centre(gen), centre(gen)};
      Geometry.Triangles.push_back({c + TPoint3D{offset(gen), offset(gen), offset(gen)},
                                    c + TPoint3D{offset(gen), offset(gen), offset(gen)},
                                    c + TPoint3D{offset(gen), offset(gen), offset(gen)}});
    }
    // NumTriangles is set by hand to match Triangles before the accelerator is built from them.
    Geometry.NumTriangles = kTriangles;
    // Builds the Accelerator that Raycast goes through. It has to come after Triangles is filled.
    AccelerateBVHGeometry(&Geometry);
    std::uniform_real_distribution<float> start(-30, 30);
    for (int i = 0; i < kRays; ++i) {
      const TPoint3D from{start(gen), start(gen), start(gen)};
      const TPoint3D target{centre(gen), centre(gen), centre(gen)};
      TRaycastData ray;
      ray.Set(from, (target - from).Normalize(), 1000);
      Rays.push_back(ray);
    }
  }
};

// A function-local static builds the scene once, on first use, so its set-up stays outside every
// timed loop.
const TScene& Scene() {
  static const TScene scene;
  return scene;
}

void BM_OctreeRaycast(benchmark::State& AState) {
  const TScene& scene = Scene();
  std::size_t i = 0;
  for (auto _ : AState) {
    TRaycastResult res;
    // i++ % kRays cycles through the 256 rays; for example, iteration 300 uses ray 44.
    benchmark::DoNotOptimize(scene.Geometry.Raycast(scene.Rays[i++ % kRays], res));
    benchmark::DoNotOptimize(res);
  }
  AState.SetItemsProcessed(AState.iterations());
}
BENCHMARK(BM_OctreeRaycast);

void BM_BruteForceRaycast(benchmark::State& AState) {
  const TScene& scene = Scene();
  std::size_t i = 0;
  for (auto _ : AState) {
    const TRaycastData& ray = scene.Rays[i++ % kRays];
    TRaycastResult best;
    // Starting at infinity lets the first hit always be taken. If no triangle is hit, best stays
    // default-constructed. The nearest hit is judged by distance from the ray start.
    float bestDistance = std::numeric_limits<float>::infinity();
    for (const TTriangle& t : scene.Geometry.Triangles) {
      TRaycastResult r;
      if (t.Raycast(ray, &r)) {
        const float d = Point3DLength(r.Point - ray.Start);
        if (bestDistance > d) {
          bestDistance = d;
          best = r;
        }
      }
    }
    benchmark::DoNotOptimize(best);
  }
  AState.SetItemsProcessed(AState.iterations());
}
BENCHMARK(BM_BruteForceRaycast);

void BM_OctreeBuild(benchmark::State& AState) {
  const TScene& scene = Scene();
  for (auto _ : AState) {
    TBVHGeometry g;
    // Each iteration copies the triangles into a fresh geometry, so the copy is timed along with
    // the build.
    g.Triangles = scene.Geometry.Triangles;
    g.NumTriangles = kTriangles;
    AccelerateBVHGeometry(&g);
    benchmark::DoNotOptimize(g.Accelerator.get());
  }
}
BENCHMARK(BM_OctreeBuild)->Unit(benchmark::kMillisecond);

}  // namespace
