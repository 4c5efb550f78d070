// The narrow phase on the world's worker threads: a pile steps to the very same bits with the
// workers and without them, every pair's contacts and impulses included; a world whose walk
// could run user code (a listener, a hook, a wake-up event) never hands its pairs to the
// workers; a world is torn down cleanly with its workers started; the pool's For covers every
// index once. A large island's passes over its bodies and contacts on the workers: the same
// bits again, with joints, with hooks that count more contacts than a manifold has slots or
// take a touching pair's manifold away; a smaller island's passes on the workers in the steps
// whose walk went to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.Workers.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace {

using namespace Norvale;
using q3test::SameBodies;
using q3test::SameContacts;
using q3test::StepOnce;
using q3test::TFoundPairsScope;
using q3test::TIslandSplitScope;
using q3test::TWorld;
using q3test::TWorkerPairsScope;

using TMakeBox = TQ3BoxCollider* (*)(TQ3Body* ABody, const TPoint3D& ASize);

// A pile of unit boxes 1.5 apart in layers above a static ground, as the benchmark drops it:
// their fat boxes overlap their neighbours' from the first step, so the walk has many pairs.
TQ3Body* BuildPile(TWorld& W, int ACount, TMakeBox AMakeBox = nullptr) {
  const int side = int(std::ceil(std::sqrt(ACount / 8.0)));
  TQ3Body* ground = W.Body({0, 1, 0}, eStaticBody);
  TWorld::Box(ground, {3.0f * side + 10, 1, 3.0f * side + 10})->SetFriction(0.4f);
  for (int i = 0; i < ACount; ++i) {
    const int layer = i / (side * side), cell = i % (side * side);
    TQ3Body* b = W.Body(
        {1.5f * float(cell % side - side / 2), -1.5f * float(layer) - 1, 1.5f * float(cell / side - side / 2)});
    (AMakeBox ? AMakeBox(b, {1, 1, 1}) : TWorld::Box(b, {1, 1, 1}))->SetFriction(0.4f);
  }
  return ground;
}

bool HasWorkers(TWorld& W) { return W.Scene()->Workers()->WorkerCount() > 0; }

// The same pile in both worlds, the second without workers, both active after their first step.
void StartPiles(TWorld& AWith, TWorld& AWithout, int ACount) {
  BuildPile(AWith, ACount);
  BuildPile(AWithout, ACount);
  AWithout.Scene()->Workers()->SetEnabled(false);
  for (TWorld* w : {&AWith, &AWithout}) {
    w->Scene()->SetActive(true);
    w->Scene()->Step();  // the first step measures 0 s
  }
}

// Every pass that may go to the workers does: the walk, the island's passes, (from 512
// bodies) the bodies' proxies, the pair searches' queries and look-ups.
TEST(Q3NarrowPhaseWorkersTest, PileStepsToTheSameBitsWithAndWithoutWorkers) {
  const TWorkerPairsScope workerPairs;
  const TIslandSplitScope islandSplit;
  const TFoundPairsScope foundPairs;
  const q3test::TWorkerSizeScope<Integer, TQ3BroadPhase::MinQueriedMoves> queriedMoves(2);
  // Room for fewer pairs than four moves find now and then: those are queried again.
  const q3test::TWorkerSizeScope<std::uint32_t, TQ3BroadPhase::QueryRoom> queryRoom(150);
  rtl::TFakeClockScope clock;
  TWorld with, without;
  StartPiles(with, without, 1100);
  int busySteps = 0;
  with.Scene()->OnBeginStep = [&](rtl::TObject*) { busySteps += with.Scene()->Workers()->Busy() ? 1 : 0; };
  // Busy steps let the workers sleep through what is left after their last pass.
  int restingAtEnd = 0;
  with.Scene()->OnEndStep = [&](rtl::TObject*) {
    const TQ3Workers& workers = *with.Scene()->Workers();
    restingAtEnd += workers.Busy() && !workers.Spinning() ? 1 : 0;
  };
  for (int i = 0; i < 60; ++i) {
    StepOnce(clock, {&with, &without});
    ASSERT_TRUE(SameBodies(with.Scene(), without.Scene())) << "after step " << i + 1;
    ASSERT_TRUE(SameContacts(with.Scene()->GetContactManager(), without.Scene()->GetContactManager()))
        << "after step " << i + 1;
  }
  EXPECT_EQ(without.Scene()->GetContactManager()->WorkerWalks(), 0);
  EXPECT_EQ(without.Scene()->GetContactManager()->WorkerPairSearches(), 0);
  EXPECT_EQ(without.Scene()->GetContactManager()->GetBroadPhase()->WorkerQueries(), 0);
  // The steps after the first that used them kept the workers busy, to the step's end only.
  EXPECT_FALSE(with.Scene()->Workers()->Busy());
  if (HasWorkers(with)) {
    EXPECT_GT(with.Scene()->GetContactManager()->WorkerWalks(), 50);
    // Boxes landing on each other: the walk took their first contacts from the workers.
    EXPECT_GT(with.Scene()->GetContactManager()->AheadTouches(), 100);
    EXPECT_GT(with.Scene()->GetContactManager()->WorkerPairSearches(), 50);
    EXPECT_GT(with.Scene()->GetContactManager()->GetBroadPhase()->WorkerQueries(), 20);
    EXPECT_GT(busySteps, 50);
    EXPECT_GT(restingAtEnd, 50);
  } else {
    EXPECT_EQ(with.Scene()->GetContactManager()->WorkerWalks(), 0);
    EXPECT_EQ(with.Scene()->GetContactManager()->WorkerPairSearches(), 0);
  }
}

