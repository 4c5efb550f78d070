// Skeletons and CPU skinning: joints built from an armature definition, weights given to the
// vertices, inverse bind matrices (stored or recomputed), the skinned position of a vertex,
// controller index checks, meshes with child meshes, when AnimateSkin writes nothing, and
// the joints' display settings and drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Norvale.Animation.h"
#include "Norvale.Armature.h"
#include "Norvale.DefTypes.Cache.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Joint.h"
#include "Norvale.Model.h"
#include "Norvale.Viewport.h"
#include "common/HeadlessViewport.h"
#include "common/TestSupport.h"
#include "context/GLEnvironment.h"
#include "rtl/Clock.h"
#include "rtl/Format.h"

using namespace Norvale;
using nvtest::MessageOf;
using nvtest::ParseObject;

namespace {

// Compares each axis on its own within 1e-5, so a failure names the axis that is off rather than a
// whole point.
void ExpectPoint(const fmx::TPoint3D& AActual, const fmx::TPoint3D& AExpected) {
  EXPECT_NEAR(AActual.X, AExpected.X, 1e-5f);
  EXPECT_NEAR(AActual.Y, AExpected.Y, 1e-5f);
  EXPECT_NEAR(AActual.Z, AExpected.Z, 1e-5f);
}

// Writes a matrix as sixteen space-separated numbers, the text form the document uses for
// Transform, InvBindMatrix, BindShapeMatrix and key values.
std::string Mat(const fmx::TMatrix3D& M) { return Matrix3DToStr(M, nullptr, ' '); }

// The identity matrix in the same sixteen-number text, used for the armature's and R's Transform
// so that C's bind is only its own translation.
const char* const kIdentity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

// A mesh "body" of three vertices (0,0,0), (1,0,0), (2,0,0) skinned by R (vertex 0, weight
// 1) and its child C at (0.5, 0, 0) (vertex 1, weight 0.5); vertex 2 has no joint. ASkinExtra
// adds members to the skin, ALinkExtra to R's link.
std::string SkinnedDocument(const std::string& ASkinExtra = "", const std::string& ALinkExtra = "",
                            const std::string& AIndices = "0") {
  // C's local transform, a translation by 0.5 along x; with R at the identity this places C at
  // (0.5, 0, 0) when bound.
  const std::string c = Mat(fmx::TMatrix3D::CreateTranslation({0.5f, 0, 0}));
  // Built by string concatenation: ASkinExtra lands right after the Skeletons array and ALinkExtra
  // right after R's Weights, so each must begin with a comma. AIndices replaces R's vertex list so
  // tests can give indices outside the three vertices.
  return std::string(R"({"Id":"skinned","Children":[{"Type":"Norvale.DefTypes.TMeshDef","Id":"body",
      "VertexFormat":"Vertex","VertexCount":3,"VerticesDataType":"Values",
      "Vertices":{"Positions":[0,0,0, 1,0,0, 2,0,0]},"IndexFormat":1,"IndexCount":3,"IndicesDataType":"Values",
      "Indices":[0,1,2]}],
    "Armatures":[{"Id":"rig","Transform":")") +
         kIdentity + R"(","Root":{"Id":"R","Transform":")" + kIdentity +
         R"(","Joints":[{"Id":"C","Transform":")" + c + R"("}]},"Controllers":["ctrl"]}],
    "Controllers":[{"Id":"ctrl","Target":"body","Skin":{"Id":"skin","Skeletons":["R"])" + ASkinExtra +
         R"(,"LinkedJoints":[{"Joint":"R","Indices":")" + AIndices + R"(","Weights":"1")" + ALinkExtra +
         R"(},{"Joint":"C","Indices":"1","Weights":"0.5"}]}}]})";
}

// Each test calls Load at least once; the fixture keeps the definition and the component that owns
// the model. Model and Armature are borrowed pointers into what Owner holds.
class Skinning : public testing::Test {
 protected:
  TNorvaleModel* Load(const std::string& AJson) {
    // The models go before the definition they show.
    Owner.reset();
    // Cleared before the new load so that a load that throws (as the index tests expect) leaves no
    // armature from the previous document.
    Armature = nullptr;
    // A fresh definition replaces the old one; any TControllerDef pointer taken from the old
    // definition is no longer usable after this.
    Def.reset(rtl::Create<TModelDef>(nullptr, nullptr));
    Def->FromJSON(ParseObject(AJson).get());
    Def->SetIsStandalone(true);
    // A new owner component; the model created next belongs to it and goes when Owner is reset.
    Owner.reset(rtl::Create<rtl::TComponent>(nullptr));
    Model = rtl::Create<TNorvaleModel>(Owner.get());
    Model->LoadFromDefinition(Def.get());
    // The dynamic_cast gives nullptr when the model has no first armature of this type, which the
    // tests check before using Joint().
    Armature = dynamic_cast<TNorvaleArmature*>(Model->GetFirstArmature());
    return Model;
  }
  // Finds the loaded mesh whose definition has the id "body"; meshes without a definition are
  // skipped, and nullptr means no such mesh.
  TNorvaleMesh* Body() const {
    for (TNorvaleMesh* mesh : Model->Meshes())
      if (mesh->Def() && mesh->Def()->Id() == "body") return mesh;
    return nullptr;
  }
  // Maps a joint id to the runtime joint through the "rig" armature definition; it returns nullptr
  // before a load gives an armature, but expects "rig" to exist in Def.
  TNorvaleJoint* Joint(const std::string& AId) const {
    return Armature ? Armature->FindJoint(Def->FindArmatureById("rig")->FindJointById(AId)) : nullptr;
  }
  // Reads the body's current vertex position from its vertex buffer, which is where AnimateSkin
  // writes skinned positions.
  fmx::TPoint3D Vertex(int AIndex) const { return Body()->MeshData()->VertexBuffer()->Vertices(AIndex); }

  // Owns the model definition; Load replaces it, so the model must already be gone by then.
  rtl::TOwned<TModelDef> Def;
  // Owns the model (created with Owner as its owner); resetting it frees the model.
  rtl::TOwned<rtl::TComponent> Owner;
  // Borrowed from Owner; never freed directly.
  TNorvaleModel* Model = nullptr;
  // Borrowed from Model; nullptr when the document has no armature of this type.
  TNorvaleArmature* Armature = nullptr;
};

// One skeleton root R, a child C, and per-vertex joint counts that follow the link lists: vertex 0
// has R, vertex 1 has C, vertex 2 has none.
TEST_F(Skinning, TheArmatureBuildsItsJointsAndWeighsTheVertices) {
  Load(SkinnedDocument());
  ASSERT_NE(Armature, nullptr);
  ASSERT_EQ(Armature->Skeletons().size(), 1u);
  EXPECT_EQ(Armature->Skeletons()[0], Joint("R"));
  ASSERT_NE(Joint("C"), nullptr);
  EXPECT_TRUE(Joint("C")->Skinned());
  EXPECT_EQ(Joint("C")->Armature(), Armature);
  EXPECT_TRUE(Joint("R")->IsSkeletonRoot());
  EXPECT_FALSE(Joint("C")->IsSkeletonRoot());
  ASSERT_EQ(Armature->Meshes().size(), 1u);
  EXPECT_EQ(Armature->Meshes()[0], Body());
  // One entry per vertex of the mesh, so its count matches VertexCount 3.
  TVertexJointsList* joints = Body()->VertexJoints();
  ASSERT_NE(joints, nullptr);
  ASSERT_EQ(joints->Count(), 3);
  EXPECT_EQ(joints->GetItem(0).JointsCount, 1);
  EXPECT_EQ(joints->GetItem(1).JointsCount, 1);
  EXPECT_EQ(joints->GetItem(2).JointsCount, 0);
  // Recomputed from the local bind transforms: C's bind is its own transform.
  const fmx::TMatrix3D ibt = Joint("C")->GetInverseBindTransform(Def->Controllers()->Items(0));
  // The bind of C is the translation by (0.5, 0, 0), whose inverse is the translation by (-0.5, 0,
  // 0); matrices keep translation in the fourth row, hence m41.
  EXPECT_NEAR(ibt.m41, -0.5f, 1e-6f);
}

TEST_F(Skinning, WeightsMoveTheBindPositionByTheirShareOfTheOffset) {
  Load(SkinnedDocument());
  // C's pose moved by (2, 0, 0) after its bind transform: its offset is that translation.
  Joint("C")->SetTransformMatrix(fmx::TMatrix3D::CreateTranslation({0.5f, 0, 0}) *
                                 fmx::TMatrix3D::CreateTranslation({2, 0, 0}));
  // With C's pose at (2.5, 0, 0), offset = inverse bind × pose = T(-0.5) × T(2.5) = T(2, 0, 0).
  // Vertex 1 goes from its bind position (1, 0, 0) by 0.5 × (2, 0, 0) to (2, 0, 0). The remaining
  // half weight is given to no joint, and the point moves only by half.
  Armature->AnimateSkin(nullptr);
  ExpectPoint(Vertex(0), {0, 0, 0});  // weight 1, identity offset
  ExpectPoint(Vertex(1), {2, 0, 0});  // weight 0.5 of (2, 0, 0)
  ExpectPoint(Vertex(2), {2, 0, 0});  // no joints
}

TEST_F(Skinning, StoredInverseBindsServeUnlessTheBindShapeIsNotTheIdentity) {
  // A stored inverse bind of T(-3, 0, 0) on R's link, flagged as available so it is read instead
  // of recomputed.
  const std::string stored = R"(,"InvBindMatrix":")" + Mat(fmx::TMatrix3D::CreateTranslation({-3, 0, 0})) +
                             R"(","InvBindMatAvail":true)";
  Load(SkinnedDocument("", stored));
  TControllerDef* ctrl = Def->Controllers()->Items(0);
  // R reads the stored matrix as it is: m41 -3 rather than the identity's 0.
  EXPECT_NEAR(Joint("R")->GetInverseBindTransform(ctrl).m41, -3, 1e-6f);
  // The children's parent bind transform is the inverse of the stored matrix.
  EXPECT_NEAR(Joint("C")->GetInverseBindTransform(ctrl).m41, -3.5f, 1e-6f);

  // A bind shape matrix scaling by 2 is not the identity, so the stored inverse binds are not
  // used.
  const std::string shape = R"(,"BindShapeMatrix":")" + Mat(fmx::TMatrix3D::CreateScaling({2, 2, 2})) + R"(")";
  Load(SkinnedDocument(shape, stored));
  // Fetched again: the earlier pointer belonged to the definition the second Load replaced.
  ctrl = Def->Controllers()->Items(0);
  // Recomputed from the local transforms: R's identity bind gives m41 0, and C's T(0.5) gives -0.5
  // as without stored matrices.
  EXPECT_NEAR(Joint("R")->GetInverseBindTransform(ctrl).m41, 0, 1e-6f);
  EXPECT_NEAR(Joint("C")->GetInverseBindTransform(ctrl).m41, -0.5f, 1e-6f);
}

