// TMat3: a 3x3 matrix as three rows, used for box orientations by the geometry code.
#pragma once

#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TMatrix;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using rtl::Integer;
using rtl::Single;

// Row i is row i of a TMatrix (ex = (m11, m12, m13)) and of the upper-left 3x3 of a
// TMatrix3D. For a row vector v, M * v = v * M = v.X * ex + v.Y * ey + v.Z * ez.
struct TMat3 {
  TPoint3D ex;
  TPoint3D ey;
  TPoint3D ez;

  TMat3() = default;
  // The nine values row by row (the implicit conversion from TMatrix).
  TMat3(const TMatrix& AMatrix);  // NOLINT(google-explicit-constructor)

  // All zero; the argument is not used.
  static TMat3 Create(Integer ADummy);
  static TMat3 Create(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i);
  static TMat3 Create(const TPoint3D& _x, const TPoint3D& _y, const TPoint3D& _z);
  static TMat3 Create(const TMatrix& AMatrix);

  void Set(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i);
  // Rotation of AAngle radians about AAxis (used as given, not normalised), for row
  // vectors: v * M turns v about the axis.
  void Set(const TPoint3D& AAxis, Single AAngle);
  void SetRows(const TPoint3D& x, const TPoint3D& y, const TPoint3D& z);

  // Row 0, 1 or 2; any other index fails an assertion (EAssertionFailed).
  TPoint3D& operator[](Integer AIndex);
  const TPoint3D& operator[](Integer AIndex) const;

  TPoint3D Column0() const { return {ex.X, ey.X, ez.X}; }
  TPoint3D Column1() const { return {ex.Y, ey.Y, ez.Y}; }
  TPoint3D Column2() const { return {ex.Z, ey.Z, ez.Z}; }
  // By cross products; a singular matrix gives non-finite values.
  TMat3 Inverse() const;
  TMatrix ToMatrix() const;
  // The identity with the upper-left 3x3 replaced by the rows.
  TMatrix3D ToMatrix3D() const;
  operator TMatrix() const { return ToMatrix(); }  // NOLINT(google-explicit-constructor)

  // Rows B.ex * A, B.ey * A, B.ez * A: the ordinary product B A.
  TMat3 operator*(const TMat3& B) const;
  TPoint3D operator*(const TPoint3D& V) const;
  TMat3 operator*(Single F) const;
  TMat3 operator+(const TMat3& B) const;
  TMat3 operator-(const TMat3& B) const;
  bool operator==(const TMat3&) const = default;
};

// The same as M * V: the operand order does not change the result.
TPoint3D operator*(const TPoint3D& V, const TMat3& M);

}  // namespace Norvale
