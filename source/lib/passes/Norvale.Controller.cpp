/*
 * Registers the controller classes and their published properties, implements the managed-control
 * lists that filter which 3D controls a pass draws, and implements the pass material base that
 * registers GLSL shaders and finds the texture a pass reads as input. Most of the file is
 * TNorvaleRenderPassController. It binds to a viewport, creates or replaces its renderer (forward
 * or legacy), and registers a TRenderPass under its id in the viewport context's pass table. At
 * draw time it swaps the viewport's current renderer for its own and draws a full-rectangle quad
 * or iteration targets. It also serves cached view and projection matrices. FViewport, FRenderer
 * and FId tie these steps together: changing any of them removes or re-registers the context-side
 * pass.
 */
#include "Norvale.Controller.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "Norvale.Renderer.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleController, "Norvale.Controller")
NV_PUBLISHED(TNorvaleController) {
  return {
      Prop("Enabled", &TNorvaleController::GetEnabledValue, &TNorvaleController::SetEnabledValue),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleManagedControl, "Norvale.Controller")
NV_PUBLISHED(TNorvaleManagedControl) {
  return {
      Prop("DisplayName", &TNorvaleManagedControl::DisplayName, &TNorvaleManagedControl::SetDisplayName),
      Prop("Control", &TNorvaleManagedControl::Control, &TNorvaleManagedControl::SetControl),
  };
}
// In the controller's list below, "Id" and "_Type" go through setters that re-register the pass
// with the viewport, and "OutputTexture" is read-only and not stored. Reading "ViewportWidth" or
// "ViewportHeight" also marks the controller dirty, and the width getter resizes the renderer as
// well.
NV_IMPLEMENT_CLASS(TNorvaleManagedControls, "Norvale.Controller")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassMaterial, "Norvale.Controller")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassMaterialSource, "Norvale.Controller")
NV_IMPLEMENT_CLASS(TNorvaleRenderPassController, "Norvale.Controller")
NV_PUBLISHED(TNorvaleRenderPassController) {
  using C = TNorvaleRenderPassController;
  // No property declares a default: the stream writes every one.
  return {
      Prop("Id", &C::FId, &C::SetId),
      Prop("_Type", &C::FType, &C::SetType),
      Prop("Method", &C::FMethod),
      Prop("RenderProc", &C::FRenderProc),
      Prop("Viewport", &C::ViewportObject, &C::SetViewportObject),
      Prop("OutputTexture", &C::GetOutputTexture).Stored(false),
      Prop("Iterations", &C::FIterations, &C::SetIterations),
      Prop("ViewportWidth", &C::ViewportWidth, &C::SetViewportWidth),
      Prop("ViewportHeight", &C::ViewportHeight, &C::SetViewportHeight),
      Prop("OverwriteViewportSize", &C::FOverwriteViewportSize),
      Prop("ScaleViewportSize", &C::FScaleViewportSize),
      Prop("ViewportScale", &C::FViewportScale),
      Prop("OverwriteColor", &C::FOverwriteColor, &C::SetOverwriteColor),
      Prop("BackgroundColor", &C::FBackgroundColor, &C::SetBackgroundColor),
      Prop("AllowedControls", &C::AllowedControls, &C::SetAllowedControls),
      Prop("IgnoredControls", &C::IgnoredControls, &C::SetIgnoredControls),
      Prop("OnBeginSetup", &C::OnBeginSetup),
      Prop("OnEndSetup", &C::OnEndSetup),
      Prop("OnBeginRender", &C::OnBeginRender),
      Prop("OnEndRender", &C::OnEndRender),
  };
}

namespace {

// The lambda runs once during static initialization and the bool only holds its result. It
// registers the two classes for streaming and installs the factories the composite renderer calls
// to make its voxelization and global-illumination passes.
const bool GControllerRegistered = [] {
  rtl::RegisterClasses({TNorvaleController::StaticClass(), TNorvaleRenderPassController::StaticClass()});
  // The passes a composite renderer makes for global illumination (not streamed).
  TCompositeRenderer::VoxelizePassClass = [](rtl::TComponent* AOwner,
                                             const std::string& AId) -> TNorvaleRenderPassController* {
    // The embedded variant reports InternalRenderPass() as true, so UpdateRenderPass never puts it
    // into the viewport context's pass table.
    return rtl::Create<TNorvaleRenderPassEmbeddedVoxelize>(AOwner, AId);
  };
  TCompositeRenderer::GlobalIllumPassClass = [](rtl::TComponent* AOwner,
                                                const std::string& AId) -> TNorvaleRenderPassController* {
    return rtl::Create<TNorvaleRenderPassEmbeddedGlobalIllum>(AOwner, AId);
  };
  return true;
}();

// Rounds through rtl::Round and narrows the result to Integer. It is used for viewport sizes,
// which arrive as floating-point widths and heights.
Integer RoundToInt(double AValue) { return static_cast<Integer>(rtl::Round(AValue)); }

}  // namespace

// The counter is atomic, so concurrent callers each get a distinct number. It is pre-incremented,
// so the first call returns 1 and no call returns 0.
std::uint64_t NextInstanceNumber() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// The search starts at the parent, not at AObject itself, and falls back to the owner only when
// there is no parent. It returns the first ancestor that implements INorvaleViewport, or null if
// none does or AObject is null.
INorvaleViewport* FindViewport(fmx::TFmxObject* AObject) {
  if (!AObject) return nullptr;
  fmx::TFmxObject* current = AObject->Parent();
  if (!current) current = dynamic_cast<fmx::TFmxObject*>(AObject->Owner());
  for (; current; current = current->Parent())
    if (auto* viewport = dynamic_cast<INorvaleViewport*>(current)) return viewport;
  return nullptr;
}

// --- Managed controls ----------------------------------------------------------------------

