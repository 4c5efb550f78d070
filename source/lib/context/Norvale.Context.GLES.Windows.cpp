#include "Norvale.Context.GLES.Windows.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Norvale.Context.Backend.OpenGL.h"
#include "Norvale.Context.State.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "fmx/Filter.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TCustomContextWindows, "Norvale.Context.GLES.Windows")
NV_IMPLEMENT_CLASS(TContextOpenGLWindows, "Norvale.Context.GLES.Windows")

TCustomContextWindowsClass TCustomContextWindows::Class;
TContextOpenGLWindows::TClass TContextOpenGLWindows::Class;

namespace {

// Process-wide state of the module. Rendering stays on the main thread; the list of
// holders is guarded because its entries are freed from module end too.
struct TModuleState {
  TCustomContextWindows* Shared = nullptr;
  fmx::TWindowHandle* WindowHandle = nullptr;
  bool Destroying = false;
  // Why the shared context could not be made; empty while it has not failed. A failure is
  // not retried: the next engine context reports it again.
  std::string CreationFailure;
  std::mutex ListLock;
  std::vector<TCustomContextWindows*> ContextList;  // owned; freed entries stay as nullptr
  // Set with the shared context once it holds a GL context, cleared when it goes: asked on
  // every draw, the answer needs neither the list nor the creation path.
  std::atomic<bool> Ready{false};
};

TModuleState& State() {
  static TModuleState state;
  return state;
}

// What the engine made in the shared context: the framework filters' contexts, the cached
// programs, the extension list and the stand-in textures. They go while the context is still
// current.
void FreeContextObjects() {
  fmx::TFilterManager::ResetContextList();
  fmx::TFilterManager::ResizeContext(0, 0);
  TNorvaleContext::FreePrograms();
  TNorvaleContext::FreeExtensions();
  TNorvaleContext::FreeStandInTextures();
}

// The process ends while the shared context exists (the program did not call
// FinalizeContextGLESWindows, or ends through exit): the program's end runs now, as a
// program that ends itself runs it, while the driver is whole: the application's forms,
// the registered shaders, what the engine made in the context, the context. The driver's
// own exit handlers were registered when it loaded, before this one, so they run after it;
// the application's end, registered before too, then finds no forms.
void EndWithTheProcess() {
  if (!State().Shared) return;
  if (fmx::Application) fmx::Application->DestroyComponents();
  fmx::TShaderManager::UnInitialize();
  FreeContextObjects();
  TCustomContextWindows::Class.DestroySharedContext();
}

// Runs EndWithTheProcess at exit, once. The registries it empties are made first: a static
// made after the handler is registered would be destroyed before it runs.
void EndWithTheProcessAtExit() {
  static const bool registered = [] {
    try {
      fmx::TFilterManager::ContextListCount();
      fmx::TShaderManager::GetShader(std::string());
      TNorvaleContext::FreePrograms();  // nothing yet: makes the program caches
      TNorvaleContext::Extensions();
    } catch (const rtl::Exception& e) {
      rtl::Log.Warning(e.Message());  // made on demand later, as before
    }
    return std::atexit(EndWithTheProcess) == 0;
  }();
  (void)registered;
}

}  // namespace

// --- Class-level operations ----------------------------------------------------------------

rtl::TClass TCustomContextWindowsClass::ClassInfo() const { return TCustomContextWindows::StaticClass(); }

bool TCustomContextWindowsClass::PlatformIsContextAvailable() const {
  if (State().Ready.load(std::memory_order_acquire)) return true;
  CreateSharedContext();
  TCustomContextWindows* shared = State().Shared;
  return shared && shared->FContext;
}

bool TCustomContextWindowsClass::PlatformTextureCompressionAllowed() const {
  return TNorvaleContext::Extensions()->Extension("GL_ARB_texture_compression");
}

void TCustomContextWindowsClass::PlatformSetPixelState(Integer AWidth, Integer /*AHeight*/, Integer ADepth,
                                                       Integer ABytesPerPixel, Integer APitch) const {
  // The default-state push exists only with the EXT direct-state-access entry points.
  if (PlatformDirectStateAccess() == 2000 && epoxy_has_gl_extension("GL_EXT_direct_state_access"))
    glPushClientAttribDefaultEXT(GL_CLIENT_PIXEL_STORE_BIT);
  else
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  GLint depth = 0;
  glGetIntegerv(GL_CLIENT_ATTRIB_STACK_DEPTH, &depth);
  ClientAttribStackDepth() = depth;
  if (ADepth <= 0 && APitch != AWidth * ABytesPerPixel && ABytesPerPixel == 4) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, APitch / ABytesPerPixel);
  } else {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }
}

