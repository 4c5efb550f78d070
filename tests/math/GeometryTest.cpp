// Norvale.Utils.Geometry: boxes, segments, planes, triangles and the octree ray cast.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "MathTestSupport.h"
#include "Norvale.Utils.Geometry.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using mathtest::Rad;

namespace {

// Builds a ray from a start point and a direction and sets T to 0 through the third argument of
// Set. Normal keeps its default, so every raycast below starts with no normal of its own.
TRaycastData Ray(const TPoint3D& AStart, const TPoint3D& ADir) {
  TRaycastData r;
  r.Set(AStart, ADir, 0);
  return r;
}

// The vertices wind counter-clockwise seen from +z. A ray coming down from +z meets the front
// face, and a ray from -z meets the back face, which TriangleRayTest shows misses.
const TTriangle kUnitTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};  // ToPlane normal (0, 0, 1)

// Nearest hit over all triangles in order, by distance from the start.
bool BruteForceRaycast(const TBVHGeometry& AGeometry, const TRaycastData& ARay, TRaycastResult& ARes) {
  // If no triangle is hit, this stays false and ARes is left exactly as the caller passed it in.
  bool hit = false;
  // Starting at infinity means the first hit is always taken.
  float best = std::numeric_limits<float>::infinity();
  for (const TTriangle& t : AGeometry.Triangles) {
    TRaycastResult r;
    if (t.Raycast(ARay, &r)) {
      // Compares Euclidean distance from the start, not the ray parameter. That makes the result
      // comparable with the octree's hit point whatever the length of Dir.
      const float d = Point3DLength(r.Point - ARay.Start);
      // The comparison is strict, so on a tie the triangle earlier in the vector wins.
      if (best > d) {
        best = d;
        ARes = r;
        hit = true;
      }
    }
  }
  return hit;
}

// Pre-order depth-first walk: each node is visited before its children, with the root at depth 0.
void ForEachNode(const TBVHNode& ANode, int ADepth, const std::function<void(const TBVHNode&, int)>& AVisit) {
  AVisit(ANode, ADepth);
  for (const TBVHNode& child : ANode.Children) ForEachNode(child, ADepth + 1, AVisit);
}

// Two unit quads facing each other inside the box [0,1] x [0,1] x [2,8]: the one at z = 2
// faces +z, the one at z = 8 faces -z.
void MakeFacingQuads(TBVHGeometry& AGeometry) {
  // Near quad: (1,0,0) x (1,1,0) gives normal (0,0,1). Far quad: (1,1,0) x (1,0,0) gives (0,0,-1).
  AGeometry.Triangles = {
      {{0, 0, 2}, {1, 0, 2}, {1, 1, 2}}, {{0, 0, 2}, {1, 1, 2}, {0, 1, 2}},
      {{0, 0, 8}, {1, 1, 8}, {1, 0, 8}}, {{0, 0, 8}, {0, 1, 8}, {1, 1, 8}},
  };
  // The count is kept apart from the vector, so it is set by hand next to it.
  AGeometry.NumTriangles = 4;
  // In a void helper a failed ASSERT only returns from the helper. The failure is recorded, but
  // the calling test goes on running.
  ASSERT_POINT_NEAR(AGeometry.Triangles[0].ToPlane().Normal, TPoint3D({0, 0, 1}), 0);
  ASSERT_POINT_NEAR(AGeometry.Triangles[2].ToPlane().Normal, TPoint3D({0, 0, -1}), 0);
}

}  // namespace

// ---- Small records ----

TEST(Geometry, RaycastDataAndHelpers) {
  TRaycastData r;
  // Set before Set is called, to show that Set leaves Normal alone.
  r.Normal = {0, 1, 0};
  r.Set({1, 2, 3}, {0, 0, 2}, 5);
  r.Toi = 1.5f;
  EXPECT_EQ(r.T, 5);
  EXPECT_EQ(r.Normal, TPoint3D({0, 1, 0}));
  // The impact point is Start + Dir * Toi: (1,2,3) + (0,0,2) * 1.5 = (1,2,6).
  EXPECT_EQ(r.GetImpactPoint(), TPoint3D({1, 2, 6}));

  EXPECT_TRUE(SameValueRelative(1e9f, 1e9f + 1));
  EXPECT_FALSE(SameValueRelative(1, 1.001f));
  // Near zero the comparison uses a floor: 1e-9 still counts as equal to 0, but 1e-7 does not.
  EXPECT_TRUE(SameValueRelative(0, 1e-9f));
  EXPECT_FALSE(SameValueRelative(0, 1e-7f));
  EXPECT_EQ(ClampGeometrySingle(5, 0, 1), 1);
  EXPECT_EQ(ClampGeometrySingle(-5, 0, 1), 0);

  // Turning the cube 45 degrees about z moves corner (1,1) to (0, sqrt 2). The x and y extents
  // grow to 1.4142135, and z stays at 1. Bottom is the largest y here.
  const TBoundingBox box = TransformBoundingBox({-1, -1, -1, 1, 1, 1}, TMatrix3D::CreateRotationZ(Rad(45)));
  EXPECT_NEAR(box.Left, -1.4142135, 1e-6);
  EXPECT_NEAR(box.Bottom, 1.4142135, 1e-6);
  EXPECT_FLOAT_EQ(box.Far, 1);
}

// ---- TAABB ----