void TNorvaleManagedControl::AssignTo(rtl::TPersistent* ADest) {
  // Copies only the control pointer between managed controls. Any other destination goes to the
  // inherited assignment.
  if (auto* dest = dynamic_cast<TNorvaleManagedControl*>(ADest)) {
    dest->FControl = FControl;
    return;
  }
  inherited::AssignTo(ADest);
}

void TNorvaleManagedControl::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  // Only the removal of the held control clears it. The item itself stays in its collection with a
  // null control.
  if (AOperation == rtl::opRemove && AComponent && AComponent == FControl) FControl = nullptr;
}

// A linear search by pointer that returns -1 when nothing matches. A null ACtrl matches the first
// item whose control has been cleared.
int TNorvaleManagedControls::IndexOf(const fmx::TControl3D* ACtrl) const {
  for (int i = 0; i < Count(); ++i)
    if (Item(i)->Control() == ACtrl) return i;
  return -1;
}

TNorvaleManagedControl* TNorvaleManagedControls::GetManagedControl(const fmx::TControl3D* ACtrl) const {
  const int index = IndexOf(ACtrl);
  return index >= 0 ? Item(index) : nullptr;
}

// Does nothing when the control is absent. Only the first matching item is deleted.
void TNorvaleManagedControls::Remove(const fmx::TControl3D* ACtrl) {
  const int index = IndexOf(ACtrl);
  if (index >= 0) Delete(index);
}

// Forwards removals to every item, so each item whose control is going away drops its pointer.
// Other operations are ignored.
void TNorvaleManagedControls::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  if (AOperation != rtl::opRemove) return;
  for (int i = 0; i < Count(); ++i) Item(i)->Notification(AComponent, AOperation);
}

// --- Pass materials ------------------------------------------------------------------------

std::string TNorvaleRenderPassMaterial::InstanceNumber() const { return std::to_string(FNumber); }

// Without a source the material never counts as designing.
bool TNorvaleRenderPassMaterial::Designing() const {
  return FSource && FSource->ComponentState().Contains(rtl::csDesigning);
}

// A shader is unregistered only when the manager still returns, under that name, the same pointer
// recorded at registration.
TNorvaleRenderPassMaterial::~TNorvaleRenderPassMaterial() {
  // Only a name still held by our shader: a name shared between materials may have been
  // let go and given to another material's shader meanwhile.
  for (const auto& [name, shader] : FRegistered)
    if (fmx::TShaderManager::GetShader(name) == shader) fmx::TShaderManager::UnregisterShader(name);
}

// Records the name together with the raw shader pointer the manager returned, so the destructor
// can check whether the name still belongs to this material. The caller gets the manager's shared
// handle looked up by that name.
std::shared_ptr<fmx::TContextShader> TNorvaleRenderPassMaterial::RegisterShader(const std::string& AName,
                                                                                fmx::TContextShaderKind AKind,
                                                                                const std::string& AText,
                                                                                fmx::TContextShaderVariables AVariables) {
  const fmx::TContextShader* shader = fmx::TShaderManager::RegisterShaderFromData(
      AName, AKind, std::string(),
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, AText, std::move(AVariables))});
  FRegistered.emplace_back(AName, shader);
  return fmx::TShaderManager::GetSharedShader(AName);
}

// A context that is not a TNorvaleContext raises an invalid-cast error even before the source is
// checked. Without a source or owner pass the result is null, not the context's current texture.
fmx::TTexture* TNorvaleRenderPassMaterial::GetPreviousRenderTexture(fmx::TContext3D* AContext) {
  auto* context = rtl::As<TNorvaleContext>(AContext);
  if (!context) rtl::RaiseInvalidCast(AContext, "TNorvaleContext");
  if (!FSource || !FSource->OwnerPass()) return nullptr;
  TNorvaleRenderPassController* pass = FSource->OwnerPass();
  if (INorvaleViewport* viewport = pass->Viewport()) {
    // The pass's recorded previous renderer is preferred, and the viewport's main-pass renderer is
    // the fallback.
    TRenderer* renderer = pass->PreviousRenderer() ? pass->PreviousRenderer() : viewport->GetMainPassRenderer();
    if (renderer) {
      // The pass's own renderer attached by an earlier frame holds the pass's last output,
      // not what came before the pass.
      TRenderer* attached = renderer->AttachedRenderer();
      TRenderer* source = attached && attached != pass->Renderer() ? attached : renderer;
      // If the chosen renderer has no composite texture, control falls through to the context's
      // current texture.
      if (source->CompositeTexture()) return source->CompositeTexture()->Texture();
    }
  }
  return context->GetCurrentTexture();
}

// DoPassesChanged fires only on a real change, so setting the same pass twice notifies once.
void TNorvaleRenderPassMaterialSource::SetInputPass(TNorvaleRenderPassController* AValue) {
  if (FInputPass == AValue) return;
  FInputPass = AValue;
  DoPassesChanged();
}

// --- Controller: life cycle ----------------------------------------------------------------

TNorvaleRenderPassController::TNorvaleRenderPassController(rtl::TComponent* AOwner, std::string AId)
    : TNorvaleController(AOwner), FId(std::move(AId)) {}

// FreeRenderer deletes the renderer only when this controller owns it.
TNorvaleRenderPassController::~TNorvaleRenderPassController() {
  delete FIgnoredControls;
  delete FAllowedControls;
  FreeRenderer();
}

