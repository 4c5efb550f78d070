/*
 * Puts definition-built meshes into the scene: each TNorvaleMesh holds framework mesh data and
 * draws either that data or, for a static definition, the definition's GPU buffers, placed through
 * GetMeshMatrix and the absolute matrix. Instance items feed a matrix cache on
 * TNorvaleMeshInstances whose entry 0 is the mesh's own place, rewritten at each draw. The cache
 * is pushed down to child meshes and read by drawing, bounding boxes and ray casts. Child meshes
 * are tracked in FMeshes, and most setters recurse through it. Three read-only views (materials,
 * behaviours, direct child meshes) are rebuilt by UpdateViews, and standalone definitions are
 * shared through HoldDefinition and ReleaseDefinition. Vertex groups draw their own indices
 * against the parent mesh's vertex buffer.
 */
#include "Norvale.Mesh.h"

#include <cmath>
#include <limits>

#include "Norvale.Context.h"
#include "Norvale.Controller.h"
#include "Norvale.Material.Behaviour.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Material.h"
#include "Norvale.Model.h"
#include "Norvale.Segment.h"
#include "Norvale.Utils.Geometry.h"
#include "Norvale.Utils.Math.h"
#include "Norvale.Viewport.h"
#include "rtl/Format.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleMeshInstance, "Norvale.Mesh")
NV_PUBLISHED(TNorvaleMeshInstance) {
  using I = TNorvaleMeshInstance;
  // Position, Scale, RotationAngle and RotationCenter are published through getters only: callers
  // edit the objects, and their OnChange handlers rebuild the transform.
  return {
      Prop("DisplayName", &I::DisplayName, &I::SetDisplayName),
      Prop("Position", &I::Position),
      Prop("Scale", &I::Scale),
      Prop("RotationAngle", &I::RotationAngle),
      Prop("RotationCenter", &I::RotationCenter),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleMeshInstances, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleReadOnlyCollection, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMeshMaterialCollectionItem, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMeshMaterialCollection, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMeshCollectionItem, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMeshCollection, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMeshBehaviourCollectionItem, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMeshBehaviourCollection, "Norvale.Mesh")
NV_IMPLEMENT_CLASS(TNorvaleMesh, "Norvale.Mesh")
// The vertex list a key animation looks for on its parent (it reads as empty).
using TMeshVertices = rtl::TDictionary<rtl::Cardinal, TVertexData>;
// Type info for the vertex dictionary, registered as a record named "TVertices". Its comparison
// lambda always returns false, so two values never compare equal.
inline const rtl::TTypeInfo* NvTypeInfo(TMeshVertices*) {
  static const rtl::TTypeInfo info = rtl::detail::MakeRecordInfo(
      "TVertices", typeid(TMeshVertices), [](const std::any&, const std::any&) { return false; });
  return &info;
}
NV_PUBLISHED(TNorvaleMesh) {
  using C = TNorvaleMesh;
  // Vertices is not stored, so streaming never writes the vertex dictionary back.
  return {
      Prop("FrustumCullingCheck", &C::FrustumCullingCheck, &C::SetFrustumCullingCheck).Default(true),
      Prop("Instances", &C::Instances, &C::SetInstances),
      Prop("WrapMode", &C::WrapMode, &C::SetWrapMode).Default(TMeshWrapMode::Original),
      Prop("MaterialSource", &C::MaterialSource, &C::SetMaterialSource),
      Prop("Vertices", &C::Vertices, &C::SetVertices).Stored(false),
  };
}
// The read-only views (materials, behaviours, meshes) are rebuilt from the tree and the
// vertex joints come from the definition: neither is copied.
NV_FIELDS(TNorvaleMesh) {
  using C = TNorvaleMesh;
  // Besides the views and vertex joints, FBehaviours and FDefaultMaterial are not copied either;
  // the shared default material is looked up again on the first draw.
  return {
      Field("FModel", &C::FModel),
      Field("FData", &C::FData),
      Field("FInstances", &C::FInstances),
      Field("FWrapMode", &C::FWrapMode),
      Field("FShowNormals", &C::FShowNormals),
      Field("FNormalsColor", &C::FNormalsColor),
      Field("FMaterialSource", &C::FMaterialSource),
      Field("FReferencedName", &C::FReferencedName),
      Field("FMeshes", &C::FMeshes),
      Field("FFlatShading", &C::FFlatShading),
  };
}
NV_IMPLEMENT_CLASS(TNorvaleVertexGroup, "Norvale.Mesh")

using fmx::TBoundingBox;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

namespace {

// Registration and the material search hook are installed during static initialisation. The hook
// returns the mesh's model as the search root, or null for an owner that is not a mesh.
const bool GMeshRegistered = [] {
  rtl::RegisterClass(TNorvaleMesh::StaticClass());
  rtl::RegisterClass(TNorvaleVertexGroup::StaticClass());
  // Materials made for a mesh are shared across its model.
  TNorvaleMaterial::SetSearchRootFunc([](fmx::TFmxObject* AOwner) -> rtl::TComponent* {
    auto* mesh = dynamic_cast<TNorvaleMesh*>(AOwner);
    return mesh ? mesh->Model() : nullptr;
  });
  return true;
}();

// Each coordinate is compared on its own against the same absolute tolerance.
bool Near(const TPoint3D& A, const TPoint3D& B, Single AEpsilon) {
  return std::fabs(A.X - B.X) <= AEpsilon && std::fabs(A.Y - B.Y) <= AEpsilon && std::fabs(A.Z - B.Z) <= AEpsilon;
}

// Into [0, 360).
Single NormalizeAngle(Single AValue) {
  // For example, 725 gives 725 - 720 = 5, and -30 gives -30 - 0 = -30, then 330.
  Single v = AValue - 360.0f * std::trunc(AValue / 360.0f);
  if (v < 0) v += 360.0f;
  return v;
}

// A box with any NaN bound, or with a minimum above its maximum, counts as invalid; GetMeshMatrix
// then falls back to identity.
bool InvalidBox(const TBoundingBox& B) {
  const Single values[] = {B.Left, B.Top, B.Near, B.Right, B.Bottom, B.Far};
  for (Single v : values)
    if (std::isnan(v)) return true;
  return B.Left > B.Right || B.Top > B.Bottom || B.Near > B.Far;
}

// Null both for a null source and for any source that is not the default material source, so the
// callers below skip such meshes.
TNorvaleDefaultMaterialSource* DefaultSource(fmx::TMaterialSource* ASource) {
  return dynamic_cast<TNorvaleDefaultMaterialSource*>(ASource);
}

}  // namespace

// Position, normal, colour, texture coordinate, binormal and tangent. The mesh constructor and
// CreateVertexBuffer both use it, so all of a mesh's vertex buffers share one layout.
fmx::TVertexFormats MeshVertexFormat() {
  using F = fmx::TVertexFormat;
  return fmx::TVertexFormats{F::Vertex, F::Normal, F::ColorF0, F::TexCoord0, F::BiNormal, F::Tangent};
}

// --- TNorvaleMeshInstance --------------------------------------------------------------------

TNorvaleMeshInstance::TNorvaleMeshInstance(rtl::TCollection* ACollection)
    : rtl::TCollectionItem(ACollection),
      FPosition(std::make_unique<fmx::TPosition3D>()),
      FRotationAngle(std::make_unique<fmx::TPosition3D>()),
      FScale(std::make_unique<fmx::TPosition3D>(TPoint3D{1, 1, 1})),
      FRotationCenter(std::make_unique<fmx::TPosition3D>()) {
  // Position, scale and centre changes rebuild the matrix directly; rotation changes first go
  // through the handlers that fold angle deltas into FQuaternion.
  FPosition->OnChange = [this](rtl::TObject* S) { MatrixChanged(S); };
  FScale->OnChange = [this](rtl::TObject* S) { MatrixChanged(S); };
  FRotationCenter->OnChange = [this](rtl::TObject* S) { MatrixChanged(S); };
  FRotationAngle->OnChange = [this](rtl::TObject* S) { RotationChanged(S); };
  FRotationAngle->OnChangeX = [this](rtl::TObject* S) { RotationXChanged(S); };
  FRotationAngle->OnChangeY = [this](rtl::TObject* S) { RotationYChanged(S); };
  FRotationAngle->OnChangeZ = [this](rtl::TObject* S) { RotationZChanged(S); };
  // The new item is announced at once, so the owning collection's cache already has an entry for
  // it.
  CollectionChanged();
}

TNorvaleMeshInstance::~TNorvaleMeshInstance() {
  // The collection is read before the item detaches, so it can still be told of the removal
  // afterwards.
  rtl::TCollection* collection = Collection();
  FPosition.reset();
  FRotationAngle.reset();
  FScale.reset();
  FRotationCenter.reset();
  if (collection) {
    // Detaching comes before Changed, so the rebuilt cache no longer counts this item.
    SetCollection(nullptr);
    if (auto* instances = dynamic_cast<TNorvaleMeshInstances*>(collection)) instances->Changed();
  }
}

// Only an owning TNorvaleMeshInstances is notified; any other collection is left alone.
void TNorvaleMeshInstance::CollectionChanged() {
  if (auto* instances = dynamic_cast<TNorvaleMeshInstances*>(Collection())) instances->Changed();
}

void TNorvaleMeshInstance::MatrixChanged(rtl::TObject*) {
  // FUpdating is raised by AssignTo so the many point writes do not each rebuild the matrix.
  if (FUpdating > 0) return;
  TMatrix3D m = TMatrix3D::Identity();
  // Points multiply from the left, so the order is scale, then rotation, then translation. For
  // example, scale 2 and position (1, 0, 0) take (1, 0, 0) to (2, 0, 0) and then (3, 0, 0). Parts
  // that are within tolerance of identity are skipped.
  if (!Near(FScale->Point(), {1, 1, 1}, 0.0001f)) m = m * TMatrix3D::CreateScaling(FScale->Point());
  // All angles at zero restart rotation tracking from identity, discarding any quaternion built up
  // by earlier deltas.
  if (Near(FRotationAngle->Point(), {0, 0, 0}, 0.0001f)) {
    FSavedRotationAngle = {0, 0, 0};
    FQuaternion = fmx::TQuaternion3D::Identity();
  } else {
    // The rotation comes from the accumulated quaternion, not from the displayed angles.
    const TMatrix3D r = TMatrix3D::Create(FQuaternion);
    const TPoint3D c = FRotationCenter->Point();
    if (Near(c, {0, 0, 0}, 0.001f))
      m = m * r;
    else
      m = m * (TMatrix3D::CreateTranslation(-1.0f * c) * r * TMatrix3D::CreateTranslation(c));
  }
  if (!Near(FPosition->Point(), {0, 0, 0}, 0.001f)) m = m * TMatrix3D::CreateTranslation(FPosition->Point());
  FTransform = m;
  CollectionChanged();
}

// The quaternion is built up from deltas: for each axis, the change from the saved angle, taken
// into [0, 360), turns FQuaternion about that axis.
void TNorvaleMeshInstance::RotationChanged(rtl::TObject*) {
  if (FUpdating > 0) return;
  static const TPoint3D axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  TPoint3D angles = FRotationAngle->Point();
  // The saved values are the angles as set, not normalised, which is why each delta is normalised.
  // For example, saved X 0 and new X 370 turn 10 degrees, display 10 and save 370; setting 20 then
  // gives NormalizeAngle(20 - 370) = 10 again.
  const TPoint3D before = angles;
  Single* a[3] = {&angles.X, &angles.Y, &angles.Z};
  const Single saved[3] = {FSavedRotationAngle.X, FSavedRotationAngle.Y, FSavedRotationAngle.Z};
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    const Single delta = NormalizeAngle(*a[i] - saved[i]);
    if (delta != 0 || std::isnan(delta)) {
      FQuaternion = FQuaternion * fmx::TQuaternion3D::Create(axes[i], delta * static_cast<Single>(M_PI) / 180.0f);
      *a[i] = NormalizeAngle(*a[i]);
      changed = true;
    }
  }
  if (changed) {
    FSavedRotationAngle = before;
    // The normalised angles are written back without firing OnChange, which would otherwise
    // re-enter this handler.
    FRotationAngle->SetPointNoChange(angles);
    MatrixChanged(this);
  }
}

