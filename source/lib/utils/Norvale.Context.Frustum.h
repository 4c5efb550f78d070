// TNorvaleFrustum: the camera's view volume as a value record (field of view, aspect
// ratio, near and far distances, camera position and axes, near and far rectangle sizes,
// the eight corners and the six bounding planes), with point, box, sphere and cube
// queries. The viewport builds one per frame and culls controls with IsAABBInFrustum.
// (The module belongs to the context layer; it sits with the math utilities until that
// layer's library exists.)
#pragma once

#include <array>

#include "fmx/MeshData.h"
#include "fmx/Types3D.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

using fmx::TBoundingBox;
using fmx::TMatrix3D;
using fmx::TPoint3D;
using fmx::TVector3D;
using rtl::Integer;
using rtl::Single;

// Six planes (X, Y, Z) = unit normal, W = offset: the signed distance of P is
// X*P.X + Y*P.Y + Z*P.Z + W. Index 0 top, 1 bottom, 2 left, 3 right, 4 near, 5 far. The
// normals point into the frustum.
using TNorvaleFrustumType = std::array<TVector3D, 6>;
// 0 far top left, 1 far top right, 2 far bottom left, 3 far bottom right, 4 near top
// left, 5 near top right, 6 near bottom left, 7 near bottom right ("top" along the up
// vector, "right" along the right vector).
using TFrustumCorners = std::array<TPoint3D, 8>;

struct TNorvaleFrustum {
  Single FFOV = 0;    // vertical field of view, degrees
  Single FRatio = 0;  // width / height
  Single FNearD = 0;
  Single FFarD = 0;
  TPoint3D FPos;
  TPoint3D FDir;
  TPoint3D FUp;
  TPoint3D FRight;
  Single FNearH = 0;
  Single FNearW = 0;
  Single FFarH = 0;
  Single FFarW = 0;
  TFrustumCorners FCorners{};
  TNorvaleFrustumType FPlanes{};

  // The viewport's constructor: the axes from CameraVectorsFromMatrix(AViewMatrix), the
  // position ACamPos, the rest read from the projection matrix.
  static TNorvaleFrustum Create(const TMatrix3D& AProjMatrix, const TMatrix3D& AViewMatrix, const TPoint3D& ACamPos);
  static TNorvaleFrustum Create(Single AFOV, Single AAspectRatio, Single ANearDist, Single AFarDist,
                                const TPoint3D& ACameraPos, const TPoint3D& ACameraDir, const TPoint3D& AUp,
                                const TPoint3D& ARight);
  static TNorvaleFrustum Create(const TMatrix3D& AProjMatrix, const TPoint3D& ACameraPos,
                                const TPoint3D& ACameraDir, const TPoint3D& AUp, const TPoint3D& ARight);

  // The geometric set-up; the vectors are stored as given (not normalised).
  void Calculate(Single AFOV, Single AAspectRatio, Single ANearDist, Single AFarDist, const TPoint3D& ACameraPos,
                 const TPoint3D& ACameraDir, const TPoint3D& AUp, const TPoint3D& ARight);
  // Reads an OpenGL-style perspective (fmx/Types3D.h): field of view 2*arctan(1/m22) in
  // degrees, ratio m22/m11, near 2*m43/(2*m33 - 2), far (m33 - 1)*near/(m33 + 1).
  void Calculate(const TMatrix3D& AProjMatrix, const TPoint3D& ACameraPos, const TPoint3D& ACameraDir,
                 const TPoint3D& AUp, const TPoint3D& ARight);
  // As above with position and axes from CameraVectorsFromMatrix(AViewMatrix) (the
  // position is the view matrix's eye).
  void Calculate(const TMatrix3D& AProjMatrix, const TMatrix3D& AViewMatrix);

  // Divides plane ASide (0..5; others raise EArgumentOutOfRangeException) by the length of
  // its normal.
  static void NormalizePlane(TNorvaleFrustumType& AFrustum, Integer ASide);
  void Normalize(Integer ASide) { NormalizePlane(FPlanes, ASide); }

  // Inside when no plane gives a distance <= 0 (a point on a plane is outside; a NaN
  // distance does not reject).
  bool IsPointInFrustum(const TPoint3D& APoint) const;
  // Also gives the first rejecting plane, (0, 0, 0, 0) for a point inside.
  bool IsPointInFrustum(const TPoint3D& APoint, TVector3D& APlane) const;
  // Per plane in order: all eight corners out rejects; one in and one out accepts at once
  // (the box straddles that plane). Never rejects a partly visible box; may accept one
  // that lies outside near a corner or edge of the frustum.
  bool IsAABBInFrustum(const TBoundingBox& ABox) const;
  // Rejected when the centre's distance to some plane is <= -ARadius (or NaN).
  bool IsSphereInFrustum(const TPoint3D& ACenter, Single ARadius) const;
  // ASize is the half edge length. Rejected when all eight corners are out for a plane.
  bool IsCubeInFrustum(const TPoint3D& ACenter, Single ASize) const;
  // The box of the eight corners.
  TBoundingBox ToBoundingBox() const;

  // A wire model: vertices 0..7 are near top left, near top right, near bottom right,
  // near bottom left, then the same four far corners; 48 indices make 24 segments, four
  // per face. Missing buffers are created ({Vertex}, 8 vertices; 48 16-bit indices); given
  // buffers are resized to 8 vertices and 48 indices in their own formats. A vertex buffer
  // without a Vertex component raises EArgumentException before anything changes.
  void ToGeometry(rtl::TOwned<fmx::TVertexBuffer>& AVertexBuffer, rtl::TOwned<fmx::TIndexBuffer>& AIndexBuffer) const;
  void ToGeometry(fmx::TVertexBuffer& AVertexBuffer, fmx::TIndexBuffer& AIndexBuffer) const;
};

}  // namespace Norvale
