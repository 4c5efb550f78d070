/*
 * Keeps the pen state in the struct's fields and draws through Context with Material: a small cube
 * for a point, single lines, and triangle outlines, all in world coordinates.
 */
#include "Norvale.Physics.Q3.Renderer.h"

#include "fmx/Context3D.h"

namespace Norvale {

// The components are kept as floats; they are packed into an alpha colour only when a drawing call
// runs.
void TQ3Render::SetPenColor(Single r, Single g, Single b, Single a) { FPenColor = fmx::TAlphaColorF::Create(r, g, b, a); }

void TQ3Render::SetPenPosition(Single x, Single y, Single z) { FPenPosition = {x, y, z}; }

void TQ3Render::SetScale(Single x, Single y, Single Z) { FScale = {x, y, Z}; }

void TQ3Render::SetTriNormal(Single nx, Single ny, Single nz) { FTriNormal = {nx, ny, nz}; }

// The packed colour is taken at every call, so a colour change affects only later drawing.
void TQ3Render::Point() {
  Context->DrawCube(FPenPosition, {0.1f, 0.1f, 0.1f}, 1, FPenColor.ToAlphaColor(), Material);
}

void TQ3Render::Line(Single x, Single y, Single z) {
  Context->DrawLine(FPenPosition, {x, y, z}, 1, FPenColor.ToAlphaColor(), Material);
}

void TQ3Render::Triangle(Single ax, Single ay, Single az, Single bx, Single by, Single bz, Single cx, Single cy,
                         Single cz) {
  const TPoint3D a{ax, ay, az}, b{bx, by, bz}, c{cx, cy, cz};
  // The colour is converted once and shared by all three edges.
  const auto color = FPenColor.ToAlphaColor();
  Context->DrawLine(a, b, 1, color, Material);
  Context->DrawLine(b, c, 1, color, Material);
  Context->DrawLine(c, a, 1, color, Material);
}

}  // namespace Norvale
