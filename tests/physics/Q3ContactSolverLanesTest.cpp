// The packed iterations of the contact solver against its one-iteration scalar form: the
// same velocities and impulses, bit for bit, whatever the island looks like.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Norvale.Physics.Q3.ContactSolver.h"
#include "Q3RandomIsland.h"

namespace {

using namespace Norvale;

using TIsland = q3test::TScalarIsland;

// One random island and how to solve it: the first five fields go to the island builder, Friction
// and Iterations to the solver.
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

// The same case always builds the same island from its seed, so calling this twice gives two
// islands with identical starting bits.
TIsland MakeIsland(const TIslandCase& C) {
  return q3test::MakeRandomIsland({C.Seed, C.Bodies, C.Constraints, C.MaxPoints, C.SelfPair, 4});
}

// The solver only points into the island's vectors, so the island must outlive it and its vectors
// must not be resized while it is used.
TQ3ContactSolver SolverOf(TIsland& AIsland, bool AFriction) {
  TQ3ContactSolver solver;
  solver.Contacts = AIsland.Constraints.data();
  solver.ContactCount = Integer(AIsland.Constraints.size());
  solver.Velocities = AIsland.Velocities.data();
  solver.EnableFriction = AFriction;
  return solver;
}

// This compares raw bytes, not values: +0 and -0 differ, while two NaNs with equal bits match.
template <class T>
bool SameBits(const T& A, const T& B) {
  return std::memcmp(&A, &B, sizeof(T)) == 0;
}

// The loops go by the expected island's sizes, which match because both islands come from the same
// case.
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
    // This checks that the two builds really start equal, so any later difference comes from the
    // solving.
    ASSERT_TRUE(SameBits(scalar.Velocities[1].v, packed.Velocities[1].v));
    TQ3ContactSolver s = SolverOf(scalar, c.Friction);
    TQ3ContactSolver p = SolverOf(packed, c.Friction);
    s.PreSolve(1.0f / 30);
    p.PreSolve(1.0f / 30);
    for (int i = 0; i < c.Iterations; ++i) s.Solve();
    // The scalar side runs Solve once per iteration, while this runs all iterations in one call,
    // using the shared scratch.
    p.SolveIterations(c.Iterations, &scratch);
    ExpectSameBits(scalar, packed);
  }
}

TEST(Q3ContactSolverLanesTest, NoIterationsOrNoContactsChangeNothing) {
  const TIslandCase c{"pile", 7, 20, 40, 8, true, false, 0};
  TIsland before = MakeIsland(c);
  TIsland after = MakeIsland(c);
  TQ3ContactSolver solver = SolverOf(after, true);
  // Here `before` is never handed to a solver, so it stays the untouched reference for both
  // checks.
  solver.SolveIterations(0);
  ExpectSameBits(before, after);
  solver.ContactCount = 0;
  solver.SolveIterations(10);
  ExpectSameBits(before, after);
}

}  // namespace
