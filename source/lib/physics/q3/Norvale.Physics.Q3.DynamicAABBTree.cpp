/*
 * A dynamic bounding-volume tree over fattened boxes. Leaves carry a model and user data, and
 * inner nodes carry the union of their two children's boxes. All nodes live in one growable array
 * addressed by index, with unused entries threaded into a free list. Insert, Remove and Update
 * take the object's monitor lock and relink leaves through InsertLeaf and RemoveLeaf, which repair
 * heights and boxes up to the root through SyncHierarchy and its Balance rotations. Queries walk
 * the tree with a fixed-size stack and pass each overlapping leaf to a callback until it returns
 * false.
 */
#include "Norvale.Physics.Q3.DynamicAABBTree.h"

#include <array>
#include <cmath>
#include <string>
#include <limits>
#include <utility>

#include "Norvale.Physics.Q3.Math.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3DynamicAABBTree, "Norvale.Physics.Q3.DynamicAABBTree")

namespace {

constexpr const char* kModule = "Norvale.Physics.Q3.DynamicAABBTree";

// Forwards to rtl::Assert with this module's name and the caller's line, so a failed check reports
// where it was made.
void Check(bool ACondition, int ALine) { rtl::Assert(ACondition, kModule, ALine); }

// Grows the box by FatMargin on every side, so a box from (0,0,0) to (1,1,1) with margin m becomes
// (-m,-m,-m) to (1+m,1+m,1+m). The slack lets Update skip relinking while the object moves only a
// little.
TQ3AABB Fatten(const TQ3AABB& AABB) {
  const TPoint3D margin{TQ3DynamicAABBTree::FatMargin, TQ3DynamicAABBTree::FatMargin, TQ3DynamicAABBTree::FatMargin};
  return {AABB.Min - margin, AABB.Max + margin};
}

}  // namespace

// Every node starts out free, chained from index 0.
TQ3DynamicAABBTree::TQ3DynamicAABBTree() : FCapacity(InitialCapacity) {
  FNodes.resize(FCapacity);
  ChainFreeNodes(0);
}

// ---- Node access ----

void TQ3DynamicAABBTree::RaiseBadNode() {
  throw rtl::Exception("invalid aabb tree node index - failed to get node pointer");
}

// Checks the index against the array's real size and throws rather than reading outside it.
TQ3DynamicAABBTree::TNode& TQ3DynamicAABBTree::NodeAt(Integer AId) {
  if (AId < 0 || AId >= Integer(FNodes.size())) RaiseBadNode();
  return FNodes[AId];
}

const TQ3DynamicAABBTree::TNode& TQ3DynamicAABBTree::GetNode(Integer AId) const { return NodeAt(AId); }

void* TQ3DynamicAABBTree::GetUserData(Integer AId) const { return NodeAt(AId).UserData; }

// ---- Free list ----

void TQ3DynamicAABBTree::ChainFreeNodes(Integer AStart) {
  for (Integer i = AStart; i < FCapacity - 1; ++i) {
    if (i < 0 || i >= Integer(FNodes.size())) throw rtl::Exception("invalid aabb tree node index (1)");
    FNodes[i].Next() = i + 1;
    FNodes[i].Height = -1;
  }
  const Integer last = FCapacity - 1;
  if (last < 0 || last >= Integer(FNodes.size())) throw rtl::Exception("invalid aabb tree node index (1)");
  FNodes[last].Next() = Null;
  FNodes[last].Height = -1;
  FFreeList = AStart;
}

