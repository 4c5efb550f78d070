/*
 * Holds the collider code shared by every shape: the world transform cache, box-based mass data,
 * passing a pair to its first collider, and helpers that turn half extents E into a world box or
 * draw them. The helpers walk the same eight corners, numbered by three bits: bit 2 chooses X, bit
 * 1 Y and bit 0 Z.
 */
#include "Norvale.Physics.Q3.Collider.h"

#include <limits>

#include "Norvale.Physics.Q3.Body.h"
#include "fmx/Context3D.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3Collider, "Norvale.Physics.Q3.Collider")
NV_IMPLEMENT_CLASS(TQ3ColliderDef, "Norvale.Physics.Q3.Collider")

namespace {
constexpr auto kWorldBoxColor = fmx::TAlphaColor(0xFF6495ED);
}

void TQ3Collider::ApplyDef(const TQ3ColliderDef* /*ADef*/) {}

void TQ3Collider::ProxyChanged() {
  if (FBody) FBody->MarkProxiesStale();
}

void TQ3Collider::ReadyWorldCache() const {
  if (!FBody) return;
  const std::uint32_t version = FBody->TxVersion();
  // The transform is formed once per body pose; SetLocal and SetBody reset Version to 0 to force
  // it again.
  if (FWorldCache.Version == version) return;
  FWorldCache.Tx = GetWorldTransform(FBody->GetTransform());
  FWorldCache.Version = version;
}

void TQ3Collider::ComputeMass(TQ3MassData& MD) const {
  const TPoint3D& e = FE;
  // A box of half extents E has sides 2E. With E = (1,1,1) and density 1, m = 8 and each diagonal
  // term is 8/12 · (4 + 4) = 16/3.
  const Single m = 8 * e.X * e.Y * e.Z * FDensity;
  const Single hx = 4 * e.X * e.X;
  const Single hy = 4 * e.Y * e.Y;
  const Single hz = 4 * e.Z * e.Z;
  const TQ3Mat3 i0 = MatDiagonal(m / 12 * (hy + hz), m / 12 * (hx + hz), m / 12 * (hx + hy));
  const TQ3Mat3& r = FLocal.Rotation;
  const TPoint3D& p = FLocal.Position;
  // The local inertia is turned into the body frame, then moved to the body origin by the parallel
  // axis term m (p·p I − p pᵀ).
  TQ3Mat3 inertia = r * i0 * MatTranspose(r);
  inertia = inertia + (MatScalar(VecDot(p, p)) - MatOuterProduct(p, p)) * m;
  MD.Center = p;
  MD.Inertia = inertia;
  MD.Mass = m;
}

void TQ3Collider::Solve(PQ3Manifold AManifold, TQ3Collider* ACollider1, TQ3Collider* ACollider2) {
  ACollider1->SolveCollision(AManifold, ACollider2);
}


void TQ3ColliderDef::Set(const TQ3Transform& ATX, const TPoint3D& AExtents) {
  FTx = ATX;
  FE = AExtents * 0.5f;
}

TQ3AABB Q3BoxCornersAABB(const TQ3Transform& AW, const TPoint3D& AE) {
  constexpr Single big = std::numeric_limits<Single>::max();
  // Starts inverted so that the first corner sets both Min and Max; i = 5 (binary 101) gives the
  // corner (+X, −Y, +Z).
  TQ3AABB box{{big, big, big}, {-big, -big, -big}};
  for (int i = 0; i < 8; ++i) {
    const TPoint3D corner{(i & 4) ? AE.X : -AE.X, (i & 2) ? AE.Y : -AE.Y, (i & 1) ? AE.Z : -AE.Z};
    const TPoint3D w = TransformPoint(AW, corner);
    box.Min = VecMin(box.Min, w);
    box.Max = VecMax(box.Max, w);
  }
  return box;
}

void Q3RenderWorldBox(const TQ3Collider& ACollider, const TQ3Transform& TX, PQ3Render ARender) {
  const TQ3Transform w = ACollider.GetWorldTransform(TX);
  TQ3AABB box;
  ACollider.ComputeAABB(TX, box);
  // The cube is centred on the collider's world position and sized by its world box.
  ARender->Context->DrawCube(w.Position, box.GetSize(), 1, kWorldBoxColor, ARender->Material);
}

void Q3RenderBoxShape(const TQ3Collider& ACollider, const TQ3Transform& TX, PQ3Render ARender) {
  // Two triangles per face: -z, -x, +y, +x, -y, +z.
  static constexpr int kTriangles[12][3] = {{0, 6, 4}, {0, 2, 6}, {0, 3, 2}, {0, 1, 3}, {2, 7, 6}, {2, 3, 7},
                                            {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1}, {1, 5, 7}, {1, 7, 3}};
  const TQ3Transform w = ACollider.GetWorldTransform(TX);
  const TPoint3D& e = ACollider.E();
  TPoint3D corners[8];
  for (int i = 0; i < 8; ++i)
    corners[i] = {(i & 4) ? e.X : -e.X, (i & 2) ? e.Y : -e.Y, (i & 1) ? e.Z : -e.Z};
  for (const auto& tri : kTriangles) {
    const TPoint3D a = TransformPoint(w, corners[tri[0]]);
    const TPoint3D b = TransformPoint(w, corners[tri[1]]);
    const TPoint3D c = TransformPoint(w, corners[tri[2]]);
    // The normal follows the winding a, b, c given by the table.
    const TPoint3D n = VecNormalize(VecCross(b - a, c - a));
    ARender->SetPenColor(0.2f, 0.4f, 0.7f, 0.5f);
    ARender->SetTriNormal(n.X, n.Y, n.Z);
    ARender->Triangle(a.X, a.Y, a.Z, b.X, b.Y, b.Z, c.X, c.Y, c.Z);
  }
  Q3RenderWorldBox(ACollider, TX, ARender);
}

}  // namespace Norvale
