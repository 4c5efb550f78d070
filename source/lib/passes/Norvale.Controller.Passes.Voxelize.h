// The voxelization pass: renders the visible scene eight times per frame into a cascaded
// voxel grid (one RGBA8 3D image, the eight levels one behind the other along its depth),
// each level centred in front of the camera at its own scale. A geometry shader projects
// every triangle onto its dominant axis and the fragment shader lights the fragment with up
// to eight scene lights and stores the colour into its cell. The global-illumination pass
// traces cones through the grid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Norvale.Controller.h"

namespace Norvale {

inline constexpr int VoxelizeMaxLights = 8;
inline constexpr int VoxelLevels = 8;

// GLSL struct TVoxelMaterial (std140), 48 bytes.
struct TVoxelMaterial {
  fmx::TVector3D DiffuseColor;
  fmx::TVector3D SpecularColor;
  Single DiffuseReflectivity = 0;
  Single SpecularReflectivity = 0;
  Single Emissivity = 0;
  Single Transparency = 0;
};
static_assert(sizeof(TVoxelMaterial) == 48);
static_assert(offsetof(TVoxelMaterial, SpecularColor) == 16);
static_assert(offsetof(TVoxelMaterial, DiffuseReflectivity) == 32);
static_assert(offsetof(TVoxelMaterial, SpecularReflectivity) == 36);
static_assert(offsetof(TVoxelMaterial, Emissivity) == 40);
static_assert(offsetof(TVoxelMaterial, Transparency) == 44);

// The uniform block "VoxelizeShaderData" (std140, binding 0), byte for byte.
struct TVoxelizeShaderData {
  TVoxelMaterial Material;
  fmx::TPoint3D TextureOffset;
  std::int32_t NumberOfLights = 0;
  TNorvaleShaderLight Lights[VoxelizeMaxLights];
};
static_assert(sizeof(TVoxelizeShaderData) == 1216);
static_assert(offsetof(TVoxelizeShaderData, TextureOffset) == 48);
static_assert(offsetof(TVoxelizeShaderData, NumberOfLights) == 60);
static_assert(offsetof(TVoxelizeShaderData, Lights) == 64);

class TVoxelizeMaterial;
class TNorvaleRenderPassVoxelize;

class TVoxelizeMaterialSource : public TNorvaleRenderPassMaterialSource {
  NV_CLASS(TVoxelizeMaterialSource, TNorvaleRenderPassMaterialSource)
 public:
  explicit TVoxelizeMaterialSource(TNorvaleRenderPassController* AOwnerPass)
      : TNorvaleRenderPassMaterialSource(AOwnerPass) {}

 protected:
  fmx::TMaterial* CreateMaterial() override;
  void DoPassesChanged() override {}
};

class TVoxelizeMaterial : public TNorvaleRenderPassMaterial {
  NV_CLASS(TVoxelizeMaterial, TNorvaleRenderPassMaterial)
 public:
  explicit TVoxelizeMaterial(TNorvaleRenderPassMaterialSource* ASource);
  ~TVoxelizeMaterial() override;

  Single SceneScale() const { return FSceneScale; }
  void SetSceneScale(Single AValue) { FSceneScale = AValue; }
  const fmx::TPoint3D& VoxelCenter() const { return FVoxelCenter; }
  Single FocalLength() const { return FFocalLength; }
  // Clamped to 1..50.
  void SetFocalLength(Single AValue);
  const fmx::TPoint3D& TextureOffset() const { return FVoxelizeParams.TextureOffset; }
  void SetTextureOffset(const fmx::TPoint3D& AValue) { FVoxelizeParams.TextureOffset = AValue; }
  const TVoxelizeShaderData& Params() const { return FVoxelizeParams; }
  fmx::TContextShader* GeometryShader() const { return FGeometryShader.get(); }
  // How often the block went to the GPU: only when its bytes changed since the last time.
  Integer ParamsUploads() const { return FParamsUploads; }
  // How often the volume was bound as the writable image: once per pass, not per draw.
  Integer ImageBinds() const { return FImageBinds; }
  // How often one of "ModelViewProjectionMatrix", "VoxelCenter" and "SceneScale" went to
  // the program: only when its value differs from the one the program holds.
  Integer UniformUploads() const { return FUniformUploads; }
  // The next apply binds the volume again (the pass begins; other work may have bound
  // another image since the last one).
  void ForgetImageBinding() { FBoundImage = nullptr; }

  static const char* VertexShaderText();
  static const char* GeometryShaderText();
  static const char* FragmentShaderText();

 protected:
  void DoInitialize() override;
  void DoApply(fmx::TContext3D* AContext) override;
  // Puts back the context states apply changed.
  void DoReset(fmx::TContext3D* AContext) override;

