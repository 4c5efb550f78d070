/*
 * Wraps triangle mesh data as a collider. SetMesh is the one path that fills it: it builds the
 * triangles through a local matrix, their BVH accelerator and a model over them, then flags the
 * body's proxies. Bounds come from the accelerator's box, raycasts go through the mesh's own ray
 * test, and contacts go through the shared collide routines. Drawing sends the triangles as lines
 * under the world matrix.
 */
#include "Norvale.Physics.Q3.Collider.Mesh.h"

#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Utils.Math.h"
#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3MeshCollider, "Norvale.Physics.Q3.Collider.Mesh")
NV_IMPLEMENT_CLASS(TQ3MeshColliderDef, "Norvale.Physics.Q3.Collider.Mesh")


TQ3MeshCollider::TQ3MeshCollider() : FMaterial(rtl::CreateOwned<fmx::TColorMaterialSource>()) {
  FMaterial->SetColor(fmx::TAlphaColor(0xFF6495ED));
  FShapeKind = TQ3ShapeKind::Mesh;
}

void TQ3MeshCollider::SetMesh(const TMeshData* AData, const TMatrix3D& ALocal) {
  // The accelerator of the mesh about to be replaced is released first, because FMesh is
  // overwritten on the next line.
  FreeQ3MeshAccelerator(FMesh);
  FMesh = TQ3Mesh::Create(AData, ALocal);
  AccelerateQ3Mesh(FMesh);
  // The model is given the address of FMesh, so it is rebuilt after every new mesh.
  FModel = TQ3Model::Create(&FMesh);
  ProxyChanged();
}

void TQ3MeshCollider::ApplyDef(const TQ3ColliderDef* ADef) {
  if (const auto* def = dynamic_cast<const TQ3MeshColliderDef*>(ADef)) SetMesh(def->Data(), def->MeshMatrix());
}

void TQ3MeshCollider::ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const {
  // Until a mesh is set there is no accelerator, and the box is empty.
  if (!FMesh.Accelerator) {
    AABB = TQ3AABB::Zero();
    return;
  }
  const TQ3Transform w = GetWorldTransform(TX);
  AABB = FMesh.Accelerator->Bounds.Transform(w.Position, w.Rotation);
}

void TQ3MeshCollider::ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const {
  if (!FMesh.Accelerator) {
    OBB = TQ3OBB::Zero();
    return;
  }
  const TQ3Transform w = GetWorldTransform(TX);
  OBB = TQ3OBB::Create(FMesh.Accelerator->Bounds.GetExtent(), w.Position, w.Rotation);
}

bool TQ3MeshCollider::TestPoint(const TQ3Transform& /*TX*/, const TPoint3D& /*P*/) const {
  throw rtl::Exception("TODO: TQ3MeshCollider.TestPoint");
}

bool TQ3MeshCollider::Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const {
  const TQ3Transform w = GetWorldTransform(TX);
  TQ3RaycastResult hit;
  // A negative result is a miss and leaves ARaycast as it was.
  if (FMesh.Raycast(w.Position, w.Rotation, *ARaycast, hit) < 0) return false;
  // Toi and T both take the hit's parameter.
  ARaycast->Toi = hit.T;
  ARaycast->T = hit.T;
  ARaycast->Normal = hit.Normal;
  return true;
}

// Only the sphere pair flips its normal; the box, capsule and mesh routines are called with the
// other collider first and their normal is kept.
void TQ3MeshCollider::SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) {
  if (AOther->ShapeKind() == TQ3ShapeKind::Box) {
    auto* box = static_cast<TQ3BoxCollider*>(AOther);
    BoxToMesh(AManifold, box, this);
  } else if (AOther->IsSphere()) {
    auto* sphere = static_cast<TQ3SphereCollider*>(AOther);
    SphereToMesh(AManifold, sphere, this);
    AManifold->Normal = -AManifold->Normal;
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Capsule) {
    auto* capsule = static_cast<TQ3CapsuleCollider*>(AOther);
    CapsuleToMesh(AManifold, capsule, this);
  } else if (AOther->ShapeKind() == TQ3ShapeKind::Mesh) {
    auto* mesh = static_cast<TQ3MeshCollider*>(AOther);
    MeshToMesh(AManifold, mesh, this);
  }
}

void TQ3MeshCollider::Render(const TQ3Transform& TX, bool /*Awake*/, PQ3Render ARender) const {
  const TQ3Transform w = GetWorldTransform(TX);
  fmx::TContext3D* context = ARender->Context;
  const TMatrix3D saved = context->CurrentMatrix();
  // Restores the context's matrix however the drawing ends.
  struct TRestore {
    fmx::TContext3D* Context;
    TMatrix3D Matrix;
    ~TRestore() { Context->SetMatrix(Matrix); }
  } restore{context, saved};
  context->SetMatrix(w.ToMatrix3D());
  // The mesh data is owned by this local and freed when Render returns.
  const rtl::TOwned<TMeshData> data = FMesh.ToMeshData();
  context->DrawLines(data->VertexBuffer(), data->IndexBuffer(), FMaterial->Material());
}

TQ3MeshColliderDef::TQ3MeshColliderDef() : FData(rtl::CreateOwned<TMeshData>()) {}

void TQ3MeshColliderDef::Set(const TQ3Transform& ATX, const TMatrix3D& ALocal, const TMeshData* AMeshData) {
  FTx = ATX;
  FE = GetMatrixScale(ALocal) / 2;
  FMeshMatrix = ALocal;
  FData->Assign(AMeshData);
}

}  // namespace Norvale
