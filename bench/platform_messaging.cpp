// The message manager's unsubscribe: every material source subscribes to the context reset
// and unsubscribes when freed, so freeing many sources must not cost more per source the more
// there are. N listeners of one class are subscribed, then all unsubscribed in random order;
// the "per_unsubscribe" counter is the time of one unsubscribe.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fmx/Messaging.h"

using namespace fmx;

namespace {

// range(0) listeners; range(1) 1 unsubscribes by class and id (as the material sources
// do), 0 by id alone.
void BM_UnsubscribeRandomOrder(benchmark::State& AState) {
  const int count = static_cast<int>(AState.range(0));
  const bool byClass = AState.range(1) != 0;
  std::mt19937 random(12345);
  for (auto _ : AState) {
    AState.PauseTiming();
    TMessageManager manager;
    std::vector<int> ids;
    ids.reserve(count);
    for (int i = 0; i < count; ++i)
      ids.push_back(manager.SubscribeToMessage<TContextResetMessage>([](rtl::TObject*, TMessageBase*) {}));
    std::shuffle(ids.begin(), ids.end(), random);
    AState.ResumeTiming();
    for (int id : ids) {
      if (byClass)
        manager.Unsubscribe(TContextResetMessage::StaticClass(), id);
      else
        manager.Unsubscribe(id);
    }
    AState.PauseTiming();
    if (manager.SubscriptionCount(TContextResetMessage::StaticClass()) != 0) AState.SkipWithError("listeners left");
    AState.ResumeTiming();
  }
  AState.counters["per_unsubscribe"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnsubscribeRandomOrder)
    ->ArgNames({"listeners", "by_class"})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
