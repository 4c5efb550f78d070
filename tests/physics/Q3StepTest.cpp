// The stepping world on a fake clock: the island and contact solver, the contact manager's
// per-step work and the physical behaviour that comes out of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.ContactSolver.h"
#include "Norvale.Physics.Q3.Island.h"
#include "Q3TestSupport.h"
#include "Q3WorldSupport.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;
using q3test::TWorld;

constexpr float kG = 9.81f;
constexpr float kDt = 0.02f;

class Q3StepTest : public ::testing::Test {
 protected:
  rtl::TFakeClockScope FClock;
  TWorld W;

  TQ3Scene* S() { return W.Scene(); }
  // Activation and the first step, which measures 0 s.
  void Start() {
    S()->SetActive(true);
    S()->Step();
  }
  void Steps(int ACount) {
    for (int i = 0; i < ACount; ++i) {
      FClock->Advance(20);
      S()->Step();
    }
  }
  TQ3Body* Ground(const TPoint3D& APos = {0, 1, 0}, const TPoint3D& ASize = {20, 1, 20}, float AFriction = 0.4f) {
    TQ3Body* g = W.Body(APos, eStaticBody);
    TWorld::Box(g, ASize)->SetFriction(AFriction);
    return g;
  }
  TQ3Body* Box(const TPoint3D& APos, const TPoint3D& ASize = {1, 1, 1}, float AFriction = 0.4f, float ADensity = 1) {
    TQ3Body* b = W.Body(APos);
    TWorld::Box(b, ASize, q3test::Identity(), ADensity)->SetFriction(AFriction);
    return b;
  }
  static void Undamped(TQ3Body* B) {
    B->SetLinearDamping(0);
    B->SetAngularDamping(0);
  }
};

TEST_F(Q3StepTest, FirstStepMeasuresZeroAndInactiveWorldDoesNothing) {
  TQ3Body* b = Box({0, 0, 0});
  int steps = 0;
  S()->OnBeginStep = [&](rtl::TObject*) { ++steps; };
  FClock->Advance(20);
  S()->Step();  // inactive
  EXPECT_EQ(steps, 0);
  Start();
  EXPECT_EQ(steps, 1);
  EXPECT_FLOAT_EQ(S()->LastDeltaTime(), 0);
  EXPECT_FLOAT_EQ(b->WorldCenter().Y, 0);
  Steps(1);
  EXPECT_NEAR(S()->LastDeltaTime(), 0.02f, 1e-6f);
  // A pause is not taken as one long step: activation restarts the clock.
  S()->SetActive(false);
  FClock->Advance(5000);
  Start();
  EXPECT_FLOAT_EQ(S()->LastDeltaTime(), 0);
}

TEST_F(Q3StepTest, FreeFallFollowsTheIntegrator) {
  TQ3Body* b = Box({0, 0, 0});
  Undamped(b);
  Start();
  for (int n = 1; n <= 40; ++n) {
    Steps(1);
    const double expected = double(kG) * kDt * kDt * n * (n + 1) / 2;
    ASSERT_NEAR(b->WorldCenter().Y, expected, expected * 1e-4) << "step " << n;
  }
  EXPECT_FLOAT_EQ(b->WorldCenter().X, 0);
}

TEST_F(Q3StepTest, LinearDampingScalesVelocityEachStep) {
  S()->SetGravity({0, 0, 0});
  for (float c : {0.0f, 0.5f, 2.0f}) {
    TQ3Body* b = Box({0, -50, 0});
    b->SetLinearDamping(c);
    b->SetLinearVelocity({3, 0, 0});
    S()->SetActive(false);
    Start();
    for (int n = 1; n <= 20; ++n) {
      Steps(1);
      const double expected = 3.0 / std::pow(1.0 + double(c) * kDt, n);
      ASSERT_NEAR(b->LinearVelocity().X, expected, expected * 1e-4) << "c " << c << " step " << n;
    }
    S()->RemoveBody(b);
  }
}

TEST_F(Q3StepTest, BoxRestsOnStaticBoxAndSleeps) {
  Ground();
  TQ3Body* b = Box({0, 0, 0});
  Start();
  Steps(150);
  EXPECT_NEAR(b->WorldCenter().Y, 0, 0.06f);
  EXPECT_NEAR(b->WorldCenter().X, 0, 1e-3f);
  EXPECT_NEAR(b->WorldCenter().Z, 0, 1e-3f);
  EXPECT_FALSE(b->IsAwake());
}

