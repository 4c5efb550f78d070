// The physics engine's geometric value records and their tests (rays, boxes, segments,
// planes, spheres, triangles), and the triangle mesh with its octree BVH.
//
// All values are single precision. Divisions are unguarded except where a routine says
// otherwise: zero-length directions and degenerate triangles give IEEE infinities or
// NaNs, which make the tests answer false or -1.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "Norvale.Physics.Q3.Matrices.h"
#include "Norvale.Physics.Q3.Transform.h"
#include "Norvale.Physics.Q3.Vectors.h"
#include "fmx/MeshData.h"
#include "fmx/Types3D.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TBoundingBox;
using fmx::TMeshData;
using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

struct TQ3AABB;
struct TQ3OBB;
struct TQ3Plane;
struct TQ3Triangle;
struct TQ3Sphere;

struct TQ3RaycastData {
  TPoint3D Start;
  TPoint3D Dir;
  Single T = 0;    // the ray's extent in units of Dir
  Single Toi = 0;  // time of impact, written by collider ray tests
  TPoint3D Normal;

  // Sets Start, Dir and T; Toi and Normal stay.
  void Set(const TPoint3D& StartPoint, const TPoint3D& Direction, Single EndPointTime);
  // Start + Dir * Toi.
  TPoint3D GetImpactPoint() const;
};
using PQ3RaycastData = TQ3RaycastData*;

struct TQ3RaycastResult {
  Single T = 0;
  TPoint3D Normal;
  bool Hit = false;
  TPoint3D Point;
};
using PQ3RaycastResult = TQ3RaycastResult*;

struct TQ3Edge {
  TPoint3D Start;
  TPoint3D Stop;
};

struct TQ3PlaneVec {
  TPoint3D Normal;
  Single Distance = 0;
};

// Minimum and maximum of a shape projected on an axis.
struct TQ3Interval {
  Single Min = 0;
  Single Max = 0;
};

// ---- Unit functions ----

// abs(b - a) <= max(abs a, abs b, 1) * 1e-8. "Zero within 1e-8" below is NearlyEqual(0, x).
bool NearlyEqual(Single a, Single b);
// Two unit tangents of the unit normal n (contact tangents).
void TangentBasis(const TPoint3D& n, TPoint3D& t1, TPoint3D& t2);
// Closed: boxes touching at a face overlap.
inline bool AABBOverlap(const TQ3AABB& a, const TQ3AABB& b);
// Separating axes: a's three axes, b's three axes and the nine cross products.
bool OBBOverlap(const TQ3OBB& a, const TQ3OBB& b);
TQ3AABB AABBUnion(const TQ3AABB& a, const TQ3AABB& b);
TQ3Interval TriangleInterval(const TQ3Triangle& ATriangle, const TPoint3D& AAxis);
TQ3Interval AABBInterval(const TQ3AABB& AABB, const TPoint3D& AAxis);
TQ3Interval OBBInterval(const TQ3OBB& OBB, const TPoint3D& AAxis);
// The closed intervals of both shapes on the axis intersect.
bool OverlapOnAxis(const TQ3AABB& s1, const TQ3Triangle& s2, const TPoint3D& AAxis);
bool OverlapOnAxis(const TQ3OBB& s1, const TQ3Triangle& s2, const TPoint3D& AAxis);
bool OverlapOnAxis(const TQ3OBB& s1, const TQ3OBB& s2, const TPoint3D& AAxis);
bool OverlapOnAxis(const TQ3Triangle& s1, const TQ3Triangle& s2, const TPoint3D& AAxis);
// b * (a . b) / (b . b).
TPoint3D ProjectVector(const TPoint3D& a, const TPoint3D& b);
Single Clamp01(Single a);
// The point of segment AB nearest to P.
TPoint3D SegmentClosestPoint01(const TPoint3D& A, const TPoint3D& B, const TPoint3D& P);

// ---- Records ----

struct TQ3AABB {
  TPoint3D Min;
  TPoint3D Max;

  // A box of size (X, Y, Z) centred at the origin.
  static TQ3AABB Create(Single X, Single Y, Single Z);
  static TQ3AABB CreateFromOrigin(const TPoint3D& AOrigin, const TPoint3D& ASize);
  static TQ3AABB FromMinMax(const TPoint3D& AMin, const TPoint3D& AMax);
  static TQ3AABB FromBoundingBox(const TBoundingBox& ABox);
  static TQ3AABB Zero() { return {}; }

