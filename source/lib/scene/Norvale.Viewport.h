// The viewport: the control that hosts a 3D scene in a window. It owns a main renderer
// whose shared engine context draws off screen, a frame timer thread that asks for a frame
// at a fixed rate, and the bitmap that holds the last frame. A frame runs on the main thread:
// the scene's controls are listed (sky boxes first, then depth first), drawn through the
// renderer and its passes, composed, read back into the bitmap, and the bitmap is painted
// onto the window's canvas.
//
// The viewport also holds the render settings (clip planes, fog, saturations, emissive
// blur, global illumination, shadow and reflection strength, FXAA) that it hands to its
// contexts and renderer, the list of render-pass controllers bound to it, the design camera,
// edit mode, and the rendering diagnostics.
//
// Lock order: the viewport lock (FLock) is taken by the render step and the list and pass
// operations on the main thread; it is re-entrant. Nothing else is taken while it is held
// except the canvas lock of a scene already begun outside it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Norvale.Camera.h"
#include "Norvale.Context.Frustum.h"
#include "Norvale.Context.Types.h"
#include "Norvale.Context.Viewport.h"
#include "Norvale.Controller.h"
#include "Norvale.Renderer.h"
#include "Norvale.Utils.Timer.h"
#include "fmx/Bitmaps.h"
#include "fmx/Controls.h"
#include "fmx/Controls3D.h"
#include "fmx/Platform.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"
#include "rtl/Threads.h"

namespace Norvale {

using rtl::Byte;
using rtl::Int64;
using rtl::Integer;
using rtl::Single;

class TNorvaleViewport;

// The figures a viewport measures of its own frame loop, and the text it prints over the
// scene. Measuring runs only while Enabled is set; RenderedObjects and DisplayRefreshRate
// follow the viewport either way.
struct TRenderingDiagnostics {
  rtl::TStopwatch FrameTimeWatch;
  rtl::TStopwatch DrawCycleWatch;
  bool Enabled = false;
  Int64 TotalFrames = 0;
  Int64 TotalFrameTimeInMS = 0;
  Int64 TotalFrameTimeInTicks = 0;
  Int64 MeasureFrameCount = 0;
  Int64 MeasureFrameTimeInMS = 0;
  Int64 MeasureFrameTicks = 0;
  Int64 AverageFrameTimeClip = 0;
  Single AverageFrameTime = 0;
  Single AverageFrameTicks = 0;
  Single AverageFramesPerSecond = 0;
  Int64 DrawCycles = 0;
  Int64 DrawCycleTimeInMS = 0;
  Int64 DrawCycleTimeInTicks = 0;
  Int64 MeasureDrawCycles = 0;
  Int64 MeasureDrawCycleTimeInMS = 0;
  Int64 MeasureDrawCycleTicks = 0;
  Int64 AverageDrawCycleClip = 0;
  Single AverageDrawCycleTime = 0;
  Single AverageDrawCycleTicks = 0;
  Int64 DrawCalls = 0;
  Int64 DrawInstances = 0;
  Int64 TotalVertexCount = 0;
  Int64 TotalIndexCount = 0;
  Integer RenderPasses = 0;
  Integer RenderListSize = 0;
  Integer RenderedObjects = 0;
  double PaintingTime = 0;
  Integer PaintingCycles = 0;
  double PaintingFPS = 0;
  Integer DisplayRefreshRate = 0;

  // Every figure zero, the clips 30 frames and 1000 paints.
  static TRenderingDiagnostics Create(bool AEnabled);

  // The five feed points (each does nothing while measuring is off).
  void FrameStart();
  // Counts a frame; on every AverageFrameTimeClip-th frame forms the averages and asks
  // AViewport for the pass count and the list size. Returns whether it averaged.
  bool FrameEnd(const TNorvaleViewport& AViewport);
  // The render step's frame-rate sample, with the render context's draw counters.
  void PaintingSample(double APaintingTime, Integer APaintingCycles, double APaintingFPS);
  void PaintStart();
  // Counts a paint and forms the paint averages on every AverageDrawCycleClip-th one.
  void PaintEnd();

