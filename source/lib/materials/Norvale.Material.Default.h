// TNorvaleDefaultMaterial: the per-render material of the engine's shading materials. It
// owns a vertex and a fragment shader node builder whose defines select the GLSL
// features, turns their text into two GLSL shaders registered with the framework's shader
// manager under names unique to the material, owns the "ShaderData" uniform block and a
// texture pool, and holds its behaviours. The shading variants derive from it and change
// only the builders and defines.
//
// The shader text is rebuilt on every change (the change hook), never on apply; the pair
// is then dirty (UpdateShaderProgram) and RegisterShaders registers the new text under the
// same two names, replacing the previous registration and taking the previous pair's
// program out of the render context's program list.
//
// Applying the material (before each draw) registers a rebuilt pair, selects it, fills
// the block from the engine context, the source's render-pass inputs and the behaviours,
// binds the textures and pushes the block.
//
// TNorvaleDefaultMaterialSource is the component that creates and configures the
// material: its published settings forward to the material, its bitmap pool becomes the
// material's texture pool, render-pass inputs are mapped by name, and it converts itself
// to and from a material definition.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "Norvale.Material.Behaviour.h"
#include "Norvale.Material.BlockUpload.h"
#include "Norvale.Material.GLSL.Nodes.h"
#include "Norvale.Material.GLSL.h"
#include "Norvale.Material.ShaderData.h"
#include "Norvale.Material.Types.h"
#include "fmx/Materials.h"
#include "fmx/Objects3D.h"
#include "rtl/Clock.h"

namespace Norvale {

NV_ENUM_INFO(TNorvaleShadingModel, "TNorvaleShadingModel", "smLambert", "smPhong", "smBlinnPhong", "smPBR")
NV_ENUM_INFO(TNorvaleTonemapping, "TNorvaleTonemapping", "tmNone", "tmExposure", "tmNarkowicz", "tmHill",
             "tmHillBoost", "tmReinhard", "tmLumaBasedReinhard", "tmWhitePreservingLumaBasedReinhard",
             "tmRomBinDaHouse", "tmFilmic", "tmUncharted2")

class TNorvaleDefaultMaterial;
class TNorvaleDefaultMaterialSource;
class TNorvaleRenderPassController;
class TShaderProgram;
class TNorvaleContext;

// A persistent that refers back to its material.
class TNorvaleDefaultMaterialRef : public rtl::TPersistent {
  NV_CLASS(TNorvaleDefaultMaterialRef, rtl::TPersistent)
 public:
  explicit TNorvaleDefaultMaterialRef(TNorvaleDefaultMaterial* AMaterial) : FMaterial(AMaterial) {}
  TNorvaleDefaultMaterial* Material() const { return FMaterial; }

 private:
  TNorvaleDefaultMaterial* FMaterial;
};

class TNorvaleDefaultMaterial : public fmx::TCustomMaterial {
  NV_CLASS(TNorvaleDefaultMaterial, fmx::TCustomMaterial)
 public:
  // ASource may be nil. The builders, the texture pool and the behaviours are made by the
  // initialise hook, right after construction.
  explicit TNorvaleDefaultMaterial(TNorvaleDefaultMaterialSource* ASource);
  // Frees the behaviours, the texture pool, both builders and Ref, then takes the
  // material's program out of the program list and lets its shaders go.
  ~TNorvaleDefaultMaterial() override;
  TNorvaleDefaultMaterial(const TNorvaleDefaultMaterial&) = delete;
  TNorvaleDefaultMaterial& operator=(const TNorvaleDefaultMaterial&) = delete;

