/*
 * Implements the engine's 3D context on top of the framework context. It covers the scene bracket
 * under the canvas lock, the default, multisample and translucent frame buffers with a stack of
 * bound ones, and per-buffer blending. Lights are kept twice at matching indices, and a
 * render-pass stack runs alongside intermediate passes that are drawn again after each batch. Clip
 * planes and lazily rebuilt projection and screen matrices complete the state. Linked programs
 * live in a process-wide owning list, indexed by their vertex and pixel stage handles. One-texel
 * colour textures are cached per colour until a context reset message arrives.
 */
#include "Norvale.Context.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <unordered_map>
#include <utility>

#include "Norvale.Context.Backend.h"
#include "Norvale.Context.Texturing.h"
#include "fmx/Bitmaps.h"
#include "fmx/Messaging.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleContext, "Norvale.Context")

namespace {

// Linked programs of all contexts; the list owns them.
std::vector<rtl::TOwned<TShaderProgram>>& ProgramList() {
  // A function-local static: it is built on first use and shared by every context.
  static std::vector<rtl::TOwned<TShaderProgram>> list;
  return list;
}

// The cached programs by their vertex and pixel stage handles (the other stages do not
// count). The cache adds a program only for a pair it does not hold, so a pair names one
// program: the first one linked with it.
struct TStagePairHash {
  std::size_t operator()(const std::pair<NativeUInt, NativeUInt>& APair) const {
    // Multiplying the first handle before the XOR keeps (a, b) and (b, a) apart in most cases.
    // Equal hashes only lengthen a bucket search, because the map compares the full pair.
    return std::hash<NativeUInt>()(APair.first * 0x9E3779B97F4A7C15ull ^ APair.second);
  }
};
std::unordered_map<std::pair<NativeUInt, NativeUInt>, TShaderProgram*, TStagePairHash>& ProgramsByStages() {
  static std::unordered_map<std::pair<NativeUInt, NativeUInt>, TShaderProgram*, TStagePairHash> programs;
  return programs;
}

TShaderProgram* FindCachedProgram(NativeUInt AVS, NativeUInt APS) {
  const auto& programs = ProgramsByStages();
  const auto it = programs.find({AVS, APS});
  return it == programs.end() ? nullptr : it->second;
}

void AddCachedProgram(rtl::TOwned<TShaderProgram> AProgram) {
  // emplace leaves an existing entry for the pair in place. The list still takes ownership of the
  // new program either way.
  ProgramsByStages().emplace(std::pair{AProgram->VS(), AProgram->PS()}, AProgram.get());
  // The raw pointer goes into the map first, then ownership moves into the list; AProgram is empty
  // after this line.
  ProgramList().push_back(std::move(AProgram));
}

rtl::TOwned<TExtensions>& ExtensionList() {
  static rtl::TOwned<TExtensions> list;
  return list;
}

// The default blending has been applied to draw buffer 0 (done once, on the first read
// of Blendings).
bool GDefaultBlendingApplied = false;

// The material of a pass controller's material source: the object itself when it is a
// material, else what its source hands out.
fmx::TMaterial* ValidMaterialOf(rtl::TObject* ASource) {
  if (!ASource) return nullptr;
  if (auto* material = dynamic_cast<fmx::TMaterial*>(ASource)) return material;
  // Cross-cast to the interface. An object that is neither gives no material, and the pass then
  // draws without one.
  if (auto* source = dynamic_cast<IValidMaterialSource*>(ASource)) return source->GetValidMaterial();
  return nullptr;
}

// Only m11 and m41 are tested, so any matrix with m11 = 1 and m41 = 0 counts as identity, whatever
// its other entries are.
bool IsIdentityRenderTo(const fmx::TMatrix3D& M) { return M.m11 == 1 && M.m41 == 0; }

}  // namespace

// --- Class-level queries -------------------------------------------------------------------

fmx::TContextStyles TNorvaleContextClass::Style() const { return TNorvaleContext::PlatformClass().PlatformStyle(); }

Integer TNorvaleContextClass::MaxLightCount() const {
  return TNorvaleContext::PlatformClass().PlatformMaxLightCount();
}

Integer TNorvaleContextClass::MaxTextureSize() const {
  return TNorvaleContext::PlatformClass().PlatformMaxTextureSize();
}

namespace {

// AClass as an engine class, nullptr when it is none. The cast is kept for the class it was
// made for: the default class changes rarely and is asked for on every draw (per thread, so
// no thread waits for another).
const TNorvaleContextClass* AsEngineClass(fmx::TContextClass AClass) {
  // Each thread keeps the last class it saw and the cast result. A nullptr result is kept too, so
  // a non-engine class costs one dynamic_cast until the default class changes.
  thread_local fmx::TContextClass seen = nullptr;
  thread_local const TNorvaleContextClass* engine = nullptr;
  if (AClass != seen) {
    engine = dynamic_cast<const TNorvaleContextClass*>(AClass);
    seen = AClass;
  }
  return engine;
}

}  // namespace

const TNorvaleContextClass& TNorvaleContext::PlatformClass() {
  const TNorvaleContextClass* result = AsEngineClass(fmx::TContextManager::DefaultContextClass());
  // Throws instead of returning an empty reference. IsContextAvailable asks the same question
  // without throwing.
  if (!result) throw fmx::EContext3DException("The default 3D context class is not an engine context class");
  return *result;
}

bool TNorvaleContext::IsContextAvailable() {
  // Without a default class there is nothing to cast, so the answer is false.
  if (!fmx::TContextManager::HasDefaultContextClass()) return false;
  const TNorvaleContextClass* platform = AsEngineClass(fmx::TContextManager::DefaultContextClass());
  return platform && platform->PlatformIsContextAvailable();
}

TExtensions* TNorvaleContext::Extensions() {
  auto& list = ExtensionList();
  // Created on the first request and kept until FreeExtensions; all contexts share this one
  // instance.
  if (!list) list = CreateExtensions();
  return list.get();
}

void TNorvaleContext::FreeExtensions() { ExtensionList().reset(); }

namespace {
std::map<std::uint32_t, rtl::TOwned<TNorvaleTexture>>& StandIns() {
  static std::map<std::uint32_t, rtl::TOwned<TNorvaleTexture>> standIns;
  return standIns;
}
}  // namespace

