// The records of one contact constraint: the feature key that identifies a contact between
// steps, the contact point, the manifold the narrow phase fills, the edges of a body's list
// of constraints, and the constraint itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "Norvale.Physics.Q3.Types.h"
#include "Norvale.Physics.Q3.Vectors.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Byte;
using rtl::Integer;
using rtl::Single;

// What a body did since the contact walk began to the proofs that its pairs of boxes stay
// apart: how far its origin moved and how far its rotation turned (the norm of the change of
// its matrix), each summed over the stores of its pose. Move is infinite after a change no
// motion covers (a collider, a proxy's fat box, the body's type or layers). The body adds to
// Move and Turn; the contact manager keeps in UseMove and UseTurn what the body did before
// the walk began, in the units its proofs are kept in.
struct TQ3PlaceMotion {
  Single Move = 0;
  Single Turn = 0;
  std::uint16_t UseMove = 0;
  std::uint16_t UseTurn = 0;
};

class TQ3Collider;
class TQ3Body;
class TQ3ContactManager;

// Edge ids of the reference (R) and incident (I) box; 255 means "none". Compared as one
// 32-bit key whose lowest byte is inR.
struct TQ3FeaturePair {
  Byte inR = 0;
  Byte outR = 0;
  Byte inI = 0;
  Byte outI = 0;

  Integer Key() const {
    return Integer(std::uint32_t(inR) | (std::uint32_t(outR) << 8) | (std::uint32_t(inI) << 16) |
                   (std::uint32_t(outI) << 24));
  }
  void SetKey(Integer AKey) {
    const auto k = std::uint32_t(AKey);
    inR = Byte(k & 0xFF);
    outR = Byte((k >> 8) & 0xFF);
    inI = Byte((k >> 16) & 0xFF);
    outI = Byte((k >> 24) & 0xFF);
  }
  // All four bytes 255.
  static TQ3FeaturePair None() { return {255, 255, 255, 255}; }
};

struct TQ3Contact {
  TPoint3D Position;
  TPoint3D Normal;
  Single Penetration = 0;  // negative for overlap
  Single NormalImpulse = 0;
  Single TangentImpulse[2] = {0, 0};
  TQ3FeaturePair Feature;
  Byte WarmStarted = 0;  // consecutive matched steps, saturating at 255
};
using PQ3Contact = TQ3Contact*;

inline constexpr Integer Q3MaxContacts = 96;

// The contacts of one manifold, indexed like an array of Q3MaxContacts. A slot never written
// reads as a default contact, and written slots keep their values until the list is
// released (the narrow phase does not rewrite every field, so the previous values of a slot
// take part in warm starting). No storage until the first write; then a block of four from
// a pool (a box resting on a face gives four), grown to a pooled block of eight (box pairs
// give at most eight), spilling to the heap up to Q3MaxContacts for mesh pairs. Most
// broad-phase pairs never touch and so cost nothing here.
class TQ3ContactList {
 public:
  static constexpr Integer SmallCapacity = 4;
  static constexpr Integer PooledCapacity = 8;

  TQ3ContactList() = default;
  TQ3ContactList(const TQ3ContactList& AOther) { CopyFrom(AOther); }
  TQ3ContactList(TQ3ContactList&& AOther) noexcept : FData(AOther.FData), FCapacity(AOther.FCapacity) {
    AOther.FData = nullptr;
    AOther.FCapacity = 0;
  }
  TQ3ContactList& operator=(const TQ3ContactList& AOther) {
    if (this != &AOther) CopyFrom(AOther);
    return *this;
  }
  TQ3ContactList& operator=(TQ3ContactList&& AOther) noexcept {
    if (this != &AOther) {
      Release();
      FData = AOther.FData;
      FCapacity = AOther.FCapacity;
      AOther.FData = nullptr;
      AOther.FCapacity = 0;
    }
    return *this;
  }
  ~TQ3ContactList() { Release(); }

  // Makes the slot exist; an index outside 0..Q3MaxContacts-1 raises an exception.
  TQ3Contact& operator[](Integer AIndex) {
    if (AIndex >= FCapacity || AIndex < 0) Grow(AIndex);
    return FData[AIndex];
  }
  const TQ3Contact& operator[](Integer AIndex) const {
    return AIndex >= 0 && AIndex < FCapacity ? FData[AIndex] : Empty();
  }
  // Slots that exist (0, SmallCapacity, PooledCapacity or Q3MaxContacts).
  Integer Capacity() const { return FCapacity; }
  // The first slot's storage, nullptr while there is none.
  const TQ3Contact* Data() const { return FData; }
  // Back to no storage: every slot reads as a default contact again.
  void Release();

