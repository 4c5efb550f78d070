// Sleeping pairs and sleeping bodies: the step skips work for them, so these worlds check
// that what it skips changes nothing. A pile is put to sleep, then woken in several ways (a
// box dropped onto it, a sleeping box moved by hand, a body removed, a box woken from
// outside); every step's poses, the island flags of every constraint and the order of the
// begin and end events are hashed, and the hashes were recorded before the skipping existed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::THash;
using q3test::TWorld;

constexpr int kStepMilliseconds = 33;

// Names a body by its place in the world's list, so the hashes do not depend on addresses.
int BodyIndex(TQ3Scene* AScene, const TQ3Body* ABody) {
  int i = 0;
  for (TQ3Body* b = AScene->FirstBody(); b; b = b->GetNextBody(), ++i)
    if (b == ABody) return i;
  return -1;
}

class TRecordingListener : public TQ3ContactListener {
 public:
  explicit TRecordingListener(TQ3Scene* AScene, THash* AHash) : FScene(AScene), FHash(AHash) {}
  void BeginContact(const PQ3ContactConstraint AContact) override { Record(1, AContact); }
  void EndContact(const PQ3ContactConstraint AContact) override { Record(2, AContact); }
  int Events = 0;

 private:
  void Record(int AKind, const PQ3ContactConstraint AContact) {
    ++Events;
    FHash->Add(AKind);
    FHash->Add(BodyIndex(FScene, AContact->BodyA));
    FHash->Add(BodyIndex(FScene, AContact->BodyB));
  }
  TQ3Scene* FScene;
  THash* FHash;
};

void HashStep(TQ3Scene* AScene, THash& AHash) {
  for (TQ3Body* b = AScene->FirstBody(); b; b = b->GetNextBody()) {
    AHash.Add(b->GetTransform());
    AHash.Add(b->StoredLinearVelocity());
    AHash.Add(b->AngularVelocity());
    AHash.Add(b->IsAwake());
  }
  // Every constraint in the manager's order: its bodies and its touching and island flags.
  for (PQ3ContactConstraint c = AScene->GetContactManager()->GetFirstContact(); c; c = c->Next) {
    AHash.Add(BodyIndex(AScene, c->BodyA));
    AHash.Add(BodyIndex(AScene, c->BodyB));
    AHash.Add(c->Flags);
    AHash.Add(c->Manifold().ContactCount);
  }
}

TQ3Body* BoxBody(TWorld& W, const TPoint3D& APos, TQ3BodyType AType, const TPoint3D& ASize = {1, 1, 1}) {
  TQ3Body* b = W.Body(APos, AType);
  TWorld::Box(b, ASize)->SetFriction(0.4f);
  return b;
}

// A 3 x 3 x 3 pile 1.5 apart on a ground, stepped until it lands, then put to sleep.
std::vector<TQ3Body*> SleepingPile(TWorld& W, rtl::TFakeClock& AClock) {
  BoxBody(W, {0, 1, 0}, eStaticBody, {30, 1, 30});
  std::vector<TQ3Body*> boxes;
  for (int i = 0; i < 27; ++i)
    boxes.push_back(BoxBody(W, {1.5f * float(i % 3 - 1), -1.5f * float(i / 9) - 1, 1.5f * float((i / 3) % 3 - 1)},
                            eDynamicBody));
  W.Scene()->SetActive(true);
  W.Scene()->Step();
  for (int i = 0; i < 60; ++i) {
    AClock.Advance(kStepMilliseconds);
    W.Scene()->Step();
  }
  for (TQ3Body* b : boxes) b->SetToSleep(true);
  return boxes;
}

struct TWakeCase {
  const char* Name;
  // Called once after the pile sleeps, with the pile's boxes.
  std::function<void(TWorld&, std::vector<TQ3Body*>&)> Wake;
  std::uint64_t Golden;
};

