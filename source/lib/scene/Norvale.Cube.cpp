#include "Norvale.Cube.h"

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

const bool GRegistered = [] {
  rtl::RegisterClass(TNorvaleCube::StaticClass());
  return true;
}();

}  // namespace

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

void PrepareMeshData(fmx::TMeshData* AData, Integer AVertices, Integer AIndices) {
  fmx::TVertexBuffer* vb = AData->VertexBuffer();
  vb->SetLength(0);
  vb->SetLength(AVertices);
  const fmx::TIndexBuffer indices(AIndices, AVertices > 65535 ? fmx::TIndexFormat::UInt32 : fmx::TIndexFormat::UInt16);
  AData->IndexBuffer()->Assign(&indices);
}

TNorvaleCube::TNorvaleCube(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {
  SetDef(rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr)));
}

void TNorvaleCube::AfterConstruction() {
  TNorvaleMesh::AfterConstruction();
  RebuildMesh(true);
}

void TNorvaleCube::SetSubdivisions(Integer& AField, Integer AValue) {
  if (AValue == AField) return;
  AField = AValue <= 0 ? 1 : AValue;
  RebuildMesh(true);
}

void TNorvaleCube::SetSubdivisionsWidth(Integer AValue) { SetSubdivisions(FSubdivisionsWidth, AValue); }
void TNorvaleCube::SetSubdivisionsHeight(Integer AValue) { SetSubdivisions(FSubdivisionsHeight, AValue); }
void TNorvaleCube::SetSubdivisionsDepth(Integer AValue) { SetSubdivisions(FSubdivisionsDepth, AValue); }

void TNorvaleCube::Resize3D() {
  RecalcAbsolute();
  TNorvaleMesh::Resize3D();
}

void TNorvaleCube::RebuildMesh(bool AIsStatic) {
  fmx::TMeshData* data = MeshData();
  if (!data) return;
  const Integer W = FSubdivisionsWidth, H = FSubdivisionsHeight, D = FSubdivisionsDepth;
  const Single dx = 1.0f / W, dy = 1.0f / H, dz = 1.0f / D;
  const Integer quads = 2 * W * D + 2 * W * H + 2 * D * H;
  PrepareMeshData(data, 4 * quads, 6 * quads);
  fmx::TVertexBuffer* vb = data->VertexBuffer();
  fmx::TIndexBuffer* ib = data->IndexBuffer();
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
    ComputeTriangleTangentBinormal(P[0], P[1], P[2], t[0], t[1], t[2], tangent, binormal);
    for (int i = 0; i < 4; ++i) {
      vb->SetTangents(base + i, tangent);
      vb->SetBiNormals(base + i, binormal);
    }
    const Integer order[6] = {0, 2, 1, 0, 3, 2};
    for (int i = 0; i < 6; ++i) ib->SetIndices(6 * q + i, base + order[i]);
    ++q;
  };
  // Exactly W, H or D rounds whatever the rounding of the running sums.
  auto loop = [](Single AStep, const auto& ABody) {
    for (Single v = -0.5f; v < 0.5f - AStep / 2; v += AStep) ABody(v);
  };
  using C = fmx::TAlphaColorF;
  loop(dz, [&](Single z) {
    loop(dx, [&](Single x) {
      quad({{x, -0.5f, z}, {x + dx, -0.5f, z}, {x + dx, -0.5f, z + dz}, {x, -0.5f, z + dz}}, {0, -1, 0}, C{1, 0, 0, 1},
           [](const TPoint3D& P) { return TPointF{P.X + 0.5f, 0.5f - P.Z}; });
    });
    loop(dx, [&](Single x) {
      quad({{x + dx, 0.5f, z + dz}, {x + dx, 0.5f, z}, {x, 0.5f, z}, {x, 0.5f, z + dz}}, {0, 1, 0}, C{0, 1, 0, 1},
           [](const TPoint3D& P) { return TPointF{P.X + 0.5f, P.Z + 0.5f}; });
    });
  });
  loop(dy, [&](Single y) {
    loop(dx, [&](Single x) {
      quad({{x, y, 0.5f}, {x + dx, y, 0.5f}, {x + dx, y + dy, 0.5f}, {x, y + dy, 0.5f}}, {0, 0, 1}, C{0, 0, 1, 1},
           [](const TPoint3D& P) { return TPointF{0.5f - P.X, P.Y + 0.5f}; });
    });
    loop(dx, [&](Single x) {
      quad({{x + dx, y + dy, -0.5f}, {x + dx, y, -0.5f}, {x, y, -0.5f}, {x, y + dy, -0.5f}}, {0, 0, -1},
           C{0, 1, 1, 1}, [](const TPoint3D& P) { return TPointF{P.X + 0.5f, P.Y + 0.5f}; });
    });
  });
  loop(dy, [&](Single y) {
    loop(dz, [&](Single z) {
      quad({{0.5f, y, z}, {0.5f, y + dy, z}, {0.5f, y + dy, z + dz}, {0.5f, y, z + dz}}, {1, 0, 0}, C{1, 0, 1, 1},
           [](const TPoint3D& P) { return TPointF{P.Z + 0.5f, P.Y + 0.5f}; });
    });
    loop(dz, [&](Single z) {
      quad({{-0.5f, y, z}, {-0.5f, y, z + dz}, {-0.5f, y + dy, z + dz}, {-0.5f, y + dy, z}}, {-1, 0, 0},
           C{1, 1, 0, 1}, [](const TPoint3D& P) { return TPointF{0.5f - P.Z, P.Y + 0.5f}; });
    });
  });
  TMeshDef::CalcTangentBinormals(vb, ib);
  if (AIsStatic) MakeStatic();
}

}  // namespace Norvale
