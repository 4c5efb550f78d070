/*
 * Keeps one process-wide TBindings record, made on the first State() call, and every TGLBindings
 * method reads or updates it so that a GL call is issued only when the cached value differs or is
 * unknown. Unknown is -1 for the bound program and vertex array, -1 per draw buffer for blend
 * enabling, and a false flag for the viewport and for each buffer's equations. Forget puts
 * everything back to unknown, while the wanted program survives it.
 */
#include "Norvale.Context.State.OpenGL.h"

#include <epoxy/gl.h>

#include <array>
#include <cstdint>

#include "Norvale.Context.Types.OpenGL.h"

namespace Norvale {

namespace {

struct TBindings {
  // Starts at 0, the default program.
  Cardinal WantedProgram = 0;
  GLint BoundProgram = -1;       // -1: not known
  GLint BoundVertexArray = -1;   // -1: not known
  bool ViewportKnown = false;
  TNorvaleContextSize Viewport{};
  // Per draw buffer: blending on (1), off (0) or not known (-1); the equations and factors
  // when known (only their equation and factor fields count).
  std::array<std::int8_t, BlendSettingCount> BlendEnabled{};
  std::array<bool, BlendSettingCount> BlendEquationsKnown{};
  TBlendSettings BlendEquations{};
};

// The equations and factors of two settings agree (whether they are enabled aside).
bool SameEquations(TBlendSetting A, TBlendSetting B) {
  // A and B are copies, so clearing Enabled leaves the callers' settings alone; the comparison
  // then covers only the equations and factors.
  A.Enabled = B.Enabled = false;
  return A == B;
}

void ForgetBlending(TBindings& AState) {
  AState.BlendEnabled.fill(-1);
  AState.BlendEquationsKnown.fill(false);
}

TBindings& State() {
  // Zero-initialised, BlendEnabled would read as known "off"; filling it with -1 makes the first
  // call for each buffer reach GL.
  static TBindings state = [] {
    TBindings initial;
    ForgetBlending(initial);
    return initial;
  }();
  return state;
}

}  // namespace

void TGLBindings::Forget() {
  TBindings& s = State();
  s.BoundProgram = -1;
  s.BoundVertexArray = -1;
  s.ViewportKnown = false;
  ForgetBlending(s);
}

void TGLBindings::SetBufferBlending(Cardinal AIndex, const TBlendSetting& ASetting, bool AWithEquations) {
  // An index beyond the cached arrays is ignored, and no GL call is made.
  if (AIndex >= static_cast<Cardinal>(BlendSettingCount)) return;
  TBindings& s = State();
  const std::int8_t enabled = ASetting.Enabled ? 1 : 0;
  // -1 never equals 0 or 1, so an unknown state always issues the enable or disable.
  if (s.BlendEnabled[AIndex] != enabled) {
    if (ASetting.Enabled)
      glEnablei(GL_BLEND, AIndex);
    else
      glDisablei(GL_BLEND, AIndex);
    s.BlendEnabled[AIndex] = enabled;
  }
  // Disabling keeps the cached equations; they are still what GL holds for that buffer.
  if (!ASetting.Enabled || !AWithEquations) return;
  if (s.BlendEquationsKnown[AIndex] && SameEquations(s.BlendEquations[AIndex], ASetting)) return;
  glBlendEquationSeparatei(AIndex, BlendEquationToGL(ASetting.Func), BlendEquationToGL(ASetting.AlphaFunc));
  glBlendFuncSeparatei(AIndex, BlendFactorToGL(ASetting.ColorSource), BlendFactorToGL(ASetting.ColorDest),
                       BlendFactorToGL(ASetting.AlphaSource), BlendFactorToGL(ASetting.AlphaDest));
  s.BlendEquations[AIndex] = ASetting;
  s.BlendEquationsKnown[AIndex] = true;
}

void TGLBindings::AllBuffersBlendingEnabled(bool AEnabled) {
  if (AEnabled)
    glEnable(GL_BLEND);
  else
    glDisable(GL_BLEND);
  // The per-buffer cache is set to match the global switch, which covers every draw buffer.
  State().BlendEnabled.fill(AEnabled ? 1 : 0);
}

void TGLBindings::AllBuffersBlendingEquations(const TBlendSetting& ASetting) {
  glBlendEquationSeparate(BlendEquationToGL(ASetting.Func), BlendEquationToGL(ASetting.AlphaFunc));
  glBlendFuncSeparate(BlendFactorToGL(ASetting.ColorSource), BlendFactorToGL(ASetting.ColorDest),
                      BlendFactorToGL(ASetting.AlphaSource), BlendFactorToGL(ASetting.AlphaDest));
  TBindings& s = State();
  s.BlendEquations.fill(ASetting);
  s.BlendEquationsKnown.fill(true);
}

Cardinal TGLBindings::WantedProgram() { return State().WantedProgram; }
void TGLBindings::SetWantedProgram(Cardinal AProgram) { State().WantedProgram = AProgram; }

bool TGLBindings::IsProgramBound(Cardinal AProgram) {
  return State().BoundProgram == static_cast<GLint>(AProgram);
}

void TGLBindings::ProgramBound(Integer AProgram) { State().BoundProgram = AProgram; }

void TGLBindings::BindWantedProgram() {
  TBindings& s = State();
  // An unknown binding (-1) never matches a wanted program, so glUseProgram is called.
  if (s.BoundProgram == static_cast<GLint>(s.WantedProgram)) return;
  glUseProgram(s.WantedProgram);
  s.BoundProgram = static_cast<GLint>(s.WantedProgram);
}

void TGLBindings::BindVertexArray(Cardinal AArray) {
  TBindings& s = State();
  if (s.BoundVertexArray == static_cast<GLint>(AArray)) return;
  glBindVertexArray(AArray);
  s.BoundVertexArray = static_cast<GLint>(AArray);
}

void TGLBindings::ReleaseVertexArray() { BindVertexArray(0); }

// Only the cache changes: GL falls back to 0 when the bound array is deleted, so 0 is recorded
// rather than unknown.
void TGLBindings::VertexArrayDeleted(Cardinal AArray) {
  TBindings& s = State();
  if (s.BoundVertexArray == static_cast<GLint>(AArray)) s.BoundVertexArray = 0;
}

bool TGLBindings::IsVertexArrayBound(Cardinal AArray) {
  return State().BoundVertexArray == static_cast<GLint>(AArray);
}

void TGLBindings::GetViewport(TNorvaleContextSize& AViewport) {
  TBindings& s = State();
  if (!s.ViewportKnown) {
    // The query fills the four viewport values in place; later calls return the cached copy
    // without asking GL.
    glGetIntegerv(GL_VIEWPORT, s.Viewport.data());
    s.ViewportKnown = true;
  }
  AViewport = s.Viewport;
}

void TGLBindings::SetViewport(const TNorvaleContextSize& AViewport) {
  TBindings& s = State();
  glViewport(AViewport[0], AViewport[1], AViewport[2], AViewport[3]);
  s.Viewport = AViewport;
  // GL refuses negative sizes and clamps to its limits (at least 16384 in OpenGL 4): such a
  // viewport is read back rather than guessed.
  constexpr Integer SafeLimit = 16384;
  // Example: a 1920 x 1080 viewport stays known, while a width of -5 or 20000 leaves it unknown,
  // so the next GetViewport asks GL.
  s.ViewportKnown = AViewport[2] >= 0 && AViewport[3] >= 0 && AViewport[2] <= SafeLimit && AViewport[3] <= SafeLimit;
}

}  // namespace Norvale
