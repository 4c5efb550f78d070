/*
 * Out-of-line maths for the 2D point and for the float colour, converting between packed bytes and
 * float channels.
 */
#include "fmx/Types2D.h"

#include <cmath>

namespace fmx {

Single TPointF::Length() const { return std::sqrt(X * X + Y * Y); }

TPointF TPointF::Normalize() const {
  const Single len = Length();
  if (len == 0) return *this;
  return {X / len, Y / len};
}

TAlphaColorF TAlphaColorF::Create(TAlphaColor AColor) {
  constexpr Single k = 1.0f / 255.0f;
  return {AlphaColorR(AColor) * k, AlphaColorG(AColor) * k, AlphaColorB(AColor) * k,
          AlphaColorA(AColor) * k};
}

namespace {
std::uint8_t ChannelToByte(Single AValue) {
  // The test is written as !(x > 0) so a NaN fails it and gives 0. For example, 0.5 gives
  // lround(127.5) = 128.
  if (!(AValue > 0)) return 0;  // also NaN
  if (AValue >= 1) return 255;
  return static_cast<std::uint8_t>(std::lround(static_cast<double>(AValue) * 255.0));
}
}  // namespace

TAlphaColor TAlphaColorF::ToAlphaColor() const {
  return MakeAlphaColor(ChannelToByte(R), ChannelToByte(G), ChannelToByte(B), ChannelToByte(A));
}

}  // namespace fmx
