// The physics system component: published names and defaults, bodies and joints built from
// scene objects, the pose write-back and the remote commands. The primitives make their GPU
// buffers on the main thread, so these cases run on the process-wide GL context.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.Capsule.h"
#include "Norvale.Cube.h"
#include "Norvale.Physics.Q3.Collider.Capsule.h"
#include "Norvale.Sphere.h"
#include "Norvale.Transform.h"
#include "PhysicsSystemSupport.h"
#include "rtl/Rtti.h"

namespace {

using namespace physys;

// The names a class adds to its ancestor's published list, in order.
std::vector<std::string> OwnNames(rtl::TClass AClass, rtl::TClass AParent) {
  // Assumes the published list starts with the ancestor's properties, so skipping that many leaves
  // only the class's own, in declaration order.
  const auto& all = rtl::GetPropList(AClass);
  const size_t inherited = rtl::GetPropList(AParent).size();
  std::vector<std::string> names;
  for (size_t i = inherited; i < all.size(); ++i) names.push_back(all[i]->Name);
  return names;
}

TEST(NorvalePhysicsSystemTest, RegisteredWithItsPublishedNamesInOrder) {
  // The class registry must map the name back to the very class object, which streaming by name
  // needs.
  EXPECT_EQ(rtl::GetClass("TNorvalePhysicsSystem"), TNorvalePhysicsSystem::StaticClass());
  EXPECT_EQ(OwnNames(TNorvalePhysicsSystem::StaticClass(), TNorvaleControl::StaticClass()),
            (std::vector<std::string>{"Active", "Async", "RenderColliders", "Accuracy", "Colliders", "Joints",
                                      "OnBeginContact", "OnEndContact", "OnBeginStep", "OnEndStep", "OnBeginUpdate",
                                      "OnEndUpdate"}));
  EXPECT_EQ(OwnNames(TNorvalePhysicsColliderPrefab::StaticClass(), rtl::TCollectionItem::StaticClass()),
            (std::vector<std::string>{"Control", "Kind", "BodyType", "LockRotAxisX", "LockRotAxisY", "LockRotAxisZ",
                                      "LockMoveAxisX", "LockMoveAxisY", "LockMoveAxisZ", "LinearDamping",
                                      "AngularDamping", "Radius", "Size", "MinLinearVelocity", "MaxLinearVelocity",
                                      "MinAngularVelocity", "MaxAngularVelocity", "Slop", "Layers", "AllowSleep",
                                      "Active", "Friction", "Restitution", "Density", "Sensor",
                                      "AllowSubColliders"}));
  EXPECT_EQ(OwnNames(TNorvalePhysicsJointPrefab::StaticClass(), rtl::TCollectionItem::StaticClass()),
            (std::vector<std::string>{"DisplayName", "Enabled", "JointType", "ControlA", "ControlB", "Anchor", "Axis",
                                      "Stiffness", "Damping", "RestLength", "MinValue", "MaxValue", "BreakForce",
                                      "BreakTorque", "Motor", "MotorForce", "AntiGravity"}));
  // Ordinals are checked at both ends: 0 is the first collider kind and 5 the last tested one.
  EXPECT_EQ(rtl::GetEnumName(rtl::TypeInfo<TNorvalePhysicsColliderKind>(), 0), "ckBox");
  EXPECT_EQ(rtl::GetEnumName(rtl::TypeInfo<TNorvalePhysicsColliderKind>(), 5), "ckTerrain");
  EXPECT_EQ(rtl::GetEnumName(rtl::TypeInfo<TQ3BodyType>(), 1), "eDynamicBody");
}

TEST(NorvalePhysicsSystemTest, DefaultsOfTheSettingsTheItemsAndTheWorld) {
  // Built for a kinematic body, to show that the type passed in is kept while every other field
  // takes its default.
  const TNorvaleColliderSettings s = TNorvaleColliderSettings::Create(eKinematicBody);
  EXPECT_EQ(s._Type, eKinematicBody);
  EXPECT_FLOAT_EQ(s.LinearDamping, 0.5f);
  EXPECT_FLOAT_EQ(s.AngularDamping, 0.2f);
  EXPECT_FLOAT_EQ(s.Radius, 0);
  EXPECT_EQ(s.Layers, 1);
  EXPECT_TRUE(s.AllowSleep);
  EXPECT_TRUE(s.Active);
  EXPECT_FALSE(s.AllowSubColliders);
  EXPECT_FLOAT_EQ(s.Data.Friction, 0.4f);
  EXPECT_FLOAT_EQ(s.Data.Restitution, 0.2f);
  EXPECT_FLOAT_EQ(s.Data.Density, 1);
  EXPECT_FALSE(s.Data.Sensor);

  TForm form;
  TNorvalePhysicsColliderPrefab* c = form.System->Colliders()->Add();
  EXPECT_EQ(c->Kind(), ckBox);
  EXPECT_EQ(c->BodyType(), eStaticBody);
  // The property reads 0.25 while the settings hold 0: the settings see the radius only once it is
  // written.
  EXPECT_FLOAT_EQ(c->Radius(), 0.25f);
  EXPECT_FLOAT_EQ(c->Settings().Radius, 0);  // until Radius is written
  c->SetRadius(0.5f);
  EXPECT_FLOAT_EQ(c->Settings().Radius, 0.5f);
  // Writing one component leaves the other two of the settings' size at 0, e.g. SetY(2) gives (0,
  // 2, 0).
  c->Size()->SetY(2);
  ExpectNear(c->Settings().Size, {0, 2, 0}, 0);
  c->MaxLinearVelocity()->SetPoint({1, 2, 3});
  ExpectNear(c->Settings().MaxLinearVelocity, {1, 2, 3}, 0);

  TNorvalePhysicsJointPrefab* j = form.System->Joints()->Add();
  EXPECT_TRUE(j->Enabled());
  EXPECT_EQ(j->JointType(), TQ3JointType::Fixed);
  EXPECT_FLOAT_EQ(j->Stiffness(), 100);
  EXPECT_FLOAT_EQ(j->Damping(), 1);
  EXPECT_FLOAT_EQ(j->RestLength(), 2);
  ExpectNear(j->Axis()->Point(), {0, 1, 0}, 0);
  // The break limits default to the largest finite float, so a joint does not break unless a limit
  // is set.
  EXPECT_FLOAT_EQ(j->BreakForce()->X(), 3.4028235E38f);
  EXPECT_FLOAT_EQ(j->BreakTorque()->Z(), 3.4028235E38f);
  EXPECT_EQ(j->Motor(), TQ3JointMotorType::NoMotor);
  EXPECT_FALSE(j->AntiGravity());

  TQ3Scene* world = form.System->Engine();
  ASSERT_NE(world, nullptr);
  // Gravity points along +Y, which is why falling bodies gain Y in these suites.
  ExpectNear(world->Gravity(), {0, 9.81f, 0}, 1e-6f);
  EXPECT_EQ(world->Iterations(), 10);
  EXPECT_FALSE(world->IsThreaded());
  EXPECT_TRUE(world->AllowSleep());
  EXPECT_TRUE(world->EnableFriction());
  EXPECT_FALSE(form.System->Active());
  EXPECT_FLOAT_EQ(form.System->Width(), 500);
  EXPECT_FLOAT_EQ(form.System->Depth(), 500);
  EXPECT_FLOAT_EQ(world->Bounds().Width(), 500);
  EXPECT_FLOAT_EQ(world->Bounds().Height(), 500);
  EXPECT_EQ(world->BodyCount(), 0);
}

// Written values outside 1 to 25 come back clamped: 0 gives 1, 100 gives 25, and 7 in range stays
// 7.
TEST(NorvalePhysicsSystemTest, AccuracyIsClampedByTheWorld) {
  TForm form;
  const struct {
    int Written, Stored;
  } cases[] = {{0, 1}, {100, 25}, {7, 7}};
  for (const auto& c : cases) {
    form.System->SetAccuracy(c.Written);
    EXPECT_EQ(form.System->Accuracy(), c.Stored) << c.Written;
  }
}

TEST(NorvalePhysicsSystemTest, MessagesOfTheRefusals) {
  TForm form;
  try {
    form.System->LoadFromDefinition(nullptr);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "not supported yet to load TNorvalePhysicsSystem from definition");
  }
  // A bare mesh has no definition, so activation must refuse to build its mesh collider and throw.
  auto* mesh = rtl::Create<TNorvaleMesh>(form.Owner.get());
  form.Collider(mesh, ckMesh);
  try {
    form.System->SetActive(true);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to add mesh collider - model mesh has no definition set");
  }
  // The world's lock was given back on the way out.
  std::thread other([&] { form.System->SetAccuracy(3); });
  other.join();
  EXPECT_EQ(form.System->Accuracy(), 3);
}

