// Samplers whose texture is not set: a lit source without its texture draws as if the
// texture were white, the specular-map and parallax switches bring their sampler slots to
// every source and read nothing from them while they are empty, and no two samplers of
// different types share a texture unit.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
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
#include "fmx/Messaging.h"

using namespace Norvale;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;
using nvtest::PointLight;
constexpr int Size = 64;

template <class T>
std::function<TNorvaleDefaultMaterialSource*()> Maker() {
  return [] { return rtl::Create<T>(nullptr); };
}

struct TDrawn {
  std::vector<std::uint32_t> Pixels;
  std::map<int, std::vector<unsigned>> Samplers;
};

// The quad over the whole target, lit by ALights, the camera at (0, 0, 1) looking down -z.
// A square as DrawSquare's, with tangents (+x) and binormals (+y) for the normal maps.
void DrawSquareWithTangents(TNorvaleContext* AContext, fmx::TMaterial* AMaterial) {
  struct TVertex {
    float X, Y, Z, NX, NY, NZ, U, V, TX, TY, TZ, BX, BY, BZ;
  };
  static const TVertex quad[4] = {{-1, -1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0},
                                  {1, -1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0},
                                  {1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0},
                                  {-1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0}};
  static const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  static const fmx::TVertexDeclaration declaration = {{fmx::TVertexFormat::Vertex, 0},
                                                      {fmx::TVertexFormat::Normal, 12},
                                                      {fmx::TVertexFormat::TexCoord0, 24},
                                                      {fmx::TVertexFormat::Tangent, 32},
                                                      {fmx::TVertexFormat::BiNormal, 44}};
  AContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, declaration, sizeof(TVertex), 4, 2, 6,
                           AMaterial);
}

TDrawn Draw(nvtest::TTextureContext& AContext, TNorvaleDefaultMaterialSource& ASource,
            const std::vector<TNorvaleShaderLight>& ALights, bool ATangents = false) {
  TNorvaleContext* ctx = AContext.Get();
  TDrawn drawn;
  EXPECT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::TAlphaColor(0xFF000000));
  ctx->ClearLights();
  for (const TNorvaleShaderLight& light : ALights) ctx->AddLight(light);
  ctx->SetCameraMatrix(fmx::TMatrix3D::CreateTranslation({0, 0, -1}));
  ctx->SetProjectionMatrix(nvtest::HalfDepth());
  ctx->SetMatrix(fmx::TMatrix3D::Identity());
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);
  if (ATangents)
    EXPECT_NO_THROW(DrawSquareWithTangents(ctx, ASource.Material()));
  else
    EXPECT_NO_THROW(nvtest::DrawSquare(ctx, 1, ASource.Material()));
  drawn.Samplers = nvtest::SamplerTypesByUnit();
  ctx->ClearLights();
  ctx->EndScene();
  drawn.Pixels = nvtest::ReadPixels(ctx, Size);
  return drawn;
}

struct TRgb {
  double R, G, B;
};

