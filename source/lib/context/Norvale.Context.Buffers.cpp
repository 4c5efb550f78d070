#include "Norvale.Context.Buffers.h"

#include <atomic>
#include <string>

#include "Norvale.DefTypes.Cache.h"
#include "rtl/Exceptions.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TFBOTextureMap, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TFrameBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TMeshBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TMeshBufferDrawState, "Norvale.Context.Buffers")

std::uint64_t TBufferObject::NextSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// --- TFBOTextureMap ------------------------------------------------------------------------

void TFBOTextureMap::AddTexture(fmx::TTexture* ATexture, TRenderTarget ATarget) { SetEntry(ATarget, ATexture); }

void TFBOTextureMap::RemoveTexture(fmx::TTexture* ATexture) {
  for (int i = 0; i < RenderTargetCount; ++i) {
    if (FTargets[static_cast<std::size_t>(i)] == ATexture && ATexture) {
      RemoveTexture(static_cast<TRenderTarget>(i));
      return;
    }
  }
}

bool TFBOTextureMap::TextureExists(TRenderTarget ATarget, const fmx::TTexture* ATexture) const {
  const fmx::TTexture* entry = GetTextureByTarget(ATarget);
  return entry && entry == ATexture;
}

fmx::TTexture* TFBOTextureMap::GetTextureByTarget(TRenderTarget ATarget) const {
  const auto index = static_cast<std::size_t>(ATarget);
  return index < FTargets.size() ? FTargets[index] : nullptr;
}

Integer TFBOTextureMap::Count() const {
  Integer result = 0;
  for (const fmx::TTexture* t : FTargets)
    if (t) ++result;
  return result;
}

void TFBOTextureMap::RemoveAll() {
  for (int i = 0; i < RenderTargetCount; ++i)
    if (FTargets[static_cast<std::size_t>(i)]) RemoveTexture(static_cast<TRenderTarget>(i));
}

void TFBOTextureMap::SetEntry(TRenderTarget ATarget, fmx::TTexture* ATexture) {
  const auto index = static_cast<std::size_t>(ATarget);
  if (index < FTargets.size()) FTargets[index] = ATexture;
}

// --- TFrameBufferObject --------------------------------------------------------------------

TFrameBufferObject::TFrameBufferObject(fmx::TContext3D* AContext, bool AIsMultisampleBuffer,
                                       fmx::TMultisample AMultisample)
    : FOwnerContext(AContext), FContext(AContext), FIsMultisampleBuffer(AIsMultisampleBuffer) {
  switch (AMultisample) {
    case fmx::TMultisample::TwoSamples: FMSValue = 2; break;
    case fmx::TMultisample::FourSamples: FMSValue = 4; break;
    default: FMSValue = 0; break;
  }
}

TFrameBufferObject::~TFrameBufferObject() { rtl::Free(FTextures); }

void TFrameBufferObject::AfterConstruction() {
  inherited::AfterConstruction();
  FTextures = CreateFBOTextureMap(this);
  CreateHandle();
}

void TFrameBufferObject::DetachTexture(fmx::TTexture* ATexture) {
  Bind(FContext);
  try {
    if (FTextures && ATexture) FTextures->RemoveTexture(ATexture);
  } catch (...) {
    Unbind(FContext);
    throw;
  }
  Unbind(FContext);
}

fmx::TTexture* TFrameBufferObject::GetTextureByRenderTarget(TRenderTarget ATarget) const {
  return FTextures ? FTextures->GetTextureByTarget(ATarget) : nullptr;
}

void TFrameBufferObject::Clear(TRenderTarget ATarget, const fmx::TAlphaColorF& AColor, Single ADepth,
                               Cardinal AStencil, bool AForceDraw) {
  Clear(TRenderTargets{ATarget}, AColor, ADepth, AStencil, AForceDraw);
}

// --- Class references ----------------------------------------------------------------------