// The single-axis form of RotationChanged. MatrixChanged runs before the angles are saved and
// normalised, so its zero-angle check sees the values exactly as set, and it runs even when the
// delta is 0.
void TNorvaleMeshInstance::AxisChanged(int AAxis) {
  if (FUpdating > 0) return;
  static const TPoint3D axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  TPoint3D angles = FRotationAngle->Point();
  Single* a[3] = {&angles.X, &angles.Y, &angles.Z};
  Single* s[3] = {&FSavedRotationAngle.X, &FSavedRotationAngle.Y, &FSavedRotationAngle.Z};
  const Single delta = NormalizeAngle(*a[AAxis] - *s[AAxis]);
  FQuaternion = FQuaternion * fmx::TQuaternion3D::Create(axes[AAxis], delta * static_cast<Single>(M_PI) / 180.0f);
  MatrixChanged(this);
  *s[AAxis] = *a[AAxis];
  *a[AAxis] = NormalizeAngle(*a[AAxis]);
  FRotationAngle->SetPointNoChange(angles);
}

void TNorvaleMeshInstance::RotationXChanged(rtl::TObject*) { AxisChanged(0); }
void TNorvaleMeshInstance::RotationYChanged(rtl::TObject*) { AxisChanged(1); }
void TNorvaleMeshInstance::RotationZChanged(rtl::TObject*) { AxisChanged(2); }

// Unlike setting the angles to zero, this bypasses the change handlers and clears the quaternion
// and the saved angles in one step.
void TNorvaleMeshInstance::ResetRotationAngle() {
  if (FUpdating > 0) return;
  FQuaternion = fmx::TQuaternion3D::Identity();
  MatrixChanged(this);
  FRotationAngle->SetPointNoChange({0, 0, 0});
  FSavedRotationAngle = {0, 0, 0};
}

// Decomposes the matrix instead of rebuilding it: row lengths give the scale, rows divided by
// their lengths give the rotation, and m41 to m43 give the position. For example, rows (2,0,0),
// (0,3,0) and (0,0,1) give scale (2, 3, 1) and identity rotation. FTransform keeps the exact
// matrix passed, and the NoChange writes keep MatrixChanged from replacing it.
void TNorvaleMeshInstance::SetTransform(const TMatrix3D& ATransform) {
  FTransform = ATransform;
  const TPoint3D rows[3] = {{ATransform.m11, ATransform.m12, ATransform.m13},
                            {ATransform.m21, ATransform.m22, ATransform.m23},
                            {ATransform.m31, ATransform.m32, ATransform.m33}};
  const TPoint3D scale{rows[0].Length(), rows[1].Length(), rows[2].Length()};
  FPosition->SetPointNoChange({ATransform.m41, ATransform.m42, ATransform.m43});
  FScale->SetPointNoChange(scale);
  FRotationCenter->SetPointNoChange({0, 0, 0});
  TMatrix3D r = TMatrix3D::Identity();
  // A zero-length row gives zeros rather than a division by zero.
  auto div = [](Single A, Single B) { return B != 0 ? A / B : 0.0f; };
  r.m11 = div(rows[0].X, scale.X), r.m12 = div(rows[0].Y, scale.X), r.m13 = div(rows[0].Z, scale.X);
  r.m21 = div(rows[1].X, scale.Y), r.m22 = div(rows[1].Y, scale.Y), r.m23 = div(rows[1].Z, scale.Y);
  r.m31 = div(rows[2].X, scale.Z), r.m32 = div(rows[2].Y, scale.Z), r.m33 = div(rows[2].Z, scale.Z);
  FQuaternion = fmx::TQuaternion3D::Create(r);
  TPoint3D angles;
  QuaternionToEulerAngles(FQuaternion, 0, angles);
  FRotationAngle->SetPointNoChange(angles);
  FSavedRotationAngle = {0, 0, 0};
  // The collection is told once, after all parts are in place.
  CollectionChanged();
}

void TNorvaleMeshInstance::AssignTo(rtl::TPersistent* ADest) {
  auto* dest = dynamic_cast<TNorvaleMeshInstance*>(ADest);
  if (!dest) {
    rtl::TCollectionItem::AssignTo(ADest);
    return;
  }
  // With the handlers blocked, every part is copied, including the quaternion and saved angles the
  // change handlers rely on.
  ++dest->FUpdating;
  dest->FTransform = FTransform;
  dest->FPosition->SetPointNoChange(FPosition->Point());
  dest->FQuaternion = FQuaternion;
  dest->FRotationAngle->SetPointNoChange(FRotationAngle->Point());
  dest->FSavedRotationAngle = FSavedRotationAngle;
  dest->FScale->SetPointNoChange(FScale->Point());
  dest->FRotationCenter->SetPointNoChange(FRotationCenter->Point());
  --dest->FUpdating;
  // One rebuild at the end recomputes the destination's FTransform from the copied parts.
  dest->MatrixChanged(dest);
}

// --- TNorvaleMeshInstances -------------------------------------------------------------------

TNorvaleMeshInstances::TNorvaleMeshInstances(rtl::TPersistent* AOwner)
    : rtl::TOwnedCollection(AOwner, TNorvaleMeshInstance::StaticClass()) {}

// Neither accessor ever hands out an empty cache: an empty one gets an identity entry 0 first.
const TMatrix3D* TNorvaleMeshInstances::CachedInstancesPtr() {
  if (FCachedInstances.empty()) FCachedInstances.push_back(TMatrix3D::Identity());
  return FCachedInstances.data();
}

Integer TNorvaleMeshInstances::CachedInstancesCount() {
  if (FCachedInstances.empty()) FCachedInstances.push_back(TMatrix3D::Identity());
  return static_cast<Integer>(FCachedInstances.size());
}

// The cache is marked stale and rebuilt at once, which also pushes it to the child meshes.
void TNorvaleMeshInstances::Changed() {
  FCacheUpdated = false;
  UpdateInstanceCache();
}

void TNorvaleMeshInstances::UpdateInstanceCache() {
  if (FCacheUpdated) return;
  // Entry 0 is the mesh's own place and each item follows, so two items give three entries.
  // Cache-only entries added earlier are dropped here.
  FCachedInstances.assign(1, TMatrix3D::Identity());
  for (int i = 0; i < Count(); ++i) FCachedInstances.push_back(Items(i)->Transform());
  FCacheUpdated = true;
  // Children get the same list with an identity base, overwriting whatever their own items
  // produced.
  if (auto* mesh = dynamic_cast<TNorvaleMesh*>(GetOwner())) mesh->UpdateChildInstances(TMatrix3D::Identity(), FCachedInstances);
}

void TNorvaleMeshInstances::UpdateInstanceCache(const TMatrix3D& ABaseTransform, const std::vector<TMatrix3D>& AInstances) {
  FCachedInstances.resize(AInstances.size());
  // A child's cache becomes the parent's list times the base, marked up to date, so the child's
  // own items are not read until its next Changed.
  for (std::size_t i = 0; i < AInstances.size(); ++i) FCachedInstances[i] = AInstances[i] * ABaseTransform;
  FCacheUpdated = true;
}

std::vector<TMatrix3D> TNorvaleMeshInstances::ToArray() {
  // A copy is returned, so callers cannot change the cache through it.
  if (!FCacheUpdated) UpdateInstanceCache();
  return FCachedInstances;
}

TMatrix3D TNorvaleMeshInstances::GetInstance(Integer AIndex) const {
  // Indices address cache entries, where 0 is the mesh itself, not collection items.
  if (AIndex < 0 || AIndex >= static_cast<Integer>(FCachedInstances.size()))
    throw rtl::Exception("failed to get instance transformation - invalid instance index");
  return FCachedInstances[AIndex];
}

void TNorvaleMeshInstances::SetInstance(Integer AIndex, const TMatrix3D& AValue) {
  // A missing entry 0 is created default-constructed; Render overwrites it with the current matrix
  // before each draw.
  if (FCachedInstances.empty()) FCachedInstances.push_back(TMatrix3D{});
  if (AIndex < 0 || AIndex >= static_cast<Integer>(FCachedInstances.size()))
    throw rtl::Exception("failed to set instance transformation - invalid instance index");
  FCachedInstances[AIndex] = AValue;
}

