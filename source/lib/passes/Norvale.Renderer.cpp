/*
 * Renderers that own a drawing context built over a composite texture, sized and scaled from the
 * owning viewport or render-pass controller, and that open and close the scene passes of a frame
 * on that context. TRenderer creates, resizes and frees the context and texture, and clears the
 * default frame buffer for opaque draws and the translucent buffer for weighted blended
 * translucency. Each Begin method records through SetBegun whether the scene actually began, and
 * the matching End closes the scene only in that case. TLegacyRenderer draws into the composite
 * texture through a single colour target. TCompositeRenderer keeps a G-buffer of six channel
 * textures plus pass controllers, and Composite chains global illumination, emissive blur, the
 * deferred composite and FXAA over them. TForwardRenderer attaches those textures to both frame
 * buffers in DoApply.
 */
#include "Norvale.Renderer.h"

#include <algorithm>

#include "Norvale.Controller.Passes.CustomBlur.h"
#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.EmissiveBlur.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "Norvale.Controller.Passes.GlobalIllumBlur.h"
#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TRenderer, "Norvale.Renderer")
NV_IMPLEMENT_CLASS(TLegacyRenderer, "Norvale.Renderer")
NV_IMPLEMENT_CLASS(TCompositeRenderer, "Norvale.Renderer")
NV_IMPLEMENT_CLASS(TForwardRenderer, "Norvale.Renderer")

namespace {

// Rounds through rtl::Round before the cast, so a viewport width of 799.6 becomes 800 rather than
// being truncated to 799.
Integer RoundToInt(double AValue) { return static_cast<Integer>(rtl::Round(AValue)); }

// Depth test and depth write on, used for opaque draws and for the legacy translucent pass alike.
const TFMXContextStates OpaqueStates = {fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn,
                                        fmx::TContextState::csFrontFace};

// Weighted blended translucency: buffer 0 accumulates, buffer 1 keeps what shows through.
TBlendSetting AccumulateBlending() {
  // Source and destination both weighted by one, for colour and alpha, so layers add up: with
  // buffer 0 cleared to 0, two fragments of 0.2 and 0.3 leave 0.5.
  return TBlendSetting::Create(true, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOne,
                               TBlendFactor::bfOne, TBlendFactor::bfOne);
}
TBlendSetting RevealBlending() {
  // Colour is src + dst·(1−src colour) and alpha is src + dst·(1−src alpha). Starting from the
  // clear value 0, two layers with alpha 0.5 give 0.5 and then 0.5 + 0.5·0.5 = 0.75.
  return TBlendSetting::Create(true, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOneMinusSrcColor,
                               TBlendFactor::bfOne, TBlendFactor::bfOneMinusSrcAlpha);
}

}  // namespace

// --- TRenderer -------------------------------------------------------------------------------

TRenderer::TRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                     TOnRendererCreateCompositeTexture ACompositeTextureEvent)
    : FId(std::move(AId)), FFlags(AFlags), FOwner(AOwner), FOnCreateCompositeTexture(std::move(ACompositeTextureEvent)) {
  // Runs while only the TRenderer part is built, so virtual calls made from here reach TRenderer's
  // versions. Overrides such as TCompositeRenderer::RebuildContext do not run for this first
  // context.
  BuildForOwner();
}

// Takes size and scale from an owner that is a viewport or a render-pass controller. With any
// other owner, no context is built here and FSize and FScale keep their initial values.
void TRenderer::BuildForOwner() {
  if (auto* viewport = dynamic_cast<INorvaleViewport*>(FOwner)) {
    FSize = {RoundToInt(viewport->GetViewportWidth()), RoundToInt(viewport->GetViewportHeight())};
    FScale = viewport->GetViewportScale();
    // Qualified so that the base version is named explicitly, since this runs from the base
    // constructor.
    TRenderer::RebuildContext();
  } else if (auto* pass = dynamic_cast<TNorvaleRenderPassController*>(FOwner)) {
    FSize = pass->ViewportSize();
    FScale = pass->ViewportScale();
    TRenderer::RebuildContext();
  }
}

TRenderer::~TRenderer() { FreeContextAndTexture(); }

// The context was created from the composite texture, so it is freed first. Both pointers are
// nulled so that a later call, or the destructor, does not free them twice.
void TRenderer::FreeContextAndTexture() {
  if (FSharedContext) FSharedContext->Free();
  FSharedContext = nullptr;
  if (FCompositeTexture) FCompositeTexture->Free();
  FCompositeTexture = nullptr;
}

// Null while no context exists, so callers must check before use. TranslucentBuf below follows the
// same rule.
TFrameBufferObject* TRenderer::DefaultFrameBuf() const {
  TNorvaleContext* context = Context();
  return context ? context->DefaultFrameBuf() : nullptr;
}

TFrameBufferObject* TRenderer::TranslucentBuf() const {
  TNorvaleContext* context = Context();
  return context ? context->TranslucentBuf() : nullptr;
}

// An unchanged size is ignored and does not rebuild the context. SetScale does the same for an
// unchanged scale.
void TRenderer::SetSize(const fmx::TPoint& AValue) {
  if (!(AValue == FSize)) DoResize(AValue, FScale);
}

void TRenderer::SetScale(Single AValue) {
  if (AValue != FScale) DoResize(FSize, AValue);
}

void TRenderer::DoResize(const fmx::TPoint& ASize, Single AScale) {
  // A texture context has no scale of its own: the renderer's scale stands for it.
  if (FSharedContext && FSharedContext->Width() == ASize.X && FSharedContext->Height() == ASize.Y && FScale == AScale)
    return;
  // Stored before rebuilding, because CreateCompositeTexture and the channel textures read FSize
  // and FScale.
  FSize = ASize;
  FScale = AScale;
  RebuildContext();
  // Comes after the rebuild: resources are sized from Size(), and the voxel grid reads
  // SharedContext(), so both need the new context.
  SetupResources();
}

