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
// TNorvaleDefaultMaterialSource is the component that creates and configures the
// material: here it makes its material, forwards component removal to the material's
// behaviours and attaches and detaches behaviours; its published settings, bitmap pool
// and render-pass inputs are still to come.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "Norvale.Material.Behaviour.h"
#include "Norvale.Material.GLSL.Nodes.h"
#include "Norvale.Material.GLSL.h"
#include "Norvale.Material.ShaderData.h"
#include "Norvale.Material.Types.h"
#include "fmx/Materials.h"
#include "fmx/Objects3D.h"
#include "rtl/Clock.h"

namespace Norvale {

class TNorvaleDefaultMaterial;
class TNorvaleDefaultMaterialSource;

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

 protected:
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
  void UpdateSourceDefaultBitmaps();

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
};

// The component that creates a default material (the framework's material-creation hook)
// and attaches behaviours to it.
class TNorvaleDefaultMaterialSource : public fmx::TMaterialSource {
  NV_CLASS(TNorvaleDefaultMaterialSource, fmx::TMaterialSource)
 public:
  explicit TNorvaleDefaultMaterialSource(rtl::TComponent* AOwner);

  TNorvaleDefaultMaterial* DefaultMaterial() const { return dynamic_cast<TNorvaleDefaultMaterial*>(Material()); }
  // The material's behaviours; nil while the source is being destroyed.
  TNorvaleMaterialBehaviourCollection* Behaviours() const;

  // Brings the default texture slots in line with the material's defines.
  void UpdateDefaultBitmaps() { DoUpdateDefaultBitmaps(); }

  // The index of the item whose behaviour is ABehaviour, -1 when none (or no collection).
  Integer IndexOfMaterialBehaviour(const TNorvaleMaterialBehaviour* ABehaviour) const;
  bool MaterialBehaviourAttached(const TNorvaleMaterialBehaviour* ABehaviour) const {
    return IndexOfMaterialBehaviour(ABehaviour) >= 0;
  }
  // Adds an item named "<source name>_<behaviour name>" and sets its behaviour (nothing
  // when attached already).
  void AttachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour);
  // Deletes the behaviour's item.
  void DetachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour);
  void ClearMaterialsBehaviours();

  // A component's removal also reaches the material's behaviours.
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  fmx::TMaterial* CreateMaterial() override;
  // The material's allowed texture slots.
  virtual void DoUpdateDefaultBitmaps();
};

}  // namespace Norvale
