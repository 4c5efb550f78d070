// The normal-map shading material and its source: lit, textured, displaced and
// normal-mapped; the source publishes the normal and displacement maps and the
// displacement's components.
#pragma once

#include "Norvale.Material.Default.h"

namespace Norvale {

class TNorvaleNormalMapMaterial : public TNorvaleDefaultMaterial {
  NV_CLASS(TNorvaleNormalMapMaterial, TNorvaleDefaultMaterial)
 public:
  using TNorvaleDefaultMaterial::TNorvaleDefaultMaterial;

  // Each builder starts with "LIGHTING", "USE_TEXTURE", "USE_TEXTURE0", "DISPLACEMENT",
  // "NORMALMAP" and "BUMP".
  void CreateVertexShaderNode() override;
  void CreateFragmentShaderNode() override;

 protected:
  void DoInitialize() override;
  virtual void AddBuilderDefines(TNorvaleNodeBuilder* ABuilder);
};

class TNorvaleNormalMapMaterialSource : public TNorvaleDefaultMaterialSource {
  NV_CLASS(TNorvaleNormalMapMaterialSource, TNorvaleDefaultMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleNormalMapMaterialSource)
 public:
  using TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource;

  // Index 0 to 3: x, y, z or w of Displacement; a write keeps the other three.
  virtual Single GetDisplacementComponent(Integer AIndex) const;
  virtual void SetDisplacementComponent(Integer AIndex, Single AValue);
  Single GetDisplacementX() const { return GetDisplacementComponent(0); }
  void SetDisplacementX(Single AValue) { SetDisplacementComponent(0, AValue); }
  Single GetDisplacementY() const { return GetDisplacementComponent(1); }
  void SetDisplacementY(Single AValue) { SetDisplacementComponent(1, AValue); }
  Single GetDisplacementZ() const { return GetDisplacementComponent(2); }
  void SetDisplacementZ(Single AValue) { SetDisplacementComponent(2, AValue); }
  Single GetDisplacementDir() const { return GetDisplacementComponent(3); }
  void SetDisplacementDir(Single AValue) { SetDisplacementComponent(3, AValue); }

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