// Each of the three steps turns a std::exception into an rtl::Exception whose message names the
// step, so a failure says whether teardown, texture creation or context creation broke.
void TRenderer::RebuildContext() {
  try {
    // Passes false: the renderer stays alive, so owned pass controllers are removed and freed
    // rather than left to a destroying owner.
    ReleaseResources(false);
    FreeContextAndTexture();
  } catch (const std::exception& e) {
    throw rtl::Exception(std::string("Failed to destroy renderer context, before creating a new one - ") + e.what());
  }
  fmx::TTexture* texture = nullptr;
  try {
    texture = CreateCompositeTexture();
  } catch (const std::exception& e) {
    throw rtl::Exception(std::string("Failed to create renderer composite texture - ") + e.what());
  }
  try {
    // The context draws into the texture returned above. With an event-supplied texture, that
    // texture's own size and scale apply.
    FSharedContext = fmx::TContextManager::CreateFromTexture(texture, FMultisample, true);
  } catch (const std::exception& e) {
    throw rtl::Exception(std::string("Failed to create renderer context - ") + e.what());
  }
}

// The FOnCreateCompositeTexture event may supply the texture. Otherwise an RGBA8 render target of
// at least 1×1 is built, so a 0×300 viewport gets a 1×300 texture.
fmx::TTexture* TRenderer::CreateCompositeTexture() {
  if (FCompositeTexture) FCompositeTexture->Free();
  FCompositeTexture = nullptr;
  TNorvaleTextureBitmap* texture = nullptr;
  // The handler receives size and scale and returns its texture through the last argument. If it
  // leaves that argument null, the default texture is built.
  if (FOnCreateCompositeTexture) FOnCreateCompositeTexture(this, FSize, FScale, texture);
  if (!texture) {
    texture = TNorvaleTextureBitmap::Create();
    texture->BeginSetup();
    try {
      texture->SetStyle({fmx::TTextureStyle::RenderTarget});
      texture->SetComponents(TPixelFormatEx::RGBA8);
      texture->SetFormat(TPixelFormatEx::BGRA);
      texture->SetDataType(TNorvaleTextureDataType::dtUnsignedByte);
      texture->SetSize(std::max(FSize.X, 1), std::max(FSize.Y, 1));
    } catch (...) {
      // EndSetup is still paired with BeginSetup before the half-configured texture is freed and
      // the exception is passed on.
      texture->EndSetup();
      texture->Free();
      throw;
    }
    texture->EndSetup();
    // Only the self-built texture gets the renderer's scale; an event-supplied texture keeps
    // whatever the handler set.
    texture->Texture()->SetTextureScale(FScale);
  }
  FCompositeTexture = texture;
  return texture->Texture();
}

// The base has nothing to create and only releases. Derived versions call this first and then
// build their own resources.
void TRenderer::SetupResources() { ReleaseResources(false); }

// For a renderer without a context, DoApply can run twice: once to build the context and once more
// now that it exists, before the depth buffer is linked to the translucent buffer.
void TRenderer::Apply() {
  // A renderer still without a context may build it in DoApply (the forward renderer does).
  if (!FSharedContext) DoApply();
  if (TNorvaleContext* context = Context()) {
    DoApply();
    // Links the default buffer's depth to the translucent buffer, so translucent fragments are
    // depth-tested against the opaque scene.
    context->LinkDepthBufferToTranslucentBuffer();
  }
}

// Resets both frame buffers if they exist; without a context nothing happens.
void TRenderer::Reset() {
  if (TNorvaleContext* context = Context()) {
    if (context->DefaultFrameBuf()) context->DefaultFrameBuf()->Reset();
    if (context->TranslucentBuf()) context->TranslucentBuf()->Reset();
  }
}

// Unlike the methods below, this does not check for a missing context, so Context() must be
// non-null when it is called. EndScene has the same precondition.
bool TRenderer::BeginScene() {
  const bool begun = Context()->BeginSceneRendering();
  return begun;
}

void TRenderer::EndScene() { Context()->EndSceneRendering(); }

void TRenderer::BeginMainRenderPass(const fmx::TMatrix3D& ACamera, Single AAngleOfView) {
  TNorvaleContext* context = Context();
  if (!context) return;
  // Records whether the scene really began, so EndMainRenderPass closes only a scene that was
  // opened.
  SetBegun(bkMain, context->BeginSceneRendering());
  // Scissoring is switched off for the whole main pass.
  context->SetContextStates({fmx::TContextState::csScissorOff});
  context->SetCameraMatrix(ACamera);
  context->SetCameraAngleOfView(AAngleOfView);
}

void TRenderer::EndMainRenderPass() {
  TNorvaleContext* context = Context();
  // Does nothing without a context or when BeginMainRenderPass did not begin a scene. The flag is
  // cleared before ending, so a second call does nothing.
  if (!context || !Begun(bkMain)) return;
  SetBegun(bkMain, false);
  context->EndSceneRendering();
}

