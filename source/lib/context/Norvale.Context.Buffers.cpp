#include "Norvale.Context.Buffers.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TFBOTextureMap, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TFrameBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TBufferObject, "Norvale.Context.Buffers")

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

}  // namespace Norvale
