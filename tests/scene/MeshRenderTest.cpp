// Meshes drawn by a viewport on the real render context: a headless form hosts the
// viewport, a camera looks at the scene along +Z, and the read-back frame is compared with
// the scene's corners projected on the CPU through the same camera and projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Norvale.Context.h"
#include "Norvale.Cube.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Sphere.h"
#include "Norvale.Viewport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace {

using namespace Norvale;
using fmx::TPoint3D;

constexpr std::uint32_t Background = 0xFF3366CC;
constexpr int Size = 64;

struct TPixel {
  double X, Y;
};

// A headless 64 x 64 form with a viewport, a camera at (0, 0, -6) looking along +Z, a
// directional light beside it and a white Lambert material.
struct TScene {
  rtl::TFakeClockScope Clock;  // frames only when the test asks
  rtl::TOwned<fmx::TForm> Form;
  TNorvaleViewport* Viewport = nullptr;
  fmx::TCamera* Camera = nullptr;
  TNorvaleLambertMaterialSource* Material = nullptr;

  TScene() {
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    Form->SetClientSize(Size, Size);
    Viewport = rtl::Create<TNorvaleViewport>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(Background));
    Camera = rtl::Create<fmx::TCamera>(Form.get());
    Camera->SetParent(Viewport);
    Camera->Position()->SetPoint({0, 0, -6});
    Viewport->SetCamera(Camera);
    Viewport->SetUsingDesignCamera(false);
    auto* light = rtl::Create<fmx::TLight>(Form.get());
    light->SetParent(Viewport);
    light->Position()->SetPoint({0, 0, -6});
    Material = rtl::Create<TNorvaleLambertMaterialSource>(Form.get());
    Material->SetDiffuseF(fmx::TAlphaColorF{1, 1, 1, 1});
  }
  template <class T>
  T* Add() {
    T* mesh = rtl::Create<T>(Form.get());
    mesh->SetParent(Viewport);
    mesh->SetMaterialSource(Material);
    return mesh;
  }
  const std::vector<std::uint32_t>& Frame() {
    for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);  // the static buffers
    Viewport->DoOnFrameTimer(nullptr);
    return Viewport->Bitmap()->Pixels();
  }
  // The pixel position of a scene point, as the last frame projected it.
  TPixel Project(const TPoint3D& APoint) {
    auto* context = dynamic_cast<TNorvaleContext*>(Viewport->GetContext());
    const fmx::TVector3D clip = fmx::TVector3D{APoint.X, APoint.Y, APoint.Z, 1} * context->CurrentCameraMatrix() *
                                context->CurrentProjectionMatrix();
    return {(clip.X / clip.W + 1) / 2 * Size, (1 - clip.Y / clip.W) / 2 * Size};
  }
};

bool IsBackground(std::uint32_t APixel) {
  for (int shift : {0, 8, 16}) {
    const int a = (APixel >> shift) & 0xFF, e = (Background >> shift) & 0xFF;
    if (std::abs(a - e) > 8) return false;
  }
  return true;
}

std::uint32_t At(const std::vector<std::uint32_t>& APixels, const TPixel& APos) {
  return APixels[static_cast<int>(APos.Y) * Size + static_cast<int>(APos.X)];
}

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
  for (float x : {-2.0f, 0.0f, 2.0f}) EXPECT_FALSE(IsBackground(At(pixels, scene.Project({x, 0, 0})))) << x;
  for (float x : {-1.0f, 1.0f}) EXPECT_TRUE(IsBackground(At(pixels, scene.Project({x, 0, 0})))) << x;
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
  for (int y = 0; y < Size; ++y)
    for (int x = 0; x < Size; ++x) {
      const double d = HullDistance(hull, {x + 0.5, y + 0.5});
      if (std::fabs(d) <= 1) continue;
      const bool covered = !IsBackground(pixels[y * Size + x]);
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
  auto* context = dynamic_cast<TNorvaleContext*>(scene.Viewport->GetContext());
  const double r = 1, d = 6;
  const double radius = r / std::sqrt(d * d - r * r) * context->CurrentProjectionMatrix().m22 * Size / 2;
  const TPixel centre = scene.Project({0, 0, 0});
  // The sphere is a polygon: its rim lies between cos(180 / 16) of the radius and the
  // radius.
  const double inner = radius * std::cos(M_PI / 16) - 1, outer = radius + 1;
  int inside = 0, mismatches = 0;
  for (int y = 0; y < Size; ++y)
    for (int x = 0; x < Size; ++x) {
      const double dist = std::hypot(x + 0.5 - centre.X, y + 0.5 - centre.Y);
      if (dist > inner && dist < outer) continue;
      const bool covered = !IsBackground(pixels[y * Size + x]);
      if (dist <= inner) ++inside;
      if (covered != (dist <= inner)) ++mismatches;
    }
  EXPECT_GT(inside, 50);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
