// The whole model document: a hand-written document with every kind of definition reads,
// resolves its references and writes back; the model's lists, searches and the animation
// baking entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvale.DefTypes.Cache.h"
#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "rtl/Log.h"
#include "rtl/NetEncoding.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// Written by hand in the member order of the document.
const char* const kGoldenDocument = R"({
  "Type": "Norvale.DefTypes.TModelDef", "Id": "Ship", "Owner": null, "Properties": [],
  "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
  "Children": [
    {"Type": "Norvale.DefTypes.TMeshDef", "Id": "Hull", "Owner": "Ship", "Properties": [{"Name": "Mass", "Value": 12}],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 2 0 0 1",
     "Children": [
       {"Type": "Norvale.DefTypes.TMeshDef", "Id": "Deck", "Owner": "Hull", "Properties": [],
        "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 1 0 1",
        "IsStatic": false, "VertexFormat": "Vertex,TexCoord0", "VertexCount": 3, "VerticesDataType": "Values",
        "Vertices": {"Positions": [0, 0, 0, 1, 0, 0, 0, 1, 0], "TexCoords0": [0, 0, 1, 0, 0, 1]},
        "IndexFormat": 1, "IndexCount": 3, "IndicesDataType": "Values", "Indices": [0, 1, 2],
        "FaceOrientation": 0, "Material": "Planks", "Instances": []}],
     "IsStatic": false, "VertexFormat": "Vertex,TexCoord0", "VertexCount": 3, "VerticesDataType": "Values",
     "Vertices": {"Positions": [0, 0, 0, 2, 0, 0, 0, 2, 0], "TexCoords0": [0, 0, 1, 0, 0, 1]},
     "IndexFormat": 1, "IndexCount": 3, "IndicesDataType": "Values", "Indices": [0, 1, 2],
     "FaceOrientation": 0, "Material": "Paint",
     "Instances": [{"Type": "Norvale.DefTypes.TMeshInstanceDef", "Id": "Hull2", "Position": "5 0 0",
                    "Scale": "1 1 1", "RotationAngle": "0 90 0", "RotationCenter": "0 0 0"}]},
    {"Type": "Norvale.DefTypes.TSegmentDef", "Id": "Link", "Owner": "Ship", "Properties": [],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Reference": "Hull"},
    {"Type": "Norvale.DefTypes.TTransformDef", "Id": "Mast", "Owner": "Ship", "Properties": [],
     "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 3 0 1"}],
  "IsStatic": false, "VertexFormat": "Vertex", "VertexCount": 0, "Material": null, "Instances": [],
  "Filename": "ships%2Fship+one.nv3",
  "Behaviours": [{"Type": "Norvale.DefTypes.TMaterialBehaviourDef", "Id": "{0A0B0C0D-0001-0002-0003-000000000009}",
                  "Type": "TMaterialBehaviourDef", "PrefabClass": "TGlow", "Properties": []}],
  "Materials": [
    {"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Paint", "Type": "TNorvaleLayeredMaterial", "Kind": 7,
     "Textures": [{"Type": "Norvale.DefTypes.TTextureDef", "Id": "rust", "Channel": 0, "Asset": null}],
     "BehaviourRefs": [{"Type": "Norvale.DefTypes.TBehaviourRefDef",
                        "Id": "{0A0B0C0D-0001-0002-0003-000000000009}", "Name": "glow"}],
     "Materials": [{"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Primer", "Kind": 2}]},
    {"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Planks", "Kind": 3}],
  "Lights": [{"Type": "Norvale.DefTypes.TLightDef", "Id": "Lamp", "Owner": "Mast", "Properties": [],
              "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Owner": "Mast", "LightType": "Spot",
              "Direction": "0 -1 0", "Intensity": 50, "SpotCutOff": 30}],
  "Cameras": [{"Type": "Norvale.DefTypes.TCameraDef", "Id": "Bridge view", "Owner": "Hull", "Properties": [],
               "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Owner": "Hull", "Type": "Orthographic",
               "Target": "Mast", "FOV": 60}],
  "Armatures": [{"Type": "Norvale.DefTypes.TArmatureDef", "Id": "Rig", "Owner": "Ship", "Properties": [],
                 "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                 "Root": {"Type": "Norvale.DefTypes.TJointDef", "Id": "Keel", "Owner": "Rig", "Properties": [],
                          "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "Parent": null,
                          "Joints": [{"Type": "Norvale.DefTypes.TJointDef", "Id": "Boom", "Owner": "Rig",
                                      "Properties": [], "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 2 0 1",
                                      "Parent": "Keel"}]},
                 "Controllers": ["Skin1"]}],
  "Controllers": [{"Type": "Norvale.DefTypes.TControllerDef", "Id": "Skin1", "Target": "Deck",
                   "Skin": {"Type": "Norvale.DefTypes.TSkinDef", "Id": "DeckSkin", "Owner": "Skin1",
                            "Properties": [], "Transform": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                            "Controller": "Skin1",
                            "LinkedJoints": [{"Type": "Norvale.DefTypes.TJointRefDef", "Id": "Keel", "Joint": "Keel",
                                              "Controller": "Skin1", "Weights": "1 0.5", "Indices": "0 1",
                                              "LowerLimit": "", "UpperLimit": "",
                                              "InvBindMatrix": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                                              "InvBindMatAvail": true},
                                             {"Type": "Norvale.DefTypes.TJointRefDef", "Id": "Boom", "Joint": "Boom",
                                              "Controller": "Skin1", "Weights": "0.5 1", "Indices": "1 2"}],
                            "Skeletons": ["Keel"], "BindShapeMatrix": "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
                            "BindPoses": ["1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", ""]}}],
  "Animations": [{"Type": "Norvale.DefTypes.TAnimationDef", "Id": "Sway",
                  "Stages": [{"Type": "Norvale.DefTypes.TAnimationStageDef", "Id": "BoomStage", "Animation": "Sway",
                              "Reference": "Boom",
                              "Interpolators": [{"Type": "Norvale.DefTypes.TQuaternion3DInterpolatorDef", "Id": "rot",
                                                 "Type": "TQuaternion3DInterpolatorDef", "Stage": "BoomStage",
                                                 "Duration": 2.0, "Loop": true, "Path": "Quaternion",
                                                 "Keys": [{"Key": 0, "Interpolation": 0, "Value": "0 0 0 1"},
                                                          {"Key": 1, "Interpolation": 5,
                                                           "Value": "0 0 0.7071068 0.7071068"}]}]},
                             {"Type": "Norvale.DefTypes.TAnimationStageDef", "Id": "MastStage", "Animation": "Sway",
                              "Reference": "mast",
                              "Interpolators": [{"Type": "TPoint3DInterpolatorDef", "Id": "pos",
                                                 "Duration": 1.5, "Path": "Position.Point",
                                                 "Keys": [{"Key": 0, "Interpolation": 0, "Value": "0 0 0"},
                                                          {"Key": 1, "Interpolation": 0, "Value": "0 1 0"}]}]}]}],
  "MetaData": {"Type": "Norvale.DefTypes.TModelMetaDef", "Id": "", "Title": "Ship", "Polygons": 2,
               "MobileSuitable": true}
})";

