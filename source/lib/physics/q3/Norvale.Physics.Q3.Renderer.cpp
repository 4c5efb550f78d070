#include "Norvale.Physics.Q3.Renderer.h"

namespace Norvale {

void TQ3Render::SetPenColor(Single r, Single g, Single b, Single a) { FPenColor = fmx::TAlphaColorF::Create(r, g, b, a); }

void TQ3Render::SetPenPosition(Single x, Single y, Single z) { FPenPosition = {x, y, z}; }

void TQ3Render::SetScale(Single x, Single y, Single Z) { FScale = {x, y, Z}; }

void TQ3Render::SetTriNormal(Single nx, Single ny, Single nz) { FTriNormal = {nx, ny, nz}; }

}  // namespace Norvale