  TQ3AABB Combine(const TQ3AABB& B) const;
  TPoint3D GetSize() const;
  TPoint3D GetExtent() const;
  TPoint3D GetPosition() const;
  // The box moved by APos.
  TQ3AABB Transform(const TPoint3D& APos) const;
  // The box around the eight corners taken through ARot (and moved by APos).
  TQ3AABB Transform(const TQ3Mat3& ARot) const;
  TQ3AABB Transform(const TPoint3D& APos, const TQ3Mat3& ARot) const;
  bool Contains(const TPoint3D& Point) const;
  bool Contains(const TQ3AABB& Other) const;
  Single SurfaceArea() const;
  // Slab test: the entry t (the exit t when the ray starts inside); -1 on a miss.
  Single Raycast(const TQ3RaycastData& ARay) const;
  // Min and Max sorted per axis.
  TQ3AABB Normalize() const;
  bool operator==(const TQ3AABB&) const = default;
};

// Inline: the contact walk tests the fat boxes of every pair.
inline bool AABBOverlap(const TQ3AABB& a, const TQ3AABB& b) {
  return b.Min.X <= a.Max.X && b.Min.Y <= a.Max.Y && b.Min.Z <= a.Max.Z && b.Max.X >= a.Min.X &&
         b.Max.Y >= a.Min.Y && b.Max.Z >= a.Min.Z;
}

// Corner order (u_i = axis i * Size_i, C the centre): c0 = C+u0+u1+u2, c1 = C-u0+u1+u2,
// c2 = C+u0-u1+u2, c3 = C+u0+u1-u2, c4 = C-u0-u1-u2, c5 = C+u0-u1-u2, c6 = C-u0+u1-u2,
// c7 = C-u0-u1+u2.
struct TQ3OBB {
  TPoint3D Position;    // centre
  TPoint3D Size;        // half sizes along the box's axes
  TQ3Mat3 Orientation;  // columns: the box's axes in world space

  static TQ3OBB Create(const TPoint3D& ASize, const TPoint3D& APosition, const TQ3Mat3& AOrientation);
  // A box of full dimensions (AWidth, AHeight, ADepth) at the origin, axis-aligned.
  static TQ3OBB Create(Single AWidth, Single AHeight, Single ADepth);
  // Half sizes ASize at APosition, axis-aligned.
  static TQ3OBB Create(const TPoint3D& ASize, const TPoint3D& APosition);
  static TQ3OBB Zero() { return {}; }

  // Column AIndex of Orientation (MatColumn: another index fails an assertion).
  TPoint3D& GetAxis(Integer AIndex);
  const TPoint3D& GetAxis(Integer AIndex) const;
  bool Contains(const TPoint3D& APoint) const;
  std::array<TPoint3D, 8> GetCorners() const;
  std::array<TQ3Edge, 12> GetEdges() const;
  // Outward face planes of the -z, +z, -x, +x, -y and +y faces.
  std::array<TQ3PlaneVec, 6> GetPlanes() const;
  TQ3AABB GetAABB() const;
  // The eight corners as vertices, indices 0 to 7.
  rtl::TOwned<TMeshData> ToMeshData() const;
  TPoint3D ClosestPoint(const TPoint3D& APoint) const;
  Single Raycast(const TQ3RaycastData& ARay) const;
  // AResult (may be nullptr) is zeroed first and filled on a hit, with the normal pointing
  // from the centre to the hit point.
  Single Raycast(const TQ3RaycastData& ARay, TQ3RaycastResult* AResult) const;
};

// A plane: the points p with Normal . p = Distance.
struct TQ3Plane {
  TPoint3D Normal;
  Single Distance = 0;

  static TQ3Plane Create(const TQ3PlaneVec& AVec);
  // The plane of triangle (A, B, C).
  static TQ3Plane Create(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C);

  Single GetDistanceToPoint(const TPoint3D& P) const;
  TQ3PlaneVec ToQ3PlaneVec() const;
  TPoint3D CenterPoint() const;
  // On or behind the plane.
  bool Contains(const TPoint3D& p) const;
  TPoint3D ClosestPoint(const TPoint3D& p) const;
  bool IntersectsWith(const TQ3OBB& AOBB) const;
  // ALen: squared length of the normals' cross product; false for parallel planes.
  bool IntersectsWith(const TQ3Plane& APlane, Single& ALen) const;
  // Only rays against the front face count; -1 on a miss.
  Single Raycast(const TQ3RaycastData& ray) const;
  bool Raycast(const TQ3RaycastData& ray, TQ3RaycastResult* AResult) const;
};

