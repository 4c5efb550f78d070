/*
 * Routes a particle's contacts to the sphere routines. The particle test comes before IsSphere,
 * which is also true for particles, so a particle pair is gated by this collider's
 * CollisionDetection alone.
 */
#include "Norvale.Physics.Q3.Collider.Particle.h"

#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3ParticleCollider, "Norvale.Physics.Q3.Collider.Particle")
NV_IMPLEMENT_CLASS(TQ3ParticleColliderDef, "Norvale.Physics.Q3.Collider.Particle")

// A capsule (or anything else not listed) gives no contact.
void TQ3ParticleCollider::SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) {
  if (AOther->ShapeKind() == TQ3ShapeKind::Particle) {
    if (FCollisionDetection) SphereToSphere(AManifold, this, static_cast<TQ3SphereCollider*>(AOther));
  } else if (AOther->IsSphere()) {
    auto* sphere = static_cast<TQ3SphereCollider*>(AOther);
    SphereToSphere(AManifold, this, sphere);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Box) {
    auto* box = static_cast<TQ3BoxCollider*>(AOther);
    BoxToSphere(AManifold, box, this);
    // BoxToSphere took the box first, so the normal is turned to point from the particle.
    AManifold->Normal = -AManifold->Normal;
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Mesh) {
    auto* mesh = static_cast<TQ3MeshCollider*>(AOther);
    SphereToMesh(AManifold, this, mesh);
  }
}

}  // namespace Norvale
