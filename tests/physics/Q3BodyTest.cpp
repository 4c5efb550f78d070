// Rigid bodies, colliders with their mass data and queries, and the world's bookkeeping of
// bodies, contacts and broad-phase proxies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.ContactManager.h"
#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using q3test::At;
using q3test::Identity;
using q3test::PointNear;
using q3test::TWorld;
using q3test::Turned;

namespace {

// Single-precision pi; colliders below are turned by kPi / 2 and kPi / 4 about Z, so the checks on
// turned shapes use tolerances rather than exact values.
constexpr float kPi = 3.14159265f;

// True only when ex.X, ey.Y and ez.Z lie within ATol of ADiag and all six off-diagonal entries lie
// within ATol of zero. A tolerance of 0 demands exact values.
bool DiagonalNear(const TQ3Mat3& M, const TPoint3D& ADiag, float ATol) {
  const TPoint3D off{M.ex.Y, M.ex.Z, M.ey.Z};
  const TPoint3D off2{M.ey.X, M.ez.X, M.ez.Y};
  return PointNear({M.ex.X, M.ey.Y, M.ez.Z}, ADiag, ATol) && PointNear(off, {}, ATol) && PointNear(off2, {}, ATol);
}

// ---- Body definition and velocities ----

TEST(Q3Body, DefinitionDefaults) {
  // Pins the values a fresh definition starts with: a static body on layer 1 that may sleep and
  // starts awake and active, with damping 0.5 and 0.2 and unit gravity scale.
  const TQ3BodyDef def = TQ3BodyDef::Create(0);
  EXPECT_FLOAT_EQ(def.LinearDamping, 0.5f);
  EXPECT_FLOAT_EQ(def.AngularDamping, 0.2f);
  EXPECT_FLOAT_EQ(def.GravityScale, 1);
  EXPECT_EQ(def.Layers, 1);
  EXPECT_EQ(def.BodyType, eStaticBody);
  EXPECT_TRUE(def.AllowSleep && def.Awake && def.Active);
  EXPECT_FALSE(def.LockRotAxisX || def.LockMoveAxisZ);
}

// Each state is a single bit at its ordinal: eAwake at bit 0 gives 0x0001, and eLockMoveAxisZ at
// bit 12 gives 0x1000. Reordering the enum changes every flag word that is compared against these
// constants.
TEST(Q3Body, FlagBitsFollowTheOrdinals) {
  EXPECT_EQ(Q3State(eAwake), 0x0001);
  EXPECT_EQ(Q3State(eStatic), 0x0010);
  EXPECT_EQ(Q3State(eLockRotAxisX), 0x0080);
  EXPECT_EQ(Q3State(eLockMoveAxisZ), 0x1000);
  TWorld w;
  TQ3Body* b = w.Body({});
  // A body made by the helper with no type given is dynamic, may sleep, and is awake and active,
  // with no other bit set.
  EXPECT_EQ(b->Flags(), Q3State(eDynamic) | Q3State(eAllowSleep) | Q3State(eAwake) | Q3State(eActive));
  // 16 is the value Q3State(eStatic) yields, which a dynamic body must not report.
  EXPECT_FALSE(b->HasFlag(16));
}

// MaxLinearVelocity {10, 10, 10} clamps each component as it is written: -3 reads back as 0 and 20
// as 10. After adding 10 to Z, the sum 5 + 10 = 15 is cut to 10.
TEST(Q3Body, VelocityIsClampedToTheLimits) {
  TWorld w;
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = eDynamicBody;
  def.MaxLinearVelocity = {10, 10, 10};
  TQ3Body* b = w.Scene()->CreateBody(&def);
  // Only the linear limit was set, so only linear writes are clamped. The angular write below
  // keeps -3 and 20 unchanged.
  ASSERT_TRUE(b->LinearVelocityClamped());
  EXPECT_FALSE(b->AngularVelocityClamped());
  b->SetLinearVelocity({-3, 20, 5});
  EXPECT_EQ(b->LinearVelocity(), (TPoint3D{0, 10, 5}));
  b->AddLinearVelocity({0, 0, 10});
  EXPECT_EQ(b->LinearVelocity(), (TPoint3D{0, 10, 10}));
  // Without limits the value is stored as given.
  b->SetAngularVelocity({-3, 20, 5});
  EXPECT_EQ(b->AngularVelocity(), (TPoint3D{-3, 20, 5}));
}

// With Y locked, reads and the stored value differ. LinearVelocity and Force report 0 for Y, while
// StoredLinearVelocity still holds the 2 that was written.
TEST(Q3Body, LockedMoveAxisReadsZeroAndKeepsTheStoredValue) {
  TWorld w;
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = eDynamicBody;
  def.LockMoveAxisY = true;
  TQ3Body* b = w.Scene()->CreateBody(&def);
  b->SetLinearVelocity({1, 2, 3});
  EXPECT_EQ(b->LinearVelocity(), (TPoint3D{1, 0, 3}));
  EXPECT_EQ(b->StoredLinearVelocity(), (TPoint3D{1, 2, 3}));
  b->SetForce({4, 5, 6});
  EXPECT_EQ(b->Force(), (TPoint3D{4, 0, 6}));
}

// Writing a velocity to a static body raises EAssertionFailed, whose message names the body unit.
// Both linear and angular writes are rejected.
TEST(Q3Body, StaticBodyRejectsVelocityWrites) {
  TWorld w;
  TQ3Body* b = w.Body({}, eStaticBody);
  try {
    b->SetLinearVelocity({1, 0, 0});
    FAIL() << "no assertion";
  } catch (const rtl::EAssertionFailed& e) {
    EXPECT_NE(std::string(e.Message()).find("Norvale.Physics.Q3.Body"), std::string::npos);
  }
  EXPECT_THROW(b->SetAngularVelocity({1, 0, 0}), rtl::EAssertionFailed);
}

// AllowSleep is false here, yet an explicit SetToSleep(true) still puts the body to sleep. That
// call zeroes its velocity and fires OnSleep once. SetToSleep(false) on an awake body fires
// nothing.
TEST(Q3Body, SleepAndWake) {
  TWorld w;
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = eDynamicBody;
  def.AllowSleep = false;
  TQ3Body* b = w.Scene()->CreateBody(&def);
  int sleeps = 0, wakes = 0;
  b->OnSleep = [&](rtl::TObject*) { ++sleeps; };
  b->OnWakeup = [&](rtl::TObject*) { ++wakes; };
  b->SetLinearVelocity({1, 1, 1});
  b->SetToSleep(false);
  EXPECT_TRUE(b->IsAwake());
  EXPECT_EQ(sleeps, 0);
  b->SetToSleep(true);
  EXPECT_FALSE(b->IsAwake());
  EXPECT_EQ(b->LinearVelocity(), (TPoint3D{}));
  EXPECT_EQ(sleeps, 1);
  // An applied linear force wakes the body and fires OnWakeup, unlike the constraint force further
  // down.
  b->ApplyLinearForce({0, 1, 0});
  EXPECT_TRUE(b->IsAwake());
  EXPECT_EQ(wakes, 1);
  // Constraint forces do not wake.
  b->SetToSleep(true);
  b->ApplyConstraintForce({0, 1, 0});
  EXPECT_FALSE(b->IsAwake());
}

// Dynamic-dynamic and dynamic-static pairs may collide. Static-static pairs, a body with itself
// and a null partner may not. Layers 1 and 2 share no bit, so that pair is refused.
TEST(Q3Body, CanCollide) {
  TWorld w;
  TQ3Body* a = w.Body({});
  TQ3Body* b = w.Body({});
  TQ3Body* s1 = w.Body({}, eStaticBody);
  TQ3Body* s2 = w.Body({}, eStaticBody);
  EXPECT_TRUE(a->CanCollide(b));
  EXPECT_TRUE(a->CanCollide(s1));
  EXPECT_FALSE(s1->CanCollide(s2));
  EXPECT_FALSE(a->CanCollide(a));
  EXPECT_FALSE(a->CanCollide(nullptr));
  b->SetLayers(2);
  EXPECT_FALSE(a->CanCollide(b));
  TQ3Body* p1 = w.Body({});
  TQ3Body* p2 = w.Body({});
  // Particles made with detection off do not collide with each other. Turning detection on for one
  // of the two is enough to allow the pair.
  TWorld::Particle(p1, false);
  auto* particle2 = TWorld::Particle(p2, false);
  EXPECT_FALSE(p1->CanCollide(p2));
  particle2->SetCollisionDetection(true);
  EXPECT_TRUE(p1->CanCollide(p2));
}

TEST(Q3Body, JointList) {
  TWorld w;
  TQ3Body* a = w.Body({});
  TQ3Body* b = w.Body({});
  TQ3Body* c = w.Body({});
  // A joint added by type starts disabled with zero break force. The asserted Axis {0, 1, 0} has
  // unit length, while the last argument was {0, 2, 0}.
  PQ3Joint j = a->AddJoint(TQ3JointType::Hinge, b, {1, 0, 0}, {0, 2, 0});
  EXPECT_FALSE(j->Enabled);
  EXPECT_EQ(j->BodyA, a);
  EXPECT_EQ(j->BodyB, b);
  EXPECT_EQ(j->Axis, (TPoint3D{0, 1, 0}));
  EXPECT_EQ(j->BreakForce, (TPoint3D{}));
  // Create, unlike AddJoint, gives an enabled joint whose break torque is the largest float. Swap
  // exchanges the bodies, so BodyA c becomes a.
  const TQ3Joint made = TQ3Joint::Create(TQ3JointType::Fixed, c, a, {}, {0, 0, 3});
  EXPECT_TRUE(made.Enabled);
  EXPECT_EQ(made.BreakTorque.X, std::numeric_limits<float>::max());
  EXPECT_EQ(made.Swap().BodyA, a);
  a->AddJoint(made);
  a->AddJoint(TQ3JointType::Hinge, c, {}, {});
  a->AddJoint(TQ3JointType::Hinge, b, {}, {});
  // In order, the list holds Hinge a-b, Fixed c-a, Hinge a-c and Hinge a-b again.
  ASSERT_EQ(a->JointCount(), 4);

  // The break callbacks report through the owning body.
  PQ3Joint reported = nullptr;
  a->OnJointBreakForce = [&](TQ3Body* ABody, PQ3Joint AJoint) {
    EXPECT_EQ(ABody, a);
    reported = AJoint;
  };
  // Joints(1) is the Fixed c-a joint; firing its own callback reaches a's handler with a as the
  // body.
  a->Joints(1)->OnBreakForce(a->Joints(1));
  EXPECT_EQ(reported, a->Joints(1));

  // Waking: this body and the other body A of its joints.
  a->SetToSleep(true);
  c->SetToSleep(true);
  // c is BodyA of the Fixed joint, so waking a's joint bodies wakes c as well as a.
  a->ReactivateJointBodies();
  EXPECT_TRUE(a->IsAwake());
  EXPECT_TRUE(c->IsAwake());

  // Both Hinge a-b joints go, taking the count from 4 to 2. Removing by type and partner drops
  // every duplicate match.
  a->RemoveJoint(TQ3JointType::Hinge, b);
  ASSERT_EQ(a->JointCount(), 2);
  EXPECT_EQ(a->Joints(0)->JointType, TQ3JointType::Fixed);
  // Removing the Fixed joint by value leaves only the Hinge a-c joint, which has c as BodyB.
  a->RemoveJoint(*a->Joints(0));
  ASSERT_EQ(a->JointCount(), 1);
  EXPECT_EQ(a->Joints(0)->BodyB, c);
  a->ClearJoints();
  EXPECT_EQ(a->JointCount(), 0);
}

// ---- Mass data ----

TEST(Q3Collider, BoxMassAndInertia) {
  TQ3BoxColliderDef def;
  // Set takes full sizes and stores half extents: {2, 4, 6} becomes E {1, 2, 3}. The stated
  // friction, restitution and density are a definition's defaults.
  def.Set(Identity(), {2, 4, 6});
  EXPECT_EQ(def.E(), (TPoint3D{1, 2, 3}));
  EXPECT_FLOAT_EQ(def.Friction(), 0.4f);
  EXPECT_FLOAT_EQ(def.Restitution(), 0.2f);
  EXPECT_FLOAT_EQ(def.Density(), 1);
  TWorld w;
  TQ3Body* b = w.Body({});
  TQ3BoxCollider* box = TWorld::Box(b, {2, 4, 6});
  TQ3MassData md;
  box->ComputeMass(md);
  // Mass = density 1 × 2 × 4 × 6 = 48.
  EXPECT_FLOAT_EQ(md.Mass, 48);
  // Box inertia is m/12 × (sum of the other two squared sizes): 4 × (16 + 36) = 208, 4 × (4 + 36)
  // = 160 and 4 × (4 + 16) = 80.
  EXPECT_TRUE(DiagonalNear(md.Inertia, {208, 160, 80}, 1e-3f));
  EXPECT_FLOAT_EQ(b->Mass(), 48);
  EXPECT_FLOAT_EQ(b->InvMass(), 1.0f / 48);
}

TEST(Q3Collider, OffsetColliderGetsTheParallelAxisTerm) {
  TWorld w;
  TQ3Body* b = w.Body({});
  TQ3SphereCollider* s = TWorld::Sphere(b, 0.5f, At({1, 0, 0}));
  TQ3MassData md;
  s->ComputeMass(md);
  EXPECT_FLOAT_EQ(md.Mass, 1);
  // The collider is 1 away along X, so a parallel-axis term m·d² = 1 is added to Y and Z but not
  // to X.
  EXPECT_TRUE(DiagonalNear(md.Inertia, {1.0f / 6, 1.0f / 6 + 1, 1.0f / 6 + 1}, 1e-5f));
  // The body moves its centre of mass to the collider, so about it the inertia is 1/6 again.
  EXPECT_TRUE(PointNear(b->LocalCenter(), {1, 0, 0}, 1e-6f));
  EXPECT_TRUE(PointNear(b->WorldCenter(), {1, 0, 0}, 1e-6f));
  // About the moved centre the inertia is 1/6 on each axis, so its inverse is 6.
  EXPECT_TRUE(DiagonalNear(b->InvInertiaModel(), {6, 6, 6}, 1e-3f));
}

TEST(Q3Collider, ZeroDensityGivesUnitInverseMassAndNoInverseInertia) {
  TWorld w;
  TQ3Body* b = w.Body({});
  // With density 0, the mass is 0 but the inverse mass reads 1 rather than infinity. Inverse
  // inertia is all zeros, so the body cannot turn.
  TWorld::Box(b, {1, 1, 1}, Identity(), 0);
  EXPECT_FLOAT_EQ(b->Mass(), 0);
  EXPECT_FLOAT_EQ(b->InvMass(), 1);
  EXPECT_TRUE(DiagonalNear(b->InvInertiaModel(), {0, 0, 0}, 0));
}

TEST(Q3Collider, LockedRotationAxisZeroesItsInverseInertiaRow) {
  TWorld w;
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = eDynamicBody;
  def.LockRotAxisY = true;
  TQ3Body* b = w.Scene()->CreateBody(&def);
  TWorld::Box(b, {1, 1, 1});
  // A unit box has inertia 1/12 × 2 = 1/6, inverse 6. The locked Y row is forced to 0.
  EXPECT_TRUE(DiagonalNear(b->InvInertiaModel(), {6, 0, 6}, 1e-3f));
}

// A static body reports zero mass and zero inverse mass, unlike the zero-density dynamic body
// above. Its world centre stays at the body position.
TEST(Q3Collider, StaticBodyHasNoMass) {
  TWorld w;
  TQ3Body* b = w.Body({3, 0, 0}, eStaticBody);
  TWorld::Box(b, {1, 1, 1});
  EXPECT_FLOAT_EQ(b->Mass(), 0);
  EXPECT_FLOAT_EQ(b->InvMass(), 0);
  EXPECT_EQ(b->WorldCenter(), (TPoint3D{3, 0, 0}));
}

TEST(Q3Collider, ParticleAndCapsuleDefinitions) {
  TWorld w;
  TQ3Body* b = w.Body({});
  EXPECT_FLOAT_EQ(TWorld::Particle(b, false)->Radius(), 0.02f);
  TQ3CapsuleColliderDef def;
  def.Set(Identity(), 0.25f, 1);
  // E's Y half extent is half the height plus the radius: 0.5 + 0.25 = 0.75.
  EXPECT_EQ(def.E(), (TPoint3D{0.25f, 0.75f, 0.25f}));
  TQ3CapsuleCollider* c = b->AddCollider<TQ3CapsuleCollider>(&def);
  EXPECT_FLOAT_EQ(c->Radius(), 0.25f);
  EXPECT_FLOAT_EQ(c->Height(), 1);
  // A capsule needs a capsule definition.
  TQ3BoxColliderDef boxDef;
  boxDef.Set(Identity(), {1, 1, 1});
  // A capsule built from a box definition throws EInvalidCast and adds nothing, so the capsule
  // stays first in the collider list.
  EXPECT_THROW(b->AddCollider<TQ3CapsuleCollider>(&boxDef), rtl::EInvalidCast);
  EXPECT_EQ(b->GetFirstCollider(), c);
}

// ---- Boxes and queries ----

TEST(Q3Collider, TurnedCapsuleBoxReachesItsHalfLengthAlongX) {
  TWorld w;
  TQ3Body* b = w.Body({});
  // A quarter turn about Z swings the capsule's Y extent of 0.75 onto X and leaves the radius 0.25
  // along Y.
  TQ3CapsuleCollider* c = TWorld::Capsule(b, 0.25f, 1, Turned({}, {0, 0, 1}, kPi / 2));
  TQ3AABB box;
  c->ComputeAABB(b->GetTransform(), box);
  EXPECT_NEAR(box.Max.X, 0.75f, 1e-5f);
  EXPECT_NEAR(box.Min.X, -0.75f, 1e-5f);
  EXPECT_NEAR(box.Max.Y, 0.25f, 1e-5f);
}

TEST(Q3Collider, WorldBoxes) {
  TWorld w;
  TQ3Body* b = w.Body({1, 2, 3});
  // The centre is body {1, 2, 3} plus offset {1, 0, 0}, which is {2, 2, 3}. The AABB spans the
  // centre ± 0.5, and the OBB keeps the centre as Position and the half extents as Size.
  TQ3SphereCollider* s = TWorld::Sphere(b, 0.5f, At({1, 0, 0}));
  TQ3AABB box;
  s->ComputeAABB(b->GetTransform(), box);
  EXPECT_TRUE(PointNear(box.Min, {1.5f, 1.5f, 2.5f}, 1e-6f));
  EXPECT_TRUE(PointNear(box.Max, {2.5f, 2.5f, 3.5f}, 1e-6f));
  TQ3OBB obb;
  s->ComputeOBB(b->GetTransform(), obb);
  EXPECT_TRUE(PointNear(obb.Position, {2, 2, 3}, 1e-6f));
  EXPECT_TRUE(PointNear(obb.Size, {0.5f, 0.5f, 0.5f}, 1e-6f));
}

TEST(Q3Collider, PointTests) {
  TWorld w;
  TQ3Body* b = w.Body({});
  // The half extent is 1 and the box is turned 45°. {1.4, 0, 0} lies within the corner distance √2
  // ≈ 1.414. {1, 1, 0} maps to about {1.414, 0, 0} in box space and falls outside.
  TQ3BoxCollider* box = TWorld::Box(b, {2, 2, 2}, Turned({}, {0, 0, 1}, kPi / 4));
  const TQ3Transform tx = b->GetTransform();
  EXPECT_TRUE(box->TestPoint(tx, {1.4f, 0, 0}));  // along the turned diagonal
  EXPECT_FALSE(box->TestPoint(tx, {1, 1, 0}));
  EXPECT_TRUE(box->TestPoint(tx, {0, 0, 1}));  // on the face
  TQ3CapsuleCollider* capsule = TWorld::Capsule(b, 0.5f, 4);
  EXPECT_TRUE(capsule->TestPoint(tx, {0, 0.5f, 0}));
  EXPECT_FALSE(capsule->TestPoint(tx, {0, 1.5f, 0}));  // the capsule answers as its centre sphere
  TQ3MeshCollider* mesh = TWorld::Mesh(b, q3test::ClosedCubeVertices(1));
  try {
    mesh->TestPoint(tx, {});
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "TODO: TQ3MeshCollider.TestPoint");
  }
}

