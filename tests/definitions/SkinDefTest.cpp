// Armatures, joints, controllers and skins: the joint tree, the skin reader with its
// messages, per-vertex joints, weight normalisation, the attachment check and weight maps.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Norvale.DefTypes.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// Joints get their armature index when they are created under the armature, counting from 1,
// before they are attached anywhere. So the root gets 1 and a gets 2, and the armature already
// counts two joints. AddJoint answers false for a second joint whose Id is already in the tree.
TEST(JointDef, IndicesCountFromOneAndDuplicatesAreRefused) {
  // An armature created without a document keeps the Id "default".
  TOwned<TArmatureDef> armature(rtl::Create<TArmatureDef>(nullptr));
  EXPECT_EQ(armature->Id(), "default");
  TJointDef* root = rtl::Create<TJointDef>(armature.get());
  armature->SetRoot(root);
  TJointDef* a = rtl::Create<TJointDef>(armature.get());
  a->SetId("a");
  EXPECT_EQ(root->ArmatureIndex(), 1);
  EXPECT_EQ(a->ArmatureIndex(), 2);
  EXPECT_EQ(armature->JointsCount(), 2);
  EXPECT_TRUE(root->AddJoint(a));
  TJointDef* again = rtl::Create<TJointDef>(armature.get());
  again->SetId("a");
  EXPECT_FALSE(root->AddJoint(again));  // freed
  TJointDef* b = rtl::Create<TJointDef>(armature.get());
  b->SetId("b");
  a->AddJoint(b);
  // The count covers every joint below the root, here a and b, so it counts descendants and not
  // only direct children.
  EXPECT_EQ(root->JointsCount(), 2);
  EXPECT_EQ(root->FindJointById("b"), b);
  root->SetId("r");
  // A search started on a joint looks only below it and never matches the joint itself, so the
  // renamed root is found only through the armature.
  EXPECT_EQ(root->FindJointById("r"), nullptr);
  EXPECT_EQ(armature->FindJointById("r"), root);
}

// A model with a mesh "body" of AVertices vertices, an armature of joints J1, J2 under R and
// a controller whose skin is read from ASkin.
class SkinFixture : public testing::Test {
 protected:
  // Builds a fresh model on every call, and model.reset frees the previous one, so one test may
  // call Build twice. The mesh is found with the raising variant of FindChildById. The controller
  // is registered with the model before its skin is read, and the model is handed to the reader,
  // which looks up joint names in it.
  void Build(const std::string& ASkin, Integer AVertices = 2) {
    model.reset(rtl::Create<TModelDef>(nullptr, nullptr));
    model->FromJSON(ParseObject(R"({"Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"body"}],
        "Armatures":[{"Id":"arm","Root":{"Id":"R","Joints":[{"Id":"J1"},{"Id":"J2"}]}}]})").get());
    mesh = dynamic_cast<TMeshDef*>(model->FindChildById("body", true));
    // Vertex i sits at (i, 0, 0) with texture coordinate (0.5, 0.5), so vertex 1 has X = 1 in the
    // generated vertex joints.
    fmx::TVertexBuffer vertices({fmx::TVertexFormat::Vertex, fmx::TVertexFormat::TexCoord0}, AVertices);
    for (Integer i = 0; i < AVertices; ++i) {
      vertices.SetVertices(i, {static_cast<Single>(i), 0, 0});
      vertices.SetTexCoord0(i, {0.5f, 0.5f});
    }
    fmx::TIndexBuffer indices(3);
    mesh->SetVertices(&vertices);
    mesh->SetIndices(&indices);
    controller = rtl::Create<TControllerDef>(mesh);
    controller->SetId("ctrl");
    model->AddController(controller);
    controller->FromJSON(model.get(), ParseObject(ASkin).get());
  }
  TOwned<TModelDef> model;
  TMeshDef* mesh = nullptr;
  TControllerDef* controller = nullptr;
};

// The Skeleton value and the Skeletons list give two entries in total, so the numeric element 3
// adds none. The first entry is standalone and the second points at J1.
TEST_F(SkinFixture, SkeletonAndSkeletonsGiveTwoStandaloneEntries) {
  Build(R"({"Skin":{"Id":"s","Skeleton":"J1","Skeletons":["J1",3]}})");
  ASSERT_EQ(controller->Skin()->Skeletons().size(), 2u);
  EXPECT_TRUE(controller->Skin()->Skeletons()[0]->IsStandalone());
  EXPECT_EQ(controller->Skin()->Skeletons()[1]->Joint()->Id(), "J1");
  // The armature holding J1 records the controller once, even though J1 is named twice.
  EXPECT_EQ(model->FindArmatureById("arm")->Controllers().size(), 1u);
}

