// The deferred composite: merges a composite renderer's channel textures (opaque albedo,
// weighted translucent colour and alpha, blurred emissive, global illumination) into its
// composite texture, with optional desaturation. An internal Post pass drawing one screen
// rectangle with the renderer that created it.
#pragma once

#include <cstddef>

#include "Norvale.Controller.h"

namespace Norvale {

// Sets the length of Lights, caps the copy loop in DoApply, and must equal MAX_LIGHTS in the
// fragment shader.
inline constexpr int CompositeMaxLights = 8;

// The uniform block "CompositeShaderData" (std140, binding 0), byte for byte.
struct TCompositeShaderData {
  // Under std140 a vec3 takes 12 bytes at 16-byte alignment, so the int that follows fits at
  // offset 12. The same holds for Saturation at 16 with EmissiveBlur at 28.
  fmx::TPoint3D VoxelCenter;
  std::int32_t GlobalIllum = 0;
  // Components x, y and z desaturate the opaque, translucent and merged colour in that order. A
  // value of 0.001 or less disables that step.
  fmx::TPoint3D Saturation;
  // Any value above zero makes the shader add the emissive texture.
  std::int32_t EmissiveBlur = 0;
  std::int32_t VoxelSize = 0;
  Single ShadowLimit = 0;
  Single Reflection = 0;
  std::int32_t NumberOfLights = 0;
  // The array starts at 48 in a 1200-byte block, so each light takes (1200 - 48) / 8 = 144 bytes.
  // TNorvaleShaderLight must keep that size.
  TNorvaleShaderLight Lights[CompositeMaxLights];
};
// These asserts stop the build if a field moves away from its std140 offset in the GLSL block.
static_assert(sizeof(TCompositeShaderData) == 1200);
static_assert(offsetof(TCompositeShaderData, GlobalIllum) == 12);
static_assert(offsetof(TCompositeShaderData, Saturation) == 16);
static_assert(offsetof(TCompositeShaderData, EmissiveBlur) == 28);
static_assert(offsetof(TCompositeShaderData, VoxelSize) == 32);
static_assert(offsetof(TCompositeShaderData, ShadowLimit) == 36);
static_assert(offsetof(TCompositeShaderData, Reflection) == 40);
static_assert(offsetof(TCompositeShaderData, NumberOfLights) == 44);
static_assert(offsetof(TCompositeShaderData, Lights) == 48);

class TDeferredCompositeMaterial;

class TDeferredCompositeMaterialSource : public TNorvaleRenderPassMaterialSource {
  NV_CLASS(TDeferredCompositeMaterialSource, TNorvaleRenderPassMaterialSource)
 public:
  explicit TDeferredCompositeMaterialSource(TNorvaleRenderPassController* AOwnerPass)
      : TNorvaleRenderPassMaterialSource(AOwnerPass) {}

 protected:
  fmx::TMaterial* CreateMaterial() override;
  // Empty on purpose: changes in the pass list leave this source alone.
  void DoPassesChanged() override {}
};

class TDeferredCompositeMaterial : public TNorvaleRenderPassMaterial {
  NV_CLASS(TDeferredCompositeMaterial, TNorvaleRenderPassMaterial)
 public:
  explicit TDeferredCompositeMaterial(TNorvaleRenderPassMaterialSource* ASource);
  ~TDeferredCompositeMaterial() override;

  // The getter and setter pairs use FTextures slots 0 to 5 in the same order as TextureNames,
  // which also gives the texture unit.
  fmx::TTexture* AlbedoTexture() const { return FTextures[0]; }
  virtual void SetAlbedoTexture(fmx::TTexture* AValue) { SetTexture(0, AValue); }
  fmx::TTexture* TranslucentAlbedoTexture() const { return FTextures[1]; }
  virtual void SetTranslucentAlbedoTexture(fmx::TTexture* AValue) { SetTexture(1, AValue); }
  fmx::TTexture* AlphaTexture() const { return FTextures[2]; }
  virtual void SetAlphaTexture(fmx::TTexture* AValue) { SetTexture(2, AValue); }
  fmx::TTexture* PositionTexture() const { return FTextures[3]; }
  virtual void SetPositionTexture(fmx::TTexture* AValue) { SetTexture(3, AValue); }
  fmx::TTexture* NormalsTexture() const { return FTextures[4]; }
  virtual void SetNormalsTexture(fmx::TTexture* AValue) { SetTexture(4, AValue); }
  fmx::TTexture* EmissiveTexture() const { return FTextures[5]; }
  virtual void SetEmissiveTexture(fmx::TTexture* AValue) { SetTexture(5, AValue); }
  const fmx::TPoint3D& Saturation() const { return FShaderData.Saturation; }
  // Saturation and EmissiveBlur write straight into the block without DoChange. They reach the GPU
  // at the next DoApply push.
  void SetSaturation(const fmx::TPoint3D& AValue) { FShaderData.Saturation = AValue; }
  Integer EmissiveBlur() const { return FShaderData.EmissiveBlur; }
  void SetEmissiveBlur(Integer AValue) { FShaderData.EmissiveBlur = AValue; }
  // A read-only view of the block exactly as it was last filled.
  const TCompositeShaderData& ShaderData() const { return FShaderData; }
  fmx::TContextShader* VertexShaderOf() const { return FVertexShader.get(); }