TEST(NorvalePhysicsSystemTest, SizesFromSceneObjects) {
  TForm form;
  // A cube of 1.5 scaled twice along x.
  auto* cube = form.Add<TNorvaleCube>({0, 0, 0}, {1.5f, 1.5f, 1.5f});
  cube->Scale()->SetPoint({2, 1, 1});
  form.Collider(cube, ckBox);
  // A capsule item of height 1 and radius 0.25.
  auto* capsule = form.Add<TNorvaleCapsule>({3, 0, 0}, {1, 1, 1});
  TNorvalePhysicsColliderPrefab* capsuleItem = form.Collider(capsule, ckCapsule);
  // With size (0, 1, 0) and radius 0.25 the capsule's half extents come out as (0.25, 0.5, 0.25).
  capsuleItem->Size()->SetPoint({0, 1, 0});
  capsuleItem->SetRadius(0.25f);
  // A capsule without size: a quarter of the width as radius, the whole height.
  auto* tall = form.Add<TNorvaleTransform>({6, 0, 0}, {1, 2, 1});
  // The control is 1 x 2 x 1: radius 1 / 4 = 0.25 and half height 2 / 2 = 1.
  form.Collider(tall, ckCapsule);
  // A plain control: its width, height and depth; a size of (1E-8, 0, 0) counts as zero.
  auto* plain = form.Add<TNorvaleTransform>({9, 0, 0}, {1, 2, 3});
  // The near-zero size is ignored, so the half extents come from the control: (0.5, 1, 1.5).
  form.Collider(plain, ckBox)->Size()->SetPoint({1e-8f, 0, 0});
  // A sphere item takes the largest extent.
  auto* ball = form.Add<TNorvaleTransform>({12, 0, 0}, {1, 3, 2});
  // The control is 1 x 3 x 2: the largest extent 3 gives a half extent of 1.5 on every axis.
  form.Collider(ball, ckSphere);
  // A size given replaces the mesh's box.
  auto* sized = form.Add<TNorvaleCube>({15, 0, 0}, {1, 1, 1});
  // The cube's own size 1 is replaced: half extents (2, 2.5, 3).
  form.Collider(sized, ckBox)->Size()->SetPoint({4, 5, 6});
  // Runs the work the cubes queued for the main thread before the bodies are built from them.
  PumpQueue();

  form.System->SetActive(true);
  const struct {
    fmx::TControl3D* Control;
    TPoint3D E;
  } cases[] = {{cube, {1.5f, 0.75f, 0.75f}}, {capsule, {0.25f, 0.5f, 0.25f}}, {tall, {0.25f, 1, 0.25f}},
               {plain, {0.5f, 1, 1.5f}},     {ball, {1.5f, 1.5f, 1.5f}},     {sized, {2, 2.5f, 3}}};
  for (const auto& c : cases) {
    TQ3Body* body = BodyOf(c.Control);
    ASSERT_NE(body, nullptr) << c.Control->ClassName();
    // The controls sit at x = 0, 3, 6, 9, 12 and 15, so the traced x names the failing case.
    SCOPED_TRACE(c.Control->Position()->X());
    ExpectNear(body->GetFirstCollider()->E(), c.E, 1e-5f);
  }
  // E alone cannot tell a capsule from a box; the cast checks that the collider really is a
  // capsule.
  auto* capsuleCollider = dynamic_cast<TQ3CapsuleCollider*>(BodyOf(capsule)->GetFirstCollider());
  ASSERT_NE(capsuleCollider, nullptr);
  EXPECT_NEAR(capsuleCollider->Radius(), 0.25f, 1e-6f);
  form.System->SetActive(false);
}

