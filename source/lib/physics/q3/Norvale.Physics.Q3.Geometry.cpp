/*
 * Geometric primitives and tests for the physics code: axis-aligned and oriented boxes, planes,
 * segments, spheres, triangles, triangle meshes with an octant tree, placed models and capsule
 * contacts. Overlap tests are separating-axis tests: they project corners onto candidate axes and
 * compare the resulting intervals. Raycasts use slab or plane-then-barycentric tests and return a
 * time, or -1 for a miss. A mesh gets its tree from AccelerateQ3Mesh, and TQ3Mesh::Raycast returns
 * -1 until that has run; the mesh and model intersection tests scan every triangle when there is
 * no tree. TQ3Model reads its mesh through FContent and its placement through the Position and
 * Rotation pointers, and its placed queries raise unless both pointers are set.
 */
#include "Norvale.Physics.Q3.Geometry.h"

#include <cmath>
#include <deque>
#include <string>
#include <utility>

#include "Norvale.Physics.Q3.Math.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {

// Largest finite float, used to seed nearest-distance searches and the inverted starting box in
// TQ3OBB::GetAABB.
constexpr Single kMaxSingle = 3.4028235e38f;

// Index 0 selects X, 1 selects Y, and any other value selects Z.
Single Comp(const TPoint3D& P, int AIndex) { return AIndex == 0 ? P.X : (AIndex == 1 ? P.Y : P.Z); }

// Returns the lowest and highest dot product of the points with AAxis. APoints[0] is read
// unconditionally, so ACount must be at least 1. The axis need not be unit length, because both
// shapes in a test are scaled by the same factor. A zero axis gives [0, 0] for every shape, so
// such an axis never separates anything.
TQ3Interval IntervalOf(const TPoint3D* APoints, int ACount, const TPoint3D& AAxis) {
  TQ3Interval r;
  r.Min = r.Max = VecDot(AAxis, APoints[0]);
  for (int i = 1; i < ACount; ++i) {
    const Single v = VecDot(AAxis, APoints[i]);
    r.Min = v < r.Min ? v : r.Min;
    r.Max = v > r.Max ? v : r.Max;
  }
  return r;
}

// Touching counts as overlap: [0, 1] and [1, 2] overlap because 1 >= 1.
bool Overlaps(const TQ3Interval& a, const TQ3Interval& b) { return a.Max >= b.Min && b.Max >= a.Min; }

// Corner i takes Max for X when bit 2 of i is set, for Y when bit 1 is set and for Z when bit 0 is
// set. For example, index 5 (binary 101) is (Max.X, Min.Y, Max.Z).
std::array<TPoint3D, 8> AABBCorners(const TQ3AABB& B) {
  const TPoint3D& n = B.Min;
  const TPoint3D& x = B.Max;
  return {TPoint3D{n.X, n.Y, n.Z}, TPoint3D{n.X, n.Y, x.Z}, TPoint3D{n.X, x.Y, n.Z}, TPoint3D{n.X, x.Y, x.Z},
          TPoint3D{x.X, n.Y, n.Z}, TPoint3D{x.X, n.Y, x.Z}, TPoint3D{x.X, x.Y, n.Z}, TPoint3D{x.X, x.Y, x.Z}};
}

// Grows a box seeded with the first point, so ACount must be at least 1.
TQ3AABB BoundsOf(const TPoint3D* APoints, int ACount) {
  TQ3AABB r{APoints[0], APoints[0]};
  for (int i = 1; i < ACount; ++i) {
    r.Min = VecMin(r.Min, APoints[i]);
    r.Max = VecMax(r.Max, APoints[i]);
  }
  return r;
}

// NearlyEqual scales its tolerance by max(|x|, 1). Against 0 this is true only when |x| <= 1e-8.
bool ZeroWithin(Single x) { return NearlyEqual(0, x); }

// Shared by the box/triangle separating-axis tests: the box's three axes, the triangle
// normal and the nine cross products of box axes and triangle edges.
template <class TBox>
bool BoxTriangleSat(const TBox& ABox, const TPoint3D (&AAxes)[3], const TQ3Triangle& T) {
  // Uses 13 candidate axes: three box axes, the triangle normal (f0 x f1), and the nine box-axis
  // by edge crosses. A parallel pair gives a zero cross, which projects both shapes to [0, 0] and
  // so never rejects.
  const TPoint3D f[3] = {T.B - T.A, T.C - T.B, T.A - T.C};
  for (const TPoint3D& u : AAxes)
    if (!OverlapOnAxis(ABox, T, u)) return false;
  if (!OverlapOnAxis(ABox, T, VecCross(f[0], f[1]))) return false;
  for (const TPoint3D& u : AAxes)
    for (const TPoint3D& e : f)
      if (!OverlapOnAxis(ABox, T, VecCross(u, e))) return false;
  return true;
}

// Marked noreturn so that the Points accessors can end on it without a return statement.
[[noreturn]] void RaiseIndex(const char* AWhat, Integer AIndex) {
  throw rtl::ERangeError(std::string(AWhat) + " index out of range: " + std::to_string(AIndex));
}

}  // namespace

// ---- Unit functions ----

bool NearlyEqual(Single a, Single b) {
  // The tolerance is relative to the larger magnitude, with a floor of 1. Floats near 1 are about
  // 1.2e-7 apart, so two values of magnitude 1 or more pass only when they are equal; smaller
  // values pass within an absolute 1e-8.
  const Single m = MaxOfSingle(MaxOfSingle(std::abs(a), std::abs(b)), 1.0f);
  return std::abs(b - a) <= m * 1e-8f;
}

// n is treated as unit length. In the first branch |n.X| < 0.577, so n.Y² + n.Z² > 2/3 and (0,
// n.Z, -n.Y) is never zero. In the second branch |n.X| >= 0.577, so (n.Y, -n.X, 0) is never zero.
// Each choice is perpendicular to n because its dot product with n cancels term by term.
void TangentBasis(const TPoint3D& n, TPoint3D& t1, TPoint3D& t2) {
  // Cross with the axis the normal is least aligned with: 0.57735027 = 1 / sqrt(3).
  if (std::abs(n.X) < 0.57735027f)
    t1 = VecNormalize({0, n.Z, -n.Y});
  else
    t1 = VecNormalize({n.Y, -n.X, 0});
  // t2 is perpendicular to both n and t1, and it is unit length only when n is.
  t2 = VecCross(n, t1);
}

// The 15 axes are the three axes of each box and the nine crosses between them. Parallel axis
// pairs cross to zero and pass automatically, so aligned boxes are decided by the face axes alone.
bool OBBOverlap(const TQ3OBB& a, const TQ3OBB& b) {
  for (int i = 0; i < 3; ++i)
    if (!OverlapOnAxis(a, b, a.GetAxis(i))) return false;
  for (int i = 0; i < 3; ++i)
    if (!OverlapOnAxis(a, b, b.GetAxis(i))) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!OverlapOnAxis(a, b, VecCross(a.GetAxis(i), b.GetAxis(j)))) return false;
  return true;
}

// Componentwise min and max, so the result encloses both boxes even when they are far apart.
TQ3AABB AABBUnion(const TQ3AABB& a, const TQ3AABB& b) { return {VecMin(a.Min, b.Min), VecMax(a.Max, b.Max)}; }

// The three vertices are projected like box corners, so the triangle and box tests can share one
// interval comparison.
TQ3Interval TriangleInterval(const TQ3Triangle& ATriangle, const TPoint3D& AAxis) {
  const TPoint3D p[3] = {ATriangle.A, ATriangle.B, ATriangle.C};
  return IntervalOf(p, 3, AAxis);
}

// All eight corners are projected because, for an arbitrary axis, the extreme corners are not
// known in advance.
TQ3Interval AABBInterval(const TQ3AABB& AABB, const TPoint3D& AAxis) {
  const std::array<TPoint3D, 8> c = AABBCorners(AABB);
  return IntervalOf(c.data(), 8, AAxis);
}

TQ3Interval OBBInterval(const TQ3OBB& OBB, const TPoint3D& AAxis) {
  const std::array<TPoint3D, 8> c = OBB.GetCorners();
  return IntervalOf(c.data(), 8, AAxis);
}

// Each overload answers one axis of a separating-axis test: true unless the two projected
// intervals are disjoint.
bool OverlapOnAxis(const TQ3AABB& s1, const TQ3Triangle& s2, const TPoint3D& AAxis) {
  return Overlaps(AABBInterval(s1, AAxis), TriangleInterval(s2, AAxis));
}

bool OverlapOnAxis(const TQ3OBB& s1, const TQ3Triangle& s2, const TPoint3D& AAxis) {
  return Overlaps(OBBInterval(s1, AAxis), TriangleInterval(s2, AAxis));
}

bool OverlapOnAxis(const TQ3OBB& s1, const TQ3OBB& s2, const TPoint3D& AAxis) {
  return Overlaps(OBBInterval(s1, AAxis), OBBInterval(s2, AAxis));
}

bool OverlapOnAxis(const TQ3Triangle& s1, const TQ3Triangle& s2, const TPoint3D& AAxis) {
  return Overlaps(TriangleInterval(s1, AAxis), TriangleInterval(s2, AAxis));
}

// Returns the component of a along b. b must be nonzero, because b·b is the divisor.
TPoint3D ProjectVector(const TPoint3D& a, const TPoint3D& b) { return b * (VecDot(a, b) / VecDot(b, b)); }

Single Clamp01(Single a) { return MinOfSingle(1.0f, MaxOfSingle(0.0f, a)); }

