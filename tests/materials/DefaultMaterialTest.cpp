// The default material: construction, the value and define properties (the exact define
// sets), source building with the texture variables of its pool (plain and as a sampler
// array), shader names, timing, and on the GL context the registered pair compiled, linked
// and selected through the render context, its "ShaderData" block as the driver lays it
// out, the program list across rebuilds and the churn of many materials.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "common/TestSupport.h"
#include "Norvale.Context.Shader.h"
#include "context/GLEnvironment.h"
#include "rtl/Clock.h"

using namespace Norvale;
using fmx::TContextShaderKind;

namespace {

using TMaterialPtr = rtl::TOwned<TNorvaleDefaultMaterial>;

TMaterialPtr MakeMaterial() {
  // The null source is cast to the source pointer type so the call names that type exactly; the
  // Construction test then expects Source() to be null.
  return TMaterialPtr(rtl::Create<TNorvaleDefaultMaterial>(static_cast<TNorvaleDefaultMaterialSource*>(nullptr)));
}

// Keeps only the define names and drops their values; the ordered set makes the comparisons in
// DefineTable ignore order and duplicates.
std::set<std::string> DefinesOf(const TNorvaleNodeBuilder& ABuilder) {
  std::set<std::string> names;
  for (const auto& pair : ABuilder.Defines()) names.insert(pair.first);
  return names;
}

// Copies the Code bytes into a string so they can be compared with the builder's ToString() and
// searched for declarations.
std::string Text(const fmx::TContextShaderSource& ASource) { return std::string(ASource.Code.begin(), ASource.Code.end()); }

// The ids of the sampler declarations in a builder's texture uniforms.
std::vector<std::string> TextureNodes(const TNorvaleNodeBuilder& ABuilder) {
  std::vector<std::string> ids;
  // Ids come out in the order of the builder's node list, so the tests that compare these vectors
  // also check the order of the sampler declarations.
  for (const TNorvaleNodeEntity* node : ABuilder.Globals()->Uniforms()->Textures()->Nodes()) ids.push_back(node->Id());
  return ids;
}

// A comparable projection of a shader variable: name, index and stage kind. The defaulted == lets
// EXPECT_EQ compare whole vectors, and the operator<< below lets gtest print a mismatch.
struct TVariable {
  std::string Name;
  Integer Index;
  int ShaderKind;
  bool operator==(const TVariable&) const = default;
};
std::ostream& operator<<(std::ostream& AOut, const TVariable& AVariable) {
  return AOut << AVariable.Name << "@" << AVariable.Index << "/" << AVariable.ShaderKind;
}
// Every variable is expected to be a texture of Size 0. These are non-fatal checks, so a wrong
// entry is still copied and the vector comparison at the caller still runs. The triples are
// returned in source order.
std::vector<TVariable> Variables(const fmx::TContextShaderSource& ASource) {
  std::vector<TVariable> result;
  for (const auto& v : ASource.Variables) {
    EXPECT_EQ(v.Kind, fmx::TContextShaderVariableKind::Texture) << v.Name;
    EXPECT_EQ(v.Size, 0) << v.Name;
    result.push_back({v.Name, v.Index, v.ShaderKind});
  }
  return result;
}

}  // namespace

TEST(DefaultMaterial, Construction) {
  auto m = MakeMaterial();
  EXPECT_EQ(m->Source(), nullptr);
  // Ref, Behaviours and the vertex builder each point back at the material that owns them.
  ASSERT_NE(m->Ref(), nullptr);
  EXPECT_EQ(m->Ref()->Material(), m.get());
  ASSERT_NE(m->Textures(), nullptr);
  EXPECT_EQ(m->Textures()->Count(), 0);
  ASSERT_NE(m->Behaviours(), nullptr);
  EXPECT_EQ(m->Behaviours()->Material(), m.get());
  ASSERT_NE(m->VertexShaderNode(), nullptr);
  ASSERT_NE(m->FragmentShaderNode(), nullptr);
  EXPECT_EQ(m->VertexShaderNode()->Material(), m.get());
  // A new material starts out needing a shader update, which is why no shader exists yet on the
  // next line.
  EXPECT_TRUE(m->NeedsShaderUpdate());
  EXPECT_EQ(m->VertexShader(), nullptr) << "nothing is registered before the first apply";
  EXPECT_EQ(m->ShadingModel(), TNorvaleShadingModel::smBlinnPhong);
  // Both builders start with CLIPPINGPLANE and BLINNPHONG, which matches the smBlinnPhong default
  // checked just above. PHONG is absent because only one shading-model define is set at a time.
  for (const TNorvaleNodeBuilder* builder :
       {static_cast<const TNorvaleNodeBuilder*>(m->VertexShaderNode()), static_cast<const TNorvaleNodeBuilder*>(m->FragmentShaderNode())}) {
    EXPECT_TRUE(builder->Defined("CLIPPINGPLANE"));
    EXPECT_TRUE(builder->Defined("BLINNPHONG"));
    EXPECT_FALSE(builder->Defined("PHONG"));
  }
  EXPECT_EQ(m->NormalIntensity(), 1.0f);
  EXPECT_FALSE(m->InverseNormalMapping());
  // The shader data record starts with the same values the getters report, for example
  // NormalIntensity 1 in both places.
  const TNorvaleShaderData& data = m->ShaderData();
  EXPECT_EQ(data.PassData.NormalIntensity, 1.0f);
  EXPECT_EQ(data.PassData.ParallaxLevels, 16);
  EXPECT_EQ(data.PassData.PBRMetallic, 0.25f);
  EXPECT_EQ(data.PassData.PBRRoughness, 0.75f);
  EXPECT_EQ(data.PassData.PBRAO, 1.0f);
  EXPECT_EQ(data.Material.PoolTextures, 0);
  EXPECT_EQ(m->NearLimit(), 1.0f);
  EXPECT_EQ(m->FarLimit(), 1000.0f);
  // The sources hold the builders' text as it is now.
  EXPECT_EQ(m->VertexShaderSource().Arch, fmx::TContextShaderArch::GLSL);
  EXPECT_EQ(Text(m->VertexShaderSource()), m->VertexShaderNode()->ToString());
  EXPECT_EQ(Text(m->FragmentShaderSource()), m->FragmentShaderNode()->ToString());
  EXPECT_TRUE(m->VertexShaderSource().Variables.empty());
}

