/*
 * Builds contact manifolds for each pairing of box, sphere, capsule and mesh colliders: each
 * routine reads the two colliders' world poses, tests for overlap and, on contact, writes the
 * manifold's normal, contact count and contacts into M. Contact positions are pushed along their
 * normal by the difference of the two bodies' slops (SlopOf). Box-box runs a separating-axis test
 * over A's three face axes, B's three and nine edge cross products, then builds one edge-edge
 * contact or clips B's (or A's) incident face against the reference face through IncidentFaceQuad,
 * ReferenceFaceFrame, ClipIncidentFace and ClipSide, in that order. The mesh routines gather the
 * BVH leaves whose world boxes overlap a query box with CollectBVHNodes, test the leaves'
 * triangles up to Q3MaxContacts, and set the manifold normal to the mean of the contact normals.
 * BoxToBox, SphereToSphere, BoxToSphere and SphereToCapsule return without touching M when the
 * shapes are apart.
 */
#include "Norvale.Physics.Q3.Collide.h"

#include <cmath>
#include <limits>
#include <vector>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Math.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {

// Module name handed to rtl::Assert by Check, with the line number it is given.
constexpr const char* kModule = "Norvale.Physics.Q3.Collide";
constexpr Single kMaxSingle = std::numeric_limits<Single>::max();
// Least penetration a mesh contact gets: MeshPenetration adds it to a positive ray parameter, and
// the sphere and capsule mesh routines raise their depths to it.
constexpr Single kMeshPenetration = 0.05f;

// The assertion's call only when it fails: the clipping checks every vertex it keeps.
inline void Check(bool ACondition, int ALine) {
  if (!ACondition) [[unlikely]]
    rtl::Assert(false, kModule, ALine);
}

// Comp returns component i of p, and any i other than 0 or 1 gives Z; Col returns column j of m in
// the same way, ex, ey and ez being the columns that MatFromColumns fills.
Single Comp(const TPoint3D& p, int i) { return i == 0 ? p.X : (i == 1 ? p.Y : p.Z); }
const TPoint3D& Col(const TQ3Mat3& m, int j) { return j == 0 ? m.ex : (j == 1 ? m.ey : m.ez); }
// Row i of m (the i-th component of every column) set to r.
void MatRow(TQ3Mat3& m, int i, const TPoint3D& r) {
  Single* const x = i == 0 ? &m.ex.X : (i == 1 ? &m.ex.Y : &m.ex.Z);
  Single* const y = i == 0 ? &m.ey.X : (i == 1 ? &m.ey.Y : &m.ey.Z);
  Single* const z = i == 0 ? &m.ez.X : (i == 1 ? &m.ez.Y : &m.ez.Z);
  *x = r.X;
  *y = r.Y;
  *z = r.Z;
}

// Called twice for every pair the narrow phase looks at, most of which do not touch: formed
// once per body pose and kept in the collider (the same operations, so the same bits).
[[gnu::always_inline]] inline const TQ3Transform& WorldOf(const TQ3Collider* C) {
  TQ3Collider::TWorldCache& cache = C->WorldCache();
  const TQ3Body* body = C->Body();
  const std::uint32_t version = body->TxVersion();
  // The transform is formed again only when the body's TxVersion differs from the cached one, so a
  // pose shows here only once the body has bumped its version; callers holding the returned
  // reference see it change at the next recompute.
  if (cache.Version != version) {
    cache.Tx = C->GetWorldTransform(body->GetTransform());
    cache.Version = version;
  }
  return cache.Tx;
}

// The slop offset: contacts move along their normal by the difference of the bodies' slops.
Single SlopOf(const TQ3Collider* A, const TQ3Collider* B) { return std::abs(A->Body()->Slop() - B->Body()->Slop()); }

// ---- Box-box axis bookkeeping ----

// True when the axis separates (s > 0 or NaN): the routine then ends with no contact.
bool UpdateFaceAxis(Integer& AAxis, Integer n, Single s, Single& sMax, const TPoint3D& normal, TPoint3D& axisNormal) {
  // Writing the test as !(s <= 0) sends a NaN separation down the separating branch. Otherwise the
  // largest (least negative) separation wins: with sMax = -0.3, s = -0.1 becomes the new best, and
  // its axis index and normal are stored with it.
  if (!(s <= 0)) return true;
  if (s > sMax) {
    sMax = s;
    AAxis = n;
    axisNormal = normal;
  }
  return false;
}

// Edge axes arrive as unnormalised cross products, so s is divided by the normal's length to
// compare with the face separations: normal length 0.5 and s = -0.1 give -0.2; the stored normal
// is made unit length at the same time.
bool UpdateEdgeAxis(Integer& AAxis, Integer n, Single s, Single& sMax, const TPoint3D& normal, TPoint3D& axisNormal) {
  if (!(s <= 0)) return true;
  const Single l = 1 / VecLength(normal);
  s *= l;
  if (s > sMax) {
    sMax = s;
    AAxis = n;
    axisNormal = normal * l;
  }
  return false;
}

}  // namespace

// ---- Box-box support ----

