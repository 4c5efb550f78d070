/*
 * Implements the vertex-colour material and its source, and registers the source class once during
 * static initialisation. The material starts lit, specular, untextured and vertex-coloured. After
 * each inherited shader build, it rewrites that stage's defines so that vertex colour and lighting
 * stay on and texturing stays off. The source publishes four flags with their defaults and creates
 * this material.
 */
#include "Norvale.Material.VertexColor.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleVertexColorMaterial, "Norvale.Material.VertexColor")
NV_IMPLEMENT_CLASS(TNorvaleVertexColorMaterialSource, "Norvale.Material.VertexColor")

namespace {
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvaleVertexColorMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;
}  // namespace

// The inherited initialisation runs first, so these five flags override whatever the default
// material set.
void TNorvaleVertexColorMaterial::DoInitialize() {
  inherited::DoInitialize();
  SetUseLighting(true);
  SetUseSpecular(true);
  SetUseTexturing(false);
  SetUseTexture0(false);
  SetUseVertexColor(true);
}

void TNorvaleVertexColorMaterial::KeepVertexColors(TNorvaleNodeBuilder* ABuilder) {
  if (!ABuilder) return;
  ABuilder->AddDefine("USE_VERTEXCOLOR");
  ABuilder->AddDefine("LIGHTING");
  ABuilder->RemoveDefine("USE_TEXTURE");
  ABuilder->RemoveDefine("USE_TEXTURE0");
}

void TNorvaleVertexColorMaterial::BuildVertexShaderSource() {
  inherited::BuildVertexShaderSource();
  KeepVertexColors(VertexShaderNode());
}

void TNorvaleVertexColorMaterial::BuildFragmentShaderSource() {
  inherited::BuildFragmentShaderSource();
  KeepVertexColors(FragmentShaderNode());
}

// UseLighting, UseSpecular and UseVertexColor default to true, matching the material's
// DoInitialize; colour clipping defaults to off.
NV_PUBLISHED(TNorvaleVertexColorMaterialSource) {
  using S = TNorvaleVertexColorMaterialSource;
  return {
      Prop("UseLighting", &S::GetUseLighting, &S::SetUseLighting).Default(true),
      Prop("UseSpecular", &S::GetUseSpecular, &S::SetUseSpecular).Default(true),
      Prop("UseVertexColor", &S::GetUseVertexColor, &S::SetUseVertexColor).Default(true),
      Prop("UseColorClipping", &S::GetUseColorClipping, &S::SetUseColorClipping).Default(false),
  };
}

fmx::TMaterial* TNorvaleVertexColorMaterialSource::CreateMaterial() {
  return rtl::Create<TNorvaleVertexColorMaterial>(this);
}

}  // namespace Norvale