// Every define property, for each value, gives exactly the defines of the table.
TEST(DefaultMaterial, DefineTable) {
  using M = TNorvaleDefaultMaterial;
  using TM = TNorvaleTonemapping;
  // Each case lists only its difference from a freshly made material's defines. The loop at the
  // end builds the full expected sets as base minus Removed, plus Both, plus Fragment on the
  // fragment side alone.
  struct TCase {
    std::string Name;
    std::function<void(M&)> Change;
    std::vector<std::string> Both;      // added to both builders
    std::vector<std::string> Fragment;  // added to the fragment builder alone
    std::vector<std::string> Removed;   // removed from both
    // Left null when the defines alone say enough; the loop skips a null Holds.
    std::function<bool(const M&)> Holds = nullptr;  // a getter that must answer True afterwards
  };
  // Several "off" cases still expect USE_TEXTURE, so switching a texture feature off is expected
  // to leave the texturing define in place. The case "UseTexturing off drops texture 0" is
  // expected to leave it out.
  const std::vector<std::string> texturing = {"USE_TEXTURE"};
  // Each "off" case switches the property on first and then off, so the removal path runs from a
  // set state rather than from the default.
  std::vector<TCase> cases = {
      {"UseLighting on", [](M& m) { m.SetUseLighting(true); }, {"LIGHTING"}, {}, {}, [](const M& m) { return m.UseLighting(); }},
      {"UseLighting off", [](M& m) { m.SetUseLighting(true); m.SetUseLighting(false); }, {}, {}, {},
       [](const M& m) { return !m.UseLighting(); }},
      {"UseSpecular on", [](M& m) { m.SetUseSpecular(true); }, {"USE_SPECULAR"}, {}, {}, [](const M& m) { return m.UseSpecular(); }},
      {"UseSpecular off", [](M& m) { m.SetUseSpecular(true); m.SetUseSpecular(false); }, {}, {}, {}},
      {"UseTexturing on", [](M& m) { m.SetUseTexturing(true); }, texturing, {}, {}, [](const M& m) { return m.UseTexturing(); }},
      {"UseTexturing off drops texture 0", [](M& m) { m.SetUseTexture0(true); m.SetUseTexturing(false); }, {}, {}, {},
       [](const M& m) { return !m.UseTexture0() && !m.UseTexturing(); }},
      {"UseTexture0 on", [](M& m) { m.SetUseTexture0(true); }, texturing, {"USE_TEXTURE0"}, {},
       [](const M& m) { return m.UseTexture0(); }},
      {"UseTexture0 off", [](M& m) { m.SetUseTexture0(true); m.SetUseTexture0(false); }, texturing, {}, {},
       [](const M& m) { return !m.UseTexture0() && m.UseTexturing(); }},
      {"UseDisplacementMapping on", [](M& m) { m.SetUseDisplacementMapping(true); }, {"USE_TEXTURE", "DISPLACEMENT"}, {}, {},
       [](const M& m) { return m.UseDisplacementMapping(); }},
      {"UseDisplacementMapping off", [](M& m) { m.SetUseDisplacementMapping(true); m.SetUseDisplacementMapping(false); },
       texturing, {}, {}},
      {"UseNormalMapping on", [](M& m) { m.SetUseNormalMapping(true); }, {"USE_TEXTURE", "NORMALMAP", "BUMP"}, {}, {},
       [](const M& m) { return m.UseNormalMapping(); }},
      {"UseNormalMapping off", [](M& m) { m.SetUseNormalMapping(true); m.SetUseNormalMapping(false); }, texturing, {}, {}},
      {"UseSpecularMapping on", [](M& m) { m.SetUseSpecularMapping(true); }, {"USE_TEXTURE", "SPECULARMAP"}, {}, {},
       [](const M& m) { return m.UseSpecularMapping(); }},
      {"UseEmissiveTexture on", [](M& m) { m.SetUseEmissiveTexture(true); }, {"USE_TEXTURE", "EMISSIVEMAP"}, {}, {},
       [](const M& m) { return m.UseEmissiveTexture(); }},
      {"UseDepthMap on", [](M& m) { m.SetUseDepthMap(true); }, {"USE_TEXTURE", "DEPTH"}, {}, {},
       [](const M& m) { return m.UseDepthMap(); }},
      {"UseParallaxOcclusion on", [](M& m) { m.SetUseParallaxOcclusion(true); }, {"POM"}, {}, {},
       [](const M& m) { return m.UseParallaxOcclusion(); }},
      {"UseParallaxOcclusion off", [](M& m) { m.SetUseParallaxOcclusion(true); m.SetUseParallaxOcclusion(false); }, {}, {}, {}},
      {"UsePBRAlbedoTexture on", [](M& m) { m.SetUsePBRAlbedoTexture(true); }, {}, {"PBR_TEX_ALBEDO"}, {},
       [](const M& m) { return m.UsePBRAlbedoTexture(); }},
      {"UsePBRMetallicTexture on", [](M& m) { m.SetUsePBRMetallicTexture(true); }, {}, {"PBR_TEX_METALLIC"}, {},
       [](const M& m) { return m.UsePBRMetallicTexture(); }},
      {"UsePBRRoughnessTexture on", [](M& m) { m.SetUsePBRRoughnessTexture(true); }, {}, {"PBR_TEX_ROUGHNESS"}, {},
       [](const M& m) { return m.UsePBRRoughnessTexture(); }},
      {"UsePBRAOTexture on", [](M& m) { m.SetUsePBRAOTexture(true); }, {}, {"PBR_TEX_AO"}, {},
       [](const M& m) { return m.UsePBRAOTexture(); }},
      {"UsePBREmissiveTexture on", [](M& m) { m.SetUsePBREmissiveTexture(true); }, {}, {"PBR_TEX_EMISSIVE"}, {},
       [](const M& m) { return m.UsePBREmissiveTexture(); }},
      {"UsePBRSpecularTexture on", [](M& m) { m.SetUsePBRSpecularTexture(true); }, {}, {"SpecularMapTexture"}, {},
       [](const M& m) { return m.UsePBRSpecularTexture(); }},
      {"UsePBRSpecularTexture off", [](M& m) { m.SetUsePBRSpecularTexture(true); m.SetUsePBRSpecularTexture(false); }, {}, {}, {}},
      {"UseVertexColor on", [](M& m) { m.SetUseVertexColor(true); }, {"USE_VERTEXCOLOR"}, {}, {},
       [](const M& m) { return m.UseVertexColor(); }},
      {"UseColorClipping on", [](M& m) { m.SetUseColorClipping(true); }, {}, {"USE_COLORCLIP"}, {},
       [](const M& m) { return m.UseColorClipping(); }},
      {"UseAlphaCutoff on", [](M& m) { m.SetUseAlphaCutoff(true); }, {}, {"USE_ALPHACUTOFF"}, {},
       [](const M& m) { return m.UseAlphaCutoff() && m.ShaderData().Material.AlphaCutoff.X == 1.0f; }},
      {"UseAlphaCutoff off", [](M& m) { m.SetUseAlphaCutoff(true); m.SetUseAlphaCutoff(false); }, {}, {}, {},
       [](const M& m) { return !m.UseAlphaCutoff() && m.ShaderData().Material.AlphaCutoff.X == 0.0f; }},
      {"ShadingModel Lambert", [](M& m) { m.SetShadingModel(TNorvaleShadingModel::smLambert); }, {}, {}, {"BLINNPHONG"}},
      {"ShadingModel Phong", [](M& m) { m.SetShadingModel(TNorvaleShadingModel::smPhong); }, {"PHONG"}, {}, {"BLINNPHONG"}},
      {"ShadingModel PBR", [](M& m) { m.SetShadingModel(TNorvaleShadingModel::smPBR); }, {"PBR"}, {}, {"BLINNPHONG"}},
      {"ShadingModel Blinn-Phong", [](M& m) {
         // Going to PBR and back must give exactly the base defines: PBR is gone and BLINNPHONG is
         // there again.
         m.SetShadingModel(TNorvaleShadingModel::smPBR);
         m.SetShadingModel(TNorvaleShadingModel::smBlinnPhong);
       }, {}, {}, {}},
      {"Shadows on", [](M& m) { m.SetShadows(true); }, {"USE_TEXTURE", "SHADOW", "SHADOWMAPPING"}, {}, {},
       [](const M& m) { return m.Shadows() && m.UseTexturing(); }},
      {"Shadows on, variance", [](M& m) {
         // Choosing variance before turning shadows on must give VARIANCESHADOWMAPPING, so the
         // method is remembered while shadows are off.
         m.SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping);
         m.SetShadows(true);
       }, {"USE_TEXTURE", "SHADOW", "VARIANCESHADOWMAPPING"}, {}, {}},
      {"ShadowMethod while shadows are on", [](M& m) {
         // With shadows on, each method change swaps the define; the last call wins and leaves
         // SHADOWMAPPING with no VARIANCESHADOWMAPPING.
         m.SetShadows(true);
         m.SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping);
         m.SetShadowMethod(TNorvaleShadowMethod::ShadowMapping);
       }, {"USE_TEXTURE", "SHADOW", "SHADOWMAPPING"}, {}, {}},
      {"ShadowMethod while shadows are off", [](M& m) { m.SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping); },
       {}, {}, {}},
      {"Shadows off", [](M& m) { m.SetShadows(true); m.SetShadows(false); }, texturing, {}, {},
       [](const M& m) { return !m.Shadows(); }},
      {"DepthMapping on", [](M& m) { m.SetDepthMapping(true); }, {"USE_TEXTURE", "DEPTH"}, {}, {},
       [](const M& m) { return m.DepthMapping(); }},
      {"DepthMapping off", [](M& m) { m.SetDepthMapping(true); m.SetDepthMapping(false); }, texturing, {}, {}},
      {"Reflections on", [](M& m) { m.SetReflections(true); }, {"USE_TEXTURE", "REFLECTION"}, {}, {},
       [](const M& m) { return m.Reflections(); }},
      {"Reflections off", [](M& m) { m.SetReflections(true); m.SetReflections(false); }, texturing, {}, {}},
      {"Refractions on", [](M& m) { m.SetRefractions(true); }, {"USE_TEXTURE", "REFRACTION"}, {}, {},
       [](const M& m) { return m.Refractions(); }},
      {"Reflections and refractions", [](M& m) { m.SetReflections(true); m.SetRefractions(true); },
       {"USE_TEXTURE", "REFLECTION", "REFRACTION"}, {}, {}, [](const M& m) { return m.Reflections() && m.Refractions(); }},
      {"Environment on", [](M& m) { m.SetEnvironment(true); }, {"USE_TEXTURE", "ENVIRONMENT"}, {}, {},
       [](const M& m) { return m.Environment(); }},
      {"Environment off", [](M& m) { m.SetEnvironment(true); m.SetEnvironment(false); }, texturing, {}, {}},
      // The environment excludes reflections and refractions, and either excludes it.
      {"Environment after reflections and refractions", [](M& m) {
         m.SetReflections(true);
         m.SetRefractions(true);
         m.SetEnvironment(true);
       }, {"USE_TEXTURE", "ENVIRONMENT"}, {}, {},
       [](const M& m) { return m.Environment() && !m.Reflections() && !m.Refractions(); }},
      {"Reflections after the environment", [](M& m) {
         // The exclusion works both ways: turning reflections on clears the environment, as the
         // Holds check confirms.
         m.SetEnvironment(true);
         m.SetReflections(true);
       }, {"USE_TEXTURE", "REFLECTION"}, {}, {}, [](const M& m) { return !m.Environment() && m.Reflections(); }},
      {"Refractions after the environment", [](M& m) {
         m.SetEnvironment(true);
         m.SetRefractions(true);
       }, {"USE_TEXTURE", "REFRACTION"}, {}, {}, [](const M& m) { return !m.Environment() && m.Refractions(); }},
      {"Tonemapping none", [](M& m) { m.SetTonemapping(TM::tmNone); }, {}, {}, {}},
      {"Tonemapping replaced", [](M& m) {
         // Replacing one tone map with another must leave only the new define, with no
         // TONEMAP_FILMIC left over.
         m.SetTonemapping(TM::tmFilmic);
         m.SetTonemapping(TM::tmReinhard);
       }, {}, {"TONEMAP_REINHARD"}, {}, [](const M& m) { return m.Tonemapping() == TM::tmReinhard; }},
      {"Tonemapping back to none", [](M& m) {
         m.SetTonemapping(TM::tmUncharted2);
         m.SetTonemapping(TM::tmNone);
       }, {}, {}, {}},
  };
  // Each tone map value adds exactly one define, and only to the fragment builder; the loop below
  // turns every pair into a case.
  const std::pair<TM, const char*> toneMaps[] = {
      {TM::tmExposure, "TONEMAP_EXPOSURE"},
      {TM::tmNarkowicz, "TONEMAP_ACES_NARKOWICZ"},
      {TM::tmHill, "TONEMAP_ACES_HILL"},
      {TM::tmHillBoost, "TONEMAP_ACES_HILL_EXPOSURE_BOOST"},
      {TM::tmReinhard, "TONEMAP_REINHARD"},
      {TM::tmLumaBasedReinhard, "TONEMAP_LUMABASED_REINHARD"},
      {TM::tmWhitePreservingLumaBasedReinhard, "TONEMAP_WP_LUMABASED_REINHARD"},
      {TM::tmRomBinDaHouse, "TONEMAP_ROMBINDAHOUSE"},
      {TM::tmFilmic, "TONEMAP_FILMIC"},
      {TM::tmUncharted2, "TONEMAP_UNCHARTED2"}};
  // The lambda captures value by copy because the structured binding belongs to the loop
  // iteration. The const char* define becomes the single string of the Fragment list.
  for (const auto& [value, define] : toneMaps)
    cases.push_back({std::string("Tonemapping ") + define, [value](M& m) { m.SetTonemapping(value); }, {}, {define}, {}});

  // A single untouched material supplies the reference define sets for every case.
  const auto base = MakeMaterial();
  const std::set<std::string> baseVertex = DefinesOf(*base->VertexShaderNode());
  const std::set<std::string> baseFragment = DefinesOf(*base->FragmentShaderNode());
  for (const TCase& c : cases) {
    // A fresh material per case keeps the cases independent of each other's changes.
    auto m = MakeMaterial();
    c.Change(*m);
    // Removal runs before insertion. For "ShadingModel Phong", BLINNPHONG is erased from both sets
    // and then PHONG is added to both.
    std::set<std::string> vertex = baseVertex, fragment = baseFragment;
    for (const std::string& d : c.Removed) {
      vertex.erase(d);
      fragment.erase(d);
    }
    for (const std::string& d : c.Both) {
      vertex.insert(d);
      fragment.insert(d);
    }
    // Fragment-only defines go into the fragment set alone, so one that also reaches the vertex
    // builder fails the vertex comparison.
    for (const std::string& d : c.Fragment) fragment.insert(d);
    EXPECT_EQ(DefinesOf(*m->VertexShaderNode()), vertex) << c.Name;
    EXPECT_EQ(DefinesOf(*m->FragmentShaderNode()), fragment) << c.Name;
    if (c.Holds) {
      EXPECT_TRUE(c.Holds(*m)) << c.Name;
    }
    // Every change rebuilt both sources from the builders.
    EXPECT_EQ(Text(m->VertexShaderSource()), m->VertexShaderNode()->ToString()) << c.Name;
    EXPECT_EQ(Text(m->FragmentShaderSource()), m->FragmentShaderNode()->ToString()) << c.Name;
  }
}

