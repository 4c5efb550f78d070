// The island's way through the contact solver (contacts packed with their masses and bias,
// then the packed warm start and iterations) against the scalar PreSolve and Solve: the same
// velocities, impulses and biases, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Norvale.Physics.Q3.ContactSolver.h"
#include "Q3RandomIsland.h"

namespace {

using namespace Norvale;
using q3test::TScalarIsland;
using q3test::MakeRandomIsland;

struct TPackedCase {
  const char* Name;
  unsigned Seed;
  int Bodies;
  int Constraints;
  int MaxPoints;  // per constraint, 0 included
  bool Friction;
  bool SelfPair;      // one constraint names the same body twice
  float Speed;        // of the bodies; fast ones approach above the restitution threshold
  float DeltaTime;    // 0 or not finite: no position bias
  int Iterations;
};

TScalarIsland MakeIsland(const TPackedCase& C) {
  return MakeRandomIsland({C.Seed, C.Bodies, C.Constraints, C.MaxPoints, C.SelfPair, C.Speed});
}

template <class T>
bool SameBits(const T& A, const T& B) {
  return std::memcmp(&A, &B, sizeof(T)) == 0;
}

// Takes one way through the packed steps for the scope of a test, then goes back.
class TLanesScope {
 public:
  explicit TLanesScope(Q3Packed::EQ3Lanes ALanes) : FTaken(Q3Packed::UseLanes(ALanes)) {}
  ~TLanesScope() { Q3Packed::UseLanes(FBefore); }
  TLanesScope(const TLanesScope&) = delete;
  TLanesScope& operator=(const TLanesScope&) = delete;
  bool Taken() const { return FTaken; }

