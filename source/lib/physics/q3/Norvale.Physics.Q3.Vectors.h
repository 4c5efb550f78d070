// Vector routines of the physics engine on the framework's TPoint3D, single precision.
#pragma once

#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TPoint3D;
using fmx::TVector3D;
using rtl::Double;
using rtl::Single;

TPoint3D VecMake(Single X, Single Y, Single Z);
// (X, Y, Z) of V; W is dropped.
TPoint3D VecFromVector3D(const TVector3D& V);
void VecCopy(const TPoint3D& Src, TPoint3D& Dst);
void VecZero(TPoint3D& V);
Single VecDot(const TPoint3D& A, const TPoint3D& B);
TPoint3D VecCross(const TPoint3D& A, const TPoint3D& B);
Single VecLength(const TPoint3D& V);
Single VecLengthSq(const TPoint3D& V);
// V divided by its length; a zero vector comes back unchanged.
TPoint3D VecNormalize(const TPoint3D& V);
// VecNormalize(A - B).
TPoint3D VecDirection(const TPoint3D& A, const TPoint3D& B);
TPoint3D VecAbs(const TPoint3D& V);
TPoint3D VecMin(const TPoint3D& A, const TPoint3D& B);
TPoint3D VecMax(const TPoint3D& A, const TPoint3D& B);
// P turned by Angle radians about the line through Center along the unit vector Axis
// (the same rotation as TQ3Mat3::Set(Axis, Angle)); the products are formed in double.
TPoint3D VecRotateAboutAxis(const TPoint3D& P, const TPoint3D& Center, const TPoint3D& Axis, Double Angle);

}  // namespace Norvale