void TCustomContextWindowsClass::CreateSharedContext() const {
  TModuleState& s = State();
  if (s.Destroying || s.Shared || !s.CreationFailure.empty()) return;
  try {
    // The holder is made once there is a context to hold: after a failure no holder without
    // a context is left to make engine contexts look valid.
    const rtl::NativeUInt window = s.WindowHandle ? s.WindowHandle->NativeWindow() : 0;
    rtl::TOwned<gl::TPlatformGLContext> context = gl::CreatePlatformGLContext(ContextCreationSettings, window);
    LogDriverDescription();
    // Entry points come from libepoxy, resolved on first use: nothing to load here.
    GLint drawBuffers = 0;
    glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
    TNorvaleContext::MaxDrawBufferCount = drawBuffers;
    auto* holder = new TCustomContextWindows();
    holder->FHWND = window;
    holder->FContext = std::move(context);
    {
      std::lock_guard lock(s.ListLock);
      s.ContextList.push_back(holder);
    }
    s.Shared = holder;
    // A new GL context: nothing is bound in it yet.
    TGLBindings::Forget();
    s.Ready.store(holder->FContext != nullptr, std::memory_order_release);
    EndWithTheProcessAtExit();
  } catch (const rtl::Exception& e) {
    s.CreationFailure = e.Message().empty() ? std::string("unknown error") : e.Message();
    RaiseCreationFailure();
  }
}

void TCustomContextWindowsClass::RaiseCreationFailure() const {
  const std::string& failure = State().CreationFailure;
  if (!failure.empty()) RaiseInitializationException(nullptr, "Failed to initialize context: %s", {failure});
}

void TCustomContextWindowsClass::DestroySharedContext() const {
  TModuleState& s = State();
  if (!s.Shared) return;
  std::lock_guard lock(s.ListLock);
  TCustomContextWindows* shared = s.Shared;
  auto it = std::find(s.ContextList.begin(), s.ContextList.end(), shared);
  if (it != s.ContextList.end()) *it = nullptr;
  shared->Free();
  s.Shared = nullptr;
}

// --- TCustomContextWindows -------------------------------------------------------------------

TCustomContextWindows::~TCustomContextWindows() {
  TModuleState& s = State();
  s.Destroying = true;
  if (s.Shared == this) {
    s.Ready.store(false, std::memory_order_release);
    s.Shared = nullptr;
    if (FContext) {
      FContext->ReleaseCurrent();
      FContext.reset();
    }
  }
}

bool TCustomContextWindows::Valid() const { throw rtl::Exception("Missing method: TCustomContextWindows.Valid()"); }

void TCustomContextWindows::SetWindowHandle(fmx::TWindowHandle* AHandle) { State().WindowHandle = AHandle; }
fmx::TWindowHandle* TCustomContextWindows::WindowHandle() { return State().WindowHandle; }
TCustomContextWindows* TCustomContextWindows::SharedContext() { return State().Shared; }
bool TCustomContextWindows::Destroying() { return State().Destroying; }

Integer TCustomContextWindows::ContextListCount() {
  TModuleState& s = State();
  std::lock_guard lock(s.ListLock);
  return static_cast<Integer>(s.ContextList.size());
}

