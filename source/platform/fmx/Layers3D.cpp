/*
 * Implements 3D layers that host 2D controls. The abstract layer turns its scene size into a pixel
 * size through Resolution and aligns its children in that pixel rectangle; the custom layer paints
 * them into a buffer bitmap. Changes to size, resolution, fill or transparency lead to
 * LayerResized or AddUpdateRect, and in the custom layer both end in DoAutoUpdateBuffer, which
 * only sets the dirty flag and asks for a repaint. The painting itself happens later, when Render
 * calls UpdateLayerBuffer, so several changes before one Render cost one repaint of the buffer.
 */
#include "fmx/Layers3D.h"

#include <cmath>

#include "rtl/Format.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TAbstractLayer3D, "FMX.Layers3D")
NV_PUBLISHED(TAbstractLayer3D) {
  return {
      Prop("Resolution", &TAbstractLayer3D::Resolution, &TAbstractLayer3D::SetResolution),
      Prop("Transparency", &TAbstractLayer3D::Transparency, &TAbstractLayer3D::SetTransparency).Default(false),
      Prop("Fill", &TAbstractLayer3D::Fill),
  };
}
// The buffer of a custom layer is made for where the copy is placed.
NV_FIELDS(TAbstractLayer3D) {
  return {
      Field("FResolution", &TAbstractLayer3D::FResolution),
      Field("FTransparency", &TAbstractLayer3D::FTransparency),
      Field("FFill", &TAbstractLayer3D::FFill),
  };
}
NV_IMPLEMENT_CLASS(TCustomLayer3D, "FMX.Layers3D")

// --- TAbstractLayer3D ----------------------------------------------------------------------------

TAbstractLayer3D::TAbstractLayer3D(rtl::TComponent* AOwner)
    : TControl3D(AOwner), FFill(rtl::CreateOwned<TBrush>(TBrushKind::None, claWhite)) {
  // Any change of the fill brush invalidates the whole layer rectangle; in a custom layer, that
  // marks the buffer dirty.
  FFill->OnChanged = [this](rtl::TObject*) { AddUpdateRect(LayerRect()); };
}

void TAbstractLayer3D::SetResolution(Integer AValue) {
  // Values below 1 are clamped, so SetResolution(0) behaves as SetResolution(1).
  if (AValue < 1) AValue = 1;
  // The check runs after clamping, so setting 0 when the value is already 1 does nothing.
  if (FResolution == AValue) return;
  FResolution = AValue;
  LayerResized();
}

Integer TAbstractLayer3D::LayerWidth() const {
  // For example, a width of 2.3 scene units at the default resolution of 50 gives Round(115) = 115
  // pixels.
  return static_cast<Integer>(rtl::Round(static_cast<double>(Width()) * FResolution));
}

Integer TAbstractLayer3D::LayerHeight() const {
  return static_cast<Integer>(rtl::Round(static_cast<double>(Height()) * FResolution));
}

void TAbstractLayer3D::SetTransparency(bool AValue) {
  if (FTransparency == AValue) return;
  FTransparency = AValue;
  // The buffer's clear colour depends on transparency, so the whole layer is invalidated.
  AddUpdateRect(LayerRect());
}

// The rectangle is ignored; the whole control is repainted.
void TAbstractLayer3D::AddUpdateRect(const TRectF&) { Repaint(); }

// Without a viewport the scale is 1, so the buffer gets the plain pixel size.
Single TAbstractLayer3D::GetSceneScale() { return Viewport() ? Viewport()->GetViewportScale() : 1.0f; }

void TAbstractLayer3D::Resize3D() {
  inherited::Resize3D();
  // A 3D resize may change Width or Height and so the pixel size.
  LayerResized();
}

void TAbstractLayer3D::LayerResized() { Realign(); }

// Children are aligned in pixel space, not in scene units.
void TAbstractLayer3D::DoRealign() { AlignObjects(this, LayerRect()); }