fmx::TTexture* TNorvaleContext::StandInTexture(fmx::TAlphaColor AColor) {
  // Because the static is initialised only once, the reset handler is registered on the first call
  // and never again.
  static const int resetSubscription = fmx::TMessageManager::DefaultManager().SubscribeToMessage<fmx::TContextResetMessage>(
      [](rtl::TObject*, fmx::TMessageBase*) {
        // Each handle is set to 0, then clear frees the textures, so the next request builds new
        // ones.
        for (auto& [color, texture] : StandIns()) texture->SetHandle(0);
        StandIns().clear();
      });
  (void)resetSubscription;
  // operator[] inserts an empty slot for a new colour. The full 32-bit colour is the key, alpha
  // included, so opaque and transparent white are two separate textures.
  rtl::TOwned<TNorvaleTexture>& slot = StandIns()[static_cast<std::uint32_t>(AColor)];
  if (!slot) {
    fmx::TBitmap texel(1, 1);
    texel.Clear(AColor);
    rtl::TOwned<TNorvaleTexture> made(TNorvaleTexture::Create());
    made->Assign(&texel);
    // The map owns the texture. Callers get a borrowed pointer that lasts until a reset message or
    // FreeStandInTextures.
    slot = std::move(made);
  }
  return slot.get();
}

void TNorvaleContext::FreeStandInTextures() { StandIns().clear(); }

void TNorvaleContext::ResetDrawCallDiagnostics() {
  DrawCalls = 0;
  DrawInstances = 0;
  TotalVertexCount = 0;
  TotalIndexCount = 0;
}

// --- Construction --------------------------------------------------------------------------

TNorvaleContext::~TNorvaleContext() = default;

void TNorvaleContext::SetPointSpriteDefaults() {
  FPointThreshold = 5.0f;
  FPointSizeMin = 1.0f;
  FPointSizeMax = 512.0f;
}

void TNorvaleContext::CreateFromWindow(fmx::TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                       fmx::TMultisample AMultisample, bool ADepthStencil) {
  // Starts with an empty FBO stack and the default point sizes, then runs the inherited creation.
  FFBOStack.clear();
  SetPointSpriteDefaults();
  inherited::CreateFromWindow(AParent, AWidth, AHeight, AMultisample, ADepthStencil);
}

void TNorvaleContext::CreateFromTexture(fmx::TTexture* ATexture, fmx::TMultisample AMultisample, bool ADepthStencil) {
  // Unlike CreateFromWindow, the inherited creation runs first and the point defaults are set
  // after it. A context that did not become valid throws before any pass list or buffer is made.
  inherited::CreateFromTexture(ATexture, AMultisample, ADepthStencil);
  FSmoothTargets = {};
  if (!Valid()) throw rtl::Exception("TNorvaleContext.CreateFromTexture failed - invalid context");
  SetPointSpriteDefaults();
  // The pass list is bound to this context and freed in BeforeDestruction.
  FPasses = std::make_unique<TRenderPasses>(this);
  if (Valid()) CreateBuffer();
}

void TNorvaleContext::InitContext() {
  inherited::InitContext();
  FNearPlane = DefaultNearPlane;
  FFarPlane = DefaultFarPlane;
  // Only FShaderLights is cleared here; this method does not touch Lights().
  FShaderLights.clear();
}

void TNorvaleContext::BeforeDestruction() {
  // The stacks and pass pointers are cleared before the pass list is freed, so nothing points into
  // freed passes while the inherited teardown runs.
  FFBOStack.clear();
  FRenderPassStack.clear();
  FCurrentPass = nullptr;
  FIntermediatePasses.clear();
  FPasses.reset();
  FreeInstanceBuffer();
  FShaderLights.clear();
  inherited::BeforeDestruction();
}

void TNorvaleContext::DoFreeBuffer() {
  // FreeAndNil leaves each pointer at nullptr, which BindDefaultBuffer, DoResize and
  // LinkDepthBufferToTranslucentBuffer test.
  rtl::FreeAndNil(FDefaultMSFrameBuf);
  rtl::FreeAndNil(FDefaultFrameBuf);
  rtl::FreeAndNil(FTranslucentBuf);
}

void TNorvaleContext::DoResize() {
  if (!Valid()) return;
  // The multisample buffer takes precedence: when it exists, the plain default buffer is not
  // resized here.
  if (FDefaultMSFrameBuf)
    FDefaultMSFrameBuf->Resize(Width(), Height());
  else if (FDefaultFrameBuf)
    FDefaultFrameBuf->Resize(Width(), Height());
  // The translucent buffer is resized on its own, whichever default buffer exists.
  if (FTranslucentBuf) FTranslucentBuf->Resize(Width(), Height());
}

// --- Frame buffers -------------------------------------------------------------------------

void TNorvaleContext::PushFBO(TFrameBufferObject* AFBO) { FFBOStack.push_back(AFBO); }

TFrameBufferObject* TNorvaleContext::PopFBO() {
  // Popping an empty stack returns nullptr rather than failing.
  if (FFBOStack.empty()) return nullptr;
  TFrameBufferObject* top = FFBOStack.back();
  FFBOStack.pop_back();
  return top;
}

TFrameBufferObject* TNorvaleContext::GetCurrentlyBoundBuffer() const {
  return FFBOStack.empty() ? nullptr : FFBOStack.back();
}

void TNorvaleContext::BindDefaultBuffer() {
  // Same precedence as DoResize: the multisample buffer when present, else the plain one, else
  // nothing is bound.
  if (FDefaultMSFrameBuf)
    FDefaultMSFrameBuf->Bind(this);
  else if (FDefaultFrameBuf)
    FDefaultFrameBuf->Bind(this);
}

void TNorvaleContext::UnbindDefaultBuffer() {
  if (FDefaultMSFrameBuf)
    FDefaultMSFrameBuf->Unbind(this);
  else if (FDefaultFrameBuf)
    FDefaultFrameBuf->Unbind(this);
}

fmx::TTexture* TNorvaleContext::GetDefaultTexture() const {
  // Always the plain default buffer's colour target, even while a multisample buffer exists.
  return FDefaultFrameBuf ? FDefaultFrameBuf->GetTextureByRenderTarget(TRenderTarget::Color_0) : nullptr;
}

fmx::TTexture* TNorvaleContext::GetCurrentTexture() const {
  if (TFrameBufferObject* top = GetCurrentlyBoundBuffer()) return top->GetTextureByRenderTarget(TRenderTarget::Color_0);
  // With no FBO pushed, this falls back to the context's own texture from the framework.
  return Texture();
}

namespace {
void AttachTo(fmx::TContext3D* AContext, TFrameBufferObject* ABuffer, fmx::TTexture* ATexture,
              TRenderTarget ATarget) {
  if (!ATexture || !ABuffer) return;
  // A texture without a GL handle is initialised before it is attached.
  if (ATexture->Handle() == 0) ATexture->Initialize();
  ABuffer->AttachTexture(AContext, ATexture, ATarget);
}
}  // namespace

