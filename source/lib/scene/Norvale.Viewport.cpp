/*
 * Hosts a 3D scene in a 2D control: a renderer, forward or legacy, draws the viewport's 3D
 * children into its shared context, and the result is copied into a texture bitmap that Paint
 * draws onto the canvas. A frame starts either from the fixed-rate timer (DoOnFrameTimer) or from
 * Paint. Render then walks the child tree into FRenderingList, runs the main pass (opaque, then
 * translucent, then composite) and ends with CopyToBitmap. FRenderingList and its parallel
 * FRenderingAlive flags, FRenderPasses and FLights are the shared state, and most of them are
 * touched under FLock. FDrawing and FFixedRendering stop a frame from starting inside another.
 * Resize must run before Paint can render, because it creates the renderer and the target bitmap.
 * AfterConstruction builds the design camera and the frame timer.
 */
#include "Norvale.Viewport.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.Rendering.h"
#include "Norvale.Context.Texturing.h"
#include "Norvale.Camera.h"
#include "Norvale.Context.h"
#include "Norvale.Control.h"
#include "Norvale.Light.h"
#include "Norvale.Mesh.h"
#include "Norvale.Utils.Math.h"
#include "fmx/Filter.h"
#include "fmx/Forms.h"
#include "fmx/Messaging.h"
#include "fmx/PlatformLinux.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

// Binds the class to its streaming name; the published table below and the registration further
// down rely on it.
NV_IMPLEMENT_CLASS(TNorvaleViewport, "Norvale.Viewport")

NV_PUBLISHED(TNorvaleViewport) {
  using C = TNorvaleViewport;
  // Each entry binds a streamed name to a getter and setter. FogColor is not stored because it is
  // another view of FogColorF: SetFogColor converts the value and stores it there. DesignPosition
  // and DesignRotationAngle have no setter, so they are edited in place, and their changes reach
  // the design camera through the OnChange handlers set in AfterConstruction.
  return {
      Prop("RendererType", &C::RendererType, &C::SetRendererType).Default(TRendererType::ForwardRenderer),
      Prop("ManualRendering", &C::ManualRendering, &C::SetManualRendering).Default(false),
      Prop("UseFixedFrameRate", &C::UseFixedFrameRate, &C::SetUseFixedFrameRate).Default(true),
      Prop("FixedFrameRate", &C::FixedFrameRate, &C::SetFixedFrameRate).Default(60),
      Prop("FrustumCulling", &C::FrustumCulling, &C::SetFrustumCulling).Default(true),
      Prop("HighRes", &C::HighRes, &C::SetHighRes).Default(false),
      Prop("VSync", &C::VSync, &C::SetVSync).Default(false),
      Prop("NearPlane", &C::NearPlane, &C::SetNearPlane),
      Prop("FarPlane", &C::FarPlane, &C::SetFarPlane),
      Prop("DiagnosticsActive", &C::DiagnosticsActive, &C::SetDiagnosticsActive).Default(false),
      Prop("Camera", &C::Camera, &C::SetCamera),
      Prop("Color", &C::Color, &C::SetColor).Default(fmx::claWhite),
      Prop("Multisample", &C::Multisample, &C::SetMultisample).Default(fmx::TMultisample::FourSamples),
      Prop("UsingDesignCamera", &C::UsingDesignCamera, &C::SetUsingDesignCamera).Default(true),
      Prop("Fog", &C::GetFog, &C::SetFog).Default(false),
      Prop("FogDensity", &C::GetFogDensity, &C::SetFogDensity),
      Prop("FogStart", &C::GetFogStart, &C::SetFogStart),
      Prop("FogEnd", &C::GetFogEnd, &C::SetFogEnd),
      Prop("FogColorF", &C::GetFogColorF, &C::SetFogColorF),
      Prop("FogColor", &C::GetFogColor, &C::SetFogColor).Stored(false),
      Prop("OpaqueSaturation", &C::OpaqueSaturation, &C::SetOpaqueSaturation),
      Prop("TranslucentSaturation", &C::TranslucentSaturation, &C::SetTranslucentSaturation),
      Prop("CompositeSaturation", &C::CompositeSaturation, &C::SetCompositeSaturation),
      Prop("EmissiveBlur", &C::GetEmissiveBlur, &C::SetEmissiveBlur),
      Prop("GlobalIllumDetail", &C::GetGlobalIllumDetail, &C::SetGlobalIllumDetail),
      Prop("GlobalIllumSoftness", &C::GetGlobalIllumSoftness, &C::SetGlobalIllumSoftness),
      Prop("ShadowStrength", &C::GetShadowStrength, &C::SetShadowStrength),
      Prop("ReflectionStrength", &C::GetReflectionStrength, &C::SetReflectionStrength),
      Prop("FXAA", &C::GetFXAA, &C::SetFXAA),
      Prop("DesignPosition", &C::DesignPosition),
      Prop("DesignRotationAngle", &C::DesignRotationAngle),
  };
}

namespace {

// The lambda runs once during static initialisation and registers the class; the bool exists only
// so that it runs.
const bool GViewportRegistered = [] {
  rtl::RegisterClasses({TNorvaleViewport::StaticClass()});
  return true;
}();

// Marks the design camera and its target, so that DoAddObject does not adopt the design camera as
// the scene camera.
constexpr rtl::NativeInt DesignTag = 0xFFFE;

// Runs a step when the scope ends, also on failure.
template <class F>
class TFinally {
 public:
  // Takes the step by value, so a lambda that captures locals by reference must not outlive them.
  explicit TFinally(F AStep) : FStep(std::move(AStep)) {}
  // The destructor also runs during stack unwinding, which is what lets callers undo EndScene,
  // blending or flags when Render throws.
  ~TFinally() { FStep(); }
  // Copying is deleted so the step runs exactly once.
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  F FStep;
};

// Holds the viewport lock for a scope.
class TViewportLock {
 public:
  // Enters in the constructor and leaves in the destructor, so every early return inside the scope
  // releases FLock.
  explicit TViewportLock(rtl::TCriticalSection& ALock) : FLock(ALock) { FLock.Enter(); }
  ~TViewportLock() { FLock.Leave(); }
  TViewportLock(const TViewportLock&) = delete;
  TViewportLock& operator=(const TViewportLock&) = delete;

 private:
  rtl::TCriticalSection& FLock;
};

// Under the default rounding mode std::nearbyint rounds halves to even: 2.5 gives 2, 3.5 gives 4
// and 100.4 gives 100.
Integer RoundHalfEven(double AValue) { return static_cast<Integer>(std::nearbyint(AValue)); }

// The constructor's steps before the control exists: the context class, the owner check
// and the window the shared context will be made on.
rtl::TComponent* PrepareOwner(rtl::TComponent* AOwner) {
  // Runs before the base constructor, because PrepareOwner is called in the initialiser list.
  RegisterOpenGLContext();
  // A viewport without an owner fails here, before any control state exists.
  if (!AOwner) throw rtl::Exception("owner component not set");
  // Walks up the owner chain and hands the first form's handle to the context window; when no
  // owner is a form, no handle is set.
  for (rtl::TComponent* c = AOwner; c; c = c->Owner())
    if (auto* form = dynamic_cast<fmx::TForm*>(c)) {
      TCustomContextWindows::SetWindowHandle(form->Handle());
      break;
    }
  // DesignTime is class-wide, so the viewport constructed last decides it for every context.
  TNorvaleContext::DesignTime = AOwner->ComponentState().Contains(rtl::csDesigning);
  // Returns the owner unchanged so the call can feed the base constructor.
  return AOwner;
}

}  // namespace

// Matches on the class name, walking parent classes, so any descendant of the sky box class counts
// without this unit needing its type.
bool IsSkyBox(const rtl::TObject* AObject) {
  if (!AObject) return false;
  for (rtl::TClass c = AObject->ClassType(); c; c = c->Parent)
    if (std::string_view(c->Name) == "TNorvaleSkyBox") return true;
  return false;
}

// --- TRenderingDiagnostics ----------------------------------------------------------------

TRenderingDiagnostics TRenderingDiagnostics::Create(bool AEnabled) {
  // The clips are the window sizes for the averages: every 30th frame for frame times and every
  // 1000th paint for draw cycles.
  TRenderingDiagnostics d;
  d.Enabled = AEnabled;
  d.AverageFrameTimeClip = 30;
  d.AverageDrawCycleClip = 1000;
  return d;
}

void TRenderingDiagnostics::FrameStart() {
  // Only an enabled diagnostics object times frames; FrameEnd reads this stopwatch.
  if (Enabled) FrameTimeWatch = rtl::TStopwatch::StartNew();
}

// Adds the frame to the running totals. The averages are refreshed only on every
// AverageFrameTimeClip-th frame, from the frames counted since the last refresh, and only then
// does it return true. For example, 30 frames totalling 450 ms give AverageFrameTime 15 and
// AverageFramesPerSecond about 66.7. A clip of 0 or less keeps the totals but never computes
// averages.
bool TRenderingDiagnostics::FrameEnd(const TNorvaleViewport& AViewport) {
  if (!Enabled) return false;
  ++TotalFrames;
  ++MeasureFrameCount;
  const Int64 ms = FrameTimeWatch.ElapsedMilliseconds(), ticks = FrameTimeWatch.ElapsedTicks();
  TotalFrameTimeInMS += ms;
  MeasureFrameTimeInMS += ms;
  TotalFrameTimeInTicks += ticks;
  MeasureFrameTicks += ticks;
  if (AverageFrameTimeClip <= 0 || TotalFrames % AverageFrameTimeClip != 0) return false;
  // MeasureFrameCount is at least 1 here because it was incremented above, so the division is
  // defined.
  AverageFrameTime = static_cast<Single>(static_cast<double>(MeasureFrameTimeInMS) / MeasureFrameCount);
  AverageFrameTicks = static_cast<Single>(static_cast<double>(MeasureFrameTicks) / MeasureFrameCount);
  // Frames of under a millisecond on average have no measurable rate: 0 rather than infinity.
  AverageFramesPerSecond = AverageFrameTime > 0 ? 1000.0f / AverageFrameTime : 0.0f;
  // Reads the viewport's private settings directly; the count is refreshed only when the averages
  // are.
  RenderPasses = CountRenderPasses(AViewport.FRenderer, AViewport.FGlobalIllumDetail, AViewport.FGlobalIllumSoftness,
                                   AViewport.FEmissiveBlur, AViewport.RenderPassCount());
  RenderListSize = static_cast<Integer>(AViewport.FRenderingList.size());
  // Starts the next measuring window; the Total counters keep growing.
  MeasureFrameCount = 0;
  MeasureFrameTimeInMS = 0;
  MeasureFrameTicks = 0;
  return true;
}