bool TRenderer::BeginOpaqueRendering() {
  TNorvaleContext* context = Context();
  if (!context) return false;
  // Depth test and write on for opaque geometry. Blending is switched off just below, because
  // opaque fragments overwrite their targets.
  context->SetContextStates(OpaqueStates);
  context->BindDefaultBuffer();
  const bool result = context->BeginSceneRendering();
  SetBegun(bkOpaque, result);
  context->DisableBlendingBuffers();
  // For the five composite targets, the first clear fills Color_0, Color_1 and depth with FColor
  // and 1.0, and the second fills Color_2..4 with 0. With only Color_0, zeroed is empty and one
  // clear is enough.
  if (TFrameBufferObject* buffer = context->DefaultFrameBuf()) {
    // The draw buffers first: a clear reaches only the selected ones. Position, normals and
    // emissive end up cleared to 0 and the others to the colour: each target is cleared once.
    const TRenderTargets zeroed =
        TRenderTargets{TRenderTarget::Color_2, TRenderTarget::Color_3, TRenderTarget::Color_4} * RenderTargets();
    // The second Prepare below restores the full draw-buffer set, in case a forced clear narrowed
    // it.
    buffer->Prepare(RenderTargets());
    // When the draw buffers are attachments 0..n-1, each target is cleared through its own
    // slot: a forced clear narrows the draw buffers per target, which makes a tiled
    // rasterizer resolve every clear on its own and reload every target for the draws.
    int colours = 0;
    bool inSlots = true;
    // Checks targets with ordinal 0 and n+2 for n = 1..15. The flag stays true only while the k-th
    // present target is found at n = k. Present at n = 0, 1, 2 keeps it true; present at n = 0 and
    // 2 fails at n = 2 (2 ≠ 1).
    for (int n = 0; n <= 15; ++n)
      if (RenderTargets().Contains(static_cast<TRenderTarget>(n == 0 ? 0 : n + 2))) inSlots = inSlots && n == colours++;
    // The last argument forces narrowing only when the targets are not in their own slots. Depth
    // 1.0 and stencil 0 are cleared along with the non-zeroed colours.
    buffer->Clear(RenderTargets() - zeroed + TRenderTargets{TRenderTarget::Depth}, FColor, 1.0f, 0, !inSlots);
    if (!zeroed.Empty()) buffer->Clear(zeroed, fmx::TAlphaColorF::Create(0, 0, 0, 0), 1.0f, 0, !inSlots);
    buffer->Prepare(RenderTargets());
  }
  return result;
}

// Unbinds the default buffer every time, but ends the scene only if BeginOpaqueRendering actually
// began it.
void TRenderer::EndOpaqueRendering() {
  TNorvaleContext* context = Context();
  if (!context) return;
  context->UnbindDefaultBuffer();
  if (Begun(bkOpaque)) {
    SetBegun(bkOpaque, false);
    context->EndSceneRendering();
  }
}

// Weighted blended translucency: buffer 0 sums weighted colours and buffer 1 gathers coverage. The
// two are later combined by the composite pass.
bool TRenderer::BeginTranslucentRendering() {
  TNorvaleContext* context = Context();
  if (!context) return false;
  context->SetTranslucentRendering(true);
  // Unlike OpaqueStates, this set has no depth write, so translucent layers do not hide each other
  // and are all accumulated.
  context->SetContextStates({fmx::TContextState::csZTestOn});
  TFrameBufferObject* buffer = context->TranslucentBuf();
  if (buffer) {
    buffer->Bind(context);
    // Only the accumulate and reveal targets are selected and cleared to 0, which is the start
    // value the blend examples above assume.
    buffer->Prepare(TRenderTargets{TRenderTarget::Color_0, TRenderTarget::Color_1});
    // Both targets are in their own slots: cleared without narrowing the draw buffers.
    buffer->Clear(TRenderTargets{TRenderTarget::Color_0, TRenderTarget::Color_1}, fmx::TAlphaColorF::Create(0, 0, 0, 0),
                  1.0f, 0, false);
  }
  const bool result = context->BeginSceneRendering();
  SetBegun(bkTranslucent, result);
  // A frame-buffer barrier is set for this pass; EndTranslucentRendering fetches it afterwards.
  context->SetMemoryBarrierBit(TMemoryBarrierFlag::FrameBufferBarrierBit);
  context->EnableBlendingBuffers();
  context->SetBlendingByIndex(0, AccumulateBlending());
  context->SetBlendingByIndex(1, RevealBlending());
  // Targets 2 to 4 (position, normals and emissive in the forward layout) also add up, like buffer
  // 0.
  for (Cardinal i = 2; i <= 4; ++i) context->SetBlendingByIndex(i, AccumulateBlending());
  // Widens the draw buffers again from the two cleared targets to the renderer's full set, so the
  // draws write every target.
  if (buffer) buffer->Prepare(RenderTargets());
  return result;
}

// Runs in the reverse order of Begin: end the scene, unbind the translucent buffer, leave
// translucent mode, then fetch the barrier and switch alpha blending off for what follows.
void TRenderer::EndTranslucentRendering() {
  TNorvaleContext* context = Context();
  if (!context) return;
  if (Begun(bkTranslucent)) {
    SetBegun(bkTranslucent, false);
    context->EndSceneRendering();
  }
  if (TFrameBufferObject* buffer = context->TranslucentBuf()) buffer->Unbind(context);
  context->SetTranslucentRendering(false);
  context->FetchMemoryBarrierBit();
  context->SetContextStates({fmx::TContextState::csAlphaBlendOff});
}

// Returns the viewport directly or through the owning pass controller; any other owner gives null.
INorvaleViewport* TRenderer::OwnerViewport() const {
  if (auto* viewport = dynamic_cast<INorvaleViewport*>(FOwner)) return viewport;
  if (auto* pass = dynamic_cast<TNorvaleRenderPassController*>(FOwner)) return pass->Viewport();
  return nullptr;
}

// --- TLegacyRenderer -------------------------------------------------------------------------

TLegacyRenderer::TLegacyRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                                 TOnRendererCreateCompositeTexture ACompositeTextureEvent)
    : TRenderer(std::move(AId), AOwner, AFlags, std::move(ACompositeTextureEvent)) {
  // One colour target: the legacy path draws the final image straight into the composite texture.
  SetRenderTargets({TRenderTarget::Color_0});
}

bool TLegacyRenderer::BeginOpaqueRendering() {
  TNorvaleContext* context = Context();
  if (!context) return false;
  context->SetContextStates(OpaqueStates);
  context->BindDefaultBuffer();
  const bool result = context->BeginSceneRendering();
  SetBegun(bkOpaque, result);
  context->DisableBlendingBuffers();
  if (TFrameBufferObject* buffer = context->DefaultFrameBuf()) {
    buffer->Prepare(RenderTargets());
    // Clears with forced narrowing, since the single target is always cleared through a per-target
    // clear here.
    buffer->Clear(RenderTargets() + TRenderTargets{TRenderTarget::Depth}, Color(), 1.0f, 0, true);
    // Puts the composite texture in Color_0, so opaque draws land in the texture the context was
    // built over.
    if (CompositeTexture()) context->AttachTextureToDefaultBuffer(CompositeTexture()->Texture(), TRenderTarget::Color_0);
    buffer->Prepare(RenderTargets());
  }
  return result;
}

