// Helpers for the suites that need a world: bodies with colliders, and mesh data.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Physics.Q3.Collider.Mesh.h"
#include "Norvale.Physics.Q3.Collider.Particle.h"
#include "Norvale.Physics.Q3.Collider.Sphere.h"
#include "Norvale.Physics.Q3.Collider.Terrain.h"
#include "Norvale.Physics.Q3.Island.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "rtl/Clock.h"

namespace q3test {

using namespace Norvale;

// The step the suites advance the fake clock by.
constexpr int kWorldStepMilliseconds = 33;

// A joint of A to B with the given settings, added to A.
inline void Join(TQ3JointType AType, TQ3Body* A, TQ3Body* B, float AStiffness, float ADamping, float ARestLength,
          const TPoint3D& AAnchor = {0, 0, 0}, const TPoint3D& AAxis = {0, 1, 0},
          const TPoint3D& AMin = {0, 0, 0}, const TPoint3D& AMax = {0, 0, 0},
          TQ3JointMotorType AMotor = TQ3JointMotorType::NoMotor, const TPoint3D& AMotorForce = {0, 0, 0}) {
  TQ3Joint j = TQ3Joint::Create(AType, A, B, AAnchor, AAxis);
  j.Stiffness = AStiffness;
  j.Damping = ADamping;
  j.RestLength = ARestLength;
  j.MinValue = AMin;
  j.MaxValue = AMax;
  j.Motor = AMotor;
  j.MotorForce = AMotorForce;
  A->AddJoint(j);
}

inline TQ3Transform Identity() {
  TQ3Transform tx;
  TransformIdentity(tx);
  return tx;
}

inline TQ3Transform At(const TPoint3D& APos) {
  TQ3Transform tx = Identity();
  tx.Position = APos;
  return tx;
}

inline TQ3Transform Turned(const TPoint3D& APos, const TPoint3D& AAxis, float AAngle) {
  TQ3Transform tx = At(APos);
  tx.Rotation.Set(VecNormalize(AAxis), AAngle);
  return tx;
}

// A mesh data of triangles given by three vertices each (indices 0, 1, 2, ...).
inline rtl::TOwned<TMeshData> MeshDataOf(const std::vector<TPoint3D>& AVertices) {
  auto data = rtl::CreateOwned<TMeshData>();
  const int n = int(AVertices.size());
  data->VertexBuffer()->SetLength(n);
  data->IndexBuffer()->SetLength(n);
  for (int i = 0; i < n; ++i) {
    data->VertexBuffer()->SetVertices(i, AVertices[i]);
    data->IndexBuffer()->SetIndices(i, i);
  }
  return data;
}

// The cube from -AHalf to AHalf. The mesh reverses each triangle's vertices when it reads
// them, so the triangles are written inward here to come out with outward normals.
inline std::vector<TPoint3D> ClosedCubeVertices(float AHalf) {
  std::vector<TPoint3D> v;
  auto outwardQuad = [&](TPoint3D a, TPoint3D b, TPoint3D c, TPoint3D d) {
    for (const TPoint3D& p : {c, b, a, d, c, a}) v.push_back(p * AHalf);
  };
  outwardQuad({-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1});  // -z
  outwardQuad({-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1});      // +z
  outwardQuad({-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1});  // -x
  outwardQuad({1, -1, -1}, {1, 1, -1}, {1, 1, 1}, {1, -1, 1});      // +x
  outwardQuad({-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1});  // -y
  outwardQuad({-1, 1, -1}, {-1, 1, 1}, {1, 1, 1}, {1, 1, -1});      // +y
  return v;
}

// Sets one of the sizes from which a world hands work to its workers, for the scope.
template <class T, std::atomic<T>& ASetting>
class TWorkerSizeScope {
 public:
  explicit TWorkerSizeScope(T AValue) { ASetting = AValue; }
  ~TWorkerSizeScope() { ASetting = FBefore; }
  TWorkerSizeScope(const TWorkerSizeScope&) = delete;
  TWorkerSizeScope& operator=(const TWorkerSizeScope&) = delete;

