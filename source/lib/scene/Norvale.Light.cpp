/*
 * Extends the framework light with the values the engine's shaders also read: ambient and specular
 * colours, an intensity, three attenuation factors and four scattering values kept together in one
 * vector. A light's definition is tracked by three fields: FDef is the one it mirrors, FSelfDef is
 * one it may have to free, and FDefIsStandalone says whether it frees it. AfterConstruction
 * creates a definition when none is set, ShareDef swaps definitions during copies, and the
 * destructor releases the light's hold. LoadFromDefinition pulls values in through the clamping
 * setters. GetLightDescriptionEx packs everything into the shader record.
 */
#include "Norvale.Light.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "Norvale.Control.h"
#include "rtl/Rtti.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleLight, "Norvale.Light")

// The definition goes through ShareDef: a copy shares its source's.
NV_FIELDS(TNorvaleLight) {
  using C = TNorvaleLight;
  // FSelfDef and FDefIsStandalone are not in the list: the ShareDef writer derives both from the
  // definition the copy takes.
  return {
      Field("FDef", &C::FDef).Writer(&C::ShareDef),
      Field("FAmbient", &C::FAmbient),
      Field("FSpecular", &C::FSpecular),
      Field("FIntensity", &C::FIntensity),
      Field("FConstantAttenuation", &C::FConstantAttenuation),
      Field("FLinearAttenuation", &C::FLinearAttenuation),
      Field("FQuadraticAttenuation", &C::FQuadraticAttenuation),
      Field("FScattering", &C::FScattering),
  };
}
NV_PUBLISHED(TNorvaleLight) {
  using C = TNorvaleLight;
  // The four scattering properties are views on one vector through indices 0 to 3 of GetScattering
  // and SetScattering, so each write is clamped per index.
  return {
      Prop("Ambient", &C::GetAmbient, &C::SetAmbient),
      Prop("Specular", &C::GetSpecular, &C::SetSpecular),
      Prop("Intensity", &C::Intensity, &C::SetIntensity),
      Prop("ConstantAttenuation", &C::ConstantAttenuation, &C::SetConstantAttenuation),
      Prop("LinearAttenuation", &C::LinearAttenuation, &C::SetLinearAttenuation),
      Prop("QuadraticAttenuation", &C::QuadraticAttenuation, &C::SetQuadraticAttenuation),
      Prop("ScatteringIntensity", &C::ScatteringIntensity, &C::SetScatteringIntensity),
      Prop("ScatteringExposure", &C::ScatteringExposure, &C::SetScatteringExposure),
      Prop("ScatteringDecay", &C::ScatteringDecay, &C::SetScatteringDecay),
      Prop("ScatteringDensity", &C::ScatteringDensity, &C::SetScatteringDensity),
  };
}

namespace {

// A static object's constructor registers the class when the module is initialised, and its
// destructor unregisters it when the module is torn down.
struct TLightRegistration {
  TLightRegistration() { rtl::RegisterClass(TNorvaleLight::StaticClass()); }
  ~TLightRegistration() { rtl::UnRegisterClass(TNorvaleLight::StaticClass()); }
};
const TLightRegistration GRegistration;

// The mesh class lives in another module; it is found by its qualified name so that a light
// does not depend on the mesh code.
bool IsEngineMesh(rtl::TComponent* AComponent) {
  if (!AComponent) return false;
  // The type is looked up again on each call; when the mesh class is not registered, FindType
  // gives null and the answer is false.
  const rtl::TRttiInstanceType* type = rtl::TRttiContext().FindType("Norvale.Mesh.TNorvaleMesh");
  return type && AComponent->InheritsFrom(type->MetaclassType());
}

Single ClampScattering(rtl::Integer AIndex, Single AValue) {
  // Upper bounds by index: 0 intensity 10, 1 exposure 1, 2 decay 2, 3 density 10; all lower bounds
  // are 0. For example, index 1 with 1.5 gives 1. The array is read without a bounds check, so
  // callers must pass 0 to 3.
  static constexpr std::array<Single, 4> Max = {10, 1, 2, 10};
  return std::clamp(AValue, 0.0f, Max[static_cast<size_t>(AIndex)]);
}

}  // namespace