  // The passes of a frame: 2 for a forward main renderer, 2 more with global illumination
  // (and 1 more for its blur), 1 for the emissive blur, 1 for the renderer's FXAA; then the
  // bound pass controllers, whatever the renderer.
  static Integer CountRenderPasses(const TRenderer* AMainRenderer, Integer AGlobalIllumDetail,
                                   Single AGlobalIllumSoftness, Integer AEmissiveBlur, Integer ABoundPasses);
  // The overlay's text (lines joined with CR LF).
  std::string OverlayText() const;
};

// The frustum test of the render list and the scene bounds.
struct TNorvaleRenderingHelper {
  // Whether the list pass draws ACtrl; an accepted control's box joins ABounds.
  static bool Renderable(fmx::TControl3D* ACtrl, const TNorvaleFrustum& AFrustum, bool ACheckVisible,
                         bool AFrustumCulling, fmx::TBoundingBox& ABounds, rtl::TComponentState AComponentState);
  static void UpdateSceneBounds(fmx::TControl3D* ACtrl, rtl::TComponentState AComponentState,
                                fmx::TBoundingBox& ABounds);
  // Lights, dummies, cameras and sky boxes: drawn without a box test, never in the bounds.
  static bool IsUntested(const fmx::TControl3D* ACtrl);
};

// A sky box, by its class: the class or an ancestor is named TNorvaleSkyBox.
bool IsSkyBox(const rtl::TObject* AObject);

class TNorvaleViewport : public fmx::TControl, public fmx::IViewport3D, public INorvaleViewport {
  NV_CLASS(TNorvaleViewport, fmx::TControl)
  NV_PUBLISHED_DECL(TNorvaleViewport)
 public:
  // Raises "owner component not set" without an owner.
  explicit TNorvaleViewport(rtl::TComponent* AOwner);
  ~TNorvaleViewport() override;
  void AfterConstruction() override;
  // Stops the frame timer (a tick waiting in Synchronize still runs and finds the viewport
  // going) before the framework tears the control down.
  void BeforeDestruction() override;
  void Loaded() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  // --- IViewport3D and INorvaleViewport
  fmx::TFmxObject* GetObject() override { return this; }
  fmx::TFmxObject* GetViewportObject() override { return this; }
  fmx::TContext3D* GetContext() override;
  fmx::TCamera* GetCamera() override { return FCamera; }
  void SetCamera(fmx::TCamera* AValue) override;
  fmx::TCamera* GetCurrentCamera() override;
  bool GetUsingDesignCamera() override { return FUsingDesignCamera; }
  Single GetViewportScale() override;
  Integer GetLightCount() override { return static_cast<Integer>(FLights.size()); }
  fmx::TLight* GetLight(Integer AIndex) override;
  void AddLight(fmx::TLight* ALight) override;
  void RemoveLight(fmx::TLight* ALight) override;
  void NeedRender() override;
  TRenderer* GetCurrentRenderer() override;
  void SetCurrentRenderer(TRenderer* AValue) override;
  TRenderer* GetMainPassRenderer() override { return FRenderer; }
  Single GetViewportWidth() override { return Width(); }
  Single GetViewportHeight() override { return Height(); }
  fmx::TAlphaColor GetViewportColor() override { return FFill; }
  void ApplyLightSettings(fmx::TContext3D* AContext) override;
  void AddRenderPass(rtl::TComponent* AController) override;
  void RemoveRenderPass(rtl::TComponent* AController) override;
  void UpdateRenderPasses() override;

  // --- the frame loop
  fmx::TContext3D* Context() { return GetContext(); }
  fmx::TCamera* CurrentCamera() { return GetCurrentCamera(); }
  TRenderer* CurrentRenderer() { return GetCurrentRenderer(); }
  TRenderer* MainPassRenderer() const { return FRenderer; }
  // The frame timer's rate with the fixed frame rate, else the render steps' own.
  double FPS() const;
  Single ViewportScale() { return GetViewportScale(); }
  const fmx::TBoundingBox& SceneBounds() const { return FSceneBounds; }
  void SetSceneBounds(const fmx::TBoundingBox& AValue) { FSceneBounds = AValue; }
  const TNorvaleFrustum& CurrentFrustum() const { return FFrustum; }
  bool LockRendering() const { return FLockRendering; }
  void SetLockRendering(bool AValue) { FLockRendering = AValue; }
  const TRenderingDiagnostics& Diagnostics() const { return FDiagnostics; }
  bool DiagnosticsActive() const { return FDiagnostics.Enabled; }
  void SetDiagnosticsActive(bool AValue) { FDiagnostics.Enabled = AValue; }
  // The last frame (nullptr before the first valid resize).
  fmx::TBitmap* Bitmap() const { return FBitmap; }
  // The render list of the last build (not owned).
  const std::vector<fmx::TControl3D*>& RenderingList() const { return FRenderingList; }
  TNorvaleTimer* FrameTimer() const { return FFixedInterval; }
  Integer FrameRateStep() const { return FFrameRateStep; }
  // Frame handlers between their start and end (a nested handler returns at once).
  Integer FixedRendering() const { return FFixedRendering.load(); }
  Integer RenderPassCount() const;

