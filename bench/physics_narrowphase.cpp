// Narrow-phase pairs per second: box-box, sphere-box and capsule-capsule, each with the two
// shapes overlapping at a slant so that the full test and clipping run.
#include <benchmark/benchmark.h>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Scene.h"

using namespace Norvale;

namespace {

TQ3Transform Local() {
  TQ3Transform tx;
  TransformIdentity(tx);
  return tx;
}

struct TPair {
  // Each TPair owns its scene, and the bodies and colliders created through it stay alive as long
  // as the TPair in the benchmark function.
  rtl::TOwned<TQ3Scene> Scene{rtl::Create<TQ3Scene>(0.0f, TPoint3D{0, 9.81f, 0}, false, 10)};

  // Creates a dynamic body at APos, rotated by AAngle about AAxis.
  TQ3Body* Body(const TPoint3D& APos, const TPoint3D& AAxis, float AAngle) {
    TQ3BodyDef def = TQ3BodyDef::Create(0);
    def.BodyType = eDynamicBody;
    def.Position = APos;
    def.Axis = AAxis;
    def.Angle = AAngle;
    return Scene->CreateBody(&def);
  }
  static TQ3Collider* Box(TQ3Body* ABody) {
    TQ3BoxColliderDef def;
    // The identity local transform puts the collider at its body's origin, so the body's position
    // and rotation alone place the shape.
    def.Set(Local(), {1, 1, 1});
    return ABody->AddCollider<TQ3BoxCollider>(&def);
  }
  static TQ3Collider* Sphere(TQ3Body* ABody) {
    TQ3SphereColliderDef def;
    def.Set(Local(), 0.5f);
    return ABody->AddCollider<TQ3SphereCollider>(&def);
  }
  static TQ3Collider* Capsule(TQ3Body* ABody) {
    TQ3CapsuleColliderDef def;
    def.Set(Local(), 0.3f, 1);
    return ABody->AddCollider<TQ3CapsuleCollider>(&def);
  }
};

void Run(benchmark::State& AState, TQ3Collider* A, TQ3Collider* B) {
  // The manifold is created and bound to the pair once, then reused for every iteration.
  TQ3Manifold m = TQ3Manifold::Create();
  m.SetPair(A, B);
  for (auto _ : AState) {
    // Resetting Normal and ContactCount before each Solve makes every iteration start from the
    // same input instead of from the previous iteration's result.
    m.Normal = {0, 0, 1};
    m.ContactCount = 0;
    TQ3Collider::Solve(&m, A, B);
    benchmark::DoNotOptimize(m.ContactCount);
  }
  // Reports the contact count left by the last iteration.
  AState.counters["contacts"] = m.ContactCount;
  // Counting one item per iteration makes the report read as pairs per second.
  AState.SetItemsProcessed(AState.iterations());
}

void BM_BoxToBox(benchmark::State& AState) {
  TPair p;
  TQ3Collider* a = TPair::Box(p.Body({}, {0, 0, 1}, 0.1f));
  TQ3Collider* b = TPair::Box(p.Body({0.1f, 0.92f, 0.05f}, {1, 0, 0}, 0.05f));
  Run(AState, a, b);
}
BENCHMARK(BM_BoxToBox);

void BM_SphereToBox(benchmark::State& AState) {
  TPair p;
  TQ3Collider* a = TPair::Sphere(p.Body({0.2f, 0.9f, 0.1f}, {}, 0));
  TQ3Collider* b = TPair::Box(p.Body({}, {0, 1, 0}, 0.3f));
  Run(AState, a, b);
}
BENCHMARK(BM_SphereToBox);

void BM_CapsuleToCapsule(benchmark::State& AState) {
  TPair p;
  TQ3Collider* a = TPair::Capsule(p.Body({}, {0, 0, 1}, 0.2f));
  TQ3Collider* b = TPair::Capsule(p.Body({0.5f, 0.3f, 0}, {1, 0, 0}, 1.2f));
  Run(AState, a, b);
}
BENCHMARK(BM_CapsuleToCapsule);

}  // namespace
