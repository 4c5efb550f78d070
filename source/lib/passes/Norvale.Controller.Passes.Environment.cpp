/*
 * Renders the scene into a cube map as a Pre pass with six iterations, one face per value of
 * ACount. BeginRenderPassRendering saves the camera position and computes the target position.
 * Each DoOnRenderPass turns the camera toward one face, attaches that face of the cube texture,
 * places the camera at the target plus that face's centre offset, and can add an embedded point
 * light for that face only. EndRenderPassRendering restores the camera, sets every memory barrier
 * bit and regenerates the mipmaps. A non-dynamic pass disables itself after the sixth face and is
 * enabled again by InvalidateEnvironment.
 */
#include "Norvale.Controller.Passes.Environment.h"

#include <algorithm>
#include <numbers>

#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Renderer.h"
#include "Norvale.Utils.Math.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleRenderPassEnvironment, "Norvale.Controller.Passes.Environment")
NV_PUBLISHED(TNorvaleRenderPassEnvironment) {
  using C = TNorvaleRenderPassEnvironment;
  return {
      Prop("Position", &C::Position, &C::SetPosition).Stored(false),
      Prop("IsDynamic", &C::IsDynamic, &C::SetIsDynamic),
      Prop("Target", &C::Target, &C::SetTarget),
      Prop("UseEmbeddedLight", &C::UseEmbeddedLight, &C::SetUseEmbeddedLight),
      Prop("CenterOffsetFront", &C::CenterOffsetFront, &C::SetCenterOffsetFront),
      Prop("CenterOffsetBack", &C::CenterOffsetBack, &C::SetCenterOffsetBack),
      Prop("CenterOffsetLeft", &C::CenterOffsetLeft, &C::SetCenterOffsetLeft),
      Prop("CenterOffsetRight", &C::CenterOffsetRight, &C::SetCenterOffsetRight),
      Prop("CenterOffsetTop", &C::CenterOffsetTop, &C::SetCenterOffsetTop),
      Prop("CenterOffsetBottom", &C::CenterOffsetBottom, &C::SetCenterOffsetBottom),
  };
}

namespace {

// Registration runs during static initialisation of this unit.
const bool GControllerPassesEnvironmentRegistered = [] {
  rtl::RegisterClasses({TNorvaleRenderPassEnvironment::StaticClass()});
  return true;
}();

// Values below 1 give 1, and powers of two are kept: 0 gives 1 and 128 stays 128 because 128 & 127
// is 0. Any other value goes to NextPowerOf(AValue, 2).
Integer PowerOfTwoEdge(Integer AValue) {
  if (AValue < 1) return 1;
  if ((AValue & (AValue - 1)) == 0) return AValue;
  return NextPowerOf(AValue, 2);
}

}  // namespace

TNorvaleRenderPassEnvironment::TNorvaleRenderPassEnvironment(rtl::TComponent* AOwner, std::string AId)
    : TNorvaleRenderPassController(AOwner, std::move(AId)) {}

TNorvaleRenderPassEnvironment::~TNorvaleRenderPassEnvironment() {
  // The camera (and with it the light) goes with the pass's components.
  FCamera = nullptr;
  FLight = nullptr;
  FCubeMap = nullptr;
}

void TNorvaleRenderPassEnvironment::InitDefaults() {
  FMapSize = 128;
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Pre);
  SetMethod(TRenderPassMethod::RenderListToFBO);
  SetRenderProc(TRenderPassRenderingProc::DefaultRendering);
  SetRendererFlags({TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  // Six iterations, one per cube face, each selected by ACount 0 to 5 in DoOnRenderPass.
  SetIterationsField(6);
  SetDirty();
  FProjectionStale = true;
  // The camera and light are created only once. A 90 degree angle of view with the square aspect
  // used in GetProjectionMatrix makes the six faces meet edge to edge.
  if (!FCamera) {
    FCamera = new fmx::TCamera(this);
    FCamera->SetStored(false);
    FCamera->SetAngleOfView(90);
    FCamera->Position()->SetPoint({0, 0, 0});
    FCamera->FreeNotification(this);
    // The light is parented to the camera so it moves with it. It stays disabled except during
    // faces rendered with UseEmbeddedLight.
    FLight = new fmx::TLight(FCamera);
    FLight->SetStored(false);
    FLight->SetLightType(fmx::TLightType::Point);
    FLight->SetEnabled(false);
    FLight->SetParent(FCamera);
    FLight->Position()->SetPoint({0, 0, 0});
    FLight->FreeNotification(this);
  }
}

void TNorvaleRenderPassEnvironment::DefineProperties(rtl::TFiler* AFiler) {
  TNorvaleRenderPassController::DefineProperties(AFiler);
  // Stores the camera's absolute position. Reading it goes through SetPosition, so a loaded
  // position also re-enables a static map.
  AFiler->DefineProperty(
      "PositionPoint",
      [this](rtl::TReader& AReader) {
        fmx::TPoint3D point = Position();
        ReadPassPointField(point, AReader);
        SetPosition(point);
      },
      [this](rtl::TWriter& AWriter) { WritePassPointField(Position(), AWriter); }, true);
}

void TNorvaleRenderPassEnvironment::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleRenderPassController::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  // Clearing the camera also clears the light, because the light is owned by the camera and is
  // freed with it.
  if (AComponent == FTarget) FTarget = nullptr;
  if (AComponent == FCamera) {
    FCamera = nullptr;
    FLight = nullptr;
  }
  if (AComponent == FLight) FLight = nullptr;
}

