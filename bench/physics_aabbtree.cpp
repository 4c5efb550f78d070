// The broad-phase tree with 10,000 proxies: box queries, segment queries and updates
// (small moves that stay inside the fat margin, and moves that reinsert the leaf).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Norvale.Physics.Q3.DynamicAABBTree.h"

using namespace Norvale;

namespace {

// Every index drawn in the update benchmark lies in 0..kProxies-1, so it is a valid index into
// both Ids and Boxes.
constexpr int kProxies = 10000;

// Hits is never reset, so it sums the hits of every query run against one instance; the box
// benchmark divides that total by the iteration count.
class TCount : public TQ3QueryCallbackObject {
  NV_CLASS(TCount, TQ3QueryCallbackObject)
 public:
  bool TreeCallBack(rtl::Integer) override {
    ++Hits;
    return true;
  }
  long Hits = 0;
};
NV_IMPLEMENT_CLASS(TCount, "Norvale.Bench.Physics")

TQ3AABB RandomBox(std::mt19937& ARnd, float AHalfMax) {
  // Each axis gets a centre in [-100, 100] and a half extent in [0.2, AHalfMax]; with AHalfMax 1.5
  // a box is 0.4 to 3 wide per axis.
  std::uniform_real_distribution<float> pos(-100, 100), half(0.2f, AHalfMax);
  const TPoint3D c{pos(ARnd), pos(ARnd), pos(ARnd)};
  const TPoint3D h{half(ARnd), half(ARnd), half(ARnd)};
  return TQ3AABB::FromMinMax(c - h, c + h);
}

// Ids[k] and Boxes[k] describe the same proxy, and Boxes keeps its original box even after the
// tree is updated.
struct TWorld {
  TQ3DynamicAABBTree Tree;
  std::vector<int> Ids;
  std::vector<TQ3AABB> Boxes;
  explicit TWorld(std::mt19937& ARnd) {
    for (int i = 0; i < kProxies; ++i) {
      Boxes.push_back(RandomBox(ARnd, 1.5f));
      Ids.push_back(Tree.Insert(Boxes.back(), nullptr, nullptr));
    }
  }
};

void BM_AABBTreeBoxQuery(benchmark::State& state) {
  std::mt19937 rnd(1);
  TWorld world(rnd);
  std::vector<TQ3AABB> queries;
  for (int i = 0; i < 1024; ++i) queries.push_back(RandomBox(rnd, 5));
  TCount cb;
  size_t i = 0;
  // Masking with 1023 cycles through the 1024 prepared queries because 1024 is a power of two; for
  // example, i = 1025 picks query 1.
  for (auto _ : state) world.Tree.Query(&cb, queries[i++ & 1023]);
  benchmark::DoNotOptimize(cb.Hits);
  state.counters["hits/query"] = double(cb.Hits) / double(state.iterations());
}
BENCHMARK(BM_AABBTreeBoxQuery);

// The same queries answered by testing every proxy.
void BM_AABBBruteForceBoxQuery(benchmark::State& state) {
  // Seed 1 matches the tree benchmark, so both build the same world and the same queries.
  std::mt19937 rnd(1);
  TWorld world(rnd);
  std::vector<TQ3AABB> queries;
  for (int i = 0; i < 1024; ++i) queries.push_back(RandomBox(rnd, 5));
  long hits = 0;
  size_t i = 0;
  for (auto _ : state) {
    const TQ3AABB& q = queries[i++ & 1023];
    // Tests the fat boxes the tree stores, not Boxes; the bool overlap result adds 0 or 1 to hits.
    for (int id : world.Ids) hits += AABBOverlap(world.Tree.GetFatAABB(id), q);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_AABBBruteForceBoxQuery);

void BM_AABBTreeSegmentQuery(benchmark::State& state) {
  std::mt19937 rnd(2);
  TWorld world(rnd);
  std::uniform_real_distribution<float> pos(-100, 100);
  std::vector<TQ3RaycastData> rays(1024);
  for (TQ3RaycastData& r : rays) {
    const TPoint3D a{pos(rnd), pos(rnd), pos(rnd)}, b{pos(rnd), pos(rnd), pos(rnd)};
    // Each ray starts at a and heads towards b, with 20 passed as its length.
    r.Set(a, VecNormalize(b - a), 20);
  }
  TCount cb;
  size_t i = 0;
  for (auto _ : state) world.Tree.Query(&cb, rays[i++ & 1023]);
  benchmark::DoNotOptimize(cb.Hits);
}
BENCHMARK(BM_AABBTreeSegmentQuery);

// Arg 0: steps of at most 0.2 (inside the margin); 1: jumps of up to 5 (reinsertion).
void BM_AABBTreeUpdate(benchmark::State& state) {
  std::mt19937 rnd(3);
  TWorld world(rnd);
  // Arg 0 gives a reach of 0.2, and any other arg gives 5.
  const float reach = state.range(0) == 0 ? 0.2f : 5.0f;
  std::uniform_real_distribution<float> step(-reach, reach);
  std::uniform_int_distribution<int> pick(0, kProxies - 1);
  long reinserted = 0;
  for (auto _ : state) {
    const int k = pick(rnd);
    const TPoint3D d{step(rnd), step(rnd), step(rnd)};
    // Wander around the original place so the world keeps its density.
    const TQ3AABB moved{world.Boxes[k].Min + d, world.Boxes[k].Max + d};
    reinserted += world.Tree.Update(world.Ids[k], moved);
  }
  // The counter is the fraction of updates whose result counted as a reinsertion.
  state.counters["reinserted"] = double(reinserted) / double(state.iterations());
}
BENCHMARK(BM_AABBTreeUpdate)->Arg(0)->Arg(1);

}  // namespace
