// The 3D objects: matrices of parent-child chains against hand-computed ones, the rotation
// angle rule, ray casts and bounds, change events, rendering order through a viewport and
// a recording context, lights, cameras, proxies, meshes and the buffered layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "fmx/Context3D.h"
#include "fmx/Controls3D.h"
#include "fmx/Layers3D.h"
#include "fmx/Objects.h"
#include "fmx/Objects3D.h"
#include "rtl/Classes.h"

namespace {

using namespace fmx;

// Default tolerance for point comparisons; the ray tests pass a looser one.
constexpr float KEps = 1e-5f;

// Compares all 16 entries and names a failing one from 1: M(3, 0) is reported as m41.
void ExpectMatrixNear(const TMatrix3D& AActual, const TMatrix3D& AExpected) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(AActual.M(r, c), AExpected.M(r, c), 1e-5f) << "m" << r + 1 << c + 1;
}

void ExpectPointNear(const TPoint3D& AActual, const TPoint3D& AExpected, float AEps = KEps) {
  EXPECT_NEAR(AActual.X, AExpected.X, AEps);
  EXPECT_NEAR(AActual.Y, AExpected.Y, AEps);
  EXPECT_NEAR(AActual.Z, AExpected.Z, AEps);
}

// A context that records what is drawn, with the model matrix and opacity of each draw.
class TRecordingContext : public TContext3D {
  NV_CLASS(TRecordingContext, TContext3D)
 public:
  // Binds the context class to TRecordingContext so the viewport can build one through
  // CreateFromWindow.
  class TClass : public TContextClassOf<TRecordingContext, TContext3DClass> {};
  static TClass Class;
  const TContext3DClass& ContextClass() const override { return Class; }
  // There is no device behind this context; it always reports itself as valid.
  bool Valid() const override { return true; }

  // A snapshot taken at each draw call: the model matrix, opacity, vertex count and two render
  // states current at that moment.
  struct TDraw {
    TMatrix3D Matrix;
    Single Opacity;
    Integer VertexCount;
    bool ZWrite;
    bool TwoSide;
  };
  std::vector<TDraw> Draws;

 protected:
  // Only the vertex count is kept from the arguments; matrix, opacity and states are read from the
  // context at draw time, so each record shows what was set while that object drew.
  void DoDrawPrimitivesBatch(TPrimitivesKind, const void*, const void*, const TVertexDeclaration&, Integer,
                             Integer AVertexCount, Integer, Integer) override {
    Draws.push_back({CurrentMatrix(), CurrentOpacity(), AVertexCount, CurrentState(TContextState::csZWriteOn),
                     CurrentState(TContextState::csAllFace)});
  }
};
NV_IMPLEMENT_CLASS(TRecordingContext, "Controls3DTest")
TRecordingContext::TClass TRecordingContext::Class;

// A viewport for the tests: a 3D object root with a recording context and a light list.
class TTestViewport : public TControl3D, public IViewport3D {
  NV_CLASS(TTestViewport, TControl3D)
 public:
  explicit TTestViewport(rtl::TComponent* AOwner) : TControl3D(AOwner) {}
  void AfterConstruction() override {
    inherited::AfterConstruction();
    // The null window and 64 by 64 size are enough for a context that only records; the owned
    // pointer frees it with the viewport.
    FContext.reset(static_cast<TRecordingContext*>(TRecordingContext::Class.CreateFromWindow(nullptr, 64, 64, TMultisample::None, true)));
    // The context already exists here, so GetContext() returns it as soon as this object is
    // announced as the viewport.
    SetNewViewport(this);
  }
  TRecordingContext* Recorder() const { return FContext.get(); }