// Render calls this with its own timing sample; the draw counters are the context's class-wide
// values from the last frame.
void TRenderingDiagnostics::PaintingSample(double APaintingTime, Integer APaintingCycles, double APaintingFPS) {
  if (!Enabled) return;
  PaintingTime = APaintingTime;
  PaintingCycles = APaintingCycles;
  PaintingFPS = APaintingFPS;
  DrawCalls = TNorvaleContext::DrawCalls;
  DrawInstances = TNorvaleContext::DrawInstances;
  TotalVertexCount = TNorvaleContext::TotalVertexCount;
  TotalIndexCount = TNorvaleContext::TotalIndexCount;
}

void TRenderingDiagnostics::PaintStart() {
  if (Enabled) DrawCycleWatch = rtl::TStopwatch::StartNew();
}

// Same windowed averaging as FrameEnd, over paints instead of frames, with AverageDrawCycleClip as
// the window.
void TRenderingDiagnostics::PaintEnd() {
  if (!Enabled) return;
  ++DrawCycles;
  ++MeasureDrawCycles;
  const Int64 ms = DrawCycleWatch.ElapsedMilliseconds(), ticks = DrawCycleWatch.ElapsedTicks();
  DrawCycleTimeInMS += ms;
  MeasureDrawCycleTimeInMS += ms;
  DrawCycleTimeInTicks += ticks;
  MeasureDrawCycleTicks += ticks;
  if (AverageDrawCycleClip <= 0 || DrawCycles % AverageDrawCycleClip != 0) return;
  AverageDrawCycleTime = static_cast<Single>(static_cast<double>(MeasureDrawCycleTimeInMS) / MeasureDrawCycles);
  AverageDrawCycleTicks = static_cast<Single>(static_cast<double>(MeasureDrawCycleTicks) / MeasureDrawCycles);
  MeasureDrawCycles = 0;
  MeasureDrawCycleTimeInMS = 0;
  MeasureDrawCycleTicks = 0;
}

// Only a forward renderer adds internal passes: 2 base passes, 2 more when global illumination
// detail is on, and 1 more when that also has softness, plus 1 for emissive blur and 1 for FXAA.
// Example: detail 2, softness 1, blur 4, FXAA 1 and 3 bound passes give 2+2+1+1+1+3 = 10. Any
// other renderer reports only the bound passes.
Integer TRenderingDiagnostics::CountRenderPasses(const TRenderer* AMainRenderer, Integer AGlobalIllumDetail,
                                                 Single AGlobalIllumSoftness, Integer AEmissiveBlur,
                                                 Integer ABoundPasses) {
  Integer passes = 0;
  if (const auto* forward = dynamic_cast<const TForwardRenderer*>(AMainRenderer)) {
    passes += 2;
    if (AGlobalIllumDetail > 0) {
      passes += 2;
      if (AGlobalIllumSoftness > 0) passes += 1;
    }
    if (AEmissiveBlur > 0) passes += 1;
    if (forward->FXAA() > 0) passes += 1;
  }
  return passes + ABoundPasses;
}

// The values in the list must follow the order of the specifiers: %d for the counters and %n for
// the floating values.
std::string TRenderingDiagnostics::OverlayText() const {
  return rtl::Format(
      "TotalFrames: %d\r\nTotalFrameTimeInMS: %d\r\nTotalFrameTimeInTicks: %d\r\n"
      "---------------------------------------\r\n"
      "MeasureFrameCount: %d\r\nAverageFrameTime: %n\r\nAverageFrameTicks: %n\r\nAverageFramesPerSecond: %n\r\n"
      "---------------------------------------\r\n"
      "MeasureDrawCycles: %d\r\nAverageDrawCycleTime: %n\r\nAverageDrawCycleTicks: %n\r\n"
      "---------------------------------------\r\n"
      "DrawCalls: %d\r\nDrawInstances: %d\r\nTotalVertexCount: %d\r\nTotalIndexCount: %d\r\n"
      "---------------------------------------\r\n"
      "RenderPasses: %d\r\nRenderListSize: %d\r\nRenderedObjects: %d\r\n"
      "---------------------------------------\r\n"
      "PaintingTime: %n\r\nPaintingCycles: %d\r\nPaintingFPS: %n\r\nDisplayRefreshRate: %d",
      {TotalFrames, TotalFrameTimeInMS, TotalFrameTimeInTicks, MeasureFrameCount, AverageFrameTime, AverageFrameTicks,
       AverageFramesPerSecond, MeasureDrawCycles, AverageDrawCycleTime, AverageDrawCycleTicks, DrawCalls,
       DrawInstances, TotalVertexCount, TotalIndexCount, RenderPasses, RenderListSize, RenderedObjects, PaintingTime,
       PaintingCycles, PaintingFPS, DisplayRefreshRate});
}

// --- TNorvaleRenderingHelper --------------------------------------------------------------

bool TNorvaleRenderingHelper::IsUntested(const fmx::TControl3D* ACtrl) {
  // Lights, dummies, cameras and sky boxes have no meaningful bounds, so they are never culled and
  // never add to scene bounds.
  return dynamic_cast<const fmx::TLight*>(ACtrl) || dynamic_cast<const fmx::TDummy*>(ACtrl) ||
         dynamic_cast<const fmx::TCamera*>(ACtrl) || IsSkyBox(ACtrl);
}

// A hidden control still counts at design time when it is not locked. Engine controls skip the
// frustum test at design time, when culling is off, or when they opt out through
// FrustumCullingCheck. Other 3D controls are always tested against the frustum. Each accepted box
// is unioned into ABounds; untested kinds return true without touching it.
bool TNorvaleRenderingHelper::Renderable(fmx::TControl3D* ACtrl, const TNorvaleFrustum& AFrustum, bool ACheckVisible,
                                         bool AFrustumCulling, fmx::TBoundingBox& ABounds,
                                         rtl::TComponentState AComponentState) {
  if (!ACtrl) return false;
  const bool designing = AComponentState.Contains(rtl::csDesigning);
  // The visibility test applies only when ACheckVisible is set, so callers can render hidden
  // controls deliberately.
  if (ACheckVisible && !ACtrl->Visible() && !(designing && !ACtrl->Locked())) return false;
  if (IsUntested(ACtrl)) return true;
  fmx::TBoundingBox box;
  bool accepted;
  if (auto* control = dynamic_cast<TNorvaleControl*>(ACtrl)) {
    box = control->GetAbsoluteBoundingBox();
    accepted = designing || !AFrustumCulling || !control->FrustumCullingCheck() || AFrustum.IsAABBInFrustum(box);
  } else {
    box = ACtrl->GlobalBounds();
    accepted = AFrustum.IsAABBInFrustum(box);
  }
  if (accepted) ABounds = ABounds.Union(box);
  return accepted;
}

// Uses the same visibility rule as Renderable but no frustum, so the bounds cover the whole
// visible scene.
void TNorvaleRenderingHelper::UpdateSceneBounds(fmx::TControl3D* ACtrl, rtl::TComponentState AComponentState,
                                                fmx::TBoundingBox& ABounds) {
  if (!ACtrl) return;
  if (!ACtrl->Visible() && !(AComponentState.Contains(rtl::csDesigning) && !ACtrl->Locked())) return;
  if (IsUntested(ACtrl)) return;
  if (auto* control = dynamic_cast<TNorvaleControl*>(ACtrl))
    ABounds = ABounds.Union(control->GetAbsoluteBoundingBox());
  else
    ABounds = ABounds.Union(ACtrl->GlobalBounds());
}

// --- TNorvaleViewport: construction and destruction ---------------------------------------

TNorvaleViewport::TNorvaleViewport(rtl::TComponent* AOwner) : TControl(PrepareOwner(AOwner)) {
  // Diagnostics start disabled, and the renderer does not exist yet: CreateRenderer is first
  // reached from Resize or SetRendererType.
  FDiagnostics = TRenderingDiagnostics::Create(false);
  FMultisample = fmx::TMultisample::TwoSamples;
  FFill = fmx::TAlphaColor(0xFF000000);
  FFog = TNorvaleFogSettings::Create(false, 2, 0.001f, 100, 500);
  FFog.Color = fmx::TAlphaColorF::Create(0, 0, 0, 1);
  FSaturation = fmx::TPoint3D::Create(0, 1.5f, 0);
  FEmissiveBlur = 0;
  FSceneBounds = fmx::TBoundingBox::Create(fmx::TPoint3D::Create(0, 0, 0), fmx::TPoint3D::Create(128, 128, 128));
  // Chained assignment sets all three flags to true; FUsingDesignCamera being true here decides
  // how AfterConstruction attaches the design camera.
  FUsingDesignCamera = FFrustumCulling = FUpdateFrustum = true;
  FGlobalIllumDetail = 0;
  FGlobalIllumSoftness = 1.0f;
  FShadowStrength = 0.4f;
  FReflectionStrength = 0;
  FXAASteps = 1;
  FNearPlane = TNorvaleContext::DefaultNearPlane;
  FFarPlane = TNorvaleContext::DefaultFarPlane;
  SetAutoCapture(true);
  SetDefaultSize(100, 100);
  // DesignPosition and DesignRotationAngle are owned by the viewport; their change handlers are
  // bound only in AfterConstruction.
  FDesignPosition.reset(rtl::Create<fmx::TPosition3D>());
  FDesignRotationAngle.reset(rtl::Create<fmx::TPosition3D>());
  // Input picking goes through ObjectAtPoint3D, so 3D hits take precedence over the viewport
  // itself.
  FInput3D.reset(rtl::Create<fmx::TViewport3DInput>(
      this, [this](const fmx::TPointF& P) { return dynamic_cast<fmx::TControl3D*>(ObjectAtPoint3D(P)); }));
}

