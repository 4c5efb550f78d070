// TNorvaleCube: the box primitive, a unit box centred on the origin whose faces are grids
// of quads, drawn at the control's size through the mesh matrix and from GPU buffers.
#pragma once

#include "Norvale.Mesh.h"

namespace Norvale {

// The tangent and binormal of a triangle from its positions and texture coordinates.
void ComputeTriangleTangentBinormal(const fmx::TPoint3D& AP0, const fmx::TPoint3D& AP1, const fmx::TPoint3D& AP2,
                                    const fmx::TPointF& AT0, const fmx::TPointF& AT1, const fmx::TPointF& AT2,
                                    fmx::TPoint3D& ATangent, fmx::TPoint3D& ABinormal);
// Empties the mesh data and sizes it for AVertices vertices and AIndices indices (32-bit
// indices once the vertices do not fit 16 bits).
void PrepareMeshData(fmx::TMeshData* AData, rtl::Integer AVertices, rtl::Integer AIndices);

class TNorvaleCube : public TNorvaleMesh {
  NV_CLASS(TNorvaleCube, TNorvaleMesh)
  NV_PUBLISHED_DECL(TNorvaleCube)
  NV_FIELDS_DECL(TNorvaleCube)
 public:
  explicit TNorvaleCube(rtl::TComponent* AOwner);
  // Builds the box and makes it static.
  void AfterConstruction() override;

  rtl::Integer SubdivisionsWidth() const { return FSubdivisionsWidth; }
  void SetSubdivisionsWidth(rtl::Integer AValue);
  rtl::Integer SubdivisionsHeight() const { return FSubdivisionsHeight; }
  void SetSubdivisionsHeight(rtl::Integer AValue);
  rtl::Integer SubdivisionsDepth() const { return FSubdivisionsDepth; }
  void SetSubdivisionsDepth(rtl::Integer AValue);

  void LoadFromDefinition(TCustomDef* ADef) override { TNorvaleMesh::LoadFromDefinition(ADef); }
  void StoreToDefinition(TCustomDef* ADef) override { TNorvaleMesh::StoreToDefinition(ADef); }
  virtual void RebuildMesh(bool AIsStatic);

 protected:
  void Render() override { TNorvaleMesh::Render(); }
  void Resize3D() override;

 private:
  void SetSubdivisions(rtl::Integer& AField, rtl::Integer AValue);

  rtl::Integer FSubdivisionsWidth = 1;
  rtl::Integer FSubdivisionsHeight = 1;
  rtl::Integer FSubdivisionsDepth = 1;
};

}  // namespace Norvale