  TFmxObject* GetObject() override { return this; }
  TContext3D* GetContext() override { return FContext.get(); }
  // Both camera getters return the same pointer, so the current camera is whatever SetCamera
  // stored.
  TCamera* GetCamera() override { return FCamera; }
  void SetCamera(TCamera* AValue) override { FCamera = AValue; }
  TCamera* GetCurrentCamera() override { return FCamera; }
  bool GetUsingDesignCamera() override { return false; }
  // Scale is public so a test can change the scale the layers use to size their buffers.
  Single GetViewportScale() override { return Scale; }
  Integer GetLightCount() override { return static_cast<Integer>(Lights.size()); }
  TLight* GetLight(Integer AIndex) override { return Lights[static_cast<size_t>(AIndex)]; }
  // AddLight appends without a duplicate check; RemoveLight erases every copy of the pointer.
  void AddLight(TLight* ALight) override { Lights.push_back(ALight); }
  void RemoveLight(TLight* ALight) override { Lights.erase(std::remove(Lights.begin(), Lights.end(), ALight), Lights.end()); }
  // Each request for a new frame only raises a counter, which tests compare before and after a
  // change.
  void NeedRender() override { ++Renders; }

  std::vector<TLight*> Lights;
  int Renders = 0;
  Single Scale = 1;

 private:
  rtl::TOwned<TRecordingContext> FContext;
  TCamera* FCamera = nullptr;
};
NV_IMPLEMENT_CLASS(TTestViewport, "Controls3DTest")

class Control3DTest : public ::testing::Test {
 protected:
  // Each test gets a fresh root; objects created through Add are owned by it and are freed with it
  // in TearDown.
  void SetUp() override { FRoot = rtl::Create<TTestViewport>(nullptr); }
  void TearDown() override { rtl::Free(FRoot); }
  // The owner is always FRoot while the parent can be any object, so deep chains are still freed
  // by TearDown.
  template <class T = TControl3D>
  T* Add(TFmxObject* AParent) {
    T* c = rtl::Create<T>(FRoot);
    c->SetParent(AParent);
    return c;
  }
  TTestViewport* FRoot = nullptr;
};

TEST_F(Control3DTest, AbsoluteMatricesOfAChainMatchHandComputedOnes) {
  auto* parent = Add(FRoot);
  parent->Position()->SetPoint({1, 2, 3});
  parent->RotationAngle()->SetZ(90);
  parent->Scale()->SetPoint({2, 2, 2});
  auto* child = Add(parent);
  child->Position()->SetX(1);
  child->RotationAngle()->SetX(90);

  // Parent: scaling 2, then a quarter turn about Z ((1,0,0) goes to (0,1,0)), then (1,2,3).
  ExpectMatrixNear(parent->LocalMatrix(), TMatrix3D::Create(0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1));
  // Child: a quarter turn about X ((0,1,0) goes to (0,0,1)), then (1,0,0); in absolute
  // space the child's local rows go through the parent's matrix.
  ExpectMatrixNear(child->LocalMatrix(), TMatrix3D::Create(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 1));
  // The child's local matrix times the parent's: its translation row (1, 0, 0) goes through the
  // parent to (0, 2, 0) + (1, 2, 3) = (1, 4, 3).
  ExpectMatrixNear(child->AbsoluteMatrix(), TMatrix3D::Create(0, 2, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 1, 4, 3, 1));
  ExpectPointNear(child->AbsolutePosition(), {1, 4, 3});
  // Local (0, 1, 0) turns to (0, 0, 1) and moves to (1, 0, 1); through the parent x = 1 gives (0,
  // 2, 0) and z = 1 gives (0, 0, 2), plus (1, 2, 3) gives (1, 4, 5).
  ExpectPointNear(child->LocalToAbsolute3D({0, 1, 0}), {1, 4, 5});
  ExpectPointNear(child->AbsoluteToLocal3D({1, 4, 5}), {0, 1, 0});
  ExpectMatrixNear(child->AbsoluteMatrix() * child->InvAbsoluteMatrix(), TMatrix3D::Identity());

  // Moving the parent moves the child.
  parent->Position()->SetX(11);
  // Only the parent's translation row changes: (0, 2, 0) + (11, 2, 3) = (11, 4, 3).
  ExpectPointNear(child->AbsolutePosition(), {11, 4, 3});
  // Setting an absolute position goes through the parent's inverse.
  child->SetAbsolutePosition({11, 4, 7});
  ExpectPointNear(child->AbsolutePosition(), {11, 4, 7});
  // (11, 4, 7) minus the parent's (11, 2, 3) is (0, 2, 4); undoing the parent's turn and scale of
  // 2 gives local (1, 0, 2).
  ExpectPointNear(child->Position()->Point(), {1, 0, 2});
}

