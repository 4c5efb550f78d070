// Meshes: sub-meshes, polygons, face and smooth normals, tangents, texture coordinates,
// transformation baking, bounding boxes, the octree and ray casts, and the exchange with the
// framework's mesh data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"
#include "definitions/MeshTestSupport.h"

using namespace Norvale;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using fmx::TVertexFormat;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::MessageOf;
using nvtest::ParseObject;

using nvtest::NewMesh;
using nvtest::IndicesOf;

namespace {

// Compares each axis separately within the tolerance; the default of 1e-5 suits normalised
// vectors, and looser values are passed where a result goes through matrices or a faceted surface.
void ExpectNear(const TPoint3D& AActual, const TPoint3D& AExpected, Single ATolerance = 1e-5f) {
  EXPECT_NEAR(AActual.X, AExpected.X, ATolerance);
  EXPECT_NEAR(AActual.Y, AExpected.Y, ATolerance);
  EXPECT_NEAR(AActual.Z, AExpected.Z, ATolerance);
}

// A mesh of shared vertices: AFormat, the positions and the triangles' indices.
TOwned<TMeshDef> IndexedMesh(const std::vector<TPoint3D>& APositions, const std::vector<Integer>& AIndices,
                             fmx::TVertexFormats AFormat = {TVertexFormat::Vertex, TVertexFormat::Normal,
                                                            TVertexFormat::TexCoord0, TVertexFormat::BiNormal,
                                                            TVertexFormat::Tangent}) {
  // Only positions are written, so normals, texture coordinates, tangents and binormals keep
  // whatever the new buffer starts with. BoundingBoxChanged is called after the positions are in
  // place, so queries that use the box (spherical texture coordinates, ray-cast rejection) see
  // these positions.
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->CreateVertexSource(AFormat);
  mesh->CreateIndexSource(fmx::TIndexFormat::UInt32);
  mesh->VertexSource()->SetLength(static_cast<Integer>(APositions.size()));
  for (std::size_t i = 0; i < APositions.size(); ++i)
    mesh->VertexSource()->SetVertices(static_cast<Integer>(i), APositions[i]);
  mesh->IndexSource()->SetLength(static_cast<Integer>(AIndices.size()));
  for (std::size_t i = 0; i < AIndices.size(); ++i)
    mesh->IndexSource()->SetIndices(static_cast<Integer>(i), AIndices[i]);
  mesh->BoundingBoxChanged();
  return mesh;
}

// --- Sub-meshes ----------------------------------------------------------------------------------

TEST(MeshDef, SubMeshesAreFoundAddedAndRemoved) {
  // Looks up a sub-mesh by id. The test shows that an id with a leading '#' and different letter
  // case still finds it.
  TOwned<TMeshDef> mesh = NewMesh("root");
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  sub->SetId("Sub");
  mesh->AddMesh(sub);
  TTransformDef* node = rtl::Create<TTransformDef>(mesh.get());
  node->SetId("node");
  mesh->AddChild(node);
  EXPECT_EQ(mesh->FindMeshById("#sub", false), sub);
  // A non-mesh node with the requested id gives nullptr when the second argument is false, and
  // raises when it is true.
  EXPECT_EQ(mesh->FindMeshById("node", false), nullptr);
  EXPECT_EQ(MessageOf([&] { mesh->FindMeshById("node", true); }),
            "transform with id \"node\" found, but not a mesh node");
  EXPECT_EQ(MessageOf([&] { mesh->FindMeshById("none", true); }), "transform with id \"none\" not found");
  // RenderByVertexGroups follows the presence of a TVertexGroupDef among the meshes: false before
  // the group is added, true while it is there, and false again after it is removed.
  EXPECT_FALSE(mesh->RenderByVertexGroups());
  TVertexGroupDef* group = rtl::Create<TVertexGroupDef>(mesh.get());
  mesh->AddMesh(group);
  EXPECT_TRUE(mesh->RenderByVertexGroups());
  mesh->RemoveMesh(group);
  EXPECT_FALSE(mesh->RenderByVertexGroups());
  // Two entries remain once the vertex group has been removed.
  EXPECT_EQ(mesh->Meshes()->Count(), 2);
}

TEST(MeshDef, MeshesMemberIsReadLikeChildren) {
  TOwned<TMeshDef> mesh = NewMesh();
  // "Meshes" is read with the same element rules as "Children". An element without "Type" becomes
  // a TMeshDef owned by the mesh being read, and the vertex group read here switches on
  // RenderByVertexGroups.
  mesh->FromJSON(nullptr, ParseObject(R"({"Id":"m","Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"a"}],
      "Meshes":[{"Type":"Norvale.DefTypes.TVertexGroupDef","Id":"g"},{"Id":"s"}]})")
                              .get());
  ASSERT_EQ(mesh->Meshes()->Count(), 3);
  EXPECT_EQ((*mesh->Meshes())[1]->ClassName(), "TVertexGroupDef");
  EXPECT_EQ((*mesh->Meshes())[2]->ClassName(), "TMeshDef");
  EXPECT_EQ((*mesh->Meshes())[2]->Owner(), mesh.get());
  EXPECT_TRUE(mesh->RenderByVertexGroups());
  TOwned<TMeshDef> bad = NewMesh();
  // Raises EInvalidCast when "Meshes" is not an array, or when one of its elements is not an
  // object.
  EXPECT_THROW(bad->FromJSON(nullptr, ParseObject(R"({"Meshes":{}})").get()), rtl::EInvalidCast);
  EXPECT_THROW(bad->FromJSON(nullptr, ParseObject(R"({"Meshes":["x"]})").get()), rtl::EInvalidCast);
}