TEST(NorvalePhysicsSystemTest, ActivatingTwiceKeepsTheCountsAndDeactivatingClearsEveryJoint) {
  TForm form;
  auto* a = form.Add<TNorvaleTransform>({0, 0, 0}, {1, 1, 1});
  auto* b = form.Add<TNorvaleTransform>({2, 0, 0}, {1, 1, 1});
  auto* c = form.Add<TNorvaleTransform>({4, 0, 0}, {1, 1, 1});
  form.Collider(a, ckBox);
  form.Collider(b, ckBox);
  form.Collider(c, ckSphere, eStaticBody);
  form.Joint(a, b, TQ3JointType::BallAndSocket);
  form.Joint(b, c, TQ3JointType::Hinge);
  TQ3Scene* world = form.System->Engine();

  form.System->SetActive(true);
  EXPECT_TRUE(form.System->Active());
  EXPECT_EQ(world->BodyCount(), 3);
  EXPECT_EQ(JointCount(world), 2);
  // A second activation rebuilds rather than adds: the body and joint counts stay the same.
  form.System->SetActive(true);
  EXPECT_EQ(world->BodyCount(), 3);
  EXPECT_EQ(JointCount(world), 2);
  // The a-b joint sits in a's list and the b-c joint in b's, so each body holds exactly one.
  EXPECT_EQ(BodyOf(a)->JointCount(), 1);
  EXPECT_EQ(BodyOf(b)->JointCount(), 1);

  // A joint the application adds between bodies the items name goes with the items' joints.
  BodyOf(c)->AddJoint(TQ3Joint::Create(TQ3JointType::Fixed, BodyOf(c), BodyOf(a), {}, {0, 1, 0}));
  EXPECT_EQ(JointCount(world), 3);
  form.System->SetActive(false);
  EXPECT_FALSE(form.System->Active());
  EXPECT_EQ(world->BodyCount(), 0);
  // Deactivation clears each control's tag, so BodyOf returns null afterwards.
  EXPECT_EQ(a->TagObject(), nullptr);
  EXPECT_EQ(c->TagObject(), nullptr);
}