// Work that needs a fully constructed viewport happens here: the change handlers, the child design
// camera, the timers and the parent.
void TNorvaleViewport::AfterConstruction() {
  TControl::AfterConstruction();
  FDesignPosition->OnChange = [this](rtl::TObject* S) { DesignPositionChanged(S); };
  FDesignRotationAngle->OnChange = [this](rtl::TObject* S) { DesignRotationChanged(S); };
  FDesignRotationAngle->OnChangeX = [this](rtl::TObject*) { DesignRotationAxisChanged(0); };
  FDesignRotationAngle->OnChangeY = [this](rtl::TObject*) { DesignRotationAxisChanged(1); };
  FDesignRotationAngle->OnChangeZ = [this](rtl::TObject*) { DesignRotationAxisChanged(2); };

  // The design camera hangs from its target, which stands where DesignPosition says.
  FDesignCameraX = rtl::Create<TNorvaleSmoothCameraController>(this);
  // The target stays disabled while it is being configured and is enabled at the end of this
  // block.
  FDesignCameraX->SetEnabled(false);
  FDesignCameraX->SetName("DesignCameraTarget");
  FDesignCameraX->SetTag(DesignTag);
  // Neither design object is stored, so they are not written out with the scene's components.
  FDesignCameraX->SetStored(false);
  AddObject(FDesignCameraX);
  // The target starts where DesignPosition and DesignRotationAngle say; later changes follow
  // through the handlers bound above.
  FDesignCameraX->Position()->SetPoint(FDesignPosition->Point());
  FDesignCameraX->RotationAngle()->SetPoint(FDesignRotationAngle->Point());
  // The camera is owned by its target, so freeing the target in the destructor frees the camera as
  // well.
  FDesignCamera = rtl::Create<fmx::TCamera>(FDesignCameraX);
  FDesignCamera->SetName("DesignCamera");
  FDesignCamera->SetTag(DesignTag);
  FDesignCamera->SetStored(false);
  FDesignCameraX->AddObject(FDesignCamera);
  // The camera looks at its own parent, so moving or rotating the target orbits the view.
  FDesignCamera->SetTarget(FDesignCameraX);
  // Where ResetDesignCamera puts it: at its target the view would have no direction.
  FDesignCamera->Position()->SetPoint(fmx::TPoint3D::Create(0, -5, -20));
  FDesignCameraX->SetCamera(FDesignCamera);
  // Both stay locked until SetEditMode unlocks them for editing.
  FDesignCameraX->SetLocked(true);
  FDesignCamera->SetLocked(true);
  // Uses FUsingDesignCamera as the constructor left it, true, until streaming changes it through
  // SetUsingDesignCamera.
  AttachDesignCamera(FUsingDesignCamera);
  FDesignCameraX->SetEnabled(true);

  // A scale change re-runs Resize so the render target follows the new pixel size; the id is kept
  // so the destructor can unsubscribe.
  FScaleChangedId = fmx::TMessageManager::DefaultManager().SubscribeToMessage<fmx::TScaleChangedMessage>(
      [this](rtl::TObject*, fmx::TMessageBase*) { ReapplySize(); });
  // The timer service first: the first resize below may already render.
  FTimerService = &fmx::TPlatformServices::Current().GetPlatformService<fmx::IFMXTimerService>();
  // At design time no frame timer runs, so this 250 ms timer keeps a shown viewport repainting.
  if (Designing())
    FDesignTimer = FTimerService->CreateTimer(250, [this] {
      if (Visible() && ParentedVisible()) Invalidate();
    });

  // Sets black even though the published default says white.
  SetColor(fmx::TAlphaColor(0xFF000000));
  // The field is set directly because SetUseFixedFrameRate would touch a timer that does not exist
  // yet.
  FUseFixedFrameRate = true;
  // Computes FFrameRateStep now; with FFixedInterval still null, UpdateFrameRateStep skips the
  // interval, and the next lines apply it.
  SetFixedFrameRate(60);
  FFixedInterval = rtl::Create<TNorvaleTimer>();
  FFixedInterval->SetPriority(rtl::tpHigher);
  FFixedInterval->SetInterval(FFrameRateStep);
  // Each timer tick renders a frame through DoOnFrameTimer.
  FFixedInterval->SetOnTimer([this](rtl::TObject* ASender) { DoOnFrameTimer(ASender); });
  UpdateDisplayRefreshRate();

  // Fills the parent, and takes the owner as parent when the owner is itself an FMX object.
  SetAlign(fmx::TAlignLayout::Client);
  if (auto* parent = dynamic_cast<fmx::TFmxObject*>(Owner())) SetParent(parent);
  Invalidate();
}

// Both BeforeDestruction and the destructor call this; nulling the field makes the second call do
// nothing.
void TNorvaleViewport::StopFrameTimer() {
  if (!FFixedInterval) return;
  // Freeing a thread terminates it (which also ends a pause) and joins it; joining on the
  // main thread runs the main-thread queue, so a tick waiting in Synchronize completes.
  TNorvaleTimer* timer = FFixedInterval;
  // The handler is cleared first, so a tick that fires during shutdown cannot call back into the
  // viewport.
  timer->SetOnTimer(nullptr);
  timer->Terminate();
  timer->Free();
  FFixedInterval = nullptr;
}

// Stops both timers before the base starts tearing down, so no tick renders a half-destroyed
// viewport.
void TNorvaleViewport::BeforeDestruction() {
  StopFrameTimer();
  if (FDesignTimer) FTimerService->DestroyTimer(FDesignTimer);
  // Zeroed so the destructor does not destroy the design timer a second time.
  FDesignTimer = 0;
  TControl::BeforeDestruction();
}

// Repeats the timer shutdown for the case where BeforeDestruction did not run, then frees the
// objects in dependency order.
TNorvaleViewport::~TNorvaleViewport() {
  StopFrameTimer();
  if (FDesignTimer) FTimerService->DestroyTimer(FDesignTimer);
  // Freed explicitly because it is stored as not stored. The Notification handler would otherwise
  // clear the pointers during the free.
  if (FDesignCameraX) {
    FDesignCameraX->Free();  // frees the design camera it owns
    FDesignCameraX = nullptr;
    FDesignCamera = nullptr;
  }
  FRenderPasses.clear();
  // Unsubscribes so a scale message cannot reach a freed viewport.
  if (FScaleChangedId) fmx::TMessageManager::DefaultManager().Unsubscribe(FScaleChangedId);
  DeleteChildren();
  // Cleared before FRenderer is freed, because it may point to it and GetCurrentRenderer would
  // hand it out again.
  FCurrentRenderer = nullptr;
  rtl::FreeAndNil(FRenderer);
  // Owned components (passes among them) may call back while they go: they go while the
  // viewport is still whole rather than from the component base after it.
  DestroyComponents();
  rtl::FreeAndNil(FBitmap);
  FLights.clear();
  // The rendering list holds raw control pointers that are no longer valid at this point, so it is
  // emptied last.
  ClearRenderingList();
}

void TNorvaleViewport::Loaded() { TControl::Loaded(); }

// Drops every reference to a component that is being removed: the scene camera, the design target
// and its camera, and render pass controllers.
void TNorvaleViewport::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TControl::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  if (AComponent == FCamera) FCamera = nullptr;
  if (AComponent == FDesignCameraX) {
    FDesignCameraX = nullptr;
    FDesignCamera = nullptr;
  }
  // Only controllers of the engine's class are taken out of FRenderPasses.
  if (dynamic_cast<TNorvaleRenderPassController*>(AComponent)) CleanupRenderPasses(AComponent);
}

// --- the viewport interfaces --------------------------------------------------------------

fmx::TContext3D* TNorvaleViewport::GetContext() {
  // The context is the current renderer's shared context, so it is null until a renderer exists.
  TRenderer* renderer = GetCurrentRenderer();
  return renderer ? renderer->SharedContext() : nullptr;
}

// At design time, without a scene camera, or while the design camera is in use, the view comes
// from the design camera.
fmx::TCamera* TNorvaleViewport::GetCurrentCamera() {
  if (!FCamera || FUsingDesignCamera || Designing()) return FDesignCamera;
  return FCamera;
}

// Only HighRes renders at the scene's scale; otherwise one pixel per unit.
Single TNorvaleViewport::GetViewportScale() {
  if (FHighRes)
    if (fmx::IScene* scene = Scene()) return scene->GetSceneScale();
  return 1;
}

// An out-of-range index gives null instead of failing.
fmx::TLight* TNorvaleViewport::GetLight(Integer AIndex) {
  if (AIndex < 0 || AIndex >= GetLightCount()) return nullptr;
  return FLights[static_cast<size_t>(AIndex)];
}

// Appends without taking the lock or checking for duplicates; RemoveLight removes only the first
// matching entry.
void TNorvaleViewport::AddLight(fmx::TLight* ALight) { FLights.push_back(ALight); }

void TNorvaleViewport::RemoveLight(fmx::TLight* ALight) {
  TViewportLock lock(FLock);
  auto it = std::find(FLights.begin(), FLights.end(), ALight);
  if (it != FLights.end()) FLights.erase(it);
}

// Also resets the filter context, so effects are sized to the current composite texture.
void TNorvaleViewport::NeedRender() {
  Invalidate();
  ResetEffectsContext();
}

// Falls back to the main renderer whenever the current one was cleared, as Resize and
// CreateRenderer do.
TRenderer* TNorvaleViewport::GetCurrentRenderer() {
  if (!FCurrentRenderer) FCurrentRenderer = FRenderer;
  return FCurrentRenderer;
}

