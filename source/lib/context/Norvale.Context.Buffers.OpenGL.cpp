/*
 * Provides the OpenGL classes for frame buffers, their texture maps and buffer objects, and
 * installs or removes them in the rendering layer's class references. A frame buffer binds through
 * its context's frame-buffer stack when the context has one: Bind pushes and Unbind pops, and
 * TBindScope pairs the two around each GL edit. The operations that change attachments bump one
 * counter shared by all frame buffers, which lets a bound, complete frame buffer skip the status
 * query before drawing. A buffer object is worked on while bound: Bind, then Push, map, clear or
 * link, then Unbind.
 */
#include "Norvale.Context.Buffers.OpenGL.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <vector>

#include "Norvale.Context.Shader.h"
#include "Norvale.Context.State.OpenGL.h"
#include "Norvale.Context.Texturing.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "gl/GLContext.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TOpenGLFBOTextureMap, "Norvale.Context.Buffers.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLFrameBufferObject, "Norvale.Context.Buffers.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLBufferObject, "Norvale.Context.Buffers.OpenGL")

void RegisterOpenGLBuffers() {
  // Called by InitializeOpenGLBackend; from then on every FBO texture map, frame buffer and buffer
  // object made through these references is the OpenGL one.
  FBOTextureMapClass() = TOpenGLFBOTextureMap::StaticClass();
  FrameBufferObjectClass() = TOpenGLFrameBufferObject::StaticClass();
  BufferObjectClass() = TOpenGLBufferObject::StaticClass();
}

void UnregisterOpenGLBuffers() {
  // Puts the abstract classes back, as FinalizeOpenGLBackend needs.
  FBOTextureMapClass() = TFBOTextureMap::StaticClass();
  FrameBufferObjectClass() = TFrameBufferObject::StaticClass();
  BufferObjectClass() = TBufferObject::StaticClass();
}

namespace {

// Formatted with the GL status code and the frame buffer's handle; CheckStatus appends one of the
// texts below.
constexpr const char* StatusPrefix = "error #%d: failed to use framebuffer-object #%d\r\n";
constexpr const char* StatusTextA =
    "Not all framebuffer attachment points are framebuffer attachment complete. This means that at least one "
    "attachment point with a renderbuffer or texture attached has its attached object no longer in existence or "
    "has an attached image with a width or height of zero, or the color attachment point has a non-color-renderable "
    "image attached, or the depth attachment point has a non-depth-renderable image attached, or the stencil "
    "attachment point has a non-stencil-renderable image attached.";
constexpr const char* StatusTextB = "Not all attached images have the same width and height.";
constexpr const char* StatusTextC =
    "The combination of internal formats of the attached images violates an implementation-dependent set of "
    "restrictions.";
constexpr const char* StatusTextD = "unexpected error";

// How a texture is attached: the texture target handed to the frame buffer, and the target
// and binding query under which it is bound meanwhile. A framework texture is 2D; an engine
// cube map is attached by its chosen face and bound as a cube map; any other engine
// texture goes by the target of its kind.
struct TAttachTarget {
  // These defaults serve any texture that is not an engine texture.
  GLenum Attach = GL_TEXTURE_2D;
  GLenum Target = GL_TEXTURE_2D;
  GLenum Binding = GL_TEXTURE_BINDING_2D;
};

// Example: a cube map whose AttachedCubeMapFace is 2 attaches at GL_TEXTURE_CUBE_MAP_POSITIVE_X +
// 2, the third face in GL's order, while it stays bound under GL_TEXTURE_CUBE_MAP.
TAttachTarget AttachTargetOf(const fmx::TTexture* ATexture) {
  const auto* engine = dynamic_cast<const TNorvaleTexture*>(ATexture);
  if (!engine) return {};
  if (engine->Kind() == TNorvaleTextureKind::CubeMap)
    return {GL_TEXTURE_CUBE_MAP_POSITIVE_X + static_cast<GLenum>(engine->AttachedCubeMapFace()), GL_TEXTURE_CUBE_MAP,
            GL_TEXTURE_BINDING_CUBE_MAP};
  // GetBindingAndKind fills the binding query and the target; the same target is used both to
  // attach and to bind.
  Cardinal binding = 0, target = 0;
  engine->GetBindingAndKind(binding, target);
  return {target, target, binding};
}

// Nil when the context does not implement the frame-buffer stack; Bind and Unbind then bind in GL
// directly, and nothing counts as bound on a stack.
IFrameBufferStack* StackOf(fmx::TContext3D* AContext) { return dynamic_cast<IFrameBufferStack*>(AContext); }

// Moves on with every change that can change a frame buffer's completeness.
std::uint64_t GAttachmentGeneration = 1;

// Binds the frame buffer for the life of the scope and restores the previous binding.
class TBindScope {
 public:
  // Bind pushes and Unbind pops, so nested scopes must end in reverse order. On the way out, the
  // frame buffer then on top of the stack (or 0) is bound again.
  explicit TBindScope(TFrameBufferObject* AFBO) : FFBO(AFBO) { FFBO->Bind(FFBO->Context()); }
  ~TBindScope() { FFBO->Unbind(FFBO->Context()); }
  TBindScope(const TBindScope&) = delete;
  TBindScope& operator=(const TBindScope&) = delete;

