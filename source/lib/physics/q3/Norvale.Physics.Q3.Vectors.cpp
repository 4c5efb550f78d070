#include "Norvale.Physics.Q3.Vectors.h"

#include <cmath>

namespace Norvale {

TPoint3D VecMake(Single X, Single Y, Single Z) { return {X, Y, Z}; }

TPoint3D VecFromVector3D(const TVector3D& V) { return V.ToPoint3D(); }

void VecCopy(const TPoint3D& Src, TPoint3D& Dst) { Dst = Src; }

void VecZero(TPoint3D& V) { V = TPoint3D{}; }

Single VecDot(const TPoint3D& A, const TPoint3D& B) { return A.X * B.X + A.Y * B.Y + A.Z * B.Z; }

TPoint3D VecCross(const TPoint3D& A, const TPoint3D& B) {
  return {A.Y * B.Z - A.Z * B.Y, A.Z * B.X - A.X * B.Z, A.X * B.Y - A.Y * B.X};
}

Single VecLength(const TPoint3D& V) { return std::sqrt(VecLengthSq(V)); }

Single VecLengthSq(const TPoint3D& V) { return V.X * V.X + V.Y * V.Y + V.Z * V.Z; }

TPoint3D VecNormalize(const TPoint3D& V) { return V.Normalize(); }

TPoint3D VecDirection(const TPoint3D& A, const TPoint3D& B) { return (A - B).Normalize(); }

TPoint3D VecAbs(const TPoint3D& V) { return {std::abs(V.X), std::abs(V.Y), std::abs(V.Z)}; }

TPoint3D VecMin(const TPoint3D& A, const TPoint3D& B) {
  return {A.X < B.X ? A.X : B.X, A.Y < B.Y ? A.Y : B.Y, A.Z < B.Z ? A.Z : B.Z};
}

TPoint3D VecMax(const TPoint3D& A, const TPoint3D& B) {
  return {A.X > B.X ? A.X : B.X, A.Y > B.Y ? A.Y : B.Y, A.Z > B.Z ? A.Z : B.Z};
}

TPoint3D VecRotateAboutAxis(const TPoint3D& P, const TPoint3D& Center, const TPoint3D& Axis, Double Angle) {
  const double dx = double(P.X) - Center.X, dy = double(P.Y) - Center.Y, dz = double(P.Z) - Center.Z;
  const double c = std::cos(Angle), s = std::sin(Angle), t = 1.0 - c;
  const double x = Axis.X, y = Axis.Y, z = Axis.Z;
  const double rx = (c + t * x * x) * dx + (t * x * y - s * z) * dy + (t * x * z + s * y) * dz;
  const double ry = (t * x * y + s * z) * dx + (c + t * y * y) * dy + (t * y * z - s * x) * dz;
  const double rz = (t * x * z - s * y) * dx + (t * y * z + s * x) * dy + (c + t * z * z) * dz;
  return {Single(Center.X + rx), Single(Center.Y + ry), Single(Center.Z + rz)};
}

}  // namespace Norvale
