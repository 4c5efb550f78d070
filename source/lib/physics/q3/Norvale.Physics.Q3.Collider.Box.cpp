/*
 * Gives the box collider, whose size is the half extents FE, its bounds, point and ray queries,
 * and its narrow-phase dispatch. Each query first places the box by GetWorldTransform(TX). Point
 * and ray tests then work in the box's own frame, where it spans -FE to FE on each axis.
 * SolveCollision passes each pair to the matching routine in Collide.h.
 */
#include "Norvale.Physics.Q3.Collider.Box.h"

#include <cmath>

#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Math.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3BoxCollider, "Norvale.Physics.Q3.Collider.Box")
NV_IMPLEMENT_CLASS(TQ3BoxColliderDef, "Norvale.Physics.Q3.Collider.Box")

void TQ3BoxCollider::ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const {
  // The bounds come from the world corners, so a rotated box gets a looser AABB.
  AABB = Q3BoxCornersAABB(GetWorldTransform(TX), FE);
}

void TQ3BoxCollider::ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const {
  const TQ3Transform w = GetWorldTransform(TX);
  OBB = TQ3OBB::Create(FE, w.Position, w.Rotation);
}

bool TQ3BoxCollider::TestPoint(const TQ3Transform& TX, const TPoint3D& P) const {
  // The bounds are inclusive, so a point lying on a face counts as inside.
  const TPoint3D p = InvTransformPoint(GetWorldTransform(TX), P);
  return -FE.X <= p.X && p.X <= FE.X && -FE.Y <= p.Y && p.Y <= FE.Y && -FE.Z <= p.Z && p.Z <= FE.Z;
}

bool TQ3BoxCollider::Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const {
  const TQ3Transform w = GetWorldTransform(TX);
  const TPoint3D d = MatTMulVec(w.Rotation, ARaycast->Dir);
  const TPoint3D p = InvTransformPoint(w, ARaycast->Start);
  const Single dv[3] = {d.X, d.Y, d.Z};
  const Single pv[3] = {p.X, p.Y, p.Z};
  const Single ev[3] = {FE.X, FE.Y, FE.Z};
  Single tmin = 0;
  Single tmax = ARaycast->T;
  TPoint3D n0;  // stays zero when the ray starts inside
  for (int i = 0; i < 3; ++i) {
    // For a ray parallel to this slab, the ray misses unless its start already lies between the
    // two faces.
    if (std::abs(dv[i]) < 1e-8f) {
      if (pv[i] < -ev[i] || pv[i] > ev[i]) return false;
    } else {
      const Single s = SignOf(dv[i]);
      // t0 is when the ray enters through the face it approaches, and t1 is when it exits. For
      // example, pv=-3, ev=1, dv=2 and s=1 give t0=1 and t1=2.
      const Single t0 = -(s * ev[i] + pv[i]) / dv[i];
      const Single t1 = (s * ev[i] - pv[i]) / dv[i];
      if (t0 > tmin) {
        tmin = t0;
        // The normal faces against the ray on the axis entered last.
        n0 = {0, 0, 0};
        (i == 0 ? n0.X : i == 1 ? n0.Y : n0.Z) = -s;
      }
      tmax = MinOfSingle(tmax, t1);
      // An empty interval, or an exit before ARaycast->T caps it, is a miss.
      if (tmin > tmax) return false;
    }
  }
  ARaycast->Normal = MatMulVec(w.Rotation, n0);
  ARaycast->Toi = tmin;
  return true;
}

void TQ3BoxCollider::SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) {
  if (AOther->ShapeKind() == TQ3ShapeKind::Box) {
    auto* box = static_cast<TQ3BoxCollider*>(AOther);
    BoxToBox(AManifold, this, box);
  } else if (AOther->IsSphere()) {
    auto* sphere = static_cast<TQ3SphereCollider*>(AOther);
    BoxToSphere(AManifold, this, sphere);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Capsule) {
    auto* capsule = static_cast<TQ3CapsuleCollider*>(AOther);
    BoxToCapsule(AManifold, this, capsule);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Mesh) {
    auto* mesh = static_cast<TQ3MeshCollider*>(AOther);
    BoxToMesh(AManifold, this, mesh);
    // BoxToMesh yields the mesh's triangle normal, which runs from the mesh to the box, so it is
    // flipped to run from this box.
    AManifold->Normal = -AManifold->Normal;
  }
}

void TQ3BoxCollider::Render(const TQ3Transform& TX, bool /*Awake*/, PQ3Render ARender) const {
  Q3RenderBoxShape(*this, TX, ARender);
}

}  // namespace Norvale
