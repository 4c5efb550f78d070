// Meshes and the primitives without drawing: vertex and index layouts, the mesh matrix, the
// instance cache, vertex groups and the definition round trip. Static primitives make their
// GPU buffers on the main thread, so the suite runs on the process-wide GL context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Norvale.Capsule.h"
#include "Norvale.Cube.h"
#include "Norvale.Cylinder.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Mesh.h"
#include "Norvale.Material.h"
#include "Norvale.Sphere.h"
#include "context/GLEnvironment.h"
#include "rtl/Threads.h"

namespace {

using namespace Norvale;
using fmx::TMatrix3D;
using fmx::TPoint3D;

template <class T>
rtl::TOwned<T> Make() {
  return rtl::TOwned<T>(rtl::Create<T>(nullptr));
}

// Runs what the static buffers queued to the main thread.
void PumpQueue() {
  // Runs four passes with a zero wait so the pump never blocks; work still queued after the fourth
  // pass stays unrun here.
  for (int i = 0; i < 4; ++i) rtl::CheckSynchronize(0);
}

// dynamic_cast yields nullptr when the mesh has no definition or one of another type; the counts
// test asserts against that, while the other helpers and tests use the result directly.
TMeshDef* DefOf(TNorvaleMesh* AMesh) { return dynamic_cast<TMeshDef*>(AMesh->Def()); }

// Reads the first three entries of the definition's index source, so the result is the first
// triangle with its winding order.
std::array<int, 3> FirstTriangle(TNorvaleMesh* AMesh) {
  fmx::TIndexBuffer* ib = DefOf(AMesh)->IndexSource();
  return {ib->Indices(0), ib->Indices(1), ib->Indices(2)};
}

::testing::AssertionResult SameMatrix(const TMatrix3D& A, const TMatrix3D& B) {
  // Both matrices are read as runs of sixteen floats starting at m11, so the entries must sit
  // contiguously; a failing entry is reported by its position i in that run.
  const float* a = &A.m11;
  const float* b = &B.m11;
  // Absolute tolerance per entry; the first entry off by more than 1e-5 ends the comparison.
  for (int i = 0; i < 16; ++i)
    if (std::fabs(a[i] - b[i]) > 1e-5f) return ::testing::AssertionFailure() << "entry " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// --- Primitives ------------------------------------------------------------------------------

struct TCountCase {
  const char* Name;
  // Builds the primitive and hands it back as a plain mesh, so one table can hold cubes, spheres,
  // capsules and cylinders.
  std::function<rtl::TOwned<TNorvaleMesh>()> Build;
  int Vertices;
  int Indices;
  // Expected first three indices, which also fix the winding of the first triangle.
  std::array<int, 3> First;
};

TEST(PrimitivesTest, CountsAndFirstTriangles) {
  NV_REQUIRE_GL();
  // Cube counts imply four vertices and six indices per quad with no sharing: one quad per face
  // gives 24 and 36, two widthwise quads on the four faces that span the width give 10 quads (40,
  // 60), and 3x3x3 gives 6 x 9 = 54 quads.
  const TCountCase cases[] = {
      {"cube", [] { return rtl::TOwned<TNorvaleMesh>(Make<TNorvaleCube>().release()); }, 24, 36, {0, 2, 1}},
      {"cube 2x1x1",
       [] {
         auto cube = Make<TNorvaleCube>();
         cube->SetSubdivisionsWidth(2);
         return rtl::TOwned<TNorvaleMesh>(cube.release());
       },
       40, 60, {0, 2, 1}},
      {"cube 3x3x3",
       [] {
         auto cube = Make<TNorvaleCube>();
         cube->SetSubdivisionsWidth(3);
         cube->SetSubdivisionsHeight(3);
         cube->SetSubdivisionsDepth(3);
         return rtl::TOwned<TNorvaleMesh>(cube.release());
       },
       4 * 54, 6 * 54, {0, 2, 1}},
      {"sphere", [] { return rtl::TOwned<TNorvaleMesh>(Make<TNorvaleSphere>().release()); }, 220, 1056, {0, 18, 17}},
      {"capsule", [] { return rtl::TOwned<TNorvaleMesh>(Make<TNorvaleCapsule>().release()); }, 514, 3072, {0, 2 + 2 * 8 * 31, 2}},
      {"cylinder", [] { return rtl::TOwned<TNorvaleMesh>(Make<TNorvaleCylinder>().release()); }, 54, 144, {0, 1, 53}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto mesh = c.Build();
    // The definition's GPU buffers are only made once the main-thread queue runs, so this must
    // come before the BufferObject check.
    PumpQueue();
    TMeshDef* def = DefOf(mesh.get());
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->VertexSource()->Length(), c.Vertices);
    EXPECT_EQ(def->IndexSource()->Length(), c.Indices);
    EXPECT_EQ(FirstTriangle(mesh.get()), c.First);
    // After the mesh is made static, its own CPU buffers are emptied, so vertex data is read
    // through the definition's sources instead.
    EXPECT_EQ(mesh->MeshData()->VertexBuffer()->Length(), 0) << "no CPU copy after MakeStatic";
    EXPECT_EQ(mesh->MeshData()->IndexBuffer()->Length(), 0);
    EXPECT_TRUE(mesh->IsStatic());
    EXPECT_NE(def->BufferObject(), nullptr) << "GPU buffers once the queue ran";
    // Every vertex position and first texture coordinate must be finite.
    for (int i = 0; i < def->VertexSource()->Length(); ++i) {
      const TPoint3D p = def->VertexSource()->Vertices(i);
      const fmx::TPointF t = def->VertexSource()->TexCoord0(i);
      ASSERT_TRUE(std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z) && std::isfinite(t.X) &&
                  std::isfinite(t.Y)) << "vertex " << i;
    }
  }
}

TEST(PrimitivesTest, CubeFacesAndColours) {
  NV_REQUIRE_GL();
  auto cube = Make<TNorvaleCube>();
  // The definition's source keeps the layout: four vertices per face, so face k uses vertices 4k
  // to 4k+3.
  fmx::TVertexBuffer* vb = DefOf(cube.get())->VertexSource();
  // The first quad is the face at y = -0.5, red, facing down.
  EXPECT_EQ(vb->Vertices(0), TPoint3D::Create(-0.5f, -0.5f, -0.5f));
  // Vertex 2 is the corner diagonally opposite vertex 0 in the first quad.
  EXPECT_EQ(vb->Vertices(2), TPoint3D::Create(0.5f, -0.5f, 0.5f));
  EXPECT_EQ(vb->Normals(0), TPoint3D::Create(0, -1, 0));
  EXPECT_EQ(vb->ColorF(0, 0), fmx::TAlphaColorF::Create(1, 0, 0, 1));
  EXPECT_EQ(vb->TexCoord0(0), (fmx::TPointF{0, 1}));
  // The last quad is the face at x = -0.5, yellow.
  EXPECT_EQ(vb->Normals(20), TPoint3D::Create(-1, 0, 0));
  // Vertex 23 is the last of the 24, so it belongs to the last quad (vertices 20 to 23).
  EXPECT_EQ(vb->ColorF(0, 23), fmx::TAlphaColorF::Create(1, 1, 0, 1));
}

TEST(PrimitivesTest, SubdivisionWritersClampAndRebuildOnChangeOnly) {
  NV_REQUIRE_GL();
  auto cube = Make<TNorvaleCube>();
  // Kept so the identity comparison below can tell whether a rebuild replaced the buffer object.
  TMeshBufferObject* buffer = DefOf(cube.get())->BufferObject();
  cube->SetSubdivisionsHeight(1);  // the current value: no rebuild
  EXPECT_EQ(DefOf(cube.get())->BufferObject(), buffer);
  // Zero is not accepted: the writer raises it to the minimum of 1.
  cube->SetSubdivisionsHeight(0);
  EXPECT_EQ(cube->SubdivisionsHeight(), 1);

  auto sphere = Make<TNorvaleSphere>();
  // The sphere's axes are clamped to the range 3 to 128, as the next calls show.
  sphere->SetSubdivisionsAxes(200);
  EXPECT_EQ(sphere->SubdivisionsAxes(), 128);
  sphere->SetSubdivisionsAxes(1);
  EXPECT_EQ(sphere->SubdivisionsAxes(), 3);
  sphere->SetSubdivisionsHeight(1);
  // The height minimum is 2, which leaves only the pole fans; the index count checked next is 18.
  EXPECT_EQ(sphere->SubdivisionsHeight(), 2);
  // Height 2: only the two pole fans.
  EXPECT_EQ(DefOf(sphere.get())->IndexSource()->Length(), 6 * 3 * 1);
  // With 3 axes, vertex 8 is the top pole at y = 0.5.
  EXPECT_EQ(DefOf(sphere.get())->VertexSource()->Vertices(4 * 2 + 0), TPoint3D::Create(0, 0.5f, 0));

  auto capsule = Make<TNorvaleCapsule>();
  capsule->SetRadius(0);
  // A zero radius is raised to 0.01.
  EXPECT_FLOAT_EQ(capsule->Radius(), 0.01f);
  capsule->SetSegments(0);
  EXPECT_EQ(capsule->Segments(), 1);
  capsule->SetRings(5000);
  EXPECT_EQ(capsule->Rings(), 1024);

  auto cylinder = Make<TNorvaleCylinder>();
  cylinder->SetSubdivisionsAxes(500);
  // Unlike the sphere, the cylinder accepts 500 axes unchanged.
  EXPECT_EQ(cylinder->SubdivisionsAxes(), 500) << "no upper limit";
  cylinder->SetSubdivisionsCap(0);
  EXPECT_EQ(cylinder->SubdivisionsCap(), 1);
}

TEST(PrimitivesTest, CapsuleSpansItsHeightAndGuardsItsTextureCoordinates) {
  NV_REQUIRE_GL();
  auto capsule = Make<TNorvaleCapsule>();
  fmx::TVertexBuffer* vb = DefOf(capsule.get())->VertexSource();
  // Sentinels that any vertex Y replaces on the first comparison.
  float lo = 1e9f, hi = -1e9f;
  for (int i = 0; i < vb->Length(); ++i) {
    lo = std::min(lo, vb->Vertices(i).Y);
    hi = std::max(hi, vb->Vertices(i).Y);
  }
  // With its initial settings, the capsule's vertices span exactly -0.5 to 0.5 in Y.
  EXPECT_NEAR(lo, -0.5f, 1e-6f);
  EXPECT_NEAR(hi, 0.5f, 1e-6f);
  // Vertex 0 is the bottom pole, and its texture V of -1 sits outside the 0 to 1 range.
  EXPECT_EQ(vb->Vertices(0), TPoint3D::Create(0, -0.5f, 0));
  EXPECT_EQ(vb->TexCoord0(0), (fmx::TPointF{0, -1}));
  // No straight part (Height = 2 * Radius) and no width: guarded coordinates are 0.
  capsule->SetWidth(0);
  capsule->SetHeight(0.5f);
  // The source is fetched again after the size changes, so the loop reads the rebuilt data
  // whichever buffer now holds it.
  vb = DefOf(capsule.get())->VertexSource();
  for (int i = 0; i < vb->Length(); ++i) {
    ASSERT_TRUE(std::isfinite(vb->TexCoord0(i).X) && std::isfinite(vb->TexCoord0(i).Y)) << i;
    ASSERT_EQ(vb->TexCoord0(i).X, 0) << i;
    ASSERT_EQ(vb->TexCoord0(i).Y, 0) << i;
  }
}

// --- Mesh matrix -----------------------------------------------------------------------------

TEST(MeshMatrixTest, ByWrapMode) {
  auto mesh = Make<TNorvaleMesh>();
  fmx::TVertexBuffer* vb = mesh->MeshData()->VertexBuffer();
  // Two points make the bounding box: AMin and AMax become its opposite corners.
  auto setBox = [&](TPoint3D AMin, TPoint3D AMax) {
    vb->SetLength(2);
    vb->SetVertices(0, AMin);
    vb->SetVertices(1, AMax);
  };
  // The size (2, 3, 4) applies to every case below; only the wrap mode and the box change.
  mesh->SetSize(2, 3, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct TCase {
    const char* Name;
    TMeshWrapMode Mode;
    TPoint3D Min, Max;
    TMatrix3D Expected;
  };
  // In the stretch case, X spans 1 and Z spans 2, so their scales are 2 / 1 = 2 and 4 / 2 = 2. Y
  // spans 0 and is scaled by 1 instead of dividing by zero. The final translation is minus half
  // the size on each axis.
  const TCase cases[] = {
      {"original unit box", TMeshWrapMode::Original, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f},
       TMatrix3D::CreateScaling({2, 3, 4})},
      {"NaN box", TMeshWrapMode::Original, {nan, 0, 0}, {1, 1, 1}, TMatrix3D::Identity()},
      {"stretch flat box", TMeshWrapMode::Stretch, {0, 1, 0}, {1, 1, 2},
       TMatrix3D::CreateTranslation({0, -1, 0}) * TMatrix3D::CreateScaling({2, 1, 2}) *
           TMatrix3D::CreateTranslation({-1, -1.5f, -2})},
      {"resize", TMeshWrapMode::Resize, {-3, -3, -3}, {3, 3, 3}, TMatrix3D::Identity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mesh->SetWrapMode(c.Mode);
    setBox(c.Min, c.Max);
    EXPECT_TRUE(SameMatrix(mesh->GetMeshMatrix(), c.Expected));
  }
  // An inverted box cannot come from points; a static definition's box can.
  TMeshDef def(nullptr);
  mesh->SetDef(&def);
  mesh->SetWrapMode(TMeshWrapMode::Original);
  EXPECT_TRUE(SameMatrix(mesh->GetMeshMatrix(), TMatrix3D::CreateScaling({2, 3, 4})));
  // The stack def is destroyed before the mesh at the end of the test, so the mesh must stop
  // pointing at it first.
  mesh->SetDef(nullptr);
}

// --- Recursive setters and data properties ---------------------------------------------------

TEST(MeshTest, OpacityValueAndVertices) {
  auto mesh = Make<TNorvaleMesh>();
  // A value of exactly 1 leaves Opaque false, while 1.5 sets it; Opacity reads 1 in both cases.
  mesh->SetOpacityValue(1);
  EXPECT_FALSE(mesh->Opaque());
  EXPECT_FLOAT_EQ(mesh->Opacity(), 1);
  mesh->SetOpacityValue(1.5f);
  EXPECT_TRUE(mesh->Opaque());
  EXPECT_FLOAT_EQ(mesh->Opacity(), 1);

  // Three vertices make keys 0 to 2 valid; key 2 is the last one that SetVertices accepts.
  mesh->MeshData()->VertexBuffer()->SetLength(3);
  rtl::TDictionary<rtl::Cardinal, TVertexData> vertices;
  TVertexData v;
  v.Position = {1, 2, 3};
  vertices.Add(2, v);
  mesh->SetVertices(vertices);
  EXPECT_EQ(mesh->Coordinates()[2], TPoint3D::Create(1, 2, 3));
  rtl::TDictionary<rtl::Cardinal, TVertexData> bad;
  // Key 3 is one past the end, so SetVertices throws with the message checked below.
  bad.Add(3, v);
  try {
    mesh->SetVertices(bad);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to set vertices in mesh - invalid index");
  }
}

TEST(MeshTest, RayCastWithoutDefinition) {
  auto mesh = Make<TNorvaleMesh>();
  TPoint3D hit{9, 9, 9}, normal;
  // With no definition and no geometry, the cast fails and still overwrites both outputs, giving
  // hit (0, 0, 0) and normal (0, -1, 0).
  EXPECT_FALSE(mesh->RayCastIntersect({0, 0, -5}, {0, 0, 1}, hit, normal));
  EXPECT_EQ(hit, TPoint3D::Create(0, 0, 0));
  EXPECT_EQ(normal, TPoint3D::Create(0, -1, 0));
  // The triangle lies in z = 0 around the origin, so a ray from (0, 0, -5) along +Z meets it at
  // (0, 0, 0).
  fmx::TMeshData* data = mesh->MeshData();
  data->VertexBuffer()->SetLength(3);
  data->VertexBuffer()->SetVertices(0, {-1, -1, 0});
  data->VertexBuffer()->SetVertices(1, {1, -1, 0});
  data->VertexBuffer()->SetVertices(2, {0, 1, 0});
  data->IndexBuffer()->SetLength(3);
  for (int i = 0; i < 3; ++i) data->IndexBuffer()->SetIndices(i, i);
  ASSERT_TRUE(mesh->RayCastIntersect({0, 0, -5}, {0, 0, 1}, hit, normal));
  EXPECT_EQ(hit, TPoint3D::Create(0, 0, 0));
  EXPECT_EQ(normal, TPoint3D::Create(0, 0, -1)) << "back to the ray origin";
}

TEST(MeshTest, ChildMeshesEnterAndLeaveTheList) {
  auto parent = Make<TNorvaleMesh>();
  auto* child = rtl::Create<TNorvaleMesh>(parent.get());
  child->SetParent(parent.get());
  // SetParent alone adds a mesh child to the parent's list.
  ASSERT_EQ(parent->Meshes().size(), 1u);
  parent->RemoveObject(child);
  EXPECT_TRUE(parent->Meshes().empty());
  child->SetParent(parent.get());
  // Freeing a child that is still parented also removes it from the list, just as RemoveObject
  // does.
  child->Free();
  EXPECT_TRUE(parent->Meshes().empty());
}

// --- Instances -------------------------------------------------------------------------------

TEST(MeshInstancesTest, CacheRules) {
  // The cases run in order on one mesh, so each expected list is the state after all earlier
  // actions; slot 0 always comes first.
  auto mesh = Make<TNorvaleMesh>();
  TNorvaleMeshInstances* instances = mesh->Instances();
  const TMatrix3D m = TMatrix3D::CreateTranslation({1, 2, 3});
  struct TCase {
    const char* Name;
    std::function<void()> Act;
    std::vector<TMatrix3D> Expected;
  };
  const TCase cases[] = {
      {"empty", [] {}, {TMatrix3D::Identity()}},
      {"three items",
       [&] {
         // Items "i0" to "i2" fill slots 1 to 3 with x translations of 1, 2 and 3.
         for (int i = 0; i < 3; ++i) mesh->AddInstanceItem("i" + std::to_string(i), TMatrix3D::CreateTranslation({float(i + 1), 0, 0}));
       },
       {TMatrix3D::Identity(), TMatrix3D::CreateTranslation({1, 0, 0}), TMatrix3D::CreateTranslation({2, 0, 0}),
        TMatrix3D::CreateTranslation({3, 0, 0})}},
      {"cleared", [&] { mesh->ClearInstances(); }, {TMatrix3D::Identity()}},
      {"bare add", [&] { EXPECT_EQ(mesh->AddInstance(m), 1); }, {TMatrix3D::Identity(), m}},
      {"rebuild drops bare matrices", [&] { instances->Changed(); }, {TMatrix3D::Identity()}},
      {"delete without items",
       [&] {
         mesh->AddInstance(m);
         mesh->AddInstance(m);
         mesh->SetInstance(0, m);
         EXPECT_TRUE(mesh->DeleteInstance(0));
         EXPECT_TRUE(mesh->DeleteInstance(2));
         EXPECT_FALSE(mesh->DeleteInstance(-1));
         // Together with the three calls before it, this must leave two slots, identity then m; at
         // that count, index 2 is out of range.
         EXPECT_FALSE(mesh->DeleteInstance(2));
       },
       {TMatrix3D::Identity(), m}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Act();
    EXPECT_EQ(instances->CachedInstancesCount(), static_cast<int>(c.Expected.size()));
    // Each slot is read through the mesh's GetInstance and compared entry by entry.
    for (std::size_t i = 0; i < c.Expected.size(); ++i) EXPECT_TRUE(SameMatrix(mesh->GetInstance(int(i)), c.Expected[i])) << i;
  }
}

TEST(MeshInstancesTest, MessagesAndNeverBuiltCache) {
  auto mesh = Make<TNorvaleMesh>();
  // A collection made with no mesh has no cache slot yet, so even index 0 throws.
  rtl::TOwned<TNorvaleMeshInstances> fresh(rtl::Create<TNorvaleMeshInstances>(nullptr));
  try {
    fresh->GetInstance(0);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to get instance transformation - invalid instance index");
  }
  // Writing slot 0 succeeds where reading it failed; only index 1 throws.
  fresh->SetInstance(0, TMatrix3D::Identity());
  try {
    fresh->SetInstance(1, TMatrix3D::Identity());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "failed to set instance transformation - invalid instance index");
  }
  EXPECT_FALSE(mesh->DeleteInstance(-1));
  mesh->AddInstanceItem("a");
  // With one item, deleting index 1 fails while deleting index 0 succeeds.
  EXPECT_FALSE(mesh->DeleteInstance(1));
  EXPECT_TRUE(mesh->DeleteInstance(0));
}

TEST(MeshInstancesTest, RotationAccumulatesAndNormalises) {
  auto mesh = Make<TNorvaleMesh>();
  TNorvaleMeshInstance* item = mesh->AddInstanceItem("r");
  // 370 degrees is stored as 10.
  item->RotationAngle()->SetZ(370);
  EXPECT_FLOAT_EQ(item->RotationAngle()->Z(), 10);
  const TMatrix3D expected = TMatrix3D::CreateRotationZ(10 * float(M_PI) / 180);
  EXPECT_TRUE(SameMatrix(item->Transform(), expected));
  EXPECT_TRUE(SameMatrix(mesh->GetInstance(1), expected));
  item->RotationAngle()->SetZ(0);
  EXPECT_TRUE(SameMatrix(item->Transform(), TMatrix3D::Identity()));
  // A position within 0.001 of the origin adds no translation.
  item->Position()->SetPoint({0.0005f, 0, 0});
  EXPECT_TRUE(SameMatrix(item->Transform(), TMatrix3D::Identity()));
  // Assigning copies the transform, not the name.
  item->Position()->SetPoint({1, 2, 3});
  TNorvaleMeshInstance* copy = mesh->AddInstanceItem("copy");
  copy->Assign(item);
  EXPECT_EQ(copy->DisplayName(), "copy");
  // Slot 0 belongs to the mesh and slot 1 to item "r", so the copy sits in slot 2 with r's
  // translation.
  EXPECT_TRUE(SameMatrix(mesh->GetInstance(2), TMatrix3D::CreateTranslation({1, 2, 3})));
}

TEST(MeshInstancesTest, ChildMeshesReceiveTheRootsInstances) {
  auto root = Make<TNorvaleMesh>();
  auto* child = rtl::Create<TNorvaleMesh>(root.get());
  // Parented before the root gains its item, yet the child's cache still gets the new matrix: its
  // own slot plus one.
  child->SetParent(root.get());
  root->AddInstanceItem("a", TMatrix3D::CreateTranslation({5, 0, 0}));
  ASSERT_EQ(child->Instances()->CachedInstancesCount(), 2);
  EXPECT_TRUE(SameMatrix(child->GetInstance(1), TMatrix3D::CreateTranslation({5, 0, 0})));
}

// --- Vertex groups ---------------------------------------------------------------------------

TEST(VertexGroupTest, DestroyingAGroupKeepsTheParentsBuffer) {
  // A standalone definition: the mesh that shows it frees it.
  auto* def = rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr));
  // A quad polygon, whose first three vertices the group's indices will pick.
  def->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  // Owned by the definition and added as its child, so loading turns it into a vertex-group mesh.
  auto* group = rtl::Create<TVertexGroupDef>(static_cast<TCustomDef*>(def));
  def->AddChild(group);
  group->IndexSource()->SetLength(3);
  for (int i = 0; i < 3; ++i) group->IndexSource()->SetIndices(i, i);
  auto parent = Make<TNorvaleMesh>();
  parent->LoadFromDefinition(def);
  ASSERT_EQ(parent->Meshes().size(), 1u);
  auto* vertexGroup = dynamic_cast<TNorvaleVertexGroup*>(parent->Meshes()[0]);
  ASSERT_NE(vertexGroup, nullptr);
  fmx::TVertexBuffer* shared = vertexGroup->SharedVertexBuffer();
  // The group draws against the parent's vertex buffer itself, not a copy of it.
  EXPECT_EQ(shared, parent->MeshData()->VertexBuffer());
  EXPECT_EQ(vertexGroup->MeshData()->IndexBuffer()->Length(), 3);
  const int length = shared->Length();
  // Freeing the group must leave the parent's shared vertices untouched in both length and
  // content.
  vertexGroup->Free();
  EXPECT_TRUE(parent->Meshes().empty());
  EXPECT_EQ(parent->MeshData()->VertexBuffer()->Length(), length);
  EXPECT_EQ(parent->MeshData()->VertexBuffer()->Vertices(1), TPoint3D::Create(1, 0, 0));
  // Per the note above, the parent frees the standalone def, so def needs no separate cleanup.
  parent.reset();
}

