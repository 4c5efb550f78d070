// A pre pass drawing the render list into a single-channel half-float texture of depths,
// measured as window depth, clip-space z or view-space z. Materials read it as their depth
// input.
#pragma once

#include <cstdint>
#include <memory>

#include "Norvale.Controller.h"

namespace Norvale {

// The enumerators' order is load-bearing, because VertexShaderName casts a method to int and uses
// it to index FVSNames. dmDefault is 0, dmMVPPosZ is 1 and dmModelViewPosZ is 2. A new enumerator
// needs a matching FVSNames slot and a name in NV_ENUM_INFO.
enum class TDepthMethod : std::uint8_t { dmDefault, dmMVPPosZ, dmModelViewPosZ };
// The name strings follow the enumerator order, so they must be reordered together with
// TDepthMethod.
NV_ENUM_INFO(TDepthMethod, "TDepthMethod", "dmDefault", "dmMVPPosZ", "dmModelViewPosZ")

class TCustomDepthMaterial;

class TCustomDepthMaterialSource : public TNorvaleRenderPassMaterialSource {
  NV_CLASS(TCustomDepthMaterialSource, TNorvaleRenderPassMaterialSource)
 public:
  explicit TCustomDepthMaterialSource(TNorvaleRenderPassController* AOwnerPass)
      : TNorvaleRenderPassMaterialSource(AOwnerPass) {}
  TDepthMethod DepthMethod();
  void SetDepthMethod(TDepthMethod AValue);

 protected:
  fmx::TMaterial* CreateMaterial() override;
  // Empty on purpose: a change in the pass list does not touch this source or its material.
  void DoPassesChanged() override {}
};

class TCustomDepthMaterial : public TNorvaleRenderPassMaterial {
  NV_CLASS(TCustomDepthMaterial, TNorvaleRenderPassMaterial)
 public:
  explicit TCustomDepthMaterial(TNorvaleRenderPassMaterialSource* ASource) : TNorvaleRenderPassMaterial(ASource) {}
  TDepthMethod DepthMethod() const { return FDepthMethod; }
  void SetDepthMethod(TDepthMethod AValue) { FDepthMethod = AValue; }
  // The names of the shaders the material made (empty before its first apply).
  const std::string& VertexShaderName(TDepthMethod AMethod) const { return FVSNames[static_cast<int>(AMethod)]; }
  // The pixel shader name is a fixed literal, not built from an instance number.
  static const char* PixelShaderZName() { return "CustomDepthZ.fps"; }

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  // Stays dmDefault until SetDepthMethod is called. SetDepthMethod only stores the value.
  TDepthMethod FDepthMethod = TDepthMethod::dmDefault;
  // The plain vertex/pixel pair, a vertex shader for each of the two other methods, and one pixel
  // shader for the z methods.
  std::shared_ptr<fmx::TContextShader> FVertexShader;
  std::shared_ptr<fmx::TContextShader> FPixelShader;
  std::shared_ptr<fmx::TContextShader> FVertexShaderMVZ;
  std::shared_ptr<fmx::TContextShader> FVertexShaderMVPZ;
  std::shared_ptr<fmx::TContextShader> FPixelShaderZ;
  // One name per TDepthMethod, indexed by its integer value, so the size must stay equal to the
  // number of enumerators.
  std::string FVSNames[3];
};

class TNorvaleRenderPassCustomDepth : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassCustomDepth, TNorvaleRenderPassController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassCustomDepth)
 public:
  explicit TNorvaleRenderPassCustomDepth(rtl::TComponent* AOwner) : TNorvaleRenderPassCustomDepth(AOwner, "") {}
  TNorvaleRenderPassCustomDepth(rtl::TComponent* AOwner, std::string AId)
      : TNorvaleRenderPassController(AOwner, std::move(AId)) {}
  ~TNorvaleRenderPassCustomDepth() override;

  TDepthMethod DepthMethod() const;
  void SetDepthMethod(TDepthMethod AValue);
  // The map has no size of its own and always reports the pass's viewport size.
  fmx::TPoint MapSize() const { return ViewportSize(); }
  void SetMapSize(const fmx::TPoint& AValue);
  fmx::TMatrix3D BiasMatrix() const;
  Single DefaultDepth() const { return FDefaultDepth; }
  void SetDefaultDepth(Single AValue) { FDefaultDepth = AValue; }
  fmx::TAlphaColor DefaultColor() const { return FDefaultColor; }
  TCustomDepthMaterial* Material() const;
  virtual void SetupMatrices(fmx::TContext3D* AContext);
  fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D* AContext, bool AUseBias) override;

 protected:
  void CreateRenderer() override;
  void DoOnCreateCompositeTexture(rtl::TObject* ASender, const fmx::TPoint& ASize, Single AScale,
                                  TNorvaleTextureBitmap*& ATexture) override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override;
  void InitDefaults() override;

 private:
  fmx::TAlphaColor FDefaultColor = fmx::TAlphaColor(0xFF000000);
  // A stored value that the getter and setter read and write without any check or clamp.
  Single FDefaultDepth = 1;
  // Starts as the identity matrix, so a texture matrix taken before any setup adds no view or
  // projection.
  fmx::TMatrix3D FTexMatrix = fmx::TMatrix3D::Identity();
};

// The bias taking clip space to texture space (the controller's).
fmx::TMatrix3D PassBiasMatrix();

}  // namespace Norvale