  TRendererType RendererType() const { return FRendererType; }
  void SetRendererType(TRendererType AValue);
  bool ManualRendering() const { return FManualRendering; }
  void SetManualRendering(bool AValue) { FManualRendering = AValue; }
  bool UseFixedFrameRate() const { return FUseFixedFrameRate; }
  virtual void SetUseFixedFrameRate(bool AValue);
  Integer FixedFrameRate() const { return FFixedFrameRate; }
  void SetFixedFrameRate(Integer AValue);
  bool FrustumCulling() const { return FFrustumCulling; }
  void SetFrustumCulling(bool AValue) { FFrustumCulling = AValue; }
  bool HighRes() const { return FHighRes; }
  void SetHighRes(bool AValue);
  bool VSync() const { return FVSync; }
  void SetVSync(bool AValue);
  Single NearPlane() const { return FNearPlane; }
  void SetNearPlane(Single AValue);
  Single FarPlane() const { return FFarPlane; }
  void SetFarPlane(Single AValue);
  fmx::TAlphaColor Color() const { return FFill; }
  void SetColor(fmx::TAlphaColor AValue);
  fmx::TMultisample Multisample() const { return FMultisample; }
  // Does nothing: the viewport keeps the sampling it was made with.
  void SetMultisample(fmx::TMultisample) {}
  bool UsingDesignCamera() const { return FUsingDesignCamera; }
  void SetUsingDesignCamera(bool AValue);
  fmx::TPosition3D* DesignPosition() const { return FDesignPosition.get(); }
  fmx::TPosition3D* DesignRotationAngle() const { return FDesignRotationAngle.get(); }
  fmx::TCamera* Camera() const { return FCamera; }

  // --- render settings (setters clamp, then re-apply or forward)
  virtual bool GetFog() const { return FFog.Enabled; }
  virtual void SetFog(bool AValue);
  virtual Byte GetFogMode() const { return FFog.Mode; }
  virtual void SetFogMode(Byte AValue);
  virtual Single GetFogDensity() const { return FFog.Density; }
  virtual void SetFogDensity(Single AValue);
  virtual Single GetFogStart() const { return FFog.FogStart; }
  virtual void SetFogStart(Single AValue);
  virtual Single GetFogEnd() const { return FFog.FogEnd; }
  virtual void SetFogEnd(Single AValue);
  virtual fmx::TAlphaColor GetFogColor() const { return FFog.Color.ToAlphaColor(); }
  virtual void SetFogColor(fmx::TAlphaColor AValue);
  virtual fmx::TAlphaColorF GetFogColorF() const { return FFog.Color; }
  virtual void SetFogColorF(const fmx::TAlphaColorF& AValue);
  virtual fmx::TPoint3D GetSaturation() const { return FSaturation; }
  virtual void SetSaturation(const fmx::TPoint3D& AValue);
  // 0 opaque, 1 translucent, 2 composite.
  virtual Single GetSaturationValue(Integer AIndex) const;
  virtual void SetSaturationValue(Integer AIndex, Single AValue);
  virtual Integer GetEmissiveBlur() const { return FEmissiveBlur; }
  virtual void SetEmissiveBlur(Integer AValue);
  virtual Integer GetGlobalIllumDetail() const { return FGlobalIllumDetail; }
  virtual void SetGlobalIllumDetail(Integer AValue);
  virtual Single GetGlobalIllumSoftness() const { return FGlobalIllumSoftness; }
  virtual void SetGlobalIllumSoftness(Single AValue);
  virtual Single GetShadowStrength() const { return FShadowStrength; }
  virtual void SetShadowStrength(Single AValue);
  virtual Single GetReflectionStrength() const { return FReflectionStrength; }
  virtual void SetReflectionStrength(Single AValue);
  virtual Integer GetFXAA() const { return FXAASteps; }
  virtual void SetFXAA(Integer AValue);
  Single OpaqueSaturation() const { return GetSaturationValue(0); }
  void SetOpaqueSaturation(Single AValue) { SetSaturationValue(0, AValue); }
  Single TranslucentSaturation() const { return GetSaturationValue(1); }
  void SetTranslucentSaturation(Single AValue) { SetSaturationValue(1, AValue); }
  Single CompositeSaturation() const { return GetSaturationValue(2); }
  void SetCompositeSaturation(Single AValue) { SetSaturationValue(2, AValue); }
  // Writing sets the engine context's smooth mode to all targets; reading gives the first
  // blending entry while the context has smooth targets, else False.
  bool Smooth();
  void SetSmooth(bool AValue);

