// Basic value types of the runtime-library layer. Engine code uses these names so
// that record layouts and integer widths match what files and shaders expect.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace rtl {

using Integer = std::int32_t;
using Cardinal = std::uint32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using SmallInt = std::int16_t;
using ShortInt = std::int8_t;
using Word = std::uint16_t;
using Byte = std::uint8_t;
using NativeInt = std::intptr_t;
using NativeUInt = std::uintptr_t;
using Single = float;
using Double = double;
// The engine never needs more than double precision; Extended is kept as a name only.
using Extended = double;
using LongBool = bool;
using TBytes = std::vector<Byte>;

// A date and time as days since 1899-12-30 with the time as the fraction. A distinct type
// (not a plain double) so that overloads and tagged values can tell it from a number.
struct TDateTime {
  double Value = 0.0;
  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double AValue) : Value(AValue) {}
  constexpr operator double() const { return Value; }
};

// Seconds between 1899-12-30 and 1970-01-01.
inline constexpr double UnixDateDelta = 25569.0;

}  // namespace rtl

namespace rtl {

// A set of enumeration values (up to 64), as the framework's "set of" types.
template <class E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> AItems) {
    for (E e : AItems) Include(e);
  }
  static constexpr TSet FromMask(std::uint64_t AMask) {
    TSet s;
    s.FMask = AMask;
    return s;
  }
  constexpr bool Contains(E AItem) const { return (FMask & Bit(AItem)) != 0; }
  constexpr TSet& Include(E AItem) {
    FMask |= Bit(AItem);
    return *this;
  }
  constexpr TSet& Exclude(E AItem) {
    FMask &= ~Bit(AItem);
    return *this;
  }
  constexpr bool Empty() const { return FMask == 0; }
  constexpr std::uint64_t Mask() const { return FMask; }
  constexpr TSet operator+(TSet AOther) const { return FromMask(FMask | AOther.FMask); }
  constexpr TSet operator-(TSet AOther) const { return FromMask(FMask & ~AOther.FMask); }
  constexpr TSet operator*(TSet AOther) const { return FromMask(FMask & AOther.FMask); }
  constexpr bool operator==(const TSet&) const = default;

 private:
  static constexpr std::uint64_t Bit(E AItem) { return std::uint64_t{1} << static_cast<unsigned>(AItem); }
  std::uint64_t FMask = 0;
};

}  // namespace rtl
