// The material factory: a material definition of each kind becomes a source of the right
// class with the right switches; sources are shared under one model by definition.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Norvale.Material.Blinn.h"
#include "Norvale.Material.BumpMap.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Material.Layered.h"
#include "Norvale.Material.NormalMap.h"
#include "Norvale.Material.PBR.h"
#include "Norvale.Material.Phong.h"
#include "Norvale.Material.VertexColor.h"
#include "Norvale.Material.h"
#include "context/GLEnvironment.h"
#include "fmx/Controls.h"

namespace {

using namespace Norvale;
using K = TMaterialDefKind;

// Each test is skipped without GL by SetUp. Owner is the owner and parent of every source the
// factory builds here, and Model holds the named definitions that references are looked up in.
struct MaterialFactoryTest : ::testing::Test {
  void SetUp() override { NV_REQUIRE_GL(); }
  rtl::TOwned<fmx::TFmxObject> Owner{rtl::Create<fmx::TFmxObject>(nullptr)};
  TModelDef Model;
};

// Each row gives a kind with its expected class and its texturing, lighting and vertex-colour
// switches. Default, color, Lambert and the unknown value 99 all expect the Lambert class. Only
// normal map and PBR turn texturing on, only vertex colour turns vertex colour on, and every row
// keeps lighting on.
TEST_F(MaterialFactoryTest, KindTable) {
  struct TCase {
    K Kind;
    rtl::TClass Class;
    bool Texturing, Lighting, VertexColor;
  };
  const TCase cases[] = {
      {K::mkDefault, TNorvaleLambertMaterialSource::StaticClass(), false, true, false},
      {K::mkColor, TNorvaleLambertMaterialSource::StaticClass(), false, true, false},
      {K::mkLambert, TNorvaleLambertMaterialSource::StaticClass(), false, true, false},
      {K::mkPhong, TNorvalePhongMaterialSource::StaticClass(), false, true, false},
      {K::mkBlinnPhong, TNorvaleBlinnMaterialSource::StaticClass(), false, true, false},
      {K::mkNormalMap, TNorvaleNormalMapMaterialSource::StaticClass(), true, true, false},
      {K::mkBumpMap, TNorvaleBumpMapMaterialSource::StaticClass(), false, true, false},
      {K::mkVertexColor, TNorvaleVertexColorMaterialSource::StaticClass(), false, true, true},
      {K::mkPBR, TNorvalePBRMaterialSource::StaticClass(), true, true, false},
      // An unknown kind is built as the default one.
      {static_cast<K>(99), TNorvaleLambertMaterialSource::StaticClass(), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    // A fresh definition for each case, with no model and an empty name, so no case sees another's
    // settings.
    TMaterialDef def(nullptr, "");
    def.SetKind(c.Kind);
    fmx::TMaterialSource* source = TNorvaleMaterial::CreateMaterial(Owner.get(), &def);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->ClassType(), c.Class);
    // The source is tagged with the definition it came from.
    EXPECT_EQ(source->TagObject(), &def);
    EXPECT_EQ(source->Owner(), Owner.get());
    EXPECT_EQ(source->Parent(), Owner.get());
    // Owner owns the source and is also its parent, and the source is not stored.
    EXPECT_FALSE(source->Stored());
    // Every kind in the table must build a descendant of the default source, so that the switch
    // getters can be read from it.
    auto* s = dynamic_cast<TNorvaleDefaultMaterialSource*>(source);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetUseTexturing(), c.Texturing);
    EXPECT_EQ(s->GetUseLighting(), c.Lighting);
    EXPECT_EQ(s->GetUseVertexColor(), c.VertexColor);
    // Freed on each pass, so the sources do not pile up under Owner.
    source->Free();
  }
}

TEST_F(MaterialFactoryTest, ShininessFromTheSpecularPower) {
  // The expected shininess is not the power itself. The pairs cover a power below 1 (0.25 gives
  // 25), a fractional power above 1 (12.3 gives 13) and one above 100 (180 gives 100).
  const std::pair<float, float> cases[] = {{0.25f, 25}, {12.3f, 13}, {180, 100}};
  for (const auto& [pow, expected] : cases) {
    TMaterialDef def(nullptr, "");
    def.SetKind(K::mkLambert);
    def.SetSpecPow(pow);
    auto* s = dynamic_cast<TNorvaleDefaultMaterialSource*>(TNorvaleMaterial::CreateMaterial(Owner.get(), &def));
    ASSERT_NE(s, nullptr);
    EXPECT_FLOAT_EQ(s->GetShininess(), expected) << pow;
    s->Free();
  }
}

TEST_F(MaterialFactoryTest, LayeredDefinitionsBuildOneSourcePerSubMaterial) {
  TMaterialDef def(nullptr, "");
  def.SetKind(K::mkLayered);
  const K kinds[] = {K::mkLambert, K::mkPhong, K::mkColor};
  for (int i = 0; i < 3; ++i) {
    auto* sub = new TMaterialDef(nullptr, "layer" + std::to_string(i));
    sub->SetKind(kinds[i]);
    def.AddLayeredMaterial(sub);
  }
  auto* layered = dynamic_cast<TNorvaleLayeredMaterialSource*>(TNorvaleMaterial::CreateMaterial(Owner.get(), &def));
  ASSERT_NE(layered, nullptr);
  ASSERT_EQ(layered->Materials()->Count(), 3);
  // Layer 1 came from the Phong sub-definition and keeps its own class.
  EXPECT_TRUE(rtl::Is<TNorvalePhongMaterialSource>(layered->Materials()->Items(1)->Material()));
  // Layers 0 and 2 (Lambert and color) both build the Lambert class, as the kind table shows, yet
  // each sub-material still gets its own source.
  EXPECT_NE(layered->Materials()->Items(0)->Material(), layered->Materials()->Items(2)->Material());
}

TEST_F(MaterialFactoryTest, ResolvedReferencesShareTheirSourceAndIdsBuildNewOnes) {
  auto* material = new TMaterialDef(&Model, "Red");
  material->SetKind(K::mkColor);
  TMaterialRefDef resolved;
  resolved.SetId("Red");
  resolved.SetReference(material);
  fmx::TMaterialSource* first = TNorvaleMaterial::CreateMaterial(Owner.get(), &Model, &resolved);
  ASSERT_NE(first, nullptr);
  // A reference that already points at its definition returns the same source on every call.
  EXPECT_EQ(TNorvaleMaterial::CreateMaterial(Owner.get(), &Model, &resolved), first);
  TMaterialRefDef byId;
  byId.SetId("Red");
  // A reference that carries only an id gets a new source, tagged with the model's definition of
  // that id.
  fmx::TMaterialSource* second = TNorvaleMaterial::CreateMaterial(Owner.get(), &Model, &byId);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->TagObject(), material);
  TMaterialRefDef missing;
  missing.SetId("Blue");
  // An unknown id, a null model or a null reference each give nullptr.
  EXPECT_EQ(TNorvaleMaterial::CreateMaterial(Owner.get(), &Model, &missing), nullptr);
  EXPECT_EQ(TNorvaleMaterial::CreateMaterial(Owner.get(), nullptr, &resolved), nullptr);
  EXPECT_EQ(TNorvaleMaterial::CreateMaterial(Owner.get(), &Model, nullptr), nullptr);
  // Members are destroyed in reverse order, so Model would go before Owner. The reset releases
  // Owner and the sources it holds first.
  Owner.reset();
}

}  // namespace
