// The framework's 3D objects: TPosition3D, the 3D viewport interface IViewport3D,
// TControl3D, TDummy, TCamera, TLight and TProxyObject.
//
// Conventions (the math of fmx/Types3D.h: row vectors, Y down, angles in degrees in the
// properties and radians in the quaternions):
// - Local matrix: scaling (skipped while Scale is (1, 1, 1) within 1e-4), then the rotation
//   of the quaternion (skipped while it is the identity), then the translation (skipped
//   while Position is (0, 0, 0) within 0.001): Local = S * R * T. Absolute = Local * the
//   parent's Absolute (a parent that is no TControl3D counts as the identity).
// - Rotation: the quaternion accumulates the changes of RotationAngle. When angles change,
//   for X, then Y, then Z, the difference to the angle already applied, brought into
//   [0, 360), turns the quaternion further: Q := Q * rotation(axis, difference); the
//   property then reads back the angle brought into [0, 360) (a Z of 370 reads 10). A
//   change of one component goes through that component's own handler the same way.
//   ResetRotationAngle sets the quaternion to the identity and the angles to 0.
// - Axes: an object looks along its local +Z (AbsoluteDirection); its up is local -Y
//   (AbsoluteUp), the screen's up. A camera looks from AbsolutePosition along
//   AbsoluteDirection, or at its Target.
// - Size: Width, Height and Depth span the object's box from -size/2 to +size/2 in local
//   space; GlobalBounds is that box's eight corners through the absolute matrix.
// - Render order: RenderInternal sets the context's matrix to the absolute matrix and the
//   depth-write and face states, calls Render, then OnRender, then RenderChildren, which
//   renders the rendering list: the visible 3D children in child order, opaque ones first,
//   then the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory>
#include <vector>

#include "fmx/Context3D.h"
#include "fmx/Controls.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

class TControl3D;
class TCamera;
class TLight;

// A 3D point with change events: a change of one component calls that component's event
// when it has one, else OnChange; setting the whole point calls OnChange.
class TPosition3D : public rtl::TPersistent {
  NV_CLASS(TPosition3D, rtl::TPersistent)
  NV_PUBLISHED_DECL(TPosition3D)
 public:
  explicit TPosition3D(const TPoint3D& ADefault = {}) : FDefault(ADefault), FPoint(ADefault) {}

  Single X() const { return FPoint.X; }
  void SetX(Single AValue);
  Single Y() const { return FPoint.Y; }
  void SetY(Single AValue);
  Single Z() const { return FPoint.Z; }
  void SetZ(Single AValue);
  const TPoint3D& Point() const { return FPoint; }
  void SetPoint(const TPoint3D& AValue);
  // Without any event.
  void SetPointNoChange(const TPoint3D& AValue) { FPoint = AValue; }
  const TPoint3D& DefaultValue() const { return FDefault; }
  void Assign(rtl::TPersistent* ASource) override;

  rtl::TNotifyEvent OnChange;
  rtl::TNotifyEvent OnChangeX;
  rtl::TNotifyEvent OnChangeY;
  rtl::TNotifyEvent OnChangeZ;

 private:
  bool IsXStored() const { return FPoint.X != FDefault.X; }
  bool IsYStored() const { return FPoint.Y != FDefault.Y; }
  bool IsZStored() const { return FPoint.Z != FDefault.Z; }
  TPoint3D FDefault;
  TPoint3D FPoint;
};

// What a 3D object asks of the viewport it lives in.
class IViewport3D {
 public:
  virtual ~IViewport3D() = default;
  virtual TFmxObject* GetObject() = 0;
  virtual TContext3D* GetContext() = 0;
  virtual TCamera* GetCamera() = 0;
  virtual void SetCamera(TCamera* AValue) = 0;
  virtual TCamera* GetCurrentCamera() = 0;
  virtual bool GetUsingDesignCamera() = 0;
  virtual Single GetViewportScale() = 0;
  virtual Integer GetLightCount() = 0;
  virtual TLight* GetLight(Integer AIndex) = 0;
  virtual void AddLight(TLight* ALight) = 0;
  virtual void RemoveLight(TLight* ALight) = 0;
  // The scene changed: draw a new frame.
  virtual void NeedRender() = 0;
};

