/*
 * Creates a windowless OpenGL or OpenGL ES context through EGL. CreatePlatformGLContext checks the
 * client extensions, tries the Mesa surfaceless platform first, then each enumerated EGL device,
 * and passes every display to TryDisplay, which builds a TEGLContext and runs its Create. Failures
 * are collected as "name: reason; " pieces and thrown together in one EGLPlatformError when no
 * display yields a context. A TEGLContext owns its display and context and binds with no surface,
 * so all drawing goes to frame buffer objects.
 */
#include "gl/GLContext.h"

#include <dlfcn.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <link.h>

#include <cstring>
#include <vector>

#include "rtl/Format.h"

namespace gl {

NV_IMPLEMENT_CLASS(TPlatformGLContext, "Platform.GL")
NV_IMPLEMENT_CLASS(EGLPlatformError, "Platform.GL")

namespace {

// Matches whole space-separated tokens only: searching "EGL_KHR_no_config" in
// "EGL_KHR_no_config_context" finds a hit whose next character is '_', so the search resumes after
// it and fails. A null list gives false.
bool HasExtension(const char* AList, const char* AName) {
  if (!AList) return false;
  const size_t len = std::strlen(AName);
  for (const char* p = AList; (p = std::strstr(p, AName)) != nullptr; p += len) {
    const bool startOk = p == AList || p[-1] == ' ';
    const bool endOk = p[len] == ' ' || p[len] == '\0';
    if (startOk && endOk) return true;
  }
  return false;
}

// eglGetError reports the last error on this thread, so this must run right after the failing EGL
// call.
std::string EGLErrorText(const char* AStep) {
  return rtl::Format("%s failed (EGL error 0x%x)", {AStep, static_cast<rtl::Integer>(eglGetError())});
}

// A context on an EGL display without any window surface: it draws into frame buffer
// objects only. Used headless and, until a window-system path exists, for windows too.
class TEGLContext final : public TPlatformGLContext {
  NV_CLASS(TEGLContext, TPlatformGLContext)
 public:
  TEGLContext(EGLDisplay ADisplay, std::string AName) : FDisplay(ADisplay), FName(std::move(AName)) {}
  // If this context is still current on the calling thread, it is unbound before it is destroyed.
  ~TEGLContext() override {
    if (FContext != EGL_NO_CONTEXT) {
      if (eglGetCurrentContext() == FContext)
        eglMakeCurrent(FDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroyContext(FDisplay, FContext);
    }
    // Runs for every display handed in, even when Create failed early, so TryDisplay only has to
    // drop the object to clean up.
    if (FDisplay != EGL_NO_DISPLAY) eglTerminate(FDisplay);
    eglReleaseThread();
  }

  // Throws a std::string describing the failing step.
  void Create(const TGLContextSettings& ASettings) {
    EGLint major = 0, minor = 0;
    if (!eglInitialize(FDisplay, &major, &minor)) throw EGLErrorText("eglInitialize");
    const char* ext = eglQueryString(FDisplay, EGL_EXTENSIONS);
    if (!HasExtension(ext, "EGL_KHR_surfaceless_context"))
      throw std::string("display lacks EGL_KHR_surfaceless_context");
    // Mode 1 selects OpenGL ES; any other value selects desktop OpenGL.
    const bool es = ASettings.Mode == 1;
    if (!eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) throw EGLErrorText("eglBindAPI");

    // With either configless extension, EGL_NO_CONFIG_KHR is passed as is; otherwise a config is
    // chosen.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!HasExtension(ext, "EGL_KHR_no_config_context") && !HasExtension(ext, "EGL_MESA_configless_context")) {
      // EGL_SURFACE_TYPE 0 asks for a config tied to no surface kind, since none is ever created.
      const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, es ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT,
                                      EGL_SURFACE_TYPE, 0,
                                      EGL_DEPTH_SIZE, ASettings.DepthBits,
                                      EGL_STENCIL_SIZE, ASettings.StencilBits,
                                      EGL_NONE};
      EGLint count = 0;
      if (!eglChooseConfig(FDisplay, configAttribs, &config, 1, &count) || count < 1)
        throw EGLErrorText("eglChooseConfig");
    }

    // For example, desktop 3.3 without ForwardCompatible gives {MAJOR, 3, MINOR, 3, PROFILE_MASK,
    // COMPATIBILITY_BIT, EGL_NONE}; ES gets only the version pair.
    std::vector<EGLint> attribs = {EGL_CONTEXT_MAJOR_VERSION, ASettings.MajorVersion,
                                   EGL_CONTEXT_MINOR_VERSION, ASettings.MinorVersion};
    if (!es) {
      if (ASettings.ForwardCompatible) {
        attribs.insert(attribs.end(), {EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE});
      } else {
        attribs.insert(attribs.end(),
                       {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT});
      }
    }
    attribs.push_back(EGL_NONE);
    FContext = eglCreateContext(FDisplay, config, EGL_NO_CONTEXT, attribs.data());
    if (FContext == EGL_NO_CONTEXT) throw EGLErrorText("eglCreateContext");
    // Create leaves the new context current, so GLVersion and IsCompatibilityProfile can answer at
    // once.
    if (!MakeCurrent()) throw EGLErrorText("eglMakeCurrent");
  }

