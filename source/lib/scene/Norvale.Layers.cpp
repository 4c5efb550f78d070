/*
 * Implements the engine's 3D layers. The custom layer swaps the framework's buffer bitmap for the
 * "Texture0" bitmap of its own material source and draws that buffer as a two-triangle quad
 * through the engine context. The framework's original buffer is kept in FPrevBuffer and handed
 * back before the material is freed, in SetShading and in the destructor. The text layer owns a
 * locked text child and repaints only from its own setters and on resize. The general layer only
 * holds references guarded by free notifications. Translucent layers and layouts switch depth
 * writes off before drawing.
 */
#include "Norvale.Layers.h"

#include "Norvale.Context.h"
#include "Norvale.Material.Blinn.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Material.Phong.h"
#include "fmx/MeshData.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleCustomLayer3D, "Norvale.Layers")
NV_IMPLEMENT_CLASS(TNorvaleTextLayer3D, "Norvale.Layers")
NV_IMPLEMENT_CLASS(TNorvaleLayer3D, "Norvale.Layers")
NV_IMPLEMENT_CLASS(TNorvaleLayout3D, "Norvale.Layers")

// The default material source is the layer's own, made by its constructor.
NV_FIELDS(TNorvaleCustomLayer3D) {
  using C = TNorvaleCustomLayer3D;
  return {
      Field("FShading", &C::FShading),
  };
}
NV_PUBLISHED(TNorvaleCustomLayer3D) {
  using C = TNorvaleCustomLayer3D;
  return {
      Prop("Shading", &C::Shading, &C::SetShading).Default(TNorvaleLayerShading::lsFlat),
  };
}

NV_FIELDS(TNorvaleTextLayer3D) {
  using C = TNorvaleTextLayer3D;
  return {
      Field("FText", &C::FText),
  };
}
NV_PUBLISHED(TNorvaleTextLayer3D) {
  using C = TNorvaleTextLayer3D;
  return {
      Prop("Text", &C::Text, &C::SetText),
      Prop("Font", &C::Font, &C::SetFont),
      Prop("Color", &C::Color, &C::SetColor),
      Prop("OnClick", &C::GetOnClick, &C::SetOnClick),
      Prop("OnDblClick", &C::GetOnDblClick, &C::SetOnDblClick),
  };
}

NV_PUBLISHED(TNorvaleLayer3D) {
  using C = TNorvaleLayer3D;
  return {
      Prop("ActiveControl", &C::ActiveControl, &C::SetActiveControl),
      Prop("AnimatedCaret", &C::AnimatedCaret, &C::SetAnimatedCaret).Default(true),
      Prop("StyleBook", &C::StyleBook, &C::SetStyleBook),
      Prop("StyleLookup", &C::StyleLookup, &C::SetStyleLookup),
  };
}
NV_FIELDS(TNorvaleLayer3D) {
  using C = TNorvaleLayer3D;
  return {
      // Through the setters, which keep the free notifications.
      Field("FActiveControl", &C::FActiveControl).Writer(&C::SetActiveControl),
      Field("FAnimatedCaret", &C::FAnimatedCaret),
      Field("FStyleBook", &C::FStyleBook).Writer(&C::SetStyleBook),
      Field("FStyleLookup", &C::FStyleLookup),
  };
}

namespace {

// Registers the three classes at static initialisation and unregisters them at static destruction;
// TNorvaleCustomLayer3D is not among them.
struct TLayersRegistration {
  TLayersRegistration() {
    rtl::RegisterClasses({TNorvaleTextLayer3D::StaticClass(), TNorvaleLayout3D::StaticClass(),
                          TNorvaleLayer3D::StaticClass()});
  }
  ~TLayersRegistration() {
    rtl::UnRegisterClasses({TNorvaleTextLayer3D::StaticClass(), TNorvaleLayout3D::StaticClass(),
                            TNorvaleLayer3D::StaticClass()});
  }
};
const TLayersRegistration GRegistration;

// Depth test on and depth writes off for what is drawn translucent.
void TranslucentDepthStates(fmx::TContext3D* AContext) {
  // Only the engine's own context takes these states; any other context is left as it is.
  if (auto* engine = dynamic_cast<TNorvaleContext*>(AContext))
    engine->SetContextStates({fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOff});
}

}  // namespace

// --- TNorvaleCustomLayer3D ---------------------------------------------------------------------

