// The framework's three-dimensional value types: TPoint3D, TVector3D (four components),
// TMatrix (3x3), TMatrix3D (4x4), TQuaternion3D and TBoundingBox.
//
// Conventions (fixed here once; everything above builds on them):
// - Row vectors. A point is a row multiplied from the left: p' = p * M. In a product
//   A * B, A is applied first. The translation of a TMatrix3D sits in m41, m42, m43.
//   TPoint3D * TMatrix3D treats the point as (x, y, z, 1) and drops the resulting W (no
//   perspective divide); TVector3D * TMatrix3D is the full 4-component product.
// - Right-handed coordinates with +Y pointing down on the screen: the world's "up" is
//   (0, -1, 0). Cameras pass that up vector to CreateLookAtRH; the projection is the
//   usual right-handed one (the camera looks along its -Z), so world +Y ends up at the
//   bottom of the image.
// - Rotations are counter-clockwise for a positive angle when looking down the axis
//   towards the origin (right-hand rule), angles in radians. CreateRotationZ(a) maps
//   (1, 0, 0) to (cos a, sin a, 0).
// - CreateRotationYawPitchRoll(Yaw, Pitch, Roll): yaw turns about Y, pitch about X, roll
//   about Z; the pitch is applied first, then the yaw, then the roll:
//   CreateRotationX(Pitch) * CreateRotationY(Yaw) * CreateRotationZ(Roll). Its m13 is
//   -sin(Yaw), so arcsin of -m13 gives the yaw back.
// - Quaternions are Hamilton quaternions (x, y, z) = axis * sin(a / 2), w = cos(a / 2) for a
//   rotation of a about the axis (the same rotation as CreateRotation(axis, a)); q and -q
//   give the same matrix. TMatrix3D::Create(q) and TQuaternion3D::Create(M) are exact
//   inverses for pure rotations; the latter first divides each of the three upper rows by
//   its length, so a scale in M is dropped, and it returns a unit quaternion.
//   Q1 * Q2 is "Q1 applied first", matching the matrix product.
// - Projections map to OpenGL's clip space: x, y and depth in [-1, 1] after the divide,
//   the near plane to -1 and the far plane to +1. A perspective matrix has m34 = -1 and
//   m44 = 0, so its near distance is m43 / (m33 - 1) and its far distance
//   m43 / (m33 + 1); its vertical field of view is 2 * arctan(1 / m22) and its aspect
//   ratio m22 / m11.
#pragma once

#include <span>

#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Single;

struct TPoint3D {
  Single X = 0;
  Single Y = 0;
  Single Z = 0;

  static constexpr TPoint3D Create(Single AX, Single AY, Single AZ) { return {AX, AY, AZ}; }
  static constexpr TPoint3D Zero() { return {}; }

  constexpr TPoint3D operator+(const TPoint3D& B) const { return {X + B.X, Y + B.Y, Z + B.Z}; }
  constexpr TPoint3D operator-(const TPoint3D& B) const { return {X - B.X, Y - B.Y, Z - B.Z}; }
  constexpr TPoint3D operator-() const { return {-X, -Y, -Z}; }
  constexpr TPoint3D operator*(Single F) const { return {X * F, Y * F, Z * F}; }
  constexpr TPoint3D operator/(Single F) const { return {X / F, Y / F, Z / F}; }
  TPoint3D& operator+=(const TPoint3D& B) { return *this = *this + B; }
  TPoint3D& operator-=(const TPoint3D& B) { return *this = *this - B; }
  TPoint3D& operator*=(Single F) { return *this = *this * F; }
  constexpr bool operator==(const TPoint3D&) const = default;

  constexpr Single DotProduct(const TPoint3D& B) const { return X * B.X + Y * B.Y + Z * B.Z; }
  constexpr TPoint3D CrossProduct(const TPoint3D& B) const {
    return {Y * B.Z - Z * B.Y, Z * B.X - X * B.Z, X * B.Y - Y * B.X};
  }
  Single Length() const;
  Single Distance(const TPoint3D& B) const { return (*this - B).Length(); }
  // The point divided by its length; a zero point is returned unchanged.
  TPoint3D Normalize() const;
};

inline constexpr TPoint3D operator*(Single F, const TPoint3D& P) { return P * F; }

struct TVector3D {
  Single X = 0;
  Single Y = 0;
  Single Z = 0;
  Single W = 0;

  static constexpr TVector3D Create(Single AX, Single AY, Single AZ, Single AW = 1) {
    return {AX, AY, AZ, AW};
  }
  static constexpr TVector3D Create(const TPoint3D& P, Single AW = 1) { return {P.X, P.Y, P.Z, AW}; }
  static constexpr TVector3D Zero() { return {}; }

  // (X, Y, Z); W is dropped, not divided by.
  constexpr TPoint3D ToPoint3D() const { return {X, Y, Z}; }

