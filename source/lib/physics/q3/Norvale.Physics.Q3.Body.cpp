/*
 * Implements a rigid body for a 3D scene: it is built from a definition, owns a singly linked list
 * of colliders and a list of joints, and keeps mass data, velocities, forces, sleep state and
 * broad-phase proxies current. Adding or removing a collider takes the world's monitor first and
 * then the body's step lock, relinks the list, recomputes mass data and inserts or removes the
 * broad-phase proxy. A pose change either stores the proxy pose and moves the proxies at once
 * (SynchronizeProxies), or is split into a read-only fat-box test (PrepareProxies) and a later
 * move (CommitProxies). The contact-edge list is built lazily from the contact manager and then
 * kept in step by LinkEdge and UnlinkEdge. Each step, SolveJoints runs every joint's type solver,
 * its motor and its break test, and a break event may remove joints while that loop is running.
 */
#include "Norvale.Physics.Q3.Body.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.Collider.Particle.h"
#include "Norvale.Physics.Q3.ContactManager.h"
#include "Norvale.Physics.Q3.Math.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "rtl/Exceptions.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3Body, "Norvale.Physics.Q3.Body")

namespace {
// Module name passed to every assertion raised from this file.
constexpr const char* kModule = "Norvale.Physics.Q3.Body";
// Callers pass __LINE__, so a failed assertion reports the line of the check that failed.
void Check(bool ACondition, int ALine) { rtl::Assert(ACondition, kModule, ALine); }
}  // namespace

// The argument is ignored; the result is a default-constructed definition.
TQ3BodyDef TQ3BodyDef::Create(Integer /*ADummy*/) { return TQ3BodyDef(); }

// ---- Touching lists ----

void TQ3TouchingList::Insert(size_t AAt, const TQ3TouchingEdge& AEdge) {
  // Precondition AAt <= FSize. When the list is full its capacity doubles (for example 4 becomes
  // 8), whether the old storage was inline or on the heap.
  if (FSize == FCapacity) {
    const std::uint32_t capacity = 2 * FCapacity;
    auto grown = std::make_unique<TQ3TouchingEdge[]>(capacity);
    // The copy reads through begin()/end() while the old storage is still live; the move that
    // follows frees any previous heap buffer.
    std::copy(begin(), end(), grown.get());
    FHeap = std::move(grown);
    FCapacity = capacity;
  }
  TQ3TouchingEdge* data = Data();
  // The source and destination ranges overlap, and the shift is to the right, so the copy has to
  // run from the back.
  std::copy_backward(data + AAt, data + FSize, data + FSize + 1);
  data[AAt] = AEdge;
  ++FSize;
}

// Shifts the tail left over the erased slot; a forward copy is correct here because the
// destination comes before the source.
void TQ3TouchingList::Erase(size_t AAt) {
  TQ3TouchingEdge* data = Data();
  std::copy(data + AAt + 1, data + FSize, data + AAt);
  --FSize;
  // Back inside once one fewer than fit there: a list at the boundary would allocate with
  // every pair that comes and goes.
  if (FHeap && FSize < kInline) {
    // data still points into the heap buffer, so the elements are copied back inline before
    // reset() frees that buffer.
    std::copy(data, data + FSize, FInline);
    FHeap.reset();
    FCapacity = kInline;
  }
}

// ---- Joint records ----

TQ3Joint TQ3Joint::Create(TQ3JointType AType) {
  // The break limits start at the largest finite Single, so CheckIfBroken does not break the joint
  // for any finite force or torque.
  constexpr Single big = std::numeric_limits<Single>::max();
  TQ3Joint j;
  j.Enabled = true;
  j.JointType = AType;
  j.BreakForce = {big, big, big};
  j.BreakTorque = {big, big, big};
  return j;
}

// Unlike AddJoint(type, body, anchor, axis), this overload stores the axis exactly as given,
// without normalising it.
TQ3Joint TQ3Joint::Create(TQ3JointType AType, TQ3Body* ABodyA, TQ3Body* ABodyB, const TPoint3D& AAnchor,
                          const TPoint3D& AAxis) {
  TQ3Joint j = Create(AType);
  j.BodyA = ABodyA;
  j.BodyB = ABodyB;
  j.Anchor = AAnchor;
  j.Axis = AAxis;
  return j;
}

// Copies the whole record, including callbacks and captured state, and exchanges only the two body
// pointers.
TQ3Joint TQ3Joint::Swap() const {
  TQ3Joint j = *this;
  std::swap(j.BodyA, j.BodyB);
  return j;
}

// Copies the definition's values; a static body then has its velocities, force and torque forced
// to zero whatever the definition held. The remaining flags are ORed in one by one, so definitions
// with several flags set combine.
TQ3Body::TQ3Body(const TQ3BodyDef* Def, TQ3Scene* Scene) {
  FLinearVelocity = Def->LinearVelocity;
  FMinLinearVelocity = Def->MinLinearVelocity;
  FMaxLinearVelocity = Def->MaxLinearVelocity;
  FAngularVelocity = Def->AngularVelocity;
  FMinAngularVelocity = Def->MinAngularVelocity;
  FMaxAngularVelocity = Def->MaxAngularVelocity;
  // Clamping is enabled only when the max vector is nonzero; for example a MaxLinearVelocity of
  // {0,0,0} leaves linear clamping off.
  FLinearVelocityClamped = VecLength(FMaxLinearVelocity) > 0;
  FAngularVelocityClamped = VecLength(FMaxAngularVelocity) > 0;
  FQ = TQ3Quaternion::Create(VecNormalize(Def->Axis), Def->Angle);
  StoreTx(TQ3Transform::Create(Def->Position, FQ.Load().ToMat3()));
  FGravityScale = Def->GravityScale;
  FLayers = Def->Layers;
  FUserDataType = Def->UserDataType;
  FUserData = Def->UserData;
  FScene = Scene;
  FLinearDamping = Def->LinearDamping;
  FAngularDamping = Def->AngularDamping;
  FSlop = Def->Slop;
  // A BodyType outside the three listed cases adds no type flag.
  switch (Def->BodyType) {
    case eDynamicBody:
      FFlags |= Q3State(eDynamic);
      break;
    case eStaticBody:
      FFlags |= Q3State(eStatic);
      FLinearVelocity = TPoint3D{};
      FAngularVelocity = TPoint3D{};
      FForce = TPoint3D{};
      FTorque = TPoint3D{};
      break;
    case eKinematicBody:
      FFlags |= Q3State(eKinematic);
      break;
  }
  if (Def->AllowSleep) FFlags |= Q3State(eAllowSleep);
  if (Def->Awake) FFlags |= Q3State(eAwake);
  if (Def->Active) FFlags |= Q3State(eActive);
  if (Def->LockRotAxisX) FFlags |= Q3State(eLockRotAxisX);
  if (Def->LockRotAxisY) FFlags |= Q3State(eLockRotAxisY);
  if (Def->LockRotAxisZ) FFlags |= Q3State(eLockRotAxisZ);
  if (Def->LockMoveAxisX) FFlags |= Q3State(eLockMoveAxisX);
  if (Def->LockMoveAxisY) FFlags |= Q3State(eLockMoveAxisY);
  if (Def->LockMoveAxisZ) FFlags |= Q3State(eLockMoveAxisZ);
}