TEST(MeshDef, StaticFlagReachesTheSubMeshes) {
  TOwned<TMeshDef> mesh = NewMesh();
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  mesh->AddMesh(sub);
  sub->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  TOwned<TMeshBufferObject> owner(rtl::Create<TMeshBufferObject>(nullptr));
  // Links the sub-mesh's buffers into a buffer object, so there is a link for the parent's flag
  // change to drop.
  sub->LinkMeshBuffer(owner.get(), sub->VertexSource(), sub->IndexSource());
  // Clearing the static flag on the parent must also clear it on the sub-mesh and unlink the
  // sub-mesh's buffers.
  mesh->SetIsStatic(false);
  EXPECT_FALSE(sub->IsStatic());
  EXPECT_FALSE(sub->BuffersLinked());
}

// --- Polygons ------------------------------------------------------------------------------------

TEST(MeshDef, FourPointFanGivesSixVerticesAndIndicesZeroToFive) {
  TOwned<TMeshDef> mesh = NewMesh();
  const T3DPolygon quad{{0, 0, 0}, {2, 0, 0}, {2, 1, 1}, {0, 1, 1}};
  // A four-point polygon is fanned from its first point into the triangles (0,1,2) and (0,2,3).
  // Nothing is shared between them, so there are six vertices and the indices run straight
  // through.
  mesh->AddPolygon(quad);
  const fmx::TVertexBuffer* vb = mesh->VertexSource();
  ASSERT_EQ(vb->Length(), 6);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(vb->Vertices(3), quad[0]);
  EXPECT_EQ(vb->Vertices(4), quad[2]);
  EXPECT_EQ(vb->Vertices(5), quad[3]);
  for (Integer t = 0; t < 2; ++t) {
    // Face t uses the corners 0, t+1 and t+2, and all three of its vertices get the same normal.
    // For t = 0: (2,0,0)×(2,1,1) = (0,-2,2), which normalises to (0,-0.707,0.707).
    const TPoint3D expected = (quad[t + 1] - quad[0]).CrossProduct(quad[t + 2] - quad[0]).Normalize();
    for (Integer c = 0; c < 3; ++c) ExpectNear(vb->Normals(3 * t + c), expected);
  }
  // Texture coordinates come from the directions seen from the box centre.
  EXPECT_NEAR(vb->TexCoord0(1).X, std::asin((quad[1] - TPoint3D{1, 0.5f, 0.5f}).Normalize().X) / M_PI + 0.5, 1e-5);
}

TEST(MeshDef, FaceNormalsAndPolygonNormalsHaveOppositeWindings) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  // AddPolygon gives this counter-clockwise square the normal +Z, while CalcFaceNormals computes
  // -Z for the same triangles.
  for (Integer i = 0; i < 6; ++i) EXPECT_EQ(mesh->VertexSource()->Normals(i), (TPoint3D{0, 0, 1}));
  // With false as the first argument, only the face normal list is filled and the vertex normals
  // are left alone. With true, the face normals are also written onto the vertices.
  mesh->CalcFaceNormals(false, false);
  ASSERT_EQ(mesh->FaceNormals().size(), 2u);
  for (const TPoint3D& n : mesh->FaceNormals()) EXPECT_EQ(n, (TPoint3D{0, 0, -1}));
  EXPECT_EQ(mesh->VertexSource()->Normals(0), (TPoint3D{0, 0, 1}));
  mesh->CalcFaceNormals(true, false);
  EXPECT_EQ(mesh->VertexSource()->Normals(0), (TPoint3D{0, 0, -1}));
}

