/*
 * Provides the engine's scene camera and a mouse-driven orbit controller. TNorvaleCamera holds a
 * camera definition, either shared or owned and released by hold counts, and loads its position,
 * target and field of view from it. It builds its projection from the context's size and, in an
 * engine context, its near and far planes, and at design time draws a small camera symbol.
 * TNorvaleSmoothCameraController is a dummy that parents a camera aimed at itself and intercepts a
 * viewport's mouse events, chaining the handlers it replaced. Mouse input piles into impulse
 * vectors, which a timer bleeds off each tick into rotation of the controller, moves of the camera
 * and shifts of the controller.
 */
#include "Norvale.Camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Norvale.Context.h"
#include "Norvale.Control.h"
#include "Norvale.Viewport.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleCamera, "Norvale.Camera")
NV_IMPLEMENT_CLASS(TNorvaleSmoothCameraController, "Norvale.Camera")

// The definition goes through ShareDef: a copy shares its source's.
NV_FIELDS(TNorvaleCamera) {
  using C = TNorvaleCamera;
  // FDef is written through ShareDef rather than assigned, so a copy joins the hold count instead
  // of owning a second definition.
  return {
      Field("FDef", &C::FDef).Writer(&C::ShareDef),
      Field("FUpdateNeeded", &C::FUpdateNeeded),
  };
}
NV_PUBLISHED(TNorvaleCamera) {
  using C = TNorvaleCamera;
  // Exposes the field of view through the FOV accessors.
  return {
      Prop("FOV", &C::FOV, &C::SetFOV),
  };
}

// The camera and viewport it steers are set by whoever places the copy (they hook events).
NV_FIELDS(TNorvaleSmoothCameraController) {
  using C = TNorvaleSmoothCameraController;
  // Only tuning values are copied; impulses, mouse state, the timer and the stopwatch start fresh
  // in each instance.
  return {
      Field("FShowController", &C::FShowController),
      Field("FTypes", &C::FTypes),
      Field("FImpulseLimit", &C::FImpulseLimit),
      Field("FIntensity", &C::FIntensity),
      Field("FDamping", &C::FDamping),
      Field("FLimitX", &C::FLimitX),
      Field("FLimitY", &C::FLimitY),
      Field("FLimitZ", &C::FLimitZ),
      Field("FShiftImpulseLimit", &C::FShiftImpulseLimit),
      Field("FShiftDamping", &C::FShiftDamping),
      Field("FShiftIntensity", &C::FShiftIntensity),
  };
}
NV_PUBLISHED(TNorvaleSmoothCameraController) {
  using C = TNorvaleSmoothCameraController;
  // The defaults of 33 and true match the timer set up in the constructor.
  return {
      Prop("Camera", &C::Camera, &C::SetCamera),
      Prop("Viewport", &C::Viewport, &C::SetViewport),
      Prop("Interval", &C::GetInterval, &C::SetInterval).Default(33),
      Prop("Enabled", &C::GetEnabled, &C::SetEnabled).Default(true),
      Prop("ShowController", &C::ShowController, &C::SetShowController).Default(false),
      Prop("Types", &C::Types, &C::SetTypes),
      Prop("ImpulseLimitRotate", &C::ImpulseLimitRotate, &C::SetImpulseLimitRotate),
      Prop("ImpulseLimitUpAndDown", &C::ImpulseLimitUpAndDown, &C::SetImpulseLimitUpAndDown),
      Prop("ImpulseLimitZoom", &C::ImpulseLimitZoom, &C::SetImpulseLimitZoom),
      Prop("IntensityRotate", &C::IntensityRotate, &C::SetIntensityRotate),
      Prop("IntensityUpAndDown", &C::IntensityUpAndDown, &C::SetIntensityUpAndDown),
      Prop("IntensityZoom", &C::IntensityZoom, &C::SetIntensityZoom),
      Prop("DampingRotate", &C::DampingRotate, &C::SetDampingRotate),
      Prop("DampingUpAndDown", &C::DampingUpAndDown, &C::SetDampingUpAndDown),
      Prop("DampingZoom", &C::DampingZoom, &C::SetDampingZoom),
      Prop("LimitRotationMin", &C::LimitRotationMin, &C::SetLimitRotationMin),
      Prop("LimitRotationMax", &C::LimitRotationMax, &C::SetLimitRotationMax),
      Prop("LimitUpAndDownMin", &C::LimitUpAndDownMin, &C::SetLimitUpAndDownMin),
      Prop("LimitUpAndDownMax", &C::LimitUpAndDownMax, &C::SetLimitUpAndDownMax),
      Prop("LimitZoomMin", &C::LimitZoomMin, &C::SetLimitZoomMin),
      Prop("LimitZoomMax", &C::LimitZoomMax, &C::SetLimitZoomMax),
      Prop("ShiftImpulseLimit", &C::ShiftImpulseLimit, &C::SetShiftImpulseLimit),
      Prop("ShiftDamping", &C::ShiftDamping, &C::SetShiftDamping),
      Prop("ShiftIntensity", &C::ShiftIntensity, &C::SetShiftIntensity),
      Prop("OnBeforeModify", &C::OnBeforeModify),
      Prop("OnAfterModify", &C::OnAfterModify),
  };
}

