// Norvale.Utils.Math, Norvale.Utils.Vectors, Norvale.Utils.Matrices and
// Norvale.Utils.Quaternions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "MathTestSupport.h"
#include "Norvale.Utils.Math.h"
#include "Norvale.Utils.Matrices.h"
#include "Norvale.Utils.Quaternions.h"
#include "Norvale.Utils.Vectors.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using mathtest::Rad;

namespace {
// Quiet NaN, used to check that the clamp, range and zero tests do not pass NaN through as a valid
// value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the first three rows and columns of a 4x4 matrix into a 3x3 TMatrix, so that 3x3 routines
// can be checked against the 4x4 builders.
TMatrix Upper3x3(const TMatrix3D& M) { return {M.m11, M.m12, M.m13, M.m21, M.m22, M.m23, M.m31, M.m32, M.m33}; }

// Puts the imaginary part into X, Y and Z and the real part into W, the layout that the
// vector-based quaternion routines take.
TVector3D ToVector(const TQuaternion3D& Q) { return {Q.ImagPart.X, Q.ImagPart.Y, Q.ImagPart.Z, Q.RealPart}; }
}  // namespace

// ---- Scalars ----

TEST(UtilsMath, AngleWrapping) {
  struct Case {
    float In, Out;
  };
  // NormalizeAngle180 keeps both 180 and -180 as given. Other values move by whole turns, for
  // example 540 - 360 = 180, -190 + 360 = 170 and 190 - 360 = -170.
  const Case normalized[] = {{540, 180}, {-190, 170}, {190, -170}, {180, 180}, {-180, -180}, {720, 0}, {45, 45}};
  for (const Case& c : normalized) EXPECT_FLOAT_EQ(NormalizeAngle180(c.In), c.Out) << c.In;
  // WrapValue maps into the half-open range [0, 360): 360 and -720 both become 0, and -10 becomes
  // 350.
  const Case wrapped[] = {{370, 10}, {-10, 350}, {360, 0}, {0, 0}, {-720, 0}};
  for (const Case& c : wrapped) EXPECT_FLOAT_EQ(WrapValue(c.In, 0, 360), c.Out) << c.In;
  // With a lower bound that is not zero, the span is 3 - (-2) = 5, so 7 - 5 = 2.
  EXPECT_FLOAT_EQ(WrapValue(7, -2, 3), 2);
}