// Two sleeping boxes pressed into each other, and a box that passed just above them moving
// away: the walk's removal of its newer pairs wakes the two, after the workers found their
// older pair asleep. The walk solves that pair then, as it would without the workers.
TEST(Q3NarrowPhaseWorkersTest, APairWokenByARemovalEarlierInTheWalkSolvesAsWithoutWorkers) {
  const TWorkerPairsScope workerPairs(0);
  rtl::TFakeClockScope clock;
  TWorld with, without;
  without.Scene()->Workers()->SetEnabled(false);
  struct TBodies {
    TQ3Body* B;
    TQ3Body* C;
    TQ3Body* Away = nullptr;
  };
  std::vector<TBodies> bodies;
  for (TWorld* w : {&with, &without}) {
    w->Scene()->SetGravity({0, 0, 0});
    TBodies set{w->Body({0, 0, 0}), w->Body({0.8f, 0, 0})};
    TWorld::Box(set.B, {1, 1, 1});
    TWorld::Box(set.C, {1, 1, 1});
    w->Scene()->SetActive(true);
    w->Scene()->Step();  // the pair is made
    set.Away = w->Body({0.4f, 1.6f, 0});
    TWorld::Box(set.Away, {1, 1, 1});
    set.Away->SetLinearVelocity({0, 9, 0});
    bodies.push_back(set);
  }
  StepOnce(clock, {&with, &without});  // its pairs are made (which wakes the two)
  for (const TBodies& set : bodies) {
    set.B->SetToSleep(true);
    set.C->SetToSleep(true);
  }
  ASSERT_EQ(with.Scene()->GetContactManager()->ContactCount(), 3);
  bool woken = false;
  for (int i = 0; i < 30; ++i) {
    const bool asleep = !bodies[0].B->IsAwake() && !bodies[0].C->IsAwake();
    const Integer walks = with.Scene()->GetContactManager()->WorkerWalks();
    StepOnce(clock, {&with, &without});
    ASSERT_TRUE(SameBodies(with.Scene(), without.Scene())) << "after step " << i + 1;
    ASSERT_TRUE(SameContacts(with.Scene()->GetContactManager(), without.Scene()->GetContactManager()))
        << "after step " << i + 1;
    if (asleep && bodies[0].B->IsAwake()) {
      woken = true;
      if (HasWorkers(with)) {
        EXPECT_EQ(with.Scene()->GetContactManager()->WorkerWalks(), walks + 1);
      }
      // Woken in the walk, the pair was solved in it: its contacts push the two apart.
      PQ3ContactConstraint pair = with.Scene()->GetContactManager()->GetFirstContact();
      while (pair && pair->BodyA != bodies[0].B && pair->BodyB != bodies[0].B) pair = pair->Next;
      ASSERT_NE(pair, nullptr);
      EXPECT_TRUE(pair->HasFlag(ckColliding));
    }
  }
  EXPECT_TRUE(woken);
}

