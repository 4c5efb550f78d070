#include "Norvale.Physics.Q3.Island.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "Norvale.Physics.Q3.Vectors.h"
#include "Norvale.Physics.Q3.Workers.h"
#include "rtl/Exceptions.h"

namespace Norvale {

namespace {
constexpr const char* kModule = "Norvale.Physics.Q3.Island";

// The step reads and writes most of a body (flags, forces, velocities, pose, inertia): all of
// its lines are asked for a couple of bodies ahead.
inline void PrefetchBody(const TQ3Body* ABody) {
  const char* const p = reinterpret_cast<const char*>(ABody);
  for (size_t offset = 0; offset < sizeof(TQ3Body); offset += 64) __builtin_prefetch(p + offset, 1);
}

// The packing's fetches for constraint AIndex of a pass that ends at AEnd: a record sixteen
// constraints ahead, its bodies and manifold (read from the record) eight ahead, the
// manifold's contacts (read from the manifold) four ahead.
inline void PrefetchConstraint(const std::vector<PQ3ContactConstraint>& AContacts, size_t AIndex, size_t AEnd) {
  if (AIndex + 16 < AEnd) __builtin_prefetch(AContacts[AIndex + 16]);
  if (AIndex + 8 < AEnd) {
    const TQ3ContactConstraint& n = *AContacts[AIndex + 8];
    __builtin_prefetch(n.BodyA);
    __builtin_prefetch(n.BodyB);
    __builtin_prefetch(n.StoredManifold());
  }
  if (AIndex + 4 < AEnd)
    if (const TQ3Manifold* m = AContacts[AIndex + 4]->StoredManifold())
      if (const TQ3Contact* stored = m->Contacts.Data()) __builtin_prefetch(stored);
}

// The workers' share of a pass: a range of bodies, or of constraints, at a time.
constexpr size_t kBodyChunk = 128;
constexpr size_t kConstraintChunk = 128;
}  // namespace

bool TQ3Island::SplitAt(Integer AConstraints) const {
  if (!Workers || !Workers->Enabled() || Workers->WorkerCount() == 0) return false;
  return AConstraints >= MinSplitConstraints.load(std::memory_order_relaxed) ||
         (WalkOnWorkers && AConstraints >= MinBusySplitConstraints.load(std::memory_order_relaxed));
}

// AJob(Begin, End) over [0, ACount): on the workers where ASplit, else at once on this thread.
template <class F>
void TQ3Island::ForRanges(size_t ACount, size_t AChunk, bool ASplit, F&& AJob) {
  if (!ASplit) return AJob(size_t(0), ACount);
  Workers->ForInStep(ACount, AChunk, [&](size_t ABegin, size_t AEnd, size_t) { AJob(ABegin, AEnd); });
}

void TQ3Island::Reserve(Integer ABodyCapacity, Integer AContactCapacity) {
  BodyCapacity = std::max(ABodyCapacity, Integer(0));
  ContactCapacity = std::max(AContactCapacity, Integer(0));
  // Only ever grown: an island kept from step to step then zeroes nothing again. The contact
  // and velocity arrays grow with the largest island instead: most pairs of a world never touch.
  if (Bodies.size() < size_t(BodyCapacity)) Bodies.resize(size_t(BodyCapacity));
  BodyCount = 0;
  ContactCount = 0;
  Parts.clear();
}

void TQ3Island::Add(TQ3Body* Body) {
  rtl::Assert(BodyCount < BodyCapacity, kModule, __LINE__);
  if (BodyCount == 0) FJoints = false;
  if (Body->JointCount() != 0) FJoints = true;
  Body->SetIslandIndex(BodyCount);
  Bodies[size_t(BodyCount++)] = Body;
}

void TQ3Island::Add(PQ3ContactConstraint Contact) {
  rtl::Assert(ContactCount < ContactCapacity, kModule, __LINE__);
  if (size_t(ContactCount) >= Contacts.size()) Contacts.resize(std::max(Contacts.size() * 2, size_t(64)));
  Contacts[size_t(ContactCount++)] = Contact;
}

void TQ3Island::TakeFront(TQ3Island& AOther) {
  rtl::Assert(AOther.Parts.empty() && AOther.BodyCount <= BodyCapacity && AOther.ContactCount <= ContactCapacity,
              kModule, __LINE__);
  // The bodies keep their places, and so their island indices.
  std::copy_n(AOther.Bodies.begin(), AOther.BodyCount, Bodies.begin());
  if (Contacts.size() < size_t(AOther.ContactCount)) Contacts.resize(size_t(AOther.ContactCount));
  std::copy_n(AOther.Contacts.begin(), AOther.ContactCount, Contacts.begin());
  BodyCount = AOther.BodyCount;
  ContactCount = AOther.ContactCount;
  FJoints = AOther.FJoints;
  Parts.clear();
  AOther.BodyCount = 0;
  AOther.ContactCount = 0;
}

void TQ3Island::Initialize() {
  GrowScratch(SolverState.Constraints, size_t(ContactCount));
  GrowScratch(ImpulseTargets, size_t(ContactCount));
  GrowScratch(SolverState.FirstContacts, size_t(ContactCount));
  FAllTargets = true;
  FPoints = 0;
  const bool biased = DeltaTime > 0 && std::isfinite(DeltaTime);
  const Single invDt = biased ? 1 / DeltaTime : 0;
  if (SharesPasses() && InitializeSplit(biased, invDt)) return;
  PackFrom(0, biased, invDt);
}

void TQ3Island::PackFrom(Integer ABegin, bool ABiased, Single AInvDt) {
  std::vector<TQ3PackedContact>& contacts = SolverState.Contacts;
  size_t points = FPoints;
  // One pass over the records, which lie scattered on the heap, fetched in stages so that no
  // step waits on memory.
  for (Integer i = ABegin; i < ContactCount; ++i) {
    PrefetchConstraint(Contacts, size_t(i), size_t(ContactCount));
    TQ3Manifold& manifold = Contacts[size_t(i)]->Manifold();
    const Integer count = std::clamp(manifold.ContactCount, Integer(0), Q3MaxContacts);
    // The packed contacts are kept (unlike the other arrays) when this island outgrows them;
    // they grow to what the whole island takes at its contacts per constraint so far (at most
    // a box pair's 8: a mesh pair of many contacts coming first must not size the rest), and
    // an eighth to spare.
    if (const size_t needed = points + size_t(count); needed > contacts.size()) {
      const size_t perConstraint = std::min<size_t>((needed + size_t(i)) / size_t(i + 1), 8);
      const size_t estimate = needed + perConstraint * size_t(ContactCount - i - 1);
      contacts.resize(estimate + estimate / 8);
    }
    PackOne(i, manifold, count, points, ABiased, AInvDt);
    if (count > 0 && !ImpulseTargets[size_t(i)]) FAllTargets = false;
    points += size_t(count);
  }
  FPoints = points;
}

namespace {
// Grows an array, keeping what it holds, with an eighth to spare.
template <class T>
void GrowKeeping(std::vector<T>& AArray, size_t ASize) {
  if (AArray.size() < ASize) AArray.resize(ASize + ASize / 8);
}
}  // namespace

bool TQ3Island::CanJoin(Integer ABodyBegin, Integer AContactBegin) const {
  if (SplitAt(ContactCount - AContactBegin)) return false;
  static constexpr TPoint3D kZero{0, 0, 0};
  for (Integer i = ABodyBegin; i < BodyCount; ++i) {
    const TQ3Body* body = Bodies[size_t(i)];
    if (body->JointCount() != 0) return false;
    // A static body is in every island that touches it, and an island put to sleep stops
    // it: one that has nothing to stop is the same to every island, whichever slept first.
    if (body->HasFlag(eStatic)) {
      const TPoint3D v = body->LinearVelocity(), w = body->AngularVelocity();
      if (std::memcmp(&v, &kZero, sizeof(v)) != 0 || std::memcmp(&w, &kZero, sizeof(w)) != 0) return false;
    }
  }
  return true;
}

void TQ3Island::AddPart(Integer ABodyBegin, Integer AContactBegin) {
  if (Parts.empty()) {
    FPoints = 0;
    FAllTargets = true;
  }
  GrowKeeping(SolverState.Constraints, size_t(ContactCount));
  GrowKeeping(ImpulseTargets, size_t(ContactCount));
  GrowKeeping(SolverState.FirstContacts, size_t(ContactCount));
  const bool biased = DeltaTime > 0 && std::isfinite(DeltaTime);
  PackFrom(AContactBegin, biased, biased ? 1 / DeltaTime : 0);
  Parts.push_back({ABodyBegin, BodyCount});
  ReleaseStatics(ABodyBegin, BodyCount);
}

void TQ3Island::ReleaseStatics(Integer ABegin, Integer AEnd) {
  for (Integer i = ABegin; i < AEnd; ++i)
    if (Bodies[size_t(i)]->HasFlag(eStatic)) Bodies[size_t(i)]->RemoveFlag(Q3State(eIsland));
}

void TQ3Island::SolveParts(Integer ABodyEnd, Integer AContactEnd) {
  if (Parts.empty()) return;
  const Integer bodies = BodyCount, contacts = ContactCount;
  BodyCount = ABodyEnd;
  ContactCount = AContactEnd;
  FJoints = false;
  SolveBodies();
  if (AllowSleep)
    for (const TPart& part : Parts) {
      // As if the islands were solved in turn: the static bodies an island before put to sleep
      // were woken again as this one was found.
      for (Integer i = part.BodyBegin; i < part.BodyEnd; ++i)
        if (Bodies[size_t(i)]->HasFlag(eStatic)) Bodies[size_t(i)]->SetToAwake();
      Sleep(part.BodyBegin, part.BodyEnd);
    }
  PartsSolved.fetch_add(Parts.size(), std::memory_order_relaxed);
  Parts.clear();
  // The island found after the parts moves to the front, its static bodies woken again too.
  std::copy(Bodies.begin() + ABodyEnd, Bodies.begin() + bodies, Bodies.begin());
  std::copy(Contacts.begin() + AContactEnd, Contacts.begin() + contacts, Contacts.begin());
  BodyCount = bodies - ABodyEnd;
  ContactCount = contacts - AContactEnd;
  for (Integer i = 0; i < BodyCount; ++i) {
    TQ3Body* body = Bodies[size_t(i)];
    body->SetIslandIndex(i);
    if (body->JointCount() != 0) FJoints = true;
    if (body->HasFlag(eStatic)) body->SetToAwake();
  }
}

// The same packing on the workers: each range of constraints counts its contacts first, and
// then packs them where the ranges before it end. False, with nothing packed, where a pair has
// no manifold: making one is the contact manager's work, left to the one-thread packing.
bool TQ3Island::InitializeSplit(bool ABiased, Single AInvDt) {
  const size_t n = size_t(ContactCount);
  const size_t chunks = (n + kConstraintChunk - 1) / kConstraintChunk;
  FChunks.assign(chunks + 1, 0);
  std::atomic<bool> unmade{false};
  ForRanges(n, kConstraintChunk, true, [&](size_t ABegin, size_t AEnd) {
    size_t points = 0;
    for (size_t i = ABegin; i < AEnd; ++i) {
      if (i + 16 < AEnd) __builtin_prefetch(Contacts[i + 16]);
      if (i + 8 < AEnd) __builtin_prefetch(Contacts[i + 8]->StoredManifold());
      const TQ3Manifold* m = Contacts[i]->StoredManifold();
      if (!m) {
        unmade.store(true, std::memory_order_relaxed);
        continue;
      }
      points += size_t(std::clamp(m->ContactCount, Integer(0), Q3MaxContacts));
    }
    FChunks[ABegin / kConstraintChunk + 1] = points;
  });
  if (unmade.load(std::memory_order_relaxed)) return false;
  for (size_t k = 1; k <= chunks; ++k) FChunks[k] += FChunks[k - 1];
  std::vector<TQ3PackedContact>& contacts = SolverState.Contacts;
  if (const size_t total = FChunks[chunks]; total > contacts.size()) contacts.resize(total + total / 8);
  std::atomic<bool> allTargets{true};
  ForRanges(n, kConstraintChunk, true, [&](size_t ABegin, size_t AEnd) {
    size_t points = FChunks[ABegin / kConstraintChunk];
    bool targets = true;
    for (size_t i = ABegin; i < AEnd; ++i) {
      PrefetchConstraint(Contacts, i, AEnd);
      TQ3Manifold& manifold = *Contacts[i]->StoredManifold();
      const Integer count = std::clamp(manifold.ContactCount, Integer(0), Q3MaxContacts);
      PackOne(Integer(i), manifold, count, points, ABiased, AInvDt);
      targets &= count == 0 || ImpulseTargets[i] != nullptr;
      points += size_t(count);
    }
    if (!targets) allTargets.store(false, std::memory_order_relaxed);
  });
  FAllTargets = allTargets.load(std::memory_order_relaxed);
  return true;
}

void TQ3Island::PackOne(Integer AIndex, TQ3Manifold& AManifold, Integer ACount, size_t AFirst, bool ABiased,
                        Single AInvDt) {
  const TQ3ContactConstraint& c = *Contacts[size_t(AIndex)];
  const TQ3Manifold& m = AManifold;  // reading a slot makes none
  // The constraint's inputs only: its contacts go straight into the packed state.
  TQ3ContactConstraintState s;
  // The centres only place the contacts: the state keeps the offsets from them.
  const TPoint3D centerA = c.BodyA->WorldCenter();
  const TPoint3D centerB = c.BodyB->WorldCenter();
  s.iA = c.BodyA->InvInertiaWorld();
  s.iB = c.BodyB->InvInertiaWorld();
  s.mA = c.BodyA->InvMass();
  s.mB = c.BodyB->InvMass();
  s.Restitution = c.Restitution;
  s.Friction = c.Friction;
  s.IndexA = c.BodyA->IslandIndex();
  s.IndexB = c.BodyB->IslandIndex();
  s.Normal = m.Normal;
  s.TangentVectors[0] = m.TangentVectors[0];
  s.TangentVectors[1] = m.TangentVectors[1];
  Q3Packed::PackConstraint(s, ACount, SolverState.Constraints[size_t(AIndex)]);
  TQ3PackedContact* packed = SolverState.Contacts.data() + AFirst;
  for (Integer j = 0; j < ACount; ++j) {
    const TQ3Contact& src = m.Contacts[j];
    Q3Packed::PackContact(s, src.Position - centerA, src.Position - centerB, src.Normal, src.Penetration,
                          src.NormalImpulse, src.TangentImpulse, ABiased, AInvDt, packed[j]);
  }
  SolverState.FirstContacts[size_t(AIndex)] = Integer(AFirst);
  // Where the impulses go back to: the manifold's contacts, when all the slots exist already
  // (writing to one that does not would make it first).
  TQ3Contact* target = ACount > 0 && ACount <= m.Contacts.Capacity() ? &AManifold.Contacts[0] : nullptr;
  ImpulseTargets[size_t(AIndex)] = target;
}

void TQ3Island::Solve() {
  SolveBodies();
  if (AllowSleep) Sleep(0, BodyCount);
}

void TQ3Island::SolveBodies() {
  const Single dt = DeltaTime;
  const TPoint3D g = Gravity;
  const bool split = SharesPasses();
  GrowScratch(SolverState.Velocities, size_t(BodyCount));
  TQ3PackedVelocity* velocities = SolverState.Velocities.data();
  ForRanges(size_t(BodyCount), kBodyChunk, split && !FJoints, [&](size_t ABegin, size_t AEnd) {
    for (size_t i = ABegin; i < AEnd; ++i) {
      if (i + 2 < AEnd) PrefetchBody(Bodies[i + 2]);
      TQ3Body* body = Bodies[i];
      const bool active = body->HasFlag(eActive);
      if (active && body->HasFlag(eDynamic)) {
        body->SolveJointsGravity(-g, dt);
        body->ApplyLinearForce(g * body->GravityScale());
        const TQ3Mat3 r = body->GetTransform().Rotation;
        body->SetInvInertiaWorld(r * body->InvInertiaModel() * MatTranspose(r));
        body->AddLinearVelocity(body->Force() * body->InvMass() * dt);
        body->AddAngularVelocity((body->InvInertiaWorld() * body->Torque()) * dt);
        body->SolveJoints(nullptr, -g, dt);
        body->ScaleLinearVelocity(1 / (1 + dt * body->LinearDamping()));
        body->ScaleAngularVelocity(1 / (1 + dt * body->AngularDamping()));
      } else if (active && body->HasFlag(eKinematic)) {
        body->SolveJoints(nullptr, -g, dt);
      }
      Q3Packed::PackVelocity({body->AngularVelocity(), body->LinearVelocity()}, velocities[i]);
    }
  });

  // The warm start and the iterations stay on this thread, the longest stretch of a large
  // island's step: the workers sleep through it, woken as the last iterations begin to be
  // spinning again for the passes after it.
  if (split) Workers->Rest();
  Q3Packed::WarmStart(SolverState, ContactCount, EnableFriction);
  Q3Packed::Iterate(SolverState, ContactCount, Iterations, EnableFriction, [&] {
    if (split) Workers->Wake();
  });
  if (split) Workers->Wake();
  // The accumulated impulses go back to the manifolds, to start the next step warm, and the
  // bodies move on: one pass over the constraints and then the bodies, shared out as one. A
  // manifold whose slots are not all made yet makes them here: on this thread only.
  const TQ3PackedContact* packed = SolverState.Contacts.data();
  const auto writeImpulses = [&](size_t ABegin, size_t AEnd) {
    for (size_t i = ABegin; i < AEnd; ++i) {
      if (i + 4 < AEnd) __builtin_prefetch(ImpulseTargets[i + 4], 1);
      const Integer count = SolverState.Constraints[i].Count;
      if (count == 0) continue;
      TQ3Contact* target = ImpulseTargets[i];
      const TQ3PackedContact* from = packed + SolverState.FirstContacts[i];
      for (Integer j = 0; j < count; ++j) {
        TQ3Contact& dst = target ? target[j] : Contacts[i]->Manifold().Contacts[j];
        dst.NormalImpulse = from[j].NormalImpulse;
        dst.TangentImpulse[0] = from[j].TangentImpulse[0];
        dst.TangentImpulse[1] = from[j].TangentImpulse[1];
      }
    }
  };
  const auto integrate = [&](size_t ABegin, size_t AEnd) {
    for (size_t i = ABegin; i < AEnd; ++i) {
      if (i + 2 < AEnd) PrefetchBody(Bodies[i + 2]);
      TQ3Body* body = Bodies[i];
      if (!body->HasFlag(eActive) || body->HasFlag(eStatic)) continue;
      TQ3VelocityState v;
      Q3Packed::UnpackVelocity(velocities[i], v);
      body->SetRawLinearVelocity(v.v);
      body->SetRawAngularVelocity(v.w);
      body->AddWorldCenter(body->LinearVelocity() * dt);
      TQ3Quaternion q = body->Quaternion();
      q.Integrate(body->AngularVelocity(), dt);
      q = q.Normalize();
      body->SetQuaternionAndRotation(q);
    }
  };
  const size_t constraints = split && FAllTargets ? size_t(ContactCount) : 0;
  if (constraints == 0) writeImpulses(0, size_t(ContactCount));
  ForRanges(constraints + size_t(BodyCount), kConstraintChunk, split, [&](size_t ABegin, size_t AEnd) {
    if (ABegin < constraints) writeImpulses(ABegin, std::min(AEnd, constraints));
    if (AEnd > constraints) integrate(std::max(ABegin, constraints) - constraints, AEnd - constraints);
  });
}

void TQ3Island::Sleep(Integer ABegin, Integer AEnd) {
  const Single dt = DeltaTime;
  Single minSleepTime = std::numeric_limits<Single>::max();
  for (Integer i = ABegin; i < AEnd; ++i) {
    TQ3Body* body = Bodies[size_t(i)];
    if (!body->HasFlag(eActive) || body->HasFlag(eStatic)) continue;
    const Single a = VecLengthSq(body->LinearVelocity());
    const Single b = VecLengthSq(body->AngularVelocity());
    if (a <= Q3SleepLinear && b <= Q3SleepAngular) {
      body->AddSleepTime(dt);
      minSleepTime = std::min(minSleepTime, body->SleepTime());
    } else {
      minSleepTime = 0;
      body->SetSleepTime(0);
    }
    if (body->Scene() && !body->Scene()->PointInBounds(body->LocalPosition())) body->SetToSleep(false);
  }
  if (minSleepTime > Q3SleepTime)
    for (Integer i = ABegin; i < AEnd; ++i) Bodies[size_t(i)]->SetToSleep(false);
}

}  // namespace Norvale
