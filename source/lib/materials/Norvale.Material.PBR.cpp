/*
 * Builds the physically based material on top of the parallax material, and the source that feeds
 * it. The constructor seeds the ambient colour, halves the displacement and fixes the PBR shading
 * model. The inherited builder hooks then call the overridden AddBuilderDefines, which adds the
 * parallax defines, the PBR ones and, for the fragment builder only, the texture ones. The source
 * adds five bitmap entries for the extra maps, reports them from KeepsBitmapEntry, and mirrors its
 * six PBR switches and whether each map holds an image into the definition extension "PBR".
 */
#include "Norvale.Material.PBR.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvalePBRMaterial, "Norvale.Material.PBR")
NV_IMPLEMENT_CLASS(TNorvalePBRMaterialSource, "Norvale.Material.PBR")

namespace {
struct TRegistration {
  TRegistration() { rtl::RegisterClass(TNorvalePBRMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;

// Entry names of the five extra maps. UpdateDefaultBitmapEntries and KeepsBitmapEntry both walk
// this list, so a name added here is both created and kept.
const char* const PBRMaps[] = {"MetalnessTexture", "RoughnessTexture", "AmbientOcclusionTexture", "EmissiveTexture",
                               "SpecularMapTexture"};

// Definition keys of the six switches. LoadFromDefinition and StoreToDefinition pair each key with
// a setter or getter by position, so this order must match theirs.
const char* const PBRSwitches[] = {"UsePBRAlbedoTexture", "UsePBRMetallicTexture", "UsePBRRoughnessTexture",
                                   "UsePBRAOTexture",     "UsePBREmissiveTexture", "UsePBRSpecularTexture"};
}  // namespace

TNorvalePBRMaterial::TNorvalePBRMaterial(TNorvaleDefaultMaterialSource* ASource) : TNorvalePOMMaterial(ASource) {
  TNorvaleShaderData& data = ShaderData();
  data.Material.Ambient = TAlphaColorF::Create(0.03f, 0.03f, 0.03f, 1);
  TVector3D& d = data.Material.Displacement;
  // Each component, W included, is halved in place: (0.2, 0.4, 0.6, 1) becomes (0.1, 0.2, 0.3,
  // 0.5).
  d = TVector3D::Create(d.X * 0.5f, d.Y * 0.5f, d.Z * 0.5f, d.W * 0.5f);
  // Set directly: the builders are made (with this model) by the initialise hook.
  data.ShadingModel = static_cast<std::int32_t>(TNorvaleShadingModel::smPBR);
}

void TNorvalePBRMaterial::AddBuilderDefines(TNorvaleNodeBuilder* ABuilder, bool AFragment) {
  // The parallax defines come first. The parallax material's CreateVertexShaderNode and
  // CreateFragmentShaderNode call this override, passing false for the vertex builder and true for
  // the fragment one.
  inherited::AddBuilderDefines(ABuilder, AFragment);
  if (!ABuilder) return;
  for (const char* define : {"LIGHTING", "USE_TEXTURE", "USE_TEXTURE0", "DISPLACEMENT", "NORMALMAP", "BUMP", "PBR"})
    ABuilder->AddDefine(define);
  // The texture defines go to the fragment builder only; the vertex builder stops at PBR.
  if (AFragment)
    for (const char* define : {"PBR_TEX", "PBR_TEX_ALBEDO", "PBR_TEX_METALLIC", "PBR_TEX_ROUGHNESS", "PBR_TEX_AO"})
      ABuilder->AddDefine(define);
}

void TNorvalePBRMaterial::DoInitialize() {
  // The parent already sets the normal intensity and the four use flags. This repeats them and
  // then switches on four of the six PBR textures, leaving emissive and specular as they were.
  inherited::DoInitialize();
  SetNormalIntensity(0.1f);
  SetUseLighting(true);
  SetUseSpecular(true);
  SetUseTexturing(true);
  SetUseTexture0(true);
  SetUsePBRAlbedoTexture(true);
  SetUsePBRMetallicTexture(true);
  SetUsePBRRoughnessTexture(true);
  SetUsePBRAOTexture(true);
}

// --- Source ---

fmx::TBitmap* TNorvalePBRMaterialSource::GetMetalnessTexture() const {
  return SlotBitmap("MetalnessTexture", "TNorvalePBRMaterialSource.MetalnessTexture not activated in material");
}
void TNorvalePBRMaterialSource::SetMetalnessTexture(fmx::TBitmap* AValue) { SetSlotBitmap("MetalnessTexture", AValue); }
fmx::TBitmap* TNorvalePBRMaterialSource::GetRoughnessTexture() const {
  return SlotBitmap("RoughnessTexture", "TNorvalePBRMaterialSource.RoughnessTexture not activated in material");
}
void TNorvalePBRMaterialSource::SetRoughnessTexture(fmx::TBitmap* AValue) { SetSlotBitmap("RoughnessTexture", AValue); }
fmx::TBitmap* TNorvalePBRMaterialSource::GetAmbientOcclusionTexture() const {
  return SlotBitmap("AmbientOcclusionTexture",
                    "TNorvalePBRMaterialSource.AmbientOcclusionTexture not activated in material");
}
void TNorvalePBRMaterialSource::SetAmbientOcclusionTexture(fmx::TBitmap* AValue) {
  SetSlotBitmap("AmbientOcclusionTexture", AValue);
}
fmx::TBitmap* TNorvalePBRMaterialSource::GetSpecularMap() const {
  return SlotBitmap("SpecularMapTexture", "TNorvalePBRMaterialSource.GetSpecularMap not activated in material");
}
void TNorvalePBRMaterialSource::SetSpecularMap(fmx::TBitmap* AValue) { SetSlotBitmap("SpecularMapTexture", AValue); }
fmx::TBitmap* TNorvalePBRMaterialSource::GetEmissiveTexture() const {
  return SlotBitmap("EmissiveTexture", "TNorvalePBRMaterialSource.EmissiveTexture not activated in material");
}
void TNorvalePBRMaterialSource::SetEmissiveTexture(fmx::TBitmap* AValue) { SetSlotBitmap("EmissiveTexture", AValue); }

void TNorvalePBRMaterialSource::UpdateDefaultBitmapEntries() {
  inherited::UpdateDefaultBitmapEntries();
  // The parent's entries are added first either way; the five maps are added only when
  // DefaultMaterial() is set.
  if (!DefaultMaterial()) return;
  // Every map gets the same arguments: RGBA8 and BGRA formats, unsigned-byte data, the pixel
  // shader and the 2D texture kind.
  for (const char* name : PBRMaps)
    AddBitmap(name, TPixelFormatEx::RGBA8, TPixelFormatEx::BGRA, TNorvaleTextureDataType::dtUnsignedByte, false, true,
              false, fmx::TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
}

bool TNorvalePBRMaterialSource::KeepsBitmapEntry(const std::string& AName) const {
  // Any name in PBRMaps is kept here; anything else, such as POMTexture, is left to the parallax
  // source.
  for (const char* name : PBRMaps)
    if (AName == name) return true;
  return inherited::KeepsBitmapEntry(AName);
}

void TNorvalePBRMaterialSource::LoadFromDefinition(TCustomDef* ADef) {
  // The parent runs first, so the parallax settings are loaded before the PBR switches.
  inherited::LoadFromDefinition(ADef);
  // A definition that is not a TMaterialDef, or one without a "PBR" extension, leaves every switch
  // as it was.
  auto* def = dynamic_cast<TMaterialDef*>(ADef);
  TExtensionDef* extension = def ? def->GetExtension("PBR") : nullptr;
  if (!extension) return;
  using S = TNorvalePBRMaterialSource;
  // The setters are in PBRSwitches order, so setters[i] applies the value stored under
  // PBRSwitches[i].
  void (S::*const setters[])(bool) = {&S::SetUsePBRAlbedoTexture, &S::SetUsePBRMetallicTexture,
                                      &S::SetUsePBRRoughnessTexture, &S::SetUsePBRAOTexture,
                                      &S::SetUsePBREmissiveTexture,  &S::SetUsePBRSpecularTexture};
  for (std::size_t i = 0; i < std::size(PBRSwitches); ++i) {
    rtl::TValue value;
    // A missing key skips only its own setter. An extension holding just UsePBRAOTexture = false
    // calls SetUsePBRAOTexture(false) and nothing else.
    if (extension->Properties().TryGetValue(PBRSwitches[i], value)) (this->*setters[i])(value.AsBoolean());
  }
}

void TNorvalePBRMaterialSource::StoreToDefinition(TCustomDef* ADef) {
  inherited::StoreToDefinition(ADef);
  auto* def = dynamic_cast<TMaterialDef*>(ADef);
  if (!def) return;
  TExtensionDef* extension = def->GetExtension("PBR");
  // An existing extension is reused, so keys it already holds that are not rewritten below stay as
  // they were.
  if (!extension) extension = def->AddExtension("PBR");
  // The values follow the PBRSwitches order, so each is written under its own key.
  const bool values[] = {GetUsePBRAlbedoTexture(), GetUsePBRMetallicTexture(), GetUsePBRRoughnessTexture(),
                         GetUsePBRAOTexture(),     GetUsePBREmissiveTexture(), GetUsePBRSpecularTexture()};
  for (std::size_t i = 0; i < std::size(PBRSwitches); ++i)
    extension->Properties().AddOrSetValue(PBRSwitches[i], rtl::TValue::From<bool>(values[i]));
  // Each map only when its entry is there (looked up without the raising getters).
  const std::pair<const char*, const char*> maps[] = {{"NormalMap", "NormalMapTexture"},
                                                      {"SpecularMap", "SpecularMapTexture"},
                                                      {"MetalnessTexture", "MetalnessTexture"},
                                                      {"RoughnessTexture", "RoughnessTexture"},
                                                      {"AmbientOcclusionTexture", "AmbientOcclusionTexture"},
                                                      {"EmissiveTexture", "EmissiveTexture"}};
  // Each pair is a definition key, then a bitmap entry name. The value is true only for a
  // non-empty bitmap, so an entry that exists but holds no image stores false, and an absent entry
  // writes nothing.
  for (const auto& [key, entry] : maps)
    if (fmx::TBitmap* bitmap = FindBitmapByName(entry))
      extension->Properties().AddOrSetValue(key, rtl::TValue::From<bool>(!bitmap->IsEmpty()));
}

// The defaults of the four texture switches match what DoInitialize turns on, while emissive and
// specular default to false.
NV_PUBLISHED(TNorvalePBRMaterialSource) {
  using S = TNorvalePBRMaterialSource;
  return {
      Prop("UseParallaxOcclusion", &S::GetUseParallaxOcclusion, &S::SetUseParallaxOcclusion).Default(false),
      Prop("UsePBRAlbedoTexture", &S::GetUsePBRAlbedoTexture, &S::SetUsePBRAlbedoTexture).Default(true),
      Prop("UsePBRMetallicTexture", &S::GetUsePBRMetallicTexture, &S::SetUsePBRMetallicTexture).Default(true),
      Prop("UsePBRRoughnessTexture", &S::GetUsePBRRoughnessTexture, &S::SetUsePBRRoughnessTexture).Default(true),
      Prop("UsePBRAOTexture", &S::GetUsePBRAOTexture, &S::SetUsePBRAOTexture).Default(true),
      Prop("UsePBREmissiveTexture", &S::GetUsePBREmissiveTexture, &S::SetUsePBREmissiveTexture).Default(false),
      Prop("UsePBRSpecularTexture", &S::GetUsePBRSpecularTexture, &S::SetUsePBRSpecularTexture).Default(false),
      Prop("MetalnessTexture", &S::GetMetalnessTexture, &S::SetMetalnessTexture).Stored(false),
      Prop("RoughnessTexture", &S::GetRoughnessTexture, &S::SetRoughnessTexture).Stored(false),
      Prop("AmbientOcclusionTexture", &S::GetAmbientOcclusionTexture, &S::SetAmbientOcclusionTexture).Stored(false),
      Prop("EmissiveTexture", &S::GetEmissiveTexture, &S::SetEmissiveTexture).Stored(false),
      Prop("SpecularMap", &S::GetSpecularMap, &S::SetSpecularMap).Stored(false),
  };
}

// The source passes itself, which the constructor receives as ASource.
fmx::TMaterial* TNorvalePBRMaterialSource::CreateMaterial() { return rtl::Create<TNorvalePBRMaterial>(this); }

}  // namespace Norvale