  TNorvaleDefaultMaterialRef* Ref() const { return FRef.get(); }
  TNorvaleDefaultMaterialSource* Source() const { return FSource; }
  TNorvaleTexturePool* Textures() const { return FTextures.get(); }
  TNorvaleMaterialBehaviourCollection* Behaviours() const { return FBehaviours.get(); }
  // Assigns AValue into the own collection (when both exist).
  virtual void SetBehaviours(TNorvaleMaterialBehaviourCollection* AValue);
  TNorvaleGLSLVertexShader* VertexShaderNode() const { return FVSNode.get(); }
  TNorvaleGLSLFragmentShader* FragmentShaderNode() const { return FFSNode.get(); }
  const TNorvaleShaderData& ShaderData() const { return FShaderData; }
  TNorvaleShaderData& ShaderData() { return FShaderData; }
  const fmx::TContextShaderSource& VertexShaderSource() const { return FVSShaderSource; }
  const fmx::TContextShaderSource& FragmentShaderSource() const { return FFSShaderSource; }
  // The names the pair is registered under: "default-%s.fvs" and "default-%s.fps" with a
  // number (16 hexadecimal digits) that no other material of the process gets.
  std::string VertexShaderName() const;
  std::string FragmentShaderName() const;
  bool NeedsShaderUpdate() const { return FUpdateShaderProgram; }
  // How often the block went to the GPU: only when its bytes changed since the last time.
  Integer BlockUploads() const { return FBlockUpload.Uploads(); }
  bool ErrorOnBuildingShader() const { return FErrorOnBuildingShader; }
  bool UseRefractionDepth() const { return FUseRefractionDepth; }

  // Which default texture slots the current defines use (UpdateAllowedTextures).
  bool AllowTexture0() const { return FAllowTexture0; }
  bool AllowNormalMapTexture() const { return FAllowNormalMapTexture; }
  bool AllowDisplacementMapTexture() const { return FAllowDisplacementMapTexture; }
  bool AllowDepthTexture() const { return FAllowDepthTexture; }
  bool AllowReflectionTexture() const { return FAllowReflectionTexture; }
  bool AllowRefractionTexture() const { return FAllowRefractionTexture; }
  bool AllowEnvironmentTexture() const { return FAllowEnvironmentTexture; }
  bool AllowShadowMapTexture() const { return FAllowShadowMapTexture; }

  // --- Value properties (stored in the block) ---
  virtual TNorvaleShadingModel ShadingModel() const;
  // Stores the ordinal, then the change hook (a rebuild).
  virtual void SetShadingModel(TNorvaleShadingModel AValue);
  virtual Single ShadingIntensity() const;
  virtual void SetShadingIntensity(Single AValue);  // 0..10
  virtual Single Brightness() const;
  virtual void SetBrightness(Single AValue);  // 0..10
  bool MeasureTime() const { return FMeasureTime; }
  // True sets start, render and last time to the clock's time in seconds, elapsed to 0.
  virtual void SetMeasureTime(bool AValue);
  virtual double StartTime() const;
  virtual void SetStartTime(double AValue);
  virtual double RenderTime() const;
  virtual void SetRenderTime(double AValue);
  virtual double LastTime() const;
  virtual void SetLastTime(double AValue);
  virtual double DeltaTime() const;
  virtual TAlphaColorF Emissive() const;
  virtual void SetEmissive(const TAlphaColorF& AValue);
  virtual TAlphaColorF Diffuse() const;
  virtual void SetDiffuse(const TAlphaColorF& AValue);
  virtual TAlphaColorF Ambient() const;
  virtual void SetAmbient(const TAlphaColorF& AValue);
  virtual TAlphaColorF Specular() const;
  virtual void SetSpecular(const TAlphaColorF& AValue);
  virtual Single Shininess() const;
  virtual void SetShininess(Single AValue);  // 0..100
  virtual TAlphaColorF ClippingColor() const;
  virtual void SetClippingColor(const TAlphaColorF& AValue);

  // --- Define properties (every setter ends with the change hook) ---
  virtual bool UseLighting() const;
  virtual void SetUseLighting(bool AValue);
  virtual bool UseSpecular() const;
  virtual void SetUseSpecular(bool AValue);
  virtual bool UseTexturing() const;
  virtual void SetUseTexturing(bool AValue);
  virtual bool UseTexture0() const;
  virtual void SetUseTexture0(bool AValue);
  virtual bool UseDisplacementMapping() const;
  virtual void SetUseDisplacementMapping(bool AValue);
  virtual bool UseNormalMapping() const;
  virtual void SetUseNormalMapping(bool AValue);
  virtual bool UseSpecularMapping() const;
  virtual void SetUseSpecularMapping(bool AValue);
  virtual bool UseEmissiveTexture() const;
  virtual void SetUseEmissiveTexture(bool AValue);
  virtual bool UseDepthMap() const;
  virtual void SetUseDepthMap(bool AValue);
  virtual bool UseParallaxOcclusion() const;
  virtual void SetUseParallaxOcclusion(bool AValue);
  virtual bool UsePBRAlbedoTexture() const;
  virtual void SetUsePBRAlbedoTexture(bool AValue);
  virtual bool UsePBRMetallicTexture() const;
  virtual void SetUsePBRMetallicTexture(bool AValue);
  virtual bool UsePBRRoughnessTexture() const;
  virtual void SetUsePBRRoughnessTexture(bool AValue);
  virtual bool UsePBRAOTexture() const;
  virtual void SetUsePBRAOTexture(bool AValue);
  virtual bool UsePBREmissiveTexture() const;
  virtual void SetUsePBREmissiveTexture(bool AValue);
  virtual bool UsePBRSpecularTexture() const;
  virtual void SetUsePBRSpecularTexture(bool AValue);
  virtual bool UseVertexColor() const;
  virtual void SetUseVertexColor(bool AValue);
  virtual bool UseColorClipping() const;
  virtual void SetUseColorClipping(bool AValue);