TEST_F(Control3DTest, SmallScalesAndOffsetsAreLeftOut) {
  auto* c = Add(FRoot);
  c->Scale()->SetPoint({1.00005f, 1, 1});
  c->Position()->SetPoint({0.0005f, 0, 0});
  // Without the cut-off, the scale's 5e-5 and the offset's 5e-4 would both exceed the 1e-5
  // tolerance of the comparison.
  ExpectMatrixNear(c->LocalMatrix(), TMatrix3D::Identity());
}

struct TAngleCase {
  Single Set;
  Single ReadBack;
};

class RotationAngleTest : public Control3DTest, public ::testing::WithParamInterface<TAngleCase> {};

TEST_P(RotationAngleTest, AngleReadsBackWithinAFullTurn) {
  // The angle is set both component by component and as a whole point, so both setters must bring
  // it into one full turn.
  for (bool whole : {false, true}) {
    auto* c = Add(FRoot);
    if (whole)
      c->RotationAngle()->SetPoint({0, 0, GetParam().Set});
    else
      c->RotationAngle()->SetZ(GetParam().Set);
    EXPECT_NEAR(c->RotationAngle()->Z(), GetParam().ReadBack, 1e-4f);
    const Single radians = GetParam().ReadBack * std::numbers::pi_v<Single> / 180;
    ExpectMatrixNear(c->LocalMatrix(), TMatrix3D::CreateRotationZ(radians));
  }
}

// Set and read-back pairs: 370 reads as 10, -90 as 270 and 450 as 90, while 35 stays as it is.
INSTANTIATE_TEST_SUITE_P(Angles, RotationAngleTest,
                         ::testing::Values(TAngleCase{370, 10}, TAngleCase{-90, 270}, TAngleCase{450, 90},
                                           TAngleCase{35, 35}));

TEST_F(Control3DTest, RotationAccumulatesInTheQuaternionAxisByAxis) {
  auto* c = Add(FRoot);
  c->RotationAngle()->SetZ(30);
  c->RotationAngle()->SetZ(50);  // 20 more
  // The matrix shows a turn of 50 degrees, not 70, so setting Z again replaces the angle rather
  // than adding to it.
  ExpectMatrixNear(c->LocalMatrix(), TMatrix3D::CreateRotationZ(50 * std::numbers::pi_v<Single> / 180));
  // X, then Y: the quaternion is Q(x) * Q(y), so X turns first.
  auto* d = Add(FRoot);
  d->RotationAngle()->SetPoint({90, 90, 0});
  const Single q = std::numbers::pi_v<Single> / 2;
  ExpectMatrixNear(d->LocalMatrix(), TMatrix3D::CreateRotationX(q) * TMatrix3D::CreateRotationY(q));
  // Resetting clears both the matrix and the stored angles.
  d->ResetRotationAngle();
  ExpectMatrixNear(d->LocalMatrix(), TMatrix3D::Identity());
  EXPECT_EQ(d->RotationAngle()->Point(), (TPoint3D{0, 0, 0}));
}