// Every reader error comes back as rtl::Exception whose text is the prefix "failed to load skin
// definition s - " followed by the inner message unchanged.
TEST_F(SkinFixture, ReaderFailuresAreWrappedVerbatim) {
  struct TCase {
    const char* Skin;
    const char* Message;
  };
  for (const TCase& c : {
           TCase{R"({"Skin":{"Id":"s","LinkedJoints":[{"Joint":"nobody"}]}})",
                 "failed to load skin definition s - joint nobody not found in model"},
           TCase{R"({"Skin":{"Id":"s","LinkedJoints":[{"Joint":true}]}})",
                 "failed to load skin definition s - invalid json value for \"Joint\""},
           TCase{R"({"Skin":{"Id":"s","LinkedJoints":[1]}})", "failed to load skin definition s - invalid json value"},
           TCase{R"({"Skin":{"Id":"s","Skeleton":"nobody"}})",
                 "failed to load skin definition s - skeleton joint nobody not found in model"}}) {
    // Reaching ADD_FAILURE means Build did not raise. The failure is not fatal, so the loop still
    // tries the remaining cases.
    try {
      Build(c.Skin);
      ADD_FAILURE() << c.Skin;
    } catch (const rtl::Exception& E) {
      EXPECT_STREQ(E.what(), c.Message);
    }
  }
}

// Vertex 0 sums 0.2 + 0.6 = 0.8, which is 0.2 away from 1 and beyond the 0.02 tolerance, so both
// weights are divided by 0.8 to give 0.25 and 0.75. Vertex 1 sums 0.5 + 0.49 = 0.99, which is
// inside the tolerance, so it is left as it is. Afterwards the attachment check answers 0.
TEST_F(SkinFixture, WeightsOutsideTheToleranceAreNormalised) {
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[
      {"Joint":"J1","Indices":"0 1","Weights":"0.2 0.5"},{"Joint":"J2","Indices":"0 1","Weights":"0.6 0.49"}]}})");
  TSkinDef* skin = controller->Skin();
  skin->NormalizeJointVertexWeights(0.02f);
  EXPECT_NEAR(skin->LinkedJoints()[0]->Weights[0], 0.25f, 1e-6);
  EXPECT_NEAR(skin->LinkedJoints()[1]->Weights[0], 0.75f, 1e-6);
  EXPECT_FLOAT_EQ(skin->LinkedJoints()[0]->Weights[1], 0.5f);
  EXPECT_FLOAT_EQ(skin->LinkedJoints()[1]->Weights[1], 0.49f);
  EXPECT_EQ(skin->CheckMeshVerticesToBeAttachedCorrectly(0.02f), 0);
}

// Twenty pairs all point at vertex 0 of a one-vertex mesh, each with weight 0.1, summing to 2.0.
// Normalising divides each by 2 to give 0.05, and the check reads the twentieth pair to show pairs
// past sixteen are included.
TEST_F(SkinFixture, NormalisationTakesMoreThanSixteenPairs) {
  std::string indices, weights;
  for (int i = 0; i < 20; ++i) {
    indices += "0 ";
    weights += "0.1 ";
  }
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[{"Joint":"J1","Indices":")" + indices +
            R"(","Weights":")" + weights + R"("}]}})",
        1);
  controller->Skin()->NormalizeJointVertexWeights(0.001f);
  EXPECT_NEAR(controller->Skin()->LinkedJoints()[0]->Weights[19], 0.05f, 1e-6);
}

// The mesh has two vertices, but only vertex 0 carries a weight. Vertex 1 has nothing to scale, so
// normalisation raises and names vertex 1.
TEST_F(SkinFixture, VertexWithoutWeightsRaises) {
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[{"Joint":"J1","Indices":"0","Weights":"1"}]}})");
  try {
    controller->Skin()->NormalizeJointVertexWeights(0.01f);
    FAIL();
  } catch (const rtl::Exception& E) {
    EXPECT_STREQ(E.what(), "TSkinDef.NormalizeJointVertexWeights: failed to normalize weights for vertex 1");
  }
}

TEST_F(SkinFixture, AttachmentCheckAnswersTheWorstCode) {
  // Vertex 0 is off, vertex 1 (the last one) is fine.
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[{"Joint":"J1","Indices":"0 1","Weights":"0.5 1"}]}})");
  // Vertex 0 has a weight sum of 0.5, so the check answers 2.
  EXPECT_EQ(controller->Skin()->CheckMeshVerticesToBeAttachedCorrectly(0.01f), 2);
  // Both weights sum to 1 but the skin names no Skeleton, and this skin answers 5.
  Build(R"({"Skin":{"Id":"s","LinkedJoints":[{"Joint":"J1","Indices":"0 1","Weights":"1 1"}]}})");
  EXPECT_EQ(controller->Skin()->CheckMeshVerticesToBeAttachedCorrectly(0.01f), 5);
}

