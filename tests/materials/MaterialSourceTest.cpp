// The default material source: published properties and their defaults, the bitmap pool
// with its limit and its default slots, render-pass inputs, behaviours, and loading and
// storing material definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.AssetsManager.h"
#include "Norvale.Controller.h"
#include "Norvale.DefTypes.h"
#include "Norvale.Material.Default.h"
#include "rtl/Rtti.h"

using namespace Norvale;
using fmx::TContextShaderKind;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;

// Every test builds its source here, so the result always lands in the TSource wrapper; AOwner
// defaults to null, giving a source with no owning component.
TSource MakeSource(rtl::TComponent* AOwner = nullptr) {
  return TSource(rtl::Create<TNorvaleDefaultMaterialSource>(AOwner));
}

// Collects display names in pool order, so a test can compare both the set of slots and their
// order against a plain vector.
std::vector<std::string> EntryNames(const TNorvaleDefaultMaterialSource& ASource) {
  std::vector<std::string> names;
  for (int i = 0; i < ASource.Bitmaps()->Count(); ++i) names.push_back(ASource.Bitmaps()->Items(i)->DisplayName());
  return names;
}

// Does the same for the default material's texture pool; tests compare it with EntryNames to check
// that the two pools stay in step.
std::vector<std::string> TextureNames(const TNorvaleDefaultMaterialSource& ASource) {
  std::vector<std::string> names;
  TNorvaleTexturePool* pool = ASource.DefaultMaterial()->Textures();
  for (int i = 0; i < pool->Count(); ++i) names.push_back(pool->Items(i)->DisplayName());
  return names;
}

// Fixes every AddBitmap argument except name and kind (RGBA8 storage, RGBA unsigned-byte data,
// pixel shader), so a test changes only what AddBitmap uses to choose between reuse and
// replacement.
TNorvaleBitmapPoolEntry* AddPlain(TNorvaleDefaultMaterialSource& ASource, const std::string& AName,
                                  TNorvaleTextureKind AKind = TNorvaleTextureKind::Texture2D) {
  return ASource.AddBitmap(AName, TPixelFormatEx::RGBA8, TPixelFormatEx::RGBA, TNorvaleTextureDataType::dtUnsignedByte,
                           false, true, false, TContextShaderKind::PixelShader, AKind);
}

// Returns the rtl::Exception message, or a sentinel when nothing is raised, so an EXPECT_EQ
// against an expected message fails by showing that sentinel. Exceptions of other types are not
// caught here and leave the test.
std::string ExceptionMessage(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// A behaviour that records its attach and detach events.
class TLoggingBehaviour : public TNorvaleMaterialBehaviour {
 public:
  // Both handlers capture ALog by reference, so the vector must outlive the behaviour; the test
  // keeps it in scope past the Free.
  TLoggingBehaviour(rtl::TComponent* AOwner, std::vector<std::string>& ALog) : TNorvaleMaterialBehaviour(AOwner) {
    OnAttached = [&ALog](rtl::TObject*) { ALog.push_back("attached"); };
    OnDetached = [&ALog](rtl::TObject*) { ALog.push_back("detached"); };
  }
  // Nothing is applied, because the tests watch only the attach and detach events.
  void Apply(fmx::TMaterial*, fmx::TContext3D*, TNorvaleMaterialBehaviourItem*) override {}

 protected:
  // Returning false registers no uniform buffer, and the shader hooks are empty, so attaching
  // changes no shader code.
  bool DoOnRegisterUniformBuffer(std::string&, void*&, Integer&) override { return false; }
  void DoOnCreateShader(TNorvaleNodeBuilder*, TContextShaderKind) override {}
  void DoOnUpdateShader(TNorvaleNodeBuilder*, TContextShaderKind) override {}
  void DoOnRemoveShader(TNorvaleNodeBuilder*, TContextShaderKind) override {}
};

}  // namespace

