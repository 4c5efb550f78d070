// TNorvaleMesh: the engine's drawable object. It holds one framework mesh data object in
// the engine's vertex format, a material source, instance transforms drawn by one
// instanced draw call, and child meshes; it mirrors a mesh definition. Also here: the
// instance items and their matrix cache, the vertex group (a sub-mesh drawing its own
// indices against its parent's vertices), the read-only views of a mesh tree and the mesh
// routines the physics system calls on framework meshes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "Norvale.Transform.h"
#include "fmx/MeshData.h"
#include "fmx/Objects3D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"

namespace Norvale {

class TNorvaleMesh;
class TNorvaleMaterialBehaviour;

using fmx::TMeshWrapMode;

// --- Instances -------------------------------------------------------------------------------

// One more placement of a mesh. Its Transform is a complete model matrix in scene
// coordinates (not combined with the mesh's own transform).
class TNorvaleMeshInstance : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleMeshInstance, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleMeshInstance)
 public:
  explicit TNorvaleMeshInstance(rtl::TCollection* ACollection);
  ~TNorvaleMeshInstance() override;

  std::string DisplayName() const override { return FName; }
  void SetDisplayName(const std::string& AValue) override { FName = AValue; }
  const fmx::TMatrix3D& Transform() const { return FTransform; }
  fmx::TPosition3D* Position() const { return FPosition.get(); }
  fmx::TPosition3D* Scale() const { return FScale.get(); }
  fmx::TPosition3D* RotationAngle() const { return FRotationAngle.get(); }
  fmx::TPosition3D* RotationCenter() const { return FRotationCenter.get(); }
  const fmx::TQuaternion3D& Quaternion() const { return FQuaternion; }

  // Takes ATransform as it is; the points are read back from it without notifications.
  void SetTransform(const fmx::TMatrix3D& ATransform);
  void AssignTo(rtl::TPersistent* ADest) override;

  virtual void RotationChanged(rtl::TObject* Sender);
  virtual void RotationXChanged(rtl::TObject* Sender);
  virtual void RotationYChanged(rtl::TObject* Sender);
  virtual void RotationZChanged(rtl::TObject* Sender);
  virtual void ResetRotationAngle();
  virtual void MatrixChanged(rtl::TObject* Sender);

 private:
  void AxisChanged(int AAxis);
  void CollectionChanged();

  std::string FName;
  fmx::TMatrix3D FTransform = fmx::TMatrix3D::Identity();
  std::unique_ptr<fmx::TPosition3D> FPosition;
  fmx::TQuaternion3D FQuaternion = fmx::TQuaternion3D::Identity();
  std::unique_ptr<fmx::TPosition3D> FRotationAngle;
  fmx::TPoint3D FSavedRotationAngle;
  std::unique_ptr<fmx::TPosition3D> FScale;
  std::unique_ptr<fmx::TPosition3D> FRotationCenter;
  int FUpdating = 0;
};

// The instance items and their matrix cache: entry 0 is the mesh's own slot (identity when
// built, overwritten with the mesh's model matrix before each draw), entries 1..n the items'
// matrices. Reading the pointer or the count of an empty cache makes it one identity matrix.
class TNorvaleMeshInstances : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleMeshInstances, rtl::TOwnedCollection)
 public:
  explicit TNorvaleMeshInstances(rtl::TPersistent* AOwner);

  TNorvaleMeshInstance* Items(int AIndex) const { return ItemAs<TNorvaleMeshInstance>(AIndex); }
  bool CacheUpdated() const { return FCacheUpdated; }
  void SetCacheUpdated(bool AValue) { FCacheUpdated = AValue; }
  const fmx::TMatrix3D* CachedInstancesPtr();
  rtl::Integer CachedInstancesCount();
  // The cache as it stands (no rebuild, no identity for an empty cache).
  const std::vector<fmx::TMatrix3D>& Cache() const { return FCachedInstances; }

  // Rebuilds the cache at once.
  void Changed();
  void UpdateInstanceCache();
  // The cache becomes AInstances[i] * ABaseTransform for every i.
  void UpdateInstanceCache(const fmx::TMatrix3D& ABaseTransform, const std::vector<fmx::TMatrix3D>& AInstances);
  std::vector<fmx::TMatrix3D> ToArray();
  // "failed to get instance transformation - invalid instance index" outside the cache.
  fmx::TMatrix3D GetInstance(rtl::Integer AIndex) const;
  // An empty cache first gets one (all-zero) entry; "failed to set instance transformation
  // - invalid instance index" outside the cache.
  void SetInstance(rtl::Integer AIndex, const fmx::TMatrix3D& AValue);
  rtl::Integer AddInstance(const fmx::TMatrix3D& ATransform, bool ACreateItem, const std::string& AName);
  bool DeleteInstance(rtl::Integer AIndex);
  void ClearInstances();

 private:
  std::vector<fmx::TMatrix3D> FCachedInstances;
  bool FCacheUpdated = false;
};

