/*
 * Builds a unit cylinder of height 1 and radius 0.5, centred on the origin. It consists of two
 * caps made of C concentric rings around a centre vertex and a side made of K+1 rows of A+1
 * vertices, where column A repeats column 0 at the seam. The setters clamp values to a minimum (3
 * axes, 1 otherwise), check the counts from CylinderCounts against the buffers before anything
 * changes, and rebuild through StoreAndRebuild. RebuildMesh lays out vertices in the order top
 * rings, bottom rings, side rows and then the two centres. It writes positions, normals and
 * texture coordinates, then triangles, then tangents.
 */
#include "Norvale.Cylinder.h"

#include <cmath>

#include "Norvale.Cube.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleCylinder, "Norvale.Cylinder")
NV_FIELDS(TNorvaleCylinder) {
  using C = TNorvaleCylinder;
  return {
      Field("FSubdivisionsAxes", &C::FSubdivisionsAxes),
      Field("FSubdivisionsCap", &C::FSubdivisionsCap),
      Field("FSubdivisionsHeight", &C::FSubdivisionsHeight),
  };
}
// The defaults 12, 1 and 1 match the fields' initial values in the class.
NV_PUBLISHED(TNorvaleCylinder) {
  using C = TNorvaleCylinder;
  return {
      Prop("SubdivisionsAxes", &C::SubdivisionsAxes, &C::SetSubdivisionsAxes).Default(12),
      Prop("SubdivisionsCap", &C::SubdivisionsCap, &C::SetSubdivisionsCap).Default(1),
      Prop("SubdivisionsHeight", &C::SubdivisionsHeight, &C::SetSubdivisionsHeight).Default(1),
      Prop("HitTest").Default(true),
  };
}

using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

namespace {

const bool GCylinderRegistered = [] {
  rtl::RegisterClass(TNorvaleCylinder::StaticClass());
  return true;
}();

// M_PI in degrees: angles below are computed as j·360/A degrees and converted with this factor.
constexpr Single DegToRad = static_cast<Single>(M_PI / 180.0);

}  // namespace

TNorvaleCylinder::TNorvaleCylinder(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {
  SetDef(rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr)));
}

void TNorvaleCylinder::AfterConstruction() {
  TNorvaleMesh::AfterConstruction();
  RebuildMesh(true);
}

namespace {

// Vertex count 2·(w·C + 1) + w·(K + 1) and index count 6·(K·A + A + 2·A·(C - 1)), w = A + 1.
void CylinderCounts(Integer AAxes, Integer ACap, Integer AHeight, std::int64_t& AVertices, std::int64_t& AIndices) {
  // Example: A = 12, C = 1, K = 1 gives w = 13, 2·(13+1) + 13·2 = 54 vertices and 6·(12+12+0) =
  // 144 indices, which is 24 cap and 24 side triangles.
  const std::int64_t A = AAxes, C = ACap, K = AHeight, w = A + 1;
  AVertices = MeshCountAdd(MeshCountMul(2, MeshCountAdd(MeshCountMul(w, C), 1)), MeshCountMul(w, K + 1));
  AIndices = MeshCountMul(
      6, MeshCountAdd(MeshCountAdd(MeshCountMul(K, A), A), MeshCountMul(MeshCountMul(2, A), C - 1)));
}

}  // namespace

void TNorvaleCylinder::SetSubdivision(Integer& AField, Integer AValue, Integer AMin, const char* AName) {
  if (AValue == AField) return;
  // The equality test before clamping compares the raw value, so a value below the minimum still
  // rebuilds with AMin.
  const Integer value = AValue < AMin ? AMin : AValue;
  // Checked with the new value in place before anything changes: a refused value leaves
  // the cylinder as it was.
  const auto with = [&](const Integer& AOther) { return &AOther == &AField ? value : AOther; };
  std::int64_t vertices, indices;
  CylinderCounts(with(FSubdivisionsAxes), with(FSubdivisionsCap), with(FSubdivisionsHeight), vertices, indices);
  CheckMeshCounts(MeshData(), ClassName() + "." + AName + " " + std::to_string(value), vertices, indices);
  StoreAndRebuild(AField, value, [this] { RebuildMesh(true); });
}

void TNorvaleCylinder::SetSubdivisionsAxes(Integer AValue) {
  SetSubdivision(FSubdivisionsAxes, AValue, 3, "SubdivisionsAxes");
}

void TNorvaleCylinder::SetSubdivisionsCap(Integer AValue) {
  SetSubdivision(FSubdivisionsCap, AValue, 1, "SubdivisionsCap");
}

void TNorvaleCylinder::SetSubdivisionsHeight(Integer AValue) {
  SetSubdivision(FSubdivisionsHeight, AValue, 1, "SubdivisionsHeight");
}

void TNorvaleCylinder::Resize3D() {
  RecalcAbsolute();
  TNorvaleMesh::Resize3D();
}