// Collects the member names in the object's pair order, so comparing the result with a list checks
// the order of the members as well as which members are there.
std::vector<std::string> MemberNames(const TJSONObject& AObject) {
  std::vector<std::string> names;
  for (int i = 0; i < AObject.Count(); ++i) names.push_back(AObject.Pairs(i)->JsonString()->Value());
  return names;
}

// Each test gets a fresh model read from the golden document, so a test that changes or breaks its
// model does not affect the others.
class GoldenDocument : public testing::Test {
 protected:
  void SetUp() override {
    model.reset(rtl::Create<TModelDef>(nullptr, nullptr));
    // The parsed JSON object lives only for this call; the tests afterwards look only at what the
    // model kept from it.
    model->FromJSON(ParseObject(kGoldenDocument).get());
  }
  TOwned<TModelDef> model;
};

TEST_F(GoldenDocument, EveryReferenceIsResolved) {
  EXPECT_EQ(model->Id(), "Ship");
  // The filename is stored URL-decoded: "ships%2Fship+one.nv3" becomes "ships/ship one.nv3", with
  // "%2F" turned into a slash and "+" into a space.
  EXPECT_EQ(model->Filename(), "ships/ship one.nv3");
  TMeshDef* hull = model->FindMeshById("Hull", true);
  TMeshDef* deck = model->FindMeshById("Deck", true);
  // Mesh materials are written as Ids ("Paint", "Planks"), and reading turns them into references
  // to the model's own material objects.
  EXPECT_EQ(hull->Material()->Reference(), model->GetMaterial("Paint"));
  EXPECT_EQ(deck->Material()->Reference(), model->GetMaterial("Planks"));
  EXPECT_EQ(hull->Instances().Count(), 1);
  // Unlike the other references here, a segment's Reference is a plain field rather than a method.
  EXPECT_EQ(dynamic_cast<TSegmentDef*>(model->FindChildById("Link", true))->Reference, hull);
  ASSERT_NE(model->GetMaterial("Primer"), nullptr);
  // "Primer" is declared only inside the layered "Paint" material, yet GetMaterial still finds it,
  // and its LayerOwner points back to "Paint".
  EXPECT_EQ(model->GetMaterial("Primer")->LayerOwner(), model->GetMaterial("Paint"));
  // The behaviour reference is matched to the model's behaviour by the shared GUID-style Id.
  EXPECT_EQ(model->GetMaterial("Paint")->BehaviourRefs()->First()->Reference(), model->Behaviours()[0]);

  TLightDef* lamp = model->FindLightById("Lamp");
  ASSERT_NE(lamp, nullptr);
  // The lamp's document lists "Owner" twice, both times as "Mast", and the owner resolves to the
  // transform child of that Id.
  EXPECT_EQ(lamp->GetOwnerRef(), model->FindChildById("Mast", true));
  EXPECT_EQ(lamp->LightType, fmx::TLightType::Spot);
  TCameraDef* camera = model->FindCameraById("Bridge view");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetOwnerRef(), hull);
  // The camera's document repeats "Type"; the test expects the later value, "Orthographic", to set
  // the camera type.
  EXPECT_EQ(camera->_Type, TCameraType::OrthographicCamera);

  TArmatureDef* rig = model->FindArmatureById("Rig");
  ASSERT_NE(rig, nullptr);
  // The Id is stored as "Skin1", yet this lookup with a leading '#' and lower case still finds it
  // when the second argument is true.
  TControllerDef* ctrl = model->FindControllerById("#skin1", true);
  EXPECT_EQ(ctrl->Index(), 0);
  EXPECT_EQ(ctrl->Target(), deck);
  // The armature's "Controllers" holds controller Ids, which are resolved to the controller
  // objects themselves.
  ASSERT_EQ(rig->Controllers().size(), 1u);
  EXPECT_EQ(rig->Controllers()[0], ctrl);
  TSkinDef* skin = ctrl->Skin();
  ASSERT_EQ(skin->LinkedJoints().Count(), 2);
  EXPECT_EQ(skin->LinkedJoints()[1]->Joint(), model->FindJointById("Boom"));
  EXPECT_EQ(model->FindJointById("Boom")->Parent(), model->FindJointById("Keel"));
  // "Skeletons" names the joint "Keel", which is the armature's root joint, so the reverse lookup
  // from that root leads back to the armature.
  EXPECT_EQ(skin->Skeletons()[0]->Joint(), rig->Root());
  EXPECT_EQ(model->GetArmatureBySkeleton(rig->Root()), rig);

  TAnimationDef* sway = model->FindAnimationById("Sway");
  ASSERT_NE(sway, nullptr);
  ASSERT_EQ(sway->Stages().Count(), 2);
  // The first stage's "Reference" names a joint, "Boom", while the second names a transform, so a
  // stage can point at either kind.
  EXPECT_EQ(sway->Stages()[0]->Reference(), model->FindJointById("Boom"));
  // The second stage is written as "mast" in lower case and still resolves to the transform
  // "Mast".
  EXPECT_EQ(sway->Stages()[1]->Reference(), model->FindChildById("Mast", true));
  // The two stages' interpolators last 2.0 and 1.5 seconds; the animation reports the longer, 2.0.
  EXPECT_DOUBLE_EQ(sway->GetDurationInSeconds(), 2.0);
  EXPECT_EQ(model->MetaData()->Title(), "Ship");
}