// The lit sum of one point light (constant attenuation 1) on the quad (normal +z) seen from
// (0, 0, 1), with a white base colour: the material's ambient, diffuse and specular terms.
TRgb LitSum(const TNorvaleDefaultMaterial& AMaterial, const TNorvaleShaderLight& ALight, double AWX, double AWY) {
  const TNorvaleShaderData& d = AMaterial.ShaderData();
  double lx = ALight.Position.X - AWX, ly = ALight.Position.Y - AWY, lz = ALight.Position.Z;
  const double ll = std::sqrt(lx * lx + ly * ly + lz * lz);
  lx /= ll, ly /= ll, lz /= ll;
  double vx = -AWX, vy = -AWY, vz = 1;
  const double vl = std::sqrt(vx * vx + vy * vy + vz * vz);
  vx /= vl, vy /= vl, vz /= vl;
  const double si = d.ShadingIntensity, shininess = d.Material.Shininess;
  double spec = 0;
  switch (AMaterial.ShadingModel()) {
    case TNorvaleShadingModel::smPhong:  // -reflect(L, N) with N = +z is (-lx, -ly, lz)
      spec = std::pow(std::max(-lx * vx - ly * vy + lz * vz, 0.0), shininess);
      break;
    case TNorvaleShadingModel::smBlinnPhong: {
      const double hx = vx + lx, hy = vy + ly, hz = vz + lz;
      spec = std::pow(std::max(0.0, hz / std::sqrt(hx * hx + hy * hy + hz * hz)), shininess);
      break;
    }
    default: break;
  }
  const double diffuse = std::max(0.0, lz) * si, specular = spec * si;
  const bool specularOn = AMaterial.UseSpecular();
  auto channel = [&](double AMatA, double ALightA, double AMatD, double ALightD, double AMatS, double ALightS) {
    const double sum = AMatA * ALightA + AMatD * ALightD * ALight.Intensity * diffuse +
                       (specularOn ? ALightS * specular * AMatS : 0.0);
    return sum * d.Brightness;  // times the white texel
  };
  const TAlphaColorF &a = d.Material.Ambient, &df = d.Material.Diffuse, &s = d.Material.Specular;
  return {channel(a.R, ALight.Ambient.R, df.R, ALight.Diffuse.R, s.R, ALight.Specular.R),
          channel(a.G, ALight.Ambient.G, df.G, ALight.Diffuse.G, s.G, ALight.Specular.G),
          channel(a.B, ALight.Ambient.B, df.B, ALight.Diffuse.B, s.B, ALight.Specular.B)};
}

::testing::AssertionResult Near(std::uint32_t APixel, const TRgb& AWant, int AX, int AY) {
  const double got[3] = {((APixel >> 16) & 0xFF) / 255.0, ((APixel >> 8) & 0xFF) / 255.0, (APixel & 0xFF) / 255.0};
  const double want[3] = {std::clamp(AWant.R, 0.0, 1.0), std::clamp(AWant.G, 0.0, 1.0), std::clamp(AWant.B, 0.0, 1.0)};
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > 2.0 / 255.0)
      return ::testing::AssertionFailure() << "pixel (" << AX << ", " << AY << ") channel " << c << ": got "
                                           << got[c] * 255 << ", want " << want[c] * 255;
  return ::testing::AssertionSuccess();
}

// No unit holds samplers of two types (the draw would be an error; some drivers crash on it).
::testing::AssertionResult OneSamplerTypePerUnit(const std::map<int, std::vector<unsigned>>& AUnits) {
  for (const auto& [unit, types] : AUnits)
    for (unsigned type : types)
      if (type != types.front())
        return ::testing::AssertionFailure() << "unit " << unit << " holds samplers of types " << std::hex
                                             << types.front() << " and " << type;
  return ::testing::AssertionSuccess();
}

const std::pair<int, int> Probes[] = {{32, 32}, {5, 5}, {60, 10}, {16, 48}, {40, 30}, {44, 36}};

}  // namespace