namespace {

// Registers both classes when static objects are constructed and unregisters them when they are
// destroyed, so both classes stay registered for the life of the module.
struct TCameraRegistration {
  TCameraRegistration() {
    rtl::RegisterClasses({TNorvaleCamera::StaticClass(), TNorvaleSmoothCameraController::StaticClass()});
  }
  ~TCameraRegistration() {
    rtl::UnRegisterClasses({TNorvaleCamera::StaticClass(), TNorvaleSmoothCameraController::StaticClass()});
  }
};
const TCameraRegistration GRegistration;

// A camera carrying this tag is never drawn by Render.
constexpr rtl::NativeInt DesignCameraTag = 0xFFFE;

// Resolves the mesh class through runtime type information by its qualified name, and gives false
// for nil or when the type cannot be found.
bool IsEngineMesh(rtl::TComponent* AComponent) {
  if (!AComponent) return false;
  const rtl::TRttiInstanceType* type = rtl::TRttiContext().FindType("Norvale.Mesh.TNorvaleMesh");
  return type && AComponent->InheritsFrom(type->MetaclassType());
}

// The component must not be nil.
bool IsDesigning(const rtl::TComponent* AComponent) {
  return AComponent->ComponentState().Contains(rtl::csDesigning);
}

// Zero maps to 0, so StepAxis leaves a zero impulse untouched.
Single Sign(Single AValue) { return AValue > 0 ? 1.0f : (AValue < 0 ? -1.0f : 0.0f); }

// Rows: the local axes turned so that +Z runs from AFrom to ATo, with the screen's up.
fmx::TMatrix3D LookAtBasis(const fmx::TPoint3D& AFrom, const fmx::TPoint3D& ATo) {
  const fmx::TPoint3D z = (ATo - AFrom).Normalize();
  // The cross product is near zero when the view runs along the Y axis, so the X axis is used
  // instead. Example: from (0,0,0) to (0,0,5) gives z = (0,0,1), x = (-1,0,0) and y = (0,-1,0).
  fmx::TPoint3D x = fmx::TPoint3D::Create(0, -1, 0).CrossProduct(z);
  if (x.Length() < 1e-6f) x = fmx::TPoint3D::Create(1, 0, 0);
  x = x.Normalize();
  const fmx::TPoint3D y = z.CrossProduct(x);
  fmx::TMatrix3D m = fmx::TMatrix3D::Identity();
  m.m11 = x.X, m.m12 = x.Y, m.m13 = x.Z;
  m.m21 = y.X, m.m22 = y.Y, m.m23 = y.Z;
  m.m31 = z.X, m.m32 = z.Y, m.m33 = z.Z;
  // The fourth row places the basis at AFrom, so local drawing starts at the camera.
  m.m41 = AFrom.X, m.m42 = AFrom.Y, m.m43 = AFrom.Z;
  return m;
}

}  // namespace

// --- TNorvaleCamera ----------------------------------------------------------------------------

TNorvaleCamera::TNorvaleCamera(rtl::TComponent* AOwner) : fmx::TCamera(AOwner) {}