  virtual void ApplyRenderSettingsToContexts();
  virtual void ApplyRenderSettingsToRenderer();
  virtual void ApplyLightSettingsToRenderer();
  // Near and far planes and the fog into an engine context (any other is ignored).
  virtual void ApplyRenderSettings(fmx::TContext3D* AContext);

  // --- the frame loop's steps
  void UpdateFrameRateStep();
  virtual void UpdateDisplayRefreshRate();
  // The frame timer's tick (main thread).
  void DoOnFrameTimer(rtl::TObject* ASender);
  virtual void Render();
  virtual void RenderMainPass(PRenderContext ARenderContext);
  virtual void BuildRenderingList();
  virtual void RebuildRenderingList();
  void RenderRenderList(PRenderContext ARenderContext);
  void RenderRenderListByMode(bool AOpaque);
  void CopyToBitmap();
  void CreateRenderer();
  virtual void Invalidate();
  virtual void Lock();
  virtual void Unlock();
  virtual void ReapplySize();
  virtual void ForceUpdateEffects();
  virtual void ResetEffectsContext();
  virtual void RenderManual();
  virtual void UpdateRenderPassesOnResize();
  virtual void CleanupRenderPasses(rtl::TComponent* AController);
  const std::vector<rtl::TComponent*>& RenderPasses() const { return FRenderPasses; }

  // --- design camera and edit mode
  virtual fmx::TCamera* GetDesignCamera() const { return FDesignCamera; }
  // The design camera's target: the smooth camera controller the design camera hangs from.
  virtual TNorvaleSmoothCameraController* GetDesignCameraController() const { return FDesignCameraX; }
  bool EditMode() const { return FEditMode; }
  void SetEditMode(bool AValue);
  virtual void ToggleEditMode();
  virtual void ResetDesignCamera();

  // Screen points and world positions through the camera of the picking queries (the design
  // camera while UsingDesignCamera is on, else Camera) and the matrices of the last frame;
  // without such a camera or an engine context: the origin.
  virtual fmx::TPoint3D ScreenToWorld(const fmx::TPointF& APoint2D);
  // The 3D object under P (a scene point): the nearest Screen-projection object, else the
  // nearest Camera-projection one, else the viewport itself; nil outside the viewport. At
  // design time a model's mesh answers with its model.
  fmx::TFmxObject* ObjectAtPoint3D(const fmx::TPointF& P);
  // The first control of the last render list, in list order, that has a mouse handler and
  // is hit at P (a scene point); its OnMouseMove runs with the ray. nil when none.
  fmx::TControl3D* RayCastIntersect(const fmx::TPointF& P);
  virtual fmx::TPointF WorldToScreen(const fmx::TPoint3D& APoint3D);
  // The last frame as a new bitmap the caller owns, fitted into MaxBitmapSize squared.
  fmx::TBitmap* MakeScreenshot();
  // The largest bitmap side the screenshot may have.
  virtual Integer MaxBitmapSize() const { return 8192; }
  // AWidth x AHeight scaled down proportionally into AMax x AMax (unchanged when it fits),
  // rounded.
  static fmx::TPoint FitScreenshotSize(Single AWidth, Single AHeight, Integer AMax);
  void BeginUpdate() override;
  void EndUpdate() override;
  virtual void EndUpdateWithoutInvalidate();

  // The framework pieces the frame handler and Paint call.
  void PaintControl() { Paint(); }
  void ResizeControl() { Resize(); }
  fmx::TRectF UpdateRect() const override;
  bool HitTestCheck() const;

  // The mouse and keys reach the 3D objects as well (Input3D), before the viewport's own
  // events: its mouse events are the camera controller's hook.
  void MouseDown(fmx::TMouseButton AButton, fmx::TShiftState AShift, Single AX, Single AY) override;
  void MouseMove(fmx::TShiftState AShift, Single AX, Single AY) override;
  void MouseUp(fmx::TMouseButton AButton, fmx::TShiftState AShift, Single AX, Single AY) override;
  void MouseWheel(fmx::TShiftState AShift, Integer AWheelDelta, bool& AHandled) override;
  void DoMouseLeave() override;
  void KeyDown(rtl::Word& AKey, char32_t& AKeyChar, fmx::TShiftState AShift) override;
  void KeyUp(rtl::Word& AKey, char32_t& AKeyChar, fmx::TShiftState AShift) override;
  fmx::TViewport3DInput* Input3D() const { return FInput3D.get(); }

