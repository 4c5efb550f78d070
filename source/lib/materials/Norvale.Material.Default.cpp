#include "Norvale.Material.Default.h"

#include <algorithm>
#include <atomic>

#include "Norvale.Context.Shader.h"
#include "Norvale.Context.h"
#include "Norvale.Material.GLSL.Nodes.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

using fmx::TContextShaderKind;

NV_IMPLEMENT_CLASS(TNorvaleDefaultMaterialRef, "Norvale.Material.Default")
NV_IMPLEMENT_CLASS(TNorvaleDefaultMaterial, "Norvale.Material.Default")
NV_IMPLEMENT_CLASS(TNorvaleDefaultMaterialSource, "Norvale.Material.Default")

namespace {

// Shader names carry a number of their own per material: an address would come back for
// a later material, which would then find the freed material's program in the program
// cache.
std::atomic<std::uint64_t> GShaderNumber{0};

double ClockSeconds() {
  return static_cast<double>(rtl::TStopwatch::GetTimeStamp()) / static_cast<double>(rtl::TStopwatch::Frequency);
}

Single Clamp(Single AValue, Single AMin, Single AMax) { return std::clamp(AValue, AMin, AMax); }

// The builder's text as ASCII: one "?" for each character outside it (two for those that
// take two UTF-16 units).
fmx::TContextShaderCode AsciiBytes(const std::string& AText) {
  fmx::TContextShaderCode code;
  code.reserve(AText.size());
  for (const char c : AText) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      code.push_back(byte);
    } else if (byte >= 0xF0) {
      code.push_back('?');
      code.push_back('?');
    } else if (byte >= 0xC0) {
      code.push_back('?');
    }
  }
  return code;
}

const char* const ToneMappingDefines[] = {"TONEMAP_EXPOSURE",
                                          "TONEMAP_ACES_NARKOWICZ",
                                          "TONEMAP_ACES_HILL",
                                          "TONEMAP_ACES_HILL_EXPOSURE_BOOST",
                                          "TONEMAP_REINHARD",
                                          "TONEMAP_LUMABASED_REINHARD",
                                          "TONEMAP_WP_LUMABASED_REINHARD",
                                          "TONEMAP_ROMBINDAHOUSE",
                                          "TONEMAP_FILMIC",
                                          "TONEMAP_UNCHARTED2"};

}  // namespace

// --- Construction ---------------------------------------------------------------------------

TNorvaleDefaultMaterial::TNorvaleDefaultMaterial(TNorvaleDefaultMaterialSource* ASource)
    : FSource(ASource), FShaderData(TNorvaleShaderData::Create()), FShaderNumber(++GShaderNumber) {
  FRef.reset(rtl::Create<TNorvaleDefaultMaterialRef>(this));
  FStopWatch.Start();
  const auto now = static_cast<Single>(ClockSeconds());
  FShaderData.TimeInfo = TVector3D::Create(now, now, now, 0);
  FNormalIntensity = 1;
  FInverseNormalMapping = false;
  FShaderData.PassData.NormalIntensity = 1.0f;
  FShaderData.PassData.ParallaxLevels = 16;
  FShaderData.PassData.PBRMetallic = 0.25f;
  FShaderData.PassData.PBRRoughness = 0.75f;
  FShaderData.PassData.PBRAO = 1.0f;
}

TNorvaleDefaultMaterial::~TNorvaleDefaultMaterial() {
  // Items take their uniform blocks out of the program first; the program goes last.
  FBehaviours.reset();
  FTextures.reset();
  FVSNode.reset();
  FFSNode.reset();
  FRef.reset();
  try {
    ReleaseShaders();
  } catch (const rtl::Exception& e) {
    rtl::Log.Warning(e.Message());
  }
  fmx::TShaderManager::UnregisterShader(VertexShaderName());
  fmx::TShaderManager::UnregisterShader(FragmentShaderName());
}

void TNorvaleDefaultMaterial::DoInitialize() {
  inherited::DoInitialize();
  CreateTexturePool();
  if (!FBehaviours) {
    FBehaviours.reset(rtl::Create<TNorvaleMaterialBehaviourCollection>());
    FBehaviours->SetMaterial(this);
  }
  CreateVertexShaderNode();
  UpdateVertexShader();
  CreateFragmentShaderNode();
  UpdateFragmentShader();
}