TEST(VertexGroupTest, AGroupOutlivingItsParentKeepsTheVerticesItDrawsAgainst) {
  auto* def = rtl::Create<TMeshDef>(static_cast<TCustomDef*>(nullptr));
  def->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
  // Owned by def but never added as its child, so LoadFromDefinition makes no group from it.
  auto* groupDef = rtl::Create<TVertexGroupDef>(static_cast<TCustomDef*>(def));
  auto parent = Make<TNorvaleMesh>();
  parent->LoadFromDefinition(def);
  // A group owned elsewhere, drawing against the parent's vertices.
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* group = rtl::Create<TNorvaleVertexGroup>(owner.get());
  group->SetParent(parent.get());
  // Applies the group definition directly, giving the group its link to the parent's vertices.
  group->ApplyDefinitionToMeshData(groupDef, group->MeshData());
  // Freed right after it is applied, which shows the group keeps nothing it needs from it.
  groupDef->Free();
  // Taken out of the tree, then the parent goes first.
  parent->RemoveObject(group);
  parent.reset();
  // The group still holds the three vertices after the parent is gone.
  ASSERT_NE(group->SharedVertexBuffer(), nullptr);
  EXPECT_EQ(group->SharedVertexBuffer()->Length(), 3);
  EXPECT_EQ(group->SharedVertexBuffer()->Vertices(1), TPoint3D::Create(1, 0, 0));
}

