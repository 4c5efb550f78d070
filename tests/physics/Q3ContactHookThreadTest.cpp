// Every hook of every world shares one table of events: two worlds stepping on their own
// simulation threads assign, clear and call hooks at once (and the main thread assigns hooks
// of one of them, holding its monitor), each hook calling only its own event. Under
// ThreadSanitizer this reports nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Q3WorldSupport.h"
#include "threads/ThreadTestSupport.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

constexpr int kWaitMs = 20000;

// A pile on a ground: pairs exist (and touch) from the first steps on.
void Populate(TWorld& AWorld) {
  TQ3Body* g = AWorld.Body({0, 1, 0}, eStaticBody);
  TWorld::Box(g, {20, 1, 20});
  for (int i = 0; i < 6; ++i) TWorld::Box(AWorld.Body({0.3f * float(i % 2), -1.05f * float(i), 0}), {1, 1, 1});
}

// Every pair's hooks are given events that count the calls from their own world (and from
// any other), or cleared.
struct THookedWorld {
  TWorld World;
  std::atomic<int> Steps{0};
  std::atomic<int> OwnCalls{0};
  std::atomic<int> ForeignCalls{0};
  int Tag = 0;

  void Hook(TQ3ContactManager* AManager, bool AAssign) {
    for (PQ3ContactConstraint c = AManager->GetFirstContact(); c; c = c->Next) {
      if (!AAssign) {
        c->OnBeforeSolving = nullptr;
        c->OnAfterContactsDetected = nullptr;
        continue;
      }
      auto count = [this](TQ3ContactManager* M, PQ3ContactConstraint) {
        if (M == World.Scene()->GetContactManager())
          ++OwnCalls;
        else
          ++ForeignCalls;
      };
      c->OnBeforeSolving = count;
      c->OnAfterContactsDetected = count;
    }
  }
};

TEST(Q3SimulationThreadTest, HooksOfTwoWorldsSteppingOnTheirThreadsShareTheirTable) {
  nvtest::TWatchdog watchdog("HooksOfTwoWorldsSteppingOnTheirThreadsShareTheirTable", 120);
  std::vector<std::unique_ptr<THookedWorld>> worlds;
  for (int k = 0; k < 2; ++k) {
    worlds.push_back(std::make_unique<THookedWorld>());
    THookedWorld& w = *worlds.back();
    w.Tag = k + 1;
    Populate(w.World);
    TQ3Scene* s = w.World.Scene();
    // Steps 0, 1, 2 of every three: assign, keep, clear (numbers are freed and taken again
    // by the other world's hooks).
    s->OnEndStep = [&w, s](rtl::TObject*) {
      const int step = w.Steps.fetch_add(1);
      if (step % 3 != 1) w.Hook(s->GetContactManager(), step % 3 == 0);
    };
    auto* t = rtl::Create<TQ3SimulationThread>(s);
    t->SetInterval(0);
    s->SetThread(t);
  }
  for (auto& w : worlds) w->World.Scene()->SetActive(true);
  // The main thread hooks the first world's pairs too, as gameplay does, holding its monitor.
  TQ3Scene* first = worlds[0]->World.Scene();
  for (int i = 0; i < 40; ++i) {
    {
      rtl::TMonitorLock lock(first);
      worlds[0]->Hook(first->GetContactManager(), i % 2 == 0);
    }
    const int target = worlds[0]->Steps.load() + 1;
    ASSERT_TRUE(nvtest::WaitReal([&] { return worlds[0]->Steps.load() >= target; }, kWaitMs));
  }
  ASSERT_TRUE(nvtest::WaitReal([&] { return worlds[1]->Steps.load() >= 40; }, kWaitMs));
  for (auto& w : worlds) {
    w->World.Scene()->SetActive(false);
    w->World.Scene()->SetThread(nullptr);
  }
  for (auto& w : worlds) {
    SCOPED_TRACE(w->Tag);
    EXPECT_GT(w->OwnCalls.load(), 0);
    EXPECT_EQ(w->ForeignCalls.load(), 0);
    w->Hook(w->World.Scene()->GetContactManager(), false);
  }
}

}  // namespace
