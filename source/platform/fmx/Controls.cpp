/*
 * Keeps a tree of framework objects and lays out, invalidates, paints and hit-tests the visual
 * controls in it. TFmxObject owns the parent and children links and an update depth that each
 * child mirrors from its parent. TPosition and TControlSize hold a point and a size and fire
 * OnChange only on a real change. TControl wires those events to PositionChanged and SizeChanged,
 * which invalidate the old and new areas in the scene and trigger realignment through
 * AlignObjects. Painting and hit testing recurse through the children with positions added up
 * along the chain. FPaintCanvas is set only while a control's own paint call runs.
 */
#include "fmx/Controls.h"

#include <algorithm>
#include <exception>

#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TFmxObject, "FMX.Types")
// The parent is set by whoever copies the tree; the children are copies of their own.
NV_FIELDS(TFmxObject) { return {Field("FStored", &TFmxObject::FStored)}; }
NV_IMPLEMENT_CLASS(TPosition, "FMX.Types")
NV_PUBLISHED(TPosition) {
  return {
      Prop("X", &TPosition::X, &TPosition::SetX).Stored(&TPosition::IsXStored),
      Prop("Y", &TPosition::Y, &TPosition::SetY).Stored(&TPosition::IsYStored),
  };
}
NV_IMPLEMENT_CLASS(TControlSize, "FMX.Controls")
NV_PUBLISHED(TControlSize) {
  return {
      Prop("Width", &TControlSize::Width, &TControlSize::SetWidth).Stored(&TControlSize::IsWidthStored),
      Prop("Height", &TControlSize::Height, &TControlSize::SetHeight).Stored(&TControlSize::IsHeightStored),
      Prop("PlatformDefault", &TControlSize::PlatformDefault, &TControlSize::SetPlatformDefault).Default(true),
  };
}
NV_IMPLEMENT_CLASS(TControl, "FMX.Controls")
NV_PUBLISHED(TControl) {
  return {
      Prop("Align", &TControl::Align, &TControl::SetAlign).Default(TAlignLayout::None),
      Prop("ClipChildren", &TControl::ClipChildren, &TControl::SetClipChildren).Default(false),
      Prop("Enabled", &TControl::Enabled, &TControl::SetEnabled).Default(true),
      Prop("HitTest", &TControl::HitTest, &TControl::SetHitTest).Default(true),
      Prop("Locked", &TControl::Locked, &TControl::SetLocked).Default(false),
      Prop("Opacity", &TControl::Opacity, &TControl::SetOpacity).Stored([](TControl& C) { return C.Opacity() != 1; }),
      Prop("Position", &TControl::Position),
      Prop("Size", &TControl::Size),
      Prop("TabOrder", &TControl::TabOrder, &TControl::SetTabOrder).Default(-1),
      Prop("Visible", &TControl::Visible, &TControl::SetVisible).Default(true),
      Prop("OnClick", &TControl::OnClick),
      Prop("OnDblClick", &TControl::OnDblClick),
      Prop("OnMouseDown", &TControl::OnMouseDown),
      Prop("OnMouseMove", &TControl::OnMouseMove),
      Prop("OnMouseUp", &TControl::OnMouseUp),
      Prop("OnMouseWheel", &TControl::OnMouseWheel),
      Prop("OnPaint", &TControl::OnPaint),
      Prop("OnResize", &TControl::OnResize),
  };
}

// --- TFmxObject -------------------------------------------------------------------------------