TEST(DefaultMaterial, DefineChangesRebuildAndNotify) {
  auto m = MakeMaterial();
  int changes = 0;
  m->OnChange = [&](rtl::TObject* ASender) {
    EXPECT_EQ(ASender, m.get());
    ++changes;
  };
  // Clearing Modified first shows that the change below is what sets it.
  m->SetModified(false);
  const std::string before = Text(m->FragmentShaderSource());
  // A define property fires OnChange once, sets Modified, marks the shaders for an update and
  // regenerates the fragment source at once, so the text differs right away.
  m->SetUseLighting(true);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(m->Modified());
  EXPECT_TRUE(m->NeedsShaderUpdate());
  EXPECT_NE(Text(m->FragmentShaderSource()), before);
  // Value properties change the block only.
  m->SetShininess(12);
  m->SetDiffuse(TAlphaColorF::Create(1, 0, 0, 1));
  // Neither value setter fired OnChange; the count is still 1.
  EXPECT_EQ(changes, 1);
  // An explicit rebuild does notify, which brings the count to 2.
  m->UpdateShaderProgram();
  EXPECT_EQ(changes, 2);
}

TEST(DefaultMaterial, ValueProperties) {
  using M = TNorvaleDefaultMaterial;
  struct TCase {
    const char* Name;
    std::function<void(M&, Single)> Set;
    std::function<Single(const M&)> Get;
    Single Value;
    Single Expected;
  };
  // These cases show clamps. ShadingIntensity, Brightness and NormalIntensity stay within 0 to 10,
  // Shininess is capped at 100, TonemappingExposure at 10 and MetallicBias at 1, and RoughnessBias
  // is held at 0 or more. NearLimit, FarLimit and the reflection and refraction powers are stored
  // as given, for example -5 and 20000.
  const TCase cases[] = {
      {"ShadingIntensity", &M::SetShadingIntensity, &M::ShadingIntensity, 11, 10},
      {"ShadingIntensity", &M::SetShadingIntensity, &M::ShadingIntensity, -1, 0},
      {"ShadingIntensity", &M::SetShadingIntensity, &M::ShadingIntensity, 2.5f, 2.5f},
      {"Brightness", &M::SetBrightness, &M::Brightness, 20, 10},
      {"Brightness", &M::SetBrightness, &M::Brightness, -3, 0},
      {"Shininess", &M::SetShininess, &M::Shininess, 150, 100},
      {"Shininess", &M::SetShininess, &M::Shininess, 64, 64},
      {"TonemappingExposure", &M::SetTonemappingExposure, &M::TonemappingExposure, 12, 10},
      {"NormalIntensity", &M::SetNormalIntensity, &M::NormalIntensity, 11, 10},
      {"NormalIntensity", &M::SetNormalIntensity, &M::NormalIntensity, -1, 0},
      {"MetallicBias", &M::SetMetallicBias, &M::MetallicBias, 2, 1},
      {"RoughnessBias", &M::SetRoughnessBias, &M::RoughnessBias, -1, 0},
      {"AOBias", &M::SetAOBias, &M::AOBias, 0.5f, 0.5f},
      {"AlphaCutoff", &M::SetAlphaCutoff, &M::AlphaCutoff, 0.3f, 0.3f},
      {"NearLimit", &M::SetNearLimit, &M::NearLimit, -5, -5},
      {"FarLimit", &M::SetFarLimit, &M::FarLimit, 20000, 20000},
      {"ReflectionPower", &M::SetReflectionPower, &M::ReflectionPower, 7, 7},
      {"RefractionPower", &M::SetRefractionPower, &M::RefractionPower, -2, -2},
  };
  // std::function accepts the member function pointers and calls them on the material reference.
  // Each case uses a new material so the clamps are seen from the default state.
  for (const TCase& c : cases) {
    auto m = MakeMaterial();
    c.Set(*m, c.Value);
    EXPECT_EQ(c.Get(*m), c.Expected) << c.Name << " " << c.Value;
  }
  auto m = MakeMaterial();
  // ParallaxLevels is held within 4 to 256: 1 is stored as 4 in the record, and 1000 reads back as
  // 256.
  m->SetParallaxLevels(1);
  EXPECT_EQ(m->ShaderData().PassData.ParallaxLevels, 4);
  m->SetParallaxLevels(1000);
  EXPECT_EQ(m->ParallaxLevels(), 256);
  // The remaining checks map setters to record fields. NearLimit and FarLimit land in ViewSize.Z
  // and W, the cut-off value goes to AlphaCutoff.Y while the cut-off switch shows in X, and the
  // colours are copied as given.
  m->SetShininess(50);
  m->SetShadingIntensity(3);
  m->SetBrightness(4);
  m->SetMetallicBias(0.5f);
  m->SetNearLimit(2);
  m->SetFarLimit(300);
  m->SetTonemappingExposure(2);
  m->SetAlphaCutoff(0.25f);
  m->SetReflectionPower(0.4f);
  const auto colour = TAlphaColorF::Create(0.1f, 0.2f, 0.3f, 0.4f);
  m->SetEmissive(colour);
  m->SetAmbient(colour * 2);
  m->SetDiffuse(colour * 3);
  m->SetSpecular(TAlphaColorF::Create(5, -1, 0, 1));  // unchanged, not clamped
  m->SetClippingColor(colour);
  // d is a reference, so the shading model set afterwards also shows in it.
  const TNorvaleShaderData& d = m->ShaderData();
  EXPECT_EQ(d.Material.Shininess, 50);
  EXPECT_EQ(d.ShadingIntensity, 3);
  EXPECT_EQ(d.Brightness, 4);
  EXPECT_EQ(d.PassData.PBRMetallic, 0.5f);
  EXPECT_EQ(d.ViewSize.Z, 2);
  EXPECT_EQ(d.ViewSize.W, 300);
  EXPECT_EQ(d.Material.ToneMapExp, 2);
  EXPECT_EQ(d.Material.AlphaCutoff.Y, 0.25f);
  EXPECT_EQ(d.PassData.ReflectionPower, 0.4f);
  EXPECT_EQ(d.Material.Emissive, colour);
  EXPECT_EQ(d.Material.Ambient, colour * 2);
  EXPECT_EQ(d.Material.Diffuse, colour * 3);
  EXPECT_EQ(d.Material.Specular, TAlphaColorF::Create(5, -1, 0, 1));
  EXPECT_EQ(d.Material.Clipping, colour);
  m->SetShadingModel(TNorvaleShadingModel::smPBR);
  // smPBR is written into the record as the number 3.
  EXPECT_EQ(d.ShadingModel, 3);
  m->SetInverseNormalMapping(true);
  EXPECT_TRUE(m->InverseNormalMapping());
}

