// Light, camera and segment nodes: defaults, the JSON form, component names and the late
// resolution of their owners and references.
#include <gtest/gtest.h>

#include <string>

#include "Norvale.DefTypes.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// One row of the parameterised light-type test: the text put into a "LightType" member and the
// value the light must hold after reading it.
struct TLightTypeCase {
  const char* Text;
  fmx::TLightType Expected;
};

class LightTypeText : public testing::TestWithParam<TLightTypeCase> {};

// Builds the document {"LightType":"<Text>"} and reads it without a model. The cases show the name
// match is case-sensitive: "spot" and an empty text both fall back to Point rather than matching
// Spot.
TEST_P(LightTypeText, ReadsExactNamesOnlyAndPointOtherwise) {
  TOwned<TLightDef> light(rtl::Create<TLightDef>(nullptr));
  light->FromJSON(nullptr, ParseObject(std::string(R"({"LightType":")") + GetParam().Text + R"("})").get());
  EXPECT_EQ(light->LightType, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LightTypeText,
                         testing::Values(TLightTypeCase{"Directional", fmx::TLightType::Directional},
                                         TLightTypeCase{"Spot", fmx::TLightType::Spot},
                                         TLightTypeCase{"spot", fmx::TLightType::Point},
                                         TLightTypeCase{"", fmx::TLightType::Point}));

// Intensity is absent from the document and keeps its default of 100, so a missing number is not
// zeroed; the given SpotCutOff of 45 replaces its default.
TEST(LightDef, MissingNumbersKeepTheirValuesAndGivenOnesAreRead) {
  TOwned<TLightDef> light(rtl::Create<TLightDef>(nullptr));
  light->FromJSON(nullptr, ParseObject(R"({"SpotCutOff":45})").get());
  EXPECT_FLOAT_EQ(light->Intensity, 100);
  EXPECT_FLOAT_EQ(light->SpotCutOff, 45);
}

TEST(LightDef, WritesASecondOwnerAndTheMembersInOrder) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  model->SetId("M");
  // Creating the light with the model as its owner also enters it into the model's light list,
  // which the ASSERT checks before the members are written.
  TLightDef* light = rtl::Create<TLightDef>(model.get());
  ASSERT_EQ(model->GetLight(0), light);
  TOwned<TJSONObject> obj = light->ToJSON();
  std::vector<std::string> names;
  // Collecting names by position keeps both "Owner" members in the list, so their count and order
  // can be compared.
  for (int i = 0; i < obj->Count(); ++i) names.push_back(obj->Pairs(i)->JsonString()->Value());
  // The first five names are the same node members the mesh node writes; the light's own members
  // follow, starting with a second "Owner".
  const std::vector<std::string> expected = {
      "Type", "Id", "Owner", "Properties", "Transform", "Owner", "LightType", "Direction", "Diffuse", "Ambient",
      "Specular", "Intensity", "ConstantAttenuation", "LinearAttenuation", "QuadraticAttenuation",
      "ScatteringIntensity", "ScatteringExposure", "ScatteringDecay", "ScatteringDensity", "SpotCutOff",
      "SpotExponent"};
  EXPECT_EQ(names, expected);
  // Index 5 is that second "Owner", and it holds the model's Id "M".
  EXPECT_EQ(obj->Pairs(5)->JsonValue()->Value(), "M");
}

TEST(LightDef, QualifiedComponentNameFallsBackToTheAddress) {
  TOwned<TLightDef> light(rtl::Create<TLightDef>(nullptr));
  // rfind(..., 0) returning 0 means the name starts with "Light_"; what follows the prefix is not
  // checked. Once an Id is set, the space in "key light" becomes an underscore.
  EXPECT_EQ(light->GetQualifiedComponentName().rfind("Light_", 0), 0u);
  light->SetId("key light");
  EXPECT_EQ(light->GetQualifiedComponentName(), "key_light");
}

// The orthographic kind and an FOV of 30 must both survive writing to JSON and reading into a new
// camera.
TEST(CameraDef, OrthographicCameraRoundTrips) {
  TOwned<TCameraDef> camera(rtl::Create<TCameraDef>(nullptr));
  camera->_Type = TCameraType::OrthographicCamera;
  camera->FOV = 30;
  TOwned<TJSONObject> obj = camera->ToJSON();
  TOwned<TCameraDef> back(rtl::Create<TCameraDef>(nullptr));
  back->FromJSON(nullptr, obj.get());
  EXPECT_EQ(back->_Type, TCameraType::OrthographicCamera);
  EXPECT_FLOAT_EQ(back->FOV, 30);
}

TEST(CameraDef, OnlyTheClassNameAsTypeReadsPerspective) {
  TOwned<TCameraDef> camera(rtl::Create<TCameraDef>(nullptr));
  camera->_Type = TCameraType::OrthographicCamera;
  // A document holding only the class name as "Type" turns the camera back to perspective, so the
  // orthographic setting made just before is not kept.
  camera->FromJSON(nullptr, ParseObject(R"({"Type":"Norvale.DefTypes.TCameraDef"})").get());
  EXPECT_EQ(camera->_Type, TCameraType::PerspectiveCamera);
}

TEST(CameraDef, DefaultsAndComponentNames) {
  TOwned<TCameraDef> camera(rtl::Create<TCameraDef>(nullptr));
  // Defaults of a fresh camera; EXPECT_FLOAT_EQ allows the small rounding difference in the stored
  // aspect ratio.
  EXPECT_FLOAT_EQ(camera->AspectRatio, 1.777778f);
  EXPECT_FLOAT_EQ(camera->FarPlane, 1000);
  EXPECT_EQ(camera->GetQualifiedComponentName().rfind("Camera_", 0), 0u);
  camera->SetId("3rd view");
  // The Id "3rd view" becomes "_3rd_view": the space turns into an underscore and, because the Id
  // starts with a digit, an underscore is put in front.
  EXPECT_EQ(camera->GetQualifiedComponentName(), "_3rd_view");
}

TEST(SegmentDef, ReferenceToAGrandchildStaysNilButKeepsItsId) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  TTransformDef* child = rtl::Create<TTransformDef>(model.get());
  child->SetId("child");
  model->AddChild(child);
  TTransformDef* grandchild = rtl::Create<TTransformDef>(child);
  grandchild->SetId("grandchild");
  child->AddChild(grandchild);
  TOwned<TSegmentDef> segment(rtl::Create<TSegmentDef>(nullptr));
  // The model is the lookup root here; "grandchild" sits two levels down, so it is not found,
  // Reference stays null and ReferenceId keeps the text.
  segment->FromJSON(model.get(), ParseObject(R"({"Reference":"grandchild"})").get());
  EXPECT_EQ(segment->Reference, nullptr);
  EXPECT_EQ(segment->ReferenceId, "grandchild");
  // "CHILD" matches the direct child "child" regardless of case, and writing back gives the text
  // as it was read, not the child's own Id.
  segment->FromJSON(model.get(), ParseObject(R"({"Reference":"CHILD"})").get());
  EXPECT_EQ(segment->Reference, child);
  EXPECT_EQ(segment->ToJSON()->GetValue("Reference")->Value(), "CHILD");
}

