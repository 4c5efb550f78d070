// TNorvaleModel: the scene component that shows a whole loaded model. It mirrors a model
// definition with its sub-meshes, segments, cameras and lights, loads through the loader
// registry (from a file named by Source, an asset package, a stream or a definition), and
// keeps the loaded model in the form description as NV3 data ("BinaryData") with its
// texture bitmaps ("TextureCache"), so a form restores its models without their files.
//
// Definition ownership: a definition that belongs to an asset package is never freed here.
// Any other is freed by the last model holding it (copies and models loaded from one
// definition share it); a definition marked standalone survives the model's destruction.
#pragma once

#include <string>
#include <vector>

#include "Norvale.Animation.h"
#include "Norvale.DefTypes.h"
#include "Norvale.Mesh.h"
#include "fmx/Materials.h"
#include "fmx/Objects3D.h"
#include "fmx/Shaders.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Streams.h"

// Defined with the model component: a program that keeps this symbol (the build asks the
// linker for it) gets the model's registrations with the layers below, which nothing else
// there refers to.
extern "C" const int NorvaleSceneLinked;

namespace Norvale {

class TNorvaleAssetsManager;
class TNorvaleAssetsPackage;

// The colour the model's wireframe draws with: every pixel in one colour, positions through
// the camera. (The framework's colour material source stand-in is no material source
// component yet.)
class TNorvaleColorMaterial : public fmx::TMaterial {
  NV_CLASS(TNorvaleColorMaterial, fmx::TMaterial)
 public:
  TNorvaleColorMaterial() = default;
  // The program goes with its stages.
  ~TNorvaleColorMaterial() override;
  fmx::TAlphaColor Color() const { return FColor; }
  void SetColor(fmx::TAlphaColor AValue) { FColor = AValue; }
  std::string GetMaterialProperty(TProperty AProperty) const override;

 protected:
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  fmx::TAlphaColor FColor = fmx::TAlphaColor(0xFFFFFFFF);
  rtl::TOwned<fmx::TContextShader> FVS;
  rtl::TOwned<fmx::TContextShader> FPS;
};

class TNorvaleColorMaterialSource : public fmx::TMaterialSource {
  NV_CLASS(TNorvaleColorMaterialSource, fmx::TMaterialSource)
 public:
  explicit TNorvaleColorMaterialSource(rtl::TComponent* AOwner) : fmx::TMaterialSource(AOwner) {}
  fmx::TAlphaColor Color() const;
  void SetColor(fmx::TAlphaColor AValue);

 protected:
  fmx::TMaterial* CreateMaterial() override { return rtl::Create<TNorvaleColorMaterial>(); }
};

class TNorvaleModel : public TNorvaleMesh {
  NV_CLASS(TNorvaleModel, TNorvaleMesh)
  NV_PUBLISHED_DECL(TNorvaleModel)
  NV_FIELDS_DECL(TNorvaleModel)
 public:
  using TInterpolators = rtl::TDictionary<std::string, TPropertyKeyAnimation*>;

  explicit TNorvaleModel(rtl::TComponent* AOwner);
  // The interpolators, the animation manager and the colour wireframe material.
  void AfterConstruction() override;
  ~TNorvaleModel() override;

  void DefineProperties(rtl::TFiler* AFiler) override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  bool Wireframe() const { return FWireframe; }
  void SetWireframe(bool AValue) { FWireframe = AValue; }
  fmx::TMaterialSource* WireframeMaterial() const { return FWireframeMat; }
  const TInterpolators& Interpolators() const { return FInterpolators; }
  TNorvaleAnimationManager* AnimationManager() const { return FAnimationManager; }
  TModelMetaDef* MetaData() const;
  bool ShowJoints() const;
  void SetShowJoints(bool AValue);
  fmx::TAlphaColor JointsColor() const;
  void SetJointsColor(fmx::TAlphaColor AValue);

  TNorvaleAssetsManager* AssetsManager() const { return FAssetsManager; }
  virtual void SetAssetsManager(TNorvaleAssetsManager* AValue);
  virtual TNorvaleAssetsPackage* Package();
  const std::string& PackageName() const { return FPackageName; }
  virtual void SetPackageName(const std::string& AValue);
  const std::string& Source() const { return FSource; }
  // Never raises: failures are shown in a message box.
  virtual void SetSource(const std::string& AValue);
  virtual rtl::TBytesStream* GetBinaryData() const { return FBinaryData.get(); }
  virtual void SetBinaryData(rtl::TStream* AStream);
  virtual void LoadFromBinaryData();
  TNorvaleBitmapCache* TextureCache() const { return FTextureCache.get(); }

  virtual void Clear();
  // Nothing for nil. Builds the tree (cameras, lights, meshes, segments, animations) and
  // applies the definition's properties.
  virtual void LoadFromDefinition(TModelDef* ADef);
  using TNorvaleMesh::LoadFromDefinition;
  void StoreToDefinition(TCustomDef* ADef) override;
  void ApplyDefinitionProperties(TTransformDef* ADef) override;
  // Writes the definition as NV3 data (BSON, zipped) into the binary data, with the texture
  // cache filled from the definition; raises on failure.
  void UpdateBinaryData();