// FInB records whether this body is the constraint's BodyB; LinkEdge fills in recycled edges the
// same way.
std::unique_ptr<TQ3ContactEdge> TQ3Body::MakeEdge(PQ3ContactConstraint AContact) const {
  auto edge = std::make_unique<TQ3ContactEdge>();
  edge->Constraint = AContact;
  edge->FInB = AContact->BodyB == this;
  return edge;
}

// The first call builds the list from the contact manager's iteration for this body; a body
// without a scene gets an empty list. Later changes reach the list only through LinkEdge and
// UnlinkEdge.
TQ3ContactEdge* TQ3Body::GetFirstContactEdge() const {
  TQ3StepLock lock(LockTarget());
  if (!FEdges) {
    FEdges = std::make_unique<TEdgeList>();
    std::vector<std::unique_ptr<TQ3ContactEdge>>& edges = FEdges->Edges;
    if (FScene) {
      const TQ3ContactManager* manager = FScene->GetContactManager();
      for (PQ3ContactConstraint c = manager->FirstContactOf(this); c; c = manager->NextContactOf(this, c))
        edges.push_back(MakeEdge(c));
    }
    // Newest first, as the array runs.
    for (size_t k = 0; k < edges.size(); ++k) {
      // The map gives UnlinkEdge direct access by constraint, without walking the links.
      FEdges->ByConstraint.emplace(edges[k]->Constraint, edges[k].get());
      edges[k]->Next = k + 1 < edges.size() ? edges[k + 1].get() : nullptr;
      edges[k]->Prev = k > 0 ? edges[k - 1].get() : nullptr;
    }
    // The head is the first element, so the links follow the order in which the manager produced
    // the contacts.
    FEdges->First = edges.empty() ? nullptr : edges.front().get();
  }
  return FEdges->First;
}

// Does nothing until GetFirstContactEdge has built the list. Edges freed by UnlinkEdge are reused
// before the vector grows, and a new edge is pushed at the head, which keeps the list newest
// first.
void TQ3Body::LinkEdge(PQ3ContactConstraint AContact) {
  if (!FEdges) return;
  TQ3ContactEdge* edge;
  if (!FEdges->Free.empty()) {
    edge = FEdges->Free.back();
    FEdges->Free.pop_back();
    edge->Constraint = AContact;
    edge->FInB = AContact->BodyB == this;
  } else {
    // Edges are held by unique_ptr, so the raw pointers in the links stay valid when the vector
    // reallocates.
    FEdges->Edges.push_back(MakeEdge(AContact));
    edge = FEdges->Edges.back().get();
  }
  // emplace keeps any existing entry for the same constraint rather than replacing it.
  FEdges->ByConstraint.emplace(AContact, edge);
  edge->Next = FEdges->First;
  if (FEdges->First) FEdges->First->Prev = edge;
  FEdges->First = edge;
}

// A constraint that is not in the map is ignored. The edge's storage is kept and parked on Free
// for LinkEdge to reuse.
void TQ3Body::UnlinkEdge(PQ3ContactConstraint AContact) {
  if (!FEdges) return;
  const auto at = FEdges->ByConstraint.find(AContact);
  if (at == FEdges->ByConstraint.end()) return;
  TQ3ContactEdge* edge = at->second;
  FEdges->ByConstraint.erase(at);
  if (edge->Prev) edge->Prev->Next = edge->Next;
  if (edge->Next) edge->Next->Prev = edge->Prev;
  if (FEdges->First == edge) FEdges->First = edge->Next;
  *edge = TQ3ContactEdge();
  // The edge is cleared before it is parked, so a free edge holds no constraint or links.
  FEdges->Free.push_back(edge);
}

// The world removes the colliders first; whatever is left is freed here so nothing leaks.
TQ3Body::~TQ3Body() {
  // Joints are disposed before any collider is freed.
  ClearJoints();
  while (FColliders) {
    TQ3Collider* c = FColliders;
    // Next is read before Free, because c cannot be touched once it has been freed.
    FColliders = c->Next();
    c->Free();
  }
}

// ---- Joints ----

PQ3Joint TQ3Body::AppendJoint(TQ3Joint AJoint) {
  // The joint's break callbacks forward to this body's events.
  AJoint.OnBreakForce = [this](PQ3Joint AJ) {
    // The lambda captures this, so the event reports the body that owns the joint list, even when
    // that body is the joint's BodyB.
    if (OnJointBreakForce) OnJointBreakForce(this, AJ);
  };
  AJoint.OnBreakTorque = [this](PQ3Joint AJ) {
    if (OnJointBreakTorque) OnJointBreakTorque(this, AJ);
  };
  // Heap records keep the returned PQ3Joint stable while FJoints grows.
  FJoints.push_back(std::make_unique<TQ3Joint>(std::move(AJoint)));
  return FJoints.back().get();
}

// This body is always BodyA, and the axis is normalised. The record starts as a default TQ3Joint
// instead of TQ3Joint::Create, so Enabled and the break limits keep the type's defaults.
PQ3Joint TQ3Body::AddJoint(TQ3JointType AType, TQ3Body* AAnotherBody, const TPoint3D& AAnchor, const TPoint3D& AAxis) {
  TQ3Joint j;
  j.JointType = AType;
  j.BodyA = this;
  j.BodyB = AAnotherBody;
  j.Anchor = AAnchor;
  j.Axis = VecNormalize(AAxis);
  return AppendJoint(std::move(j));
}

// The joint is copied, and AppendJoint replaces any break callbacks the copy carries.
PQ3Joint TQ3Body::AddJoint(const TQ3Joint& AJoint) { return AppendJoint(AJoint); }

namespace {
// Takes the joint out of the list. Inside its world's step the record is kept until the step
// ends: the break event running may be its own, and the step may still solve it.
void DisposeJointAt(std::vector<std::unique_ptr<TQ3Joint>>& AJoints, TQ3Scene* AScene, size_t AIndex) {
  // The record is moved out before the slot is erased. Outside a step it is destroyed when this
  // function returns.
  std::unique_ptr<TQ3Joint> joint = std::move(AJoints[AIndex]);
  AJoints.erase(AJoints.begin() + std::ptrdiff_t(AIndex));
  // Ownership becomes shared and is handed to the scene, which keeps the record alive until the
  // step ends.
  if (AScene && AScene->InStep()) AScene->KeepUntilStepEnds(std::shared_ptr<TQ3Joint>(std::move(joint)));
}
}  // namespace

// Matches the pair in either order. The loop runs backwards, so erasing index i does not shift the
// entries still to be visited.
void TQ3Body::RemoveJoint(TQ3JointType AType, TQ3Body* AAnotherBody) {
  // i-- > 0 visits size-1 down to 0 and does nothing on an empty list.
  for (size_t i = FJoints.size(); i-- > 0;) {
    const TQ3Joint& j = *FJoints[i];
    if (j.JointType == AType && ((j.BodyA == this && j.BodyB == AAnotherBody) ||
                                 (j.BodyA == AAnotherBody && j.BodyB == this)))
      DisposeJointAt(FJoints, FScene, i);
  }
}

