// TQ3Quaternion, the orientation of a body: (x, y, z) imaginary part, w real part.
#pragma once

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
TQ3Quaternion QuatNormalize(const TQ3Quaternion& Q);

}  // namespace Norvale