// The box spans -1 to 1 on every axis, and Toi is measured in units of Dir. In the second case 5 −
// 2 × 2 = 1 reaches the top face at Toi 2. In the third, T = 3 stops before the entry at 4.
TEST(Q3Collider, BoxRaycasts) {
  TWorld w;
  TQ3Body* b = w.Body({});
  TQ3BoxCollider* box = TWorld::Box(b, {2, 2, 2});
  const TQ3Transform tx = b->GetTransform();
  struct TCase {
    TPoint3D Start, Dir;
    float T;
    bool Hit;
    float Toi;
    TPoint3D Normal;
  };
  const TCase cases[] = {
      {{-5, 0, 0}, {1, 0, 0}, 10, true, 4, {-1, 0, 0}},
      {{0, 5, 0}, {0, -2, 0}, 10, true, 2, {0, 1, 0}},
      {{-5, 0, 0}, {1, 0, 0}, 3, false, 0, {}},     // too short
      {{-5, 2, 0}, {1, 0, 0}, 10, false, 0, {}},    // parallel, outside the slab
      {{0, 0, 0}, {1, 0, 0}, 10, true, 0, {}},      // from inside: no face entered
      {{-5, 0, 0}, {-1, 0, 0}, 10, false, 0, {}},   // pointing away
  };
  // Each case resets the ray with Set. Toi and Normal are checked only on hits, since a miss
  // leaves them unspecified here.
  for (const TCase& c : cases) {
    TQ3RaycastData ray;
    ray.Set(c.Start, c.Dir, c.T);
    EXPECT_EQ(box->Raycast(tx, &ray), c.Hit);
    if (c.Hit) {
      EXPECT_NEAR(ray.Toi, c.Toi, 1e-5f);
      EXPECT_TRUE(PointNear(ray.Normal, c.Normal, 1e-5f));
    }
  }
}