// Unlike the overload above, this one matches BodyA and BodyB only in the stored order, so a
// swapped record is not removed.
void TQ3Body::RemoveJoint(const TQ3Joint& AJoint) {
  // Copied first: AJoint may be one of the records being disposed.
  const TQ3JointType type = AJoint.JointType;
  TQ3Body* const a = AJoint.BodyA;
  TQ3Body* const b = AJoint.BodyB;
  for (size_t i = FJoints.size(); i-- > 0;) {
    const TQ3Joint& j = *FJoints[i];
    if (j.JointType == type && j.BodyA == a && j.BodyB == b) DisposeJointAt(FJoints, FScene, i);
  }
}

// Every joint goes through DisposeJointAt, so records are still deferred while a step is running.
void TQ3Body::ClearJoints() {
  for (size_t i = FJoints.size(); i-- > 0;) DisposeJointAt(FJoints, FScene, i);
}

// Removes every joint that names ABody on either side.
void TQ3Body::RemoveJointsNaming(const TQ3Body* ABody) {
  for (size_t i = FJoints.size(); i-- > 0;)
    if (FJoints[i]->BodyA == ABody || FJoints[i]->BodyB == ABody) DisposeJointAt(FJoints, FScene, i);
}

// Wakes this body and the BodyA of each joint, skipping a null BodyA and this body itself; a BodyB
// is not checked.
void TQ3Body::ReactivateJointBodies() {
  if (!IsAwake()) SetToAwakeNTS();
  for (size_t i = FJoints.size(); i-- > 0;) {
    TQ3Body* other = FJoints[i]->BodyA;
    if (other && other != this && !other->IsAwake()) other->SetToAwakeNTS();
  }
}

// ---- Colliders ----

TQ3Collider* TQ3Body::AddCollider(TQ3ColliderClass AClass, const TQ3ColliderDef* ADef) {
  // A null class and a class outside the collider hierarchy both throw before anything is
  // allocated.
  if (!AClass || !AClass->InheritsFrom(TQ3Collider::StaticClass()))
    throw rtl::EArgumentException("TQ3Body.AddCollider: not a collider class");
  if (!ADef) throw rtl::EArgumentNilException("TQ3Body.AddCollider: no definition");
  // TOwned frees the new collider if ApplyDef or anything before the release throws.
  rtl::TOwned<TQ3Collider> owned(static_cast<TQ3Collider*>(AClass->NewObject()));
  TQ3Collider* collider = owned.get();
  collider->SetLocal(ADef->TX());
  collider->SetE(ADef->E());
  collider->SetBody(this);
  collider->SetFriction(ADef->Friction());
  collider->SetRestitution(ADef->Restitution());
  collider->SetDensity(ADef->Density());
  collider->SetSensor(ADef->Sensor());
  collider->ApplyDef(ADef);  // may raise: the collider is not linked yet
  // Held until the collider is in the broad phase too: a world stepping on its thread reads
  // every linked collider's proxy, and takes the world's monitor, not the broad phase's.
  std::optional<rtl::TMonitorLock> worldLock;
  // The lock is held until the function returns, which covers the broad-phase insert below.
  if (FScene) worldLock.emplace(FScene);
  {
    TQ3StepLock lock(LockTarget());
    collider->SetNext(FColliders);
    // release passes ownership to the intrusive list; from here on the destructor or the removal
    // methods free the collider.
    FColliders = owned.release();
  }
  // Runs after linking, because mass data is summed over FColliders.
  CalculateMassData();
  if (FScene) {
    TQ3AABB box;
    // The initial proxy box comes from the body's current transform.
    collider->ComputeAABB(FTx, box);
    FScene->GetContactManager()->GetBroadPhase()->InsertCollider(collider, box);
    FScene->SetNewCollider(true);
  }
  return collider;
}

// The world's lock comes first (world, body, contact manager, other body): the world's
// step holds it while it takes the contact manager's and then bodies' locks, so a removal
// from another thread waits for the step instead of crossing it.
void TQ3Body::RemoveCollider(TQ3Collider* ACollider) {
  // Asserts that the collider is non-null, belongs to this body and is found in the list. It then
  // unlinks it, removes every contact that references it and its proxy, recomputes mass data and
  // frees it.
  std::optional<rtl::TMonitorLock> worldLock;
  if (FScene) worldLock.emplace(FScene);
  TQ3StepLock lock(LockTarget());
  Check(ACollider != nullptr, __LINE__);
  Check(ACollider->Body() == this, __LINE__);
  bool found = false;
  if (FColliders == ACollider) {
    FColliders = ACollider->Next();
    found = true;
  } else {
    for (TQ3Collider* c = FColliders; c; c = c->Next()) {
      if (c->Next() == ACollider) {
        c->SetNext(ACollider->Next());
        found = true;
        break;
      }
    }
  }
  // A collider whose Body() is this body but that is not in the list fails here, before any
  // contact or proxy is touched.
  Check(found, __LINE__);
  // The body's first collider, which the rules of collision read, may change.
  EndSeparationProofs();
  if (FScene) {
    TQ3ContactManager* manager = FScene->GetContactManager();
    // Newest first, as the edge list runs; a removal takes only that constraint out.
    for (PQ3ContactConstraint c = manager->FirstContactOf(this); c;) {
      // The next contact is fetched before RemoveContact, which may unlink c from the iteration.
      PQ3ContactConstraint next = manager->NextContactOf(this, c);
      if (c->A == ACollider || c->B == ACollider) manager->RemoveContact(c);
      c = next;
    }
    // The proxy is removed after the contacts, so no remaining constraint refers to a collider
    // that has no proxy.
    manager->GetBroadPhase()->RemoveCollider(ACollider);
  }
  CalculateMassData();
  // Freed last, once the list, the contacts and the broad phase no longer refer to it.
  ACollider->Free();
}

// Every proxy is removed first, then all of the body's contacts in one call at the end.
void TQ3Body::RemoveAllColliders() {
  std::optional<rtl::TMonitorLock> worldLock;
  if (FScene) worldLock.emplace(FScene);
  TQ3StepLock lock(LockTarget());
  while (FColliders) {
    TQ3Collider* c = FColliders;
    FColliders = c->Next();
    if (FScene) FScene->GetContactManager()->GetBroadPhase()->RemoveCollider(c);
    c->Free();
  }
  if (FScene) FScene->GetContactManager()->RemoveContactsFromBody(this);
}

