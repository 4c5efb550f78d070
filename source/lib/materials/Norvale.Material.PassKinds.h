// The engine's own pass classes whose outputs the default material reads: custom depth,
// reflection, refraction (with its depth texture) and environment. The passes library
// cannot see the materials, so the materials side registers them, once, before the first
// question about a pass kind.
#pragma once

namespace Norvale {

void RegisterEnginePassKinds();

}  // namespace Norvale
