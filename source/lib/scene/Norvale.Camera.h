// TNorvaleCamera, the engine's camera (the framework camera with a field of view, a camera
// definition it mirrors and an update flag the viewport honours), and
// TNorvaleSmoothCameraController, an orbit controller: a dummy carrying a camera that turns
// and moves it from impulses decaying over time, and that can take over a viewport's mouse
// so that dragging and the wheel steer the camera.
#pragma once

#include <cstdint>
#include <functional>

#include "Norvale.DefTypes.h"
#include "fmx/Controls.h"
#include "fmx/Controls3D.h"
#include "fmx/Types.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"
#include "rtl/Rtti.h"
#include "rtl/Types.h"

namespace Norvale {

class TNorvaleCamera : public fmx::TCamera {
  NV_CLASS(TNorvaleCamera, fmx::TCamera)
  NV_PUBLISHED_DECL(TNorvaleCamera)
  NV_FIELDS_DECL(TNorvaleCamera)
 public:
  explicit TNorvaleCamera(rtl::TComponent* AOwner);
  ~TNorvaleCamera() override;
  // Its own definition: under a mesh, owned by the mesh's definition; anywhere else (also
  // under a mesh without a mesh definition) owned by the camera.
  void AfterConstruction() override;

  Single FOV() const { return AngleOfView(); }
  void SetFOV(Single AValue) { SetAngleOfView(AValue); }
  TCameraDef* Def() const { return FDef; }
  bool DefIsStandalone() const { return FDefIsStandalone; }
  bool UpdateNeeded() const { return FUpdateNeeded; }
  // The projection this camera sees through: its field of view, the aspect of its
  // context (1 without one) and the context's near and far planes.
  fmx::TMatrix3D PerspectiveMatrix();

  // From another framework camera: absolute position, rotation angles, target and angle of
  // view; another engine camera also marks this one for an update.
  void AssignFrom(rtl::TPersistent* ASource);
  virtual void LoadFromDefinition(TCameraDef* ADef);
  // How a copy takes its source's definition: a standalone one the copy made is let go
  // of, and a standalone one taken is held until its last camera goes.
  void ShareDef(TCameraDef* AValue);
  // Called by the viewport when UpdateNeeded is set; nothing to do in the base.
  virtual void Update() {}
  // "NearPlane" and "FarPlane" of older streams are read and dropped.
  void DefineProperties(rtl::TFiler* AFiler) override;

 protected:
  void MatrixChanged() override;
  // The camera symbol, at design time only.
  void Render() override;

 private:
  TCameraDef* FDef = nullptr;
  TCameraDef* FSelfDef = nullptr;
  bool FDefIsStandalone = false;
  bool FUpdateNeeded = false;
};

// The axes of the controller; also the axis numbers its events receive.
enum class TNorvaleSmoothCameraControlType : std::uint8_t { scctRotateY, scctMoveY, scctZoom, scctShiftX, scctShiftY, scctShiftZ };
NV_ENUM_INFO(TNorvaleSmoothCameraControlType, "TNorvaleSmoothCameraControlType", "scctRotateY", "scctMoveY",
             "scctZoom", "scctShiftX", "scctShiftY", "scctShiftZ")
using TNorvaleSmoothCameraControlTypes = rtl::TSet<TNorvaleSmoothCameraControlType>;
NV_SET_INFO(TNorvaleSmoothCameraControlTypes, "TNorvaleSmoothCameraControlTypes", TNorvaleSmoothCameraControlType)

class TNorvaleSmoothCameraController;
using TOnCameraControllerEvent =
    std::function<void(TNorvaleSmoothCameraController* Sender, TNorvaleSmoothCameraControlType AAxis, Single& AValue)>;
NV_EVENT_INFO(TOnCameraControllerEvent, "TOnCameraControllerEvent")
using fmx::TMouseWheelEvent;

class TNorvaleSmoothCameraController : public fmx::TDummy {
  NV_CLASS(TNorvaleSmoothCameraController, fmx::TDummy)
  NV_PUBLISHED_DECL(TNorvaleSmoothCameraController)
  NV_FIELDS_DECL(TNorvaleSmoothCameraController)
 public:
  explicit TNorvaleSmoothCameraController(rtl::TComponent* AOwner);
  ~TNorvaleSmoothCameraController() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  fmx::TCamera* Camera() const { return FCamera; }
  // Parents the camera to the controller and aims it there; a camera at the origin moves to
  // (0, -10, -25).
  virtual void SetCamera(fmx::TCamera* AValue);
  fmx::TControl* Viewport() const { return FViewport; }
  // Only an engine viewport is taken; its mouse events are hooked.
  virtual void SetViewport(fmx::TControl* AValue);
  virtual rtl::Integer GetInterval() const;
  virtual void SetInterval(rtl::Integer AValue);
  virtual bool GetEnabled() const;
  virtual void SetEnabled(bool AValue);
  fmx::TTimer* Timer() const { return FTimer; }