// The order matters. InitDefaults sets the renderer type and flags and may find a viewport, and
// CreateRenderer reads all three; without a viewport, CreateRenderer and ResetRenderer do nothing.
void TNorvaleRenderPassController::AfterConstruction() {
  inherited::AfterConstruction();
  InitDefaults();
  CreateRenderer();
  ResetRenderer();
  SetDirty();
  FTextureMatrix = fmx::TMatrix3D::Identity();
  // The bias matrix halves each axis and adds 0.5 (row-vector layout, translation in the last
  // row), mapping -1..1 to 0..1. For example, x = -1 gives 0, x = 0 gives 0.5 and x = 1 gives 1.
  FBiasMatrix = fmx::TMatrix3D::Create(0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0.5f, 0.5f, 0.5f, 1);
  CreateAllowedControls();
  CreateIgnoredControls();
}

// SetViewport(nullptr) removes the pass from the viewport and from the context's pass table. The
// pointer is cleared again afterwards.
void TNorvaleRenderPassController::BeforeDestruction() {
  inherited::BeforeDestruction();
  // Unbinding needs the whole object (virtual accessors), so it happens here rather than in
  // the destructor.
  SetEnabled(false);
  SetViewport(nullptr);
  FViewport = nullptr;
}

// Only a viewport found among the ancestors at this point supplies the initial size and scale.
// Without one the size stays as it is.
void TNorvaleRenderPassController::InitDefaults() {
  FType = TRenderPassType::Pre;
  FMethod = TRenderPassMethod::RenderListToFBO;
  FBlendings = TBlendSettings{};
  FRendererType = TRendererType::ForwardRenderer;
  FRendererFlags = {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum};
  FIterations = 1;
  TakeViewportSize(FindViewport(this));
}

void TNorvaleRenderPassController::TakeViewportSize(INorvaleViewport* AViewport) {
  if (!AViewport) return;
  if (FViewport != AViewport) {
    if (FViewport) FViewport->GetViewportObject()->RemoveFreeNotification(this);
    FViewport = AViewport;
    FViewport->GetViewportObject()->FreeNotification(this);
  }
  FViewportSize = {RoundToInt(AViewport->GetViewportWidth()), RoundToInt(AViewport->GetViewportHeight())};
  FViewportScale = AViewport->GetViewportScale();
}

// Unlike SetViewportSize, this never resizes the renderer; it only marks the controller dirty. A
// null or non-viewport component leaves FViewport unchanged.
void TNorvaleRenderPassController::SetViewportSizeAndScaleWithoutResize(rtl::TComponent* AViewport,
                                                                        const fmx::TPoint& ASize, Single AScale) {
  FViewportSize = ASize;
  FViewportScale = AScale;
  if (auto* viewport = dynamic_cast<INorvaleViewport*>(AViewport); viewport && viewport != FViewport) {
    if (FViewport) FViewport->GetViewportObject()->RemoveFreeNotification(this);
    FViewport = viewport;
    FViewport->GetViewportObject()->FreeNotification(this);
  }
  SetDirty();
}

fmx::TFmxObject* TNorvaleRenderPassController::ViewportObject() const {
  return FViewport ? FViewport->GetViewportObject() : nullptr;
}

void TNorvaleRenderPassController::SetViewportObject(fmx::TFmxObject* AValue) {
  SetViewport(dynamic_cast<INorvaleViewport*>(AValue));
}

void TNorvaleRenderPassController::SetViewport(INorvaleViewport* AValue) {
  // At this point FViewport is still the old viewport, so the pass registered under FId is removed
  // from the old viewport's context.
  if (FViewport && FViewport != AValue) FViewport->RemoveRenderPass(this);
  RemoveRenderPassIds(FId, FId);
  if (FViewport != AValue) {
    if (FViewport) FViewport->GetViewportObject()->RemoveFreeNotification(this);
    FViewport = AValue;
    if (FViewport) FViewport->GetViewportObject()->FreeNotification(this);
  }
  if (!AValue) return;
  // The viewport's size is taken only when no size or scale is set yet, so an explicit size
  // survives re-binding.
  if (FViewportSize.X == 0 || FViewportSize.Y == 0 || FViewportScale == 0) TakeViewportSize(AValue);
  if (!FRenderer) CreateRenderer();
  if (FRenderer) ResizeRenderer(FViewportSize, FViewportScale);
  ResetRenderer();
  AValue->AddRenderPass(this);
}

void TNorvaleRenderPassController::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove) {
    if (FViewport && AComponent == FViewport->GetViewportObject()) {
      // While the controller itself is being destroyed, only the pointer is dropped instead of
      // running the full detach.
      if (Destroying())
        FViewport = nullptr;
      else
        SetViewport(nullptr);
    }
    // When the input pass is freed, the shader's link to it is cleared so it does not dangle.
    if (FShader && FShader->InputPass() && AComponent == FShader->InputPass()) SetInputPass(nullptr);
    if (FIgnoredControls) FIgnoredControls->Notification(AComponent, AOperation);
    if (FAllowedControls) FAllowedControls->Notification(AComponent, AOperation);
  }
}

void TNorvaleRenderPassController::SetName(const std::string& AValue) {
  inherited::SetName(AValue);
  // At design time, renaming the component also renames the pass id, which re-registers it.
  if (Designing()) SetId(AValue);
}

void TNorvaleRenderPassController::FreeShader() {
  if (FShader) FShader->Free();
  FShader = nullptr;
}

// --- Renderer management -------------------------------------------------------------------

void TNorvaleRenderPassController::FreeRenderer() {
  // The field is cleared before the delete. When FOwnsRenderer is false the renderer is only let
  // go, never deleted.
  TRenderer* renderer = FRenderer;
  FRenderer = nullptr;
  if (renderer && FOwnsRenderer) delete renderer;
}