Integer TNorvaleMeshInstances::AddInstance(const TMatrix3D& ATransform, bool ACreateItem, const std::string& AName) {
  // With an item, Add announces it and SetTransform rebuilds the cache. The return value is the
  // item's collection index, not its cache index.
  if (ACreateItem) {
    auto* item = rtl::As<TNorvaleMeshInstance>(Add());
    item->SetTransform(ATransform);
    item->SetDisplayName(AName);
    return item->Index();
  }
  // Without an item, only the cache grows, and the entry lasts only until the next rebuild from
  // items. An empty cache first gets identity entry 0, so the first instance returns index 1.
  FCacheUpdated = true;
  if (FCachedInstances.empty()) {
    FCachedInstances = {TMatrix3D::Identity(), ATransform};
    return 1;
  }
  FCachedInstances.push_back(ATransform);
  return static_cast<Integer>(FCachedInstances.size()) - 1;
}

bool TNorvaleMeshInstances::DeleteInstance(Integer AIndex) {
  // When items exist, the index is an item index and the cache is rebuilt from what remains.
  if (Count() > 0) {
    if (AIndex < 0 || AIndex >= Count()) return false;
    Delete(AIndex);
    Changed();
    return true;
  }
  const Integer length = static_cast<Integer>(FCachedInstances.size());
  if (AIndex < 0 || AIndex >= length) return false;
  // With no items, the index is a cache index. Entry 0 is the mesh's own place, so it is reset to
  // identity rather than removed.
  if (AIndex == 0)
    FCachedInstances[0] = TMatrix3D::Identity();
  else if (length > 1)
    FCachedInstances.erase(FCachedInstances.begin() + AIndex);
  return true;
}

void TNorvaleMeshInstances::ClearInstances() {
  // Clearing frees the items, each of which notifies the collection, and the cache is then left at
  // entry 0 alone.
  Clear();
  FCachedInstances.assign(1, TMatrix3D::Identity());
  FCacheUpdated = true;
}

// --- Views -----------------------------------------------------------------------------------

std::string TNorvaleMeshMaterialCollectionItem::DisplayName() const { return FMaterial ? FMaterial->Name() : std::string(); }

// Only the material reference is copied.
void TNorvaleMeshMaterialCollectionItem::Assign(rtl::TPersistent* ASource) {
  if (auto* src = dynamic_cast<TNorvaleMeshMaterialCollectionItem*>(ASource))
    FMaterial = src->FMaterial;
  else
    rtl::TCollectionItem::Assign(ASource);
}

TNorvaleMeshMaterialCollection::TNorvaleMeshMaterialCollection(rtl::TPersistent* AOwner)
    : TNorvaleReadOnlyCollection(AOwner, TNorvaleMeshMaterialCollectionItem::StaticClass()) {}

bool TNorvaleMeshMaterialCollection::MaterialExists(fmx::TMaterialSource* AMaterial) const {
  for (auto* item : ItemList())
    if (static_cast<TNorvaleMeshMaterialCollectionItem*>(item)->Material() == AMaterial) return true;
  return false;
}

// Returns false when a view rebuild is already running, so the caller skips the nested refill;
// BeginUpdate is called in either case.
bool TNorvaleMeshMaterialCollection::BeginUpdateView() {
  BeginUpdate();
  if (FUpdating > 0) return false;
  ++FUpdating;
  return true;
}

void TNorvaleMeshMaterialCollection::EndUpdateView() {
  --FUpdating;
  EndUpdate();
}

// Walks the subtree depth first through FMeshes, adding each material source once in the order it
// is first met.
void TNorvaleMeshMaterialCollection::Update(TNorvaleMeshMaterialCollection* ACollection, TNorvaleMesh* AMesh) {
  if (!ACollection || !AMesh) return;
  if (AMesh->MaterialSource() && !ACollection->MaterialExists(AMesh->MaterialSource()))
    rtl::As<TNorvaleMeshMaterialCollectionItem>(ACollection->Add())->SetMaterial(AMesh->MaterialSource());
  for (TNorvaleMesh* child : AMesh->Meshes()) Update(ACollection, child);
}

// The item stays with a null material, so the view keeps its length until the next UpdateViews.
void TNorvaleMeshMaterialCollection::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  if (AOperation != rtl::opRemove) return;
  for (auto* item : ItemList()) {
    auto* m = static_cast<TNorvaleMeshMaterialCollectionItem*>(item);
    if (m->Material() == AComponent) m->SetMaterial(nullptr);
  }
}

std::string TNorvaleMeshCollectionItem::DisplayName() const {
  if (!FMesh) return {};
  // An unnamed mesh is shown by its qualified name.
  return FMesh->Name().empty() ? FMesh->QualifiedName() : FMesh->Name();
}

void TNorvaleMeshCollectionItem::Assign(rtl::TPersistent* ASource) {
  if (auto* src = dynamic_cast<TNorvaleMeshCollectionItem*>(ASource))
    FMesh = src->FMesh;
  else
    rtl::TCollectionItem::Assign(ASource);
}

TNorvaleMeshCollection::TNorvaleMeshCollection(rtl::TPersistent* AOwner)
    : TNorvaleReadOnlyCollection(AOwner, TNorvaleMeshCollectionItem::StaticClass()) {}

bool TNorvaleMeshCollection::MeshExists(TNorvaleMesh* AMesh) const {
  for (auto* item : ItemList())
    if (static_cast<TNorvaleMeshCollectionItem*>(item)->Mesh() == AMesh) return true;
  return false;
}

// Lists only direct children; FUpdating makes a nested call from an Add notification return at
// once.
void TNorvaleMeshCollection::Update(TNorvaleMeshCollection* ACollection, TNorvaleMesh* AMesh) {
  if (!ACollection || !AMesh || ACollection->FUpdating > 0) return;
  ACollection->BeginUpdate();
  ++ACollection->FUpdating;
  for (TNorvaleMesh* child : AMesh->Meshes())
    if (!ACollection->MeshExists(child)) rtl::As<TNorvaleMeshCollectionItem>(ACollection->Add())->SetMesh(child);
  --ACollection->FUpdating;
  ACollection->EndUpdate();
}

void TNorvaleMeshCollection::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  if (AOperation != rtl::opRemove) return;
  for (auto* item : ItemList()) {
    auto* m = static_cast<TNorvaleMeshCollectionItem*>(item);
    if (m->Mesh() == AComponent) m->SetMesh(nullptr);
  }
}

std::string TNorvaleMeshBehaviourCollectionItem::DisplayName() const {
  if (!FBehaviour) return {};
  // An unnamed behaviour is shown by its unique ID.
  return FBehaviour->Name().empty() ? FBehaviour->UniqueID() : FBehaviour->Name();
}

void TNorvaleMeshBehaviourCollectionItem::SetBehaviour(TNorvaleMaterialBehaviour* AValue) {
  // Inside a mesh's view, swapping the behaviour detaches the old one from, and attaches the new
  // one to, every default material source in that mesh's subtree.
  auto* mesh = Collection() ? dynamic_cast<TNorvaleMesh*>(Collection()->GetOwner()) : nullptr;
  if (!mesh) {
    FBehaviour = AValue;
    return;
  }
  if (FBehaviour) mesh->DetachMaterialBehaviour(FBehaviour);
  FBehaviour = AValue;
  if (AValue) mesh->AttachMaterialBehaviour(AValue);
}

// Only the behaviour reference is copied; no attach or detach happens.
void TNorvaleMeshBehaviourCollectionItem::Assign(rtl::TPersistent* ASource) {
  if (auto* src = dynamic_cast<TNorvaleMeshBehaviourCollectionItem*>(ASource))
    FBehaviour = src->FBehaviour;
  else
    rtl::TCollectionItem::Assign(ASource);
}

TNorvaleMeshBehaviourCollection::TNorvaleMeshBehaviourCollection(rtl::TPersistent* AOwner)
    : TNorvaleReadOnlyCollection(AOwner, TNorvaleMeshBehaviourCollectionItem::StaticClass()) {}

bool TNorvaleMeshBehaviourCollection::BehaviourExists(TNorvaleMaterialBehaviour* ABehaviour) const {
  for (auto* item : ItemList())
    if (static_cast<TNorvaleMeshBehaviourCollectionItem*>(item)->Behaviour() == ABehaviour) return true;
  return false;
}

bool TNorvaleMeshBehaviourCollection::BeginUpdateView() {
  BeginUpdate();
  if (FUpdating > 0) return false;
  ++FUpdating;
  return true;
}

void TNorvaleMeshBehaviourCollection::EndUpdateView() {
  --FUpdating;
  EndUpdate();
}

void TNorvaleMeshBehaviourCollection::Update(TNorvaleMeshBehaviourCollection* ACollection, TNorvaleMesh* AMesh) {
  if (!ACollection || !AMesh) return;
  // Behaviours are gathered only from default material sources; other material sources contribute
  // nothing.
  if (auto* source = DefaultSource(AMesh->MaterialSource()))
    if (auto* behaviours = source->Behaviours())
      for (int i = 0; i < behaviours->Count(); ++i) {
        auto* b = rtl::As<TNorvaleMaterialBehaviourItem>(behaviours->Items(i))->Behaviour();
        if (b && !ACollection->BehaviourExists(b))
          rtl::As<TNorvaleMeshBehaviourCollectionItem>(ACollection->Add())->SetBehaviourReference(b);
      }
  for (TNorvaleMesh* child : AMesh->Meshes()) Update(ACollection, child);
}

void TNorvaleMeshBehaviourCollection::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  if (AOperation != rtl::opRemove) return;
  for (auto* item : ItemList()) {
    auto* m = static_cast<TNorvaleMeshBehaviourCollectionItem*>(item);
    if (m->Behaviour() == AComponent) m->ForgetBehaviour();
  }
}

// --- TNorvaleMesh ----------------------------------------------------------------------------

