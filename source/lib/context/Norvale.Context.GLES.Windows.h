// The window-system side of the OpenGL backend: one GPU context for the whole process,
// through which every engine context draws (each is an off-screen context rendering into
// a texture, or the framework's window context), and the registration of
// TContextOpenGLWindows as the framework's default 3D context. The class names are the
// engine's; on this platform the one context comes from the platform layer (gl/), made
// for the stored window when there is one and headless otherwise.
#pragma once

#include <string>

#include "Norvale.Context.GLES.h"
#include "gl/GLContext.h"

namespace Norvale {

// The settings of the shared context: OpenGL 4.3, compatibility profile (the engine uses
// client arrays, fixed-function calls and the extension string).
inline constexpr gl::TGLContextSettings ContextCreationSettings{};

class TCustomContextWindowsClass : public TNorvaleContextOpenGLESClass {
 public:
  rtl::TClass ClassInfo() const override;
  // Creates the shared context on demand, then whether it has a GPU context.
  bool PlatformIsContextAvailable() const override;
  fmx::TContextShaderArch PlatformShaderArch() const override { return fmx::TContextShaderArch::GLSL; }
  Integer PlatformMaxLightCount() const override { return 32; }
  fmx::TContextStyles PlatformStyle() const override { return {fmx::TContextStyle::RenderTargetFlipped}; }
  bool PlatformTextureCompressionAllowed() const override;
  // Pushes the client pixel-store state and sets the unpack alignment and row length for
  // rows APitch bytes apart.
  void PlatformSetPixelState(Integer AWidth, Integer AHeight, Integer ADepth, Integer ABytesPerPixel,
                             Integer APitch) const override;
  // Makes the shared context on the first call. A failure raises "Failed to initialize
  // context: %s" and is not tried again: later calls do nothing, and the next engine
  // context raises the same message (RaiseCreationFailure).
  void CreateSharedContext() const override;
  void DestroySharedContext() const override;
  // Raises the failure of the shared context's creation again; nothing when it has not failed.
  void RaiseCreationFailure() const;
};

class TCustomContextWindows : public TNorvaleContextOpenGLES {
  NV_CLASS(TCustomContextWindows, TNorvaleContextOpenGLES)
 public:
  static TCustomContextWindowsClass Class;
  const fmx::TContext3DClass& ContextClass() const override { return Class; }

  // The plain constructor: the holder of the shared context (none of the framework's
  // context set-up runs for it).
  TCustomContextWindows() = default;
  // Sets the destroying flag; the holder of the shared context releases it.
  ~TCustomContextWindows() override;

  // Raises Exception "Missing method: TCustomContextWindows.Valid()".
  bool Valid() const override;

  // The window whose context is used; stored, the context does not need one.
  static void SetWindowHandle(fmx::TWindowHandle* AHandle);
  static fmx::TWindowHandle* WindowHandle();
  // The object holding the shared context, or nullptr.
  static TCustomContextWindows* SharedContext();
  // The holder objects made so far (a destroyed holder leaves an empty entry).
  static Integer ContextListCount();
  // Once any context of this family has been destroyed, no shared context is made again.
  static bool Destroying();

  // Compiles one stage and returns the driver's compile log (empty when it compiled);
  // a failure with a log raises the framework's shader message.
  static std::string CompileShader(Integer AType, const fmx::TContextShaderCode& ACode);

  // The platform context held by the shared-context object.
  gl::TPlatformGLContext* PlatformContext() const { return FContext.get(); }

 protected:
  void DoCreateBuffer() override {}
  void DoSetScissorRect(const fmx::TRect&) override {}

 private:
  friend class TCustomContextWindowsClass;
  rtl::NativeUInt FHWND = 0;
  rtl::TOwned<gl::TPlatformGLContext> FContext;
};

class TContextOpenGLWindows : public TCustomContextWindows {
  NV_CLASS(TContextOpenGLWindows, TCustomContextWindows)
 public:
  class TClass : public fmx::TContextClassOf<TContextOpenGLWindows, TCustomContextWindowsClass> {};
  static TClass Class;
  const fmx::TContext3DClass& ContextClass() const override { return Class; }

  TContextOpenGLWindows() = default;

  void CreateFromWindow(fmx::TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                        fmx::TMultisample AMultisample, bool ADepthStencil) override;
  void CreateFromTexture(fmx::TTexture* ATexture, fmx::TMultisample AMultisample, bool ADepthStencil) override;
  // Creates the shared context on demand, then whether it exists.
  bool Valid() const override;

 protected:
  // For a texture context: the default frame buffer with the texture as colour target 0
  // (and a depth buffer when asked for), and the translucent frame buffer.
  void DoCreateBuffer() override;
};

// Registers TContextOpenGLWindows as the framework's default 3D context; failures are
// logged, not raised.
void RegisterOpenGLContext();
void RegisterOpenGLContextClass();

// The driver as the log shows it once the shared context exists: vendor, renderer and
// version lines, then the number of extensions and whether each one the engine checks is
// there. The whole extension list only at the debug level.
void LogDriverDescription();

// Module start: the OpenGL classes of the rendering layer, then the registration.
void InitializeContextGLESWindows();
// Module end: frees the framework filters' contexts, the cached programs and the extension
// list while the shared context is still current, then destroys the shared context and the
// holders (the class stays registered). A program that does not call it is covered too: at
// exit the same objects and the shared context go before the driver's own exit handlers run.
// Engine objects freed after the context ended (in either case) make no GL call.
void FinalizeContextGLESWindows();

}  // namespace Norvale