TNorvaleCamera::~TNorvaleCamera() {
  FDef = nullptr;
  // FSelfDef is freed only when it is standalone and ReleaseDefinition reports the last hold gone;
  // a definition owned by a mesh definition is left to it.
  if (FDefIsStandalone && ReleaseDefinition(FSelfDef)) rtl::Free(FSelfDef);
  FSelfDef = nullptr;
}

void TNorvaleCamera::ShareDef(TCameraDef* AValue) {
  // Passing the current definition again is a no-op, so its hold count does not grow.
  if (AValue == FDef) return;
  // The old standalone definition loses this camera's hold first, and it is freed when no other
  // camera still holds it.
  if (FDefIsStandalone && FSelfDef && ReleaseDefinition(FSelfDef)) rtl::Free(FSelfDef);
  FSelfDef = nullptr;
  FDefIsStandalone = false;
  FDef = AValue;
  // A definition outside any mesh definition is freed by the camera that holds it last.
  if (AValue && !AValue->GetOwnerRef()) {
    FSelfDef = AValue;
    FDefIsStandalone = true;
    HoldDefinition(AValue);
  }
}

void TNorvaleCamera::AfterConstruction() {
  inherited::AfterConstruction();
  // A definition already set, for example by ShareDef during streaming, is kept.
  if (FDef) return;
  TMeshDef* meshDef = nullptr;
  // A camera owned by an engine mesh control hands that control's mesh definition to the new
  // camera definition as its owner.
  if (IsEngineMesh(Owner()))
    if (auto* control = dynamic_cast<TNorvaleControl*>(Owner())) meshDef = dynamic_cast<TMeshDef*>(control->Def());
  // Without a mesh definition nobody else would free it.
  FSelfDef = rtl::Create<TCameraDef>(meshDef);
  FDefIsStandalone = meshDef == nullptr;
  FDef = FSelfDef;
}

fmx::TMatrix3D TNorvaleCamera::PerspectiveMatrix() {
  // Fallbacks without a context: aspect 1 and planes 1 and 1000. A zero height also keeps aspect 1
  // and avoids a division by zero.
  Single aspect = 1, zNear = 1, zFar = 1000;
  if (fmx::TContext3D* context = Context()) {
    if (context->Height() > 0) aspect = static_cast<Single>(context->Width()) / static_cast<Single>(context->Height());
    if (auto* engine = dynamic_cast<TNorvaleContext*>(context)) {
      zNear = engine->NearPlane();
      zFar = engine->FarPlane();
    }
  }
  // Degrees become radians here: an angle of view of 45 gives about 0.785.
  return fmx::TMatrix3D::CreatePerspectiveFovRH(AngleOfView() * std::numbers::pi_v<Single> / 180.0f, aspect, zNear,
                                                zFar);
}

void TNorvaleCamera::AssignFrom(rtl::TPersistent* ASource) {
  auto* source = dynamic_cast<fmx::TCamera*>(ASource);
  // Sources that are not cameras are ignored.
  if (!source) return;
  SetAbsolutePosition(source->AbsolutePosition());
  // Rotation is reset before the source's angles are applied.
  ResetRotationAngle();
  RotationAngle()->SetPoint(source->RotationAngle()->Point());
  SetTarget(source->Target());
  SetAngleOfView(source->AngleOfView());
  // Only an engine camera as source marks the camera for update.
  if (dynamic_cast<TNorvaleCamera*>(ASource)) FUpdateNeeded = true;
}

void TNorvaleCamera::LoadFromDefinition(TCameraDef* ADef) {
  FDef = ADef;
  // A nil definition still clears FDef and then returns.
  if (!ADef) return;
  if (Name().empty()) SetName(ADef->GetQualifiedComponentName());
  // The target is looked up globally by name; a component that is not a 3D control gives a nil
  // target.
  SetTarget(dynamic_cast<fmx::TControl3D*>(rtl::FindGlobalComponent(ADef->Target)));
  SetFOV(ADef->FOV);
  SetControlLocalMatrix(this, ADef->Transform(), true, true, true, true);
}

