// The narrow phase: box-box clipping with feature keys, the sphere, capsule and mesh pairs,
// and the collider dispatch that orients every manifold normal from A to B.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Norvale.Physics.Q3.Collide.h"
#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using q3test::At;
using q3test::Collide;
using q3test::Identity;
using q3test::PointNear;
using q3test::TWorld;
using q3test::Turned;

namespace {

constexpr float kPi = 3.14159265f;

Integer KeyOf(Byte inR, Byte outR, Byte inI, Byte outI) {
  TQ3FeaturePair f{inR, outR, inI, outI};
  return f.Key();
}

// ---- Box-box ----

TEST(Q3BoxToBox, StackedCubesGiveFourFaceContacts) {
  TWorld w;
  TQ3BoxCollider* a = TWorld::Box(w.Body({}), {1, 1, 1});
  TQ3BoxCollider* b = TWorld::Box(w.Body({0, 0.9f, 0}), {1, 1, 1});
  TQ3Manifold m = Collide(a, b);
  ASSERT_EQ(m.ContactCount, 4);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-6f));
  // B's -y face is the incident face: its edge ids, none of the reference's.
  std::set<Integer> keys;
  for (int i = 0; i < 4; ++i) {
    const TQ3Contact& c = m.Contacts[i];
    EXPECT_NEAR(c.Penetration, -0.1f, 1e-5f);
    EXPECT_NEAR(c.Position.Y, 0.4f, 1e-5f);
    EXPECT_NEAR(std::abs(c.Position.X), 0.5f, 1e-5f);
    EXPECT_EQ(c.Normal, m.Normal);
    keys.insert(c.Feature.Key());
  }
  EXPECT_EQ(keys, (std::set<Integer>{KeyOf(255, 255, 7, 4), KeyOf(255, 255, 4, 5), KeyOf(255, 255, 5, 6),
                                     KeyOf(255, 255, 6, 7)}));

  TQ3BoxCollider* far = TWorld::Box(w.Body({0, 1.1f, 0}), {1, 1, 1});
  EXPECT_EQ(Collide(a, far).ContactCount, 0);
}

// The narrow phase keeps each collider's world transform between pairs: every way a pose or
// a local transform changes must be seen by the next pair.
TEST(Q3BoxToBox, ThePairFollowsEveryChangeOfPoseOrLocalTransform) {
  struct TChange {
    const char* Name;
    std::function<void(TQ3Body*, TQ3BoxCollider*)> Apart;  // moves B off A
  };
  const TChange changes[] = {
      {"position", [](TQ3Body* B, TQ3BoxCollider*) { B->SetTransform(TPoint3D{0, 3, 0}); }},
      {"position and axis", [](TQ3Body* B, TQ3BoxCollider*) { B->SetTransform(TPoint3D{0, 3, 0}, {0, 1, 0}, 0.3f); }},
      {"rotation matrix",
       [](TQ3Body* B, TQ3BoxCollider*) { B->SetTransform(MatFromColumns({-1, 0, 0}, {0, -1, 0}, {0, 0, 1})); }},
      {"orientation", [](TQ3Body* B, TQ3BoxCollider*) { B->SetQuaternionAndRotation(TQ3Quaternion::Create({0, 0, 1}, kPi)); }},
      {"local transform", [](TQ3Body*, TQ3BoxCollider* C) { C->SetLocal(At({0, 3, 0})); }},
  };
  for (const TChange& c : changes) {
    SCOPED_TRACE(c.Name);
    TWorld w;
    TQ3BoxCollider* a = TWorld::Box(w.Body({}), {1, 1, 1});
    TQ3Body* body = w.Body({0, -0.5f, 0});
    TQ3BoxCollider* b = TWorld::Box(body, {1, 1, 1});
    // The box sits 1.4 above the body's origin, so turning the body swings it below A.
    b->SetLocal(At({0, 1.4f, 0}));
    ASSERT_EQ(Collide(a, b).ContactCount, 4);
    c.Apart(body, b);
    const TQ3Transform world = b->GetWorldTransform(body->GetTransform());
    ASSERT_GT(std::abs(world.Position.Y), 1.5f) << "the change must part the boxes";
    EXPECT_EQ(Collide(a, b).ContactCount, 0);
  }
}

