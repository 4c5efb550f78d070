// Helpers shared by the physics suites: point comparisons and a seeded random source.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "Norvale.Physics.Q3.Geometry.h"

namespace q3test {

using fmx::TPoint3D;

// Passes only when every axis differs by at most ATolerance, a per-axis box rather than a
// distance: (0.1, 0.1, 0.1) is within 0.1 of the origin though about 0.17 away.
inline ::testing::AssertionResult PointNear(const TPoint3D& AActual, const TPoint3D& AExpected, float ATolerance) {
  if (std::abs(AActual.X - AExpected.X) <= ATolerance && std::abs(AActual.Y - AExpected.Y) <= ATolerance &&
      std::abs(AActual.Z - AExpected.Z) <= ATolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << AActual.X << ", " << AActual.Y << ", " << AActual.Z
                                       << ") is not within " << ATolerance << " of (" << AExpected.X << ", "
                                       << AExpected.Y << ", " << AExpected.Z << ")";
}

// Deterministic: every run sees the same cases.
class TRandom {
 public:
  // One seed always replays the same engine sequence.
  explicit TRandom(unsigned ASeed) : FEngine(ASeed) {}
  float Uniform(float ALow, float AHigh) { return std::uniform_real_distribution<float>(ALow, AHigh)(FEngine); }
  int Int(int ALow, int AHigh) { return std::uniform_int_distribution<int>(ALow, AHigh)(FEngine); }
  TPoint3D Point(float ALow, float AHigh) { return {Uniform(ALow, AHigh), Uniform(ALow, AHigh), Uniform(ALow, AHigh)}; }
  TPoint3D UnitVector() {
    for (;;) {
      const TPoint3D p = Point(-1, 1);
      const float l = std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z);
      // Rejection sampling: points outside the unit ball are dropped so directions come out
      // uniform, and points shorter than 0.1 are dropped so the division never blows up or divides
      // by zero.
      if (l > 0.1f && l <= 1) return p / l;
    }
  }

 private:
  std::mt19937 FEngine;
};

// FNV-1a over the bytes of each value added: the golden hashes of the determinism suites.
class THash {
 public:
  template <class T>
  void Add(const T& AValue) {
    unsigned char bytes[sizeof(T)];
    // Hashes the raw object bytes, so padding and the sign of zero count: 0.0f and -0.0f give
    // different hashes.
    std::memcpy(bytes, static_cast<const void*>(&AValue), sizeof(T));
    for (unsigned char b : bytes) {
      FValue ^= b;
      // The 64-bit FNV prime; XOR before multiply makes this the 1a variant, and byte order
      // matters.
      FValue *= 1099511628211ull;
    }
  }
  std::uint64_t Value() const { return FValue; }

 private:
  // The 64-bit FNV offset basis, so an empty hash starts here.
  std::uint64_t FValue = 14695981039346656037ull;
};

}  // namespace q3test
