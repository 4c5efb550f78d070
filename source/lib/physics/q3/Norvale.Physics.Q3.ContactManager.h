// TQ3ContactManager: owns every contact constraint of a world, links each into both
// bodies' lists of constraints and keeps removed records zeroed in a pool for reuse.
//
// Locking: every public operation holds the manager's monitor. Order: manager, then broad
// phase, then tree; manager, then a body (waking bodies under the manager's lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Norvale.Physics.Q3.Contact.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "rtl/Objects.h"

namespace Norvale {

class TQ3BroadPhase;
class TQ3Body;
class TQ3DynamicAABBTree;
class TQ3Workers;
struct TQ3ContactPair;

// An array grown a page at a time: growing never copies the elements already there nor
// holds two copies at once (a world with many pairs would briefly need half as much again),
// and element addresses stay put.
template <class T, size_t PageBits = 12>
class TQ3PagedArray {
 public:
  static constexpr size_t PageSize = size_t(1) << PageBits;

  size_t size() const { return FSize; }
  T& operator[](size_t AIndex) { return FPages[AIndex >> PageBits][AIndex & (PageSize - 1)]; }
  const T& operator[](size_t AIndex) const { return FPages[AIndex >> PageBits][AIndex & (PageSize - 1)]; }
  void push_back(const T& AValue) {
    if (FSize == FPages.size() * PageSize) FPages.push_back(std::make_unique<T[]>(PageSize));
    (*this)[FSize++] = AValue;
  }
  // Only shrinks; pages past the new size are freed.
  void shrink_to(size_t ASize) {
    if (ASize >= FSize) return;
    for (size_t i = ASize; i < FSize && (i & (PageSize - 1)) != 0; ++i) (*this)[i] = T();
    FSize = ASize;
    FPages.resize((FSize + PageSize - 1) / PageSize);
  }

 private:
  std::vector<std::unique_ptr<T[]>> FPages;
  size_t FSize = 0;
};

class TQ3ContactManager : public rtl::TObject {
  NV_CLASS(TQ3ContactManager, rtl::TObject)
 public:
  static constexpr Integer PoolStep = 512;
  // Records are made this many at a time: one aligned allocation per record would waste
  // half as much again as the record itself.
  static constexpr Integer RecordBlock = 64;

  TQ3ContactManager();
  ~TQ3ContactManager() override;

  TQ3BroadPhase* GetBroadPhase() const { return FBroadphase.get(); }
  PQ3ContactConstraint GetFirstContact() const { return FContactList; }
  Integer ContactCount() const { return FContactCount; }
  rtl::TObject* ContactListener() const { return FContactListener; }
  void SetContactListener(rtl::TObject* AValue);

