// Norvale.Context.Frustum: set-up from angles and from matrices, and the culling queries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MathTestSupport.h"
#include "Norvale.Context.Frustum.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using mathtest::Rad;

namespace {

// Camera at the origin looking along +z; the world's up is (0, -1, 0), so right is
// dir x up = (1, 0, 0) and the camera's up right x dir = (0, -1, 0).
TNorvaleFrustum ExampleFrustum() {
  return TNorvaleFrustum::Create(45, 1.5f, 1, 10, {0, 0, 0}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0});
}

constexpr int kTop = 0, kBottom = 1, kLeft = 2, kRight = 3, kNear = 4, kFar = 5;

}  // namespace

TEST(Frustum, GeometricSetUp) {
  const TNorvaleFrustum f = ExampleFrustum();
  const float t = std::tan(Rad(22.5));
  EXPECT_NEAR(f.FNearH, 2 * t, 1e-6);
  EXPECT_NEAR(f.FNearW, 3 * t, 1e-6);
  EXPECT_NEAR(f.FFarH, 20 * t, 1e-5);
  EXPECT_NEAR(f.FFarW, 30 * t, 1e-5);
  // Corners: "top" along the up vector (0, -1, 0), "right" along (1, 0, 0).
  EXPECT_POINT_NEAR(f.FCorners[4], TPoint3D({-1.5f * t, -t, 1}), 1e-6);      // near top left
  EXPECT_POINT_NEAR(f.FCorners[7], TPoint3D({1.5f * t, t, 1}), 1e-6);        // near bottom right
  EXPECT_POINT_NEAR(f.FCorners[1], TPoint3D({15 * t, -10 * t, 10}), 1e-5);   // far top right
  EXPECT_POINT_NEAR(f.FCorners[2], TPoint3D({-15 * t, 10 * t, 10}), 1e-5);   // far bottom left
  EXPECT_VECTOR_NEAR(f.FPlanes[kNear], TVector3D({0, 0, 1, -1}), 1e-6);
  EXPECT_VECTOR_NEAR(f.FPlanes[kFar], TVector3D({0, 0, -1, 10}), 1e-6);
  // All normals point inwards and are unit length.
  for (const TVector3D& p : f.FPlanes) {
    EXPECT_NEAR(std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z), 1, 1e-6);
    EXPECT_GT(p.X * 0 + p.Y * 0 + p.Z * 5 + p.W, 0);
  }
  const TBoundingBox box = f.ToBoundingBox();
  EXPECT_NEAR(box.Left, -15 * t, 1e-5);
  EXPECT_NEAR(box.Top, -10 * t, 1e-5);
  EXPECT_FLOAT_EQ(box.Near, 1);
  EXPECT_NEAR(box.Right, 15 * t, 1e-5);
  EXPECT_NEAR(box.Bottom, 10 * t, 1e-5);
  EXPECT_FLOAT_EQ(box.Far, 10);
}

