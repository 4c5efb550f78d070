// A stage that does not compile: the program's link fails with a log that only says a stage
// was not compiled, so the exception names the failing stage and carries its compile log
// (the undeclared name) after the link log.
#include <gtest/gtest.h>

#include <string>

#include "GLEnvironment.h"
#include "Norvale.Context.h"
#include "fmx/Context3D.h"
#include "fmx/Shaders.h"

using namespace Norvale;

namespace {

using TShader = rtl::TOwned<fmx::TContextShader>;

// Folds the engine's extended stage kind onto the two base kinds (vertex stays vertex, every other
// kind becomes pixel), then stores the extended ordinal on the shader so the context can still
// tell the real stage.
TShader MakeShader(TContextShaderKindEx AKind, const std::string& ASource) {
  const auto kind = AKind == TContextShaderKindEx::VertexShader ? fmx::TContextShaderKind::VertexShader
                                                                : fmx::TContextShaderKind::PixelShader;
  TShader shader(fmx::TContextShader::Create(
      kind, "ShaderCompileLogTest", {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, ASource, {})}));
  shader->SetKindOrdinal(static_cast<rtl::Byte>(AKind));
  return shader;
}

const char* const GoodVS =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "void main() { gl_Position = vec4(a_Position, 1.0); }\n";
// `_POMTexture` is never declared, so this vertex stage fails to compile; the test looks for that
// name in the exception text.
const char* const BadVS =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "void main() { gl_Position = vec4(a_Position, _POMTexture); }\n";
const char* const GoodPS =
    "#version 430\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = vec4(1.0); }\n";
// The same undeclared name, here used as a sampler argument, makes the pixel stage fail to compile
// while the vertex stage is fine.
const char* const BadPS =
    "#version 430\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = texture(_POMTexture, vec2(0.5)); }\n";

// Run time for one scope: there a failed compile is only logged and the link reports it.
struct TRunTime {
  // Saves the current DesignTime flag and forces run time; the destructor puts the saved value
  // back, and copying is deleted so it is restored exactly once.
  TRunTime() : FOld(TNorvaleContext::DesignTime) { TNorvaleContext::DesignTime = false; }
  ~TRunTime() { TNorvaleContext::DesignTime = FOld; }
  TRunTime(const TRunTime&) = delete;
  TRunTime& operator=(const TRunTime&) = delete;
  bool FOld;
};

}  // namespace

TEST(ShaderCompileLog, LinkFailureNamesTheStageAndCarriesItsCompileLog) {
  NV_REQUIRE_GL();
  struct TCase {
    const char* Name;
    const char* VS;
    const char* PS;
    const char* Stage;
    const char* OtherStage;
  };
  // Each case gives the header expected for the failing stage and the header of the other stage,
  // which must not appear because that stage compiled.
  const TCase cases[] = {
      {"pixel stage", GoodVS, BadPS, "Fragment-Shader:", "Vertex-Shader:"},
      {"vertex stage", BadVS, GoodPS, "Vertex-Shader:", "Fragment-Shader:"},
  };
  // Constructed before the context and the shaders are used, so every SetShaders call below runs
  // at run time, where the compile failure only surfaces through the link.
  const TRunTime runTime;
  fmx::TTexture texture;
  texture.SetSize(32, 32);
  texture.SetStyle({fmx::TTextureStyle::RenderTarget});
  // The context renders into the 32x32 render-target texture; `texture` is declared first, so it
  // is destroyed after the context.
  rtl::TOwned<TNorvaleContext> ctx(static_cast<TNorvaleContext*>(
      fmx::TContextManager::CreateFromTexture(&texture, fmx::TMultisample::None, true)));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TShader vs = MakeShader(TContextShaderKindEx::VertexShader, c.VS);
    TShader ps = MakeShader(TContextShaderKindEx::PixelShader, c.PS);
    try {
      ctx->SetShaders(vs.get(), nullptr, nullptr, nullptr, ps.get());
      ADD_FAILURE() << "no exception";
    } catch (const fmx::EContext3DException& e) {
      const std::string& text = e.Message();
      // `rfind` with position 0 can match only at the start, so a result of 0 means the message
      // begins with this prefix.
      EXPECT_EQ(text.rfind("cannot create shader program: TOpenGLShaderProgram - ", 0), 0u) << text;
      const std::size_t stage = text.find(c.Stage);
      ASSERT_NE(stage, std::string::npos) << text;
      // Searching from the stage header's position checks that the compile log comes after its
      // stage name, not somewhere earlier in the link log.
      EXPECT_NE(text.find("_POMTexture", stage), std::string::npos) << "the compile log follows its stage: " << text;
      EXPECT_EQ(text.find(c.OtherStage), std::string::npos) << "only the failing stage: " << text;
    }
  }
}