void TNorvaleCamera::DefineProperties(rtl::TFiler* AFiler) {
  inherited::DefineProperties(AFiler);
  // Streams that carry NearPlane or FarPlane still load: each value is read and discarded. The
  // writer does nothing, and false marks the properties as never stored.
  for (const char* name : {"NearPlane", "FarPlane"})
    AFiler->DefineProperty(name, [](rtl::TReader& AReader) { AReader.ReadFloat(); }, [](rtl::TWriter&) {}, false);
}

void TNorvaleCamera::MatrixChanged() {
  // The flag is raised before the base class reacts, so anything it triggers already sees the
  // pending update.
  FUpdateNeeded = true;
  inherited::MatrixChanged();
}

void TNorvaleCamera::Render() {
  // Draws only in the designer, and never for the camera tagged with DesignCameraTag.
  if (!IsDesigning(this) || Tag() == DesignCameraTag) return;
  fmx::TContext3D* context = Context();
  if (!context || !context->Valid()) return;
  // The current matrix is saved, because the look-at basis below replaces it, and it is restored
  // at the end.
  const fmx::TMatrix3D saved = context->CurrentMatrix();
  constexpr auto BodyColour = fmx::TAlphaColor(0xFF60A799), LensColour = fmx::TAlphaColor(0xFF9C60A7);
  fmx::TPoint3D lineEnd = fmx::TPoint3D::Create(0, 0, 1000);
  if (fmx::TControl3D* target = Target()) {
    const fmx::TPoint3D from = AbsolutePosition(), to = target->AbsolutePosition();
    // With a target, the body turns towards it and the line ends at the target's distance; without
    // one, or with a target at the camera's spot, the line runs 1000 along local Z.
    if ((to - from).Length() > 1e-6f) {
      context->SetMatrix(LookAtBasis(from, to));
      lineEnd = fmx::TPoint3D::Create(0, 0, (to - from).Length());
    }
  }
  context->FillCube({}, fmx::TPoint3D::Create(0.8f, 0.8f, 0.8f), AbsoluteOpacity(), BodyColour);
  context->FillCube(fmx::TPoint3D::Create(0, 0, 0.5f), fmx::TPoint3D::Create(0.3f, 0.3f, 1.4f), AbsoluteOpacity(),
                    LensColour);
  context->DrawLine({}, lineEnd, AbsoluteOpacity(), LensColour);
  context->SetMatrix(saved);
}

// --- TNorvaleSmoothCameraController --------------------------------------------------------------

// A handler of the controller as a function object, so that unhooking can tell the
// controller's own handler (same type, same controller) from one installed since.
struct TNorvaleSmoothCameraController::TMouseButtonThunk {
  TNorvaleSmoothCameraController* Owner;
  // Chooses between the down and up handler, and lets UnhookViewport tell apart the two thunks of
  // one controller.
  bool Down;
  void operator()(rtl::TObject* Sender, fmx::TMouseButton Button, fmx::TShiftState Shift, Single X, Single Y) const {
    if (Down)
      Owner->MouseDownHandler(Sender, Button, Shift, X, Y);
    else
      Owner->MouseUpHandler(Sender, Button, Shift, X, Y);
  }
};

struct TNorvaleSmoothCameraController::TMouseMoveThunk {
  TNorvaleSmoothCameraController* Owner;
  void operator()(rtl::TObject* Sender, fmx::TShiftState Shift, Single X, Single Y) const {
    Owner->MouseMoveHandler(Sender, Shift, X, Y);
  }
};

struct TNorvaleSmoothCameraController::TMouseWheelThunk {
  TNorvaleSmoothCameraController* Owner;
  void operator()(rtl::TObject* Sender, fmx::TShiftState Shift, rtl::Integer WheelDelta, bool& Handled) const {
    Owner->MouseWheelHandler(Sender, Shift, WheelDelta, Handled);
  }
};