fmx::TPoint3D TNorvaleRenderPassEnvironment::Position() const {
  return FCamera ? FCamera->AbsolutePosition() : fmx::TPoint3D{0, 0, 0};
}

void TNorvaleRenderPassEnvironment::SetPosition(const fmx::TPoint3D& AValue) {
  if (FCamera) FCamera->SetAbsolutePosition(AValue);
  InvalidateEnvironment();
}

void TNorvaleRenderPassEnvironment::ReleaseTarget(fmx::TControl3D* AControl) {
  if (!AControl) return;
  // IgnoreControl took the target with its owned controls and children: all go back.
  if (IgnoredControls()) IgnoredControls()->Remove(AControl);
  for (int i = 0; i < AControl->ComponentCount(); ++i)
    if (auto* child = dynamic_cast<fmx::TControl3D*>(AControl->Components(i))) ReleaseTarget(child);
  for (int i = 0; i < AControl->ChildrenCount(); ++i)
    if (auto* child = dynamic_cast<fmx::TControl3D*>(AControl->Children(i))) ReleaseTarget(child);
}

// The old target is released from the ignore list before the new one is added, so no control stays
// ignored after the target is swapped.
void TNorvaleRenderPassEnvironment::SetTarget(fmx::TControl3D* AValue) {
  if (FTarget == AValue) return;
  if (FTarget) {
    ReleaseTarget(FTarget);
    FTarget->RemoveFreeNotification(this);
  }
  FTarget = AValue;
  if (FTarget) {
    FTarget->FreeNotification(this);
    IgnoreControl(FTarget);
  }
}

// The offsets are in the order front, back, left, right, top, bottom, which is array index 0 to 5,
// the same as ACount in DoOnRenderPass.
void TNorvaleRenderPassEnvironment::SetCenterOffsets(Single AFront, Single ABack, Single ALeft, Single ARight,
                                                     Single ATop, Single ABottom) {
  FCenterOffset = {AFront, ABack, ALeft, ARight, ATop, ABottom};
}

void TNorvaleRenderPassEnvironment::SetCenterOffsets(Single AOffset) { FCenterOffset.fill(AOffset); }

void TNorvaleRenderPassEnvironment::SetMapSize(Integer AValue) {
  // The size is rounded first: SetMapSize(128) keeps 128, and a non-power-of-two value goes
  // through NextPowerOf. The viewport is then made square and the cached projection is marked
  // stale.
  FMapSize = PowerOfTwoEdge(AValue);
  SetViewportSize({FMapSize, FMapSize});
  SetDirty();
  FProjectionStale = true;
}

void TNorvaleRenderPassEnvironment::SetViewportSize(const fmx::TPoint& AValue) {
  // Non-square sizes use the larger edge, so {300, 100} becomes a square built from 300.
  const Integer edge = PowerOfTwoEdge(std::max(AValue.X, AValue.Y));
  TNorvaleRenderPassController::SetViewportSize({edge, edge});
}

void TNorvaleRenderPassEnvironment::InvalidateEnvironment() {
  // Only re-enables a pass that already has a renderer and a viewport.
  if (Renderer() && Viewport() && !GetEnabled()) SetEnabled(true);
}

