// The box collider: a box of half extents E.
#pragma once

#include "Norvale.Physics.Q3.Collider.h"

namespace Norvale {

class TQ3BoxCollider : public TQ3Collider {
  NV_CLASS(TQ3BoxCollider, TQ3Collider)
 public:
  TQ3BoxCollider() { FShapeKind = TQ3ShapeKind::Box; }
  void ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const override;
  void ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const override;
  bool TestPoint(const TQ3Transform& TX, const TPoint3D& P) const override;
  // Slab test in the box's frame; from inside (no face entered) Toi is 0 and Normal (0, 0, 0).
  bool Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const override;
  void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) override;
  void Render(const TQ3Transform& TX, bool Awake, PQ3Render ARender) const override;
};

class TQ3BoxColliderDef : public TQ3ColliderDef {
  NV_CLASS(TQ3BoxColliderDef, TQ3ColliderDef)
 public:
  TQ3BoxColliderDef() = default;
};

}  // namespace Norvale