std::string TCustomContextWindows::CompileShader(Integer AType, const fmx::TContextShaderCode& ACode) {
  Class.CreateSharedContext();
  if (!Class.PlatformIsContextAvailable()) return std::string();
  std::string code(ACode.begin(), ACode.end());
  // The precision line is only legal after a #version line, so code that starts with
  // one keeps it first.
  if (AType == GL_FRAGMENT_SHADER && code.rfind("#version", 0) != 0) code = "precision highp   float;\r" + code;
  const GLuint shader = glCreateShader(static_cast<GLenum>(AType));
  const GLchar* text = code.c_str();
  const GLint length = static_cast<GLint>(code.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  GLint logLength = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &logLength);
  std::string log;
  if (logLength > 0) {
    std::vector<char> buffer(static_cast<size_t>(logLength) + 1, '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(shader, logLength, &written, buffer.data());
    log.assign(buffer.data(), static_cast<size_t>(std::max(written, 0)));
  }
  glDeleteShader(shader);
  if (status == 0 && !log.empty()) {
    rtl::Log.d(log);
    RaiseContextException(nullptr,
                          AType == GL_VERTEX_SHADER ? "Vertex-Schattierer für '%s' kann nicht erstellt werden."
                                                    : "Pixel-Schattierer für '%s' kann nicht erstellt werden.",
                          {StaticClass()->Name});
  }
  return status == 0 ? log : std::string();
}

// --- TContextOpenGLWindows -------------------------------------------------------------------

void TContextOpenGLWindows::CreateFromWindow(fmx::TWindowHandle* AParent, Integer AWidth, Integer AHeight,
                                             fmx::TMultisample AMultisample, bool ADepthStencil) {
  FSupportMS = false;
  SetWindowHandle(AParent);
  inherited::CreateFromWindow(AParent, AWidth, AHeight, AMultisample, ADepthStencil);
  Class.CreateSharedContext();
  Class.RaiseCreationFailure();
}

void TContextOpenGLWindows::CreateFromTexture(fmx::TTexture* ATexture, fmx::TMultisample AMultisample,
                                              bool ADepthStencil) {
  FSupportMS = false;
  Class.RaiseCreationFailure();
  inherited::CreateFromTexture(ATexture, AMultisample, ADepthStencil);
}

bool TContextOpenGLWindows::Valid() const {
  if (State().Ready.load(std::memory_order_acquire)) return true;
  Class.CreateSharedContext();
  return SharedContext() != nullptr;
}

void TContextOpenGLWindows::DoCreateBuffer() {
  if (!SharedContext() || !Texture()) return;
  if (Texture()->Handle() == 0) Texture()->Initialize();
  FDefaultFrameBuf = CreateFrameBufferObject(this, false, fmx::TMultisample::None);
  FDefaultFrameBuf->AttachTexture(this, Texture(), TRenderTarget::Color_0);
  if (DepthStencil()) FDefaultFrameBuf->CreateDepthBuffer(Width(), Height());
  if (Multisample() != fmx::TMultisample::None && FSupportMS) {
    FDefaultMSFrameBuf = CreateFrameBufferObject(this, true, Multisample());
    FDefaultMSFrameBuf->CreateRenderBuffer(Width(), Height());
    if (DepthStencil()) FDefaultMSFrameBuf->CreateDepthBuffer(Width(), Height());
  }
  FTranslucentBuf = CreateFrameBufferObject(this, false, fmx::TMultisample::None);
  if (DrainGLErrors() != 0)
    throw fmx::EContext3DException(rtl::Format("error: cannot create render buffers %s", {ClassName()}));
}

// --- Registration and module life --------------------------------------------------------------

void RegisterOpenGLContextClass() {
  rtl::Log.d("Registering Norvale3D TContextOpenGLWindows context [at runtime]...");
  fmx::TContextManager::RegisterContext(&TContextOpenGLWindows::Class, true);
  rtl::Log.d("Norvale3D TContextOpenGLWindows context registered [at runtime]");
}

void RegisterOpenGLContext() {
  try {
    RegisterOpenGLContextClass();
  } catch (const rtl::Exception& e) {
    rtl::Log.d(e.Message());
  }
}

namespace {

// The extensions the engine asks about; the log names these rather than the whole list.
constexpr const char* CheckedExtensions[] = {"GL_ARB_clear_texture", "GL_ARB_direct_state_access",
                                             "GL_ARB_texture_compression", "GL_EXT_direct_state_access"};

}  // namespace

void LogDriverDescription() {
  const TCustomContextWindowsClass& platform = TCustomContextWindows::Class;
  rtl::Log.d(platform.PlatformGetVendorName());
  rtl::Log.d(platform.PlatformGetRendererName());
  rtl::Log.d(platform.PlatformGetVersion());
  const std::string all = platform.PlatformGetExtensionString();
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find(' ', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) names.push_back(std::string_view(all).substr(start, end - start));
    start = end + 1;
  }
  std::string line = rtl::Format("Extensions: %d (", {static_cast<Integer>(names.size())});
  for (const char* name : CheckedExtensions) {
    const bool present = std::find(names.begin(), names.end(), name) != names.end();
    if (line.back() != '(') line += ", ";
    line += std::string(name) + (present ? ": yes" : ": no");
  }
  rtl::Log.d(line + ")");
  // The whole list runs to thousands of characters.
  rtl::Log.Debug("Extensions: " + all);
}

void InitializeContextGLESWindows() {
  InitializeOpenGLBackend();
  RegisterOpenGLContext();
}

void FinalizeContextGLESWindows() {
  // The render context's own module end first, while the shared context is still current:
  // filter contexts and programs left for static destruction would be deleted with no
  // context, which the GL entry points do not survive.
  FreeContextObjects();
  rtl::Log.d("Unregistering Norvale3D TContextOpenGLWindows context...");
  TCustomContextWindows::Class.DestroySharedContext();
  rtl::Log.d("Norvale3D TContextOpenGLWindows context unregistered");
  TModuleState& s = State();
  std::vector<TCustomContextWindows*> remaining;
  {
    std::lock_guard lock(s.ListLock);
    remaining.swap(s.ContextList);
  }
  for (TCustomContextWindows* holder : remaining) rtl::Free(holder);
  FinalizeOpenGLBackend();
}

}  // namespace Norvale