// Does nothing without a viewport. The old renderer is freed first, so on an unsupported type
// FRenderer stays null when the exception leaves.
void TNorvaleRenderPassController::CreateRenderer() {
  if (!FViewport) return;
  FreeRenderer();
  FOwnsRenderer = true;
  // The renderer calls this event to obtain its composite texture. It forwards to the virtual
  // DoOnCreateCompositeTexture, where a subclass can supply its own; the base does nothing.
  auto event = [this](rtl::TObject* ASender, const fmx::TPoint& ASize, Single AScale, TNorvaleTextureBitmap*& ATexture) {
    DoOnCreateCompositeTexture(ASender, ASize, AScale, ATexture);
  };
  switch (FRendererType) {
    case TRendererType::ForwardRenderer:
      FRenderer = new TForwardRenderer(FId, this, FRendererFlags, event);
      break;
    case TRendererType::LegacyRenderer:
      FRenderer = new TLegacyRenderer(FId, this, FRendererFlags, event);
      break;
    default:
      throw rtl::Exception("renderer type not supported in render-pass " + FId);
  }
}

// These three assume a renderer exists, and their callers check FRenderer first.
void TNorvaleRenderPassController::ApplyRenderer() { FRenderer->Apply(); }

void TNorvaleRenderPassController::ResizeRenderer(const fmx::TPoint& ASize, Single AScale) {
  FRenderer->Resize(ASize, AScale);
}

void TNorvaleRenderPassController::SetRendererColor(const fmx::TAlphaColorF& AColor) { FRenderer->SetColor(AColor); }

void TNorvaleRenderPassController::DoOnCreateCompositeTexture(rtl::TObject*, const fmx::TPoint&, Single,
                                                              TNorvaleTextureBitmap*&) {}

// The width and height are ignored here. An owned renderer is replaced outright, while a renderer
// that is not owned is kept and only applied again.
void TNorvaleRenderPassController::RecreateRenderer(fmx::TContext3D*, Integer, Integer) {
  if (!FRenderer) {
    CreateRenderer();
  } else if (FOwnsRenderer) {
    FreeRenderer();
    CreateRenderer();
  }
  if (FRenderer) ApplyRenderer();
}

// Does nothing without a viewport. Reset acts on the current renderer, which RecreateRenderer then
// replaces when it is owned. The size handed over is the viewport size times its scale; for
// example, 800 by 600 at a scale of 2 gives 1600 by 1200.
void TNorvaleRenderPassController::ResetRenderer() {
  if (!FViewport) return;
  if (FRenderer) {
    FRenderer->Reset();
    const Single scale = FViewport->GetViewportScale();
    RecreateRenderer(FRenderer->SharedContext(), RoundToInt(FViewport->GetViewportWidth() * scale),
                     RoundToInt(FViewport->GetViewportHeight() * scale));
    // The registered context-side pass still names the replaced renderer's context.
    if (FViewport && !FId.empty()) UpdateRenderPass();
  }
}

// The renderer is rebuilt even when the type is unchanged, and the context pass is re-registered
// to the new renderer's context.
void TNorvaleRenderPassController::SetRendererType(TRendererType AValue) {
  FRendererType = AValue;
  FreeRenderer();
  CreateRenderer();
  if (FViewport && !FId.empty()) UpdateRenderPass();
}

// Takes the viewport's current rounded size and scale, then rebuilds the renderer.
void TNorvaleRenderPassController::UpdateOnResize() {
  SetDirty();
  if (!FViewport) return;
  FViewportSize = {RoundToInt(FViewport->GetViewportWidth()), RoundToInt(FViewport->GetViewportHeight())};
  FViewportScale = FViewport->GetViewportScale();
  ResetRenderer();
}

// Only this setter resizes the renderer. SetViewportWidth and SetViewportHeight just store the
// value and mark the controller dirty.
void TNorvaleRenderPassController::SetViewportSize(const fmx::TPoint& AValue) {
  FViewportSize = AValue;
  SetDirty();
  if (FRenderer) ResizeRenderer(AValue, FViewportScale);
}

// This getter has side effects: every read, including a read by the property stream, marks the
// controller dirty and resizes the renderer.
Integer TNorvaleRenderPassController::ViewportWidth() {
  SetDirty();
  if (FRenderer) ResizeRenderer(FViewportSize, FViewportScale);
  return FViewportSize.X;
}

void TNorvaleRenderPassController::SetViewportWidth(Integer AValue) {
  FViewportSize.X = AValue;
  SetDirty();
}

Integer TNorvaleRenderPassController::ViewportHeight() {
  SetDirty();
  return FViewportSize.Y;
}

void TNorvaleRenderPassController::SetViewportHeight(Integer AValue) {
  FViewportSize.Y = AValue;
  SetDirty();
}

// The colour comes from the first source that applies: the overwrite colour, then the viewport's
// colour, then opaque black. Without a renderer nothing is set.
void TNorvaleRenderPassController::ApplyBackgroundColor() {
  if (!FRenderer) return;
  if (FOverwriteColor)
    SetRendererColor(fmx::TAlphaColorF::Create(FBackgroundColor));
  else if (FViewport)
    SetRendererColor(fmx::TAlphaColorF::Create(FViewport->GetViewportColor()));
  else
    SetRendererColor(fmx::TAlphaColorF::Create(0, 0, 0, 1));
}

void TNorvaleRenderPassController::SetOverwriteColor(bool AValue) {
  FOverwriteColor = AValue;
  ApplyBackgroundColor();
}

void TNorvaleRenderPassController::SetBackgroundColor(fmx::TAlphaColor AValue) {
  FBackgroundColor = AValue;
  ApplyBackgroundColor();
}

TFrameBufferObject* TNorvaleRenderPassController::FBO() const {
  return FRenderer ? FRenderer->DefaultFrameBuf() : nullptr;
}

TNorvaleTextureBitmap* TNorvaleRenderPassController::FBOTexture() const {
  return FRenderer ? FRenderer->CompositeTexture() : nullptr;
}

