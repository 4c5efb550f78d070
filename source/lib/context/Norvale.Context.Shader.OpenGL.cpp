#include "Norvale.Context.Shader.OpenGL.h"

#include <epoxy/gl.h>

#include <vector>

#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TOpenGLShaderProgram, "Norvale.Context.Shader.OpenGL")

const TShaderProgram::TClassRef* TOpenGLShaderProgram::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &TOpenGLShaderProgram::BuildShader,
                                 &TOpenGLShaderProgram::ActivateDefault};
  return &ref;
}

void RegisterOpenGLShaderProgram() { ShaderProgramClass() = TOpenGLShaderProgram::ClassRef(); }

void UnregisterOpenGLShaderProgram() { ShaderProgramClass() = TShaderProgram::ClassRef(); }

namespace {

std::string ShaderInfoLog(GLuint AShader) {
  GLint length = 0;
  glGetShaderiv(AShader, GL_INFO_LOG_LENGTH, &length);
  if (length <= 0) return {};
  std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
  GLsizei written = 0;
  glGetShaderInfoLog(AShader, length, &written, text.data());
  return std::string(text.data(), static_cast<std::size_t>(written > 0 ? written : 0));
}

std::string ProgramInfoLog(GLuint AProgram) {
  GLint length = 0;
  glGetProgramiv(AProgram, GL_INFO_LOG_LENGTH, &length);
  if (length <= 0) return {};
  std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
  GLsizei written = 0;
  glGetProgramInfoLog(AProgram, length, &written, text.data());
  return std::string(text.data(), static_cast<std::size_t>(written > 0 ? written : 0));
}

const char* CompileMessage(Integer AType) {
  switch (AType) {
    case GL_VERTEX_SHADER: return "Cannot create Vertex-Shader for '%s':\r\n%s";
    case GL_GEOMETRY_SHADER: return "Cannot create Geometry-Shader for '%s':\r\n%s";
    case GL_TESS_EVALUATION_SHADER: return "Cannot create Tessellation-Evaluation-Shader for '%s':\r\n%s";
    case GL_TESS_CONTROL_SHADER: return "Cannot create Tessellation-Control-Shader for '%s':\r\n%s";
    default: return "Cannot create Fragment-Shader for '%s':\r\n%s";
  }
}

// "_" before the name and after every ".": Material.Diffuse is _Material._Diffuse in GLSL.
std::string GLSLName(const std::string& AName) {
  std::string result = "_";
  for (char c : AName) {
    result += c;
    if (c == '.') result += '_';
  }
  return result;
}

}  // namespace

Integer TOpenGLShaderProgram::BuildShader(Integer AType, const fmx::TContextShaderCode& ACode, bool AIsInDesignTime) {
  const GLuint shader = glCreateShader(static_cast<GLenum>(AType));
  const GLchar* text = reinterpret_cast<const GLchar*>(ACode.data());
  const GLint length = static_cast<GLint>(ACode.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status == 0) {
    const std::string log = ShaderInfoLog(shader);
    if (!log.empty()) {
      rtl::Log.d(log);
      try {
        RaiseShaderCompileException(nullptr, AIsInDesignTime, CompileMessage(AType), StaticClass()->Name, log,
                                    std::string(ACode.begin(), ACode.end()));
      } catch (...) {
        // Nobody receives the handle when the failure is raised: release it here.
        glDeleteShader(shader);
        throw;
      }
    }
  }
  return static_cast<Integer>(shader);
}

void TOpenGLShaderProgram::ActivateDefault() {
  glUseProgram(0);
  const Cardinal code = DrainGLErrors();
  if (code != 0)
    throw rtl::Exception(rtl::Format("failed to switch to default shader program (%s) - not activated (error #%d)",
                                     {StaticClass()->Name, code}));
}

TOpenGLShaderProgram::~TOpenGLShaderProgram() {
  // The program is taken out first so that nothing makes it current on the way down.
  const NativeUInt prog = FProg;
  FProg = 0;
  try {
    ClearUniformBuffers();
  } catch (...) {
    // A destructor must not throw; the blocks' buffers are gone with the registry.
  }
  if (prog != 0) glDeleteProgram(static_cast<GLuint>(prog));
}