void TNorvaleContext::AttachTextureToDefaultBuffer(fmx::TTexture* ATexture, TRenderTarget ATarget) {
  AttachTo(this, FDefaultFrameBuf, ATexture, ATarget);
}

void TNorvaleContext::AttachTextureToTranslucentBuffer(fmx::TTexture* ATexture, TRenderTarget ATarget) {
  AttachTo(this, FTranslucentBuf, ATexture, ATarget);
}

void TNorvaleContext::LinkDepthBufferToTranslucentBuffer() {
  if (!FTranslucentBuf) return;
  fmx::TPoint size;
  if (fmx::TTexture* texture = GetCurrentTexture()) {
    size = {texture->Width(), texture->Height()};
  } else {
    // Without a target texture the size is the context size in pixels. Example: 800 × 600 at scale
    // 1.5 gives 1200 × 900.
    size = {static_cast<Integer>(std::lround(Width() * Scale())), static_cast<Integer>(std::lround(Height() * Scale()))};
  }
  // The depth buffer comes from the multisample buffer when there is one.
  TFrameBufferObject* source = FDefaultMSFrameBuf ? FDefaultMSFrameBuf : FDefaultFrameBuf;
  if (!source) return;
  FTranslucentBuf->AttachDepthBuffer(source->DepthBuf(), size);
}

// --- Scene bracket -------------------------------------------------------------------------

bool TNorvaleContext::BeginSceneRendering() {
  // The lock is taken on every call. It is released by the failure path, by the catch, or by
  // EndSceneRendering, so each successful call needs exactly one EndSceneRendering.
  fmx::TCanvasLock::Lock();
  try {
    bool result = true;
    if (FBeginSceneCount == 0) {
      // When the global count is above 1, the context states are pushed before this scene starts.
      if (GlobalBeginSceneCount() > 1) PushContextStates();
      result = DoBeginScene();
      if (!result) fmx::TCanvasLock::Unlock();
    }
    // Nested calls only raise the count; DoBeginScene runs for the outermost one alone.
    if (result) ++FBeginSceneCount;
    return result;
  } catch (...) {
    fmx::TCanvasLock::Unlock();
    throw;
  }
}

void TNorvaleContext::EndSceneRendering() {
  struct TUnlock {
    // The unlock runs on every way out, even when DoEndScene throws, and it balances the lock of
    // the paired BeginSceneRendering.
    ~TUnlock() { fmx::TCanvasLock::Unlock(); }
  } unlock;
  // Only the outermost end does the work. A call made with a count of 0 still unlocks.
  if (FBeginSceneCount == 1) DoEndScene();
  if (FBeginSceneCount > 0) --FBeginSceneCount;
}

bool TNorvaleContext::DoBeginScene() {
  if (!Valid()) return false;
  // Paired with SetContextSize(FOldViewport) in DoEndScene.
  StorePreviousContextSize();
  Integer width, height;
  if (fmx::TTexture* texture = GetCurrentTexture()) {
    width = texture->Width();
    height = texture->Height();
  } else {
    width = static_cast<Integer>(std::lround(Width() * Scale()));
    height = static_cast<Integer>(std::lround(Height() * Scale()));
  }
  SetContextSize(0, 0, width, height);
  NativeInt error = 0;
  // Errors still pending at this point raise here, with their code in the message.
  if (HasAnyErrors(error))
    RaiseContextException(this, "cannot begin rendering scene for %s: %d", {ClassName(), static_cast<Integer>(error)});
  // Without render-pass support the scene does not begin, and BeginSceneRendering releases the
  // lock.
  if (!SupportsRenderPasses()) return false;
  const bool result = inherited::DoBeginScene();
  // A default buffer is bound only when nothing is pushed. The flag is set only if the stack is
  // non-empty after that bind, so DoEndScene unbinds only in that case.
  if (FFBOStack.empty()) {
    BindDefaultBuffer();
    if (!FFBOStack.empty()) FDefaultBufferFallbackBind = true;
  }
  return result;
}

void TNorvaleContext::DoEndScene() {
  if (!Valid()) return;
  SetContextSize(FOldViewport);
  NativeInt error = 0;
  if (HasAnyErrors(error))
    RaiseContextException(this, "cannot end rendering scene for %s: %d", {ClassName(), static_cast<Integer>(error)});
  if (FDefaultBufferFallbackBind) {
    if (!FFBOStack.empty()) UnbindDefaultBuffer();
    FDefaultBufferFallbackBind = false;
  }
  inherited::DoEndScene();
}

// --- States --------------------------------------------------------------------------------

void TNorvaleContext::SetContextStates(TFMXContextStates AStates) {
  // The counter stays raised while the states are set one at a time, and is lowered on both exits,
  // including an exception. Only then does DoSetContextStates see the whole set once.
  ++FMultipleSetContextState;
  try {
    for (int i = 0; i < fmx::ContextStateCount; ++i) {
      const auto state = static_cast<fmx::TContextState>(i);
      if (AStates.Contains(state)) SetContextState(state);
    }
  } catch (...) {
    --FMultipleSetContextState;
    throw;
  }
  --FMultipleSetContextState;
  DoSetContextStates(AStates);
}

// Same walk as MemoryBarrierFlagsToGL, but each bit comes from this context's
// MemoryBarrierFlagToValue.
Cardinal TNorvaleContext::MemoryBarrierFlagsToValue(TMemoryBarrierFlags AFlags) const {
  Cardinal result = 0;
  for (int i = 0; i < MemoryBarrierFlagCount; ++i) {
    const auto flag = static_cast<TMemoryBarrierFlag>(i);
    if (AFlags.Contains(flag)) result |= MemoryBarrierFlagToValue(flag);
  }
  return result;
}

// --- Blending ------------------------------------------------------------------------------

TBlendSetting TNorvaleContext::GetDefaultBlendingOfClass() const { return PlatformClass().GetDefaultBlending(); }

TBlendSettings TNorvaleContext::Blendings() {
  // The flag is a file-level global, so buffer 0 gets the default blending on the first read by
  // any context, not once per context.
  if (!GDefaultBlendingApplied) {
    // Set before the apply, so a read made from inside SetBlendingByIndex does not apply the
    // default again.
    GDefaultBlendingApplied = true;
    SetBlendingByIndex(0, GetDefaultBlendingOfClass());
  }
  return FBlendingBuffers;
}