TEST_F(Skinning, ControllerIndexesOutsideSixteenRaiseWhenStoredAndReadAsIdentity) {
  Load(SkinnedDocument());
  // A controller made on its own, outside any document, only to carry an index.
  TControllerDef outside(nullptr);
  // Index 16 is the first one outside the 16 allowed controllers (0 to 15).
  outside.SetIndex(16);
  EXPECT_EQ(MessageOf([&] { Joint("R")->SetLocalBindTransformMatrix(&outside, fmx::TMatrix3D::Identity()); }),
            "invalid controller index to set LocalBindTransform in HAnim joint - max. 16 controllers allowed");
  EXPECT_EQ(MessageOf([&] { Joint("R")->CalculateInverseBindTransformMatrix(&outside, fmx::TMatrix3D::Identity()); }),
            "invalid controller index to set InverseBindTransform in HAnim joint - max. 16 controllers allowed");
  EXPECT_EQ(MessageOf([&] { Joint("R")->PrepareSkinAnimationStep(&outside); }),
            "invalid controller index to set CurrentOffsetMatrix in HAnim joint - max. 16 controllers allowed");
  // Reading the current offset of an index outside the range gives the identity, whose translation
  // is zero.
  EXPECT_EQ(Joint("R")->GetCurrentOffsetMatrix(&outside).m41, 0);
  // The local bind transform of an index outside the range also reads as the identity: m11 is 1.
  EXPECT_EQ(Joint("R")->GetLocalBindTransform(&outside).m11, 1);
}

