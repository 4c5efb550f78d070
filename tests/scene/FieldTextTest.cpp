// Vector values as text in form streams, through the form reader and writer.
#include <gtest/gtest.h>

#include <string>

#include "Norvale.Control.h"
#include "rtl/Classes.h"

namespace {

using fmx::TPoint3D;

// Holds one field of each kind, streamed as defined properties.
class TSceneFieldHolder : public rtl::TComponent {
  NV_CLASS(TSceneFieldHolder, rtl::TComponent)
 public:
  using rtl::TComponent::TComponent;
  fmx::TPoint Point;
  fmx::TPointF PointF;
  TPoint3D Point3D;
  Norvale::TSize3D Size3D;
  fmx::TVector3D Vector3D;
  fmx::TQuaternion3D Quaternion;
  fmx::TAlphaColorF ColorF;
  Norvale::TPlaneF Plane;

  // Each field becomes a property named after it with its matching read and write routine; the
  // inherited properties are defined first.
  void DefineProperties(rtl::TFiler* AFiler) override {
    inherited::DefineProperties(AFiler);
    Define(AFiler, "Point", Point, Norvale::ReadPointField, Norvale::WritePointField);
    Define(AFiler, "PointF", PointF, Norvale::ReadPointFField, Norvale::WritePointFField);
    Define(AFiler, "Point3D", Point3D, Norvale::ReadPoint3DField, Norvale::WritePoint3DField);
    Define(AFiler, "Size3D", Size3D, Norvale::ReadSize3DField, Norvale::WriteSize3DField);
    Define(AFiler, "Vector3D", Vector3D, Norvale::ReadVector3DField, Norvale::WriteVector3DField);
    Define(AFiler, "Quaternion", Quaternion, Norvale::ReadQuaternionField, Norvale::WriteQuaternionField);
    Define(AFiler, "ColorF", ColorF, Norvale::ReadAlphaColorFField, Norvale::WriteAlphaColorFField);
    Define(AFiler, "Plane", Plane, Norvale::ReadPlaneFField, Norvale::WritePlaneFField);
  }

