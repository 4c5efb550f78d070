// Vertex formats, the interleaved vertex buffer, the index buffer and TMeshData.
#include <gtest/gtest.h>

#include <cstring>

#include "MathTestSupport.h"
#include "fmx/MeshData.h"
#include "rtl/Exceptions.h"
#include "rtl/TypInfo.h"

using namespace fmx;

TEST(MeshData, VertexFormatsInOrder) {
  // The enum's 16 names, in declaration order.
  const char* names[] = {"Vertex",  "Normal",  "Color0",    "Color1",    "Color2",    "Color3",
                         "ColorF0", "ColorF1", "ColorF2",   "ColorF3",   "TexCoord0", "TexCoord1",
                         "TexCoord2", "TexCoord3", "BiNormal", "Tangent"};
  const rtl::TTypeInfo* info = rtl::TypeInfo<TVertexFormat>();
  // Asserts the count first, so the loop cannot read past the enum names.
  ASSERT_EQ(info->EnumNames.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rtl::GetEnumName(info, i), names[i]);
  // The set prints its members in enum order, bracketed and comma-separated with no spaces.
  EXPECT_EQ(rtl::SetToString(rtl::TypeInfo<TVertexFormats>(),
                             TVertexFormats{TVertexFormat::Vertex, TVertexFormat::Tangent}.Mask()),
            "[Vertex,Tangent]");
  EXPECT_EQ(static_cast<int>(TPrimitivesKind::Triangles), 2);
}

TEST(MeshData, DeclarationsPackComponentsInFormatOrder) {
  // The set is listed out of order, but the declarations follow enum order. Offsets accumulate:
  // Vertex 12, Normal 12, ColorF0 16, TexCoord0 8, BiNormal 12 and Tangent 12 give 0, 12, 24, 40,
  // 48, 60 and a total of 72.
  const TVertexFormats mesh{TVertexFormat::Tangent, TVertexFormat::Vertex, TVertexFormat::TexCoord0,
                            TVertexFormat::ColorF0, TVertexFormat::BiNormal, TVertexFormat::Normal};
  const TVertexDeclaration expected = {{TVertexFormat::Vertex, 0},    {TVertexFormat::Normal, 12},
                                       {TVertexFormat::ColorF0, 24},  {TVertexFormat::TexCoord0, 40},
                                       {TVertexFormat::BiNormal, 48}, {TVertexFormat::Tangent, 60}};
  EXPECT_EQ(GetVertexDeclarations(mesh), expected);
  EXPECT_EQ(GetVertexSize(mesh), 72);
  // A packed colour takes 4 bytes.
  EXPECT_EQ(GetVertexSize({TVertexFormat::Color2}), 4);
  const TVertexBuffer vb(mesh, 3);
  EXPECT_EQ(vb.VertexSize(), 72);
  // 3 vertices times 72 bytes is 216.
  EXPECT_EQ(vb.Size(), 216);
  EXPECT_EQ(vb.ComponentOffset(TVertexFormat::TexCoord0), 40);
  // An absent component has offset -1.
  EXPECT_EQ(vb.ComponentOffset(TVertexFormat::Color0), -1);
}

TEST(MeshData, VertexAccessorsWriteTheirOwnBytes) {
  // Each vertex is 12 + 12 + 8 = 32 bytes, so vertex 1 starts at VertexSize() and its 8 floats
  // follow in format order.
  TVertexBuffer vb({TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::TexCoord0}, 2);
  vb.SetVertices(1, {1, 2, 3});
  vb.SetNormals(1, {0, 0, 1});
  vb.SetTexCoord0(1, {0.25f, 0.75f});
  EXPECT_EQ(vb.Vertices(1), TPoint3D({1, 2, 3}));
  EXPECT_EQ(vb.Normals(1), TPoint3D({0, 0, 1}));
  EXPECT_EQ(vb.TexCoord0(1), TPointF({0.25f, 0.75f}));
  // Vertex 0 was never written and reads as zero.
  EXPECT_EQ(vb.Vertices(0), TPoint3D());
  float raw[8];
  std::memcpy(raw, vb.Buffer() + vb.VertexSize(), sizeof(raw));
  const float expected[8] = {1, 2, 3, 0, 0, 1, 0.25f, 0.75f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[i], expected[i]);
  // Growing keeps the old vertices; new ones are zero.
  vb.SetLength(4);
  EXPECT_EQ(vb.Vertices(1), TPoint3D({1, 2, 3}));
  EXPECT_EQ(vb.Normals(3), TPoint3D());
}

