/*
 * Implements a planar-mirror pre-pass that renders the scene into an FBO from a camera reflected
 * across a mirror plane, along with helpers that read and write a point as "(x,y,z)" text.
 * DoOnRenderPass copies the viewport's camera into the pass's own unstored camera and swaps it
 * into the viewport. It then sets states and a clip plane on the mirror and calls SetupMatrices,
 * which builds the view through GetViewMatrix and caches the projection and texture matrices that
 * the getters return. DoOnEndRenderPass undoes the clip plane, the states and the swap.
 */
#include "Norvale.Controller.Passes.Reflection.h"

#include <charconv>
#include <cmath>
#include <numbers>

#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Renderer.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleRenderPassReflection, "Norvale.Controller.Passes.Reflection")
NV_PUBLISHED(TNorvaleRenderPassReflection) {
  using C = TNorvaleRenderPassReflection;
  return {
      Prop("Camera", &C::Camera, &C::SetCamera),
      Prop("Target", &C::Target, &C::SetTarget),
      Prop("MirrorPosition", &C::MirrorPosition, &C::SetMirrorPosition),
      Prop("MirrorNormal", &C::MirrorNormal, &C::SetMirrorNormal),
      Prop("MirrorSize", &C::MirrorSize, &C::SetMirrorSize),
  };
}

namespace {

// Runs during static initialization, so the class is registered before any code asks for it.
const bool GControllerPassesReflectionRegistered = [] {
  rtl::RegisterClasses({TNorvaleRenderPassReflection::StaticClass()});
  return true;
}();

Single Dot(const fmx::TPoint3D& A, const fmx::TPoint3D& B) { return A.X * B.X + A.Y * B.Y + A.Z * B.Z; }

}  // namespace

// --- Points ----------------------------------------------------------------------------------

void ReadPassPointField(fmx::TPoint3D& AField, rtl::TReader& AReader) {
  std::string text = AReader.ReadString();
  for (char& c : text)
    if (c == '(' || c == ')') c = ' ';
  Single* fields[] = {&AField.X, &AField.Y, &AField.Z};
  std::size_t start = 0;
  // Brackets become spaces and the text is split at commas, filling X, Y and Z in order;
  // from_chars reads '.' as the decimal point whatever the locale. Parsing stops at the first
  // blank or unparsable token and leaves that field and the rest unchanged. For example, "(1.5,
  // -2,3)" gives 1.5, -2, 3; "(1,,3)" sets only X; "(1,2)" sets X and Y; tokens past the third are
  // ignored.
  for (Single* field : fields) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    std::string token = text.substr(start, end - start);
    const auto first = token.find_first_not_of(' ');
    const auto last = token.find_last_not_of(' ');
    if (first == std::string::npos) return;
    token = token.substr(first, last - first + 1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // Trailing characters, as in "1.5f", reject the whole token.
    if (ec != std::errc() || ptr != token.data() + token.size()) return;
    *field = static_cast<Single>(value);
    if (end >= text.size()) return;
    start = end + 1;
  }
}

// Writes the shortest to_chars form of each coordinate, such as "(0,-1,0)", in the shape
// ReadPassPointField parses.
void WritePassPointField(const fmx::TPoint3D& AField, rtl::TWriter& AWriter) {
  auto text = [](Single AValue) {
    char buffer[32];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), AValue);
    return std::string(buffer, ec == std::errc() ? ptr : buffer);
  };
  AWriter.WriteString("(" + text(AField.X) + "," + text(AField.Y) + "," + text(AField.Z) + ")");
}

// Scales by one over the length, so (0,3,4) becomes (0,0.6,0.8). A zero vector stays zero instead
// of dividing by zero.
fmx::TPoint3D NormalizedOrZero(const fmx::TPoint3D& AValue) {
  const Single length = std::sqrt(Dot(AValue, AValue));
  if (length == 0) return {0, 0, 0};
  return AValue * (1 / length);
}

// --- Pass ------------------------------------------------------------------------------------

TNorvaleRenderPassReflection::TNorvaleRenderPassReflection(rtl::TComponent* AOwner, std::string AId)
    : TNorvaleRenderPassController(AOwner, std::move(AId)),
      FMirrorPosition(rtl::CreateOwned<fmx::TPosition3D>(fmx::TPoint3D{0, 0, 0})),
      FMirrorNormal(rtl::CreateOwned<fmx::TPosition3D>(fmx::TPoint3D{0, -1, 0})) {}

TNorvaleRenderPassReflection::~TNorvaleRenderPassReflection() {
  fmx::TCamera* camera = FPassCamera;
  FPassCamera = nullptr;
  delete camera;
}

// Makes this a pre-pass that renders the list into an FBO. The pass camera is created only once,
// with no owner and marked unstored so it is not written out; the destructor frees it.
void TNorvaleRenderPassReflection::InitDefaults() {
  TNorvaleRenderPassController::InitDefaults();
  SetTypeField(TRenderPassType::Pre);
  SetMethod(TRenderPassMethod::RenderListToFBO);
  if (!FPassCamera) {
    FPassCamera = new fmx::TCamera(nullptr);
    FPassCamera->SetStored(false);
  }
}

