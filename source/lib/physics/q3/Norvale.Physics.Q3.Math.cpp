#include "Norvale.Physics.Q3.Math.h"

#include <cmath>

namespace Norvale {

Single SafeInvert(Single A) { return std::abs(A) <= 1e-8f ? 0.0f : 1.0f / A; }

// Written as "negative or not" so that NaN counts as positive.
Single SignOf(Single A) { return A < 0 ? -1.0f : 1.0f; }

Single AbsValue(Single A) { return std::abs(A); }

Integer MinOfInt(Integer A, Integer B) { return A < B ? A : B; }
Integer MaxOfInt(Integer A, Integer B) { return A > B ? A : B; }
Single MinOfSingle(Single A, Single B) { return A < B ? A : B; }
Single MaxOfSingle(Single A, Single B) { return A > B ? A : B; }

Single ClampBetween(Single AMin, Single AMax, Single A) {
  if (A < AMin) return AMin;
  if (A > AMax) return AMax;
  return A;
}

Integer ClampBetweenInt(Integer AMin, Integer AMax, Integer A) {
  if (A < AMin) return AMin;
  if (A > AMax) return AMax;
  return A;
}

Single ClampToRange(Single A, Single AMin, Single AMax) { return ClampBetween(AMin, AMax, A); }

void SwapByte(Byte& A, Byte& B) {
  const Byte t = A;
  A = B;
  B = t;
}

}  // namespace Norvale