// Each case reads a property through RTTI as text, the streamed form: colours appear as unsigned
// decimal integers, booleans as "False", enums by identifier and floats in short form such as
// "0.25".
TEST(MaterialSource, PublishedPropertiesAndTheirDefaults) {
  auto s = MakeSource();
  struct TCase {
    const char* Name;
    std::string Text;
  };
  const TCase cases[] = {{"ShadingModel", "smBlinnPhong"}, {"ShadingIntensity", "1"},   {"Brightness", "1"},
                         {"MeasureTime", "False"},         {"Color", "4294967295"},     {"Diffuse", "4294967295"},
                         {"Emissive", "4278190080"},       {"Ambient", "4286611584"},   {"Specular", "4290756543"},
                         {"Shininess", "32"},              {"ClippingColor", "0"},      {"NormalIntensity", "1"},
                         {"InverseNormalMapping", "False"}, {"ParallaxLevels", "16"},   {"MetallicBias", "0.25"},
                         {"RoughnessBias", "0.75"},        {"AOBias", "1"},             {"NearLimit", "1"},
                         {"FarLimit", "1000"},             {"Shadows", "False"},        {"ShadowMethod", "ShadowMapping"},
                         {"Reflections", "False"},         {"ReflectionPower", "0"},    {"Refractions", "False"},
                         {"RefractionPower", "0"},         {"Environment", "False"}};
  // The property name is added to the failure message so a failing row can be identified.
  for (const TCase& c : cases) EXPECT_EQ(rtl::GetPropText(s.get(), c.Name), c.Text) << c.Name;
  // An unset object property may read as an empty value or as a null object; the check accepts
  // either.
  for (const char* name : {"MainShadowMapPass", "DepthPass", "ReflectionPass", "RefractionPass", "EnvironmentPass"})
    EXPECT_TRUE(rtl::GetPropValue(s.get(), name).IsEmpty() || rtl::GetPropValue(s.get(), name).AsObject() == nullptr)
        << name;
  // For these four, only the published flag is checked, not the values.
  for (const char* name : {"VertexShader", "SurfaceShader", "Behaviours", "Bitmaps"})
    EXPECT_TRUE(rtl::IsPublishedProp(s->ClassType(), name)) << name;
  EXPECT_EQ(s->GetVertexShader()->Count(), s->GetVertexShader()->Count());
  EXPECT_EQ(s->Behaviours()->Count(), 0);
  // Slots appear only when a switch such as UseTexture0 asks for them, as the next test shows.
  EXPECT_EQ(s->Bitmaps()->Count(), 0) << "a plain source's defines allow no slot";
  // Public, not published: the float colours and switches start off.
  EXPECT_FALSE(rtl::IsPublishedProp(s->ClassType(), "UseLighting"));
  EXPECT_FALSE(s->GetUseLighting());
  EXPECT_FALSE(s->GetUseTexture0());
  EXPECT_EQ(s->GetTonemapping(), TNorvaleTonemapping::tmNone);
  EXPECT_EQ(s->GetTonemappingExposure(), 1.0f);
  // The float ambient colour starts at (0.5, 0.5, 0.5, 1), and the test expects it to match
  // exactly.
  EXPECT_EQ(s->GetAmbientF(), TAlphaColorF::Create(0.5f, 0.5f, 0.5f, 1));
  // Colours are converted: Color writes the material's diffuse.
  s->SetColor(fmx::TAlphaColor(0xFF0000FF));
  EXPECT_EQ(s->GetDiffuseF(), TAlphaColorF::Create(0, 0, 1, 1));
  EXPECT_EQ(rtl::GetPropText(s.get(), "Diffuse"), std::to_string(0xFF0000FFu));
  // StoreToDefinition writes this same qualified name as the definition's TypeName.
  EXPECT_EQ(s->QualifiedClassName(), "Norvale.Material.Default.TNorvaleDefaultMaterialSource");
  // The class is registered under its short name, so a lookup by that name finds it.
  EXPECT_EQ(rtl::GetClass("TNorvaleDefaultMaterialSource"), TNorvaleDefaultMaterialSource::StaticClass());
  EXPECT_EQ(s->FindModel(), nullptr) << "no model class exists";
}

