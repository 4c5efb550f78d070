// Applying a default material: the block filled from the render context (lights, camera,
// fog, boundaries), the shadow-map inputs, and quads drawn on the real context whose
// pixels match the lighting sums computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Context.Viewport.h"
#include "Norvale.Material.Default.h"
#include "Norvale.WindowHooks.h"
#include "context/GLEnvironment.h"
#include "fmx/Bitmaps.h"
#include "rtl/Log.h"
#include "rtl/StringList.h"

using namespace Norvale;

namespace nvtest {

// What the viewport hands a frame's context: its lights and its camera.
class TApplyViewport : public fmx::TFmxObject, public INorvaleViewport {
 public:
  // No owner is passed: each test holds its viewport on the stack for the length of its scope.
  TApplyViewport() : TFmxObject(nullptr) {}
  // Copied into the context in list order, disabled ones included, each time ApplyLightSettings
  // runs; choosing which lights to use is left to the material.
  std::vector<TNorvaleShaderLight> Lights;
  // Handed to the context by Prepare; DrawQuad overwrites it with its own camera before every
  // draw.
  fmx::TMatrix3D CameraMatrix = fmx::TMatrix3D::Identity();

  fmx::TFmxObject* GetViewportObject() override { return this; }
  // Null context, renderer and camera: the tests here pass the context to Prepare and to the
  // material calls themselves.
  fmx::TContext3D* GetContext() override { return nullptr; }
  TRenderer* GetCurrentRenderer() override { return nullptr; }
  void SetCurrentRenderer(TRenderer*) override {}
  TRenderer* GetMainPassRenderer() override { return nullptr; }
  fmx::TCamera* GetCurrentCamera() override { return nullptr; }
  // A 64 by 64 viewport at scale 1, cleared to opaque black.
  Single GetViewportScale() override { return 1; }
  Single GetViewportWidth() override { return 64; }
  Single GetViewportHeight() override { return 64; }
  fmx::TAlphaColor GetViewportColor() override { return fmx::TAlphaColor(0xFF000000); }
  // Only a TNorvaleContext takes the lights; any other context is left as it was. Clearing first
  // makes each call replace the context's lights rather than add to them, so
  // FirstThirtyTwoEnabledLights can shrink the list from 50 to 3 and call Prepare again.
  void ApplyLightSettings(fmx::TContext3D* AContext) override {
    auto* context = dynamic_cast<TNorvaleContext*>(AContext);
    if (!context) return;
    context->ClearLights();
    for (const TNorvaleShaderLight& light : Lights) context->AddLight(light);
  }
  void AddRenderPass(rtl::TComponent*) override {}
  void RemoveRenderPass(rtl::TComponent*) override {}
  void UpdateRenderPasses() override {}

  // Lights and camera into AContext, as the viewport does before it draws.
  void Prepare(TNorvaleContext* AContext) {
    // Lights first, then the camera matrix, on the same context the material later reads from.
    ApplyLightSettings(AContext);
    AContext->SetCameraMatrix(CameraMatrix);
  }
};

}  // namespace nvtest

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;
using nvtest::PointLight;

// A pass kind standing in for a shadow-map pass.
class TTestShadowPass : public nvtest::TTestPass {
  NV_CLASS(TTestShadowPass, nvtest::TTestPass)
 public:
  using TTestPass::TTestPass;
};
// With StaticClass from here, RegisterMaterialPassKind maps this class to ShadowMap inside
// ShadowMapInputsByIndex; unmapped, MaterialPassKind reports it as None.
NV_IMPLEMENT_CLASS(TTestShadowPass, "Tests.MaterialApply")

// Pass kinds standing in for the reflection and environment passes.
class TTestReflectionPass : public nvtest::TTestPass {
  NV_CLASS(TTestReflectionPass, nvtest::TTestPass)
 public:
  using TTestPass::TTestPass;
};
// Mapped to Reflection only inside ReflectionNeedsAnEnabledPassAndPower.
NV_IMPLEMENT_CLASS(TTestReflectionPass, "Tests.MaterialApply")
class TTestEnvironmentPass : public nvtest::TTestPass {
  NV_CLASS(TTestEnvironmentPass, nvtest::TTestPass)
 public:
  using TTestPass::TTestPass;
};
// Mapped to Environment only inside EnvironmentTakesTheTransposedBiasMatrix.
NV_IMPLEMENT_CLASS(TTestEnvironmentPass, "Tests.MaterialApply")

// Exposes the source's input map under any name.
class TInputSource : public TNorvaleDefaultMaterialSource {
 public:
  using TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource;
  using TNorvaleDefaultMaterialSource::SetInput;
};

}  // namespace

