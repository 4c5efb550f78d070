// The Phong shading material and its source.
#pragma once

#include "Norvale.Material.Default.h"

namespace Norvale {

// Lit and textured with the Phong specular term. Shininess starts at 50.
class TNorvalePhongMaterial : public TNorvaleDefaultMaterial {
  NV_CLASS(TNorvalePhongMaterial, TNorvaleDefaultMaterial)
 public:
  explicit TNorvalePhongMaterial(TNorvaleDefaultMaterialSource* ASource);

 protected:
  void DoInitialize() override;
};

class TNorvalePhongMaterialSource : public TNorvaleDefaultMaterialSource {
  NV_CLASS(TNorvalePhongMaterialSource, TNorvaleDefaultMaterialSource)
  NV_PUBLISHED_DECL(TNorvalePhongMaterialSource)
 public:
  using TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