TNorvaleContext* TNorvaleRenderPassController::RendererContext() const {
  return FRenderer ? dynamic_cast<TNorvaleContext*>(FRenderer->SharedContext()) : nullptr;
}

// --- Control filter ------------------------------------------------------------------------

TNorvaleManagedControls* TNorvaleRenderPassController::AllowedControls() {
  // The list is created on first use. The controller owns it and deletes it in the destructor.
  if (!FAllowedControls) CreateAllowedControls();
  return FAllowedControls;
}

void TNorvaleRenderPassController::SetAllowedControls(TNorvaleManagedControls* AValue) {
  AllowedControls()->Assign(AValue);
}

TNorvaleManagedControls* TNorvaleRenderPassController::IgnoredControls() {
  if (!FIgnoredControls) CreateIgnoredControls();
  return FIgnoredControls;
}

void TNorvaleRenderPassController::SetIgnoredControls(TNorvaleManagedControls* AValue) {
  IgnoredControls()->Assign(AValue);
}

void TNorvaleRenderPassController::CreateAllowedControls() {
  if (!FAllowedControls) FAllowedControls = new TNorvaleManagedControls(this);
}

void TNorvaleRenderPassController::CreateIgnoredControls() {
  if (!FIgnoredControls) FIgnoredControls = new TNorvaleManagedControls(this);
}

void TNorvaleRenderPassController::AddManaged(TNorvaleManagedControls* AList, fmx::TControl3D* ACtrl) {
  // A null control or one already in the list is skipped. The free notification lets Notification
  // clear the entry when the control is freed.
  if (!ACtrl || AList->Contains(ACtrl)) return;
  static_cast<TNorvaleManagedControl*>(AList->Add())->SetControl(ACtrl);
  ACtrl->FreeNotification(this);
  // A model enters with its whole tree: the sub-meshes are owned 3D controls as well.
  for (int i = 0; i < ACtrl->ComponentCount(); ++i)
    if (auto* child = dynamic_cast<fmx::TControl3D*>(ACtrl->Components(i)); child && !AList->Contains(child))
      AddManaged(AList, child);
}

void TNorvaleRenderPassController::AllowControl(fmx::TControl3D* ACtrl) { AddManaged(AllowedControls(), ACtrl); }

void TNorvaleRenderPassController::IgnoreControl(fmx::TControl3D* ACtrl) { AddManaged(IgnoredControls(), ACtrl); }

// A null control always counts as ignored. An empty allow list admits every control, and a
// non-empty one admits only its members; the ignore list always wins. For example, with allowed
// {A} and ignored {A}, both A and any other control are ignored. With no allow list and ignored
// {B}, only B is ignored.
bool TNorvaleRenderPassController::IsControlIgnored(fmx::TControl3D* ACtrl) {
  if (!ACtrl) return true;
  const bool ignored = FIgnoredControls && FIgnoredControls->Contains(ACtrl);
  if (FAllowedControls && FAllowedControls->Count() > 0) return !FAllowedControls->Contains(ACtrl) || ignored;
  return ignored;
}

// --- Registration --------------------------------------------------------------------------

void TNorvaleRenderPassController::RemoveRegisteredPass(TNorvaleContext* AContext, const std::string& AKey) {
  // A key that is not registered leaves the context untouched.
  TRenderPass* pass = nullptr;
  if (!AContext->RenderPasses()->TryGetValue(AKey, pass)) return;
  // The context draws its intermediate passes on every draw: it must not keep a freed one.
  AContext->RemoveIntermediatePass(pass);
  AContext->RenderPasses()->Remove(AKey);
}

void TNorvaleRenderPassController::RemoveContextRenderPasses(fmx::TContext3D* AContext, const std::string& AKey1,
                                                             const std::string& AKey2) {
  // Contexts that are not TNorvaleContext, or that have no pass table, are skipped. Equal keys are
  // removed only once.
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  if (!context || !context->RenderPasses()) return;
  RemoveRegisteredPass(context, AKey1);
  if (AKey2 != AKey1) RemoveRegisteredPass(context, AKey2);
}

void TNorvaleRenderPassController::RemoveRenderPassIds(const std::string& AOldId, const std::string& ANewId) {
  if (FViewport) RemoveContextRenderPasses(FViewport->GetContext(), AOldId, ANewId);
}

// Both the old and the new id are removed, so a stale pass already registered under the new id is
// dropped before the viewport re-registers. An empty id triggers no update.
void TNorvaleRenderPassController::SetId(const std::string& AValue) {
  const std::string old = FId;
  FId = AValue;
  if (old != AValue) RemoveRenderPassIds(old, AValue);
  if (!FId.empty() && FViewport) FViewport->UpdateRenderPasses();
}

void TNorvaleRenderPassController::SetType(TRenderPassType AValue) {
  FType = AValue;
  if (!FId.empty() && FViewport) FViewport->UpdateRenderPasses();
}

// The callbacks capture this raw and route into the controller's begin and end handlers.
void TNorvaleRenderPassController::FillRenderPass(TRenderPass* APass) {
  APass->SetId(FId);
  APass->SetType(FType);
  APass->SetMethod(FMethod);
  APass->SetOnBeginRendering(
      [this](fmx::TContext3D* AContext, Integer ACount, TRenderPass* APass) { DoOnBeginRendering(AContext, ACount, APass); });
  APass->SetOnEndRendering(
      [this](fmx::TContext3D* AContext, Integer ACount, TRenderPass* APass) { DoOnEndRendering(AContext, ACount, APass); });
}