 private:
  TFrameBufferObject* FFBO;
};

// Raised through the context's exception helper with no context object.
void RaiseContextMethodError(const char* AMethod) {
  RaiseContextException(nullptr, "Error in context method \"%s\".", {AMethod});
}

}  // namespace

// The counter starts at 1 and only grows, so it never equals the 0 that CheckStatusForDrawing
// stores to mean nothing is cached.
void FrameBufferAttachmentsChanged() { ++GAttachmentGeneration; }

// --- TOpenGLFBOTextureMap ------------------------------------------------------------------

void TOpenGLFBOTextureMap::RemoveTexture(TRenderTarget ATarget) {
  // Bumped first, so cached completeness is dropped even when no GL detach follows.
  FrameBufferAttachmentsChanged();
  // Only a target with a colour attachment number is detached in GL; any other target only loses
  // its map entry.
  if (ColorAttachmentNumber(ATarget) >= 0)
    if (fmx::TTexture* texture = GetTextureByTarget(ATarget))
      glFramebufferTexture2D(GL_FRAMEBUFFER, TOpenGLFrameBufferObject::AttachmentPoint(ATarget),
                             AttachTargetOf(texture).Attach, 0, 0);
  SetEntry(ATarget, nullptr);
}

// --- TOpenGLFrameBufferObject --------------------------------------------------------------

TOpenGLFrameBufferObject::~TOpenGLFrameBufferObject() {
  // The render and depth buffers go before the handle; each Destroy call deletes only what this
  // object made.
  DestroyRenderBuffer();
  DestroyDepthBuffer();
  DestroyHandle();
}

Cardinal TOpenGLFrameBufferObject::AttachmentPoint(TRenderTarget ATarget) {
  // Depth and stencil have fixed points. A colour target maps to GL_COLOR_ATTACHMENT0 + n for n
  // from 0 to 15; for example, colour number 3 gives GL_COLOR_ATTACHMENT3, and any other number
  // raises.
  switch (ATarget) {
    case TRenderTarget::Depth: return GL_DEPTH_ATTACHMENT;
    case TRenderTarget::Stencil: return GL_STENCIL_ATTACHMENT;
    default: break;
  }
  const int n = ColorAttachmentNumber(ATarget);
  if (n < 0 || n > 15) throw rtl::Exception("TFrameBufferObject.AttachTexture() - unsupported target");
  return GL_COLOR_ATTACHMENT0 + static_cast<Cardinal>(n);
}

Cardinal TOpenGLFrameBufferObject::RenderTargetToValue(TRenderTarget ATarget) const {
  return AttachmentPoint(ATarget);
}

void TOpenGLFrameBufferObject::CreateHandle() {
  // A second call keeps the existing name.
  if (IsValid()) return;
  GLuint handle = 0;
  glGenFramebuffers(1, &handle);
  FHandle = handle;
}