class TCountingListener : public TQ3ContactListener {
 public:
  void BeginContact(const PQ3ContactConstraint) override { ++Begins; }
  int Begins = 0;
};

// The ground's first pair: a bottom box rests on the ground for the whole run.
PQ3ContactConstraint GroundPair(TQ3Scene* AScene, TQ3Body* AGround) {
  for (PQ3ContactConstraint c = AScene->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if (c->BodyA == AGround || c->BodyB == AGround) return c;
  return nullptr;
}

TEST(Q3NarrowPhaseWorkersTest, WalksThatCouldRunUserCodeStayOnTheSteppingThread) {
  const TWorkerPairsScope workerPairs;
  struct TCase {
    const char* Name;
    // Called after the first step (pairs exist); true when user code was reached by the end.
    std::function<std::function<bool()>(TWorld& W, TQ3Body* AGround)> Arrange;
    bool UsesWorkers;
  };
  const TCase cases[] = {
      {"nothing that calls back", [](TWorld&, TQ3Body*) { return std::function<bool()>([] { return true; }); }, true},
      {"a contact listener",
       [](TWorld& W, TQ3Body*) {
         auto listener = std::make_shared<TCountingListener>();
         W.Scene()->SetContactListener(listener.get());
         return std::function<bool()>([&W, listener] {
           W.Scene()->SetContactListener(nullptr);
           return listener->Begins > 0;
         });
       },
       false},
      {"a hook on one pair",
       [](TWorld& W, TQ3Body* AGround) {
         auto calls = std::make_shared<int>(0);
         PQ3ContactConstraint c = GroundPair(W.Scene(), AGround);
         EXPECT_NE(c, nullptr);
         if (c) c->OnAfterContactsDetected = [calls](TQ3ContactManager*, PQ3ContactConstraint) { ++*calls; };
         return std::function<bool()>([calls] { return *calls > 0; });
       },
       false},
      {"a sleeping body with a wake-up event",
       [](TWorld& W, TQ3Body*) {
         // Resting on the ground away from the pile, asleep, with its pair to the ground.
         TQ3Body* b = W.Body({18, -0.01f, 18});
         TWorld::Box(b, {1, 1, 1});
         b->OnWakeup = [](rtl::TObject*) {};
         W.Scene()->Step();
         b->SetToSleep(true);
         return std::function<bool()>([b] { return !b->IsAwake() && b->OnWakeup; });
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TQ3Body* ground = BuildPile(w, 1000);
    w.Scene()->SetActive(true);
    w.Scene()->Step();
    StepOnce(clock, {&w});
    const std::function<bool()> reached = c.Arrange(w, ground);
    const Integer before = w.Scene()->GetContactManager()->WorkerWalks();
    for (int i = 0; i < 20; ++i) StepOnce(clock, {&w});
    const Integer walks = w.Scene()->GetContactManager()->WorkerWalks() - before;
    EXPECT_TRUE(reached());
    if (c.UsesWorkers && HasWorkers(w)) {
      EXPECT_GT(walks, 0);
    } else {
      EXPECT_EQ(walks, 0);
    }
  }
}

// A collider class of the application's own, derived from the engine's box: its narrow phase
// is the application's code, which expects the thread that steps the world.
class TThreadNotingBox : public TQ3BoxCollider {
  NV_CLASS(TThreadNotingBox, TQ3BoxCollider)
 public:
  void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) override {
    ++(std::this_thread::get_id() == SteppingThread ? OnSteppingThread : Elsewhere);
    TQ3BoxCollider::SolveCollision(AManifold, AOther);
  }
  static TQ3BoxCollider* Make(TQ3Body* ABody, const TPoint3D& ASize) {
    TQ3BoxColliderDef def;
    def.Set(q3test::Identity(), ASize);
    def.SetDensity(1);
    return ABody->AddCollider<TThreadNotingBox>(&def);
  }
  static inline std::thread::id SteppingThread;
  static inline std::atomic<int> OnSteppingThread{0};
  static inline std::atomic<int> Elsewhere{0};
};
NV_IMPLEMENT_CLASS(TThreadNotingBox, "Norvale.Tests.Physics")

TEST(Q3NarrowPhaseWorkersTest, ColliderClassesOfTheApplicationSolveOnTheSteppingThread) {
  const TWorkerPairsScope workerPairs;
  TThreadNotingBox::SteppingThread = std::this_thread::get_id();
  TThreadNotingBox::OnSteppingThread = 0;
  TThreadNotingBox::Elsewhere = 0;
  rtl::TFakeClockScope clock;
  TWorld w;
  BuildPile(w, 1000, &TThreadNotingBox::Make);
  w.Scene()->SetActive(true);
  w.Scene()->Step();
  for (int i = 0; i < 5; ++i) StepOnce(clock, {&w});
  EXPECT_GT(TThreadNotingBox::OnSteppingThread.load(), 0);
  EXPECT_EQ(TThreadNotingBox::Elsewhere.load(), 0);
  // The engine's own shapes in the same world still go to the workers.
  TWorld plain;
  BuildPile(plain, 1000);
  plain.Scene()->SetActive(true);
  plain.Scene()->Step();
  for (int i = 0; i < 5; ++i) StepOnce(clock, {&plain});
  if (HasWorkers(plain)) {
    EXPECT_GT(plain.Scene()->GetContactManager()->WorkerWalks(), 0);
  }
}

TEST(Q3NarrowPhaseWorkersTest, WorldWithItsWorkersStartedIsTornDownCleanly) {
  const TWorkerPairsScope workerPairs;
  for (int round = 0; round < 3; ++round) {
    rtl::TFakeClockScope clock;
    TWorld w;
    BuildPile(w, 1000);
    w.Scene()->SetActive(true);
    w.Scene()->Step();
    for (int i = 0; i < 3; ++i) StepOnce(clock, {&w});
    if (HasWorkers(w)) {
      EXPECT_GT(w.Scene()->GetContactManager()->WorkerWalks(), 0);
    }
  }
}

// The island's passes alone go to the workers (the walk stays on the stepping thread): each row
// changes one thing about the pile its island is built from.
TEST(Q3IslandWorkersTest, AnIslandSharedWithTheWorkersStepsToTheSameBits) {
  const TWorkerPairsScope walkAlone(size_t(1) << 30);
  const TIslandSplitScope split;
  struct TCase {
    const char* Name;
    std::function<void(TWorld&, TQ3Body* AGround)> Change;  // once the pile has settled
  };
  // The first touching pair of boxes above the ground's layer.
  const auto touchingBoxes = [](TWorld& W, TQ3Body* AGround) -> PQ3ContactConstraint {
    for (PQ3ContactConstraint c = W.Scene()->GetContactManager()->GetFirstContact(); c; c = c->Next)
      if (c->HasFlag(ckColliding) && c->BodyA != AGround && c->BodyB != AGround) return c;
    return nullptr;
  };
  const TCase cases[] = {
      {"a pile", [](TWorld&, TQ3Body*) {}},
      // A spring moves both of its bodies: in the bodies' order, on one thread.
      {"every box sprung to the next",
       [](TWorld& W, TQ3Body* AGround) {
         for (TQ3Body* b = W.Scene()->FirstBody(); b && b->GetNextBody(); b = b->GetNextBody()) {
           if (b == AGround || b->GetNextBody() == AGround) continue;
           PQ3Joint spring = b->AddJoint(TQ3JointType::StiffSpring, b->GetNextBody(), {0, 0, 0}, {0, 1, 0});
           spring->Stiffness = 20;
           spring->RestLength = 1.5f;
           spring->Damping = 0.5f;
         }
       }},
      {"a pair counting more contacts than its manifold has slots",
       [](TWorld& W, TQ3Body* AGround) {
         for (PQ3ContactConstraint c = W.Scene()->GetContactManager()->GetFirstContact(); c; c = c->Next) {
           if (c->BodyA != AGround && c->BodyB != AGround) continue;
           c->OnAfterContactsDetected = [](TQ3ContactManager*, PQ3ContactConstraint C) {
             TQ3Manifold& m = C->Manifold();
             if (m.ContactCount != 0) m.ContactCount = 12;
           };
           return;
         }
       }},
      {"a touching pair whose manifold a hook takes away",
       [touchingBoxes](TWorld& W, TQ3Body* AGround) {
         PQ3ContactConstraint pair = touchingBoxes(W, AGround);
         ASSERT_NE(pair, nullptr);
         pair->OnAfterContactsDetected = [](TQ3ContactManager*, PQ3ContactConstraint C) { C->DropManifold(); };
       }},
  };
  for (const TCase& row : cases) {
    SCOPED_TRACE(row.Name);
    rtl::TFakeClockScope clock;
    TWorld with, without;
    without.Scene()->Workers()->SetEnabled(false);
    TQ3Body* grounds[2] = {BuildPile(with, 600), BuildPile(without, 600)};
    for (TWorld* w : {&with, &without}) {
      w->Scene()->SetActive(true);
      w->Scene()->Step();  // the first step measures 0 s
    }
    for (int i = 0; i < 80; ++i) {
      StepOnce(clock, {&with, &without});
      if (i == 60) {
        row.Change(with, grounds[0]);
        row.Change(without, grounds[1]);
      }
      ASSERT_TRUE(SameBodies(with.Scene(), without.Scene())) << "after step " << i + 1;
      ASSERT_TRUE(SameContacts(with.Scene()->GetContactManager(), without.Scene()->GetContactManager()))
          << "after step " << i + 1;
    }
    EXPECT_EQ(with.Scene()->GetContactManager()->WorkerWalks(), 0);
    EXPECT_EQ(without.Scene()->Workers()->Calls(), 0u);
    if (HasWorkers(with)) {
      EXPECT_GT(with.Scene()->Workers()->Calls(), 40u);
    }
  }
}

// An island below the size that wakes sleeping workers shares its passes in the steps whose walk
// went to the workers (spinning still), and only in those.
TEST(Q3IslandWorkersTest, ASmallerIslandSharesItsPassesOnlyAfterAWalkOnTheWorkers) {
  using TBusySplitScope = q3test::TWorkerSizeScope<Integer, TQ3Island::MinBusySplitConstraints>;
  const TBusySplitScope busySplit(64);
  for (const bool walkOnWorkers : {true, false}) {
    SCOPED_TRACE(walkOnWorkers ? "walk on the workers" : "walk on the stepping thread");
    const TWorkerPairsScope workerPairs(walkOnWorkers ? 0 : SIZE_MAX);
    rtl::TFakeClockScope clock;
    TWorld with, without;
    StartPiles(with, without, 200);
    for (int i = 0; i < 60; ++i) {
      StepOnce(clock, {&with, &without});
      ASSERT_TRUE(SameBodies(with.Scene(), without.Scene())) << "after step " << i + 1;
    }
    ASSERT_GE(TQ3Island::MinSplitConstraints.load(), 1024);  // far above this pile's islands
    const TQ3ContactManager& manager = *with.Scene()->GetContactManager();
    // Calls past the walks' and the pair searches' went to the islands.
    const size_t islandCalls = with.Scene()->Workers()->Calls() - size_t(manager.WorkerWalks()) -
                               size_t(manager.WorkerPairSearches());
    if (!HasWorkers(with)) {
      EXPECT_EQ(with.Scene()->Workers()->Calls(), 0u);
    } else if (walkOnWorkers) {
      EXPECT_GT(manager.WorkerWalks(), 40);
      EXPECT_GT(islandCalls, 40u);
    } else {
      EXPECT_EQ(manager.WorkerWalks(), 0);
      EXPECT_EQ(islandCalls, 0u);
    }
  }
}

TEST(Q3NarrowPhaseWorkersTest, PoolDestroyedRightAfterItsFirstCallJoinsItsWorkers) {
  // The workers have just been started: some may not have reached their first wait, others
  // may still be counted in a call that is over, when the destructor stops them; busy ones
  // are spinning, resting ones (busy) going back to sleep.
  enum class EPool { Sleeping, Busy, Resting };
  for (const EPool pool : {EPool::Sleeping, EPool::Busy, EPool::Resting}) {
    const char* const name = pool == EPool::Sleeping ? "" : pool == EPool::Busy ? ", busy" : ", resting";
    for (int round = 0; round < 50; ++round) {
      std::atomic<size_t> done{0};
      {
        TQ3Workers workers;
        if (pool != EPool::Sleeping) workers.BeginBusy();
        workers.For(4096, 16, [&](size_t ABegin, size_t AEnd, size_t) { done += AEnd - ABegin; });
        if (pool == EPool::Resting) workers.Rest();
      }
      ASSERT_EQ(done.load(), 4096u) << "round " << round << name;
    }
  }
}

TEST(Q3NarrowPhaseWorkersTest, ForCoversEveryIndexOnce) {
  struct TCase {
    size_t Count;
    size_t Chunk;
  };
  const TCase cases[] = {{0, 64}, {1, 64}, {64, 64}, {65, 64}, {1000, 1}, {10000, 64}, {10001, 7}};
  TQ3Workers workers;
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Count << " indices in ranges of " << c.Chunk);
    std::vector<std::atomic<int>> hits(c.Count);
    std::atomic<bool> threadsInRange{true};
    workers.For(c.Count, c.Chunk, [&](size_t ABegin, size_t AEnd, size_t AThread) {
      if (AEnd - ABegin > c.Chunk || AThread >= workers.ThreadCount()) threadsInRange = false;
      for (size_t i = ABegin; i < AEnd; ++i) hits[i].fetch_add(1);
    });
    EXPECT_TRUE(threadsInRange.load());
    size_t once = 0;
    for (const std::atomic<int>& h : hits) once += h.load() == 1 ? 1 : 0;
    EXPECT_EQ(once, c.Count);
  }
}