using TRenderEvent = std::function<void(rtl::TObject* Sender, TContext3D* Context)>;
NV_EVENT_INFO(TRenderEvent, "TRenderEvent")
// The mouse over a 3D object: the point in the viewport and the pick ray (absolute).
using TMouseEvent3D = std::function<void(rtl::TObject* Sender, TMouseButton Button, TShiftState Shift, Single X,
                                         Single Y, const TVector3D& RayPos, const TVector3D& RayDir)>;
NV_EVENT_INFO(TMouseEvent3D, "TMouseEvent3D")
using TMouseMoveEvent3D = std::function<void(rtl::TObject* Sender, TShiftState Shift, Single X, Single Y,
                                             const TVector3D& RayPos, const TVector3D& RayDir)>;
NV_EVENT_INFO(TMouseMoveEvent3D, "TMouseMoveEvent3D")

// What a drag carries: the object it started on.
struct TDragObject {
  rtl::TObject* Source = nullptr;
};
enum class TDragOperation : std::uint8_t { None, Move, Copy, Link };
NV_ENUM_INFO(TDragOperation, "TDragOperation", "None", "Move", "Copy", "Link")
// Point: where the pointer's ray meets the control, in the control's local space. An
// OnDragOver handler accepts the drop by setting Operation to anything but None.
using TDragEnterEvent3D = std::function<void(rtl::TObject* Sender, const TDragObject& Data, const TPoint3D& Point)>;
NV_EVENT_INFO(TDragEnterEvent3D, "TDragEnterEvent3D")
using TDragOverEvent3D = std::function<void(rtl::TObject* Sender, const TDragObject& Data, const TPoint3D& Point,
                                            TDragOperation& Operation)>;
NV_EVENT_INFO(TDragOverEvent3D, "TDragOverEvent3D")
// The drop has the enter event's signature (one type, one type record).
using TDragDropEvent3D = TDragEnterEvent3D;

// The state every 3D hit test shares: the nearest hit distance so far and the projection
// being searched. A search sets both before asking its objects.
inline constexpr Single PickNoDistance = 65535;
inline Single GlobalDistance = PickNoDistance;
inline TProjection GlobalProjection = TProjection::Camera;

class TControl3D : public TFmxObject {
  NV_CLASS(TControl3D, TFmxObject)
  NV_PUBLISHED_DECL(TControl3D)
  NV_FIELDS_DECL(TControl3D)
 public:
  explicit TControl3D(rtl::TComponent* AOwner);
  ~TControl3D() override;
  void Loaded() override;
  // The accumulated rotation streams as "Quanternion", the text "(x,y,z,w)", after the
  // published properties, so that it is applied after the rotation angles.
  void DefineProperties(rtl::TFiler* AFiler) override;

  // --- placement
  TPosition3D* Position() const { return FPosition.get(); }
  TPosition3D* RotationAngle() const { return FRotationAngle.get(); }
  TPosition3D* Scale() const { return FScale.get(); }
  const TQuaternion3D& Quaternion() const { return FQuaternion; }
  // Sets the accumulated rotation (the angles stay as they are) and rebuilds the matrix.
  void SetQuaternion(const TQuaternion3D& AValue);
  void ResetRotationAngle();
  const TMatrix3D& LocalMatrix() const { return FLocalMatrix; }
  // Takes a local matrix made elsewhere (the properties stay as they are).
  void SetLocalMatrix(const TMatrix3D& AValue);
  const TMatrix3D& AbsoluteMatrix();
  const TMatrix3D& InvAbsoluteMatrix();
  // Marks the absolute matrices of this object and its descendants for recalculation.
  void RecalcAbsolute();
  TPoint3D AbsolutePosition();
  void SetAbsolutePosition(const TPoint3D& AValue);
  TPoint3D AbsoluteDirection();
  TPoint3D AbsoluteUp();
  TPoint3D LocalToAbsolute3D(const TPoint3D& APoint);
  TPoint3D AbsoluteToLocal3D(const TPoint3D& APoint);
  // Directions (no translation).
  TPoint3D LocalToAbsoluteVector(const TPoint3D& AVector);
  TPoint3D AbsoluteToLocalVector(const TPoint3D& AVector);