TEST(Position3DTest, ComponentChangesCallTheirOwnEventOrOnChange) {
  TPosition3D p({1, 2, 3});
  std::string calls;
  p.OnChange = [&](rtl::TObject*) { calls += "all "; };
  p.OnChangeX = [&](rtl::TObject*) { calls += "x "; };
  // SetX calls only OnChangeX; SetY has no event of its own and calls OnChange; SetZ(3) changes
  // nothing; SetPoint calls OnChange once; SetPointNoChange calls nothing, which gives "x all all
  // ".
  p.SetX(5);
  p.SetY(6);
  p.SetZ(3);  // unchanged: nothing
  p.SetPoint({0, 0, 0});
  p.SetPointNoChange({1, 1, 1});
  EXPECT_EQ(calls, "x all all ");
  EXPECT_EQ(p.Point(), (TPoint3D{1, 1, 1}));
  // The default stays the point passed to the constructor, whatever was set afterwards.
  EXPECT_EQ(p.DefaultValue(), (TPoint3D{1, 2, 3}));
}

struct TRayCase {
  const char* Name;
  TPoint3D Position, Rotation, Scale;
  TPoint3D RayPos, RayDir;
  bool Hit;
  TPoint3D Expected;
};

class RayCastTest : public Control3DTest, public ::testing::WithParamInterface<TRayCase> {};

// The default size is 1, so the cube spans -0.5 to 0.5 on each axis before its placement is
// applied.
TEST_P(RayCastTest, UnitCube) {
  const TRayCase& c = GetParam();
  auto* cube = Add(FRoot);
  cube->Position()->SetPoint(c.Position);
  cube->RotationAngle()->SetPoint(c.Rotation);
  cube->Scale()->SetPoint(c.Scale);
  // The hit point starts at 99s, so a reported hit must overwrite it.
  TPoint3D hit{99, 99, 99};
  EXPECT_EQ(cube->RayCastIntersect(c.RayPos, c.RayDir, hit), c.Hit) << c.Name;
  if (c.Hit) ExpectPointNear(hit, c.Expected, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(
    Rays, RayCastTest,
    ::testing::Values(
        TRayCase{"front", {}, {}, {1, 1, 1}, {0, 0, -5}, {0, 0, 1}, true, {0, 0, -0.5f}},
        TRayCase{"side", {}, {}, {1, 1, 1}, {3, 0.25f, 0.1f}, {-2, 0, 0}, true, {0.5f, 0.25f, 0.1f}},
        TRayCase{"diagonal", {}, {}, {1, 1, 1}, {-2, -2, 0}, {1, 1, 0}, true, {-0.5f, -0.5f, 0}},
        TRayCase{"past the edge", {}, {}, {1, 1, 1}, {0.6f, 0, -5}, {0, 0, 1}, false, {}},
        TRayCase{"away from it", {}, {}, {1, 1, 1}, {0, 0, -5}, {0, 0, -1}, false, {}},
        TRayCase{"from inside", {}, {}, {1, 1, 1}, {0, 0, 0}, {0, 1, 0}, true, {0, 0.5f, 0}},
        TRayCase{"moved", {10, 0, 0}, {}, {1, 1, 1}, {10, 0, -5}, {0, 0, 1}, true, {10, 0, -0.5f}},
        TRayCase{"stretched and turned", {10, 0, 0}, {0, 90, 0}, {2, 1, 1}, {10, 0, -5}, {0, 0, 1}, true,
                 {10, 0, -1}}));

TEST_F(Control3DTest, GlobalBoundsHoldTheTransformedBox) {
  auto* c = Add(FRoot);
  // A size of 2, 4 by 6 gives local bounds of plus or minus 1, 2 and 3.
  c->SetSize(2, 4, 6);
  c->Position()->SetPoint({1, 1, 1});
  c->RotationAngle()->SetZ(90);
  // A quarter turn about Z swaps the X and Y extents to plus or minus 2 and 1; the shift by (1, 1,
  // 1) then gives X -1 to 3, Y 0 to 2, Z -2 to 4.
  const TBoundingBox box = c->GlobalBounds();
  EXPECT_NEAR(box.Left, -1, 1e-4f);
  EXPECT_NEAR(box.Right, 3, 1e-4f);
  EXPECT_NEAR(box.Top, 0, 1e-4f);
  EXPECT_NEAR(box.Bottom, 2, 1e-4f);
  EXPECT_NEAR(box.Near, -2, 1e-4f);
  EXPECT_NEAR(box.Far, 4, 1e-4f);
  EXPECT_EQ(c->LocalBounds(), TBoundingBox::Create({-1, -2, -3}, {1, 2, 3}));
}

class TCountingControl : public TControl3D {
  NV_CLASS(TCountingControl, TControl3D)
 public:
  using TControl3D::TControl3D;
  int Resizes = 0;
  std::vector<std::string>* Log = nullptr;

 protected:
  // Counts resizes instead of reacting to them.
  void Resize3D() override { ++Resizes; }
  void Render() override {
    // Logs the object's name when it draws, if a log is attached.
    if (Log) Log->push_back(Name());
  }
};
NV_IMPLEMENT_CLASS(TCountingControl, "Controls3DTest")

TEST_F(Control3DTest, SizeChangesRunResize3DAndAskForAFrame) {
  auto* c = Add<TCountingControl>(FRoot);
  const int before = FRoot->Renders;
  c->SetWidth(2);
  c->SetSize(2, 3, 4);
  c->SetDepth(4);  // unchanged
  // SetWidth(2) changes the width from its default of 1, and SetSize(2, 3, 4) changes height and
  // depth; SetDepth(4) matches the current depth, so there are two resizes.
  EXPECT_EQ(c->Resizes, 2);
  EXPECT_GT(FRoot->Renders, before);
  // TagObject keeps any object (not owned).
  c->SetTagObject(FRoot);
  EXPECT_EQ(c->TagObject(), FRoot);
}

TEST_F(Control3DTest, UpdatesReachTheChildrenAndEndWithAFrame) {
  auto* a = Add(FRoot);
  auto* b = Add(a);
  a->BeginUpdate();
  // BeginUpdate on a parent puts its children into the update state too.
  EXPECT_TRUE(b->IsUpdating());
  const int before = FRoot->Renders;
  a->EndUpdate();
  EXPECT_FALSE(b->IsUpdating());
  EXPECT_GT(FRoot->Renders, before);
}

TEST_F(Control3DTest, RenderDrawsOpaqueChildrenFirstThenOnRenderAndTheRest) {
  std::vector<std::string> log;
  auto* parent = Add<TCountingControl>(FRoot);
  parent->SetName("parent");
  parent->Log = &log;
  for (const char* name : {"glass", "stone", "hidden", "wood"}) {
    auto* c = Add<TCountingControl>(parent);
    c->SetName(name);
    c->Log = &log;
    c->OnRender = [&log, name](rtl::TObject*, TContext3D*) { log.push_back(std::string("on ") + name); };
  }
  // Child order is glass 0, stone 1, hidden 2, wood 3.
  static_cast<TControl3D*>(parent->Children(1))->SetOpaque(true);
  static_cast<TControl3D*>(parent->Children(3))->SetOpaque(true);
  static_cast<TControl3D*>(parent->Children(2))->SetVisible(false);
  parent->RenderInternal();
  // The parent draws itself first, then its opaque children in child order, each followed by its
  // OnRender, then the others; the hidden child runs neither Render nor OnRender.
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "stone", "on stone", "wood", "on wood", "glass", "on glass"}));
}