TEST(Q3BoxToBox, FeatureKeyPacksTheBytesInOrder) {
  TQ3FeaturePair f{1, 2, 3, 4};
  EXPECT_EQ(f.Key(), 0x04030201);
  TQ3FeaturePair g;
  g.SetKey(f.Key());
  EXPECT_EQ(g.inR, 1);
  EXPECT_EQ(g.outI, 4);
  EXPECT_EQ(TQ3FeaturePair::None().Key(), -1);
}

TEST(Q3BoxToBox, ReferenceFaceOfBSwapsTheFeatureBytes) {
  // A small tilted cube poking into the underside of a wide slab: the slab's face is the
  // better axis, so B holds the reference face and A the incident one.
  TWorld w;
  TQ3Body* ba = w.Body({});
  ba->SetTransform(TPoint3D{}, TPoint3D{0, 0, 1}, 0.2f);
  TQ3BoxCollider* a = TWorld::Box(ba, {1, 1, 1});
  TQ3BoxCollider* b = TWorld::Box(w.Body({0, 1.05f, 0}), {6, 1, 6});
  const TQ3Manifold m = Collide(a, b);
  ASSERT_GT(m.ContactCount, 0);
  EXPECT_GT(VecDot(m.Normal, TPoint3D{0, 1.05f, 0}), 0);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-5f));  // the slab's face normal
  // A's +y face edge ids now sit in the R bytes; unclipped vertices keep 255 in the I bytes.
  const std::set<int> incidentEdges{0, 1, 2, 3};
  for (int i = 0; i < m.ContactCount; ++i) {
    const TQ3FeaturePair f = m.Contacts[i].Feature;
    EXPECT_EQ(f.inI, 255);
    EXPECT_EQ(f.outI, 255);
    EXPECT_TRUE(incidentEdges.count(f.inR)) << int(f.inR);
    EXPECT_TRUE(incidentEdges.count(f.outR)) << int(f.outR);
    EXPECT_LE(m.Contacts[i].Penetration, 0);
  }
}

TEST(Q3BoxToBox, CrossedEdgesGiveOneEdgeContact) {
  // Two long bars crossed at right angles, each turned 45 degrees about its own length so
  // that their edges meet.
  TWorld w;
  TQ3Body* ba = w.Body({});
  TQ3BoxCollider* a = TWorld::Box(ba, {4, 1, 1}, Turned({}, {1, 0, 0}, kPi / 4));
  TQ3Body* bb = w.Body({0, 1.3f, 0});
  TQ3BoxCollider* b = TWorld::Box(bb, {1, 1, 4}, Turned({}, {0, 0, 1}, kPi / 4));
  const TQ3Manifold m = Collide(a, b);
  ASSERT_EQ(m.ContactCount, 1);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-4f));
  EXPECT_GE(m.Contacts[0].Feature.Key(), 6);
  EXPECT_LE(m.Contacts[0].Feature.Key(), 14);
  // The edges overlap by 2 * sqrt(0.5) - 1.3; penetrations are negative.
  EXPECT_NEAR(m.Contacts[0].Penetration, 1.3f - 2 * std::sqrt(0.5f), 1e-4f);
  EXPECT_TRUE(PointNear(m.Contacts[0].Position, {0, 0.65f, 0}, 1e-4f));
}

// Overlapping boxes with parallel faces always touch through a face, never an edge pair.
TEST(Q3BoxToBox, ParallelBoxesNeverGiveEdgeContacts) {
  TWorld w;
  q3test::TRandom rnd(7);
  TQ3BoxCollider* a = TWorld::Box(w.Body({}), {1, 2, 1});
  for (int i = 0; i < 50; ++i) {
    // Within the sum of the half sizes (1, 1.5, 1.5) on every axis, so the boxes overlap.
    const TPoint3D at{rnd.Uniform(-0.9f, 0.9f), rnd.Uniform(-1.4f, 1.4f), rnd.Uniform(-1.4f, 1.4f)};
    TQ3BoxCollider* b = TWorld::Box(w.Body(at), {1, 1, 2});
    const TQ3Manifold m = Collide(a, b);
    ASSERT_GT(m.ContactCount, 0) << at.X << " " << at.Y << " " << at.Z;
    for (int k = 0; k < m.ContactCount; ++k) {
      const Integer key = m.Contacts[k].Feature.Key();
      EXPECT_FALSE(key >= 6 && key <= 14) << key;
    }
  }
}

