// A program that starts and ends the render context the way an application does; its exit
// code is the check, since what can go wrong happens after main returns.
//   context_lifecycle start-stop       start, draw once through a cached program, end; the
//                                      framework's shaders stay until exit: exit code 0
//   context_lifecycle failed-creation  run where no OpenGL context can be made: the
//                                      failure is reported again by the next creation
#include <cstdint>
#include <cstdio>
#include <string>

#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"
#include "rtl/Exceptions.h"

using namespace Norvale;

namespace {

int GFailures = 0;

void Check(bool ACondition, const std::string& AWhat) {
  if (ACondition) return;
  std::fprintf(stderr, "context_lifecycle: %s\n", AWhat.c_str());
  ++GFailures;
}

const char* const VertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "void main() { gl_Position = vec4(a_Position, 1.0); }\n";
const char* const PixelSource =
    "#version 430\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = vec4(0.0, 1.0, 0.0, 1.0); }\n";

int StartStop() {
  InitializeContextGLESWindows();
  TCustomContextWindows::Class.CreateSharedContext();
  Check(TNorvaleContext::IsContextAvailable(), "no context after start-up");
  {
    fmx::TTexture texture;
    texture.SetSize(16, 16);
    texture.SetStyle({fmx::TTextureStyle::RenderTarget});
    rtl::TOwned<fmx::TContext3D> context(
        fmx::TContextManager::CreateFromTexture(&texture, fmx::TMultisample::None, true));
    // Registered with the framework, as materials register theirs: the shaders live until
    // the process ends, and their program stays in the cache with them.
    fmx::TContextShader* vs = fmx::TShaderManager::RegisterShaderFromData(
        "ContextLifecycle.VS", fmx::TContextShaderKind::VertexShader, VertexSource,
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(VertexSource), {})});
    fmx::TContextShader* ps = fmx::TShaderManager::RegisterShaderFromData(
        "ContextLifecycle.PS", fmx::TContextShaderKind::PixelShader, PixelSource,
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(PixelSource), {})});
    Check(context->BeginScene(), "no scene");
    context->Clear(fmx::claBlack);
    context->SetShaders(vs, ps);
    const float triangle[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    context->DrawPrimitives(fmx::TPrimitivesKind::Triangles, triangle, nullptr, {{fmx::TVertexFormat::Vertex, 0}}, 12,
                            3, 2, 0);
    context->EndScene();
    TNorvaleContext::PlatformClass().PlatformTextureCompressionAllowed();  // fills the extension list
  }
  Check(TNorvaleContext::ProgramCount() == 1, "the program is not cached");
  // The one shutdown call: the cached program and the extension list go with it.
  FinalizeContextGLESWindows();
  Check(TNorvaleContext::ProgramCount() == 0, "programs left after the end");
  Check(!gl::HasCurrentContext(), "a context is still current after the end");
  return GFailures == 0 ? 0 : 1;
}

int FailedCreation() {
  InitializeContextGLESWindows();
  std::string first;
  try {
    TCustomContextWindows::Class.CreateSharedContext();
  } catch (const rtl::Exception& e) {
    first = e.Message();
  }
  if (first.empty()) {
    std::fprintf(stderr, "context_lifecycle: an OpenGL context was made; this check needs a machine without one\n");
    return 1;
  }
  Check(first.rfind("Failed to initialize context: ", 0) == 0, "unexpected failure text: " + first);
  Check(TCustomContextWindows::SharedContext() == nullptr, "a shared context object without a context");
  Check(!TNorvaleContext::IsContextAvailable(), "a context is reported available");
  for (int attempt = 0; attempt < 2; ++attempt) {
    fmx::TTexture texture;
    texture.SetSize(16, 16);
    std::string again;
    try {
      rtl::TOwned<fmx::TContext3D> context(
          fmx::TContextManager::CreateFromTexture(&texture, fmx::TMultisample::None, true));
      again = "(created)";
    } catch (const rtl::Exception& e) {
      again = e.Message();
    }
    Check(again == first, "creation attempt " + std::to_string(attempt + 1) + " reports \"" + again +
                              "\" instead of \"" + first + "\"");
  }
  {
    TContextOpenGLWindows probe;
    Check(!probe.Valid(), "Valid after a failed creation");
  }
  FinalizeContextGLESWindows();
  return GFailures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "start-stop";
  try {
    if (mode == "start-stop") return StartStop();
    if (mode == "failed-creation") return FailedCreation();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "context_lifecycle: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: context_lifecycle [start-stop|failed-creation]\n");
  return 2;
}
