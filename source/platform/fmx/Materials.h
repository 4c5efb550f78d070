// The framework's material: what a context applies before drawing a batch and resets
// afterwards. Concrete materials (engine materials) override the hooks.
#pragma once

#include <cstdint>
#include <string>

#include <functional>
#include "fmx/Types2D.h"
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

// Stand-in for the framework's colour material: a plain colour.
class TColorMaterial : public TMaterial {
  NV_CLASS(TColorMaterial, TMaterial)
 public:
  TColorMaterial() = default;
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor AValue) { FColor = AValue; }

 private:
  TAlphaColor FColor = TAlphaColor(0xFFFFFFFF);
};

// Stand-in for the framework's colour material source: owns one TColorMaterial.
class TColorMaterialSource : public rtl::TObject {
  NV_CLASS(TColorMaterialSource, rtl::TObject)
 public:
  TColorMaterialSource();
  TAlphaColor Color() const { return FMaterial->Color(); }
  void SetColor(TAlphaColor AValue) { FMaterial->SetColor(AValue); }
  TMaterial* Material() const { return FMaterial.get(); }

 private:
  rtl::TOwned<TColorMaterial> FMaterial;
};

}  // namespace fmx