void TLegacyRenderer::EndOpaqueRendering() { TRenderer::EndOpaqueRendering(); }

// Translucent draws go to the default buffer, not the translucent buffer, with depth write left on
// and a single reveal blend.
bool TLegacyRenderer::BeginTranslucentRendering() {
  TNorvaleContext* context = Context();
  if (!context) return false;
  context->SetTranslucentRendering(true);
  context->SetContextStates(OpaqueStates);
  context->BindDefaultBuffer();
  const bool result = context->BeginSceneRendering();
  SetBegun(bkTranslucent, result);
  context->EnableBlendingBuffers();
  // Only index 0 is set: color = src + dst·(1−src colour), layered over the opaque image already
  // in the composite texture.
  context->SetBlendingByIndex(0, RevealBlending());
  if (TFrameBufferObject* buffer = context->DefaultFrameBuf()) buffer->Prepare(RenderTargets());
  return result;
}

void TLegacyRenderer::EndTranslucentRendering() {
  TNorvaleContext* context = Context();
  if (!context) return;
  // Unbinds before ending the scene, which is the reverse of TRenderer::EndTranslucentRendering.
  // There is no barrier fetch and no alpha-blend reset here.
  context->UnbindDefaultBuffer();
  if (Begun(bkTranslucent)) {
    SetBegun(bkTranslucent, false);
    context->EndSceneRendering();
  }
  context->SetTranslucentRendering(false);
}

// --- TCompositeRenderer ----------------------------------------------------------------------

TCompositeRenderer::TCompositeRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                                       TOnRendererCreateCompositeTexture ACompositeTextureEvent)
    : TRenderer(std::move(AId), AOwner, AFlags, std::move(ACompositeTextureEvent)) {
  // Defaults: translucent distance 10, global illumination off (detail 0), softness 1, shadow 0.4,
  // no reflection, one FXAA iteration.
  FTranslucentDistance = 10;
  FGlobalIllumDetail = 0;
  FGlobalIllumSoftness = 1.0f;
  FShadowStrength = 0.4f;
  FReflectionStrength = 0;
  FXAASteps = 1;
  // Five targets: in the forward layout, albedo, alpha, position, normals and emissive.
  SetRenderTargets({TRenderTarget::Color_0, TRenderTarget::Color_1, TRenderTarget::Color_2, TRenderTarget::Color_3,
                    TRenderTarget::Color_4});
}

TCompositeRenderer::~TCompositeRenderer() {
  try {
    // Final release: if the owner is already being destroyed, controllers are only detached and
    // the owner frees them. Runs before the base destructor frees the context.
    ReleaseResources(true);
  } catch (...) {
    // Nothing can be reported from a destructor; the context goes with the base.
  }
}

TNorvaleRenderPassController* TCompositeRenderer::EmissiveBlurCtrl() const { return FEmissiveBlurCtrl; }
TNorvaleRenderPassController* TCompositeRenderer::DeferredCompositeCtrl() const { return FDeferredCompositeCtrl; }
TNorvaleRenderPassController* TCompositeRenderer::FXAACtrl() const { return FFXAACtrl; }
TNorvaleRenderPassController* TCompositeRenderer::GlobalIllumBlurCtrl() const { return FGlobalIllumBlurCtrl; }

// Id, suffix and FNumber joined: an Id of "Main" with FNumber 2 and the FXAA suffix gives
// "Main_FXAA_2".
std::string TCompositeRenderer::PassId(const char* ASuffix) const { return Id() + ASuffix + std::to_string(FNumber); }

void TCompositeRenderer::RebuildContext() {
  TRenderer::RebuildContext();
  // A rebuilt context starts fresh, so the stored translucent distance is applied to it again.
  if (TNorvaleContext* context = Context()) context->SetTranslucentDistance(FTranslucentDistance);
}

// Finds the viewport object through the owner, directly or through a pass controller. It stays
// null for any other owner.
void TCompositeRenderer::PlacePass(TNorvaleRenderPassController* APass) {
  rtl::TComponent* viewport = nullptr;
  if (auto* owner = dynamic_cast<INorvaleViewport*>(Owner()))
    viewport = owner->GetViewportObject();
  else if (auto* pass = dynamic_cast<TNorvaleRenderPassController*>(Owner()); pass && pass->Viewport())
    viewport = pass->Viewport()->GetViewportObject();
  // Gives the pass the renderer's size and scale without resizing it.
  APass->SetViewportSizeAndScaleWithoutResize(viewport, Size(), Scale());
}

void TCompositeRenderer::CreateDeferredCompositeCtrl() {
  if (Flags().Contains(TRendererFlag::IgnoreCompositeCtrl)) return;
  // Replaces any earlier controller, and its pass instance, before creating a new one.
  DestroyPass(FDeferredCompositeCtrl, FDeferredCompositePass, false);
  auto* pass = rtl::Create<TNorvaleRenderPassDeferredComposite>(Owner(), PassId("_DeferredComposite_"));
  FDeferredCompositeCtrl = pass;
  pass->SetRenderer(this);
  // Copies the current saturation and emissive blur, since the setters only reach a controller
  // that already exists.
  pass->SetSaturation(FSaturation);
  pass->SetEmissiveBlur(FEmissiveBlur);
  PlacePass(pass);
}

// Skipped under IgnoreEmissiveBlur. RenderEmissiveBlur then returns the unblurred emissive
// texture.
void TCompositeRenderer::CreateEmissiveBlurCtrl() {
  if (Flags().Contains(TRendererFlag::IgnoreEmissiveBlur)) return;
  DestroyPass(FEmissiveBlurCtrl, FEmissiveBlurPass, false);
  auto* pass = rtl::Create<TNorvaleRenderPassEmissiveBlur>(Owner(), PassId("_EmissiveBlur_"));
  FEmissiveBlurCtrl = pass;
  pass->SetBlurAmount(static_cast<Single>(FEmissiveBlur));
  PlacePass(pass);
}