TEST(Q3Collider, SphereAndMeshRaycasts) {
  TWorld w;
  TQ3Body* b = w.Body({});
  TQ3SphereCollider* s = TWorld::Sphere(b, 1);
  const TQ3Transform tx = b->GetTransform();
  TQ3RaycastData ray;
  ray.Set({-5, 0, 0}, {1, 0, 0}, 10);
  ASSERT_TRUE(s->Raycast(tx, &ray));
  EXPECT_NEAR(ray.Toi, 4, 1e-5f);
  EXPECT_TRUE(PointNear(ray.Normal, {-1, 0, 0}, 1e-5f));
  ray.Set({-5, 3, 0}, {1, 0, 0}, 10);
  // Starting at height 3, the ray passes above the unit sphere.
  EXPECT_FALSE(s->Raycast(tx, &ray));

  TQ3Body* mb = w.Body({0, 10, 0});
  TQ3MeshCollider* mesh = TWorld::Mesh(mb, q3test::ClosedCubeVertices(1));
  ray.Set({0, 20, 0}, {0, -1, 0}, 100);
  ASSERT_TRUE(mesh->Raycast(mb->GetTransform(), &ray));
  // The cube's top face is at 10 + 1 = 11, so a ray going down from 20 meets it after 9. On a hit
  // the mesh also sets T to that distance.
  EXPECT_NEAR(ray.Toi, 9, 1e-4f);
  EXPECT_NEAR(ray.T, 9, 1e-4f);
  EXPECT_TRUE(PointNear(ray.Normal, {0, 1, 0}, 1e-5f));
}