TNorvaleSmoothCameraController::TNorvaleSmoothCameraController(rtl::TComponent* AOwner) : fmx::TDummy(AOwner) {
  // All six control types are on by default.
  FTypes = {TNorvaleSmoothCameraControlType::scctRotateY, TNorvaleSmoothCameraControlType::scctMoveY,
            TNorvaleSmoothCameraControlType::scctZoom,    TNorvaleSmoothCameraControlType::scctShiftX,
            TNorvaleSmoothCameraControlType::scctShiftY,  TNorvaleSmoothCameraControlType::scctShiftZ};
  FTimer = rtl::Create<fmx::TTimer>(this);
  // 33 ms matches the published default Interval. The stopwatch then measures the real time
  // between ticks.
  FTimer->SetInterval(33);
  FTimer->SetEnabled(true);
  FTimer->SetOnTimer([this](rtl::TObject* ASender) { DoOnTimer(ASender); });
  FStopWatch = rtl::TStopwatch::StartNew();
}

TNorvaleSmoothCameraController::~TNorvaleSmoothCameraController() {
  // Viewport handlers are restored before the viewport is forgotten. SetCamera(nullptr) drops the
  // camera's free notification.
  UnhookViewport();
  FViewport = nullptr;
  SetCamera(nullptr);
  if (FTimer) {
    // The timer is stopped and unhooked before it is freed, so no tick can reach a half-destroyed
    // controller.
    FTimer->SetEnabled(false);
    FTimer->SetOnTimer(nullptr);
    rtl::Free(FTimer);
    FTimer = nullptr;
  }
}

void TNorvaleSmoothCameraController::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation != rtl::TOperation::opRemove) return;
  // The camera is only forgotten; the viewport goes through SetViewport so its mouse handlers are
  // restored.
  if (AComponent == FCamera) FCamera = nullptr;
  if (AComponent == FViewport) SetViewport(nullptr);
  if (AComponent == FTimer) FTimer = nullptr;
}

void TNorvaleSmoothCameraController::SetCamera(fmx::TCamera* AValue) {
  // The old camera stops notifying this controller only when it is really being replaced.
  if (FCamera && FCamera != AValue) FCamera->RemoveFreeNotification(this);
  FCamera = AValue;
  if (!FCamera) return;
  FCamera->FreeNotification(this);
  // The camera becomes a child aimed at the controller, so rotating the controller orbits the
  // camera around it.
  FCamera->SetParent(this);
  FCamera->SetTarget(this);
  // A camera left at the origin is moved to (0,-10,-25), so it does not sit on its own target.
  if (FCamera->Position()->Point().Length() <= 1e-7f) FCamera->Position()->SetPoint(fmx::TPoint3D::Create(0, -10, -25));
}

void TNorvaleSmoothCameraController::SetViewport(fmx::TControl* AValue) {
  // Any control other than a TNorvaleViewport is ignored without change, as is setting the same
  // viewport again.
  if (AValue && !dynamic_cast<TNorvaleViewport*>(AValue)) return;
  if (AValue == FViewport) return;
  // Handlers of the old viewport are restored before the reference moves, then the new one is
  // hooked.
  UnhookViewport();
  if (FViewport) FViewport->RemoveFreeNotification(this);
  FViewport = AValue;
  if (FViewport) FViewport->FreeNotification(this);
  HookViewport();
}

void TNorvaleSmoothCameraController::HookViewport() {
  if (!FViewport) {
    FOnStoredMouseDown = nullptr;
    FOnStoredMouseUp = nullptr;
    FOnStoredMouseMove = nullptr;
    OnStoredMouseWheel = nullptr;
    return;
  }
  // The viewport's current handlers are saved, and each of this controller's handlers calls the
  // saved one after its own work.
  FOnStoredMouseDown = FViewport->OnMouseDown;
  FOnStoredMouseUp = FViewport->OnMouseUp;
  FOnStoredMouseMove = FViewport->OnMouseMove;
  OnStoredMouseWheel = FViewport->OnMouseWheel;
  FViewport->OnMouseDown = TMouseButtonThunk{this, true};
  FViewport->OnMouseUp = TMouseButtonThunk{this, false};
  FViewport->OnMouseMove = TMouseMoveThunk{this};
  FViewport->OnMouseWheel = TMouseWheelThunk{this};
}