void SupportEdgeOfBox(const TQ3Transform& tx, const TPoint3D& e, const TPoint3D& n, TPoint3D& AStart, TPoint3D& AEnd) {
  // The corner furthest along n is one (the extents signed like n in the box's frame), and two is
  // that corner with the component of smallest |nl| flipped, so the edge runs along the box axis
  // least aligned with n. For nl = (0.9, 0.4, -0.1) Z is smallest: one = (eX, eY, -eZ), two = (eX,
  // eY, eZ).
  const TPoint3D nl = MatTMulVec(tx.Rotation, n);
  const TPoint3D a = VecAbs(nl);
  TPoint3D one{e.X, e.Y, e.Z};
  TPoint3D two;
  if (a.X > a.Y)
    two = a.Y > a.Z ? TPoint3D{e.X, e.Y, -e.Z} : TPoint3D{e.X, -e.Y, e.Z};
  else
    two = a.X > a.Z ? TPoint3D{e.X, e.Y, -e.Z} : TPoint3D{-e.X, e.Y, e.Z};
  const TPoint3D sign{SignOf(nl.X), SignOf(nl.Y), SignOf(nl.Z)};
  one = {one.X * sign.X, one.Y * sign.Y, one.Z * sign.Z};
  two = {two.X * sign.X, two.Y * sign.Y, two.Z * sign.Z};
  AStart = TransformPoint(tx, one);
  AEnd = TransformPoint(tx, two);
}

void EdgeEdgeClosestPoints(const TPoint3D& PA, const TPoint3D& QA, const TPoint3D& PB, const TPoint3D& QB,
                           TPoint3D& CA, TPoint3D& CB) {
  // Closest points of the two infinite lines through the edges, from the usual parametric
  // solution; TA and TB are not clamped to 0..1. Example: A from (0,0,0) to (1,0,0), B from
  // (0.5,-1,1) to (0.5,1,1) give a = 1, e = 4, b = 0, c = -0.5, f = 2, so TA = 0.5, TB = 0.5, CA =
  // (0.5,0,0), CB = (0.5,0,1).
  const TPoint3D DA = QA - PA;
  const TPoint3D DB = QB - PB;
  const TPoint3D r = PA - PB;
  const Single a = VecDot(DA, DA);
  const Single e = VecDot(DB, DB);
  const Single f = VecDot(DB, r);
  const Single c = VecDot(DA, r);
  const Single b = VecDot(DA, DB);
  const Single TA = (b * f - c * e) / (a * e - b * b);
  const Single TB = (b * TA + f) / e;
  CA = PA + DA * TA;
  CB = PB + DB * TB;
}

void IncidentFaceQuad(const TQ3Transform& itx, const TPoint3D& e, const TPoint3D& n,
                      std::array<TQ3ClipVertex, 4>& AOut) {
  // -n in the incident box's frame: the face chosen is the one whose outward normal points most
  // against the reference normal, found from the largest component of |nl| and its sign.
  const TPoint3D nl = -MatTMulVec(itx.Rotation, n);
  const TPoint3D a = VecAbs(nl);
  struct TFace {
    TPoint3D v[4];
    Byte f[4][2];
  };
  TFace face;
  if (a.X > a.Y && a.X > a.Z) {
    if (nl.X > 0)
      face = {{{e.X, e.Y, -e.Z}, {e.X, e.Y, e.Z}, {e.X, -e.Y, e.Z}, {e.X, -e.Y, -e.Z}}, {{9, 1}, {1, 8}, {8, 7}, {7, 9}}};
    else
      face = {{{-e.X, -e.Y, e.Z}, {-e.X, e.Y, e.Z}, {-e.X, e.Y, -e.Z}, {-e.X, -e.Y, -e.Z}},
              {{5, 11}, {11, 3}, {3, 10}, {10, 5}}};
  } else if (a.Y > a.X && a.Y > a.Z) {
    if (nl.Y > 0)
      face = {{{-e.X, e.Y, e.Z}, {e.X, e.Y, e.Z}, {e.X, e.Y, -e.Z}, {-e.X, e.Y, -e.Z}}, {{3, 0}, {0, 1}, {1, 2}, {2, 3}}};
    else
      face = {{{e.X, -e.Y, e.Z}, {-e.X, -e.Y, e.Z}, {-e.X, -e.Y, -e.Z}, {e.X, -e.Y, -e.Z}}, {{7, 4}, {4, 5}, {5, 6}, {6, 7}}};
  } else {
    if (nl.Z > 0)
      face = {{{-e.X, e.Y, e.Z}, {-e.X, -e.Y, e.Z}, {e.X, -e.Y, e.Z}, {e.X, e.Y, e.Z}}, {{0, 11}, {11, 4}, {4, 8}, {8, 0}}};
    else
      face = {{{e.X, -e.Y, -e.Z}, {-e.X, -e.Y, -e.Z}, {-e.X, e.Y, -e.Z}, {e.X, e.Y, -e.Z}},
              {{9, 6}, {6, 10}, {10, 2}, {2, 9}}};
  }
  // The corners go to world space; each feature pair starts as None with only its incident labels
  // set from the face table, and ClipSide fills the reference labels where an edge is cut.
  for (int i = 0; i < 4; ++i) {
    AOut[size_t(i)].v = TransformPoint(itx, face.v[i]);
    AOut[size_t(i)].f = TQ3FeaturePair::None();
    AOut[size_t(i)].f.inI = face.f[i][0];
    AOut[size_t(i)].f.outI = face.f[i][1];
  }
}

