// A 100,000-triangle mesh definition: building it from raw vertex and index arrays, its
// smooth normals by each method, and ray casts through its octree against the plain test
// of every triangle, so that model loaders can see what these steps cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Norvale.DefTypes.h"

using namespace Norvale;
using fmx::TPoint3D;

namespace {

// A height field of 250 x 200 quads: 100,000 triangles over 50,451 shared vertices.
constexpr int kColumns = 250;
constexpr int kRows = 200;
constexpr int kRays = 256;

// The vertex grid is (kColumns + 1) x (kRows + 1) = 251 x 201 = 50,451 vertices, and the index
// array holds two triangles per quad.
struct TArrays {
  std::vector<TVertexData> Vertices;
  std::vector<Cardinal> Indices;

  TArrays() {
    for (int r = 0; r <= kRows; ++r)
      for (int c = 0; c <= kColumns; ++c) {
        TVertexData v;
        const float x = c * 0.1f, y = r * 0.1f;
        // Grid points are 0.1 apart, so the field spans 25 by 20 units, with its height given by
        // sin(x) * cos(y).
        v.Position = {x, y, std::sin(x) * std::cos(y)};
        v.TexCoords = {{float(c) / kColumns, float(r) / kRows}};
        Vertices.push_back(v);
      }
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c) {
        // For r = 0, c = 0: i0 = 0, i1 = 1, i2 = 251 and i3 = 252, which gives the triangles (0,
        // 1, 251) and (1, 252, 251).
        const Cardinal i0 = Cardinal(r * (kColumns + 1) + c), i1 = i0 + 1, i2 = i0 + kColumns + 1, i3 = i2 + 1;
        Indices.insert(Indices.end(), {i0, i1, i2, i1, i3, i2});
      }
  }
};

const TArrays& Arrays() {
  // Built once, on the first call; every later mesh copies from these arrays.
  static const TArrays arrays;
  return arrays;
}

rtl::TOwned<TMeshDef> BuildMesh() {
  rtl::TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  const TArrays& a = Arrays();
  mesh->AddVertices(a.Vertices, 0, static_cast<Integer>(a.Vertices.size()));
  mesh->AddIndices(a.Indices, 0, static_cast<Integer>(a.Indices.size()), 0);
  return mesh;
}

void BM_BuildFromArrays(benchmark::State& AState) {
  // Builds the shared arrays before timing starts, so their one-time cost does not land in the
  // first iteration.
  Arrays();
  for (auto _ : AState) {
    rtl::TOwned<TMeshDef> mesh = BuildMesh();
    benchmark::DoNotOptimize(mesh->IndexSource()->Length());
  }
  // One item is one triangle: 200 * 250 * 2 = 100,000 per iteration.
  AState.SetItemsProcessed(AState.iterations() * kRows * kColumns * 2);
}
BENCHMARK(BM_BuildFromArrays)->Unit(benchmark::kMillisecond);

void BM_SmoothNormals(benchmark::State& AState) {
  rtl::TOwned<TMeshDef> mesh = BuildMesh();
  // DenseRange(0, 2) runs this benchmark once with each of the three normal methods.
  const auto method = static_cast<TMeshDefCalculateNormalMethod>(AState.range(0));
  // The same mesh is reused, so every iteration computes its normals again over the whole mesh.
  for (auto _ : AState) mesh->CalcSmoothNormals(method, 0.001f, false);
  AState.SetLabel(method == TMeshDefCalculateNormalMethod::cnmDefault   ? "welded positions"
                  : method == TMeshDefCalculateNormalMethod::cnmFastest ? "shared indices"
                                                                        : "one per direction");
  AState.SetItemsProcessed(AState.iterations() * kRows * kColumns * 2);
}
BENCHMARK(BM_SmoothNormals)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_AcquireOctree(benchmark::State& AState) {
  rtl::TOwned<TMeshDef> mesh = BuildMesh();
  for (auto _ : AState) {
    // Only the build is timed; the release runs with timing paused, so the next iteration builds a
    // new octree.
    mesh->AcquireBVH();
    AState.PauseTiming();
    mesh->ReleaseBVH();
    AState.ResumeTiming();
  }
}
BENCHMARK(BM_AcquireOctree)->Unit(benchmark::kMillisecond);

std::vector<std::pair<TPoint3D, TPoint3D>> Rays() {
  // A fixed seed gives every run and both variants the same 256 rays.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> x(0, kColumns * 0.1f), y(0, kRows * 0.1f);
  std::vector<std::pair<TPoint3D, TPoint3D>> rays;
  for (int i = 0; i < kRays; ++i) {
    // From below, against the faces' normals (the ray test is one-sided).
    const TPoint3D from{x(gen), y(gen), -10};
    const TPoint3D to{x(gen), y(gen), 0};
    // The direction is left unnormalised: it runs from z = -10 up to the target on z = 0, so its
    // length is at least 10.
    rays.emplace_back(from, to - from);
  }
  return rays;
}

// Range 1: through the octree; 0: every triangle tested.
void BM_RayCast(benchmark::State& AState) {
  rtl::TOwned<TMeshDef> mesh = BuildMesh();
  // With range 1 the octree is built before the loop, so its build time is not part of the ray
  // timings.
  if (AState.range(0)) mesh->AcquireBVH();
  const auto rays = Rays();
  const fmx::TMatrix3D identity = fmx::TMatrix3D::Identity();
  std::size_t next = 0;
  int hits = 0;
  for (auto _ : AState) {
    // Iterations cycle through the rays: iteration 300 uses ray 300 % 256 = 44.
    const auto& [from, dir] = rays[next++ % rays.size()];
    TPoint3D point, normal;
    // Each hit adds 1, and the hits counter reports the total over all iterations.
    hits += mesh->RayCastIntersect(from, dir, identity, identity, point, normal);
    benchmark::DoNotOptimize(point);
  }
  AState.SetLabel(AState.range(0) ? "octree" : "every triangle");
  AState.counters["hits"] = hits;
}
BENCHMARK(BM_RayCast)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