// --- Definitions -----------------------------------------------------------------------------

TEST(MeshDefinitionTest, RoundTrip) {
  TMeshDef def(nullptr);
  def.SetId("Box");
  def.AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
  // WrapMode is stored as an integer, and the load maps 2 to Stretch.
  def.Properties().AddOrSetValue("WrapMode", rtl::TValue::From<rtl::Integer>(2));
  def.Properties().AddOrSetValue("ShowNormals", rtl::TValue::From(true));
  // Owned by def through its parent argument and listed in def's instances, so loading adds one
  // instance item.
  auto* instance = rtl::Create<TMeshInstanceDef>(static_cast<TCustomMeshDef*>(&def));
  instance->SetId("first");
  instance->SetPosition({1, 2, 3});
  instance->SetScale({1, 1, 1});
  def.Instances().Add(instance);
  auto mesh = Make<TNorvaleMesh>();
  mesh->LoadFromDefinition(&def);
  // The definition's Id becomes the mesh's qualified name.
  EXPECT_EQ(mesh->QualifiedName(), "Box");
  EXPECT_EQ(mesh->WrapMode(), TMeshWrapMode::Stretch);
  EXPECT_TRUE(mesh->ShowNormals());
  EXPECT_EQ(mesh->MeshData()->VertexBuffer()->Length(), 3);
  ASSERT_EQ(mesh->Instances()->Count(), 1);
  EXPECT_TRUE(SameMatrix(mesh->GetInstance(1), TMatrix3D::CreateTranslation({1, 2, 3})));

  TMeshDef out(nullptr);
  mesh->SetFlatShading(false);
  // Storing writes the instances back with their Id and position, along with the mesh settings as
  // properties.
  mesh->StoreToDefinition(&out);
  ASSERT_EQ(out.Instances().Count(), 1);
  EXPECT_EQ(out.Instances()[0]->Id(), "first");
  EXPECT_EQ(out.Instances()[0]->Position(), TPoint3D::Create(1, 2, 3));
  rtl::TValue value;
  ASSERT_TRUE(out.Properties().TryGetValue("WrapMode", value));
  EXPECT_EQ(value.AsType<rtl::Integer>(), 2);
  ASSERT_TRUE(out.Properties().TryGetValue("NormalsColor", value));
  EXPECT_EQ(value.AsType<fmx::TAlphaColorF>().ToAlphaColor(), fmx::TAlphaColor(0xFFFF0000));
  // def lives on the stack; detaching keeps the mesh's teardown from reaching it.
  mesh->SetDef(nullptr);
}

