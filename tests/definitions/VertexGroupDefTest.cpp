// Vertex groups (index-only sub-meshes drawing with their owner's vertices) and their
// round trip through the mesh document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "definitions/MeshTestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::IndicesOf;

namespace {

// A group created under a mesh takes the mesh's index format (UInt16 here) and starts with an
// empty index source. Under a non-mesh owner it falls back to UInt32. With no owner at all,
// VertexSource returns nullptr instead of raising.
TEST(VertexGroupDef, StartsWithTheOwnersIndexFormat) {
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  mesh->CreateIndexSource(fmx::TIndexFormat::UInt16);
  TOwned<TVertexGroupDef> group(rtl::Create<TVertexGroupDef>(mesh.get()));
  ASSERT_NE(group->IndexSource(), nullptr);
  EXPECT_EQ(group->IndexSource()->Format(), fmx::TIndexFormat::UInt16);
  EXPECT_EQ(group->IndexSource()->Length(), 0);
  TOwned<TTransformDef> node(rtl::Create<TTransformDef>(nullptr));
  // A transform is not a mesh, so looking up the owner's vertices raises EInvalidCast rather than
  // yielding nullptr.
  TOwned<TVertexGroupDef> loose(rtl::Create<TVertexGroupDef>(node.get()));
  EXPECT_EQ(loose->IndexFormat(), fmx::TIndexFormat::UInt32);
  EXPECT_THROW(loose->VertexSource(), rtl::EInvalidCast);
  TOwned<TVertexGroupDef> orphan(rtl::Create<TVertexGroupDef>(nullptr));
  EXPECT_EQ(orphan->VertexSource(), nullptr);
}

TEST(VertexGroupDef, RoundTripsUnderItsMeshAndUsesTheOwnersVeryBuffer) {
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  mesh->SetId("body");
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  // Kept as a raw pointer, unlike the TOwned objects; the test never frees it itself once AddMesh
  // has taken it in.
  TVertexGroupDef* group = rtl::Create<TVertexGroupDef>(mesh.get());
  group->SetId("head");
  mesh->AddMesh(group);
  group->AddIndices(std::vector<Cardinal>{3, 4, 5}, 0, 3, 0);
  TOwned<TJSONObject> json = mesh->ToJSON();
  const auto* children = json->GetValue("Children")->AsKindOf<rtl::TJSONArray>();
  const auto* written = children->Items(0)->AsKindOf<TJSONObject>();
  EXPECT_EQ(written->GetValue("Type")->Value(), "Norvale.DefTypes.TVertexGroupDef");
  // The group owns no vertices, so it writes VertexCount 0 and an empty Vertices object; only its
  // own indices carry data.
  EXPECT_EQ(written->GetValue("VertexCount")->Value(), "0");
  EXPECT_EQ(written->GetValue("Vertices")->ToString(), "{}");
  EXPECT_EQ(written->GetValue("Indices")->ToString(), "[3,4,5]");

  TOwned<TMeshDef> back(rtl::Create<TMeshDef>(nullptr));
  back->FromJSON(nullptr, json.get());
  // Reading a vertex group child back is what switches the mesh to rendering by vertex groups.
  EXPECT_TRUE(back->RenderByVertexGroups());
  ASSERT_EQ(back->Meshes()->Count(), 1);
  auto* readGroup = dynamic_cast<TVertexGroupDef*>((*back->Meshes())[0]);
  ASSERT_NE(readGroup, nullptr);
  EXPECT_EQ(readGroup->IndexFormat(), fmx::TIndexFormat::UInt32);
  EXPECT_EQ(IndicesOf(readGroup->IndexSource()), (std::vector<Integer>{3, 4, 5}));
  // Pointer equality: the read group draws from the new mesh's own vertex source, not from a copy.
  EXPECT_EQ(readGroup->VertexSource(), back->VertexSource());
  // Writing the read group again yields the same text, so a second round trip changes nothing.
  EXPECT_EQ(readGroup->ToJSON()->ToString(), written->ToString());
}

TEST(VertexGroupDef, ReadsItsIndicesInBothFormsWithoutVertices) {
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  TOwned<TVertexGroupDef> group(rtl::Create<TVertexGroupDef>(mesh.get()));
  // In the Bytes form, four bytes for an IndexCount of 2 give two bytes per index. The group is
  // therefore read as UInt16, and the pairs 7 0 and 1 0 become the indices 7 and 1.
  group->FromJSON(nullptr, TOwned<TJSONObject>(TJSONObject::ParseJSONValue(
                                                   R"({"IndexCount":2,"IndicesDataType":"Bytes","Indices":"7 0 1 0 "})",
                                                   true, true)
                                                   ->AsKindOf<TJSONObject>())
                               .get());
  EXPECT_EQ(group->IndexFormat(), fmx::TIndexFormat::UInt16);
  EXPECT_EQ(IndicesOf(group->IndexSource()), (std::vector<Integer>{7, 1}));
  // The Values form must hold a JSON array; a string there is refused with the message checked
  // below.
  const auto bad = TOwned<TJSONObject>(
      TJSONObject::ParseJSONValue(R"({"IndexCount":2,"IndicesDataType":"Values","Indices":"1 2"})", true, true)
          ->AsKindOf<TJSONObject>());
  try {
    group->FromJSON(nullptr, bad.get());
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "invalid json data type for \"Indices\"");
  }
}