void TOpenGLFrameBufferObject::DestroyHandle() {
  if (!IsValid()) return;
  // Bumped because a deleted name can be handed out again, and completeness cached under it must
  // not carry over.
  FrameBufferAttachmentsChanged();
  const GLuint handle = FHandle;
  // After the GL context is gone its objects are gone with it (and GL must not be called).
  if (gl::HasCurrentContext()) glDeleteFramebuffers(1, &handle);
  FHandle = 0;
}

void TOpenGLFrameBufferObject::Bind(fmx::TContext3D* AContext) {
  // Without a GL name there is nothing to bind, and nothing is pushed either.
  if (FHandle == 0) return;
  IFrameBufferStack* stack = StackOf(AContext);
  // On top of the stack it is the bound one already (a scope of its own within another).
  if (!stack || stack->GetCurrentlyBoundBuffer() != this) glBindFramebuffer(GL_FRAMEBUFFER, FHandle);
  if (stack) stack->PushFBO(this);
}

void TOpenGLFrameBufferObject::Unbind(fmx::TContext3D* AContext) {
  // 0 is the default frame buffer, bound when there is no stack or nothing is left on it.
  GLuint previous = 0;
  if (IFrameBufferStack* stack = StackOf(AContext)) {
    stack->PopFBO();
    if (TFrameBufferObject* top = stack->GetCurrentlyBoundBuffer()) {
      // The scope ends inside another of the same frame buffer, which stays bound.
      if (top == this) return;
      // The frame buffer below on the stack becomes bound again.
      previous = top->Handle();
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, previous);
}

// Only a frame buffer on top of its own context's stack is known to be bound, so only then can
// cached GL state be trusted.
bool TOpenGLFrameBufferObject::IsBoundOnItsStack() const {
  const IFrameBufferStack* stack = StackOf(FContext);
  return stack && stack->GetCurrentlyBoundBuffer() == this;
}

// Example: the frame buffer is bound, its cached generation is 7 and the counter is 7, so no GL
// query is made. After any attachment change the counter is 8, so the status is checked again, and
// 8 is cached if the frame buffer is complete and still bound.
bool TOpenGLFrameBufferObject::CheckStatusForDrawing() {
  const bool bound = IsBoundOnItsStack();
  if (bound && FCompleteGeneration == GAttachmentGeneration) return true;
  const bool complete = CheckStatus();
  // A check made while not bound is not cached, because GL then checked whatever frame buffer
  // happened to be bound.
  FCompleteGeneration = complete && bound ? GAttachmentGeneration : 0;
  return complete;
}

void TOpenGLFrameBufferObject::SetDrawBuffers(const Cardinal* ABuffers, Integer ACount) {
  // The list belongs to the frame buffer object, so it stays as set while others are bound.
  const bool bound = IsBoundOnItsStack();
  // The GL call is skipped only when the frame buffer is bound and the same list was last sent
  // while bound; Prepare passes at most 16 entries.
  if (bound && FDrawBufferCount == ACount && std::equal(ABuffers, ABuffers + ACount, FDrawBuffers.begin())) return;
  glDrawBuffers(ACount, ABuffers);
  // -1 marks the stored list as not known to be in GL, so the next call while bound sends it
  // again.
  FDrawBufferCount = bound ? ACount : -1;
  std::copy(ABuffers, ABuffers + ACount, FDrawBuffers.begin());
}

// Queries whatever frame buffer is bound to GL_FRAMEBUFFER, so callers bind first.
bool TOpenGLFrameBufferObject::CheckStatus() {
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status == GL_FRAMEBUFFER_COMPLETE) return true;
  const bool hasTextures = FTextures && FTextures->Count() > 0;
  const char* text = StatusTextD;
  switch (status) {
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      // With no mapped textures, these two statuses return false instead of raising, so a frame
      // buffer not yet given its textures is skipped; every other incomplete status raises.
      if (!hasTextures) return false;
      text = StatusTextA;
      break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      if (!hasTextures) return false;
      text = StatusTextB;
      break;
    case GL_FRAMEBUFFER_UNSUPPORTED: text = StatusTextC; break;
    default: break;
  }
  // Example: GL_FRAMEBUFFER_UNSUPPORTED on handle 5 raises "error #36061: failed to use
  // framebuffer-object #5", a line break, then text C.
  throw rtl::Exception(
      rtl::Format(std::string(StatusPrefix) + text, {static_cast<Integer>(status), static_cast<Integer>(FHandle)}));
}

