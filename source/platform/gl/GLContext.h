// The process's OpenGL context, behind a small platform interface. Everything above
// this file sees only TPlatformGLContext: which window system or display connection
// provides the context is decided here. Only source/platform/gl includes EGL headers.
#pragma once

#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace gl {

// What the engine asks of a new context. The defaults request OpenGL 4.3 with the
// compatibility profile: the engine uses client arrays, fixed-function calls and the
// extension string, which a core profile refuses.
struct TGLContextSettings {
  rtl::Byte Mode = 0;  // 1: an OpenGL ES profile; 0: desktop OpenGL
  rtl::Integer MajorVersion = 4;
  rtl::Integer MinorVersion = 3;
  bool ForwardCompatible = false;  // context flags instead of the compatibility profile
  rtl::Integer ColorBits = 24;
  rtl::Integer DepthBits = 16;
  rtl::Integer StencilBits = 0;
  rtl::Integer AccumBits = 0;
  rtl::Integer AuxBuffers = 0;
  rtl::Integer Layer = 0;
};

// One OpenGL context of the platform. Owned by whoever created it; destroying it
// releases the context (and the display connection it opened).
class TPlatformGLContext : public rtl::TObject {
  NV_CLASS(TPlatformGLContext, rtl::TObject)
 public:
  // Makes the context current on the calling thread (False when the platform refuses).
  virtual bool MakeCurrent() = 0;
  // Leaves no context current on the calling thread.
  virtual void ReleaseCurrent() = 0;
  // Whether this context is the calling thread's current one.
  virtual bool IsCurrent() const = 0;
  // A short text naming the platform path taken ("EGL surfaceless", "EGL device").
  virtual std::string PlatformName() const = 0;
  // The version the driver gave, from GL_VERSION (e.g. 45 for 4.5).
  virtual rtl::Integer GLVersion() const = 0;
  // Whether the driver gave a compatibility-profile context.
  virtual bool IsCompatibilityProfile() const = 0;
};

// Raised when no context can be created; the message says which step failed.
class EGLPlatformError : public rtl::Exception {
  NV_CLASS(EGLPlatformError, rtl::Exception)
 public:
  using rtl::Exception::Exception;
};

// Creates a context with ASettings and makes it current on the calling thread. AWindow is
// the native window the context is meant for (0: none); the headless platforms ignore it.
// Raises EGLPlatformError when every platform path fails (the message lists each failure).
rtl::TOwned<TPlatformGLContext> CreatePlatformGLContext(const TGLContextSettings& ASettings,
                                                            rtl::NativeUInt AWindow = 0);

// Whether some context is current on the calling thread (any platform).
bool HasCurrentContext();

// Keeps the driver modules loaded so far (the DRI/gallium driver and LLVM) in memory until
// the process ends, even once the context is gone. A leak checker scanning at exit then
// still sees the driver's own data, so what the driver keeps is not reported, and a real
// leak names its module instead of an unknown one. Call it after the context is created.
void KeepDriverModulesLoaded();

}  // namespace gl
