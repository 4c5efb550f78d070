// TNorvaleArmature: a model's skeleton. It builds its joints from an armature definition,
// links the skinned meshes named by the definition's controllers, gives their vertices their
// joints and weights, and at each render (and each baked frame) skins the meshes on the
// processor: every vertex becomes its bind position moved by the weighted offset matrices of
// its joints, written in place into the vertex buffer.
#pragma once

#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "Norvale.Joint.h"
#include "Norvale.Transform.h"
#include "rtl/Generics.h"

namespace Norvale {

class TNorvaleMesh;

// Vertex buffers by mesh definition, handed to AnimateSkin by the frame cache.
using TNorvaleMeshBuffers = rtl::TDictionary<TMeshDef*, fmx::TVertexBuffer*>;

class TNorvaleArmature : public TNorvaleTransform {
  NV_CLASS(TNorvaleArmature, TNorvaleTransform)
  NV_FIELDS_DECL(TNorvaleArmature)
 public:
  explicit TNorvaleArmature(rtl::TComponent* AOwner);
  ~TNorvaleArmature() override;
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

  const std::vector<TNorvaleJoint*>& Skeletons() const { return FSkeletons; }
  const std::vector<TNorvaleMesh*>& Meshes() const { return FMeshes; }
  rtl::Integer ArmatureIndex() const { return FArmatureIndex; }
  bool ShowJoints() const;
  void SetShowJoints(bool AValue);
  fmx::TAlphaColor JointsRenderColor() const;
  void SetJointsRenderColor(fmx::TAlphaColor AValue);

  void LinkJoint(TJointDef* ADef, TNorvaleJoint* AJoint);
  TNorvaleJoint* FindJoint(const TJointDef* ADef) const;
  void CalculateInverseBindTransformMatrix(const TControllerDef* ACtrl);
  void PrepareSkinAnimation();
  void PrepareSkinAnimationStep(const TControllerDef* ACtrl);
  void LoadFromDefinition(TCustomDef* ADef) override;
  // Skins every linked mesh into its buffer in AMeshBuffers (may be nil) or else its own.
  void AnimateSkin(const TNorvaleMeshBuffers* AMeshBuffers);
  void DebugOut();
  void BuildChildren(TTransformDef*) override {}
  void DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) override;

  // For duplication and loading: a root joint and a skinned mesh enter the lists.
  void AddSkeleton(TNorvaleJoint* AJoint);
  void AddMesh(TNorvaleMesh* AMesh);

 protected:
  void Render() override;

 private:
  TArmatureDef* ArmatureDef() const { return dynamic_cast<TArmatureDef*>(Def()); }
  TNorvaleJoint* CreateRootJoint(TJointDef* ADef);
  void SkinMesh(TNorvaleMesh* AMesh, fmx::TVertexBuffer* ABuffer, bool APositionsOnly, bool AUseTransform,
                const fmx::TMatrix3D& ATransform);

  std::vector<TNorvaleJoint*> FSkeletons;
  std::vector<TNorvaleMesh*> FMeshes;
  rtl::TDictionary<const TJointDef*, TNorvaleJoint*> FJointMap;
  rtl::Integer FArmatureIndex = 0;
};

}  // namespace Norvale
