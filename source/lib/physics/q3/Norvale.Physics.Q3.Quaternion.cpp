/*
 * Builds body orientations from an axis and angle or from Euler degrees through the framework's
 * rotation, and gives indexed access to the four components. It also turns a quaternion back into
 * an axis and angle, an inverse, or a rotated vector.
 */
#include "Norvale.Physics.Q3.Quaternion.h"

#include <cmath>
#include <string>

#include "rtl/Exceptions.h"

namespace Norvale {

TQ3Quaternion TQ3Quaternion::Create(Integer) { return TQ3Quaternion{}; }

TQ3Quaternion TQ3Quaternion::Create(Single a, Single b, Single c, Single d) { return {a, b, c, d}; }

TQ3Quaternion TQ3Quaternion::Create(const TPoint3D& axis, Single radians) {
  TQ3Quaternion q;
  q.Set(axis, radians);
  return q;
}

TQ3Quaternion TQ3Quaternion::FromEulerianAngles(const TPoint3D& AAngles) {
  constexpr Single kToRadians = Single(3.14159265358979323846 / 180.0);
  const TMatrix3D m = TMatrix3D::CreateRotationYawPitchRoll(AAngles.X * kToRadians, AAngles.Y * kToRadians,
                                                            AAngles.Z * kToRadians);
  const TQuaternion3D fq = TQuaternion3D::Create(m);
  // The framework keeps the real part apart; here it goes last, as w.
  return QuatNormalize({fq.ImagPart.X, fq.ImagPart.Y, fq.ImagPart.Z, fq.RealPart});
}

Single& TQ3Quaternion::v(Integer AIndex) {
  switch (AIndex) {
    case 0:
      return x;
    case 1:
      return y;
    case 2:
      return z;
    case 3:
      return w;
    default:
      throw rtl::ERangeError("Quaternion component index out of range: " + std::to_string(AIndex));
  }
}

Single TQ3Quaternion::v(Integer AIndex) const { return const_cast<TQ3Quaternion*>(this)->v(AIndex); }

void TQ3Quaternion::Set(const TPoint3D& axis, Single radians) {
  // A quaternion carries half the angle: a turn of pi about the unit X axis gives (1, 0, 0, 0).
  const Single s = std::sin(radians * 0.5f);
  x = axis.X * s;
  y = axis.Y * s;
  z = axis.Z * s;
  w = std::cos(radians * 0.5f);
}

void TQ3Quaternion::ToAxisAngle(TPoint3D& axis, Single& angle) const {
  // Products of unit quaternions can leave w a hair above 1; acos would give NaN.
  const Single cw = w > 1.0f ? 1.0f : (w < -1.0f ? -1.0f : w);
  angle = 2.0f * std::acos(cw);
  // l is sin(angle / 2); it is 0 when w is 1 or -1, a turn of 0 or 360 degrees, which has no axis.
  const Single l = std::sqrt(1.0f - cw * cw);
  if (l == 0)
    axis = TPoint3D{};
  else
    axis = TPoint3D{x / l, y / l, z / l};
}

TQ3Quaternion TQ3Quaternion::Inverse() const {
  const Single n = x * x + y * y + z * z + w * w;
  // This is the conjugate over the squared norm, so a non-unit quaternion is inverted too.
  return {-x / n, -y / n, -z / n, w / n};
}

TPoint3D TQ3Quaternion::RotateVector(const TPoint3D& Vector) const {
  // The vector becomes a pure quaternion and is rotated as q v q^-1; the w of the result is
  // dropped.
  const TQ3Quaternion r = *this * TQ3Quaternion{Vector.X, Vector.Y, Vector.Z, 0} * Inverse();
  return {r.x, r.y, r.z};
}

TPoint3D TQ3Quaternion::ToEulerianAngles() const { return ToMat3().ToEulerianAngles(); }

}  // namespace Norvale