TEST_F(GoldenDocument, WritesBackMemberForMember) {
  TOwned<TJSONObject> written = model->ToJSON();
  // "VertexIndexMap" is not in the golden document, yet the writer emits it between "Indices" and
  // "FaceOrientation". "Humanoids" is absent because it is not written.
  const std::vector<std::string> expected = {
      "Type",     "Id",        "Owner",   "Properties",  "Transform",     "Children",          "IsStatic",
      "VertexFormat", "VertexCount", "VerticesDataType", "Vertices", "IndexFormat", "IndexCount",
      "IndicesDataType", "Indices", "VertexIndexMap", "FaceOrientation", "Material", "Instances", "Filename",
      "Behaviours", "Materials", "Lights", "Cameras", "Armatures", "Controllers", "Animations", "MetaData"};
  EXPECT_EQ(MemberNames(*written), expected);
  // Top-level materials only: the sub-material is written inside its layered material.
  EXPECT_EQ(written->GetValue("Materials")->AsKindOf<rtl::TJSONArray>()->Count(), 2);
  // The filename is compared with the library's URL encoding of the decoded name, not with the
  // literal from the golden document.
  EXPECT_EQ(written->GetValue("Filename")->Value(), rtl::TNetEncoding::URL().Encode("ships/ship one.nv3"));

  // Reading the written output and writing it again must give the same text, even though the first
  // write already differs from the hand-written golden document.
  TOwned<TModelDef> copy(rtl::Create<TModelDef>(nullptr, nullptr));
  copy->FromJSON(written.get());
  EXPECT_EQ(copy->ToJSON()->ToString(), written->ToString());
}