// Lambert, Phong and Blinn-Phong start textured: without a texture they draw as if it were
// white, which is the lighting sum itself.
TEST(MaterialUnsetTextures, ALitSourceWithoutItsTextureDrawsTheLightingSum) {
  NV_REQUIRE_GL();
  struct TCase {
    const char* Name;
    std::function<TNorvaleDefaultMaterialSource*()> Make;
    TNorvaleShaderLight Light;
  };
  const TCase cases[] = {
      {"Lambert", Maker<TNorvaleLambertMaterialSource>(), PointLight(0.3f, -0.2f, 0.8f)},
      {"Phong", Maker<TNorvalePhongMaterialSource>(), PointLight(0.3f, 0.1f, 0.9f)},
      {"Blinn", Maker<TNorvaleBlinnMaterialSource>(), PointLight(-0.4f, 0.2f, 1.0f)},
      {"Default with texture 0", [] {
         auto* s = rtl::Create<TNorvaleDefaultMaterialSource>(nullptr);
         s->SetUseLighting(true);
         s->SetUseTexture0(true);
         return s;
       },
       PointLight(0.0f, 0.5f, 0.7f)},
  };
  nvtest::TTextureContext ctx(Size, Size);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSource s(c.Make());
    ASSERT_TRUE(s->GetUseTexturing() && s->GetUseTexture0());
    ASSERT_NE(s->FindBitmapEntryByName("Texture0"), nullptr);
    ASSERT_TRUE(s->GetTexture()->IsEmpty()) << "no texture set";
    s->SetDiffuseF(TAlphaColorF::Create(0.8f, 0.6f, 0.4f, 1));
    s->SetAmbientF(TAlphaColorF::Create(0.3f, 0.3f, 0.3f, 1));
    s->SetSpecularF(TAlphaColorF::Create(0.5f, 0.5f, 0.5f, 1));
    s->SetShininess(20);
    const TDrawn drawn = Draw(ctx, *s, {c.Light});
    for (auto [x, y] : Probes) {
      const double wx = (x + 0.5) / Size * 2 - 1, wy = 1 - (y + 0.5) / Size * 2;
      EXPECT_TRUE(Near(drawn.Pixels[y * Size + x], LitSum(*s->DefaultMaterial(), c.Light, wx, wy), x, y));
    }
    // A texture set afterwards is what draws, not the white stand-in.
    fmx::TBitmap red(2, 2);
    red.Clear(fmx::TAlphaColor(0xFFFF0000));
    s->SetTexture(&red);
    const TDrawn textured = Draw(ctx, *s, {c.Light});
    EXPECT_EQ(textured.Pixels[32 * Size + 32] & 0x0000FFFFu, 0u) << "no green or blue through a red texture";
    EXPECT_NE(textured.Pixels[32 * Size + 32] & 0x00FF0000u, 0u);
  }
}

// The switches whose shaders sample a map the source may not keep: each brings its slot,
// whether set from code or by a definition's "Maps" extension, and an empty map changes
// nothing (it reads as black: no added specular colour, no parallax shift).
TEST(MaterialUnsetTextures, SpecularAndParallaxSwitchesWorkOnEverySource) {
  NV_REQUIRE_GL();
  struct TCase {
    const char* Name;
    std::function<TNorvaleDefaultMaterialSource*()> Make;
    const char* Entry;
    std::function<void(TNorvaleDefaultMaterialSource&)> SwitchOn;
    bool SamePicture = true;  // the bumped normal takes another form with parallax
  };
  const auto specular = [](TNorvaleDefaultMaterialSource& S) { S.SetUseSpecularMapping(true); };
  const auto parallax = [](TNorvaleDefaultMaterialSource& S) { S.SetUseParallaxOcclusion(true); };
  const auto fromMaps = [](TNorvaleDefaultMaterialSource& S) {
    TMaterialDef def(nullptr, "");
    S.StoreToDefinition(&def);
    def.ClearTextures();
    def.GetExtension("Maps")->Properties().AddOrSetValue("UseSpecularMapping", rtl::TValue::From<bool>(true));
    S.LoadFromDefinition(&def);
  };
  auto litDefault = [] {
    auto* s = rtl::Create<TNorvaleDefaultMaterialSource>(nullptr);
    s->SetUseLighting(true);
    s->SetUseTexture0(true);
    return s;
  };
  const TCase cases[] = {
      {"Default specular map", litDefault, "SpecularMapTexture", specular},
      {"Lambert specular map", Maker<TNorvaleLambertMaterialSource>(), "SpecularMapTexture", specular},
      {"Phong specular map", Maker<TNorvalePhongMaterialSource>(), "SpecularMapTexture", specular},
      {"Blinn specular map", Maker<TNorvaleBlinnMaterialSource>(), "SpecularMapTexture", specular},
      {"NormalMap specular map", Maker<TNorvaleNormalMapMaterialSource>(), "SpecularMapTexture", specular},
      {"POM specular map", Maker<TNorvalePOMMaterialSource>(), "SpecularMapTexture", specular},
      {"VertexColor specular map", Maker<TNorvaleVertexColorMaterialSource>(), "SpecularMapTexture", specular},
      {"Blinn specular map from a definition", Maker<TNorvaleBlinnMaterialSource>(), "SpecularMapTexture", fromMaps},
      {"Default parallax", litDefault, "POMTexture", parallax},
      {"Lambert parallax", Maker<TNorvaleLambertMaterialSource>(), "POMTexture", parallax},
      {"Phong parallax", Maker<TNorvalePhongMaterialSource>(), "POMTexture", parallax},
      {"Blinn parallax", Maker<TNorvaleBlinnMaterialSource>(), "POMTexture", parallax},
      {"NormalMap parallax", Maker<TNorvaleNormalMapMaterialSource>(), "POMTexture", parallax, false},
      {"BumpMap parallax", Maker<TNorvaleBumpMapMaterialSource>(), "POMTexture", parallax, false},
  };
  nvtest::TTextureContext ctx(Size, Size);
  const std::vector<TNorvaleShaderLight> lights = {PointLight(0.3f, -0.2f, 0.8f)};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSource s(c.Make());
    const TDrawn before = Draw(ctx, *s, lights);
    ASSERT_NO_THROW(c.SwitchOn(*s));
    EXPECT_NE(s->FindBitmapEntryByName(c.Entry), nullptr);
    TDrawn after;
    ASSERT_NO_THROW(after = Draw(ctx, *s, lights));
    EXPECT_FALSE(s->DefaultMaterial()->ErrorOnBuildingShader());
    if (c.SamePicture) {
      EXPECT_TRUE(after.Pixels == before.Pixels) << "the empty map changes the picture";
    }
  }
}