void TNorvaleContext::SetBlendings(const TBlendSettings& AValue) {
  // Cleared first, then every one of the 32 slots is written through SetBlendingByIndex.
  FBlendingBuffers = TBlendSettings{};
  for (int i = 0; i < BlendSettingCount; ++i) SetBlendingByIndex(static_cast<Cardinal>(i), AValue[i]);
}

TBlendSetting TNorvaleContext::GetBlendingByIndex(Cardinal AIndex) const {
  // The index must be below both the draw-buffer count and the 32 array slots. Any other index
  // gives a disabled default blend, for example index 8 when there are 8 draw buffers.
  if (static_cast<Int64>(AIndex) < MaxDrawBufferCount && AIndex < static_cast<Cardinal>(BlendSettingCount))
    return FBlendingBuffers[AIndex];
  return TBlendSetting::Create(false);
}

// --- Drawing -------------------------------------------------------------------------------

void TNorvaleContext::DoDrawPrimitives(fmx::TPrimitivesKind AKind, const void* AVertices, const void* AIndices,
                                       const fmx::TVertexDeclaration& AVertexDeclaration, Integer AVertexSize,
                                       Integer AVertexCount, Integer AIndexSize, Integer AIndexCount) {
  try {
    fmx::TMaterial* passMaterial = nullptr;
    if (FCurrentPass) {
      // The controller is found once for both questions (each finding is a cross-cast).
      IRenderPassController* controller = FCurrentPass->RenderPassController();
      // A controller that does not support the kind skips the whole draw, including the
      // intermediate passes.
      if (controller && !controller->IsPrimitivesKindSupported(AKind)) return;
      if (rtl::TObject* source = controller ? controller->GetShader() : nullptr) {
        passMaterial = ValidMaterialOf(source);
        // The pass's callback sees the material before it is applied.
        if (FCurrentPass->OnApplyMaterial()) FCurrentPass->OnApplyMaterial()(nullptr, passMaterial);
        ApplyMaterial(passMaterial);
      }
    }
    // Cleared before the batch; the inherited draw may set it once it has read the errors itself.
    FBatchErrorsChecked = false;
    inherited::DoDrawPrimitives(AKind, AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount, AIndexSize,
                                AIndexCount);
    // Errors are read once for the whole draw: after the batch, unless the batch read them
    // itself and nothing else has run since.
    bool checked = FBatchErrorsChecked;
    for (TRenderPass* pass : FIntermediatePasses) {
      rtl::TObject* source = pass->GetControllerShader();
      if (!source) continue;
      // Any further draw makes an earlier check stale, so the errors are read again at the end.
      checked = false;
      fmx::TMaterial* material = ValidMaterialOf(source);
      ApplyMaterial(material);
      inherited::DoDrawPrimitives(AKind, AVertices, AIndices, AVertexDeclaration, AVertexSize, AVertexCount,
                                  AIndexSize, AIndexCount);
      // Each intermediate material is reset right after its own draw, before the next pass applies
      // its material.
      ResetMaterial(material);
    }
    if (passMaterial) {
      checked = false;
      // The pass material stays applied across all intermediate draws and is reset last.
      ResetMaterial(passMaterial);
    }
    if (!checked && HasAnyErrors())
      RaiseContextException(this, "Fehler im Kontext: Methode='%s'.", {"DoDrawPrimitives"});
    // The default program is current after the draw; the backend binds it only when a GL
    // call depends on it before another program is made current.
    if (IsContextAvailable()) ShaderProgramClass()->ActivateDefaultOnNextUse();
  } catch (const rtl::Exception&) {
    // At design time the exception is swallowed, and the draw ends at the point of failure.
    if (!DesignTime) throw;
  }
}

void TNorvaleContext::ApplyMaterial(fmx::TMaterial* AMaterial) {
  if (!AMaterial) return;
  // Apply runs before the lookups below, which query whatever program is current after it.
  AMaterial->Apply(this);
  using P = fmx::TMaterial::TProperty;
  // A matrix the current program has no variable for is not worked out: setting it would
  // find no variable either (the pass materials draw with none of the three).
  auto wanted = [](const std::string& AName) {
    if (AName.empty()) return false;
    TShaderProgram* program = GetCurrentProgram();
    // With no current program every named matrix counts as wanted, so it is set anyway.
    return !program || program->FindUniform(AName) != nullptr;
  };
  const std::string mvp = AMaterial->GetMaterialProperty(P::ModelViewProjection);
  if (wanted(mvp)) SetShaderVariable(mvp, CurrentModelViewProjectionMatrix(), false);
  const std::string mv = AMaterial->GetMaterialProperty(P::ModelView);
  if (wanted(mv)) SetShaderVariable(mv, CurrentMatrix(), false);
  const std::string mvit = AMaterial->GetMaterialProperty(P::ModelViewInverseTranspose);
  // The inverse-transpose is computed only when the program has a uniform for it.
  if (wanted(mvit)) SetShaderVariable(mvit, CurrentMatrix().Inverse().Transpose(), false);
}

void TNorvaleContext::ResetMaterial(fmx::TMaterial* AMaterial) {
  if (AMaterial) AMaterial->Reset(this);
}

void TNorvaleContext::CreateInstanceBuffer() {
  // Created once, lazily; later calls reuse it until FreeInstanceBuffer.
  if (!FInstanceVAO) FInstanceVAO = CreateBufferObject(TBufferUsage::StaticDraw, TBufferBindingTarget::Array, this);
}

void TNorvaleContext::FreeInstanceBuffer() { rtl::FreeAndNil(FInstanceVAO); }

void TNorvaleContext::SetInstances(Integer AInstances, const void* AData) {
  // The count is stored even when it is 0 or negative, and then no data is uploaded.
  FInstanceCount = AInstances;
  if (AInstances <= 0) return;
  CreateInstanceBuffer();
  FInstanceVAO->Bind();
  try {
    // 64 bytes per instance, so 10 instances push 640 bytes, and AData must hold that many.
    FInstanceVAO->Push(AData, static_cast<NativeInt>(AInstances) * 64);
  } catch (...) {
    // The buffer is unbound on failure as on success, then the exception continues.
    FInstanceVAO->Unbind();
    throw;
  }
  FInstanceVAO->Unbind();
}

// --- Lights --------------------------------------------------------------------------------

Integer TNorvaleContext::AddLight(const fmx::TLightDescription& ALight) {
  Lights().push_back(ALight);
  // Both lists grow together, so the index returned here names the same light in Lights() and in
  // FShaderLights.
  FShaderLights.push_back(TNorvaleShaderLight::Create(ALight));
  return static_cast<Integer>(FShaderLights.size()) - 1;
}

