// The global-illumination blur: blurs the output of the global-illumination pass.
#pragma once

#include "Norvale.Controller.Passes.CustomBlur.h"

namespace Norvale {

// Returns only the texture set on it, with no fallback to an input pass or context texture, so the
// input must come from SetInputTexture. It starts with a blur amount of 1.
class TGlobalIllumBlurMaterial : public TBlurMaterial {
  NV_CLASS(TGlobalIllumBlurMaterial, TBlurMaterial)
 public:
  explicit TGlobalIllumBlurMaterial(TNorvaleRenderPassMaterialSource* ASource) : TBlurMaterial(ASource) {
    TBlurMaterial::SetBlurAmount(1.0f);
  }
  fmx::TTexture* GetInputTexture(fmx::TContext3D*) override { return InputTexture(); }
};

// Differs from the blur source only in the material it creates.
class TGlobalIllumBlurMaterialSource : public TBlurMaterialSource {
  NV_CLASS(TGlobalIllumBlurMaterialSource, TBlurMaterialSource)
 public:
  explicit TGlobalIllumBlurMaterialSource(TNorvaleRenderPassController* AOwnerPass) : TBlurMaterialSource(AOwnerPass) {}

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

// An internal pass whose blur input is the output of FGlobalIllumPass.
class TNorvaleRenderPassGlobalIllumBlur : public TNorvaleRenderPassBlur {
  NV_CLASS(TNorvaleRenderPassGlobalIllumBlur, TNorvaleRenderPassBlur)
 public:
  explicit TNorvaleRenderPassGlobalIllumBlur(rtl::TComponent* AOwner) : TNorvaleRenderPassGlobalIllumBlur(AOwner, "") {}
  TNorvaleRenderPassGlobalIllumBlur(rtl::TComponent* AOwner, std::string AId)
      : TNorvaleRenderPassBlur(AOwner, std::move(AId)) {}
  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }
  TNorvaleRenderPassController* GlobalIllumPass() const { return FGlobalIllumPass; }
  // Stores the pass and takes its output as input.
  void SetGlobalIllumPass(TNorvaleRenderPassController* AValue);
  // The next set-up takes the input again.
  void UpdateTexture() { FDoUpdateTexture = true; }

 protected:
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 private:
  void TakeInput();
  // Not owned; cleared through Notification when that pass is removed.
  TNorvaleRenderPassController* FGlobalIllumPass = nullptr;
  // Set by UpdateTexture and cleared by every TakeInput.
  bool FDoUpdateTexture = false;
};

}  // namespace Norvale
