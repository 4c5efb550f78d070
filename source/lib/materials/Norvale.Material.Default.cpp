/*
 * Implements the default material and its source. The material builds GLSL from two node builders
 * whose defines are switched by the feature setters, registers the built pair under names numbered
 * per material, and fills one uniform block, ShaderData, at every apply. Each setter that changes
 * a define calls DoChange: both stages are rebuilt, every behaviour item updates them, and the
 * program is marked for registration at the next DoApply. The source keeps a bitmap pool in step
 * with the material's defines, forwards published properties, and takes render-pass inputs whose
 * kinds are looked up in a per-class registry. Slot-bringing setters save the material's settings
 * first and restore them when the pool refuses the new entries.
 */
#include "Norvale.Material.Default.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "Norvale.Context.Shader.h"
#include "Norvale.AssetsManager.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.h"
#include "fmx/Messaging.h"
#include "Norvale.Material.GLSL.Nodes.h"
#include "Norvale.Material.PassKinds.h"
#include "Norvale.WindowHooks.h"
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

// Seconds on the stopwatch clock: the tick count divided by the tick frequency, computed in
// double; callers narrow the result to Single.
double ClockSeconds() {
  return static_cast<double>(rtl::TStopwatch::GetTimeStamp()) / static_cast<double>(rtl::TStopwatch::Frequency);
}

// std::clamp needs AMin <= AMax; every call in this file passes ordered bounds.
Single Clamp(Single AValue, Single AMin, Single AMax) { return std::clamp(AValue, AMin, AMax); }

// An element of the pool's sampler array: an ordinary entry of a stage the material builds.
bool IsPoolArrayElement(const TNorvaleTexturePool* APool, const TNorvaleTexturePoolEntry* AEntry) {
  const TContextShaderKind kind = AEntry->ShaderKind();
  // Dynamic entries and entries marked IgnoreInArray keep a sampler of their own name. Entries of
  // any other stage kind never join the array.
  return APool->DeclareAsArray() && !AEntry->IsDynamic() && !AEntry->IgnoreInArray() &&
         (kind == TContextShaderKind::VertexShader || kind == TContextShaderKind::PixelShader);
}

// The elements of the pool's sampler array over both stages.
Integer PoolArraySize(const TNorvaleTexturePool* APool) {
  Integer count = 0;
  // Counted over both stages, so each stage declares the array with the same size.
  for (int i = 0; i < APool->Count(); ++i)
    if (IsPoolArrayElement(APool, APool->Items(i))) ++count;
  return count;
}

// Entries without pixels that sample a stand-in: a "Texture0" as white, so that the colour
// and the lights show as if the texture were white; a normal map as the flat normal, so that
// the surface lights as without the map (the bump step turns a texel's x towards the surface
// normal and its z towards the tangent: flat is (1.0, 0.5, 0.5) encoded); a height map
// (displacement or parallax) as height 0, which moves nothing. Any other entry binds its own texture (one
// without pixels samples as (0, 0, 0, 1), which adds no specular colour).
fmx::TTexture* TextureToBind(const TNorvaleTexturePoolEntry& AEntry) {
  fmx::TTexture* texture = AEntry.Texture();
  if ((texture && !texture->IsEmpty()) || AEntry.TextureKind() != TNorvaleTextureKind::Texture2D) return texture;
  static const std::pair<const char*, std::uint32_t> standIns[] = {{"Texture0", 0xFFFFFFFF},
                                                                  {"NormalMapTexture", 0xFFFF8080},
                                                                  {"DisplacementMapTexture", 0xFF000000},
                                                                  {"POMTexture", 0xFF000000}};
  // Matched by the entry's display name; the first equal name wins.
  for (const auto& [name, color] : standIns)
    if (AEntry.DisplayName() == name) return TNorvaleContext::StandInTexture(fmx::TAlphaColor(color));
  // An unmatched empty entry binds its own texture, which may be null.
  return texture;
}

// The builder's text as ASCII: one "?" for each character outside it (two for those that
// take two UTF-16 units).
fmx::TContextShaderCode AsciiBytes(const std::string& AText) {
  fmx::TContextShaderCode code;
  code.reserve(AText.size());
  for (const char c : AText) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x80 pass through. A UTF-8 lead byte of 0xF0 or above starts a four-byte
    // sequence and gives two "?". A lead byte from 0xC0 gives one "?". Continuation bytes (0x80 to
    // 0xBF) give nothing. Example: "é", encoded as 0xC3 0xA9, becomes a single "?".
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

// Indexed by the tonemapping ordinal minus one. Ordinal 0 selects none, and 1 to 10 select these
// names in order (see SetTonemapping).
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
  // The reference object is made with this material. The destructor frees it before the shaders
  // are released.
  FRef.reset(rtl::Create<TNorvaleDefaultMaterialRef>(this));
  FStopWatch.Start();
  const auto now = static_cast<Single>(ClockSeconds());
  // Start, render and last time all begin at construction. W, the elapsed seconds, starts at 0 and
  // is set by ApplyTime.
  FShaderData.TimeInfo = TVector3D::Create(now, now, now, 0);
  FNormalIntensity = 1;
  FInverseNormalMapping = false;
  // The block's NormalIntensity mirrors FNormalIntensity. ApplyMatrices writes it again from the
  // field at every apply, negated for inverse mapping.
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
  // Releasing may throw, and a destructor must not let an exception escape, so the error is only
  // logged as a warning.
  try {
    ReleaseShaders();
  } catch (const rtl::Exception& e) {
    rtl::Log.Warning(e.Message());
  }
  // The names are unregistered even when the release failed, so the shader manager keeps no entry
  // under this material's number.
  fmx::TShaderManager::UnregisterShader(VertexShaderName());
  fmx::TShaderManager::UnregisterShader(FragmentShaderName());
}

// The texture pool and the behaviour collection exist before the builders. This lets the first
// UpdateVertexShader and UpdateFragmentShader declare texture uniforms and hand each builder to
// the items. The vertex builder is made and built before the fragment builder.
void TNorvaleDefaultMaterial::DoInitialize() {
  inherited::DoInitialize();
  CreateTexturePool();
  // A collection that survives a repeated initialise keeps its items and its material link.
  if (!FBehaviours) {
    FBehaviours.reset(rtl::Create<TNorvaleMaterialBehaviourCollection>());
    FBehaviours->SetMaterial(this);
  }
  CreateVertexShaderNode();
  UpdateVertexShader();
  CreateFragmentShaderNode();
  UpdateFragmentShader();
}

// The pool has no persistent owner. It is made once and emptied on every call.
void TNorvaleDefaultMaterial::CreateTexturePool() {
  if (!FTextures) FTextures.reset(rtl::Create<TNorvaleTexturePool>(static_cast<rtl::TPersistent*>(nullptr)));
  FTextures->Clear();
}

// Nothing happens without a pool or a collection. Otherwise the pool is emptied and refilled in
// ACollection's order, each item cast with rtl::As to a bitmap pool entry.
void TNorvaleDefaultMaterial::AssignTexturePool(rtl::TCollection* ACollection) {
  if (!FTextures || !ACollection) return;
  FTextures->Clear();
  for (rtl::TCollectionItem* item : ACollection->ItemList())
    FTextures->Add()->Assign(rtl::As<TNorvaleBitmapPoolEntry>(item));
}

// AValue's items are copied into the owned collection by Assign, so the collection object itself
// never changes. A nil AValue is ignored.
void TNorvaleDefaultMaterial::SetBehaviours(TNorvaleMaterialBehaviourCollection* AValue) {
  if (FBehaviours && AValue) FBehaviours->Assign(AValue);
}

// Linear search; the first entry whose display name equals AName wins.
TNorvaleTexturePoolEntry* TNorvaleDefaultMaterial::FindTexturePoolEntryByName(const std::string& AName) const {
  if (!FTextures) return nullptr;
  for (int i = 0; i < FTextures->Count(); ++i)
    if (FTextures->Items(i)->DisplayName() == AName) return FTextures->Items(i);
  return nullptr;
}

// --- Rebuild --------------------------------------------------------------------------------

void TNorvaleDefaultMaterial::DoChange() {
  // Both stages are rebuilt before the inherited change notification, so listeners see the new
  // sources. Each rebuild also marks the program for registration at the next apply.
  UpdateVertexShader();
  UpdateFragmentShader();
  inherited::DoChange();
}

// Forces registration at the next apply. The source calls it after the vertex or surface
// function's lines change and after the bitmap pool is copied into the material.
void TNorvaleDefaultMaterial::UpdateShaderProgram() {
  FUpdateShaderProgram = true;
  DoChange();
}

// Resetting the pointer frees the previous builder together with its defines. DoInitialize follows
// this with UpdateVertexShader.
void TNorvaleDefaultMaterial::CreateVertexShaderNode() {
  FUpdateShaderProgram = true;
  FVSNode.reset(rtl::Create<TNorvaleGLSLVertexShader>(static_cast<fmx::TMaterial*>(this)));
}

void TNorvaleDefaultMaterial::CreateFragmentShaderNode() {
  FUpdateShaderProgram = true;
  FFSNode.reset(rtl::Create<TNorvaleGLSLFragmentShader>(static_cast<fmx::TMaterial*>(this)));
}

// The stage source is built first; then each item, in collection order, gets the built vertex
// builder.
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

// CLIPPINGPLANE is always defined. Exactly one of PHONG, BLINNPHONG and PBR is left defined to
// match the model, and none for Lambert. Example: going from PBR to Phong adds PHONG and removes
// BLINNPHONG and PBR. The texture variables are gathered before the text is taken, because
// DoGetTextureShaderVariables also fills the builder's texture uniforms that the text declares.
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
  // Variable indices restart at 0 for each stage.
  AVarIndex = 0;
  fmx::TContextShaderVariables variables = DoGetTextureShaderVariables(AKind, AVarIndex);
  // The GLSL text goes in as ASCII bytes; the variables are appended to the source separately.
  ASource = fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, AsciiBytes(ABuilder->ToString()), {});
  TShaderProgram::AppendShaderVariables(ASource, variables);
}

// An empty AName takes the entry's display name. The array node passes no entry, so it keeps the
// node's default texture kind.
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
    // Only the vertex and pixel stages have builders; any other kind raises.
    default: throw rtl::Exception("TNorvaleDefaultMaterial.DoGetTextureShaderVariables - invalid shader kind");
  }
  TNorvaleCompositeNode* textures = nullptr;
  if (builder && builder->Globals() && builder->Globals()->Uniforms())
    textures = builder->Globals()->Uniforms()->Textures();
  // A builder whose uniform globals have no texture composite fails the rebuild with this
  // exception.
  if (!textures) throw rtl::Exception("texture node not found in uniform globals");
  // The texture uniforms are regenerated from nothing on every rebuild.
  textures->Clear();

  fmx::TContextShaderVariables variables;
  // Without a pool the stage gets no texture uniforms and no variables, and the block's
  // PoolTextures keeps its previous value.
  if (!FTextures) return variables;
  variables.reserve(static_cast<std::size_t>(FTextures->Count()));
  // A node that cannot be placed is freed before the exception, so it does not leak.
  auto addNode = [&](TNorvaleGLSLTextureUniformNode* ANode) {
    if (!textures) {
      rtl::Free(ANode);
      throw rtl::Exception("texture node not assigned - failed to reinitialize textures");
    }
    textures->Add(ANode);
  };
  const bool asArray = FTextures->DeclareAsArray();
  // The sampler array is one uniform of the program: its elements are numbered in pool
  // order over both stages, and a stage that declares it declares all of it, so that the
  // two declarations agree and no element name is used by both stages.
  const Integer arraySize = PoolArraySize(FTextures.get());
  Integer elements = 0;  // of this stage
  Integer element = 0;   // over both stages
  // Example with the array on, for a pool of A (vertex), B (pixel), C (pixel, dynamic) and D
  // (pixel): arraySize is 3 (A, B and D). The pixel pass skips A (element becomes 1), makes
  // PoolTexture[1] for B, a sampler named C, and PoolTexture[2] for D, then declares
  // PoolTexture[3]. The vertex pass makes PoolTexture[0] for A and, since it has one element, also
  // declares PoolTexture[3].
  for (int i = 0; i < FTextures->Count(); ++i) {
    TNorvaleTexturePoolEntry* entry = FTextures->Items(i);
    const bool inArray = IsPoolArrayElement(FTextures.get(), entry);
    if (entry->ShaderKind() != AKind) {
      if (inArray) ++element;
      continue;
    }
    if (!inArray) {
      // An unnamed entry gets no uniform, no variable and no index.
      if (entry->DisplayName().empty()) continue;
      addNode(CreateTextureUniformNode(builder, entry, std::string()));
      auto variable = fmx::TContextShaderVariable::Create(entry->DisplayName(),
                                                          fmx::TContextShaderVariableKind::Texture, AIndex, 0);
      // With the array on, named samplers also carry their stage kind, as array elements always
      // do.
      if (asArray) variable.ShaderKind = static_cast<rtl::Byte>(AKind);
      variables.push_back(variable);
    } else {
      auto variable = fmx::TContextShaderVariable::Create(rtl::Format("PoolTexture[%d]", {element++}),
                                                          fmx::TContextShaderVariableKind::Texture, AIndex, 0);
      variable.ShaderKind = static_cast<rtl::Byte>(AKind);
      variables.push_back(variable);
      ++elements;
    }
    // Every variable, named sampler or array element, takes the next index of this stage.
    ++AIndex;
  }
  if (asArray) {
    // The pixel stage always declares it (one sampler when the array is empty); the vertex
    // stage when it has elements of its own.
    if (elements > 0 || AKind == TContextShaderKind::PixelShader)
      addNode(CreateTextureUniformNode(builder, nullptr, rtl::Format("PoolTexture[%d]", {std::max(arraySize, 1)})));
    // The block records the array size over both stages. Without the array it records 0.
    FShaderData.Material.PoolTextures = arraySize;
  } else {
    FShaderData.Material.PoolTextures = 0;
  }
  variables.shrink_to_fit();
  return variables;
}

