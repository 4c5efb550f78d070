// Picking meshes where they are drawn: the ray test of moved, turned and scaled meshes and
// primitives against a plain ray/triangle test on their own triangles as the draw places them,
// and the viewport's queries over meshes off the viewing axis, instances and the design
// camera's target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Norvale.Capsule.h"
#include "Norvale.Cube.h"
#include "Norvale.Cylinder.h"
#include "Norvale.Mesh.h"
#include "Norvale.Sphere.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"
#include "rtl/Threads.h"

namespace {

using namespace Norvale;
using fmx::TMatrix3D;
using fmx::TPoint3D;

struct TVec {
  double X, Y, Z;
  TVec operator-(const TVec& B) const { return {X - B.X, Y - B.Y, Z - B.Z}; }
  TVec operator+(const TVec& B) const { return {X + B.X, Y + B.Y, Z + B.Z}; }
  TVec operator*(double S) const { return {X * S, Y * S, Z * S}; }
};
double Dot(const TVec& A, const TVec& B) { return A.X * B.X + A.Y * B.Y + A.Z * B.Z; }
TVec Cross(const TVec& A, const TVec& B) { return {A.Y * B.Z - A.Z * B.Y, A.Z * B.X - A.X * B.Z, A.X * B.Y - A.Y * B.X}; }
double Length(const TVec& A) { return std::sqrt(Dot(A, A)); }
TVec Of(const TPoint3D& P) { return {P.X, P.Y, P.Z}; }

// Row vector times matrix, in double.
TVec Place(const TPoint3D& P, const TMatrix3D& M) {
  return {P.X * double(M.m11) + P.Y * double(M.m21) + P.Z * double(M.m31) + M.m41,
          P.X * double(M.m12) + P.Y * double(M.m22) + P.Z * double(M.m32) + M.m42,
          P.X * double(M.m13) + P.Y * double(M.m23) + P.Z * double(M.m33) + M.m43};
}

struct TTriangle {
  TVec A, B, C;
};

// The triangles of a mesh's definition where the draw puts them: through the mesh matrix
// and the absolute matrix, and through each instance matrix (entries 1 and up).
std::vector<TTriangle> DrawnTriangles(TNorvaleMesh* AMesh) {
  auto* def = dynamic_cast<TMeshDef*>(AMesh->Def());
  std::vector<TMatrix3D> placements{AMesh->GetMeshMatrix() * AMesh->AbsoluteMatrix()};
  const rtl::Integer instances = AMesh->Instances()->CachedInstancesCount();
  for (rtl::Integer k = 1; k < instances; ++k) placements.push_back(AMesh->GetInstance(k));
  std::vector<TTriangle> result;
  const fmx::TVertexBuffer* vb = def->VertexSource();
  const fmx::TIndexBuffer* ib = def->IndexSource();
  for (const TMatrix3D& m : placements)
    for (rtl::Integer k = 0; k + 2 < ib->Length(); k += 3)
      result.push_back({Place(vb->Vertices(ib->Indices(k)), m), Place(vb->Vertices(ib->Indices(k + 1)), m),
                        Place(vb->Vertices(ib->Indices(k + 2)), m)});
  return result;
}

// The nearest crossing of a ray with the triangles' front faces (those seen from the ray's
// side, the faces the draw shows with back faces culled), or none; Unsure when the ray passes
// within a small distance of an edge or grazes a triangle, where float rounding may decide
// either way.
struct TReference {
  std::optional<TVec> Hit;
  bool Unsure = false;
};

TReference CastAgainst(const std::vector<TTriangle>& ATriangles, const TVec& AOrigin, const TVec& ADir) {
  constexpr double EdgeMargin = 1e-3;   // in world units
  constexpr double GrazingSine = 1e-3;  // of the angle between the ray and the triangle's plane
  TReference result;
  double best = 1e300;
  const TVec d = ADir * (1 / Length(ADir));
  for (const TTriangle& t : ATriangles) {
    const TVec e1 = t.B - t.A, e2 = t.C - t.A, n = Cross(e1, e2);
    const double area = Length(n);
    if (area == 0) continue;
    const double denom = Dot(n, d);
    if (std::fabs(denom) < 1e-12 * area) continue;  // parallel: no crossing
    const double s = Dot(n, t.A - AOrigin) / denom;
    if (s < 0) continue;
    const TVec p = AOrigin + d * s;
    // The signed distance of p to the nearest edge, positive inside.
    const TVec edges[3][2] = {{t.A, t.B}, {t.B, t.C}, {t.C, t.A}};
    double inside = 1e300;
    for (const auto& edge : edges) {
      const TVec dir = edge[1] - edge[0];
      inside = std::min(inside, Dot(Cross(dir, p - edge[0]), n) / (area * Length(dir)));
    }
    if (inside > -EdgeMargin && std::fabs(denom) / area < GrazingSine) result.Unsure = true;
    if (denom <= 0) continue;  // seen from behind: the index order turns the other way
    if (std::fabs(inside) < EdgeMargin) result.Unsure = true;
    if (inside < 0) continue;
    if (s < best) {
      best = s;
      result.Hit = p;
    }
  }
  return result;
}

template <class T>
T* MakeMesh(rtl::TComponent* AOwner) {
  return rtl::Create<T>(AOwner);
}

// A mesh of its own definition: two triangles of a tent, off the centre of their data box.
TNorvaleMesh* MakeTent(rtl::TComponent* AOwner) {
  auto* mesh = rtl::Create<TNorvaleMesh>(AOwner);
  auto* def = rtl::Create<TMeshDef>(nullptr);
  std::vector<TVertexData> v(4);
  const TPoint3D points[4] = {{-1, 0, -1}, {1, 0, -1}, {0, 2, 0.5f}, {0.5f, -1, 1.5f}};
  for (int i = 0; i < 4; ++i) v[i].Position = points[i];
  def->AddVertices(v, 0, 4);
  def->AddIndices(std::vector<TTriangleIndex>{{0, 1, 2}, {1, 3, 2}}, 0, 2, 0);
  mesh->LoadFromDefinition(def);
  return mesh;
}

struct TPickCase {
  const char* Name;
  std::function<TNorvaleMesh*(rtl::TComponent*)> Make;
  TPoint3D Position, Angles, Scale, Size;
  std::vector<TMatrix3D> Instances;
};

TEST(MeshPickingTest, RaysAgreeWithTheDrawnTrianglesOfMovedTurnedAndScaledMeshes) {
  NV_REQUIRE_GL();
  const TPickCase cases[] = {
      {"cube moved", MakeMesh<TNorvaleCube>, {2, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {}},
      {"cube turned and scaled", MakeMesh<TNorvaleCube>, {-1, 0.5f, 3}, {30, 45, 10}, {2, 0.5f, 1}, {1, 1.5f, 0.7f}, {}},
      {"sphere", MakeMesh<TNorvaleSphere>, {0.5f, -2, 1}, {0, 60, 20}, {1.5f, 1, 0.6f}, {1, 1, 1}, {}},
      {"cylinder", MakeMesh<TNorvaleCylinder>, {3, 1, -1}, {90, 0, 30}, {1, 2, 1}, {0.8f, 2, 0.8f}, {}},
      {"capsule", MakeMesh<TNorvaleCapsule>, {-2, -1, 0}, {-40, 10, 75}, {0.7f, 0.7f, 1.4f}, {1, 2, 1}, {}},
      {"own definition", MakeTent, {1, 2, 3}, {15, -70, 5}, {1.2f, 0.8f, 2}, {1, 1, 1}, {}},
      {"cube with instances",
       MakeMesh<TNorvaleCube>,
       {1, 0, 0},
       {0, 20, 0},
       {1, 1, 1},
       {1, 1, 1},
       {TMatrix3D::CreateTranslation({-2, 0.5f, 0}),
        TMatrix3D::CreateRotationY(0.7f) * TMatrix3D::CreateScaling({0.5f, 2, 1}) * TMatrix3D::CreateTranslation({0, -2, 1})}},
      // Far outside the base's own box: the box that picking and culling go by covers them.
      {"cube with instances far from the base",
       MakeMesh<TNorvaleCube>,
       {1, 0, 0},
       {0, 0, 0},
       {1, 1, 1},
       {1, 1, 1},
       {TMatrix3D::CreateScaling({2, 2, 2}) * TMatrix3D::CreateTranslation({-14, 3, 2}),
        TMatrix3D::CreateRotationX(0.5f) * TMatrix3D::CreateTranslation({9, -10, -16})}},
  };
  std::mt19937 random(4242);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (const TPickCase& c : cases) {
    rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
    TNorvaleMesh* mesh = c.Make(owner.get());
    for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);  // the primitives' static buffers
    mesh->SetSize(c.Size.X, c.Size.Y, c.Size.Z);
    mesh->Position()->SetPoint(c.Position);
    mesh->RotationAngle()->SetPoint(c.Angles);
    mesh->Scale()->SetPoint(c.Scale);
    for (std::size_t k = 0; k < c.Instances.size(); ++k) mesh->AddInstanceItem("copy", c.Instances[k]);
    const std::vector<TTriangle> triangles = DrawnTriangles(mesh);
    ASSERT_FALSE(triangles.empty()) << c.Name;
    // Rays from a sphere of radius 8 around the mesh towards points of its drawn extent; with
    // instances, each ray aims at one placement's extent (they may lie far apart).
    const std::size_t placements = static_cast<std::size_t>(mesh->Instances()->CachedInstancesCount());
    const std::size_t perPlacement = triangles.size() / placements;
    std::vector<TVec> centres, halves;
    for (std::size_t p = 0; p < placements; ++p) {
      TVec low{1e300, 1e300, 1e300}, high{-1e300, -1e300, -1e300};
      const std::size_t first = placements > 1 ? p * perPlacement : 0;
      const std::size_t last = placements > 1 ? first + perPlacement : triangles.size();
      for (std::size_t t = first; t < last; ++t)
        for (const TVec& q : {triangles[t].A, triangles[t].B, triangles[t].C}) {
          low = {std::min(low.X, q.X), std::min(low.Y, q.Y), std::min(low.Z, q.Z)};
          high = {std::max(high.X, q.X), std::max(high.Y, q.Y), std::max(high.Z, q.Z)};
        }
      centres.push_back((low + high) * 0.5);
      halves.push_back((high - low) * 0.6);
    }
    const fmx::TBoundingBox box = mesh->GetAbsoluteBoundingBox();
    std::uniform_int_distribution<std::size_t> placement(0, placements - 1);
    int hits = 0, misses = 0, unsure = 0, disagreements = 0;
    for (int r = 0; r < 300; ++r) {
      const std::size_t p = placements > 1 ? placement(random) : 0;
      const TVec centre = centres[p], half = halves[p];
      TVec from{unit(random), unit(random), unit(random)};
      from = centre + from * (8 / std::max(Length(from), 1e-6));
      const TVec to = centre + TVec{half.X * unit(random), half.Y * unit(random), half.Z * unit(random)};
      const TVec dir = to - from;
      const TReference expected = CastAgainst(triangles, from, dir);
      if (expected.Unsure) {
        ++unsure;
        continue;
      }
      TPoint3D got;
      const TPoint3D origin = TPoint3D::Create(Single(from.X), Single(from.Y), Single(from.Z));
      // The framework's ray test, as the object queries ask it.
      fmx::TControl3D* control = mesh;
      const bool hit = control->RayCastIntersect(origin, TPoint3D::Create(Single(dir.X), Single(dir.Y), Single(dir.Z)), got);
      expected.Hit ? ++hits : ++misses;
      if (hit != expected.Hit.has_value()) {
        ++disagreements;
        ADD_FAILURE() << c.Name << ", ray " << r << ": " << (hit ? "a hit" : "no hit") << " where the triangles say "
                      << (expected.Hit ? "a hit" : "no hit");
        continue;
      }
      if (hit) {
        EXPECT_LT(Length(Of(got) - *expected.Hit), 1e-3) << c.Name << ", ray " << r;
        // The viewport passes over a mesh whose box lies outside the view: a hit outside the
        // box could not be picked.
        const TVec at = Of(got);
        EXPECT_TRUE(at.X > box.Left - 1e-3 && at.X < box.Right + 1e-3 && at.Y > box.Top - 1e-3 &&
                    at.Y < box.Bottom + 1e-3 && at.Z > box.Near - 1e-3 && at.Z < box.Far + 1e-3)
            << c.Name << ", ray " << r << ": the hit lies outside the mesh's absolute box";
      }
    }
    // The rays meet and miss in good numbers, and few are too close to call.
    EXPECT_GT(hits, 40) << c.Name;
    EXPECT_GT(misses, 20) << c.Name;
    EXPECT_LT(unsure, 30) << c.Name;
    EXPECT_EQ(disagreements, 0) << c.Name;
  }
}

TEST(MeshPickingTest, AChildMeshIsHitWhereItIsDrawnInsideAMovedParent) {
  NV_REQUIRE_GL();
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* parent = rtl::Create<TNorvaleMesh>(owner.get());
  parent->Position()->SetPoint({3, 0, 0});
  parent->RotationAngle()->SetPoint({0, 90, 0});
  auto* child = rtl::Create<TNorvaleCube>(parent);
  for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);
  child->SetParent(parent);
  child->SetHitTest(true);
  child->Position()->SetPoint({0, 0, 2});
  ASSERT_EQ(parent->Meshes().size(), 1u);
  const TPoint3D centre = child->LocalToAbsolute3D({0, 0, 0});
  TPoint3D hit, normal;
  ASSERT_TRUE(parent->RayCastIntersect(centre + TPoint3D{0, 0, -10}, {0, 0, 1}, hit, normal));
  EXPECT_NEAR(hit.X, centre.X, 1e-4);
  EXPECT_NEAR(hit.Y, centre.Y, 1e-4);
  EXPECT_NEAR(hit.Z, centre.Z - 0.5f, 1e-4);
  EXPECT_NEAR(normal.Z, -1, 1e-4) << "the face turned to the ray";
  EXPECT_FALSE(parent->RayCastIntersect(TPoint3D{0, 0, -10}, {0, 0, 1}, hit, normal)) << "nothing on the axis";
}