TEST(Q3Collider, MeshIgnoresForeignDefinitionsAndTerrainNeedsItsOwn) {
  TWorld w;
  TQ3Body* b = w.Body({});
  TQ3BoxColliderDef boxDef;
  boxDef.Set(Identity(), {1, 1, 1});
  // Unlike the capsule, a mesh given a box definition is added without error, but it gets no
  // triangles and a zero AABB.
  TQ3MeshCollider* mesh = b->AddCollider<TQ3MeshCollider>(&boxDef);
  EXPECT_EQ(mesh->Mesh().NumTriangles, 0);
  TQ3AABB box;
  mesh->ComputeAABB(b->GetTransform(), box);
  EXPECT_EQ(box, TQ3AABB::Zero());

  const auto data = q3test::MeshDataOf(q3test::ClosedCubeVertices(1));
  TQ3MeshColliderDef meshDef;
  meshDef.Set(Identity(), TMatrix3D::Identity(), data.get());
  // A terrain built from a plain mesh definition also ends up empty. Only a terrain definition
  // over the same data yields the cube's 12 triangles.
  EXPECT_EQ(b->AddCollider<TQ3TerrainCollider>(&meshDef)->Mesh().NumTriangles, 0);
  TQ3TerrainColliderDef terrainDef;
  terrainDef.Set(Identity(), TMatrix3D::Identity(), data.get());
  TQ3TerrainCollider* terrain = b->AddCollider<TQ3TerrainCollider>(&terrainDef);
  EXPECT_EQ(terrain->Mesh().NumTriangles, 12);
  terrain->ComputeAABB(b->GetTransform(), box);
  EXPECT_TRUE(PointNear(box.Max, {1, 1, 1}, 1e-6f));
}

