/*
 * Builds a model's skeleton from an armature definition and deforms the meshes bound to it on the
 * processor. LoadFromDefinition creates the root joints and maps joint definitions to joints in
 * FJointMap. It also collects the meshes each controller targets and gives them per-vertex joint
 * and weight records. AnimateSkin runs from Render, or is called with buffers from a frame cache,
 * and blends each vertex by its joints' current offset matrices. The three lists hold plain
 * references; free notifications, answered in Notification, keep them valid. DoDuplicate rebuilds
 * them for a copy through the duplicator's object map.
 */
#include "Norvale.Armature.h"

#include <algorithm>
#include <atomic>

#include "Norvale.Animation.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Mesh.h"
#include "Norvale.Model.h"
#include "rtl/Exceptions.h"
#include "rtl/Fields.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleArmature, "Norvale.Armature")

NV_FIELDS(TNorvaleArmature) {
  using A = TNorvaleArmature;
  // Only the index is listed here; the skeleton, mesh and joint lists are rebuilt by
  // LoadFromDefinition or DoDuplicate.
  return {Field("FArmatureIndex", &A::FArmatureIndex)};
}

namespace {

// Runs once during static initialisation, so the class can be found by name before any armature is
// streamed.
const bool GArmatureRegistered = [] {
  rtl::RegisterClass(TNorvaleArmature::StaticClass());
  return true;
}();

// Atomic, so armatures constructed on different threads still draw distinct indices: 0, 1, 2 and
// so on, in order of construction.
std::atomic<Integer> GArmatureCounter{0};

}  // namespace

TNorvaleArmature::TNorvaleArmature(rtl::TComponent* AOwner) : TNorvaleTransform(AOwner) {
  // Its culling check is switched off, so frustum culling never skips Render and with it the
  // skinning step.
  SetFrustumCullingCheck(false);
  FArmatureIndex = GArmatureCounter++;
}

// The lists only refer to joints and meshes, so clearing them frees none of those objects.
TNorvaleArmature::~TNorvaleArmature() {
  FSkeletons.clear();
  FMeshes.clear();
  FJointMap.Clear();
}

// Answers the FreeNotification requests made in LinkJoint, AddSkeleton and AddMesh, so no list
// keeps a pointer to a freed component.
void TNorvaleArmature::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleTransform::Notification(AComponent, AOperation);
  if (AOperation != rtl::TOperation::opRemove) return;
  FSkeletons.erase(std::remove(FSkeletons.begin(), FSkeletons.end(), AComponent), FSkeletons.end());
  FMeshes.erase(std::remove(FMeshes.begin(), FMeshes.end(), AComponent), FMeshes.end());
  // Iterates a snapshot, because the loop writes to the map. The key is kept with a nil value, so
  // FindJoint returns nil, SkinMesh skips the joint, and a later LinkJoint for that definition
  // adds nothing.
  for (const auto& entry : FJointMap.ToArray())
    if (entry.Value == AComponent) FJointMap.AddOrSetValue(entry.Key, nullptr);
}

// True as soon as one root joint shows its joint; false when there are no roots.
bool TNorvaleArmature::ShowJoints() const {
  return std::any_of(FSkeletons.begin(), FSkeletons.end(), [](TNorvaleJoint* J) { return J->ShowJoint(); });
}

void TNorvaleArmature::SetShowJoints(bool AValue) {
  for (TNorvaleJoint* joint : FSkeletons) joint->SetShowJoint(AValue);
}

// Reads only the first root's colour; with no roots it reports opaque white.
fmx::TAlphaColor TNorvaleArmature::JointsRenderColor() const {
  return FSkeletons.empty() ? fmx::TAlphaColor(0xFFFFFFFF) : FSkeletons.front()->JointRenderColor();
}

void TNorvaleArmature::SetJointsRenderColor(fmx::TAlphaColor AValue) {
  for (TNorvaleJoint* joint : FSkeletons) joint->SetJointRenderColor(AValue);
}

// The first link for a definition wins; later calls with the same key change nothing. A nil joint
// can be stored and asks for no notification.
void TNorvaleArmature::LinkJoint(TJointDef* ADef, TNorvaleJoint* AJoint) {
  if (!FJointMap.ContainsKey(ADef)) {
    FJointMap.Add(ADef, AJoint);
    if (AJoint) AJoint->FreeNotification(this);
  }
}

// Returns nil both for an unknown definition and for a link cleared by Notification.
TNorvaleJoint* TNorvaleArmature::FindJoint(const TJointDef* ADef) const {
  TNorvaleJoint* joint = nullptr;
  FJointMap.TryGetValue(ADef, joint);
  return joint;
}