// Projects P onto line AB and clamps the parameter to [0, 1]. For A=(0,0,0), B=(2,0,0), P=(3,1,0)
// the parameter is 6/4 = 1.5, which clamps to 1, so the result is B. A must differ from B.
TPoint3D SegmentClosestPoint01(const TPoint3D& A, const TPoint3D& B, const TPoint3D& P) {
  const TPoint3D ab = B - A;
  return A + ab * Clamp01(VecDot(P - A, ab) / VecDot(ab, ab));
}

// ---- TQ3RaycastData ----

void TQ3RaycastData::Set(const TPoint3D& StartPoint, const TPoint3D& Direction, Single EndPointTime) {
  // Dir is stored as given, so T is measured in multiples of Dir and the segment ends at Start +
  // Dir * T.
  Start = StartPoint;
  Dir = Direction;
  T = EndPointTime;
}

// Reads Toi, which Set never writes, so the impact point is only meaningful after a caller has
// filled Toi.
TPoint3D TQ3RaycastData::GetImpactPoint() const { return Start + Dir * Toi; }

// ---- TQ3AABB ----

TQ3AABB TQ3AABB::Create(Single X, Single Y, Single Z) {
  // Builds a box centred on the origin from full sizes; Create(2, 4, 6) gives Min (-1,-2,-3) and
  // Max (1,2,3).
  const TPoint3D h{X / 2, Y / 2, Z / 2};
  return {-h, h};
}

TQ3AABB TQ3AABB::CreateFromOrigin(const TPoint3D& AOrigin, const TPoint3D& ASize) { return {AOrigin, AOrigin + ASize}; }

TQ3AABB TQ3AABB::FromMinMax(const TPoint3D& AMin, const TPoint3D& AMax) { return {AMin, AMax}; }

TQ3AABB TQ3AABB::FromBoundingBox(const TBoundingBox& ABox) { return {ABox.MinPoint(), ABox.MaxPoint()}; }

TQ3AABB TQ3AABB::Combine(const TQ3AABB& B) const { return AABBUnion(*this, B); }

// The absolute value keeps the size positive even when Min and Max are swapped.
TPoint3D TQ3AABB::GetSize() const { return VecAbs(Max - Min); }

TPoint3D TQ3AABB::GetExtent() const { return GetSize() / 2; }

TPoint3D TQ3AABB::GetPosition() const { return Min + GetExtent(); }

TQ3AABB TQ3AABB::Transform(const TPoint3D& APos) const { return {Min + APos, Max + APos}; }

// Rotates about the world origin, not about the box centre.
TQ3AABB TQ3AABB::Transform(const TQ3Mat3& ARot) const { return Transform(TPoint3D{}, ARot); }

// Moves all eight corners and re-bounds them, so the result encloses the rotated box and is
// usually larger. A unit cube turned 45° about Z grows to √2 along X and Y.
TQ3AABB TQ3AABB::Transform(const TPoint3D& APos, const TQ3Mat3& ARot) const {
  std::array<TPoint3D, 8> c = AABBCorners(*this);
  for (TPoint3D& p : c) p = ARot * p + APos;
  return BoundsOf(c.data(), 8);
}

// Bounds are inclusive: a point on a face is contained.
bool TQ3AABB::Contains(const TPoint3D& Point) const {
  return Min.X <= Point.X && Min.Y <= Point.Y && Min.Z <= Point.Z && Point.X <= Max.X && Point.Y <= Max.Y &&
         Point.Z <= Max.Z;
}

// Inclusive on every face. The dynamic tree's FatBoxHolds relies on this to decide whether a moved
// collider still fits its fat box.
bool TQ3AABB::Contains(const TQ3AABB& Other) const {
  return Other.Min.X >= Min.X && Other.Min.Y >= Min.Y && Other.Min.Z >= Min.Z && Other.Max.X <= Max.X &&
         Other.Max.Y <= Max.Y && Other.Max.Z <= Max.Z;
}

// Returns 2(xy + xz + yz); a 1 x 2 x 3 box gives 2(2 + 3 + 6) = 22.
Single TQ3AABB::SurfaceArea() const {
  const TPoint3D d = Max - Min;
  return 2 * (d.X * d.Y + d.X * d.Z + d.Y * d.Z);
}

// Slab method: t1 and t2 are the times at which the ray reaches the Max and Min plane of each
// axis. tmin is the latest entry and tmax the earliest exit. A zero Dir component gives ±infinity
// under IEEE arithmetic, which leaves that axis unbounded when the start lies inside the slab and
// forces a miss when it lies outside.
Single TQ3AABB::Raycast(const TQ3RaycastData& ARay) const {
  const TPoint3D t1{(Max.X - ARay.Start.X) / ARay.Dir.X, (Max.Y - ARay.Start.Y) / ARay.Dir.Y,
                    (Max.Z - ARay.Start.Z) / ARay.Dir.Z};
  const TPoint3D t2{(Min.X - ARay.Start.X) / ARay.Dir.X, (Min.Y - ARay.Start.Y) / ARay.Dir.Y,
                    (Min.Z - ARay.Start.Z) / ARay.Dir.Z};
  const Single tmin = MaxOfSingle(MaxOfSingle(MinOfSingle(t1.X, t2.X), MinOfSingle(t1.Y, t2.Y)), MinOfSingle(t1.Z, t2.Z));
  const Single tmax = MinOfSingle(MinOfSingle(MaxOfSingle(t1.X, t2.X), MaxOfSingle(t1.Y, t2.Y)), MaxOfSingle(t1.Z, t2.Z));
  // The ray misses when the box is wholly behind the start or when the axes' intervals do not
  // meet. For Start (-2, 0.5, 0.5), Dir (1, 0, 0) and the box [0, 1]³: X gives 3 and 2, Y and Z
  // give ±infinity, so tmin = 2, tmax = 3 and the result is 2.
  if (tmax < 0 || tmin > tmax) return -1;
  // A start inside the box has a negative tmin, so the exit time is returned instead.
  return tmin >= 0 ? tmin : tmax;
}

// Swaps Min and Max per component, so a box built from two arbitrary corners becomes well ordered.
TQ3AABB TQ3AABB::Normalize() const { return {VecMin(Min, Max), VecMax(Min, Max)}; }

// ---- TQ3OBB ----

TQ3OBB TQ3OBB::Create(const TPoint3D& ASize, const TPoint3D& APosition, const TQ3Mat3& AOrientation) {
  // Size holds half extents: Contains, ClosestPoint and GetCorners all measure Size from the
  // centre. This overload and Create(ASize, APosition) store ASize unchanged, while Create(w, h,
  // d) halves its arguments.
  return {APosition, ASize, AOrientation};
}

// Position keeps the default value of its type, and the orientation is the identity.
TQ3OBB TQ3OBB::Create(Single AWidth, Single AHeight, Single ADepth) {
  TQ3OBB r;
  r.Size = {AWidth / 2, AHeight / 2, ADepth / 2};
  MatIdentity(r.Orientation);
  return r;
}

TQ3OBB TQ3OBB::Create(const TPoint3D& ASize, const TPoint3D& APosition) {
  TQ3OBB r;
  r.Position = APosition;
  r.Size = ASize;
  MatIdentity(r.Orientation);
  return r;
}

// Returns a reference to column AIndex of Orientation, so writing through it changes the box's
// orientation.
TPoint3D& TQ3OBB::GetAxis(Integer AIndex) { return MatColumn(Orientation, AIndex); }

const TPoint3D& TQ3OBB::GetAxis(Integer AIndex) const { return MatColumn(Orientation, AIndex); }

// Projects the offset from the centre onto each axis; a point exactly on a face is inside.
bool TQ3OBB::Contains(const TPoint3D& APoint) const {
  const TPoint3D d = APoint - Position;
  for (int i = 0; i < 3; ++i)
    if (std::abs(VecDot(d, GetAxis(i))) > Comp(Size, i)) return false;
  return true;
}

// Corner i is C ± u0 ± u1 ± u2 with signs (+++, -++, +-+, ++-, ---, +--, -+-, --+). GetEdges and
// GetPlanes index this order, so reordering it breaks both.
std::array<TPoint3D, 8> TQ3OBB::GetCorners() const {
  const TPoint3D& C = Position;
  const TPoint3D u0 = Orientation.ex * Size.X;
  const TPoint3D u1 = Orientation.ey * Size.Y;
  const TPoint3D u2 = Orientation.ez * Size.Z;
  return {C + u0 + u1 + u2, C - u0 + u1 + u2, C + u0 - u1 + u2, C + u0 + u1 - u2,
          C - u0 - u1 - u2, C + u0 - u1 - u2, C - u0 + u1 - u2, C - u0 - u1 + u2};
}

std::array<TQ3Edge, 12> TQ3OBB::GetEdges() const {
  const std::array<TPoint3D, 8> c = GetCorners();
  // Edges 0 to 3 run around the -u2 face, edges 4 to 7 around the +u2 face, and edges 8 to 11 join
  // the two faces.
  static constexpr int kEdges[12][2] = {{4, 5}, {5, 3}, {3, 6}, {6, 4}, {7, 2}, {2, 0},
                                        {0, 1}, {1, 7}, {2, 5}, {7, 4}, {0, 3}, {1, 6}};
  std::array<TQ3Edge, 12> r;
  for (int i = 0; i < 12; ++i) r[i] = {c[kEdges[i][0]], c[kEdges[i][1]]};
  return r;
}

