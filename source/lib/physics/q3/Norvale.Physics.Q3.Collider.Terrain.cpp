/*
 * Lets a terrain collider take its mesh only from a terrain definition; any other definition, a
 * plain mesh one included, changes nothing.
 */
#include "Norvale.Physics.Q3.Collider.Terrain.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3TerrainColliderDef, "Norvale.Physics.Q3.Collider.Terrain")
NV_IMPLEMENT_CLASS(TQ3TerrainCollider, "Norvale.Physics.Q3.Collider.Terrain")

void TQ3TerrainCollider::ApplyDef(const TQ3ColliderDef* ADef) {
  if (const auto* def = dynamic_cast<const TQ3TerrainColliderDef*>(ADef)) SetMesh(def->Data(), def->MeshMatrix());
}

}  // namespace Norvale