// Builds three linked controllers, voxelize then global illumination then blur. Each is enabled
// only when FGlobalIllumDetail > 0, and SetGlobalIllumDetail toggles them later.
void TCompositeRenderer::CreateGlobalIllumCtrls() {
  if (Flags().Contains(TRendererFlag::IgnoreGlobalIllum)) return;
  // Voxelization and global illumination come with their pass classes; without them the
  // three passes count as switched off.
  if (!VoxelizePassClass || !GlobalIllumPassClass) return;
  // Needs SharedContext(), because the voxel size is derived from the context and the detail
  // level.
  DestroyPass(FVoxelizeCtrl, FVoxelizePass, false);
  FVoxelizeCtrl = VoxelizePassClass(Owner(), PassId("_Voxelize_"));
  FVoxelizeCtrl->SetEnabled(FGlobalIllumDetail > 0);
  PlacePass(FVoxelizeCtrl);
  // The grid is rasterized at its own size: set after the renderer's size was handed over.
  if (auto* voxelize = dynamic_cast<TNorvaleRenderPassVoxelize*>(FVoxelizeCtrl))
    voxelize->SetVoxelSize(TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(SharedContext(), FGlobalIllumDetail));
  DestroyPass(FGlobalIllumCtrl, FGlobalIllumPass, false);
  FGlobalIllumCtrl = GlobalIllumPassClass(Owner(), PassId("_GlobalIllum_"));
  FGlobalIllumCtrl->SetEnabled(FGlobalIllumDetail > 0);
  PlacePass(FGlobalIllumCtrl);
  if (auto* gi = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(FGlobalIllumCtrl)) {
    // The global illumination pass reads its geometry from the voxelize controller just created.
    gi->SetVoxelGeometry(FVoxelizeCtrl);
    gi->SetShadowStrength(FShadowStrength);
    gi->SetReflectionStrength(FReflectionStrength);
  }
  // The blur reads the global illumination controller, so it is created last and linked after
  // placement.
  DestroyPass(FGlobalIllumBlurCtrl, FGlobalIllumBlurPass, false);
  auto* blur = rtl::Create<TNorvaleRenderPassGlobalIllumBlur>(Owner(), PassId("_GlobalIllumBlur_"));
  FGlobalIllumBlurCtrl = blur;
  blur->SetEnabled(FGlobalIllumDetail > 0);
  blur->SetBlurAmount(FGlobalIllumSoftness);
  PlacePass(blur);
  blur->SetGlobalIllumPass(FGlobalIllumCtrl);
}

// Depends on the deferred composite controller as its input. Any old FXAA controller is destroyed
// even when no new one can be made.
void TCompositeRenderer::CreateFXAACtrl() {
  DestroyPass(FFXAACtrl, FFXAAPass, false);
  // Without a composite controller (IgnoreCompositeCtrl), no FXAA controller exists.
  if (!FDeferredCompositeCtrl) return;
  auto* pass = rtl::Create<TNorvaleRenderPassFXAA>(Owner(), PassId("_FXAA_"));
  FFXAACtrl = pass;
  pass->SetIterations(FXAASteps);
  pass->SetInputPass(FDeferredCompositeCtrl);
  PlacePass(pass);
}

void TCompositeRenderer::DestroyPass(TNorvaleRenderPassController*& AControl, TRenderPass*& APass, bool AFinal) {
  // The pass instance is always freed. The next Render… call creates it again from the controller.
  if (APass) APass->Free();
  APass = nullptr;
  TNorvaleRenderPassController* control = AControl;
  // Both references are cleared before any return, so the caller never keeps a pointer to a freed
  // or detached object.
  AControl = nullptr;
  if (!control) return;
  rtl::TComponent* owner = Owner();
  // Tells whether the owner component is being destroyed, in which case it frees its own children.
  const bool ownerGoes = owner && owner->ComponentState().Contains(rtl::csDestroying);
  // A renderer that is replaced takes its passes along; only an owner that is going away
  // frees them itself.
  if (AFinal && ownerGoes) {
    if (control->Renderer() == this) control->SetRenderer(nullptr);
    return;
  }
  // Removes the controller from the viewport's list before freeing it. This is skipped when the
  // viewport object is itself being destroyed.
  if (auto* viewport = dynamic_cast<INorvaleViewport*>(owner)) {
    viewport->RemoveRenderPass(control);
  } else if (auto* pass = dynamic_cast<TNorvaleRenderPassController*>(owner); pass && pass->Viewport()) {
    if (!pass->Viewport()->GetViewportObject()->ComponentState().Contains(rtl::csDestroying))
      pass->Viewport()->RemoveRenderPass(control);
  }
  // Any other owner gets no removal, and the controller is just freed.
  control->Free();
}

void TCompositeRenderer::DestroyDeferredCompositeCtrl(bool AFinal) {
  DestroyPass(FDeferredCompositeCtrl, FDeferredCompositePass, AFinal);
}
void TCompositeRenderer::DestroyEmissiveBlurCtrl(bool AFinal) { DestroyPass(FEmissiveBlurCtrl, FEmissiveBlurPass, AFinal); }
// Frees in creation order: voxelize, global illumination, blur.
void TCompositeRenderer::DestroyGlobalIllumCtrls(bool AFinal) {
  DestroyPass(FVoxelizeCtrl, FVoxelizePass, AFinal);
  DestroyPass(FGlobalIllumCtrl, FGlobalIllumPass, AFinal);
  DestroyPass(FGlobalIllumBlurCtrl, FGlobalIllumBlurPass, AFinal);
}
void TCompositeRenderer::DestroyFXAACtrl(bool AFinal) { DestroyPass(FFXAACtrl, FFXAAPass, AFinal); }

