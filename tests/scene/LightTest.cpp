// The engine light: clamps, the defaults of its shader record, its definition and how its
// record reaches a material's shader data block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "Norvale.Camera.h"
#include "Norvale.Light.h"
#include "Norvale.Mesh.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Material.ShaderData.h"
#include "Norvale.Transform.h"
#include "ViewportTestSupport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Classes.h"

namespace nvtest {
namespace {

using TLightPtr = rtl::TOwned<TNorvaleLight>;

// One row per property, with the setter and getter as member pointers so that a single loop checks
// every range; Value is set and Expected must read back.
struct TClampCase {
  const char* Name;
  void (TNorvaleLight::*Set)(Single);
  Single (TNorvaleLight::*Get)() const;
  Single Value;
  Single Expected;
};

TEST(LightTest, SettersClampTheirRanges) {
  // The ranges the rows show: intensity 0 to 10, scattering intensity at most 10, exposure at most
  // 1, decay 0 to 2, density at most 10; the three attenuations keep any value, even -5.
  const TClampCase cases[] = {
      {"intensity above", &TNorvaleLight::SetIntensity, &TNorvaleLight::Intensity, 12, 10},
      {"intensity below", &TNorvaleLight::SetIntensity, &TNorvaleLight::Intensity, -1, 0},
      {"intensity inside", &TNorvaleLight::SetIntensity, &TNorvaleLight::Intensity, 3.5f, 3.5f},
      {"scattering intensity", &TNorvaleLight::SetScatteringIntensity, &TNorvaleLight::ScatteringIntensity, 11, 10},
      {"scattering exposure", &TNorvaleLight::SetScatteringExposure, &TNorvaleLight::ScatteringExposure, 2, 1},
      {"scattering decay below", &TNorvaleLight::SetScatteringDecay, &TNorvaleLight::ScatteringDecay, -1, 0},
      {"scattering decay above", &TNorvaleLight::SetScatteringDecay, &TNorvaleLight::ScatteringDecay, 3, 2},
      {"scattering density", &TNorvaleLight::SetScatteringDensity, &TNorvaleLight::ScatteringDensity, 20, 10},
      {"constant attenuation unclamped", &TNorvaleLight::SetConstantAttenuation,
       &TNorvaleLight::ConstantAttenuation, -5, -5},
      {"linear attenuation unclamped", &TNorvaleLight::SetLinearAttenuation, &TNorvaleLight::LinearAttenuation, 50,
       50},
      {"quadratic attenuation unclamped", &TNorvaleLight::SetQuadraticAttenuation,
       &TNorvaleLight::QuadraticAttenuation, 0.25f, 0.25f},
  };
  for (const TClampCase& c : cases) {
    // A fresh light per row, so one row's clamp never feeds the next.
    TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
    (light.get()->*c.Set)(c.Value);
    EXPECT_FLOAT_EQ((light.get()->*c.Get)(), c.Expected) << c.Name;
  }
  TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
  // Sets at index 4 and -1 store nothing: both read back 0, and the scattering intensity keeps its
  // default of 0.1.
  light->SetScattering(4, 5);
  light->SetScattering(-1, 5);
  EXPECT_EQ(light->GetScattering(4), 0);
  EXPECT_EQ(light->GetScattering(-1), 0);
  EXPECT_FLOAT_EQ(light->ScatteringIntensity(), 0.1f);
}

TEST(LightTest, NewLightRecordCarriesTheDefaults) {
  TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
  // The colour becomes the record's Diffuse and the position its Position; the other fields
  // checked below are the defaults of a new light.
  light->SetColor(fmx::TAlphaColor(0xFF804020));
  light->Position()->SetPoint({1, 2, 3});
  TNorvaleShaderLight r = light->LightDescriptionEx();
  EXPECT_EQ(r.Ambient, fmx::TAlphaColorF::Create(0, 0, 0, 1));
  EXPECT_EQ(r.Specular, fmx::TAlphaColorF::Create(1, 1, 1, 1));
  EXPECT_EQ(r.Diffuse, fmx::TAlphaColorF::Create(fmx::TAlphaColor(0xFF804020)));
  EXPECT_EQ(r.ConstantAttenuation, 1);
  EXPECT_EQ(r.LinearAttenuation, 0);
  EXPECT_EQ(r.QuadraticAttenuation, 0);
  EXPECT_EQ(r.Intensity, 1);
  EXPECT_FLOAT_EQ(r.Scattering.X, 0.1f);
  EXPECT_FLOAT_EQ(r.Scattering.Y, 0.0034f);
  EXPECT_FLOAT_EQ(r.Scattering.Z, 1);
  EXPECT_FLOAT_EQ(r.Scattering.W, 0.84f);
  EXPECT_EQ(r.Position.ToPoint3D(), fmx::TPoint3D::Create(1, 2, 3));
  EXPECT_EQ(r.Enabled, 1);
  // The out-parameter form must fill the same bytes as LightDescriptionEx, compared whole with
  // memcmp.
  TNorvaleShaderLight same;
  light->GetShaderLightDescription(same);
  EXPECT_EQ(std::memcmp(&same, &r, sizeof(r)), 0);
}

TEST(LightTest, DefinitionOwnership) {
  {
    TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
    // A light made without an owner gets a definition of its own that nothing owns.
    ASSERT_NE(light->Def(), nullptr);
    EXPECT_TRUE(light->DefIsStandalone());
    EXPECT_EQ(light->Def()->Owner(), nullptr);
  }
  // Under an engine control that is no mesh the light keeps its own definition too.
  rtl::TOwned<TNorvaleTransform> parent(rtl::Create<TNorvaleTransform>(nullptr));
  auto* light = rtl::Create<TNorvaleLight>(parent.get());
  EXPECT_TRUE(light->DefIsStandalone());
}

TEST(LightTest, LoadFromDefinition) {
  rtl::TOwned<TLightDef> def(rtl::Create<TLightDef>(nullptr));
  // An id with a space becomes the name Lamp_1: the space turns into an underscore.
  def->SetId("Lamp 1");
  def->LightType = fmx::TLightType::Spot;
  def->Diffuse = fmx::TAlphaColorF::Create(1, 0, 0, 1);
  def->Ambient = fmx::TAlphaColorF::Create(0.2f, 0.2f, 0.2f, 1);
  def->Specular = fmx::TAlphaColorF::Create(0, 0, 1, 1);
  def->Intensity = 100;  // clamped to 10
  def->ConstantAttenuation = 0.5f;
  def->LinearAttenuation = 0.25f;
  def->QuadraticAttenuation = 0.125f;
  def->ScatteringExposure = 3;  // clamped to 1
  // Only the translation row is set, and the light's position reads (4, -2, 7) from it.
  fmx::TMatrix3D m = fmx::TMatrix3D::Identity();
  m.m41 = 4;
  m.m42 = -2;
  m.m43 = 7;
  def->SetTransform(m);
  // (1, 0, 1) normalized is (sqrt(0.5), 0, sqrt(0.5)), about 0.7071 on X and Z, which the checks
  // below expect.
  def->Direction = {1, 0, 1};
  TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
  light->LoadFromDefinition(def.get());
  // After loading, the light uses the given definition, not one of its own.
  EXPECT_EQ(light->Def(), def.get());
  EXPECT_EQ(light->Name(), "Lamp_1");
  EXPECT_EQ(light->LightType(), fmx::TLightType::Spot);
  // Diffuse (1, 0, 0, 1) reads back as the colour 0xFFFF0000; ambient and specular are kept as the
  // float colours given.
  EXPECT_EQ(light->Color(), fmx::TAlphaColor(0xFFFF0000));
  EXPECT_EQ(light->GetAmbient(), def->Ambient);
  EXPECT_EQ(light->GetSpecular(), def->Specular);
  EXPECT_EQ(light->Intensity(), 10);
  EXPECT_EQ(light->ConstantAttenuation(), 0.5f);
  EXPECT_EQ(light->LinearAttenuation(), 0.25f);
  EXPECT_EQ(light->QuadraticAttenuation(), 0.125f);
  EXPECT_EQ(light->ScatteringExposure(), 1);
  EXPECT_EQ(light->Position()->Point(), fmx::TPoint3D::Create(4, -2, 7));
  // The definition's direction vector becomes the light's direction.
  const fmx::TPoint3D dir = light->AbsoluteDirection().Normalize();
  EXPECT_NEAR(dir.X, std::sqrt(0.5f), 1e-4);
  EXPECT_NEAR(dir.Y, 0, 1e-4);
  EXPECT_NEAR(dir.Z, std::sqrt(0.5f), 1e-4);
}

TEST(LightTest, DirectionTable) {
  // The six axis directions and one skewed one; each goes through DirectionToRotationAngles into
  // the rotation and must come back out of AbsoluteDirection, compared after both are normalized,
  // since only the direction counts.
  const fmx::TPoint3D dirs[] = {{0, 0, 1}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, -1}, {1, -2, 3}};
  for (const fmx::TPoint3D& d : dirs) {
    TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
    light->RotationAngle()->SetPoint(DirectionToRotationAngles(d));
    const fmx::TPoint3D got = light->AbsoluteDirection().Normalize();
    const fmx::TPoint3D want = d.Normalize();
    EXPECT_NEAR(got.X, want.X, 1e-4) << d.X << "," << d.Y << "," << d.Z;
    EXPECT_NEAR(got.Y, want.Y, 1e-4) << d.X << "," << d.Y << "," << d.Z;
    EXPECT_NEAR(got.Z, want.Z, 1e-4) << d.X << "," << d.Y << "," << d.Z;
  }
}

// The record as the shaders read it: the bytes of the data block at the light's slot.
TEST(LightTest, RecordReachesTheShaderDataBlock) {
  NV_REQUIRE_GL();
  rtl::TOwned<fmx::TForm> form(rtl::Create<fmx::TForm>(nullptr));
  form->SetClientSize(32, 32);
  auto* vp = rtl::Create<TNorvaleViewport>(form.get());
  auto* context = dynamic_cast<TNorvaleContext*>(vp->GetContext());
  ASSERT_NE(context, nullptr);
  TLightPtr light(rtl::Create<TNorvaleLight>(nullptr));
  light->SetLightType(fmx::TLightType::Point);
  light->Position()->SetPoint({5, 6, 7});
  light->SetAmbient(fmx::TAlphaColorF::Create(0.25f, 0.5f, 0.75f, 1));
  light->SetIntensity(2.5f);
  light->SetLinearAttenuation(0.5f);
  light->SetScatteringDecay(1.5f);
  // Clearing first leaves this light as the context's only one, so LightsCount must be 1.
  context->ClearLights();
  context->AddLight(light->LightDescriptionEx());
  rtl::TOwned<TNorvaleDefaultMaterialSource> source(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* material = source->DefaultMaterial();
  // ApplyLights brings the context's light records into the material's shader data, which is read
  // below as raw bytes.
  material->ApplyLights(context);
  const TNorvaleShaderData& data = material->ShaderData();
  ASSERT_EQ(data.LightsCount, 1);
  const auto* block = reinterpret_cast<const unsigned char*>(&data);
  // f and i read a float or a 32-bit integer at an offset into the light's slot, which starts 896
  // bytes into the block; memcpy avoids reading through a cast pointer.
  auto f = [&](std::size_t AOffset) {
    float v;
    std::memcpy(&v, block + 896 + AOffset, sizeof(v));
    return v;
  };
  auto i = [&](std::size_t AOffset) {
    std::int32_t v;
    std::memcpy(&v, block + 896 + AOffset, sizeof(v));
    return v;
  };
  // The fields are 4 bytes apart: position is read at offsets 16 to 24 and ambient at 48 to 56,
  // and the values set above (decay 1.5, linear 0.5, intensity 2.5) sit beside defaults such as
  // specular 1 and constant 1.
  EXPECT_EQ(i(0), 1);  // point
  EXPECT_EQ(f(16), 5);
  EXPECT_EQ(f(20), 6);
  EXPECT_EQ(f(24), 7);
  EXPECT_EQ(f(48), 0.25f);  // ambient
  EXPECT_EQ(f(52), 0.5f);
  EXPECT_EQ(f(56), 0.75f);
  EXPECT_EQ(f(80), 1);  // specular
  EXPECT_FLOAT_EQ(f(96), 0.1f);  // scattering
  EXPECT_EQ(f(104), 1.5f);
  // The spot cut-off reads 180 although this light is a point light and nothing set it.
  EXPECT_EQ(f(112), 180);  // spot cut-off
  EXPECT_EQ(f(124), 1);  // constant
  EXPECT_EQ(f(128), 0.5f);  // linear
  EXPECT_EQ(f(132), 0);  // quadratic
  EXPECT_EQ(f(136), 2.5f);  // intensity
  EXPECT_EQ(i(140), 1);  // enabled
}

}  // namespace
}  // namespace nvtest

