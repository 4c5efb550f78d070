/*
 * Builds the box primitive: a unit cube centred on the origin whose six faces are W×H, W×D or H×D
 * grids of quads, each face with its own normal, colour and texture mapping. Every subdivision
 * setter clamps its value, works out the resulting vertex and index counts in saturating 64-bit
 * arithmetic and checks them against the buffer limits before storing anything. It then stores the
 * value and rebuilds through StoreAndRebuild, which restores the old value and mesh if the rebuild
 * raises. RebuildMesh checks the counts again, sizes the buffers through PrepareMeshData, fills
 * one quad at a time and makes the mesh static on request.
 */
#include "Norvale.Cube.h"

#include <algorithm>
#include <limits>

#include "rtl/Exceptions.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleCube, "Norvale.Cube")
NV_FIELDS(TNorvaleCube) {
  using C = TNorvaleCube;
  return {
      Field("FSubdivisionsWidth", &C::FSubdivisionsWidth),
      Field("FSubdivisionsHeight", &C::FSubdivisionsHeight),
      Field("FSubdivisionsDepth", &C::FSubdivisionsDepth),
  };
}
// The defaults of 1 match the initial values of the three fields in the class.
NV_PUBLISHED(TNorvaleCube) {
  using C = TNorvaleCube;
  return {
      Prop("SubdivisionsDepth", &C::SubdivisionsDepth, &C::SetSubdivisionsDepth).Default(1),
      Prop("SubdivisionsHeight", &C::SubdivisionsHeight, &C::SetSubdivisionsHeight).Default(1),
      Prop("SubdivisionsWidth", &C::SubdivisionsWidth, &C::SetSubdivisionsWidth).Default(1),
      Prop("HitTest").Default(true),
  };
}

using fmx::TPoint3D;
using fmx::TPointF;
using rtl::Integer;
using rtl::Single;

namespace {

// Registers the class once, during static initialisation, through a namespace-scope initialiser.
const bool GCubeRegistered = [] {
  rtl::RegisterClass(TNorvaleCube::StaticClass());
  return true;
}();

}  // namespace

// Solves the 2×2 texture-space system for the two edges. Example: edges (1,0,0) and (0,1,0) with
// coordinates (0,0), (1,0) and (0,1) give det = 1, tangent (1,0,0) and binormal (0,1,0).
void ComputeTriangleTangentBinormal(const TPoint3D& AP0, const TPoint3D& AP1, const TPoint3D& AP2, const TPointF& AT0,
                                    const TPointF& AT1, const TPointF& AT2, TPoint3D& ATangent, TPoint3D& ABinormal) {
  const TPoint3D e1 = AP1 - AP0, e2 = AP2 - AP0;
  const Single d1u = AT1.X - AT0.X, d1v = AT1.Y - AT0.Y;
  const Single d2u = AT2.X - AT0.X, d2v = AT2.Y - AT0.Y;
  const Single det = d1u * d2v - d1v * d2u;
  // A degenerate mapping gives no direction rather than an infinity.
  const Single r = det != 0 ? 1 / det : 0;
  ATangent = (e1 * d2v - e2 * d1v) * r;
  ABinormal = (e2 * d1u - e1 * d2u) * r;
}

// 65535 is the largest 16-bit index, so from 65536 vertices onward the indices are 32-bit.
void PrepareMeshData(fmx::TMeshData* AData, Integer AVertices, Integer AIndices) {
  fmx::TVertexBuffer* vb = AData->VertexBuffer();
  vb->SetLength(0);
  vb->SetLength(AVertices);
  const fmx::TIndexBuffer indices(AIndices, AVertices > 65535 ? fmx::TIndexFormat::UInt32 : fmx::TIndexFormat::UInt16);
  AData->IndexBuffer()->Assign(&indices);
}

