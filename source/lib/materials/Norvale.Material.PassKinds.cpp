/*
 * Maps each engine render-pass class whose output the default material samples to its material
 * pass kind. std::call_once runs the registrations a single time even when several threads call in
 * together. The refraction pass also gets a getter for its depth texture.
 */
#include "Norvale.Material.PassKinds.h"

#include <mutex>

#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Controller.Passes.Environment.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Controller.Passes.Refraction.h"
#include "Norvale.Material.Default.h"

namespace Norvale {

void RegisterEnginePassKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMaterialPassKind(TNorvaleRenderPassCustomDepth::StaticClass(), TNorvaleMaterialPassKind::CustomDepth);
    RegisterMaterialPassKind(TNorvaleRenderPassReflection::StaticClass(), TNorvaleMaterialPassKind::Reflection);
    // The extra callback returns the pass's depth texture, or null when the controller handed in
    // is not a refraction pass.
    RegisterMaterialPassKind(TNorvaleRenderPassRefraction::StaticClass(), TNorvaleMaterialPassKind::Refraction,
                             [](TNorvaleRenderPassController* APass) -> fmx::TTexture* {
                               auto* pass = dynamic_cast<TNorvaleRenderPassRefraction*>(APass);
                               return pass ? pass->OutputDepthTexture() : nullptr;
                             });
    RegisterMaterialPassKind(TNorvaleRenderPassEnvironment::StaticClass(), TNorvaleMaterialPassKind::Environment);
  });
}

}  // namespace Norvale
