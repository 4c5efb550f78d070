// Comparison helpers shared by the math suites.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fmx/Types3D.h"

namespace mathtest {

// A predicate-formatter for EXPECT_PRED_FORMAT3. The char* parameters are the expression texts,
// and the tolerance text is unused. The check is per component with an absolute tolerance.
inline ::testing::AssertionResult PointNear(const char* AExpr, const char* BExpr, const char*,
                                            const fmx::TPoint3D& A, const fmx::TPoint3D& B, double ATol) {
  // A NaN in either point makes the comparison false and fails.
  if (std::abs(A.X - B.X) <= ATol && std::abs(A.Y - B.Y) <= ATol && std::abs(A.Z - B.Z) <= ATol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << AExpr << " = (" << A.X << ", " << A.Y << ", " << A.Z << ") vs " << BExpr
                                       << " = (" << B.X << ", " << B.Y << ", " << B.Z << "), tolerance " << ATol;
}

// Same as PointNear, with W compared as well.
inline ::testing::AssertionResult VectorNear(const char* AExpr, const char* BExpr, const char*,
                                             const fmx::TVector3D& A, const fmx::TVector3D& B, double ATol) {
  if (std::abs(A.X - B.X) <= ATol && std::abs(A.Y - B.Y) <= ATol && std::abs(A.Z - B.Z) <= ATol &&
      std::abs(A.W - B.W) <= ATol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << AExpr << " = (" << A.X << ", " << A.Y << ", " << A.Z << ", " << A.W
                                       << ") vs " << BExpr << " = (" << B.X << ", " << B.Y << ", " << B.Z << ", "
                                       << B.W << "), tolerance " << ATol;
}

// Checks all 16 entries. The negated <= makes NaN fail, and the failure names the first entry that
// differs, 1-based (for example m32).
inline ::testing::AssertionResult MatrixNear(const char* AExpr, const char* BExpr, const char*,
                                             const fmx::TMatrix3D& A, const fmx::TMatrix3D& B, double ATol) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(std::abs(A.M(r, c) - B.M(r, c)) <= ATol))
        return ::testing::AssertionFailure() << AExpr << " and " << BExpr << " differ at m" << r + 1 << c + 1 << ": "
                                             << A.M(r, c) << " vs " << B.M(r, c) << ", tolerance " << ATol;
  return ::testing::AssertionSuccess();
}

// Like MatrixNear, but only the first three rows and columns.
inline ::testing::AssertionResult Matrix3Near(const char* AExpr, const char* BExpr, const char*,
                                              const fmx::TMatrix& A, const fmx::TMatrix& B, double ATol) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!(std::abs(A.M(r, c) - B.M(r, c)) <= ATol))
        return ::testing::AssertionFailure() << AExpr << " and " << BExpr << " differ at m" << r + 1 << c + 1 << ": "
                                             << A.M(r, c) << " vs " << B.M(r, c) << ", tolerance " << ATol;
  return ::testing::AssertionSuccess();
}

// The same rotation: q or -q.
inline ::testing::AssertionResult SameRotation(const char* AExpr, const char* BExpr, const char*,
                                               const fmx::TQuaternion3D& A, const fmx::TQuaternion3D& B,
                                               double ATol) {
  // Tries B as given and then -B, each with a per-component absolute tolerance. Neither input is
  // normalised.
  for (double sign : {1.0, -1.0}) {
    if (std::abs(A.ImagPart.X - sign * B.ImagPart.X) <= ATol && std::abs(A.ImagPart.Y - sign * B.ImagPart.Y) <= ATol &&
        std::abs(A.ImagPart.Z - sign * B.ImagPart.Z) <= ATol && std::abs(A.RealPart - sign * B.RealPart) <= ATol)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << AExpr << " = (" << A.ImagPart.X << ", " << A.ImagPart.Y << ", "
                                       << A.ImagPart.Z << ", " << A.RealPart << ") is not the rotation " << BExpr
                                       << " = (" << B.ImagPart.X << ", " << B.ImagPart.Y << ", " << B.ImagPart.Z
                                       << ", " << B.RealPart << ")";
}

inline constexpr double kPi = 3.14159265358979323846;
// Degrees to radians in float, for example 180 to kPi.
inline float Rad(double ADegrees) { return float(ADegrees * kPi / 180.0); }

}  // namespace mathtest

// The wrappers pass the expression texts, so failures print the source expressions. The ASSERT
// form ends the current test function.
#define EXPECT_POINT_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::mathtest::PointNear, a, b, tol)
#define ASSERT_POINT_NEAR(a, b, tol) ASSERT_PRED_FORMAT3(::mathtest::PointNear, a, b, tol)
#define EXPECT_VECTOR_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::mathtest::VectorNear, a, b, tol)
#define EXPECT_MATRIX_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::mathtest::MatrixNear, a, b, tol)
#define EXPECT_MATRIX3_NEAR(a, b, tol) EXPECT_PRED_FORMAT3(::mathtest::Matrix3Near, a, b, tol)
#define EXPECT_SAME_ROTATION(a, b, tol) EXPECT_PRED_FORMAT3(::mathtest::SameRotation, a, b, tol)