TNorvaleCustomLayer3D::TNorvaleCustomLayer3D(rtl::TComponent* AOwner) : fmx::TCustomLayer3D(AOwner) {
  // Runs first, so the buffer is the material's texture from construction on.
  EnsureMaterial();
  SetTransparency(true);
  SetOpaque(false);
}

TNorvaleCustomLayer3D::~TNorvaleCustomLayer3D() {
  // The framework frees the buffer it holds: that must be its own bitmap, not the texture.
  if (FPrevBuffer) SetBuffer(FPrevBuffer);
  FPrevBuffer = nullptr;
}

void TNorvaleCustomLayer3D::SetShading(TNorvaleLayerShading AValue) {
  FShading = AValue;
  // The material's texture is the buffer until now: give the framework its own bitmap back
  // before the material goes, so that no step sees a freed buffer (also when the new
  // material has no "Texture0").
  if (FPrevBuffer) SetBuffer(FPrevBuffer);
  FPrevBuffer = nullptr;
  if (FDefMat) {
    rtl::Free(FDefMat);
    FDefMat = nullptr;
  }
  EnsureMaterial();
  DoAutoUpdateBuffer();
}

// FPrevBuffer is captured only while it is empty, so a later call keeps the framework's bitmap and
// not the material's. Lighting is on for every shading except lsFlat.
void TNorvaleCustomLayer3D::EnsureMaterial() {
  if (!FPrevBuffer) FPrevBuffer = Buffer();
  if (FDefMat) return;
  TNorvaleDefaultMaterialSource* source = nullptr;
  switch (FShading) {
    case TNorvaleLayerShading::lsLambert: source = rtl::Create<TNorvaleLambertMaterialSource>(this); break;
    case TNorvaleLayerShading::lsPhong: source = rtl::Create<TNorvalePhongMaterialSource>(this); break;
    case TNorvaleLayerShading::lsBlinnPhong: source = rtl::Create<TNorvaleBlinnMaterialSource>(this); break;
    case TNorvaleLayerShading::lsFlat: source = rtl::Create<TNorvaleDefaultMaterialSource>(this); break;
  }
  source->SetUseLighting(FShading != TNorvaleLayerShading::lsFlat);
  source->SetStored(false);
  source->SetParent(this);
  source->SetUseTexturing(true);
  source->SetUseTexture0(true);
  FDefMat = source;
  // The texture is sized to the layer's pixel size before it becomes the buffer; without a
  // "Texture0" entry the framework's buffer stays in use.
  if (TNorvaleBitmapPoolEntry* entry = source->FindBitmapEntryByName("Texture0")) {
    if (fmx::TBitmap* bitmap = entry->Bitmap()) {
      bitmap->SetSize(LayerWidth(), LayerHeight());
      SetBuffer(bitmap);
    }
  }
}

void TNorvaleCustomLayer3D::Loaded() {
  inherited::Loaded();
  LayerResized();
}

void TNorvaleCustomLayer3D::BufferChanged() {
  if (!FDefMat) return;
  TNorvaleBitmapPoolEntry* entry = FDefMat->FindBitmapEntryByName("Texture0");
  // Signals only while the texture entry still holds the current buffer.
  if (entry && entry->Bitmap() == Buffer()) entry->Changed();
}

// Sets the depth states first, then brings a due buffer up to date, then builds the quad anew on
// each call. The corners run (0,0), (W,0), (W,H), (0,H) with UVs (0,0) to (0,1) and normals facing
// -Z.
void TNorvaleCustomLayer3D::Render() {
  fmx::TContext3D* context = Context();
  if (!context || !context->Valid()) return;
  if (!Opaque()) TranslucentDepthStates(context);
  if (AutoUpdatesBuffer() && NeedsBufferUpdate()) {
    UpdateLayerBuffer();
    BufferChanged();
  }
  fmx::TBitmap* buffer = Buffer();
  if (!buffer || buffer->IsEmpty()) return;
  auto* engine = dynamic_cast<TNorvaleContext*>(context);
  if (!engine) return;

  fmx::TVertexBuffer vertices({fmx::TVertexFormat::Vertex, fmx::TVertexFormat::Normal, fmx::TVertexFormat::TexCoord0},
                              4);
  const fmx::TPoint3D corners[4] = {{0, 0, 0}, {Width(), 0, 0}, {Width(), Height(), 0}, {0, Height(), 0}};
  const fmx::TPointF uvs[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    vertices.SetVertices(i, corners[i]);
    vertices.SetNormals(i, fmx::TPoint3D::Create(0, 0, -1));
    vertices.SetTexCoord(0, i, uvs[i]);
  }
  fmx::TIndexBuffer indices(6, fmx::TIndexFormat::UInt16);
  // Two triangles, 0-1-3 and 3-1-2, share the 1–3 diagonal.
  const int order[6] = {0, 1, 3, 3, 1, 2};
  for (int i = 0; i < 6; ++i) indices.SetIndices(i, order[i]);

  // The current matrix is passed as the single instance. TDrawReset unsets the instances and
  // restores the opacity even if drawing throws.
  const fmx::TMatrix3D instance = engine->CurrentMatrix();
  engine->SetInstances(1, &instance);
  const Single savedOpacity = engine->CurrentOpacity();
  struct TDrawReset {
    TNorvaleContext* Context;
    Single Opacity;
    ~TDrawReset() {
      Context->UnsetInstances();
      Context->SetCurrentOpacity(Opacity);
    }
  } reset{engine, savedOpacity};
  engine->SetCurrentOpacity(AbsoluteOpacity());
  engine->DrawTriangles(&vertices, &indices, fmx::TMaterialSource::ValidMaterial(FDefMat));
}

