// The step scope: inside a world's step, on the stepping thread only, the world, its contact
// manager and its broad phase count as serialised by the world's monitor.
#include <gtest/gtest.h>

#include <thread>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

TEST(Q3StepScopeTest, CoversTheSteppingWorldOnItsThreadOnly) {
  rtl::TFakeClockScope clock;
  TWorld w, other;
  TQ3Scene* s = w.Scene();
  TQ3Body* b = w.Body({0, 0, 0});
  TWorld::Box(b, {1, 1, 1});
  bool inStep[4] = {false, false, false, true};
  bool otherWorld = true;
  bool elsewhere = true;
  s->OnBeginStep = [&](rtl::TObject*) {
    inStep[0] = TQ3StepScope::Covers(s);
    inStep[1] = TQ3StepScope::Covers(s->GetContactManager());
    inStep[2] = TQ3StepScope::Covers(s->GetContactManager()->GetBroadPhase());
    inStep[3] = TQ3StepScope::Covers(nullptr);
    otherWorld = TQ3StepScope::Covers(other.Scene());
    std::thread([&] { elsewhere = TQ3StepScope::Covers(s); }).join();
    b->SetLinearVelocity({1, 0, 0});  // no lock to take, none held twice
  };
  EXPECT_FALSE(TQ3StepScope::Covers(s));
  s->SetActive(true);
  s->Step();
  EXPECT_TRUE(inStep[0]);
  EXPECT_TRUE(inStep[1]);
  EXPECT_TRUE(inStep[2]);
  EXPECT_FALSE(inStep[3]);
  EXPECT_FALSE(otherWorld);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(TQ3StepScope::Covers(s)) << "the scope ends with the step";
}

TEST(Q3StepScopeTest, ScopesNestAndRestore) {
  int world = 0, manager = 0, broadPhase = 0, inner = 0;
  {
    const TQ3StepScope outer(&world, &manager, &broadPhase);
    {
      const TQ3StepScope nested(&inner, nullptr, nullptr);
      EXPECT_TRUE(TQ3StepScope::Covers(&inner));
      EXPECT_FALSE(TQ3StepScope::Covers(&world));
    }
    EXPECT_TRUE(TQ3StepScope::Covers(&world));
    EXPECT_TRUE(TQ3StepScope::Covers(&broadPhase));
    EXPECT_FALSE(TQ3StepScope::Covers(&inner));
  }
  EXPECT_FALSE(TQ3StepScope::Covers(&world));
}

}  // namespace