TFmxObject::TFmxObject(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

// Destructors are noexcept by default, so an exception escaping here would end the program; it is
// logged instead. After BeforeDestruction has run, the children list is empty and FParent is null,
// so both calls do nothing.
TFmxObject::~TFmxObject() {
  // Reached without Free (a plain delete): the children and the parent link still go.
  try {
    DeleteChildren();
    Detach();
  } catch (const std::exception& e) {
    rtl::Log.Error(std::string("Error while freeing the children of a framework object: ") + e.what());
  }
}

// This runs while the dynamic type is still the full class, so RemoveObject, DoRemoveObject and
// ParentChanged reach their overrides. Inside the destructor they would dispatch only to
// TFmxObject.
void TFmxObject::BeforeDestruction() {
  inherited::BeforeDestruction();
  DeleteChildren();
  Detach();
}

// RemoveObject clears FParent, so a second Detach does nothing.
void TFmxObject::Detach() {
  if (FParent) FParent->RemoveObject(this);
}

TFmxObject* TFmxObject::Children(Integer AIndex) const {
  // For example, with 3 children, index 3 or -1 raises EListError.
  if (AIndex < 0 || AIndex >= ChildrenCount())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {AIndex}));
  return FChildren[static_cast<size_t>(AIndex)];
}

// This is a linear search of the parent's list. It gives -1 both without a parent and when this
// object is not in the parent's list.
Integer TFmxObject::Index() const {
  if (!FParent) return -1;
  const auto& list = FParent->FChildren;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<Integer>(it - list.begin());
}

void TFmxObject::SetParent(TFmxObject* AValue) {
  if (FParent == AValue) return;
  // This walks up from the new parent. If B is a child of A, then A.SetParent(B) reaches A at the
  // second step and raises.
  for (TFmxObject* p = AValue; p; p = p->FParent)
    if (p == this) throw rtl::EInvalidOperation("A framework object cannot be its own parent");
  if (FParent) FParent->RemoveObject(this);
  if (AValue) AValue->AddObject(this);
}

void TFmxObject::AddObject(TFmxObject* AObject) {
  // A null object or one that is already a child is ignored, so AddObject never reorders. An
  // object held by another parent is taken from it first.
  if (!AObject || AObject->FParent == this) return;
  if (AObject->FParent) AObject->FParent->RemoveObject(AObject);
  DoAddObject(AObject);
}

void TFmxObject::InsertObject(Integer AIndex, TFmxObject* AObject) {
  if (!AObject) return;
  // Unlike AddObject, this also runs for an existing child: it is removed and then inserted again,
  // which moves it to AIndex in the shortened list.
  if (AObject->FParent) AObject->FParent->RemoveObject(AObject);
  DoInsertObject(AIndex, AObject);
}

void TFmxObject::RemoveObject(TFmxObject* AObject) {
  // Only this object's own children are removed; anything else is ignored.
  if (!AObject || AObject->FParent != this) return;
  DoRemoveObject(AObject);
}

void TFmxObject::DoAddObject(TFmxObject* AObject) {
  FChildren.push_back(AObject);
  AObject->FParent = this;
  // The new child takes on the parent's current update depth. With FUpdating 2 it gets two
  // BeginUpdate calls, which also reach its own children, so the parent's later EndUpdate calls
  // balance out.
  if (IsUpdating())
    for (Integer i = 0; i < FUpdating; ++i) AObject->BeginUpdate();
  AObject->ParentChanged();
}

void TFmxObject::DoInsertObject(Integer AIndex, TFmxObject* AObject) {
  // Out-of-range indexes are clamped: -1 inserts first, and an index past the count appends.
  AIndex = std::clamp(AIndex, 0, ChildrenCount());
  FChildren.insert(FChildren.begin() + AIndex, AObject);
  AObject->FParent = this;
  if (IsUpdating())
    for (Integer i = 0; i < FUpdating; ++i) AObject->BeginUpdate();
  AObject->ParentChanged();
}

void TFmxObject::DoRemoveObject(TFmxObject* AObject) {
  // The erase-remove idiom drops every occurrence of the pointer, not just the first.
  FChildren.erase(std::remove(FChildren.begin(), FChildren.end(), AObject), FChildren.end());
  AObject->FParent = nullptr;
  // A child leaving an updating parent leaves its updates behind.
  for (Integer i = 0; i < FUpdating && AObject->IsUpdating(); ++i) AObject->EndUpdate();
  AObject->ParentChanged();
}