TEST_F(Control3DTest, LightsJoinAndLeaveTheirViewport) {
  auto* group = Add(FRoot);
  // The light sits under a group and still registers with the viewport through the parent chain.
  auto* light = Add<TLight>(group);
  ASSERT_EQ(FRoot->Lights.size(), 1u);
  light->SetLightType(TLightType::Spot);
  light->Position()->SetPoint({0, -15, -5});
  light->RotationAngle()->SetX(90);
  const TLightDescription d = light->LightDescription();
  EXPECT_EQ(d.LightType, TLightType::Spot);
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.Color, claWhite);
  ExpectPointNear(d.Position, {0, -15, -5});
  ExpectPointNear(d.Direction, {0, -1, 0});  // +Z turned a quarter about X
  // Detaching the group removes its light from the viewport, reattaching adds it back, and freeing
  // the light removes it, so no freed light stays in the list.
  group->SetParent(nullptr);
  EXPECT_TRUE(FRoot->Lights.empty());
  group->SetParent(FRoot);
  EXPECT_EQ(FRoot->Lights.size(), 1u);
  rtl::Free(light);
  EXPECT_TRUE(FRoot->Lights.empty());
}

TEST_F(Control3DTest, CamerasLookAlongTheirDirectionOrAtTheirTarget) {
  auto* camera = Add<TCamera>(FRoot);
  camera->Position()->SetPoint({0, 0, -20});
  // The angle of view starts at 45.
  EXPECT_EQ(camera->AngleOfView(), 45);
  // The origin is 20 units in front of the camera (view space looks along -Z).
  ExpectPointNear(TPoint3D{0, 0, 0} * camera->CameraMatrix(), {0, 0, -20}, 1e-4f);
  // The screen's up (-Y in the world) is +Y in view space.
  ExpectPointNear(TPoint3D{0, -1, -20} * camera->CameraMatrix(), {0, 1, 0}, 1e-4f);
  auto* target = Add<TDummy>(FRoot);
  target->Position()->SetPoint({10, 0, -20});
  camera->SetTarget(target);
  // The target lies 10 units along X from the camera; once the camera faces it, the target sits 10
  // units ahead at (0, 0, -10) in view space.
  ExpectPointNear(TPoint3D{10, 0, -20} * camera->CameraMatrix(), {0, 0, -10}, 1e-4f);
  rtl::Free(target);
  // Freeing the target clears the camera's reference to it.
  EXPECT_EQ(camera->Target(), nullptr);
}

