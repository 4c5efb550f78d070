// The framework's two-dimensional value types and colours: TPointF, TRectF, the packed
// colour TAlphaColor with its named colours, and the floating-point colour TAlphaColorF.
// (fmx/Types.h holds the timer component; these records live apart from it.)
#pragma once

#include <cstdint>

#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Single;

// A point (or a size) in single precision.
struct TPointF {
  Single X = 0;
  Single Y = 0;

  static constexpr TPointF Create(Single AX, Single AY) { return {AX, AY}; }
  static constexpr TPointF Zero() { return {}; }

  constexpr TPointF operator+(const TPointF& B) const { return {X + B.X, Y + B.Y}; }
  constexpr TPointF operator-(const TPointF& B) const { return {X - B.X, Y - B.Y}; }
  constexpr TPointF operator-() const { return {-X, -Y}; }
  constexpr TPointF operator*(Single F) const { return {X * F, Y * F}; }
  constexpr TPointF operator/(Single F) const { return {X / F, Y / F}; }
  constexpr bool operator==(const TPointF&) const = default;

  Single Length() const;
  Single Distance(const TPointF& B) const { return (*this - B).Length(); }
  constexpr Single DotProduct(const TPointF& B) const { return X * B.X + Y * B.Y; }
  // The point divided by its length; a zero point stays zero.
  TPointF Normalize() const;
};

// A rectangle by its edges (Width = Right - Left, Height = Bottom - Top); Y grows
// downwards.
struct TRectF {
  Single Left = 0;
  Single Top = 0;
  Single Right = 0;
  Single Bottom = 0;

  static constexpr TRectF Create(Single ALeft, Single ATop, Single ARight, Single ABottom) {
    return {ALeft, ATop, ARight, ABottom};
  }
  static constexpr TRectF Create(const TPointF& ATopLeft, Single AWidth, Single AHeight) {
    return {ATopLeft.X, ATopLeft.Y, ATopLeft.X + AWidth, ATopLeft.Y + AHeight};
  }
  constexpr Single Width() const { return Right - Left; }
  constexpr Single Height() const { return Bottom - Top; }
  constexpr TPointF TopLeft() const { return {Left, Top}; }
  constexpr TPointF BottomRight() const { return {Right, Bottom}; }
  constexpr TPointF CenterPoint() const { return {(Left + Right) / 2, (Top + Bottom) / 2}; }
  // Width or height not above zero.
  constexpr bool IsEmpty() const { return !(Right > Left) || !(Bottom > Top); }
  // Left <= X < Right and Top <= Y < Bottom.
  constexpr bool Contains(const TPointF& P) const {
    return P.X >= Left && P.X < Right && P.Y >= Top && P.Y < Bottom;
  }
  constexpr bool operator==(const TRectF&) const = default;
};

// A packed colour: alpha in bits 24..31, red 16..23, green 8..15, blue 0..7 (so the bytes
// in memory are B, G, R, A, as in a 32-bit BGRA bitmap). A type of its own so that the
// type information and overloads can tell a colour from a Cardinal.
enum class TAlphaColor : std::uint32_t {};

constexpr TAlphaColor MakeAlphaColor(std::uint8_t AR, std::uint8_t AG, std::uint8_t AB,
                                     std::uint8_t AA = 0xFF) {
  return TAlphaColor((std::uint32_t(AA) << 24) | (std::uint32_t(AR) << 16) |
                     (std::uint32_t(AG) << 8) | std::uint32_t(AB));
}
constexpr std::uint32_t AlphaColorToCardinal(TAlphaColor C) { return static_cast<std::uint32_t>(C); }
constexpr std::uint8_t AlphaColorA(TAlphaColor C) { return std::uint8_t(std::uint32_t(C) >> 24); }
constexpr std::uint8_t AlphaColorR(TAlphaColor C) { return std::uint8_t(std::uint32_t(C) >> 16); }
constexpr std::uint8_t AlphaColorG(TAlphaColor C) { return std::uint8_t(std::uint32_t(C) >> 8); }
constexpr std::uint8_t AlphaColorB(TAlphaColor C) { return std::uint8_t(std::uint32_t(C)); }

// Named colours (the web colour values, opaque except claNull).
inline constexpr TAlphaColor claNull = TAlphaColor(0x00000000);
inline constexpr TAlphaColor claBlack = TAlphaColor(0xFF000000);
inline constexpr TAlphaColor claWhite = TAlphaColor(0xFFFFFFFF);
inline constexpr TAlphaColor claRed = TAlphaColor(0xFFFF0000);
inline constexpr TAlphaColor claGreen = TAlphaColor(0xFF008000);
inline constexpr TAlphaColor claLime = TAlphaColor(0xFF00FF00);
inline constexpr TAlphaColor claBlue = TAlphaColor(0xFF0000FF);
inline constexpr TAlphaColor claYellow = TAlphaColor(0xFFFFFF00);
inline constexpr TAlphaColor claCyan = TAlphaColor(0xFF00FFFF);
inline constexpr TAlphaColor claMagenta = TAlphaColor(0xFFFF00FF);
inline constexpr TAlphaColor claGray = TAlphaColor(0xFF808080);
inline constexpr TAlphaColor claSilver = TAlphaColor(0xFFC0C0C0);
inline constexpr TAlphaColor claDarkgray = TAlphaColor(0xFFA9A9A9);
inline constexpr TAlphaColor claLightgray = TAlphaColor(0xFFD3D3D3);
inline constexpr TAlphaColor claOrange = TAlphaColor(0xFFFFA500);
inline constexpr TAlphaColor claCoral = TAlphaColor(0xFFFF7F50);
inline constexpr TAlphaColor claCornflowerblue = TAlphaColor(0xFF6495ED);
inline constexpr TAlphaColor claYellowgreen = TAlphaColor(0xFF9ACD32);
inline constexpr TAlphaColor claNavy = TAlphaColor(0xFF000080);
inline constexpr TAlphaColor claMaroon = TAlphaColor(0xFF800000);
inline constexpr TAlphaColor claPurple = TAlphaColor(0xFF800080);
inline constexpr TAlphaColor claTeal = TAlphaColor(0xFF008080);
inline constexpr TAlphaColor claOlive = TAlphaColor(0xFF808000);

// A colour of four Singles, each nominally in [0, 1].
struct TAlphaColorF {
  Single R = 0;
  Single G = 0;
  Single B = 0;
  Single A = 0;

  static constexpr TAlphaColorF Create(Single AR, Single AG, Single AB, Single AA = 1) {
    return {AR, AG, AB, AA};
  }
  // Each byte of the packed colour divided by 255.
  static TAlphaColorF Create(TAlphaColor AColor);
  // Each channel clamped to [0, 1] (a NaN counts as 0), times 255, rounded to the nearest
  // byte with halves away from zero.
  TAlphaColor ToAlphaColor() const;

  constexpr TAlphaColorF operator+(const TAlphaColorF& C) const { return {R + C.R, G + C.G, B + C.B, A + C.A}; }
  constexpr TAlphaColorF operator-(const TAlphaColorF& C) const { return {R - C.R, G - C.G, B - C.B, A - C.A}; }
  constexpr TAlphaColorF operator*(Single F) const { return {R * F, G * F, B * F, A * F}; }
  constexpr bool operator==(const TAlphaColorF&) const = default;
};

NV_RECORD_INFO(TPointF, "TPointF")
NV_RECORD_INFO(TRectF, "TRectF")
NV_RECORD_INFO(TAlphaColorF, "TAlphaColorF")
NV_INTEGER_INFO(TAlphaColor, "TAlphaColor", otULong)

}  // namespace fmx
