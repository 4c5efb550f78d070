// The physics system in a viewport on the real render context: a headless form hosts the
// viewport, a camera looks along +Z, and the read-back frame is compared with the bodies'
// poses projected on the CPU through the same camera and projection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Norvale.Cube.h"
#include "Norvale.Transform.h"
#include "PhysicsSystemSupport.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;
using fmx::TPoint3D;

constexpr std::uint32_t Background = 0xFF3366CC;
constexpr int Size = 96;

using TPixel = nvtest::TWindowPoint;

// A headless Size x Size form with a viewport, a camera at (0, 0, -14) looking along +Z, a
// light beside it, a white Lambert material and the physics system.
struct TScene : nvtest::THeadlessViewport {
  TNorvaleLambertMaterialSource* Material = nullptr;
  TNorvalePhysicsSystem* System = nullptr;

  TScene() : THeadlessViewport({.Background = Background, .Size = Size, .CameraZ = -14}) {
    Material = WhiteLambert();
    System = rtl::Create<TNorvalePhysicsSystem>(Form.get());
    System->SetParent(Viewport);
  }
  ~TScene() {
    if (System) System->SetActive(false);
  }
  template <class T>
  T* Add(const TPoint3D& APosition, const TPoint3D& ASize, const TPoint3D& AAngles = {}) {
    T* control = rtl::Create<T>(Form.get());
    control->SetParent(Viewport);
    control->SetSize(ASize.X, ASize.Y, ASize.Z);
    control->Position()->SetPoint(APosition);
    control->RotationAngle()->SetPoint(AAngles);
    return control;
  }
  void Collider(fmx::TControl3D* AControl, TQ3BodyType AType) {
    TNorvalePhysicsColliderPrefab* item = System->Colliders()->Add();
    item->SetControl(AControl);
    item->SetKind(ckBox);
    item->SetBodyType(AType);
  }
  const std::vector<std::uint32_t>& Frame() {
    physys::PumpQueue();  // the static buffers and the pose write-back
    return Draw();
  }
  // The world pose of a body's first collider: the box as the physics world holds it.
  static TQ3Transform Pose(fmx::TControl3D* AControl) {
    TQ3Body* body = physys::BodyOf(AControl);
    return body->GetFirstCollider()->GetWorldTransform(body->GetTransform());
  }
  // The top and bottom rows of a box of the given size at a physics pose, projected.
  std::pair<double, double> ProjectedRows(const TQ3Transform& APose, const TPoint3D& ASize) {
    double top = 1e9, bottom = -1e9;
    for (float x : {-0.5f, 0.5f})
      for (float y : {-0.5f, 0.5f})
        for (float z : {-0.5f, 0.5f}) {
          const TPixel p = Project(TransformPoint(APose, TPoint3D{x * ASize.X, y * ASize.Y, z * ASize.Z}));
          top = std::min(top, p.Y);
          bottom = std::max(bottom, p.Y);
        }
    return {top, bottom};
  }
};

bool IsBackground(std::uint32_t APixel) { return nvtest::SameColour(APixel, Background); }

// The first and last rows holding a pixel other than the background (-1 when none does);
// the bottom is returned as the row's lower edge, to compare with projected coordinates.
std::pair<int, int> SilhouetteRows(const std::vector<std::uint32_t>& APixels) {
  int top = -1, bottom = -1;
  for (int y = 0; y < Size; ++y)
    for (int x = 0; x < Size; ++x)
      if (!IsBackground(APixels[static_cast<size_t>(y) * Size + x])) {
        if (top < 0) top = y;
        bottom = y + 1;
        break;
      }
  return {top, bottom};
}

// A one-pixel line may land in the row or column next to its projected centre.
::testing::AssertionResult LineNear(const std::vector<std::uint32_t>& APixels, const TPixel& AAt) {
  const int cx = int(AAt.X), cy = int(AAt.Y);
  for (int y = cy - 1; y <= cy + 1; ++y)
    for (int x = cx - 1; x <= cx + 1; ++x)
      if (x >= 0 && y >= 0 && x < Size && y < Size && !IsBackground(APixels[static_cast<size_t>(y) * Size + x]))
        return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "only background around (" << cx << ", " << cy << ")";
}