// Builds one render-target channel of at least 1×1 at the renderer's size. Initialize comes last,
// after every setting.
fmx::TTexture* TCompositeRenderer::CreateChannelTexture(TPixelFormatEx AComponents, TPixelFormatEx AFormat,
                                                        TNorvaleTextureDataType ADataType, Single AScale,
                                                        bool AClampToEdge) {
  TNorvaleTexture* texture = TNorvaleTexture::Create();
  texture->SetStyle({fmx::TTextureStyle::RenderTarget});
  texture->SetComponents(AComponents);
  texture->SetFormat(AFormat);
  texture->SetDataType(ADataType);
  // Only the caller that asks for it gets clamp-to-edge wrapping on both axes.
  if (AClampToEdge) {
    texture->SetWrapS(TNorvaleTextureWrap::ClampToEdge);
    texture->SetWrapT(TNorvaleTextureWrap::ClampToEdge);
  }
  texture->SetSize(std::max(Size().X, 1), std::max(Size().Y, 1));
  texture->SetTextureScale(AScale);
  texture->Initialize();
  return texture;
}

void TCompositeRenderer::SetupResources() {
  // Goes through the virtual ReleaseResources, so every controller and texture is freed before the
  // new ones are created.
  TRenderer::SetupResources();
  CreateDeferredCompositeCtrl();
  CreateEmissiveBlurCtrl();
  CreateGlobalIllumCtrls();
  // Must follow CreateDeferredCompositeCtrl, which supplies the FXAA input.
  CreateFXAACtrl();
  // Under IgnoreRenderTargets, only the controllers exist and all six texture pointers stay null.
  if (Flags().Contains(TRendererFlag::IgnoreRenderTargets)) return;
  using F = TPixelFormatEx;
  using D = TNorvaleTextureDataType;
  FAlbedoTexture = CreateChannelTexture(F::RGBA8, F::BGRA, D::dtUnsignedByte, Scale(), false);
  FTranslucentAlbedoTexture = CreateChannelTexture(F::RGBA16F, F::BGRA, D::dtHalfFloat, Scale(), false);
  FAlphaTexture = CreateChannelTexture(F::R16F, F::Alpha, D::dtHalfFloat, Scale(), false);
  // Positions are the only channel with clamp-to-edge.
  FPositionTexture = CreateChannelTexture(F::RGBA16F, F::BGRA, D::dtHalfFloat, Scale(), true);
  FNormalsTexture = CreateChannelTexture(F::RGB16F, F::BGR, D::dtHalfFloat, Scale(), false);
  // Emissive is the only channel that does not take Scale(); it gets texture scale 0.25.
  FEmissiveTexture = CreateChannelTexture(F::RGB8, F::BGR, D::dtUnsignedByte, 0.25f, false);
}

// Controllers first, then all six textures. Each pointer is nulled, which is what the null checks
// in DoApply rely on.
void TCompositeRenderer::ReleaseResources(bool AFinal) {
  DestroyDeferredCompositeCtrl(AFinal);
  DestroyEmissiveBlurCtrl(AFinal);
  DestroyGlobalIllumCtrls(AFinal);
  DestroyFXAACtrl(AFinal);
  for (fmx::TTexture** texture : {&FEmissiveTexture, &FNormalsTexture, &FPositionTexture, &FAlphaTexture,
                                  &FAlbedoTexture, &FTranslucentAlbedoTexture}) {
    if (*texture) (*texture)->Free();
    *texture = nullptr;
  }
}

void TCompositeRenderer::SetTranslucentDistance(Single AValue) {
  // Kept within 1..10000, so 0.5 becomes 1 and 20000 becomes 10000, then passed on to the context
  // if one exists.
  FTranslucentDistance = std::clamp(AValue, 1.0f, 10000.0f);
  if (TNorvaleContext* context = Context()) context->SetTranslucentDistance(FTranslucentDistance);
}

void TCompositeRenderer::SetSaturation(const fmx::TPoint3D& AValue) {
  FSaturation = AValue;
  // Forwarded only if the composite controller exists; otherwise it is picked up at creation.
  if (auto* pass = dynamic_cast<TNorvaleRenderPassDeferredComposite*>(FDeferredCompositeCtrl)) pass->SetSaturation(AValue);
}

void TCompositeRenderer::SetEmissiveBlur(Integer AValue) {
  // Kept within 0..15, so 20 becomes 15. At 0, RenderEmissiveBlur returns the unblurred emissive
  // texture.
  FEmissiveBlur = std::clamp<Integer>(AValue, 0, 15);
  if (auto* pass = dynamic_cast<TNorvaleRenderPassDeferredComposite*>(FDeferredCompositeCtrl))
    pass->SetEmissiveBlur(FEmissiveBlur);
  if (auto* pass = dynamic_cast<TNorvaleRenderPassBlur*>(FEmissiveBlurCtrl))
    pass->SetBlurAmount(static_cast<Single>(FEmissiveBlur));
}

void TCompositeRenderer::SetGlobalIllumDetail(Integer AValue) {
  // Kept within 0..7. At 0, every global illumination controller is disabled and Composite passes
  // no global illumination input.
  FGlobalIllumDetail = std::clamp<Integer>(AValue, 0, 7);
  if (FVoxelizeCtrl) {
    if (FGlobalIllumDetail < 1) {
      FVoxelizeCtrl->SetEnabled(false);
    } else {
      // The voxel grid is resized to the new detail before the pass is enabled again.
      if (auto* voxelize = dynamic_cast<TNorvaleRenderPassVoxelize*>(FVoxelizeCtrl))
        voxelize->SetVoxelSize(TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(SharedContext(), FGlobalIllumDetail));
      FVoxelizeCtrl->SetEnabled(true);
    }
  }
  if (FGlobalIllumCtrl) FGlobalIllumCtrl->SetEnabled(FGlobalIllumDetail > 0);
  if (FGlobalIllumBlurCtrl) FGlobalIllumBlurCtrl->SetEnabled(FGlobalIllumDetail > 0);
}

