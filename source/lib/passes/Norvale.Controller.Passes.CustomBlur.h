// Blur passes: a Post pass filtering its input into its own renderer's composite texture
// with a radial, fast or Gaussian blur; the separable kinds run horizontally, vertically or
// as a two-iteration ping-pong.
#pragma once

#include <cstdint>

#include "Norvale.Controller.h"

namespace Norvale {

enum class TPassBlurType : std::uint8_t { RadialBlur, FastBlur, GaussianBlur };
enum class TPassBlurMode : std::uint8_t { Horizontal, Vertical };

// The fast blur's 19 taps, offsets -8 .. +10.
inline constexpr int FastBlurFirstOffset = -8;
inline constexpr double FastBlurWeights[19] = {
    0.0388725400, 0.0431734808, 0.0473619401, 0.0513192490, 0.0549249202, 0.0580626540, 0.0606265292,
    0.0625268966, 0.0636955872, 0.0388725400, 0.0636955872, 0.0625268966, 0.0606265292, 0.0580626540,
    0.0549249202, 0.0513192490, 0.0473619401, 0.0431734808, 0.0388725400};

class TBlurMaterial;

class TBlurMaterialSource : public TNorvaleRenderPassMaterialSource {
  NV_CLASS(TBlurMaterialSource, TNorvaleRenderPassMaterialSource)
 public:
  explicit TBlurMaterialSource(TNorvaleRenderPassController* AOwnerPass);
  ~TBlurMaterialSource() override;
  Integer Iteration() const { return FIteration; }
  void SetIteration(Integer AValue) { FIteration = AValue; }
  TPassBlurType BlurType() const;
  void SetBlurType(TPassBlurType AValue);
  Single Exposure() const;
  void SetExposure(Single AValue);
  TBlurMaterial* BlurMaterial() const;

 protected:
  fmx::TMaterial* CreateMaterial() override;
  void DoPassesChanged() override;

 private:
  int FContextResetOvrId = 0;
  Integer FIteration = 0;
};

class TBlurMaterial : public TNorvaleRenderPassMaterial {
  NV_CLASS(TBlurMaterial, TNorvaleRenderPassMaterial)
 public:
  explicit TBlurMaterial(TNorvaleRenderPassMaterialSource* ASource);
  TPassBlurType BlurType() const { return FBlurType; }
  virtual void SetBlurType(TPassBlurType AValue) { FBlurType = AValue; }
  TPassBlurMode BlurMode() const { return FBlurMode; }
  void SetBlurMode(TPassBlurMode AValue) { FBlurMode = AValue; }
  Single BlurAmount() const { return FBlurAmount; }
  // Clamped to 0..15.
  virtual void SetBlurAmount(Single AValue);
  fmx::TTexture* InputTexture() const { return FInputTexture; }
  void SetInputTexture(fmx::TTexture* AValue);
  Single Exposure() const { return FExposure; }
  void SetExposure(Single AValue) { FExposure = AValue; }
  virtual fmx::TTexture* GetInputTexture(fmx::TContext3D* AContext);
  // The fragment shader apply would choose for the owner pass's current iteration.
  fmx::TContextShader* ChosenPixelShader() const;
  // "Radius" (radial blur) and "Width" (separable kinds) as apply sets them for ATexture
  // drawn on AContext.
  fmx::TVector3D RadiusFor(const fmx::TTexture* ATexture, const fmx::TContext3D* AContext) const;
  fmx::TVector3D WidthFor(const fmx::TTexture* ATexture) const;

  static const char* VertexShaderText();
  static const char* RadialShaderText();
  static std::string SeparableShaderText(TPassBlurType AType, TPassBlurMode AMode);

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  TPassBlurType FBlurType = TPassBlurType::RadialBlur;
  TPassBlurMode FBlurMode = TPassBlurMode::Horizontal;
  std::shared_ptr<fmx::TContextShader> FVertexShader, FRadial, FFastBlurH, FFastBlurV, FGaussBlurH, FGaussBlurV;
  Single FBlurAmount = 0;
  fmx::TTexture* FInputTexture = nullptr;
  Single FExposure = 0;
};

class TNorvaleRenderPassBlur : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassBlur, TNorvaleRenderPassController)
 public:
  explicit TNorvaleRenderPassBlur(rtl::TComponent* AOwner) : TNorvaleRenderPassBlur(AOwner, "") {}
  TNorvaleRenderPassBlur(rtl::TComponent* AOwner, std::string AId);
  ~TNorvaleRenderPassBlur() override;

  TPassBlurType BlurType() const;
  // FastBlur and GaussianBlur run two iterations, RadialBlur one.
  void SetBlurType(TPassBlurType AValue);
  TPassBlurMode BlurMode() const;
  void SetBlurMode(TPassBlurMode AValue);
  Single BlurAmount() const;
  void SetBlurAmount(Single AValue);
  Single Exposure() const;
  void SetExposure(Single AValue);
  bool PingPongMode() const { return FPingPongMode; }
  void SetPingPongMode(bool AValue) { FPingPongMode = AValue; }
  // A radial blur runs once whatever is asked.
  void SetIterations(Integer AValue) override;
  virtual fmx::TTexture* GetFinalOutputTexture();
  TBlurMaterial* Material() const;
  TBlurMaterialSource* BlurSource() const { return dynamic_cast<TBlurMaterialSource*>(Shader()); }

 protected:
  void InitDefaults() override;
  void CreateRenderer() override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void DoOnEndRenderPass(Integer ACount, TRenderPass* APass) override;
  // Forgets the base texture (a new input was given).
  void ForgetBaseTexture() { FBaseTexture = nullptr; }

 private:
  bool FPingPongMode = false;
  fmx::TTexture* FBaseTexture = nullptr;
};

}  // namespace Norvale
