// Material definitions with their child definitions (shaders, behaviour references,
// extensions, sub-materials), material references, and the shader, behaviour and metadata
// definitions.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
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

// Collects member names in document order, keeping duplicates such as the two "Type" members,
// which a lookup by name cannot tell apart.
std::vector<std::string> MemberNames(const TJSONObject& AObject) {
  std::vector<std::string> names;
  for (const rtl::TJSONPair* pair : AObject) names.push_back(pair->Name());
  return names;
}

// Exact texts of the errors raised when a material that is not layered is given a sub-material or
// asked for one; the tests compare them character for character.
const char* const kAddLayered =
    "cannot add submaterial to none layered material - set \"<TMaterialDef>.Kind\" at first to "
    "\"TMaterialDefKind.Layered\"";
const char* const kGetLayered =
    "cannot get submaterial of none layered material - set \"<TMaterialDef>.Kind\" at first to "
    "\"TMaterialDefKind.Layered\"";

// Every fixture model has the Id "CrateModel" and one material behaviour whose fixed Id the
// behaviour-reference test names in its document.
struct ModelFixture : testing::Test {
  ModelFixture() {
    model->SetId("CrateModel");
    model->AddNewMaterialBehaviour()->SetId("{11111111-2222-3333-4444-555555555555}");
  }
  TOwned<TModelDef> model{rtl::Create<TModelDef>()};
};

// --- Materials -----------------------------------------------------------------------------------

TEST(MaterialDefTest, FreshMaterialWritesThePartsMemberOrder) {
  TMaterialDef material(nullptr, "m");
  auto json = material.ToJSON();
  // For the default kind only the shading values are written; the texturing switches and the child
  // lists are absent, and a second "Type" follows "Id".
  const std::vector<std::string> expected{
      "Type", "Id", "Type", "Model", "Kind", "UseOpacity", "Opacity", "DoubleSided", "Diffuse", "Ambient",
      "Emissive", "Specular", "SpecPow", "Brightness", "ReflectionColor", "ReflectionPower", "UseReflection",
      "RefractionColor", "RefractionPower", "UseRefraction", "Metallic", "Roughness", "AO", "UseClipping",
      "Clipping", "UseAlphaCutoff", "AlphaCutoff", "ParallaxOcclusionMapping", "ParallaxLevels", "NormalIntensity",
      "Tonemapping", "TonemappingExposure"};
  EXPECT_EQ(MemberNames(*json), expected);
  // Colours are written as four components with four decimals, opacity as "1.0", and a material
  // without a model writes an empty "Model".
  EXPECT_EQ(json->GetValue("Diffuse")->Value(), "0.7500 0.7500 0.7500 1.0000");
  EXPECT_EQ(json->GetValue("Model")->Value(), "");
  EXPECT_EQ(json->GetValue("Opacity")->Value(), "1.0");

  // Switching to mkCustom puts the shading model and the texturing switches right after "Kind",
  // and adding a shader makes a "Shaders" list appear at the end.
  material.SetKind(TMaterialDefKind::mkCustom);
  material.AddShader("vs", TContextShaderKindEx::VertexShader, "", TShaderLanguage::GLSL);
  auto custom = material.ToJSON();
  const std::vector<std::string> names = MemberNames(*custom);
  const std::vector<std::string> head(names.begin(), names.begin() + 11);
  EXPECT_EQ(head, (std::vector<std::string>{"Type", "Id", "Type", "Model", "Kind", "ShadingModel", "UseTexturing",
                                            "UseTexture0", "UseLighting", "UseVertexColor", "UseSpecular"}));
  EXPECT_EQ(names.back(), "Shaders");  // only the lists that exist
}