// Static and kinematic bodies get zero mass and inverse mass, with the centre at the transform
// position. A dynamic body sums the colliders that have nonzero density, takes the mass-weighted
// centre and moves the inertia onto that centre.
void TQ3Body::CalculateMassData() {
  TQ3StepLock lock(LockTarget());
  TQ3Mat3 inertia = TQ3Mat3::Create(0);
  FInvInertiaModel = TQ3Mat3::Create(0);
  FInvInertiaWorld = TQ3Mat3::Create(0);
  FInvMass = 0;
  FMass = 0;
  Single mass = 0;
  // FInvInertiaWorld is reset to zero above and is not set anywhere in this method.
  if (HasFlag(eStatic) || HasFlag(eKinematic)) {
    FLocalCenter = TPoint3D{};
    FWorldCenter = FTx->Position;
    return;
  }
  TPoint3D lc;
  for (TQ3Collider* c = FColliders; c; c = c->Next()) {
    // A zero-density collider adds nothing to the mass, the inertia or the centre.
    if (c->Density() == 0) continue;
    TQ3MassData md;
    c->ComputeMass(md);
    mass += md.Mass;
    inertia = inertia + md.Inertia;
    lc += md.Center * md.Mass;
  }
  if (mass > 0) {
    FMass = mass;
    FInvMass = 1 / mass;
    lc = lc * FInvMass;
    // Parallel-axis shift: I_c = I - m(|c|²E - c cᵀ). For example, mass 2 at c=(1,0,0) subtracts
    // 2·(E - diag(1,0,0)) = diag(0,2,2).
    inertia = inertia - (MatScalar(VecDot(lc, lc)) - MatOuterProduct(lc, lc)) * mass;
    TQ3Mat3 invInertia = MatInverse(inertia);
    // A locked rotation axis zeroes its row of the inverse inertia.
    if (HasFlag(eLockRotAxisX)) invInertia.ex.X = invInertia.ey.X = invInertia.ez.X = 0;
    // ex, ey and ez are columns, so clearing their Y components clears row Y: no torque produces
    // any angular response about Y.
    if (HasFlag(eLockRotAxisY)) invInertia.ex.Y = invInertia.ey.Y = invInertia.ez.Y = 0;
    if (HasFlag(eLockRotAxisZ)) invInertia.ex.Z = invInertia.ey.Z = invInertia.ez.Z = 0;
    FInvInertiaModel = invInertia;
  } else {
    // A dynamic body with no mass keeps FMass 0 but gets inverse mass 1, so impulses act on it as
    // on a unit mass; its inverse inertia stays zero.
    FInvMass = 1;
  }
  FLocalCenter = lc;
  // The world centre follows from the current transform, so a transform stored later needs the
  // centre set again.
  FWorldCenter = TransformPoint(FTx, lc);
}

// Box colliders get the box around the corners of their cached world transform; every other shape
// uses ComputeAABB with the body transform.
TQ3AABB TQ3Body::ColliderProxyBox(TQ3Collider* ACollider) const {
  TQ3AABB box;
  // ReadyWorldCache must run before WorldCache() is read.
  if (ACollider->ShapeKind() == TQ3ShapeKind::Box) {
    // A box's proxy is the box around the corners of its world transform, which the next
    // narrow phase would form again for this same pose: formed once here and kept for it.
    ACollider->ReadyWorldCache();
    box = Q3BoxCornersAABB(ACollider->WorldCache().Tx, ACollider->E());
  } else {
    ACollider->ComputeAABB(FTx, box);
  }
  return box;
}

// Returns false when there is no scene; otherwise it returns the broad phase's Update result,
// which MoveProxies counts as a moved proxy.
bool TQ3Body::UpdateColliderProxy(TQ3Collider* ACollider) {
  if (!FScene) return false;
  return FScene->GetContactManager()->GetBroadPhase()->Update(ACollider->BroadPhaseIndex(),
                                                              ColliderProxyBox(ACollider));
}

// ---- Forces and impulses ----

void TQ3Body::ApplyConstraintForce(const TPoint3D& AForce) {
  // Constraint force, torque and impulse methods add their raw values and do not wake the body.
  TQ3StepLock lock(LockTarget());
  FForce += AForce;
}

// The input is scaled by FMass, so AForce acts as an acceleration; for example (0,-10,0) on a mass
// of 2 stores (0,-20,0).
void TQ3Body::SetLinearForce(const TPoint3D& AForce) {
  TQ3StepLock lock(LockTarget());
  FForce = AForce * FMass;
  SetToAwakeNTS();
}

// The force added is scaled by mass, but the torque uses the unscaled AForce about the world
// centre.
void TQ3Body::ApplyForceAtWorldPoint(const TPoint3D& AForce, const TPoint3D& APoint) {
  TQ3StepLock lock(LockTarget());
  FForce += AForce * FMass;
  FTorque += VecCross(APoint - FWorldCenter, AForce);
  SetToAwakeNTS();
}

// The linear force is replaced while the torque still accumulates.
void TQ3Body::SetForceAtWorldPoint(const TPoint3D& AForce, const TPoint3D& APoint) {
  TQ3StepLock lock(LockTarget());
  FForce = AForce * FMass;
  FTorque += VecCross(APoint - FWorldCenter, AForce);
  SetToAwakeNTS();
}

// dv = impulse·invMass, and the result is then clamped; for example (2,0,0) on a mass of 4 adds
// 0.5 along X.
void TQ3Body::ApplyLinearImpulse(const TPoint3D& AImpulse) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(FLinearVelocity + AImpulse * FInvMass);
  SetToAwakeNTS();
}

// The impulse is added as a velocity change directly, with no inverse mass.
void TQ3Body::ApplyConstraintImpulse(const TPoint3D& AImpulse) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(FLinearVelocity + AImpulse);
}

void TQ3Body::ApplyLinearImpulseAtWorldPoint(const TPoint3D& AImpulse, const TPoint3D& APoint) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(FLinearVelocity + AImpulse * FInvMass);
  // dω = invInertiaWorld·(r × J), with r measured from the world centre.
  FAngularVelocity = ClampAngular(FAngularVelocity + FInvInertiaWorld * VecCross(APoint - FWorldCenter, AImpulse));
  SetToAwakeNTS();
}

// Changes only the angular velocity; the linear velocity is left as it is.
void TQ3Body::ApplyAngularImpulseAtWorldPoint(const TPoint3D& AImpulse, const TPoint3D& APoint) {
  TQ3StepLock lock(LockTarget());
  FAngularVelocity = ClampAngular(FAngularVelocity + FInvInertiaWorld * VecCross(APoint - FWorldCenter, AImpulse));
  SetToAwakeNTS();
}

// The linear velocity is replaced by J·invMass, but the angular change is still added to the
// current value.
void TQ3Body::SetLinearImpulseAtWorldPoint(const TPoint3D& AImpulse, const TPoint3D& APoint) {
  TQ3StepLock lock(LockTarget());
  FLinearVelocity = ClampLinear(AImpulse * FInvMass);
  FAngularVelocity = ClampAngular(FAngularVelocity + FInvInertiaWorld * VecCross(APoint - FWorldCenter, AImpulse));
  SetToAwakeNTS();
}

// Adds to the torque without clamping and without waking the body.
void TQ3Body::ApplyTorque(const TPoint3D& ATorque) {
  TQ3StepLock lock(LockTarget());
  FTorque += ATorque;
}

void TQ3Body::ApplyConstraintTorque(const TPoint3D& ATorque) {
  TQ3StepLock lock(LockTarget());
  FTorque += ATorque;
}

// ---- Velocities ----


void TQ3Body::SetLinearVelocity(const TPoint3D& AValue) {
  // Asserts the body is not static. A nonzero value wakes the body; setting zero leaves its sleep
  // state as it is.
  TQ3StepLock lock(LockTarget());
  Check(!HasFlag(eStatic), __LINE__);
  if (VecDot(AValue, AValue) > 0) SetToAwakeNTS();
  FLinearVelocity = ClampLinear(AValue);
}