void TFmxObject::DeleteChildren() {
  // Children are freed from the back. Each is removed before Free, so its own Detach finds no
  // parent, and the list shrinks on each pass.
  while (!FChildren.empty()) {
    TFmxObject* child = FChildren.back();
    RemoveObject(child);
    child->Free();
  }
}

void TFmxObject::BeginUpdate() {
  ++FUpdating;
  // The walk runs over a copy, so it is not disturbed if an override changes the list during the
  // recursion.
  for (TFmxObject* child : std::vector<TFmxObject*>(FChildren)) child->BeginUpdate();
}

void TFmxObject::EndUpdate() {
  // Unbalanced calls at depth zero are ignored. Children are ended before this object's own
  // counter drops.
  if (FUpdating <= 0) return;
  for (TFmxObject* child : std::vector<TFmxObject*>(FChildren)) child->EndUpdate();
  --FUpdating;
}

void TFmxObject::Realign() {
  // FAligning blocks re-entry: DoRealign's SetBounds leads through SizeChanged back to Realign on
  // this parent. Loading and destroying skip alignment; TControl::Loaded calls Realign afterwards.
  if (FAligning || ComponentState().Contains(rtl::csLoading) || ComponentState().Contains(rtl::csDestroying)) return;
  FAligning = true;
  try {
    DoRealign();
  } catch (...) {
    FAligning = false;
    throw;
  }
  FAligning = false;
}

// A component that is not a TFmxObject casts to null, which detaches this object.
void TFmxObject::SetParentComponent(rtl::TComponent* AValue) { SetParent(dynamic_cast<TFmxObject*>(AValue)); }

void TFmxObject::GetChildren(const TGetChildProc& AProc, rtl::TComponent* ARoot) {
  // Only children whose Stored() is true are reported, followed by the inherited owned components.
  for (TFmxObject* child : std::vector<TFmxObject*>(FChildren))
    if (child->Stored()) AProc(child);
  inherited::GetChildren(AProc, ARoot);
}

// --- TPosition, TControlSize -------------------------------------------------------------------

void TPosition::SetX(Single AValue) { SetPoint({AValue, FPoint.Y}); }
void TPosition::SetY(Single AValue) { SetPoint({FPoint.X, AValue}); }

void TPosition::SetPoint(const TPointF& AValue) {
  // Both SetX and SetY come through here, so OnChange fires only when the point actually differs.
  if (FPoint == AValue) return;
  FPoint = AValue;
  if (OnChange) OnChange(this);
}

void TPosition::Assign(rtl::TPersistent* ASource) {
  // Copying through SetPoint makes the change notify the owner like any other set.
  if (auto* source = dynamic_cast<TPosition*>(ASource)) {
    SetPoint(source->FPoint);
    return;
  }
  inherited::Assign(ASource);
}

void TControlSize::SetSize(const TPointF& AValue) {
  // Negative extents are clamped to zero: (-5, 20) becomes (0, 20).
  const TPointF value{std::max(AValue.X, 0.0f), std::max(AValue.Y, 0.0f)};
  if (FSize == value) return;
  FSize = value;
  if (OnChange) OnChange(this);
}

void TControlSize::Assign(rtl::TPersistent* ASource) {
  if (auto* source = dynamic_cast<TControlSize*>(ASource)) {
    // PlatformDefault is copied first, so it is already in place when SetSize fires OnChange.
    FPlatformDefault = source->FPlatformDefault;
    SetSize(source->FSize);
    return;
  }
  inherited::Assign(ASource);
}

// --- Alignment -----------------------------------------------------------------------------------

