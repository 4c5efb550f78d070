/*
 * Implements 3D points, matrices, quaternions and bounding boxes in Single, using row vectors: a
 * point multiplies on the left of a matrix, and the translation sits in m41..m43. Tables of
 * pointers to members let loops index the named matrix fields by row and column. The determinant,
 * inverse, rotations and quaternion conversions compute in double and round each entry once to
 * Single. Zero or non-finite axes, lengths or determinants give the identity; only an out-of-range
 * entry index throws.
 */
#include "fmx/Types3D.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "rtl/Exceptions.h"

namespace fmx {

namespace {

// ASize is the order of the matrix, so the message gives the valid range, 0..2 for TMatrix and
// 0..3 for TMatrix3D.
[[noreturn]] void RaiseBadEntry(int ARow, int ACol, int ASize) {
  throw rtl::EArgumentOutOfRangeException("matrix entry (" + std::to_string(ARow) + ", " +
                                          std::to_string(ACol) + ") out of range 0.." +
                                          std::to_string(ASize - 1));
}

// Row-major table in which kMatrixEntries[r][c] names entry m(r+1)(c+1), so loops and M can use
// indices while the struct keeps named fields.
constexpr Single TMatrix::*kMatrixEntries[3][3] = {
    {&TMatrix::m11, &TMatrix::m12, &TMatrix::m13},
    {&TMatrix::m21, &TMatrix::m22, &TMatrix::m23},
    {&TMatrix::m31, &TMatrix::m32, &TMatrix::m33}};

// The same table for the 4x4 matrix; M, the products, Inverse and TDoubleMatrix all index through
// it.
constexpr Single TMatrix3D::*kMatrix3DEntries[4][4] = {
    {&TMatrix3D::m11, &TMatrix3D::m12, &TMatrix3D::m13, &TMatrix3D::m14},
    {&TMatrix3D::m21, &TMatrix3D::m22, &TMatrix3D::m23, &TMatrix3D::m24},
    {&TMatrix3D::m31, &TMatrix3D::m32, &TMatrix3D::m33, &TMatrix3D::m34},
    {&TMatrix3D::m41, &TMatrix3D::m42, &TMatrix3D::m43, &TMatrix3D::m44}};

// Row-major copy in double for the routines that want the extra precision.
struct TDoubleMatrix {
  double m[4][4];
  // Copies row by row, so m[r][c] holds m(r+1)(c+1), the layout that Determinant4 expects.
  explicit TDoubleMatrix(const TMatrix3D& A) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r][c] = A.*kMatrix3DEntries[r][c];
  }
};

}  // namespace

// ---- TPoint3D, TVector3D ----

Single TPoint3D::Length() const { return std::sqrt(X * X + Y * Y + Z * Z); }

TPoint3D TPoint3D::Normalize() const {
  const Single len = Length();
  if (len == 0) return *this;
  return {X / len, Y / len, Z / len};
}

Single TVector3D::Length() const { return std::sqrt(X * X + Y * Y + Z * Z); }

// ---- TMatrix ----

Single& TMatrix::M(int ARow, int ACol) {
  // Both indices must lie in 0..2. M(3, 0), for example, throws EArgumentOutOfRangeException.
  if (ARow < 0 || ARow > 2 || ACol < 0 || ACol > 2) RaiseBadEntry(ARow, ACol, 3);
  return this->*kMatrixEntries[ARow][ACol];
}

// The const overload goes through the checked one by const_cast and only reads the entry.
Single TMatrix::M(int ARow, int ACol) const { return const_cast<TMatrix*>(this)->M(ARow, ACol); }

TMatrix TMatrix::operator*(const TMatrix& B) const {
  TMatrix r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      Single s = 0;
      // Row by column: r[i][j] is the sum over k of this[i][k] * B[k][j]. With row vectors, p * (A
      // * B) applies A first and then B.
      for (int k = 0; k < 3; ++k) s += this->*kMatrixEntries[i][k] * (B.*kMatrixEntries[k][j]);
      r.*kMatrixEntries[i][j] = s;
    }
  return r;
}