TEST(MeshDef, PolygonTakesGivenTextureCoordinatesAndNormals) {
  TOwned<TMeshDef> mesh = NewMesh();
  // The given texture coordinates and normals are copied corner for corner onto the new vertices,
  // instead of being derived.
  mesh->AddPolygon(TPolygon{{0, 0}, {1, 0}, {0, 1}}, TPolygon{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}},
                   T3DPolygon{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  const fmx::TVertexBuffer* vb = mesh->VertexSource();
  EXPECT_EQ(vb->TexCoord0(2), (fmx::TPointF{0.5f, 0.6f}));
  EXPECT_EQ(vb->Normals(1), (TPoint3D{0, 1, 0}));
  // A second polygon appends three fresh vertices, and its indices continue at 3, 4 and 5.
  mesh->AddPolygon(TPolygon{{0, 0}, {1, 0}, {0, 1}});
  EXPECT_EQ(vb->Length(), 6);
  EXPECT_EQ(IndicesOf(mesh->IndexSource()), (std::vector<Integer>{0, 1, 2, 3, 4, 5}));
}

// One invalid AddPolygon call, together with the exact message it must raise.
struct TPolygonErrorCase {
  const char* Name;
  std::function<void(TMeshDef&)> Call;
  const char* Message;
};
// Lets gtest label each parameter by its Name instead of dumping its bytes.
void PrintTo(const TPolygonErrorCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class MeshDefPolygonErrors : public testing::TestWithParam<TPolygonErrorCase> {};

TEST_P(MeshDefPolygonErrors, RaiseBeforeChangingAnything) {
  TOwned<TMeshDef> mesh = NewMesh();
  EXPECT_EQ(MessageOf([&] { GetParam().Call(*mesh); }), GetParam().Message);
  // Both buffers must still be absent, so validation happens before anything is created.
  EXPECT_EQ(mesh->VertexSource(), nullptr);
  EXPECT_EQ(mesh->IndexSource(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Polygons, MeshDefPolygonErrors,
    testing::Values(
        TPolygonErrorCase{"TwoPoints2D", [](TMeshDef& M) { M.AddPolygon(TPolygon{{0, 0}, {1, 0}}); },
                          "invalid polygon length - at least 3 vertices needed"},
        TPolygonErrorCase{"TwoPoints3D", [](TMeshDef& M) { M.AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}}); },
                          "invalid polygon length - at least 3 vertices needed"},
        TPolygonErrorCase{"TexCoords",
                          [](TMeshDef& M) {
                            // One texture coordinate for three points fails the texture-coordinate
                            // length check.
                            M.AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, TPolygon{{0, 0}}, T3DPolygon());
                          },
                          "invalid polygon texture coordinates length - number of texture coordinates not equal to "
                          "number of vertices"},
        TPolygonErrorCase{"Normals",
                          [](TMeshDef& M) {
                            // An empty texture-coordinate list is accepted here, and the single
                            // normal for three points fails the normal length check.
                            M.AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, TPolygon(), T3DPolygon{{0, 0, 1}});
                          },
                          "invalid polygon normals length - number of normals not equal to number of vertices"}));

// --- Smooth normals ------------------------------------------------------------------------------

TEST(MeshDef, FastestSmoothingSumsTheFacesSharingAVertex) {
  // Two triangles sharing the edge 0-1 by index, at a right angle.
  TOwned<TMeshDef> mesh = IndexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 2, 0, 3, 1});
  // The fastest method adds up the normals of the faces that share a vertex index. Vertices 0 and
  // 1 are in both triangles, so they get the normalised sum; vertices 2 and 3 each belong to one
  // face and keep that face's normal.
  mesh->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmFastest, 0, false);
  const TPoint3D f0 = mesh->FaceNormals()[0], f1 = mesh->FaceNormals()[1];
  ExpectNear(mesh->VertexSource()->Normals(0), (f0 + f1).Normalize());
  ExpectNear(mesh->VertexSource()->Normals(1), (f0 + f1).Normalize());
  ExpectNear(mesh->VertexSource()->Normals(2), f0);
  ExpectNear(mesh->VertexSource()->Normals(3), f1);
}

// Vertex 0 is shared by two nearly coplanar faces A and B (B tilted by 2e-5 in X) and a third
// face C at a right angle.
TOwned<TMeshDef> NearlyCoplanarFan() {
  // B's normal differs from A's by about 2e-5 in X, so whether A and B count as one direction
  // depends on the scale the slowest method compares at.
  const Single d = 2e-5f;
  return IndexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, d}, {0, -1, 0}, {0, 0, 1}, {0, 1, 0}},
                     {0, 1, 2, 0, 3, 4, 0, 5, 6});
}

struct TSmoothCase {
  const char* Name;
  TMeshDefCalculateNormalMethod Method;
  Single Weld;
  // All cases share one tolerance of 1e-4 on this vector.
  TPoint3D Expected;  // the normal of vertex 0
};
void PrintTo(const TSmoothCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class MeshDefSmoothing : public testing::TestWithParam<TSmoothCase> {};

TEST_P(MeshDefSmoothing, SlowestCountsEachDirectionOnceAtItsScale) {
  TOwned<TMeshDef> mesh = NearlyCoplanarFan();
  // The weld distance is passed as the second argument, and the method as the first.
  mesh->CalcSmoothNormals(GetParam().Method, GetParam().Weld, false);
  ExpectNear(mesh->VertexSource()->Normals(0), GetParam().Expected, 1e-4f);
}

// Face normals: A (0,0,-1), B about (0,0,-1), C (1,0,0).
INSTANTIATE_TEST_SUITE_P(
    Methods, MeshDefSmoothing,
    testing::Values(TSmoothCase{"Fastest", TMeshDefCalculateNormalMethod::cnmFastest, 0, TPoint3D{1, 0, -2}.Normalize()},
                    TSmoothCase{"SlowestScale10000", TMeshDefCalculateNormalMethod::cnmSlowest, 0,
                                TPoint3D{1, 0, -1}.Normalize()},
                    TSmoothCase{"SlowestFineScale", TMeshDefCalculateNormalMethod::cnmSlowest, 1e-6f,
                                TPoint3D{1, 0, -2}.Normalize()},
                    TSmoothCase{"SlowestCoarseScale", TMeshDefCalculateNormalMethod::cnmSlowest, 0.5f,
                                TPoint3D{1, 0, -1}.Normalize()},
                    TSmoothCase{"DefaultWelds", TMeshDefCalculateNormalMethod::cnmDefault, 1e-4f,
                                TPoint3D{1, 0, -2}.Normalize()}));

TEST(MeshDef, WeldedSmoothingJoinsUnsharedVerticesAtTheSamePlace) {
  TOwned<TMeshDef> mesh = NewMesh();
  // Two separate polygons, so vertices 0 and 3 both lie at the origin without sharing an index.
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}});
  // With a weld of 1e-4 the default method joins corners by position. Vertex 0 and vertex 3 both
  // get the sum of both faces, while vertex 2 at (0,1,0) touches only face 0.
  mesh->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmDefault, 1e-4f, false);
  const TPoint3D both = (mesh->FaceNormals()[0] + mesh->FaceNormals()[1]).Normalize();
  ExpectNear(mesh->VertexSource()->Normals(0), both);
  ExpectNear(mesh->VertexSource()->Normals(3), both);
  ExpectNear(mesh->VertexSource()->Normals(2), mesh->FaceNormals()[0]);
}