void TNorvaleRenderPassEnvironment::CreateRenderer() {
  SetRendererFlags({TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  // The square size is set before the base creates the renderer. Overwriting the viewport size
  // makes GetProjectionMatrix build its own perspective.
  SetViewportSizeAndScaleWithoutResize(nullptr, {FMapSize, FMapSize}, ViewportScale());
  SetOverwriteViewportSize(true);
  TNorvaleRenderPassController::CreateRenderer();
  // A non-dynamic map is rendered once after creation, and again after each resize below.
  if (!FIsDynamic) InvalidateEnvironment();
}

void TNorvaleRenderPassEnvironment::ResizeRenderer(const fmx::TPoint& ASize, Single AScale) {
  TNorvaleRenderPassController::ResizeRenderer(ASize, AScale);
  if (!FIsDynamic) InvalidateEnvironment();
}

void TNorvaleRenderPassEnvironment::DoOnCreateCompositeTexture(rtl::TObject*, const fmx::TPoint& ASize,
                                                               Single AScale, TNorvaleTextureBitmap*& ATexture) {
  // The renderer frees its previous composite texture itself.
  FCubeMap = nullptr;
  TNorvaleTextureBitmap* texture = TNorvaleTextureBitmap::Create();
  texture->BeginSetup();
  // If setup throws, the half-built texture is ended and freed before the exception is passed on,
  // so nothing leaks.
  try {
    texture->SetKind(TNorvaleTextureKind::CubeMap);
    texture->SetMipMapLevels(9);
    texture->SetStyle({fmx::TTextureStyle::MipMaps, fmx::TTextureStyle::RenderTarget});
    texture->SetMinFilter(fmx::TTextureFilter::Linear);
    // A zero or negative size becomes 1 on each axis.
    texture->SetSize(std::max(ASize.X, 1), std::max(ASize.Y, 1));
  } catch (...) {
    texture->EndSetup();
    texture->Free();
    throw;
  }
  texture->EndSetup();
  texture->Texture()->SetTextureScale(AScale);
  FCubeMap = texture;
  ATexture = texture;
}

fmx::TTexture* TNorvaleRenderPassEnvironment::GetOutputTexture() { return FCubeMap ? FCubeMap->Texture() : nullptr; }

fmx::TMatrix3D TNorvaleRenderPassEnvironment::GetTextureMatrix(fmx::TContext3D*, bool AUseBias) {
  // Without bias, the matrix is the view times projection stored by SetupMatrices.
  return AUseBias ? FTexMatrix * PassBiasMatrix() : FTexMatrix;
}

void TNorvaleRenderPassEnvironment::BeginRenderPassRendering(fmx::TContext3D* AContext, fmx::TAlphaColor AFill,
                                                             Single ADepth, Cardinal AStencil) {
  if (RendererContext()) {
    // The target position is the camera's local position plus the target's absolute position.
    // Camera (0,0,0) with a target at (5,0,2) gives (5,0,2). Without a target it is the camera's
    // position.
    FStoredCameraPos = FCamera ? FCamera->Position()->Point() : fmx::TPoint3D{0, 0, 0};
    FStoredTargetPos = FTarget ? FStoredCameraPos + FTarget->AbsolutePosition() : FStoredCameraPos;
  }
  TNorvaleRenderPassController::BeginRenderPassRendering(AContext, AFill, ADepth, AStencil);
}

void TNorvaleRenderPassEnvironment::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  if (FCamera) {
    FCamera->BeginUpdate();
    // The rotation is reset on every face, so each case sets only its own angle. Face 1
    // (PositiveZ) keeps no rotation.
    FCamera->ResetRotationAngle();
    fmx::TPoint3D offset{0, 0, 0};
    const auto face = [this](TNorvaleCubeMapFace AFace) {
      if (FCubeMap) FCubeMap->SetAttachedCubeMapFace(AFace);
    };
    switch (ACount) {
      case 0:
        FCamera->RotationAngle()->SetY(180);
        face(TNorvaleCubeMapFace::NegativeZ);
        offset = {0, 0, -FCenterOffset[0]};
        break;
      case 1:
        face(TNorvaleCubeMapFace::PositiveZ);
        offset = {0, 0, FCenterOffset[1]};
        break;
      case 2:
        FCamera->RotationAngle()->SetY(-90);
        face(TNorvaleCubeMapFace::NegativeX);
        offset = {-FCenterOffset[2], 0, 0};
        break;
      case 3:
        FCamera->RotationAngle()->SetY(90);
        face(TNorvaleCubeMapFace::PositiveX);
        offset = {FCenterOffset[3], 0, 0};
        break;
      case 4:
        FCamera->RotationAngle()->SetX(90);
        face(TNorvaleCubeMapFace::NegativeY);
        offset = {0, -FCenterOffset[4], 0};
        break;
      case 5:
        FCamera->RotationAngle()->SetX(-90);
        face(TNorvaleCubeMapFace::PositiveY);
        offset = {0, FCenterOffset[5], 0};
        break;
      // Any other count keeps the reset rotation and a zero offset, and attaches no new face.
      default:
        break;
    }
    // The camera moves from the target position saved in BeginRenderPassRendering plus this face's
    // offset.
    FCamera->Position()->SetPoint(FStoredTargetPos + offset);
    FCamera->EndUpdate();
  }
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  // The viewport's lights are applied again before every face: the embedded light joins
  // them here and leaves at the face's end.
  if (FUseEmbeddedLight && FLight) {
    FLight->SetEnabled(true);
    FLightIndex = context->AddLight(FLight->LightDescription());
  }
  SetupMatrices(context);
}

void TNorvaleRenderPassEnvironment::DoOnEndRenderPass(Integer ACount, TRenderPass* APass) {
  if (TNorvaleContext* context = RendererContext(); context && FLightIndex >= 0) {
    // Only while it is still where it was added: a re-applied list holds other lights.
    if (FLightIndex < static_cast<Integer>(context->ShaderLights().size())) context->RemoveLight(FLightIndex);
  }
  // The index is reset in every case, so the next face starts with no pending light.
  FLightIndex = -1;
  TNorvaleRenderPassController::DoOnEndRenderPass(ACount, APass);
  // A static map turns itself off after face 5 and is rendered again only when
  // InvalidateEnvironment re-enables it.
  if (!FIsDynamic && ACount > 4) SetEnabled(false);
}

void TNorvaleRenderPassEnvironment::EndRenderPassRendering(fmx::TContext3D* AContext) {
  TNorvaleRenderPassController::EndRenderPassRendering(AContext);
  // Restores the camera position saved in BeginRenderPassRendering.
  if (FCamera) FCamera->Position()->SetPoint(FStoredCameraPos);
  if (FLight) FLight->SetEnabled(false);
  if (TNorvaleContext* context = RendererContext()) {
    TMemoryBarrierFlags all;
    // Every barrier flag is set, so writes to the cube faces are ordered before the mipmap
    // generation that follows.
    for (int i = 0; i < MemoryBarrierFlagCount; ++i) all.Include(static_cast<TMemoryBarrierFlag>(i));
    context->SetMemoryBarrierBits(all);
  }
  // Rebuilds the mip chain of the nine-level texture from the freshly rendered faces.
  if (FCubeMap && FCubeMap->NorvaleTexture()) FCubeMap->NorvaleTexture()->GenerateMipMap();
}

fmx::TMatrix3D TNorvaleRenderPassEnvironment::GetViewMatrix(fmx::TContext3D*) {
  return FCamera ? FCamera->CameraMatrix() : fmx::TMatrix3D::Identity();
}

fmx::TMatrix3D TNorvaleRenderPassEnvironment::GetProjectionMatrix(fmx::TContext3D* AContext) {
  // The cached projection is reused until InitDefaults or SetMapSize marks it stale.
  if (!FProjectionStale) return FProjection;
  if (OverwriteViewportSize()) {
    const Single fov = FCamera ? FCamera->AngleOfView() : 90;
    // For a 90 degree view the angle becomes pi/2 radians, with aspect 1, near plane 0.1 and far
    // plane 1000.
    FProjection = fmx::TMatrix3D::CreatePerspectiveFovRH(fov * std::numbers::pi_v<Single> / 180, 1, 0.1f, 1000);
    FProjectionStale = false;
  } else if (TNorvaleContext* context = RendererContext()) {
    FProjection = context->CurrentProjectionMatrix();
    FProjectionStale = false;
  } else if (AContext) {
    // The projection taken from the passed context leaves the stale flag set, so it is read again
    // on the next call.
    FProjection = AContext->CurrentProjectionMatrix();
  }
  return FProjection;
}

void TNorvaleRenderPassEnvironment::SetupMatrices(fmx::TContext3D* AContext) {
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (!context) return;
  FView = GetViewMatrix(context);
  const fmx::TMatrix3D projection = GetProjectionMatrix(context);
  context->SetCameraMatrix(FView);
  context->SetCameraAngleOfView(FCamera ? FCamera->AngleOfView() : 90);
  context->SetProjectionMatrix(projection);
  // The viewport culls the render list with the pass context's original camera.
  context->SetOriginalCameraMatrix(FView);
  // Cached view times projection, which GetTextureMatrix returns with or without the bias.
  FTexMatrix = FView * projection;
}

}  // namespace Norvale
