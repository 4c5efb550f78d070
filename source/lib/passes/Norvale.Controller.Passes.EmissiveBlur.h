// The emissive blur: blurs a composite renderer's emissive channel.
#pragma once

#include "Norvale.Controller.Passes.CustomBlur.h"

namespace Norvale {

// A blur material whose input is exactly the texture set on it.
class TEmissiveBlurMaterial : public TBlurMaterial {
  NV_CLASS(TEmissiveBlurMaterial, TBlurMaterial)
 public:
  explicit TEmissiveBlurMaterial(TNorvaleRenderPassMaterialSource* ASource) : TBlurMaterial(ASource) {}
  // The input texture as given: no fallback to an input pass or the context.
  fmx::TTexture* GetInputTexture(fmx::TContext3D*) override { return InputTexture(); }
};

// A blur material source that creates TEmissiveBlurMaterial instead of the standard blur material.
class TEmissiveBlurMaterialSource : public TBlurMaterialSource {
  NV_CLASS(TEmissiveBlurMaterialSource, TBlurMaterialSource)
 public:
  explicit TEmissiveBlurMaterialSource(TNorvaleRenderPassController* AOwnerPass) : TBlurMaterialSource(AOwnerPass) {}

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

class TNorvaleRenderPassEmissiveBlur : public TNorvaleRenderPassBlur {
  NV_CLASS(TNorvaleRenderPassEmissiveBlur, TNorvaleRenderPassBlur)
 public:
  explicit TNorvaleRenderPassEmissiveBlur(rtl::TComponent* AOwner) : TNorvaleRenderPassEmissiveBlur(AOwner, "") {}
  TNorvaleRenderPassEmissiveBlur(rtl::TComponent* AOwner, std::string AId) : TNorvaleRenderPassBlur(AOwner, std::move(AId)) {}
  // Both queries mark the pass as internal.
  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }
  // Forwards to the material's input texture. It reads null when there is no material, and setting
  // it without a shader does nothing.
  fmx::TTexture* EmissiveTexture() const;
  void SetEmissiveTexture(fmx::TTexture* AValue);

 protected:
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override;
};

}  // namespace Norvale