void TOpenGLFrameBufferObject::CheckMaxAttachments(TRenderTarget ATarget) {
  const int n = ColorAttachmentNumber(ATarget);
  if (n <= 0) return;  // Color_0, Depth and Stencil are always there
  GLint maxAttachments = 0;
  glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxAttachments);
  // Colour number n needs n + 1 attachment points; for example, number 7 needs
  // GL_MAX_COLOR_ATTACHMENTS of at least 8.
  if (maxAttachments < n + 1) throw rtl::Exception("failed to attach texture to FBO - not enough attachments available");
}

void TOpenGLFrameBufferObject::AttachTexture(fmx::TContext3D* AContext, fmx::TTexture* ATexture,
                                             TRenderTarget ATarget) {
  if (!ATexture) return;
  // Checked first, so an unsupported target raises before anything changes.
  const Cardinal attachment = AttachmentPoint(ATarget);
  CheckMaxAttachments(ATarget);
  // A texture without a GL name is created through the given context's class, else through the
  // default context class; with neither it stays without a name.
  if (ATexture->Handle() == 0) {
    if (AContext)
      AContext->ContextClass().InitializeTexture(ATexture);
    else if (fmx::TContextManager::HasDefaultContextClass())
      fmx::TContextManager::DefaultContextClass()->InitializeTexture(ATexture);
  }
  // Attaching the same texture to the same target again does nothing and keeps the cached
  // completeness.
  if (FTextures->TextureExists(ATarget, ATexture)) return;
  // The first context given becomes the frame buffer's own, whose stack IsBoundOnItsStack
  // consults.
  if (!FContext) FContext = AContext;
  FrameBufferAttachmentsChanged();

  const TAttachTarget target = AttachTargetOf(ATexture);
  // The caller's texture binding on the same target is saved here and restored on both the success
  // and the failure path.
  GLint previousTexture = 0;
  glGetIntegerv(target.Binding, &previousTexture);
  glBindTexture(target.Target, static_cast<GLuint>(ATexture->Handle()));
  try {
    // On failure the scope ends before the outer handler restores the texture, so the frame buffer
    // binding is put back first on every path.
    TBindScope bound(this);
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target.Attach, static_cast<GLuint>(ATexture->Handle()), 0);
    const fmx::TPoint previousSize = FSize;
    // The map and size are updated before the check, so CheckStatus sees the texture when deciding
    // whether to raise.
    FTextures->AddTexture(ATexture, ATarget);
    FSize = {ATexture->Width(), ATexture->Height()};
    try {
      CheckStatus();
    } catch (...) {
      // An attachment that leaves the frame buffer incomplete is taken back, so the frame
      // buffer is as it was (the attachment point itself ends up empty).
      glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target.Attach, 0, 0);
      FTextures->AddTexture(nullptr, ATarget);
      FSize = previousSize;
      throw;
    }
  } catch (...) {
    glBindTexture(target.Target, static_cast<GLuint>(previousTexture));
    throw;
  }
  glBindTexture(target.Target, static_cast<GLuint>(previousTexture));
}

// Makes a multisampled RGBA render buffer with FMSValue samples at colour attachment 0. It is
// owned from creation, and FSize keeps the new size even when the check raises.
void TOpenGLFrameBufferObject::CreateRenderBuffer(Integer AWidth, Integer AHeight) {
  FrameBufferAttachmentsChanged();
  TBindScope bound(this);
  GLuint buffer = 0;
  glGenRenderbuffers(1, &buffer);
  FRenderBuf = buffer;
  FOwnsRenderBuf = true;  // owned from here on, so a failed status check still frees it
  glBindRenderbuffer(GL_RENDERBUFFER, buffer);
  glRenderbufferStorageMultisample(GL_RENDERBUFFER, FMSValue, GL_RGBA, AWidth, AHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, buffer);
  FSize = {AWidth, AHeight};
  CheckStatus();
}