// --- Registration ---------------------------------------------------------------------------

std::string TNorvaleDefaultMaterial::VertexShaderName() const {
  // Example: shader number 26 gives "default-000000000000001A.fvs"; the fragment name differs only
  // in its ".fps" ending.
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
  // The upload copy is forgotten, since the next pair brings a new program.
  FBlockUpload.Forget();
}

// The build-error flag is cleared, so a design-time failure is tried again after the next change.
// The old pair is released, both stage sources are registered under this material's names, and the
// shared shaders are taken back. The dirty flag is cleared last.
void TNorvaleDefaultMaterial::RegisterShaders() {
  FErrorOnBuildingShader = false;
  ReleaseShaders();
  const std::string vertexName = VertexShaderName();
  const std::string fragmentName = FragmentShaderName();
  // Each stage registers exactly one source: the one built by the last rebuild of that stage.
  fmx::TShaderManager::RegisterShaderFromData(vertexName, TContextShaderKind::VertexShader, std::string(),
                                              {FVSShaderSource});
  fmx::TShaderManager::RegisterShaderFromData(fragmentName, TContextShaderKind::PixelShader, std::string(),
                                              {FFSShaderSource});
  SetShaders(fmx::TShaderManager::GetSharedShader(vertexName), fmx::TShaderManager::GetSharedShader(fragmentName));
  FUpdateShaderProgram = false;
}

// The Allow flags that DefaultSlots consults are read from the builders: displacement from the
// vertex builder, the rest from the fragment builder. A shadow map needs SHADOW and one of the two
// mapping methods. A missing builder leaves its flags at their previous values.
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
  // True only when both builders exist and both define it; a define present in one stage only
  // reads as off.
  return FVSNode && FFSNode && FVSNode->Defined(ADefine) && FFSNode->Defined(ADefine);
}

bool TNorvaleDefaultMaterial::FragmentDefines(const char* ADefine) const { return FFSNode && FFSNode->Defined(ADefine); }

// A missing builder is skipped, and the other stage still changes.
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

// USE_TEXTURE is added to both stages when either lacks it. Every feature that samples a texture
// calls this before defining itself.
void TNorvaleDefaultMaterial::NeedTexturing() {
  if (!FVSNode || !FFSNode) return;
  if (!FVSNode->Defined("USE_TEXTURE") || !FFSNode->Defined("USE_TEXTURE")) DefineBoth("USE_TEXTURE", true);
}

// A texture feature reads as on only with texturing on in both stages and its own define in the
// fragment stage.
bool TNorvaleDefaultMaterial::TextureFeature(const char* ADefine) const {
  return BothDefine("USE_TEXTURE") && FragmentDefines(ADefine);
}

// Turning a feature off leaves texturing on.
void TNorvaleDefaultMaterial::SetTextureFeature(const char* ADefine, bool AOn) {
  if (AOn) NeedTexturing();
  DefineBoth(ADefine, AOn);
  DoChange();
}

// The Boolean fields a setter may change; TSettings::Flags holds them in this order.
std::span<bool TNorvaleDefaultMaterial::* const> TNorvaleDefaultMaterial::SavedFlags() {
  using M = TNorvaleDefaultMaterial;
  // This order is the order of TSettings::Flags. Adding a flag means adding a slot there too, and
  // the static_assert checks the two sizes match.
  static constexpr bool M::*flags[] = {&M::FShadows,
                                        &M::FReflections,
                                        &M::FRefractions,
                                        &M::FDepthMapping,
                                        &M::FEnvironment,
                                        &M::FUseRefractionDepth,
                                        &M::FInverseNormalMapping,
                                        &M::FUpdateShaderProgram,
                                        &M::FAllowTexture0,
                                        &M::FAllowNormalMapTexture,
                                        &M::FAllowDisplacementMapTexture,
                                        &M::FAllowDepthTexture,
                                        &M::FAllowReflectionTexture,
                                        &M::FAllowRefractionTexture,
                                        &M::FAllowEnvironmentTexture,
                                        &M::FAllowShadowMapTexture};
  static_assert(std::size(flags) == sizeof(TSettings::Flags) / sizeof(bool));
  return flags;
}

// A snapshot by value of both builders' defines, the whole shader data block, the flags, the
// shadow method, the tonemapping and the normal intensity. Behaviours and the texture pool are not
// part of it.
TNorvaleDefaultMaterial::TSettings TNorvaleDefaultMaterial::SaveSettings() const {
  TSettings result;
  if (FVSNode) result.VertexDefines = FVSNode->Defines();
  if (FFSNode) result.FragmentDefines = FFSNode->Defines();
  result.ShaderData = FShaderData;
  for (std::size_t i = 0; i < SavedFlags().size(); ++i) result.Flags[i] = this->*SavedFlags()[i];
  result.ShadowMethod = FShadowMethod;
  result.Tonemapping = FTonemapping;
  result.NormalIntensity = FNormalIntensity;
  return result;
}

void TNorvaleDefaultMaterial::RestoreSettings(const TSettings& ASettings) {
  // Assigned whole, so that the driver's defines the builders share stay shared.
  const auto restoreDefines = [](TNorvaleNodeBuilder* ABuilder, const TNorvaleValueDictionary& ADefines) {
    if (ABuilder) ABuilder->AssignDefines(ADefines);
  };
  restoreDefines(FVSNode.get(), ASettings.VertexDefines);
  restoreDefines(FFSNode.get(), ASettings.FragmentDefines);
  // The block comes back whole, so values set, clamped or derived since the snapshot revert too.
  FShaderData = ASettings.ShaderData;
  FShadowMethod = ASettings.ShadowMethod;
  FTonemapping = ASettings.Tonemapping;
  FNormalIntensity = ASettings.NormalIntensity;
  DoChange();
  // Last: the rebuild above must not leave the shader pair marked dirty when it was not.
  for (std::size_t i = 0; i < SavedFlags().size(); ++i) this->*SavedFlags()[i] = ASettings.Flags[i];
}

// Called after the material has changed. When the source cannot bring its slots in line, for
// example because the pool is full, the material goes back to ABefore and the exception reaches
// the caller. Without a source nothing is checked.
void TNorvaleDefaultMaterial::UpdateSourceDefaultBitmaps(const TSettings& ABefore) {
  if (!FSource) return;
  try {
    FSource->UpdateDefaultBitmaps();
  } catch (...) {
    RestoreSettings(ABefore);
    throw;
  }
}

// --- Value properties -----------------------------------------------------------------------

TNorvaleShadingModel TNorvaleDefaultMaterial::ShadingModel() const {
  // The model lives in the uniform block as an int32 and is cast back here.
  return static_cast<TNorvaleShadingModel>(FShaderData.ShadingModel);
}

// The model selects a builder define, so DoChange rebuilds both stages.
void TNorvaleDefaultMaterial::SetShadingModel(TNorvaleShadingModel AValue) {
  FShaderData.ShadingModel = static_cast<std::int32_t>(AValue);
  DoChange();
}

Single TNorvaleDefaultMaterial::ShadingIntensity() const { return FShaderData.ShadingIntensity; }
// Value setters such as this one only write the block. Nothing is rebuilt, and the changed bytes
// reach the GPU through the next apply's push.
void TNorvaleDefaultMaterial::SetShadingIntensity(Single AValue) { FShaderData.ShadingIntensity = Clamp(AValue, 0, 10); }
Single TNorvaleDefaultMaterial::Brightness() const { return FShaderData.Brightness; }
void TNorvaleDefaultMaterial::SetBrightness(Single AValue) { FShaderData.Brightness = Clamp(AValue, 0, 10); }

// Switching on restarts the start, render and last times at now. Switching off freezes them, since
// ApplyTime no longer runs.
void TNorvaleDefaultMaterial::SetMeasureTime(bool AValue) {
  FMeasureTime = AValue;
  if (!AValue) return;
  const auto now = static_cast<Single>(ClockSeconds());
  FShaderData.TimeInfo = TVector3D::Create(now, now, now, 0);
}

// The times are stored as Single, so a double set here is narrowed to float precision.
double TNorvaleDefaultMaterial::StartTime() const { return FShaderData.TimeInfo.X; }
void TNorvaleDefaultMaterial::SetStartTime(double AValue) { FShaderData.TimeInfo.X = static_cast<Single>(AValue); }
double TNorvaleDefaultMaterial::RenderTime() const { return FShaderData.TimeInfo.Y; }
void TNorvaleDefaultMaterial::SetRenderTime(double AValue) { FShaderData.TimeInfo.Y = static_cast<Single>(AValue); }
double TNorvaleDefaultMaterial::LastTime() const { return FShaderData.TimeInfo.Z; }
void TNorvaleDefaultMaterial::SetLastTime(double AValue) { FShaderData.TimeInfo.Z = static_cast<Single>(AValue); }
// Reads W, which ApplyTime sets to the seconds elapsed since the stopwatch started in the
// constructor.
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
// Clamped to 0..100: 150 is stored as 100.
void TNorvaleDefaultMaterial::SetShininess(Single AValue) { FShaderData.Material.Shininess = Clamp(AValue, 0, 100); }
TAlphaColorF TNorvaleDefaultMaterial::ClippingColor() const { return FShaderData.Material.Clipping; }
void TNorvaleDefaultMaterial::SetClippingColor(const TAlphaColorF& AValue) { FShaderData.Material.Clipping = AValue; }

