/*
 * Implements the refraction pre pass. The class registers with the streaming system at load time
 * and publishes its surface and clipping properties. On each iteration, DoOnRenderPass sets the
 * depth, colour and face states, switches clip plane 0 on or off by ClippingEnabled, and calls
 * SetupMatrices, which points both the context camera and the culling camera at the controller's
 * view. DoOnEndRenderPass turns the clip plane off again and sets the face state back to front.
 * Setters and streamed properties only copy points into the two owned position objects.
 */
#include "Norvale.Controller.Passes.Refraction.h"

#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Renderer.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleRenderPassRefraction, "Norvale.Controller.Passes.Refraction")
NV_PUBLISHED(TNorvaleRenderPassRefraction) {
  using C = TNorvaleRenderPassRefraction;
  return {
      Prop("SurfacePosition", &C::SurfacePosition, &C::SetSurfacePosition),
      Prop("SurfaceNormal", &C::SurfaceNormal, &C::SetSurfaceNormal),
      Prop("SurfaceCutOff", &C::SurfaceCutOff, &C::SetSurfaceCutOff),
      Prop("ClippingEnabled", &C::ClippingEnabled, &C::SetClippingEnabled),
  };
}

namespace {

// Runs once during static initialisation, so the class can be found by name when streamed data is
// read; the flag itself is never read.
const bool GControllerPassesRefractionRegistered = [] {
  rtl::RegisterClasses({TNorvaleRenderPassRefraction::StaticClass()});
  return true;
}();

}  // namespace

TNorvaleRenderPassRefraction::TNorvaleRenderPassRefraction(rtl::TComponent* AOwner, std::string AId)
    : TNorvaleRenderPassController(AOwner, std::move(AId)),
      FSurfacePosition(rtl::CreateOwned<fmx::TPosition3D>(fmx::TPoint3D{0, 0, 0})),
      FSurfaceNormal(rtl::CreateOwned<fmx::TPosition3D>(fmx::TPoint3D{0, 1, 0})) {}

TNorvaleRenderPassRefraction::~TNorvaleRenderPassRefraction() = default;

void TNorvaleRenderPassRefraction::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Pre);
  SetMethod(TRenderPassMethod::RenderListToFBO);
}

void TNorvaleRenderPassRefraction::DefineProperties(rtl::TFiler* AFiler) {
  TNorvaleRenderPassController::DefineProperties(AFiler);
  // These properties are load-only: the writer does nothing, so the names are read from streamed
  // data but never written back. Reading starts from the current point, so any fields a malformed
  // text leaves untouched keep their present values.
  AFiler->DefineProperty(
      "SurfacePositionPoint",
      [this](rtl::TReader& AReader) {
        fmx::TPoint3D point = FSurfacePosition->Point();
        ReadPassPointField(point, AReader);
        FSurfacePosition->SetPoint(point);
      },
      [](rtl::TWriter&) {}, false);
  AFiler->DefineProperty(
      "SurfaceNormalVector",
      [this](rtl::TReader& AReader) {
        fmx::TPoint3D point = FSurfaceNormal->Point();
        ReadPassPointField(point, AReader);
        FSurfaceNormal->SetPoint(point);
      },
      [](rtl::TWriter&) {}, false);
}

void TNorvaleRenderPassRefraction::SetSurfacePosition(fmx::TPosition3D* AValue) {
  if (AValue) FSurfacePosition->SetPoint(AValue->Point());
}

void TNorvaleRenderPassRefraction::SetSurfaceNormal(fmx::TPosition3D* AValue) {
  // A null value leaves the stored normal unchanged.
  if (AValue) FSurfaceNormal->SetPoint(NormalizedOrZero(AValue->Point()));
}

TPlaneF TNorvaleRenderPassRefraction::ClipPlane() const {
  const fmx::TPoint3D n = FSurfaceNormal->Point(), p = FSurfacePosition->Point();
  // The distance term is the negated dot product of position and normal, shifted by SurfaceCutOff.
  // With normal (0,1,0), position (0,2,0) and cut-off 0.5 it is -2 + 0.5 = -1.5.
  return TPlaneF::Create(n, -(p.X * n.X + p.Y * n.Y + p.Z * n.Z) + FSurfaceCutOff);
}

fmx::TTexture* TNorvaleRenderPassRefraction::OutputDepthTexture() {
  if (!Renderer()) return nullptr;
  auto* composite = dynamic_cast<TCompositeRenderer*>(Renderer());
  if (!composite) rtl::RaiseInvalidCast(Renderer(), "TCompositeRenderer");
  return composite->PositionTexture();
}

// Neither the arguments nor FTexMatrix take part: materials sampling the output get the
// controller's bias matrix.
fmx::TMatrix3D TNorvaleRenderPassRefraction::GetTextureMatrix(fmx::TContext3D*, bool) { return PassBiasMatrix(); }

void TNorvaleRenderPassRefraction::SetupMatrices(fmx::TContext3D* AContext) {
  if (!AContext) return;
  const fmx::TMatrix3D projection = GetProjectionMatrix(AContext);
  // The qualified call uses the controller's view matrix even if a subclass overrides
  // GetViewMatrix.
  const fmx::TMatrix3D view = TNorvaleRenderPassController::GetViewMatrix(AContext);
  AContext->SetCameraMatrix(view);
  if (Viewport())
    if (fmx::TCamera* camera = Viewport()->GetCurrentCamera()) AContext->SetCameraAngleOfView(camera->AngleOfView());
  // The viewport culls the render list with the pass context's original camera.
  if (auto* engine = dynamic_cast<TNorvaleContext*>(AContext)) engine->SetOriginalCameraMatrix(view);
  FTexMatrix = view * projection;
}

void TNorvaleRenderPassRefraction::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  try {
    context->SetContextStates({fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn,
                               fmx::TContextState::csColorWriteOn, fmx::TContextState::csScissorOff,
                               fmx::TContextState::csFrontFace});
    // Clip plane 0 is set anew on every iteration, so changes to the surface or to ClippingEnabled
    // take effect on the next pass.
    if (FClippingEnabled)
      context->ActivateClipPlane(0, ClipPlane());
    else
      context->DeactivateClipPlane(0);
    SetupMatrices(context);
  } catch (const std::exception& e) {
    // Logged rather than shown: a message box would open on every frame of the render
    // loop. Each distinct message once.
    const std::string message = std::string("TNorvaleRenderPassRefraction.DoOnRenderPass: ") + e.what();
    // insert reports whether the message is new, so each distinct failure text is logged once for
    // the life of the pass.
    if (FLoggedFailures.insert(message).second) rtl::Log.Error(message);
  }
}

void TNorvaleRenderPassRefraction::DoOnEndRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnEndRenderPass(ACount, APass);
  if (TNorvaleContext* context = RendererContext()) {
    // With clipping off, DoOnRenderPass already deactivated plane 0.
    if (FClippingEnabled) context->DeactivateClipPlane(0);
    context->SetContextStates({fmx::TContextState::csFrontFace});
  }
}

}  // namespace Norvale