  bool ShowController() const { return FShowController; }
  void SetShowController(bool AValue) { FShowController = AValue; }
  TNorvaleSmoothCameraControlTypes Types() const { return FTypes; }
  void SetTypes(TNorvaleSmoothCameraControlTypes AValue) { FTypes = AValue; }
  // X rotation, Y up and down, Z zoom.
  fmx::TPoint3D& Impulse() { return FImpulse; }
  fmx::TPoint3D& ShiftImpulse() { return FShiftImpulse; }

#define NV_CAMERA_COMPONENT(NAME, FIELD, C)              \
  Single NAME() const { return FIELD.C; }                \
  void Set##NAME(Single AValue) { FIELD.C = AValue; }
  NV_CAMERA_COMPONENT(ImpulseLimitRotate, FImpulseLimit, X)
  NV_CAMERA_COMPONENT(ImpulseLimitUpAndDown, FImpulseLimit, Y)
  NV_CAMERA_COMPONENT(ImpulseLimitZoom, FImpulseLimit, Z)
  NV_CAMERA_COMPONENT(IntensityRotate, FIntensity, X)
  NV_CAMERA_COMPONENT(IntensityUpAndDown, FIntensity, Y)
  NV_CAMERA_COMPONENT(IntensityZoom, FIntensity, Z)
  NV_CAMERA_COMPONENT(LimitRotationMin, FLimitX, X)
  NV_CAMERA_COMPONENT(LimitRotationMax, FLimitX, Y)
  NV_CAMERA_COMPONENT(LimitUpAndDownMin, FLimitY, X)
  NV_CAMERA_COMPONENT(LimitUpAndDownMax, FLimitY, Y)
  NV_CAMERA_COMPONENT(LimitZoomMin, FLimitZ, X)
  NV_CAMERA_COMPONENT(LimitZoomMax, FLimitZ, Y)
#undef NV_CAMERA_COMPONENT
  // Damping below 1 would make small impulses grow each step instead of decaying, so the
  // damping setters keep it at 1 or more.
  Single DampingRotate() const { return FDamping.X; }
  void SetDampingRotate(Single AValue);
  Single DampingUpAndDown() const { return FDamping.Y; }
  void SetDampingUpAndDown(Single AValue);
  Single DampingZoom() const { return FDamping.Z; }
  void SetDampingZoom(Single AValue);
  Single ShiftDamping() const { return FShiftDamping; }
  void SetShiftDamping(Single AValue);
  Single ShiftImpulseLimit() const { return FShiftImpulseLimit; }
  void SetShiftImpulseLimit(Single AValue) { FShiftImpulseLimit = AValue; }
  Single ShiftIntensity() const { return FShiftIntensity; }
  void SetShiftIntensity(Single AValue) { FShiftIntensity = AValue; }

  virtual void AddImpulse(const fmx::TPointF& AOfs);
  virtual void AddXImpulse(Single AAngle);
  virtual void AddYImpulse(Single AAngle);
  virtual void Zoom(Single AStrength);
  virtual void Shift(const fmx::TPoint3D& AOfs);

  // One damped step of an axis: clamps the impulse to its limit, lets it decay by the
  // logarithm of its size times the damping and returns the new value of the axis (wrapped
  // into [0, 360) on request, then clamped to ALimit), through the two modify events.
  Single StepAxis(Single& AImpulse, const fmx::TPointF& ALimit, bool AWrap, Single AIntensity, Single ADamping,
                  Single AImpulseLimit, Single AValue, TNorvaleSmoothCameraControlType AAxis);
  // One tick of the timer.
  virtual void DoOnTimer(rtl::TObject* ASender);

  // The controller's own mouse handling; each ends with the hooked viewport's handler.
  void MouseDownHandler(rtl::TObject* Sender, fmx::TMouseButton Button, fmx::TShiftState Shift, Single X, Single Y);
  void MouseUpHandler(rtl::TObject* Sender, fmx::TMouseButton Button, fmx::TShiftState Shift, Single X, Single Y);
  void MouseMoveHandler(rtl::TObject* Sender, fmx::TShiftState Shift, Single X, Single Y);
  void MouseWheelHandler(rtl::TObject* Sender, fmx::TShiftState Shift, rtl::Integer WheelDelta, bool& Handled);

  TOnCameraControllerEvent OnBeforeModify;
  TOnCameraControllerEvent OnAfterModify;
  // The viewport's own handlers while it is hooked.
  TMouseWheelEvent OnStoredMouseWheel;

 protected:
  void Render() override;

 private:
  void HookViewport();
  void UnhookViewport();
  // Handlers of the controller, recognisable by their type and owner when unhooking.
  struct TMouseButtonThunk;
  struct TMouseMoveThunk;
  struct TMouseWheelThunk;

  fmx::TCamera* FCamera = nullptr;
  fmx::TControl* FViewport = nullptr;
  fmx::TTimer* FTimer = nullptr;
  rtl::TStopwatch FStopWatch;
  bool FShowController = false;
  TNorvaleSmoothCameraControlTypes FTypes;
  fmx::TPoint3D FImpulse;
  fmx::TPoint3D FImpulseLimit = fmx::TPoint3D::Create(75, 50, 50);
  fmx::TPoint3D FIntensity = fmx::TPoint3D::Create(15, 1, 1);
  fmx::TPoint3D FDamping = fmx::TPoint3D::Create(1.5f, 1.5f, 1);
  fmx::TPointF FLimitX = fmx::TPointF::Create(0, 360);
  fmx::TPointF FLimitY = fmx::TPointF::Create(-10, 10);
  fmx::TPointF FLimitZ = fmx::TPointF::Create(-100, -1);
  fmx::TPoint3D FShiftImpulse;
  Single FShiftImpulseLimit = 65;
  Single FShiftDamping = 1.5f;
  Single FShiftIntensity = 0.5f;
  bool FIsUpdating = false;
  bool FMouseMove = false;
  fmx::TPointF FLastMousePos;
  fmx::TMouseEvent FOnStoredMouseUp;
  fmx::TMouseEvent FOnStoredMouseDown;
  fmx::TMouseMoveEvent FOnStoredMouseMove;
};

}  // namespace Norvale