void TNorvaleDefaultMaterial::CreateTexturePool() {
  if (!FTextures) FTextures.reset(rtl::Create<TNorvaleTexturePool>(static_cast<rtl::TPersistent*>(nullptr)));
  FTextures->Clear();
}

void TNorvaleDefaultMaterial::AssignTexturePool(rtl::TCollection* ACollection) {
  if (!FTextures || !ACollection) return;
  FTextures->Clear();
  for (rtl::TCollectionItem* item : ACollection->ItemList())
    FTextures->Add()->Assign(rtl::As<TNorvaleBitmapPoolEntry>(item));
}

void TNorvaleDefaultMaterial::SetBehaviours(TNorvaleMaterialBehaviourCollection* AValue) {
  if (FBehaviours && AValue) FBehaviours->Assign(AValue);
}

TNorvaleTexturePoolEntry* TNorvaleDefaultMaterial::FindTexturePoolEntryByName(const std::string& AName) const {
  if (!FTextures) return nullptr;
  for (int i = 0; i < FTextures->Count(); ++i)
    if (FTextures->Items(i)->DisplayName() == AName) return FTextures->Items(i);
  return nullptr;
}

// --- Rebuild --------------------------------------------------------------------------------

void TNorvaleDefaultMaterial::DoChange() {
  UpdateVertexShader();
  UpdateFragmentShader();
  inherited::DoChange();
}

void TNorvaleDefaultMaterial::UpdateShaderProgram() {
  FUpdateShaderProgram = true;
  DoChange();
}

void TNorvaleDefaultMaterial::CreateVertexShaderNode() {
  FUpdateShaderProgram = true;
  FVSNode.reset(rtl::Create<TNorvaleGLSLVertexShader>(static_cast<fmx::TMaterial*>(this)));
}

void TNorvaleDefaultMaterial::CreateFragmentShaderNode() {
  FUpdateShaderProgram = true;
  FFSNode.reset(rtl::Create<TNorvaleGLSLFragmentShader>(static_cast<fmx::TMaterial*>(this)));
}

void TNorvaleDefaultMaterial::UpdateVertexShader() {
  BuildVertexShaderSource();
  if (FBehaviours)
    for (int i = 0; i < FBehaviours->Count(); ++i)
      FBehaviours->Items(i)->OnUpdateShader(FVSNode.get(), TContextShaderKind::VertexShader);
  FUpdateShaderProgram = true;
}

void TNorvaleDefaultMaterial::UpdateFragmentShader() {
  BuildFragmentShaderSource();
  if (FBehaviours)
    for (int i = 0; i < FBehaviours->Count(); ++i)
      FBehaviours->Items(i)->OnUpdateShader(FFSNode.get(), TContextShaderKind::PixelShader);
  FUpdateShaderProgram = true;
}

void TNorvaleDefaultMaterial::BuildVertexShaderSource() {
  BuildShaderSource(FVSNode.get(), TContextShaderKind::VertexShader, FVSVarIndex, FVSShaderSource);
}

void TNorvaleDefaultMaterial::BuildFragmentShaderSource() {
  BuildShaderSource(FFSNode.get(), TContextShaderKind::PixelShader, FFSVarIndex, FFSShaderSource);
}

void TNorvaleDefaultMaterial::BuildShaderSource(TNorvaleNodeBuilder* ABuilder, TContextShaderKind AKind,
                                                Integer& AVarIndex, fmx::TContextShaderSource& ASource) {
  if (!ABuilder) return;
  ABuilder->AddDefine("CLIPPINGPLANE");
  const char* const models[] = {"PHONG", "BLINNPHONG", "PBR"};
  const char* wanted = nullptr;
  switch (ShadingModel()) {
    case TNorvaleShadingModel::smLambert: break;
    case TNorvaleShadingModel::smPhong: wanted = "PHONG"; break;
    case TNorvaleShadingModel::smBlinnPhong: wanted = "BLINNPHONG"; break;
    case TNorvaleShadingModel::smPBR: wanted = "PBR"; break;
  }
  if (wanted) ABuilder->AddDefine(wanted);
  for (const char* model : models)
    if (model != wanted) ABuilder->RemoveDefine(model);
  AVarIndex = 0;
  fmx::TContextShaderVariables variables = DoGetTextureShaderVariables(AKind, AVarIndex);
  ASource = fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, AsciiBytes(ABuilder->ToString()), {});
  TShaderProgram::AppendShaderVariables(ASource, variables);
}