  virtual Single NormalIntensity() const;
  virtual void SetNormalIntensity(Single AValue);  // 0..10
  virtual bool InverseNormalMapping() const;
  virtual void SetInverseNormalMapping(bool AValue);
  virtual Integer ParallaxLevels() const;
  virtual void SetParallaxLevels(Integer AValue);  // 4..256
  virtual Single AlphaCutoff() const;
  virtual void SetAlphaCutoff(Single AValue);
  virtual bool UseAlphaCutoff() const;
  virtual void SetUseAlphaCutoff(bool AValue);
  virtual TNorvaleTonemapping Tonemapping() const;
  virtual void SetTonemapping(TNorvaleTonemapping AValue);
  virtual Single TonemappingExposure() const;
  virtual void SetTonemappingExposure(Single AValue);  // 0..10
  virtual Single MetallicBias() const;
  virtual void SetMetallicBias(Single AValue);  // 0..1
  virtual Single RoughnessBias() const;
  virtual void SetRoughnessBias(Single AValue);  // 0..1
  virtual Single AOBias() const;
  virtual void SetAOBias(Single AValue);  // 0..1
  virtual Single NearLimit() const;
  virtual void SetNearLimit(Single AValue);
  virtual Single FarLimit() const;
  virtual void SetFarLimit(Single AValue);

  bool Shadows() const { return FShadows; }
  virtual void SetShadows(bool AValue);
  TNorvaleShadowMethod ShadowMethod() const { return FShadowMethod; }
  virtual void SetShadowMethod(TNorvaleShadowMethod AValue);
  bool DepthMapping() const { return FDepthMapping; }
  virtual void SetDepthMapping(bool AValue);
  // Reflections and refractions may be on together; either excludes the environment and
  // the environment excludes both.
  bool Reflections() const { return FReflections; }
  virtual void SetReflections(bool AValue);
  bool Refractions() const { return FRefractions; }
  virtual void SetRefractions(bool AValue);
  bool Environment() const { return FEnvironment; }
  virtual void SetEnvironment(bool AValue);

  // What the setters change: the defines of both builders (in their order), the flags and
  // the uniform data. A setter whose texture slots do not fit the source's bitmap pool puts
  // it back, so the material stays as it was.
  struct TSettings {
    TNorvaleValueDictionary VertexDefines, FragmentDefines;
    TNorvaleShaderData ShaderData;
    bool Flags[16] = {};  // the Boolean fields, in the order of SavedFlags
    TNorvaleShadowMethod ShadowMethod = TNorvaleShadowMethod::ShadowMapping;
    TNorvaleTonemapping Tonemapping = TNorvaleTonemapping::tmNone;
    Single NormalIntensity = 1;
  };
  TSettings SaveSettings() const;
  void RestoreSettings(const TSettings& ASettings);
  virtual Single ReflectionPower() const;
  virtual void SetReflectionPower(Single AValue);
  virtual Single RefractionPower() const;
  virtual void SetRefractionPower(Single AValue);