void ReferenceFaceFrame(const TPoint3D& eR, const TQ3Transform& rtx, const TPoint3D& n, Integer axis,
                        std::array<Byte, 4>& AClipEdges, TQ3Mat3& ABasis, TPoint3D& AE) {
  const TPoint3D nl = MatTMulVec(rtx.Rotation, n);
  // Axes 3 to 5 are B's faces, and B is then the reference box, so they map to the same 0 to 2
  // cases as A's.
  if (axis > 2) axis -= 3;
  const TPoint3D& ex = rtx.Rotation.ex;
  const TPoint3D& ey = rtx.Rotation.ey;
  const TPoint3D& ez = rtx.Rotation.ez;
  // Each case orders the basis so the face's two in-plane axes become local X and Y and its
  // outward normal local Z, with AE holding the half extents in that order; e.g. axis 4 with nl.Y
  // > 0 gives basis (ez, ex, ey) and AE = (eR.Z, eR.X, eR.Y).
  switch (axis) {
    case 0:
      if (nl.X > 0) {
        AClipEdges = {1, 8, 7, 9};
        ABasis = MatFromColumns(ey, ez, ex);
        AE = {eR.Y, eR.Z, eR.X};
      } else {
        AClipEdges = {11, 3, 10, 5};
        ABasis = MatFromColumns(ez, ey, -ex);
        AE = {eR.Z, eR.Y, eR.X};
      }
      break;
    case 1:
      if (nl.Y > 0) {
        AClipEdges = {0, 1, 2, 3};
        ABasis = MatFromColumns(ez, ex, ey);
      } else {
        AClipEdges = {4, 5, 6, 7};
        ABasis = MatFromColumns(ez, -ex, -ey);
      }
      AE = {eR.Z, eR.X, eR.Y};
      break;
    default:
      if (nl.Z > 0) {
        AClipEdges = {11, 4, 8, 0};
        ABasis = MatFromColumns(-ey, ex, ez);
      } else {
        AClipEdges = {6, 10, 2, 9};
        ABasis = MatFromColumns(-ey, -ex, -ez);
      }
      AE = {eR.Y, eR.X, eR.Z};
      break;
  }
}

Integer ClipSide(const TQ3ClipVertex* AIn, Integer AInCount, Integer AAxis, Single ASign, Single AE, Byte AClipEdge,
                 TQ3ClipVertex* AOut) {
  // Clips the polygon against the plane ASign * component AAxis = AE, negative distance being
  // inside. A vertex within 0.005 of the plane on either end of an edge keeps b unsplit; an edge
  // crossing the plane is cut at the fraction da / (da - db), e.g. da = -0.2, db = 0.3 gives 0.4
  // of the way from a to b.
  auto on = [](Single d) { return d < 0.005f && d > -0.005f; };
  Integer outCount = 0;
  // Starting a at the last vertex makes the first pass handle the closing edge from the last
  // vertex back to the first; AInCount must be at least one.
  TQ3ClipVertex a = AIn[AInCount - 1];
  for (Integer i = 0; i < AInCount; ++i) {
    const TQ3ClipVertex& b = AIn[i];
    const Single da = ASign * Comp(a.v, AAxis) - AE;
    const Single db = ASign * Comp(b.v, AAxis) - AE;
    if ((da < 0 && db < 0) || on(da) || on(db)) {
      Check(outCount < 8, 388);
      AOut[outCount++] = b;
    } else if (da < 0 && db >= 0) {
      Check(outCount < 8, 400);
      TQ3ClipVertex cv;
      cv.f = b.f;
      cv.v = a.v + (b.v - a.v) * (da / (da - db));
      cv.f.outR = AClipEdge;
      cv.f.outI = 0;
      AOut[outCount++] = cv;
    } else if (da >= 0 && db < 0) {
      Check(outCount < 8, 412);
      TQ3ClipVertex cv;
      cv.f = a.f;
      cv.v = a.v + (b.v - a.v) * (da / (da - db));
      cv.f.inR = AClipEdge;
      cv.f.inI = 0;
      AOut[outCount++] = cv;
      Check(outCount < 8, 415);
      AOut[outCount++] = b;
    }
    a = b;
  }
  return outCount;
}

Integer ClipIncidentFace(const TPoint3D& rPos, const TPoint3D& e, const std::array<Byte, 4>& AClipEdges,
                         const TQ3Mat3& ABasis, const std::array<TQ3ClipVertex, 4>& AIncident, TQ3ClipVertex* AOut,
                         Single* ADepths) {
  // A quad cut by four lines has at most eight corners, hence eight slots; corners are moved into
  // the reference frame (basis transposed times the offset from the face centre), where the face
  // is the plane z = e.Z with sides x = ±e.X and y = ±e.Y.
  TQ3ClipVertex in[8];
  TQ3ClipVertex out[8];
  for (int i = 0; i < 4; ++i) {
    in[i].v = MatTMulVec(ABasis, AIncident[size_t(i)].v - rPos);
    in[i].f = AIncident[size_t(i)].f;
  }
  // The sides are clipped in the order +X, +Y, -X, -Y with the matching clip edges, the two
  // buffers swapping roles each time so the result ends in `in`; an empty polygon after any side
  // means no contact.
  Integer count = ClipSide(in, 4, 0, 1, e.X, AClipEdges[0], out);
  if (count == 0) return 0;
  count = ClipSide(out, count, 1, 1, e.Y, AClipEdges[1], in);
  if (count == 0) return 0;
  count = ClipSide(in, count, 0, -1, e.X, AClipEdges[2], out);
  if (count == 0) return 0;
  count = ClipSide(out, count, 1, -1, e.Y, AClipEdges[3], in);
  Integer result = 0;
  for (Integer i = 0; i < count; ++i) {
    // Only points at or below the face plane are kept, each with d (zero or negative, the sign the
    // axis separations use) as its depth, and mapped back to world space by the basis and the face
    // centre.
    const Single d = in[i].v.Z - e.Z;
    if (d <= 0) {
      Check(result < 8, 480);
      AOut[result].v = MatMulVec(ABasis, in[i].v) + rPos;
      AOut[result].f = in[i].f;
      ADepths[result] = d;
      ++result;
    }
  }
  return result;
}

// ---- Box-box ----