TNorvaleGLSLTextureUniformNode* TNorvaleDefaultMaterial::CreateTextureUniformNode(
    TNorvaleNodeBuilder* ABuilder, const TNorvaleTexturePoolEntry* AEntry, const std::string& AName) {
  auto* node = rtl::Create<TNorvaleGLSLTextureUniformNode>(ABuilder);
  if (AEntry) node->SetTextureKind(AEntry->TextureKind());
  node->SetId(AName.empty() && AEntry ? AEntry->DisplayName() : AName);
  return node;
}

fmx::TContextShaderVariables TNorvaleDefaultMaterial::DoGetTextureShaderVariables(TContextShaderKind AKind,
                                                                                   Integer& AIndex) {
  TNorvaleNodeBuilder* builder;
  switch (AKind) {
    case TContextShaderKind::VertexShader: builder = FVSNode.get(); break;
    case TContextShaderKind::PixelShader: builder = FFSNode.get(); break;
    default: throw rtl::Exception("TNorvaleDefaultMaterial.DoGetTextureShaderVariables - invalid shader kind");
  }
  TNorvaleCompositeNode* textures = nullptr;
  if (builder && builder->Globals() && builder->Globals()->Uniforms())
    textures = builder->Globals()->Uniforms()->Textures();
  if (!textures) throw rtl::Exception("texture node not found in uniform globals");
  textures->Clear();

  fmx::TContextShaderVariables variables;
  if (!FTextures) return variables;
  variables.reserve(static_cast<std::size_t>(FTextures->Count()));
  auto addNode = [&](TNorvaleGLSLTextureUniformNode* ANode) {
    if (!textures) {
      rtl::Free(ANode);
      throw rtl::Exception("texture node not assigned - failed to reinitialize textures");
    }
    textures->Add(ANode);
  };
  const bool asArray = FTextures->DeclareAsArray();
  Integer elements = 0;
  for (int i = 0; i < FTextures->Count(); ++i) {
    TNorvaleTexturePoolEntry* entry = FTextures->Items(i);
    if (entry->ShaderKind() != AKind) continue;
    if (!asArray || entry->IsDynamic() || entry->IgnoreInArray()) {
      if (entry->DisplayName().empty()) continue;
      addNode(CreateTextureUniformNode(builder, entry, std::string()));
      auto variable = fmx::TContextShaderVariable::Create(entry->DisplayName(),
                                                          fmx::TContextShaderVariableKind::Texture, AIndex, 0);
      if (asArray) variable.ShaderKind = static_cast<rtl::Byte>(AKind);
      variables.push_back(variable);
    } else {
      auto variable = fmx::TContextShaderVariable::Create(rtl::Format("PoolTexture[%d]", {elements}),
                                                          fmx::TContextShaderVariableKind::Texture, AIndex, 0);
      variable.ShaderKind = static_cast<rtl::Byte>(AKind);
      variables.push_back(variable);
      ++elements;
    }
    ++AIndex;
  }
  if (asArray) {
    if (elements > 0)
      addNode(CreateTextureUniformNode(builder, nullptr, rtl::Format("PoolTexture[%d]", {elements})));
    else if (AKind == TContextShaderKind::PixelShader)
      addNode(CreateTextureUniformNode(builder, nullptr, "PoolTexture[1]"));
    FShaderData.Material.PoolTextures = elements;
  } else {
    FShaderData.Material.PoolTextures = 0;
  }
  variables.shrink_to_fit();
  return variables;
}

// --- Registration ---------------------------------------------------------------------------

std::string TNorvaleDefaultMaterial::VertexShaderName() const {
  return rtl::Format("default-%s.fvs", {rtl::IntToHex(static_cast<rtl::UInt64>(FShaderNumber), 16)});
}

std::string TNorvaleDefaultMaterial::FragmentShaderName() const {
  return rtl::Format("default-%s.fps", {rtl::IntToHex(static_cast<rtl::UInt64>(FShaderNumber), 16)});
}

