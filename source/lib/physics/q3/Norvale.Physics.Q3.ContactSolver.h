// TQ3ContactSolver: sequential impulses over the contact states of one island. It works on
// the island's velocity copies only and never touches the bodies while it iterates.
#pragma once

#include "Norvale.Physics.Q3.Contact.h"
#include "Norvale.Physics.Q3.Matrices.h"

namespace Norvale {

struct TQ3Island;

struct TQ3VelocityState {
  TPoint3D w;  // angular
  TPoint3D v;  // linear
};

struct TQ3ContactState {
  TPoint3D ra;  // contact position relative to body A's world centre of mass
  TPoint3D rb;
  TPoint3D Normal;
  Single Penetration = 0;  // negative for overlap
  Single NormalImpulse = 0;
  Single TangentImpulse[2] = {0, 0};
  Single Bias = 0;
  Single NormalMass = 0;
  Single TangentMass[2] = {0, 0};
};

struct TQ3ContactConstraintState {
  // ContactCount states in the island's shared array of contact states: a manifold holds
  // up to 96 contacts but a pile of boxes only a few each, and filling 96 per constraint
  // every step would cost more than solving.
  TQ3ContactState* ContactStates = nullptr;
  Integer ContactCount = 0;
  TPoint3D TangentVectors[2];
  TPoint3D Normal;  // from A to B
  TPoint3D CenterA;
  TPoint3D CenterB;
  TQ3Mat3 iA;
  TQ3Mat3 iB;
  Single mA = 0;
  Single mB = 0;
  Single Restitution = 0;
  Single Friction = 0;
  Integer IndexA = 0;
  Integer IndexB = 0;
};

// Contacts deeper than this get a position bias.
inline constexpr Single Q3PenetrationSlop = 0.05f;
inline constexpr Single Q3BaumgarteFactor = 0.3f;
// Approach speeds at or below this bounce with no restitution.
inline constexpr Single Q3RestitutionThreshold = 1.0f;

struct TQ3ContactSolver {
  TQ3Island* Island = nullptr;
  TQ3ContactConstraintState* Contacts = nullptr;  // the island's, shared
  Integer ContactCount = 0;
  TQ3VelocityState* Velocities = nullptr;  // the island's, shared
  bool EnableFriction = false;

  void Initialize(TQ3Island* AIsland);
  // Effective masses, position bias and restitution, then the warm start. A time step of 0
  // (a world's first step) or one that is not finite skips the position bias.
  void PreSolve(Single ADeltaTime);
  // One iteration over every contact.
  void Solve();
  // Writes the accumulated impulses back to the contact manager's contacts.
  void ShutDown();
};

}  // namespace Norvale