TEST(MaterialDefTest, FreshMaterialRoundTrips) {
  TMaterialDef material(nullptr, "m");
  material.SetTypeName("TNorvaleDefaultMaterial");
  auto json = material.ToJSON();
  // Writing, reading into a blank material and writing again must give the same text, so every
  // member that is written is also read back.
  TMaterialDef back(nullptr, "");
  back.FromJSON(nullptr, json.get());
  EXPECT_EQ(back.ToJSON()->ToString(), json->ToString());
  EXPECT_EQ(back.TypeName(), "TNorvaleDefaultMaterial");
  // ParallaxLevels comes back as the 0 that was written, not the 16 that a missing member gives.
  EXPECT_EQ(back.ParallaxLevels(), 0);
  EXPECT_TRUE(back.UseTexturing());  // neither written nor read for mkDefault
  EXPECT_EQ(back.Diffuse(), (fmx::TAlphaColorF{0.75f, 0.75f, 0.75f, 1}));
  EXPECT_EQ(back.Ambient(), (fmx::TAlphaColorF{0.35f, 0.35f, 0.35f, 1}));
  EXPECT_EQ(back.Specular(), (fmx::TAlphaColorF{0.15f, 0.15f, 0.15f, 1}));
  EXPECT_EQ(back.SpecPow(), 0.5f);
}

TEST(MaterialDefTest, ReadingDefaults) {
  TMaterialDef material(nullptr, "");
  material.SetParallaxLevels(3);
  material.SetNormalIntensity(4);
  material.SetUseTexturing(true);
  // The values set beforehand show what a missing member does: ParallaxLevels and NormalIntensity
  // fall back to 16 and 0 instead of keeping 3 and 4.
  auto plain = ParseObject(R"({"Id":"a","Diffuse":""})");
  material.FromJSON(nullptr, plain.get());
  EXPECT_EQ(material.ParallaxLevels(), 16);
  EXPECT_EQ(material.NormalIntensity(), 0.0f);
  EXPECT_EQ(material.Diffuse(), (fmx::TAlphaColorF{0.75f, 0.75f, 0.75f, 1}));  // an empty text keeps it
  EXPECT_TRUE(material.UseTexturing());

  // A "Kind" of 9 reads as mkCustom, and for that kind the switches absent from the document
  // become false and the shading model Lambert, overriding the earlier true.
  auto custom = ParseObject(R"({"Id":"c","Kind":9})");
  material.FromJSON(nullptr, custom.get());
  EXPECT_EQ(material.Kind(), TMaterialDefKind::mkCustom);
  EXPECT_FALSE(material.UseTexturing());
  EXPECT_FALSE(material.UseTexture0());
  EXPECT_FALSE(material.UseLighting());
  EXPECT_EQ(material.ShadingModel(), TNorvaleShadingModel::smLambert);
}

// A document with "Clipping" and possibly "UseClipping", and the UseClipping value expected after
// reading it.
struct TClippingCase {
  const char* Document;
  bool UseClipping;
};
// Names each case after its document, so a failure points to the right one.
void PrintTo(const TClippingCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Document); }

class ClippingTest : public testing::TestWithParam<TClippingCase> {};

// Without "UseClipping" the switch follows the Clipping alpha: 0.5 turns it on and 0 leaves it
// off. A boolean "UseClipping" wins either way, while the number 1 is not taken as true and gives
// false.
TEST_P(ClippingTest, UseClippingFollowsTheKeyOrTheAlpha) {
  TMaterialDef material(nullptr, "");
  auto doc = ParseObject(GetParam().Document);
  material.FromJSON(nullptr, doc.get());
  EXPECT_EQ(material.UseClipping(), GetParam().UseClipping) << GetParam().Document;
}

INSTANTIATE_TEST_SUITE_P(Documents, ClippingTest,
                         testing::Values(TClippingCase{R"({"Clipping":"0 0 0 0.5"})", true},
                                         TClippingCase{R"({"Clipping":"0 0 0 0"})", false},
                                         TClippingCase{R"({})", false},
                                         TClippingCase{R"({"Clipping":"0 0 0 0.5","UseClipping":false})", false},
                                         TClippingCase{R"({"Clipping":"0 0 0 0","UseClipping":true})", true},
                                         TClippingCase{R"({"Clipping":"0 0 0 0.5","UseClipping":1})", false}));