std::array<TQ3PlaneVec, 6> TQ3OBB::GetPlanes() const {
  const std::array<TPoint3D, 8> c = GetCorners();
  // Each triple lies on one face. For a right-handed orthonormal orientation, (B-A)x(C-A) points
  // out of the box; for example, 5, 4, 3 gives -4·u2 on the -u2 face.
  static constexpr int kFaces[6][3] = {{5, 4, 3}, {0, 1, 2}, {6, 4, 1}, {0, 2, 5}, {2, 4, 5}, {3, 1, 0}};
  std::array<TQ3PlaneVec, 6> r;
  for (int i = 0; i < 6; ++i)
    r[i] = TQ3Triangle::Create(c[kFaces[i][0]], c[kFaces[i][1]], c[kFaces[i][2]]).ToPlane().ToQ3PlaneVec();
  return r;
}

TQ3AABB TQ3OBB::GetAABB() const {
  // Starts inverted, so the first corner sets both Min and Max.
  TQ3AABB r{{kMaxSingle, kMaxSingle, kMaxSingle}, {-kMaxSingle, -kMaxSingle, -kMaxSingle}};
  for (const TPoint3D& p : GetCorners()) {
    r.Min = VecMin(r.Min, p);
    r.Max = VecMax(r.Max, p);
  }
  return r;
}

// Writes the eight corners with indices 0 to 7, one per vertex; no faces are described.
rtl::TOwned<TMeshData> TQ3OBB::ToMeshData() const {
  auto data = rtl::CreateOwned<TMeshData>();
  const std::array<TPoint3D, 8> c = GetCorners();
  data->VertexBuffer()->SetLength(8);
  data->IndexBuffer()->SetLength(8);
  for (int i = 0; i < 8; ++i) {
    data->VertexBuffer()->SetVertices(i, c[i]);
    data->IndexBuffer()->SetIndices(i, i);
  }
  return data;
}

// Clamps the centre offset's coordinate on each axis to ±half extent, so a point inside the box is
// returned unchanged.
TPoint3D TQ3OBB::ClosestPoint(const TPoint3D& APoint) const {
  const TPoint3D d = APoint - Position;
  TPoint3D r = Position;
  for (int i = 0; i < 3; ++i) {
    const Single s = Comp(Size, i);
    r += GetAxis(i) * ClampToRange(VecDot(d, GetAxis(i)), -s, s);
  }
  return r;
}

Single TQ3OBB::Raycast(const TQ3RaycastData& ARay) const { return Raycast(ARay, nullptr); }

// The same slab method as for TQ3AABB, but worked in the box's own frame. e is the centre's
// coordinate along the axis measured from the start, and f is the ray's speed along that axis.
Single TQ3OBB::Raycast(const TQ3RaycastData& ARay, TQ3RaycastResult* AResult) const {
  if (AResult) *AResult = TQ3RaycastResult{};
  const TPoint3D p = Position - ARay.Start;
  Single t[6];
  for (int i = 0; i < 3; ++i) {
    const TPoint3D& axis = GetAxis(i);
    const Single s = Comp(Size, i);
    Single f = VecDot(axis, ARay.Dir);
    const Single e = VecDot(axis, p);
    // Replacing a near-zero f with 0.00001 keeps the division finite. It gives huge times of
    // opposite signs, which leave that slab effectively unbounded once the start is known to lie
    // inside it.
    if (ZeroWithin(f)) {
      // Parallel to this slab: a miss unless the start lies between its faces.
      if (-e - s > 0 || -e + s < 0) return -1;
      f = 0.00001f;
    }
    // The times at which the ray reaches the faces at +s and -s along this axis.
    t[2 * i] = (e + s) / f;
    t[2 * i + 1] = (e - s) / f;
  }
  const Single tmin = MaxOfSingle(MaxOfSingle(MinOfSingle(t[0], t[1]), MinOfSingle(t[2], t[3])), MinOfSingle(t[4], t[5]));
  const Single tmax = MinOfSingle(MinOfSingle(MaxOfSingle(t[0], t[1]), MaxOfSingle(t[2], t[3])), MaxOfSingle(t[4], t[5]));
  if (tmax < 0 || tmin > tmax) return -1;
  // A start inside the box gives the exit time.
  const Single r = tmin >= 0 ? tmin : tmax;
  if (AResult) {
    AResult->T = r;
    AResult->Hit = true;
    AResult->Point = ARay.Start + ARay.Dir * r;
    // The normal points from the box centre through the hit point.
    AResult->Normal = VecNormalize(AResult->Point - Position);
  }
  return r;
}

// ---- TQ3Plane ----

TQ3Plane TQ3Plane::Create(const TQ3PlaneVec& AVec) { return {AVec.Normal, AVec.Distance}; }

// The normal follows the A, B, C winding through TQ3Triangle::ToPlane, and Distance is its dot
// product with A.
TQ3Plane TQ3Plane::Create(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C) {
  return TQ3Triangle::Create(A, B, C).ToPlane();
}

// Equals n·P - Distance·(n·n), which is the signed distance when Normal is unit length.
Single TQ3Plane::GetDistanceToPoint(const TPoint3D& P) const { return VecDot(Normal, P - Normal * Distance); }

TQ3PlaneVec TQ3Plane::ToQ3PlaneVec() const { return {Normal, Distance}; }

TPoint3D TQ3Plane::CenterPoint() const { return Normal * Distance; }

// True for every point with n·p - Distance below 1e-8, which takes in the whole half-space behind
// the plane as well as the plane itself.
bool TQ3Plane::Contains(const TPoint3D& p) const { return VecDot(p, Normal) - Distance < 1e-8f; }

// Drops p onto the plane along Normal; this assumes Normal has unit length.
TPoint3D TQ3Plane::ClosestPoint(const TPoint3D& p) const { return p - Normal * (VecDot(Normal, p) - Distance); }

// r is the box's half-width projected on the normal; the plane meets the box when the centre's
// distance from the plane is at most r, so touching counts.
bool TQ3Plane::IntersectsWith(const TQ3OBB& AOBB) const {
  Single r = 0;
  for (int i = 0; i < 3; ++i) r += std::abs(VecDot(Normal, AOBB.GetAxis(i))) * Comp(AOBB.Size, i);
  return r >= std::abs(VecDot(Normal, AOBB.Position) - Distance);
}

// ALen receives |n1 x n2|², which is zero for parallel planes.
bool TQ3Plane::IntersectsWith(const TQ3Plane& APlane, Single& ALen) const {
  ALen = VecLengthSq(VecCross(Normal, APlane.Normal));
  return !ZeroWithin(ALen);
}

// Only rays travelling against the normal can hit: a parallel ray or one coming from behind gives
// -1. With n = (0,1,0), Distance 0, Start (0,5,0) and Dir (0,-1,0), nd = -1 and t = (0 - 5) / -1 =
// 5.
Single TQ3Plane::Raycast(const TQ3RaycastData& ray) const {
  const Single nd = VecDot(ray.Dir, Normal);
  if (nd >= 0) return -1;
  const Single t = (Distance - VecDot(ray.Start, Normal)) / nd;
  return t >= 0 ? t : -1;
}

// The result is cleared first, so a miss never leaves stale data for the caller.
bool TQ3Plane::Raycast(const TQ3RaycastData& ray, TQ3RaycastResult* AResult) const {
  if (AResult) *AResult = TQ3RaycastResult{};
  const Single t = Raycast(ray);
  if (t < 0) return false;
  if (AResult) {
    AResult->T = t;
    AResult->Hit = true;
    AResult->Point = ray.Start + ray.Dir * t;
    AResult->Normal = VecNormalize(Normal);
  }
  return true;
}

// ---- TQ3Line ----

TQ3Line TQ3Line::Create(const TPoint3D& A, const TPoint3D& B) { return {A, B}; }

TQ3Line TQ3Line::Create(const TQ3Edge& AEdge) { return {AEdge.Start, AEdge.Stop}; }

TPoint3D& TQ3Line::Points(Integer AIndex) {
  if (AIndex == 0) return Start;
  if (AIndex == 1) return Stop;
  RaiseIndex("Line point", AIndex);
}

const TPoint3D& TQ3Line::Points(Integer AIndex) const { return const_cast<TQ3Line*>(this)->Points(AIndex); }

// Projects p onto the segment and clamps to its ends; Start must differ from Stop, because d·d is
// the divisor.
TPoint3D TQ3Line::ClosestPoint(const TPoint3D& p) const {
  const TPoint3D d = Stop - Start;
  const Single t = ClampToRange(VecDot(p - Start, d) / VecDot(d, d), 0, 1);
  return Start + d * t;
}

