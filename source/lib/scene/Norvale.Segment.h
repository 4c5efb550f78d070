// TNorvaleSegment: a transform that stands for a segment definition inside a loaded model
// and builds its sub-tree of meshes and segments from the definition's children.
#pragma once

#include "Norvale.Transform.h"

namespace Norvale {

class TNorvaleSegment : public TNorvaleTransform {
  NV_CLASS(TNorvaleSegment, TNorvaleTransform)
 public:
  using TNorvaleTransform::TNorvaleTransform;

  // Segment definitions become segments, vertex-group definitions vertex groups and other
  // mesh definitions meshes, each owned by this segment, not stored, parented here and loaded
  // from its definition; any other kind raises "todo: %s type not supported yet in
  // hierarchy" (the children built before it stay).
  void BuildChildren(TTransformDef* ADef) override;
  // The transform's loading; then Def, QualifiedName (when empty: the definition's Id), the
  // definition's component name and the children. Another definition kind than a segment
  // fails the type cast.
  void LoadFromDefinition(TCustomDef* ADef) override;
  void StoreToDefinition(TCustomDef* ADef) override;

 protected:
  void Render() override;
};

}  // namespace Norvale
