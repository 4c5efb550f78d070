// The shading variants: start values, defines and default entries of each material and
// source pair, their published properties and messages, the parallax and PBR definition
// extensions, and a quad drawn with each on the GL context.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Blinn.h"
#include "Norvale.Material.BumpMap.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Material.NormalMap.h"
#include "Norvale.Material.PBR.h"
#include "Norvale.Material.POM.h"
#include "Norvale.Material.Phong.h"
#include "Norvale.Material.VertexColor.h"
#include "context/GLEnvironment.h"
#include "rtl/Rtti.h"

using namespace Norvale;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;

// One row per material source class. It holds the factory, the material class and shading model
// the source should report, the start values read back through the getters, the defines that must
// appear in both shader nodes, and the bitmap pool display names in pool order.
// StartValuesDefinesAndEntries and EachPairDrawsAQuad both iterate over these rows.
struct TVariant {
  const char* Name;
  // Returns a raw pointer that every caller at once wraps in TSource, typed as the common base, so
  // the checks can run through base-class getters.
  std::function<TNorvaleDefaultMaterialSource*()> Make;
  rtl::TClass MaterialClass;
  TNorvaleShadingModel Model;
  float Shininess;
  // Compared in this order with GetUseLighting, GetUseSpecular, GetUseTexturing, GetUseTexture0
  // and GetUseVertexColor. The rows in Variants are aggregate-initialised by position, so
  // reordering these fields silently swaps the expectations.
  bool Lighting, Specular, Texturing, Texture0, VertexColor;
  std::vector<std::string> Defines;  // in both builders (besides the common ones)
  std::vector<std::string> Entries;  // the bitmap pool, in order
};

// Each call of the returned function passes nullptr to rtl::Create and yields a new S. Every loop
// iteration and every case therefore works on its own source, never a shared one.
template <class S>
std::function<TNorvaleDefaultMaterialSource*()> Maker() {
  return [] { return rtl::Create<S>(nullptr); };
}

// Builds the table anew on each call. mapped holds the five defines shared by the NormalMap,
// BumpMap, POM and PBR rows. with takes its vector by value and appends to that copy, so mapped
// stays at five entries for every later row; BumpMap, for example, expects those five plus
// SPECULARMAP, six in all.
std::vector<TVariant> Variants() {
  using M = TNorvaleShadingModel;
  const std::vector<std::string> mapped = {"LIGHTING", "USE_TEXTURE", "DISPLACEMENT", "NORMALMAP", "BUMP"};
  auto with = [](std::vector<std::string> A, std::initializer_list<const char*> AMore) {
    for (const char* d : AMore) A.push_back(d);
    return A;
  };
  // Phong and Blinn expect shininess 50 and the other rows 32. VertexColor is the only row
  // expecting texturing and Texture0 off, vertex colour on and an empty pool. PBR expects nine
  // pool entries, in the listed order.
  return {
      {"VertexColor", Maker<TNorvaleVertexColorMaterialSource>(), TNorvaleVertexColorMaterial::StaticClass(),
       M::smBlinnPhong, 32, true, true, false, false, true, {"LIGHTING", "USE_VERTEXCOLOR"}, {}},
      {"Lambert", Maker<TNorvaleLambertMaterialSource>(), TNorvaleLambertMaterial::StaticClass(), M::smLambert, 32,
       true, false, true, true, false, {"LIGHTING", "USE_TEXTURE"}, {"Texture0"}},
      {"Phong", Maker<TNorvalePhongMaterialSource>(), TNorvalePhongMaterial::StaticClass(), M::smPhong, 50, true, true,
       true, true, false, {"LIGHTING", "USE_TEXTURE", "PHONG"}, {"Texture0"}},
      {"Blinn", Maker<TNorvaleBlinnMaterialSource>(), TNorvaleBlinnMaterial::StaticClass(), M::smBlinnPhong, 50, true,
       true, true, true, false, {"LIGHTING", "USE_TEXTURE", "BLINNPHONG"}, {"Texture0"}},
      {"NormalMap", Maker<TNorvaleNormalMapMaterialSource>(), TNorvaleNormalMapMaterial::StaticClass(),
       M::smBlinnPhong, 32, true, true, true, true, false, mapped,
       {"Texture0", "NormalMapTexture", "DisplacementMapTexture"}},
      {"BumpMap", Maker<TNorvaleBumpMapMaterialSource>(), TNorvaleBumpMapMaterial::StaticClass(), M::smBlinnPhong, 32,
       true, true, true, true, false, with(mapped, {"SPECULARMAP"}),
       {"SpecularMapTexture", "Texture0", "NormalMapTexture", "DisplacementMapTexture"}},
      {"POM", Maker<TNorvalePOMMaterialSource>(), TNorvalePOMMaterial::StaticClass(), M::smBlinnPhong, 32, true, true,
       true, true, false, with(mapped, {"POM", "POM_DISCARD"}),
       {"Texture0", "NormalMapTexture", "DisplacementMapTexture", "POMTexture"}},
      {"PBR", Maker<TNorvalePBRMaterialSource>(), TNorvalePBRMaterial::StaticClass(), M::smPBR, 32, true, true, true,
       true, false, with(mapped, {"POM", "POM_DISCARD", "PBR"}),
       {"Texture0", "NormalMapTexture", "DisplacementMapTexture", "POMTexture", "MetalnessTexture", "RoughnessTexture",
        "AmbientOcclusionTexture", "EmissiveTexture", "SpecularMapTexture"}},
  };
}