  // --- size
  Single Width() const { return FWidth; }
  virtual void SetWidth(Single AValue);
  Single Height() const { return FHeight; }
  virtual void SetHeight(Single AValue);
  Single Depth() const { return FDepth; }
  virtual void SetDepth(Single AValue);
  void SetSize(Single AWidth, Single AHeight, Single ADepth);
  // The size box in absolute space (the box around its eight transformed corners).
  TBoundingBox GlobalBounds();
  // The size box in local space.
  TBoundingBox LocalBounds() const;

  // --- state
  bool Visible() const { return FVisible; }
  virtual void SetVisible(bool AValue);
  Single Opacity() const { return FOpacity; }
  void SetOpacity(Single AValue);
  // Opacity times the 3D parents' opacities.
  Single AbsoluteOpacity() const;
  bool Opaque() const { return FOpaque; }
  void SetOpaque(bool AValue);
  bool ZWrite() const { return FZWrite; }
  void SetZWrite(bool AValue);
  bool TwoSide() const { return FTwoSide; }
  void SetTwoSide(bool AValue);
  bool HitTest() const { return FHitTest; }
  void SetHitTest(bool AValue) { FHitTest = AValue; }
  bool Locked() const { return FLocked; }
  void SetLocked(bool AValue) { FLocked = AValue; }
  TProjection Projection() const { return FProjection; }
  void SetProjection(TProjection AValue);

  // --- viewport and rendering
  IViewport3D* Viewport() const { return FViewport; }
  // Gives this object and its 3D descendants a viewport (nullptr: none).
  virtual void SetNewViewport(IViewport3D* AViewport);
  TContext3D* Context() const { return FViewport ? FViewport->GetContext() : nullptr; }
  // Asks the viewport for a new frame.
  void Repaint();
  void RenderInternal();
  std::vector<TControl3D*>& RenderingList() { return FRenderingList; }
  // Reads false once this object is destroyed: a list of objects that a handler may free
  // while it is walked (a frame's render list) keeps one per entry and skips those gone.
  std::shared_ptr<const bool> AliveFlag();
  void RebuildRenderingList();

  void BeginUpdate() override;
  void EndUpdate() override;

