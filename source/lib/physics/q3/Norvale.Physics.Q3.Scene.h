// TQ3Scene: the physics world. Owns its bodies (a doubly linked list, newest first) and the
// contact manager, and advances by the wall-clock time measured between steps, on its own
// TQ3SimulationThread or stepped by its user.
//
// Lock order: the world's monitor is held across a whole Step and Update, so every other
// lock nests inside it: world, then body; world, then contact manager, then broad phase,
// then tree; contact manager, then body. The simulation thread takes the world's monitor
// with a timed try in a loop that rechecks termination and the pause, so a caller holding
// the monitor can still join it. Contact handlers may Queue to the main thread but must
// never Synchronize (the main thread may be waiting for the world's monitor).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.ContactManager.h"
#include "Norvale.Physics.Q3.Geometry.h"
#include "Norvale.Physics.Q3.Types.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "Norvale.Physics.Q3.Workers.h"
#include "rtl/Classes.h"
#include "rtl/Threads.h"

namespace Norvale {

using fmx::TBoundingBox;

class TQ3Scene;
struct TQ3Island;

// Base of a contact listener; the contact manager calls it during TestCollisions.
class TQ3ContactListener : public rtl::TObject {
  NV_CLASS(TQ3ContactListener, rtl::TObject)
 public:
  virtual void BeginContact(const PQ3ContactConstraint /*Contact*/) {}
  virtual void EndContact(const PQ3ContactConstraint /*Contact*/) {}
};

// Base of a query's user: ReportShape returning false ends the query.
class TQ3QueryCallback : public rtl::TObject {
  NV_CLASS(TQ3QueryCallback, rtl::TObject)
 public:
  virtual bool ReportShape(TQ3Collider* /*Box*/) { return false; }
};

enum TSceneQueryWrapperKind { sqwtAABB, sqwtPoint, sqwtRayCast };

// Filters the tree's leaves of one query by the colliders' exact shapes.
class TSceneQueryWrapper : public TQ3QueryCallbackObject {
  NV_CLASS(TSceneQueryWrapper, TQ3QueryCallbackObject)
 public:
  explicit TSceneQueryWrapper(TSceneQueryWrapperKind AKind) : FKind(AKind) {}
  bool TreeCallBack(Integer AIndex) override;

  TSceneQueryWrapperKind FKind;
  TQ3QueryCallback* FCallback = nullptr;
  TQ3BroadPhase* FBroadPhase = nullptr;
  TQ3AABB FAABB;
  TPoint3D FPoint;
  PQ3RaycastData FRayCast = nullptr;
};

using TIterateQ3BodyProc = std::function<void(TQ3Body* ABody, void* AUserData)>;

// Steps and updates its world while the world is active, then sleeps Interval ms.
class TQ3SimulationThread : public rtl::TThread {
  NV_CLASS(TQ3SimulationThread, rtl::TThread)
 public:
  explicit TQ3SimulationThread(TQ3Scene* AScene);

  bool AutoUpdate() const { return FAutoUpdate.load(); }
  void SetAutoUpdate(bool AValue);
  Integer Interval() const { return FInterval.load(); }
  void SetInterval(Integer AValue);
  TQ3Scene* Scene() const { return FScene; }

 protected:
  void Execute() override;

 private:
  TQ3Scene* FScene = nullptr;  // not owned
  std::atomic<bool> FAutoUpdate{true};
  std::atomic<Integer> FInterval{33};
};

class TQ3Scene : public rtl::TComponent {
  NV_CLASS(TQ3Scene, rtl::TComponent)
 public:
  TQ3Scene(Single ADeltaTime, const TPoint3D& AGravity, bool AUseThread, Integer AIterations);
  ~TQ3Scene() override;
  // Stops and frees the thread before the component marks itself as being destroyed.
  void BeforeDestruction() override;
  // Set while the world is being torn down (read by its thread without the lock).
  bool Destroying() const { return FDestroying.load(); }