rtl::TClass& FBOTextureMapClass() {
  static rtl::TClass ref = TFBOTextureMap::StaticClass();
  return ref;
}

rtl::TClass& FrameBufferObjectClass() {
  static rtl::TClass ref = TFrameBufferObject::StaticClass();
  return ref;
}

rtl::TClass& BufferObjectClass() {
  static rtl::TClass ref = TBufferObject::StaticClass();
  return ref;
}

namespace {

// A made object of a class outside the expected hierarchy raises and is freed.
template <class T>
T* Checked(rtl::TObject* AObject) {
  rtl::TOwned<rtl::TObject> owned(AObject);
  rtl::As<T>(owned.get());
  return static_cast<T*>(owned.release());
}

}  // namespace

TFBOTextureMap* CreateFBOTextureMap(TFrameBufferObject* AFBO) {
  return Checked<TFBOTextureMap>(FBOTextureMapClass()->NewObject(AFBO));
}

TFrameBufferObject* CreateFrameBufferObject(fmx::TContext3D* AContext, bool AIsMultisampleBuffer,
                                            fmx::TMultisample AMultisample) {
  return Checked<TFrameBufferObject>(FrameBufferObjectClass()->NewObject(AContext, AIsMultisampleBuffer, AMultisample));
}

TBufferObject* CreateBufferObject(TBufferUsage AUsage, TBufferBindingTarget ATarget, void* AContext) {
  return Checked<TBufferObject>(BufferObjectClass()->NewObject(AUsage, ATarget, AContext));
}

// --- TMeshBufferObject ---------------------------------------------------------------------

namespace {

// The array slot of a component; a value outside the enumeration raises rather than
// reaching past the arrays.
std::size_t SlotOf(TMeshBufferComponent AIndex) {
  const auto slot = static_cast<std::size_t>(AIndex);
  if (slot >= static_cast<std::size_t>(MeshBufferComponentCount))
    throw rtl::EArgumentOutOfRangeException("mesh buffer component out of range: " + std::to_string(slot));
  return slot;
}

}  // namespace

TMeshBufferObject::~TMeshBufferObject() {
  ClearAll();
  FStaticBuffer = nullptr;
  rtl::FreeAndNil(FTempMemStream);
  rtl::FreeAndNil(FDrawState);
}

void TMeshBufferObject::SetDrawState(rtl::TOwned<TMeshBufferDrawState> AValue) {
  if (AValue.get() == FDrawState) {
    (void)AValue.release();
    return;
  }
  rtl::FreeAndNil(FDrawState);
  FDrawState = AValue.release();
}

TBufferObject* TMeshBufferObject::GetComponent(TMeshBufferComponent AIndex) {
  TBufferObject*& buffer = FComponents[SlotOf(AIndex)];
  if (!buffer)
    buffer = CreateBufferObject(TBufferUsage::StaticDraw,
                                AIndex == TMeshBufferComponent::Indices ? TBufferBindingTarget::ElementArray
                                                                        : TBufferBindingTarget::Array,
                                nullptr);
  return buffer;
}

bool TMeshBufferObject::ComponentAvailable(TMeshBufferComponent AIndex) const {
  return FComponents[SlotOf(AIndex)] != nullptr;
}

rtl::TStream* TMeshBufferObject::Compressed(TMeshBufferComponent AIndex) const { return FCompressed[SlotOf(AIndex)]; }

void TMeshBufferObject::SetCompressed(TMeshBufferComponent AIndex, rtl::TOwned<rtl::TStream> AValue) {
  rtl::TStream*& slot = FCompressed[SlotOf(AIndex)];
  // Handing back the stream already held keeps it (freeing it would leave the slot dangling).
  if (AValue.get() == slot) {
    (void)AValue.release();
    return;
  }
  rtl::FreeAndNil(slot);
  slot = AValue.release();
}