void TCompositeRenderer::SetGlobalIllumSoftness(Single AValue) {
  // Kept within 0..5. At 0, the blur pass is skipped and Composite reads the unblurred global
  // illumination.
  FGlobalIllumSoftness = std::clamp(AValue, 0.0f, 5.0f);
  if (auto* pass = dynamic_cast<TNorvaleRenderPassBlur*>(FGlobalIllumBlurCtrl)) pass->SetBlurAmount(FGlobalIllumSoftness);
}

void TCompositeRenderer::SetShadowStrength(Single AValue) {
  // Kept within 0..10 and forwarded to the global illumination controller, if it exists.
  // SetReflectionStrength below does the same.
  FShadowStrength = std::clamp(AValue, 0.0f, 10.0f);
  if (auto* gi = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(FGlobalIllumCtrl)) gi->SetShadowStrength(FShadowStrength);
}

void TCompositeRenderer::SetReflectionStrength(Single AValue) {
  FReflectionStrength = std::clamp(AValue, 0.0f, 10.0f);
  if (auto* gi = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(FGlobalIllumCtrl))
    gi->SetReflectionStrength(FReflectionStrength);
}

void TCompositeRenderer::SetFXAA(Integer AValue) {
  // Kept within 0..8. At 0, RenderFXAA returns without running the pass.
  FXAASteps = std::clamp<Integer>(AValue, 0, 8);
  if (FFXAACtrl) FFXAACtrl->SetIterations(FXAASteps);
}

bool TCompositeRenderer::BeginOpaqueRendering() {
  TNorvaleContext* context = Context();
  if (!context) return false;
  // Composite leaves the composite texture in Color_0, so albedo is put back before the base
  // clears and prepares the targets.
  if (FAlbedoTexture) context->AttachTextureToDefaultBuffer(FAlbedoTexture, TRenderTarget::Color_0);
  return TRenderer::BeginOpaqueRendering();
}

fmx::TTexture* TCompositeRenderer::RenderEmissiveBlur(PRenderContext ARenderContext) {
  TNorvaleContext* context = Context();
  if (!context) return nullptr;
  // No blur wanted: the emissive channel itself goes to the composite.
  if (Flags().Contains(TRendererFlag::IgnoreEmissiveBlur) || FEmissiveBlur <= 0) return FEmissiveTexture;
  auto* pass = dynamic_cast<TNorvaleRenderPassEmissiveBlur*>(FEmissiveBlurCtrl);
  // The pass instance is created on first use and then reused. The controller gets its amount and
  // input at that moment.
  if (!FEmissiveBlurPass) {
    if (!pass) throw rtl::Exception("renderer do not contain emissive blur render-pass");
    FEmissiveBlurPass = pass->CreateRenderPassInstance(context);
    pass->SetBlurAmount(static_cast<Single>(FEmissiveBlur));
    pass->SetEmissiveTexture(FEmissiveTexture);
  }
  context->ExecuteRenderPass(FEmissiveBlurPass, ARenderContext);
  // The output is read from the controller after the pass has run.
  return pass->GetFinalOutputTexture();
}

void TCompositeRenderer::RenderGlobalIllumination(PRenderContext ARenderContext) {
  TNorvaleContext* context = Context();
  // Does nothing when global illumination is ignored or the detail is 0.
  if (!context || Flags().Contains(TRendererFlag::IgnoreGlobalIllum) || FGlobalIllumDetail <= 0) return;
  // Each instance is created from its controller on first use. A missing controller throws at that
  // point.
  if (!FVoxelizePass) {
    if (!FVoxelizeCtrl) throw rtl::Exception("renderer do not contain global illumination voxelize render-pass");
    FVoxelizePass = FVoxelizeCtrl->CreateRenderPassInstance(context);
  }
  context->ExecuteRenderPass(FVoxelizePass, ARenderContext);
  if (!FGlobalIllumPass) {
    if (!FGlobalIllumCtrl) throw rtl::Exception("renderer do not contain global illumination render-pass");
    FGlobalIllumPass = FGlobalIllumCtrl->CreateRenderPassInstance(context);
    if (auto* gi = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(FGlobalIllumCtrl)) {
      gi->SetPosition(FPositionTexture);
      gi->SetNormals(FNormalsTexture);
      gi->SetVoxelGeometry(FVoxelizeCtrl);
    }
  }
  context->ExecuteRenderPass(FGlobalIllumPass, ARenderContext);
  // The blur instance is created even when softness is 0, but it runs only when softness is above
  // 0.
  if (!FGlobalIllumBlurPass) {
    auto* blur = dynamic_cast<TNorvaleRenderPassGlobalIllumBlur*>(FGlobalIllumBlurCtrl);
    if (!blur) throw rtl::Exception("renderer do not contain global illumination blurring render-pass");
    FGlobalIllumBlurPass = blur->CreateRenderPassInstance(context);
    blur->SetGlobalIllumPass(FGlobalIllumCtrl);
  }
  if (FGlobalIllumSoftness > 0) context->ExecuteRenderPass(FGlobalIllumBlurPass, ARenderContext);
}

void TCompositeRenderer::RenderFXAA(PRenderContext ARenderContext) {
  TNorvaleContext* context = Context();
  if (!context || FXAASteps <= 0) return;
  auto* pass = dynamic_cast<TNorvaleRenderPassFXAA*>(FFXAACtrl);
  // Created once and reused, with the composite controller's output as its input texture.
  if (!FFXAAPass) {
    if (!pass) throw rtl::Exception("renderer do not contain fxaa render-pass");
    FFXAAPass = pass->CreateRenderPassInstance(context);
    pass->SetIterations(FXAASteps);
    pass->SetCompositeInputTexture(FDeferredCompositeCtrl ? FDeferredCompositeCtrl->GetOutputTexture() : nullptr);
  }
  context->ExecuteRenderPass(FFXAAPass, ARenderContext);
}