// A normal map switched on without its texture reads a flat normal, and a height map (the
// parallax and displacement maps) a flat height: the surface draws as with the map off.
TEST(MaterialUnsetTextures, AnUnsetNormalOrHeightMapDrawsAsTheMapSwitchedOff) {
  NV_REQUIRE_GL();
  struct TCase {
    const char* Name;
    std::function<TNorvaleDefaultMaterialSource*()> Make;
    std::function<void(TNorvaleDefaultMaterialSource&, bool)> Switch;
  };
  const auto normalMap = [](TNorvaleDefaultMaterialSource& S, bool AOn) { S.SetUseNormalMapping(AOn); };
  const auto parallax = [](TNorvaleDefaultMaterialSource& S, bool AOn) { S.SetUseParallaxOcclusion(AOn); };
  const auto displacement = [](TNorvaleDefaultMaterialSource& S, bool AOn) { S.SetUseDisplacementMapping(AOn); };
  const TCase cases[] = {
      {"NormalMap normal map", Maker<TNorvaleNormalMapMaterialSource>(), normalMap},
      {"BumpMap normal map", Maker<TNorvaleBumpMapMaterialSource>(), normalMap},
      {"POM normal map", Maker<TNorvalePOMMaterialSource>(), normalMap},
      {"PBR normal map", Maker<TNorvalePBRMaterialSource>(), normalMap},
      {"POM parallax map", Maker<TNorvalePOMMaterialSource>(), parallax},
      {"PBR parallax map", Maker<TNorvalePBRMaterialSource>(), parallax},
      {"NormalMap displacement map", Maker<TNorvaleNormalMapMaterialSource>(), displacement},
      {"POM displacement map", Maker<TNorvalePOMMaterialSource>(), displacement},
  };
  nvtest::TTextureContext ctx(Size, Size);
  // Off to one side: a normal tilted by the map changes what the light makes of the surface.
  const std::vector<TNorvaleShaderLight> lights = {PointLight(0.6f, -0.4f, 0.5f)};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSource s(c.Make());
    c.Switch(*s, true);
    const TDrawn on = Draw(ctx, *s, lights, true);
    c.Switch(*s, false);
    const TDrawn off = Draw(ctx, *s, lights, true);
    EXPECT_FALSE(s->DefaultMaterial()->ErrorOnBuildingShader());
    int worst = 0, worstAt = 0;
    for (int i = 0; i < Size * Size; ++i)
      for (int shift : {0, 8, 16}) {
        const int d = std::abs(int((on.Pixels[i] >> shift) & 0xFF) - int((off.Pixels[i] >> shift) & 0xFF));
        if (d > worst) worst = d, worstAt = i;
      }
    EXPECT_LE(worst, 3) << "pixel (" << worstAt % Size << ", " << worstAt / Size << "): " << std::hex
                        << on.Pixels[worstAt] << " with the map, " << off.Pixels[worstAt] << " without";
    EXPECT_NE(off.Pixels[32 * Size + 32] & 0x00FFFFFFu, 0u) << "the light reaches the surface";
  }
}