void AlignObjects(TFmxObject* AParent, const TRectF& AClientRect) {
  if (!AParent) return;
  // Layout runs in two passes over the visible aligned children. Top, Bottom, Left and Right carve
  // their strips from rest in child order; then Client fills what remains, Contents takes the
  // whole client rect, and Center centres itself in the remainder. For example, with a client rect
  // of 0,0,200,100, a Top child of height 20 gets 0,0,200,20; a Left child of width 50 gets
  // 0,20,50,80; and a Client child gets 50,20,150,80.
  TRectF rest = AClientRect;
  std::vector<TControl*> aligned;
  for (TFmxObject* child : std::vector<TFmxObject*>(AParent->ChildrenList())) {
    auto* c = dynamic_cast<TControl*>(child);
    if (!c || !c->Visible() || c->Align() == TAlignLayout::None) continue;
    aligned.push_back(c);
  }
  for (TControl* c : aligned) {
    // The sizes are read before SetBounds changes them.
    const Single w = c->Width(), h = c->Height();
    switch (c->Align()) {
      case TAlignLayout::Top:
        c->SetBounds(rest.Left, rest.Top, rest.Width(), h);
        // Rest never inverts: a Top child of height 150 in a 100-high rect leaves rest.Top at 100,
        // so later children get zero height.
        rest.Top = std::min(rest.Top + h, rest.Bottom);
        break;
      case TAlignLayout::Bottom:
        c->SetBounds(rest.Left, rest.Bottom - h, rest.Width(), h);
        rest.Bottom = std::max(rest.Bottom - h, rest.Top);
        break;
      case TAlignLayout::Left:
        c->SetBounds(rest.Left, rest.Top, w, rest.Height());
        rest.Left = std::min(rest.Left + w, rest.Right);
        break;
      case TAlignLayout::Right:
        c->SetBounds(rest.Right - w, rest.Top, w, rest.Height());
        rest.Right = std::max(rest.Right - w, rest.Left);
        break;
      default:
        break;
    }
  }
  for (TControl* c : aligned) {
    switch (c->Align()) {
      case TAlignLayout::Client:
        c->SetBounds(rest.Left, rest.Top, rest.Width(), rest.Height());
        break;
      case TAlignLayout::Contents:
        c->SetBounds(AClientRect.Left, AClientRect.Top, AClientRect.Width(), AClientRect.Height());
        break;
      case TAlignLayout::Center:
        // The current size is used, so a Center child keeps its own size and is only moved.
        c->SetBounds(rest.Left + (rest.Width() - c->Width()) / 2, rest.Top + (rest.Height() - c->Height()) / 2,
                     c->Width(), c->Height());
        break;
      default:
        break;
    }
  }
}

// --- TControl ------------------------------------------------------------------------------------

TControl::TControl(rtl::TComponent* AOwner)
    : TFmxObject(AOwner),
      FPosition(rtl::CreateOwned<TPosition>()),
      FSize(rtl::CreateOwned<TControlSize>(TPointF{100, 100})) {
  // Each size and position change ends in this control's handlers. FLastBounds starts as the
  // initial bounds, so the first change invalidates the right area.
  FPosition->OnChange = [this](rtl::TObject*) { PositionChanged(); };
  WireSize();
  FLastBounds = BoundsRect();
}

TControl::~TControl() = default;

void TControl::WireSize() {
  FSize->OnChange = [this](rtl::TObject*) { SizeChanged(); };
}

void TControl::SetDefaultSize(Single AWidth, Single AHeight) {
  // A new size object replaces the old one, so it must be wired again. No SizeChanged runs, and
  // FLastBounds is reset to match.
  FSize = rtl::CreateOwned<TControlSize>(TPointF{AWidth, AHeight});
  WireSize();
  FLastBounds = BoundsRect();
}

void TControl::Loaded() {
  inherited::Loaded();
  // Realign is skipped while loading, so it runs once here after the properties are in.
  Realign();
}

TRectF TControl::BoundsRect() const {
  // These bounds are in the parent's coordinates.
  return TRectF::Create(FPosition->X(), FPosition->Y(), FPosition->X() + Width(), FPosition->Y() + Height());
}

TMatrix TControl::AbsoluteMatrix() const {
  Single x = 0, y = 0;
  // Only translations are summed. A child at (10,5) inside a parent at (100,50) gives an offset of
  // (110,55).
  for (const TControl* c = this; c; c = c->ParentControl()) {
    x += c->FPosition->X();
    y += c->FPosition->Y();
  }
  return TMatrix::Create(1, 0, 0, 0, 1, 0, x, y, 1);
}

