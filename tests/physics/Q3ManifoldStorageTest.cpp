// Where a pair's manifold lives: most broad-phase pairs never touch and keep none, a pair
// that touches keeps one while a later step can read it, and a pair without one reads
// exactly as if it had kept one all along.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::THash;
using q3test::TWorld;

// Boxes, balls and capsules dropped on a ground from different heights, some bouncing (their
// pairs touch, part and touch again), with a crowd of near pairs that never touch.
void BuildScene(TWorld& AWorld) {
  TQ3Body* ground = AWorld.Body({0, 1, 0}, eStaticBody);
  TWorld::Box(ground, {40, 1, 40});
  for (int i = 0; i < 24; ++i) {
    const float x = float(i % 6) * 1.6f - 4, z = float(i / 6) * 1.6f - 3;
    TQ3Body* b = AWorld.Body({x, -1.0f - float(i % 5), z});
    TQ3Collider* c = nullptr;
    switch (i % 3) {
      case 0: c = TWorld::Box(b, {1, 1, 1}, q3test::Turned({0, 0, 0}, {1, 0, 1}, 0.3f * float(i))); break;
      case 1: c = TWorld::Sphere(b, 0.5f); break;
      default: c = TWorld::Capsule(b, 0.3f, 0.8f, q3test::Turned({0, 0, 0}, {0, 0, 1}, 1.2f)); break;
    }
    c->SetRestitution(i % 2 ? 0.9f : 0.0f);
  }
}

// Every field of the manifold a reader can see, and the WarmStarted byte of the first slots
// (the warm start reads it past the previous step's contacts).
void HashManifold(THash& AHash, PQ3ContactConstraint AContact, const TQ3Manifold& AManifold) {
  AHash.Add(AManifold.A == AContact->A && AManifold.B == AContact->B);
  AHash.Add(AManifold.Normal);
  AHash.Add(AManifold.TangentVectors);
  AHash.Add(AManifold.ContactCount);
  AHash.Add(AManifold.Sensor);
  AHash.Add(AManifold.UserHandled);
  const TQ3ContactList& contacts = AManifold.Contacts;
  for (Integer i = 0; i < AManifold.ContactCount; ++i) {
    const TQ3Contact& c = contacts[i];
    AHash.Add(c.Position);
    AHash.Add(c.Normal);
    AHash.Add(c.Penetration);
    AHash.Add(c.NormalImpulse);
    AHash.Add(c.TangentImpulse);
    AHash.Add(c.Feature.Key());
  }
  for (Integer i = 0; i < TQ3ContactList::PooledCapacity; ++i) AHash.Add(contacts[i].WarmStarted);
}

TEST(Q3ManifoldStorage, ARecordWithoutItsManifoldIsAtMostThreeCacheLines) {
  EXPECT_LE(sizeof(TQ3ContactConstraint), 192u);
}