Integer TNorvaleContext::AddLight(const TNorvaleShaderLight& ALight) {
  // The description is derived from the record, so only the fields a description holds reach
  // Lights().
  Lights().push_back(ALight.ToLightDescription());
  FShaderLights.push_back(ALight);
  return static_cast<Integer>(FShaderLights.size()) - 1;
}

void TNorvaleContext::RemoveLight(Integer AIdx) {
  // The index must be valid in both lists, and then the same position is erased from each.
  if (AIdx < 0 || AIdx >= static_cast<Integer>(FShaderLights.size()) || AIdx >= static_cast<Integer>(Lights().size()))
    throw rtl::EArgumentOutOfRangeException(rtl::Format("Light index out of range (%d)", {AIdx}));
  Lights().erase(Lights().begin() + AIdx);
  FShaderLights.erase(FShaderLights.begin() + AIdx);
}

void TNorvaleContext::ClearLights() {
  Lights().clear();
  FShaderLights.clear();
}

// --- Render passes -------------------------------------------------------------------------

void TNorvaleContext::BeginRenderPass(TRenderPass* APass) {
  FRenderPassStack.push_back(APass);
  // The newest pass is current, and the stack lets EndRenderPass return to the enclosing one.
  FCurrentPass = APass;
}

void TNorvaleContext::EndRenderPass() {
  // An EndRenderPass on an empty stack only leaves no pass current.
  if (!FRenderPassStack.empty()) FRenderPassStack.pop_back();
  FCurrentPass = FRenderPassStack.empty() ? nullptr : FRenderPassStack.back();
}

void TNorvaleContext::AddIntermediatePass(TRenderPass* APass) {
  // Duplicates are ignored, and DoDrawPrimitives draws the passes in the order they were first
  // added.
  if (std::find(FIntermediatePasses.begin(), FIntermediatePasses.end(), APass) == FIntermediatePasses.end())
    FIntermediatePasses.push_back(APass);
}

void TNorvaleContext::ExecuteRenderPass(TRenderPass* APass, PRenderContext ARenderContext) {
  ::Norvale::ExecuteRenderPass(this, APass, ARenderContext);
}

bool TNorvaleContext::ExecuteRenderPasses(TRenderPassType AType, PRenderContext ARenderContext) {
  return ::Norvale::ExecuteRenderPasses(this, FPasses.get(), AType, ARenderContext);
}

// --- Matrices and scene data -----------------------------------------------------------------

void TNorvaleContext::SetProjectionMatrix(const fmx::TMatrix3D& AMat) {
  FProjectionMatrix = AMat;
  // An explicit matrix stops the lazy rebuild in GetProjectionMatrix until FRecalcProjectionMatrix
  // is set again.
  FRecalcProjectionMatrix = false;
}

fmx::TMatrix3D TNorvaleContext::GetProjectionMatrix() {
  if (FRecalcProjectionMatrix) {
    // A zero height falls back to an aspect of 1 instead of dividing by zero.
    const Single aspect = Height() != 0 ? Single(Width()) / Single(Height()) : 1.0f;
    fmx::TMatrix3D p = fmx::TMatrix3D::CreatePerspectiveFovRH(
        FCurrentAngleOfView * std::numbers::pi_v<Single> / 180.0f, aspect, FNearPlane, FFarPlane);
    // A non-identity render-to matrix is multiplied in before the centre-offset translation.
    if (!IsIdentityRenderTo(FRenderToMatrix)) p = p * FRenderToMatrix;
    p = p * fmx::TMatrix3D::CreateTranslation({FCenterOffset.X, FCenterOffset.Y, 0});
    FProjectionMatrix = p;
    FInvProjectionMatrix = p.Inverse();
    FRecalcProjectionMatrix = false;
  }
  return FProjectionMatrix;
}

fmx::TMatrix3D TNorvaleContext::GetScreenMatrix() {
  if (FRecalcScreenMatrix) {
    fmx::TMatrix3D m;
    if (!IsIdentityRenderTo(FRenderToMatrix)) {
      m = FRenderToMatrix;
    } else {
      const Single w = Single(Width());
      const Single h = Single(Height());
      const fmx::TMatrix3D o = fmx::TMatrix3D::CreateOrthoOffCenterRH(0, w, 0, h, FNearPlane, FFarPlane);
      // With zero height, a fixed 1:1 perspective with planes 1 and 1000 replaces the aspect-based
      // one.
      const fmx::TMatrix3D p =
          Height() == 0 ? fmx::TMatrix3D::CreatePerspectiveFovRH(std::numbers::pi_v<Single> / 6, 1, 1, 1000)
                        : fmx::TMatrix3D::CreatePerspectiveFovRH(std::numbers::pi_v<Single> / 6, w / h, FNearPlane,
                                                                 FFarPlane);
      m = fmx::TMatrix3D::CreateTranslation({0, 0, -2}) * p;
      // s is the ratio of the orthographic x scale to the perspective x scale. The scaling below
      // applies 2·s to x, and -2·s to y and z, which also flips their signs.
      const Single s = o.m11 / m.m11;
      m = fmx::TMatrix3D::CreateScaling({2 * s, -2 * s, -2 * s}) * m;
      // The final translation moves the origin by half the size, for example by (-400, -300) for
      // 800 × 600.
      m = fmx::TMatrix3D::CreateTranslation({-w / 2, -h / 2, 0}) * m;
    }
    FScreenMatrix = m;
    FInvScreenMatrix = m.Inverse();
    FRecalcScreenMatrix = false;
  }
  return FScreenMatrix;
}

void TNorvaleContext::SetFrustum(const TNorvaleFrustum& AFrustum) {
  FFrustum = AFrustum;
  // The box is recomputed on every set, so it always matches FFrustum.
  FFrustumBox = AFrustum.ToBoundingBox();
}

fmx::TPoint3D TNorvaleContext::ScreenToWorld(const fmx::TPointF& AScreenPos, fmx::TProjection AProjection) {
  fmx::TVector3D pos, dir;
  Pick(AScreenPos.X, AScreenPos.Y, AProjection, pos, dir);
  // The length is that of the four-component pick position, W included, and the result lies that
  // far from pos along dir.
  const Single length = std::sqrt(pos.X * pos.X + pos.Y * pos.Y + pos.Z * pos.Z + pos.W * pos.W);
  return {pos.X + dir.X * length, pos.Y + dir.Y * length, pos.Z + dir.Z * length};
}