TNorvaleMesh::TNorvaleMesh(rtl::TComponent* AOwner) : TNorvaleTransform(AOwner) {
  // The mesh data is held by a shared pointer because vertex groups keep the parent's data alive
  // through SharedMeshData; the deleter frees it through the runtime.
  FData = std::shared_ptr<fmx::TMeshData>(rtl::Create<fmx::TMeshData>(), rtl::TFreeDeleter());
  FInstances.reset(rtl::Create<TNorvaleMeshInstances>(this));
  FBehaviours.reset(rtl::Create<TNorvaleMeshBehaviourCollection>(this));
  FMaterials.reset(rtl::Create<TNorvaleMeshMaterialCollection>(this));
  FMeshCollection.reset(rtl::Create<TNorvaleMeshCollection>(this));
  try {
    if (!FData) throw rtl::EAbort("internal TMeshData not set");
    // The mesh data takes the engine's vertex format from an empty buffer of it.
    std::unique_ptr<fmx::TVertexBuffer> buffer(new fmx::TVertexBuffer(MeshVertexFormat(), 0));
    // Assigning an empty buffer of the engine format sets the data's vertex layout without adding
    // vertices.
    FData->VertexBuffer()->Assign(buffer.get());
  } catch (const std::exception& e) {
    throw rtl::Exception(std::string("TNorvaleMesh.Create(): ") + e.what());
  }
  // The render hook draws the debug lines; DoDuplicate rebinds it when a copy inherits the
  // source's handler.
  OnRender = TDebugLinesHandler{this};
}

TNorvaleMesh::~TNorvaleMesh() {
  // Leaving the parent's list first keeps the parent's recursive setters from reaching a mesh
  // being destroyed.
  RemoveFromParentMesh();
  FData.reset();
  FInstances.reset();
  FBehaviours.reset();
  FMeshCollection.reset();
  FMaterials.reset();
  FVertexJoints.reset();
  FMeshes.clear();
  // A standalone definition (the primitives' own) dies with the mesh; first every control
  // below forgets it, so none keeps a link to it. A sub-definition belongs to its parent
  // definition, which frees it.
  // Copies share it: the last mesh holding it frees it.
  auto* def = dynamic_cast<TTransformDef*>(Def());
  // Only a definition outside any model or owner reference is freed, and only by the mesh whose
  // release drops the last hold.
  if (IsOwnDefinition(def) && ReleaseDefinition(def)) {
    // Children are cleared before their parent, so no control below is left pointing at the freed
    // definition.
    std::function<void(fmx::TFmxObject*)> clear = [&](fmx::TFmxObject* AObject) {
      for (fmx::TFmxObject* child : AObject->ChildrenList()) clear(child);
      if (auto* control = dynamic_cast<TNorvaleControl*>(AObject)) control->SetDef(nullptr);
    };
    clear(this);
    def->Free();
  }
}

void TNorvaleMesh::Loaded() {
  // After streaming, the mesh joins its parent's list, rebuilds its instance cache, which is
  // pushed to its children, and refills its views.
  TNorvaleTransform::Loaded();
  AddToParentMesh();
  FInstances->Changed();
  UpdateViews();
}

void TNorvaleMesh::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleTransform::Notification(AComponent, AOperation);
  if (AOperation == rtl::opRemove) {
    if (AComponent == FModel) FModel = nullptr;
    if (AComponent == FMaterialSource) FMaterialSource = nullptr;
    if (FMaterials) FMaterials->Notification(AComponent, AOperation);
    if (FBehaviours) FBehaviours->Notification(AComponent, AOperation);
    if (FMeshCollection) FMeshCollection->Notification(AComponent, AOperation);
    // A removed child mesh leaves FMeshes, so recursive setters stop reaching it.
    if (auto* mesh = dynamic_cast<TNorvaleMesh*>(AComponent)) std::erase(FMeshes, mesh);
  }
  // Views are refilled after every notification, but not while the mesh is being destroyed.
  if (!ComponentState().Contains(rtl::csDestroying)) UpdateViews();
}

void TNorvaleMesh::UpdateViews() {
  // The views are created in the constructor; this guard covers calls made before they exist or
  // after the destructor reset them.
  if (!FMaterials || !FBehaviours || !FMeshCollection) return;
  FMaterials->Clear();
  if (FMaterials->BeginUpdateView()) {
    TNorvaleMeshMaterialCollection::Update(FMaterials.get(), this);
    FMaterials->EndUpdateView();
  }
  FBehaviours->Clear();
  if (FBehaviours->BeginUpdateView()) {
    TNorvaleMeshBehaviourCollection::Update(FBehaviours.get(), this);
    FBehaviours->EndUpdateView();
  }
  FMeshCollection->Clear();
  // The child mesh view guards itself against nesting, so it needs no BeginUpdateView.
  TNorvaleMeshCollection::Update(FMeshCollection.get(), this);
}

void TNorvaleMesh::SetInstances(TNorvaleMeshInstances* AValue) {
  // The items are copied into the mesh's own collection, which stays owned by the mesh; null is
  // ignored.
  if (AValue) FInstances->Assign(AValue);
}

void TNorvaleMesh::SetWrapMode(TMeshWrapMode AValue) {
  FWrapMode = AValue;
  // Children take the same mode before the repaint.
  for (TNorvaleMesh* child : FMeshes) child->SetWrapMode(AValue);
  Repaint();
}

bool TNorvaleMesh::IsStatic() const {
  // False without a definition or when it is not a TCustomMeshDef.
  auto* def = dynamic_cast<TCustomMeshDef*>(Def());
  return def && def->IsStatic();
}

void TNorvaleMesh::SetIsStatic(bool AValue) {
  TMeshDef* def = MeshDef();
  if (!def) return;
  const bool was = def->IsStatic();
  def->SetIsStatic(AValue);
  // Becoming static: the data's bounding box is read and the parent is told while the CPU vertices
  // still exist; then both CPU buffers are emptied, because drawing switches to the definition's
  // buffers.
  if (AValue) {
    FData->GetBoundingBox();
    DoParentChanged(Parent());
    FData->VertexBuffer()->SetLength(0);
    FData->IndexBuffer()->SetLength(0);
  } else if (was) {
    ApplyDefinitionToMeshData(def, FData.get());
  }
  for (TNorvaleMesh* child : FMeshes) child->SetIsStatic(AValue);
}

// Positions only, copied from the CPU buffer; a static mesh, whose buffer is emptied, gives an
// empty list.
std::vector<TPoint3D> TNorvaleMesh::Coordinates() const {
  std::vector<TPoint3D> result;
  if (!FData) return result;
  const fmx::TVertexBuffer* vb = FData->VertexBuffer();
  result.reserve(vb->Length());
  for (Integer i = 0; i < vb->Length(); ++i) result.push_back(vb->Vertices(i));
  return result;
}

// Only with a mesh definition: an input vertex listed in VertexIndexMap is written to every buffer
// vertex it maps to, and any other goes to the same index. An empty list, or no definition,
// changes nothing and does not repaint.
void TNorvaleMesh::SetCoordinates(const std::vector<TPoint3D>& AValue) {
  if (AValue.empty()) return;
  if (TMeshDef* def = MeshDef()) {
    fmx::TVertexBuffer* vb = FData->VertexBuffer();
    for (std::size_t k = 0; k < AValue.size(); ++k) {
      std::vector<rtl::Cardinal> targets;
      if (def->VertexIndexMap().TryGetValue(static_cast<rtl::Cardinal>(k), targets)) {
        for (rtl::Cardinal v : targets) vb->SetVertices(static_cast<Integer>(v), AValue[k]);
      } else {
        vb->SetVertices(static_cast<Integer>(k), AValue[k]);
      }
    }
  }
  Repaint();
}

void TNorvaleMesh::SetVertices(const rtl::TDictionary<rtl::Cardinal, TVertexData>& AValue) {
  if (AValue.IsEmpty()) return;
  fmx::TVertexBuffer* vb = FData->VertexBuffer();
  for (const auto& [index, data] : AValue) {
    // Indices are checked one entry at a time, so entries handled before a bad index stay written
    // when the exception leaves.
    if (static_cast<std::int64_t>(index) >= vb->Length())
      throw rtl::Exception("failed to set vertices in mesh - invalid index");
    vb->SetVertices(static_cast<Integer>(index), data.Position);
  }
  Repaint();
}

TNorvaleControl* TNorvaleMesh::Model() {
  // Found once and cached: the first TNorvaleModel parent, or whatever the parent mesh reports. A
  // null result is not cached, so the search runs again next call.
  if (FModel) return FModel;
  if (auto* model = dynamic_cast<TNorvaleModel*>(Parent()))
    FModel = model;
  else if (auto* parent = dynamic_cast<TNorvaleMesh*>(Parent()))
    FModel = parent->Model();
  return FModel;
}

void TNorvaleMesh::SetMaterialSource(fmx::TMaterialSource* AValue) {
  if (FMaterialSource == AValue) return;
  // Moving the free notification keeps Notification able to clear FMaterialSource when the
  // material is destroyed.
  if (FMaterialSource) FMaterialSource->RemoveFreeNotification(this);
  FMaterialSource = AValue;
  if (AValue) AValue->FreeNotification(this);
}

void TNorvaleMesh::SetFlatShading(bool AValue) {
  FFlatShading = AValue;
  if (TMeshDef* def = MeshDef()) {
    if (AValue)
      def->CalcFaceNormals(true, true);
    else
      def->CalcSmoothNormals(TMeshDefCalculateNormalMethod::cnmSlowest, 0.001f, true);
  }
  if (FData->VertexBuffer()->Length() > 0) {
    if (AValue)
      FData->CalcFaceNormals(true);
    else
      FData->CalcSmoothNormals(fmx::TCalculateNormalMethod::Slowest, 0.001f);
  }
  ComputeTangentsAndBinormals();
  for (TNorvaleMesh* child : FMeshes) child->SetFlatShading(AValue);
}

// Size feeds GetMeshMatrix, so the parent is told after each width, height or depth change.
void TNorvaleMesh::SetWidth(Single AValue) {
  TNorvaleTransform::SetWidth(AValue);
  DoParentChanged(Parent());
}

void TNorvaleMesh::SetHeight(Single AValue) {
  TNorvaleTransform::SetHeight(AValue);
  DoParentChanged(Parent());
}

void TNorvaleMesh::SetDepth(Single AValue) {
  TNorvaleTransform::SetDepth(AValue);
  DoParentChanged(Parent());
}