// An empty free list means all FCapacity nodes are in use, so FCount equals the old capacity.
// Doubling and chaining from FCount therefore frees exactly the new half: 16 used nodes grow to
// 32, with 16..31 chained. The resize can move the array, so callers must not hold node references
// across this call.
Integer TQ3DynamicAABBTree::AllocateNode() {
  if (FFreeList == Null) {
    if (FCapacity > std::numeric_limits<Integer>::max() / 2) throw rtl::EOutOfMemory("dynamic aabb tree is full");
    FCapacity *= 2;
    FNodes.resize(FCapacity);
    ChainFreeNodes(FCount);
  }
  if (FFreeList < 0) throw rtl::Exception("invalid freelist index in dynamic aabb tree");
  const Integer id = FFreeList;
  TNode& n = NodeAt(id);
  FFreeList = n.Next();
  // Clears everything a previous use left behind; Height 0 marks the node as live again.
  n.Height = 0;
  n.Left = Null;
  n.Right = Null;
  n.Parent = Null;
  n.Model = nullptr;
  n.UserData = nullptr;
  ++FCount;
  return id;
}

// Pushes the node onto the head of the free list. Height -1 makes CheckLeaf reject any later use
// of this id.
void TQ3DynamicAABBTree::DeallocateNode(Integer AId) {
  Check(AId >= 0 && AId < FCapacity, __LINE__);
  if (AId >= Integer(FNodes.size())) throw rtl::Exception("invalid aabb tree node index (2)");
  TNode& n = FNodes[AId];
  n.Next() = FFreeList;
  n.Height = -1;
  n.Model = nullptr;
  n.UserData = nullptr;
  FFreeList = AId;
  --FCount;
}

// ---- Proxies ----

void TQ3DynamicAABBTree::CheckLeaf(Integer AId, int ALine) const {
  Check(AId >= 0 && AId < FCapacity, ALine);
  // A free node looks like a leaf (no right child) but is not in the tree.
  const TNode& n = NodeAt(AId);
  Check(n.IsLeaf() && n.Height >= 0, ALine);
}

// Stores the fattened box. The returned id is the handle that Remove and Update take.
Integer TQ3DynamicAABBTree::Insert(const TQ3AABB& AABB, TQ3Model* AModel, void* AUserData) {
  rtl::TMonitorLock lock(this);
  const Integer id = AllocateNode();
  if (id < 0 || id >= Integer(FNodes.size())) throw rtl::Exception("invalid aabb tree node index (2)");
  TNode& n = FNodes[id];
  n.AABB = Fatten(AABB);
  n.Height = 0;
  n.Model = AModel;
  n.UserData = AUserData;
  InsertLeaf(id);
  return id;
}

void TQ3DynamicAABBTree::Remove(Integer AId) {
  rtl::TMonitorLock lock(this);
  CheckLeaf(AId, __LINE__);
  RemoveLeaf(AId);
  DeallocateNode(AId);
}

// Returns false and leaves the tree untouched while the stored fat box still holds the new box.
// Otherwise the same id is reinserted with a freshly fattened box.
bool TQ3DynamicAABBTree::Update(Integer AId, const TQ3AABB& AABB) {
  rtl::TMonitorLock lock(this);
  CheckLeaf(AId, __LINE__);
  if (FNodes[AId].AABB.Contains(AABB)) return false;
  RemoveLeaf(AId);
  FNodes[AId].AABB = Fatten(AABB);
  InsertLeaf(AId);
  return true;
}

// ---- Structure ----