// Returns the vector between the closest points of the two segments, this one's minus the other's,
// not a point. Parameters are kept as numerator/denominator pairs (sN/sD, tN/tD) so that they can
// be clamped before dividing. For (0,0,0)-(2,0,0) against (1,1,0)-(1,-1,0): a = 4, b = 0, c = 4, d
// = -2, e = 2, sN = tN = 8, D = 16, so sc = tc = 0.5 and the result is the zero vector.
TPoint3D TQ3Line::ClosestPoint(const TQ3Line& ALine) const {
  const TPoint3D u = Stop - Start;
  const TPoint3D v = ALine.Stop - ALine.Start;
  const TPoint3D w = Start - ALine.Start;
  const Single a = VecDot(u, u), b = VecDot(u, v), c = VecDot(v, v), d = VecDot(u, w), e = VecDot(v, w);
  const Single D = a * c - b * b;
  Single sN, sD = D, tN, tD = D;
  if (D < 1e-8f) {
    // Parallel segments: fix the point on this one at its start.
    sN = 0;
    sD = 1;
    tN = e;
    tD = c;
  } else {
    sN = b * e - c * d;
    tN = a * e - b * d;
    // When s falls outside [0, 1] it is clamped to that end, and t is recomputed as the closest
    // point on the other segment to the chosen end.
    if (sN < 0) {
      sN = 0;
      tN = e;
      tD = c;
    } else if (sN > sD) {
      sN = sD;
      tN = e + b;
      tD = c;
    }
  }
  // When t falls outside its range, t is clamped and s is recomputed against the clamped end: -d/a
  // for t = 0 and (b - d)/a for t = 1, each clamped to [0, 1].
  if (tN < 0) {
    tN = 0;
    if (-d < 0) {
      sN = 0;
    } else if (-d > a) {
      sN = sD;
    } else {
      sN = -d;
      sD = a;
    }
  } else if (tN > tD) {
    tN = tD;
    if (b - d < 0) {
      sN = 0;
    } else if (b - d > a) {
      sN = sD;
    } else {
      sN = b - d;
      sD = a;
    }
  }
  // Numerators below 1e-8 are snapped to 0 so that a tiny value is never divided by a tiny
  // denominator.
  const Single sc = std::abs(sN) < 1e-8f ? 0 : sN / sD;
  const Single tc = std::abs(tN) < 1e-8f ? 0 : tN / tD;
  return w + u * sc - v * tc;
}

// The sphere touches the segment when its centre lies within the radius of the closest point;
// touching counts.
bool TQ3Line::SphereLinetest(const TPoint3D& APos, Single ARadius) const {
  return VecLengthSq(APos - ClosestPoint(APos)) <= ARadius * ARadius;
}

namespace {
// The direction is unit length and T is the segment length, so hit times come back as distances
// along the segment.
TQ3RaycastData SegmentRay(const TQ3Line& L) {
  TQ3RaycastData ray;
  ray.Set(L.Start, VecNormalize(L.Stop - L.Start), L.Length());
  return ray;
}
// Comparing squares avoids a square root: a hit counts only between the segment's start and its
// length.
bool WithinSegment(const TQ3Line& L, Single t) { return t >= 0 && t * t <= L.LengthSq(); }
}  // namespace

bool TQ3Line::AABBLinetest(const TQ3AABB& AABB) const { return WithinSegment(*this, AABB.Raycast(SegmentRay(*this))); }

bool TQ3Line::OBBLinetest(const TQ3OBB& OBB) const { return WithinSegment(*this, OBB.Raycast(SegmentRay(*this))); }

bool TQ3Line::OBBLinetest(const TQ3OBB& OBB, TQ3RaycastResult* AResult) const {
  return WithinSegment(*this, OBB.Raycast(SegmentRay(*this), AResult));
}

bool TQ3Line::TriangleLinetest(const TQ3Triangle& ATri) const {
  return WithinSegment(*this, ATri.Raycast(SegmentRay(*this)));
}

// Reports the triangle hit of the ray from Start towards Stop. ADistance is the distance along
// that ray, and no check against the segment's length is made.
bool TQ3Line::TriangleLinetest(const TQ3Triangle& ATri, TPoint3D& APoint, TPoint3D& ANormal, Single& ADistance) const {
  TQ3RaycastResult r;
  const bool hit = ATri.Raycast(SegmentRay(*this), &r);
  APoint = r.Point;
  ANormal = r.Normal;
  ADistance = r.T;
  return hit;
}

// A squared distance below 1e-8 means the point lies within 1e-4 of the segment.
bool TQ3Line::Contains(const TPoint3D& p) const { return VecLengthSq(p - ClosestPoint(p)) < 1e-8f; }

Single TQ3Line::Length() const { return VecLength(Stop - Start); }

Single TQ3Line::LengthSq() const { return VecLengthSq(Stop - Start); }

TPoint3D TQ3Line::GetDirection(bool AInverse) const {
  return AInverse ? VecNormalize(Start - Stop) : VecNormalize(Stop - Start);
}

// Distance between the infinite lines through the two segments: sc and tc are not clamped. For
// parallel lines the parameter on this line is fixed at 0.
Single TQ3Line::GetDistance(const TQ3Line& ALine) const {
  const TPoint3D u = Stop - Start;
  const TPoint3D v = ALine.Stop - ALine.Start;
  const TPoint3D w = Start - ALine.Start;
  const Single a = VecDot(u, u), b = VecDot(u, v), c = VecDot(v, v), d = VecDot(u, w), e = VecDot(v, w);
  const Single D = a * c - b * b;
  Single sc, tc;
  if (D >= 1e-8f) {
    sc = (b * e - c * d) / D;
    tc = (a * e - b * d) / D;
  } else {
    sc = 0;
    tc = c >= b ? e / c : d / b;
  }
  return VecLength(w + u * sc - v * tc);
}

// ClosestPoint(TQ3Line) returns the gap vector, so its length is the segment-to-segment distance.
Single TQ3Line::GetSegmentDistance(const TQ3Line& S2) const { return VecLength(ClosestPoint(S2)); }

// ---- TQ3Sphere ----

TQ3Sphere TQ3Sphere::Create(const TPoint3D& APos, Single ARadius) { return {APos, ARadius}; }

// Always a point on the surface, even for a p inside the sphere.
TPoint3D TQ3Sphere::ClosestPoint(const TPoint3D& p) const { return Position + VecNormalize(p - Position) * Radius; }

// Strict: a point on the surface is not contained.
bool TQ3Sphere::Contains(const TPoint3D& p) const { return VecLengthSq(p - Position) < Radius * Radius; }

// C receives the closest point on the plane whether or not the test passes.
bool TQ3Sphere::Intersects(const TQ3Plane& APlane, TPoint3D& C) const {
  C = APlane.ClosestPoint(Position);
  return VecLengthSq(Position - C) < Radius * Radius;
}

bool TQ3Sphere::Intersects(const TQ3OBB& AOBB, TPoint3D& C) const {
  C = AOBB.ClosestPoint(Position);
  return VecLengthSq(Position - C) < Radius * Radius;
}

// ---- TQ3Triangle ----

TQ3Triangle TQ3Triangle::Create(const TPoint3D& APoint1, const TPoint3D& APoint2, const TPoint3D& APoint3) {
  return {APoint1, APoint2, APoint3};
}

// Returns (A-B) x (C-D). A zero vector, which comes from collinear edges, tells
// IntersectsWithRobust to skip the axis.
TPoint3D TQ3Triangle::SatCrossEdge(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C, const TPoint3D& D) {
  const TPoint3D ab = A - B;
  TPoint3D r = VecCross(ab, C - D);
  if (!ZeroWithin(VecLengthSq(r))) return r;
  // Parallel edges: an axis perpendicular to AB in the plane of both edges.
  r = VecCross(ab, VecCross(ab, C - A));
  if (!ZeroWithin(VecLengthSq(r))) return r;
  return TPoint3D{};
}

TPoint3D& TQ3Triangle::Points(Integer AIndex) {
  switch (AIndex) {
    case 0:
      return A;
    case 1:
      return B;
    case 2:
      return C;
    default:
      RaiseIndex("Triangle point", AIndex);
  }
}

const TPoint3D& TQ3Triangle::Points(Integer AIndex) const { return const_cast<TQ3Triangle*>(this)->Points(AIndex); }

// Flat index over the nine coordinates: point AIndex/3 and component AIndex%3. Index 7 is C.Y.
Single& TQ3Triangle::Values(Integer AIndex) {
  if (AIndex < 0 || AIndex > 8) RaiseIndex("Triangle value", AIndex);
  TPoint3D& p = Points(AIndex / 3);
  const int k = AIndex % 3;
  return k == 0 ? p.X : (k == 1 ? p.Y : p.Z);
}

Single TQ3Triangle::Values(Integer AIndex) const { return const_cast<TQ3Triangle*>(this)->Values(AIndex); }

// Expects p in the triangle's plane (ClosestPoint passes a projected point). p is inside when the
// three sub-triangle normals agree in direction; a zero cross, on an edge or a vertex, counts as
// inside.
bool TQ3Triangle::Contains(const TPoint3D& p) const {
  const TPoint3D a = A - p, b = B - p, c = C - p;
  const TPoint3D u = VecCross(b, c), v = VecCross(c, a), w = VecCross(a, b);
  return !(VecDot(u, v) < 0 || VecDot(u, w) < 0);
}

// A degenerate triangle has a zero cross product, so its normal is whatever VecNormalize returns
// for a zero vector.
TQ3Plane TQ3Triangle::ToPlane() const {
  TQ3Plane r;
  r.Normal = VecNormalize(VecCross(B - A, C - A));
  r.Distance = VecDot(r.Normal, A);
  return r;
}

TPoint3D TQ3Triangle::Normal() const { return ToPlane().Normal; }

TQ3AABB TQ3Triangle::ToAABB() const {
  const TPoint3D p[3] = {A, B, C};
  return BoundsOf(p, 3);
}

TPoint3D TQ3Triangle::Center() const { return (A + B + C) / 3; }

// Edge 0 is AB, 1 is BC and 2 is CA; any other index returns a default line.
TQ3Line TQ3Triangle::GetLine(Integer AIndex, bool AInverse) const {
  TQ3Line r;
  switch (AIndex) {
    case 0:
      r = {A, B};
      break;
    case 1:
      r = {B, C};
      break;
    case 2:
      r = {C, A};
      break;
    default:
      return r;
  }
  if (AInverse) std::swap(r.Start, r.Stop);
  return r;
}