TEST(Q3BoxToBox, ClipSideKeepsAndCutsAgainstOnePlane) {
  // A square from -1 to 1 clipped at x <= 0.5: two corners kept, two crossings added.
  TQ3ClipVertex in[4];
  const TPoint3D corners[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  for (int i = 0; i < 4; ++i) {
    in[i].v = corners[i];
    in[i].f = {255, 255, Byte(i), Byte(i + 1)};
  }
  TQ3ClipVertex out[8];
  ASSERT_EQ(ClipSide(in, 4, 0, 1, 0.5f, 9, out), 4);
  EXPECT_TRUE(PointNear(out[1].v, {0.5f, -1, 0}, 1e-6f));
  EXPECT_EQ(out[1].f.outR, 9);
  EXPECT_EQ(out[1].f.outI, 0);
  EXPECT_TRUE(PointNear(out[2].v, {0.5f, 1, 0}, 1e-6f));
  EXPECT_EQ(out[2].f.inR, 9);
  EXPECT_EQ(out[2].f.inI, 0);
  // Entirely outside: nothing.
  EXPECT_EQ(ClipSide(in, 4, 0, 1, -2, 9, out), 0);
}

// ---- Spheres and capsules ----

TEST(Q3SphereToSphere, HalfOverlapAtTheMidpoint) {
  TWorld w;
  TQ3SphereCollider* a = TWorld::Sphere(w.Body({}), 1);
  TQ3SphereCollider* b = TWorld::Sphere(w.Body({1.5f, 0, 0}), 1);
  const TQ3Manifold m = Collide(a, b);
  ASSERT_EQ(m.ContactCount, 1);
  EXPECT_TRUE(PointNear(m.Normal, {1, 0, 0}, 1e-6f));
  EXPECT_NEAR(m.Contacts[0].Penetration, 0.25f, 1e-6f);
  EXPECT_TRUE(PointNear(m.Contacts[0].Position, {0.75f, 0, 0}, 1e-6f));
  TQ3SphereCollider* same = TWorld::Sphere(w.Body({}), 1);
  EXPECT_EQ(Collide(a, same).ContactCount, 0);
}

TEST(Q3SphereToSphere, SlopMovesTheContactAlongItsNormal) {
  TWorld w;
  TQ3Body* ba = w.Body({});
  ba->SetSlop(0.1f);
  TQ3SphereCollider* a = TWorld::Sphere(ba, 1);
  TQ3SphereCollider* b = TWorld::Sphere(w.Body({1.5f, 0, 0}), 1);
  EXPECT_TRUE(PointNear(Collide(a, b).Contacts[0].Position, {0.85f, 0, 0}, 1e-6f));
}

TEST(Q3BoxToSphere, SphereCentreInsideTheBox) {
  TWorld w;
  TQ3BoxCollider* box = TWorld::Box(w.Body({}), {2, 2, 2});
  TQ3SphereCollider* inside = TWorld::Sphere(w.Body({0.3f, 0, 0}), 0.5f);
  TQ3Manifold m = TQ3Manifold::Create();
  BoxToSphere(&m, box, inside);
  ASSERT_EQ(m.ContactCount, 1);
  EXPECT_TRUE(PointNear(m.Normal, {1, 0, 0}, 1e-6f));
  TQ3SphereCollider* centred = TWorld::Sphere(w.Body({}), 0.5f);
  m = TQ3Manifold::Create();
  BoxToSphere(&m, box, centred);
  EXPECT_EQ(m.ContactCount, 0);
  // Outside: from the closest box point to the centre.
  TQ3SphereCollider* outside = TWorld::Sphere(w.Body({0, 1.4f, 0}), 0.5f);
  m = TQ3Manifold::Create();
  BoxToSphere(&m, box, outside);
  ASSERT_EQ(m.ContactCount, 1);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-6f));
  EXPECT_NEAR(m.Contacts[0].Penetration, 0.05f, 1e-5f);
  EXPECT_TRUE(PointNear(m.Contacts[0].Position, {0, 0.95f, 0}, 1e-5f));
}