  // --- Shaders ---
  // Marks the pair dirty and rebuilds (behaviours call it when they change).
  void UpdateShaderProgram();
  // The first pool entry whose name is AName (case-sensitive), or nil.
  TNorvaleTexturePoolEntry* FindTexturePoolEntryByName(const std::string& AName) const;
  // A sampler declaration for ABuilder: the entry's texture kind, named AName or, when
  // that is empty, by the entry.
  TNorvaleGLSLTextureUniformNode* CreateTextureUniformNode(TNorvaleNodeBuilder* ABuilder,
                                                           const TNorvaleTexturePoolEntry* AEntry,
                                                           const std::string& AName);
  // Declares the pool's samplers of stage AKind in that builder's texture uniforms and
  // returns their shader variables (indices from AIndex on, which it advances).
  virtual fmx::TContextShaderVariables DoGetTextureShaderVariables(fmx::TContextShaderKind AKind, Integer& AIndex);
  // Takes the pair's program out of the program list (whenever GL is current) and lets
  // the pair go.
  virtual void ReleaseShaders();
  // Registers the built pair under the material's two names and holds it.
  virtual void RegisterShaders();
  virtual void CreateVertexShaderNode();
  virtual void BuildVertexShaderSource();
  virtual void UpdateVertexShader();
  virtual void CreateFragmentShaderNode();
  virtual void BuildFragmentShaderSource();
  virtual void UpdateFragmentShader();
  virtual void UpdateAllowedTextures();
  virtual void CreateTexturePool();
  // Clears the pool and adds one entry per bitmap-pool entry of ACollection, assigned
  // from it.
  virtual void AssignTexturePool(rtl::TCollection* ACollection);

  // --- Apply steps ---
  // "ShaderData" (and each behaviour item's block) with AProgram, when one is given.
  virtual void RegisterUniformBuffers(fmx::TContext3D* AContext, TShaderProgram* AProgram);
  virtual void ApplyBehaviours(fmx::TContext3D* AContext);
  // Render, last render and elapsed time.
  virtual void ApplyTime();
  // Matrices, boundaries, view size, options and clip plane, eye position and view
  // direction; a context without instances gets the model matrix as its one instance.
  virtual void ApplyMatrices(TNorvaleContext* AContext);
  // Opacity, translucent distance, the pool's count and tilings, and the bound textures.
  virtual void ApplyTexturePool(TNorvaleContext* AContext);
  // The output texture of every assigned input other than the shadow maps.
  virtual void ApplyRenderPassInputs(TNorvaleContext* AContext);
  virtual void ApplyShadowMaps(TNorvaleContext* AContext);
  virtual void ApplyReflection(TNorvaleContext* AContext);
  virtual void ApplyRefraction(TNorvaleContext* AContext);
  virtual void ApplyDepth(TNorvaleContext* AContext);
  virtual void ApplyEnvironment(TNorvaleContext* AContext);
  // The first 32 enabled shader lights of the context, in order.
  virtual void ApplyLights(TNorvaleContext* AContext);
  virtual void ApplyFog(TNorvaleContext* AContext);

 protected:
  // Registers a rebuilt pair, selects it and, on an engine context, fills and pushes the
  // block. A compile failure at design time is logged under a title naming the source and
  // the material skips applying until its shaders are registered again.
  void DoApply(fmx::TContext3D* AContext) override;
  // Texture pool, behaviours, both builders and their first sources.
  void DoInitialize() override;
  // Rebuilds both sources, then the framework's change (modified flag, OnChange).
  void DoChange() override;

 private:
  bool BothDefine(const char* ADefine) const;
  bool FragmentDefines(const char* ADefine) const;
  void DefineBoth(const char* ADefine, bool AOn);
  void DefineFragment(const char* ADefine, bool AOn);
  // Switching on a texture feature: "USE_TEXTURE" in both builders.
  void NeedTexturing();
  // A texture feature is on when both builders texture and the fragment builder has ADefine.
  bool TextureFeature(const char* ADefine) const;
  // ADefine in both builders ("USE_TEXTURE" first when switching on), then DoChange.
  void SetTextureFeature(const char* ADefine, bool AOn);
  void BuildShaderSource(TNorvaleNodeBuilder* ABuilder, fmx::TContextShaderKind AKind, Integer& AVarIndex,
                         fmx::TContextShaderSource& ASource);
  // The source's default entries for the settings; when they do not fit, ABefore comes back
  // and the error goes on.
  void UpdateSourceDefaultBitmaps(const TSettings& ABefore);
  static std::span<bool TNorvaleDefaultMaterial::* const> SavedFlags();

