// Transforms, segments and groups.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "Norvale.Group.h"
#include "Norvale.Mesh.h"
#include "Norvale.Segment.h"
#include "Norvale.Transform.h"
#include "Norvale.Utils.Math.h"
#include "rtl/Log.h"

namespace {

using fmx::TMatrix3D;
using fmx::TPoint3D;
using Norvale::TNorvaleGroup;
using Norvale::TNorvaleSegment;
using Norvale::TNorvaleTransform;
using Norvale::TSegmentDef;
using Norvale::TTransformDef;

// Checks each coordinate on its own within ATolerance, so the small rounding left by matrix
// decomposition and reloading does not fail a test. The default tolerance is 1e-4.
void ExpectPointNear(const TPoint3D& AActual, const TPoint3D& AExpected, float ATolerance = 1e-4f) {
  EXPECT_NEAR(AActual.X, AExpected.X, ATolerance);
  EXPECT_NEAR(AActual.Y, AExpected.Y, ATolerance);
  EXPECT_NEAR(AActual.Z, AExpected.Z, ATolerance);
}

// Runs AAction and returns the message of the std::exception it throws, or the fixed text "(no
// exception)" when it returns normally, so a test can compare exact error messages. Exceptions not
// derived from std::exception are not caught and propagate to the test.
std::string ExceptionText(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

template <class T>
rtl::TOwned<T> NewDef(Norvale::TCustomDef* AOwner, const std::string& AId) {
  // Created with AOwner as owner and held by TOwned; the tests pass a null owner, which leaves the
  // returned TOwned as the definition's only holder.
  rtl::TOwned<T> def(rtl::Create<T>(AOwner));
  def->SetId(AId);
  return def;
}

template <class T>
T* AddChildDef(TTransformDef* AParent, const std::string& AId) {
  T* child = rtl::Create<T>(AParent);
  child->SetId(AId);
  AParent->AddChild(child);
  return child;
}

// Every control made through New is created with FOwner as owner, so controls live until the
// fixture's FOwner goes at the end of each test.
class SceneTransformTest : public ::testing::Test {
 protected:
  rtl::TOwned<rtl::TComponent> FOwner{rtl::Create<rtl::TComponent>(nullptr)};
  template <class T = TNorvaleTransform>
  T* New() {
    return rtl::Create<T>(FOwner.get());
  }
};

// One class is found by its short name and the others by the dotted unit-qualified name, so
// registration covers both forms. A new transform also starts with HitTest off.
TEST_F(SceneTransformTest, ClassesAreRegisteredByShortAndQualifiedName) {
  EXPECT_EQ(rtl::GetClass("TNorvaleTransform"), TNorvaleTransform::StaticClass());
  EXPECT_EQ(rtl::GetClass("Norvale.Segment.TNorvaleSegment"), TNorvaleSegment::StaticClass());
  EXPECT_EQ(rtl::GetClass("Norvale.Group.TNorvaleGroup"), TNorvaleGroup::StaticClass());
  EXPECT_FALSE(New()->HitTest());
}

TEST_F(SceneTransformTest, TransformMatrixRoundTripsItsParts) {
  auto* transform = New();
  // Scaling times translation scales first and then translates, so the translation stays (1, 2, 3)
  // unscaled. The matrix decomposes back into scale (2, 2, 2), position (1, 2, 3) and zero angles.
  const TMatrix3D matrix = TMatrix3D::CreateScaling({2, 2, 2}) * TMatrix3D::CreateTranslation({1, 2, 3});
  transform->SetTransformMatrix(matrix);
  ExpectPointNear(transform->Scale()->Point(), {2, 2, 2});
  ExpectPointNear(transform->Position()->Point(), {1, 2, 3});
  ExpectPointNear(transform->Angles(), {0, 0, 0});
  EXPECT_EQ(transform->TransformMatrix(), matrix);
  // Through its definition onto a fresh transform.
  auto def = NewDef<TTransformDef>(nullptr, "node");
  transform->StoreToDefinition(def.get());
  EXPECT_EQ(def->Transform(), matrix);
  auto* copy = New();
  // Loading keeps a pointer to the definition, which Def then returns.
  copy->LoadFromDefinition(def.get());
  EXPECT_EQ(copy->Def(), def.get());
  ExpectPointNear(copy->Scale()->Point(), {2, 2, 2});
  ExpectPointNear(copy->Position()->Point(), {1, 2, 3});
  EXPECT_EQ(copy->TransformMatrix(), matrix);
}

TEST_F(SceneTransformTest, RotationIsAQuaternionInAVector) {
  auto* transform = New();
  // These angles are overwritten: SetRotation with the identity quaternion (x, y, z, w) = (0, 0,
  // 0, 1) must leave zero angles and the identity matrix.
  transform->RotationAngle()->SetPoint({10, 20, 30});
  transform->SetRotation({0, 0, 0, 1});
  ExpectPointNear(transform->Angles(), {0, 0, 0});
  EXPECT_EQ(transform->TransformMatrix(), TMatrix3D::Identity());
  // A quarter turn about Z reads back as the same quaternion and angles (0, 0, 90).
  const float h = std::sqrt(0.5f);
  // h = sqrt(0.5), about 0.7071, is both the sine and the cosine of 45 degrees. So (0, 0, h, h) is
  // a half-angle of 45 degrees about Z, a 90-degree turn.
  transform->SetRotation({0, 0, h, h});
  ExpectPointNear(transform->Angles(), {0, 0, 90}, 1e-3f);
  const fmx::TVector3D rotation = transform->Rotation();
  EXPECT_NEAR(rotation.X, 0, 1e-5f);
  EXPECT_NEAR(rotation.Y, 0, 1e-5f);
  // Absolute values are compared because q and -q give the same rotation, so the stored quaternion
  // may come back with its signs flipped.
  EXPECT_NEAR(std::fabs(rotation.Z), h, 1e-5f);
  EXPECT_NEAR(std::fabs(rotation.W), h, 1e-5f);
  // The point (1, 0, 0) is checked against the framework's own quaternion-to-matrix conversion
  // rather than against a hand-written matrix.
  ExpectPointNear(TPoint3D{1, 0, 0} * transform->TransformMatrix(),
                  TPoint3D{1, 0, 0} * TMatrix3D::Create(fmx::TQuaternion3D{{0, 0, h}, h}));
  transform->SetAngles({0, 0, 45});
  ExpectPointNear(transform->Angles(), {0, 0, 45});
}

TEST_F(SceneTransformTest, StoreThenLoadRestoresTheTable) {
  auto* transform = New();
  transform->Position()->SetPoint({1, -2, 3});
  transform->Scale()->SetPoint({0.5f, 2, 1});
  transform->RotationAngle()->SetPoint({0, 30, 0});
  transform->SetSize(2, 3, 4);
  transform->SetVisible(false);
  transform->SetFrustumCullingCheck(false);
  transform->SetHitTest(true);
  transform->SetLocked(true);
  transform->SetOpaque(false);
  transform->SetOpacity(0.25f);
  transform->SetVisibleContextMenu(false);
  transform->SetTwoSide(true);
  transform->SetZWrite(false);
  transform->SetProjection(fmx::TProjection::Screen);
  transform->SetCursor(-3);
  transform->SetDragMode(1);
  auto def = NewDef<TTransformDef>(nullptr, "node");
  transform->StoreToDefinition(def.get());
  const Norvale::TProperties& props = def->Properties();
  // The stored keys must be exactly the list TransformPropertyKeys returns: no key is missing and
  // none is extra.
  EXPECT_EQ(props.Keys(), Norvale::TransformPropertyKeys());
  EXPECT_EQ(props.Items("ExtendedClassName").AsString(), "Norvale.Transform.TNorvaleTransform");

  auto* copy = New();
  copy->LoadFromDefinition(def.get());
  ExpectPointNear(copy->Position()->Point(), {1, -2, 3});
  ExpectPointNear(copy->Scale()->Point(), {0.5f, 2, 1});
  ExpectPointNear(copy->Angles(), {0, 30, 0}, 1e-3f);
  EXPECT_EQ(copy->Width(), 2);
  EXPECT_EQ(copy->Height(), 3);
  EXPECT_EQ(copy->Depth(), 4);
  EXPECT_FALSE(copy->Visible());
  EXPECT_FALSE(copy->FrustumCullingCheck());
  EXPECT_TRUE(copy->HitTest());
  EXPECT_TRUE(copy->Locked());
  EXPECT_FALSE(copy->Opaque());
  EXPECT_EQ(copy->Opacity(), 0.25f);
  EXPECT_FALSE(copy->VisibleContextMenu());
  EXPECT_TRUE(copy->TwoSide());
  EXPECT_FALSE(copy->ZWrite());
  EXPECT_EQ(copy->Projection(), fmx::TProjection::Screen);
  EXPECT_EQ(copy->Cursor(), -3);
  EXPECT_EQ(copy->DragMode(), 1);
  // The matrix is read as 16 consecutive floats starting at m11. Each is compared within
  // tolerance, and the index is reported on failure.
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR((&copy->TransformMatrix().m11)[i], (&transform->TransformMatrix().m11)[i], 1e-4f) << i;
}

// The angles a matrix leaves are the engine's Euler angles, those set through the framework
// its own: either kind reloads as the same rotation (not turned twice).
TEST_F(SceneTransformTest, RotationsRoundTripWhicheverWayTheyWereSet) {
  auto* byAngles = New();
  byAngles->SetAngles({20, 30, 40});
  auto* byQuaternion = New();
  // Builds a quaternion from axis (1, 2, 3) and 0.7 with the framework, then passes its imaginary
  // parts and real part as (x, y, z, w).
  const fmx::TQuaternion3D q = fmx::TQuaternion3D::Create(TPoint3D{1, 2, 3}, 0.7f);
  byQuaternion->SetRotation({q.ImagPart.X, q.ImagPart.Y, q.ImagPart.Z, q.RealPart});
  // Each source is stored and then loaded into a fresh transform. Both the matrix and the angles
  // must match the source.
  for (TNorvaleTransform* source : {byAngles, byQuaternion}) {
    auto def = NewDef<TTransformDef>(nullptr, "node");
    source->StoreToDefinition(def.get());
    auto* copy = New();
    copy->LoadFromDefinition(def.get());
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR((&copy->TransformMatrix().m11)[i], (&source->TransformMatrix().m11)[i], 1e-4f) << i;
    ExpectPointNear(copy->Angles(), source->Angles(), 1e-3f);
  }
}

TEST_F(SceneTransformTest, AbsentKeysLeaveThePropertiesAndOtherDefinitionsAreRefused) {
  auto* transform = New();
  transform->SetOpacity(0.5f);
  auto def = NewDef<TTransformDef>(nullptr, "bare");
  // The definition holds only Visible. Loading applies that key and leaves every other property,
  // such as the opacity set above, as it was.
  def->Properties().Add("Visible", rtl::TValue::From(false));
  transform->LoadFromDefinition(def.get());
  EXPECT_FALSE(transform->Visible());
  EXPECT_EQ(transform->Opacity(), 0.5f);
  // A plain TCustomDef, not a TTransformDef; loading from it is refused with the same message as
  // loading from null.
  rtl::TOwned<Norvale::TCustomDef> other(rtl::Create<Norvale::TCustomDef>());
  EXPECT_EQ(ExceptionText([&] { transform->LoadFromDefinition(other.get()); }),
            "unexpected definition - no transformdef submitted");
  EXPECT_EQ(ExceptionText([&] { transform->LoadFromDefinition(nullptr); }),
            "unexpected definition - no transformdef submitted");
  transform->StoreToDefinition(other.get());  // nothing for another kind
  // The base transform's BuildChildren raises EAbstractError, unlike a group's, which returns
  // quietly.
  EXPECT_THROW(transform->BuildChildren(def.get()), Norvale::EAbstractError);
}

// --- Segments -------------------------------------------------------------------------------------

TEST_F(SceneTransformTest, ASegmentTakesTheIdAsQualifiedNameOnlyWhenItHasNone) {
  auto* parent = New();
  auto* segment = New<TNorvaleSegment>();
  segment->SetParent(parent);
  // The id "wheel-left" becomes the qualified name, and the component name "wheel_left" has the
  // hyphen replaced by an underscore. The parent registers the segment in its Controls under the
  // qualified name.
  auto def = NewDef<TSegmentDef>(nullptr, "wheel-left");
  segment->LoadFromDefinition(def.get());
  EXPECT_EQ(segment->QualifiedName(), "wheel-left");
  EXPECT_EQ(segment->Name(), "wheel_left");
  EXPECT_EQ(segment->Def(), def.get());
  EXPECT_EQ(parent->Controls().Items("wheel-left"), segment);

  auto* named = New<TNorvaleSegment>();
  // A qualified name set before loading is kept. "wheel_left" is already used by the first segment
  // under the same owner.
  named->SetQualifiedName("kept");
  named->LoadFromDefinition(def.get());
  EXPECT_EQ(named->QualifiedName(), "kept");
  // The definition's component name is taken: a generated one replaces it.
  EXPECT_EQ(named->Name().rfind("NorvaleSegment_", 0), 0u) << named->Name();

  auto plain = NewDef<TTransformDef>(nullptr, "plain");
  // A segment needs a TSegmentDef; a plain TTransformDef fails the cast with EInvalidCast.
  EXPECT_THROW(New<TNorvaleSegment>()->LoadFromDefinition(plain.get()), rtl::EInvalidCast);
}

TEST_F(SceneTransformTest, ASegmentBuildsItsSubTreeWithMeshesAndVertexGroups) {
  // Tree: body holds arm, skin and patch; arm holds hand and nail.
  auto def = NewDef<TSegmentDef>(nullptr, "body");
  auto* arm = AddChildDef<TSegmentDef>(def.get(), "arm");
  AddChildDef<TSegmentDef>(arm, "hand");
  auto* skin = AddChildDef<Norvale::TMeshDef>(def.get(), "skin");
  auto* patch = AddChildDef<Norvale::TVertexGroupDef>(def.get(), "patch");
  auto* nail = AddChildDef<Norvale::TMeshDef>(arm, "nail");
  // The controls go before the definitions their meshes mirror.
  rtl::TOwned<rtl::TComponent> controls(rtl::Create<rtl::TComponent>(nullptr));
  auto* segment = rtl::Create<TNorvaleSegment>(controls.get());
  rtl::TLogCapture log;
  segment->LoadFromDefinition(def.get());
  // Nothing in this tree may be logged as an unsupported child kind.
  EXPECT_FALSE(log.Contains("not supported")) << log.Text();
  // The segment owns its three direct children in definition order: arm at index 0, then skin,
  // then patch.
  ASSERT_EQ(segment->ComponentCount(), 3);
  // Each definition gives its own class, owned by the segment, parented there, not stored.
  const struct {
    Norvale::TTransformDef* Def;
    rtl::TClass Class;
  } built[] = {{skin, Norvale::TNorvaleMesh::StaticClass()}, {patch, Norvale::TNorvaleVertexGroup::StaticClass()}};
  for (std::size_t i = 0; i < std::size(built); ++i) {
    // The index is offset by one because index 0 is the arm segment.
    auto* mesh = dynamic_cast<Norvale::TNorvaleMesh*>(segment->Components(static_cast<int>(i) + 1));
    ASSERT_NE(mesh, nullptr) << built[i].Def->Id();
    EXPECT_EQ(mesh->ClassType(), built[i].Class) << built[i].Def->Id();
    EXPECT_EQ(mesh->Def(), built[i].Def);
    EXPECT_EQ(mesh->Parent(), segment);
    EXPECT_FALSE(mesh->Stored());
    EXPECT_EQ(segment->Controls().Items(built[i].Def->Id()), mesh);
  }
  // nail sits under arm, not under the segment itself, so only a deep search finds it.
  auto* nailControl = dynamic_cast<Norvale::TNorvaleMesh*>(segment->FindControlByDeepSearch("nail"));
  ASSERT_NE(nailControl, nullptr);
  EXPECT_EQ(nailControl->Def(), nail);
  auto* armControl = dynamic_cast<TNorvaleSegment*>(segment->Components(0));
  ASSERT_NE(armControl, nullptr);
  EXPECT_EQ(armControl->Parent(), segment);
  EXPECT_FALSE(armControl->Stored());
  EXPECT_EQ(armControl->Def(), arm);
  EXPECT_EQ(segment->Controls().Items("arm"), armControl);
  TNorvaleSegment* hand = dynamic_cast<TNorvaleSegment*>(segment->FindControlByDeepSearch("hand"));
  ASSERT_NE(hand, nullptr);
  // hand is owned by the arm control rather than the segment, and keeps its plain id as its name.
  EXPECT_EQ(hand->Owner(), armControl);
  EXPECT_EQ(hand->Name(), "hand");
}

// Children are built in order and loading stops at the unsupported plain TTransformDef. "first"
// stays built and "after" is never reached.
TEST_F(SceneTransformTest, ASegmentRefusesOtherChildKindsAndKeepsWhatItBuilt) {
  auto def = NewDef<TSegmentDef>(nullptr, "body");
  AddChildDef<TSegmentDef>(def.get(), "first");
  AddChildDef<TTransformDef>(def.get(), "node");
  AddChildDef<TSegmentDef>(def.get(), "after");
  auto* segment = New<TNorvaleSegment>();
  EXPECT_EQ(ExceptionText([&] { segment->LoadFromDefinition(def.get()); }),
            "todo: TTransformDef type not supported yet in hierarchy");
  ASSERT_EQ(segment->ComponentCount(), 1);
  EXPECT_EQ(segment->Components(0)->Name(), "first");
}

// --- Groups ---------------------------------------------------------------------------------------

struct TTimestampCase {
  // Used as the test name suffix by the instantiation's name generator.
  const char* Name;
  const char* Text;
  const char* Expected;
};

class GroupTimestampTest : public ::testing::TestWithParam<TTimestampCase> {};

TEST_P(GroupTimestampTest, ReadsBackInTheFixedForm) {
  rtl::TOwned<TNorvaleGroup> group(rtl::Create<TNorvaleGroup>(nullptr));
  // A valid timestamp is set first so each case shows the new text replaces it. Unparsable text
  // falls to the zero timestamp rather than keeping the earlier value.
  group->SetTimestamp("2001-02-03 04:05:06");
  group->SetTimestamp(GetParam().Text);
  EXPECT_EQ(group->Timestamp(), GetParam().Expected);
}

// Accepted texts include a date alone (midnight), a missing seconds field, month/day/year dates,
// and AM/PM times. For example, 1:45:09 PM reads as 13:45:09 and 12:00 AM as 00:00. Surrounding
// blanks are trimmed. Month 13, 29 February in the non-leap year 2023, hour 24, trailing text,
// empty text and free words all give the zero timestamp.
INSTANTIATE_TEST_SUITE_P(
    Texts, GroupTimestampTest,
    ::testing::Values(TTimestampCase{"Written", "2024-05-17 13:45:09", "2024-05-17 13:45:09"},
                      TTimestampCase{"DateOnly", "2024-05-17", "2024-05-17 00:00:00"},
                      TTimestampCase{"NoSeconds", "2024-05-17 08:30", "2024-05-17 08:30:00"},
                      TTimestampCase{"ShortDate", "5/17/2024", "2024-05-17 00:00:00"},
                      TTimestampCase{"ShortDatePM", "5/17/2024 1:45:09 PM", "2024-05-17 13:45:09"},
                      TTimestampCase{"MidnightAM", "5/17/2024 12:00 AM", "2024-05-17 00:00:00"},
                      TTimestampCase{"Blanks", "  2024-05-17 13:45:09  ", "2024-05-17 13:45:09"},
                      TTimestampCase{"Zero", "1899-12-30 00:00:00", "1899-12-30 00:00:00"},
                      TTimestampCase{"Garbage", "yesterday", "1899-12-30 00:00:00"},
                      TTimestampCase{"Empty", "", "1899-12-30 00:00:00"},
                      TTimestampCase{"BadMonth", "2024-13-01 00:00:00", "1899-12-30 00:00:00"},
                      TTimestampCase{"BadDay", "2023-02-29", "1899-12-30 00:00:00"},
                      TTimestampCase{"BadHour", "2024-05-17 24:00:00", "1899-12-30 00:00:00"},
                      TTimestampCase{"TrailingText", "2024-05-17 13:45:09 x", "1899-12-30 00:00:00"}),
    [](const ::testing::TestParamInfo<TTimestampCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(SceneTransformTest, AGroupLoadsAndStoresItsTransformPart) {
  auto* group = New<TNorvaleGroup>();
  group->SetAuthor("A. Author");
  group->SetVersion("1.2");
  group->Position()->SetPoint({4, 5, 6});
  auto def = NewDef<TTransformDef>(nullptr, "group");
  group->StoreToDefinition(def.get());
  // A group's definition records its own qualified class name rather than the base transform's.
  EXPECT_EQ(def->Properties().Items("ExtendedClassName").AsString(), "Norvale.Group.TNorvaleGroup");
  auto* copy = New<TNorvaleGroup>();
  copy->LoadFromDefinition(def.get());
  ExpectPointNear(copy->Position()->Point(), {4, 5, 6});
  // Author does not go through the definition, so the copy keeps an empty author.
  EXPECT_EQ(copy->Author(), "");
  copy->BuildChildren(def.get());  // nothing to build
}

// Engine controls in a form stream: the published table, and a child registered in its
// engine parent under the streamed qualified name.
TEST_F(SceneTransformTest, AStreamedTreeRegistersItsChildrenAgain) {
  // The root has no owner. The child is both owned by and parented to the root, so it is written
  // as a nested component.
  rtl::TOwned<TNorvaleTransform> root(rtl::Create<TNorvaleTransform>(nullptr));
  root->SetName("Root");
  auto* child = rtl::Create<TNorvaleGroup>(root.get());
  child->SetName("Child");
  child->SetParent(root.get());
  child->SetQualifiedName("child-key");
  child->SetAuthor("Someone");
  child->SetTimestamp("2020-01-02 03:04:05");
  child->SetHitTest(true);
  child->Position()->SetPoint({1, 2, 3});
  // The form text must carry the qualified name and timestamp as published properties, but no
  // TransformMatrix entry.
  const std::string text = rtl::WriteComponentText(root.get());
  EXPECT_NE(text.find("QualifiedName = 'child-key'"), std::string::npos) << text;
  EXPECT_NE(text.find("Timestamp = '2020-01-02 03:04:05'"), std::string::npos) << text;
  EXPECT_EQ(text.find("TransformMatrix"), std::string::npos) << text;

  rtl::TOwned<TNorvaleTransform> copy(rtl::Create<TNorvaleTransform>(nullptr));
  // Reading must register the child again in the parent's Controls under the streamed qualified
  // name, not only recreate it.
  rtl::ReadComponentText(text, copy.get());
  ASSERT_EQ(copy->ComponentCount(), 1);
  auto* readChild = dynamic_cast<TNorvaleGroup*>(copy->Components(0));
  ASSERT_NE(readChild, nullptr);
  EXPECT_EQ(readChild->Parent(), copy.get());
  EXPECT_EQ(copy->Controls().Items("child-key"), readChild);
  EXPECT_EQ(readChild->Author(), "Someone");
  EXPECT_EQ(readChild->Timestamp(), "2020-01-02 03:04:05");
  EXPECT_TRUE(readChild->HitTest());
  ExpectPointNear(readChild->Position()->Point(), {1, 2, 3});
  // Writing the read tree must reproduce the text exactly, so nothing is lost or added in the
  // round trip.
  EXPECT_EQ(rtl::WriteComponentText(copy.get()), text);
}

}  // namespace
