#include "Norvale.Physics.Q3.Transform.h"

namespace Norvale {

TQ3Transform TQ3Transform::Create(const TPoint3D& APos, const TQ3Mat3& ARot) { return {APos, ARot}; }

TMatrix3D TQ3Transform::ToMatrix3D() const {
  return Rotation.ToMatrix3D() * TMatrix3D::CreateTranslation(Position);
}

TPoint3D TransformPoint(const TQ3Transform& TX, const TPoint3D& V) { return TX.Rotation * V + TX.Position; }

TPoint3D MatMulVec(const TQ3Mat3& R, const TPoint3D& V) { return R * V; }

TQ3Mat3 MatMulMat(const TQ3Mat3& R, const TQ3Mat3& S) { return R * S; }

TQ3Transform TransformMul(const TQ3Transform& T, const TQ3Transform& U) {
  return {T.Rotation * U.Position + T.Position, T.Rotation * U.Rotation};
}

TPoint3D InvTransformPoint(const TQ3Transform& TX, const TPoint3D& V) {
  return MatTranspose(TX.Rotation) * (V - TX.Position);
}

TPoint3D MatTMulVec(const TQ3Mat3& R, const TPoint3D& V) { return MatTranspose(R) * V; }

void TransformIdentity(TQ3Transform& TX) {
  TX.Position = TPoint3D{};
  MatIdentity(TX.Rotation);
}

}  // namespace Norvale
