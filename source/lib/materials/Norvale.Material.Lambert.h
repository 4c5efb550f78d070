// The Lambert shading material and its source: the material starts lit and textured, the
// source publishes the lighting and texturing switches and the diffuse texture.
#pragma once

#include "Norvale.Material.Default.h"

namespace Norvale {

// Lit and textured, no specular term.
class TNorvaleLambertMaterial : public TNorvaleDefaultMaterial {
  NV_CLASS(TNorvaleLambertMaterial, TNorvaleDefaultMaterial)
 public:
  explicit TNorvaleLambertMaterial(TNorvaleDefaultMaterialSource* ASource);

 protected:
  void DoInitialize() override;
};

class TNorvaleLambertMaterialSource : public TNorvaleDefaultMaterialSource {
  NV_CLASS(TNorvaleLambertMaterialSource, TNorvaleDefaultMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleLambertMaterialSource)
 public:
  using TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
