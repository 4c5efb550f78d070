/*
 * Provides the Lambert shading material and the material source that creates it. The constructor
 * sets the shading model in the shader data. DoInitialize then runs the inherited initialisation
 * and switches lighting, texturing and the first texture on and specular off. The source publishes
 * those switches with defaults that match these settings, and its CreateMaterial gives each new
 * material this source.
 */
#include "Norvale.Material.Lambert.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleLambertMaterial, "Norvale.Material.Lambert")
NV_IMPLEMENT_CLASS(TNorvaleLambertMaterialSource, "Norvale.Material.Lambert")

namespace {
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvaleLambertMaterialSource::StaticClass()); }
};
// Constructed during static initialisation. Its constructor registers the source class with the
// runtime class list, and the object is used for nothing else.
const TRegistration GRegistration;
}  // namespace

TNorvaleLambertMaterial::TNorvaleLambertMaterial(TNorvaleDefaultMaterialSource* ASource)
    : TNorvaleDefaultMaterial(ASource) {
  // Set directly: the builders are made (with this model) by the initialise hook.
  ShaderData().ShadingModel = static_cast<std::int32_t>(TNorvaleShadingModel::smLambert);
}

void TNorvaleLambertMaterial::DoInitialize() {
  inherited::DoInitialize();
  SetUseLighting(true);
  SetUseSpecular(false);
  SetUseTexturing(true);
  SetUseTexture0(true);
}

NV_PUBLISHED(TNorvaleLambertMaterialSource) {
  using S = TNorvaleLambertMaterialSource;
  return {
      Prop("UseLighting", &S::GetUseLighting, &S::SetUseLighting).Default(true),
      Prop("UseSpecular", &S::GetUseSpecular, &S::SetUseSpecular).Default(false),
      Prop("UseTexturing", &S::GetUseTexturing, &S::SetUseTexturing).Default(true),
      Prop("UseTexture0", &S::GetUseTexture0, &S::SetUseTexture0).Default(true),
      Prop("UseVertexColor", &S::GetUseVertexColor, &S::SetUseVertexColor).Default(false),
      Prop("UseColorClipping", &S::GetUseColorClipping, &S::SetUseColorClipping).Default(false),
      Prop("Texture", &S::GetTexture, &S::SetTexture).Stored(false),
  };
}

fmx::TMaterial* TNorvaleLambertMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleLambertMaterial>(this); }

}  // namespace Norvale
