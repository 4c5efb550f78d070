#include "Norvale.Context.Backend.OpenGL.h"

#include <epoxy/gl.h>

#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Shader.OpenGL.h"
#include "Norvale.Context.Texturing.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TOpenGLMemoryManager, "Norvale.Context.Backend.OpenGL")
NV_IMPLEMENT_CLASS(TOpenGLExtensions, "Norvale.Context.Backend.OpenGL")

namespace {

constexpr GLenum GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX_ = 0x9048;
constexpr GLenum GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX_ = 0x9049;

Int64 QueryMemory(GLenum AName) {
  GLint value = 0;
  glGetIntegerv(AName, &value);
  // A driver without the NVX extension answers GL_INVALID_ENUM. Left pending, that error
  // would be blamed on the next unrelated call, so it is taken here.
  if (DrainGLErrors() != 0) return 0;
  return static_cast<Int64>(static_cast<std::int32_t>(value));
}

std::string GLText(GLenum AName) {
  const GLubyte* text = glGetString(AName);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

const TNorvaleMemoryManager::TClassRef* TOpenGLMemoryManager::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &GetPlatformTotalMemory, &GetPlatformCurrentMemory};
  return &ref;
}

Int64 TOpenGLMemoryManager::GetPlatformTotalMemory() {
  return QueryMemory(GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX_);
}

Int64 TOpenGLMemoryManager::GetPlatformCurrentMemory() {
  return QueryMemory(GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX_);
}

void TOpenGLExtensions::LoadExtensions() {
  const GLubyte* text = glGetString(GL_EXTENSIONS);
  if (DrainGLErrors() != 0 || !text) return;
  const std::string all(reinterpret_cast<const char*>(text));
  rtl::TStringList& list = ExtensionList();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(' ', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) list.Add(all.substr(start, end - start));
    start = end + 1;
  }
  list.Sort();
  SetRenderer(rtl::AnsiUpperCase(GLText(GL_RENDERER)));
}

void InitializeOpenGLBackend() {
  MemoryManagerClass() = TOpenGLMemoryManager::ClassRef();
  ExtensionsClass() = TOpenGLExtensions::StaticClass();
  RegisterOpenGLShaderProgram();
  RegisterOpenGLTextures();
  RegisterOpenGLBuffers();
}

void FinalizeOpenGLBackend() {
  UnregisterOpenGLBuffers();
  UnregisterOpenGLTextures();
  UnregisterOpenGLShaderProgram();
  ExtensionsClass() = TExtensions::StaticClass();
  MemoryManagerClass() = TNorvaleMemoryManager::ClassRef();
}

namespace {

// The backend is in place from program start to program end whenever this module is linked
// in; the context's start-up calls InitializeOpenGLBackend as well, so nothing depends on
// the order of static initialisation.
struct TOpenGLBackendInstaller {
  TOpenGLBackendInstaller() { InitializeOpenGLBackend(); }
  ~TOpenGLBackendInstaller() { FinalizeOpenGLBackend(); }
} OpenGLBackendInstaller;

}  // namespace

}  // namespace Norvale
