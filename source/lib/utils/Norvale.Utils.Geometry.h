// Value records for collision-style geometry (boxes, oriented boxes, segments, planes,
// triangles), ray queries and hits, and TBVHGeometry: a triangle soup with an octree
// that mesh definitions ray-cast and query with boxes.
//
// Tolerances: 1e-8 for squared lengths and plane tests; SameValueRelative(a, b) is
// |a - b| <= max(|a|, |b|, 1) * 1e-8; a ray direction component below 1e-7 in the box slab
// test is replaced by itself + 1e-7, and one that is relatively zero in the oriented-box
// slab test by 0.00001.
//
// TPlane meets two conventions for Distance. TTriangle::ToPlane stores Normal . A, so
// points X of the plane satisfy Normal . X = Distance; Contains, ClosestPoint, both box
// tests and both ray casts use that form. The constructors from a normal and a point and
// from three points store -(Normal . P), which SignedDistance (Normal . P + Distance)
// fits. The engine's ray casts only use planes from ToPlane.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "Norvale.Utils.Math.h"
#include "Norvale.Utils.Matrices.h"
#include "Norvale.Utils.Vectors.h"
#include "fmx/MeshData.h"
#include "fmx/Types3D.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TBoundingBox;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using fmx::TVector3D;
using rtl::Integer;
using rtl::Single;

// A ray query: T is the end-point parameter given to Set, Toi a time of impact.
struct TRaycastData {
  TPoint3D Start;
  TPoint3D Dir;
  Single T = 0;
  Single Toi = 0;
  TPoint3D Normal;

  // Start, Dir and T; the other fields keep their values.
  void Set(const TPoint3D& AStartPoint, const TPoint3D& ADirection, Single AEndPointTime);
  // Start + Dir * Toi.
  TPoint3D GetImpactPoint() const { return Start + Dir * Toi; }
};

struct TRaycastResult {
  Single T = 0;
  TPoint3D Normal;
  bool Hit = false;
  TPoint3D Point;
};
using PRaycastResult = TRaycastResult*;

struct TEdge {
  TPoint3D Start;
  TPoint3D Stop;
};

using TCornerArray = std::array<TPoint3D, 8>;

struct TOBB;
struct TTriangle;

// An axis-aligned box; the same six Singles in the same order as TBoundingBox (Left, Top,
// Near, Right, Bottom, Far).
struct TAABB {
  TPoint3D Min;
  TPoint3D Max;

  // Centred on the origin: Max = (X, Y, Z) / 2, Min = -Max.
  static TAABB Create(Single X, Single Y, Single Z);
  static TAABB CreateFromOrigin(const TPoint3D& AOrigin, const TPoint3D& ASize, const TPoint3D& AOffset);
  static TAABB FromMinMax(const TPoint3D& AMin, const TPoint3D& AMax) { return {AMin, AMax}; }
  static TAABB FromBoundingBox(const TBoundingBox& ABox);
  TBoundingBox ToBoundingBox() const;

  TAABB Combine(const TAABB& B) const;
  // |Max - Min| per axis.
  TPoint3D GetSize() const;
  TPoint3D GetExtent() const { return GetSize() / 2; }
  // Min + GetExtent.
  TPoint3D Position() const { return Min + GetExtent(); }
  // (minX,minY,minZ), (maxX,minY,minZ), (minX,maxY,minZ), (maxX,maxY,minZ), then the same
  // with maxZ.
  void GetCorners(TCornerArray& APoints) const;
  // Six planes (Normal, Distance) from the three-point constructor: 0 min z, 1 max z,
  // 2 min y, 3 max y, 4 max x, 5 min x.
  void GetPlanes(std::array<TVector3D, 6>& APlanes) const;
  // The box around the eight corners, each turned by ARot (as a row vector) and moved by
  // APos; without a rotation just Min and Max moved by APos.
  TAABB Transform(const TPoint3D& APos, const TMat3& ARot) const;
  // Min * AMat and Max * AMat (not re-sorted).
  TAABB Transform(const TMatrix3D& AMat) const;
  TAABB Inflate(Single AFactor) const;
  // Among the centre and the eight corners, the nearest to APos (the centre first; only a
  // strictly nearer corner replaces it).
  void GetClosestPointAndDistance(const TPoint3D& APos, TPoint3D& APt, Single& ADistance) const;
  // Among the centre and the eight corners, the farthest from APos.
  void GetFarestPointAndDistance(const TPoint3D& APos, TPoint3D& APt, Single& ADistance) const;
  // Inclusive on all faces.
  bool Contains(const TPoint3D& APoint) const;
  bool Contains(const TAABB& AOther) const;
  Single SurfaceArea() const;
  // The corner farthest along (P) or against (N) ANormal.
  TPoint3D GetVertexP(const TPoint3D& ANormal) const;
  TPoint3D GetVertexN(const TPoint3D& ANormal) const;
  // Slab test: the parameter of the entry point in units of Dir's length, the exit
  // point when the ray starts inside, -1 for a miss or a box behind the ray.
  Single Raycast(const TRaycastData& ARay) const;
  // On a hit: T, Normal = ARay.Normal, Hit, Point = Start + Dir * T, and True. On a miss
  // T = -1, Normal and Point zero, Hit False, and False.
  bool Raycast(const TRaycastData& ARay, TRaycastResult& ARes) const;
  bool operator==(const TAABB&) const = default;
};
static_assert(sizeof(TAABB) == sizeof(TBoundingBox));