TEST(Q3CapsuleToCapsule, SideBySideAndEndToEnd) {
  TWorld w;
  // Along y, 0.4 apart along x, the second shifted by 0.5 along the axis: overlap [-0.5, 1].
  TQ3CapsuleCollider* a = TWorld::Capsule(w.Body({}), 0.25f, 2);
  TQ3CapsuleCollider* b = TWorld::Capsule(w.Body({0.4f, 0.5f, 0}), 0.25f, 2);
  const TQ3Manifold m = Collide(a, b);
  ASSERT_EQ(m.ContactCount, 2);
  EXPECT_TRUE(PointNear(m.Normal, {1, 0, 0}, 1e-5f));
  std::vector<float> ys{m.Contacts[0].Position.Y, m.Contacts[1].Position.Y};
  std::sort(ys.begin(), ys.end());
  EXPECT_NEAR(ys[0], -0.5f, 1e-5f);
  EXPECT_NEAR(ys[1], 1, 1e-5f);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(m.Contacts[i].Penetration, 0.1f, 1e-5f);
    EXPECT_NEAR(m.Contacts[i].Position.X, 0.2f, 1e-5f);
  }
  // End to end with a gap of 0.1 between the tips.
  TQ3CapsuleCollider* c = TWorld::Capsule(w.Body({0, 2 + 0.5f + 0.1f, 0}), 0.25f, 2);
  EXPECT_EQ(Collide(a, c).ContactCount, 0);
  // Touching end to end: one contact on the axis.
  TQ3CapsuleCollider* d = TWorld::Capsule(w.Body({0, 2.4f, 0}), 0.25f, 2);
  const TQ3Manifold e = Collide(a, d);
  ASSERT_EQ(e.ContactCount, 1);
  EXPECT_TRUE(PointNear(e.Normal, {0, 1, 0}, 1e-5f));
}

TEST(Q3CapsuleContacts, SegmentClosestPointsAndVectorOp) {
  TPoint3D p, q;
  SegmentClosestPoints({0, 0, 0}, {2, 0, 0}, {1, 1, -1}, {1, 1, 1}, p, q);
  EXPECT_TRUE(PointNear(p, {1, 0, 0}, 1e-6f));
  EXPECT_TRUE(PointNear(q, {1, 1, 0}, 1e-6f));
  SegmentClosestPoints({0, 0, 0}, {1, 0, 0}, {3, 1, 0}, {4, 1, 0}, p, q);
  EXPECT_TRUE(PointNear(p, {1, 0, 0}, 1e-6f));
  EXPECT_TRUE(PointNear(q, {3, 1, 0}, 1e-6f));
  EXPECT_EQ(VectorOp({1, 2, 3}, '+', {1, 1, 1}), (TPoint3D{2, 3, 4}));
  try {
    VectorOp({}, '*', {});
    FAIL();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "SET3: unknown operator");
  }
}

// ---- The dispatch orients every normal from A to B ----

enum TKind { kBox, kSphere, kCapsule };

TQ3Collider* MakeShape(TWorld& w, TKind AKind, const TPoint3D& APos) {
  TQ3Body* b = w.Body(APos);
  switch (AKind) {
    case kBox:
      return TWorld::Box(b, {1, 1, 1});
    case kSphere:
      return TWorld::Sphere(b, 0.5f);
    default:
      return TWorld::Capsule(b, 0.4f, 0.6f, Turned({}, {1, 0, 0}, 0.3f));
  }
}

TEST(Q3Dispatch, NormalPointsFromAToBForEveryShapePairInBothOrders) {
  const TKind kinds[] = {kBox, kSphere, kCapsule};
  const TPoint3D offsets[] = {{0.7f, 0.2f, 0.1f}, {-0.1f, -0.75f, 0.2f}, {0.15f, 0.1f, 0.8f}};
  for (TKind ka : kinds)
    for (TKind kb : kinds)
      for (const TPoint3D& off : offsets) {
        TWorld w;
        TQ3Collider* a = MakeShape(w, ka, {});
        TQ3Collider* b = MakeShape(w, kb, off);
        const TQ3Manifold m = Collide(a, b);
        SCOPED_TRACE(testing::Message() << "kinds " << ka << "/" << kb << " offset " << off.X << "," << off.Y << ","
                                        << off.Z);
        ASSERT_GT(m.ContactCount, 0);
        EXPECT_GT(VecDot(m.Normal, off), 0);
      }
}

