/*
 * Builds the normal-map material and its source. When the material creates its vertex or fragment
 * shader builder, the base class makes the builder first, and the material then adds its fixed set
 * of defines to it. Initialisation switches on Blinn-Phong shading, lighting, specular and
 * texturing. The source reads and writes the displacement vector one component at a time through a
 * read-modify-write pair, and publishes those components as four separate properties.
 */
#include "Norvale.Material.NormalMap.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleNormalMapMaterial, "Norvale.Material.NormalMap")
NV_IMPLEMENT_CLASS(TNorvaleNormalMapMaterialSource, "Norvale.Material.NormalMap")

namespace {
struct TRegistration {
  // Constructing the global below registers the source class with rtl as a side effect.
  TRegistration() { rtl::RegisterClass(TNorvaleNormalMapMaterialSource::StaticClass()); }
};
const TRegistration GRegistration;
}  // namespace

void TNorvaleNormalMapMaterial::AddBuilderDefines(TNorvaleNodeBuilder* ABuilder) {
  // A null builder is skipped, so a missing shader node gets no defines.
  if (!ABuilder) return;
  for (const char* define : {"LIGHTING", "USE_TEXTURE", "USE_TEXTURE0", "DISPLACEMENT", "NORMALMAP", "BUMP"})
    ABuilder->AddDefine(define);
}

void TNorvaleNormalMapMaterial::CreateVertexShaderNode() {
  // The base must create the builder first, because VertexShaderNode() is only read after this
  // call.
  inherited::CreateVertexShaderNode();
  AddBuilderDefines(VertexShaderNode());
}

void TNorvaleNormalMapMaterial::CreateFragmentShaderNode() {
  inherited::CreateFragmentShaderNode();
  AddBuilderDefines(FragmentShaderNode());
}

void TNorvaleNormalMapMaterial::DoInitialize() {
  inherited::DoInitialize();
  SetShadingModel(TNorvaleShadingModel::smBlinnPhong);
  SetUseLighting(true);
  SetUseSpecular(true);
  SetUseTexturing(true);
  SetUseTexture0(true);
}

// An index outside 0 to 3 gives 0, so GetDisplacementComponent(4) returns 0 whatever the vector
// holds.
Single TNorvaleNormalMapMaterialSource::GetDisplacementComponent(Integer AIndex) const {
  const TVector3D d = GetDisplacement();
  switch (AIndex) {
    case 0: return d.X;
    case 1: return d.Y;
    case 2: return d.Z;
    case 3: return d.W;
    default: return 0;
  }
}

// The whole vector is read, one component is changed and the vector is written back. For example,
// index 1 with 5 on (1, 2, 3, 0) gives (1, 5, 3, 0).
void TNorvaleNormalMapMaterialSource::SetDisplacementComponent(Integer AIndex, Single AValue) {
  TVector3D d = GetDisplacement();
  switch (AIndex) {
    case 0: d.X = AValue; break;
    case 1: d.Y = AValue; break;
    case 2: d.Z = AValue; break;
    case 3: d.W = AValue; break;
    // An index outside 0 to 3 returns before SetDisplacement, so nothing is written.
    default: return;
  }
  SetDisplacement(d);
}

NV_PUBLISHED(TNorvaleNormalMapMaterialSource) {
  using S = TNorvaleNormalMapMaterialSource;
  return {
      Prop("UseLighting", &S::GetUseLighting, &S::SetUseLighting).Default(true),
      Prop("UseSpecular", &S::GetUseSpecular, &S::SetUseSpecular).Default(true),
      Prop("UseTexturing", &S::GetUseTexturing, &S::SetUseTexturing).Default(true),
      Prop("UseTexture0", &S::GetUseTexture0, &S::SetUseTexture0).Default(true),
      Prop("UseVertexColor", &S::GetUseVertexColor, &S::SetUseVertexColor).Default(false),
      Prop("UseColorClipping", &S::GetUseColorClipping, &S::SetUseColorClipping).Default(false),
      Prop("Texture", &S::GetTexture, &S::SetTexture).Stored(false),
      Prop("NormalMap", &S::GetNormalMap, &S::SetNormalMap).Stored(false),
      Prop("DisplacementMap", &S::GetDisplacementMap, &S::SetDisplacementMap).Stored(false),
      Prop("DisplacementX", &S::GetDisplacementX, &S::SetDisplacementX),
      Prop("DisplacementY", &S::GetDisplacementY, &S::SetDisplacementY),
      Prop("DisplacementZ", &S::GetDisplacementZ, &S::SetDisplacementZ),
      Prop("DisplacementDir", &S::GetDisplacementDir, &S::SetDisplacementDir),
  };
}

fmx::TMaterial* TNorvaleNormalMapMaterialSource::CreateMaterial() {
  // The new material is constructed with this source as its argument.
  return rtl::Create<TNorvaleNormalMapMaterial>(this);
}

}  // namespace Norvale
