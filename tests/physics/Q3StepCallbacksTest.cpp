// User code called from inside a step: a joint's break event, contact hooks and listeners. A
// body removed there goes when the step ends, an event or hook may clear or replace itself
// while it runs, a manifold given up during the step stays readable until the next walk, and
// a walk started from a hook leaves the outer walk's old contacts alone. (Run under
// AddressSanitizer, these catch every use of what the step freed too early.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

// A dynamic box hung from a static one by a ball-and-socket joint that breaks on its first
// solve (gravity alone exceeds its break force).
struct TBreakingJoint {
  TWorld W;
  TQ3Body* Anchor = nullptr;
  TQ3Body* Box = nullptr;
  TQ3Body* Bystander = nullptr;  // in the same island, solved after the box

  TBreakingJoint() {
    Anchor = W.Body({0, -3, 0}, eStaticBody);
    TWorld::Box(Anchor, {1, 1, 1});
    Box = W.Body({0, -1, 0});
    TWorld::Box(Box, {1, 1, 1});
    Bystander = W.Body({0, 0.01f, 0});
    TWorld::Box(Bystander, {1, 1, 1});
    TQ3Joint j = TQ3Joint::Create(TQ3JointType::BallAndSocket, Box, Anchor, {0, 0, 0}, {0, 1, 0});
    j.BreakForce = {0.001f, 0.001f, 0.001f};
    Box->AddJoint(j);
    W.Scene()->SetAllowSleep(false);
    W.Scene()->SetActive(true);
  }
  bool Holds(TQ3Body* ABody) const {
    for (TQ3Body* b = W.Scene()->FirstBody(); b; b = b->GetNextBody())
      if (b == ABody) return true;
    return false;
  }
};