// __builtin_mul_overflow reports overflow in either direction, and both cases saturate to the
// positive maximum, which CheckMeshCounts then refuses.
std::int64_t MeshCountMul(std::int64_t A, std::int64_t B) {
  std::int64_t r;
  return __builtin_mul_overflow(A, B, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

std::int64_t MeshCountAdd(std::int64_t A, std::int64_t B) {
  std::int64_t r;
  return __builtin_add_overflow(A, B, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

// The second rebuild puts back the mesh of the old value. A failure there is swallowed so that
// `throw;` passes on the first exception, the one still being handled.
void StoreAndRebuild(Integer& AField, Integer AValue, const std::function<void()>& ARebuild) {
  const Integer old = AField;
  AField = AValue;
  try {
    ARebuild();
  } catch (...) {
    AField = old;
    try {
      ARebuild();
    } catch (...) {
    }
    throw;
  }
}

// A null AData skips the check, matching RebuildMesh, which builds nothing without mesh data.
void CheckMeshCounts(const fmx::TMeshData* AData, const std::string& AWhat, std::int64_t AVertices,
                     std::int64_t AIndices) {
  if (!AData) return;
  // The limits of PrepareMeshData's buffers: their byte sizes are 32-bit.
  constexpr std::int64_t maxBytes = std::numeric_limits<Integer>::max();
  // At least 1 keeps the division defined. With a 32-byte vertex, maxVertices = 2147483647 / 32 =
  // 67108863.
  const std::int64_t vertexSize = std::max<Integer>(AData->VertexBuffer()->VertexSize(), 1);
  const std::int64_t maxVertices = maxBytes / vertexSize;
  // The index width follows PrepareMeshData's choice: 2 bytes up to 65535 vertices (at most
  // 1073741823 indices), otherwise 4 bytes (at most 536870911).
  const std::int64_t maxIndices = maxBytes / (AVertices > 65535 ? 4 : 2);
  // Negative counts are refused as well as oversized ones.
  if (AVertices >= 0 && AVertices <= maxVertices && AIndices >= 0 && AIndices <= maxIndices) return;
  throw rtl::EArgumentOutOfRangeException(AWhat + " makes a mesh of " + std::to_string(AVertices) + " vertices and " +
                                          std::to_string(AIndices) + " indices; the buffers hold at most " +
                                          std::to_string(maxVertices) + " vertices and " +
                                          std::to_string(maxIndices) + " indices");
}

TNorvaleCube::TNorvaleCube(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {
  SetDef(rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr)));
}

// The box is built only after the base class has finished its own AfterConstruction.
void TNorvaleCube::AfterConstruction() {
  TNorvaleMesh::AfterConstruction();
  RebuildMesh(true);
}

// Example: 1×1×1 gives 2+2+2 = 6 quads, so 24 vertices and 36 indices; W=2, H=3, D=4 gives
// 16+12+24 = 52 quads.
std::int64_t TNorvaleCube::QuadCount(Integer AWidth, Integer AHeight, Integer ADepth) {
  const std::int64_t W = AWidth, H = AHeight, D = ADepth;
  return MeshCountAdd(MeshCountAdd(MeshCountMul(2 * W, D), MeshCountMul(2 * W, H)), MeshCountMul(2 * D, H));
}

void TNorvaleCube::SetSubdivisions(Integer& AField, Integer AValue, const char* AName) {
  // The equality test uses the raw value, so 0 on a field holding 1 still goes on and rebuilds
  // with the clamped value 1.
  if (AValue == AField) return;
  // Zero and negative subdivisions become 1, so the steps 1/W, 1/H and 1/D below never divide by
  // zero.
  const Integer value = AValue <= 0 ? 1 : AValue;
  // The size is checked with the new value in place of the old one before anything
  // changes, so a refused value leaves the cube as it was.
  const auto with = [&](const Integer& AOther) { return &AOther == &AField ? value : AOther; };
  const std::int64_t quads = QuadCount(with(FSubdivisionsWidth), with(FSubdivisionsHeight), with(FSubdivisionsDepth));
  CheckMeshCounts(MeshData(), std::string(ClassName()) + "." + AName + " " + std::to_string(value),
                  MeshCountMul(4, quads), MeshCountMul(6, quads));
  StoreAndRebuild(AField, value, [this] { RebuildMesh(true); });
}

void TNorvaleCube::SetSubdivisionsWidth(Integer AValue) {
  SetSubdivisions(FSubdivisionsWidth, AValue, "SubdivisionsWidth");
}
void TNorvaleCube::SetSubdivisionsHeight(Integer AValue) {
  SetSubdivisions(FSubdivisionsHeight, AValue, "SubdivisionsHeight");
}
void TNorvaleCube::SetSubdivisionsDepth(Integer AValue) {
  SetSubdivisions(FSubdivisionsDepth, AValue, "SubdivisionsDepth");
}

// The absolute matrix is recalculated before the base class resizes.
void TNorvaleCube::Resize3D() {
  RecalcAbsolute();
  TNorvaleMesh::Resize3D();
}

void TNorvaleCube::RebuildMesh(bool AIsStatic) {
  fmx::TMeshData* data = MeshData();
  if (!data) return;
  const Integer W = FSubdivisionsWidth, H = FSubdivisionsHeight, D = FSubdivisionsDepth;
  const Single dx = 1.0f / W, dy = 1.0f / H, dz = 1.0f / D;
  const std::int64_t quadCount = QuadCount(W, H, D);
  // Checked again here so that both casts to Integer below cannot truncate: after the check,
  // 4·quadCount and 6·quadCount are each at most Integer's maximum.
  CheckMeshCounts(data, ClassName(), MeshCountMul(4, quadCount), MeshCountMul(6, quadCount));
  const Integer quads = static_cast<Integer>(quadCount);
  PrepareMeshData(data, 4 * quads, 6 * quads);
  fmx::TVertexBuffer* vb = data->VertexBuffer();
  fmx::TIndexBuffer* ib = data->IndexBuffer();
  // q is the number of quads written so far. Quad q owns vertices 4q..4q+3 and indices 6q..6q+5.
  Integer q = 0;
  // P0..P3 of one quad with the face's normal and colour; texture coordinates from each
  // vertex's own position.
  auto quad = [&](const TPoint3D (&P)[4], const TPoint3D& ANormal, const fmx::TAlphaColorF& AColor,
                  TPointF (*ATexCoord)(const TPoint3D&)) {
    const Integer base = 4 * q;
    TPointF t[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = ATexCoord(P[i]);
      vb->SetVertices(base + i, P[i]);
      vb->SetNormals(base + i, ANormal);
      vb->SetColor(0, base + i, AColor.ToAlphaColor());
      vb->SetTexCoord0(base + i, t[i]);
    }
    TPoint3D tangent, binormal;
    // The four corners lie in one plane and their texture coordinates are an affine function of
    // position, so the tangent of the first triangle serves the whole quad.
    ComputeTriangleTangentBinormal(P[0], P[1], P[2], t[0], t[1], t[2], tangent, binormal);
    for (int i = 0; i < 4; ++i) {
      vb->SetTangents(base + i, tangent);
      vb->SetBiNormals(base + i, binormal);
    }
    // Splits the quad into triangles (P0,P2,P1) and (P0,P3,P2).
    const Integer order[6] = {0, 2, 1, 0, 3, 2};
    for (int i = 0; i < 6; ++i) ib->SetIndices(6 * q + i, base + order[i]);
    ++q;
  };
  // Exactly ACount rounds: the rounds are counted, the running sum only gives the place (a
  // float sum compared with its bound miscounts once the steps are small).
  auto loop = [](Integer ACount, Single AStep, const auto& ABody) {
    // Places start at the face's −0.5 edge. Example: D = 3 gives z = −0.5, about −0.167 and about
    // 0.167, each cell reaching z + 1/3.
    Single v = -0.5f;
    for (Integer i = 0; i < ACount; ++i, v += AStep) ABody(v);
  };
  using C = fmx::TAlphaColorF;
  // The bottom (y = −0.5) and top (y = +0.5) faces: W×D grids, red and green.
  loop(D, dz, [&](Single z) {
    loop(W, dx, [&](Single x) {
      quad({{x, -0.5f, z}, {x + dx, -0.5f, z}, {x + dx, -0.5f, z + dz}, {x, -0.5f, z + dz}}, {0, -1, 0}, C{1, 0, 0, 1},
           [](const TPoint3D& P) { return TPointF{P.X + 0.5f, 0.5f - P.Z}; });
    });
    loop(W, dx, [&](Single x) {
      quad({{x + dx, 0.5f, z + dz}, {x + dx, 0.5f, z}, {x, 0.5f, z}, {x, 0.5f, z + dz}}, {0, 1, 0}, C{0, 1, 0, 1},
           [](const TPoint3D& P) { return TPointF{P.X + 0.5f, P.Z + 0.5f}; });
    });
  });
  // The front (z = +0.5) and back (z = −0.5) faces: W×H grids, blue and cyan.
  loop(H, dy, [&](Single y) {
    loop(W, dx, [&](Single x) {
      quad({{x, y, 0.5f}, {x + dx, y, 0.5f}, {x + dx, y + dy, 0.5f}, {x, y + dy, 0.5f}}, {0, 0, 1}, C{0, 0, 1, 1},
           [](const TPoint3D& P) { return TPointF{0.5f - P.X, P.Y + 0.5f}; });
    });
    loop(W, dx, [&](Single x) {
      quad({{x + dx, y + dy, -0.5f}, {x + dx, y, -0.5f}, {x, y, -0.5f}, {x, y + dy, -0.5f}}, {0, 0, -1},
           C{0, 1, 1, 1}, [](const TPoint3D& P) { return TPointF{P.X + 0.5f, P.Y + 0.5f}; });
    });
  });
  // The right (x = +0.5) and left (x = −0.5) faces: D×H grids, magenta and yellow.
  loop(H, dy, [&](Single y) {
    loop(D, dz, [&](Single z) {
      quad({{0.5f, y, z}, {0.5f, y + dy, z}, {0.5f, y + dy, z + dz}, {0.5f, y, z + dz}}, {1, 0, 0}, C{1, 0, 1, 1},
           [](const TPoint3D& P) { return TPointF{P.Z + 0.5f, P.Y + 0.5f}; });
    });
    loop(D, dz, [&](Single z) {
      quad({{-0.5f, y, z}, {-0.5f, y, z + dz}, {-0.5f, y + dy, z + dz}, {-0.5f, y + dy, z}}, {-1, 0, 0},
           C{1, 1, 0, 1}, [](const TPoint3D& P) { return TPointF{0.5f - P.Z, P.Y + 0.5f}; });
    });
  });
  // After all quads are filled, TMeshDef::CalcTangentBinormals runs over the whole vertex and
  // index buffer. MakeStatic follows only when AIsStatic is set.
  TMeshDef::CalcTangentBinormals(vb, ib);
  if (AIsStatic) MakeStatic();
}

}  // namespace Norvale
