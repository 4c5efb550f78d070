// TQ3Body: one rigid body of a world. Created and freed only by the world (TQ3Scene).
//
// Locking: each body has its own monitor (TMonitor on the body). Writes of properties and
// the force, impulse and velocity operations take it; reads are plain: the pose, velocities
// and properties are relaxed shared fields (TQ3Shared), so the main thread may read them while
// the world steps on its own thread. Lock order: the
// world, then a body; RemoveCollider and RemoveAllColliders hold the body's lock while they
// take the broad phase's and the contact manager's (and through it the other body's).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Norvale.Physics.Q3.Collider.h"
#include "Norvale.Physics.Q3.Contact.h"
#include "Norvale.Physics.Q3.Quaternion.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "Norvale.Physics.Q3.Transform.h"
#include "Norvale.Physics.Q3.Types.h"
#include "rtl/Objects.h"
#include "rtl/Threads.h"

namespace Norvale {

class TQ3Scene;

enum TQ3BodyType { eStaticBody, eDynamicBody, eKinematicBody };

enum TQ3BodyState {
  eAwake,
  eActive,
  eAllowSleep,
  eIsland,
  eStatic,
  eDynamic,
  eKinematic,
  eLockRotAxisX,
  eLockRotAxisY,
  eLockRotAxisZ,
  eLockMoveAxisX,
  eLockMoveAxisY,
  eLockMoveAxisZ
};
// Bit number = ordinal.
using TQ3BodyStates = std::uint16_t;
constexpr TQ3BodyStates Q3State(TQ3BodyState AState) { return TQ3BodyStates(1u << unsigned(AState)); }

using TQ3OnBodyUpdate = std::function<void(rtl::TObject* ASender, TQ3Collider* ACollider)>;

class TQ3Body;

enum class TQ3JointType { Fixed, BallAndSocket, Hinge, LimitedHinge, Prismatic, StiffSpring, Magnet, Buoyancy };
enum class TQ3JointMotorType { NoMotor, RotationMotor, AngularVelocityMotor, PositionMotor, LinearVelocityMotor, VelocityMotor };

struct TQ3Joint;
using PQ3Joint = TQ3Joint*;
using TQ3OnJointEvent = std::function<void(PQ3Joint AJoint)>;
using TQ3OnBodyJointEvent = std::function<void(TQ3Body* ABody, PQ3Joint AJoint)>;

// A joint from body A to body B, kept in body A's joint list. The solvers come with the
// joint kinds; this is the record and its construction.
struct TQ3Joint {
  // Internal state of the solver.
  bool FInitialized = false;
  Single FDistance = 0;
  TPoint3D FBiasVector;
  TQ3Transform FInitialTransfA;
  TQ3Transform FInitialTransfB;
  // The description.
  bool Enabled = false;
  TQ3JointType JointType = TQ3JointType::Fixed;
  TQ3Body* BodyA = nullptr;
  TQ3Body* BodyB = nullptr;
  TPoint3D Anchor;
  TPoint3D Axis;
  Single RestLength = 0;
  Single Damping = 0;
  Single Stiffness = 0;
  TPoint3D MinValue;
  TPoint3D MaxValue;
  TPoint3D BreakForce;
  TPoint3D BreakTorque;
  TQ3JointMotorType Motor = TQ3JointMotorType::NoMotor;
  TPoint3D MotorForce;
  bool AntiGravity = false;
  TQ3OnJointEvent OnBreakForce;
  TQ3OnJointEvent OnBreakTorque;

  // Enabled, with the largest Single as break limits.
  static TQ3Joint Create(TQ3JointType AType);
  // The same with the bodies, the anchor and the axis (as given).
  static TQ3Joint Create(TQ3JointType AType, TQ3Body* ABodyA, TQ3Body* ABodyB, const TPoint3D& AAnchor,
                         const TPoint3D& AAxis);
  // A copy with BodyA and BodyB exchanged.
  TQ3Joint Swap() const;