// A side job runs once, beside the calls the caller makes meanwhile: on a worker when they spin
// (busy), on the caller at Join when there is none (not started yet); in the caller's step
// either way; what it throws comes out of Join, and the pool goes on working.
TEST(Q3NarrowPhaseWorkersTest, ASideJobRunsOnceBesideTheCallersCalls) {
  enum class EPool { Unstarted, Idle, Busy };
  for (const EPool pool : {EPool::Unstarted, EPool::Idle, EPool::Busy}) {
    SCOPED_TRACE(pool == EPool::Unstarted ? "unstarted" : pool == EPool::Idle ? "idle" : "busy");
    TQ3Workers workers;
    const auto cover = [&workers] {
      std::vector<std::atomic<int>> hits(4096);
      workers.For(hits.size(), 16, [&](size_t ABegin, size_t AEnd, size_t) {
        for (size_t i = ABegin; i < AEnd; ++i) hits[i].fetch_add(1);
      });
      return size_t(std::count_if(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; }));
    };
    if (pool != EPool::Unstarted) cover();
    if (pool == EPool::Busy) workers.BeginBusy();
    const int world = 0;
    const TQ3StepScope step(&world, nullptr, nullptr);
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> runs{0};
      std::atomic<bool> inStep{false};
      const bool fails = round % 5 == 4;
      auto job = [&] {
        inStep = TQ3StepScope::Covers(&world);
        runs.fetch_add(1);
        if (fails) throw std::runtime_error("side job failed");
      };
      const size_t before = workers.SideJobsOnWorkers();
      workers.PostInStep(job);
      if (pool == EPool::Busy) {
        EXPECT_EQ(cover(), 4096u) << "round " << round;
        // A spinning worker takes it up within a moment (allowed ten seconds, on a loaded machine).
        for (int wait = 0; wait < 10000 && runs.load() == 0 && workers.WorkerCount() > 0; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fails) {
        EXPECT_THROW(workers.Join(), std::runtime_error) << "round " << round;
      } else {
        EXPECT_NO_THROW(workers.Join()) << "round " << round;
      }
      EXPECT_NO_THROW(workers.Join());  // nothing posted: nothing to wait for
      if (pool != EPool::Unstarted) {
        EXPECT_EQ(cover(), 4096u) << "round " << round;
      }
      EXPECT_EQ(runs.load(), 1) << "round " << round;
      EXPECT_TRUE(inStep.load()) << "round " << round;
      // An idle pool's workers may still spin for a moment after the last call, and take it.
      const size_t onWorkers = workers.SideJobsOnWorkers() - before;
      if (pool == EPool::Unstarted) {
        EXPECT_EQ(onWorkers, 0u) << "round " << round;
      } else if (pool == EPool::Busy && workers.WorkerCount() > 0) {
        EXPECT_EQ(onWorkers, 1u) << "round " << round;
      }
    }
    workers.EndBusy();
  }
}