Single TNorvaleDefaultMaterial::NormalIntensity() const { return FNormalIntensity; }
// Kept outside the block. ApplyMatrices copies it in, negated while InverseNormalMapping is set.
void TNorvaleDefaultMaterial::SetNormalIntensity(Single AValue) { FNormalIntensity = Clamp(AValue, 0, 10); }
bool TNorvaleDefaultMaterial::InverseNormalMapping() const { return FInverseNormalMapping; }
void TNorvaleDefaultMaterial::SetInverseNormalMapping(bool AValue) { FInverseNormalMapping = AValue; }
Integer TNorvaleDefaultMaterial::ParallaxLevels() const { return FShaderData.PassData.ParallaxLevels; }
void TNorvaleDefaultMaterial::SetParallaxLevels(Integer AValue) {
  // Clamped to 4..256: 2 becomes 4 and 300 becomes 256.
  FShaderData.PassData.ParallaxLevels = std::clamp<Integer>(AValue, 4, 256);
}
// Y of AlphaCutoff holds the threshold; X is the on flag that SetUseAlphaCutoff writes.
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
// Lighting is defined in both stages, then both are rebuilt.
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
// Turning texturing off also drops USE_TEXTURE0, so Texture0 never reads as on without texturing.
// Turning it on leaves USE_TEXTURE0 as it was.
void TNorvaleDefaultMaterial::SetUseTexturing(bool AValue) {
  DefineBoth("USE_TEXTURE", AValue);
  if (!AValue) DefineFragment("USE_TEXTURE0", false);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseTexture0() const { return TextureFeature("USE_TEXTURE0"); }
// Texture0 is a fragment-only define, but it needs USE_TEXTURE in both stages.
void TNorvaleDefaultMaterial::SetUseTexture0(bool AValue) {
  if (AValue) NeedTexturing();
  DefineFragment("USE_TEXTURE0", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UseDisplacementMapping() const { return TextureFeature("DISPLACEMENT"); }
void TNorvaleDefaultMaterial::SetUseDisplacementMapping(bool AValue) { SetTextureFeature("DISPLACEMENT", AValue); }

bool TNorvaleDefaultMaterial::UseNormalMapping() const { return TextureFeature("NORMALMAP"); }
// Normal mapping sets two defines together, NORMALMAP and BUMP, in both stages. Reading it back
// checks NORMALMAP in the fragment stage, under texturing.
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

// Reads only the fragment define and, unlike the other maps, does not switch texturing on. Its
// POMTexture slot waits for USE_TEXTURE (see SwitchSlots).
bool TNorvaleDefaultMaterial::UseParallaxOcclusion() const { return FragmentDefines("POM"); }
void TNorvaleDefaultMaterial::SetUseParallaxOcclusion(bool AValue) {
  DefineBoth("POM", AValue);
  DoChange();
}

bool TNorvaleDefaultMaterial::UsePBRAlbedoTexture() const { return FragmentDefines("PBR_TEX_ALBEDO"); }
// The PBR texture switches are fragment-only and do not switch texturing on.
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

// This switch uses the slot name itself as its define; SwitchSlots tests the same define for the
// PBR model.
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
// The define selects the shader code, and X of AlphaCutoff mirrors it in the block: 1 when on, 0
// when off.
void TNorvaleDefaultMaterial::SetUseAlphaCutoff(bool AValue) {
  DefineFragment("USE_ALPHACUTOFF", AValue);
  FShaderData.Material.AlphaCutoff.X = AValue ? 1.0f : 0.0f;
  DoChange();
}

TNorvaleTonemapping TNorvaleDefaultMaterial::Tonemapping() const { return FTonemapping; }
// All ten defines are removed first, then at most one comes back. Example: ordinal 3 defines
// TONEMAP_ACES_HILL. Ordinal 0, or any ordinal past 10, leaves none defined while FTonemapping
// still keeps the value.
void TNorvaleDefaultMaterial::SetTonemapping(TNorvaleTonemapping AValue) {
  for (const char* define : ToneMappingDefines) DefineFragment(define, false);
  FTonemapping = AValue;
  const auto ordinal = static_cast<int>(AValue);
  if (ordinal >= 1 && ordinal <= 10) DefineFragment(ToneMappingDefines[ordinal - 1], true);
  DoChange();
}

// On: shadows force texturing on (SetUseTexturing rebuilds as well) and keep exactly one method
// define. Variance mapping defines VARIANCESHADOWMAPPING and removes SHADOWMAPPING; any other
// method does the reverse. Off removes all three defines.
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

// The method takes effect through SetShadows with the current switch, so while shadows are off,
// changing it defines nothing.
void TNorvaleDefaultMaterial::SetShadowMethod(TNorvaleShadowMethod AValue) {
  FShadowMethod = AValue;
  SetShadows(FShadows);
}

// On: texturing first if it is off, then DEPTH in both stages. Off removes DEPTH and leaves
// texturing as it is.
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

// Reflections and environment exclude each other, so turning reflections on drops environment. The
// settings are taken before any change, so a failed slot update undoes all of it.
void TNorvaleDefaultMaterial::SetReflections(bool AValue) {
  const TSettings before = SaveSettings();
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
  UpdateSourceDefaultBitmaps(before);
}

// Works as SetReflections does, for refraction. Reflection and refraction may be on together.
void TNorvaleDefaultMaterial::SetRefractions(bool AValue) {
  const TSettings before = SaveSettings();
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
  UpdateSourceDefaultBitmaps(before);
}

// Environment turns reflection and refraction off before defining ENVIRONMENT, and a failed slot
// update restores all three.
void TNorvaleDefaultMaterial::SetEnvironment(bool AValue) {
  const TSettings before = SaveSettings();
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
  UpdateSourceDefaultBitmaps(before);
}

// --- Apply ----------------------------------------------------------------------------------

namespace {

TVector3D Corner(Single AX, Single AY, Single AZ) { return TVector3D::Create(AX, AY, AZ, 1); }

// rfind starting from position 0 can match only at the start.
bool StartsWith(const std::string& AText, const char* APrefix) { return AText.rfind(APrefix, 0) == 0; }

// The texture-bias matrix (clip space to texture space), rows before transposing.
TMatrix3D TextureBiasMatrix() {
  // Scale 0.5 and offset 0.5 on each axis map -1..1 to 0..1. A clip x of -1 gives -0.5 + 0.5 = 0,
  // and 1 gives 1.
  TMatrix3D m = TMatrix3D::Identity();
  m.m11 = 0.5f;
  m.m14 = 0.5f;
  m.m22 = 0.5f;
  m.m24 = 0.5f;
  m.m33 = 0.5f;
  m.m34 = 0.5f;
  return m;
}

}  // namespace

// Registration happens at most once per rebuild. The flag is read before RegisterShaders clears
// it, and the same value later decides whether the uniform blocks are registered with the new
// program. After a design-time build failure nothing is applied until a rebuild clears the error.
void TNorvaleDefaultMaterial::DoApply(fmx::TContext3D* AContext) {
  const bool registered = FUpdateShaderProgram;
  if (registered) RegisterShaders();
  if (FErrorOnBuildingShader) return;
  try {
    inherited::DoApply(AContext);
  } catch (const rtl::Exception& e) {
    // Outside design time, or without a source, the compile error goes on to the caller. At design
    // time it opens a log window once and stops further applies.
    if (!FSource || !FSource->ComponentState().Contains(rtl::csDesigning)) throw;
    const std::string name = FSource->Name().empty() ? std::string("?") : FSource->Name();
    const std::string title = rtl::Format("%s - failed to compile shader ...",
                                          {rtl::Format("%s (%s)", {name, std::string(FSource->ClassName())})});
    OpenLogWindow(title, e.Message(), true);
    FErrorOnBuildingShader = true;
    return;
  }
  // The context's current program after the inherited apply; the blocks are registered with it,
  // and it is the one pushed.
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  if (registered) {
    RegisterUniformBuffers(AContext, program);
    // A new program has new buffers, so the upload copy is forgotten and the first push uploads.
    FBlockUpload.Forget();
  }
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  // Behaviours, the block fill and the push happen only for a Norvale context; any other context
  // stops after the inherited apply.
  if (!context) return;
  ApplyBehaviours(context);
  // Time advances only while MeasureTime is on.
  if (FMeasureTime) ApplyTime();
  ApplyMatrices(context);
  ApplyTexturePool(context);
  ApplyRenderPassInputs(context);
  ApplyShadowMaps(context);
  ApplyReflection(context);
  ApplyRefraction(context);
  ApplyDepth(context);
  ApplyEnvironment(context);
  ApplyLights(context);
  ApplyFog(context);
  // Objects sharing the material differ at least in their matrices and upload each time;
  // a draw that repeats the last bytes (the same object next frame, a label, a lone mesh)
  // only binds the buffer again.
  FBlockUpload.Push(program, "ShaderData");
}

// The material's block is registered by address with ShaderDataSize bytes. Each item may then add
// its behaviour's own block to the same program.
void TNorvaleDefaultMaterial::RegisterUniformBuffers(fmx::TContext3D* AContext, TShaderProgram* AProgram) {
  if (!AProgram) return;
  AProgram->RegisterUniformBuffer("ShaderData", &FShaderData, static_cast<rtl::Int64>(ShaderDataSize));
  if (FBehaviours)
    for (int i = 0; i < FBehaviours->Count(); ++i) FBehaviours->Items(i)->OnRegisterUniformBuffer(this, AContext, AProgram);
}

void TNorvaleDefaultMaterial::ApplyBehaviours(fmx::TContext3D* AContext) {
  if (!FBehaviours) return;
  for (int i = 0; i < FBehaviours->Count(); ++i) FBehaviours->Items(i)->Apply(this, AContext);
}

// LastTime takes the previous render time before RenderTime becomes now, so the two span the
// interval between this material's last two timed applies. W holds the seconds since construction.
void TNorvaleDefaultMaterial::ApplyTime() {
  FShaderData.TimeInfo.Z = FShaderData.TimeInfo.Y;
  FShaderData.TimeInfo.Y = static_cast<Single>(ClockSeconds());
  FShaderData.TimeInfo.W = static_cast<Single>(static_cast<double>(FStopWatch.ElapsedTicks()) / static_cast<double>(rtl::TStopwatch::Frequency));
}

void TNorvaleDefaultMaterial::ApplyMatrices(TNorvaleContext* AContext) {
  if (!AContext) return;
  const TMatrix3D model = AContext->CurrentMatrix();
  const TMatrix3D camera = AContext->CurrentCameraMatrix();
  const TMatrix3D projection = AContext->CurrentProjectionMatrix();
  // A draw without instances gets one: the current model matrix.
  if (AContext->InstanceCount() == 0) AContext->SetInstances(1, &model);

  const fmx::TBoundingBox scene = AContext->GetSceneBoundary();
  const fmx::TBoundingBox frustum = AContext->GetFrustumBoundary();
  FShaderData.SceneMin = Corner(scene.Left, scene.Top, scene.Near);
  FShaderData.SceneMax = Corner(scene.Right, scene.Bottom, scene.Far);
  FShaderData.FrustumMin = Corner(frustum.Left, frustum.Top, frustum.Near);
  FShaderData.FrustumMax = Corner(frustum.Right, frustum.Bottom, frustum.Far);
  // The boundary is the overlap of the scene and frustum boxes: the larger minimum and the smaller
  // maximum on each axis. Example: scene x from -10 to 10 and frustum x from -4 to 20 give -4 to
  // 10.
  FShaderData.BoundaryMin = Corner(std::max(frustum.Left, scene.Left), std::max(frustum.Top, scene.Top),
                                   std::max(frustum.Near, scene.Near));
  FShaderData.BoundaryMax = Corner(std::min(frustum.Right, scene.Right), std::min(frustum.Bottom, scene.Bottom),
                                   std::min(frustum.Far, scene.Far));

  FShaderData.ViewSize = TVector3D::Create(static_cast<Single>(AContext->Width()),
                                           static_cast<Single>(AContext->Height()), AContext->NearPlane(),
                                           AContext->FarPlane());
  // Options are rebuilt from zero at each apply, so a clip plane or translucency from an earlier
  // draw does not linger.
  FShaderData.Options = 0;
  const PClipPlaneF clip = AContext->GetClippingPlane(0);
  if (clip && clip->Enabled) {
    FShaderData.ClippingPlane = TVector3D::Create(clip->Plane.NX, clip->Plane.NY, clip->Plane.NZ, clip->Plane.D);
    FShaderData.Options |= ShaderOptionClipPlane;
  } else {
    FShaderData.ClippingPlane = TVector3D::Create(0, 0, 0, 0);
  }
  if (AContext->IsTranslucentRendering()) FShaderData.Options |= ShaderOptionTranslucent;

  FShaderData.ModelViewProjectionMatrix = AContext->CurrentModelViewProjectionMatrix();
  FShaderData.ViewMatrix = camera;
  FShaderData.ProjectionMatrix = projection;
  // The eye: minus the rotation rows (first three columns) dotted with the translation row.
  const Single tx = camera.m41, ty = camera.m42, tz = camera.m43;
  FShaderData.EyePos = TVector3D::Create(-(camera.m11 * tx + camera.m12 * ty + camera.m13 * tz),
                                         -(camera.m21 * tx + camera.m22 * ty + camera.m23 * tz),
                                         -(camera.m31 * tx + camera.m32 * ty + camera.m33 * tz), 1);
  // The view direction is the negated third column of the camera matrix.
  FShaderData.ViewDir = fmx::TPoint3D{-camera.m13, -camera.m23, -camera.m33};
  // The sign carries the inverse flag: intensity 2 with inverse mapping on goes to the block as
  // -2.
  FShaderData.PassData.NormalIntensity = FInverseNormalMapping ? -FNormalIntensity : FNormalIntensity;
}

void TNorvaleDefaultMaterial::ApplyTexturePool(TNorvaleContext* AContext) {
  if (!AContext) return;
  // Opacity and translucent distance are written even without a pool.
  FShaderData.Material.Features.X = AContext->CurrentOpacity();
  FShaderData.PassData.TranslucentDistance = AContext->TranslucentDistance();
  if (!FTextures) return;
  // The count covers every entry, including those past the tiling slots.
  FShaderData.Material.Textures = FTextures->Count();
  const bool asArray = FTextures->DeclareAsArray();
  // Array elements are numbered in pool order over both stages, as the shaders declare them.
  Integer element = 0;
  constexpr int TilingSlots = static_cast<int>(std::size(TNorvaleShaderMaterial{}.Texture));
  for (int i = 0; i < FTextures->Count(); ++i) {
    TNorvaleTexturePoolEntry* entry = FTextures->Items(i);
    // An entry past the block's tilings is still bound; only its tiling has no place.
    if (i < TilingSlots) FShaderData.Material.Texture[i].Tiling = entry->Tiling();
    // Dynamic entries get their pass's output from the steps after this one; binding them
    // here first gives each sampler a unit of its own even without a pass (samplers of two
    // types left on one unit make the draw an error, and crash some drivers).
    std::string name;
    // The names follow the declarations: an entry's own name where the array is off or where the
    // entry keeps its own sampler, and PoolTexture[n] for array elements, numbered as in
    // DoGetTextureShaderVariables.
    if (!asArray || entry->IgnoreInArray() || entry->IsDynamic()) {
      name = entry->DisplayName();
    } else if (IsPoolArrayElement(FTextures.get(), entry)) {
      name = rtl::Format("PoolTexture[%d]", {element++});
    } else {
      continue;  // a stage the material builds no shader for declares no element
    }
    AContext->SetShaderVariable(name, TextureToBind(*entry));
  }
}

// Every input except the shadow maps binds its pass's output under the input's name, and null
// passes are skipped. Shadow maps wait for ApplyShadowMaps, which also needs FShadows and sets
// their matrices.
void TNorvaleDefaultMaterial::ApplyRenderPassInputs(TNorvaleContext* AContext) {
  if (!AContext || !FSource) return;
  for (const auto& [name, pass] : FSource->Inputs())
    if (pass && !StartsWith(name, "ShadowMapTexture")) AContext->SetShaderVariable(name, pass->GetOutputTexture());
}

// Only "ShadowMapTexture0" to "ShadowMapTexture7" count. The suffix is parsed as an integer, so
// "ShadowMapTexture12" or "ShadowMapTextureX" is skipped.
void TNorvaleDefaultMaterial::ApplyShadowMaps(TNorvaleContext* AContext) {
  if (!AContext || !FSource || !FShadows) return;
  for (const auto& [name, pass] : FSource->Inputs()) {
    if (!StartsWith(name, "ShadowMapTexture") || !pass) continue;
    Integer n = -1;
    const std::string rest = name.substr(std::string("ShadowMapTexture").size());
    if (!rtl::TryStrToInt(rest, n)) n = -1;
    if (n < 0 || n > 7) continue;
    TNorvaleRenderPassController* shadow = nullptr;
    // The matrix comes from the input itself when it is a shadow-map pass, otherwise from its
    // input pass. Either way the sampler binds the input's own output.
    if (MaterialPassKind(pass) == TNorvaleMaterialPassKind::ShadowMap)
      shadow = pass;
    else if (MaterialPassKind(pass->GetInputPass()) == TNorvaleMaterialPassKind::ShadowMap)
      shadow = pass->GetInputPass();
    // An input with a shadow-map pass in neither place binds nothing and sets no matrix.
    if (!shadow) continue;
    FShaderData.PassData.ShadowMapMatrix[n] = shadow->GetTextureMatrix(AContext, true);
    AContext->SetShaderVariable(name, pass->GetOutputTexture());
  }
}

// Needs the fragment define, the switch, an enabled reflection pass and a positive power. The
// matrix comes from the pass or from its input pass, whichever is a reflection pass. The sampler
// itself is bound by ApplyRenderPassInputs under "ReflectionTexture".
void TNorvaleDefaultMaterial::ApplyReflection(TNorvaleContext* AContext) {
  if (!AContext || !FragmentDefines("REFLECTION") || !FSource || !FReflections) return;
  TNorvaleRenderPassController* pass = FSource->GetReflectionPass();
  if (!pass || !pass->GetEnabled() || FShaderData.PassData.ReflectionPower <= 0) return;
  TNorvaleRenderPassController* reflection = nullptr;
  if (MaterialPassKind(pass) == TNorvaleMaterialPassKind::Reflection)
    reflection = pass;
  else if (MaterialPassKind(pass->GetInputPass()) == TNorvaleMaterialPassKind::Reflection)
    reflection = pass->GetInputPass();
  if (!reflection) return;
  FShaderData.PassData.ReflectTextureMatrix = reflection->GetTextureMatrix(AContext, true);
}

// Unlike reflection, only the pass itself may be the refraction pass, and its matrix is taken with
// false as the second argument.
void TNorvaleDefaultMaterial::ApplyRefraction(TNorvaleContext* AContext) {
  if (!AContext || !FragmentDefines("REFRACTION") || !FSource || !FRefractions) return;
  TNorvaleRenderPassController* pass = FSource->GetRefractionPass();
  if (!pass || !pass->GetEnabled() || FShaderData.PassData.RefractionPower <= 0 ||
      MaterialPassKind(pass) != TNorvaleMaterialPassKind::Refraction)
    return;
  FShaderData.PassData.RefractTextureMatrix = pass->GetTextureMatrix(AContext, false);
  // With refraction depth on, the refraction pass's depth texture, from its registered query, is
  // bound as DepthTexture when it exists.
  if (FUseRefractionDepth)
    if (fmx::TTexture* depth = MaterialPassDepthTexture(pass)) AContext->SetShaderVariable("DepthTexture", depth);
}

void TNorvaleDefaultMaterial::ApplyDepth(TNorvaleContext* AContext) {
  if (!AContext || !FragmentDefines("DEPTH") || !FSource) return;
  // Stands aside whenever refraction is defined, refraction depth is on and a refraction pass is
  // set, even if that pass bound no depth texture above.
  if (FragmentDefines("REFRACTION") && FUseRefractionDepth && FSource->GetRefractionPass()) return;
  TNorvaleRenderPassController* pass = FSource->GetDepthPass();
  if (!pass || !pass->GetEnabled() || MaterialPassKind(pass) != TNorvaleMaterialPassKind::CustomDepth) return;
  if (fmx::TTexture* texture = pass->GetOutputTexture()) AContext->SetShaderVariable("DepthTexture", texture);
}

// Environment and reflections exclude each other, so the environment uses the block's reflection
// matrix slot and fills it with the fixed bias matrix, transposed.
void TNorvaleDefaultMaterial::ApplyEnvironment(TNorvaleContext* AContext) {
  if (!AContext || !FragmentDefines("ENVIRONMENT") || !FSource || !FEnvironment) return;
  TNorvaleRenderPassController* pass = FSource->GetEnvironmentPass();
  if (!pass || !pass->GetEnabled() || MaterialPassKind(pass) != TNorvaleMaterialPassKind::Environment) return;
  FShaderData.PassData.ReflectTextureMatrix = TextureBiasMatrix().Transpose();
}

// Only enabled lights are packed, in context order, up to the block's capacity; disabled ones
// leave no gap. Example: lights on, off, on fill slots 0 and 1 and give LightsCount 2. Slots past
// the count keep their older data.
void TNorvaleDefaultMaterial::ApplyLights(TNorvaleContext* AContext) {
  if (!AContext) return;
  constexpr int MaxLights = static_cast<int>(std::size(TNorvaleShaderData{}.Lights));
  int k = 0;
  for (const TNorvaleShaderLight& light : AContext->ShaderLights()) {
    if (k >= MaxLights) break;
    if (light.Enabled > 0) FShaderData.Lights[k++] = light;
  }
  FShaderData.LightsCount = k;
}

void TNorvaleDefaultMaterial::ApplyFog(TNorvaleContext* AContext) {
  if (!AContext) return;
  const TNorvaleFogSettings& fog = AContext->Fog();
  // Enabled sets bit 0, and the mode's numeric value is ORed into the same word.
  FShaderData.FogMode = (fog.Enabled ? 1 : 0) | static_cast<std::int32_t>(fog.Mode);
  FShaderData.FogDensity = fog.Density;
  // Start and end are each clamped to 0.1..1000; their order is not enforced here.
  FShaderData.FogStart = Clamp(fog.FogStart, 0.1f, 1000.0f);
  FShaderData.FogEnd = Clamp(fog.FogEnd, 0.1f, 1000.0f);
  FShaderData.FogColor = fog.Color;
}

// --- Pass kinds ------------------------------------------------------------------------------

namespace {

// What a pass class is to the material, and how to get its depth texture.
struct TPassKindEntry {
  TNorvaleMaterialPassKind Kind;
  TNorvalePassTextureQuery DepthTexture;
};

// A function-local static, made on first use, that maps pass classes to their entries.
std::map<rtl::TClass, TPassKindEntry>& PassKinds() {
  static std::map<rtl::TClass, TPassKindEntry> kinds;
  return kinds;
}

// Walks from the pass's class up through its parents, so a registration also covers every
// descendant, and the nearest registered class wins. RegisterEnginePassKinds is called before
// every lookup.
const TPassKindEntry* FindPassKind(const TNorvaleRenderPassController* APass) {
  if (!APass) return nullptr;
  RegisterEnginePassKinds();
  const auto& kinds = PassKinds();
  for (rtl::TClass c = APass->ClassType(); c; c = c->Parent) {
    auto it = kinds.find(c);
    if (it != kinds.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

// Registering a class again replaces its entry; a nil class is ignored.
void RegisterMaterialPassKind(rtl::TClass AClass, TNorvaleMaterialPassKind AKind, TNorvalePassTextureQuery ADepthTexture) {
  if (AClass) PassKinds()[AClass] = TPassKindEntry{AKind, std::move(ADepthTexture)};
}

void UnregisterMaterialPassKind(rtl::TClass AClass) { PassKinds().erase(AClass); }

TNorvaleMaterialPassKind MaterialPassKind(const TNorvaleRenderPassController* APass) {
  const TPassKindEntry* entry = FindPassKind(APass);
  return entry ? entry->Kind : TNorvaleMaterialPassKind::None;
}

// Nil when the class has no registration, or its registration has no depth query.
fmx::TTexture* MaterialPassDepthTexture(TNorvaleRenderPassController* APass) {
  const TPassKindEntry* entry = FindPassKind(APass);
  return entry && entry->DepthTexture ? entry->DepthTexture(APass) : nullptr;
}

// --- TNorvaleDefaultMaterialSource ----------------------------------------------------------

namespace {

// A pool slot and the material flag that keeps it. Vertex picks the vertex stage; Dynamic,
// IgnoreInArray and Protect are passed to AddBitmap unchanged.
struct TDefaultSlot {
  const char* Name;
  bool (TNorvaleDefaultMaterial::*Allowed)() const;
  TPixelFormatEx Format;
  bool Vertex;
  bool Dynamic;
  bool IgnoreInArray;
  bool Protect;
  TNorvaleTextureKind Kind;
};

// The slots the source keeps in step with the material's defines, in slot order.
const TDefaultSlot DefaultSlots[] = {
    {"Texture0", &TNorvaleDefaultMaterial::AllowTexture0, TPixelFormatEx::BGRA, false, false, true, false,
     TNorvaleTextureKind::Texture2D},
    {"NormalMapTexture", &TNorvaleDefaultMaterial::AllowNormalMapTexture, TPixelFormatEx::RGBA, false, false, true,
     true, TNorvaleTextureKind::Texture2D},
    {"DisplacementMapTexture", &TNorvaleDefaultMaterial::AllowDisplacementMapTexture, TPixelFormatEx::RGBA, true,
     false, true, true, TNorvaleTextureKind::Texture2D},
    {"DepthTexture", &TNorvaleDefaultMaterial::AllowDepthTexture, TPixelFormatEx::BGRA, false, true, false, true,
     TNorvaleTextureKind::Texture2D},
    {"ReflectionTexture", &TNorvaleDefaultMaterial::AllowReflectionTexture, TPixelFormatEx::RGBA, false, true, false,
     true, TNorvaleTextureKind::Texture2D},
    {"RefractionTexture", &TNorvaleDefaultMaterial::AllowRefractionTexture, TPixelFormatEx::RGBA, false, true, false,
     true, TNorvaleTextureKind::Texture2D},
    {"EnvironmentTexture", &TNorvaleDefaultMaterial::AllowEnvironmentTexture, TPixelFormatEx::RGBA, false, true,
     false, true, TNorvaleTextureKind::CubeMap},
};

// A free function over the material's public fragment builder, used by the switch-slot predicates.
bool FragmentDefines(const TNorvaleDefaultMaterial& AMaterial, const char* ADefine) {
  return AMaterial.FragmentShaderNode() && AMaterial.FragmentShaderNode()->Defined(ADefine);
}

// Slots kept while the fragment shader samples them, after the default slots; formats as
// the variants that keep them always.
struct TSwitchSlot {
  const char* Name;
  TPixelFormatEx Format;
  bool (*Allowed)(const TNorvaleDefaultMaterial&);
};

const TSwitchSlot SwitchSlots[] = {
    // The lit specular map, and the specular-glossiness texture of the lit PBR model.
    {"SpecularMapTexture", TPixelFormatEx::BGRA,
     [](const TNorvaleDefaultMaterial& M) {
       // Lighting is needed in both branches. The ordinary map needs SPECULARMAP; the PBR map
       // needs the PBR model and the define named after the slot.
       return FragmentDefines(M, "LIGHTING") &&
              (FragmentDefines(M, "SPECULARMAP") ||
               (FragmentDefines(M, "PBR") && FragmentDefines(M, "SpecularMapTexture")));
     }},
    // The parallax step moves the texture coordinates, which only texturing has.
    {"POMTexture", TPixelFormatEx::RGBA,
     [](const TNorvaleDefaultMaterial& M) { return FragmentDefines(M, "POM") && FragmentDefines(M, "USE_TEXTURE"); }},
};

// Indexed by TColorChannelDef up to UserSpecific. Loading turns a channel into its slot name, and
// storing turns a slot name back into its channel.
const char* const ChannelNames[] = {"Texture0",          "AmbientTexture",          "EmissiveTexture",
                                    "SpecularMapTexture", "NormalMapTexture",        "OpacityTexture",
                                    "ReflectionTexture",  "RefractionTexture",       "EnvironmentTexture",
                                    "LightMap",           "DisplacementMapTexture",  "MetalnessTexture",
                                    "RoughnessTexture",   "AmbientOcclusionTexture", "HeightMap",
                                    "POMTexture",         "DepthTexture",            "UserTexture"};

// The shadow maps the generated code samples: every light reads the first.
constexpr Integer SampledShadowMaps = 1;

// Example: 2 gives "ShadowMapTexture2".
std::string ShadowMapName(Integer AIndex) { return rtl::Format("%s%d", {std::string("ShadowMapTexture"), AIndex}); }

// The object itself is never a candidate: the search starts at its parent, or at its owner when it
// has none.
fmx::TFmxObject* StartOfSearch(const fmx::TFmxObject* AObject) {
  if (!AObject) return nullptr;
  if (AObject->Parent()) return AObject->Parent();
  return dynamic_cast<fmx::TFmxObject*>(AObject->Owner());
}

// The nearest ancestor (parent chain; an object without a parent starts from its owner)
// of the class named by AQualifiedClassName or a descendant of it; nil when the name names
// no class.
fmx::TFmxObject* FindComponentUpwards(const fmx::TFmxObject* AObject, const std::string& AQualifiedClassName) {
  const rtl::TClass cls = rtl::FindClassByQualifiedName(AQualifiedClassName);
  if (!cls) return nullptr;
  // After the start the walk follows parents only, never owners.
  for (fmx::TFmxObject* o = StartOfSearch(AObject); o; o = o->Parent())
    if (o->InheritsFrom(cls)) return o;
  return nullptr;
}

// Depth first: AComponent when AFilter accepts it, else each owned component in order.
rtl::TComponent* FindComponentDeepSearchByFilter(rtl::TComponent* AComponent,
                                                 const std::function<bool(rtl::TComponent*)>& AFilter) {
  if (!AComponent) return nullptr;
  if (AFilter(AComponent)) return AComponent;
  for (int i = 0; i < AComponent->ComponentCount(); ++i)
    if (rtl::TComponent* found = FindComponentDeepSearchByFilter(AComponent->Components(i), AFilter)) return found;
  return nullptr;
}

// Returns a pointer to AValue when the key exists. Otherwise it returns nil and leaves AValue
// unchanged, so callers keep their defaults.
template <class T>
T* ExtensionValue(TExtensionDef* AExtension, const std::string& AKey, T& AValue) {
  rtl::TValue value;
  if (!AExtension || !AExtension->Properties().TryGetValue(AKey, value)) return nullptr;
  AValue = value.AsType<T>();
  return &AValue;
}

// An existing extension is reused, so storing twice does not add a second one.
TExtensionDef* EnsureExtension(TMaterialDef* ADef, const std::string& AId) {
  TExtensionDef* extension = ADef->GetExtension(AId);
  return extension ? extension : ADef->AddExtension(AId);
}

struct TSourceRegistration {
  // Registers the class during static initialisation and unregisters it during static destruction.
  TSourceRegistration() { rtl::RegisterClass(TNorvaleDefaultMaterialSource::StaticClass()); }
  ~TSourceRegistration() { rtl::UnRegisterClass(TNorvaleDefaultMaterialSource::StaticClass()); }
};
const TSourceRegistration GSourceRegistration;

}  // namespace

// Color and Diffuse are two published names for the same accessors.
NV_PUBLISHED(TNorvaleDefaultMaterialSource) {
  using S = TNorvaleDefaultMaterialSource;
  return {
      Prop("ShadingModel", &S::GetShadingModel, &S::SetShadingModel).Default(TNorvaleShadingModel::smBlinnPhong),
      Prop("ShadingIntensity", &S::GetShadingIntensity, &S::SetShadingIntensity),
      Prop("Brightness", &S::GetBrightness, &S::SetBrightness),
      Prop("MeasureTime", &S::GetMeasureTime, &S::SetMeasureTime).Default(false),
      Prop("Color", &S::GetColor, &S::SetColor).Default(fmx::TAlphaColor(0xFFFFFFFF)),
      Prop("Diffuse", &S::GetColor, &S::SetColor).Default(fmx::TAlphaColor(0xFFFFFFFF)),
      Prop("Emissive", &S::GetEmissive, &S::SetEmissive).Default(fmx::TAlphaColor(0xFF000000)),
      Prop("Ambient", &S::GetAmbient, &S::SetAmbient).Default(fmx::TAlphaColor(0xFF808080)),
      Prop("Specular", &S::GetSpecular, &S::SetSpecular).Default(fmx::TAlphaColor(0xFFBFBFBF)),
      Prop("Shininess", &S::GetShininess, &S::SetShininess),
      Prop("ClippingColor", &S::GetClippingColor, &S::SetClippingColor).Default(fmx::TAlphaColor(0)),
      Prop("NormalIntensity", &S::GetNormalIntensity, &S::SetNormalIntensity),
      Prop("InverseNormalMapping", &S::GetInverseNormalMapping, &S::SetInverseNormalMapping).Default(false),
      Prop("ParallaxLevels", &S::GetParallaxLevels, &S::SetParallaxLevels).Default(Integer(16)),
      Prop("MetallicBias", &S::GetMetallicBias, &S::SetMetallicBias),
      Prop("RoughnessBias", &S::GetRoughnessBias, &S::SetRoughnessBias),
      Prop("AOBias", &S::GetAOBias, &S::SetAOBias),
      Prop("NearLimit", &S::GetNearLimit, &S::SetNearLimit),
      Prop("FarLimit", &S::GetFarLimit, &S::SetFarLimit),
      Prop("Shadows", &S::GetShadows, &S::SetShadows).Default(false),
      Prop("ShadowMethod", &S::GetShadowMethod, &S::SetShadowMethod).Default(TNorvaleShadowMethod::ShadowMapping),
      Prop("MainShadowMapPass", &S::GetMainShadowMapPass, &S::SetMainShadowMapPass),
      Prop("DepthPass", &S::GetDepthPass, &S::SetDepthPass),
      Prop("Reflections", &S::GetReflections, &S::SetReflections).Default(false),
      Prop("ReflectionPass", &S::GetReflectionPass, &S::SetReflectionPass),
      Prop("ReflectionPower", &S::GetReflectionPower, &S::SetReflectionPower),
      Prop("Refractions", &S::GetRefractions, &S::SetRefractions).Default(false),
      Prop("RefractionPass", &S::GetRefractionPass, &S::SetRefractionPass),
      Prop("RefractionPower", &S::GetRefractionPower, &S::SetRefractionPower),
      Prop("Environment", &S::GetEnvironment, &S::SetEnvironment).Default(false),
      Prop("EnvironmentPass", &S::GetEnvironmentPass, &S::SetEnvironmentPass),
      Prop("VertexShader", &S::GetVertexShader, &S::SetVertexShader),
      Prop("SurfaceShader", &S::GetSurfaceShader, &S::SetSurfaceShader),
      Prop("Behaviours", &S::GetBehaviours, &S::SetBehaviours),
      Prop("Bitmaps", &S::Bitmaps, &S::SetBitmaps),
  };
}

TNorvaleDefaultMaterialSource::TNorvaleDefaultMaterialSource(rtl::TComponent* AOwner) : TMaterialSource(AOwner) {}

void TNorvaleDefaultMaterialSource::AfterConstruction() {
  // The framework part makes the material here.
  inherited::AfterConstruction();
  CreateBitmapPool();
  // While loading, the default slots are made in Loaded instead.
  if (!ComponentState().Contains(rtl::csLoading)) DoUpdateDefaultBitmaps();
  // A context reset rebuilds the material's texture pool from the bitmaps. The subscription id is
  // kept so the destructor can unsubscribe.
  FContextResetOvrId = fmx::TMessageManager::DefaultManager().SubscribeToMessage<fmx::TContextResetMessage>(
      [this](rtl::TObject*, fmx::TMessageBase*) { HandleContextReset(); });
  FSubscribed = true;
}

TNorvaleDefaultMaterialSource::~TNorvaleDefaultMaterialSource() {
  // Only a subscription that was made is undone.
  if (FSubscribed)
    fmx::TMessageManager::DefaultManager().Unsubscribe(fmx::TContextResetMessage::StaticClass(), FContextResetOvrId);
  // The material's texture pool refers to the bitmaps' textures: it goes first.
  if (TNorvaleDefaultMaterial* material = DefaultMaterial())
    if (material->Textures()) material->Textures()->Clear();
  FBitmaps.reset();
  FInputs.clear();
}

fmx::TMaterial* TNorvaleDefaultMaterialSource::CreateMaterial() { return rtl::Create<TNorvaleDefaultMaterial>(this); }

// The default slots are brought in line once the streamed properties are in.
void TNorvaleDefaultMaterialSource::Loaded() {
  inherited::Loaded();
  DoUpdateDefaultBitmaps();
}

void TNorvaleDefaultMaterialSource::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  inherited::Notification(AComponent, AOperation);
  if (AOperation != rtl::opRemove) return;
  // A removed behaviour is cleared from the items of this source's own material.
  if (TNorvaleDefaultMaterial* material = DefaultMaterial())
    if (material->Behaviours()) material->Behaviours()->Notification(AComponent, AOperation);
  // Every input that held the pass (not only the five published ones) lets it go: a
  // shadow-map input past the first would otherwise keep a freed pass.
  for (auto& [name, pass] : FInputs)
    if (pass && static_cast<rtl::TComponent*>(pass) == AComponent) pass = nullptr;
}

// Nil when no ancestor is a TNorvaleModel, or when that class is not registered.
fmx::TFmxObject* TNorvaleDefaultMaterialSource::FindModel() const {
  return FindComponentUpwards(this, "Norvale.Model.TNorvaleModel");
}

// --- Forwarding properties ---

namespace {
// Changes the material, then its default entries; when those do not fit the pool the
// material gets its settings back and the error goes on.
template <class TChange>
void UpdateMaterialAndDefaultBitmaps(TNorvaleDefaultMaterialSource& ASource, const TChange& AChange) {
  TNorvaleDefaultMaterial* material = ASource.DefaultMaterial();
  // Without a material there is nothing to restore, so the slots are updated alone.
  if (!material) {
    ASource.UpdateDefaultBitmaps();
    return;
  }
  const TNorvaleDefaultMaterial::TSettings before = material->SaveSettings();
  AChange(*material);
  try {
    ASource.UpdateDefaultBitmaps();
  } catch (...) {
    material->RestoreSettings(before);
    throw;
  }
}
}  // namespace

// Without a material, getters return the type's value-initialised default and setters do nothing.
#define NV_FORWARD(Type, Name, Call)                                                      \
  Type TNorvaleDefaultMaterialSource::Get##Name() const {                                 \
    TNorvaleDefaultMaterial* m = DefaultMaterial();                                       \
    return m ? m->Call() : Type{};                                                        \
  }                                                                                       \
  void TNorvaleDefaultMaterialSource::Set##Name(Type AValue) {                            \
    if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->Set##Call(AValue);             \
  }

NV_FORWARD(bool, MeasureTime, MeasureTime)
NV_FORWARD(TAlphaColorF, EmissiveF, Emissive)
NV_FORWARD(TAlphaColorF, AmbientF, Ambient)
NV_FORWARD(TAlphaColorF, DiffuseF, Diffuse)
NV_FORWARD(TAlphaColorF, SpecularF, Specular)
NV_FORWARD(TAlphaColorF, ClippingColorF, ClippingColor)
NV_FORWARD(Single, Shininess, Shininess)
NV_FORWARD(Single, NormalIntensity, NormalIntensity)
NV_FORWARD(bool, InverseNormalMapping, InverseNormalMapping)
NV_FORWARD(Integer, ParallaxLevels, ParallaxLevels)
NV_FORWARD(Single, MetallicBias, MetallicBias)
NV_FORWARD(Single, RoughnessBias, RoughnessBias)
NV_FORWARD(Single, AOBias, AOBias)
NV_FORWARD(bool, UseSpecular, UseSpecular)
NV_FORWARD(bool, UseEmissiveTexture, UseEmissiveTexture)
NV_FORWARD(bool, UsePBRAlbedoTexture, UsePBRAlbedoTexture)
NV_FORWARD(bool, UsePBRMetallicTexture, UsePBRMetallicTexture)
NV_FORWARD(bool, UsePBRRoughnessTexture, UsePBRRoughnessTexture)
NV_FORWARD(bool, UsePBRAOTexture, UsePBRAOTexture)
NV_FORWARD(bool, UsePBREmissiveTexture, UsePBREmissiveTexture)
NV_FORWARD(bool, UseVertexColor, UseVertexColor)
NV_FORWARD(bool, UseColorClipping, UseColorClipping)
NV_FORWARD(Single, AlphaCutoff, AlphaCutoff)
NV_FORWARD(bool, UseAlphaCutoff, UseAlphaCutoff)
NV_FORWARD(TNorvaleTonemapping, Tonemapping, Tonemapping)
NV_FORWARD(Single, TonemappingExposure, TonemappingExposure)
NV_FORWARD(Single, NearLimit, NearLimit)
NV_FORWARD(Single, FarLimit, FarLimit)
NV_FORWARD(Single, ShadingIntensity, ShadingIntensity)
NV_FORWARD(Single, Brightness, Brightness)
NV_FORWARD(Single, ReflectionPower, ReflectionPower)
NV_FORWARD(Single, RefractionPower, RefractionPower)
NV_FORWARD(bool, Reflections, Reflections)
NV_FORWARD(bool, Refractions, Refractions)
NV_FORWARD(bool, Environment, Environment)
#undef NV_FORWARD

// Switching on a feature whose shaders sample a slot (or that makes them sample one, as
// lighting and texturing do) brings the slot with it, so that the shaders never name a
// sampler the pool lacks; switching off leaves the entry and its bitmap until the slots are
// next brought in line.
#define NV_FORWARD_SLOT(Name)                                                                      \
  bool TNorvaleDefaultMaterialSource::Get##Name() const {                                          \
    TNorvaleDefaultMaterial* m = DefaultMaterial();                                                \
    return m && m->Name();                                                                         \
  }                                                                                                \
  void TNorvaleDefaultMaterialSource::Set##Name(bool AValue) {                                     \
    if (!AValue) {                                                                                 \
      if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->Set##Name(false);                     \
      return;                                                                                      \
    }                                                                                              \
    UpdateMaterialAndDefaultBitmaps(*this, [](TNorvaleDefaultMaterial& AMaterial) { AMaterial.Set##Name(true); }); \
  }

NV_FORWARD_SLOT(UseLighting)
NV_FORWARD_SLOT(UseTexturing)
NV_FORWARD_SLOT(UseDisplacementMapping)
NV_FORWARD_SLOT(UseNormalMapping)
NV_FORWARD_SLOT(UseSpecularMapping)
NV_FORWARD_SLOT(UseDepthMap)
NV_FORWARD_SLOT(UseParallaxOcclusion)
NV_FORWARD_SLOT(UsePBRSpecularTexture)
#undef NV_FORWARD_SLOT

TNorvaleShadingModel TNorvaleDefaultMaterialSource::GetShadingModel() const {
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  return m ? m->ShadingModel() : TNorvaleShadingModel{};
}

// The PBR model samples the specular-glossiness texture where the others do not.
void TNorvaleDefaultMaterialSource::SetShadingModel(TNorvaleShadingModel AValue) {
  UpdateMaterialAndDefaultBitmaps(*this,
                                  [AValue](TNorvaleDefaultMaterial& AMaterial) { AMaterial.SetShadingModel(AValue); });
}

bool TNorvaleDefaultMaterialSource::GetUseTexture0() const {
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  return m && m->UseTexture0();
}

// Unlike the slot switches, both directions go through the slot update.
void TNorvaleDefaultMaterialSource::SetUseTexture0(bool AValue) {
  UpdateMaterialAndDefaultBitmaps(*this,
                                  [AValue](TNorvaleDefaultMaterial& AMaterial) { AMaterial.SetUseTexture0(AValue); });
}

// Colours cross as TAlphaColor and are converted to and from the block's float colours. Without a
// material the getter returns 0.
#define NV_FORWARD_COLOR(Name, Call)                                                             \
  fmx::TAlphaColor TNorvaleDefaultMaterialSource::Get##Name() const {                            \
    TNorvaleDefaultMaterial* m = DefaultMaterial();                                              \
    return m ? m->Call().ToAlphaColor() : fmx::TAlphaColor(0);                                   \
  }                                                                                              \
  void TNorvaleDefaultMaterialSource::Set##Name(fmx::TAlphaColor AValue) {                       \
    if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->Set##Call(TAlphaColorF::Create(AValue)); \
  }

NV_FORWARD_COLOR(Emissive, Emissive)
NV_FORWARD_COLOR(Ambient, Ambient)
NV_FORWARD_COLOR(Color, Diffuse)
NV_FORWARD_COLOR(Specular, Specular)
NV_FORWARD_COLOR(ClippingColor, ClippingColor)
#undef NV_FORWARD_COLOR

bool TNorvaleDefaultMaterialSource::GetShadows() const {
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  return m && m->Shadows();
}

// Shadows bring the shadow-map slot with them, so both directions go through the slot update, with
// a rollback on failure.
void TNorvaleDefaultMaterialSource::SetShadows(bool AValue) {
  UpdateMaterialAndDefaultBitmaps(*this,
                                  [AValue](TNorvaleDefaultMaterial& AMaterial) { AMaterial.SetShadows(AValue); });
}

TNorvaleShadowMethod TNorvaleDefaultMaterialSource::GetShadowMethod() const {
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  return m ? m->ShadowMethod() : TNorvaleShadowMethod::ShadowMapping;
}

void TNorvaleDefaultMaterialSource::SetShadowMethod(TNorvaleShadowMethod AValue) {
  UpdateMaterialAndDefaultBitmaps(*this,
                                  [AValue](TNorvaleDefaultMaterial& AMaterial) { AMaterial.SetShadowMethod(AValue); });
}

TVector3D TNorvaleDefaultMaterialSource::GetDisplacement() const {
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  return m ? m->ShaderData().Material.Displacement : TVector3D{};
}

// Written into the block directly; nothing is rebuilt.
void TNorvaleDefaultMaterialSource::SetDisplacement(TVector3D AValue) {
  if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->ShaderData().Material.Displacement = AValue;
}

// --- Inputs ---

TNorvaleRenderPassController* TNorvaleDefaultMaterialSource::GetInput(const std::string& AName) const {
  auto it = FInputs.find(AName);
  return it == FInputs.end() ? nullptr : it->second;
}

void TNorvaleDefaultMaterialSource::SetInput(const std::string& AName, TNorvaleRenderPassController* AValue) {
  // Setting nil keeps the name in the map with a nil pass, which the apply steps skip.
  FInputs[AName] = AValue;
  // The pass's removal must reach the source, whoever owns the pass.
  if (AValue) AValue->FreeNotification(this);
}

TNorvaleRenderPassController* TNorvaleDefaultMaterialSource::GetDepthPass() const { return GetInput("DepthTexture"); }

// A depth pass also switches the material's depth mapping: a pass switches it on and nil switches
// it off.
void TNorvaleDefaultMaterialSource::SetDepthPass(TNorvaleRenderPassController* AValue) {
  SetInput("DepthTexture", AValue);
  if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->SetDepthMapping(AValue != nullptr);
}

TNorvaleRenderPassController* TNorvaleDefaultMaterialSource::GetReflectionPass() const {
  return GetInput("ReflectionTexture");
}
// Unlike the depth pass, these setters leave the material's switches alone.
void TNorvaleDefaultMaterialSource::SetReflectionPass(TNorvaleRenderPassController* AValue) {
  SetInput("ReflectionTexture", AValue);
}
TNorvaleRenderPassController* TNorvaleDefaultMaterialSource::GetRefractionPass() const {
  return GetInput("RefractionTexture");
}
void TNorvaleDefaultMaterialSource::SetRefractionPass(TNorvaleRenderPassController* AValue) {
  SetInput("RefractionTexture", AValue);
}
TNorvaleRenderPassController* TNorvaleDefaultMaterialSource::GetEnvironmentPass() const {
  return GetInput("EnvironmentTexture");
}
void TNorvaleDefaultMaterialSource::SetEnvironmentPass(TNorvaleRenderPassController* AValue) {
  SetInput("EnvironmentTexture", AValue);
}
TNorvaleRenderPassController* TNorvaleDefaultMaterialSource::GetShadowMapPass(Integer AIndex) const {
  return GetInput(ShadowMapName(AIndex));
}
// Any index makes a name, but only indices 0 to 7 are ever applied.
void TNorvaleDefaultMaterialSource::SetShadowMapPass(Integer AIndex, TNorvaleRenderPassController* AValue) {
  SetInput(ShadowMapName(AIndex), AValue);
}

// --- Shaders and behaviours ---

rtl::TStrings* TNorvaleDefaultMaterialSource::GetVertexShader() const {
  // The lines of the builder's vertex function node, edited in place. Nil when any link in the
  // chain is missing.
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  if (!m || !m->VertexShaderNode() || !m->VertexShaderNode()->Globals()) return nullptr;
  TNorvaleCompositeNode* functions = m->VertexShaderNode()->Globals()->Functions();
  auto* node = functions ? functions->FindNode<TNorvaleVertexShaderFuncNode>() : nullptr;
  return node ? &node->SourceCode() : nullptr;
}

// The new lines are assigned into the node, then UpdateShaderProgram rebuilds both stages, so the
// next apply registers them. A missing node ignores the value.
void TNorvaleDefaultMaterialSource::SetVertexShader(rtl::TStrings* AValue) {
  rtl::TStrings* lines = GetVertexShader();
  if (!lines) return;
  lines->Assign(AValue);
  if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->UpdateShaderProgram();
}

rtl::TStrings* TNorvaleDefaultMaterialSource::GetSurfaceShader() const {
  TNorvaleDefaultMaterial* m = DefaultMaterial();
  if (!m || !m->FragmentShaderNode() || !m->FragmentShaderNode()->Globals()) return nullptr;
  TNorvaleCompositeNode* functions = m->FragmentShaderNode()->Globals()->Functions();
  auto* node = functions ? functions->FindNode<TNorvaleSurfaceShaderFuncNode>() : nullptr;
  return node ? &node->SourceCode() : nullptr;
}

void TNorvaleDefaultMaterialSource::SetSurfaceShader(rtl::TStrings* AValue) {
  rtl::TStrings* lines = GetSurfaceShader();
  if (!lines) return;
  lines->Assign(AValue);
  if (TNorvaleDefaultMaterial* m = DefaultMaterial()) m->UpdateShaderProgram();
}

// Nil while the source is being destroyed, which also makes the setter, attach, detach and clear
// do nothing then.
TNorvaleMaterialBehaviourCollection* TNorvaleDefaultMaterialSource::GetBehaviours() const {
  if (ComponentState().Contains(rtl::csDestroying)) return nullptr;
  TNorvaleDefaultMaterial* material = DefaultMaterial();
  return material ? material->Behaviours() : nullptr;
}

// After the copy, each behaviour gets a free notification to this source, so its removal reaches
// the items through Notification.
void TNorvaleDefaultMaterialSource::SetBehaviours(TNorvaleMaterialBehaviourCollection* AValue) {
  if (ComponentState().Contains(rtl::csDestroying)) return;
  if (TNorvaleDefaultMaterial* material = DefaultMaterial()) material->SetBehaviours(AValue);
  if (TNorvaleMaterialBehaviourCollection* behaviours = GetBehaviours())
    for (int i = 0; i < behaviours->Count(); ++i)
      if (TNorvaleMaterialBehaviour* b = behaviours->Items(i)->Behaviour()) b->FreeNotification(this);
}

Integer TNorvaleDefaultMaterialSource::IndexOfMaterialBehaviour(const TNorvaleMaterialBehaviour* ABehaviour) const {
  TNorvaleMaterialBehaviourCollection* behaviours = GetBehaviours();
  if (!behaviours) return -1;
  for (int i = 0; i < behaviours->Count(); ++i)
    if (behaviours->Items(i)->Behaviour() == ABehaviour) return i;
  return -1;
}

// Nothing happens without a collection or when MaterialBehaviourAttached reports the behaviour
// already there. The item is named from the source and the behaviour: source "Mat1" and behaviour
// "Glow" give "Mat1_Glow".
void TNorvaleDefaultMaterialSource::AttachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour) {
  TNorvaleMaterialBehaviourCollection* behaviours = GetBehaviours();
  if (!behaviours || MaterialBehaviourAttached(ABehaviour)) return;
  TNorvaleMaterialBehaviourItem* item = behaviours->Add();
  item->SetDisplayName(rtl::Format("%s_%s", {Name(), ABehaviour ? ABehaviour->Name() : std::string()}));
  item->SetBehaviour(ABehaviour);
  // A behaviour owned elsewhere is freed without the source knowing otherwise.
  if (ABehaviour) ABehaviour->FreeNotification(this);
}

// Deleting the item goes through the collection; a behaviour that is not attached changes nothing.
void TNorvaleDefaultMaterialSource::DetachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour) {
  const Integer index = IndexOfMaterialBehaviour(ABehaviour);
  if (index >= 0) GetBehaviours()->Delete(index);
}