// ---- Collider list, contacts and proxies ----

TEST(Q3Body, RemovingTheMiddleColliderKeepsTheListLinked) {
  TWorld w;
  TQ3Body* b = w.Body({});
  TQ3BoxCollider* first = TWorld::Box(b, {1, 1, 1});
  TQ3BoxCollider* second = TWorld::Box(b, {2, 2, 2});
  TQ3BoxCollider* third = TWorld::Box(b, {3, 3, 3});
  // Prepended: the list runs third, second, first.
  ASSERT_EQ(b->GetFirstCollider(), third);
  b->RemoveCollider(second);
  EXPECT_EQ(b->GetFirstCollider(), third);
  EXPECT_EQ(third->Next(), first);
  EXPECT_EQ(first->Next(), nullptr);
  // Box masses are 1, 8 and 27. Removing the size-2 box leaves 1 + 27 = 28.
  EXPECT_FLOAT_EQ(b->Mass(), 27 + 1);
  EXPECT_THROW(b->RemoveCollider(nullptr), rtl::EAssertionFailed);
  TQ3Body* other = w.Body({});
  TQ3BoxCollider* foreign = TWorld::Box(other, {1, 1, 1});
  // A null collider, or one owned by another body, raises EAssertionFailed.
  EXPECT_THROW(b->RemoveCollider(foreign), rtl::EAssertionFailed);
}

