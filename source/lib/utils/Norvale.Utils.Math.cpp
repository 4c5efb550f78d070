/*
 * Scalar helpers, camera vectors taken from view matrices, Euler-angle conversions and the pieces
 * that take a TMatrix3D apart. Every Euler routine checks its order byte first. The
 * angles-to-matrix direction wraps the angles, puts them in yaw, pitch and roll order and calls
 * the platform's CreateRotationYawPitchRoll. The matrix-to-angles direction reads the yaw from
 * m13, picks between the two mathematical solutions and permutes the result back into the order.
 * The quaternion variants only convert through the 3x3 matrix path and add no angle logic of their
 * own.
 */
#include "Norvale.Utils.Math.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "rtl/Exceptions.h"

namespace Norvale {

namespace {

constexpr double kPi = std::numbers::pi;
// Multiplying radians by this gives degrees, e.g. pi / 2 gives 90.
constexpr double kRadToDeg = 180.0 / kPi;
constexpr double kDegToRad = kPi / 180.0;

[[noreturn]] void RaiseUnknownOrder() { throw rtl::Exception("unknown or spheric rotation is not supported"); }

void CheckOrder(Byte AOrder) {
  // Orders 0..5 pass. Anything above raises before a caller writes its output, which is why
  // AAngles and M stay unchanged on a bad order.
  if (AOrder > 5) RaiseUnknownOrder();
}

}  // namespace

// ---- TSize3D ----

Integer& TSize3D::Data(Integer AIndex) {
  switch (AIndex) {
    case 0:
      return Width;
    case 1:
      return Height;
    case 2:
      return Depth;
    default:
      throw rtl::EArgumentOutOfRangeException("TSize3D index " + std::to_string(AIndex) + " out of range 0..2");
  }
}

// Reuses the non-const overload for its index check and message; the value is returned by copy, so
// nothing is written through the cast.
Integer TSize3D::Data(Integer AIndex) const { return const_cast<TSize3D*>(this)->Data(AIndex); }

// ---- Scalars ----

bool IsZeroValue(Single AValue, Single AEpsilon) {
  // The test is strict: with AEpsilon 0.5, a value of 0.5 is not zero.
  if (AEpsilon != 0) return std::abs(AValue) < AEpsilon;
  return AValue == 0;
}

Integer ClampInt(Integer AValue, Integer AMin, Integer AMax) {
  if (AValue < AMin) return AMin;
  if (AValue > AMax) return AMax;
  return AValue;
}

Single ClampSingle(Single AValue, Single AMin, Single AMax) {
  // Written as a negated >= so that a NaN value or a NaN AMin falls into the first return.
  if (!(AValue >= AMin)) return AMin;
  if (AValue <= AMax) return AValue;
  return AMax;
}

Integer EnsureRangeInt(Integer AValue, Integer AMin, Integer AMax) {
  // Max is applied before Min, so AMax wins when the bounds are crossed: (5, 10, 3) gives lower
  // 10, then 3.
  const Integer lower = AValue > AMin ? AValue : AMin;
  return lower < AMax ? lower : AMax;
}

Single EnsureRangeSingle(Single AValue, Single AMin, Single AMax) {
  const Single lower = AValue > AMin ? AValue : AMin;
  return lower < AMax ? lower : AMax;
}

Single WrapValue(Single AValue, Single AMin, Single AMax) {
  const Single d = AValue - AMin;
  const Single w = AMax - AMin;
  // Computed in double. The floor keeps the remainder at least 0 for a positive width:
  // WrapValue(-30, 0, 360) has d = -30 and floor(-30 / 360) = -1, so wrapped = -30 + 360 = 330.
  const double wrapped = double(d) - double(w) * std::floor(double(d) / double(w));
  return Single(double(AMin) + wrapped);
}

Single NormalizeAngle180(Single AAngle) {
  constexpr Single kInv360 = 0.0027777778f;
  // trunc goes toward zero, so r keeps the sign of AAngle and stays inside (-360, 360) before the
  // two corrections. For example, 540 gives turns 1 and r = 180, which is kept, and -190 gives
  // turns 0 and r = -190, so it becomes 170.
  const double turns = std::trunc(double(AAngle) * double(kInv360));
  const Single r = Single(double(AAngle) - turns * 360.0);
  if (r > 180) return r - 360;
  if (r < -180) return r + 360;
  return r;
}

Integer NextPowerOf(Integer AValue, Integer ABase) {
  if (ABase < 2)
    throw rtl::EArgumentOutOfRangeException("NextPowerOf: base " + std::to_string(ABase) + " below 2");
  // Accumulated in Int64 so that the step passing the Integer maximum is seen before the narrowing
  // cast. For AValue <= 1 the loop never runs and 1 is returned. NextPowerOf(100, 2) runs 1, 2, 4,
  // ..., 128.
  rtl::Int64 result = 1;
  while (result < AValue) {
    result *= ABase;
    if (result > std::numeric_limits<Integer>::max())
      throw rtl::EIntOverflow("NextPowerOf: no power of " + std::to_string(ABase) + " not below " +
                              std::to_string(AValue) + " fits an Integer");
  }
  return Integer(result);
}

bool IsZeroPoint3D(const TPoint3D& P, Single AEpsilon) {
  return IsZeroValue(P.X, AEpsilon) && IsZeroValue(P.Y, AEpsilon) && IsZeroValue(P.Z, AEpsilon);
}

// ---- Camera vectors ----

void MakeOrthonormalAxes(const TPoint3D& ADir, const TPoint3D& AUp, TPoint3D& ARight, TPoint3D& ANewUp) {
  // The direction is normalised first so that the cross products depend only on where it points.
  const TPoint3D n = Point3DNormalize(ADir);
  ARight = Point3DNormalize(Point3DCross(n, AUp));
  // Replaces a right vector that came out zero within 1e-7 in all three components, as happens
  // when the direction and AUp are parallel.
  if (IsZeroPoint3D(ARight, 1e-7f)) ARight = Point3DNormalize(Point3DCross(n, {1, 0, 0}));
  // ARight x n is taken in this order so the new up is perpendicular to both and turns the same
  // way for every input.
  ANewUp = Point3DNormalize(Point3DCross(ARight, n));
  if (IsZeroPoint3D(ANewUp, 1e-7f)) ANewUp = Point3DNormalize(Point3DCross(ARight, {0, 0, -1}));
}

void CameraVectorsFromMatrix(const TMatrix3D& M, TPoint3D& APosition, TPoint3D& ADirection, TPoint3D& AUp,
                             TPoint3D& ARight) {
  // Solves eye * R + t = 0 for a rotation R, whose inverse is its transpose. Component i is minus
  // the dot product of row i with the translation row (m41, m42, m43).
  APosition = {-(M.m11 * M.m41 + M.m12 * M.m42 + M.m13 * M.m43),
               -(M.m21 * M.m41 + M.m22 * M.m42 + M.m23 * M.m43),
               -(M.m31 * M.m41 + M.m32 * M.m42 + M.m33 * M.m43)};
  ADirection = -Point3DNormalize({M.m13, M.m23, M.m33});
  // The world up is (0, -1, 0); right and up are rebuilt from the direction, so M's own second row
  // is not read.
  MakeOrthonormalAxes(ADirection, {0, -1, 0}, ARight, AUp);
}

void ViewDirectionFromMatrix(const TMatrix3D& M, TPoint3D& ADirection) { ADirection = {-M.m13, -M.m23, -M.m33}; }

// ---- Euler angles ----

void Matrix3x3ToEulerAngles(const TMatrix& M, Byte AOrder, TPoint3D& AAngles) {
  // Checked before any work, so a bad order leaves AAngles untouched.
  CheckOrder(AOrder);
  // Working angles: X the yaw (about Y), Y the pitch (about X), Z the roll (about Z).
  double x, y, z;
  // Also catches m13 a little outside [-1, 1] from rounding, where asin would give NaN.
  if (M.m13 <= -1 || M.m13 >= 1) {
    // Gimbal lock: only pitch - roll (or pitch + roll) is defined; the roll is set to 0.
    if (M.m13 <= -1) {
      // Because the yaw is -asin(m13), m13 = -1 means a yaw of +pi/2.
      x = kPi / 2;
      y = std::atan2(double(M.m21), double(M.m22));
    } else {
      x = -kPi / 2;
      y = std::atan2(-double(M.m21), double(M.m22));
    }
    z = 0;
  } else {
    double best[3] = {0, 0, 0};
    double bestNorm = 0;
    // x1 and pi - x1 share the sine -m13 but have opposite cosines. Dividing by c therefore shifts
    // the pitch and roll of the second candidate by pi.
    const double x1 = -std::asin(double(M.m13));
    const double candidates[2] = {x1, kPi - x1};
    for (int i = 0; i < 2; ++i) {
      const double xi = candidates[i];
      const double c = std::cos(xi);
      const double yi = std::atan2(M.m23 / c, M.m33 / c);
      const double zi = std::atan2(M.m12 / c, M.m11 / c);
      // The squared length of the angle triple is used to prefer the smaller rotation. With x1 =
      // 0.3 the other candidate has a yaw of about 2.84 plus pitch and roll shifted by pi, so the
      // first usually wins.
      const double norm = xi * xi + yi * yi + zi * zi;
      // The second solution wins ties.
      if (i == 0 || norm <= bestNorm) {
        best[0] = xi;
        best[1] = yi;
        best[2] = zi;
        bestNorm = norm;
      }
    }
    x = best[0];
    y = best[1];
    z = best[2];
  }
  double r[3];
  // r[k] is the working angle the order reads k-th, and this table must stay in step with the one
  // in EulerAnglesToMatrix3x3. The default case can only be order 5, since CheckOrder has already
  // rejected anything larger.
  switch (AOrder) {
    case 0: r[0] = x; r[1] = y; r[2] = z; break;
    case 1: r[0] = y; r[1] = x; r[2] = z; break;
    case 2: r[0] = z; r[1] = x; r[2] = y; break;
    case 3: r[0] = z; r[1] = y; r[2] = x; break;
    case 4: r[0] = y; r[1] = z; r[2] = x; break;
    default: r[0] = x; r[1] = z; r[2] = y; break;
  }
  // Each angle goes to degrees before wrapping, e.g. a yaw of pi becomes 180, which
  // NormalizeAngle180 keeps.
  AAngles = {NormalizeAngle180(Single(r[0] * kRadToDeg)), NormalizeAngle180(Single(r[1] * kRadToDeg)),
             NormalizeAngle180(Single(r[2] * kRadToDeg))};
}

void EulerAnglesToMatrix3x3(const TPoint3D& AAngles, Byte AOrder, TMatrix& M) {
  CheckOrder(AOrder);
  // Each angle is wrapped into [0, 360) and then turned into radians: -90 becomes 270, which
  // becomes 3pi/2.
  auto rad = [](Single ADegrees) { return Single(double(WrapValue(ADegrees, 0, 360)) * kDegToRad); };
  const Single x = rad(AAngles.X), y = rad(AAngles.Y), z = rad(AAngles.Z);
  Single yaw, pitch, roll;
  switch (AOrder) {
    case 0: yaw = x; pitch = y; roll = z; break;
    case 1: yaw = y; pitch = x; roll = z; break;
    case 2: yaw = z; pitch = x; roll = y; break;
    case 3: yaw = z; pitch = y; roll = x; break;
    case 4: yaw = y; pitch = z; roll = x; break;
    default: yaw = x; pitch = z; roll = y; break;
  }
  const TMatrix3D r = TMatrix3D::CreateRotationYawPitchRoll(yaw, pitch, roll);
  // Only the upper-left 3x3 of the platform rotation is kept.
  M = {r.m11, r.m12, r.m13, r.m21, r.m22, r.m23, r.m31, r.m32, r.m33};
}

void QuaternionToEulerAngles(const TQuaternion3D& Q, Byte AOrder, TPoint3D& AAngles) {
  CheckOrder(AOrder);
  const TMatrix3D r = TMatrix3D::Create(Q);
  // The same 3x3 slice as in EulerAnglesToMatrix3x3 feeds the angle extraction, so both directions
  // work on identical data.
  Matrix3x3ToEulerAngles({r.m11, r.m12, r.m13, r.m21, r.m22, r.m23, r.m31, r.m32, r.m33}, AOrder, AAngles);
}

void QuaternionToEulerAngles(const TVector3D& Q, Byte AOrder, TPoint3D& AAngles) {
  // The fourth component W becomes the real part.
  QuaternionToEulerAngles(TQuaternion3D{{Q.X, Q.Y, Q.Z}, Q.W}, AOrder, AAngles);
}

TQuaternion3D EulerAnglesToQuaternion(const TPoint3D& AAngles, Byte AOrder) {
  TMatrix m;
  EulerAnglesToMatrix3x3(AAngles, AOrder, m);
  return Matrix3x3ToQuaternion(m);
}

void EulerAnglesToQuaternion(const TPoint3D& AAngles, Byte AOrder, TQuaternion3D& AResult) {
  AResult = EulerAnglesToQuaternion(AAngles, AOrder);
}

// ---- Matrices ----

TMatrix3D Matrix3x3ToMatrix3D(const TMatrix& M) {
  // The identity supplies the fourth row and column, so the result has no translation.
  TMatrix3D r = TMatrix3D::Identity();
  r.m11 = M.m11;
  r.m12 = M.m12;
  r.m13 = M.m13;
  r.m21 = M.m21;
  r.m22 = M.m22;
  r.m23 = M.m23;
  r.m31 = M.m31;
  r.m32 = M.m32;
  r.m33 = M.m33;
  return r;
}

TPoint3D GetMatrixTranslation(const TMatrix3D& M) { return {M.m41, M.m42, M.m43}; }

TPoint3D GetMatrixScale(const TMatrix3D& M) {
  // Each row's length includes its fourth entry, e.g. row (2, 0, 0, 0) gives 2.
  auto len = [](Single a, Single b, Single c, Single d) { return std::sqrt(a * a + b * b + c * c + d * d); };
  return {len(M.m11, M.m12, M.m13, M.m14), len(M.m21, M.m22, M.m23, M.m24), len(M.m31, M.m32, M.m33, M.m34)};
}

TMatrix GetMatrixRotation(const TMatrix3D& M) {
  // Goes through the platform quaternion and back, so only the rotation survives into the returned
  // 3x3.
  const TMatrix3D r = TMatrix3D::Create(TQuaternion3D::Create(M));
  return {r.m11, r.m12, r.m13, r.m21, r.m22, r.m23, r.m31, r.m32, r.m33};
}

TQuaternion3D MatrixToQuaternion(const TMatrix3D& M) {
  const TPoint3D s = GetMatrixScale(M);
  TMatrix3D r = M;
  // Each row, fourth column included, is divided by its own length so the platform conversion sees
  // unit rows: (0, 3, 0, 0) becomes (0, 1, 0, 0).
  r.m11 /= s.X;
  r.m12 /= s.X;
  r.m13 /= s.X;
  r.m14 /= s.X;
  r.m21 /= s.Y;
  r.m22 /= s.Y;
  r.m23 /= s.Y;
  r.m24 /= s.Y;
  r.m31 /= s.Z;
  r.m32 /= s.Z;
  r.m33 /= s.Z;
  r.m34 /= s.Z;
  return TQuaternion3D::Create(r);
}

TQuaternion3D Matrix3x3ToQuaternion(const TMatrix& M) { return TQuaternion3D::Create(Matrix3x3ToMatrix3D(M)); }

bool IsZeroMatrix3D(const TMatrix3D& M) {
  // Written as a negated <= so a NaN entry makes the matrix non-zero. The tolerance is inclusive,
  // so an entry of exactly 0.0001 still counts as zero.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(std::abs(M.M(r, c)) <= 0.0001f)) return false;
  return true;
}

}  // namespace Norvale
