// The bump-map shading material and its source: the normal-map material with a specular
// map.
#pragma once

#include "Norvale.Material.NormalMap.h"

namespace Norvale {

class TNorvaleBumpMapMaterial : public TNorvaleNormalMapMaterial {
  NV_CLASS(TNorvaleBumpMapMaterial, TNorvaleNormalMapMaterial)
 public:
  using TNorvaleNormalMapMaterial::TNorvaleNormalMapMaterial;

 protected:
  // The normal-map defines, then "SPECULARMAP".
  void AddBuilderDefines(TNorvaleNodeBuilder* ABuilder) override;
};

class TNorvaleBumpMapMaterialSource : public TNorvaleNormalMapMaterialSource {
  NV_CLASS(TNorvaleBumpMapMaterialSource, TNorvaleNormalMapMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleBumpMapMaterialSource)
 public:
  using TNorvaleNormalMapMaterialSource::TNorvaleNormalMapMaterialSource;

  // The bitmap of "SpecularMapTexture" (always there).
  virtual fmx::TBitmap* GetSpecularMap() const;
  virtual void SetSpecularMap(fmx::TBitmap* AValue);
  // "SpecularMapTexture" first, then the default slots.
  void UpdateDefaultBitmapEntries() override;
  // "SpecularMapTexture".
  bool KeepsBitmapEntry(const std::string& AName) const override;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
