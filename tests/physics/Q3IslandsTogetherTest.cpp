// Small islands solved together: their constraints share no moving body, so one solver run
// takes them side by side, and every body must end up as if the islands were solved in turn.
// Each world here steps beside a copy that solves every island alone, and both must reach the
// same bits (bodies, awake flags, sleep times, pairs, manifolds), while the first does solve
// islands together.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

// The world that solves islands together, and its copy that solves every island alone.
class TSideBySide : public q3test::TSideBySide<TQ3Island::SolveTogether> {
 public:
  TWorld& Together = On;
  TWorld& Alone = Off;
  // Returns how many islands the first world solved together in the step.
  size_t Step(rtl::TFakeClockScope& AClock) {
    const size_t before = TQ3Island::PartsSolved;
    q3test::TSideBySide<TQ3Island::SolveTogether>::Step(AClock);
    return TQ3Island::PartsSolved - before;
  }
};

TQ3Body* UnitBox(TWorld& W, const TPoint3D& APos) {
  TQ3Body* box = W.Body(APos);
  TWorld::Box(box, {1, 1, 1});
  return box;
}

// A spring from A to B: A's joint, which moves B too.
void Spring(TQ3Body* A, TQ3Body* B, float AStiffness, float ARestLength) {
  TQ3Joint spring = TQ3Joint::Create(TQ3JointType::StiffSpring, A, B, {0, 0, 0}, {0, 1, 0});
  spring.Stiffness = AStiffness;
  spring.RestLength = ARestLength;
  A->AddJoint(spring);
}

// A box hung by a ball joint from a static pivot 1.5 to its side: an island with a joint.
void Pendulum(TWorld& W, const TPoint3D& APivot) {
  TQ3Body* pivot = W.Body(APivot, eStaticBody);
  TWorld::Sphere(pivot, 0.1f);
  TQ3Body* bob = UnitBox(W, {APivot.X + 1.5f, APivot.Y, APivot.Z});
  bob->AddJoint(TQ3Joint::Create(TQ3JointType::BallAndSocket, bob, pivot, {0, 0, 0}, {0, 1, 0}));
}

// Gravity pulls along +y: a unit box rests on the ground at y = 0.
TQ3Body* Ground(TWorld& W) {
  TQ3Body* ground = W.Body({0, 1, 0}, eStaticBody);
  TWorld::Box(ground, {60, 1, 60});
  return ground;
}

// Boxes each on its own on a static ground, dropped from heights a little apart so that their
// islands come to rest and sleep on different steps, one thrown so that it slides on after
// the others sleep (each island put to sleep stops the ground it shares with the others), and
// a stack of three that is one island.
void Scattered(TWorld& W) {
  for (int i = 0; i < 24; ++i) {
    TQ3Body* box = W.Body({3.0f * float(i % 6) - 7.5f, -0.05f - 0.07f * float(i % 5), 3.0f * float(i / 6) - 4.5f});
    TWorld::Box(box, {1, 1, 1});
    if (i % 7 == 3) box->SetAngularVelocity({0.3f, 0, 0.2f});
    if (i == 10) box->SetLinearVelocity({2.5f, 0, 0.5f});
  }
  for (int k = 0; k < 3; ++k) TWorld::Box(W.Body({12, -1.05f * float(k), 12}), {1, 1, 1});
}

struct TScene {
  const char* Name;
  std::function<void(TWorld&)> Build;
  int Steps;
  bool Sleep;
  Integer SplitAt;  // islands from this many constraints share their passes with the workers
  bool WalkOnWorkers = false;  // SplitAt only in steps whose walk went to the workers (it does)
};

// A body the test pushes every step (marked by its user data), so that its island stays awake.
void Pushed(TQ3Body* ABody) {
  static int mark;
  ABody->SetUserData(&mark);
}
void PushMarked(TWorld& W) {
  for (TQ3Body* b = W.Scene()->FirstBody(); b; b = b->GetNextBody())
    if (b->UserData()) b->SetLinearVelocity({0.6f, 0, 0});
}

// A cube of 27 boxes at x, kept awake: one island (neighbours overlap by a little, well within
// the slop, so that they touch sideways too).
void Cube(TWorld& W, float AX) {
  for (int i = 0; i < 27; ++i) {
    TQ3Body* box = W.Body({0.99f * float(i % 3) + AX, -0.99f * float(i / 9), 0.99f * float(i / 3 % 3)});
    TWorld::Box(box, {1, 1, 1});
    if (i == 0) Pushed(box);
  }
}