void TNorvaleDefaultMaterialSource::ClearMaterialsBehaviours() {
  if (TNorvaleMaterialBehaviourCollection* behaviours = GetBehaviours()) behaviours->Clear();
}

// --- Bitmap pool ---

void TNorvaleDefaultMaterialSource::SetBitmaps(TNorvaleBitmapPool* AValue) {
  // Makes the pool if needed and copies AValue's entries into it.
  CreateBitmapPool();
  FBitmaps->Assign(AValue);
}

void TNorvaleDefaultMaterialSource::HandleContextReset() { BitmapPoolChanged(nullptr); }

// The pool is made once, with this source as its persistent owner. The update handler is set again
// on every call.
void TNorvaleDefaultMaterialSource::CreateBitmapPool() {
  if (!FBitmaps) FBitmaps.reset(rtl::Create<TNorvaleBitmapPool>(static_cast<rtl::TPersistent*>(this)));
  FBitmaps->OnUpdate = [this](rtl::TObject* ASender) { BitmapPoolChanged(ASender); };
}

void TNorvaleDefaultMaterialSource::DoUpdateDefaultBitmaps() {
  if (TNorvaleDefaultMaterial* material = DefaultMaterial()) {
    // The Allow flags follow the builders first, because the slot pass reads them.
    material->UpdateAllowedTextures();
    // A dry run first: the entries must all fit before any of them changes.
    std::vector<std::string> planned;
    if (FBitmaps)
      for (int i = 0; i < FBitmaps->Count(); ++i) planned.push_back(FBitmaps->Items(i)->DisplayName());
    // While FPlannedNames is set, AddBitmap and RemoveBitmap only edit the planned list, and a
    // name past the limit raises before the pool changes. The limit is checked against the list as
    // it stands at each addition, so a removal earlier in the pass frees a place for a later
    // addition.
    FPlannedNames = &planned;
    try {
      UpdateDefaultBitmapEntries();
    } catch (...) {
      // The plan pointer is cleared on failure as well, so later calls edit the real pool.
      FPlannedNames = nullptr;
      throw;
    }
    FPlannedNames = nullptr;
    // The real pass repeats the same decisions, now on the pool.
    UpdateDefaultBitmapEntries();
  }
}