TPointF TControl::LocalToAbsolute(const TPointF& APoint) const {
  const TMatrix m = AbsoluteMatrix();
  // m31 and m32 hold the translation of the summed matrix.
  return {APoint.X + m.m31, APoint.Y + m.m32};
}

TPointF TControl::AbsoluteToLocal(const TPointF& APoint) const {
  const TMatrix m = AbsoluteMatrix();
  return {APoint.X - m.m31, APoint.Y - m.m32};
}

TRectF TControl::LocalToAbsolute(const TRectF& ARect) const {
  const TPointF a = LocalToAbsolute(ARect.TopLeft());
  return TRectF::Create(a.X, a.Y, a.X + ARect.Width(), a.Y + ARect.Height());
}

TRectF TControl::AbsoluteRect() const { return LocalToAbsolute(LocalRect()); }

TRectF TControl::UpdateRect() const {
  // The absolute rect is cut by each clipping ancestor and then by the canvas. For example,
  // 90..150 inside a clipping parent spanning 0..100 becomes 90..100.
  TRectF r = AbsoluteRect();
  for (const TControl* p = ParentControl(); p; p = p->ParentControl()) {
    if (!p->FClipChildren) continue;
    const TRectF clip = p->AbsoluteRect();
    r = TRectF::Create(std::max(r.Left, clip.Left), std::max(r.Top, clip.Top), std::min(r.Right, clip.Right),
                       std::min(r.Bottom, clip.Bottom));
  }
  if (IScene* scene = Scene())
    if (TCanvas* canvas = scene->GetCanvas())
      r = TRectF::Create(std::max(r.Left, 0.0f), std::max(r.Top, 0.0f),
                         std::min(r.Right, static_cast<Single>(canvas->Width())),
                         std::min(r.Bottom, static_cast<Single>(canvas->Height())));
  // A rect cut away entirely collapses to zero size instead of inverting.
  if (r.Right < r.Left) r.Right = r.Left;
  if (r.Bottom < r.Top) r.Bottom = r.Top;
  return r;
}

void TControl::SetBounds(Single AX, Single AY, Single AWidth, Single AHeight) {
  // Position and size each fire their own OnChange, so a move-and-resize invalidates twice.
  FPosition->SetPoint({AX, AY});
  FSize->SetSize({AWidth, AHeight});
}

void TControl::SetAlign(TAlignLayout AValue) {
  if (FAlign == AValue) return;
  FAlign = AValue;
  ParentRealign();
}

void TControl::DoRealign() { AlignObjects(this, LocalRect()); }

void TControl::ParentRealign() {
  if (Parent()) Parent()->Realign();
}

// ARect is in the parent control's coordinates. A control without a parent control treats it as
// absolute. Nothing is added while the parent is hidden.
void TControl::InvalidateInParent(const TRectF& ARect) {
  IScene* scene = Scene();
  if (!scene || ARect.IsEmpty()) return;
  if (TControl* parent = ParentControl()) {
    if (!parent->ParentedVisible()) return;
    scene->AddUpdateRect(parent->LocalToAbsolute(ARect));
  } else {
    scene->AddUpdateRect(ARect);
  }
}

void TControl::SizeChanged() {
  if (ComponentState().Contains(rtl::csDestroying)) return;
  // The area the control used to cover is invalidated before FLastBounds moves to the new bounds.
  if (FVisible) InvalidateInParent(FLastBounds);
  FLastBounds = BoundsRect();
  Resize();
  if (OnResize) OnResize(this);
  Realign();
  // An aligned control asks its parent to lay out again. When the change came from that parent's
  // own alignment, the parent's FAligning flag stops the recursion.
  if (FAlign != TAlignLayout::None) ParentRealign();
  Repaint();
}

void TControl::PositionChanged() {
  if (ComponentState().Contains(rtl::csDestroying)) return;
  // This is the same invalidation as SizeChanged, without the resize and alignment steps.
  if (FVisible) InvalidateInParent(FLastBounds);
  FLastBounds = BoundsRect();
  Repaint();
}