// The same rules as SetLinearVelocity, applied through the angular clamp.
void TQ3Body::SetAngularVelocity(const TPoint3D& AValue) {
  TQ3StepLock lock(LockTarget());
  Check(!HasFlag(eStatic), __LINE__);
  if (VecDot(AValue, AValue) > 0) SetToAwakeNTS();
  FAngularVelocity = ClampAngular(AValue);
}

// v + ω × r, with r measured from the world centre.
TPoint3D TQ3Body::GetVelocityAtWorldPoint(const TPoint3D& P) const {
  return FLinearVelocity + VecCross(FAngularVelocity, P - FWorldCenter);
}

// ---- State ----

void TQ3Body::WakeNTS() {
  // Takes no lock of its own and fires OnWakeup whether or not the body was already awake.
  StoreFlags(TQ3BodyStates(FFlags | Q3State(eAwake)));
  FSleepTime = 0;
  if (OnWakeup) OnWakeup(this);
}

// Returns early when sleep is not allowed, unless AIgnoreFlag is set. Otherwise it clears the
// awake flag, the sleep time, the velocities, the force and the torque.
void TQ3Body::SetToSleep(bool AIgnoreFlag) {
  {
    TQ3StepLock lock(LockTarget());
    if (!AIgnoreFlag && !HasFlag(eAllowSleep)) return;
    StoreFlags(TQ3BodyStates(FFlags & ~Q3State(eAwake)));
    FSleepTime = 0;
    FLinearVelocity = TPoint3D{};
    FAngularVelocity = TPoint3D{};
    FForce = TPoint3D{};
    FTorque = TPoint3D{};
  }
  // Fired after the lock's scope has closed, so the handler runs outside the body's step lock.
  if (OnSleep) OnSleep(this);
}

void TQ3Body::SetLayers(Integer AValue) {
  TQ3StepLock lock(LockTarget());
  // Layers feed the pair rules, so any proof that a pair stays separate is ended.
  FLayers = AValue;
  EndSeparationProofs();
}

// Precondition: both bodies have a first collider that is a TQ3ParticleCollider; the cast is not
// checked. The pair collides if either collider enables detection.
bool TQ3Body::ParticlesCollide(const TQ3Body* AOther) const {
  const auto* pa = static_cast<const TQ3ParticleCollider*>(FColliders);
  const auto* pb = static_cast<const TQ3ParticleCollider*>(AOther->FColliders);
  return pa->CollisionDetection() || pb->CollisionDetection();
}

// ---- Transforms ----

void TQ3Body::SetTransform(const TPoint3D& APosition) {
  {
    // Only the world centre is written; StoreProxyPose derives the transform position from it.
    TQ3StepLock lock(LockTarget());
    FWorldCenter = APosition;
  }
  // The proxies are synchronised after the lock block has closed; SynchronizeProxies takes the
  // lock again itself.
  SynchronizeProxies();
}

// Sets the centre and the orientation, then synchronises the proxies. The axis is passed to the
// quaternion unnormalised.
void TQ3Body::SetTransform(const TPoint3D& APosition, const TPoint3D& AAxis, Single AAngle) {
  {
    TQ3StepLock lock(LockTarget());
    FWorldCenter = APosition;
    FQ = TQ3Quaternion::Create(AAxis, AAngle);
    TQ3Transform tx = FTx;
    tx.Rotation = FQ.Load().ToMat3();
    StoreTx(tx);
  }
  SynchronizeProxies();
}

// Replaces only the rotation; neither the proxies nor the centre are updated.
void TQ3Body::SetTransform(const TQ3Mat3& AMatrix) {
  TQ3StepLock lock(LockTarget());
  TQ3Transform tx = FTx;
  tx.Rotation = AMatrix;
  StoreTx(tx);
}

// Gives every collider the same local frame and refreshes its proxy; the body transform itself is
// left unchanged.
void TQ3Body::SetTransform(const TPoint3D& APosition, const TQ3Mat3& AMatrix) {
  // The step reads the colliders' frames and proxies: the world's monitor, as the other setters.
  TQ3StepLock lock(LockTarget());
  for (TQ3Collider* c = FColliders; c; c = c->Next()) {
    c->SetLocal(TQ3Transform::Create(APosition, AMatrix));
    UpdateColliderProxy(c);
  }
}

// Inverse transform: world point to body space.
TPoint3D TQ3Body::GetLocalPoint(const TPoint3D& P) const { return InvTransformPoint(FTx, P); }
// The transpose of a rotation is its inverse, so this maps a world direction into body space.
TPoint3D TQ3Body::GetLocalVector(const TPoint3D& V) const { return MatTMulVec(FTx->Rotation, V); }
TPoint3D TQ3Body::GetWorldPoint(const TPoint3D& P) const { return TransformPoint(FTx, P); }
TPoint3D TQ3Body::GetWorldVector(const TPoint3D& V) const { return MatMulVec(FTx->Rotation, V); }

// The transform position is derived so that the local centre lands on the world centre; for
// example world centre (5,0,0), local centre (1,0,0) and identity rotation give position (4,0,0).
void TQ3Body::StoreProxyPose() {
  TQ3Transform tx = FTx;
  tx.Position = FWorldCenter - MatMulVec(tx.Rotation, FLocalCenter);
  StoreTx(tx);
  FProxyPose = {FWorldCenter, FLocalCenter, tx};
  // Recording the version lets ProxiesCurrent skip comparing the transform when nothing has been
  // stored since.
  FProxyTxVersion = FTxVersion;
  FProxiesStale = false;
}

void TQ3Body::MoveProxies() {
  bool moved = false;
  // UpdateColliderProxy is called before the ||, so every collider is updated even after one has
  // reported a move.
  for (TQ3Collider* c = FColliders; c; c = c->Next()) moved = UpdateColliderProxy(c) || moved;
  FProxiesMoved = moved;
  // A moved proxy has a new fat box, which the pairs' overlap test reads.
  if (moved) EndSeparationProofs();
}

// StoreProxyPose has to run first, because the proxy boxes are built from the transform it stores.
void TQ3Body::SynchronizeProxies() {
  TQ3StepLock lock(LockTarget());
  StoreProxyPose();
  MoveProxies();
}

// First half of a two-phase update: it stores the pose and records whether any collider's box has
// left its fat box, stopping at the first one that has. CommitProxies is meant to follow for the
// same pose.
void TQ3Body::PrepareProxies() {
  TQ3StepLock lock(LockTarget());
  StoreProxyPose();
  FProxiesLeft = false;
  // Without a scene FProxiesLeft stays false, so CommitProxies moves nothing.
  if (!FScene) return;
  // Read only: no proxy moves while bodies prepare.
  const TQ3DynamicAABBTree* tree = FScene->GetContactManager()->GetBroadPhase()->GetTree();
  // FatBoxHolds tests containment only; nothing in the tree changes here.
  for (TQ3Collider* c = FColliders; c && !FProxiesLeft; c = c->Next())
    FProxiesLeft = !tree->FatBoxHolds(c->BroadPhaseIndex(), ColliderProxyBox(c));
}

// Moves the proxies only when PrepareProxies found a box outside its fat box.
void TQ3Body::CommitProxies() {
  TQ3StepLock lock(LockTarget());
  // Every box in its fat box: the broad phase would have moved none.
  if (!FProxiesLeft) {
    // With no proxy moved, the next ProxiesCurrent call does not fail on FProxiesMoved.
    FProxiesMoved = false;
    return;
  }
  MoveProxies();
}