// Rows become columns; the values are listed in row-major order.
TMatrix TMatrix::Transpose() const { return {m11, m21, m31, m12, m22, m32, m13, m23, m33}; }

// ---- TMatrix3D ----

Single& TMatrix3D::M(int ARow, int ACol) {
  if (ARow < 0 || ARow > 3 || ACol < 0 || ACol > 3) RaiseBadEntry(ARow, ACol, 4);
  return this->*kMatrix3DEntries[ARow][ACol];
}

Single TMatrix3D::M(int ARow, int ACol) const { return const_cast<TMatrix3D*>(this)->M(ARow, ACol); }

TVector3D TMatrix3D::Row(int ARow) const {
  // Returns the four entries of a row as X, Y, Z and W; the index is checked through M.
  return {M(ARow, 0), M(ARow, 1), M(ARow, 2), M(ARow, 3)};
}

TMatrix3D TMatrix3D::operator*(const TMatrix3D& B) const {
  TMatrix3D r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      Single s = 0;
      // The same row-by-column product as for TMatrix, so A * B applies A first to a row vector.
      for (int k = 0; k < 4; ++k) s += this->*kMatrix3DEntries[i][k] * (B.*kMatrix3DEntries[k][j]);
      r.*kMatrix3DEntries[i][j] = s;
    }
  return r;
}

TMatrix3D TMatrix3D::operator*(Single F) const {
  TMatrix3D r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.*kMatrix3DEntries[i][j] = this->*kMatrix3DEntries[i][j] * F;
  return r;
}

TMatrix3D TMatrix3D::Transpose() const {
  return {m11, m21, m31, m41, m12, m22, m32, m42, m13, m23, m33, m43, m14, m24, m34, m44};
}

namespace {
// Cofactor expansion in double; also yields the adjugate for Inverse.
double Determinant4(const double m[4][4], double (*AAdjugate)[4] = nullptr) {
  // s0..s5 are the 2x2 minors of rows 0 and 1, and c0..c5 those of rows 2 and 3, over the six
  // column pairs. The determinant pairs each minor with its complementary minor, giving six
  // products instead of 24 terms. For the identity only s0 and c5 are non-zero, and det = 1.
  const double s0 = m[0][0] * m[1][1] - m[1][0] * m[0][1];
  const double s1 = m[0][0] * m[1][2] - m[1][0] * m[0][2];
  const double s2 = m[0][0] * m[1][3] - m[1][0] * m[0][3];
  const double s3 = m[0][1] * m[1][2] - m[1][1] * m[0][2];
  const double s4 = m[0][1] * m[1][3] - m[1][1] * m[0][3];
  const double s5 = m[0][2] * m[1][3] - m[1][2] * m[0][3];
  const double c5 = m[2][2] * m[3][3] - m[3][2] * m[2][3];
  const double c4 = m[2][1] * m[3][3] - m[3][1] * m[2][3];
  const double c3 = m[2][1] * m[3][2] - m[3][1] * m[2][2];
  const double c2 = m[2][0] * m[3][3] - m[3][0] * m[2][3];
  const double c1 = m[2][0] * m[3][2] - m[3][0] * m[2][2];
  const double c0 = m[2][0] * m[3][1] - m[3][0] * m[2][1];
  const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  if (AAdjugate) {
    double (*a)[4] = AAdjugate;
    // The adjugate reuses the same minors; a[i][j] is the cofactor of entry (j, i). For example,
    // a[0][0] expands rows 1..3 over columns 1..3.
    a[0][0] = m[1][1] * c5 - m[1][2] * c4 + m[1][3] * c3;
    a[0][1] = -m[0][1] * c5 + m[0][2] * c4 - m[0][3] * c3;
    a[0][2] = m[3][1] * s5 - m[3][2] * s4 + m[3][3] * s3;
    a[0][3] = -m[2][1] * s5 + m[2][2] * s4 - m[2][3] * s3;
    a[1][0] = -m[1][0] * c5 + m[1][2] * c2 - m[1][3] * c1;
    a[1][1] = m[0][0] * c5 - m[0][2] * c2 + m[0][3] * c1;
    a[1][2] = -m[3][0] * s5 + m[3][2] * s2 - m[3][3] * s1;
    a[1][3] = m[2][0] * s5 - m[2][2] * s2 + m[2][3] * s1;
    a[2][0] = m[1][0] * c4 - m[1][1] * c2 + m[1][3] * c0;
    a[2][1] = -m[0][0] * c4 + m[0][1] * c2 - m[0][3] * c0;
    a[2][2] = m[3][0] * s4 - m[3][1] * s2 + m[3][3] * s0;
    a[2][3] = -m[2][0] * s4 + m[2][1] * s2 - m[2][3] * s0;
    a[3][0] = -m[1][0] * c3 + m[1][1] * c1 - m[1][2] * c0;
    a[3][1] = m[0][0] * c3 - m[0][1] * c1 + m[0][2] * c0;
    a[3][2] = -m[3][0] * s3 + m[3][1] * s1 - m[3][2] * s0;
    a[3][3] = m[2][0] * s3 - m[2][1] * s1 + m[2][2] * s0;
  }
  return det;
}
}  // namespace