// Switching back to the main renderer reloads its lights. A different renderer with its own
// context copies state from the main renderer's context. Either way the near, far and fog settings
// are reapplied to both contexts.
void TNorvaleViewport::SetCurrentRenderer(TRenderer* AValue) {
  if (AValue == FCurrentRenderer) return;
  FCurrentRenderer = AValue;
  if (AValue && AValue == FRenderer) {
    ApplyLightSettings(FRenderer->SharedContext());
  } else if (AValue && FRenderer && AValue->SharedContext() && AValue->SharedContext() != FRenderer->SharedContext()) {
    AValue->SharedContext()->SetStateFromContext(FRenderer->SharedContext());
  }
  ApplyRenderSettingsToContexts();
}

// With a running fixed-rate timer the timer's own rate is reported; otherwise the rate Render last
// sampled, and 0 before any renderer or context exists.
double TNorvaleViewport::FPS() const {
  TRenderer* renderer = FCurrentRenderer ? FCurrentRenderer : FRenderer;
  if (!renderer || !renderer->SharedContext()) return 0;
  if (FUseFixedFrameRate && FFixedInterval) return FFixedInterval->FPS();
  return FFPS;
}

Integer TNorvaleViewport::RenderPassCount() const { return static_cast<Integer>(FRenderPasses.size()); }

// --- renderer and settings ----------------------------------------------------------------

void TNorvaleViewport::CreateRenderer() {
  // The old renderer is freed first, and a current-renderer pointer to it is cleared so it does
  // not dangle.
  if (FRenderer) {
    if (FCurrentRenderer == FRenderer) FCurrentRenderer = nullptr;
    rtl::FreeAndNil(FRenderer);
  }
  // The id is built from the object's address, so each viewport's renderer gets its own id.
  const std::string id = rtl::Format("Viewport@%d", {static_cast<long long>(reinterpret_cast<std::uintptr_t>(this))});
  switch (FRendererType) {
    case TRendererType::ForwardRenderer:
      FRenderer = rtl::Create<TForwardRenderer>(id, this, TRendererFlags{}, nullptr);
      break;
    case TRendererType::LegacyRenderer:
      FRenderer = rtl::Create<TLegacyRenderer>(id, this, TRendererFlags{}, nullptr);
      break;
    default:
      // Any renderer type besides the two handled ones throws, and FRenderer stays null.
      throw rtl::Exception("unsupported renderer type set");
  }
  FRenderer->SetColor(fmx::TAlphaColorF::Create(FFill));
  ApplyRenderSettingsToRenderer();
  ApplyLightSettingsToRenderer();
  // Composite renderers receive the stored effect values, so settings made before the renderer
  // existed still apply.
  if (auto* composite = dynamic_cast<TCompositeRenderer*>(FRenderer)) {
    composite->SetSaturation(FSaturation);
    composite->SetEmissiveBlur(FEmissiveBlur);
    composite->SetGlobalIllumDetail(FGlobalIllumDetail);
    composite->SetShadowStrength(FShadowStrength);
    composite->SetReflectionStrength(FReflectionStrength);
    composite->SetFXAA(FXAASteps);
  }
  SetCurrentRenderer(FRenderer);
}

// Recreates the renderer at once; SetRendererType therefore always ends with a fresh renderer.
void TNorvaleViewport::SetRendererType(TRendererType AValue) {
  FRendererType = AValue;
  CreateRenderer();
  // A shown viewport's new renderer sets up its resources (the composite renderer's internal
  // passes) at the current size, as a resize does: the next frame draws with it.
  const Single scale = GetViewportScale();
  const Integer width = RoundHalfEven(static_cast<double>(Width()) * scale);
  const Integer height = RoundHalfEven(static_cast<double>(Height()) * scale);
  // Stops when the viewport has no size yet, for instance 0.4 units at scale 1 rounds to 0; the
  // next Resize sizes the renderer then.
  if (width < 1 || height < 1) return;
  FRenderer->Resize(fmx::TPoint{width, height}, scale);
  FRenderer->Apply();
}

// Only engine contexts take these settings; other contexts are left as they are.
void TNorvaleViewport::ApplyRenderSettings(fmx::TContext3D* AContext) {
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (!context) return;
  context->SetNearPlane(FNearPlane);
  context->SetFarPlane(FFarPlane);
  context->SetFog(FFog);
}

// Covers both the current renderer's context and the main renderer's, which differ while another
// renderer is current.
void TNorvaleViewport::ApplyRenderSettingsToContexts() {
  fmx::TContext3D* context = GetContext();
  ApplyRenderSettings(context);
  if (FRenderer && FRenderer->SharedContext() != context) ApplyRenderSettings(FRenderer->SharedContext());
}

void TNorvaleViewport::ApplyRenderSettingsToRenderer() {
  if (FRenderer) ApplyRenderSettings(FRenderer->SharedContext());
}

// Clears and re-adds every light, so the context always mirrors FLights in order; engine lights
// supply their extended description.
void TNorvaleViewport::ApplyLightSettings(fmx::TContext3D* AContext) {
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (!context) return;
  context->ClearLights();
  for (fmx::TLight* light : FLights) {
    if (auto* engineLight = dynamic_cast<TNorvaleLight*>(light))
      context->AddLight(engineLight->LightDescriptionEx());
    else
      context->AddLight(light->LightDescription());
  }
}

void TNorvaleViewport::ApplyLightSettingsToRenderer() {
  if (FRenderer) ApplyLightSettings(FRenderer->SharedContext());
}

// Values reach only composite renderers, but every setter stores its value first, so
// CreateRenderer can apply it to a later renderer.
void TNorvaleViewport::ForwardToRenderer(const std::function<void(TCompositeRenderer&)>& AApply) {
  if (auto* composite = dynamic_cast<TCompositeRenderer*>(FRenderer)) AApply(*composite);
}

void TNorvaleViewport::SetNearPlane(Single AValue) {
  FNearPlane = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetFarPlane(Single AValue) {
  FFarPlane = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetFog(bool AValue) {
  FFog.Enabled = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetFogMode(Byte AValue) {
  FFog.Mode = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetFogDensity(Single AValue) {
  FFog.Density = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetFogStart(Single AValue) {
  FFog.FogStart = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetFogEnd(Single AValue) {
  FFog.FogEnd = AValue;
  ApplyRenderSettingsToContexts();
}

// Converts to the float colour and goes through SetFogColorF, so FFog.Color is the only place the
// fog colour is kept.
void TNorvaleViewport::SetFogColor(fmx::TAlphaColor AValue) { SetFogColorF(fmx::TAlphaColorF::Create(AValue)); }

void TNorvaleViewport::SetFogColorF(const fmx::TAlphaColorF& AValue) {
  FFog.Color = AValue;
  ApplyRenderSettingsToContexts();
}

void TNorvaleViewport::SetSaturation(const fmx::TPoint3D& AValue) {
  FSaturation = AValue;
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetSaturation(FSaturation); });
}

// Index 0 reads X and 1 reads Y; any other index, 5 or -1 alike, reads Z.
Single TNorvaleViewport::GetSaturationValue(Integer AIndex) const {
  switch (AIndex) {
    case 0: return FSaturation.X;
    case 1: return FSaturation.Y;
    default: return FSaturation.Z;
  }
}

// Changes one component of a copy, then applies the whole point through SetSaturation.
void TNorvaleViewport::SetSaturationValue(Integer AIndex, Single AValue) {
  fmx::TPoint3D value = FSaturation;
  switch (AIndex) {
    case 0: value.X = AValue; break;
    case 1: value.Y = AValue; break;
    default: value.Z = AValue; break;
  }
  SetSaturation(value);
}

void TNorvaleViewport::SetEmissiveBlur(Integer AValue) {
  // Clamped to 0..15: 20 is stored as 15, and -3 as 0.
  FEmissiveBlur = std::clamp(AValue, 0, 15);
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetEmissiveBlur(FEmissiveBlur); });
}

// Stored unclamped; CountRenderPasses treats any value above 0 as on.
void TNorvaleViewport::SetGlobalIllumDetail(Integer AValue) {
  FGlobalIllumDetail = AValue;
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetGlobalIllumDetail(FGlobalIllumDetail); });
}

void TNorvaleViewport::SetGlobalIllumSoftness(Single AValue) {
  // Goes through ClampSingle with bounds 0 and 5 before being stored and forwarded.
  FGlobalIllumSoftness = ClampSingle(AValue, 0, 5);
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetGlobalIllumSoftness(FGlobalIllumSoftness); });
}

void TNorvaleViewport::SetShadowStrength(Single AValue) {
  FShadowStrength = ClampSingle(AValue, 0, 10);
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetShadowStrength(FShadowStrength); });
}

void TNorvaleViewport::SetReflectionStrength(Single AValue) {
  FReflectionStrength = ClampSingle(AValue, 0, 10);
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetReflectionStrength(FReflectionStrength); });
}

void TNorvaleViewport::SetFXAA(Integer AValue) {
  // Clamped to 0..8 steps, so 12 is stored as 8.
  FXAASteps = std::clamp(AValue, 0, 8);
  ForwardToRenderer([&](TCompositeRenderer& R) { R.SetFXAA(FXAASteps); });
}

// Reports whether the first blend setting is enabled; it is false when there is no engine context
// or no smooth targets.
bool TNorvaleViewport::Smooth() {
  auto* context = dynamic_cast<TNorvaleContext*>(GetContext());
  if (!context || context->SmoothTargets().Empty()) return false;
  return context->GetBlendingByIndex(0).Enabled;
}

// The argument is ignored: every call applies a default smooth setting.
void TNorvaleViewport::SetSmooth(bool /*AValue*/) {
  if (auto* context = dynamic_cast<TNorvaleContext*>(GetContext())) context->SetSmoothMode(TSmoothSetting::Create());
}

// The colour is kept even without a renderer, and CreateRenderer applies it later.
void TNorvaleViewport::SetColor(fmx::TAlphaColor AValue) {
  FFill = AValue;
  if (FRenderer) FRenderer->SetColor(fmx::TAlphaColorF::Create(AValue));
}

// A resize rebuilds the renderer and the bitmap at the new scale.
void TNorvaleViewport::SetHighRes(bool AValue) {
  FHighRes = AValue;
  Resize();
}

void TNorvaleViewport::SetVSync(bool AValue) {
  FVSync = AValue;
  UpdateFrameRateStep();
}

// --- the frame loop -----------------------------------------------------------------------