TEST(DefaultMaterial, Timing) {
  rtl::TFakeClockScope clock(1000000);  // 1000 s
  auto m = MakeMaterial();
  // Construction reads the clock once: start, render and last time all equal 1000 s, and the delta
  // is 0.
  EXPECT_EQ(m->StartTime(), 1000.0);
  EXPECT_EQ(m->RenderTime(), 1000.0);
  EXPECT_EQ(m->LastTime(), 1000.0);
  EXPECT_EQ(m->DeltaTime(), 0.0);
  // An advance of 500 on this clock is half a second, which gives the 1000.5 expected further
  // down.
  clock->Advance(500);
  m->SetMeasureTime(false);  // off: the construction values stay
  EXPECT_FALSE(m->MeasureTime());
  EXPECT_EQ(m->StartTime(), 1000.0);
  // With measuring off, the three explicit setters write straight into TimeInfo X, Y and Z.
  m->SetStartTime(1);
  m->SetRenderTime(2);
  m->SetLastTime(3);
  EXPECT_EQ(m->ShaderData().TimeInfo, TVector3D::Create(1, 2, 3, 0));
  // Turning measuring back on resets all three times to the current clock, 1000.5.
  m->SetMeasureTime(true);
  EXPECT_TRUE(m->MeasureTime());
  EXPECT_EQ(m->ShaderData().TimeInfo, TVector3D::Create(1000.5f, 1000.5f, 1000.5f, 0));
}

