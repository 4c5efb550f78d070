// The records of one contact constraint: the feature key that identifies a contact between
// steps, the contact point, the manifold the narrow phase fills, the edges that link a
// constraint into both bodies' lists, and the constraint itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "Norvale.Physics.Q3.Vectors.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Byte;
using rtl::Integer;
using rtl::Single;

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

struct TQ3ContactEdge {
  PQ3ContactConstraint Constraint = nullptr;
  TQ3ContactEdge* Next = nullptr;
  TQ3ContactEdge* Prev = nullptr;
  // The constraint's other body (read from the constraint: a pair's record stays small).
  inline TQ3Body* Other() const;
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

// An object owned through a pointer and copied deeply with its owner; nullptr until made.
template <class T>
class TQ3DeepPtr {
 public:
  TQ3DeepPtr() = default;
  TQ3DeepPtr(const TQ3DeepPtr& AOther) { *this = AOther; }
  TQ3DeepPtr(TQ3DeepPtr&&) noexcept = default;
  TQ3DeepPtr& operator=(const TQ3DeepPtr& AOther) {
    if (this != &AOther) FObject = AOther.FObject ? std::make_unique<T>(*AOther.FObject) : nullptr;
    return *this;
  }
  TQ3DeepPtr& operator=(TQ3DeepPtr&&) noexcept = default;
  TQ3DeepPtr& operator=(std::unique_ptr<T> AObject) {
    FObject = std::move(AObject);
    return *this;
  }
  T* get() const { return FObject.get(); }
  void reset() { FObject.reset(); }

 private:
  std::unique_ptr<T> FObject;
};

// A manifold owned by one pair, copied with it.
using TQ3ManifoldOwner = TQ3DeepPtr<TQ3Manifold>;

// The events behind a constraint's hooks, made when the first hook is assigned (almost no
// constraint has hooks, and a world has many).
struct TQ3ContactHooks {
  TQ3ContactConstraintEvent Events[3];
};

// One hook of a constraint: assigned and called like the event it holds. It has no storage
// of its own: the three hooks share the constraint's one pointer to its TQ3ContactHooks.
// Assigning a hook from another constraint's copies that one's event.
template <int AIndex>
class TQ3ContactHook;
template <class T>
struct Q3IsContactHook : std::false_type {};
template <int AIndex>
struct Q3IsContactHook<TQ3ContactHook<AIndex>> : std::true_type {};

template <int AIndex>
class TQ3ContactHook {
 public:
  TQ3ContactHook() = default;
  // The constraint's copy and move carry the events; the hooks themselves hold nothing.
  TQ3ContactHook(const TQ3ContactHook&) {}
  TQ3ContactHook& operator=(const TQ3ContactHook& AOther) {
    if (this != &AOther) Set(AOther.Event() ? TQ3ContactConstraintEvent(*AOther.Event()) : TQ3ContactConstraintEvent());
    return *this;
  }
  TQ3ContactHook& operator=(std::nullptr_t) {
    Set(TQ3ContactConstraintEvent());
    return *this;
  }
  // Another hook of any constraint: a copy of its event.
  template <int AOther>
  TQ3ContactHook& operator=(const TQ3ContactHook<AOther>& AOtherHook) {
    Set(AOtherHook.Event() ? TQ3ContactConstraintEvent(*AOtherHook.Event()) : TQ3ContactConstraintEvent());
    return *this;
  }
  template <class F, class = std::enable_if_t<!Q3IsContactHook<std::decay_t<F>>::value &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  TQ3ContactHook& operator=(F&& AEvent) {
    Set(TQ3ContactConstraintEvent(std::forward<F>(AEvent)));
    return *this;
  }
  explicit operator bool() const { return Event() != nullptr; }
  void operator()(TQ3ContactManager* AManager, PQ3ContactConstraint AContact) const { (*Event())(AManager, AContact); }

 private:
  template <int>
  friend class TQ3ContactHook;
  // The assigned event, nullptr when none.
  inline const TQ3ContactConstraintEvent* Event() const;
  inline void Set(TQ3ContactConstraintEvent&& AEvent);
  inline TQ3ContactConstraint& Owner() const;
};

// The record of one broad-phase pair. Most pairs never touch, so the record is small and
// the manifold (normal, tangents and contact list) lives in an allocation of its own, made
// when the pair first touches and kept while a later step can read anything in it. A pair
// without one reads as a freshly made manifold of its colliders: Manifold() makes that one
// on demand. The narrow-phase walk reads the flags, colliders and bodies, the island search
// the flags and edges: all near the start of the record.
struct TQ3ContactConstraint {
  TQ3ContactConstraintKinds Flags = 0;
  // The slot and the three markers share one word: every pair has a record, so eight bytes
  // more of it add up.
  Integer Slot : 29 = -1;  // the contact manager's index of the record, -1 outside a manager
  bool Touching : 1 = false;  // listed in both bodies' touching edges
  bool Walked : 1 = false;  // the narrow phase ran on the pair (its tangents then follow its normal)
  bool Sensor : 1 = false;  // either collider was a sensor when the pair was made
  Single Friction = 0;
  Single Restitution = 0;