  rtl::TOwned<TNorvaleDefaultMaterialRef> FRef;
  TNorvaleDefaultMaterialSource* FSource = nullptr;
  TNorvaleShaderData FShaderData;
  bool FUseRefractionDepth = false;
  Single FNormalIntensity = 1;
  bool FInverseNormalMapping = false;
  rtl::TOwned<TNorvaleGLSLVertexShader> FVSNode;
  fmx::TContextShaderSource FVSShaderSource;
  Integer FVSVarIndex = 0;
  rtl::TOwned<TNorvaleGLSLFragmentShader> FFSNode;
  fmx::TContextShaderSource FFSShaderSource;
  Integer FFSVarIndex = 0;
  bool FErrorOnBuildingShader = false;
  bool FUpdateShaderProgram = false;
  bool FAllowTexture0 = false;
  bool FAllowNormalMapTexture = false;
  bool FAllowDisplacementMapTexture = false;
  bool FAllowDepthTexture = false;
  bool FAllowReflectionTexture = false;
  bool FAllowRefractionTexture = false;
  bool FAllowEnvironmentTexture = false;
  bool FAllowShadowMapTexture = false;
  rtl::TStopwatch FStopWatch;
  bool FMeasureTime = false;
  rtl::TOwned<TNorvaleTexturePool> FTextures;
  rtl::TOwned<TNorvaleMaterialBehaviourCollection> FBehaviours;
  bool FShadows = false;
  TNorvaleShadowMethod FShadowMethod = TNorvaleShadowMethod::ShadowMapping;
  TNorvaleTonemapping FTonemapping = TNorvaleTonemapping::tmNone;
  bool FReflections = false;
  bool FRefractions = false;
  bool FDepthMapping = false;
  bool FEnvironment = false;
  // The material's number in its shader names.
  std::uint64_t FShaderNumber = 0;
  TUniformBlockUpload FBlockUpload;
};

// The kinds of render pass whose outputs the apply steps read beyond a plain input. A pass
// class registers its kind (and, for a refraction pass, how to get its depth texture);
// a pass of an unregistered class is of none of them.
enum class TNorvaleMaterialPassKind : std::uint8_t { None, ShadowMap, CustomDepth, Reflection, Refraction, Environment };
using TNorvalePassTextureQuery = std::function<fmx::TTexture*(TNorvaleRenderPassController*)>;
void RegisterMaterialPassKind(rtl::TClass AClass, TNorvaleMaterialPassKind AKind,
                              TNorvalePassTextureQuery ADepthTexture = nullptr);
void UnregisterMaterialPassKind(rtl::TClass AClass);
// The kind of the nearest registered class of APass (None for nil).
TNorvaleMaterialPassKind MaterialPassKind(const TNorvaleRenderPassController* APass);
// The depth texture a pass of the refraction kind yields (nil when it has none).
fmx::TTexture* MaterialPassDepthTexture(TNorvaleRenderPassController* APass);

// The material's settings as a component: published properties forwarding to the
// material, a pool of at most 16 named bitmaps that become the material's textures (the
// default slots follow the material's defines), render-pass inputs by name, behaviours,
// and the conversion to and from a material definition.
class TNorvaleDefaultMaterialSource : public fmx::TMaterialSource {
  NV_CLASS(TNorvaleDefaultMaterialSource, fmx::TMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleDefaultMaterialSource)
 public:
  using TInputs = std::map<std::string, TNorvaleRenderPassController*>;
  static constexpr int MaxBitmaps = 16;

  explicit TNorvaleDefaultMaterialSource(rtl::TComponent* AOwner);
  // Subscribes to the context reset and, unless loading, sets the default slots.
  void AfterConstruction() override;
  ~TNorvaleDefaultMaterialSource() override;

  TNorvaleDefaultMaterial* DefaultMaterial() const { return dynamic_cast<TNorvaleDefaultMaterial*>(Material()); }
  const TInputs& Inputs() const { return FInputs; }
  TNorvaleBitmapPool* Bitmaps() const { return FBitmaps.get(); }
  // Creates the pool when missing and assigns AValue into it.
  virtual void SetBitmaps(TNorvaleBitmapPool* AValue);

