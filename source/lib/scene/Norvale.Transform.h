// TNorvaleTransform: the scene-graph node of the engine. Its placement can be given as a
// whole matrix or as a rotation quaternion; it mirrors a transform definition (the matrix
// plus a property bag, see TransformPropertyKeys) and builds its children from the
// definition's children in the classes that know how.
#pragma once

#include <string>
#include <vector>

#include "Norvale.Control.h"
#include "Norvale.DefTypes.h"
#include "fmx/Types3D.h"

namespace Norvale {

// The keys a transform writes into its definition's property bag, in the order it reads
// them back ("ExtendedClassName" is written only).
const std::vector<std::string>& TransformPropertyKeys();

class TNorvaleTransform : public TNorvaleControl {
  NV_CLASS(TNorvaleTransform, TNorvaleControl)
  NV_PUBLISHED_DECL(TNorvaleTransform)
 public:
  explicit TNorvaleTransform(rtl::TComponent* AOwner);

  // The local matrix; writing goes through SetLocalTransformMatrix.
  const fmx::TMatrix3D& TransformMatrix() const { return LocalMatrix(); }
  void SetTransformMatrix(const fmx::TMatrix3D& AValue) { SetLocalTransformMatrix(AValue); }
  // The rotation as a quaternion (X, Y, Z imaginary, W real): read from RotationAngle
  // (Euler order 0); written as quaternion and angles, then the local matrix is rebuilt.
  fmx::TVector3D Rotation() const;
  void SetRotation(const fmx::TVector3D& AValue);
  fmx::TPoint3D Angles() const { return RotationAngle()->Point(); }
  void SetAngles(const fmx::TPoint3D& AValue) { RotationAngle()->SetPoint(AValue); }

  // Builds the children from ADef's children; raises EAbstractError unless overridden.
  virtual void BuildChildren(TTransformDef* ADef);
  // Sets every property of the key table that ADef's property bag holds.
  virtual void ApplyDefinitionProperties(TTransformDef* ADef);
  // The local matrix as given; position, scale and rotation read back from it.
  virtual void SetLocalTransformMatrix(const fmx::TMatrix3D& AMatrix);

  // "unexpected definition - no transformdef submitted" for another definition kind. Does
  // not build children.
  void LoadFromDefinition(TCustomDef* ADef) override;
  // Nothing for another definition kind.
  void StoreToDefinition(TCustomDef* ADef) override;

 protected:
  void Render() override;
};

}  // namespace Norvale
