/*
 * Quaternion helpers that keep a quaternion in a TVector3D as (x, y, z, w) and convert to the
 * platform TQuaternion3D where the platform routines are needed. A quaternion from a matrix uses a
 * trace-based method followed by normalisation. Euler angles are combined from half-angle sines
 * and cosines, and slerp blends two quaternions along the shorter arc.
 */
#include "Norvale.Utils.Quaternions.h"

#include <cmath>

namespace Norvale {

TVector3D QuaternionFromVector(const TVector3D& V) { return V; }

TVector3D QuaternionToVector(const TVector3D& Q) { return Q; }

TQuaternion3D QuaternionToQuaternion3D(const TVector3D& Q) { return TQuaternion3D{{Q.X, Q.Y, Q.Z}, Q.W}; }

TVector3D QuaternionIdentity() { return {0, 0, 0, 1}; }

TVector3D QuaternionNormalize(const TVector3D& Q) {
  // The sum of squares is formed in double before the square root.
  const Single len = Single(std::sqrt(double(Q.X) * Q.X + double(Q.Y) * Q.Y + double(Q.Z) * Q.Z + double(Q.W) * Q.W));
  // A length up to 1e-30, such as (0, 0, 0, 0), gives the identity instead of dividing by nearly
  // zero.
  if (len <= 1e-30f) return QuaternionIdentity();
  const Single k = 1 / len;
  return {Q.X * k, Q.Y * k, Q.Z * k, Q.W * k};
}

TVector3D QuaternionFromMatrix(const TMatrix3D& M) {
  const Single trace = M.m11 + M.m22 + M.m33;
  TVector3D q;
  if (trace > 1e-40f) {
    const Single s = 0.5f / std::sqrt(trace + 1);
    // Here w = 0.25 / s = sqrt(trace + 1) / 2. For the identity, trace = 3, s = 0.25 and w = 1,
    // with x, y and z all 0.
    q = {(M.m32 - M.m23) * s, (M.m13 - M.m31) * s, (M.m21 - M.m12) * s, 0.25f / s};
  } else if (M.m11 > M.m22 && M.m11 > M.m33) {
    const Single s = 2 * std::sqrt(1 + M.m11 - M.m22 - M.m33);
    q = {s / 4, (M.m12 + M.m21) / s, (M.m13 + M.m31) / s, (M.m32 - M.m23) / s};
  } else if (M.m22 > M.m33) {
    const Single s = 2 * std::sqrt(1 + M.m22 - M.m11 - M.m33);
    q = {(M.m12 + M.m21) / s, s / 4, (M.m23 + M.m32) / s, (M.m13 - M.m31) / s};
  } else {
    const Single s = 2 * std::sqrt(1 + M.m33 - M.m11 - M.m22);
    q = {(M.m13 + M.m31) / s, (M.m23 + M.m32) / s, s / 4, (M.m21 - M.m12) / s};
  }
  // The branch results are normalised, so the returned quaternion has unit length or is the
  // identity.
  return QuaternionNormalize(q);
}

TVector3D QuaternionFromEulerAngles(const TPoint3D& AAngles) {
  // Half angles in radians; all three angles 0 give (0, 0, 0, 1).
  const Single cx = std::cos(AAngles.X / 2), sx = std::sin(AAngles.X / 2);
  const Single cy = std::cos(AAngles.Y / 2), sy = std::sin(AAngles.Y / 2);
  const Single cz = std::cos(AAngles.Z / 2), sz = std::sin(AAngles.Z / 2);
  return {sx * cy * cz + cx * sy * sz, cx * sy * cz - sx * cy * sz, cx * cy * sz + sx * sy * cz,
          cx * cy * cz - sx * sy * sz};
}

void QuaternionToMatrix3x3(const TVector3D& Q, TMatrix& M) {
  const TMatrix3D r = TMatrix3D::Create(QuaternionToQuaternion3D(Q));
  M = {r.m11, r.m12, r.m13, r.m21, r.m22, r.m23, r.m31, r.m32, r.m33};
}

void QuaternionSlerp(const TVector3D& A, const TVector3D& B, TVector3D& R, Single T) {
  Single d = A.X * B.X + A.Y * B.Y + A.Z * B.Z + A.W * B.W;
  Single sign = 1;
  // A negative dot flips A's weight so the blend takes the shorter arc. Written as a negated >= so
  // a NaN dot also takes this path.
  if (!(d >= 0)) {
    sign = -1;
    d = -d;
  }
  const Single c = 1 < d ? 1.0f : d;  // a NaN stays NaN and takes the sine branch
  const Single theta = std::acos(c);
  const Single st = std::sin(theta);
  Single wA, wB;
  // When the sine is at most 0.001 the blend becomes linear, avoiding division by a tiny sine.
  // Identical inputs give d = 1, theta = 0, wA = 1 - T and wB = T. The result is not renormalised.
  if (st > 0.001f || std::isnan(st)) {
    wA = sign * std::sin((1 - T) * theta) / st;
    wB = std::sin(T * theta) / st;
  } else {
    wA = sign * (1 - T);
    wB = T;
  }
  R = {A.X * wA + B.X * wB, A.Y * wA + B.Y * wB, A.Z * wA + B.Z * wB, A.W * wA + B.W * wB};
}

}  // namespace Norvale