 private:
  // T is deduced from the field, so each routine must take exactly that type. Both lambdas capture
  // the field by reference, so the holder must outlive the filer's use of them.
  template <class T>
  static void Define(rtl::TFiler* AFiler, const char* AName, T& AField, void (*ARead)(T&, rtl::TReader&),
                     void (*AWrite)(const T&, rtl::TWriter&)) {
    AFiler->DefineProperty(
        AName, [&AField, ARead](rtl::TReader& AReader) { ARead(AField, AReader); },
        [&AField, AWrite](rtl::TWriter& AWriter) { AWrite(AField, AWriter); }, true);
  }
};
NV_IMPLEMENT_CLASS(TSceneFieldHolder, "SceneTests")

rtl::TOwned<TSceneFieldHolder> NewHolder() {
  // The name must match the "object Holder" line that ReadInto builds.
  rtl::TOwned<TSceneFieldHolder> holder(rtl::Create<TSceneFieldHolder>(nullptr));
  holder->SetName("Holder");
  return holder;
}

void ReadInto(TSceneFieldHolder* AHolder, const std::string& AProperty, const std::string& AText) {
  // Wraps one property in a minimal form text, for example Point3D = '(1,2,3)'; the value goes
  // between single quotes as it stands, so it must contain no quote.
  rtl::ReadComponentText("object Holder: TSceneFieldHolder\n  " + AProperty + " = '" + AText + "'\nend\n", AHolder);
}

// The text a property was written as, without the quotes.
std::string WrittenText(TSceneFieldHolder* AHolder, const std::string& AProperty) {
  // The marker includes " = '", so looking up "Point" cannot match "PointF" or "Point3D"; the
  // value runs up to the next quote.
  const std::string text = rtl::WriteComponentText(AHolder);
  const std::string marker = "  " + AProperty + " = '";
  const std::size_t start = text.find(marker);
  if (start == std::string::npos) return "(not written)";
  const std::size_t from = start + marker.size();
  return text.substr(from, text.find('\'', from) - from);
}

struct TPoint3DCase {
  const char* Name;
  const char* Text;
  TPoint3D Expected;
};

class Point3DFieldTest : public ::testing::TestWithParam<TPoint3DCase> {};

// The field starts at (7, 8, 9), so each case shows which parts the read replaced: "(1,x,3)" keeps
// Y at 8, "(4)" sets only X, "" keeps all, and "1,2,3" drops the 1 and puts 2 and 3 into X and Y
// while Z keeps 9.
TEST_P(Point3DFieldTest, ReadsWhatItCanAndKeepsTheRest) {
  auto holder = NewHolder();
  holder->Point3D = {7, 8, 9};
  ReadInto(holder.get(), "Point3D", GetParam().Text);
  EXPECT_EQ(holder->Point3D, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Point3DFieldTest,
    ::testing::Values(TPoint3DCase{"Parenthesised", "(1.5,2,3)", {1.5f, 2, 3}},
                      TPoint3DCase{"BadMiddle", "(1,x,3)", {1, 8, 9}},
                      TPoint3DCase{"NoParenthesis", "1,2,3", {2, 3, 9}},
                      TPoint3DCase{"TooFew", "(4)", {4, 8, 9}},
                      TPoint3DCase{"Empty", "", {7, 8, 9}},
                      TPoint3DCase{"Negative", "(-1e-3,0,-2)", {-0.001f, 0, -2}}),
    [](const ::testing::TestParamInfo<TPoint3DCase>& AInfo) { return std::string(AInfo.param.Name); });

// No spaces and a dot as decimal separator; short values such as 0.5 and 1.5 print short, while
// the float nearest 0.1 prints with 15 significant digits.
TEST(SceneFieldTextTest, WritesWithoutSpacesInTheInvariantFloatText) {
  auto holder = NewHolder();
  holder->Point = {3, -4};
  holder->PointF = {0.5f, 2};
  holder->Point3D = {0, 1.5f, -2};
  holder->Size3D = {1, 2, 3};
  holder->Vector3D = {0.1f, 0, 0, 1};
  holder->Quaternion = {{1, 2, 3}, 4};
  holder->ColorF = {1, 0.5f, 0.25f, 1};
  holder->Plane = Norvale::TPlaneF::Create({0, 1, 0}, -2);
  EXPECT_EQ(WrittenText(holder.get(), "Point"), "(3,-4)");
  EXPECT_EQ(WrittenText(holder.get(), "PointF"), "(0.5,2)");
  EXPECT_EQ(WrittenText(holder.get(), "Point3D"), "(0,1.5,-2)");
  EXPECT_EQ(WrittenText(holder.get(), "Size3D"), "(1,2,3)");
  EXPECT_EQ(WrittenText(holder.get(), "Vector3D"), "(0.100000001490116,0,0,1)");
  // The real part last.
  EXPECT_EQ(WrittenText(holder.get(), "Quaternion"), "(1,2,3,4)");
  EXPECT_EQ(WrittenText(holder.get(), "ColorF"), "(1,0.5,0.25,1)");
  EXPECT_EQ(WrittenText(holder.get(), "Plane"), "(0,1,0,-2)");
}

TEST(SceneFieldTextTest, ReadsEveryKind) {
  auto holder = NewHolder();
  ReadInto(holder.get(), "Point", "(3,-4)");
  EXPECT_EQ(holder->Point, (fmx::TPoint{3, -4}));
  // 2.5 is not an integer, so Y keeps its earlier -4 while X takes 5.
  ReadInto(holder.get(), "Point", "(5,2.5)");  // integers only: the second is kept
  EXPECT_EQ(holder->Point, (fmx::TPoint{5, -4}));
  ReadInto(holder.get(), "PointF", "(0.5,2)");
  EXPECT_EQ(holder->PointF, (fmx::TPointF{0.5f, 2}));
  // Sizes are rounded half to even.
  ReadInto(holder.get(), "Size3D", "(1.5,2.5,3)");
  // 1.5 rounds to 2 and 2.5 also to 2.
  EXPECT_EQ(holder->Size3D, (Norvale::TSize3D{2, 2, 3}));
  ReadInto(holder.get(), "Vector3D", "(1,2,3,4)");
  EXPECT_EQ(holder->Vector3D, (fmx::TVector3D{1, 2, 3, 4}));
  ReadInto(holder.get(), "Quaternion", "(1,2,3,4)");
  EXPECT_EQ(holder->Quaternion.ImagPart, (TPoint3D{1, 2, 3}));
  EXPECT_EQ(holder->Quaternion.RealPart, 4);
  ReadInto(holder.get(), "ColorF", "(1,0.5,0.25,0)");
  EXPECT_EQ(holder->ColorF, (fmx::TAlphaColorF{1, 0.5f, 0.25f, 0}));
  ReadInto(holder.get(), "Plane", "(0,0,1,5)");
  EXPECT_EQ(holder->Plane, Norvale::TPlaneF::Create({0, 0, 1}, 5));
}

// Values with many digits, a large magnitude and a tiny one are compared exactly after a write and
// read, so the written text must carry enough digits to restore the same floats.
TEST(SceneFieldTextTest, WrittenTextReadsBackTheSameValues) {
  auto holder = NewHolder();
  holder->Point3D = {0.1f, -123456.789f, 3e-7f};
  holder->Quaternion = {{0.1f, 0.2f, 0.3f}, 0.9f};
  const std::string text = rtl::WriteComponentText(holder.get());
  auto copy = NewHolder();
  rtl::ReadComponentText(text, copy.get());
  EXPECT_EQ(copy->Point3D, holder->Point3D);
  EXPECT_EQ(copy->Quaternion.ImagPart, holder->Quaternion.ImagPart);
  EXPECT_EQ(copy->Quaternion.RealPart, holder->Quaternion.RealPart);
}

}  // namespace
