/*
 * Implements the bump-map material and its source. The material adds the SPECULARMAP define on top
 * of the normal-map defines. The source owns a "SpecularMapTexture" 2D pixel-stage slot, adds it
 * before the default slots are brought in line, and reports it as kept, so the default source's
 * switch-slot pass neither adds nor removes it. The class is registered when the unit loads.
 */
#include "Norvale.Material.BumpMap.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleBumpMapMaterial, "Norvale.Material.BumpMap")
NV_IMPLEMENT_CLASS(TNorvaleBumpMapMaterialSource, "Norvale.Material.BumpMap")

namespace {
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvaleBumpMapMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;
}  // namespace

void TNorvaleBumpMapMaterial::AddBuilderDefines(TNorvaleNodeBuilder* ABuilder) {
  inherited::AddBuilderDefines(ABuilder);
  if (ABuilder) ABuilder->AddDefine("SPECULARMAP");
}

fmx::TBitmap* TNorvaleBumpMapMaterialSource::GetSpecularMap() const {
  // A missing slot reads as nil at design time; at run time it raises with this message.
  return SlotBitmap("SpecularMapTexture", "TNorvaleBumpMapMaterialSource.GetSpecularMap not activated in material");
}

void TNorvaleBumpMapMaterialSource::SetSpecularMap(fmx::TBitmap* AValue) { SetSlotBitmap("SpecularMapTexture", AValue); }

void TNorvaleBumpMapMaterialSource::UpdateDefaultBitmapEntries() {
  // The slot is only added once a default material exists; before that only the inherited pass
  // runs.
  if (DefaultMaterial())
    AddBitmap("SpecularMapTexture", TPixelFormatEx::RGBA8, TPixelFormatEx::BGRA, TNorvaleTextureDataType::dtUnsignedByte,
              false, true, true, fmx::TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
  inherited::UpdateDefaultBitmapEntries();
}

bool TNorvaleBumpMapMaterialSource::KeepsBitmapEntry(const std::string& AName) const {
  return AName == "SpecularMapTexture" || inherited::KeepsBitmapEntry(AName);
}

NV_PUBLISHED(TNorvaleBumpMapMaterialSource) {
  using S = TNorvaleBumpMapMaterialSource;
  return {
      Prop("SpecularMap", &S::GetSpecularMap, &S::SetSpecularMap).Stored(false),
  };
}

fmx::TMaterial* TNorvaleBumpMapMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleBumpMapMaterial>(this); }

}  // namespace Norvale
