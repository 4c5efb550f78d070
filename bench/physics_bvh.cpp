// Ray casts against a 5,000-triangle mesh: through the octree BVH and by testing every
// triangle, with the mesh placed by a position and a rotation as a collider places it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Norvale.Physics.Q3.Geometry.h"

using namespace Norvale;

namespace {

// A 50 x 50 height field: 5,000 triangles over [-25, 25]².
TQ3Mesh MakeTerrain() {
  constexpr int kCells = 50;
  auto h = [](float x, float z) { return std::sin(x * 0.4f) * std::cos(z * 0.3f) * 2; };
  std::vector<TPoint3D> v;
  for (int i = 0; i < kCells; ++i)
    for (int j = 0; j < kCells; ++j) {
      const float x0 = -25.0f + i, z0 = -25.0f + j, x1 = x0 + 1, z1 = z0 + 1;
      const TPoint3D a{x0, h(x0, z0), z0}, b{x1, h(x1, z0), z0}, c{x1, h(x1, z1), z1}, d{x0, h(x0, z1), z1};
      v.insert(v.end(), {a, b, c, a, c, d});
    }
  auto data = rtl::CreateOwned<TMeshData>();
  data->VertexBuffer()->SetLength(int(v.size()));
  data->IndexBuffer()->SetLength(int(v.size()));
  for (int i = 0; i < int(v.size()); ++i) {
    data->VertexBuffer()->SetVertices(i, v[i]);
    data->IndexBuffer()->SetIndices(i, i);
  }
  TQ3Mesh mesh = TQ3Mesh::Create(data.get(), TMatrix3D::Identity());
  AccelerateQ3Mesh(mesh);
  return mesh;
}

std::vector<TQ3RaycastData> MakeRays() {
  std::mt19937 rnd(5);
  std::uniform_real_distribution<float> across(-24, 24), height(5, 20);
  std::vector<TQ3RaycastData> rays(1024);
  for (TQ3RaycastData& r : rays) {
    // From the side the faces look at (+y, below the ground as y points down) to a point on it.
    const TPoint3D from{across(rnd), height(rnd), across(rnd)}, to{across(rnd), 0, across(rnd)};
    r.Set(from, VecNormalize(to - from), 100);
  }
  return rays;
}

struct TScene {
  TQ3Mesh Mesh = MakeTerrain();
  std::vector<TQ3RaycastData> Rays = MakeRays();
  TPoint3D Position{0.5f, 0, -0.5f};
  TQ3Mat3 Rotation;
  TScene() { Rotation.Set(VecMake(0, 1, 0), 0.2f); }
};

void BM_BVHRaycast(benchmark::State& state) {
  TScene s;
  long hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    TQ3RaycastResult r;
    hits += s.Mesh.Raycast(s.Position, s.Rotation, s.Rays[i++ & 1023], r) >= 0;
  }
  state.counters["hit rate"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_BVHRaycast);

void BM_BruteForceRaycast(benchmark::State& state) {
  TScene s;
  long hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    const TQ3RaycastData& ray = s.Rays[i++ & 1023];
    TQ3RaycastResult best;
    for (const TQ3Triangle& t : s.Mesh.Triangles) {
      TQ3RaycastResult r;
      if (t.Transform(s.Position, s.Rotation).Raycast(ray, &r) && (!best.Hit || r.T < best.T)) best = r;
    }
    hits += best.Hit;
  }
  state.counters["hit rate"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_BruteForceRaycast);

void BM_BVHBuild(benchmark::State& state) {
  TQ3Mesh mesh = MakeTerrain();
  for (auto _ : state) {
    FreeQ3MeshAccelerator(mesh);
    AccelerateQ3Mesh(mesh);
  }
}
BENCHMARK(BM_BVHBuild)->Unit(benchmark::kMillisecond);

}  // namespace
