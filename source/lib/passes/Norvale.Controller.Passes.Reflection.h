// A pre pass drawing the scene as a planar mirror shows it: the viewer's camera mirrored
// across the plane through MirrorPosition with normal MirrorNormal, the scene clipped to
// the mirror's front. Objects draw with their own materials; materials sample the output
// through the pass's texture matrix.
#pragma once

#include "Norvale.Controller.h"

namespace Norvale {

// A point streamed as text: an opening parenthesis, three numbers separated by commas, a
// closing parenthesis. A malformed text leaves the remaining fields as they were.
void ReadPassPointField(fmx::TPoint3D& AField, rtl::TReader& AReader);
void WritePassPointField(const fmx::TPoint3D& AField, rtl::TWriter& AWriter);
// The vector divided by its length; a zero vector stays zero.
fmx::TPoint3D NormalizedOrZero(const fmx::TPoint3D& AValue);

class TNorvaleRenderPassReflection : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassReflection, TNorvaleRenderPassController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassReflection)
 public:
  explicit TNorvaleRenderPassReflection(rtl::TComponent* AOwner) : TNorvaleRenderPassReflection(AOwner, "") {}
  TNorvaleRenderPassReflection(rtl::TComponent* AOwner, std::string AId);
  ~TNorvaleRenderPassReflection() override;

  fmx::TCamera* PassCamera() const { return FPassCamera; }
  fmx::TCamera* Camera() const { return FOrigCamera; }
  void SetCamera(fmx::TCamera* AValue);
  fmx::TControl3D* Target() const { return FTarget; }
  void SetTarget(fmx::TControl3D* AValue);
  fmx::TPosition3D* MirrorPosition() const { return FMirrorPosition.get(); }
  // Copies the point.
  void SetMirrorPosition(fmx::TPosition3D* AValue);
  fmx::TPosition3D* MirrorNormal() const { return FMirrorNormal.get(); }
  // Copies the point, normalised.
  void SetMirrorNormal(fmx::TPosition3D* AValue);
  Single MirrorSize() const { return FMirrorSize; }
  void SetMirrorSize(Single AValue) { FMirrorSize = AValue; }
  // The angle of view (degrees) the context gets while the pass draws.
  Single AngleOfView() const { return FAngleOfView; }

  fmx::TMatrix3D GetViewMatrix(fmx::TContext3D* AContext) override;
  fmx::TMatrix3D GetProjectionMatrix(fmx::TContext3D* AContext) override;
  fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D* AContext, bool AUseBias) override;
  virtual void SetupMatrices(fmx::TContext3D* AContext);

 protected:
  void DefineProperties(rtl::TFiler* AFiler) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void DoOnEndRenderPass(Integer ACount, TRenderPass* APass) override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return nullptr; }
  void InitDefaults() override;

 private:
  fmx::TCamera* FPassCamera = nullptr;  // owned
  fmx::TCamera* FOrigCamera = nullptr;
  fmx::TControl3D* FTarget = nullptr;
  // The viewport's camera while the pass camera stands in for it during an iteration.
  fmx::TCamera* FViewportCamera = nullptr;
  bool FCameraSwapped = false;
  Single FAngleOfView = 45;
  rtl::TOwned<fmx::TPosition3D> FMirrorPosition;
  rtl::TOwned<fmx::TPosition3D> FMirrorNormal;
  Single FMirrorSize = 10;
  fmx::TMatrix3D FView = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FProjection = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FTexMatrix = fmx::TMatrix3D::Identity();
};

}  // namespace Norvale
