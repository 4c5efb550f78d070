// What the OpenGL backend has bound on the process's one GL context, remembered so that the
// draw path binds only what changes: the program, the vertex array object, the viewport and
// each draw buffer's blending.
//
// The program is kept in two parts. The wanted program is the one the render context's own
// bookkeeping has made current (a program's Use, ActivateDefault, the end of a draw); the
// bound one is what GL has. A draw or a uniform call binds the wanted program first when
// the two differ, so every GL call that depends on the program sees exactly the program it
// saw when each of those steps bound its program at once, and a program that stays current
// across draws is bound once.
//
// Everything here runs on the main thread, which owns the GL context. Code that binds a
// program, a vertex array or a viewport, or changes blending (glEnable/glDisable(GL_BLEND),
// glBlendFunc...), with its own GL calls calls Forget before the context draws again
// (TNorvaleContextOpenGLES::ForgetGLBindings).
#pragma once

#include "Norvale.Context.Types.h"

namespace Norvale {

class TGLBindings {
 public:
  // Every binding unknown: the next use binds again (and the viewport is read back).
  static void Forget();

  // --- Program ---
  // The program the context has made current (0: the fixed-function default).
  static Cardinal WantedProgram();
  static void SetWantedProgram(Cardinal AProgram);
  // Whether GL is known to have AProgram bound.
  static bool IsProgramBound(Cardinal AProgram);
  // Records what glUseProgram bound (-1 when it is not known, after a failed call).
  static void ProgramBound(Integer AProgram);
  // Binds the wanted program unless GL has it bound already.
  static void BindWantedProgram();

  // --- Vertex array objects ---
  // Binds AArray unless it is bound.
  static void BindVertexArray(Cardinal AArray);
  // Binds the default vertex array object (0) unless it is bound: code that binds an
  // element buffer on its own, or anything outside a draw that expects the default, comes
  // after this.
  static void ReleaseVertexArray();
  // Forgets AArray when it is bound (it is being deleted: GL falls back to 0).
  static void VertexArrayDeleted(Cardinal AArray);
  static bool IsVertexArrayBound(Cardinal AArray);

  // --- Viewport ---
  // The viewport as last set through SetViewport, read back from GL once when not known.
  static void GetViewport(TNorvaleContextSize& AViewport);
  static void SetViewport(const TNorvaleContextSize& AViewport);

  // --- Blending of each draw buffer ---
  // Enables or disables blending of draw buffer AIndex (< BlendSettingCount) and, when
  // ASetting is enabled and AWithEquations, sets its equations and factors; a part GL is
  // known to hold already is not sent again.
  static void SetBufferBlending(Cardinal AIndex, const TBlendSetting& ASetting, bool AWithEquations);
  // A call for every draw buffer at once: glEnable/glDisable(GL_BLEND) ...
  static void AllBuffersBlendingEnabled(bool AEnabled);
  // ... and glBlendEquationSeparate with glBlendFuncSeparate of ASetting.
  static void AllBuffersBlendingEquations(const TBlendSetting& ASetting);
};

}  // namespace Norvale