// --- Clip planes ---------------------------------------------------------------------------

void TNorvaleContext::ActivateClipPlane(Integer AIndex, const TPlaneF& APlane) {
  TClipPlaneF& plane = FClippingPlanes[ClampClipIndex(AIndex)];
  plane.Plane = APlane;
  plane.Enabled = true;
}

// Deactivating resets the whole entry, plane included, not only Enabled.
void TNorvaleContext::DeactivateClipPlane(Integer AIndex) { FClippingPlanes[ClampClipIndex(AIndex)] = TClipPlaneF{}; }

PClipPlaneF TNorvaleContext::GetClippingPlane(Integer AIndex) { return &FClippingPlanes[ClampClipIndex(AIndex)]; }

bool TNorvaleContext::IsClippingPlaneActive(Integer AIndex) const {
  return FClippingPlanes[ClampClipIndex(AIndex)].Enabled;
}

// --- Program cache -------------------------------------------------------------------------

TShaderProgram* TNorvaleContext::FindOrCreateProgram(fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                                                     fmx::TContextShader* ATSE, fmx::TContextShader* ATSC,
                                                     fmx::TContextShader* APS) {
  // The vertex and pixel stages must both exist and have handles; the other three stages are
  // optional.
  if (!IsContextAvailable() || !AVS || !APS || AVS->Handle() == 0 || APS->Handle() == 0) return nullptr;
  return FindOrLinkProgram(AVS, AGS, ATSE, ATSC, APS);
}

TShaderProgram* TNorvaleContext::FindOrLinkProgram(fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                                                   fmx::TContextShader* ATSE, fmx::TContextShader* ATSC,
                                                   fmx::TContextShader* APS) {
  // The lookup uses only the VS and PS handles, so a cached pair is returned even when its
  // geometry or tessellation stages differ from the ones passed.
  if (TShaderProgram* cached = FindCachedProgram(AVS->Handle(), APS->Handle())) return cached;
  // A failed link raises out of here with the program freed; the cache stays as it was.
  rtl::TOwned<TShaderProgram> program(CreateShaderProgram(ClassType(), AVS, AGS, ATSE, ATSC, APS));
  TShaderProgram* result = program.get();
  // Cached before the error check, so a program whose link left GL errors stays in the list and in
  // the map after the exception.
  AddCachedProgram(std::move(program));
  if (HasAnyErrors())
    RaiseContextException(this, "Schattiererprogramm für '%s' kann nicht aktiviert werden.", {ClassName()});
  return result;
}

void TNorvaleContext::ActivateProgram(fmx::TContextShader* AVS, fmx::TContextShader* AGS, fmx::TContextShader* ATSE,
                                      fmx::TContextShader* ATSC, fmx::TContextShader* APS) {
  if (!IsContextAvailable() || !AVS || !APS || AVS->Handle() == 0 || APS->Handle() == 0) return;
  if (TShaderProgram* program = FindOrLinkProgram(AVS, AGS, ATSE, ATSC, APS)) {
    CurrentProgram = program;
    program->Use();
  } else {
    CurrentProgram = nullptr;
    // With no program, the default one is activated and CurrentProgram stays null.
    ShaderProgramClass()->ActivateDefault();
  }
}

TShaderProgram* TNorvaleContext::GetProgram(fmx::TContextShader* AVS, fmx::TContextShader* APS) {
  // Only looks the pair up; it never links a program.
  if (!AVS || !APS || AVS->Handle() == 0 || APS->Handle() == 0 || !IsContextAvailable()) return nullptr;
  return FindCachedProgram(AVS->Handle(), APS->Handle());
}

