// A constraint's hooks: set like events, called around the narrow phase of an awake pair,
// copied with the record and released by Clear.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

// A unit box just above a static ground, stepped once: the pair exists and touches.
void RestABoxOnTheGround(TWorld& AWorld) {
  TWorld::Box(AWorld.Body({0, 1, 0}, eStaticBody), {10, 1, 10});
  TWorld::Box(AWorld.Body({0, 0.05f, 0}), {1, 1, 1});
  AWorld.Scene()->SetActive(true);
  AWorld.Scene()->Step();
}

TEST(Q3ContactHook, HooksRunAroundTheNarrowPhaseInOrder) {
  rtl::TFakeClockScope clock;
  TWorld w;
  RestABoxOnTheGround(w);
  PQ3ContactConstraint c = w.Scene()->GetContactManager()->GetFirstContact();
  ASSERT_NE(c, nullptr);
  std::string calls;
  c->OnBeforeSolving = [&](TQ3ContactManager*, PQ3ContactConstraint C) {
    EXPECT_EQ(C, c);
    calls += "b";
  };
  c->OnAfterSolving = [&](TQ3ContactManager*, PQ3ContactConstraint C) {
    calls += C->HasFlag(ckColliding) ? "A" : "a";
  };
  c->OnAfterContactsDetected = [&](TQ3ContactManager* M, PQ3ContactConstraint) {
    EXPECT_EQ(M, w.Scene()->GetContactManager());
    calls += "d";
  };
  clock->Advance(33);
  w.Scene()->Step();
  EXPECT_EQ(calls, "bAd");

  c->OnAfterSolving = nullptr;
  c->OnAfterContactsDetected = TQ3ContactConstraintEvent();  // an empty event leaves no hook
  EXPECT_FALSE(c->OnAfterSolving);
  EXPECT_FALSE(c->OnAfterContactsDetected);
  EXPECT_TRUE(c->OnBeforeSolving);
  clock->Advance(33);
  w.Scene()->Step();
  EXPECT_EQ(calls, "bAdb");
  c->OnBeforeSolving = nullptr;
}

// A hook may remove its own constraint: the walk leaves the freed record (and its manifold)
// alone, so the record made again from the pool reads as a fresh, unwalked one.
TEST(Q3ContactHook, AHookThatRemovesItsConstraintEndsThePair) {
  struct TCase {
    const char* Name;
    bool Before;
  };
  for (const TCase& k : {TCase{"before solving", true}, TCase{"after solving", false}}) {
    SCOPED_TRACE(k.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    RestABoxOnTheGround(w);
    TQ3ContactManager* manager = w.Scene()->GetContactManager();
    PQ3ContactConstraint c = manager->GetFirstContact();
    ASSERT_NE(c, nullptr);
    TQ3Collider* a = c->A;
    TQ3Collider* b = c->B;
    const auto remove = [](TQ3ContactManager* M, PQ3ContactConstraint C) { M->RemoveContact(C); };
    if (k.Before)
      c->OnBeforeSolving = remove;
    else
      c->OnAfterSolving = remove;
    clock->Advance(33);
    manager->TestCollisions();
    EXPECT_EQ(manager->ContactCount(), 0);
    PQ3ContactConstraint again = manager->AddContact(a, b, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->Walked);
    EXPECT_EQ(again->StoredManifold(), nullptr);
    EXPECT_EQ(again->Manifold().TangentVectors[0], (TPoint3D{}));
  }
}

TEST(Q3ContactHook, CopiedWithTheRecordAndReleasedByClear) {
  TQ3ContactConstraint c;
  EXPECT_FALSE(c.OnBeforeSolving);
  int called = 0;
  c.OnBeforeSolving = [&](TQ3ContactManager*, PQ3ContactConstraint) { ++called; };
  TQ3ContactConstraint copy = c;
  ASSERT_TRUE(copy.OnBeforeSolving);
  copy.OnBeforeSolving(nullptr, &copy);
  c.OnBeforeSolving(nullptr, &c);
  EXPECT_EQ(called, 2);
  c.Clear();
  EXPECT_FALSE(c.OnBeforeSolving);
  EXPECT_TRUE(copy.OnBeforeSolving);
}

// Most pairs of a world never touch: their records stay small.
TEST(Q3ContactHook, ARecordIsFourCacheLines) { EXPECT_LE(sizeof(TQ3ContactConstraint), 256u); }

}  // namespace

namespace {
[[maybe_unused]] size_t HeapBytes() {  // not called under the sanitizers
  const struct mallinfo2 m = mallinfo2();
  return m.arena + m.hblkhd;
}
}  // namespace

// 4,096 pairs that never touch: the heap grows by little more than the records themselves
// (one aligned allocation per record cost about 390 bytes for a 256-byte record).
TEST(Q3ContactHook, RecordsCostTheirSizeOnTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep their own heap";
#else
  // Other threads of the process (the GL driver's) may take heap while a world is measured:
  // that only ever adds, so the least of a few worlds is the records' own.
  size_t perPair = SIZE_MAX;
  for (int attempt = 0; attempt < 3; ++attempt) {
    TWorld w;
    TQ3Body* a = w.Body({0, 0, 0});
    TQ3Body* b = w.Body({100, 0, 0});
    std::vector<TQ3Collider*> as, bs;
    constexpr int kSide = 64;
    for (int i = 0; i < kSide; ++i) {
      as.push_back(TWorld::Box(a, {1, 1, 1}));
      bs.push_back(TWorld::Box(b, {1, 1, 1}));
    }
    TQ3ContactManager* m = w.Scene()->GetContactManager();
    const size_t before = HeapBytes();
    for (TQ3Collider* ca : as)
      for (TQ3Collider* cb : bs) ASSERT_NE(m->AddContact(ca, cb, 0), nullptr);
    perPair = std::min(perPair, (HeapBytes() - before) / (kSide * kSide));
  }
  // The record, its slot in the walk order (32 bytes) and its share of the pair table (two
  // pointers an entry, at most three quarters full).
  EXPECT_LE(perPair, sizeof(TQ3ContactConstraint) + 60) << perPair;
#endif
}