TEST(Geometry, AxisAlignedBoxes) {
  // Takes full sizes and centres the box on the origin, so half extents are (1,2,3).
  const TAABB box = TAABB::Create(2, 4, 6);
  EXPECT_EQ(box.Min, TPoint3D({-1, -2, -3}));
  EXPECT_EQ(box.Max, TPoint3D({1, 2, 3}));
  // Min is the origin moved by the third argument, here (1,1,0). Max is Min plus the size, here
  // (3,3,2).
  EXPECT_EQ(TAABB::CreateFromOrigin({1, 1, 1}, {2, 2, 2}, {0, 0, -1}), TAABB::FromMinMax({1, 1, 0}, {3, 3, 2}));
  // On x the corners are given swapped (1 against -1), yet the size still comes out positive: 2.
  EXPECT_EQ(TAABB::FromMinMax({1, 1, 1}, {-1, 0, 3}).GetSize(), TPoint3D({2, 1, 2}));
  EXPECT_EQ(box.GetExtent(), TPoint3D({1, 2, 3}));
  EXPECT_EQ(TAABB::FromMinMax({0, 0, 0}, {2, 4, 6}).Position(), TPoint3D({1, 2, 3}));
  EXPECT_EQ(TAABB::FromBoundingBox(box.ToBoundingBox()), box);
  EXPECT_EQ(box.Combine(TAABB::FromMinMax({0, 0, 0}, {5, 1, 1})), TAABB::FromMinMax({-1, -2, -3}, {5, 2, 3}));
  EXPECT_EQ(box.Inflate(1), TAABB::FromMinMax({-2, -3, -4}, {2, 3, 4}));
  // 2(xy + xz + yz) = 2(8 + 12 + 24) = 88.
  EXPECT_FLOAT_EQ(box.SurfaceArea(), 2 * (2 * 4 + 2 * 6 + 4 * 6));
  // Each axis takes the max coordinate where the direction is positive or zero and the min where
  // it is negative. (1,-1,0) gives (1,-2,3).
  EXPECT_EQ(box.GetVertexP({1, -1, 0}), TPoint3D({1, -2, 3}));
  // The mirror of GetVertexP: min where the component is positive or zero, max where it is
  // negative.
  EXPECT_EQ(box.GetVertexN({1, -1, 0}), TPoint3D({-1, 2, -3}));

  TCornerArray corners;
  box.GetCorners(corners);
  EXPECT_EQ(corners[0], box.Min);
  // Corner 1 differs from Min only on x. Corner 6 raises y and z but keeps x at its min.
  EXPECT_EQ(corners[1], TPoint3D({1, -2, -3}));
  EXPECT_EQ(corners[6], TPoint3D({-1, 2, 3}));
  EXPECT_EQ(corners[7], box.Max);

  // The boundary counts as inside.
  EXPECT_TRUE(box.Contains(TPoint3D{1, 2, 3}));  // boundary included
  EXPECT_FALSE(box.Contains(TPoint3D{1, 2, 3.01f}));
  // A box contains an identical box.
  EXPECT_TRUE(box.Contains(TAABB::Create(2, 4, 6)));
  EXPECT_FALSE(box.Contains(TAABB::Create(2, 4, 7)));

  EXPECT_EQ(box.Transform(TMatrix3D::CreateTranslation({1, 1, 1})), TAABB::FromMinMax({0, -1, -2}, {2, 3, 4}));
  // With an identity orientation, only the position offset (1,1,1) moves the box.
  EXPECT_EQ(box.Transform(TPoint3D{1, 1, 1}, TMat3::Create(1, 0, 0, 0, 1, 0, 0, 0, 1)),
            TAABB::FromMinMax({0, -1, -2}, {2, 3, 4}));
  TMat3 quarter;
  quarter.Set(TPoint3D{0, 0, 1}, Rad(90));
  // A quarter turn about z swaps the x and y extents: (1,2,3) becomes (2,1,3).
  const TAABB turned = box.Transform(TPoint3D{}, quarter);
  EXPECT_POINT_NEAR(turned.Min, TPoint3D({-2, -1, -3}), 1e-6);
  EXPECT_POINT_NEAR(turned.Max, TPoint3D({2, 1, 3}), 1e-6);

  TPoint3D pt;
  float distance;
  // For this point inside the box the call reports (0,0,0), and 0.5 is the query's distance to it.
  box.GetClosestPointAndDistance({0, 0, 0.5f}, pt, distance);
  EXPECT_EQ(pt, TPoint3D({0, 0, 0}));
  EXPECT_FLOAT_EQ(distance, 0.5f);
  // Outside, every coordinate is clamped to the box, which gives Max.
  box.GetClosestPointAndDistance({5, 5, 5}, pt, distance);
  EXPECT_EQ(pt, box.Max);
  box.GetFarestPointAndDistance({5, 5, 5}, pt, distance);
  EXPECT_EQ(pt, box.Min);
  // The farthest corner from (5,5,5) is Min, at distance sqrt(6^2 + 7^2 + 8^2) = sqrt 149.
  EXPECT_FLOAT_EQ(distance, Point3DLength(TPoint3D{6, 7, 8}));
}

TEST(Geometry, BoxPlanes) {
  std::array<TVector3D, 6> planes;
  TAABB::Create(2, 2, 2).GetPlanes(planes);
  // Planes are stored as (nx, ny, nz, w) in the order z, y, x. Each pair shares one normal and w
  // places the planes at +/-1. For example, (0,0,-1,-1) is z = -1 and (0,0,-1,1) is z = 1.
  const TVector3D expected[6] = {{0, 0, -1, -1}, {0, 0, -1, 1}, {0, 1, 0, 1},
                                 {0, 1, 0, -1},  {-1, 0, 0, 1}, {-1, 0, 0, -1}};
  for (int i = 0; i < 6; ++i) EXPECT_VECTOR_NEAR(planes[i], expected[i], 0) << "plane " << i;
}

