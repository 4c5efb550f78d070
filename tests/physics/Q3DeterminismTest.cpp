// The determinism gate: fixed worlds stepped 300 times on the fake clock must end with the
// very same bits in every body's pose, velocities and sleep state. The golden hashes were
// recorded from the engine before any change to its step, so a faster step that moves a
// single bit of any body fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Q3DeterminismGolden.h"
#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::Join;
using q3test::THash;
using q3test::TWorld;
using q3test::TIslandSplitScope;
using q3test::TWorkerPairsScope;

constexpr int kSteps = 300;
constexpr int kStepMilliseconds = 33;

// Every body in the world's list order: transform, orientation, centre, both stored
// velocities and whether it sleeps.
std::uint64_t HashWorld(TQ3Scene* AScene) {
  THash h;
  for (TQ3Body* b = AScene->FirstBody(); b; b = b->GetNextBody()) {
    h.Add(b->GetTransform());
    h.Add(b->Quaternion());
    h.Add(b->WorldCenter());
    h.Add(b->StoredLinearVelocity());
    h.Add(b->AngularVelocity());
    h.Add(b->IsAwake());
  }
  return h.Value();
}

TQ3Body* BoxBody(TWorld& W, const TPoint3D& APos, const TPoint3D& ASize, TQ3BodyType AType, float AFriction = 0.4f,
                 float ADensity = 1) {
  TQ3Body* b = W.Body(APos, AType);
  TWorld::Box(b, ASize, q3test::Identity(), ADensity)->SetFriction(AFriction);
  return b;
}

// The benchmark's pile: about eight layers of unit boxes 1.5 apart above a static ground.
void BuildPile(TWorld& W) {
  const int count = 1000;
  const int side = int(std::ceil(std::sqrt(count / 8.0)));
  BoxBody(W, {0, 1, 0}, {3.0f * side + 10, 1, 3.0f * side + 10}, eStaticBody);
  for (int i = 0; i < count; ++i) {
    const int layer = i / (side * side), cell = i % (side * side);
    BoxBody(W, {1.5f * float(cell % side - side / 2), -1.5f * float(layer) - 1, 1.5f * float(cell / side - side / 2)},
            {1, 1, 1}, eDynamicBody);
  }
}

void BuildStack(TWorld& W) {
  BoxBody(W, {0, 1, 0}, {20, 1, 20}, eStaticBody);
  for (int i = 0; i < 5; ++i) BoxBody(W, {0, -float(i) - 0.02f * i, 0}, {1, 1, 1}, eDynamicBody);
}

// The demo window's seven joint set-ups as the physics component builds them: each body at
// the origin with one collider placed where its scene object stands (the framework's y axis
// points down, rotations about z turned back), and the joints' values of its joint items.
struct TDemoBodies {
  TQ3Body* Add(TWorld& W, const TPoint3D& APos, TQ3BodyType AType, char AKind, const TPoint3D& ASize,
               float AZDegrees = 0, float ADensity = 1) {
    TQ3BodyDef def = TQ3BodyDef::Create(0);
    def.BodyType = AType;
    TQ3Body* b = W.Scene()->CreateBody(&def);
    const TQ3Transform local = AZDegrees == 0 ? q3test::At(APos)
                                              : q3test::Turned(APos, {0, 0, 1}, -AZDegrees * 3.14159265f / 180);
    TQ3Collider* c = nullptr;
    if (AKind == 'b') {
      c = TWorld::Box(b, ASize, local, ADensity);
    } else if (AKind == 's') {
      c = TWorld::Sphere(b, std::max({ASize.X, ASize.Y, ASize.Z}) / 2, local, ADensity);
    } else {
      c = TWorld::Capsule(b, 0.25f, 1 - 2 * 0.25f, local);
    }
    c->SetFriction(0.4f);
    c->SetRestitution(0.2f);
    return b;
  }
};