  // nullptr when no constraint was made (missing colliders or bodies, bodies that cannot
  // collide, or an existing constraint for the ordered pair unless AFlags holds 8 or 16).
  PQ3ContactConstraint AddContact(TQ3Collider* A, TQ3Collider* B, TQ3ContactConstraintKinds AFlags);
  void RemoveContact(PQ3ContactConstraint Contact);
  void RemoveContactsFromBody(TQ3Body* Body);
  void RemoveFromBroadphase(TQ3Body* Body);
  // A body's constraints, newest first (as its edge list runs); nullptr past the last.
  PQ3ContactConstraint FirstContactOf(const TQ3Body* ABody) const;
  PQ3ContactConstraint NextContactOf(const TQ3Body* ABody, PQ3ContactConstraint AContact) const;
  // The broad phase's pair search.
  void FindNewContacts();
  // The pairs a search found (proxies of ATree, sorted, a pair at most twice in a row): a
  // constraint for each as AddContact makes one, in their order. Most exist already: where
  // many are found, the workers look each one up first and AddContact sees only the others.
  void AddFoundPairs(const TQ3DynamicAABBTree& ATree, const TQ3ContactPair* APairs, Integer ACount);
  // Narrow phase for every constraint with an awake body, warm starting by feature key and
  // the begin and end events; drops constraints whose fat boxes parted. Sleeping pairs keep
  // their manifolds and flags.
  void TestCollisions();
  // The world's workers and the world: a walk over many awake pairs then works out their
  // narrow phase on the workers first (see TestCollisions). nullptr: every walk is serial.
  void SetWorkers(TQ3Workers* AWorkers, const void* AWorld) {
    FWorkers = AWorkers;
    FWorld = AWorld;
  }
  TQ3Workers* Workers() const { return FWorkers; }
  // Walks whose narrow phase ran on the workers (for tests).
  Integer WorkerWalks() const { return FWorkerWalks; }
  // Pairs starting to touch whose contacts the walk took from a worker (for tests).
  Integer AheadTouches() const { return FAheadTouches; }
  // Whether the last walk's pairs went to the workers first (they are still spinning after it).
  bool LastWalkOnWorkers() const { return FLastWalkOnWorkers; }
  // Pair searches whose pairs the workers looked up (for tests).
  Integer WorkerPairSearches() const { return FWorkerPairSearches; }
  // Pairs of boxes the walks passed over on a proof that they stay apart, since the manager
  // was made (for tests).
  size_t ProvenApart() const { return FProvenApart; }
  // Whether the walks pass over pairs of boxes proven apart; they step to the same bits either
  // way (tests compare the two).
  static inline std::atomic<bool> SeparationProofs{true};
  // Every contact of a touching constraint: a point coloured by how long it has been matched
  // (cyan when new, red after 255 steps) and a line along its normal.
  void RenderContacts(PQ3Render ARender);

  // The island search sets the island flags of the constraints it takes (the flag lasts until
  // the next TestCollisions), then hands them here: each one's slot notes the flag for the
  // next walk. Noted apart from the search, the slots (read from the records) are asked for
  // ahead.
  void NoteIslandFlags(const PQ3ContactConstraint* AContacts, size_t ACount) {
    const auto slotOf = [this](PQ3ContactConstraint C) -> TSlot* {
      return C->Slot >= 0 && size_t(C->Slot) < FSlots.size() ? &FSlots[size_t(C->Slot)] : nullptr;
    };
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < ACount; ++i) {
      if (i + kAhead < ACount)
        if (const TSlot* ahead = slotOf(AContacts[i + kAhead])) __builtin_prefetch(ahead, 1);
      const PQ3ContactConstraint c = AContacts[i];
      if (TSlot* slot = slotOf(c); slot && SlotRecord(size_t(c->Slot)) == c) slot->Island = 1;
    }
  }

  // The pool (for tests of its upkeep).
  Integer StackLength() const { return Integer(FStack.size()); }
  Integer StackPos() const { return FStackPos; }

 private:
  void PushStack(PQ3ContactConstraint AContact);
  PQ3ContactConstraint PopStack();
  // A record never used yet, from the newest block.
  PQ3ContactConstraint NewRecord();