TEST_F(Skinning, VertexIndexesOutsideTheListRaise) {
  // "3" is one past the last of three vertices and "-1" is below the first; both fail while the
  // document is loaded.
  for (const char* indices : {"3", "-1"}) {
    SCOPED_TRACE(indices);
    EXPECT_EQ(MessageOf([&] { Load(SkinnedDocument("", "", indices)); }), "invalid index on TVertexJointsList (0 / 3");
  }
}

TEST_F(Skinning, AMeshWithChildMeshesSkinsItsChildren) {
  std::string json = SkinnedDocument();
  // "body" becomes a group of two meshes without vertices of its own.
  const std::string child = R"({"Type":"Norvale.DefTypes.TMeshDef","Id":"%s","VertexFormat":"Vertex","VertexCount":3,
      "VerticesDataType":"Values","Vertices":{"Positions":[0,0,0, 1,0,0, 2,0,0]},"IndexFormat":1,"IndexCount":3,
      "IndicesDataType":"Values","Indices":[0,1,2]})";
  const std::string a = rtl::Format(child, {std::string("a")});
  const std::string b = rtl::Format(child, {std::string("b")});
  // Must match SkinnedDocument's text exactly, line breaks and indentation included; the ASSERT
  // below stops the test if the text changes.
  const std::string from = R"({"Type":"Norvale.DefTypes.TMeshDef","Id":"body",
      "VertexFormat":"Vertex","VertexCount":3,"VerticesDataType":"Values",
      "Vertices":{"Positions":[0,0,0, 1,0,0, 2,0,0]},"IndexFormat":1,"IndexCount":3,"IndicesDataType":"Values",
      "Indices":[0,1,2]})";
  ASSERT_NE(json.find(from), std::string::npos);
  // "body" keeps its id, so the controller still targets it, but now only holds the two child
  // meshes.
  json.replace(json.find(from), from.size(),
               R"({"Type":"Norvale.DefTypes.TMeshDef","Id":"body","Children":[)" + a + "," + b + "]}");
  Load(json);
  ASSERT_NE(Armature, nullptr);
  // The armature skins the two children, not the group; the first listed is not the mesh Body()
  // finds.
  ASSERT_EQ(Armature->Meshes().size(), 2u);
  EXPECT_NE(Armature->Meshes()[0], Body());
  for (TNorvaleMesh* mesh : Armature->Meshes()) {
    ASSERT_NE(mesh->VertexJoints(), nullptr);
    // Each child gets its own weights from the same links: vertex 1 of each is weighted by C.
    EXPECT_EQ(mesh->VertexJoints()->GetItem(1).JointsCount, 1);
  }
  // C's pose at (2.5, 0, 0) gives the offset T(2, 0, 0) as in the weights test, so vertex 1 of
  // each child moves from (1, 0, 0) by half of 2 to (2, 0, 0).
  Joint("C")->SetTransformMatrix(fmx::TMatrix3D::CreateTranslation({2.5f, 0, 0}));
  Armature->AnimateSkin(nullptr);
  for (TNorvaleMesh* mesh : Armature->Meshes()) ExpectPoint(mesh->MeshData()->VertexBuffer()->Vertices(1), {2, 0, 0});
  // The group mesh holds no vertex joints of its own.
  EXPECT_EQ(Body()->VertexJoints(), nullptr);
}

