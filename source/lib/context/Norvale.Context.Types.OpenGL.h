// The OpenGL side of the render context types: the values of the blend, stencil,
// primitive, shader-stage, smoothing and memory-barrier enumerations, the error drain
// that every group of GL calls ends with, and the texture-unit scope of uploads.
#pragma once

#include <functional>

#include "Norvale.Context.Types.h"

namespace Norvale {

// GL_ONE for any ordinal outside the enumeration.
Cardinal BlendFactorToGL(TBlendFactor AFactor);
// GL_FUNC_ADD for any ordinal outside the enumeration.
Cardinal BlendEquationToGL(TBlendEquationFunc AFunc);
// GL_KEEP for any ordinal outside the enumeration.
Cardinal StencilOpToGL(TStencilOpEx AOp);
// GL_TRIANGLES for any ordinal outside the enumeration.
Cardinal PrimitivesKindToGL(TNorvalePrimitivesKind AKind);
// GL_FRAGMENT_SHADER for any ordinal outside the enumeration.
Cardinal ShaderKindToGL(TContextShaderKindEx AKind);
// 0 for any ordinal outside the enumeration.
Cardinal MemoryBarrierFlagToGL(TMemoryBarrierFlag AFlag);
Cardinal MemoryBarrierFlagsToGL(TMemoryBarrierFlags AFlags);
Cardinal SmoothTargetToGL(TSmoothTarget ATarget);

// Reads the pending GL errors until none is left, at most 16 reads (a lost context keeps
// reporting), and returns the OR of all codes read; 0 means no error.
Cardinal DrainGLErrors();
// The same with another error source (tests feed a driver that never stops reporting).
Cardinal DrainGLErrors(const std::function<Cardinal()>& AGetError);

// Selects a texture unit (a GL_TEXTUREi value) for the scope and selects the one active
// before when it ends. Creating or filling a texture binds it on its own unit, but the unit a
// caller had selected is its state: a binding it makes afterwards must land where it expects.
class TActiveTextureScope {
 public:
  explicit TActiveTextureScope(Cardinal AUnit);
  ~TActiveTextureScope();
  TActiveTextureScope(const TActiveTextureScope&) = delete;
  TActiveTextureScope& operator=(const TActiveTextureScope&) = delete;

 private:
  int FPrevious = 0;
};

}  // namespace Norvale