// First tries the projection onto the plane, then the nearest of the three edge-closest points.
TPoint3D TQ3Triangle::ClosestPoint(const TPoint3D& p) const {
  const TPoint3D q = ToPlane().ClosestPoint(p);
  if (Contains(q)) return q;
  const TPoint3D c1 = TQ3Line::Create(A, B).ClosestPoint(p);
  const TPoint3D c2 = TQ3Line::Create(B, C).ClosestPoint(p);
  const TPoint3D c3 = TQ3Line::Create(C, A).ClosestPoint(p);
  const Single e1 = VecLengthSq(p - c1), e2 = VecLengthSq(p - c2), e3 = VecLengthSq(p - c3);
  // Ties go to the first edge: two edges that tie share their nearest point (their common
  // vertex), so any of them is right; a strict test would hand vertex B's region to CA.
  if (e1 <= e2 && e1 <= e3) return c1;
  if (e2 <= e3) return c2;
  return c3;
}

// Finds s and t with A + s·e0 + t·e1 nearest to pSource. s and t stay scaled by det until the
// interior case divides, and the branches clamp to the edge or vertex of each region. For
// A=(0,0,0), B=(1,0,0), C=(0,1,0) and p=(0.25, 0.25, 5): det = 1, s = t = 0.25, and the result is
// (0.25, 0.25, 0).
TPoint3D TQ3Triangle::ClosestPoint2(const TPoint3D& pSource) const {
  const TPoint3D e0 = B - A, e1 = C - A, g = A - pSource;
  const Single a = VecDot(e0, e0), b = VecDot(e0, e1), c = VecDot(e1, e1), d = VecDot(e0, g), e = VecDot(e1, g);
  const Single det = a * c - b * b;
  Single s = b * e - c * d;
  Single t = b * d - a * e;
  auto clamp = [](Single x) { return ClampToRange(x, 0, 1); };
  // s + t < det is the near side of edge BC; the else branch handles points beyond it.
  if (s + t < det) {
    if (s < 0 && t < 0) {
      if (d < 0) {
        s = clamp(-d / a);
        t = 0;
      } else {
        s = 0;
        t = clamp(-e / c);
      }
    } else if (s < 0) {
      s = 0;
      t = clamp(-e / c);
    } else if (t < 0) {
      s = clamp(-d / a);
      t = 0;
    } else {
      s = s / det;
      t = t / det;
    }
  } else {
    const Single denom = a - 2 * b + c;
    if (s < 0) {
      if (c + e > b + d) {
        s = clamp((c + e - b - d) / denom);
        t = 1 - s;
      } else {
        s = 0;
        t = clamp(-e / c);
      }
    } else if (t < 0) {
      if (a + d > b + e) {
        s = clamp((c + e - b - d) / denom);
        t = 1 - s;
      } else {
        s = clamp(-d / a);
        t = 0;
      }
    } else {
      s = clamp((c + e - b - d) / denom);
      t = 1 - s;
    }
  }
  return A + e0 * s + e1 * t;
}

// Rotates each vertex and then translates it.
TQ3Triangle TQ3Triangle::Transform(const TPoint3D& APos, const TQ3Mat3& ARot) const {
  return {ARot * A + APos, ARot * B + APos, ARot * C + APos};
}

// Vertices are multiplied as row vectors, vertex times matrix.
TQ3Triangle TQ3Triangle::Transform(const TMatrix3D& AMat) const { return {A * AMat, B * AMat, C * AMat}; }

// The box's axes are the world axes.
bool TQ3Triangle::IntersectsWith(const TQ3AABB& AABB) const {
  static const TPoint3D kAxes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  return BoxTriangleSat(AABB, kAxes, *this);
}

bool TQ3Triangle::IntersectsWith(const TQ3OBB& OBB) const {
  const TPoint3D axes[3] = {OBB.GetAxis(0), OBB.GetAxis(1), OBB.GetAxis(2)};
  return BoxTriangleSat(OBB, axes, *this);
}

// Eleven axes: the two triangle normals and the nine edge crosses. A parallel edge pair gives a
// zero axis, which passes automatically.
bool TQ3Triangle::IntersectsWith(const TQ3Triangle& ATriangle) const {
  const TPoint3D f[3] = {B - A, C - B, A - C};
  const TPoint3D g[3] = {ATriangle.B - ATriangle.A, ATriangle.C - ATriangle.B, ATriangle.A - ATriangle.C};
  if (!OverlapOnAxis(*this, ATriangle, VecCross(f[0], f[1]))) return false;
  if (!OverlapOnAxis(*this, ATriangle, VecCross(g[0], g[1]))) return false;
  for (const TPoint3D& gi : g)
    for (const TPoint3D& fj : f)
      if (!OverlapOnAxis(*this, ATriangle, VecCross(gi, fj))) return false;
  return true;
}

// Same axes as IntersectsWith, but built by SatCrossEdge, which supplies an in-plane perpendicular
// where edges are parallel. Any axis of near-zero length counts as passing.
bool TQ3Triangle::IntersectsWithRobust(const TQ3Triangle& ATriangle) const {
  auto passes = [&](const TPoint3D& axis) {
    return OverlapOnAxis(*this, ATriangle, axis) || ZeroWithin(VecLengthSq(axis));
  };
  // SatCrossEdge(A, B, B, C) is (A-B) x (B-C), which gives the triangle normal's direction.
  if (!passes(SatCrossEdge(A, B, B, C))) return false;
  if (!passes(SatCrossEdge(ATriangle.A, ATriangle.B, ATriangle.B, ATriangle.C))) return false;
  const TPoint3D other[3][2] = {{ATriangle.A, ATriangle.B}, {ATriangle.B, ATriangle.C}, {ATriangle.C, ATriangle.A}};
  const TPoint3D mine[3][2] = {{A, B}, {B, C}, {C, A}};
  for (const auto& pq : other)
    for (const auto& xy : mine)
      if (!passes(SatCrossEdge(pq[0], pq[1], xy[0], xy[1]))) return false;
  return true;
}

// Rejects when the centre is farther than the radius from the plane. It accepts when the projected
// centre lies inside the triangle, and otherwise accepts when an edge comes strictly within the
// radius.
bool TQ3Triangle::IntersectsWith(const TQ3Sphere& Sphere) const {
  const TPoint3D n = VecNormalize(VecCross(B - A, C - A));
  const Single dist = VecDot(Sphere.Position - A, n);
  if (dist < -Sphere.Radius || dist > Sphere.Radius) return false;
  const TPoint3D P = Sphere.Position - n * dist;
  const bool inside = VecDot(VecCross(P - A, B - A), n) <= 0 && VecDot(VecCross(P - B, C - B), n) <= 0 &&
                      VecDot(VecCross(P - C, A - C), n) <= 0;
  if (inside) return true;
  const Single r2 = Sphere.Radius * Sphere.Radius;
  return VecLengthSq(Sphere.Position - SegmentClosestPoint01(A, B, Sphere.Position)) < r2 ||
         VecLengthSq(Sphere.Position - SegmentClosestPoint01(B, C, Sphere.Position)) < r2 ||
         VecLengthSq(Sphere.Position - SegmentClosestPoint01(C, A, Sphere.Position)) < r2;
}

// Each w is one edge with its component along the opposite side removed, so its dot product
// measures distance from that opposite side. X is A's weight (1 at A, 0 at B and C), Y is B's and
// Z is C's; the centroid gives (1/3, 1/3, 1/3).
TPoint3D TQ3Triangle::Barycentric(const TPoint3D& p) const {
  const TPoint3D w1 = (B - A) - ProjectVector(B - A, B - C);
  const TPoint3D w2 = (C - B) - ProjectVector(C - B, C - A);
  const TPoint3D w3 = (A - C) - ProjectVector(A - C, B - A);
  return {1 - VecDot(w1, p - A) / VecDot(w1, B - A), 1 - VecDot(w2, p - B) / VecDot(w2, C - B),
          1 - VecDot(w3, p - C) / VecDot(w3, A - C)};
}

namespace {
// Bounds are inclusive, so a hit exactly on an edge or a vertex counts.
bool OutsideUnit(const TPoint3D& b) { return b.X < 0 || b.X > 1 || b.Y < 0 || b.Y > 1 || b.Z < 0 || b.Z > 1; }
}  // namespace

// Inherits the plane raycast's rule that only rays travelling against the normal, as given by the
// A, B, C winding, can hit.
Single TQ3Triangle::Raycast(const TQ3RaycastData& ray) const {
  const Single t = ToPlane().Raycast(ray);
  if (t < 0) return t;
  if (OutsideUnit(Barycentric(ray.Start + ray.Dir * t))) return -1;
  return t;
}

bool TQ3Triangle::Raycast(const TQ3RaycastData& ray, TQ3RaycastResult* AResult) const {
  TQ3RaycastResult r;
  if (!ToPlane().Raycast(ray, &r) || OutsideUnit(Barycentric(r.Point))) {
    // A hit of the plane outside the triangle is no hit: the caller must not see one.
    if (AResult) *AResult = TQ3RaycastResult{};
    return false;
  }
  if (AResult) *AResult = r;
  return true;
}

