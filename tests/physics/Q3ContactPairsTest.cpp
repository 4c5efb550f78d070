// The contact manager's one constraint per ordered collider pair: every pair is found again
// (a second AddContact makes nothing) through removals, the walk-order slots' compaction and
// the growth of the pair index, and a removed pair can be added again.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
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
    std::vector<int> madeAt(n * n, 0);  // when each live pair was made
    int clock = 0;
    // The first body's edges are kept up from the start, the others' made at the end.
    EXPECT_EQ(colliders[0]->Body()->GetFirstContactEdge(), nullptr);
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
            madeAt[i * n + j] = ++clock;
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
    // Each body's list runs newest first over exactly its live pairs, whether its edges were
    // kept up all along or made now.
    for (size_t b = 0; b < n; ++b) {
      std::vector<std::pair<int, PQ3ContactConstraint>> expected;
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (live[i * n + j] && (i == b || j == b)) expected.push_back({-madeAt[i * n + j], live[i * n + j]});
      std::sort(expected.begin(), expected.end());
      std::vector<PQ3ContactConstraint> walked;
      for (TQ3ContactEdge* e = colliders[b]->Body()->GetFirstContactEdge(); e; e = e->Next) walked.push_back(e->Constraint);
      ASSERT_EQ(walked.size(), expected.size()) << "body " << b;
      for (size_t e = 0; e < walked.size(); ++e) EXPECT_EQ(walked[e], expected[e].second) << "body " << b << ", edge " << e;
    }
    cm->RemoveContactsFromBody(colliders[1]->Body());
    int left = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) left += live[i * n + j] && i != 1 && j != 1 ? 1 : 0;
    EXPECT_EQ(cm->ContactCount(), left);
    EXPECT_EQ(colliders[1]->Body()->GetFirstContactEdge(), nullptr);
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

// The walk passes over a pair whose bodies both sleep and runs the narrow phase on one with
// an awake body, also after the bodies of removed pairs gave their places to other bodies.
TEST(Q3ContactPairs, TheWalkReadsTheRightBodiesAfterPairsCameAndWent) {
  TWorld w;
  TQ3ContactManager* cm = w.Scene()->GetContactManager();
  TQ3BoxCollider* a = TWorld::Box(w.Body({0, 0, 0}), {1, 1, 1});
  TQ3BoxCollider* b = TWorld::Box(w.Body({50, 0, 0}), {1, 1, 1});
  TQ3BoxCollider* c = TWorld::Box(w.Body({100, 0, 0}), {1, 1, 1});
  TQ3BoxCollider* d = TWorld::Box(w.Body({100, 0.5f, 0}), {1, 1, 1});
  PQ3ContactConstraint apart = cm->AddContact(a, b, 0);
  PQ3ContactConstraint resting = cm->AddContact(c, d, 0);
  ASSERT_TRUE(apart && resting);
  cm->RemoveContact(apart);
  // Two new awake bodies take the places the removed pair's bodies had.
  TQ3BoxCollider* f = TWorld::Box(w.Body({200, 0, 0}), {1, 1, 1});
  TQ3BoxCollider* g = TWorld::Box(w.Body({250, 0, 0}), {1, 1, 1});
  ASSERT_NE(cm->AddContact(f, g, 0), nullptr);
  c->Body()->SetToSleep(true);
  d->Body()->SetToSleep(true);
  cm->TestCollisions();
  EXPECT_FALSE(resting->HasFlag(ckColliding));  // both asleep: not walked
  EXPECT_EQ(cm->ContactCount(), 1);  // the awake pair was walked: its boxes are apart
  d->Body()->SetToAwake();
  cm->TestCollisions();
  EXPECT_TRUE(resting->HasFlag(ckColliding));
}

// A body's edge list runs newest first and names the other body, whether it is first walked
// before the pairs change (and kept up from then on) or only after.
TEST(Q3ContactPairs, EdgeListsFollowThePairsWheneverFirstWalked) {
  struct TCase {
    const char* Name;
    bool WalkFirst;
  } cases[] = {{"walked before the changes", true}, {"walked after the changes", false}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TWorld w;
    TQ3ContactManager* cm = w.Scene()->GetContactManager();
    TQ3Body* hub = w.Body({});
    TQ3BoxCollider* h = TWorld::Box(hub, {1, 1, 1});
    std::vector<TQ3Body*> others;
    std::vector<TQ3BoxCollider*> colliders;
    for (int i = 0; i < 8; ++i) {
      others.push_back(w.Body({float(i + 1) * 10, 0, 0}));
      colliders.push_back(TWorld::Box(others.back(), {1, 1, 1}));
    }
    if (k.WalkFirst) {
      EXPECT_EQ(hub->GetFirstContactEdge(), nullptr);
      EXPECT_EQ(others[0]->GetFirstContactEdge(), nullptr);
    }
    // The hub is body A of the even pairs and body B of the odd ones.
    std::vector<PQ3ContactConstraint> expected;  // oldest first
    for (size_t i = 0; i < others.size(); ++i)
      expected.push_back(i % 2 == 0 ? cm->AddContact(h, colliders[i], 0) : cm->AddContact(colliders[i], h, 0));
    for (size_t i : {size_t(0), size_t(3), size_t(7)}) cm->RemoveContact(expected[i]);
    expected = {expected[1], expected[2], expected[4], expected[5], expected[6]};
    expected.push_back(cm->AddContact(colliders[0], h, 0));
    std::vector<PQ3ContactConstraint> walked;
    for (TQ3ContactEdge* e = hub->GetFirstContactEdge(); e; e = e->Next) {
      walked.insert(walked.begin(), e->Constraint);
      EXPECT_EQ(e->Other(), e->Constraint->BodyA == hub ? e->Constraint->BodyB : e->Constraint->BodyA);
      if (e->Next) {
        EXPECT_EQ(e->Next->Prev, e);
      }
    }
    EXPECT_EQ(walked, expected);
    TQ3ContactEdge* first = others[0]->GetFirstContactEdge();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Constraint, expected.back());
    EXPECT_EQ(first->Other(), hub);
    EXPECT_EQ(first->Next, nullptr);
    EXPECT_EQ(others[3]->GetFirstContactEdge(), nullptr);
    cm->RemoveContactsFromBody(hub);
    EXPECT_EQ(hub->GetFirstContactEdge(), nullptr);
    EXPECT_EQ(others[0]->GetFirstContactEdge(), nullptr);
  }
}

}  // namespace