 private:
  static const TQ3Contact& Empty();
  void Grow(Integer AIndex);
  void CopyFrom(const TQ3ContactList& AOther);

  TQ3Contact* FData = nullptr;
  Integer FCapacity = 0;
};

struct TQ3Manifold {
  TQ3Collider* A = nullptr;
  TQ3Collider* B = nullptr;
  TPoint3D Normal;  // from A to B
  TPoint3D TangentVectors[2];
  TQ3ContactList Contacts;
  Integer ContactCount = 0;
  bool Sensor = false;
  bool UserHandled = false;

  // Zeroed, Normal (0, 0, 1).
  static TQ3Manifold Create();
  // A, B and Sensor (either collider is a sensor).
  void SetPair(TQ3Collider* AA, TQ3Collider* AB);
};
using PQ3Manifold = TQ3Manifold*;

struct TQ3ContactConstraint;
using PQ3ContactConstraint = TQ3ContactConstraint*;

// One constraint in a body's list of constraints (TQ3Body::GetFirstContactEdge). The edges
// are made for a body when its list is first asked for, and kept from then on: the contact
// manager links the records themselves by slot number, so a pair's record holds no edges.
struct TQ3ContactEdge {
  PQ3ContactConstraint Constraint = nullptr;
  TQ3ContactEdge* Next = nullptr;
  TQ3ContactEdge* Prev = nullptr;
  // The constraint's other body (read from the constraint).
  inline TQ3Body* Other() const;

 private:
  friend class TQ3Body;
  bool FInB = false;  // in body B's list
};
using PQ3ContactEdge = TQ3ContactEdge*;

// A set of small integers stored by element number: element k is bit k.
using TQ3ContactConstraintKinds = std::uint32_t;
constexpr TQ3ContactConstraintKinds Q3Kind(int AElement) { return TQ3ContactConstraintKinds(1) << AElement; }
inline constexpr int ckColliding = 1;
inline constexpr int ckWasColliding = 2;
inline constexpr int ckIsland = 4;
inline constexpr int ckUser1 = 8;
inline constexpr int ckUser2 = 16;

using TQ3ContactConstraintEvent = std::function<void(TQ3ContactManager* AManager, PQ3ContactConstraint AContact)>;

// One hook of a constraint: assigned and called like the event it holds, but only the
// number of that event in a table shared by every hook (almost no constraint has hooks, and
// a world has many constraints: a hook is 4 bytes).
class TQ3ContactHook {
 public:
  TQ3ContactHook() = default;
  TQ3ContactHook(const TQ3ContactHook& AOther) { *this = AOther; }
  TQ3ContactHook(TQ3ContactHook&& AOther) noexcept : FEvent(AOther.FEvent) { AOther.FEvent = 0; }
  ~TQ3ContactHook() { Reset(); }
  TQ3ContactHook& operator=(const TQ3ContactHook& AOther) {
    if (this != &AOther) {
      const std::uint32_t event = AOther.FEvent ? AddEvent(EventAt(AOther.FEvent)) : 0;
      Reset();
      FEvent = event;
    }
    return *this;
  }
  TQ3ContactHook& operator=(TQ3ContactHook&& AOther) noexcept {
    if (this != &AOther) {
      Reset();
      FEvent = AOther.FEvent;
      AOther.FEvent = 0;
    }
    return *this;
  }
  TQ3ContactHook& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TQ3ContactHook> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  TQ3ContactHook& operator=(F&& AEvent) {
    TQ3ContactConstraintEvent event(std::forward<F>(AEvent));
    const std::uint32_t number = event ? AddEvent(std::move(event)) : 0;
    Reset();
    FEvent = number;
    return *this;
  }
  explicit operator bool() const { return FEvent != 0; }
  // The event may clear or replace its hook (or remove its constraint) while it runs.
  void operator()(TQ3ContactManager* AManager, PQ3ContactConstraint AContact) const {
    const TQ3ContactConstraintEvent& event = EventAt(FEvent);
    const TQ3RunningCall running(&event);
    event(AManager, AContact);
  }
  // Hooks holding an event, in every world of the process: while there is none, no
  // constraint's hook can run during a narrow-phase walk. (Inline: the walk asks for every pair.)
  static std::uint32_t AssignedCount() { return FAssigned.load(std::memory_order_relaxed); }