// A 64 by 48 viewport looking along +Z from (0, 0, -6), the design camera off.
class ViewportMeshPickingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    scene.emplace(nvtest::THeadlessViewportOptions{.Light = false, .Height = 48});
    vp = scene->Viewport;
  }
  TNorvaleCube* AddCube(const TPoint3D& APosition) {
    auto* c = rtl::Create<TNorvaleCube>(scene->Form.get());
    vp->AddObject(c);
    c->SetHitTest(true);
    c->Position()->SetPoint(APosition);
    return c;
  }
  fmx::TPointF Screen(const TPoint3D& APoint) const { return vp->LocalToAbsolute(vp->WorldToScreen(APoint)); }
  fmx::TPointF Centre() const { return vp->LocalToAbsolute(fmx::TPointF::Create(vp->Width() / 2, vp->Height() / 2)); }

  std::optional<nvtest::THeadlessViewport> scene;
  TNorvaleViewport* vp = nullptr;
};

TEST_F(ViewportMeshPickingTest, ACubeOffTheAxisIsPickedWhereItIsDrawn) {
  TNorvaleCube* cube = AddCube({2, 0, 0});
  cube->OnMouseDown = [](auto...) {};
  scene->Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Screen({2, 0, 0})), cube);
  EXPECT_EQ(vp->RayCastIntersect(Screen({2, 0, 0})), cube);
  EXPECT_EQ(vp->ObjectAtPoint3D(Screen({2, 0.4f, 0})), cube);
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), vp) << "nothing over the origin";
  EXPECT_EQ(vp->RayCastIntersect(Centre()), nullptr);
}