void TNorvaleSmoothCameraController::UnhookViewport() {
  if (FViewport) {
    auto ours = [this](const fmx::TMouseEvent& AEvent, bool ADown) {
      const auto* thunk = AEvent.target<TMouseButtonThunk>();
      return thunk && thunk->Owner == this && thunk->Down == ADown;
    };
    // A handler is restored only while this controller's own thunk is still installed, so a
    // handler set by someone else since then is left in place.
    if (ours(FViewport->OnMouseDown, true)) FViewport->OnMouseDown = FOnStoredMouseDown;
    if (ours(FViewport->OnMouseUp, false)) FViewport->OnMouseUp = FOnStoredMouseUp;
    const auto* move = FViewport->OnMouseMove.target<TMouseMoveThunk>();
    if (move && move->Owner == this) FViewport->OnMouseMove = FOnStoredMouseMove;
    const auto* wheel = FViewport->OnMouseWheel.target<TMouseWheelThunk>();
    if (wheel && wheel->Owner == this) FViewport->OnMouseWheel = OnStoredMouseWheel;
  }
  // Saved handlers are forgotten even without a viewport, so none is called later.
  FOnStoredMouseDown = nullptr;
  FOnStoredMouseUp = nullptr;
  FOnStoredMouseMove = nullptr;
  OnStoredMouseWheel = nullptr;
}

rtl::Integer TNorvaleSmoothCameraController::GetInterval() const {
  // Without a timer the interval reads 0.
  return FTimer ? static_cast<rtl::Integer>(FTimer->Interval()) : 0;
}

void TNorvaleSmoothCameraController::SetInterval(rtl::Integer AValue) {
  // A negative interval is clamped to 0 before it becomes an unsigned value.
  if (FTimer) FTimer->SetInterval(static_cast<rtl::Cardinal>(std::max<rtl::Integer>(AValue, 0)));
}

bool TNorvaleSmoothCameraController::GetEnabled() const { return FTimer && FTimer->Enabled(); }

void TNorvaleSmoothCameraController::SetEnabled(bool AValue) {
  if (FTimer && FTimer->Enabled() != AValue) FTimer->SetEnabled(AValue);
  // The time spent disabled is no step.
  if (AValue) FStopWatch = rtl::TStopwatch::StartNew();
}

// Damping is held at 1 or more. Callers step an axis only when its impulse exceeds damping by
// 0.01, so the logarithm in StepAxis stays positive.
void TNorvaleSmoothCameraController::SetDampingRotate(Single AValue) { FDamping.X = std::max(AValue, 1.0f); }
void TNorvaleSmoothCameraController::SetDampingUpAndDown(Single AValue) { FDamping.Y = std::max(AValue, 1.0f); }
void TNorvaleSmoothCameraController::SetDampingZoom(Single AValue) { FDamping.Z = std::max(AValue, 1.0f); }
void TNorvaleSmoothCameraController::SetShiftDamping(Single AValue) { FShiftDamping = std::max(AValue, 1.0f); }

// The vertical offset is subtracted, so dragging up gives a positive Y impulse.
void TNorvaleSmoothCameraController::AddImpulse(const fmx::TPointF& AOfs) {
  FImpulse.X += AOfs.X;
  FImpulse.Y -= AOfs.Y;
}

void TNorvaleSmoothCameraController::AddXImpulse(Single AAngle) { FImpulse.X += AAngle; }
void TNorvaleSmoothCameraController::AddYImpulse(Single AAngle) { FImpulse.Y -= AAngle; }
void TNorvaleSmoothCameraController::Zoom(Single AStrength) { FImpulse.Z += AStrength; }
void TNorvaleSmoothCameraController::Shift(const fmx::TPoint3D& AOfs) { FShiftImpulse = FShiftImpulse + AOfs; }