TEST(Geometry, BoxRayTest) {
  const TAABB box = TAABB::FromMinMax({0, 0, 0}, {1, 1, 1});
  struct Case {
    const char* Name;
    TPoint3D Start, Dir;
    float T;
  };
  // T counts units of Dir, so doubling Dir halves T. A ray starting inside reports the exit: (1 -
  // 0.5) / 2 = 0.25. Every miss gives -1.
  const Case cases[] = {
      {"face-parallel ray enters", {-5, 0.5f, 0.5f}, {1, 0, 0}, 5},
      {"parameter in units of Dir", {-5, 0.5f, 0.5f}, {2, 0, 0}, 2.5f},
      {"diagonal", {-1, -1, -1}, {1, 1, 1}, 1},
      {"starts inside: exit", {0.5f, 0.5f, 0.5f}, {0, 0, 2}, 0.25f},
      {"box behind", {5, 0.5f, 0.5f}, {1, 0, 0}, -1},
      {"parallel outside the slab", {-5, 2, 0.5f}, {1, 0, 0}, -1},
      {"passes beside", {-5, 0.5f, 0.5f}, {1, 1, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NEAR(box.Raycast(Ray(c.Start, c.Dir)), c.T, 1e-5);
  }
  TRaycastData ray = Ray({-5, 0.5f, 0.5f}, {1, 0, 0});
  ray.Normal = {-1, 0, 0};
  TRaycastResult res;
  // The result overload fills Hit, T, Point and Normal from the same entry as the scalar form.
  ASSERT_TRUE(box.Raycast(ray, res));
  EXPECT_TRUE(res.Hit);
  EXPECT_NEAR(res.T, 5, 1e-5);
  EXPECT_POINT_NEAR(res.Point, TPoint3D({0, 0.5f, 0.5f}), 1e-5);
  EXPECT_EQ(res.Normal, TPoint3D({-1, 0, 0}));
  // On a miss the result is reset: T becomes -1, Hit false and Point the zero point.
  ASSERT_FALSE(box.Raycast(Ray({5, 0.5f, 0.5f}, {1, 0, 0}), res));
  EXPECT_EQ(res.T, -1);
  EXPECT_FALSE(res.Hit);
  EXPECT_EQ(res.Point, TPoint3D());
}

// ---- TOBB ----

TEST(Geometry, OrientedBoxes) {
  TMat3 rot;
  rot.Set(TPoint3D{0, 0, 1}, Rad(45));
  // Half size 1 in each axis, centred at (10,0,0), turned 45 degrees about z. In x and y the box
  // becomes a diamond reaching sqrt 2 from the centre.
  const TOBB obb = TOBB::Create({1, 1, 1}, {10, 0, 0}, rot);
  const TAABB bounds = obb.GetAABB();
  EXPECT_POINT_NEAR(bounds.Min, TPoint3D({10 - 1.4142135f, -1.4142135f, -1}), 1e-5);
  EXPECT_POINT_NEAR(bounds.Max, TPoint3D({10 + 1.4142135f, 1.4142135f, 1}), 1e-5);
  // 11.3 lies before the diamond's tip at 10 + 1.414. The offset (1,1) in local axes is (sqrt 2,
  // 0), past the half size of 1.
  EXPECT_TRUE(obb.Contains({11.3f, 0, 0}));
  EXPECT_FALSE(obb.Contains({11, 1, 0}));
  // Only z is out of range, so it clamps to the top face at z = 1. The second point is inside and
  // comes back unchanged.
  EXPECT_POINT_NEAR(obb.ClosestPoint({10, 0, 5}), TPoint3D({10, 0, 1}), 1e-6);
  EXPECT_POINT_NEAR(obb.ClosestPoint({10.2f, 0.1f, 0}), TPoint3D({10.2f, 0.1f, 0}), 1e-6);

  const std::array<TEdge, 12> edges = obb.GetEdges();
  // All 12 edges are a full side long: twice the half size.
  for (const TEdge& e : edges) EXPECT_NEAR(TLine::Create(e).Length(), 2, 1e-5);

  const TOBB plain = TOBB::Create(2, 4, 6);
  // Create takes full sizes and stores half sizes.
  EXPECT_EQ(plain.Size, TPoint3D({1, 2, 3}));
  TCornerArray corners;
  plain.GetCorners(corners);
  // This corner order differs from TAABB's: here corner 0 is the max corner and corner 4 the min
  // corner.
  EXPECT_EQ(corners[0], TPoint3D({1, 2, 3}));
  EXPECT_EQ(corners[4], TPoint3D({-1, -2, -3}));
  EXPECT_EQ(plain.GetAxis(2), TPoint3D({0, 0, 1}));
  EXPECT_EQ(TOBB::Create({2, 2, 2}, {5, 5, 5}).Position, TPoint3D({5, 5, 5}));

  const rtl::TOwned<fmx::TMeshData> mesh = plain.ToMeshData();
  ASSERT_EQ(mesh->VertexBuffer()->Length(), 8);
  // The mesh has 8 vertices and an index buffer of 8 entries, with index 7 pointing at vertex 7.
  ASSERT_EQ(mesh->IndexBuffer()->Length(), 8);
  EXPECT_EQ(mesh->VertexBuffer()->Vertices(4), corners[4]);
  EXPECT_EQ(mesh->IndexBuffer()->Indices(7), 7);
}

TEST(Geometry, OrientedBoxRayTest) {
  TMat3 rot;
  rot.Set(TPoint3D{0, 0, 1}, Rad(45));
  const TOBB obb = TOBB::Create({1, 1, 1}, {10, 0, 0}, rot);
  TRaycastResult res;
  // Along +x the ray first touches the diamond's tip at x = 10 - sqrt 2.
  EXPECT_NEAR(obb.Raycast(Ray({0, 0, 0}, {1, 0, 0}), &res), 10 - 1.4142135f, 1e-5);
  EXPECT_TRUE(res.Hit);
  EXPECT_POINT_NEAR(res.Normal, TPoint3D({1, 0, 0}), 1e-5);
  // Starting at the centre and going up, the ray leaves through the top face one unit away.
  EXPECT_NEAR(obb.Raycast(Ray({10, 0, 0}, {0, 0, 1})), 1, 1e-6);  // from inside: exit
  // Parallel to the z slab and outside it.
  EXPECT_EQ(obb.Raycast(Ray({0, 0, 2}, {1, 0, 0}), &res), -1);
  EXPECT_FALSE(res.Hit);
  // A box that lies only behind the start is a miss.
  EXPECT_EQ(obb.Raycast(Ray({0, 0, 0}, {-1, 0, 0})), -1);
}

// ---- TLine ----

TEST(Geometry, Segments) {
  const TLine line = TLine::Create(TPoint3D{0, 0, 0}, TPoint3D{4, 0, 0});
  // Points past either end clamp to that endpoint. Otherwise the point is projected onto the
  // segment.
  EXPECT_EQ(line.ClosestPoint({9, 3, 0}), line.Stop);
  EXPECT_EQ(line.ClosestPoint({-9, 3, 0}), line.Start);
  EXPECT_EQ(line.ClosestPoint({1, 3, 0}), TPoint3D({1, 0, 0}));
  // Create(0) gives a zero-length segment at the origin, so every query snaps to it.
  EXPECT_EQ(TLine::Create(0).ClosestPoint({1, 1, 1}), TPoint3D());
  EXPECT_TRUE(line.Contains({2, 0, 0}));
  EXPECT_FALSE(line.Contains({2, 0.01f, 0}));
  // The sphere's centre lies exactly one radius from the segment, and that touch counts as a hit.
  EXPECT_TRUE(line.SphereLinetest({2, 1, 0}, 1));
  EXPECT_FALSE(line.SphereLinetest({2, 1.1f, 0}, 1));
  EXPECT_FLOAT_EQ(line.Length(), 4);
  EXPECT_FLOAT_EQ(line.LengthSq(), 16);
  EXPECT_EQ(line.GetDirection(), TPoint3D({1, 0, 0}));
  // Passing true reverses the direction, from Stop towards Start.
  EXPECT_EQ(line.GetDirection(true), TPoint3D({-1, 0, 0}));

  const TAABB box = TAABB::FromMinMax({3, -1, -1}, {5, 1, 1});
  EXPECT_TRUE(line.AABBLinetest(box));
  // Stopping at x = 2.9, the segment ends before the box begins at x = 3.
  EXPECT_FALSE(TLine::Create(TPoint3D{0, 0, 0}, TPoint3D{2.9f, 0, 0}).AABBLinetest(box));
  EXPECT_TRUE(line.OBBLinetest(TOBB::Create({1, 1, 1}, {4, 0, 0}, TMat3::Create(1, 0, 0, 0, 1, 0, 0, 0, 1))));
  const TLine down = TLine::Create(TPoint3D{0.2f, 0.2f, 1}, TPoint3D{0.2f, 0.2f, -1});
  EXPECT_TRUE(down.TriangleLinetest(kUnitTriangle));
  // The segment ends at z = 0.5 and never reaches the triangle's plane z = 0.
  EXPECT_FALSE(TLine::Create(TPoint3D{0.2f, 0.2f, 1}, TPoint3D{0.2f, 0.2f, 0.5f}).TriangleLinetest(kUnitTriangle));
  EXPECT_EQ(TLine::Create(TEdge{{1, 2, 3}, {4, 5, 6}}).Stop, TPoint3D({4, 5, 6}));
}

// ---- TPlane ----

TEST(Geometry, Planes) {
  const TPlane fromPoint = TPlane::Create(TPoint3D{0, 0, 2}, TPoint3D{0, 0, 3});
  // The stored normal is unit length even though the given one is (0,0,3).
  EXPECT_EQ(fromPoint.Normal, TPoint3D({0, 0, 1}));
  EXPECT_FLOAT_EQ(fromPoint.Distance, -6);  // -(P . N) with N as given
  // Points wound counter-clockwise seen from +z give the normal +z.
  const TPlane fromPoints = TPlane::Create(TPoint3D{0, 0, 3}, TPoint3D{1, 0, 3}, TPoint3D{0, 1, 3});
  EXPECT_EQ(fromPoints.Normal, TPoint3D({0, 0, 1}));
  // The point is one unit above the plane z = 3 along its normal.
  EXPECT_FLOAT_EQ(fromPoints.SignedDistance({5, 5, 4}), 1);
  // Converting to a vector and back keeps Distance.
  EXPECT_EQ(TPlane::Create(fromPoints.ToVector3D()).Distance, fromPoints.Distance);
  EXPECT_EQ(TPlane::CreateEmpty(0).Normal, TPoint3D());

  // Normal . X = Distance form (as ToPlane builds it): the plane z = 2.
  const TPlane z2 = TPlane::Create(TPoint3D{0, 0, 1}, 2.0f);
  EXPECT_TRUE(z2.Contains({7, 7, 2}));
  // Contains is a half-space test: points on the plane or behind it (z <= 2) are in.
  EXPECT_TRUE(z2.Contains({7, 7, -5}));  // behind counts
  EXPECT_FALSE(z2.Contains({7, 7, 2.1f}));
  EXPECT_EQ(z2.ClosestPoint({1, 2, 9}), TPoint3D({1, 2, 2}));
  // A box reaching the plane, even just touching it at z = 2, intersects it.
  EXPECT_TRUE(z2.IntersectsWith(TAABB::FromMinMax({0, 0, 1}, {1, 1, 3})));
  EXPECT_TRUE(z2.IntersectsWith(TAABB::FromMinMax({0, 0, 2}, {1, 1, 3})));
  EXPECT_FALSE(z2.IntersectsWith(TAABB::FromMinMax({0, 0, 2.5f}, {1, 1, 3})));
  TMat3 rot;
  rot.Set(TPoint3D{1, 0, 0}, Rad(45));
  // Turned 45 degrees about x with half size 1, the box reaches sqrt 2 = 1.414 below its centre.
  // From 3.3 it gets down to 1.886, past z = 2. From 3.5 it only reaches 2.086.
  EXPECT_TRUE(z2.IntersectsWith(TOBB::Create({1, 1, 1}, {0, 0, 3.3f}, rot)));
  EXPECT_FALSE(z2.IntersectsWith(TOBB::Create({1, 1, 1}, {0, 0, 3.5f}, rot)));
  EXPECT_TRUE(z2.IntersectsWith(TPlane::Create(TPoint3D{0, 0, -1}, 7.0f)));
  EXPECT_FALSE(z2.IntersectsWith(TPlane::Create(TPoint3D{0, 1, 0}, 7.0f)));

  TRaycastResult res;
  // From z = 10 the plane is 8 away, which is 4 units of the doubled direction.
  EXPECT_FLOAT_EQ(z2.Raycast(Ray({3, 3, 10}, {0, 0, -2})), 4);
  ASSERT_TRUE(z2.Raycast(Ray({3, 3, 10}, {0, 0, -2}), res));
  EXPECT_EQ(res.Point, TPoint3D({3, 3, 2}));
  EXPECT_EQ(res.Normal, TPoint3D({0, 0, 1}));
  // A ray travelling along the normal gets no hit.
  EXPECT_EQ(z2.Raycast(Ray({3, 3, -10}, {0, 0, 1})), -1);  // along the normal: one-sided
  EXPECT_EQ(z2.Raycast(Ray({3, 3, 1}, {0, 0, -1})), -1);   // plane behind
  // A ray parallel to the plane misses, and the result is marked not hit.
  EXPECT_FALSE(z2.Raycast(Ray({3, 3, 10}, {1, 0, 0}), res));
  EXPECT_FALSE(res.Hit);
}

// ---- TTriangle ----

TEST(Geometry, TriangleBasics) {
  const TTriangle t = TTriangle::Create(TPoint3D{0, 0, 0}, TPoint3D{3, 0, 0}, TPoint3D{0, 3, 0});
  EXPECT_EQ(t.Center(), TPoint3D({1, 1, 0}));
  EXPECT_EQ(t.Points(1), TPoint3D({3, 0, 0}));
  // Values indexes the nine floats A.x to C.z. Index 7 is C.y = 3.
  EXPECT_EQ(t.Values(7), 3);
  EXPECT_THROW(t.Points(3), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(t.Values(9), rtl::EArgumentOutOfRangeException);
  // Create(0) gives a triangle whose points are all zero.
  EXPECT_EQ(TTriangle::Create(0).B, TPoint3D());
  const TPlane plane = t.ToPlane();
  EXPECT_EQ(plane.Normal, TPoint3D({0, 0, 1}));
  EXPECT_EQ(plane.Distance, 0);
  EXPECT_EQ(t.ToAABB(), TAABB::FromMinMax({0, 0, 0}, {3, 3, 0}));
  // Edge 1 runs from B to C, and true reverses it.
  EXPECT_EQ(t.GetLine(1, true).Start, t.C);
  EXPECT_EQ(t.GetLine(1, true).Stop, t.B);
  // An edge index past the last one gives a zero segment instead of throwing.
  EXPECT_EQ(t.GetLine(5).Stop, TPoint3D());
  EXPECT_TRUE(t.Contains({1, 1, 0}));
  // (2,2) lies beyond the hypotenuse x + y = 3.
  EXPECT_FALSE(t.Contains({2, 2, 0}));

  // The weights are ordered A, B, C: a vertex gets weight 1 on itself, and the centroid gets a
  // third on each.
  EXPECT_POINT_NEAR(t.Barycentric({0, 0, 0}), TPoint3D({1, 0, 0}), 1e-6);
  EXPECT_POINT_NEAR(t.Barycentric({3, 0, 0}), TPoint3D({0, 1, 0}), 1e-6);
  EXPECT_POINT_NEAR(t.Barycentric({1, 1, 0}), TPoint3D({1.0f / 3, 1.0f / 3, 1.0f / 3}), 1e-6);

  TMat3 quarter;
  quarter.Set(TPoint3D{0, 0, 1}, Rad(90));
  const TTriangle moved = t.Transform(TPoint3D{10, 0, 0}, quarter);
  // B = (3,0,0) turns to (0,3,0) and is then moved by (10,0,0).
  EXPECT_POINT_NEAR(moved.B, TPoint3D({10, 3, 0}), 1e-6);  // turned, then moved
  EXPECT_EQ(t.Transform(TMatrix3D::CreateScaling({2, 2, 2})).C, TPoint3D({0, 6, 0}));
}

TEST(Geometry, TriangleClosestPoints) {
  const TTriangle t{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
  // Above the interior, the point is projected straight down. The second point falls nearest
  // vertex B, and the third nearest edge AB.
  EXPECT_EQ(t.ClosestPoint({1, 1, 5}), TPoint3D({1, 1, 0}));
  EXPECT_EQ(t.ClosestPoint({5, -1, 2}), TPoint3D({3, 0, 0}));
  EXPECT_EQ(t.ClosestPoint({1, -2, 0}), TPoint3D({1, 0, 0}));
  // The region method finds the same points.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> coord(-4, 6);
  for (int i = 0; i < 300; ++i) {
    const TPoint3D p{coord(gen), coord(gen), coord(gen)};
    EXPECT_POINT_NEAR(t.ClosestPoint2(p), t.ClosestPoint(p), 1e-5);
  }
}

TEST(Geometry, TriangleOverlapTests) {
  const TTriangle t = kUnitTriangle;
  EXPECT_TRUE(t.IntersectsWith(TAABB::FromMinMax({-1, -1, -1}, {0.2f, 0.2f, 1})));
  // A box whose bottom face lies on the triangle's plane still counts as overlapping.
  EXPECT_TRUE(t.IntersectsWith(TAABB::FromMinMax({0.1f, 0.1f, 0}, {0.2f, 0.2f, 1})));  // touching
  // Every point of this box has x + y >= 1.2, beyond the hypotenuse x + y = 1.
  EXPECT_FALSE(t.IntersectsWith(TAABB::FromMinMax({0.6f, 0.6f, -1}, {1, 1, 1})));      // beyond the hypotenuse
  EXPECT_FALSE(t.IntersectsWith(TAABB::FromMinMax({0, 0, 0.1f}, {1, 1, 1})));

  TMat3 rot;
  rot.Set(TPoint3D{0, 0, 1}, Rad(45));
  EXPECT_TRUE(t.IntersectsWith(TOBB::Create({0.1f, 0.1f, 0.1f}, {0.2f, 0.2f, 0}, rot)));
  // Turned 45 degrees, the small box reaches 0.1 along (1,1). Its centre lies (1.4 - 1) / sqrt 2 =
  // 0.28 past the hypotenuse.
  EXPECT_FALSE(t.IntersectsWith(TOBB::Create({0.1f, 0.1f, 0.1f}, {0.7f, 0.7f, 0}, rot)));

  const TTriangle crossing{{0.2f, 0.2f, -1}, {0.2f, 0.2f, 1}, {0.3f, 0.25f, 1}};
  const TTriangle apart{{0.2f, 0.2f, 0.5f}, {0.2f, 0.8f, 1}, {0.3f, 0.25f, 1}};
  const TTriangle coplanar{{0.3f, 0.3f, 0}, {2, 0.3f, 0}, {0.3f, 2, 0}};
  const TTriangle coplanarApart{{2, 2, 0}, {3, 2, 0}, {2, 3, 0}};
  EXPECT_TRUE(t.IntersectsWith(crossing));
  EXPECT_FALSE(t.IntersectsWith(apart));
  EXPECT_TRUE(t.IntersectsWithRobust(crossing));
  EXPECT_FALSE(t.IntersectsWithRobust(apart));
  // The coplanar pairs are checked with the robust form only.
  EXPECT_TRUE(t.IntersectsWithRobust(coplanar));
  EXPECT_FALSE(t.IntersectsWithRobust(coplanarApart));
  // Parallel edges fall back to an axis in their common plane.
  EXPECT_EQ(TTriangle::SatCrossEdge({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}), TPoint3D({0, -1, 0}));
  // Collinear edges leave no usable axis, and the zero vector comes back.
  EXPECT_EQ(TTriangle::SatCrossEdge({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}), TPoint3D());
}

TEST(Geometry, TriangleRayTest) {
  const TTriangle t = kUnitTriangle;
  TRaycastResult res;
  ASSERT_TRUE(t.Raycast(Ray({0.2f, 0.2f, 5}, {0, 0, -1}), &res));
  EXPECT_FLOAT_EQ(res.T, 5);
  EXPECT_POINT_NEAR(res.Point, TPoint3D({0.2f, 0.2f, 0}), 1e-6);
  EXPECT_EQ(res.Normal, TPoint3D({0, 0, 1}));
  // A null result pointer is accepted.
  EXPECT_TRUE(t.Raycast(Ray({0.2f, 0.2f, 5}, {0, 0, -1}), nullptr));
  EXPECT_FALSE(t.Raycast(Ray({0.2f, 0.2f, -5}, {0, 0, 1}), &res));  // from the back
  EXPECT_FALSE(res.Hit);
  // A miss zeroes T here, whereas a TAABB miss sets it to -1.
  EXPECT_EQ(res.T, 0);  // cleared
  EXPECT_EQ(t.Raycast(Ray({0.8f, 0.8f, 5}, {0, 0, -1})), -1);  // beside
  EXPECT_EQ(t.Raycast(Ray({0.2f, 0.2f, 1}, {1, 0, 0})), -1);   // parallel

  // Contacts with another triangle: each edge cast forward, then reversed.
  std::vector<TRaycastResult> contacts;
  const TTriangle crossing{{0.2f, 0.2f, 1}, {0.2f, 0.2f, -1}, {0.3f, 0.25f, 1}};
  ASSERT_TRUE(t.Raycast(crossing, contacts));
  ASSERT_EQ(contacts.size(), 2u);
  // Edge A to B pierces z = 0 at (0.2,0.2). Edge B to C runs from z = -1 to z = 1 and crosses
  // halfway, at (0.25,0.225).
  EXPECT_POINT_NEAR(contacts[0].Point, TPoint3D({0.2f, 0.2f, 0}), 1e-6);
  EXPECT_POINT_NEAR(contacts[1].Point, TPoint3D({0.25f, 0.225f, 0}), 1e-6);
  EXPECT_FALSE(t.Raycast(TTriangle{{5, 5, 1}, {5, 5, -1}, {6, 5, 1}}, contacts));
  // The miss also empties the vector that held the two earlier contacts.
  EXPECT_TRUE(contacts.empty());

  // Contacts with a box: the triangle pierces it.
  const TTriangle big{{-5, -5, 0}, {5, -5, 0}, {0, 5, 0}};
  // The box straddles the big triangle's edge y = -5.
  const TOBB box = TOBB::Create({1, 1, 1}, {0, -5, 0}, TMat3::Create(1, 0, 0, 0, 1, 0, 0, 0, 1));
  ASSERT_TRUE(big.Raycast(box, contacts));
  EXPECT_LE(contacts.size(), 15u);
  // Every contact lies in the box, allowing a 1e-5 margin for rounding.
  for (const TRaycastResult& c : contacts) EXPECT_TRUE(box.GetAABB().Inflate(1e-5f).Contains(c.Point));
  EXPECT_FALSE(big.Raycast(TOBB::Create({1, 1, 1}, {0, 0, 9}, box.Orientation), contacts));
}

// ---- Octree ----

TEST(Geometry, GeometryFromMeshBuffers) {
  fmx::TVertexBuffer vb(fmx::TVertexFormats{fmx::TVertexFormat::Vertex}, 4);
  vb.SetVertices(0, {0, 0, 0});
  vb.SetVertices(1, {1, 0, 0});
  vb.SetVertices(2, {0, 1, 0});
  vb.SetVertices(3, {1, 1, 0});
  // Two indices do not make a whole triangle, so the geometry is empty.
  fmx::TIndexBuffer ib(2);
  {
    TBVHGeometry g(&vb, &ib, TMatrix3D::Identity());
    EXPECT_EQ(g.NumTriangles, 0);
    AccelerateBVHGeometry(&g);
    // With no triangles, no octree is built.
    EXPECT_EQ(g.Accelerator.get(), nullptr);
    TRaycastResult res{7, {1, 1, 1}, true, {1, 1, 1}};
    // The result is pre-filled to show that a miss on empty geometry resets it.
    EXPECT_FALSE(g.Raycast(Ray({0.2f, 0.2f, 5}, {0, 0, -1}), res));
    EXPECT_FALSE(res.Hit);
    EXPECT_EQ(res.T, 0);
    EXPECT_EQ(res.Point, TPoint3D());
  }
  // A null vertex buffer also gives no triangles.
  EXPECT_EQ(TBVHGeometry(nullptr, &ib, TMatrix3D::Identity()).NumTriangles, 0);

  ib.SetLength(7);  // two triangles and a stray index
  const int indices[] = {0, 1, 2, 1, 3, 2, 0};
  for (int i = 0; i < 7; ++i) ib.SetIndices(i, indices[i]);
  TBVHGeometry g(&vb, &ib, TMatrix3D::CreateTranslation({0, 0, 5}));
  // Seven indices make 7 / 3 = 2 whole triangles, and the seventh index is dropped.
  ASSERT_EQ(g.NumTriangles, 2);
  // Vertex order reversed against the index order, each vertex moved by the matrix.
  EXPECT_EQ(g.Triangles[0].A, TPoint3D({0, 1, 5}));
  EXPECT_EQ(g.Triangles[0].B, TPoint3D({1, 0, 5}));
  EXPECT_EQ(g.Triangles[0].C, TPoint3D({0, 0, 5}));
  EXPECT_POINT_NEAR(g.Triangles[0].ToPlane().Normal, TPoint3D({0, 0, -1}), 0);

  const rtl::TOwned<fmx::TMeshData> mesh = g.ToMeshData();
  // Each triangle gets its own three vertices, so vertex 4 is triangle 1's B and the indices run
  // in order.
  ASSERT_EQ(mesh->VertexBuffer()->Length(), 6);
  EXPECT_EQ(mesh->VertexBuffer()->Vertices(4), g.Triangles[1].B);
  EXPECT_EQ(mesh->IndexBuffer()->Indices(5), 5);

  // Indices come from files: one outside the vertex buffer is rejected.
  ib.SetIndices(4, 4);
  EXPECT_THROW({ TBVHGeometry bad(&vb, &ib, TMatrix3D::Identity()); }, rtl::EArgumentOutOfRangeException);
}

TEST(Geometry, SingleTriangleOctree) {
  TBVHGeometry g;
  g.Triangles = {TTriangle{{0, 0, 0}, {4, 1, 0}, {1, 4, 2}}};
  g.NumTriangles = 1;
  AccelerateBVHGeometry(&g);
  ASSERT_NE(g.Accelerator.get(), nullptr);
  const TBVHNode& root = *g.Accelerator;
  // The root's bounds are exactly the triangle's box.
  EXPECT_EQ(root.Bounds, TAABB::FromMinMax({0, 0, 0}, {4, 4, 2}));
  ASSERT_EQ(root.Children.size(), 8u);
  // Each child is one octant of the root, and its order follows the signs noted.
  EXPECT_EQ(root.Children[0].Bounds, TAABB::FromMinMax({0, 2, 0}, {2, 4, 1}));  // (-, +, -)
  EXPECT_EQ(root.Children[7].Bounds, TAABB::FromMinMax({2, 0, 1}, {4, 2, 2}));  // (+, -, +)
  int overlapping = 0;
  ForEachNode(root, 0, [&](const TBVHNode& ANode, int ADepth) {
    // Leaves the triangle overlaps must lie at depth 3, while empty leaves may stop higher up.
    // Internal nodes hold no triangles.
    EXPECT_LE(ADepth, 3);
    EXPECT_EQ(ANode.Geometry, &g);
    EXPECT_EQ(ANode.NumTriangles, static_cast<int>(ANode.Triangles.size()));
    if (!ANode.Children.empty()) {
      EXPECT_TRUE(ANode.Triangles.empty());
      return;
    }
    if (g.Triangles[0].IntersectsWith(ANode.Bounds)) {
      EXPECT_EQ(ADepth, 3);
      EXPECT_EQ(ANode.Triangles, std::vector<int>{0});
      ++overlapping;
    } else {
      EXPECT_TRUE(ANode.Triangles.empty());
    }
  });
  // The triangle crosses more than eight of the deepest cells.
  EXPECT_GT(overlapping, 8);

  const TBVHNode* node = nullptr;
  const TAABB probe = TAABB::FromMinMax({0.1f, 0.1f, -0.1f}, {0.2f, 0.2f, 0.1f});
  // The node set is the leaf that overlaps the probe near vertex (0,0,0).
  EXPECT_TRUE(g.IntersectsWith(probe, node));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Triangles, std::vector<int>{0});
  // The triangle never reaches the corner near (4,4).
  EXPECT_FALSE(g.IntersectsWith(TAABB::FromMinMax({3.5f, 3.5f, 0}, {4, 4, 0.1f})));
  EXPECT_TRUE(root.IntersectsWith(probe, node));
  EXPECT_TRUE(node->Children.empty());
  EXPECT_TRUE(node->Bounds.Contains(TPoint3D{0.1f, 0.1f, 0}));
  EXPECT_FALSE(root.IntersectsWith(TAABB::FromMinMax({9, 9, 9}, {10, 10, 10}), node));
  // A miss sets the node to null.
  EXPECT_EQ(node, nullptr);

  FreeBVHAccelerator(&g);
  EXPECT_EQ(g.Accelerator.get(), nullptr);
  // Without an octree, every triangle is tested and no node is reported.
  EXPECT_TRUE(g.IntersectsWith(probe, node));  // all triangles, no node
  EXPECT_EQ(node, nullptr);
}

TEST(Geometry, OctreeMatchesBruteForce) {
  std::mt19937 gen(2024);
  // Triangle centres lie in [-10,10], and each vertex sits up to 1.5 away per axis, so the mesh
  // stays within [-11.5,11.5].
  std::uniform_real_distribution<float> centre(-10, 10), offset(-1.5f, 1.5f), start(-16, 16);
  TBVHGeometry g;
  for (int i = 0; i < 2000; ++i) {
    const TPoint3D c{centre(gen), centre(gen), centre(gen)};
    g.Triangles.push_back({c + TPoint3D{offset(gen), offset(gen), offset(gen)},
                           c + TPoint3D{offset(gen), offset(gen), offset(gen)},
                           c + TPoint3D{offset(gen), offset(gen), offset(gen)}});
  }
  g.NumTriangles = 2000;
  AccelerateBVHGeometry(&g);
  int hits = 0;
  for (int i = 0; i < 1000; ++i) {
    // Half the rays start inside the mesh's bounds, all aim at a point inside them.
    const float range = i % 2 ? 16.0f : 9.0f;
    // Even rays are scaled to [-9,9] and start inside the bounds. Odd rays keep [-16,16].
    const TPoint3D from{start(gen) * range / 16, start(gen) * range / 16, start(gen) * range / 16};
    const TPoint3D target{centre(gen), centre(gen), centre(gen)};
    const TRaycastData ray = Ray(from, (target - from).Normalize());
    TRaycastResult expected, actual;
    const bool expectedHit = BruteForceRaycast(g, ray, expected);
    // Octree and brute force must agree on hit or miss for every ray before their distances are
    // compared.
    ASSERT_EQ(g.Raycast(ray, actual), expectedHit) << "ray " << i;
    if (!expectedHit) continue;
    ++hits;
    EXPECT_TRUE(actual.Hit);
    EXPECT_NEAR(Point3DLength(actual.Point - from), Point3DLength(expected.Point - from), 1e-4) << "ray " << i;
    EXPECT_POINT_NEAR(actual.Point, expected.Point, 1e-4);
  }
  // More than 300 hits make sure the agreement is not carried by misses alone.
  EXPECT_GT(hits, 300);
}

TEST(Geometry, OctreeRayCastEdgeCases) {
  TBVHGeometry g;
  MakeFacingQuads(g);
  AccelerateBVHGeometry(&g);
  struct Case {
    const char* Name;
    TPoint3D Start, Dir;
    bool Hit;
    float Distance;
  };
  // Triangles are one-sided, so a ray arriving from a quad's back passes through it. From z = 9
  // going down, the ray crosses the far quad's back and stops at z = 2, 7 away. From z = 0 going
  // up, it crosses the near quad's back and stops at z = 8.
  const Case cases[] = {
      {"inside, forwards", {0.3f, 0.6f, 5}, {0, 0, 1}, true, 3},
      {"inside, backwards", {0.6f, 0.3f, 5}, {0, 0, -1}, true, 3},
      {"through the back of the far quad", {0.3f, 0.6f, 9}, {0, 0, -1}, true, 7},
      {"through the back of the near quad", {0.3f, 0.6f, 0}, {0, 0, 1}, true, 8},
      {"parallel, between the quads", {-5, 0.6f, 5}, {1, 0, 0}, false, 0},
      {"parallel, in the plane of a quad", {-5, 0.6f, 2}, {1, 0, 0}, false, 0},
      {"beside the mesh", {3, 3, 0}, {0, 0, 1}, false, 0},
      {"away from the mesh", {0.3f, 0.6f, 10}, {0, 0, 1}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRaycastData ray = Ray(c.Start, c.Dir);
    TRaycastResult res, brute;
    // The octree and the brute-force search must both give the expected answer.
    EXPECT_EQ(g.Raycast(ray, res), c.Hit);
    EXPECT_EQ(BruteForceRaycast(g, ray, brute), c.Hit);
    EXPECT_EQ(res.Hit, c.Hit);
    if (c.Hit) {
      EXPECT_NEAR(Point3DLength(res.Point - c.Start), c.Distance, 1e-5);
    }
  }
}
