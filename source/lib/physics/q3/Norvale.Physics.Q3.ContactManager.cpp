#include "Norvale.Physics.Q3.ContactManager.h"

#include <algorithm>
#include <exception>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.Collide.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.h"
#include "Norvale.Physics.Q3.Collider.Particle.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Geometry.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "Norvale.Physics.Q3.Workers.h"
#include "rtl/Exceptions.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3ContactManager, "Norvale.Physics.Q3.ContactManager")

namespace {
// Slots a manager can hand out: a record keeps its slot in a signed 29-bit field.
constexpr size_t kMaxSlots = size_t(1) << 28;

// Most pairs do not touch and keep the normal the narrow phase starts from.
constexpr TPoint3D kResetNormal{0, 0, 1};
bool HasResetNormal(const TQ3Manifold& AManifold) {
  return std::memcmp(&AManifold.Normal, &kResetNormal, sizeof(TPoint3D)) == 0;
}

// The previous step's contacts and tangents of a manifold, for warm starting (only the used
// contacts: a whole manifold is large).
inline void KeepOldContacts(const TQ3Manifold& AManifold, std::vector<TQ3Contact>& AOld, TPoint3D AOldTangents[2]) {
  const Integer oldCount = std::clamp(AManifold.ContactCount, Integer(0), Q3MaxContacts);
  AOld.clear();
  const TQ3ContactList& oldList = AManifold.Contacts;
  for (Integer i = 0; i < oldCount; ++i) AOld.push_back(oldList[i]);
  AOldTangents[0] = AManifold.TangentVectors[0];
  AOldTangents[1] = AManifold.TangentVectors[1];
}

// The tangents of the new normal: those of the reset normal were worked out once.
inline void SetTangents(TQ3Manifold& AManifold, bool AResetNormal, const TPoint3D AResetTangents[2]) {
  if (AResetNormal) {
    AManifold.TangentVectors[0] = AResetTangents[0];
    AManifold.TangentVectors[1] = AResetTangents[1];
  } else {
    TangentBasis(AManifold.Normal, AManifold.TangentVectors[0], AManifold.TangentVectors[1]);
  }
}

// Each new contact takes the impulses of the old one with its feature key.
inline void MatchOldContacts(TQ3Manifold& AManifold, const std::vector<TQ3Contact>& AOld,
                             const TPoint3D AOldTangents[2]) {
  for (Integer i = 0; i < AManifold.ContactCount && i < Q3MaxContacts; ++i) {
    TQ3Contact& nc = AManifold.Contacts[i];
    nc.NormalImpulse = 0;
    nc.TangentImpulse[0] = 0;
    nc.TangentImpulse[1] = 0;
    const Byte w = nc.WarmStarted;
    nc.WarmStarted = 0;
    const Integer key = nc.Feature.Key();
    for (const TQ3Contact& oc : AOld) {
      if (oc.Feature.Key() != key) continue;
      nc.NormalImpulse = oc.NormalImpulse;
      const TPoint3D f = AOldTangents[0] * oc.TangentImpulse[0] + AOldTangents[1] * oc.TangentImpulse[1];
      nc.TangentImpulse[0] = VecDot(f, AManifold.TangentVectors[0]);
      nc.TangentImpulse[1] = VecDot(f, AManifold.TangentVectors[1]);
      nc.WarmStarted = std::max(w, Byte((Integer(w) + 1) % 256));
      break;
    }
  }
}

// Shapes whose narrow phase may run on a worker: the engine's own, which only read their
// colliders and bodies and write the manifold. Meshes stay on the walk (a large mesh query
// can raise an exception, which must come from the walk at the same pair as always), and so
// do shapes the engine does not know, classes derived from its shapes included (their
// narrow phase may be the application's code, which runs on the stepping thread in order).
inline bool SolvesOnWorker(const TQ3Collider* ACollider) {
  const std::type_info& type = typeid(*ACollider);
  switch (ACollider->ShapeKind()) {
    case TQ3ShapeKind::Box:
      return type == typeid(TQ3BoxCollider);
    case TQ3ShapeKind::Sphere:
      return type == typeid(TQ3SphereCollider);
    case TQ3ShapeKind::Capsule:
      return type == typeid(TQ3CapsuleCollider);
    case TQ3ShapeKind::Particle:
      return type == typeid(TQ3ParticleCollider);
    default:
      return false;
  }
}

// Slots a thread takes at a time: enough for its fetches ahead to pay within a range, few
// enough that the ranges share the work out evenly.
constexpr size_t kWorkerChunk = 128;
}  // namespace

// ---- The manager's pair index ----

std::uint32_t TQ3ContactManager::PairHash(const TQ3Collider* A, const TQ3Collider* B) {
  const auto a = std::uint64_t(std::uintptr_t(A)), b = std::uint64_t(std::uintptr_t(B));
  // The top bits of a multiplicative hash: the low bits of heap addresses vary little.
  return std::uint32_t(((a ^ (b * 0x9E3779B97F4A7C15ull)) * 0x9E3779B97F4A7C15ull) >> 32);
}

size_t TQ3ContactManager::PairHome(std::uint32_t AHash) const {
  // The hash's top bits scaled to the table, whatever its size.
  return size_t((std::uint64_t(AHash) * FPairEntries.size()) >> 32);
}

size_t TQ3ContactManager::PairDistance(size_t AIndex) const {
  const size_t home = PairHome(FPairEntries[AIndex].Hash);
  return AIndex >= home ? AIndex - home : AIndex + FPairEntries.size() - home;
}

template <class F>
size_t TQ3ContactManager::FindPairEntry(std::uint32_t AHash, F AMatch) const {
  if (FPairEntries.empty()) return SIZE_MAX;
  const size_t size = FPairEntries.size();
  size_t i = PairHome(AHash);
  // An entry nearer its home than the one looked for would be now ends the search.
  for (size_t d = 0; FPairEntries[i].Record != UINT32_MAX && PairDistance(i) >= d; ++d, i = i + 1 == size ? 0 : i + 1)
    if (AMatch(FPairEntries[i])) return i;
  return SIZE_MAX;
}

size_t TQ3ContactManager::FindPairEntry(std::uint32_t ARecord, std::uint32_t AHash) const {
  return FindPairEntry(AHash, [ARecord](const TPairEntry& E) { return E.Record == ARecord; });
}

PQ3ContactConstraint TQ3ContactManager::FindPair(const TQ3Collider* A, const TQ3Collider* B) const {
  const std::uint32_t hash = PairHash(A, B);
  const size_t i = FindPairEntry(hash, [&](const TPairEntry& E) {
    if (E.Hash != hash) return false;
    const PQ3ContactConstraint c = RecordAt(E.Record);
    return c->A == A && c->B == B;
  });
  return i != SIZE_MAX ? RecordAt(FPairEntries[i].Record) : nullptr;
}

