// Meshes drawn by a viewport on the real render context: a headless form hosts the
// viewport, a camera looks at the scene along +Z, and the read-back frame is compared with
// the scene's corners projected on the CPU through the same camera and projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Norvale.Cube.h"
#include "Norvale.Sphere.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;
using fmx::TPoint3D;

using TPixel = nvtest::TWindowPoint;

// A headless 64 x 64 form with a viewport, a camera at (0, 0, -6) looking along +Z, a
// light beside it and a white Lambert material.
struct TScene : nvtest::THeadlessViewport {
  TNorvaleLambertMaterialSource* Material = WhiteLambert();

  template <class T>
  T* Add() {
    T* mesh = rtl::Create<T>(Form.get());
    mesh->SetParent(Viewport);
    mesh->SetMaterialSource(Material);
    return mesh;
  }
};

// Signed distance of P to the convex polygon (negative inside).
double HullDistance(const std::vector<TPixel>& AHull, const TPixel& P) {
  double result = -1e9;
  for (std::size_t i = 0; i < AHull.size(); ++i) {
    const TPixel& a = AHull[i];
    const TPixel& b = AHull[(i + 1) % AHull.size()];
    const double ex = b.X - a.X, ey = b.Y - a.Y, len = std::hypot(ex, ey);
    // Counter-clockwise hull: the outside lies to the right of each edge.
    const double d = ((P.X - a.X) * ey - (P.Y - a.Y) * ex) / len;
    result = std::max(result, d);
  }
  return result;
}

std::vector<TPixel> ConvexHull(std::vector<TPixel> APoints) {
  std::sort(APoints.begin(), APoints.end(), [](const TPixel& A, const TPixel& B) {
    return A.X < B.X || (A.X == B.X && A.Y < B.Y);
  });
  auto cross = [](const TPixel& O, const TPixel& A, const TPixel& B) {
    return (A.X - O.X) * (B.Y - O.Y) - (A.Y - O.Y) * (B.X - O.X);
  };
  std::vector<TPixel> hull(2 * APoints.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < APoints.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], APoints[i]) <= 0) --k;
    hull[k++] = APoints[i];
  }
  for (std::size_t i = APoints.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], APoints[i - 1]) <= 0) --k;
    hull[k++] = APoints[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

TEST(MeshRenderTest, InstanceItemsDrawMoreCopiesInOneMesh) {
  NV_REQUIRE_GL();
  TScene scene;
  auto* cube = scene.Add<TNorvaleCube>();
  cube->AddInstanceItem("left", fmx::TMatrix3D::CreateTranslation({-2, 0, 0}));
  cube->AddInstanceItem("right", fmx::TMatrix3D::CreateTranslation({2, 0, 0}));
  const auto& pixels = scene.Frame();
  for (float x : {-2.0f, 0.0f, 2.0f}) EXPECT_TRUE(scene.Covered(pixels, {x, 0, 0})) << x;
  for (float x : {-1.0f, 1.0f}) EXPECT_FALSE(scene.Covered(pixels, {x, 0, 0})) << x;
}

TEST(MeshRenderTest, AMeshWithoutAMaterialIsDrawnWhereItStands) {
  NV_REQUIRE_GL();
  const TPoint3D places[] = {{0, 0, 0}, {1.5f, 0, 0}, {-1, 1, 0}};
  for (const TPoint3D& at : places) {
    nvtest::THeadlessViewport scene({.Light = false});
    auto* cube = rtl::Create<TNorvaleCube>(scene.Form.get());
    cube->SetParent(scene.Viewport);
    cube->Position()->SetPoint(at);
    const auto& pixels = scene.Frame();
    for (const TPoint3D& other : places)
      EXPECT_EQ(scene.Covered(pixels, other), &other == &at || (other.X == at.X && other.Y == at.Y))
          << "cube at " << at.X << ", " << at.Y << "; pixel of " << other.X << ", " << other.Y;
    EXPECT_FALSE(scene.Covered(pixels, at + TPoint3D{0.7f, 0, 0})) << "beside the cube";
  }
}

TEST(MeshRenderTest, ALitCubeCoversExactlyItsProjection) {
  NV_REQUIRE_GL();
  TScene scene;
  auto* cube = scene.Add<TNorvaleCube>();
  cube->SetSize(2, 1.5f, 1);
  cube->RotationAngle()->SetPoint({20, 30, 0});
  const auto& pixels = scene.Frame();
  std::vector<TPixel> corners;
  for (float x : {-1.0f, 1.0f})
    for (float y : {-0.75f, 0.75f})
      for (float z : {-0.5f, 0.5f}) corners.push_back(scene.Project(cube->LocalToAbsolute3D({x, y, z})));
  const std::vector<TPixel> hull = ConvexHull(corners);
  int inside = 0, mismatches = 0;
  for (int y = 0; y < scene.Height(); ++y)
    for (int x = 0; x < scene.Width(); ++x) {
      const double d = HullDistance(hull, {x + 0.5, y + 0.5});
      if (std::fabs(d) <= 1) continue;
      const bool covered = !scene.IsBackground(scene.Pixel(pixels, x, y));
      if (d < 0) ++inside;
      if (covered != (d < 0)) ++mismatches;
    }
  EXPECT_GT(inside, 100);
  EXPECT_EQ(mismatches, 0);
}

TEST(MeshRenderTest, ASphereIsADiscOfItsProjectedRadius) {
  NV_REQUIRE_GL();
  TScene scene;
  auto* sphere = scene.Add<TNorvaleSphere>();
  sphere->SetSize(2, 2, 2);
  const auto& pixels = scene.Frame();
  // Seen from distance d, a sphere of radius r covers tan(asin(r / d)) of the view's
  // half-height times the projection's scale.
  TNorvaleContext* context = scene.Context();
  const double r = 1, d = 6;
  const double radius = r / std::sqrt(d * d - r * r) * context->CurrentProjectionMatrix().m22 * scene.Height() / 2;
  const TPixel centre = scene.Project({0, 0, 0});
  // The sphere is a polygon: its rim lies between cos(180 / 16) of the radius and the
  // radius.
  const double inner = radius * std::cos(M_PI / 16) - 1, outer = radius + 1;
  int inside = 0, mismatches = 0;
  for (int y = 0; y < scene.Height(); ++y)
    for (int x = 0; x < scene.Width(); ++x) {
      const double dist = std::hypot(x + 0.5 - centre.X, y + 0.5 - centre.Y);
      if (dist > inner && dist < outer) continue;
      const bool covered = !scene.IsBackground(scene.Pixel(pixels, x, y));
      if (dist <= inner) ++inside;
      if (covered != (dist <= inner)) ++mismatches;
    }
  EXPECT_GT(inside, 50);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
