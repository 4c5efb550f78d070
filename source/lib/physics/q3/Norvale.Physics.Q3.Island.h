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
  std::vector<TQ3VelocityState> Velocities;
  Integer BodyCapacity = 0;
  Integer BodyCount = 0;
  std::vector<PQ3ContactConstraint> Contacts;  // the contact manager's, not owned
  std::vector<TQ3ContactConstraintState> ContactStates;
  std::vector<TQ3ContactState> ContactPoints;  // the constraint states' contacts, in order
  Integer ContactCount = 0;
  Integer ContactCapacity = 0;
  TQ3SolverScratch SolverScratch;
  Single DeltaTime = 0;
  TPoint3D Gravity;
  Integer Iterations = 0;
  bool AllowSleep = false;
  bool EnableFriction = false;

  // Sets the capacities and sizes the body arrays to at least theirs (never shrinking them);
  // the contact arrays grow as contacts are added. Counts back to 0.
  void Reserve(Integer ABodyCapacity, Integer AContactCapacity);
  // Assertions beyond the capacity.
  void Add(TQ3Body* Body);
  void Add(PQ3ContactConstraint Contact);
  void Initialize();
  void Solve();
};
using PQ3Island = TQ3Island*;

}  // namespace Norvale