Single TNorvaleSmoothCameraController::StepAxis(Single& AImpulse, const fmx::TPointF& ALimit, bool AWrap,
                                                Single AIntensity, Single ADamping, Single AImpulseLimit,
                                                Single AValue, TNorvaleSmoothCameraControlType AAxis) {
  if (OnBeforeModify) OnBeforeModify(this, AAxis, AValue);
  const Single s = Sign(AImpulse);
  // Example: impulse 100 with limit 50 is clamped to 50. With damping 1, e = ln 50 ≈ 3.91, leaving
  // 46.09. The value moves by about 1.98 times the intensity.
  if (std::fabs(AImpulse) > AImpulseLimit) AImpulse = s * AImpulseLimit;
  // The step shrinks with the logarithm of the impulse, so a large impulse decays slowly at first,
  // and callers stop once it nears the damping threshold.
  const Single e = AImpulse != 0 ? s * std::log(std::fabs(AImpulse)) * ADamping : 0.0f;
  AImpulse -= e;
  Single value = s * AIntensity * std::sqrt(std::fabs(e)) + AValue;
  if (AWrap) {
    // Wrapping keeps angles in 0 to 360: -30 becomes 330 and 370 becomes 10, before the clamp to
    // the axis limits.
    value -= 360.0f * std::trunc(value / 360.0f);
    if (value < 0) value += 360.0f;
  }
  value = std::clamp(value, ALimit.X, ALimit.Y);
  if (OnAfterModify) OnAfterModify(this, AAxis, value);
  return value;
}

void TNorvaleSmoothCameraController::DoOnTimer(rtl::TObject*) {
  // Skips a tick without a camera, and a tick that arrives while the previous one is still
  // updating.
  if (!FCamera || FIsUpdating) return;
  using T = TNorvaleSmoothCameraControlType;
  fmx::TControl* viewport = FViewport;
  if (viewport) viewport->BeginUpdate();
  BeginUpdate();
  FIsUpdating = true;
  // Ends both updates and clears the flag when the scope ends, even if a handler called by
  // StepAxis throws.
  struct TEnd {
    TNorvaleSmoothCameraController* Self;
    fmx::TControl* Viewport;
    ~TEnd() {
      Self->FIsUpdating = false;
      Self->EndUpdate();
      if (Viewport) Viewport->EndUpdate();
    }
  } end{this, viewport};

  // Intensity is scaled by the real time since the last tick, so motion per second does not depend
  // on the interval.
  const Single dt = static_cast<Single>(FStopWatch.ElapsedSeconds());
  FStopWatch = rtl::TStopwatch::StartNew();

  const fmx::TPointF shiftLimit = fmx::TPointF::Create(-1000, 1000);
  const T shiftAxes[3] = {T::scctShiftX, T::scctShiftY, T::scctShiftZ};
  Single* shiftImpulses[3] = {&FShiftImpulse.X, &FShiftImpulse.Y, &FShiftImpulse.Z};
  Single offset[3] = {0, 0, 0};
  bool shifted = false;
  for (int i = 0; i < 3; ++i) {
    // A shift axis moves only while its impulse is above the shift damping plus 0.01.
    if (!FTypes.Contains(shiftAxes[i]) || std::fabs(*shiftImpulses[i]) < FShiftDamping + 0.01f) continue;
    // AValue is 0, so the result is the offset for this tick rather than a new position, kept
    // within ±1000.
    offset[i] = StepAxis(*shiftImpulses[i], shiftLimit, false, FShiftIntensity * dt, FShiftDamping,
                         FShiftImpulseLimit, 0, shiftAxes[i]);
    shifted = true;
  }
  if (shifted) {
    const fmx::TPoint3D left = FCamera->LocalToAbsoluteVector(fmx::TPoint3D::Create(1, 0, 0)).Normalize();
    const fmx::TPoint3D move = left * offset[0] + FCamera->AbsoluteDirection() * offset[2] +
                               FCamera->AbsoluteUp() * offset[1];
    // Shifts move the controller itself, along the camera's right, up and viewing directions, so
    // the camera travels with it.
    Position()->SetPoint(Position()->Point() + move);
  }

  // Rotation needs an impulse of twice its damping, and it turns the controller around Y with
  // wrapping.
  if (FTypes.Contains(T::scctRotateY) && std::fabs(FImpulse.X) >= 2 * FDamping.X + 0.01f)
    RotationAngle()->SetY(StepAxis(FImpulse.X, FLimitX, true, FIntensity.X * dt, FDamping.X, FImpulseLimit.X,
                                   RotationAngle()->Y(), T::scctRotateY));
  // Up-and-down and zoom change the camera's local Y and Z, clamped to their limits.
  if (FTypes.Contains(T::scctMoveY) && std::fabs(FImpulse.Y) >= FDamping.Y + 0.01f)
    FCamera->Position()->SetY(StepAxis(FImpulse.Y, FLimitY, false, FIntensity.Y * dt, FDamping.Y, FImpulseLimit.Y,
                                       FCamera->Position()->Y(), T::scctMoveY));
  if (FTypes.Contains(T::scctZoom) && std::fabs(FImpulse.Z) >= FDamping.Z + 0.01f)
    FCamera->Position()->SetZ(StepAxis(FImpulse.Z, FLimitZ, false, FIntensity.Z * dt, FDamping.Z, FImpulseLimit.Z,
                                       FCamera->Position()->Z(), T::scctZoom));
}

