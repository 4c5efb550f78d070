// TQ3Quaternion, the orientation of a body: (x, y, z) imaginary part, w real part.
#pragma once

#include <cmath>

#include "Norvale.Physics.Q3.Matrices.h"
#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TQuaternion3D;
using fmx::TVector3D;

struct TQ3Quaternion {
  Single x = 0;
  Single y = 0;
  Single z = 0;
  Single w = 0;

  // All four 0; the argument is not used.
  static TQ3Quaternion Create(Integer ADummy);
  static TQ3Quaternion Create(Single a, Single b, Single c, Single d);
  // Rotation of radians about the unit vector axis.
  static TQ3Quaternion Create(const TPoint3D& axis, Single radians);
  // Angles in degrees (X yaw, Y pitch, Z roll of the framework's
  // CreateRotationYawPitchRoll), normalised with QuatNormalize.
  static TQ3Quaternion FromEulerianAngles(const TPoint3D& AAngles);

  // The same four values seen as other types: v(0..3) = x, y, z, w (another index raises
  // ERangeError), r as a TVector3D, q as the framework quaternion, p = (x, y, z), i = w.
  Single& v(Integer AIndex);
  Single v(Integer AIndex) const;
  TVector3D r() const { return {x, y, z, w}; }
  TQuaternion3D q() const { return ToQuaternion3D(); }
  TPoint3D p() const { return {x, y, z}; }
  Single& i() { return w; }
  Single i() const { return w; }

  void Set(const TPoint3D& axis, Single radians);
  // Defined for w <= 1; a w beyond [-1, 1] (rounding in products of unit quaternions) is
  // clamped first. A zero imaginary part gives the axis (0, 0, 0).
  void ToAxisAngle(TPoint3D& axis, Single& angle) const;
  // Advances the orientation by the angular velocity dv over dt seconds, then normalises.
  void Integrate(const TPoint3D& dv, Single dt);
  // Unguarded: the zero quaternion gives NaNs.
  TQ3Quaternion Inverse() const;
  TPoint3D RotateVector(const TPoint3D& Vector) const;
  TQ3Mat3 ToMat3() const;
  TQuaternion3D ToQuaternion3D() const { return {{x, y, z}, w}; }
  // Degrees: ToMat3().ToEulerianAngles().
  TPoint3D ToEulerianAngles() const;
  TQ3Quaternion Normalize() const;

  // Hamilton product (this on the left).
  TQ3Quaternion operator*(const TQ3Quaternion& R) const;
  bool operator==(const TQ3Quaternion&) const = default;
};
using PQ3Quaternion = TQ3Quaternion*;

// The identity for the zero quaternion; otherwise Q / |Q| (Q unchanged when 1 / |Q| is not
// above 1e-8).
inline TQ3Quaternion QuatNormalize(const TQ3Quaternion& Q);

// The integration step's routines are inline: every awake body runs them each step.
inline TQ3Quaternion QuatNormalize(const TQ3Quaternion& Q) {
  const Single d = Q.w * Q.w + Q.x * Q.x + Q.y * Q.y + Q.z * Q.z;
  if (d == 0) return {0, 0, 0, 1};
  const Single k = 1.0f / std::sqrt(d);
  if (k > 1e-8f) return {Q.x * k, Q.y * k, Q.z * k, Q.w * k};
  return Q;
}

inline TQ3Quaternion TQ3Quaternion::operator*(const TQ3Quaternion& R) const {
  return {w * R.x + x * R.w + y * R.z - z * R.y,  //
          w * R.y + y * R.w + z * R.x - x * R.z,  //
          w * R.z + z * R.w + x * R.y - y * R.x,  //
          w * R.w - x * R.x - y * R.y - z * R.z};
}

inline void TQ3Quaternion::Integrate(const TPoint3D& dv, Single dt) {
  const TQ3Quaternion q{dv.X * dt, dv.Y * dt, dv.Z * dt, 0};
  const TQ3Quaternion p = q * *this;
  x += p.x * 0.5f;
  y += p.y * 0.5f;
  z += p.z * 0.5f;
  w += p.w * 0.5f;
  *this = QuatNormalize(*this);
}

inline TQ3Mat3 TQ3Quaternion::ToMat3() const {
  const Single x2 = x * x, y2 = y * y, z2 = z * z;
  const Single xy = x * y, xz = x * z, yz = y * z;
  const Single xw = x * w, yw = y * w, zw = z * w;
  return TQ3Mat3::Create(1 - 2 * y2 - 2 * z2, 2 * xy + 2 * zw, 2 * xz - 2 * yw,  //
                         2 * xy - 2 * zw, 1 - 2 * x2 - 2 * z2, 2 * yz + 2 * xw,  //
                         2 * xz + 2 * yw, 2 * yz - 2 * xw, 1 - 2 * x2 - 2 * y2);
}

inline TQ3Quaternion TQ3Quaternion::Normalize() const { return QuatNormalize(*this); }

}  // namespace Norvale