  // --- Forwarding properties ---
  virtual bool GetMeasureTime() const;
  virtual void SetMeasureTime(bool AValue);
  virtual TAlphaColorF GetEmissiveF() const;
  virtual void SetEmissiveF(TAlphaColorF AValue);
  virtual TAlphaColorF GetAmbientF() const;
  virtual void SetAmbientF(TAlphaColorF AValue);
  virtual TAlphaColorF GetDiffuseF() const;
  virtual void SetDiffuseF(TAlphaColorF AValue);
  virtual TAlphaColorF GetSpecularF() const;
  virtual void SetSpecularF(TAlphaColorF AValue);
  virtual TAlphaColorF GetClippingColorF() const;
  virtual void SetClippingColorF(TAlphaColorF AValue);
  virtual fmx::TAlphaColor GetEmissive() const;
  virtual void SetEmissive(fmx::TAlphaColor AValue);
  virtual fmx::TAlphaColor GetAmbient() const;
  virtual void SetAmbient(fmx::TAlphaColor AValue);
  // Color and Diffuse: the material's diffuse colour.
  virtual fmx::TAlphaColor GetColor() const;
  virtual void SetColor(fmx::TAlphaColor AValue);
  virtual fmx::TAlphaColor GetSpecular() const;
  virtual void SetSpecular(fmx::TAlphaColor AValue);
  virtual Single GetShininess() const;
  virtual void SetShininess(Single AValue);
  virtual fmx::TAlphaColor GetClippingColor() const;
  virtual void SetClippingColor(fmx::TAlphaColor AValue);
  virtual Single GetNormalIntensity() const;
  virtual void SetNormalIntensity(Single AValue);
  virtual bool GetInverseNormalMapping() const;
  virtual void SetInverseNormalMapping(bool AValue);
  virtual Integer GetParallaxLevels() const;
  virtual void SetParallaxLevels(Integer AValue);
  virtual Single GetMetallicBias() const;
  virtual void SetMetallicBias(Single AValue);
  virtual Single GetRoughnessBias() const;
  virtual void SetRoughnessBias(Single AValue);
  virtual Single GetAOBias() const;
  virtual void SetAOBias(Single AValue);
  virtual bool GetUseLighting() const;
  virtual void SetUseLighting(bool AValue);
  virtual bool GetUseSpecular() const;
  virtual void SetUseSpecular(bool AValue);
  virtual bool GetUseTexturing() const;
  virtual void SetUseTexturing(bool AValue);
  virtual bool GetUseTexture0() const;
  // Forwards, then the default slots.
  virtual void SetUseTexture0(bool AValue);
  virtual bool GetUseDisplacementMapping() const;
  virtual void SetUseDisplacementMapping(bool AValue);
  virtual bool GetUseNormalMapping() const;
  virtual void SetUseNormalMapping(bool AValue);
  virtual bool GetUseSpecularMapping() const;
  virtual void SetUseSpecularMapping(bool AValue);
  virtual bool GetUseEmissiveTexture() const;
  virtual void SetUseEmissiveTexture(bool AValue);
  virtual bool GetUseDepthMap() const;
  virtual void SetUseDepthMap(bool AValue);
  virtual bool GetUseParallaxOcclusion() const;
  virtual void SetUseParallaxOcclusion(bool AValue);
  virtual bool GetUsePBRAlbedoTexture() const;
  virtual void SetUsePBRAlbedoTexture(bool AValue);
  virtual bool GetUsePBRMetallicTexture() const;
  virtual void SetUsePBRMetallicTexture(bool AValue);
  virtual bool GetUsePBRRoughnessTexture() const;
  virtual void SetUsePBRRoughnessTexture(bool AValue);
  virtual bool GetUsePBRAOTexture() const;
  virtual void SetUsePBRAOTexture(bool AValue);
  virtual bool GetUsePBREmissiveTexture() const;
  virtual void SetUsePBREmissiveTexture(bool AValue);
  virtual bool GetUsePBRSpecularTexture() const;
  virtual void SetUsePBRSpecularTexture(bool AValue);
  virtual bool GetUseVertexColor() const;
  virtual void SetUseVertexColor(bool AValue);
  virtual bool GetUseColorClipping() const;
  virtual void SetUseColorClipping(bool AValue);
  virtual Single GetAlphaCutoff() const;
  virtual void SetAlphaCutoff(Single AValue);
  virtual bool GetUseAlphaCutoff() const;
  virtual void SetUseAlphaCutoff(bool AValue);
  virtual TNorvaleTonemapping GetTonemapping() const;
  virtual void SetTonemapping(TNorvaleTonemapping AValue);
  virtual Single GetTonemappingExposure() const;
  virtual void SetTonemappingExposure(Single AValue);
  virtual Single GetNearLimit() const;
  virtual void SetNearLimit(Single AValue);
  virtual Single GetFarLimit() const;
  virtual void SetFarLimit(Single AValue);
  virtual fmx::TPointF GetTextureTiling(Integer AIndex) const;
  virtual void SetTextureTiling(Integer AIndex, const fmx::TPointF& AValue);
  // The bitmaps of the entries "Texture0", "NormalMapTexture" and "DisplacementMapTexture":
  // a missing entry gives nil at design time and raises "<name> not activated in material"
  // otherwise. The setters assign into the entry's bitmap.
  virtual fmx::TBitmap* GetTexture() const;
  virtual void SetTexture(fmx::TBitmap* AValue);
  virtual fmx::TBitmap* GetNormalMap() const;
  virtual void SetNormalMap(fmx::TBitmap* AValue);
  virtual fmx::TBitmap* GetDisplacementMap() const;
  virtual void SetDisplacementMap(fmx::TBitmap* AValue);
  // The material's displacement scale (xyz) and strength (w), without a rebuild.
  virtual TVector3D GetDisplacement() const;
  virtual void SetDisplacement(TVector3D AValue);
  virtual TNorvaleShadingModel GetShadingModel() const;
  virtual void SetShadingModel(TNorvaleShadingModel AValue);
  virtual Single GetShadingIntensity() const;
  virtual void SetShadingIntensity(Single AValue);
  virtual Single GetBrightness() const;
  virtual void SetBrightness(Single AValue);
  virtual TNorvaleRenderPassController* GetDepthPass() const;
  virtual void SetDepthPass(TNorvaleRenderPassController* AValue);
  virtual Single GetReflectionPower() const;
  virtual void SetReflectionPower(Single AValue);
  virtual Single GetRefractionPower() const;
  virtual void SetRefractionPower(Single AValue);
  virtual TNorvaleRenderPassController* GetReflectionPass() const;
  virtual void SetReflectionPass(TNorvaleRenderPassController* AValue);
  virtual TNorvaleRenderPassController* GetRefractionPass() const;
  virtual void SetRefractionPass(TNorvaleRenderPassController* AValue);
  virtual TNorvaleRenderPassController* GetEnvironmentPass() const;
  virtual void SetEnvironmentPass(TNorvaleRenderPassController* AValue);
  virtual bool GetShadows() const;
  virtual void SetShadows(bool AValue);
  TNorvaleShadowMethod GetShadowMethod() const;
  virtual void SetShadowMethod(TNorvaleShadowMethod AValue);
  virtual bool GetReflections() const;
  virtual void SetReflections(bool AValue);
  virtual bool GetRefractions() const;
  virtual void SetRefractions(bool AValue);
  virtual bool GetEnvironment() const;
  virtual void SetEnvironment(bool AValue);
  // The input "ShadowMapTexture<AIndex>".
  virtual TNorvaleRenderPassController* GetShadowMapPass(Integer AIndex) const;
  virtual void SetShadowMapPass(Integer AIndex, TNorvaleRenderPassController* AValue);
  TNorvaleRenderPassController* GetMainShadowMapPass() const { return GetShadowMapPass(0); }
  void SetMainShadowMapPass(TNorvaleRenderPassController* AValue) { SetShadowMapPass(0, AValue); }
  // The lines of the user vertex (surface) function of the builder; nil without one.
  virtual rtl::TStrings* GetVertexShader() const;
  virtual void SetVertexShader(rtl::TStrings* AValue);
  virtual rtl::TStrings* GetSurfaceShader() const;
  virtual void SetSurfaceShader(rtl::TStrings* AValue);
  // The material's behaviours; nil while the source is being destroyed.
  virtual TNorvaleMaterialBehaviourCollection* GetBehaviours() const;
  virtual void SetBehaviours(TNorvaleMaterialBehaviourCollection* AValue);
  TNorvaleMaterialBehaviourCollection* Behaviours() const { return GetBehaviours(); }

