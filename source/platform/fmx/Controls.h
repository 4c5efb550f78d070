// The framework's object tree and 2D controls: TFmxObject (parent and children), the
// scene a control paints into (IScene: a form or a 3D layer), TPosition and TControlSize,
// and TControl with alignment, visibility, opacity, painting, invalidation, hit testing and
// the mouse.
//
// Conventions:
// - A child's Position is in its parent's coordinates (pixels, Y down); a control's local
//   rectangle is (0, 0, Width, Height). Absolute coordinates are the scene's (a form's
//   client area, a layer's pixels).
// - Children paint in child order (later ones on top), each after its parent's Paint and
//   OnPaint; an invisible control paints nothing of its own nor of its children.
// - Alignment lays out the visible children of a parent in child order: Top, Bottom, Left
//   and Right dock against the remaining client area and take it in; then Client fills
//   what remains, Contents the whole client area, and Center centres the child in what
//   remains. A parent re-aligns when its size changes and when an aligned child changes.
// - Mouse events reach the topmost visible, enabled control with HitTest at the point; the
//   control that got the button down receives the moves and the button up, and Click runs
//   when the button goes up over the control that it went down on. A press with ssDouble is
//   also a double click; wheel steps go to the control under the pointer and up its parents
//   until one handles them; the form tells controls when the pointer enters and leaves them,
//   and hands keys to the control that took the last press.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fmx/Graphics.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Integer;
class TControl;

enum class TMouseButton : std::uint8_t { mbLeft, mbRight, mbMiddle };
NV_ENUM_INFO(TMouseButton, "TMouseButton", "mbLeft", "mbRight", "mbMiddle")
// ssDouble: the second press of a double click; ssHorizontal: a sideways wheel step.
enum class TShiftStateItem : std::uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble, ssHorizontal };
NV_ENUM_INFO(TShiftStateItem, "TShiftStateItem", "ssShift", "ssAlt", "ssCtrl", "ssLeft", "ssRight", "ssMiddle",
             "ssDouble", "ssHorizontal")
using TShiftState = rtl::TSet<TShiftStateItem>;
NV_SET_INFO(TShiftState, "TShiftState", TShiftStateItem)

using TMouseEvent = std::function<void(rtl::TObject* Sender, TMouseButton Button, TShiftState Shift, Single X, Single Y)>;
NV_EVENT_INFO(TMouseEvent, "TMouseEvent")
using TMouseMoveEvent = std::function<void(rtl::TObject* Sender, TShiftState Shift, Single X, Single Y)>;
NV_EVENT_INFO(TMouseMoveEvent, "TMouseMoveEvent")
// One wheel step is a WheelDelta of 120 (positive: away from the user, or to the right).
using TMouseWheelEvent =
    std::function<void(rtl::TObject* Sender, TShiftState Shift, Integer WheelDelta, bool& Handled)>;
NV_EVENT_INFO(TMouseWheelEvent, "TMouseWheelEvent")
using TKeyEvent = std::function<void(rtl::TObject* Sender, rtl::Word& Key, char32_t& KeyChar, TShiftState Shift)>;
NV_EVENT_INFO(TKeyEvent, "TKeyEvent")
using TOnPaintEvent = std::function<void(rtl::TObject* Sender, TCanvas* Canvas, const TRectF& ARect)>;
NV_EVENT_INFO(TOnPaintEvent, "TOnPaintEvent")

enum class TAlignLayout : std::uint8_t { None, Top, Left, Right, Bottom, Client, Contents, Center };
NV_ENUM_INFO(TAlignLayout, "TAlignLayout", "None", "Top", "Left", "Right", "Bottom", "Client", "Contents", "Center")

// What a control paints into: its canvas, the repaint region and the scale. Forms and the
// buffered 3D layers are scenes.
class IScene {
 public:
  virtual ~IScene() = default;
  virtual TCanvas* GetCanvas() = 0;
  // Adds a rectangle (in the scene's coordinates) to the region painted next.
  virtual void AddUpdateRect(const TRectF& ARect) = 0;
  virtual Single GetSceneScale() = 0;
  virtual rtl::TComponent* GetSceneObject() = 0;
};

// A component in a tree of parents and children. A parent frees its children when it is
// freed (whoever owns them), and a child freed on its own leaves its parent.
class TFmxObject : public rtl::TComponent {
  NV_CLASS(TFmxObject, rtl::TComponent)
  NV_FIELDS_DECL(TFmxObject)
 public:
  explicit TFmxObject(rtl::TComponent* AOwner);
  ~TFmxObject() override;
  void BeforeDestruction() override;

  TFmxObject* Parent() const { return FParent; }
  virtual void SetParent(TFmxObject* AValue);
  Integer ChildrenCount() const { return static_cast<Integer>(FChildren.size()); }
  TFmxObject* Children(Integer AIndex) const;
  const std::vector<TFmxObject*>& ChildrenList() const { return FChildren; }
  Integer Index() const;
  void AddObject(TFmxObject* AObject);
  void InsertObject(Integer AIndex, TFmxObject* AObject);
  void RemoveObject(TFmxObject* AObject);
  void RemoveObject(Integer AIndex) { RemoveObject(Children(AIndex)); }
  // Frees every child.
  void DeleteChildren();

