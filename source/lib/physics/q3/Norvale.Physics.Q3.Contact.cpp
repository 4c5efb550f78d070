#include "Norvale.Physics.Q3.Contact.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Norvale.Physics.Q3.Collider.h"
#include "Norvale.Physics.Q3.Geometry.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {
// Freed blocks of ACapacity contacts, per thread so that taking and returning one needs no
// lock (a block freed on another thread than it came from simply joins that thread's pool).
template <Integer ACapacity>
class TContactBlockPool {
 public:
  // Blocks kept; more are freed. A few hundred cover the manifolds made and given up in a
  // step; more kept idle only add to a world's peak (the heap hands freed ones to whatever
  // is made next).
  static constexpr size_t Limit = 256;
  ~TContactBlockPool() {
    for (TQ3Contact* b : FFree) delete[] b;
  }
  TQ3Contact* Take() {
    if (FFree.empty()) return new TQ3Contact[ACapacity]();
    TQ3Contact* b = FFree.back();
    FFree.pop_back();
    std::fill(b, b + ACapacity, TQ3Contact());
    return b;
  }
  void Give(TQ3Contact* ABlock) {
    if (FFree.size() < Limit)
      FFree.push_back(ABlock);
    else
      delete[] ABlock;
  }

 private:
  std::vector<TQ3Contact*> FFree;
};

template <Integer ACapacity>
TContactBlockPool<ACapacity>& BlockPool() {
  thread_local TContactBlockPool<ACapacity> pool;
  return pool;
}
}  // namespace

namespace {
// The events of every assigned hook, in pages that never move: a hook holds only its event's
// number. Adding and removing take the lock; reading an event does not (the page holding it
// was published before its number was handed out).
class THookEvents {
 public:
  static constexpr std::uint32_t PageBits = 10, PageSize = 1u << PageBits, MaxPages = 4096;

  std::uint32_t Add(TQ3ContactConstraintEvent&& AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    std::uint32_t number;
    if (!FFree.empty()) {
      number = FFree.back();
      FFree.pop_back();
    } else {
      number = FNext;
      const std::uint32_t page = number >> PageBits;
      if (page >= MaxPages) throw rtl::Exception("too many contact hooks");
      if (!FPages[page].load(std::memory_order_relaxed))
        FPages[page].store(new TQ3ContactConstraintEvent[PageSize], std::memory_order_release);
      ++FNext;
    }
    At(number) = std::move(AEvent);
    return number;
  }
  void Remove(std::uint32_t ANumber) {
    TQ3ContactConstraintEvent gone;
    std::lock_guard<std::mutex> lock(FLock);
    // The event is destroyed outside the table's slot, after the number is free again.
    gone.swap(At(ANumber));
    FFree.push_back(ANumber);
  }
  TQ3ContactConstraintEvent& At(std::uint32_t ANumber) const {
    return FPages[ANumber >> PageBits].load(std::memory_order_acquire)[ANumber & (PageSize - 1)];
  }

 private:
  std::mutex FLock;
  std::array<std::atomic<TQ3ContactConstraintEvent*>, MaxPages> FPages{};
  std::vector<std::uint32_t> FFree;
  std::uint32_t FNext = 1;  // 0 is no event
};

// Made once and never destroyed: hooks of records in static storage may outlive any order
// of destruction at exit.
THookEvents& HookEvents() {
  static THookEvents& events = *new THookEvents;
  return events;
}
}  // namespace