TEST(Q3BroadPhase, ProxiesAreInsertedMovedAndTested) {
  TWorld w;
  TQ3BroadPhase* bp = w.Scene()->GetContactManager()->GetBroadPhase();
  TQ3Body* a = w.Body({});
  TQ3Body* b = w.Body({5, 0, 0});
  TQ3BoxCollider* ca = TWorld::Box(a, {1, 1, 1});
  TQ3BoxCollider* cb = TWorld::Box(b, {1, 1, 1});
  // The new colliders are queued for pair finding in insertion order, and each tree leaf keeps its
  // collider as user data.
  EXPECT_TRUE(w.Scene()->NewCollider());
  ASSERT_EQ(bp->MoveCount(), 2);
  EXPECT_EQ(bp->MoveAt(0), ca->BroadPhaseIndex());
  EXPECT_EQ(bp->MoveAt(1), cb->BroadPhaseIndex());
  EXPECT_EQ(bp->GetTree()->GetUserData(cb->BroadPhaseIndex()), cb);
  EXPECT_FALSE(bp->TestOverlap(ca->BroadPhaseIndex(), cb->BroadPhaseIndex()));
  // A move within the fat margin leaves the proxy where it is.
  b->SetTransform(TPoint3D{5.2f, 0, 0});
  EXPECT_EQ(bp->MoveCount(), 2);
  // Tight boxes [-0.5, 0.5] and [1, 2] are 0.5 apart, yet the overlap reads true. The result is
  // judged on the enlarged proxy boxes.
  b->SetTransform(TPoint3D{1.5f, 0, 0});
  EXPECT_EQ(bp->MoveCount(), 3);
  EXPECT_TRUE(bp->TestOverlap(ca->BroadPhaseIndex(), cb->BroadPhaseIndex()));
  EXPECT_TRUE(PointNear(b->LocalPosition(), {1.5f, 0, 0}, 1e-6f));
  EXPECT_EQ(bp->GetTree()->Count(), 3);  // two leaves and their parent
  a->RemoveCollider(ca);
  // Removing a's only collider leaves one leaf and no parent.
  EXPECT_EQ(bp->GetTree()->Count(), 1);
}