bool TQ3Triangle::Raycast(const TQ3OBB& OBB, std::vector<TQ3RaycastResult>& AResult) const {
  // Always leaves exactly one result. It stays default when the boxes are separated or the loop
  // finds nothing nearer than kMaxSingle.
  AResult.assign(1, TQ3RaycastResult{});
  for (const TQ3Edge& edge : OBB.GetEdges())
    if (!OverlapOnAxis(OBB, *this, VecNormalize(edge.Stop - edge.Start))) return false;
  // The normalised edges cover only the box's three axes (each repeated four times), so this is a
  // reduced separating-axis test. The reported point is the triangle point nearest to any box
  // corner.
  Single best = kMaxSingle;
  for (const TPoint3D& corner : OBB.GetCorners()) {
    const TPoint3D cp = ClosestPoint2(corner);
    const Single dist = VecLength(cp - corner);
    if (dist < best) {
      best = dist;
      AResult[0].Point = cp;
      AResult[0].Normal = ToPlane().Normal;
      AResult[0].T = dist;
      AResult[0].Hit = true;
    }
  }
  return true;
}

// Up to three hits, one per edge of ATriangle. Room for 15 is made first and the vector is cut to
// the number found.
bool TQ3Triangle::Raycast(const TQ3Triangle& ATriangle, std::vector<TQ3RaycastResult>& AResult) const {
  AResult.assign(15, TQ3RaycastResult{});
  std::size_t count = 0;
  for (Integer i = 0; i < 3; ++i) {
    const TQ3Line edge = ATriangle.GetLine(i, false);
    const Single len = edge.Length();
    TQ3RaycastData ray;
    TQ3RaycastResult hit;
    ray.Set(edge.Start, edge.GetDirection(false), len);
    // A hit counts only if it lies within the edge. The plane raycast ignores rays running with
    // the normal, so the reverse cast from Stop catches an edge that crosses from behind.
    bool counts = Raycast(ray, &hit) && len >= hit.T;
    if (!counts) {
      ray.Set(edge.Stop, edge.GetDirection(true), len);
      counts = Raycast(ray, &hit) && len >= hit.T;
    }
    if (counts) AResult[count++] = hit;
  }
  AResult.resize(count);
  return count > 0;
}

// ---- BVH ----

bool TQ3BVHNode::IntersectsWith(const TQ3AABB& A) const { return AABBOverlap(Bounds, A); }

// Tests boxes only. ANode follows the first overlapping child down each level and ends at the
// deepest node reached.
bool TQ3BVHNode::IntersectsWith(const TQ3AABB& A, const TQ3BVHNode*& ANode) const {
  if (!AABBOverlap(Bounds, A)) {
    ANode = nullptr;
    return false;
  }
  ANode = this;
  for (const TQ3BVHNode& child : Children) {
    const TQ3BVHNode* found = nullptr;
    if (child.IntersectsWith(A, found)) {
      ANode = found;
      break;
    }
  }
  return true;
}

// The node's box is rotated and moved into world space and re-bounded before the slab test. Inner
// nodes keep the nearest child hit and leaves test their own transformed triangles.
Single TQ3BVHNode::Raycast(const TQ3Mesh& AMesh, const TPoint3D& APos, const TQ3Mat3& ARot, const TQ3RaycastData& ARay,
                           TQ3RaycastResult& AResult) const {
  const Single boxT = Bounds.Transform(APos, ARot).Raycast(ARay);
  // On a box miss AResult is left untouched; the recursive calls each pass a fresh result.
  if (boxT < 0) return boxT;
  TQ3RaycastResult best;
  Single bestT = kMaxSingle;
  if (!Children.empty()) {
    for (const TQ3BVHNode& child : Children) {
      TQ3RaycastResult r;
      child.Raycast(AMesh, APos, ARot, ARay, r);
      if (r.Hit && r.T < bestT) {
        bestT = r.T;
        best = r;
      }
    }
  } else {
    for (Integer k = 0; k < NumTriangles; ++k) {
      TQ3RaycastResult r;
      AMesh.Triangles[Triangles[k]].Transform(APos, ARot).Raycast(ARay, &r);
      if (r.Hit && r.T < bestT) {
        bestT = r.T;
        best = r;
      }
    }
  }
  if (!best.Hit) {
    AResult = TQ3RaycastResult{};
    return -1;
  }
  AResult = best;
  return best.T;
}

// ---- TQ3Mesh ----

TQ3Mesh TQ3Mesh::Create(const TMeshData* AData, const TMatrix3D& ALocal) {
  // Reads index triples as triangles with the winding reversed: A comes from the third index and C
  // from the first. Seven indices give two triangles, and the leftover index is ignored.
  TQ3Mesh mesh;
  if (!AData) return mesh;
  const fmx::TIndexBuffer& ib = *AData->IndexBuffer();
  const fmx::TVertexBuffer& vb = *AData->VertexBuffer();
  // Fewer than three indices cannot form a triangle, so an empty mesh is returned.
  if (ib.Length() <= 2) return mesh;
  const Integer n = ib.Length() / 3;
  mesh.Triangles.resize(n);
  for (Integer i = 0; i < n; ++i) {
    TQ3Triangle& t = mesh.Triangles[i];
    t.A = vb.Vertices(ib.Indices(3 * i + 2)) * ALocal;
    t.B = vb.Vertices(ib.Indices(3 * i + 1)) * ALocal;
    t.C = vb.Vertices(ib.Indices(3 * i)) * ALocal;
  }
  mesh.NumTriangles = n;
  return mesh;
}

// Each triangle gets three unshared vertices, and index i names vertex i. A mesh made by Create
// and written back here therefore has every triangle's index order reversed.
rtl::TOwned<TMeshData> TQ3Mesh::ToMeshData() const {
  auto data = rtl::CreateOwned<TMeshData>();
  const Integer count = 3 * NumTriangles;
  data->VertexBuffer()->SetLength(count);
  // For example, 21846 triangles need 65538 indices, the highest being 65537.
  if (count > 65536) {
    // 16-bit indices cannot number the vertices.
    fmx::TIndexBuffer wide(count, fmx::TIndexFormat::UInt32);
    data->IndexBuffer()->Assign(&wide);
  } else {
    data->IndexBuffer()->SetLength(count);
  }
  for (Integer i = 0; i < NumTriangles; ++i) {
    const TQ3Triangle& t = Triangles[i];
    data->VertexBuffer()->SetVertices(3 * i, t.A);
    data->VertexBuffer()->SetVertices(3 * i + 1, t.B);
    data->VertexBuffer()->SetVertices(3 * i + 2, t.C);
  }
  for (Integer i = 0; i < count; ++i) data->IndexBuffer()->SetIndices(i, i);
  return data;
}

namespace {

// Breadth-first search of a mesh: the first node one of whose triangles passes ATriHit;
// children whose box passes AChildHit are queued from the eighth to the first.
template <class TTriHit, class TChildHit>
bool SearchMesh(const TQ3Mesh& AMesh, TTriHit ATriHit, TChildHit AChildHit, const TQ3BVHNode*& ANode) {
  // Without a tree the search scans every triangle and ANode stays nullptr even on a hit.
  ANode = nullptr;
  if (!AMesh.Accelerator) {
    for (Integer i = 0; i < AMesh.NumTriangles; ++i)
      if (ATriHit(AMesh.Triangles[i])) return true;
    return false;
  }
  // After AccelerateQ3Mesh only leaves hold triangles. A triangle spanning several octants sits in
  // each of them, so it may be tested more than once.
  std::deque<const TQ3BVHNode*> queue{AMesh.Accelerator.get()};
  while (!queue.empty()) {
    const TQ3BVHNode* node = queue.front();
    queue.pop_front();
    for (Integer k = 0; k < node->NumTriangles; ++k)
      if (ATriHit(AMesh.Triangles[node->Triangles[k]])) {
        ANode = node;
        return true;
      }
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it)
      if (AChildHit(it->Bounds)) queue.push_back(&*it);
  }
  return false;
}

}  // namespace

bool TQ3Mesh::IntersectsWith(const TQ3AABB& A) const {
  const TQ3BVHNode* node;
  return IntersectsWith(A, node);
}

bool TQ3Mesh::IntersectsWith(const TQ3AABB& A, const TQ3BVHNode*& ANode) const {
  return SearchMesh(
      *this, [&](const TQ3Triangle& t) { return t.IntersectsWith(A); },
      [&](const TQ3AABB& b) { return AABBOverlap(b, A); }, ANode);
}

// Without a tree this returns -1 and leaves AResult untouched.
Single TQ3Mesh::Raycast(const TPoint3D& APos, const TQ3Mat3& ARot, const TQ3RaycastData& ARay,
                        TQ3RaycastResult& AResult) const {
  if (!Accelerator) return -1;
  return Accelerator->Raycast(*this, APos, ARot, ARay, AResult);
}

// Does nothing when a tree already exists or the mesh is empty. The root box encloses every vertex
// and holds every triangle index; it is then split with depth 6.
void AccelerateQ3Mesh(TQ3Mesh& AMesh) {
  if (AMesh.Accelerator || AMesh.NumTriangles <= 0) return;
  auto root = std::make_unique<TQ3BVHNode>();
  TQ3AABB b{AMesh.Triangles[0].A, AMesh.Triangles[0].A};
  for (Integer i = 0; i < AMesh.NumTriangles; ++i) {
    const TQ3Triangle& t = AMesh.Triangles[i];
    for (const TPoint3D& p : {t.A, t.B, t.C}) {
      b.Min = VecMin(b.Min, p);
      b.Max = VecMax(b.Max, p);
    }
  }
  root->Bounds = b;
  root->NumTriangles = AMesh.NumTriangles;
  root->Triangles.resize(AMesh.NumTriangles);
  for (Integer i = 0; i < AMesh.NumTriangles; ++i) root->Triangles[i] = i;
  // Depth 6 means five levels of splitting below the root, so there are at most 8^5 = 32768
  // leaves.
  SplitQ3BVHNode(*root, AMesh, 6);
  AMesh.Accelerator = std::move(root);
}

