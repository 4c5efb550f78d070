// Quaternions held in a TVector3D as (x, y, z, w): x, y, z the imaginary part, w the real
// part; the identity is (0, 0, 0, 1). Used by the animation tracks and the physics
// component.
//
// QuaternionFromMatrix and QuaternionFromEulerAngles are the engine's own formulas and do
// not go through the platform: QuaternionFromMatrix reads the matrix in the column-vector
// sense, so for a row-vector rotation matrix of the platform it yields the conjugate of
// TQuaternion3D::Create(M) (the inverse rotation).
#pragma once

#include "fmx/Types3D.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TMatrix;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using fmx::TQuaternion3D;
using fmx::TVector3D;
using rtl::Single;

TVector3D QuaternionFromVector(const TVector3D& V);
TVector3D QuaternionToVector(const TVector3D& Q);
// x, y, z into ImagPart, w into RealPart.
TQuaternion3D QuaternionToQuaternion3D(const TVector3D& Q);
TVector3D QuaternionIdentity();
// Divided by its four-component length; a length of 1e-30 or below gives the identity.
TVector3D QuaternionNormalize(const TVector3D& Q);
// From the upper-left 3x3 of M by its trace (or its largest diagonal entry), normalised.
TVector3D QuaternionFromMatrix(const TMatrix3D& M);
// From angles about x, y and z in radians, by the half-angle products; not normalised.
TVector3D QuaternionFromEulerAngles(const TPoint3D& AAngles);
// The upper-left 3x3 of the platform's matrix of the quaternion.
void QuaternionToMatrix3x3(const TVector3D& Q, TMatrix& M);
// From A (T = 0) to B (T = 1) along the great arc, over the four-component dot product; a
// negative dot product puts its sign on A's weight. Not normalised.
void QuaternionSlerp(const TVector3D& A, const TVector3D& B, TVector3D& R, Single T);

}  // namespace Norvale