void TNorvaleSmoothCameraController::MouseDownHandler(rtl::TObject* Sender, fmx::TMouseButton Button,
                                                      fmx::TShiftState Shift, Single X, Single Y) {
  // Starts a drag from the press point; the saved handler still gets the event.
  FMouseMove = true;
  FLastMousePos = fmx::TPointF::Create(X, Y);
  if (FOnStoredMouseDown) FOnStoredMouseDown(Sender, Button, Shift, X, Y);
}

void TNorvaleSmoothCameraController::MouseUpHandler(rtl::TObject* Sender, fmx::TMouseButton Button,
                                                    fmx::TShiftState Shift, Single X, Single Y) {
  FMouseMove = false;
  if (FOnStoredMouseUp) FOnStoredMouseUp(Sender, Button, Shift, X, Y);
}

void TNorvaleSmoothCameraController::MouseMoveHandler(rtl::TObject* Sender, fmx::TShiftState Shift, Single X,
                                                      Single Y) {
  using S = fmx::TShiftStateItem;
  if (FMouseMove) {
    const fmx::TPointF delta = fmx::TPointF::Create(X - FLastMousePos.X, Y - FLastMousePos.Y);
    // Left drag feeds rotation and up-and-down. Right drag shifts in X and Y with Shift held,
    // otherwise in X and, from the vertical motion, in Z.
    if (Shift.Contains(S::ssLeft))
      AddImpulse(delta);
    else if (Shift.Contains(S::ssRight)) {
      if (Shift.Contains(S::ssShift))
        this->Shift(fmx::TPoint3D::Create(delta.X, delta.Y, 0));
      else
        this->Shift(fmx::TPoint3D::Create(delta.X, 0, -delta.Y));
    }
    FLastMousePos = fmx::TPointF::Create(X, Y);
  }
  if (FOnStoredMouseMove) FOnStoredMouseMove(Sender, Shift, X, Y);
}

void TNorvaleSmoothCameraController::MouseWheelHandler(rtl::TObject* Sender, fmx::TShiftState Shift,
                                                       rtl::Integer WheelDelta, bool& Handled) {
  // Example: a wheel delta of 120 adds 18 to the zoom impulse, or 240 with Shift held.
  Zoom(static_cast<Single>(WheelDelta) * (Shift.Contains(fmx::TShiftStateItem::ssShift) ? 2.0f : 0.15f));
  // Handled is set before the saved handler runs, so that handler can still change it.
  Handled = true;
  if (OnStoredMouseWheel) OnStoredMouseWheel(Sender, Shift, WheelDelta, Handled);
}

void TNorvaleSmoothCameraController::Render() {
  // Draws only when asked to, or in the designer.
  if (!FShowController && !IsDesigning(this)) return;
  fmx::TContext3D* context = Context();
  if (!context || !context->Valid()) return;
  try {
    // Two wire cubes, at an eighth and a quarter of the controller's size, mark its position.
    context->DrawCube({}, fmx::TPoint3D::Create(Width() / 8, Height() / 8, Depth() / 8), AbsoluteOpacity(),
                      fmx::claWhite);
    context->DrawCube({}, fmx::TPoint3D::Create(Width() / 4, Height() / 4, Depth() / 4), AbsoluteOpacity(),
                      fmx::TAlphaColor(0xFFFF0000));
  } catch (const std::exception&) {
    // The controller's symbol is a designer's aid; failing to draw it must not end the frame.
  }
}

}  // namespace Norvale