Single BoxApartMargin(TQ3BoxCollider* A, TQ3BoxCollider* B, Single& ADistance) {
  // ADistance always gets the centre distance. The result is a positive lower bound on the pair's
  // gap over the six face axes only, or 0 when the rotations are not near rotations, the faces do
  // not separate (a pair apart only along an edge axis also gives 0) or the margin is not finite.
  const TQ3Transform& atx = WorldOf(A);
  const TQ3Transform& btx = WorldOf(B);
  const TPoint3D eA = A->E();
  const TPoint3D eB = B->E();
  const TPoint3D d = btx.Position - atx.Position;
  ADistance = VecLength(d);
  if (!MatNearlyRotation(atx.Rotation) || !MatNearlyRotation(btx.Rotation)) return 0;
  // The separations of BoxToBox's six face axes, by the same formulas (B's in A's frame).
  TQ3Mat3 absC;
  TPoint3D t;
  Single s = -kMaxSingle;
  for (int i = 0; i < 3; ++i) {
    const TPoint3D& axis = Col(atx.Rotation, i);
    const Single ti = VecDot(axis, d);
    const TPoint3D absRow =
        VecAbs(TPoint3D{VecDot(axis, btx.Rotation.ex), VecDot(axis, btx.Rotation.ey), VecDot(axis, btx.Rotation.ez)});
    (i == 0 ? t.X : (i == 1 ? t.Y : t.Z)) = ti;
    MatRow(absC, i, absRow);
    s = std::max(s, std::abs(ti) - (Comp(eA, i) + absRow.X * eB.X + absRow.Y * eB.Y + absRow.Z * eB.Z));
  }
  for (int j = 0; j < 3; ++j) {
    const TPoint3D& b = Col(btx.Rotation, j);
    const TPoint3D c{VecDot(Col(atx.Rotation, 0), b), VecDot(Col(atx.Rotation, 1), b), VecDot(Col(atx.Rotation, 2), b)};
    s = std::max(s, std::abs(VecDot(t, c)) - (Comp(eB, j) + VecDot(Col(absC, j), eA)));
  }
  // Each separation is a few dozen roundings of numbers no larger than the positions, the
  // distance and the extents (the colliders' world transforms are themselves rounded products
  // of the bodies' and the local ones): 2^-16 of their sum is far more than both evaluations
  // can be off by.
  const Single scale = VecSumAbs(d) + VecSumAbs(atx.Position) + VecSumAbs(btx.Position) + VecSumAbs(eA) +
                       VecSumAbs(eB) + std::abs(s);
  // Example: s = 0.5 and scale = 100 give 0.5 - 100/65536, about 0.4985.
  const Single margin = s - scale * (1.0f / 65536);
  return margin > 0 && std::isfinite(margin) ? margin : 0;
}


