/*
 * Implements the Phong material and its source. The material picks shading model smPhong in its
 * constructor and, when initialised, turns on lighting, specular, texturing and texture 0 with
 * shininess 50. The source publishes these switches and creates the material.
 */
#include "Norvale.Material.Phong.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvalePhongMaterial, "Norvale.Material.Phong")
NV_IMPLEMENT_CLASS(TNorvalePhongMaterialSource, "Norvale.Material.Phong")

namespace {
// Registers the source class with the runtime while this file's statics are initialised, before
// main runs.
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvalePhongMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;
}  // namespace

TNorvalePhongMaterial::TNorvalePhongMaterial(TNorvaleDefaultMaterialSource* ASource)
    : TNorvaleDefaultMaterial(ASource) {
  // Set directly: the builders are made (with this model) by the initialise hook.
  ShaderData().ShadingModel = static_cast<std::int32_t>(TNorvaleShadingModel::smPhong);
}

void TNorvalePhongMaterial::DoInitialize() {
  inherited::DoInitialize();
  // The inherited initialisation runs first, so these values replace any it set for the same
  // settings.
  SetShininess(50);
  SetUseLighting(true);
  SetUseSpecular(true);
  SetUseTexturing(true);
  SetUseTexture0(true);
}

NV_PUBLISHED(TNorvalePhongMaterialSource) {
  using S = TNorvalePhongMaterialSource;
  // The Default values match what DoInitialize turns on, with vertex colour and colour clipping
  // off; Texture is marked Stored(false).
  return {
      Prop("UseLighting", &S::GetUseLighting, &S::SetUseLighting).Default(true),
      Prop("UseSpecular", &S::GetUseSpecular, &S::SetUseSpecular).Default(true),
      Prop("UseTexturing", &S::GetUseTexturing, &S::SetUseTexturing).Default(true),
      Prop("UseTexture0", &S::GetUseTexture0, &S::SetUseTexture0).Default(true),
      Prop("UseVertexColor", &S::GetUseVertexColor, &S::SetUseVertexColor).Default(false),
      Prop("UseColorClipping", &S::GetUseColorClipping, &S::SetUseColorClipping).Default(false),
      Prop("Texture", &S::GetTexture, &S::SetTexture).Stored(false),
  };
}

fmx::TMaterial* TNorvalePhongMaterialSource::CreateMaterial() { return rtl::Create<TNorvalePhongMaterial>(this); }

}  // namespace Norvale