void BuildDemoJoints(TWorld& W) {
  TDemoBodies d;
  TQ3Body* sphere1 = d.Add(W, {-6.5f, -2.5f, 0}, eStaticBody, 's', {0.25f, 0.25f, 0.25f});
  TQ3Body* sphere2 = d.Add(W, {-7.665311f, -1.345026f, 0}, eDynamicBody, 's', {1, 1, 1});
  TQ3Body* j2Cube = d.Add(W, {-4.5f, -2.5f, 1}, eStaticBody, 'b', {0.5f, 0.5f, 0.5f});
  TQ3Body* j2Capsule = d.Add(W, {-5, -1.25f, 0}, eDynamicBody, 'c', {1, 1, 1});
  TQ3Body* j2Sphere = d.Add(W, {-4.009459f, -0.724874f, 0}, eDynamicBody, 's', {1, 1, 1});
  d.Add(W, {0, 0, 0}, eStaticBody, 'b', {5, 0.25f, 7.5f});
  TQ3Body* j3Cube2 = d.Add(W, {-1, -2, 0}, eDynamicBody, 'b', {1.5f, 1.5f, 1.5f}, 35, 5);
  TQ3Body* j3Cube3 = d.Add(W, {0.5f, -4, -1}, eDynamicBody, 'b', {0.5f, 0.5f, 0.5f}, 35);
  TQ3Body* post = d.Add(W, {4, -1.5f, 0}, eStaticBody, 'b', {0.25f, 2, 0.25f});
  TQ3Body* door = d.Add(W, {3, -1.5f, 0}, eDynamicBody, 'b', {1.5f, 2, 0.25f});
  TQ3Body* j5Cube1 = d.Add(W, {6.5f, -1, 0}, eStaticBody, 'b', {3, 0.5f, 1}, 270);
  TQ3Body* j5Cube2 = d.Add(W, {5.95f, -3, 0}, eDynamicBody, 'b', {3, 0.5f, 0.5f}, 270);
  TQ3Body* j6Cube1 = d.Add(W, {10, 0, 0}, eStaticBody, 'b', {5, 1, 1});
  TQ3Body* j6Cube2 = d.Add(W, {10, -3, 0}, eDynamicBody, 'b', {0.5f, 0.5f, 0.5f});
  d.Add(W, {-10, 0, 0}, eStaticBody, 'b', {5, 0.25f, 5});
  TQ3Body* j7Cube2 = d.Add(W, {-10, -2.25f, -1}, eDynamicBody, 'b', {0.5f, 0.5f, 0.5f}, 25);
  TQ3Body* j7Cube3 = d.Add(W, {-9.067895f, -2.996177f, -1}, eDynamicBody, 'b', {0.5f, 0.5f, 0.5f}, 285);
  TQ3Body* j7Sphere = d.Add(W, {-10.2207f, -3.020063f, -2.000004f}, eDynamicBody, 's', {0.5f, 0.5f, 0.5f});

  const TPoint3D ones{1, 1, 1};
  Join(TQ3JointType::BallAndSocket, sphere2, sphere1, 100, 1, 2);
  Join(TQ3JointType::StiffSpring, j2Capsule, j2Cube, 25, 0.1f, 1);
  Join(TQ3JointType::StiffSpring, j2Sphere, j2Capsule, 200, 1, 1, {0, 1, 0}, ones);
  Join(TQ3JointType::Magnet, j3Cube3, j3Cube2, 75, 1, 2, {0, 0, 0}, ones);
  Join(TQ3JointType::Hinge, door, post, 100, 1, 2);
  Join(TQ3JointType::Prismatic, j5Cube2, j5Cube1, 100, 5, 2, {-1, 0, 0}, {0, 1, 0}, {0, -3, 0}, {0, 1, 0});
  Join(TQ3JointType::Buoyancy, j6Cube2, j6Cube1, 100, 1, 2, {0, -3, 0}, ones, {}, {},
       TQ3JointMotorType::VelocityMotor, {0, 0, 0.25f});
  Join(TQ3JointType::Fixed, j7Cube3, j7Cube2, 100, 1, 2, {0, 0, 0}, ones);
  Join(TQ3JointType::Fixed, j7Sphere, j7Cube2, 100, 1, 2, {0, 0, 0}, ones);
  Join(TQ3JointType::Fixed, j7Sphere, j7Cube3, 100, 1, 2, {0, 0, 0}, ones);
}