  // Anchor - pA and Anchor - pB (p: the pose position of the body's first collider).
  void CalculateRelativePosition(TPoint3D& ARelPos1, TPoint3D& ARelPos2) const;
  // (vB + wB x Axis) - vA - (wA x Axis).
  void CalculateRelativeVelocity(TPoint3D& ARelVel) const;
  // Cancels gravity on both dynamic bodies when AntiGravity is set (AInvGravity = -g).
  void ApplyInvGravity(const TPoint3D& AInvGravity, Single ADeltaTime);
  // The kind's solver, the motor and the break test; nothing while disabled. The joints
  // write body velocities directly: they run inside the world's locked island phase.
  void Solve(rtl::TObject* AContactManager, const TPoint3D& AInvGravity, Single ADeltaTime);
  void SolveFixedJoint(Single ADeltaTime);
  void SolveBallAndSocketJoint(Single ADeltaTime);
  void SolveHingeJoint(Single ADeltaTime);
  void SolveLimitedHingeJoint(Single ADeltaTime);
  void SolvePrismaticJoint(Single ADeltaTime);
  void SolveSpringJoint(Single ADeltaTime);
  void SolveMagnetJoint(Single ADeltaTime);
  void SolveBouyancyJoint(const TPoint3D& AInvGravity, Single ADeltaTime);
  void SolveMotor(Single ADeltaTime);
  void CheckIfBroken();

 private:
  // Captures the first state on the first solve.
  void Capture(const TQ3Transform& APoseA, const TQ3Transform& APoseB);
  void SolveHinge(bool ALimited);
};

struct TQ3BodyDef {
  TPoint3D Axis;
  Single Angle = 0;
  TPoint3D Position;
  TPoint3D LinearVelocity;
  TPoint3D MaxLinearVelocity;
  TPoint3D MinLinearVelocity;
  TPoint3D AngularVelocity;
  TPoint3D MaxAngularVelocity;
  TPoint3D MinAngularVelocity;
  Single GravityScale = 1;
  Integer Layers = 1;
  PTypeInfo UserDataType = nullptr;
  void* UserData = nullptr;
  Single LinearDamping = 0.5f;
  Single AngularDamping = 0.2f;
  TQ3BodyType BodyType = eStaticBody;
  bool AllowSleep = true;
  bool Awake = true;
  bool Active = true;
  bool LockRotAxisX = false;
  bool LockRotAxisY = false;
  bool LockRotAxisZ = false;
  bool LockMoveAxisX = false;
  bool LockMoveAxisY = false;
  bool LockMoveAxisZ = false;
  Single Slop = 0;  // set by the caller

  // The defaults above; the argument is not used.
  static TQ3BodyDef Create(Integer ADummy);
};
using PQ3BodyDef = TQ3BodyDef*;

// Wake-up and sleep events holding a function, in every body of the process: while there is
// none, finding islands and putting them to sleep runs no user code, and small islands are
// solved together.
struct TQ3SleepEvents {
  static std::uint32_t AssignedCount() { return Assigned.load(std::memory_order_relaxed); }
  static inline std::atomic<std::uint32_t> Assigned{0};
};

// An event of a body (or of a world): assigned, tested and called like the function it holds,
// but a pointer wide until something is assigned (few bodies have events, and a world has many
// bodies).
// ACounted: counted in TQ3SleepEvents while it holds a function.
template <class F, bool ACounted = false>
class TQ3BodyEvent {
 public:
  TQ3BodyEvent() = default;
  TQ3BodyEvent(const TQ3BodyEvent&) = delete;
  TQ3BodyEvent& operator=(const TQ3BodyEvent&) = delete;
  ~TQ3BodyEvent() {
    Count(false);
    Release();
  }
  TQ3BodyEvent& operator=(std::nullptr_t) {
    Count(false);
    Release();
    return *this;
  }
  template <class G, class = std::enable_if_t<!std::is_same_v<std::decay_t<G>, TQ3BodyEvent> &&
                                              !std::is_same_v<std::decay_t<G>, std::nullptr_t>>>
  TQ3BodyEvent& operator=(G&& AEvent) {
    F event(std::forward<G>(AEvent));
    Count(bool(event));
    Release();
    if (event) FEvent = std::make_unique<F>(std::move(event));
    return *this;
  }
  explicit operator bool() const { return FEvent != nullptr; }
  // A copy of the function held (an empty one when none is).
  F Function() const { return FEvent ? *FEvent : F(); }
  // The function may clear or replace the event (or free its body) while it runs.
  template <class... A>
  void operator()(A&&... AArgs) const {
    F* event = FEvent.get();
    const TQ3RunningCall running(event);
    (*event)(std::forward<A>(AArgs)...);
  }

