// Text forms of the definitions: points, colours, matrices, number and byte lists, vertex
// formats and flip sets, identifiers and component names, and the mesh-data buffer copy.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Norvale.DefTypes.Utils.h"
#include "definitions/CaseLabel.h"
#include "fmx/MeshData.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/StringBuilder.h"

using namespace Norvale;
using fmx::TAlphaColorF;
using fmx::TPoint3D;
using fmx::TVertexFormat;

namespace {

// Text is the input to StrToPoint3D, and Expected is the point it must yield. Text also becomes
// the case label through CaseLabel.
struct TPointTextCase {
  const char* Text;
  TPoint3D Expected;
};
void PrintTo(const TPointTextCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Text); }

class PointTextTest : public testing::TestWithParam<TPointTextCase> {};

// A comma anywhere makes commas the only separators, and each piece is then trimmed. Otherwise
// only spaces separate, so "-1.5e1\t2\n3" is one junk piece and gives zeros. A junk piece reads as
// 0, and missing coordinates stay 0.
TEST_P(PointTextTest, SplitsAtCommasWhenThereIsOneElseAtBlanks) {
  EXPECT_EQ(StrToPoint3D(GetParam().Text), GetParam().Expected) << "text: \"" << GetParam().Text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Separators, PointTextTest,
    testing::Values(TPointTextCase{"1,2,3", {1, 2, 3}}, TPointTextCase{"1 2 3", {1, 2, 3}},
                    TPointTextCase{"  1   2  3  ", {1, 2, 3}}, TPointTextCase{"1, 2, 3", {1, 2, 3}},
                    TPointTextCase{"1 x 3", {1, 0, 3}},             // a junk piece reads as 0
                    TPointTextCase{"1,x,3", {1, 0, 3}},
                    TPointTextCase{"1 2,3", {0, 3, 0}},             // a comma anywhere: "1 2" is one junk piece
                    TPointTextCase{"1,,2", {1, 2, 0}},              // empty pieces do not count
                    TPointTextCase{"1 2 3 4", {1, 2, 3}},           // a fourth number is ignored
                    TPointTextCase{"", {0, 0, 0}}, TPointTextCase{"-1.5e1\t2\n3", {0, 0, 0}},
                    TPointTextCase{"\t-1.5e1 , 2 ,\n3\r", {-15, 2, 3}}));

TEST(DefTypesUtilsTest, PointAndVectorTexts) {
  // Each component is written with exactly seven decimals, joined by the given separator.
  EXPECT_EQ(Point3DToStr({1, -2.5f, 0}, ' '), "1.0000000 -2.5000000 0.0000000");
  EXPECT_EQ(Point3DToStr({1, 2, 3}, ','), "1.0000000,2.0000000,3.0000000");
  EXPECT_EQ(PointFToStr({0.5f, 2}, ' '), "0.5000000 2.0000000");
  EXPECT_EQ(StrToPointF("3 4"), (fmx::TPointF{3, 4}));
  EXPECT_EQ(Vector3DToStr({1, 2, 3, 4}, ' '), "1.0000000 2.0000000 3.0000000 4.0000000");
  // With three numbers, W is 0.
  EXPECT_EQ(StrToVector3D("1 2 3"), (fmx::TVector3D{1, 2, 3, 0}));
  const fmx::TQuaternion3D q{{0.5f, 0.25f, 0}, 1};
  // The vector part comes first and the real part last.
  EXPECT_EQ(Quaternion3DToStr(q, ' '), "0.5000000 0.2500000 0.0000000 1.0000000");
  EXPECT_EQ(StrToQuaternion3D(Quaternion3DToStr(q, ' ')), q);
}

TEST(DefTypesUtilsTest, FixedFormatRoundsHalfAwayFromZeroOnTheExactValue) {
  // 0.12890625 is exact in a Single and lies halfway between 0.1289062 and 0.1289063.
  EXPECT_EQ(Point3DToStr({0.12890625f, -0.12890625f, 0}, ' '), "0.1289063 -0.1289063 0.0000000");
  // Colours use four decimals, so 0.03125 rounds up to 0.0313.
  EXPECT_EQ(AlphaColorFToStr({0.03125f, 0, 0, 0}, false, ' '), "0.0313 0.0000 0.0000");
}