void BoxToBox(PQ3Manifold M, TQ3BoxCollider* A, TQ3BoxCollider* B) {
  const TQ3Transform& atx = WorldOf(A);
  const TQ3Transform& btx = WorldOf(B);
  const TPoint3D eA = A->E();
  const TPoint3D eB = B->E();
  const TPoint3D d = btx.Position - atx.Position;

  // Best separation per group (A's faces, B's faces, edges); an axis index stays -1 until some
  // separation updates its group.
  Single aMax = -kMaxSingle, bMax = -kMaxSingle, eMax = -kMaxSingle;
  Integer aAxis = -1, bAxis = -1, eAxis = -1;
  TPoint3D nA, nB, nE;

  // B's rotation and position in A's frame (C = A^T B, t = A^T d) are worked out a row at a
  // time, each just before the face axis of A that reads it: most pairs the narrow phase sees
  // are apart, and A's first or second face axis usually shows it. Each entry is the dot
  // product the full matrix products form, so the bits are the same.
  TQ3Mat3 C, absC;
  TPoint3D t;
  for (int i = 0; i < 3; ++i) {
    const TPoint3D& axis = Col(atx.Rotation, i);
    const Single ti = VecDot(axis, d);
    const TPoint3D row{VecDot(axis, btx.Rotation.ex), VecDot(axis, btx.Rotation.ey), VecDot(axis, btx.Rotation.ez)};
    const TPoint3D absRow = VecAbs(row);
    (i == 0 ? t.X : (i == 1 ? t.Y : t.Z)) = ti;
    MatRow(C, i, row);
    MatRow(absC, i, absRow);
    const Single s = std::abs(ti) - (Comp(eA, i) + absRow.X * eB.X + absRow.Y * eB.Y + absRow.Z * eB.Z);
    if (UpdateFaceAxis(aAxis, i, s, aMax, axis, nA)) return;
  }
  bool parallel = false;
  constexpr Single kTolerance = 1e-6f;
  for (int j = 0; j < 3; ++j) {
    const TPoint3D& a = Col(absC, j);
    // An entry of |C| within 1e-6 of 1 means an axis of B nearly lies along an axis of A; the edge
    // cross products then are near zero, so the edge axes are skipped and only faces compete.
    if (a.X + kTolerance >= 1 || a.Y + kTolerance >= 1 || a.Z + kTolerance >= 1) parallel = true;
  }
  for (int j = 0; j < 3; ++j) {
    const Single s = std::abs(VecDot(t, Col(C, j))) - (Comp(eB, j) + VecDot(Col(absC, j), eA));
    if (UpdateFaceAxis(bAxis, 3 + j, s, bMax, Col(btx.Rotation, j), nB)) return;
  }

  if (!parallel) {
    const TPoint3D &cx = C.ex, &cy = C.ey, &cz = C.ez;
    const TPoint3D &ax = absC.ex, &ay = absC.ey, &az = absC.ez;
    struct TEdgeAxis {
      Single rA, rB, num;
      TPoint3D n;
    };
    // Entry k tests A's axis k / 3 crossed with B's axis k % 3 in A's frame: rA and rB are the
    // boxes' projected radii, num is t along the unnormalised normal n; e.g. entry 3 is ey × cx =
    // (cx.Z, 0, -cx.X), axis index 9.
    const TEdgeAxis edges[9] = {
        {eA.Y * ax.Z + eA.Z * ax.Y, eB.Y * az.X + eB.Z * ay.X, t.Z * cx.Y - t.Y * cx.Z, {0, -cx.Z, cx.Y}},
        {eA.Y * ay.Z + eA.Z * ay.Y, eB.X * az.X + eB.Z * ax.X, t.Z * cy.Y - t.Y * cy.Z, {0, -cy.Z, cy.Y}},
        {eA.Y * az.Z + eA.Z * az.Y, eB.X * ay.X + eB.Y * ax.X, t.Z * cz.Y - t.Y * cz.Z, {0, -cz.Z, cz.Y}},
        {eA.X * ax.Z + eA.Z * ax.X, eB.Y * az.Y + eB.Z * ay.Y, t.X * cx.Z - t.Z * cx.X, {cx.Z, 0, -cx.X}},
        {eA.X * ay.Z + eA.Z * ay.X, eB.X * az.Y + eB.Z * ax.Y, t.X * cy.Z - t.Z * cy.X, {cy.Z, 0, -cy.X}},
        {eA.X * az.Z + eA.Z * az.X, eB.X * ay.Y + eB.Y * ax.Y, t.X * cz.Z - t.Z * cz.X, {cz.Z, 0, -cz.X}},
        {eA.X * ax.Y + eA.Y * ax.X, eB.Y * az.Z + eB.Z * ay.Z, t.Y * cx.X - t.X * cx.Y, {-cx.Y, cx.X, 0}},
        {eA.X * ay.Y + eA.Y * ay.X, eB.X * az.Z + eB.Z * ax.Z, t.Y * cy.X - t.X * cy.Y, {-cy.Y, cy.X, 0}},
        {eA.X * az.Y + eA.Y * az.X, eB.X * ay.Z + eB.Y * ax.Z, t.Y * cz.X - t.X * cz.Y, {-cz.Y, cz.X, 0}},
    };
    Single separations[9];
    for (int k = 0; k < 9; ++k) separations[k] = std::abs(edges[k].num) - (edges[k].rA + edges[k].rB);
    // An edge axis that separates ends the routine with no contact whichever it is, so that is
    // looked for before any axis is normalised (a square root and a division each).
    for (int k = 0; k < 9; ++k)
      if (!(separations[k] <= 0)) return;
    // The results are ignored: no edge axis separates by this point, so each call only keeps the
    // best.
    for (int k = 0; k < 9; ++k) UpdateEdgeAxis(eAxis, 6 + k, separations[k], eMax, edges[k].n, nE);
  }

  // Faces are preferred over edges, and A's face over B's, unless clearly worse: this keeps
  // the chosen feature steady from one step to the next.
  constexpr Single kRelTol = 0.95f;
  constexpr Single kAbsTol = 0.01f;
  Integer axis;
  Single sMax;
  TPoint3D n;
  const Single faceMax = MaxOfSingle(aMax, bMax);
  if (kRelTol * eMax > faceMax + kAbsTol) {
    axis = eAxis, sMax = eMax, n = nE;
  } else if (kRelTol * bMax > aMax + kAbsTol) {
    axis = bAxis, sMax = bMax, n = nB;
  } else {
    axis = aAxis, sMax = aMax, n = nA;
  }
  // The normal is turned to point from A toward B, which the face normals, already in world space,
  // need.
  if (VecDot(n, d) < 0) n = -n;
  Check(axis != -1, 781);

  if (axis > 5) {
    n = MatMulVec(atx.Rotation, n);
    // Edge normals were in A's frame; once in world space they are turned toward B again.
    if (VecDot(n, d) < 0) n = -n;
    TPoint3D PA, QA, PB, QB, CA, CB;
    // A's support edge along n and B's along -n give one contact at the midpoint of their closest
    // points, keyed by the axis index, with sMax as its penetration.
    SupportEdgeOfBox(atx, eA, n, PA, QA);
    SupportEdgeOfBox(btx, eB, -n, PB, QB);
    EdgeEdgeClosestPoints(PA, QA, PB, QB, CA, CB);
    M->Normal = n;
    M->ContactCount = 1;
    TQ3Contact& c = M->Contacts[0];
    c.Feature.SetKey(axis);
    c.Penetration = sMax;
    c.Position = (CA + CB) * 0.5f;
    c.Normal = n;
    return;
  }

  bool flip;
  TQ3Transform rtx, itx;
  TPoint3D eR, eI;
  // With B as reference the normal is reversed to point from reference to incident; flip later
  // restores the A-to-B normal and swaps the feature labels so they stay in A, B order.
  if (axis >= 3) {
    rtx = btx, itx = atx, eR = eB, eI = eA;
    flip = true;
    n = -n;
  } else {
    rtx = atx, itx = btx, eR = eA, eI = eB;
    flip = false;
  }
  std::array<TQ3ClipVertex, 4> incident;
  IncidentFaceQuad(itx, eI, n, incident);
  std::array<Byte, 4> clipEdges;
  TQ3Mat3 basis;
  TPoint3D e;
  ReferenceFaceFrame(eR, rtx, n, axis, clipEdges, basis, e);
  TQ3ClipVertex out[8];
  Single depths[8];
  const Integer k = ClipIncidentFace(rtx.Position, e, clipEdges, basis, incident, out, depths);
  // No clipped point lies at or below the reference face: the manifold is left as it came.
  if (k == 0) return;
  M->ContactCount = k;
  M->Normal = flip ? -n : n;
  for (Integer i = 0; i < k; ++i) {
    TQ3FeaturePair pair = out[i].f;
    if (flip) {
      SwapByte(pair.inI, pair.inR);
      SwapByte(pair.outI, pair.outR);
    }
    TQ3Contact& c = M->Contacts[i];
    c.Feature = pair;
    c.Position = out[i].v;
    c.Penetration = depths[i];
    c.Normal = M->Normal;
  }
}