  // Binding with EGL_NO_SURFACE depends on EGL_KHR_surfaceless_context, which Create checked.
  bool MakeCurrent() override {
    return eglMakeCurrent(FDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, FContext) == EGL_TRUE;
  }
  void ReleaseCurrent() override {
    // Unbinds only when this context is current, leaving another context on this thread untouched.
    if (IsCurrent()) eglMakeCurrent(FDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  bool IsCurrent() const override { return FContext != EGL_NO_CONTEXT && eglGetCurrentContext() == FContext; }
  std::string PlatformName() const override { return FName; }
  // epoxy reads the current context, so the result is 0 while this one is not current.
  rtl::Integer GLVersion() const override { return IsCurrent() ? epoxy_gl_version() : 0; }
  bool IsCompatibilityProfile() const override {
    // OpenGL ES has no profile mask, so it reports false there.
    if (!IsCurrent() || epoxy_is_desktop_gl() == 0) return false;
    GLint mask = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    return (mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) != 0;
  }

 private:
  EGLDisplay FDisplay = EGL_NO_DISPLAY;
  EGLContext FContext = EGL_NO_CONTEXT;
  std::string FName;
};

NV_IMPLEMENT_CLASS(TEGLContext, "Platform.GL")

rtl::TOwned<TPlatformGLContext> TryDisplay(EGLDisplay ADisplay, const char* AName,
                                           const TGLContextSettings& ASettings, std::string& AErrors) {
  if (ADisplay == EGL_NO_DISPLAY) {
    AErrors += std::string(AName) + ": " + EGLErrorText("eglGetPlatformDisplayEXT") + "; ";
    return nullptr;
  }
  // From here the object owns the display, so a failed Create still terminates it when the object
  // is dropped.
  rtl::TOwned<TEGLContext> context(new TEGLContext(ADisplay, AName));
  try {
    context->Create(ASettings);
  } catch (const std::string& e) {
    AErrors += std::string(AName) + ": " + e + "; ";
    return nullptr;
  }
  return rtl::TOwned<TPlatformGLContext>(context.release());
}

}  // namespace

rtl::TOwned<TPlatformGLContext> CreatePlatformGLContext(const TGLContextSettings& ASettings,
                                                        rtl::NativeUInt /*AWindow*/) {
  std::string errors;
  // Querying with EGL_NO_DISPLAY returns the client extensions, which decide which platforms can
  // be tried.
  const char* clientExt = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(clientExt, "EGL_EXT_platform_base"))
    throw EGLPlatformError("no OpenGL context: EGL lacks EGL_EXT_platform_base");

  // Surfaceless first: it needs no device node and works on software rasterizers.
  if (HasExtension(clientExt, "EGL_MESA_platform_surfaceless")) {
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (auto context = TryDisplay(display, "EGL surfaceless", ASettings, errors)) return context;
  } else {
    errors += "EGL surfaceless: not supported; ";
  }

  if (HasExtension(clientExt, "EGL_EXT_platform_device") && HasExtension(clientExt, "EGL_EXT_device_enumeration")) {
    // At most 16 devices are queried and tried; further ones are not listed.
    EGLDeviceEXT devices[16];
    EGLint count = 0;
    if (eglQueryDevicesEXT(16, devices, &count) && count > 0) {
      for (EGLint i = 0; i < count; ++i) {
        EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
        // Devices are tried in order and the first that yields a context wins; each failure adds
        // an "EGL device: ..." piece.
        if (auto context = TryDisplay(display, "EGL device", ASettings, errors)) return context;
      }
    } else {
      errors += "EGL device: " + EGLErrorText("eglQueryDevicesEXT") + "; ";
    }
  } else {
    errors += "EGL device: not supported; ";
  }
  // Drops the trailing "; ": "EGL surfaceless: not supported; EGL device: not supported; " loses
  // its last two characters.
  if (errors.size() >= 2) errors.resize(errors.size() - 2);
  throw EGLPlatformError("no OpenGL context: " + errors);
}

// Asks about the calling thread only.
bool HasCurrentContext() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

// RTLD_NOLOAD loads nothing new; each matching module already loaded gets an extra reference and
// is marked RTLD_NODELETE, so a later dlclose cannot unmap it. Returning 0 continues the walk over
// every module.
void KeepDriverModulesLoaded() {
  dl_iterate_phdr(
      [](dl_phdr_info* AInfo, size_t, void*) -> int {
        const char* name = AInfo->dlpi_name;
        if (name && (std::strstr(name, "_dri.so") || std::strstr(name, "libLLVM") || std::strstr(name, "libgallium")))
          dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}

}  // namespace gl
