// TQ3Mat3, the physics engine's 3x3 matrix, and its free functions.
//
// The matrix is stored by columns ex, ey, ez and multiplies column vectors:
// M * v = ex * v.X + ey * v.Y + ez * v.Z. Converted to the framework's TMatrix/TMatrix3D
// (row vectors), column ex becomes row 1, ey row 2 and ez row 3, so both forms map a
// vector to the same result.
#pragma once

#include "Norvale.Physics.Q3.Vectors.h"
#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TMatrix;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

struct TQ3Mat3 {
  TPoint3D ex;
  TPoint3D ey;
  TPoint3D ez;

  TQ3Mat3() = default;
  // The nine values in order: row 1 of AMatrix into ex, and so on.
  TQ3Mat3(const TMatrix& AMatrix);  // NOLINT(google-explicit-constructor)

  // All zero; the argument is not used.
  static TQ3Mat3 Create(Integer ADummy);
  // ex = (a, b, c), ey = (d, e, f), ez = (g, h, i).
  static TQ3Mat3 Create(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i);
  static TQ3Mat3 Create(const TPoint3D& _x, const TPoint3D& _y, const TPoint3D& _z);
  static TQ3Mat3 Create(const TMatrix& AMatrix);
  // The rotation of CreateRotationYawPitchRoll(AAngles.X, AAngles.Y, AAngles.Z), angles in
  // radians (ToEulerianAngles answers in degrees).
  static TQ3Mat3 FromEulerianAngles(const TPoint3D& AAngles);

  void Set(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i);
  // Rotation of angle radians about the unit vector axis (right-handed).
  void Set(const TPoint3D& axis, Single angle);
  // Stores its arguments as the columns ex, ey, ez, as Create does.
  void SetRows(const TPoint3D& x, const TPoint3D& y, const TPoint3D& z);

  // The matrix rows as vectors.
  TPoint3D Column0() const { return {ex.X, ey.X, ez.X}; }
  TPoint3D Column1() const { return {ex.Y, ey.Y, ez.Y}; }
  TPoint3D Column2() const { return {ex.Z, ey.Z, ez.Z}; }
  TQ3Mat3 Inverse() const;
  TMatrix ToMatrix() const;
  // The identity with its upper-left 3x3 rows replaced by ex, ey, ez.
  TMatrix3D ToMatrix3D() const;
  // Degrees, each in [-180, 180].
  TPoint3D ToEulerianAngles() const;

  operator TMatrix() const { return ToMatrix(); }  // NOLINT(google-explicit-constructor)

  // Columns M * N.ex, M * N.ey, M * N.ez.
  TQ3Mat3 operator*(const TQ3Mat3& N) const;
  TPoint3D operator*(const TPoint3D& v) const;
  TQ3Mat3 operator*(Single f) const;
  TQ3Mat3 operator+(const TQ3Mat3& N) const;
  TQ3Mat3 operator-(const TQ3Mat3& N) const;
  bool operator==(const TQ3Mat3&) const = default;
};
using PQ3Mat3 = TQ3Mat3*;

// The products and constructors are inline, so that the solver loops are straight-line code.
inline TQ3Mat3 TQ3Mat3::Create(Integer) { return TQ3Mat3{}; }
inline void TQ3Mat3::Set(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i) {
  ex = {a, b, c};
  ey = {d, e, f};
  ez = {g, h, i};
}
inline void TQ3Mat3::SetRows(const TPoint3D& x, const TPoint3D& y, const TPoint3D& z) {
  ex = x;
  ey = y;
  ez = z;
}
inline TQ3Mat3 TQ3Mat3::Create(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h,
                               Single i) {
  TQ3Mat3 m;
  m.Set(a, b, c, d, e, f, g, h, i);
  return m;
}
inline TQ3Mat3 TQ3Mat3::Create(const TPoint3D& _x, const TPoint3D& _y, const TPoint3D& _z) {
  TQ3Mat3 m;
  m.SetRows(_x, _y, _z);
  return m;
}
inline TPoint3D TQ3Mat3::operator*(const TPoint3D& v) const {
  return {ex.X * v.X + ey.X * v.Y + ez.X * v.Z, ex.Y * v.X + ey.Y * v.Y + ez.Y * v.Z,
          ex.Z * v.X + ey.Z * v.Y + ez.Z * v.Z};
}
inline TQ3Mat3 TQ3Mat3::operator*(const TQ3Mat3& N) const {
  TQ3Mat3 r;
  r.ex = *this * N.ex;
  r.ey = *this * N.ey;
  r.ez = *this * N.ez;
  return r;
}
inline TQ3Mat3 TQ3Mat3::operator*(Single f) const { return Create(ex * f, ey * f, ez * f); }
inline TQ3Mat3 TQ3Mat3::operator+(const TQ3Mat3& N) const { return Create(ex + N.ex, ey + N.ey, ez + N.ez); }
inline TQ3Mat3 TQ3Mat3::operator-(const TQ3Mat3& N) const { return Create(ex - N.ex, ey - N.ey, ez - N.ez); }

// Also M * v: the operand order does not transpose.
inline TPoint3D operator*(const TPoint3D& v, const TQ3Mat3& M) { return M * v; }

// Reference to ex (0), ey (1) or ez (2); any other index fails an assertion.
TPoint3D& MatColumn(TQ3Mat3& M, Integer Index);
const TPoint3D& MatColumn(const TQ3Mat3& M, Integer Index);
inline TQ3Mat3 MatMake(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i) {
  return TQ3Mat3::Create(a, b, c, d, e, f, g, h, i);
}
inline TQ3Mat3 MatFromColumns(const TPoint3D& X, const TPoint3D& Y, const TPoint3D& Z) {
  return TQ3Mat3::Create(X, Y, Z);
}
inline void MatIdentity(TQ3Mat3& M) { M.Set(1, 0, 0, 0, 1, 0, 0, 0, 1); }
inline TQ3Mat3 MatTranspose(const TQ3Mat3& M) {
  return TQ3Mat3::Create(M.ex.X, M.ey.X, M.ez.X, M.ex.Y, M.ey.Y, M.ez.Y, M.ex.Z, M.ey.Z, M.ez.Z);
}
inline TQ3Mat3 MatDiagonal(Single A, Single B, Single C) { return TQ3Mat3::Create(A, 0, 0, 0, B, 0, 0, 0, C); }
inline TQ3Mat3 MatScalar(Single A) { return MatDiagonal(A, A, A); }
// V times U transposed: columns V * U.X, V * U.Y, V * U.Z.
inline TQ3Mat3 MatOuterProduct(const TPoint3D& U, const TPoint3D& V) {
  return TQ3Mat3::Create(V * U.X, V * U.Y, V * U.Z);
}
// Within a ten-thousandth of a rotation (columns of unit length at right angles).
inline bool MatNearlyRotation(const TQ3Mat3& M) {
  constexpr Single kTolerance = 1e-4f;
  const auto near = [](Single AValue, Single ATarget) { return std::abs(AValue - ATarget) <= kTolerance; };
  return near(VecDot(M.ex, M.ex), 1) && near(VecDot(M.ey, M.ey), 1) && near(VecDot(M.ez, M.ez), 1) &&
         near(VecDot(M.ex, M.ey), 0) && near(VecDot(M.ey, M.ez), 0) && near(VecDot(M.ez, M.ex), 0);
}
// By cross products, unguarded: a singular matrix gives infinities or NaNs.
TQ3Mat3 MatInverse(const TQ3Mat3& M);
// A wrapped into [-180, 180] (180 and -180 stay as they are).
Single WrapAngleDegrees(Single A);

}  // namespace Norvale