TEST_F(Q3StepTest, StackOfFiveSettlesAndSleeps) {
  Ground();
  std::vector<TQ3Body*> boxes;
  for (int i = 0; i < 5; ++i) boxes.push_back(Box({0, -float(i) - 0.02f * i, 0}));
  Start();
  int asleepAt = -1;
  for (int n = 1; n <= 100 && asleepAt < 0; ++n) {
    Steps(1);
    bool all = true;
    for (TQ3Body* b : boxes) all = all && !b->IsAwake();
    if (all) asleepAt = n;
  }
  EXPECT_GT(asleepAt, 0) << "the stack should sleep within 3 s";
  Steps(100 - std::max(asleepAt, 0));  // to 2 s
  std::vector<TPoint3D> at2;
  for (TQ3Body* b : boxes) at2.push_back(b->WorldCenter());
  Steps(200);  // to 6 s
  for (size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_LT(VecLength(boxes[i]->WorldCenter() - at2[i]), 1e-3f) << "box " << i;
    EXPECT_NEAR(boxes[i]->WorldCenter().X, 0, 0.05f);
  }
}

// A box with restitution dropped on a ground of the same restitution: the fastest upward
// speed after the first impact, and the speed at impact.
struct TBounce {
  float Impact = 0;
  float Rebound = 0;
  bool EnergyGrew = false;
};

TEST_F(Q3StepTest, EdgeDropComesToRestOnAFace) {
  Ground();
  TQ3Body* b = W.Body({0, -2, 0});
  // Not quite balanced on the edge, as a real drop never is.
  TWorld::Box(b, {1, 1, 1}, q3test::Turned({0, 0, 0}, {0, 0, 1}, 0.7f))->SetFriction(0.4f);
  Start();
  Steps(250);
  EXPECT_FALSE(b->IsAwake());
  // One face down: some axis of the box's frame is parallel to gravity.
  const TQ3Mat3 r = b->Pose().Rotation;
  const float best = std::max({std::fabs(r.ex.Y), std::fabs(r.ey.Y), std::fabs(r.ez.Y)});
  EXPECT_GT(best, 0.999f);
  EXPECT_NEAR(b->Pose().Position.Y, 0, 0.07f);
}

class Q3BounceTest : public Q3StepTest {
 protected:
  TBounce Drop(float ARestitution) {
    TQ3Body* g = W.Body({0, 1, 0}, eStaticBody);
    TWorld::Box(g, {20, 1, 20})->SetRestitution(ARestitution);
    TQ3Body* b = W.Body({0, -3, 0});
    TWorld::Box(b, {1, 1, 1})->SetRestitution(ARestitution);
    Undamped(b);
    Start();
    TBounce r;
    const float e0 = -kG * b->WorldCenter().Y;
    bool hit = false;
    for (int n = 0; n < 150; ++n) {
      Steps(1);
      const float vy = b->LinearVelocity().Y;
      const float e = 0.5f * VecLengthSq(b->LinearVelocity()) - kG * b->WorldCenter().Y;
      if (e > e0 + 0.05f) r.EnergyGrew = true;
      if (!hit && vy > r.Impact) r.Impact = vy;
      if (vy < 0) hit = true;
      if (hit) r.Rebound = std::max(r.Rebound, -vy);
    }
    return r;
  }
};

TEST_F(Q3BounceTest, NoRestitutionAddsNoEnergy) {
  const TBounce r = Drop(0);
  EXPECT_FALSE(r.EnergyGrew);
  EXPECT_LT(r.Rebound, 0.35f * r.Impact);
}

TEST_F(Q3BounceTest, HalfRestitutionRebounds) {
  const TBounce r = Drop(0.5f);
  EXPECT_GT(r.Impact, 5);
  EXPECT_GE(r.Rebound, 0.35f * r.Impact);
  EXPECT_LE(r.Rebound, 0.75f * r.Impact);
  EXPECT_LT(r.Rebound, r.Impact);
}

TEST_F(Q3StepTest, CollisionKeepsMomentum) {
  S()->SetGravity({0, 0, 0});
  TQ3Body* a = Box({-3, 0, 0});
  TQ3Body* b = Box({1, 0, 0}, {2, 2, 2});
  Undamped(a);
  Undamped(b);
  a->SetLinearVelocity({4, 0, 0});
  const TPoint3D p0 = a->LinearVelocity() * a->Mass() + b->LinearVelocity() * b->Mass();
  Start();
  Steps(100);
  ASSERT_GT(b->LinearVelocity().X, 0.1f) << "the boxes met";
  const TPoint3D p1 = a->LinearVelocity() * a->Mass() + b->LinearVelocity() * b->Mass();
  EXPECT_LT(VecLength(p1 - p0), 1e-3f * VecLength(p0));
}