TEST(MaterialApply, FirstThirtyTwoEnabledLights) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  nvtest::TApplyViewport viewport;
  // Intensity i tags each light, so a slot in the block can be traced back to its light: the
  // enabled tags are 0 to 6, 10 to 16, and so on up to 40 to 46.
  for (int i = 0; i < 50; ++i) {
    TNorvaleShaderLight light = PointLight(0, 0, 1);
    light.Intensity = static_cast<float>(i);
    light.Enabled = i % 10 < 7 ? 1 : 0;  // 35 of the 50 are on
    viewport.Lights.push_back(light);
  }
  viewport.Prepare(ctx.Get());
  auto s = TSource(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  m->ApplyLights(ctx.Get());
  // Of the 35 enabled lights the block takes the first 32 in list order, tags 0 to 43, so 44, 45
  // and 46 fall out.
  EXPECT_EQ(m->ShaderData().LightsCount, 32);
  std::vector<float> expected;
  // The material's rule again: enabled lights in order, stopping at 32 entries.
  for (int i = 0; i < 50 && expected.size() < 32; ++i)
    if (i % 10 < 7) expected.push_back(static_cast<float>(i));
  for (int k = 0; k < 32; ++k) EXPECT_EQ(m->ShaderData().Lights[k].Intensity, expected[k]) << k;

  // Three lights tagged 0, 1 and 2, with the middle one off; Prepare then clears the context's 50
  // lights and adds these three.
  viewport.Lights.resize(3);
  viewport.Lights[1].Enabled = 0;
  viewport.Prepare(ctx.Get());
  m->ApplyLights(ctx.Get());
  // Enabled lights are packed with no gap, so tag 2 moves up to slot 1 and the count drops to 2.
  EXPECT_EQ(m->ShaderData().LightsCount, 2);
  EXPECT_EQ(m->ShaderData().Lights[1].Intensity, 2);
  // Slot 2 still holds tag 2 (expected[2]) from the 50-light apply, because it is not cleared.
  EXPECT_EQ(m->ShaderData().Lights[2].Intensity, expected[2]) << "slots past the count keep their contents";
}