  // --- picking: ray and intersection in absolute coordinates
  bool RayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection);
  // The object at AAbsolute (a scene point): a child first (the last one first), else this
  // object when it is visible, hit-testable, of the searched projection and hit nearer than
  // the shared nearest distance, which it then lowers. nullptr when none.
  virtual TControl3D* ObjectAtPoint(const TPointF& AAbsolute);
  // The pick ray through AAbsolute under this object's projection; false without a context.
  bool PickRay(const TPointF& AAbsolute, TVector3D& ARayPos, TVector3D& ARayDir);

  // --- input, as the viewport hands it on (see TViewport3DInput); each runs its event.
  virtual void MouseDown3D(TMouseButton AButton, TShiftState AShift, Single AX, Single AY, const TVector3D& ARayPos,
                           const TVector3D& ARayDir);
  virtual void MouseMove3D(TShiftState AShift, Single AX, Single AY, const TVector3D& ARayPos,
                           const TVector3D& ARayDir);
  virtual void MouseUp3D(TMouseButton AButton, TShiftState AShift, Single AX, Single AY, const TVector3D& ARayPos,
                         const TVector3D& ARayDir);
  virtual void Click();
  virtual void DblClick();
  virtual void MouseWheel(TShiftState AShift, Integer AWheelDelta, bool& AHandled);
  virtual void DoMouseEnter();
  virtual void DoMouseLeave();
  virtual void KeyDown(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift);
  virtual void KeyUp(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift);
  virtual void DragEnter(const TDragObject& AData, const TPoint3D& APoint);
  virtual void DragOver(const TDragObject& AData, const TPoint3D& APoint, TDragOperation& AOperation);
  virtual void DragDrop(const TDragObject& AData, const TPoint3D& APoint);
  virtual void DragLeave();
  virtual void DragEnd();
  // A drag starts when the left button goes down on the control (its DragMode is
  // automatic); the base never drags.
  virtual bool DragsAutomatically() const { return false; }

  TRenderEvent OnRender;
  TMouseEvent3D OnMouseDown;
  TMouseMoveEvent3D OnMouseMove;
  TMouseEvent3D OnMouseUp;
  rtl::TNotifyEvent OnClick;
  rtl::TNotifyEvent OnDblClick;
  TMouseWheelEvent OnMouseWheel;
  rtl::TNotifyEvent OnMouseEnter;
  rtl::TNotifyEvent OnMouseLeave;
  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TDragEnterEvent3D OnDragEnter;
  TDragOverEvent3D OnDragOver;
  TDragDropEvent3D OnDragDrop;
  rtl::TNotifyEvent OnDragLeave;
  rtl::TNotifyEvent OnDragEnd;

 protected:
  virtual void Render() {}
  virtual void RenderChildren();
  // Runs after Width, Height or Depth changed.
  virtual void Resize3D() {}
  // The size box hit nearest along the ray.
  virtual bool DoRayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection);
  // Rebuilds the local matrix from scale, quaternion and position.
  virtual void MatrixChanged();
  void DoAddObject(TFmxObject* AObject) override;
  void DoInsertObject(Integer AIndex, TFmxObject* AObject) override;
  void DoRemoveObject(TFmxObject* AObject) override;
  void ParentChanged() override;

  // For a proxy: while set, this object renders at AMatrix instead of its own place.
  void OverrideAbsoluteMatrix(const TMatrix3D* AMatrix);
  friend class TProxyObject;

 private:
  void RotationChanged();
  void RotationAxisChanged(int AAxis);
  void ChildAdded(TFmxObject* AObject);
  void ChildRemoved(TFmxObject* AObject);

  rtl::TOwned<TPosition3D> FPosition;
  rtl::TOwned<TPosition3D> FRotationAngle;
  rtl::TOwned<TPosition3D> FScale;
  TQuaternion3D FQuaternion = TQuaternion3D::Identity();
  TPoint3D FSavedRotationAngle;
  TMatrix3D FLocalMatrix = TMatrix3D::Identity();
  TMatrix3D FAbsoluteMatrix = TMatrix3D::Identity();
  TMatrix3D FInvAbsoluteMatrix = TMatrix3D::Identity();
  bool FRecalcAbsolute = true;
  bool FRecalcInvAbsolute = true;
  bool FAbsoluteOverridden = false;
  Single FWidth = 1;
  Single FHeight = 1;
  Single FDepth = 1;
  bool FVisible = true;
  Single FOpacity = 1;
  bool FOpaque = false;
  bool FZWrite = true;
  bool FTwoSide = false;
  bool FHitTest = true;
  bool FLocked = false;
  TProjection FProjection = TProjection::Camera;
  IViewport3D* FViewport = nullptr;
  std::vector<TControl3D*> FRenderingList;
  std::shared_ptr<bool> FAlive;  // made on first request
};

