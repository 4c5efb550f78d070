/*
 * Builds a camera view volume and answers visibility queries against it. Every Create and every
 * matrix-based Calculate ends in the parameter form of Calculate. That form derives the near and
 * far rectangle sizes, then the eight corners from them, then the six planes from the corners, so
 * the planes always match the latest corners. Each query tests signed distances to the planes and
 * treats a distance of zero or less as outside. ToGeometry turns the same corners into a wire
 * mesh.
 */
#include "Norvale.Context.Frustum.h"

#include <cmath>
#include <numbers>
#include <string>

#include "Norvale.Utils.Math.h"
#include "Norvale.Utils.Vectors.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {

// Corner indices follow the TFrustumCorners order and plane indices follow the TNorvaleFrustumType
// order, so FCorners and FPlanes can be indexed directly with them.
enum : int { kFTL, kFTR, kFBL, kFBR, kNTL, kNTR, kNBL, kNBR };
enum : int { kTop, kBottom, kLeft, kRight, kNear, kFar };

// This is a true distance only when the normal has unit length, which PlaneThrough provides.
Single PlaneDistance(const TVector3D& APlane, const TPoint3D& P) {
  return APlane.X * P.X + APlane.Y * P.Y + APlane.Z * P.Z + APlane.W;
}

// The normal is the normalised (P2-P1)x(P3-P1), so the order of the three points decides which
// side it faces. W is chosen so that P1 lies at distance zero.
TVector3D PlaneThrough(const TPoint3D& P1, const TPoint3D& P2, const TPoint3D& P3) {
  const TPoint3D n = Point3DNormalize(Point3DCross(P2 - P1, P3 - P1));
  return {n.X, n.Y, n.Z, -Point3DDot(n, P1)};
}

}  // namespace

// The position returned from the view matrix is discarded, and ACamPos is used instead.
TNorvaleFrustum TNorvaleFrustum::Create(const TMatrix3D& AProjMatrix, const TMatrix3D& AViewMatrix,
                                        const TPoint3D& ACamPos) {
  TPoint3D position, direction, up, right;
  CameraVectorsFromMatrix(AViewMatrix, position, direction, up, right);
  TNorvaleFrustum f;
  f.Calculate(AProjMatrix, ACamPos, direction, up, right);
  return f;
}

TNorvaleFrustum TNorvaleFrustum::Create(Single AFOV, Single AAspectRatio, Single ANearDist, Single AFarDist,
                                        const TPoint3D& ACameraPos, const TPoint3D& ACameraDir,
                                        const TPoint3D& AUp, const TPoint3D& ARight) {
  TNorvaleFrustum f;
  f.Calculate(AFOV, AAspectRatio, ANearDist, AFarDist, ACameraPos, ACameraDir, AUp, ARight);
  return f;
}

TNorvaleFrustum TNorvaleFrustum::Create(const TMatrix3D& AProjMatrix, const TPoint3D& ACameraPos,
                                        const TPoint3D& ACameraDir, const TPoint3D& AUp, const TPoint3D& ARight) {
  TNorvaleFrustum f;
  f.Calculate(AProjMatrix, ACameraPos, ACameraDir, AUp, ARight);
  return f;
}

