/*
 * Builds and drives a tree of skeleton joints for skinned meshes. LoadFromDefinition creates one
 * child joint per entry of the definition. Where an armature is found, it links each child to the
 * armature and to the model, and it stores the definition's transform as the local bind transform
 * for every controller of the definition's armature. CalculateInverseBindTransformMatrix then
 * walks down the tree and composes each joint's bind from its parent's. PrepareSkinAnimationStep
 * fills the offset matrix that skinning reads for the current frame. ApplyJointInfoToArmature
 * copies the joint references' vertex indices and weights into a vertex list. FJoints holds the
 * child links, and free notifications prune it.
 */
#include "Norvale.Joint.h"

#include <algorithm>

#include "Norvale.Armature.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Model.h"
#include "fmx/Context3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Fields.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleJoint, "Norvale.Joint")

NV_FIELDS(TNorvaleJoint) {
  using J = TNorvaleJoint;
  // The three 16-slot matrix tables, the skinned flag and the display settings are the fields this
  // class registers. FJoints and FDrawMaterial are left out: AddJoint in loading or duplication
  // refills FJoints, and the first draw makes the material.
  return {
      Field("FLocalBindTransform", &J::FLocalBindTransform),
      Field("FInverseBindTransform", &J::FInverseBindTransform),
      Field("FCurrentOffsetMatrix", &J::FCurrentOffsetMatrix),
      Field("FSkinned", &J::FSkinned),
      Field("FShowJoint", &J::FShowJoint),
      Field("FJointRenderColor", &J::FJointRenderColor),
      Field("FJointRenderSize", &J::FJointRenderSize),
  };
}

namespace {

// Runs the class registration during static initialisation; the bool only gives the lambda a place
// to run.
const bool GJointRegistered = [] {
  rtl::RegisterClass(TNorvaleJoint::StaticClass());
  return true;
}();

// Valid slots are 0 to 15, matching the 16-element tables. A null controller is invalid, as are
// indices -1 and 16.
bool ValidIndex(const TControllerDef* ACtrl) { return ACtrl && ACtrl->Index() >= 0 && ACtrl->Index() < 16; }

// The model is the armature's direct parent; any other kind of parent gives null.
TNorvaleModel* ModelOf(TNorvaleArmature* AArmature) {
  return AArmature ? dynamic_cast<TNorvaleModel*>(AArmature->Parent()) : nullptr;
}

}  // namespace

// Every slot starts as identity, so a controller never written reads back as identity.
TNorvaleJoint::TNorvaleJoint(rtl::TComponent* AOwner) : TNorvaleTransform(AOwner) {
  FLocalBindTransform.fill(fmx::TMatrix3D::Identity());
  FInverseBindTransform.fill(fmx::TMatrix3D::Identity());
  FCurrentOffsetMatrix.fill(fmx::TMatrix3D::Identity());
  SetFrustumCullingCheck(false);
}

// Only forgets the child pointers; the children were created with this joint as owner.
TNorvaleJoint::~TNorvaleJoint() { ClearJoints(); }

// A freed child is removed from FJoints so that no later walk (display setters, FindJoint,
// skinning) reaches it. AddJoint registered this notification.
void TNorvaleJoint::Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) {
  TNorvaleTransform::Notification(AComponent, AOperation);
  if (AOperation == rtl::TOperation::opRemove)
    FJoints.erase(std::remove(FJoints.begin(), FJoints.end(), AComponent), FJoints.end());
}

// Climbs through parent joints until an armature; a parent of any other kind ends the search with
// null.
TNorvaleArmature* TNorvaleJoint::Armature() const {
  if (auto* armature = dynamic_cast<TNorvaleArmature*>(Parent())) return armature;
  if (auto* joint = dynamic_cast<TNorvaleJoint*>(Parent())) return joint->Armature();
  return nullptr;
}

// True only for a joint that the armature lists as a skeleton root, compared by pointer.
bool TNorvaleJoint::IsSkeletonRoot() const {
  TNorvaleArmature* armature = Armature();
  if (!armature) return false;
  const auto& roots = armature->Skeletons();
  return std::find(roots.begin(), roots.end(), this) != roots.end();
}

// The value spreads to the whole subtree through the recursive setter.
void TNorvaleJoint::SetShowJoint(bool AValue) {
  FShowJoint = AValue;
  for (TNorvaleJoint* joint : FJoints) joint->SetShowJoint(AValue);
}