// Position welding compared with the search of every corner, on a mesh whose positions
// repeat often (a coarse lattice) and at several distances.
TEST(MeshDef, WeldedSmoothingEqualsTheSearchOfAllCorners) {
  // The fixed seed makes the lattice and the triangles the same on every run.
  std::mt19937 random(7);
  // Six steps per axis give 216 lattice points for 300 vertices, so positions are bound to repeat.
  std::uniform_int_distribution<int> lattice(0, 5);
  std::vector<TPoint3D> positions;
  for (int i = 0; i < 300; ++i)
    positions.push_back({lattice(random) * 0.1f, lattice(random) * 0.1f, lattice(random) * 0.1f});
  std::uniform_int_distribution<int> pick(0, 299);
  std::vector<Integer> indices;
  // 900 random indices make 300 triangles, some of which may reuse a vertex.
  for (int i = 0; i < 900; ++i) indices.push_back(pick(random));
  // A weld of 0 joins only identical positions. 0.1 also reaches neighbours one step apart along
  // an axis, and 0.15 adds diagonal neighbours at about 0.141. With -1 no corner is within reach,
  // so the reference sum stays zero before it is normalised.
  for (Single weld : {0.0f, 0.05f, 0.1f, 0.15f, -1.0f}) {
    TOwned<TMeshDef> mesh = IndexedMesh(positions, indices);
    mesh->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmDefault, weld, false);
    const std::vector<TPoint3D>& faces = mesh->FaceNormals();
    for (Integer v = 0; v < 300; ++v) {
      TPoint3D sum;
      // The reference is a brute-force search: every corner whose position lies within the weld
      // distance adds the normal of its triangle, c / 3.
      for (std::size_t c = 0; c < indices.size(); ++c)
        if (positions[static_cast<std::size_t>(indices[c])].Distance(positions[static_cast<std::size_t>(v)]) <= weld)
          sum += faces[c / 3];
      ASSERT_EQ(mesh->VertexSource()->Normals(v), sum.Normalize()) << "weld " << weld << " vertex " << v;
    }
  }
}

TEST(MeshDef, SmoothingVisitsSubMeshesWhenAsked) {
  TOwned<TMeshDef> mesh = NewMesh();
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  mesh->AddMesh(sub);
  sub->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  // With false as the last argument, the sub-mesh keeps the +Z normal that AddPolygon gave it.
  // With true it is recomputed, and the face normal is -Z.
  mesh->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmFastest, 0, false);
  EXPECT_EQ(sub->VertexSource()->Normals(0), (TPoint3D{0, 0, 1}));
  mesh->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmFastest, 0, true);
  EXPECT_EQ(sub->VertexSource()->Normals(0), (TPoint3D{0, 0, -1}));
}

// --- Tangents, texture coordinates ---------------------------------------------------------------

TEST(MeshDef, TangentsAndBinormalsFollowTheTextureAxes) {
  TOwned<TMeshDef> mesh = IndexedMesh({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}, {0, 1, 2});
  fmx::TVertexBuffer* vb = mesh->VertexSource();
  vb->SetTexCoord0(1, {1, 0});
  vb->SetTexCoord0(2, {0, 1});
  // With UV (1,0) at the end of edge (2,0,0) and UV (0,1) at the end of edge (0,3,0), the tangent
  // is the first edge and the binormal the second. Neither is normalised, so they stay at lengths
  // 2 and 3.
  mesh->CalcTangentBinormals(false);
  for (Integer i = 0; i < 3; ++i) {
    EXPECT_EQ(vb->Tangents(i), (TPoint3D{2, 0, 0}));
    EXPECT_EQ(vb->BiNormals(i), (TPoint3D{0, 3, 0}));
  }
  TOwned<TMeshDef> flat = IndexedMesh({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}, {0, 1, 2});
  // All texture coordinates are zero, so the UV determinant is zero and the tangents come out as
  // zero vectors, not as an error.
  flat->CalcTangentBinormals(false);  // no texture extent: r = 0
  EXPECT_EQ(flat->VertexSource()->Tangents(0), (TPoint3D{0, 0, 0}));
  TOwned<TMeshDef> bare = IndexedMesh({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}, {0, 1, 2}, {TVertexFormat::Vertex});
  // A format with positions only has no tangent or binormal storage, and the call must still
  // complete.
  EXPECT_NO_THROW(bare->CalcTangentBinormals(false));
}