  TQ3ContactManager* GetContactManager() const { return FContactManager.get(); }
  // The worker threads the step's narrow phase and large islands may use (started on first
  // use).
  TQ3Workers* Workers() const { return FWorkers.get(); }
  // Whether a worker takes up work beside the stepping thread where nothing orders the two:
  // the island search after a large island the stepping thread solves, the forces' clearing
  // beside the pair search (tests switch it off to compare).
  static inline std::atomic<bool> WorkBeside{true};
  static inline std::atomic<size_t> SearchesBeside{0};  // in every world, for tests
  void SetNewCollider(bool AValue);
  bool NewCollider() const { return FNewCollider; }
  TQ3Body* CreateBody(const TQ3BodyDef* Def);
  // Nothing for nullptr; fails an assertion when there are no bodies. Asked for by user code
  // inside a step or update (a joint's break event, a contact listener, a hook), the body is
  // removed when the step or update ends: until then the step still holds it.
  void RemoveBody(TQ3Body* Body);
  void RemoveAllBodies();
  void Shutdown() { RemoveAllBodies(); }
  TQ3Body* FirstBody() const { return FBodyList; }
  Integer BodyCount() const { return FBodyCount; }
  // The tree (which draws nothing) and every body under the world's lock, then the contacts.
  void Render(PQ3Render ARender);

  const TPoint3D& Gravity() const { return FGravity; }
  void SetGravity(const TPoint3D& AValue);
  Integer Iterations() const { return FIterations; }
  // Clamped to 1..25.
  void SetIterations(Integer AValue);

  // ---- Stepping ----
  // The most one step simulates, in seconds. The time measured beyond it is dropped: after a
  // stopped process, a debugger or a busy machine, one step of the whole gap would throw the
  // joints far beyond their limits. A step is normally about 1/30 s: twice that still passes.
  static constexpr Single MaxStepTime = 1.0f / 15;
  // One step by the time measured since the previous one, at most MaxStepTime (0 s for the
  // first step after creation or activation). Nothing while inactive.
  void Step();
  // The pose callbacks of awake bodies, between OnBeginUpdate and OnEndUpdate.
  void Update();
  // A step or update of this world runs on this thread (user code called from it runs now).
  bool InStep() const {
    return FInStep.load(std::memory_order_relaxed) > 0 && FSteppingThread.load() == std::this_thread::get_id();
  }
  // Keeps AObject (something the step's user code let go of, such as a removed joint) until
  // the step or update ends.
  void KeepUntilStepEnds(std::shared_ptr<void> AObject);
  // A new measurement of the time step (seconds), stored as the last one.
  Single DeltaTime();
  // The last measurement, or the time the last step simulated when it was less.
  Single LastDeltaTime() const { return FDeltaTime.load(); }
  void SetDeltaTime(Single AValue);
  bool Active() const;
  // The world's own switch, without looking at the thread (read by the thread itself).
  bool SyncActive() const { return FSyncActive.load(); }
  void SetActive(bool AValue);
  TQ3SimulationThread* Thread() const { return FThread.get(); }
  // Takes ownership; the world is left inactive. The old thread is joined and freed.
  void SetThread(TQ3SimulationThread* AValue);
  bool IsThreaded() const { return FThread != nullptr; }
  bool AllowSleep() const { return FAllowSleep; }
  void SetAllowSleep(bool AValue);
  bool EnableFriction() const { return FEnableFriction; }
  void SetEnableFriction(bool AValue);
  const TBoundingBox& Bounds() const { return FBounds; }
  void SetBounds(const TBoundingBox& AValue);
  bool PointInBounds(const TPoint3D& APoint) const;
  void EnumerateBodies(void* AData, const TIterateQ3BodyProc& AProc);
  void SetContactListener(TQ3ContactListener* AListener);

  // ---- Queries (the tree takes its own lock) ----
  void QueryAABB(TQ3QueryCallback* ACallback, const TQ3AABB& AABB);
  void QueryPoint(TQ3QueryCallback* ACallback, const TPoint3D& APoint);
  void RayCast(TQ3QueryCallback* ACallback, PQ3RaycastData RayCast);

