// TNorvaleJoint: one joint of a model's skeleton. It is a transform the key animations move
// like any other; per controller (skinned mesh) it keeps its local bind transform, its
// inverse bind matrix and the offset matrix of the current frame, which the armature's
// skinning reads. A joint can draw itself as a small cube with a line to its parent joint.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "Norvale.Transform.h"

namespace Norvale {

class TNorvaleArmature;
class TNorvaleColorMaterial;

// One matrix per controller index (0 to 15).
using TNorvaleJointLocalTransform = std::array<fmx::TMatrix3D, 16>;

class TNorvaleJoint : public TNorvaleTransform {
  NV_CLASS(TNorvaleJoint, TNorvaleTransform)
  NV_FIELDS_DECL(TNorvaleJoint)
 public:
  explicit TNorvaleJoint(rtl::TComponent* AOwner);
  ~TNorvaleJoint() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  bool Skinned() const { return FSkinned; }
  TNorvaleArmature* Armature() const;
  bool IsSkeletonRoot() const;
  bool ShowJoint() const { return FShowJoint; }
  void SetShowJoint(bool AValue);
  fmx::TAlphaColor JointRenderColor() const { return FJointRenderColor; }
  void SetJointRenderColor(fmx::TAlphaColor AValue);
  const fmx::TPoint3D& JointRenderSize() const { return FJointRenderSize; }
  void SetJointRenderSize(const fmx::TPoint3D& AValue) { FJointRenderSize = AValue; }
  const std::vector<TNorvaleJoint*>& Joints() const { return FJoints; }

  // Identity for an index outside 0 to 15.
  fmx::TMatrix3D GetLocalBindTransform(const TControllerDef* ACtrl) const;
  fmx::TMatrix3D GetInverseBindTransform(const TControllerDef* ACtrl) const;
  fmx::TMatrix3D GetCurrentOffsetMatrix(const TControllerDef* ACtrl) const;
  // Reads without a check: the skinning loop has checked the controller once.
  const fmx::TMatrix3D& CurrentOffsetAt(int AIndex) const { return FCurrentOffsetMatrix[static_cast<std::size_t>(AIndex)]; }
  virtual void SetLocalBindTransformMatrix(const TControllerDef* ACtrl, const fmx::TMatrix3D& AMatrix);

  void AddJoint(TNorvaleJoint* AJoint);
  TNorvaleJoint* FindJoint(const TJointDef* ADef) const;
  void ClearJoints() { FJoints.clear(); }
  // The pose relative to the armature.
  fmx::TMatrix3D GetSkeletonTransformMatrix();

  using TNorvaleTransform::LoadFromDefinition;
  // "failed to load joint instance - definition missing" for nil.
  virtual void LoadFromDefinition(TJointDef* ADef);
  void CalculateInverseBindTransformMatrix(const TControllerDef* ACtrl, const fmx::TMatrix3D& AParentBindTransform);
  void PrepareSkinAnimation();
  void PrepareSkinAnimationStep(const TControllerDef* ACtrl);
  void ApplyJointInfoToArmature(const TControllerDef* ACtrl, TVertexJointsList* AVertices, TTransformDef* ATransform);
  virtual void DrawJoint(fmx::TContext3D* AContext);
  void DebugOut(const std::string& ATab);
  void DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) override;
  void BuildChildren(TTransformDef*) override {}

 protected:
  void Render() override;

 private:
  TJointDef* JointDef() const { return dynamic_cast<TJointDef*>(Def()); }
  TNorvaleJointLocalTransform FLocalBindTransform;
  TNorvaleJointLocalTransform FInverseBindTransform;
  TNorvaleJointLocalTransform FCurrentOffsetMatrix;
  bool FSkinned = false;
  bool FShowJoint = false;
  fmx::TAlphaColor FJointRenderColor = fmx::TAlphaColor(0xFFFF0000);
  fmx::TPoint3D FJointRenderSize{0.25f, 0.25f, 0.25f};
  std::vector<TNorvaleJoint*> FJoints;
  // The one-colour material the cube and the line draw with (made on the first draw).
  rtl::TOwned<TNorvaleColorMaterial> FDrawMaterial;
};

}  // namespace Norvale