 private:
  Q3Packed::EQ3Lanes FBefore = Q3Packed::Lanes();
  bool FTaken;
};

// Every way the processor has through the packed steps.
class Q3PackedLanesTest : public testing::TestWithParam<Q3Packed::EQ3Lanes> {};

INSTANTIATE_TEST_SUITE_P(Lanes, Q3PackedLanesTest, testing::Values(Q3Packed::EQ3Lanes::Four, Q3Packed::EQ3Lanes::Eight),
                         [](const testing::TestParamInfo<Q3Packed::EQ3Lanes>& AInfo) {
                           return AInfo.param == Q3Packed::EQ3Lanes::Four ? "Four" : "Eight";
                         });

// ASource packed into AState as an island packs it, then the packed warm start.
void PackAndWarmStart(const TScalarIsland& ASource, bool AFriction, float ADeltaTime, TQ3SolverScratch& AState) {
  const bool biased = ADeltaTime > 0 && std::isfinite(ADeltaTime);
  const Single invDt = biased ? 1 / ADeltaTime : 0;
  GrowScratch(AState.Constraints, ASource.Constraints.size());
  GrowScratch(AState.Contacts, ASource.Points.size());
  GrowScratch(AState.Velocities, ASource.Velocities.size());
  TQ3PackedContact* packed = AState.Contacts.data();
  for (size_t i = 0; i < ASource.Constraints.size(); ++i) {
    const TQ3ContactConstraintState& cs = ASource.Constraints[i];
    Q3Packed::PackConstraint(cs, cs.ContactCount, AState.Constraints[i]);
    for (Integer j = 0; j < cs.ContactCount; ++j) {
      const TQ3ContactState& p = cs.ContactStates[j];
      Q3Packed::PackContact(cs, p.ra, p.rb, p.Normal, p.Penetration, p.NormalImpulse, p.TangentImpulse, biased,
                            invDt, *packed++);
    }
  }
  for (size_t i = 0; i < ASource.Velocities.size(); ++i)
    Q3Packed::PackVelocity(ASource.Velocities[i], AState.Velocities[i]);
  Q3Packed::WarmStart(AState, Integer(ASource.Constraints.size()), AFriction);
}

// The scalar PreSolve and AIterations Solve calls on a copy of ASource against the packed
// steps on AState, bit for bit. Returns how often the packed iterations ran.
int ExpectPackedMatchesScalar(const TScalarIsland& ASource, bool AFriction, float ADeltaTime, int AIterations,
                              TQ3SolverScratch& AState) {
  TScalarIsland scalar = ASource;
  // The copy's constraints still point at the source's contacts.
  size_t offset = 0;
  for (TQ3ContactConstraintState& cs : scalar.Constraints) {
    cs.ContactStates = scalar.Points.data() + offset;
    offset += size_t(cs.ContactCount);
  }
  const TScalarIsland& source = ASource;
  TQ3SolverScratch& state = AState;

  TQ3ContactSolver solver;
  solver.Contacts = scalar.Constraints.data();
  solver.ContactCount = Integer(scalar.Constraints.size());
  solver.Velocities = scalar.Velocities.data();
  solver.EnableFriction = AFriction;
  solver.PreSolve(ADeltaTime);
  for (int i = 0; i < AIterations; ++i) solver.Solve();

  PackAndWarmStart(source, AFriction, ADeltaTime, state);
  const int runs = Q3Packed::Iterate(state, Integer(source.Constraints.size()), AIterations, AFriction);

  for (size_t i = 0; i < scalar.Velocities.size(); ++i) {
    TQ3VelocityState v;
    Q3Packed::UnpackVelocity(state.Velocities[i], v);
    EXPECT_TRUE(SameBits(scalar.Velocities[i].v, v.v)) << "linear velocity of body " << i;
    EXPECT_TRUE(SameBits(scalar.Velocities[i].w, v.w)) << "angular velocity of body " << i;
  }
  for (size_t i = 0; i < scalar.Points.size(); ++i) {
    const TQ3ContactState& expected = scalar.Points[i];
    const TQ3PackedContact& actual = state.Contacts[i];
    EXPECT_TRUE(SameBits(expected.NormalMass, actual.NormalMass)) << "contact " << i;
    EXPECT_TRUE(SameBits(expected.TangentMass, actual.TangentMass)) << "contact " << i;
    EXPECT_TRUE(SameBits(expected.Bias, actual.Bias)) << "contact " << i;
    EXPECT_TRUE(SameBits(expected.NormalImpulse, actual.NormalImpulse)) << "contact " << i;
    EXPECT_TRUE(SameBits(expected.TangentImpulse, actual.TangentImpulse)) << "contact " << i;
  }
  return runs;
}

TEST_P(Q3PackedLanesTest, PackedPreSolveAndIterationsMatchTheScalarSolverBitForBit) {
  const TLanesScope lanes(GetParam());
  if (!lanes.Taken()) GTEST_SKIP() << "this processor has no eight-lane registers";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TPackedCase cases[] = {
      {"a pile", 11, 60, 200, 8, true, false, 3, 1.0f / 30, 10},
      {"no friction", 12, 60, 200, 8, false, false, 3, 1.0f / 30, 10},
      {"fast bodies (restitution)", 13, 40, 120, 8, true, false, 12, 1.0f / 60, 10},
      {"mesh-sized manifolds", 14, 10, 12, 96, true, false, 3, 1.0f / 30, 10},
      {"a body against itself", 15, 8, 20, 4, true, true, 3, 1.0f / 30, 10},
      {"a world's first step", 16, 30, 50, 8, true, false, 3, 0, 10},
      {"a step that is not finite", 17, 30, 50, 8, true, false, 3, nan, 10},
      {"no iterations", 18, 30, 50, 8, true, false, 3, 1.0f / 30, 0},
      {"many iterations", 19, 30, 50, 8, true, false, 3, 1.0f / 30, 25},
      // Many constraints of different bodies: rounds wide enough for eight in a register.
      {"wide rounds", 20, 600, 240, 8, true, false, 3, 1.0f / 30, 10},
      {"wide rounds of four contacts", 21, 600, 240, 4, true, false, 12, 1.0f / 60, 10},
      {"wide rounds, no friction", 22, 600, 240, 8, false, false, 3, 1.0f / 30, 10},
  };
  // One state for every case, as an island keeps it: larger and smaller islands in turn.
  TQ3SolverScratch state;
  for (const TPackedCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectPackedMatchesScalar(MakeIsland(c), c.Friction, c.DeltaTime, c.Iterations, state);
  }
}

// Constraints of a body with itself amid the others, where a slot could take one as the
// partner of the constraint before it: each stays alone, and the bits stay.
TEST_P(Q3PackedLanesTest, ABodyAgainstItselfAmidTheOthersKeepsTheBits) {
  const TLanesScope lanes(GetParam());
  if (!lanes.Taken()) GTEST_SKIP() << "this processor has no eight-lane registers";
  TScalarIsland island = MakeRandomIsland({31, 300, 500, 4, false, 3});
  for (size_t i = 1; i < island.Constraints.size(); i += 7) {
    TQ3ContactConstraintState& cs = island.Constraints[i];
    cs.IndexB = cs.IndexA;
    cs.mB = cs.mA;
    cs.iB = cs.iA;
  }
  TQ3SolverScratch state;
  ExpectPackedMatchesScalar(island, true, 1.0f / 30, 10, state);
  for (const TQ3PackedSlot& s : state.Slots) {
    if (s.Constraint[1] < 0) continue;
    for (const Integer k : {s.Constraint[0], s.Constraint[1]})
      EXPECT_NE(island.Constraints[size_t(k)].IndexA, island.Constraints[size_t(k)].IndexB) << "constraint " << k;
  }
}

// The slots run the ground's constraints (body 0, which no impulse moves) as if the ground
// were not there. Where an impulse would change the ground's velocity after all, the
// iterations must be taken again in island order: the bits stay the scalar solver's.
TEST_P(Q3PackedLanesTest, AGroundThatAnImpulseWouldChangeKeepsTheBits) {
  const TLanesScope lanes(GetParam());
  if (!lanes.Taken()) GTEST_SKIP() << "this processor has no eight-lane registers";
  struct TGroundCase {
    const char* Name;
    void (*Change)(TScalarIsland&);
    // Of the iterations: a velocity the impulses would change is seen before they run. 0: not
    // checked, where NaNs decide it (which NaN an operation passes on depends on the build).
    int Runs;
  };
  const TGroundCase cases[] = {
      {"a ground at rest", [](TScalarIsland&) {}, 1},
      {"a ground moving (kinematic)", [](TScalarIsland& I) { I.Velocities[0] = {{0.5f, 0, -1}, {2, 0, 0.25f}}; }, 1},
      // -0 less a positive zero product stays -0, less a negative one it becomes +0.
      {"a ground whose velocity is negative zero",
       [](TScalarIsland& I) { I.Velocities[0] = {{-0.0f, -0.0f, -0.0f}, {-0.0f, -0.0f, -0.0f}}; }, 1},
      // A fresh contact on the axes: the warm start (no impulse) keeps the -0, and the
      // iterations' impulses, of either sign, would change some of it.
      {"a ground at -0 under one fresh contact on the axes",
       [](TScalarIsland& I) {
         I.Constraints.assign(1, TQ3ContactConstraintState{});
         I.Points.assign(1, TQ3ContactState{});
         I.Velocities = {{{-0.0f, -0.0f, -0.0f}, {-0.0f, -0.0f, -0.0f}}, {{0.1f, 0, -0.2f}, {0.5f, 1, -0.3f}}};
         TQ3ContactConstraintState& cs = I.Constraints[0];
         cs.IndexA = 0;
         cs.IndexB = 1;
         cs.iA = MatScalar(0);
         cs.mB = 1;
         cs.iB = MatScalar(1);
         cs.Normal = {0, -1, 0};
         cs.TangentVectors[0] = {1, 0, 0};
         cs.TangentVectors[1] = {0, 0, 1};
         cs.Friction = 0.4f;
         cs.ContactCount = 1;
         cs.ContactStates = I.Points.data();
         TQ3ContactState& p = I.Points[0];
         p.ra = {0.3f, -0.5f, 0.2f};
         p.rb = {0.3f, 0.5f, 0.2f};
         p.Normal = cs.Normal;
         p.Penetration = -0.05f;
       },
       1},
      // The warm start gives the ground NaN velocities before the iterations begin.
      {"an infinite impulse on the ground",
       [](TScalarIsland& I) {
         for (TQ3ContactConstraintState& cs : I.Constraints)
           if ((cs.IndexA == 0 || cs.IndexB == 0) && cs.ContactCount > 0) {
             cs.ContactStates[0].NormalImpulse = std::numeric_limits<float>::infinity();
             return;
           }
       },
       0},
      // Impulses overflow during the iterations.
      {"bodies near the largest float",
       [](TScalarIsland& I) {
         for (size_t i = 1; i < I.Velocities.size(); i += 3) I.Velocities[i].v = {3e38f, -3e38f, 3e38f};
       },
       0},
      {"an infinite velocity",
       [](TScalarIsland& I) { I.Velocities[5].w = {std::numeric_limits<float>::infinity(), 0, 0}; }, 0},
  };
  TQ3SolverScratch state;
  for (const TGroundCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScalarIsland island = MakeRandomIsland({41, 40, 160, 6, false, 3});
    c.Change(island);
    const int runs = ExpectPackedMatchesScalar(island, true, 1.0f / 30, 10, state);
    if (c.Runs != 0) {
      EXPECT_EQ(runs, c.Runs);
    }
  }
}

// A body that one constraint leaves unmoved (no mass, no inertia on its side) may still be
// moved by another: a constraint of the body with itself (never passed over), or one that
// gives it mass. The constraints that pass over it must still meet it in island order: here
// each such constraint has more contacts than the mover before it, so within one round it
// would be taken first.
TEST_P(Q3PackedLanesTest, ABodyPassedOverByOneConstraintAndMovedByAnotherKeepsTheBits) {
  const TLanesScope lanes(GetParam());
  if (!lanes.Taken()) GTEST_SKIP() << "this processor has no eight-lane registers";
  struct TConstraint {
    Integer A, B, Count;
    bool AUnmoved;  // body A's side without mass and inertia (body 0's always is)
  };
  struct TMoverCase {
    const char* Name;
    std::vector<TConstraint> Constraints;
    float Penetration;  // of the first constraint's contacts
  };
  const TMoverCase cases[] = {
      // The bias overflows: the static body's impulse, and so its velocity, become NaN in the
      // first iteration, before the next constraint meets it.
      {"the static body against itself", {{0, 0, 1, false}, {0, 1, 2, false}}, -3e38f},
      {"a body unmoved by one constraint only", {{1, 2, 1, false}, {1, 3, 2, true}}, -0.1f},
  };
  TQ3SolverScratch state;
  for (const TMoverCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScalarIsland island = MakeRandomIsland({51, 4, Integer(c.Constraints.size()), 0, false, 3});
    Integer points = 0;
    for (const TConstraint& k : c.Constraints) points += k.Count;
    island.Points.resize(size_t(points));
    TQ3ContactState* next = island.Points.data();
    for (size_t i = 0; i < c.Constraints.size(); ++i) {
      const TConstraint& k = c.Constraints[i];
      TQ3ContactConstraintState& cs = island.Constraints[i];
      cs.IndexA = k.A;
      cs.IndexB = k.B;
      cs.mA = k.A == 0 || k.AUnmoved ? 0 : 1;
      cs.iA = k.A == 0 || k.AUnmoved ? MatScalar(0) : MatScalar(0.5f);
      cs.mB = k.B == 0 ? 0 : 1;
      cs.iB = k.B == 0 ? MatScalar(0) : MatScalar(0.5f);
      cs.ContactCount = k.Count;
      cs.ContactStates = next;
      for (Integer j = 0; j < k.Count; ++j, ++next) {
        next->ra = {0.5f, -0.25f * Single(j), 0.125f};
        next->rb = {-0.5f, 0.25f, 0.125f * Single(j)};
        next->Normal = cs.Normal;
        next->Penetration = i == 0 ? c.Penetration : -0.1f;
        next->NormalImpulse = 0.5f;
      }
    }
    ExpectPackedMatchesScalar(island, true, 1.0f / 30, 1, state);
  }
}

// The call as the last iterations begin (an island wakes its workers there) sees the state
// of all the iterations before them, and comes once; with fewer iterations, before the first.
TEST_P(Q3PackedLanesTest, TheCallNearTheEndComesBeforeTheLastIterations) {
  const TLanesScope lanes(GetParam());
  if (!lanes.Taken()) GTEST_SKIP() << "this processor has no eight-lane registers";
  const TScalarIsland island = MakeRandomIsland({61, 60, 200, 8, false, 3});
  const Integer constraints = Integer(island.Constraints.size());
  const size_t points = island.Points.size(), bodies = island.Velocities.size();
  for (const Integer iterations : {10, 2, 1}) {
    SCOPED_TRACE(::testing::Message() << iterations << " iterations");
    TQ3SolverScratch state, reference;
    PackAndWarmStart(island, true, 1.0f / 30, state);
    PackAndWarmStart(island, true, 1.0f / 30, reference);
    Q3Packed::Iterate(reference, constraints, std::max(iterations - Q3Packed::NearEndIterations, Integer(0)), true);
    int calls = 0;
    std::vector<TQ3PackedVelocity> velocities;
    std::vector<TQ3PackedContact> contacts;
    Q3Packed::Iterate(state, constraints, iterations, true, [&] {
      ++calls;
      velocities.assign(state.Velocities.begin(), state.Velocities.begin() + std::ptrdiff_t(bodies));
      contacts.assign(state.Contacts.begin(), state.Contacts.begin() + std::ptrdiff_t(points));
    });
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(velocities.size(), bodies);
    ASSERT_EQ(contacts.size(), points);
    EXPECT_EQ(std::memcmp(velocities.data(), reference.Velocities.data(), bodies * sizeof(TQ3PackedVelocity)), 0);
    EXPECT_EQ(std::memcmp(contacts.data(), reference.Contacts.data(), points * sizeof(TQ3PackedContact)), 0);
  }
}

// A velocity goes into the packed lanes and comes back with every bit, signed zeros and NaN
// included.
TEST(Q3PackedSolverTest, VelocitiesRoundTripThroughThePackedLanes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TQ3VelocityState cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{-0.0f, 1, -2}, {3, -0.0f, 4}},
      {{nan, 1e-38f, -1e38f}, {5, 6, nan}},
  };
  for (const TQ3VelocityState& c : cases) {
    TQ3PackedVelocity packed;
    TQ3VelocityState back;
    Q3Packed::PackVelocity(c, packed);
    Q3Packed::UnpackVelocity(packed, back);
    EXPECT_TRUE(SameBits(c.w, back.w));
    EXPECT_TRUE(SameBits(c.v, back.v));
  }
}

}  // namespace