void TNorvaleRenderPassReflection::DefineProperties(rtl::TFiler* AFiler) {
  TNorvaleRenderPassController::DefineProperties(AFiler);
  // Read only: the published positions carry the values when written.
  AFiler->DefineProperty(
      "MirrorPositionPoint",
      [this](rtl::TReader& AReader) {
        // Starting from the current point means any fields the text leaves out keep their values.
        fmx::TPoint3D point = FMirrorPosition->Point();
        ReadPassPointField(point, AReader);
        FMirrorPosition->SetPoint(point);
      },
      [](rtl::TWriter&) {}, false);
  AFiler->DefineProperty(
      "MirrorNormalVector",
      [this](rtl::TReader& AReader) {
        fmx::TPoint3D point = FMirrorNormal->Point();
        ReadPassPointField(point, AReader);
        FMirrorNormal->SetPoint(point);
      },
      [](rtl::TWriter&) {}, false);
}

void TNorvaleRenderPassReflection::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleRenderPassController::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  if (AComponent == FPassCamera) FPassCamera = nullptr;
  if (AComponent == FOrigCamera) FOrigCamera = nullptr;
  if (AComponent == FTarget) FTarget = nullptr;
}

// Moves the free notification from the old camera to the new one, so Notification clears the field
// when the camera is freed. SetTarget does the same for the target.
void TNorvaleRenderPassReflection::SetCamera(fmx::TCamera* AValue) {
  if (FOrigCamera == AValue) return;
  if (FOrigCamera) FOrigCamera->RemoveFreeNotification(this);
  FOrigCamera = AValue;
  if (FOrigCamera) FOrigCamera->FreeNotification(this);
}

void TNorvaleRenderPassReflection::SetTarget(fmx::TControl3D* AValue) {
  if (FTarget == AValue) return;
  if (FTarget) FTarget->RemoveFreeNotification(this);
  FTarget = AValue;
  if (FTarget) FTarget->FreeNotification(this);
}

void TNorvaleRenderPassReflection::SetMirrorPosition(fmx::TPosition3D* AValue) {
  if (AValue) FMirrorPosition->SetPoint(AValue->Point());
}

// Like SetMirrorPosition, this copies into the pass's own object and ignores nil. The normal is
// stored normalized, and a zero vector is stored as zero.
void TNorvaleRenderPassReflection::SetMirrorNormal(fmx::TPosition3D* AValue) {
  if (AValue) FMirrorNormal->SetPoint(NormalizedOrZero(AValue->Point()));
}

// Casts a ray from the pass camera toward its target, or along its direction, and meets it with
// the mirror plane. If the ray is parallel to the plane or the plane lies behind the camera, the
// mirror position serves as the hit. The eye is the camera reflected across the plane. Example,
// with normal (0,-1,0) at the origin: a camera at (0,-2,-2) looking along (0,1,1) hits (0,0,0) at
// distance 2.828, the reflected ray is (0,-0.707,0.707), and the eye lands at (0,2,-2).
fmx::TMatrix3D TNorvaleRenderPassReflection::GetViewMatrix(fmx::TContext3D* AContext) {
  fmx::TContext3D* context = AContext ? AContext : (Renderer() ? Renderer()->SharedContext() : nullptr);
  const fmx::TMatrix3D flip = fmx::TMatrix3D::CreateScaling({1, -1, 1});
  fmx::TCamera* viewCamera = Viewport() ? Viewport()->GetCurrentCamera() : nullptr;
  const Single viewAngle = viewCamera ? viewCamera->AngleOfView() : FAngleOfView;
  const fmx::TMatrix3D contextCamera = context ? context->CurrentCameraMatrix() : fmx::TMatrix3D::Identity();
  if (!FPassCamera) {
    FView = flip * contextCamera;
    FAngleOfView = viewAngle;
    return FView;
  }
  const fmx::TPoint3D p = FPassCamera->AbsolutePosition();
  const fmx::TPoint3D d = FPassCamera->Target() ? FPassCamera->Target()->AbsolutePosition() - p
                                                : FPassCamera->AbsoluteDirection();
  const fmx::TPoint3D ray = NormalizedOrZero(d);
  const fmx::TPoint3D mirror = FMirrorPosition->Point();
  const fmx::TPoint3D normal = FMirrorNormal->Point();
  fmx::TPoint3D hit = mirror;
  const Single denominator = Dot(ray, normal);
  if (denominator != 0) {
    const Single t = Dot(mirror - p, normal) / denominator;
    if (t >= 0) hit = p + ray * t;
  }
  const Single distance = std::sqrt(Dot(hit - p, hit - p));
  const fmx::TPoint3D e = NormalizedOrZero(hit - p);
  const fmx::TPoint3D f = NormalizedOrZero(normal) * -1;
  // An eye on the plane sees no mirror image (and would divide by zero below).
  if (distance > 0 && Dot(f, e) > 0) {
    const fmx::TPoint3D r = e - f * (2 * Dot(f, e));
    const fmx::TPoint3D eye = hit - r * distance;
    // Sizes the angle so the mirror fills the view. With MirrorSize 2 at distance 2.828,
    // 2·atan(1/2.828) ≈ 0.68 rad ≈ 38.9°.
    FAngleOfView = 2 * std::atan(FMirrorSize / 2 / distance) * 180 / std::numbers::pi_v<Single>;
    // The projection stored is the one the pass draws with, so materials look up the
    // image where it was drawn.
    if (context) {
      context->SetCameraAngleOfView(FAngleOfView);
      FProjection = context->CurrentProjectionMatrix();
    }
    FView = fmx::TMatrix3D::CreateLookAtRH(eye, hit, {0, 1, 0});
    FPassCamera->SetAbsolutePosition(eye);
  } else {
    FView = contextCamera * flip;
    FAngleOfView = viewAngle;
    if (context) {
      context->SetCameraAngleOfView(FAngleOfView);
      FProjection = context->CurrentProjectionMatrix();
    }
  }
  return FView;
}

