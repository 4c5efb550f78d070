/*
 * Keeps a capsule's radius and height next to half extents E that bound it as a box. Bounds, point
 * tests and raycasts read E, not the radius and height: the boxes come from the corners of ±E, and
 * the point test and raycast use the sphere of radius E.X around the centre. SolveCollision hands
 * each pair to a shared collide routine and flips the normal where that routine took the other
 * collider first.
 */
#include "Norvale.Physics.Q3.Collider.Capsule.h"

#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3CapsuleCollider, "Norvale.Physics.Q3.Collider.Capsule")
NV_IMPLEMENT_CLASS(TQ3CapsuleColliderDef, "Norvale.Physics.Q3.Collider.Capsule")

void TQ3CapsuleColliderDef::Set(const TQ3Transform& ATX, Single ARadius, Single AHeight) {
  FTx = ATX;
  // Y reaches from the centre to the tip of a hemisphere: R = 0.5 and H = 2 give E = (0.5, 1.5,
  // 0.5).
  FE = {ARadius, ARadius + AHeight / 2, ARadius};
  FRadius = ARadius;
  FHeight = AHeight;
}

void TQ3CapsuleCollider::ApplyDef(const TQ3ColliderDef* ADef) {
  const auto* def = rtl::As<TQ3CapsuleColliderDef>(const_cast<TQ3ColliderDef*>(ADef));
  // Only these two fields are copied; E is not written here.
  FRadius = def->Radius();
  FHeight = def->Height();
}

void TQ3CapsuleCollider::ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const {
  AABB = Q3BoxCornersAABB(GetWorldTransform(TX), FE);
}

void TQ3CapsuleCollider::ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const {
  const TQ3Transform w = GetWorldTransform(TX);
  OBB = TQ3OBB::Create(FE, w.Position, w.Rotation);
}

bool TQ3CapsuleCollider::TestPoint(const TQ3Transform& TX, const TPoint3D& P) const {
  return VecLength(P - GetWorldTransform(TX).Position) <= FE.X;
}

bool TQ3CapsuleCollider::Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const {
  return Q3SphereRaycast(GetWorldTransform(TX), FE.X, ARaycast);
}

void TQ3CapsuleCollider::SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) {
  if (AOther->IsSphere()) {
    auto* sphere = static_cast<TQ3SphereCollider*>(AOther);
    SphereToCapsule(AManifold, sphere, this);
    AManifold->Normal = -AManifold->Normal;
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Box) {
    auto* box = static_cast<TQ3BoxCollider*>(AOther);
    BoxToCapsule(AManifold, box, this);
    AManifold->Normal = -AManifold->Normal;
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Capsule) {
    auto* capsule = static_cast<TQ3CapsuleCollider*>(AOther);
    CapsuleToCapsule(AManifold, capsule, this);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Mesh) {
    auto* mesh = static_cast<TQ3MeshCollider*>(AOther);
    CapsuleToMesh(AManifold, this, mesh);
    AManifold->Normal = -AManifold->Normal;
  }
}

void TQ3CapsuleCollider::Render(const TQ3Transform& TX, bool /*Awake*/, PQ3Render ARender) const {
  Q3RenderBoxShape(*this, TX, ARender);
}

}  // namespace Norvale