void TNorvaleJoint::SetJointRenderColor(fmx::TAlphaColor AValue) {
  FJointRenderColor = AValue;
  for (TNorvaleJoint* joint : FJoints) joint->SetJointRenderColor(AValue);
}

fmx::TMatrix3D TNorvaleJoint::GetLocalBindTransform(const TControllerDef* ACtrl) const {
  return ValidIndex(ACtrl) ? FLocalBindTransform[static_cast<std::size_t>(ACtrl->Index())] : fmx::TMatrix3D::Identity();
}

fmx::TMatrix3D TNorvaleJoint::GetInverseBindTransform(const TControllerDef* ACtrl) const {
  return ValidIndex(ACtrl) ? FInverseBindTransform[static_cast<std::size_t>(ACtrl->Index())]
                           : fmx::TMatrix3D::Identity();
}

fmx::TMatrix3D TNorvaleJoint::GetCurrentOffsetMatrix(const TControllerDef* ACtrl) const {
  return ValidIndex(ACtrl) ? FCurrentOffsetMatrix[static_cast<std::size_t>(ACtrl->Index())]
                           : fmx::TMatrix3D::Identity();
}

// Unlike the getters, which fall back to identity, writing to an invalid slot throws.
void TNorvaleJoint::SetLocalBindTransformMatrix(const TControllerDef* ACtrl, const fmx::TMatrix3D& AMatrix) {
  if (!ValidIndex(ACtrl))
    throw rtl::Exception(
        "invalid controller index to set LocalBindTransform in HAnim joint - max. 16 controllers allowed");
  FLocalBindTransform[static_cast<std::size_t>(ACtrl->Index())] = AMatrix;
}

// Null and duplicate joints are ignored. FreeNotification makes Notification drop the child when
// it is freed.
void TNorvaleJoint::AddJoint(TNorvaleJoint* AJoint) {
  if (!AJoint || std::find(FJoints.begin(), FJoints.end(), AJoint) != FJoints.end()) return;
  FJoints.push_back(AJoint);
  AJoint->FreeNotification(this);
}

// Depth-first search by definition pointer: each child is checked before its own subtree, then the
// next child.
TNorvaleJoint* TNorvaleJoint::FindJoint(const TJointDef* ADef) const {
  for (TNorvaleJoint* joint : FJoints) {
    if (joint->Def() == ADef) return joint;
    if (TNorvaleJoint* found = joint->FindJoint(ADef)) return found;
  }
  return nullptr;
}

fmx::TMatrix3D TNorvaleJoint::GetSkeletonTransformMatrix() {
  TNorvaleArmature* armature = Armature();
  const fmx::TMatrix3D absolute = AbsoluteMatrix();
  // Gives the pose relative to the armature; without an armature the absolute matrix is returned
  // unchanged.
  return armature ? absolute * armature->InvAbsoluteMatrix() : absolute;
}

// The base load sets Def first, so the naming and JointDef below can use it. Children are built
// recursively before this joint's bind transforms are set. Each child is not stored, is parented
// and loaded, and is then added to FJoints.
void TNorvaleJoint::LoadFromDefinition(TJointDef* ADef) {
  if (!ADef) throw rtl::Exception("failed to load joint instance - definition missing");
  TNorvaleTransform::LoadFromDefinition(static_cast<TCustomDef*>(ADef));
  // A qualified name set earlier is kept; the component name is always the sanitised Id.
  if (QualifiedName().empty()) SetQualifiedName(ADef->Id());
  SetName(SanitizeIdentifier(ADef->Id()));
  FSkinned = true;
  TNorvaleArmature* armature = Armature();
  if (ADef->Joints()) {
    for (const auto& entry : *ADef->Joints()) {
      TJointDef* childDef = entry.Value;
      auto* child = rtl::Create<TNorvaleJoint>(this);
      child->SetStored(false);
      child->SetParent(this);
      child->LoadFromDefinition(childDef);
      AddJoint(child);
      if (armature) armature->LinkJoint(childDef, child);
      if (TNorvaleModel* model = ModelOf(armature)) model->ResolvingSegment(childDef->Id(), child);
    }
  }
  if (TArmatureDef* armatureDef = ADef->Armature())
    for (TControllerDef* ctrl : armatureDef->Controllers()) SetLocalBindTransformMatrix(ctrl, ADef->Transform());
  // Each joint's load runs PrepareSkinAnimation again on all skeleton roots.
  if (armature)
    for (TNorvaleJoint* root : armature->Skeletons()) root->PrepareSkinAnimation();
}