void TNorvaleFrustum::Calculate(Single AFOV, Single AAspectRatio, Single ANearDist, Single AFarDist,
                                const TPoint3D& ACameraPos, const TPoint3D& ACameraDir, const TPoint3D& AUp,
                                const TPoint3D& ARight) {
  FFOV = AFOV;
  FRatio = AAspectRatio;
  FNearD = ANearDist;
  FFarD = AFarDist;
  FPos = ACameraPos;
  FDir = ACameraDir;
  FUp = AUp;
  FRight = ARight;

  // Tangent of half the field of view in radians. For example, FOV 90 gives t=1; near distance 1
  // gives FNearH 2, and ratio 1.5 then gives FNearW 3.
  const Single t = Single(std::tan(double(AFOV) / 2 * std::numbers::pi / 180));
  FNearH = 2 * t * ANearDist;
  FNearW = FNearH * AAspectRatio;
  FFarH = 2 * t * AFarDist;
  FFarW = FFarH * AAspectRatio;

  // These are the centres of the near and far rectangles. ACameraDir is not normalised, so its
  // length scales both distances.
  const TPoint3D nc = ACameraPos + ACameraDir * ANearDist;
  const TPoint3D fc = ACameraPos + ACameraDir * AFarDist;
  const TPoint3D nu = AUp * (FNearH / 2), nr = ARight * (FNearW / 2);
  const TPoint3D fu = AUp * (FFarH / 2), fr = ARight * (FFarW / 2);
  // Each corner is its rectangle's centre plus or minus half the height along up and half the
  // width along right.
  FCorners[kNTL] = nc + nu - nr;
  FCorners[kNTR] = nc + nu + nr;
  FCorners[kNBL] = nc - nu - nr;
  FCorners[kNBR] = nc - nu + nr;
  FCorners[kFTL] = fc + fu - fr;
  FCorners[kFTR] = fc + fu + fr;
  FCorners[kFBL] = fc - fu - fr;
  FCorners[kFBR] = fc - fu + fr;

  const TFrustumCorners& c = FCorners;
  // The winding of each corner triple fixes the side its normal faces, and the queries rely on
  // that side. Reordering any triple flips its plane.
  FPlanes[kTop] = PlaneThrough(c[kNTR], c[kNTL], c[kFTL]);
  FPlanes[kBottom] = PlaneThrough(c[kNBL], c[kNBR], c[kFBR]);
  FPlanes[kLeft] = PlaneThrough(c[kNTL], c[kNBL], c[kFBL]);
  FPlanes[kRight] = PlaneThrough(c[kNBR], c[kNTR], c[kFBR]);
  FPlanes[kNear] = PlaneThrough(c[kNTL], c[kNTR], c[kNBR]);
  FPlanes[kFar] = PlaneThrough(c[kFTR], c[kFTL], c[kFBL]);
}

void TNorvaleFrustum::Calculate(const TMatrix3D& AProjMatrix, const TPoint3D& ACameraPos,
                                const TPoint3D& ACameraDir, const TPoint3D& AUp, const TPoint3D& ARight) {
  const TMatrix3D& m = AProjMatrix;
  // With m22 = 1, atan(1) is 45 degrees, so the field of view is 90. Both distances come from m33
  // and m43 alone, and the far formula reuses nearD.
  const Single fov = Single(2 * std::atan(1 / double(m.m22)) * 180 / std::numbers::pi);
  const Single ratio = m.m22 / m.m11;
  const Single nearD = 2 * m.m43 / (2 * m.m33 - 2);
  const Single farD = (m.m33 - 1) * nearD / (m.m33 + 1);
  Calculate(fov, ratio, nearD, farD, ACameraPos, ACameraDir, AUp, ARight);
}

// Unlike the three-argument Create, this overload takes the position from the view matrix itself.
void TNorvaleFrustum::Calculate(const TMatrix3D& AProjMatrix, const TMatrix3D& AViewMatrix) {
  TPoint3D position, direction, up, right;
  CameraVectorsFromMatrix(AViewMatrix, position, direction, up, right);
  Calculate(AProjMatrix, position, direction, up, right);
}

// W is divided by the same length as the normal, so the plane keeps its place while its distances
// become true lengths.
void TNorvaleFrustum::NormalizePlane(TNorvaleFrustumType& AFrustum, Integer ASide) {
  if (ASide < 0 || ASide > 5)
    throw rtl::EArgumentOutOfRangeException("frustum side " + std::to_string(ASide) + " out of range 0..5");
  TVector3D& p = AFrustum[ASide];
  const Single len = Single(std::sqrt(double(p.X) * p.X + double(p.Y) * p.Y + double(p.Z) * p.Z));
  p = {p.X / len, p.Y / len, p.Z / len, p.W / len};
}

bool TNorvaleFrustum::IsPointInFrustum(const TPoint3D& APoint) const {
  TVector3D plane;
  return IsPointInFrustum(APoint, plane);
}

// Planes are tested in the order top, bottom, left, right, near, far, and the first one that
// rejects the point is reported.
bool TNorvaleFrustum::IsPointInFrustum(const TPoint3D& APoint, TVector3D& APlane) const {
  for (const TVector3D& plane : FPlanes)
    if (PlaneDistance(plane, APoint) <= 0) {
      APlane = plane;
      return false;
    }
  APlane = {};
  return true;
}