// The cube found after the scattered boxes.
void CubeAndScattered(TWorld& W) {
  Ground(W);
  Cube(W, -20);
  Scattered(W);
}

TEST(Q3IslandsTogetherTest, IslandsSolvedTogetherStepToTheBitsOfIslandsSolvedInTurn) {
  const TScene scenes[] = {
      {"scattered boxes coming to rest and sleeping", [](TWorld& W) {
         Ground(W);
         Scattered(W);
       }, 120, true,
       TQ3Island::MinSplitConstraints},
      {"the same without sleep", [](TWorld& W) {
         Ground(W);
         Scattered(W);
       }, 60, false,
       TQ3Island::MinSplitConstraints},
      {"an island with a joint among them",
       [](TWorld& W) {
         Ground(W);
         Scattered(W);
         Pendulum(W, {4, -3, 4});
         for (int i = 0; i < 6; ++i) TWorld::Box(W.Body({-12, -0.1f, 3.0f * float(i) - 9}), {1, 1, 1});
       },
       120, true, TQ3Island::MinSplitConstraints},
      {"two islands joined by a spring, found after them and kept awake (a joint moves its other body)",
       [](TWorld& W) {
         Ground(W);
         TQ3Body* a = UnitBox(W, {-20, -0.05f, 0});
         TQ3Body* b = UnitBox(W, {-17, -0.05f, 0});
         Spring(a, b, 20, 2);
         Pushed(b);
         Scattered(W);
       },
       120, true, TQ3Island::MinSplitConstraints},
      {"an island that falls asleep right before one that cannot join, kept awake",
       [](TWorld& W) {
         Ground(W);
         TQ3Body* pivot = W.Body({-6, -3, 0}, eStaticBody);
         TWorld::Sphere(pivot, 0.1f);
         TQ3Body* tethered = UnitBox(W, {-4, 0, 0});
         Spring(tethered, pivot, 5, 3);
         Pushed(tethered);
         UnitBox(W, {4, 0, 0});
       },
       60, true, TQ3Island::MinSplitConstraints},
      {"a large island on the workers found after them, kept awake",
       CubeAndScattered,
       90, true, 12},
      {"a large island on the workers after a walk on them, found after them, kept awake",
       CubeAndScattered,
       90, true, 12, true},
      {"a static body with a velocity under them",
       [](TWorld& W) {
         // Slow enough for the boxes it drags to sleep: the first island to sleep stops it.
         Ground(W)->SetRawLinearVelocity({0.05f, 0, 0});
         Scattered(W);
       },
       120, true, TQ3Island::MinSplitConstraints},
  };
  for (const TScene& scene : scenes) {
    SCOPED_TRACE(scene.Name);
    rtl::TFakeClockScope clock;
    std::optional<q3test::TIslandSplitScope> split;
    std::optional<q3test::TWorkerSizeScope<Integer, TQ3Island::MinBusySplitConstraints>> busySplit;
    std::optional<q3test::TWorkerPairsScope> walkOnWorkers;
    if (scene.WalkOnWorkers) {
      busySplit.emplace(scene.SplitAt);
      walkOnWorkers.emplace(0);
    } else {
      split.emplace(scene.SplitAt);
    }
    TSideBySide worlds;
    for (TWorld* w : worlds.Worlds) {
      scene.Build(*w);
      w->Scene()->SetAllowSleep(scene.Sleep);
      w->Scene()->SetActive(true);
      w->Scene()->Step();
    }
    size_t together = 0;
    for (int s = 0; s < scene.Steps; ++s) {
      for (TWorld* w : worlds.Worlds) PushMarked(*w);
      together += worlds.Step(clock);
      ASSERT_TRUE(worlds.Same()) << "step " << s;
    }
    EXPECT_GT(together, 0u) << "islands were solved together";
    if (!scene.Sleep) continue;
    int asleep = 0;
    for (TQ3Body* b = worlds.Together.Scene()->FirstBody(); b; b = b->GetNextBody())
      asleep += b->HasFlag(eDynamic) && !b->IsAwake();
    EXPECT_GT(asleep, 0) << "islands came to sleep";
  }
}