TEST(MeshDef, TextureCoordinatesAreSphericalAroundTheBoxCentre) {
  // The box is (-1,-1,0) to (1,1,0), so its centre is the origin. Vertex 3 is used by no triangle,
  // yet it still gets coordinates, which shows every vertex of the buffer is processed.
  TOwned<TMeshDef> mesh = IndexedMesh({{-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}}, {0, 1, 2});
  mesh->CalcTextureCoordinates();
  const fmx::TVertexBuffer* vb = mesh->VertexSource();
  // For (-1,0,0), X = asin(-1)/π + 0.5 = 0 and Y = 0.5. For (0,1,0), Y = asin(1)/π + 0.5 = 1.
  const fmx::TPointF expected[] = {{0, 0.5f}, {1, 0.5f}, {0.5f, 1}, {0.5f, 0}};
  for (Integer i = 0; i < 4; ++i) {
    EXPECT_NEAR(vb->TexCoord0(i).X, expected[i].X, 1e-6) << i;
    EXPECT_NEAR(vb->TexCoord0(i).Y, expected[i].Y, 1e-6) << i;
  }
}

// --- Baking and re-centring ----------------------------------------------------------------------

struct TBakeCase {
  const char* Name;
  TMatrix3D Matrix;
};
void PrintTo(const TBakeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class MeshDefBaking : public testing::TestWithParam<TBakeCase> {};

// Tangents and binormals are set to the unit first edge so there is a known direction to follow
// through the matrix.
TEST_P(MeshDefBaking, PositionsMoveAndDirectionsTurnStayingUnitLength) {
  const T3DPolygon triangle{{0, 0, 0}, {1, 0.5f, 0}, {0.25f, 1, 0.5f}};
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->AddPolygon(triangle);
  fmx::TVertexBuffer* vb = mesh->VertexSource();
  const TPoint3D edge = (triangle[1] - triangle[0]).Normalize();
  for (Integer i = 0; i < 3; ++i) {
    vb->SetTangents(i, edge);
    vb->SetBiNormals(i, edge);
  }
  const TMatrix3D& m = GetParam().Matrix;
  // With true, the matrix is baked into the buffers and the mesh's own transform is reset to
  // identity.
  mesh->ApplyTransformationMatrixToVertices(m, true);
  EXPECT_EQ(mesh->Transform(), TMatrix3D::Identity());
  std::vector<TPoint3D> moved;
  // Points are row vectors multiplied on the left of the matrix, as in p * m.
  for (const TPoint3D& p : triangle) moved.push_back(p * m);
  // The expected normal is the unit normal of the moved triangle. Under the non-uniform scale
  // case, simply multiplying the old normal by the matrix would no longer be perpendicular to the
  // face.
  const TPoint3D faceNormal = (moved[1] - moved[0]).CrossProduct(moved[2] - moved[0]).Normalize();
  const TPoint3D movedEdge = (moved[1] - moved[0]).Normalize();
  for (Integer i = 0; i < 3; ++i) {
    ExpectNear(vb->Vertices(i), moved[static_cast<std::size_t>(i)], 1e-5f);
    ExpectNear(vb->Normals(i), faceNormal, 1e-5f);
    EXPECT_NEAR(vb->Normals(i).Length(), 1, 1e-6);
    ExpectNear(vb->Tangents(i), movedEdge, 1e-5f);
    ExpectNear(vb->BiNormals(i), movedEdge, 1e-5f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, MeshDefBaking,
    testing::Values(TBakeCase{"Translation", TMatrix3D::CreateTranslation({1, 0, 0})},
                    TBakeCase{"RotationAndTranslation",
                              TMatrix3D::CreateRotationY(0.7f) * TMatrix3D::CreateTranslation({3, -2, 5})},
                    TBakeCase{"NonUniformScale", TMatrix3D::CreateScaling({3, 1, 0.5f}) *
                                                     TMatrix3D::CreateRotationZ(0.4f) *
                                                     TMatrix3D::CreateTranslation({0, 1, 0})}));

TEST(MeshDef, BakingATranslationKeepsANormalUnchanged) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  // A translation moves the positions by (1,0,0) but leaves the normal (0,0,1) as it is, because
  // directions ignore the translation part.
  mesh->ApplyTransformationMatrixToVertices(TMatrix3D::CreateTranslation({1, 0, 0}), true);
  EXPECT_EQ(mesh->VertexSource()->Vertices(0), (TPoint3D{1, 0, 0}));
  EXPECT_EQ(mesh->VertexSource()->Vertices(1), (TPoint3D{2, 0, 0}));
  EXPECT_EQ(mesh->VertexSource()->Normals(0), (TPoint3D{0, 0, 1}));
}

TEST(MeshDef, BakingWithoutVerticesOnlyMultipliesTheTransform) {
  TOwned<TMeshDef> mesh = NewMesh();
  // The mesh has no vertex buffer. With the flag false, the transform ends equal to the given
  // translation even though it started as the zero matrix.
  mesh->SetTransform(TMatrix3D::Zero());
  mesh->ApplyTransformationMatrixToVertices(TMatrix3D::CreateTranslation({0, 2, 0}), false);
  EXPECT_EQ(mesh->Transform(), TMatrix3D::CreateTranslation({0, 2, 0}));
}

TEST(MeshDef, BakingPassesTheProductToSubMeshes) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->SetTransform(TMatrix3D::CreateScaling({2, 2, 2}));
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  mesh->AddMesh(sub);
  sub->AddPolygon(T3DPolygon{{1, 0, 0}, {2, 0, 0}, {1, 1, 0}});
  sub->SetTransform(TMatrix3D::CreateTranslation({1, 0, 0}));
  mesh->ApplyTransformationMatrixToVertices(TMatrix3D::CreateTranslation({0, 0, 1}), true);
  // The sub-mesh's own matrix first, then the parent's scale, then the new translation.
  EXPECT_EQ(sub->VertexSource()->Vertices(0), (TPoint3D{4, 0, 1}));
  EXPECT_EQ(sub->Transform(), TMatrix3D::Identity());
}

TEST(MeshDef, MoveVerticesToPivotCentresTheCombinedBox) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->AddPolygon(T3DPolygon{{2, 2, 2}, {4, 2, 2}, {4, 4, 4}});
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  mesh->AddMesh(sub);
  sub->AddPolygon(T3DPolygon{{2, 4, 4}, {3, 3, 3}, {2, 3, 2}});
  // The combined box is (2,2,2) to (4,4,4), with centre (3,3,3). The same offset of -3 per axis is
  // applied to the sub-mesh, so its (2,4,4) becomes (-1,1,1).
  mesh->MoveVerticesToPivot();
  EXPECT_EQ(mesh->GetCombinedBoundingBox(), fmx::TBoundingBox::Create({-1, -1, -1}, {1, 1, 1}));
  EXPECT_EQ(mesh->VertexSource()->Vertices(0), (TPoint3D{-1, -1, -1}));
  EXPECT_EQ(sub->VertexSource()->Vertices(0), (TPoint3D{-1, 1, 1}));
}