TEST(Q3ContactManager, AddAndRemoveContacts) {
  TWorld w;
  TQ3ContactManager* cm = w.Scene()->GetContactManager();
  TQ3Body* a = w.Body({});
  TQ3Body* b = w.Body({});
  TQ3Body* s = w.Body({}, eStaticBody);
  TQ3Body* s2 = w.Body({}, eStaticBody);
  TQ3BoxCollider* ca = TWorld::Box(a, {1, 1, 1});
  TQ3BoxCollider* cb = TWorld::Box(b, {1, 1, 1});
  TQ3BoxCollider* cs = TWorld::Box(s, {1, 1, 1});
  TQ3BoxCollider* cs2 = TWorld::Box(s2, {1, 1, 1});
  ca->SetFriction(0.25f);
  cb->SetFriction(1);
  cb->SetRestitution(0.7f);
  cs->SetSensor(true);

  a->SetToSleep(true);
  PQ3ContactConstraint c = cm->AddContact(ca, cb, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(a->IsAwake());
  EXPECT_EQ(cm->ContactCount(), 1);
  // Friction combines as the geometric mean, √(0.25 × 1) = 0.5. Restitution takes the larger
  // value, 0.7 over the default 0.2.
  EXPECT_FLOAT_EQ(c->Friction, 0.5f);
  EXPECT_FLOAT_EQ(c->Restitution, 0.7f);
  EXPECT_EQ(c->Manifold().Normal, (TPoint3D{0, 0, 1}));
  EXPECT_EQ(a->GetFirstContactEdge()->Constraint, c);
  EXPECT_EQ(a->GetFirstContactEdge()->Other(), b);
  EXPECT_EQ(b->GetFirstContactEdge()->Other(), a);

  // A second kind-0 contact for the same ordered pair is refused. A user kind such as ckUser1 is
  // accepted again and flagged UserHandled.
  EXPECT_EQ(cm->AddContact(ca, cb, 0), nullptr);          // one per ordered pair
  EXPECT_EQ(cm->AddContact(cs, cs2, 0), nullptr);         // neither dynamic
  EXPECT_EQ(cm->AddContact(nullptr, cb, 0), nullptr);
  PQ3ContactConstraint extra = cm->AddContact(ca, cb, Q3Kind(ckUser1));
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(extra->Manifold().UserHandled);
  PQ3ContactConstraint sensor = cm->AddContact(ca, cs, 0);
  ASSERT_NE(sensor, nullptr);
  EXPECT_TRUE(sensor->Manifold().Sensor);
  EXPECT_EQ(cm->ContactCount(), 3);
  // New constraints are prepended, so the sensor contact added last comes first.
  EXPECT_EQ(cm->GetFirstContact(), sensor);

  // Removing the middle constraint keeps both edge lists and the manager's list linked.
  b->SetToSleep(true);
  cm->RemoveContact(extra);
  EXPECT_TRUE(b->IsAwake());
  EXPECT_EQ(cm->ContactCount(), 2);
  EXPECT_EQ(cm->GetFirstContact()->Next, c);
  EXPECT_EQ(c->Prev, sensor);
  int edges = 0;
  for (TQ3ContactEdge* e = a->GetFirstContactEdge(); e; e = e->Next) ++edges;
  EXPECT_EQ(edges, 2);
  // The freed record sits on the pool stack at position 0. Taking it back for the next add drops
  // the position to -1, which means the stack is empty.
  EXPECT_EQ(cm->StackPos(), 0);
  // A pooled record is zeroed and reused.
  EXPECT_EQ(cm->AddContact(ca, cb, Q3Kind(ckUser2)), extra);
  EXPECT_EQ(cm->StackPos(), -1);

  // Every contact of a goes, and the edge lists of its partners b and s are cleared as well.
  cm->RemoveContactsFromBody(a);
  EXPECT_EQ(cm->ContactCount(), 0);
  EXPECT_EQ(a->GetFirstContactEdge(), nullptr);
  EXPECT_EQ(b->GetFirstContactEdge(), nullptr);
  EXPECT_EQ(s->GetFirstContactEdge(), nullptr);
  cm->RemoveContact(nullptr);
}

TEST(Q3ContactManager, PoolGrowsBy512) {
  TWorld w;
  TQ3ContactManager* cm = w.Scene()->GetContactManager();
  TQ3Body* a = w.Body({});
  TQ3Body* b = w.Body({});
  TQ3BoxCollider* ca = TWorld::Box(a, {1, 1, 1});
  TQ3BoxCollider* cb = TWorld::Box(b, {1, 1, 1});
  // 513 records are live at once with a pool length of 512.
  for (int i = 0; i < 513; ++i) ASSERT_NE(cm->AddContact(ca, cb, Q3Kind(ckUser1)), nullptr);
  EXPECT_EQ(cm->StackLength(), 512);
  cm->RemoveContactsFromBody(a);
  // Freeing all 513 puts the top at position 512. That needs 513 slots, so the length doubles to
  // 1024.
  EXPECT_EQ(cm->StackPos(), 512);
  EXPECT_EQ(cm->StackLength(), 1024);
}

TEST(Q3ContactConstraint, TouchingFlagsFollowTheNarrowPhase) {
  TWorld w;
  TQ3Body* a = w.Body({});
  // Unit boxes 0.9 apart overlap by 0.1, so the narrow phase finds contact at once.
  TQ3Body* b = w.Body({0, 0.9f, 0});
  TQ3BoxCollider* ca = TWorld::Box(a, {1, 1, 1});
  TWorld::Box(b, {1, 1, 1});
  PQ3ContactConstraint c = w.Scene()->GetContactManager()->AddContact(ca, b->GetFirstCollider(), 0);
  ASSERT_NE(c, nullptr);
  const auto flags = [&] { return c->Flags & (Q3Kind(ckColliding) | Q3Kind(ckWasColliding)); };
  // ckWasColliding carries over the previous call's ckColliding. Touching twice sets both flags;
  // after the boxes part, only ckWasColliding remains for one call, then neither.
  c->SolveCollision();
  EXPECT_EQ(flags(), Q3Kind(ckColliding));
  c->SolveCollision();
  EXPECT_EQ(flags(), Q3Kind(ckColliding) | Q3Kind(ckWasColliding));
  b->SetTransform(TPoint3D{0, 3, 0});
  c->SolveCollision();
  EXPECT_EQ(c->Manifold().ContactCount, 0);
  EXPECT_EQ(flags(), Q3Kind(ckWasColliding));
  c->SolveCollision();
  EXPECT_EQ(flags(), 0u);
}

// The island search reads no collider while the process has no sensor: the count follows
// every collider that is one, through changes, copies, removal and the world's end.
TEST(Q3Collider, SensorsAreCountedWhileTheyAreSensors) {
  const std::uint32_t base = TQ3Collider::Sensors();
  {
    TWorld w;
    TQ3Body* a = w.Body({});
    TQ3Body* b = w.Body({0, 3, 0});
    TQ3BoxCollider* ca = TWorld::Box(a, {1, 1, 1});
    TQ3BoxCollider* cb = TWorld::Box(b, {1, 1, 1});
    EXPECT_EQ(TQ3Collider::Sensors(), base);
    ca->SetSensor(true);
    // Repeating SetSensor(true) counts once, and a repeated false subtracts once.
    ca->SetSensor(true);
    cb->SetSensor(true);
    EXPECT_EQ(TQ3Collider::Sensors(), base + 2);
    cb->SetSensor(false);
    cb->SetSensor(false);
    EXPECT_EQ(TQ3Collider::Sensors(), base + 1);
    a->RemoveCollider(ca);
    EXPECT_EQ(TQ3Collider::Sensors(), base);
    cb->SetSensor(true);
    EXPECT_EQ(TQ3Collider::Sensors(), base + 1);
    {
      TQ3BoxCollider copy(*cb);  // a copy is a sensor of its own
      EXPECT_EQ(TQ3Collider::Sensors(), base + 2);
      // Assigning a sensor onto a sensor leaves the count unchanged; destroying the copy at the
      // end of the block subtracts it.
      copy = *cb;
      EXPECT_EQ(TQ3Collider::Sensors(), base + 2);
    }
    EXPECT_EQ(TQ3Collider::Sensors(), base + 1);
  }
  EXPECT_EQ(TQ3Collider::Sensors(), base);
}

// Entries go to the heap once more than fit inside the body and come back as the list
// shrinks: through every crossing the list holds what a plain vector would, in order.
TEST(Q3TouchingList, KeepsItsOrderAcrossTheInlineBoundary) {
  TQ3TouchingList list;
  std::vector<TQ3TouchingEdge> model;
  // Keys are spaced by 64 to give distinct pointer values for comparison. The pointers are never
  // dereferenced.
  const auto edge = [](std::uintptr_t AKey) {
    return TQ3TouchingEdge{reinterpret_cast<PQ3ContactConstraint>(AKey * 64), reinterpret_cast<TQ3Body*>(AKey * 64 + 8)};
  };
  std::uint32_t seed = 12345;
  // A linear congruential step gives a fixed, repeatable sequence. The shift drops the low bits,
  // whose period is short.
  const auto next = [&seed](std::uint32_t AModulo) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % AModulo;
  };
  std::uintptr_t key = 1;
  // Grows to 3 * kInline, shrinks to empty, twice; at each size a random place.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t target : {3 * TQ3TouchingList::kInline, 0u}) {
      while (list.size() != target) {
        if (list.size() < target) {
          // Insertion picks any of size + 1 places, so appending at the end is included; erasure
          // picks one of the existing size places.
          const size_t at = next(std::uint32_t(model.size()) + 1);
          list.Insert(at, edge(key));
          model.insert(model.begin() + std::ptrdiff_t(at), edge(key++));
        } else {
          const size_t at = next(std::uint32_t(model.size()));
          list.Erase(at);
          model.erase(model.begin() + std::ptrdiff_t(at));
        }
        ASSERT_EQ(list.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i) {
          ASSERT_EQ(list[i].Contact, model[i].Contact) << "round " << round << " size " << model.size() << " at " << i;
          ASSERT_EQ(list[i].Other, model[i].Other);
        }
        // The distance from begin to end must match the size, whether entries are inline or on the
        // heap.
        ASSERT_EQ(list.end() - list.begin(), std::ptrdiff_t(model.size()));
      }
    }
  }
  EXPECT_EQ(list.size(), 0u);
}