Single TMatrix3D::Determinant() const {
  const TDoubleMatrix d(*this);
  // Computed in double and rounded once; a singular matrix gives 0.
  return static_cast<Single>(Determinant4(d.m));
}

TMatrix3D TMatrix3D::Inverse() const {
  const TDoubleMatrix d(*this);
  double adj[4][4];
  const double det = Determinant4(d.m, adj);
  // A determinant that is 0, infinite or NaN yields the identity rather than an error, so a caller
  // that must tell the two apart has to check Determinant itself.
  if (det == 0 || !std::isfinite(det)) return Identity();
  TMatrix3D r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.*kMatrix3DEntries[i][j] = static_cast<Single>(adj[i][j] / det);
  return r;
}

TPoint3D TMatrix3D::EyePosition() const {
  // Row i of the upper 3x3, dotted with m41..m43 and negated. For a matrix from CreateLookAtRH,
  // whose columns are orthonormal axes, this gives back the eye; with an identity 3x3 and a
  // translation of -1, -2, -3 it gives (1, 2, 3).
  return {-(m11 * m41 + m12 * m42 + m13 * m43), -(m21 * m41 + m22 * m42 + m23 * m43),
          -(m31 * m41 + m32 * m42 + m33 * m43)};
}

TMatrix3D TMatrix3D::CreateScaling(const TPoint3D& AScale) {
  TMatrix3D r = Identity();
  // The diagonal holds the factors, so a point's X is multiplied by AScale.X.
  r.m11 = AScale.X;
  r.m22 = AScale.Y;
  r.m33 = AScale.Z;
  return r;
}

TMatrix3D TMatrix3D::CreateTranslation(const TPoint3D& ATranslation) {
  TMatrix3D r = Identity();
  // The translation goes in row 4 because p * M adds m41..m43 to the point.
  r.m41 = ATranslation.X;
  r.m42 = ATranslation.Y;
  r.m43 = ATranslation.Z;
  return r;
}

TMatrix3D TMatrix3D::CreateRotationX(Single AAngle) {
  const Single s = std::sin(AAngle), c = std::cos(AAngle);
  TMatrix3D r = Identity();
  r.m22 = c;
  // With row vectors, (0, 1, 0) maps to (0, c, s), so a positive angle turns +Y toward +Z.
  r.m23 = s;
  r.m32 = -s;
  r.m33 = c;
  return r;
}

TMatrix3D TMatrix3D::CreateRotationY(Single AAngle) {
  const Single s = std::sin(AAngle), c = std::cos(AAngle);
  TMatrix3D r = Identity();
  r.m11 = c;
  // Here (1, 0, 0) maps to (c, 0, -s) and (0, 0, 1) maps to (s, 0, c), so a positive angle turns
  // +Z toward +X.
  r.m13 = -s;
  r.m31 = s;
  r.m33 = c;
  return r;
}

