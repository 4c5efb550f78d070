// Small GLSL programs for the context tests: stages built through the program class's
// BuildShader and released by the holder (the framework shader forgets its name first, so
// no context class is needed to free it).
#pragma once

#include <epoxy/gl.h>

#include <memory>
#include <string>
#include <vector>

#include "Norvale.Context.Shader.OpenGL.h"
#include "fmx/Shaders.h"

namespace nvtest {

// A vertex shader with a plain and a struct uniform, passing a colour on.
inline constexpr const char* ColorVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "uniform vec4 _Color;\n"
    "struct TMaterial { vec4 _Diffuse; };\n"
    "uniform TMaterial _Material;\n"
    "out vec4 v_Color;\n"
    "void main() {\n"
    "  v_Color = _Color * _Material._Diffuse;\n"
    "  gl_Position = vec4(a_Position, 1.0);\n"
    "}\n";

inline constexpr const char* ColorPixelSource =
    "#version 430\n"
    "in vec4 v_Color;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = v_Color; }\n";

// One compiled stage.
class TTestStage {
 public:
  TTestStage(fmx::TContextShaderKind AKind, GLenum AType, const std::string& ASource,
             fmx::TContextShaderVariables AVariables = {}) {
    FShader.reset(fmx::TContextShader::Create(
        AKind, "test", {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, ASource, std::move(AVariables))}));
    const fmx::TContextShaderCode code(ASource.begin(), ASource.end());
    FShader->SetHandle(static_cast<fmx::TContextShaderHandle>(
        Norvale::TOpenGLShaderProgram::BuildShader(static_cast<rtl::Integer>(AType), code, false)));
  }
  ~TTestStage() {
    glDeleteShader(static_cast<GLuint>(FShader->Handle()));
    FShader->SetHandle(0);
  }
  TTestStage(const TTestStage&) = delete;
  TTestStage& operator=(const TTestStage&) = delete;
  fmx::TContextShader* Get() const { return FShader.get(); }

 private:
  struct TDeleter {
    void operator()(fmx::TContextShader* AShader) const { rtl::Free(AShader); }
  };
  std::unique_ptr<fmx::TContextShader, TDeleter> FShader;
};

// The colour program's two stages, with the uniforms declared to the framework.
struct TColorStages {
  TTestStage VS{fmx::TContextShaderKind::VertexShader, GL_VERTEX_SHADER, ColorVertexSource,
                {fmx::TContextShaderVariable::Create("Color", fmx::TContextShaderVariableKind::Vector, 0, 1),
                 fmx::TContextShaderVariable::Create("Material.Diffuse", fmx::TContextShaderVariableKind::Vector, 0, 1)}};
  TTestStage PS{fmx::TContextShaderKind::PixelShader, GL_FRAGMENT_SHADER, ColorPixelSource};
};

}  // namespace nvtest