// Compared as bytes: the pose records have no padding.
static_assert(sizeof(TPoint3D) == 3 * sizeof(Single) && sizeof(TQ3Transform) == 4 * sizeof(TPoint3D));

// True when a synchronisation now would change nothing: no pending move or stale mark, and the
// same centres and transform as the stored pose.
bool TQ3Body::ProxiesCurrent() const {
  if (FProxiesMoved || FProxiesStale) return false;
  // Bit for bit: the synchronisation would form the same transform and the same boxes.
  const TPoint3D wc = FWorldCenter, lc = FLocalCenter;
  // The comparison is bitwise, so -0 and +0 count as different while identical NaN bits count as
  // equal.
  if (std::memcmp(&wc, &FProxyPose.WorldCenter, sizeof(wc)) != 0 ||
      std::memcmp(&lc, &FProxyPose.LocalCenter, sizeof(lc)) != 0)
    return false;
  // Every store of the transform takes a new version: under the synchronisation's own, the
  // transform is the one it stored (a sleeping body's usual case), with no need to read it.
  if (FTxVersion == FProxyTxVersion) return true;
  // Loaded once, so the comparison reads a single copy.
  const TQ3Transform tx = FTx;
  return std::memcmp(&tx, &FProxyPose.Tx, sizeof(tx)) == 0;
}

// Body list links are written under the body's step lock.
void TQ3Body::SetNextBody(TQ3Body* AValue) {
  TQ3StepLock lock(LockTarget());
  FNext = AValue;
}

void TQ3Body::SetPrevBody(TQ3Body* AValue) {
  TQ3StepLock lock(LockTarget());
  FPrev = AValue;
}

// Each collider draws with the body transform and the body's awake state.
void TQ3Body::Render(PQ3Render ARender) const {
  const bool awake = IsAwake();
  for (TQ3Collider* c = FColliders; c; c = c->Next()) c->Render(FTx, awake, ARender);
}

void TQ3Body::Update() {
  // Sleeping bodies, and bodies with no OnUpdate handler, get no calls; otherwise there is one
  // call per collider.
  if (!OnUpdate || !IsAwake()) return;
  for (TQ3Collider* c = FColliders; c; c = c->Next()) OnUpdate(this, c);
}

// ---- Properties ----

TPoint3D TQ3Body::WorldPosition() const {
  // Uses the first collider's world transform when there is one, otherwise the body position.
  return FColliders ? FColliders->GetWorldTransform(FTx).Position : FTx->Position;
}


// Each generated setter only stores its value under the lock; it does not wake the body or
// re-clamp anything.
#define NV_LOCKED_SETTER(Name, Type, Field) \
  void TQ3Body::Name(Type AValue) {         \
    TQ3StepLock lock(LockTarget());           \
    Field = AValue;                         \
  }
NV_LOCKED_SETTER(SetGravityScale, Single, FGravityScale)
NV_LOCKED_SETTER(SetInvInertiaModel, const TQ3Mat3&, FInvInertiaModel)
NV_LOCKED_SETTER(SetWorldCenter, const TPoint3D&, FWorldCenter)
NV_LOCKED_SETTER(SetMinLinearVelocity, const TPoint3D&, FMinLinearVelocity)
NV_LOCKED_SETTER(SetMaxLinearVelocity, const TPoint3D&, FMaxLinearVelocity)
NV_LOCKED_SETTER(SetMinAngularVelocity, const TPoint3D&, FMinAngularVelocity)
NV_LOCKED_SETTER(SetMaxAngularVelocity, const TPoint3D&, FMaxAngularVelocity)
NV_LOCKED_SETTER(SetLinearDamping, Single, FLinearDamping)
NV_LOCKED_SETTER(SetAngularDamping, Single, FAngularDamping)
NV_LOCKED_SETTER(SetSlop, Single, FSlop)
NV_LOCKED_SETTER(SetUserDataType, PTypeInfo, FUserDataType)
NV_LOCKED_SETTER(SetUserData, void*, FUserData)
#undef NV_LOCKED_SETTER

void TQ3Body::SetFlags(TQ3BodyStates AValue) {
  // The flags are replaced as a whole, through StoreFlags.
  TQ3StepLock lock(LockTarget());
  StoreFlags(AValue);
}

// ---- Joints ----

TQ3Transform TQ3Body::Pose() const {
  // The joint solvers read this pose: the first collider's world transform, or the body transform
  // when there are no colliders.
  if (FColliders) return FColliders->GetWorldTransform(FTx);
  return FTx;
}

// Each joint decides for itself whether anti-gravity applies.
void TQ3Body::SolveJointsGravity(const TPoint3D& AInvGravity, Single ADeltaTime) {
  for (auto& joint : FJoints) joint->ApplyInvGravity(AInvGravity, ADeltaTime);
}

void TQ3Body::SolveJoints(rtl::TObject* AContactManager, const TPoint3D& AInvGravity, Single ADeltaTime) {
  for (size_t i = 0; i < FJoints.size(); ++i) {
    TQ3Joint* joint = FJoints[i].get();
    joint->Solve(AContactManager, AInvGravity, ADeltaTime);
    // The common case: the list was not changed by a break event and the slot still holds the same
    // joint.
    if (i < FJoints.size() && FJoints[i].get() == joint) continue;
    // A break event changed the list: go on after the joint where it stands now, or (removed)
    // with the joint that took its place.
    const auto at = std::find_if(FJoints.begin(), FJoints.end(), [joint](const auto& J) { return J.get() == joint; });
    // Example: with [J0,J1,J2], if solving J1 (i=1) removes J1, then i becomes 0 and the loop's ++
    // moves to J2 at index 1. If J0 is removed instead, J1 is found at 0 and the loop goes on at
    // 1.
    i = at != FJoints.end() ? size_t(at - FJoints.begin()) : i - 1;  // (wraps below 0 to come back to 0)
  }
}

namespace {
// Component-wise product, used to mask a vector by an axis.
inline TPoint3D Mul(const TPoint3D& A, const TPoint3D& B) { return {A.X * B.X, A.Y * B.Y, A.Z * B.Z}; }
// Null-safe, so the solvers can test a missing body.
inline bool IsDynamic(const TQ3Body* B) { return B && B->HasFlag(eDynamic); }
// |mB - mA| clamped between 0.0001 and 100; for example masses 1 and 500 give 100, and equal
// masses give 0.0001.
inline Single LimitedMassDifference(const TQ3Body* A, const TQ3Body* B) {
  return ClampBetween(0.0001f, 100.0f, std::fabs(B->Mass() - A->Mass()));
}
// Angle margin that SolveHinge uses to keep the angle away from 0 and from 2π.
constexpr Single kHingeMargin = 0.025f;
constexpr Single kTwoPi = 6.28318530717958647692f;
}  // namespace

// Both offsets run from the body's pose position to the shared anchor.
void TQ3Joint::CalculateRelativePosition(TPoint3D& ARelPos1, TPoint3D& ARelPos2) const {
  ARelPos1 = Anchor - BodyA->Pose().Position;
  ARelPos2 = Anchor - BodyB->Pose().Position;
}