void TOpenGLFrameBufferObject::DestroyRenderBuffer() {
  FrameBufferAttachmentsChanged();
  // Deleted only when this object made it and a GL context is current. The fields are reset
  // whenever the buffer was owned, so a second call does nothing.
  if (FOwnsRenderBuf && FRenderBuf != 0 && gl::HasCurrentContext()) {
    const GLuint buffer = FRenderBuf;
    glDeleteRenderbuffers(1, &buffer);
  }
  if (FOwnsRenderBuf) {
    FRenderBuf = 0;
    FOwnsRenderBuf = false;
  }
}

// One depth-stencil render buffer serves both the depth and the stencil points; it is multisampled
// only for a multisample frame buffer.
void TOpenGLFrameBufferObject::CreateDepthBuffer(Integer AWidth, Integer AHeight) {
  FrameBufferAttachmentsChanged();
  TBindScope bound(this);
  GLuint buffer = 0;
  glGenRenderbuffers(1, &buffer);
  FDepthBuf = buffer;
  FOwnsDepthBuf = true;  // owned from here on, so a failed status check still frees it
  glBindRenderbuffer(GL_RENDERBUFFER, buffer);
  if (FIsMultisampleBuffer)
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, FMSValue, GL_DEPTH24_STENCIL8, AWidth, AHeight);
  else
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, AWidth, AHeight);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, buffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, buffer);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  FSize = {AWidth, AHeight};
  CheckStatus();
}

void TOpenGLFrameBufferObject::DestroyDepthBuffer() {
  FrameBufferAttachmentsChanged();
  if (FOwnsDepthBuf && FDepthBuf != 0 && gl::HasCurrentContext()) {
    const GLuint buffer = FDepthBuf;
    glDeleteRenderbuffers(1, &buffer);
  }
  if (FOwnsDepthBuf) {
    FDepthBuf = 0;
    FOwnsDepthBuf = false;
  }
}

// Allocates non-multisampled storage at ASize for a caller's render buffer and attaches it. ABufId
// is not stored, so DestroyDepthBuffer never deletes it, and FSize is left as it was.
void TOpenGLFrameBufferObject::AttachDepthBuffer(Cardinal ABufId, fmx::TPoint ASize) {
  FrameBufferAttachmentsChanged();
  TBindScope bound(this);
  glBindRenderbuffer(GL_RENDERBUFFER, ABufId);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, ASize.X, ASize.Y);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, ABufId);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, ABufId);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  CheckStatus();
}

void TOpenGLFrameBufferObject::Resize(Integer AWidth, Integer AHeight) {
  FrameBufferAttachmentsChanged();
  FSize = {AWidth, AHeight};
  // A missing buffer is made by its own operation, outside any binding scope of ours: a
  // nested scope on a context without a frame-buffer stack would unbind to 0 on its way out.
  if (FRenderBuf == 0) {
    CreateRenderBuffer(AWidth, AHeight);
  } else {
    TBindScope bound(this);
    glBindRenderbuffer(GL_RENDERBUFFER, FRenderBuf);
    if (FIsMultisampleBuffer)
      glRenderbufferStorageMultisample(GL_RENDERBUFFER, FMSValue, GL_RGBA, AWidth, AHeight);
    else
      glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA, AWidth, AHeight);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
  }
  // The depth buffer follows the same rule as the colour one; after both, one final scope binds
  // the frame buffer for the status check.
  if (FDepthBuf == 0) {
    CreateDepthBuffer(AWidth, AHeight);
  } else {
    TBindScope bound(this);
    glBindRenderbuffer(GL_RENDERBUFFER, FDepthBuf);
    if (FIsMultisampleBuffer)
      glRenderbufferStorageMultisample(GL_RENDERBUFFER, FMSValue, GL_DEPTH24_STENCIL8, AWidth, AHeight);
    else
      glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, AWidth, AHeight);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
  }
  FSize = {AWidth, AHeight};
  TBindScope bound(this);
  CheckStatus();
}

