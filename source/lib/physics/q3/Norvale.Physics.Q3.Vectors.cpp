/*
 * Converts a framework vector to a point, and turns a point about an axis through a centre. The
 * offset from the centre is rotated in double and rounded back to single on return.
 */
#include "Norvale.Physics.Q3.Vectors.h"

#include <cmath>

namespace Norvale {

TPoint3D VecFromVector3D(const TVector3D& V) { return V.ToPoint3D(); }

TPoint3D VecRotateAboutAxis(const TPoint3D& P, const TPoint3D& Center, const TPoint3D& Axis, Double Angle) {
  const double dx = double(P.X) - Center.X, dy = double(P.Y) - Center.Y, dz = double(P.Z) - Center.Z;
  const double c = std::cos(Angle), s = std::sin(Angle), t = 1.0 - c;
  const double x = Axis.X, y = Axis.Y, z = Axis.Z;
  // These are the rows of the axis-angle rotation matrix applied to the offset. With Axis (0,0,1)
  // and Angle π/2 (c=0, s=1, t=1), offset (1,0,0) gives rx=0, ry=1, rz=0.
  const double rx = (c + t * x * x) * dx + (t * x * y - s * z) * dy + (t * x * z + s * y) * dz;
  const double ry = (t * x * y + s * z) * dx + (c + t * y * y) * dy + (t * y * z - s * x) * dz;
  const double rz = (t * x * z - s * y) * dx + (t * y * z + s * x) * dy + (c + t * z * z) * dz;
  return {Single(Center.X + rx), Single(Center.Y + ry), Single(Center.Z + rz)};
}

}  // namespace Norvale
