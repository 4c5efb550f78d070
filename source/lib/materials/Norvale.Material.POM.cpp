/*
 * Builds the parallax occlusion material and its source. The material adds its parallax defines to
 * each builder after the base creates it, passing a flag that tells the fragment call apart for
 * subclasses. Edge discarding is just the POM_DISCARD define, read from the fragment builder and
 * written to both builders. The source forwards that switch to its material when it is one of
 * these, splits the displacement into components, adds a POMTexture bitmap entry and keeps the
 * level count, the parallax switch and whether the map holds an image in the definition extension
 * "ParallaxOcclusionMapping".
 */
#include "Norvale.Material.POM.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvalePOMMaterial, "Norvale.Material.POM")
NV_IMPLEMENT_CLASS(TNorvalePOMMaterialSource, "Norvale.Material.POM")

namespace {
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvalePOMMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;
}  // namespace

void TNorvalePOMMaterial::AddBuilderDefines(TNorvaleNodeBuilder* ABuilder, bool /*AFragment*/) {
  if (!ABuilder) return;
  // POM_DISCARD is added to every non-null builder, so edge discarding starts switched on.
  for (const char* define :
       {"LIGHTING", "USE_TEXTURE", "USE_TEXTURE0", "DISPLACEMENT", "NORMALMAP", "BUMP", "POM", "POM_DISCARD"})
    ABuilder->AddDefine(define);
}

void TNorvalePOMMaterial::CreateVertexShaderNode() {
  inherited::CreateVertexShaderNode();
  AddBuilderDefines(VertexShaderNode(), false);
}

void TNorvalePOMMaterial::CreateFragmentShaderNode() {
  inherited::CreateFragmentShaderNode();
  AddBuilderDefines(FragmentShaderNode(), true);
}

void TNorvalePOMMaterial::DoInitialize() {
  inherited::DoInitialize();
  SetNormalIntensity(0.1f);
  SetUseLighting(true);
  SetUseSpecular(true);
  SetUseTexturing(true);
  SetUseTexture0(true);
}

bool TNorvalePOMMaterial::GetParallaxDiscardEdges() const {
  // Only the fragment builder is read; the result is false when that builder has not been created.
  return FragmentShaderNode() && FragmentShaderNode()->Defined("POM_DISCARD");
}

void TNorvalePOMMaterial::SetParallaxDiscardEdges(bool AValue) {
  // Both builders get the same change so vertex and fragment code agree; a missing builder is
  // skipped.
  for (TNorvaleNodeBuilder* builder : {static_cast<TNorvaleNodeBuilder*>(VertexShaderNode()),
                                       static_cast<TNorvaleNodeBuilder*>(FragmentShaderNode())}) {
    if (!builder) continue;
    if (AValue)
      builder->AddDefine("POM_DISCARD");
    else
      builder->RemoveDefine("POM_DISCARD");
  }
  // The change notification runs even when neither builder exists.
  DoChange();
}

// --- Source ---

Single TNorvalePOMMaterialSource::GetDisplacementComponent(Integer AIndex) const {
  const TVector3D d = GetDisplacement();
  switch (AIndex) {
    case 0: return d.X;
    case 1: return d.Y;
    case 2: return d.Z;
    case 3: return d.W;
    // An index outside 0 to 3 gives 0.
    default: return 0;
  }
}

void TNorvalePOMMaterialSource::SetDisplacementComponent(Integer AIndex, Single AValue) {
  TVector3D d = GetDisplacement();
  switch (AIndex) {
    case 0: d.X = AValue; break;
    case 1: d.Y = AValue; break;
    case 2: d.Z = AValue; break;
    case 3: d.W = AValue; break;
    // A bad index returns without writing; otherwise the full vector is written back with one
    // component changed.
    default: return;
  }
  SetDisplacement(d);
}

fmx::TBitmap* TNorvalePOMMaterialSource::GetParallaxOcclusionMap() const {
  return SlotBitmap("POMTexture", "TNorvalePOMMaterialSource.ParallaxOcclusionMap not activated in material");
}

void TNorvalePOMMaterialSource::SetParallaxOcclusionMap(fmx::TBitmap* AValue) { SetSlotBitmap("POMTexture", AValue); }

bool TNorvalePOMMaterialSource::GetParallaxDiscardEdges() const {
  // Without a material, or with one of another class, the result is false.
  auto* material = dynamic_cast<TNorvalePOMMaterial*>(Material());
  return material && material->GetParallaxDiscardEdges();
}