 private:
  T FBefore = ASetting;
};

// Sets the awake pairs from which a world's narrow phase goes to the workers, for the scope (by
// default piles up to some 5,000 boxes stay on the stepping thread; 6,144 sends one of 500).
class TWorkerPairsScope : public TWorkerSizeScope<size_t, TQ3Workers::MinAwakePairs> {
 public:
  explicit TWorkerPairsScope(size_t AValue = 6144) : TWorkerSizeScope(AValue) {}
};

// Lets a smaller world's pair searches look their pairs up on the workers for the scope.
class TFoundPairsScope : public TWorkerSizeScope<size_t, TQ3Workers::MinFoundPairs> {
 public:
  explicit TFoundPairsScope(size_t AValue = 0) : TWorkerSizeScope(AValue) {}
};

// Lets a smaller world's islands share their passes with the workers for the scope (a test's
// islands are smaller than what a world needs by default).
class TIslandSplitScope : public TWorkerSizeScope<Integer, TQ3Island::MinSplitConstraints> {
 public:
  explicit TIslandSplitScope(Integer AValue = 0) : TWorkerSizeScope(AValue) {}
};

class TWorld {
 public:
  TWorld() : FScene(rtl::CreateOwned<TQ3Scene>(0.0f, TPoint3D{0, 9.81f, 0}, false, 10)) {}

  TQ3Scene* Scene() const { return FScene.get(); }

  TQ3Body* Body(const TPoint3D& APos, TQ3BodyType AType = eDynamicBody) {
    TQ3BodyDef def = TQ3BodyDef::Create(0);
    def.BodyType = AType;
    def.Position = APos;
    return FScene->CreateBody(&def);
  }

  // Full sizes.
  static TQ3BoxCollider* Box(TQ3Body* ABody, const TPoint3D& ASize, const TQ3Transform& ALocal = Identity(),
                             float ADensity = 1) {
    TQ3BoxColliderDef def;
    def.Set(ALocal, ASize);
    def.SetDensity(ADensity);
    return ABody->AddCollider<TQ3BoxCollider>(&def);
  }
  static TQ3SphereCollider* Sphere(TQ3Body* ABody, float ARadius, const TQ3Transform& ALocal = Identity(),
                                   float ADensity = 1) {
    TQ3SphereColliderDef def;
    def.Set(ALocal, ARadius);
    def.SetDensity(ADensity);
    return ABody->AddCollider<TQ3SphereCollider>(&def);
  }
  static TQ3CapsuleCollider* Capsule(TQ3Body* ABody, float ARadius, float AHeight,
                                     const TQ3Transform& ALocal = Identity()) {
    TQ3CapsuleColliderDef def;
    def.Set(ALocal, ARadius, AHeight);
    return ABody->AddCollider<TQ3CapsuleCollider>(&def);
  }
  static TQ3MeshCollider* Mesh(TQ3Body* ABody, const std::vector<TPoint3D>& AVertices,
                               const TMatrix3D& AMatrix = TMatrix3D::Identity()) {
    TQ3MeshColliderDef def;
    const auto data = MeshDataOf(AVertices);
    def.Set(Identity(), AMatrix, data.get());
    return ABody->AddCollider<TQ3MeshCollider>(&def);
  }
  static TQ3ParticleCollider* Particle(TQ3Body* ABody, bool ADetection) {
    TQ3ParticleColliderDef def;
    def.Set(Identity(), TQ3ParticleCollider::DefaultRadius);
    auto* p = ABody->AddCollider<TQ3ParticleCollider>(&def);
    p->SetCollisionDetection(ADetection);
    return p;
  }

