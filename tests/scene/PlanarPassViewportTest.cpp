// The reflection and refraction passes through a real viewport. A mirror in front of the
// camera shows a red cube standing behind the camera where the camera's view rays,
// reflected at the mirror, meet it, and the pass's background elsewhere. The refraction
// pass leaves out what lies on the clipped side of its surface, and a refraction
// material's quad shows the pass's output at its texture coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "passes/PassTestSupport.h"
#include "ViewportScene.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Controller.Passes.Refraction.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;
using namespace nvtest;
using fmx::TPoint3D;

constexpr int Size = TViewportScene::Size;
constexpr std::uint32_t ViewportColor = 0xFF3366CC;
constexpr std::uint32_t PassColor = 0xFF00C000;
constexpr std::uint32_t Red = 0xFFFF0000;
constexpr std::uint32_t Blue = 0xFF0000FF;

// The red cube notes the viewport's camera whenever a pass draws it.
class TProbeCube : public TNorvaleCube {
 public:
  using TNorvaleCube::TNorvaleCube;
  std::vector<fmx::TCamera*> CamerasInPasses;

 protected:
  void Render() override {
    auto* viewport = dynamic_cast<TNorvaleViewport*>(Parent());
    auto* context = viewport ? dynamic_cast<TNorvaleContext*>(viewport->GetContext()) : nullptr;
    if (context && context->GetCurrentRenderPass()) CamerasInPasses.push_back(viewport->Camera());
    TNorvaleCube::Render();
  }
};

// The camera at (0, 0, -6) looks along +Z at a mirror (a flat box at z = 0 facing it); a
// red cube stands behind the camera, off-centre in x and y.
struct TMirrorScene : TViewportScene {
  TNorvaleCube* Mirror = nullptr;
  TProbeCube* Cube = nullptr;
  TNorvaleDefaultMaterialSource* MirrorMaterial = nullptr;
  TNorvaleRenderPassReflection* Pass = nullptr;
  static constexpr TPoint3D CubeCentre{1.2f, 0.8f, -12};
  static constexpr Single CubeHalf = 1;

  TMirrorScene() : TViewportScene(ViewportColor) {
    Pass = rtl::Create<TNorvaleRenderPassReflection>(Form.get(), "mirror");
    Pass->SetOverwriteColor(true);
    Pass->SetBackgroundColor(fmx::TAlphaColor(PassColor));
    fmx::TPosition3D normal({0, 0, -1});
    Pass->SetMirrorNormal(&normal);
    Pass->SetViewport(Viewport);

    MirrorMaterial = Unlit({1, 1, 1, 1});
    MirrorMaterial->SetReflections(true);
    MirrorMaterial->SetReflectionPower(1);
    MirrorMaterial->SetReflectionPass(Pass);
    Mirror = Box({0, 0, 0}, {12, 12, 0.002f}, MirrorMaterial);
    Pass->IgnoreControl(Mirror);
    Cube = Box<TProbeCube>(CubeCentre, {2 * CubeHalf, 2 * CubeHalf, 2 * CubeHalf}, Unlit({1, 0, 0, 1}));
  }
  const fmx::TMatrix3D& ReflectTextureMatrix() const {
    return MirrorMaterial->DefaultMaterial()->ShaderData().PassData.ReflectTextureMatrix;
  }
};

// Whether the ray from AOrigin along ADirection (t > 0) meets the axis-aligned box.
bool HitsBox(const TPoint3D& AOrigin, const TPoint3D& ADirection, const TPoint3D& ACentre, Single AHalf) {
  double t0 = 0, t1 = 1e30;
  const double o[] = {AOrigin.X, AOrigin.Y, AOrigin.Z}, d[] = {ADirection.X, ADirection.Y, ADirection.Z};
  const double c[] = {ACentre.X, ACentre.Y, ACentre.Z};
  for (int i = 0; i < 3; ++i) {
    const double lo = c[i] - AHalf, hi = c[i] + AHalf;
    if (d[i] == 0) {
      if (o[i] < lo || o[i] > hi) return false;
      continue;
    }
    double a = (lo - o[i]) / d[i], b = (hi - o[i]) / d[i];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  return t0 <= t1;
}

// Whether the view ray through the window point (AX, AY), reflected at the plane z = 0,
// meets the cube.
bool ReflectedHit(const fmx::TMatrix3D& AInverse, double AX, double AY) {
  TPoint3D nearPoint, farPoint;
  TViewportScene::Ray(AInverse, AX, AY, nearPoint, farPoint);
  const TPoint3D d = farPoint - nearPoint;
  if (d.Z <= 0) return false;
  const TPoint3D onMirror = nearPoint + d * (-nearPoint.Z / d.Z);
  return HitsBox(onMirror, {d.X, d.Y, -d.Z}, TMirrorScene::CubeCentre, TMirrorScene::CubeHalf);
}

enum class TSeen { Cube, Background, Edge };

// Points around the pixel agree, or the pixel lies near the reflection's edge: the pass
// draws the mirror's wider view into a target as small as the viewport, and the mirror
// samples it filtered, so the edge blurs over about two pixels.
TSeen Seen(const fmx::TMatrix3D& AInverse, int AX, int AY) {
  int hits = 0, points = 0;
  for (double dx = -1.5; dx <= 2.5; dx += 1)
    for (double dy = -1.5; dy <= 2.5; dy += 1, ++points) hits += ReflectedHit(AInverse, AX + dx, AY + dy) ? 1 : 0;
  return hits == points ? TSeen::Cube : hits == 0 ? TSeen::Background : TSeen::Edge;
}

class PlanarPassViewport : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

}  // namespace

