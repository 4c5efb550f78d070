/*
 * Provides 3D primitives (axis-aligned and oriented boxes, segments, planes, triangles) with
 * containment, closest-point, separating-axis overlap and ray tests, plus a triangle mesh with an
 * octree-style accelerator. Ray casts return a distance t along the ray, with -1 for a miss.
 * Segment tests reuse those casts and compare t² with the squared segment length. A TBVHGeometry
 * is filled from vertex and index buffers, and AccelerateBVHGeometry must run before
 * TBVHGeometry::Raycast can report hits. Without an accelerator, IntersectsWith falls back to
 * testing every triangle.
 */
#include "Norvale.Utils.Geometry.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "rtl/Exceptions.h"

namespace Norvale {

namespace {

// Seed for running min/max accumulators: any real value replaces +inf as a minimum and -inf as a
// maximum.
constexpr Single kInfinity = std::numeric_limits<Single>::infinity();

// Any index other than 0 or 1 selects Z.
Single Axis(const TPoint3D& P, int AIndex) { return AIndex == 0 ? P.X : (AIndex == 1 ? P.Y : P.Z); }

// Min/Max that give the second argument unless the first is strictly smaller/larger, so
// a NaN in the first place yields the second.
Single MinS(Single A, Single B) { return A < B ? A : B; }
Single MaxS(Single A, Single B) { return A > B ? A : B; }

// The range of values a point set covers when projected onto one axis.
struct TInterval {
  Single Min;
  Single Max;
};

// Starts from an inverted interval, so the first projected point sets both ends.
TInterval Project(const TPoint3D* APoints, int ACount, const TPoint3D& AAxis) {
  TInterval r{kInfinity, -kInfinity};
  for (int i = 0; i < ACount; ++i) {
    const Single d = Point3DDot(APoints[i], AAxis);
    r.Min = MinS(d, r.Min);
    r.Max = MaxS(d, r.Max);
  }
  return r;
}

// Closed intervals, so touching ends overlap: [0,1] and [1,2] pass because neither 1<1 nor 1<1
// holds.
bool Overlap(const TInterval& A, const TInterval& B) { return !(B.Max < A.Min || A.Max < B.Min); }

// The axis need not be unit length, because both sets scale by the same factor. A zero axis
// projects everything to 0, so it can never separate the sets.
bool OverlapOnAxis(const TPoint3D* AFirst, int AFirstCount, const TPoint3D* ASecond, int ASecondCount,
                   const TPoint3D& AAxis) {
  return Overlap(Project(AFirst, AFirstCount, AAxis), Project(ASecond, ASecondCount, AAxis));
}

// Builds a ray with end time 0. Callers here use it with a normalized direction, so the returned t
// is a distance.
TRaycastData MakeRay(const TPoint3D& AStart, const TPoint3D& ADir) {
  TRaycastData r;
  r.Set(AStart, ADir, 0);
  return r;
}

// u minus its projection onto w.
TPoint3D Reject(const TPoint3D& U, const TPoint3D& W) { return U - W * (Point3DDot(U, W) / Point3DDot(W, W)); }

}  // namespace

// ---- TRaycastData ----

void TRaycastData::Set(const TPoint3D& AStartPoint, const TPoint3D& ADirection, Single AEndPointTime) {
  Start = AStartPoint;
  Dir = ADirection;
  T = AEndPointTime;
}

// ---- TAABB ----

TAABB TAABB::Create(Single X, Single Y, Single Z) {
  // Centred on the origin: Create(2,4,6) gives Min (-1,-2,-3) and Max (1,2,3).
  const TPoint3D half{X / 2, Y / 2, Z / 2};
  return {-half, half};
}

// AOrigin+AOffset is the min corner: origin (1,0,0), size (2,2,2) and offset (0,1,0) give Min
// (1,1,0) and Max (3,3,2).
TAABB TAABB::CreateFromOrigin(const TPoint3D& AOrigin, const TPoint3D& ASize, const TPoint3D& AOffset) {
  return {AOrigin + AOffset, AOrigin + ASize + AOffset};
}

TAABB TAABB::FromBoundingBox(const TBoundingBox& ABox) {
  // Left/Top/Near map to Min and Right/Bottom/Far map to Max.
  return {{ABox.Left, ABox.Top, ABox.Near}, {ABox.Right, ABox.Bottom, ABox.Far}};
}

TBoundingBox TAABB::ToBoundingBox() const { return {Min.X, Min.Y, Min.Z, Max.X, Max.Y, Max.Z}; }

TAABB TAABB::Combine(const TAABB& B) const { return {Point3DMin(Min, B.Min), Point3DMax(Max, B.Max)}; }

// The absolute value keeps the size positive even if Min and Max are swapped.
TPoint3D TAABB::GetSize() const { return Point3DAbs(Max - Min); }

void TAABB::GetCorners(TCornerArray& APoints) const {
  // Corner index bits choose Max over Min: bit 0 for X, bit 1 for Y and bit 2 for Z. For example,
  // 5 = 101b gives (Max.X, Min.Y, Max.Z). GetPlanes depends on this order.
  APoints = {TPoint3D{Min.X, Min.Y, Min.Z}, TPoint3D{Max.X, Min.Y, Min.Z}, TPoint3D{Min.X, Max.Y, Min.Z},
             TPoint3D{Max.X, Max.Y, Min.Z}, TPoint3D{Min.X, Min.Y, Max.Z}, TPoint3D{Max.X, Min.Y, Max.Z},
             TPoint3D{Min.X, Max.Y, Max.Z}, TPoint3D{Max.X, Max.Y, Max.Z}};
}

void TAABB::GetPlanes(std::array<TVector3D, 6>& APlanes) const {
  TCornerArray c;
  GetCorners(c);
  // Each triple lies on one face: {3,1,0} is min Z, {7,5,4} max Z, {1,0,4} min Y, {3,2,6} max Y,
  // {3,1,5} max X and {2,0,4} min X. The winding of each triple sets which way its plane normal
  // points.
  static constexpr int kCorners[6][3] = {{3, 1, 0}, {7, 5, 4}, {1, 0, 4}, {3, 2, 6}, {3, 1, 5}, {2, 0, 4}};
  for (int i = 0; i < 6; ++i)
    APlanes[i] = TPlane::Create(c[kCorners[i][0]], c[kCorners[i][1]], c[kCorners[i][2]]).ToVector3D();
}

// Re-bounds all eight moved corners, so a rotated box gets an enclosing box. A unit cube turned
// 45° about Z grows to about 1.41 in X and Y.
TAABB TAABB::Transform(const TPoint3D& APos, const TMat3& ARot) const {
  TCornerArray c;
  GetCorners(c);
  TAABB r{{kInfinity, kInfinity, kInfinity}, {-kInfinity, -kInfinity, -kInfinity}};
  for (const TPoint3D& p : c) {
    const TPoint3D q = p * ARot + APos;
    r.Min = Point3DMin(r.Min, q);
    r.Max = Point3DMax(r.Max, q);
  }
  return r;
}

TAABB TAABB::Transform(const TMatrix3D& AMat) const { return {Min * AMat, Max * AMat}; }

// AFactor is added on every side, so each dimension grows by 2*AFactor: Inflate(1) turns a size of
// 2 into 4.
TAABB TAABB::Inflate(Single AFactor) const {
  const TPoint3D f{AFactor, AFactor, AFactor};
  return {Min - f, Max + f};
}

// Picks among nine candidates only, the centre and the eight corners; points on faces or edges are
// never returned. The strict comparison keeps the earlier candidate on ties.
void TAABB::GetClosestPointAndDistance(const TPoint3D& APos, TPoint3D& APt, Single& ADistance) const {
  TCornerArray c;
  GetCorners(c);
  APt = Position();
  ADistance = Point3DLength(APt - APos);
  for (const TPoint3D& p : c) {
    const Single d = Point3DLength(p - APos);
    if (d < ADistance) {
      ADistance = d;
      APt = p;
    }
  }
}

// Replaces the candidate when d is strictly larger, so ties keep the earlier one.
void TAABB::GetFarestPointAndDistance(const TPoint3D& APos, TPoint3D& APt, Single& ADistance) const {
  TCornerArray c;
  GetCorners(c);
  APt = Position();
  ADistance = Point3DLength(APt - APos);
  for (const TPoint3D& p : c) {
    const Single d = Point3DLength(p - APos);
    if (!(ADistance >= d)) {
      ADistance = d;
      APt = p;
    }
  }
}

// Boundaries count as inside.
bool TAABB::Contains(const TPoint3D& P) const {
  return P.X >= Min.X && P.X <= Max.X && P.Y >= Min.Y && P.Y <= Max.Y && P.Z >= Min.Z && P.Z <= Max.Z;
}

bool TAABB::Contains(const TAABB& AOther) const {
  return AOther.Min.X >= Min.X && AOther.Max.X <= Max.X && AOther.Min.Y >= Min.Y && AOther.Max.Y <= Max.Y &&
         AOther.Min.Z >= Min.Z && AOther.Max.Z <= Max.Z;
}

// A 1x2x3 box gives 2*(2+3+6) = 22.
Single TAABB::SurfaceArea() const {
  const TPoint3D d = Max - Min;
  return 2 * (d.X * d.Y + d.X * d.Z + d.Y * d.Z);
}

// The corner furthest along ANormal. A zero normal component picks Max, and GetVertexN picks Min
// there, so the two stay opposite corners.
TPoint3D TAABB::GetVertexP(const TPoint3D& ANormal) const {
  return {ANormal.X >= 0 ? Max.X : Min.X, ANormal.Y >= 0 ? Max.Y : Min.Y, ANormal.Z >= 0 ? Max.Z : Min.Z};
}

TPoint3D TAABB::GetVertexN(const TPoint3D& ANormal) const {
  return {ANormal.X >= 0 ? Min.X : Max.X, ANormal.Y >= 0 ? Min.Y : Max.Y, ANormal.Z >= 0 ? Min.Z : Max.Z};
}

// Slab test. For each axis, t1 and t2 are where the ray crosses the two bounding planes. tmin
// collects the latest entry and tmax the earliest exit, and the first axis only seeds them.
// Example: start (-5,0,0), dir (1,0,0), box [-1,1]³. X gives 4..6, while Y and Z give roughly ±1e7
// after the nudge, so the result is 4.
Single TAABB::Raycast(const TRaycastData& ARay) const {
  Single tmin = -kInfinity, tmax = kInfinity;
  for (int i = 0; i < 3; ++i) {
    Single d = Axis(ARay.Dir, i);
    // A zero component would divide by zero; nudging it keeps the slab parameters finite.
    if (IsZeroValue(d, 1e-7f)) d = d + 1e-7f;
    const Single t1 = (Axis(Min, i) - Axis(ARay.Start, i)) / d;
    const Single t2 = (Axis(Max, i) - Axis(ARay.Start, i)) / d;
    const Single lo = MinS(t1, t2), hi = MaxS(t1, t2);
    tmin = i == 0 ? lo : MaxS(tmin, lo);
    tmax = i == 0 ? hi : MinS(tmax, hi);
  }
  // A box wholly behind the start or slabs that never overlap mean a miss. A start inside the box
  // (tmin<0) returns the exit distance tmax.
  if (tmax < 0) return -1;
  if (tmin > tmax) return -1;
  return tmin >= 0 ? tmin : tmax;
}

bool TAABB::Raycast(const TRaycastData& ARay, TRaycastResult& ARes) const {
  const Single t = Raycast(ARay);
  if (t >= 0) {
    // The normal is copied from the ray and not derived from the face that was hit.
    ARes = {t, ARay.Normal, true, ARay.Start + ARay.Dir * t};
    return true;
  }
  ARes = {-1, {}, false, {}};
  return false;
}

// ---- TOBB ----

TOBB TOBB::Create(Single AWidth, Single AHeight, Single ADepth) {
  // Size holds half extents here, and the orientation is the identity matrix.
  TOBB r;
  r.Size = {AWidth / 2, AHeight / 2, ADepth / 2};
  r.Orientation = TMat3::Create(1, 0, 0, 0, 1, 0, 0, 0, 1);
  return r;
}

TOBB TOBB::Create(const TPoint3D& ASize, const TPoint3D& APosition) {
  TOBB r = Create(ASize.X, ASize.Y, ASize.Z);
  r.Position = APosition;
  return r;
}

// Unlike the other overloads, ASize is stored as given and not halved.
TOBB TOBB::Create(const TPoint3D& ASize, const TPoint3D& APosition, const TMat3& AOrientation) {
  TOBB r;
  r.Size = ASize;
  r.Position = APosition;
  r.Orientation = AOrientation;
  return r;
}

// Projects the offset onto each orientation axis and compares it with the half extent. A NaN
// projection fails the negated test, so it counts as outside.
bool TOBB::Contains(const TPoint3D& APoint) const {
  const TPoint3D d = APoint - Position;
  for (int i = 0; i < 3; ++i)
    if (!(std::abs(Point3DDot(d, Orientation[i])) <= Axis(Size, i))) return false;
  return true;
}

namespace {
// Sign of each half-axis for the eight corners. This order differs from TAABB::GetCorners, and
// GetEdges derives edges from these signs.
constexpr Single kObbCornerSigns[8][3] = {{1, 1, 1},   {-1, 1, 1},  {1, -1, 1},  {1, 1, -1},
                                         {-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
}

void TOBB::GetCorners(TCornerArray& AVertices) const {
  const TPoint3D a0 = Orientation.ex * Size.X, a1 = Orientation.ey * Size.Y, a2 = Orientation.ez * Size.Z;
  for (int i = 0; i < 8; ++i)
    AVertices[i] = Position + a0 * kObbCornerSigns[i][0] + a1 * kObbCornerSigns[i][1] + a2 * kObbCornerSigns[i][2];
}

// Two corners form an edge when their signs differ on exactly one axis. Each of the 8 corners has
// 3 such neighbours, and 8*3/2 gives exactly 12, which fills the array.
std::array<TEdge, 12> TOBB::GetEdges() const {
  TCornerArray c;
  GetCorners(c);
  std::array<TEdge, 12> edges;
  int n = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = i + 1; j < 8; ++j) {
      int differ = 0;
      for (int k = 0; k < 3; ++k) differ += kObbCornerSigns[i][k] != kObbCornerSigns[j][k];
      if (differ == 1) edges[n++] = {c[i], c[j]};
    }
  return edges;
}

// Seeds with the largest finite float instead of infinity, so an empty set cannot occur here; all
// eight corners are always folded in.
TAABB TOBB::GetAABB() const {
  TCornerArray c;
  GetCorners(c);
  constexpr Single kBig = 3.4028235e38f;
  TAABB r{{kBig, kBig, kBig}, {-kBig, -kBig, -kBig}};
  for (const TPoint3D& p : c) {
    r.Min = Point3DMin(r.Min, p);
    r.Max = Point3DMax(r.Max, p);
  }
  return r;
}

// Eight vertices in kObbCornerSigns order with index i mapped to vertex i. It is a point list with
// no triangle connectivity.
rtl::TOwned<fmx::TMeshData> TOBB::ToMeshData() const {
  TCornerArray c;
  GetCorners(c);
  auto data = rtl::CreateOwned<fmx::TMeshData>();
  const fmx::TVertexBuffer vertices(fmx::TVertexFormats{fmx::TVertexFormat::Vertex}, 8);
  data->VertexBuffer()->Assign(&vertices);
  data->IndexBuffer()->SetLength(8);
  for (Integer i = 0; i < 8; ++i) {
    data->VertexBuffer()->SetVertices(i, c[i]);
    data->IndexBuffer()->SetIndices(i, i);
  }
  return data;
}

// Clamps each local coordinate to its half extent. With half-size 1 on X, a point at local x = 3
// lands on x = 1.
TPoint3D TOBB::ClosestPoint(const TPoint3D& APoint) const {
  const TPoint3D d = APoint - Position;
  TPoint3D r = Position;
  for (int i = 0; i < 3; ++i) {
    const Single s = Axis(Size, i);
    r += Orientation[i] * ClampGeometrySingle(Point3DDot(d, Orientation[i]), -s, s);
  }
  return r;
}

// e is the box centre relative to the ray start and f the direction, both measured along one box
// axis. A ray parallel to a slab (f ≈ 0) misses at once if its start is outside that slab (|e| >
// s). Otherwise f is nudged so the division stays finite. AResult is cleared first, so misses
// leave it at its default.
Single TOBB::Raycast(const TRaycastData& ARay, PRaycastResult AResult) const {
  if (AResult) *AResult = {};
  const TPoint3D p = Position - ARay.Start;
  Single t[6];
  for (int i = 0; i < 3; ++i) {
    const TPoint3D& axis = Orientation[i];
    const Single s = Axis(Size, i);
    Single f = Point3DDot(axis, ARay.Dir);
    const Single e = Point3DDot(axis, p);
    if (SameValueRelative(0, f)) {
      if (-e - s > 0 || s - e < 0) return -1;
      f = 0.00001f;
    }
    t[2 * i] = (e + s) / f;
    t[2 * i + 1] = (e - s) / f;
  }
  // The largest per-axis entry and the smallest per-axis exit. The pair values are unordered, so
  // MinS and MaxS sort them.
  const Single tmin = MaxS(MaxS(MinS(t[0], t[1]), MinS(t[2], t[3])), MinS(t[4], t[5]));
  const Single tmax = MinS(MinS(MaxS(t[0], t[1]), MaxS(t[2], t[3])), MaxS(t[4], t[5]));
  if (tmax < 0 || tmin > tmax) return -1;
  const Single result = tmin >= 0 ? tmin : tmax;
  if (AResult) {
    AResult->T = result;
    AResult->Hit = true;
    AResult->Point = ARay.Start + ARay.Dir * result;
    // Points from the hit point toward the box centre.
    AResult->Normal = Point3DNormalize(Position - AResult->Point);
  }
  return result;
}

// ---- TLine ----

TLine TLine::Create(Integer) { return {}; }

// Projects onto the segment and clamps the parameter to [0,1]. A zero-length segment returns
// Start. Example: (0,0,0)-(2,0,0) with P (3,1,0) gives t = 6/4 = 1.5, clamped to 1, so the result
// is (2,0,0).
TPoint3D TLine::ClosestPoint(const TPoint3D& P) const {
  const TPoint3D d = Stop - Start;
  const Single len2 = Point3DLengthSquared(d);
  if (len2 == 0) return Start;
  const Single t = ClampGeometrySingle(Point3DDot(P - Start, d) / len2, 0, 1);
  return Start + d * t;
}

// A squared distance below 1e-8 means the point is within about 1e-4 of the segment.
bool TLine::Contains(const TPoint3D& P) const { return Point3DLengthSquared(ClosestPoint(P) - P) < 1e-8f; }

bool TLine::SphereLinetest(const TPoint3D& APos, Single ARadius) const {
  return Point3DLengthSquared(APos - ClosestPoint(APos)) <= ARadius * ARadius;
}

// The ray starts at Start with a unit direction, so t is a distance. t² ≤ LengthSq keeps the hit
// on the segment: a hit at 3 on a segment of length 5 passes because 9 ≤ 25.
bool TLine::AABBLinetest(const TAABB& AABB) const {
  const Single t = AABB.Raycast(MakeRay(Start, GetDirection()));
  return t >= 0 && t * t <= LengthSq();
}

// AResult is filled whenever the ray hits the box, including hits past Stop for which this returns
// false.
bool TLine::OBBLinetest(const TOBB& OBB, PRaycastResult AResult) const {
  const Single t = OBB.Raycast(MakeRay(Start, GetDirection()), AResult);
  return t >= 0 && t * t <= LengthSq();
}

bool TLine::TriangleLinetest(const TTriangle& ATriangle) const {
  const Single t = ATriangle.Raycast(MakeRay(Start, GetDirection()));
  return t >= 0 && t * t <= LengthSq();
}

Single TLine::Length() const { return Point3DLength(Stop - Start); }

Single TLine::LengthSq() const { return Point3DLengthSquared(Stop - Start); }

TPoint3D TLine::GetDirection(bool AInverse) const {
  return AInverse ? Point3DNormalize(Start - Stop) : Point3DNormalize(Stop - Start);
}

// ---- TPlane ----

TPlane TPlane::CreateEmpty(Integer) { return {}; }

TPlane TPlane::Create(const TPoint3D& ANormal, const TPoint3D& APoint) {
  return {Point3DNormalize(ANormal), -Point3DDot(APoint, ANormal)};
}

// Right-hand rule: the normal faces the side from which P1, P2 and P3 appear counter-clockwise.
TPlane TPlane::Create(const TPoint3D& P1, const TPoint3D& P2, const TPoint3D& P3) {
  const TPoint3D n = Point3DNormalize(Point3DCross(P2 - P1, P3 - P1));
  return {n, -Point3DDot(P1, n)};
}

bool TPlane::Contains(const TPoint3D& P) const { return Point3DDot(P, Normal) - Distance < 1e-8f; }

TPoint3D TPlane::ClosestPoint(const TPoint3D& P) const {
  return P - Normal * (Point3DDot(Normal, P) - Distance);
}

Single TPlane::SignedDistance(const TPoint3D& APoint) const { return Point3DDot(Normal, APoint) + Distance; }

// r is the box's half-width along the normal. The box touches the plane when the centre's distance
// from it is at most r.
bool TPlane::IntersectsWith(const TOBB& AOBB) const {
  const Single r = std::abs(Point3DDot(Normal, AOBB.Orientation.ex)) * AOBB.Size.X +
                   std::abs(Point3DDot(Normal, AOBB.Orientation.ey)) * AOBB.Size.Y +
                   std::abs(Point3DDot(Normal, AOBB.Orientation.ez)) * AOBB.Size.Z;
  return r >= std::abs(Point3DDot(Normal, AOBB.Position) - Distance);
}

bool TPlane::IntersectsWith(const TAABB& AAABB) const {
  const TPoint3D e = AAABB.GetExtent();
  const Single r = std::abs(Normal.X) * e.X + std::abs(Normal.Y) * e.Y + std::abs(Normal.Z) * e.Z;
  return r >= std::abs(Point3DDot(Normal, AAABB.Position()) - Distance);
}

bool TPlane::IntersectsWith(const TPlane& APlane) const {
  return Point3DLengthSquared(Point3DCross(Normal, APlane.Normal)) < 1e-8f;
}

// Only rays heading against the normal (nd < 0) can hit. Parallel or back-facing rays return -1,
// as do hits behind the start.
Single TPlane::Raycast(const TRaycastData& ARay) const {
  const Single nd = Point3DDot(ARay.Dir, Normal);
  const Single pn = Point3DDot(ARay.Start, Normal);
  if (!(nd < 0)) return -1;
  const Single t = (Distance - pn) / nd;
  return t >= 0 ? t : -1;
}

bool TPlane::Raycast(const TRaycastData& ARay, TRaycastResult& AResult) const {
  const Single t = Raycast(ARay);
  if (t < 0) {
    AResult = {-1, {}, false, {}};
    return false;
  }
  // Normalized here even though Create already normalizes.
  AResult = {t, Point3DNormalize(Normal), true, ARay.Start + ARay.Dir * t};
  return true;
}

// ---- TTriangle ----

TTriangle TTriangle::Create(Integer) { return {}; }

// Only indices 0..2 are valid; any other index throws.
TPoint3D& TTriangle::Points(Integer AIndex) {
  switch (AIndex) {
    case 0:
      return A;
    case 1:
      return B;
    case 2:
      return C;
    default:
      throw rtl::EArgumentOutOfRangeException("triangle point " + std::to_string(AIndex) + " out of range 0..2");
  }
}

// Casts away const only to reuse the lookup. The returned reference is const, so nothing is
// written.
const TPoint3D& TTriangle::Points(Integer AIndex) const { return const_cast<TTriangle*>(this)->Points(AIndex); }

// Flattened index: 5 gives point 5/3 = 1 (B) and component 5%3 = 2, so B.Z.
Single& TTriangle::Values(Integer AIndex) {
  if (AIndex < 0 || AIndex > 8)
    throw rtl::EArgumentOutOfRangeException("triangle value " + std::to_string(AIndex) + " out of range 0..8");
  TPoint3D& p = Points(AIndex / 3);
  return AIndex % 3 == 0 ? p.X : (AIndex % 3 == 1 ? p.Y : p.Z);
}

Single TTriangle::Values(Integer AIndex) const { return const_cast<TTriangle*>(this)->Values(AIndex); }

// u, v and w are the doubled-area normals of the sub-triangles PBC, PCA and PAB. P is accepted
// when they all face the same way, and edges count as inside.
bool TTriangle::Contains(const TPoint3D& P) const {
  const TPoint3D a = A - P, b = B - P, c = C - P;
  const TPoint3D u = Point3DCross(b, c), v = Point3DCross(c, a), w = Point3DCross(a, b);
  return !(Point3DDot(u, v) < 0 || Point3DDot(u, w) < 0);
}

TPlane TTriangle::ToPlane() const {
  const TPoint3D n = Point3DNormalize(Point3DCross(B - A, C - A));
  // Distance here is +n·A, the opposite sign to the one TPlane::Create stores. TPlane::Raycast's
  // (Distance - pn)/nd works out with this sign.
  return {n, Point3DDot(n, A)};
}

TAABB TTriangle::ToAABB() const {
  return {Point3DMin(Point3DMin(A, B), C), Point3DMax(Point3DMax(A, B), C)};
}

// Edge 0 is AB, 1 is BC and 2 is CA. Any other index gives a default line.
TLine TTriangle::GetLine(Integer AIndex, bool AInverse) const {
  TLine l;
  switch (AIndex) {
    case 0:
      l = {A, B};
      break;
    case 1:
      l = {B, C};
      break;
    case 2:
      l = {C, A};
      break;
    default:
      return {};
  }
  if (AInverse) std::swap(l.Start, l.Stop);
  return l;
}

TPoint3D TTriangle::ClosestPoint(const TPoint3D& P) const {
  const TPoint3D onPlane = ToPlane().ClosestPoint(P);
  if (Contains(onPlane)) return onPlane;
  const TPoint3D ab = TLine{A, B}.ClosestPoint(P);
  const TPoint3D bc = TLine{B, C}.ClosestPoint(P);
  const TPoint3D ca = TLine{C, A}.ClosestPoint(P);
  const Single dab = Point3DLengthSquared(P - ab);
  const Single dbc = Point3DLengthSquared(P - bc);
  const Single dca = Point3DLengthSquared(P - ca);
  // Ties go to the later edge.
  if (dab < dbc && dab < dca) return ab;
  if (dbc <= dab && dbc < dca) return bc;
  return ca;
}

// Minimizes the distance to A + s*e0 + t*e1. Until region 0 divides by det, s and t are scaled by
// det. The numbered regions say which face, edge or vertex of the (s,t) domain holds the minimum.
TPoint3D TTriangle::ClosestPoint2(const TPoint3D& APSource) const {
  const TPoint3D e0 = B - A, e1 = C - A, diff = A - APSource;
  const Single a = Point3DDot(e0, e0), b = Point3DDot(e0, e1), c = Point3DDot(e1, e1);
  const Single d = Point3DDot(e0, diff), e = Point3DDot(e1, diff);
  const Single det = a * c - b * b;
  Single s = b * e - c * d;
  Single t = b * d - a * e;
  // Best t on the edge s = 0 (A to C), clamped to [0,1]. edgeS does the same for s on the edge t =
  // 0 (A to B).
  auto edgeT = [&]() { return e >= 0 ? 0.0f : (-e >= c ? 1.0f : -e / c); };
  auto edgeS = [&]() { return d >= 0 ? 0.0f : (-d >= a ? 1.0f : -d / a); };
  if (s + t <= det) {
    if (s < 0) {
      if (t < 0) {  // region 4
        if (d < 0) {
          t = 0;
          s = -d >= a ? 1 : -d / a;
        } else {
          s = 0;
          t = edgeT();
        }
      } else {  // region 3
        s = 0;
        t = edgeT();
      }
    } else if (t < 0) {  // region 5
      t = 0;
      s = edgeS();
    } else {  // region 0
      const Single inv = 1 / det;
      s *= inv;
      t *= inv;
    }
  } else {
    if (s < 0) {  // region 2
      const Single tmp0 = b + d, tmp1 = c + e;
      if (tmp1 > tmp0) {
        const Single numer = tmp1 - tmp0, denom = a - 2 * b + c;
        s = numer >= denom ? 1 : numer / denom;
        t = 1 - s;
      } else {
        s = 0;
        t = tmp1 <= 0 ? 1 : (e >= 0 ? 0 : -e / c);
      }
    } else if (t < 0) {  // region 6
      const Single tmp0 = b + e, tmp1 = a + d;
      if (tmp1 > tmp0) {
        const Single numer = tmp1 - tmp0, denom = a - 2 * b + c;
        t = numer >= denom ? 1 : numer / denom;
        s = 1 - t;
      } else {
        t = 0;
        s = tmp1 <= 0 ? 1 : (d >= 0 ? 0 : -d / a);
      }
    } else {  // region 1
      // Region 1 lies past the edge s+t = 1 (B to C). The minimum is searched along that edge and
      // t is set to 1-s.
      const Single numer = (c + e) - (b + d);
      if (numer <= 0) {
        s = 0;
      } else {
        const Single denom = a - 2 * b + c;
        s = numer >= denom ? 1 : numer / denom;
      }
      t = 1 - s;
    }
  }
  // A final clamp catches rounding that pushes s or t slightly outside [0,1].
  s = ClampGeometrySingle(s, 0, 1);
  t = ClampGeometrySingle(t, 0, 1);
  return A + e0 * s + e1 * t;
}

TTriangle TTriangle::Transform(const TPoint3D& APos, const TMat3& ARot) const {
  // Points are multiplied on the left, so the rotation applies before the translation.
  return Transform(ARot.ToMatrix3D() * TMatrix3D::CreateTranslation(APos));
}

TTriangle TTriangle::Transform(const TMatrix3D& AMat) const { return {A * AMat, B * AMat, C * AMat}; }

namespace {
// The 13 separating axes of a triangle and a box with the axes u0, u1, u2.
bool TriangleOverlapsBox(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C, const TCornerArray& box,
                         const TPoint3D& u0, const TPoint3D& u1, const TPoint3D& u2) {
  // Axes are the 3 box face normals, the triangle normal and 9 box-axis by triangle-edge cross
  // products. Parallel pairs give zero axes, which never separate, as shown at OverlapOnAxis.
  const TPoint3D tri[3] = {A, B, C};
  const TPoint3D f0 = B - A, f1 = C - B, f2 = A - C;
  const TPoint3D axes[13] = {u0,
                             u1,
                             u2,
                             Point3DCross(f0, f1),
                             Point3DCross(u0, f0),
                             Point3DCross(u0, f1),
                             Point3DCross(u0, f2),
                             Point3DCross(u1, f0),
                             Point3DCross(u1, f1),
                             Point3DCross(u1, f2),
                             Point3DCross(u2, f0),
                             Point3DCross(u2, f1),
                             Point3DCross(u2, f2)};
  for (const TPoint3D& axis : axes)
    if (!OverlapOnAxis(box.data(), 8, tri, 3, axis)) return false;
  return true;
}
}  // namespace

bool TTriangle::IntersectsWith(const TAABB& AABB) const {
  TCornerArray box;
  AABB.GetCorners(box);
  return TriangleOverlapsBox(A, B, C, box, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
}

bool TTriangle::IntersectsWith(const TOBB& OBB) const {
  TCornerArray box;
  OBB.GetCorners(box);
  return TriangleOverlapsBox(A, B, C, box, OBB.Orientation.ex, OBB.Orientation.ey, OBB.Orientation.ez);
}

bool TTriangle::IntersectsWith(const TTriangle& ATriangle) const {
  const TPoint3D t1[3] = {A, B, C};
  const TPoint3D t2[3] = {ATriangle.A, ATriangle.B, ATriangle.C};
  const TPoint3D e1[3] = {B - A, C - B, A - C};
  const TPoint3D e2[3] = {ATriangle.B - ATriangle.A, ATriangle.C - ATriangle.B, ATriangle.A - ATriangle.C};
  // Two face normals plus 9 edge cross products. For coplanar triangles every cross product is
  // parallel to the shared normal, so no axis lies within their plane.
  TPoint3D axes[11] = {Point3DCross(e1[0], e1[1]), Point3DCross(e2[0], e2[1])};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) axes[2 + i * 3 + j] = Point3DCross(e1[i], e2[j]);
  for (const TPoint3D& axis : axes)
    if (!OverlapOnAxis(t1, 3, t2, 3, axis)) return false;
  return true;
}

bool TTriangle::IntersectsWithRobust(const TTriangle& ATriangle) const {
  const TPoint3D t1[3] = {A, B, C};
  const TPoint3D t2[3] = {ATriangle.A, ATriangle.B, ATriangle.C};
  // SatCrossEdge replaces zero cross products of parallel edges with an in-plane perpendicular.
  // Axes that remain zero are skipped below.
  TPoint3D axes[11] = {SatCrossEdge(A, B, B, C), SatCrossEdge(ATriangle.A, ATriangle.B, ATriangle.B, ATriangle.C)};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      axes[2 + i * 3 + j] = SatCrossEdge(t1[i], t1[(i + 1) % 3], t2[j], t2[(j + 1) % 3]);
  for (const TPoint3D& axis : axes) {
    if (SameValueRelative(Point3DLengthSquared(axis), 0)) continue;
    if (!OverlapOnAxis(t1, 3, t2, 3, axis)) return false;
  }
  return true;
}

// For non-parallel edges, returns ab × cd. For parallel edges, n is the normal of the plane
// through both edges, and ab × n lies in that plane perpendicular to them. Collinear edges give
// the zero vector.
TPoint3D TTriangle::SatCrossEdge(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C, const TPoint3D& D) {
  const TPoint3D ab = B - A;
  const TPoint3D cd = D - C;
  const TPoint3D result = Point3DCross(ab, cd);
  if (!SameValueRelative(Point3DLengthSquared(result), 0)) return result;
  const TPoint3D n = Point3DCross(ab, C - A);
  const TPoint3D fallback = Point3DCross(ab, n);
  if (!SameValueRelative(Point3DLengthSquared(fallback), 0)) return fallback;
  return {};
}

// vab is AB with its part along BC removed, so it is perpendicular to BC. Then a is 1 at A and 0
// anywhere on BC, and b and c behave the same way for B and C. The centroid gives (1/3, 1/3, 1/3).
TPoint3D TTriangle::Barycentric(const TPoint3D& P) const {
  const TPoint3D ab = B - A, bc = C - B, ca = A - C;
  const TPoint3D vab = Reject(ab, B - C);
  const TPoint3D vbc = Reject(bc, C - A);
  const TPoint3D vca = Reject(ca, B - A);
  const Single a = 1 - Point3DDot(vab, P - A) / Point3DDot(vab, ab);
  const Single b = 1 - Point3DDot(vbc, P - B) / Point3DDot(vbc, bc);
  const Single c = 1 - Point3DDot(vca, P - C) / Point3DDot(vca, ca);
  return {a, b, c};
}

Single TTriangle::Raycast(const TRaycastData& ARay) const {
  TRaycastResult r;
  return Raycast(ARay, &r) ? r.T : -1;
}

// Hits the triangle's plane, then keeps the point only if every barycentric weight lies in [0,1].
// Through TPlane::Raycast, only rays meeting the front side can hit.
bool TTriangle::Raycast(const TRaycastData& ARay, PRaycastResult AResult) const {
  if (AResult) *AResult = {};
  const TPlane plane = ToPlane();
  const Single t = plane.Raycast(ARay);
  if (t < 0) return false;
  const TPoint3D p = ARay.Start + ARay.Dir * t;
  const TPoint3D bary = Barycentric(p);
  // A NaN weight does not reject (the comparisons are false).
  auto outside = [](Single w) { return w < 0 || w > 1; };
  if (outside(bary.X) || outside(bary.Y) || outside(bary.Z)) return false;
  if (AResult) *AResult = {t, plane.Normal, true, p};
  return true;
}

// Collects at most 15 hits. First come the triangle's edges cast both ways against the box, then
// each box edge cast against the triangle's plane; those plane hits are not checked against the
// triangle's area.
bool TTriangle::Raycast(const TOBB& AOBB, std::vector<TRaycastResult>& AResult) const {
  constexpr std::size_t kMax = 15;
  AResult.clear();
  for (int i = 0; i < 3 && AResult.size() < kMax; ++i)
    for (bool inverse : {false, true}) {
      if (AResult.size() >= kMax) break;
      const TLine line = GetLine(i, inverse);
      TRaycastResult r;
      if (line.OBBLinetest(AOBB, &r)) AResult.push_back(r);
    }
  const TPlane plane = ToPlane();
  for (const TEdge& edge : AOBB.GetEdges()) {
    if (AResult.size() >= kMax) break;
    const TLine line = TLine::Create(edge);
    TRaycastResult r;
    if (plane.Raycast(MakeRay(line.Start, line.GetDirection()), r) && r.T * r.T <= line.LengthSq())
      AResult.push_back(r);
  }
  return !AResult.empty();
}

// Casts the other triangle's edges both ways against this one and returns true as soon as 3 hits
// are stored.
bool TTriangle::Raycast(const TTriangle& ATriangle, std::vector<TRaycastResult>& AResult) const {
  constexpr std::size_t kMax = 3;
  AResult.clear();
  for (int i = 0; i < 3; ++i)
    for (bool inverse : {false, true}) {
      if (AResult.size() >= kMax) return true;
      const TLine line = ATriangle.GetLine(i, inverse);
      TRaycastResult r;
      if (Raycast(MakeRay(line.Start, line.GetDirection()), &r) && r.T * r.T <= line.LengthSq())
        AResult.push_back(r);
    }
  return !AResult.empty();
}

// ---- TBVHNode ----

TBVHNode TBVHNode::Create(TBVHGeometry* AGeometry) {
  TBVHNode n;
  n.Geometry = AGeometry;
  return n;
}

// Closed overlap: shared faces count.
bool TBVHNode::IntersectsWith(const TAABB& A) const {
  return Bounds.Min.X <= A.Max.X && A.Min.X <= Bounds.Max.X && Bounds.Min.Y <= A.Max.Y && A.Min.Y <= Bounds.Max.Y &&
         Bounds.Min.Z <= A.Max.Z && A.Min.Z <= Bounds.Max.Z;
}

// Descends through only the first overlapping child at each level. ANode ends at the deepest node
// on that chain, or null if this node's bounds miss.
bool TBVHNode::IntersectsWith(const TAABB& A, const TBVHNode*& ANode) const {
  if (!IntersectsWith(A)) {
    ANode = nullptr;
    return false;
  }
  const TBVHNode* node = this;
  for (;;) {
    const TBVHNode* next = nullptr;
    for (const TBVHNode& child : node->Children)
      if (child.IntersectsWith(A)) {
        next = &child;
        break;
      }
    if (!next) break;
    node = next;
  }
  ANode = node;
  return true;
}

// The box hit fills ARes, but Hit is reset so only a triangle hit counts. A leaf (no children)
// tests its triangles, and an inner node recurses. The nearest hit by distance from the start
// wins. A triangle may sit in several leaves, which only repeats candidates.
bool TBVHNode::Raycast(const TRaycastData& ARay, TRaycastResult& ARes) const {
  if (!Bounds.Raycast(ARay, ARes)) return false;
  ARes.Hit = false;
  Single best = kInfinity;
  auto consider = [&](const TRaycastResult& AHit) {
    const Single distance = Point3DLength(AHit.Point - ARay.Start);
    if (best > distance) {
      best = distance;
      ARes = AHit;
    }
  };
  if (Children.empty()) {
    for (const Integer t : Triangles) {
      TRaycastResult r;
      if (Geometry->Triangles[t].Raycast(ARay, &r)) consider(r);
    }
  } else {
    for (const TBVHNode& child : Children) {
      TRaycastResult r;
      if (child.Raycast(ARay, r)) consider(r);
    }
  }
  return ARes.Hit;
}

// ---- TBVHGeometry ----

TBVHGeometry::TBVHGeometry(const fmx::TVertexBuffer* AVertexSource, const fmx::TIndexBuffer* AIndexSource,
                           const TMatrix3D& ALocal) {
  // Missing buffers or fewer than 3 indices leave the geometry empty. Leftover indices are
  // ignored: 8 indices give 8/3 = 2 triangles.
  if (!AVertexSource || !AIndexSource || AIndexSource->Length() < 3) return;
  const Integer count = AIndexSource->Length() / 3;
  const Integer vertices = AVertexSource->Length();
  // Indices come from model files: every one is checked before any triangle is made.
  for (Integer i = 0; i < count * 3; ++i) {
    const Integer index = AIndexSource->Indices(i);
    if (index < 0 || index >= vertices)
      throw rtl::EArgumentOutOfRangeException("triangle " + std::to_string(i / 3) + " refers to vertex " +
                                              std::to_string(index) + ", but the vertex buffer holds " +
                                              std::to_string(vertices) + " vertices");
  }
  Triangles.resize(static_cast<std::size_t>(count));
  for (Integer i = 0; i < count; ++i) {
    // The indices are read third, second, first, which reverses the winding. That flips the
    // triangle normal and so the side that TTriangle::Raycast can hit.
    Triangles[i] = {AVertexSource->Vertices(AIndexSource->Indices(3 * i + 2)) * ALocal,
                    AVertexSource->Vertices(AIndexSource->Indices(3 * i + 1)) * ALocal,
                    AVertexSource->Vertices(AIndexSource->Indices(3 * i)) * ALocal};
  }
  NumTriangles = count;
}

// Each triangle gets its own three vertices, so the index buffer is just 0, 1, 2 and so on.
rtl::TOwned<fmx::TMeshData> TBVHGeometry::ToMeshData() const {
  auto data = rtl::CreateOwned<fmx::TMeshData>();
  const Integer n = NumTriangles * 3;
  const fmx::TVertexBuffer vertices(fmx::TVertexFormats{fmx::TVertexFormat::Vertex}, n);
  const fmx::TIndexBuffer indices(n, fmx::TIndexFormat::UInt32);
  data->VertexBuffer()->Assign(&vertices);
  data->IndexBuffer()->Assign(&indices);
  for (Integer i = 0; i < NumTriangles; ++i)
    for (Integer c = 0; c < 3; ++c) {
      data->VertexBuffer()->SetVertices(3 * i + c, Triangles[i].Points(c));
      data->IndexBuffer()->SetIndices(3 * i + c, 3 * i + c);
    }
  return data;
}

bool TBVHGeometry::Raycast(const TRaycastData& ARay, TRaycastResult& ARes) const {
  // Without an accelerator this always reports a miss, even when triangles exist.
  if (!Accelerator) {
    ARes = {};
    return false;
  }
  return Accelerator->Raycast(ARay, ARes);
}

bool TBVHGeometry::IntersectsWith(const TAABB& A) const {
  const TBVHNode* node;
  return IntersectsWith(A, node);
}

bool TBVHGeometry::IntersectsWith(const TAABB& A, const TBVHNode*& ANode) const {
  ANode = nullptr;
  // Brute-force fallback; ANode stays null here.
  if (!Accelerator) {
    for (Integer i = 0; i < NumTriangles; ++i)
      if (Triangles[i].IntersectsWith(A)) return true;
    return false;
  }
  // Breadth-first search. Children are queued in reverse and only when their bounds overlap A. The
  // first node owning an overlapping triangle is returned, and after splitting only leaves own
  // triangles.
  std::deque<const TBVHNode*> queue{Accelerator.get()};
  while (!queue.empty()) {
    const TBVHNode* node = queue.front();
    queue.pop_front();
    for (const Integer t : node->Triangles)
      if (Triangles[t].IntersectsWith(A)) {
        ANode = node;
        return true;
      }
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it)
      if (it->IntersectsWith(A)) queue.push_back(&*it);
  }
  return false;
}

// ---- Octree building ----

void AccelerateBVHGeometry(TBVHGeometry* AGeometry) {
  // Does nothing when an accelerator already exists, so a rebuild needs FreeBVHAccelerator first.
  if (!AGeometry || AGeometry->Accelerator || AGeometry->NumTriangles <= 0) return;
  TAABB bounds{{kInfinity, kInfinity, kInfinity}, {-kInfinity, -kInfinity, -kInfinity}};
  for (Integer i = 0; i < AGeometry->NumTriangles; ++i)
    for (Integer c = 0; c < 3; ++c) {
      const TPoint3D& p = AGeometry->Triangles[i].Points(c);
      bounds.Min = Point3DMin(bounds.Min, p);
      bounds.Max = Point3DMax(bounds.Max, p);
    }
  auto root = std::make_unique<TBVHNode>(TBVHNode::Create(AGeometry));
  root->Bounds = bounds;
  root->NumTriangles = AGeometry->NumTriangles;
  root->Triangles.resize(static_cast<std::size_t>(AGeometry->NumTriangles));
  for (Integer i = 0; i < AGeometry->NumTriangles; ++i) root->Triangles[i] = i;
  // SplitBVHNode decrements depth before checking it. A depth of 4 splits the root, its children
  // and its grandchildren, which gives up to 8³ = 512 leaves.
  SplitBVHNode(*root, AGeometry, 4);
  AGeometry->Accelerator = std::move(root);
}

void FreeBVHAccelerator(TBVHGeometry* AGeometry) {
  if (!AGeometry || !AGeometry->Accelerator) return;
  FreeBVHNode(*AGeometry->Accelerator);
  AGeometry->Accelerator.reset();
}

// Splits a leaf with triangles into 8 octants, gives each octant every triangle that overlaps it
// (a triangle may land in several), then empties the parent so that only leaves hold triangles.
// Empty children never split further.
void SplitBVHNode(TBVHNode& ANode, TBVHGeometry* AGeometry, Integer ADepth) {
  --ADepth;
  if (ADepth <= 0) return;
  if (ANode.Children.empty() && ANode.NumTriangles > 0) {
    // Octant k spans from the centre to the corner centre + (sx*e.x, sy*e.y, sz*e.z).
    static constexpr Single kSigns[8][3] = {{-1, 1, -1}, {1, 1, -1},  {-1, 1, 1},  {1, 1, 1},
                                            {-1, -1, -1}, {1, -1, -1}, {-1, -1, 1}, {1, -1, 1}};
    const TPoint3D c = ANode.Bounds.Position();
    const TPoint3D e = ANode.Bounds.GetExtent();
    ANode.Children.resize(8);
    for (int k = 0; k < 8; ++k) {
      const TPoint3D corner = c + TPoint3D{kSigns[k][0] * e.X, kSigns[k][1] * e.Y, kSigns[k][2] * e.Z};
      // Min/Max put the centre and the corner in order. Centre (0,0,0), extent (2,2,2) and k = 0
      // give the corner (-2,2,-2) and bounds (-2,0,-2)..(0,2,0).
      ANode.Children[k].Bounds = {Point3DMin(c, corner), Point3DMax(c, corner)};
    }
  }
  if (!ANode.Children.empty() && ANode.NumTriangles > 0) {
    for (TBVHNode& child : ANode.Children) {
      child.Geometry = ANode.Geometry;
      for (const Integer t : ANode.Triangles) {
        if (AGeometry->Triangles[t].IntersectsWith(child.Bounds)) child.Triangles.push_back(t);
      }
      child.NumTriangles = static_cast<Integer>(child.Triangles.size());
    }
    ANode.Triangles.clear();
    ANode.NumTriangles = 0;
  }
  for (TBVHNode& child : ANode.Children) SplitBVHNode(child, AGeometry, ADepth);
}

void FreeBVHNode(TBVHNode& ANode) {
  for (TBVHNode& child : ANode.Children) FreeBVHNode(child);
  ANode.Children.clear();
  ANode.Triangles.clear();
  ANode.NumTriangles = 0;
}

// ---- Free routines ----

TBoundingBox TransformBoundingBox(const TBoundingBox& ABox, const TMatrix3D& AMatrix) {
  TCornerArray corners;
  TAABB::FromBoundingBox(ABox).GetCorners(corners);
  for (TPoint3D& p : corners) p = p * AMatrix;
  return TBoundingBox::Create(corners).Normalize();
}

bool SameValueRelative(Single A, Single B) {
  // The tolerance is 1e-8 times the larger magnitude, but never below 1e-8 itself. Near zero it is
  // 1e-8, and at 1000 it is 1e-5.
  return std::abs(A - B) <= MaxS(MaxS(std::abs(A), std::abs(B)), 1) * 1e-8f;
}

Single ClampGeometrySingle(Single AValue, Single AMin, Single AMax) {
  // A NaN value passes through unchanged, since both comparisons are false.
  if (AValue < AMin) return AMin;
  if (AValue > AMax) return AMax;
  return AValue;
}

}  // namespace Norvale