// A segment from Start to Stop.
struct TQ3Line {
  TPoint3D Start;
  TPoint3D Stop;

  static TQ3Line Create(const TPoint3D& A, const TPoint3D& B);
  static TQ3Line Create(const TQ3Edge& AEdge);

  // 0 Start, 1 Stop; another index raises ERangeError.
  TPoint3D& Points(Integer AIndex);
  const TPoint3D& Points(Integer AIndex) const;

  TPoint3D ClosestPoint(const TPoint3D& p) const;
  // The vector from the closest point on ALine to the closest point on this segment.
  TPoint3D ClosestPoint(const TQ3Line& ALine) const;
  bool SphereLinetest(const TPoint3D& APos, Single ARadius) const;
  // The shape's ray test along the segment, limited to its length.
  bool AABBLinetest(const TQ3AABB& AABB) const;
  bool OBBLinetest(const TQ3OBB& OBB) const;
  bool OBBLinetest(const TQ3OBB& OBB, TQ3RaycastResult* AResult) const;
  bool TriangleLinetest(const TQ3Triangle& ATri) const;
  // The triangle's ray test along the segment's direction without the length limit.
  bool TriangleLinetest(const TQ3Triangle& ATri, TPoint3D& APoint, TPoint3D& ANormal, Single& ADistance) const;
  bool Contains(const TPoint3D& p) const;
  Single Length() const;
  Single LengthSq() const;
  TPoint3D GetDirection(bool AInverse) const;
  // Distance between the two infinite lines.
  Single GetDistance(const TQ3Line& ALine) const;
  // Distance between the two segments.
  Single GetSegmentDistance(const TQ3Line& S2) const;
};

struct TQ3Sphere {
  TPoint3D Position;
  Single Radius = 0;

  static TQ3Sphere Create(const TPoint3D& APos, Single ARadius);
  TPoint3D ClosestPoint(const TPoint3D& p) const;
  bool Contains(const TPoint3D& p) const;
  // C: the closest point of the shape to the centre.
  bool Intersects(const TQ3Plane& APlane, TPoint3D& C) const;
  bool Intersects(const TQ3OBB& AOBB, TPoint3D& C) const;
};

// Edges f0 = B - A, f1 = C - B, f2 = A - C.
struct TQ3Triangle {
  TPoint3D A;
  TPoint3D B;
  TPoint3D C;

  static TQ3Triangle Create(const TPoint3D& APoint1, const TPoint3D& APoint2, const TPoint3D& APoint3);
  // An edge (r, s) of an SAT test: (r - s) x (C - D), falling back to (A - B) x ((A - B) x
  // (C - A)) for parallel edges, and (0, 0, 0) when that is zero too.
  static TPoint3D SatCrossEdge(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C, const TPoint3D& D);

  // 0..2: A, B, C; another index raises ERangeError.
  TPoint3D& Points(Integer AIndex);
  const TPoint3D& Points(Integer AIndex) const;
  // 0..8: A.X, A.Y, A.Z, B.X, ...; another index raises ERangeError.
  Single& Values(Integer AIndex);
  Single Values(Integer AIndex) const;