 private:
  // Lets the function go: a running one when its call returns.
  void Release() {
    if (const F* event = FEvent.get(); event && TQ3RunningCall::Runs(event))
      TQ3RunningCall::KeepUntilReturned(event, std::shared_ptr<F>(std::move(FEvent)));
    FEvent.reset();
  }
  // The count as the event comes to hold a function, or stops holding one.
  void Count(bool AHolds) const {
    if constexpr (ACounted) {
      if (AHolds && !FEvent) TQ3SleepEvents::Assigned.fetch_add(1, std::memory_order_relaxed);
      if (!AHolds && FEvent) TQ3SleepEvents::Assigned.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  std::unique_ptr<F> FEvent;
};

// A touching constraint and the body across it.
struct TQ3TouchingEdge {
  PQ3ContactConstraint Contact = nullptr;
  TQ3Body* Other = nullptr;
};

// A body's touching constraints, the first few inside the body itself: the island search
// reads a body's flags as it reaches it, and finds the bodies across its constraints on the
// lines after them instead of behind two more pointers.
class TQ3TouchingList {
 public:
  static constexpr std::uint32_t kInline = 6;
  TQ3TouchingList() = default;
  TQ3TouchingList(const TQ3TouchingList&) = delete;
  TQ3TouchingList& operator=(const TQ3TouchingList&) = delete;

  size_t size() const { return FSize; }
  const TQ3TouchingEdge* begin() const { return FHeap ? FHeap.get() : FInline; }
  const TQ3TouchingEdge* end() const { return begin() + FSize; }
  const TQ3TouchingEdge& operator[](size_t AIndex) const { return begin()[AIndex]; }
  // Where the entries kept inside lie, to be asked for ahead.
  static constexpr size_t kInlineBytes = kInline * sizeof(TQ3TouchingEdge);
  const void* InlineEdges() const { return FInline; }
  void Insert(size_t AAt, const TQ3TouchingEdge& AEdge);
  void Erase(size_t AAt);

 private:
  TQ3TouchingEdge* Data() { return FHeap ? FHeap.get() : FInline; }
  std::uint32_t FSize = 0;
  std::uint32_t FCapacity = kInline;
  std::unique_ptr<TQ3TouchingEdge[]> FHeap;  // all the entries, once more than fit inside
  TQ3TouchingEdge FInline[kInline];
};

class TQ3Body : public rtl::TObject {
  NV_CLASS(TQ3Body, rtl::TObject)
 public:
  TQ3Body(const TQ3BodyDef* Def, TQ3Scene* Scene);
  ~TQ3Body() override;

  // ---- Colliders ----
  // AClass must be a TQ3Collider class; ADef is only read.
  TQ3Collider* AddCollider(TQ3ColliderClass AClass, const TQ3ColliderDef* ADef);
  template <class T>
  T* AddCollider(const TQ3ColliderDef* ADef) {
    return static_cast<T*>(AddCollider(T::StaticClass(), ADef));
  }
  void RemoveCollider(TQ3Collider* ACollider);
  void RemoveAllColliders();
  TQ3Collider* GetFirstCollider() const { return FColliders; }
  TQ3Collider** GetFirstColliderPtr() { return &FColliders; }
  // The body's constraints, newest first. The edges are made when first asked for and kept
  // up from then on (most bodies' lists are never walked, and every pair would pay for them).
  TQ3ContactEdge* GetFirstContactEdge() const;
  // The constraints that touched when the narrow phase last saw them, in the edge list's
  // order (kept by the contact manager; the island search walks only these).
  const TQ3TouchingList& TouchingContacts() const { return FTouching; }
  // Asks for the lines the island search reads of a body: its flags and the touching
  // constraints kept inside it.
  void PrefetchTouching() const {
    __builtin_prefetch(&FFlags);
    // Every line the entries touch: one a line's length apart, and the last byte's.
    const char* edges = static_cast<const char*>(FTouching.InlineEdges());
    for (size_t offset = 0; offset < TQ3TouchingList::kInlineBytes; offset += 64) __builtin_prefetch(edges + offset);
    __builtin_prefetch(edges + TQ3TouchingList::kInlineBytes - 1);
  }

  // ---- Joints (records owned by the list, disposed on removal) ----
  // A disabled joint with zero break limits, the axis normalized.
  PQ3Joint AddJoint(TQ3JointType AType, TQ3Body* AAnotherBody, const TPoint3D& AAnchor, const TPoint3D& AAxis);
  // A copy of AJoint.
  PQ3Joint AddJoint(const TQ3Joint& AJoint);
  // Every joint of that type between this body and AAnotherBody, in either order.
  void RemoveJoint(TQ3JointType AType, TQ3Body* AAnotherBody);
  // Every joint with AJoint's type, body A and body B.
  void RemoveJoint(const TQ3Joint& AJoint);
  void ClearJoints();
  // Wakes this body and the other body A of each of its joints.
  void ReactivateJointBodies();
  Integer JointCount() const { return Integer(FJoints.size()); }
  PQ3Joint Joints(Integer AIndex) const { return FJoints.at(size_t(AIndex)).get(); }

  // ---- Forces and impulses ----
  void ApplyLinearForce(const TPoint3D& AForce);
  void ApplyConstraintForce(const TPoint3D& AForce);
  void SetLinearForce(const TPoint3D& AForce);
  void ApplyForceAtWorldPoint(const TPoint3D& AForce, const TPoint3D& APoint);
  void SetForceAtWorldPoint(const TPoint3D& AForce, const TPoint3D& APoint);
  void ApplyLinearImpulse(const TPoint3D& AImpulse);
  void ApplyConstraintImpulse(const TPoint3D& AImpulse);
  void ApplyLinearImpulseAtWorldPoint(const TPoint3D& AImpulse, const TPoint3D& APoint);
  void ApplyAngularImpulseAtWorldPoint(const TPoint3D& AImpulse, const TPoint3D& APoint);
  void SetLinearImpulseAtWorldPoint(const TPoint3D& AImpulse, const TPoint3D& APoint);
  void ApplyTorque(const TPoint3D& ATorque);
  void ApplyConstraintTorque(const TPoint3D& ATorque);

  // ---- Velocities (stored clamped when the limits apply) ----
  // Components of locked move axes read 0; the stored value is kept.
  TPoint3D LinearVelocity() const;
  // Fails an assertion on a static body; wakes when not zero.
  void SetLinearVelocity(const TPoint3D& AValue);
  TPoint3D AngularVelocity() const { return FAngularVelocity; }
  void SetAngularVelocity(const TPoint3D& AValue);
  void AddLinearVelocity(const TPoint3D& V);
  void ScaleLinearVelocity(Single V);
  void SetRawLinearVelocity(const TPoint3D& V);
  void AddAngularVelocity(const TPoint3D& V);
  void ScaleAngularVelocity(Single V);
  void SetRawAngularVelocity(const TPoint3D& V);
  TPoint3D GetVelocityAtWorldPoint(const TPoint3D& P) const;
  // The stored velocity, locks not applied.
  TPoint3D StoredLinearVelocity() const { return FLinearVelocity; }

  // ---- State ----
  // Inline, like the other operations the step calls for every body: inside the step they
  // take no lock, and a call would cost more than the work.
  void SetToAwakeNTS() {
    if (HasFlag(eAwake)) return;
    WakeNTS();
  }
  void SetToAwake() {
    TQ3StepLock lock(LockTarget());
    SetToAwakeNTS();
  }
  void SetToSleep(bool AIgnoreFlag);
  bool IsAwake() const { return HasFlag(eAwake); }
  void AddFlag(TQ3BodyStates AValue);
  void RemoveFlag(TQ3BodyStates AValue);
  // False for an ordinal above 15.
  bool HasFlag(int AValue) const { return AValue >= 0 && AValue <= 15 && (FFlags.Load() & (1u << AValue)) != 0; }
  void AddSleepTime(Single AValue) { FSleepTime = FSleepTime + AValue; }
  void SetLayers(Integer AValue);
  Integer GetLayers() const { return FLayers; }
  // Where the lines lie that the world's walks over its bodies read: the flags beside the list
  // links, and the force and the torque.
  const void* FlagsLine() const { return &FFlags; }
  const void* ForceLine() const { return &FForce; }
  // Inline: the broad phase and the contact walk ask it for every pair.
  bool CanCollide(const TQ3Body* AOther) const {
    if (!AOther || AOther == this) return false;
    if (!HasFlag(eDynamic) && !AOther->HasFlag(eDynamic)) return false;
    if ((FLayers & AOther->FLayers) == 0) return false;
    auto particle = [](const TQ3Collider* C) { return C && C->ShapeKind() == TQ3ShapeKind::Particle; };
    return !particle(FColliders) || !particle(AOther->FColliders) || ParticlesCollide(AOther);
  }

  // ---- Transforms ----
  TQ3Transform GetTransform() const { return FTx; }
  // Changes with every store of the transform (never 0), so a collider's world transform is
  // formed once per pose instead of once per pair it is in.
  std::uint32_t TxVersion() const { return FTxVersion; }
  // The orientation and the rotation of the transform made from it (the integration step).
  void SetQuaternionAndRotation(const TQ3Quaternion& AQ);
  
  void SetTransform(const TPoint3D& APosition);
  void SetTransform(const TPoint3D& APosition, const TPoint3D& AAxis, Single AAngle);
  void SetTransform(const TQ3Mat3& AMatrix);
  void SetTransform(const TPoint3D& APosition, const TQ3Mat3& AMatrix);
  
  TPoint3D GetLocalPoint(const TPoint3D& P) const;
  TPoint3D GetLocalVector(const TPoint3D& V) const;
  TPoint3D GetWorldPoint(const TPoint3D& P) const;
  TPoint3D GetWorldVector(const TPoint3D& V) const;
  void AddWorldCenter(const TPoint3D& V);
  void SynchronizeProxies();
  // The synchronisation in two halves, for many bodies at once. PrepareProxies does what
  // concerns the body alone: its transform from the centre, its colliders' world transforms
  // and boxes, and whether each box still lies in its proxy's fat box (then the broad phase
  // would move nothing); bodies may prepare side by side while the broad phase stays as it
  // is. CommitProxies then moves the proxies of a box that left its fat box, in the bodies'
  // order (the broad phase's order of moves shapes the pairs it finds).
  void PrepareProxies();
  void CommitProxies();
  // A collider's local transform, extents or shape changed: the world's step brings its
  // proxies up to date even while the body sleeps.
  void MarkProxiesStale() {
    FProxiesStale = true;
    EndSeparationProofs();
  }
  TQ3Body* GetNextBody() const { return FNext; }
  void SetNextBody(TQ3Body* AValue);
  TQ3Body* GetPrevBody() const { return FPrev; }
  void SetPrevBody(TQ3Body* AValue);
  void Render(PQ3Render ARender) const;
  virtual void Update();
  // The anti-gravity pass of every joint, then (below) every joint's solver.
  void SolveJointsGravity(const TPoint3D& AInvGravity, Single ADeltaTime);
  void SolveJoints(rtl::TObject* AContactManager, const TPoint3D& AInvGravity, Single ADeltaTime);
  // The world transform of the first collider (the body's own without colliders).
  TQ3Transform Pose() const;

  // ---- Properties ----
  Single GravityScale() const { return FGravityScale; }
  void SetGravityScale(Single AValue);
  // Components of locked move axes read 0.
  TPoint3D Force() const;
  void SetForce(const TPoint3D& AValue);
  TPoint3D Torque() const { return FTorque; }
  void SetTorque(const TPoint3D& AValue);
  Integer IslandIndex() const { return FIslandIndex; }
  void SetIslandIndex(Integer AValue);
  TQ3Mat3 InvInertiaModel() const { return FInvInertiaModel; }
  void SetInvInertiaModel(const TQ3Mat3& AValue);
  TQ3Mat3 InvInertiaWorld() const { return FInvInertiaWorld; }
  void SetInvInertiaWorld(const TQ3Mat3& AValue);
  TPoint3D WorldCenter() const { return FWorldCenter; }
  void SetWorldCenter(const TPoint3D& AValue);
  TPoint3D LocalCenter() const { return FLocalCenter; }
  TPoint3D LocalPosition() const { return FTx.Load().Position; }
  // The position of the first collider's world transform (the body's without colliders).
  TPoint3D WorldPosition() const;
  TPoint3D MinLinearVelocity() const { return FMinLinearVelocity; }
  void SetMinLinearVelocity(const TPoint3D& AValue);
  TPoint3D MaxLinearVelocity() const { return FMaxLinearVelocity; }
  void SetMaxLinearVelocity(const TPoint3D& AValue);
  TPoint3D MinAngularVelocity() const { return FMinAngularVelocity; }
  void SetMinAngularVelocity(const TPoint3D& AValue);
  TPoint3D MaxAngularVelocity() const { return FMaxAngularVelocity; }
  void SetMaxAngularVelocity(const TPoint3D& AValue);
  Single LinearDamping() const { return FLinearDamping; }
  void SetLinearDamping(Single AValue);
  Single AngularDamping() const { return FAngularDamping; }
  void SetAngularDamping(Single AValue);
  Single Slop() const { return FSlop; }
  void SetSlop(Single AValue);
  TQ3BodyStates Flags() const { return FFlags; }
  void SetFlags(TQ3BodyStates AValue);
  Single SleepTime() const { return FSleepTime; }
  void SetSleepTime(Single AValue);
  TQ3Quaternion Quaternion() const { return FQ; }
  PTypeInfo UserDataType() const { return FUserDataType; }
  void SetUserDataType(PTypeInfo AValue);
  void* UserData() const { return FUserData; }
  void SetUserData(void* AValue);
  TQ3Scene* Scene() const { return FScene; }
  Single Mass() const { return FMass; }
  Single InvMass() const { return FInvMass; }
  bool LinearVelocityClamped() const { return FLinearVelocityClamped; }
  bool AngularVelocityClamped() const { return FAngularVelocityClamped; }

  TQ3BodyEvent<TQ3OnBodyUpdate> OnUpdate;
  TQ3BodyEvent<rtl::TNotifyEvent, true> OnWakeup;
  TQ3BodyEvent<rtl::TNotifyEvent, true> OnSleep;
  TQ3BodyEvent<TQ3OnBodyJointEvent> OnJointBreakForce;
  TQ3BodyEvent<TQ3OnBodyJointEvent> OnJointBreakTorque;

 private:
  friend struct TQ3Joint;
  friend class TQ3Scene;
  friend class TQ3ContactManager;
  // What a body operation locks: its world's monitor (world, then body, so an operation from
  // another thread waits for the step instead of crossing it; nothing at all inside the
  // world's own step), or the body itself when it has no world.
  const void* LockTarget() const { return FScene ? static_cast<const void*>(FScene) : this; }
  // The rest of SetToAwakeNTS, for a sleeping body.
  void WakeNTS();
  // Both bodies' first colliders are particles: either one detecting collisions is enough.
  bool ParticlesCollide(const TQ3Body* AOther) const;
  TPoint3D ClampLinear(const TPoint3D& V) const;
  TPoint3D ClampAngular(const TPoint3D& V) const;
  TPoint3D MaskMoveAxes(const TPoint3D& V) const;
  void CalculateMassData();
  // True when the broad phase had to move the proxy.
  bool UpdateColliderProxy(TQ3Collider* ACollider);
  // A collider's box for the broad phase at the body's transform as it stands.
  TQ3AABB ColliderProxyBox(TQ3Collider* ACollider) const;
  // The first half of either synchronisation: the transform and the pose it was formed from.
  void StoreProxyPose();
  // The second: each collider's proxy brought to its box (FProxiesMoved: whether one moved).
  void MoveProxies();
  PQ3Joint AppendJoint(TQ3Joint AJoint);
  // Disposes every joint whose body A or body B is ABody (the world, before freeing it).
  void RemoveJointsNaming(const TQ3Body* ABody);
  // The step's synchronisation of a sleeping body's proxies changes nothing when the pose it
  // is formed from is the one the last synchronisation saw, no collider changed since and
  // that synchronisation moved no proxy (a box the fat box does not contain, such as one of
  // NaN, moves on every synchronisation).
  bool ProxiesCurrent() const;
  // The contact manager's upkeep of the edges, once made.
  void LinkEdge(PQ3ContactConstraint AContact);
  void UnlinkEdge(PQ3ContactConstraint AContact);
  std::unique_ptr<TQ3ContactEdge> MakeEdge(PQ3ContactConstraint AContact) const;
  // Every store of the flags after construction: the contact manager's copy of the awake bit
  // follows, touched only when the bit changes (the island search stores flags for every body
  // every step).
  void StoreFlags(TQ3BodyStates AValue) {
    const TQ3BodyStates old = FFlags;
    FFlags = AValue;
    if (((old ^ AValue) & Q3State(eAwake)) != 0 && FAwakeMirror)
      (*FAwakeMirror)[FContactPlace] = std::uint8_t((AValue & Q3State(eAwake)) != 0);
    // Whether the body collides at all.
    if (((old ^ AValue) & Q3State(eDynamic)) != 0) EndSeparationProofs();
  }
  void StoreTx(const TQ3Transform& ATx) {
    if (FMotionMirror) NoteMotion(ATx);
    FTx = ATx;
    if (++FTxVersion == 0) FTxVersion = 1;
  }
  void NoteMotion(const TQ3Transform& ATx) {
    const TQ3Transform old = FTx;
    TQ3PlaceMotion& m = (*FMotionMirror)[FContactPlace];
    // The change of the rotation as a whole (its Frobenius norm): no column, and no vector
    // the rotation turns, changes by more.
    m.Move += VecLength(ATx.Position - old.Position);
    // (The proxies' pose store keeps the rotation.)
    if (std::memcmp(&ATx.Rotation, &old.Rotation, sizeof(TQ3Mat3)) == 0) return;
    const TPoint3D x = ATx.Rotation.ex - old.Rotation.ex;
    const TPoint3D y = ATx.Rotation.ey - old.Rotation.ey;
    const TPoint3D z = ATx.Rotation.ez - old.Rotation.ez;
    m.Turn += std::sqrt(VecDot(x, x) + VecDot(y, y) + VecDot(z, z));
    // The proofs take a turned frame to stay a rotation.
    if (!MatNearlyRotation(ATx.Rotation)) m.Move = std::numeric_limits<Single>::infinity();
  }
  void EndSeparationProofs() {
    if (!FMotionMirror) return;
    (*FMotionMirror)[FContactPlace].Move = std::numeric_limits<Single>::infinity();
  }

  TQ3Shared<TQ3Mat3> FInvInertiaModel;
  TQ3Shared<TQ3Mat3> FInvInertiaWorld;
  TQ3Shared<Single> FMass{0};
  TQ3Shared<Single> FInvMass{0};
  TQ3Shared<TPoint3D> FLinearVelocity;
  TQ3Shared<TPoint3D> FMinLinearVelocity;
  TQ3Shared<TPoint3D> FMaxLinearVelocity;
  TQ3Shared<bool> FLinearVelocityClamped{false};
  TQ3Shared<TPoint3D> FAngularVelocity;
  TQ3Shared<TPoint3D> FMinAngularVelocity;
  TQ3Shared<TPoint3D> FMaxAngularVelocity;
  TQ3Shared<bool> FAngularVelocityClamped{false};
  TQ3Shared<TPoint3D> FForce;
  TQ3Shared<TPoint3D> FTorque;
  TQ3Shared<TQ3Transform> FTx;
  std::uint32_t FTxVersion = 1;  // written and read under the world's lock
  TQ3Shared<TQ3Quaternion> FQ;
  TQ3Shared<TPoint3D> FLocalCenter;
  TQ3Shared<TPoint3D> FWorldCenter;
  TQ3Shared<Single> FSleepTime{0};
  TQ3Shared<Single> FGravityScale{0};
  TQ3Shared<Integer> FLayers{0};
  TQ3Shared<TQ3BodyStates> FFlags{0};
  // Beside the flags: the world's walks over its bodies read each body's flags, its world
  // (whose lock a store of the flags stands in) and the next body, the island search then the
  // touching list.
  TQ3Scene* FScene = nullptr;
  TQ3Body* FNext = nullptr;
  TQ3Body* FPrev = nullptr;
  TQ3TouchingList FTouching;
  TQ3Collider* FColliders = nullptr;
  std::vector<std::unique_ptr<TQ3Joint>> FJoints;
  TQ3Shared<PTypeInfo> FUserDataType{nullptr};
  TQ3Shared<void*> FUserData{nullptr};
  TQ3Shared<Integer> FIslandIndex{0};
  TQ3Shared<Single> FLinearDamping{0};
  TQ3Shared<Single> FAngularDamping{0};
  TQ3Shared<Single> FSlop{0};
  // The slot of the body's newest constraint; the list runs on through the records (kept
  // by the contact manager). Once the edge list was asked for, an edge for each constraint.
  std::uint32_t FFirstContact = UINT32_MAX;
  std::uint32_t FContactPlace = UINT32_MAX;  // the contact manager's place of the body while it has constraints
  // While the body has a place: the manager's awake bit of each place (not owned), which its
  // pair walk reads instead of every body's flags.
  std::vector<std::uint8_t>* FAwakeMirror = nullptr;
  // And the manager's record of the body's motion at its place (not owned).
  std::vector<TQ3PlaceMotion>* FMotionMirror = nullptr;
  // An edge whose constraint was removed is cleared and kept for the next constraint: a
  // walk holding it (a listener removing pairs while it walks) reads an ended, empty edge.
  struct TEdgeList {
    std::vector<std::unique_ptr<TQ3ContactEdge>> Edges;  // in use or free
    std::vector<TQ3ContactEdge*> Free;
    TQ3ContactEdge* First = nullptr;  // the newest
    // The edge in use of each constraint: a removal finds it at once (a ground's list may be long).
    std::unordered_map<PQ3ContactConstraint, TQ3ContactEdge*> ByConstraint;
  };
  mutable std::unique_ptr<TEdgeList> FEdges;  // made when the edge list is first asked for
  // What the last synchronisation of the proxies was formed from (under the world's lock).
  struct TProxyPose {
    TPoint3D WorldCenter;
    TPoint3D LocalCenter;
    TQ3Transform Tx;
  };
  TProxyPose FProxyPose;
  std::uint32_t FProxyTxVersion = 0;  // the transform's version the synchronisation stored (0: none)
  bool FProxiesMoved = true;
  bool FProxiesLeft = false;  // prepared: a collider's box left its proxy's fat box
  TQ3Shared<bool> FProxiesStale{true};
};

// ---- The operations the step calls for every body, inline ----

namespace Q3Detail {
inline TPoint3D ClampVec(const TPoint3D& V, const TPoint3D& AMin, const TPoint3D& AMax) {
  // The minimum first, then the maximum.
  auto clamp = [](Single v, Single lo, Single hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
  };
  return {clamp(V.X, AMin.X, AMax.X), clamp(V.Y, AMin.Y, AMax.Y), clamp(V.Z, AMin.Z, AMax.Z)};
}
}  // namespace Q3Detail

inline TPoint3D TQ3Body::ClampLinear(const TPoint3D& V) const {
  return FLinearVelocityClamped ? Q3Detail::ClampVec(V, FMinLinearVelocity, FMaxLinearVelocity) : V;
}

inline TPoint3D TQ3Body::ClampAngular(const TPoint3D& V) const {
  return FAngularVelocityClamped ? Q3Detail::ClampVec(V, FMinAngularVelocity, FMaxAngularVelocity) : V;
}

inline TPoint3D TQ3Body::MaskMoveAxes(const TPoint3D& V) const {
  return {HasFlag(eLockMoveAxisX) ? 0 : V.X, HasFlag(eLockMoveAxisY) ? 0 : V.Y, HasFlag(eLockMoveAxisZ) ? 0 : V.Z};
}

inline TPoint3D TQ3Body::LinearVelocity() const { return MaskMoveAxes(FLinearVelocity); }
inline TPoint3D TQ3Body::Force() const { return MaskMoveAxes(FForce); }

inline void TQ3Body::ApplyLinearForce(const TPoint3D& AForce) {
  TQ3StepLock lock(LockTarget());
  FForce += AForce * FMass;
  SetToAwakeNTS();
}

inline void TQ3Body::AddLinearVelocity(const TPoint3D& V) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(FLinearVelocity + V);
}

inline void TQ3Body::ScaleLinearVelocity(Single V) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(FLinearVelocity * V);
}

inline void TQ3Body::SetRawLinearVelocity(const TPoint3D& V) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(V);
}