  PQ3ContactConstraint FContactList = nullptr;
  Integer FContactCount = 0;
  std::vector<std::unique_ptr<TQ3ContactConstraint[]>> FBlocks;  // owns every record
  Integer FBlockUsed = 0;  // records handed out from the newest block
  std::vector<PQ3ContactConstraint> FStack;  // the records removed, for reuse
  Integer FStackPos = -1;
  rtl::TOwned<TQ3BroadPhase> FBroadphase;
  rtl::TObject* FContactListener = nullptr;  // not owned
  std::vector<TQ3Contact> FOldContacts;  // the previous step's contacts of one constraint
  // Manifolds given up while a listener or hook could hold them (a listener may keep
  // &Manifold() past EndContact): freed as the next walk begins, not during the step.
  std::vector<std::unique_ptr<TQ3Manifold>> FRetiredManifolds;
  bool UserMayHoldManifolds() const { return FContactListener || TQ3ContactHook::AssignedCount() != 0; }
  TQ3Manifold FScratch;  // the narrow phase's manifold for a pair without one of its own
  // The pair's manifold reads exactly as the one a pair without a manifold is given, apart
  // from the WarmStarted bytes of the first slots (which the pair keeps when it gives it up).
  static bool ReadsAsMade(PQ3ContactConstraint AContact, const TQ3Manifold& AManifold, const TPoint3D AResetTangents[2]);
  // The constraints of each ordered collider pair, for AddContact's duplicate check. Open
  // addressing with Robin Hood probing over 8-byte entries, up to nine tenths full: a
  // constraint's record number and the top 32 bits of its pair's hash. The home entry follows
  // from those bits, so growing and moving entries read no record; the colliders are read
  // from the record only when the bits match. (Two pointers an entry, at most three quarters
  // full, were a fifth of a world's pair memory.) A record keeps its number while the slots
  // are compacted, so the compaction leaves the table as it is.
  struct TPairEntry {
    std::uint32_t Record = UINT32_MAX;  // UINT32_MAX: free
    std::uint32_t Hash = 0;
  };
  static std::uint32_t PairHash(const TQ3Collider* A, const TQ3Collider* B);
  size_t PairHome(std::uint32_t AHash) const;
  // How far the entry at AIndex lies past its home.
  size_t PairDistance(size_t AIndex) const;
  // The first constraint of the ordered pair, nullptr when there is none.
  PQ3ContactConstraint FindPair(const TQ3Collider* A, const TQ3Collider* B) const;
  // The index of the entry of record ARecord, SIZE_MAX when there is none.
  size_t FindPairEntry(std::uint32_t ARecord, std::uint32_t AHash) const;
  // The first entry along AHash's probe that AMatch accepts, SIZE_MAX when there is none.
  template <class F>
  size_t FindPairEntry(std::uint32_t AHash, F AMatch) const;
  void PlacePair(TPairEntry AEntry);
  // Enters the constraint under its record number, or takes it out.
  void IndexPair(PQ3ContactConstraint AContact);
  void UnindexPair(PQ3ContactConstraint AContact);
  void GrowPairs();
  std::vector<TPairEntry> FPairEntries;  // empty, or 64 entries grown by half at a time
  size_t FPairCount = 0;
  // Every constraint in the order it was added (the list's order reversed), with its bodies
  // and whether its island flag is set, so that TestCollisions passes over a pair whose
  // bodies both sleep without reading its record. Removed constraints leave an empty slot
  // until the slots are compacted (never during TestCollisions' walk).
  static constexpr std::uint32_t NoRecord = 0x7FFFFFFF;
  // A slot keeps its bodies' places in 24 bits.
  static constexpr size_t MaxBodyPlaces = size_t(1) << 24;
  struct TSlot {
    std::uint32_t Record : 31 = NoRecord;  // the constraint's number in FBlocks; NoRecord: empty
    std::uint32_t Island : 1 = 0;  // the constraint's island flag is set
    // The bodies' places in FBodies, and what is left of the pair's proof of separation (see
    // KeepsApart), both 0 when it has none: the share of its margin for moving, in units of
    // 2^-10 (a unit of the bodies' moves takes 2), and what their rotations may still turn, in
    // units of 2^-12. (A slot is 12 bytes.)
    std::uint32_t BodyA : 24 = 0;
    std::uint32_t ApartMove : 8 = 0;
    std::uint32_t BodyB : 24 = 0;
    std::uint32_t ApartTurn : 8 = 0;
    bool Proven() const { return ApartMove != 0; }
    void EndProof() {
      ApartMove = 0;
      ApartTurn = 0;
    }
  };
  static_assert(sizeof(TSlot) == 12);
  PQ3ContactConstraint RecordAt(std::uint32_t ARecord) const {
    return &FBlocks[ARecord / std::uint32_t(RecordBlock)][ARecord % std::uint32_t(RecordBlock)];
  }
  // The slot's constraint, nullptr for an empty slot.
  PQ3ContactConstraint SlotRecord(size_t ASlot) const {
    const std::uint32_t record = FSlots[ASlot].Record;
    return record != NoRecord ? RecordAt(record) : nullptr;
  }
  // Every body with a constraint, at a place it keeps while it has one (then the place is
  // free for another body).
  std::vector<TQ3Body*> FBodies;
  // Whether the body at each place is awake, kept by the body at every change of its flags:
  // the walk asks it of both bodies of every pair, and reading the bodies' own flags (a line
  // each, scattered) was most of a sleeping world's step. 0 at a free place.
  std::vector<std::uint8_t> FAwake;
  // Either body of the slot's pair is awake.
  bool SlotAwake(const TSlot& ASlot) const { return (FAwake[ASlot.BodyA] | FAwake[ASlot.BodyB]) != 0; }
  std::vector<std::uint32_t> FFreeBodyPlaces;
  // Proofs that pairs of boxes stay apart. Most pairs the broad phase keeps never touch; the
  // walk's narrow phase finds a pair of boxes apart along a face axis by a margin, and while
  // what the two bodies can have moved since stays below that margin, the narrow phase would
  // find them apart again (and the pair's fat boxes, types and layers did not change, or the
  // proof would have ended): the walk passes over the pair without reading its record.
  // FMotion: what each place's body did since the walk began (the bodies add to it), and what
  // it did before, which this walk takes from the proofs, in the slots' units (rounded up, at
  // most 65535: enough to end any proof).
  std::vector<TQ3PlaceMotion> FMotion;
  size_t FProvenApart = 0;
  // Takes what the slot's bodies did from its proof: whether the proof still holds (if not,
  // it ends). ProofHolds: the same answer, taking nothing.
  bool KeepsApart(TSlot& ASlot) const;
  // A body moved by user code during the walk (a listener) ends the proofs the walk meets
  // after that.
  bool ProofHolds(const TSlot& ASlot) const {
    const TQ3PlaceMotion& a = FMotion[ASlot.BodyA];
    const TQ3PlaceMotion& b = FMotion[ASlot.BodyB];
    return a.Move == 0 && a.Turn == 0 && b.Move == 0 && b.Turn == 0 &&
           unsigned(a.UseMove) + b.UseMove < ASlot.ApartMove && unsigned(a.UseTurn) + b.UseTurn < ASlot.ApartTurn;
  }
  // Proves the pair the walk just found apart (no contact, no manifold, no flags) where it can.
  static void ProveApart(PQ3ContactConstraint AContact, TSlot& ASlot);
  bool FProofs = false;  // this walk passes over pairs proven apart and proves more
  std::uint32_t BodyPlace(TQ3Body* ABody);
  void FreeBodyPlace(TQ3Body* ABody);
  void CompactSlots();
  // Links the constraint (its slot set) at the head of both bodies' lists, or takes it out
  // (its slot still valid).
  void LinkToBodies(PQ3ContactConstraint AContact);
  void UnlinkFromBodies(PQ3ContactConstraint AContact);
  // Lists the constraint in its bodies' touching constraints (newest first, as the edge
  // lists run), or takes it out.
  void ListTouching(PQ3ContactConstraint AContact);
  void UnlistTouching(PQ3ContactConstraint AContact);
  TQ3PagedArray<TSlot> FSlots;
  size_t FEmptySlots = 0;
  Integer FWalkDepth = 0;

