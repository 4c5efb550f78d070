// Scalar helpers of the physics engine: guarded inverse, sign, min/max and clamps.
#pragma once

#include <cmath>

#include "rtl/Types.h"

namespace Norvale {

using rtl::Byte;
using rtl::Integer;
using rtl::Single;

// Inline, so that the solver loops are straight-line code.
// 0 when abs(A) <= 1e-8 (static bodies have zero mass), else 1 / A.
inline Single SafeInvert(Single A) { return std::abs(A) <= 1e-8f ? 0.0f : 1.0f / A; }
// 1 when A >= 0, also for -0.0 and NaN; else -1 (written as "negative or not").
inline Single SignOf(Single A) { return A < 0 ? -1.0f : 1.0f; }
inline Single AbsValue(Single A) { return std::abs(A); }
inline Integer MinOfInt(Integer A, Integer B) { return A < B ? A : B; }
inline Integer MaxOfInt(Integer A, Integer B) { return A > B ? A : B; }
// A when A < B (resp. A > B), else B: a NaN in A gives B.
inline Single MinOfSingle(Single A, Single B) { return A < B ? A : B; }
inline Single MaxOfSingle(Single A, Single B) { return A > B ? A : B; }
// Min when A < Min, else Max when A > Max, else A.
inline Single ClampBetween(Single AMin, Single AMax, Single A) {
  if (A < AMin) return AMin;
  if (A > AMax) return AMax;
  return A;
}
inline Integer ClampBetweenInt(Integer AMin, Integer AMax, Integer A) {
  if (A < AMin) return AMin;
  if (A > AMax) return AMax;
  return A;
}
// The same clamp with the value first.
inline Single ClampToRange(Single A, Single AMin, Single AMax) { return ClampBetween(AMin, AMax, A); }
inline void SwapByte(Byte& A, Byte& B) {
  const Byte t = A;
  A = B;
  B = t;
}

}  // namespace Norvale