  static const char* VertexShaderText();
  static const char* FragmentShaderText();

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  void SetTexture(int AIndex, fmx::TTexture* AValue);
  // These pointers do not own the textures. They are set through SetTexture and only nulled in the
  // destructor.
  fmx::TTexture* FTextures[6] = {};
  TCompositeShaderData FShaderData{};
  bool FShaderDataRegistered = false;
  std::shared_ptr<fmx::TContextShader> FVertexShader;
  std::shared_ptr<fmx::TContextShader> FPixelShader;
};

class TNorvaleRenderPassDeferredComposite : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassDeferredComposite, TNorvaleRenderPassController)
 public:
  explicit TNorvaleRenderPassDeferredComposite(rtl::TComponent* AOwner) : TNorvaleRenderPassDeferredComposite(AOwner, "") {}
  TNorvaleRenderPassDeferredComposite(rtl::TComponent* AOwner, std::string AId)
      : TNorvaleRenderPassController(AOwner, std::move(AId)) {}
  ~TNorvaleRenderPassDeferredComposite() override;

  // Both the static and the virtual query mark this as an internal pass.
  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }

  // Every forwarder calls Material(), which raises EInvalidCast when the shader is not a
  // TDeferredCompositeMaterialSource holding this material class.
  fmx::TTexture* Albedo() const { return Material()->AlbedoTexture(); }
  void SetAlbedo(fmx::TTexture* AValue) { Material()->SetAlbedoTexture(AValue); }
  fmx::TTexture* TranslucentAlbedo() const { return Material()->TranslucentAlbedoTexture(); }
  void SetTranslucentAlbedo(fmx::TTexture* AValue) { Material()->SetTranslucentAlbedoTexture(AValue); }
  fmx::TTexture* Alpha() const { return Material()->AlphaTexture(); }
  void SetAlpha(fmx::TTexture* AValue) { Material()->SetAlphaTexture(AValue); }
  fmx::TTexture* Position() const { return Material()->PositionTexture(); }
  void SetPosition(fmx::TTexture* AValue) { Material()->SetPositionTexture(AValue); }
  fmx::TTexture* Normals() const { return Material()->NormalsTexture(); }
  void SetNormals(fmx::TTexture* AValue) { Material()->SetNormalsTexture(AValue); }
  fmx::TTexture* Emissive() const { return Material()->EmissiveTexture(); }
  void SetEmissive(fmx::TTexture* AValue) { Material()->SetEmissiveTexture(AValue); }
  fmx::TPoint3D Saturation() const { return Material()->Saturation(); }
  void SetSaturation(const fmx::TPoint3D& AValue) { Material()->SetSaturation(AValue); }
  Integer EmissiveBlur() const { return Material()->EmissiveBlur(); }
  // Clamped to 0..15.
  void SetEmissiveBlur(Integer AValue);
  TNorvaleRenderPassController* GlobalIllumPass() const { return FGlobalIllumPass; }
  void SetGlobalIllumPass(TNorvaleRenderPassController* AValue);
  // The material of Shader (EInvalidCast for another class).
  TDeferredCompositeMaterial* Material() const;

 protected:
  void InitDefaults() override;
  // No renderer is created here. The pass only marks the renderer as not owned.
  void CreateRenderer() override { SetOwnsRenderer(false); }
  // Returns the existing Shader() instead of creating one, because InitDefaults has already
  // installed the source.
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return Shader(); }
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 private:
  // Kept valid through free notification: SetGlobalIllumPass registers it and Notification clears
  // it on removal.
  TNorvaleRenderPassController* FGlobalIllumPass = nullptr;
};

}  // namespace Norvale