// X takes Left or Right, Y takes Top or Bottom, and Z takes Near or Far, which gives all eight
// combinations.
bool TNorvaleFrustum::IsAABBInFrustum(const TBoundingBox& ABox) const {
  const TPoint3D corners[8] = {
      {ABox.Left, ABox.Top, ABox.Near},  {ABox.Left, ABox.Top, ABox.Far},  {ABox.Left, ABox.Bottom, ABox.Near},
      {ABox.Left, ABox.Bottom, ABox.Far}, {ABox.Right, ABox.Top, ABox.Near}, {ABox.Right, ABox.Top, ABox.Far},
      {ABox.Right, ABox.Bottom, ABox.Near}, {ABox.Right, ABox.Bottom, ABox.Far}};
  for (const TVector3D& plane : FPlanes) {
    int in = 0, out = 0;
    for (const TPoint3D& c : corners) {
      if (PlaneDistance(plane, c) <= 0)
        ++out;
      else
        ++in;  // also a NaN distance
      // Straddling this plane is enough: the box may be visible.
      if (in > 0 && out > 0) return true;
    }
    // No corner was on the inner side, so all eight are outside this plane.
    if (in == 0) return false;
  }
  return true;
}

bool TNorvaleFrustum::IsSphereInFrustum(const TPoint3D& ACenter, Single ARadius) const {
  for (const TVector3D& plane : FPlanes)
    if (!(PlaneDistance(plane, ACenter) > -ARadius)) return false;
  return true;
}

bool TNorvaleFrustum::IsCubeInFrustum(const TPoint3D& ACenter, Single ASize) const {
  static constexpr Single kSigns[8][3] = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                          {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
  for (const TVector3D& plane : FPlanes) {
    bool passes = false;
    for (const auto& s : kSigns) {
      // Each corner lies at the centre plus or minus ASize on each axis, so the full edge is
      // 2*ASize.
      const TPoint3D corner{ACenter.X + s[0] * ASize, ACenter.Y + s[1] * ASize, ACenter.Z + s[2] * ASize};
      // The comparison is negated so that a NaN distance counts as passing this plane.
      if (!(PlaneDistance(plane, corner) <= 0)) {
        passes = true;
        break;
      }
    }
    if (!passes) return false;
  }
  return true;
}

TBoundingBox TNorvaleFrustum::ToBoundingBox() const { return TBoundingBox::Create(FCorners); }

void TNorvaleFrustum::ToGeometry(rtl::TOwned<fmx::TVertexBuffer>& AVertexBuffer,
                                 rtl::TOwned<fmx::TIndexBuffer>& AIndexBuffer) const {
  // Only missing buffers are created; existing ones keep their own formats.
  if (!AVertexBuffer)
    AVertexBuffer = rtl::CreateOwned<fmx::TVertexBuffer>(fmx::TVertexFormats{fmx::TVertexFormat::Vertex}, 8);
  if (!AIndexBuffer) AIndexBuffer = rtl::CreateOwned<fmx::TIndexBuffer>(48, fmx::TIndexFormat::UInt16);
  ToGeometry(*AVertexBuffer, *AIndexBuffer);
}

void TNorvaleFrustum::ToGeometry(fmx::TVertexBuffer& AVertexBuffer, fmx::TIndexBuffer& AIndexBuffer) const {
  if (!AVertexBuffer.HasComponent(fmx::TVertexFormat::Vertex))
    throw rtl::EArgumentException("TNorvaleFrustum.ToGeometry: the vertex buffer has no Vertex component");
  // Maps each vertex slot to a corner, so vertices 0..3 loop round the near rectangle and 4..7
  // round the far one. For example, slot 2 takes kNBR.
  static constexpr int kVertexCorners[8] = {kNTL, kNTR, kNBR, kNBL, kFTL, kFTR, kFBR, kFBL};
  static constexpr Integer kIndices[48] = {0, 1, 1, 2, 2, 3, 3, 0,   // near
                                           4, 5, 5, 6, 6, 7, 7, 4,   // far
                                           1, 2, 2, 6, 6, 5, 5, 1,   // right
                                           0, 3, 3, 7, 7, 4, 4, 0,   // left
                                           0, 1, 1, 5, 5, 4, 4, 0,   // top
                                           2, 3, 3, 7, 7, 6, 6, 2};  // bottom
  AVertexBuffer.SetLength(8);
  AIndexBuffer.SetLength(48);
  for (Integer i = 0; i < 8; ++i) AVertexBuffer.SetVertices(i, FCorners[kVertexCorners[i]]);
  for (Integer i = 0; i < 48; ++i) AIndexBuffer.SetIndices(i, kIndices[i]);
}

}  // namespace Norvale