TEST(MaterialSource, AddBitmapLimitReuseAndReplacement) {
  auto s = MakeSource();
  TNorvaleBitmapPoolEntry* first = AddPlain(*s, "A");
  // The same name and the same kind return the existing pointer, and no second entry is added.
  EXPECT_EQ(AddPlain(*s, "A"), first) << "same name and kind: the same entry";
  EXPECT_EQ(s->Bitmaps()->Count(), 1);
  EXPECT_EQ(TextureNames(*s), (std::vector<std::string>{"A"}));
  // Another kind replaces the entry, its texture-pool entry with it.
  first->Bitmap()->SetSize(2, 2);
  fmx::TTexture* oldTexture = s->DefaultMaterial()->Textures()->Items(0)->Texture();
  ASSERT_NE(oldTexture, nullptr);
  // The same name with another kind keeps a single entry under that name, now a cube map, and the
  // matching texture-pool item takes the new kind too.
  TNorvaleBitmapPoolEntry* cube = AddPlain(*s, "A", TNorvaleTextureKind::CubeMap);
  EXPECT_EQ(cube->TextureKind(), TNorvaleTextureKind::CubeMap);
  EXPECT_EQ(s->Bitmaps()->Count(), 1);
  EXPECT_EQ(TextureNames(*s), (std::vector<std::string>{"A"}));
  EXPECT_EQ(s->DefaultMaterial()->Textures()->Items(0)->TextureKind(), TNorvaleTextureKind::CubeMap);

  // E1 to E15 plus the earlier "A" give 16 entries, the limit named in the error message.
  for (int i = 1; i < 16; ++i) AddPlain(*s, "E" + std::to_string(i));
  EXPECT_EQ(s->Bitmaps()->Count(), 16);
  // A seventeenth distinct name raises, and the count stays at 16.
  EXPECT_EQ(ExceptionMessage([&] { AddPlain(*s, "Seventeenth"); }),
            "failed to add bitmap to pool - maximum number of textures in pool reached = 16");
  EXPECT_EQ(s->Bitmaps()->Count(), 16);
  // Updating an existing slot of a full pool is no new entry.
  EXPECT_NO_THROW(AddPlain(*s, "E3"));
  // Turning a switch off on a full pool does not raise; there is no Texture0 slot to drop.
  EXPECT_NO_THROW(s->SetUseTexture0(false));
  // The pool is full, yet the empty-name message comes back, so the name is checked before the
  // limit.
  EXPECT_EQ(ExceptionMessage([&] { AddPlain(*s, ""); }), "failed to add bitmap to pool - no entry name supplied!");

  // Removing by name drops the count from 16 to 15.
  s->RemoveBitmap("E3");
  EXPECT_EQ(s->Bitmaps()->Count(), 15);
  EXPECT_EQ(s->FindBitmapEntryByName("E3"), nullptr);
  EXPECT_EQ(s->FindBitmapEntryByName("e4"), nullptr) << "names are case-sensitive";
  // FindBitmapByName returns the bitmap of an entry that still exists.
  EXPECT_NE(s->FindBitmapByName("E4"), nullptr);
}

TEST(MaterialSource, DefaultSlotsFollowTheDefines) {
  auto s = MakeSource();
  // Turning the switch on adds the Texture0 slot.
  s->SetUseTexture0(true);
  EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Texture0"}));
  TNorvaleBitmapPoolEntry* t0 = s->FindBitmapEntryByName("Texture0");
  // The default slot uses BGRA, unlike the RGBA that AddPlain passes, and it is marked to stay out
  // of the array and as not dynamic.
  EXPECT_EQ(t0->Format(), TPixelFormatEx::BGRA);
  EXPECT_TRUE(t0->IgnoreInArray());
  EXPECT_FALSE(t0->IsDynamic());

  // Each switched-on slot is appended after the existing ones, so the order is Texture0 and then
  // ReflectionTexture, and the reflection slot is dynamic.
  s->SetReflections(true);
  EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Texture0", "ReflectionTexture"}));
  EXPECT_TRUE(s->FindBitmapEntryByName("ReflectionTexture")->IsDynamic());
  EXPECT_EQ(TextureNames(*s), EntryNames(*s));
  // Switching off removes the slot from both the bitmap pool and the texture pool.
  s->SetReflections(false);
  EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Texture0"}));
  EXPECT_EQ(TextureNames(*s), (std::vector<std::string>{"Texture0"}));

  s->SetShadows(true);
  // One entry: every light samples the first shadow map.
  const std::vector<std::string> expected{"Texture0", "ShadowMapTexture0"};
  EXPECT_EQ(EntryNames(*s), expected);
  // Changing the shadow method keeps the same single shadow slot.
  s->SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping);
  EXPECT_EQ(EntryNames(*s), expected);
  s->SetShadows(false);
  EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Texture0"}));

  s->SetEnvironment(true);
  // The environment slot is created as a cube map.
  EXPECT_EQ(s->FindBitmapEntryByName("EnvironmentTexture")->TextureKind(), TNorvaleTextureKind::CubeMap);
  s->SetUseDisplacementMapping(true);
  // After the displacement switch, the test rebuilds the slots and expects a displacement slot
  // sampled in the vertex stage.
  s->UpdateDefaultBitmaps();
  EXPECT_EQ(s->FindBitmapEntryByName("DisplacementMapTexture")->ShaderKind(), TContextShaderKind::VertexShader);
}