// Without a viewport, one is searched for among the ancestors and bound. Internal passes, a
// missing renderer context or a context without a pass table stop registration.
void TNorvaleRenderPassController::UpdateRenderPass() {
  if (!FViewport) {
    INorvaleViewport* viewport = FindViewport(this);
    if (!viewport) return;
    SetViewport(viewport);
    if (!FViewport) return;
  }
  auto* context = dynamic_cast<TNorvaleContext*>(FViewport->GetContext());
  TNorvaleContext* shared = RendererContext();
  if (!context || !shared || InternalRenderPass() || !context->RenderPasses()) return;
  TRenderPass* pass = nullptr;
  if (context->RenderPasses()->TryGetValue(FId, pass) && pass->Context() != shared) {
    // Registered for a renderer that has been replaced since.
    RemoveRegisteredPass(context, FId);
    pass = nullptr;
  }
  if (!pass) {
    pass = rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(shared), static_cast<rtl::TObject*>(this));
    pass->SetId(FId);
    context->RenderPasses()->Add(FId, pass);
    // A pass is added to the intermediate list only when it is first created, so re-filling an
    // existing pass never adds it twice.
    if (FType == TRenderPassType::Intermediate) context->AddIntermediatePass(pass);
  }
  FillRenderPass(pass);
  SetupRenderPassInstance(pass);
}

// Builds a pass on the renderer's context that is neither put into the pass table nor passed
// through SetupRenderPassInstance. The result is null without a renderer context.
TRenderPass* TNorvaleRenderPassController::CreateRenderPassInstance(fmx::TContext3D*) {
  TNorvaleContext* shared = RendererContext();
  if (!shared) return nullptr;
  TRenderPass* pass = rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(shared), static_cast<rtl::TObject*>(this));
  FillRenderPass(pass);
  return pass;
}

bool TNorvaleRenderPassController::IsPrimitivesKindSupported(fmx::TPrimitivesKind) const { return true; }

// Without a shader nothing happens. The free notification moves to the new pass so its removal can
// clear the link.
void TNorvaleRenderPassController::SetInputPass(TNorvaleRenderPassController* APass) {
  if (FShader) {
    // Written directly: the source is not told.
    if (FShader->InputPass()) FShader->InputPass()->RemoveFreeNotification(this);
    FShader->SetInputPassField(APass);
    if (APass) APass->FreeNotification(this);
  }
}

TNorvaleRenderPassController* TNorvaleRenderPassController::GetInputPass() const {
  return FShader ? FShader->InputPass() : nullptr;
}

// --- Callbacks -----------------------------------------------------------------------------

void TNorvaleRenderPassController::BeginRenderPassRendering(fmx::TContext3D*, fmx::TAlphaColor, Single, Cardinal) {
  // Remembers the viewport's current renderer so EndRenderPassRendering can restore it. Light
  // settings go to this pass's context before its default buffer is bound and the scene begun.
  if (!FViewport || !FRenderer || !FRenderer->SharedContext()) return;
  FPreviousRenderer = FViewport->GetCurrentRenderer();
  FViewport->SetCurrentRenderer(FRenderer);
  FViewport->ApplyLightSettings(FRenderer->SharedContext());
  BindRenderer();
}

// For example, with no overwrite, a request of 800 by 600, ScaleViewportSize on at 0.5 and a
// context scale of 2, the result is 400 by 300, then 800 by 600. A zero request without overwrite
// falls back to the context's own size.
fmx::TPoint TNorvaleRenderPassController::ComputeRenderingSize(fmx::TContext3D*, Integer AWidth, Integer AHeight) {
  if (!FRenderer || !FRenderer->SharedContext()) return {0, 0};
  fmx::TContext3D* shared = FRenderer->SharedContext();
  double width = AWidth, height = AHeight;
  if (FOverwriteViewportSize) {
    width = FViewportSize.X;
    height = FViewportSize.Y;
  } else if (AWidth < 1 || AHeight < 1) {
    width = shared->Width();
    height = shared->Height();
  }
  if (FScaleViewportSize) {
    width = RoundToInt(width * FViewportScale);
    height = RoundToInt(height * FViewportScale);
  }
  return {RoundToInt(width * shared->Scale()), RoundToInt(height * shared->Scale())};
}

void TNorvaleRenderPassController::DoOnBeginRendering(fmx::TContext3D*, Integer ACount, TRenderPass* APass) {
  if (OnBeginRender && FRenderer) OnBeginRender(this, FRenderer->SharedContext(), ACount, APass);
  DoOnRenderPass(ACount, APass);
}

// The camera and projection matrices are saved before the setup callback may change them. Only the
// camera matrix is put back, in DoOnEndRenderPass.
void TNorvaleRenderPassController::DoOnRenderPass(Integer ACount, TRenderPass* APass) {
  SetViewDirty();
  if (!FRenderer || !FRenderer->SharedContext()) return;
  fmx::TContext3D* context = FRenderer->SharedContext();
  FPrevViewMatrix = context->CurrentCameraMatrix();
  FPrevProjMatrix = context->CurrentProjectionMatrix();
  ApplyBackgroundColor();
  if (OnBeginSetup) OnBeginSetup(this, context, ACount, APass);
}

void TNorvaleRenderPassController::DoOnEndRendering(fmx::TContext3D*, Integer ACount, TRenderPass* APass) {
  DoOnEndRenderPass(ACount, APass);
  if (OnEndRender && FRenderer) OnEndRender(this, FRenderer->SharedContext(), ACount, APass);
}

void TNorvaleRenderPassController::DoOnEndRenderPass(Integer ACount, TRenderPass* APass) {
  if (OnEndSetup && FRenderer) OnEndSetup(this, FRenderer->SharedContext(), ACount, APass);
  SetViewDirty();
  if (FRenderer && FRenderer->SharedContext()) FRenderer->SharedContext()->SetCameraMatrix(FPrevViewMatrix);
}