namespace {

// Takes the programs that APredicate selects out of the cache and frees them. A program
// in use must not be freed under the current-program pointer: it is reset first, and the
// default program made current.
template <class P>
void RemoveProgramsIf(TShaderProgram*& ACurrentProgram, P APredicate) {
  auto& list = ProgramList();
  std::vector<rtl::TOwned<TShaderProgram>> removed;
  // Matching programs are moved into removed while the list is walked, with erase returning the
  // next position. They are freed when removed goes out of scope, after the current-program check.
  for (auto it = list.begin(); it != list.end();) {
    if (APredicate(**it)) {
      auto& byStages = ProgramsByStages();
      // The map entry is erased only when it names this very program, since one pair maps to one
      // program.
      if (auto entry = byStages.find({(*it)->VS(), (*it)->PS()}); entry != byStages.end() && entry->second == it->get())
        byStages.erase(entry);
      removed.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& program : removed) {
    // Only a removed program that is current leads to the default activation; the rest are simply
    // freed.
    if (program.get() != ACurrentProgram) continue;
    ACurrentProgram = nullptr;
    // Without a context the pointer is still reset, but nothing is activated.
    if (!TNorvaleContext::IsContextAvailable()) continue;
    try {
      ShaderProgramClass()->ActivateDefault();
    } catch (const rtl::Exception& e) {
      // An error left by someone else must not keep a stage from being deleted.
      rtl::Log.Warning(e.Message());
    }
  }
}

}  // namespace

void TNorvaleContext::RemoveProgram(TShaderProgram* AShaderProgram) {
  if (!AShaderProgram) return;
  // Matches by address, so at most one program is removed.
  RemoveProgramsIf(CurrentProgram, [&](const TShaderProgram& AProgram) { return &AProgram == AShaderProgram; });
}

void TNorvaleContext::RemoveProgram(fmx::TContextShader* AVS, fmx::TContextShader* APS) {
  RemoveProgram(GetProgram(AVS, APS));
}

void TNorvaleContext::RemoveProgramsOfStage(NativeUInt AStageHandle) {
  if (AStageHandle == 0) return;
  RemoveProgramsIf(CurrentProgram, [&](const TShaderProgram& AProgram) {
    // A handle in any of the five stage slots removes the program, so one geometry stage shared by
    // three programs removes all three.
    return AProgram.VS() == AStageHandle || AProgram.GS() == AStageHandle || AProgram.TSE() == AStageHandle ||
           AProgram.TSC() == AStageHandle || AProgram.PS() == AStageHandle;
  });
}

void TNorvaleContext::FreePrograms() {
  std::vector<rtl::TOwned<TShaderProgram>> programs;
  // The swap empties the global list first. The programs are freed when the local vector ends,
  // after the map and CurrentProgram are cleared, and no default program is activated.
  programs.swap(ProgramList());
  ProgramsByStages().clear();
  CurrentProgram = nullptr;
}

Integer TNorvaleContext::ProgramCount() { return static_cast<Integer>(ProgramList().size()); }

void TNorvaleContext::SetShaders(fmx::TContextShader* AVertexShader, fmx::TContextShader* AGeometryShader,
                                 fmx::TContextShader* ATessEvalShader, fmx::TContextShader* ATessCtrlShader,
                                 fmx::TContextShader* APixelShader) {
  if (!AVertexShader || !APixelShader) return;
  // Shaders without a handle are first initialised through the default context class, so that
  // ActivateProgram's handle checks can pass.
  for (fmx::TContextShader* shader : {AVertexShader, APixelShader, AGeometryShader, ATessEvalShader, ATessCtrlShader})
    if (shader && shader->Handle() == 0) fmx::TContextManager::DefaultContextClass()->InitializeShader(shader);
  if (IsContextAvailable())
    ActivateProgram(AVertexShader, AGeometryShader, ATessEvalShader, ATessCtrlShader, APixelShader);
}

void TNorvaleContext::DoSetShaders(fmx::TContextShader* AVertexShader, fmx::TContextShader* APixelShader) {
  // ActivateProgram does nothing without a context.
  ActivateProgram(AVertexShader, nullptr, nullptr, nullptr, APixelShader);
}

fmx::TTexture* TNorvaleContext::DoBitmapToTexture(const fmx::TBitmap* ABitmap) {
  if (!ABitmap) return nullptr;
  rtl::TOwned<TNorvaleTexture> texture(TNorvaleTexture::Create());
  // The caller owns the returned texture. If Assign throws, the owner frees the texture, because
  // it is released only after Assign succeeds.
  texture->Assign(ABitmap);
  return texture.release();
}

Integer TNorvaleContext::BuildShaderBinary(Integer AType, const fmx::TContextShaderCode& ACode) {
  // The error check is passed in as a callback.
  return ::Norvale::BuildShaderBinary(ClassName(), Valid(), IsContextAvailable(), AType, ACode, DesignTime,
                                      []() -> bool { return TNorvaleContext::HasAnyErrors(); });
}

void TNorvaleContext::LogTextureBinding(const std::string& AText, const rtl::TObject* AProgram,
                                        const rtl::TObject* ATexture, Integer AIndex) {
  auto hashCode = [](const rtl::TObject* AObject) -> std::string {
    if (!AObject) return "?";
    const auto address = reinterpret_cast<std::uintptr_t>(AObject);
    // The address is folded to 32 bits by XOR-ing its high and low halves, then printed as a
    // signed number; a null object prints "?".
    const auto folded = static_cast<std::uint32_t>(address ^ (static_cast<std::uint64_t>(address) >> 32));
    return rtl::IntToStr(static_cast<std::int32_t>(folded));
  };
  rtl::Log.d(rtl::Format("%s - Program = %s, Texture = %s, Index = %d",
                         {AText, hashCode(AProgram), hashCode(ATexture), AIndex}));
}

Integer TNorvaleContext::TextureUnitFromName(const std::string& AName) {
  const std::string lower = rtl::AnsiLowerCase(AName);
  // A name that does not start with "texture", in any case, gives unit 0. Otherwise the digits
  // after it give the unit: "Texture3" gives 3, while "texture" and "textureX" give 0.
  if (lower.rfind("texture", 0) != 0) return 0;
  return rtl::StrToIntDef(std::string_view(lower).substr(7), 0);
}

void TNorvaleContext::SetShaderVariable(const std::string& AName, const fmx::TMatrix3D& AMatrix, bool AAsMat4) {
  if (AAsMat4)
    DoSetShaderVariableMat4(AName, AMatrix);
  else
    DoSetShaderVariable(AName, AMatrix);
}

void TNorvaleContext::DoSetShaderVariable(const std::string& AName, const fmx::TMatrix3D& AMatrix) {
  // Four vec4 rows of the transposed matrix through the vector hook.
  const fmx::TMatrix3D t = AMatrix.Transpose();
  // The rows of the transposed matrix are the columns of AMatrix, uploaded as an array of four
  // vectors.
  const fmx::TVector3D rows[4] = {t.Row(0), t.Row(1), t.Row(2), t.Row(3)};
  DoSetShaderVariable(AName, std::span<const fmx::TVector3D>(rows, 4));
}

namespace {

template <class T>
T ReadField(const void* ARecord, std::size_t AOffset) {
  T value;
  // memcpy reads a field at any offset, with no alignment requirement on the record.
  std::memcpy(&value, static_cast<const rtl::Byte*>(ARecord) + AOffset, sizeof(T));
  return value;
}

// Bytes a field takes in its record (0 for kinds that are not read).
std::size_t FieldBytes(const TShaderStructField& AField) {
  using K = TShaderFieldKind;
  switch (AField.Kind) {
    // Each size equals the type that DoSetShaderVariableArrayOfStruct reads for that kind.
    case K::ShortInt: case K::Byte: case K::Boolean: case K::Enum8: return 1;
    case K::SmallInt: case K::Word: case K::Enum16: return 2;
    case K::Integer: case K::Cardinal: case K::LongBool: case K::Enum32: case K::Single: return 4;
    case K::Double: return sizeof(double);
    case K::Extended: return sizeof(long double);
    case K::PointF: return sizeof(fmx::TPointF);
    case K::Point3D: return sizeof(fmx::TPoint3D);
    case K::Vector3D: return sizeof(fmx::TVector3D);
    case K::AlphaColorF: return sizeof(fmx::TAlphaColorF);
    case K::Matrix3D: return sizeof(fmx::TMatrix3D);
    case K::StaticArray:
      // A static array takes element size times count; without an element type, or with a count of
      // 0, it counts as 0 bytes.
      return AField.ElementType && AField.ElementCount > 0
                 ? AField.ElementType->Size * static_cast<std::size_t>(AField.ElementCount)
                 : 0;
    default: return 0;
  }
}

}  // namespace

void TNorvaleContext::DoSetShaderVariableArrayOfStruct(const std::string& AName, PShaderStructInfo AType,
                                                       const void*& AData, Integer ACount) {
  // Nothing is sent without a context, a current program or a positive count, and AData is then
  // left unmoved.
  if (!IsContextAvailable() || !CurrentProgram || ACount <= 0) return;
  try {
    if (!AType) throw rtl::Exception("TNorvaleContext.DoSetShaderVariableArrayOfStruct - structure type not found by RTTI!");
    if (AType->Fields.empty())
      throw rtl::Exception("TNorvaleContext.DoSetShaderVariableArrayOfStruct - structure fields missing");
    if (!AData) throw rtl::EArgumentNilException("TNorvaleContext.DoSetShaderVariableArrayOfStruct - no data");
    using K = TShaderFieldKind;
    for (Integer k = 0; k < ACount; ++k) {
      const void* record = AData;
      for (const TShaderStructField& field : AType->Fields) {
        // Each field gets an indexed name: AName "lights", k = 2 and field "Diffuse" give
        // "lights[2].Diffuse".
        const std::string name = rtl::Format("%s[%d].%s", {AName, k, field.Name});
        auto setInt = [&](Integer AValue) { DoSetShaderVariableInt(name, std::span<const Integer>(&AValue, 1)); };
        auto setVector = [&](const fmx::TVector3D& AValue) {
          DoSetShaderVariable(name, std::span<const fmx::TVector3D>(&AValue, 1));
        };
        const std::size_t at = field.Offset;
        // A table that does not fit its record would read past the caller's data.
        if (at + FieldBytes(field) > AType->Size)
          throw rtl::Exception(rtl::Format("structure field \"%s\" lies outside its record", {name}));
        // The bounds test above runs before every read, so a field the switch cannot handle has
        // already passed it.
        switch (field.Kind) {
          case K::ShortInt: setInt(ReadField<std::int8_t>(record, at)); break;
          case K::Byte: setInt(ReadField<std::uint8_t>(record, at)); break;
          case K::SmallInt: setInt(ReadField<std::int16_t>(record, at)); break;
          case K::Word: setInt(ReadField<std::uint16_t>(record, at)); break;
          case K::Integer: setInt(ReadField<std::int32_t>(record, at)); break;
          case K::Cardinal: setInt(static_cast<Integer>(ReadField<std::uint32_t>(record, at))); break;
          // Booleans arrive as 0 or 1, whatever nonzero byte was stored.
          case K::Boolean: setInt(ReadField<std::uint8_t>(record, at) != 0 ? 1 : 0); break;
          case K::LongBool: setInt(ReadField<std::int32_t>(record, at) != 0 ? 1 : 0); break;
          case K::Enum8: setInt(ReadField<std::uint8_t>(record, at)); break;
          case K::Enum16: setInt(ReadField<std::uint16_t>(record, at)); break;
          case K::Enum32: setInt(static_cast<Integer>(ReadField<std::uint32_t>(record, at))); break;
          // A scalar goes as a vector with the value in x and zeros elsewhere.
          case K::Single: setVector({ReadField<float>(record, at), 0, 0, 0}); break;
          case K::Double: setVector({static_cast<Single>(ReadField<double>(record, at)), 0, 0, 0}); break;
          case K::Extended: setVector({static_cast<Single>(ReadField<long double>(record, at)), 0, 0, 0}); break;
          case K::PointF: {
            const auto p = ReadField<fmx::TPointF>(record, at);
            setVector({p.X, p.Y, 0, 0});
            break;
          }
          case K::Point3D: {
            const auto p = ReadField<fmx::TPoint3D>(record, at);
            setVector({p.X, p.Y, p.Z, 0});
            break;
          }
          case K::Vector3D: setVector(ReadField<fmx::TVector3D>(record, at)); break;
          case K::AlphaColorF: {
            const auto c = ReadField<fmx::TAlphaColorF>(record, at);
            setVector({c.R, c.G, c.B, c.A});
            break;
          }
          case K::Matrix3D: DoSetShaderVariableMat4(name, ReadField<fmx::TMatrix3D>(record, at)); break;
          case K::StaticArray: {
            const void* elements = static_cast<const rtl::Byte*>(record) + at;
            // Nested arrays recurse with this field's full name as the prefix. elements is a local
            // copy, so the inner advance does not move the outer AData.
            DoSetShaderVariableArrayOfStruct(name, field.ElementType, elements, field.ElementCount);
            break;
          }
          default:
            throw rtl::Exception(rtl::Format("structure field \"%s\" - type not supported in shader language!", {name}));
        }
      }
      // AData is a reference, so the caller's pointer ends one record past the last one sent. With
      // ACount 3 and Size 144 it moves 432 bytes.
      AData = static_cast<const rtl::Byte*>(AData) + AType->Size;
    }
    // Errors are checked once, after all records, not after each field.
    if (HasAnyErrors()) RaiseContextException(this, "Schattierervariable \"%s\" nicht gefunden.", {AName});
  } catch (const rtl::Exception&) {
    if (!DesignTime) throw;
  }
}

// --- Debug ---------------------------------------------------------------------------------

std::string TNorvaleContext::SaveBitmapDebug(fmx::TBitmap* ABitmap, const std::string& APrefix) {
  if (!ABitmap) return std::string();
  static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, 35);
  std::string name;
  // An eight-plus-three random name drawn from 36 characters; a name that already exists is
  // overwritten.
  for (int i = 0; i < 8; ++i) name += chars[pick(gen)];
  name += '.';
  for (int i = 0; i < 3; ++i) name += chars[pick(gen)];
  const std::string fileName = APrefix + name + ".bmp";

