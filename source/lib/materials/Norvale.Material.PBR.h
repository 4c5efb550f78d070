// The physically based shading material and its source: the parallax material with the
// PBR model and its metallic, roughness, ambient-occlusion, emissive and specular maps;
// the source stores its switches as the definition extension "PBR".
#pragma once

#include "Norvale.Material.POM.h"

namespace Norvale {

class TNorvalePBRMaterial : public TNorvalePOMMaterial {
  NV_CLASS(TNorvalePBRMaterial, TNorvalePOMMaterial)
 public:
  // Ambient (0.03, 0.03, 0.03, 1), half the displacement, the PBR model.
  explicit TNorvalePBRMaterial(TNorvaleDefaultMaterialSource* ASource);

 protected:
  void DoInitialize() override;
  // The parallax defines, the PBR ones, and in the fragment builder the texture ones.
  void AddBuilderDefines(TNorvaleNodeBuilder* ABuilder, bool AFragment) override;
};

class TNorvalePBRMaterialSource : public TNorvalePOMMaterialSource {
  NV_CLASS(TNorvalePBRMaterialSource, TNorvalePOMMaterialSource)
  NV_PUBLISHED_DECL(TNorvalePBRMaterialSource)
 public:
  using TNorvalePOMMaterialSource::TNorvalePOMMaterialSource;

  // The bitmaps of their entries (always there).
  virtual fmx::TBitmap* GetMetalnessTexture() const;
  virtual void SetMetalnessTexture(fmx::TBitmap* AValue);
  virtual fmx::TBitmap* GetRoughnessTexture() const;
  virtual void SetRoughnessTexture(fmx::TBitmap* AValue);
  virtual fmx::TBitmap* GetAmbientOcclusionTexture() const;
  virtual void SetAmbientOcclusionTexture(fmx::TBitmap* AValue);
  virtual fmx::TBitmap* GetSpecularMap() const;
  virtual void SetSpecularMap(fmx::TBitmap* AValue);
  fmx::TBitmap* GetEmissiveTexture() const;
  void SetEmissiveTexture(fmx::TBitmap* AValue);

  // The parallax entries, then the five maps.
  void UpdateDefaultBitmapEntries() override;
  // The parallax map and the five maps.
  bool KeepsBitmapEntry(const std::string& AName) const override;
  void LoadFromDefinition(TCustomDef* ADef) override;
  void StoreToDefinition(TCustomDef* ADef) override;

 protected:
  fmx::TMaterial* CreateMaterial() override;
};

}  // namespace Norvale
