// A pre pass rendering the scene into the six faces of a cube map seen from one point, for
// environment mapping. A dynamic environment renders every frame; a static one renders
// once and switches itself off until InvalidateEnvironment. An optional target gives the
// centre and is left out of the picture.
#pragma once

#include <array>

#include "Norvale.Controller.h"

namespace Norvale {

// Owns its camera, whose light is exposed as EmbeddedLight, and exposes the renderer's composite
// texture as CubeMap. CreateShaderSource returns nullptr, so the pass brings no material source of
// its own.
class TNorvaleRenderPassEnvironment : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassEnvironment, TNorvaleRenderPassController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassEnvironment)
 public:
  // Delegates to the main constructor with an empty id.
  explicit TNorvaleRenderPassEnvironment(rtl::TComponent* AOwner) : TNorvaleRenderPassEnvironment(AOwner, "") {}
  TNorvaleRenderPassEnvironment(rtl::TComponent* AOwner, std::string AId);
  ~TNorvaleRenderPassEnvironment() override;

  fmx::TCamera* Camera() const { return FCamera; }
  fmx::TLight* EmbeddedLight() const { return FLight; }
  TNorvaleTextureBitmap* CubeMap() const { return FCubeMap; }
  fmx::TPoint3D Position() const;
  void SetPosition(const fmx::TPoint3D& AValue);
  bool IsDynamic() const { return FIsDynamic; }
  void SetIsDynamic(bool AValue) { FIsDynamic = AValue; }
  fmx::TControl3D* Target() const { return FTarget; }
  void SetTarget(fmx::TControl3D* AValue);
  bool UseEmbeddedLight() const { return FUseEmbeddedLight; }
  void SetUseEmbeddedLight(bool AValue) { FUseEmbeddedLight = AValue; }
  // Faces are indexed 0 to 5 as front, back, left, right, top, bottom, matching the private
  // accessors. at() throws std::out_of_range for any other index, for example 6, or -1, which
  // converts to a huge size_t.
  Single CenterOffset(int AFace) const { return FCenterOffset.at(static_cast<size_t>(AFace)); }
  void SetCenterOffset(int AFace, Single AValue) { FCenterOffset.at(static_cast<size_t>(AFace)) = AValue; }
  void SetCenterOffsets(Single AFront, Single ABack, Single ALeft, Single ARight, Single ATop, Single ABottom);
  void SetCenterOffsets(Single AOffset);
  // Read from the viewport rather than FMapSize. The viewport is kept square, so X is the edge:
  // setting 100 by 120 gives 128.
  Integer MapSize() const { return ViewportSize().X; }
  void SetMapSize(Integer AValue);
  // Square, power-of-two targets: the larger edge, rounded up.
  void SetViewportSize(const fmx::TPoint& AValue) override;
  void InvalidateEnvironment();
  // The camera's centre for the faces of the running execution.
  const fmx::TPoint3D& StoredTargetPos() const { return FStoredTargetPos; }

  void BeginRenderPassRendering(fmx::TContext3D* AContext, fmx::TAlphaColor AFill, Single ADepth,
                                Cardinal AStencil) override;
  void EndRenderPassRendering(fmx::TContext3D* AContext) override;
  fmx::TTexture* GetOutputTexture() override;
  fmx::TMatrix3D GetViewMatrix(fmx::TContext3D* AContext) override;
  fmx::TMatrix3D GetProjectionMatrix(fmx::TContext3D* AContext) override;
  fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D* AContext, bool AUseBias) override;
  virtual void SetupMatrices(fmx::TContext3D* AContext);

 protected:
  void DefineProperties(rtl::TFiler* AFiler) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;
  void CreateRenderer() override;
  void ResizeRenderer(const fmx::TPoint& ASize, Single AScale) override;
  void DoOnCreateCompositeTexture(rtl::TObject* ASender, const fmx::TPoint& ASize, Single AScale,
                                  TNorvaleTextureBitmap*& ATexture) override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void DoOnEndRenderPass(Integer ACount, TRenderPass* APass) override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return nullptr; }
  void InitDefaults() override;

 private:
  void ReleaseTarget(fmx::TControl3D* AControl);
  // Fixed-index accessors for the six faces; the constant indices always lie inside the array.
  Single CenterOffsetFront() const { return FCenterOffset[0]; }
  void SetCenterOffsetFront(Single AValue) { FCenterOffset[0] = AValue; }
  Single CenterOffsetBack() const { return FCenterOffset[1]; }
  void SetCenterOffsetBack(Single AValue) { FCenterOffset[1] = AValue; }
  Single CenterOffsetLeft() const { return FCenterOffset[2]; }
  void SetCenterOffsetLeft(Single AValue) { FCenterOffset[2] = AValue; }
  Single CenterOffsetRight() const { return FCenterOffset[3]; }
  void SetCenterOffsetRight(Single AValue) { FCenterOffset[3] = AValue; }
  Single CenterOffsetTop() const { return FCenterOffset[4]; }
  void SetCenterOffsetTop(Single AValue) { FCenterOffset[4] = AValue; }
  Single CenterOffsetBottom() const { return FCenterOffset[5]; }
  void SetCenterOffsetBottom(Single AValue) { FCenterOffset[5] = AValue; }

  fmx::TCamera* FCamera = nullptr;  // owned by the pass
  fmx::TLight* FLight = nullptr;    // owned by the camera
  Integer FLightIndex = -1;
  bool FUseEmbeddedLight = true;
  // Default edge of 128 texels.
  Integer FMapSize = 128;
  TNorvaleTextureBitmap* FCubeMap = nullptr;  // the renderer's composite texture
  bool FIsDynamic = true;
  fmx::TPoint3D FStoredCameraPos{};
  fmx::TPoint3D FStoredTargetPos{};
  // All six offsets start at zero.
  std::array<Single, 6> FCenterOffset{};
  fmx::TControl3D* FTarget = nullptr;
  // View, projection and texture matrices start as identity.
  fmx::TMatrix3D FView = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FProjection = fmx::TMatrix3D::Identity();
  // Starts true, so the projection counts as stale before anything has been computed into
  // FProjection.
  bool FProjectionStale = true;
  fmx::TMatrix3D FTexMatrix = fmx::TMatrix3D::Identity();
};

}  // namespace Norvale