class Q3InclineTest : public Q3StepTest {
 protected:
  // A box on a slope turned by ADegrees about z; returns its speed after 1 s and 2 s.
  std::pair<float, float> Slide(float ADegrees, TPoint3D& AMoved) {
    const float angle = ADegrees * 3.14159265f / 180;
    const TQ3Transform slope = q3test::Turned({0, 0, 0}, {0, 0, 1}, angle);
    TQ3Body* g = W.Body({0, 0, 0}, eStaticBody);
    TWorld::Box(g, {60, 1, 60}, slope)->SetFriction(0.4f);
    const TPoint3D up = MatMulVec(slope.Rotation, {0, -1, 0});
    TQ3Body* b = W.Body(up * 1.0f);
    TWorld::Box(b, {1, 1, 1}, q3test::Turned({0, 0, 0}, {0, 0, 1}, angle))->SetFriction(0.4f);
    Undamped(b);
    const TPoint3D start = b->WorldCenter();
    Start();
    Steps(50);
    const float v1 = VecLength(b->LinearVelocity());
    Steps(50);
    const float v2 = VecLength(b->LinearVelocity());
    AMoved = b->WorldCenter() - start;
    return {v1, v2};
  }
};

TEST_F(Q3InclineTest, StaysAtFifteenDegrees) {
  TPoint3D moved;
  Slide(15, moved);
  EXPECT_LT(VecLength(moved), 0.05f);
}

TEST_F(Q3InclineTest, SlidesAtThirtyFiveDegrees) {
  TPoint3D moved;
  const auto [v1, v2] = Slide(35, moved);
  const float a = 3.14159265f * 35 / 180;
  const float expected = kG * (std::sin(a) - 0.4f * std::cos(a));
  EXPECT_NEAR((v2 - v1) / 1.0f, expected, expected * 0.1f);
}

TEST_F(Q3StepTest, StiffSpringStretchesByGravityOverStiffness) {
  TQ3Body* anchor = Ground({0, -5, 0}, {1, 1, 1});
  TQ3Body* b = Box({0, -3, 0}, {0.5f, 0.5f, 0.5f});
  b->RemoveFlag(Q3State(eAllowSleep));
  TQ3Joint j = TQ3Joint::Create(TQ3JointType::StiffSpring, b, anchor, {0, 0, 0}, {0, 1, 0});
  j.RestLength = 2;
  j.Stiffness = 100;
  // The body's own damping settles it: the joint's damping acts on the velocity that
  // gravity has just added and so holds part of the weight (1 - Damping dt).
  j.Damping = 0;
  b->SetLinearDamping(5);
  b->AddJoint(j);
  Start();
  Steps(400);
  const float stretch = b->WorldCenter().Y - (-5 + 2);
  EXPECT_NEAR(stretch, kG / 100, 0.02f * kG / 100);
}

TEST_F(Q3StepTest, SameClockGivesIdenticalPoses) {
  auto build = [](TWorld& AWorld) {
    TQ3Body* g = AWorld.Body({0, 1, 0}, eStaticBody);
    TWorld::Box(g, {20, 1, 20})->SetFriction(0.4f);
    for (int i = 0; i < 4; ++i) {
      TQ3Body* b = AWorld.Body({0.3f * i, -1.5f * i - 0.5f, 0.1f * i});
      TWorld::Box(b, {1, 1, 1}, q3test::Turned({0, 0, 0}, {1, 1, 0}, 0.3f * i))->SetFriction(0.4f);
    }
    AWorld.Scene()->SetActive(true);
    AWorld.Scene()->Step();
  };
  TWorld other;
  build(W);
  build(other);
  for (int n = 0; n < 120; ++n) {
    FClock->Advance(20);
    S()->Step();
    other.Scene()->Step();
  }
  for (TQ3Body *a = S()->FirstBody(), *b = other.Scene()->FirstBody(); a && b; a = a->GetNextBody(), b = b->GetNextBody()) {
    EXPECT_EQ(a->GetTransform(), b->GetTransform());
    EXPECT_EQ(a->Quaternion(), b->Quaternion());
  }
}

// ---- Contact manager in the step ----

class TEventLog : public TQ3ContactListener {
 public:
  std::vector<std::string> Events;
  void BeginContact(const PQ3ContactConstraint) override { Events.push_back("begin"); }
  void EndContact(const PQ3ContactConstraint) override { Events.push_back("end"); }
};

TEST_F(Q3StepTest, BeginAndEndContactInOrder) {
  S()->SetGravity({0, 0, 0});
  Ground();
  TQ3Body* b = Box({0, -0.1f, 0});  // within the fat margin, not touching
  Undamped(b);
  TEventLog log;
  S()->SetContactListener(&log);
  Start();
  Steps(2);
  ASSERT_EQ(S()->GetContactManager()->ContactCount(), 1);
  EXPECT_TRUE(log.Events.empty());
  b->SetLinearVelocity({0, 1, 0});
  for (int n = 0; n < 10 && log.Events.empty(); ++n) Steps(1);
  ASSERT_EQ(log.Events, std::vector<std::string>{"begin"});
  b->SetLinearVelocity({0, -1, 0});
  for (int n = 0; n < 10 && log.Events.size() < 2; ++n) Steps(1);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin", "end"}));
  S()->SetContactListener(nullptr);
}