void TNorvaleDefaultMaterial::ReleaseShaders() {
  // Every rebuild comes here: the pair's program goes through the process-wide list
  // whenever GL is current, whichever scene bracket is open.
  if (VertexShader() && PixelShader() && TNorvaleContext::IsContextAvailable())
    TNorvaleContext::RemoveProgram(VertexShader(), PixelShader());
  SetShaders(nullptr, nullptr);
}

void TNorvaleDefaultMaterial::RegisterShaders() {
  FErrorOnBuildingShader = false;
  ReleaseShaders();
  const std::string vertexName = VertexShaderName();
  const std::string fragmentName = FragmentShaderName();
  fmx::TShaderManager::RegisterShaderFromData(vertexName, TContextShaderKind::VertexShader, std::string(),
                                              {FVSShaderSource});
  fmx::TShaderManager::RegisterShaderFromData(fragmentName, TContextShaderKind::PixelShader, std::string(),
                                              {FFSShaderSource});
  SetShaders(fmx::TShaderManager::GetSharedShader(vertexName), fmx::TShaderManager::GetSharedShader(fragmentName));
  FUpdateShaderProgram = false;
}

void TNorvaleDefaultMaterial::UpdateAllowedTextures() {
  if (FVSNode) FAllowDisplacementMapTexture = FVSNode->Defined("DISPLACEMENT");
  if (!FFSNode) return;
  const TNorvaleNodeBuilder& f = *FFSNode;
  FAllowTexture0 = f.Defined("USE_TEXTURE0");
  FAllowNormalMapTexture = f.Defined("NORMALMAP");
  FAllowDepthTexture = f.Defined("DEPTH");
  FAllowReflectionTexture = f.Defined("REFLECTION");
  FAllowRefractionTexture = f.Defined("REFRACTION");
  FAllowEnvironmentTexture = f.Defined("ENVIRONMENT");
  FAllowShadowMapTexture = f.Defined("SHADOW") && (f.Defined("SHADOWMAPPING") || f.Defined("VARIANCESHADOWMAPPING"));
}

// --- Define helpers -------------------------------------------------------------------------

bool TNorvaleDefaultMaterial::BothDefine(const char* ADefine) const {
  return FVSNode && FFSNode && FVSNode->Defined(ADefine) && FFSNode->Defined(ADefine);
}

bool TNorvaleDefaultMaterial::FragmentDefines(const char* ADefine) const { return FFSNode && FFSNode->Defined(ADefine); }

void TNorvaleDefaultMaterial::DefineBoth(const char* ADefine, bool AOn) {
  for (TNorvaleNodeBuilder* builder : {static_cast<TNorvaleNodeBuilder*>(FVSNode.get()),
                                       static_cast<TNorvaleNodeBuilder*>(FFSNode.get())}) {
    if (!builder) continue;
    if (AOn)
      builder->AddDefine(ADefine);
    else
      builder->RemoveDefine(ADefine);
  }
}

void TNorvaleDefaultMaterial::DefineFragment(const char* ADefine, bool AOn) {
  if (!FFSNode) return;
  if (AOn)
    FFSNode->AddDefine(ADefine);
  else
    FFSNode->RemoveDefine(ADefine);
}

void TNorvaleDefaultMaterial::NeedTexturing() {
  if (!FVSNode || !FFSNode) return;
  if (!FVSNode->Defined("USE_TEXTURE") || !FFSNode->Defined("USE_TEXTURE")) DefineBoth("USE_TEXTURE", true);
}

bool TNorvaleDefaultMaterial::TextureFeature(const char* ADefine) const {
  return BothDefine("USE_TEXTURE") && FragmentDefines(ADefine);
}

void TNorvaleDefaultMaterial::SetTextureFeature(const char* ADefine, bool AOn) {
  if (AOn) NeedTexturing();
  DefineBoth(ADefine, AOn);
  DoChange();
}

void TNorvaleDefaultMaterial::UpdateSourceDefaultBitmaps() {
  if (FSource) FSource->UpdateDefaultBitmaps();
}

// --- Value properties -----------------------------------------------------------------------

TNorvaleShadingModel TNorvaleDefaultMaterial::ShadingModel() const {
  return static_cast<TNorvaleShadingModel>(FShaderData.ShadingModel);
}

void TNorvaleDefaultMaterial::SetShadingModel(TNorvaleShadingModel AValue) {
  FShaderData.ShadingModel = static_cast<std::int32_t>(AValue);
  DoChange();
}