TEST_F(GoldenDocument, FindDefByIdCaseRules) {
  EXPECT_EQ(model->FindDefById("Ship"), model.get());
  // Mesh children are matched without regard to case, and a leading '#' is ignored: "deck" and
  // "#DECK" both find "Deck".
  EXPECT_EQ(model->FindDefById("deck"), model->FindChildById("Deck", true));
  EXPECT_EQ(model->FindDefById("#DECK"), model->FindChildById("Deck", true));
  EXPECT_EQ(model->FindDefById("Lamp"), model->FindLightById("Lamp"));
  // Lights are matched with case: "lamp" finds nothing, although "Lamp" exists.
  EXPECT_EQ(model->FindDefById("lamp"), nullptr);
  EXPECT_EQ(model->FindDefById("Sway"), model->FindAnimationById("Sway"));
  // Controllers are matched without regard to case here: "SKIN1" finds "Skin1".
  EXPECT_EQ(model->FindDefById("SKIN1"), model->FindControllerById("Skin1", false));
  EXPECT_EQ(model->FindDefById("Rig"), model->FindArmatureById("Rig"));
  EXPECT_EQ(model->FindDefById("Boom"), model->FindJointById("Boom"));
  EXPECT_EQ(model->FindDefById("nothing"), nullptr);
}