TEST_F(Q3StepTest, PairFromBothProxiesGivesOneConstraint) {
  S()->SetGravity({0, 0, 0});
  Box({0, 0, 0});
  Box({0.5f, 0, 0});
  EXPECT_EQ(S()->GetContactManager()->GetBroadPhase()->MoveCount(), 2);
  Start();
  EXPECT_EQ(S()->GetContactManager()->ContactCount(), 1);
}

// Touching or not, every pair's tangents are the tangent basis of its normal, bit for bit.
TEST_F(Q3StepTest, TangentsFollowTheNormalOfEveryPair) {
  Ground();
  Box({0, 0.05f, 0});
  Box({1.3f, 0.05f, 0});  // near the first box, within the fat margin, not touching it
  Start();
  int touching = 0, apart = 0;
  for (int step = 0; step < 5; ++step) {
    Steps(1);
    for (PQ3ContactConstraint c = S()->GetContactManager()->GetFirstContact(); c; c = c->Next) {
      TPoint3D t[2];
      TangentBasis(c->Manifold().Normal, t[0], t[1]);
      EXPECT_EQ(std::memcmp(t, c->Manifold().TangentVectors, sizeof(t)), 0) << "step " << step;
      ++(c->HasFlag(ckColliding) ? touching : apart);
    }
  }
  EXPECT_GT(touching, 0);
  EXPECT_GT(apart, 0);
}

TEST_F(Q3StepTest, WarmStartCarriesImpulsesAndKeepsFeatureKeys) {
  Ground();
  Box({0, 0, 0});
  S()->SetAllowSleep(false);
  Start();
  Steps(30);
  PQ3ContactConstraint c = S()->GetContactManager()->GetFirstContact();
  ASSERT_NE(c, nullptr);
  ASSERT_GT(c->Manifold().ContactCount, 0);
  std::vector<Integer> keys;
  std::vector<int> warm;
  for (Integer i = 0; i < c->Manifold().ContactCount; ++i) {
    keys.push_back(c->Manifold().Contacts[i].Feature.Key());
    warm.push_back(c->Manifold().Contacts[i].WarmStarted);
  }
  float impulse = 0;
  for (Integer i = 0; i < c->Manifold().ContactCount; ++i) impulse += c->Manifold().Contacts[i].NormalImpulse;
  // Resting: the contacts carry the box's weight over one step.
  EXPECT_NEAR(impulse, kG * kDt, 0.2f * kG * kDt);
  Steps(1);
  ASSERT_EQ(Integer(keys.size()), c->Manifold().ContactCount);
  for (Integer i = 0; i < c->Manifold().ContactCount; ++i) {
    EXPECT_EQ(c->Manifold().Contacts[i].Feature.Key(), keys[size_t(i)]);
    EXPECT_EQ(c->Manifold().Contacts[i].WarmStarted, std::min(warm[size_t(i)] + 1, 255));
  }
}

TEST_F(Q3StepTest, RemovingABodyWakesWhatItTouched) {
  TQ3Body* g = Ground();
  TQ3Body* b = Box({0, 0, 0});
  Start();
  Steps(100);
  ASSERT_FALSE(b->IsAwake());
  S()->RemoveBody(g);
  EXPECT_TRUE(b->IsAwake());
  EXPECT_EQ(S()->GetContactManager()->ContactCount(), 0);
  Steps(5);
  EXPECT_GT(b->WorldCenter().Y, 0.01f);
}

TEST_F(Q3StepTest, SensorPairTouchesButExertsNoForce) {
  Ground();
  TQ3Body* b = W.Body({0, 0, 0});
  TWorld::Box(b, {1, 1, 1})->SetSensor(true);
  TEventLog log;
  S()->SetContactListener(&log);
  Start();
  Steps(50);
  EXPECT_EQ(log.Events.size(), 2u);  // began and ended while falling through
  EXPECT_GT(b->WorldCenter().Y, 2.0f);
  S()->SetContactListener(nullptr);
}

// ---- Joints ----

struct TJointCase {
  const char* Name;
  TQ3JointType Type;
  TPoint3D PosA;
  TPoint3D MovedA;  // A's position at the second solve
  TPoint3D PosB;
  TQ3BodyType TypeB;
  float RestLength, Stiffness, Damping;
  TPoint3D Axis;
  TPoint3D StartV;
  TPoint3D ExpectV;
  TPoint3D ExpectW;
};