void TNorvalePOMMaterialSource::SetParallaxDiscardEdges(bool AValue) {
  // With no parallax material the value is dropped, since the source itself stores nothing.
  if (auto* material = dynamic_cast<TNorvalePOMMaterial*>(Material())) material->SetParallaxDiscardEdges(AValue);
}

void TNorvalePOMMaterialSource::UpdateDefaultBitmapEntries() {
  inherited::UpdateDefaultBitmapEntries();
  // The entry is added only when DefaultMaterial() is set; unlike the PBR maps, its second format
  // is RGBA.
  if (DefaultMaterial())
    AddBitmap("POMTexture", TPixelFormatEx::RGBA8, TPixelFormatEx::RGBA, TNorvaleTextureDataType::dtUnsignedByte, false,
              true, true, fmx::TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
}

bool TNorvalePOMMaterialSource::KeepsBitmapEntry(const std::string& AName) const {
  // POMTexture is kept here; other names go to the parent.
  return AName == "POMTexture" || inherited::KeepsBitmapEntry(AName);
}

void TNorvalePOMMaterialSource::LoadFromDefinition(TCustomDef* ADef) {
  inherited::LoadFromDefinition(ADef);
  auto* def = dynamic_cast<TMaterialDef*>(ADef);
  // Nothing is read unless the definition is a TMaterialDef with this extension.
  TExtensionDef* extension = def ? def->GetExtension("ParallaxOcclusionMapping") : nullptr;
  if (!extension) return;
  rtl::TValue value;
  // Each key is applied only when present, and the same value holder is reused for both lookups.
  if (extension->Properties().TryGetValue("ParallaxLevels", value)) SetParallaxLevels(value.AsInteger());
  if (extension->Properties().TryGetValue("UseParallaxOcclusion", value)) SetUseParallaxOcclusion(value.AsBoolean());
}

void TNorvalePOMMaterialSource::StoreToDefinition(TCustomDef* ADef) {
  inherited::StoreToDefinition(ADef);
  auto* def = dynamic_cast<TMaterialDef*>(ADef);
  if (!def) return;
  TExtensionDef* extension = def->GetExtension("ParallaxOcclusionMapping");
  // An existing extension is reused rather than added twice.
  if (!extension) extension = def->AddExtension("ParallaxOcclusionMapping");
  extension->Properties().AddOrSetValue("UseParallaxOcclusion", rtl::TValue::From<bool>(GetUseParallaxOcclusion()));
  extension->Properties().AddOrSetValue("ParallaxLevels", rtl::TValue::From<Integer>(GetParallaxLevels()));
  // The two keys above are written on every call. The map flag is written only when the POMTexture
  // entry exists, and is true when its bitmap is non-empty.
  if (fmx::TBitmap* map = FindBitmapByName("POMTexture"))
    extension->Properties().AddOrSetValue("ParallaxOcclusionMap", rtl::TValue::From<bool>(!map->IsEmpty()));
}

// ParallaxDiscardEdges defaults to true, matching the POM_DISCARD define that AddBuilderDefines
// adds.
NV_PUBLISHED(TNorvalePOMMaterialSource) {
  using S = TNorvalePOMMaterialSource;
  return {
      Prop("UseLighting", &S::GetUseLighting, &S::SetUseLighting).Default(true),
      Prop("UseSpecular", &S::GetUseSpecular, &S::SetUseSpecular).Default(true),
      Prop("UseTexturing", &S::GetUseTexturing, &S::SetUseTexturing).Default(true),
      Prop("UseTexture0", &S::GetUseTexture0, &S::SetUseTexture0).Default(true),
      Prop("Texture", &S::GetTexture, &S::SetTexture).Stored(false),
      Prop("NormalMap", &S::GetNormalMap, &S::SetNormalMap).Stored(false),
      Prop("DisplacementMap", &S::GetDisplacementMap, &S::SetDisplacementMap).Stored(false),
      Prop("DisplacementX", &S::GetDisplacementX, &S::SetDisplacementX),
      Prop("DisplacementY", &S::GetDisplacementY, &S::SetDisplacementY),
      Prop("DisplacementZ", &S::GetDisplacementZ, &S::SetDisplacementZ),
      Prop("DisplacementDir", &S::GetDisplacementDir, &S::SetDisplacementDir),
      Prop("ParallaxOcclusionMap", &S::GetParallaxOcclusionMap, &S::SetParallaxOcclusionMap).Stored(false),
      Prop("ParallaxDiscardEdges", &S::GetParallaxDiscardEdges, &S::SetParallaxDiscardEdges).Default(true),
  };
}

fmx::TMaterial* TNorvalePOMMaterialSource::CreateMaterial() { return rtl::Create<TNorvalePOMMaterial>(this); }

}  // namespace Norvale