void TNorvaleCylinder::RebuildMesh(bool AIsStatic) {
  fmx::TMeshData* data = MeshData();
  if (!data) return;
  std::int64_t vertexCount, indexCount;
  CylinderCounts(FSubdivisionsAxes, FSubdivisionsCap, FSubdivisionsHeight, vertexCount, indexCount);
  CheckMeshCounts(data, ClassName(), vertexCount, indexCount);
  // Every vertex number below is under the checked count, so 32 bits hold it.
  const Integer A = FSubdivisionsAxes, C = FSubdivisionsCap, K = FSubdivisionsHeight, w = A + 1;
  const Integer count = static_cast<Integer>(vertexCount);
  PrepareMeshData(data, count, static_cast<Integer>(indexCount));
  fmx::TVertexBuffer* vb = data->VertexBuffer();
  fmx::TIndexBuffer* ib = data->IndexBuffer();
  // The two centres take the last two vertex numbers, after 2·w·C ring vertices and w·(K+1) side
  // vertices.
  const Integer bottomCentre = count - 2, topCentre = count - 1;
  auto top = [&](Integer i, Integer j) { return w * i + j; };
  auto bottom = [&](Integer i, Integer j) { return w * C + w * i + j; };
  auto side = [&](Integer j, Integer r) { return 2 * w * C + w * r + j; };
  auto put = [&](Integer k, const TPoint3D& P, const TPoint3D& N, const fmx::TPointF& T) {
    vb->SetVertices(k, P);
    vb->SetNormals(k, N);
    vb->SetTexCoord0(k, T);
  };
  put(topCentre, {0, 0.5f, 0}, {0, 1, 0}, {0.5f, 0.5f});
  put(bottomCentre, {0, -0.5f, 0}, {0, -1, 0}, {0.5f, 0.5f});
  for (Integer i = 0; i < C; ++i) {
    // Ring i has radius 0.5·(i+1)/C, so the outermost ring, i = C−1, lies on the side's radius
    // 0.5.
    const Single rho = 0.5f * (i + 1) / C;
    for (Integer j = 0; j < A; ++j) {
      const Single phi = (j * 360.0f / A) * DegToRad;
      const Single c = std::cos(phi), s = std::sin(phi);
      // Column 0 is also written to column A, so the triangles below can use j+1 up to A without
      // wrapping. On the caps both copies are identical.
      for (Integer jj : {j, j == 0 ? A : -1}) {
        if (jj < 0) continue;
        // The caps' texture coordinates differ in the sign of the rho·s term, so the top and
        // bottom are mapped as mirror images.
        put(top(i, jj), {rho * c, 0.5f, rho * s}, {0, 1, 0}, {0.5f - rho * s, 0.5f + rho * c});
        put(bottom(i, jj), {rho * c, -0.5f, rho * s}, {0, -1, 0}, {0.5f + rho * s, 0.5f + rho * c});
      }
    }
  }
  for (Integer r = 0; r <= K; ++r) {
    // Row 0 is the top edge (y = 0.5, v = 1) and row K the bottom edge (y = −0.5, v = 0).
    const Single y = 0.5f - static_cast<Single>(r) / K;
    const Single v = 1 - static_cast<Single>(r) / K;
    for (Integer j = 0; j < A; ++j) {
      const Single phi = (j * 360.0f / A) * DegToRad;
      const Single c = std::cos(phi), s = std::sin(phi);
      const TPoint3D normal = TPoint3D{c, 0, s}.Normalize();
      put(side(j, r), {0.5f * c, y, 0.5f * s}, normal, {static_cast<Single>(j) / A, v});
      // The seam copy takes u = 1 while column 0 has u = 0, so the side texture spans 0..1 once
      // around without wrapping back.
      if (j == 0) put(side(A, r), {0.5f * c, y, 0.5f * s}, normal, {1, v});
    }
  }
  Integer n = 0;
  auto triangle = [&](Integer a, Integer b, Integer c) {
    ib->SetIndices(n++, a);
    ib->SetIndices(n++, b);
    ib->SetIndices(n++, c);
  };
  for (Integer i = 0; i < C; ++i)
    for (Integer j = 0; j < A; ++j) {
      // The innermost ring forms a fan around its centre. Each outer ring is joined to the ring
      // inside it by two triangles per column. The bottom triangles list their corners in the
      // opposite order to the top ones, so the two caps wind opposite ways.
      if (i == 0) {
        triangle(top(0, j), top(0, j + 1), topCentre);
        triangle(bottom(0, j), bottomCentre, bottom(0, j + 1));
      } else {
        triangle(top(i, j), top(i - 1, j + 1), top(i - 1, j));
        triangle(top(i, j), top(i, j + 1), top(i - 1, j + 1));
        triangle(bottom(i, j), bottom(i - 1, j), bottom(i - 1, j + 1));
        triangle(bottom(i, j), bottom(i - 1, j + 1), bottom(i, j + 1));
      }
    }
  for (Integer r = 0; r < K; ++r)
    for (Integer j = 0; j < A; ++j) {
      // Each side cell between rows r and r+1 and columns j and j+1 becomes two triangles.
      triangle(side(j, r), side(j, r + 1), side(j + 1, r + 1));
      triangle(side(j, r), side(j + 1, r + 1), side(j + 1, r));
    }
  // Tangents come after every index is written, and MakeStatic only when AIsStatic is set.
  ComputeTangentsAndBinormals();
  if (AIsStatic) MakeStatic();
}

}  // namespace Norvale
