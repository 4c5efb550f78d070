/*
 * Implements the sphere collider and the ray-sphere test it shares with particles and capsules.
 * The radius lives in every component of E. Bounds are the cube ±E around the world centre, the
 * point test compares a distance with E.X, and the raycast solves the line-sphere quadratic and
 * reports the near point's distance and normal. SolveCollision picks a collide routine by the
 * other collider's shape.
 */
#include "Norvale.Physics.Q3.Collider.Sphere.h"

#include <cmath>

#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3SphereCollider, "Norvale.Physics.Q3.Collider.Sphere")
NV_IMPLEMENT_CLASS(TQ3SphereColliderDef, "Norvale.Physics.Q3.Collider.Sphere")

Integer Q3RaySphereIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, const TPoint3D& ACenter,
                             Single ARadius, TPoint3D& ANear, TPoint3D& AFar) {
  // Solves a t² + b t + c = 0 with m = ARayPos − ACenter. Example: start (0,0,−5), direction
  // (0,0,1) and a unit sphere at the origin give a = 1, b = −10, c = 24, disc = 4, t0 = 4 and t1 =
  // 6, so ANear = (0,0,−1), AFar = (0,0,1), and 2 is returned.
  const TPoint3D m = ARayPos - ACenter;
  const Single a = VecDot(ARayDir, ARayDir);
  const Single b = 2 * VecDot(ARayDir, m);
  const Single c = VecDot(m, m) - ARadius * ARadius;
  const Single disc = b * b - 4 * a * c;
  // A negative or NaN discriminant, or a zero direction, gives no hit and leaves ANear and AFar
  // unwritten.
  if (!(disc >= 0) || a == 0) return 0;
  const Single root = std::sqrt(disc);
  const Single t0 = (-b - root) / (2 * a);
  const Single t1 = (-b + root) / (2 * a);
  ANear = ARayPos + ARayDir * t0;
  AFar = ARayPos + ARayDir * t1;
  return disc == 0 ? 1 : 2;
}

bool Q3SphereRaycast(const TQ3Transform& AW, Single ARadius, PQ3RaycastData ARaycast) {
  TPoint3D nearPoint, farPoint;
  const Integer count = Q3RaySphereIntersect(ARaycast->Start, ARaycast->Dir, AW.Position, ARadius, nearPoint, farPoint);
  // Toi is a distance, which equals the ray parameter only when Dir has unit length.
  ARaycast->Toi = VecLength(nearPoint - ARaycast->Start);
  ARaycast->Normal = VecNormalize(nearPoint - AW.Position);
  return count > 0;
}

void TQ3SphereColliderDef::Set(const TQ3Transform& ATX, Single ARadius) {
  FTx = ATX;
  FE = {ARadius, ARadius, ARadius};
}

void TQ3SphereCollider::ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const {
  const TQ3Transform w = GetWorldTransform(TX);
  AABB = {w.Position - FE, w.Position + FE};
}

void TQ3SphereCollider::ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const {
  const TQ3Transform w = GetWorldTransform(TX);
  OBB = TQ3OBB::Create(FE, w.Position, w.Rotation);
}

bool TQ3SphereCollider::TestPoint(const TQ3Transform& TX, const TPoint3D& P) const {
  return VecLength(P - GetWorldTransform(TX).Position) <= FE.X;
}

bool TQ3SphereCollider::Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const {
  return Q3SphereRaycast(GetWorldTransform(TX), FE.X, ARaycast);
}

void TQ3SphereCollider::SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) {
  if (AOther->IsSphere()) {
    auto* sphere = static_cast<TQ3SphereCollider*>(AOther);
    SphereToSphere(AManifold, this, sphere);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Box) {
    auto* box = static_cast<TQ3BoxCollider*>(AOther);
    BoxToSphere(AManifold, box, this);
    AManifold->Normal = -AManifold->Normal;
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Capsule) {
    auto* capsule = static_cast<TQ3CapsuleCollider*>(AOther);
    SphereToCapsule(AManifold, this, capsule);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Mesh) {
    auto* mesh = static_cast<TQ3MeshCollider*>(AOther);
    SphereToMesh(AManifold, this, mesh);
  }
}

void TQ3SphereCollider::Render(const TQ3Transform& TX, bool /*Awake*/, PQ3Render ARender) const {
  Q3RenderWorldBox(*this, TX, ARender);
}

}  // namespace Norvale