TEST(MaterialDefTest, SubMaterialsOnlyOnLayeredMaterials) {
  TMaterialDef layered(nullptr, "l");
  layered.SetKind(TMaterialDefKind::mkLayered);
  EXPECT_EQ(layered.GetLayeredMaterialByIndex(0), nullptr);  // no list yet
  layered.AddLayeredMaterial(rtl::Create<TMaterialDef>(nullptr, "sub"));
  // Indexes -1 and 1 lie outside the one-entry list and give null instead of raising.
  EXPECT_EQ(layered.GetLayeredMaterialByIndex(-1), nullptr);
  EXPECT_EQ(layered.GetLayeredMaterialByIndex(1), nullptr);
  EXPECT_NE(layered.GetLayeredMaterialByIndex(0), nullptr);
  // The added sub-material records the layered material as its layer owner.
  EXPECT_EQ(layered.GetLayeredMaterialByIndex(0)->LayerOwner(), &layered);
  layered.ClearLayeredMaterials();
  // Clearing drops the list itself, not just its entries, so Materials() is null again.
  EXPECT_EQ(layered.Materials(), nullptr);

  // Every other kind raises the same text even for index -1, so the kind check comes before the
  // range check.
  for (TMaterialDefKind kind : {TMaterialDefKind::mkDefault, TMaterialDefKind::mkPBR, TMaterialDefKind::mkCustom}) {
    TMaterialDef other(nullptr, "o");
    other.SetKind(kind);
    EXPECT_EQ(MessageOf([&] { other.GetLayeredMaterialByIndex(-1); }), kGetLayered);
    EXPECT_EQ(MessageOf([&] { other.GetLayeredMaterialByIndex(0); }), kGetLayered);
    EXPECT_EQ(MessageOf([&] { other.GetLayeredMaterial("x"); }), kGetLayered);
    // The refused sub-material is never taken over, so TOwned frees it.
    TOwned<TMaterialDef> sub(rtl::Create<TMaterialDef>(nullptr, "s"));
    EXPECT_EQ(MessageOf([&] { other.AddLayeredMaterial(sub.get()); }), kAddLayered);
  }
}

TEST_F(ModelFixture, RefusedSubMaterialIsFreedAndLeavesTheModel) {
  // Kind 0 is not layered, so the "Materials" entry is refused while the document is read.
  auto doc = ParseObject(R"({"Id":"flat","Kind":0,"Materials":[{"Id":"orphan"}]})");
  auto* material = rtl::Create<TMaterialDef>(model.get(), "");
  EXPECT_EQ(MessageOf([&] { material->FromJSON(model.get(), doc.get()); }), kAddLayered);
  // The refused child does not stay in the model's dictionary, while the parent keeps the Id
  // "flat" that was read before the error.
  EXPECT_EQ(model->GetMaterial("orphan"), nullptr);
  EXPECT_EQ(model->GetMaterial("flat"), material);
}

TEST_F(ModelFixture, ChildThatFailsToReadIsFreed) {
  // The texture's asset has no "Type", so reading stops with that error. Since this is the error
  // reported, textures are read before extensions, and the extension entry 5 is never reached.
  auto doc = ParseObject(R"({"Id":"m","Textures":[{"Id":"t","Asset":{"Id":"x"}}],"Extensions":[5]})");
  auto* material = rtl::Create<TMaterialDef>(model.get(), "");
  EXPECT_EQ(MessageOf([&] { material->FromJSON(model.get(), doc.get()); }), "failed to load asset - type not set");
  // The texture that failed to read is not left in the list.
  EXPECT_EQ(material->Textures()->Count(), 0);
  auto ext = ParseObject(R"({"Id":"m","Extensions":[{"Id":"a"},5]})");
  // Here the first extension is read and kept, and then the number 5 raises EInvalidCast, so one
  // extension remains.
  EXPECT_THROW(material->FromJSON(model.get(), ext.get()), rtl::EInvalidCast);
  EXPECT_EQ(material->Extensions()->Count(), 1);
}