// --- Read-only views -------------------------------------------------------------------------

// An owned collection the designer shows; nothing is added from outside.
class TNorvaleReadOnlyCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleReadOnlyCollection, rtl::TOwnedCollection)
 public:
  using rtl::TOwnedCollection::TOwnedCollection;
  int FUpdating = 0;
};

class TNorvaleMeshMaterialCollectionItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleMeshMaterialCollectionItem, rtl::TCollectionItem)
 public:
  using rtl::TCollectionItem::TCollectionItem;
  fmx::TMaterialSource* Material() const { return FMaterial; }
  void SetMaterial(fmx::TMaterialSource* AValue) { FMaterial = AValue; }
  std::string DisplayName() const override;
  void SetDisplayName(const std::string&) override {}
  void Assign(rtl::TPersistent* ASource) override;

 private:
  fmx::TMaterialSource* FMaterial = nullptr;
};

class TNorvaleMeshMaterialCollection : public TNorvaleReadOnlyCollection {
  NV_CLASS(TNorvaleMeshMaterialCollection, TNorvaleReadOnlyCollection)
 public:
  explicit TNorvaleMeshMaterialCollection(rtl::TPersistent* AOwner);
  static void Update(TNorvaleMeshMaterialCollection* ACollection, TNorvaleMesh* AMesh);
  bool MaterialExists(fmx::TMaterialSource* AMaterial) const;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);
  bool BeginUpdateView();
  void EndUpdateView();
};

class TNorvaleMeshCollectionItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleMeshCollectionItem, rtl::TCollectionItem)
 public:
  using rtl::TCollectionItem::TCollectionItem;
  TNorvaleMesh* Mesh() const { return FMesh; }
  void SetMesh(TNorvaleMesh* AValue) { FMesh = AValue; }
  std::string DisplayName() const override;
  void SetDisplayName(const std::string&) override {}
  void Assign(rtl::TPersistent* ASource) override;

 private:
  TNorvaleMesh* FMesh = nullptr;
};

class TNorvaleMeshCollection : public TNorvaleReadOnlyCollection {
  NV_CLASS(TNorvaleMeshCollection, TNorvaleReadOnlyCollection)
 public:
  explicit TNorvaleMeshCollection(rtl::TPersistent* AOwner);
  static void Update(TNorvaleMeshCollection* ACollection, TNorvaleMesh* AMesh);
  bool MeshExists(TNorvaleMesh* AMesh) const;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);
};

class TNorvaleMeshBehaviourCollectionItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleMeshBehaviourCollectionItem, rtl::TCollectionItem)
 public:
  using rtl::TCollectionItem::TCollectionItem;
  TNorvaleMaterialBehaviour* Behaviour() const { return FBehaviour; }
  // Under an owner mesh: the previous behaviour leaves the tree, the new one joins it.
  void SetBehaviour(TNorvaleMaterialBehaviour* AValue);
  void ForgetBehaviour() { FBehaviour = nullptr; }
  // Without attaching or detaching (the view's own fill).
  void SetBehaviourReference(TNorvaleMaterialBehaviour* AValue) { FBehaviour = AValue; }
  std::string DisplayName() const override;
  void SetDisplayName(const std::string&) override {}
  void Assign(rtl::TPersistent* ASource) override;

 private:
  TNorvaleMaterialBehaviour* FBehaviour = nullptr;
};

