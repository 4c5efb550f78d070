// The particle collider: a small sphere (radius 0.02) that collides with other particles
// only when it asks for it (CollisionDetection).
#pragma once

#include "Norvale.Physics.Q3.Collider.Sphere.h"

namespace Norvale {

class TQ3ParticleCollider : public TQ3SphereCollider {
  NV_CLASS(TQ3ParticleCollider, TQ3SphereCollider)
 public:
  static constexpr Single DefaultRadius = 0.02f;
  TQ3ParticleCollider() {
    FE = {DefaultRadius, DefaultRadius, DefaultRadius};
    FShapeKind = TQ3ShapeKind::Particle;
  }
  bool CollisionDetection() const { return FCollisionDetection; }
  void SetCollisionDetection(bool AValue) { FCollisionDetection = AValue; }
  void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) override;

 private:
  bool FCollisionDetection = false;
};

class TQ3ParticleColliderDef : public TQ3SphereColliderDef {
  NV_CLASS(TQ3ParticleColliderDef, TQ3SphereColliderDef)
 public:
  TQ3ParticleColliderDef() = default;
};

}  // namespace Norvale
