// Fast approximate anti-aliasing of the deferred composite's output: an internal Post pass
// with a forward renderer of its own (all four flags: no channels, no internal passes) that
// filters its input into that renderer's composite texture, Iterations times.
#pragma once

#include "Norvale.Controller.h"

namespace Norvale {

class TFXAAMaterial;

class TFXAAMaterialSource : public TNorvaleRenderPassMaterialSource {
  NV_CLASS(TFXAAMaterialSource, TNorvaleRenderPassMaterialSource)
 public:
  explicit TFXAAMaterialSource(TNorvaleRenderPassController* AOwnerPass);
  ~TFXAAMaterialSource() override;

 protected:
  fmx::TMaterial* CreateMaterial() override;
  void DoPassesChanged() override;

 private:
  int FContextResetOvrId = 0;
};

class TFXAAMaterial : public TNorvaleRenderPassMaterial {
  NV_CLASS(TFXAAMaterial, TNorvaleRenderPassMaterial)
 public:
  explicit TFXAAMaterial(TNorvaleRenderPassMaterialSource* ASource) : TNorvaleRenderPassMaterial(ASource) {}
  fmx::TTexture* InputTexture() const { return FInputTexture; }
  void SetInputTexture(fmx::TTexture* AValue);
  // The input texture; when none is set, the input pass's output or else AContext's texture.
  virtual fmx::TTexture* GetInputTexture(fmx::TContext3D* AContext);
  static const char* VertexShaderText();
  static const char* FragmentShaderText();

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  fmx::TTexture* FInputTexture = nullptr;
  std::shared_ptr<fmx::TContextShader> FVertexShader;
  std::shared_ptr<fmx::TContextShader> FPixelShader;
};

class TNorvaleRenderPassFXAA : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassFXAA, TNorvaleRenderPassController)
 public:
  explicit TNorvaleRenderPassFXAA(rtl::TComponent* AOwner) : TNorvaleRenderPassFXAA(AOwner, "") {}
  TNorvaleRenderPassFXAA(rtl::TComponent* AOwner, std::string AId) : TNorvaleRenderPassController(AOwner, std::move(AId)) {}
  ~TNorvaleRenderPassFXAA() override;

  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }
  // The input of the first iteration (the composite output).
  void SetCompositeInputTexture(fmx::TTexture* ATexture);
  virtual fmx::TTexture* GetFinalOutputTexture();
  TFXAAMaterial* Material() const;

 protected:
  void InitDefaults() override;
  void CreateRenderer() override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void DoOnEndRenderPass(Integer ACount, TRenderPass* APass) override;

 private:
  fmx::TTexture* FBaseTexture = nullptr;
};

}  // namespace Norvale