TEST(VertexGroupDef, AnIndexCountBeyondItsStreamRaisesAndKeepsTheIndices) {
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  TOwned<TVertexGroupDef> group(rtl::Create<TVertexGroupDef>(mesh.get()));
  // Each document claims more indices than its stream holds: two values against 3000000, or four
  // bytes against 3. Both must raise, and the index source must stay in place with length 0.
  for (const char* doc : {R"({"IndexCount":3000000,"IndicesDataType":"Values","Indices":[1,2]})",
                          R"({"IndexCount":3,"IndicesDataType":"Bytes","Indices":"7 0 1 0 "})"}) {
    const auto json =
        TOwned<TJSONObject>(TJSONObject::ParseJSONValue(doc, true, true)->AsKindOf<TJSONObject>());
    EXPECT_THROW(group->FromJSON(nullptr, json.get()), rtl::EArgumentOutOfRangeException) << doc;
    ASSERT_NE(group->IndexSource(), nullptr);
    EXPECT_EQ(group->IndexSource()->Length(), 0) << doc;
  }
}

TEST(VertexGroupDef, FrameworkMeshDataTakesOnlyItsIndices) {
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  mesh->AddPolygon(T3DPolygon{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  TVertexGroupDef* group = rtl::Create<TVertexGroupDef>(mesh.get());
  mesh->AddMesh(group);
  group->AddIndices(std::vector<Cardinal>{5, 4, 3}, 0, 3, 0);
  TOwned<fmx::TMeshData> data(rtl::Create<fmx::TMeshData>());
  // The mesh data receives only the group's indices; its vertex buffer stays empty because the
  // vertices belong to the owner.
  group->ApplyToMeshData(data.get());
  EXPECT_EQ(data->VertexBuffer()->Length(), 0);
  EXPECT_EQ(IndicesOf(data->IndexBuffer()), (std::vector<Integer>{5, 4, 3}));
  // Ray casts and boxes reach the owner's vertices.
  group->AcquireBVH();
  fmx::TPoint3D point, normal;
  // A ray from either side of the quad's z = 0 plane may hit. Accepting either one keeps the test
  // independent of which side the triangles face.
  EXPECT_TRUE(group->RayCastIntersect({0.2f, 0.7f, 5}, {0, 0, -1}, fmx::TMatrix3D::Identity(),
                                      fmx::TMatrix3D::Identity(), point, normal) ||
              group->RayCastIntersect({0.2f, 0.7f, -5}, {0, 0, 1}, fmx::TMatrix3D::Identity(),
                                      fmx::TMatrix3D::Identity(), point, normal));
}

}  // namespace