// An oriented box: Size holds half extents, the rows of Orientation are the box axes.
struct TOBB {
  TPoint3D Position;
  TPoint3D Size;
  TMat3 Orientation;

  // A box of the given whole extents at the origin, axis-aligned (Size the halves).
  static TOBB Create(Single AWidth, Single AHeight, Single ADepth);
  // A box of whole extents ASize at APosition, axis-aligned.
  static TOBB Create(const TPoint3D& ASize, const TPoint3D& APosition);
  // The three fields as given.
  static TOBB Create(const TPoint3D& ASize, const TPoint3D& APosition, const TMat3& AOrientation);

  // Row AIndex (0..2) of Orientation; another index fails an assertion.
  const TPoint3D& GetAxis(Integer AIndex) const { return Orientation[AIndex]; }
  bool Contains(const TPoint3D& APoint) const;
  // Position +- a0*s0 +- a1*s1 +- a2*s2 with the signs (+,+,+), (-,+,+), (+,-,+), (+,+,-),
  // (-,-,-), (+,-,-), (-,+,-), (-,-,+).
  void GetCorners(TCornerArray& AVertices) const;
  // The twelve edges, each joining two corners that differ in one sign.
  std::array<TEdge, 12> GetEdges() const;
  TAABB GetAABB() const;
  // A mesh data holding the eight corners as vertices and the indices 0 to 7.
  rtl::TOwned<fmx::TMeshData> ToMeshData() const;
  TPoint3D ClosestPoint(const TPoint3D& APoint) const;
  // Oriented slab test; -1 for a miss. With AResult: T, Hit, Point = Start + Dir * T,
  // Normal = normalise(Position - Point) on a hit; the record is cleared first.
  Single Raycast(const TRaycastData& ARay) const { return Raycast(ARay, nullptr); }
  Single Raycast(const TRaycastData& ARay, PRaycastResult AResult) const;
};

// A segment from Start to Stop.
struct TLine {
  TPoint3D Start;
  TPoint3D Stop;

  static TLine Create(Integer ADummy);
  static TLine Create(const TPoint3D& A, const TPoint3D& B) { return {A, B}; }
  static TLine Create(const TEdge& AEdge) { return {AEdge.Start, AEdge.Stop}; }

  // The nearest point of the segment (Start for a segment of length 0).
  TPoint3D ClosestPoint(const TPoint3D& P) const;
  bool Contains(const TPoint3D& P) const;
  bool SphereLinetest(const TPoint3D& APos, Single ARadius) const;
  // A ray from Start along the normalised direction hits the shape within the length.
  bool AABBLinetest(const TAABB& AABB) const;
  bool OBBLinetest(const TOBB& OBB) const { return OBBLinetest(OBB, nullptr); }
  bool OBBLinetest(const TOBB& OBB, PRaycastResult AResult) const;
  bool TriangleLinetest(const TTriangle& ATriangle) const;
  Single Length() const;
  Single LengthSq() const;
  // Normalised Stop - Start, or Start - Stop with AInverse.
  TPoint3D GetDirection(bool AInverse = false) const;
};

struct TPlane {
  TPoint3D Normal;
  Single Distance = 0;