void TQ3ContactManager::PlacePair(TPairEntry AEntry) {
  // Robin Hood: an entry placed takes the place of one nearer its own home, which moves on,
  // so every entry stays near its home even with the table nine tenths full.
  const size_t size = FPairEntries.size();
  size_t i = PairHome(AEntry.Hash);
  for (size_t d = 0;; ++d, i = i + 1 == size ? 0 : i + 1) {
    if (FPairEntries[i].Record == UINT32_MAX) {
      FPairEntries[i] = AEntry;
      return;
    }
    const size_t other = PairDistance(i);
    if (other < d) {
      std::swap(AEntry, FPairEntries[i]);
      d = other;
    }
  }
}

void TQ3ContactManager::IndexPair(PQ3ContactConstraint AContact) {
  if ((FPairCount + 1) * 10 > FPairEntries.size() * 9) GrowPairs();
  PlacePair({AContact->FRecord, PairHash(AContact->A, AContact->B)});
  ++FPairCount;
}

void TQ3ContactManager::UnindexPair(PQ3ContactConstraint AContact) {
  if (AContact->Slot < 0) return;
  size_t i = FindPairEntry(AContact->FRecord, PairHash(AContact->A, AContact->B));
  if (i == SIZE_MAX) return;
  // Backward-shift deletion: the entries after the hole that are away from home move up.
  --FPairCount;
  const size_t size = FPairEntries.size();
  for (size_t j = i + 1 == size ? 0 : i + 1; FPairEntries[j].Record != UINT32_MAX && PairDistance(j) > 0;
       j = j + 1 == size ? 0 : j + 1) {
    FPairEntries[i] = FPairEntries[j];
    i = j;
  }
  FPairEntries[i] = TPairEntry();
}

void TQ3ContactManager::GrowPairs() {
  std::vector<TPairEntry> old;
  old.swap(FPairEntries);
  // Half as large again (a power of two would leave the table half empty after growing).
  FPairEntries.assign(old.empty() ? 64 : old.size() + old.size() / 2, TPairEntry());
  for (const TPairEntry& e : old)
    if (e.Record != UINT32_MAX) PlacePair(e);
}

TQ3ContactManager::TQ3ContactManager()
    : FStack(size_t(PoolStep), nullptr), FBroadphase(rtl::CreateOwned<TQ3BroadPhase>(this)) {}

TQ3ContactManager::~TQ3ContactManager() {
  // A body that outlives the manager with a place (its world frees its bodies' places first)
  // must not keep its copy of the awake bit in step any more.
  for (TQ3Body* body : FBodies)
    if (body) {
      body->FContactPlace = TQ3ContactConstraint::NoSlot;
      body->FAwakeMirror = nullptr;
      body->FMotionMirror = nullptr;
    }
  FBroadphase.reset();
  // Every record, pooled or still listed (constraints of bodies the world did not remove).
  FContactList = nullptr;
  FBlocks.clear();
}

void TQ3ContactManager::SetContactListener(rtl::TObject* AValue) {
  TQ3StepLock lock(this);
  FContactListener = AValue;
}

PQ3ContactConstraint TQ3ContactManager::AddContact(TQ3Collider* A, TQ3Collider* B, TQ3ContactConstraintKinds AFlags) {
  if (!A || !B || !A->Body() || !B->Body()) return nullptr;
  TQ3StepLock lock(this);
  TQ3Body* bodyA = A->Body();
  TQ3Body* bodyB = B->Body();
  if (!bodyA->CanCollide(bodyB)) return nullptr;
  const bool userKinds = (AFlags & (Q3Kind(ckUser1) | Q3Kind(ckUser2))) != 0;
  // A user kind may add a second constraint for the pair; otherwise one is enough.
  if (!userKinds && FindPair(A, B)) return nullptr;
  CompactSlots();
  // A record's slot field holds 0 .. kMaxSlots - 1: past that it would wrap and the pair
  // could never be found in its slot again.
  if (FSlots.size() >= kMaxSlots) throw rtl::Exception("too many contact pairs");
  const size_t newPlaces = size_t(bodyA->FContactPlace == TQ3ContactConstraint::NoSlot) +
                           size_t(bodyB->FContactPlace == TQ3ContactConstraint::NoSlot);
  if (newPlaces > FFreeBodyPlaces.size() && FBodies.size() + (newPlaces - FFreeBodyPlaces.size()) > MaxBodyPlaces)
    throw rtl::Exception("too many bodies with contact pairs");
  PQ3ContactConstraint c = PopStack();
  if (!c) c = NewRecord();
  c->A = A;
  c->B = B;
  c->BodyA = bodyA;
  c->BodyB = bodyB;
  c->Sensor = A->Sensor() || B->Sensor();
  c->Flags = AFlags;
  c->Friction = std::sqrt(A->Friction() * B->Friction());
  c->Restitution = std::max(A->Restitution(), B->Restitution());
  // A pair a user kind made is solved by its user from the start: it keeps a manifold.
  if (userKinds) c->Manifold().UserHandled = true;

  c->Slot = Integer(FSlots.size());
  TSlot slot;
  slot.Record = c->FRecord;
  slot.BodyA = BodyPlace(bodyA);
  slot.Island = (AFlags & Q3Kind(ckIsland)) != 0;
  slot.BodyB = BodyPlace(bodyB);
  FSlots.push_back(slot);
  IndexPair(c);

  c->Prev = nullptr;
  c->Next = FContactList;
  if (FContactList) FContactList->Prev = c;
  FContactList = c;

  LinkToBodies(c);

  if (c->HasFlag(ckColliding)) ListTouching(c);

  bodyA->SetToAwake();
  bodyB->SetToAwake();
  ++FContactCount;
  return c;
}

namespace {
// The slots only ever grow at the end and are compacted in order, so a larger slot is a
// newer constraint, nearer the head of its bodies' edge lists.
void InsertTouching(TQ3TouchingList& AList, PQ3ContactConstraint AContact, TQ3Body* AOther) {
  const Integer slot = AContact->Slot;
  const auto at = std::lower_bound(AList.begin(), AList.end(), slot,
                                   [](const TQ3TouchingEdge& E, Integer S) { return E.Contact->Slot > S; });
  AList.Insert(size_t(at - AList.begin()), {AContact, AOther});
}

void EraseTouching(TQ3TouchingList& AList, PQ3ContactConstraint AContact) {
  const auto at = std::find_if(AList.begin(), AList.end(),
                               [AContact](const TQ3TouchingEdge& E) { return E.Contact == AContact; });
  if (at != AList.end()) AList.Erase(size_t(at - AList.begin()));
}
}  // namespace