// A mesh with a unit quad (two triangles) around the origin in the XY plane.
TCustomMesh* MakeQuadMesh(rtl::TComponent* AOwner, TFmxObject* AParent) {
  auto* mesh = rtl::Create<TCustomMesh>(AOwner);
  mesh->SetParent(AParent);
  TMeshData* data = mesh->Data();
  data->VertexBuffer()->SetLength(4);
  const TPoint3D corners[4] = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
  for (int i = 0; i < 4; ++i) data->VertexBuffer()->SetVertices(i, corners[i]);
  data->IndexBuffer()->SetLength(6);
  const int indices[6] = {0, 1, 2, 2, 3, 0};
  for (int i = 0; i < 6; ++i) data->IndexBuffer()->SetIndices(i, indices[i]);
  return mesh;
}

TEST_F(Control3DTest, MeshesMapTheirDataIntoTheirSizeAndDrawIt) {
  TCustomMesh* mesh = MakeQuadMesh(FRoot, FRoot);
  mesh->SetSize(4, 2, 1);
  mesh->Position()->SetX(3);
  mesh->SetOpacity(0.5f);
  // Stretch maps the data's bounds (a flat quad: depth 0 keeps the Z scale) onto the box.
  EXPECT_EQ(mesh->WrapMode(), TMeshWrapMode::Stretch);
  ExpectMatrixNear(mesh->MeshMatrix(), TMatrix3D::CreateScaling({4, 2, 1}) * TMatrix3D::CreateTranslation({0, 0, -0.5f}));
  mesh->SetWrapMode(TMeshWrapMode::Original);
  ExpectMatrixNear(mesh->MeshMatrix(), TMatrix3D::CreateScaling({4, 2, 1}));
  mesh->SetWrapMode(TMeshWrapMode::Fit);
  // Fit scales X and Y by the same factor, 2, the smaller of the box's 4 and 2: the corner (0.5,
  // 0.5, 0) lands on (1, 1, 0).
  ExpectPointNear(TPoint3D{0.5f, 0.5f, 0} * mesh->MeshMatrix(), {1, 1, 0});
  mesh->SetWrapMode(TMeshWrapMode::Resize);
  // Resize uses the data as it is, with no extra mesh matrix.
  ExpectMatrixNear(mesh->MeshMatrix(), TMatrix3D::Identity());
  mesh->SetWrapMode(TMeshWrapMode::Original);

  mesh->RenderInternal();
  ASSERT_EQ(FRoot->Recorder()->Draws.size(), 1u);
  const auto& draw = FRoot->Recorder()->Draws[0];
  EXPECT_EQ(draw.VertexCount, 4);
  EXPECT_FLOAT_EQ(draw.Opacity, 0.5f);
  // The opacity of 0.5 applies only during the mesh's draw; the context is back at 1 afterwards.
  EXPECT_FLOAT_EQ(FRoot->Recorder()->CurrentOpacity(), 1.0f);
  // The recorded matrix is the mesh's scaling followed by the object's own translation of 3 along
  // X.
  ExpectMatrixNear(draw.Matrix, TMatrix3D::CreateScaling({4, 2, 1}) * TMatrix3D::CreateTranslation({3, 0, 0}));

  TPoint3D hit;
  ASSERT_TRUE(mesh->RayCastIntersect({4, 0.5f, -5}, {0, 0, 1}, hit));
  ExpectPointNear(hit, {4, 0.5f, 0});
  // The quad spans x from 3 - 2 to 3 + 2, that is 1 to 5, so a ray at x = 5.5 misses it.
  EXPECT_FALSE(mesh->RayCastIntersect({5.5f, 0, -5}, {0, 0, 1}, hit));
}

