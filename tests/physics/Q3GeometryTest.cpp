/*
 * Tests the Q3 geometry primitives (axis-aligned and oriented boxes, planes, spheres, segments and
 * triangles) against hand-computed values and, in random cases, against brute-force sampling. Ray,
 * Rotation and Identity build inputs: a ray of length 100, an axis-angle rotation and the identity
 * matrix. SampleTriangle lays a barycentric grid over a triangle. DistanceToBox and LongestEdge
 * support the sampled checks, where LongestEdge / N bounds how far a grid can miss the true
 * answer. Each sampled check asserts a result only where the sampled answer is clear of that
 * slack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Norvale.Physics.Q3.Geometry.h"
#include "Q3TestSupport.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using q3test::PointNear;

namespace {

constexpr float kPi = 3.14159265358979f;

TQ3RaycastData Ray(const TPoint3D& AStart, const TPoint3D& ADir) {
  TQ3RaycastData r;
  // Length 100, counted in Dir lengths, so every ray here reaches far past the shapes tested.
  r.Set(AStart, ADir, 100);
  return r;
}

TQ3Mat3 Rotation(const TPoint3D& AAxis, float AAngle) {
  TQ3Mat3 m;
  // The axis is normalized here, so callers may pass axes such as (1, 1, 0).
  m.Set(VecNormalize(AAxis), AAngle);
  return m;
}

TQ3Mat3 Identity() {
  TQ3Mat3 m;
  MatIdentity(m);
  return m;
}

// Points of the triangle on a barycentric grid of N steps per edge.
std::vector<TPoint3D> SampleTriangle(const TQ3Triangle& T, int N) {
  // j stops at N - i to keep u + v <= 1, so every point lies on the triangle; N steps give (N +
  // 1)(N + 2) / 2 points, e.g. 6 for N = 2.
  std::vector<TPoint3D> r;
  for (int i = 0; i <= N; ++i)
    for (int j = 0; j <= N - i; ++j) {
      const float u = float(i) / N, v = float(j) / N;
      r.push_back(T.A + (T.B - T.A) * u + (T.C - T.A) * v);
    }
  return r;
}

float DistanceToBox(const TPoint3D& P, const TQ3AABB& B) {
  // Clamping each coordinate into the box gives the nearest box point, so the distance is zero for
  // points inside.
  const TPoint3D c = VecMax(B.Min, VecMin(P, B.Max));
  return VecLength(P - c);
}

float LongestEdge(const TQ3Triangle& T) {
  return std::max({VecLength(T.B - T.A), VecLength(T.C - T.B), VecLength(T.A - T.C)});
}

TQ3Triangle RandomTriangle(q3test::TRandom& ARnd, float ASpread) {
  const TPoint3D c = ARnd.Point(-ASpread, ASpread);
  // Each vertex lies within 1 per axis of a random centre within ASpread of the origin.
  return TQ3Triangle::Create(c + ARnd.Point(-1, 1), c + ARnd.Point(-1, 1), c + ARnd.Point(-1, 1));
}

}  // namespace

TEST(Q3Geometry, AABBBasics) {
  // Create takes full sizes 2, 4, 6 centred on the origin; surface area is 2 * (2*4 + 4*6 + 2*6) =
  // 88.
  const TQ3AABB b = TQ3AABB::Create(2, 4, 6);
  EXPECT_EQ(b.Min, VecMake(-1, -2, -3));
  EXPECT_EQ(b.Max, VecMake(1, 2, 3));
  EXPECT_EQ(b.SurfaceArea(), 88);
  EXPECT_EQ(b.GetPosition(), TPoint3D{});
  EXPECT_EQ(b.GetSize(), VecMake(2, 4, 6));
  EXPECT_EQ(b.GetExtent(), VecMake(1, 2, 3));

  // Normalize swaps inverted corners into Min and Max order.
  const TQ3AABB flipped = TQ3AABB::FromMinMax(VecMake(1, 2, 3), TPoint3D{}).Normalize();
  EXPECT_EQ(flipped.Min, TPoint3D{});
  EXPECT_EQ(flipped.Max, VecMake(1, 2, 3));

  // Max is Min plus size: (1, 1, 1) + (2, 3, 4) = (3, 4, 5).
  EXPECT_EQ(TQ3AABB::CreateFromOrigin(VecMake(1, 1, 1), VecMake(2, 3, 4)).Max, VecMake(3, 4, 5));
  EXPECT_EQ(TQ3AABB::FromBoundingBox(TBoundingBox::Create(VecMake(-1, 0, 2), VecMake(1, 5, 3))).Max, VecMake(1, 5, 3));
  // Transform with a vector translates both corners.
  EXPECT_EQ(b.Transform(VecMake(1, 1, 1)).Min, VecMake(0, -1, -2));
  // The union takes per-axis maxima of (1, 2, 3) and (5, 1, 1).
  EXPECT_EQ(b.Combine(TQ3AABB::FromMinMax(VecMake(0, 0, 0), VecMake(5, 1, 1))).Max, VecMake(5, 2, 3));

  EXPECT_TRUE(b.Contains(VecMake(1, 2, 3))) << "closed";
  EXPECT_FALSE(b.Contains(VecMake(1.01f, 0, 0)));
  EXPECT_TRUE(b.Contains(b));
  // Shifted by 0.1, the top face reaches 3.1, outside b.
  EXPECT_FALSE(b.Contains(b.Transform(VecMake(0, 0, 0.1f))));

  // Touching boxes overlap.
  const TQ3AABB right = TQ3AABB::FromMinMax(VecMake(1, -1, -1), VecMake(3, 1, 1));
  EXPECT_TRUE(AABBOverlap(b, right));
  EXPECT_TRUE(AABBOverlap(right, b));
  // A 0.001 gap means no overlap; touching alone is enough for a hit.
  EXPECT_FALSE(AABBOverlap(b, right.Transform(VecMake(0.001f, 0, 0))));

  // A quarter-eighth turn about z: the box around the rotated cube.
  const TQ3AABB cube = TQ3AABB::FromMinMax(VecMake(-1, -1, -1), VecMake(1, 1, 1));
  // At a 45-degree turn the corner (1, 1) lands at (0, sqrt 2), so the x and y extents grow to
  // sqrt 2 while z stays 1.
  const TQ3AABB turned = cube.Transform(Rotation(VecMake(0, 0, 1), kPi / 4));
  EXPECT_TRUE(PointNear(turned.Min, VecMake(-1.4142135f, -1.4142135f, -1), 1e-6f));
  EXPECT_TRUE(PointNear(turned.Max, VecMake(1.4142135f, 1.4142135f, 1), 1e-6f));
  // The rotation acts about the box centre before the translation by 5 along x.
  EXPECT_TRUE(PointNear(cube.Transform(VecMake(5, 0, 0), Rotation(VecMake(0, 0, 1), kPi / 4)).Min,
                        VecMake(5 - 1.4142135f, -1.4142135f, -1), 1e-6f));
}

TEST(Q3Geometry, AABBRaycast) {
  const TQ3AABB cube = TQ3AABB::FromMinMax(VecMake(-1, -1, -1), VecMake(1, 1, 1));
  const struct {
    TPoint3D Start, Dir;
    float T;
  } cases[] = {
      {{-5, 0, 0}, {1, 0, 0}, 4},     // entry
      {{0, 0, 0}, {1, 0, 0}, 1},      // from inside: the exit
      {{-5, 0, 0}, {-1, 0, 0}, -1},   // pointing away
      {{-5, 3, 0}, {1, 0, 0}, -1},    // passing above
      {{0, -5, 0}, {0, 2, 0}, 2},     // Dir in units: t counts Dir lengths
      {{-5, -5, 0}, {1, 1, 0}, 4},    // diagonal
  };
  // Each t counts Dir lengths and -1 means a miss; the diagonal case enters at the corner (-1,
  // -1), four steps of (1, 1) from the start.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(cube.Raycast(Ray(c.Start, c.Dir)), c.T) << c.Start.X << "," << c.Start.Y;
}

TEST(Q3Geometry, OBB) {
  const TQ3Mat3 rot = Rotation(VecMake(1, 1, 0), 0.6f);
  // Size holds half extents (1, 2, 3) along the rotation's axes, centred at Position.
  const TQ3OBB box = TQ3OBB::Create(VecMake(1, 2, 3), VecMake(5, 0, -1), rot);
  const auto corners = box.GetCorners();
  // Half-axis vectors: each rotation column scaled by its half extent.
  const TPoint3D u0 = rot.ex * 1, u1 = rot.ey * 2, u2 = rot.ez * 3;
  EXPECT_TRUE(PointNear(corners[0], box.Position + u0 + u1 + u2, 1e-5f));
  EXPECT_TRUE(PointNear(corners[4], box.Position - u0 - u1 - u2, 1e-5f));
  EXPECT_TRUE(PointNear(corners[6], box.Position - u0 + u1 - u2, 1e-5f));
  // Each corner pulled slightly towards the centre must count as inside.
  for (const TPoint3D& c : corners) EXPECT_TRUE(box.Contains(c + (box.Position - c) * 1e-4f));
  EXPECT_FALSE(box.Contains(box.Position + rot.ez * 3.1f));

  // Every edge joins corners that differ along exactly one axis by the full size.
  for (const TQ3Edge& e : box.GetEdges()) {
    const float len = VecLength(e.Stop - e.Start);
    // Edge lengths are twice the half extents: 2, 4 or 6.
    EXPECT_TRUE(std::abs(len - 2) < 1e-4f || std::abs(len - 4) < 1e-4f || std::abs(len - 6) < 1e-4f) << len;
  }
  // Face planes point outwards: the centre is behind every one, in the order -z, +z, -x, +x, -y, +y.
  const auto planes = box.GetPlanes();
  const TPoint3D outward[6] = {-rot.ez, rot.ez, -rot.ex, rot.ex, -rot.ey, rot.ey};
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(PointNear(planes[i].Normal, outward[i], 1e-5f)) << "plane " << i;
    // The centre lies behind a plane when its dot with the normal is less than the plane distance.
    EXPECT_LT(VecDot(planes[i].Normal, box.Position), planes[i].Distance);
  }
  const TQ3AABB bounds = box.GetAABB();
  for (const TPoint3D& c : corners) EXPECT_TRUE(bounds.Contains(c));

  // Closest point: inside stays, outside clamps to the surface.
  EXPECT_EQ(box.ClosestPoint(box.Position), box.Position);
  // A point 10 along ey clamps to the face at half extent 2.
  EXPECT_TRUE(PointNear(box.ClosestPoint(box.Position + rot.ey * 10), box.Position + rot.ey * 2, 1e-5f));

  auto mesh = box.ToMeshData();
  ASSERT_EQ(mesh->VertexBuffer()->Length(), 8);
  // Index 7 equal to 7 suggests the index buffer simply lists the eight corners in order.
  ASSERT_EQ(mesh->IndexBuffer()->Length(), 8);
  EXPECT_EQ(mesh->VertexBuffer()->Vertices(5), corners[5]);
  EXPECT_EQ(mesh->IndexBuffer()->Indices(7), 7);

  // Only axis indexes 0 .. 2 exist.
  EXPECT_THROW(box.GetAxis(3), rtl::EAssertionFailed);
  // Create from full sizes stores half sizes.
  EXPECT_EQ(TQ3OBB::Create(2, 4, 6).Size, VecMake(1, 2, 3));
}

TEST(Q3Geometry, OBBRaycastMatchesAxisAlignedBox) {
  const TQ3OBB unit = TQ3OBB::Create(VecMake(1, 1, 1), TPoint3D{}, Identity());
  const TQ3AABB cube = TQ3AABB::FromMinMax(VecMake(-1, -1, -1), VecMake(1, 1, 1));
  TQ3RaycastResult result;
  // From x = -5 the face at x = -1 is 4 units away, and the result records the entry point and
  // that face's outward normal.
  EXPECT_FLOAT_EQ(unit.Raycast(Ray(VecMake(-5, 0, 0), VecMake(1, 0, 0)), &result), 4);
  EXPECT_TRUE(result.Hit);
  EXPECT_EQ(result.Point, VecMake(-1, 0, 0));
  EXPECT_EQ(result.Normal, VecMake(-1, 0, 0));
  EXPECT_FLOAT_EQ(unit.Raycast(Ray(VecMake(-5, 3, 0), VecMake(1, 0, 0)), &result), -1);
  EXPECT_FALSE(result.Hit) << "zeroed on a miss";

  // A turned box hit along its own axis, and random rays against an axis-aligned one.
  const TQ3Mat3 rot = Rotation(VecMake(0, 0, 1), kPi / 4);
  const TQ3OBB turned = TQ3OBB::Create(VecMake(1, 1, 1), TPoint3D{}, rot);
  // Starting 5 back along ex, the ray meets the face at 1 from the centre after 4 units.
  EXPECT_NEAR(turned.Raycast(Ray(rot.ex * -5, rot.ex)), 4, 1e-5f);
  q3test::TRandom rnd(3);
  for (int i = 0; i < 300; ++i) {
    const TQ3RaycastData ray = Ray(rnd.Point(-4, 4), rnd.UnitVector());
    // Both shapes return -1 on a miss, so misses must agree as well as hit distances.
    EXPECT_NEAR(unit.Raycast(ray), cube.Raycast(ray), 1e-4f) << "case " << i;
  }
}

TEST(Q3Geometry, PlaneAndSphere) {
  // Normal z with distance 2 is the plane z = 2.
  const TQ3Plane floor = TQ3Plane::Create(TQ3PlaneVec{VecMake(0, 0, 1), 2});
  EXPECT_EQ(floor.ClosestPoint(VecMake(3, 4, 7)), VecMake(3, 4, 2));
  EXPECT_EQ(floor.GetDistanceToPoint(VecMake(3, 4, 7)), 5);
  EXPECT_EQ(floor.CenterPoint(), VecMake(0, 0, 2));
  EXPECT_TRUE(floor.Contains(VecMake(0, 0, 2)));
  // Contains accepts points on or behind the plane, so z = -9 counts and z = 2.01 does not.
  EXPECT_TRUE(floor.Contains(VecMake(0, 0, -9)));
  EXPECT_FALSE(floor.Contains(VecMake(0, 0, 2.01f)));

  // Only rays against the front face count.
  EXPECT_FLOAT_EQ(floor.Raycast(Ray(VecMake(0, 0, 10), VecMake(0, 0, -2))), 4);
  EXPECT_EQ(floor.Raycast(Ray(VecMake(0, 0, 10), VecMake(0, 0, 1))), -1);
  // Approaching from behind hits the back face, which does not count.
  EXPECT_EQ(floor.Raycast(Ray(VecMake(0, 0, -10), VecMake(0, 0, 1))), -1);
  EXPECT_EQ(floor.Raycast(Ray(VecMake(0, 0, 1), VecMake(0, 0, -1))), -1) << "behind the start";
  TQ3RaycastResult hit;
  // The overload with a result reports success and fills the point and normal.
  EXPECT_TRUE(floor.Raycast(Ray(VecMake(1, 1, 10), VecMake(0, 0, -1)), &hit));
  EXPECT_EQ(hit.Point, VecMake(1, 1, 2));
  EXPECT_EQ(hit.Normal, VecMake(0, 0, 1));

  float len;
  // Opposite normals give parallel planes, which do not meet.
  EXPECT_FALSE(floor.IntersectsWith(TQ3Plane::Create(TQ3PlaneVec{VecMake(0, 0, -1), 5}), len));
  EXPECT_TRUE(floor.IntersectsWith(TQ3Plane::Create(TQ3PlaneVec{VecMake(1, 0, 0), 5}), len));
  EXPECT_EQ(len, 1);
  // A half-1 box at z = 2.9 reaches down to 1.9, across z = 2; at 3.1 its bottom stays at 2.1.
  EXPECT_TRUE(floor.IntersectsWith(TQ3OBB::Create(VecMake(1, 1, 1), VecMake(0, 0, 2.9f), Identity())));
  EXPECT_FALSE(floor.IntersectsWith(TQ3OBB::Create(VecMake(1, 1, 1), VecMake(0, 0, 3.1f), Identity())));

  const TQ3Sphere ball = TQ3Sphere::Create(VecMake(0, 0, 3), 1.5f);
  // Closest point: the centre (0, 0, 3) plus radius 1.5 towards (0, 10, 3).
  EXPECT_EQ(ball.ClosestPoint(VecMake(0, 10, 3)), VecMake(0, 1.5f, 3));
  EXPECT_TRUE(ball.Contains(VecMake(0, 1, 3)));
  // A point exactly on the surface is not contained.
  EXPECT_FALSE(ball.Contains(VecMake(0, 1.5f, 3)));
  TPoint3D c;
  // The sphere reaches down to z = 1.5, across the plane; the contact is the centre projected onto
  // it.
  EXPECT_TRUE(ball.Intersects(floor, c));
  EXPECT_EQ(c, VecMake(0, 0, 2));
  // Centre 4 minus radius 1.5 leaves the sphere 0.5 above the plane.
  EXPECT_FALSE(TQ3Sphere::Create(VecMake(0, 0, 4), 1.5f).Intersects(floor, c));
  // The box top is z = 2, within 1.5 of the centre, and the contact is the box point nearest the
  // centre.
  EXPECT_TRUE(ball.Intersects(TQ3OBB::Create(VecMake(1, 1, 1), VecMake(0, 0, 1), Identity()), c));
  EXPECT_EQ(c, VecMake(0, 0, 2));
}

TEST(Q3Geometry, Segments) {
  const TQ3Line a = TQ3Line::Create(VecMake(0, 0, 0), VecMake(1, 0, 0));
  // Parallel unit segments one apart, and crossing skew segments.
  EXPECT_FLOAT_EQ(a.GetSegmentDistance(TQ3Line::Create(VecMake(0, 1, 0), VecMake(1, 1, 0))), 1);
  // The segments cross at x = 0.5 in projection but sit 2 apart in z.
  EXPECT_FLOAT_EQ(a.GetSegmentDistance(TQ3Line::Create(VecMake(0.5f, -1, 2), VecMake(0.5f, 1, 2))), 2);
  // Collinear with a gap from x = 1 to 3.
  EXPECT_FLOAT_EQ(a.GetSegmentDistance(TQ3Line::Create(VecMake(3, 0, 0), VecMake(4, 0, 0))), 2) << "collinear";
  // As infinite lines, only the z offset of 2 separates them, even though the segments are far
  // apart in x.
  EXPECT_FLOAT_EQ(a.GetDistance(TQ3Line::Create(VecMake(5, -1, 2), VecMake(5, 1, 2))), 2) << "infinite lines";
  // Points before the start clamp to the start.
  EXPECT_EQ(a.ClosestPoint(VecMake(-3, 2, 0)), VecMake(0, 0, 0));
  EXPECT_EQ(a.ClosestPoint(VecMake(0.25f, 2, 0)), VecMake(0.25f, 0, 0));
  EXPECT_TRUE(a.Contains(VecMake(0.5f, 0, 0)));
  EXPECT_FALSE(a.Contains(VecMake(1.5f, 0, 0)));
  // A radius equal to the distance touches and counts; 1.1 away does not.
  EXPECT_TRUE(a.SphereLinetest(VecMake(0.5f, 1, 0), 1));
  EXPECT_FALSE(a.SphereLinetest(VecMake(0.5f, 1.1f, 0), 1));
  EXPECT_EQ(a.GetDirection(true), VecMake(-1, 0, 0));
  EXPECT_EQ(TQ3Line::Create(TQ3Edge{VecMake(1, 2, 3), VecMake(4, 5, 6)}).Points(1), VecMake(4, 5, 6));
  // Only indexes 0 (start) and 1 (stop) exist.
  EXPECT_THROW(a.Points(2), rtl::ERangeError);

  // Shape tests limited to the segment's length.
  const TQ3AABB box = TQ3AABB::FromMinMax(VecMake(2, -1, -1), VecMake(3, 1, 1));
  // The unit segment stops at x = 1, short of the box starting at x = 2.
  EXPECT_FALSE(a.AABBLinetest(box));
  EXPECT_TRUE(TQ3Line::Create(TPoint3D{}, VecMake(2.5f, 0, 0)).AABBLinetest(box));
  // The OBB with half size 0.5 at x = 2.5 spans 2 .. 3, reached by the segment ending at 2.5.
  EXPECT_TRUE(TQ3Line::Create(TPoint3D{}, VecMake(2.5f, 0, 0))
                  .OBBLinetest(TQ3OBB::Create(VecMake(0.5f, 1, 1), VecMake(2.5f, 0, 0), Identity())));

  // The vector between the closest points agrees with dense sampling of both segments.
  q3test::TRandom rnd(5);
  for (int i = 0; i < 200; ++i) {
    const TQ3Line s1 = TQ3Line::Create(rnd.Point(-2, 2), rnd.Point(-2, 2));
    const TQ3Line s2 = TQ3Line::Create(rnd.Point(-2, 2), rnd.Point(-2, 2));
    float best = 1e30f;
    constexpr int kSteps = 200;
    // 201 by 201 samples per pair: the sampled best can exceed the true minimum by at most about
    // one sample step.
    for (int u = 0; u <= kSteps; ++u)
      for (int v = 0; v <= kSteps; ++v) {
        const TPoint3D p = s1.Start + (s1.Stop - s1.Start) * (float(u) / kSteps);
        const TPoint3D q = s2.Start + (s2.Stop - s2.Start) * (float(v) / kSteps);
        best = std::min(best, VecLength(p - q));
      }
    const float d = s1.GetSegmentDistance(s2);
    const float step = (s1.Length() + s2.Length()) / kSteps;
    ASSERT_LE(d, best + 1e-4f) << "case " << i;
    // The exact distance must not beat the sampled one by more than the step (s1.Length() +
    // s2.Length()) / kSteps, nor exceed it by more than 1e-4.
    ASSERT_GE(d, best - step) << "case " << i;
  }
}

TEST(Q3Geometry, TriangleBasics) {
  const TQ3Triangle t = TQ3Triangle::Create(VecMake(0, 0, 0), VecMake(1, 0, 0), VecMake(0, 1, 0));
  // (B - A) x (C - A) = x x y = z.
  EXPECT_EQ(t.Normal(), VecMake(0, 0, 1));
  EXPECT_EQ(t.ToPlane().Distance, 0);
  EXPECT_TRUE(t.Contains(VecMake(0.2f, 0.2f, 0)));
  // 0.8 + 0.8 > 1 puts the point outside the hypotenuse.
  EXPECT_FALSE(t.Contains(VecMake(0.8f, 0.8f, 0)));
  // From (2, 2) the nearest point is the middle of the hypotenuse x + y = 1.
  EXPECT_EQ(t.ClosestPoint(VecMake(2, 2, 0)), VecMake(0.5f, 0.5f, 0));
  EXPECT_EQ(t.ClosestPoint2(VecMake(2, 2, 0)), VecMake(0.5f, 0.5f, 0));
  // Above the face, ClosestPoint2 drops straight onto the plane.
  EXPECT_EQ(t.ClosestPoint2(VecMake(0.2f, 0.3f, 5)), VecMake(0.2f, 0.3f, 0));
  EXPECT_EQ(t.ToAABB().Max, VecMake(1, 1, 0));
  EXPECT_TRUE(PointNear(t.Center(), VecMake(1.0f / 3, 1.0f / 3, 0), 1e-7f));
  EXPECT_EQ(t.GetLine(1, false).Start, VecMake(1, 0, 0));
  EXPECT_EQ(t.GetLine(2, true).Start, VecMake(0, 0, 0));
  EXPECT_EQ(t.GetLine(3, false).Start, TPoint3D{});
  // Weights (0.5, 0.25, 0.25) sum to 1: A takes 1 - 0.25 - 0.25.
  EXPECT_TRUE(PointNear(t.Barycentric(VecMake(0.25f, 0.25f, 0)), VecMake(0.5f, 0.25f, 0.25f), 1e-6f));
  TQ3Triangle v = t;
  // Values indexes coordinates in a flat run, A.X A.Y A.Z B.X B.Y B.Z ..., so 4 is B.Y.
  v.Values(4) = 7;
  EXPECT_EQ(v.B.Y, 7);
  EXPECT_EQ(v.Points(2), t.C);
  // Only indexes 0 .. 8 exist.
  EXPECT_THROW(v.Values(9), rtl::ERangeError);

  // A quarter turn about z takes B = (1, 0, 0) to (0, 1, 0), then the translation lifts it to z =
  // 5.
  const TQ3Triangle moved = t.Transform(VecMake(0, 0, 5), Rotation(VecMake(0, 0, 1), kPi / 2));
  EXPECT_TRUE(PointNear(moved.B, VecMake(0, 1, 5), 1e-6f));
  // The translation matrix moves C = (0, 1, 0) to (1, 3, 3).
  EXPECT_EQ(t.Transform(TMatrix3D::CreateTranslation(VecMake(1, 2, 3))).C, VecMake(1, 3, 3));

  // Rays: down the z axis hits the front face, up it misses; outside the edges misses.
  TQ3RaycastResult hit;
  // From z = 4 moving down one unit per step, the face is reached at t = 4.
  EXPECT_FLOAT_EQ(t.Raycast(Ray(VecMake(0.2f, 0.2f, 4), VecMake(0, 0, -1))), 4);
  EXPECT_TRUE(t.Raycast(Ray(VecMake(0.2f, 0.2f, 4), VecMake(0, 0, -1)), &hit));
  EXPECT_EQ(hit.Point, VecMake(0.2f, 0.2f, 0));
  EXPECT_EQ(hit.Normal, VecMake(0, 0, 1));
  // From below the ray meets the back face, which gives a negative result.
  EXPECT_LT(t.Raycast(Ray(VecMake(0.2f, 0.2f, -4), VecMake(0, 0, 1))), 0);
  EXPECT_EQ(t.Raycast(Ray(VecMake(0.8f, 0.8f, 4), VecMake(0, 0, -1))), -1);
  EXPECT_FALSE(t.Raycast(Ray(VecMake(0.8f, 0.8f, 4), VecMake(0, 0, -1)), &hit));
  EXPECT_FALSE(hit.Hit) << "a plane hit outside the triangle leaves no hit behind";
  TPoint3D point, normal;
  float dist;
  // This overload reports a hit at distance 4, beyond the segment's stop at z = 3, while the plain
  // overload below rejects the same short segment.
  EXPECT_TRUE(TQ3Line::Create(VecMake(0.2f, 0.2f, 4), VecMake(0.2f, 0.2f, 3)).TriangleLinetest(t, point, normal, dist));
  EXPECT_FLOAT_EQ(dist, 4);
  EXPECT_FALSE(TQ3Line::Create(VecMake(0.2f, 0.2f, 4), VecMake(0.2f, 0.2f, 3)).TriangleLinetest(t));
  // Extended to z = -3, the segment crosses the face.
  EXPECT_TRUE(TQ3Line::Create(VecMake(0.2f, 0.2f, 4), VecMake(0.2f, 0.2f, -3)).TriangleLinetest(t));
}

TEST(Q3Geometry, ClosestPointsAgreeWithSampling) {
  q3test::TRandom rnd(17);
  for (int i = 0; i < 200; ++i) {
    // A spread of 0.5 keeps the triangles near the origin, so points from -3 .. 3 fall in every
    // Voronoi region.
    const TQ3Triangle t = RandomTriangle(rnd, 0.5f);
    const TPoint3D p = rnd.Point(-3, 3);
    constexpr int kSteps = 100;
    const std::vector<TPoint3D> samples = SampleTriangle(t, kSteps);
    float best = 1e30f;
    for (const TPoint3D& s : samples) best = std::min(best, VecLengthSq(p - s));
    // The minimum is taken over squared lengths and rooted once.
    best = std::sqrt(best);
    const float slack = LongestEdge(t) / kSteps;
    const TPoint3D byRegion = t.ClosestPoint2(p);
    // Both closest-point routines must meet the same bounds.
    const std::vector<TPoint3D> answers{byRegion, t.ClosestPoint(p)};
    for (const TPoint3D& cp : answers) {
      const float d = VecLength(p - cp);
      ASSERT_LE(d, best + 1e-4f) << "case " << i;
      ASSERT_GE(d, best - slack) << "case " << i;
      // And the point lies on the triangle.
      float onTriangle = 1e30f;
      for (const TPoint3D& s : samples) onTriangle = std::min(onTriangle, VecLengthSq(cp - s));
      onTriangle = std::sqrt(onTriangle);
      // The answer must lie within sampling slack of some sample, i.e. on the triangle.
      ASSERT_LE(onTriangle, slack + 1e-4f) << "case " << i;
    }
  }
}

TEST(Q3Geometry, TriangleBoxAgreesWithSampling) {
  q3test::TRandom rnd(23);
  int hits = 0, misses = 0;
  for (int i = 0; i < 600; ++i) {
    const TQ3Triangle t = RandomTriangle(rnd, 1.2f);
    const TPoint3D c = rnd.Point(-0.5f, 0.5f);
    const TPoint3D h = rnd.Point(0.1f, 0.6f);
    const TQ3AABB box = TQ3AABB::FromMinMax(c - h, c + h);
    constexpr int kSteps = 80;
    float nearest = 1e30f;
    for (const TPoint3D& s : SampleTriangle(t, kSteps)) nearest = std::min(nearest, DistanceToBox(s, box));
    const bool sat = t.IntersectsWith(box);
    // The same box as an OBB, also turned with its triangle.
    const TQ3OBB obb = TQ3OBB::Create(h, c, Identity());
    ASSERT_EQ(t.IntersectsWith(obb), sat) << "case " << i;
    const TQ3Mat3 rot = Rotation(rnd.UnitVector(), rnd.Uniform(-3, 3));
    // Rotating the triangle about the origin and the box centre by the same rot leaves their
    // relation unchanged, so the result must still match.
    const TQ3OBB turned = TQ3OBB::Create(h, rot * c, rot);
    ASSERT_EQ(t.Transform(TPoint3D{}, rot).IntersectsWith(turned), sat) << "case " << i;
    // A sample inside the box proves they intersect.
    if (nearest == 0) {
      ASSERT_TRUE(sat) << "case " << i;
      ++hits;
    } else if (nearest > LongestEdge(t) / kSteps) {
      ASSERT_FALSE(sat) << "case " << i;
      ++misses;
    }
  }
  // Both outcomes must occur often enough for the agreement to mean something.
  EXPECT_GT(hits, 50);
  EXPECT_GT(misses, 50);
}

TEST(Q3Geometry, TriangleTriangleAndSphere) {
  const TQ3Triangle t = TQ3Triangle::Create(VecMake(0, 0, 0), VecMake(2, 0, 0), VecMake(0, 2, 0));
  // piercing crosses z = 0 near (0.5, 0.5), inside t; above never goes below z = 0.5.
  const TQ3Triangle piercing = TQ3Triangle::Create(VecMake(0.5f, 0.5f, -1), VecMake(0.5f, 0.5f, 1), VecMake(0.6f, 0.7f, 1));
  const TQ3Triangle above = TQ3Triangle::Create(VecMake(0.5f, 0.5f, 0.5f), VecMake(0.5f, 0.5f, 1), VecMake(0.6f, 0.7f, 1));
  EXPECT_TRUE(t.IntersectsWith(piercing));
  EXPECT_TRUE(t.IntersectsWithRobust(piercing));
  EXPECT_FALSE(t.IntersectsWith(above));
  EXPECT_FALSE(t.IntersectsWithRobust(above));
  // Coplanar overlapping triangles: the robust variant still finds an axis for parallel
  // edges; the plain one only the normals.
  const TQ3Triangle beside = TQ3Triangle::Create(VecMake(3, 0, 0), VecMake(5, 0, 0), VecMake(3, 2, 0));
  EXPECT_FALSE(t.IntersectsWithRobust(beside));
  EXPECT_TRUE(t.IntersectsWithRobust(TQ3Triangle::Create(VecMake(0.5f, 0.5f, 0), VecMake(3, 0.5f, 0), VecMake(0.5f, 3, 0))));

  // Crossing the x and y edges gives the z axis.
  EXPECT_EQ(TQ3Triangle::SatCrossEdge(VecMake(0, 0, 0), VecMake(1, 0, 0), VecMake(0, 0, 0), VecMake(0, 1, 0)),
            VecMake(0, 0, 1));
  EXPECT_EQ(TQ3Triangle::SatCrossEdge(VecMake(0, 0, 0), VecMake(1, 0, 0), VecMake(0, 0, 0), VecMake(1, 0, 0)),
            TPoint3D{}) << "collinear edges give no axis";
  // For parallel edges an axis perpendicular to them within their plane is returned.
  EXPECT_EQ(TQ3Triangle::SatCrossEdge(VecMake(0, 0, 0), VecMake(1, 0, 0), VecMake(0, 1, 0), VecMake(1, 1, 0)),
            VecMake(0, -1, 0)) << "parallel edges: the in-plane perpendicular";

  const struct {
    TPoint3D Centre;
    float Radius;
    bool Hit;
  } spheres[] = {
      {{0.5f, 0.5f, 0.9f}, 1, true},    // over the face
      {{0.5f, 0.5f, 1.1f}, 1, false},   // too high
      {{-0.5f, -0.5f, 0}, 1, true},     // near the corner A
      {{-0.8f, -0.8f, 0}, 1, false},    // beyond it
      {{1.5f, 1.5f, 0}, 0.8f, true},    // near the hypotenuse
      {{1.5f, 1.5f, 0}, 0.6f, false},
  };
  // Expected results follow from distances to the triangle: 0.9 and 1.1 above the face, sqrt 0.5 ~
  // 0.71 and ~1.13 from corner A, and |1.5 + 1.5 - 2| / sqrt 2 ~ 0.71 from the hypotenuse.
  for (const auto& s : spheres)
    EXPECT_EQ(t.IntersectsWith(TQ3Sphere::Create(s.Centre, s.Radius)), s.Hit) << s.Centre.X << " r " << s.Radius;
}

TEST(Q3Geometry, BoxAndEdgeQueries) {
  const TQ3Triangle t = TQ3Triangle::Create(VecMake(-2, -2, 0), VecMake(2, -2, 0), VecMake(-2, 2, 0));
  std::vector<TQ3RaycastResult> results;
  // A box resting half through the triangle: its lowest corner is deepest.
  const TQ3OBB box = TQ3OBB::Create(VecMake(0.5f, 0.5f, 0.5f), VecMake(-1, -1, 0.3f), Identity());
  ASSERT_TRUE(t.Raycast(box, results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Hit);
  EXPECT_FLOAT_EQ(results[0].T, 0.2f);
  EXPECT_EQ(results[0].Normal, VecMake(0, 0, 1));
  EXPECT_TRUE(PointNear(results[0].Point, VecMake(-0.5f, -0.5f, 0), 1e-6f));
  // At z = 0.6 the bottom is 0.1 above the face: no hit, yet one result entry is still written
  // with Hit false.
  EXPECT_FALSE(t.Raycast(TQ3OBB::Create(VecMake(0.5f, 0.5f, 0.5f), VecMake(-1, -1, 0.6f), Identity()), results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Hit);

  // Edge query: two edges of a standing triangle pierce the front face.
  const TQ3Triangle standing = TQ3Triangle::Create(VecMake(-1, -1, 1), VecMake(0, 0, -1), VecMake(-1, 0.5f, 1));
  ASSERT_TRUE(t.Raycast(standing, results));
  ASSERT_EQ(results.size(), 2u);
  for (const TQ3RaycastResult& r : results) {
    EXPECT_TRUE(r.Hit);
    EXPECT_NEAR(r.Point.Z, 0, 1e-6f);
    EXPECT_EQ(r.Normal, VecMake(0, 0, 1));
  }
  EXPECT_TRUE(PointNear(results[0].Point, VecMake(-0.5f, -0.5f, 0), 1e-6f));
  EXPECT_TRUE(PointNear(results[1].Point, VecMake(-0.5f, 0.25f, 0), 1e-6f));
  // A triangle wholly above the face crosses nothing and leaves results empty.
  EXPECT_FALSE(t.Raycast(TQ3Triangle::Create(VecMake(0, 0, 1), VecMake(1, 0, 1), VecMake(0, 1, 2)), results));
  EXPECT_TRUE(results.empty());
}

TEST(Q3Geometry, SmallHelpers) {
  EXPECT_TRUE(NearlyEqual(0, 1e-9f));
  EXPECT_FALSE(NearlyEqual(0, 1e-7f));
  // For large values the tolerance scales with magnitude, so a difference of 1 at 1e9 counts as
  // equal.
  EXPECT_TRUE(NearlyEqual(1e9f, 1e9f + 1)) << "relative above 1";
  EXPECT_EQ(Clamp01(2), 1);
  EXPECT_EQ(Clamp01(-2), 0);
  // Projection onto (2, 0, 0) keeps only the x part; the length of the target does not matter.
  EXPECT_EQ(ProjectVector(VecMake(3, 4, 0), VecMake(2, 0, 0)), VecMake(3, 0, 0));
  // (5, 1, 0) lies past the end, so the closest point clamps to (2, 0, 0).
  EXPECT_EQ(SegmentClosestPoint01(VecMake(0, 0, 0), VecMake(2, 0, 0), VecMake(5, 1, 0)), VecMake(2, 0, 0));
  // Axis-aligned normals and a general one must each yield an orthonormal pair perpendicular to n.
  for (const TPoint3D& n : {VecMake(0, 0, 1), VecMake(1, 0, 0), VecNormalize(VecMake(1, -2, 3))}) {
    TPoint3D t1, t2;
    TangentBasis(n, t1, t2);
    EXPECT_NEAR(VecLength(t1), 1, 1e-6f);
    EXPECT_NEAR(VecLength(t2), 1, 1e-6f);
    EXPECT_NEAR(VecDot(t1, n), 0, 1e-6f);
    EXPECT_NEAR(VecDot(t2, n), 0, 1e-6f);
    EXPECT_NEAR(VecDot(t1, t2), 0, 1e-6f);
  }
  const TQ3OBB a = TQ3OBB::Create(VecMake(1, 1, 1), TPoint3D{}, Identity());
  EXPECT_TRUE(OBBOverlap(a, TQ3OBB::Create(VecMake(1, 1, 1), VecMake(1.9f, 0, 0), Rotation(VecMake(0, 0, 1), 0.3f))));
  // The 45-degree box at (2.5, 2.5) reaches only sqrt 2 towards the origin along the diagonal,
  // stopping about 2.12 along it, beyond the cube's sqrt 2.
  EXPECT_FALSE(OBBOverlap(a, TQ3OBB::Create(VecMake(1, 1, 1), VecMake(2.5f, 2.5f, 0), Rotation(VecMake(0, 0, 1), kPi / 4))));
  TQ3RaycastData ray;
  ray.Set(VecMake(1, 1, 1), VecMake(0, 2, 0), 3);
  ray.Toi = 1.5f;
  // Impact = start + Dir * Toi = (1, 1, 1) + (0, 2, 0) * 1.5 = (1, 4, 1).
  EXPECT_EQ(ray.GetImpactPoint(), VecMake(1, 4, 1));
}