TEST(Q3Dispatch, ParticlesCollideOnlyWhenTheFirstAsks) {
  TWorld w;
  TQ3ParticleCollider* a = TWorld::Particle(w.Body({}), false);
  TQ3ParticleCollider* b = TWorld::Particle(w.Body({0.03f, 0, 0}), false);
  EXPECT_EQ(Collide(a, b).ContactCount, 0);
  b->SetCollisionDetection(true);
  EXPECT_EQ(Collide(a, b).ContactCount, 0);
  a->SetCollisionDetection(true);
  EXPECT_EQ(Collide(a, b).ContactCount, 1);
  // A particle against a box: from the particle to the box.
  TQ3BoxCollider* box = TWorld::Box(w.Body({0, 0.51f, 0}), {1, 1, 1});
  const TQ3Manifold m = Collide(a, box);
  ASSERT_EQ(m.ContactCount, 1);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-5f));
  // No row for a capsule.
  TQ3CapsuleCollider* capsule = TWorld::Capsule(w.Body({}), 0.5f, 1);
  EXPECT_EQ(Collide(a, capsule).ContactCount, 0);
}

// ---- Meshes ----

TEST(Q3Dispatch, ClosedMeshNormalsPointFromAToB) {
  struct TCase {
    const char* Name;
    std::function<TQ3Collider*(TWorld&)> Make;
  };
  // The octree of a closed cube has thousands of leaves along its faces, so the shapes stay
  // small: a query box meeting more than 256 leaves raises. (Two closed cubes against each
  // other meet far more than 256 leaves; MeshToMesh is checked with sparse meshes below.)
  const TCase others[] = {
      {"box", [](TWorld& w) { return TWorld::Box(w.Body({0.2f, 1.05f, 0.1f}), {0.2f, 0.2f, 0.2f}); }},
      {"sphere", [](TWorld& w) { return TWorld::Sphere(w.Body({0.2f, 1.05f, 0.1f}), 0.1f); }},
      // Either end of a capsule may face the mesh.
      {"upright capsule", [](TWorld& w) { return TWorld::Capsule(w.Body({0.2f, 1.08f, 0.1f}), 0.05f, 0.1f); }},
      {"capsule upside down",
       [](TWorld& w) { return TWorld::Capsule(w.Body({0.2f, 1.08f, 0.1f}), 0.05f, 0.1f, Turned({}, {1, 0, 0}, kPi)); }},
  };
  for (const TCase& c : others) {
    for (bool meshFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.Name << (meshFirst ? " with the mesh first" : " first"));
      TWorld w;
      TQ3MeshCollider* mesh = TWorld::Mesh(w.Body({}), q3test::ClosedCubeVertices(1));
      TQ3Collider* other = c.Make(w);
      TQ3Collider* a = meshFirst ? static_cast<TQ3Collider*>(mesh) : other;
      TQ3Collider* b = meshFirst ? other : static_cast<TQ3Collider*>(mesh);
      TQ3Manifold m;
      ASSERT_NO_THROW(m = Collide(a, b));
      ASSERT_GT(m.ContactCount, 0);
      const TPoint3D ab = b->Body()->GetTransform().Position - a->Body()->GetTransform().Position;
      EXPECT_GT(VecDot(m.Normal, ab), 0);
      for (int i = 0; i < m.ContactCount; ++i) EXPECT_GE(m.Contacts[i].Penetration, 0.05f);
    }
  }
}

// A mesh of one small triangle near the origin and a tiny one far away, so that its octree
// stays sparse (one occupied cell per level for each).
std::vector<TPoint3D> SparseMesh(const std::vector<TPoint3D>& ATriangle, const TPoint3D& AFar) {
  std::vector<TPoint3D> v(ATriangle.rbegin(), ATriangle.rend());  // read back reversed
  v.insert(v.end(), {AFar, AFar + TPoint3D{0.01f, 0, 0}, AFar + TPoint3D{0, 0.01f, 0}});
  return v;
}

