// TQ3ContactSolver: sequential impulses over the contact states of one island. It works on
// the island's velocity copies only and never touches the bodies while it iterates.
#pragma once

#include <vector>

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

// Four floats in one register; the fourth lane is padding. Each lane takes the very same
// operations in the same order as the scalar code, so results are bit-identical.
using TQ3Lanes = float __attribute__((vector_size(16)));

// The iterations' working copy of a contact and of a constraint, packed into lanes.
struct TQ3PackedContact {
  TQ3Lanes ra;
  TQ3Lanes rb;
  Single NormalMass;
  Single TangentMass[2];
  Single Bias;
  Single NormalImpulse;
  Single TangentImpulse[2];
  Single Pad;
};

struct TQ3PackedConstraint {
  TQ3Lanes Normal;
  TQ3Lanes Tangent[2];
  TQ3Lanes iA[3];  // columns
  TQ3Lanes iB[3];
  Single mA;
  Single mB;
  Single Friction;
  Integer IndexA;
  Integer IndexB;
  Integer First;  // into the packed contacts
  Integer Count;
  Integer Pad;
};

struct TQ3PackedVelocity {
  TQ3Lanes w;
  TQ3Lanes v;
};

// Grows an array whose elements are all written before they are read: the old storage goes
// before the new is made (growing a vector would hold both, and double it), with an eighth to
// spare so that an island growing by a few contacts a step does not grow it every step.
template <class T>
void GrowScratch(std::vector<T>& AArray, size_t ASize) {
  if (AArray.size() >= ASize) return;
  std::vector<T>().swap(AArray);
  AArray.resize(ASize + ASize / 8);
}

// Kept by the island so the packed arrays are reused from step to step.
struct TQ3SolverScratch {
  std::vector<TQ3PackedConstraint> Constraints;
  std::vector<TQ3PackedContact> Contacts;
  std::vector<TQ3PackedVelocity> Velocities;
};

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
  // AIterations iterations on packed copies of the contacts and velocities (the same
  // results as as many Solve calls), written back at the end. Without a scratch, a local one.
  void SolveIterations(Integer AIterations, TQ3SolverScratch* AScratch = nullptr);
  // Writes the accumulated impulses back to the contact manager's contacts.
  void ShutDown();
};

}  // namespace Norvale
