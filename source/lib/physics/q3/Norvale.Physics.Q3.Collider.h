// Colliders: the shapes attached to a rigid body, their definitions and mass data.
//
// A body creates its colliders from definition objects (TQ3Body::AddCollider), keeps them in
// a singly linked list and owns them. Every operation that takes TX receives the body's world
// transform and first forms the collider's own world transform (GetWorldTransform).
#pragma once

#include <atomic>
#include <cstdint>

#include "Norvale.Physics.Q3.Contact.h"
#include "Norvale.Physics.Q3.Geometry.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "Norvale.Physics.Q3.Transform.h"
#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace Norvale {

class TQ3Body;
class TQ3ColliderDef;
using PTypeInfo = const rtl::TTypeInfo*;

// The engine shape a collider is. Each shape class sets it and its subclasses keep it (a
// terrain is a mesh, a particle a sphere of its own kind), so the per-pair paths test it
// instead of casting.
enum class TQ3ShapeKind : rtl::Byte { Other, Box, Sphere, Capsule, Mesh, Particle };

struct TQ3ColliderData {
  Single Friction = 0;
  Single Restitution = 0;
  Single Density = 0;
  bool Sensor = false;
};

struct TQ3MassData {
  TQ3Mat3 Inertia;  // body frame, about the body origin
  TPoint3D Center;  // body frame
  Single Mass = 0;
};

class TQ3Collider : public rtl::TObject {
  NV_CLASS(TQ3Collider, rtl::TObject)
 public:
  TQ3Collider() = default;

  virtual void ApplyDef(const TQ3ColliderDef* ADef);
  virtual void ComputeAABB(const TQ3Transform& TX, TQ3AABB& AABB) const = 0;
  virtual void ComputeOBB(const TQ3Transform& TX, TQ3OBB& OBB) const = 0;
  // Every shape weighs as the box of its half extents E.
  virtual void ComputeMass(TQ3MassData& MD) const;
  virtual bool TestPoint(const TQ3Transform& TX, const TPoint3D& P) const = 0;
  virtual bool Raycast(const TQ3Transform& TX, PQ3RaycastData ARaycast) const = 0;
  // Fills the manifold for the pair (this, AOther); its normal then points from this
  // collider to AOther.
  virtual void SolveCollision(PQ3Manifold AManifold, TQ3Collider* AOther) = 0;
  virtual void Render(const TQ3Transform& TX, bool Awake, PQ3Render ARender) const = 0;
  // ACollider1.SolveCollision(AManifold, ACollider2).
  static void Solve(PQ3Manifold AManifold, TQ3Collider* ACollider1, TQ3Collider* ACollider2);

  // TransformMul(TX, Local).
  TQ3Transform GetWorldTransform(const TQ3Transform& TX) const { return TransformMul(TX, FLocal); }

  const TQ3Transform& Local() const { return FLocal; }
  void SetLocal(const TQ3Transform& AValue) {
    FLocal = AValue;
    FWorldCache.Version = 0;
    ProxyChanged();
  }
  // The world transform last formed by the narrow phase and the body pose (TxVersion) it was
  // formed for; 0 when there is none.
  struct TWorldCache {
    TQ3Transform Tx;
    std::uint32_t Version = 0;
  };
  TWorldCache& WorldCache() const { return FWorldCache; }
  // Forms the kept world transform now when its body's pose moved since it was formed, as the
  // narrow phase would on its first read (by the same operations): the narrow phase of many
  // pairs at once on several threads then only reads it.
  void ReadyWorldCache() const;
  const TPoint3D& E() const { return FE; }
  void SetE(const TPoint3D& AValue) {
    FE = AValue;
    ProxyChanged();
  }
  TQ3Collider* Next() const { return FNext; }
  void SetNext(TQ3Collider* AValue) { FNext = AValue; }
  TQ3Body* Body() const { return FBody; }
  void SetBody(TQ3Body* AValue) {
    FBody = AValue;
    FWorldCache.Version = 0;
    ProxyChanged();
  }
  Single Friction() const { return FFriction; }
  void SetFriction(Single AValue) { FFriction = AValue; }
  Single Restitution() const { return FRestitution; }
  void SetRestitution(Single AValue) { FRestitution = AValue; }
  Single Density() const { return FDensity; }
  void SetDensity(Single AValue) { FDensity = AValue; }
  Integer BroadPhaseIndex() const { return FBroadPhaseIndex; }
  void SetBroadPhaseIndex(Integer AValue) { FBroadPhaseIndex = AValue; }
  PTypeInfo UserDataType() const { return FUserDataType; }
  void SetUserDataType(PTypeInfo AValue) { FUserDataType = AValue; }
  void* UserData() const { return FUserData; }
  void SetUserData(void* AValue) { FUserData = AValue; }
  bool Sensor() const { return FSensor.Value; }
  void SetSensor(bool AValue) { FSensor.Set(AValue); }
  // The colliders of the process that are sensors: while there are none, the island search
  // reads no collider.
  static std::uint32_t Sensors() { return TSensorFlag::Count.load(std::memory_order_relaxed); }
  TQ3ShapeKind ShapeKind() const { return FShapeKind; }
  // A TQ3SphereCollider, particles included.
  bool IsSphere() const { return FShapeKind == TQ3ShapeKind::Sphere || FShapeKind == TQ3ShapeKind::Particle; }