TEST(Q3MeshToMesh, PiercingEdgesGiveContactsAlongTheFaceNormal) {
  TWorld w;
  // An upward-facing ground triangle and a vertical blade whose two slanted edges cross it.
  TQ3MeshCollider* ground =
      TWorld::Mesh(w.Body({}), SparseMesh({{-0.1f, 0, -0.1f}, {-0.1f, 0, 0.1f}, {0.1f, 0, 0}}, {-5, -5, -5}));
  TQ3MeshCollider* blade = TWorld::Mesh(
      w.Body({0, 0.1f, 0}), SparseMesh({{-0.05f, -0.15f, 0}, {0.05f, -0.15f, 0}, {0, 0.1f, 0}}, {5, 5, 5}));
  // The ground is Mesh2 of the routine (the second argument of the dispatch's MeshToMesh), so
  // its face normal, pointing at the blade, is the manifold normal.
  TQ3Manifold m;
  ASSERT_NO_THROW(m = Collide(ground, blade));
  ASSERT_GT(m.ContactCount, 0);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-5f));
  for (int i = 0; i < m.ContactCount; ++i) {
    EXPECT_NEAR(m.Contacts[i].Position.Y, 0, 1e-5f);
    EXPECT_NEAR(std::abs(m.Contacts[i].Position.X), 0.04f, 1e-4f);
    EXPECT_GE(m.Contacts[i].Penetration, 0.05f);
  }
}

TEST(Q3SphereToMesh, ContactsAreAtLeastTheSlopDeep) {
  TWorld w;
  TQ3MeshCollider* mesh = TWorld::Mesh(w.Body({}), q3test::ClosedCubeVertices(1));
  // Centre just inside the top face: the face is 0.01 away.
  // Away from the diagonal of the top face, so only one triangle is near.
  TQ3SphereCollider* s = TWorld::Sphere(w.Body({0.5f, 0.99f, -0.5f}), 0.1f);
  TQ3Manifold m = TQ3Manifold::Create();
  SphereToMesh(&m, s, mesh);
  ASSERT_GT(m.ContactCount, 0);
  for (int i = 0; i < m.ContactCount; ++i) EXPECT_GE(m.Contacts[i].Penetration, 0.05f);
  EXPECT_TRUE(PointNear(m.Normal, {0, 1, 0}, 1e-5f));
}

TEST(Q3MeshContacts, TooManyLeavesRaiseAndLeaveNoContacts) {
  // Small triangles scattered through a volume split the octree into many leaves.
  q3test::TRandom rnd(3);
  std::vector<TPoint3D> v;
  for (int i = 0; i < 600; ++i) {
    const TPoint3D c = rnd.Point(-4, 4);
    v.insert(v.end(), {c, c + TPoint3D{0.05f, 0, 0}, c + TPoint3D{0, 0.05f, 0}});
  }
  TWorld w;
  TQ3MeshCollider* mesh = TWorld::Mesh(w.Body({}), v);
  TQ3SphereCollider* sphere = TWorld::Sphere(w.Body({}), 6);
  PQ3ContactConstraint c = w.Scene()->GetContactManager()->AddContact(sphere, mesh, 0);
  ASSERT_NE(c, nullptr);
  c->Manifold().ContactCount = 5;  // left over from an earlier step
  try {
    c->SolveCollision();
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "GetBVHNodes() out of list range");
  }
  EXPECT_EQ(c->Manifold().ContactCount, 0);
}

TEST(Q3MeshContacts, CollectedLeavesOverlapTheQuery) {
  TWorld w;
  TQ3MeshCollider* mesh = TWorld::Mesh(w.Body({10, 0, 0}), q3test::ClosedCubeVertices(1));
  const TQ3Transform tx = mesh->GetWorldTransform(mesh->Body()->GetTransform());
  TQ3BVHNodeList all, none;
  CollectBVHNodes(tx, TQ3OBB::Create({0.1f, 0.1f, 0.1f}, {10, 1, 0}), mesh->Mesh().Accelerator.get(), all);
  CollectBVHNodes(tx, TQ3OBB::Create({0.5f, 0.5f, 0.5f}, {0, 0, 0}), mesh->Mesh().Accelerator.get(), none);
  EXPECT_GT(all.Count, 0);
  EXPECT_EQ(none.Count, 0);
  for (int i = 0; i < all.Count; ++i) EXPECT_TRUE(all.Nodes[size_t(i)].Node->Children.empty());
}

}  // namespace