  // Each may clear or replace itself (or another) while it runs: the running function
  // finishes on what it captured, a replacement runs from the next step or update.
  TQ3BodyEvent<rtl::TNotifyEvent> OnBeginStep;
  TQ3BodyEvent<rtl::TNotifyEvent> OnEndStep;
  TQ3BodyEvent<rtl::TNotifyEvent> OnBeginUpdate;
  TQ3BodyEvent<rtl::TNotifyEvent> OnEndUpdate;

 private:
  void SolveIslands(Single ADeltaTime);
  // The island search from ASeed on, in list order (APlace: its place, moved along): the
  // islands that can be solved together are, as parts; at the first that cannot, the parts
  // before it are solved and the search stops with that island at AIsland's front. Returns its
  // seed, or nullptr at the list's end (every part solved); that island's flags are not noted
  // with the contact manager yet.
  TQ3Body* SearchIslands(TQ3Island& AIsland, std::vector<TQ3Body*>& AStack, TQ3Body* ASeed, size_t& APlace);
  // The bodies whose proxies the step brings up to date, in list order, into FSyncBodies.
  void ListSyncBodies();
  void StopThread();
  // Marks a step or update of this world on this thread; the last one to end removes the
  // bodies asked to go meanwhile and lets go of what was kept.
  class TInStep {
   public:
    explicit TInStep(TQ3Scene& AScene);
    ~TInStep();
    TInStep(const TInStep&) = delete;
    TInStep& operator=(const TInStep&) = delete;

   private:
    TQ3Scene& FScene;
  };

  rtl::TOwned<TQ3ContactManager> FContactManager;
  Integer FBodyCount = 0;
  TQ3Body* FBodyList = nullptr;
  TPoint3D FGravity;
  rtl::Int64 FLastTick = 0;
  bool FHasTick = false;  // false: the next measurement gives 0 s
  std::atomic<Single> FDeltaTime{0};
  Integer FIterations = 0;
  bool FNewCollider = false;
  bool FAllowSleep = true;
  bool FEnableFriction = true;
  TBoundingBox FBounds;
  rtl::TOwned<TQ3SimulationThread> FThread;
  std::atomic<bool> FSyncActive{false};
  std::atomic<bool> FDestroying{false};
  std::atomic<Integer> FInStep{0};  // steps and updates running (nested in user code)
  std::atomic<std::thread::id> FSteppingThread{};
  std::vector<TQ3Body*> FRemovedInStep;  // in the order asked for
  std::vector<std::shared_ptr<void>> FKeptInStep;
  // The island search's arrays, kept from step to step so they are sized and zeroed once.
  std::unique_ptr<TQ3Island> FIsland;
  std::vector<TQ3Body*> FIslandStack;
  // The search a worker goes on with while this thread solves a large island (made on first
  // use); an island it stops at, to be solved alone, moves over to FIsland.
  std::unique_ptr<TQ3Island> FSideIsland;
  std::vector<TQ3Body*> FSideStack;
  std::vector<TQ3Body*> FSyncBodies;  // the bodies whose proxies a step brings up to date
  // The bodies in list order as the list last stood at a step's start: the step's walks over
  // the list ask for the bodies a few places ahead from it (each body is a separate block on
  // the heap). The walks follow the list itself: a body a hook adds or removes in the middle
  // of a step only puts the hints off.
  // (The flags' addresses are kept, not the bodies: a hint never reads a body. The force lies
  // the same distance from the flags in every body.)
  std::vector<const char*> FBodyOrder;
  std::ptrdiff_t FForceFromFlags = 0;
  bool FBodyOrderStale = true;
  void HintBody(size_t AIndex) const {
    if (AIndex >= FBodyOrder.size()) return;
    __builtin_prefetch(FBodyOrder[AIndex]);
    __builtin_prefetch(FBodyOrder[AIndex] + FForceFromFlags);
  }
  // The flags' line alone (with the links to the next body), for a walk that reads no force.
  void HintFlags(size_t AIndex) const {
    if (AIndex < FBodyOrder.size()) __builtin_prefetch(FBodyOrder[AIndex]);
  }
  // Destroyed first (after the contact manager that uses it is gone): joins the workers.
  std::unique_ptr<TQ3Workers> FWorkers;
  bool FStepUsedWorkers = false;  // the last step handed a pass to the workers
};

}  // namespace Norvale