// Walks the pool by index from 0 to Count()-1, so the names keep pool order and an empty pool
// gives an empty vector, which is what the VertexColor row expects.
std::vector<std::string> EntryNames(const TNorvaleDefaultMaterialSource& ASource) {
  std::vector<std::string> names;
  for (int i = 0; i < ASource.Bitmaps()->Count(); ++i) names.push_back(ASource.Bitmaps()->Items(i)->DisplayName());
  return names;
}

// Returns the message of an rtl::Exception thrown by the action, or the sentinel text if the
// action returns normally. Exceptions of other types are not caught here and leave this function.
std::string ExceptionMessage(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace

TEST(MaterialVariants, StartValuesDefinesAndEntries) {
  for (const TVariant& v : Variants()) {
    // The loop checks all eight variants in one test, so the trace tags every failure with the
    // variant it came from.
    SCOPED_TRACE(v.Name);
    TSource s(v.Make());
    TNorvaleDefaultMaterial* m = s->DefaultMaterial();
    // ASSERT stops the whole test, not only this iteration, because the lines below dereference m.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ClassType(), v.MaterialClass);
    EXPECT_EQ(s->GetShadingModel(), v.Model);
    // Exact float comparison; the expected values 32 and 50 are whole numbers that a float holds
    // exactly.
    EXPECT_EQ(s->GetShininess(), v.Shininess);
    EXPECT_EQ(s->GetUseLighting(), v.Lighting);
    EXPECT_EQ(s->GetUseSpecular(), v.Specular);
    EXPECT_EQ(s->GetUseTexturing(), v.Texturing);
    EXPECT_EQ(s->GetUseTexture0(), v.Texture0);
    EXPECT_EQ(s->GetUseVertexColor(), v.VertexColor);
    // Each define must be present in both the vertex and the fragment node; the streamed define
    // names the one that is missing.
    for (const std::string& define : v.Defines) {
      EXPECT_TRUE(m->VertexShaderNode()->Defined(define)) << define;
      EXPECT_TRUE(m->FragmentShaderNode()->Defined(define)) << define;
    }
    EXPECT_EQ(EntryNames(*s), v.Entries);
    // Looking the class up again by its own name must give the same class, as the message says,
    // for streaming.
    EXPECT_EQ(rtl::GetClass(s->ClassName()), s->ClassType()) << "registered for streaming";
  }
  // The vertex-colour material takes texturing out again after each build.
  TSource vc(rtl::Create<TNorvaleVertexColorMaterialSource>(nullptr));
  vc->SetUseTexturing(true);
  // The shaders are read after SetUseTexturing(true); USE_TEXTURE must still be missing from the
  // vertex node.
  EXPECT_FALSE(vc->DefaultMaterial()->VertexShaderNode()->Defined("USE_TEXTURE"));
  // A plain source keeps 32, Phong and Blinn start at 50.
  TSource plain(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  EXPECT_EQ(plain->GetShininess(), 32);

  TSource pbr(rtl::Create<TNorvalePBRMaterialSource>(nullptr));
  // PBR start values: ambient 0.03 grey at full alpha, displacement (0.05, 0.05, 0.05) with W 0.5,
  // normal intensity 0.1 and the four PBR texture switches on.
  EXPECT_EQ(pbr->GetAmbientF(), TAlphaColorF::Create(0.03f, 0.03f, 0.03f, 1));
  EXPECT_EQ(pbr->GetDisplacement(), TVector3D::Create(0.05f, 0.05f, 0.05f, 0.5f));
  EXPECT_FLOAT_EQ(pbr->GetNormalIntensity(), 0.1f);
  EXPECT_TRUE(pbr->GetUsePBRAlbedoTexture());
  EXPECT_TRUE(pbr->GetUsePBRMetallicTexture());
  EXPECT_TRUE(pbr->GetUsePBRRoughnessTexture());
  EXPECT_TRUE(pbr->GetUsePBRAOTexture());
  // These five defines are expected only in the fragment node; the negative check catches any of
  // them appearing in the vertex node too.
  for (const char* define : {"PBR_TEX", "PBR_TEX_ALBEDO", "PBR_TEX_METALLIC", "PBR_TEX_ROUGHNESS", "PBR_TEX_AO"}) {
    EXPECT_TRUE(pbr->DefaultMaterial()->FragmentShaderNode()->Defined(define)) << define;
    EXPECT_FALSE(pbr->DefaultMaterial()->VertexShaderNode()->Defined(define)) << define;
  }
  // The static_cast holds because pbr was created as a TNorvalePBRMaterialSource. On a fresh
  // source the getter must not throw, since the slot exists from construction.
  EXPECT_NO_THROW(static_cast<TNorvalePBRMaterialSource*>(pbr.get())->GetMetalnessTexture());
  TSource pom(rtl::Create<TNorvalePOMMaterialSource>(nullptr));
  EXPECT_FLOAT_EQ(pom->GetNormalIntensity(), 0.1f);
  // Shadows bring the one shadow map the lights sample: a PBR source has room for it.
  EXPECT_EQ(ExceptionMessage([&] { pbr->SetShadows(true); }), "(nothing raised)");
  EXPECT_TRUE(pbr->GetShadows());
  EXPECT_NE(pbr->FindBitmapEntryByName("ShadowMapTexture0"), nullptr);
  EXPECT_EQ(pbr->FindBitmapEntryByName("ShadowMapTexture1"), nullptr);
}

// For each source class, every name in Published must be a published property and every name in
// NotPublished must not be.
TEST(MaterialVariants, PublishedPropertiesPerSource) {
  struct TCase {
    rtl::TClass Class;
    std::vector<const char*> Published;
    std::vector<const char*> NotPublished;
  };
  const TCase cases[] = {
      {TNorvaleVertexColorMaterialSource::StaticClass(),
       {"UseLighting", "UseSpecular", "UseVertexColor", "UseColorClipping"},
       {"UseTexturing", "Texture"}},
      {TNorvaleLambertMaterialSource::StaticClass(),
       {"UseLighting", "UseSpecular", "UseTexturing", "UseTexture0", "UseVertexColor", "UseColorClipping", "Texture"},
       {"NormalMap"}},
      {TNorvalePhongMaterialSource::StaticClass(), {"UseTexture0", "Texture"}, {"NormalMap"}},
      {TNorvaleBlinnMaterialSource::StaticClass(), {"UseTexture0", "Texture"}, {"NormalMap"}},
      {TNorvaleNormalMapMaterialSource::StaticClass(),
       {"Texture", "NormalMap", "DisplacementMap", "DisplacementX", "DisplacementY", "DisplacementZ", "DisplacementDir"},
       {"SpecularMap", "Displacement"}},
      {TNorvaleBumpMapMaterialSource::StaticClass(), {"SpecularMap", "DisplacementDir"}, {"ParallaxOcclusionMap"}},
      {TNorvalePOMMaterialSource::StaticClass(),
       {"Texture", "NormalMap", "DisplacementMap", "DisplacementDir", "ParallaxOcclusionMap", "ParallaxDiscardEdges"},
       {"UseVertexColor", "MetalnessTexture"}},
      {TNorvalePBRMaterialSource::StaticClass(),
       {"ParallaxDiscardEdges", "UseParallaxOcclusion", "UsePBRAlbedoTexture", "UsePBRSpecularTexture",
        "MetalnessTexture", "RoughnessTexture", "AmbientOcclusionTexture", "EmissiveTexture", "SpecularMap"},
       {"UseVertexColor"}},
  };
  for (const TCase& c : cases) {
    // The failure message carries both the class name and the property name, since one loop covers
    // all eight classes.
    for (const char* name : c.Published) EXPECT_TRUE(rtl::IsPublishedProp(c.Class, name)) << c.Class->Name << " " << name;
    for (const char* name : c.NotPublished)
      EXPECT_FALSE(rtl::IsPublishedProp(c.Class, name)) << c.Class->Name << " " << name;
  }
}

// Displacement is a four-component vector: DisplacementDir writes W and DisplacementX writes X.
// After the two writes the vector must be (0.5, before.Y, before.Z, 0.75), with Y and Z untouched.
TEST(MaterialVariants, DisplacementComponentsAndDiscardEdges) {
  rtl::TOwned<TNorvaleNormalMapMaterialSource> s(rtl::Create<TNorvaleNormalMapMaterialSource>(nullptr));
  const TVector3D before = s->GetDisplacement();
  s->SetDisplacementDir(0.75f);
  EXPECT_EQ(s->GetDisplacement(), TVector3D::Create(before.X, before.Y, before.Z, 0.75f));
  // Written as text through the property name, so this also goes through the published property
  // path and not only the setter.
  rtl::SetPropText(s.get(), "DisplacementX", "0.5");
  EXPECT_EQ(s->GetDisplacement(), TVector3D::Create(0.5f, before.Y, before.Z, 0.75f));
  EXPECT_EQ(s->GetDisplacementX(), 0.5f);

  rtl::TOwned<TNorvalePOMMaterialSource> pom(rtl::Create<TNorvalePOMMaterialSource>(nullptr));
  EXPECT_TRUE(pom->GetParallaxDiscardEdges());
  pom->SetParallaxDiscardEdges(false);
  // Clearing discard edges must remove POM_DISCARD from both nodes, not just from one.
  EXPECT_FALSE(pom->DefaultMaterial()->VertexShaderNode()->Defined("POM_DISCARD"));
  EXPECT_FALSE(pom->DefaultMaterial()->FragmentShaderNode()->Defined("POM_DISCARD"));
  // The test expects W to read back exactly 2.
  pom->SetDisplacementDir(2);
  EXPECT_EQ(pom->GetDisplacement().W, 2);
}

// Each case: the getter returns a bitmap on a fresh source. After its entry is removed, the same
// getter throws and its message must equal the expected text exactly. In designing mode it returns
// nullptr instead of throwing.
TEST(MaterialVariants, NotActivatedMessages) {
  // Every slot of a variant is there after construction: removing it shows the message.
  struct TCase {
    std::function<TNorvaleDefaultMaterialSource*()> Make;
    const char* Entry;
    std::function<fmx::TBitmap*(TNorvaleDefaultMaterialSource*)> Get;
    const char* Message;
  };
  // These casts are valid only because each case's Make builds that same subclass. The getters
  // capture these helpers by reference, which holds because the helpers outlive the cases array.
  auto bump = [](TNorvaleDefaultMaterialSource* S) { return static_cast<TNorvaleBumpMapMaterialSource*>(S); };
  auto pom = [](TNorvaleDefaultMaterialSource* S) { return static_cast<TNorvalePOMMaterialSource*>(S); };
  auto pbr = [](TNorvaleDefaultMaterialSource* S) { return static_cast<TNorvalePBRMaterialSource*>(S); };
  const TCase cases[] = {
      {Maker<TNorvaleBumpMapMaterialSource>(), "SpecularMapTexture",
       [&](auto* S) { return bump(S)->GetSpecularMap(); },
       "TNorvaleBumpMapMaterialSource.GetSpecularMap not activated in material"},
      {Maker<TNorvalePOMMaterialSource>(), "POMTexture", [&](auto* S) { return pom(S)->GetParallaxOcclusionMap(); },
       "TNorvalePOMMaterialSource.ParallaxOcclusionMap not activated in material"},
      {Maker<TNorvalePBRMaterialSource>(), "MetalnessTexture", [&](auto* S) { return pbr(S)->GetMetalnessTexture(); },
       "TNorvalePBRMaterialSource.MetalnessTexture not activated in material"},
      {Maker<TNorvalePBRMaterialSource>(), "RoughnessTexture", [&](auto* S) { return pbr(S)->GetRoughnessTexture(); },
       "TNorvalePBRMaterialSource.RoughnessTexture not activated in material"},
      {Maker<TNorvalePBRMaterialSource>(), "AmbientOcclusionTexture",
       [&](auto* S) { return pbr(S)->GetAmbientOcclusionTexture(); },
       "TNorvalePBRMaterialSource.AmbientOcclusionTexture not activated in material"},
      {Maker<TNorvalePBRMaterialSource>(), "EmissiveTexture", [&](auto* S) { return pbr(S)->GetEmissiveTexture(); },
       "TNorvalePBRMaterialSource.EmissiveTexture not activated in material"},
      {Maker<TNorvalePBRMaterialSource>(), "SpecularMapTexture", [&](auto* S) { return pbr(S)->GetSpecularMap(); },
       "TNorvalePBRMaterialSource.GetSpecularMap not activated in material"},
  };
  for (const TCase& c : cases) {
    TSource s(c.Make());
    EXPECT_NE(c.Get(s.get()), nullptr) << c.Entry;
    s->RemoveBitmap(c.Entry);
    EXPECT_EQ(ExceptionMessage([&] { c.Get(s.get()); }), c.Message);
    // Designing mode is switched on only after the exception check, because once it is on the
    // getter returns nullptr instead of throwing.
    s->SetDesigning(true);
    EXPECT_EQ(c.Get(s.get()), nullptr) << c.Entry;
  }
}

// Settings changed on a are stored into a definition and loaded into a fresh b; the values b
// reports must match a's.
TEST(MaterialVariants, ParallaxAndPBRExtensionsRoundTrip) {
  rtl::TOwned<TNorvalePBRMaterialSource> a(rtl::Create<TNorvalePBRMaterialSource>(nullptr));
  a->SetParallaxLevels(64);
  a->SetUseParallaxOcclusion(true);
  a->SetUsePBRMetallicTexture(false);
  a->SetUsePBREmissiveTexture(true);
  fmx::TBitmap bitmap(2, 2);
  a->SetMetalnessTexture(&bitmap);
  // One definition is shared by the store into a and the load into b.
  TMaterialDef def(nullptr, "");
  a->StoreToDefinition(&def);
  TExtensionDef* pomExt = def.GetExtension("ParallaxOcclusionMapping");
  ASSERT_NE(pomExt, nullptr);
  EXPECT_EQ(pomExt->Properties()["ParallaxLevels"].AsInteger(), 64);
  EXPECT_TRUE(pomExt->Properties()["UseParallaxOcclusion"].AsBoolean());
  // ParallaxOcclusionMap is expected false, while MetalnessTexture, filled from the 2x2 bitmap
  // above, is expected true.
  EXPECT_FALSE(pomExt->Properties()["ParallaxOcclusionMap"].AsBoolean()) << "the map is empty";
  TExtensionDef* pbrExt = def.GetExtension("PBR");
  ASSERT_NE(pbrExt, nullptr);
  std::vector<std::string> keys;
  // Collecting the keys in iteration order means the comparison fixes both the twelve PBR keys and
  // their order.
  for (const auto& [key, value] : pbrExt->Properties()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"UsePBRAlbedoTexture", "UsePBRMetallicTexture", "UsePBRRoughnessTexture",
                                            "UsePBRAOTexture", "UsePBREmissiveTexture", "UsePBRSpecularTexture",
                                            "NormalMap", "SpecularMap", "MetalnessTexture", "RoughnessTexture",
                                            "AmbientOcclusionTexture", "EmissiveTexture"}));
  EXPECT_TRUE(pbrExt->Properties()["MetalnessTexture"].AsBoolean());

  rtl::TOwned<TNorvalePBRMaterialSource> b(rtl::Create<TNorvalePBRMaterialSource>(nullptr));
  // The definition's textures would overflow the pool beside the slots: only the
  // extensions travel here.
  def.ClearTextures();
  // b starts at the defaults, so every value read below that differs from them came from the
  // definition.
  b->LoadFromDefinition(&def);
  EXPECT_EQ(b->GetParallaxLevels(), 64);
  EXPECT_TRUE(b->GetUseParallaxOcclusion());
  EXPECT_FALSE(b->GetUsePBRMetallicTexture());
  EXPECT_TRUE(b->GetUsePBREmissiveTexture());
  // Albedo was never changed on a and defaults to true, so this holds whether it was loaded or
  // left at its default.
  EXPECT_TRUE(b->GetUsePBRAlbedoTexture());
}