TEST(DefaultMaterial, ShaderNamesAreNeverShared) {
  auto a = MakeMaterial();
  auto b = MakeMaterial();
  // A name is "default-" (8 characters) plus 16 more, 24 in all, followed by ".fvs".
  EXPECT_TRUE(nvtest::FitsPattern(a->VertexShaderName(), "default-XXXXXXXXXXXXXXXX.fvs")) << a->VertexShaderName();
  // The fragment name shares that 24-character stem and ends in ".fps" instead.
  EXPECT_EQ(a->FragmentShaderName().substr(0, 24), a->VertexShaderName().substr(0, 24));
  EXPECT_EQ(a->FragmentShaderName().substr(24), ".fps");
  EXPECT_NE(a->VertexShaderName(), b->VertexShaderName());
  EXPECT_NE(a->FragmentShaderName(), b->FragmentShaderName());
  // A material made at once after another is freed (very likely at the same address) gets
  // names of its own.
  std::set<std::string> seen = {a->VertexShaderName(), b->VertexShaderName()};
  // Twenty rounds of freeing and remaking must each yield a vertex name never seen before;
  // set::insert reports a duplicate by returning false.
  for (int i = 0; i < 20; ++i) {
    a.reset();
    a = MakeMaterial();
    EXPECT_TRUE(seen.insert(a->VertexShaderName()).second) << a->VertexShaderName();
  }
}

TEST(DefaultMaterial, TexturesOfThePoolBecomeShaderVariables) {
  auto m = MakeMaterial();
  TNorvaleTexturePool* pool = m->Textures();
  struct TEntry {
    const char* Name;
    TContextShaderKind Stage;
    bool Dynamic;
    bool Ignore;
    TNorvaleTextureKind Kind;
  };
  const auto P = TContextShaderKind::PixelShader, V = TContextShaderKind::VertexShader;
  // The entries cover the cases: B is kept out of the array, C belongs to the vertex stage, D is a
  // dynamic cube map and the last one has no name.
  const TEntry entries[] = {{"A", P, false, false, TNorvaleTextureKind::Texture2D},
                            {"B", P, false, true, TNorvaleTextureKind::Texture2D},
                            {"C", V, false, false, TNorvaleTextureKind::Texture2D},
                            {"D", P, true, false, TNorvaleTextureKind::CubeMap},
                            {"E", P, false, false, TNorvaleTextureKind::Texture2D},
                            {"", P, false, false, TNorvaleTextureKind::Texture2D}};
  for (const TEntry& e : entries) {
    TNorvaleTexturePoolEntry* entry = pool->Add();
    entry->SetDisplayName(e.Name);
    entry->SetShaderKind(e.Stage);
    entry->SetIsDynamic(e.Dynamic);
    entry->SetIgnoreInArray(e.Ignore);
    entry->SetPixelFormat(e.Kind, TPixelFormatEx::RGBA8, TPixelFormatEx::RGBA, TNorvaleTextureDataType::dtUnsignedByte);
  }

  // One sampler per named entry of the stage.
  m->UpdateShaderProgram();
  // The unnamed entry gets no sampler. B still gets one because being kept out of the array
  // matters only in array mode. Indices count from 0 within each stage.
  EXPECT_EQ(TextureNodes(*m->FragmentShaderNode()), (std::vector<std::string>{"A", "B", "D", "E"}));
  EXPECT_EQ(TextureNodes(*m->VertexShaderNode()), (std::vector<std::string>{"C"}));
  EXPECT_EQ(Variables(m->FragmentShaderSource()),
            (std::vector<TVariable>{{"A", 0, 0}, {"B", 1, 0}, {"D", 2, 0}, {"E", 3, 0}}));
  EXPECT_EQ(Variables(m->VertexShaderSource()), (std::vector<TVariable>{{"C", 0, 0}}));
  // In plain mode the record's PoolTextures stays 0.
  EXPECT_EQ(m->ShaderData().Material.PoolTextures, 0);
  // The cube map is declared as samplerCube, and declared names carry a leading underscore.
  EXPECT_NE(Text(m->FragmentShaderSource()).find("uniform samplerCube _D;"), std::string::npos);

  // As an array: the ordinary entries become elements of PoolTexture, numbered in pool order
  // over both stages, and both stages declare the whole array; the dynamic entries and those
  // kept out of the array keep their names.
  pool->SetDeclareAsArray(true);
  m->UpdateShaderProgram();
  // The four ordinary entries are A, C, E and the unnamed one, numbered 0 to 3 in pool order. The
  // fragment stage then lists the named non-array entries B and D before the array, and the vertex
  // stage lists only the array.
  EXPECT_EQ(TextureNodes(*m->FragmentShaderNode()), (std::vector<std::string>{"B", "D", "PoolTexture[4]"}));
  EXPECT_EQ(TextureNodes(*m->VertexShaderNode()), (std::vector<std::string>{"PoolTexture[4]"}));
  // The fragment variables come in pool order: A as element 0, then B and D, then E as element 2
  // and the unnamed entry as element 3. Indices run 0 to 4 and all carry kind 1.
  EXPECT_EQ(Variables(m->FragmentShaderSource()), (std::vector<TVariable>{{"PoolTexture[0]", 0, 1},
                                                                          {"B", 1, 1},
                                                                          {"D", 2, 1},
                                                                          {"PoolTexture[2]", 3, 1},
                                                                          {"PoolTexture[3]", 4, 1}}));
  // C becomes element 1 and is the vertex stage's only variable.
  EXPECT_EQ(Variables(m->VertexShaderSource()), (std::vector<TVariable>{{"PoolTexture[1]", 0, 0}}));
  // PoolTextures counts the array elements, 4 here.
  EXPECT_EQ(m->ShaderData().Material.PoolTextures, 4);
  EXPECT_NE(Text(m->FragmentShaderSource()).find("uniform sampler2D _PoolTexture[4];"), std::string::npos);
  EXPECT_NE(Text(m->VertexShaderSource()).find("uniform sampler2D _PoolTexture[4];"), std::string::npos);
}