Single TNorvaleDefaultMaterial::ShadingIntensity() const { return FShaderData.ShadingIntensity; }
void TNorvaleDefaultMaterial::SetShadingIntensity(Single AValue) { FShaderData.ShadingIntensity = Clamp(AValue, 0, 10); }
Single TNorvaleDefaultMaterial::Brightness() const { return FShaderData.Brightness; }
void TNorvaleDefaultMaterial::SetBrightness(Single AValue) { FShaderData.Brightness = Clamp(AValue, 0, 10); }

void TNorvaleDefaultMaterial::SetMeasureTime(bool AValue) {
  FMeasureTime = AValue;
  if (!AValue) return;
  const auto now = static_cast<Single>(ClockSeconds());
  FShaderData.TimeInfo = TVector3D::Create(now, now, now, 0);
}

double TNorvaleDefaultMaterial::StartTime() const { return FShaderData.TimeInfo.X; }
void TNorvaleDefaultMaterial::SetStartTime(double AValue) { FShaderData.TimeInfo.X = static_cast<Single>(AValue); }
double TNorvaleDefaultMaterial::RenderTime() const { return FShaderData.TimeInfo.Y; }
void TNorvaleDefaultMaterial::SetRenderTime(double AValue) { FShaderData.TimeInfo.Y = static_cast<Single>(AValue); }
double TNorvaleDefaultMaterial::LastTime() const { return FShaderData.TimeInfo.Z; }
void TNorvaleDefaultMaterial::SetLastTime(double AValue) { FShaderData.TimeInfo.Z = static_cast<Single>(AValue); }
double TNorvaleDefaultMaterial::DeltaTime() const { return FShaderData.TimeInfo.W; }

TAlphaColorF TNorvaleDefaultMaterial::Emissive() const { return FShaderData.Material.Emissive; }
void TNorvaleDefaultMaterial::SetEmissive(const TAlphaColorF& AValue) { FShaderData.Material.Emissive = AValue; }
TAlphaColorF TNorvaleDefaultMaterial::Diffuse() const { return FShaderData.Material.Diffuse; }
void TNorvaleDefaultMaterial::SetDiffuse(const TAlphaColorF& AValue) { FShaderData.Material.Diffuse = AValue; }
TAlphaColorF TNorvaleDefaultMaterial::Ambient() const { return FShaderData.Material.Ambient; }
void TNorvaleDefaultMaterial::SetAmbient(const TAlphaColorF& AValue) { FShaderData.Material.Ambient = AValue; }
TAlphaColorF TNorvaleDefaultMaterial::Specular() const { return FShaderData.Material.Specular; }
void TNorvaleDefaultMaterial::SetSpecular(const TAlphaColorF& AValue) { FShaderData.Material.Specular = AValue; }
Single TNorvaleDefaultMaterial::Shininess() const { return FShaderData.Material.Shininess; }
void TNorvaleDefaultMaterial::SetShininess(Single AValue) { FShaderData.Material.Shininess = Clamp(AValue, 0, 100); }
TAlphaColorF TNorvaleDefaultMaterial::ClippingColor() const { return FShaderData.Material.Clipping; }
void TNorvaleDefaultMaterial::SetClippingColor(const TAlphaColorF& AValue) { FShaderData.Material.Clipping = AValue; }