void TNorvaleDefaultMaterialSource::UpdateDefaultBitmapEntries() {
  TNorvaleDefaultMaterial* material = DefaultMaterial();
  if (!material) return;
  using fmx::TContextShaderKind;
  for (const TDefaultSlot& slot : DefaultSlots) {
    // An allowed slot is added or updated; a disallowed one is removed together with its material
    // texture.
    if ((material->*slot.Allowed)())
      AddBitmap(slot.Name, TPixelFormatEx::RGBA8, slot.Format, TNorvaleTextureDataType::dtUnsignedByte, slot.Dynamic,
                slot.IgnoreInArray, slot.Protect,
                slot.Vertex ? TContextShaderKind::VertexShader : TContextShaderKind::PixelShader, slot.Kind);
    else
      RemoveBitmap(slot.Name);
  }
  // Only the shadow maps the lights sample have an entry (a sampler): the rest would only take
  // places of the pool's sixteen.
  for (Integer i = 0; i < 8; ++i) {
    // With SampledShadowMaps at 1, only ShadowMapTexture0 is ever added, and 1 to 7 are removed.
    if (material->AllowShadowMapTexture() && i < SampledShadowMaps)
      AddBitmap(ShadowMapName(i), TPixelFormatEx::RGBA8, TPixelFormatEx::RGBA, TNorvaleTextureDataType::dtUnsignedByte,
                true, false, true, TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
    else
      RemoveBitmap(ShadowMapName(i));
  }
  // The samplers of the specular-map and parallax switches, which only some variants keep
  // of their own: every other source declares them while its shaders sample them.
  for (const TSwitchSlot& slot : SwitchSlots) {
    // A variant that keeps the slot itself is skipped here; the bump-map source keeps
    // SpecularMapTexture this way.
    if (KeepsBitmapEntry(slot.Name)) continue;
    if (slot.Allowed(*material))
      AddBitmap(slot.Name, TPixelFormatEx::RGBA8, slot.Format, TNorvaleTextureDataType::dtUnsignedByte, false, true,
                true, TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
    else
      RemoveBitmap(slot.Name);
  }
  // The material's pool is rebuilt from the source's after the pass. During the dry run
  // BitmapPoolChanged returns at once.
  BitmapPoolChanged(nullptr);
}

// The default source keeps no slot of its own.
bool TNorvaleDefaultMaterialSource::KeepsBitmapEntry(const std::string& /*AName*/) const { return false; }

TNorvaleBitmapPoolEntry* TNorvaleDefaultMaterialSource::AddBitmap(const std::string& AName,
                                                                  TPixelFormatEx AInternalFormat,
                                                                  TPixelFormatEx AFormat,
                                                                  TNorvaleTextureDataType ADataType, bool AIsDynamic,
                                                                  bool AIgnoreInArray, bool AProtectFormatSettings,
                                                                  fmx::TContextShaderKind AShaderKind,
                                                                  TNorvaleTextureKind AKind) {
  CreateBitmapPool();
  // An empty name is refused; CheckBitmapEntryName then checks the name itself.
  if (AName.empty()) throw rtl::Exception("failed to add bitmap to pool - no entry name supplied!");
  CheckBitmapEntryName(AName, "failed to add bitmap to pool - ");
  if (FPlannedNames) {
    if (std::find(FPlannedNames->begin(), FPlannedNames->end(), AName) == FPlannedNames->end()) {
      if (std::ssize(*FPlannedNames) >= MaxBitmaps)
        throw rtl::Exception(rtl::Format(
            "failed to add bitmap to pool - maximum number of textures in pool reached = %d", {Integer(MaxBitmaps)}));
      FPlannedNames->push_back(AName);
    }
    // A planned add returns nil, since no entry exists yet.
    return nullptr;
  }
  TNorvaleBitmapPoolEntry* entry = FindBitmapEntryByName(AName);
  // An entry of another texture kind is removed and made again; for example, a 2D entry asked for
  // as a cube map.
  if (entry && entry->TextureKind() != AKind) {
    RemoveBitmap(AName);
    entry = nullptr;
  }
  // Only a new entry counts against the limit: updating a slot of a full pool is fine.
  if (!entry) {
    if (FBitmaps->Count() >= MaxBitmaps)
      throw rtl::Exception(rtl::Format(
          "failed to add bitmap to pool - maximum number of textures in pool reached = %d", {Integer(MaxBitmaps)}));
    entry = FBitmaps->Add();
    entry->SetDisplayName(AName);
  }
  // An existing entry has its flags, stage and format updated in place.
  entry->SetIsDynamic(AIsDynamic);
  entry->SetIgnoreInArray(AIgnoreInArray);
  entry->SetShaderKind(AShaderKind);
  entry->SetPixelFormat(AKind, AInternalFormat, AFormat, ADataType, AProtectFormatSettings);
  return entry;
}

void TNorvaleDefaultMaterialSource::RemoveBitmap(const std::string& AName) {
  if (FPlannedNames) {
    // A planned removal drops every occurrence of the name from the list.
    std::erase(*FPlannedNames, AName);
    return;
  }
  TNorvaleBitmapPoolEntry* entry = FindBitmapEntryByName(AName);
  if (!entry) return;
  if (TNorvaleDefaultMaterial* material = DefaultMaterial())
    if (TNorvaleTexturePool* textures = material->Textures()) {
      // The material's texture is found by the bitmap's current texture and deleted with it. An
      // entry with no bitmap or no texture leaves the material's pool as it is.
      const int index = textures->IndexOfTexture(entry->Bitmap() ? entry->Bitmap()->CurrentTexture() : nullptr);
      if (index >= 0 && entry->Bitmap() && entry->Bitmap()->CurrentTexture()) textures->Delete(index);
    }
  FBitmaps->Delete(entry->Index());
}

fmx::TBitmap* TNorvaleDefaultMaterialSource::FindBitmapByName(const std::string& AName) const {
  TNorvaleBitmapPoolEntry* entry = FindBitmapEntryByName(AName);
  return entry ? entry->Bitmap() : nullptr;
}

TNorvaleBitmapPoolEntry* TNorvaleDefaultMaterialSource::FindBitmapEntryByName(const std::string& AName) const {
  if (!FBitmaps) return nullptr;
  for (int i = 0; i < FBitmaps->Count(); ++i)
    if (FBitmaps->Items(i)->DisplayName() == AName) return FBitmaps->Items(i);
  return nullptr;
}

void TNorvaleDefaultMaterialSource::BitmapPoolChanged(rtl::TObject* ASender) {
  TNorvaleDefaultMaterial* material = DefaultMaterial();
  // Nothing happens without a material pool, or during the dry run.
  if (!material || !material->Textures() || FPlannedNames) return;
  CreateBitmapPool();
  // The source's switch reaches the material's pool when it changes, and holds it on while
  // it is set; the material's own pool may be switched on besides.
  if (ASender == FBitmaps.get() || FBitmaps->DeclareAsArray())
    material->Textures()->SetDeclareAsArray(FBitmaps->DeclareAsArray());
  // The material's pool is refilled from nothing, one copy per source entry, in order.
  material->Textures()->Clear();
  for (int i = 0; i < FBitmaps->Count(); ++i) {
    TNorvaleBitmapPoolEntry* entry = FBitmaps->Items(i);
    if (entry->Bitmap()) entry->Bitmap()->UnsetTextureReference();
    material->Textures()->Add()->Assign(entry);
  }
  // The texture set changed, so the material rebuilds and registers its shaders at the next apply.
  material->UpdateShaderProgram();
}

// --- Texture slots ---

fmx::TBitmap* TNorvaleDefaultMaterialSource::SlotBitmap(const std::string& AName, const std::string& AMessage) const {
  // A missing slot reads as nil at design time and raises AMessage otherwise.
  if (TNorvaleBitmapPoolEntry* entry = FindBitmapEntryByName(AName)) return entry->Bitmap();
  if (Designing()) return nullptr;
  throw rtl::Exception(AMessage);
}

// With a missing slot or bitmap, the value is dropped without error.
void TNorvaleDefaultMaterialSource::SetSlotBitmap(const std::string& AName, fmx::TBitmap* AValue) {
  TNorvaleBitmapPoolEntry* entry = FindBitmapEntryByName(AName);
  if (!entry || !entry->Bitmap()) return;
  entry->Bitmap()->Assign(AValue);
  // The bitmap tells nobody of new pixels: the entry's change brings the material's
  // texture in line.
  entry->Changed();
}

fmx::TBitmap* TNorvaleDefaultMaterialSource::GetTexture() const {
  return SlotBitmap("Texture0", "Texture0 not activated in material");
}

// Without a Texture0 slot, a non-nil bitmap first brings the default slots in line and then tries
// again. If Texture0 is still not allowed, the bitmap is dropped.
void TNorvaleDefaultMaterialSource::SetTexture(fmx::TBitmap* AValue) {
  if (FindBitmapEntryByName("Texture0")) {
    SetSlotBitmap("Texture0", AValue);
    return;
  }
  if (!AValue) return;
  DoUpdateDefaultBitmaps();
  SetSlotBitmap("Texture0", AValue);
}

fmx::TBitmap* TNorvaleDefaultMaterialSource::GetNormalMap() const {
  return SlotBitmap("NormalMapTexture", "NormalMapTexture not activated in material");
}
void TNorvaleDefaultMaterialSource::SetNormalMap(fmx::TBitmap* AValue) { SetSlotBitmap("NormalMapTexture", AValue); }
fmx::TBitmap* TNorvaleDefaultMaterialSource::GetDisplacementMap() const {
  return SlotBitmap("DisplacementMapTexture", "DisplacementMapTexture not activated in material");
}
void TNorvaleDefaultMaterialSource::SetDisplacementMap(fmx::TBitmap* AValue) {
  SetSlotBitmap("DisplacementMapTexture", AValue);
}

// Without a pool the tiling is (0, 0). An index out of range is (0, 0) at design time and raises
// otherwise.
fmx::TPointF TNorvaleDefaultMaterialSource::GetTextureTiling(Integer AIndex) const {
  if (!FBitmaps) return fmx::TPointF{0, 0};
  if (AIndex < 0 || AIndex >= FBitmaps->Count()) {
    if (Designing()) return fmx::TPointF{0, 0};
    throw rtl::Exception("TNorvaleDefaultMaterialSource.GetTextureTiling - invalid texture index");
  }
  return FBitmaps->Items(AIndex)->Tiling();
}

// Out of range: ignored at design time, raises otherwise. A change rebuilds the material's pool,
// so the tiling reaches the block at the next apply.
void TNorvaleDefaultMaterialSource::SetTextureTiling(Integer AIndex, const fmx::TPointF& AValue) {
  if (!FBitmaps || AIndex < 0 || AIndex >= FBitmaps->Count()) {
    if (Designing()) return;
    throw rtl::Exception("TNorvaleDefaultMaterialSource.GetTextureTiling - invalid texture index");
  }
  FBitmaps->Items(AIndex)->SetTiling(AValue);
  BitmapPoolChanged(nullptr);
}

// --- Definitions ---

TNorvaleDefaultMaterialSource* TNorvaleDefaultMaterialSource::CreateFromDefinition(rtl::TComponent* AOwner,
                                                                                   TCustomDef* ADef) {
  // Returns nil for anything that is not a material definition. A failed load frees the new source
  // before the error goes on.
  if (!dynamic_cast<TMaterialDef*>(ADef)) return nullptr;
  auto* source = rtl::Create<TNorvaleDefaultMaterialSource>(AOwner);
  try {
    source->LoadFromDefinition(ADef);
  } catch (...) {
    rtl::Free(source);
    throw;
  }
  return source;
}

void TNorvaleDefaultMaterialSource::LoadFromDefinition(TCustomDef* ADef) {
  auto* def = dynamic_cast<TMaterialDef*>(ADef);
  if (!def) return;
  SetTagObject(def);
  // The shading model is set first; the PBR model changes which slots the later specular switches
  // keep.
  SetShadingModel(def->ShadingModel());
  SetUseTexturing(def->UseTexturing());
  SetUseTexture0(def->UseTexture0());
  SetUseLighting(def->UseLighting());
  SetUseVertexColor(def->UseVertexColor());
  SetUseSpecular(def->UseSpecular());
  SetUseColorClipping(def->UseClipping());
  SetClippingColorF(def->Clipping());
  SetUseAlphaCutoff(def->UseAlphaCutoff());
  SetAlphaCutoff(def->AlphaCutoff());
  SetParallaxLevels(def->ParallaxLevels());
  SetNormalIntensity(def->NormalIntensity());
  SetTonemapping(def->Tonemapping());
  SetTonemappingExposure(def->TonemappingExposure());
  SetDiffuseF(def->Diffuse());
  SetAmbientF(def->Ambient());
  SetEmissiveF(def->Emissive());
  SetSpecularF(def->Specular());
  // Rounded up in double: 37.2 gives 38 whatever the single's last bit.
  const double specPow = def->SpecPow();
  // Values below 1 pass unchanged; values of 1 and up are rounded up into 1..100. Example: 0.5
  // stays 0.5, and 250 gives 100.
  SetShininess(specPow >= 1 ? static_cast<Single>(std::clamp(std::ceil(specPow), 1.0, 100.0))
                            : static_cast<Single>(specPow));
  SetBrightness(def->Brightness());
  SetReflectionPower(def->ReflectionPower());
  SetReflections(def->UseReflection());
  SetRefractionPower(def->RefractionPower());
  SetRefractions(def->UseRefraction());
  SetMetallicBias(def->Metallic());
  SetRoughnessBias(def->Roughness());
  SetAOBias(def->AO());

  // A vertex source goes to the vertex function and a pixel source to the surface function. Other
  // kinds are ignored, and a later source of the same kind wins.
  if (def->Shaders())
    for (TShaderDef* shader : *def->Shaders()) {
      if (!shader) continue;
      if (shader->Kind() == TContextShaderKindEx::VertexShader)
        SetVertexShader(shader->SourceCode());
      else if (shader->Kind() == TContextShaderKindEx::PixelShader)
        SetSurfaceShader(shader->SourceCode());
    }

  // With textures, every map switch is reset to off first, so only the channels present switch
  // features on again.
  if (def->Textures() && def->Textures()->Count() > 0) {
    SetUseTexturing(true);
    SetUseDisplacementMapping(false);
    SetUseNormalMapping(false);
    SetUseSpecularMapping(false);
    SetUseEmissiveTexture(false);
    SetUseDepthMap(false);
    SetUseParallaxOcclusion(false);
    SetUsePBRAlbedoTexture(false);
    SetUsePBRMetallicTexture(false);
    SetUsePBRRoughnessTexture(false);
    SetUsePBRAOTexture(false);
    SetUsePBREmissiveTexture(false);
    SetUsePBRSpecularTexture(false);
    const bool pbr = def->ShadingModel() == TNorvaleShadingModel::smPBR;
    int index = 0;
    for (TTextureDef* texture : *def->Textures()) {
      // The position counts nil entries too, so user-texture numbering follows the list.
      const int position = index++;
      if (!texture) continue;
      auto channel = static_cast<int>(texture->Channel());
      // A channel out of range falls back to index 0, "Texture0".
      if (channel < 0 || channel > static_cast<int>(TColorChannelDef::UserSpecific)) channel = 0;
      // A user texture is numbered by its place in the list, from 1 ("Texture0" is the
      // diffuse slot): distinct slots keep distinct entries.
      const std::string name = channel == static_cast<int>(TColorChannelDef::UserSpecific)
                                   ? rtl::Format("Texture%d", {Integer(position + 1)})
                                   : std::string(ChannelNames[channel]);
      TSamplerDef* sampler = texture->Sampler();
      TNorvaleBitmapPoolEntry* entry =
          AddBitmap(name, sampler->InternalFormat(), sampler->Format(), sampler->DataType(), texture->IsDynamic(),
                    texture->IgnoreInArray(), true, texture->Destination(), sampler->TextureKind());
      // Each channel then switches on the feature that samples it. For PBR, the diffuse, emissive
      // and specular channels use the PBR switches.
      switch (static_cast<TColorChannelDef>(channel)) {
        case TColorChannelDef::Diffuse:
          if (pbr) SetUsePBRAlbedoTexture(true);
          break;
        case TColorChannelDef::Emissive:
          if (pbr)
            SetUsePBREmissiveTexture(true);
          else
            SetUseEmissiveTexture(true);
          break;
        case TColorChannelDef::Specular:
          if (pbr) {
            SetUsePBRSpecularTexture(true);
          } else {
            SetUseSpecular(true);
            SetUseSpecularMapping(true);
          }
          break;
        case TColorChannelDef::Normal: SetUseNormalMapping(true); break;
        case TColorChannelDef::Environment: SetEnvironment(true); break;
        case TColorChannelDef::Displacement: SetUseDisplacementMapping(true); break;
        case TColorChannelDef::Metalness: SetUsePBRMetallicTexture(true); break;
        case TColorChannelDef::Roughness: SetUsePBRRoughnessTexture(true); break;
        case TColorChannelDef::AO: SetUsePBRAOTexture(true); break;
        case TColorChannelDef::POM: SetUseParallaxOcclusion(true); break;
        case TColorChannelDef::Depth: SetUseDepthMap(true); break;
        default: break;
      }
      // Switching a feature may have replaced the entry (another kind): look it up again.
      if ((entry = FindBitmapEntryByName(name))) entry->LoadFromDefinition(texture);
    }
    // A final slot update after all the switches.
    UpdateDefaultBitmaps();
  }

  // Behaviours are found by definition id anywhere under the enclosing model, depth first. Without
  // a model none are attached.
  if (def->BehaviourRefs() && def->BehaviourRefs()->Count() > 0)
    if (fmx::TFmxObject* model = FindModel())
      for (TBehaviourRefDef* ref : *def->BehaviourRefs()) {
        if (!ref) continue;
        // A reference that resolves to nothing is only logged; the search by its id still runs.
        if (!ref->Reference())
          rtl::Log.d(rtl::Format(
              "failed to find material behaviour reference \"%s\" (\"%s\") on loading material from definition",
              {ref->Id(), ref->DisplayName()}));
        const std::string id = ref->Id();
        rtl::TComponent* found = FindComponentDeepSearchByFilter(model, [&](rtl::TComponent* AComponent) {
          auto* behaviour = dynamic_cast<TNorvaleMaterialBehaviour*>(AComponent);
          return behaviour && behaviour->Def() && behaviour->Def()->Id() == id;
        });
        if (found) AttachMaterialBehaviour(static_cast<TNorvaleMaterialBehaviour*>(found));
      }

  // The extensions come last, so their values override what the plain fields and textures set.
  if (TExtensionDef* shading = def->GetExtension("Shading")) {
    double intensity = 0;
    bool shadows = false;
    Integer method = 0;
    // Each value is applied only when its key is present.
    if (ExtensionValue(shading, "ShadingIntensity", intensity)) SetShadingIntensity(static_cast<Single>(intensity));
    if (ExtensionValue(shading, "Shadows", shadows)) SetShadows(shadows);
    if (ExtensionValue(shading, "ShadowMethod", method)) SetShadowMethod(static_cast<TNorvaleShadowMethod>(method));
  }
  if (TExtensionDef* maps = def->GetExtension("Maps")) {
    using S = TNorvaleDefaultMaterialSource;
    const std::pair<const char*, void (S::*)(bool)> switches[] = {
        {"UseNormalMapping", &S::SetUseNormalMapping},
        {"UseSpecularMapping", &S::SetUseSpecularMapping},
        {"UseEmissiveTexture", &S::SetUseEmissiveTexture},
        {"UseDepthMap", &S::SetUseDepthMap},
        {"UseDisplacementMapping", &S::SetUseDisplacementMapping},
        {"UsePBRAlbedoTexture", &S::SetUsePBRAlbedoTexture},
        {"UsePBRMetallicTexture", &S::SetUsePBRMetallicTexture},
        {"UsePBRRoughnessTexture", &S::SetUsePBRRoughnessTexture},
        {"UsePBRAOTexture", &S::SetUsePBRAOTexture},
        {"UsePBREmissiveTexture", &S::SetUsePBREmissiveTexture},
        {"UsePBRSpecularTexture", &S::SetUsePBRSpecularTexture}};
    for (const auto& [key, setter] : switches) {
      bool value = false;
      if (ExtensionValue(maps, key, value)) (this->*setter)(value);
    }
  }
  if (TExtensionDef* displacement = def->GetExtension("Displacement")) {
    bool use = false;
    if (ExtensionValue(displacement, "UseDisplacementMapping", use)) SetUseDisplacementMapping(use);
    TVector3D value;
    if (ExtensionValue(displacement, "Displacement", value)) SetDisplacement(value);
  }
}

void TNorvaleDefaultMaterialSource::StoreToDefinition(TCustomDef* ADef) {
  auto* def = dynamic_cast<TMaterialDef*>(ADef);
  if (!def) return;
  // The type name is the source's own class, so a variant is stored as itself.
  def->SetTypeName(QualifiedClassName());
  def->SetShadingModel(GetShadingModel());
  def->SetUseTexturing(GetUseTexturing());
  def->SetUseTexture0(GetUseTexture0());
  def->SetUseLighting(GetUseLighting());
  def->SetUseVertexColor(GetUseVertexColor());
  def->SetUseSpecular(GetUseSpecular());
  def->SetUseClipping(GetUseColorClipping());
  def->SetClipping(GetClippingColorF());
  def->SetUseAlphaCutoff(GetUseAlphaCutoff());
  def->SetAlphaCutoff(GetAlphaCutoff());
  def->SetParallaxLevels(GetParallaxLevels());
  def->SetNormalIntensity(GetNormalIntensity());
  def->SetTonemapping(GetTonemapping());
  def->SetTonemappingExposure(GetTonemappingExposure());
  def->SetDiffuse(GetDiffuseF());
  def->SetAmbient(GetAmbientF());
  def->SetEmissive(GetEmissiveF());
  def->SetSpecular(GetSpecularF());
  // Shininess is stored as it is, without the rounding done on load.
  def->SetSpecPow(GetShininess());
  def->SetBrightness(GetBrightness());
  def->SetReflectionPower(GetReflectionPower());
  def->SetUseReflection(GetReflections());
  def->SetRefractionPower(GetRefractionPower());
  def->SetUseRefraction(GetRefractions());
  def->SetMetallic(GetMetallicBias());
  def->SetRoughness(GetRoughnessBias());
  def->SetAO(GetAOBias());

  const std::pair<rtl::TStrings*, TContextShaderKindEx> shaders[] = {
      {GetVertexShader(), TContextShaderKindEx::VertexShader}, {GetSurfaceShader(), TContextShaderKindEx::PixelShader}};
  for (const auto& [lines, kind] : shaders) {
    // Empty sources are not stored. An existing shader of the same kind gets its lines replaced.
    if (!lines || lines->Text().empty()) continue;
    if (TShaderDef* shader = def->GetShader(kind))
      shader->SetSourceCode(lines);
    else
      def->AddShader(kind == TContextShaderKindEx::VertexShader ? "VertexShader" : "PixelShader", kind, lines->Text(),
                     TShaderLanguage::GLSL);
  }

  // Textures are rebuilt from the pool on every store.
  def->ClearTextures();
  if (FBitmaps)
    for (int i = 0; i < FBitmaps->Count(); ++i) {
      TNorvaleBitmapPoolEntry* entry = FBitmaps->Items(i);
      int channel = static_cast<int>(TColorChannelDef::UserSpecific);
      // A name not in ChannelNames is stored as UserSpecific; "Texture3" from a user texture is
      // one example.
      for (int c = 0; c <= static_cast<int>(TColorChannelDef::UserSpecific); ++c)
        if (entry->DisplayName() == ChannelNames[c]) {
          channel = c;
          break;
        }
      // The asset gets a copy: it frees what it holds, and the entry keeps drawing with its
      // own bitmap.
      auto copy = std::make_unique<fmx::TBitmap>();
      if (entry->Bitmap()) copy->Assign(entry->Bitmap());
      // The owning wrapper frees the asset if AddTexture raises; once the definition holds it, the
      // wrapper lets it go.
      rtl::TOwned<TNorvaleTextureAsset> asset(rtl::Create<TNorvaleTextureAsset>(nullptr));
      asset->ImportFromCachedBitmap(entry->DisplayName(), MakeSharedBitmap(copy.release()));
      asset->SetIsStandalone(true);
      TTextureDef* texture = def->AddTexture(static_cast<TColorChannelDef>(channel), asset.get(), true);
      asset.release();
      entry->StoreToDefinition(texture);
    }

  // Only items with a behaviour are stored, by the item's display name and the behaviour's
  // definition.
  if (TNorvaleMaterialBehaviourCollection* behaviours = GetBehaviours())
    for (int i = 0; i < behaviours->Count(); ++i)
      if (TNorvaleMaterialBehaviour* behaviour = behaviours->Items(i)->Behaviour())
        def->AddMaterialBehaviourRef(behaviours->Items(i)->DisplayName(), behaviour->Def());

  // Extensions are made when missing, and their keys are overwritten.
  TExtensionDef* shading = EnsureExtension(def, "Shading");
  shading->Properties().AddOrSetValue("ShadingIntensity", rtl::TValue::From<double>(GetShadingIntensity()));
  shading->Properties().AddOrSetValue("Shadows", rtl::TValue::From<bool>(GetShadows()));
  shading->Properties().AddOrSetValue("ShadowMethod", rtl::TValue::From<Integer>(static_cast<Integer>(GetShadowMethod())));

  TExtensionDef* maps = EnsureExtension(def, "Maps");
  const std::pair<const char*, bool> switches[] = {{"UseNormalMapping", GetUseNormalMapping()},
                                                   {"UseSpecularMapping", GetUseSpecularMapping()},
                                                   {"UseEmissiveTexture", GetUseEmissiveTexture()},
                                                   {"UseDepthMap", GetUseDepthMap()},
                                                   {"UseDisplacementMapping", GetUseDisplacementMapping()},
                                                   {"UsePBRAlbedoTexture", GetUsePBRAlbedoTexture()},
                                                   {"UsePBRMetallicTexture", GetUsePBRMetallicTexture()},
                                                   {"UsePBRRoughnessTexture", GetUsePBRRoughnessTexture()},
                                                   {"UsePBRAOTexture", GetUsePBRAOTexture()},
                                                   {"UsePBREmissiveTexture", GetUsePBREmissiveTexture()},
                                                   {"UsePBRSpecularTexture", GetUsePBRSpecularTexture()}};
  for (const auto& [key, value] : switches) maps->Properties().AddOrSetValue(key, rtl::TValue::From<bool>(value));

  TExtensionDef* displacement = EnsureExtension(def, "Displacement");
  displacement->Properties().AddOrSetValue("UseDisplacementMapping", rtl::TValue::From<bool>(GetUseDisplacementMapping()));
  displacement->Properties().AddOrSetValue("Displacement", rtl::TValue::From<TVector3D>(GetDisplacement()));
  // Without the entry the map is simply absent (false), not an error.
  TNorvaleBitmapPoolEntry* map = FindBitmapEntryByName("DisplacementMapTexture");
  displacement->Properties().AddOrSetValue(
      "DisplacementMap", rtl::TValue::From<bool>(map && map->Bitmap() && !map->Bitmap()->IsEmpty()));
}

}  // namespace Norvale