TEST(DefaultMaterial, AnEmptyPoolAsAnArrayDeclaresOneSamplerInThePixelStage) {
  auto m = MakeMaterial();
  m->Textures()->SetDeclareAsArray(true);
  m->UpdateShaderProgram();
  // With no entries the pixel stage still declares a one-element array, while the vertex stage
  // declares none.
  EXPECT_EQ(TextureNodes(*m->FragmentShaderNode()), (std::vector<std::string>{"PoolTexture[1]"}));
  EXPECT_TRUE(TextureNodes(*m->VertexShaderNode()).empty());
  EXPECT_NE(Text(m->FragmentShaderSource()).find("uniform sampler2D _PoolTexture[1];"), std::string::npos);
  EXPECT_EQ(Text(m->VertexShaderSource()).find("_PoolTexture["), std::string::npos);
  // That placeholder element yields no variable, and PoolTextures stays 0.
  EXPECT_TRUE(m->FragmentShaderSource().Variables.empty());
  EXPECT_EQ(m->ShaderData().Material.PoolTextures, 0);
}

TEST(DefaultMaterial, TextureVariableFailures) {
  auto m = MakeMaterial();
  Integer index = 0;
  try {
    // Stage kind 4 has no builder, so the call must throw with the exact message checked below.
    m->DoGetTextureShaderVariables(static_cast<TContextShaderKind>(4), index);
    ADD_FAILURE() << "an unknown stage has no builder";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "TNorvaleDefaultMaterial.DoGetTextureShaderVariables - invalid shader kind");
  }
  TNorvaleUniformsNode* uniforms = m->VertexShaderNode()->Globals()->Uniforms();
  // Removing the texture list from the vertex uniforms makes the lookup throw its own message
  // instead.
  uniforms->Remove(uniforms->Textures());
  try {
    m->DoGetTextureShaderVariables(TContextShaderKind::VertexShader, index);
    ADD_FAILURE() << "the texture list is gone";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "texture node not found in uniform globals");
  }
}

TEST(DefaultMaterial, AssignTexturePoolAndFindEntries) {
  auto m = MakeMaterial();
  rtl::TOwned<TNorvaleBitmapPool> bitmaps(rtl::Create<TNorvaleBitmapPool>(static_cast<rtl::TPersistent*>(nullptr)));
  m->SetUseTexture0(true);
  m->SetReflections(true);
  // The Allow flags are derived from the feature properties only when UpdateAllowedTextures runs.
  // Texture0 and reflections are on here, while environment and shadows are not.
  m->UpdateAllowedTextures();
  EXPECT_TRUE(m->AllowTexture0());
  EXPECT_TRUE(m->AllowReflectionTexture());
  EXPECT_FALSE(m->AllowEnvironmentTexture());
  EXPECT_FALSE(m->AllowShadowMapTexture());
  nvtest::AddDefaultSlots(*bitmaps, *m);
  // With those two flags set, the bitmap pool ends up with two slots.
  ASSERT_EQ(bitmaps->Count(), 2);
  m->AssignTexturePool(bitmaps.get());
  ASSERT_EQ(m->Textures()->Count(), 2);
  // The entry lookup is case-sensitive: the exact name finds entry 1 and the lower-case spelling
  // finds nothing.
  EXPECT_EQ(m->FindTexturePoolEntryByName("ReflectionTexture"), m->Textures()->Items(1));
  EXPECT_EQ(m->FindTexturePoolEntryByName("reflectiontexture"), nullptr);
  // A pool entry takes the current texture of the matching bitmap.
  EXPECT_EQ(m->Textures()->Items(0)->Texture(), bitmaps->Items(0)->Bitmap()->CurrentTexture());
  // Assigning again starts from an empty pool.
  m->AssignTexturePool(bitmaps.get());
  // A second assignment from the same two bitmaps still gives 2 entries, not 4.
  EXPECT_EQ(m->Textures()->Count(), 2);
  // A null pool leaves the existing entries as they are.
  m->AssignTexturePool(nullptr);
  EXPECT_EQ(m->Textures()->Count(), 2);
}

TEST(DefaultMaterial, AllowedTextures) {
  auto m = MakeMaterial();
  m->SetShadows(true);
  m->SetUseNormalMapping(true);
  m->SetUseDisplacementMapping(true);
  m->SetDepthMapping(true);
  m->SetEnvironment(true);
  m->UpdateAllowedTextures();
  // AllowTexture0 is false because UseTexture0 was never set, even though several other features
  // add USE_TEXTURE.
  EXPECT_FALSE(m->AllowTexture0());
  EXPECT_TRUE(m->AllowNormalMapTexture());
  EXPECT_TRUE(m->AllowDisplacementMapTexture());
  EXPECT_TRUE(m->AllowDepthTexture());
  EXPECT_TRUE(m->AllowEnvironmentTexture());
  EXPECT_TRUE(m->AllowShadowMapTexture());
  // Shadows off takes effect on the Allow flag only after the next UpdateAllowedTextures.
  m->SetShadows(false);
  m->UpdateAllowedTextures();
  EXPECT_FALSE(m->AllowShadowMapTexture());
}