 private:
  TQ3ManifoldOwner FManifold;  // on the first line, which every walk reads

 public:
  TQ3ContactEdge EdgeA;  // in body A's list, Other() = body B
  TQ3ContactEdge EdgeB;  // in body B's list, Other() = body A
  TQ3Collider* A = nullptr;
  TQ3Collider* B = nullptr;
  TQ3Body* BodyA = nullptr;
  TQ3Body* BodyB = nullptr;
  PQ3ContactConstraint Next = nullptr;
  PQ3ContactConstraint Prev = nullptr;
  // No bytes of their own (declared before the events they share, so that copying or moving
  // a constraint leaves it with the other's events).
  [[no_unique_address]] TQ3ContactHook<0> OnBeforeSolving;
  [[no_unique_address]] TQ3ContactHook<1> OnAfterSolving;
  [[no_unique_address]] TQ3ContactHook<2> OnAfterContactsDetected;

 private:
  template <int>
  friend class TQ3ContactHook;
  TQ3DeepPtr<TQ3ContactHooks> FHooks;  // nullptr while no hook is assigned

 public:

  bool HasFlag(int AElement) const { return (Flags & Q3Kind(AElement)) != 0; }
  void AddFlag(int AElement) { Flags |= Q3Kind(AElement); }
  void RemoveFlag(int AElement) { Flags &= ~Q3Kind(AElement); }
  bool HasHooks() const { return FHooks.get() != nullptr; }
  // The pair's manifold, made now when the pair has none.
  TQ3Manifold& Manifold() { return FManifold.get() ? *FManifold.get() : MakeManifold(); }
  // nullptr while the pair has no manifold of its own.
  TQ3Manifold* StoredManifold() const { return FManifold.get(); }
  // Takes AManifold as the pair's own (the walk's scratch manifold once the pair touches).
  void AdoptManifold(TQ3Manifold&& AManifold);
  // Gives the manifold up: the caller has checked it reads exactly like a made one.
  void DropManifold() { FManifold.reset(); }
  // The manifold a pair without one reads as: A and B, the sensor flag, normal (0, 0, 1),
  // tangents of that normal once walked (zero before), no contacts.
  void ResetManifold(TQ3Manifold& AManifold) const;
  // Resets the manifold, runs the narrow phase and updates the touching flags (1 this step,
  // 2 the step before).
  void SolveCollision() { SolveCollision(Manifold()); }
  // The same on AManifold (the pair's own, or the walk's scratch one).
  void SolveCollision(TQ3Manifold& AManifold);
  // Back to the state of a freshly allocated record (the hooks released too).
  void Clear();

 private:
  TQ3Manifold& MakeManifold();
};

template <int AIndex>
TQ3ContactConstraint& TQ3ContactHook<AIndex>::Owner() const {
  // Where this hook lies in its constraint, measured once on a constraint of our own.
  static const std::ptrdiff_t offset = [] {
    static const TQ3ContactConstraint probe;
    const TQ3ContactHook* hook;
    if constexpr (AIndex == 0)
      hook = &probe.OnBeforeSolving;
    else if constexpr (AIndex == 1)
      hook = &probe.OnAfterSolving;
    else
      hook = &probe.OnAfterContactsDetected;
    return reinterpret_cast<const char*>(hook) - reinterpret_cast<const char*>(&probe);
  }();
  return *reinterpret_cast<TQ3ContactConstraint*>(const_cast<char*>(reinterpret_cast<const char*>(this)) - offset);
}

template <int AIndex>
const TQ3ContactConstraintEvent* TQ3ContactHook<AIndex>::Event() const {
  const TQ3ContactHooks* hooks = Owner().FHooks.get();
  return hooks && hooks->Events[AIndex] ? &hooks->Events[AIndex] : nullptr;
}

template <int AIndex>
void TQ3ContactHook<AIndex>::Set(TQ3ContactConstraintEvent&& AEvent) {
  TQ3ContactConstraint& owner = Owner();
  TQ3ContactHooks* hooks = owner.FHooks.get();
  if (!AEvent) {
    if (!hooks) return;
    hooks->Events[AIndex] = nullptr;
    // The last hook cleared gives the events up.
    if (!hooks->Events[0] && !hooks->Events[1] && !hooks->Events[2]) owner.FHooks.reset();
    return;
  }
  if (!hooks) {
    owner.FHooks = std::make_unique<TQ3ContactHooks>();
    hooks = owner.FHooks.get();
  }
  hooks->Events[AIndex] = std::move(AEvent);
}

inline TQ3Body* TQ3ContactEdge::Other() const {
  if (!Constraint) return nullptr;
  return this == &Constraint->EdgeA ? Constraint->BodyB : Constraint->BodyA;
}

}  // namespace Norvale