  constexpr TVector3D operator+(const TVector3D& B) const { return {X + B.X, Y + B.Y, Z + B.Z, W + B.W}; }
  constexpr TVector3D operator-(const TVector3D& B) const { return {X - B.X, Y - B.Y, Z - B.Z, W - B.W}; }
  constexpr TVector3D operator-() const { return {-X, -Y, -Z, -W}; }
  constexpr TVector3D operator*(Single F) const { return {X * F, Y * F, Z * F, W * F}; }
  constexpr bool operator==(const TVector3D&) const = default;

  // Of X, Y, Z only (W is the homogeneous coordinate).
  constexpr Single DotProduct(const TVector3D& B) const { return X * B.X + Y * B.Y + Z * B.Z; }
  Single Length() const;
};

// A 3x3 matrix, row by row.
struct TMatrix {
  Single m11 = 0, m12 = 0, m13 = 0;
  Single m21 = 0, m22 = 0, m23 = 0;
  Single m31 = 0, m32 = 0, m33 = 0;

  static constexpr TMatrix Identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }
  static constexpr TMatrix Create(Single A11, Single A12, Single A13, Single A21, Single A22,
                                  Single A23, Single A31, Single A32, Single A33) {
    return {A11, A12, A13, A21, A22, A23, A31, A32, A33};
  }
  // Entry of row ARow, column ACol (both 0..2); out-of-range indices raise
  // EArgumentOutOfRangeException.
  Single& M(int ARow, int ACol);
  Single M(int ARow, int ACol) const;

  TMatrix operator*(const TMatrix& B) const;
  TMatrix Transpose() const;
  constexpr bool operator==(const TMatrix&) const = default;
};

struct TQuaternion3D;

// A 4x4 matrix, row by row, for row vectors.
struct TMatrix3D {
  Single m11 = 0, m12 = 0, m13 = 0, m14 = 0;
  Single m21 = 0, m22 = 0, m23 = 0, m24 = 0;
  Single m31 = 0, m32 = 0, m33 = 0, m34 = 0;
  Single m41 = 0, m42 = 0, m43 = 0, m44 = 0;

  static constexpr TMatrix3D Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
  static constexpr TMatrix3D Zero() { return {}; }
  static constexpr TMatrix3D Create(Single A11, Single A12, Single A13, Single A14, Single A21,
                                    Single A22, Single A23, Single A24, Single A31, Single A32,
                                    Single A33, Single A34, Single A41, Single A42, Single A43,
                                    Single A44) {
    return {A11, A12, A13, A14, A21, A22, A23, A24, A31, A32, A33, A34, A41, A42, A43, A44};
  }
  // The rotation of a quaternion (normalised first; a zero quaternion gives the identity).
  static TMatrix3D Create(const TQuaternion3D& AQuaternion);

  static TMatrix3D CreateScaling(const TPoint3D& AScale);
  static TMatrix3D CreateTranslation(const TPoint3D& ATranslation);
  static TMatrix3D CreateRotationX(Single AAngle);
  static TMatrix3D CreateRotationY(Single AAngle);
  static TMatrix3D CreateRotationZ(Single AAngle);
  // About an axis through the origin (normalised first; a zero axis gives the identity).
  static TMatrix3D CreateRotation(const TPoint3D& AAxis, Single AAngle);
  // See the conventions above: CreateRotationX(APitch) * CreateRotationY(AYaw) *
  // CreateRotationZ(ARoll).
  static TMatrix3D CreateRotationYawPitchRoll(Single AYaw, Single APitch, Single ARoll);
  // Right-handed perspective with OpenGL depth. AFOV in radians, vertical unless
  // AHorizontalFOV; AAspect = width / height.
  static TMatrix3D CreatePerspectiveFovRH(Single AFOV, Single AAspect, Single AZNear, Single AZFar,
                                          bool AHorizontalFOV = false);
  // Right-handed orthographic projection of a AWidth x AHeight view centred on the axis.
  static TMatrix3D CreateOrthoRH(Single AWidth, Single AHeight, Single AZNear, Single AZFar);
  static TMatrix3D CreateOrthoOffCenterRH(Single ALeft, Single ARight, Single ABottom, Single ATop,
                                          Single AZNear, Single AZFar);
  // A view matrix: the eye at AEye looking at ATarget, AUp giving the camera's up
  // direction (pass (0, -1, 0) for the screen's up). The camera's axes are the columns of
  // the upper 3x3 (x right, y up, z from the target towards the eye).
  static TMatrix3D CreateLookAtRH(const TPoint3D& AEye, const TPoint3D& ATarget, const TPoint3D& AUp);

  // Entry of row ARow, column ACol (both 0..3); out-of-range indices raise
  // EArgumentOutOfRangeException.
  Single& M(int ARow, int ACol);
  Single M(int ARow, int ACol) const;
  TVector3D Row(int ARow) const;