TEST_F(Q3StepTest, JointVelocitiesPerKind) {
  const TPoint3D X{1, 0, 0}, Y{0, 1, 0};
  constexpr float kJointDt = 0.1f;
  // Buoyancy, from its equations: A is a box of edge 0.5 (mA = 0.125) and B is static
  // (mB = 0), so k = |mB - mA| = 0.125; d = pA - T = (0, 2, 0) - (0, 0, 0), so
  // normalize(d) (.) Axis = (0, 1, 0) and |d| = 2; G' = (0, -g, 0), |G'| = g.
  // e = G' k - (normalize(d) (.) Axis) |d| |G'| = (0, -g k - 2 g, 0); without damping l = 0,
  // and A starts at rest, so vA = (e + l) dt.
  constexpr float kBuoyancyK = 0.125f, kBuoyancyDepth = 2;
  constexpr float kBuoyancyVY = (-kG * kBuoyancyK - kBuoyancyDepth * kG) * kJointDt;
  const TJointCase cases[] = {
      {"fixed", TQ3JointType::Fixed, {1, 0, 0}, {1.2f, 0, 0}, {0, 0, 0}, eStaticBody, 0, 0, 0, Y, {}, {-0.4f, 0, 0}, {}},
      {"ball", TQ3JointType::BallAndSocket, {1, 0, 0}, {1.2f, 0, 0}, {-20, 0, 0}, eDynamicBody, 0, 0, 0, Y, {}, {}, {0, 0, 0.2f}},
      {"spring", TQ3JointType::StiffSpring, {0, 2, 0}, {0, 2, 0}, {0, 0, 0}, eStaticBody, 1, 10, 0, Y, {}, {0, -1, 0}, {}},
      // k = |mB - mA| = 0.125 (A: a box of edge 0.5, B static).
      {"magnet", TQ3JointType::Magnet, {0, 2, 0}, {0, 2, 0}, {0, 0, 0}, eStaticBody, 0, 2, 0, Y, {}, {0, -0.125f, 0}, {}},
      {"buoyancy", TQ3JointType::Buoyancy, {0, 2, 0}, {0, 2, 0}, {0, 0, 0}, eStaticBody, 0, 0, 0, Y, {}, {0, kBuoyancyVY, 0}, {}},
      {"prismatic", TQ3JointType::Prismatic, {0.5f, 0, 0}, {0.5f, 0, 0}, {0, 0, 0}, eStaticBody, 0, 0, 0, X, {2, 3, 0}, {2, 0, 0}, {}},
  };
  for (const TJointCase& c : cases) {
    TWorld w;
    TQ3Body* a = w.Body(c.PosA);
    TWorld::Box(a, {0.5f, 0.5f, 0.5f});
    TQ3Body* b = w.Body(c.PosB + TPoint3D{0, 0, 0}, c.TypeB);
    TWorld::Box(b, {0.5f, 0.5f, 0.5f});
    TQ3Joint j = TQ3Joint::Create(c.Type, a, b, {0, 0, 0}, c.Axis);
    j.RestLength = c.RestLength;
    j.Stiffness = c.Stiffness;
    j.Damping = c.Damping;
    j.MinValue = {-1, -1, -1};
    j.MaxValue = {1, 1, 1};
    PQ3Joint pj = a->AddJoint(j);
    pj->Solve(nullptr, {0, -kG, 0}, kJointDt);  // captures the first state
    a->SetRawLinearVelocity(c.StartV);
    a->SetRawAngularVelocity({});
    a->SetTransform(c.MovedA);
    pj->Solve(nullptr, {0, -kG, 0}, kJointDt);
    EXPECT_NEAR(VecLength(a->StoredLinearVelocity() - c.ExpectV), 0, 1e-4f) << c.Name;
    EXPECT_NEAR(VecLength(a->AngularVelocity() - c.ExpectW), 0, 1e-4f) << c.Name;
  }
}

TEST_F(Q3StepTest, MotorsAndDisabledJoints) {
  struct TMotorCase {
    TQ3JointMotorType Motor;
    bool Enabled;
    TPoint3D ExpectV, ExpectW;
  } cases[] = {
      {TQ3JointMotorType::LinearVelocityMotor, true, {0.5f, 0, 0}, {}},
      {TQ3JointMotorType::AngularVelocityMotor, true, {}, {0.5f, 0, 0}},
      {TQ3JointMotorType::LinearVelocityMotor, false, {}, {}},
  };
  for (const TMotorCase& c : cases) {
    TWorld w;
    TQ3Body* a = w.Body({0, 0, 0});
    TWorld::Box(a, {1, 1, 1});
    TQ3Body* b = w.Body({0, 5, 0}, eStaticBody);
    TWorld::Box(b, {1, 1, 1});
    TQ3Joint j = TQ3Joint::Create(TQ3JointType::StiffSpring, a, b, {0, -5, 0}, {0, 1, 0});
    j.Motor = c.Motor;
    j.MotorForce = {1, 0, 0};
    j.Enabled = c.Enabled;
    a->AddJoint(j)->Solve(nullptr, {}, 0.5f);
    EXPECT_NEAR(VecLength(a->StoredLinearVelocity() - c.ExpectV), 0, 1e-5f);
    EXPECT_NEAR(VecLength(a->AngularVelocity() - c.ExpectW), 0, 1e-5f);
  }
}