TEST(NorvalePhysicsSystemRenderTest, AFallingCubesSilhouetteMovesDownByTheSimulatedDistance) {
  NV_REQUIRE_GL();
  TScene scene;
  const TPoint3D size{2, 2, 2};
  auto* cube = scene.Add<TNorvaleCube>({0, -3, 0}, size);
  cube->SetMaterialSource(scene.Material);
  scene.Collider(cube, eDynamicBody);
  scene.System->SetActive(true);
  scene.System->Step();  // the first step measures 0 s

  const TQ3Transform start = TScene::Pose(cube);
  const std::pair<int, int> before = SilhouetteRows(scene.Frame());
  const std::pair<double, double> projectedBefore = scene.ProjectedRows(start, size);
  ASSERT_GE(before.first, 0) << "the cube is not drawn";
  EXPECT_NEAR(before.first, projectedBefore.first, 2);
  EXPECT_NEAR(before.second, projectedBefore.second, 2);

  // One second in steps of 10 ms, the queue pumped after each as the frame loop would.
  for (int i = 0; i < 100; ++i) {
    scene.Clock->Advance(10);
    scene.System->Step();
    physys::PumpQueue();
  }
  const TQ3Transform end = TScene::Pose(cube);
  // Gravity points along +Y: the cube fell, and noticeably (more than half its height).
  EXPECT_GT(end.Position.Y - start.Position.Y, 1.0f);
  const std::pair<int, int> after = SilhouetteRows(scene.Frame());
  const std::pair<double, double> projectedAfter = scene.ProjectedRows(end, size);
  ASSERT_GE(after.first, 0) << "the cube left the frame";
  EXPECT_NEAR(after.first, projectedAfter.first, 2);
  EXPECT_NEAR(after.second, projectedAfter.second, 2);
  // Down on screen by the projected distance the body fell.
  EXPECT_GT(after.first, before.first);
  EXPECT_NEAR(after.first - before.first, projectedAfter.first - projectedBefore.first, 2);
  EXPECT_NEAR(after.second - before.second, projectedAfter.second - projectedBefore.second, 2);
}

TEST(NorvalePhysicsSystemRenderTest, TheDebugDrawingOfABoxColliderShowsItsTwelveEdges) {
  NV_REQUIRE_GL();
  // With the drawing off nothing shows where the edges are; with it on every edge does.
  for (bool renderColliders : {false, true}) {
    SCOPED_TRACE(renderColliders);
    TScene scene;
    const TPoint3D size{4, 3, 2};
    // A transform draws nothing itself: only the collider's outline can reach the frame.
    auto* box = scene.Add<TNorvaleTransform>({0.5f, 0.25f, 0}, size, {20, 30, 10});
    scene.Collider(box, eStaticBody);
    scene.System->SetRenderColliders(renderColliders);
    scene.System->SetActive(true);
    const std::vector<std::uint32_t> pixels = scene.Frame();
    const TQ3Transform pose = TScene::Pose(box);
    const TPoint3D half{size.X / 2, size.Y / 2, size.Z / 2};
    int edges = 0;
    // An edge runs along one axis; its midpoint sits at the signs of the other two.
    for (int axis = 0; axis < 3; ++axis)
      for (float s : {-1.0f, 1.0f})
        for (float t : {-1.0f, 1.0f}) {
          float c[3];
          c[axis] = 0;
          c[(axis + 1) % 3] = s;
          c[(axis + 2) % 3] = t;
          const TPoint3D local{c[0] * half.X, c[1] * half.Y, c[2] * half.Z};
          const TPixel at = scene.Project(TransformPoint(pose, local));
          char where[128];
          std::snprintf(where, sizeof where, "edge along axis %d at (%g, %g, %g)", axis, local.X, local.Y, local.Z);
          if (renderColliders)
            EXPECT_TRUE(LineNear(pixels, at)) << where;
          else
            EXPECT_FALSE(LineNear(pixels, at)) << where;
          ++edges;
        }
    EXPECT_EQ(edges, 12);
    EXPECT_TRUE(IsBackground(pixels[0]));  // an image corner, outside the box
  }
}

}  // namespace
