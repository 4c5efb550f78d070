// The abstract GPU objects on OpenGL: TOpenGLFrameBufferObject, TOpenGLFBOTextureMap and
// TOpenGLBufferObject. RegisterOpenGLBuffers stores them in FBOTextureMapClass(),
// FrameBufferObjectClass() and BufferObjectClass(); UnregisterOpenGLBuffers puts the
// abstract classes back.
#pragma once

#include <array>
#include <cstdint>

#include "Norvale.Context.Buffers.h"

namespace Norvale {

class TOpenGLFBOTextureMap : public TFBOTextureMap {
  NV_CLASS(TOpenGLFBOTextureMap, TFBOTextureMap)
 public:
  using TFBOTextureMap::TFBOTextureMap;
  using TFBOTextureMap::RemoveTexture;
  // On the frame buffer the caller bound: a colour attachment point gets texture 0; Depth
  // and Stencil make no call. The entry is cleared in every case.
  void RemoveTexture(TRenderTarget ATarget) override;
};

class TOpenGLFrameBufferObject : public TFrameBufferObject {
  NV_CLASS(TOpenGLFrameBufferObject, TFrameBufferObject)
 public:
  using TFrameBufferObject::TFrameBufferObject;
  using TFrameBufferObject::Clear;
  // Deletes the owned render buffers and the frame buffer.
  ~TOpenGLFrameBufferObject() override;

  bool CheckStatus() override;
  void CreateHandle() override;
  void DestroyHandle() override;
  void Reset() override;
  void CheckMaxAttachments(TRenderTarget ATarget) override;
  void AttachTexture(fmx::TContext3D* AContext, fmx::TTexture* ATexture, TRenderTarget ATarget) override;
  void CreateRenderBuffer(Integer AWidth, Integer AHeight) override;
  // Deletes the owned buffer and forgets its name, so a second call cannot delete a name
  // that GL has handed out again meanwhile.
  void DestroyRenderBuffer() override;
  void CreateDepthBuffer(Integer AWidth, Integer AHeight) override;
  void DestroyDepthBuffer() override;
  void AttachDepthBuffer(Cardinal ABufId, fmx::TPoint ASize) override;
  void Bind(fmx::TContext3D* AContext) override;
  void Unbind(fmx::TContext3D* AContext) override;
  Cardinal RenderTargetToValue(TRenderTarget ATarget) const override;
  void Resize(Integer AWidth, Integer AHeight) override;
  void Prepare(TRenderTargets ATargets) override;
  void Clear(TRenderTargets ATargets, const fmx::TAlphaColorF& AColor, Single ADepth, Cardinal AStencil,
             bool AForceDraw) override;

  // The attachment point of a target; a value outside the enumeration raises Exception
  // "TFrameBufferObject.AttachTexture() - unsupported target".
  static Cardinal AttachmentPoint(TRenderTarget ATarget);

 private:
  // Bound through its context's stack and on top of it: what GL has bound is this one.
  bool IsBoundOnItsStack() const;
  // CheckStatus for Prepare and Clear: a frame buffer found complete while bound on its
  // context's stack is taken as complete until an attachment of any frame buffer, or a
  // texture or render buffer, changes (FrameBufferAttachmentsChanged).
  bool CheckStatusForDrawing();
  // glDrawBuffers unless the frame buffer, bound on its context's stack, has that list.
  void SetDrawBuffers(const Cardinal* ABuffers, Integer ACount);

  std::uint64_t FCompleteGeneration = 0;  // 0: completeness not remembered
  std::array<Cardinal, 16> FDrawBuffers{};
  Integer FDrawBufferCount = -1;  // -1: the list is not known
};

// Whatever frame buffers remember of their completeness is forgotten: an attachment was
// made or taken away, or a texture or render buffer was created, resized or released.
void FrameBufferAttachmentsChanged();

class TOpenGLBufferObject : public TBufferObject {
  NV_CLASS(TOpenGLBufferObject, TBufferObject)
 public:
  // Generates the GL buffer.
  TOpenGLBufferObject(TBufferUsage AUsage, TBufferBindingTarget ATarget, void* AContext);
  // Invalidates and deletes it.
  ~TOpenGLBufferObject() override;

  NativeInt Bind() override;
  void Unbind() override;
  void Push(const void* AData, NativeInt ASize) override;
  void* SynchronizedMap(TBufferAccessMode AMode) override;
  void SynchronizedUnmap() override;
  void Clear() override;
  void LinkWithBindingPoint(Cardinal ABindingPoint, bool AErrorCheck) override;
  void LinkWithShaderProgram(rtl::TObject* AProgram, const std::string& ABlockName, const void* AData,
                             Cardinal ASize, bool AErrorCheck) override;
};

Cardinal BufferUsageToGL(TBufferUsage AUsage);
Cardinal BufferBindingTargetToGL(TBufferBindingTarget ATarget);
Cardinal BufferAccessModeToGL(TBufferAccessMode AMode);

void RegisterOpenGLBuffers();
void UnregisterOpenGLBuffers();

}  // namespace Norvale