TEST_F(Skinning, NothingIsWrittenForAStoppedUncachedOrAReadyBakedAnimation) {
  std::string json = SkinnedDocument();
  // Inserted before the document's closing brace: a looping animation whose one stage moves C's
  // transform from T(0.5) to T(2.5) over a duration of 1.
  json.insert(json.size() - 1, R"(,"Animations":[{"Id":"sway","Stages":[{"Id":"st","Reference":"C","Interpolators":[
      {"Type":"TTransformationInterpolatorDef","Id":"tr","Duration":1,"Loop":true,"Path":"TransformMatrix",
       "Keys":[{"Key":0,"Interpolation":0,"Value":")" + Mat(fmx::TMatrix3D::CreateTranslation({0.5f, 0, 0})) +
                                       R"("},{"Key":1,"Interpolation":0,"Value":")" +
                                       Mat(fmx::TMatrix3D::CreateTranslation({2.5f, 0, 0})) + R"("}]}]}]}])");
  Load(json);
  TNorvaleAnimation* sway = Model->AnimationManager()->GetAnimation("sway");
  ASSERT_NE(sway, nullptr);
  Joint("C")->SetTransformMatrix(fmx::TMatrix3D::CreateTranslation({2.5f, 0, 0}));
  Armature->AnimateSkin(nullptr);  // current but stopped, not cacheable
  // C was moved to (2.5, 0, 0), which would put vertex 1 at (2, 0, 0) if the skin were written; it
  // stays at the bind position (1, 0, 0).
  ExpectPoint(Vertex(1), {1, 0, 0});

  TAnimationDef* def = Def->FindAnimationById("sway");
  // Baked with frames and Ready: the frames draw, the skin stays.
  TMeshDef* body = dynamic_cast<TMeshDef*>(Body()->Def());
  // A cache of vertex positions over the whole definition, built for this model.
  rtl::TOwned<TAnimationCaching> caching(rtl::Create<TAnimationCaching>(
      Def.get(), TAnimationCachingFlags{TAnimationCachingFlag::VertexPosition}, Model));
  // Bakes the animation's frames into buffers; the mesh definition of the body must be among them.
  def->Cache(caching.get());
  ASSERT_EQ(def->BufferingState(), TAnimationBufferingState::Ready);
  ASSERT_NE(def->Buffers(), nullptr);
  ASSERT_TRUE(def->Buffers()->ContainsKey(body));
  // Marks vertex 1 with a value no skinning could produce, so any write by AnimateSkin would show.
  Body()->MeshData()->VertexBuffer()->SetVertices(1, {9, 9, 9});
  Joint("C")->SetTransformMatrix(fmx::TMatrix3D::CreateTranslation({2.5f, 0, 0}));
  sway->Start();
  Armature->AnimateSkin(nullptr);
  // The mark survives: with baked frames Ready and the animation running, the skin is not written.
  ExpectPoint(Vertex(1), {9, 9, 9});
  sway->Stop();
}