// Computes bind = local * parentBind and inverse = bind⁻¹, and hands this bind to each child joint
// as its parent bind. Example: a root with local T(0,1,0) and an identity parent gets bind
// T(0,1,0). Its child with local T(0,2,0) gets bind T(0,3,0) and inverse T(0,-3,0). A stored
// inverse bind matrix from the joint reference is used instead, unless an armature exists and the
// skin's bind shape matrix is not identity.
void TNorvaleJoint::CalculateInverseBindTransformMatrix(const TControllerDef* ACtrl,
                                                         const fmx::TMatrix3D& AParentBindTransform) {
  if (!ACtrl) return;
  TJointRefDef* ref = ACtrl->GetJointRef(JointDef());
  fmx::TMatrix3D bind;
  fmx::TMatrix3D inverse;
  const bool recompute =
      Armature() && ACtrl->Skin() && !ACtrl->Skin()->BindShapeMatrixIsIdentity();
  if (ref && !recompute && ref->InvBindMatAvail()) {
    inverse = ref->InvBindMatrix();
    bind = inverse.Inverse();
  } else {
    bind = GetLocalBindTransform(ACtrl) * AParentBindTransform;
    inverse = bind.Inverse();
  }
  if (!ValidIndex(ACtrl))
    throw rtl::Exception(
        "invalid controller index to set InverseBindTransform in HAnim joint - max. 16 controllers allowed");
  FInverseBindTransform[static_cast<std::size_t>(ACtrl->Index())] = inverse;
  for (rtl::TComponent* component : ComponentList())
    if (auto* joint = dynamic_cast<TNorvaleJoint*>(component)) joint->CalculateInverseBindTransformMatrix(ACtrl, bind);
}

void TNorvaleJoint::PrepareSkinAnimation() {
  for (TNorvaleJoint* joint : FJoints) joint->PrepareSkinAnimation();
}

// Offset = inverseBind * skeleton * target, where target is the inverse of the skin target's
// transform, or identity when there is none. Example: inverse bind T(0,-3,0) with pose T(0,3,0)
// and no target gives identity, so the rest pose moves no vertex. Children are visited only when
// this joint has a definition.
void TNorvaleJoint::PrepareSkinAnimationStep(const TControllerDef* ACtrl) {
  const fmx::TMatrix3D skeleton = GetSkeletonTransformMatrix();
  const fmx::TMatrix3D inverseBind = GetInverseBindTransform(ACtrl);
  fmx::TMatrix3D target = fmx::TMatrix3D::Identity();
  if (ACtrl && ACtrl->Skin() && ACtrl->Skin()->Target()) target = ACtrl->Skin()->Target()->Transform().Inverse();
  if (!ValidIndex(ACtrl))
    throw rtl::Exception(
        "invalid controller index to set CurrentOffsetMatrix in HAnim joint - max. 16 controllers allowed");
  FCurrentOffsetMatrix[static_cast<std::size_t>(ACtrl->Index())] = inverseBind * skeleton * target;
  if (Def())
    for (TNorvaleJoint* joint : FJoints) joint->PrepareSkinAnimationStep(ACtrl);
}

// Each joint that the controller references adds (joint, weight) pairs to the vertices it names;
// only mesh targets are handled. Indices and weights pair up to the shorter of the two lists.
// Without a vertex index map, an index addresses the list directly and an out-of-range index
// throws. With a map, each index expands to its mapped vertices, so a mapping 5→{5,12} adds weight
// w to vertices 5 and 12; unmapped or negative indices are skipped, and mapped vertices past the
// end are dropped.
void TNorvaleJoint::ApplyJointInfoToArmature(const TControllerDef* ACtrl, TVertexJointsList* AVertices,
                                             TTransformDef* ATransform) {
  if (!ACtrl || !AVertices) return;
  if (TJointRefDef* ref = ACtrl->GetJointRef(JointDef())) {
    // An explicit transform overrides the reference's own target.
    TTransformDef* target = ATransform ? ATransform : ref->Target();
    if (!target) {
      rtl::Log.d(rtl::Format("TNorvaleJoint.ApplyJointInfoToArmature - target not set for reference-joint %s",
                             {JointDef() ? JointDef()->Id() : std::string()}));
      // This return also skips the child loop, so the subtree below is not visited.
      return;
    }
    if (auto* mesh = dynamic_cast<TMeshDef*>(target)) {
      const Integer count = AVertices->Count();
      const std::size_t pairs = std::min(ref->Indices.size(), ref->Weights.size());
      TVertexIndexMap& map = mesh->VertexIndexMap();
      for (std::size_t i = 0; i < pairs; ++i) {
        const Integer v = ref->Indices[i];
        const Single w = ref->Weights[i];
        if (map.Count() == 0) {
          // A negative index is as far outside the list as one past its end.
          if (v < 0 || v >= count)
            throw rtl::Exception(rtl::Format("invalid index on TVertexJointsList (%d / %d",
                                             {static_cast<Int64>(i), static_cast<Int64>(count)}));
          AVertices->GetItemPtr(v)->Add(ref->Joint(), w);
        } else {
          std::vector<Cardinal> mapped;
          if (v < 0 || !map.TryGetValue(static_cast<Cardinal>(v), mapped)) continue;
          for (Cardinal m : mapped)
            if (static_cast<Int64>(m) < count) AVertices->GetItemPtr(static_cast<Integer>(m))->Add(ref->Joint(), w);
        }
      }
    }
  }
  // A null child throws rather than being skipped.
  for (TNorvaleJoint* joint : FJoints) {
    if (!joint) throw rtl::Exception("failed to ApplyJointInfoToArmature - joint is empty");
    joint->ApplyJointInfoToArmature(ACtrl, AVertices, ATransform);
  }
}

