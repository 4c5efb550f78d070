// The parallax-occlusion shading material and its source: the normal-mapped material with
// parallax occlusion (and edge discarding); the source adds the parallax map and stores
// its settings as the definition extension "ParallaxOcclusionMapping".
#pragma once

#include "Norvale.Material.Default.h"

namespace Norvale {

class TNorvalePOMMaterial : public TNorvaleDefaultMaterial {
  NV_CLASS(TNorvalePOMMaterial, TNorvaleDefaultMaterial)
 public:
  using TNorvaleDefaultMaterial::TNorvaleDefaultMaterial;

  // Each builder starts with "LIGHTING", "USE_TEXTURE", "USE_TEXTURE0", "DISPLACEMENT",
  // "NORMALMAP", "BUMP", "POM" and "POM_DISCARD".
  void CreateVertexShaderNode() override;
  void CreateFragmentShaderNode() override;

  // Whether the fragment builder defines "POM_DISCARD"; the setter switches it in both
  // builders and rebuilds.
  virtual bool GetParallaxDiscardEdges() const;
  virtual void SetParallaxDiscardEdges(bool AValue);

 protected:
  void DoInitialize() override;
  virtual void AddBuilderDefines(TNorvaleNodeBuilder* ABuilder, bool AFragment);
};

class TNorvalePOMMaterialSource : public TNorvaleDefaultMaterialSource {
  NV_CLASS(TNorvalePOMMaterialSource, TNorvaleDefaultMaterialSource)
  NV_PUBLISHED_DECL(TNorvalePOMMaterialSource)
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
  // The bitmap of "POMTexture" (always there).
  virtual fmx::TBitmap* GetParallaxOcclusionMap() const;
  virtual void SetParallaxOcclusionMap(fmx::TBitmap* AValue);
  virtual bool GetParallaxDiscardEdges() const;
  virtual void SetParallaxDiscardEdges(bool AValue);

  // The default slots, then "POMTexture".
  void UpdateDefaultBitmapEntries() override;
  // "POMTexture".
  bool KeepsBitmapEntry(const std::string& AName) const override;
  void LoadFromDefinition(TCustomDef* ADef) override;
  void StoreToDefinition(TCustomDef* ADef) override;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