TMatrix3D TMatrix3D::CreateRotationZ(Single AAngle) {
  const Single s = std::sin(AAngle), c = std::cos(AAngle);
  TMatrix3D r = Identity();
  r.m11 = c;
  // Here (1, 0, 0) maps to (c, s, 0), so a positive angle turns +X toward +Y.
  r.m12 = s;
  r.m21 = -s;
  r.m22 = c;
  return r;
}

TMatrix3D TMatrix3D::CreateRotation(const TPoint3D& AAxis, Single AAngle) {
  const double len = std::sqrt(double(AAxis.X) * AAxis.X + double(AAxis.Y) * AAxis.Y +
                               double(AAxis.Z) * AAxis.Z);
  // The axis is normalised in double, so its length does not scale the result; a zero, infinite or
  // NaN length gives the identity.
  if (len == 0 || !std::isfinite(len)) return Identity();
  const double x = AAxis.X / len, y = AAxis.Y / len, z = AAxis.Z / len;
  const double s = std::sin(double(AAngle)), c = std::cos(double(AAngle)), t = 1 - c;
  TMatrix3D r = Identity();
  // This is Rodrigues' formula in row-vector form. For the axis (0, 0, 1) it reduces to
  // CreateRotationZ: m11 = c, m12 = s, m21 = -s and m33 = 1.
  r.m11 = Single(c + t * x * x);
  r.m12 = Single(t * x * y + s * z);
  r.m13 = Single(t * x * z - s * y);
  r.m21 = Single(t * x * y - s * z);
  r.m22 = Single(c + t * y * y);
  r.m23 = Single(t * y * z + s * x);
  r.m31 = Single(t * x * z + s * y);
  r.m32 = Single(t * y * z - s * x);
  r.m33 = Single(c + t * z * z);
  return r;
}

TMatrix3D TMatrix3D::CreateRotationYawPitchRoll(Single AYaw, Single APitch, Single ARoll) {
  // Written out from CreateRotationX(Pitch) * CreateRotationY(Yaw) * CreateRotationZ(Roll)
  // so that each entry is rounded once.
  const double sy = std::sin(double(AYaw)), cy = std::cos(double(AYaw));
  const double sp = std::sin(double(APitch)), cp = std::cos(double(APitch));
  const double sr = std::sin(double(ARoll)), cr = std::cos(double(ARoll));
  TMatrix3D r = Identity();
  // With pitch = roll = 0 the entries give m11 = cy, m13 = -sy, m31 = sy and m33 = cy, with the
  // other 3x3 entries 0 or 1: that is CreateRotationY(yaw).
  r.m11 = Single(cy * cr);
  r.m12 = Single(cy * sr);
  r.m13 = Single(-sy);
  r.m21 = Single(sp * sy * cr - cp * sr);
  r.m22 = Single(sp * sy * sr + cp * cr);
  r.m23 = Single(sp * cy);
  r.m31 = Single(cp * sy * cr + sp * sr);
  r.m32 = Single(cp * sy * sr - sp * cr);
  r.m33 = Single(cp * cy);
  return r;
}

TMatrix3D TMatrix3D::CreatePerspectiveFovRH(Single AFOV, Single AAspect, Single AZNear, Single AZFar,
                                            bool AHorizontalFOV) {
  // f is the cotangent of half the field of view, so 90 degrees (pi/2) gives f = 1. A horizontal
  // angle spans x and multiplies y by AAspect; a vertical one spans y and divides x by AAspect.
  const double f = 1.0 / std::tan(double(AFOV) / 2);
  double xs, ys;
  if (AHorizontalFOV) {
    xs = f;
    ys = f * AAspect;
  } else {
    ys = f;
    xs = f / AAspect;
  }
  const double n = AZNear, fa = AZFar;
  TMatrix3D r;
  r.m11 = Single(xs);
  r.m22 = Single(ys);
  // m33 and m43 give z' = z(f+n)/(n-f) + 2fn/(n-f), and m34 adds -z to w. With n = 1 and f = 3, z'
  // = -2z - 3, so z = -1 gives -1 over w 1 and z = -3 gives 3 over w 3, that is +1.
  r.m33 = Single((fa + n) / (n - fa));
  r.m34 = -1;
  r.m43 = Single(2 * fa * n / (n - fa));
  return r;
}