void TNorvaleViewport::SetFixedFrameRate(Integer AValue) {
  // Recomputes the timer interval from the new rate.
  FFixedFrameRate = AValue;
  UpdateFrameRateStep();
}

// At run time with VSync on, the rate is capped at the display's refresh rate. Integer division
// gives the step: 60 fps gives 16 ms (about 62.5 fps), and a refresh of 50 under 60 gives 20 ms. A
// capped rate of 0 falls back to the fixed rate; a fixed rate of 0 gives 1000 ms.
void TNorvaleViewport::UpdateFrameRateStep() {
  Integer rate = FFixedFrameRate;
  const Integer refresh = FDiagnostics.DisplayRefreshRate;
  if (!Designing() && FVSync && refresh < rate) rate = refresh;
  FFrameRateStep = rate > 0 ? 1000 / rate : (FFixedFrameRate != 0 ? 1000 / FFixedFrameRate : 1000);
  if (FFixedInterval) FFixedInterval->SetInterval(FFrameRateStep);
}

// At design time the timer is never switched here, since the design timer drives repaints.
void TNorvaleViewport::SetUseFixedFrameRate(bool AValue) {
  FUseFixedFrameRate = AValue;
  if (!Designing() && FFixedInterval) FFixedInterval->SetActive(AValue);
}

void TNorvaleViewport::UpdateDisplayRefreshRate() { SetDisplayRefreshRate(fmx::GetDisplayRefreshRate()); }

// Skips when the viewport is going away, hidden, or another tick is still inside a frame. The
// finally steps run in reverse order: FDrawing is cleared, then EndScene, then the frame is
// counted. FrameEnd's time therefore includes ending the scene.
void TNorvaleViewport::DoOnFrameTimer(rtl::TObject* /*ASender*/) {
  if (Destroying() || !Visible() || !ParentedVisible() || FFixedRendering.load() > 0) return;
  FDiagnostics.FrameStart();
  // Pending messages run before the frame is marked in progress, so a message that starts a paint
  // is not blocked by FFixedRendering.
  if (fmx::Application) fmx::Application->ProcessMessages();
  ++FFixedRendering;
  TFinally frameEnd([this] {
    --FFixedRendering;
    FDiagnostics.FrameEnd(*this);
  });
  fmx::TCanvas* canvas = Canvas();
  // The scene is begun here because Render does nothing unless the canvas is inside a scene.
  const bool sceneBegun = canvas && canvas->BeginScene();
  TFinally sceneEnd([&] {
    if (sceneBegun) canvas->EndScene();
  });
  // A Paint already rendering leaves only the scene and frame bookkeeping for this tick.
  if (FDrawing) return;
  {
    FDrawing = true;
    TFinally drawn([this] { FDrawing = false; });
    Render();
  }
  if (!canvas) return;
  // The new bitmap reaches the window at its next paint, which this region asks for.
  const fmx::TRectF rect = dynamic_cast<fmx::TCommonCustomForm*>(Parent()) ? UpdateRect() : AbsoluteRect();
  if (fmx::IScene* scene = Scene()) scene->AddUpdateRect(rect);
  PaintTo(canvas, rect);
}

// Draws one frame into the renderer and copies it to FBitmap. It needs an engine context in a
// valid state and a canvas inside BeginScene; it holds FLock throughout.
void TNorvaleViewport::Render() {
  if (!GetContext()) {
    rtl::Log.d("rendering aborted - context not assigned");
    return;
  }
  if (FLockRendering) return;
  TViewportLock lock(FLock);
  fmx::TCanvas* canvas = Canvas();
  if (!canvas || canvas->BeginSceneCount() <= 0) return;
  // Pending 2D drawing is flushed before the 3D context takes over.
  canvas->Flush();
  auto* context = dynamic_cast<TNorvaleContext*>(GetContext());
  if (!context || !context->Valid()) return;
  // Bound passes are set up lazily, the first time the context has none.
  if (!context->RenderPasses() || context->RenderPasses()->Count() == 0) UpdateRenderPasses();
  const TBlendSetting blending = context->GlobalBlending();
  // Whatever passes change in the global blending is put back when Render leaves, also on failure.
  TFinally restore([&] { context->SetGlobalBlending(blending); });
  const double start = FTimerService->GetTick();
  ApplyLightSettings(context);
  context->ResetRenderPasses();
  TNorvaleContext::ResetDrawCallDiagnostics();
  // Passes receive callbacks that re-enter this viewport's main pass and render list.
  const TRenderContext renderContext = TRenderContext::Create(
      context, this, [this](PRenderContext R) { RenderMainPass(R); }, [this](PRenderContext R) { RenderRenderList(R); });
  // The list is rebuilt from the child tree every frame, so controls added since the last frame
  // are drawn.
  BuildRenderingList();
  fmx::TCamera* camera = GetCurrentCamera();
  // Without a camera the view uses the identity matrix and a 45 degree angle of view.
  const fmx::TMatrix3D cameraMatrix = camera ? camera->CameraMatrix() : fmx::TMatrix3D::Identity();
  context->SetOriginalCameraMatrix(cameraMatrix);
  context->PreProcessing(&renderContext);
  // The main renderer is made current, so a renderer attached for the previous frame is left
  // behind.
  SetCurrentRenderer(FRenderer);
  FRenderer->BeginMainRenderPass(cameraMatrix, camera ? camera->AngleOfView() : 45.0f);
  {
    // EndMainRenderPass runs even when rendering throws, so the renderer is never left inside a
    // pass.
    TFinally endPass([this] { FRenderer->EndMainRenderPass(); });
    RenderMainPass(&renderContext);
  }
  context->PostProcessing(&renderContext);
  FRenderTime += FTimerService->GetTick() - start;
  ++FRenderCycles;
  // FFPS reduces to cycles divided by the time accumulated in GetTick units: for example 4 cycles
  // in 0.06 give about 66.7. The sample is taken only once 0.05 has accumulated.
  if (FRenderTime >= 0.05) {
    FFPS = 1000.0 / (FRenderTime / FRenderCycles * 1000.0);
    FDiagnostics.PaintingSample(FRenderTime, FRenderCycles, FFPS);
    FRenderCycles = 0;
    FRenderTime = 0;
  }
  // The copy comes last, so FBitmap always holds a complete frame.
  CopyToBitmap();
}

// Each mode draws only when the renderer agrees to begin it; the matching End is guaranteed by the
// finally step.
void TNorvaleViewport::RenderMainPass(PRenderContext ARenderContext) {
  TRenderer* renderer = GetCurrentRenderer();
  if (!renderer) return;
  if (renderer->BeginOpaqueRendering()) {
    TFinally end([renderer] { renderer->EndOpaqueRendering(); });
    RenderRenderListByMode(true);
  }
  if (renderer->BeginTranslucentRendering()) {
    TFinally end([renderer] { renderer->EndTranslucentRendering(); });
    RenderRenderListByMode(false);
  }
  if (auto* composite = dynamic_cast<TCompositeRenderer*>(renderer)) composite->Composite(ARenderContext);
}

// Depth-first, parents before children, over a copy of the children. Only visible controls are
// descended into, and nothing is walked while the viewport is updating.
void TNorvaleViewport::WalkRenderingList(fmx::TFmxObject* ANode) {
  if (ANode->ChildrenCount() == 0 || IsUpdating()) return;
  for (fmx::TFmxObject* child : std::vector<fmx::TFmxObject*>(ANode->ChildrenList())) {
    auto* control = dynamic_cast<fmx::TControl3D*>(child);
    if (!control) continue;
    ListForRendering(control);
    // Each control's own rendering list is emptied as it is listed.
    control->RenderingList().clear();
    if (control->Visible()) WalkRenderingList(control);
  }
}

// Sky boxes go to the front so they are drawn before everything else; the alive flag keeps the
// same index as its control.
void TNorvaleViewport::ListForRendering(fmx::TControl3D* AControl) {
  if (IsSkyBox(AControl)) {
    FRenderingList.insert(FRenderingList.begin(), AControl);
    FRenderingAlive.insert(FRenderingAlive.begin(), AControl->AliveFlag());
  } else {
    FRenderingList.push_back(AControl);
    FRenderingAlive.push_back(AControl->AliveFlag());
  }
}

void TNorvaleViewport::ClearRenderingList() {
  FRenderingList.clear();
  FRenderingAlive.clear();
}

// Compacts both vectors in place and keeps the order. For example alive flags true, false, true
// shrink the lists to the first and third controls.
void TNorvaleViewport::DropFreedFromRenderingList() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < FRenderingList.size(); ++i) {
    if (!*FRenderingAlive[i]) continue;
    if (kept != i) {
      FRenderingList[kept] = FRenderingList[i];
      FRenderingAlive[kept] = std::move(FRenderingAlive[i]);
    }
    ++kept;
  }
  FRenderingList.resize(kept);
  FRenderingAlive.resize(kept);
}

void TNorvaleViewport::BuildRenderingList() {
  TViewportLock lock(FLock);
  ClearRenderingList();
  WalkRenderingList(this);
}

// Lists only direct children, unlike BuildRenderingList; the next Render rebuilds the full tree.
void TNorvaleViewport::RebuildRenderingList() {
  TViewportLock lock(FLock);
  if (ChildrenCount() == 0 || IsUpdating()) return;
  ClearRenderingList();
  for (fmx::TFmxObject* child : ChildrenList())
    if (auto* control = dynamic_cast<fmx::TControl3D*>(child)) ListForRendering(control);
}

void TNorvaleViewport::RenderRenderList(PRenderContext /*ARenderContext*/) { RenderListPass(false, false); }

void TNorvaleViewport::RenderRenderListByMode(bool AOpaque) { RenderListPass(true, AOpaque); }

