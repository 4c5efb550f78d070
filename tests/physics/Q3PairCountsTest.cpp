// The contact manager's count per ordered collider pair against a std::map doing the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>

#include "Norvale.Physics.Q3.ContactManager.h"

namespace {

using namespace Norvale;

// Addresses only: the table never reads through them.
const TQ3Collider* Collider(std::uintptr_t AIndex) {
  // Indices map to distinct, non-null addresses 256 bytes apart from a nonzero base: index 3 gives
  // 0x10300, and index 0 gives 0x10000, never null.
  return reinterpret_cast<const TQ3Collider*>(std::uintptr_t(0x10000) + AIndex * 256);
}

// Each case applies the same random stream of increments and decrements to the table and to a
// std::map that keeps only pairs with a positive count, so the table's Size must equal the map's
// key count after every operation.
TEST(Q3PairCountsTest, CountsLikeAMapThroughGrowthAndRemoval) {
  struct TCase {
    const char* Name;
    unsigned Seed;
    int Colliders;
    int Operations;
    int IncrementPercent;
  } cases[] = {
      {"growing", 1, 200, 20000, 80},
      {"churning", 2, 60, 50000, 50},
      {"emptying", 3, 40, 20000, 20},
      {"few colliders, many repeats", 4, 5, 5000, 60},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQ3PairCounts table;
    std::map<std::pair<const TQ3Collider*, const TQ3Collider*>, int> reference;
    std::mt19937 rng(c.Seed);
    std::uniform_int_distribution<int> collider(0, c.Colliders - 1), percent(0, 99);
    for (int op = 0; op < c.Operations; ++op) {
      const TQ3Collider* a = Collider(std::uintptr_t(collider(rng)));
      const TQ3Collider* b = Collider(std::uintptr_t(collider(rng)));
      // The increment share sets the trend: at 80 percent most operations add, so the table grows;
      // at 20 percent most remove, so it drains towards empty.
      if (percent(rng) < c.IncrementPercent) {
        table.Increment(a, b);
        ++reference[{a, b}];
      } else {
        table.Decrement(a, b);
        const auto at = reference.find({a, b});
        // Decrementing an absent pair leaves the map unchanged, so the table must ignore it too; a
        // count that reaches zero erases the key, which is what Size is compared against.
        if (at != reference.end() && --at->second == 0) reference.erase(at);
      }
      ASSERT_EQ(table.Size(), reference.size()) << "after operation " << op;
    }
    // Every ordered pair is checked, including a collider paired with itself, so pairs never
    // incremented or already removed must read 0.
    for (int i = 0; i < c.Colliders; ++i)
      for (int j = 0; j < c.Colliders; ++j) {
        const auto at = reference.find({Collider(std::uintptr_t(i)), Collider(std::uintptr_t(j))});
        EXPECT_EQ(table.Count(Collider(std::uintptr_t(i)), Collider(std::uintptr_t(j))),
                  at == reference.end() ? 0 : at->second)
            << i << " " << j;
      }
  }
}

// Decrementing an empty table must add nothing; (1, 2) and (2, 1) are separate keys; a null
// collider is never stored, so Size stays 1.
TEST(Q3PairCountsTest, OrderMattersAndNullIsNeverCounted) {
  TQ3PairCounts table;
  EXPECT_EQ(table.Count(Collider(1), Collider(2)), 0);
  table.Decrement(Collider(1), Collider(2));
  table.Increment(Collider(1), Collider(2));
  EXPECT_EQ(table.Count(Collider(1), Collider(2)), 1);
  EXPECT_EQ(table.Count(Collider(2), Collider(1)), 0);
  table.Increment(nullptr, Collider(2));
  EXPECT_EQ(table.Count(nullptr, Collider(2)), 0);
  EXPECT_EQ(table.Size(), 1u);
}

}  // namespace
