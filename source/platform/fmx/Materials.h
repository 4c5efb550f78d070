// The framework's material: what a context applies before drawing a batch and resets
// afterwards. Concrete materials (engine materials) override the hooks.
#pragma once

#include <cstdint>
#include <string>

#include <functional>
#include "rtl/Objects.h"

namespace fmx {

class TContext3D;

class TMaterial : public rtl::TObject {
  NV_CLASS(TMaterial, rtl::TObject)
 public:
  // The matrices a material may want as uniforms.
  enum class TProperty : std::uint8_t { ModelViewProjection, ModelView, ModelViewInverseTranspose };

  // Makes the material current on AContext (shaders, uniforms, states): DoApply.
  void Apply(TContext3D* AContext);
  // Undoes what Apply changed: DoReset.
  void Reset(TContext3D* AContext);
  // The uniform name that receives AProperty, empty when the material does not use it.
  virtual std::string GetMaterialProperty(TProperty AProperty) const;

  // Raised (through DoChange) when a setting of the material changes.
  std::function<void(rtl::TObject* Sender)> OnChange;

 protected:
  virtual void DoApply(TContext3D* AContext);
  virtual void DoReset(TContext3D* AContext);
  void DoChange();
};

}  // namespace fmx