TEST_F(ModelFixture, MaterialDictionary) {
  auto* a = rtl::Create<TMaterialDef>(model.get(), "A");
  // Creating with a model and an Id enters the material into the model's dictionary; a second
  // material with the same Id raises at once.
  EXPECT_EQ(model->FindMaterialById("A"), a);
  EXPECT_THROW(rtl::Create<TMaterialDef>(model.get(), "A"), rtl::EListError);
  auto twice = ParseObject(R"({"Id":"A"})");
  auto* b = rtl::Create<TMaterialDef>(model.get(), "");
  // Reading an Id that is already taken raises as well.
  EXPECT_THROW(b->FromJSON(model.get(), twice.get()), rtl::EListError);
  b->Free();  // it never entered the dictionary
  a->FromJSON(model.get(), twice.get());  // reading its own Id again keeps the one entry
  auto renamed = ParseObject(R"({"Id":"A2"})");
  // Reading a new Id moves the entry: "A" is gone and "A2" finds the same material.
  a->FromJSON(model.get(), renamed.get());
  EXPECT_EQ(model->GetMaterial("A"), nullptr);
  EXPECT_EQ(model->GetMaterial("A2"), a);
  a->Free();  // a freed material leaves the dictionary
  EXPECT_EQ(model->Materials().Count(), 0);

  auto* layered = rtl::Create<TMaterialDef>(model.get(), "L");
  layered->SetKind(TMaterialDefKind::mkLayered);
  // The sub-material enters the dictionary when it is created, like any other material.
  layered->AddLayeredMaterial(rtl::Create<TMaterialDef>(model.get(), "L.1"));
  model->RemoveMaterial("L.1");  // a sub-material stays with its parent
  EXPECT_NE(layered->GetLayeredMaterial("L.1"), nullptr);
  layered->AddLayeredMaterial(rtl::Create<TMaterialDef>(model.get(), "L.2"));
  // The two entries are "L" and "L.2"; "L.1" was removed from the dictionary but stays in the
  // layered list.
  EXPECT_EQ(model->Materials().Count(), 2);
  layered->ClearLayeredMaterials();
  // Clearing the sub-materials also takes "L.2" out of the dictionary.
  EXPECT_EQ(model->GetMaterial("L.2"), nullptr);
  layered->AddLayeredMaterial(rtl::Create<TMaterialDef>(model.get(), "L.3"));
  // Freeing the model frees each material once; the sanitizer build checks it.
}

