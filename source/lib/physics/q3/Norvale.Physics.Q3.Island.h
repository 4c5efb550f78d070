// TQ3Island: the awake bodies of one step that touch through colliding contacts. Applies
// forces and damping, runs the contact solver, integrates and puts resting islands to sleep.
// Runs inside the world's lock; the body operations take the body's own lock (world, body).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "Norvale.Physics.Q3.ContactSolver.h"

namespace Norvale {

class TQ3Body;
class TQ3Workers;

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
  // The world's workers (not owned; null: everything on the calling thread). An island of at
  // least MinSplitConstraints constraints (MinBusySplitConstraints in a step whose walk went
  // to them) shares its passes over the bodies and the contacts with them; the warm start and
  // the iterations, which take the constraints in turn, stay on the caller. The passes give
  // the same bits either way: each body and each constraint is worked on alone. An island
  // with a joint keeps its body pass whole (a joint moves the other body too, in the bodies'
  // order).
  TQ3Workers* Workers = nullptr;
  bool WalkOnWorkers = false;  // the step's walk went to the workers, which are spinning still
  // Every pass on the calling thread, which is a worker itself (an island search beside the
  // stepping thread); which islands would share their passes, and so are solved alone, is
  // decided as on the stepping thread.
  bool PassesHere = false;
  // Below this many the passes are too short to wake sleeping workers for: on an 8-core
  // machine the island of a 1,000-box pile (about 1,800 constraints) stepped slower with them,
  // those of 2,500 and 5,000 boxes (about 10,000) about a tenth faster. Tests lower it.
  static inline std::atomic<Integer> MinSplitConstraints{4096};
  // In a step whose walk went to the workers (spinning still, so no wake-up is paid) an island
  // shares its passes from this many: the 1,000-box pile then stepped about 2% faster.
  static inline std::atomic<Integer> MinBusySplitConstraints{1024};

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
  // Empties this island and takes over the one at AOther's front, which has no parts before it
  // (SolveParts moved it there) and is not packed yet; AOther is left empty.
  void TakeFront(TQ3Island& AOther);
  // Whether the island as it stands shares its passes with the workers, and has a joint.
  bool SharesPasses() const { return !PassesHere && SplitAt(ContactCount); }
  bool HasJoints() const { return FJoints; }
  // Takes the island flag off the static bodies from ABegin to AEnd, for the next island to
  // take them at places of its own.
  void ReleaseStatics(Integer ABegin, Integer AEnd);

  // Small islands solved as one. Their constraints share no body that an impulse moves, so
  // the iterations take constraints of several islands side by side, while every body meets
  // its own island's constraints in that island's order: the same bits as islands solved in
  // turn. Each part is an island the search added after the parts before it.
  struct TPart {
    Integer BodyBegin;
    Integer BodyEnd;
  };
  std::vector<TPart> Parts;
  // Parts are solved once they hold this many constraints; SolveTogether off (for tests):
  // every island alone.
  static constexpr Integer kPartsConstraints = 512;
  static inline std::atomic<bool> SolveTogether{true};
  static inline std::atomic<size_t> PartsSolved{0};  // in every world, for tests
  // Whether the island added from these places on may be solved with others: too small to
  // share its passes with the workers, no joint (a joint moves bodies in the bodies' order),
  // and its static bodies still.
  bool CanJoin(Integer ABodyBegin, Integer AContactBegin) const;
  // Packs the island added from these places on and closes it as a part.
  void AddPart(Integer ABodyBegin, Integer AContactBegin);
  // Solves the parts, which end at these places, and puts each to sleep as Solve would. What
  // was added after them moves to the front, its static bodies woken again (as it was found
  // after the parts' sleep).
  void SolveParts(Integer ABodyEnd, Integer AContactEnd);

 private:
  // Whether an island of this many constraints shares its passes with the workers now.
  bool SplitAt(Integer AConstraints) const;
  template <class F>
  void ForRanges(size_t ACount, size_t AChunk, bool ASplit, F&& AJob);
  bool InitializeSplit(bool ABiased, Single AInvDt);
  // Packs the constraints from ABegin on, their contacts after the FPoints packed already.
  void PackFrom(Integer ABegin, bool ABiased, Single AInvDt);
  void SolveBodies();
  void Sleep(Integer ABegin, Integer AEnd);
  void PackOne(Integer AIndex, TQ3Manifold& AManifold, Integer ACount, size_t AFirst, bool ABiased, Single AInvDt);

  bool FJoints = false;     // a body added since the island was emptied has a joint
  bool FAllTargets = true;  // every constraint with contacts has its impulse target
  size_t FPoints = 0;       // contacts packed
  std::vector<size_t> FChunks;  // the split packing: each chunk's contacts, then where it starts
};
using PQ3Island = TQ3Island*;

}  // namespace Norvale