 private:
  // The states apply changed, as they were before: a pass run sets the voxelization states
  // once for all its draws, so there apply changes none and reset restores none.
  std::vector<fmx::TContextState> FStatesToRestore;
  // The owner pass as a voxelization pass (nil for any other).
  TNorvaleRenderPassVoxelize* OwnerVoxelize(TNorvaleRenderPassController* AOwner);
  // Uploads the block when its bytes changed, else puts its buffer back on its binding point.
  void PushParams(TShaderProgram* AProgram);
  std::shared_ptr<fmx::TContextShader> FGeometryShader;
  std::shared_ptr<fmx::TContextShader> FTessEvalShader;  // none; stays empty
  Single FSceneScale = 64;
  fmx::TPoint3D FVoxelCenter{};
  Single FFocalLength = 10;
  TVoxelizeShaderData FVoxelizeParams{};
  std::shared_ptr<fmx::TContextShader> FVertexShader;
  std::shared_ptr<fmx::TContextShader> FPixelShader;
  std::string FNumber;
  rtl::TObject* FParamsProgram = nullptr;  // the program the values were last pushed to
  // The bytes last uploaded: the rasterizer holds the block of the draws still queued, so
  // uploading it again for every draw makes the driver finish them first.
  TVoxelizeShaderData FPushedParams{};
  bool FParamsPushed = false;
  Integer FParamsUploads = 0;
  // The values the program holds since this material last set them: a program keeps its
  // uniforms, so a draw of the same object or level needs no new upload.
  // True when AValue differs from what the program holds for the uniform in ASlot (and
  // keeps it as held from here on).
  bool UniformChanged(int ASlot, const void* AValue, std::size_t ASize);
  rtl::TObject* FUniformProgram = nullptr;
  NativeUInt FUniformProgramHandle = 0;
  std::array<rtl::Byte, sizeof(fmx::TMatrix3D)> FUniformBytes[3]{};
  bool FUniformHeld[3]{};
  Integer FUniformUploads = 0;
  // The volume bound as image on FBoundImageProgram since the pass began: binding it again
  // makes the driver finish every queued draw that writes to it.
  rtl::TObject* FBoundImage = nullptr;
  rtl::TObject* FBoundImageProgram = nullptr;
  Integer FImageBinds = 0;
  TNorvaleRenderPassController* FOwnerSeen = nullptr;
  TNorvaleRenderPassVoxelize* FOwner = nullptr;
  fmx::TTexture* FVolumeSeen = nullptr;
  TNorvaleTexture* FVolume = nullptr;
};

class TNorvaleRenderPassVoxelize : public TNorvaleRenderPassController {
  NV_CLASS(TNorvaleRenderPassVoxelize, TNorvaleRenderPassController)
  NV_PUBLISHED_DECL(TNorvaleRenderPassVoxelize)
 public:
  explicit TNorvaleRenderPassVoxelize(rtl::TComponent* AOwner) : TNorvaleRenderPassVoxelize(AOwner, "") {}
  TNorvaleRenderPassVoxelize(rtl::TComponent* AOwner, std::string AId);
  ~TNorvaleRenderPassVoxelize() override;

  Integer VoxelSize() const { return FVoxelSize; }
  // Rounded toward zero to a multiple of 32, kept within 32..512; rebuilds the renderer
  // and with it the voxel texture.
  void SetVoxelSize(Integer AValue);
  Single FocalLength() const;
  void SetFocalLength(Single AValue);
  fmx::TPoint3D VoxelCenter() const;
  // The voxel texture's texture, nil when there is none.
  fmx::TTexture* GetTexture3D() const;
  TNorvaleTextureBitmap* Voxels() const { return FVoxels; }
  TVoxelizeMaterial* Material() const;

  // The edge length of a level for a detail of 1 to 7 (the table; any other value gives
  // 64). With a context the detail is lowered until eight levels fit the context's largest
  // 3D texture; the detail reached is handed back.
  static Integer GetVoxelSizeFromDetail(fmx::TContext3D* AContext, Integer& ADetail);
  // The same against a given largest 3D texture size.
  static Integer GetVoxelSizeFromDetail(Integer AMax3DSize, Integer& ADetail);

  fmx::TTexture* GetOutputTexture() override;
  void EndRenderPassRendering(fmx::TContext3D* AContext) override;
  bool IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const override;
  fmx::TMatrix3D GetProjectionMatrix(fmx::TContext3D* AContext) override;
  fmx::TMatrix3D GetTextureMatrix(fmx::TContext3D* AContext, bool AUseBias) override;
  using TNorvaleRenderPassController::GetProjectionMatrix;
  virtual void SetupMatrices(fmx::TContext3D* AContext);

 protected:
  void CreateRenderer() override;
  void DoOnCreateCompositeTexture(rtl::TObject* ASender, const fmx::TPoint& ASize, Single AScale,
                                  TNorvaleTextureBitmap*& ATexture) override;
  void DoOnRenderPass(Integer ACount, TRenderPass* APass) override;
  void SetupRenderPassInstance(TRenderPass* APass) override;
  TNorvaleRenderPassMaterialSource* CreateShaderSource() override;
  void InitDefaults() override;

 private:
  void FreeVoxels();
  TNorvaleTextureBitmap* FVoxels = nullptr;  // owned
  Integer FVoxelSize = 128;
  Single FVoxelTexScale = 1;  // the renderer's scale, given to the volume when it is made
  fmx::TMatrix3D FVoxelProjMatrix = fmx::TMatrix3D::Identity();
  fmx::TMatrix3D FVoxelTexMatrix = fmx::TMatrix3D::Identity();
};

// The variant a composite renderer creates for itself.
class TNorvaleRenderPassEmbeddedVoxelize : public TNorvaleRenderPassVoxelize {
  NV_CLASS(TNorvaleRenderPassEmbeddedVoxelize, TNorvaleRenderPassVoxelize)
 public:
  explicit TNorvaleRenderPassEmbeddedVoxelize(rtl::TComponent* AOwner) : TNorvaleRenderPassEmbeddedVoxelize(AOwner, "") {}
  TNorvaleRenderPassEmbeddedVoxelize(rtl::TComponent* AOwner, std::string AId)
      : TNorvaleRenderPassVoxelize(AOwner, std::move(AId)) {}
  static bool IsInternalRenderPass() { return true; }
  bool InternalRenderPass() const override { return true; }
};

}  // namespace Norvale