// Each call splits a node into eight octants, each running from the centre to one corner, and
// copies every triangle into each octant it touches. Recursion stops when ADepth reaches 1.
void SplitQ3BVHNode(TQ3BVHNode& ANode, const TQ3Mesh& AMesh, Integer ADepth) {
  if (ADepth <= 1) return;
  // Only a childless node that holds triangles is split, so empty octants stay leaves.
  if (ANode.Children.empty() && ANode.NumTriangles > 0) {
    const TPoint3D c = ANode.Bounds.GetPosition();
    const TPoint3D h = ANode.Bounds.GetSize() / 2;
    const TPoint3D k[8] = {c + TPoint3D{-h.X, +h.Y, -h.Z}, c + TPoint3D{+h.X, +h.Y, -h.Z},
                           c + TPoint3D{-h.X, +h.Y, +h.Z}, c + TPoint3D{+h.X, +h.Y, +h.Z},
                           c + TPoint3D{-h.X, -h.Y, -h.Z}, c + TPoint3D{+h.X, -h.Y, -h.Z},
                           c + TPoint3D{-h.X, -h.Y, +h.Z}, c + TPoint3D{+h.X, -h.Y, +h.Z}};
    ANode.Children.resize(8);
    // Ordering the corner and the centre with VecMin and VecMax gives each octant a valid box.
    for (int i = 0; i < 8; ++i) ANode.Children[i].Bounds = {VecMin(k[i], c), VecMax(k[i], c)};
  }
  if (!ANode.Children.empty() && ANode.NumTriangles > 0) {
    for (TQ3BVHNode& child : ANode.Children) {
      for (Integer k = 0; k < ANode.NumTriangles; ++k) {
        const Integer index = ANode.Triangles[k];
        if (AMesh.Triangles[index].IntersectsWith(child.Bounds)) child.Triangles.push_back(index);
      }
      child.NumTriangles = Integer(child.Triangles.size());
    }
    // The parent drops its triangles once they are handed to the children, so only leaves carry
    // triangles.
    ANode.Triangles.clear();
    ANode.NumTriangles = 0;
  }
  for (TQ3BVHNode& child : ANode.Children) SplitQ3BVHNode(child, AMesh, ADepth - 1);
}

void FreeQ3MeshAccelerator(TQ3Mesh& AMesh) { AMesh.Accelerator.reset(); }

// ---- TQ3Model ----

namespace {
// Position and Rotation are pointers, and any placed query needs both.
void CheckPlaced(const TQ3Model& AModel) {
  if (!AModel.Position || !AModel.Rotation) throw rtl::EInvalidPointer("TQ3Model has no position or rotation");
}
}  // namespace

TQ3Model TQ3Model::Create(TQ3Mesh* AMesh) {
  TQ3Model m;
  m.SetContent(AMesh);
  return m;
}

// The bounds are in mesh space. A null or empty mesh leaves FBounds as it was.
void TQ3Model::SetContent(TQ3Mesh* AMesh) {
  FContent = AMesh;
  if (!AMesh || AMesh->NumTriangles <= 0) return;
  const TQ3Triangle& first = AMesh->Triangles[0];
  FBounds = {first.A, first.A};
  for (Integer i = 0; i < AMesh->NumTriangles; ++i) {
    const TQ3Triangle& t = AMesh->Triangles[i];
    for (const TPoint3D& p : {t.A, t.B, t.C}) {
      FBounds.Min = VecMin(FBounds.Min, p);
      FBounds.Max = VecMax(FBounds.Max, p);
    }
  }
}

TQ3OBB TQ3Model::GetOBB() const {
  CheckPlaced(*this);
  return TQ3OBB::Create(FBounds.GetSize(), *Position, *Rotation);
}

bool TQ3Model::IntersectsWith(const TQ3AABB& A) const {
  const TQ3BVHNode* node;
  return IntersectsWith(A, node);
}

// With no content the result is false; with content but no placement the call raises. Node boxes
// are rotated and re-bounded, so they test more loosely than the triangles inside them.
bool TQ3Model::IntersectsWith(const TQ3AABB& A, const TQ3BVHNode*& ANode) const {
  ANode = nullptr;
  if (!FContent) return false;
  CheckPlaced(*this);
  const TPoint3D pos = *Position;
  const TQ3Mat3 rot = *Rotation;
  return SearchMesh(
      *FContent, [&](const TQ3Triangle& t) { return t.Transform(pos, rot).IntersectsWith(A); },
      [&](const TQ3AABB& b) { return AABBOverlap(b.Transform(pos, rot), A); }, ANode);
}

// Each node box becomes an oriented box with the node's size, turned and moved by the model's
// placement. This keeps the child test tighter than a re-bounded box would be.
bool TQ3Model::IntersectsWith(const TQ3OBB& A, const TQ3BVHNode*& ANode) const {
  ANode = nullptr;
  if (!FContent) return false;
  CheckPlaced(*this);
  const TPoint3D pos = *Position;
  const TQ3Mat3 rot = *Rotation;
  return SearchMesh(
      *FContent, [&](const TQ3Triangle& t) { return t.Transform(pos, rot).IntersectsWith(A); },
      [&](const TQ3AABB& b) {
        return OBBOverlap(TQ3OBB::Create(b.GetSize(), rot * b.GetPosition() + pos, rot), A);
      },
      ANode);
}

// ---- Capsule contacts ----

TPoint3D CapsuleBottomCentre(const TQ3CapsuleShape& S) {
  // The capsule's axis is its local Y axis. The centres sit Height/2 from Position, and the tips
  // lie a further Radius beyond them.
  return MatMulVec(S.Rotation, {0, -S.Height / 2, 0}) + S.Position;
}
TPoint3D CapsuleTopCentre(const TQ3CapsuleShape& S) { return MatMulVec(S.Rotation, {0, S.Height / 2, 0}) + S.Position; }
TPoint3D CapsuleBottomTip(const TQ3CapsuleShape& S) {
  return MatMulVec(S.Rotation, {0, -(S.Height / 2 + S.Radius), 0}) + S.Position;
}
TPoint3D CapsuleTopTip(const TQ3CapsuleShape& S) {
  return MatMulVec(S.Rotation, {0, S.Height / 2 + S.Radius, 0}) + S.Position;
}
TQ3Line CapsuleShapeSegment(const TQ3CapsuleShape& S) {
  return TQ3Line::Create(CapsuleBottomCentre(S), CapsuleTopCentre(S));
}
TQ3OBB CapsuleShapeOBB(const TQ3CapsuleShape& S) {
  return TQ3OBB::Create({2 * S.Radius, 2 * S.Radius + S.Height, 2 * S.Radius}, S.Position, S.Rotation);
}

// Only '+' and '-' are accepted; any other operator raises.
TPoint3D VectorOp(const TPoint3D& A, char Op, const TPoint3D& B) {
  switch (Op) {
    case '+':
      return A + B;
    case '-':
      return A - B;
    default:
      throw rtl::Exception("SET3: unknown operator");
  }
}

// Tries the four endpoint pairs, then the four endpoint-to-interior cases, each identified by
// signs of dot products. It falls back to the interior solution, or to P1, P2 when the segments
// are parallel.
void SegmentClosestPoints(const TPoint3D& P1, const TPoint3D& Q1, const TPoint3D& P2, const TPoint3D& Q2,
                          TPoint3D& AOut1, TPoint3D& AOut2) {
  const TPoint3D u = VectorOp(Q1, '-', P1);
  const TPoint3D v = VectorOp(Q2, '-', P2);
  const TPoint3D w = VectorOp(P2, '-', P1);
  const TPoint3D l = VectorOp(Q2, '-', P1);
  const TPoint3D o = VectorOp(P2, '-', Q1);
  const TPoint3D w2 = VectorOp(Q2, '-', Q1);
  const Single uu = VecDot(u, u), vv = VecDot(v, v);
  if (VecDot(u, w) <= 0 && VecDot(v, w) >= 0) {
    AOut1 = P1, AOut2 = P2;
  } else if (VecDot(u, l) <= 0 && VecDot(v, l) <= 0) {
    AOut1 = P1, AOut2 = Q2;
  } else if (VecDot(u, o) >= 0 && VecDot(v, o) >= 0) {
    AOut1 = Q1, AOut2 = P2;
  } else if (VecDot(u, w2) >= 0 && VecDot(v, w2) <= 0) {
    AOut1 = Q1, AOut2 = Q2;
  } else if (const Single F = VecDot(u, w) / uu; VecDot(u, w) >= 0 && VecDot(u, o) <= 0 && VecDot(v, w - u * F) >= 0) {
    AOut1 = P1 + u * F, AOut2 = P2;
  } else if (const Single H = VecDot(u, l) / uu; VecDot(u, l) >= 0 && VecDot(u, w2) <= 0 && VecDot(v, l - u * H) <= 0) {
    AOut1 = P1 + u * H, AOut2 = Q2;
  } else if (const Single I = -VecDot(v, w) / vv; VecDot(v, w) <= 0 && VecDot(v, l) >= 0 && VecDot(u, -w - v * I) >= 0) {
    AOut1 = P1, AOut2 = P2 + v * I;
  } else if (const Single K = -VecDot(v, o) / vv; VecDot(v, o) <= 0 && VecDot(v, w2) >= 0 && VecDot(u, -o - v * K) <= 0) {
    AOut1 = Q1, AOut2 = P2 + v * K;
  } else {
    const Single N = VecDot(u, v);
    const Single den = uu * vv - N * N;
    if (den <= 0) {
      AOut1 = P1, AOut2 = P2;
    } else {
      // Two crossed segments one unit apart: (0,0,0)-(2,0,0) and (1,-1,1)-(1,1,1). No earlier case
      // applies, N = 0 and den = 16, so s = t = 0.5 and the outputs are (1,0,0) and (1,0,1).
      const Single s = (vv * VecDot(u, w) - N * VecDot(v, w)) / den;
      const Single t = (N * VecDot(u, w) - uu * VecDot(v, w)) / den;
      AOut1 = P1 + u * s, AOut2 = P2 + v * t;
    }
  }
}