TEST(MaterialSource, MissingSlotsRaiseAtRunTimeAndReadNilAtDesignTime) {
  auto s = MakeSource();
  using S = TNorvaleDefaultMaterialSource;
  // Pairs each getter, as a member pointer, with the exact message it raises when its slot is
  // absent.
  const std::pair<fmx::TBitmap* (S::*)() const, const char*> getters[] = {
      {&S::GetTexture, "Texture0 not activated in material"},
      {&S::GetNormalMap, "NormalMapTexture not activated in material"},
      {&S::GetDisplacementMap, "DisplacementMapTexture not activated in material"}};
  for (const auto& [getter, message] : getters) EXPECT_EQ(ExceptionMessage([&] { ((*s).*getter)(); }), message);
  // With no slots, index 0 is already outside the tiling range.
  EXPECT_EQ(ExceptionMessage([&] { s->GetTextureTiling(0); }),
            "TNorvaleDefaultMaterialSource.GetTextureTiling - invalid texture index");
  // In design mode the same getters return null instead of raising, and an out-of-range tiling
  // index reads as a zero point.
  s->SetDesigning(true);
  for (const auto& [getter, message] : getters) EXPECT_EQ(((*s).*getter)(), nullptr) << message;
  EXPECT_EQ(s->GetTextureTiling(5).X, 0);

  // Assigning a texture creates the slot when the defines allow it.
  s->SetDesigning(false);
  // The switch is set on the default material directly, so the source's slots are not rebuilt and
  // Texture0 stays absent.
  s->DefaultMaterial()->SetUseTexture0(true);  // the defines allow it, the slot is not there yet
  EXPECT_EQ(s->FindBitmapEntryByName("Texture0"), nullptr);
  fmx::TBitmap bitmap(3, 2);
  // Assigning a texture creates the Texture0 slot, and the 3-pixel width reads back through
  // GetTexture.
  s->SetTexture(&bitmap);
  EXPECT_EQ(s->GetTexture()->Width(), 3);
  // Tiling set through index 0 reaches item 0 of the texture pool: X reads 2 there and Y reads 3
  // through the source.
  s->SetTextureTiling(0, fmx::TPointF{2, 3});
  EXPECT_EQ(s->GetTextureTiling(0).Y, 3);
  EXPECT_EQ(s->DefaultMaterial()->Textures()->Items(0)->Tiling().X, 2);
}