TEST_F(Q3StepTest, HingeTurnsBodyAboutItsAxisFromTheCapturedPose) {
  TQ3Body* a = Box({1, 0, 0}, {0.5f, 0.5f, 0.5f});
  TQ3Body* b = W.Body({0, 0, 0}, eStaticBody);
  TWorld::Box(b, {0.5f, 0.5f, 0.5f});
  a->SetLinearVelocity({0, 3, 0});
  PQ3Joint j = a->AddJoint(TQ3Joint::Create(TQ3JointType::Hinge, a, b, {0, 0, 0}, {0, 0, 1}));
  j->Solve(nullptr, {}, 0.02f);
  // The identity orientation has angle 0, wrapped to 2 pi - 0.025: a turn of -0.025 rad
  // about z through the anchor, and no linear velocity left.
  EXPECT_NEAR(VecLength(a->StoredLinearVelocity()), 0, 1e-6f);
  EXPECT_NEAR(a->WorldCenter().X, std::cos(0.025f), 1e-4f);
  EXPECT_NEAR(a->WorldCenter().Y, -std::sin(0.025f), 1e-4f);
  EXPECT_NEAR(a->WorldCenter().Z, 0, 1e-5f);
  TPoint3D axis;
  Single angle = 0;
  a->Quaternion().ToAxisAngle(axis, angle);
  EXPECT_NEAR(std::fabs(axis.Z), 1, 1e-3f);
}

// The hinges turn body A by the angle of its orientation about the joint's axis, whatever
// the axis's length: an axis of length 2 or 0.5 gives the unit axis's orientation and
// position, and the stored axis stays as given. The limited hinge's limits (+-60 degrees)
// hold the commanded 1 rad (57.3 degrees), so its angular velocity keeps its sign.
TEST_F(Q3StepTest, HingeTurnsByTheCommandedAngleWhateverTheAxisLength) {
  constexpr float kAngle = 1.0f;
  struct TResult {
    TQ3Quaternion Q;
    TPoint3D Center, W, V, Axis;
  };
  auto solve = [&](TQ3JointType AType, float AAxisLength) {
    TWorld w;
    TQ3Body* a = w.Body({1, 0, 0});
    TWorld::Box(a, {0.5f, 0.5f, 0.5f});
    a->SetTransform(TPoint3D{1, 0, 0}, TPoint3D{0, 0, 1}, kAngle);
    TQ3Body* b = w.Body({0, 0, 0}, eStaticBody);
    TWorld::Box(b, {0.5f, 0.5f, 0.5f});
    a->SetRawLinearVelocity({0, 3, 0});
    a->SetRawAngularVelocity({0, 0, 0.5f});
    TQ3Joint j = TQ3Joint::Create(AType, a, b, {0, 0, 0}, {0, 0, AAxisLength});
    j.MinValue = {-60, -60, -60};
    j.MaxValue = {60, 60, 60};
    PQ3Joint pj = a->AddJoint(j);
    pj->Solve(nullptr, {}, 0.02f);
    return TResult{a->Quaternion(), a->WorldCenter(), a->AngularVelocity(), a->StoredLinearVelocity(), pj->Axis};
  };
  for (TQ3JointType type : {TQ3JointType::Hinge, TQ3JointType::LimitedHinge}) {
    const TResult unit = solve(type, 1);
    // The unit axis itself: 1 rad about z, A's captured position turned by it about T = 0.
    TPoint3D axis;
    Single angle = 0;
    unit.Q.ToAxisAngle(axis, angle);
    EXPECT_NEAR(angle, kAngle, 1e-5f);
    EXPECT_TRUE(q3test::PointNear(axis, {0, 0, 1}, 1e-5f));
    EXPECT_TRUE(q3test::PointNear(unit.Center, {std::cos(kAngle), std::sin(kAngle), 0}, 1e-5f));
    for (float length : {2.0f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << (type == TQ3JointType::Hinge ? "hinge" : "limited hinge") << ", axis length "
                                      << length);
      const TResult r = solve(type, length);
      EXPECT_NEAR(r.Q.x, unit.Q.x, 1e-6f);
      EXPECT_NEAR(r.Q.y, unit.Q.y, 1e-6f);
      EXPECT_NEAR(r.Q.z, unit.Q.z, 1e-6f);
      EXPECT_NEAR(r.Q.w, unit.Q.w, 1e-6f);
      EXPECT_TRUE(q3test::PointNear(r.Center, unit.Center, 1e-6f));
      EXPECT_TRUE(q3test::PointNear(r.V, {0, 0, 0}, 0));
      EXPECT_EQ(r.Axis, (TPoint3D{0, 0, length}));
      // wA := (wA + Axis x vA) (.) Axis takes the axis as given: with wA = (0, 0, 0.5) and
      // vA = (0, 3, 0), (-3 length, 0, 0.5) (.) (0, 0, length) = (0, 0, 0.5 length).
      EXPECT_TRUE(q3test::PointNear(r.W, {0, 0, 0.5f * length}, 1e-6f));
    }
  }
}