TEST(MeshDataTest, SmoothNormalsAverageTheFacesAndWeldWithSlowest) {
  TMeshData data;
  // Two triangles folded along the Y axis, with the shared edge duplicated.
  data.VertexBuffer()->SetLength(6);
  // Vertices 0 and 3 share a position, as do 1 and 5, while vertex 2 belongs only to the first
  // triangle.
  const TPoint3D p[6] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {0, 0, 0}, {-1, 0, 1}, {0, 1, 0}};
  for (int i = 0; i < 6; ++i) data.VertexBuffer()->SetVertices(i, p[i]);
  data.IndexBuffer()->SetLength(6);
  for (int i = 0; i < 6; ++i) data.IndexBuffer()->SetIndices(i, i);
  const std::vector<TPoint3D> faces = data.CalcFaceNormals();
  // Fastest works per index without welding, so vertex 0 gets only its own face's normal.
  data.CalcSmoothNormals(TCalculateNormalMethod::Fastest);
  ExpectPointNear(data.VertexBuffer()->Normals(0), faces[0]);
  // Slowest welds vertices with equal positions, so the shared corners get the average of both
  // faces while vertex 2 keeps face 0's normal.
  data.CalcSmoothNormals(TCalculateNormalMethod::Slowest);
  ExpectPointNear(data.VertexBuffer()->Normals(0), (faces[0] + faces[1]).Normalize());
  ExpectPointNear(data.VertexBuffer()->Normals(3), (faces[0] + faces[1]).Normalize());
  ExpectPointNear(data.VertexBuffer()->Normals(2), faces[0]);
}

TEST_F(Control3DTest, ProxiesDrawTheirSourceAtTheirPlace) {
  TCustomMesh* source = MakeQuadMesh(FRoot, nullptr);  // not in the scene
  source->SetWrapMode(TMeshWrapMode::Original);
  auto* proxy = Add<TProxyObject>(FRoot);
  proxy->SetSourceObject(source);
  proxy->SetSize(2, 2, 2);
  proxy->Position()->SetPoint({0, 0, 7});
  proxy->RenderInternal();
  ASSERT_EQ(FRoot->Recorder()->Draws.size(), 1u);
  ExpectMatrixNear(FRoot->Recorder()->Draws[0].Matrix,
                   TMatrix3D::CreateScaling({2, 2, 2}) * TMatrix3D::CreateTranslation({0, 0, 7}));
  // Drawing through the proxy does not attach the source to the viewport or move it.
  EXPECT_EQ(source->Viewport(), nullptr);
  ExpectPointNear(source->AbsolutePosition(), {0, 0, 0});
  rtl::Free(source);
  // Freeing the source clears the proxy's reference to it.
  EXPECT_EQ(proxy->SourceObject(), nullptr);
}

