// The platform's vector, matrix, quaternion, box and colour records and the conventions
// fmx/Types3D.h fixes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "MathTestSupport.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Exceptions.h"
#include "rtl/Value.h"

using namespace fmx;
using mathtest::Rad;

namespace {

// Each call draws three fresh angles from just inside plus or minus 3.1 and builds a pure rotation
// from them, so a fixed seed gives the same series of rotations on every run.
TMatrix3D RandomRotation(std::mt19937& AGen) {
  std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
  return TMatrix3D::CreateRotationYawPitchRoll(angle(AGen), angle(AGen), angle(AGen));
}

}  // namespace

TEST(Types3D, RotationsAreRightHandedForRowVectors) {
  struct Case {
    const char* Name;
    TMatrix3D M;
    TPoint3D From, To;
  };
  // Points are row vectors multiplied on the left, and a positive angle is right-handed: a quarter
  // turn about X takes +Y to +Z. The axis forms take non-unit axes such as (2, 0, 0), and a zero
  // axis leaves the point (1, 2, 3) unchanged.
  const Case cases[] = {
      {"X", TMatrix3D::CreateRotationX(Rad(90)), {0, 1, 0}, {0, 0, 1}},
      {"Y", TMatrix3D::CreateRotationY(Rad(90)), {0, 0, 1}, {1, 0, 0}},
      {"Z", TMatrix3D::CreateRotationZ(Rad(90)), {1, 0, 0}, {0, 1, 0}},
      {"axis X", TMatrix3D::CreateRotation({2, 0, 0}, Rad(90)), {0, 1, 0}, {0, 0, 1}},
      {"axis Z", TMatrix3D::CreateRotation({0, 0, 5}, Rad(90)), {1, 0, 0}, {0, 1, 0}},
      {"zero axis", TMatrix3D::CreateRotation({0, 0, 0}, Rad(90)), {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_POINT_NEAR(c.From * c.M, c.To, 1e-6);
  }
  // The axis is normalized first, so this compares only the two ways of building one 0.7 rad
  // rotation: the direct matrix, and the matrix made from the quaternion.
  const TPoint3D axis = TPoint3D{1, 2, -3}.Normalize();
  EXPECT_MATRIX_NEAR(TMatrix3D::CreateRotation(axis, 0.7f), TMatrix3D::Create(TQuaternion3D::Create(axis, 0.7f)), 1e-6);
}

TEST(Types3D, YawPitchRollAppliesPitchThenYawThenRoll) {
  const float yaw = 0.4f, pitch = -1.1f, roll = 2.3f;
  const TMatrix3D m = TMatrix3D::CreateRotationYawPitchRoll(yaw, pitch, roll);
  // Because the left factor of a product is applied first, this product means pitch about X, then
  // yaw about Y, then roll about Z.
  EXPECT_MATRIX_NEAR(m,
                     TMatrix3D::CreateRotationX(pitch) * TMatrix3D::CreateRotationY(yaw) *
                         TMatrix3D::CreateRotationZ(roll),
                     1e-6);
  // Row 1 of the product is row 1 of Ry times Rz, and Rz keeps its third column (0, 0, 1), so m13
  // depends only on the yaw.
  EXPECT_NEAR(m.m13, -std::sin(yaw), 1e-7);
  // The fourth column and the bottom row must stay exactly affine, with no rounding allowed.
  EXPECT_EQ(m.m44, 1);
  EXPECT_EQ(m.m41, 0);
}

TEST(Types3D, PointAndVectorTransforms) {
  // Scaling comes first, then translation: (1, 1, 1) becomes (2, 3, 4) and then (12, 23, 34), with
  // zero tolerance.
  const TMatrix3D m = TMatrix3D::CreateScaling({2, 3, 4}) * TMatrix3D::CreateTranslation({10, 20, 30});
  EXPECT_POINT_NEAR(TPoint3D({1, 1, 1}) * m, TPoint3D({12, 23, 34}), 0);
  // W = 0 leaves the translation out; W = 1 takes it.
  EXPECT_VECTOR_NEAR(TVector3D({1, 1, 1, 0}) * m, TVector3D({2, 3, 4, 0}), 0);
  // Create(x, y, z) gives W = 1, so the translation is added and W stays 1.
  EXPECT_VECTOR_NEAR(TVector3D::Create(1, 1, 1) * m, TVector3D({12, 23, 34, 1}), 0);
  // In A * B, A is applied first.
  const TMatrix3D rt = TMatrix3D::CreateRotationZ(Rad(90)) * TMatrix3D::CreateTranslation({5, 0, 0});
  // (1, 0, 0) turns to (0, 1, 0) and then moves 5 along X to (5, 1, 0); the reverse order would
  // give (0, 6, 0).
  EXPECT_POINT_NEAR(TPoint3D({1, 0, 0}) * rt, TPoint3D({5, 1, 0}), 1e-6);
  // Row indices start at 0, so Row(3) is the last row.
  EXPECT_EQ(TMatrix3D::Identity().Row(3), TVector3D({0, 0, 0, 1}));
  // Valid indices are 0 to 3; 4 and also a negative column on TMatrix raise instead of reading
  // outside the array.
  EXPECT_THROW(TMatrix3D::Identity().M(4, 0), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(TMatrix::Identity().M(0, -1), rtl::EArgumentOutOfRangeException);
}

TEST(Types3D, InverseAndDeterminant) {
  std::mt19937 gen(7);
  // The determinant is the product of the factors' determinants: 1 for the rotation, 2 × 0.5 × 3 =
  // 3 for the scale and 1 for the translation, which gives the 3 checked below.
  const TMatrix3D m = RandomRotation(gen) * TMatrix3D::CreateScaling({2, 0.5f, 3}) * TMatrix3D::CreateTranslation({1, -2, 3});
  EXPECT_MATRIX_NEAR(m * m.Inverse(), TMatrix3D::Identity(), 1e-5);
  EXPECT_NEAR(m.Determinant(), 3, 1e-5);
  EXPECT_FLOAT_EQ(TMatrix3D::CreateScaling({2, 3, 4}).Determinant(), 24);
  // A singular matrix has no inverse; the identity stands in.
  EXPECT_EQ(TMatrix3D::CreateScaling({1, 0, 1}).Inverse(), TMatrix3D::Identity());
  // Transposing twice only moves values, so exact equality holds.
  EXPECT_EQ(m.Transpose().Transpose(), m);
}

TEST(Types3D, QuaternionMatrixRoundTrips) {
  std::mt19937 gen(11);
  // The seed is fixed at 11, so the same 200 rotations are checked on every run.
  for (int i = 0; i < 200; ++i) {
    const TMatrix3D m = RandomRotation(gen);
    const TQuaternion3D q = TQuaternion3D::Create(m);
    EXPECT_NEAR(q.Length(), 1, 1e-6);
    // The 2e-6 tolerance covers float error from the yaw, pitch and roll sines and cosines, built
    // up across the round trip.
    EXPECT_MATRIX_NEAR(TMatrix3D::Create(q), m, 2e-6);
  }
  // Half turns take the branches of the largest diagonal entry.
  const TPoint3D axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, -1, 1}, {1, 1, 1}};
  for (const TPoint3D& axis : axes) {
    const TMatrix3D m = TMatrix3D::CreateRotation(axis, Rad(180));
    // At a half turn the scalar part is 0, and q and -q give the same rotation, so the check
    // compares rotations rather than components.
    EXPECT_SAME_ROTATION(TQuaternion3D::Create(m), TQuaternion3D::Create(axis, Rad(180)), 1e-6);
    EXPECT_MATRIX_NEAR(TMatrix3D::Create(TQuaternion3D::Create(m)), m, 1e-6);
  }
  // A scale in the matrix is dropped.
  const TMatrix3D r = RandomRotation(gen);
  // Scaling applied before the rotation must not change the quaternion taken from the matrix.
  EXPECT_SAME_ROTATION(TQuaternion3D::Create(TMatrix3D::CreateScaling({2, 3, 4}) * r), TQuaternion3D::Create(r), 1e-6);
  // The zero matrix has no rotation to take, and the identity quaternion comes back.
  EXPECT_EQ(TQuaternion3D::Create(TMatrix3D::Zero()), TQuaternion3D::Identity());
}

// The demo scene stores its cubes' rotations about z as these quaternions.
TEST(Types3D, DemoQuaternionsAreRotationsAboutZ) {
  struct Case {
    double Degrees;
    TQuaternion3D Stored;
  };
  // Each stored value, as given, must rebuild within 1e-6 of the rotation about Z by its Degrees,
  // and must survive the round trip through a matrix.
  const Case cases[] = {
      {35, {{0, 0, 0.300706118345261f}, 0.953716933727264f}},
      {270, {{0, 0, 0.70710676908493f}, -0.70710676908493f}},
      {270, {{0, 0, 0.707107067108154f}, -0.707106649875641f}},
      {285, {{0, 0, 0.608761548995972f}, -0.793353259563446f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Degrees);
    const TMatrix3D m = TMatrix3D::Create(c.Stored);
    EXPECT_MATRIX_NEAR(m, TMatrix3D::CreateRotationZ(Rad(c.Degrees)), 1e-6);
    EXPECT_SAME_ROTATION(TQuaternion3D::Create(m), c.Stored, 1e-6);
    EXPECT_MATRIX_NEAR(TMatrix3D::Create(TQuaternion3D::Create(m)), m, 1e-6);
  }
}

TEST(Types3D, QuaternionProductFollowsMatrixOrder) {
  const TQuaternion3D a = TQuaternion3D::Create({1, 0, 0}, 0.5f);
  const TQuaternion3D b = TQuaternion3D::Create({0, 1, 1}, -1.2f);
  // The quaternion product keeps the matrix order: in a * b, a is applied first.
  EXPECT_MATRIX_NEAR(TMatrix3D::Create(a * b), TMatrix3D::Create(a) * TMatrix3D::Create(b), 1e-6);
  // A zero quaternion cannot be scaled to unit length, and it normalizes to the identity.
  EXPECT_EQ(TQuaternion3D({{0, 0, 0}, 0}).Normalize(), TQuaternion3D::Identity());
}

TEST(Types3D, PerspectiveUsesOpenGLDepth) {
  const float nearD = 0.5f, farD = 100;
  const TMatrix3D p = TMatrix3D::CreatePerspectiveFovRH(Rad(60), 1.5f, nearD, farD);
  // m34 = -1 makes the clip W equal to -z, so visible points lie along -Z in front of the camera;
  // m44 = 0 marks a perspective projection.
  EXPECT_EQ(p.m34, -1);
  EXPECT_EQ(p.m44, 0);
  // With OpenGL depth, m33 = (f + n) / (n - f) and m43 = 2fn / (n - f), so m43 / (m33 - 1) gives n
  // and m43 / (m33 + 1) gives f. For 0.5 and 100, m33 ≈ -1.01005 and m43 ≈ -1.00503.
  EXPECT_NEAR(p.m43 / (p.m33 - 1), nearD, 1e-6);
  EXPECT_NEAR(p.m43 / (p.m33 + 1), farD, 1e-3);
  // m22 = 1 / tan(fov / 2), so by default the 60° field of view is vertical.
  EXPECT_NEAR(2 * std::atan(1 / p.m22), Rad(60), 1e-6);
  // m11 = m22 / aspect, so the ratio returns the 1.5 aspect.
  EXPECT_NEAR(p.m22 / p.m11, 1.5, 1e-6);
  // Applies the perspective divide by W to map a camera-space point to normalized device
  // coordinates.
  auto ndc = [&p](TPoint3D APoint) {
    const TVector3D v = TVector3D::Create(APoint) * p;
    return TPoint3D{v.X / v.W, v.Y / v.W, v.Z / v.W};
  };
  const float h = std::tan(Rad(30));
  // Depth runs from -1 at the near plane to +1 at the far plane, and the top right corner of the
  // near plane, at half-height h·n and half-width 1.5·h·n, lands on (1, 1, -1).
  EXPECT_POINT_NEAR(ndc({0, 0, -nearD}), TPoint3D({0, 0, -1}), 1e-6);
  EXPECT_POINT_NEAR(ndc({0, 0, -farD}), TPoint3D({0, 0, 1}), 1e-5);
  EXPECT_POINT_NEAR(ndc({1.5f * h * nearD, h * nearD, -nearD}), TPoint3D({1, 1, -1}), 1e-6);
  // With the last argument true, the 90° is measured across X: m11 = 1 / tan(45°) = 1, and m22 = 2
  // × 1 for aspect 2.
  const TMatrix3D wide = TMatrix3D::CreatePerspectiveFovRH(Rad(90), 2, 1, 10, true);
  EXPECT_NEAR(wide.m11, 1, 1e-6);
  EXPECT_NEAR(wide.m22, 2, 1e-6);
}

TEST(Types3D, OrthographicProjections) {
  // Left -2, right 4, bottom -1, top 3, near 1 and far 11 map to the corners of the -1..1 cube;
  // the near plane at z = -1 goes to depth -1.
  const TMatrix3D o = TMatrix3D::CreateOrthoOffCenterRH(-2, 4, -1, 3, 1, 11);
  EXPECT_POINT_NEAR(TPoint3D({-2, -1, -1}) * o, TPoint3D({-1, -1, -1}), 1e-6);
  EXPECT_POINT_NEAR(TPoint3D({4, 3, -11}) * o, TPoint3D({1, 1, 1}), 1e-6);
  // The centred form spans plus or minus half the width and height, here X from -2 to 2 and Y from
  // -1 to 1.
  const TMatrix3D c = TMatrix3D::CreateOrthoRH(4, 2, 1, 11);
  EXPECT_POINT_NEAR(TPoint3D({2, 1, -11}) * c, TPoint3D({1, 1, 1}), 1e-6);
  EXPECT_POINT_NEAR(TPoint3D({-2, -1, -1}) * c, TPoint3D({-1, -1, -1}), 1e-6);
}

TEST(Types3D, LookAtWithTheScreensUp) {
  const TPoint3D eye{1, 2, 3};
  // The camera looks from z = 3 toward +Z, with world -Y as up; right-handed view space then puts
  // the target on -Z.
  const TMatrix3D v = TMatrix3D::CreateLookAtRH(eye, {1, 2, 10}, {0, -1, 0});
  EXPECT_POINT_NEAR(eye * v, TPoint3D({0, 0, 0}), 1e-6);
  EXPECT_POINT_NEAR(TPoint3D({1, 2, 10}) * v, TPoint3D({0, 0, -7}), 1e-6);  // in front: -Z
  EXPECT_POINT_NEAR(TPoint3D({1, 1, 3}) * v, TPoint3D({0, 1, 0}), 1e-6);    // world -Y is up
  EXPECT_POINT_NEAR(TPoint3D({2, 2, 3}) * v, TPoint3D({1, 0, 0}), 1e-6);    // world +X is right
  // EyePosition recovers the eye from the view matrix alone.
  EXPECT_POINT_NEAR(v.EyePosition(), eye, 1e-6);
}

TEST(Types3D, PointOperations) {
  const TPoint3D a{1, 2, 3}, b{-4, 5, 0.5f};
  // The cross product is written out one component at a time: (y1z2 - z1y2, z1x2 - x1z2, x1y2 -
  // y1x2).
  EXPECT_EQ(a.CrossProduct(b), TPoint3D({2 * 0.5f - 3 * 5, 3 * -4 - 1 * 0.5f, 1 * 5 - 2 * -4}));
  EXPECT_FLOAT_EQ(a.DotProduct(b), -4 + 10 + 1.5f);
  EXPECT_FLOAT_EQ(TPoint3D({3, 4, 12}).Length(), 13);
  // A zero-length point normalizes to itself, not to NaN.
  EXPECT_EQ(TPoint3D().Normalize(), TPoint3D());
  EXPECT_POINT_NEAR(TPoint3D({0, 0, -7}).Normalize(), TPoint3D({0, 0, -1}), 0);
  EXPECT_FLOAT_EQ(TPointF({3, 4}).Length(), 5);
  // Create(top left, width, height) equals the edge form (left, top, right, bottom) = (1, 2, 1 +
  // 3, 2 + 4).
  EXPECT_EQ(TRectF::Create({1, 2}, 3, 4), TRectF::Create(1, 2, 4, 6));
}

TEST(Types3D, BoundingBoxes) {
  const TPoint3D pts[] = {{1, -2, 3}, {-1, 5, 0}, {2, 0, -4}};
  const TBoundingBox box = TBoundingBox::Create(pts);
  // The brace order is minimum X, Y, Z, then maximum X, Y, Z, taken per axis across all points.
  EXPECT_EQ(box, TBoundingBox({-1, -2, -4, 2, 5, 3}));
  // An empty span gives the default box.
  EXPECT_EQ(TBoundingBox::Create(std::span<const TPoint3D>()), TBoundingBox());
  // By default the two corners are sorted into minimum and maximum; passing false keeps them as
  // given, inverted.
  EXPECT_EQ(TBoundingBox::Create({2, 2, 2}, {0, 0, 0}), TBoundingBox({0, 0, 0, 2, 2, 2}));
  EXPECT_EQ(TBoundingBox::Create({2, 2, 2}, {0, 0, 0}, false), TBoundingBox({2, 2, 2, 0, 0, 0}));

  struct EmptyCase {
    TBoundingBox Box;
    float Epsilon;
    bool Empty;
  };
  const EmptyCase empties[] = {
      {{0, 0, 0, 1, 1, 1}, 0, false},         {{0, 0, 0, 1, 0, 1}, 0, true},
      {{0, 0, 0, 1, 0.00005f, 1}, 0.0001f, true}, {{0, 0, 0, 1, 0.01f, 1}, 0.0001f, false},
      {{0, 0, 2, 1, 1, 1}, 0, true},
  };
  // A box is empty when an extent is at most Epsilon or its minimum passes its maximum: a Y extent
  // of 0.00005 is within 0.0001, and Z from 2 to 1 is inverted.
  for (const EmptyCase& c : empties) EXPECT_EQ(c.Box.IsEmpty(c.Epsilon), c.Empty);

  const TBoundingBox a{0, 0, 0, 1, 1, 1}, b{-1, 0.5f, 0, 0.5f, 2, 3};
  EXPECT_EQ(a.Union(b), TBoundingBox({-1, 0, 0, 1, 2, 3}));
  // The default box counts as empty, so the union returns the other box unchanged.
  EXPECT_EQ(a.Union(TBoundingBox()), a);
  EXPECT_EQ(TBoundingBox().Union(b), b);
  // Contains includes the maximum faces, so the corner (1, 1, 1) is inside.
  EXPECT_TRUE(a.Contains({1, 1, 1}));
  EXPECT_FALSE(a.Contains({1, 1, 1.01f}));
  EXPECT_TRUE(a.IntersectsWith(b));
  // Moved 5 along X, b spans X from 4 to 5.5 and no longer meets a.
  EXPECT_FALSE(a.IntersectsWith(b.Offset({5, 0, 0})));
}

TEST(Types3D, FitIntoScalesUniformlyAndCentres) {
  const TBoundingBox area{-1, -1, -1, 1, 1, 1};
  float ratio = 0;
  // The ratio is the largest extent of the box divided by that of the area, here 4 / 2 = 2. Every
  // axis is divided by it, and the result is centred in the area, giving half-extents of 1, 0.5
  // and 0.5.
  EXPECT_EQ(TBoundingBox({0, 0, 0, 4, 2, 2}).FitInto(area, ratio), TBoundingBox({-1, -0.5f, -0.5f, 1, 0.5f, 0.5f}));
  EXPECT_FLOAT_EQ(ratio, 2);
  // A 1-unit cube gets the ratio 1 / 2 = 0.5, is scaled up by 2 and moves to the area's centre.
  EXPECT_EQ(TBoundingBox({10, 10, 10, 11, 11, 11}).FitInto(area, ratio), area);
  EXPECT_FLOAT_EQ(ratio, 0.5f);
  // A point box cannot be scaled up to the area: it keeps its size at the centre.
  EXPECT_EQ(TBoundingBox({3, 3, 3, 3, 3, 3}).FitInto(area, ratio), TBoundingBox());
  EXPECT_FLOAT_EQ(ratio, 1);
}

TEST(Types3D, Colours) {
  // The cardinal layout is 0xAARRGGBB, and the three-argument MakeAlphaColor sets alpha to 0xFF.
  EXPECT_EQ(AlphaColorToCardinal(claCornflowerblue), 0xFF6495EDu);
  EXPECT_EQ(MakeAlphaColor(0x64, 0x95, 0xED), claCornflowerblue);
  EXPECT_EQ(AlphaColorR(claCoral), 0xFF);
  EXPECT_EQ(AlphaColorB(claYellowgreen), 0x32);
  const TAlphaColor named[] = {claNull, claBlack, claWhite, claGray, claCoral, claCornflowerblue, claYellowgreen};
  // A round trip through float channels must give back every named colour exactly, including
  // claNull.
  for (TAlphaColor c : named) EXPECT_EQ(TAlphaColorF::Create(c).ToAlphaColor(), c);
  // Float channels are clamped to 0..1 and scaled to 0..255, and the results are rounded: 2 gives
  // 255, -1 gives 0, 0.5 × 255 = 127.5 gives 128, and a NaN alpha gives 0.
  EXPECT_EQ(TAlphaColorF::Create(2, -1, 0.5f, std::numeric_limits<float>::quiet_NaN()).ToAlphaColor(),
            MakeAlphaColor(255, 0, 128, 0));
  EXPECT_FLOAT_EQ(TAlphaColorF::Create(claWhite).G, 1);
}

TEST(Types3D, TypesTravelInTValue) {
  const TMatrix3D m = TMatrix3D::CreateRotationZ(0.3f);
  // A matrix stored in a TValue must come back equal.
  EXPECT_EQ(rtl::TValue::From(m).AsType<TMatrix3D>(), m);
  EXPECT_EQ(rtl::TValue::From(TPoint3D{1, 2, 3}).TypeName(), "TPoint3D");
  EXPECT_EQ(rtl::TValue::From(TAlphaColorF::Create(claCoral)).Kind(), rtl::TTypeKind::tkRecord);
  // A colour keeps the type name TAlphaColor inside a TValue and reads back as the same value.
  const rtl::TValue colour = rtl::TValue::From(claCoral);
  EXPECT_EQ(colour.TypeName(), "TAlphaColor");
  EXPECT_EQ(colour.AsType<TAlphaColor>(), claCoral);
  // The record types must be registered so they can be found by name.
  EXPECT_NE(rtl::FindTypeInfo("TVector3D"), nullptr);
  EXPECT_NE(rtl::FindTypeInfo("TMatrix"), nullptr);
  EXPECT_NE(rtl::FindTypeInfo("TPointF"), nullptr);
}