TEST(MaterialApply, EyeAndViewDirectionFromTheCameraMatrix) {
  NV_REQUIRE_GL();
  // A 48 by 32 target, so ViewSize below can tell width from height.
  nvtest::TTextureContext ctx(48, 32);
  nvtest::TApplyViewport viewport;
  // A rotation of 90 degrees about y, then a translation.
  fmx::TMatrix3D camera = fmx::TMatrix3D::Identity();
  // The upper 3x3 becomes the rows (0, 0, -1), (0, 1, 0) and (1, 0, 0); m41 to m43 carry the
  // translation (2, 3, 4).
  camera.m11 = 0;
  camera.m13 = -1;
  camera.m31 = 1;
  camera.m33 = 0;
  camera.m41 = 2;
  camera.m42 = 3;
  camera.m43 = 4;
  viewport.CameraMatrix = camera;
  viewport.Prepare(ctx.Get());
  ctx->SetNearPlane(0.5f);
  ctx->SetFarPlane(250);
  // A clip plane in slot 0 and translucent rendering each set one bit of Options.
  ctx->ActivateClipPlane(0, TPlaneF{0, 1, 0, -2});
  ctx->SetTranslucentRendering(true);
  auto s = TSource(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  m->SetNormalIntensity(3);
  m->SetInverseNormalMapping(true);
  // No instances going in, so the one that ApplyMatrices adds is the only one counted.
  ctx->UnsetInstances();
  m->ApplyMatrices(ctx.Get());
  const TNorvaleShaderData& d = m->ShaderData();
  // e_i = -(row i . translation): row 0 (0, 0, -1), row 1 (0, 1, 0), row 2 (1, 0, 0).
  EXPECT_EQ(d.EyePos, TVector3D::Create(4, -3, -2, 1));
  // ViewDir (1, 0, 0) matches the third row (m31, m32, m33); for this matrix that is also the
  // third column negated.
  EXPECT_EQ(d.ViewDir.X, 1);
  EXPECT_EQ(d.ViewDir.Y, 0);
  EXPECT_EQ(d.ViewDir.Z, 0);
  // The camera matrix passes into the block unchanged.
  EXPECT_EQ(d.ViewMatrix, camera);
  // Width and height come from the target, near and far from the planes set above: (48, 32, 0.5,
  // 250).
  EXPECT_EQ(d.ViewSize, TVector3D::Create(48, 32, 0.5f, 250));
  EXPECT_EQ(d.Options, ShaderOptionClipPlane | ShaderOptionTranslucent);
  EXPECT_EQ(d.ClippingPlane, TVector3D::Create(0, 1, 0, -2));
  // Intensity 3 with inverse normal mapping is stored negated.
  EXPECT_EQ(d.PassData.NormalIntensity, -3);
  EXPECT_EQ(ctx->InstanceCount(), 1) << "the model matrix is the one instance";
  // With the clip plane and translucency turned off again, the next apply clears both bits and
  // zeroes the stored plane.
  ctx->DeactivateClipPlane(0);
  ctx->SetTranslucentRendering(false);
  m->ApplyMatrices(ctx.Get());
  EXPECT_EQ(d.Options, 0);
  EXPECT_EQ(d.ClippingPlane, TVector3D::Create(0, 0, 0, 0));
  // Takes away the instance this apply added.
  ctx->UnsetInstances();
}

TEST(MaterialApply, FogClampsAndBits) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  auto s = TSource(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  // Each case gives the fog as set, then the mode word and the start and end the block should
  // hold.
  struct TCase {
    bool Enabled;
    std::uint8_t Mode;
    float Start, End;
    std::int32_t Bits;
    float ClampedStart, ClampedEnd;
  };
  // Bits is the mode with bit 0 added when fog is on: 2 gives 3, 4 stays 4, 8 gives 9. Start and
  // end land between 0.1 and 1000: 0.01 becomes 0.1, 5000 becomes 1000, -3 becomes 0.1 and 0.05
  // becomes 0.1, while 50 and 60 pass through even with fog off.
  for (const TCase& c : {TCase{true, 2, 0.01f, 5000, 3, 0.1f, 1000}, TCase{false, 4, 50, 60, 4, 50, 60},
                         TCase{true, 8, -3, 0.05f, 9, 0.1f, 0.1f}}) {
    // Density 0.25 comes through unclamped in every case.
    TNorvaleFogSettings fog = TNorvaleFogSettings::Create(c.Enabled, c.Mode, 0.25f, c.Start, c.End);
    fog.Color = TAlphaColorF::Create(0.5f, 0.25f, 0.125f, 1);
    ctx->SetFog(fog);
    // The same material serves every case, so each apply has to overwrite every fog field.
    m->ApplyFog(ctx.Get());
    const TNorvaleShaderData& d = m->ShaderData();
    EXPECT_EQ(d.FogMode, c.Bits);
    EXPECT_EQ(d.FogDensity, 0.25f);
    EXPECT_EQ(d.FogStart, c.ClampedStart);
    EXPECT_EQ(d.FogEnd, c.ClampedEnd);
    EXPECT_EQ(d.FogColor, fog.Color);
  }
}

TEST(MaterialApply, ShadowMapInputsByIndex) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  // Owner of the passes; they are freed with it at the end of the test.
  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  // From here on, passes of this class count as shadow-map passes; the mapping is undone before
  // the test ends.
  RegisterMaterialPassKind(TTestShadowPass::StaticClass(), TNorvaleMaterialPassKind::ShadowMap);
  auto s = rtl::TOwned<TInputSource>(rtl::Create<TInputSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  // Shadows on; with them off, ApplyShadowMaps reads no inputs, as checked below.
  s->SetShadows(true);
  // A matrix whose m41 carries AValue, so each slot shows which pass it came from.
  auto matrixOf = [](float AValue) {
    fmx::TMatrix3D matrix = fmx::TMatrix3D::Identity();
    matrix.m41 = AValue;
    return matrix;
  };
  auto* two = rtl::Create<TTestShadowPass>(owner.get());
  two->Matrix = matrixOf(2);
  auto* nine = rtl::Create<TTestShadowPass>(owner.get());
  nine->Matrix = matrixOf(9);
  auto* plain = rtl::Create<nvtest::TTestPass>(owner.get());
  plain->Matrix = matrixOf(5);
  // A plain pass whose input pass is a shadow-map pass counts through it.
  auto* chained = rtl::Create<nvtest::TTestPass>(owner.get());
  chained->Input = two;
  // The digit after ShadowMapTexture is the slot index. 2 fills slot 2. 9 lies past the eight
  // slots and X is no digit, so neither is written. 5 names a pass of no shadow kind and is
  // skipped. 6 is the chained pass and takes two's matrix.
  s->SetInput("ShadowMapTexture2", two);
  s->SetInput("ShadowMapTexture9", nine);
  s->SetInput("ShadowMapTextureX", nine);
  s->SetInput("ShadowMapTexture5", plain);
  s->SetInput("ShadowMapTexture6", chained);
  m->ApplyShadowMaps(ctx.Get());
  const TNorvaleShaderData& d = m->ShaderData();
  // Only slots 2 and 6 read 2; the other six of the eight stay 0.
  for (int i = 0; i < 8; ++i) {
    const float expected = i == 2 || i == 6 ? 2.0f : 0.0f;
    EXPECT_EQ(d.PassData.ShadowMapMatrix[i].m41, expected) << i;
  }
  // Without shadows nothing is read.
  two->Matrix = matrixOf(7);
  s->SetShadows(false);
  m->ApplyShadowMaps(ctx.Get());
  EXPECT_EQ(d.PassData.ShadowMapMatrix[2].m41, 2);
  UnregisterMaterialPassKind(TTestShadowPass::StaticClass());
  // Unregistered, the class reads as no kind again.
  EXPECT_EQ(MaterialPassKind(two), TNorvaleMaterialPassKind::None);
}

TEST(MaterialApply, TexturePoolTilingsAndAnOverfullPool) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  auto s = TSource(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  // Entries added to the material's pool directly, past the block's 16 tilings.
  for (int i = 0; i < 18; ++i) {
    // Entries 0 to 17 get tilings 1 to 18 in x. The block holds 16 tilings, so the tilings 17 and
    // 18 have no slot.
    TNorvaleTexturePoolEntry* entry = m->Textures()->Add();
    entry->SetDisplayName("T" + std::to_string(i));
    entry->SetTiling(fmx::TPointF{static_cast<float>(i + 1), 1});
  }
  // Opacity goes to Features.X and the translucent distance to PassData.
  ctx->SetCurrentOpacity(0.5f);
  ctx->SetTranslucentDistance(7);
  m->ApplyTexturePool(ctx.Get());
  const TNorvaleShaderData& d = m->ShaderData();
  // The count is the pool's full 18, although only 16 tilings are copied.
  EXPECT_EQ(d.Material.Textures, 18);
  EXPECT_EQ(d.Material.Features.X, 0.5f);
  EXPECT_EQ(d.PassData.TranslucentDistance, 7);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(d.Material.Texture[i].Tiling.X, i + 1) << i;
  EXPECT_EQ(d.Lights[0].LightType, 0) << "nothing written past the tilings";
  // Opacity goes back to 1 on the context.
  ctx->SetCurrentOpacity(1);
}

// --- Pixels ----------------------------------------------------------------------------------

namespace {

// Side of the square render target in pixels; readback is a Size*Size vector indexed y * Size + x,
// with row 0 at the top.
constexpr int Size = 64;

struct TRgb {
  // Expected channels run from 0 to 1; a LightingSum may go past 1, and Near clamps it.
  double R, G, B;
};

// Draws the quad over the whole target (y up in clip space, texture v 0 at the top) with
// AMaterial, the camera at (0, 0, 1) looking down -z and a projection that halves z.
std::vector<std::uint32_t> DrawQuad(nvtest::TTextureContext& AContext, nvtest::TApplyViewport& AViewport,
                                    fmx::TMaterial* AMaterial, const fmx::TMatrix3D& AProjection = nvtest::HalfDepth()) {
  TNorvaleContext* ctx = AContext.Get();
  EXPECT_TRUE(ctx->BeginScene());
  // The opaque black clear is what any pixel the quad leaves uncovered reads afterwards.
  ctx->Clear(fmx::TAlphaColor(0xFF000000));
  // A translation by -1 in z is the view of a camera at (0, 0, 1). It is set on the viewport so
  // that Prepare hands it to the context together with the lights.
  AViewport.CameraMatrix = fmx::TMatrix3D::CreateTranslation({0, 0, -1});
  AViewport.Prepare(ctx);
  // The projection is set after Prepare and the model matrix is identity, so the square's world x
  // and y are what PixelPosition returns.
  ctx->SetProjectionMatrix(AProjection);
  ctx->SetMatrix(fmx::TMatrix3D::Identity());
  // No depth test and no blending: each covered pixel holds the shaded colour alone.
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);
  nvtest::DrawSquare(ctx, 1, AMaterial);
  ctx->EndScene();
  // Read after EndScene, Size by Size pixels.
  return nvtest::ReadPixels(ctx, Size);
}

// The world position of the centre of pixel (x, y), rows top-down.
void PixelPosition(int AX, int AY, double& AWX, double& AWY) {
  // Maps the pixel centre into -1 to 1 with y flipped: pixel (32, 32) maps to (0.015625,
  // -0.015625) and pixel (0, 0) to (-0.984375, 0.984375).
  AWX = (AX + 0.5) / Size * 2 - 1;
  AWY = 1 - (AY + 0.5) / Size * 2;
}

// Near reads red at shift 16, green at 8 and blue at 0.
int ChannelOf(std::uint32_t APixel, int AShift) { return static_cast<int>((APixel >> AShift) & 0xFF); }

::testing::AssertionResult Near(std::uint32_t APixel, const TRgb& AExpected, int AX, int AY) {
  const double got[3] = {ChannelOf(APixel, 16) / 255.0, ChannelOf(APixel, 8) / 255.0, ChannelOf(APixel, 0) / 255.0};
  // The framebuffer saturates, so a sum of 1.3 is compared as 1 and a negative sum as 0.
  const double want[3] = {std::clamp(AExpected.R, 0.0, 1.0), std::clamp(AExpected.G, 0.0, 1.0),
                          std::clamp(AExpected.B, 0.0, 1.0)};
  // Each channel may be off by up to 2/255. The first channel that is further off fails the check
  // and reports its pixel and channel.
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > 2.0 / 255.0)
      return ::testing::AssertionFailure() << "pixel (" << AX << ", " << AY << ") channel " << c << ": got "
                                           << got[c] * 255 << ", want " << want[c] * 255;
  return ::testing::AssertionSuccess();
}

