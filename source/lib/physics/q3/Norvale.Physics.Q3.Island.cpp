#include "Norvale.Physics.Q3.Island.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "Norvale.Physics.Q3.Vectors.h"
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
}  // namespace

void TQ3Island::Reserve(Integer ABodyCapacity, Integer AContactCapacity) {
  BodyCapacity = std::max(ABodyCapacity, Integer(0));
  ContactCapacity = std::max(AContactCapacity, Integer(0));
  // Only ever grown: an island kept from step to step then zeroes nothing again. The contact
  // and velocity arrays grow with the largest island instead: most pairs of a world never touch.
  if (Bodies.size() < size_t(BodyCapacity)) Bodies.resize(size_t(BodyCapacity));
  BodyCount = 0;
  ContactCount = 0;
}

void TQ3Island::Add(TQ3Body* Body) {
  rtl::Assert(BodyCount < BodyCapacity, kModule, __LINE__);
  Body->SetIslandIndex(BodyCount);
  Bodies[size_t(BodyCount++)] = Body;
}

void TQ3Island::Add(PQ3ContactConstraint Contact) {
  rtl::Assert(ContactCount < ContactCapacity, kModule, __LINE__);
  if (size_t(ContactCount) >= Contacts.size()) Contacts.resize(std::max(Contacts.size() * 2, size_t(64)));
  Contacts[size_t(ContactCount++)] = Contact;
}

void TQ3Island::Initialize() {
  GrowScratch(SolverState.Constraints, size_t(ContactCount));
  GrowScratch(ImpulseTargets, size_t(ContactCount));
  std::vector<TQ3PackedContact>& contacts = SolverState.Contacts;
  const bool biased = DeltaTime > 0 && std::isfinite(DeltaTime);
  const Single invDt = biased ? 1 / DeltaTime : 0;
  size_t points = 0;
  // One pass over the records, which lie scattered on the heap, fetched in stages so that no
  // step waits on memory: a record sixteen constraints ahead, its bodies and manifold (read
  // from the record) eight ahead, the manifold's contacts (read from the manifold) four ahead.
  for (Integer i = 0; i < ContactCount; ++i) {
    if (i + 16 < ContactCount) __builtin_prefetch(Contacts[size_t(i + 16)]);
    if (i + 8 < ContactCount) {
      const TQ3ContactConstraint& n = *Contacts[size_t(i + 8)];
      __builtin_prefetch(n.BodyA);
      __builtin_prefetch(n.BodyB);
      __builtin_prefetch(n.StoredManifold());
    }
    if (i + 4 < ContactCount)
      if (const TQ3Manifold* m = Contacts[size_t(i + 4)]->StoredManifold())
        if (const TQ3Contact* stored = m->Contacts.Data()) __builtin_prefetch(stored);
    TQ3ContactConstraint& c = *Contacts[size_t(i)];
    TQ3Manifold& manifold = c.Manifold();
    const TQ3Manifold& m = manifold;  // reading a slot makes none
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
    const Integer count = std::clamp(m.ContactCount, Integer(0), Q3MaxContacts);
    Q3Packed::PackConstraint(s, count, SolverState.Constraints[size_t(i)]);
    // The packed contacts are kept (unlike the other arrays) when this island outgrows them;
    // they grow to what the whole island takes at its contacts per constraint so far (at most
    // a box pair's 8: a mesh pair of many contacts coming first must not size the rest), and
    // an eighth to spare.
    if (const size_t needed = points + size_t(count); needed > contacts.size()) {
      const size_t perConstraint = std::min<size_t>((needed + size_t(i)) / size_t(i + 1), 8);
      const size_t estimate = needed + perConstraint * size_t(ContactCount - i - 1);
      contacts.resize(estimate + estimate / 8);
    }
    for (Integer j = 0; j < count; ++j) {
      const TQ3Contact& src = m.Contacts[j];
      Q3Packed::PackContact(s, src.Position - centerA, src.Position - centerB, src.Normal, src.Penetration,
                            src.NormalImpulse, src.TangentImpulse, biased, invDt, contacts[points++]);
    }
    // Where the impulses go back to: the manifold's contacts, when all the slots exist already
    // (writing to one that does not would make it first).
    ImpulseTargets[size_t(i)] = count > 0 && count <= m.Contacts.Capacity() ? &manifold.Contacts[0] : nullptr;
  }
}

void TQ3Island::Solve() {
  const Single dt = DeltaTime;
  const TPoint3D g = Gravity;
  GrowScratch(SolverState.Velocities, size_t(BodyCount));
  TQ3PackedVelocity* velocities = SolverState.Velocities.data();
  for (Integer i = 0; i < BodyCount; ++i) {
    if (i + 2 < BodyCount) PrefetchBody(Bodies[size_t(i + 2)]);
    TQ3Body* body = Bodies[size_t(i)];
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

  Q3Packed::WarmStart(SolverState, ContactCount, EnableFriction);
  Q3Packed::Iterate(SolverState, ContactCount, Iterations, EnableFriction);
  // The accumulated impulses go back to the manifolds, to start the next step warm.
  const TQ3PackedContact* packed = SolverState.Contacts.data();
  for (Integer i = 0; i < ContactCount; ++i) {
    if (i + 4 < ContactCount) __builtin_prefetch(ImpulseTargets[size_t(i + 4)], 1);
    const Integer count = SolverState.Constraints[size_t(i)].Count;
    if (count == 0) continue;
    TQ3Contact* target = ImpulseTargets[size_t(i)];
    for (Integer j = 0; j < count; ++j, ++packed) {
      TQ3Contact& dst = target ? target[j] : Contacts[size_t(i)]->Manifold().Contacts[j];
      dst.NormalImpulse = packed->NormalImpulse;
      dst.TangentImpulse[0] = packed->TangentImpulse[0];
      dst.TangentImpulse[1] = packed->TangentImpulse[1];
    }
  }

  for (Integer i = 0; i < BodyCount; ++i) {
    if (i + 2 < BodyCount) PrefetchBody(Bodies[size_t(i + 2)]);
    TQ3Body* body = Bodies[size_t(i)];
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

  if (!AllowSleep) return;
  Single minSleepTime = std::numeric_limits<Single>::max();
  for (Integer i = 0; i < BodyCount; ++i) {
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
    for (Integer i = 0; i < BodyCount; ++i) Bodies[size_t(i)]->SetToSleep(false);
}

}  // namespace Norvale