TEST(MeshDefinitionTest, RoundTripWithAMaterial) {
  NV_REQUIRE_GL();
  TModelDef model;
  // Owned by the model, which the mesh definition below shares.
  auto* material = new TMaterialDef(&model, "Glass");
  material->SetKind(TMaterialDefKind::mkLambert);
  material->SetUseOpacity(true);
  material->SetOpacity(0.5f);
  material->SetDoubleSided(true);
  auto* def = rtl::Create<TMeshDef>(static_cast<TCustomDef*>(&model));
  model.AddMesh(def);
  def->SetId("Pane");
  def->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
  auto* ref = rtl::Create<TMaterialRefDef>();
  ref->SetId("Glass");
  ref->SetReference(material);
  def->SetMaterial(ref);
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* mesh = rtl::Create<TNorvaleMesh>(owner.get());
  mesh->LoadFromDefinition(def);
  // Loading made a Lambert material source from the referenced definition, tagged with that
  // definition and owned by the mesh.
  auto* source = dynamic_cast<TNorvaleLambertMaterialSource*>(mesh->MaterialSource());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->TagObject(), material);
  EXPECT_EQ(source->Owner(), mesh);
  EXPECT_FALSE(mesh->Opaque());
  EXPECT_FLOAT_EQ(mesh->Opacity(), 0.5f);
  EXPECT_TRUE(mesh->TwoSide());
  // Loading also wrote the double-sided setting back into the definition as TwoFace.
  EXPECT_EQ(def->FaceOrientation(), TFaceOrientation::TwoFace);
  ASSERT_EQ(mesh->Materials()->Count(), 1);
  // A further request under the same owner reuses the source (across the meshes of a model
  // once the model component is their search root).
  EXPECT_EQ(TNorvaleMaterial::CreateMaterial(mesh, &model, ref), source);
  // And back: the settings land in the definition's properties.
  mesh->SetWrapMode(TMeshWrapMode::Fit);
  // Fit is stored as its integer value, and the material reference still points to the same
  // definition.
  mesh->StoreToDefinition(def);
  rtl::TValue value;
  ASSERT_TRUE(def->Properties().TryGetValue("WrapMode", value));
  EXPECT_EQ(value.AsType<rtl::Integer>(), static_cast<rtl::Integer>(TMeshWrapMode::Fit));
  EXPECT_EQ(def->Material()->Reference(), material);
  // Frees the mesh and its material source while the model and its definitions still exist.
  owner.reset();
}

TEST(MeshDefinitionTest, FailuresAreWrapped) {
  auto mesh = Make<TNorvaleMesh>();
  TTransformDef notAMesh(nullptr);
  try {
    // A transform definition is not a mesh definition, so loading throws.
    mesh->LoadFromDefinition(&notAMesh);
    FAIL();
  } catch (const std::exception& e) {
    // rfind at position 0 checks that the message begins with the method's prefix.
    EXPECT_EQ(std::string(e.what()).rfind("TNorvaleMesh.LoadFromDefinition(): ", 0), 0u) << e.what();
  }
  // Clears the definition link before notAMesh, a stack object, is destroyed.
  mesh->SetDef(nullptr);
}

}  // namespace
