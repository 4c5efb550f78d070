/*
 * Converts TQ3Mat3 to and from the framework's row-vector matrices, builds rotations from
 * yaw/pitch/roll or from an axis and angle, and recovers Euler angles in degrees. The free
 * functions give indexed column access, an inverse built from cross products, and the angle wrap
 * that ToEulerianAngles applies to each result.
 */
#include "Norvale.Physics.Q3.Matrices.h"

#include <cmath>

#include "rtl/Exceptions.h"

namespace Norvale {

namespace {
constexpr const char* kModule = "Norvale.Physics.Q3.Matrices";
constexpr Single kPi = 3.14159265358979323846f;
}  // namespace

// ---- TQ3Mat3 ----

TQ3Mat3::TQ3Mat3(const TMatrix& AMatrix)
    : ex{AMatrix.m11, AMatrix.m12, AMatrix.m13},
      ey{AMatrix.m21, AMatrix.m22, AMatrix.m23},
      ez{AMatrix.m31, AMatrix.m32, AMatrix.m33} {}

TQ3Mat3 TQ3Mat3::Create(const TMatrix& AMatrix) { return TQ3Mat3(AMatrix); }

TQ3Mat3 TQ3Mat3::FromEulerianAngles(const TPoint3D& AAngles) {
  // The angles go in unconverted, so they are read as radians.
  const TMatrix3D r = TMatrix3D::CreateRotationYawPitchRoll(AAngles.X, AAngles.Y, AAngles.Z);
  return Create(r.m11, r.m12, r.m13, r.m21, r.m22, r.m23, r.m31, r.m32, r.m33);
}

void TQ3Mat3::Set(const TPoint3D& axis, Single angle) {
  const Single s = std::sin(angle);
  const Single c = std::cos(angle);
  const Single t = 1.0f - c;
  const Single x = axis.X, y = axis.Y, z = axis.Z;
  // These are the columns of the axis-angle rotation. For axis (0, 0, 1) and angle pi/2, s = 1, c
  // = 0 and t = 1 give ex = (0, 1, 0), ey = (-1, 0, 0) and ez = (0, 0, 1), which turns X onto Y.
  ex = {x * x * t + c, x * y * t + z * s, x * z * t - y * s};
  ey = {x * y * t - z * s, y * y * t + c, y * z * t + x * s};
  ez = {x * z * t + y * s, y * z * t - x * s, z * z * t + c};
}

TQ3Mat3 TQ3Mat3::Inverse() const { return MatInverse(*this); }

TMatrix TQ3Mat3::ToMatrix() const { return TMatrix::Create(ex.X, ex.Y, ex.Z, ey.X, ey.Y, ey.Z, ez.X, ez.Y, ez.Z); }

TMatrix3D TQ3Mat3::ToMatrix3D() const {
  // Starting from the identity leaves the fourth row and column as (0, 0, 0, 1).
  TMatrix3D r = TMatrix3D::Identity();
  r.m11 = ex.X;
  r.m12 = ex.Y;
  r.m13 = ex.Z;
  r.m21 = ey.X;
  r.m22 = ey.Y;
  r.m23 = ey.Z;
  r.m31 = ez.X;
  r.m32 = ez.Y;
  r.m33 = ez.Z;
  return r;
}

TPoint3D TQ3Mat3::ToEulerianAngles() const {
  const Single m11 = ex.X, m12 = ex.Y, m13 = ex.Z;
  const Single m21 = ey.X, m23 = ey.Z;
  const Single m31 = ez.X, m33 = ez.Z;
  // A denormal threshold: in practice only m13 of exactly -1 or 1 takes these branches.
  constexpr Single kTiny = 1e-40f;
  Single X, Y, Z;
  // When m13 is -1 the pitch cosine is 0, so the divisions below would fail; X is fixed at 0 and
  // the remaining turn goes into Z.
  if (std::abs(m13 + 1.0f) < kTiny) {
    X = 0;
    Y = kPi / 2;
    Z = std::atan2(m21, m31);
  } else if (std::abs(1.0f - m13) < kTiny) {
    X = 0;
    Y = -kPi / 2;
    Z = std::atan2(-m21, -m31);
  } else {
    // Two pitches share the same m13, x1 and pi - x1, and their cosines differ in sign, which
    // flips the atan2 quadrants. For m13 = 0 they are x1 = 0 and x2 = pi.
    const Single x1 = -std::asin(m13);
    const Single x2 = kPi - x1;
    const Single c1 = std::cos(x1);
    const Single c2 = std::cos(x2);
    const Single y1 = std::atan2(m23 / c1, m33 / c1);
    const Single y2 = std::atan2(m23 / c2, m33 / c2);
    const Single z1 = std::atan2(m12 / c1, m11 / c1);
    const Single z2 = std::atan2(m12 / c2, m11 / c2);
    // The smaller turn wins; on a tie the second candidate.
    if (x1 * x1 + y1 * y1 + z1 * z1 < x2 * x2 + y2 * y2 + z2 * z2) {
      X = x1;
      Y = y1;
      Z = z1;
    } else {
      X = x2;
      Y = y2;
      Z = z2;
    }
  }
  constexpr Single kToDegrees = Single(180.0 / 3.14159265358979323846);
  return {WrapAngleDegrees(X * kToDegrees), WrapAngleDegrees(Y * kToDegrees), WrapAngleDegrees(Z * kToDegrees)};
}

// ---- Free functions ----

TPoint3D& MatColumn(TQ3Mat3& M, Integer Index) {
  switch (Index) {
    case 0:
      return M.ex;
    case 1:
      return M.ey;
    case 2:
      return M.ez;
    default:
      rtl::Assert(false, kModule, 144);
      return M.ex;  // not reached: the assertion raises
  }
}

const TPoint3D& MatColumn(const TQ3Mat3& M, Integer Index) { return MatColumn(const_cast<TQ3Mat3&>(M), Index); }

TQ3Mat3 MatInverse(const TQ3Mat3& M) {
  // The inverse's rows are these cross products over the determinant, which is the triple product
  // ez . (ex x ey); the Create call lays them out as columns.
  const TPoint3D a = VecCross(M.ey, M.ez);
  const TPoint3D b = VecCross(M.ez, M.ex);
  const TPoint3D c = VecCross(M.ex, M.ey);
  const Single k = 1.0f / VecDot(M.ez, c);
  return TQ3Mat3::Create(TPoint3D{a.X, b.X, c.X} * k, TPoint3D{a.Y, b.Y, c.Y} * k, TPoint3D{a.Z, b.Z, c.Z} * k);
}

Single WrapAngleDegrees(Single A) {
  constexpr Single kInv360 = 1.0f / 360.0f;
  // trunc rounds toward zero. For 200, q = 0 and r = 200, which becomes -160. For -370, q = -1 and
  // r = -10. For 540, r = 180, which is kept.
  const Single q = std::trunc(A * kInv360);
  const Single r = A - q * 360.0f;
  if (r > 180.0f) return r - 360.0f;
  if (r < -180.0f) return r + 360.0f;
  return r;
}

}  // namespace Norvale