void TQ3DynamicAABBTree::InsertLeaf(Integer ALeaf) {
  if (FRoot == Null) {
    FRoot = ALeaf;
    NodeAt(ALeaf).Parent = Null;
    return;
  }
  const TQ3AABB b = NodeAt(ALeaf).AABB;
  // Descend to the sibling with the lowest surface-area cost.
  Integer s = FRoot;
  while (!NodeAt(s).IsLeaf()) {
    const TNode& node = NodeAt(s);
    const Single area = node.AABB.SurfaceArea();
    const Single combined = b.Combine(node.AABB).SurfaceArea();
    // Pairing with this node costs twice the combined area. Going deeper adds, at every ancestor,
    // the growth this node would see. For example, area 10 and combined 12 give cost 24 and
    // inherited 4. The descent stops where pairing here is cheaper than either child.
    const Single cost = 2 * combined;
    const Single inherited = 2 * (combined - area);
    auto childCost = [&](Integer AChild) {
      const TNode& c = NodeAt(AChild);
      const Single grown = b.Combine(c.AABB).SurfaceArea();
      return c.IsLeaf() ? grown + inherited : grown - c.AABB.SurfaceArea() + inherited;
    };
    const Single costLeft = childCost(node.Left);
    const Single costRight = childCost(node.Right);
    if (cost < costLeft && cost < costRight) break;
    s = costLeft < costRight ? node.Left : node.Right;
  }
  // The sibling becomes the new parent's left child and the new leaf its right child.
  const Integer sibling = s;
  const Integer oldParent = NodeAt(sibling).Parent;
  // Allocation may grow the node array: take no references across it.
  const Integer p = AllocateNode();
  TNode& parent = NodeAt(p);
  TNode& sib = NodeAt(sibling);
  parent.Parent = oldParent;
  parent.UserData = nullptr;
  parent.Model = nullptr;
  parent.AABB = b.Combine(sib.AABB);
  // A first estimate only; SyncHierarchy recomputes the height and box from the children.
  parent.Height = sib.Height + 1;
  if (oldParent != Null) {
    TNode& op = NodeAt(oldParent);
    if (op.Left == sibling)
      op.Left = p;
    else
      op.Right = p;
  } else {
    FRoot = p;
  }
  parent.Left = sibling;
  parent.Right = ALeaf;
  sib.Parent = p;
  NodeAt(ALeaf).Parent = p;
  SyncHierarchy(p);
}

// Removes the leaf's parent and lets the sibling take its place; the leaf node itself stays
// allocated. Remove frees it afterwards, and Update reinserts it.
void TQ3DynamicAABBTree::RemoveLeaf(Integer ALeaf) {
  if (ALeaf == FRoot) {
    FRoot = Null;
    return;
  }
  const Integer p = NodeAt(ALeaf).Parent;
  const TNode& parent = NodeAt(p);
  const Integer g = parent.Parent;
  const Integer s = parent.Left == ALeaf ? parent.Right : parent.Left;
  // With no grandparent the sibling's subtree is the whole tree and is unchanged, so no sync is
  // needed.
  if (g == Null) {
    FRoot = s;
    NodeAt(s).Parent = Null;
    DeallocateNode(p);
    return;
  }
  TNode& grand = NodeAt(g);
  if (grand.Left == p)
    grand.Left = s;
  else
    grand.Right = s;
  NodeAt(s).Parent = g;
  DeallocateNode(p);
  SyncHierarchy(g);
}

// Rotates when the two children's heights differ by more than one and returns the node that now
// holds A's position. For example, B height 1 and C height 3 give balance 2, so C rises.
Integer TQ3DynamicAABBTree::Balance(Integer AId) {
  const Integer iA = AId;
  TNode& A = NodeAt(iA);
  if (A.IsLeaf() || A.Height < 2) return iA;
  const Integer iB = A.Left;
  const Integer iC = A.Right;
  TNode& B = NodeAt(iB);
  TNode& C = NodeAt(iC);
  const Integer balance = C.Height - B.Height;

  // Re-link A's parent (or the root) to the node that rises.
  auto replaceInParent = [&](Integer ARising) {
    TNode& rising = NodeAt(ARising);
    rising.Parent = A.Parent;
    A.Parent = ARising;
    if (rising.Parent != Null) {
      TNode& up = NodeAt(rising.Parent);
      if (up.Left == iA)
        up.Left = ARising;
      else
        up.Right = ARising;
    } else {
      FRoot = ARising;
    }
  };

  // Child R of A (in A's slot ASlot; AStay is A's other child) rises above A: A becomes
  // R's left child, R's taller child stays with R and the shorter one takes R's old slot in A.
  auto rise = [&](Integer iR, TNode& R, Integer& ASlot, const TNode& AStay) {
    const Integer iX = R.Left;
    const Integer iY = R.Right;
    const bool xTaller = NodeAt(iX).Height > NodeAt(iY).Height;
    const Integer iKeep = xTaller ? iX : iY;
    const Integer iMove = xTaller ? iY : iX;
    TNode& Keep = NodeAt(iKeep);
    TNode& Move = NodeAt(iMove);
    R.Left = iA;
    replaceInParent(iR);
    R.Right = iKeep;
    ASlot = iMove;
    Move.Parent = iA;
    // A is recomputed first because R's box and height are built from A's.
    A.AABB = AStay.AABB.Combine(Move.AABB);
    R.AABB = A.AABB.Combine(Keep.AABB);
    A.Height = 1 + MaxOfInt(AStay.Height, Move.Height);
    R.Height = 1 + MaxOfInt(A.Height, Keep.Height);
    return iR;
  };
  if (balance > 1) return rise(iC, C, A.Right, B);
  if (balance < -1) return rise(iB, B, A.Left, C);
  return iA;
}