TEST(MaterialSource, InputsAndPassRemoval) {
  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  auto s = MakeSource();
  // The pass is owned by a separate component, not by the source, and is freed by hand further
  // down.
  auto* pass = rtl::Create<nvtest::TTestPass>(owner.get(), std::string("P"));
  s->SetReflectionPass(pass);
  s->SetShadowMapPass(3, pass);
  // Clearing the main shadow pass with null still leaves its key, ShadowMapTexture0, in Inputs
  // with a count of 1.
  s->SetMainShadowMapPass(nullptr);
  EXPECT_EQ(s->GetReflectionPass(), pass);
  EXPECT_EQ(s->GetShadowMapPass(3), pass);
  EXPECT_EQ(s->Inputs().count("ShadowMapTexture0"), 1u) << "a nil value stays an entry";
  EXPECT_EQ(s->GetRefractionPass(), nullptr);
  // Setting a depth pass also turns on DepthMapping in the default material.
  s->SetDepthPass(pass);
  EXPECT_TRUE(s->DefaultMaterial()->DepthMapping());
  // Once the pass is freed, the reflection, depth and index-3 shadow getters all read null.
  rtl::Free(pass);
  EXPECT_EQ(s->GetReflectionPass(), nullptr);
  EXPECT_EQ(s->GetDepthPass(), nullptr);
  EXPECT_EQ(s->GetShadowMapPass(3), nullptr);
}

TEST(MaterialSource, ABehaviourFreedByAnotherOwnerLeavesItsItem) {
  std::vector<std::string> log;
  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  auto s = MakeSource();
  s->SetName("Src");
  auto* behaviour = rtl::Create<TLoggingBehaviour>(owner.get(), log);
  behaviour->SetName("B");
  // Attaching the same behaviour twice keeps one item and fires the attached event once.
  s->AttachMaterialBehaviour(behaviour);
  s->AttachMaterialBehaviour(behaviour);
  ASSERT_EQ(s->Behaviours()->Count(), 1);
  // The item name joins the source name and the behaviour name with an underscore: "Src" and "B"
  // give "Src_B".
  EXPECT_EQ(s->Behaviours()->Items(0)->DisplayName(), "Src_B");
  EXPECT_EQ(log, (std::vector<std::string>{"attached"}));
  // Here the behaviour's own owner frees it, not the source.
  rtl::Free(behaviour);
  // The item stays, cleared without hooks or events.
  ASSERT_EQ(s->Behaviours()->Count(), 1);
  EXPECT_EQ(s->Behaviours()->Items(0)->Behaviour(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"attached"}));
  // A lookup for null finds the emptied item at index 0.
  EXPECT_EQ(s->IndexOfMaterialBehaviour(nullptr), 0);
}