// The lighting sum of one point light with constant attenuation 1 on the quad (normal +z),
// the base colour being the material's diffuse colour.
TRgb LightingSum(const TNorvaleDefaultMaterial& AMaterial, const TNorvaleShaderLight& ALight, double AWX,
                 double AWY, bool ABlinn) {
  const TNorvaleShaderData& d = AMaterial.ShaderData();
  const TAlphaColorF& diffuse = d.Material.Diffuse;
  const TAlphaColorF& ambient = d.Material.Ambient;
  const TAlphaColorF& specular = d.Material.Specular;
  // Light direction runs from the surface point to the light; the quad lies at z 0, so its z part
  // is the light's own z.
  double lx = ALight.Position.X - AWX, ly = ALight.Position.Y - AWY, lz = ALight.Position.Z;
  const double len = std::sqrt(lx * lx + ly * ly + lz * lz);
  lx /= len;
  ly /= len;
  lz /= len;
  // With the normal along +z, N.L is the normalised z, and a light below the quad gives 0. There
  // is no distance term: attenuation is taken as a constant 1.
  const double ndotl = std::max(0.0, lz);
  double spec = 0;
  if (ABlinn) {
    // View direction runs from the point to the eye at (0, 0, 1).
    double vx = -AWX, vy = -AWY, vz = 1;
    const double vl = std::sqrt(vx * vx + vy * vy + vz * vz);
    vx /= vl;
    vy /= vl;
    vz /= vl;
    double hx = vx + lx, hy = vy + ly, hz = vz + lz;
    const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
    // Blinn-Phong: the half vector's z, which is its dot with the normal, raised to the material's
    // shininess (20 for LitSource).
    spec = std::pow(std::max(0.0, hz / hl), d.Material.Shininess);
  }
  // The block's ShadingIntensity scales both the diffuse and the specular terms.
  const double si = d.ShadingIntensity;
  auto channel = [&](double AMatA, double ALightA, double AMatD, double ALightD, double AMatS, double ALightS) {
    const double sum = AMatA * ALightA + AMatD * (ALightD * ALight.Intensity * ndotl * si) +
                       (ABlinn ? ALightS * spec * si * AMatS : 0.0);
    // The whole sum is multiplied by the diffuse colour again as the base colour, then by
    // Brightness.
    return sum * AMatD * d.Brightness;
  };
  return {channel(ambient.R, ALight.Ambient.R, diffuse.R, ALight.Diffuse.R, specular.R, ALight.Specular.R),
          channel(ambient.G, ALight.Ambient.G, diffuse.G, ALight.Diffuse.G, specular.G, ALight.Specular.G),
          channel(ambient.B, ALight.Ambient.B, diffuse.B, ALight.Diffuse.B, specular.B, ALight.Specular.B)};
}

