// Model documents that are unusual or hostile: owners that loop, 64-bit property values,
// owners that name nothing and top-level materials that repeat a sub-material's Id. Each
// reads back what it holds or raises a clear error; none crashes or hangs.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;
using rtl::TValue;

using nvtest::MessageOf;
using nvtest::ParseObject;

namespace {

// Each test builds its model from this; both constructor arguments are null, and the TOwned holder
// keeps the model for the scope of the test.
TOwned<TModelDef> NewModel() { return TOwned<TModelDef>(rtl::Create<TModelDef>(nullptr, nullptr)); }

// The model written and read back into a new one.
TOwned<TModelDef> RoundTrip(const TModelDef& AModel) {
  TOwned<TModelDef> back = NewModel();
  // The model goes through its JSON text and a fresh parse rather than the object tree, so
  // whatever the text form loses or changes shows up in the model that is read back.
  back->FromJSON(ParseObject(AModel.ToJSON()->ToString()).get());
  return back;
}

// Every node of the model's tree, lights and cameras.
std::vector<TTransformDef*> AllNodes(const TModelDef& AModel) {
  std::vector<TTransformDef*> nodes;
  // The callback adds each child it is given and returns true to keep the walk going; the parent
  // and index are not used.
  AModel.Traverse(true, [&](TTransformDef*, Integer, TTransformDef* AChild) {
    nodes.push_back(AChild);
    return true;
  });
  // Lights and cameras are read by index until GetLight or GetCamera returns null, so a gap in
  // either list ends that loop early.
  for (Integer i = 0; AModel.GetLight(i); ++i) nodes.push_back(AModel.GetLight(i));
  for (Integer i = 0; AModel.GetCamera(i); ++i) nodes.push_back(AModel.GetCamera(i));
  return nodes;
}

// --- Owners that loop ----------------------------------------------------------------------------

struct TOwnerLoopCase {
  // The document to read, and the exact error text that reading it must raise.
  const char* Json;
  const char* Message;
};
// Without this, gtest would print the case as raw bytes; printing the JSON shows which document
// failed.
void PrintTo(const TOwnerLoopCase& ACase, std::ostream* AOut) { *AOut << ACase.Json; }

class OwnerLoopDocument : public testing::TestWithParam<TOwnerLoopCase> {};

TEST_P(OwnerLoopDocument, RaisesNamingTheNodeAndLeavesNoLoop) {
  TOwned<TModelDef> model = NewModel();
  // The error text is compared exactly, so a message naming the wrong node in the loop fails the
  // case.
  EXPECT_EQ(MessageOf([&] { model->FromJSON(ParseObject(GetParam().Json).get()); }), GetParam().Message);
  // A failed read must not leave the model marked as still resolving owners.
  EXPECT_FALSE(model->IsLateResolving());
  // What was read stays walkable.
  for (TTransformDef* node : AllNodes(*model)) {
    EXPECT_NO_THROW(node->GetModel()) << node->Id();
    EXPECT_NO_THROW(node->GetAbsoluteTransformation()) << node->Id();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerLoopDocument,
    testing::Values(
        TOwnerLoopCase{R"({"Lights":[{"Id":"A","Owner":"B"},{"Id":"B","Owner":"A"}]})",
                       "owner \"A\" of \"B\" forms a cycle"},
        TOwnerLoopCase{R"({"Cameras":[{"Id":"C","Owner":"C"}]})", "owner \"C\" of \"C\" forms a cycle"},
        TOwnerLoopCase{R"({"Lights":[{"Id":"L","Owner":"K"},{"Id":"M","Owner":"L"}],
                           "Cameras":[{"Id":"K","Owner":"M"}]})",
                       "owner \"M\" of \"K\" forms a cycle"},
        TOwnerLoopCase{R"({"Id":"Self","Owner":"Self"})", "owner \"Self\" of \"Self\" forms a cycle"},
        // A camera of the tree whose owner is its own child.
        TOwnerLoopCase{R"({"Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"Rig","Children":[
                           {"Type":"Norvale.DefTypes.TCameraDef","Id":"Cam","Owner":"Lens",
                            "Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"Lens"}]}]}]})",
                       "owner \"Lens\" of \"Cam\" forms a cycle"}),
    [](const testing::TestParamInfo<TOwnerLoopCase>& AInfo) { return std::to_string(AInfo.index); });

TEST(OwnerLoop, AChainWithoutLoopIsResolved) {
  TOwned<TModelDef> model = NewModel();
  // Each node's transform moves one axis: A by 1 in x, B by 2 in y, C by 3 in z. A's absolute
  // transform combines A, B and C, so its translation row reads m41=1, m42=2, m43=3.
  model->FromJSON(ParseObject(R"({"Lights":[{"Id":"A","Owner":"B","Transform":"1 0 0 0 0 1 0 0 0 0 1 0 1 0 0 1"},
      {"Id":"B","Owner":"C","Transform":"1 0 0 0 0 1 0 0 0 0 1 0 0 2 0 1"}],
      "Cameras":[{"Id":"C","Transform":"1 0 0 0 0 1 0 0 0 0 1 0 0 0 3 1"}]})")
                      .get());
  TLightDef* a = model->FindLightById("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetOwnerRef(), model->FindLightById("B"));
  EXPECT_EQ(a->GetModel(), model.get());
  const fmx::TMatrix3D m = a->GetAbsoluteTransformation();
  EXPECT_FLOAT_EQ(m.m41, 1);
  EXPECT_FLOAT_EQ(m.m42, 2);
  EXPECT_FLOAT_EQ(m.m43, 3);
}

// Loops made through the API: every walk up the chain raises instead of recursing forever.
TEST(OwnerLoop, WalksUpALoopMadeByCodeRaise) {
  TOwned<TTransformDef> a(rtl::Create<TTransformDef>(nullptr));
  // b is created with a as its first argument; with no model anywhere above it, GetModel gives
  // null.
  TOwned<TTransformDef> b(rtl::Create<TTransformDef>(a.get()));
  a->SetId("a");
  b->SetId("b");
  EXPECT_EQ(b->GetModel(), nullptr);
  // a now points at b while b points at a, a two-node loop; walking up from either node must
  // raise, naming the node the walk started from.
  a->SetOwnerRef(b.get());
  EXPECT_EQ(MessageOf([&] { a->GetAbsoluteTransformation(); }), "owner chain of \"a\" forms a cycle");
  EXPECT_EQ(MessageOf([&] { b->GetModel(); }), "owner chain of \"b\" forms a cycle");
  // a now owns itself; b still points at a, so walking up from b also reaches the loop.
  a->SetOwnerRef(a.get());
  EXPECT_EQ(MessageOf([&] { a->GetModel(); }), "owner chain of \"a\" forms a cycle");
  EXPECT_EQ(MessageOf([&] { b->GetAbsoluteTransformation(); }), "owner chain of \"b\" forms a cycle");
  // Clearing a's owner breaks the loop, and b's walk ends at a.
  a->SetOwnerRef(nullptr);
  EXPECT_NO_THROW(b->GetAbsoluteTransformation());

  TOwned<TJointDef> j1(rtl::Create<TJointDef>(nullptr));
  TOwned<TJointDef> j2(rtl::Create<TJointDef>(nullptr));
  j1->SetId("j1");
  j2->SetId("j2");
  j2->SetParent(j1.get());
  EXPECT_NO_THROW(j2->EvaluateGlobalTransformation());
  // j1 and j2 are now each other's parent; the joint walk raises with its own message, separate
  // from the owner-chain one.
  j1->SetParent(j2.get());
  EXPECT_EQ(MessageOf([&] { j2->EvaluateGlobalTransformation(); }), "parent chain of joint \"j2\" forms a cycle");
  // Clears j1's parent so the joints hold no loop when they are destroyed.
  j1->SetParent(nullptr);
}

// --- 64-bit property values ----------------------------------------------------------------------

struct TWideValueCase {
  const char* Name;
  TValue Value;
};
void PrintTo(const TWideValueCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class WidePropertyValue : public testing::TestWithParam<TWideValueCase> {};

TEST_P(WidePropertyValue, ReadsBackThroughTheModelDocument) {
  TOwned<TModelDef> model = NewModel();
  // The value is stored in the model's properties and read back after a round trip through JSON
  // text.
  model->Properties().Add("Value", GetParam().Value);
  TOwned<TModelDef> back = RoundTrip(*model);
  const TValue read = back->Properties()["Value"];
  const TValue& written = GetParam().Value;
  // UInt64 max does not fit in an Int64, so that case compares as UInt64; every other case
  // compares through AsInt64.
  if (written.TypeName() == "UInt64")
    EXPECT_EQ(read.AsType<rtl::UInt64>(), written.AsType<rtl::UInt64>());
  else
    EXPECT_EQ(read.AsInt64(), written.AsInt64());
  // A second pass writes the same text.
  EXPECT_EQ(RoundTrip(*back)->ToJSON()->GetValue("Properties")->ToString(),
            model->ToJSON()->GetValue("Properties")->ToString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WidePropertyValue,
    testing::Values(TWideValueCase{"FiveBillion", TValue::From(Int64{5000000000})},
                    TWideValueCase{"MinusFiveBillion", TValue::From(Int64{-5000000000})},
                    TWideValueCase{"JustAbove32Bits", TValue::From(Int64{2147483648})},
                    TWideValueCase{"JustBelow32Bits", TValue::From(Int64{-2147483649})},
                    TWideValueCase{"Int64Max", TValue::From(std::numeric_limits<Int64>::max())},
                    TWideValueCase{"Int64Min", TValue::From(std::numeric_limits<Int64>::min())},
                    TWideValueCase{"UInt64Max", TValue::From(std::numeric_limits<rtl::UInt64>::max())},
                    TWideValueCase{"SmallInt64", TValue::From(Int64{7})}),
    [](const testing::TestParamInfo<TWideValueCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(WidePropertyValue, NumbersBeyond64BitsStillRaise) {
  // 18446744073709551616 is 2^64, one above the largest UInt64, so reading it raises
  // EConvertError.
  auto json = ParseObject(R"({"Properties":[{"Name":"Huge","Value":18446744073709551616}]})");
  TProperties props;
  EXPECT_THROW(props.FromJSON(json.get()), rtl::EConvertError);
  // -2147483648 is the smallest 32-bit signed value, so it fits and keeps the type name Integer.
  auto fits = ParseObject(R"({"Properties":[{"Name":"Small","Value":-2147483648}]})");
  props.FromJSON(fits.get());
  EXPECT_EQ(props["Small"].TypeName(), "Integer");  // 32-bit values stay Integer
}

// --- Owners that name nothing ----------------------------------------------------------------------

struct TDanglingOwnerCase {
  const char* Json;
  const char* Id;
};
void PrintTo(const TDanglingOwnerCase& ACase, std::ostream* AOut) { *AOut << ACase.Json; }

class DanglingOwner : public testing::TestWithParam<TDanglingOwnerCase> {};

// The values of every "Owner" member, as JSON text.
std::vector<std::string> OwnerMembers(const TJSONObject& AObject) {
  std::vector<std::string> owners;
  for (int i = 0; i < AObject.Count(); ++i)
    if (AObject.Pairs(i)->JsonString()->Value() == "Owner") owners.push_back(AObject.Pairs(i)->JsonValue()->ToString());
  return owners;
}

// Lights are searched first; the camera list is searched only when no light has the Id.
TTransformDef* FindLightOrCamera(const TModelDef& AModel, const std::string& AId) {
  if (TLightDef* light = AModel.FindLightById(AId)) return light;
  return AModel.FindCameraById(AId);
}

TEST_P(DanglingOwner, KeepsTheIdThroughRoundTrips) {
  TOwned<TModelDef> model = NewModel();
  model->FromJSON(ParseObject(GetParam().Json).get());
  // Three passes check that the Id of an owner that names nothing survives repeated round trips;
  // an ASSERT failure stops the test at that pass.
  for (int pass = 0; pass < 3; ++pass) {
    TTransformDef* node = FindLightOrCamera(*model, GetParam().Id);
    ASSERT_NE(node, nullptr) << pass;
    // "Ghost" names no node, so no owner is linked, yet OwnerId still holds the Id that was read.
    EXPECT_EQ(node->GetOwnerRef(), nullptr) << pass;
    EXPECT_EQ(node->OwnerId(), "Ghost") << pass;
    // Both "Owner" members carry the Id that was read.
    EXPECT_EQ(OwnerMembers(*node->ToJSON()), (std::vector<std::string>{"\"Ghost\"", "\"Ghost\""})) << pass;
    // The model is replaced by its round-tripped copy, so the next pass checks what was read back.
    model = RoundTrip(*model);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DanglingOwner,
                         testing::Values(TDanglingOwnerCase{R"({"Lights":[{"Id":"L","Owner":"Ghost"}]})", "L"},
                                         TDanglingOwnerCase{R"({"Cameras":[{"Id":"C","Owner":"Ghost"}]})", "C"}),
                         [](const testing::TestParamInfo<TDanglingOwnerCase>& AInfo) {
                           return std::string(AInfo.param.Id);
                         });

TEST(DanglingOwner, OwnerSetByCodeOrClearedWritesAsBefore) {
  TOwned<TModelDef> model = NewModel();
  model->SetId("M");
  TLightDef* light = rtl::Create<TLightDef>(model.get());
  // A light created with the model as its owner writes the model's Id "M" in both "Owner" members.
  EXPECT_EQ(OwnerMembers(*light->ToJSON()), (std::vector<std::string>{"\"M\"", "\"M\""}));
  light->SetOwnerRef(nullptr);
  // Once the owner is cleared, the two members differ: one is null and the other an empty string.
  EXPECT_EQ(OwnerMembers(*light->ToJSON()), (std::vector<std::string>{"null", "\"\""}));
}

// --- A top-level material repeating a sub-material -------------------------------------------------

struct TRepeatedMaterialCase {
  const char* Name;
  // The top-level entry is raw JSON text and is appended as written, spacing included.
  const char* TopLevel;  // the top-level element of Id "B" after the layered material
  // True when reading must skip the repeated "B" without raising; false when it must raise
  // EListError.
  bool Skipped;
};
void PrintTo(const TRepeatedMaterialCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RepeatedSubMaterial : public testing::TestWithParam<TRepeatedMaterialCase> {};

TEST_P(RepeatedSubMaterial, OnlyATrueCopyIsSkipped) {
  // Builds a layered material "L" (Kind 7) holding sub-material "B" (Kind 2, SpecPow 0.1),
  // followed by the top-level entry of the case.
  const std::string doc = std::string(R"({"Materials":[{"Id":"L","Kind":7,"Materials":[)") +
                          R"({"Id":"B","Kind":2,"SpecPow":0.1}]},)" + GetParam().TopLevel + "]}";
  TOwned<TModelDef> model = NewModel();
  if (GetParam().Skipped)
    model->FromJSON(ParseObject(doc).get());
  else
    EXPECT_THROW(model->FromJSON(ParseObject(doc).get()), rtl::EListError);
  // The sub-material is kept either way, as it was read.
  TMaterialDef* b = model->GetMaterial("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->LayerOwner(), model->GetMaterial("L"));
  EXPECT_EQ(b->Kind(), TMaterialDefKind::mkLambert);
  EXPECT_FLOAT_EQ(b->SpecPow(), 0.1f);
  // Only "L" and "B" exist, whether the repeat was skipped or rejected.
  EXPECT_EQ(model->Materials().Count(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedSubMaterial,
    testing::Values(TRepeatedMaterialCase{"Copy", R"({"Id":"B","Kind":2,"SpecPow":0.1})", true},
                    TRepeatedMaterialCase{"CopyInOtherLayout", R"( { "Id" : "B", "Kind" : 2, "SpecPow" : 0.1 } )",
                                          true},
                    TRepeatedMaterialCase{"OtherKindAndSpecPow", R"({"Id":"B","Kind":3,"SpecPow":0.9})", false},
                    TRepeatedMaterialCase{"OtherSpecPow", R"({"Id":"B","Kind":2,"SpecPow":0.9})", false},
                    TRepeatedMaterialCase{"ExtraMember", R"({"Id":"B","Kind":2,"SpecPow":0.1,"Opacity":0.5})",
                                          false}),
    [](const testing::TestParamInfo<TRepeatedMaterialCase>& AInfo) { return std::string(AInfo.param.Name); });

// A document that lists a sub-material at the top level too, as the sub-material writes itself
// after its layered material, reads as one material.
TEST(RepeatedSubMaterial, WrittenCopyOfASubMaterialIsSkipped) {
  TOwned<TModelDef> model = NewModel();
  TMaterialDef* layered = rtl::Create<TMaterialDef>(model.get(), "L");
  layered->SetKind(TMaterialDefKind::mkLayered);
  TMaterialDef* sub = rtl::Create<TMaterialDef>(model.get(), "B");
  sub->SetKind(TMaterialDefKind::mkLambert);
  sub->SetSpecPow(0.1f);
  layered->AddLayeredMaterial(sub);
  TOwned<TJSONObject> doc = model->ToJSON();
  auto* materials = doc->GetValue("Materials")->AsKindOf<rtl::TJSONArray>();
  // The written document lists only "L" at the top level; "B" appears only inside it.
  ASSERT_EQ(materials->Count(), 1);
  // The sub-material's own JSON is appended as a second top-level entry; release passes ownership
  // of that object to the array.
  materials->Add(sub->ToJSON().release());
  TOwned<TModelDef> back = NewModel();
  back->FromJSON(ParseObject(doc->ToString()).get());
  ASSERT_NE(back->GetMaterial("B"), nullptr);
  EXPECT_EQ(back->GetMaterial("B")->LayerOwner(), back->GetMaterial("L"));
  EXPECT_FLOAT_EQ(back->GetMaterial("B")->SpecPow(), 0.1f);
  // The appended copy adds no third material.
  EXPECT_EQ(back->Materials().Count(), 2);
}

}  // namespace