inline void TQ3Body::AddAngularVelocity(const TPoint3D& V) {
  TQ3StepLock lock(LockTarget());
  FAngularVelocity = ClampAngular(FAngularVelocity + V);
}

inline void TQ3Body::ScaleAngularVelocity(Single V) {
  TQ3StepLock lock(LockTarget());
  FAngularVelocity = ClampAngular(FAngularVelocity * V);
}

inline void TQ3Body::SetRawAngularVelocity(const TPoint3D& V) {
  TQ3StepLock lock(LockTarget());
  FAngularVelocity = ClampAngular(V);
}

inline void TQ3Body::AddFlag(TQ3BodyStates AValue) {
  TQ3StepLock lock(LockTarget());
  StoreFlags(TQ3BodyStates(FFlags | AValue));
}

inline void TQ3Body::RemoveFlag(TQ3BodyStates AValue) {
  TQ3StepLock lock(LockTarget());
  StoreFlags(TQ3BodyStates(FFlags & ~AValue));
}

inline void TQ3Body::AddWorldCenter(const TPoint3D& V) {
  TQ3StepLock lock(LockTarget());
  FWorldCenter += V;
}

inline void TQ3Body::SetForce(const TPoint3D& AValue) {
  TQ3StepLock lock(LockTarget());
  FForce = AValue;
}

inline void TQ3Body::SetTorque(const TPoint3D& AValue) {
  TQ3StepLock lock(LockTarget());
  FTorque = AValue;
}

inline void TQ3Body::SetIslandIndex(Integer AValue) {
  TQ3StepLock lock(LockTarget());
  FIslandIndex = AValue;
}

inline void TQ3Body::SetInvInertiaWorld(const TQ3Mat3& AValue) {
  TQ3StepLock lock(LockTarget());
  FInvInertiaWorld = AValue;
}

inline void TQ3Body::SetQuaternionAndRotation(const TQ3Quaternion& AQ) {
  TQ3StepLock lock(LockTarget());
  FQ = AQ;
  TQ3Transform tx = FTx;
  tx.Rotation = AQ.ToMat3();
  StoreTx(tx);
}

inline void TQ3Body::SetSleepTime(Single AValue) {
  TQ3StepLock lock(LockTarget());
  FSleepTime = AValue;
}

}  // namespace Norvale