Single TNorvaleDefaultMaterial::NormalIntensity() const { return FNormalIntensity; }
void TNorvaleDefaultMaterial::SetNormalIntensity(Single AValue) { FNormalIntensity = Clamp(AValue, 0, 10); }
bool TNorvaleDefaultMaterial::InverseNormalMapping() const { return FInverseNormalMapping; }
void TNorvaleDefaultMaterial::SetInverseNormalMapping(bool AValue) { FInverseNormalMapping = AValue; }
Integer TNorvaleDefaultMaterial::ParallaxLevels() const { return FShaderData.PassData.ParallaxLevels; }
void TNorvaleDefaultMaterial::SetParallaxLevels(Integer AValue) {
  FShaderData.PassData.ParallaxLevels = std::clamp<Integer>(AValue, 4, 256);
}
Single TNorvaleDefaultMaterial::AlphaCutoff() const { return FShaderData.Material.AlphaCutoff.Y; }
void TNorvaleDefaultMaterial::SetAlphaCutoff(Single AValue) { FShaderData.Material.AlphaCutoff.Y = AValue; }
Single TNorvaleDefaultMaterial::TonemappingExposure() const { return FShaderData.Material.ToneMapExp; }
void TNorvaleDefaultMaterial::SetTonemappingExposure(Single AValue) {
  FShaderData.Material.ToneMapExp = Clamp(AValue, 0, 10);
}
Single TNorvaleDefaultMaterial::MetallicBias() const { return FShaderData.PassData.PBRMetallic; }
void TNorvaleDefaultMaterial::SetMetallicBias(Single AValue) { FShaderData.PassData.PBRMetallic = Clamp(AValue, 0, 1); }
Single TNorvaleDefaultMaterial::RoughnessBias() const { return FShaderData.PassData.PBRRoughness; }
void TNorvaleDefaultMaterial::SetRoughnessBias(Single AValue) {
  FShaderData.PassData.PBRRoughness = Clamp(AValue, 0, 1);
}
Single TNorvaleDefaultMaterial::AOBias() const { return FShaderData.PassData.PBRAO; }
void TNorvaleDefaultMaterial::SetAOBias(Single AValue) { FShaderData.PassData.PBRAO = Clamp(AValue, 0, 1); }
Single TNorvaleDefaultMaterial::NearLimit() const { return FShaderData.ViewSize.Z; }
void TNorvaleDefaultMaterial::SetNearLimit(Single AValue) { FShaderData.ViewSize.Z = AValue; }
Single TNorvaleDefaultMaterial::FarLimit() const { return FShaderData.ViewSize.W; }
void TNorvaleDefaultMaterial::SetFarLimit(Single AValue) { FShaderData.ViewSize.W = AValue; }
Single TNorvaleDefaultMaterial::ReflectionPower() const { return FShaderData.PassData.ReflectionPower; }
void TNorvaleDefaultMaterial::SetReflectionPower(Single AValue) { FShaderData.PassData.ReflectionPower = AValue; }
Single TNorvaleDefaultMaterial::RefractionPower() const { return FShaderData.PassData.RefractionPower; }
void TNorvaleDefaultMaterial::SetRefractionPower(Single AValue) { FShaderData.PassData.RefractionPower = AValue; }

// --- Define properties ----------------------------------------------------------------------

