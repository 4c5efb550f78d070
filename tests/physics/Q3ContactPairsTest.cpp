// The contact manager's one constraint per ordered collider pair: every pair is found again
// (a second AddContact makes nothing) through removals, the walk-order slots' compaction and
// the growth of the pair index, and a removed pair can be added again.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Norvale.Physics.Q3.ContactManager.h"
#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"

using namespace Norvale;
using q3test::TWorld;

namespace {

TEST(Q3ContactPairs, EveryPairIsFoundThroughRemovalCompactionAndGrowth) {
  struct TCase {
    const char* Name;
    int Bodies;
    int RemovePercent;
    int Rounds;
  } cases[] = {
      {"few pairs", 5, 30, 3},
      {"half removed each round", 40, 50, 4},
      {"most removed each round", 40, 90, 4},
      {"few removed each round", 60, 5, 3},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TWorld w;
    TQ3ContactManager* cm = w.Scene()->GetContactManager();
    std::vector<TQ3BoxCollider*> colliders;
    for (int i = 0; i < k.Bodies; ++i) colliders.push_back(TWorld::Box(w.Body({float(i) * 10, 0, 0}), {1, 1, 1}));
    const auto n = size_t(k.Bodies);
    std::vector<PQ3ContactConstraint> live(n * n, nullptr);
    std::mt19937 rng(unsigned(k.Bodies * 100 + k.RemovePercent));
    std::uniform_int_distribution<int> percent(0, 99);
    for (int round = 0; round < k.Rounds; ++round) {
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
          if (i == j) continue;
          PQ3ContactConstraint made = cm->AddContact(colliders[i], colliders[j], 0);
          if (live[i * n + j]) {
            ASSERT_EQ(made, nullptr) << "round " << round << ", pair " << i << " " << j;
          } else {
            ASSERT_NE(made, nullptr) << "round " << round << ", pair " << i << " " << j;
            EXPECT_EQ(made->A, colliders[i]);
            EXPECT_EQ(made->B, colliders[j]);
            live[i * n + j] = made;
          }
        }
      for (PQ3ContactConstraint& c : live)
        if (c && percent(rng) < k.RemovePercent) {
          cm->RemoveContact(c);
          c = nullptr;
        }
    }
    int count = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        if (!live[i * n + j]) continue;
        ++count;
        EXPECT_EQ(cm->AddContact(colliders[i], colliders[j], 0), nullptr) << i << " " << j;
      }
    EXPECT_EQ(cm->ContactCount(), count);
  }
}

TEST(Q3ContactPairs, AUserKindsSecondConstraintKeepsThePairKnown) {
  TWorld w;
  TQ3ContactManager* cm = w.Scene()->GetContactManager();
  TQ3BoxCollider* a = TWorld::Box(w.Body({}), {1, 1, 1});
  TQ3BoxCollider* b = TWorld::Box(w.Body({5, 0, 0}), {1, 1, 1});
  PQ3ContactConstraint first = cm->AddContact(a, b, 0);
  ASSERT_NE(first, nullptr);
  PQ3ContactConstraint second = cm->AddContact(a, b, Q3Kind(ckUser1));
  ASSERT_NE(second, nullptr);
  cm->RemoveContact(first);
  EXPECT_EQ(cm->AddContact(a, b, 0), nullptr);  // the second one still stands for the pair
  cm->RemoveContact(second);
  EXPECT_NE(cm->AddContact(a, b, 0), nullptr);
  EXPECT_NE(cm->AddContact(b, a, 0), nullptr);  // the other order is another pair
}

}  // namespace