void TControl::SetVisible(bool AValue) {
  if (FVisible == AValue) return;
  // The old area is invalidated while still visible, because once FVisible is false
  // InvalidateRect's ParentedVisible check skips it.
  if (FVisible) InvalidateInParent(BoundsRect());
  FVisible = AValue;
  if (FAlign != TAlignLayout::None) ParentRealign();
  Repaint();
}

bool TControl::ParentedVisible() const {
  // One hidden ancestor hides the whole subtree.
  for (const TControl* c = this; c; c = c->ParentControl())
    if (!c->FVisible) return false;
  return true;
}

void TControl::SetEnabled(bool AValue) {
  if (FEnabled == AValue) return;
  FEnabled = AValue;
  Repaint();
}

bool TControl::AbsoluteEnabled() const {
  for (const TControl* c = this; c; c = c->ParentControl())
    if (!c->FEnabled) return false;
  return true;
}

void TControl::SetOpacity(Single AValue) {
  // For example, 1.5 is stored as 1 and -0.2 as 0.
  AValue = std::clamp(AValue, 0.0f, 1.0f);
  if (FOpacity == AValue) return;
  FOpacity = AValue;
  Repaint();
}

Single TControl::AbsoluteOpacity() const {
  Single opacity = 1;
  // Opacities multiply down the chain: 0.5 inside 0.5 gives 0.25.
  for (const TControl* c = this; c; c = c->ParentControl()) opacity *= c->FOpacity;
  return opacity;
}

void TControl::SetClipChildren(bool AValue) {
  if (FClipChildren == AValue) return;
  FClipChildren = AValue;
  Repaint();
}

IScene* TControl::Scene() const {
  // The search starts at the parent, so a control never finds itself as its scene. The cross-cast
  // finds any ancestor implementing IScene.
  for (TFmxObject* p = Parent(); p; p = p->Parent())
    if (auto* scene = dynamic_cast<IScene*>(p)) return scene;
  return nullptr;
}

TCanvas* TControl::Canvas() const {
  // While PaintInternal runs, the canvas being painted wins over the scene's canvas.
  if (FPaintCanvas) return FPaintCanvas;
  IScene* scene = Scene();
  return scene ? scene->GetCanvas() : nullptr;
}

void TControl::Repaint() {
  if (ComponentState().Contains(rtl::csDestroying)) return;
  InvalidateRect(LocalRect());
}

void TControl::InvalidateRect(const TRectF& ARect) {
  if (!ParentedVisible() || ARect.IsEmpty()) return;
  if (IScene* scene = Scene()) scene->AddUpdateRect(LocalToAbsolute(ARect));
}

void TControl::PaintInternal(TCanvas* ACanvas, const TMatrix& ALocalToCanvas) {
  if (!FVisible || !ACanvas) return;
  // The guard restores the canvas state and the previous FPaintCanvas on normal exit and on
  // exceptions alike. The previous value lets nested paints of the same control chain correctly.
  struct TGuard {
    TControl* Control;
    TCanvas* Canvas;
    TCanvas* Saved;
    ~TGuard() {
      Canvas->RestoreState();
      Control->FPaintCanvas = Saved;
    }
  };
  // SaveState comes before the guard exists, so each RestoreState pairs with a save that actually
  // happened.
  ACanvas->SaveState();
  TGuard guard{this, ACanvas, FPaintCanvas};
  FPaintCanvas = ACanvas;
  ACanvas->SetMatrix(ALocalToCanvas);
  if (FClipChildren) ACanvas->IntersectClipRect(LocalRect());
  Paint();
  if (OnPaint) OnPaint(this, ACanvas, LocalRect());
  for (TFmxObject* child : std::vector<TFmxObject*>(ChildrenList())) {
    auto* c = dynamic_cast<TControl*>(child);
    if (!c) continue;
    // The offset comes first with row vectors. A child at (10,5) under a parent matrix translated
    // by (100,50) paints at (110,55). Hidden children return at their own visibility check.
    const TMatrix offset = TMatrix::Create(1, 0, 0, 0, 1, 0, c->FPosition->X(), c->FPosition->Y(), 1);
    c->PaintInternal(ACanvas, offset * ALocalToCanvas);
  }
}

