#include "fmx/Materials.h"

#include "fmx/Context3D.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TMaterial, "FMX.Types3D")

void TMaterial::Apply(TContext3D* AContext) { DoApply(AContext); }

void TMaterial::Reset(TContext3D* AContext) { DoReset(AContext); }

std::string TMaterial::GetMaterialProperty(TProperty /*AProperty*/) const { return std::string(); }

void TMaterial::DoApply(TContext3D* /*AContext*/) {}

void TMaterial::DoReset(TContext3D* /*AContext*/) {}

void TMaterial::DoChange() {
  if (OnChange) OnChange(this);
}

NV_IMPLEMENT_CLASS(TColorMaterial, "FMX.Materials")
NV_IMPLEMENT_CLASS(TColorMaterialSource, "FMX.MaterialSources")

TColorMaterialSource::TColorMaterialSource() : FMaterial(rtl::CreateOwned<TColorMaterial>()) {}

}  // namespace fmx