TEST(DefaultMaterial, SourceTextIsAscii) {
  auto m = MakeMaterial();
  auto* surface = m->FragmentShaderNode()->Globals()->Functions()->FindNode<TNorvaleSurfaceShaderFuncNode>();
  ASSERT_NE(surface, nullptr);
  surface->SourceCode().Add("// caf\xC3\xA9 \xF0\x9D\x84\x9E end");  // e acute, a character beyond 16 bits
  m->UpdateShaderProgram();
  const std::string text = Text(m->FragmentShaderSource());
  // The two-byte é becomes one '?' and the four-byte character becomes two '?'.
  EXPECT_NE(text.find("// caf? ?? end"), std::string::npos);
  // Every byte of the stored code must be below 0x80, so the source text is pure ASCII.
  for (const auto byte : m->FragmentShaderSource().Code) EXPECT_LT(byte, 0x80);
}

// --- On the GL context ----------------------------------------------------------------------

namespace {

// The material's pair registered and selected through the render context; the program
// the context made current, or nil (with a failure showing both sources).
TShaderProgram* SelectPair(nvtest::TTextureContext& AContext, TNorvaleDefaultMaterial& AMaterial,
                           const std::string& AName) {
  // Registration has to come first; before it VertexShader() and PixelShader() are null, as the
  // Construction test shows.
  AMaterial.RegisterShaders();
  try {
    // Only the vertex and pixel stages are given; the three middle stages are null.
    AContext->SetShaders(AMaterial.VertexShader(), nullptr, nullptr, nullptr, AMaterial.PixelShader());
  } catch (const std::exception& e) {
    ADD_FAILURE() << AName << ": " << e.what() << "\nvertex shader:\n"
                  << nvtest::Numbered(Text(AMaterial.VertexShaderSource())) << "\nfragment shader:\n"
                  << nvtest::Numbered(Text(AMaterial.FragmentShaderSource()));
    return nullptr;
  }
  return TNorvaleContext::GetCurrentProgram();
}

// The texture pool a source keeps for the material's defines (its default slots).
void FillDefaultSlots(TNorvaleDefaultMaterial& AMaterial, TNorvaleBitmapPool& ABitmaps) {
  // The Allow flags are refreshed before the slots are added from the material. The pool is
  // cleared so repeated calls on one bitmap pool start over, and the rebuild comes last so the
  // sources see the assigned pool.
  AMaterial.UpdateAllowedTextures();
  ABitmaps.Clear();
  nvtest::AddDefaultSlots(ABitmaps, AMaterial);
  AMaterial.AssignTexturePool(&ABitmaps);
  AMaterial.UpdateShaderProgram();
}

GLint UniformOffset(GLuint AProgram, const char* AName) {
  GLuint index = GL_INVALID_INDEX;
  glGetUniformIndices(AProgram, 1, &AName, &index);
  // An unknown name gives -1, so a missing uniform shows up as a failed offset comparison rather
  // than as a GL error.
  if (index == GL_INVALID_INDEX) return -1;
  GLint offset = -1;
  glGetActiveUniformsiv(AProgram, 1, &index, GL_UNIFORM_OFFSET, &offset);
  return offset;
}

}  // namespace

TEST(DefaultMaterialOnTheDriver, DefineSetsCompileAndLink) {
  NV_REQUIRE_GL();
  using M = TNorvaleDefaultMaterial;
  struct TCase {
    const char* Name;
    std::function<void(M&)> Configure;
  };
  auto lit = [](M& m) {
    m.SetUseLighting(true);
    m.SetUseSpecular(true);
    m.SetUseTexture0(true);
  };
  const TCase cases[] = {
      {"plain", [](M&) {}},
      {"Blinn-Phong, textured", lit},
      {"Lambert", [&](M& m) { lit(m); m.SetShadingModel(TNorvaleShadingModel::smLambert); }},
      {"Phong, vertex colour", [&](M& m) { lit(m); m.SetShadingModel(TNorvaleShadingModel::smPhong); m.SetUseVertexColor(true); }},
      {"normal and displacement maps", [&](M& m) { lit(m); m.SetUseNormalMapping(true); m.SetUseDisplacementMapping(true); }},
      {"PBR", [&](M& m) { lit(m); m.SetShadingModel(TNorvaleShadingModel::smPBR); }},
      {"shadow mapping", [&](M& m) { lit(m); m.SetShadows(true); }},
      {"variance shadow mapping", [&](M& m) {
         lit(m);
         m.SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping);
         m.SetShadows(true);
       }},
      {"reflections and refractions", [&](M& m) { lit(m); m.SetReflections(true); m.SetRefractions(true); }},
      {"environment", [&](M& m) { lit(m); m.SetEnvironment(true); }},
      {"depth map", [&](M& m) { lit(m); m.SetDepthMapping(true); }},
      {"tone map, alpha cut-off, colour clip", [&](M& m) {
         lit(m);
         m.SetTonemapping(TNorvaleTonemapping::tmFilmic);
         m.SetUseAlphaCutoff(true);
         m.SetUseColorClipping(true);
       }},
  };
  nvtest::TTextureContext ctx;
  rtl::TOwned<TNorvaleBitmapPool> bitmaps(rtl::Create<TNorvaleBitmapPool>(static_cast<rtl::TPersistent*>(nullptr)));
  for (const TCase& c : cases) {
    // Each configuration is compiled both with plain samplers and with the PoolTexture array.
    for (bool asArray : {false, true}) {
      auto m = MakeMaterial();
      c.Configure(*m);
      m->Textures()->SetDeclareAsArray(asArray);
      FillDefaultSlots(*m, *bitmaps);
      if (asArray) {  // one ordinary entry, so that the array has an element
        TNorvaleBitmapPoolEntry* user = bitmaps->Add();
        user->SetDisplayName("UserTexture");
        // The pool is assigned again so the material picks up the added entry, then rebuilt so the
        // array has a real element.
        m->AssignTexturePool(bitmaps.get());
        m->UpdateShaderProgram();
      }
      const std::string name = std::string(c.Name) + (asArray ? " (array)" : "");
      TShaderProgram* program = SelectPair(ctx, *m, name);
      ASSERT_NE(program, nullptr) << name;
      EXPECT_TRUE(program->Available()) << name;
      // Every declared pixel-stage sampler is a variable of the program.
      for (const auto& variable : m->FragmentShaderSource().Variables)
        EXPECT_TRUE(program->Variables().ContainsKey(variable.Name)) << name << ": " << variable.Name;
    }
  }
  // After every configuration has been selected, the GL error flag must still be clear.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(DefaultMaterialOnTheDriver, ShaderDataBlockMatchesTheHostRecord) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  auto m = MakeMaterial();
  m->SetUseLighting(true);
  m->SetUseTexture0(true);
  rtl::TOwned<TNorvaleBitmapPool> bitmaps(rtl::Create<TNorvaleBitmapPool>(static_cast<rtl::TPersistent*>(nullptr)));
  FillDefaultSlots(*m, *bitmaps);
  TShaderProgram* program = SelectPair(ctx, *m, "lit");
  ASSERT_NE(program, nullptr);
  // The program handle is cast to GLuint for the raw GL queries below.
  const auto prog = static_cast<GLuint>(program->Prog());
  const GLuint block = glGetUniformBlockIndex(prog, "ShaderData");
  ASSERT_NE(block, GL_INVALID_INDEX);
  GLint size = 0;
  glGetActiveUniformBlockiv(prog, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
  // The driver's size for the block must match the host record, 6352 bytes, so the whole record
  // fits the block byte for byte.
  EXPECT_EQ(size, 6352);
  EXPECT_EQ(static_cast<std::size_t>(size), sizeof(TNorvaleShaderData));
  // Offsets are checked inside nested arrays as well as at top level. For example,
  // _Lights[31]._Enabled must sit at the Lights offset plus 31 light records plus the offset of
  // Enabled within one record.
  constexpr auto material = offsetof(TNorvaleShaderData, Material);
  constexpr auto passData = offsetof(TNorvaleShaderData, PassData);
  constexpr auto lights = offsetof(TNorvaleShaderData, Lights);
  EXPECT_EQ(UniformOffset(prog, "_Material[0]._Texture[3]._Tiling"),
            GLint(material + offsetof(TNorvaleShaderMaterial, Texture) + 3 * sizeof(TNorvaleShaderTexture) +
                  offsetof(TNorvaleShaderTexture, Tiling)));
  EXPECT_EQ(UniformOffset(prog, "_Lights[31]._Enabled"),
            GLint(lights + 31 * sizeof(TNorvaleShaderLight) + offsetof(TNorvaleShaderLight, Enabled)));
  EXPECT_EQ(UniformOffset(prog, "_PassData[0]._PBRAO"), GLint(passData + offsetof(TNorvaleShaderPassData, PBRAO)));
  EXPECT_EQ(UniformOffset(prog, "_Material[0]._ToneMapExp"),
            GLint(material + offsetof(TNorvaleShaderMaterial, ToneMapExp)));
  EXPECT_EQ(UniformOffset(prog, "_ShadingModel"), GLint(offsetof(TNorvaleShaderData, ShadingModel)));
  EXPECT_EQ(UniformOffset(prog, "_FogColor"), GLint(offsetof(TNorvaleShaderData, FogColor)));
}

