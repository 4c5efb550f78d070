// The engine's 3D layers: flat 2D content in the 3D scene, drawn through the engine's render
// context with an engine material so that layers take part in its lighting and in its opaque
// and translucent passes. The framework layer paints its 2D children into a buffer bitmap;
// the engine layer makes that buffer the material's "Texture0" bitmap and draws a textured
// quad from (0, 0, 0) to (Width, Height, 0).
#pragma once

#include <cstdint>
#include <string>

#include "Norvale.Material.Default.h"
#include "fmx/Controls.h"
#include "fmx/Layers3D.h"
#include "fmx/Objects.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"

namespace Norvale {

enum class TNorvaleLayerShading : std::uint8_t { lsFlat, lsLambert, lsPhong, lsBlinnPhong };
NV_ENUM_INFO(TNorvaleLayerShading, "TNorvaleLayerShading", "lsFlat", "lsLambert", "lsPhong", "lsBlinnPhong")

class TNorvaleCustomLayer3D : public fmx::TCustomLayer3D {
  NV_CLASS(TNorvaleCustomLayer3D, fmx::TCustomLayer3D)
  NV_PUBLISHED_DECL(TNorvaleCustomLayer3D)
  NV_FIELDS_DECL(TNorvaleCustomLayer3D)
 public:
  explicit TNorvaleCustomLayer3D(rtl::TComponent* AOwner);
  ~TNorvaleCustomLayer3D() override;

  TNorvaleLayerShading Shading() const { return FShading; }
  // A new material source of that kind replaces the current one.
  virtual void SetShading(TNorvaleLayerShading AValue);
  TNorvaleDefaultMaterialSource* MaterialSource() const { return FDefMat; }

 protected:
  // Keeps the framework's own buffer, creates the material source when there is none and
  // makes its "Texture0" bitmap the buffer.
  void EnsureMaterial();
  // The buffer's pixels changed: the material's texture takes them (a bitmap tells nobody
  // of new pixels by itself).
  void BufferChanged();
  // Whether Render brings a buffer marked for an update up to date first.
  virtual bool AutoUpdatesBuffer() const { return true; }
  void Render() override;
  // The children were not laid out while the layer was read (its size came in meanwhile):
  // they are now, in the layer's pixel size.
  void Loaded() override;

 private:
  fmx::TBitmap* FPrevBuffer = nullptr;
  TNorvaleDefaultMaterialSource* FDefMat = nullptr;
  TNorvaleLayerShading FShading = TNorvaleLayerShading::lsFlat;
};

// One text; its buffer is painted only when the text, font, colour or size change, or on
// UpdateBuffer.
class TNorvaleTextLayer3D : public TNorvaleCustomLayer3D {
  NV_CLASS(TNorvaleTextLayer3D, TNorvaleCustomLayer3D)
  NV_PUBLISHED_DECL(TNorvaleTextLayer3D)
  NV_FIELDS_DECL(TNorvaleTextLayer3D)
 public:
  explicit TNorvaleTextLayer3D(rtl::TComponent* AOwner);

  fmx::TText* TextObject() const { return FText; }
  const std::string& Text() const { return FText->Text(); }
  void SetText(const std::string& AValue);
  fmx::TFont* Font() const { return FText->Font(); }
  void SetFont(fmx::TFont* AValue);
  fmx::TAlphaColor Color() const { return FText->Color(); }
  void SetColor(fmx::TAlphaColor AValue);
  const rtl::TNotifyEvent& GetOnClick() const { return FText->OnClick; }
  void SetOnClick(rtl::TNotifyEvent AValue) { FText->OnClick = std::move(AValue); }
  const rtl::TNotifyEvent& GetOnDblClick() const { return FText->OnDblClick; }
  void SetOnDblClick(rtl::TNotifyEvent AValue) { FText->OnDblClick = std::move(AValue); }

  // Paints the layer's children into the buffer now.
  virtual void RepaintBuffer();
  virtual void UpdateBuffer() { RepaintBuffer(); }

 protected:
  void DoAutoUpdateBuffer() override {}
  bool AutoUpdatesBuffer() const override { return false; }
  void LayerResized() override;

 private:
  fmx::TText* FText = nullptr;
};

// The general layer for any 2D controls. The framework stand-in has no keyboard focus
// inside a layer, no caret animation and no styles: ActiveControl, AnimatedCaret, StyleBook
// and StyleLookup are kept (and stored) so that form descriptions load and save them, and
// change nothing else.
class TNorvaleLayer3D : public TNorvaleCustomLayer3D {
  NV_CLASS(TNorvaleLayer3D, TNorvaleCustomLayer3D)
  NV_PUBLISHED_DECL(TNorvaleLayer3D)
  NV_FIELDS_DECL(TNorvaleLayer3D)
 public:
  using TNorvaleCustomLayer3D::TNorvaleCustomLayer3D;
  ~TNorvaleLayer3D() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  fmx::TControl* ActiveControl() const { return FActiveControl; }
  void SetActiveControl(fmx::TControl* AValue);
  bool AnimatedCaret() const { return FAnimatedCaret; }
  void SetAnimatedCaret(bool AValue) { FAnimatedCaret = AValue; }
  rtl::TComponent* StyleBook() const { return FStyleBook; }
  void SetStyleBook(rtl::TComponent* AValue);
  const std::string& StyleLookup() const { return FStyleLookup; }
  void SetStyleLookup(const std::string& AValue) { FStyleLookup = AValue; }

 private:
  // Each reference is dropped when what it names is freed; a component no longer named
  // here stops telling this layer of its end.
  void Forget(rtl::TComponent* AComponent);
  // Points AField at AValue, told of the new one's end and no longer of the old one's.
  template <class T>
  void Watch(T*& AField, T* AValue);

  fmx::TControl* FActiveControl = nullptr;
  bool FAnimatedCaret = true;
  rtl::TComponent* FStyleBook = nullptr;
  std::string FStyleLookup;
};

// A layout that only turns depth writes off while it is translucent.
class TNorvaleLayout3D : public fmx::TAbstractLayer3D {
  NV_CLASS(TNorvaleLayout3D, fmx::TAbstractLayer3D)
 public:
  using fmx::TAbstractLayer3D::TAbstractLayer3D;

 protected:
  void Render() override;
};

}  // namespace Norvale