  // A 32-bit uncompressed BMP, rows bottom-up.
  const Integer w = ABitmap->Width(), h = ABitmap->Height();
  // Four bytes per pixel, so 100 × 50 gives 20000 bytes of pixel data after the 54-byte header.
  const std::uint32_t imageSize = static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(h) * 4;
  std::vector<unsigned char> header(54, 0);
  auto put32 = [&](size_t AOffset, std::uint32_t AValue) { std::memcpy(&header[AOffset], &AValue, 4); };
  auto put16 = [&](size_t AOffset, std::uint16_t AValue) { std::memcpy(&header[AOffset], &AValue, 2); };
  header[0] = 'B';
  header[1] = 'M';
  // The header fields are file size, pixel-data offset 54, info-header size 40, width, height, one
  // plane and 32 bits per pixel. Compression stays 0 from the zero fill.
  put32(2, 54 + imageSize);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  put16(26, 1);
  put16(28, 32);
  put32(34, imageSize);
  std::ofstream out(fileName, std::ios::binary);
  if (!out) throw rtl::EFCreateError(rtl::Format("Cannot create file \"%s\"", {fileName}));
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  const auto& pixels = ABitmap->Pixels();
  // y runs from h-1 down to 0. Each row is w pixels of 4 bytes, starting at y·w in Pixels().
  for (Integer y = h - 1; y >= 0; --y)
    out.write(reinterpret_cast<const char*>(pixels.data() + static_cast<size_t>(y) * w), static_cast<std::streamsize>(w) * 4);
  return fileName;
}

}  // namespace Norvale