// ---- Spheres and capsules ----

void SphereToSphere(PQ3Manifold M, TQ3SphereCollider* A, TQ3SphereCollider* B) {
  const TPoint3D pA = WorldOf(A).Position;
  const TPoint3D pB = WorldOf(B).Position;
  const Single rA = A->Radius(), rB = B->Radius();
  const TPoint3D d = pB - pA;
  const Single r = rA + rB;
  const Single dd = VecDot(d, d);
  // Apart when the centre distance exceeds rA + rB; coincident centres give no normal and are
  // skipped, while touching (dd equal to r squared) gives a contact with zero penetration.
  if (dd - r * r > 0 || dd == 0) return;
  const Single s = SlopOf(A, B);
  const TPoint3D n = VecNormalize(d);
  const Single dist = std::sqrt(dd);
  // Half the overlap: rA = rB = 1 and a distance of 1.5 give pen = 0.25 and a contact 0.75 from
  // pA, midway between the two surfaces, before the slop shift.
  const Single pen = std::abs(dist - r) / 2;
  M->Normal = n;
  M->ContactCount = 1;
  TQ3Contact& c = M->Contacts[0];
  c.Position = pA + n * (rA - pen) + n * s;
  c.Penetration = pen;
  c.Normal = n;
}

void BoxToSphere(PQ3Manifold M, TQ3BoxCollider* ABox, TQ3SphereCollider* ASphere) {
  const TQ3Transform boxTx = ABox->Body()->GetTransform();
  TQ3OBB o;
  ABox->ComputeOBB(boxTx, o);
  const TPoint3D c = WorldOf(ASphere).Position;
  const Single r = ASphere->Radius();
  const TPoint3D p = o.ClosestPoint(c);
  const Single distSq = VecLengthSq(p - c);
  // The OBB is formed from the body's transform, not WorldOf; p is the box point nearest the
  // sphere's centre.
  if (distSq > r * r) return;
  TPoint3D n;
  // A zero distance means the centre lies in the box, so the normal runs from the box centre to p
  // instead; with the centre also at the box centre there is no direction and no contact.
  if (NearlyEqual(0, distSq)) {
    const TPoint3D q = p - o.Position;
    if (NearlyEqual(0, VecLengthSq(q))) return;
    n = VecNormalize(q);
  } else {
    n = VecNormalize(c - p);
  }
  const Single s = SlopOf(ABox, ASphere);
  const TPoint3D deepest = c - n * r;
  M->Normal = n;
  M->ContactCount = 1;
  TQ3Contact& contact = M->Contacts[0];
  // The contact sits midway between p and the sphere's deepest point, penetration half their
  // distance: r = 1 with the centre 0.6 outside a face gives a depth of 0.4 and a penetration of
  // 0.2.
  contact.Position = p + (deepest - p) / 2 + n * s;
  contact.Penetration = VecLength(p - deepest) / 2;
  contact.Normal = n;
}

namespace {
TQ3CapsuleShape ShapeOf(const TQ3CapsuleCollider* C) {
  // The capsule's world pose with its radius and height, the form the capsule contact helpers
  // take.
  const TQ3Transform w = WorldOf(C);
  return {w.Position, w.Rotation, C->Radius(), C->Height()};
}
}  // namespace

void CapsuleToCapsule(PQ3Manifold M, TQ3CapsuleCollider* C1, TQ3CapsuleCollider* C2) {
  const std::vector<TQ3CapsuleContact> contacts = CapsuleCapsuleContacts(ShapeOf(C1), ShapeOf(C2));
  if (contacts.empty()) {
    M->ContactCount = 0;
    return;
  }
  const Single s = SlopOf(C1, C2);
  const Integer count = Integer(contacts.size());
  Single minDepth = 1000;
  for (const auto& c : contacts) minDepth = MinOfSingle(minDepth, c.Depth);
  TPoint3D sum;
  for (Integer i = 0; i < count; ++i) {
    const TQ3CapsuleContact& c = contacts[size_t(i)];
    M->Contacts[i].Position = c.Point + c.Normal * s;
    M->Contacts[i].Penetration = c.Depth;
    M->Contacts[i].Normal = c.Normal;
    // Each normal is weighted by its depth over the smallest depth, so depths 0.1 and 0.3 weigh 1
    // and 3 in the manifold normal.
    sum += c.Normal * c.Depth / minDepth;
  }
  M->ContactCount = count;
  M->Normal = VecNormalize(sum / Single(count));
}

void SphereToCapsule(PQ3Manifold M, TQ3SphereCollider* ASphere, TQ3CapsuleCollider* ACapsule) {
  TQ3CapsuleContact c;
  if (!CapsuleSphereContact(ShapeOf(ACapsule), TQ3Sphere::Create(WorldOf(ASphere).Position, ASphere->Radius()), c))
    return;
  const Single s = SlopOf(ASphere, ACapsule);
  M->Normal = c.Normal;
  M->ContactCount = 1;
  M->Contacts[0].Position = c.Point + c.Normal * s;
  M->Contacts[0].Penetration = c.Depth;
  M->Contacts[0].Normal = c.Normal;
}