void TNorvaleMesh::SetFrustumCullingCheck(bool AValue) {
  TNorvaleTransform::SetFrustumCullingCheck(AValue);
  for (TNorvaleMesh* child : FMeshes) child->SetFrustumCullingCheck(AValue);
}

// --- Definitions -----------------------------------------------------------------------------

void TNorvaleMesh::LoadFromDefinition(TCustomDef* ADef) {
  // Every failure, including the cast check after the base load, is rethrown with this method's
  // name in front.
  if (!ADef) return;
  try {
    TNorvaleTransform::LoadFromDefinition(ADef);
    auto* def = dynamic_cast<TMeshDef*>(ADef);
    if (!def) throw rtl::EInvalidCast("Invalid class typecast");
    SetDef(def);
    if (QualifiedName().empty()) SetQualifiedName(def->Id());
    SetName(def->GetQualifiedComponentName());
    // The definition's copy count rises for each mesh loaded from it.
    def->IncCopyCount();
    // A static definition draws from its own buffers, so no CPU copy is made.
    if (!def->IsStatic()) ApplyDefinitionToMeshData(def, FData.get());
    SetControlLocalMatrix(this, def->Transform(), true, true, true, false);
    BuildChildren(def);
    if (TMaterialRefDef* ref = def->Material()) {
      fmx::TMaterialSource* source = nullptr;
      // The material is created inside TThread::Synchronize, so creation runs on the main thread
      // even when loading does not.
      rtl::TThread::Synchronize(nullptr, [&] { source = TNorvaleMaterial::CreateMaterial(this, def->Model(), ref); });
      if (source) SetMaterialSource(source);
      if (TMaterialDef* material = ref->Reference()) {
        // A material that uses opacity makes the mesh translucent at that opacity; otherwise a
        // translucent mesh is made opaque again.
        if (material->UseOpacity()) {
          SetOpaque(false);
          SetOpacity(material->Opacity());
        } else if (!Opaque()) {
          SetOpaque(true);
        }
        // A double-sided material switches the definition to two-face culling as well as the
        // control.
        if (material->DoubleSided()) {
          def->SetFaceOrientation(TFaceOrientation::TwoFace);
          SetTwoSide(true);
        }
      }
    }
    UpdateViews();
  } catch (const std::exception& e) {
    throw rtl::Exception(rtl::Format("TNorvaleMesh.LoadFromDefinition(): %s", {std::string(e.what())}));
  }
}

void TNorvaleMesh::BuildChildren(TTransformDef* ADef) {
  // Only mesh and segment definitions are accepted; any other child type throws, and the children
  // already built stay in place.
  if (!ADef || !ADef->Children()) return;
  for (TTransformDef* child : *ADef->Children()) {
    if (dynamic_cast<TMeshDef*>(child)) {
      TNorvaleMesh* mesh = dynamic_cast<TVertexGroupDef*>(child) ? rtl::Create<TNorvaleVertexGroup>(this)
                                                                  : rtl::Create<TNorvaleMesh>(this);
      // Built children are not stored, since loading recreates them from the definition.
      mesh->SetStored(false);
      // The parent is set before loading, because a vertex group takes its parent's mesh data
      // while it loads.
      mesh->SetParent(this);
      // SetParent may already have added the child through DoAddObject, so the check avoids a
      // duplicate.
      if (std::find(FMeshes.begin(), FMeshes.end(), mesh) == FMeshes.end()) FMeshes.push_back(mesh);
      mesh->LoadFromDefinition(child);
    } else if (dynamic_cast<TSegmentDef*>(child)) {
      auto* segment = rtl::Create<TNorvaleSegment>(this);
      segment->SetStored(false);
      segment->SetParent(this);
      segment->LoadFromDefinition(child);
    } else {
      throw rtl::Exception(rtl::Format("todo: %s type not supported yet in hierarchy", {child->ClassName()}));
    }
  }
}

void TNorvaleMesh::ApplyDefinitionProperties(TTransformDef* ADef) {
  TNorvaleTransform::ApplyDefinitionProperties(ADef);
  if (!ADef) return;
  // Each property is applied only when the definition's bag has the key.
  const TProperties& props = ADef->Properties();
  rtl::TValue value;
  if (props.TryGetValue("WrapMode", value)) SetWrapMode(static_cast<TMeshWrapMode>(value.AsType<Integer>()));
  if (props.TryGetValue("FlatShading", value)) SetFlatShading(value.AsType<bool>());
  if (props.TryGetValue("ShowNormals", value)) FShowNormals = value.AsType<bool>();
  if (props.TryGetValue("NormalsColor", value)) FNormalsColor = value.AsType<fmx::TAlphaColorF>().ToAlphaColor();
  auto* def = dynamic_cast<TCustomMeshDef*>(ADef);
  // Instances in the definition replace all existing ones. Each SetPoint fires its handler, and
  // the rotation is set last, so it goes through RotationChanged with the other parts already in
  // place.
  if (def && !def->Instances().IsEmpty()) {
    ClearInstances();
    for (TMeshInstanceDef* instance : def->Instances()) {
      TNorvaleMeshInstance* item = AddInstanceItem(instance->Id());
      item->Position()->SetPoint(instance->Position());
      item->Scale()->SetPoint(instance->Scale());
      item->RotationCenter()->SetPoint(instance->RotationCenter());
      item->RotationAngle()->SetPoint(instance->RotationAngle());
    }
  }
}

void TNorvaleMesh::StoreToDefinition(TCustomDef* ADef) {
  TNorvaleTransform::StoreToDefinition(ADef);
  auto* def = dynamic_cast<TCustomMeshDef*>(ADef);
  if (!def) return;
  // The definition's instances are rebuilt from the items only; cache-only instances are not
  // stored.
  if (FInstances) {
    def->Instances().Clear();
    for (int i = 0; i < FInstances->Count(); ++i) {
      TNorvaleMeshInstance* item = FInstances->Items(i);
      auto* instance = rtl::Create<TMeshInstanceDef>(def);
      instance->SetId(item->DisplayName());
      instance->SetPosition(item->Position()->Point());
      instance->SetScale(item->Scale()->Point());
      instance->SetRotationAngle(item->RotationAngle()->Point());
      instance->SetRotationCenter(item->RotationCenter()->Point());
      def->Instances().Add(instance);
    }
  }
  TProperties& props = def->Properties();
  props.AddOrSetValue("WrapMode", rtl::TValue::From<Integer>(static_cast<Integer>(FWrapMode)));
  props.AddOrSetValue("FlatShading", rtl::TValue::From<bool>(FFlatShading));
  props.AddOrSetValue("ShowNormals", rtl::TValue::From<bool>(FShowNormals));
  // The colour is stored in float form, the form ApplyDefinitionProperties reads back.
  props.AddOrSetValue("NormalsColor", rtl::TValue::From<fmx::TAlphaColorF>(fmx::TAlphaColorF::Create(FNormalsColor)));
}

void TNorvaleMesh::ApplyDefinitionToMeshData(TMeshDef* ADef, fmx::TMeshData* AData) {
  // The hook TNorvaleVertexGroup overrides to keep its parent's data.
  if (ADef) ADef->ApplyToMeshData(AData);
}

// --- Rendering -------------------------------------------------------------------------------

void TNorvaleMesh::Render() {
  fmx::TContext3D* context = Context();
  if (!context || !context->Valid()) return;
  // Only the engine's own context can draw the definition's buffers and instances.
  auto* engine = dynamic_cast<TNorvaleContext*>(context);
  if (!engine) return;
  // The designer's outline of the mesh, also of one that draws no faces itself. Scene
  // objects take no keyboard focus, so the outline keeps its unfocused colour.
  if (ComponentState().Contains(rtl::csDesigning) && !Model()) {
    const TBoundingBox box = GetBoundingBox();
    engine->DrawCube(box.CenterPoint(), {box.Width(), box.Height(), box.Depth()}, 1, fmx::TAlphaColor(0xFF6495ED));
  }
  TMeshDef* def = MeshDef();
  // A definition drawn through its vertex groups leaves the drawing to the groups.
  if (!def || def->RenderByVertexGroups()) return;
  try {
    // A model's current animation gives its baked frame (none while it is not baked or not
    // running); otherwise a static definition draws from its GPU buffers, which exist once
    // their queued creation ran.
    TMeshBufferObject* cache = nullptr;
    auto* model = dynamic_cast<TNorvaleModel*>(Model());
    TNorvaleAnimation* animation = model && def->GetModel() && model->AnimationManager()
                                       ? model->AnimationManager()->Current()
                                       : nullptr;
    // An animation that has no cached frame leaves cache null, so the CPU data is drawn.
    if (animation) {
      cache = animation->GetCurrentCachedFrame(def);
    } else if (def->IsStatic()) {
      cache = def->BufferObject();
      // A static definition whose buffers do not exist yet draws nothing this frame.
      if (!cache) return;
    }
    TNorvaleTransform::Render();
    switch (def->FaceOrientation()) {
      case TFaceOrientation::FrontFace: engine->SetContextStates({fmx::TContextState::csFrontFace}); break;
      case TFaceOrientation::BackFace: engine->SetContextStates({fmx::TContextState::csBackFace}); break;
      case TFaceOrientation::TwoFace: engine->SetContextStates({fmx::TContextState::csAllFace}); break;
    }
    // The restore guard returns to smooth shading on every way out, including exceptions.
    if (FFlatShading) engine->SetFlatShading();
    struct TShadingRestore {
      TNorvaleContext* Context;
      bool Flat;
      ~TShadingRestore() {
        if (Flat) Context->SetSmoothShading();
      }
    } restore{engine, FFlatShading};
    engine->SetMatrix(GetMeshMatrix() * AbsoluteMatrix());
    try {
      fmx::TMaterial* material = DrawMaterial();
      // Entry 0 becomes the current matrix, so instance 0 is the mesh's own place and the other
      // entries are placed through their matrices alone.
      FInstances->SetInstance(0, engine->CurrentMatrix());
      engine->SetInstances(FInstances->CachedInstancesCount(), FInstances->CachedInstancesPtr());
      // Neither the instances nor the cache may outlive this draw, also when it draws nothing.
      struct TDrawReset {
        TNorvaleContext* Context;
        ~TDrawReset() {
          Context->UnsetInstances();
          Context->SetCurrentCache(nullptr);
        }
      } reset{engine};
      if (cache) {
        // The mesh keeps no vertices of its own: the draw names the definition's buffers
        // (their layout and counts) and the context reads them from the GPU copy.
        const Single saved = engine->CurrentOpacity();
        engine->SetCurrentOpacity(AbsoluteOpacity());
        engine->SetCurrentCache(cache);
        try {
          engine->DrawTriangles(def->VertexSource(), def->IndexSource(), material);
        } catch (...) {
          engine->SetCurrentOpacity(saved);
          throw;
        }
        engine->SetCurrentOpacity(saved);
      } else {
        FData->Render(engine, material, AbsoluteOpacity());
      }
    } catch (const std::exception& e) {
      // Errors are wrapped twice: once with the object's name here, then with the method name.
      throw rtl::Exception(rtl::Format("failed to render object \"%s\" : %s", {Name(), std::string(e.what())}));
    }
  } catch (const std::exception& e) {
    throw rtl::Exception(rtl::Format("TNorvaleMesh.Render(): %s", {std::string(e.what())}));
  }
}

