// Mesh and terrain items whose control is a model loaded from a document: the model stands
// for its sub-meshes (every one of them with AllowSubColliders, else the first) and never
// carries a body itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Model.h"
#include "Norvale.NV3.Exporter.h"
#include "Norvale.NV3.Loader.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Terrain.h"
#include "PhysicsSystemSupport.h"
#include "runtime/TempDir.h"

namespace {

using namespace physys;

// A quad in the z = 0 plane from (x0, -0.5) to (x1, 0.5), under AOwner (the model or a mesh).
TMeshDef* AddQuad(TTransformDef* AOwner, const std::string& AId, float AX0, float AX1) {
  auto* mesh = rtl::Create<TMeshDef>(AOwner);
  mesh->SetId(AId);
  std::vector<TVertexData> v(4);
  const float xs[4] = {AX0, AX1, AX1, AX0}, ys[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
  for (int i = 0; i < 4; ++i) {
    v[i].Position = {xs[i], ys[i], 0};
    v[i].Normal = {0, 0, -1};
  }
  mesh->AddVertices(v, 0, 4);
  mesh->AddIndices(std::vector<TTriangleIndex>{{0, 1, 2}, {0, 2, 3}}, 0, 2, 0);
  AOwner->AddMesh(mesh);
  return mesh;
}

class PhysicsSystemModelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitializeAssetsManager();
    InitializeNV3Formats();
    InitializeModelComponent();
  }
  static void TearDownTestSuite() {
    FinalizeModelComponent();
    FinalizeNV3Formats();
    FinalizeAssetsManager();
  }

  // "robot": the sub-meshes body (with arm, which has hand) and wheel, in that order; an empty
  // model has none. Written as a document and loaded from it.
  TNorvaleModel* LoadModel(bool AEmpty) {
    rtl::TOwned<TModelDef> def(rtl::Create<TModelDef>());
    def->SetId("robot");
    if (!AEmpty) {
      TMeshDef* body = AddQuad(def.get(), "body", -2, -1);
      TMeshDef* arm = AddQuad(body, "arm", -1, 0);
      AddQuad(arm, "hand", 0, 1);
      AddQuad(def.get(), "wheel", 1, 2);
    }
    const std::string file = Dir.File(AEmpty ? "empty.nv3" : "robot.nv3");
    TNorvaleNV3Exporter().SaveToFile(def.get(), file);
    auto* model = rtl::Create<TNorvaleModel>(Form.Owner.get());
    model->SetSource(file);
    return model;
  }
  // The sub-mesh of that id, depth first.
  static TNorvaleMesh* Find(TNorvaleMesh* AMesh, const std::string& AId) {
    for (TNorvaleMesh* mesh : AMesh->Meshes()) {
      if (mesh->Def() && mesh->Def()->Id() == AId) return mesh;
      if (TNorvaleMesh* found = Find(mesh, AId)) return found;
    }
    return nullptr;
  }

  nvtest::TTempDir Dir;
  TForm Form;
};

TEST_F(PhysicsSystemModelTest, AModelGivesItsSubMeshesTheBodies) {
  struct TCase {
    const char* Name;
    TNorvalePhysicsColliderKind Kind;
    bool SubColliders;
    std::vector<std::string> WithBodies;  // the sub-meshes that carry a body
  };
  const std::vector<TCase> cases = {
      {"mesh, every sub-mesh", ckMesh, true, {"body", "arm", "hand", "wheel"}},
      {"terrain, every sub-mesh", ckTerrain, true, {"body", "arm", "hand", "wheel"}},
      {"mesh, the first sub-mesh", ckMesh, false, {"body"}},
      {"terrain, the first sub-mesh", ckTerrain, false, {"body"}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TNorvaleModel* model = LoadModel(false);
    ASSERT_EQ(model->Meshes().size(), 2u);
    TNorvalePhysicsColliderPrefab* item = Form.Collider(model, k.Kind, eStaticBody);
    item->SetAllowSubColliders(k.SubColliders);
    // Activated twice: the second time rebuilds the same bodies.
    for (int round = 0; round < 2; ++round) {
      Form.System->SetActive(true);
      EXPECT_EQ(Form.System->Engine()->BodyCount(), int(k.WithBodies.size()));
      EXPECT_EQ(BodyOf(model), nullptr);
      for (const char* id : {"body", "arm", "hand", "wheel"}) {
        TNorvaleMesh* mesh = Find(model, id);
        ASSERT_NE(mesh, nullptr) << id;
        const bool expected = std::find(k.WithBodies.begin(), k.WithBodies.end(), id) != k.WithBodies.end();
        TQ3Body* body = BodyOf(mesh);
        EXPECT_EQ(body != nullptr, expected) << id;
        if (!body) continue;
        ASSERT_NE(body->GetFirstCollider(), nullptr) << id;
        EXPECT_EQ(body->GetFirstCollider()->UserData(), static_cast<void*>(static_cast<fmx::TControl3D*>(mesh)));
        EXPECT_NE(dynamic_cast<TQ3MeshCollider*>(body->GetFirstCollider()), nullptr) << id;
        EXPECT_EQ(dynamic_cast<TQ3TerrainCollider*>(body->GetFirstCollider()) != nullptr, k.Kind == ckTerrain) << id;
      }
    }
    Form.System->SetActive(false);
    EXPECT_EQ(Form.System->Engine()->BodyCount(), 0) << "deactivation removes the sub-meshes' bodies";
    EXPECT_EQ(BodyOf(Find(model, "body")), nullptr);
    Form.System->Colliders()->Clear();
    model->Free();
  }
}

TEST_F(PhysicsSystemModelTest, AModelWithoutSubMeshes) {
  TNorvaleModel* model = LoadModel(true);
  ASSERT_TRUE(model->Meshes().empty());
  TNorvalePhysicsColliderPrefab* item = Form.Collider(model, ckMesh, eStaticBody);
  // With sub-colliders there is simply nothing to give a body.
  item->SetAllowSubColliders(true);
  Form.System->SetActive(true);
  EXPECT_EQ(Form.System->Engine()->BodyCount(), 0);
  Form.System->SetActive(false);
  item->SetAllowSubColliders(false);
  for (TNorvalePhysicsColliderKind kind : {ckMesh, ckTerrain}) {
    item->SetKind(kind);
    try {
      Form.System->SetActive(true);
      ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), "failed to add mesh collider - model do not contain meshes");
    }
    EXPECT_EQ(Form.System->Engine()->BodyCount(), 0);
  }
}

}  // namespace
