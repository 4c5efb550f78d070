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
  const Single l = std::sqrt(1.0f - cw * cw);
  if (l == 0)
    axis = TPoint3D{};
  else
    axis = TPoint3D{x / l, y / l, z / l};
}

void TQ3Quaternion::Integrate(const TPoint3D& dv, Single dt) {
  const TQ3Quaternion q{dv.X * dt, dv.Y * dt, dv.Z * dt, 0};
  const TQ3Quaternion p = q * *this;
  x += p.x * 0.5f;
  y += p.y * 0.5f;
  z += p.z * 0.5f;
  w += p.w * 0.5f;
  *this = QuatNormalize(*this);
}

TQ3Quaternion TQ3Quaternion::Inverse() const {
  const Single n = x * x + y * y + z * z + w * w;
  return {-x / n, -y / n, -z / n, w / n};
}

TPoint3D TQ3Quaternion::RotateVector(const TPoint3D& Vector) const {
  const TQ3Quaternion r = *this * TQ3Quaternion{Vector.X, Vector.Y, Vector.Z, 0} * Inverse();
  return {r.x, r.y, r.z};
}

TQ3Mat3 TQ3Quaternion::ToMat3() const {
  const Single x2 = x * x, y2 = y * y, z2 = z * z;
  const Single xy = x * y, xz = x * z, yz = y * z;
  const Single xw = x * w, yw = y * w, zw = z * w;
  return TQ3Mat3::Create(1 - 2 * y2 - 2 * z2, 2 * xy + 2 * zw, 2 * xz - 2 * yw,  //
                         2 * xy - 2 * zw, 1 - 2 * x2 - 2 * z2, 2 * yz + 2 * xw,  //
                         2 * xz + 2 * yw, 2 * yz - 2 * xw, 1 - 2 * x2 - 2 * y2);
}

TPoint3D TQ3Quaternion::ToEulerianAngles() const { return ToMat3().ToEulerianAngles(); }

TQ3Quaternion TQ3Quaternion::Normalize() const { return QuatNormalize(*this); }

TQ3Quaternion TQ3Quaternion::operator*(const TQ3Quaternion& R) const {
  return {w * R.x + x * R.w + y * R.z - z * R.y,  //
          w * R.y + y * R.w + z * R.x - x * R.z,  //
          w * R.z + z * R.w + x * R.y - y * R.x,  //
          w * R.w - x * R.x - y * R.y - z * R.z};
}

TQ3Quaternion QuatNormalize(const TQ3Quaternion& Q) {
  const Single d = Q.w * Q.w + Q.x * Q.x + Q.y * Q.y + Q.z * Q.z;
  if (d == 0) return {0, 0, 0, 1};
  const Single k = 1.0f / std::sqrt(d);
  if (k > 1e-8f) return {Q.x * k, Q.y * k, Q.z * k, Q.w * k};
  return Q;
}

}  // namespace Norvale