void TNorvaleMesh::RenderDebugLines(rtl::TObject*, fmx::TContext3D* Context) {
  if (!Context) return;
  fmx::TVertexBuffer* vb = FData->VertexBuffer();
  fmx::TIndexBuffer* ib = FData->IndexBuffer();
  TMeshDef* def = MeshDef();
  // A static mesh has emptied its CPU buffers, so the lines come from the definition's.
  if (IsStatic() && def) {
    vb = def->VertexSource();
    ib = def->IndexSource();
  }
  // Without vertices or an index buffer there is nothing to draw.
  if (!vb || vb->Length() == 0 || !ib) return;
  // Inside a model the model's wireframe and normals settings decide.
  auto* model = dynamic_cast<TNorvaleModel*>(Model());
  if (model == this) return;
  if (model && model->Wireframe()) {
    // Without a wireframe material there is nothing to draw the lines with.
    if (fmx::TMaterial* material = fmx::TMaterialSource::ValidMaterial(model->WireframeMaterial())) {
      Context->SetMatrix(GetMeshMatrix() * AbsoluteMatrix());
      Context->DrawLines(vb, ib, material);
    }
  }
  // Inside a model, the model's normals switch and colour replace the mesh's own.
  const bool showNormals = model ? model->ShowNormals() : FShowNormals;
  if (!showNormals) return;
  const fmx::TAlphaColorF normal = fmx::TAlphaColorF::Create(model ? model->NormalsColor() : FNormalsColor);
  // The tangent colour is the normal colour with red and blue swapped.
  const fmx::TAlphaColorF tangent{normal.B, normal.G, normal.R, normal.A};
  for (Integer i = 0; i < vb->Length(); ++i) {
    const TPoint3D p = vb->Vertices(i);
    // Each vertex gets a normal line and a tangent line, each 0.25 times its vector long.
    Context->DrawLine(p, p + 0.25f * vb->Normals(i), 1, normal.ToAlphaColor());
    Context->DrawLine(p, p + 0.25f * vb->Tangents(i), 1, tangent.ToAlphaColor());
  }
}

// --- Geometry --------------------------------------------------------------------------------

TMatrix3D TNorvaleMesh::GetMeshMatrix() {
  try {
    TBoundingBox box;
    // Resize needs no box, and its scale and offsets stay at identity.
    if (FWrapMode != TMeshWrapMode::Resize) {
      TMeshDef* def = MeshDef();
      if (def && def->IsStatic()) {
        box = def->GetBoundingBox();
        // The static definition's box is shifted up by half its height before use.
        box = box.Offset({0, box.Height() / 2, 0});
      } else {
        box = FData->GetBoundingBox();
      }
      // An invalid box would give a singular or NaN matrix, so identity is used.
      if (InvalidBox(box)) return TMatrix3D::Identity();
    }
    const Single w = Width(), h = Height(), d = Depth();
    TPoint3D s{1, 1, 1}, t1{0, 0, 0}, t2{0, 0, 0};
    switch (FWrapMode) {
      // Original scales the data by the control size and does not move it.
      case TMeshWrapMode::Original: s = {w, h, d}; break;
      case TMeshWrapMode::Fit: {
        // Under a parent mesh, Fit uses the parent's unwrapped box, so sibling parts keep one
        // shared scale and their relative places.
        if (auto* parent = dynamic_cast<TNorvaleMesh*>(Parent())) box = parent->GetUnwrappedBoundingBox();
        Single ratio = 1;
        const TBoundingBox fitted = box.FitInto(TBoundingBox::Create({-w / 2, -h / 2, -d / 2}, {w / 2, h / 2, d / 2}), ratio);
        s = {1 / ratio, 1 / ratio, 1 / ratio};
        t1 = -1.0f * box.MinPoint();
        t2 = fitted.MinPoint();
        break;
      }
      // Stretch maps the box onto the centred control box along each axis. For example, box -1..1
      // and width 4 give s.X = 2, t1.X = 1 and t2.X = -2, so -1 goes to -2 and 1 goes to 2. Axes
      // thinner than 0.0001 keep scale 1.
      case TMeshWrapMode::Stretch:
        if (box.Width() > 0.0001f) s.X = w / box.Width();
        if (box.Height() > 0.0001f) s.Y = h / box.Height();
        if (box.Depth() > 0.0001f) s.Z = d / box.Depth();
        t1 = -1.0f * box.MinPoint();
        t2 = {-w / 2, -h / 2, -d / 2};
        break;
      case TMeshWrapMode::Resize: break;
    }
    return TMatrix3D::CreateTranslation(t1) * TMatrix3D::CreateScaling(s) * TMatrix3D::CreateTranslation(t2);
  } catch (...) {
    return TMatrix3D::Identity();
  }
}

TBoundingBox TNorvaleMesh::GetBoundingBox() {
  TMeshDef* def = MeshDef();
  // The own box is transformed by the mesh matrix, then unioned with each child's box; an empty
  // own box is replaced by the first child's.
  TBoundingBox box = def ? def->GetBoundingBox() : FData->GetBoundingBox().Normalize();
  box = TransformBoundingBox(box, GetMeshMatrix());
  for (TNorvaleMesh* child : FMeshes) {
    const TBoundingBox childBox = child->GetBoundingBox();
    box = box.IsEmpty(0.0001f) ? childBox : box.Union(childBox);
  }
  return box;
}

TBoundingBox TNorvaleMesh::GetAbsoluteBoundingBox() {
  TBoundingBox box = TNorvaleTransform::GetAbsoluteBoundingBox();
  // Entry 0 of the cache is the mesh's own place.
  if (!FInstances || FInstances->Cache().size() < 2) return box;
  TMeshDef* def = MeshDef();
  const TBoundingBox data = def ? def->GetBoundingBox() : FData->GetBoundingBox().Normalize();
  const std::vector<TMatrix3D>& cache = FInstances->Cache();
  // Each instance adds the data box placed through its matrix alone, as Render draws it.
  for (std::size_t k = 1; k < cache.size(); ++k) box = box.Union(TransformBoundingBox(data, cache[k]));
  return box;
}

TBoundingBox TNorvaleMesh::GetUnwrappedBoundingBox() {
  TMeshDef* def = MeshDef();
  // Raw boxes, without the mesh matrix, so the Fit mode reading them does not depend on its own
  // result.
  TBoundingBox box = def ? def->GetBoundingBox() : FData->GetBoundingBox();
  for (TNorvaleMesh* child : FMeshes) box = box.Union(child->GetUnwrappedBoundingBox());
  return box;
}

namespace {

// Without a material the context would take the vertices as clip coordinates. The default
// material's shaders are GL objects: it goes with the last mesh that holds it rather than at
// the end of the process.
std::shared_ptr<fmx::TMaterial> SharedDefaultMaterial() {
  // The weak pointer keeps the material alive only while some mesh holds it; after the last
  // release, the next call creates a new one.
  static std::weak_ptr<fmx::TMaterial> shared;
  if (std::shared_ptr<fmx::TMaterial> material = shared.lock()) return material;
  std::shared_ptr<fmx::TMaterial> material(rtl::Create<TNorvaleColorMaterial>(),
                                           [](fmx::TMaterial* AMaterial) { AMaterial->Free(); });
  shared = material;
  return material;
}

// The nearest hit of a ray with the mesh data drawn through AToWorld (data space to world), in
// world space; the ray is taken into data space, where the data's own test runs.
bool DataRayCast(const fmx::TMeshData& AData, const TPoint3D& ARayPos, const TPoint3D& ARayDir,
                 const fmx::TMatrix3D& AToWorld, TPoint3D& AIntersection) {
  // A singular matrix has no inverse to take the ray into data space.
  if (AToWorld.Determinant() == 0) return false;  // flattened: no triangle to meet
  const fmx::TMatrix3D toData = AToWorld.Inverse();
  const TPoint3D origin = ARayPos * toData;
  // The direction is carried with w = 0, so the translation is not applied to it.
  const TPoint3D direction = (fmx::TVector3D::Create(ARayDir, 0) * toData).ToPoint3D();
  TPoint3D p;
  if (!AData.RayCastIntersect(origin, direction, p)) return false;
  AIntersection = p * AToWorld;
  return true;
}

}  // namespace

// The mesh's material source is used when it gives a valid material; otherwise the shared default.
fmx::TMaterial* TNorvaleMesh::DrawMaterial() {
  if (fmx::TMaterial* material = fmx::TMaterialSource::ValidMaterial(FMaterialSource)) return material;
  if (!FDefaultMaterial) FDefaultMaterial = SharedDefaultMaterial();
  return FDefaultMaterial.get();
}