TEST_F(Skinning, JointDisplaySettings) {
  Owner.reset(rtl::Create<rtl::TComponent>(nullptr));
  // An armature made on its own, outside any model: its joints default to white and hidden.
  auto* empty = rtl::Create<TNorvaleArmature>(Owner.get());
  EXPECT_EQ(empty->JointsRenderColor(), fmx::TAlphaColor(0xFFFFFFFF));
  EXPECT_FALSE(empty->ShowJoints());

  Load(SkinnedDocument());
  // A loaded model starts with its joints hidden and red, unlike the lone armature above.
  EXPECT_FALSE(Model->ShowJoints());
  EXPECT_EQ(Model->JointsColor(), fmx::TAlphaColor(0xFFFF0000));
  // Settings made on the model reach the armature and every joint, as the checks below show.
  Model->SetShowJoints(true);
  Model->SetJointsColor(fmx::TAlphaColor(0xFF00FF00));
  EXPECT_TRUE(Model->ShowJoints());
  EXPECT_TRUE(Joint("R")->ShowJoint());
  EXPECT_TRUE(Joint("C")->ShowJoint());
  EXPECT_EQ(Joint("C")->JointRenderColor(), fmx::TAlphaColor(0xFF00FF00));
  EXPECT_EQ(Armature->JointsRenderColor(), fmx::TAlphaColor(0xFF00FF00));
}