class TNorvaleMeshBehaviourCollection : public TNorvaleReadOnlyCollection {
  NV_CLASS(TNorvaleMeshBehaviourCollection, TNorvaleReadOnlyCollection)
 public:
  explicit TNorvaleMeshBehaviourCollection(rtl::TPersistent* AOwner);
  static void Update(TNorvaleMeshBehaviourCollection* ACollection, TNorvaleMesh* AMesh);
  bool BehaviourExists(TNorvaleMaterialBehaviour* ABehaviour) const;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation);
  bool BeginUpdateView();
  void EndUpdateView();
};

// --- The mesh --------------------------------------------------------------------------------

// The vertex format of every mesh: position, normal, float colour, one texture coordinate,
// binormal and tangent.
fmx::TVertexFormats MeshVertexFormat();

class TNorvaleMesh : public TNorvaleTransform {
  NV_CLASS(TNorvaleMesh, TNorvaleTransform)
  NV_PUBLISHED_DECL(TNorvaleMesh)
  NV_FIELDS_DECL(TNorvaleMesh)
 public:
  explicit TNorvaleMesh(rtl::TComponent* AOwner);
  ~TNorvaleMesh() override;
  void Loaded() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  TNorvaleMeshInstances* Instances() const { return FInstances.get(); }
  void SetInstances(TNorvaleMeshInstances* AValue);
  TMeshWrapMode WrapMode() const { return FWrapMode; }
  virtual void SetWrapMode(TMeshWrapMode AValue);
  virtual bool IsStatic() const;
  virtual void SetIsStatic(bool AValue);
  virtual std::vector<fmx::TPoint3D> Coordinates() const;
  virtual void SetCoordinates(const std::vector<fmx::TPoint3D>& AValue);
  // Reads as empty.
  virtual rtl::TDictionary<rtl::Cardinal, TVertexData> Vertices() const {
    return rtl::TDictionary<rtl::Cardinal, TVertexData>();
  }
  virtual void SetVertices(const rtl::TDictionary<rtl::Cardinal, TVertexData>& AValue);
  virtual TNorvaleControl* Model();
  void SetModel(TNorvaleControl* AValue) { FModel = AValue; }
  virtual fmx::TMeshData* MeshData() const { return FData.get(); }
  std::shared_ptr<fmx::TMeshData> SharedMeshData() const { return FData; }
  virtual fmx::TMaterialSource* MaterialSource() const { return FMaterialSource; }
  virtual void SetMaterialSource(fmx::TMaterialSource* AValue);
  std::string ReferencedName() const override { return FReferencedName; }
  void SetReferencedName(const std::string& AValue) { FReferencedName = AValue; }
  TVertexJointsList* VertexJoints() const { return FVertexJoints.get(); }
  const std::vector<TNorvaleMesh*>& Meshes() const { return FMeshes; }
  bool ShowNormals() const { return FShowNormals; }
  void SetShowNormals(bool AValue) { FShowNormals = AValue; }
  fmx::TAlphaColor NormalsColor() const { return FNormalsColor; }
  void SetNormalsColor(fmx::TAlphaColor AValue) { FNormalsColor = AValue; }
  bool FlatShading() const { return FFlatShading; }
  void SetFlatShading(bool AValue);
  TNorvaleMeshMaterialCollection* Materials() const { return FMaterials.get(); }
  TNorvaleMeshBehaviourCollection* Behaviours() const { return FBehaviours.get(); }
  TNorvaleMeshCollection* MeshCollection() const { return FMeshCollection.get(); }

  void SetWidth(rtl::Single AValue) override;
  void SetHeight(rtl::Single AValue) override;
  void SetDepth(rtl::Single AValue) override;
  void SetFrustumCullingCheck(bool AValue) override;

