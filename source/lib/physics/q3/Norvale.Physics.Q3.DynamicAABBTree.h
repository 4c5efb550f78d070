// TQ3DynamicAABBTree: the bounding-volume hierarchy behind the broad phase.
//
// A binary tree of axis-aligned boxes kept in one growable node array with a free list.
// Leaves are collider proxies with "fat" boxes (the collider's box widened by 0.5 on every
// side) so that small movements leave the tree alone. Insertion picks the sibling by a
// surface-area cost, every change is rebalanced on the way up by AVL-style rotations, and
// queries walk the tree with a fixed stack of 256 entries. Proxies are identified by
// their node index, which stays valid until Remove; freed indexes are reused, the most
// recently freed first.
//
// Locking: Insert, Remove, Update and both queries hold the tree's monitor (TMonitor on
// the tree, re-entrant); a query calls its callback while holding it, so the callback
// must not wait for a thread that needs the tree. GetUserData, GetFatAABB, Validate and
// Log read without it.
#pragma once

#include <string>
#include <vector>

#include "Norvale.Physics.Q3.Geometry.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "Norvale.Physics.Q3.Types.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

class TQ3DynamicAABBTree : public rtl::TObject {
  NV_CLASS(TQ3DynamicAABBTree, rtl::TObject)
 public:
  static constexpr Integer Null = -1;
  static constexpr Integer InitialCapacity = 1024;
  static constexpr Integer StackCapacity = 256;
  static constexpr Single FatMargin = 0.5f;
  static constexpr Single RayEpsilon = 1e-6f;

  struct TNode {
    TQ3AABB AABB;                // leaf: the fat box; inner node: union of the children
    TQ3Model* Model = nullptr;   // a mesh collider's model, carried for the broad phase
    void* UserData = nullptr;    // the leaf's collider; nullptr for inner and free nodes
    Integer Height = 0;          // 0 leaf, 1 + the higher child for inner nodes, -1 free
    Integer Left = Null;
    Integer Right = Null;
    Integer Parent = Null;       // in the tree: the parent; free: the next free node

    Integer& Next() { return Parent; }
    Integer Next() const { return Parent; }
    bool IsLeaf() const { return Right == Null; }
  };

  TQ3DynamicAABBTree();

  // Returns the new leaf's index.
  Integer Insert(const TQ3AABB& AABB, TQ3Model* AModel, void* AUserData);
  void Remove(Integer AId);
  // False (and no change) while AABB stays inside the leaf's fat box; otherwise the leaf
  // is reinserted with a new fat box around AABB (same index) and the result is true.
  bool Update(Integer AId, const TQ3AABB& AABB);
  void* GetUserData(Integer AId) const;
  // AId is a leaf whose fat box contains AABB: Update would change nothing (reads only).
  bool FatBoxHolds(Integer AId, const TQ3AABB& AABB) const;
  TQ3AABB GetFatAABB(Integer AId) const;
  // Reports every leaf whose fat box overlaps AABB (touching counts).
  void Query(TQ3QueryCallbackObject* cb, const TQ3AABB& AABB);
  // Query without taking the tree's monitor, for a thread that holds it or works for one that
  // does (several may read at once): ALeaf(AContext, leaf) returning false ends the query.
  void QueryHeld(const TQ3AABB& AABB, bool (*ALeaf)(void* AContext, Integer ALeafId), void* AContext) const;
  // Reports every leaf whose fat box the segment Start .. Start + Dir * T touches.
  void Query(TQ3QueryCallbackObject* cb, const TQ3RaycastData& RayCast);
  // Raises when nodes were lost or counted twice.
  void Validate() const;
  // The tree draws nothing.
  void Render(PQ3Render ARender) const;
  // One line per node, pre-order, "    " per level, each ended by CR LF; "" when empty.
  std::string Log() const;

  // Read access for the broad phase's diagnostics and for tests.
  Integer Root() const { return FRoot; }
  Integer Count() const { return FCount; }
  Integer Capacity() const { return FCapacity; }
  Integer FreeList() const { return FFreeList; }
  const TNode& GetNode(Integer AId) const;

 private:
  TNode& NodeAt(Integer AId);
  const TNode& NodeAt(Integer AId) const;
  [[noreturn]] static void RaiseBadNode();
  // Asks for the lines of a node's box (a node may straddle two).
  void PrefetchBox(Integer AId) const {
    if (size_t(AId) >= FNodes.size()) return;
    const char* box = reinterpret_cast<const char*>(&FNodes[size_t(AId)].AABB);
    __builtin_prefetch(box);
    __builtin_prefetch(box + sizeof(TQ3AABB) - 1);
  }
  void ChainFreeNodes(Integer AStart);
  Integer AllocateNode();
  void DeallocateNode(Integer AId);
  void InsertLeaf(Integer ALeaf);
  void RemoveLeaf(Integer ALeaf);
  Integer Balance(Integer AId);
  void SyncHierarchy(Integer AId);
  void CheckLeaf(Integer AId, int ALine) const;

  Integer FRoot = Null;
  std::vector<TNode> FNodes;
  Integer FCount = 0;
  Integer FCapacity = 0;
  Integer FFreeList = Null;
};

// Inline: the contact walk asks for two fat boxes of every pair.
inline const TQ3DynamicAABBTree::TNode& TQ3DynamicAABBTree::NodeAt(Integer AId) const {
  if (AId < 0 || AId >= Integer(FNodes.size())) RaiseBadNode();
  return FNodes[size_t(AId)];
}
inline TQ3AABB TQ3DynamicAABBTree::GetFatAABB(Integer AId) const { return NodeAt(AId).AABB; }
inline bool TQ3DynamicAABBTree::FatBoxHolds(Integer AId, const TQ3AABB& AABB) const {
  if (AId < 0 || AId >= FCapacity || size_t(AId) >= FNodes.size()) return false;
  const TNode& n = FNodes[size_t(AId)];
  return n.IsLeaf() && n.Height >= 0 && n.AABB.Contains(AABB);
}

}  // namespace Norvale
