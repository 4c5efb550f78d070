// TQ3Transform, a rigid transform (rotation then translation), and its free functions.
#pragma once

#include "Norvale.Physics.Q3.Matrices.h"
#include "fmx/Types3D.h"

namespace Norvale {

// Maps a local point p to Rotation * p + Position.
struct TQ3Transform {
  TPoint3D Position;
  TQ3Mat3 Rotation;

  static TQ3Transform Create(const TPoint3D& APos, const TQ3Mat3& ARot);
  // Rotation.ToMatrix3D times the translation of Position (row vectors: rotate first).
  TMatrix3D ToMatrix3D() const;
  bool operator==(const TQ3Transform&) const = default;
};
using PQ3Transform = TQ3Transform*;

inline TQ3Transform TQ3Transform::Create(const TPoint3D& APos, const TQ3Mat3& ARot) { return {APos, ARot}; }

// Inline, so that the solver loops are straight-line code.
// TX.Rotation * V + TX.Position.
inline TPoint3D TransformPoint(const TQ3Transform& TX, const TPoint3D& V) { return TX.Rotation * V + TX.Position; }
inline TPoint3D MatMulVec(const TQ3Mat3& R, const TPoint3D& V) { return R * V; }
inline TQ3Mat3 MatMulMat(const TQ3Mat3& R, const TQ3Mat3& S) { return R * S; }
// U expressed in T's frame: Rotation T.R * U.R, Position T.R * U.Position + T.Position.
inline TQ3Transform TransformMul(const TQ3Transform& T, const TQ3Transform& U) {
  return {T.Rotation * U.Position + T.Position, T.Rotation * U.Rotation};
}
// Transpose(TX.Rotation) * (V - TX.Position): the inverse for an orthonormal rotation.
inline TPoint3D InvTransformPoint(const TQ3Transform& TX, const TPoint3D& V) {
  return MatTranspose(TX.Rotation) * (V - TX.Position);
}
inline TPoint3D MatTMulVec(const TQ3Mat3& R, const TPoint3D& V) { return MatTranspose(R) * V; }
inline void TransformIdentity(TQ3Transform& TX) {
  TX.Position = TPoint3D{};
  MatIdentity(TX.Rotation);
}

}  // namespace Norvale