  // --- Bitmap pool ---
  virtual void HandleContextReset();
  virtual void CreateBitmapPool();
  // Brings the default texture slots in line with the material's defines.
  void UpdateDefaultBitmaps() { DoUpdateDefaultBitmaps(); }
  virtual void UpdateDefaultBitmapEntries();
  virtual void DoUpdateDefaultBitmaps();
  // An entry the source keeps whatever the defines, in a place of its own (a variant's
  // slot): the slots that follow the switches leave it alone. None in the base.
  virtual bool KeepsBitmapEntry(const std::string& AName) const;
  // Adds (or reconfigures) the entry AName; a 17th entry raises "failed to add bitmap to
  // pool - maximum number of textures in pool reached = 16", an empty name "failed to add
  // bitmap to pool - no entry name supplied!". An entry of another kind is replaced.
  virtual TNorvaleBitmapPoolEntry* AddBitmap(const std::string& AName, TPixelFormatEx AInternalFormat,
                                             TPixelFormatEx AFormat, TNorvaleTextureDataType ADataType,
                                             bool AIsDynamic, bool AIgnoreInArray, bool AProtectFormatSettings,
                                             fmx::TContextShaderKind AShaderKind, TNorvaleTextureKind AKind);
  // Rebuilds the material's texture pool from the bitmap pool, then its shaders.
  virtual void BitmapPoolChanged(rtl::TObject* ASender);
  // The entry (its texture-pool entry first) of that name, when there is one.
  void RemoveBitmap(const std::string& AName);
  // Case-sensitive, first in pool order; nil when none.
  fmx::TBitmap* FindBitmapByName(const std::string& AName) const;
  TNorvaleBitmapPoolEntry* FindBitmapEntryByName(const std::string& AName) const;

