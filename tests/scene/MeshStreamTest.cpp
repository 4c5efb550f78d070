// A mesh in a form stream (its instance items and their matrix cache) and the outline a
// mesh draws for the designer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Norvale.Mesh.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;
using fmx::TMatrix3D;
using fmx::TPoint3D;

void ExpectPointNear(const TPoint3D& A, const TPoint3D& B) {
  EXPECT_NEAR(A.X, B.X, 1e-4f);
  EXPECT_NEAR(A.Y, B.Y, 1e-4f);
  EXPECT_NEAR(A.Z, B.Z, 1e-4f);
}

void ExpectMatrixNear(const TMatrix3D& A, const TMatrix3D& B) {
  using M = TMatrix3D;
  const rtl::Single M::* const entries[] = {&M::m11, &M::m12, &M::m13, &M::m14, &M::m21, &M::m22, &M::m23, &M::m24,
                                            &M::m31, &M::m32, &M::m33, &M::m34, &M::m41, &M::m42, &M::m43, &M::m44};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(A.*entries[i], B.*entries[i], 1e-4f) << "entry " << i;
}

struct TItemCase {
  std::string Name;
  TPoint3D Position, RotationAngle, Scale, RotationCenter;
};

const TItemCase ItemCases[] = {
    {"left", {-2, 0.5f, 1}, {30, 0, 45}, {1, 2, 1}, {0, 0, 0}},
    {"right", {3, -1, 0}, {0, 90, 0}, {0.5f, 0.5f, 0.5f}, {1, 0, 0}},
};

TEST(MeshStreamTest, InstanceItemsRoundTripThroughAFormStream) {
  rtl::TOwned<TNorvaleMesh> mesh(rtl::Create<TNorvaleMesh>(nullptr));
  mesh->SetName("Mesh");
  for (const TItemCase& c : ItemCases) {
    TNorvaleMeshInstance* item = mesh->AddInstanceItem(c.Name);
    item->Position()->SetPoint(c.Position);
    item->Scale()->SetPoint(c.Scale);
    item->RotationCenter()->SetPoint(c.RotationCenter);
    item->RotationAngle()->SetPoint(c.RotationAngle);
  }
  const std::string text = rtl::WriteComponentText(mesh.get());
  EXPECT_NE(text.find("Instances = <"), std::string::npos) << text;
  EXPECT_NE(text.find("DisplayName = 'right'"), std::string::npos) << text;

  rtl::TOwned<TNorvaleMesh> copy(rtl::Create<TNorvaleMesh>(nullptr));
  rtl::ReadComponentText(text, copy.get());
  TNorvaleMeshInstances* read = copy->Instances();
  ASSERT_EQ(read->Count(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ItemCases[i].Name);
    TNorvaleMeshInstance* item = read->Items(i);
    EXPECT_EQ(item->DisplayName(), ItemCases[i].Name);
    ExpectPointNear(item->Position()->Point(), ItemCases[i].Position);
    ExpectPointNear(item->Scale()->Point(), ItemCases[i].Scale);
    ExpectPointNear(item->RotationAngle()->Point(), ItemCases[i].RotationAngle);
    ExpectPointNear(item->RotationCenter()->Point(), ItemCases[i].RotationCenter);
    ExpectMatrixNear(item->Transform(), mesh->Instances()->Items(i)->Transform());
  }
  // The cache follows the streamed items: the mesh's own slot, then one matrix per item.
  ASSERT_EQ(read->CachedInstancesCount(), 3);
  for (int i = 0; i < 2; ++i) ExpectMatrixNear(read->Cache()[i + 1], read->Items(i)->Transform());
  EXPECT_EQ(rtl::WriteComponentText(copy.get()), text);
}

TEST(MeshStreamTest, AnEmptyInstanceListStreamsEmpty) {
  rtl::TOwned<TNorvaleMesh> mesh(rtl::Create<TNorvaleMesh>(nullptr));
  mesh->SetName("Mesh");
  const std::string text = rtl::WriteComponentText(mesh.get());
  rtl::TOwned<TNorvaleMesh> copy(rtl::Create<TNorvaleMesh>(nullptr));
  copy->AddInstanceItem("stale");
  rtl::ReadComponentText(text, copy.get());
  EXPECT_EQ(copy->Instances()->Count(), 0);
  EXPECT_EQ(copy->Instances()->CachedInstancesCount(), 1);
}

TEST(MeshStreamTest, TheFrustumTestSwitchStreams) {
  rtl::TOwned<TNorvaleMesh> mesh(rtl::Create<TNorvaleMesh>(nullptr));
  rtl::ReadComponentText("object Mesh: TNorvaleMesh\n  FrustumCullingCheck = False\nend\n", mesh.get());
  EXPECT_FALSE(mesh->FrustumCullingCheck());
  const std::string text = rtl::WriteComponentText(mesh.get());
  EXPECT_NE(text.find("FrustumCullingCheck = False"), std::string::npos) << text;
  // On by default, and then not written.
  rtl::TOwned<TNorvaleMesh> plain(rtl::Create<TNorvaleMesh>(nullptr));
  EXPECT_TRUE(plain->FrustumCullingCheck());
  EXPECT_EQ(rtl::WriteComponentText(plain.get()).find("FrustumCullingCheck"), std::string::npos);
}

// --- Design-time outline -------------------------------------------------------------------

// A headless 64 x 64 form with a viewport and a camera at (0, 0, -6) looking along +Z; the
// mesh holds two corner points and no definition, so it draws no faces of its own.
struct TOutlineScene : nvtest::THeadlessViewport {
  TNorvaleMesh* Mesh = nullptr;

  TOutlineScene() : THeadlessViewport({.Light = false}) {
    Mesh = rtl::Create<TNorvaleMesh>(Form.get());
    Mesh->SetParent(Viewport);
    fmx::TVertexBuffer* vb = Mesh->MeshData()->VertexBuffer();
    vb->SetLength(2);
    vb->SetVertices(0, {-1, -1, -1});
    vb->SetVertices(1, {1, 1, 1});
  }
  int ChangedPixels() {
    return nvtest::CountPixels(Frame(), [this](std::uint32_t APixel) { return !IsBackground(APixel); });
  }
};

TEST(MeshStreamTest, TheOutlineIsDrawnOnlyAtDesignTime) {
  NV_REQUIRE_GL();
  TOutlineScene scene;
  EXPECT_EQ(scene.ChangedPixels(), 0);
  // Only the mesh is marked: the viewport keeps its own camera and frame loop.
  scene.Mesh->IncludeState(rtl::csDesigning);
  EXPECT_GT(scene.ChangedPixels(), 0);
}

}  // namespace