TEST(NorvalePhysicsSystemTest, PoseRoundTripOverRotatedCubes) {
  TForm form;
  const float angles[] = {35, 270, 285};
  std::vector<TNorvaleCube*> cubes;
  for (int i = 0; i < 3; ++i) {
    // Cube i is turned by (angles[i], angles[i + 1], 0), e.g. cube 2 by (285, 35, 0), covering
    // angles past 180 degrees.
    auto* cube = form.Add<TNorvaleCube>({float(i) * 3, -2, 1}, {1, 1, 1}, {angles[i], angles[(i + 1) % 3], 0});
    form.Collider(cube, ckBox);
    cubes.push_back(cube);
  }
  // Runs the cubes' queued main-thread work first, so the reference matrices are taken in a
  // settled state.
  PumpQueue();
  std::vector<TMatrix3D> before;
  for (TNorvaleCube* cube : cubes) before.push_back(cube->AbsoluteMatrix());

  form.System->SetActive(true);
  form.System->Step();  // the first step measures 0 s
  // Applies the queued pose write-back; a zero-length step must give back each cube's matrix
  // unchanged within 1e-5.
  PumpQueue();
  for (size_t i = 0; i < cubes.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectMatrixNear(cubes[i]->AbsoluteMatrix(), before[i], 1e-5f);
  }
  form.System->SetActive(false);
}