TEST(Q3SleepingPairsTest, ASleepingPileWakesAsBefore) {
  const TWakeCase cases[] = {
      {"a box dropped onto it",
       [](TWorld& W, std::vector<TQ3Body*>&) { BoxBody(W, {0.3f, -8, 0.2f}, eDynamicBody); }, 0x4d210da851473074ull},
      {"a sleeping box moved by hand onto another",
       [](TWorld&, std::vector<TQ3Body*>& B) { B[0]->SetTransform(B[4]->WorldCenter() + TPoint3D{0.2f, -1.4f, 0}); },
       0xeb243e1291211fdfull},
      {"a sleeping box moved by hand into the air",
       [](TWorld&, std::vector<TQ3Body*>& B) { B[26]->SetTransform(TPoint3D{0, -12, 0}); }, 0x9ef7a7c0e3ee30a4ull},
      {"a body removed", [](TWorld& W, std::vector<TQ3Body*>& B) { W.Scene()->RemoveBody(B[4]); }, 0x4232a75002325c23ull},
      {"one box woken from outside", [](TWorld&, std::vector<TQ3Body*>& B) { B[13]->SetToAwake(); }, 0xe7633d34202ec78aull},
      {"nothing", [](TWorld&, std::vector<TQ3Body*>&) {}, 0x9d14fd8bdf0ea974ull},
  };
  for (const TWakeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    THash hash;
    TRecordingListener listener(w.Scene(), &hash);
    w.Scene()->SetContactListener(&listener);
    std::vector<TQ3Body*> boxes = SleepingPile(w, *clock);
    c.Wake(w, boxes);
    for (int i = 0; i < 120; ++i) {
      clock->Advance(kStepMilliseconds);
      w.Scene()->Step();
      HashStep(w.Scene(), hash);
    }
    w.Scene()->SetContactListener(nullptr);
    EXPECT_GT(listener.Events, 0);
    EXPECT_EQ(hash.Value(), c.Golden) << std::hex << "0x" << hash.Value() << "ull";
  }
}

}  // namespace

namespace {

bool HasPair(TQ3Scene* AScene, const TQ3Body* A, const TQ3Body* B) {
  for (PQ3ContactConstraint c = AScene->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if ((c->BodyA == A && c->BodyB == B) || (c->BodyA == B && c->BodyB == A)) return true;
  return false;
}

struct TMoveCase {
  const char* Name;
  // Brings the sleeping sphere and the sleeping box's collider together.
  std::function<void(TQ3Body* ABox, TQ3BoxCollider* ABoxCollider, TQ3Body* ASphere,
                     TQ3SphereCollider* ASphereCollider)>
      Move;
};

// A sleeping body the user moves keeps its proxies where its colliders are: the next step
// finds the pair they now make (and the pair wakes both bodies).
TEST(Q3SleepingPairsTest, ASleepingBodyMovedByHandFindsItsNewPairs) {
  const TMoveCase cases[] = {
      {"position set",
       [](TQ3Body*, TQ3BoxCollider*, TQ3Body* S, TQ3SphereCollider*) { S->SetTransform(TPoint3D{0.9f, 0, 0}); }},
      {"position and rotation set",
       [](TQ3Body*, TQ3BoxCollider*, TQ3Body* S, TQ3SphereCollider*) {
         S->SetTransform(TPoint3D{0.9f, 0, 0}, TPoint3D{0, 0, 1}, 0.3f);
       }},
      {"world centre set",
       [](TQ3Body*, TQ3BoxCollider*, TQ3Body* S, TQ3SphereCollider*) { S->SetWorldCenter(TPoint3D{0.9f, 0, 0}); }},
      {"box collider's local transform set",
       [](TQ3Body*, TQ3BoxCollider* C, TQ3Body*, TQ3SphereCollider*) { C->SetLocal(q3test::At({9.2f, 0, 0})); }},
      {"colliders' local transforms set through the body",
       [](TQ3Body* B, TQ3BoxCollider*, TQ3Body*, TQ3SphereCollider*) {
         B->SetTransform(TPoint3D{9.2f, 0, 0}, q3test::Identity().Rotation);
       }},
      {"sphere's radius grown",
       [](TQ3Body*, TQ3BoxCollider*, TQ3Body*, TQ3SphereCollider* C) { C->SetRadius(9.6f); }},
  };
  for (const TMoveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TQ3Body* box = w.Body({0, 0, 0});
    TQ3BoxCollider* boxCollider = TWorld::Box(box, {1, 1, 1});
    TQ3Body* sphere = w.Body({10, 0, 0});
    TQ3SphereCollider* sphereCollider = TWorld::Sphere(sphere, 0.5f);
    box->SetToSleep(true);
    sphere->SetToSleep(true);
    w.Scene()->SetActive(true);
    for (int i = 0; i < 3; ++i) {
      clock->Advance(kStepMilliseconds);
      w.Scene()->Step();
    }
    ASSERT_FALSE(box->IsAwake());
    ASSERT_FALSE(sphere->IsAwake());
    ASSERT_FALSE(HasPair(w.Scene(), box, sphere));
    c.Move(box, boxCollider, sphere, sphereCollider);
    clock->Advance(kStepMilliseconds);
    w.Scene()->Step();
    EXPECT_TRUE(HasPair(w.Scene(), box, sphere));
    EXPECT_TRUE(box->IsAwake());
    EXPECT_TRUE(sphere->IsAwake());
  }
}

}  // namespace