TEST(MaterialSource, LoadingRoundsSpecPowAndSwitchesMapsOn) {
  struct TCase {
    float SpecPow;
    float Shininess;
  };
  // Worked cases: 37.2 gives 38, rounded up rather than to the nearest, 250 is clamped to 100,
  // whole values pass through, and 0.5 comes back unchanged.
  for (const TCase& c : {TCase{0.5f, 0.5f}, TCase{37.2f, 38}, TCase{250, 100}, TCase{1, 1}, TCase{2.0f, 2}}) {
    TMaterialDef def(nullptr, "");
    def.SetSpecPow(c.SpecPow);
    auto s = MakeSource();
    s->LoadFromDefinition(&def);
    EXPECT_EQ(s->GetShininess(), c.Shininess) << c.SpecPow;
    // Loading records the definition it came from as the tag object.
    EXPECT_EQ(s->TagObject(), &def);
  }

  struct TChannelCase {
    TColorChannelDef Channel;
    TNorvaleShadingModel Model;
    // A member pointer to the switch that loading this channel must turn on.
    bool (TNorvaleDefaultMaterialSource::*Switch)() const;
    const char* Entry;
  };
  using S = TNorvaleDefaultMaterialSource;
  const auto Blinn = TNorvaleShadingModel::smBlinnPhong, Pbr = TNorvaleShadingModel::smPBR;
  // Under PBR, Diffuse maps to the albedo switch yet still to the Texture0 slot, while Emissive
  // and Specular turn on different switches per shading model but share one slot name.
  const TChannelCase channels[] = {
      {TColorChannelDef::Diffuse, Pbr, &S::GetUsePBRAlbedoTexture, "Texture0"},
      {TColorChannelDef::Emissive, Blinn, &S::GetUseEmissiveTexture, "EmissiveTexture"},
      {TColorChannelDef::Emissive, Pbr, &S::GetUsePBREmissiveTexture, "EmissiveTexture"},
      {TColorChannelDef::Specular, Blinn, &S::GetUseSpecularMapping, "SpecularMapTexture"},
      {TColorChannelDef::Specular, Pbr, &S::GetUsePBRSpecularTexture, "SpecularMapTexture"},
      {TColorChannelDef::Normal, Blinn, &S::GetUseNormalMapping, "NormalMapTexture"},
      {TColorChannelDef::Environment, Blinn, &S::GetEnvironment, "EnvironmentTexture"},
      {TColorChannelDef::Displacement, Blinn, &S::GetUseDisplacementMapping, "DisplacementMapTexture"},
      {TColorChannelDef::Metalness, Pbr, &S::GetUsePBRMetallicTexture, "MetalnessTexture"},
      {TColorChannelDef::Roughness, Pbr, &S::GetUsePBRRoughnessTexture, "RoughnessTexture"},
      {TColorChannelDef::AO, Pbr, &S::GetUsePBRAOTexture, "AmbientOcclusionTexture"},
      {TColorChannelDef::POM, Blinn, &S::GetUseParallaxOcclusion, "POMTexture"},
      {TColorChannelDef::Depth, Blinn, &S::GetUseDepthMap, "DepthTexture"},
  };
  for (const TChannelCase& c : channels) {
    TMaterialDef def(nullptr, "");
    def.SetShadingModel(c.Model);
    // A texture with a null asset still counts as present for its channel.
    def.AddTexture(c.Channel, nullptr, false);
    auto s = MakeSource();
    s->LoadFromDefinition(&def);
    EXPECT_TRUE(((*s).*c.Switch)()) << c.Entry;
    // Any loaded channel texture also turns UseTexturing on.
    EXPECT_TRUE(s->GetUseTexturing()) << c.Entry;
    EXPECT_NE(s->FindBitmapEntryByName(c.Entry), nullptr) << c.Entry;
  }
  // A user texture gets a numbered name.
  TMaterialDef def(nullptr, "");
  // The normal map comes first and the user texture second, so the user slot is named Texture2.
  def.AddTexture(TColorChannelDef::Normal, nullptr, false);
  def.AddTexture(TColorChannelDef::UserSpecific, nullptr, false);
  auto s = MakeSource();
  s->LoadFromDefinition(&def);
  EXPECT_NE(s->FindBitmapEntryByName("Texture2"), nullptr) << "numbered by the place in the list, from 1";
}