TMatrix3D TMatrix3D::CreateOrthoRH(Single AWidth, Single AHeight, Single AZNear, Single AZFar) {
  // A centred volume: a width of 10 gives left -5 and right 5.
  return CreateOrthoOffCenterRH(-AWidth / 2, AWidth / 2, -AHeight / 2, AHeight / 2, AZNear, AZFar);
}

TMatrix3D TMatrix3D::CreateOrthoOffCenterRH(Single ALeft, Single ARight, Single ABottom, Single ATop,
                                            Single AZNear, Single AZFar) {
  const double l = ALeft, rt = ARight, b = ABottom, t = ATop, n = AZNear, f = AZFar;
  TMatrix3D r;
  // Maps left..right to -1..1; with l = -5 and r = 5, m11 = 0.2 and m41 = 0, so x = 5 maps to 1.
  // The depth terms map z = -n to -1 and z = -f to +1; for n = 1 and f = 3, m33 = -1 and m43 = -2.
  r.m11 = Single(2 / (rt - l));
  r.m22 = Single(2 / (t - b));
  r.m33 = Single(2 / (n - f));
  r.m41 = Single((l + rt) / (l - rt));
  r.m42 = Single((t + b) / (b - t));
  r.m43 = Single((f + n) / (n - f));
  r.m44 = 1;
  return r;
}

TMatrix3D TMatrix3D::CreateLookAtRH(const TPoint3D& AEye, const TPoint3D& ATarget, const TPoint3D& AUp) {
  // The z axis points from the target to the eye, so the camera looks down -z. x = up × z and y =
  // z × x complete the basis and are stored as columns, while row 4 moves the eye to the origin.
  // If the eye equals the target, or up is parallel to the view direction, Normalize leaves a zero
  // axis.
  const TPoint3D zAxis = (AEye - ATarget).Normalize();
  const TPoint3D xAxis = AUp.CrossProduct(zAxis).Normalize();
  const TPoint3D yAxis = zAxis.CrossProduct(xAxis);
  TMatrix3D r;
  r.m11 = xAxis.X;
  r.m12 = yAxis.X;
  r.m13 = zAxis.X;
  r.m21 = xAxis.Y;
  r.m22 = yAxis.Y;
  r.m23 = zAxis.Y;
  r.m31 = xAxis.Z;
  r.m32 = yAxis.Z;
  r.m33 = zAxis.Z;
  r.m41 = -xAxis.DotProduct(AEye);
  r.m42 = -yAxis.DotProduct(AEye);
  r.m43 = -zAxis.DotProduct(AEye);
  r.m44 = 1;
  return r;
}

// Normalises first, so any non-zero scale of the same quaternion gives the same matrix; a zero or
// non-finite length gives the identity. The entries match those listed in
// TQuaternion3D::Create(const TMatrix3D&), so the two conversions agree on the same rotation.
TMatrix3D TMatrix3D::Create(const TQuaternion3D& AQuaternion) {
  double x = AQuaternion.ImagPart.X, y = AQuaternion.ImagPart.Y, z = AQuaternion.ImagPart.Z,
         w = AQuaternion.RealPart;
  const double len = std::sqrt(x * x + y * y + z * z + w * w);
  if (len == 0 || !std::isfinite(len)) return Identity();
  x /= len;
  y /= len;
  z /= len;
  w /= len;
  TMatrix3D r = Identity();
  r.m11 = Single(1 - 2 * (y * y + z * z));
  r.m12 = Single(2 * (x * y + z * w));
  r.m13 = Single(2 * (x * z - y * w));
  r.m21 = Single(2 * (x * y - z * w));
  r.m22 = Single(1 - 2 * (x * x + z * z));
  r.m23 = Single(2 * (y * z + x * w));
  r.m31 = Single(2 * (x * z + y * w));
  r.m32 = Single(2 * (y * z - x * w));
  r.m33 = Single(1 - 2 * (x * x + y * y));
  return r;
}