// Walks from AId to the root, balancing each node and then rebuilding its height and box from its
// children. It follows the parent of whichever node now holds the position, so rotated nodes are
// covered too. Every node passed must be an inner node with two children.
void TQ3DynamicAABBTree::SyncHierarchy(Integer AId) {
  Integer i = AId;
  while (i != Null) {
    i = Balance(i);
    TNode& n = NodeAt(i);
    const TNode& l = NodeAt(n.Left);
    const TNode& r = NodeAt(n.Right);
    n.Height = 1 + MaxOfInt(l.Height, r.Height);
    n.AABB = l.AABB.Combine(r.AABB);
    i = n.Parent;
  }
}

// ---- Queries ----

void TQ3DynamicAABBTree::Query(TQ3QueryCallbackObject* cb, const TQ3AABB& AABB) {
  if (!cb) throw rtl::EArgumentNilException("Query needs a callback object");
  rtl::TMonitorLock lock(this);
  // The lambda captures nothing, so it converts to the plain function pointer that QueryHeld
  // takes. The callback object travels as the context.
  const auto leaf = [](void* AContext, Integer AId) {
    return static_cast<TQ3QueryCallbackObject*>(AContext)->TreeCallBack(AId);
  };
  QueryHeld(AABB, leaf, cb);
}

// Does not lock, so the caller holds the lock. The walk is depth first, with the right child
// popped first, and it ends as soon as the callback returns false.
void TQ3DynamicAABBTree::QueryHeld(const TQ3AABB& AABB, bool (*ALeaf)(void* AContext, Integer ALeafId),
                                   void* AContext) const {
  if (FRoot == Null) return;
  std::array<Integer, StackCapacity> stack;
  Integer count = 0;
  stack[count++] = FRoot;
  while (count > 0) {
    Check(count < StackCapacity, __LINE__);
    const Integer id = stack[--count];
    const TNode& n = NodeAt(id);
    if (!AABBOverlap(n.AABB, AABB)) continue;
    if (n.IsLeaf()) {
      if (!ALeaf(AContext, id)) return;
    } else {
      // The walk waits on each node it reads: both children's boxes are asked for now, the
      // left one is read only after the whole right subtree.
      PrefetchBox(n.Left);
      PrefetchBox(n.Right);
      stack[count++] = n.Left;
      stack[count++] = n.Right;
    }
  }
}

