// Small TPoint3D routines of the geometry code.
#pragma once

#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TPoint3D;
using rtl::Single;

// x*x + y*y + z*z. (Norvale.Utils.Math declares the same routine; this is the one body.)
Single Point3DLengthSquared(const TPoint3D& P);
Single Point3DDot(const TPoint3D& A, const TPoint3D& B);
TPoint3D Point3DCross(const TPoint3D& A, const TPoint3D& B);
Single Point3DLength(const TPoint3D& P);
// P divided by its length; a vector of length 0 is returned unchanged.
TPoint3D Point3DNormalize(const TPoint3D& P);
// Point3DNormalize(ATo - AFrom).
TPoint3D Point3DDirection(const TPoint3D& AFrom, const TPoint3D& ATo);
TPoint3D Point3DAbs(const TPoint3D& P);
TPoint3D Point3DMin(const TPoint3D& A, const TPoint3D& B);
TPoint3D Point3DMax(const TPoint3D& A, const TPoint3D& B);

}  // namespace Norvale
