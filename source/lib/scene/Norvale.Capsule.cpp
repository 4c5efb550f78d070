/*
 * Builds a capsule mesh: two hemispheres of radius Radius joined by a straight tube whose length
 * is Height minus twice the radius. The Radius, Segments and Rings setters clamp their value and
 * rebuild, and each resize rebuilds too. RebuildMesh writes the two pole vertices first. It then
 * writes, for each segment, a lower and an upper vertex per ring. Each segment is stitched to the
 * one before it, with segment 0 joined to the last.
 */
#include "Norvale.Capsule.h"

#include <algorithm>
#include <cmath>

#include "Norvale.Cube.h"
#include "Norvale.Utils.Math.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleCapsule, "Norvale.Capsule")
NV_FIELDS(TNorvaleCapsule) {
  using C = TNorvaleCapsule;
  return {
      Field("FRadius", &C::FRadius),
      Field("FSegments", &C::FSegments),
      Field("FRings", &C::FRings),
  };
}
NV_PUBLISHED(TNorvaleCapsule) {
  using C = TNorvaleCapsule;
  return {
      Prop("Radius", &C::Radius, &C::SetRadius),
      Prop("Segments", &C::Segments, &C::SetSegments),
      Prop("Rings", &C::Rings, &C::SetRings),
      Prop("HitTest").Default(true),
  };
}

using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

namespace {

const bool GCapsuleRegistered = [] {
  rtl::RegisterClass(TNorvaleCapsule::StaticClass());
  return true;
}();

constexpr Single DegToRad = static_cast<Single>(M_PI / 180.0);

}  // namespace

// Longitude turns about Y from +Z toward +X, and positive latitude points down, so (0, 0) gives
// (0, 0, AScaleXZ) and latitude 90 gives (0, -AScaleY, 0).
TPoint3D CapsuleSpherePoint(Single ALongitude, Single ALatitude, Single AScaleXZ, Single AScaleY) {
  const Single l = ALongitude * DegToRad, b = ALatitude * DegToRad;
  return {std::sin(l) * std::cos(b) * AScaleXZ, -std::sin(b) * AScaleY, std::cos(l) * std::cos(b) * AScaleXZ};
}

TNorvaleCapsule::TNorvaleCapsule(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {
  // The cast null picks the constructor overload that takes a TCustomDef pointer.
  SetDef(rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr)));
}

void TNorvaleCapsule::AfterConstruction() {
  TNorvaleMesh::AfterConstruction();
  // RebuildMesh returns at once while MeshData is null.
  RebuildMesh();
}

void TNorvaleCapsule::SetRadius(Single AValue) {
  // The check runs before clamping, so with Radius already at 0.01, setting 0 clamps to 0.01 again
  // and still rebuilds.
  if (AValue == FRadius) return;
  FRadius = EnsureRangeSingle(AValue, 0.01f, 1000.0f);
  RebuildMesh();
}

void TNorvaleCapsule::SetSegments(Integer AValue) {
  if (AValue == FSegments) return;
  FSegments = EnsureRangeInt(AValue, 1, 1024);
  RebuildMesh();
}

void TNorvaleCapsule::SetRings(Integer AValue) {
  if (AValue == FRings) return;
  FRings = EnsureRangeInt(AValue, 1, 1024);
  RebuildMesh();
}

void TNorvaleCapsule::Resize3D() {
  RecalcAbsolute();
  TNorvaleMesh::Resize3D();
  // Width and Height feed the tube length and the texture coordinates.
  RebuildMesh();
}

void TNorvaleCapsule::RebuildMesh() {
  fmx::TMeshData* data = MeshData();
  if (!data) return;
  const Single R = FRadius;
  const Integer S = FSegments, N = FRings;
  // A Height below twice the radius leaves no straight part: the two halves meet and the
  // capsule is a sphere (a negative length would turn part of the mesh inside out).
  const Single L = std::max(0.0f, Height() - 2 * R), h = L / 2;
  // Each segment has 4N triangles: 2 at the poles, 4 per later ring and 2 across the tube. With
  // S=4 and N=2 that is 18 vertices and 96 indices.
  PrepareMeshData(data, 2 * N * S + 2, 12 * N * S);
  fmx::TVertexBuffer* vb = data->VertexBuffer();
  fmx::TIndexBuffer* ib = data->IndexBuffer();
  // A zero divisor (no width, or no straight part) gives a coordinate of 0, never a NaN or
  // an infinity.
  const Single width = Width();
  auto texCoord = [&](const TPoint3D& P) {
    const Single u = width != 0 ? P.X / width : 0;
    const Single v = L != 0 ? P.Y / L : 0;
    return fmx::TPointF{std::isfinite(u) ? u : 0, std::isfinite(v) ? v : 0};
  };
  auto put = [&](Integer k, const TPoint3D& P, const TPoint3D& N) {
    vb->SetVertices(k, P);
    vb->SetNormals(k, N);
    vb->SetTexCoord0(k, texCoord(P));
  };
  put(0, {0, -h - R, 0}, {0, -1, 0});
  put(1, {0, h + R, 0}, {0, 1, 0});
  Integer n = 0;
  auto triangle = [&](Integer a, Integer b, Integer c) {
    ib->SetIndices(n++, a);
    ib->SetIndices(n++, b);
    ib->SetIndices(n++, c);
  };
  for (Integer s = 0; s < S; ++s) {
    const Single lambda = s * 360.0f / S;
    // After the ring loop these hold the equator (r = N) vertices, which the tube triangles use.
    Integer Lp = 0, Up = 0, L0 = 0, U0 = 0;
    for (Integer r = 1; r <= N; ++r) {
      // Runs from 90 - 90/N down to 0, so N=2 gives 45 then 0. The pole itself is vertex 0 or 1.
      const Single beta = 90.0f - r * 90.0f / N;
      const TPoint3D m = CapsuleSpherePoint(lambda, beta, 1, 1);
      // Lower vertices take even slots and upper ones odd slots: s=1, r=1, N=3 gives 8 and 9.
      L0 = 2 + 2 * (s * N + r - 1);
      U0 = L0 + 1;
      put(L0, {R * m.X, R * m.Y - h, R * m.Z}, m);
      put(U0, {R * m.X, h - R * m.Y, R * m.Z}, {m.X, -m.Y, m.Z});
      Lp = L0 - 2 * N;
      Up = U0 - 2 * N;
      if (s == 0) {
        // For segment 0 the previous segment is the last one: with N=2 and S=4, Lp = 2 - 4 + 16 =
        // 14.
        Lp += 2 * N * S;
        Up += 2 * N * S;
      }
      if (r == 1) {
        triangle(0, Lp, L0);
        triangle(1, U0, Up);
      } else {
        const Integer Lr = L0 - 2, Ur = U0 - 2, Lpr = Lp - 2, Upr = Up - 2;
        triangle(Lr, Lpr, L0);
        triangle(Lpr, Lp, L0);
        triangle(Up, Upr, U0);
        triangle(Upr, Ur, U0);
      }
    }
    // Quad across the straight part, joining this segment's equator pair to the previous
    // segment's.
    triangle(Lp, U0, L0);
    triangle(Up, U0, Lp);
  }
  ComputeTangentsAndBinormals();
  MakeStatic();
}

}  // namespace Norvale