void TNorvaleJoint::Render() {
  DrawJoint(Context());
  TNorvaleTransform::Render();
}

// The cube and the line use absolute positions taken from the translation row (m41..m43), so the
// context matrix is set to identity. TRestore puts the previous matrix back on every exit,
// including exceptions.
void TNorvaleJoint::DrawJoint(fmx::TContext3D* AContext) {
  if (!FShowJoint || !AContext || !AContext->Valid()) return;
  const fmx::TMatrix3D saved = AContext->CurrentMatrix();
  struct TRestore {
    fmx::TContext3D* Context;
    fmx::TMatrix3D Matrix;
    ~TRestore() { Context->SetMatrix(Matrix); }
  } restore{AContext, saved};
  AContext->SetMatrix(fmx::TMatrix3D::Identity());
  const fmx::TMatrix3D& m = AbsoluteMatrix();
  const fmx::TPoint3D position{m.m41, m.m42, m.m43};
  if (!FDrawMaterial) FDrawMaterial.reset(rtl::Create<TNorvaleColorMaterial>());
  FDrawMaterial->SetColor(FJointRenderColor);
  AContext->DrawCube(position, FJointRenderSize, 1, FJointRenderColor, FDrawMaterial.get());
  TJointDef* def = JointDef();
  TNorvaleArmature* armature = Armature();
  // A line is drawn only when the parent definition itself has a parent; the parent joint is found
  // through the armature.
  if (def && def->Parent() && def->Parent()->Parent() && armature)
    if (TNorvaleJoint* parent = armature->FindJoint(def->Parent())) {
      const fmx::TMatrix3D& pm = parent->AbsoluteMatrix();
      FDrawMaterial->SetColor(fmx::TAlphaColor(0xFFFFFFFF));
      AContext->DrawLine(position, {pm.m41, pm.m42, pm.m43}, 1, fmx::TAlphaColor(0xFFFFFFFF), FDrawMaterial.get());
    }
}

// Logs the definition's transform and recurses with four more spaces of indentation per level.
void TNorvaleJoint::DebugOut(const std::string& ATab) {
  if (TJointDef* def = JointDef()) {
    const Int64 controllers = def->Armature() ? static_cast<Int64>(def->Armature()->Controllers().size()) : 0;
    rtl::Log.d(rtl::Format("%s%s\n\rCurrent=[%s][controllers=%d]",
                           {ATab, QualifiedName(), Matrix3DToStr(def->Transform(), nullptr, ' '), controllers}));
  }
  for (rtl::TComponent* component : ComponentList())
    if (auto* joint = dynamic_cast<TNorvaleJoint*>(component)) joint->DebugOut(ATab + "    ");
}

// After copying, the duplicate links itself into its parent joint's FJoints and into the armature
// by its definition. When its parent is the armature itself, it also becomes a skeleton root.
void TNorvaleJoint::DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) {
  TNorvaleTransform::DoDuplicate(ASource, ADuplicator);
  if (auto* parent = dynamic_cast<TNorvaleJoint*>(Parent())) parent->AddJoint(this);
  if (TNorvaleArmature* armature = Armature()) {
    if (auto* def = JointDef()) armature->LinkJoint(def, this);
    if (dynamic_cast<TNorvaleArmature*>(Parent())) armature->AddSkeleton(this);
  }
}

}  // namespace Norvale
