// The Blinn-Phong shading material and its source.
#pragma once

#include "Norvale.Material.Default.h"

namespace Norvale {

// Lit and textured with the Blinn-Phong specular term. Shininess starts at 50.
class TNorvaleBlinnMaterial : public TNorvaleDefaultMaterial {
  NV_CLASS(TNorvaleBlinnMaterial, TNorvaleDefaultMaterial)
 public:
  explicit TNorvaleBlinnMaterial(TNorvaleDefaultMaterialSource* ASource);

 protected:
  void DoInitialize() override;
};

class TNorvaleBlinnMaterialSource : public TNorvaleDefaultMaterialSource {
  NV_CLASS(TNorvaleBlinnMaterialSource, TNorvaleDefaultMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleBlinnMaterialSource)
 public:
  using TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