TEST(MeshData, VertexBufferRejectsBadAccess) {
  TVertexBuffer vb({TVertexFormat::Vertex}, 2);
  // Valid indices are 0 and 1. TexCoord's texture set 4 is also out of range.
  EXPECT_THROW(vb.Vertices(2), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(vb.SetVertices(-1, {}), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(vb.TexCoord(4, 0), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(vb.SetLength(-1), rtl::EArgumentOutOfRangeException);
  // A missing component reads as zero but is never written silently.
  EXPECT_EQ(vb.Normals(0), TPoint3D());
  EXPECT_EQ(vb.Color0(0), claNull);
  EXPECT_THROW(vb.SetNormals(0, {1, 0, 0}), rtl::EArgumentException);
  EXPECT_THROW(vb.SetColor0(0, claWhite), rtl::EArgumentException);
  // A null source is rejected with EArgumentNilException.
  EXPECT_THROW(vb.Assign(nullptr), rtl::EArgumentNilException);
}

TEST(MeshData, ColoursFallBackBetweenPackedAndFloat) {
  // Only float colour 0 is present, so SetColor0 stores the float form, as byte / 255, and Color0
  // converts it back.
  TVertexBuffer floats({TVertexFormat::Vertex, TVertexFormat::ColorF0}, 1);
  floats.SetColor0(0, claCornflowerblue);
  EXPECT_FLOAT_EQ(floats.ColorF(0, 0).B, 0xED / 255.0f);
  EXPECT_EQ(floats.Color0(0), claCornflowerblue);

  // Only packed colour 1 is present, so SetColorF stores it packed and both readers return red.
  TVertexBuffer packed({TVertexFormat::Color1}, 1);
  packed.SetColorF(1, 0, TAlphaColorF::Create(1, 0, 0, 1));
  EXPECT_EQ(packed.Color(1, 0), claRed);
  EXPECT_FLOAT_EQ(packed.ColorF(1, 0).R, 1);
}

TEST(MeshData, IndexBuffers) {
  // The default format is 16-bit: 3 indices take 6 bytes, and only 0..65535 is accepted.
  TIndexBuffer ib16(3);
  EXPECT_EQ(ib16.Format(), TIndexFormat::UInt16);
  EXPECT_EQ(ib16.Size(), 6);
  ib16.SetIndices(2, 65535);
  EXPECT_EQ(ib16.Indices(2), 65535);
  EXPECT_THROW(ib16.SetIndices(0, 65536), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(ib16.SetIndices(0, -1), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(ib16.Indices(3), rtl::EArgumentOutOfRangeException);

  TIndexBuffer ib32(2, TIndexFormat::UInt32);
  ib32.SetIndices(1, 100000);
  // 2 indices at 4 bytes each is 8.
  EXPECT_EQ(ib32.Size(), 8);
  // Assign copies the format, the length and the contents.
  ib16.Assign(&ib32);
  EXPECT_EQ(ib16.Format(), TIndexFormat::UInt32);
  EXPECT_EQ(ib16.Length(), 2);
  EXPECT_EQ(ib16.Indices(1), 100000);
  // A stored 32-bit index beyond the Integer range reads as -1, never as a valid vertex.
  std::memset(ib32.Buffer(), 0xFF, 4);
  EXPECT_EQ(ib32.Indices(0), -1);
}

namespace {
// Two triangles of the quad (0,0,0)-(2,2,0), clockwise seen from -z.
void FillQuad(TMeshData& AData) {
  // The default vertex format includes Vertex. Each buffer is sized before it is written.
  TVertexBuffer* vb = AData.VertexBuffer();
  vb->SetLength(4);
  vb->SetVertices(0, {0, 0, 0});
  vb->SetVertices(1, {2, 0, 0});
  vb->SetVertices(2, {2, 2, 0});
  vb->SetVertices(3, {0, 2, 0});
  // Two triangles sharing the 0-2 diagonal.
  const int indices[] = {0, 1, 2, 0, 2, 3};
  AData.IndexBuffer()->SetLength(6);
  for (int i = 0; i < 6; ++i) AData.IndexBuffer()->SetIndices(i, indices[i]);
}
}  // namespace

TEST(MeshData, MeshDataBasics) {
  TMeshData data;
  // The default format is Vertex, Normal and TexCoord0, and an empty mesh gives a default bounding
  // box.
  EXPECT_EQ(data.VertexBuffer()->Format(),
            TVertexFormats({TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::TexCoord0}));
  EXPECT_EQ(data.GetBoundingBox(), TBoundingBox());
  FillQuad(data);
  data.SetPrimitiveType(TPrimitivesKind::Lines);
  // The bounds cover the vertices whatever the primitive type.
  EXPECT_EQ(data.GetBoundingBox(), TBoundingBox({0, 0, 0, 2, 2, 0}));

  TMeshData copy;
  // Assign makes a deep copy: writing to the copy leaves data unchanged.
  copy.Assign(&data);
  EXPECT_EQ(copy.VertexBuffer()->Length(), 4);
  EXPECT_EQ(copy.VertexBuffer()->Vertices(2), TPoint3D({2, 2, 0}));
  EXPECT_EQ(copy.IndexBuffer()->Indices(5), 3);
  EXPECT_EQ(copy.PrimitiveType(), TPrimitivesKind::Lines);
  copy.VertexBuffer()->SetVertices(2, {9, 9, 9});
  EXPECT_EQ(data.VertexBuffer()->Vertices(2), TPoint3D({2, 2, 0}));
  // Clear empties both the vertex buffer and the index buffer.
  copy.Clear();
  EXPECT_EQ(copy.VertexBuffer()->Length(), 0);
  EXPECT_EQ(copy.IndexBuffer()->Length(), 0);
}

TEST(MeshData, RayCastFindsTheNearestHitFromEitherSide) {
  TMeshData data;
  FillQuad(data);
  TPoint3D hit;
  // A direction of length 2 still hits at z = 0. Hits come from both sides of the quad.
  ASSERT_TRUE(data.RayCastIntersect({1.5f, 0.5f, -5}, {0, 0, 2}, hit));
  EXPECT_POINT_NEAR(hit, TPoint3D({1.5f, 0.5f, 0}), 1e-6);
  ASSERT_TRUE(data.RayCastIntersect({0.5f, 1.5f, 5}, {0, 0, -1}, hit));
  EXPECT_POINT_NEAR(hit, TPoint3D({0.5f, 1.5f, 0}), 1e-6);
  // Misses must leave hit unchanged.
  const TPoint3D before = hit;
  EXPECT_FALSE(data.RayCastIntersect({0.5f, 1.5f, 5}, {0, 0, 1}, hit));   // quad behind the ray
  EXPECT_FALSE(data.RayCastIntersect({3, 1, -5}, {0, 0, 1}, hit));        // beside the quad
  EXPECT_FALSE(data.RayCastIntersect({1, 1, -5}, {1, 0, 0}, hit));        // parallel
  EXPECT_EQ(hit, before);

  // Index 7 is beyond the 4 vertices and raises when the mesh is cast against.
  data.IndexBuffer()->SetIndices(4, 7);
  EXPECT_THROW(data.RayCastIntersect({1, 1, -5}, {0, 0, 1}, hit), rtl::EArgumentOutOfRangeException);
}

TEST(MeshData, FaceNormals) {
  TMeshData data;
  FillQuad(data);
  // One normal per triangle. The argument true also writes them to the triangles' vertices.
  const std::vector<TPoint3D> normals = data.CalcFaceNormals(true);
  ASSERT_EQ(normals.size(), 2u);
  // (P1 - P0) x (P1 - P2): the normal of a clockwise front face.
  EXPECT_POINT_NEAR(normals[0], TPoint3D({0, 0, -1}), 0);
  EXPECT_POINT_NEAR(normals[1], TPoint3D({0, 0, -1}), 0);
  // All four vertices receive (0, 0, -1).
  for (int i = 0; i < 4; ++i) EXPECT_EQ(data.VertexBuffer()->Normals(i), TPoint3D({0, 0, -1}));

  // Without propagation the vertices keep their normals.
  data.VertexBuffer()->SetNormals(0, {1, 0, 0});
  // The default leaves the vertex normals as they are.
  data.CalcFaceNormals();
  EXPECT_EQ(data.VertexBuffer()->Normals(0), TPoint3D({1, 0, 0}));

  // A bad index is found before anything is written.
  data.IndexBuffer()->SetIndices(5, 4);
  EXPECT_THROW(data.CalcFaceNormals(true), rtl::EArgumentOutOfRangeException);
  EXPECT_EQ(data.VertexBuffer()->Normals(0), TPoint3D({1, 0, 0}));
}