  void LoadFromDefinition(TCustomDef* ADef) override;
  void StoreToDefinition(TCustomDef* ADef) override;
  void BuildChildren(TTransformDef* ADef) override;
  void ApplyDefinitionProperties(TTransformDef* ADef) override;
  fmx::TBoundingBox GetBoundingBox() override;
  // The world box of all the mesh draws: its own and each instance's (an instance places the
  // data through its matrix alone, wherever that is), so that culling and picking find them.
  fmx::TBoundingBox GetAbsoluteBoundingBox() override;
  void DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) override;
  // A copy shares its source's definition: a standalone one the copy's constructor made
  // (a primitive's) is let go of, and the shared one is held until its last mesh goes.
  void ShareDefinition(TCustomDef* AValue) override;

  virtual void UpdateChildInstances(const fmx::TMatrix3D& ABaseTransform, const std::vector<fmx::TMatrix3D>& AInstances);
  virtual fmx::TVertexBuffer* CreateVertexBuffer();
  virtual void RenderDebugLines(rtl::TObject* Sender, fmx::TContext3D* Context);
  virtual void AddToParentMesh();
  virtual void RemoveFromParentMesh();
  virtual void ApplyDefinitionToMeshData(TMeshDef* ADef, fmx::TMeshData* AData);
  virtual void GenerateVertexJoints(TControllerDef* AController, const fmx::TMatrix3D& ABindShapeMatrix);
  virtual bool VertexJointsExist() const { return FVertexJoints != nullptr; }
  virtual void ClearVertexJoints();
  virtual fmx::TMatrix3D GetMeshMatrix();
  virtual fmx::TBoundingBox GetUnwrappedBoundingBox();
  // The nearest hit of a world-space ray (as picking hands it to every 3D control) with the
  // child meshes and the mesh's own triangles where they are drawn: at the mesh's place and at
  // each instance's. The intersection and the normal are in world space.
  virtual bool RayCastIntersect(const fmx::TPoint3D& ARayPos, const fmx::TPoint3D& ARayDir,
                                fmx::TPoint3D& AIntersection, fmx::TPoint3D& ANormal);
  virtual void SetTwoSide(bool AValue);
  virtual void SetOpacityValue(rtl::Single AValue);
  virtual void SetVisibility(bool AValue);
  virtual void SetHitTestValue(bool AValue);

  rtl::Integer AddInstance(const fmx::TMatrix3D& ATransform);
  rtl::Integer AddInstanceItem(const std::string& AName, const fmx::TMatrix3D& ATransform);
  TNorvaleMeshInstance* AddInstanceItem(const std::string& AName);
  bool DeleteInstance(rtl::Integer AIndex);
  void ClearInstances();
  fmx::TMatrix3D GetInstance(rtl::Integer AIndex) const;
  void SetInstance(rtl::Integer AIndex, const fmx::TMatrix3D& AValue);

  void ApplyMaterialSource(fmx::TMaterialSource* ASource);
  void ApplyMaterialToAll(fmx::TMaterialSource* AMaterial);
  void ComputeTangentsAndBinormals();
  void ComputeAllNormalsAndTangents();
  static void SolveTangents(fmx::TMeshData* AData);
  void SetEnvironmentMapping(rtl::TComponent* ARenderPass, rtl::Single AReflections, rtl::Single ARefractions);
  void UnsetEnvironmentMapping(rtl::TComponent* ARenderPass);
  void UnsetAllEnvironmentMappings();
  void SetPBRProperties(rtl::Single AReflections, rtl::Single ARefractions, rtl::Single AAOBias,
                        rtl::Single ARoughness, rtl::Single AMetalness);
  void AttachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour);
  void DetachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour);
  bool MaterialBehaviourAttached(TNorvaleMaterialBehaviour* ABehaviour);

  // Rebuilds the three read-only views from the tree.
  void UpdateViews();

 protected:
  void Render() override;
  void RenderChildren() override {}
  // GetBoundingBox answers in the mesh's own space.
  bool BoundingBoxIsLocal() const override { return true; }
  bool DoRayCastIntersect(const fmx::TPoint3D& ARayPos, const fmx::TPoint3D& ARayDir,
                          fmx::TPoint3D& AIntersection) override;
  void DoAddObject(fmx::TFmxObject* AObject) override;
  void DoInsertObject(rtl::Integer AIndex, fmx::TFmxObject* AObject) override;
  void DoRemoveObject(fmx::TFmxObject* AObject) override;
  // The primitives' last build step: the mesh data moves into the definition, whose GPU
  // buffers are made on the main thread (queued), and the mesh keeps no CPU copy.
  void MakeStatic();
  TMeshDef* MeshDef() const { return dynamic_cast<TMeshDef*>(Def()); }
  // The material a draw takes: the material source's, else the default material (one colour,
  // placed by the model, view and projection matrices), shared by the meshes that use it.
  fmx::TMaterial* DrawMaterial();

 private:
  void ViewportChanged();
  // The OnRender the mesh gives itself: its debug lines. A copy gets its own again.
  struct TDebugLinesHandler {
    TNorvaleMesh* Mesh;
    void operator()(rtl::TObject* Sender, fmx::TContext3D* Context) const { Mesh->RenderDebugLines(Sender, Context); }
  };
  // A standalone definition (not a model's, nor part of one): the mesh frees it.
  static bool IsOwnDefinition(TCustomDef* ADef);

  TNorvaleControl* FModel = nullptr;
  // Shared with the vertex groups that draw against its vertex buffer.
  std::shared_ptr<fmx::TMeshData> FData;
  rtl::TOwned<TNorvaleMeshInstances> FInstances;
  TMeshWrapMode FWrapMode = TMeshWrapMode::Original;
  bool FShowNormals = false;
  fmx::TAlphaColor FNormalsColor = fmx::TAlphaColor(0xFFFF0000);
  fmx::TMaterialSource* FMaterialSource = nullptr;
  std::string FReferencedName;
  rtl::TOwned<TVertexJointsList> FVertexJoints;
  std::vector<TNorvaleMesh*> FMeshes;
  bool FFlatShading = false;
  rtl::TOwned<TNorvaleMeshMaterialCollection> FMaterials;
  rtl::TOwned<TNorvaleMeshBehaviourCollection> FBehaviours;
  rtl::TOwned<TNorvaleMeshCollection> FMeshCollection;
  std::shared_ptr<fmx::TMaterial> FDefaultMaterial;  // taken on the first draw without a source
};

