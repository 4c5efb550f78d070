/*
 * Implements TMat3, a 3x3 matrix kept as three row vectors. It converts from and to the platform
 * TMatrix and TMatrix3D and builds axis-angle rotations. Products, vector transforms and the
 * inverse are written as combinations of those rows and their cross products, so ex, ey and ez are
 * the only state.
 */
#include "Norvale.Utils.Matrices.h"

#include <cmath>

#include "rtl/Exceptions.h"

namespace Norvale {

TMat3::TMat3(const TMatrix& AMatrix)
    : ex{AMatrix.m11, AMatrix.m12, AMatrix.m13},
      ey{AMatrix.m21, AMatrix.m22, AMatrix.m23},
      ez{AMatrix.m31, AMatrix.m32, AMatrix.m33} {}

TMat3 TMat3::Create(Integer) { return TMat3(); }

TMat3 TMat3::Create(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i) {
  TMat3 r;
  r.Set(a, b, c, d, e, f, g, h, i);
  return r;
}

TMat3 TMat3::Create(const TPoint3D& _x, const TPoint3D& _y, const TPoint3D& _z) {
  TMat3 r;
  r.SetRows(_x, _y, _z);
  return r;
}

TMat3 TMat3::Create(const TMatrix& AMatrix) { return TMat3(AMatrix); }

void TMat3::Set(Single a, Single b, Single c, Single d, Single e, Single f, Single g, Single h, Single i) {
  ex = {a, b, c};
  ey = {d, e, f};
  ez = {g, h, i};
}

void TMat3::Set(const TPoint3D& AAxis, Single AAngle) {
  const Single x = AAxis.X, y = AAxis.Y, z = AAxis.Z;
  // t = 1 - c carries the part of the rotation that grows with the angle. An angle of 0 gives s =
  // 0, c = 1 and t = 0, so the rows are the identity.
  const Single s = std::sin(AAngle), c = std::cos(AAngle), t = 1 - c;
  ex = {c + t * x * x, t * x * y + s * z, t * x * z - s * y};
  ey = {t * x * y - s * z, c + t * y * y, t * y * z + s * x};
  ez = {t * x * z + s * y, t * y * z - s * x, c + t * z * z};
}

void TMat3::SetRows(const TPoint3D& x, const TPoint3D& y, const TPoint3D& z) {
  ex = x;
  ey = y;
  ez = z;
}

TPoint3D& TMat3::operator[](Integer AIndex) {
  // The assertion runs before the row is chosen; a bad index that got past it would fall through
  // to ez.
  rtl::Assert(AIndex >= 0 && AIndex <= 2, "Norvale.Utils.Matrices", __LINE__);
  return AIndex == 0 ? ex : (AIndex == 1 ? ey : ez);
}

const TPoint3D& TMat3::operator[](Integer AIndex) const { return const_cast<TMat3&>(*this)[AIndex]; }

TMat3 TMat3::Inverse() const {
  // b, a and p are the cross products of row pairs. Placed as columns and divided by the
  // determinant ez . (ex x ey), they form the inverse. For the identity: b = (1, 0, 0), a = (0, 1,
  // 0), p = (0, 0, 1) and det = 1.
  const TPoint3D b = ey.CrossProduct(ez);
  const TPoint3D a = ez.CrossProduct(ex);
  const TPoint3D p = ex.CrossProduct(ey);
  const Single det = ez.DotProduct(p);
  const Single k = 1 / det;
  TMat3 r;
  r.ex = TPoint3D{b.X, a.X, p.X} * k;
  r.ey = TPoint3D{b.Y, a.Y, p.Y} * k;
  r.ez = TPoint3D{b.Z, a.Z, p.Z} * k;
  return r;
}

TMatrix TMat3::ToMatrix() const { return {ex.X, ex.Y, ex.Z, ey.X, ey.Y, ey.Z, ez.X, ez.Y, ez.Z}; }

TMatrix3D TMat3::ToMatrix3D() const {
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

// The vector's components weight the rows, so V = (0, 1, 0) returns ey.
TPoint3D TMat3::operator*(const TPoint3D& V) const { return ex * V.X + ey * V.Y + ez * V.Z; }

TPoint3D operator*(const TPoint3D& V, const TMat3& M) { return M * V; }

// Each row of B is pushed through this matrix, which makes row i of the result the combination of
// this matrix's rows that row i of B describes.
TMat3 TMat3::operator*(const TMat3& B) const { return Create(*this * B.ex, *this * B.ey, *this * B.ez); }

TMat3 TMat3::operator*(Single F) const { return Create(ex * F, ey * F, ez * F); }

TMat3 TMat3::operator+(const TMat3& B) const { return Create(ex + B.ex, ey + B.ey, ez + B.ez); }

TMat3 TMat3::operator-(const TMat3& B) const { return Create(ex - B.ex, ey - B.ey, ez - B.ez); }

}  // namespace Norvale