// Recomputes the frustum from the camera matrix Render stored on an engine context, or else from
// the current camera. It then draws the listed controls that pass the mode, pass-ignore and
// Renderable tests.
void TNorvaleViewport::RenderListPass(bool AByMode, bool AOpaque) {
  TViewportLock lock(FLock);
  if (FRenderingList.empty()) return;
  fmx::TContext3D* context = GetContext();
  auto* engine = dynamic_cast<TNorvaleContext*>(context);
  IRenderPassController* noted = nullptr;
  TNorvaleRenderPassController* notedPass = nullptr;
  if (context) {
    fmx::TMatrix3D cameraMatrix;
    if (engine) {
      cameraMatrix = engine->OriginalCameraMatrix();
    } else {
      fmx::TCamera* camera = GetCurrentCamera();
      cameraMatrix = camera ? camera->CameraMatrix() : fmx::TMatrix3D::Identity();
    }
    fmx::TPoint3D eye, direction, up, right;
    CameraVectorsFromMatrix(cameraMatrix, eye, direction, up, right);
    FFrustum = TNorvaleFrustum::Create(context->CurrentProjectionMatrix(), cameraMatrix, eye);
    FUpdateFrustum = false;
    if (engine) {
      engine->SetFrustum(FFrustum);
      if (TRenderPass* pass = engine->GetCurrentRenderPass()) {
        notedPass = dynamic_cast<TNorvaleRenderPassController*>(pass->Controller());
        noted = notedPass;
      }
    }
  }
  // The context receives FSceneBounds, the bounds kept on the viewport, not the ones this pass
  // collects.
  if (engine) engine->SetSceneBoundary(FSceneBounds);
  FDiagnostics.RenderedObjects = 0;
  fmx::TBoundingBox bounds;
  // A handler run by a draw may free controls of the list, or change the list: the pass
  // walks a copy and skips the controls freed since it began.
  const std::vector<fmx::TControl3D*> controls = FRenderingList;
  const std::vector<std::shared_ptr<const bool>> alive = FRenderingAlive;
  // Freed controls are dropped from the real list when the pass ends, also on failure.
  TFinally dropFreed([this] { DropFreedFromRenderingList(); });
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (!*alive[i]) continue;
    fmx::TControl3D* control = controls[i];
    // In by-mode passes, a control is drawn only in the pass matching its Opaque flag.
    if (AByMode && control->Opaque() != AOpaque) continue;
    // A control that the current render pass's controller ignores is skipped in that pass.
    if (noted && notedPass->IsControlIgnored(control)) continue;
    if (!TNorvaleRenderingHelper::Renderable(control, FFrustum, true, FFrustumCulling, bounds, ComponentState()))
      continue;
    control->RenderInternal();
    ++FDiagnostics.RenderedObjects;
  }
}

// An attached renderer's context supplies this frame's image; detaching it means the next frame
// copies from the renderer itself again.
void TNorvaleViewport::CopyToBitmap() {
  TRenderer* renderer = GetCurrentRenderer();
  if (!renderer) return;
  fmx::TContext3D* context;
  if (TRenderer* attached = renderer->AttachedRenderer()) {
    context = attached->SharedContext();
    renderer->SetAttachedRenderer(nullptr);  // it stands in for one frame only
  } else {
    context = renderer->SharedContext();
  }
  // Copies the whole bitmap area; nothing is copied before Resize has created FBitmap.
  if (context && FBitmap) context->CopyToBitmap(FBitmap, fmx::TRect::Create(0, 0, FBitmap->Width(), FBitmap->Height()));
}

// Paints only when visible, not already drawing, and an engine context with a main renderer
// exists.
void TNorvaleViewport::Paint() {
  if (!Visible() || !ParentedVisible() || FDrawing) return;
  if (!dynamic_cast<TNorvaleContext*>(GetContext())) return;
  if (!FRenderer || !FRenderer->SharedContext()) return;
  FDiagnostics.PaintStart();
  // At run time under fixed rate, Paint starts the timer and then only shows the last bitmap; the
  // timer does the rendering.
  if (FUseFixedFrameRate && !Designing()) {
    if (FFixedInterval && !FFixedInterval->Active()) FFixedInterval->SetActive(true);
    // A frame handler in progress paints by itself.
    if (FFixedRendering.load() > 0) return;
    if (FFixedInterval && FFixedInterval->Active()) {
      DrawBitmapAndOverlays();
      return;
    }
  }
  // At design time a dashed border is drawn, and rendering follows.
  if (Designing()) {
    if (fmx::TCanvas* canvas = Canvas()) {
      canvas->Stroke()->SetKind(fmx::TBrushKind::Solid);
      canvas->Stroke()->SetColor(fmx::TAlphaColor(0xA0909090));
      canvas->Stroke()->SetDash(fmx::TStrokeDash::Dash);
      fmx::TRectF r = LocalRect();
      r = fmx::TRectF::Create(r.Left + 0.5f, r.Top + 0.5f, r.Right - 0.5f, r.Bottom - 0.5f);
      canvas->DrawRect(r, AbsoluteOpacity());
    }
  } else if (FManualRendering && !FDoManualRender) {
    return;
  }
  if (FDrawing || FLockRendering) return;
  {
    FDrawing = true;
    TFinally drawn([this] { FDrawing = false; });
    Render();
  }
  // Runs after Render, so the overlays sit on top of the fresh frame.
  DrawBitmapAndOverlays();
}

// Stretches the whole bitmap over the local rect; an empty or missing bitmap leaves only the
// overlays.
void TNorvaleViewport::DrawBitmapAndOverlays() {
  fmx::TCanvas* canvas = Canvas();
  if (!canvas) return;
  if (FBitmap && !FBitmap->IsEmpty())
    canvas->DrawBitmap(FBitmap, fmx::TRectF::Create(0, 0, static_cast<Single>(FBitmap->Width()),
                                                    static_cast<Single>(FBitmap->Height())),
                       LocalRect(), AbsoluteOpacity(), true);
  // The edit frame and camera read-out are drawn only while edit mode is on.
  if (FEditMode) DrawEditOverlay(canvas);
  DrawDiagnosticsOverlay(canvas);
}

// Draws a 3-pixel yellow frame inset by half its width so it stays inside, then the design
// camera's absolute position and its target's rotation.
void TNorvaleViewport::DrawEditOverlay(fmx::TCanvas* ACanvas) {
  ACanvas->Stroke()->SetKind(fmx::TBrushKind::Solid);
  ACanvas->Stroke()->SetColor(fmx::TAlphaColor(0xFFFFFF00));
  ACanvas->Stroke()->SetThickness(3);
  ACanvas->Stroke()->SetDash(fmx::TStrokeDash::Solid);
  const fmx::TRectF r = LocalRect();
  ACanvas->DrawRect(fmx::TRectF::Create(r.Left + 1.5f, r.Top + 1.5f, r.Right - 1.5f, r.Bottom - 1.5f),
                    AbsoluteOpacity());
  ACanvas->Stroke()->SetColor(fmx::TAlphaColor(0xFFFFFF00));
  fmx::TPoint3D position, rotation;
  if (FDesignCamera) position = FDesignCamera->AbsolutePosition();
  if (FDesignCameraX) rotation = FDesignCameraX->RotationAngle()->Point();
  const std::string text = rtl::Format("Pos=(%n, %n, %n), Rotation=(%n, %n, %n)",
                                       {position.X, position.Y, position.Z, rotation.X, rotation.Y, rotation.Z});
  ACanvas->FillText(fmx::TRectF::Create(0, 0, Width(), Height()), text, true, 0.5f, {}, fmx::TTextAlign::Leading,
                    fmx::TTextAlign::Center);
}

// Counts a draw cycle only when diagnostics are on, so paints count only while the overlay is
// shown.
void TNorvaleViewport::DrawDiagnosticsOverlay(fmx::TCanvas* ACanvas) {
  if (!FDiagnostics.Enabled) return;
  FDiagnostics.PaintEnd();
  ACanvas->Stroke()->SetColor(fmx::TAlphaColor(0xFFFFFF00));
  ACanvas->FillText(fmx::TRectF::Create(16, 16, 240, 432), FDiagnostics.OverlayText(), true, 1.0f, {},
                    fmx::TTextAlign::Leading, fmx::TTextAlign::Leading);
}

// The renderer and bitmap get the size in pixels: width times scale, rounded half to even. For
// example 100.5 at scale 1 gives 100. A size below 1 is logged and leaves everything as it was.
void TNorvaleViewport::Resize() {
  TControl::Resize();
  const Single scale = GetViewportScale();
  const Integer width = RoundHalfEven(static_cast<double>(Width()) * scale);
  const Integer height = RoundHalfEven(static_cast<double>(Height()) * scale);
  if (width < 1 || height < 1) {
    rtl::Log.d(rtl::Format("ERROR: Illegal viewport resize(%d, %d)", {width, height}));
    return;
  }
  // The current renderer is re-picked from FRenderer, since a renderer attached earlier may no
  // longer fit the new size.
  FCurrentRenderer = nullptr;
  if (!FRenderer) CreateRenderer();
  FRenderer->Resize(fmx::TPoint{width, height}, scale);
  ApplyLightSettings(FRenderer->SharedContext());
  ApplyRenderSettings(FRenderer->SharedContext());
  FRenderer->Apply();
  // The old target is freed and a new one is created at the new pixel size as a render target, in
  // the byte format set below.
  rtl::FreeAndNil(FBitmap);
  TNorvaleTextureBitmap* bitmap = TNorvaleTextureBitmap::Create();
  FBitmap = bitmap;
  bitmap->BeginSetup();
  {
    // EndSetup runs even if a setter throws, so the bitmap never stays in setup.
    TFinally setup([bitmap] { bitmap->EndSetup(); });
    bitmap->SetStyle({fmx::TTextureStyle::RenderTarget});
    bitmap->SetComponents(TPixelFormatEx::RGBA8);
    bitmap->SetFormat(TPixelFormatEx::BGRA);
    bitmap->SetDataType(TNorvaleTextureDataType::dtUnsignedByte);
    bitmap->SetSize(width, height);
  }
  // Bound passes resize after the renderer, so they see its new size.
  UpdateRenderPassesOnResize();
  ResetEffectsContext();
  Invalidate();
}

