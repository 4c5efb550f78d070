// Scalar helpers of the physics engine: guarded inverse, sign, min/max and clamps.
#pragma once

#include "rtl/Types.h"

namespace Norvale {

using rtl::Byte;
using rtl::Integer;
using rtl::Single;

// 0 when abs(A) <= 1e-8 (static bodies have zero mass), else 1 / A.
Single SafeInvert(Single A);
// 1 when A >= 0, also for -0.0 and NaN; else -1.
Single SignOf(Single A);
Single AbsValue(Single A);
Integer MinOfInt(Integer A, Integer B);
Integer MaxOfInt(Integer A, Integer B);
// A when A < B (resp. A > B), else B: a NaN in A gives B.
Single MinOfSingle(Single A, Single B);
Single MaxOfSingle(Single A, Single B);
// Min when A < Min, else Max when A > Max, else A.
Single ClampBetween(Single AMin, Single AMax, Single A);
Integer ClampBetweenInt(Integer AMin, Integer AMax, Integer A);
// The same clamp with the value first.
Single ClampToRange(Single A, Single AMin, Single AMax);
void SwapByte(Byte& A, Byte& B);

}  // namespace Norvale