 private:
  rtl::TOwned<TQ3Scene> FScene;
};

// Runs the pair through the first collider's dispatch, as the contact constraint does.
inline TQ3Manifold Collide(TQ3Collider* A, TQ3Collider* B) {
  TQ3Manifold m = TQ3Manifold::Create();
  m.SetPair(A, B);
  TQ3Collider::Solve(&m, A, B);
  return m;
}

template <class T>
bool SameBits(const T& A, const T& B) {
  return std::memcmp(static_cast<const void*>(&A), static_cast<const void*>(&B), sizeof(T)) == 0;
}

// Every body's pose, velocities and sleep, bit for bit, in list order.
inline ::testing::AssertionResult SameBodies(TQ3Scene* A, TQ3Scene* B) {
  TQ3Body* a = A->FirstBody();
  TQ3Body* b = B->FirstBody();
  for (int i = 0; a && b; ++i, a = a->GetNextBody(), b = b->GetNextBody()) {
    if (!SameBits(a->GetTransform(), b->GetTransform()) || !SameBits(a->Quaternion(), b->Quaternion()) ||
        !SameBits(a->StoredLinearVelocity(), b->StoredLinearVelocity()) ||
        !SameBits(a->AngularVelocity(), b->AngularVelocity()) || a->IsAwake() != b->IsAwake() ||
        !SameBits(a->SleepTime(), b->SleepTime()))
      return ::testing::AssertionFailure() << "body " << i << " differs";
  }
  if (a || b) return ::testing::AssertionFailure() << "the body counts differ";
  return ::testing::AssertionSuccess();
}

// Every constraint in list order: flags, markers, and its manifold with every contact slot
// (the warm start reads past the used ones).
inline ::testing::AssertionResult SameContacts(TQ3ContactManager* A, TQ3ContactManager* B) {
  if (A->ContactCount() != B->ContactCount()) return ::testing::AssertionFailure() << "the pair counts differ";
  PQ3ContactConstraint a = A->GetFirstContact();
  PQ3ContactConstraint b = B->GetFirstContact();
  for (int i = 0; a && b; ++i, a = a->Next, b = b->Next) {
    if (a->Flags != b->Flags || a->Touching != b->Touching || a->Walked != b->Walked || a->Slot != b->Slot)
      return ::testing::AssertionFailure() << "pair " << i << ": flags or markers differ";
    const TQ3Manifold* ma = a->StoredManifold();
    const TQ3Manifold* mb = b->StoredManifold();
    if (!ma != !mb) return ::testing::AssertionFailure() << "pair " << i << ": only one has a manifold";
    if (!ma) {
      // What a pair without one keeps: the WarmStarted bytes its made manifold reads.
      TQ3ContactConstraint ca = *a, cb = *b;
      for (Integer k = 0; k < TQ3ContactList::PooledCapacity; ++k)
        if (ca.Manifold().Contacts[k].WarmStarted != cb.Manifold().Contacts[k].WarmStarted)
          return ::testing::AssertionFailure() << "pair " << i << ": kept WarmStarted bytes differ";
      continue;
    }
    if (ma->ContactCount != mb->ContactCount || !SameBits(ma->Normal, mb->Normal) ||
        !SameBits(ma->TangentVectors, mb->TangentVectors) || ma->Contacts.Capacity() != mb->Contacts.Capacity() ||
        ma->UserHandled != mb->UserHandled)
      return ::testing::AssertionFailure() << "pair " << i << ": manifolds differ";
    for (Integer k = 0; k < ma->Contacts.Capacity(); ++k) {
      const TQ3Contact& ca = ma->Contacts[k];
      const TQ3Contact& cb = mb->Contacts[k];
      if (!SameBits(ca.Position, cb.Position) || !SameBits(ca.Normal, cb.Normal) ||
          !SameBits(ca.Penetration, cb.Penetration) || !SameBits(ca.NormalImpulse, cb.NormalImpulse) ||
          !SameBits(ca.TangentImpulse, cb.TangentImpulse) || ca.Feature.Key() != cb.Feature.Key() ||
          ca.WarmStarted != cb.WarmStarted)
        return ::testing::AssertionFailure() << "pair " << i << ", contact " << k << " differs";
    }
  }
  if (a || b) return ::testing::AssertionFailure() << "the lists differ in length";
  return ::testing::AssertionSuccess();
}

// Each world measures its step from the clock: the clock moves once for the worlds given.
inline void StepOnce(rtl::TFakeClockScope& AClock, std::initializer_list<TWorld*> AWorlds) {
  AClock->Advance(kWorldStepMilliseconds);
  for (TWorld* w : AWorlds) w->Scene()->Step();
}

// Two worlds built alike and stepped in turn, ASetting on for the first and off for the
// second (as it was again after the scope); Same: whether both reached the same bits.
template <std::atomic<bool>& ASetting>
class TSideBySide {
 public:
  TSideBySide() = default;
  ~TSideBySide() { ASetting = FBefore; }
  TSideBySide(const TSideBySide&) = delete;
  TSideBySide& operator=(const TSideBySide&) = delete;

  TWorld On, Off;
  TWorld* Worlds[2] = {&On, &Off};

  void Step(rtl::TFakeClockScope& AClock) {
    AClock->Advance(kWorldStepMilliseconds);
    ASetting = true;
    On.Scene()->Step();
    ASetting = false;
    Off.Scene()->Step();
    ASetting = true;
  }
  ::testing::AssertionResult Same() const {
    if (auto bodies = SameBodies(On.Scene(), Off.Scene()); !bodies) return bodies;
    return SameContacts(On.Scene()->GetContactManager(), Off.Scene()->GetContactManager());
  }

 private:
  bool FBefore = ASetting;
};

}  // namespace q3test