TEST(DefTypesUtilsTest, ColourTexts) {
  // The Boolean chooses whether alpha is written.
  EXPECT_EQ(AlphaColorFToStr({0.75f, 0.75f, 0.75f, 1}, true, ' '), "0.7500 0.7500 0.7500 1.0000");
  EXPECT_EQ(AlphaColorFToStr({0.75f, 0.75f, 0.75f, 1}, false, ' '), "0.7500 0.7500 0.7500");
  EXPECT_EQ(StrToAlphaColorF("0.5 0.25 1"), (TAlphaColorF{0.5f, 0.25f, 1, 0}));  // three numbers: alpha 0
  EXPECT_EQ(StrToAlphaColorF("0.5,0.25,1,0.5"), (TAlphaColorF{0.5f, 0.25f, 1, 0.5f}));
}

// The numbers are written row by row, with seven decimals each. Empty or blank text reads as the
// identity matrix.
TEST(DefTypesUtilsTest, MatrixTexts) {
  const fmx::TMatrix3D m = fmx::TMatrix3D::Create(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const std::string text = Matrix3DToStr(m, nullptr, ' ');
  EXPECT_EQ(text.substr(0, 30), "1.0000000 2.0000000 3.0000000 ");
  EXPECT_EQ(StrToMatrix3D(text), m);
  EXPECT_EQ(StrToMatrix3D(""), fmx::TMatrix3D::Identity());
  EXPECT_EQ(StrToMatrix3D("   "), fmx::TMatrix3D::Identity());

  // When a builder is passed, the text is appended after its existing content and the builder's
  // whole content is returned, "M=" included.
  rtl::TStringBuilder sb;
  sb.Append("M=");
  const std::string whole = Matrix3DToStr(fmx::TMatrix3D::Identity(), &sb, ',');
  EXPECT_EQ(whole, sb.ToString());
  EXPECT_EQ(sb.ToString().substr(0, 22), "M=1.0000000,0.0000000,");
}

TEST(DefTypesUtilsTest, NumberLists) {
  EXPECT_EQ(SingleArrayToStr({1, 0.5f}, ' '), "1.0000000 0.5000000");
  // Junk reads as 0 in both list parsers.
  EXPECT_EQ(StrToSingleArray(" 1  x 2 "), (std::vector<Single>{1, 0, 2}));
  EXPECT_EQ(StrToSingleArray("1,2"), (std::vector<Single>{0}));  // blanks only separate here
  EXPECT_EQ(IntArrayToStr({1, -2, 3}, ','), "1,-2,3");
  EXPECT_EQ(StrToIntArray("1 x -3"), (std::vector<Integer>{1, 0, -3}));
  // Seven numbers make two points, and the seventh number is dropped.
  EXPECT_EQ(SingleArrayToPoint3DArray({1, 2, 3, 4, 5, 6, 7}).size(), 2u);
  const std::vector<TPoint3D> points{{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(Point3DArrayToStr(points, ';'), "1.0000000 2.0000000 3.0000000;4.0000000 5.0000000 6.0000000");
  EXPECT_EQ(StrToPoint3DArray(Point3DArrayToStr(points, ' ')), points);
}

TEST(DefTypesUtilsTest, ByteTexts) {
  const rtl::Byte bytes[] = {1, 200};
  // Each byte is followed by a blank, including the last one.
  EXPECT_EQ(BytesToStr(bytes, 2), "1 200 ");
  EXPECT_EQ(StrToBytes("1 200 "), (rtl::TBytes{1, 200}));
  // Values wrap modulo 256, so 300 → 44 and -1 → 255. Junk reads as 0.
  EXPECT_EQ(StrToBytes("300"), (rtl::TBytes{44}));
  EXPECT_EQ(StrToBytes("-1 junk"), (rtl::TBytes{255, 0}));
  // A null pointer or a count of zero gives an empty string.
  EXPECT_EQ(BytesToStr(nullptr, 5), "");
  EXPECT_EQ(BytesToStr(bytes, 0), "");
  EXPECT_TRUE(StrToBytes("").empty());
}

TEST(DefTypesUtilsTest, VertexFormatAndFlipSetTexts) {
  EXPECT_EQ(VertexFormatsToStr({TVertexFormat::Vertex, TVertexFormat::Normal}), "Vertex,Normal");
  EXPECT_EQ(VertexFormatsToStr({}), "");
  // Names split at "," with no trimming, so " Normal" matches nothing. Matching ignores letter
  // case, and unknown names are skipped.
  EXPECT_EQ(StrToVertexFormats("Vertex, Normal"), fmx::TVertexFormats({TVertexFormat::Vertex}));
  EXPECT_EQ(StrToVertexFormats("vertex,TEXCOORD0,nothing"),
            fmx::TVertexFormats({TVertexFormat::Vertex, TVertexFormat::TexCoord0}));
  // Flips are written in a fixed order, Vertical first, whatever order the set was built in.
  EXPECT_EQ(TextureFlippingsToStr({TTextureFlipping::Horizontal, TTextureFlipping::Vertical}), "Vertical,Horizontal");
  EXPECT_EQ(StrToTextureFlippings("Horizontal"), TTextureFlippings({TTextureFlipping::Horizontal}));
  EXPECT_TRUE(StrToTextureFlippings("").Empty());
}

TEST(DefTypesUtilsTest, IdentifiersAndComponentNames) {
  // Every character outside letters, digits and "_" becomes "_", and a leading digit gets a "_" in
  // front. So "3d-model.x" becomes "_3d_model_x".
  EXPECT_EQ(SanitizeIdentifier("3d-model.x"), "_3d_model_x");
  EXPECT_EQ(SanitizeIdentifier(""), "");
  EXPECT_EQ(SanitizeIdentifier("Ok_1"), "Ok_1");
  EXPECT_EQ(MakeUniqueComponentName(nullptr, "9 lives"), "_9_lives");

  rtl::TOwned<rtl::TComponent> root(rtl::Create<rtl::TComponent>(nullptr));
  auto* owner = rtl::Create<rtl::TComponent>(root.get());
  auto* taken = rtl::Create<rtl::TComponent>(owner);
  taken->SetName("Box");
  auto* takenTwice = rtl::Create<rtl::TComponent>(owner);
  takenTwice->SetName("Box_1");
  auto* up = rtl::Create<rtl::TComponent>(root.get());
  up->SetName("Lamp");
  // "_1" is appended until the name is free: "Box" is taken and "Box_1" is taken, so the result is
  // "Box_1_1".
  EXPECT_EQ(MakeUniqueComponentName(owner, "Box"), "Box_1_1");
  EXPECT_EQ(MakeUniqueComponentName(owner, "Lamp"), "Lamp_1");  // the owner's owner counts too
  EXPECT_TRUE(IsUniqueComponentName(owner, "Cube"));
  // Two bytes per UTF-16 unit: "abc" gives 6, and the two-byte UTF-8 "ä" is one unit, so it gives
  // 2.
  EXPECT_EQ(StringByteSize("abc"), 6);
  EXPECT_EQ(StringByteSize("\xC3\xA4"), 2);  // one UTF-16 unit
}

// The vertex buffer's format, length and contents, and the index values, are copied into the mesh
// data.
TEST(DefTypesUtilsTest, DirtyHackApplyMeshDataBuffers) {
  fmx::TMeshData data;
  fmx::TVertexBuffer vertices({TVertexFormat::Vertex, TVertexFormat::Color0}, 3);
  vertices.SetVertices(2, {1, 2, 3});
  fmx::TIndexBuffer indices(3);
  indices.SetIndices(1, 2);
  DirtyHackApplyMeshDataBuffers(&data, &vertices, &indices);
  EXPECT_EQ(data.VertexBuffer()->Format(), vertices.Format());
  EXPECT_EQ(data.VertexBuffer()->Length(), 3);
  EXPECT_EQ(data.VertexBuffer()->Vertices(2), (TPoint3D{1, 2, 3}));
  EXPECT_EQ(data.IndexBuffer()->Indices(1), 2);

  fmx::TIndexBuffer none;  // an index buffer without data leaves the mesh's indices alone
  DirtyHackApplyMeshDataBuffers(&data, nullptr, &none);
  EXPECT_EQ(data.IndexBuffer()->Length(), 3);
  // A null mesh data is accepted and does nothing.
  DirtyHackApplyMeshDataBuffers(nullptr, &vertices, &indices);
}

}  // namespace