// A lit source with fixed colours. LightingSum reads them back from the material's shader data, so
// the sum and the draw use the same values.
TSource LitSource(TNorvaleShadingModel AModel, bool ASpecular) {
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetShadingModel(AModel);
  s->SetUseLighting(true);
  s->SetUseSpecular(ASpecular);
  s->SetDiffuseF(TAlphaColorF::Create(0.8f, 0.6f, 0.4f, 1));
  s->SetAmbientF(TAlphaColorF::Create(0.3f, 0.3f, 0.3f, 1));
  s->SetSpecularF(TAlphaColorF::Create(0.5f, 0.5f, 0.5f, 1));
  s->SetShininess(20);
  return s;
}

// Pixel (x, y) probes: the centre, one near each corner and one off-centre, all inside the quad.
const std::pair<int, int> Probes[] = {{32, 32}, {5, 5}, {60, 10}, {16, 48}, {40, 30}};

}  // namespace

TEST(MaterialPixels, LambertQuadMatchesTheLightingSum) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  nvtest::TApplyViewport viewport;
  // An off-centre light at height 0.8. At the centre pixel L is about (0.284, -0.184, 0.8) /
  // 0.869, so N.L is about 0.92.
  viewport.Lights.push_back(PointLight(0.3f, -0.2f, 0.8f));
  // Lambert without specular, which is why LightingSum is called with ABlinn false below.
  TSource s = LitSource(TNorvaleShadingModel::smLambert, false);
  const auto pixels = DrawQuad(ctx, viewport, s->Material());
  for (auto [x, y] : Probes) {
    double wx, wy;
    PixelPosition(x, y, wx, wy);
    EXPECT_TRUE(Near(pixels[y * Size + x], LightingSum(*s->DefaultMaterial(), viewport.Lights[0], wx, wy, false), x, y));
  }
}