// While a large island is solved on the stepping thread, a worker finds and solves the islands
// after it (the list runs newest first), stopping at one to be solved alone; the stepping
// thread takes that one up once its own is solved. Beside the pair search a worker clears the
// forces. Each world here steps beside one whose stepping thread does all of it in turn: both
// reach the same bits, and no force is left.
TEST(Q3IslandsTogetherTest, WorkBesideALargeIslandStepsToTheBitsOfWorkInTurn) {
  struct TCase {
    const char* Name;
    std::function<void(TWorld&)> Build;
  };
  const TCase cases[] = {
      {"small islands after a large one", [](TWorld& W) {
         Ground(W);
         Scattered(W);
         Cube(W, -20);
       }},
      {"a second large island among them, with small ones after it",
       [](TWorld& W) {
         Ground(W);
         for (int i = 0; i < 6; ++i) UnitBox(W, {3.0f * float(i) - 9, -0.1f * float(i % 2), 20});
         Cube(W, -20);
         Scattered(W);
         Cube(W, 25);
       }},
      {"an island with a joint among them",
       [](TWorld& W) {
         Ground(W);
         Scattered(W);
         Pendulum(W, {4, -3, 12});
         UnitBox(W, {-12, -0.1f, -9});
         Cube(W, -20);
       }},
  };
  // The walk goes to the workers, which keeps them busy through the step.
  const q3test::TWorkerPairsScope walkOnWorkers(0);
  const q3test::TWorkerSizeScope<Integer, TQ3Island::MinBusySplitConstraints> split(12);
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.Name);
    rtl::TFakeClockScope clock;
    q3test::TSideBySide<TQ3Scene::WorkBeside> worlds;
    for (TWorld* w : worlds.Worlds) {
      row.Build(*w);
      w->Scene()->SetAllowSleep(false);
      w->Scene()->SetActive(true);
      w->Scene()->Step();
    }
    const size_t before = TQ3Scene::SearchesBeside;
    for (int s = 0; s < 60; ++s) {
      for (TWorld* w : worlds.Worlds) PushMarked(*w);
      worlds.Step(clock);
      ASSERT_TRUE(worlds.Same()) << "step " << s;
      static constexpr TPoint3D kZero{0, 0, 0};
      for (TQ3Body* b = worlds.On.Scene()->FirstBody(); b; b = b->GetNextBody())
        ASSERT_TRUE(q3test::SameBits(b->Force(), kZero) && q3test::SameBits(b->Torque(), kZero)) << "step " << s;
    }
    if (worlds.On.Scene()->Workers()->WorkerCount() > 0) {
      EXPECT_GT(TQ3Scene::SearchesBeside - before, 40u);
    }
  }
}

// A wake-up or sleep event is user code, which would see the islands found and put to sleep in
// another order: while a body anywhere has one, every island is solved alone.
TEST(Q3IslandsTogetherTest, NoIslandsAreSolvedTogetherWhileABodyHasAWakeOrSleepEvent) {
  rtl::TFakeClockScope clock;
  TSideBySide worlds;
  std::vector<int> slept[2];
  for (int k = 0; k < 2; ++k) {
    TWorld& w = *worlds.Worlds[k];
    Ground(w);
    Scattered(w);
    int i = 0;
    for (TQ3Body* b = w.Scene()->FirstBody(); b; b = b->GetNextBody(), ++i)
      if (b->HasFlag(eDynamic)) b->OnSleep = [&list = slept[k], i](rtl::TObject*) { list.push_back(i); };
    w.Scene()->SetAllowSleep(true);
    w.Scene()->SetActive(true);
    w.Scene()->Step();
  }
  ASSERT_GT(TQ3SleepEvents::AssignedCount(), 0u);
  for (int s = 0; s < 90; ++s) {
    EXPECT_EQ(worlds.Step(clock), 0u) << "step " << s;
    ASSERT_TRUE(worlds.Same()) << "step " << s;
  }
  EXPECT_FALSE(slept[0].empty());
  EXPECT_EQ(slept[0], slept[1]);
  // Without the events, islands are solved together again.
  for (TWorld* w : worlds.Worlds)
    for (TQ3Body* b = w->Scene()->FirstBody(); b; b = b->GetNextBody()) b->OnSleep = nullptr;
  for (TWorld* w : worlds.Worlds)
    for (TQ3Body* b = w->Scene()->FirstBody(); b; b = b->GetNextBody())
      if (b->HasFlag(eDynamic)) b->SetLinearVelocity({0, -2, 0});
  EXPECT_GT(worlds.Step(clock), 0u);
  EXPECT_TRUE(worlds.Same());
}

}  // namespace