TEST(MaterialDefTest, ChildListOperations) {
  TMaterialDef material(nullptr, "m");
  EXPECT_EQ(material.GetExtension("x"), nullptr);
  // Two extensions may share an Id. GetExtension returns the later one and FindExtensionById the
  // earlier one, and RemoveExtension drops both, leaving only "y".
  TExtensionDef* first = material.AddExtension("x");
  TExtensionDef* second = material.AddExtension("x");
  material.AddExtension("y");
  EXPECT_NE(first, second);
  EXPECT_EQ(material.GetExtension("x"), second);
  EXPECT_EQ(material.Extensions()->FindExtensionById("x"), first);
  material.RemoveExtension("x");
  EXPECT_EQ(material.GetExtension("x"), nullptr);
  EXPECT_EQ(material.Extensions()->Count(), 1);

  TBehaviourDef behaviour;
  // An empty display name or a null behaviour is refused with null, and no reference list is made
  // for it.
  EXPECT_EQ(material.AddMaterialBehaviourRef("", &behaviour), nullptr);
  EXPECT_EQ(material.AddMaterialBehaviourRef("Name", nullptr), nullptr);
  EXPECT_EQ(material.BehaviourRefs(), nullptr);
  // A reference takes the behaviour's Id. With two references to one behaviour, lookups by Id or
  // by pointer give the later one and only the display name tells them apart; removing by the
  // behaviour drops both.
  TBehaviourRefDef* r1 = material.AddMaterialBehaviourRef("One", &behaviour);
  TBehaviourRefDef* r2 = material.AddMaterialBehaviourRef("Two", &behaviour);
  EXPECT_EQ(r1->Id(), behaviour.Id());
  EXPECT_EQ(material.GetMaterialBehaviourRef(behaviour.Id()), r2);
  EXPECT_EQ(material.GetMaterialBehaviourRef(&behaviour), r2);
  EXPECT_EQ(material.GetMaterialBehaviourRefByDisplayName("One"), r1);
  material.RemoveMaterialBehaviourRef(&behaviour);
  EXPECT_EQ(material.BehaviourRefs()->Count(), 0);

  // The source "x\ny" is split into two lines.
  material.AddShader("a", TContextShaderKindEx::VertexShader, "x\ny", TShaderLanguage::GLSL);
  material.AddShader("b", TContextShaderKindEx::PixelShader, "", TShaderLanguage::GLSL);
  material.AddShader("a", TContextShaderKindEx::PixelShader, "", TShaderLanguage::MSL);
  EXPECT_EQ(material.GetShader("a")->SourceCode()->Count(), 2);
  // A lookup by kind finds "b", the first pixel shader added.
  EXPECT_EQ(material.GetShader(TContextShaderKindEx::PixelShader)->Id(), "b");
  material.RemoveShader("a");
  EXPECT_EQ(material.Shaders()->Count(), 1);
  // RemoveShaders drops every shader of the given kind.
  material.RemoveShaders(TContextShaderKindEx::PixelShader);
  EXPECT_EQ(material.Shaders()->Count(), 0);

  // A texture added to a channel points back at its material, and ClearTextures leaves no channel
  // in use.
  TTextureDef* tex = material.AddTexture(TColorChannelDef::Emissive, nullptr, false);
  EXPECT_EQ(material.GetTexture(TColorChannelDef::Emissive), tex);
  EXPECT_EQ(tex->Material(), &material);
  material.ClearTextures();
  EXPECT_FALSE(material.TextureChannelExists(TColorChannelDef::Emissive));
}

TEST_F(ModelFixture, MaterialReferencesResolveLate) {
  auto* material = rtl::Create<TMaterialDef>(model.get(), "Steel");
  TMaterialRefDef ref;
  auto doc = ParseObject(R"({"Type":"Norvale.DefTypes.TMaterialRefDef","Id":"Steel","Reference":"ignored"})");
  ref.FromJSON(model.get(), doc.get());
  // FromJSON alone leaves the reference unresolved, and the "Reference" text is not used to find
  // the material.
  EXPECT_EQ(ref.Reference(), nullptr);
  // The late pass looks the material up by the reference's own Id "Steel" and reports success;
  // writing then puts that Id into "Reference".
  EXPECT_TRUE(ref.LateResolveFromJSON(model.get(), doc.get()));
  EXPECT_EQ(ref.Reference(), material);
  EXPECT_EQ(ref.ToJSON()->ToString(), R"({"Type":"Norvale.DefTypes.TMaterialRefDef","Id":"Steel","Reference":"Steel"})");

  TMaterialRefDef missing;
  missing.SetId("Gold");
  // Late resolution accepts a null document and still reports true when no material has the Id;
  // the unresolved reference writes no "Reference" member.
  EXPECT_TRUE(missing.LateResolveFromJSON(model.get(), nullptr));
  EXPECT_EQ(missing.Reference(), nullptr);
  EXPECT_EQ(missing.ToJSON()->Get("Reference"), nullptr);
}

// --- Shaders, behaviours, extensions, metadata --------------------------------------------------

struct TShaderKindCase {
  // A "Kind" text and the shader kind expected afterwards; every case starts from TessEvalShader.
  const char* Kind;
  TContextShaderKindEx Expected;
};
void PrintTo(const TShaderKindCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Kind); }