TEST(ModelDocument, HumanoidsIsReadWhenThereAreNoArmatures) {
  TOwned<TModelDef> humanoids(rtl::Create<TModelDef>(nullptr, nullptr));
  // Entries under "Humanoids" are kept in the armature list, so the humanoid lookup and the first
  // armature are the same object.
  humanoids->FromJSON(ParseObject(R"({"Humanoids":[{"Id":"H"}]})").get());
  ASSERT_NE(humanoids->Humanoids(), nullptr);
  EXPECT_EQ(humanoids->FindHumanoidById("H"), humanoids->Armatures()->First());
  TOwned<TModelDef> both(rtl::Create<TModelDef>(nullptr, nullptr));
  // When "Armatures" is present, "Humanoids" is ignored, so "H" is never added and only "A" can be
  // found.
  both->FromJSON(ParseObject(R"({"Armatures":[{"Id":"A"}],"Humanoids":[{"Id":"H"}]})").get());
  EXPECT_NE(both->FindArmatureById("A"), nullptr);
  EXPECT_EQ(both->FindArmatureById("H"), nullptr);
}

TEST(ModelDocument, NewModelWritesOnlyTheListsItHas) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  TOwned<TJSONObject> written = model->ToJSON();
  // A new model still writes "Filename" (as an empty string), "Behaviours" and "Materials" (as
  // empty arrays) and "MetaData". The five lists checked below are left out entirely.
  EXPECT_EQ(written->GetValue("Filename")->Value(), "");
  EXPECT_EQ(written->GetValue("Behaviours")->ToString(), "[]");
  EXPECT_EQ(written->GetValue("Materials")->ToString(), "[]");
  EXPECT_NE(written->GetValue("MetaData"), nullptr);
  for (const char* name : {"Lights", "Cameras", "Armatures", "Controllers", "Animations"})
    EXPECT_EQ(written->GetValue(name), nullptr) << name;
}

TEST(ModelDocument, ReaderFailures) {
  struct TCase {
    const char* Json;
    const char* Message;
  };
  // A controller needs a mesh Id, and that mesh must exist. The behaviour lacks the later short
  // "Type" member that the golden document's behaviour carries, and it is rejected with the full
  // class name in the message.
  for (const TCase& c : {TCase{R"({"Controllers":[{"Id":"c"}]})", "failed to load controller c - mesh id not set"},
                         TCase{R"({"Controllers":[{"Id":"c","Mesh":"none"}]})", "transform with id \"none\" not found"},
                         TCase{R"({"Behaviours":[{"Type":"Norvale.DefTypes.TMaterialBehaviourDef"}]})",
                               "reading model data failed - unsupported behaviour class "
                               "\"Norvale.DefTypes.TMaterialBehaviourDef\" found"}}) {
    TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
    try {
      model->FromJSON(ParseObject(c.Json).get());
      // ADD_FAILURE rather than FAIL, so that a case which wrongly succeeds does not stop the
      // remaining cases from running.
      ADD_FAILURE() << c.Json;
    } catch (const rtl::Exception& E) {
      EXPECT_STREQ(E.what(), c.Message);
    }
    // Whether reading succeeds or raises, the model must not be left in the late-resolving state.
    EXPECT_FALSE(model->IsLateResolving());
  }
}

TEST(ModelDocument, ControllerFromMeshWhenTargetIsEmpty) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  // The controller's "Target" is empty, so its "Mesh" member supplies the mesh it is found by.
  model->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"m"}],
      "Controllers":[{"Id":"c","Target":"","Mesh":"m"}]})").get());
  EXPECT_EQ(model->FindControllerByTransform(model->FindChildById("m", true), true)->Id(), "c");
}