TEST(Frustum, PointTests) {
  const TNorvaleFrustum f = ExampleFrustum();
  struct Case {
    const char* Name;
    TPoint3D Point;
    int Plane;  // -1: inside
  };
  const Case cases[] = {
      {"centre", {0, 0, 5}, -1},         {"before the near plane", {0, 0, 0.5f}, kNear},
      {"beyond the far plane", {0, 0, 11}, kFar}, {"right", {100, 0, 5}, kRight},
      {"left", {-100, 0, 5}, kLeft},     {"above (towards -y)", {0, -100, 5}, kTop},
      {"below", {0, 100, 5}, kBottom},   {"on the near plane", {0, 0, 1}, kNear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVector3D plane{9, 9, 9, 9};
    EXPECT_EQ(f.IsPointInFrustum(c.Point), c.Plane < 0);
    EXPECT_EQ(f.IsPointInFrustum(c.Point, plane), c.Plane < 0);
    EXPECT_EQ(plane, c.Plane < 0 ? TVector3D() : f.FPlanes[c.Plane]);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(f.IsPointInFrustum({nan, 0, 5}));  // a NaN distance rejects nothing
}

TEST(Frustum, BoxTests) {
  const TNorvaleFrustum f = ExampleFrustum();
  struct Case {
    const char* Name;
    TBoundingBox Box;
    bool Visible;
  };
  const Case cases[] = {
      {"inside", {-0.5f, -0.5f, 4, 0.5f, 0.5f, 5}, true},
      {"around the whole frustum", {-100, -100, -100, 100, 100, 100}, true},
      {"straddling the near plane", {-0.1f, -0.1f, 0, 0.1f, 0.1f, 2}, true},
      {"far to the right", {100, -0.5f, 5, 101, 0.5f, 6}, false},
      {"beyond the far plane", {-0.5f, -0.5f, 11, 0.5f, 0.5f, 12}, false},
      {"behind the camera", {-0.1f, -0.1f, -5, 0.1f, 0.1f, -2}, false},
      // Straddles the left plane while lying wholly beyond the far plane: the straddled
      // plane comes first, so the box is kept.
      {"straddling left, beyond far", {-20, -1, 20, 0, 1, 21}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(f.IsAABBInFrustum(c.Box), c.Visible);
  }
}

TEST(Frustum, SphereAndCubeTests) {
  const TNorvaleFrustum f = ExampleFrustum();
  // The near plane is z = 1: a centre at z = 0.5 lies at distance -0.5 from it.
  EXPECT_FALSE(f.IsSphereInFrustum({0, 0, 0.5f}, 0.5f));
  EXPECT_TRUE(f.IsSphereInFrustum({0, 0, 0.5f}, 0.51f));
  EXPECT_TRUE(f.IsSphereInFrustum({0, 0, 5}, 0.1f));
  EXPECT_FALSE(f.IsSphereInFrustum({0, 0, 12}, 1.9f));
  EXPECT_FALSE(f.IsCubeInFrustum({0, 0, 0.5f}, 0.4f));
  EXPECT_TRUE(f.IsCubeInFrustum({0, 0, 0.5f}, 0.6f));
  EXPECT_TRUE(f.IsCubeInFrustum({0, 0, 5}, 0.1f));
  EXPECT_FALSE(f.IsCubeInFrustum({100, 0, 5}, 1));
}

TEST(Frustum, FromProjectionMatrix) {
  const TMatrix3D proj = TMatrix3D::CreatePerspectiveFovRH(Rad(60), 1.5f, 0.1f, 1000);
  const TNorvaleFrustum f = TNorvaleFrustum::Create(proj, {0, 0, 0}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0});
  EXPECT_NEAR(f.FFOV, 60, 1e-4);
  EXPECT_NEAR(f.FRatio, 1.5, 1e-6);
  EXPECT_NEAR(f.FNearD, 0.1, 1e-6);
  EXPECT_NEAR(f.FFarD, 1000, 0.5);
  EXPECT_NEAR(f.FNearH, 2 * std::tan(Rad(30)) * 0.1, 1e-6);

  // The viewport's constructor: axes from the view matrix, position as given.
  const TMatrix3D view = TMatrix3D::CreateLookAtRH({0, 0, -5}, {0, 0, 0}, {0, -1, 0});
  const TNorvaleFrustum v = TNorvaleFrustum::Create(proj, view, {0, 0, -5});
  EXPECT_POINT_NEAR(v.FPos, TPoint3D({0, 0, -5}), 0);
  EXPECT_POINT_NEAR(v.FDir, TPoint3D({0, 0, 1}), 1e-6);
  EXPECT_POINT_NEAR(v.FUp, TPoint3D({0, -1, 0}), 1e-6);
  EXPECT_POINT_NEAR(v.FRight, TPoint3D({1, 0, 0}), 1e-6);
  EXPECT_TRUE(v.IsPointInFrustum({0, 0, 0}));
  EXPECT_FALSE(v.IsPointInFrustum({0, 0, -6}));
  // A point that is on the right of the image is on the right side of the frustum.
  EXPECT_FALSE(v.IsPointInFrustum({10, 0, 0}));
  EXPECT_TRUE(v.IsPointInFrustum({2, 0, 0}));

  TNorvaleFrustum fromView;
  fromView.Calculate(proj, view);
  EXPECT_POINT_NEAR(fromView.FPos, TPoint3D({0, 0, -5}), 1e-6);
  for (int i = 0; i < 6; ++i) EXPECT_VECTOR_NEAR(fromView.FPlanes[i], v.FPlanes[i], 1e-5);
}

TEST(Frustum, NormalizePlane) {
  TNorvaleFrustum f = ExampleFrustum();
  f.FPlanes[2] = {0, 3, 4, 10};
  f.Normalize(2);
  EXPECT_VECTOR_NEAR(f.FPlanes[2], TVector3D({0, 0.6f, 0.8f, 2}), 1e-6);
  EXPECT_THROW(TNorvaleFrustum::NormalizePlane(f.FPlanes, 6), rtl::EArgumentOutOfRangeException);
}

TEST(Frustum, ToGeometry) {
  const TNorvaleFrustum f = ExampleFrustum();
  rtl::TOwned<fmx::TVertexBuffer> vb;
  rtl::TOwned<fmx::TIndexBuffer> ib;
  f.ToGeometry(vb, ib);
  ASSERT_TRUE(vb && ib);
  EXPECT_EQ(vb->Format(), fmx::TVertexFormats{fmx::TVertexFormat::Vertex});
  ASSERT_EQ(vb->Length(), 8);
  ASSERT_EQ(ib->Length(), 48);
  EXPECT_EQ(ib->Format(), fmx::TIndexFormat::UInt16);
  EXPECT_EQ(vb->Vertices(0), f.FCorners[4]);  // near top left
  EXPECT_EQ(vb->Vertices(2), f.FCorners[7]);  // near bottom right
  EXPECT_EQ(vb->Vertices(6), f.FCorners[3]);  // far bottom right
  EXPECT_EQ(vb->Vertices(7), f.FCorners[2]);  // far bottom left
  const int right[8] = {1, 2, 2, 6, 6, 5, 5, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ib->Indices(16 + i), right[i]);
  EXPECT_EQ(ib->Indices(47), 2);

  // Buffers handed in are sized to fit, keeping their formats.
  fmx::TVertexBuffer ownVertices({fmx::TVertexFormat::Vertex, fmx::TVertexFormat::Normal}, 3);
  fmx::TIndexBuffer ownIndices(5, fmx::TIndexFormat::UInt32);
  f.ToGeometry(ownVertices, ownIndices);
  EXPECT_EQ(ownVertices.Length(), 8);
  EXPECT_EQ(ownIndices.Length(), 48);
  EXPECT_EQ(ownIndices.Format(), fmx::TIndexFormat::UInt32);
  EXPECT_EQ(ownVertices.Vertices(5), f.FCorners[1]);

  fmx::TVertexBuffer noPositions({fmx::TVertexFormat::Normal}, 3);
  EXPECT_THROW(f.ToGeometry(noPositions, ownIndices), rtl::EArgumentException);
  EXPECT_EQ(noPositions.Length(), 3);
}