// The mouse and keys of a 2D control that shows 3D objects (a viewport), handed on to
// those objects as the framework does: presses, moves and releases to the object under
// the pointer (the one pressed keeps the moves and the release), a click when the left
// button comes up over the object it went down on, a double click on the second press,
// the wheel to the object under the pointer, enter and leave as the pointer crosses
// objects, keys to the object that took the last press, and a drag from an object that
// drags automatically over the others to the one it is dropped on. X and Y are the
// viewport's own coordinates; APick finds the object at a scene point.
class TViewport3DInput : public rtl::TComponent {
  NV_CLASS(TViewport3DInput, rtl::TComponent)
 public:
  using TPickFunc = std::function<TControl3D*(const TPointF& AAbsolute)>;
  TViewport3DInput(TControl* AViewport, TPickFunc APick);
  ~TViewport3DInput() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  void MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY);
  void MouseMove(TShiftState AShift, Single AX, Single AY);
  void MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY);
  void MouseWheel(TShiftState AShift, Integer AWheelDelta, bool& AHandled);
  // The pointer left the viewport.
  void MouseLeave();
  void KeyDown(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift);
  void KeyUp(rtl::Word& AKey, char32_t& AKeyChar, TShiftState AShift);

  TControl3D* Hovered() const { return FHovered; }
  TControl3D* Pressed() const { return FPressed; }
  TControl3D* Focused() const { return FFocused; }
  TControl3D* DragSource() const { return FDragSource; }
  // False once this object is freed: a caller that runs more after one of these methods
  // copies it first (a handler may free the viewport, and this object with it).
  std::shared_ptr<bool> Alive() const { return FAlive; }

 private:
  // Every field is cleared when what it points at is freed: any handler may free objects.
  void Track(TControl3D*& AField, TControl3D* AValue);
  // The object at a viewport point with the ray and the hit in the object's local space.
  TControl3D* Pick(Single AX, Single AY, TVector3D& ARayPos, TVector3D& ARayDir, TPoint3D& ALocalHit);
  void RayFor(TControl3D* AControl, Single AX, Single AY, TVector3D& ARayPos, TVector3D& ARayDir);
  void SetHovered(TControl3D* AValue);
  void SetDragTarget(TControl3D* AValue, const TPoint3D& APoint);
  // Drops on the target that accepted (or tells it the drag left), then DragEnd on the source.
  void EndDrag();

  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  TControl* FViewport;
  TPickFunc FPick;
  TControl3D* FHovered = nullptr;
  TControl3D* FPressed = nullptr;
  TControl3D* FFocused = nullptr;
  TControl3D* FDragSource = nullptr;
  TControl3D* FDragTarget = nullptr;
  TControl3D* FReleased = nullptr;
  TDragOperation FDragOperation = TDragOperation::None;
  TPoint3D FDragPoint;
  bool FDragged = false;
  bool FLeftDown = false;
};

// An invisible object that groups others.
class TDummy : public TControl3D {
  NV_CLASS(TDummy, TControl3D)
 public:
  using TControl3D::TControl3D;

 protected:
  void Render() override;
};

class TCamera : public TControl3D {
  NV_CLASS(TCamera, TControl3D)
  NV_PUBLISHED_DECL(TCamera)
  NV_FIELDS_DECL(TCamera)
 public:
  explicit TCamera(rtl::TComponent* AOwner);
  ~TCamera() override;

  // The vertical angle of view in degrees.
  Single AngleOfView() const { return FAngleOfView; }
  void SetAngleOfView(Single AValue);
  TControl3D* Target() const { return FTarget; }
  void SetTarget(TControl3D* AValue);
  // The view matrix (CreateLookAtRH with the screen's up).
  TMatrix3D CameraMatrix();

  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  void Render() override;

 private:
  Single FAngleOfView = 45;
  TControl3D* FTarget = nullptr;
};

// A light; it registers with the viewport it lives in.
class TLight : public TControl3D {
  NV_CLASS(TLight, TControl3D)
  NV_PUBLISHED_DECL(TLight)
  NV_FIELDS_DECL(TLight)
 public:
  explicit TLight(rtl::TComponent* AOwner);
  ~TLight() override;
  void BeforeDestruction() override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue);
  TLightType LightType() const { return FLightType; }
  void SetLightType(TLightType AValue);
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor AValue);
  // Degrees; 180 lights every direction.
  Single SpotCutOff() const { return FSpotCutOff; }
  void SetSpotCutOff(Single AValue);
  Single SpotExponent() const { return FSpotExponent; }
  void SetSpotExponent(Single AValue);
  // The light as the context takes it: at AbsolutePosition, shining along AbsoluteDirection.
  TLightDescription LightDescription();

  void SetNewViewport(IViewport3D* AViewport) override;

 protected:
  void Render() override;

 private:
  bool FEnabled = true;
  TLightType FLightType = TLightType::Directional;
  TAlphaColor FColor = claWhite;
  Single FSpotCutOff = 180;
  Single FSpotExponent = 0;
};

// Draws another object (SourceObject, with its children) at the proxy's place.
class TProxyObject : public TControl3D {
  NV_CLASS(TProxyObject, TControl3D)
  NV_PUBLISHED_DECL(TProxyObject)
  NV_FIELDS_DECL(TProxyObject)
 public:
  explicit TProxyObject(rtl::TComponent* AOwner);
  ~TProxyObject() override;

  TControl3D* SourceObject() const { return FSourceObject; }
  void SetSourceObject(TControl3D* AValue);
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  void Render() override;

 private:
  TControl3D* FSourceObject = nullptr;
};

}  // namespace fmx