  static TPlane CreateEmpty(Integer ADummy);
  static TPlane Create(const TPoint3D& ANormal, Single ADistance) { return {ANormal, ADistance}; }
  // Normal = normalised ANormal; Distance = -(APoint . ANormal) with ANormal as given.
  static TPlane Create(const TPoint3D& ANormal, const TPoint3D& APoint);
  // Normal = normalise((P2 - P1) x (P3 - P1)); Distance = -(P1 . Normal).
  static TPlane Create(const TPoint3D& P1, const TPoint3D& P2, const TPoint3D& P3);
  static TPlane Create(const TVector3D& AVector) { return {{AVector.X, AVector.Y, AVector.Z}, AVector.W}; }
  TVector3D ToVector3D() const { return {Normal.X, Normal.Y, Normal.Z, Distance}; }

  // p . Normal - Distance < 1e-8: on the plane or behind it.
  bool Contains(const TPoint3D& P) const;
  TPoint3D ClosestPoint(const TPoint3D& P) const;
  Single SignedDistance(const TPoint3D& APoint) const;
  bool IntersectsWith(const TOBB& AOBB) const;
  bool IntersectsWith(const TAABB& AAABB) const;
  // True when the normals are parallel (squared length of their cross product below 1e-8).
  bool IntersectsWith(const TPlane& APlane) const;
  // One-sided: only a ray travelling against the normal hits; -1 for a miss.
  Single Raycast(const TRaycastData& ARay) const;
  // On a hit: T, Hit, Point = Start + Dir * T, Normal = normalised plane normal. On a miss
  // the record is cleared with T = -1.
  bool Raycast(const TRaycastData& ARay, TRaycastResult& AResult) const;
};

struct TTriangle {
  TPoint3D A;
  TPoint3D B;
  TPoint3D C;

  static TTriangle Create(Integer ADummy);
  static TTriangle Create(const TPoint3D& APoint1, const TPoint3D& APoint2, const TPoint3D& APoint3) {
    return {APoint1, APoint2, APoint3};
  }

  // The vertices as an array of 3 points (0 = A) or 9 Singles (A.X, A.Y, A.Z, B.X, ...);
  // other indices raise EArgumentOutOfRangeException.
  TPoint3D& Points(Integer AIndex);
  const TPoint3D& Points(Integer AIndex) const;
  Single& Values(Integer AIndex);
  Single Values(Integer AIndex) const;

  bool Contains(const TPoint3D& P) const;
  // Normal = normalise((B - A) x (C - A)), Distance = Normal . A.
  TPlane ToPlane() const;
  TAABB ToAABB() const;
  // 0: A to B, 1: B to C, 2: C to A, another index a zero line; AInverse swaps the ends.
  TLine GetLine(Integer AIndex, bool AInverse = false) const;
  // The plane's closest point when the triangle contains it, else the nearest of the
  // closest points on AB, BC and CA (ties go to the later edge).
  TPoint3D ClosestPoint(const TPoint3D& P) const;
  // By the region method on A + s(B - A) + t(C - A).
  TPoint3D ClosestPoint2(const TPoint3D& APSource) const;
  // Each vertex * (ARot.ToMatrix3D * translation(APos)).
  TTriangle Transform(const TPoint3D& APos, const TMat3& ARot) const;
  TTriangle Transform(const TMatrix3D& AMat) const;
  // Separating-axis tests; touching intervals overlap.
  bool IntersectsWith(const TAABB& AABB) const;
  bool IntersectsWith(const TOBB& OBB) const;
  bool IntersectsWith(const TTriangle& ATriangle) const;
  bool IntersectsWithRobust(const TTriangle& ATriangle) const;
  // (B - A) x (D - C); for parallel edges (B - A) x ((B - A) x (C - A)); zero when that is
  // zero too.
  static TPoint3D SatCrossEdge(const TPoint3D& A, const TPoint3D& B, const TPoint3D& C, const TPoint3D& D);
  // The barycentric weights (a, b, c) of P for A, B and C.
  TPoint3D Barycentric(const TPoint3D& P) const;
  TPoint3D Center() const { return (A + B + C) / 3; }
  // One-sided (the ray must travel against ToPlane's normal); -1 for a miss.
  Single Raycast(const TRaycastData& ARay) const;
  // AResult (may be nullptr) is cleared first; on a hit T, Hit, Point and the plane's
  // normal.
  bool Raycast(const TRaycastData& ARay, PRaycastResult AResult) const;
  // Up to 15 contacts: each triangle edge cast forward, then reversed, at the box; then
  // each box edge cast at the triangle's plane; kept when within the edge's length.
  bool Raycast(const TOBB& AOBB, std::vector<TRaycastResult>& AResult) const;
  // Up to 3 contacts: each edge of ATriangle cast forward, then reversed, at this one.
  bool Raycast(const TTriangle& ATriangle, std::vector<TRaycastResult>& AResult) const;
};
using PTriangle = TTriangle*;