// Nil and already-listed roots are ignored, so calling this again for the same joint is harmless.
void TNorvaleArmature::AddSkeleton(TNorvaleJoint* AJoint) {
  if (!AJoint || std::find(FSkeletons.begin(), FSkeletons.end(), AJoint) != FSkeletons.end()) return;
  FSkeletons.push_back(AJoint);
  AJoint->FreeNotification(this);
}

// Same rules as AddSkeleton: nil and duplicates are skipped, and the armature registers for the
// mesh's removal.
void TNorvaleArmature::AddMesh(TNorvaleMesh* AMesh) {
  if (!AMesh || std::find(FMeshes.begin(), FMeshes.end(), AMesh) != FMeshes.end()) return;
  FMeshes.push_back(AMesh);
  AMesh->FreeNotification(this);
}

// Each root starts from the identity as its parent transform.
void TNorvaleArmature::CalculateInverseBindTransformMatrix(const TControllerDef* ACtrl) {
  for (TNorvaleJoint* joint : FSkeletons) joint->CalculateInverseBindTransformMatrix(ACtrl, fmx::TMatrix3D::Identity());
}

void TNorvaleArmature::PrepareSkinAnimation() {
  for (TNorvaleJoint* joint : FSkeletons) joint->PrepareSkinAnimation();
}

void TNorvaleArmature::PrepareSkinAnimationStep(const TControllerDef* ACtrl) {
  for (TNorvaleJoint* joint : FSkeletons) joint->PrepareSkinAnimationStep(ACtrl);
}

TNorvaleJoint* TNorvaleArmature::CreateRootJoint(TJointDef* ADef) {
  // The armature owns the joint and is also its parent. With Stored false, the joint is recreated
  // from the definition rather than streamed.
  auto* joint = rtl::Create<TNorvaleJoint>(this);
  joint->SetStored(false);
  joint->SetParent(this);
  // Listed first, so the joints loading below it find their armature's roots.
  AddSkeleton(joint);
  // Linked before loading, so FindJoint already resolves this root while its children load.
  LinkJoint(ADef, joint);
  joint->LoadFromDefinition(ADef);
  return joint;
}

void TNorvaleArmature::LoadFromDefinition(TCustomDef* ADef) {
  auto* def = dynamic_cast<TArmatureDef*>(ADef);
  // A definition of another kind is ignored before the base class sees it.
  if (!def) return;
  TNorvaleTransform::LoadFromDefinition(ADef);
  if (QualifiedName().empty()) SetQualifiedName(def->Id());
  SetName(SanitizeIdentifier(def->Id()));
  auto* model = dynamic_cast<TNorvaleModel*>(Parent());
  // The armature must sit directly under a model; otherwise this raises before any joint is built.
  if (!model) rtl::RaiseInvalidCast(Parent(), "TNorvaleModel");
  model->ResolvingSegment(def->Id(), this);
  // Without controllers, only the definition's root joint is built and no mesh is skinned.
  if (def->Controllers().empty()) {
    if (TJointDef* root = def->Root()) {
      TNorvaleJoint* joint = CreateRootJoint(root);
      model->ResolvingSegment(root->Id(), joint);
    } else {
      rtl::Log.d(rtl::Format("armature definition `%s` without controller or root joint", {def->Id()}));
    }
    return;
  }
  // Each controller contributes one pass: find or build its skeleton roots, resolve its target,
  // then bind the target's mesh or sub-meshes.
  for (TControllerDef* ctrl : def->Controllers()) {
    std::vector<TNorvaleJoint*> joints;
    if (ctrl->Skin())
      for (TJointRefDef* ref : ctrl->Skin()->Skeletons()) {
        if (!ref || !ref->Joint()) continue;
        TNorvaleJoint* joint = nullptr;
        // Reuses a root already built by an earlier controller whose skeleton names the same joint
        // definition. The last match wins.
        for (TNorvaleJoint* root : FSkeletons)
          if (root->Def() == ref->Joint()) joint = root;
        if (!joint) joint = CreateRootJoint(ref->Joint());
        joints.push_back(joint);
      }
    // With no target, the id is empty and the lookup below relies on the model's name.
    const std::string targetId = ctrl->Target() ? ctrl->Target()->Id() : std::string();
    TNorvaleTransform* target = dynamic_cast<TNorvaleTransform*>(model->FindControlByDeepSearch(targetId));
    if (!target) {
      // An unresolved target is accepted only when it names the model itself; otherwise the
      // model's tree is logged and loading stops with an exception.
      if (model->Name() != targetId) {
        model->DebugOut(false);
        throw rtl::Exception(rtl::Format("failed to link target to armature - control `%s` not found", {targetId}));
      }
      rtl::Log.d(rtl::Format("<WARNING> Armature controller using model instance \"%s\" as target!", {targetId}));
      target = model;
    }
    auto* mesh = dynamic_cast<TNorvaleMesh*>(target);
    // Targets that are not meshes get no skin, and their controller is skipped.
    if (!mesh) continue;
    const bool ownVertices = mesh->MeshData() && mesh->MeshData()->VertexBuffer() &&
                             mesh->MeshData()->VertexBuffer()->Length() > 0;
    // A mesh with no sub-meshes, or one that holds vertices of its own, is skinned as a whole;
    // otherwise each sub-mesh is skinned instead.
    if (mesh->Meshes().empty() || ownVertices) {
      AddMesh(mesh);
      // A mesh already bound by an earlier controller keeps its records, so the first controller
      // to reach a mesh wins.
      if (!mesh->VertexJointsExist()) {
        mesh->GenerateVertexJoints(ctrl, fmx::TMatrix3D::Identity());
        for (TNorvaleJoint* joint : joints) joint->ApplyJointInfoToArmature(ctrl, mesh->VertexJoints(), nullptr);
        CalculateInverseBindTransformMatrix(ctrl);
      }
    } else {
      for (TNorvaleMesh* child : mesh->Meshes()) {
        AddMesh(child);
        if (child->VertexJointsExist()) continue;
        child->GenerateVertexJoints(ctrl, fmx::TMatrix3D::Identity());
        for (TNorvaleJoint* joint : joints)
          joint->ApplyJointInfoToArmature(ctrl, child->VertexJoints(), dynamic_cast<TTransformDef*>(child->Def()));
      }
      // Runs once after all sub-meshes, even when every child already had its records and none was
      // bound here.
      CalculateInverseBindTransformMatrix(ctrl);
    }
  }
}