 protected:
  void Paint() override;
  void Resize() override;
  void DoAddObject(fmx::TFmxObject* AObject) override;
  void DoRemoveObject(fmx::TFmxObject* AObject) override;
  bool Designing() const { return ComponentState().Contains(rtl::csDesigning); }
  bool Destroying() const { return ComponentState().Contains(rtl::csDestroying); }
  void SetDisplayRefreshRate(Integer AValue) { FDiagnostics.DisplayRefreshRate = AValue; }

 private:
  friend struct TRenderingDiagnostics;
  // The design camera's controller drives this viewport, and it and its camera are picked,
  // only while AUsed.
  void AttachDesignCamera(bool AUsed);
  void StopFrameTimer();
  void DrawBitmapAndOverlays();
  void DrawEditOverlay(fmx::TCanvas* ACanvas);
  void DrawDiagnosticsOverlay(fmx::TCanvas* ACanvas);
  void DesignPositionChanged(rtl::TObject* ASender);
  void DesignRotationChanged(rtl::TObject* ASender);
  void DesignRotationAxisChanged(int AAxis);
  void WalkRenderingList(fmx::TFmxObject* ANode);
  // The render list's entries with their alive flags: sky boxes to the front, others last.
  void ListForRendering(fmx::TControl3D* AControl);
  void ClearRenderingList();
  // Drops the entries whose controls were freed (by a handler during a frame, or since).
  void DropFreedFromRenderingList();
  void RenderListPass(bool AByMode, bool AOpaque);
  void ForwardToRenderer(const std::function<void(TCompositeRenderer&)>& AApply);
  template <class F>
  void ForEachRenderPass(F AStep);

  fmx::TBitmap* FBitmap = nullptr;  // owned
  bool FEditMode = false;
  bool FStoredUsingDesignCamera = false;
  bool FStoredFrustumCulling = false;
  TRendererType FRendererType = TRendererType::ForwardRenderer;
  TRenderer* FRenderer = nullptr;  // owned
  TRenderer* FCurrentRenderer = nullptr;
  fmx::TCamera* FCamera = nullptr;
  fmx::TCamera* FDesignCamera = nullptr;    // owned through the controller
  TNorvaleSmoothCameraController* FDesignCameraX = nullptr;  // owned
  rtl::TOwned<fmx::TPosition3D> FDesignPosition;
  rtl::TOwned<fmx::TPosition3D> FDesignRotationAngle;
  fmx::TAlphaColor FFill = fmx::claBlack;
  fmx::TMultisample FMultisample = fmx::TMultisample::TwoSamples;
  bool FUsingDesignCamera = true;
  bool FDrawing = false;
  std::vector<fmx::TControl3D*> FRenderingList;
  std::vector<std::shared_ptr<const bool>> FRenderingAlive;  // one per entry of FRenderingList
  int FScaleChangedId = 0;
  std::vector<fmx::TLight*> FLights;
  std::vector<rtl::TComponent*> FRenderPasses;  // not owned
  fmx::IFMXTimerService* FTimerService = nullptr;
  fmx::TFmxHandle FDesignTimer = 0;  // repaints at design time, where no frame timer runs
  double FRenderTime = 0;
  Integer FRenderCycles = 0;
  double FFPS = 0;
  bool FUseFixedFrameRate = true;
  Integer FFixedFrameRate = 60;
  TNorvaleTimer* FFixedInterval = nullptr;  // owned
  Integer FFrameRateStep = 16;
  std::atomic<Integer> FFixedRendering{0};
  bool FManualRendering = false;
  bool FDoManualRender = false;
  bool FHighRes = false;
  bool FVSync = false;
  Single FNearPlane = 0.1f;
  Single FFarPlane = 10000.0f;
  bool FLockRendering = false;
  rtl::TCriticalSection FLock;
  fmx::TBoundingBox FSceneBounds;
  TNorvaleFrustum FFrustum;
  bool FFrustumCulling = true;
  bool FUpdateFrustum = true;
  TNorvaleFogSettings FFog;
  fmx::TPoint3D FSaturation;
  Integer FEmissiveBlur = 0;
  Integer FGlobalIllumDetail = 0;
  Single FGlobalIllumSoftness = 1;
  Single FShadowStrength = 0.4f;
  Single FReflectionStrength = 0;
  Integer FXAASteps = 1;
  TRenderingDiagnostics FDiagnostics;
  rtl::TComponent* FNotedPassController = nullptr;  // the current pass's controller in a list pass
  rtl::TOwned<fmx::TViewport3DInput> FInput3D;
};

}  // namespace Norvale
