// The terrain collider: a mesh collider set only from terrain definitions.
#pragma once

#include "Norvale.Physics.Q3.Collider.Mesh.h"

namespace Norvale {

class TQ3TerrainColliderDef : public TQ3MeshColliderDef {
  NV_CLASS(TQ3TerrainColliderDef, TQ3MeshColliderDef)
 public:
  TQ3TerrainColliderDef() = default;
};

class TQ3TerrainCollider : public TQ3MeshCollider {
  NV_CLASS(TQ3TerrainCollider, TQ3MeshCollider)
 public:
  TQ3TerrainCollider() = default;
  void ApplyDef(const TQ3ColliderDef* ADef) override;
};

}  // namespace Norvale