// The parameter is a distance clamped to [0, |AB|]; a point behind A gives A.
TPoint3D ClosestPointOnSegmentClamped(const TPoint3D& A, const TPoint3D& B, const TPoint3D& P) {
  const TPoint3D d = VecNormalize(B - A);
  const Single t = MinOfSingle(VecLength(B - A), MaxOfSingle(0, VecDot(P - A, d)));
  return A + d * t;
}

// The negated test makes a NaN distance mean no contact. The point is the midpoint between the two
// surface points facing each other, and the normal points from Q towards P. With P=(0,0,0),
// Q=(1.5,0,0) and radii 1, the point is (0.75,0,0) and the depth is 0.5.
bool SpherePairContact(const TPoint3D& P, Single rP, const TPoint3D& Q, Single rQ, TQ3CapsuleContact& AContact) {
  const Single dist = VecLength(P - Q);
  if (!(dist <= rP + rQ)) return false;
  if (dist > 0) {
    const TPoint3D n = (P - Q) / dist;
    AContact.Point = P + n * ((rQ - rP - dist) / 2);
    AContact.Normal = VecNormalize(n);
    AContact.Depth = rP + rQ - dist;
  } else {
    // Coincident centres have no direction, so +X is used and the depth is the full radius sum.
    AContact.Point = P;
    AContact.Normal = {1, 0, 0};
    AContact.Depth = rP + rQ;
  }
  return true;
}

// When the axes are nearly parallel, the overlap of their spans is found in capsule 1's axial
// coordinate, and the ends of that overlap become two contacts. Otherwise the single closest pair
// of axis points is used.
std::vector<TQ3CapsuleContact> CapsuleCapsuleContacts(const TQ3CapsuleShape& S1, const TQ3CapsuleShape& S2) {
  std::vector<TQ3CapsuleContact> result;
  const Single h1 = S1.Height / 2, h2 = S2.Height / 2;
  const Single r1 = S1.Radius, r2 = S2.Radius;
  const TPoint3D c1 = S1.Position, c2 = S2.Position;
  const TPoint3D d1 = VecNormalize(CapsuleBottomTip(S1) - CapsuleTopTip(S1));
  TPoint3D d2 = VecNormalize(CapsuleBottomTip(S2) - CapsuleTopTip(S2));
  const Single k = VecDot(d1, d2);
  const Single f = 1 - k * k;
  // f is sin² of the angle between the axes.
  if (f < 1e-5f) {
    // d2 is flipped to point the same way as d1, so axial coordinates on both capsules increase
    // together.
    if (k < 0) d2 = -d2;
    // o is capsule 1's centre in capsule 2's axial coordinate, so s on axis 1 matches s + o on
    // axis 2.
    const Single o = VecDot(d1, c1 - c2);
    // The overlap is s in [-h1, h1] with s + o in [-h2, h2]. For h1 = h2 = 1 and o = 0.5 that
    // gives lo = -1 and hi = 0.5.
    const Single lo = MaxOfSingle(-h2 - o, -h1);
    const Single hi = MinOfSingle(h2 - o, h1);
    if (hi >= lo) {
      auto at = [&](Single s, TQ3CapsuleContact& c) {
        return SpherePairContact(c1 + d1 * s, r1, c2 + d2 * (s + o), r2, c);
      };
      if (hi > lo) {
        TQ3CapsuleContact a, b;
        if (at(lo, a) && at(hi, b)) return {a, b};
      }
      // Reached when the span is a single point or an end contact failed. If the middle fails too,
      // control falls through to the closest-points test below.
      TQ3CapsuleContact m;
      if (at((lo + hi) / 2, m)) return {m};
    }
  }
  const TQ3Line seg1 = CapsuleShapeSegment(S1), seg2 = CapsuleShapeSegment(S2);
  TPoint3D p, q;
  SegmentClosestPoints(seg1.Start, seg1.Stop, seg2.Start, seg2.Stop, p, q);
  TQ3CapsuleContact c;
  if (SpherePairContact(p, r1, q, r2, c)) result.push_back(c);
  return result;
}

// Depth is the axis point's distance from the sphere's centre minus the sphere's radius; a sphere
// of radius 1 whose centre is 1.5 from the axis gives 0.5.
bool CapsuleSphereContact(const TQ3CapsuleShape& S, const TQ3Sphere& ASphere, TQ3CapsuleContact& AContact) {
  const TPoint3D q = CapsuleShapeSegment(S).ClosestPoint(ASphere.Position);
  const Single dist = VecLength(q - ASphere.Position);
  if (!(dist - (ASphere.Radius + S.Radius) <= 0)) return false;
  AContact.Point = q;
  AContact.Depth = dist - ASphere.Radius;
  AContact.Normal = VecNormalize(q - ASphere.Position);
  return true;
}

// Takes the box point nearest to AEnd, then the axis point nearest to that, and tests a sphere of
// the capsule's radius there. A miss returns depth 10000, which CapsuleBoxContacts filters out.
TQ3CapsuleContact CapsuleEndBoxContact(const TQ3CapsuleShape& S, const TQ3OBB& O, const TPoint3D& AEnd) {
  TQ3CapsuleContact result;
  const TPoint3D c = O.ClosestPoint(AEnd);
  const TPoint3D b = CapsuleShapeSegment(S).ClosestPoint(c);
  TPoint3D boxPoint;
  if (TQ3Sphere::Create(b, S.Radius).Intersects(O, boxPoint)) {
    result.Point = boxPoint;
    result.Normal = VecNormalize(b - boxPoint);
    // Depth is the axis point's distance from the box, not an overlap.
    result.Depth = VecLength(b - boxPoint);
  } else {
    result.Point = boxPoint;
    result.Depth = 10000;
  }
  return result;
}

std::vector<TQ3CapsuleContact> CapsuleBoxContacts(const TQ3CapsuleShape& S, const TQ3OBB& O) {
  std::vector<TQ3CapsuleContact> result;
  // Each of the two end centres may give a contact, and both may name the same box point. A
  // contact is kept when its depth is at most the radius.
  for (const TPoint3D& end : {CapsuleBottomCentre(S), CapsuleTopCentre(S)}) {
    const TQ3CapsuleContact c = CapsuleEndBoxContact(S, O, end);
    if (S.Radius >= c.Depth) result.push_back(c);
  }
  return result;
}

bool CapsuleTriangleContact(const TQ3CapsuleShape& S, const TQ3Triangle& T, TQ3CapsuleContact& AContact) {
  const TPoint3D bottom = CapsuleBottomCentre(S), top = CapsuleTopCentre(S);
  // a runs from the top centre to the bottom centre. For example, top (0,2,0), bottom (0,0,0) and
  // a triangle in the plane y = 0.5 give a = (0,-1,0) and a plane crossing at h = top + a·1.5 =
  // (0,0.5,0).
  const TPoint3D a = VecNormalize(bottom - top);
  const TPoint3D n = T.ToPlane().Normal;
  // Where the axis meets the triangle's plane. The slope keeps its sign: with its absolute
  // value the line ran away from the plane whenever the bottom end faced the triangle, and a
  // capsule standing upright on a mesh had no contact.
  const TPoint3D h = top + a * (VecDot(n, T.A - top) / VecDot(n, a));
  // Uses the same edge-side test as the sphere test above: non-positive against the A, B, C normal
  // means inside.
  const bool inside = VecDot(VecCross(h - T.A, T.B - T.A), n) <= 0 && VecDot(VecCross(h - T.B, T.C - T.B), n) <= 0 &&
                      VecDot(VecCross(h - T.C, T.A - T.C), n) <= 0;
  TPoint3D r = h;
  // When the axis meets the plane outside the triangle, the edge point nearest to h stands in for
  // it.
  if (!inside) {
    const TPoint3D e[3] = {ClosestPointOnSegmentClamped(T.A, T.B, h), ClosestPointOnSegmentClamped(T.B, T.C, h),
                           ClosestPointOnSegmentClamped(T.C, T.A, h)};
    r = e[0];
    Single best = VecLengthSq(e[0] - h);
    for (int i = 1; i < 3; ++i) {
      const Single d = VecLengthSq(e[i] - h);
      if (d < best) best = d, r = e[i];
    }
  }
  // w is the capsule axis point nearest the chosen triangle point.
  const TPoint3D w = ClosestPointOnSegmentClamped(bottom, top, r);
  // Written so that NaN values (an axis parallel to the triangle's plane) give no contact.
  if (!(VecLengthSq(r - w) <= S.Radius * S.Radius) && !T.IntersectsWith(TQ3Sphere::Create(w, S.Radius))) return false;
  // The contact takes the triangle point, the distance from it to the axis as depth, and the
  // triangle's normal.
  AContact.Point = r;
  AContact.Depth = VecLength(r - w);
  AContact.Normal = n;
  return true;
}

}  // namespace Norvale
