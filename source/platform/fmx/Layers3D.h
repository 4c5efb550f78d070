// The framework's 3D layers: flat 2D content in the 3D scene. TAbstractLayer3D hosts 2D
// controls on a rectangle of Width x Height scene units; TCustomLayer3D paints them into a
// buffer bitmap, which a renderer shows on that rectangle.
//
// Conventions: the 2D children live in the layer's pixel space, LayerWidth x LayerHeight =
// Round(Width x Resolution) x Round(Height x Resolution) pixels; Resolution is pixels per
// scene unit. The buffer bitmap has the pixel size times the viewport's scale (the plain
// pixel size without a viewport), and the children are painted into it scaled to fill it.
// Drawing the buffer in space needs a material that samples it; the framework layer has
// none and draws nothing itself (the engine's layers do).
#pragma once

#include "fmx/Bitmaps.h"
#include "fmx/Controls.h"
#include "fmx/Controls3D.h"
#include "fmx/Graphics.h"

namespace fmx {

class TAbstractLayer3D : public TControl3D, public IScene {
  NV_CLASS(TAbstractLayer3D, TControl3D)
  NV_PUBLISHED_DECL(TAbstractLayer3D)
  NV_FIELDS_DECL(TAbstractLayer3D)
 public:
  explicit TAbstractLayer3D(rtl::TComponent* AOwner);

  Integer Resolution() const { return FResolution; }
  void SetResolution(Integer AValue);
  // The pixel size.
  Integer LayerWidth() const;
  Integer LayerHeight() const;
  TRectF LayerRect() const {
    return TRectF::Create(0, 0, static_cast<Single>(LayerWidth()), static_cast<Single>(LayerHeight()));
  }
  bool Transparency() const { return FTransparency; }
  void SetTransparency(bool AValue);
  TBrush* Fill() const { return FFill.get(); }

  // --- IScene: the scene of the 2D children
  TCanvas* GetCanvas() override { return nullptr; }
  void AddUpdateRect(const TRectF& ARect) override;
  Single GetSceneScale() override;
  rtl::TComponent* GetSceneObject() override { return this; }

 protected:
  void Resize3D() override;
  void DoRealign() override;
  // Runs when the pixel size may have changed: the children are laid out again.
  virtual void LayerResized();

 private:
  Integer FResolution = 50;
  bool FTransparency = false;
  rtl::TOwned<TBrush> FFill;
};

class TCustomLayer3D : public TAbstractLayer3D {
  NV_CLASS(TCustomLayer3D, TAbstractLayer3D)
 public:
  explicit TCustomLayer3D(rtl::TComponent* AOwner);
  ~TCustomLayer3D() override;

  // The buffer the children are painted into; the layer frees whatever buffer it holds
  // when it goes. SetBuffer takes another bitmap without freeing the one it held.
  TBitmap* Buffer() const { return FBuffer; }
  void SetBuffer(TBitmap* AValue);
  // Paints the 2D children into the buffer now (cleared first: transparent, or with Fill).
  void UpdateLayerBuffer();
  bool NeedsBufferUpdate() const { return FNeedsUpdate; }

  TCanvas* GetCanvas() override { return FBuffer ? FBuffer->Canvas() : nullptr; }
  void AddUpdateRect(const TRectF& ARect) override;

 protected:
  // The automatic update: a child asked to be painted again. The base marks the buffer
  // for an update at the next Render and asks for a frame.
  virtual void DoAutoUpdateBuffer();
  // Resizes the buffer to the pixel size times the viewport scale, then updates it.
  void LayerResized() override;
  // Brings the buffer up to date when it needs it.
  void Render() override;

 private:
  TBitmap* FBuffer = nullptr;
  bool FNeedsUpdate = true;
};

}  // namespace fmx