bool TNorvaleMesh::RayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection,
                                    TPoint3D& ANormal) {
  // The ray is in world space, as the framework's picking hands it to every 3D control; each
  // placement of the triangles (the mesh's own and its instances', as drawn) takes it into
  // its own frame, and all hits compare as world distances from the ray's origin.
  bool hit = false;
  // With no hit, the outputs are the origin and a downward normal.
  AIntersection = {0, 0, 0};
  ANormal = {0, -1, 0};
  // Hits farther than this from the ray's origin are never taken.
  Single nearest = 1000000.0f;
  const auto take = [&](const TPoint3D& APoint, const TPoint3D& ANormalAt) {
    const Single distance = ARayPos.Distance(APoint);
    if (distance >= nearest) return;  // an unordered distance is taken
    AIntersection = APoint;
    ANormal = ANormalAt;
    nearest = distance;
    hit = true;
  };
  for (TNorvaleMesh* child : FMeshes) {
    TPoint3D p, n;
    // Children with hit testing off are skipped.
    if (child->HitTest() && child->RayCastIntersect(ARayPos, ARayDir, p, n)) take(p, n);
  }
  if (TMeshDef* def = MeshDef()) {
    TPoint3D p, n;
    // The mesh's own place: the definition's test takes the ray in the control's local space.
    if (def->RayCastIntersect(AbsoluteToLocal3D(ARayPos), AbsoluteToLocalVector(ARayDir), GetMeshMatrix(),
                              AbsoluteMatrix(), p, n))
      take(p, n);
    // Instance k (k >= 1) draws the data through its matrix alone.
    const Integer instances = FInstances ? FInstances->CachedInstancesCount() : 0;
    // Entry 0 is the mesh's own place, tested above in local space, so instances start at 1.
    for (Integer k = 1; k < instances; ++k)
      if (def->RayCastIntersect(ARayPos, ARayDir, FInstances->GetInstance(k), fmx::TMatrix3D::Identity(), p, n))
        take(p, n);
  } else {
    TPoint3D p;
    if (DataRayCast(*FData, ARayPos, ARayDir, GetMeshMatrix() * AbsoluteMatrix(), p)) {
      AIntersection = p;
      // The data test gives no normal, so the unit vector from the hit back toward the ray's
      // origin stands in.
      ANormal = (ARayPos - p).Normalize();
      hit = true;
    }
  }
  return hit;
}

bool TNorvaleMesh::DoRayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection) {
  TPoint3D normal;
  // The framework's hook, which does not ask for the normal.
  return RayCastIntersect(ARayPos, ARayDir, AIntersection, normal);
}

// --- Children --------------------------------------------------------------------------------

void TNorvaleMesh::ViewportChanged() {
  // Outside a viewport there is no absolute matrix to refresh.
  if (FindComponentUpwards(this, TNorvaleViewport::StaticClass())) {
    RecalcAbsolute();
    Repaint();
  }
}

void TNorvaleMesh::DoAddObject(fmx::TFmxObject* AObject) {
  try {
    TNorvaleTransform::DoAddObject(AObject);
    ViewportChanged();
    // Child meshes join FMeshes once, whichever of the add and insert paths runs.
    if (auto* mesh = dynamic_cast<TNorvaleMesh*>(AObject))
      if (std::find(FMeshes.begin(), FMeshes.end(), mesh) == FMeshes.end()) FMeshes.push_back(mesh);
  } catch (const std::exception& e) {
    throw rtl::Exception(rtl::Format("TNorvaleMesh.DoAddObject(): %s", {std::string(e.what())}));
  }
}

void TNorvaleMesh::DoInsertObject(Integer AIndex, fmx::TFmxObject* AObject) {
  try {
    TNorvaleTransform::DoInsertObject(AIndex, AObject);
    ViewportChanged();
    if (auto* mesh = dynamic_cast<TNorvaleMesh*>(AObject))
      if (std::find(FMeshes.begin(), FMeshes.end(), mesh) == FMeshes.end()) FMeshes.push_back(mesh);
  } catch (const std::exception& e) {
    throw rtl::Exception(rtl::Format("TNorvaleMesh.DoInsertObject(): %s", {std::string(e.what())}));
  }
}

void TNorvaleMesh::DoRemoveObject(fmx::TFmxObject* AObject) {
  try {
    TNorvaleTransform::DoRemoveObject(AObject);
    ViewportChanged();
    // A removed child mesh leaves FMeshes along with the children list.
    if (auto* mesh = dynamic_cast<TNorvaleMesh*>(AObject)) std::erase(FMeshes, mesh);
  } catch (const std::exception& e) {
    throw rtl::Exception(rtl::Format("TNorvaleMesh.DoRemoveObject(): %s", {std::string(e.what())}));
  }
}

void TNorvaleMesh::AddToParentMesh() {
  // Streamed meshes join their parent's list here, since Loaded calls this after the parent is
  // set.
  if (auto* parent = dynamic_cast<TNorvaleMesh*>(Parent()))
    if (std::find(parent->FMeshes.begin(), parent->FMeshes.end(), this) == parent->FMeshes.end())
      parent->FMeshes.push_back(this);
}

void TNorvaleMesh::RemoveFromParentMesh() {
  if (auto* parent = dynamic_cast<TNorvaleMesh*>(Parent())) std::erase(parent->FMeshes, this);
}

void TNorvaleMesh::DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) {
  TNorvaleTransform::DoDuplicate(ASource, ADuplicator);
  TNorvaleMesh* list = nullptr;
  // A copy without a parent joins the list of an owner that is a mesh.
  if (Parent())
    list = dynamic_cast<TNorvaleMesh*>(Parent());
  else
    list = dynamic_cast<TNorvaleMesh*>(Owner());
  if (list && std::find(list->FMeshes.begin(), list->FMeshes.end(), this) == list->FMeshes.end())
    list->FMeshes.push_back(this);
  if (auto* source = dynamic_cast<TNorvaleMesh*>(ASource)) {
    // The mesh data's contents are copied from the source, not shared with it.
    FData->Assign(source->FData.get());
    // The field copy handed over the source's own debug-line handler.
    if (const auto* handler = OnRender.target<TDebugLinesHandler>(); handler && handler->Mesh == source)
      OnRender = TDebugLinesHandler{this};
  }
}

bool TNorvaleMesh::IsOwnDefinition(TCustomDef* ADef) {
  auto* def = dynamic_cast<TTransformDef*>(ADef);
  // Own means a transform definition that is not a model definition and has neither a model nor an
  // owner reference.
  return def && !dynamic_cast<TModelDef*>(def) && !def->GetModel() && !def->GetOwnerRef();
}

void TNorvaleMesh::ShareDefinition(TCustomDef* AValue) {
  TCustomDef* own = Def();
  if (own == AValue) return;
  // The previous definition is freed only when it is the mesh's own and this mesh held it last;
  // SetDef(nullptr) comes first so nothing points at it while it is freed.
  if (IsOwnDefinition(own) && ReleaseDefinition(own)) {
    SetDef(nullptr);
    own->Free();
  }
  SetDef(AValue);
  // Only own definitions are held; definitions that belong to a model or an owner are just linked.
  if (IsOwnDefinition(AValue)) HoldDefinition(AValue);
}

void TNorvaleMesh::UpdateChildInstances(const TMatrix3D& ABaseTransform, const std::vector<TMatrix3D>& AInstances) {
  // Every descendant, not only direct children, gets the same parent list times the base.
  for (TNorvaleMesh* child : FMeshes) {
    child->FInstances->UpdateInstanceCache(ABaseTransform, AInstances);
    child->UpdateChildInstances(ABaseTransform, AInstances);
  }
}

// The same layout as the constructor's buffer.
fmx::TVertexBuffer* TNorvaleMesh::CreateVertexBuffer() { return new fmx::TVertexBuffer(MeshVertexFormat(), 0); }

// --- Instances -------------------------------------------------------------------------------

Integer TNorvaleMesh::AddInstance(const TMatrix3D& ATransform) { return FInstances->AddInstance(ATransform, false, {}); }

Integer TNorvaleMesh::AddInstanceItem(const std::string& AName, const TMatrix3D& ATransform) {
  return FInstances->AddInstance(ATransform, true, AName);
}

TNorvaleMeshInstance* TNorvaleMesh::AddInstanceItem(const std::string& AName) {
  // No transform is set: the new item's constructor has already announced it to the collection.
  auto* item = rtl::As<TNorvaleMeshInstance>(FInstances->Add());
  item->SetDisplayName(AName);
  return item;
}

bool TNorvaleMesh::DeleteInstance(Integer AIndex) { return FInstances->DeleteInstance(AIndex); }
void TNorvaleMesh::ClearInstances() { FInstances->ClearInstances(); }
TMatrix3D TNorvaleMesh::GetInstance(Integer AIndex) const { return FInstances->GetInstance(AIndex); }
void TNorvaleMesh::SetInstance(Integer AIndex, const TMatrix3D& AValue) { FInstances->SetInstance(AIndex, AValue); }

// --- Vertex joints ---------------------------------------------------------------------------

void TNorvaleMesh::GenerateVertexJoints(TControllerDef* AController, const TMatrix3D& ABindShapeMatrix) {
  // Joints are made once per mesh; ClearVertexJoints allows a new build. Without a controller or
  // skin nothing is made.
  if (FVertexJoints || !AController || !AController->Skin()) return;
  FVertexJoints = AController->Skin()->GenerateVertexJoints(ABindShapeMatrix, MeshDef());
}

void TNorvaleMesh::ClearVertexJoints() {
  if (FVertexJoints) FVertexJoints->Clear();
  FVertexJoints.reset();
}

// --- Recursive settings ----------------------------------------------------------------------

void TNorvaleMesh::SetTwoSide(bool AValue) {
  TNorvaleTransform::SetTwoSide(AValue);
  for (TNorvaleMesh* child : FMeshes) child->SetTwoSide(AValue);
}

void TNorvaleMesh::SetOpacityValue(Single AValue) {
  // Values above 1, and NaN, make the mesh opaque at 1; anything else makes it translucent at that
  // value, for example 0.5.
  if (AValue > 1 || std::isnan(AValue)) {
    SetOpaque(true);
    SetOpacity(1);
  } else {
    SetOpaque(false);
    SetOpacity(AValue);
  }
  for (TNorvaleMesh* child : FMeshes) child->SetOpacityValue(AValue);
}

void TNorvaleMesh::SetVisibility(bool AValue) {
  SetVisible(AValue);
  for (TNorvaleMesh* child : FMeshes) child->SetVisibility(AValue);
}

void TNorvaleMesh::SetHitTestValue(bool AValue) {
  SetHitTest(AValue);
  for (TNorvaleMesh* child : FMeshes) child->SetHitTestValue(AValue);
}