TEST_F(SkinFixture, VertexJointsAreGeneratedAndApplied) {
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[
      {"Joint":"J1","Indices":"0 1","Weights":"0.5 1"},{"Joint":"J2","Indices":"0","Weights":"0.5"}]}})");
  TSkinDef* skin = controller->Skin();
  // The list has one entry per mesh vertex. With the identity matrix, the positions come straight
  // from the vertex buffer.
  TOwned<TVertexJointsList> list = skin->GenerateVertexJoints(fmx::TMatrix3D::Identity(), nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_FLOAT_EQ(list->GetItem(1).Position.X, 1);
  // Joints are filled in linked-joint order: vertex 0 gets J1 then J2, and vertex 1 gets only J1.
  skin->ApplyVertexJointsRelation(list.get());
  EXPECT_EQ(list->GetItem(0).JointsCount, 2);
  EXPECT_EQ(list->GetItem(1).JointsCount, 1);
  EXPECT_EQ(list->GetItem(0).JointsArray[1], model->FindJointById("J2"));

  // LinkJoint appends a third linked joint, at index 2, whose only vertex index 5 lies past the
  // two-entry list, so applying again raises.
  skin->LinkJoint(model->FindJointById("R"))->Indices = {5};
  skin->LinkedJoints()[2]->Weights = {1};
  try {
    skin->ApplyVertexJointsRelation(list.get());
    FAIL();
  } catch (const rtl::Exception& E) {
    EXPECT_STREQ(E.what(), "TSkinDef.ApplyVertexJointsRelation - invalid index on TVertexJointsList (0 / 2");
  }
}

TEST_F(SkinFixture, DrawingWrapsTheRedByteAndChecksIndices) {
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[{"Joint":"J1","Indices":"0 1","Weights":"1 1"}]}})");
  // In the 4×4 bitmap, the checked pixel is row 2, column 2, at offset 2 * 4 + 2 = 10. That is
  // where the shared texture coordinate (0.5, 0.5) lands.
  fmx::TBitmap bitmap(4, 4);
  controller->Skin()->DrawJointWeights(controller->Skin()->LinkedJoints()[0], &bitmap);
  EXPECT_EQ(bitmap.Pixels()[2 * 4 + 2], 0xFFFE0000u);
  // Vertex index 7 is outside the two-vertex mesh, so drawing raises an out-of-range error.
  controller->Skin()->LinkedJoints()[0]->Indices = {0, 7};
  EXPECT_THROW(controller->Skin()->DrawJointWeights(controller->Skin()->LinkedJoints()[0], &bitmap),
               rtl::EArgumentOutOfRangeException);
}

// Runs the external identify command through popen and returns its "format widthxheight" output.
// stderr is merged into the output, so an error message fails the comparison instead of going
// unseen. If popen fails, the result is empty, and the unique_ptr closes the pipe with pclose.
std::string Identify(const std::string& AFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("identify -format '%m %wx%h' '" + AFile + "' 2>&1").c_str(), "r"),
                                             pclose);
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

TEST_F(SkinFixture, WeightMapsAreJpegFilesOfTheListedSizes) {
  // The joint link's Id "../up/J1" becomes the file name "___up_J1.jpg": each '.' and '/' is
  // replaced by '_'.
  Build(R"({"Skin":{"Id":"s","Skeleton":"R","LinkedJoints":[{"Joint":"J1","Id":"../up/J1","Indices":"0","Weights":"1"}]}})");
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "weightmaps";
  // Removing and recreating the directory starts each run with no files left from an earlier run.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  controller->Skin()->SaveJointWeightMaps(dir.string(), 64);
  const std::string file = (dir / "___up_J1.jpg").string();
  ASSERT_TRUE(std::filesystem::exists(file));
  // A requested size of 64 still gives a 256×256 image.
  EXPECT_EQ(Identify(file), "JPEG 256x256");
  // The second call writes over the same file, and a size of 128 is kept as 128×128.
  controller->Skin()->SaveJointWeightMaps(dir.string(), 128);
  EXPECT_EQ(Identify(file), "JPEG 128x128");
  std::filesystem::remove_all(dir);
}

// A skin created with no owner has no target to read vertices from. Generating vertex joints
// raises, and the message names the skin by its Id.
TEST(SkinDef, GenerateVertexJointsWithoutTargetRaises) {
  TOwned<TSkinDef> skin(rtl::Create<TSkinDef>(nullptr));
  skin->SetId("lonely");
  try {
    skin->GenerateVertexJoints(fmx::TMatrix3D::Identity(), nullptr);
    FAIL();
  } catch (const rtl::Exception& E) {
    EXPECT_STREQ(E.what(), "missing target definition in skin `lonely`");
  }
}

}  // namespace