// The point is taken as (x, y, z, 1). Row 4 adds the translation, and the fourth column is
// ignored, so there is no perspective divide.
TPoint3D operator*(const TPoint3D& P, const TMatrix3D& M) {
  return {P.X * M.m11 + P.Y * M.m21 + P.Z * M.m31 + M.m41,
          P.X * M.m12 + P.Y * M.m22 + P.Z * M.m32 + M.m42,
          P.X * M.m13 + P.Y * M.m23 + P.Z * M.m33 + M.m43};
}

TVector3D operator*(const TVector3D& V, const TMatrix3D& M) {
  // A full four-component product in which W weights row 4; W = 0 transforms a direction without
  // translating it.
  return {V.X * M.m11 + V.Y * M.m21 + V.Z * M.m31 + V.W * M.m41,
          V.X * M.m12 + V.Y * M.m22 + V.Z * M.m32 + V.W * M.m42,
          V.X * M.m13 + V.Y * M.m23 + V.Z * M.m33 + V.W * M.m43,
          V.X * M.m14 + V.Y * M.m24 + V.Z * M.m34 + V.W * M.m44};
}

// ---- TQuaternion3D ----

TQuaternion3D TQuaternion3D::Create(const TPoint3D& AAxis, Single AAngle) {
  const double len = std::sqrt(double(AAxis.X) * AAxis.X + double(AAxis.Y) * AAxis.Y +
                               double(AAxis.Z) * AAxis.Z);
  // sin(angle / 2) is divided by the axis length, which normalises the axis. The axis (0, 0, 2)
  // with angle pi gives s = 0.5, imaginary part (0, 0, 1) and w = cos(pi / 2), about 0.
  if (len == 0 || !std::isfinite(len)) return Identity();
  const double s = std::sin(double(AAngle) / 2) / len;
  return {{Single(AAxis.X * s), Single(AAxis.Y * s), Single(AAxis.Z * s)},
          Single(std::cos(double(AAngle) / 2))};
}

TQuaternion3D TQuaternion3D::Create(const TMatrix3D& M) {
  double m[3][3];
  // Each row of the upper 3x3 is scaled to unit length so that a scale in the matrix does not
  // reach the quaternion; a zero or non-finite row gives the identity.
  for (int r = 0; r < 3; ++r) {
    double row[3];
    double len = 0;
    for (int c = 0; c < 3; ++c) {
      row[c] = M.M(r, c);
      len += row[c] * row[c];
    }
    len = std::sqrt(len);
    if (len == 0 || !std::isfinite(len)) return Identity();
    for (int c = 0; c < 3; ++c) m[r][c] = row[c] / len;
  }
  // Entries of the row-vector rotation of (x, y, z, w):
  //   m12 = 2(xy + zw), m21 = 2(xy - zw), m23 = 2(yz + xw), m32 = 2(yz - xw),
  //   m31 = 2(xz + yw), m13 = 2(xz - yw), trace = 4w^2 - 1.
  // The branch of the largest component keeps the divisions well away from zero.
  const double trace = m[0][0] + m[1][1] + m[2][2];
  double x, y, z, w;
  // For the identity, trace 3 > 0 gives w = sqrt(4) / 2 = 1, k = 0.25 and x = y = z = 0.
  if (trace > 0) {
    w = std::sqrt(trace + 1) / 2;
    const double k = 1 / (4 * w);
    x = (m[1][2] - m[2][1]) * k;
    y = (m[2][0] - m[0][2]) * k;
    z = (m[0][1] - m[1][0]) * k;
  } else if (m[0][0] >= m[1][1] && m[0][0] >= m[2][2]) {
    // Taken when m00 is the largest diagonal entry. max(0, ...) keeps rounding from giving sqrt a
    // negative argument. For 180 degrees about X the diagonal is (1, -1, -1): x = 1, k = 0.25 and
    // y = z = w = 0.
    x = std::sqrt(std::max(0.0, 1 + m[0][0] - m[1][1] - m[2][2])) / 2;
    const double k = 1 / (4 * x);
    y = (m[0][1] + m[1][0]) * k;
    z = (m[0][2] + m[2][0]) * k;
    w = (m[1][2] - m[2][1]) * k;
  } else if (m[1][1] >= m[2][2]) {
    y = std::sqrt(std::max(0.0, 1 + m[1][1] - m[0][0] - m[2][2])) / 2;
    const double k = 1 / (4 * y);
    x = (m[0][1] + m[1][0]) * k;
    z = (m[1][2] + m[2][1]) * k;
    w = (m[2][0] - m[0][2]) * k;
  } else {
    z = std::sqrt(std::max(0.0, 1 + m[2][2] - m[0][0] - m[1][1])) / 2;
    const double k = 1 / (4 * z);
    x = (m[0][2] + m[2][0]) * k;
    y = (m[1][2] + m[2][1]) * k;
    w = (m[0][1] - m[1][0]) * k;
  }
  // The components are renormalised after the branch; a zero or non-finite result gives the
  // identity.
  const double len = std::sqrt(x * x + y * y + z * z + w * w);
  if (len == 0 || !std::isfinite(len)) return Identity();
  return {{Single(x / len), Single(y / len), Single(z / len)}, Single(w / len)};
}