  bool Contains(const TPoint3D& p) const;
  // Normal = normalize((B - A) x (C - A)), Distance = Normal . A.
  TQ3Plane ToPlane() const;
  TPoint3D Normal() const;
  TQ3AABB ToAABB() const;
  TPoint3D Center() const;
  // 0: (A, B), 1: (B, C), 2: (C, A), reversed when AInverse; another index: the zero line.
  TQ3Line GetLine(Integer AIndex, bool AInverse) const;
  // Through the plane, falling back to the nearest edge.
  TPoint3D ClosestPoint(const TPoint3D& p) const;
  // By regions of the triangle's parameter plane.
  TPoint3D ClosestPoint2(const TPoint3D& pSource) const;
  // Each vertex taken to ARot * v + APos.
  TQ3Triangle Transform(const TPoint3D& APos, const TQ3Mat3& ARot) const;
  // Each vertex times the framework matrix AMat (row vectors).
  TQ3Triangle Transform(const TMatrix3D& AMat) const;
  // 13 separating axes.
  bool IntersectsWith(const TQ3AABB& AABB) const;
  bool IntersectsWith(const TQ3OBB& OBB) const;
  // 11 separating axes.
  bool IntersectsWith(const TQ3Triangle& ATriangle) const;
  // 11 axes from SatCrossEdge; an axis of zero length does not separate.
  bool IntersectsWithRobust(const TQ3Triangle& ATriangle) const;
  bool IntersectsWith(const TQ3Sphere& Sphere) const;
  TPoint3D Barycentric(const TPoint3D& p) const;
  // Front face only; -1 (or the plane's negative answer) on a miss.
  Single Raycast(const TQ3RaycastData& ray) const;
  // AResult (may be nullptr) holds the hit, or is zeroed on a miss.
  bool Raycast(const TQ3RaycastData& ray, TQ3RaycastResult* AResult) const;
  // Box query: one entry, the point of the triangle nearest to a box corner.
  bool Raycast(const TQ3OBB& OBB, std::vector<TQ3RaycastResult>& AResult) const;
  // Edge query: where ATriangle's edges pierce this triangle's front face.
  bool Raycast(const TQ3Triangle& ATriangle, std::vector<TQ3RaycastResult>& AResult) const;
};
using PQ3Triangle = TQ3Triangle*;

// ---- Triangle mesh and BVH ----

struct TQ3Mesh;

// An octree node: Children is empty or holds exactly 8 octants; only leaves hold triangle
// indices (into the mesh's Triangles).
struct TQ3BVHNode {
  TQ3AABB Bounds;
  std::vector<TQ3BVHNode> Children;
  Integer NumTriangles = 0;
  std::vector<Integer> Triangles;

  bool IntersectsWith(const TQ3AABB& A) const;
  // On overlap ANode is this node or the deepest node found through the first child that
  // overlaps, recursively; nullptr without overlap.
  bool IntersectsWith(const TQ3AABB& A, const TQ3BVHNode*& ANode) const;
  // Nearest hit of the mesh's triangles under this node, carried through (APos, ARot).
  // Returns its T, or a negative value on a miss (AResult zeroed, or untouched when the
  // node's box is missed already).
  Single Raycast(const TQ3Mesh& AMesh, const TPoint3D& APos, const TQ3Mat3& ARot, const TQ3RaycastData& ARay,
                 TQ3RaycastResult& AResult) const;
};
using PQ3BVHNode = TQ3BVHNode*;

struct TQ3Mesh {
  std::unique_ptr<TQ3BVHNode> Accelerator;  // the BVH root, or empty
  Integer NumTriangles = 0;
  std::vector<TQ3Triangle> Triangles;

  // Triangle i from the vertices of indices 3i + 2, 3i + 1 and 3i (reversed order), each
  // taken through ALocal. Fewer than 3 indices (or no data) give the empty mesh. An index
  // outside the vertex buffer raises EArgumentOutOfRangeException.
  static TQ3Mesh Create(const TMeshData* AData, const TMatrix3D& ALocal);

  // Three vertices per triangle (A, B, C), indices 0, 1, 2, ...
  rtl::TOwned<TMeshData> ToMeshData() const;
  // Breadth-first: the first node one of whose triangles intersects A (every triangle
  // without a BVH, ANode then nullptr).
  bool IntersectsWith(const TQ3AABB& A) const;
  bool IntersectsWith(const TQ3AABB& A, const TQ3BVHNode*& ANode) const;
  // The root's ray query; -1 without a BVH.
  Single Raycast(const TPoint3D& APos, const TQ3Mat3& ARot, const TQ3RaycastData& ARay,
                 TQ3RaycastResult& AResult) const;
};
using PQ3Mesh = TQ3Mesh*;

// Builds the BVH (at most 6 levels); nothing when there is one already or no triangles.
void AccelerateQ3Mesh(TQ3Mesh& AMesh);
// Splits a node into octants down to ADepth levels.
void SplitQ3BVHNode(TQ3BVHNode& ANode, const TQ3Mesh& AMesh, Integer ADepth);
void FreeQ3MeshAccelerator(TQ3Mesh& AMesh);

