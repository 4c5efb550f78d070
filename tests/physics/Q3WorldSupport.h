// Helpers for the suites that need a world: bodies with colliders, and mesh data.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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

namespace q3test {

using namespace Norvale;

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

// Lets a smaller world's narrow phase go to the workers for the scope (a 1,000-box pile has
// about 17,000 pairs, below what a world needs by default).
class TWorkerPairsScope : public TWorkerSizeScope<size_t, TQ3Workers::MinAwakePairs> {
 public:
  explicit TWorkerPairsScope(size_t AValue = 6144) : TWorkerSizeScope(AValue) {}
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

}  // namespace q3test
