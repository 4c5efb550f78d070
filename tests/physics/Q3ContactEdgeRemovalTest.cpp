// A walk over a body's edges that removes the pair of the edge it stands on (directly, or
// from a listener inside the narrow phase's walk) reads that edge as ended and empty
// afterwards, and the body's list goes on with its other pairs; the edge serves the body's
// next pair.
#include <gtest/gtest.h>

#include <vector>

#include "Norvale.Physics.Q3.ContactManager.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

using namespace Norvale;
using q3test::TWorld;

namespace {

// Removes the pair of each edge of ABody it walks, reading the edge after the removal.
struct TRemovingWalk {
  std::vector<PQ3ContactConstraint> Removed;
  int EmptyAfterRemoval = 0;
  void Run(TQ3ContactManager* AManager, TQ3Body* ABody) {
    for (TQ3ContactEdge* e = ABody->GetFirstContactEdge(); e; e = e->Next) {
      Removed.push_back(e->Constraint);
      AManager->RemoveContact(e->Constraint);
      if (!e->Constraint && !e->Other() && !e->Prev && !e->Next) ++EmptyAfterRemoval;
    }
  }
};

class TRemovingListener : public TQ3ContactListener {
 public:
  TRemovingListener(TQ3ContactManager* AManager, TQ3Body* ABody) : FManager(AManager), FBody(ABody) {}
  void BeginContact(const PQ3ContactConstraint) override {
    if (Walk.Removed.empty()) Walk.Run(FManager, FBody);
  }
  TRemovingWalk Walk;

 private:
  TQ3ContactManager* FManager;
  TQ3Body* FBody;
};

TEST(Q3ContactEdgeRemoval, AWalkRemovingItsEdgesPairReadsTheEdgeAsEnded) {
  struct TCase {
    const char* Name;
    bool ByListener;  // else directly, after the pairs were added
  } cases[] = {{"walked directly", false}, {"walked by a listener in BeginContact", true}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    rtl::TFakeClockScope clock;
    TWorld w;
    TQ3ContactManager* cm = w.Scene()->GetContactManager();
    TQ3Body* ground = w.Body({0, 1, 0}, eStaticBody);
    TQ3BoxCollider* g = TWorld::Box(ground, {40, 1, 40});
    std::vector<TQ3BoxCollider*> boxes;
    for (int i = 0; i < 4; ++i) boxes.push_back(TWorld::Box(w.Body({float(i) * 4 - 6, 0.05f, 0}), {1, 1, 1}));
    TRemovingListener listener(cm, ground);
    TRemovingWalk direct;
    TRemovingWalk& walk = k.ByListener ? listener.Walk : direct;
    if (k.ByListener) {
      w.Scene()->SetContactListener(&listener);
      w.Scene()->SetActive(true);
      w.Scene()->Step();
      w.Scene()->SetContactListener(nullptr);
    } else {
      for (TQ3BoxCollider* b : boxes) ASSERT_NE(cm->AddContact(g, b, 0), nullptr);
      direct.Run(cm, ground);
    }
    // The walk stops at the edge it emptied; the ground keeps its other pairs.
    ASSERT_EQ(walk.Removed.size(), 1u);
    EXPECT_EQ(walk.EmptyAfterRemoval, 1);
    std::vector<PQ3ContactConstraint> left;
    for (TQ3ContactEdge* e = ground->GetFirstContactEdge(); e; e = e->Next) {
      EXPECT_NE(e->Constraint, walk.Removed[0]);
      EXPECT_EQ(e->Other(), e->Constraint->A == g ? e->Constraint->BodyB : e->Constraint->BodyA);
      left.push_back(e->Constraint);
    }
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(cm->ContactCount(), 3);
    // The next pair of the ground is found first in its list.
    TQ3Body* extra = w.Body({20, 0.05f, 0});
    const PQ3ContactConstraint added = cm->AddContact(g, TWorld::Box(extra, {1, 1, 1}), 0);
    ASSERT_NE(added, nullptr);
    TQ3ContactEdge* first = ground->GetFirstContactEdge();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Constraint, added);
    EXPECT_EQ(first->Other(), extra);
    EXPECT_EQ(first->Prev, nullptr);
    ASSERT_NE(first->Next, nullptr);
    EXPECT_EQ(first->Next->Prev, first);
  }
}

}  // namespace