 private:
  // The shared table: numbers from 1, freed numbers used again; an event stays where it is
  // until its number is freed, so calling one takes no lock.
  static std::uint32_t AddEvent(TQ3ContactConstraintEvent AEvent);
  static void RemoveEvent(std::uint32_t ANumber);
  static const TQ3ContactConstraintEvent& EventAt(std::uint32_t ANumber);
  void Reset() {
    if (FEvent) RemoveEvent(FEvent);
    FEvent = 0;
  }

  std::uint32_t FEvent = 0;  // 0: no event
  static inline std::atomic<std::uint32_t> FAssigned{0};  // events handed out and not freed
};

// A pair's manifold, owned by the pair and copied with it; or, where the pair has none, the
// WarmStarted bytes of its first contact slots. The warm start reads a slot's byte even past
// the previous step's contacts, so a pair that touched and parted would otherwise keep its
// whole manifold and contacts for those few bytes (a settling pile has thousands of such
// pairs). One word: a manifold's address, or the bytes above a low bit of 1.
class TQ3ManifoldOwner {
 public:
  static constexpr Integer WarmSlots = 7;

  TQ3ManifoldOwner() = default;
  TQ3ManifoldOwner(const TQ3ManifoldOwner& AOther) { *this = AOther; }
  TQ3ManifoldOwner(TQ3ManifoldOwner&& AOther) noexcept : FBits(AOther.FBits) { AOther.FBits = 0; }
  ~TQ3ManifoldOwner() { reset(); }
  TQ3ManifoldOwner& operator=(const TQ3ManifoldOwner& AOther) {
    if (this == &AOther) return *this;
    if (const TQ3Manifold* m = AOther.get())
      *this = std::make_unique<TQ3Manifold>(*m);
    else
      SetBits(AOther.FBits);
    return *this;
  }
  TQ3ManifoldOwner& operator=(TQ3ManifoldOwner&& AOther) noexcept {
    if (this != &AOther) SetBits(std::exchange(AOther.FBits, 0));
    return *this;
  }
  TQ3ManifoldOwner& operator=(std::unique_ptr<TQ3Manifold> AManifold) {
    SetBits(reinterpret_cast<std::uintptr_t>(AManifold.release()));
    return *this;
  }
  // The manifold; nullptr while there is none (warm bytes kept or not).
  TQ3Manifold* get() const { return KeepsWarm() ? nullptr : reinterpret_cast<TQ3Manifold*>(FBits); }
  // Bytes are kept (then there is no manifold).
  bool KeepsWarm() const { return (FBits & 1) != 0; }
  // The kept WarmStarted byte of the slot: 0 while a manifold is held, and past WarmSlots.
  Byte Warm(Integer ASlot) const {
    return KeepsWarm() && ASlot >= 0 && ASlot < WarmSlots ? Byte(FBits >> (8 * (ASlot + 1))) : Byte(0);
  }
  // Gives the manifold up, keeping the WarmStarted bytes of its first WarmSlots slots.
  void KeepWarm(const TQ3Manifold& AManifold);
  void reset() { SetBits(0); }
  // Hands the manifold over (nullptr while there is none; kept bytes stay).
  std::unique_ptr<TQ3Manifold> release() {
    TQ3Manifold* m = get();
    if (m) FBits = 0;
    return std::unique_ptr<TQ3Manifold>(m);
  }

 private:
  void SetBits(std::uintptr_t ABits) {
    if (TQ3Manifold* m = get()) delete m;
    FBits = ABits;
  }
  static_assert(sizeof(std::uintptr_t) == 8 && alignof(TQ3Manifold) >= 2);
  std::uintptr_t FBits = 0;
};

// The record of one broad-phase pair. Most pairs never touch, so the record is small and
// the manifold (normal, tangents and contact list) lives in an allocation of its own, made
// when the pair first touches and kept while a later step can read anything in it. A pair
// without one reads as a freshly made manifold of its colliders: Manifold() makes that one
// on demand. The narrow-phase walk reads the flags, manifold, colliders and bodies, the
// island search the same and the friction and restitution: all in the first 56 bytes of the
// record (the walk reads the hooks only while some hook is assigned). Each body's list of
// its constraints runs through the records as slot numbers (4 bytes a link where an edge of
// three pointers was 24).
struct TQ3ContactConstraint {
  TQ3ContactConstraintKinds Flags = 0;
  // The slot and the three markers share one word: every pair has a record, so eight bytes
  // more of it add up.
  Integer Slot : 29 = -1;  // the contact manager's index of the record, -1 outside a manager
  bool Touching : 1 = false;  // listed in both bodies' touching constraints
  bool Walked : 1 = false;  // the narrow phase ran on the pair (its tangents then follow its normal)
  bool Sensor : 1 = false;  // either collider was a sensor when the pair was made

