// What render passes, renderers and materials ask of the viewport that draws them. The
// viewport implements it; the engine's lower areas reach the viewport only through here.
#pragma once

#include "fmx/Context3D.h"
#include "fmx/Controls.h"
#include "fmx/Controls3D.h"
#include "fmx/Types2D.h"
#include "rtl/Classes.h"
#include "rtl/Types.h"

namespace Norvale {

class TRenderer;

class INorvaleViewport {
 public:
  // The viewport as a component (owner, parent, free notification).
  virtual fmx::TFmxObject* GetViewportObject() = 0;
  // The shared context of the current renderer; nullptr without a renderer.
  virtual fmx::TContext3D* GetContext() = 0;
  // The current renderer; the main renderer becomes current when none is.
  virtual TRenderer* GetCurrentRenderer() = 0;
  // Makes ARenderer current (the light and render settings are applied again).
  virtual void SetCurrentRenderer(TRenderer* ARenderer) = 0;
  // The viewport's own renderer.
  virtual TRenderer* GetMainPassRenderer() = 0;
  // The design camera or the viewport's camera; never nullptr on a viewport with a scene.
  virtual fmx::TCamera* GetCurrentCamera() = 0;
  // The viewport's own camera (nullptr while it has none) and its setter. A pass that draws
  // through a camera of its own makes it the viewport's for an iteration and gives the
  // previous one back; a viewport without a camera of its own has nothing to set.
  virtual fmx::TCamera* GetCamera() { return nullptr; }
  virtual void SetCamera(fmx::TCamera*) {}
  virtual rtl::Single GetViewportScale() = 0;
  virtual rtl::Single GetViewportWidth() = 0;
  virtual rtl::Single GetViewportHeight() = 0;
  // The background colour.
  virtual fmx::TAlphaColor GetViewportColor() = 0;
  // Puts the viewport's lights into AContext (nothing for a context of another kind).
  virtual void ApplyLightSettings(fmx::TContext3D* AContext) = 0;
  // The viewport's list of pass controllers: adding updates every registered pass.
  virtual void AddRenderPass(rtl::TComponent* AController) = 0;
  virtual void RemoveRenderPass(rtl::TComponent* AController) = 0;
  virtual void UpdateRenderPasses() = 0;

 protected:
  ~INorvaleViewport() = default;
};

}  // namespace Norvale