TEST(Q3ManifoldStorage, PairsThatNeverTouchKeepNoManifold) {
  rtl::TFakeClockScope clock;
  TWorld w;
  BuildScene(w);
  w.Scene()->SetActive(true);
  int pairs = 0, kept = 0;
  for (int step = 0; step < 120; ++step) {
    clock->Advance(33);
    w.Scene()->Step();
    pairs = kept = 0;
    for (PQ3ContactConstraint c = w.Scene()->GetContactManager()->GetFirstContact(); c; c = c->Next) {
      ++pairs;
      if (c->StoredManifold()) ++kept;
      if (c->HasFlag(ckColliding)) {
        ASSERT_NE(c->StoredManifold(), nullptr) << "step " << step;
      }
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, pairs);
}

// A box resting on a box and then thrown off: the pair parts with the WarmStarted bytes of its
// contacts left in their slots. A smaller square face on a square gives four contacts and the
// pair gives its manifold up keeping only those bytes; turned, the faces clip to eight, more
// than the pair can keep without its manifold, so it keeps it. Either way the manifold the
// pair reads as holds the same bytes.
TEST(Q3ManifoldStorage, APairThatPartsStillReadsItsWarmStartedBytes) {
  struct TCase {
    const char* Name;
    float Size;
    float Turn;
    Integer Contacts;
    bool KeepsManifold;
  };
  for (const TCase& row : {TCase{"a smaller square on a square", 0.8f, 0.0f, 4, false},
                          TCase{"a smaller square turned", 0.9f, 0.5f, 8, true}}) {
    SCOPED_TRACE(row.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TWorld::Box(w.Body({0, 1, 0}, eStaticBody), {1, 1, 1});
    TQ3Body* box = w.Body({0, 0, 0});
    TWorld::Box(box, {row.Size, row.Size, row.Size}, q3test::Turned({0, 0, 0}, {0, 1, 0}, row.Turn));
    w.Scene()->SetActive(true);
    PQ3ContactConstraint pair = nullptr;
    for (int step = 0; step < 20; ++step) {
      clock->Advance(33);
      w.Scene()->Step();
      pair = w.Scene()->GetContactManager()->GetFirstContact();
    }
    ASSERT_NE(pair, nullptr);
    ASSERT_TRUE(pair->HasFlag(ckColliding));
    ASSERT_EQ(pair->Manifold().ContactCount, row.Contacts);
    // The bytes as the last step that touched left them.
    Byte before[TQ3ContactList::PooledCapacity];
    const auto keep = [&] {
      for (Integer k = 0; k < TQ3ContactList::PooledCapacity; ++k) before[k] = pair->Manifold().Contacts[k].WarmStarted;
    };
    keep();
    for (Integer k = 0; k < row.Contacts; ++k) EXPECT_GT(before[k], 0) << "slot " << k;
    box->SetLinearVelocity({0, -5, 0});
    for (int step = 0; step < 10 && pair->HasFlag(ckColliding); ++step) {
      keep();
      clock->Advance(33);
      w.Scene()->Step();
      ASSERT_EQ(w.Scene()->GetContactManager()->GetFirstContact(), pair);
    }
    ASSERT_FALSE(pair->HasFlag(ckColliding));
    EXPECT_EQ(pair->StoredManifold() != nullptr, row.KeepsManifold);
    TQ3ContactConstraint copy = *pair;
    for (Integer k = 0; k < TQ3ContactList::PooledCapacity; ++k)
      EXPECT_EQ(copy.Manifold().Contacts[k].WarmStarted, before[k]) << "slot " << k;
  }
}

// One world gives every pair a hook and reads its manifold after every step, so none is ever
// without one; the other never does (its pairs are read through copies of their records, which make their
// own). Poses and every manifold read the same, step by step, and the second world does
// give manifolds up.
TEST(Q3ManifoldStorage, APairWithoutAManifoldReadsAsOneKeptAllAlong) {
  rtl::TFakeClockScope clock;
  TWorld kept, lean;
  BuildScene(kept);
  BuildScene(lean);
  kept.Scene()->SetActive(true);
  lean.Scene()->SetActive(true);
  auto hashOf = [](TWorld& AWorld, bool AKeep) {
    THash h;
    for (TQ3Body* b = AWorld.Scene()->FirstBody(); b; b = b->GetNextBody()) {
      h.Add(b->GetTransform());
      h.Add(b->LinearVelocity());
      h.Add(b->AngularVelocity());
    }
    for (PQ3ContactConstraint c = AWorld.Scene()->GetContactManager()->GetFirstContact(); c; c = c->Next) {
      h.Add(c->Flags);
      if (AKeep) {
        // A pair with a hook always keeps its manifold.
        if (!c->OnAfterContactsDetected) c->OnAfterContactsDetected = [](TQ3ContactManager*, PQ3ContactConstraint) {};
        HashManifold(h, c, c->Manifold());
      } else {
        TQ3ContactConstraint copy = *c;
        HashManifold(h, c, copy.Manifold());
      }
    }
    return h.Value();
  };
  std::set<PQ3ContactConstraint> withManifold;
  int dropped = 0, keptWarm = 0;
  for (int step = 0; step < 150; ++step) {
    clock->Advance(33);
    kept.Scene()->Step();
    lean.Scene()->Step();
    std::set<PQ3ContactConstraint> now;
    for (PQ3ContactConstraint c = lean.Scene()->GetContactManager()->GetFirstContact(); c; c = c->Next) {
      if (c->StoredManifold()) {
        now.insert(c);
      } else if (withManifold.count(c)) {
        ++dropped;
        // Given up with WarmStarted bytes left in its slots: the pair keeps those.
        TQ3ContactConstraint copy = *c;
        for (Integer k = 0; k < TQ3ContactList::PooledCapacity; ++k)
          if (copy.Manifold().Contacts[k].WarmStarted != 0) {
            ++keptWarm;
            break;
          }
      }
    }
    withManifold.swap(now);
    ASSERT_EQ(hashOf(kept, true), hashOf(lean, false)) << "step " << step;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(keptWarm, 0);
}

}  // namespace
