#include "Norvale.Context.Shader.OpenGL.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.State.OpenGL.h"
#include "Norvale.Context.Types.OpenGL.h"
#include "Norvale.Context.h"
#include "gl/GLContext.h"
#include "rtl/Format.h"
#include "rtl/Log.h"
#include "rtl/Strings.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TOpenGLShaderProgram, "Norvale.Context.Shader.OpenGL")

const TShaderProgram::TClassRef* TOpenGLShaderProgram::ClassRef() {
  static constexpr TClassRef ref{&StaticClass, &TOpenGLShaderProgram::BuildShader,
                                 &TOpenGLShaderProgram::ActivateDefault,
                                 &TOpenGLShaderProgram::ActivateDefaultOnNextUse};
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

const char* StageName(GLint AType) {
  switch (AType) {
    case GL_VERTEX_SHADER: return "Vertex-Shader";
    case GL_GEOMETRY_SHADER: return "Geometry-Shader";
    case GL_TESS_EVALUATION_SHADER: return "Tessellation-Evaluation-Shader";
    case GL_TESS_CONTROL_SHADER: return "Tessellation-Control-Shader";
    default: return "Fragment-Shader";
  }
}

// The driver's link log of a program with a stage that did not compile only says so; the
// stage's own compile log (the undeclared name, its line) is what the user needs to see.
std::string FailedStageLogs(GLuint AProg) {
  GLint count = 0;
  glGetProgramiv(AProg, GL_ATTACHED_SHADERS, &count);
  if (count <= 0) return {};
  std::vector<GLuint> shaders(static_cast<std::size_t>(count), 0);
  GLsizei written = 0;
  glGetAttachedShaders(AProg, count, &written, shaders.data());
  std::string text;
  for (GLsizei i = 0; i < written; ++i) {
    GLint compiled = GL_TRUE, type = 0;
    glGetShaderiv(shaders[static_cast<std::size_t>(i)], GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_FALSE) continue;
    glGetShaderiv(shaders[static_cast<std::size_t>(i)], GL_SHADER_TYPE, &type);
    text += "\r\n";
    text += StageName(type);
    text += ":\r\n";
    text += ShaderInfoLog(shaders[static_cast<std::size_t>(i)]);
  }
  return text;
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
  TGLBindings::SetWantedProgram(0);
  glUseProgram(0);
  TGLBindings::ProgramBound(0);
  const Cardinal code = DrainGLErrors();
  if (code != 0)
    throw rtl::Exception(rtl::Format("failed to switch to default shader program (%s) - not activated (error #%d)",
                                     {StaticClass()->Name, code}));
}

void TOpenGLShaderProgram::ActivateDefaultOnNextUse() { TGLBindings::SetWantedProgram(0); }

TOpenGLShaderProgram::~TOpenGLShaderProgram() {
  // The program is taken out first so that nothing makes it current on the way down.
  const NativeUInt prog = FProg;
  FProg = 0;
  try {
    ClearUniformBuffers();
  } catch (...) {
    // A destructor must not throw; the blocks' buffers are gone with the registry.
  }
  // After the GL context is gone its objects are gone with it.
  if (prog != 0 && gl::HasCurrentContext()) {
    // A program deleted while bound stays bound until GL binds another one, but its name may
    // come back with a new program: the next use binds again.
    if (TGLBindings::IsProgramBound(static_cast<Cardinal>(prog))) TGLBindings::ProgramBound(-1);
    glDeleteProgram(static_cast<GLuint>(prog));
  }
}

bool TOpenGLShaderProgram::Available() const {
  return FProg != 0 && FVS != 0 && FPS != 0 && glIsProgram(static_cast<GLuint>(FProg)) == GL_TRUE;
}

void TOpenGLShaderProgram::Use() {
  // The program object lives as long as this object (the destructor takes FProg out before
  // it deletes it), so asking the driver whether it knows the program (Available) is left
  // to those who ask.
  if (FProg == 0 || FVS == 0 || FPS == 0) return;
  const auto prog = static_cast<Cardinal>(FProg);
  TGLBindings::SetWantedProgram(prog);
  if (TGLBindings::IsProgramBound(prog)) return;
  glUseProgram(static_cast<GLuint>(prog));
  if (DrainGLErrors() != 0) {
    // GL kept the program it had; the context's bookkeeping follows GL.
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    TGLBindings::SetWantedProgram(static_cast<Cardinal>(current));
    TGLBindings::ProgramBound(current);
    RaiseContextException(this, "cannot use shader program");
  }
  TGLBindings::ProgramBound(static_cast<Integer>(prog));
}

namespace {

// A program object until it is handed to the shader program: a failure on the way deletes it.
class TProgramHandle {
 public:
  TProgramHandle() : FProg(glCreateProgram()) {}
  ~TProgramHandle() {
    if (FProg != 0) glDeleteProgram(FProg);
  }
  TProgramHandle(const TProgramHandle&) = delete;
  TProgramHandle& operator=(const TProgramHandle&) = delete;
  GLuint Get() const { return FProg; }
  GLuint Release() { return std::exchange(FProg, 0); }

 private:
  GLuint FProg;
};

// The array size of the active uniform named AName (case-insensitive), else of AName + "[0]";
// 0 when neither is active.
GLint ActiveUniformSize(GLuint AProg, const std::string& AName) {
  GLint count = 0, maxLength = 0;
  glGetProgramiv(AProg, GL_ACTIVE_UNIFORMS, &count);
  glGetProgramiv(AProg, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
  std::vector<char> name(static_cast<std::size_t>(std::max(maxLength, 1)) + 1, '\0');
  for (const std::string& wanted : {AName, AName + "[0]"}) {
    for (GLint i = 0; i < count; ++i) {
      GLsizei length = 0;
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(AProg, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()), &length, &size, &type,
                         name.data());
      if (rtl::SameText(std::string(name.data(), static_cast<std::size_t>(std::max(length, 0))), wanted)) return size;
    }
  }
  return 0;
}

}  // namespace

void TOpenGLShaderProgram::InitializeProgramEx(fmx::TContextShader* AVS, fmx::TContextShader* AGS,
                                               fmx::TContextShader* ATSE, fmx::TContextShader* ATSC,
                                               fmx::TContextShader* APS) {
  TProgramHandle program;
  const GLuint prog = program.Get();
  for (fmx::TContextShader* stage : {AVS, APS, AGS, ATSE, ATSC})
    if (stage && stage->Handle() != 0) glAttachShader(prog, static_cast<GLuint>(stage->Handle()));
  for (GLuint i = 0; i < 13; ++i) glBindAttribLocation(prog, i, ShaderAttributeNames[i]);
  glLinkProgram(prog);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  if (linked == 0) {
    const std::string log = ProgramInfoLog(prog);
    if (!log.empty()) rtl::Log.d(log);
    RaiseContextException(this, "cannot create shader program: %s - %s", {ClassName(), log + FailedStageLogs(prog)});
  }

  // Uniform variables of every stage, by their declared names.
  const fmx::TContextShaderArch arch =
      TNorvaleContext::IsContextAvailable() ? TNorvaleContext::GetShaderArch() : fmx::TContextShaderArch::GLSL;
  struct TStage {
    fmx::TContextShader* Shader;
    TContextShaderKindEx Kind;
  };
  const TStage stages[5] = {{AVS, TContextShaderKindEx::VertexShader},
                            {AGS, TContextShaderKindEx::GeometryShader},
                            {ATSE, TContextShaderKindEx::TessEvalShader},
                            {ATSC, TContextShaderKindEx::TessCtrlShader},
                            {APS, TContextShaderKindEx::PixelShader}};
  for (const TStage& stage : stages) {
    if (!stage.Shader) continue;
    fmx::TContextShaderSource source = stage.Shader->GetSourceByArch(arch);
    if (source.Code.empty()) source = stage.Shader->GetSourceByArch(fmx::TContextShaderArch::GLSL);
    if (source.Code.empty()) continue;
    Integer textureUnit = 1;  // units are counted from 1 per stage
    for (fmx::TContextShaderVariable variable : source.Variables) {
      const std::string name = GLSLName(variable.Name);
      variable.Index = glGetUniformLocation(prog, name.c_str());
      variable.ShaderKind = static_cast<rtl::Byte>(stage.Kind);
      if (variable.Kind == fmx::TContextShaderVariableKind::Texture && variable.Index >= 0)
        variable.TextureUnit = textureUnit++;
      if (variable.Kind == fmx::TContextShaderVariableKind::Matrix) {
        const GLint size = ActiveUniformSize(prog, name);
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
  FProg = program.Release();
}

void TOpenGLShaderProgram::ReleaseUniformBuffer(TUniformBufferStruct& AEntry) {
  if (AEntry.Binding >= 0) glBindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(AEntry.Binding), 0);
  if (AEntry.Buffer && AEntry.Buffer->Binded()) AEntry.Buffer->Unbind();
  AEntry.Buffer.reset();
  AEntry = TUniformBufferStruct{};
  AEntry.Binding = 0;  // the whole entry is zeroed
}

}  // namespace Norvale