Single TQuaternion3D::Length() const {
  return std::sqrt(ImagPart.X * ImagPart.X + ImagPart.Y * ImagPart.Y + ImagPart.Z * ImagPart.Z +
                   RealPart * RealPart);
}

TQuaternion3D TQuaternion3D::Normalize() const {
  const Single len = Length();
  // Unlike TPoint3D::Normalize, which returns a zero point unchanged, a zero or non-finite
  // quaternion becomes the identity.
  if (len == 0 || !std::isfinite(len)) return Identity();
  return {ImagPart / len, RealPart / len};
}

TQuaternion3D TQuaternion3D::operator*(const TQuaternion3D& B) const {
  // "this first, then B" is the Hamilton product B (x) this.
  const TPoint3D& a = ImagPart;
  const TPoint3D& b = B.ImagPart;
  const Single aw = RealPart, bw = B.RealPart;
  // The cross term is b × a (b.Y*a.Z - b.Z*a.Y for X), which makes this the Hamilton product
  // B·this. Swapping the operands reverses the order in which the rotations apply.
  return {{bw * a.X + aw * b.X + (b.Y * a.Z - b.Z * a.Y), bw * a.Y + aw * b.Y + (b.Z * a.X - b.X * a.Z),
           bw * a.Z + aw * b.Z + (b.X * a.Y - b.Y * a.X)},
          bw * aw - b.DotProduct(a)};
}

// ---- TBoundingBox ----

TBoundingBox TBoundingBox::Create(const TPoint3D& AMin, const TPoint3D& AMax, bool ANormalize) {
  // With ANormalize false the corners stay as given, so a box whose minimum is above its maximum
  // stays inverted, and IsEmpty reports it.
  const TBoundingBox b{AMin.X, AMin.Y, AMin.Z, AMax.X, AMax.Y, AMax.Z};
  return ANormalize ? b.Normalize() : b;
}

TBoundingBox TBoundingBox::Create(std::span<const TPoint3D> APoints) {
  if (APoints.empty()) return {};
  // Starting from the first point, rather than from zeros, keeps the box from stretching to the
  // origin.
  TBoundingBox b{APoints[0].X, APoints[0].Y, APoints[0].Z, APoints[0].X, APoints[0].Y, APoints[0].Z};
  for (const TPoint3D& p : APoints.subspan(1)) {
    b.Left = std::min(b.Left, p.X);
    b.Top = std::min(b.Top, p.Y);
    b.Near = std::min(b.Near, p.Z);
    b.Right = std::max(b.Right, p.X);
    b.Bottom = std::max(b.Bottom, p.Y);
    b.Far = std::max(b.Far, p.Z);
  }
  return b;
}