// The angular terms use Axis as the lever arm.
void TQ3Joint::CalculateRelativeVelocity(TPoint3D& ARelVel) const {
  ARelVel = (BodyB->FLinearVelocity + VecCross(BodyB->FAngularVelocity, Axis)) - BodyA->FLinearVelocity -
            VecCross(BodyA->FAngularVelocity, Axis);
}

void TQ3Joint::ApplyInvGravity(const TPoint3D& AInvGravity, Single ADeltaTime) {
  // The !(>=) form also returns on a NaN time step; a disabled AntiGravity does nothing.
  if (!(ADeltaTime >= 1e-7f) || !AntiGravity) return;
  // The force added is invGravity · gravity scale · mass, for each dynamic body separately.
  if (IsDynamic(BodyA)) BodyA->ApplyConstraintForce(AInvGravity * BodyA->GravityScale() * BodyA->Mass());
  if (IsDynamic(BodyB)) BodyB->ApplyConstraintForce(AInvGravity * BodyB->GravityScale() * BodyB->Mass());
}

void TQ3Joint::Solve(rtl::TObject* /*AContactManager*/, const TPoint3D& AInvGravity, Single ADeltaTime) {
  // A disabled joint, or one missing a body, skips the solver, the motor and the break test alike.
  if (!Enabled || !BodyA || !BodyB) return;
  switch (JointType) {
    case TQ3JointType::Fixed: SolveFixedJoint(ADeltaTime); break;
    case TQ3JointType::BallAndSocket: SolveBallAndSocketJoint(ADeltaTime); break;
    case TQ3JointType::Hinge: SolveHingeJoint(ADeltaTime); break;
    case TQ3JointType::LimitedHinge: SolveLimitedHingeJoint(ADeltaTime); break;
    case TQ3JointType::Prismatic: SolvePrismaticJoint(ADeltaTime); break;
    case TQ3JointType::StiffSpring: SolveSpringJoint(ADeltaTime); break;
    case TQ3JointType::Magnet: SolveMagnetJoint(ADeltaTime); break;
    case TQ3JointType::Buoyancy: SolveBouyancyJoint(AInvGravity, ADeltaTime); break;
  }
  // The motor runs after the type solver, and the break test runs last, on BodyA's force and
  // torque.
  SolveMotor(ADeltaTime);
  CheckIfBroken();
}

// Only the first call records anything, so the rest distance and the initial poses are those at
// the joint's first solve.
void TQ3Joint::Capture(const TQ3Transform& APoseA, const TQ3Transform& APoseB) {
  if (FInitialized) return;
  FInitialized = true;
  // Offset from the anchor point on B to A; FDistance is its length.
  FBiasVector = APoseA.Position - (APoseB.Position + Anchor);
  FDistance = VecLength(FBiasVector);
  FInitialTransfA = APoseA;
  FInitialTransfB = APoseB;
}

// Only a dynamic BodyA is driven; BodyB is only read.
void TQ3Joint::SolveFixedJoint(Single /*ADeltaTime*/) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  if (!IsDynamic(BodyA)) return;
  const TPoint3D pA = a.Position, T = b.Position + Anchor;
  // The velocity B's rigid motion gives at A's position.
  TPoint3D vA = BodyB->FLinearVelocity - VecCross(BodyB->FAngularVelocity, T - pA);
  const TPoint3D e = pA - T;
  // The distance error is corrected at twice its size along e; for example FDistance 1 and a
  // current length of 1.5 remove 1.0 from the velocity along e, pointing A toward T.
  vA = vA - VecNormalize(e) * (VecLength(e) - FDistance) * 2;
  BodyA->FLinearVelocity = vA;
  // A takes on B's angular velocity.
  BodyA->FAngularVelocity = BodyB->FAngularVelocity.Load();
}

void TQ3Joint::SolveBallAndSocketJoint(Single ADeltaTime) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  if (!IsDynamic(BodyA)) return;
  // d points from A to the anchor point on B; k is the distance error.
  const TPoint3D d = b.Position + Anchor - a.Position;
  const Single k = VecLength(d) - FDistance;
  // The correction grows with the mass difference; a heavy body against a light one would
  // overshoot further every step. One step removes at most the whole error: the factor
  // never exceeds 1 / dt (joints below that behave as they always did).
  Single factor = std::fabs(BodyB->Mass() - BodyA->Mass());
  // Example: masses 1 and 100 at dt 1/60 give 99, which is capped at 60; masses 1 and 10 keep 9.
  if (ADeltaTime > 0 && factor > 1 / ADeltaTime) factor = 1 / ADeltaTime;
  BodyA->FLinearVelocity = BodyA->FLinearVelocity + VecNormalize(d) * k * factor;
  // The angular kick is perpendicular to d's direction in the XY plane and scaled by k.
  const Single angle = std::atan2(d.Y, d.X);
  BodyA->FAngularVelocity = BodyA->FAngularVelocity + TPoint3D{std::sin(angle), 0, -std::cos(angle)} * k;
}

// The changes are applied equal and opposite to both velocities, scaled by dt and not divided by
// mass.
void TQ3Joint::SolveSpringJoint(Single ADeltaTime) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  const TPoint3D bv = a.Position - (b.Position + Anchor);
  // Hooke term along bv; for example Stiffness 10, RestLength 1 and length 1.5 give -5 along bv,
  // which pulls A toward the anchor point.
  const TPoint3D f = VecNormalize(bv) * (-Stiffness * (VecLength(bv) - RestLength));
  // The damping acts on the relative linear velocity.
  const TPoint3D g = (BodyA->FLinearVelocity - BodyB->FLinearVelocity) * (-Damping);
  if (IsDynamic(BodyA)) BodyA->FLinearVelocity = BodyA->FLinearVelocity + (f + g) * ADeltaTime;
  if (IsDynamic(BodyB)) BodyB->FLinearVelocity = BodyB->FLinearVelocity - (f + g) * ADeltaTime;
}

// Pulls a dynamic BodyA toward the anchor point on B.
void TQ3Joint::SolveMagnetJoint(Single ADeltaTime) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  if (!IsDynamic(BodyA)) return;
  const TPoint3D c = b.Position + Anchor - a.Position;
  const TPoint3D damp = c * (-Damping);
  const Single k = LimitedMassDifference(BodyA, BodyB);
  // The pull grows with the clamped mass difference divided by Stiffness; the damping term is
  // scaled by dt.
  BodyA->FLinearVelocity = BodyA->FLinearVelocity + c * (k / Stiffness) + damp * ADeltaTime;
}

// Like the spring, it applies equal and opposite velocity changes to whichever of the two bodies
// are dynamic.
void TQ3Joint::SolveBouyancyJoint(const TPoint3D& AInvGravity, Single ADeltaTime) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  const TPoint3D T = b.Position + Anchor;
  const TPoint3D d = a.Position - T;
  const Single k = LimitedMassDifference(BodyA, BodyB);
  // An anti-gravity term scaled by the mass difference, minus the offset's direction masked by
  // Axis and scaled by its length and the gravity magnitude.
  const TPoint3D e = AInvGravity * k - Mul(VecNormalize(d), Axis) * VecLength(d) * VecLength(AInvGravity);
  const TPoint3D l = (BodyA->FLinearVelocity - BodyB->FLinearVelocity) * (-Damping);
  if (IsDynamic(BodyA)) BodyA->FLinearVelocity = BodyA->FLinearVelocity + (e + l) * ADeltaTime;
  if (IsDynamic(BodyB)) BodyB->FLinearVelocity = BodyB->FLinearVelocity - (e + l) * ADeltaTime;
}