TEST_F(PlanarPassViewport, TheMirrorShowsTheCubeBehindTheCameraWhereItsReflectedRaysMeetIt) {
  TMirrorScene scene;
  const std::vector<std::uint32_t> pixels = scene.Frame();
  const fmx::TMatrix3D inverse = scene.InverseViewProjection();
  int cube = 0, background = 0, failures = 0;
  for (int y = 0; y < Size; ++y)
    for (int x = 0; x < Size; ++x) {
      const TSeen seen = Seen(inverse, x, y);
      if (seen == TSeen::Edge) continue;
      (seen == TSeen::Cube ? cube : background) += 1;
      const auto near = ColorNear(pixels[y * Size + x], seen == TSeen::Cube ? Red : PassColor, 3);
      if (!near && ++failures <= 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << near.message();
    }
  EXPECT_GT(cube, 15);
  EXPECT_GT(background, 400);
  EXPECT_EQ(failures, 0);
}

TEST_F(PlanarPassViewport, ThePassCameraStandsInForTheViewportsCameraOnlyWhileThePassDraws) {
  // Shown through its design camera, the viewport keeps the camera it was given.
  for (bool designCamera : {false, true}) {
    SCOPED_TRACE(designCamera);
    TMirrorScene scene;
    scene.Viewport->SetUsingDesignCamera(designCamera);
    scene.Pass->SetCamera(scene.Camera);
    for (int frame = 0; frame < 2; ++frame) {
      scene.Frame();
      EXPECT_EQ(scene.Viewport->Camera(), scene.Camera) << frame;
    }
    ASSERT_FALSE(scene.Cube->CamerasInPasses.empty());
    for (fmx::TCamera* camera : scene.Cube->CamerasInPasses) EXPECT_EQ(camera, scene.Pass->PassCamera());
  }
}

TEST_F(PlanarPassViewport, WithoutThePassOrItsPowerTheMaterialKeepsItsTextureMatrix) {
  const struct {
    const char* Name;
    bool Enabled;
    Single Power;
  } cases[] = {{"pass disabled", false, 1}, {"reflection power 0", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMirrorScene scene;
    scene.Frame();
    const fmx::TMatrix3D taken = scene.ReflectTextureMatrix();
    EXPECT_EQ(taken, scene.Pass->GetTextureMatrix(nullptr, true));
    // A camera elsewhere gives the pass another texture matrix.
    scene.Camera->Position()->SetPoint({1, -1, -7});
    scene.Pass->PassCamera()->Position()->SetPoint({1, -1, -7});
    scene.Pass->SetupMatrices(scene.Pass->RendererContext());
    ASSERT_NE(scene.Pass->GetTextureMatrix(nullptr, true), taken);
    scene.Pass->SetEnabled(c.Enabled);
    scene.MirrorMaterial->SetReflectionPower(c.Power);
    scene.Frame();
    EXPECT_EQ(scene.ReflectTextureMatrix(), taken);
  }
}

namespace {

// The refraction surface is the plane y = 0 with normal (0, 1, 0): a red cube below it in
// the picture (world +Y points down the screen) stays, a blue cube above it is clipped.
struct TSurfaceScene : TViewportScene {
  TNorvaleRenderPassRefraction* Pass = nullptr;
  static constexpr TPoint3D Kept{0.8f, 1.2f, 0}, Clipped{-0.8f, -1.2f, 0};

  TSurfaceScene() : TViewportScene(ViewportColor) {
    Pass = rtl::Create<TNorvaleRenderPassRefraction>(Form.get(), "surface");
    Pass->SetOverwriteColor(true);
    Pass->SetBackgroundColor(fmx::TAlphaColor(PassColor));
    Pass->SetViewport(Viewport);
    Box(Kept, {1, 1, 1}, Unlit({1, 0, 0, 1}));
    Box(Clipped, {1, 1, 1}, Unlit({0, 0, 1, 1}));
  }
  // The pass output as window pixels (rows top-down).
  std::vector<std::uint32_t> Output() {
    const std::vector<std::uint32_t> rows = ReadTexture(Pass->GetOutputTexture());
    std::vector<std::uint32_t> pixels(rows.size());
    for (int y = 0; y < Size; ++y)
      std::copy_n(rows.begin() + (Size - 1 - y) * Size, Size, pixels.begin() + y * Size);
    return pixels;
  }
  std::uint32_t At(const std::vector<std::uint32_t>& APixels, const TPoint3D& APoint) const {
    double x, y;
    Project(APoint, x, y);
    return APixels[static_cast<int>(y) * Size + static_cast<int>(x)];
  }
};

}  // namespace

TEST_F(PlanarPassViewport, WhatLiesOnTheClippedSideOfTheSurfaceIsMissingOnlyWithClipping) {
  for (bool clipping : {true, false}) {
    SCOPED_TRACE(clipping);
    TSurfaceScene scene;
    scene.Pass->SetClippingEnabled(clipping);
    scene.Frame();
    ASSERT_NE(scene.Pass->GetOutputTexture(), nullptr);
    const std::vector<std::uint32_t> output = scene.Output();
    EXPECT_TRUE(ColorNear(scene.At(output, TSurfaceScene::Kept), Red, 3));
    EXPECT_TRUE(ColorNear(scene.At(output, TSurfaceScene::Clipped), clipping ? PassColor : Blue, 3));
  }
}

TEST_F(PlanarPassViewport, ARefractionMaterialsQuadShowsThePassOutputAtItsTextureCoordinates) {
  TSurfaceScene scene;
  scene.Pass->SetClippingEnabled(false);
  TNorvaleDefaultMaterialSource* material = scene.Unlit({1, 1, 1, 1});
  material->SetRefractions(true);
  material->SetRefractionPower(1);
  material->SetRefractionPass(scene.Pass);
  // A 3 x 3 quad facing the camera in front of the cubes; its front face maps x and y
  // to the texture coordinates (x / 3 + 0.5, y / 3 + 0.5).
  constexpr Single QuadSize = 3, QuadZ = -2, FrontZ = QuadZ - 0.001f;
  TNorvaleCube* quad = scene.Box({0, 0, QuadZ}, {QuadSize, QuadSize, 0.002f}, material);
  scene.Pass->IgnoreControl(quad);
  const std::vector<std::uint32_t> pixels = scene.Frame();
  const std::vector<std::uint32_t> rows = ReadTexture(scene.Pass->GetOutputTexture());  // bottom-up
  const fmx::TMatrix3D inverse = scene.InverseViewProjection();
  int compared = 0, red = 0, blue = 0, failures = 0;
  for (int y = 0; y < Size; ++y)
    for (int x = 0; x < Size; ++x) {
      TPoint3D nearPoint, farPoint;
      TViewportScene::Ray(inverse, x + 0.5, y + 0.5, nearPoint, farPoint);
      const TPoint3D d = farPoint - nearPoint;
      const TPoint3D p = nearPoint + d * ((FrontZ - nearPoint.Z) / d.Z);
      const double u = p.X / QuadSize + 0.5, v = p.Y / QuadSize + 0.5;
      if (u <= 0.02 || u >= 0.98 || v <= 0.02 || v >= 0.98) continue;  // off the quad or on its edge
      const int tx = static_cast<int>(u * Size), ty = static_cast<int>(v * Size);
      // Only where the texels around agree: filtering, and the viewport's anti-aliasing,
      // blend the edges.
      bool uniform = true;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int sx = std::clamp(tx + dx, 0, Size - 1), sy = std::clamp(ty + dy, 0, Size - 1);
          uniform = uniform && ColorNear(rows[sy * Size + sx], rows[ty * Size + tx], 3);
        }
      if (!uniform) continue;
      ++compared;
      red += ColorNear(rows[ty * Size + tx], Red, 3) ? 1 : 0;
      blue += ColorNear(rows[ty * Size + tx], Blue, 3) ? 1 : 0;
      const auto near = ColorNear(pixels[y * Size + x], rows[ty * Size + tx] | 0xFF000000u, 3);
      if (!near && ++failures <= 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << near.message();
    }
  EXPECT_GT(compared, 1000);
  EXPECT_GT(red, 20);  // the pass output shows both cubes
  EXPECT_GT(blue, 20);
  EXPECT_EQ(failures, 0);
}
