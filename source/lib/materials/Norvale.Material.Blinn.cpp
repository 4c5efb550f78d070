/*
 * Implements the Blinn-Phong material and its source. The constructor writes the shading model
 * straight into the shader data, so the builders made later by the initialise hook pick it up.
 * DoInitialize then switches on lighting, specular, texturing and Texture0 and sets shininess to
 * 50. The source publishes those switches with true as their stored default and makes this
 * material class. A static object registers the source class while the unit loads.
 */
#include "Norvale.Material.Blinn.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleBlinnMaterial, "Norvale.Material.Blinn")
NV_IMPLEMENT_CLASS(TNorvaleBlinnMaterialSource, "Norvale.Material.Blinn")

namespace {
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvaleBlinnMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;
}  // namespace

TNorvaleBlinnMaterial::TNorvaleBlinnMaterial(TNorvaleDefaultMaterialSource* ASource)
    : TNorvaleDefaultMaterial(ASource) {
  // Set directly: the builders are made (with this model) by the initialise hook.
  ShaderData().ShadingModel = static_cast<std::int32_t>(TNorvaleShadingModel::smBlinnPhong);
}

void TNorvaleBlinnMaterial::DoInitialize() {
  inherited::DoInitialize();
  // The inherited hook has already made and built both builders, so each setter below changes
  // defines on existing builders and rebuilds. SetShininess clamps to 0..100, so 50 is kept
  // unchanged.
  SetShininess(50);
  SetUseLighting(true);
  SetUseSpecular(true);
  SetUseTexturing(true);
  SetUseTexture0(true);
}

NV_PUBLISHED(TNorvaleBlinnMaterialSource) {
  using S = TNorvaleBlinnMaterialSource;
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

fmx::TMaterial* TNorvaleBlinnMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleBlinnMaterial>(this); }

}  // namespace Norvale
