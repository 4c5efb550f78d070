// The triangle-mesh collider: its triangles (in the collider's frame) with their BVH, a
// model over them for the broad phase, and a colour material source to draw them with.
#pragma once

#include "Norvale.Physics.Q3.Collider.h"
#include "fmx/Materials.h"
#include "fmx/MeshData.h"

namespace Norvale {

class TQ3MeshCollider : public TQ3Collider {
  NV_CLASS(TQ3MeshCollider, TQ3Collider)
 public:
  TQ3MeshCollider();

  // Only a TQ3MeshColliderDef sets the mesh; any other definition is ignored.
  void ApplyDef(const TQ3ColliderDef* ADef) override;
  void ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const override;
  void ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const override;
  // Raises Exception "TODO: TQ3MeshCollider.TestPoint".
  bool TestPoint(const TQ3Transform& TX, const TPoint3D& P) const override;
  bool Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const override;
  void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) override;
  // The triangles as lines under the collider's world matrix; the context's matrix is
  // restored afterwards, also when drawing raises.
  void Render(const TQ3Transform& TX, bool Awake, PQ3Render ARender) const override;

  // Rebuilds the triangles (through ALocal), the BVH and the model.
  void SetMesh(const TMeshData* AData, const TMatrix3D& ALocal);
  const TQ3Mesh& Mesh() const { return FMesh; }
  TQ3Model* Model() { return &FModel; }
  const TQ3Model& Model() const { return FModel; }
  fmx::TColorMaterialSource* Material() const { return FMaterial.get(); }

 protected:
  TQ3Mesh FMesh;
  TQ3Model FModel;
  rtl::TOwned<fmx::TColorMaterialSource> FMaterial;
};

class TQ3MeshColliderDef : public TQ3ColliderDef {
  NV_CLASS(TQ3MeshColliderDef, TQ3ColliderDef)
 public:
  TQ3MeshColliderDef();
  using TQ3ColliderDef::Set;
  // E := the matrix scale / 2; the mesh data is copied.
  void Set(const TQ3Transform& ATX, const TMatrix3D& ALocal, const TMeshData* AMeshData);
  const TMeshData* Data() const { return FData.get(); }
  const TMatrix3D& MeshMatrix() const { return FMeshMatrix; }

 private:
  rtl::TOwned<TMeshData> FData;
  TMatrix3D FMeshMatrix = TMatrix3D::Identity();
};

}  // namespace Norvale
