// Integer points and rectangles of the framework (pixel areas of bitmaps and render
// targets). Right and Bottom are exclusive: Width = Right - Left.
#pragma once

#include <algorithm>

#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

struct TPoint {
  rtl::Integer X = 0;
  rtl::Integer Y = 0;
  constexpr bool operator==(const TPoint&) const = default;
};
NV_RECORD_INFO(TPoint, "TPoint")

struct TRect {
  rtl::Integer Left = 0;
  rtl::Integer Top = 0;
  rtl::Integer Right = 0;
  rtl::Integer Bottom = 0;

  static constexpr TRect Create(rtl::Integer ALeft, rtl::Integer ATop, rtl::Integer ARight, rtl::Integer ABottom) {
    return {ALeft, ATop, ARight, ABottom};
  }
  constexpr rtl::Integer Width() const { return Right - Left; }
  constexpr rtl::Integer Height() const { return Bottom - Top; }
  constexpr bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  // The common area of both (empty when they do not overlap).
  constexpr TRect Intersect(const TRect& B) const {
    TRect r{std::max(Left, B.Left), std::max(Top, B.Top), std::min(Right, B.Right), std::min(Bottom, B.Bottom)};
    if (r.IsEmpty()) return {};
    return r;
  }
  constexpr bool operator==(const TRect&) const = default;
};

}  // namespace fmx
