// What the render context's draw asks of a layered material: the context draws a batch once
// for the material's base shaders and once per layer with that layer's material. The
// materials area implements it; the context knows no material class.
#pragma once

#include "rtl/Types.h"

namespace fmx {
class TContext3D;
class TMaterial;
}  // namespace fmx

namespace Norvale {

class INorvaleLayeredMaterial {
 public:
  virtual rtl::Integer GetMaterialsCount() const = 0;
  // The material of layer AIndex; nil when the layer or its material source is missing.
  virtual fmx::TMaterial* GetLayerMaterial(fmx::TContext3D* AContext, rtl::Integer AIndex) const = 0;

 protected:
  ~INorvaleLayeredMaterial() = default;
};

}  // namespace Norvale