TEST(Q3Scene, RemovingABodyDropsItsContactsAndWakesItsPartners) {
  TWorld w;
  TQ3Scene* scene = w.Scene();
  TQ3Body* a = w.Body({});
  TQ3Body* b = w.Body({});
  TQ3Body* c = w.Body({});
  TWorld::Box(a, {1, 1, 1});
  TWorld::Box(b, {1, 1, 1});
  TWorld::Box(c, {1, 1, 1});
  ASSERT_EQ(scene->BodyCount(), 3);
  // Bodies are prepended, so the last created, c, comes first.
  EXPECT_EQ(scene->FirstBody(), c);
  ASSERT_NE(scene->GetContactManager()->AddContact(b->GetFirstCollider(), a->GetFirstCollider(), 0), nullptr);
  a->SetToSleep(true);
  // Removing b drops its only contact and wakes its partner a, and relinks c directly to a.
  scene->RemoveBody(b);
  EXPECT_TRUE(a->IsAwake());
  EXPECT_EQ(scene->GetContactManager()->ContactCount(), 0);
  EXPECT_EQ(scene->BodyCount(), 2);
  EXPECT_EQ(c->GetNextBody(), a);
  EXPECT_EQ(a->GetPrevBody(), c);
  EXPECT_EQ(scene->GetContactManager()->GetBroadPhase()->GetTree()->Count(), 3);  // two leaves, one parent
  // Removing a null body is accepted without error, and removing all bodies empties both the body
  // list and the broad-phase tree.
  scene->RemoveBody(nullptr);
  scene->RemoveAllBodies();
  EXPECT_EQ(scene->BodyCount(), 0);
  EXPECT_EQ(scene->FirstBody(), nullptr);
  EXPECT_EQ(scene->GetContactManager()->GetBroadPhase()->GetTree()->Count(), 0);
}

}  // namespace