 protected:
  // The collider's box changes with what was written: its body's proxies are brought up to
  // date by the next step even while the body sleeps.
  void ProxyChanged();

  TQ3Transform FLocal;
  TPoint3D FE;
  TQ3Collider* FNext = nullptr;
  TQ3Body* FBody = nullptr;
  Single FFriction = 0;
  Single FRestitution = 0;
  Single FDensity = 0;
  Integer FBroadPhaseIndex = 0;
  PTypeInfo FUserDataType = nullptr;
  void* FUserData = nullptr;
  // A collider's sensor flag, counted among the process's sensors while set (through copies
  // and destruction too).
  struct TSensorFlag {
    static inline std::atomic<std::uint32_t> Count{0};
    bool Value = false;
    TSensorFlag() = default;
    TSensorFlag(const TSensorFlag& A) { Set(A.Value); }
    TSensorFlag& operator=(const TSensorFlag& A) {
      Set(A.Value);
      return *this;
    }
    ~TSensorFlag() { Set(false); }
    void Set(bool AValue) {
      if (AValue != Value) Count.fetch_add(AValue ? 1 : std::uint32_t(-1), std::memory_order_relaxed);
      Value = AValue;
    }
  };
  TSensorFlag FSensor;
  TQ3ShapeKind FShapeKind = TQ3ShapeKind::Other;

 private:
  mutable TWorldCache FWorldCache;
};
using TQ3ColliderClass = rtl::TClass;

class TQ3ColliderDef : public rtl::TObject {
  NV_CLASS(TQ3ColliderDef, rtl::TObject)
 public:
  TQ3ColliderDef() = default;

  // AExtents is the full size: E becomes half of it.
  virtual void Set(const TQ3Transform& ATX, const TPoint3D& AExtents);

  const TQ3Transform& TX() const { return FTx; }
  const TPoint3D& E() const { return FE; }
  Single Friction() const { return FFriction; }
  void SetFriction(Single AValue) { FFriction = AValue; }
  Single Restitution() const { return FRestitution; }
  void SetRestitution(Single AValue) { FRestitution = AValue; }
  Single Density() const { return FDensity; }
  void SetDensity(Single AValue) { FDensity = AValue; }
  bool Sensor() const { return FSensor; }
  void SetSensor(bool AValue) { FSensor = AValue; }

 protected:
  TQ3Transform FTx;
  TPoint3D FE;
  Single FFriction = 0.4f;
  Single FRestitution = 0.2f;
  Single FDensity = 1;
  bool FSensor = false;
};

// The corners (±E) of the box of half extents AE under AW, into a world box.
TQ3AABB Q3BoxCornersAABB(const TQ3Transform& AW, const TPoint3D& AE);
// The outline of the box of half extents E (12 triangles) and its world box.
void Q3RenderBoxShape(const TQ3Collider& ACollider, const TQ3Transform& TX, PQ3Render ARender);
// The world box drawn as one cube.
void Q3RenderWorldBox(const TQ3Collider& ACollider, const TQ3Transform& TX, PQ3Render ARender);

}  // namespace Norvale
