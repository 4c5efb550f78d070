// TNorvaleCube: the box primitive, a unit box centred on the origin whose faces are grids
// of quads, drawn at the control's size through the mesh matrix and from GPU buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Norvale.Mesh.h"

namespace Norvale {

// The tangent and binormal of a triangle from its positions and texture coordinates.
void ComputeTriangleTangentBinormal(const fmx::TPoint3D& AP0, const fmx::TPoint3D& AP1, const fmx::TPoint3D& AP2,
                                    const fmx::TPointF& AT0, const fmx::TPointF& AT1, const fmx::TPointF& AT2,
                                    fmx::TPoint3D& ATangent, fmx::TPoint3D& ABinormal);
// Empties the mesh data and sizes it for AVertices vertices and AIndices indices (32-bit
// indices once the vertices do not fit 16 bits).
void PrepareMeshData(fmx::TMeshData* AData, rtl::Integer AVertices, rtl::Integer AIndices);

// Vertex and index counts of a primitive in 64 bits. Subdivisions may come from a form
// stream, so the products and sums saturate instead of wrapping: a count past the range is
// past every buffer anyway.
std::int64_t MeshCountMul(std::int64_t A, std::int64_t B);
std::int64_t MeshCountAdd(std::int64_t A, std::int64_t B);
// Raises before anything is built when AVertices vertices or AIndices indices do not fit
// the buffers of AData; AWhat names the primitive and the setting in the message.
void CheckMeshCounts(const fmx::TMeshData* AData, const std::string& AWhat, std::int64_t AVertices,
                     std::int64_t AIndices);
// Stores AValue in AField and rebuilds through ARebuild; when the rebuild raises, the old
// value and its mesh are put back before the error goes on.
void StoreAndRebuild(rtl::Integer& AField, rtl::Integer AValue, const std::function<void()>& ARebuild);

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
  // The quads of a box with these subdivisions (2·W·D + 2·W·H + 2·D·H), without overflow.
  static std::int64_t QuadCount(rtl::Integer AWidth, rtl::Integer AHeight, rtl::Integer ADepth);

 protected:
  void Render() override { TNorvaleMesh::Render(); }
  void Resize3D() override;

 private:
  void SetSubdivisions(rtl::Integer& AField, rtl::Integer AValue, const char* AName);

  rtl::Integer FSubdivisionsWidth = 1;
  rtl::Integer FSubdivisionsHeight = 1;
  rtl::Integer FSubdivisionsDepth = 1;
};

}  // namespace Norvale