TNorvaleLight::TNorvaleLight(rtl::TComponent* AOwner) : fmx::TLight(AOwner) {}

TNorvaleLight::~TNorvaleLight() {
  FDef = nullptr;
  // Only a standalone definition is released here, and it is freed only when ReleaseDefinition
  // returns true; a definition owned by a mesh definition is left to that owner.
  if (FDefIsStandalone && ReleaseDefinition(FSelfDef)) rtl::Free(FSelfDef);
  FSelfDef = nullptr;
}

void TNorvaleLight::ShareDef(TLightDef* AValue) {
  // Taking the same definition again would release the light's hold and then hold it again,
  // possibly freeing it in between, so it is skipped.
  if (AValue == FDef) return;
  // The hold on the previous standalone definition is dropped before FDef is replaced.
  if (FDefIsStandalone && FSelfDef && ReleaseDefinition(FSelfDef)) rtl::Free(FSelfDef);
  FSelfDef = nullptr;
  FDefIsStandalone = false;
  FDef = AValue;
  // A definition outside any mesh definition is freed by the light that holds it last.
  if (AValue && !AValue->GetOwnerRef()) {
    FSelfDef = AValue;
    FDefIsStandalone = true;
    // This hold is matched by the ReleaseDefinition in the destructor or in the next ShareDef.
    HoldDefinition(AValue);
  }
}

void TNorvaleLight::AfterConstruction() {
  inherited::AfterConstruction();
  // A definition already set before construction finishes is kept as is.
  if (!FDef) {
    TMeshDef* meshDef = nullptr;
    if (IsEngineMesh(Owner())) {
      // The owner must pass both tests: the mesh class found by name and TNorvaleControl. Its Def
      // must also be a TMeshDef; otherwise meshDef stays null and the light owns its definition.
      if (auto* control = dynamic_cast<TNorvaleControl*>(Owner())) meshDef = dynamic_cast<TMeshDef*>(control->Def());
    }
    // A mesh without a mesh definition has nobody to free the light's definition: the
    // light keeps it then.
    FSelfDef = rtl::Create<TLightDef>(meshDef);
    FDefIsStandalone = meshDef == nullptr;
    FDef = FSelfDef;
  }
  // These repeat the member initialisers after the inherited AfterConstruction. The scattering
  // vector is X intensity, Y exposure, Z decay and W density, all within the ClampScattering
  // bounds.
  FAmbient = fmx::TAlphaColorF::Create(0, 0, 0, 1);
  FSpecular = fmx::TAlphaColorF::Create(1, 1, 1, 1);
  FIntensity = 1;
  FConstantAttenuation = 1;
  FLinearAttenuation = 0;
  FQuadraticAttenuation = 0;
  FScattering = fmx::TVector3D::Create(0.1f, 0.0034f, 1.0f, 0.84f);
}

// For example, 12 becomes 10 and -1 becomes 0.
void TNorvaleLight::SetIntensity(Single AValue) { FIntensity = std::clamp(AValue, 0.0f, 10.0f); }

Single TNorvaleLight::GetScattering(rtl::Integer AIndex) const {
  switch (AIndex) {
    case 0: return FScattering.X;
    case 1: return FScattering.Y;
    case 2: return FScattering.Z;
    case 3: return FScattering.W;
    default: return 0;
  }
}

void TNorvaleLight::SetScattering(rtl::Integer AIndex, Single AValue) {
  // This rejects indices before ClampScattering reads its bounds array with them.
  if (AIndex < 0 || AIndex > 3) return;
  const Single value = ClampScattering(AIndex, AValue);
  switch (AIndex) {
    case 0: FScattering.X = value; break;
    case 1: FScattering.Y = value; break;
    case 2: FScattering.Z = value; break;
    default: FScattering.W = value; break;
  }
}

TNorvaleShaderLight TNorvaleLight::GetLightDescriptionEx() {
  // The framework's own light description fills the base of the record, and the engine's extra
  // values are copied over it.
  TNorvaleShaderLight result = TNorvaleShaderLight::Create(LightDescription());
  result.Ambient = GetAmbient();
  result.Specular = GetSpecular();
  result.Scattering = FScattering;
  result.ConstantAttenuation = FConstantAttenuation;
  result.LinearAttenuation = FLinearAttenuation;
  result.QuadraticAttenuation = FQuadraticAttenuation;
  result.Intensity = FIntensity;
  return result;
}

