// TQ3BroadPhase: collider proxies in a dynamic AABB tree, and the buffer of proxies that
// moved since pairs were last looked for. Both buffers grow with use up to BufferCapacity
// entries.
//
// Locking: every public operation holds the broad phase's monitor and, inside the tree's
// operations, the tree's (order: contact manager, broad phase, tree).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Norvale.Physics.Q3.DynamicAABBTree.h"
#include "Norvale.Physics.Q3.Types.h"
#include "rtl/Objects.h"

namespace Norvale {

class TQ3Collider;
class TQ3Workers;

struct TQ3ContactPair {
  Integer A = 0;
  Integer B = 0;
};

class TQ3BroadPhase : public TQ3QueryCallbackObject {
  NV_CLASS(TQ3BroadPhase, TQ3QueryCallbackObject)
 public:
  static constexpr Integer BufferCapacity = 1048576;

  explicit TQ3BroadPhase(rtl::TObject* AManager);
  ~TQ3BroadPhase() override;

  TQ3DynamicAABBTree* GetTree() const { return FTree.get(); }
  rtl::TObject* Manager() const { return FManager; }
  // Stores the new proxy's index in the collider and buffers it as moved.
  void InsertCollider(TQ3Collider* ACollider, const TQ3AABB& AABB);
  void RemoveCollider(TQ3Collider* ACollider);
  // Buffers the proxy as moved when the tree had to reinsert it (then true).
  bool Update(Integer AId, const TQ3AABB& AABB);
  // The two proxies' fat boxes overlap. Inline: the contact walk asks it for every pair.
  bool TestOverlap(Integer A, Integer B) {
    TQ3StepLock lock(this);
    return AABBOverlap(FTree->GetFatAABB(A), FTree->GetFatAABB(B));
  }
  // Pairs of the moved proxies' fat boxes, one constraint each (the contact manager's
  // AddContact), then the tree's validation.
  void UpdatePairs();
  // Collects the pairs of a tree query (used by the pair search).
  bool TreeCallBack(Integer AIndex) override;
  // Moved proxies from which a search in a busy step whose walk went to the workers queries the
  // tree on them (a 5,000-box pile moves about 150 a step, a 1,000-box one about 12), up to
  // MaxQueriedMoves (the workers' buffers take about 0.5 KB a move). Tests lower it.
  static inline std::atomic<Integer> MinQueriedMoves{64};
  static constexpr Integer MaxQueriedMoves = 1024;
  // Pairs the queries of four moves may find on the workers (a 5,000-box pile's find about
  // 150); more, and they are queried again on the stepping thread. Tests lower it.
  static inline std::atomic<std::uint32_t> QueryRoom{256};
  // Searches whose queries ran on the workers (for tests).
  Integer WorkerQueries() const { return FWorkerQueries; }

  Integer MoveCount() const { return FMoveCount; }
  // Slots past the moves read 0; an index outside the capacity raises std::out_of_range.
  Integer MoveAt(Integer AIndex) const;
  Integer PairCount() const { return FPairCount; }

 private:
  void BufferMove(Integer AId);
  // Appends a pair below the capacity (then true).
  bool AddPair(Integer A, Integer B);
  // The queries of the moved proxies from ABegin to AEnd, on this thread.
  void QueryMoves(size_t ABegin, size_t AEnd);
  // The moved proxies' queries on the workers, their pairs then taken in the moves' order.
  void QueryMovesOnWorkers(TQ3Workers& AWorkers);

  rtl::TObject* FManager = nullptr;  // not owned
  std::vector<TQ3ContactPair> FPairBuffer;
  Integer FPairCount = 0;
  Integer FPairCapacity = BufferCapacity;
  std::vector<Integer> FMoveBuffer;
  Integer FMoveCount = 0;
  Integer FMoveCapacity = BufferCapacity;
  rtl::TOwned<TQ3DynamicAABBTree> FTree;
  Integer FCurrentIndex = 0;
  Integer FWorkerQueries = 0;
  // The workers' queries: each range of moves writes its pairs into its own stretch of a
  // buffer made on the stepping thread (a worker allocates nothing: its heap would stay with
  // the process), and its count, or the mark of a stretch too short for them.
  std::vector<TQ3ContactPair> FRangePairs;
  std::vector<std::uint32_t> FRangeCounts;
};

}  // namespace Norvale