TEST(UtilsMath, NextPowerOf) {
  struct Case {
    int Value, Base, Result;
  };
  // The result is the smallest power of Base that is not below Value. An exact power comes back
  // unchanged, 0 gives Base^0 = 1, 1000 gives 1024 and 10 in base 3 gives 27.
  const Case cases[] = {{1, 2, 1}, {8, 2, 8}, {9, 2, 16}, {1000, 2, 1024}, {0, 2, 1}, {10, 3, 27}, {1 << 30, 2, 1 << 30}};
  for (const Case& c : cases) EXPECT_EQ(NextPowerOf(c.Value, c.Base), c.Result) << c.Value << " base " << c.Base;
  // A base below 2 has no increasing powers, so bases 1 and 0 are rejected as out of range.
  EXPECT_THROW(NextPowerOf(5, 1), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW(NextPowerOf(5, 0), rtl::EArgumentOutOfRangeException);
  // The next power of two above 2^30 is 2^31, which raises EIntOverflow instead of wrapping.
  EXPECT_THROW(NextPowerOf((1 << 30) + 1, 2), rtl::EIntOverflow);
}

TEST(UtilsMath, ClampsAndZeroTests) {
  // NaN clamps to the lower bound, not to NaN.
  EXPECT_EQ(ClampSingle(kNaN, 0, 1), 0);
  EXPECT_EQ(ClampSingle(2, 0, 1), 1);
  EXPECT_EQ(ClampSingle(-2, 0, 1), 0);
  EXPECT_EQ(ClampSingle(0.5f, 0, 1), 0.5f);
  EXPECT_EQ(ClampInt(-3, 0, 5), 0);
  EXPECT_EQ(ClampInt(9, 0, 5), 5);
  // With the bounds in reverse order (min 10, max 0), the result is the max, 0.
  EXPECT_EQ(EnsureRangeInt(5, 10, 0), 0);
  EXPECT_EQ(EnsureRangeInt(-5, 0, 10), 0);
  EXPECT_EQ(EnsureRangeSingle(5, 10, 0), 0);
  // NaN with EnsureRangeSingle also gives the lower bound, 2.
  EXPECT_EQ(EnsureRangeSingle(kNaN, 2, 3), 2);

  struct ZeroCase {
    float Value, Epsilon;
    bool Zero;
  };
  // An epsilon of 0 accepts only exact zero. Otherwise the test is strict and on the absolute
  // value: 0.5 and -0.5 pass with epsilon 1, but 1 does not.
  const ZeroCase zeros[] = {{0, 0, true}, {1e-8f, 0, false}, {0.5f, 1, true}, {1, 1, false}, {-0.5f, 1, true}};
  for (const ZeroCase& c : zeros) EXPECT_EQ(IsZeroValue(c.Value, c.Epsilon), c.Zero) << c.Value << ", " << c.Epsilon;
  // Each component here is within 1e-7. A 1e-6 component fails, and an epsilon of 0 rejects even
  // 1e-30.
  EXPECT_TRUE(IsZeroPoint3D({1e-8f, -1e-8f, 0}, 1e-7f));
  EXPECT_FALSE(IsZeroPoint3D({0, 0, 1e-6f}, 1e-7f));
  EXPECT_FALSE(IsZeroPoint3D({0, 0, 1e-30f}, 0));
}

TEST(UtilsMath, Size3D) {
  // Data(i) maps 0, 1, 2 to X, Y, Z and returns a writable reference, like Y(). Index 3 raises.
  TSize3D s = TSize3D::Create(1, 2, 3);
  EXPECT_EQ(s.Data(2), 3);
  s.Y() = 7;
  s.Data(0) = 5;
  EXPECT_EQ(s, TSize3D::Create(5, 7, 3));
  // The one-argument Create fills all three sizes.
  EXPECT_EQ(TSize3D::Create(4), TSize3D::Create(4, 4, 4));
  EXPECT_EQ(s.ToPoint3D(), TPoint3D({5, 7, 3}));
  // The vector form gets W = 0.
  EXPECT_EQ(s.ToVector3D(), TVector3D({5, 7, 3, 0}));
  EXPECT_THROW(s.Data(3), rtl::EArgumentOutOfRangeException);
}

// ---- Vectors ----

TEST(UtilsMath, VectorRoutines) {
  const TPoint3D a{1, -2, 3}, b{4, 5, -6};
  // 1 + 4 + 9 = 14. The dot product is 4 - 10 - 18 = -24, and the length of (2, 3, 6) is sqrt(49)
  // = 7.
  EXPECT_FLOAT_EQ(Point3DLengthSquared(a), 14);
  EXPECT_FLOAT_EQ(Point3DDot(a, b), 4 - 10 - 18);
  EXPECT_EQ(Point3DCross(a, b), a.CrossProduct(b));
  EXPECT_FLOAT_EQ(Point3DLength({2, 3, 6}), 7);
  // A zero vector normalises to zero instead of dividing by a zero length.
  EXPECT_EQ(Point3DNormalize({}), TPoint3D());
  // The difference (0, 0, -5) normalises to exactly (0, 0, -1).
  EXPECT_POINT_NEAR(Point3DDirection({1, 1, 1}, {1, 1, -4}), TPoint3D({0, 0, -1}), 0);
  EXPECT_EQ(Point3DAbs(a), TPoint3D({1, 2, 3}));
  // Min and Max work per component: (1, -2, -6) and (4, 5, 3).
  EXPECT_EQ(Point3DMin(a, b), TPoint3D({1, -2, -6}));
  EXPECT_EQ(Point3DMax(a, b), TPoint3D({4, 5, 3}));
}

// ---- Camera vectors ----

TEST(UtilsMath, CameraVectors) {
  // Eye at (1, 2, 3) looking along +z with up (0, -1, 0). The camera vectors read back the eye
  // position, the forward direction, the given up and the right axis (1, 0, 0).
  const TMatrix3D view = TMatrix3D::CreateLookAtRH({1, 2, 3}, {1, 2, 10}, {0, -1, 0});
  TPoint3D position, direction, up, right;
  CameraVectorsFromMatrix(view, position, direction, up, right);
  EXPECT_POINT_NEAR(position, TPoint3D({1, 2, 3}), 1e-6);
  EXPECT_POINT_NEAR(direction, TPoint3D({0, 0, 1}), 1e-6);
  EXPECT_POINT_NEAR(up, TPoint3D({0, -1, 0}), 1e-6);
  EXPECT_POINT_NEAR(right, TPoint3D({1, 0, 0}), 1e-6);
  TPoint3D raw;
  // The view direction is not normalised: a uniform scale of 2 gives (0, 0, -2).
  ViewDirectionFromMatrix(TMatrix3D::CreateScaling({2, 2, 2}), raw);
  EXPECT_EQ(raw, TPoint3D({0, 0, -2}));

  // Dir parallel to Up: the first cross product is zero, (1, 0, 0) stands in.
  MakeOrthonormalAxes({0, -1, 0}, {0, -1, 0}, right, up);
  // The results are exact, hence the zero tolerance.
  EXPECT_POINT_NEAR(right, TPoint3D({0, 0, 1}), 0);
  EXPECT_POINT_NEAR(up, TPoint3D({1, 0, 0}), 0);
}

// ---- Euler angles ----

TEST(UtilsMath, EulerRoundTripsForSelfInverseOrders) {
  const TPoint3D angles[] = {{30, -20, 45}, {-60, 75, -10}, {10, 20, 30}, {0, 0, 35}, {-5, 170, 0}};
  // These four orders read back the angles they were given, through both the matrix path and the
  // quaternion path. Orders 2 and 4 permute the angles, and 6 or above raises.
  for (rtl::Byte order : {0, 1, 3, 5})
    for (const TPoint3D& a : angles) {
      // Tags any failure with the order and the input angles.
      SCOPED_TRACE("order " + std::to_string(order) + ", angles " + std::to_string(a.X) + " " + std::to_string(a.Y) +
                   " " + std::to_string(a.Z));
      TMatrix m;
      EulerAnglesToMatrix3x3(a, order, m);
      TPoint3D back;
      Matrix3x3ToEulerAngles(m, order, back);
      // The angles are in degrees, and 2e-3 degrees covers float error near Y = 170 and 75.
      EXPECT_POINT_NEAR(back, a, 2e-3);
      TQuaternion3D q;
      EulerAnglesToQuaternion(a, order, q);
      QuaternionToEulerAngles(q, order, back);
      EXPECT_POINT_NEAR(back, a, 2e-3);
    }
}

TEST(UtilsMath, EulerOrdersTwoAndFourPermute) {
  // The order table hands the angles to the yaw, pitch and roll in a sequence that these
  // two orders do not read back the same way.
  struct Case {
    rtl::Byte Order;
    TPoint3D Back;
  };
  // For input (10, 20, 30), order 2 reads back (Y, Z, X) = (20, 30, 10), and order 4 reads back
  // (Z, X, Y) = (30, 10, 20).
  const Case cases[] = {{2, {20, 30, 10}}, {4, {30, 10, 20}}};
  for (const Case& c : cases) {
    TMatrix m;
    EulerAnglesToMatrix3x3({10, 20, 30}, c.Order, m);
    TPoint3D back;
    Matrix3x3ToEulerAngles(m, c.Order, back);
    EXPECT_POINT_NEAR(back, c.Back, 2e-3) << "order " << int(c.Order);
  }
}

TEST(UtilsMath, EulerSpecialValues) {
  TPoint3D back{9, 9, 9};
  // Starting from 9s shows that every component is written, with exact zeros for the identity.
  Matrix3x3ToEulerAngles(TMatrix::Identity(), 0, back);
  EXPECT_POINT_NEAR(back, TPoint3D({0, 0, 0}), 0);

  TMatrix a, b;
  // Angles wrap by whole turns: 370 and -350 both act as 10.
  EulerAnglesToMatrix3x3({370, -350, 10}, 0, a);
  EulerAnglesToMatrix3x3({10, 10, 10}, 0, b);
  EXPECT_MATRIX3_NEAR(a, b, 1e-6);

  // Order 0 reads X as the yaw: m13 = -sin(X).
  EulerAnglesToMatrix3x3({30, 0, 0}, 0, a);
  // sin 30° = 0.5, so m13 = -0.5.
  EXPECT_NEAR(a.m13, -0.5, 1e-6);

  // A yaw of +-90 degrees locks the gimbal: the roll is read as 0, the pitch keeps the rest.
  struct LockCase {
    TPoint3D In, Back;
  };
  // In the third case the roll of 20 folds into the pitch: 30 - 20 = 10 at a yaw of 90.
  const LockCase locks[] = {{{90, 30, 0}, {90, 30, 0}}, {{-90, 30, 0}, {-90, 30, 0}}, {{90, 30, 20}, {90, 10, 0}}};
  for (const LockCase& c : locks) {
    EulerAnglesToMatrix3x3(c.In, 0, a);
    Matrix3x3ToEulerAngles(a, 0, back);
    EXPECT_POINT_NEAR(back, c.Back, 1e-3);
  }
}

TEST(UtilsMath, UnknownEulerOrderRaises) {
  // Every rejected order must raise with exactly this message.
  const std::string message = "unknown or spheric rotation is not supported";
  TMatrix m = TMatrix::Identity();
  TPoint3D angles{1, 2, 3};
  TQuaternion3D q;
  // Fails the test if the action returns normally, and checks the message of any rtl::Exception it
  // throws.
  auto expectRaise = [&](auto AAction) {
    try {
      AAction();
      ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  };
  expectRaise([&] { EulerAnglesToMatrix3x3(angles, 6, m); });
  expectRaise([&] { Matrix3x3ToEulerAngles(m, 6, angles); });
  expectRaise([&] { QuaternionToEulerAngles(TQuaternion3D::Identity(), 6, angles); });
  // The vector overload also rejects order 255.
  expectRaise([&] { QuaternionToEulerAngles(TVector3D({0, 0, 0, 1}), 255, angles); });
  expectRaise([&] { EulerAnglesToQuaternion(angles, 6, q); });
  // Nothing is written before the order is rejected, so m and angles keep their values.
  EXPECT_EQ(m, TMatrix::Identity());
  EXPECT_EQ(angles, TPoint3D({1, 2, 3}));
}

TEST(UtilsMath, DemoRotationsThroughEulerAngles) {
  // The scene objects keep Euler angles (order 0) and hand out quaternions; the demo
  // stores these for rotations of 35, 270 and 285 degrees about z.
  struct Case {
    float Stored[4];
    float Degrees;
  };
  // Stored as (x, y, z, w). Read back under order 0, 270 and 285 degrees come out as -90 and -75,
  // whose quaternions are the negatives of the stored ones. EXPECT_SAME_ROTATION accepts either
  // sign.
  const Case cases[] = {{{0, 0, 0.300706118345261f, 0.953716933727264f}, 35},
                        {{0, 0, 0.70710676908493f, -0.70710676908493f}, -90},
                        {{0, 0, 0.608761548995972f, -0.793353259563446f}, -75}};
  for (const Case& c : cases) {
    const TVector3D stored{c.Stored[0], c.Stored[1], c.Stored[2], c.Stored[3]};
    TPoint3D angles;
    QuaternionToEulerAngles(stored, 0, angles);
    EXPECT_POINT_NEAR(angles, TPoint3D({0, 0, c.Degrees}), 1e-4);
    EXPECT_SAME_ROTATION(EulerAnglesToQuaternion({0, 0, c.Degrees}, 0), QuaternionToQuaternion3D(stored), 1e-6);
  }
}

// ---- Matrix routines ----

TEST(UtilsMath, MatrixDecomposition) {
  // Scale, then rotate, then translate, in row-vector order. This leaves the translation exact for
  // an equality check and lets the row lengths carry the scales 2, 3 and 4.
  const TMatrix3D rotation = TMatrix3D::CreateRotationYawPitchRoll(0.3f, -0.8f, 1.9f);
  const TMatrix3D m = TMatrix3D::CreateScaling({2, 3, 4}) * rotation * TMatrix3D::CreateTranslation({5, 6, 7});
  EXPECT_POINT_NEAR(GetMatrixScale(m), TPoint3D({2, 3, 4}), 1e-5);
  EXPECT_EQ(GetMatrixTranslation(m), TPoint3D({5, 6, 7}));
  EXPECT_SAME_ROTATION(MatrixToQuaternion(m), TQuaternion3D::Create(rotation), 1e-6);
  EXPECT_MATRIX3_NEAR(GetMatrixRotation(m), Upper3x3(rotation), 1e-6);
  EXPECT_SAME_ROTATION(Matrix3x3ToQuaternion(Upper3x3(rotation)), TQuaternion3D::Create(rotation), 1e-6);
  // The scale is taken over all four entries of a row.
  TMatrix3D w = TMatrix3D::Identity();
  // The first row is (4, 0, 0, 3), and sqrt(16 + 9) = 5.
  w.m11 = 4;
  w.m14 = 3;
  EXPECT_FLOAT_EQ(GetMatrixScale(w).X, 5);
  // A zero row leaves no rotation to read.
  EXPECT_EQ(MatrixToQuaternion(TMatrix3D::CreateScaling({1, 0, 1})), TQuaternion3D::Identity());

  const TMatrix r3 = Upper3x3(rotation);
  // The 3x3 block is embedded with m44 = 1 and zeros in the translation and projection entries.
  const TMatrix3D placed = Matrix3x3ToMatrix3D(r3);
  EXPECT_EQ(Upper3x3(placed), r3);
  EXPECT_EQ(placed.m44, 1);
  EXPECT_EQ(placed.m41, 0);
  EXPECT_EQ(placed.m14, 0);
}

TEST(UtilsMath, ZeroMatrix) {
  TMatrix3D m;
  // All 16 entries are set, so the default contents of m do not matter.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.M(r, c) = 0.00005f;
  // Entries of 0.00005 and -0.0001 count as zero and 0.0002 does not, so the absolute limit lies
  // between 1e-4 and 2e-4. A NaN entry counts as non-zero.
  EXPECT_TRUE(IsZeroMatrix3D(m));
  m.m32 = 0.0002f;
  EXPECT_FALSE(IsZeroMatrix3D(m));
  m.m32 = -0.0001f;
  EXPECT_TRUE(IsZeroMatrix3D(m));
  m.m32 = kNaN;
  EXPECT_FALSE(IsZeroMatrix3D(m));
}

// ---- TMat3 ----

TEST(UtilsMatrices, RotationInverseAndProducts) {
  TMat3 r;
  // A quarter turn about z. Row ex is where x goes: (1, 0, 0) * r = (0, 1, 0).
  r.Set(TPoint3D{0, 0, 1}, float(mathtest::kPi / 2));
  EXPECT_POINT_NEAR(r.ex, TPoint3D({0, 1, 0}), 1e-7);
  EXPECT_POINT_NEAR(r.ey, TPoint3D({-1, 0, 0}), 1e-7);
  EXPECT_POINT_NEAR(r.ez, TPoint3D({0, 0, 1}), 1e-7);
  EXPECT_POINT_NEAR(TPoint3D({1, 0, 0}) * r, TPoint3D({0, 1, 0}), 1e-7);
  // Both operand orders give the same point product.
  EXPECT_EQ(r * TPoint3D({1, 2, 3}), TPoint3D({1, 2, 3}) * r);

  TMat3 tilted;
  // (1, 2, 2) / 3 is a unit axis. For a rotation the inverse equals the transpose, which is built
  // here from the columns.
  tilted.Set(TPoint3D{1, 2, 2} / 3, 0.9f);
  const TMat3 inv = tilted.Inverse();
  const TMat3 transposed = TMat3::Create(tilted.Column0(), tilted.Column1(), tilted.Column2());
  for (int i = 0; i < 3; ++i) EXPECT_POINT_NEAR(inv[i], transposed[i], 1e-6);

  // The reciprocals of 2, 4 and 8 are exact in float, so equality holds.
  const TMat3 diag = TMat3::Create(2, 0, 0, 0, 4, 0, 0, 0, 8).Inverse();
  EXPECT_EQ(diag, TMat3::Create(0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f));

  const TMat3 scale = TMat3::Create(2, 0, 0, 0, 1, 0, 0, 0, 1);
  // The rows of r are weighted by scale's diagonal: ex doubles to (0, 2, 0), while ey and ez are
  // unchanged.
  const TMat3 product = r * scale;
  EXPECT_POINT_NEAR(product.ex, TPoint3D({0, 2, 0}), 1e-6);
  EXPECT_POINT_NEAR(product.ey, TPoint3D({-1, 0, 0}), 1e-6);
  EXPECT_POINT_NEAR(product.ez, TPoint3D({0, 0, 1}), 1e-6);
}

TEST(UtilsMatrices, ConversionsAndRowAccess) {
  // Create takes entries row by row, so Column0 collects the first entry of each row: (1, 4, 7).
  const TMat3 m = TMat3::Create(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(m.Column0(), TPoint3D({1, 4, 7}));
  EXPECT_EQ(m.Column2(), TPoint3D({3, 6, 9}));
  // Conversion to TMatrix and back keeps every entry, and ToMatrix3D embeds like
  // Matrix3x3ToMatrix3D.
  const TMatrix asMatrix = m;
  EXPECT_EQ(asMatrix, TMatrix::Create(1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(TMat3(asMatrix), m);
  EXPECT_EQ(m.ToMatrix3D(), Matrix3x3ToMatrix3D(asMatrix));
  EXPECT_EQ(m.ToMatrix3D().m44, 1);
  // Create(0) equals the default, so a default TMat3 is all zeros.
  EXPECT_EQ(TMat3::Create(0), TMat3());
  EXPECT_EQ((m + m).ez, TPoint3D({14, 16, 18}));
  // m - 2m = -m, whose first row is (-1, -2, -3).
  EXPECT_EQ((m - m * 2).ex, TPoint3D({-1, -2, -3}));
  EXPECT_EQ(m[1], TPoint3D({4, 5, 6}));
  // Row indices outside 0..2 raise EAssertionFailed.
  EXPECT_THROW(m[3], rtl::EAssertionFailed);
  EXPECT_THROW(m[-1], rtl::EAssertionFailed);
}

// ---- Quaternions ----

TEST(UtilsQuaternions, FromMatrixBranches) {
  // W is last: the identity is (0, 0, 0, 1).
  EXPECT_VECTOR_NEAR(QuaternionFromMatrix(TMatrix3D::Identity()), TVector3D({0, 0, 0, 1}), 0);
  // The engine's formula reads the matrix in the column sense: for the platform's
  // row-vector rotation it gives the inverse rotation.
  const float s = std::sin(Rad(17.5)), c = std::cos(Rad(17.5));
  // The half angle of 35° is 17.5°, and the z part comes out as -sin.
  EXPECT_VECTOR_NEAR(QuaternionFromMatrix(TMatrix3D::CreateRotationZ(Rad(35))), TVector3D({0, 0, -s, c}), 1e-6);
  // Half turns: no positive trace, the largest diagonal entry decides.
  struct Case {
    TPoint3D Axis;
    TVector3D Q;
  };
  // With a zero trace, a half turn about each axis gives the unit quaternion on that axis with W =
  // 0.
  const Case cases[] = {{{1, 0, 0}, {1, 0, 0, 0}}, {{0, 1, 0}, {0, 1, 0, 0}}, {{0, 0, 1}, {0, 0, 1, 0}}};
  for (const Case& k : cases) {
    const TVector3D q = QuaternionFromMatrix(TMatrix3D::CreateRotation(k.Axis, Rad(180)));
    EXPECT_VECTOR_NEAR(q, k.Q, 1e-6);
  }
}

TEST(UtilsQuaternions, NormalizeEulerAndConversions) {
  // The length of (3, 4) is 5, giving (0.6, 0.8).
  EXPECT_VECTOR_NEAR(QuaternionNormalize({0, 0, 3, 4}), TVector3D({0, 0, 0.6f, 0.8f}), 1e-7);
  // Zero length, and even a length of 1e-31, gives the identity instead of a division.
  EXPECT_EQ(QuaternionNormalize({0, 0, 0, 0}), QuaternionIdentity());
  EXPECT_EQ(QuaternionNormalize({1e-31f, 0, 0, 0}), QuaternionIdentity());

  const float s = std::sin(0.35f), c = std::cos(0.35f);
  // These angles are radians: 0.7 gives the half angle 0.35. The third angle maps to z and the
  // first to x.
  EXPECT_VECTOR_NEAR(QuaternionFromEulerAngles({0, 0, 0.7f}), TVector3D({0, 0, s, c}), 1e-7);
  EXPECT_VECTOR_NEAR(QuaternionFromEulerAngles({0.7f, 0, 0}), TVector3D({s, 0, 0, c}), 1e-7);
  // Not normalised: the half-angle products of any angles already give unit length.
  const TVector3D q = QuaternionFromEulerAngles({0.3f, -1.2f, 2.0f});
  EXPECT_NEAR(q.X * q.X + q.Y * q.Y + q.Z * q.Z + q.W * q.W, 1, 1e-6);

  const TVector3D v{1, 2, 3, 4};
  // These conversions pass the components through unchanged, with W as the real part.
  EXPECT_EQ(QuaternionFromVector(v), v);
  EXPECT_EQ(QuaternionToVector(v), v);
  EXPECT_EQ(QuaternionToQuaternion3D(v), TQuaternion3D({{1, 2, 3}, 4}));
  TMatrix m;
  const TQuaternion3D rz = TQuaternion3D::Create({0, 0, 1}, 0.6f);
  // The rotation matrix from a quaternion matches the upper block of CreateRotationZ.
  QuaternionToMatrix3x3(ToVector(rz), m);
  EXPECT_MATRIX3_NEAR(m, Upper3x3(TMatrix3D::CreateRotationZ(0.6f)), 1e-6);
}

TEST(UtilsQuaternions, SlerpEdgeCases) {
  const TVector3D a = ToVector(TQuaternion3D::Create({1, 2, 3}, 0.8f));
  const TVector3D minusA = -a;
  TVector3D r;
  // Covers both ends and an interior weight.
  for (float t : {0.0f, 0.3f, 1.0f}) {
    QuaternionSlerp(a, a, r, t);  // equal: linear weights give A back
    EXPECT_VECTOR_NEAR(r, a, 1e-6) << t;
    QuaternionSlerp(a, minusA, r, t);  // opposite: the sign on A's weight gives -A throughout
    EXPECT_VECTOR_NEAR(r, minusA, 1e-6) << t;
  }
  // A negative dot product: -A at T = 0 (the same rotation as A), B at T = 1.
  const TVector3D b = -ToVector(TQuaternion3D::Create({0, 1, 0}, 0.5f));
  // Checks the premise that the dot product is negative. The assertion stops the test if it is
  // not.
  ASSERT_LT(a.X * b.X + a.Y * b.Y + a.Z * b.Z + a.W * b.W, 0);
  QuaternionSlerp(a, b, r, 0);
  EXPECT_VECTOR_NEAR(r, minusA, 1e-6);
  QuaternionSlerp(a, b, r, 1);
  EXPECT_VECTOR_NEAR(r, b, 1e-6);

  // The dot product covers all four components, so unit inputs give unit results.
  const TVector3D identity = QuaternionIdentity();
  // Halfway from the identity to a 90° turn about z is a 45° turn.
  const TVector3D quarter = ToVector(TQuaternion3D::Create({0, 0, 1}, Rad(90)));
  QuaternionSlerp(identity, quarter, r, 0.5f);
  EXPECT_VECTOR_NEAR(r, ToVector(TQuaternion3D::Create({0, 0, 1}, Rad(45))), 1e-6);
}