// --- TNorvaleTextLayer3D -----------------------------------------------------------------------

TNorvaleTextLayer3D::TNorvaleTextLayer3D(rtl::TComponent* AOwner) : TNorvaleCustomLayer3D(AOwner) {
  // The text child is made here, not stored, and aligned to fill the layer's contents.
  FText = rtl::Create<fmx::TText>(this);
  FText->SetLocked(true);
  FText->SetStored(false);
  FText->SetParent(this);
  FText->SetAlign(fmx::TAlignLayout::Contents);
}

void TNorvaleTextLayer3D::SetText(const std::string& AValue) {
  // The text change is bracketed by BeginUpdate and EndUpdate, and the buffer is then painted
  // once.
  BeginUpdate();
  FText->SetText(AValue);
  EndUpdate();
  RepaintBuffer();
}

void TNorvaleTextLayer3D::SetFont(fmx::TFont* AValue) {
  FText->SetFont(AValue);
  RepaintBuffer();
}

void TNorvaleTextLayer3D::SetColor(fmx::TAlphaColor AValue) {
  FText->SetColor(AValue);
  RepaintBuffer();
}

// Paints the children, then pushes the pixels into the material's texture, then asks for a redraw;
// in this order, the redraw sees the new texture.
void TNorvaleTextLayer3D::RepaintBuffer() {
  UpdateLayerBuffer();
  BufferChanged();
  Repaint();
}

void TNorvaleTextLayer3D::LayerResized() {
  // The text sits in the layer's pixel space: a new size (or resolution) paints it again.
  TNorvaleCustomLayer3D::LayerResized();
  // The check covers a resize that comes before the constructor has made FText.
  if (FText) RepaintBuffer();
}

// --- TNorvaleLayout3D --------------------------------------------------------------------------

void TNorvaleLayout3D::Render() {
  if (!Opaque()) TranslucentDepthStates(Context());
  inherited::Render();
}

// --- TNorvaleLayer3D -----------------------------------------------------------------------------

TNorvaleLayer3D::~TNorvaleLayer3D() {
  // Clearing both through the setters removes the free notifications this layer registered.
  SetActiveControl(nullptr);
  SetStyleBook(nullptr);
}

// A component still named by the other field keeps notifying. For example, a control that is both
// ActiveControl and StyleBook stays watched when only one of the two changes.
void TNorvaleLayer3D::Forget(rtl::TComponent* AComponent) {
  if (AComponent && AComponent != FActiveControl && AComponent != FStyleBook) AComponent->RemoveFreeNotification(this);
}

// AField is updated before Forget runs, so Forget already sees the new references. Setting the
// same value again does nothing.
template <class T>
void TNorvaleLayer3D::Watch(T*& AField, T* AValue) {
  if (AField == AValue) return;
  T* old = AField;
  AField = AValue;
  Forget(old);
  if (AValue) AValue->FreeNotification(this);
}

void TNorvaleLayer3D::SetActiveControl(fmx::TControl* AValue) { Watch(FActiveControl, AValue); }

void TNorvaleLayer3D::SetStyleBook(rtl::TComponent* AValue) { Watch(FStyleBook, AValue); }

void TNorvaleLayer3D::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleCustomLayer3D::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  // Only the reference is cleared; the freed component stops notifying by itself.
  if (AComponent == FActiveControl) FActiveControl = nullptr;
  if (AComponent == FStyleBook) FStyleBook = nullptr;
}

}  // namespace Norvale
