/*
 * Builds the 4x4 matrix of a transform, rotating before translating.
 */
#include "Norvale.Physics.Q3.Transform.h"

namespace Norvale {

TMatrix3D TQ3Transform::ToMatrix3D() const {
  return Rotation.ToMatrix3D() * TMatrix3D::CreateTranslation(Position);
}

}  // namespace Norvale
