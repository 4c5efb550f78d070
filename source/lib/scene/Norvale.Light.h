// TNorvaleLight: the framework light with what the engine's shaders need besides (ambient
// and specular colours, intensity, attenuations and light scattering). The viewport hands
// it to the render context as the 144-byte shader light (LightDescriptionEx). It mirrors a
// light definition, from which it can be loaded; it is no engine control.
#pragma once

#include "Norvale.Context.Types.h"
#include "Norvale.DefTypes.h"
#include "fmx/Controls3D.h"
#include "rtl/Classes.h"
#include "rtl/Types.h"

namespace Norvale {

class TNorvaleLight : public fmx::TLight {
  NV_CLASS(TNorvaleLight, fmx::TLight)
  NV_PUBLISHED_DECL(TNorvaleLight)
  NV_FIELDS_DECL(TNorvaleLight)
 public:
  explicit TNorvaleLight(rtl::TComponent* AOwner);
  ~TNorvaleLight() override;
  // Creates the light's own definition: under a mesh, one owned by the mesh's definition;
  // anywhere else (also under a mesh without a mesh definition) one the light owns.
  void AfterConstruction() override;

  TLightDef* Def() const { return FDef; }
  // Whether the light frees its own definition.
  bool DefIsStandalone() const { return FDefIsStandalone; }

  virtual TNorvaleShaderLight GetLightDescriptionEx();
  TNorvaleShaderLight LightDescriptionEx() { return GetLightDescriptionEx(); }
  // The same record under the name the render context's callers use.
  void GetShaderLightDescription(TNorvaleShaderLight& ALight) { ALight = GetLightDescriptionEx(); }

  virtual fmx::TAlphaColorF GetAmbient() const { return FAmbient; }
  virtual void SetAmbient(const fmx::TAlphaColorF& AValue) { FAmbient = AValue; }
  virtual fmx::TAlphaColorF GetSpecular() const { return FSpecular; }
  virtual void SetSpecular(const fmx::TAlphaColorF& AValue) { FSpecular = AValue; }
  Single Intensity() const { return FIntensity; }
  // 0 to 10.
  void SetIntensity(Single AValue);
  Single ConstantAttenuation() const { return FConstantAttenuation; }
  virtual void SetConstantAttenuation(Single AValue) { FConstantAttenuation = AValue; }
  Single LinearAttenuation() const { return FLinearAttenuation; }
  virtual void SetLinearAttenuation(Single AValue) { FLinearAttenuation = AValue; }
  Single QuadraticAttenuation() const { return FQuadraticAttenuation; }
  virtual void SetQuadraticAttenuation(Single AValue) { FQuadraticAttenuation = AValue; }
  // Index 0 intensity (0 to 10), 1 exposure (0 to 1), 2 decay (0 to 2), 3 density (0 to 10);
  // any other index reads 0 and writes nothing.
  virtual Single GetScattering(rtl::Integer AIndex) const;
  virtual void SetScattering(rtl::Integer AIndex, Single AValue);
  Single ScatteringIntensity() const { return GetScattering(0); }
  void SetScatteringIntensity(Single AValue) { SetScattering(0, AValue); }
  Single ScatteringExposure() const { return GetScattering(1); }
  void SetScatteringExposure(Single AValue) { SetScattering(1, AValue); }
  Single ScatteringDecay() const { return GetScattering(2); }
  void SetScatteringDecay(Single AValue) { SetScattering(2, AValue); }
  Single ScatteringDensity() const { return GetScattering(3); }
  void SetScatteringDensity(Single AValue) { SetScattering(3, AValue); }

  // Takes the definition's values; nothing is written back into it.
  virtual void LoadFromDefinition(TLightDef* ADef);
  // How a copy takes its source's definition: a standalone one the copy made is let go
  // of, and a standalone one taken is held until its last light goes.
  void ShareDef(TLightDef* AValue);

 protected:
  // The design symbol, only on a context that can draw.
  void Render() override;

 private:
  TLightDef* FDef = nullptr;
  TLightDef* FSelfDef = nullptr;
  bool FDefIsStandalone = false;
  fmx::TAlphaColorF FAmbient = fmx::TAlphaColorF::Create(0, 0, 0, 1);
  fmx::TAlphaColorF FSpecular = fmx::TAlphaColorF::Create(1, 1, 1, 1);
  Single FIntensity = 1;
  Single FConstantAttenuation = 1;
  Single FLinearAttenuation = 0;
  Single FQuadraticAttenuation = 0;
  fmx::TVector3D FScattering = fmx::TVector3D::Create(0.1f, 0.0034f, 1.0f, 0.84f);
};

// The rotation angles (degrees) that turn an object's local +Z onto ADirection; the zero
// vector gives no rotation.
fmx::TPoint3D DirectionToRotationAngles(const fmx::TPoint3D& ADirection);

}  // namespace Norvale
