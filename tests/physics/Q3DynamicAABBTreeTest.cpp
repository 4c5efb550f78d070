/*
 * Tests the dynamic AABB tree by inserting, moving, removing and querying proxies, checking
 * results against exact expected values or against a brute-force map of live boxes. TCollect
 * records every leaf index a query reports and can end the query after Limit hits. QueryBox and
 * QuerySegment wrap the two query forms and return the distinct indexes. SegmentHitsBox is an
 * independent segment test, and CheckStructure walks the nodes from the root to check links,
 * heights, combined boxes and leaf counts. The random test uses all of these: it compares queries
 * with brute force every 10 operations and checks structure and balance every 100.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "Norvale.Physics.Q3.DynamicAABBTree.h"
#include "Q3TestSupport.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using Tree = TQ3DynamicAABBTree;

namespace {

// Query callback that stores indexes in report order; returning false from TreeCallBack asks the
// tree to stop the query.
class TCollect : public TQ3QueryCallbackObject {
  NV_CLASS(TCollect, TQ3QueryCallbackObject)
 public:
  bool TreeCallBack(rtl::Integer index) override {
    Found.push_back(index);
    // Keeps going while fewer than Limit indexes are stored; with Limit 1 the first call stores
    // one index and returns false because 1 < 1 fails.
    return int(Found.size()) < Limit;
  }
  std::set<int> Set() const { return {Found.begin(), Found.end()}; }
  std::vector<int> Found;
  int Limit = INT_MAX;
};
NV_IMPLEMENT_CLASS(TCollect, "Norvale.Tests.Physics")

TQ3AABB Box(float AX, float AY, float AZ, float AHalf) {
  // Cube centred on (AX, AY, AZ) with half-size AHalf, so Box(0, 0, 0, 1) spans -1 .. 1 on each
  // axis.
  return TQ3AABB::FromMinMax(VecMake(AX - AHalf, AY - AHalf, AZ - AHalf), VecMake(AX + AHalf, AY + AHalf, AZ + AHalf));
}

// Moves every face outwards by AMargin; a negative margin shrinks the box, as the random test does
// with -1e-3.
TQ3AABB Grow(const TQ3AABB& B, float AMargin) {
  const TPoint3D m{AMargin, AMargin, AMargin};
  return {B.Min - m, B.Max + m};
}

std::set<int> QueryBox(Tree& ATree, const TQ3AABB& B) {
  TCollect cb;
  ATree.Query(&cb, B);
  // Found keeps duplicates while Set drops them, so the sizes differ exactly when some leaf was
  // reported more than once.
  EXPECT_EQ(cb.Found.size(), cb.Set().size()) << "a leaf reported twice";
  return cb.Set();
}

std::set<int> QuerySegment(Tree& ATree, const TPoint3D& AFrom, const TPoint3D& ADir, float AT) {
  TCollect cb;
  TQ3RaycastData ray;
  // The segment runs from AFrom to AFrom + ADir * AT, since the length counts ADir lengths; the
  // random test passes (p1 - p0) * 0.5 with 2 to end at p1.
  ray.Set(AFrom, ADir, AT);
  ATree.Query(&cb, ray);
  return cb.Set();
}

// Segment against closed box by clipping in double precision.
bool SegmentHitsBox(const TPoint3D& P0, const TPoint3D& P1, const TQ3AABB& B) {
  // Slab clipping: [lo, hi] starts as the whole segment and each axis narrows it to the part
  // between that axis's two faces.
  double lo = 0, hi = 1;
  const double p[3] = {P0.X, P0.Y, P0.Z}, q[3] = {P1.X, P1.Y, P1.Z};
  const double mn[3] = {B.Min.X, B.Min.Y, B.Min.Z}, mx[3] = {B.Max.X, B.Max.Y, B.Max.Z};
  for (int i = 0; i < 3; ++i) {
    const double d = q[i] - p[i];
    // Segment parallel to this slab: it can only hit if its fixed coordinate lies between the
    // faces.
    if (d == 0) {
      if (p[i] < mn[i] || p[i] > mx[i]) return false;
      continue;
    }
    double t0 = (mn[i] - p[i]) / d, t1 = (mx[i] - p[i]) / d;
    // A negative d reverses entry and exit, so the smaller parameter must be the entry.
    if (t0 > t1) std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
    // Only a strictly empty interval misses, so a segment just touching a face or edge (lo == hi)
    // counts as a hit, matching a closed box.
    if (lo > hi) return false;
  }
  return true;
}

// Walks the tree and checks what Validate does not: links, heights, boxes, leaves.
// Returns the height of the tree (-1 when empty).
int CheckStructure(const Tree& ATree, const std::map<int, TQ3AABB>& ALive) {
  if (ATree.Root() == Tree::Null) {
    EXPECT_TRUE(ALive.empty());
    EXPECT_EQ(ATree.Count(), 0);
    return -1;
  }
  int leaves = 0, nodes = 0;
  // Iterative depth-first walk with an explicit stack, visiting each reachable node once.
  std::vector<int> stack{ATree.Root()};
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    ++nodes;
    const Tree::TNode& n = ATree.GetNode(id);
    // Leaf node ids are the proxy indexes handed out by Insert, so each leaf must appear in ALive.
    if (n.IsLeaf()) {
      ++leaves;
      EXPECT_EQ(n.Height, 0);
      EXPECT_EQ(n.Left, Tree::Null);
      EXPECT_TRUE(ALive.count(id)) << "leaf " << id << " is not a live proxy";
      continue;
    }
    const Tree::TNode& l = ATree.GetNode(n.Left);
    const Tree::TNode& r = ATree.GetNode(n.Right);
    EXPECT_EQ(l.Parent, id);
    EXPECT_EQ(r.Parent, id);
    EXPECT_EQ(n.Height, 1 + std::max(l.Height, r.Height)) << "stored height of node " << id;
    // An inner box must equal the exact union of its children's boxes, not merely contain it.
    EXPECT_EQ(n.AABB, l.AABB.Combine(r.AABB)) << "box of node " << id;
    EXPECT_EQ(n.UserData, nullptr);
    stack.push_back(n.Left);
    stack.push_back(n.Right);
  }
  EXPECT_EQ(leaves, int(ALive.size()));
  EXPECT_EQ(nodes, ATree.Count());
  // Every inner node has two children, so n leaves need exactly n - 1 inner nodes.
  EXPECT_EQ(nodes, 2 * leaves - 1);
  return ATree.GetNode(ATree.Root()).Height;
}

}  // namespace

TEST(Q3DynamicAABBTree, FirstProxiesAndLog) {
  Tree tree;
  // A new tree starts with room for 1024 nodes and an empty log.
  EXPECT_EQ(tree.Capacity(), 1024);
  EXPECT_EQ(tree.Log(), "");
  int a = 7, b = 8;
  EXPECT_EQ(tree.Insert(Box(0, 0, 0, 1), nullptr, &a), 0);
  EXPECT_EQ(tree.Root(), 0);
  // Log writes one node id per line, ending each line with CR LF and indenting children by four
  // spaces per level.
  EXPECT_EQ(tree.Log(), "0\r\n");
  EXPECT_EQ(tree.Insert(Box(5, 0, 0, 1), nullptr, &b), 1);
  // The second leaf needs a parent: node 2 becomes the root over leaves 0 and 1.
  EXPECT_EQ(tree.Root(), 2);
  EXPECT_EQ(tree.Count(), 3);
  EXPECT_EQ(tree.Log(), "2\r\n    0\r\n    1\r\n");
  EXPECT_EQ(tree.GetUserData(1), &b);
  EXPECT_EQ(tree.GetUserData(2), nullptr);
  // The fat box adds 0.5 on every side.
  EXPECT_EQ(tree.GetFatAABB(0), Box(0, 0, 0, 1.5f));
  tree.Validate();

  // Freed nodes are reused most recent first: removing 0 frees the parent 2, then 0.
  tree.Remove(0);
  EXPECT_EQ(tree.Root(), 1);
  EXPECT_EQ(tree.GetNode(1).Parent, Tree::Null);
  EXPECT_EQ(tree.Insert(Box(9, 0, 0, 1), nullptr, nullptr), 0);
  // The new parent reuses node 2, the next one on the free list after 0.
  EXPECT_EQ(tree.Root(), 2);
  tree.Validate();
  tree.Remove(1);
  tree.Remove(0);
  EXPECT_EQ(tree.Root(), Tree::Null);
  EXPECT_EQ(tree.Count(), 0);
  tree.Validate();
}

TEST(Q3DynamicAABBTree, GrowsByDoubling) {
  Tree tree;
  std::map<int, TQ3AABB> live;
  // 513 leaves make a tree of 2 * 513 - 1 = 1025 nodes, one more than the starting 1024, so
  // capacity doubles to 2048.
  for (int i = 0; i < 513; ++i) {
    const TQ3AABB b = Box(float(i % 10) * 3, float(i / 10 % 10) * 3, float(i / 100) * 3, 1);
    live[tree.Insert(b, nullptr, nullptr)] = b;
  }
  EXPECT_EQ(tree.Count(), 1025);
  EXPECT_EQ(tree.Capacity(), 2048);
  tree.Validate();
  CheckStructure(tree, live);
  // The first proxies kept their indexes and boxes across the growth.
  EXPECT_EQ(tree.GetFatAABB(0), Grow(live[0], 0.5f));
}

TEST(Q3DynamicAABBTree, UpdateInsideTheMargin) {
  Tree tree;
  const int other = tree.Insert(Box(10, 0, 0, 1), nullptr, nullptr);
  const int id = tree.Insert(Box(0, 0, 0, 1), nullptr, nullptr);
  const std::string before = tree.Log();
  // Box(0.4, -0.3, 0.2, 1) spans at most -1.3 .. 1.4, inside the fat box -1.5 .. 1.5, so Update
  // reports no change.
  EXPECT_FALSE(tree.Update(id, Box(0.4f, -0.3f, 0.2f, 1)));
  EXPECT_EQ(tree.GetFatAABB(id), Box(0, 0, 0, 1.5f)) << "unchanged";
  // An unchanged Log shows the tree was not restructured.
  EXPECT_EQ(tree.Log(), before);
  // The shifted maximum x of 1.6 leaves the fat box, so the proxy is reinserted with a new 0.5
  // margin.
  EXPECT_TRUE(tree.Update(id, Box(0.6f, 0, 0, 1)));
  EXPECT_EQ(tree.GetFatAABB(id), Box(0.6f, 0, 0, 1.5f)) << "a new fat box around the new box";
  EXPECT_TRUE(tree.Update(id, Box(20, 0, 0, 1)));
  EXPECT_EQ(tree.GetFatAABB(id), Box(20, 0, 0, 1.5f)) << "same index after reinsertion";
  EXPECT_EQ(QueryBox(tree, Box(20, 0, 0, 0.1f)), std::set<int>{id});
  EXPECT_EQ(QueryBox(tree, Box(10, 0, 0, 0.1f)), std::set<int>{other});
  tree.Validate();
}

TEST(Q3DynamicAABBTree, Queries) {
  Tree tree;
  EXPECT_TRUE(QueryBox(tree, Box(0, 0, 0, 100)).empty()) << "empty tree";
  EXPECT_TRUE(QuerySegment(tree, VecMake(-100, 0, 0), VecMake(1, 0, 0), 200).empty()) << "empty tree";
  std::vector<int> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(tree.Insert(Box(float(i) * 10, 0, 0, 1), nullptr, nullptr));
  // Fat box of proxy 3 spans x 28.5 .. 31.5: a query touching its face reports it.
  EXPECT_EQ(QueryBox(tree, TQ3AABB::FromMinMax(VecMake(31.5f, 0, 0), VecMake(33, 1, 1))), std::set<int>{ids[3]});
  // 31.6 clears the fat box face at 31.5, so nothing overlaps.
  EXPECT_TRUE(QueryBox(tree, TQ3AABB::FromMinMax(VecMake(31.6f, 0, 0), VecMake(33, 1, 1))).empty());

  // A callback returning false after the first leaf ends the query.
  TCollect first;
  first.Limit = 1;
  // The query box covers all ten proxies, yet only one is reported.
  tree.Query(&first, Box(45, 0, 0, 100));
  EXPECT_EQ(first.Found.size(), 1u);
  TCollect firstRay;
  firstRay.Limit = 1;
  TQ3RaycastData ray;
  ray.Set(VecMake(-10, 0, 0), VecMake(1, 0, 0), 200);
  tree.Query(&firstRay, ray);
  EXPECT_EQ(firstRay.Found.size(), 1u);

  // Segments: along the row, stopping short, passing beside, and of zero length.
  EXPECT_EQ(QuerySegment(tree, VecMake(-10, 0, 0), VecMake(1, 0, 0), 200).size(), 10u);
  // Dir 2 with length 10 runs from x = -10 to 10, reaching the fat boxes of proxies 0 (-1.5 ..
  // 1.5) and 1 (8.5 .. 11.5).
  EXPECT_EQ(QuerySegment(tree, VecMake(-10, 0, 0), VecMake(2, 0, 0), 10), (std::set<int>{ids[0], ids[1]}));
  // y = 2 lies beyond every fat box's half-height of 1.5.
  EXPECT_TRUE(QuerySegment(tree, VecMake(-10, 2, 0), VecMake(1, 0, 0), 200).empty());
  // The segment runs from (8, 3) to (12, -1) and is inside |y| <= 1.5 for x from 9.5 to 12, which
  // overlaps proxy 1's range 8.5 .. 11.5.
  EXPECT_EQ(QuerySegment(tree, VecMake(8, 3, 0), VecMake(1, -1, 0), 4), std::set<int>{ids[1]});
  // A zero-length segment acts as a point test: 50.5 lies inside proxy 5's fat box 48.5 .. 51.5.
  EXPECT_EQ(QuerySegment(tree, VecMake(50.5f, 0, 0), VecMake(1, 0, 0), 0), std::set<int>{ids[5]});
  // x = 55 falls in the gap between the fat boxes of proxies 5 and 6.
  EXPECT_TRUE(QuerySegment(tree, VecMake(55, 0, 0), VecMake(1, 0, 0), 0).empty());

  EXPECT_THROW(tree.Query(nullptr, Box(0, 0, 0, 1)), rtl::EArgumentNilException);
  // A null renderer is accepted without throwing.
  tree.Render(nullptr);
}

TEST(Q3DynamicAABBTree, Misuse) {
  Tree tree;
  const int a = tree.Insert(Box(0, 0, 0, 1), nullptr, nullptr);
  tree.Insert(Box(5, 0, 0, 1), nullptr, nullptr);
  // Out-of-range indexes: negative, exactly the capacity 1024, and far beyond it.
  for (int bad : {-1, 1024, 5000}) {
    try {
      tree.GetUserData(bad);
      ADD_FAILURE() << bad;
    } catch (const rtl::EAssertionFailed&) {
      ADD_FAILURE() << "a plain exception is expected";
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.what(), "invalid aabb tree node index - failed to get node pointer");
    }
    EXPECT_THROW(tree.GetFatAABB(bad), rtl::Exception);
    try {
      tree.Remove(bad);
      ADD_FAILURE() << bad;
    } catch (const rtl::EAssertionFailed& e) {
      EXPECT_EQ(e.Module(), "Norvale.Physics.Q3.DynamicAABBTree");
    }
    EXPECT_THROW(tree.Update(bad, Box(0, 0, 0, 1)), rtl::EAssertionFailed);
  }
  // The inner node and a free node are no proxies.
  EXPECT_THROW(tree.Remove(tree.Root()), rtl::EAssertionFailed);
  EXPECT_THROW(tree.Update(tree.Root(), Box(0, 0, 0, 1)), rtl::EAssertionFailed);
  // Node 100 is inside the capacity but was never allocated, so it is not a proxy either.
  EXPECT_THROW(tree.Remove(100), rtl::EAssertionFailed);
  tree.Remove(a);
  EXPECT_THROW(tree.Remove(a), rtl::EAssertionFailed) << "removed twice";
  tree.Validate();
  // Only the proxy at x = 5 remains.
  EXPECT_EQ(QueryBox(tree, Box(0, 0, 0, 100)).size(), 1u) << "the failed calls changed nothing";
}

TEST(Q3DynamicAABBTree, RandomOperationsAgreeWithBruteForce) {
  Tree tree;
  // Each proxy maps to its tight box, and &live is stored as user data so it can be checked after
  // moves.
  std::map<int, TQ3AABB> live;  // proxy -> tight box
  q3test::TRandom rnd(41);
  auto randomBox = [&] {
    const TPoint3D c = rnd.Point(-60, 60);
    const TPoint3D h = rnd.Point(0.1f, 3);
    return TQ3AABB::FromMinMax(c - h, c + h);
  };
  for (int op = 1; op <= 10000; ++op) {
    const float r = rnd.Uniform(0, 1);
    // Inserts when empty, for 40% of draws, or for 70% while fewer than 50 proxies exist, so the
    // population builds up before removals balance it.
    if (live.empty() || r < 0.4f || (live.size() < 50 && r < 0.7f)) {
      const TQ3AABB b = randomBox();
      const int id = tree.Insert(b, nullptr, &live);
      ASSERT_FALSE(live.count(id)) << "index handed out twice";
      live[id] = b;
    } else {
      auto it = live.begin();
      std::advance(it, rnd.Int(0, int(live.size()) - 1));
      const int id = it->first;
      // A draw in [0.4, 0.8) moves a proxy; a draw of 0.8 or more removes one.
      if (r < 0.8f) {
        // Mostly small steps that stay inside the margin, some jumps.
        const TPoint3D step = r < 0.65f ? rnd.Point(-0.3f, 0.3f) : rnd.Point(-10, 10);
        const TQ3AABB moved{it->second.Min + step, it->second.Max + step};
        // Update must report a reinsertion exactly when the old fat box no longer contains the
        // moved box; small steps can still leave it once they add up.
        const bool expected = !tree.GetFatAABB(id).Contains(moved);
        ASSERT_EQ(tree.Update(id, moved), expected) << "op " << op;
        it->second = moved;
        ASSERT_TRUE(tree.GetFatAABB(id).Contains(moved));
        ASSERT_EQ(tree.GetUserData(id), &live);
      } else {
        tree.Remove(id);
        live.erase(it);
      }
    }

    if (op % 10 == 0) {
      // Random corners are put in min/max order by Normalize before querying.
      const TQ3AABB q = TQ3AABB::FromMinMax(rnd.Point(-70, 70), rnd.Point(-70, 70)).Normalize();
      std::set<int> expected;
      for (const auto& [id, box] : live)
        if (AABBOverlap(tree.GetFatAABB(id), q)) expected.insert(id);
      ASSERT_EQ(QueryBox(tree, q), expected) << "op " << op;

      const TPoint3D p0 = rnd.Point(-70, 70), p1 = rnd.Point(-70, 70);
      // Dir (p1 - p0) * 0.5 with length 2 ends exactly at p1, matching the segment given to
      // SegmentHitsBox.
      const std::set<int> found = QuerySegment(tree, p0, (p1 - p0) * 0.5f, 2);
      for (const auto& [id, box] : live) {
        const TQ3AABB fat = tree.GetFatAABB(id);
        // Boxes grazed within 1e-3 may go either way.
        if (SegmentHitsBox(p0, p1, Grow(fat, -1e-3f))) {
          ASSERT_TRUE(found.count(id)) << "op " << op << " id " << id;
        }
        if (!SegmentHitsBox(p0, p1, Grow(fat, 1e-3f))) {
          ASSERT_FALSE(found.count(id)) << "op " << op << " id " << id;
        }
      }
    }

    if (op % 100 == 0) {
      ASSERT_NO_THROW(tree.Validate()) << "op " << op;
      const int height = CheckStructure(tree, live);
      // HasFailure also catches the non-fatal EXPECTs inside CheckStructure, stopping the run at
      // the first broken operation.
      ASSERT_FALSE(::testing::Test::HasFailure()) << "op " << op;
      // Balanced: the height grows with the logarithm of the proxy count.
      const int n = std::max<int>(2, int(live.size()));
      // Example: 200 proxies give log2 of about 7.64, so the bound is int(15.29) + 2 = 17.
      ASSERT_LE(height, int(2 * std::log2(double(n))) + 2) << "op " << op << " with " << n << " proxies";
    }
  }
  // The mix of operations must leave more than 100 proxies at the end.
  EXPECT_GT(live.size(), 100u);
}
