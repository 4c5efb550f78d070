// TOpenGLShaderProgram: compiling, linking, variable lookup and uniform-block release with
// OpenGL, and the class functions BuildShader and ActivateDefault.
#pragma once

#include "Norvale.Context.Shader.h"

namespace Norvale {

class TOpenGLShaderProgram : public TShaderProgram {
  NV_CLASS(TOpenGLShaderProgram, TShaderProgram)
 public:
  using TShaderProgram::TShaderProgram;
  ~TOpenGLShaderProgram() override;

  static const TClassRef* ClassRef();
  // glCreateShader(AType), the code bytes as they are, compile. A failed compile with a
  // log is logged and reported through RaiseShaderCompileException (raising only when
  // AIsInDesignTime); the handle is returned either way.
  static Integer BuildShader(Integer AType, const fmx::TContextShaderCode& ACode, bool AIsInDesignTime);
  // glUseProgram(0); an error raises Exception "failed to switch to default shader
  // program (%s) - not activated (error #%d)".
  static void ActivateDefault();
  // Program 0 is current for the context from here on; GL binds it when a draw or uniform
  // call next depends on the program (TGLBindings).
  static void ActivateDefaultOnNextUse();

  // Program, vertex and pixel stage set, and the driver knows the program.
  bool Available() const override;
  // Makes the program current: glUseProgram unless GL has it bound already; an error
  // raises "cannot use shader program".
  void Use() override;

 protected:
  void InitializeProgramEx(fmx::TContextShader* AVS, fmx::TContextShader* AGS, fmx::TContextShader* ATSE,
                           fmx::TContextShader* ATSC, fmx::TContextShader* APS) override;
  void ReleaseUniformBuffer(TUniformBufferStruct& AEntry) override;
};

// Stores TOpenGLShaderProgram in ShaderProgramClass(), and puts TShaderProgram back.
void RegisterOpenGLShaderProgram();
void UnregisterOpenGLShaderProgram();

}  // namespace Norvale