TEST(MaterialPixels, BlinnPhongAddsTheHighlightWhereTheSumPutsIt) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  nvtest::TApplyViewport viewport;
  // The light at (0.5, 0, 1) and the eye at (0, 0, 1) mirror each other about x 0.25 on the quad,
  // where the half vector points straight along +z.
  viewport.Lights.push_back(PointLight(0.5f, 0.0f, 1.0f));
  TSource s = LitSource(TNorvaleShadingModel::smBlinnPhong, true);
  const auto pixels = DrawQuad(ctx, viewport, s->Material());
  // The brightest probe of the CPU sum along the row through the light is the brightest
  // pixel of the row.
  int brightest = 0;
  double best = -1;
  // The pixel row nearest the light's y of 0 is scanned on the CPU for the column with the largest
  // blue sum.
  for (int x = 0; x < Size; ++x) {
    double wx, wy;
    PixelPosition(x, 32, wx, wy);
    const TRgb sum = LightingSum(*s->DefaultMaterial(), viewport.Lights[0], wx, wy, true);
    if (sum.B > best) {
      best = sum.B;
      brightest = x;
    }
  }
  std::vector<std::pair<int, int>> probes(std::begin(Probes), std::end(Probes));
  // That column is checked along with the fixed probes.
  probes.emplace_back(brightest, 32);
  for (auto [x, y] : probes) {
    double wx, wy;
    PixelPosition(x, y, wx, wy);
    EXPECT_TRUE(Near(pixels[y * Size + x], LightingSum(*s->DefaultMaterial(), viewport.Lights[0], wx, wy, true), x, y));
  }
  // The Lambert-only blue at world (0.25, 0), the mirror point, is the baseline; the highlight
  // must lift the brightest pixel more than 0.05 above it.
  double lambert = LightingSum(*s->DefaultMaterial(), viewport.Lights[0], 0.25, 0, false).B;
  EXPECT_GT(ChannelOf(pixels[32 * Size + brightest], 0) / 255.0, lambert + 0.05) << "the highlight is there";
}

// An unlit source whose colour is its Texture0 texel: red on top, blue below.
TSource TexturedSource(fmx::TBitmap& ABitmap) {
  // Lighting is not turned on, so the source is unlit. White diffuse with black ambient and
  // specular leaves the texel's colour as it is.
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetUseTexturing(true);
  s->SetUseTexture0(true);
  s->SetDiffuseF(TAlphaColorF::Create(1, 1, 1, 1));
  s->SetAmbientF(TAlphaColorF::Create(0, 0, 0, 1));
  s->SetSpecularF(TAlphaColorF::Create(0, 0, 0, 1));
  // A 4 by 4 bitmap with rows 0 and 1 red and rows 2 and 3 blue, written between Map and Unmap.
  ABitmap.SetSize(4, 4);
  fmx::TBitmapData data;
  EXPECT_TRUE(ABitmap.Map(fmx::TMapAccess::Write, data));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) data.SetPixel(x, y, y < 2 ? fmx::TAlphaColor(0xFFFF0000) : fmx::TAlphaColor(0xFF0000FF));
  ABitmap.Unmap(data);
  s->SetTexture(&ABitmap);
  return s;
}

TEST(MaterialPixels, TextureIsTheRightWayUp) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  nvtest::TApplyViewport viewport;
  fmx::TBitmap bitmap;
  TSource s = TexturedSource(bitmap);
  // Pixel row 4 of 64 lies near the top, where v is small and the texel is red; row 60 lies in the
  // blue half.
  const auto pixels = DrawQuad(ctx, viewport, s->Material());
  // Unlit: (emissive + ambient + diffuse + specular) times the texel.
  EXPECT_TRUE(Near(pixels[4 * Size + 32], {1, 0, 0}, 32, 4)) << "red on top";
  EXPECT_TRUE(Near(pixels[60 * Size + 32], {0, 0, 1}, 32, 60)) << "blue at the bottom";
}

