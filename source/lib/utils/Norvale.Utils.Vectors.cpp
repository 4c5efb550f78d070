/*
 * Vector helpers built in layers: length comes from the squared length, normalizing divides by
 * that length, and direction normalizes the difference of two points, so Point3DDirection of two
 * equal points gives the zero vector.
 */
#include "Norvale.Utils.Vectors.h"

#include <cmath>

namespace Norvale {

Single Point3DLengthSquared(const TPoint3D& P) { return P.X * P.X + P.Y * P.Y + P.Z * P.Z; }

Single Point3DDot(const TPoint3D& A, const TPoint3D& B) { return A.X * B.X + A.Y * B.Y + A.Z * B.Z; }

TPoint3D Point3DCross(const TPoint3D& A, const TPoint3D& B) {
  // For example, (1,0,0) x (0,1,0) gives (0*0-0*1, 0*0-1*0, 1*1-0*0) = (0,0,1).
  return {A.Y * B.Z - A.Z * B.Y, A.Z * B.X - A.X * B.Z, A.X * B.Y - A.Y * B.X};
}

Single Point3DLength(const TPoint3D& P) { return std::sqrt(Point3DLengthSquared(P)); }

TPoint3D Point3DNormalize(const TPoint3D& P) {
  const Single len = Point3DLength(P);
  // Only an exact zero is caught; a tiny nonzero length is still divided by.
  if (len == 0) return P;
  return {P.X / len, P.Y / len, P.Z / len};
}

TPoint3D Point3DDirection(const TPoint3D& AFrom, const TPoint3D& ATo) { return Point3DNormalize(ATo - AFrom); }

TPoint3D Point3DAbs(const TPoint3D& P) { return {std::abs(P.X), std::abs(P.Y), std::abs(P.Z)}; }

TPoint3D Point3DMin(const TPoint3D& A, const TPoint3D& B) {
  // When the components are equal, or A's is NaN, the comparison is false and B's component is
  // taken.
  return {A.X < B.X ? A.X : B.X, A.Y < B.Y ? A.Y : B.Y, A.Z < B.Z ? A.Z : B.Z};
}

TPoint3D Point3DMax(const TPoint3D& A, const TPoint3D& B) {
  return {A.X > B.X ? A.X : B.X, A.Y > B.Y ? A.Y : B.Y, A.Z > B.Z ? A.Z : B.Z};
}

}  // namespace Norvale
