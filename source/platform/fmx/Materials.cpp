/*
 * Implements the material hierarchy. Apply and Reset only forward to the DoApply and DoReset
 * hooks, which are empty in the base. TCustomMaterial fills DoApply by selecting its shader pair,
 * and it names the uniforms for the three matrix properties.
 */
#include "fmx/Materials.h"

#include "fmx/Context3D.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TMaterial, "FMX.Types3D")

void TMaterial::AfterConstruction() {
  inherited::AfterConstruction();
  // DoInitialize runs after the inherited step, so an override sees a fully built object.
  DoInitialize();
}

void TMaterial::Apply(TContext3D* AContext) { DoApply(AContext); }

void TMaterial::Reset(TContext3D* AContext) { DoReset(AContext); }

std::string TMaterial::GetMaterialProperty(TProperty /*AProperty*/) const { return std::string(); }

void TMaterial::DoApply(TContext3D* /*AContext*/) {}

void TMaterial::DoReset(TContext3D* /*AContext*/) {}

void TMaterial::DoChange() {
  // Modified is set before OnChange, so a handler already sees it true.
  FModified = true;
  if (OnChange) OnChange(this);
}

NV_IMPLEMENT_CLASS(TCustomMaterial, "FMX.Types3D")

std::string TCustomMaterial::GetMaterialProperty(TProperty AProperty) const {
  switch (AProperty) {
    case TProperty::ModelViewProjection:
      return "MVPMatrix";
    case TProperty::ModelView:
      return "ModelView";
    case TProperty::ModelViewInverseTranspose:
      return "ModelViewIT";
  }
  return std::string();
}

void TCustomMaterial::SetShaders(std::shared_ptr<TContextShader> AVertexShader,
                                 std::shared_ptr<TContextShader> APixelShader) {
  FVertexShader = std::move(AVertexShader);
  FPixelShader = std::move(APixelShader);
}

void TCustomMaterial::DoApply(TContext3D* AContext) {
  // A half-set pair leaves the context's shaders as they were.
  if (AContext && FVertexShader && FPixelShader) AContext->SetShaders(FVertexShader.get(), FPixelShader.get());
}

NV_IMPLEMENT_CLASS(TColorMaterial, "FMX.Materials")
NV_IMPLEMENT_CLASS(TColorMaterialSource, "FMX.MaterialSources")

TColorMaterialSource::TColorMaterialSource() : FMaterial(rtl::CreateOwned<TColorMaterial>()) {}

}  // namespace fmx