// The vertex stage samples the displacement map while the pixel stage samples Texture0:
// each under its own unit.
TEST(MaterialPixels, ADisplacedQuadKeepsItsTexture) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx(Size, Size);
  nvtest::TApplyViewport viewport;
  fmx::TBitmap bitmap;
  TSource s = TexturedSource(bitmap);
  s->SetUseDisplacementMapping(true);
  // Displacement mapping is turned on before the default bitmaps are updated; then the 2 by 2
  // white map replaces the displacement map.
  s->UpdateDefaultBitmaps();
  fmx::TBitmap white(2, 2);
  white.Clear(fmx::TAlphaColor(0xFFFFFFFF));
  s->SetDisplacementMap(&white);
  s->SetDisplacement(TVector3D::Create(0.5f, 0.5f, 0.5f, 1));
  // Depth moves clip x: the quad, pushed 0.5 along its normal (+z), moves half the view
  // to the right (the camera's -1 in z is taken back by the +1).
  fmx::TMatrix3D projection = nvtest::HalfDepth();
  // m31 adds the view z to clip x and m41 adds 1. At view z -0.5 clip x grows by 0.5, a quarter of
  // the view's width of 2, or 16 of its 64 columns.
  projection.m31 = 1;
  projection.m41 = 1;
  const auto pixels = DrawQuad(ctx, viewport, s->Material(), projection);
  // Columns 4 and 10 lie in the 16 uncovered columns; column 40 is inside the shifted quad, which
  // stays red above and blue below.
  EXPECT_TRUE(Near(pixels[4 * Size + 4], {0, 0, 0}, 4, 4)) << "the left quarter is uncovered";
  EXPECT_TRUE(Near(pixels[60 * Size + 10], {0, 0, 0}, 10, 60));
  EXPECT_TRUE(Near(pixels[4 * Size + 40], {1, 0, 0}, 40, 4)) << "red on top";
  EXPECT_TRUE(Near(pixels[60 * Size + 40], {0, 0, 1}, 40, 60)) << "blue at the bottom";
}

// The log windows opened through the window hook while it lives; the hooks before it after.
struct TLogWindowCapture {
  // One OpenLogWindow call: its title, message and reuse flag.
  struct TCall {
    std::string Title;
    std::string Message;
    bool Reuse;
  };
  std::vector<TCall> Calls;
  TWindowHooks Previous;
  // Installs a hook set with only OpenLogWindow filled in and keeps whatever SetWindowHooks
  // returns, to put back later.
  TLogWindowCapture() {
    TWindowHooks hooks;
    hooks.OpenLogWindow = [this](const std::string& ATitle, const std::string& AMessage, bool AReuse) {
      Calls.push_back({ATitle, AMessage, AReuse});
    };
    Previous = SetWindowHooks(std::move(hooks));
  }
  // Puts back the hooks that were there before.
  ~TLogWindowCapture() { SetWindowHooks(std::move(Previous)); }
};

// A shader that fails to compile: at design time the failure is shown in the shared log
// window under a title naming the source and the material skips applying until it
// registers its shaders again; at run time it raises.
TEST(MaterialApply, CompileFailuresAtDesignAndRunTime) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  // Each pass builds its own source and capture, so design time and run time share nothing but the
  // context.
  for (const bool designing : {true, false}) {
    SCOPED_TRACE(designing ? "design time" : "run time");
    TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
    // Only the design-time source gets a name; UnnamedSourceTitle covers the title without one.
    if (designing) s->SetName("Broken");
    s->SetDesigning(designing);
    rtl::TStringList lines;
    lines.Add("this is no GLSL;");
    // One line of non-GLSL as the surface shader makes the build fail on Apply.
    s->SetSurfaceShader(&lines);
    // Declared after the source, so the hooks are restored before the source is freed.
    TLogWindowCapture windows;
    ASSERT_TRUE(ctx->BeginScene());
    if (designing) {
      EXPECT_NO_THROW(s->Material()->Apply(ctx.Get()));
      EXPECT_TRUE(s->DefaultMaterial()->ErrorOnBuildingShader());
      ASSERT_EQ(windows.Calls.size(), 1u);
      // The title is the source's name, then its class in brackets, then a fixed text.
      EXPECT_EQ(windows.Calls[0].Title, "Broken (TNorvaleDefaultMaterialSource) - failed to compile shader ...");
      EXPECT_NE(windows.Calls[0].Message.find("error"), std::string::npos) << windows.Calls[0].Message;
      // Reuse true means the shared log window is used rather than a new one each time.
      EXPECT_TRUE(windows.Calls[0].Reuse);
      // Skipped until the shaders are registered again.
      EXPECT_NO_THROW(s->Material()->Apply(ctx.Get()));
      EXPECT_EQ(windows.Calls.size(), 1u);
    } else {
      // At run time the failure raises out of Apply, and the error flag stays unset.
      EXPECT_THROW(s->Material()->Apply(ctx.Get()), rtl::Exception);
      EXPECT_FALSE(s->DefaultMaterial()->ErrorOnBuildingShader());
    }
    // The scene is closed in both branches before the next pass starts one.
    ctx->EndScene();
  }
}

