// The global-illumination pass: per screen pixel an indirect reflection colour, volumetric
// light scattering and a shadow amount, traced as voxel cones through the cascaded grid of
// the voxelization pass. It draws one screen rectangle reading the world-space position and
// normal textures of a composite renderer; RGB holds reflection plus scattering, alpha the
// shadow amount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Norvale.Controller.h"

namespace Norvale {

// Sets the length of Lights and so the size of the block. Lights starts at byte 176, and 1328 -
// 176 = 1152 bytes hold eight records of 144 bytes each. Changing this count means the uniform
// block's array length and the size check below must change with it.
inline constexpr int GlobalIllumMaxLights = 8;

// The uniform block "GlobalIllumShaderData" (std140, binding 0), byte for byte. The
// matrices keep the engine's row-major layout.
struct TGlobalIllumShaderData {
  fmx::TMatrix3D ViewMatrix;
  fmx::TMatrix3D ProjMatrix;
  fmx::TVector3D CanvasSize;
  fmx::TPoint3D VoxelCenter;
  std::int32_t GlobalIllum = 0;
  std::int32_t VoxelSize = 0;
  Single ShadowStrength = 0;
  Single Reflection = 0;
  std::int32_t NumberOfLights = 0;
  TNorvaleShaderLight Lights[GlobalIllumMaxLights];
};
// These size and offset checks tie the struct to the std140 layout the shader reads. A field
// change that moves any data fails the build instead of feeding the shader shifted values.
static_assert(sizeof(fmx::TMatrix3D) == 64);
static_assert(sizeof(TGlobalIllumShaderData) == 1328);
static_assert(offsetof(TGlobalIllumShaderData, ProjMatrix) == 64);
// CanvasSize takes a full 16-byte slot, from byte 128 to byte 144.
static_assert(offsetof(TGlobalIllumShaderData, CanvasSize) == 128);
static_assert(offsetof(TGlobalIllumShaderData, VoxelCenter) == 144);
// VoxelCenter is a 12-byte point. GlobalIllum therefore packs into the fourth word of its 16-byte
// slot at 156, which std140 allows for a scalar that follows a vec3.
static_assert(offsetof(TGlobalIllumShaderData, GlobalIllum) == 156);
static_assert(offsetof(TGlobalIllumShaderData, VoxelSize) == 160);
static_assert(offsetof(TGlobalIllumShaderData, ShadowStrength) == 164);
static_assert(offsetof(TGlobalIllumShaderData, Reflection) == 168);
static_assert(offsetof(TGlobalIllumShaderData, NumberOfLights) == 172);
// NumberOfLights ends at 176, which is already a multiple of 16, so the light array needs no
// padding before it.
static_assert(offsetof(TGlobalIllumShaderData, Lights) == 176);

class TGlobalIllumMaterial;

// Supplies the pass's material through CreateMaterial. Its empty DoPassesChanged means a change in
// the pass list causes no work here.
class TGlobalIllumMaterialSource : public TNorvaleRenderPassMaterialSource {
  NV_CLASS(TGlobalIllumMaterialSource, TNorvaleRenderPassMaterialSource)
 public:
  explicit TGlobalIllumMaterialSource(TNorvaleRenderPassController* AOwnerPass)
      : TNorvaleRenderPassMaterialSource(AOwnerPass) {}

 protected:
  fmx::TMaterial* CreateMaterial() override;
  void DoPassesChanged() override {}
};

class TGlobalIllumMaterial : public TNorvaleRenderPassMaterial {
  NV_CLASS(TGlobalIllumMaterial, TNorvaleRenderPassMaterial)
 public:
  explicit TGlobalIllumMaterial(TNorvaleRenderPassMaterialSource* ASource);
  ~TGlobalIllumMaterial() override;

  fmx::TTexture* PositionTexture() const { return FPositionTexture; }
  virtual void SetPositionTexture(fmx::TTexture* AValue);
  fmx::TTexture* NormalsTexture() const { return FNormalsTexture; }
  virtual void SetNormalsTexture(fmx::TTexture* AValue);
  const TGlobalIllumShaderData& ShaderData() const { return FShaderData; }
  // Gives writable access to the same block that ShaderData exposes, so callers can fill the
  // uniform values in place.
  TGlobalIllumShaderData& ShaderDataRef() { return FShaderData; }

  static const char* VertexShaderText();
  static const char* FragmentShaderText();

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  fmx::TTexture* FPositionTexture = nullptr;
  fmx::TTexture* FNormalsTexture = nullptr;
  // Value-initialized, so every field starts at zero, the light array included, until something
  // writes it.
  TGlobalIllumShaderData FShaderData{};
  std::shared_ptr<fmx::TContextShader> FVertexShader;
  std::shared_ptr<fmx::TContextShader> FPixelShader;
  std::string FNumber;
};

class TNorvaleRenderPassGlobalIllum : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassGlobalIllum, TNorvaleRenderPassController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassGlobalIllum)
 public:
  explicit TNorvaleRenderPassGlobalIllum(rtl::TComponent* AOwner) : TNorvaleRenderPassGlobalIllum(AOwner, "") {}
  TNorvaleRenderPassGlobalIllum(rtl::TComponent* AOwner, std::string AId)
      : TNorvaleRenderPassController(AOwner, std::move(AId)) {}
  ~TNorvaleRenderPassGlobalIllum() override;

  // The static form and the virtual form both answer true, so the pass counts as internal whether
  // it is asked through the class or through an instance.
  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }

  fmx::TTexture* Position() const;
  void SetPosition(fmx::TTexture* AValue);
  fmx::TTexture* Normals() const;
  void SetNormals(fmx::TTexture* AValue);
  TNorvaleRenderPassController* VoxelGeometry() const { return FVoxelGeometryPass; }
  // A pass that is no voxelization pass is stored as nil.
  void SetVoxelGeometry(TNorvaleRenderPassController* AValue);
  Single ShadowStrength() const;
  void SetShadowStrength(Single AValue);
  Single ReflectionStrength() const;
  void SetReflectionStrength(Single AValue);
  TGlobalIllumMaterial* Material() const;

 protected:
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;
  void CreateRenderer() override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  // Returns the source the controller already exposes through Shader() instead of building another
  // one.
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override { return Shader(); }
  void InitDefaults() override;

 private:
  TNorvaleRenderPassController* FVoxelGeometryPass = nullptr;
};

// The variant a composite renderer creates for itself.
class TNorvaleRenderPassEmbeddedGlobalIllum : public TNorvaleRenderPassGlobalIllum {
  // Differs from its base only in class identity; both internal-pass answers stay true.
  NV_CLASS(TNorvaleRenderPassEmbeddedGlobalIllum, TNorvaleRenderPassGlobalIllum)
 public:
  explicit TNorvaleRenderPassEmbeddedGlobalIllum(rtl::TComponent* AOwner)
      : TNorvaleRenderPassEmbeddedGlobalIllum(AOwner, "") {}
  TNorvaleRenderPassEmbeddedGlobalIllum(rtl::TComponent* AOwner, std::string AId)
      : TNorvaleRenderPassGlobalIllum(AOwner, std::move(AId)) {}
  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }
};

}  // namespace Norvale
