/*
 * Exercises the Q3 math layer: scalar helpers, angle wrapping, vector operations, the 3x3 matrix's
 * storage and algebra, rotations built by matrix, quaternion, vector helper and framework matrix,
 * Euler-angle round trips, quaternion operations and integration, and rigid transforms. MatNear
 * compares two matrices column by column through PointNear from the test support. The randomised
 * tests draw from seeded q3test::TRandom generators, so a failing case index names the same inputs
 * on every run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Norvale.Physics.Q3.Math.h"
#include "Norvale.Physics.Q3.Matrices.h"
#include "Norvale.Physics.Q3.Quaternion.h"
#include "Norvale.Physics.Q3.Transform.h"
#include "Norvale.Physics.Q3.Vectors.h"
#include "Q3TestSupport.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using q3test::PointNear;

namespace {
constexpr float kPi = 3.14159265358979f;
// Used to pin down how SignOf and MaxOfSingle behave when every comparison with the operand fails.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

::testing::AssertionResult MatNear(const TQ3Mat3& A, const TQ3Mat3& B, float ATol) {
  // Stops at the first column outside the tolerance and appends its index to PointNear's message,
  // so a failure tells which column differs.
  for (int i = 0; i < 3; ++i) {
    auto r = PointNear(MatColumn(A, i), MatColumn(B, i), ATol);
    if (!r) return r << " in column " << i;
  }
  return ::testing::AssertionSuccess();
}
}  // namespace

TEST(Q3Math, Scalars) {
  // A magnitude of 1e-8, either sign, still counts as too small to invert while 2e-8 is inverted
  // to 5e7, so the cutoff lies between them.
  EXPECT_EQ(SafeInvert(1e-9f), 0.0f);
  EXPECT_EQ(SafeInvert(-1e-8f), 0.0f);
  EXPECT_FLOAT_EQ(SafeInvert(2e-8f), 5e7f);
  EXPECT_EQ(SafeInvert(4), 0.25f);
  // Zero, negative zero and NaN all give 1; only a value that compares below zero gives -1.
  EXPECT_EQ(SignOf(0.0f), 1);
  EXPECT_EQ(SignOf(-0.0f), 1);
  EXPECT_EQ(SignOf(kNaN), 1);
  EXPECT_EQ(SignOf(-3), -1);
  // ClampBetween takes the bounds first and the value last, ClampToRange the value first:
  // ClampBetween(0, 1, 2) and ClampToRange(2, 0, 1) both give 1.
  EXPECT_EQ(ClampBetween(0, 1, 2), 1);
  EXPECT_EQ(ClampBetween(0, 1, -2), 0);
  EXPECT_EQ(ClampToRange(2, 0, 1), 1);
  EXPECT_EQ(ClampToRange(0.5f, 0, 1), 0.5f);
  EXPECT_EQ(ClampBetweenInt(0, 10, 11), 10);
  EXPECT_EQ(MinOfInt(3, -2), -2);
  EXPECT_EQ(MaxOfSingle(kNaN, 1), 1) << "the second operand wins when the comparison fails";
  rtl::Byte a = 1, b = 2;
  // SwapByte exchanges its two arguments in place through references.
  SwapByte(a, b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
}

// Both ends of the range survive: 180 and -180 map to themselves, 540 to 180 and -540 to -180,
// while 725 loses two full turns to give 5 and 190 wraps to -170.
TEST(Q3Math, WrapAngleDegrees) {
  const struct {
    float In, Out;
  } cases[] = {{190, -170}, {-540, -180}, {180, 180}, {-180, -180}, {0, 0}, {360, 0}, {725, 5}, {-190, 170}, {540, 180}};
  // Streaming c.In names the failing input among the table rows.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(WrapAngleDegrees(c.In), c.Out) << c.In;
}

TEST(Q3Math, Vectors) {
  EXPECT_EQ(VecCross(VecMake(1, 0, 0), VecMake(0, 1, 0)), VecMake(0, 0, 1));
  EXPECT_EQ(VecDot(VecMake(1, 2, 3), VecMake(4, 5, 6)), 32);
  EXPECT_EQ(VecLength(VecMake(3, 4, 0)), 5);
  // A zero vector has no direction; VecNormalize returns it unchanged instead of dividing by a
  // zero length.
  EXPECT_EQ(VecNormalize(TPoint3D{}), TPoint3D{}) << "zero stays zero";
  EXPECT_EQ(VecDirection(VecMake(0, 0, 5), VecMake(0, 0, 1)), VecMake(0, 0, 1));
  EXPECT_EQ(VecMin(VecMake(1, 5, -2), VecMake(2, 3, -1)), VecMake(1, 3, -2));
  EXPECT_EQ(VecMax(VecMake(1, 5, -2), VecMake(2, 3, -1)), VecMake(2, 5, -1));
  EXPECT_EQ(VecAbs(VecMake(-1, 2, -3)), VecMake(1, 2, 3));
  // The fourth component, 7 here, is dropped.
  EXPECT_EQ(VecFromVector3D(TVector3D::Create(1, 2, 3, 7)), VecMake(1, 2, 3));
  // A quarter turn about the vertical line through (1, 1, 0).
  EXPECT_TRUE(PointNear(VecRotateAboutAxis(VecMake(2, 1, 5), VecMake(1, 1, 0), VecMake(0, 0, 1), kPi / 2),
                        VecMake(1, 2, 5), 1e-6f));
}

TEST(Q3Math, MatrixLayout) {
  // MatMake reads its nine arguments row by row but stores columns, so Column0 is (1, 4, 7).
  const TQ3Mat3 m = MatMake(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(m.Column0(), VecMake(1, 4, 7));
  EXPECT_EQ(m.Column2(), VecMake(3, 6, 9));
  // ToMatrix lays the first row into m11, m12, m13.
  const TMatrix fm = m.ToMatrix();
  EXPECT_EQ(fm.m11, 1);
  EXPECT_EQ(fm.m12, 2);
  EXPECT_EQ(fm.m13, 3);
  EXPECT_EQ(TQ3Mat3(fm), m) << "the conversion round-trips";
  // ToMatrix3D embeds the 3x3 block in a 4x4 matrix with no translation: m44 is 1 and m41 is 0.
  const TMatrix3D m4 = m.ToMatrix3D();
  EXPECT_EQ(m4.m23, 6);
  EXPECT_EQ(m4.m44, 1);
  EXPECT_EQ(m4.m41, 0);
  // M * v and v * M are the same column product.
  const TPoint3D v = VecMake(1, -2, 0.5f);
  EXPECT_EQ(m * v, v * m);
  // With columns (1, 4, 7), (2, 5, 8), (3, 6, 9) and v = (1, -2, 0.5), the first component is 1 -
  // 4 + 1.5 = -1.5, the first row dotted with v.
  EXPECT_EQ(m * v, m.ex * 1 + m.ey * -2 + m.ez * 0.5f);
  // The framework form maps a row vector to the same result.
  const TPoint3D viaFramework = v * m.ToMatrix3D();
  EXPECT_TRUE(PointNear(viaFramework, m * v, 1e-6f));
  // SetRows stores its arguments as columns, like its twin Create.
  TQ3Mat3 s;
  s.SetRows(VecMake(1, 2, 3), VecMake(4, 5, 6), VecMake(7, 8, 9));
  EXPECT_EQ(s, m);
  EXPECT_EQ(MatFromColumns(m.ex, m.ey, m.ez), m);
  // The all-zero Create equals a default-constructed matrix, so the default holds zeros, not the
  // identity.
  EXPECT_EQ(TQ3Mat3::Create(0), TQ3Mat3{});
}

TEST(Q3Math, MatrixAlgebra) {
  // Its determinant is 2 * 12 + 1 * 1 = 25, so the inverse exists and both products must come back
  // to the identity.
  const TQ3Mat3 m = MatMake(2, 0, 1, 1, 3, 0, 0, 1, 4);
  TQ3Mat3 id;
  MatIdentity(id);
  // The free MatInverse and the member Inverse are checked in both product orders.
  EXPECT_TRUE(MatNear(m * MatInverse(m), id, 1e-6f));
  EXPECT_TRUE(MatNear(m.Inverse() * m, id, 1e-6f));
  EXPECT_EQ(MatTranspose(m).Column0(), m.ex);
  EXPECT_EQ(MatScalar(2) * VecMake(1, 2, 3), VecMake(2, 4, 6));
  EXPECT_EQ(MatDiagonal(1, 2, 3) * VecMake(1, 1, 1), VecMake(1, 2, 3));
  // (V U^T) w = V (U . w)
  const TPoint3D u = VecMake(1, 2, 3), v = VecMake(-1, 0, 2), w = VecMake(0.5f, 1, -1);
  // U . w = 0.5 + 2 - 3 = -0.5, so both sides come to (0.5, 0, -1).
  EXPECT_TRUE(PointNear(MatOuterProduct(u, v) * w, v * VecDot(u, w), 1e-6f));
  // Small integer entries keep these sums exact in float, so plain equality is used.
  EXPECT_EQ((m + m) - m, m);
  EXPECT_EQ(m * 2.0f, m + m);
  EXPECT_EQ((m * id), m);
  const TQ3Mat3 singular = MatInverse(TQ3Mat3::Create(0));
  EXPECT_FALSE(std::isfinite(singular.ex.X)) << "a singular matrix is not guarded";
}

TEST(Q3Math, MatColumnIndexIsAnAssertion) {
  // MatColumn returns a reference: the write below changes the matrix itself.
  TQ3Mat3 m = MatMake(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(MatColumn(m, 1), VecMake(4, 5, 6));
  MatColumn(m, 2).X = 70;
  EXPECT_EQ(m.ez.X, 70);
  // The two neighbours of the valid indices 0 to 2.
  for (int bad : {-1, 3}) {
    try {
      MatColumn(m, bad);
      ADD_FAILURE() << "index " << bad << " passed";
    } catch (const rtl::EAssertionFailed& e) {
      EXPECT_EQ(e.Module(), "Norvale.Physics.Q3.Matrices");
      // The expected line is where the assertion sits inside the matrices module, so editing that
      // module above it changes this value.
      EXPECT_EQ(e.Line(), 144);
    }
  }
}

TEST(Q3Math, RotationsAgree) {
  TQ3Mat3 quarter;
  // A positive quarter turn about +z carries +x to +y, the right-handed sense.
  quarter.Set(VecMake(0, 0, 1), kPi / 2);
  EXPECT_TRUE(PointNear(quarter * VecMake(1, 0, 0), VecMake(0, 1, 0), 1e-6f));
  EXPECT_TRUE(PointNear(TQ3Quaternion::Create(VecMake(0, 0, 1), kPi / 2).RotateVector(VecMake(1, 0, 0)),
                        VecMake(0, 1, 0), 1e-6f));

  // Quaternion, axis-angle matrix, rotated vector and the framework's matrix describe the
  // same turn.
  q3test::TRandom rnd(7);
  // ASSERT stops at the first failing case, whose index the message reports.
  for (int i = 0; i < 1000; ++i) {
    const TPoint3D axis = rnd.UnitVector();
    const float angle = rnd.Uniform(-kPi, kPi);
    const TPoint3D v = rnd.UnitVector();
    const TQ3Quaternion q = TQ3Quaternion::Create(axis, angle);
    TQ3Mat3 m;
    m.Set(axis, angle);
    ASSERT_TRUE(MatNear(q.ToMat3(), m, 1e-5f)) << "case " << i;
    ASSERT_TRUE(PointNear(q.RotateVector(v), m * v, 1e-5f)) << "case " << i;
    ASSERT_TRUE(PointNear(VecRotateAboutAxis(v, TPoint3D{}, axis, angle), m * v, 1e-5f)) << "case " << i;
    // The framework matrix takes the point as a row vector on the left.
    ASSERT_TRUE(PointNear(v * TMatrix3D::CreateRotation(axis, angle), m * v, 1e-5f)) << "case " << i;
    // The transpose undoes an orthonormal rotation.
    ASSERT_TRUE(PointNear(MatTMulVec(m, m * v), v, 1e-5f)) << "case " << i;
  }
}

TEST(Q3Math, EulerAngles) {
  TQ3Mat3 id;
  MatIdentity(id);
  EXPECT_EQ(id.ToEulerianAngles(), TPoint3D{});
  // Create takes x, y, z first and w last, so (0, 0, 0, 1) is the identity rotation.
  EXPECT_EQ(TQ3Quaternion::Create(0.0f, 0.0f, 0.0f, 1.0f).ToEulerianAngles(), TPoint3D{});

  q3test::TRandom rnd(11);
  constexpr float kToRad = kPi / 180;
  for (int i = 0; i < 500; ++i) {
    // Inside +-85 degrees the first candidate of the decomposition is the smaller turn.
    const TPoint3D deg = rnd.Point(-85, 85);
    // The matrix reads radians, the quaternion degrees; both answer in degrees.
    const TQ3Mat3 m = TQ3Mat3::FromEulerianAngles(deg * kToRad);
    // The tolerance is in degrees, as are both inputs being compared.
    ASSERT_TRUE(PointNear(m.ToEulerianAngles(), deg, 2e-3f)) << "case " << i;
    const TQ3Quaternion q = TQ3Quaternion::FromEulerianAngles(deg);
    // FromEulerianAngles must yield a unit quaternion for ToMat3 to be a pure rotation.
    ASSERT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1, 1e-5f);
    ASSERT_TRUE(MatNear(q.ToMat3(), m, 1e-5f)) << "case " << i;
    ASSERT_TRUE(PointNear(q.ToEulerianAngles(), deg, 2e-3f)) << "case " << i;
  }
  // Exactly +-90 degrees of yaw take the special branches.
  const TPoint3D down = TQ3Mat3::Create(0, 0, -1, 0, 1, 0, 1, 0, 0).ToEulerianAngles();
  EXPECT_FLOAT_EQ(down.X, 0);
  EXPECT_FLOAT_EQ(down.Y, 90);
  const TPoint3D up = TQ3Mat3::Create(0, 0, 1, 0, 1, 0, -1, 0, 0).ToEulerianAngles();
  EXPECT_FLOAT_EQ(up.X, 0);
  EXPECT_FLOAT_EQ(up.Y, -90);
}

TEST(Q3Math, QuaternionOperations) {
  const struct {
    TQ3Quaternion In, Out;
  } normalize[] = {{{0, 0, 0, 0}, {0, 0, 0, 1}}, {{0, 0, 0, 2}, {0, 0, 0, 1}}, {{0, 3, 4, 0}, {0, 0.6f, 0.8f, 0}}};
  for (const auto& c : normalize) {
    EXPECT_EQ(QuatNormalize(c.In), c.Out);
    // Normalize is called on a const element, so it returns a normalized copy.
    EXPECT_EQ(c.In.Normalize(), c.Out);
  }

  const TQ3Quaternion q = TQ3Quaternion::Create(VecMake(0, 1, 0), 0.7f);
  EXPECT_TRUE(PointNear((q * q.Inverse()).p(), TPoint3D{}, 1e-7f));
  EXPECT_FLOAT_EQ((q * q.Inverse()).w, 1);
  // Hamilton product: i * j = k.
  EXPECT_EQ(TQ3Quaternion::Create(1.0f, 0.0f, 0.0f, 0.0f) * TQ3Quaternion::Create(0.0f, 1.0f, 0.0f, 0.0f),
            TQ3Quaternion::Create(0.0f, 0.0f, 1.0f, 0.0f));
  // q1 * q2 rotates by q2 first, as the matrix product does.
  const TQ3Quaternion r = TQ3Quaternion::Create(VecMake(1, 0, 0), -1.1f);
  EXPECT_TRUE(MatNear((q * r).ToMat3(), q.ToMat3() * r.ToMat3(), 1e-6f));

  TPoint3D axis;
  float angle;
  q.ToAxisAngle(axis, angle);
  EXPECT_TRUE(PointNear(axis, VecMake(0, 1, 0), 1e-5f));
  EXPECT_NEAR(angle, 0.7f, 1e-5f);
  // For the identity rotation ToAxisAngle reports a zero axis with a zero angle rather than an
  // arbitrary axis.
  TQ3Quaternion(TQ3Quaternion::Create(0.0f, 0.0f, 0.0f, 1.0f)).ToAxisAngle(axis, angle);
  EXPECT_EQ(axis, TPoint3D{});
  EXPECT_EQ(angle, 0);
  // Rounding can push w past 1: no NaN.
  TQ3Quaternion::Create(0.0f, 0.0f, 0.0f, 1.0000001f).ToAxisAngle(axis, angle);
  EXPECT_EQ(angle, 0);
  EXPECT_EQ(axis, TPoint3D{});

  // The aliases address the same four values.
  TQ3Quaternion a = TQ3Quaternion::Create(1.0f, 2.0f, 3.0f, 4.0f);
  // v(2) and i() are writable aliases: v(2) reaches z and i() reaches w, as the two checks below
  // show.
  a.v(2) = 9;
  a.i() = 5;
  EXPECT_EQ(a.z, 9);
  EXPECT_EQ(a.w, 5);
  EXPECT_EQ(a.r(), TVector3D::Create(1, 2, 9, 5));
  EXPECT_EQ(a.q(), (TQuaternion3D{{1, 2, 9}, 5}));
  // Index 4 lies outside the quaternion's four values.
  EXPECT_THROW(a.v(4), rtl::ERangeError);
}

TEST(Q3Math, Integrate) {
  TQ3Quaternion q = TQ3Quaternion::Create(VecMake(0, 0, 1), 0.3f);
  const TQ3Quaternion before = q;
  // A zero angular velocity leaves the quaternion bit for bit unchanged, whatever the time step.
  q.Integrate(TPoint3D{}, 0.016f);
  EXPECT_EQ(q, before) << "no angular velocity, no change";

  // Small steps at 1 rad/s about z for one second turn by about one radian.
  TQ3Quaternion turn = TQ3Quaternion::Create(0.0f, 0.0f, 0.0f, 1.0f);
  // 1000 steps of 0.001 s at 1 rad/s add up to one radian; the tolerance absorbs the error the
  // many small steps build up.
  for (int i = 0; i < 1000; ++i) turn.Integrate(VecMake(0, 0, 1), 0.001f);
  TPoint3D axis;
  float angle;
  turn.ToAxisAngle(axis, angle);
  EXPECT_NEAR(angle, 1.0f, 1e-3f);
  EXPECT_TRUE(PointNear(axis, VecMake(0, 0, 1), 1e-4f));
}

TEST(Q3Math, Transforms) {
  TQ3Mat3 rot;
  rot.Set(VecNormalize(VecMake(1, 2, 3)), 0.9f);
  // Create takes the position first, then the rotation.
  const TQ3Transform tx = TQ3Transform::Create(VecMake(1, -2, 3), rot);
  const TPoint3D p = VecMake(0.5f, 4, -1);
  EXPECT_TRUE(PointNear(InvTransformPoint(tx, TransformPoint(tx, p)), p, 1e-5f));
  // A transform rotates the point first and then adds the position.
  EXPECT_EQ(TransformPoint(tx, p), MatMulVec(rot, p) + tx.Position);
  // The framework matrix maps a point (row vector) the same way.
  EXPECT_TRUE(PointNear(p * tx.ToMatrix3D(), TransformPoint(tx, p), 1e-5f));

  TQ3Mat3 rot2;
  rot2.Set(VecMake(0, 1, 0), -0.4f);
  const TQ3Transform child = TQ3Transform::Create(VecMake(0, 1, 0), rot2);
  // TransformMul(parent, child) applies the child first, then the parent.
  const TQ3Transform world = TransformMul(tx, child);
  EXPECT_TRUE(PointNear(TransformPoint(world, p), TransformPoint(tx, TransformPoint(child, p)), 1e-5f));
  EXPECT_EQ(world.Rotation, MatMulMat(rot, rot2));

  TQ3Transform ident = tx;
  // TransformIdentity resets whatever the transform held before.
  TransformIdentity(ident);
  EXPECT_EQ(TransformPoint(ident, p), p);
}