// --- Boxes ---------------------------------------------------------------------------------------

TEST(MeshDef, CombinedBoxOfAnEmptyNodeIsItsSubMeshesBox) {
  TOwned<TMeshDef> mesh = NewMesh();
  TMeshDef* sub = rtl::Create<TMeshDef>(mesh.get());
  mesh->AddMesh(sub);
  sub->AddPolygon(T3DPolygon{{1, 1, 1}, {2, 1, 1}, {2, 3, 4}});
  // A node without its own vertices adds nothing to the combined box, which here is just the
  // sub-mesh's box.
  EXPECT_EQ(mesh->GetCombinedBoundingBox(), fmx::TBoundingBox::Create({1, 1, 1}, {2, 3, 4}));
  mesh->AddPolygon(T3DPolygon{{-1, 0, 0}, {0, 0, 0}, {0, 1, 1}});
  // After the node gets its own triangle, the combined box is the union of both, from (-1,0,0) to
  // (2,3,4).
  mesh->BoundingBoxChanged();
  EXPECT_EQ(mesh->GetCombinedBoundingBox(), fmx::TBoundingBox::Create({-1, 0, 0}, {2, 3, 4}));
}

// --- Exchange --------------------------------------------------------------------------------------

TEST(MeshDef, ApplyToMeshDefSwapsTheTargetsAxesOnly) {
  TOwned<TMeshDef> mesh = NewMesh();
  mesh->AddPolygon(T3DPolygon{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  TOwned<TMeshDef> target = NewMesh();
  // The target starts with an index-map entry and an octree, so the test can check that applying
  // clears both.
  target->VertexIndexMap().AddIndex(1, 1);
  target->AcquireBVH();
  // ExchangeYZ is applied to the target's copy only. The source's own vertices stay at (1,2,3).
  mesh->ApplyToMeshDef(target.get(), {TCopyVertexOption::ExchangeYZ});
  EXPECT_EQ(target->VertexSource()->Vertices(0), (TPoint3D{1, 3, 2}));
  EXPECT_EQ(mesh->VertexSource()->Vertices(0), (TPoint3D{1, 2, 3}));
  EXPECT_EQ(target->VertexIndexMap().Count(), 0);
  EXPECT_EQ(target->BVH(), nullptr);
  // Options are applied in sequence: (1,2,3) becomes (2,1,3) after the Y–X swap, then (3,1,2)
  // after the X–Z swap.
  mesh->ApplyToMeshDef(target.get(), {TCopyVertexOption::ExchangeYX, TCopyVertexOption::ExchangeXZ});
  // (1, 2, 3): Y and X swapped, then X and Z.
  EXPECT_EQ(target->VertexSource()->Vertices(0), (TPoint3D{3, 1, 2}));
}

TEST(MeshDef, FrameworkMeshDataTakesTheBuffersAndMissingNormalsAndTangents) {
  TOwned<TMeshDef> mesh = IndexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  mesh->VertexSource()->SetTexCoord0(1, {1, 0});
  mesh->VertexSource()->SetTexCoord0(2, {0, 1});
  TOwned<fmx::TMeshData> data(rtl::Create<fmx::TMeshData>());
  // The mesh's normals are all zero, so the data receives computed normals (0,0,-1) and tangents
  // along the U axis, (1,0,0). The mesh's own buffer keeps its zero normals.
  mesh->ApplyToMeshData(data.get());
  EXPECT_EQ(data->VertexBuffer()->Length(), 3);
  EXPECT_EQ(data->IndexBuffer()->Length(), 3);
  EXPECT_EQ(data->IndexBuffer()->Format(), fmx::TIndexFormat::UInt32);
  EXPECT_EQ(data->VertexBuffer()->Normals(0), (TPoint3D{0, 0, -1}));
  EXPECT_EQ(data->VertexBuffer()->Tangents(0), (TPoint3D{1, 0, 0}));
  EXPECT_EQ(mesh->VertexSource()->Normals(0), (TPoint3D{0, 0, 0}));

  TOwned<TMeshDef> back = NewMesh();
  // Reading the data back takes its normals and recomputes the box from its positions.
  back->ApplyFromMeshData(data.get());
  EXPECT_EQ(back->VertexSource()->Normals(0), (TPoint3D{0, 0, -1}));
  EXPECT_EQ(back->GetBoundingBox(), fmx::TBoundingBox::Create({0, 0, 0}, {1, 1, 0}));
  TOwned<TMeshDef> empty = NewMesh();
  // An empty mesh, a null target and a positions-only format are each accepted without raising.
  EXPECT_NO_THROW(empty->ApplyToMeshData(data.get()));
  EXPECT_NO_THROW(mesh->ApplyToMeshData(nullptr));
  TOwned<TMeshDef> bare = IndexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {TVertexFormat::Vertex});
  EXPECT_NO_THROW(bare->ApplyToMeshData(data.get()));
}

// --- Ray casts -------------------------------------------------------------------------------------

// A closed sphere of shared vertices whose triangles face outwards for the one-sided ray test.
TOwned<TMeshDef> SphereMesh(Integer ARings, Integer ASegments) {
  std::vector<TPoint3D> positions;
  // Rings run from theta 0 to π with Y = cos(theta), so the poles lie on the Y axis. Each ring
  // repeats its first position at phi = 2π, which closes the seam.
  for (Integer r = 0; r <= ARings; ++r) {
    const double theta = M_PI * r / ARings;
    for (Integer s = 0; s <= ASegments; ++s) {
      const double phi = 2 * M_PI * s / ASegments;
      positions.push_back({Single(std::sin(theta) * std::cos(phi)), Single(std::cos(theta)),
                           Single(std::sin(theta) * std::sin(phi))});
    }
  }
  std::vector<Integer> indices;
  const auto add = [&](Integer a, Integer b, Integer c) {
    const TPoint3D pa = positions[static_cast<std::size_t>(a)], pb = positions[static_cast<std::size_t>(b)],
                   pc = positions[static_cast<std::size_t>(c)];
    // Triangles that collapse at a pole, where every position of ring 0 or of the last ring
    // coincides, have zero area and are skipped.
    if ((pb - pa).CrossProduct(pc - pa).Length() < 1e-9f) return;
    // The ray test takes (c, b, a): its plane normal must point outwards.
    const TPoint3D normal = (pb - pc).CrossProduct(pa - pc);
    if (normal.DotProduct(pa + pb + pc) < 0) std::swap(b, c);
    indices.insert(indices.end(), {a, b, c});
  };
  for (Integer r = 0; r < ARings; ++r)
    for (Integer s = 0; s < ASegments; ++s) {
      // i0 and i1 are neighbouring segments on ring r. i2 and i3 are the same two segments on ring
      // r+1, each ring holding ASegments + 1 positions.
      const Integer i0 = r * (ASegments + 1) + s, i1 = i0 + 1, i2 = i0 + ASegments + 1, i3 = i2 + 1;
      add(i0, i2, i1);
      add(i1, i2, i3);
    }
  return IndexedMesh(positions, indices);
}

TEST(MeshDef, OctreeAndPlainRayCastsAgreeOverASphere) {
  TOwned<TMeshDef> plain = SphereMesh(16, 24);
  TOwned<TMeshDef> accelerated = SphereMesh(16, 24);
  accelerated->AcquireBVH();
  ASSERT_NE(accelerated->BVH(), nullptr);
  ASSERT_NE(accelerated->BVH()->Accelerator, nullptr);
  // Scaling by 2 and then translating makes a sphere of radius 2 around (1,0,0). The absolute
  // rotation is applied on top of that.
  const TMatrix3D mesh = TMatrix3D::CreateScaling({2, 2, 2}) * TMatrix3D::CreateTranslation({1, 0, 0});
  const TMatrix3D absolute = TMatrix3D::CreateRotationY(0.3f);
  std::mt19937 random(1234);
  std::uniform_real_distribution<double> unit(-1, 1);
  const auto direction = [&] {
    TPoint3D d;
    // Rejection sampling inside the unit ball: the lower bound keeps Normalize away from near-zero
    // vectors.
    do d = {Single(unit(random)), Single(unit(random)), Single(unit(random))};
    while (d.Length() < 0.1f || d.Length() > 1);
    return d.Normalize();
  };
  Integer hits = 0;
  for (int i = 0; i < 1000; ++i) {
    const TPoint3D origin = TPoint3D{1, 0, 0} + direction() * 6;
    // Targets lie up to 2.6 from the centre, beyond the radius of 2, so some rays miss. The hit
    // count must therefore fall strictly between 300 and 1000.
    const TPoint3D target = TPoint3D{1, 0, 0} + direction() * Single(2.6 * std::fabs(unit(random)));
    TPoint3D p1, n1, p2, n2;
    const bool hit1 = plain->RayCastIntersect(origin, target - origin, mesh, absolute, p1, n1);
    const bool hit2 = accelerated->RayCastIntersect(origin, target - origin, mesh, absolute, p2, n2);
    ASSERT_EQ(hit1, hit2) << "ray " << i;
    if (!hit1) continue;
    ++hits;
    ExpectNear(p1, p2, 1e-4f);
    ExpectNear(n1, n2, 1e-4f);
    EXPECT_NEAR(n1.Length(), 1, 1e-5);
    // The hit lies on the sphere of radius 2 about (1, 0, 0), turned by the absolute matrix.
    EXPECT_NEAR((p1 - TPoint3D{1, 0, 0} * absolute).Length(), 2, 0.06);
  }
  EXPECT_GT(hits, 300);
  EXPECT_LT(hits, 1000);
}

TEST(MeshDef, RayCastMissingTheBoxAnswersFalseWithZeroOutputs) {
  TOwned<TMeshDef> mesh = SphereMesh(4, 6);
  TPoint3D point{9, 9, 9}, normal{9, 9, 9};
  // The ray starts at (5,5,5) and runs along +X, well away from the sphere. The outputs were
  // preset to 9 to show that a miss resets them to zero.
  EXPECT_FALSE(mesh->RayCastIntersect({5, 5, 5}, {1, 0, 0}, TMatrix3D::Identity(), TMatrix3D::Identity(), point, normal));
  EXPECT_EQ(point, (TPoint3D{0, 0, 0}));
  EXPECT_EQ(normal, (TPoint3D{0, 0, 0}));
  TOwned<TMeshDef> empty = NewMesh();
  // A mesh with no buffers also answers false.
  EXPECT_FALSE(empty->RayCastIntersect({0, 0, 5}, {0, 0, -1}, TMatrix3D::Identity(), TMatrix3D::Identity(), point,
                                       normal));
}

TEST(MeshDef, RayCastNormalsTurnAsDirections) {
  // One triangle in the plane x + y = 1, in both windings (the ray test is one-sided), under a
  // non-uniform scale: the normal of the scaled plane is (1, 1/4, 0), not the scaled (1, 4, 0).
  TOwned<TMeshDef> mesh = IndexedMesh({{1, 0, -1}, {0, 1, -1}, {0.5f, 0.5f, 1}}, {0, 1, 2, 0, 2, 1});
  const TMatrix3D squash = TMatrix3D::CreateScaling({1, 4, 1});
  for (bool withOctree : {false, true}) {
    if (withOctree) mesh->AcquireBVH();
    TPoint3D point, normal;
    // The ray reaches (0.5,2,0) at parameter 1, and that point satisfies x + y/4 = 1 on the scaled
    // plane. The loop checks it first without an octree and then with one.
    ASSERT_TRUE(mesh->RayCastIntersect({5, 20, 0}, {-4.5f, -18, 0}, squash, TMatrix3D::Identity(), point, normal));
    ExpectNear(point, {0.5f, 2, 0}, 1e-4f);
    ExpectNear(normal, TPoint3D{1, 0.25f, 0}.Normalize(), 1e-5f);
  }
}

TEST(MeshDef, UpdatedOctreeFollowsTheBuffers) {
  TOwned<TMeshDef> mesh = SphereMesh(8, 8);
  mesh->AcquireBVH();
  // Baking changes the buffers but leaves the octree acquired earlier as it was.
  mesh->ApplyTransformationMatrixToVertices(TMatrix3D::CreateTranslation({0, 0, 5}), true);
  // The small X and Y offsets keep the ray off the mesh vertex at (0,0,1).
  const TPoint3D origin{0.05f, 0.03f, 20};
  TPoint3D point, normal;
  EXPECT_TRUE(mesh->RayCastIntersect(origin, {0, 0, -1}, TMatrix3D::Identity(), TMatrix3D::Identity(), point, normal));
  EXPECT_NEAR(point.Z, 1, 0.05);  // the octree still holds the old triangles
  // UpdateBVH rebuilds the octree from the current buffers, so the hit then lies on the moved
  // sphere at z ≈ 6.
  mesh->UpdateBVH();
  ASSERT_NE(mesh->BVH()->Accelerator, nullptr);
  EXPECT_TRUE(mesh->RayCastIntersect(origin, {0, 0, -1}, TMatrix3D::Identity(), TMatrix3D::Identity(), point, normal));
  EXPECT_NEAR(point.Z, 6, 0.05);
  // Releasing the octree removes it entirely, and BVH() then returns nullptr.
  mesh->ReleaseBVH();
  EXPECT_EQ(mesh->BVH(), nullptr);
}

}  // namespace
