// The capsule collider: along its local Y axis; Height is the distance between the centres
// of its two hemispheres, E = (R, R + H / 2, R).
#pragma once

#include "Norvale.Physics.Q3.Collider.h"

namespace Norvale {

class TQ3CapsuleCollider : public TQ3Collider {
  NV_CLASS(TQ3CapsuleCollider, TQ3Collider)
 public:
  TQ3CapsuleCollider() { FShapeKind = TQ3ShapeKind::Capsule; }
  Single Radius() const { return FRadius; }
  void SetRadius(Single AValue) { FRadius = AValue; }
  Single Height() const { return FHeight; }
  void SetHeight(Single AValue) { FHeight = AValue; }

  // The definition must be a TQ3CapsuleColliderDef (EInvalidCast otherwise).
  void ApplyDef(const TQ3ColliderDef* ADef) override;
  void ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const override;
  void ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const override;
  // Answers as the sphere of its radius around its centre.
  bool TestPoint(const TQ3Transform& TX, const TPoint3D& P) const override;
  bool Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const override;
  void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) override;
  void Render(const TQ3Transform& TX, bool Awake, PQ3Render ARender) const override;

 private:
  Single FRadius = 0;
  Single FHeight = 0;
};

class TQ3CapsuleColliderDef : public TQ3ColliderDef {
  NV_CLASS(TQ3CapsuleColliderDef, TQ3ColliderDef)
 public:
  TQ3CapsuleColliderDef() = default;
  using TQ3ColliderDef::Set;
  void Set(const TQ3Transform& ATX, Single ARadius, Single AHeight);
  Single Radius() const { return FRadius; }
  Single Height() const { return FHeight; }

 private:
  Single FRadius = 0;
  Single FHeight = 0;
};

}  // namespace Norvale
