// The determinism gate's recorded hashes (Q3DeterminismTest): regenerate a value only for a
// deliberate change of behaviour, and say which in the commit.
#pragma once

#include <cstdint>

namespace q3golden {

inline constexpr std::uint64_t kPile1000 = 0xfcea5bd017a3e8a2ull;
inline constexpr std::uint64_t kStackOfFive = 0x67bb57f5a9af9f3full;
inline constexpr std::uint64_t kDemoJoints = 0x1f1936766eda86e6ull;
inline constexpr std::uint64_t kShapesOnMesh = 0x6388bdf573dec7c8ull;

}  // namespace q3golden