void TNorvaleMesh::ApplyMaterialSource(fmx::TMaterialSource* ASource) {
  // Unlike ApplyMaterialToAll, this writes the field without moving free notifications.
  FMaterialSource = ASource;
  for (TNorvaleMesh* child : FMeshes) child->ApplyMaterialSource(ASource);
}

void TNorvaleMesh::ApplyMaterialToAll(fmx::TMaterialSource* AMaterial) {
  SetMaterialSource(AMaterial);
  for (TNorvaleMesh* child : FMeshes) child->ApplyMaterialToAll(AMaterial);
}

// --- Normals and tangents --------------------------------------------------------------------

void TNorvaleMesh::SolveTangents(fmx::TMeshData* AData) {
  // The calculation runs on the data's own vertex and index buffers.
  if (AData) TMeshDef::CalcTangentBinormals(AData->VertexBuffer(), AData->IndexBuffer());
}

void TNorvaleMesh::ComputeTangentsAndBinormals() {
  // The definition's tangents and binormals are recomputed along with those of the CPU data, then
  // each child does the same.
  if (TMeshDef* def = MeshDef()) def->CalcTangentBinormals(false);
  SolveTangents(FData.get());
  for (TNorvaleMesh* child : FMeshes) child->ComputeTangentsAndBinormals();
}

void TNorvaleMesh::ComputeAllNormalsAndTangents() {
  if (TMeshDef* def = MeshDef()) {
    def->CalcFaceNormals(true, true);
    def->CalcTangentBinormals(false);
  }
  // Only data with vertices gets face normals; static meshes have emptied theirs.
  if (FData->VertexBuffer()->Length() > 0) FData->CalcFaceNormals(true);
  ComputeTangentsAndBinormals();
  for (TNorvaleMesh* child : FMeshes) child->ComputeAllNormalsAndTangents();
}

// --- Material helpers ------------------------------------------------------------------------

void TNorvaleMesh::SetEnvironmentMapping(rtl::TComponent* ARenderPass, Single AReflections, Single ARefractions) {
  auto* pass = dynamic_cast<TNorvaleRenderPassController*>(ARenderPass);
  if (!pass) return;
  // Reflection and refraction powers are set, but both switches stay off. Meshes without a default
  // material source are passed over, but their children are still visited.
  if (auto* source = DefaultSource(FMaterialSource)) {
    source->SetEnvironmentPass(pass);
    source->SetEnvironment(true);
    source->SetReflectionPower(AReflections);
    source->SetReflections(false);
    source->SetRefractionPower(ARefractions);
    source->SetRefractions(false);
  }
  for (TNorvaleMesh* child : FMeshes) child->SetEnvironmentMapping(ARenderPass, AReflections, ARefractions);
}

namespace {
void ResetEnvironment(TNorvaleDefaultMaterialSource* ASource) {
  ASource->SetEnvironmentPass(nullptr);
  ASource->SetEnvironment(false);
  ASource->SetReflectionPower(0);
  ASource->SetReflections(false);
  ASource->SetRefractionPower(0);
  ASource->SetRefractions(false);
}
}  // namespace

void TNorvaleMesh::UnsetEnvironmentMapping(rtl::TComponent* ARenderPass) {
  auto* pass = dynamic_cast<TNorvaleRenderPassController*>(ARenderPass);
  if (!pass) return;
  if (auto* source = DefaultSource(FMaterialSource))
    if (source->GetEnvironmentPass() == pass) ResetEnvironment(source);
  for (TNorvaleMesh* child : FMeshes) child->UnsetEnvironmentMapping(ARenderPass);
}

void TNorvaleMesh::UnsetAllEnvironmentMappings() {
  // Resets every default material source in the subtree, whatever pass it uses.
  if (auto* source = DefaultSource(FMaterialSource)) ResetEnvironment(source);
  for (TNorvaleMesh* child : FMeshes) child->UnsetAllEnvironmentMappings();
}

void TNorvaleMesh::SetPBRProperties(Single AReflections, Single ARefractions, Single AAOBias, Single ARoughness,
                                    Single AMetalness) {
  // As in SetEnvironmentMapping, the powers are set with their switches left off.
  if (auto* source = DefaultSource(FMaterialSource)) {
    source->SetReflectionPower(AReflections);
    source->SetReflections(false);
    source->SetRefractionPower(ARefractions);
    source->SetRefractions(false);
    source->SetAOBias(AAOBias);
    source->SetRoughnessBias(ARoughness);
    source->SetMetallicBias(AMetalness);
  }
  for (TNorvaleMesh* child : FMeshes) child->SetPBRProperties(AReflections, ARefractions, AAOBias, ARoughness, AMetalness);
}

void TNorvaleMesh::AttachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour) {
  // The behaviour reaches every default material source in the subtree.
  if (auto* source = DefaultSource(FMaterialSource)) source->AttachMaterialBehaviour(ABehaviour);
  for (TNorvaleMesh* child : FMeshes) child->AttachMaterialBehaviour(ABehaviour);
}

void TNorvaleMesh::DetachMaterialBehaviour(TNorvaleMaterialBehaviour* ABehaviour) {
  if (auto* source = DefaultSource(FMaterialSource)) source->DetachMaterialBehaviour(ABehaviour);
  for (TNorvaleMesh* child : FMeshes) child->DetachMaterialBehaviour(ABehaviour);
}

bool TNorvaleMesh::MaterialBehaviourAttached(TNorvaleMaterialBehaviour* ABehaviour) {
  // True as soon as any source in the subtree has the behaviour.
  if (auto* source = DefaultSource(FMaterialSource))
    if (source->MaterialBehaviourAttached(ABehaviour)) return true;
  for (TNorvaleMesh* child : FMeshes)
    if (child->MaterialBehaviourAttached(ABehaviour)) return true;
  return false;
}

// --- MakeStatic ------------------------------------------------------------------------------

void TNorvaleMesh::MakeStatic() {
  TMeshDef* def = MeshDef();
  if (!def) return;
  // The definition is flagged non-static while it copies from the CPU data, and is flagged static
  // again whether or not the copy throws.
  def->SetIsStatic(false);
  try {
    FData->GetBoundingBox();
    DoParentChanged(Parent());
    def->ApplyFromMeshData(FData.get());
    // Once the definition holds the data, the CPU buffers are emptied, as in SetIsStatic.
    FData->VertexBuffer()->SetLength(0);
    FData->IndexBuffer()->SetLength(0);
  } catch (...) {
    def->SetIsStatic(true);
    throw;
  }
  def->SetIsStatic(true);
}

// --- TNorvaleVertexGroup ---------------------------------------------------------------------

TNorvaleVertexGroup::TNorvaleVertexGroup(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {}

// The group's share of the parent's mesh data is dropped.
TNorvaleVertexGroup::~TNorvaleVertexGroup() { FParentData.reset(); }

void TNorvaleVertexGroup::LoadFromDefinition(TCustomDef* ADef) { TNorvaleMesh::LoadFromDefinition(ADef); }
void TNorvaleVertexGroup::StoreToDefinition(TCustomDef* ADef) { TNorvaleMesh::StoreToDefinition(ADef); }

void TNorvaleVertexGroup::ApplyDefinitionToMeshData(TMeshDef* ADef, fmx::TMeshData* AData) {
  TNorvaleMesh::ApplyDefinitionToMeshData(ADef, AData);
  // The shared pointer keeps the parent's vertices alive as long as the group draws from them; a
  // group without a mesh parent keeps none.
  if (auto* parent = dynamic_cast<TNorvaleMesh*>(Parent())) FParentData = parent->SharedMeshData();
}

fmx::TMeshData* TNorvaleVertexGroup::MeshData() const { return TNorvaleMesh::MeshData(); }

// Null until the group has been loaded under a mesh parent.
fmx::TVertexBuffer* TNorvaleVertexGroup::SharedVertexBuffer() const {
  return FParentData ? FParentData->VertexBuffer() : nullptr;
}

void TNorvaleVertexGroup::Render() {
  // The group's own indices against the parent's vertices: the draw takes the parent's
  // buffer directly instead of a copy in the group's mesh data.
  fmx::TContext3D* context = Context();
  // Without the parent's data there are no vertices to index, so nothing is drawn.
  if (!context || !context->Valid() || !FParentData) return;
  auto* engine = dynamic_cast<TNorvaleContext*>(context);
  if (!engine || !MeshDef()) return;
  try {
    TNorvaleTransform::Render();
    engine->SetMatrix(GetMeshMatrix() * AbsoluteMatrix());
    // As in the mesh's Render, instance 0 is the group's own place.
    SetInstance(0, engine->CurrentMatrix());
    TNorvaleMeshInstances* instances = Instances();
    engine->SetInstances(instances->CachedInstancesCount(), instances->CachedInstancesPtr());
    struct TDrawReset {
      TNorvaleContext* Context;
      ~TDrawReset() { Context->UnsetInstances(); }
    } reset{engine};
    const Single saved = engine->CurrentOpacity();
    engine->SetCurrentOpacity(AbsoluteOpacity());
    // The group's indices are drawn against the parent's vertex buffer with the group's own
    // material.
    engine->DrawTriangles(FParentData->VertexBuffer(), TNorvaleMesh::MeshData()->IndexBuffer(), DrawMaterial());
    engine->SetCurrentOpacity(saved);
  } catch (const std::exception& e) {
    throw rtl::Exception(rtl::Format("TNorvaleMesh.Render(): %s", {std::string(e.what())}));
  }
}

// --- Framework meshes ------------------------------------------------------------------------

fmx::TMeshData* GetCustomMeshData(fmx::TCustomMesh* AMesh) { return AMesh ? AMesh->Data() : nullptr; }

// A null mesh gives identity.
TMatrix3D GetCustomMeshMatrix(fmx::TCustomMesh* AMesh) { return AMesh ? AMesh->MeshMatrix() : TMatrix3D::Identity(); }

void SetMeshAbsoluteTransform(fmx::TCustomMesh* AMesh, const TPoint3D& APosition, const fmx::TMatrix& ARotation) {
  // A null mesh, or one being destroyed, is left untouched.
  if (!AMesh || AMesh->ComponentState().Contains(rtl::csDestroying)) return;
  SetControl3DAbsoluteTransform(AMesh, APosition, ARotation);
}

}  // namespace Norvale