// A post pass hands its renderer to the previous renderer as attached. GetPreviousRenderTexture
// then skips it when it is the pass's own renderer.
void TNorvaleRenderPassController::EndRenderPassRendering(fmx::TContext3D*) {
  if (!FRenderer || !FRenderer->SharedContext()) return;
  UnbindRenderer();
  if (FViewport) {
    FViewport->SetCurrentRenderer(FPreviousRenderer);
    if (FType == TRenderPassType::Post && FPreviousRenderer) FPreviousRenderer->SetAttachedRenderer(FRenderer);
  }
}

// FSceneBegun records whether the begin succeeded, so UnbindRenderer ends only a scene that was
// actually begun.
void TNorvaleRenderPassController::BindRenderer() {
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  context->BindDefaultBuffer();
  FSceneBegun = context->BeginSceneRendering();
}

void TNorvaleRenderPassController::UnbindRenderer() {
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  if (FSceneBegun) {
    FSceneBegun = false;
    context->EndSceneRendering();
  }
  context->UnbindDefaultBuffer();
}

void TNorvaleRenderPassController::ApplyViewportCamera(TNorvaleContext* AContext) {
  if (!FViewport) return;
  if (fmx::TCamera* camera = FViewport->GetCurrentCamera()) {
    AContext->SetCameraMatrix(camera->CameraMatrix());
    AContext->SetCameraAngleOfView(camera->AngleOfView());
  }
}

// Only RectToFBO has a destination. At design time every failure returns silently, while at run
// time each one throws.
void TNorvaleRenderPassController::RenderToContext(fmx::TContext3D*, fmx::TTexture* ATexture, const fmx::TRect& ARect,
                                                   const fmx::TPoint&) {
  TNorvaleContext* context = RendererContext();
  if (!context) return;
  fmx::TTexture* destination = nullptr;
  switch (FMethod) {
    case TRenderPassMethod::RectToFBO:
      destination = ATexture;
      break;
    case TRenderPassMethod::RenderListToFBO:
      if (!Designing()) throw rtl::Exception("TRenderPassMethod.RenderListToFBO failed - unsupported for rendering branch");
      break;
    default:
      if (!Designing()) throw rtl::Exception("TRenderPassMethod.<unknown> failed - unsupported for rendering branch");
      break;
  }
  if (!destination) {
    if (Designing()) return;
    throw rtl::Exception("RenderToContext failed - invalid destination texture");
  }
  if (!context->BeginSceneRendering()) return;
  try {
    const fmx::TPoint size{ARect.Width(), ARect.Height()};
    // The quad is rebuilt only when the rectangle's size changes. The texture coordinates put v =
    // 1 at the top edge, and the index buffer holds no indices.
    if (!FRectVBuffer || !FRectIBuffer || !(size == FRectLastSize)) {
      FRectVBuffer.reset(rtl::Create<fmx::TVertexBuffer>(
          fmx::TVertexFormats{fmx::TVertexFormat::Vertex, fmx::TVertexFormat::TexCoord0}, 4));
      const auto left = static_cast<Single>(ARect.Left), top = static_cast<Single>(ARect.Top);
      const auto right = static_cast<Single>(ARect.Right), bottom = static_cast<Single>(ARect.Bottom);
      FRectVBuffer->SetVertices(0, {left, top, 0});
      FRectVBuffer->SetTexCoord0(0, {0, 1});
      FRectVBuffer->SetVertices(1, {right, top, 0});
      FRectVBuffer->SetTexCoord0(1, {1, 1});
      FRectVBuffer->SetVertices(2, {left, bottom, 0});
      FRectVBuffer->SetTexCoord0(2, {0, 0});
      FRectVBuffer->SetVertices(3, {right, bottom, 0});
      FRectVBuffer->SetTexCoord0(3, {1, 0});
      FRectIBuffer.reset(rtl::Create<fmx::TIndexBuffer>(0, fmx::TIndexFormat::UInt16));
      FRectLastSize = size;
    }
    fmx::TMaterial* material = fmx::TMaterialSource::ValidMaterial(FShader);
    if (!dynamic_cast<TNorvaleRenderPassMaterial*>(material)) {
      if (!Designing()) throw rtl::Exception("pass-controller: failed to render to context - missing material shader");
    } else {
      context->SetMatrix(fmx::TMatrix3D::Identity());
      context->SetContextStates({fmx::TContextState::cs2DScene, fmx::TContextState::csZTestOff,
                                 fmx::TContextState::csZWriteOff, fmx::TContextState::csScissorOff,
                                 fmx::TContextState::csFrontFace});
      // The context's blend settings are restored on both the normal and the exception path. The
      // outer handler likewise always ends the scene it began.
      const TBlendSettings saved = context->Blendings();
      try {
        context->SetBlendings(FBlendings);
        context->DirectDrawPrimitives(TNorvalePrimitivesKind::TriangleStrip, FRectVBuffer->Buffer(),
                                      FRectIBuffer->Buffer(), FRectVBuffer->VertexDeclarations(),
                                      FRectVBuffer->VertexSize(), FRectVBuffer->Length(), FRectIBuffer->IndexSize(),
                                      FRectIBuffer->Length());
      } catch (...) {
        context->SetBlendings(saved);
        throw;
      }
      context->SetBlendings(saved);
    }
  } catch (...) {
    context->EndSceneRendering();
    throw;
  }
  context->EndSceneRendering();
}

// --- Iteration targets ---------------------------------------------------------------------

