// A random island for the contact solver's tests: bodies with random velocities, body 0
// static, constraints between random bodies with random contacts.
#pragma once

#include <random>
#include <vector>

#include "Norvale.Physics.Q3.ContactSolver.h"

namespace q3test {

using namespace Norvale;

struct TRandomIslandShape {
  unsigned Seed;
  int Bodies;
  int Constraints;
  int MaxPoints;  // per constraint, 0 included
  bool SelfPair;  // one constraint names the same body twice
  float Speed;    // of the bodies
};

struct TScalarIsland {
  std::vector<TQ3VelocityState> Velocities;
  std::vector<TQ3ContactConstraintState> Constraints;
  std::vector<TQ3ContactState> Points;
};

// Bodies with random velocities, body 0 static; constraints between random bodies with
// random contacts (each with its own normal, near the constraint's), restitution and impulses
// from an earlier step.
inline TScalarIsland MakeRandomIsland(const TRandomIslandShape& C) {
  std::mt19937 rng(C.Seed);
  std::uniform_real_distribution<float> u(-1, 1);
  auto vec = [&](float AScale) { return TPoint3D{u(rng) * AScale, u(rng) * AScale, u(rng) * AScale}; };
  TScalarIsland island;
  island.Velocities.resize(size_t(C.Bodies));
  for (int i = 1; i < C.Bodies; ++i) island.Velocities[size_t(i)] = {vec(C.Speed), vec(C.Speed)};
  std::uniform_int_distribution<int> body(0, C.Bodies - 1), points(0, C.MaxPoints);
  std::vector<int> counts;
  size_t total = 0;
  for (int i = 0; i < C.Constraints; ++i) total += size_t(counts.emplace_back(points(rng)));
  island.Points.resize(total);
  island.Constraints.resize(size_t(C.Constraints));
  total = 0;
  for (int i = 0; i < C.Constraints; ++i) {
    TQ3ContactConstraintState& cs = island.Constraints[size_t(i)];
    cs.IndexA = body(rng);
    cs.IndexB = body(rng);
    if (cs.IndexA == cs.IndexB) cs.IndexB = (cs.IndexA + 1) % C.Bodies;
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
      p.Normal = VecNormalize(cs.Normal + vec(0.05f));
      p.Penetration = -0.1f * (u(rng) + 1);
      p.NormalImpulse = u(rng) + 1;
      p.TangentImpulse[0] = u(rng) * 0.3f;
      p.TangentImpulse[1] = u(rng) * 0.3f;
    }
    total += size_t(cs.ContactCount);
  }
  return island;
}

}  // namespace q3test