// Filters are sized to the current renderer's composite texture, or to 0 by 0 when there is none.
void TNorvaleViewport::ResetEffectsContext() {
  // The framework's filters draw at the size of the composed frame; the controls of this
  // framework carry no effect bitmap to free.
  TRenderer* renderer = GetCurrentRenderer();
  const fmx::TPoint size =
      renderer && renderer->CompositeTexture()
          ? fmx::TPoint{renderer->CompositeTexture()->Width(), renderer->CompositeTexture()->Height()}
          : fmx::TPoint{0, 0};
  fmx::TFilterManager::ResetContextList();
  fmx::TFilterManager::ResizeContext(size.X, size.Y);
}

// Every invalidation is a full repaint of the control.
void TNorvaleViewport::Invalidate() { Repaint(); }

// Lock and Unlock expose FLock, so callers can hold the viewport across several calls, as
// MakeScreenshot does.
void TNorvaleViewport::Lock() { FLock.Enter(); }

void TNorvaleViewport::Unlock() { FLock.Leave(); }

// A scale change and a forced effects update both take the full Resize path.
void TNorvaleViewport::ReapplySize() { Resize(); }

void TNorvaleViewport::ForceUpdateEffects() { Resize(); }

// Under a fixed frame rate the whole absolute rect is marked, since each tick replaces the full
// image.
fmx::TRectF TNorvaleViewport::UpdateRect() const {
  if (FUseFixedFrameRate) return AbsoluteRect();
  return TControl::UpdateRect();
}

// The viewport takes no hits in edit mode, nor at design time while the left Alt key is held (a
// negative key state means pressed).
bool TNorvaleViewport::HitTestCheck() const {
  if (FEditMode) return false;
  if (ComponentState().Contains(rtl::csDesigning) && fmx::GetKeyState(fmx::vkLMenu) < 0) return false;
  return true;
}

// --- children and render passes -----------------------------------------------------------

void TNorvaleViewport::DoAddObject(fmx::TFmxObject* AObject) {
  // Each 3D child is told its viewport, and the direct-child list is rebuilt. At design time a
  // camera other than the design objects becomes the scene camera.
  TControl::DoAddObject(AObject);
  if (auto* control = dynamic_cast<fmx::TControl3D*>(AObject)) {
    control->SetNewViewport(this);
    RebuildRenderingList();
  }
  if (Designing())
    if (auto* camera = dynamic_cast<fmx::TCamera*>(AObject); camera && camera->Tag() != DesignTag) SetCamera(camera);
}