// Only BodyA's velocities are written; its angular velocity is zeroed outright.
void TQ3Joint::SolvePrismaticJoint(Single ADeltaTime) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  TPoint3D rel1, rel2;
  CalculateRelativePosition(rel1, rel2);
  // rel2 - rel1 equals A's position minus B's, so s is that offset projected onto Axis.
  const Single s = VecDot(rel2 - rel1, Axis);
  TPoint3D vA = BodyA->FLinearVelocity;
  const TPoint3D vB = BodyB->FLinearVelocity;
  BodyA->FAngularVelocity = TPoint3D{0, 0, 0};
  const TPoint3D damp = (vA - vB) * (-Damping);
  // At or beyond a limit the velocity is rebuilt from B's velocity and the limit vector, scaled by
  // dt.
  if (s <= VecDot(MinValue, Axis))
    vA = Mul(vA, Axis * -1.0f) + vB - Mul(MinValue, Axis) * ADeltaTime;
  else if (s >= VecDot(MaxValue, Axis))
    vA = Mul(vA, Axis * -1.0f) + vB + Mul(MaxValue, Axis) * ADeltaTime;
  // The final mask keeps only the components along Axis, then adds damping.
  vA = Mul(vA, Axis) + damp * ADeltaTime;
  BodyA->FLinearVelocity = vA;
}

void TQ3Joint::SolveHingeJoint(Single /*ADeltaTime*/) { SolveHinge(false); }
void TQ3Joint::SolveLimitedHingeJoint(Single /*ADeltaTime*/) { SolveHinge(true); }

// Takes BodyA's orientation angle and rebuilds the orientation about the unit Axis. The angular
// velocity is masked to Axis, and A is placed by rotating its initial position about the anchor
// point by that angle.
void TQ3Joint::SolveHinge(bool ALimited) {
  const TQ3Transform a = BodyA->Pose(), b = BodyB->Pose();
  Capture(a, b);
  if (!IsDynamic(BodyA)) return;
  TPoint3D axis;
  Single angle = 0;
  // Only the angle is used; the axis read back is discarded.
  BodyA->FQ.Load().ToAxisAngle(axis, angle);
  // Example: 6.27 becomes 6.27 - 6.2832 + 0.025 ≈ 0.0118, and 0.01 becomes 6.2832 - 0.01 - 0.025 ≈
  // 6.2482.
  if (angle >= kTwoPi - kHingeMargin)
    angle = angle - kTwoPi + kHingeMargin;
  else if (angle <= kHingeMargin)
    angle = kTwoPi - std::fabs(angle) - kHingeMargin;
  // The rotation needs a unit axis: a longer one would turn by more than the angle, and
  // VecRotateAboutAxis would also scale the offset. The stored Axis stays as given.
  const TPoint3D unitAxis = VecNormalize(Axis);
  BodyA->FQ = QuatNormalize(TQ3Quaternion::Create(unitAxis, angle));
  // The velocity terms use the unnormalised Axis.
  TPoint3D wA = Mul(BodyA->FAngularVelocity + VecCross(Axis, BodyA->FLinearVelocity), Axis);
  // Outside a limit on any axis, components at about zero excepted, the angular velocity is
  // reversed once.
  if (ALimited) {
    const TPoint3D e = BodyA->FQ.Load().ToEulerianAngles() + wA;
    const Single ec[3] = {e.X, e.Y, e.Z};
    const Single lo[3] = {MinValue.X, MinValue.Y, MinValue.Z};
    const Single hi[3] = {MaxValue.X, MaxValue.Y, MaxValue.Z};
    for (int i = 0; i < 3; ++i) {
      if (std::fabs(ec[i]) > 1e-8f && (ec[i] < lo[i] || ec[i] > hi[i])) {
        wA = wA * -1.0f;
        break;
      }
    }
  }
  BodyA->FAngularVelocity = wA;
  // The position is computed from the initial pose that Capture recorded, so it does not drift
  // from step to step.
  const TPoint3D P = VecRotateAboutAxis(FInitialTransfA.Position, b.Position + Anchor, unitAxis, angle);
  BodyA->FLinearVelocity = TPoint3D{0, 0, 0};
  // SetTransform takes A's lock and synchronises its proxies in the middle of the solve.
  BodyA->SetTransform(P);
}

// Every motor acts on BodyA alone.
void TQ3Joint::SolveMotor(Single ADeltaTime) {
  TQ3Body* A = BodyA;
  switch (Motor) {
    case TQ3JointMotorType::NoMotor: break;
    case TQ3JointMotorType::RotationMotor: {
      // Integrates a local copy of the orientation and stores it back in one write.
      TQ3Quaternion q = A->FQ;
      q.Integrate(MotorForce, ADeltaTime);
      A->FQ = q;
      break;
    }
    case TQ3JointMotorType::AngularVelocityMotor: A->FAngularVelocity = A->FAngularVelocity + MotorForce * ADeltaTime; break;
    case TQ3JointMotorType::PositionMotor: {
      // Only the world-centre write is done under the body's step lock.
      TQ3StepLock lock(A->LockTarget());
      A->FWorldCenter = A->FWorldCenter + MotorForce * ADeltaTime;
      break;
    }
    case TQ3JointMotorType::LinearVelocityMotor: A->FLinearVelocity = A->FLinearVelocity + MotorForce * ADeltaTime; break;
    case TQ3JointMotorType::VelocityMotor:
      A->FAngularVelocity = A->FAngularVelocity + MotorForce * ADeltaTime;
      // The linear change is scaled by the body's linear damping.
      A->FLinearVelocity = A->FLinearVelocity - VecCross(A->FAngularVelocity, Axis) * A->FLinearDamping * ADeltaTime;
      break;
  }
}

// Compares the absolute value of each component of BodyA's accumulated force and torque against
// the absolute limits; for example BreakForce (10,10,10) with a force of (0,-12,0) breaks the
// joint.
void TQ3Joint::CheckIfBroken() {
  const TPoint3D F = BodyA->Force();
  const TPoint3D Tq = BodyA->Torque();
  auto exceeds = [](const TPoint3D& V, const TPoint3D& L) {
    return std::fabs(V.X) > std::fabs(L.X) || std::fabs(V.Y) > std::fabs(L.Y) || std::fabs(V.Z) > std::fabs(L.Z);
  };
  // Force is tested first; a joint that breaks on force fires no torque event. Enabled is cleared
  // before the event fires, and the event may remove the joint, which SolveJoints handles.
  if (exceeds(F, BreakForce)) {
    Enabled = false;
    if (OnBreakForce) OnBreakForce(this);
  } else if (exceeds(Tq, BreakTorque)) {
    Enabled = false;
    if (OnBreakTorque) OnBreakTorque(this);
  }
}

}  // namespace Norvale