// Returns the projection cached by the last GetViewMatrix call that had a context.
fmx::TMatrix3D TNorvaleRenderPassReflection::GetProjectionMatrix(fmx::TContext3D*) { return FProjection; }

fmx::TMatrix3D TNorvaleRenderPassReflection::GetTextureMatrix(fmx::TContext3D*, bool AUseBias) {
  return AUseBias ? FTexMatrix * PassBiasMatrix() : FTexMatrix;
}

void TNorvaleRenderPassReflection::SetupMatrices(fmx::TContext3D* AContext) {
  if (!AContext) return;
  // The view must come first, because GetViewMatrix refreshes FProjection and GetProjectionMatrix
  // only returns it.
  const fmx::TMatrix3D view = GetViewMatrix(AContext);
  const fmx::TMatrix3D projection = GetProjectionMatrix(AContext);
  AContext->SetCameraMatrix(view);
  AContext->SetCameraAngleOfView(FAngleOfView);
  // The viewport culls the render list with the pass context's original camera.
  if (auto* engine = dynamic_cast<TNorvaleContext*>(AContext)) engine->SetOriginalCameraMatrix(view);
  FTexMatrix = view * projection;
}

void TNorvaleRenderPassReflection::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  TNorvaleRenderPassController::DoOnRenderPass(ACount, APass);
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  // With a target set, the mirror plane follows the target's Position on every pass.
  if (FTarget) FMirrorPosition->SetPoint(FTarget->Position()->Point());
  if (Viewport()) {
    // With no camera chosen, the viewport's current camera is adopted, and SetCamera also
    // registers a free notification on it.
    if (!FOrigCamera) SetCamera(Viewport()->GetCurrentCamera());
    if (FOrigCamera && FPassCamera) {
      FPassCamera->Position()->SetPoint(FOrigCamera->AbsolutePosition());
      FPassCamera->RotationAngle()->SetPoint(FOrigCamera->RotationAngle()->Point());
      FPassCamera->SetAngleOfView(FOrigCamera->AngleOfView());
      FPassCamera->SetTarget(FOrigCamera->Target());
      // The viewport's own camera, not its current one: a viewport showing its design
      // camera keeps the camera it was given.
      FViewportCamera = Viewport()->GetCamera();
      // This flag lets DoOnEndRenderPass restore the viewport camera only when this pass swapped
      // it.
      FCameraSwapped = true;
      Viewport()->SetCamera(FPassCamera);
    }
  }
  if (FPassCamera) {
    context->SetCameraMatrix(FPassCamera->CameraMatrix());
    context->SetCameraAngleOfView(FPassCamera->AngleOfView());
  }
  context->SetContextStates(
      {fmx::TContextState::csZTestOff, fmx::TContextState::csZWriteOff, fmx::TContextState::csBackFace});
  const fmx::TPoint3D normal = FMirrorNormal->Point();
  // The plane is the normal with d = -n·position. For normal (0,-1,0) and a mirror at (0,3,0), d =
  // 3, which describes the plane y = 3.
  context->ActivateClipPlane(0, TPlaneF::Create(normal, -Dot(FMirrorPosition->Point(), normal)));
  // Runs last, so the mirrored matrices replace the plain camera matrix set just above.
  SetupMatrices(context);
}

// Undoes what DoOnRenderPass set: the clip plane, then the face state, then the viewport camera,
// before the base class finishes the pass.
void TNorvaleRenderPassReflection::DoOnEndRenderPass(Integer ACount, TRenderPass* APass) {
  if (TNorvaleContext* context = RendererContext()) {
    context->DeactivateClipPlane(0);
    context->SetContextStates({fmx::TContextState::csFrontFace});
  }
  if (FCameraSwapped) {
    FCameraSwapped = false;
    if (Viewport()) Viewport()->SetCamera(FViewportCamera);
    FViewportCamera = nullptr;
  }
  TNorvaleRenderPassController::DoOnEndRenderPass(ACount, APass);
}

}  // namespace Norvale
