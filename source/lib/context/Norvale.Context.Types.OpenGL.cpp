/*
 * Translates the engine's blend, stencil, primitive, shader-stage, smoothing and memory-barrier
 * enumerations into OpenGL constants, with one switch per enumeration and a fixed result for any
 * ordinal that no case matches. The barrier set is folded into one bitmask by walking every flag
 * ordinal and OR-ing in the bit of each member. Two error drains read glGetError, or an error
 * source the caller supplies, until it reports zero, with at most sixteen reads.
 * TActiveTextureScope saves the active texture unit when it is built and selects that unit again
 * when it is destroyed, so an upload can switch units without changing the caller's selection.
 */
#include "Norvale.Context.Types.OpenGL.h"

#include <epoxy/gl.h>

namespace Norvale {

Cardinal BlendFactorToGL(TBlendFactor AFactor) {
  switch (AFactor) {
    case TBlendFactor::bfZero: return GL_ZERO;
    case TBlendFactor::bfOne: return GL_ONE;
    case TBlendFactor::bfSrcColor: return GL_SRC_COLOR;
    case TBlendFactor::bfOneMinusSrcColor: return GL_ONE_MINUS_SRC_COLOR;
    case TBlendFactor::bfSrcAlpha: return GL_SRC_ALPHA;
    case TBlendFactor::bfOneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case TBlendFactor::bfDstAlpha: return GL_DST_ALPHA;
    case TBlendFactor::bfOneMinusDstAlpha: return GL_ONE_MINUS_DST_ALPHA;
    case TBlendFactor::bfDstColor: return GL_DST_COLOR;
    case TBlendFactor::bfOneMinusDstColor: return GL_ONE_MINUS_DST_COLOR;
    case TBlendFactor::bfSrcAlphaSaturate: return GL_SRC_ALPHA_SATURATE;
  }
  // Reached only when AFactor holds an ordinal outside the enumerators, for example a value cast
  // from a byte. A non-void function must not fall off its end, so each converter closes with a
  // fixed result like this one.
  return GL_ONE;
}

Cardinal BlendEquationToGL(TBlendEquationFunc AFunc) {
  switch (AFunc) {
    case TBlendEquationFunc::befAdd: return GL_FUNC_ADD;
    case TBlendEquationFunc::befSubtract: return GL_FUNC_SUBTRACT;
    case TBlendEquationFunc::befReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case TBlendEquationFunc::befMin: return GL_MIN;
    case TBlendEquationFunc::befMax: return GL_MAX;
  }
  return GL_FUNC_ADD;
}

Cardinal StencilOpToGL(TStencilOpEx AOp) {
  switch (AOp) {
    case TStencilOpEx::Keep: return GL_KEEP;
    case TStencilOpEx::Zero: return GL_ZERO;
    case TStencilOpEx::Replace: return GL_REPLACE;
    case TStencilOpEx::Increase: return GL_INCR;
    case TStencilOpEx::Decrease: return GL_DECR;
    case TStencilOpEx::Invert: return GL_INVERT;
    case TStencilOpEx::IncreaseWrap: return GL_INCR_WRAP;
    case TStencilOpEx::DecreaseWrap: return GL_DECR_WRAP;
  }
  return GL_KEEP;
}

Cardinal PrimitivesKindToGL(TNorvalePrimitivesKind AKind) {
  switch (AKind) {
    case TNorvalePrimitivesKind::Points: return GL_POINTS;
    case TNorvalePrimitivesKind::Lines: return GL_LINES;
    case TNorvalePrimitivesKind::Triangles: return GL_TRIANGLES;
    case TNorvalePrimitivesKind::LineLoop: return GL_LINE_LOOP;
    case TNorvalePrimitivesKind::LineStrip: return GL_LINE_STRIP;
    case TNorvalePrimitivesKind::TriangleStrip: return GL_TRIANGLE_STRIP;
    case TNorvalePrimitivesKind::TriangleFan: return GL_TRIANGLE_FAN;
  }
  return GL_TRIANGLES;
}

Cardinal ShaderKindToGL(TContextShaderKindEx AKind) {
  switch (AKind) {
    case TContextShaderKindEx::VertexShader: return GL_VERTEX_SHADER;
    case TContextShaderKindEx::PixelShader: return GL_FRAGMENT_SHADER;
    case TContextShaderKindEx::GeometryShader: return GL_GEOMETRY_SHADER;
    case TContextShaderKindEx::TessEvalShader: return GL_TESS_EVALUATION_SHADER;
    case TContextShaderKindEx::TessCtrlShader: return GL_TESS_CONTROL_SHADER;
  }
  return GL_FRAGMENT_SHADER;
}

Cardinal MemoryBarrierFlagToGL(TMemoryBarrierFlag AFlag) {
  switch (AFlag) {
    case TMemoryBarrierFlag::VertexAttribArrayBarrierBit: return GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT;
    case TMemoryBarrierFlag::ElementArrayBarrierBit: return GL_ELEMENT_ARRAY_BARRIER_BIT;
    case TMemoryBarrierFlag::UniformBarrierBit: return GL_UNIFORM_BARRIER_BIT;
    case TMemoryBarrierFlag::TextureFetchBarrierBit: return GL_TEXTURE_FETCH_BARRIER_BIT;
    case TMemoryBarrierFlag::ShaderImageAccessBarrierBit: return GL_SHADER_IMAGE_ACCESS_BARRIER_BIT;
    case TMemoryBarrierFlag::CommandBarrierBit: return GL_COMMAND_BARRIER_BIT;
    case TMemoryBarrierFlag::PixelBufferBarrierBit: return GL_PIXEL_BUFFER_BARRIER_BIT;
    case TMemoryBarrierFlag::TextureUpdateBarrierBit: return GL_TEXTURE_UPDATE_BARRIER_BIT;
    case TMemoryBarrierFlag::BufferUpdateBarrierBit: return GL_BUFFER_UPDATE_BARRIER_BIT;
    case TMemoryBarrierFlag::FrameBufferBarrierBit: return GL_FRAMEBUFFER_BARRIER_BIT;
    case TMemoryBarrierFlag::TransformFeedbackBarrierBit: return GL_TRANSFORM_FEEDBACK_BARRIER_BIT;
    case TMemoryBarrierFlag::AtomicCounterBarrierBit: return GL_ATOMIC_COUNTER_BARRIER_BIT;
    case TMemoryBarrierFlag::ShaderStorageBarrierBit: return GL_SHADER_STORAGE_BARRIER_BIT;
  }
  // 0 adds no bit when MemoryBarrierFlagsToGL ORs it in, so an unknown flag drops out of the mask.
  return 0;
}

Cardinal MemoryBarrierFlagsToGL(TMemoryBarrierFlags AFlags) {
  Cardinal result = 0;
  // Walks the ordinals 0 .. MemoryBarrierFlagCount-1, which covers the enumerators only while they
  // run densely from 0. A flag appended to the enumeration therefore also needs the count raised.
  // Example: {UniformBarrierBit, CommandBarrierBit} gives GL_UNIFORM_BARRIER_BIT |
  // GL_COMMAND_BARRIER_BIT.
  for (int i = 0; i < MemoryBarrierFlagCount; ++i) {
    const auto flag = static_cast<TMemoryBarrierFlag>(i);
    if (AFlags.Contains(flag)) result |= MemoryBarrierFlagToGL(flag);
  }
  return result;
}

Cardinal SmoothTargetToGL(TSmoothTarget ATarget) {
  switch (ATarget) {
    case TSmoothTarget::stPoints: return GL_POINT_SMOOTH;
    case TSmoothTarget::stLines: return GL_LINE_SMOOTH;
    case TSmoothTarget::stPolygons: return GL_POLYGON_SMOOTH;
  }
  return GL_POLYGON_SMOOTH;
}

Cardinal DrainGLErrors(const std::function<Cardinal()>& AGetError) {
  Cardinal result = 0;
  // The cap of 16 ends the loop even when the source never returns 0. Codes are OR-ed together, so
  // the result shows which bits were seen but not how many errors there were or in what order.
  for (int i = 0; i < 16; ++i) {
    const Cardinal code = AGetError();
    // 0 is GL_NO_ERROR: nothing is pending, and the reads stop.
    if (code == 0) break;
    result |= code;
  }
  return result;
}

TActiveTextureScope::TActiveTextureScope(Cardinal AUnit) {
  // Saved before the switch so the destructor can select it again. GL_ACTIVE_TEXTURE reads back as
  // a GL_TEXTUREi enum, which is the same form glActiveTexture takes.
  glGetIntegerv(GL_ACTIVE_TEXTURE, &FPrevious);
  glActiveTexture(static_cast<GLenum>(AUnit));
}

// Runs on every way out of the scope, including an exception thrown by the upload inside it.
TActiveTextureScope::~TActiveTextureScope() { glActiveTexture(static_cast<GLenum>(FPrevious)); }

Cardinal DrainGLErrors() {
  // The same loop without the indirection: it ends every group of calls of the draw path.
  Cardinal result = 0;
  for (int i = 0; i < 16; ++i) {
    // Each call takes one recorded error off the queue, so repeated calls are needed to empty it.
    const Cardinal code = glGetError();
    if (code == 0) break;
    result |= code;
  }
  return result;
}

}  // namespace Norvale