  // Fetches what the walk reads of a slot's pair: its record (AStage 0), its colliders, bodies
  // and manifold (1), its contacts (2); stages 1 and 2 only for a pair with an awake body.
  // Returns whether the pair has one (false for an empty slot). AAwake: that answer, when the
  // caller has it already.
  // Inline: the walk asks it for every slot, and in a sleeping world nearly every answer is
  // no before the record's address is worked out.
  bool PrefetchSlot(size_t ASlot, int AStage, const bool* AAwake = nullptr) const {
    const TSlot& slot = FSlots[ASlot];
    if (slot.Record == NoRecord) return false;
    // A pair whose proof holds is passed over without its record.
    if (FProofs && slot.Proven() && !slot.Island && ProofHolds(slot)) return false;
    const bool awake = AAwake ? *AAwake : SlotAwake(slot);
    // A pair whose bodies both sleep reads its record only to clear a set island flag: its
    // record is not fetched (in a sleeping pile that would be nearly every line the walk asks
    // for, and the fetches would queue behind each other), nor is its address worked out.
    if (!awake && (AStage != 0 || !slot.Island)) return false;
    PrefetchRecord(slot, AStage);
    return awake;
  }
  // PrefetchSlot's fetches for a slot with a record.
  void PrefetchRecord(const TSlot& ASlot, int AStage) const;
  // The pair's colliders may still collide and their fat boxes overlap.
  bool KeepsPair(PQ3ContactConstraint AContact) const;