  // --- Definitions ---
  // A new TNorvaleDefaultMaterialSource owned by AOwner and loaded from ADef (a
  // TMaterialDef; nil for anything else).
  static TNorvaleDefaultMaterialSource* CreateFromDefinition(rtl::TComponent* AOwner, TCustomDef* ADef);
  virtual void LoadFromDefinition(TCustomDef* ADef);
  virtual void StoreToDefinition(TCustomDef* ADef);
  // The nearest parent of the model class ("Norvale.Model.TNorvaleModel"), or nil.
  fmx::TFmxObject* FindModel() const;

  // --- Behaviours ---
  bool MaterialBehaviourAttached(const TNorvaleMaterialBehaviour* ABehaviour) const {
    return IndexOfMaterialBehaviour(ABehaviour) >= 0;
  }
  // The index of the item whose behaviour is ABehaviour, -1 when none (or no collection).
  virtual Integer IndexOfMaterialBehaviour(const TNorvaleMaterialBehaviour* ABehaviour) const;
  // Adds an item named "<source name>_<behaviour name>" and sets its behaviour (nothing
  // when attached already); the source hears of the behaviour's removal.
  virtual void AttachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour);
  // Deletes the behaviour's item.
  virtual void DetachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour);
  virtual void ClearMaterialsBehaviours();

  void Loaded() override;
  // A removal reaches the behaviours; a removed pass leaves every input that held it.
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  fmx::TMaterial* CreateMaterial() override;
  // Design time (csDesigning): missing slots read as nil instead of raising.
  bool Designing() const { return ComponentState().Contains(rtl::csDesigning); }
  TNorvaleRenderPassController* GetInput(const std::string& AName) const;
  void SetInput(const std::string& AName, TNorvaleRenderPassController* AValue);
  // The bitmap of the entry AName; a missing entry gives nil at design time and raises
  // AMessage otherwise.
  fmx::TBitmap* SlotBitmap(const std::string& AName, const std::string& AMessage) const;
  // Assigns AValue into the entry's bitmap when there is one.
  void SetSlotBitmap(const std::string& AName, fmx::TBitmap* AValue);

 private:
  int FContextResetOvrId = 0;
  bool FSubscribed = false;
  rtl::TOwned<TNorvaleBitmapPool> FBitmaps;
  TInputs FInputs;
  // Set while DoUpdateDefaultBitmaps tries the default slots out: AddBitmap and RemoveBitmap
  // then only work on these names, so a pool that cannot take them is left untouched.
  std::vector<std::string>* FPlannedNames = nullptr;
};

}  // namespace Norvale