// A sub-mesh that draws its own indices with its own material against its parent mesh's
// vertex buffer, without copying it. It shares ownership of the parent's mesh data, so the
// buffer stays valid whichever of the two is freed first.
class TNorvaleVertexGroup : public TNorvaleMesh {
  NV_CLASS(TNorvaleVertexGroup, TNorvaleMesh)
 public:
  explicit TNorvaleVertexGroup(rtl::TComponent* AOwner);
  ~TNorvaleVertexGroup() override;
  void LoadFromDefinition(TCustomDef* ADef) override;
  void StoreToDefinition(TCustomDef* ADef) override;
  void ApplyDefinitionToMeshData(TMeshDef* ADef, fmx::TMeshData* AData) override;
  fmx::TMeshData* MeshData() const override;
  // The parent mesh's vertex buffer the group draws against (nil before loading or
  // without a parent mesh).
  fmx::TVertexBuffer* SharedVertexBuffer() const;

 protected:
  void Render() override;

 private:
  // The parent's mesh data, kept alive by the group for as long as it draws against it.
  std::shared_ptr<fmx::TMeshData> FParentData;
};

// --- Mesh routines of framework meshes -------------------------------------------------------

fmx::TMeshData* GetCustomMeshData(fmx::TCustomMesh* AMesh);
fmx::TMatrix3D GetCustomMeshMatrix(fmx::TCustomMesh* AMesh);
void SetMeshAbsoluteTransform(fmx::TCustomMesh* AMesh, const fmx::TPoint3D& APosition, const fmx::TMatrix& ARotation);

}  // namespace Norvale
