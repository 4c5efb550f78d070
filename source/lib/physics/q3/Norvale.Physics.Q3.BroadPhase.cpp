#include "Norvale.Physics.Q3.BroadPhase.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.ContactManager.h"
#include "Norvale.Physics.Q3.Workers.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3BroadPhase, "Norvale.Physics.Q3.BroadPhase")

TQ3BroadPhase::TQ3BroadPhase(rtl::TObject* AManager)
    : FManager(AManager),
      FTree(rtl::CreateOwned<TQ3DynamicAABBTree>()) {}

TQ3BroadPhase::~TQ3BroadPhase() {
  TQ3StepLock lock(this);
  FPairBuffer.clear();
  FMoveBuffer.clear();
  FTree.reset();
}

void TQ3BroadPhase::BufferMove(Integer AId) {
  TQ3StepLock lock(this);
  // A full buffer drops the move; the proxy is found again when it next moves. The buffer
  // grows with use up to its capacity.
  if (FMoveCount >= FMoveCapacity) return;
  if (size_t(FMoveCount) >= FMoveBuffer.size()) FMoveBuffer.resize(std::min(std::max(FMoveBuffer.size() * 2, size_t(64)), size_t(FMoveCapacity)));
  FMoveBuffer[size_t(FMoveCount++)] = AId;
}

Integer TQ3BroadPhase::MoveAt(Integer AIndex) const {
  if (AIndex < 0 || AIndex >= FMoveCapacity) throw std::out_of_range("move index out of range");
  return size_t(AIndex) < FMoveBuffer.size() ? FMoveBuffer[size_t(AIndex)] : 0;
}

void TQ3BroadPhase::InsertCollider(TQ3Collider* ACollider, const TQ3AABB& AABB) {
  TQ3StepLock lock(this);
  auto* mesh = dynamic_cast<TQ3MeshCollider*>(ACollider);
  const Integer id = FTree->Insert(AABB, mesh ? mesh->Model() : nullptr, ACollider);
  ACollider->SetBroadPhaseIndex(id);
  BufferMove(id);
}

void TQ3BroadPhase::RemoveCollider(TQ3Collider* ACollider) {
  TQ3StepLock lock(this);
  FTree->Remove(ACollider->BroadPhaseIndex());
}

bool TQ3BroadPhase::Update(Integer AId, const TQ3AABB& AABB) {
  TQ3StepLock lock(this);
  if (!FTree->Update(AId, AABB)) return false;
  BufferMove(AId);
  return true;
}

bool TQ3BroadPhase::AddPair(Integer A, Integer B) {
  if (FPairCount >= FPairCapacity) return false;
  if (size_t(FPairCount) >= FPairBuffer.size())
    FPairBuffer.resize(std::min(std::max(FPairBuffer.size() * 2, size_t(256)), size_t(FPairCapacity)));
  FPairBuffer[size_t(FPairCount++)] = {A, B};
  return true;
}

bool TQ3BroadPhase::TreeCallBack(Integer AIndex) {
  TQ3StepLock lock(this);
  if (AIndex == FCurrentIndex) return true;
  return AddPair(std::min(AIndex, FCurrentIndex), std::max(AIndex, FCurrentIndex));
}

void TQ3BroadPhase::QueryMoves(size_t ABegin, size_t AEnd) {
  // Once the buffer is full no query adds a pair.
  for (size_t i = ABegin; i < AEnd && FPairCount < FPairCapacity; ++i) {
    FCurrentIndex = FMoveBuffer[i];
    FTree->Query(this, FTree->GetFatAABB(FCurrentIndex));
  }
}

