// Test doubles of the render passes: a viewport (the passes reach it through
// INorvaleViewport until the viewport lands), a pass that counts its callbacks, a material
// drawing clip-space quads into the G-buffer, and texture helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/GLEnvironment.h"
#include "Norvale.Context.Viewport.h"
#include "Norvale.Controller.h"
#include "Norvale.Renderer.h"
#include "fmx/Controls3D.h"
#include "fmx/Materials.h"

namespace nvtest {

using namespace Norvale;

// A viewport of a given size owning a forward (or legacy) main renderer; it draws its
// quads with TQuadMaterial.
class TFakeViewport : public fmx::TFmxObject, public INorvaleViewport {
 public:
  TFakeViewport(int AWidth, int AHeight, Single AScale = 1, TRendererFlags AMainFlags = {},
                TRendererType AType = TRendererType::ForwardRenderer);
  ~TFakeViewport() override;
  void BeforeDestruction() override;

  fmx::TFmxObject* GetViewportObject() override { return this; }
  fmx::TContext3D* GetContext() override;
  TRenderer* GetCurrentRenderer() override;
  void SetCurrentRenderer(TRenderer* ARenderer) override;
  TRenderer* GetMainPassRenderer() override { return FMainRenderer; }
  fmx::TCamera* GetCurrentCamera() override { return FCamera; }
  Single GetViewportScale() override { return FScale; }
  Single GetViewportWidth() override { return FWidth; }
  Single GetViewportHeight() override { return FHeight; }
  fmx::TAlphaColor GetViewportColor() override { return FColor; }
  void ApplyLightSettings(fmx::TContext3D*) override {}
  void AddRenderPass(rtl::TComponent* AController) override;
  void RemoveRenderPass(rtl::TComponent* AController) override;
  void UpdateRenderPasses() override;

  void SetColor(fmx::TAlphaColor AValue) { FColor = AValue; }
  // Resizes like the viewport: the main renderer is resized and applied, then every pass.
  void Resize(int AWidth, int AHeight);
  TCompositeRenderer* Main() const { return dynamic_cast<TCompositeRenderer*>(FMainRenderer); }
  TNorvaleContext* MainContext() const;
  const std::vector<rtl::TComponent*>& Passes() const { return FPasses; }
  int CurrentRendererChanges = 0;

  // One clip-space quad: x0 < x1, y0 < y1 in -1..1 (y up), BGRA colour with alpha.
  struct TQuad {
    float X0, Y0, X1, Y1, Z;
    std::array<float, 4> Color;  // r, g, b, a (straight)
    std::array<float, 4> Emissive{};
  };
  std::vector<TQuad> Opaque, Translucent;
  // The frame as the viewport renders it: pre passes, the main pass with composite, post passes.
  void RenderFrame();
  // The render context record of a frame.
  TRenderContext MakeRenderContext();
  // The main pass of the frame on the current renderer.
  void RenderMainPass(PRenderContext ARenderContext);

 private:
  void DrawQuads(const std::vector<TQuad>& AQuads);
  Single FWidth, FHeight, FScale;
  fmx::TAlphaColor FColor = fmx::TAlphaColor(0xFF000000);
  TRenderer* FMainRenderer = nullptr;
  TRenderer* FCurrentRenderer = nullptr;
  fmx::TCamera* FCamera = nullptr;
  std::vector<rtl::TComponent*> FPasses;
  rtl::TOwned<fmx::TMaterial> FQuadMaterial;
};

// A framework material with its own GLSL: quads in clip space writing the five G-buffer
// targets (albedo, alpha, position, normal, emissive) in the opaque phase and weighted
// translucent colour in the translucent phase.
class TQuadMaterial : public fmx::TCustomMaterial {
 public:
  // Lets its shaders go (their names are its own).
  ~TQuadMaterial() override;
  std::array<float, 4> Color{1, 1, 1, 1};
  std::array<float, 4> Emissive{0, 0, 0, 0};

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  std::string FNumber;
};

// A pass that counts: a RenderListToFBO pass with a material source of no material.
class TCountingPass : public TNorvaleRenderPassController {
 public:
  TCountingPass(rtl::TComponent* AOwner, std::string AId) : TNorvaleRenderPassController(AOwner, std::move(AId)) {}
  ~TCountingPass() override;
  int Begins = 0;
  int Ends = 0;

 protected:
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return nullptr; }
};

// BGRA8 pixels of a texture, rows bottom-up as OpenGL stores them.
std::vector<std::uint32_t> ReadTexture(fmx::TTexture* ATexture);
// Uploads BGRA8 pixels (rows bottom-up) into a new RGBA8 render-target texture.
fmx::TTexture* MakeTexture(int AWidth, int AHeight, const std::vector<std::uint32_t>& APixels, bool ALinear = false);
std::uint32_t BGRA(int AR, int AG, int AB, int AA = 255);
int Channel(std::uint32_t APixel, int AIndex);  // 0 r, 1 g, 2 b, 3 a
// Each channel within ATolerance.
::testing::AssertionResult PixelNear(std::uint32_t AActual, std::array<double, 4> AExpected, double ATolerance);

}  // namespace nvtest