void BoxToCapsule(PQ3Manifold M, TQ3BoxCollider* ABox, TQ3CapsuleCollider* ACapsule) {
  TQ3OBB o;
  ABox->ComputeOBB(ABox->Body()->GetTransform(), o);
  const std::vector<TQ3CapsuleContact> contacts = CapsuleBoxContacts(ShapeOf(ACapsule), o);
  if (contacts.empty()) {
    M->ContactCount = 0;
    return;
  }
  const Single s = SlopOf(ABox, ACapsule);
  const Integer count = Integer(contacts.size());
  TPoint3D sum;
  for (Integer i = 0; i < count; ++i) {
    const TQ3CapsuleContact& c = contacts[size_t(i)];
    M->Contacts[i].Position = c.Point + c.Normal * s;
    M->Contacts[i].Penetration = c.Depth;
    M->Contacts[i].Normal = c.Normal;
    // Unlike the capsule-capsule case, the manifold normal here is the unweighted mean of the
    // contact normals.
    sum += c.Normal;
  }
  M->ContactCount = count;
  M->Normal = VecNormalize(sum / Single(count));
}

// ---- Meshes ----

void CollectBVHNodes(const TQ3Transform& W, const TQ3OBB& AQuery, const TQ3BVHNode* ANode, TQ3BVHNodeList& AList) {
  // Children are walked in reverse order; a child whose world box misses AQuery is pruned with its
  // subtree, and each overlapping leaf is appended with its world box. The root itself is not
  // tested, and a root with no children adds nothing; a full list raises rtl::Exception.
  if (!ANode || ANode->Children.empty()) return;
  for (auto child = ANode->Children.rbegin(); child != ANode->Children.rend(); ++child) {
    const TQ3OBB box = TQ3OBB::Create(child->Bounds.GetExtent(), TransformPoint(W, child->Bounds.GetPosition()),
                                      W.Rotation);
    if (!OBBOverlap(box, AQuery)) continue;
    CollectBVHNodes(W, AQuery, &*child, AList);
    if (child->Children.empty()) {
      if (AList.Count >= TQ3BVHNodeList::Capacity) throw rtl::Exception("GetBVHNodes() out of list range");
      AList.Nodes[AList.Count].Node = &*child;
      AList.Nodes[AList.Count].OBB = box;
      ++AList.Count;
    }
  }
}

namespace {

// The mesh's leaves near AQuery; a mesh without a BVH gives none.
std::unique_ptr<TQ3BVHNodeList> CollectMeshNodes(const TQ3MeshCollider* AMesh, const TQ3Transform& W,
                                                 const TQ3OBB& AQuery) {
  // The list is built on the heap and always returned, with Count 0 when nothing overlaps.
  auto list = std::make_unique<TQ3BVHNodeList>();
  CollectBVHNodes(W, AQuery, AMesh->Mesh().Accelerator.get(), *list);
  return list;
}

TQ3Triangle WorldTriangle(const TQ3MeshCollider* AMesh, Integer AIndex, const TQ3Transform& W) {
  // at() raises std::out_of_range for an index outside the mesh's triangles.
  return AMesh->Mesh().Triangles.at(size_t(AIndex)).Transform(W.Position, W.Rotation);
}

// The manifold normal as the mean of the contact normals.
void FinishMeshManifold(PQ3Manifold M, Integer ACount) {
  // The count is written even when zero; the normal is then left as it was.
  M->ContactCount = ACount;
  if (ACount == 0) return;
  TPoint3D sum;
  for (Integer i = 0; i < ACount; ++i) sum += M->Contacts[i].Normal;
  M->Normal = VecNormalize(sum / Single(ACount));
}

// T = 0.1 gives 0.15; T = 0 or below gives 0.05.
Single MeshPenetration(Single T) { return T > 0 ? T + kMeshPenetration : kMeshPenetration; }

}  // namespace

void BoxToMesh(PQ3Manifold M, TQ3BoxCollider* ABox, TQ3MeshCollider* AMesh) {
  TQ3OBB o;
  ABox->ComputeOBB(ABox->Body()->GetTransform(), o);
  const TQ3Transform w = WorldOf(AMesh);
  const auto nodes = CollectMeshNodes(AMesh, w, o);
  if (nodes->Count == 0) return;
  const Single s = SlopOf(ABox, AMesh);
  Integer count = 0;
  std::vector<TQ3RaycastResult> results;
  // Only the first raycast result of a triangle that intersects the box becomes a contact, and the
  // walk stops at Q3MaxContacts.
  for (Integer k = 0; k < nodes->Count && count < Q3MaxContacts; ++k) {
    for (Integer index : nodes->Nodes[size_t(k)].Node->Triangles) {
      if (count >= Q3MaxContacts) break;
      const TQ3Triangle tri = WorldTriangle(AMesh, index, w);
      if (!tri.IntersectsWith(o)) continue;
      if (!tri.Raycast(o, results) || results.empty()) continue;
      const TQ3RaycastResult& r = results[0];
      TQ3Contact& c = M->Contacts[count++];
      c.Position = r.Point + r.Normal * s;
      c.Penetration = MeshPenetration(r.T);
      c.Normal = r.Normal;
    }
  }
  FinishMeshManifold(M, count);
  // After averaging, every contact's own normal is replaced by the manifold normal.
  for (Integer i = 0; i < count; ++i) M->Contacts[i].Normal = M->Normal;
}