TEST(Q3NarrowPhaseWorkersTest, ForWorksWithTheThreadsTheSystemLetsItStart) {
  struct TLimit {
    explicit TLimit(int AValue) { TQ3Workers::ThreadStartLimit = AValue; }
    ~TLimit() { TQ3Workers::ThreadStartLimit = -1; }
  };
  for (const int limit : {0, 1, 2}) {
    SCOPED_TRACE(::testing::Message() << "at most " << limit << " threads");
    TLimit scope(limit);
    TQ3Workers workers;
    const size_t planned = workers.WorkerCount();
    for (int call = 0; call < 3; ++call) {
      std::vector<std::atomic<int>> hits(5000);
      EXPECT_NO_THROW(workers.For(hits.size(), 16, [&](size_t ABegin, size_t AEnd, size_t AThread) {
        EXPECT_LT(AThread, workers.ThreadCount());
        for (size_t i = ABegin; i < AEnd; ++i) hits[i].fetch_add(1);
      }));
      size_t once = 0;
      for (const std::atomic<int>& h : hits) once += h.load() == 1 ? 1 : 0;
      EXPECT_EQ(once, hits.size());
    }
    EXPECT_EQ(workers.WorkerCount(), std::min(planned, size_t(limit)));
  }
}

TEST(Q3NarrowPhaseWorkersTest, ForCallsInARowEachCoverTheirOwnIndices) {
  // Workers woken late for one call must not work on the next one's ranges with the old job;
  // busy workers, spinning between calls, enter each call as it opens. The pool goes busy
  // and back to sleeping between the rounds; within a busy round it rests (calls then wake
  // the sleeping workers) and is woken again, and one round ends while it rests.
  TQ3Workers workers;
  for (int call = 0; call < 600; ++call) {
    if (call % 150 == 0) workers.BeginBusy();
    if (call % 150 == 30 || (call % 150 == 80 && call >= 300)) workers.Rest();
    if (call % 150 == 60) workers.Wake();
    if (call % 150 == 100) workers.EndBusy();
    if (call % 150 == 120) workers.Wake();  // not busy: stays asleep
    const int phase = call % 150;
    const bool busy = phase < 100, spinning = busy && !(phase >= 30 && phase < 60) && !(phase >= 80 && call >= 300);
    if (workers.WorkerCount() != 0) {
      ASSERT_EQ(workers.Busy(), busy) << "call " << call;
      ASSERT_EQ(workers.Spinning(), spinning) << "call " << call;
    }
    const size_t count = 200 + size_t(call % 7) * 100;
    std::vector<int> hits(count, 0);
    workers.For(count, 16, [&](size_t ABegin, size_t AEnd, size_t) {
      for (size_t i = ABegin; i < AEnd; ++i) hits[i] += call + 1;
    });
    ASSERT_EQ(std::count(hits.begin(), hits.end(), call + 1), std::ptrdiff_t(count)) << "call " << call;
  }
  EXPECT_FALSE(workers.Busy());
  EXPECT_FALSE(workers.Spinning());
}

TEST(Q3NarrowPhaseWorkersTest, ForThrowsTheExceptionOfARangeAfterEveryRangeRan) {
  TQ3Workers workers;
  std::atomic<size_t> done{0};
  EXPECT_THROW(workers.For(4096, 16,
                           [&](size_t ABegin, size_t AEnd, size_t) {
                             done += AEnd - ABegin;
                             if (ABegin == 1024) throw std::runtime_error("range failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 4096u);
  // The pool goes on working after a failed call.
  done = 0;
  workers.For(4096, 16, [&](size_t ABegin, size_t AEnd, size_t) { done += AEnd - ABegin; });
  EXPECT_EQ(done.load(), 4096u);
}

TEST(Q3NarrowPhaseWorkersTest, WorkersLeaveOneCoreAndNeverExceedSeven) {
  TQ3Workers workers;
  const size_t cores = size_t(std::max(1, rtl::TThread::ProcessorCount()));
  EXPECT_EQ(workers.WorkerCount(), std::min<size_t>(cores - 1, 7));
  EXPECT_EQ(workers.ThreadCount(), workers.WorkerCount() + 1);
}

}  // namespace
