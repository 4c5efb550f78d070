// The vertex builder of importers: sources, vertices from index tuples with duplicates found
// through their hash, triangle fans in both windings, points, the vertex index map, the
// joints of a vertex and the hashes of vertices and identifiers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "common/TestSupport.h"

using namespace Norvale;
using fmx::TPoint3D;
using rtl::TOwned;

using nvtest::MessageOf;

namespace {

// Each test builds its own cache, and TOwned frees it at the end of the test.
TOwned<TVertexCache> NewCache() { return TOwned<TVertexCache>(rtl::Create<TVertexCache>(Cardinal{16})); }

// Builds an index tuple: position and normal indices, with no binormal or tangent (-1). One
// texture set is used only when ATexture is 0 or more.
TVertexID Id(Integer APosition, Integer ANormal = 0, Integer ATexture = -1) {
  TVertexID id;
  id.Position = APosition;
  id.Normal = ANormal;
  id.Binormal = -1;
  id.Tangent = -1;
  if (ATexture >= 0) {
    id.Textures.Count = 1;
    id.Textures.Indices[0] = ATexture;
  }
  return id;
}

// Four distinct positions A, B, C, D at 0..3.
TOwned<TVertexCache> QuadCache() {
  TOwned<TVertexCache> cache = NewCache();
  for (Single x : {0.0f, 1.0f, 2.0f, 3.0f}) cache->AddPositionSource(TPoint3D{x, 0, 0});
  cache->AddNormalSource(TPoint3D{0, 0, 1});
  return cache;
}

// Lists the X of each built vertex in order, which shows which source position each vertex came
// from.
std::vector<Single> XsOf(const rtl::TList<TVertexData>& AVertices) {
  std::vector<Single> xs;
  for (const TVertexData& v : AVertices) xs.push_back(v.Position.X);
  return xs;
}

std::vector<TTriangleIndex> TrianglesOf(const rtl::TList<TTriangleIndex>& AIndices) { return AIndices.ToArray(); }

// Starting from index 10, the two triangles add six indices, so the result is 16. The vertices are
// built in the order B, C, A, D, and the triangles are (B, C, A) and (C, D, A).
TEST(VertexCache, ClockwiseQuadBuildsBCAThenD) {
  TOwned<TVertexCache> cache = QuadCache();
  const TPolygonID quad{Id(0), Id(1), Id(2), Id(3)};
  EXPECT_EQ(cache->AddPolygon(10, quad, cache->Vertices(), cache->Indices(), TVertexOrder::CW), 16);
  EXPECT_EQ(XsOf(cache->Vertices()), (std::vector<Single>{1, 2, 0, 3}));
  EXPECT_EQ(TrianglesOf(cache->Indices()), (std::vector<TTriangleIndex>{{0, 1, 2}, {1, 3, 2}}));
}

// Starting from 0, the answer is 6, and the vertices are built in the order A, C, B, D.
TEST(VertexCache, CounterClockwiseQuadReversesTheWinding) {
  TOwned<TVertexCache> cache = QuadCache();
  const TPolygonID quad{Id(0), Id(1), Id(2), Id(3)};
  EXPECT_EQ(cache->AddPolygon(0, quad, cache->Vertices(), cache->Indices(), TVertexOrder::CCW), 6);
  // (A, C, B) and (A, D, C).
  EXPECT_EQ(XsOf(cache->Vertices()), (std::vector<Single>{0, 2, 1, 3}));
  EXPECT_EQ(TrianglesOf(cache->Indices()), (std::vector<TTriangleIndex>{{0, 1, 2}, {0, 3, 1}}));
}

// A two-vertex polygon and an order value outside the enumeration both answer the starting index 4
// unchanged and build no vertex.
TEST(VertexCache, FewerThanThreeVerticesOrAnUnknownOrderAddNothing) {
  TOwned<TVertexCache> cache = QuadCache();
  EXPECT_EQ(cache->AddPolygon(4, TPolygonID{Id(0), Id(1)}, cache->Vertices(), cache->Indices(), TVertexOrder::CW), 4);
  EXPECT_EQ(cache->AddTriangle(4, TTriangleID{Id(0), Id(1), Id(2)}, cache->Vertices(), cache->Indices(),
                               static_cast<TVertexOrder>(7)),
            4);
  EXPECT_EQ(cache->Vertices().Count(), 0);
}

// The second triangle reuses C and B, which are found by hash, so only D is new: four vertices in
// all, and the return value goes from 3 to 6. In the index map, each source position has exactly
// one built vertex, whose X equals that position.
TEST(VertexCache, SharedEdgeIsBuiltOnce) {
  TOwned<TVertexCache> cache = QuadCache();
  EXPECT_EQ(cache->AddTriangle(0, {Id(0), Id(1), Id(2)}, cache->Vertices(), cache->Indices(), TVertexOrder::CW), 3);
  EXPECT_EQ(cache->AddTriangle(3, {Id(2), Id(1), Id(3)}, cache->Vertices(), cache->Indices(), TVertexOrder::CW), 6);
  EXPECT_EQ(cache->Vertices().Count(), 4);
  TVertexIndexMap& map = cache->IndexMap();
  EXPECT_EQ(map.Count(), 4);
  for (Cardinal position = 0; position < 4; ++position) {
    ASSERT_EQ(map[position].size(), 1u) << position;
    EXPECT_EQ(cache->Vertices()[static_cast<Integer>(map[position][0])].Position.X, Single(position));
  }
}

TEST(VertexCache, VerticesDifferingInTheirTextureCoordinateStayApart) {
  TOwned<TVertexCache> cache = QuadCache();
  // With flip true, the stored coordinate (1, 1) becomes (1, 0).
  cache->AddTextureSource(0, fmx::TPointF{0, 0}, false);
  cache->AddTextureSource(0, fmx::TPointF{1, 1}, true);
  EXPECT_EQ(cache->GetTextureSourceArray(0)->Last(), (fmx::TPointF{1, 0}));
  // The two triangles differ only in the texture index at position 0, so that position is built
  // twice: four vertices in all, and two entries under map key 0.
  cache->AddTriangle(0, {Id(0, 0, 0), Id(1, 0, 0), Id(2, 0, 0)}, cache->Vertices(), cache->Indices(), TVertexOrder::CW);
  cache->AddTriangle(3, {Id(0, 0, 1), Id(1, 0, 0), Id(2, 0, 0)}, cache->Vertices(), cache->Indices(), TVertexOrder::CW);
  EXPECT_EQ(cache->Vertices().Count(), 4);
  EXPECT_EQ(cache->IndexMap()[0].size(), 2u);
}

// Normal index 5 lies beyond the single normal, so the vertex gets a zero normal and CalcNormals.
// It has no texture and no tangent, so CalcTexCoords and CalcTangents are set too. Colour set 0,
// index 0, reads (1, 0, 0, 0.5). Set 1 points at index 9 with no source and gets opaque black. A
// position index equal to the count, 4, raises. An out-of-range binormal raises too, unlike the
// normal.
TEST(VertexCache, GetVertexFillsFlagsAndDefaults) {
  TOwned<TVertexCache> cache = QuadCache();
  TVertexID id = Id(1, 5);
  id.Colors.Count = 2;
  id.Colors.Indices = {0, 9, 0, 0};
  cache->AddColorSource(0, std::vector<Single>{1, 0, 0, 0.5f});
  const TVertexData v = cache->GetVertex(id);
  EXPECT_TRUE(v.Flags.Contains(TVertexDataFlag::CalcTexCoords));
  EXPECT_TRUE(v.Flags.Contains(TVertexDataFlag::CalcNormals));
  EXPECT_TRUE(v.Flags.Contains(TVertexDataFlag::CalcTangents));
  EXPECT_EQ(v.Normal, (TPoint3D{0, 0, 0}));
  ASSERT_EQ(v.Colors.size(), 2u);
  EXPECT_EQ(v.Colors[0], (fmx::TAlphaColorF{1, 0, 0, 0.5f}));
  EXPECT_EQ(v.Colors[1], (fmx::TAlphaColorF{0, 0, 0, 1}));
  EXPECT_EQ(MessageOf([&] { cache->GetVertex(Id(4)); }), "invalid index for vertex position coordinate: 4 < 4");
  TVertexID binormal = Id(0);
  binormal.Binormal = 2;
  cache->AddBinormalSource(TPoint3D{1, 0, 0});
  EXPECT_THROW(cache->GetVertex(binormal), rtl::Exception);
}

// Set counts of 100 and 9 give 32 texture coordinates and 4 colours, and hashing the unclamped
// identifier does not raise.
TEST(VertexCache, SetCountsAboveTheSetsAreClamped) {
  TOwned<TVertexCache> cache = QuadCache();
  TVertexID id = Id(0);
  id.Textures.Count = 100;
  id.Colors.Count = 9;
  const TVertexData v = cache->GetVertex(id);
  EXPECT_EQ(v.TexCoords.size(), 32u);
  EXPECT_EQ(v.Colors.size(), 4u);
  EXPECT_NO_THROW(id.GetHash());
}

// Starting from source index 1, points for positions 1, 2 and 3 are appended after the existing
// vertex, so they take list places 1 to 3. Each place takes the texture and colour at the same
// source index. A start past the four positions adds nothing and answers 0.
TEST(VertexCache, PointsAreNumberedFromTheirOwnVertices) {
  TOwned<TVertexCache> cache = QuadCache();
  for (int i = 0; i < 4; ++i) {
    cache->AddNormalSource(TPoint3D{0, 1, 0});
    cache->AddTextureSource(0, fmx::TPointF{Single(i), 0}, false);
    cache->AddColorSource(0, fmx::TAlphaColorF{0, 0, Single(i), 1});
  }
  rtl::TList<TVertexData> vertices;
  vertices.Add(TVertexData());
  rtl::TList<Cardinal> indices;
  EXPECT_EQ(cache->AddPoints(1, vertices, indices), 3);
  EXPECT_EQ(indices.ToArray(), (std::vector<Cardinal>{1, 2, 3}));
  EXPECT_EQ(vertices[3].Position.X, 3);
  EXPECT_EQ(vertices[3].TexCoords[0].X, 3);
  EXPECT_EQ(vertices[2].Colors[0].B, 2);
  rtl::TList<Cardinal> none;
  EXPECT_EQ(cache->AddPoints(9, vertices, none), 0);
}

TEST(VertexCache, SourcesFromArrays) {
  TOwned<TVertexCache> cache = NewCache();
  // Seven floats give two positions, and the trailing value is dropped. In the same way, five
  // texture floats give two coordinates, with (0, 0.25) flipped to (0, 0.75).
  cache->SetPositionSource({1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(cache->PositionSource().Count(), 2);
  cache->SetTextureSource(1, {0, 0.25f, 1, 1, 9}, true);
  ASSERT_EQ(cache->GetTextureSourceArray(1)->Count(), 2);
  EXPECT_EQ((*cache->GetTextureSourceArray(1))[0], (fmx::TPointF{0, 0.75f}));
  // A stride of 3 over 7 values: coordinates at 0 and 3; the third would read past the end.
  cache->SetTextureSource(2, {1, 2, 0, 3, 4, 0, 5}, false, 3);
  EXPECT_EQ(cache->GetTextureSourceArray(2)->ToArray(), (std::vector<fmx::TPointF>{{1, 2}, {3, 4}}));
  // Six floats give one colour.
  cache->SetColorSource(3, {1, 1, 1, 1, 0, 0});
  EXPECT_EQ(cache->GetColorSourceArray(3)->Count(), 1);
  // Texture set 32 and colour set 4 are beyond the sets, so they answer nullptr. An empty tangent
  // list answers -1, and two tangents answer 1, the index of the last one added.
  EXPECT_EQ(cache->GetTextureSourceArray(32), nullptr);
  EXPECT_EQ(cache->GetColorSourceArray(4), nullptr);
  EXPECT_EQ(cache->AddTangentSource(std::vector<fmx::TVector3D>{}), -1);
  EXPECT_EQ(cache->AddTangentSource(std::vector<fmx::TVector3D>{{1, 0, 0, 1}, {0, 1, 0, 1}}), 1);
  // ClearBuffers empties the sources, but texture set 1 still exists as an empty array.
  cache->ClearBuffers();
  EXPECT_EQ(cache->PositionSource().Count(), 0);
  EXPECT_EQ(cache->GetTextureSourceArray(1)->Count(), 0);
}

// Normals are turned as directions. The translation is ignored, Y is divided by the scale of 4
// rather than multiplied, and the result is normalised, so (0, 0, 2) comes out as (0, 0, 1).
TEST(VertexCache, NormalSourceTurnsNormalsAsDirections) {
  TOwned<TVertexCache> cache = NewCache();
  const fmx::TMatrix3D m = fmx::TMatrix3D::CreateScaling({1, 4, 1}) * fmx::TMatrix3D::CreateTranslation({5, 5, 5});
  cache->SetNormalSource({1, 1, 0, 0, 0, 2}, m);
  ASSERT_EQ(cache->NormalSource().Count(), 2);
  const TPoint3D n = cache->NormalSource()[0];
  const TPoint3D expected = TPoint3D{1, 0.25f, 0}.Normalize();
  EXPECT_NEAR(n.X, expected.X, 1e-6);
  EXPECT_NEAR(n.Y, expected.Y, 1e-6);
  EXPECT_EQ(cache->NormalSource()[1], (TPoint3D{0, 0, 1}));
}

// Given a material, the hook answers the mesh's Material(). Given nullptr, it answers nullptr, and
// the default-material hook also answers nullptr.
TEST(VertexCache, HooksAnswerTheMaterialReference) {
  TOwned<TVertexCache> cache = NewCache();
  TOwned<TMeshDef> mesh(rtl::Create<TMeshDef>(nullptr));
  TOwned<TMaterialDef> material(rtl::Create<TMaterialDef>(nullptr, std::string("m")));
  mesh->SetMaterialReference(material.get());
  EXPECT_EQ(cache->DoOnCreateMaterialRef(mesh.get(), material.get()), mesh->Material());
  EXPECT_EQ(cache->DoOnCreateMaterialRef(mesh.get(), nullptr), nullptr);
  EXPECT_EQ(cache->DoOnCreateDefaultMaterial(mesh.get()), nullptr);
}

// --- Identity --------------------------------------------------------------------------------------

TEST(VertexIdentity, StringHashFoldsCaseAndShiftsFiveBits) {
  // The exact values are pinned so any change to the function shows. Upper and lower case give the
  // same hash, and the empty string hashes to 0.
  EXPECT_EQ(StringHash64("ab"), 100416u);
  EXPECT_EQ(StringHash64("abc"), 3212384u);
  EXPECT_EQ(StringHash64("ABC"), StringHash64("abc"));
  EXPECT_EQ(StringHash64(""), 0u);
  // The top bits fall away: nothing wraps round.
  EXPECT_EQ(StringHash64(std::string(20, 'z')) >> 59, (StringHash64(std::string(19, 'z')) << 5) >> 59);
}

// The identifier's hash is StringHash64 of its fields written in this order, each followed by ';':
// position 1, normal 2, binormal 3, tangent 4, smooth group 5, texture 7, colour 8.
TEST(VertexIdentity, IdentifierHashIsTheHashOfItsText) {
  TVertexID id = Id(1, 2, 7);
  id.Binormal = 3;
  id.Tangent = 4;
  id.SmoothGroup = 5;
  id.Colors.Count = 1;
  id.Colors.Indices[0] = 8;
  EXPECT_EQ(id.GetHash(), StringHash64("1;2;3;4;5;7;8;"));
}

// The expected 104-byte block repeats v's position, tangent, first two texture coordinates and
// first colour as floats, with zeros elsewhere. The smooth group is written at byte 96, and byte
// 100 is set for the CalcTangents flag. A third texture coordinate is left out of the hash but
// still compared by Equals. Equals tolerates a 5e-5 shift in position but not a different smooth
// group.
TEST(VertexIdentity, VertexHashIsTheCrcOfTheHashBlock) {
  TVertexData v;
  v.Position = {1, 2, 3};
  v.Tangent = {0, 0, 1};
  v.TexCoords = {{0.5f, 0.25f}, {1, 1}, {7, 7}};
  v.Colors = {{1, 0, 0, 1}};
  v.SmoothGroup = 3;
  v.Flags.Include(TVertexDataFlag::CalcTangents);
  unsigned char block[104] = {};
  const float values[] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0.5f, 0.25f, 1, 1, 1, 0, 0, 1};
  std::memcpy(block, values, sizeof(values));
  const std::int32_t smooth = 3;
  std::memcpy(block + 96, &smooth, 4);
  block[100] = 2;
  EXPECT_EQ(v.GetHash(), crc32(0L, block, sizeof(block)));
  TVertexData beyond = v;
  beyond.TexCoords[2] = {9, 9};
  EXPECT_EQ(beyond.GetHash(), v.GetHash());
  EXPECT_FALSE(beyond.Equals(v));
  TVertexData close = v;
  close.Position.X += 5e-5f;
  EXPECT_TRUE(close.Equals(v));
  close.SmoothGroup = 4;
  EXPECT_FALSE(close.Equals(v));
}

// Adding the same position–vertex pair twice keeps one entry. Assign replaces the target's earlier
// content rather than merging, and Assign(nullptr) empties it.
TEST(VertexIdentity, IndexMapKeepsEachBuiltVertexOnce) {
  TVertexIndexMap map;
  map.AddIndex(3, 7);
  map.AddIndex(3, 7);
  EXPECT_EQ(map[3], (std::vector<Cardinal>{7}));
  TVertexIndexMap copy;
  copy.AddIndex(1, 1);
  copy.Assign(&map);
  EXPECT_EQ(copy.Count(), 1);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);
}

// Adding a joint already present keeps its first weight of 0.5. Sixteen distinct joints fit, and a
// seventeenth raises. Free resets the count to 0.
TEST(VertexJoints, HoldEachJointOnceAndAtMostSixteen) {
  std::vector<TOwned<TTransformDef>> owners;
  std::vector<TJointDef*> joints;
  for (int i = 0; i < 17; ++i) {
    owners.emplace_back(rtl::Create<TTransformDef>(nullptr));
    joints.push_back(reinterpret_cast<TJointDef*>(owners.back().get()));  // only compared, never used
  }
  TVertexJoints vj = TVertexJoints::Create(0);
  vj.Add(joints[0], 0.5f);
  vj.Add(joints[0], 0.25f);
  EXPECT_EQ(vj.JointsCount, 1);
  EXPECT_EQ(vj.WeightsArray[0], 0.5f);
  for (int i = 1; i < 16; ++i) vj.Add(joints[static_cast<std::size_t>(i)], 0.1f);
  EXPECT_EQ(vj.JointsCount, 16);
  EXPECT_EQ(MessageOf([&] { vj.Add(joints[16], 0.1f); }),
            "TVertexJoints.Add(): failed to add joint for vertex - range exceeded - too many joints on a single vertex");
  EXPECT_TRUE(vj.JointExists(joints[15]));
  vj.Free();
  EXPECT_EQ(vj.JointsCount, 0);
}

}  // namespace