class ShaderKindTest : public testing::TestWithParam<TShaderKindCase> {};

TEST_P(ShaderKindTest, KindTextsAnyCaseElseKept) {
  TShaderDef shader;
  shader.SetKind(TContextShaderKindEx::TessEvalShader);
  // Builds {"Kind":"<text>"}. Known names match in any letter case, while an unknown name or an
  // empty text leaves the kind as it was.
  auto doc = ParseObject(std::string(R"({"Kind":")") + GetParam().Kind + "\"}");
  shader.FromJSON(nullptr, doc.get());
  EXPECT_EQ(shader.Kind(), GetParam().Expected) << GetParam().Kind;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShaderKindTest,
                         testing::Values(TShaderKindCase{"pixelshader", TContextShaderKindEx::PixelShader},
                                         TShaderKindCase{"VertexShader", TContextShaderKindEx::VertexShader},
                                         TShaderKindCase{"GEOMETRYshader", TContextShaderKindEx::GeometryShader},
                                         TShaderKindCase{"ComputeShader", TContextShaderKindEx::TessEvalShader},
                                         TShaderKindCase{"", TContextShaderKindEx::TessEvalShader}));

TEST(ShaderDefTest, TextFormAndLanguages) {
  TShaderDef shader;
  shader.SetId("s");
  shader.SourceCode()->Add("A");
  shader.SourceCode()->Add("B");
  shader.SetKind(TContextShaderKindEx::TessCtrlShader);
  auto json = shader.ToJSON();
  // Each source line is followed by a CRLF, "GLSL" is the default language, and the kind set above
  // does not appear in the text.
  EXPECT_EQ(json->ToString(),
            R"({"Type":"Norvale.DefTypes.TShaderDef","Id":"s","Language":"GLSL","SourceCode":"A\r\nB\r\n"})");
  // Language names match in any case, and both CRLF and a bare LF end a line, so "x\r\ny\nz" gives
  // three lines.
  auto doc = ParseObject(R"({"Language":"msl","SourceCode":"x\r\ny\nz"})");
  shader.FromJSON(nullptr, doc.get());
  EXPECT_EQ(shader.Language(), TShaderLanguage::MSL);
  EXPECT_EQ(shader.SourceCode()->Count(), 3);
  // An unknown language keeps the previous one, while a missing "SourceCode" empties the lines.
  auto unknown = ParseObject(R"({"Language":"SPIRV"})");
  shader.FromJSON(nullptr, unknown.get());
  EXPECT_EQ(shader.Language(), TShaderLanguage::MSL);
  EXPECT_EQ(shader.SourceCode()->Count(), 0);
  rtl::TStringList lines;
  lines.Add("one");
  shader.SetSourceCode(&lines);
  lines.Add("two");
  EXPECT_EQ(shader.SourceCode()->Count(), 1);  // a copy
}