TEST(Q3StepCallbacksTest, ABodyRemovedByABreakEventGoesWhenTheStepEnds) {
  struct TCase {
    const char* Name;
    // What the event removes, given the world.
    std::function<void(TBreakingJoint&)> Remove;
    int BodiesLeft;
    bool BoxStays;
  };
  const std::vector<TCase> cases = {
      {"its own body", [](TBreakingJoint& J) { J.W.Scene()->RemoveBody(J.Box); }, 2, false},
      {"the other body", [](TBreakingJoint& J) { J.W.Scene()->RemoveBody(J.Anchor); }, 2, true},
      {"both, twice", [](TBreakingJoint& J) {
         for (int i = 0; i < 2; ++i) {
           J.W.Scene()->RemoveBody(J.Box);
           J.W.Scene()->RemoveBody(J.Anchor);
         }
       }, 1, false},
      {"every body", [](TBreakingJoint& J) { J.W.Scene()->RemoveAllBodies(); }, 0, false},
      {"the joint itself", [](TBreakingJoint& J) { J.Box->ClearJoints(); }, 3, true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    rtl::TFakeClockScope clock;
    TBreakingJoint j;
    int breaks = 0, countInEvent = -1;
    j.Box->OnJointBreakForce = [&](TQ3Body* ABody, PQ3Joint AJoint) {
      ++breaks;
      EXPECT_EQ(ABody, j.Box);
      EXPECT_FALSE(AJoint->Enabled);
      k.Remove(j);
      // Still held: the island solves the rest of its bodies after this one.
      countInEvent = j.W.Scene()->BodyCount();
      EXPECT_TRUE(j.Holds(j.Box));
    };
    clock->Advance(q3test::kWorldStepMilliseconds);
    j.W.Scene()->Step();
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(countInEvent, 3);
    EXPECT_EQ(j.W.Scene()->BodyCount(), k.BodiesLeft);
    EXPECT_EQ(j.Holds(j.Box), k.BoxStays);
    // The world steps on without them.
    for (int i = 0; i < 5; ++i) {
      clock->Advance(q3test::kWorldStepMilliseconds);
      j.W.Scene()->Step();
      j.W.Scene()->Update();
    }
    EXPECT_EQ(j.W.Scene()->BodyCount(), k.BodiesLeft);
  }
}

TEST(Q3StepCallbacksTest, RemovalsFinishWhenAWakeUpEventThrows) {
  struct TCase {
    const char* Name;
    bool InStep;  // asked for from an update event, or from outside
  };
  for (const TCase& k : {TCase{"in an update", true}, TCase{"outside a step", false}}) {
    SCOPED_TRACE(k.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TQ3Body* ground = w.Body({0, 1, 0}, eStaticBody);
    TWorld::Box(ground, {10, 1, 10});
    TQ3Body* resting = w.Body({0, -0.01f, 0});  // on the ground
    TWorld::Box(resting, {1, 1, 1});
    TQ3Body* faraway = w.Body({30, -5, 0});
    TWorld::Box(faraway, {1, 1, 1});
    w.Scene()->SetAllowSleep(false);
    w.Scene()->SetActive(true);
    for (int i = 0; i < 3; ++i) {
      clock->Advance(q3test::kWorldStepMilliseconds);
      w.Scene()->Step();
    }
    TQ3ContactManager* manager = w.Scene()->GetContactManager();
    ASSERT_EQ(manager->ContactCount(), 1) << "the resting box on the ground";
    resting->SetToSleep(true);
    int wakes = 0;
    resting->OnWakeup = [&](rtl::TObject*) {
      ++wakes;
      throw std::runtime_error("wake-up refused");
    };
    // The ground goes first: losing its contact wakes the resting box, whose event throws.
    const auto removeBoth = [&] {
      w.Scene()->RemoveBody(ground);
      w.Scene()->RemoveBody(faraway);
    };
    if (k.InStep) {
      faraway->OnUpdate = [&](rtl::TObject*, TQ3Collider*) { removeBoth(); };
      w.Scene()->Update();
    } else {
      EXPECT_THROW(w.Scene()->RemoveBody(ground), std::runtime_error);
      w.Scene()->RemoveBody(faraway);
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(resting->IsAwake()) << "woken, though its event threw";
    EXPECT_EQ(manager->ContactCount(), 0);
    EXPECT_EQ(manager->GetFirstContact(), nullptr);
    ASSERT_EQ(w.Scene()->BodyCount(), 1) << "both removals done";
    EXPECT_EQ(w.Scene()->FirstBody(), resting);
    for (int i = 0; i < 3; ++i) {
      clock->Advance(q3test::kWorldStepMilliseconds);
      w.Scene()->Step();
    }
    EXPECT_GT(resting->LinearVelocity().Y, 0.5f) << "falling, with nothing under it";
  }
}

// Set by the destructor of the last copy of a function's captures.
struct TWitness {
  explicit TWitness(bool* AGone) : Gone(AGone) {}
  ~TWitness() { *Gone = true; }
  bool* Gone;
};

TEST(Q3StepCallbacksTest, AnEventOrHookMayClearOrReplaceItselfWhileItRuns) {
  // Where the function sits, cleared or replaced from inside its own call.
  enum TWhere { BreakEvent, UpdateEvent, ContactHook };
  struct TCase {
    const char* Name;
    TWhere Where;
    bool Replace;
  };
  for (const TCase& k : {TCase{"break event cleared", BreakEvent, false}, TCase{"break event replaced", BreakEvent, true},
                         TCase{"update event cleared", UpdateEvent, false},
                         TCase{"update event replaced", UpdateEvent, true},
                         TCase{"contact hook cleared", ContactHook, false},
                         TCase{"contact hook replaced", ContactHook, true}}) {
    SCOPED_TRACE(k.Name);
    rtl::TFakeClockScope clock;
    TBreakingJoint j;
    TQ3Scene* scene = j.W.Scene();
    clock->Advance(q3test::kWorldStepMilliseconds);
    scene->Step();  // the bodies meet: the pair exists
    PQ3ContactConstraint pair = scene->GetContactManager()->GetFirstContact();
    ASSERT_NE(pair, nullptr);
    const std::uint32_t hooksBefore = TQ3ContactHook::AssignedCount();
    if (k.Where == BreakEvent) {  // a joint that breaks again
      TQ3Joint again = TQ3Joint::Create(TQ3JointType::BallAndSocket, j.Box, j.Anchor, {0, 0, 0}, {0, 1, 0});
      again.BreakForce = {0.001f, 0.001f, 0.001f};
      j.Box->AddJoint(again);
    }
    bool gone = false, goneInCall = false, replacementRan = false;
    std::string heard;
    const std::function<void()> clearOrReplace = [&] {
      switch (k.Where) {
        case BreakEvent:
          if (k.Replace)
            j.Box->OnJointBreakForce = [&](TQ3Body*, PQ3Joint) { replacementRan = true; };
          else
            j.Box->OnJointBreakForce = nullptr;
          break;
        case UpdateEvent:
          if (k.Replace)
            j.Box->OnUpdate = [&](rtl::TObject*, TQ3Collider*) { replacementRan = true; };
          else
            j.Box->OnUpdate = nullptr;
          break;
        case ContactHook:
          if (k.Replace)
            pair->OnAfterSolving = [&](TQ3ContactManager*, PQ3ContactConstraint) { replacementRan = true; };
          else
            pair->OnAfterSolving = nullptr;
          break;
      }
    };
    auto witness = std::make_shared<TWitness>(&gone);
    const std::string words = "the captures are read after the call let go of them";
    // Captures by value: destroyed with the function.
    std::function<void()> body = [witness, words, &gone, &goneInCall, &heard, &clearOrReplace] {
      bool* const goneFlag = &gone;  // kept here: the captures may be gone below
      bool* const goneInCallFlag = &goneInCall;
      std::string* const out = &heard;
      clearOrReplace();
      *goneInCallFlag = *goneFlag;
      *out = words;  // reads a capture
      (void)witness;
    };
    switch (k.Where) {
      case BreakEvent:
        j.Box->OnJointBreakForce = [body](TQ3Body*, PQ3Joint) { body(); };
        break;
      case UpdateEvent:
        j.Box->OnUpdate = [body](rtl::TObject*, TQ3Collider*) { body(); };
        break;
      case ContactHook:
        pair->OnAfterSolving = [body](TQ3ContactManager*, PQ3ContactConstraint) { body(); };
        break;
    }
    body = nullptr;
    witness.reset();
    clock->Advance(q3test::kWorldStepMilliseconds);
    scene->Step();
    scene->Update();
    EXPECT_FALSE(goneInCall) << "the function was destroyed inside its own call";
    EXPECT_EQ(heard, words);
    EXPECT_TRUE(gone) << "the function goes once its call returns";
    EXPECT_FALSE(replacementRan);
    switch (k.Where) {
      case BreakEvent: EXPECT_EQ(bool(j.Box->OnJointBreakForce), k.Replace); break;
      case UpdateEvent: EXPECT_EQ(bool(j.Box->OnUpdate), k.Replace); break;
      case ContactHook: EXPECT_EQ(bool(pair->OnAfterSolving), k.Replace); break;
    }
    if (k.Where != BreakEvent) {  // the replacement is what runs next
      clock->Advance(q3test::kWorldStepMilliseconds);
      scene->Step();
      scene->Update();
      EXPECT_EQ(replacementRan, k.Replace);
    }
    pair->OnAfterSolving = nullptr;
    EXPECT_EQ(TQ3ContactHook::AssignedCount(), hooksBefore);
  }
}

TEST(Q3StepCallbacksTest, AWorldEventMayClearOrReplaceItselfOrAnotherWhileItRuns) {
  using TEvent = TQ3BodyEvent<rtl::TNotifyEvent> TQ3Scene::*;
  struct TCase {
    const char* Name;
    TEvent Event;
    TEvent Other;  // cleared too by the clearing function
  };
  enum TAction { ClearItself, ReplaceItself, ClearAll };
  for (const TCase& k : {TCase{"begin step", &TQ3Scene::OnBeginStep, &TQ3Scene::OnEndStep},
                         TCase{"end step", &TQ3Scene::OnEndStep, &TQ3Scene::OnBeginStep},
                         TCase{"begin update", &TQ3Scene::OnBeginUpdate, &TQ3Scene::OnEndUpdate},
                         TCase{"end update", &TQ3Scene::OnEndUpdate, &TQ3Scene::OnBeginUpdate}})
    for (const TAction action : {ClearItself, ReplaceItself, ClearAll}) {
      SCOPED_TRACE(std::string(k.Name) + (action == ClearItself ? ", clears itself"
                                          : action == ReplaceItself ? ", replaces itself"
                                                                    : ", clears every world event"));
      rtl::TFakeClockScope clock;
      TWorld w;
      TWorld::Box(w.Body({0, 0, 0}), {1, 1, 1});
      TQ3Scene* scene = w.Scene();
      scene->SetActive(true);
      auto stepAndUpdate = [&] {
        clock->Advance(q3test::kWorldStepMilliseconds);
        scene->Step();
        scene->Update();
      };
      bool gone = false, goneInCall = false;
      int otherRuns = 0, replacementRuns = 0;
      std::string heard;
      (scene->*k.Other) = [&](rtl::TObject*) { ++otherRuns; };
      auto witness = std::make_shared<TWitness>(&gone);
      const std::string words = "the captures are read after the call let go of them";
      (scene->*k.Event) = [witness, words, action, &k, scene, &gone, &goneInCall, &heard,
                           &replacementRuns](rtl::TObject*) {
        bool* const goneFlag = &gone;  // kept here: the captures may be gone below
        bool* const goneInCallFlag = &goneInCall;
        std::string* const out = &heard;
        if (action == ReplaceItself) {
          int* const runs = &replacementRuns;
          (scene->*k.Event) = [runs](rtl::TObject*) { ++*runs; };
        } else {
          (scene->*k.Event) = nullptr;
        }
        if (action == ClearAll)
          for (const TEvent event : {&TQ3Scene::OnBeginStep, &TQ3Scene::OnEndStep, &TQ3Scene::OnBeginUpdate,
                                     &TQ3Scene::OnEndUpdate})
            (scene->*event) = nullptr;
        *goneInCallFlag = *goneFlag;
        *out = words;  // reads a capture
        (void)witness;
      };
      witness.reset();
      stepAndUpdate();
      EXPECT_FALSE(goneInCall) << "the function was destroyed inside its own call";
      EXPECT_EQ(heard, words);
      EXPECT_TRUE(gone) << "the function goes once its call returns";
      EXPECT_EQ(replacementRuns, 0) << "the replacement runs from the next step";
      EXPECT_EQ(bool(scene->*k.Event), action == ReplaceItself);
      stepAndUpdate();
      EXPECT_EQ(replacementRuns, action == ReplaceItself ? 1 : 0);
      EXPECT_EQ(bool(scene->*k.Other), action != ClearAll);
    }
}

TEST(Q3StepCallbacksTest, AWorldEventKeepsItsStateFromStepToStep) {
  rtl::TFakeClockScope clock;
  TWorld w;
  TQ3Scene* scene = w.Scene();
  scene->SetActive(true);
  std::vector<int> counts;
  // Not copied for the call: the count goes on, also past the call that replaces the event.
  scene->OnEndStep = [&counts, scene, n = 0](rtl::TObject*) mutable {
    counts.push_back(++n);
    if (n == 3) scene->OnEndStep = [&counts](rtl::TObject*) { counts.push_back(0); };
    counts.push_back(n);
  };
  for (int i = 0; i < 4; ++i) {
    clock->Advance(q3test::kWorldStepMilliseconds);
    scene->Step();
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 2, 2, 3, 3, 0}));
  scene->OnEndStep = nullptr;
}

// Keeps the manifold of the pair whose contact ends.
class TKeepingListener : public TQ3ContactListener {
 public:
  void EndContact(const PQ3ContactConstraint AContact) override {
    Kept = &AContact->Manifold();
    A = AContact->A;
    B = AContact->B;
  }
  TQ3Manifold* Kept = nullptr;
  TQ3Collider* A = nullptr;
  TQ3Collider* B = nullptr;
};

TEST(Q3StepCallbacksTest, AManifoldKeptPastEndContactLastsUntilTheNextWalk) {
  rtl::TFakeClockScope clock;
  TWorld w;
  TWorld::Box(w.Body({0, 1, 0}, eStaticBody), {10, 1, 10});
  TQ3Body* box = w.Body({0, 0.05f, 0});
  TWorld::Box(box, {1, 1, 1});
  TKeepingListener listener;
  TQ3Scene* scene = w.Scene();
  scene->SetContactListener(&listener);
  scene->SetActive(true);
  scene->Step();
  for (int i = 0; i < 3; ++i) {
    clock->Advance(q3test::kWorldStepMilliseconds);
    scene->Step();
  }
  ASSERT_EQ(listener.Kept, nullptr);
  // Lifted clear of the ground: the contact ends in the next walk, which gives the manifold up.
  box->SetTransform(TPoint3D{0, -0.5f, 0});
  box->SetLinearVelocity({0, -1, 0});
  int readInEndStep = -1;
  scene->OnEndStep = [&](rtl::TObject*) {
    if (listener.Kept) readInEndStep = listener.Kept->ContactCount;
  };
  clock->Advance(q3test::kWorldStepMilliseconds);
  scene->Step();
  ASSERT_NE(listener.Kept, nullptr);
  EXPECT_EQ(readInEndStep, 0);
  EXPECT_EQ(scene->GetContactManager()->GetFirstContact()->StoredManifold(), nullptr) << "given up";
  // A manifold made now is not put where the kept one is, and that one still reads as it was.
  const auto fresh = std::make_unique<TQ3Manifold>(TQ3Manifold::Create());
  EXPECT_NE(fresh.get(), listener.Kept);
  EXPECT_EQ(listener.Kept->A, listener.A);
  EXPECT_EQ(listener.Kept->B, listener.B);
  EXPECT_EQ(listener.Kept->ContactCount, 0);
  scene->OnEndStep = nullptr;
  scene->SetContactListener(nullptr);
}

TEST(Q3StepCallbacksTest, AWalkStartedByAHookLeavesTheOuterPairsOldContacts) {
  rtl::TFakeClockScope clock;
  TWorld w;
  TQ3Body* ground = w.Body({0, 1, 0}, eStaticBody);
  TWorld::Box(ground, {20, 1, 20});
  TQ3Body* box = w.Body({0, 0.05f, 0});
  TWorld::Box(box, {1, 1, 1});
  TQ3Body* ball = w.Body({5, 0.05f, 0});
  TWorld::Sphere(ball, 0.5f);
  TQ3Scene* scene = w.Scene();
  scene->SetAllowSleep(false);
  scene->SetActive(true);
  scene->Step();
  for (int i = 0; i < 10; ++i) {
    clock->Advance(q3test::kWorldStepMilliseconds);
    scene->Step();
  }
  PQ3ContactConstraint boxPair = nullptr;
  for (PQ3ContactConstraint c = scene->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if (c->BodyA == box || c->BodyB == box) boxPair = c;
  ASSERT_NE(boxPair, nullptr);
  ASSERT_TRUE(boxPair->HasFlag(ckColliding));
  // The inner walk goes from the newest pair to the oldest: it ends on the ball's, whose old
  // contacts match none of the box's.
  ASSERT_GT(boxPair->Slot, 0);
  bool walked = false;
  boxPair->OnAfterSolving = [&](TQ3ContactManager* AManager, PQ3ContactConstraint) {
    if (walked) return;
    walked = true;
    AManager->TestCollisions();
  };
  // After the matching: each of the box's resting contacts takes its warm start from its old one.
  std::vector<TQ3Contact> matched;
  boxPair->OnAfterContactsDetected = [&](TQ3ContactManager*, PQ3ContactConstraint C) {
    matched.clear();  // the outer walk's pair comes last
    for (Integer i = 0; i < C->Manifold().ContactCount; ++i) matched.push_back(C->Manifold().Contacts[i]);
  };
  clock->Advance(q3test::kWorldStepMilliseconds);
  scene->Step();
  ASSERT_TRUE(walked);
  ASSERT_FALSE(matched.empty());
  for (const TQ3Contact& c : matched) {
    EXPECT_GT(c.WarmStarted, 1);
    EXPECT_GT(c.NormalImpulse, 0);
  }
  boxPair->OnAfterSolving = nullptr;
  boxPair->OnAfterContactsDetected = nullptr;
}

}  // namespace