void TQ3BroadPhase::QueryMovesOnWorkers(TQ3Workers& AWorkers) {
  constexpr size_t kMovesChunk = 4;
  constexpr std::uint32_t kOverflow = UINT32_MAX;
  const std::uint32_t room = std::min(QueryRoom.load(std::memory_order_relaxed), kOverflow - 1);
  const size_t rangeRoom = room;  // pairs a range of moves finds on the workers
  const size_t moves = size_t(FMoveCount);
  const size_t ranges = (moves + kMovesChunk - 1) / kMovesChunk;
  // Grown to this search's need, given back when four times larger than it.
  if (FRangePairs.size() < ranges * rangeRoom || FRangePairs.size() > 4 * ranges * rangeRoom)
    std::vector<TQ3ContactPair>(ranges * rangeRoom).swap(FRangePairs);
  FRangeCounts.assign(ranges, 0);
  {
    // Nothing changes the tree while the workers read it: its monitor is held here.
    rtl::TMonitorLock treeLock(FTree.get());
    AWorkers.ForInStep(moves, kMovesChunk, [this, room, rangeRoom](size_t ABegin, size_t AEnd, size_t) {
      const size_t range = ABegin / kMovesChunk;
      struct TFound {
        TQ3ContactPair* Pairs;
        std::uint32_t Count;
        std::uint32_t Room;
        Integer Self;
      } found{FRangePairs.data() + range * rangeRoom, 0, room, 0};
      for (size_t i = ABegin; i < AEnd && found.Count != kOverflow; ++i) {
        found.Self = FMoveBuffer[i];
        FTree->QueryHeld(
            FTree->GetFatAABB(found.Self),
            [](void* AContext, Integer AId) {
              auto& f = *static_cast<TFound*>(AContext);
              if (AId == f.Self) return true;
              if (f.Count == f.Room) {
                f.Count = kOverflow;
                return false;
              }
              f.Pairs[f.Count++] = {std::min(AId, f.Self), std::max(AId, f.Self)};
              return true;
            },
            &found);
      }
      FRangeCounts[range] = found.Count;
    });
  }
  ++FWorkerQueries;
  // As the queries one after another find them: in the moves' order, up to the capacity. A
  // range whose pairs overflowed its room is queried again here.
  for (size_t r = 0; r < ranges && FPairCount < FPairCapacity; ++r) {
    if (FRangeCounts[r] == kOverflow) {
      QueryMoves(r * kMovesChunk, std::min(moves, (r + 1) * kMovesChunk));
      continue;
    }
    const TQ3ContactPair* pairs = FRangePairs.data() + r * rangeRoom;
    for (std::uint32_t k = 0; k < FRangeCounts[r]; ++k)
      if (!AddPair(pairs[k].A, pairs[k].B)) break;
  }
}

void TQ3BroadPhase::UpdatePairs() {
  TQ3StepLock lock(this);
  FPairCount = 0;
  auto* const manager = static_cast<TQ3ContactManager*>(FManager);
  TQ3Workers* const workers = manager ? manager->Workers() : nullptr;
  if (workers && workers->Enabled() && workers->WorkerCount() != 0 && workers->Busy() &&
      manager->LastWalkOnWorkers() && FMoveCount >= MinQueriedMoves.load(std::memory_order_relaxed) &&
      FMoveCount <= MaxQueriedMoves) {
    QueryMovesOnWorkers(*workers);
  } else {
    QueryMoves(0, size_t(FMoveCount));
  }
  FMoveCount = 0;
  // Descending A, then descending B; the two copies of a pair found from both proxies meet.
  // Compared as one key, A above B (node indices, never negative): one comparison, no branch.
  const auto key = [](const TQ3ContactPair& P) { return std::uint64_t(std::uint32_t(P.A)) << 32 | std::uint32_t(P.B); };
  std::sort(FPairBuffer.begin(), FPairBuffer.begin() + FPairCount,
            [key](const TQ3ContactPair& L, const TQ3ContactPair& R) { return key(L) > key(R); });
  if (manager) manager->AddFoundPairs(*FTree, FPairBuffer.data(), FPairCount);
  // The buffer grew to the busiest search so far (every proxy has moved in a world's first
  // step); a world at rest finds few pairs, so a buffer four times larger than this search
  // needed is given back rather than kept beside the world's pairs.
  if (FPairBuffer.size() > 1024 && size_t(FPairCount) * 4 < FPairBuffer.size())
    std::vector<TQ3ContactPair>(std::max(size_t(FPairCount) * 2, size_t(256))).swap(FPairBuffer);
  FTree->Validate();
}

}  // namespace Norvale
