/*
 * Wires the emissive blur pass to its own material source, whose material is a
 * TEmissiveBlurMaterial. The emissive texture property reads and writes that blur material's input
 * texture.
 */
#include "Norvale.Controller.Passes.EmissiveBlur.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TEmissiveBlurMaterial, "Norvale.Controller.Passes.EmissiveBlur")
NV_IMPLEMENT_CLASS(TEmissiveBlurMaterialSource, "Norvale.Controller.Passes.EmissiveBlur")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassEmissiveBlur, "Norvale.Controller.Passes.EmissiveBlur")

fmx::TMaterial* TEmissiveBlurMaterialSource::CreateMaterial() {
  SetHasMaterial(true);
  // Unlike the composite source, this creates a new material on each call.
  return rtl::Create<TEmissiveBlurMaterial>(this);
}

TNorvaleRenderPassMaterialSource* TNorvaleRenderPassEmissiveBlur::CreateShaderSource() {
  return rtl::Create<TEmissiveBlurMaterialSource>(this);
}

fmx::TTexture* TNorvaleRenderPassEmissiveBlur::EmissiveTexture() const {
  // Returns null when the pass has no blur material.
  return Material() ? Material()->InputTexture() : nullptr;
}

void TNorvaleRenderPassEmissiveBlur::SetEmissiveTexture(fmx::TTexture* AValue) {
  // Ignored without a shader source. Otherwise the base texture is forgotten before the new input
  // is set.
  if (!Shader()) return;
  ForgetBaseTexture();
  if (TBlurMaterial* material = Material()) material->SetInputTexture(AValue);
}

}  // namespace Norvale