// A mesh placed in the world by a position and a rotation held elsewhere. The searches
// dereference Position and Rotation; a model without them raises EInvalidPointer.
struct TQ3Model {
  TQ3Mesh* FContent = nullptr;  // not owned
  TQ3AABB FBounds;
  TPoint3D* Position = nullptr;
  TQ3Mat3* Rotation = nullptr;
  TQ3Model* Parent = nullptr;

  static TQ3Model Create(TQ3Mesh* AMesh);
  void SetContent(TQ3Mesh* AMesh);
  TQ3Mesh* GetMesh() const { return FContent; }
  TQ3AABB GetBounds() const { return FBounds; }
  // Size = FBounds.GetSize (full sizes), centre Position^, orientation Rotation^.
  TQ3OBB GetOBB() const;
  bool IntersectsWith(const TQ3AABB& A) const;
  bool IntersectsWith(const TQ3AABB& A, const TQ3BVHNode*& ANode) const;
  bool IntersectsWith(const TQ3OBB& A, const TQ3BVHNode*& ANode) const;
};
using PQ3Model = TQ3Model*;

// ---- Capsule contacts ----

// A capsule along its local Y axis: hemisphere centres at (0, -H/2, 0) and (0, +H/2, 0), tips
// at (0, -(H/2 + R), 0) and (0, +(H/2 + R), 0), each taken to world by Rotation and Position.
struct TQ3CapsuleShape {
  TPoint3D Position;
  TQ3Mat3 Rotation;
  Single Radius = 0;
  Single Height = 0;
};

TPoint3D CapsuleBottomCentre(const TQ3CapsuleShape& S);
TPoint3D CapsuleTopCentre(const TQ3CapsuleShape& S);
TPoint3D CapsuleBottomTip(const TQ3CapsuleShape& S);
TPoint3D CapsuleTopTip(const TQ3CapsuleShape& S);
// From the bottom to the top hemisphere centre.
TQ3Line CapsuleShapeSegment(const TQ3CapsuleShape& S);
// Half sizes (2R, 2R + H, 2R) at Position with Rotation.
TQ3OBB CapsuleShapeOBB(const TQ3CapsuleShape& S);

// One contact of the capsule routines; Normal is unit length.
struct TQ3CapsuleContact {
  TPoint3D Point;
  Single Depth = 0;
  TPoint3D Normal;
};

// A + B for '+', A - B for '-'; any other operator raises Exception "SET3: unknown operator".
TPoint3D VectorOp(const TPoint3D& A, char Op, const TPoint3D& B);
// The closest pair of points of segments P1Q1 and P2Q2 (region tests first).
void SegmentClosestPoints(const TPoint3D& P1, const TPoint3D& Q1, const TPoint3D& P2, const TPoint3D& Q2,
                          TPoint3D& AOut1, TPoint3D& AOut2);
// The point of segment AB nearest to P (by projection on the unit direction, clamped).
TPoint3D ClosestPointOnSegmentClamped(const TPoint3D& A, const TPoint3D& B, const TPoint3D& P);
// The contact of the spheres (P, rP) and (Q, rQ), normal from Q to P; false when apart.
bool SpherePairContact(const TPoint3D& P, Single rP, const TPoint3D& Q, Single rQ, TQ3CapsuleContact& AContact);
// At most two contacts, normals from S2 to S1.
std::vector<TQ3CapsuleContact> CapsuleCapsuleContacts(const TQ3CapsuleShape& S1, const TQ3CapsuleShape& S2);
// Normal from the sphere centre to the capsule axis; depth = axis distance - sphere radius.
bool CapsuleSphereContact(const TQ3CapsuleShape& S, const TQ3Sphere& ASphere, TQ3CapsuleContact& AContact);
// The contact of one hemisphere centre AEnd with the box; Depth 10000 when apart.
TQ3CapsuleContact CapsuleEndBoxContact(const TQ3CapsuleShape& S, const TQ3OBB& O, const TPoint3D& AEnd);
// The bottom, then the top hemisphere's contact when it counts (R >= depth).
std::vector<TQ3CapsuleContact> CapsuleBoxContacts(const TQ3CapsuleShape& S, const TQ3OBB& O);
bool CapsuleTriangleContact(const TQ3CapsuleShape& S, const TQ3Triangle& T, TQ3CapsuleContact& AContact);

}  // namespace Norvale