  // Ahead of a walk over many awake pairs, the workers do each pair's own work (what the walk
  // would do for it, on the same data in the same order): the island flag, whether the pair
  // stays, the narrow phase and the warm-start matching. The walk then does everything that
  // depends on its order as always (removals, touching lists, manifolds made or given up) and
  // passes over what is done. No user code may run during such a walk: no listener, no hook in
  // the process, no sleeping body that would call its wake-up event when a pair is removed.
  enum class TAhead : std::uint8_t {
    Walk,  // the walk does all of the pair's work
    Asleep,  // both bodies slept: nothing unless a removal woke one (then as Walk)
    Remove,  // the walk removes the pair
    Solved,  // the walk lists the pair and may give up its manifold
    Done,  // nothing left
    Touches,  // two boxes start to touch: the walk gives the pair a manifold with the contacts found
  };
  // What the narrow phase of two boxes writes into a manifold (every field it writes of every
  // contact it finds), as a worker found it for a pair that starts to touch: the walk, which
  // makes the pair's manifold, takes it from here instead of solving the pair again.
  struct TAheadTouch {
    static constexpr Integer kMaxContacts = 8;  // a box pair's most
    struct TContact {
      TPoint3D Position, Normal;
      Single Penetration;
      TQ3FeaturePair Feature;
    };
    TPoint3D Normal;
    Integer Count = 0;
    TContact Contacts[kMaxContacts];
  };
  // Room for each thread's pairs that start to touch in a walk, made before it (a thread whose
  // room is full leaves the rest to the walk).
  static constexpr size_t kAheadTouches = 64;
  // A line of its own per thread: every pair writes its thread's scratch manifold.
  struct alignas(64) TWorkerScratch {
    TQ3Manifold Manifold;  // for pairs without a manifold of their own
    std::vector<TQ3Contact> OldContacts;
    size_t ProvenApart = 0;  // pairs passed over on their proofs
    std::vector<TAheadTouch> Touches;  // its room made on the stepping thread
    std::uint32_t Thread = 0;  // its place among the threads' scratches
  };
  // Whether this walk goes ahead on the workers; if so the colliders' world transforms are
  // made ready for it.
  bool ReadyWorkerWalk();
  // Every slot's work ahead of the walk, into FSolvedAhead; the number of awake pairs.
  size_t SolveAhead(const TPoint3D AResetTangents[2]);
  TAhead SolveSlotAhead(size_t ASlot, TWorkerScratch& AScratch, const TPoint3D AResetTangents[2], size_t& AAwake);
  TQ3Workers* FWorkers = nullptr;  // not owned
  const void* FWorld = nullptr;
  std::vector<TWorkerScratch> FWorkerScratch;  // one per thread of a For
  std::vector<std::uint8_t> FSolvedAhead;  // a TAhead per slot (bits would be shared by threads)
  // For a slot whose pair Touches: the thread (high 16 bits) and place of its contacts; the
  // others' entries are not read.
  std::vector<std::uint32_t> FAheadTouch;
  // The walk's narrow phase of a pair whose contacts a worker found: the same writes into
  // AManifold and the same flags.
  void TakeAheadTouch(PQ3ContactConstraint AContact, TQ3Manifold& AManifold, size_t ASlot);
  size_t FAwakePairs = 0;  // pairs with an awake body in the last walk
  Integer FWorkerWalks = 0;
  Integer FAheadTouches = 0;
  Integer FWorkerPairSearches = 0;
  bool FLastWalkOnWorkers = false;  // the last walk's pairs went to the workers first
  std::vector<std::uint8_t> FFoundNew;  // AddFoundPairs: the workers' answer for each pair
};

}  // namespace Norvale
