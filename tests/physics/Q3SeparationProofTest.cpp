// Pairs of boxes proven apart: the contact walk passes over such a pair, without reading its
// record, while what its bodies did since the proof cannot have closed the gap the proof found,
// and ends the proof at any change no motion covers. Each world here steps side by side with a
// copy that walks every pair, and both must step to the same bits (bodies, pairs, manifolds and
// contacts), while the world with the proofs does pass over pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

// The world with the proofs, and its copy that walks every pair.
class TSideBySide : public q3test::TSideBySide<TQ3ContactManager::SeparationProofs> {
 public:
  TWorld& Proofs = On;
  TWorld& Plain = Off;
  size_t PassedOver() const { return Proofs.Scene()->GetContactManager()->ProvenApart(); }
};

PQ3ContactConstraint PairOf(TQ3Scene* AScene, const TQ3Body* A, const TQ3Body* B) {
  for (PQ3ContactConstraint c = AScene->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if ((c->BodyA == A && c->BodyB == B) || (c->BodyA == B && c->BodyB == A)) return c;
  return nullptr;
}

bool Touching(TQ3Scene* AScene, const TQ3Body* A, const TQ3Body* B) {
  const PQ3ContactConstraint c = PairOf(AScene, A, B);
  return c && c->HasFlag(ckColliding);
}

// A box moved by hand, a little each step along a line and turned about an axis, towards a
// static box it ends up touching. The proof's margin shrinks as the gap closes, so the last
// proofs before the touch leave only a little room.
struct TApproach {
  const char* Name;
  TPoint3D Size;  // the moved box
  TQ3Transform Local;  // its collider on its body
  TPoint3D Start;
  TPoint3D StepMove;
  TPoint3D Axis;
  float StepTurn;
  TPoint3D StaticSize;
  TQ3Transform StaticPose;
  bool StaticFirst;  // which box is the pair's A (the older one)
};

TEST(Q3SeparationProofTest, ABoxMovedByHandTouchesOnTheSameStepAsWithEveryPairWalked) {
  const TPoint3D up{0, 1, 0};
  const TApproach cases[] = {
      {"face on", {1, 1, 1}, q3test::Identity(), {2.2f, 0, 0}, {-0.004f, 0, 0}, up, 0, {1, 1, 1}, q3test::Identity(),
       true},
      {"face on, the moved box older", {1, 1, 1}, q3test::Identity(), {2.2f, 0, 0}, {-0.004f, 0, 0}, up, 0, {1, 1, 1},
       q3test::Identity(), false},
      {"corner first, turning", {1, 1, 1}, q3test::Identity(), {1.5f, 1.5f, 1.5f}, {-0.003f, -0.003f, -0.003f},
       {1, 2, 3}, 0.002f, {1, 1, 1}, q3test::Turned({0, 0, 0}, {0, 0, 1}, 0.7f), true},
      {"a long bar swinging round onto a box", {6, 0.3f, 0.3f}, q3test::Identity(), {0, 0, 1.6f}, {0, 0, 0},
       {0, 1, 0}, 0.002f, {1, 1, 1}, q3test::At({2.2f, 0, 0}), true},
      {"a collider off its body's centre, the body turning", {1, 1, 1}, q3test::At({1.5f, 0, 0}), {0, 2.3f, 0},
       {0, -0.004f, 0}, {0, 0, 1}, -0.001f, {1, 1, 1}, q3test::Identity(), false},
      {"a turned collider, edge first", {1, 1, 1}, q3test::Turned({0, 0, 0}, {1, 1, 0}, 0.6f), {0, 2.3f, 0.1f},
       {0, -0.004f, 0}, {0, 1, 0}, 0.002f, {4, 1, 4}, q3test::Identity(), true},
      {"a thin plate sliding over another's edge", {3, 0.1f, 3}, q3test::Identity(), {3.6f, 0.3f, 0},
       {-0.005f, -0.0005f, 0}, {1, 0, 0}, 0.0005f, {3, 0.1f, 3}, q3test::Identity(), true},
  };
  size_t passedOver = 0;
  for (const TApproach& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    TSideBySide worlds;
    std::vector<TQ3Body*> moved, fixed;
    for (TWorld* w : worlds.Worlds) {
      const auto addStatic = [&] {
        TQ3Body* b = w->Body(c.StaticPose.Position, eStaticBody);
        b->SetTransform(c.StaticPose.Position, c.StaticPose.Rotation);
        TWorld::Box(b, c.StaticSize);
        fixed.push_back(b);
      };
      if (c.StaticFirst) addStatic();
      TQ3Body* b = w->Body(c.Start);
      b->SetGravityScale(0);
      TWorld::Box(b, c.Size, c.Local);
      moved.push_back(b);
      if (!c.StaticFirst) addStatic();
      w->Scene()->SetAllowSleep(false);
      w->Scene()->SetActive(true);
      w->Scene()->Step();
    }
    int touchedAt = -1;
    for (int i = 1; i <= 400 && touchedAt < 0; ++i) {
      for (TQ3Body* b : moved) b->SetTransform(c.Start + c.StepMove * float(i), c.Axis, c.StepTurn * float(i));
      worlds.Step(clock);
      ASSERT_TRUE(worlds.Same()) << "after step " << i;
      if (Touching(worlds.Proofs.Scene(), moved[0], fixed[0])) touchedAt = i;
    }
    EXPECT_GT(touchedAt, 20);
    EXPECT_TRUE(Touching(worlds.Plain.Scene(), moved[1], fixed[1]));
    passedOver += worlds.PassedOver();
  }
  // (A pair that turns much, or that only an edge axis parts, keeps no proof for long.)
  EXPECT_GT(passedOver, 400u);
}

// A static box, and a box held still 0.7 beside it (in the fat boxes' reach): a pair the
// walk proves apart and then passes over.
struct TRestingPair {
  TQ3Body* Other;
  TQ3Body* Box;
  TQ3BoxCollider* Collider;
};

TRestingPair AddRestingPair(TWorld& W) {
  TQ3Body* other = W.Body({0, 0, 0}, eStaticBody);
  TWorld::Box(other, {1, 1, 1});
  TQ3Body* box = W.Body({1.7f, 0, 0});
  box->SetGravityScale(0);
  return {other, box, TWorld::Box(box, {1, 1, 1})};
}

// A change that is no motion ends the proofs of the body's pairs: the next walk sees it.
struct TChange {
  const char* Name;
  std::function<void(TQ3Body* ABox, TQ3BoxCollider* ACollider)> Change;
  bool PairAfter;  // the pair still exists
  bool TouchingAfter;
};

TEST(Q3SeparationProofTest, AChangeNoMotionCoversEndsTheProof) {
  const TChange cases[] = {
      {"the collider grown into the other box",
       [](TQ3Body*, TQ3BoxCollider* C) { C->SetE({1.4f, 0.5f, 0.5f}); }, true, true},
      {"the collider moved on its body into the other box",
       [](TQ3Body*, TQ3BoxCollider* C) { C->SetLocal(q3test::At({-1, 0, 0})); }, true, true},
      {"the collider placed by the body's setter",
       [](TQ3Body* B, TQ3BoxCollider*) { B->SetTransform(TPoint3D{-1, 0, 0}, q3test::Identity().Rotation); }, true,
       true},
      {"the body moved by hand onto the other box",
       [](TQ3Body* B, TQ3BoxCollider*) { B->SetTransform(TPoint3D{0.9f, 0, 0}); }, true, true},
      {"the body on layers the other is not on", [](TQ3Body* B, TQ3BoxCollider*) { B->SetLayers(2); }, false, false},
      {"the body made static",
       [](TQ3Body* B, TQ3BoxCollider*) {
         B->SetFlags(TQ3BodyStates((B->Flags() & ~Q3State(eDynamic)) | Q3State(eStatic)));
       },
       false, false},
      {"nothing", [](TQ3Body*, TQ3BoxCollider*) {}, true, false},
  };
  for (const TChange& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    TSideBySide worlds;
    std::vector<TRestingPair> pairs;
    for (TWorld* w : worlds.Worlds) {
      pairs.push_back(AddRestingPair(*w));
      w->Scene()->SetAllowSleep(false);
      w->Scene()->SetActive(true);
      w->Scene()->Step();
    }
    for (int i = 0; i < 10; ++i) worlds.Step(clock);
    const size_t before = worlds.PassedOver();
    ASSERT_GT(before, 0u);
    for (const TRestingPair& p : pairs) c.Change(p.Box, p.Collider);
    for (int i = 0; i < 3; ++i) {
      worlds.Step(clock);
      ASSERT_TRUE(worlds.Same()) << "after step " << i + 1;
    }
    EXPECT_EQ(PairOf(worlds.Proofs.Scene(), pairs[0].Box, pairs[0].Other) != nullptr, c.PairAfter);
    EXPECT_EQ(Touching(worlds.Proofs.Scene(), pairs[0].Box, pairs[0].Other), c.TouchingAfter);
  }
}

// A proof ends while its pair sleeps (the walk does not meet the pair then, so it cannot take
// a move by hand from it): a sleeping box moved by hand into its sleeping neighbour, within its
// fat box (so its proxy stays), touches it as soon as the two wake.
TEST(Q3SeparationProofTest, AProofEndsWhileItsPairSleeps) {
  rtl::TFakeClockScope clock;
  TSideBySide worlds;
  std::vector<TQ3Body*> moved, others;
  for (TWorld* w : worlds.Worlds) {
    for (const float x : {0.0f, 1.1f}) {  // 0.1 apart
      TQ3Body* b = w->Body({x, 0, 0});
      b->SetGravityScale(0);
      TWorld::Box(b, {1, 1, 1});
      (x == 0 ? others : moved).push_back(b);
    }
    w->Scene()->SetActive(true);
    w->Scene()->Step();
  }
  const auto step = [&](int ACount) {
    for (int i = 0; i < ACount; ++i) {
      worlds.Step(clock);
      ASSERT_TRUE(worlds.Same());
    }
  };
  step(5);
  ASSERT_GT(worlds.PassedOver(), 0u);
  for (size_t k = 0; k < 2; ++k) {
    moved[k]->SetToSleep(true);
    others[k]->SetToSleep(true);
  }
  step(2);
  const size_t passed = worlds.PassedOver();
  for (TQ3Body* b : moved) {
    b->SetTransform(TPoint3D{0.95f, 0, 0});
    ASSERT_FALSE(b->IsAwake());
  }
  step(2);
  EXPECT_EQ(worlds.PassedOver(), passed);  // the walks did not meet the pair
  for (TQ3Body* b : moved) b->SetToAwake();
  step(1);
  EXPECT_TRUE(Touching(worlds.Proofs.Scene(), moved[0], others[0]));
}

// Runs user code in the middle of a walk: when a pair of the trigger body begins to touch.
class TTriggerListener : public TQ3ContactListener {
 public:
  TTriggerListener(TQ3Body* ATrigger, std::function<void()> AAction)
      : FTrigger(ATrigger), FAction(std::move(AAction)) {}
  void BeginContact(const PQ3ContactConstraint AContact) override {
    if (AContact->BodyA != FTrigger && AContact->BodyB != FTrigger) return;
    ++Calls;
    FAction();
  }
  void EndContact(const PQ3ContactConstraint) override {}
  int Calls = 0;

 private:
  TQ3Body* FTrigger;
  std::function<void()> FAction;
};

// A listener that moves a body in the middle of a walk: the pairs of that body the walk meets
// afterwards are walked (the motion came after the walk took the bodies' motion from them).

TEST(Q3SeparationProofTest, ABodyMovedByAListenerDuringTheWalkTouchesInThatWalk) {
  rtl::TFakeClockScope clock;
  TSideBySide worlds;
  std::vector<TRestingPair> pairs;
  std::vector<std::unique_ptr<TTriggerListener>> listeners;
  for (TWorld* w : worlds.Worlds) {
    pairs.push_back(AddRestingPair(*w));
    // A box falling onto a block far away: their pair is newer, so the walk meets it first.
    TWorld::Box(w->Body({10, 0, 0}, eStaticBody), {1, 1, 1});
    TQ3Body* falling = w->Body({10, -3, 0});
    TWorld::Box(falling, {1, 1, 1});
    TQ3Body* box = pairs.back().Box;
    listeners.push_back(
        std::make_unique<TTriggerListener>(falling, [box] { box->SetTransform(TPoint3D{0.9f, 0, 0}); }));
    w->Scene()->SetContactListener(listeners.back().get());
    w->Scene()->SetAllowSleep(false);
    w->Scene()->SetActive(true);
    w->Scene()->Step();
  }
  int movedAt = -1;
  for (int i = 1; i <= 60 && movedAt < 0; ++i) {
    const size_t passedBefore = worlds.PassedOver();
    worlds.Step(clock);
    ASSERT_TRUE(worlds.Same()) << "after step " << i;
    if (listeners[0]->Calls > 0) {
      movedAt = i;
      // The moved box's pair was proven apart up to this walk.
      EXPECT_GT(passedBefore, 0u);
    }
  }
  ASSERT_GT(movedAt, 0);
  EXPECT_EQ(listeners[1]->Calls, 1);
  EXPECT_TRUE(Touching(worlds.Proofs.Scene(), pairs[0].Box, pairs[0].Other));
  for (TWorld* w : worlds.Worlds) w->Scene()->SetContactListener(nullptr);
}

// A listener that starts a walk of its own inside the walk (when a falling box lands), on the
// step a box proven apart was moved by hand onto its neighbour: neither walk may pass over
// that pair, though the inner one starts after the outer one took the move from the proofs.

TEST(Q3SeparationProofTest, AWalkInsideAWalkPassesOverNoPairWhoseBodyMoved) {
  struct TSet {
    TRestingPair Pair;
    std::unique_ptr<TTriggerListener> Listener;
  };
  const auto build = [](TWorld& W) {
    TSet set{AddRestingPair(W), nullptr};
    TWorld::Box(W.Body({10, 0, 0}, eStaticBody), {1, 1, 1});
    TQ3Body* falling = W.Body({10, -3, 0});
    TWorld::Box(falling, {1, 1, 1});
    TQ3Scene* scene = W.Scene();
    set.Listener =
        std::make_unique<TTriggerListener>(falling, [scene] { scene->GetContactManager()->TestCollisions(); });
    W.Scene()->SetContactListener(set.Listener.get());
    W.Scene()->SetAllowSleep(false);
    W.Scene()->SetActive(true);
    W.Scene()->Step();
    return set;
  };
  // The step on which the falling box lands.
  int landing = -1;
  {
    rtl::TFakeClockScope clock;
    TWorld w;
    TSet set = build(w);
    for (int i = 1; i <= 60 && landing < 0; ++i) {
      clock->Advance(q3test::kWorldStepMilliseconds);
      w.Scene()->Step();
      if (set.Listener->Calls > 0) landing = i;
    }
    w.Scene()->SetContactListener(nullptr);
  }
  ASSERT_GT(landing, 5);
  rtl::TFakeClockScope clock;
  TSideBySide worlds;
  std::vector<TSet> sets;
  for (TWorld* w : worlds.Worlds) sets.push_back(build(*w));
  for (int i = 1; i <= landing; ++i) {
    if (i == landing)
      for (TSet& set : sets) set.Pair.Box->SetTransform(TPoint3D{0.9f, 0, 0});
    worlds.Step(clock);
    ASSERT_TRUE(worlds.Same()) << "after step " << i;
  }
  EXPECT_EQ(sets[0].Listener->Calls, 1);
  EXPECT_GT(worlds.PassedOver(), 0u);
  EXPECT_TRUE(Touching(worlds.Proofs.Scene(), sets[0].Pair.Box, sets[0].Pair.Other));
  for (TWorld* w : worlds.Worlds) w->Scene()->SetContactListener(nullptr);
}

// A pile falling onto a ground and settling, its walks serial and on the workers: the pairs
// between neighbours are proven apart and passed over, the same bits as walking them all.
TEST(Q3SeparationProofTest, APileStepsToTheSameBits) {
  for (const bool workers : {false, true}) {
    SCOPED_TRACE(workers ? "with workers" : "serial");
    const q3test::TWorkerPairsScope workerPairs(workers ? 0 : SIZE_MAX);
    rtl::TFakeClockScope clock;
    TSideBySide worlds;
    for (TWorld* w : worlds.Worlds) {
      TWorld::Box(w->Body({0, 1, 0}, eStaticBody), {30, 1, 30})->SetFriction(0.4f);
      for (int i = 0; i < 125; ++i) {
        const int layer = i / 25, cell = i % 25;
        TQ3Body* b = w->Body({1.5f * float(cell % 5 - 2), -1.5f * float(layer) - 1, 1.5f * float(cell / 5 - 2)});
        b->SetTransform(b->GetTransform().Position, {1, float(i % 3), 0.5f}, 0.1f * float(i % 7));
        TWorld::Box(b, {1, 1, 1})->SetFriction(0.4f);
      }
      w->Scene()->SetAllowSleep(false);
      w->Scene()->SetActive(true);
      w->Scene()->Step();
    }
    size_t settled = 0;
    for (int i = 0; i < 170; ++i) {
      if (i == 120) settled = worlds.PassedOver();
      worlds.Step(clock);
      ASSERT_TRUE(worlds.Same()) << "after step " << i + 1;
    }
    EXPECT_GT(worlds.PassedOver() - settled, 50u * 60u);
    if (workers && worlds.Proofs.Scene()->Workers()->WorkerCount() > 0) {
      EXPECT_GT(worlds.Proofs.Scene()->GetContactManager()->WorkerWalks(), 150);
    }
  }
}

}  // namespace