  TMatrix3D operator*(const TMatrix3D& B) const;
  TMatrix3D operator*(Single F) const;
  TMatrix3D Transpose() const;
  Single Determinant() const;
  // The inverse; a singular matrix (determinant 0 or not finite) gives the identity.
  TMatrix3D Inverse() const;
  // The eye position of a view matrix (the point the matrix maps to the origin), for
  // matrices whose upper 3x3 is a rotation.
  TPoint3D EyePosition() const;
  constexpr bool operator==(const TMatrix3D&) const = default;
};

// (x, y, z, 1) * M, W dropped.
TPoint3D operator*(const TPoint3D& P, const TMatrix3D& M);
TVector3D operator*(const TVector3D& V, const TMatrix3D& M);

// Built from its parts with TQuaternion3D{ImagPart, RealPart}.
struct TQuaternion3D {
  TPoint3D ImagPart;
  Single RealPart = 0;

  static constexpr TQuaternion3D Identity() { return {{0, 0, 0}, 1}; }
  // A rotation of AAngle radians about AAxis (normalised first; a zero axis gives the
  // identity).
  static TQuaternion3D Create(const TPoint3D& AAxis, Single AAngle);
  // The rotation of the upper 3x3 of M with each row's scale divided out, as a unit
  // quaternion: w > 0 when the trace is positive, else the largest of x, y, z is positive.
  // A matrix with a zero row gives the identity.
  static TQuaternion3D Create(const TMatrix3D& M);

  Single Length() const;
  // Divided by its length; a zero quaternion gives the identity.
  TQuaternion3D Normalize() const;
  // Q1 * Q2 rotates by Q1 first, then by Q2.
  TQuaternion3D operator*(const TQuaternion3D& B) const;
  constexpr bool operator==(const TQuaternion3D&) const = default;
};

// An axis-aligned box: minimum (Left, Top, Near) and maximum (Right, Bottom, Far).
struct TBoundingBox {
  Single Left = 0;
  Single Top = 0;
  Single Near = 0;
  Single Right = 0;
  Single Bottom = 0;
  Single Far = 0;

  // From two corners; with ANormalize the minimum and maximum are sorted per axis.
  static TBoundingBox Create(const TPoint3D& AMin, const TPoint3D& AMax, bool ANormalize = true);
  // The smallest box holding all points; an empty list gives the zero box.
  static TBoundingBox Create(std::span<const TPoint3D> APoints);
  static constexpr TBoundingBox Empty() { return {}; }

  constexpr TPoint3D MinPoint() const { return {Left, Top, Near}; }
  constexpr TPoint3D MaxPoint() const { return {Right, Bottom, Far}; }
  constexpr Single Width() const { return Right - Left; }
  constexpr Single Height() const { return Bottom - Top; }
  constexpr Single Depth() const { return Far - Near; }
  constexpr TPoint3D CenterPoint() const {
    return {(Left + Right) / 2, (Top + Bottom) / 2, (Near + Far) / 2};
  }
  // Minimum above maximum, or the two within AEpsilon of each other, in some axis.
  bool IsEmpty(Single AEpsilon = 0) const;
  // Minimum and maximum sorted per axis.
  TBoundingBox Normalize() const;
  // The box around both; an empty box (IsEmpty with epsilon 0) gives way to the other.
  TBoundingBox Union(const TBoundingBox& B) const;
  // Inclusive on all faces.
  bool Contains(const TPoint3D& P) const;
  bool IntersectsWith(const TBoundingBox& B) const;
  TBoundingBox Offset(const TPoint3D& ADelta) const;
  TBoundingBox Inflate(Single ADX, Single ADY, Single ADZ) const;
  // This box scaled uniformly and centred in ADesignatedArea so that it just fits:
  // ARatio = the largest of this box's extent / the area's extent over the axes where the
  // area's extent is above 0; the result's extents are this box's divided by ARatio. A
  // ratio that is not above 0 (a flat or point box, or an area of zero size) counts as 1.
  TBoundingBox FitInto(const TBoundingBox& ADesignatedArea, Single& ARatio) const;
  TBoundingBox FitInto(const TBoundingBox& ADesignatedArea) const;
  constexpr bool operator==(const TBoundingBox&) const = default;
};

NV_RECORD_INFO(TPoint3D, "TPoint3D")
NV_RECORD_INFO(TVector3D, "TVector3D")
NV_RECORD_INFO(TMatrix, "TMatrix")
NV_RECORD_INFO(TMatrix3D, "TMatrix3D")
NV_RECORD_INFO(TQuaternion3D, "TQuaternion3D")
NV_RECORD_INFO(TBoundingBox, "TBoundingBox")

}  // namespace fmx