TEST_F(ViewportMeshPickingTest, AnInstanceIsPickedWhereItIsDrawn) {
  TNorvaleCube* cube = AddCube({2, 0, 0});
  cube->AddInstanceItem("left", TMatrix3D::CreateTranslation({-2, 1, 0}));
  scene->Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Screen({-2, 1, 0})), cube);
  EXPECT_EQ(vp->ObjectAtPoint3D(Screen({2, 0, 0})), cube);
  EXPECT_EQ(vp->ObjectAtPoint3D(Screen({0, -1, 0})), vp);
}

// The base behind the camera, its instance in front: the instance is drawn and picked.
TEST_F(ViewportMeshPickingTest, AnInstanceFarFromItsBaseIsPickedWhereItIsDrawn) {
  TNorvaleCube* cube = AddCube({0, 0, -20});
  cube->AddInstanceItem("in view", TMatrix3D::CreateTranslation({-1, 0.5f, 0}));
  cube->OnMouseDown = [](auto...) {};
  scene->Frame();
  EXPECT_EQ(vp->RayCastIntersect(Screen({-1, 0.5f, 0})), cube);
  EXPECT_EQ(vp->ObjectAtPoint3D(Screen({-1, 0.5f, 0})), cube);
  EXPECT_EQ(vp->RayCastIntersect(Screen({1, -0.5f, 0})), nullptr) << "nothing drawn there";
}

TEST_F(ViewportMeshPickingTest, TheDesignTargetIsPickedOnlyWhileTheDesignCameraIsInUse) {
  TNorvaleSmoothCameraController* target = vp->GetDesignCameraController();
  ASSERT_NE(target, nullptr);
  scene->Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), vp) << "the target at the origin answers no pick";
  TNorvaleCube* behind = AddCube({0, 0, 2});
  scene->Frame();
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), behind) << "nor hides what is behind it";
  // In use (and in edit mode, which uses it), the target is picked again.
  vp->SetUsingDesignCamera(true);
  EXPECT_TRUE(target->HitTest());
  vp->SetUsingDesignCamera(false);
  EXPECT_FALSE(target->HitTest());
  vp->SetEditMode(true);
  EXPECT_TRUE(target->HitTest());
  vp->SetEditMode(false);
  EXPECT_FALSE(target->HitTest());
  EXPECT_EQ(vp->ObjectAtPoint3D(Centre()), behind);
}

}  // namespace