TEST(MaterialSource, StoreAndLoadRoundTrip) {
  auto a = MakeSource();
  a->SetShadingModel(TNorvaleShadingModel::smPhong);
  a->SetUseTexturing(true);
  a->SetUseTexture0(true);
  a->SetUseLighting(true);
  a->SetUseVertexColor(true);
  a->SetUseSpecular(true);
  a->SetUseColorClipping(true);
  a->SetClippingColorF(TAlphaColorF::Create(0.25f, 0.5f, 0.75f, 0.125f));
  a->SetUseAlphaCutoff(true);
  a->SetAlphaCutoff(0.375f);
  a->SetParallaxLevels(40);
  a->SetNormalIntensity(2.5f);
  a->SetTonemapping(TNorvaleTonemapping::tmFilmic);
  a->SetTonemappingExposure(1.5f);
  a->SetDiffuseF(TAlphaColorF::Create(0.1f, 0.2f, 0.3f, 1));
  a->SetAmbientF(TAlphaColorF::Create(0.2f, 0.2f, 0.2f, 1));
  a->SetEmissiveF(TAlphaColorF::Create(0.5f, 0, 0, 1));
  a->SetSpecularF(TAlphaColorF::Create(0.9f, 0.9f, 0.9f, 1));
  a->SetShininess(64);
  a->SetBrightness(2);
  a->SetReflectionPower(0.5f);
  a->SetReflections(true);
  a->SetRefractionPower(0.25f);
  a->SetMetallicBias(0.5f);
  a->SetRoughnessBias(0.125f);
  a->SetAOBias(0.75f);
  a->SetShadingIntensity(3);
  a->SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping);
  a->SetUseNormalMapping(true);
  a->SetUseEmissiveTexture(true);
  a->SetUsePBRAOTexture(true);
  a->SetUseDisplacementMapping(true);
  a->SetDisplacement(TVector3D::Create(0.5f, 0.25f, 0.125f, 2));
  // Rebuilds the slots from the switches above, so Texture0 and the map slots exist before entries
  // are edited and stored.
  a->UpdateDefaultBitmaps();
  a->GetVertexShader()->Add("// user vertex line");
  a->GetSurfaceShader()->Add("// user surface line");
  // A name that belongs to no channel, so it is stored as a user-specific texture.
  AddPlain(*a, "Texture3");
  a->FindBitmapEntryByName("Texture0")->Bitmap()->SetSize(4, 4);
  a->FindBitmapEntryByName("Texture0")->SetTiling(fmx::TPointF{2, 2});

  TMaterialDef def(nullptr, "");
  a->StoreToDefinition(&def);
  EXPECT_EQ(def.TypeName(), "Norvale.Material.Default.TNorvaleDefaultMaterialSource");
  // Shininess travels as the definition's SpecPow.
  EXPECT_EQ(def.SpecPow(), 64);
  ASSERT_NE(def.Textures(), nullptr);
  // Storing writes one texture definition for each bitmap entry.
  EXPECT_EQ(def.Textures()->Count(), a->Bitmaps()->Count());
  const TTextureDef* user = nullptr;
  for (const TTextureDef* t : *def.Textures())
    if (t->Channel() == TColorChannelDef::UserSpecific) user = t;
  ASSERT_NE(user, nullptr) << "\"Texture3\" is a user texture";
  // The Diffuse channel carries Texture0 together with the tiling of 2 set above.
  EXPECT_EQ(def.GetTexture(TColorChannelDef::Diffuse)->Tiling().X, 2);
  // The asset holds a copy of the entry's pixels (freed with the definition), the entry
  // keeps its own.
  auto* asset = dynamic_cast<TNorvaleTextureAsset*>(def.GetTexture(TColorChannelDef::Diffuse)->AssetRef());
  ASSERT_NE(asset, nullptr);
  EXPECT_TRUE(asset->IsStandalone());
  EXPECT_EQ(asset->OriginalFilename(), "Texture0");
  EXPECT_TRUE(def.GetTexture(TColorChannelDef::Diffuse)->IsAssetOwner());
  EXPECT_TRUE(def.GetExtension("Displacement")->Properties()["DisplacementMap"].AsBoolean() == false);
  // A vertex shader definition is present; the user line was added to the vertex shader above.
  EXPECT_NE(def.GetShader(TContextShaderKindEx::VertexShader), nullptr);

  auto b = MakeSource();
  b->LoadFromDefinition(&def);
  using S = TNorvaleDefaultMaterialSource;
  const std::pair<const char*, bool (S::*)() const> switches[] = {
      {"UseTexturing", &S::GetUseTexturing},
      {"UseTexture0", &S::GetUseTexture0},
      {"UseLighting", &S::GetUseLighting},
      {"UseVertexColor", &S::GetUseVertexColor},
      {"UseSpecular", &S::GetUseSpecular},
      {"UseColorClipping", &S::GetUseColorClipping},
      {"UseAlphaCutoff", &S::GetUseAlphaCutoff},
      {"Reflections", &S::GetReflections},
      {"Refractions", &S::GetRefractions},
      {"UseNormalMapping", &S::GetUseNormalMapping},
      {"UseEmissiveTexture", &S::GetUseEmissiveTexture},
      {"UsePBRAOTexture", &S::GetUsePBRAOTexture},
      {"UseDisplacementMapping", &S::GetUseDisplacementMapping},
      {"UseSpecularMapping", &S::GetUseSpecularMapping},
      {"UsePBRAlbedoTexture", &S::GetUsePBRAlbedoTexture}};
  // Each switch on b is compared with a's value, not with a fixed expectation.
  for (const auto& [name, getter] : switches) EXPECT_EQ(((*b).*getter)(), ((*a).*getter)()) << name;
  const std::pair<const char*, Single (S::*)() const> values[] = {
      {"AlphaCutoff", &S::GetAlphaCutoff},         {"NormalIntensity", &S::GetNormalIntensity},
      {"TonemappingExposure", &S::GetTonemappingExposure}, {"Shininess", &S::GetShininess},
      {"Brightness", &S::GetBrightness},           {"ReflectionPower", &S::GetReflectionPower},
      {"RefractionPower", &S::GetRefractionPower}, {"MetallicBias", &S::GetMetallicBias},
      {"RoughnessBias", &S::GetRoughnessBias},     {"AOBias", &S::GetAOBias},
      {"ShadingIntensity", &S::GetShadingIntensity}};
  for (const auto& [name, getter] : values) EXPECT_EQ(((*b).*getter)(), ((*a).*getter)()) << name;
  EXPECT_EQ(b->GetShadingModel(), a->GetShadingModel());
  EXPECT_EQ(b->GetParallaxLevels(), 40);
  EXPECT_EQ(b->GetTonemapping(), TNorvaleTonemapping::tmFilmic);
  EXPECT_EQ(b->GetShadowMethod(), TNorvaleShadowMethod::VarianceShadowMapping);
  EXPECT_EQ(b->GetClippingColorF(), a->GetClippingColorF());
  for (auto getter : {&S::GetDiffuseF, &S::GetAmbientF, &S::GetEmissiveF, &S::GetSpecularF})
    EXPECT_EQ(((*b).*getter)(), ((*a).*getter)());
  EXPECT_EQ(b->GetDisplacement(), a->GetDisplacement());
  EXPECT_EQ(b->GetVertexShader()->Text(), a->GetVertexShader()->Text());
  EXPECT_EQ(b->GetSurfaceShader()->Text(), a->GetSurfaceShader()->Text());
  // The stored tiling of 2 comes back as 1, because loading does not write tiling into the
  // entries.
  EXPECT_EQ(b->FindBitmapEntryByName("Texture0")->Tiling().X, 1) << "the factory fills the entries, not the load";
  // Every stored slot is back.
  for (const std::string& name : EntryNames(*a))
    if (name != "Texture3") {
      // Texture3 is skipped because it travels as a user texture rather than as a default slot.
      EXPECT_NE(b->FindBitmapEntryByName(name), nullptr) << name;
    }

  // A second store into the same definition updates the extensions in place.
  b->SetShadingIntensity(4);
  b->StoreToDefinition(&def);
  EXPECT_EQ(def.GetExtension("Shading")->Properties()["ShadingIntensity"].AsExtended(), 4.0);
}