// A static closed-box mesh whose top face is the ground, with spheres and capsules dropped
// on it from different heights and offsets.
void BuildShapesOnMesh(TWorld& W) {
  TQ3Body* ground = W.Body({0, 6, 0}, eStaticBody);
  TWorld::Mesh(ground, q3test::ClosedCubeVertices(5))->SetFriction(0.4f);
  for (int i = 0; i < 6; ++i) {
    TQ3Body* b = W.Body({-3.0f + 1.2f * float(i), -1.0f - 0.7f * float(i), 0.3f * float(i % 3) - 0.3f});
    TQ3Collider* c = nullptr;
    if (i % 2 == 0)
      c = TWorld::Sphere(b, 0.3f + 0.05f * float(i));
    else
      c = TWorld::Capsule(b, 0.25f, 0.6f, q3test::Turned({0, 0, 0}, {0, 0, 1}, 0.4f * float(i)));
    c->SetFriction(0.4f);
    c->SetRestitution(0.1f * float(i % 3));
  }
}

struct TGateCase {
  const char* Name;
  std::function<void(TWorld&)> Build;
  std::uint64_t Golden;
  // The narrow phase of its walks and the passes of its islands go to the world's workers
  // (where there are any), the sizes a world needs for that lowered; otherwise they never do
  // (a pair search that finds many pairs, as a world's first does, looks them up there).
  bool UsesWorkers = false;
};

TEST(Q3DeterminismTest, ScenesEndWithTheRecordedPoseBits) {
  const TGateCase cases[] = {
      {"pile of 1,000 boxes", BuildPile, q3golden::kPile1000},
      {"pile of 1,000 boxes, narrow phase and islands on the workers", BuildPile, q3golden::kPile1000, true},
      {"stack of five", BuildStack, q3golden::kStackOfFive},
      {"demo joints", BuildDemoJoints, q3golden::kDemoJoints},
      {"spheres and capsules on a mesh", BuildShapesOnMesh, q3golden::kShapesOnMesh},
  };
  for (const TGateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TFakeClockScope clock;
    // The serial cases keep the walk on the stepping thread whatever the default; the pile's
    // island is below what a world shares with the workers.
    std::optional<TWorkerPairsScope> workerPairs;
    std::optional<TIslandSplitScope> islandSplit;
    if (!c.UsesWorkers) {
      workerPairs.emplace(SIZE_MAX);
    } else {
      workerPairs.emplace();
      islandSplit.emplace();
    }
    TWorld w;
    c.Build(w);
    w.Scene()->SetActive(true);
    w.Scene()->Step();  // the first step measures 0 s
    for (int i = 0; i < kSteps; ++i) {
      clock->Advance(kStepMilliseconds);
      w.Scene()->Step();
    }
    EXPECT_EQ(HashWorld(w.Scene()), c.Golden) << std::hex << "0x" << HashWorld(w.Scene()) << "ull";
    if (!c.UsesWorkers) {
      EXPECT_EQ(w.Scene()->GetContactManager()->WorkerWalks(), 0);
      EXPECT_EQ(w.Scene()->Workers()->Calls(), size_t(w.Scene()->GetContactManager()->WorkerPairSearches()));
    } else if (w.Scene()->Workers()->WorkerCount() > 0) {
      EXPECT_GT(w.Scene()->GetContactManager()->WorkerWalks(), 0);
      // Past the walks' and the pair searches' calls: the islands' passes went to the workers too.
      const TQ3ContactManager& manager = *w.Scene()->GetContactManager();
      EXPECT_GT(w.Scene()->Workers()->Calls(), size_t(manager.WorkerWalks() + manager.WorkerPairSearches()));
    }
  }
}

}  // namespace
