// The framework's material: what a context applies before drawing a batch and resets
// afterwards. Concrete materials (engine materials) override the hooks. TCustomMaterial
// adds the vertex and pixel shaders a material draws with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fmx/Shaders.h"
#include "fmx/Types2D.h"
#include "rtl/Objects.h"

namespace fmx {

class TContext3D;

class TMaterial : public rtl::TObject {
  NV_CLASS(TMaterial, rtl::TObject)
 public:
  // The matrices a material may want as uniforms.
  enum class TProperty : std::uint8_t { ModelViewProjection, ModelView, ModelViewInverseTranspose };

  // Second phase of construction: the initialise hook (DoInitialize).
  void AfterConstruction() override;

  // Makes the material current on AContext (shaders, uniforms, states): DoApply.
  void Apply(TContext3D* AContext);
  // Undoes what Apply changed: DoReset.
  void Reset(TContext3D* AContext);
  // The uniform name that receives AProperty, empty when the material does not use it.
  virtual std::string GetMaterialProperty(TProperty AProperty) const;

  // Set by the change hook; whoever consumes the change clears it.
  bool Modified() const { return FModified; }
  void SetModified(bool AValue) { FModified = AValue; }

  // Raised (through DoChange) when a setting of the material changes.
  std::function<void(rtl::TObject* Sender)> OnChange;

 protected:
  // Runs once, after the constructors (two-phase creation): the place for set-up that
  // calls virtual operations.
  virtual void DoInitialize() {}
  virtual void DoApply(TContext3D* AContext);
  virtual void DoReset(TContext3D* AContext);
  // A setting changed: sets Modified and fires OnChange.
  virtual void DoChange();

 private:
  bool FModified = false;
};

// A material drawing with a pair of shaders. The shaders are shared with the shader
// manager: a material keeps the ones it holds alive after their names are registered
// again.
class TCustomMaterial : public TMaterial {
  NV_CLASS(TCustomMaterial, TMaterial)
 public:
  TContextShader* VertexShader() const { return FVertexShader.get(); }
  TContextShader* PixelShader() const { return FPixelShader.get(); }
  // The uniform names of the framework's matrices: "MVPMatrix", "ModelView", "ModelViewIT".
  std::string GetMaterialProperty(TProperty AProperty) const override;

 protected:
  // Holds the pair (either may be empty; empty pointers forget the shaders).
  void SetShaders(std::shared_ptr<TContextShader> AVertexShader, std::shared_ptr<TContextShader> APixelShader);
  // Selects the pair on AContext when both are set.
  void DoApply(TContext3D* AContext) override;

 private:
  std::shared_ptr<TContextShader> FVertexShader;
  std::shared_ptr<TContextShader> FPixelShader;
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