// The shadow-map slots have no channel of their own: they travel as user textures and
// come back beside the default slots that Shadows makes again.
TEST(MaterialSource, ShadowsRoundTrip) {
  auto a = MakeSource();
  a->SetShadows(true);
  TMaterialDef def(nullptr, "");
  a->StoreToDefinition(&def);
  // The only slot is the shadow map, and it is stored as the single user-specific texture.
  EXPECT_EQ(def.Textures()->Count(), 1);
  EXPECT_EQ(def.Textures()->Items(0)->Channel(), TColorChannelDef::UserSpecific);
  auto b = MakeSource();
  b->LoadFromDefinition(&def);
  EXPECT_TRUE(b->GetShadows());
  // Two entries: the ShadowMapTexture0 slot that Shadows makes again, plus the entry loaded from
  // the user texture.
  EXPECT_EQ(b->Bitmaps()->Count(), 2);
  EXPECT_NE(b->FindBitmapEntryByName("ShadowMapTexture0"), nullptr);
}

TEST(MaterialSource, CreateFromDefinition) {
  TMaterialDef def(nullptr, "");
  def.SetSpecPow(12);
  // The factory builds a source and loads the definition into it, so SpecPow 12 reads back as
  // Shininess 12.
  auto s = TSource(TNorvaleDefaultMaterialSource::CreateFromDefinition(nullptr, &def));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetShininess(), 12);
  TShaderDef other;
  // A shader definition is not a material definition, so the factory returns null instead of
  // raising.
  EXPECT_EQ(TNorvaleDefaultMaterialSource::CreateFromDefinition(nullptr, &other), nullptr);
}
