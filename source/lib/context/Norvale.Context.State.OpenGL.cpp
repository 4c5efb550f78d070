#include "Norvale.Context.State.OpenGL.h"

#include <epoxy/gl.h>

namespace Norvale {

namespace {

struct TBindings {
  Cardinal WantedProgram = 0;
  GLint BoundProgram = -1;       // -1: not known
  GLint BoundVertexArray = -1;   // -1: not known
  bool ViewportKnown = false;
  TNorvaleContextSize Viewport{};
};

TBindings& State() {
  static TBindings state;
  return state;
}

}  // namespace

void TGLBindings::Forget() {
  TBindings& s = State();
  s.BoundProgram = -1;
  s.BoundVertexArray = -1;
  s.ViewportKnown = false;
}

Cardinal TGLBindings::WantedProgram() { return State().WantedProgram; }
void TGLBindings::SetWantedProgram(Cardinal AProgram) { State().WantedProgram = AProgram; }

bool TGLBindings::IsProgramBound(Cardinal AProgram) {
  return State().BoundProgram == static_cast<GLint>(AProgram);
}

void TGLBindings::ProgramBound(Integer AProgram) { State().BoundProgram = AProgram; }

void TGLBindings::BindWantedProgram() {
  TBindings& s = State();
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
  s.ViewportKnown = AViewport[2] >= 0 && AViewport[3] >= 0 && AViewport[2] <= SafeLimit && AViewport[3] <= SafeLimit;
}

}  // namespace Norvale