// A source without a name is shown as "?"; without a log window the text is a log line.
TEST(MaterialApply, UnnamedSourceTitle) {
  NV_REQUIRE_GL();
  // An empty hook set leaves no log window to open, so the message goes to the log; the earlier
  // hooks come back after EndScene.
  const TWindowHooks previous = SetWindowHooks({});
  nvtest::TTextureContext ctx;
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetDesigning(true);
  rtl::TStringList lines;
  lines.Add("still no GLSL;");
  // This time the vertex shader is broken, and the surface shader is left as it is.
  s->SetVertexShader(&lines);
  // Collects the log lines written while it lives.
  rtl::TLogCapture log;
  ASSERT_TRUE(ctx->BeginScene());
  s->Material()->Apply(ctx.Get());
  ctx->EndScene();
  SetWindowHooks(previous);
  // A question mark stands where the name would be, and the compiler's message follows the colon.
  EXPECT_TRUE(log.Contains("? (TNorvaleDefaultMaterialSource) - failed to compile shader ...: ")) << log.Text();
}

TEST(MaterialApply, ReflectionNeedsAnEnabledPassAndPower) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  RegisterMaterialPassKind(TTestReflectionPass::StaticClass(), TNorvaleMaterialPassKind::Reflection);
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  auto* pass = rtl::Create<TTestReflectionPass>(owner.get());
  // m42 set to 3 marks the pass's matrix where it lands in ReflectTextureMatrix.
  pass->Matrix.m42 = 3;
  s->SetReflections(true);
  s->SetReflectionPass(pass);
  // A reference into the block, so each read below sees the latest apply.
  const TNorvaleShaderData& d = m->ShaderData();
  struct TCase {
    bool Enabled;
    float Power;
    float Expected;
  };
  // Power 0 or a disabled pass leave the matrix as it was.
  for (const TCase& c : {TCase{true, 0, 0}, TCase{false, 0.5f, 0}, TCase{true, 0.5f, 3}}) {
    // The block starts with m42 at 0. The first two cases leave it there, and only an enabled pass
    // with power 0.5 writes 3. Once 3 is written, a later no-op case would still read 3, so the
    // order of the cases matters.
    pass->SetEnabled(c.Enabled);
    s->SetReflectionPower(c.Power);
    m->ApplyReflection(ctx.Get());
    EXPECT_EQ(d.PassData.ReflectTextureMatrix.m42, c.Expected) << c.Enabled << " " << c.Power;
  }
  // A plain pass counts through its input pass.
  auto* plain = rtl::Create<nvtest::TTestPass>(owner.get());
  // The plain pass has no reflection kind but its input does; the new m42 of 4 comes from that
  // input.
  plain->Input = pass;
  pass->Matrix.m42 = 4;
  s->SetReflectionPass(plain);
  m->ApplyReflection(ctx.Get());
  EXPECT_EQ(d.PassData.ReflectTextureMatrix.m42, 4);
  // The mapping is taken away again.
  UnregisterMaterialPassKind(TTestReflectionPass::StaticClass());
}

TEST(MaterialApply, EnvironmentTakesTheTransposedBiasMatrix) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  auto owner = rtl::TOwned<rtl::TComponent>(rtl::Create<rtl::TComponent>(nullptr));
  RegisterMaterialPassKind(TTestEnvironmentPass::StaticClass(), TNorvaleMaterialPassKind::Environment);
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetEnvironment(true);
  // The pass's own matrix is left as it is; what is checked is the fixed bias.
  s->SetEnvironmentPass(rtl::Create<TTestEnvironmentPass>(owner.get()));
  s->DefaultMaterial()->ApplyEnvironment(ctx.Get());
  const TMatrix3D& m = s->DefaultMaterial()->ShaderData().PassData.ReflectTextureMatrix;
  // Scale 0.5 and offset 0.5, the usual map from -1..1 to 0..1, stored transposed, so m14 is 0 and
  // the offsets sit in m41 to m43.
  EXPECT_EQ(m.m11, 0.5f);
  EXPECT_EQ(m.m41, 0.5f) << "transposed: the bias sits in the last row";
  EXPECT_EQ(m.m42, 0.5f);
  EXPECT_EQ(m.m43, 0.5f);
  EXPECT_EQ(m.m14, 0.0f);
  EXPECT_EQ(m.m44, 1.0f);
  UnregisterMaterialPassKind(TTestEnvironmentPass::StaticClass());
}

TEST(MaterialApply, NearLimitHoldsUntilTheNextApply) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  // Set and read back before any apply.
  s->SetNearLimit(5);
  EXPECT_EQ(s->GetNearLimit(), 5);
  ctx->SetNearPlane(0.25f);
  // ApplyMatrices takes the near limit from the context's near plane, replacing 5 with 0.25.
  s->DefaultMaterial()->ApplyMatrices(ctx.Get());
  // Removes the instance that ApplyMatrices left on the context.
  ctx->UnsetInstances();
  EXPECT_EQ(s->GetNearLimit(), 0.25f);
}