void TControl::PaintTo(TCanvas* ACanvas, const TRectF& ARect) {
  // A zero size would divide by zero in the scale below. A 100-wide control drawn into a 200-wide
  // rect gets a scale of 2.
  if (!ACanvas || Width() <= 0 || Height() <= 0) return;
  const TMatrix m = TMatrix::Create(ARect.Width() / Width(), 0, 0, 0, ARect.Height() / Height(), 0, ARect.Left,
                                    ARect.Top, 1);
  PaintInternal(ACanvas, m);
}

bool TControl::PointInObject(const TPointF& AAbsolute) const { return LocalRect().Contains(AbsoluteToLocal(AAbsolute)); }

TControl* TControl::ObjectAtPoint(const TPointF& AAbsolute) {
  // A hidden or disabled control hides its whole subtree from hits.
  if (!FVisible || !FEnabled) return nullptr;
  if (!FClipChildren || PointInObject(AAbsolute)) {
    const auto& children = ChildrenList();
    // Children are tried last to first, matching the topmost painted one. A clipping control only
    // looks into its children when the point lies inside itself.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (auto* c = dynamic_cast<TControl*>(*it))
        if (TControl* hit = c->ObjectAtPoint(AAbsolute)) return hit;
  }
  // With HitTest off, the point falls through to whatever lies beneath in the parent.
  return FHitTest && PointInObject(AAbsolute) ? this : nullptr;
}

void TControl::MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  // Only the left button sets the pressed flag.
  if (AButton == TMouseButton::mbLeft) FPressed = true;
  if (OnMouseDown) OnMouseDown(this, AButton, AShift, AX, AY);
}

void TControl::MouseMove(TShiftState AShift, Single AX, Single AY) {
  if (OnMouseMove) OnMouseMove(this, AShift, AX, AY);
}

void TControl::MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) {
  if (AButton == TMouseButton::mbLeft) FPressed = false;
  // Last: the handler may free the control.
  if (OnMouseUp) OnMouseUp(this, AButton, AShift, AX, AY);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}

void TControl::MouseWheel(TShiftState AShift, Integer AWheelDelta, bool& AHandled) {
  // AHandled is passed by reference so the handler can report that it consumed the wheel.
  if (OnMouseWheel) OnMouseWheel(this, AShift, AWheelDelta, AHandled);
}

void TControl::DoAddObject(TFmxObject* AObject) {
  inherited::DoAddObject(AObject);
  if (auto* c = dynamic_cast<TControl*>(AObject)) {
    // An aligned newcomer changes the layout, and it is repainted where it landed.
    if (c->Align() != TAlignLayout::None) Realign();
    c->Repaint();
  }
}

void TControl::DoInsertObject(Integer AIndex, TFmxObject* AObject) {
  inherited::DoInsertObject(AIndex, AObject);
  if (auto* c = dynamic_cast<TControl*>(AObject)) {
    if (c->Align() != TAlignLayout::None) Realign();
    c->Repaint();
  }
}

void TControl::DoRemoveObject(TFmxObject* AObject) {
  auto* c = dynamic_cast<TControl*>(AObject);
  // The invalidation happens before removal, while the child can still find its scene. BoundsRect
  // is in this control's coordinates, which is what InvalidateRect expects.
  if (c && c->Visible() && ParentedVisible()) InvalidateRect(c->BoundsRect());
  inherited::DoRemoveObject(AObject);
  if (c && c->Align() != TAlignLayout::None) Realign();
}

void TControl::ParentChanged() {
  inherited::ParentChanged();
  if (ComponentState().Contains(rtl::csDestroying)) return;
  // The old FLastBounds was in the previous parent's coordinates, so it is reset to the current
  // bounds.
  FLastBounds = BoundsRect();
  if (FAlign != TAlignLayout::None) ParentRealign();
  Repaint();
}

}  // namespace fmx
