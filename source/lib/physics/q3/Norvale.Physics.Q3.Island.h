// TQ3Island: the awake bodies of one step that touch through colliding contacts. Applies
// forces and damping, runs the contact solver, integrates and puts resting islands to sleep.
// Runs inside the world's lock; the body operations take the body's own lock (world, body).
#pragma once

#include <vector>

#include "Norvale.Physics.Q3.ContactSolver.h"

namespace Norvale {

class TQ3Body;

// Squared speeds at or below which a body counts as resting, and the rest needed to sleep.
inline constexpr Single Q3SleepLinear = 0.01f;
inline constexpr Single Q3SleepAngular = 0.05235988f;
inline constexpr Single Q3SleepTime = 0.5f;

struct TQ3Island {
  std::vector<TQ3Body*> Bodies;  // not owned
  Integer BodyCapacity = 0;
  Integer BodyCount = 0;
  std::vector<PQ3ContactConstraint> Contacts;  // the contact manager's, not owned
  Integer ContactCount = 0;
  Integer ContactCapacity = 0;
  // The solver's only copy of the contacts and velocities, packed as its iterations read
  // them, kept from step to step.
  TQ3SolverScratch SolverState;
  std::vector<TQ3Contact*> ImpulseTargets;  // per constraint: its manifold's contacts, or nullptr
  Single DeltaTime = 0;
  TPoint3D Gravity;
  Integer Iterations = 0;
  bool AllowSleep = false;
  bool EnableFriction = false;

  // Sets the capacities and sizes the body list to at least the body capacity (never
  // shrinking it); the other arrays grow with the largest island. Counts back to 0.
  void Reserve(Integer ABodyCapacity, Integer AContactCapacity);
  // Assertions beyond the capacity.
  void Add(TQ3Body* Body);
  void Add(PQ3ContactConstraint Contact);
  // Packs the contacts for the solver, with their effective masses and position bias, from
  // the bodies' inertia and centres as they stand before the step's forces.
  void Initialize();
  void Solve();
};
using PQ3Island = TQ3Island*;

}  // namespace Norvale
