// The island sends each contact's accumulated impulses back to its manifold: straight into
// the slots that exist already, or through the manifold when a count set by a hook names
// slots that do not exist yet (they read as default contacts while packing). Both ways give
// the same bits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Norvale.Physics.Q3.Island.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

struct TRun {
  std::vector<Single> Impulses;  // normal and tangent impulses of every counted slot, each step
  std::vector<Single> Pose;      // the box's centre and orientation after the last step
  Integer Capacity = 0;
};

// A unit box resting on a static slab; from the second step on, a hook counts ACount
// contacts in the pair's manifold where the box test wrote four. With AMakeSlots the hook
// also makes the missing slots (as default contacts) before the island packs them.
TRun RunBox(Integer ACount, bool AMakeSlots) {
  rtl::TFakeClockScope clock;
  TWorld w;
  TWorld::Box(w.Body({0, 1, 0}, eStaticBody), {10, 1, 10});
  TQ3Body* box = w.Body({0.1f, 0.05f, 0.2f});
  TWorld::Box(box, {1, 1, 1});
  w.Scene()->SetActive(true);
  w.Scene()->Step();
  PQ3ContactConstraint c = w.Scene()->GetContactManager()->GetFirstContact();
  EXPECT_NE(c, nullptr);
  TRun run;
  if (!c) return run;
  c->OnAfterContactsDetected = [ACount, AMakeSlots](TQ3ContactManager*, PQ3ContactConstraint C) {
    TQ3Manifold& m = C->Manifold();
    if (m.ContactCount == 0) return;
    m.ContactCount = ACount;
    if (AMakeSlots && m.Contacts.Capacity() < ACount) m.Contacts[ACount - 1] = TQ3Contact();
  };
  for (int step = 0; step < 3; ++step) {
    clock->Advance(33);
    w.Scene()->Step();
    const TQ3Manifold& m = c->Manifold();
    EXPECT_EQ(m.ContactCount, ACount);
    for (Integer j = 0; j < m.ContactCount; ++j) {
      run.Impulses.push_back(m.Contacts[j].NormalImpulse);
      run.Impulses.push_back(m.Contacts[j].TangentImpulse[0]);
      run.Impulses.push_back(m.Contacts[j].TangentImpulse[1]);
    }
  }
  const TPoint3D p = box->WorldCenter();
  const TQ3Quaternion q = box->Quaternion();
  run.Pose = {p.X, p.Y, p.Z, q.x, q.y, q.z, q.w};
  run.Capacity = c->Manifold().Contacts.Capacity();
  return run;
}

bool SameBits(const std::vector<Single>& A, const std::vector<Single>& B) {
  return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size() * sizeof(Single)) == 0;
}

TEST(Q3IslandImpulseTargets, SlotsMadeByTheWriteBackGiveTheSameBitsAsSlotsMadeBefore) {
  // Past the pooled block of four, past the block of eight (to the heap), and the whole cap.
  for (const Integer count : {Integer(6), Integer(12), Q3MaxContacts}) {
    SCOPED_TRACE(count);
    const TRun direct = RunBox(count, true);
    const TRun written = RunBox(count, false);
    EXPECT_GE(written.Capacity, count);
    EXPECT_EQ(written.Capacity, direct.Capacity);
    ASSERT_EQ(written.Impulses.size(), size_t(3 * 3 * count));
    EXPECT_TRUE(SameBits(written.Impulses, direct.Impulses));
    EXPECT_TRUE(SameBits(written.Pose, direct.Pose));
    // The solver did push on the contacts the box test found.
    EXPECT_GT(written.Impulses[0] + written.Impulses[3] + written.Impulses[6] + written.Impulses[9], 0);
  }
}

TEST(Q3IslandImpulseTargets, AManyContactPairPackedFirstDoesNotSizeTheRest) {
  // Fifty boxes resting apart on a slab: fifty pairs of four contacts. Packed into one island
  // with the first pair counting the whole cap (as a mesh pair may), the packed contacts kept
  // from step to step must not be sized as if every pair had as many.
  rtl::TFakeClockScope clock;
  TWorld w;
  TWorld::Box(w.Body({0, 1, 0}, eStaticBody), {200, 1, 10});
  for (int i = 0; i < 50; ++i) TWorld::Box(w.Body({-98.0f + 4 * i, 0.05f, 0}), {1, 1, 1});
  w.Scene()->SetActive(true);
  for (int step = 0; step < 5; ++step) {
    clock->Advance(33);
    w.Scene()->Step();
  }
  std::vector<PQ3ContactConstraint> pairs;
  for (PQ3ContactConstraint c = w.Scene()->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if (c->Manifold().ContactCount > 0) pairs.push_back(c);
  ASSERT_EQ(pairs.size(), 50u);
  pairs[0]->Manifold().Contacts[Q3MaxContacts - 1] = TQ3Contact();
  pairs[0]->Manifold().ContactCount = Q3MaxContacts;
  TQ3Island island;
  island.Reserve(51, Integer(pairs.size()));
  island.DeltaTime = 0.033f;
  for (PQ3ContactConstraint c : pairs) island.Add(c);
  island.Initialize();
  size_t points = 0;
  for (PQ3ContactConstraint c : pairs) points += size_t(c->Manifold().ContactCount);
  EXPECT_GE(island.SolverState.Contacts.size(), points);
  // What a box pair gives at most for each of the others, and an eighth to spare.
  EXPECT_LE(island.SolverState.Contacts.size(), size_t(Q3MaxContacts + 8 * 49) * 9 / 8 + 1);
}

}  // namespace