void TMeshBufferObject::PushData(TMeshBufferComponent AIndex, const void* AData, NativeInt ASize) {
  rtl::TMonitorLock lock(this);
  TBufferObject* buffer = GetComponent(AIndex);
  buffer->Bind();
  try {
    buffer->Push(AData, ASize);
  } catch (...) {
    buffer->Unbind();
    throw;
  }
  buffer->Unbind();
}

void TMeshBufferObject::PushData(TMeshBufferComponent AIndex, const fmx::TVertexBuffer* ABuffer) {
  rtl::TMonitorLock lock(this);
  if (!ABuffer) return;
  GetComponent(AIndex);
  switch (AIndex) {
    case TMeshBufferComponent::Vertex:
    case TMeshBufferComponent::All:
      PushData(AIndex, ABuffer->Buffer(), static_cast<NativeInt>(ABuffer->Size()));
      return;
    case TMeshBufferComponent::Indices: throw rtl::Exception("failed to push index data to mesh buffer object");
    default: {
      if (!FTempMemStream) FTempMemStream = rtl::Create<rtl::TMemoryStream>();
      FTempMemStream->Clear();
      TAnimationFrameCompression::SetSourceStream(static_cast<fmx::TVertexFormat>(AIndex), ABuffer, *FTempMemStream);
      PushData(AIndex, FTempMemStream->Memory(), static_cast<NativeInt>(FTempMemStream->Size()));
      return;
    }
  }
}

rtl::TOwned<rtl::TMemoryStream> TMeshBufferObject::Decompress(TMeshBufferComponent AIndex) {
  rtl::TMonitorLock lock(this);
  rtl::TStream* stream = Compressed(AIndex);
  if (!stream) throw rtl::Exception("failed to decompress LZ4 data - component not compressed");
  stream->SetPosition(0);
  auto result = TAnimationFrameCompression::Decompress(*stream);
  result->SetPosition(0);
  return result;
}

NativeInt TMeshBufferObject::BindStaticVertices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to bind vertices - static buffer not assigned");
  return FStaticBuffer->GetComponent(TMeshBufferComponent::All)->Bind();
}

void TMeshBufferObject::UnbindStaticVertices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to unbind vertices - static buffer not assigned");
  FStaticBuffer->GetComponent(TMeshBufferComponent::All)->Unbind();
}

NativeInt TMeshBufferObject::BindStaticIndices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to bind indices - static buffer not assigned");
  return FStaticBuffer->GetComponent(TMeshBufferComponent::Indices)->Bind();
}

void TMeshBufferObject::UnbindStaticIndices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to unbind indices - static buffer not assigned");
  FStaticBuffer->GetComponent(TMeshBufferComponent::Indices)->Unbind();
}

void TMeshBufferObject::ClearAll() {
  rtl::TMonitorLock lock(this);
  // The drawing state points at the buffers: it goes first.
  rtl::FreeAndNil(FDrawState);
  for (TBufferObject*& buffer : FComponents) rtl::FreeAndNil(buffer);
  for (rtl::TStream*& stream : FCompressed) rtl::FreeAndNil(stream);
}

void TMeshBufferObject::AssignBufferObject(const TMeshBufferObject* ABuffer) {
  if (!ABuffer) throw rtl::EArgumentNilException("failed to assign mesh buffer object - no source");
  if (ABuffer == this) return;
  FKind = ABuffer->FKind;
  FLineWidth = ABuffer->FLineWidth;
  FComponents = ABuffer->FComponents;
  FCompressed = ABuffer->FCompressed;
  FStaticBuffer = ABuffer->FStaticBuffer;
  FTempMemStream = ABuffer->FTempMemStream;
}

void TMeshBufferObject::ClearAssignedBufferObject() {
  FComponents.fill(nullptr);
  FCompressed.fill(nullptr);
  FStaticBuffer = nullptr;
  FTempMemStream = nullptr;
}

}  // namespace Norvale