bool TNorvaleDefaultMaterial::UseLighting() const { return BothDefine("LIGHTING"); }
void TNorvaleDefaultMaterial::SetUseLighting(bool AValue) {
  FUpdateShaderProgram = true;
  DefineBoth("LIGHTING", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseSpecular() const { return BothDefine("USE_SPECULAR"); }
void TNorvaleDefaultMaterial::SetUseSpecular(bool AValue) {
  FUpdateShaderProgram = true;
  DefineBoth("USE_SPECULAR", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseTexturing() const { return BothDefine("USE_TEXTURE"); }
void TNorvaleDefaultMaterial::SetUseTexturing(bool AValue) {
  DefineBoth("USE_TEXTURE", AValue);
  if (!AValue) DefineFragment("USE_TEXTURE0", false);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseTexture0() const { return TextureFeature("USE_TEXTURE0"); }
void TNorvaleDefaultMaterial::SetUseTexture0(bool AValue) {
  if (AValue) NeedTexturing();
  DefineFragment("USE_TEXTURE0", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseDisplacementMapping() const { return TextureFeature("DISPLACEMENT"); }
void TNorvaleDefaultMaterial::SetUseDisplacementMapping(bool AValue) { SetTextureFeature("DISPLACEMENT", AValue); }

bool TNorvaleDefaultMaterial::UseNormalMapping() const { return TextureFeature("NORMALMAP"); }
void TNorvaleDefaultMaterial::SetUseNormalMapping(bool AValue) {
  if (AValue) NeedTexturing();
  DefineBoth("NORMALMAP", AValue);
  DefineBoth("BUMP", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseSpecularMapping() const { return TextureFeature("SPECULARMAP"); }
void TNorvaleDefaultMaterial::SetUseSpecularMapping(bool AValue) { SetTextureFeature("SPECULARMAP", AValue); }

bool TNorvaleDefaultMaterial::UseEmissiveTexture() const { return TextureFeature("EMISSIVEMAP"); }
void TNorvaleDefaultMaterial::SetUseEmissiveTexture(bool AValue) { SetTextureFeature("EMISSIVEMAP", AValue); }

bool TNorvaleDefaultMaterial::UseDepthMap() const { return TextureFeature("DEPTH"); }
void TNorvaleDefaultMaterial::SetUseDepthMap(bool AValue) { SetTextureFeature("DEPTH", AValue); }

bool TNorvaleDefaultMaterial::UseParallaxOcclusion() const { return FragmentDefines("POM"); }
void TNorvaleDefaultMaterial::SetUseParallaxOcclusion(bool AValue) {
  DefineBoth("POM", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBRAlbedoTexture() const { return FragmentDefines("PBR_TEX_ALBEDO"); }
void TNorvaleDefaultMaterial::SetUsePBRAlbedoTexture(bool AValue) {
  DefineFragment("PBR_TEX_ALBEDO", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBRMetallicTexture() const { return FragmentDefines("PBR_TEX_METALLIC"); }
void TNorvaleDefaultMaterial::SetUsePBRMetallicTexture(bool AValue) {
  DefineFragment("PBR_TEX_METALLIC", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBRRoughnessTexture() const { return FragmentDefines("PBR_TEX_ROUGHNESS"); }
void TNorvaleDefaultMaterial::SetUsePBRRoughnessTexture(bool AValue) {
  DefineFragment("PBR_TEX_ROUGHNESS", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBRAOTexture() const { return FragmentDefines("PBR_TEX_AO"); }
void TNorvaleDefaultMaterial::SetUsePBRAOTexture(bool AValue) {
  DefineFragment("PBR_TEX_AO", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBREmissiveTexture() const { return FragmentDefines("PBR_TEX_EMISSIVE"); }
void TNorvaleDefaultMaterial::SetUsePBREmissiveTexture(bool AValue) {
  DefineFragment("PBR_TEX_EMISSIVE", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBRSpecularTexture() const { return FragmentDefines("SpecularMapTexture"); }
void TNorvaleDefaultMaterial::SetUsePBRSpecularTexture(bool AValue) {
  DefineFragment("SpecularMapTexture", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseVertexColor() const { return BothDefine("USE_VERTEXCOLOR"); }
void TNorvaleDefaultMaterial::SetUseVertexColor(bool AValue) {
  DefineBoth("USE_VERTEXCOLOR", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseColorClipping() const { return FragmentDefines("USE_COLORCLIP"); }
void TNorvaleDefaultMaterial::SetUseColorClipping(bool AValue) {
  DefineFragment("USE_COLORCLIP", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseAlphaCutoff() const { return FragmentDefines("USE_ALPHACUTOFF"); }
void TNorvaleDefaultMaterial::SetUseAlphaCutoff(bool AValue) {
  DefineFragment("USE_ALPHACUTOFF", AValue);
  FShaderData.Material.AlphaCutoff.X = AValue ? 1.0f : 0.0f;
  DoChange();
}

TNorvaleTonemapping TNorvaleDefaultMaterial::Tonemapping() const { return FTonemapping; }
void TNorvaleDefaultMaterial::SetTonemapping(TNorvaleTonemapping AValue) {
  for (const char* define : ToneMappingDefines) DefineFragment(define, false);
  FTonemapping = AValue;
  const auto ordinal = static_cast<int>(AValue);
  if (ordinal >= 1 && ordinal <= 10) DefineFragment(ToneMappingDefines[ordinal - 1], true);
  DoChange();
}

void TNorvaleDefaultMaterial::SetShadows(bool AValue) {
  FShadows = AValue;
  if (AValue) {
    DefineBoth("SHADOW", true);
    SetUseTexturing(true);
    const bool variance = FShadowMethod == TNorvaleShadowMethod::VarianceShadowMapping;
    DefineBoth(variance ? "SHADOWMAPPING" : "VARIANCESHADOWMAPPING", false);
    DefineBoth(variance ? "VARIANCESHADOWMAPPING" : "SHADOWMAPPING", true);
  } else {
    DefineBoth("SHADOW", false);
    DefineBoth("SHADOWMAPPING", false);
    DefineBoth("VARIANCESHADOWMAPPING", false);
  }
  DoChange();
}

void TNorvaleDefaultMaterial::SetShadowMethod(TNorvaleShadowMethod AValue) {
  FShadowMethod = AValue;
  SetShadows(FShadows);
}

void TNorvaleDefaultMaterial::SetDepthMapping(bool AValue) {
  FDepthMapping = AValue;
  if (AValue) {
    if (!UseTexturing()) SetUseTexturing(true);
    DefineBoth("DEPTH", true);
  } else {
    DefineBoth("DEPTH", false);
  }
  DoChange();
}

void TNorvaleDefaultMaterial::SetReflections(bool AValue) {
  if (AValue) {
    if (FEnvironment) {
      FEnvironment = false;
      DefineBoth("ENVIRONMENT", false);
    }
    if (!UseTexturing()) SetUseTexturing(true);
    FReflections = true;
    DefineBoth("REFLECTION", true);
  } else {
    FReflections = false;
    DefineBoth("REFLECTION", false);
  }
  DoChange();
  UpdateSourceDefaultBitmaps();
}

void TNorvaleDefaultMaterial::SetRefractions(bool AValue) {
  if (AValue) {
    if (FEnvironment) {
      FEnvironment = false;
      DefineBoth("ENVIRONMENT", false);
    }
    if (!UseTexturing()) SetUseTexturing(true);
    FRefractions = true;
    DefineBoth("REFRACTION", true);
  } else {
    FRefractions = false;
    DefineBoth("REFRACTION", false);
  }
  DoChange();
  UpdateSourceDefaultBitmaps();
}

void TNorvaleDefaultMaterial::SetEnvironment(bool AValue) {
  if (AValue) {
    if (FReflections) {
      FReflections = false;
      DefineBoth("REFLECTION", false);
    }
    if (FRefractions) {
      FRefractions = false;
      DefineBoth("REFRACTION", false);
    }
    if (!UseTexturing()) SetUseTexturing(true);
    FEnvironment = true;
    DefineBoth("ENVIRONMENT", true);
  } else {
    FEnvironment = false;
    DefineBoth("ENVIRONMENT", false);
  }
  DoChange();
  UpdateSourceDefaultBitmaps();
}

// --- TNorvaleDefaultMaterialSource ----------------------------------------------------------

TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource(rtl::TComponent* AOwner) : TMaterialSource(AOwner) {}

fmx::TMaterial* TNorvaleDefaultMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleDefaultMaterial>(this); }

TNorvaleMaterialBehaviourCollection* TNorvaleDefaultMaterialSource::Behaviours() const {
  if (ComponentState().Contains(rtl::csDestroying)) return nullptr;
  TNorvaleDefaultMaterial* material = DefaultMaterial();
  return material ? material->Behaviours() : nullptr;
}

void TNorvaleDefaultMaterialSource::DoUpdateDefaultBitmaps() {
  if (TNorvaleDefaultMaterial* material = DefaultMaterial()) material->UpdateAllowedTextures();
}

Integer TNorvaleDefaultMaterialSource::IndexOfMaterialBehaviour(const TNorvaleMaterialBehaviour* ABehaviour) const {
  TNorvaleMaterialBehaviourCollection* behaviours = Behaviours();
  if (!behaviours) return -1;
  for (int i = 0; i < behaviours->Count(); ++i)
    if (behaviours->Items(i)->Behaviour() == ABehaviour) return i;
  return -1;
}

void TNorvaleDefaultMaterialSource::AttachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour) {
  TNorvaleMaterialBehaviourCollection* behaviours = Behaviours();
  if (!behaviours || MaterialBehaviourAttached(ABehaviour)) return;
  TNorvaleMaterialBehaviourItem* item = behaviours->Add();
  item->SetDisplayName(rtl::Format("%s_%s", {Name(), ABehaviour ? ABehaviour->Name() : std::string()}));
  item->SetBehaviour(ABehaviour);
}

void TNorvaleDefaultMaterialSource::DetachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour) {
  const Integer index = IndexOfMaterialBehaviour(ABehaviour);
  if (index >= 0) Behaviours()->Delete(index);
}

void TNorvaleDefaultMaterialSource::ClearMaterialsBehaviours() {
  if (TNorvaleMaterialBehaviourCollection* behaviours = Behaviours()) behaviours->Clear();
}

void TNorvaleDefaultMaterialSource::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  if (TNorvaleDefaultMaterial* material = DefaultMaterial())
    if (material->Behaviours()) material->Behaviours()->Notification(AComponent, AOperation);
}

}  // namespace Norvale