  virtual void LoadFromFile(TNorvaleAssetsPackage* APackage, const std::string& AFilename,
                            TAnimationCachingFlags ACaching);
  virtual void LoadFromFile(const TNorvaleLoadOptions& AOptions);
  virtual void LoadFromStream(TNorvaleAssetsPackage* APackage, rtl::TStream* AStream, const std::string& APath,
                              TAnimationCachingFlags ACaching);
  virtual void LoadFromStream(rtl::TStream* AStream, const TNorvaleLoadOptions& AOptions);
  static TNorvaleModel* LoadNewModelFromFile(rtl::TComponent* AOwner, TNorvaleAssetsPackage* APackage,
                                             const std::string& AFilename, TAnimationCachingFlags ACaching);
  static TNorvaleModel* LoadNewModelFromFile(rtl::TComponent* AOwner, const TNorvaleLoadOptions& AOptions);
  static TNorvaleModel* LoadNewModelFromStream(rtl::TComponent* AOwner, TNorvaleAssetsPackage* APackage,
                                               rtl::TStream* AStream, const std::string& APath,
                                               TAnimationCachingFlags ACaching);
  static TNorvaleModel* LoadNewModelFromStream(rtl::TComponent* AOwner, rtl::TStream* AStream,
                                               const TNorvaleLoadOptions& AOptions);
  static TNorvaleModel* LoadNewModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef, TAnimationCachingFlags ACaching);
  static TNorvaleModel* LoadNewModelFromDef(rtl::TComponent* AOwner, TModelDef* ADef,
                                            const TNorvaleLoadOptions& AOptions);

  virtual TNorvaleAnimation* AddAnimationFromFile(const std::string& AFilename, TAnimationCachingFlags ACaching);
  virtual TNorvaleAnimation* AddAnimationFromStream(rtl::TStream* AStream, const std::string& AFileName,
                                                    TAnimationCachingFlags ACaching);

  // "interpolator %s already exists in %s" for a name present.
  void AddInterpolator(const std::string& AName, TPropertyKeyAnimation* AInterpolator);
  TPropertyKeyAnimation* FindInterpolator(const std::string& AName) const;
  TPropertyKeyAnimation* FindInterpolatorByDef(const TCustomDef* ADef) const;
  TNorvaleControl* FindControlByDeepSearch(const std::string& AName) const override;
  TNorvaleControl* FindControlByDefDeepSearch(TCustomDef* ADef) override;
  // Nothing for an empty name; "result list not assigned" without a list. An interpolator
  // of that name is reported as a hit by key.
  void FindControlsByDeepSearch(const std::string& AName, TNorvaleControlHits* AResult) const override;
  // The interpolator of that name, when there is one (FindControlByDeepSearch answers only
  // engine controls).
  rtl::TComponent* FindComponentByDeepSearch(const std::string& AName) const;

  // The first owned armature; nil when the model owns none.
  rtl::TComponent* GetFirstArmature() const;
  // Moves the contents of the segment "<AId>_Seg" into AObj and frees the segment.
  void ResolvingSegment(const std::string& AId, TNorvaleTransform* AObj);
  // The ownership (ACompHierarchy) or parent/child tree to the log.
  void DebugOut(bool ACompHierarchy);

  void DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) override;
  // A copy holds its source's model definition; the one it held before is let go.
  void ShareDefinition(TCustomDef* AValue) override;

 protected:
  void Render() override;

  virtual void ForgetWireframeMaterial() { FWireframeMat = nullptr; }
  virtual void ForgetInterpolators() { FInterpolators.Clear(); }
  virtual void ForgetAnimationManager() { FAnimationManager = nullptr; }
  virtual void FreeAnimationManager();
  virtual void FreeInterpolators();
  virtual void FreeWireframeMaterial();
  virtual void ResetAnimationManager();
  virtual void ResetInterpolators();
  virtual void CreateWireframeMaterial();
  virtual void ResetModelParts();
  TNorvaleAnimation* AddAnimationFromDef(TAnimationDef* ADef);

 private:
  // Every control of the tree lets go of its definition; the model's own definition is then
  // freed unless a package holds it, another model shares it or (AKeepStandalone) it is
  // marked standalone.
  void ReleaseDefinition(bool AKeepStandalone);
  void StoreBinaryData();
  TNorvaleLoadOptions BinaryDataOptions() const;

  bool FWireframe = false;
  fmx::TMaterialSource* FWireframeMat = nullptr;
  TInterpolators FInterpolators;
  TNorvaleAnimationManager* FAnimationManager = nullptr;
  TNorvaleAssetsManager* FAssetsManager = nullptr;
  TNorvaleAssetsPackage* FPackage = nullptr;
  std::string FPackageName;
  std::string FSource;
  rtl::TOwned<rtl::TBytesStream> FBinaryData;
  rtl::TOwned<TNorvaleBitmapCache> FTextureCache;
};

// Start-up and end: the model class enters and leaves the class registries.
void InitializeModelComponent();
void FinalizeModelComponent();

}  // namespace Norvale