TEST(NorvalePhysicsSystemTest, RemoteBodyVelocityWakesJointPartnersBothWays) {
  TForm form;
  auto* a = form.Add<TNorvaleTransform>({0, 0, 0}, {1, 1, 1});
  auto* b = form.Add<TNorvaleTransform>({3, 0, 0}, {1, 1, 1});
  auto* s = form.Add<TNorvaleTransform>({6, 0, 0}, {1, 1, 1});
  form.Collider(a, ckBox);
  form.Collider(b, ckBox);
  form.Collider(s, ckBox, eStaticBody);
  form.Joint(a, b, TQ3JointType::BallAndSocket);
  form.System->SetActive(true);
  TQ3Body* bodyA = BodyOf(a);
  TQ3Body* bodyB = BodyOf(b);
  ASSERT_EQ(bodyA->JointCount(), 1);  // the joint lives in body A's list

  const struct {
    fmx::TControl3D* Pushed;
    TQ3Body* Partner;
  } cases[] = {{a, bodyB}, {b, bodyA}};
  for (const auto& c : cases) {
    // Both bodies are put to sleep first, so any wake-up can only come from the command.
    bodyA->SetToSleep(true);
    bodyB->SetToSleep(true);
    ASSERT_FALSE(bodyA->IsAwake());
    ASSERT_FALSE(bodyB->IsAwake());
    // With ADirect set the velocity is replaced, so the stored value must equal (1, 2, 3) exactly.
    form.System->RemoteBodyVelocity(c.Pushed, {1, 2, 3}, true);
    EXPECT_TRUE(BodyOf(c.Pushed)->IsAwake());
    // The partner wakes whether the pushed body is the one holding the joint (a) or the other end
    // (b).
    EXPECT_TRUE(c.Partner->IsAwake());
    ExpectNear(BodyOf(c.Pushed)->StoredLinearVelocity(), {1, 2, 3}, 0);
  }
  // Added to the current velocity without ADirect; a static body is no failure.
  form.System->RemoteBodyVelocity(a, {1, 2, 3}, true);
  form.System->RemoteBodyVelocity(a, {1, 0, 0}, false);
  // (1, 2, 3) set directly, then (1, 0, 0) added, gives (2, 2, 3).
  ExpectNear(bodyA->StoredLinearVelocity(), {2, 2, 3}, 0);
  form.System->RemoteBodyVelocity(s, {1, 0, 0}, true);
  // Without a body nothing happens.
  auto* none = form.Add<TNorvaleTransform>({9, 0, 0}, {1, 1, 1});
  form.System->RemoteBodyVelocity(none, {1, 0, 0}, true);
  form.System->SetActive(false);
}

TEST(NorvalePhysicsSystemTest, RemoteBodyTransformPutsAMovedAndTurnedBodyAtTheTarget) {
  TForm form;
  auto* cube = form.Add<TNorvaleTransform>({1, 2, 3}, {1, 2, 1}, {20, 0, 0});
  form.Collider(cube, ckBox);
  form.System->SetActive(true);
  TQ3Body* body = BodyOf(cube);
  // Moved and turned as a step would.
  body->SetQuaternionAndRotation(TQ3Quaternion::Create(TPoint3D{0, 0, 1}, 0.7f));
  body->SetTransform(TPoint3D{5, -4, 2});
  const TPoint3D velocity = body->StoredLinearVelocity();

  fmx::TControl3D target(nullptr);
  target.Position()->SetPoint({-2, 7, 0.5f});
  target.RotationAngle()->SetPoint({10, 50, 30});
  // Both the collider's world position and the body's world centre must land on the target, and
  // the velocity must be left unchanged.
  form.System->RemoteBodyTransform(cube, TPoint3D{-2, 7, 0.5f}, TPoint3D{10, 50, 30});
  const TQ3Transform world = body->GetFirstCollider()->GetWorldTransform(body->GetTransform());
  ExpectNear(world.Position, {-2, 7, 0.5f}, 1e-5f);
  ExpectNear(body->WorldCenter(), {-2, 7, 0.5f}, 1e-5f);
  ExpectNear(body->StoredLinearVelocity(), velocity, 0);

  // The Euler path turns the same way creation does: a body made for a control with these
  // angles has the same pose.
  auto* twin = form.Add<TNorvaleTransform>({-2, 7, 0.5f}, {1, 2, 1}, {10, 50, 30});
  form.Collider(twin, ckBox);
  // Activating again rebuilds every body, so the cube's body pointer is fetched afresh below.
  form.System->SetActive(true);
  body = BodyOf(cube);
  form.System->RemoteBodyTransform(cube, TPoint3D{-2, 7, 0.5f}, TPoint3D{10, 50, 30});
  const TQ3Transform made = BodyOf(twin)->GetFirstCollider()->GetWorldTransform(BodyOf(twin)->GetTransform());
  const TQ3Transform moved = body->GetFirstCollider()->GetWorldTransform(body->GetTransform());
  ExpectNear(moved.Position, made.Position, 1e-5f);
  // Comparing the three rotation axes separately shows that the Euler angles are applied in the
  // same order as at creation.
  ExpectNear(moved.Rotation.ex, made.Rotation.ex, 1e-5f);
  ExpectNear(moved.Rotation.ey, made.Rotation.ey, 1e-5f);
  ExpectNear(moved.Rotation.ez, made.Rotation.ez, 1e-5f);
  form.System->SetActive(false);
}