void TNorvaleLight::LoadFromDefinition(TLightDef* ADef) {
  // Only FDef is replaced; FSelfDef and FDefIsStandalone are untouched, so a standalone definition
  // the light holds is still released by the destructor. A null ADef just clears the link.
  FDef = ADef;
  if (!ADef) return;
  // A name already given to the light is kept.
  if (Name().empty()) SetName(ADef->GetQualifiedComponentName());
  SetLightType(ADef->LightType);
  SetColor(ADef->Diffuse.ToAlphaColor());
  SetAmbient(ADef->Ambient);
  SetSpecular(ADef->Specular);
  // Values go through the setters, so intensity is clamped to 0 to 10 and each scattering value to
  // its index's range.
  SetIntensity(ADef->Intensity);
  SetConstantAttenuation(ADef->ConstantAttenuation);
  SetLinearAttenuation(ADef->LinearAttenuation);
  SetQuadraticAttenuation(ADef->QuadraticAttenuation);
  SetScattering(0, ADef->ScatteringIntensity);
  SetScattering(1, ADef->ScatteringExposure);
  SetScattering(2, ADef->ScatteringDecay);
  SetScattering(3, ADef->ScatteringDensity);
  const fmx::TMatrix3D& m = ADef->Transform();
  // The position comes from the translation row (m41, m42, m43) of the definition's transform; the
  // rest of the matrix is not used.
  Position()->SetPoint(fmx::TPoint3D::Create(m.m41, m.m42, m.m43));
  // The definition keeps a direction vector (its default is (0, 1, 0)), not angles.
  ResetRotationAngle();
  RotationAngle()->SetPoint(DirectionToRotationAngles(ADef->Direction));
}

void TNorvaleLight::Render() {
  fmx::TContext3D* context = Context();
  // The base class draws nothing unless the context exists and is valid.
  if (context && context->Valid()) inherited::Render();
}

fmx::TPoint3D DirectionToRotationAngles(const fmx::TPoint3D& ADirection) {
  const Single length = ADirection.Length();
  // A direction shorter than 1e-7 has no usable orientation and gives (0, 0, 0).
  if (length < 1e-7f) return {};
  const fmx::TPoint3D d = ADirection * (1.0f / length);
  // A turn about X then about Y reaches every direction; the signs follow the framework's
  // rotation matrices, so the candidate that maps +Z closest onto d is taken.
  const double yaw = std::atan2(static_cast<double>(d.X), static_cast<double>(d.Z));
  // The clamp keeps asin defined when rounding after normalisation pushes Y slightly past 1.
  const double pitch = std::asin(std::clamp(static_cast<double>(d.Y), -1.0, 1.0));
  fmx::TPoint3D best;
  // Any dot product of unit vectors is at least -1, so the first candidate is always taken.
  Single bestDot = -2;
  // The four sign combinations are tried; with strict '>' a tie keeps the earlier one. For
  // example, d = (1, 0, 0) gives yaw atan2(1, 0) = 90 degrees and pitch 0, and the sign of yaw
  // whose rotated +Z lands on d wins.
  for (double p : {pitch, -pitch})
    for (double y : {yaw, -yaw}) {
      const fmx::TMatrix3D r = fmx::TMatrix3D::CreateRotationX(static_cast<Single>(p)) *
                               fmx::TMatrix3D::CreateRotationY(static_cast<Single>(y));
      const fmx::TPoint3D v = fmx::TPoint3D::Create(0, 0, 1) * r;
      const Single dot = v.X * d.X + v.Y * d.Y + v.Z * d.Z;
      if (dot > bestDot) {
        bestDot = dot;
        // Radians become degrees. Z stays 0 because a spin about the light's own axis does not
        // change where +Z points.
        best = fmx::TPoint3D::Create(static_cast<Single>(p * 180 / std::numbers::pi),
                                     static_cast<Single>(y * 180 / std::numbers::pi), 0);
      }
    }
  return best;
}

}  // namespace Norvale