void TOpenGLFrameBufferObject::Reset() {
  // Nothing to do without a GL name or without mapped textures.
  if (!IsValid() || !FTextures || FTextures->Count() == 0) return;
  FrameBufferAttachmentsChanged();
  TBindScope bound(this);
  // Colour entries are removed through the map; the depth and stencil points are cleared in GL
  // here, all while bound, and then the map is emptied.
  FTextures->RemoveAll();
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
  FTextures->Clear();
}

void TOpenGLFrameBufferObject::Prepare(TRenderTargets ATargets) {
  // An incomplete frame buffer with no textures returns quietly; other incomplete states raise
  // from CheckStatus.
  if (!CheckStatusForDrawing()) return;
  // Colour n is target value 0 for n = 0 and n + 2 otherwise. Example: targets with values 0 and 4
  // give [GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT2] with count 2.
  std::array<Cardinal, 16> buffers{};
  Integer count = 0;
  for (int n = 0; n <= 15; ++n) {
    const auto target = static_cast<TRenderTarget>(n == 0 ? 0 : n + 2);
    if (ATargets.Contains(target)) buffers[static_cast<std::size_t>(count++)] = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(n);
  }
  // With no colour targets, the draw-buffer list is left as it was.
  if (count > 0) SetDrawBuffers(buffers.data(), count);
  if (DrainGLErrors() != 0) RaiseContextMethodError("TFrameBufferObject.Prepare()");
}

void TOpenGLFrameBufferObject::Clear(TRenderTargets ATargets, const fmx::TAlphaColorF& AColor, Single ADepth,
                                     Cardinal AStencil, bool AForceDraw) {
  if (!CheckStatusForDrawing()) return;
  const GLfloat color[4] = {AColor.R, AColor.G, AColor.B, AColor.A};
  // Every render target value is visited; depth and stencil are cleared through their own buffer
  // calls, each followed by an error check.
  for (int i = 0; i < RenderTargetCount; ++i) {
    const auto target = static_cast<TRenderTarget>(i);
    if (!ATargets.Contains(target)) continue;
    if (target == TRenderTarget::Depth) {
      const GLfloat depth = ADepth;
      glClearBufferfv(GL_DEPTH, 0, &depth);
      if (DrainGLErrors() != 0) RaiseContextMethodError("TFrameBufferObject.Clear() - clearing depth");
      continue;
    }
    if (target == TRenderTarget::Stencil) {
      const GLint stencil = static_cast<GLint>(AStencil);
      glClearBufferiv(GL_STENCIL, 0, &stencil);
      if (DrainGLErrors() != 0) RaiseContextMethodError("TFrameBufferObject.Clear() - clearing stencil");
      continue;
    }
    const int n = ColorAttachmentNumber(target);
    // Forced: the draw buffers become just this attachment and draw buffer 0 is cleared, which
    // leaves the list changed for later drawing. Otherwise draw buffer n is cleared, which is
    // attachment n only when the current list holds it at position n.
    if (AForceDraw) {
      const Cardinal buffer = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(n);
      SetDrawBuffers(&buffer, 1);
      glClearBufferfv(GL_COLOR, 0, color);
    } else {
      glClearBufferfv(GL_COLOR, n, color);
    }
    if (DrainGLErrors() != 0) RaiseContextMethodError("TFrameBufferObject.Clear() - activating render target");
  }
}

// --- TOpenGLBufferObject -------------------------------------------------------------------