// --- Drawing the joints ------------------------------------------------------------------------------

bool IsRed(std::uint32_t P) { return ((P >> 16) & 0xFF) > 150 && ((P >> 8) & 0xFF) < 60 && (P & 0xFF) < 60; }

// The red pixels of APixels (ASize wide) within ARadius pixels, on both axes, of AAt.
int RedAround(const std::vector<std::uint32_t>& APixels, int ASize, const fmx::TPointF& AAt, float ARadius) {
  // Counts pixels whose centres lie within a square window of half-width ARadius. Example: AAt
  // (64, 64) and ARadius 10 take columns 54 to 73, whose centres 54.5 to 73.5 lie within 10 of 64.
  int red = 0;
  // Scans the whole image row by row; APixels holds ASize × ASize pixels at y × ASize + x.
  for (int y = 0; y < ASize; ++y)
    for (int x = 0; x < ASize; ++x)
      if (std::fabs(static_cast<float>(x) + 0.5f - AAt.X) <= ARadius &&
          std::fabs(static_cast<float>(y) + 0.5f - AAt.Y) <= ARadius)
        red += IsRed(APixels[static_cast<std::size_t>(y * ASize + x)]) ? 1 : 0;
  return red;
}

// Hidden first: the second frame starts from the states the first one's passes left behind.
TEST_F(Skinning, AShownJointDrawsARedCubeAtItsPlace) {
  // Skips the test where no GL context is available.
  NV_REQUIRE_GL();
  // A 128-pixel black scene with the camera at z -6 and lighting off.
  nvtest::THeadlessViewport scene({.Background = 0xFF000000, .Size = 128, .CameraZ = -6, .Light = false});
  Load(SkinnedDocument());
  // Parented to the scene's viewport so it is drawn in its frames.
  Model->SetParent(scene.Viewport);
  // IsRed relies on the model's default joint colour being red.
  ASSERT_EQ(Model->JointsColor(), fmx::TAlphaColor(0xFFFF0000));
  for (bool show : {false, true}) {
    SCOPED_TRACE(show ? "shown" : "hidden");
    Model->SetShowJoints(show);
    // Renders a frame and returns its pixels, ARGB in 32-bit words.
    const std::vector<std::uint32_t>& pixels = scene.Frame();
    if (!show) {
      // With the joints hidden nothing in the scene is red.
      EXPECT_EQ(nvtest::CountPixels(pixels, IsRed), 0);
      continue;
    }
    // Nothing red away from the joints (their boxes do not overlap).
    int nearJoints = 0;
    for (const char* id : {"R", "C"}) {
      SCOPED_TRACE(id);
      TNorvaleJoint* joint = Joint(id);
      ASSERT_NE(joint, nullptr);
      // The joint's world position is the translation row of its absolute matrix.
      const fmx::TMatrix3D& m = joint->AbsoluteMatrix();
      const fmx::TPoint3D place{m.m41, m.m42, m.m43};
      // The cube's outline lies within its projected half size around the place (and a
      // pixel or two of rasterisation).
      const fmx::TPoint3D half = joint->JointRenderSize() * 0.5f;
      const fmx::TPointF centre = scene.Viewport->WorldToScreen(place);
      // Projects one corner of the cube; the larger screen offset from the centre, plus two
      // pixels, bounds the cube's outline on screen.
      const fmx::TPointF corner = scene.Viewport->WorldToScreen({place.X + half.X, place.Y + half.Y, place.Z - half.Z});
      const float radius = std::max(std::fabs(corner.X - centre.X), std::fabs(corner.Y - centre.Y)) + 2;
      const int red = RedAround(pixels, scene.Options.Size, centre, radius);
      // More than eight red pixels show there is a cube at the joint, not a stray pixel.
      EXPECT_GT(red, 8);
      nearJoints += red;
    }
    // Every red pixel of the frame lies in some joint's window, so no red is drawn away from the
    // joints.
    EXPECT_EQ(nvtest::CountPixels(pixels, IsRed), nearJoints);
  }
  // The model goes before the viewport it is parented to.
  Owner.reset();
}

}  // namespace