// The list is walked from the end so erasing does not skip entries, and every entry for the
// control goes from both vectors.
void TNorvaleViewport::DoRemoveObject(fmx::TFmxObject* AObject) {
  TControl::DoRemoveObject(AObject);
  if (auto* control = dynamic_cast<fmx::TControl3D*>(AObject)) {
    control->SetNewViewport(nullptr);
    {
      TViewportLock lock(FLock);
      for (std::size_t i = FRenderingList.size(); i-- > 0;)
        if (FRenderingList[i] == control) {
          FRenderingList.erase(FRenderingList.begin() + static_cast<std::ptrdiff_t>(i));
          FRenderingAlive.erase(FRenderingAlive.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    RebuildRenderingList();
    Invalidate();
  }
}

// A controller is added only once; all passes are updated after the lock scope closes.
void TNorvaleViewport::AddRenderPass(rtl::TComponent* AController) {
  {
    TViewportLock lock(FLock);
    if (std::find(FRenderPasses.begin(), FRenderPasses.end(), AController) == FRenderPasses.end())
      FRenderPasses.push_back(AController);
  }
  UpdateRenderPasses();
}

// Erases every entry equal to the controller.
void TNorvaleViewport::RemoveRenderPass(rtl::TComponent* AController) {
  TViewportLock lock(FLock);
  std::erase(FRenderPasses, AController);
}

// Only entries of the engine's controller class are stepped; other components in the list are
// passed over.
template <class F>
void TNorvaleViewport::ForEachRenderPass(F AStep) {
  TViewportLock lock(FLock);
  // A pass may bind or unbind itself while it updates: walk a copy.
  const std::vector<rtl::TComponent*> passes = FRenderPasses;
  for (rtl::TComponent* entry : passes)
    if (auto* pass = dynamic_cast<TNorvaleRenderPassController*>(entry)) AStep(*pass);
}

void TNorvaleViewport::UpdateRenderPasses() {
  ForEachRenderPass([](TNorvaleRenderPassController& P) { P.UpdateRenderPass(); });
}

void TNorvaleViewport::UpdateRenderPassesOnResize() {
  ForEachRenderPass([](TNorvaleRenderPassController& P) { P.UpdateOnResize(); });
}

// Called from Notification when a controller is removed.
void TNorvaleViewport::CleanupRenderPasses(rtl::TComponent* AController) {
  TViewportLock lock(FLock);
  if (!FRenderPasses.empty()) RemoveRenderPass(AController);
}

// --- design camera, edit mode, manual rendering -------------------------------------------

void TNorvaleViewport::SetCamera(fmx::TCamera* AValue) {
  // The design camera is never stored as the scene camera, and free notification moves with the
  // pointer so FCamera is cleared if the camera is freed.
  if (AValue == FCamera) return;
  if (FCamera) FCamera->RemoveFreeNotification(this);
  FCamera = (AValue == FDesignCamera) ? nullptr : AValue;
  if (FCamera) FCamera->FreeNotification(this);
  FUpdateFrustum = true;
  // A re-render is needed only at run time when the scene camera is in use, since otherwise the
  // design camera is shown.
  if (GetContext() && !Designing() && !FUsingDesignCamera) NeedRender();
}

void TNorvaleViewport::AttachDesignCamera(bool AUsed) {
  // Detaching hands the design target no viewport, so it leaves the view while unused.
  FDesignCameraX->SetViewport(AUsed ? this : nullptr);
  // The target is picked only while the design camera is in use: it would otherwise stand
  // in front of the scene's objects at the origin.
  FDesignCameraX->SetHitTest(AUsed);
  if (FDesignCamera) FDesignCamera->SetHitTest(AUsed);
}

// Enables and attaches the design target along with the flag, then re-renders when a context
// exists.
void TNorvaleViewport::SetUsingDesignCamera(bool AValue) {
  if (AValue == FUsingDesignCamera) return;
  FUsingDesignCamera = AValue;
  if (FDesignCameraX) {
    AttachDesignCamera(AValue);
    FDesignCameraX->SetEnabled(AValue);
  }
  if (GetContext()) NeedRender();
}

// Mirrors DesignPosition onto the target; until AfterConstruction has created it, there is nothing
// to update.
void TNorvaleViewport::DesignPositionChanged(rtl::TObject*) {
  if (FDesignCameraX) FDesignCameraX->Position()->SetPoint(FDesignPosition->Point());
}

void TNorvaleViewport::DesignRotationChanged(rtl::TObject*) {
  if (!FDesignCameraX) return;
  // The whole-point change resets the angle before applying it; the single-axis handlers below set
  // one component without a reset.
  FDesignCameraX->ResetRotationAngle();
  FDesignCameraX->RotationAngle()->SetPoint(FDesignRotationAngle->Point());
}

void TNorvaleViewport::DesignRotationAxisChanged(int AAxis) {
  if (!FDesignCameraX) return;
  fmx::TPosition3D* angle = FDesignCameraX->RotationAngle();
  const fmx::TPoint3D& value = FDesignRotationAngle->Point();
  if (AAxis == 0) angle->SetX(value.X);
  if (AAxis == 1) angle->SetY(value.Y);
  if (AAxis == 2) angle->SetZ(value.Z);
}

// Entering edit mode saves the camera choice and culling, then forces the design camera on and
// culling off; leaving restores them. Both design objects are unlocked only while editing.
void TNorvaleViewport::SetEditMode(bool AValue) {
  if (AValue == FEditMode) return;
  if (!AValue) {
    SetUsingDesignCamera(FStoredUsingDesignCamera);
    FFrustumCulling = FStoredFrustumCulling;
  } else {
    FStoredUsingDesignCamera = FUsingDesignCamera;
    FStoredFrustumCulling = FFrustumCulling;
    SetUsingDesignCamera(true);
    FFrustumCulling = false;
  }
  FEditMode = AValue;
  if (FDesignCameraX) FDesignCameraX->SetLocked(!AValue);
  if (FDesignCamera) FDesignCamera->SetLocked(!AValue);
  if (FDesignCameraX) {
    AttachDesignCamera(FUsingDesignCamera);
    FDesignCameraX->SetEnabled(true);
  }
  Invalidate();
}

void TNorvaleViewport::ToggleEditMode() {
  SetEditMode(!FEditMode);
  Invalidate();
}

// Only in edit mode. The changes run inside an update, and the finally step ends it without
// EndUpdate's invalidate, then invalidates once.
void TNorvaleViewport::ResetDesignCamera() {
  if (!FEditMode || !FDesignCameraX || !FDesignCamera) return;
  BeginUpdate();
  TFinally done([this] {
    EndUpdateWithoutInvalidate();
    Invalidate();
  });
  FDesignCameraX->SetAbsolutePosition(fmx::TPoint3D::Create(0, 0, 0));
  FDesignCameraX->ResetRotationAngle();
  FDesignCameraX->RotationAngle()->SetPoint(fmx::TPoint3D::Create(0, 0, 0));
  FDesignCamera->ResetRotationAngle();
  FDesignCamera->RotationAngle()->SetPoint(fmx::TPoint3D::Create(0, 0, 0));
  FDesignCamera->Position()->SetPoint(fmx::TPoint3D::Create(0, -5, -20));
}

void TNorvaleViewport::BeginUpdate() { TControl::BeginUpdate(); }

// Invalidates, then lets an engine camera that is flagged for an update catch up after batched
// changes.
void TNorvaleViewport::EndUpdate() {
  TControl::EndUpdate();
  Invalidate();
  if (auto* camera = dynamic_cast<TNorvaleCamera*>(GetCurrentCamera()); camera && camera->UpdateNeeded())
    camera->Update();
}

void TNorvaleViewport::EndUpdateWithoutInvalidate() { TControl::EndUpdate(); }

// The flag lets Paint render under ManualRendering, and the scene is begun so Render's BeginScene
// check passes. The flag is cleared however the call ends.
void TNorvaleViewport::RenderManual() {
  FDoManualRender = true;
  TFinally done([this] { FDoManualRender = false; });
  Invalidate();
  fmx::TCanvas* canvas = Canvas();
  if (!canvas) return;
  const bool begun = canvas->BeginScene();
  TFinally sceneEnd([&] {
    if (begun) canvas->EndScene();
  });
  PaintInternal(canvas, AbsoluteMatrix());
}

// --- Screen mapping ---------------------------------------------------------------------------

namespace {

// Unlike GetCurrentCamera, this ignores design time and may return a null scene camera.
fmx::TCamera* PickingCamera(TNorvaleViewport& AViewport) {
  return AViewport.UsingDesignCamera() ? AViewport.GetDesignCamera() : AViewport.Camera();
}

}  // namespace

// Returns the zero point when there is no camera or engine context.
fmx::TPoint3D TNorvaleViewport::ScreenToWorld(const fmx::TPointF& APoint2D) {
  fmx::TCamera* camera = PickingCamera(*this);
  auto* context = dynamic_cast<TNorvaleContext*>(GetContext());
  if (!camera || !context) return {};
  return context->ScreenToWorld(APoint2D, camera->Projection());
}

// The viewport itself must be hit first; otherwise the point is outside and nothing is returned.
// Screen-projected children are searched before camera-projected ones, from last child to first,
// and the viewport is the fallback. At design time a hit mesh is replaced by its model.
fmx::TFmxObject* TNorvaleViewport::ObjectAtPoint3D(const fmx::TPointF& P) {
  fmx::TControl* own = fmx::TControl::ObjectAtPoint(P);
  if (!own) return nullptr;
  const bool designing = Designing();
  auto search = [&](fmx::TProjection AProjection) {
    // The global pick distance is reset for each projection's search, so a hit from the first
    // search cannot shadow the second.
    fmx::GlobalDistance = fmx::PickNoDistance;
    fmx::GlobalProjection = AProjection;
    fmx::TFmxObject* found = nullptr;
    const auto& children = ChildrenList();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (auto* c = dynamic_cast<fmx::TControl3D*>(*it); c && (c->Visible() || designing))
        // A child answers only when nearer than the best so far, so the last answer wins.
        if (fmx::TControl3D* hit = c->ObjectAtPoint(P)) found = hit;
    return found;
  };
  fmx::TFmxObject* result = search(fmx::TProjection::Screen);
  if (!result) result = search(fmx::TProjection::Camera);
  if (!result) result = own;
  if (designing)
    if (auto* mesh = dynamic_cast<TNorvaleMesh*>(result))
      if (TNorvaleControl* model = mesh->Model()) result = model;
  return result;
}

// --- input: the 3D objects first, then the viewport's own events (each only while the
// viewport lives: any handler may free it).

void TNorvaleViewport::MouseDown(fmx::TMouseButton AButton, fmx::TShiftState AShift, Single AX, Single AY) {
  // The alive flag is taken before the 3D handlers run, so the base handler is skipped if they
  // freed the viewport.
  const std::shared_ptr<bool> alive = FInput3D->Alive();
  FInput3D->MouseDown(AButton, AShift, AX, AY);
  if (*alive) TControl::MouseDown(AButton, AShift, AX, AY);
}

void TNorvaleViewport::MouseMove(fmx::TShiftState AShift, Single AX, Single AY) {
  const std::shared_ptr<bool> alive = FInput3D->Alive();
  FInput3D->MouseMove(AShift, AX, AY);
  if (*alive) TControl::MouseMove(AShift, AX, AY);
}

void TNorvaleViewport::MouseUp(fmx::TMouseButton AButton, fmx::TShiftState AShift, Single AX, Single AY) {
  const std::shared_ptr<bool> alive = FInput3D->Alive();
  FInput3D->MouseUp(AButton, AShift, AX, AY);
  if (*alive) TControl::MouseUp(AButton, AShift, AX, AY);
}

void TNorvaleViewport::MouseWheel(fmx::TShiftState AShift, Integer AWheelDelta, bool& AHandled) {
  const std::shared_ptr<bool> alive = FInput3D->Alive();
  FInput3D->MouseWheel(AShift, AWheelDelta, AHandled);
  // The base wheel handler runs only when the 3D objects left the event unhandled.
  if (*alive && !AHandled) TControl::MouseWheel(AShift, AWheelDelta, AHandled);
}

void TNorvaleViewport::DoMouseLeave() { FInput3D->MouseLeave(); }

void TNorvaleViewport::KeyDown(rtl::Word& AKey, char32_t& AKeyChar, fmx::TShiftState AShift) {
  FInput3D->KeyDown(AKey, AKeyChar, AShift);
}

void TNorvaleViewport::KeyUp(rtl::Word& AKey, char32_t& AKeyChar, fmx::TShiftState AShift) {
  FInput3D->KeyUp(AKey, AKeyChar, AShift);
}

// Returns the first listed control, sky boxes first, that is visible (or editable at design time),
// hit-testable, has a mouse handler, lies in the frustum's box and is hit by the ray. Its
// OnMouseMove fires with the ray before it is returned.
fmx::TControl3D* TNorvaleViewport::RayCastIntersect(const fmx::TPointF& P) {
  const fmx::TBoundingBox frustumBox = FFrustum.ToBoundingBox();
  const bool designing = Designing();
  // The list is the last frame's: a control freed since then is passed over.
  for (std::size_t i = 0; i < FRenderingList.size(); ++i) {
    if (!*FRenderingAlive[i]) continue;
    fmx::TControl3D* control = FRenderingList[i];
    if (!control->Visible() && !(designing && !control->Locked())) continue;
    if (!control->HitTest() || (!control->OnMouseDown && !control->OnMouseUp && !control->OnMouseMove)) continue;
    if (!TNorvaleRenderingHelper::IsUntested(control)) {
      auto* engine = dynamic_cast<TNorvaleControl*>(control);
      const fmx::TBoundingBox box = engine ? engine->GetAbsoluteBoundingBox() : control->GlobalBounds();
      if (!box.IntersectsWith(frustumBox)) continue;
    }
    // Each control is tested afresh: what an earlier query left in the shared state would
    // otherwise hide hits farther than its nearest one, or of the other projection.
    fmx::GlobalDistance = fmx::PickNoDistance;
    fmx::GlobalProjection = control->Projection();
    fmx::TVector3D rayPos, rayDir;
    fmx::TControl3D* hit = nullptr;
    fmx::TPoint3D intersection;
    if (!HitTestControl(control, P, rayPos, hit, intersection, rayDir)) continue;
    if (control->OnMouseMove) control->OnMouseMove(control, fmx::TShiftState{}, P.X, P.Y, rayPos, rayDir);
    return control;
  }
  return nullptr;
}

// Example: a point that lands at (0, 0) in normalised coordinates on an 800 by 600 context maps to
// (400, 300), and v.Y of 1 maps to y 0 at the top.
fmx::TPointF TNorvaleViewport::WorldToScreen(const fmx::TPoint3D& APoint3D) {
  fmx::TCamera* camera = PickingCamera(*this);
  auto* context = dynamic_cast<TNorvaleContext*>(GetContext());
  if (!camera || !context) return {};
  // The inverse of the context's pick: clip space through the frame's matrices, then pixels
  // with y running down.
  const fmx::TMatrix3D m = camera->Projection() == fmx::TProjection::Camera
                               ? context->CurrentCameraMatrix() * context->CurrentProjectionMatrix()
                               : context->CurrentScreenMatrix();
  fmx::TVector3D v = fmx::TVector3D::Create(APoint3D, 1) * m;
  // The perspective divide is skipped when W is 0.
  if (v.W != 0) v = v * (1.0f / v.W);
  // A context without a size counts as 1 pixel, so the result stays finite.
  const Single w = context->Width() > 0 ? static_cast<Single>(context->Width()) : 1.0f;
  const Single h = context->Height() > 0 ? static_cast<Single>(context->Height()) : 1.0f;
  return fmx::TPointF::Create((v.X + 1) * 0.5f * w, (1 - v.Y) * 0.5f * h);
}

// Scales both sides by the same factor only when one exceeds the limit. For example 4000 by 2000
// with limit 2048 gives factor 0.512 and 2048 by 1024. Smaller sizes come back as they are,
// rounded.
fmx::TPoint TNorvaleViewport::FitScreenshotSize(Single AWidth, Single AHeight, Integer AMax) {
  double w = AWidth, h = AHeight;
  const double limit = AMax;
  if (w > limit || h > limit) {
    const double factor = std::min(limit / w, limit / h);
    w *= factor;
    h *= factor;
  }
  return fmx::TPoint{static_cast<Integer>(rtl::Round(w)), static_cast<Integer>(rtl::Round(h))};
}

// Holds FLock for the whole copy. The bitmap is cleared to transparent first, so without FBitmap
// the result is an empty transparent image. The caller owns the returned bitmap.
fmx::TBitmap* TNorvaleViewport::MakeScreenshot() {
  Lock();
  TFinally unlock([this] { Unlock(); });
  fmx::IScene* scene = Scene();
  const Single scale = scene ? scene->GetSceneScale() : 1.0f;
  const fmx::TPoint size = FitScreenshotSize(Width() * scale, Height() * scale, MaxBitmapSize());
  auto result = std::make_unique<fmx::TBitmap>(size.X, size.Y);
  result->Clear(fmx::claNull);
  if (FBitmap && !result->IsEmpty()) {
    fmx::TCanvas* canvas = result->Canvas();
    if (canvas->BeginScene()) {
      TFinally sceneEnd([canvas] { canvas->EndScene(); });
      // The rect is the result size divided by the scene scale, and the same rect serves as source
      // and target: scale 2 and a 200 by 200 result give a 100 by 100 rect.
      const fmx::TRectF rect = fmx::TRectF::Create(0, 0, static_cast<Single>(result->Width()) / scale,
                                                   static_cast<Single>(result->Height()) / scale);
      canvas->DrawBitmap(FBitmap, rect, rect, 1, false);
    }
  }
  return result.release();
}

}  // namespace Norvale