fmx::TTexture* TNorvaleRenderPassController::IterationTarget(Integer ACount) {
  TNorvaleTextureBitmap* composite = FBOTexture();
  if (!composite) return nullptr;
  fmx::TTexture* main = composite->Texture();
  const Integer iterations = std::max<Integer>(FIterations, 1);
  if ((iterations - 1 - ACount) % 2 == 0) return main;
  // The second target is rebuilt whenever its size no longer matches the composite texture's.
  if (!FSecondTarget || FSecondTarget->Width() != main->Width() || FSecondTarget->Height() != main->Height()) {
    FSecondTarget.reset(TNorvaleTexture::Create());
    FSecondTarget->SetStyle({fmx::TTextureStyle::RenderTarget});
    FSecondTarget->SetWrapS(TNorvaleTextureWrap::ClampToEdge);
    FSecondTarget->SetWrapT(TNorvaleTextureWrap::ClampToEdge);
    FSecondTarget->SetSize(main->Width(), main->Height());
    FSecondTarget->Initialize();
  }
  return FSecondTarget.get();
}

void TNorvaleRenderPassController::AttachIterationTarget(Integer ACount) {
  TNorvaleContext* context = RendererContext();
  fmx::TTexture* target = IterationTarget(ACount);
  if (context && target) context->AttachTextureToDefaultBuffer(target, TRenderTarget::Color_0);
}

void TNorvaleRenderPassController::RestoreCompositeTarget() {
  TNorvaleContext* context = RendererContext();
  if (context && FBOTexture()) context->AttachTextureToDefaultBuffer(FBOTexture()->Texture(), TRenderTarget::Color_0);
}

// True only for RectToFBO with blending off in the first slot and a pass context at least as large
// as the renderer's context in both dimensions.
bool TNorvaleRenderPassController::RectReplacesTarget(const TRenderPass* APass) {
  TNorvaleContext* context = RendererContext();
  if (!context || !APass || !APass->Context() || FMethod != TRenderPassMethod::RectToFBO) return false;
  if (FBlendings[0].Enabled) return false;
  // The rectangle spans the context the pass runs on, in the 2D units of the renderer's.
  return APass->Context()->Width() >= context->Width() && APass->Context()->Height() >= context->Height();
}

// --- Queries -------------------------------------------------------------------------------

fmx::TTexture* TNorvaleRenderPassController::GetOutputTexture() {
  // A warning is logged only when a viewport is set but the renderer has no composite texture.
  if (!FViewport) return nullptr;
  if (TNorvaleTextureBitmap* bitmap = FBOTexture()) return bitmap->Texture();
  rtl::Log.Warning(std::string(ClassName()) + " - Output-Texture not assigned, maybe because Viewport not linked");
  return nullptr;
}

// With the bias, texture coordinates come out in 0..1 instead of -1..1.
fmx::TMatrix3D TNorvaleRenderPassController::GetTextureMatrix(fmx::TContext3D*, bool AUseBias) {
  return AUseBias ? FTextureMatrix * FBiasMatrix : FTextureMatrix;
}

fmx::TMatrix3D TNorvaleRenderPassController::GetCurrentModelViewProjectionMatrix() {
  if (!FRenderer || !FRenderer->SharedContext()) return fmx::TMatrix3D::Identity();
  return FRenderer->SharedContext()->CurrentModelViewProjectionMatrix();
}

fmx::TMatrix3D TNorvaleRenderPassController::GetViewMatrix() {
  return FRenderer ? GetViewMatrix(FRenderer->SharedContext()) : fmx::TMatrix3D::Identity();
}

// The cached matrix is reused until FRecalcViewMatrix is set again. The source is the viewport's
// camera, then the renderer context, then AContext, then identity.
fmx::TMatrix3D TNorvaleRenderPassController::GetViewMatrix(fmx::TContext3D* AContext) {
  if (FRecalcViewMatrix) {
    fmx::TCamera* camera = FViewport ? FViewport->GetCurrentCamera() : nullptr;
    if (camera)
      FViewMatrix = camera->CameraMatrix();
    else if (FRenderer && FRenderer->SharedContext())
      FViewMatrix = FRenderer->SharedContext()->CurrentCameraMatrix();
    else if (AContext)
      FViewMatrix = AContext->CurrentCameraMatrix();
    else
      FViewMatrix = fmx::TMatrix3D::Identity();
    FRecalcViewMatrix = false;
  }
  return FViewMatrix;
}

fmx::TMatrix3D TNorvaleRenderPassController::GetProjectionMatrix() {
  return FRenderer ? GetProjectionMatrix(FRenderer->SharedContext()) : fmx::TMatrix3D::Identity();
}

fmx::TMatrix3D TNorvaleRenderPassController::GetProjectionMatrix(fmx::TContext3D*) {
  // The argument is ignored, and the cached projection is returned until it is marked for
  // recalculation.
  if (!FRecalcProjMatrix) return FProjMatrix;
  TNorvaleContext* shared = RendererContext();
  if (FOverwriteViewportSize) {
    const Single width = static_cast<Single>(FViewportSize.X), height = static_cast<Single>(FViewportSize.Y);
    const Single nearPlane = shared ? shared->NearPlane() : TNorvaleContext::DefaultNearPlane;
    const Single farPlane = shared ? shared->FarPlane() : TNorvaleContext::DefaultFarPlane;
    Single fov = 45;
    if (FViewport)
      if (fmx::TCamera* camera = FViewport->GetCurrentCamera()) fov = camera->AngleOfView();
    // For example, a 1024 by 512 overwrite size gives an aspect of 2, and a 45-degree field of
    // view becomes about 0.785 radians. A zero height falls back to an aspect of 1.
    const Single aspect = height == 0 ? 1.0f : width / height;
    FProjMatrix = fmx::TMatrix3D::CreatePerspectiveFovRH(fov * std::numbers::pi_v<Single> / 180.0f, aspect, nearPlane,
                                                         farPlane);
    FRecalcProjMatrix = false;
  } else if (FRenderer && FRenderer->SharedContext()) {
    FProjMatrix = FRenderer->SharedContext()->CurrentProjectionMatrix();
    FRecalcProjMatrix = false;
  }
  return FProjMatrix;
}

}  // namespace Norvale