bool TBoundingBox::IsEmpty(Single AEpsilon) const {
  // A side is flat when its minimum exceeds its maximum or its extent is within AEpsilon, and one
  // flat side makes the box empty. With AEpsilon 0, a box spanning 0..0 in Z is empty even if X
  // and Y have extent.
  auto flat = [AEpsilon](Single AMin, Single AMax) {
    return AMin > AMax || std::abs(AMax - AMin) <= AEpsilon;
  };
  return flat(Left, Right) || flat(Top, Bottom) || flat(Near, Far);
}

TBoundingBox TBoundingBox::Normalize() const {
  return {std::min(Left, Right), std::min(Top, Bottom), std::min(Near, Far),
          std::max(Left, Right), std::max(Top, Bottom), std::max(Near, Far)};
}

TBoundingBox TBoundingBox::Union(const TBoundingBox& B) const {
  // With IsEmpty's default argument, an empty box is ignored, so the union returns the other box
  // unchanged; if both are empty the result is *this.
  if (B.IsEmpty()) return *this;
  if (IsEmpty()) return B;
  return {std::min(Left, B.Left),   std::min(Top, B.Top),       std::min(Near, B.Near),
          std::max(Right, B.Right), std::max(Bottom, B.Bottom), std::max(Far, B.Far)};
}

bool TBoundingBox::Contains(const TPoint3D& P) const {
  // All six faces are inclusive, unlike TRectF::Contains, which excludes Right and Bottom.
  return P.X >= Left && P.X <= Right && P.Y >= Top && P.Y <= Bottom && P.Z >= Near && P.Z <= Far;
}

bool TBoundingBox::IntersectsWith(const TBoundingBox& B) const {
  // The comparisons are <=, so boxes that only touch on a face count as intersecting.
  return Left <= B.Right && B.Left <= Right && Top <= B.Bottom && B.Top <= Bottom && Near <= B.Far &&
         B.Near <= Far;
}

TBoundingBox TBoundingBox::Offset(const TPoint3D& D) const {
  return {Left + D.X, Top + D.Y, Near + D.Z, Right + D.X, Bottom + D.Y, Far + D.Z};
}

TBoundingBox TBoundingBox::Inflate(Single ADX, Single ADY, Single ADZ) const {
  // Each side moves by its delta, so the width grows by 2 * ADX. Negative deltas shrink the box
  // and can invert it.
  return {Left - ADX, Top - ADY, Near - ADZ, Right + ADX, Bottom + ADY, Far + ADZ};
}

// The ratio is the largest size / area over the axes where the area has positive extent. The box
// is scaled uniformly by 1 / ratio and centred in the area. A 4x2x2 box in a 2x2x2 area gives
// ratio 2 and a centred 2x1x1 box. A smaller box gets a ratio below 1 and grows, and a ratio of 0,
// NaN or infinity becomes 1.
TBoundingBox TBoundingBox::FitInto(const TBoundingBox& ADesignatedArea, Single& ARatio) const {
  const Single size[3] = {Width(), Height(), Depth()};
  const Single area[3] = {ADesignatedArea.Width(), ADesignatedArea.Height(), ADesignatedArea.Depth()};
  Single ratio = 0;
  for (int i = 0; i < 3; ++i)
    if (area[i] > 0) ratio = std::max(ratio, size[i] / area[i]);
  if (!(ratio > 0) || !std::isfinite(ratio)) ratio = 1;
  ARatio = ratio;
  const TPoint3D c = ADesignatedArea.CenterPoint();
  const TPoint3D half{size[0] / ratio / 2, size[1] / ratio / 2, size[2] / ratio / 2};
  return {c.X - half.X, c.Y - half.Y, c.Z - half.Z, c.X + half.X, c.Y + half.Y, c.Z + half.Z};
}

TBoundingBox TBoundingBox::FitInto(const TBoundingBox& ADesignatedArea) const {
  Single ratio;
  // The same fit, with the ratio discarded.
  return FitInto(ADesignatedArea, ratio);
}

}  // namespace fmx