TEST_F(Control3DTest, LayersPaintTheirTwoDimensionalChildrenIntoTheirBuffer) {
  auto* layer = Add<TCustomLayer3D>(FRoot);
  layer->SetSize(3, 0.35f, 0);
  // Resolution is the number of buffer pixels per unit, so a width of 3 gives 150 pixels.
  EXPECT_EQ(layer->Resolution(), 50);
  EXPECT_EQ(layer->LayerWidth(), 150);
  EXPECT_EQ(layer->LayerHeight(), 17);  // 0.35f is a little below 0.35
  auto* text = rtl::Create<TText>(layer);
  text->SetParent(layer);
  // Contents makes the text fill the layer's whole 2D area of 150 by 17.
  text->SetAlign(TAlignLayout::Contents);
  text->SetText("Hinge Joint");
  text->Font()->SetSize(14);
  EXPECT_EQ(text->BoundsRect(), TRectF::Create(0, 0, 150, 17));
  EXPECT_TRUE(layer->NeedsBufferUpdate());
  ASSERT_EQ(layer->Buffer()->Width(), 150);
  ASSERT_EQ(layer->Buffer()->Height(), 17);
  layer->RenderInternal();
  // Rendering the layer paints its buffer and clears the flag until the next change.
  EXPECT_FALSE(layer->NeedsBufferUpdate());
  int ink = 0;
  for (std::uint32_t p : layer->Buffer()->Pixels()) ink += (p >> 24) != 0;
  EXPECT_GT(ink, 20);
  // A change of a child marks the buffer again; the viewport's scale sizes it.
  text->SetText("Fixed Joint");
  EXPECT_TRUE(layer->NeedsBufferUpdate());
  FRoot->Scale = 2;
  layer->SetResolution(100);
  // The buffer grows with the viewport's scale, 3 * 100 * 2 = 600 pixels, while the text's bounds
  // stay in layer units at 300 by 35.
  EXPECT_EQ(layer->Buffer()->Width(), 600);
  EXPECT_EQ(layer->Buffer()->Height(), 70);
  EXPECT_EQ(text->BoundsRect(), TRectF::Create(0, 0, 300, 35));
}

TEST(FormDescription3DTest, ObjectsLoadWithTheirPlacement) {
  auto* root = rtl::Create<TTestViewport>(nullptr);
  rtl::ReadComponentText(R"(object Viewport1: TTestViewport
  object Dummy1: TDummy
    Position.X = -1.000000000000000000
    Position.Y = -2.000000000000000000
    RotationAngle.Z = 370.000000000000000000
    Width = 1.500000000000000000
    object Light1: TLight
      LightType = Point
      Color = claWhite
      SpotCutOff = 180.000000000000000000
      Position.Y = -15.000000000000000000
    end
  end
end
)",
                         root);
  ASSERT_EQ(root->ChildrenCount(), 1);
  auto* dummy = dynamic_cast<TDummy*>(root->Children(0));
  ASSERT_NE(dummy, nullptr);
  // The 370 degrees from the text read back as 10.
  EXPECT_FLOAT_EQ(dummy->RotationAngle()->Z(), 10);
  EXPECT_FLOAT_EQ(dummy->Width(), 1.5f);
  // Z is absent from the text and stays 0.
  ExpectPointNear(dummy->AbsolutePosition(), {-1, -2, 0});
  ASSERT_EQ(root->Lights.size(), 1u);
  EXPECT_EQ(root->Lights[0]->LightType(), TLightType::Point);
  // The light's local (0, -15, 0) turned 10 degrees about Z by the dummy has y = -15 cos 10
  // degrees, and the dummy adds its own -2.
  EXPECT_NEAR(root->Lights[0]->AbsolutePosition().Y, -2 - 15 * std::cos(10 * std::numbers::pi_v<float> / 180), 1e-4f);
  rtl::Free(root);
}

}  // namespace