TEST(NorvalePhysicsSystemTest, AnOffCentreMeshBoxIsOffsetInTheMeshsOwnAxes) {
  TForm form;
  // Turned 90 degrees about z, so the mesh's own x axis points along world y.
  auto* mesh = form.Add<TNorvaleMesh>({0, 0, 0}, {1, 1, 1}, {0, 0, 90});
  // Vertices from x = 1 to 3: the box's centre lies 2 along the mesh's own x axis.
  fmx::TMeshData* data = mesh->MeshData();
  data->VertexBuffer()->SetLength(8);
  data->IndexBuffer()->SetLength(3);
  int n = 0;
  for (float x : {1.0f, 3.0f})
    for (float y : {-1.0f, 1.0f})
      for (float z : {-1.0f, 1.0f}) data->VertexBuffer()->SetVertices(n++, TPoint3D{x, y, z});
  for (int i = 0; i < 3; ++i) data->IndexBuffer()->SetIndices(i, i);
  const TPoint3D centre = mesh->GetBoundingBox().CenterPoint();
  // Makes sure the offset is large enough for the turned position below to tell it apart from
  // zero.
  ASSERT_GT(std::fabs(centre.X), 0.5f);
  form.Collider(mesh, ckBox);
  form.System->SetActive(true);
  TQ3Body* body = BodyOf(mesh);
  ASSERT_NE(body, nullptr);
  const TQ3Transform world = body->GetFirstCollider()->GetWorldTransform(body->GetTransform());
  // Turned a quarter about z with the mesh: the offset now points along y.
  EXPECT_NEAR(world.Position.X, 0, 1e-5f);
  // Compared as magnitudes, since the sign of the y offset depends on the sense of the turn.
  EXPECT_NEAR(std::fabs(world.Position.Y), std::fabs(centre.X), 1e-5f);
  form.System->SetActive(false);
}

TEST(NorvalePhysicsSystemTest, ContactEventsReportBothBodies) {
  TForm form;
  // The floor spans y from 0.5 to 1.5 and the box from -0.45 to 0.55: they already overlap by
  // 0.05, and gravity along +Y pushes the box further in.
  auto* floor = form.Add<TNorvaleTransform>({0, 1, 0}, {10, 1, 10});
  auto* box = form.Add<TNorvaleTransform>({0, 0.05f, 0}, {1, 1, 1});
  form.Collider(floor, ckBox, eStaticBody);
  form.Collider(box, ckBox);
  int begun = 0;
  TQ3Body* a = nullptr;
  TQ3Body* b = nullptr;
  form.System->OnBeginContact = [&](rtl::TObject* ASender, const PQ3ContactConstraint AContact, TQ3Body* ABodyA,
                                    TQ3Body* ABodyB) {
    EXPECT_EQ(ASender, form.System);
    EXPECT_NE(AContact, nullptr);
    ++begun;
    a = ABodyA;
    b = ABodyB;
  };
  form.System->SetActive(true);
  // At most three steps, stopping once a contact has begun.
  for (int i = 0; i < 3 && begun == 0; ++i) form.System->Step();
  EXPECT_GE(begun, 1);
  // The order in which the two bodies are reported is not fixed, so both orders are accepted.
  EXPECT_TRUE((a == BodyOf(floor) && b == BodyOf(box)) || (a == BodyOf(box) && b == BodyOf(floor)));
  form.System->SetActive(false);
}

}  // namespace