  // Whether a form description stores this object (with its parent's children).
  bool Stored() const { return FStored; }
  void SetStored(bool AValue) { FStored = AValue; }

  // Updates nest and reach the children.
  virtual void BeginUpdate();
  virtual void EndUpdate();
  bool IsUpdating() const { return FUpdating > 0; }
  // Lays the children out again (DoRealign); nothing while loading, while being freed or
  // while a layout of this object is in progress.
  void Realign();

  bool HasParent() const override { return FParent != nullptr; }
  rtl::TComponent* GetParentComponent() const override { return FParent; }
  void SetParentComponent(rtl::TComponent* AValue) override;
  void GetChildren(const TGetChildProc& AProc, rtl::TComponent* ARoot) override;

 protected:
  // The steps of adding, inserting and removing a child: they link and unlink it; derived
  // classes react after the inherited step.
  virtual void DoAddObject(TFmxObject* AObject);
  virtual void DoInsertObject(Integer AIndex, TFmxObject* AObject);
  virtual void DoRemoveObject(TFmxObject* AObject);
  // Runs after the parent changed.
  virtual void ParentChanged() {}
  virtual void DoRealign() {}

 private:
  void Detach();
  bool FAligning = false;
  TFmxObject* FParent = nullptr;
  std::vector<TFmxObject*> FChildren;
  bool FStored = true;
  Integer FUpdating = 0;
};

// A 2D position; a change of X or Y calls OnChange.
class TPosition : public rtl::TPersistent {
  NV_CLASS(TPosition, rtl::TPersistent)
  NV_PUBLISHED_DECL(TPosition)
 public:
  explicit TPosition(const TPointF& ADefault = {}) : FDefault(ADefault), FPoint(ADefault) {}
  Single X() const { return FPoint.X; }
  void SetX(Single AValue);
  Single Y() const { return FPoint.Y; }
  void SetY(Single AValue);
  const TPointF& Point() const { return FPoint; }
  void SetPoint(const TPointF& AValue);
  void Assign(rtl::TPersistent* ASource) override;

  rtl::TNotifyEvent OnChange;

 private:
  bool IsXStored() const { return FPoint.X != FDefault.X; }
  bool IsYStored() const { return FPoint.Y != FDefault.Y; }
  TPointF FDefault;
  TPointF FPoint;
};

// A control's size. PlatformDefault is kept for the form descriptions that store it.
class TControlSize : public rtl::TPersistent {
  NV_CLASS(TControlSize, rtl::TPersistent)
  NV_PUBLISHED_DECL(TControlSize)
 public:
  explicit TControlSize(const TPointF& ASize) : FDefault(ASize), FSize(ASize) {}
  Single Width() const { return FSize.X; }
  void SetWidth(Single AValue) { SetSize({AValue, FSize.Y}); }
  Single Height() const { return FSize.Y; }
  void SetHeight(Single AValue) { SetSize({FSize.X, AValue}); }
  const TPointF& Size() const { return FSize; }
  void SetSize(const TPointF& AValue);
  bool PlatformDefault() const { return FPlatformDefault; }
  void SetPlatformDefault(bool AValue) { FPlatformDefault = AValue; }
  void Assign(rtl::TPersistent* ASource) override;

  rtl::TNotifyEvent OnChange;

 private:
  bool IsWidthStored() const { return FSize.X != FDefault.X; }
  bool IsHeightStored() const { return FSize.Y != FDefault.Y; }
  TPointF FDefault;
  TPointF FSize;
  bool FPlatformDefault = true;
};

// Lays out the visible TControl children of AParent in AClientRect (see the conventions).
void AlignObjects(TFmxObject* AParent, const TRectF& AClientRect);

class TControl : public TFmxObject {
  NV_CLASS(TControl, TFmxObject)
  NV_PUBLISHED_DECL(TControl)
 public:
  explicit TControl(rtl::TComponent* AOwner);
  ~TControl() override;
  void Loaded() override;

  // --- place and size
  TPosition* Position() const { return FPosition.get(); }
  TControlSize* Size() const { return FSize.get(); }
  Single Width() const { return FSize->Width(); }
  void SetWidth(Single AValue) { FSize->SetWidth(AValue); }
  Single Height() const { return FSize->Height(); }
  void SetHeight(Single AValue) { FSize->SetHeight(AValue); }
  void SetBounds(Single AX, Single AY, Single AWidth, Single AHeight);
  TAlignLayout Align() const { return FAlign; }
  void SetAlign(TAlignLayout AValue);
  TRectF LocalRect() const { return TRectF::Create(0, 0, Width(), Height()); }
  // In the parent's coordinates.
  TRectF BoundsRect() const;
  // In the scene's coordinates.
  TRectF AbsoluteRect() const;
  // Local to scene coordinates (a translation: controls do not rotate or scale).
  TMatrix AbsoluteMatrix() const;
  TPointF LocalToAbsolute(const TPointF& APoint) const;
  TPointF AbsoluteToLocal(const TPointF& APoint) const;
  TRectF LocalToAbsolute(const TRectF& ARect) const;
  // The absolute rectangle clipped by the parents that clip their children.
  virtual TRectF UpdateRect() const;