void TNorvaleArmature::SkinMesh(TNorvaleMesh* AMesh, fmx::TVertexBuffer* ABuffer, bool ATight, bool AUseTransform,
                                const fmx::TMatrix3D& ATransform) {
  TVertexJointsList* list = AMesh->VertexJoints();
  if (!list || !ABuffer) return;
  const TControllerDef* ctrl = list->Controller();
  // Offsets are read only for a controller index from 0 to 15; any other index uses the identity,
  // which leaves each vertex at its bind position.
  const bool validCtrl = ctrl && ctrl->Index() >= 0 && ctrl->Index() < 16;
  static const fmx::TMatrix3D identity = fmx::TMatrix3D::Identity();
  const Integer count = list->Count();
  // Nothing beyond the target buffer is written.
  const Integer limit = ATight ? ABuffer->Size() / 12 : ABuffer->Length();
  auto* tight = reinterpret_cast<Single*>(ABuffer->Buffer());
  for (Integer i = 0; i < count && i < limit; ++i) {
    const TVertexJoints* vertex = list->GetItemPtr(i);
    const fmx::TPoint3D& p = vertex->Position;
    Single sum = 0;
    Single ax = 0, ay = 0, az = 0;
    for (int j = 0; j < vertex->JointsCount; ++j) {
      const Single w = vertex->WeightsArray[static_cast<std::size_t>(j)];
      sum += w;
      // A joint cleared by Notification adds nothing to the blend, but its weight still counts in
      // sum.
      TNorvaleJoint* joint = FJointMap[vertex->JointsArray[static_cast<std::size_t>(j)]];
      if (!joint) continue;
      const fmx::TMatrix3D& m = validCtrl ? joint->CurrentOffsetAt(ctrl->Index()) : identity;
      ax += (p.X * m.m11 + p.Y * m.m21 + p.Z * m.m31 + m.m41) * w;
      ay += (p.X * m.m12 + p.Y * m.m22 + p.Z * m.m32 + m.m42) * w;
      az += (p.X * m.m13 + p.Y * m.m23 + p.Z * m.m33 + m.m43) * w;
    }
    // Unnormalised weights: the remainder keeps its share of the bind position.
    const Single keep = 1 - sum;
    // Example: p = (1,0,0) with weight 0.5 on a joint that translates by (0,2,0), and weight 0.3
    // on an identity joint. That gives a = (0.8,1,0) and keep = 0.2, so q = (1,1,0).
    fmx::TPoint3D q{p.X * keep + ax, p.Y * keep + ay, p.Z * keep + az};
    if (AUseTransform) {
      const fmx::TMatrix3D& t = ATransform;
      q = {q.X * t.m11 + q.Y * t.m21 + q.Z * t.m31 + t.m41, q.X * t.m12 + q.Y * t.m22 + q.Z * t.m32 + t.m42,
           q.X * t.m13 + q.Y * t.m23 + q.Z * t.m33 + t.m43};
    }
    if (ATight) {
      tight[3 * i] = q.X;
      tight[3 * i + 1] = q.Y;
      tight[3 * i + 2] = q.Z;
    } else {
      ABuffer->SetVertices(i, q);
    }
  }
}

