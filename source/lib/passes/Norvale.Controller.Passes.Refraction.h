// A pre pass drawing the scene as the current camera sees it, clipped to one side of the
// surface plane through SurfacePosition with normal SurfaceNormal; it also offers its
// renderer's position channel as a depth input.
#pragma once

#include <set>
#include <string>

#include "Norvale.Controller.h"

namespace Norvale {

class TNorvaleRenderPassRefraction : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassRefraction, TNorvaleRenderPassController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassRefraction)
 public:
  explicit TNorvaleRenderPassRefraction(rtl::TComponent* AOwner) : TNorvaleRenderPassRefraction(AOwner, "") {}
  TNorvaleRenderPassRefraction(rtl::TComponent* AOwner, std::string AId);
  ~TNorvaleRenderPassRefraction() override;

  fmx::TPosition3D* SurfacePosition() const { return FSurfacePosition.get(); }
  // Copies the point.
  void SetSurfacePosition(fmx::TPosition3D* AValue);
  fmx::TPosition3D* SurfaceNormal() const { return FSurfaceNormal.get(); }
  // Copies the point, normalised.
  void SetSurfaceNormal(fmx::TPosition3D* AValue);
  Single SurfaceCutOff() const { return FSurfaceCutOff; }
  void SetSurfaceCutOff(Single AValue) { FSurfaceCutOff = AValue; }
  bool ClippingEnabled() const { return FClippingEnabled; }
  void SetClippingEnabled(bool AValue) { FClippingEnabled = AValue; }
  // The clip plane the pass activates.
  TPlaneF ClipPlane() const;
  // The renderer's position channel; nil without a renderer; EInvalidCast when the
  // renderer is no composite renderer.
  virtual fmx::TTexture* OutputDepthTexture();

  fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D* AContext, bool AUseBias) override;
  virtual void SetupMatrices(fmx::TContext3D* AContext);

 protected:
  void DefineProperties(rtl::TFiler* AFiler) override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void DoOnEndRenderPass(Integer ACount, TRenderPass* APass) override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return nullptr; }
  void InitDefaults() override;

 private:
  bool FClippingEnabled = true;
  rtl::TOwned<fmx::TPosition3D> FSurfacePosition;
  rtl::TOwned<fmx::TPosition3D> FSurfaceNormal;
  Single FSurfaceCutOff = 0;
  fmx::TMatrix3D FTexMatrix = fmx::TMatrix3D::Identity();
  // Set-up failures already logged: the render loop repeats them every frame.
  std::set<std::string> FLoggedFailures;
};

}  // namespace Norvale