bool TOpenGLShaderProgram::Available() const {
  return FProg != 0 && FVS != 0 && FPS != 0 && glIsProgram(static_cast<GLuint>(FProg)) == GL_TRUE;
}

void TOpenGLShaderProgram::Use() {
  if (!Available()) return;
  glUseProgram(static_cast<GLuint>(FProg));
  if (DrainGLErrors() != 0) RaiseContextException(this, "cannot use shader program");
}

void TOpenGLShaderProgram::InitializeProgramEx(fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                                               fmx::TContextShader* ATSE, fmx::TContextShader* ATSC,
                                               fmx::TContextShader* APS) {
  const GLuint prog = glCreateProgram();
  FProg = prog;
  for (fmx::TContextShader* stage : {AVS, APS, AGS, ATSE, ATSC})
    if (stage && stage->Handle() != 0) glAttachShader(prog, static_cast<GLuint>(stage->Handle()));
  for (GLuint i = 0; i < 13; ++i) glBindAttribLocation(prog, i, ShaderAttributeNames[i]);
  glLinkProgram(prog);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  if (linked == 0) {
    const std::string log = ProgramInfoLog(prog);
    rtl::Log.d(log);
    glDeleteProgram(prog);
    FProg = 0;
    RaiseContextException(this, "cannot create shader program: %s - %s", {ClassName(), log});
  }

  // Uniform variables of every stage, by their declared names.
  GLint activeCount = 0;
  glGetProgramiv(prog, GL_ACTIVE_UNIFORMS, &activeCount);
  auto activeSize = [&](const std::string& AName) -> GLint {
    char name[256];
    for (GLint i = 0; i < activeCount; ++i) {
      GLsizei length = 0;
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(prog, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
      const std::string found(name, static_cast<std::size_t>(length));
      if (rtl::SameText(found, AName) || rtl::SameText(found, AName + "[0]")) return size;
    }
    return 0;
  };
  fmx::TContextShader* const stages[5] = {AVS, AGS, ATSE, ATSC, APS};
  for (fmx::TContextShader* stage : stages) {
    if (!stage) continue;
    fmx::TContextShaderSource source = stage->GetSourceByArch(fmx::TContextShaderArch::GLSL);
    if (source.Code.empty()) continue;
    Integer textureUnit = 1;  // units are counted from 1 per stage
    for (fmx::TContextShaderVariable variable : source.Variables) {
      const std::string name = GLSLName(variable.Name);
      variable.Index = glGetUniformLocation(prog, name.c_str());
      if (variable.Kind == fmx::TContextShaderVariableKind::Texture && variable.Index >= 0)
        variable.TextureUnit = textureUnit++;
      if (variable.Kind == fmx::TContextShaderVariableKind::Matrix) {
        const GLint size = activeSize(name);
        if (size > 0 && size != variable.Size) variable.Size = size;
      }
      FVariables.Add(variable.Name, variable);  // a name used by two stages raises
    }
  }

  FVS = AVS ? AVS->Handle() : 0;
  FGS = AGS ? AGS->Handle() : 0;
  FTSE = ATSE ? ATSE->Handle() : 0;
  FTSC = ATSC ? ATSC->Handle() : 0;
  FPS = APS ? APS->Handle() : 0;
  if (DrainGLErrors() != 0) RaiseContextException(this, "cannot activated created shader program");
}

void TOpenGLShaderProgram::ReleaseUniformBuffer(TUniformBufferStruct& AEntry) {
  if (AEntry.Binding >= 0) glBindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(AEntry.Binding), 0);
  if (AEntry.Buffer && AEntry.Buffer->Binded()) AEntry.Buffer->Unbind();
  rtl::Free(AEntry.Buffer);
  AEntry = TUniformBufferStruct{};
  AEntry.Binding = 0;  // the whole entry is zeroed
}

}  // namespace Norvale
