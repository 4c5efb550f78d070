// The step's synchronisation of the proxies: a box collider's world transform is formed there
// once for the new pose and kept for the next narrow phase, bit for bit the one the pose gives,
// and every proxy's fat box holds the collider's box for that pose; a sleeping body is
// synchronised again only when its pose changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.ContactManager.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

struct TProxyCase {
  std::string Name;
  // Adds the colliders to the spinning body; the ones to check are returned.
  std::vector<TQ3Collider*> (*Make)(TQ3Body* ABody);
};

bool SameBits(const TQ3Transform& A, const TQ3Transform& B) { return std::memcmp(&A, &B, sizeof(TQ3Transform)) == 0; }

const TProxyCase kProxyCases[] = {
    {"a box at the centre", [](TQ3Body* b) { return std::vector<TQ3Collider*>{TWorld::Box(b, {1, 2, 3})}; }},
    {"a turned box off the centre",
     [](TQ3Body* b) {
       return std::vector<TQ3Collider*>{TWorld::Box(b, {1, 1, 2}, q3test::Turned({0.5f, 0, 1}, {0, 1, 0}, 0.7f))};
     }},
    {"two boxes",
     [](TQ3Body* b) {
       return std::vector<TQ3Collider*>{TWorld::Box(b, {1, 1, 1}, q3test::At({1, 0, 0})),
                                        TWorld::Box(b, {2, 1, 1}, q3test::At({-1, 0.5f, 0}))};
     }},
    {"a box beside a sphere",
     [](TQ3Body* b) {
       return std::vector<TQ3Collider*>{TWorld::Box(b, {1, 1, 1}, q3test::At({0, 1, 0})),
                                        TWorld::Sphere(b, 0.5f, q3test::At({0, -1, 0}))};
     }},
};

TEST(Q3ProxySyncTest, ABoxKeepsTheWorldTransformOfItsNewPoseAndEveryProxyHoldsItsBox) {
  for (const TProxyCase& tc : kProxyCases) {
    SCOPED_TRACE(tc.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TQ3Body* body = w.Body({0, -5, 0});
    const std::vector<TQ3Collider*> colliders = tc.Make(body);
    body->SetAngularVelocity({0.3f, 1.1f, -0.7f});
    body->SetLinearVelocity({2, 0, 1});
    TQ3Scene* s = w.Scene();
    s->SetActive(true);
    TQ3DynamicAABBTree* tree = s->GetContactManager()->GetBroadPhase()->GetTree();
    for (int step = 0; step < 20; ++step) {
      clock->Advance(33);
      s->Step();
      const TQ3Transform pose = body->GetTransform();
      for (TQ3Collider* c : colliders) {
        if (c->ShapeKind() == TQ3ShapeKind::Box) {
          EXPECT_EQ(c->WorldCache().Version, body->TxVersion()) << "step " << step;
          EXPECT_TRUE(SameBits(c->WorldCache().Tx, c->GetWorldTransform(pose))) << "step " << step;
        }
        TQ3AABB box;
        c->ComputeAABB(pose, box);
        EXPECT_TRUE(tree->GetFatAABB(c->BroadPhaseIndex()).Contains(box)) << "step " << step;
      }
    }
  }
}

struct TSleepingMoveCase {
  std::string Name;
  void (*Move)(TQ3Body* ABody);
  bool Synchronised;  // the step forms the body's transform again
};

const TSleepingMoveCase kSleepingMoveCases[] = {
    {"left alone", [](TQ3Body*) {}, false},
    {"given a new centre", [](TQ3Body* b) { b->SetWorldCenter({3, -5, 1}); }, true},
    {"given a new rotation",
     [](TQ3Body* b) {
       TQ3Mat3 m;
       m.Set(VecNormalize({1, 1, 0}), 0.8f);
       b->SetTransform(m);
     },
     true},
    {"given its own rotation again", [](TQ3Body* b) { b->SetTransform(b->GetTransform().Rotation); }, false},
};

TEST(Q3ProxySyncTest, ASleepingBodyIsSynchronisedOnlyWhenItsPoseChanged) {
  for (const TSleepingMoveCase& tc : kSleepingMoveCases) {
    SCOPED_TRACE(tc.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TQ3Body* body = w.Body({0, -5, 0});
    TQ3Collider* box = TWorld::Box(body, {1, 2, 1}, q3test::Turned({0.5f, 0, 0}, {0, 0, 1}, 0.3f));
    TQ3Scene* s = w.Scene();
    s->SetActive(true);
    clock->Advance(33);
    s->Step();
    body->SetToSleep(true);
    clock->Advance(33);
    s->Step();
    tc.Move(body);
    const std::uint32_t before = body->TxVersion();
    clock->Advance(33);
    s->Step();
    EXPECT_FALSE(body->IsAwake());
    EXPECT_EQ(body->TxVersion() != before, tc.Synchronised);
    TQ3AABB aabb;
    box->ComputeAABB(body->GetTransform(), aabb);
    EXPECT_TRUE(s->GetContactManager()->GetBroadPhase()->GetTree()->GetFatAABB(box->BroadPhaseIndex()).Contains(aabb));
  }
}

}  // namespace
