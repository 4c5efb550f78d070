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

namespace {

PQ3ContactConstraint PairOf(TQ3Scene* AScene, const TQ3Body* A, const TQ3Body* B) {
  for (PQ3ContactConstraint c = AScene->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if ((c->BodyA == A && c->BodyB == B) || (c->BodyA == B && c->BodyB == A)) return c;
  return nullptr;
}

// Calls a function on every begin and end event.
class TCallingListener : public TQ3ContactListener {
 public:
  std::function<void()> OnEvent;
  void BeginContact(const PQ3ContactConstraint) override { Call(); }
  void EndContact(const PQ3ContactConstraint) override { Call(); }

 private:
  void Call() {
    if (OnEvent) OnEvent();
  }
};

// Sleeping boxes with pairs: A touching B (the oldest pair), then A touching C and D touching
// E (newer pairs, which the walk reaches first). B is then moved away by hand, asleep: the
// walk removes the pair A-B exactly when it finds one of its bodies awake, so the pair tells
// whether the walk took A for awake.
struct TPairWorld {
  TWorld W;
  TCallingListener Listener;
  TQ3Body *A = nullptr, *B = nullptr, *C = nullptr, *D = nullptr, *E = nullptr;
};

void MakePairWorld(TPairWorld& P, rtl::TFakeClock& AClock) {
  TQ3Scene* scene = P.W.Scene();
  P.A = BoxBody(P.W, {0, 0, 0}, eDynamicBody);
  P.B = BoxBody(P.W, {0.9f, 0, 0}, eDynamicBody);
  scene->SetActive(true);
  scene->Step();
  P.C = BoxBody(P.W, {0, 0, 0.9f}, eDynamicBody);
  P.D = BoxBody(P.W, {20, 0, 0}, eDynamicBody);
  P.E = BoxBody(P.W, {20.9f, 0, 0}, eDynamicBody);
  AClock.Advance(kStepMilliseconds);
  scene->Step();
  for (TQ3Body* b : {P.A, P.B, P.C, P.D, P.E}) b->SetToSleep(true);
  AClock.Advance(kStepMilliseconds);
  scene->Step();
  P.B->SetTransform(TPoint3D{0, 0, -30});
  scene->SetContactListener(&P.Listener);
}

struct TAwakeCase {
  const char* Name;
  // Called between the steps, after B moved away.
  std::function<void(TPairWorld&)> Change;
  bool Handled;  // the walk handles the pair A-B (and so removes it)
};

TEST(Q3SleepingPairsTest, TheWalkSeesEveryChangeOfABodysAwakeFlag) {
  const auto wake = Q3State(eAwake);
  const TAwakeCase cases[] = {
      {"nothing", [](TPairWorld&) {}, false},
      {"woken", [](TPairWorld& P) { P.A->SetToAwake(); }, true},
      {"woken then put to sleep",
       [](TPairWorld& P) {
         P.A->SetToAwake();
         P.A->SetToSleep(true);
       },
       false},
      {"awake flag added", [wake](TPairWorld& P) { P.A->AddFlag(wake); }, true},
      {"awake flag added then removed",
       [wake](TPairWorld& P) {
         P.A->AddFlag(wake);
         P.A->RemoveFlag(wake);
       },
       false},
      {"flags set with the awake flag", [wake](TPairWorld& P) { P.A->SetFlags(P.A->Flags() | wake); }, true},
      {"flags set with then without the awake flag",
       [wake](TPairWorld& P) {
         P.A->SetFlags(P.A->Flags() | wake);
         P.A->SetFlags(TQ3BodyStates(P.A->Flags() & ~wake));
       },
       false},
      {"other flags added and removed while awake",
       [wake](TPairWorld& P) {
         P.A->SetToAwake();
         P.A->AddFlag(Q3State(eIsland));
         P.A->RemoveFlag(Q3State(eIsland));
         P.A->SetFlags(TQ3BodyStates(P.A->Flags() | wake));
       },
       true},
      {"woken by the removal of a newer pair in the walk",
       [](TPairWorld& P) {
         P.C->SetTransform(TPoint3D{0, 0, 30});
         P.C->SetToAwake();
       },
       true},
      {"woken by a hook of a newer pair in the walk",
       [](TPairWorld& P) {
         TQ3Body* a = P.A;
         PairOf(P.W.Scene(), P.D, P.E)->OnAfterContactsDetected = [a](TQ3ContactManager*, PQ3ContactConstraint) {
           a->SetToAwake();
         };
         P.D->SetToAwake();
       },
       true},
      {"put to sleep by a hook of a newer pair in the walk",
       [](TPairWorld& P) {
         TQ3Body* a = P.A;
         PairOf(P.W.Scene(), P.D, P.E)->OnAfterContactsDetected = [a](TQ3ContactManager*, PQ3ContactConstraint) {
           a->SetToSleep(true);
         };
         P.A->SetToAwake();
         P.D->SetToAwake();
       },
       false},
      {"woken by a listener on a newer pair's end in the walk",
       [](TPairWorld& P) {
         TQ3Body* a = P.A;
         P.Listener.OnEvent = [a] { a->SetToAwake(); };
         // Apart, within the fat boxes: the pair stays and ends touching.
         P.E->SetTransform(P.D->WorldCenter() + TPoint3D{1.3f, 0, 0});
         P.D->SetToAwake();
       },
       true},
      {"flags set without the awake flag by a listener in the walk",
       [wake](TPairWorld& P) {
         TQ3Body* a = P.A;
         P.Listener.OnEvent = [a, wake] { a->SetFlags(TQ3BodyStates(a->Flags() & ~wake)); };
         P.E->SetTransform(P.D->WorldCenter() + TPoint3D{1.3f, 0, 0});
         P.A->SetToAwake();
         P.D->SetToAwake();
       },
       false},
  };
  for (const TAwakeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    TPairWorld p;
    MakePairWorld(p, *clock);
    for (TQ3Body* b : {p.A, p.B, p.C, p.D, p.E}) ASSERT_FALSE(b->IsAwake());
    ASSERT_TRUE(HasPair(p.W.Scene(), p.A, p.B));
    ASSERT_TRUE(HasPair(p.W.Scene(), p.A, p.C));
    const PQ3ContactConstraint de = PairOf(p.W.Scene(), p.D, p.E);
    ASSERT_TRUE(de && de->HasFlag(ckColliding));
    c.Change(p);
    clock->Advance(kStepMilliseconds);
    p.W.Scene()->Step();
    p.W.Scene()->SetContactListener(nullptr);
    EXPECT_EQ(!HasPair(p.W.Scene(), p.A, p.B), c.Handled);
    // The pair that made the change was walked (the case tests what it meant to).
    if (p.Listener.OnEvent) {
      const PQ3ContactConstraint walked = PairOf(p.W.Scene(), p.D, p.E);
      ASSERT_NE(walked, nullptr);
      EXPECT_FALSE(walked->HasFlag(ckColliding));
    }
  }
}

struct TPlaceCase {
  const char* Name;
  bool CreatedAwake;
  bool PutToSleep;  // the new body is put to sleep once its pair is made
};

// A body removed frees its place among the contact manager's bodies, and the next body with
// a pair takes it: the awake flag at that place is the new body's, whatever the old one's was.
TEST(Q3SleepingPairsTest, ABodyTakingAFreedPlaceIsSeenAsItIs) {
  const TPlaceCase cases[] = {
      {"created awake", true, false},
      {"created asleep", false, false},
      {"created awake, put to sleep", true, true},
      {"created asleep, put to sleep", false, true},
  };
  for (const TPlaceCase& c : cases) {
    for (const bool oldAwake : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (oldAwake ? ", old body awake" : ", old body asleep"));
      rtl::TFakeClockScope clock;
      TWorld w;
      TQ3Scene* scene = w.Scene();
      TQ3Body* old = BoxBody(w, {0, 0, 0}, eDynamicBody);
      TQ3Body* partner = BoxBody(w, {0.9f, 0, 0}, eDynamicBody);
      scene->SetActive(true);
      scene->Step();
      ASSERT_TRUE(HasPair(scene, old, partner));
      // The removal frees the old body's place before it wakes the bodies: the place is left
      // as the old body was.
      if (!oldAwake) old->SetToSleep(true);
      scene->RemoveBody(old);
      partner->SetToSleep(true);
      TQ3BodyDef def = TQ3BodyDef::Create(0);
      def.BodyType = eDynamicBody;
      def.Position = partner->WorldCenter() + TPoint3D{0.9f, 0, 0};
      def.Awake = c.CreatedAwake;
      TQ3Body* fresh = scene->CreateBody(&def);
      TWorld::Box(fresh, {1, 1, 1});
      clock->Advance(kStepMilliseconds);
      scene->Step();
      ASSERT_TRUE(HasPair(scene, fresh, partner));
      // Only the new body's flag can make the walk take the pair as awake.
      partner->SetToSleep(true);
      if (c.PutToSleep) fresh->SetToSleep(true);
      partner->SetTransform(TPoint3D{0, 0, -30});
      clock->Advance(kStepMilliseconds);
      scene->Step();
      EXPECT_EQ(HasPair(scene, fresh, partner), c.PutToSleep);
    }
  }
}

}  // namespace
