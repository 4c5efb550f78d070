/*
 * Builds a sphere mesh of diameter 1 centred on the origin, with Y as the up axis, and registers
 * the class so it can be created by name. The mesh has H latitude rows of A+1 vertices each, where
 * the last vertex of a row repeats the first for the texture seam, plus A north-pole vertices. The
 * class constructor installs a mesh definition, AfterConstruction builds the mesh, and each
 * subdivision setter rebuilds it. RebuildMesh writes positions, texture coordinates and normals,
 * fills the index buffer, and then solves tangents.
 */
#include "Norvale.Sphere.h"

#include <algorithm>
#include <cmath>

#include "Norvale.Cube.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleSphere, "Norvale.Sphere")
NV_FIELDS(TNorvaleSphere) {
  using C = TNorvaleSphere;
  return {
      Field("FSubdivisionsAxes", &C::FSubdivisionsAxes),
      Field("FSubdivisionsHeight", &C::FSubdivisionsHeight),
  };
}
NV_PUBLISHED(TNorvaleSphere) {
  using C = TNorvaleSphere;
  return {
      Prop("SubdivisionsAxes", &C::SubdivisionsAxes, &C::SetSubdivisionsAxes).Default(16),
      Prop("SubdivisionsHeight", &C::SubdivisionsHeight, &C::SetSubdivisionsHeight).Default(12),
      Prop("HitTest").Default(true),
  };
}

using fmx::TPoint3D;
using fmx::TPointF;
using rtl::Integer;
using rtl::Single;

namespace {

// Runs during static initialisation, so the class is registered before any stream or by-name
// lookup needs it.
const bool GSphereRegistered = [] {
  rtl::RegisterClass(TNorvaleSphere::StaticClass());
  return true;
}();

constexpr Single DegToRad = static_cast<Single>(M_PI / 180.0);

}  // namespace

TNorvaleSphere::TNorvaleSphere(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {
  SetDef(rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr)));
}

void TNorvaleSphere::AfterConstruction() {
  TNorvaleMesh::AfterConstruction();
  RebuildMesh(true);
}

// The equality test comes before the clamp. A value outside the range therefore still rebuilds:
// with 128 axes set, assigning 200 clamps back to 128 and rebuilds anyway.
void TNorvaleSphere::SetSubdivisionsAxes(Integer AValue) {
  if (AValue == FSubdivisionsAxes) return;
  FSubdivisionsAxes = std::clamp(AValue, 3, 128);
  RebuildMesh(true);
}

void TNorvaleSphere::SetSubdivisionsHeight(Integer AValue) {
  if (AValue == FSubdivisionsHeight) return;
  FSubdivisionsHeight = std::clamp(AValue, 2, 128);
  RebuildMesh(true);
}

void TNorvaleSphere::Resize3D() {
  RecalcAbsolute();
  TNorvaleMesh::Resize3D();
}

// Vertex k = w*i+j is column j of row i. Index w*i+A is that row's seam copy of column 0, and
// w*H+j is the pole vertex above column j. With the defaults A=16 and H=12, w=17, giving 17*12+16
// = 220 vertices and 6*16*11 = 1056 indices.
void TNorvaleSphere::RebuildMesh(bool AIsStatic) {
  fmx::TMeshData* data = MeshData();
  if (!data) return;
  const Integer A = FSubdivisionsAxes, H = FSubdivisionsHeight, w = A + 1;
  // Rows 0 and H-1 each add one triangle per column, and each of the H-2 middle rows adds two.
  // That gives 3A+6A(H-2)+3A = 6A(H-1) indices, which is exactly what the triangle lambda writes.
  PrepareMeshData(data, w * H + A, 6 * A * (H - 1));
  fmx::TVertexBuffer* vb = data->VertexBuffer();
  fmx::TIndexBuffer* ib = data->IndexBuffer();
  Integer n = 0;
  auto triangle = [&](Integer a, Integer b, Integer c) {
    ib->SetIndices(n++, a);
    ib->SetIndices(n++, b);
    ib->SetIndices(n++, c);
  };
  for (Integer i = 0; i < H; ++i) {
    // Row 0 sits at -90°, so its vertices all collapse onto the south pole. Row H-1 stops one step
    // short of +90°, and the separate pole vertices close the top.
    const Single theta = (-90.0f + i * 180.0f / H) * DegToRad;
    const Single v = static_cast<Single>(i) / H;
    for (Integer j = 0; j < A; ++j) {
      const Single phi = (j * 360.0f / A) * DegToRad;
      const Integer k = w * i + j;
      const TPoint3D direction{std::cos(theta) * std::cos(phi), std::sin(theta), std::cos(theta) * std::sin(phi)};
      vb->SetVertices(k, direction * 0.5f);
      vb->SetTexCoord0(k, {static_cast<Single>(j) / A, v});
      vb->SetNormals(k, direction.Normalize());
      if (j == 0) {
        vb->SetVertices(w * i + A, direction * 0.5f);
        vb->SetNormals(w * i + A, direction.Normalize());
        vb->SetTexCoord0(w * i + A, {1, v});
      }
      // Each collapsed south-pole vertex takes a u value centred on its column instead of j/A, and
      // its triangle reaches up into row 1.
      if (i == 0) {
        vb->SetTexCoord0(j, {(j + 0.5f) / A, 0});
        triangle(j, j + w + 1, j + w);
      } else if (i < H - 1) {
        triangle(k, k + w + 1, k + w);
        triangle(k, k + 1, k + w + 1);
      } else {
        // Closes the cap: k+w equals w*H+j, which is this column's pole vertex. For j=A-1, k+1 is
        // the row's seam vertex.
        const Integer pole = w * H + j;
        vb->SetVertices(pole, {0, 0.5f, 0});
        vb->SetTexCoord0(pole, {(j + 0.5f) / A, 1});
        vb->SetNormals(pole, {0, 1, 0});
        triangle(k, k + 1, k + w);
      }
    }
  }
  SolveTangents(data);
  if (AIsStatic) MakeStatic();
}

}  // namespace Norvale