TEST_F(ModelFixture, BehavioursAndTheirReferences) {
  TMaterialBehaviourDef behaviour;
  // A new behaviour gets a generated GUID text of 38 characters, braces included, and each new
  // behaviour gets a different one.
  EXPECT_EQ(behaviour.Id().size(), 38u);
  EXPECT_NO_THROW(StringToGUID(behaviour.Id()));
  EXPECT_NE(TMaterialBehaviourDef().Id(), behaviour.Id());
  behaviour.SetPrefabClass("TGlow");
  behaviour.Properties().Add("Strength", TValue::From(0.5));
  auto json = behaviour.ToJSON();
  const std::vector<std::string> names = MemberNames(*json);
  // The first "Type" holds the qualified class name and the second the short one.
  EXPECT_EQ(names, (std::vector<std::string>{"Type", "Id", "Type", "PrefabClass", "Properties"}));
  EXPECT_EQ(json->GetValue("Type")->Value(), "Norvale.DefTypes.TMaterialBehaviourDef");
  EXPECT_EQ(json->Pairs(2)->JsonValue()->Value(), "TMaterialBehaviourDef");
  TMaterialBehaviourDef back;
  // Reading back restores the Id, the prefab class and the properties, with Strength as a floating
  // value.
  back.FromJSON(model.get(), json.get());
  EXPECT_EQ(back.Id(), behaviour.Id());
  EXPECT_EQ(back.PrefabClass(), "TGlow");
  EXPECT_EQ(back.Properties()["Strength"].AsExtended(), 0.5);

  TBehaviourRefDef ref;
  auto doc = ParseObject(R"({"Id":"{11111111-2222-3333-4444-555555555555}","Name":"Glow"})");
  // A behaviour reference is resolved while reading, against the behaviour whose Id the fixture
  // set; "Name" becomes the display name.
  ref.FromJSON(model.get(), doc.get());
  EXPECT_EQ(ref.Reference(), model->Behaviours()[0]);
  EXPECT_EQ(ref.DisplayName(), "Glow");
  EXPECT_EQ(model->GetBehaviour(&ref), model->Behaviours()[0]);

  TBehaviourRefDef dangling;
  auto none = ParseObject(R"({"Id":"nothing","Name":"X"})");
  dangling.FromJSON(model.get(), none.get());
  // For an Id that no behaviour has, the late pass still reports true, the reference stays null
  // and no "Reference" is written.
  EXPECT_TRUE(dangling.LateResolveFromJSON(model.get(), none.get()));
  EXPECT_EQ(dangling.Reference(), nullptr);
  EXPECT_EQ(dangling.ToJSON()->Get("Reference"), nullptr);

  // Removing by a reference removes the model's behaviour it points to, after which its Id can no
  // longer be found.
  model->RemoveBehaviour(&ref);
  EXPECT_EQ(model->Behaviours().Count(), 0);
  EXPECT_EQ(model->IndexOfBehaviourById(ref.Id()), -1);
}

TEST(MetaDefTest, TagsFromJSON) {
  // Every member becomes a tag: whole numbers as Int64, numbers with a fraction or an exponent as
  // Double, strings and booleans as they are, and arrays, objects and null as empty values.
  auto doc = ParseObject(R"({"Type":"Norvale.DefTypes.TModelMetaDef","Id":"meta","Polygons":1200,"Scale":1.5,)"
                   R"("Tiny":1E-5,"Huge":9007199254740993,"List":[1,2],"Obj":{},"Nothing":null,)"
                   R"("Title":"Crate","Mobile":true," \"Quoted\" ":"q","Title":"Later"})");
  TModelMetaDef meta;
  // This tag shows that reading clears the old tags first.
  meta.SetTagAsString("Stale", "x");
  meta.FromJSON(nullptr, doc.get());
  EXPECT_EQ(meta.GetTag("Polygons").TypeName(), "Int64");
  EXPECT_EQ(meta.Polygons(), 1200);
  EXPECT_EQ(meta.GetTag("Scale").TypeName(), "Double");
  EXPECT_EQ(meta.GetTagAsFloat("Scale"), 1.5);
  EXPECT_EQ(meta.GetTag("Tiny").TypeName(), "Double");
  EXPECT_EQ(meta.GetTagAsFloat("Tiny"), 1E-5);
  EXPECT_EQ(meta.GetTagAsInt("Huge"), 9007199254740993LL);  // 64 bits kept
  EXPECT_TRUE(meta.GetTag("List").IsEmpty());
  EXPECT_TRUE(meta.GetTag("Obj").IsEmpty());
  EXPECT_TRUE(meta.GetTag("Nothing").IsEmpty());
  EXPECT_TRUE(meta.GetTag("Stale").IsEmpty());
  // Of the two "Title" members, the later one wins.
  EXPECT_EQ(meta.Title(), "Later");
  EXPECT_TRUE(meta.GetTagAsBool("Mobile"));
  // The key with spaces and quotes around the name is found as "Quoted".
  EXPECT_EQ(meta.GetTagAsString("Quoted"), "q");
  // "Type" and "Id" are read as tags too, and a missing tag reads as an empty text.
  EXPECT_EQ(meta.GetTagAsString("Type"), "Norvale.DefTypes.TModelMetaDef");
  EXPECT_EQ(meta.GetTagAsString("Id"), "meta");
  EXPECT_EQ(meta.GetTagAsString("Missing"), "");
}

