#include "Norvale.Physics.Q3.Collider.Particle.h"

#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3ParticleCollider, "Norvale.Physics.Q3.Collider.Particle")
NV_IMPLEMENT_CLASS(TQ3ParticleColliderDef, "Norvale.Physics.Q3.Collider.Particle")

// A capsule (or anything else not listed) gives no contact.
void TQ3ParticleCollider::SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) {
  if (dynamic_cast<TQ3ParticleCollider*>(AOther)) {
    if (FCollisionDetection) SphereToSphere(AManifold, this, static_cast<TQ3SphereCollider*>(AOther));
  } else if (auto* sphere = dynamic_cast<TQ3SphereCollider*>(AOther)) {
    SphereToSphere(AManifold, this, sphere);
  } else if (auto* box = dynamic_cast<TQ3BoxCollider*>(AOther)) {
    BoxToSphere(AManifold, box, this);
    AManifold->Normal = -AManifold->Normal;
  } else if (auto* mesh = dynamic_cast<TQ3MeshCollider*>(AOther)) {
    SphereToMesh(AManifold, this, mesh);
  }
}

}  // namespace Norvale