// Every pair draws a lit quad on the GL context and leaves no GL error behind.
TEST(MaterialVariants, EachPairDrawsAQuad) {
  NV_REQUIRE_GL();
  // Fourteen floats then one 32-bit colour, all 4 bytes wide, so the fields sit at offsets 0, 12,
  // 24, 32, 44 and 56 and sizeof is 60. The declaration below hard-codes those offsets; reordering
  // fields here means updating them.
  struct TVertex {
    float X, Y, Z, NX, NY, NZ, U, V, TX, TY, TZ, BX, BY, BZ;
    std::uint32_t Color;
  };
  const fmx::TVertexDeclaration declaration = {
      {fmx::TVertexFormat::Vertex, 0},   {fmx::TVertexFormat::Normal, 12},   {fmx::TVertexFormat::TexCoord0, 24},
      {fmx::TVertexFormat::Tangent, 32}, {fmx::TVertexFormat::BiNormal, 44}, {fmx::TVertexFormat::Color0, 56}};
  // The quad spans -1..1 in X and Y at z 0, with normal +Z, tangent +X and binormal +Y. V is 1 on
  // the lower edge, and the colour is opaque white.
  const TVertex quad[4] = {{-1, -1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF},
                           {1, -1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF},
                           {1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF},
                           {-1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF}};
  // Two triangles, 0-1-2 and 0-2-3, cover the quad and share the diagonal 0-2.
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  // The white bitmap is assigned to every pool entry of each variant, and Changed is called on
  // each entry after its bitmap is replaced.
  fmx::TBitmap white(2, 2);
  white.Clear(fmx::TAlphaColor(0xFFFFFFFF));
  for (const TVariant& v : Variants()) {
    SCOPED_TRACE(v.Name);
    // A new 32x32 context for each variant, so no scene or light state carries over between
    // variants.
    nvtest::TTextureContext ctx(32, 32);
    TSource s(v.Make());
    for (int i = 0; i < s->Bitmaps()->Count(); ++i) {
      s->Bitmaps()->Items(i)->Bitmap()->Assign(&white);
      s->Bitmaps()->Items(i)->Changed();
    }
    TNorvaleShaderLight light;
    light.LightType = 1;
    // The light sits at z 1, on the side the quad's +Z normals face.
    light.Position = TVector3D::Create(0, 0, 1, 1);
    light.Diffuse = TAlphaColorF::Create(1, 1, 1, 1);
    light.ConstantAttenuation = 1;
    light.Intensity = 1;
    light.Enabled = 1;
    ASSERT_TRUE(ctx->BeginScene());
    ctx->Clear(fmx::TAlphaColor(0xFF000000));
    ctx->AddLight(light);
    ctx->SetCameraMatrix(fmx::TMatrix3D::CreateTranslation({0, 0, -1}));
    fmx::TMatrix3D projection = fmx::TMatrix3D::Identity();
    projection.m33 = 0.5f;
    ctx->SetProjectionMatrix(projection);
    // Depth testing is off, so fragments are written whatever depth they get.
    ctx->SetContextState(fmx::TContextState::csZTestOff);
    EXPECT_NO_THROW(ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, declaration, sizeof(TVertex),
                                        4, 2, 6, s->Material()));
    ctx->EndScene();
    // Checked after EndScene, so a shader that failed to build for this variant is reported even
    // when drawing did not throw.
    EXPECT_FALSE(s->DefaultMaterial()->ErrorOnBuildingShader());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<std::uint32_t> pixels(32 * 32);
    ctx->CopyToBits(pixels.data(), 32 * 4, fmx::TRect(0, 0, 32, 32));
    // The centre pixel is index 16*32+16 = 528. Masking off the top byte turns the clear colour
    // 0xFF000000 into zero, so any non-black colour there passes.
    EXPECT_NE(pixels[16 * 32 + 16] & 0x00FFFFFFu, 0u) << "the quad is lit";
  }
}