// The slots hold every constraint once, pair only constraints of different moving bodies, and
// give every moving body its constraints in island order; the static body 0 is passed over
// (its constraints marked) unless asked otherwise.
TEST(Q3PackedSolverTest, SlotsKeepEachBodysConstraintsInIslandOrder) {
  struct TScheduleCase {
    const char* Name;
    q3test::TRandomIslandShape Shape;
  };
  const TScheduleCase cases[] = {
      {"many bodies", {21, 300, 500, 8, false, 3}},
      {"few bodies", {22, 6, 200, 4, false, 3}},
      {"a body against itself", {23, 8, 40, 4, true, 3}},
      {"constraints without contacts", {24, 40, 100, 1, false, 3}},
  };
  TQ3SolverScratch state;
  for (const TScheduleCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TScalarIsland island = MakeRandomIsland(c.Shape);
    const size_t n = island.Constraints.size();
    GrowScratch(state.Constraints, n);
    std::vector<Integer> first(n);
    Integer contacts = 0;
    for (size_t i = 0; i < n; ++i) {
      Q3Packed::PackConstraint(island.Constraints[i], island.Constraints[i].ContactCount, state.Constraints[i]);
      first[i] = contacts;
      contacts += island.Constraints[i].ContactCount;
    }
    // Whether a body is passed over depends on its velocity too.
    GrowScratch(state.Velocities, island.Velocities.size());
    for (size_t i = 0; i < island.Velocities.size(); ++i)
      Q3Packed::PackVelocity(island.Velocities[i], state.Velocities[i]);
    for (const bool passFixed : {true, false}) {
    SCOPED_TRACE(passFixed ? "passing the static body" : "in island order for every body");
    const Q3Packed::TQ3Schedule schedule = Q3Packed::Schedule(state, Integer(n), passFixed);
    EXPECT_EQ(schedule.Contacts, contacts);
    EXPECT_EQ(schedule.PassedFixed, passFixed);
    // Only body 0 (static) moves with no impulse.
    const auto passed = [&](Integer ABody, const TQ3ContactConstraintState& ACs) {
      return passFixed && ABody == 0 && ACs.IndexA != ACs.IndexB;
    };

    std::vector<int> seen(n, 0);
    std::vector<Integer> lastOfBody(island.Velocities.size(), -1);
    size_t pairs = 0;
    for (const TQ3PackedSlot& s : state.Slots) {
      const int count = s.Constraint[1] >= 0 ? 2 : 1;
      pairs += size_t(count - 1);
      for (int k = 0; k < count; ++k) {
        const Integer i = s.Constraint[k];
        ASSERT_GE(i, 0);
        ASSERT_LT(size_t(i), n);
        ++seen[size_t(i)];
        EXPECT_EQ(s.FirstContact[k], first[size_t(i)]) << "constraint " << i;
        const TQ3ContactConstraintState& cs = island.Constraints[size_t(i)];
        const Integer bodies[2] = {cs.IndexA, cs.IndexB};
        const Integer marks = (passed(cs.IndexA, cs) ? Q3FixedA : 0) | (passed(cs.IndexB, cs) ? Q3FixedB : 0);
        EXPECT_EQ(state.Constraints[size_t(i)].Fixed, marks) << "constraint " << i;
        for (int b = 0; b < (cs.IndexA == cs.IndexB ? 1 : 2); ++b) {
          const Integer body = bodies[b];
          if (passed(body, cs)) continue;
          EXPECT_LT(lastOfBody[size_t(body)], i) << "body " << body << " meets constraint " << i << " out of order";
          lastOfBody[size_t(body)] = i;
        }
      }
      if (count == 2) {
        const TQ3ContactConstraintState& x = island.Constraints[size_t(s.Constraint[0])];
        const TQ3ContactConstraintState& y = island.Constraints[size_t(s.Constraint[1])];
        EXPECT_NE(x.IndexA, x.IndexB);
        EXPECT_NE(y.IndexA, y.IndexB);
        for (const Integer body : {y.IndexA, y.IndexB})
          if (!passed(body, y)) {
            EXPECT_TRUE(body != x.IndexA && body != x.IndexB);
          }
      }
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << "constraint " << i;
    EXPECT_GT(pairs, 0u);
    }
  }
}
