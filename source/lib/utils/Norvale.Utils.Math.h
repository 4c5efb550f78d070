// Scalar tests and clamps, angle wrapping, TSize3D, camera vectors, Euler-angle
// conversions and the routines that take a TMatrix3D apart.
//
// Euler orders: a byte 0..5 naming the sequence in which the three angles of a TPoint3D
// are read: 0 X-Y-Z, 1 Y-X-Z, 2 Z-X-Y, 3 Z-Y-X, 4 Y-Z-X, 5 X-Z-Y. The matrix is built with
// TMatrix3D::CreateRotationYawPitchRoll (fmx/Types3D.h), the angles handed to it as
// (yaw, pitch, roll) in that sequence, and taken apart again by reading the yaw from
// -arcsin(m13). Orders 0, 1, 3 and 5 are their own inverse (angles -> matrix -> angles
// gives the angles back); orders 2 and 4 are not: going round once permutes the angles
// (order 2 turns (a, b, c) into (b, c, a), order 4 into (c, a, b)).
// Angles of the Euler routines are in degrees, all others in radians.
#pragma once

#include "Norvale.Utils.Vectors.h"
#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TMatrix;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using fmx::TQuaternion3D;
using fmx::TVector3D;
using rtl::Byte;
using rtl::Integer;
using rtl::Single;

// An integer size or cell index in three dimensions.
struct TSize3D {
  Integer Width = 0;
  Integer Height = 0;
  Integer Depth = 0;

  static TSize3D Create(Integer AX, Integer AY, Integer AZ) { return {AX, AY, AZ}; }
  static TSize3D Create(Integer AVal) { return {AVal, AVal, AVal}; }

  Integer& X() { return Width; }
  Integer& Y() { return Height; }
  Integer& Z() { return Depth; }
  Integer X() const { return Width; }
  Integer Y() const { return Height; }
  Integer Z() const { return Depth; }
  // The three values as an array: 0 Width, 1 Height, 2 Depth; any other index raises
  // EArgumentOutOfRangeException.
  Integer& Data(Integer AIndex);
  Integer Data(Integer AIndex) const;

  TPoint3D ToPoint3D() const { return {Single(Width), Single(Height), Single(Depth)}; }
  TVector3D ToVector3D() const { return {Single(Width), Single(Height), Single(Depth), 0}; }
  bool operator==(const TSize3D&) const = default;
};

// With AEpsilon <> 0: abs(AValue) < AEpsilon; with AEpsilon = 0: AValue = 0.
bool IsZeroValue(Single AValue, Single AEpsilon);
Integer ClampInt(Integer AValue, Integer AMin, Integer AMax);
// AMin when AValue < AMin or either is NaN; else AValue when AValue <= AMax; else AMax.
Single ClampSingle(Single AValue, Single AMin, Single AMax);
// Min(Max(AValue, AMin), AMax): AMax when AMin > AMax.
Integer EnsureRangeInt(Integer AValue, Integer AMin, Integer AMax);
// Min(Max(AValue, AMin), AMax), where Max(a, b) is a when a > b else b and Min(a, b) is a
// when a < b else b (so a NaN value gives Min(AMin, AMax)).
Single EnsureRangeSingle(Single AValue, Single AMin, Single AMax);
// AMin + (d - w * floor(d / w)), d = AValue - AMin, w = AMax - AMin: into [AMin, AMax).
// AMax = AMin gives a non-finite result.
Single WrapValue(Single AValue, Single AMin, Single AMax);
// Degrees into [-180, 180]; 180 and -180 are kept as they are.
Single NormalizeAngle180(Single AAngle);
// The smallest power of ABase not below AValue (1 for AValue <= 1), by an integer loop.
// ABase < 2 raises EArgumentOutOfRangeException; a result above the Integer range raises
// EIntOverflow.
Integer NextPowerOf(Integer AValue, Integer ABase);

// Declared here too for callers of this unit; defined in Norvale.Utils.Vectors.
Single Point3DLengthSquared(const TPoint3D& P);
// IsZeroValue of X, Y and Z with AEpsilon, all three.
bool IsZeroPoint3D(const TPoint3D& P, Single AEpsilon);

// ARight = normalise(normalise(ADir) x AUp), falling back to x (1, 0, 0) when that is zero
// (within 1e-7); ANewUp = normalise(ARight x dir), falling back to ARight x (0, 0, -1).
void MakeOrthonormalAxes(const TPoint3D& ADir, const TPoint3D& AUp, TPoint3D& ARight, TPoint3D& ANewUp);
// From a view matrix: the eye position, the view direction -(m13, m23, m33) normalised,
// and right and up from MakeOrthonormalAxes with the world up (0, -1, 0).
void CameraVectorsFromMatrix(const TMatrix3D& M, TPoint3D& APosition, TPoint3D& ADirection,
                             TPoint3D& AUp, TPoint3D& ARight);
// (-m13, -m23, -m33), not normalised.
void ViewDirectionFromMatrix(const TMatrix3D& M, TPoint3D& ADirection);

// Angles in degrees, each in [-180, 180]. An AOrder outside 0..5 raises Exception
// "unknown or spheric rotation is not supported" and leaves AAngles unchanged.
// At m13 = -1 or +1 (yaw of +-90 degrees) the roll is taken as 0 and the pitch carries
// the whole remaining turn.
void Matrix3x3ToEulerAngles(const TMatrix& M, Byte AOrder, TPoint3D& AAngles);
// Each angle wrapped into [0, 360), then CreateRotationYawPitchRoll with the angles in
// the order's sequence; the upper-left 3x3. Bad orders raise as above.
void EulerAnglesToMatrix3x3(const TPoint3D& AAngles, Byte AOrder, TMatrix& M);
void QuaternionToEulerAngles(const TQuaternion3D& Q, Byte AOrder, TPoint3D& AAngles);
// The quaternion as (x, y, z, w).
void QuaternionToEulerAngles(const TVector3D& Q, Byte AOrder, TPoint3D& AAngles);
TQuaternion3D EulerAnglesToQuaternion(const TPoint3D& AAngles, Byte AOrder);
void EulerAnglesToQuaternion(const TPoint3D& AAngles, Byte AOrder, TQuaternion3D& AResult);

// The identity with its upper-left 3x3 replaced by M.
TMatrix3D Matrix3x3ToMatrix3D(const TMatrix& M);
// (m41, m42, m43).
TPoint3D GetMatrixTranslation(const TMatrix3D& M);
// The lengths of rows 1, 2 and 3, each over all four of its entries.
TPoint3D GetMatrixScale(const TMatrix3D& M);
// Through the platform quaternion of M (which drops a scale): its upper-left 3x3.
TMatrix GetMatrixRotation(const TMatrix3D& M);
// The first three rows divided by GetMatrixScale, then the platform quaternion. A zero
// row gives the identity (the platform conversion's answer to the non-finite rows).
TQuaternion3D MatrixToQuaternion(const TMatrix3D& M);
TQuaternion3D Matrix3x3ToQuaternion(const TMatrix& M);
// Every entry within 0.0001 of 0.
bool IsZeroMatrix3D(const TMatrix3D& M);

}  // namespace Norvale