 private:
  TQ3ManifoldOwner FManifold;

 public:
  TQ3Collider* A = nullptr;
  TQ3Collider* B = nullptr;
  TQ3Body* BodyA = nullptr;
  TQ3Body* BodyB = nullptr;
  Single Friction = 0;
  Single Restitution = 0;
  PQ3ContactConstraint Next = nullptr;
  PQ3ContactConstraint Prev = nullptr;
  TQ3ContactHook OnBeforeSolving;
  TQ3ContactHook OnAfterSolving;
  TQ3ContactHook OnAfterContactsDetected;

  // The body lists' links, kept by the contact manager: the slots of the next (older) and
  // previous (newer) constraint in body A's list, then in body B's; NoSlot ends a list.
  static constexpr std::uint32_t NoSlot = UINT32_MAX;
  std::uint32_t BodyLinks[4] = {NoSlot, NoSlot, NoSlot, NoSlot};

  bool HasFlag(int AElement) const { return (Flags & Q3Kind(AElement)) != 0; }
  // Both store only a change: most pairs keep their flags from step to step, and a record
  // left clean needs no write-back when the next walk reads it on another thread.
  void AddFlag(int AElement) {
    if (!HasFlag(AElement)) Flags |= Q3Kind(AElement);
  }
  void RemoveFlag(int AElement) {
    if (HasFlag(AElement)) Flags &= ~Q3Kind(AElement);
  }
  bool HasHooks() const { return OnBeforeSolving || OnAfterSolving || OnAfterContactsDetected; }
  // The pair's manifold, made now when the pair has none.
  TQ3Manifold& Manifold() { return FManifold.get() ? *FManifold.get() : MakeManifold(); }
  // nullptr while the pair has no manifold of its own.
  TQ3Manifold* StoredManifold() const { return FManifold.get(); }
  // Takes AManifold as the pair's own (the walk's scratch manifold once the pair touches).
  void AdoptManifold(TQ3Manifold&& AManifold);
  // Gives the manifold up: the caller has checked it reads exactly like a made one.
  void DropManifold() { FManifold.reset(); }
  // Gives the manifold up but for the WarmStarted bytes of its first slots: the caller has
  // checked that it reads like a made one apart from those.
  void KeepWarmOnly() {
    if (const TQ3Manifold* m = FManifold.get()) FManifold.KeepWarm(*m);
  }
  // KeepWarmOnly (AKeepWarm) or DropManifold, handing the manifold to the caller instead of
  // freeing it.
  std::unique_ptr<TQ3Manifold> GiveUpManifold(bool AKeepWarm) {
    std::unique_ptr<TQ3Manifold> m = FManifold.release();
    if (m && AKeepWarm) FManifold.KeepWarm(*m);
    return m;
  }
  // The manifold a pair without one reads as: A and B, the sensor flag, normal (0, 0, 1),
  // tangents of that normal once walked (zero before), no contacts (the slots read as default
  // but for the WarmStarted bytes the pair kept).
  void ResetManifold(TQ3Manifold& AManifold) const;
  // Resets the manifold, runs the narrow phase and updates the touching flags (1 this step,
  // 2 the step before).
  void SolveCollision() { SolveCollision(Manifold()); }
  // The same on AManifold (the pair's own, or the walk's scratch one).
  void SolveCollision(TQ3Manifold& AManifold);
  // The touching flags' update after a narrow phase that left AManifold as it is.
  void NoteSolved(const TQ3Manifold& AManifold);
  // Back to the state of a freshly allocated record (the hooks released too); the record
  // keeps its number in the contact manager.
  void Clear();

 private:
  friend class TQ3ContactManager;
  TQ3Manifold& MakeManifold();

  std::uint32_t FRecord = 0;  // the record's number in its contact manager's blocks (kept by Clear)
};

inline TQ3Body* TQ3ContactEdge::Other() const {
  if (!Constraint) return nullptr;
  return FInB ? Constraint->BodyA : Constraint->BodyB;
}

}  // namespace Norvale