TEST_F(Q3StepTest, AntiGravityJointHoldsBothBodies) {
  // Joints do not join islands: body B is held only when its island comes after A's, i.e.
  // when A is nearer the head of the body list (created later).
  TQ3Body* b = Box({3, -5, 0});
  TQ3Body* a = Box({0, -5, 0});
  Undamped(a);
  Undamped(b);
  TQ3Joint j = TQ3Joint::Create(TQ3JointType::StiffSpring, a, b, {-3, 0, 0}, {0, 1, 0});
  j.AntiGravity = true;
  a->AddJoint(j);
  Start();
  Steps(50);
  EXPECT_NEAR(a->WorldCenter().Y, -5, 1e-4f);
  EXPECT_NEAR(b->WorldCenter().Y, -5, 1e-4f);
}

// Removing body B takes every joint that names it out of every list (A's joints to B, a
// copy kept in B's own list, a joint naming B as body A in another body's list); the joints
// between the remaining bodies stay, and the next steps solve them without reaching B
// (under AddressSanitizer a leftover joint is a heap-use-after-free).
TEST_F(Q3StepTest, RemovingABodyRemovesTheJointsThatNameIt) {
  TQ3Body* a = Box({0, -3, 0});
  TQ3Body* b = Box({3, -3, 0});
  TQ3Body* c = Box({-3, -3, 0});
  auto spring = [](TQ3Body* AFrom, TQ3Body* ATo) {
    TQ3Joint j = TQ3Joint::Create(TQ3JointType::StiffSpring, AFrom, ATo, {0, 0, 0}, {0, 1, 0});
    j.RestLength = 3;
    j.Stiffness = 10;
    return j;
  };
  const TQ3Joint ab = spring(a, b);
  a->AddJoint(ab);
  a->AddJoint(TQ3JointType::StiffSpring, b, {}, {0, 1, 0})->Enabled = true;
  PQ3Joint ac = a->AddJoint(spring(a, c));
  b->AddJoint(ab.Swap());
  c->AddJoint(spring(b, c));  // names B as body A
  PQ3Joint ca = c->AddJoint(spring(c, a));
  Start();
  Steps(2);
  S()->RemoveBody(b);
  Steps(10);
  EXPECT_TRUE(a->IsAwake());
  EXPECT_TRUE(std::isfinite(a->WorldCenter().X + c->WorldCenter().X));
  ASSERT_EQ(a->JointCount(), 1);
  EXPECT_EQ(a->Joints(0), ac);
  ASSERT_EQ(c->JointCount(), 1);
  EXPECT_EQ(c->Joints(0), ca);
}

TEST_F(Q3StepTest, ZeroBreakForceBreaksAndFiresTheBodysEvent) {
  TQ3Body* anchor = Ground({0, -5, 0}, {1, 1, 1});
  TQ3Body* b = Box({0, -3, 0});
  TQ3Joint j = TQ3Joint::Create(TQ3JointType::StiffSpring, b, anchor, {0, 0, 0}, {0, 1, 0});
  j.BreakForce = {0, 0, 0};
  PQ3Joint pj = b->AddJoint(j);
  int fired = 0;
  b->OnJointBreakForce = [&](TQ3Body* ABody, PQ3Joint AJoint) {
    EXPECT_EQ(ABody, b);
    EXPECT_EQ(AJoint, pj);
    ++fired;
  };
  Start();
  Steps(3);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(pj->Enabled);
  EXPECT_EQ(b->JointCount(), 1);
}

// ---- Contact solver pieces ----

struct TBiasCase {
  float Penetration;
  float DeltaTime;
  float ClosingSpeed;
  float Restitution;
  float Bias;
};

