// The packed iterations of the contact solver against its one-iteration scalar form: the
// same velocities and impulses, bit for bit, whatever the island looks like.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Norvale.Physics.Q3.ContactSolver.h"

namespace {

using namespace Norvale;

struct TIsland {
  std::vector<TQ3VelocityState> Velocities;
  std::vector<TQ3ContactConstraintState> Constraints;
  std::vector<TQ3ContactState> Points;
};

struct TIslandCase {
  const char* Name;
  unsigned Seed;
  int Bodies;
  int Constraints;
  int MaxPoints;  // per constraint, 0 included
  bool Friction;
  bool SelfPair;  // one constraint names the same body twice
  int Iterations;
};

// Bodies with random velocities, body 0 static (no mass or inertia); constraints between
// random bodies with random contacts, normals, tangents and impulses from earlier steps.
TIsland MakeIsland(const TIslandCase& C) {
  std::mt19937 rng(C.Seed);
  std::uniform_real_distribution<float> u(-1, 1);
  auto vec = [&](float AScale) { return TPoint3D{u(rng) * AScale, u(rng) * AScale, u(rng) * AScale}; };
  TIsland island;
  island.Velocities.resize(size_t(C.Bodies));
  for (int i = 1; i < C.Bodies; ++i) island.Velocities[size_t(i)] = {vec(3), vec(5)};
  std::uniform_int_distribution<int> body(0, C.Bodies - 1), points(0, C.MaxPoints);
  std::vector<int> counts;
  for (int i = 0; i < C.Constraints; ++i) counts.push_back(points(rng));
  size_t total = 0;
  for (int n : counts) total += size_t(n);
  island.Points.resize(total);
  island.Constraints.resize(size_t(C.Constraints));
  total = 0;
  for (int i = 0; i < C.Constraints; ++i) {
    TQ3ContactConstraintState& cs = island.Constraints[size_t(i)];
    cs.IndexA = body(rng);
    cs.IndexB = body(rng);
    if (cs.IndexA == cs.IndexB && !(C.SelfPair && i == 0)) cs.IndexB = (cs.IndexA + 1) % C.Bodies;
    if (C.SelfPair && i == 0) cs.IndexB = cs.IndexA = 1;
    auto mass = [&](int AIndex, Single& AMass, TQ3Mat3& AInertia) {
      AMass = AIndex == 0 ? 0 : 0.5f + u(rng) * 0.25f;
      AInertia = AIndex == 0 ? MatScalar(0) : MatFromColumns(vec(1), vec(1), vec(1));
    };
    mass(cs.IndexA, cs.mA, cs.iA);
    mass(cs.IndexB, cs.mB, cs.iB);
    cs.Normal = VecNormalize(vec(1));
    cs.TangentVectors[0] = VecNormalize(vec(1));
    cs.TangentVectors[1] = VecCross(cs.Normal, cs.TangentVectors[0]);
    cs.Friction = 0.2f + u(rng) * 0.2f;
    cs.Restitution = u(rng) > 0 ? 0.5f : 0;
    cs.ContactCount = counts[size_t(i)];
    cs.ContactStates = island.Points.data() + total;
    for (int j = 0; j < cs.ContactCount; ++j) {
      TQ3ContactState& p = cs.ContactStates[j];
      p.ra = vec(0.8f);
      p.rb = vec(0.8f);
      p.Normal = cs.Normal;
      p.Penetration = -0.1f * (u(rng) + 1);
      p.NormalImpulse = u(rng) + 1;
      p.TangentImpulse[0] = u(rng) * 0.3f;
      p.TangentImpulse[1] = u(rng) * 0.3f;
    }
    total += size_t(cs.ContactCount);
  }
  return island;
}

TQ3ContactSolver SolverOf(TIsland& AIsland, bool AFriction) {
  TQ3ContactSolver solver;
  solver.Contacts = AIsland.Constraints.data();
  solver.ContactCount = Integer(AIsland.Constraints.size());
  solver.Velocities = AIsland.Velocities.data();
  solver.EnableFriction = AFriction;
  return solver;
}

template <class T>
bool SameBits(const T& A, const T& B) {
  return std::memcmp(&A, &B, sizeof(T)) == 0;
}

void ExpectSameBits(const TIsland& AExpected, const TIsland& AActual) {
  for (size_t i = 0; i < AExpected.Velocities.size(); ++i) {
    EXPECT_TRUE(SameBits(AExpected.Velocities[i].v, AActual.Velocities[i].v)) << "linear velocity of body " << i;
    EXPECT_TRUE(SameBits(AExpected.Velocities[i].w, AActual.Velocities[i].w)) << "angular velocity of body " << i;
  }
  for (size_t i = 0; i < AExpected.Points.size(); ++i) {
    EXPECT_TRUE(SameBits(AExpected.Points[i].NormalImpulse, AActual.Points[i].NormalImpulse)) << "contact " << i;
    EXPECT_TRUE(SameBits(AExpected.Points[i].TangentImpulse, AActual.Points[i].TangentImpulse)) << "contact " << i;
  }
}

TEST(Q3ContactSolverLanesTest, PackedIterationsMatchTheScalarOnesBitForBit) {
  const TIslandCase cases[] = {
      {"a pile", 1, 60, 200, 8, true, false, 10},
      {"no friction", 2, 60, 200, 8, false, false, 10},
      {"mesh-sized manifolds", 3, 10, 12, 96, true, false, 10},
      {"a body against itself", 4, 8, 20, 4, true, true, 10},
      {"one iteration", 5, 30, 50, 8, true, false, 1},
      {"many iterations", 6, 30, 50, 8, true, false, 25},
  };
  // One scratch for every case, as an island keeps it: larger and smaller islands in turn.
  TQ3SolverScratch scratch;
  for (const TIslandCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIsland scalar = MakeIsland(c);
    TIsland packed = MakeIsland(c);
    ASSERT_TRUE(SameBits(scalar.Velocities[1].v, packed.Velocities[1].v));
    TQ3ContactSolver s = SolverOf(scalar, c.Friction);
    TQ3ContactSolver p = SolverOf(packed, c.Friction);
    s.PreSolve(1.0f / 30);
    p.PreSolve(1.0f / 30);
    for (int i = 0; i < c.Iterations; ++i) s.Solve();
    p.SolveIterations(c.Iterations, &scratch);
    ExpectSameBits(scalar, packed);
  }
}

TEST(Q3ContactSolverLanesTest, NoIterationsOrNoContactsChangeNothing) {
  const TIslandCase c{"pile", 7, 20, 40, 8, true, false, 0};
  TIsland before = MakeIsland(c);
  TIsland after = MakeIsland(c);
  TQ3ContactSolver solver = SolverOf(after, true);
  solver.SolveIterations(0);
  ExpectSameBits(before, after);
  solver.ContactCount = 0;
  solver.SolveIterations(10);
  ExpectSameBits(before, after);
}

}  // namespace
