// The sphere collider: E holds the radius in all three components.
#pragma once

#include "Norvale.Physics.Q3.Collider.h"

namespace Norvale {

class TQ3SphereCollider : public TQ3Collider {
  NV_CLASS(TQ3SphereCollider, TQ3Collider)
 public:
  TQ3SphereCollider() { FShapeKind = TQ3ShapeKind::Sphere; }
  Single Radius() const { return FE.X; }
  void SetRadius(Single AValue) { SetE({AValue, AValue, AValue}); }

  void ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const override;
  void ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const override;
  bool TestPoint(const TQ3Transform& TX, const TPoint3D& P) const override;
  bool Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const override;
  void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) override;
  void Render(const TQ3Transform& TX, bool Awake, PQ3Render ARender) const override;
};

class TQ3SphereColliderDef : public TQ3ColliderDef {
  NV_CLASS(TQ3SphereColliderDef, TQ3ColliderDef)
 public:
  TQ3SphereColliderDef() = default;
  using TQ3ColliderDef::Set;
  void Set(const TQ3Transform& ATX, Single ARadius);
};

// Intersections (0, 1 or 2) of the line through ARayPos along ARayDir with the sphere;
// ANear is the one with the smaller ray parameter.
Integer Q3RaySphereIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, const TPoint3D& ACenter,
                             Single ARadius, TPoint3D& ANear, TPoint3D& AFar);
// The sphere answers for spheres, particles and capsules (the sphere of E.x).
bool Q3SphereRaycast(const TQ3Transform& AW, Single ARadius, PQ3RaycastData ARaycast);

}  // namespace Norvale