namespace nvtest {
namespace {

// Under a mesh with a mesh definition, the light's and the camera's own definitions belong
// to that definition; under a mesh without one they keep them.
TEST(LightTest, UnderAMeshTheMeshDefinitionOwnsTheDefinition) {
  // The mesh frees its (non-model) definition when it goes.
  TMeshDef* meshDef = rtl::Create<TMeshDef>(nullptr);
  rtl::TOwned<TNorvaleMesh> mesh(rtl::Create<TNorvaleMesh>(nullptr));
  // The children are created after SetDef, so they are made under a mesh that already has its
  // definition.
  mesh->SetDef(meshDef);
  auto* light = rtl::Create<TNorvaleLight>(mesh.get());
  EXPECT_FALSE(light->DefIsStandalone());
  // The light's definition is not standalone: its owner reference is the mesh definition itself,
  // and the camera below follows the same rule.
  EXPECT_EQ(light->Def()->GetOwnerRef(), meshDef);
  auto* camera = rtl::Create<TNorvaleCamera>(mesh.get());
  EXPECT_FALSE(camera->DefIsStandalone());
  EXPECT_EQ(camera->Def()->GetOwnerRef(), meshDef);

  rtl::TOwned<TNorvaleMesh> bare(rtl::Create<TNorvaleMesh>(nullptr));
  // With the definition cleared, the light and camera made under this mesh keep definitions of
  // their own.
  bare->SetDef(nullptr);
  EXPECT_TRUE(rtl::Create<TNorvaleLight>(bare.get())->DefIsStandalone());
  EXPECT_TRUE(rtl::Create<TNorvaleCamera>(bare.get())->DefIsStandalone());
}

}  // namespace
}  // namespace nvtest