// --- TCustomLayer3D ------------------------------------------------------------------------------

TCustomLayer3D::TCustomLayer3D(rtl::TComponent* AOwner) : TAbstractLayer3D(AOwner), FBuffer(new TBitmap()) {}

TCustomLayer3D::~TCustomLayer3D() {
  // Whatever buffer is held at this point is deleted, including one handed over through SetBuffer.
  delete FBuffer;
  FBuffer = nullptr;
}

void TCustomLayer3D::SetBuffer(TBitmap* AValue) {
  // The new bitmap is not resized until the next LayerResized; a nullptr buffer makes
  // UpdateLayerBuffer return at once.
  FBuffer = AValue;
  FNeedsUpdate = true;
}

void TCustomLayer3D::LayerResized() {
  inherited::LayerResized();
  if (FBuffer) {
    const Single scale = GetSceneScale();
    // For example, 125 x 100 layer pixels at viewport scale 2 give a 250 x 200 buffer.
    const auto w = static_cast<Integer>(rtl::Round(static_cast<double>(LayerWidth()) * scale));
    const auto h = static_cast<Integer>(rtl::Round(static_cast<double>(LayerHeight()) * scale));
    if (FBuffer->Width() != w || FBuffer->Height() != h) FBuffer->SetSize(w, h);
  }
  // The update is requested even without a buffer.
  DoAutoUpdateBuffer();
}

// The rectangle is ignored; the whole buffer is repainted.
void TCustomLayer3D::AddUpdateRect(const TRectF&) { DoAutoUpdateBuffer(); }

void TCustomLayer3D::DoAutoUpdateBuffer() {
  FNeedsUpdate = true;
  Repaint();
}

void TCustomLayer3D::UpdateLayerBuffer() {
  // The flag is cleared first, so every early return below (no buffer, empty buffer, zero pixel
  // size, failed BeginScene) also counts as done until another change sets the flag again.
  FNeedsUpdate = false;
  if (!FBuffer || FBuffer->IsEmpty() || LayerWidth() <= 0 || LayerHeight() <= 0) return;
  TCanvas* canvas = FBuffer->Canvas();
  if (!canvas->BeginScene()) return;
  try {
    canvas->SetMatrix(TMatrix::Identity());
    // Only a solid fill on an opaque layer gives a background colour; transparent layers and other
    // fill kinds clear to claNull.
    canvas->Clear(!Transparency() && Fill()->Kind() == TBrushKind::Solid ? Fill()->Color() : claNull);
    // The scale maps layer pixels to buffer pixels, e.g. 250 / 125 = 2, so children fill the
    // buffer at the viewport scale.
    const Single sx = static_cast<Single>(FBuffer->Width()) / static_cast<Single>(LayerWidth());
    const Single sy = static_cast<Single>(FBuffer->Height()) / static_cast<Single>(LayerHeight());
    // The loop walks a copy of the child list, so changes to the children during painting do not
    // disturb it.
    for (TFmxObject* child : std::vector<TFmxObject*>(ChildrenList())) {
      auto* c = dynamic_cast<TControl*>(child);
      if (!c) continue;
      // The matrix scales by sx and sy and moves the child to its scaled position: a child at (10,
      // 20) with sx = sy = 2 is drawn from (20, 40).
      const TMatrix m = TMatrix::Create(sx, 0, 0, 0, sy, 0, c->Position()->X() * sx, c->Position()->Y() * sy, 1);
      c->PaintInternal(canvas, m);
    }
  } catch (...) {
    // EndScene runs before the rethrow, so every successful BeginScene is matched.
    canvas->EndScene();
    throw;
  }
  canvas->EndScene();
}

void TCustomLayer3D::Render() {
  // Render only refreshes the buffer; showing it is left to other code.
  if (FNeedsUpdate) UpdateLayerBuffer();
}

}  // namespace fmx