// Tests the segment from Start to Start + Dir*T against each node's box. An empty tree pushes
// Null, which the loop skips.
void TQ3DynamicAABBTree::Query(TQ3QueryCallbackObject* cb, const TQ3RaycastData& RayCast) {
  if (!cb) throw rtl::EArgumentNilException("Query needs a callback object");
  rtl::TMonitorLock lock(this);
  const TPoint3D p0 = RayCast.Start;
  const TPoint3D p1 = p0 + RayCast.Dir * RayCast.T;
  const TPoint3D d = p1 - p0;
  // RayEpsilon widens only the three cross-product tests, so a segment nearly parallel to an axis
  // is not rejected by rounding in those products.
  const Single adx = std::abs(d.X) + RayEpsilon;
  const Single ady = std::abs(d.Y) + RayEpsilon;
  const Single adz = std::abs(d.Z) + RayEpsilon;
  std::array<Integer, StackCapacity> stack;
  Integer count = 0;
  stack[count++] = FRoot;
  while (count > 0) {
    Check(count < StackCapacity, __LINE__);
    const Integer id = stack[--count];
    if (id == Null) continue;
    const TNode& n = NodeAt(id);
    // Separating axes of segment and box in doubled coordinates: no division needed.
    const TPoint3D e = n.AABB.Max - n.AABB.Min;
    // Twice the offset from the box centre to the segment midpoint. Here e is twice the box
    // half-extents and d is twice the segment half-length, so every test compares in the same
    // doubled units.
    const TPoint3D m = p0 + p1 - n.AABB.Min - n.AABB.Max;
    if (std::abs(m.X) > e.X + std::abs(d.X)) continue;
    if (std::abs(m.Y) > e.Y + std::abs(d.Y)) continue;
    if (std::abs(m.Z) > e.Z + std::abs(d.Z)) continue;
    if (std::abs(m.Y * d.Z - m.Z * d.Y) > e.Y * adz + e.Z * ady) continue;
    if (std::abs(m.Z * d.X - m.X * d.Z) > e.X * adz + e.Z * adx) continue;
    if (std::abs(m.X * d.Y - m.Y * d.X) > e.X * ady + e.Y * adx) continue;
    if (n.IsLeaf()) {
      if (!cb->TreeCallBack(id)) return;
    } else {
      stack[count++] = n.Left;
      stack[count++] = n.Right;
    }
  }
}

// ---- Diagnostics ----

void TQ3DynamicAABBTree::Validate() const {
  // Every node is either live (counted by FCount) or on the free list, so the two counts must add
  // up to FCapacity.
  Integer freeCount = 0;
  Integer i = FFreeList;
  // A cycle in the list would never end: past FCapacity entries the count is wrong anyway.
  while (i != Null && freeCount <= FCapacity) {
    Check(i >= 0 && i < FCapacity, __LINE__);
    ++freeCount;
    i = NodeAt(i).Next();
  }
  if (FCount + freeCount != FCapacity)
    throw rtl::Exception(rtl::Format("invalid AABB tree structure - count(%d) + freenodes (%d) <> capacity (%d)",
                                     {FCount, freeCount, FCapacity}));
  if (FRoot != Null) Check(NodeAt(FRoot).Parent == Null, __LINE__);
}

void TQ3DynamicAABBTree::Render(PQ3Render) const {}

// Lists node ids in pre-order, each on its own CRLF-ended line and indented four spaces per level.
// Left is pushed last, so it prints before Right: root 5 with children 2 and 7 gives "5", "    2",
// "    7".
std::string TQ3DynamicAABBTree::Log() const {
  std::string text;
  if (FRoot == Null) return text;
  std::vector<std::pair<Integer, Integer>> stack{{FRoot, 0}};  // node, depth
  Integer visited = 0;
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    // A cycle would loop for ever: a sound tree has at most FCount nodes.
    Check(++visited <= FCount, __LINE__);
    text.append(std::size_t(depth) * 4, ' ');
    text += std::to_string(id);
    text += "\r\n";
    const TNode& n = NodeAt(id);
    if (!n.IsLeaf()) {
      stack.emplace_back(n.Right, depth + 1);
      stack.emplace_back(n.Left, depth + 1);
    }
  }
  return text;
}

}  // namespace Norvale
