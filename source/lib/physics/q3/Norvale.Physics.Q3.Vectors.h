// Vector routines of the physics engine on the framework's TPoint3D, single precision.
#pragma once

#include <cmath>

#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TPoint3D;
using fmx::TVector3D;
using rtl::Double;
using rtl::Single;

// Inline, so that the solver loops are straight-line code; the engine builds with
// -ffp-contract=off, so inlining changes no result.
inline TPoint3D VecMake(Single X, Single Y, Single Z) { return {X, Y, Z}; }
// (X, Y, Z) of V; W is dropped.
TPoint3D VecFromVector3D(const TVector3D& V);
inline void VecCopy(const TPoint3D& Src, TPoint3D& Dst) { Dst = Src; }
inline void VecZero(TPoint3D& V) { V = TPoint3D{}; }
inline Single VecDot(const TPoint3D& A, const TPoint3D& B) { return A.X * B.X + A.Y * B.Y + A.Z * B.Z; }
inline TPoint3D VecCross(const TPoint3D& A, const TPoint3D& B) {
  return {A.Y * B.Z - A.Z * B.Y, A.Z * B.X - A.X * B.Z, A.X * B.Y - A.Y * B.X};
}
inline Single VecLengthSq(const TPoint3D& V) { return V.X * V.X + V.Y * V.Y + V.Z * V.Z; }
inline Single VecLength(const TPoint3D& V) { return std::sqrt(VecLengthSq(V)); }
// V divided by its length; a zero vector comes back unchanged.
inline TPoint3D VecNormalize(const TPoint3D& V) { return V.Normalize(); }
// VecNormalize(A - B).
inline TPoint3D VecDirection(const TPoint3D& A, const TPoint3D& B) { return (A - B).Normalize(); }
inline TPoint3D VecAbs(const TPoint3D& V) { return {std::abs(V.X), std::abs(V.Y), std::abs(V.Z)}; }
// The sum of the components' magnitudes (no shorter than the length).
inline Single VecSumAbs(const TPoint3D& V) { return std::abs(V.X) + std::abs(V.Y) + std::abs(V.Z); }
inline TPoint3D VecMin(const TPoint3D& A, const TPoint3D& B) {
  return {A.X < B.X ? A.X : B.X, A.Y < B.Y ? A.Y : B.Y, A.Z < B.Z ? A.Z : B.Z};
}
inline TPoint3D VecMax(const TPoint3D& A, const TPoint3D& B) {
  return {A.X > B.X ? A.X : B.X, A.Y > B.Y ? A.Y : B.Y, A.Z > B.Z ? A.Z : B.Z};
}
// P turned by Angle radians about the line through Center along the unit vector Axis
// (the same rotation as TQ3Mat3::Set(Axis, Angle)); the products are formed in double.
TPoint3D VecRotateAboutAxis(const TPoint3D& P, const TPoint3D& Center, const TPoint3D& Axis, Double Angle);

}  // namespace Norvale