void TQ3ContactManager::RemoveContact(PQ3ContactConstraint Contact) {
  if (!Contact || !Contact->BodyA || !Contact->BodyB) return;
  TQ3StepLock lock(this);
  TQ3Body* bodyA = Contact->BodyA;
  TQ3Body* bodyB = Contact->BodyB;
  const bool slotted =
      Contact->Slot >= 0 && size_t(Contact->Slot) < FSlots.size() && SlotRecord(size_t(Contact->Slot)) == Contact;
  UnlistTouching(Contact);
  if (slotted) UnlinkFromBodies(Contact);
  if (Contact->Prev) Contact->Prev->Next = Contact->Next;
  if (Contact->Next) Contact->Next->Prev = Contact->Prev;
  if (FContactList == Contact) FContactList = Contact->Next;
  --FContactCount;
  if (slotted) {
    UnindexPair(Contact);
    FSlots[size_t(Contact->Slot)] = TSlot();
    ++FEmptySlots;
  }
  if (UserMayHoldManifolds())
    if (std::unique_ptr<TQ3Manifold> m = Contact->GiveUpManifold(false)) FRetiredManifolds.push_back(std::move(m));
  Contact->Clear();
  PushStack(Contact);
  // Woken once the contact is gone: a wake-up event that throws then leaves the manager whole,
  // and the other body is woken all the same.
  std::exception_ptr error;
  for (TQ3Body* body : {bodyA, bodyB}) {
    try {
      body->SetToAwake();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

void TQ3ContactManager::ListTouching(PQ3ContactConstraint AContact) {
  if (AContact->Touching) return;
  AContact->Touching = true;
  InsertTouching(AContact->BodyA->FTouching, AContact, AContact->BodyB);
  InsertTouching(AContact->BodyB->FTouching, AContact, AContact->BodyA);
}

void TQ3ContactManager::UnlistTouching(PQ3ContactConstraint AContact) {
  if (!AContact->Touching) return;
  AContact->Touching = false;
  EraseTouching(AContact->BodyA->FTouching, AContact);
  EraseTouching(AContact->BodyB->FTouching, AContact);
}

void TQ3ContactManager::RemoveContactsFromBody(TQ3Body* Body) {
  if (!Body) return;
  TQ3StepLock lock(this);
  // Newest first, as the edge list runs. A wake-up event that throws stops no removal: the
  // first exception is thrown again once every contact is gone.
  std::exception_ptr error;
  while (PQ3ContactConstraint c = FirstContactOf(Body)) {
    try {
      RemoveContact(c);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

void TQ3ContactManager::RemoveFromBroadphase(TQ3Body* Body) {
  if (!Body) return;
  TQ3StepLock lock(this);
  for (TQ3Collider* c = Body->GetFirstCollider(); c; c = c->Next()) FBroadphase->RemoveCollider(c);
  Body->EndSeparationProofs();
}

void TQ3ContactManager::FindNewContacts() {
  TQ3StepLock lock(this);
  FBroadphase->UpdatePairs();
}

void TQ3ContactManager::AddFoundPairs(const TQ3DynamicAABBTree& ATree, const TQ3ContactPair* APairs,
                                      Integer ACount) {
  TQ3StepLock lock(this);
  const size_t count = size_t(std::max(ACount, Integer(0)));
  const auto collider = [&ATree](Integer AId) { return static_cast<TQ3Collider*>(ATree.GetUserData(AId)); };
  // A pair found from both its proxies comes twice in a row.
  const auto repeated = [APairs](size_t I) {
    return I > 0 && APairs[I].A == APairs[I - 1].A && APairs[I].B == APairs[I - 1].B;
  };
  // What AddContact finds before it changes anything (it changes nothing for a pair it turns
  // down): reading only, the workers can answer it for every pair while this thread waits,
  // and a pair they found made stays made (AddContact removes none). Where the walk ran on
  // one thread, calling the workers would keep them busy through the next step as well: only
  // eight times as many pairs call them then.
  const size_t least = TQ3Workers::MinFoundPairs.load(std::memory_order_relaxed);
  const bool ahead = FWorkers && FWorkers->Enabled() && FWorkers->WorkerCount() != 0 && count >= least &&
                     (FLastWalkOnWorkers || count / 8 >= least);
  if (ahead) {
    if (FFoundNew.size() < count || FFoundNew.size() > 4 * count + 4096)
      std::vector<std::uint8_t>(count).swap(FFoundNew);
    constexpr size_t kPairChunk = 256;
    FWorkers->ForInStep(count, kPairChunk, [&](size_t ABegin, size_t AEnd, size_t) {
      for (size_t i = ABegin; i < AEnd; ++i) {
        if (repeated(i)) continue;
        const TQ3Collider* a = collider(APairs[i].A);
        const TQ3Collider* b = collider(APairs[i].B);
        FFoundNew[i] = a && b && a->Body() && b->Body() && a->Body()->CanCollide(b->Body()) && !FindPair(a, b);
      }
    });
    ++FWorkerPairSearches;
  }
  for (size_t i = 0; i < count; ++i) {
    if (repeated(i) || (ahead && !FFoundNew[i])) continue;
    AddContact(collider(APairs[i].A), collider(APairs[i].B), 0);
  }
}

namespace {
// Where a body's links lie in a record's BodyLinks: its next, then its previous.
int BodySide(const TQ3ContactConstraint* AContact, const TQ3Body* ABody) { return AContact->BodyB == ABody ? 2 : 0; }
constexpr std::uint32_t kNoSlot = TQ3ContactConstraint::NoSlot;
}  // namespace

std::uint32_t TQ3ContactManager::BodyPlace(TQ3Body* ABody) {
  if (ABody->FContactPlace == kNoSlot) {
    // The body's flags are stored under the same lock as this: from here on it keeps the
    // place's awake bit in step.
    const auto awake = std::uint8_t(ABody->IsAwake());
    if (!FFreeBodyPlaces.empty()) {
      ABody->FContactPlace = FFreeBodyPlaces.back();
      FFreeBodyPlaces.pop_back();
      FBodies[ABody->FContactPlace] = ABody;
      FAwake[ABody->FContactPlace] = awake;
    } else {
      ABody->FContactPlace = std::uint32_t(FBodies.size());
      FBodies.push_back(ABody);
      FAwake.push_back(awake);
      FMotion.emplace_back();
    }
    ABody->FAwakeMirror = &FAwake;
    // A new body at the place: no proof holds for it before the walk proves one.
    ABody->FMotionMirror = &FMotion;
    ABody->EndSeparationProofs();
  }
  return ABody->FContactPlace;
}

void TQ3ContactManager::FreeBodyPlace(TQ3Body* ABody) {
  if (ABody->FContactPlace == kNoSlot) return;
  FBodies[ABody->FContactPlace] = nullptr;
  FAwake[ABody->FContactPlace] = 0;
  FFreeBodyPlaces.push_back(ABody->FContactPlace);
  ABody->FContactPlace = kNoSlot;
  ABody->FAwakeMirror = nullptr;
  ABody->FMotionMirror = nullptr;
}

PQ3ContactConstraint TQ3ContactManager::FirstContactOf(const TQ3Body* ABody) const {
  return ABody && ABody->FFirstContact != kNoSlot ? SlotRecord(ABody->FFirstContact) : nullptr;
}

PQ3ContactConstraint TQ3ContactManager::NextContactOf(const TQ3Body* ABody, PQ3ContactConstraint AContact) const {
  const std::uint32_t next = AContact->BodyLinks[BodySide(AContact, ABody)];
  return next != kNoSlot ? SlotRecord(next) : nullptr;
}

void TQ3ContactManager::LinkToBodies(PQ3ContactConstraint AContact) {
  const auto slot = std::uint32_t(AContact->Slot);
  for (TQ3Body* body : {AContact->BodyA, AContact->BodyB}) {
    const int side = BodySide(AContact, body);
    AContact->BodyLinks[side] = body->FFirstContact;
    AContact->BodyLinks[side + 1] = kNoSlot;
    if (body->FFirstContact != kNoSlot) {
      const PQ3ContactConstraint head = SlotRecord(body->FFirstContact);
      head->BodyLinks[BodySide(head, body) + 1] = slot;
    }
    body->FFirstContact = slot;
    body->LinkEdge(AContact);
  }
}

void TQ3ContactManager::UnlinkFromBodies(PQ3ContactConstraint AContact) {
  for (TQ3Body* body : {AContact->BodyA, AContact->BodyB}) {
    const int side = BodySide(AContact, body);
    const std::uint32_t next = AContact->BodyLinks[side], prev = AContact->BodyLinks[side + 1];
    if (prev != kNoSlot) {
      const PQ3ContactConstraint p = SlotRecord(prev);
      p->BodyLinks[BodySide(p, body)] = next;
    } else {
      body->FFirstContact = next;
    }
    if (next != kNoSlot) {
      const PQ3ContactConstraint n = SlotRecord(next);
      n->BodyLinks[BodySide(n, body) + 1] = prev;
    }
    AContact->BodyLinks[side] = AContact->BodyLinks[side + 1] = kNoSlot;
    body->UnlinkEdge(AContact);
    // No slot names the body any more.
    if (body->FFirstContact == kNoSlot) FreeBodyPlace(body);
  }
}

void TQ3ContactManager::CompactSlots() {
  // Removed pairs leave empty slots; an eighth of them is as much as the slots keep. A hook
  // may add pairs or walk again from inside the walk: the slots only move outside every walk.
  if (FWalkDepth != 0 || FEmptySlots <= 64 || FEmptySlots <= FSlots.size() / 8) return;
  // A slot's new number is its old one less the empty slots before it: a bit per slot and
  // the count before each word of bits give it at once for every link of the bodies' lists.
  const size_t words = (FSlots.size() + 63) / 64;
  std::vector<std::uint64_t> emptyBits(words, 0);
  std::vector<std::uint32_t> emptyBefore(words, 0);
  for (size_t i = 0; i < FSlots.size(); ++i)
    if (!SlotRecord(i)) emptyBits[i >> 6] |= std::uint64_t(1) << (i & 63);
  std::uint32_t empties = 0;
  for (size_t w = 0; w < words; ++w) {
    emptyBefore[w] = empties;
    empties += std::uint32_t(std::popcount(emptyBits[w]));
  }
  const auto renumber = [&](std::uint32_t S) {
    if (S == kNoSlot) return S;
    const std::uint64_t below = emptyBits[S >> 6] & ((std::uint64_t(1) << (S & 63)) - 1);
    return S - emptyBefore[S >> 6] - std::uint32_t(std::popcount(below));
  };
  const size_t live = FSlots.size() - empties;
  // Each record renumbers its own links and slot (many records: on the workers), then the
  // bodies' heads, each of which names a slot with a record; the slots then move down in order.
  const auto renumberRecords = [&](size_t ABegin, size_t AEnd, size_t) {
    for (size_t i = ABegin; i < AEnd; ++i) {
      if (i + 8 < AEnd)
        if (const PQ3ContactConstraint ahead = SlotRecord(i + 8)) __builtin_prefetch(ahead, 1);
      const PQ3ContactConstraint c = SlotRecord(i);
      if (!c) continue;
      for (std::uint32_t& link : c->BodyLinks) link = renumber(link);
      c->Slot = Integer(renumber(std::uint32_t(i)));
    }
  };
  if (FWorkers && FWorkers->Enabled() && FWorkers->WorkerCount() != 0 &&
      live >= TQ3Workers::MinAwakePairs.load(std::memory_order_relaxed))
    FWorkers->ForInStep(FSlots.size(), kWorkerChunk, renumberRecords);
  else
    renumberRecords(0, FSlots.size(), 0);
  for (TQ3Body* body : FBodies)
    if (body) body->FFirstContact = renumber(body->FFirstContact);
  size_t n = 0;
  for (size_t i = 0; i < FSlots.size(); ++i)
    if (FSlots[i].Record != NoRecord) FSlots[n++] = FSlots[i];
  FSlots.shrink_to(live);
  FEmptySlots = 0;
}

void TQ3ContactManager::PrefetchRecord(const TSlot& ASlot, int AStage) const {
  const PQ3ContactConstraint c = RecordAt(ASlot.Record);
  if (AStage == 0) {
    // The walk reads the flags, the manifold, the colliders and the bodies at the start of
    // the record; the hooks further on only while some hook is assigned.
    const char* r = reinterpret_cast<const char*>(c);
    __builtin_prefetch(r);
    __builtin_prefetch(reinterpret_cast<const char*>(&c->BodyB + 1) - 1);
    if (TQ3ContactHook::AssignedCount() != 0) {
      __builtin_prefetch(reinterpret_cast<const char*>(&c->OnBeforeSolving));
      __builtin_prefetch(reinterpret_cast<const char*>(&c->OnAfterContactsDetected + 1) - 1);
    }
    return;
  }
  if (AStage == 1) {
    __builtin_prefetch(c->A);
    __builtin_prefetch(c->B);
    // The narrow phase reads the colliders' world transforms and the bodies' pose versions.
    const char* wa = reinterpret_cast<const char*>(&c->A->WorldCache());
    const char* wb = reinterpret_cast<const char*>(&c->B->WorldCache());
    __builtin_prefetch(wa);
    __builtin_prefetch(wa + sizeof(TQ3Collider::TWorldCache) - 1);
    __builtin_prefetch(wb);
    __builtin_prefetch(wb + sizeof(TQ3Collider::TWorldCache) - 1);
    __builtin_prefetch(&FBodies[ASlot.BodyA]->FTxVersion);
    __builtin_prefetch(&FBodies[ASlot.BodyB]->FTxVersion);
    // A touching pair's manifold, copied for the warm start.
    if (const TQ3Manifold* m = c->StoredManifold()) {
      __builtin_prefetch(m);
      __builtin_prefetch(reinterpret_cast<const char*>(m) + 64);
    }
    return;
  }
  // The contacts, once the manifold holding their address has arrived (reading that address
  // right after asking for the manifold waited for it).
  if (const TQ3Manifold* m = c->StoredManifold())
    if (const TQ3Contact* contacts = m->Contacts.Data()) {
      __builtin_prefetch(contacts);
      __builtin_prefetch(reinterpret_cast<const char*>(contacts) + 64);
      __builtin_prefetch(reinterpret_cast<const char*>(contacts) + 128);
    }
}

// A pair of boxes found apart along a face axis by a margin stays apart while what its
// colliders do since cannot close that margin. Let Pc bound how far the colliders' centres
// moved since the proof (their bodies' moves, and their turns times the colliders' offsets),
// R how far their rotations turned (the norms of the changes), D the distance between the
// centres, and take each frame to stay within 6e-4 of a rotation and R below 0.25 (both hold
// while the proof does). A face axis of A, |a.D| - eA - sum |a.b| eB, then changes by at most
// Pc + R (D + 1.26 sum eB); one of B, as BoxToBox forms it through A's frame (D A A^T b), by
// at most 1.27 Pc + R (D + 1.26 sum eA) + 0.0016 D, the last term because A A^T stays within
// 1.2e-3 of the identity wherever A turns. D stays below its distance at the proof plus the
// margin. So a hundredth of that is set aside, a quarter of the rest is for moving, at 2 per
// unit of the bodies' moves, and three quarters for turning, at 1.5 (D + 1.3 (the larger sum of
// extents + the offsets)) per unit of turn: half as much again as the bounds, which covers the
// rounding of the bounds themselves.
namespace {
constexpr Single kMoveUnits = 1024;  // TSlot::ApartMove's units per unit of length
constexpr Single kTurnUnits = 4096;  // TSlot::ApartTurn's per unit of turn
}  // namespace

bool TQ3ContactManager::KeepsApart(TSlot& ASlot) const {
  if (!ProofHolds(ASlot)) {
    ASlot.EndProof();
    return false;
  }
  const TQ3PlaceMotion& a = FMotion[ASlot.BodyA];
  const TQ3PlaceMotion& b = FMotion[ASlot.BodyB];
  ASlot.ApartMove = ASlot.ApartMove - a.UseMove - b.UseMove;
  ASlot.ApartTurn = ASlot.ApartTurn - a.UseTurn - b.UseTurn;
  return true;
}

void TQ3ContactManager::ProveApart(PQ3ContactConstraint AContact, TSlot& ASlot) {
  ASlot.EndProof();
  TQ3Collider* a = AContact->A;
  TQ3Collider* b = AContact->B;
  // Boxes of the engine's own class (a derived class may solve its pairs otherwise), placed on
  // their bodies by rotations; not two bodies led by particles, whose rules of collision can
  // change without the proof seeing it.
  if (typeid(*a) != typeid(TQ3BoxCollider) || typeid(*b) != typeid(TQ3BoxCollider)) return;
  // (Most colliders sit on their bodies unturned.)
  static const TQ3Mat3 identity = [] {
    TQ3Mat3 m;
    MatIdentity(m);
    return m;
  }();
  const auto placedByRotation = [](const TQ3Collider* C) {
    const TQ3Mat3& r = C->Local().Rotation;
    return std::memcmp(&r, &identity, sizeof(TQ3Mat3)) == 0 || MatNearlyRotation(r);
  };
  if (!placedByRotation(a) || !placedByRotation(b)) return;
  const TQ3Collider* leadA = AContact->BodyA->GetFirstCollider();
  const TQ3Collider* leadB = AContact->BodyB->GetFirstCollider();
  if (leadA && leadB && leadA->ShapeKind() == TQ3ShapeKind::Particle && leadB->ShapeKind() == TQ3ShapeKind::Particle)
    return;
  Single distance = 0;
  const Single margin = BoxApartMargin(static_cast<TQ3BoxCollider*>(a), static_cast<TQ3BoxCollider*>(b), distance);
  const Single reach = distance + margin;
  const Single usable = margin - reach / 100;
  const Single turnPrice =
      1.5f * (reach + 1.3f * (std::max(VecSumAbs(a->E()), VecSumAbs(b->E())) + VecLength(a->Local().Position) +
                              VecLength(b->Local().Position)));
  // Rounded down (and the division's rounding taken off), at most the largest a field holds.
  const auto units = [](Single AValue) { return std::uint32_t(std::min(std::floor(AValue), 255.0f)); };
  const std::uint32_t move = units(usable / 4 * kMoveUnits);
  const std::uint32_t turn = units(usable * 0.75f / turnPrice * (1 - 1.0f / 1048576) * kTurnUnits);
  if (!(usable > 0) || !(turnPrice > 0) || move == 0 || turn == 0) return;
  ASlot.ApartMove = move;
  ASlot.ApartTurn = turn;
}

void TQ3ContactManager::TestCollisions() {
  TQ3StepLock lock(this);
  CompactSlots();
  // What the bodies did before this walk is taken from the proofs of separation; what they do
  // from here on (a listener may move one) is the next walk's. A walk that user code starts
  // inside a walk neither takes nor proves anything (nor does the rest of the outer walk): the
  // outer walk has not taken what the bodies did before it from the pairs it has yet to meet.
  const bool nested = FWalkDepth != 0;
  // What user code of the previous step may still have read is freed now.
  if (!nested) FRetiredManifolds.clear();
  // A walk inside the walk keeps its own old contacts: the outer walk's pair still matches
  // its new contacts against its own after the hook that started this one.
  std::vector<TQ3Contact> nestedOldContacts;
  std::vector<TQ3Contact>& oldContacts = nested ? nestedOldContacts : FOldContacts;
  if (!nested)
    for (TQ3PlaceMotion& m : FMotion) {
      // Whole units, rounded up (each body's, so their sum rounds up too); an infinite move,
      // or a NaN, ends every proof.
      const auto units = [](Single AValue) {
        return AValue < 65535 ? std::uint16_t(std::ceil(AValue)) : std::uint16_t(65535);
      };
      m.UseMove = units(2 * m.Move * kMoveUnits);
      m.UseTurn = units(m.Turn * kTurnUnits);
      m.Move = m.Turn = 0;
    }
  FProofs = !nested && SeparationProofs.load(std::memory_order_relaxed);
  struct TWalk {
    Integer& Depth;
    explicit TWalk(Integer& ADepth) : Depth(ADepth) { ++Depth; }
    ~TWalk() { --Depth; }
  } walk(FWalkDepth);
  // Cast again only when a hook sets another listener.
  rtl::TObject* listenerObject = FContactListener;
  auto* listener = dynamic_cast<TQ3ContactListener*>(listenerObject);
  // Most pairs do not touch and keep the normal the narrow phase starts from: their tangents
  // are the same every time, worked out once here by the same routine.
  TPoint3D resetTangents[2];
  TangentBasis(kResetNormal, resetTangents[0], resetTangents[1]);
  // Many awake pairs: the workers go over them first and leave the walk only what depends on
  // the walk's order.
  const bool workers = ReadyWorkerWalk();
  FLastWalkOnWorkers = workers;
  size_t awakePairs = workers ? SolveAhead(resetTangents) : 0;
  // What is left of the walk is this thread's: busy workers sleep through it (the island
  // search wakes them).
  if (FWorkers) FWorkers->Rest();
  // What the walk still does for a slot, and fetches ahead for it.
  const auto left = [&](size_t ASlot) { return workers ? TAhead(FSolvedAhead[ASlot]) : TAhead::Walk; };
  const auto fetched = [](TAhead AState) { return AState != TAhead::Done && AState != TAhead::Asleep; };
  // Newest first, as the list runs; constraints added during the walk are not visited.
  // The records are scattered on the heap and most pairs do not touch, so the walk is bound
  // by memory: the records a few slots ahead, and then their colliders and bodies, are
  // fetched early.
  constexpr size_t kRecordAhead = 8, kShapeAhead = 4, kContactsAhead = 2;
  bool aheadAwake[kRecordAhead];
  std::fill(std::begin(aheadAwake), std::end(aheadAwake), true);
  for (size_t i = FSlots.size(); i-- > 0;) {
    // Whether a slot ahead has an awake body is read once, as it enters the window, and kept
    // for its later fetches (a sleeping pile's walk spent most of its time reading the bodies'
    // flags again for each fetch); the walk itself reads the awake bits afresh. Every slot
    // below the first eight enters the window, those the walk passes over too, so no pair's
    // fetches go by a flag left from another slot (the first eight are fetched as awake).
    if (i >= kRecordAhead) {
      const size_t j = i - kRecordAhead;
      aheadAwake[j % kRecordAhead] = fetched(left(j)) && PrefetchSlot(j, 0);
    }
    TAhead state = left(i);
    if (state == TAhead::Done) continue;
    if (state == TAhead::Asleep) {
      if (!SlotAwake(FSlots[i])) continue;
      // A pair removed earlier in the walk woke a body: the pair's work is the walk's.
      state = TAhead::Walk;
    }
    // (A slot ahead whose bodies both slept as it entered the window has nothing more to fetch.)
    if (i >= kShapeAhead && aheadAwake[(i - kShapeAhead) % kRecordAhead] && left(i - kShapeAhead) == TAhead::Walk)
      PrefetchSlot(i - kShapeAhead, 1, &aheadAwake[(i - kShapeAhead) % kRecordAhead]);
    if (i >= kContactsAhead && aheadAwake[(i - kContactsAhead) % kRecordAhead] &&
        left(i - kContactsAhead) == TAhead::Walk)
      PrefetchSlot(i - kContactsAhead, 2, &aheadAwake[(i - kContactsAhead) % kRecordAhead]);
    const TSlot slot = FSlots[i];
    if (slot.Record == NoRecord) continue;
    if (!SlotAwake(slot)) {
      // What a sleeping pair's bodies do (a sleeping body may be moved) is not taken from its
      // proof: the proof ends.
      if (slot.Proven()) FSlots[i].EndProof();
      // Both asleep: only the island flag changes, and only when it is set.
      if (slot.Island) {
        const PQ3ContactConstraint c = RecordAt(slot.Record);
        if (c->A && c->B) {
          c->RemoveFlag(ckIsland);
          FSlots[i].Island = 0;
        }
      }
      continue;
    }
    // A pair proven apart: the narrow phase would find it apart again, with its flags and
    // lists as they are, and no hook may be called for it. Otherwise its proof ends here (the
    // walk may prove it again).
    if (slot.Proven() && !workers) {
      if (FProofs && !slot.Island && TQ3ContactHook::AssignedCount() == 0 && KeepsApart(FSlots[i])) {
        ++awakePairs;
        ++FProvenApart;
        continue;
      }
      FSlots[i].EndProof();
    }
    PQ3ContactConstraint c = RecordAt(slot.Record);
    if (!c->A || !c->B) continue;
    c->RemoveFlag(ckIsland);
    if (slot.Island) FSlots[i].Island = 0;
    if (!workers) ++awakePairs;
    if (state == TAhead::Remove || (state == TAhead::Walk && !KeepsPair(c))) {
      RemoveContact(c);
      continue;
    }
    // A pair without a manifold of its own (most pairs: they do not touch) is solved into
    // the walk's scratch manifold, which becomes the pair's own once it holds anything a
    // later step could read. Hooks may read and change the manifold: theirs is always made.
    TQ3Manifold* m = c->StoredManifold();
    bool scratch = !m;
    if (state == TAhead::Walk || state == TAhead::Touches) {
      // (No hook is read while none is assigned: the hooks are past the line the walk needs.)
      const bool hooks = TQ3ContactHook::AssignedCount() != 0;
      if (!m && hooks && c->HasHooks()) m = &c->Manifold();
      scratch = !m;
      if (scratch) {
        c->ResetManifold(FScratch);
        m = &FScratch;
      }
      TPoint3D oldTangents[2];
      KeepOldContacts(*m, oldContacts, oldTangents);
      // A hook that removed its constraint freed the manifold with it: the pair is done.
      if (hooks && c->OnBeforeSolving) {
        c->OnBeforeSolving(this, c);
        if (SlotRecord(i) != c) continue;
      }
      if (state == TAhead::Touches && scratch)
        TakeAheadTouch(c, *m, i);
      else
        c->SolveCollision(*m);
      if (!c->Walked) c->Walked = true;
      const bool resetNormal = HasResetNormal(*m);
      if (scratch && (m->ContactCount > 0 || !resetNormal)) {
        c->AdoptManifold(std::move(FScratch));
        m = c->StoredManifold();
      }
      SetTangents(*m, resetNormal, resetTangents);
      if (hooks && c->OnAfterSolving) {
        c->OnAfterSolving(this, c);
        if (SlotRecord(i) != c) continue;
      }
      if (!m->UserHandled) MatchOldContacts(*m, oldContacts, oldTangents);
    }
    if (TQ3ContactHook::AssignedCount() != 0 && c->OnAfterContactsDetected) c->OnAfterContactsDetected(this, c);
    if (FContactListener != listenerObject) {
      listenerObject = FContactListener;
      listener = dynamic_cast<TQ3ContactListener*>(listenerObject);
    }
    if (listener) {
      if (c->HasFlag(ckColliding) && !c->HasFlag(ckWasColliding))
        listener->BeginContact(c);
      else if (c->HasFlag(ckWasColliding) && !c->HasFlag(ckColliding))
        listener->EndContact(c);
    }
    // Hooks and listeners may have removed the constraint.
    if (SlotRecord(i) == c) {
      if (c->HasFlag(ckColliding))
        ListTouching(c);
      else
        UnlistTouching(c);
      if (!scratch && c->StoredManifold() == m && ReadsAsMade(c, *m, resetTangents)) {
        if (UserMayHoldManifolds())
          FRetiredManifolds.push_back(c->GiveUpManifold(true));
        else
          c->KeepWarmOnly();
      }
      if (FProofs && state == TAhead::Walk && !c->StoredManifold() && !c->HasFlag(ckColliding) &&
          !c->HasFlag(ckWasColliding))
        ProveApart(c, FSlots[i]);
    }
  }
  FAwakePairs = awakePairs;
}

bool TQ3ContactManager::KeepsPair(PQ3ContactConstraint AContact) const {
  auto* pa = AContact->A->ShapeKind() == TQ3ShapeKind::Particle ? static_cast<TQ3ParticleCollider*>(AContact->A) : nullptr;
  auto* pb = AContact->B->ShapeKind() == TQ3ShapeKind::Particle ? static_cast<TQ3ParticleCollider*>(AContact->B) : nullptr;
  return !(pa && pb && (!pa->CollisionDetection() || !pb->CollisionDetection())) &&
         AContact->BodyA->CanCollide(AContact->BodyB) &&
         FBroadphase->TestOverlap(AContact->A->BroadPhaseIndex(), AContact->B->BroadPhaseIndex());
}

bool TQ3ContactManager::ReadyWorkerWalk() {
  if (!FWorkers || !FWorkers->Enabled() || FWorkers->WorkerCount() == 0 || FAwakePairs < TQ3Workers::MinAwakePairs.load(std::memory_order_relaxed) ||
      FContactListener || TQ3ContactHook::AssignedCount() != 0)
    return false;
  // Every body with a pair: a sleeping one that a removed pair would wake must not call user
  // code in the middle of the walk. The narrow phase reads the kept world transforms of both
  // colliders of a pair, and forms them on its first read: here they are formed for every
  // collider a pair can name, so that the workers only read them.
  // (A transform formed before the walk turns back is formed as the narrow phase would.)
  for (TQ3Body* body : FBodies) {
    if (!body) continue;
    if (!body->IsAwake() && body->OnWakeup) return false;
    for (const TQ3Collider* collider = body->GetFirstCollider(); collider; collider = collider->Next())
      collider->ReadyWorldCache();
  }
  return true;
}

TQ3ContactManager::TAhead TQ3ContactManager::SolveSlotAhead(size_t ASlot, TWorkerScratch& AScratch,
                                                            const TPoint3D AResetTangents[2], size_t& AAwake) {
  // The walk's work for the slot, as far as it depends on nothing the walk does before the
  // slot: whether a pair stays only reads what no walk changes, the narrow phase reads only
  // the pair and its colliders and bodies, and a removed pair's record is cleared whatever
  // was written to it here. Bodies only wake during a walk, so a pair with an awake body is
  // the walk's pair either way.
  const TSlot slot = FSlots[ASlot];
  if (slot.Record == NoRecord) return TAhead::Done;
  const PQ3ContactConstraint c = RecordAt(slot.Record);
  if (!SlotAwake(slot)) {
    if (slot.Proven()) FSlots[ASlot].EndProof();
    if (slot.Island && c->A && c->B) {
      c->RemoveFlag(ckIsland);
      FSlots[ASlot].Island = 0;
    }
    return TAhead::Asleep;
  }
  // As the walk does (no hook is assigned during a walk on the workers).
  if (slot.Proven()) {
    if (FProofs && !slot.Island && KeepsApart(FSlots[ASlot])) {
      ++AAwake;
      ++AScratch.ProvenApart;
      return TAhead::Done;
    }
    FSlots[ASlot].EndProof();
  }
  if (!c->A || !c->B) return TAhead::Done;
  c->RemoveFlag(ckIsland);
  if (slot.Island) FSlots[ASlot].Island = 0;
  ++AAwake;
  if (!KeepsPair(c)) return TAhead::Remove;
  if (!SolvesOnWorker(c->A) || !SolvesOnWorker(c->B)) return TAhead::Walk;
  TQ3Manifold* m = c->StoredManifold();
  if (m) {
    TPoint3D oldTangents[2];
    KeepOldContacts(*m, AScratch.OldContacts, oldTangents);
    c->SolveCollision(*m);
    if (!c->Walked) c->Walked = true;
    SetTangents(*m, HasResetNormal(*m), AResetTangents);
    if (!m->UserHandled) MatchOldContacts(*m, AScratch.OldContacts, oldTangents);
  } else {
    // A pair that starts to touch is given a manifold by the walk (the manifolds' storage is
    // the walk's), which then solves it again; the others only change their flags.
    TQ3Manifold& scratch = AScratch.Manifold;
    c->ResetManifold(scratch);
    const TQ3ContactConstraintKinds flags = c->Flags;
    c->SolveCollision(scratch);
    if (scratch.ContactCount > 0 || !HasResetNormal(scratch)) {
      c->Flags = flags;
      // Two boxes (of the engine's own class, as SolvesOnWorker tells): the walk takes what
      // their narrow phase wrote. Any other pair it solves again.
      if (c->A->ShapeKind() != TQ3ShapeKind::Box || c->B->ShapeKind() != TQ3ShapeKind::Box ||
          scratch.ContactCount <= 0 || scratch.ContactCount > TAheadTouch::kMaxContacts ||
          AScratch.Touches.size() == AScratch.Touches.capacity())
        return TAhead::Walk;
      TAheadTouch& touch = AScratch.Touches.emplace_back();
      touch.Normal = scratch.Normal;
      touch.Count = scratch.ContactCount;
      for (Integer i = 0; i < touch.Count; ++i) {
        const TQ3Contact& from = scratch.Contacts[i];
        touch.Contacts[i] = {from.Position, from.Normal, from.Penetration, from.Feature};
      }
      FAheadTouch[ASlot] = (AScratch.Thread << 16) | std::uint32_t(AScratch.Touches.size() - 1);
      return TAhead::Touches;
    }
    if (!c->Walked) c->Walked = true;
  }
  // The walk then lists the pair as touching or not, and gives up a manifold that reads as
  // made: nothing is left when neither changes anything.
  if (c->HasFlag(ckColliding) != c->Touching || (m && ReadsAsMade(c, *m, AResetTangents))) return TAhead::Solved;
  if (FProofs && !m && !c->HasFlag(ckColliding) && !c->HasFlag(ckWasColliding)) ProveApart(c, FSlots[ASlot]);
  return TAhead::Done;
}

void TQ3ContactManager::TakeAheadTouch(PQ3ContactConstraint AContact, TQ3Manifold& AManifold, size_t ASlot) {
  const std::uint32_t at = FAheadTouch[ASlot];
  const TAheadTouch& touch = FWorkerScratch[at >> 16].Touches[at & 0xFFFF];
  // What SolveCollision leaves: the narrow phase's fields of each contact (slots made in its
  // order), its normal and count, then the flags.
  for (Integer i = 0; i < touch.Count; ++i) {
    TQ3Contact& to = AManifold.Contacts[i];
    const TAheadTouch::TContact& from = touch.Contacts[i];
    to.Feature = from.Feature;
    to.Position = from.Position;
    to.Penetration = from.Penetration;
    to.Normal = from.Normal;
  }
  AManifold.Normal = touch.Normal;
  AManifold.ContactCount = touch.Count;
  AContact->NoteSolved(AManifold);
  ++FAheadTouches;
}

size_t TQ3ContactManager::SolveAhead(const TPoint3D AResetTangents[2]) {
  const size_t count = FSlots.size();
  FSolvedAhead.assign(count, std::uint8_t(TAhead::Walk));
  if (FAheadTouch.size() < count) FAheadTouch.resize(count);
  if (FWorkerScratch.size() < FWorkers->ThreadCount()) FWorkerScratch.resize(FWorkers->ThreadCount());
  for (size_t k = 0; k < FWorkerScratch.size(); ++k) {
    FWorkerScratch[k].Thread = std::uint32_t(k);
    FWorkerScratch[k].Touches.clear();
    FWorkerScratch[k].Touches.reserve(kAheadTouches);
  }
  // The narrow phase takes no lock; should anything in it ask for one of the world's, a worker
  // stands in the step as the walking thread does instead of waiting for the world's monitor
  // that thread holds.
  std::atomic<size_t> awake{0};
  FWorkers->ForInStep(count, kWorkerChunk, [&](size_t ABegin, size_t AEnd, size_t AThread) {
    TWorkerScratch& scratch = FWorkerScratch[AThread];
    size_t rangeAwake = 0;
    // The walk's fetches ahead, within the range (the slots past it are another thread's).
    constexpr size_t kRecordAhead = 8, kShapeAhead = 4, kContactsAhead = 2;
    for (size_t i = ABegin; i < AEnd && i < ABegin + kRecordAhead; ++i) PrefetchSlot(i, 0);
    for (size_t i = ABegin; i < AEnd; ++i) {
      if (i + kRecordAhead < AEnd) PrefetchSlot(i + kRecordAhead, 0);
      if (i + kShapeAhead < AEnd) PrefetchSlot(i + kShapeAhead, 1);
      if (i + kContactsAhead < AEnd) PrefetchSlot(i + kContactsAhead, 2);
      // A pair whose narrow phase raises an exception is left to the walk, which raises it there.
      TAhead state = TAhead::Walk;
      try {
        state = SolveSlotAhead(i, scratch, AResetTangents, rangeAwake);
      } catch (...) {
        state = TAhead::Walk;
      }
      FSolvedAhead[i] = std::uint8_t(state);
    }
    awake.fetch_add(rangeAwake, std::memory_order_relaxed);
  });
  for (TWorkerScratch& scratch : FWorkerScratch) {
    FProvenApart += scratch.ProvenApart;
    scratch.ProvenApart = 0;
  }
  ++FWorkerWalks;
  return awake.load(std::memory_order_relaxed);
}

bool TQ3ContactManager::ReadsAsMade(PQ3ContactConstraint AContact, const TQ3Manifold& AManifold,
                                    const TPoint3D AResetTangents[2]) {
  // The warm start of a later step reads a slot's WarmStarted byte even past the previous
  // step's contacts; every other field of a slot is written before it is read again. The
  // pair keeps the bytes of its first slots when it gives the manifold up.
  if ((TQ3ContactHook::AssignedCount() != 0 && AContact->HasHooks()) || AManifold.UserHandled ||
      AManifold.ContactCount != 0 || AManifold.A != AContact->A || AManifold.B != AContact->B ||
      AManifold.Sensor != AContact->Sensor ||
      std::memcmp(&AManifold.Normal, &kResetNormal, sizeof(TPoint3D)) != 0 ||
      std::memcmp(AManifold.TangentVectors, AResetTangents, 2 * sizeof(TPoint3D)) != 0)
    return false;
  for (Integer i = TQ3ManifoldOwner::WarmSlots; i < AManifold.Contacts.Capacity(); ++i)
    if (AManifold.Contacts.Data()[i].WarmStarted != 0) return false;
  return true;
}

void TQ3ContactManager::RenderContacts(PQ3Render ARender) {
  TQ3StepLock lock(this);
  for (PQ3ContactConstraint c = FContactList; c; c = c->Next) {
    if (!c->HasFlag(ckColliding)) continue;
    // Drawing reads: a pair without a manifold of its own has no contacts to draw.
    const TQ3Manifold* stored = c->StoredManifold();
    if (!stored) continue;
    const TQ3Manifold& m = *stored;
    const bool awake = m.A && m.A->Body() && m.A->Body()->IsAwake();
    for (Integer i = 0; i < m.ContactCount; ++i) {
      const TQ3Contact& contact = m.Contacts[i];
      const TPoint3D& p = contact.Position;
      ARender->SetScale(10, 10, 10);
      const Single fresh = (255 - Single(contact.WarmStarted)) / 255;
      ARender->SetPenColor(1 - fresh, fresh, fresh, 1);
      ARender->SetPenPosition(p.X, p.Y, p.Z);
      ARender->Point();
      if (awake)
        ARender->SetPenColor(1, 1, 1, 1);
      else
        ARender->SetPenColor(0.2f, 0.2f, 0.2f, 1);
      ARender->SetPenPosition(p.X, p.Y, p.Z);
      const TPoint3D end = p + contact.Normal * 0.5f;
      ARender->Line(end.X, end.Y, end.Z);
    }
  }
  ARender->SetScale(1, 1, 1);
}

void TQ3ContactManager::PushStack(PQ3ContactConstraint AContact) {
  if (!AContact) throw rtl::Exception("failed to push unassigned contact to stack");
  TQ3StepLock lock(this);
  while (FStackPos > 0 && FStackPos >= Integer(FStack.size()) - 1) FStack.resize(FStack.size() + PoolStep, nullptr);
  ++FStackPos;
  FStack[size_t(FStackPos)] = AContact;
}

PQ3ContactConstraint TQ3ContactManager::PopStack() {
  if (FStackPos < 0) return nullptr;
  PQ3ContactConstraint c = FStack[size_t(FStackPos)];
  FStack[size_t(FStackPos)] = nullptr;
  --FStackPos;
  return c;
}

PQ3ContactConstraint TQ3ContactManager::NewRecord() {
  if (FBlocks.empty() || FBlockUsed >= RecordBlock) {
    FBlocks.push_back(std::make_unique<TQ3ContactConstraint[]>(size_t(RecordBlock)));
    FBlockUsed = 0;
  }
  PQ3ContactConstraint c = &FBlocks.back()[size_t(FBlockUsed)];
  c->FRecord = std::uint32_t((FBlocks.size() - 1) * size_t(RecordBlock) + size_t(FBlockUsed));
  ++FBlockUsed;
  return c;
}

}  // namespace Norvale