void SphereToMesh(PQ3Manifold M, TQ3SphereCollider* ASphere, TQ3MeshCollider* AMesh) {
  const TQ3Transform sphereTx = ASphere->Body()->GetTransform();
  TQ3OBB o;
  ASphere->ComputeOBB(sphereTx, o);
  const TPoint3D center = WorldOf(ASphere).Position;
  const Single r = ASphere->Radius();
  const TQ3Transform w = WorldOf(AMesh);
  const auto nodes = CollectMeshNodes(AMesh, w, o);
  if (nodes->Count == 0) return;
  const Single s = SlopOf(ASphere, AMesh);
  Integer count = 0;
  for (Integer k = 0; k < nodes->Count && count < Q3MaxContacts; ++k) {
    for (Integer index : nodes->Nodes[size_t(k)].Node->Triangles) {
      if (count >= Q3MaxContacts) break;
      const TQ3Triangle tri = WorldTriangle(AMesh, index, w);
      // The normal runs from the sphere's centre toward the triangle's closest point, and the
      // penetration is that centre distance raised to at least kMeshPenetration.
      const TPoint3D cp = tri.ClosestPoint2(center);
      if (VecLengthSq(cp - center) > r * r) continue;
      const TPoint3D n = VecNormalize(cp - center);
      const Single dist = VecLength(cp - center);
      TQ3Contact& c = M->Contacts[count++];
      c.Position = cp + n * s;
      c.Penetration = dist >= kMeshPenetration ? dist : kMeshPenetration;
      c.Normal = n;
    }
  }
  FinishMeshManifold(M, count);
}

void CapsuleToMesh(PQ3Manifold M, TQ3CapsuleCollider* ACapsule, TQ3MeshCollider* AMesh) {
  const TQ3CapsuleShape shape = ShapeOf(ACapsule);
  const TQ3OBB o = CapsuleShapeOBB(shape);
  const TQ3Transform w = WorldOf(AMesh);
  const auto nodes = CollectMeshNodes(AMesh, w, o);
  if (nodes->Count == 0) return;
  const Single s = SlopOf(ACapsule, AMesh);
  Integer count = 0;
  // Every triangle of every leaf is tested here, with no stop at Q3MaxContacts, since a full
  // manifold can still take a deeper contact in place of another.
  for (Integer k = 0; k < nodes->Count; ++k) {
    for (Integer index : nodes->Nodes[size_t(k)].Node->Triangles) {
      TQ3CapsuleContact cc;
      if (!CapsuleTriangleContact(shape, WorldTriangle(AMesh, index, w), cc)) continue;
      Integer slot;
      if (count < Q3MaxContacts) {
        slot = count++;
      } else {
        // Full: the new contact replaces the shallowest one that is deeper than it.
        slot = -1;
        for (Integer i = 0; i < count; ++i) {
          const Single p = M->Contacts[i].Penetration;
          // The first contact deeper than the new one is taken, then any later contact shallower
          // than the one taken: with depths 0.3, 0.1 and a new 0.15, slot goes to 0, then to 1.
          // With no deeper contact the new one is dropped.
          if (slot < 0 ? p > cc.Depth : p < M->Contacts[slot].Penetration) slot = i;
        }
        if (slot < 0) continue;
      }
      TQ3Contact& c = M->Contacts[slot];
      c.Position = cc.Point + cc.Normal * s;
      // The comparisons above use the raw depth, while the stored penetration is raised to
      // kMeshPenetration.
      c.Penetration = MaxOfSingle(cc.Depth, kMeshPenetration);
      c.Normal = cc.Normal;
    }
  }
  FinishMeshManifold(M, count);
}

void MeshToMesh(PQ3Manifold M, TQ3MeshCollider* AMesh1, TQ3MeshCollider* AMesh2) {
  TQ3OBB o;
  AMesh1->ComputeOBB(AMesh1->Body()->GetTransform(), o);
  const TQ3Transform w1 = WorldOf(AMesh1);
  const TQ3Transform w2 = WorldOf(AMesh2);
  // The first mesh's body-pose box selects the second mesh's leaves; each such leaf's world box
  // then selects the first mesh's leaves, so only triangle pairs from mutually near leaves are
  // tested.
  const auto nodes2 = CollectMeshNodes(AMesh2, w2, o);
  if (nodes2->Count == 0) return;
  const Single s = SlopOf(AMesh1, AMesh2);
  Integer count = 0;
  std::vector<TQ3RaycastResult> results;
  for (Integer k2 = 0; k2 < nodes2->Count && count < Q3MaxContacts; ++k2) {
    const auto& leaf2 = nodes2->Nodes[size_t(k2)];
    const auto nodes1 = CollectMeshNodes(AMesh1, w1, leaf2.OBB);
    for (Integer k1 = 0; k1 < nodes1->Count && count < Q3MaxContacts; ++k1) {
      for (Integer i2 : leaf2.Node->Triangles) {
        if (count >= Q3MaxContacts) break;
        const TQ3Triangle t2 = WorldTriangle(AMesh2, i2, w2);
        for (Integer i1 : nodes1->Nodes[size_t(k1)].Node->Triangles) {
          if (count >= Q3MaxContacts) break;
          const TQ3Triangle t1 = WorldTriangle(AMesh1, i1, w1);
          if (!t2.IntersectsWithRobust(t1)) continue;
          if (!t2.Raycast(t1, results)) continue;
          // Every raycast result of an intersecting triangle pair becomes a contact, up to
          // Q3MaxContacts.
          for (const TQ3RaycastResult& r : results) {
            if (count >= Q3MaxContacts) break;
            TQ3Contact& c = M->Contacts[count++];
            c.Position = r.Point + r.Normal * s;
            c.Penetration = MeshPenetration(r.T);
            c.Normal = r.Normal;
          }
        }
      }
    }
  }
  FinishMeshManifold(M, count);
}

}  // namespace Norvale