Cardinal BufferUsageToGL(TBufferUsage AUsage) {
  switch (AUsage) {
    case TBufferUsage::StreamDraw: return GL_STREAM_DRAW;
    case TBufferUsage::StreamRead: return GL_STREAM_READ;
    case TBufferUsage::StreamCopy: return GL_STREAM_COPY;
    case TBufferUsage::StaticDraw: return GL_STATIC_DRAW;
    case TBufferUsage::StaticRead: return GL_STATIC_READ;
    case TBufferUsage::StaticCopy: return GL_STATIC_COPY;
    case TBufferUsage::DynamicDraw: return GL_DYNAMIC_DRAW;
    case TBufferUsage::DynamicRead: return GL_DYNAMIC_READ;
    case TBufferUsage::DynamicCopy: return GL_DYNAMIC_COPY;
  }
  // Reached only for a value outside the enumeration; the same holds for the two functions below.
  return GL_STATIC_DRAW;
}

Cardinal BufferBindingTargetToGL(TBufferBindingTarget ATarget) {
  switch (ATarget) {
    case TBufferBindingTarget::Array: return GL_ARRAY_BUFFER;
    case TBufferBindingTarget::CopyRead: return GL_COPY_READ_BUFFER;
    case TBufferBindingTarget::CopyWrite: return GL_COPY_WRITE_BUFFER;
    case TBufferBindingTarget::DrawIndirect: return GL_DRAW_INDIRECT_BUFFER;
    case TBufferBindingTarget::ElementArray: return GL_ELEMENT_ARRAY_BUFFER;
    case TBufferBindingTarget::PixelPack: return GL_PIXEL_PACK_BUFFER;
    case TBufferBindingTarget::PixelUnpack: return GL_PIXEL_UNPACK_BUFFER;
    case TBufferBindingTarget::Texture: return GL_TEXTURE_BUFFER;
    case TBufferBindingTarget::TransformFeedback: return GL_TRANSFORM_FEEDBACK_BUFFER;
    case TBufferBindingTarget::Uniform: return GL_UNIFORM_BUFFER;
  }
  return GL_ARRAY_BUFFER;
}

Cardinal BufferAccessModeToGL(TBufferAccessMode AMode) {
  switch (AMode) {
    case TBufferAccessMode::ReadOnly: return GL_READ_ONLY;
    case TBufferAccessMode::WriteOnly: return GL_WRITE_ONLY;
    case TBufferAccessMode::ReadWrite: return GL_READ_WRITE;
  }
  return GL_READ_WRITE;
}

namespace {

// Example: a TOpenGLBufferObject failing with code 1282 while linking to a binding point raises
// "TBufferObject.LinkWithBindingPoint failed: TOpenGLBufferObject (Error = 1282)".
[[noreturn]] void RaiseLinkError(const char* AWhat, const rtl::TObject* ASelf, Cardinal ACode) {
  const std::string detail = rtl::Format("%s (Error = %d)", {ASelf->ClassName(), ACode});
  throw rtl::Exception(rtl::Format(std::string(AWhat) + " failed: %s", {detail}));
}

}  // namespace

TOpenGLBufferObject::TOpenGLBufferObject(TBufferUsage AUsage, TBufferBindingTarget ATarget, void* AContext)
    : TBufferObject(AUsage, ATarget, AContext) {
  // The name is made at construction, so a GL context must be current by then.
  GLuint handle = 0;
  glGenBuffers(1, &handle);
  FHandle = handle;
}

TOpenGLBufferObject::~TOpenGLBufferObject() {
  // After the GL context is gone its objects are gone with it.
  if (FHandle == 0 || !gl::HasCurrentContext()) return;
  const GLuint handle = FHandle;
  // A name that was never bound has no buffer object yet; invalidating it is an error that
  // would be left pending for the next, unrelated GL call.
  if (glIsBuffer(handle)) glInvalidateBufferData(handle);
  glDeleteBuffers(1, &handle);
}

NativeInt TOpenGLBufferObject::Bind() {
  // Bind and Unbind must alternate; a second Bind, or an Unbind without a Bind, raises before GL
  // is touched.
  if (FBinded) throw rtl::Exception("failed to bind - buffer object already bound");
  // An element buffer is bound into the bound vertex array object: the draw path's objects
  // hold their own, so anything else binds into the default one.
  if (FTarget == TBufferBindingTarget::ElementArray) TGLBindings::ReleaseVertexArray();
  glBindBuffer(BufferBindingTargetToGL(FTarget), FHandle);
  FBinded = true;
  // Returns the size of the last Push: 0 before any Push and after Clear.
  return FSize;
}