TEST(MetaDefTest, TagKindsAndWriting) {
  TModelMetaDef meta;
  meta.SetId("m");
  meta.SetTitle("T");
  // 1 << 33 needs more than 32 bits and is written as the integer 8589934592.
  meta.SetVertices(Int64{1} << 33);
  meta.SetMobileSuitable(true);
  meta.SetTagAsFloat("Scale", 2.0);
  meta.SetTag("Char", TValue::From('c'));
  meta.SetTag("Int", TValue::From(Integer{-4}));
  // The written order is "Type" and "Id", then the tags in the order they were set; the char tag
  // becomes a one-letter string.
  EXPECT_EQ(meta.ToJSON()->ToString(),
            R"({"Type":"Norvale.DefTypes.TModelMetaDef","Id":"m","Title":"T","Vertices":8589934592,)"
            R"("MobileSuitable":true,"Scale":2.0,"Char":"c","Int":-4})");
  // Empty values, enumerations and records are all refused with this one text.
  const char* const message = "TMetaDef.SetTag(): invalid meta tag type - only string, int, float and bool allowed";
  EXPECT_EQ(MessageOf([&] { meta.SetTag("x", TValue()); }), message);
  EXPECT_EQ(MessageOf([&] { meta.SetTag("x", TValue::From(fmx::TTextureFilter::Linear)); }), message);
  EXPECT_EQ(MessageOf([&] { meta.SetTag("x", TValue::From(fmx::TPoint3D{})); }), message);
  TModelMetaDef back;
  // Reading back keeps both the 64-bit integer and the Double kind.
  back.FromJSON(nullptr, meta.ToJSON().get());
  EXPECT_EQ(back.Vertices(), Int64{1} << 33);
  EXPECT_EQ(back.GetTag("Scale").TypeName(), "Double");
  meta.Clear();
  EXPECT_EQ(meta.Tags().Count(), 0);
}

// The reader takes "Type" and "Id" as tags as well; written back they must not grow the
// document on every round trip, and a tag of that name set to a value of its own survives.
TEST(MetaDefTest, TypeAndIdTagsRoundTripUnchanged) {
  struct TCase {
    const char* Label;
    const char* Json;
  };
  // Documents with "Type" and "Id" present, absent, of other JSON kinds, or both missing.
  const TCase cases[] = {
      {"as written", R"({"Type":"Norvale.DefTypes.TModelMetaDef","Id":"m","Title":"T"})"},
      {"no type", R"({"Id":"m","Title":"T"})"},
      {"type not a string", R"({"Type":null,"Id":[],"Title":"T"})"},
      {"neither", R"({"Zz":1})"},
  };
  // Each document is read, written, read and written again. The two texts must match, so the Type
  // and Id tags cannot be added once more on each pass.
  for (const TCase& c : cases) {
    TModelMetaDef first;
    first.FromJSON(nullptr, ParseObject(c.Json).get());
    const std::string written = first.ToJSON()->ToString();
    TModelMetaDef second;
    second.FromJSON(nullptr, ParseObject(written).get());
    EXPECT_EQ(second.ToJSON()->ToString(), written) << c.Label;
  }
  TModelMetaDef own;
  // A "Type" tag with a text of its own is kept through the round trip.
  own.SetTagAsString("Type", "Spaceship");
  TModelMetaDef back;
  back.FromJSON(nullptr, own.ToJSON().get());
  EXPECT_EQ(back.GetTagAsString("Type"), "Spaceship");
  EXPECT_EQ(back.ToJSON()->ToString(), own.ToJSON()->ToString());
}

}  // namespace