// After a context reset the stand-ins are made again: their old names may be gone (or name
// something else) in the new context.
TEST(MaterialUnsetTextures, TheStandInsAreMadeAgainAfterAContextReset) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  const std::vector<TNorvaleShaderLight> lights = {PointLight(0.3f, -0.2f, 0.8f)};
  TSource lambert(rtl::Create<TNorvaleLambertMaterialSource>(nullptr));
  TSource normalMap(rtl::Create<TNorvaleNormalMapMaterialSource>(nullptr));
  const TDrawn lit = Draw(ctx, *lambert, lights), bumped = Draw(ctx, *normalMap, lights, true);
  // The context's objects lost, as a new context would have none of them.
  for (const std::uint32_t color : {0xFFFFFFFFu, 0xFFFF8080u, 0xFF000000u}) {
    const auto name = static_cast<GLuint>(TNorvaleContext::StandInTexture(fmx::TAlphaColor(color))->Handle());
    glDeleteTextures(1, &name);
  }
  fmx::TMessageManager::DefaultManager().SendMessage(nullptr, new fmx::TContextResetMessage());
  EXPECT_TRUE(Draw(ctx, *lambert, lights).Pixels == lit.Pixels);
  EXPECT_TRUE(Draw(ctx, *normalMap, lights, true).Pixels == bumped.Pixels);
  EXPECT_NE(lit.Pixels[32 * Size + 32] & 0x00FFFFFFu, 0u);
}

// Reflections and refractions sample through the texture helpers, which the vertex-colour
// material (no texturing) lacked.
TEST(MaterialUnsetTextures, VertexColorReflectsAndRefracts) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  for (const bool reflections : {true, false}) {
    SCOPED_TRACE(reflections ? "reflections" : "refractions");
    TSource s(rtl::Create<TNorvaleVertexColorMaterialSource>(nullptr));
    if (reflections) {
      s->SetReflections(true);
      s->SetReflectionPower(0.5f);
    } else {
      s->SetRefractions(true);
      s->SetRefractionPower(0.5f);
    }
    ASSERT_NO_THROW(Draw(ctx, *s, {PointLight(0, 0, 1)}));
    EXPECT_FALSE(s->DefaultMaterial()->ErrorOnBuildingShader());
  }
}

// Samplers of passes that are not there (shadow maps, the environment cube) each get a unit
// of their own, apart from the 2D samplers.
TEST(MaterialUnsetTextures, SamplersWithoutATextureKeepToTheirOwnUnit) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  struct TCase {
    const char* Name;
    std::function<TNorvaleDefaultMaterialSource*()> Make;
  };
  const TCase cases[] = {{"Default", Maker<TNorvaleDefaultMaterialSource>()},
                         {"Lambert", Maker<TNorvaleLambertMaterialSource>()}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSource s(c.Make());
    s->SetUseLighting(true);
    s->SetShadows(true);
    s->SetEnvironment(true);
    const TDrawn drawn = Draw(ctx, *s, {PointLight(0, 0, 1)});
    ASSERT_GE(drawn.Samplers.size(), 2u);
    EXPECT_TRUE(OneSamplerTypePerUnit(drawn.Samplers));
  }
}