  // --- visibility, state
  bool Visible() const { return FVisible; }
  void SetVisible(bool AValue);
  // Visible, and every parent control too.
  bool ParentedVisible() const;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue);
  bool AbsoluteEnabled() const;
  Single Opacity() const { return FOpacity; }
  void SetOpacity(Single AValue);
  // Opacity times the parents' opacities.
  Single AbsoluteOpacity() const;
  bool HitTest() const { return FHitTest; }
  void SetHitTest(bool AValue) { FHitTest = AValue; }
  bool Locked() const { return FLocked; }
  void SetLocked(bool AValue) { FLocked = AValue; }
  bool ClipChildren() const { return FClipChildren; }
  void SetClipChildren(bool AValue);
  Integer TabOrder() const { return FTabOrder; }
  void SetTabOrder(Integer AValue) { FTabOrder = AValue; }
  bool AutoCapture() const { return FAutoCapture; }
  void SetAutoCapture(bool AValue) { FAutoCapture = AValue; }
  // The left button went down on the control and has not come up.
  bool Pressed() const { return FPressed; }

  // --- scene and painting
  IScene* Scene() const;
  TControl* ParentControl() const { return dynamic_cast<TControl*>(Parent()); }
  // The canvas being painted on: the one PaintTo was given, else the scene's.
  TCanvas* Canvas() const;
  void Repaint();
  // ARect in local coordinates joins the scene's repaint region.
  void InvalidateRect(const TRectF& ARect);
  // Paints the control and its children into ACanvas, its local rectangle mapped onto ARect.
  void PaintTo(TCanvas* ACanvas, const TRectF& ARect);
  // Paints the control and its children with ALocalToCanvas as the canvas matrix.
  void PaintInternal(TCanvas* ACanvas, const TMatrix& ALocalToCanvas);

  // --- the mouse (local coordinates)
  // The topmost control at AAbsolute (a scene point) among this control and its children
  // that is visible, enabled and hit-testable; nullptr when none.
  virtual TControl* ObjectAtPoint(const TPointF& AAbsolute);
  virtual bool PointInObject(const TPointF& AAbsolute) const;
  virtual void MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY);
  virtual void MouseMove(TShiftState AShift, Single AX, Single AY);
  virtual void MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY);
  virtual void Click();
  // The second press of a double click (after its MouseDown).
  virtual void DblClick();
  // A wheel step over the control; Handled ends the search of the parents.
  virtual void MouseWheel(TShiftState AShift, Integer AWheelDelta, bool& AHandled);
  // The pointer came over the control, or left it.
  virtual void DoMouseEnter() {}
  virtual void DoMouseLeave() {}
  // Keys reach the control that took the last button press.
  virtual void KeyDown(rtl::Word& /*AKey*/, char32_t& /*AKeyChar*/, TShiftState /*AShift*/) {}
  virtual void KeyUp(rtl::Word& /*AKey*/, char32_t& /*AKeyChar*/, TShiftState /*AShift*/) {}

  rtl::TNotifyEvent OnClick;
  rtl::TNotifyEvent OnDblClick;
  TMouseWheelEvent OnMouseWheel;
  TMouseEvent OnMouseDown;
  TMouseMoveEvent OnMouseMove;
  TMouseEvent OnMouseUp;
  TOnPaintEvent OnPaint;
  rtl::TNotifyEvent OnResize;

 protected:
  virtual void Paint() {}
  // Runs after the size changed (OnResize follows).
  virtual void Resize() {}
  void DoAddObject(TFmxObject* AObject) override;
  void DoInsertObject(Integer AIndex, TFmxObject* AObject) override;
  void DoRemoveObject(TFmxObject* AObject) override;
  void ParentChanged() override;
  void DoRealign() override;
  void SetDefaultSize(Single AWidth, Single AHeight);

 private:
  void SizeChanged();
  void PositionChanged();
  void ParentRealign();
  void WireSize();
  // Adds ARect, in the parent's coordinates, to the scene's repaint region.
  void InvalidateInParent(const TRectF& ARect);

  rtl::TOwned<TPosition> FPosition;
  rtl::TOwned<TControlSize> FSize;
  TAlignLayout FAlign = TAlignLayout::None;
  bool FVisible = true;
  bool FEnabled = true;
  Single FOpacity = 1;
  bool FHitTest = true;
  bool FLocked = false;
  bool FClipChildren = false;
  Integer FTabOrder = -1;
  bool FAutoCapture = false;
  bool FPressed = false;
  TCanvas* FPaintCanvas = nullptr;
  TRectF FLastBounds;
};

}  // namespace fmx