void TOpenGLBufferObject::Unbind() {
  if (!FBinded) throw rtl::Exception("failed to unbind - buffer object not bound");
  FBinded = false;
  if (FTarget == TBufferBindingTarget::ElementArray) TGLBindings::ReleaseVertexArray();
  glBindBuffer(BufferBindingTargetToGL(FTarget), 0);
}

void TOpenGLBufferObject::Push(const void* AData, NativeInt ASize) {
  // Acts on the buffer bound to the target, so callers Bind first. The data store is replaced at
  // ASize bytes, and a nil AData leaves it uninitialised.
  glBufferData(BufferBindingTargetToGL(FTarget), static_cast<GLsizeiptr>(ASize), AData, BufferUsageToGL(FUsage));
  FSize = ASize;
}

void* TOpenGLBufferObject::SynchronizedMap(TBufferAccessMode AMode) {
  // Needs the buffer bound. The pointer stays usable until SynchronizedUnmap, and GL returns nil
  // when it refuses the mapping.
  return glMapBuffer(BufferBindingTargetToGL(FTarget), BufferAccessModeToGL(AMode));
}

void TOpenGLBufferObject::SynchronizedUnmap() { glUnmapBuffer(BufferBindingTargetToGL(FTarget)); }

void TOpenGLBufferObject::Clear() {
  // Only the recorded size drops to 0; the data store keeps its size and is zero-filled below, on
  // the buffer bound to the target.
  FSize = 0;
  Unlink();
  // Bytes of zero: GL_R8 fills a data store of any size.
  glClearBufferData(BufferBindingTargetToGL(FTarget), GL_R8, GL_RED, GL_UNSIGNED_BYTE, nullptr);
}

void TOpenGLBufferObject::LinkWithBindingPoint(Cardinal ABindingPoint, bool AErrorCheck) {
  // Stored, so a later LinkWithShaderProgram binds its block to this point.
  FBindingPoint = ABindingPoint;
  glBindBufferBase(GL_UNIFORM_BUFFER, ABindingPoint, FHandle);
  if (AErrorCheck) {
    // Only when asked: glGetError returns one pending error, which may have been left by an
    // earlier call.
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR) RaiseLinkError("TBufferObject.LinkWithBindingPoint", this, code);
  }
}

void TOpenGLBufferObject::LinkWithShaderProgram(rtl::TObject* AProgram, const std::string& ABlockName,
                                                const void* AData, Cardinal ASize, bool AErrorCheck) {
  // A program outside the shader-program hierarchy raises; a nil result gives program name 0.
  const auto* program = rtl::As<TShaderProgram>(AProgram);
  const GLuint prog = program ? static_cast<GLuint>(program->Prog()) : 0;
  auto check = [&] {
    if (!AErrorCheck) return;
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR) RaiseLinkError("TBufferObject.LinkWithShaderProgram", this, code);
  };
  // The block index is looked up once, on the first call, and reused on every later call whatever
  // program or block name is passed.
  if (!FLinked) {
    const GLuint index = glGetUniformBlockIndex(prog, ABlockName.c_str());
    if (index == GL_INVALID_INDEX)
      throw rtl::Exception(rtl::Format(
          "TBufferObject.LinkWithShaderProgram failed: invalid uniform block index (program=%d, index=%d, name=%s)",
          {static_cast<Integer>(prog), static_cast<Cardinal>(index), ABlockName}));
    check();
    FBlockIndex = index;
    FLinked = true;
  }
  // Done on every call, so the block follows the point last set by LinkWithBindingPoint.
  glUniformBlockBinding(prog, FBlockIndex, FBindingPoint);
  check();
  // Data is uploaded only while the object is bound. It replaces the store through
  // GL_UNIFORM_BUFFER with GL_DYNAMIC_DRAW usage, whatever FUsage is.
  if (FBinded) {
    glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(ASize), AData, GL_DYNAMIC_DRAW);
    check();
  }
}

}  // namespace Norvale