TEST(Q3ContactSolverTest, PositionBiasAndRestitution) {
  const TBiasCase cases[] = {
      {-0.04f, 1.0f / 30, 0, 0, 0},       {-0.15f, 1.0f / 30, 0, 0, 0.9f},   {-0.05f, 0.02f, 0, 0, 0},
      {0, 0.02f, 1.0f, 0.5f, 0},          {0, 0.02f, 1.5f, 0.5f, 0.75f},     {-0.15f, 0, 0, 0, 0},
      {-0.15f, 1.0f / 30, 1.5f, 0.5f, 1.65f},
  };
  for (const TBiasCase& c : cases) {
    TQ3ContactState point;
    TQ3ContactConstraintState cs;
    cs.ContactStates = &point;
    cs.ContactCount = 1;
    cs.Normal = {0, 1, 0};
    cs.TangentVectors[0] = {1, 0, 0};
    cs.TangentVectors[1] = {0, 0, 1};
    cs.mA = 0;  // static A
    cs.mB = 1;
    cs.iB = MatScalar(1);
    cs.Restitution = c.Restitution;
    cs.IndexA = 0;
    cs.IndexB = 1;
    cs.ContactStates[0].Normal = {0, 1, 0};
    cs.ContactStates[0].Penetration = c.Penetration;
    TQ3VelocityState v[2];
    v[1].v = {0, -c.ClosingSpeed, 0};
    TQ3ContactSolver solver;
    solver.Contacts = &cs;
    solver.ContactCount = 1;
    solver.Velocities = v;
    solver.PreSolve(c.DeltaTime);
    EXPECT_NEAR(cs.ContactStates[0].Bias, c.Bias, 1e-5f) << c.Penetration << " " << c.ClosingSpeed;
    EXPECT_TRUE(std::isfinite(cs.ContactStates[0].Bias));
  }
}

// B (unit mass and inverse inertia) presses down on static A at 2 m/s through a contact
// 0.5 below its centre, with friction 0.5: the normal impulse stops the approach (2) and
// holds the friction to at most 0.5 x 2 per tangent. Sliding fast, friction reaches that
// limit and B keeps sliding; sliding slowly, it stays below the limit and stops the contact
// point.
TEST(Q3ContactSolverTest, ImpulsesStayWithinTheirLimits) {
  struct TLimitCase {
    const char* Name;
    TPoint3D Velocity;
    bool Slides;
  } cases[] = {
      {"sliding", {4, -2, 3}, true},
      {"sticking", {0.5f, -2, -0.25f}, false},
  };
  for (const TLimitCase& lc : cases) {
    SCOPED_TRACE(lc.Name);
    TQ3ContactState point;
    TQ3ContactConstraintState cs;
    cs.ContactStates = &point;
    cs.ContactCount = 1;
    cs.Normal = {0, 1, 0};
    cs.TangentVectors[0] = {1, 0, 0};
    cs.TangentVectors[1] = {0, 0, 1};
    cs.mB = 1;
    cs.iB = MatScalar(1);
    cs.Friction = 0.5f;
    cs.IndexB = 1;
    cs.ContactStates[0].Normal = {0, 1, 0};
    cs.ContactStates[0].rb = {0, -0.5f, 0};
    TQ3VelocityState v[2];
    v[1].v = lc.Velocity;
    TQ3ContactSolver solver;
    solver.Contacts = &cs;
    solver.ContactCount = 1;
    solver.Velocities = v;
    solver.EnableFriction = true;
    solver.PreSolve(0.02f);
    for (int i = 0; i < 10; ++i) solver.Solve();
    const TQ3ContactState& c = cs.ContactStates[0];
    EXPECT_NEAR(c.NormalImpulse, 2, 1e-5f);
    EXPECT_NEAR(v[1].v.Y, 0, 1e-5f);
    const float limit = cs.Friction * c.NormalImpulse;
    // The contact point's velocity along each tangent.
    const TPoint3D slip = v[1].v + VecCross(v[1].w, cs.ContactStates[0].rb);
    const float slips[2] = {slip.X, slip.Z};
    for (int t = 0; t < 2; ++t) {
      EXPECT_LE(std::fabs(c.TangentImpulse[t]), limit + 1e-6f) << t;
      if (lc.Slides) {
        EXPECT_NEAR(std::fabs(c.TangentImpulse[t]), limit, 1e-5f) << t;
        EXPECT_GT(std::fabs(slips[t]), 0.1f) << t;
      } else {
        EXPECT_LT(std::fabs(c.TangentImpulse[t]), limit - 0.1f) << t;
        EXPECT_NEAR(slips[t], 0, 1e-5f) << t;
      }
    }
  }
}

TEST(Q3IslandTest, AddBeyondCapacityFailsAnAssertion) {
  TQ3Island island;
  island.Reserve(0, 0);
  TQ3ContactConstraint c;
  EXPECT_THROW(island.Add(&c), rtl::EAssertionFailed);
}

}  // namespace