// A rebuild takes the old pair's program out of the list, also while the old shaders live
// on (held elsewhere); freeing the material takes its program and shaders with it.
TEST(DefaultMaterialOnTheDriver, ARebuiltMaterialLeavesNoProgramBehind) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  // Programs already in the list are counted first, so the checks below see only what this
  // material adds.
  const Integer before = TNorvaleContext::ProgramCount();
  auto m = MakeMaterial();
  // The first selection adds exactly one program.
  ASSERT_NE(SelectPair(ctx, *m, "first"), nullptr);
  EXPECT_EQ(TNorvaleContext::ProgramCount(), before + 1);
  const std::string vertexName = m->VertexShaderName();
  // Shared references to both shaders are taken by name, so the old pair outlives the rebuild.
  std::shared_ptr<fmx::TContextShader> heldVertex = fmx::TShaderManager::GetSharedShader(vertexName);
  std::shared_ptr<fmx::TContextShader> heldPixel = fmx::TShaderManager::GetSharedShader(m->FragmentShaderName());
  ASSERT_EQ(heldVertex.get(), m->VertexShader());

  m->SetUseLighting(true);
  EXPECT_TRUE(m->NeedsShaderUpdate());
  // Registering after a define change rebuilds the pair, clears the update flag and drops the old
  // program, even though the old shaders are still held here.
  m->RegisterShaders();
  EXPECT_FALSE(m->NeedsShaderUpdate());
  EXPECT_EQ(TNorvaleContext::ProgramCount(), before) << "the old pair's program went with the rebuild";
  EXPECT_NE(m->VertexShader(), heldVertex.get()) << "the name went to the new shader";
  // The name now resolves to the new shader.
  EXPECT_EQ(fmx::TShaderManager::GetShader(vertexName), m->VertexShader());
  EXPECT_NE(heldVertex->Handle(), 0u) << "a shader held elsewhere stays whole";
  ASSERT_NE(SelectPair(ctx, *m, "rebuilt"), nullptr);
  EXPECT_EQ(TNorvaleContext::ProgramCount(), before + 1);
  // The extra references are dropped so that freeing the material can release the shaders.
  heldVertex.reset();
  heldPixel.reset();

  // The handle is saved before freeing so that its deletion can be checked afterwards.
  const auto vertexHandle = static_cast<GLuint>(m->VertexShader()->Handle());
  EXPECT_TRUE(glIsShader(vertexHandle));
  m.reset();
  EXPECT_EQ(TNorvaleContext::ProgramCount(), before);
  EXPECT_EQ(fmx::TShaderManager::GetShader(vertexName), nullptr);
  EXPECT_FALSE(glIsShader(vertexHandle)) << "the shaders went with the material";
  // Freeing the material also clears the current program.
  EXPECT_EQ(TNorvaleContext::GetCurrentProgram(), nullptr);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Many materials made, rebuilt, selected and freed in changing orders leave the program
// list and the shader manager as they were (and, under AddressSanitizer, no stale access).
TEST(DefaultMaterialOnTheDriver, MaterialChurn) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  const Integer before = TNorvaleContext::ProgramCount();
  std::vector<std::string> names;
  std::vector<TMaterialPtr> live;
  for (int i = 0; i < 200; ++i) {
    auto m = MakeMaterial();
    names.push_back(m->VertexShaderName());
    // Materials with i % 3 == 2 (2, 5, 8, ...) are never selected, so some are freed without ever
    // having had a program.
    if (i % 3 != 2) {
      ASSERT_NE(SelectPair(ctx, *m, "churn"), nullptr);
    }
    // Independently, i % 4 picks what happens next. For i = 6, which is selected because 6 % 3 is
    // 0, the case-2 branch still frees a middle material.
    switch (i % 4) {
      case 0:  // rebuilt and selected again
        m->SetUseLighting(true);
        ASSERT_NE(SelectPair(ctx, *m, "churn rebuilt"), nullptr);
        break;
      case 1:  // registered again without a change
        m->RegisterShaders();
        break;
      case 2:  // freed before the older ones
        // The middle of the live list is freed, so materials go out of creation order.
        if (!live.empty()) live.erase(live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2));
        break;
      default:
        break;
    }
    live.push_back(std::move(m));
    // At most five materials are kept, and the oldest is freed first.
    if (live.size() > 5) live.erase(live.begin());
  }
  live.clear();
  EXPECT_EQ(TNorvaleContext::ProgramCount(), before);
  // Every vertex name ever handed out must be gone from the shader manager.
  for (const std::string& name : names) EXPECT_EQ(fmx::TShaderManager::GetShader(name), nullptr) << name;
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