namespace {

// The passes run on contexts of their own over the one GL context, and each leaves no frame
// buffer bound when it ends: the frame buffer on top of AContext's stack is bound again.
void RebindCurrentBuffer(TNorvaleContext* AContext) {
  // Does nothing when no buffer is bound.
  if (TFrameBufferObject* top = AContext->GetCurrentlyBoundBuffer()) {
    AContext->PopFBO();
    top->Bind(AContext);
  }
}

}  // namespace

// Order matters: global illumination and emissive blur run first, because the composite reads
// their results, and FXAA runs last on the composite output.
void TCompositeRenderer::Composite(PRenderContext ARenderContext) {
  TNorvaleContext* context = Context();
  if (!context) return;
  TMemoryBarrierFlags all;
  // Sets every barrier flag with ordinal 0 through 12 before the passes run.
  for (int i = 0; i < 13; ++i) all.Include(static_cast<TMemoryBarrierFlag>(i));
  context->SetMemoryBarrierBits(all);
  RenderGlobalIllumination(ARenderContext);
  fmx::TTexture* emissive = RenderEmissiveBlur(ARenderContext);
  // The passes above leave no frame buffer bound, so the current one is rebound before the
  // composite.
  RebindCurrentBuffer(context);
  auto* pass = dynamic_cast<TNorvaleRenderPassDeferredComposite*>(FDeferredCompositeCtrl);
  if (!FDeferredCompositePass) {
    if (!pass) throw rtl::Exception("renderer do not contain composite render-pass");
    FDeferredCompositePass = pass->CreateRenderPassInstance(context);
  }
  // Checked again on every call: an instance may already exist, but the setters below need the
  // controller itself.
  if (!pass) throw rtl::Exception("renderer do not contain composite render-pass");
  // The composite writes the final image into the composite texture through Color_0 of the default
  // buffer.
  if (CompositeTexture()) context->AttachTextureToDefaultBuffer(CompositeTexture()->Texture(), TRenderTarget::Color_0);
  pass->SetAlbedo(FAlbedoTexture);
  pass->SetTranslucentAlbedo(FTranslucentAlbedoTexture);
  pass->SetAlpha(FAlphaTexture);
  pass->SetPosition(FPositionTexture);
  pass->SetNormals(FNormalsTexture);
  pass->SetEmissive(emissive);
  pass->SetEmissiveBlur(FEmissiveBlur);
  TNorvaleRenderPassController* gi = nullptr;
  // Detail above 0 with softness above 0 gives the blurred output, and softness 0 gives the raw
  // pass; detail 0 gives null.
  if (FGlobalIllumDetail > 0) gi = FGlobalIllumSoftness > 0 ? FGlobalIllumBlurCtrl : FGlobalIllumCtrl;
  pass->SetGlobalIllumPass(gi);
  context->ExecuteRenderPass(FDeferredCompositePass, ARenderContext);
  // Only after the composite has run, since FXAA reads its output.
  RenderFXAA(ARenderContext);
}

// --- TForwardRenderer ------------------------------------------------------------------------

TForwardRenderer::TForwardRenderer(std::string AId, rtl::TComponent* AOwner, TRendererFlags AFlags,
                                   TOnRendererCreateCompositeTexture ACompositeTextureEvent)
    : TCompositeRenderer(std::move(AId), AOwner, AFlags, std::move(ACompositeTextureEvent)) {
  // Same five targets as TCompositeRenderer; DoApply attaches the matching textures.
  SetRenderTargets({TRenderTarget::Color_0, TRenderTarget::Color_1, TRenderTarget::Color_2, TRenderTarget::Color_3,
                    TRenderTarget::Color_4});
}

void TForwardRenderer::DoApply() {
  // Builds the context on the first Apply, when BuildForOwner could not.
  if (!SharedContext()) RebuildContext();
  TNorvaleContext* context = Context();
  if (!context) return;
  // Creates the controllers and textures when any of the three textures is missing. Under
  // IgnoreRenderTargets none are ever created, so this repeats on each call.
  if (!AlphaTexture() || !AlbedoTexture() || !TranslucentAlbedoTexture()) SetupResources();
  // With both flags set, the composite texture is the only target of both buffers.
  if (Flags().Contains(TRendererFlag::IgnoreRenderTargets) && Flags().Contains(TRendererFlag::IgnoreCompositeCtrl)) {
    if (CompositeTexture()) {
      context->AttachTextureToDefaultBuffer(CompositeTexture()->Texture(), TRenderTarget::Color_0);
      context->AttachTextureToTranslucentBuffer(CompositeTexture()->Texture(), TRenderTarget::Color_0);
    }
    return;
  }
  // IgnoreRenderTargets alone leaves no textures to attach.
  if (!AlbedoTexture()) return;
  // Default buffer: albedo, alpha, position, normals and emissive in Color_0..4, matching the
  // targets cleared in BeginOpaqueRendering.
  context->AttachTextureToDefaultBuffer(AlbedoTexture(), TRenderTarget::Color_0);
  context->AttachTextureToDefaultBuffer(AlphaTexture(), TRenderTarget::Color_1);
  context->AttachTextureToDefaultBuffer(PositionTexture(), TRenderTarget::Color_2);
  context->AttachTextureToDefaultBuffer(NormalsTexture(), TRenderTarget::Color_3);
  context->AttachTextureToDefaultBuffer(EmissiveTexture(), TRenderTarget::Color_4);
  // Translucent buffer: accumulated colour goes to its own texture, while alpha, position, normals
  // and emissive are the same textures as the default buffer. Translucent layers blend into them
  // through indices 1..4.
  context->AttachTextureToTranslucentBuffer(TranslucentAlbedoTexture(), TRenderTarget::Color_0);
  context->AttachTextureToTranslucentBuffer(AlphaTexture(), TRenderTarget::Color_1);
  context->AttachTextureToTranslucentBuffer(PositionTexture(), TRenderTarget::Color_2);
  context->AttachTextureToTranslucentBuffer(NormalsTexture(), TRenderTarget::Color_3);
  context->AttachTextureToTranslucentBuffer(EmissiveTexture(), TRenderTarget::Color_4);
}

}  // namespace Norvale