std::uint32_t TQ3ContactHook::AddEvent(TQ3ContactConstraintEvent AEvent) {
  const std::uint32_t number = HookEvents().Add(std::move(AEvent));
  FAssigned.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void TQ3ContactHook::RemoveEvent(std::uint32_t ANumber) {
  FAssigned.fetch_sub(1, std::memory_order_relaxed);
  // An event that runs stays where it is, its number taken, until its call returns.
  const TQ3ContactConstraintEvent* event = &HookEvents().At(ANumber);
  if (TQ3RunningCall::Runs(event)) {
    struct TRemoval {
      explicit TRemoval(std::uint32_t ANumber) : Number(ANumber) {}
      TRemoval(const TRemoval&) = delete;
      ~TRemoval() { HookEvents().Remove(Number); }
      std::uint32_t Number;
    };
    TQ3RunningCall::KeepUntilReturned(event, std::make_shared<TRemoval>(ANumber));
    return;
  }
  HookEvents().Remove(ANumber);
}

const TQ3ContactConstraintEvent& TQ3ContactHook::EventAt(std::uint32_t ANumber) { return HookEvents().At(ANumber); }

const TQ3Contact& TQ3ContactList::Empty() {
  static const TQ3Contact empty;
  return empty;
}

void TQ3ContactList::Release() {
  if (!FData) return;
  if (FCapacity == SmallCapacity)
    BlockPool<SmallCapacity>().Give(FData);
  else if (FCapacity == PooledCapacity)
    BlockPool<PooledCapacity>().Give(FData);
  else
    delete[] FData;
  FData = nullptr;
  FCapacity = 0;
}

void TQ3ContactList::Grow(Integer AIndex) {
  if (AIndex < 0 || AIndex >= Q3MaxContacts) throw rtl::Exception("contact index out of range");
  TQ3Contact* data;
  Integer capacity;
  if (AIndex < SmallCapacity) {
    data = BlockPool<SmallCapacity>().Take();
    capacity = SmallCapacity;
  } else if (AIndex < PooledCapacity) {
    data = BlockPool<PooledCapacity>().Take();
    capacity = PooledCapacity;
  } else {
    data = new TQ3Contact[Q3MaxContacts]();
    capacity = Q3MaxContacts;
  }
  // The slots written so far keep their values; the new ones read as default.
  if (FData) std::copy(FData, FData + FCapacity, data);
  Release();
  FData = data;
  FCapacity = capacity;
}

void TQ3ContactList::CopyFrom(const TQ3ContactList& AOther) {
  Release();
  if (AOther.FCapacity == 0) return;
  Grow(AOther.FCapacity - 1);
  std::copy(AOther.FData, AOther.FData + AOther.FCapacity, FData);
}

TQ3Manifold TQ3Manifold::Create() {
  TQ3Manifold m;
  m.Normal = {0, 0, 1};
  m.ContactCount = 0;
  return m;
}

void TQ3Manifold::SetPair(TQ3Collider* AA, TQ3Collider* AB) {
  A = AA;
  B = AB;
  Sensor = (AA && AA->Sensor()) || (AB && AB->Sensor());
}

void TQ3ContactConstraint::ResetManifold(TQ3Manifold& AManifold) const {
  AManifold.A = A;
  AManifold.B = B;
  AManifold.Normal = {0, 0, 1};
  if (Walked) {
    // The tangents of the normal (0, 0, 1), worked out once by the same routine.
    static const struct TResetTangents {
      TPoint3D T[2];
      TResetTangents() { TangentBasis({0, 0, 1}, T[0], T[1]); }
    } reset;
    AManifold.TangentVectors[0] = reset.T[0];
    AManifold.TangentVectors[1] = reset.T[1];
  } else {
    AManifold.TangentVectors[0] = {};
    AManifold.TangentVectors[1] = {};
  }
  if (AManifold.Contacts.Data()) AManifold.Contacts.Release();
  // (Most pairs walked keep no bytes: the walk resets the scratch manifold for each.)
  if (FManifold.KeepsWarm())
    for (Integer i = 0; i < TQ3ManifoldOwner::WarmSlots; ++i)
      if (const Byte w = FManifold.Warm(i)) AManifold.Contacts[i].WarmStarted = w;
  AManifold.ContactCount = 0;
  AManifold.Sensor = Sensor;
  AManifold.UserHandled = false;
}

TQ3Manifold& TQ3ContactConstraint::MakeManifold() {
  // Made before it is taken: the reset reads the bytes it replaces.
  auto made = std::make_unique<TQ3Manifold>();
  ResetManifold(*made);
  FManifold = std::move(made);
  return *FManifold.get();
}

void TQ3ManifoldOwner::KeepWarm(const TQ3Manifold& AManifold) {
  std::uintptr_t bits = 0;
  for (Integer i = 0; i < WarmSlots; ++i) bits |= std::uintptr_t(AManifold.Contacts[i].WarmStarted) << (8 * (i + 1));
  SetBits(bits != 0 ? bits | 1 : 0);
}

void TQ3ContactConstraint::AdoptManifold(TQ3Manifold&& AManifold) {
  FManifold = std::make_unique<TQ3Manifold>(std::move(AManifold));
}

void TQ3ContactConstraint::SolveCollision(TQ3Manifold& AManifold) {
  AManifold.Normal = {0, 0, 1};
  AManifold.ContactCount = 0;
  if (A && B) TQ3Collider::Solve(&AManifold, A, B);
  NoteSolved(AManifold);
}

void TQ3ContactConstraint::NoteSolved(const TQ3Manifold& AManifold) {
  if (AManifold.ContactCount > 0) {
    if (HasFlag(ckColliding))
      AddFlag(ckWasColliding);
    else
      AddFlag(ckColliding);
  } else {
    if (HasFlag(ckColliding)) {
      RemoveFlag(ckColliding);
      AddFlag(ckWasColliding);
    } else {
      RemoveFlag(ckWasColliding);
    }
  }
}

void TQ3ContactConstraint::Clear() {
  const std::uint32_t record = FRecord;
  *this = TQ3ContactConstraint();
  FRecord = record;
}

}  // namespace Norvale