TEST(ModelDocument, TopLevelCopyOfASubMaterialIsSkipped) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  model->FromJSON(ParseObject(R"({"Materials":[
      {"Id":"L","Kind":7,"Materials":[{"Id":"Sub","Kind":2}]},{"Id":"Sub","Kind":2},{"Kind":1}]})").get());
  ASSERT_NE(model->GetMaterial("Sub"), nullptr);
  // The test expects Kind 2 to read as mkLambert and Kind 7 as mkLayered.
  EXPECT_EQ(model->GetMaterial("Sub")->Kind(), TMaterialDefKind::mkLambert);
  EXPECT_EQ(model->GetMaterial("L")->Kind(), TMaterialDefKind::mkLayered);
  EXPECT_EQ(model->Materials().Count(), 2);
  // Two top-level materials of one Id: the second raises and is freed.
  EXPECT_ANY_THROW(model->FromJSON(ParseObject(R"({"Materials":[{"Id":"L","Kind":1}]})").get()));
  // The existing layered "L" is neither replaced nor removed by the failed read.
  EXPECT_EQ(model->GetMaterial("L")->Kind(), TMaterialDefKind::mkLayered);
}

// Broken copies of the golden document: what was read before the failure is freed with the
// model.
TEST(ModelDocument, BrokenDocumentsRaiseAndLeaveNothingBehind) {
  const std::string golden = kGoldenDocument;
  // Half of the document is not valid JSON, so parsing raises before the model is touched.
  EXPECT_ANY_THROW(ParseObject(golden.substr(0, golden.size() / 2)));
  std::string badReference = golden;
  // The replacement string has the same 19 characters as the one it replaces: the quoted
  // "Reference" (11), the colon and space (2) and the quoted four-letter Id (6).
  badReference.replace(badReference.find("\"Reference\": \"mast\""), 19, "\"Reference\": \"gone\"");
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  try {
    model->FromJSON(ParseObject(badReference).get());
    FAIL();
  } catch (const rtl::Exception& E) {
    // The message shows the missing Id with a '#' prefix, "#gone", although the document wrote
    // "gone".
    EXPECT_STREQ(E.what(), "failed to load animation stage MastStage - referenced joint or transform #gone not found");
  }
  // "Lights" comes before "Animations" in the document, so the lamp was read before the stage
  // failed and stays on the model until the model is freed.
  EXPECT_NE(model->FindLightById("Lamp"), nullptr);
}

TEST(ModelDocument, CacheAnimationsBakesTheSelectedUnbufferedOnesAndLogs) {
  TOwned<TModelDef> model(rtl::Create<TModelDef>(nullptr, nullptr));
  model->AddEmptyAnimation("a");
  model->AddEmptyAnimation("b");
  std::vector<std::string> lines;
  // SetSink returns the sink it replaces, so the test can put that sink back afterwards.
  rtl::TLog::TSink previous = rtl::Log.SetSink([&](const std::string& ALine) { lines.push_back(ALine); });
  // Only "b" is selected, so the first log line counts one animation.
  model->CacheAnimations({"b"}, {TAnimationCachingFlag::AllAttributes}, nullptr);
  // An empty selection takes every animation: both "a" and "b".
  model->CacheAnimations({}, {TAnimationCachingFlag::AllAttributes}, nullptr);
  // The sink is restored before any ASSERT can return from the test; otherwise the logger would
  // keep a lambda that refers to the local vector after it is gone.
  rtl::Log.SetSink(previous);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 checks only that the line starts with this text, since the elapsed time
  // that follows varies from run to run.
  EXPECT_EQ(lines[0].rfind("Caching 1 animations: elapsed time ", 0), 0u) << lines[0];
  // The bake itself comes later: nothing was buffered, so both are baked again.
  EXPECT_EQ(lines[1].rfind("Caching 2 animations: elapsed time ", 0), 0u) << lines[1];
  // The line must end with the unit " ms".
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");
  // After caching, "b" reports that it can be cached.
  EXPECT_TRUE(model->FindAnimationById("b")->IsCacheable());
  TOwned<TModelDef> empty(rtl::Create<TModelDef>(nullptr, nullptr));
  // An empty model with no flags must not raise. Its log line goes to the restored sink and is not
  // checked.
  empty->CacheAnimations({}, {}, nullptr);
}

}  // namespace
