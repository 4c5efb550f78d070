// Sequential impulses over the contacts of one island. The island packs its contacts and
// velocities once (Q3Packed) and the solver never touches the bodies or the manifolds while
// it iterates; TQ3ContactSolver is the same solver on plain contact states, which the packed
// steps are held to bit for bit.
#pragma once

#include <functional>
#include <vector>

#include "Norvale.Physics.Q3.Contact.h"
#include "Norvale.Physics.Q3.Matrices.h"

namespace Norvale {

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
  // ContactCount states in a shared array of contact states.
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

// The iterations' working state, packed in the order they read it: the constraints in island
// order, the contacts of each right after those of the one before. A cross product a x b is
// formed as a * b.yzx - a.yzx * b, which gives its components in the lanes (z, x, y) with the
// scalar operations and operands; linear velocities are kept in that layout too ("L" below),
// and the directions are put in it once per constraint taken, so the iterations' contacts
// shuffle only the angular velocities and the splats of the inertia products.
struct TQ3PackedContact {
  TQ3Lanes ra;  // offsets from the centres of mass, (x, y, z)
  TQ3Lanes rb;
  Single NormalMass;
  Single TangentMass[2];
  Single Bias;
  Single NormalImpulse;
  Single TangentImpulse[2];
  Single Pad;
};

struct TQ3PackedConstraint {
  // The normal and the tangents as (x, y, z): the iterations form the (y, z, x) and L forms
  // once per constraint as they take it (a copy of each form here was a third of the packed
  // state, read again every iteration).
  TQ3Lanes Normal;
  TQ3Lanes Tangent[2];
  TQ3Lanes iA[3];  // columns
  TQ3Lanes iB[3];
  Single mA;
  Single mB;
  Single Friction;
  Single Restitution;
  Integer IndexA;
  Integer IndexB;
  Integer Count;  // contacts
  Integer Fixed;  // Q3FixedA | Q3FixedB: a body the iterations' order passes over (see TQ3PackedSlot)
};
inline constexpr Integer Q3FixedA = 1;
inline constexpr Integer Q3FixedB = 2;

struct TQ3PackedVelocity {
  TQ3Lanes w;  // (x, y, z)
  TQ3Lanes v;  // L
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

// One or two constraints that the iterations solve side by side, so that the processor works
// on two chains of operations at once. The slots run in rounds: a constraint's round is one
// after the last round of the constraints before it in island order that share a body with
// it, so every body still meets its constraints in island order and every velocity and
// impulse keeps its bits; the two of a slot come from one round and share no body. A
// constraint naming one body twice is alone.
//
// A body that no impulse moves (no inverse mass, no inverse inertia: a static ground) may be
// passed over when rounds are formed, or a pile's every constraint on the ground would wait
// for the one before: the constraint is marked (Q3FixedA, Q3FixedB) and the iterations keep
// that body's velocity as it is, only checking that its impulses indeed left it so. Where one
// did not (an impulse that is not finite), they are taken again in island order. Where another
// constraint moves the body after all (one of the body with itself, one giving it mass), the
// rounds keep the two in island order.
struct TQ3PackedSlot {
  Integer Constraint[2];    // the second is -1 where the first is alone
  Integer FirstContact[2];  // in the packed contacts
};

// The eight-lane iterations' other order, for rounds wide enough (islands solved together):
// each round's constraints eight at a time while eight are left, one constraint to each lane of
// a register (Lanes 8; most contacts first, so that a contact's lanes are the first few), the
// rest one or two as in a slot (Lanes 1 or 2), a constraint of a body with itself alone
// (Lanes 0).
struct TQ3PackedGroup {
  Integer Constraint[8];
  Integer Lanes;
  Integer Contacts;  // the most any of them has
  Integer Data;      // eight lanes: where its numbers begin in the groups' data
};
// One number of each of a group's eight constraints (or of their contacts), lane by lane.
struct alignas(32) TQ3GroupLanes {
  Single Lane[8];
};

// The packed working state, kept by the island so it is reused from step to step.
struct TQ3SolverScratch {
  std::vector<TQ3PackedConstraint> Constraints;
  std::vector<TQ3PackedContact> Contacts;
  std::vector<TQ3PackedVelocity> Velocities;
  std::vector<TQ3PackedSlot> Slots;
  // The same rounds in groups, and the groups' constraints and contacts, number by number.
  std::vector<TQ3PackedGroup> Groups;
  std::vector<TQ3GroupLanes> GroupData;
  bool InGroups = false;  // the eight-lane iterations take the groups, not the slots
  // The most groups and group data a schedule took since the last TrimGroups.
  size_t GroupsNeeded = 0;
  size_t GroupDataNeeded = 0;
  // Gives back what the groups hold beyond the need since the last call (the caller's step):
  // one large island in wide rounds (a pile's first layer landing) would otherwise keep its
  // groups' copy of the numbers for as long as the world lives.
  void TrimGroups();
  // Each constraint's first packed contact (the island's packing sets it, the scheduling works
  // it out again), then the scheduling's own: each constraint's round, each body's last round
  // that moves it and that names it, the constraints in their order, where each round begins.
  std::vector<Integer> FirstContacts;
  std::vector<Integer> BodyMarks;
  std::vector<Integer> BodyNamed;
  std::vector<Integer> Rounds;
  std::vector<Integer> Order;
  std::vector<Integer> Sorted;
  std::vector<Integer> RoundStarts;
  // The velocities and impulses as the iterations found them, to take them again in island
  // order.
  std::vector<TQ3PackedVelocity> SavedVelocities;
  std::vector<TQ3Lanes> SavedImpulses;
};

// Packing, and the solver's steps on the packed state. Every step does the scalar solver's
// operations in its order, so both give the same bits.
namespace Q3Packed {
// The constraint's directions, masses, friction, restitution and indices (not its contacts).
void PackConstraint(const TQ3ContactConstraintState& ASource, Integer AContactCount, TQ3PackedConstraint& ATarget);
// A contact of AConstraint with its effective masses and position bias worked out as the
// scalar PreSolve does (its restitution comes with the warm start). AInvDt is 0 without bias.
void PackContact(const TQ3ContactConstraintState& AConstraint, const TPoint3D& ARa, const TPoint3D& ARb,
                 const TPoint3D& ANormal, Single APenetration, Single ANormalImpulse, const Single (&ATangentImpulse)[2],
                 bool ABiased, Single AInvDt, TQ3PackedContact& ATarget);
void PackVelocity(const TQ3VelocityState& ASource, TQ3PackedVelocity& ATarget);
void UnpackVelocity(const TQ3PackedVelocity& ASource, TQ3VelocityState& ATarget);
// The rest of the scalar PreSolve: the warm start and the restitution bias.
void WarmStart(TQ3SolverScratch& AState, Integer AConstraintCount, bool AFriction);
// The slots the iterations take (AState.Slots), from the packed constraints in island order.
// APassFixed: bodies that no impulse moves are passed over when rounds are formed (and their
// constraints marked), if their packed velocity (AState.Velocities) is one such impulses keep
// as it is; otherwise they count as any other body.
struct TQ3Schedule {
  Integer Bodies = 0;         // the largest index the constraints name, and one
  Integer Contacts = 0;       // of all the constraints
  bool PassedFixed = false;  // a constraint is marked
};
TQ3Schedule Schedule(TQ3SolverScratch& AState, Integer AConstraintCount, bool APassFixed = true);
// AIterations iterations, as many of the scalar Solve. Returns how often they ran: 2 where an
// impulse would have moved a body the rounds passed over, and they were taken again.
// ANearEnd, where given, is called as the last NearEndIterations iterations begin (again
// if they are taken again): a caller may get ready there for what follows.
inline constexpr Integer NearEndIterations = 2;
int Iterate(TQ3SolverScratch& AState, Integer AConstraintCount, Integer AIterations, bool AFriction,
            const std::function<void()>& ANearEnd = nullptr);

// The two ways through WarmStart and Iterate, with the same bits: four lanes, or eight where
// the processor has them (a constraint's two bodies, or the two constraints of a slot, in one
// register). The eight-lane way is taken from the start where it can be.
enum class EQ3Lanes { Four, Eight };
bool HasEightLanes();
EQ3Lanes Lanes();
// Takes the given way from now on (for tests); false, with no change, where the processor
// lacks it.
bool UseLanes(EQ3Lanes ALanes);
}  // namespace Q3Packed

// The scalar solver over contact states: the reference the packed steps are held to.
struct TQ3ContactSolver {
  TQ3ContactConstraintState* Contacts = nullptr;
  Integer ContactCount = 0;
  TQ3VelocityState* Velocities = nullptr;
  bool EnableFriction = false;

  // Effective masses, position bias and restitution, then the warm start. A time step of 0
  // (a world's first step) or one that is not finite skips the position bias.
  void PreSolve(Single ADeltaTime);
  // One iteration over every contact.
  void Solve();
  // AIterations iterations on packed copies of the contacts and velocities (the same
  // results as as many Solve calls), written back at the end. Without a scratch, a local one.
  void SolveIterations(Integer AIterations, TQ3SolverScratch* AScratch = nullptr);
};

}  // namespace Norvale