TEST(LightDef, DocumentOwnerIsResolvedLateAndCamerasToo) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  // Owners name a tree child ("rig") and the model itself ("M"); each light and camera ends up
  // pointing at that node.
  model->FromJSON(ParseObject(R"({"Id":"M","Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"rig"}],
      "Lights":[{"Id":"L","Owner":"rig"}],"Cameras":[{"Id":"C","Owner":"rig"},{"Id":"D","Owner":"M"}]})")
                      .get());
  // The second argument true lets the lookup go below the model's direct children; the
  // nested-camera test depends on this.
  TTransformDef* rig = model->FindChildById("rig", true);
  ASSERT_NE(model->FindLightById("L"), nullptr);
  EXPECT_EQ(model->FindLightById("L")->GetOwnerRef(), rig);
  EXPECT_EQ(model->FindCameraById("C")->GetOwnerRef(), rig);
  EXPECT_EQ(model->FindCameraById("D")->GetOwnerRef(), model.get());
}

TEST(LightDef, TreeChildLightIsOwnedByTheTreeOnly) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  // Lights and cameras given as tree children through their "Type" become tree nodes only; the
  // model's separate light and camera lists stay without them.
  model->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TLightDef","Id":"tl"},
      {"Type":"Norvale.DefTypes.TCameraDef","Id":"tc"}]})").get());
  EXPECT_NE(dynamic_cast<TLightDef*>(model->FindChildById("tl", false)), nullptr);
  EXPECT_NE(dynamic_cast<TCameraDef*>(model->FindChildById("tc", false)), nullptr);
  EXPECT_EQ(model->FindLightById("tl"), nullptr);
  EXPECT_EQ(model->FindCameraById("tc"), nullptr);
}

}  // namespace

namespace {

TEST(CameraDef, TreeCameraResolvesItsDocumentOwnerLate) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  // "aim" is listed after "rig", so it does not exist yet when the nested camera is read; the
  // match at the end shows the owner is looked up only after the whole tree has been read.
  model->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TTransformDef","Id":"rig","Children":[
      {"Type":"Norvale.DefTypes.TCameraDef","Id":"tc","Owner":"aim"}]},
      {"Type":"Norvale.DefTypes.TTransformDef","Id":"aim"}]})").get());
  EXPECT_EQ(model->FindChildById("tc", true)->GetOwnerRef(), model->FindChildById("aim", true));
}

}  // namespace