struct TBVHGeometry;

// An octree node. Children is empty (a leaf) or holds 8 octants; triangles (indices into
// the geometry's list) live only in leaves once the tree is built.
struct TBVHNode {
  TBVHGeometry* Geometry = nullptr;
  TAABB Bounds;
  std::vector<TBVHNode> Children;
  Integer NumTriangles = 0;
  std::vector<Integer> Triangles;

  static TBVHNode Create(TBVHGeometry* AGeometry);
  // Bounds overlap A (inclusive).
  bool IntersectsWith(const TAABB& A) const;
  // As above; on overlap ANode is the deepest node reached by always descending into the
  // first overlapping child (this node when none overlaps), else nullptr.
  bool IntersectsWith(const TAABB& A, const TBVHNode*& ANode) const;
  // The nearest hit (by distance from Start) among the triangles below this node; ties
  // keep the earlier triangle or child. False when the ray misses Bounds (ARes then holds
  // the box miss) or hits no triangle.
  bool Raycast(const TRaycastData& ARay, TRaycastResult& ARes) const;
};
using PBVHNode = TBVHNode*;

// A triangle soup with an optional octree (Accelerator). It is neither copied nor moved:
// the octree's nodes point back at it.
struct TBVHGeometry {
  std::unique_ptr<TBVHNode> Accelerator;
  Integer NumTriangles = 0;
  std::vector<TTriangle> Triangles;

  TBVHGeometry() = default;
  // From mesh buffers: triangle i is (vertex of index 3i+2, 3i+1, 3i), each position
  // times ALocal (so ToPlane normals point against the index winding). Empty when a
  // buffer is nullptr or there are fewer than 3 indices. An index outside the vertex
  // buffer raises EArgumentOutOfRangeException. The octree is not built here.
  TBVHGeometry(const fmx::TVertexBuffer* AVertexSource, const fmx::TIndexBuffer* AIndexSource,
               const TMatrix3D& ALocal);
  TBVHGeometry(const TBVHGeometry&) = delete;
  TBVHGeometry& operator=(const TBVHGeometry&) = delete;

  // Three vertices per triangle (A, B, C) and the indices 0, 1, 2, ... (32-bit).
  rtl::TOwned<fmx::TMeshData> ToMeshData() const;
  // Through the octree; without one a cleared result and False.
  bool Raycast(const TRaycastData& ARay, TRaycastResult& ARes) const;
  // Whether any triangle overlaps A: breadth first through the octree (ANode the node
  // holding the first overlapping triangle), or all triangles in order without one
  // (ANode nullptr).
  bool IntersectsWith(const TAABB& A) const;
  bool IntersectsWith(const TAABB& A, const TBVHNode*& ANode) const;
};
using PBVHGeometry = TBVHGeometry*;

// Builds the octree once (nothing for nullptr, an existing octree or no triangles): the
// root spans all vertices and the tree splits to at most 4 levels.
void AccelerateBVHGeometry(TBVHGeometry* AGeometry);
// Frees the octree; Accelerator becomes nullptr.
void FreeBVHAccelerator(TBVHGeometry* AGeometry);
// One split step; ADepth counts the levels still allowed including this one.
void SplitBVHNode(TBVHNode& ANode, TBVHGeometry* AGeometry, Integer ADepth);
// Frees the children and clears the triangle lists.
void FreeBVHNode(TBVHNode& ANode);

// The box around the eight corners of ABox, each times AMatrix.
TBoundingBox TransformBoundingBox(const TBoundingBox& ABox, const TMatrix3D& AMatrix);
bool SameValueRelative(Single A, Single B);
Single ClampGeometrySingle(Single AValue, Single AMin, Single AMax);

}  // namespace Norvale