// The skinned vertices overwrite the bind positions only in the chosen buffer; the source
// positions come from the vertex records.
void TNorvaleArmature::AnimateSkin(const TNorvaleMeshBuffers* AMeshBuffers) {
  auto* model = dynamic_cast<TNorvaleModel*>(Parent());
  if (!model) rtl::RaiseInvalidCast(Parent(), "TNorvaleModel");
  TNorvaleAnimation* current = model->AnimationManager() ? model->AnimationManager()->Current() : nullptr;
  TAnimationDef* animDef = current ? current->Def() : nullptr;
  // Cacheable animations skin whether running or not unless baked frames exist. Others skin only
  // while running. Without a current animation the mesh is still skinned, with an identity
  // transform.
  if (current) {
    if (animDef && animDef->IsCacheable()) {
      // Baked frames draw instead; a bake without position buffers left none, and then the
      // animation plays by skinning.
      if (animDef->BufferingState() == TAnimationBufferingState::Ready && animDef->Buffers() &&
          animDef->Buffers()->Count() > 0)
        return;
    } else if (!current->IsRunning()) {
      return;
    }
  }
  if (FMeshes.empty()) return;
  if (TArmatureDef* def = ArmatureDef())
    for (TControllerDef* ctrl : def->Controllers()) PrepareSkinAnimationStep(ctrl);
  const bool positionsOnly = animDef && animDef->CachingFlags().Contains(TAnimationCachingFlag::VertexPosition);
  const bool useTransform = current ? current->UseTransform() : true;
  const fmx::TMatrix3D transform = current ? current->TransformMatrix() : fmx::TMatrix3D::Identity();
  for (TNorvaleMesh* mesh : FMeshes) {
    if (!mesh->VertexJointsExist()) continue;
    fmx::TVertexBuffer* buffer = nullptr;
    bool handedIn = false;
    if (AMeshBuffers) {
      // A handed-in buffer is looked up by the mesh's definition; a missing or nil entry falls
      // back to the mesh's own vertex buffer.
      if (auto* meshDef = dynamic_cast<TMeshDef*>(mesh->Def())) handedIn = AMeshBuffers->TryGetValue(meshDef, buffer);
    }
    if (!handedIn || !buffer) {
      handedIn = false;
      buffer = mesh->MeshData() ? mesh->MeshData()->VertexBuffer() : nullptr;
    }
    if (!buffer) continue;
    // The tight layout goes only into buffers handed in; a mesh's own is interleaved.
    SkinMesh(mesh, buffer, positionsOnly && handedIn, useTransform, transform);
  }
}

// Skins into the meshes' own buffers after the base class has drawn.
void TNorvaleArmature::Render() {
  TNorvaleTransform::Render();
  AnimateSkin(nullptr);
}

void TNorvaleArmature::DebugOut() {
  // Prints the armature's name, then each root's tree indented by four spaces.
  rtl::Log.d(rtl::Format("Armature::%s", {QualifiedName()}));
  for (TNorvaleJoint* joint : FSkeletons) joint->DebugOut("    ");
}

void TNorvaleArmature::DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) {
  // The base class copies the transform state first. A source that is not an armature leaves the
  // copy's lists empty.
  TNorvaleTransform::DoDuplicate(ASource, ADuplicator);
  auto* source = dynamic_cast<TNorvaleArmature*>(ASource);
  if (!source) return;
  // The lists a field copy leaves empty come back through the object map.
  for (TNorvaleJoint* root : source->FSkeletons)
    if (auto* copy = dynamic_cast<TNorvaleJoint*>(DuplicatedObject(ADuplicator, root))) AddSkeleton(copy);
  for (TNorvaleMesh* mesh : source->FMeshes) {
    auto* copy = dynamic_cast<TNorvaleMesh*>(DuplicatedObject(ADuplicator, mesh));
    if (!copy) continue;
    AddMesh(copy);
    // The vertex joints name joint definitions, which the copy shares: the source's records
    // hold as they are.
    TVertexJointsList* joints = mesh->VertexJoints();
    // A copy that already has records, or a source mesh without any, is left alone.
    if (!joints || copy->VertexJointsExist()) continue;
    copy->GenerateVertexJoints(joints->Controller(), fmx::TMatrix3D::Identity());
    if (TVertexJointsList* own = copy->VertexJoints())
      for (rtl::Integer i = 0; i < own->Count() && i < joints->Count(); ++i) own->SetItem(i, joints->GetItem(i));
  }
  // Definitions stay shared, so each key is reused with the copy of its joint. Entries whose joint
  // has no copy in the map are dropped.
  for (const auto& entry : source->FJointMap)
    if (auto* copy = dynamic_cast<TNorvaleJoint*>(DuplicatedObject(ADuplicator, entry.Value)))
      LinkJoint(const_cast<TJointDef*>(entry.Key), copy);
}

}  // namespace Norvale
